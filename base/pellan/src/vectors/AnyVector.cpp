/*
 * Holds a vector whose elements are whole values of any form, each behind its own ConstantSP, with
 * Void(true) objects standing for nulls. Alongside data_, it keeps holding_, an ascending index
 * list of the positions whose element may hold tables. The constructors, place, pushBack and
 * resize keep holding_ in step with every write. Writes that take an outside value first pass it
 * to lockIfReachable. Range reads and comparisons are handed to each element's own one-element
 * read or compare at position 0.
 */
#include "AnyVector.h"

#include <algorithm>

#include "../containers/Reachable.h"
#include "Dictionary.h"
#include "SystemUtil.h"
#include "Void.h"

namespace qrn {

namespace {

// Makes a fresh Void on every call, unlike nullElement, which returns one shared static instance.
ConstantSP nullItem() { return new Void(true); }

}  // namespace

const ConstantSP& AnyVector::nullElement() noexcept {
    static const ConstantSP null(new Void(true));
    return null;
}

// A table counts, and so does a DT_ANY dictionary or AnyVector that reports mayHoldTables. A
// DT_ANY vector of some other class is assumed to hold tables. Values of any other type never
// count.
bool AnyVector::elementMayHoldTables(const Constant& item) noexcept {
    const DATA_FORM form = item.getForm();
    if (form == DF_TABLE) return true;
    if (item.getType() != DT_ANY) return false;
    // A container as it is now; one taken later to be changed in place marks this one then.
    if (form == DF_VECTOR) {
        const auto* any = dynamic_cast<const AnyVector*>(&item);
        return any == nullptr || any->mayHoldTables();
    }
    return form == DF_DICTIONARY && static_cast<const Dictionary&>(item).mayHoldTables();
}

bool AnyVector::holdsAt(INDEX index) const noexcept {
    // holding_ is kept sorted without duplicates, which binary_search needs.
    return std::binary_search(holding_.begin(), holding_.end(), index);
}

void AnyVector::place(INDEX index, const ConstantSP& item) {
    const bool was = holdsAt(index), now = elementMayHoldTables(*item);
    // The index is added before the store and removed only after it. This way holding_ never lacks
    // a position whose element may hold tables, even if a step throws.
    if (now && !was) holding_.insert(std::lower_bound(holding_.begin(), holding_.end(), index), index);
    data_[index] = item;
    if (was && !now) holding_.erase(std::lower_bound(holding_.begin(), holding_.end(), index));
}

void AnyVector::pushBack(ConstantSP item) {
    const bool now = elementMayHoldTables(*item);
    data_.push_back(std::move(item));
    if (!now) return;
    try {
        // The new position is the largest so far, so push_back keeps holding_ sorted. If it
        // throws, the element is popped so the two lists still agree.
        holding_.push_back(static_cast<INDEX>(data_.size() - 1));
    } catch (...) {
        data_.pop_back();
        throw;
    }
}

AnyVector::AnyVector(INDEX size, bool tuple, DATA_TYPE type) : Vector(type, MIXED), tuple_(tuple) {
    // A negative size gives an empty vector. containNull_ is set whenever at least one Void was
    // added.
    if (size < 0) size = 0;
    data_.reserve(size);
    for (INDEX i = 0; i < size; ++i) data_.push_back(nullItem());
    containNull_ = size > 0;
}

AnyVector::AnyVector(std::vector<ConstantSP> items, bool tuple, DATA_TYPE type)
    : Vector(type, MIXED), data_(std::move(items)), tuple_(tuple) {
    for (size_t i = 0; i < data_.size(); ++i) {
        ConstantSP& item = data_[i];
        // Null pointers become Void elements. The scan runs in ascending order, so holding_ comes
        // out sorted.
        if (item.isNull())
            item = nullItem();
        else if (elementMayHoldTables(*item))
            holding_.push_back(static_cast<INDEX>(i));
    }
    containNull_ = true;
}

AnyVector::~AnyVector() = default;

// Same size and type, but every element is a null and nothing is copied.
ConstantSP AnyVector::getInstance() const { return new AnyVector(size(), tuple_, getType()); }

ConstantSP AnyVector::getValue() const {
    // Elements are copied too, so the copy shares no mutable value with this one.
    Util::checkValueNesting();
    std::vector<ConstantSP> items;
    items.reserve(data_.size());
    // Each element's own getValue is called, so nested containers recurse. The nesting check runs
    // first at every level.
    for (const ConstantSP& item : data_) items.push_back(item->getValue());
    AnyVector* v = new AnyVector(std::move(items), tuple_, getType());
    // The constructor takes no form, so the copy is given this vector's form explicitly.
    v->setForm(getForm());
    return v;
}

long long AnyVector::getAllocatedMemory() const {
    // Counts reserved slots (capacity), not just used ones. Each element then adds its own share.
    long long bytes = sizeof(*this) + static_cast<long long>(data_.capacity()) * sizeof(ConstantSP);
    if (Util::stackNearlyExhausted()) return bytes;  // an estimate: deeper levels go uncounted
    for (const ConstantSP& item : data_) bytes += item->getAllocatedMemory();
    return bytes;
}

bool AnyVector::isNull(INDEX index) const {
    const ConstantSP& item = at(index);
    // A vector element is not null here, even when it is empty.
    return item->getType() == DT_VOID || (item->isScalar() && item->isNull());
}

int AnyVector::compareItems(const ConstantSP& a, const ConstantSP& b) {
    // Elements are ranked by their first value. An element with no values ranks with scalar nulls.
    // For example, empty vs null gives 0, and empty vs 5 gives -1.
    const bool aEmpty = !a->isScalar() && a->size() == 0, bEmpty = !b->isScalar() && b->size() == 0;
    if (aEmpty || bEmpty) {
        // an element with no values has no first value to compare: it ranks as a null
        const bool aLeast = aEmpty || (a->isScalar() && a->isNull());
        const bool bLeast = bEmpty || (b->isScalar() && b->isNull());
        return aLeast == bLeast ? 0 : (aLeast ? -1 : 1);
    }
    if (!a->isScalar()) Util::checkValueNesting();  // a tuple's first element may be a tuple, and so on
    return a->compare(0, b);
}

std::string AnyVector::getElementText(INDEX index) const {
    const ConstantSP& item = at(index);
    if (item->isScalar()) {
        DATA_CATEGORY c = item->getCategory();
        // Literals are quoted, except blobs, and a Void prints nothing. For example, elements 1,
        // null and "a" give (1,,"a").
        if (c == LITERAL && item->getType() != DT_BLOB) return "\"" + item->getString() + "\"";
        if (item->getType() == DT_VOID) return std::string();
    }
    return item->getString();
}

std::string AnyVector::getString() const {
    Util::checkValueNesting();
    std::string s = "(";
    for (INDEX i = 0; i < size(); ++i) {
        if (i) s.push_back(',');
        s += getElementText(i);
    }
    s.push_back(')');
    return s;
}

bool AnyVector::isNull(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    // buf must hold len bytes, and each byte is 1 for a null element.
    for (int i = 0; i < len; ++i) buf[i] = isNull(start + i);
    return true;
}

bool AnyVector::isValid(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) buf[i] = !isNull(start + i);
    return true;
}

