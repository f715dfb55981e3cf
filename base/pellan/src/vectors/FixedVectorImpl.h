// Member definitions of FixedVector<T>; included only by the instantiating
// sources (one per storage type).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "ElementConvert.h"
#include "FixedVector.h"
#include "VectorCommon.h"
#include "WorkerPool.h"

namespace qrn {

// Defines the members of FixedVector<T>, which keeps its elements in one contiguous array of T
// that it either owns or holds read-only for a foreign owner. Several vectors can share a prefix
// of that array. A FixedStorage record counts the vectors that hold the array; sharePrefix creates
// it on demand, and the foreign constructor creates it at once. frozen_ marks how far the array is
// handed out, and writers at a position frozenAt reports call unshare first, so values other
// holders read never change under them. Range reads convert blocks through the ElementConvert
// functions, writes convert into a side buffer before touching data_, and noteNulls keeps
// containNull_ off only while no null is stored.
struct FixedStorage {
    // Number of vectors using data. It starts at 1 for the vector that creates the record, each
    // sharePrefix adds one, and letGo frees the storage when it drops to zero.
    std::atomic<int> holders;
    // The shared array. The last letGo frees it with std::free unless release is set.
    void* data;
    // Set for foreign storage: handed back to its owner, never freed or written.
    ForeignRelease release = nullptr;
    // Passed to release when the last holder lets go; owned storage leaves it null.
    void* owner = nullptr;
    // Set once a reader outside the engine writes through it (a pandas frame over a column):
    // others then get copies, not shares of values that can change under them.
    std::atomic<bool> writtenOutside{false};
};

namespace fvdetail {

// Drops one hold. The call that takes the count from 1 to 0 hands foreign storage back through
// release or frees owned storage, then deletes the record. The acq_rel ordering makes every other
// holder's earlier accesses happen before that release.
inline void letGo(FixedStorage* s) noexcept {
    if (s->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        if (s->release) s->release(s->owner);
        else std::free(s->data);
        delete s;
    }
}

// Sixteen-byte storage serves decimal128 and raw 16-byte types, whose null depends on the type
// (see nullElement).
template <class T>
constexpr bool IS_WIDE = std::is_same_v<T, int128>;

// Types stored as two doubles packed into one int128; their null has both halves null.
inline bool isPairOfDoubles(DATA_TYPE t) noexcept { return t == DT_POINT || t == DT_COMPLEX; }

// Builds the point and complex null by copying two DOUBLE_NULL values over all 16 bytes of the
// int128.
inline int128 pointNull() noexcept {
    double xy[2] = {DOUBLE_NULL, DOUBLE_NULL};
    int128 v = INT128_NULL;
    std::memcpy(&v, xy, sizeof(v));
    return v;
}

}  // namespace fvdetail

// Owned storage comes from calloc, so new elements read as 0, not null, until written. A negative
// size becomes 0, and the capacity is raised to at least the size. With capacity 0 no array is
// allocated and data_ stays null. scale_ keeps -1 for non-decimal types.
template <class T>
FixedVector<T>::FixedVector(DATA_TYPE type, INDEX size, INDEX capacity, int scale)
    : Vector(type, vec::categoryOf(type)), data_(nullptr), size_(0), capacity_(0), scale_(-1) {
    if (type == DT_DECIMAL32 || type == DT_DECIMAL64 || type == DT_DECIMAL128) scale_ = scale;
    if (size < 0) size = 0;
    if (capacity < size) capacity = size;
    if (capacity > 0) {
        data_ = static_cast<T*>(std::calloc(static_cast<size_t>(capacity), sizeof(T)));
        if (!data_) throw MemoryException();
    }
    size_ = size;
    capacity_ = capacity;
}

// Adopts data without copying. The vector becomes its owner and the destructor frees it with
// std::free, so data must come from malloc, calloc or realloc.
template <class T>
FixedVector<T>::FixedVector(DATA_TYPE type, INDEX size, INDEX capacity, int scale, T* data, bool containNull)
    : Vector(type, vec::categoryOf(type)), data_(data), size_(size), capacity_(std::max(size, capacity)), scale_(-1) {
    if (type == DT_DECIMAL32 || type == DT_DECIMAL64 || type == DT_DECIMAL128) scale_ = scale;
    // Trusted as given: kernels adopt buffers they are about to fill and set
    // the flag when done. The public factory checks the data instead.
    containNull_ = containNull;
}

// Wraps a buffer owned elsewhere. Capacity equals size and the record has release set, so any
// growth reaches leaveShared, which copies into owned storage rather than writing the foreign
// buffer.
template <class T>
FixedVector<T>::FixedVector(DATA_TYPE type, INDEX size, int scale, const T* foreign, bool containNull,
                            ForeignRelease release, void* owner)
    : Vector(type, vec::categoryOf(type)), data_(const_cast<T*>(foreign)), size_(size), capacity_(size), scale_(-1) {
    if (type == DT_DECIMAL32 || type == DT_DECIMAL64 || type == DT_DECIMAL128) scale_ = scale;
    containNull_ = containNull;
    // Every element is frozen: the storage is read in place and never written.
    shared_.store(new FixedStorage{{1}, data_, release, owner}, std::memory_order_relaxed);
    frozen_.store(size, std::memory_order_relaxed);
}

// A vector inside a shared record only drops its hold. Otherwise data_ is its own and is freed;
// freeing a null pointer does nothing.
template <class T>
FixedVector<T>::~FixedVector() {
    if (FixedStorage* s = shared_.load(std::memory_order_acquire)) fvdetail::letGo(s);
    else std::free(data_);
}

// Returns a vector over the first length elements that reads this vector's array in place instead
// of copying it. A length of 0 or a missing array falls back to getSubVector's copy. A writer
// share marks the storage, so later reader shares get copies while anyone else still holds it.
template <class T>
ConstantSP FixedVector<T>::sharePrefix(INDEX length, bool writer) const {
    length = std::clamp<INDEX>(length, 0, size_);
    if (length == 0 || data_ == nullptr) return getSubVector(0, length);
    FixedStorage* s = shared_.load(std::memory_order_acquire);
    // A reader share of storage marked as written from outside becomes a copy while the storage is
    // still held elsewhere.
    if (!writer && s != nullptr && s->writtenOutside.load(std::memory_order_acquire)) {
        // The outside writer gone, this vector is the storage's only holder again.
        if (s->holders.load(std::memory_order_acquire) > 1) return getSubVector(0, length);
        s->writtenOutside.store(false, std::memory_order_release);
    }
    // Two readers may share one vector at once: one of them makes the count, the other uses it.
    if (s == nullptr) {
        auto* fresh = new FixedStorage{{1}, data_};
        // If another caller installed a record first, compare_exchange_strong loads that record
        // into s and the unused one is deleted. Either way both callers end up counting on one
        // record, whose count of 1 is this vector itself.
        if (shared_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) s = fresh;
        else delete fresh;
    }
    if (writer) s->writtenOutside.store(true, std::memory_order_release);
    // Adds one hold for the new vector. Relaxed ordering suffices because this vector's own hold
    // keeps the record alive meanwhile.
    s->holders.fetch_add(1, std::memory_order_relaxed);
    INDEX frozen = frozen_.load(std::memory_order_relaxed);
    // Raises frozen_ to length unless another share already froze more. On failure
    // compare_exchange_weak reloads frozen, so the loop stops once frozen_ is at least length and
    // never lowers it.
    while (frozen < length && !frozen_.compare_exchange_weak(frozen, length, std::memory_order_relaxed)) {
    }
    // The new vector adopts data_ through the adopting constructor with capacity equal to length.
    // Its whole length is marked frozen, so none of it is written in place.
    auto* v = new FixedVector<T>(getType(), length, length, getExtraParam(), data_, containNull_);
    v->scale_ = scale_;
    v->shared_.store(s, std::memory_order_relaxed);
    v->frozen_.store(length, std::memory_order_relaxed);
    return v;
}

// Leaves shared storage and keeps the current capacity.
template <class T>
void FixedVector<T>::unshare() {
    if (isShared()) leaveShared(capacity_);
}

// Makes this vector the only writer of its array. The sole holder of owned storage simply drops
// the record and keeps the array. Any other case, including foreign storage, copies the live
// elements into a new owned array.
template <class T>
void FixedVector<T>::leaveShared(INDEX capacity) {
    FixedStorage* s = shared_.load(std::memory_order_acquire);
    // The only holder left keeps the storage as its own, unless it is foreign.
    if (s->release == nullptr && s->holders.load(std::memory_order_acquire) == 1) {
        delete s;
        shared_.store(nullptr, std::memory_order_relaxed);
        frozen_.store(0, std::memory_order_relaxed);
        return;
    }
    capacity = std::max(capacity, size_);
    // Allocates max(capacity, size_) elements, and at least one, so malloc is never asked for zero
    // bytes.
    T* p = static_cast<T*>(std::malloc(static_cast<size_t>(std::max<INDEX>(capacity, 1)) * sizeof(T)));
    if (!p) throw MemoryException();
    if (size_) std::memcpy(p, data_, sizeof(T) * static_cast<size_t>(size_));
    data_ = p;
    capacity_ = capacity;
    shared_.store(nullptr, std::memory_order_relaxed);
    frozen_.store(0, std::memory_order_relaxed);
    // Lets go only after the copy, since letGo may free the array that was being read.
    fvdetail::letGo(s);
}

// Reports the storage layout without the logical type. Temporal types on int or long long storage
// report DT_INT or DT_LONG, and every 16-byte non-decimal type reports DT_INT128.
template <class T>
DATA_TYPE FixedVector<T>::getRawType() const {
    if constexpr (std::is_same_v<T, char>) return getType() == DT_BOOL ? DT_BOOL : DT_CHAR;
    else if constexpr (std::is_same_v<T, short>) return DT_SHORT;
    else if constexpr (std::is_same_v<T, int>) return isDecimal() ? DT_DECIMAL32 : DT_INT;
    else if constexpr (std::is_same_v<T, long long>) return isDecimal() ? DT_DECIMAL64 : DT_LONG;
    else if constexpr (std::is_same_v<T, float>) return DT_FLOAT;
    else if constexpr (std::is_same_v<T, double>) return DT_DOUBLE;
    else return isDecimal() ? DT_DECIMAL128 : DT_INT128;
}

// Counts capacity, not size, and counts a shared array in full for each vector holding it.
template <class T>
long long FixedVector<T>::getAllocatedMemory() const {
    return static_cast<long long>(sizeof(*this)) + static_cast<long long>(capacity_) * sizeof(T);
}

// Same type, size and scale, with zeroed elements; nothing is copied.
template <class T>
ConstantSP FixedVector<T>::getInstance() const {
    return new FixedVector<T>(getType(), size_, size_, getExtraParam());
}

// Narrow storage uses T's sentinel. Sixteen-byte storage uses INT128_NULL for decimals, two null
// doubles for point and complex, and 0 for every other 16-byte type.
template <class T>
T FixedVector<T>::nullElement() const noexcept {
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (isDecimal()) return INT128_NULL;
        return fvdetail::isPairOfDoubles(getType()) ? fvdetail::pointNull() : static_cast<int128>(0);
    } else {
        return vec::nullOf<T>();
    }
}

// Mirrors nullElement; a point with only one null half is not null.
template <class T>
bool FixedVector<T>::isNullElement(const T& v) const noexcept {
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (isDecimal()) return v == INT128_NULL;
        if (fvdetail::isPairOfDoubles(getType())) {
            double xy[2];
            std::memcpy(xy, &v, sizeof(xy));
            return xy[0] == DOUBLE_NULL && xy[1] == DOUBLE_NULL;
        }
        return v == 0;
    } else {
        return v == vec::nullOf<T>();
    }
}

// Makes room for n elements in storage that this vector alone writes.
template <class T>
void FixedVector<T>::ensureCapacity(INDEX n) {
    // Appending after a cut would write over elements a reader shares.
    if (frozenAt(size_)) unshare();
    if (n <= capacity_) return;
    // Grows by half the capacity plus 16, or straight to n when that is more. Capacity 100 asked
    // for 101 becomes 166, and capacity 0 asked for 1 becomes 16. The result is capped at
    // INT32_MAX.
    long long want = std::max<long long>(n, static_cast<long long>(capacity_) + capacity_ / 2 + 16);
    if (want > INT32_MAX) want = INT32_MAX;
    // If leaveShared copies, it allocates the grown size directly. If it only drops the record
    // because this was the sole owned holder, capacity is unchanged and realloc below grows the
    // array.
    if (isShared()) {
        // Readers keep the old storage; it is freed when the last lets go.
        leaveShared(static_cast<INDEX>(want));
        if (n <= capacity_) return;
    }
    T* p = static_cast<T*>(std::realloc(data_, static_cast<size_t>(want) * sizeof(T)));
    if (!p) throw MemoryException();
    data_ = p;
    capacity_ = static_cast<INDEX>(want);
}

// Only ever turns containNull_ on, scanning just the written range. The flag therefore means nulls
// may be present, and off means none are. start and len must lie inside the array.
template <class T>
void FixedVector<T>::noteNulls(INDEX start, int len) {
    if (containNull_ || len <= 0) return;
    if constexpr (fvdetail::IS_WIDE<T>) {
        for (int i = 0; i < len; ++i) {
            if (isNullElement(data_[start + i])) {
                containNull_ = true;
                return;
            }
        }
    } else {
        containNull_ = vec::anyNull(data_ + start, len);
    }
}

// ---- element reads ----

template <class T>
bool FixedVector<T>::isNull(INDEX index) const {
    // Outside the vector an element reads as a null.
    return index < 0 || index >= size_ || isNullElement(data_[index]);
}

// Single-element reads go through the range read with len 1 and throw when it refuses, which
// includes 16-byte non-decimal storage.
template <class T>
char FixedVector<T>::getBool(INDEX index) const {
    char v = CHAR_NULL;
    if (!getBool(index, 1, &v)) vec::throwCannotConvert("boolean");
    return v;
}

// Floating storage rounds half away from zero and reads null outside char's range. 2.5 reads 3,
// -2.5 reads -3, and 200.0 reads null because castNumber accepts only values strictly between -128
// and 128. An index outside the vector reads null.
template <class T>
char FixedVector<T>::getChar(INDEX index) const {
    if constexpr (vec::isFloating<T>)
        return index >= 0 && index < size_ ? vec::roundValue<T, char>(data_[index]) : vec::nullOf<char>();
    char v = CHAR_NULL;
    if (!getChar(index, 1, &v)) vec::throwCannotConvert("char");
    return v;
}

// Rounds the same way as getChar with short's bounds, so 40000.0 reads null because it is not
// below 32768.
template <class T>
short FixedVector<T>::getShort(INDEX index) const {
    if constexpr (vec::isFloating<T>)
        return index >= 0 && index < size_ ? vec::roundValue<T, short>(data_[index]) : vec::nullOf<short>();
    short v = SHORT_NULL;
    if (!getShort(index, 1, &v)) vec::throwCannotConvert("short");
    return v;
}

// Floating storage rounds half away from zero. Decimal32 goes through the block read, which
// divides by 10^scale and rounds, so raw 12345 at scale 2 reads 123.
template <class T>
int FixedVector<T>::getInt(INDEX index) const {
    if constexpr (vec::isFloating<T>)
        return index >= 0 && index < size_ ? vec::roundValue<T, int>(data_[index]) : vec::nullOf<int>();
    // The element itself when it is stored as asked (what the block read copies): no block read.
    if constexpr (std::is_same_v<T, int>)
        if (index >= 0 && index < size_ && !isDecimal()) return data_[index];
    int v = INT_NULL;
    if (!getInt(index, 1, &v)) vec::throwCannotConvert("int");
    return v;
}