bool AnyVector::hasNull(INDEX start, int len) const {
    // Unlike the buffer reads, an out-of-range request is clamped instead of failing.
    if (start < 0) start = 0;
    if (len > size() - start) len = size() - start;
    for (int i = 0; i < len; ++i)
        if (isNull(start + i)) return true;
    return false;
}

// Each element reads itself through its own range read of one element, so a
// VOID element reads as the null of the asked type.
#define QRN_ANY_READ(NAME, D)                                                  \
    bool AnyVector::NAME(INDEX start, int len, D* buf) const {                 \
        if (!validRange(start, len)) return false;                             \
        for (int i = 0; i < len; ++i) {                                        \
            const ConstantSP& item = data_[start + i];                         \
            if (!item->isScalar() || !item->NAME(0, 1, buf + i)) return false; \
        }                                                                      \
        return true;                                                           \
    }

// A non-scalar element fails the whole read. By then, buf already holds the elements before it.
QRN_ANY_READ(getBool, char)
QRN_ANY_READ(getChar, char)
QRN_ANY_READ(getShort, short)
QRN_ANY_READ(getInt, int)
QRN_ANY_READ(getLong, long long)
QRN_ANY_READ(getIndex, INDEX)
QRN_ANY_READ(getFloat, float)
QRN_ANY_READ(getDouble, double)
QRN_ANY_READ(getString, QuorinString*)
QRN_ANY_READ(getString, char*)
#undef QRN_ANY_READ

bool AnyVector::getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const {
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) {
        const ConstantSP& item = data_[start + i];
        // Element i writes its unitLength bytes at offset i * unitLength.
        if (!item->isScalar() || !item->getBinary(0, 1, unitLength, buf + static_cast<size_t>(i) * unitLength))
            return false;
    }
    return true;
}