// Works as getInt for long long storage. A decimal64 raw value of 12350 at scale 2 reads 124: the
// remainder 50 is at least 100 - 50, so the result rounds away from zero.
template <class T>
long long FixedVector<T>::getLong(INDEX index) const {
    if constexpr (vec::isFloating<T>)
        return index >= 0 && index < size_ ? vec::roundValue<T, long long>(data_[index]) : vec::nullOf<long long>();
    if constexpr (std::is_same_v<T, long long>)
        if (index >= 0 && index < size_ && !isDecimal()) return data_[index];
    long long v = LONG_NULL;
    if (!getLong(index, 1, &v)) vec::throwCannotConvert("long");
    return v;
}

// No direct path: the value always converts through the block read, and this throws when the read
// refuses.
template <class T>
INDEX FixedVector<T>::getIndex(INDEX index) const {
    INDEX v = INDEX_NULL;
    if (!getIndex(index, 1, &v)) vec::throwCannotConvert("index");
    return v;
}

// Converts through the block read, where decimals are divided by 10^scale in long double.
template <class T>
float FixedVector<T>::getFloat(INDEX index) const {
    float v = FLOAT_NULL;
    if (!getFloat(index, 1, &v)) vec::throwCannotConvert("float");
    return v;
}

// Double storage returns the element directly; an index outside the vector falls through to the
// block read.
template <class T>
double FixedVector<T>::getDouble(INDEX index) const {
    if constexpr (std::is_same_v<T, double>)
        if (index >= 0 && index < size_) return data_[index];
    double v = DOUBLE_NULL;
    if (!getDouble(index, 1, &v)) vec::throwCannotConvert("double");
    return v;
}

// An index outside the vector gives an empty string rather than the null's text.
template <class T>
std::string FixedVector<T>::getString(INDEX index) const {
    if (index < 0 || index >= size_) return std::string();
    return vec::elementText(getType(), getExtraParam(), data_ + index);
}

// Unlike getString, this does no range check: the index must be inside the vector.
template <class T>
std::string FixedVector<T>::getElementText(INDEX index) const {
    return vec::elementText(getType(), getExtraParam(), data_ + index);
}

// Only 16-byte storage answers. A decimal128 gives its unscaled raw value without rescaling, and
// an index outside reads as the type's null.
template <class T>
int128 FixedVector<T>::getInt128(INDEX index) const {
    if constexpr (fvdetail::IS_WIDE<T>) return index >= 0 && index < size_ ? data_[index] : nullElement();
    vec::throwCannotConvert("int128");
}

// Pointer to the element's bytes in place, with no range check. It stays valid only until the
// array is reallocated.
template <class T>
const unsigned char* FixedVector<T>::getBinary(INDEX index) const {
    return reinterpret_cast<const unsigned char*>(data_ + index);
}

// The range read's result is ignored, so a refused read returns INT_NULL. A scale above 9, or a
// value that does not fit at that scale, throws.
template <class T>
int FixedVector<T>::getDecimal32(INDEX index, int scale) const {
    int v = INT_NULL;
    getDecimal32(index, 1, scale, &v);
    return v;
}

// A refused read returns LONG_NULL; a scale above 18 or an overflow throws.
template <class T>
long long FixedVector<T>::getDecimal64(INDEX index, int scale) const {
    long long v = LONG_NULL;
    getDecimal64(index, 1, scale, &v);
    return v;
}

// A refused read returns INT128_NULL; a scale above 38 or an overflow throws.
template <class T>
int128 FixedVector<T>::getDecimal128(INDEX index, int scale) const {
    int128 v = INT128_NULL;
    getDecimal128(index, 1, scale, &v);
    return v;
}

// An index outside gives a null scalar of the same type and scale, built from a one-element vector
// holding nullElement.
template <class T>
ConstantSP FixedVector<T>::get(INDEX index) const {
    if (index < 0 || index >= size_) {
        FixedVector<T> tmp(getType(), 1, 1, getExtraParam());
        tmp.data_[0] = nullElement();
        return vec::scalarOf(tmp, 0);
    }
    return vec::scalarOf(*this, index);
}

// Nulls order before every value and equal each other. Sixteen-byte non-decimal values compare as
// unsigned 128-bit integers. Decimals compare unscaled values, which share this vector's scale. i
// and j are not range-checked.
template <class T>
int FixedVector<T>::compare(INDEX i, INDEX j) const {
    const T& a = data_[i];
    const T& b = data_[j];
    bool an = isNullElement(a), bn = isNullElement(b);
    if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) {
            uint128 ua = static_cast<uint128>(a), ub = static_cast<uint128>(b);
            return ua < ub ? -1 : (ua > ub ? 1 : 0);
        }
    }
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Compares an element with a scalar, nulls first as in the two-index form.
template <class T>
int FixedVector<T>::compare(INDEX index, const ConstantSP& target) const {
    const T& a = data_[index];
    bool an = isNullElement(a), bn = target->isNull();
    if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) {
            uint128 ua = static_cast<uint128>(a), ub = static_cast<uint128>(target->getInt128());
            return ua < ub ? -1 : (ua > ub ? 1 : 0);
        }
    }
    DATA_CATEGORY c = target->getCategory();
    // Mixed comparisons go through long double: a decimal element becomes raw / 10^scale_, and a
    // decimal target is read at scale 18 and divided by 1e18. For example, raw 12345 at scale 2 is
    // 123.45, so against the double 123.4 the result is 1.
    if (isDecimal() || vec::isFloating<T> || c == FLOATING || c == DENARY) {
        long double x = isDecimal() ? static_cast<long double>(a) / static_cast<long double>(vec::POW10[scale_])
                                    : static_cast<long double>(a);
        long double y = c == DENARY ? static_cast<long double>(target->getDecimal128(18)) / 1e18L
                                    : static_cast<long double>(target->getDouble());
        return x < y ? -1 : (x > y ? 1 : 0);
    }
    // Otherwise both sides are read as long long.
    long long y = target->getLong();
    long long x = static_cast<long long>(a);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- range reads ----

template <class T>
bool FixedVector<T>::isNull(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    // Because containNull_ is off only when no null is stored, the answer is all zeros without a
    // scan.
    if (!containNull_) {
        std::memset(buf, 0, len);
        return true;
    }
    for (int i = 0; i < len; ++i) buf[i] = isNullElement(data_[start + i]);
    return true;
}

template <class T>
bool FixedVector<T>::isValid(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    // Same shortcut as isNull, with the answer flipped to all ones.
    if (!containNull_) {
        std::memset(buf, 1, len);
        return true;
    }
    for (int i = 0; i < len; ++i) buf[i] = !isNullElement(data_[start + i]);
    return true;
}

// Clamps the range to the vector instead of refusing it. For example, start -5 with len 10 on a
// vector of 3 scans positions 0 to 2.
template <class T>
bool FixedVector<T>::hasNull(INDEX start, int len) const {
    if (!containNull_) return false;
    if (start < 0) start = 0;
    if (len > size_ - start) len = size_ - start;
    if (len <= 0) return false;
    if constexpr (fvdetail::IS_WIDE<T>) {
        for (int i = 0; i < len; ++i)
            if (isNullElement(data_[start + i])) return true;
        return false;
    } else {
        return vec::anyNull(data_ + start, len);
    }
}

// Converts len stored elements into D. Sixteen-byte non-decimal storage cannot be read as numbers
// and returns false. Decimal32 and decimal64 are divided by 10^scale_, rounding for integer
// targets. Other storage converts each element, skipping the null test when checkNull is false.
template <class T>
template <class D>
bool FixedVector<T>::readRaw(const T* src, int len, D* buf, bool checkNull) const {
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) return false;
        vec::fromDecimalBlock<T, D>(src, len, buf, scale_);
    } else {
        if (isDecimal()) {
            if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>)
                vec::fromDecimalBlock<T, D>(src, len, buf, scale_);
        } else {
            vec::convertBlock<T, D>(src, len, buf, checkNull);
        }
    }
    return true;
}

template <class T>
template <class D>
bool FixedVector<T>::readRange(INDEX start, int len, D* buf) const {
    // Passes containNull_ as checkNull, so a vector known to hold no nulls converts without
    // testing each element.
    if (!validRange(start, len)) return false;
    return readRaw(data_ + start, len, buf, containNull_);
}

// A BOOL vector copies its bytes. Everything else maps to 0, 1 or null, with decimals judged on
// the raw value, so 5 at scale 2 reads 1.
template <class T>
bool FixedVector<T>::getBool(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    const T* src = data_ + start;
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) return false;
        vec::boolBlock(src, len, buf);
    } else if constexpr (std::is_same_v<T, char>) {
        if (getType() == DT_BOOL) std::memcpy(buf, src, len);
        else vec::boolBlock(src, len, buf);
    } else {
        vec::boolBlock(src, len, buf);
    }
    return true;
}

template <class T>
bool FixedVector<T>::getChar(INDEX start, int len, char* buf) const { return readRange(start, len, buf); }
template <class T>
bool FixedVector<T>::getShort(INDEX start, int len, short* buf) const { return readRange(start, len, buf); }
template <class T>
bool FixedVector<T>::getInt(INDEX start, int len, int* buf) const { return readRange(start, len, buf); }
template <class T>
bool FixedVector<T>::getLong(INDEX start, int len, long long* buf) const { return readRange(start, len, buf); }
template <class T>
bool FixedVector<T>::getIndex(INDEX start, int len, INDEX* buf) const { return readRange(start, len, buf); }
template <class T>
bool FixedVector<T>::getFloat(INDEX start, int len, float* buf) const { return readRange(start, len, buf); }
template <class T>
bool FixedVector<T>::getDouble(INDEX start, int len, double* buf) const { return readRange(start, len, buf); }

template <class T>
bool FixedVector<T>::getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const {
    // Raw bytes in the element's own width only; any other unitLength is refused.
    if (unitLength != static_cast<int>(sizeof(T)) || !validRange(start, len)) return false;
    std::memcpy(buf, data_ + start, sizeof(T) * static_cast<size_t>(len));
    return true;
}

template <class T>
template <class D>
bool FixedVector<T>::readDecimalRange(INDEX start, int len, int scale, D* buf) const {
    // Checks the scale against the target width first (at most 9, 18 or 38 for 4, 8 or 16 bytes),
    // so a bad scale throws even when the range would be refused.
    if (scale < 0 || scale > vec::maxScaleOf(sizeof(D))) {
        vec::throwBadScale(getType(), scale);
    }
    if (!validRange(start, len)) return false;
    const T* src = data_ + start;
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) return false;
        vec::rescaleBlock<T, D>(src, len, scale_, buf, scale);
    } else {
        // Decimal storage rescales, rounding half away from zero when digits drop: raw 12345 at
        // scale 3 read at scale 1 is 123, since the remainder 45 is below 55. Adding digits that
        // overflow D throws. Other storage converts the number, so int 7 at scale 2 becomes 700.
        if (isDecimal()) vec::rescaleBlock<T, D>(src, len, scale_, buf, scale);
        else vec::toDecimalBlock<T, D>(src, len, buf, scale);
    }
    return true;
}

template <class T>
bool FixedVector<T>::getDecimal32(INDEX start, int len, int scale, int* buf) const {
    // Sixteen-byte non-decimal storage throws here instead of returning false.
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) throwNotImplemented("getDecimal32");
    }
    return readDecimalRange(start, len, scale, buf);
}
template <class T>
bool FixedVector<T>::getDecimal64(INDEX start, int len, int scale, long long* buf) const {
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) throwNotImplemented("getDecimal64");
    }
    return readDecimalRange(start, len, scale, buf);
}
template <class T>
bool FixedVector<T>::getDecimal128(INDEX start, int len, int scale, int128* buf) const {
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) throwNotImplemented("getDecimal128");
    }
    return readDecimalRange(start, len, scale, buf);
}

// ---- reads by positions: gather into a small block, then convert ----

template <class T>
template <class D>
bool FixedVector<T>::readIndices(const INDEX* indices, int len, D* buf) const {
    // Gathers positions into a stack block of 1024 elements (16 KiB for 16-byte storage) and
    // converts each block with null testing on, because positions outside the vector are gathered
    // as nulls.
    constexpr int BLOCK = 1024;
    T tmp[BLOCK];
    const T nv = nullElement();
    for (int off = 0; off < len; off += BLOCK) {
        int n = std::min(BLOCK, len - off);
        for (int i = 0; i < n; ++i) {
            INDEX k = indices[off + i];
            tmp[i] = (k >= 0 && k < size_) ? data_[k] : nv;
        }
        // If a block is refused, the earlier blocks are already written to buf.
        if (!readRaw(tmp, n, buf + off, true)) return false;
    }
    return true;
}

template <class T>
bool FixedVector<T>::isNull(const INDEX* indices, int len, char* buf) const {
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        // Positions outside the vector count as null.
        buf[i] = (k < 0 || k >= size_) ? 1 : isNullElement(data_[k]);
    }
    return true;
}
template <class T>
bool FixedVector<T>::isValid(const INDEX* indices, int len, char* buf) const {
    isNull(indices, len, buf);
    for (int i = 0; i < len; ++i) buf[i] = !buf[i];
    return true;
}
template <class T>
bool FixedVector<T>::getBool(const INDEX* indices, int len, char* buf) const {
    // Runs one range read per position, so the conversion matches the range form; positions
    // outside give BOOL_NULL.
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        if (k < 0 || k >= size_) buf[i] = BOOL_NULL;
        else if (!getBool(k, 1, buf + i)) return false;
    }
    return true;
}
template <class T>
bool FixedVector<T>::getChar(const INDEX* indices, int len, char* buf) const { return readIndices(indices, len, buf); }
template <class T>
bool FixedVector<T>::getShort(const INDEX* indices, int len, short* buf) const { return readIndices(indices, len, buf); }
template <class T>
bool FixedVector<T>::getInt(const INDEX* indices, int len, int* buf) const { return readIndices(indices, len, buf); }
template <class T>
bool FixedVector<T>::getLong(const INDEX* indices, int len, long long* buf) const { return readIndices(indices, len, buf); }
template <class T>
bool FixedVector<T>::getIndex(const INDEX* indices, int len, INDEX* buf) const { return readIndices(indices, len, buf); }
template <class T>
bool FixedVector<T>::getFloat(const INDEX* indices, int len, float* buf) const { return readIndices(indices, len, buf); }
template <class T>
bool FixedVector<T>::getDouble(const INDEX* indices, int len, double* buf) const { return readIndices(indices, len, buf); }

template <class T>
bool FixedVector<T>::getBinary(const INDEX* indices, int len, int unitLength, unsigned char* buf) const {
    if (unitLength != static_cast<int>(sizeof(T))) return false;
    T* out = reinterpret_cast<T*>(buf);
    const T nv = nullElement();
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        T v = (k >= 0 && k < size_) ? data_[k] : nv;
        // memcpy is used because buf need not be aligned for T.
        std::memcpy(out + i, &v, sizeof(T));
    }
    return true;
}