#define QRN_ANY_DECIMAL(NAME, D)                                                      \
    bool AnyVector::NAME(INDEX start, int len, int scale, D* buf) const {             \
        if (!validRange(start, len)) return false;                                    \
        for (int i = 0; i < len; ++i) {                                               \
            const ConstantSP& item = data_[start + i];                                \
            if (!item->isScalar() || !item->NAME(0, 1, scale, buf + i)) return false; \
        }                                                                             \
        return true;                                                                  \
    }

QRN_ANY_DECIMAL(getDecimal32, int)
QRN_ANY_DECIMAL(getDecimal64, long long)
QRN_ANY_DECIMAL(getDecimal128, int128)
#undef QRN_ANY_DECIMAL

void AnyVector::lockIfReachable(const ConstantSP& value) const {
    // When the flag is set, tables inside the incoming value are locked before the value is
    // stored.
    if (reachable_.load(std::memory_order_acquire)) containers::lockReachableTables(value);
}

bool AnyVector::set(INDEX index, const ConstantSP& value) {
    // A null pointer is rejected here, while setNull stores a Void instead.
    if (index < 0 || index >= size() || value.isNull()) return false;
    lockIfReachable(value);
    place(index, value);
    return true;
}

void AnyVector::setNull(INDEX index) {
    if (index < 0 || index >= size()) return;
    place(index, nullItem());
    containNull_ = true;
}

bool AnyVector::append(const ConstantSP& value, INDEX start, int len) {
    if (value.isNull() || len < 0) return false;
    lockIfReachable(value);
    // A DT_ANY vector is spliced in, so each of its elements becomes one element here.
    if (value->getType() == DT_ANY && value->isVector()) {
        if (start < 0 || static_cast<long long>(start) + len > value->size()) return false;
        for (int i = 0; i < len; ++i) pushBack(value->get(start + i));
        return true;
    }
    // Any other value is one element: the whole of it, or the asked part of a vector.
    // An empty table, dictionary or set is still one element.
    if (len == 0 && value->isVector()) return true;
    // A partial vector becomes a single element. For example, appending [1,2,3] with start 1 and
    // len 2 adds one element, [2,3].
    if (value->isVector() && (start != 0 || len != value->size())) {
        const Vector* v = static_cast<const Vector*>(value.get());
        pushBack(v->getSubVector(start, len));
    } else {
        pushBack(value);
    }
    containNull_ = true;
    return true;
}

bool AnyVector::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    if (value.isNull() || start < 0 || len < 0) return false;
    long long end = static_cast<long long>(start) + len;
    if (end > INT32_MAX) return false;
    const bool elementwise = value->getType() == DT_ANY && value->isVector();
    // The bounds are checked before lockIfReachable and resize, so a failed call changes nothing.
    if (elementwise && (valueOffset < 0 || valueOffset + static_cast<long long>(len) > value->size())) return false;
    lockIfReachable(value);
    // Growth fills the gap with nulls first, and the loop then overwrites the requested range.
    if (end > size()) resize(static_cast<INDEX>(end));
    for (int i = 0; i < len; ++i) place(start + i, elementwise ? value->get(valueOffset + i) : value);
    containNull_ = true;
    return true;
}

bool AnyVector::resize(INDEX newSize) {
    if (newSize < 0) return false;
    INDEX old = size();
    if (newSize < old) {
        data_.resize(newSize);
        // holding_ is sorted, so every position at or past newSize sits in one tail that a single
        // erase removes.
        holding_.erase(std::lower_bound(holding_.begin(), holding_.end(), newSize), holding_.end());
        // changedInPlace_ is cleared only when the vector is emptied completely.
        if (newSize == 0) changedInPlace_ = false;
    } else {
        data_.reserve(newSize);
        for (INDEX i = old; i < newSize; ++i) data_.push_back(nullItem());
        if (newSize > old) containNull_ = true;
    }
    return true;
}

ConstantSP AnyVector::getSubVector(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len < 0) len = 0;
    if (start > size()) start = size();
    // The range is clamped instead of failing. For example, start 5 and len 10 on 8 elements gives
    // 3.
    if (len > size() - start) len = size() - start;
    std::vector<ConstantSP> items(data_.begin() + start, data_.begin() + start + len);
    return new AnyVector(std::move(items), tuple_, getType());
}

ConstantSP AnyVector::gather(const INDEX* indices, int len) const {
    std::vector<ConstantSP> items;
    items.reserve(len);
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        // An index outside the vector gives a null element instead of failing.
        items.push_back(k >= 0 && k < size() ? data_[k] : nullItem());
    }
    return new AnyVector(std::move(items), tuple_, getType());
}

bool AnyVector::hash(INDEX start, int len, uint64_t* buf) const {
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) buf[i] = data_[start + i]->hash();
    return true;
}

}  // namespace qrn