template <class T>
bool FixedVector<T>::getDecimal32(const INDEX* indices, int len, int scale, int* buf) const {
    // Positions outside give INT_NULL; a bad scale or an overflow throws from the range read.
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        if (k < 0 || k >= size_) buf[i] = INT_NULL;
        else if (!getDecimal32(k, 1, scale, buf + i)) return false;
    }
    return true;
}
template <class T>
bool FixedVector<T>::getDecimal64(const INDEX* indices, int len, int scale, long long* buf) const {
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        if (k < 0 || k >= size_) buf[i] = LONG_NULL;
        else if (!getDecimal64(k, 1, scale, buf + i)) return false;
    }
    return true;
}
template <class T>
bool FixedVector<T>::getDecimal128(const INDEX* indices, int len, int scale, int128* buf) const {
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        if (k < 0 || k >= size_) buf[i] = INT128_NULL;
        else if (!getDecimal128(k, 1, scale, buf + i)) return false;
    }
    return true;
}

// ---- pointers to the values ----

#define QRN_FV_CONST(NAME, D, READ, PLAIN)                                  \
    template <class T>                                                      \
    const D* FixedVector<T>::NAME(INDEX start, int len, D* buf) const {     \
        if constexpr (std::is_same_v<T, D>) {                               \
            if ((PLAIN) && validRange(start, len)) return data_ + start;    \
        }                                                                   \
        if (!READ(start, len, buf)) Constant::NAME(start, len, buf);        \
        return buf;                                                         \
    }

// Each of these returns a pointer into the array when the storage type is the one asked for and
// the values need no mapping; a CHAR vector's bytes are not 0/1 booleans, and decimals are scaled.
// Otherwise it fills buf through the matching range read. A direct pointer stays valid only while
// the array is neither reallocated nor freed.
QRN_FV_CONST(getBoolConst, char, getBool, getType() == DT_BOOL)
QRN_FV_CONST(getCharConst, char, getChar, true)
QRN_FV_CONST(getShortConst, short, getShort, true)
QRN_FV_CONST(getIntConst, int, getInt, !isDecimal())
QRN_FV_CONST(getLongConst, long long, getLong, !isDecimal())
QRN_FV_CONST(getIndexConst, INDEX, getIndex, !isDecimal())
QRN_FV_CONST(getFloatConst, float, getFloat, true)
QRN_FV_CONST(getDoubleConst, double, getDouble, true)
#undef QRN_FV_CONST

template <class T>
const unsigned char* FixedVector<T>::getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const {
    // Gives a direct pointer when the width matches and the range is valid; otherwise uses
    // Constant's version.
    if (unitLength == static_cast<int>(sizeof(T)) && validRange(start, len))
        return reinterpret_cast<const unsigned char*>(data_ + start);
    return Constant::getBinaryConst(start, len, unitLength, buf);
}

#define QRN_FV_DEC_CONST(NAME, D, READ)                                                 \
    template <class T>                                                                  \
    const D* FixedVector<T>::NAME(INDEX start, int len, int scale, D* buf) const {      \
        if constexpr (std::is_same_v<T, D>) {                                           \
            if (isDecimal() && scale == scale_ && validRange(start, len)) return data_ + start; \
        }                                                                               \
        READ(start, len, scale, buf);                                                   \
        return buf;                                                                     \
    }

// Gives a direct pointer only when the scale asked for equals scale_. Otherwise it returns buf as
// filled by the decimal read, whose result is not checked; a bad scale or an overflow throws from
// that read.
QRN_FV_DEC_CONST(getDecimal32Const, int, getDecimal32)
QRN_FV_DEC_CONST(getDecimal64Const, long long, getDecimal64)
QRN_FV_DEC_CONST(getDecimal128Const, int128, getDecimal128)
#undef QRN_FV_DEC_CONST

// ---- writable windows ----

#define QRN_FV_BUFFER(NAME, D, PLAIN)                                         \
    template <class T>                                                        \
    D* FixedVector<T>::NAME(INDEX start, int len, D* buf) const {             \
        if constexpr (std::is_same_v<T, D>) {                                 \
            if ((PLAIN) && validRange(start, len) && !frozenAt(start)) return data_ + start; \
        }                                                                     \
        return buf;                                                           \
    }

QRN_FV_BUFFER(getBoolBuffer, char, getType() == DT_BOOL)
QRN_FV_BUFFER(getCharBuffer, char, getType() != DT_BOOL)
QRN_FV_BUFFER(getShortBuffer, short, true)
QRN_FV_BUFFER(getIntBuffer, int, !isDecimal())
QRN_FV_BUFFER(getLongBuffer, long long, !isDecimal())
QRN_FV_BUFFER(getIndexBuffer, INDEX, !isDecimal())
QRN_FV_BUFFER(getFloatBuffer, float, true)
QRN_FV_BUFFER(getDoubleBuffer, double, true)
#undef QRN_FV_BUFFER

template <class T>
void* FixedVector<T>::getDataBuffer(INDEX start, int len, void* buf) const {
    // Returns a writable window straight into the array unless the range is invalid or its start
    // is frozen; in those cases the caller writes into buf. Either way the caller passes the same
    // pointer to the matching setter. The setter recognizes an in-place window by its address,
    // skips the copy and only updates containNull_.
    return validRange(start, len) && !frozenAt(start) ? static_cast<void*>(data_ + start) : buf;
}

template <class T>
unsigned char* FixedVector<T>::getBinaryBuffer(INDEX start, int len, int unitLength, unsigned char* buf) const {
    // Same protocol as getDataBuffer, for the element's own width.
    if (unitLength == static_cast<int>(sizeof(T)) && validRange(start, len) && !frozenAt(start))
        return reinterpret_cast<unsigned char*>(data_ + start);
    return buf;
}

// Decimal windows open only for decimal storage of the same width and scale, so values written
// there are already in stored form.
#define QRN_FV_DEC_BUFFER(NAME, D)                                                     \
    template <class T>                                                                 \
    D* FixedVector<T>::NAME(INDEX start, int len, int scale, D* buf) const {           \
        if constexpr (std::is_same_v<T, D>) {                                          \
            if (isDecimal() && scale == scale_ && validRange(start, len) && !frozenAt(start)) return data_ + start; \
        }                                                                              \
        return buf;                                                                    \
    }

QRN_FV_DEC_BUFFER(getDecimal32Buffer, int)
QRN_FV_DEC_BUFFER(getDecimal64Buffer, long long)
QRN_FV_DEC_BUFFER(getDecimal128Buffer, int128)
#undef QRN_FV_DEC_BUFFER

// ---- writes ----

template <class T>
template <class S>
bool FixedVector<T>::writeRange(INDEX start, int len, const S* buf) {
    if (!validRange(start, len)) return false;
    // Leaving shared storage before writing keeps the values that other holders read unchanged.
    if (frozenAt(start)) unshare();
    T* dst = data_ + start;
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) return false;
        // Convert aside first: an overflow leaves the vector unchanged.
        std::vector<T> tmp(len);
        vec::toDecimalBlock<S, T>(buf, len, tmp.data(), scale_);
        std::memcpy(dst, tmp.data(), sizeof(T) * len);
    } else {
        if (isDecimal()) {
            // A decimal target converts each source number at scale_, so 7 into decimal64 at scale
            // 2 stores 700.
            if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>) {
                std::vector<T> tmp(len);
                vec::toDecimalBlock<S, T>(buf, len, tmp.data(), scale_);
                std::memcpy(dst, tmp.data(), sizeof(T) * len);
            }
        } else if constexpr (std::is_same_v<T, char>) {
            // A BOOL target stores 0, 1 or null whatever the source value, so 5 becomes 1.
            if (getType() == DT_BOOL) vec::boolBlock(buf, len, dst);
            else vec::convertBlock<S, T>(buf, len, dst, true);
        } else {
            // A matching address means the caller wrote through a window from a getXxxBuffer call.
            // A different source converts with null tests, and the cast truncates floating values
            // toward zero: 2.7 into int stores 2, whereas getInt on a double vector rounds 2.7 to
            // 3.
            if (static_cast<const void*>(buf) != static_cast<const void*>(dst))
                vec::convertBlock<S, T>(buf, len, dst, true);
        }
    }
    // Runs after every successful write, so containNull_ turns on when any written value is null.
    noteNulls(start, len);
    return true;
}

// A BOOL vector written through its own window only records nulls, and a BOOL vector fed from
// elsewhere normalizes the bytes to 0/1/null. Any other vector treats the bytes as numbers through
// writeRange, so a source byte of 1 stores 1.
template <class T>
bool FixedVector<T>::setBool(INDEX start, int len, const char* buf) {
    if (frozenAt(start) && validRange(start, len)) unshare();
    if constexpr (std::is_same_v<T, char>) {
        if (getType() == DT_BOOL && buf == data_ + start && validRange(start, len)) {
            noteNulls(start, len);
            return true;
        }
    }
    if (!validRange(start, len)) return false;
    // A boolean source reads 0/1/null whatever the target width.
    if constexpr (std::is_same_v<T, char>) {
        if (getType() == DT_BOOL) {
            vec::boolBlock(buf, len, data_ + start);
            noteNulls(start, len);
            return true;
        }
    }
    return writeRange(start, len, buf);
}
template <class T>
bool FixedVector<T>::setChar(INDEX start, int len, const char* buf) { return writeRange(start, len, buf); }
template <class T>
bool FixedVector<T>::setShort(INDEX start, int len, const short* buf) { return writeRange(start, len, buf); }
template <class T>
bool FixedVector<T>::setInt(INDEX start, int len, const int* buf) { return writeRange(start, len, buf); }
template <class T>
bool FixedVector<T>::setLong(INDEX start, int len, const long long* buf) { return writeRange(start, len, buf); }
template <class T>
bool FixedVector<T>::setIndex(INDEX start, int len, const INDEX* buf) { return writeRange(start, len, buf); }
template <class T>
bool FixedVector<T>::setFloat(INDEX start, int len, const float* buf) { return writeRange(start, len, buf); }
template <class T>
bool FixedVector<T>::setDouble(INDEX start, int len, const double* buf) { return writeRange(start, len, buf); }

// Copies raw bytes with memmove, so the source may overlap the array. There is no conversion:
// decimal bytes are stored as they are, at this vector's scale.
template <class T>
bool FixedVector<T>::setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) {
    if (unitLength != static_cast<int>(sizeof(T)) || !validRange(start, len)) return false;
    if (frozenAt(start)) unshare();
    if (buf != reinterpret_cast<const unsigned char*>(data_ + start))
        std::memmove(data_ + start, buf, sizeof(T) * static_cast<size_t>(len));
    noteNulls(start, len);
    return true;
}

template <class T>
bool FixedVector<T>::setData(INDEX start, int len, void* buf) {
    return setBinary(start, len, sizeof(T), static_cast<const unsigned char*>(buf));
}

// Raw 16-byte copy for 16-byte storage; narrower storage refuses.
template <class T>
bool FixedVector<T>::setInt128(INDEX start, int len, const int128* buf) {
    if constexpr (fvdetail::IS_WIDE<T>) {
        return setBinary(start, len, sizeof(T), reinterpret_cast<const unsigned char*>(buf));
    }
    return false;
}

template <class T>
template <class S>
bool FixedVector<T>::writeDecimalRange(INDEX start, int len, int scale, const S* buf) {
    // Checks the scale against the source width, not the target's.
    if (scale < 0 || scale > vec::maxScaleOf(sizeof(S))) vec::throwBadScale(getType(), scale);
    if (!validRange(start, len)) return false;
    if (frozenAt(start)) unshare();
    T* dst = data_ + start;
    if constexpr (fvdetail::IS_WIDE<T>) {
        if (!isDecimal()) return false;
    }
    if (isDecimal()) {
        if constexpr (std::is_same_v<T, S>) {
            // Decimal storage of the same width and scale copies raw. Otherwise the values are
            // rescaled from the caller's scale to scale_ aside, so an overflow throws before data_
            // changes: raw 12345 at scale 2 into decimal32 at scale 4 stores 1234500.
            if (scale == scale_) {
                if (static_cast<const void*>(buf) != static_cast<const void*>(dst))
                    std::memmove(dst, buf, sizeof(T) * len);
                noteNulls(start, len);
                return true;
            }
        }
        if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long> || std::is_same_v<T, int128>) {
            std::vector<T> tmp(len);
            vec::rescaleBlock<S, T>(buf, len, scale, tmp.data(), scale_);
            std::memcpy(dst, tmp.data(), sizeof(T) * len);
        }
    } else {
        if constexpr (!fvdetail::IS_WIDE<T>) {
            std::vector<T> tmp(len);
            // Non-decimal narrow storage reads each decimal as a number, rounding half away from
            // zero for integers.
            vec::fromDecimalBlock<S, T>(buf, len, tmp.data(), scale);
            if constexpr (std::is_same_v<T, char>) {
                if (getType() == DT_BOOL) {
                    // A BOOL target is decided on the raw value, not the rounded one: 5 at scale 2
                    // rounds to 0 as a number but stores 1 as a boolean.
                    for (int i = 0; i < len; ++i) tmp[i] = buf[i] == vec::nullOf<S>() ? BOOL_NULL : buf[i] != 0;
                }
            }
            std::memcpy(dst, tmp.data(), sizeof(T) * len);
        }
    }
    noteNulls(start, len);
    return true;
}

template <class T>
bool FixedVector<T>::setDecimal32(INDEX start, int len, int scale, const int* buf) {
    return writeDecimalRange(start, len, scale, buf);
}
template <class T>
bool FixedVector<T>::setDecimal64(INDEX start, int len, int scale, const long long* buf) {
    return writeDecimalRange(start, len, scale, buf);
}
template <class T>
bool FixedVector<T>::setDecimal128(INDEX start, int len, int scale, const int128* buf) {
    return writeDecimalRange(start, len, scale, buf);
}

// Single-element setters ignore the range setter's result, so an index outside the vector or a
// refused conversion changes nothing and reports nothing.
template <class T>
void FixedVector<T>::setBool(INDEX index, char val) { setBool(index, 1, &val); }
template <class T>
void FixedVector<T>::setChar(INDEX index, char val) { setChar(index, 1, &val); }
template <class T>
void FixedVector<T>::setShort(INDEX index, short val) { setShort(index, 1, &val); }
template <class T>
void FixedVector<T>::setInt(INDEX index, int val) { setInt(index, 1, &val); }
template <class T>
void FixedVector<T>::setLong(INDEX index, long long val) { setLong(index, 1, &val); }
template <class T>
void FixedVector<T>::setIndex(INDEX index, INDEX val) { setIndex(index, 1, &val); }
template <class T>
void FixedVector<T>::setFloat(INDEX index, float val) { setFloat(index, 1, &val); }
template <class T>
void FixedVector<T>::setDouble(INDEX index, double val) { setDouble(index, 1, &val); }
template <class T>
void FixedVector<T>::setBinary(INDEX index, int unitLength, const unsigned char* val) {
    setBinary(index, 1, unitLength, val);
}
template <class T>
void FixedVector<T>::setNull(INDEX index) {
    // An index outside is ignored, and containNull_ is set directly instead of scanning.
    if (index < 0 || index >= size_) return;
    if (frozenAt(index)) unshare();
    data_[index] = nullElement();
    containNull_ = true;
}
template <class T>
void FixedVector<T>::setDecimal32(INDEX index, int scale, int val) { setDecimal32(index, 1, scale, &val); }
template <class T>
void FixedVector<T>::setDecimal64(INDEX index, int scale, long long val) { setDecimal64(index, 1, scale, &val); }
template <class T>
void FixedVector<T>::setDecimal128(INDEX index, int scale, int128 val) { setDecimal128(index, 1, scale, &val); }

// Reads len elements of value (a scalar repeats) into dst in this vector's
// layout; false when the value cannot be read as this type.
namespace fvdetail {

// Reads into dst in this vector's stored form. DT_VOID is refused, so callers write nulls for it
// themselves. Decimal targets read at this vector's scale. Other values use the getter of the
// storage type, and 16-byte storage copies raw bytes.
template <class T>
bool readInto(const Constant& value, INDEX start, int len, T* dst, DATA_TYPE type, int scale, bool decimal) {
    if (value.getType() == DT_VOID) return false;
    if constexpr (std::is_same_v<T, int>) {
        // DURATION words carry a unit; only durations pack into them.
        if (type == DT_DURATION) return vec::readDurations(value, start, len, dst);
    }
    if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>) {
        // Another temporal type is converted between units, not copied raw.
        if (!decimal && value.getCategory() == TEMPORAL && vec::categoryOf(type) == TEMPORAL &&
            value.getType() != type) {
            // Between different temporal types the values are read into 64-bit scratch and
            // converted between units, so a result that outgrows 32 bits is seen before narrowing.
            std::vector<long long> wide(len);
            if (!value.getLong(start, len, wide.data())) return false;
            if (!vec::convertTemporal(value.getType(), type, wide.data(), len)) return false;
            if constexpr (std::is_same_v<T, int>) {
                // A moment past a 32-bit type's range (DATETIME's seconds end in 2038) must
                // not wrap into another date.
                for (int i = 0; i < len; ++i)
                    if (wide[i] != LONG_NULL && (wide[i] <= INT_MIN || wide[i] > INT_MAX))
                        vec::throwTemporalRange(value, start + i, type);
            } else if (type == DT_NANOTIMESTAMP) {
                // Nor one past NANOTIMESTAMP's 64-bit nanoseconds (2262) become a null.
                for (int i = 0; i < len; ++i)
                    if (wide[i] == LONG_NULL && !(value.isScalar() ? value.isNull() : value.isNull(start + i)))
                        vec::throwTemporalRange(value, start + i, type);
            }
            // Maps nulls to the target's null. For 32-bit targets the check above has already
            // thrown for any value that would wrap.
            vec::convertBlock<long long, T>(wide.data(), len, dst, true);
            return true;
        }
    }
    if (decimal) {
        if constexpr (std::is_same_v<T, int>) return value.getDecimal32(start, len, scale, dst);
        else if constexpr (std::is_same_v<T, long long>) return value.getDecimal64(start, len, scale, dst);
        else if constexpr (std::is_same_v<T, int128>) return value.getDecimal128(start, len, scale, dst);
        else return false;
    }
    if constexpr (std::is_same_v<T, char>) {
        return type == DT_BOOL ? value.getBool(start, len, dst) : value.getChar(start, len, dst);
    } else if constexpr (std::is_same_v<T, short>) {
        return value.getShort(start, len, dst);
    } else if constexpr (std::is_same_v<T, int>) {
        return value.getInt(start, len, dst);
    } else if constexpr (std::is_same_v<T, long long>) {
        return value.getLong(start, len, dst);
    } else if constexpr (std::is_same_v<T, float>) {
        return value.getFloat(start, len, dst);
    } else if constexpr (std::is_same_v<T, double>) {
        return value.getDouble(start, len, dst);
    } else {
        return value.getBinary(start, len, sizeof(T), reinterpret_cast<unsigned char*>(dst));
    }
}

// Whether a value's category can be read into a vector of the category.
inline bool compatible(DATA_TYPE type, DATA_CATEGORY target, const Constant& value) {
    // A DURATION vector takes durations only; readInto decides.
    if (type == DT_DURATION) return true;
    DATA_CATEGORY c = value.getCategory();
    // An ANY vector is read element by element; its scalars decide.
    if (value.getType() == DT_VOID || c == MIXED) return true;
    // Binary and complex targets take only binary or complex values. Every other target takes
    // logical, integral, floating, temporal or decimal values, and any other category is refused.
    switch (target) {
        case BINARY:
        case COMPLEX:
            return c == BINARY || c == COMPLEX;
        default:
            return c == LOGICAL || c == INTEGRAL || c == FLOATING || c == TEMPORAL || c == DENARY;
    }
}

}  // namespace fvdetail

template <class T>
bool FixedVector<T>::set(INDEX index, const ConstantSP& value) {
    // Accepts only a scalar written at a position inside the vector. fill with length 1 does the
    // conversion, so a refused conversion returns false and leaves the element as it was.
    if (index < 0 || index >= size_ || value.isNull() || !value->isScalar()) return false;
    return fill(index, 1, value, 0);
}

template <class T>
void FixedVector<T>::nullFill(const ConstantSP& value) {
    // Does nothing when no null is stored or the value is missing.
    if (!containNull_ || value.isNull()) return;
    if (frozenAt(0)) unshare();
    T v{};
    if (value->isScalar()) {
        if (value->isNull()) return;
        // A scalar is converted once, and a conversion that is refused leaves every null in place.
        if (!fvdetail::readInto<T>(*value, 0, 1, &v, getType(), getExtraParam(), isDecimal())) return;
        for (INDEX i = 0; i < size_; ++i)
            if (isNullElement(data_[i])) data_[i] = v;
        containNull_ = false;
        // The flag is cleared and then rescanned rather than left off, because a converted
        // replacement can itself be a null.
        noteNulls(0, size_);
        return;
    }
    // A vector value must match the length, and its i-th element replaces the i-th element only
    // where that one is null.
    if (value->size() != size_) return;
    // Read every replacement first: one refused (a time past DATETIME's range) leaves the nulls.
    std::vector<std::pair<INDEX, T>> fills;
    for (INDEX i = 0; i < size_; ++i) {
        if (isNullElement(data_[i]) && fvdetail::readInto<T>(*value, i, 1, &v, getType(), getExtraParam(), isDecimal()))
            fills.emplace_back(i, v);
    }
    for (const auto& [i, x] : fills) data_[i] = x;
    containNull_ = false;
    noteNulls(0, size_);
}

// ---- growth ----

template <class T>
bool FixedVector<T>::append(const ConstantSP& value, INDEX start, int len) {
    if (value.isNull() || len < 0) return false;
    if (len == 0) return true;
    const bool scalar = value->isScalar();
    // A vector source must cover the whole range from start to start + len; a scalar is read once
    // and repeated len times.
    if (!scalar && (start < 0 || static_cast<long long>(start) + len > value->size())) return false;
    if (!fvdetail::compatible(getType(), getCategory(), *value)) return false;
    INDEX old = size_;
    ensureCapacity(old + len);
    // Values are read into the spare capacity past size_, and size_ moves only after a successful
    // read, so a refused or throwing read leaves the visible elements unchanged.
    T* dst = data_ + old;
    if (value->getType() == DT_VOID) {
        std::fill(dst, dst + len, nullElement());
    } else if (scalar) {
        if (!fvdetail::readInto<T>(*value, 0, 1, dst, getType(), getExtraParam(), isDecimal())) return false;
        std::fill(dst + 1, dst + len, dst[0]);
    } else if (!fvdetail::readInto<T>(*value, start, len, dst, getType(), getExtraParam(), isDecimal())) {
        return false;
    }
    size_ = old + len;
    noteNulls(old, len);
    return true;
}

template <class T>
template <class S>
bool FixedVector<T>::appendRange(const S* buf, int len) {
    if (len < 0) return false;
    if (len == 0) return true;
    INDEX old = size_;
    ensureCapacity(old + len);
    // size_ is raised before writing so the setters are given a range inside the grown vector. It
    // is put back when the write refuses or throws, so a decimal overflow leaves the size as it
    // was.
    size_ = old + len;
    bool ok;
    try {
        if constexpr (std::is_same_v<S, unsigned char>) ok = setBinary(old, len, sizeof(T), buf);
        else ok = writeRange(old, len, buf);
    } catch (...) {
        size_ = old;
        throw;
    }
    if (!ok) size_ = old;
    return ok;
}

template <class T>
bool FixedVector<T>::appendBool(const char* buf, int len) {
    if (len < 0) return false;
    INDEX old = size_;
    ensureCapacity(old + len);
    size_ = old + len;
    // Same pattern through setBool, which normalizes bytes for a BOOL vector; only a refusal
    // restores size_.
    if (!setBool(old, len, buf)) {
        size_ = old;
        return false;
    }
    return true;
}
template <class T>
bool FixedVector<T>::appendChar(const char* buf, int len) { return appendRange(buf, len); }
template <class T>
bool FixedVector<T>::appendShort(const short* buf, int len) { return appendRange(buf, len); }
template <class T>
bool FixedVector<T>::appendInt(const int* buf, int len) { return appendRange(buf, len); }
template <class T>
bool FixedVector<T>::appendLong(const long long* buf, int len) { return appendRange(buf, len); }
template <class T>
bool FixedVector<T>::appendIndex(const INDEX* buf, int len) { return appendRange(buf, len); }
template <class T>
bool FixedVector<T>::appendFloat(const float* buf, int len) { return appendRange(buf, len); }
template <class T>
bool FixedVector<T>::appendDouble(const double* buf, int len) { return appendRange(buf, len); }
// len counts elements of sizeof(T) bytes, not bytes.
template <class T>
bool FixedVector<T>::appendBinary(const unsigned char* buf, int len) { return appendRange(buf, len); }

// Writes len elements at start, either one value repeated or value's elements from valueOffset,
// and may extend the vector. For example, on a vector of size 5, fill(8, 2, x) gives size 10, with
// positions 5 to 7 null and positions 8 and 9 set to x.
template <class T>
bool FixedVector<T>::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    if (value.isNull() || start < 0 || len < 0) return false;
    if (len == 0) return true;
    if (!fvdetail::compatible(getType(), getCategory(), *value)) return false;
    const bool repeat = value->isScalar() || value->size() == 1;
    if (!repeat && (valueOffset < 0 || static_cast<long long>(valueOffset) + len > value->size())) return false;
    T one;
    if (value->getType() == DT_VOID) {
        one = nullElement();
    } else if (repeat) {
        if (!fvdetail::readInto<T>(*value, value->isScalar() ? 0 : 0, 1, &one, getType(), getExtraParam(), isDecimal()))
            return false;
    }
    long long end = static_cast<long long>(start) + len;
    // end must fit in 32 bits, so start INT32_MAX with len 1 is refused.
    if (end > INT32_MAX) return false;
    if (frozenAt(start)) unshare();
    INDEX old = size_;
    if (end > size_) {
        ensureCapacity(static_cast<INDEX>(end));
        size_ = static_cast<INDEX>(end);
    }
    if (repeat || value->getType() == DT_VOID) {
        std::fill(data_ + start, data_ + end, one);
    } else {
        // Read aside so a refused conversion leaves the vector as it was; a few elements (a write
        // by position) on the stack, so that such a write into owned storage allocates nothing.
        T small[16];
        std::vector<T> large(len > 16 ? len : 0);
        T* tmp = len > 16 ? large.data() : small;
        bool read;
        try {
            read = fvdetail::readInto<T>(*value, valueOffset, len, tmp, getType(), getExtraParam(), isDecimal());
        } catch (...) {
            size_ = old;
            throw;
        }
        // A refused read restores the old size; the new capacity stays.
        if (!read) {
            size_ = old;
            return false;
        }
        std::memcpy(data_ + start, tmp, sizeof(T) * len);
    }
    // Bytes between the old end and start (if any) become nulls.
    if (start > old) std::fill(data_ + old, data_ + start, nullElement());
    // Scans from the old end or from start, whichever comes first, so nulls written into the gap
    // turn containNull_ on.
    noteNulls(std::min(start, old), static_cast<int>(end - std::min(start, old)));
    return true;
}

// Growing fills the new tail with nulls and sets containNull_. Shrinking only lowers size_ and
// leaves the flag as it was, which fits its meaning of nulls possibly present.
template <class T>
bool FixedVector<T>::resize(INDEX newSize) {
    if (newSize < 0) return false;
    if (newSize > size_) {
        ensureCapacity(newSize);
        std::fill(data_ + size_, data_ + newSize, nullElement());
        containNull_ = true;
    }
    size_ = newSize;
    return true;
}

// Grows to exactly capacity, without ensureCapacity's headroom and without a frozen check. Shared
// storage is left first, copying straight into the new size unless this vector was the sole owned
// holder.
template <class T>
void FixedVector<T>::reserve(INDEX capacity) {
    if (capacity > capacity_) {
        if (isShared()) {
            leaveShared(capacity);
            if (capacity <= capacity_) return;
        }
        T* p = static_cast<T*>(std::realloc(data_, static_cast<size_t>(capacity) * sizeof(T)));
        if (!p) throw MemoryException();
        data_ = p;
        capacity_ = capacity;
    }
}

template <class T>
bool FixedVector<T>::remove(INDEX count) {
    // Drops count elements from the end, and a count above size_ empties the vector. The array and
    // its capacity stay as they are.
    if (count < 0) return false;
    size_ = count >= size_ ? 0 : size_ - count;
    return true;
}

// Clamps start and len into the vector, so start 10 with len 5 on 12 elements gives 2 elements,
// and copies them into a new owned array. containNull_ is carried over, so it may stay on for a
// slice without nulls.
template <class T>
ConstantSP FixedVector<T>::getSubVector(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len < 0) len = 0;
    if (start > size_) start = size_;
    if (len > size_ - start) len = size_ - start;
    if (len == 0) return new FixedVector<T>(getType(), 0, 0, getExtraParam());
    // Every element is copied over at once: the buffer needs no zeroing first.
    T* data = static_cast<T*>(std::malloc(sizeof(T) * static_cast<size_t>(len)));
    if (!data) throw MemoryException();
    std::memcpy(data, data_ + start, sizeof(T) * len);
    return new FixedVector<T>(getType(), len, len, getExtraParam(), data, containNull_);
}

template <class T>
ConstantSP FixedVector<T>::gather(const INDEX* indices, int len) const {
    FixedVector<T>* v = new FixedVector<T>(getType(), len, len, getExtraParam());
    ConstantSP result(v);
    const T nv = nullElement();
    T* to = v->data_;
    // parallel::overRanges splits the positions into ranges that each copy indices[i] into element
    // i and report whether they met a position outside the vector. Those positions get the null,
    // and the result built from the reports turns containNull_ on.
    bool anyOut = parallel::overRanges(static_cast<size_t>(len), [&](size_t b, size_t e) {
        bool out = false;
        for (size_t i = b; i < e; ++i) {
            INDEX k = indices[i];
            if (k >= 0 && k < size_) {
                to[i] = data_[k];
            } else {
                to[i] = nv;
                out = true;
            }
        }
        return out;
    });
    v->containNull_ = containNull_ || anyOut;
    return result;
}

template <class T>
bool FixedVector<T>::hash(INDEX start, int len, uint64_t* buf) const {
    if (!validRange(start, len)) return false;
    const T* src = data_ + start;
    // Decimals hash the unscaled value widened to 128 bits, so equal raw values hash alike across
    // decimal32, decimal64 and decimal128 whatever the scale. Other 16-byte values hash their 16
    // bytes, and narrow values hash by type.
    if (isDecimal()) {
        for (int i = 0; i < len; ++i) buf[i] = vec::hashDecimal(static_cast<int128>(src[i]));
    } else if constexpr (fvdetail::IS_WIDE<T>) {
        for (int i = 0; i < len; ++i) buf[i] = vec::hashBytes16(src + i);
    } else {
        for (int i = 0; i < len; ++i) buf[i] = vec::hashElement(src[i]);
    }
    return true;
}

}  // namespace qrn
