/*
 * Stores each element as an int code into a shared SymbolBase, where code 0, the empty text, is
 * the null. Writes of text go through findAndInsert, reads through getSymbol, and codes_ is one
 * malloc'd buffer grown by realloc. sharePrefix lets several vectors read one buffer, counted by a
 * SharedCodes record. A vector that must grow or write first detaches, copying its codes out when
 * others still hold them. containNull_ is set whenever a zero code is written and cleared only by
 * a full recount.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ElementConvert.h"
#include "StringVector.h"
#include "TextBlocks.h"
#include "VectorCommon.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn {

using strdetail::forEachTextBlock;

// calloc zeroes the buffer, so all `size` elements start as null code 0, which is why containNull_
// is set for any nonzero size.
SymbolVector::SymbolVector(const SymbolBaseSP& base, INDEX size, INDEX capacity)
    : Vector(DT_SYMBOL, LITERAL), base_(base), codes_(nullptr), size_(0), capacity_(0) {
    if (base_.isNull()) base_ = SymbolBaseSP(new SymbolBase());
    if (size < 0) size = 0;
    if (capacity < size) capacity = size;
    if (capacity > 0) {
        codes_ = static_cast<int*>(std::calloc(static_cast<size_t>(capacity), sizeof(int)));
        if (!codes_) throw MemoryException();
    }
    size_ = size;
    capacity_ = capacity;
    containNull_ = size > 0;
}

// Counts the vectors reading one codes buffer; the last to let go frees both the buffer and this
// record.
struct SharedCodes {
    std::atomic<int> holders;
    int* codes;
};

namespace {

void letGoCodes(SharedCodes* s) noexcept {
    // A previous count of 1 means this was the last holder. acq_rel makes the other holders'
    // earlier accesses finish before the free.
    if (s->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::free(s->codes);
        delete s;
    }
}

}  // namespace

SymbolVector::~SymbolVector() {
    // A shared buffer is freed only through the count, since other vectors may still read codes_.
    if (SharedCodes* s = shared_.load(std::memory_order_acquire)) letGoCodes(s);
    else std::free(codes_);
}

// Returns a vector aliasing the first `length` codes with no copy. Example: on 10 codes with no
// record yet, sharePrefix(4) leaves holders at 2 and frozen_ at 4.
ConstantSP SymbolVector::sharePrefix(INDEX length) const {
    length = std::clamp<INDEX>(length, 0, size_);
    // An empty prefix or an empty buffer has nothing to share, so a plain copy is returned.
    if (length == 0 || codes_ == nullptr) return getSubVector(0, length);
    // Two readers may share one vector at once: one of them makes the count.
    SharedCodes* s = shared_.load(std::memory_order_acquire);
    if (s == nullptr) {
        // The count starts at 1 for this vector itself, and the fetch_add below adds the new one.
        auto* fresh = new SharedCodes{{1}, codes_};
        // On a lost race, s is loaded with the record the other thread installed, and ours is
        // discarded.
        if (shared_.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) s = fresh;
        else delete fresh;
    }
    s->holders.fetch_add(1, std::memory_order_relaxed);
    INDEX frozen = frozen_.load(std::memory_order_relaxed);
    // frozen_ only ever rises, to the longest prefix handed out. The loop retries until it is at
    // least length.
    while (frozen < length && !frozen_.compare_exchange_weak(frozen, length, std::memory_order_relaxed)) {
    }
    auto* v = new SymbolVector(base_, 0, 0);
    v->codes_ = codes_;
    v->size_ = length;
    v->capacity_ = length;
    v->shared_.store(s, std::memory_order_relaxed);
    v->frozen_.store(length, std::memory_order_relaxed);
    v->containNull_ = containNull_;
    return v;
}

// Detaches this vector from its shared buffer. If it is the last holder it keeps codes_ and drops
// only the record. Otherwise it copies its size_ codes into a fresh buffer of at least capacity
// and lets go of the old one.
void SymbolVector::leaveShared(INDEX capacity) {
    SharedCodes* s = shared_.load(std::memory_order_acquire);
    // A count of 1 means no other vector reads codes_, so no copy is needed.
    if (s->holders.load(std::memory_order_acquire) == 1) {
        delete s;
        shared_.store(nullptr, std::memory_order_relaxed);
        frozen_.store(0, std::memory_order_relaxed);
        return;
    }
    capacity = std::max(capacity, size_);
    // At least one int is allocated so malloc is never asked for zero bytes.
    int* p = static_cast<int*>(std::malloc(static_cast<size_t>(std::max<INDEX>(capacity, 1)) * sizeof(int)));
    if (!p) throw MemoryException();
    if (size_) std::memcpy(p, codes_, sizeof(int) * static_cast<size_t>(size_));
    codes_ = p;
    capacity_ = capacity;
    shared_.store(nullptr, std::memory_order_relaxed);
    frozen_.store(0, std::memory_order_relaxed);
    // The hold is released only after codes_ points at the copy. It frees the old buffer if the
    // other holders let go meanwhile.
    letGoCodes(s);
}

// Makes a vector of the same base and size whose elements are all null; the codes are not copied.
ConstantSP SymbolVector::getInstance() const { return new SymbolVector(base_, size_, size_); }

long long SymbolVector::getAllocatedMemory() const {
    return static_cast<long long>(sizeof(*this)) + static_cast<long long>(capacity_) * sizeof(int);
}

void SymbolVector::ensureCapacity(INDEX n) {
    // Appending after a cut would write over codes others show.
    beforeWrite(size_);
    if (n <= capacity_) return;
    // Grows by half plus 16 at least. Example: capacity 100 and n 101 give want = 100 + 50 + 16 =
    // 166.
    long long want = std::max<long long>(n, static_cast<long long>(capacity_) + capacity_ / 2 + 16);
    if (want > INT32_MAX) want = INT32_MAX;
    if (isShared()) {
        // The others keep the old codes; freed when the last lets go.
        leaveShared(static_cast<INDEX>(want));
        // When other holders remain, leaveShared already allocated `want` slots, so realloc is
        // skipped. As last holder the old buffer is kept and realloc grows it below.
        if (n <= capacity_) return;
    }
    int* p = static_cast<int*>(std::realloc(codes_, static_cast<size_t>(want) * sizeof(int)));
    if (!p) throw MemoryException();
    codes_ = p;
    capacity_ = static_cast<INDEX>(want);
}

void SymbolVector::reserve(INDEX capacity) { ensureCapacity(capacity); }

ConstantSP SymbolVector::get(INDEX index) const {
    if (index < 0 || index >= size_) {
        // Out of range yields the null scalar, read from a one-element vector whose only code is
        // 0.
        SymbolVector empty(base_, 1, 1);
        return vec::scalarOf(empty, 0);
    }
    return vec::scalarOf(*this, index);
}

std::string SymbolVector::getElementText(INDEX index) const {
    // index must lie in [0, size_); it is not checked here.
    const QuorinString& s = base_->getSymbol(codes_[index]);
    return vec::quoteText(s.data(), s.size());
}

namespace {

// Orders bytewise over the common prefix, then shorter first. Example: "ab" against "abc" gives
// -1.
int compareTexts(const QuorinString& a, std::string_view b) {
    int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    if (c != 0) return c < 0 ? -1 : 1;
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

}  // namespace

int SymbolVector::compare(INDEX index, const ConstantSP& target) const {
    // The target is turned into text, so any value compares by its string form.
    std::string t = target->getString();
    return compareTexts(base_->getSymbol(codes_[index]), t);
}

int SymbolVector::compare(INDEX i, INDEX j) const {
    // One base maps equal texts to equal codes, so equal codes need no lookup.
    if (codes_[i] == codes_[j]) return 0;
    return compareTexts(base_->getSymbol(codes_[i]), base_->getSymbol(codes_[j]).view());
}

bool SymbolVector::isNull(INDEX start, int len, char* buf) const {
    // On a bad range nothing is written to buf.
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) buf[i] = codes_[start + i] == 0;
    return true;
}

bool SymbolVector::isValid(INDEX start, int len, char* buf) const {
    if (!validRange(start, len)) return false;
    for (int i = 0; i < len; ++i) buf[i] = codes_[start + i] != 0;
    return true;
}

bool SymbolVector::hasNull(INDEX start, int len) const {
    // Unlike the other range readers, this one clamps to the vector instead of failing.
    if (start < 0) start = 0;
    if (len > size_ - start) len = size_ - start;
    bool found = false;
    for (int i = 0; i < len; ++i) found |= codes_[start + i] == 0;
    return found;
}

bool SymbolVector::getInt(INDEX start, int len, int* buf) const {
    if (!validRange(start, len)) return false;
    std::memcpy(buf, codes_ + start, sizeof(int) * len);
    return true;
}

bool SymbolVector::getIndex(INDEX start, int len, INDEX* buf) const { return getInt(start, len, buf); }

// The pointer aims into codes_ itself and is valid only until the vector is next written or grown.
const int* SymbolVector::getIntConst(INDEX start, int len, int* buf) const {
    if (validRange(start, len)) return codes_ + start;
    return Constant::getIntConst(start, len, buf);
}

const INDEX* SymbolVector::getIndexConst(INDEX start, int len, INDEX* buf) const { return getIntConst(start, len, buf); }

bool SymbolVector::getString(INDEX start, int len, QuorinString** buf) const {
    if (!validRange(start, len)) return false;
    const SymbolBase& b = *base_;
    // The pointers aim at strings stored in the base, not at copies.
    for (int i = 0; i < len; ++i) buf[i] = const_cast<QuorinString*>(&b.getSymbol(codes_[start + i]));
    return true;
}

bool SymbolVector::getString(INDEX start, int len, char** buf) const {
    if (!validRange(start, len)) return false;
    const SymbolBase& b = *base_;
    for (int i = 0; i < len; ++i) buf[i] = const_cast<char*>(b.getSymbol(codes_[start + i]).data());
    return true;
}

bool SymbolVector::getString(const INDEX* indices, int len, QuorinString** buf) const {
    const SymbolBase& b = *base_;
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        // Indices outside the vector, negatives included, read code 0, the null text.
        buf[i] = const_cast<QuorinString*>(&b.getSymbol(k >= 0 && k < size_ ? codes_[k] : 0));
    }
    return true;
}

bool SymbolVector::getString(const INDEX* indices, int len, char** buf) const {
    const SymbolBase& b = *base_;
    for (int i = 0; i < len; ++i) {
        INDEX k = indices[i];
        buf[i] = const_cast<char*>(b.getSymbol(k >= 0 && k < size_ ? codes_[k] : 0).data());
    }
    return true;
}

QuorinString** SymbolVector::getStringConst(INDEX start, int len, QuorinString** buf) const {
    if (!getString(start, len, buf)) return Constant::getStringConst(start, len, buf);
    return buf;
}

char** SymbolVector::getStringConst(INDEX start, int len, char** buf) const {
    if (!getString(start, len, buf)) return Constant::getStringConst(start, len, buf);
    return buf;
}

bool SymbolVector::getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const {
    // With the same base the codes carry over as they are. Otherwise each text is looked up in
    // symBase: findAndInsert adds unknown texts, while find returns -1 for them.
    if (!validRange(start, len) || symBase == nullptr) return false;
    if (symBase == base_.get()) {
        std::memcpy(buf, codes_ + start, sizeof(int) * len);
        return true;
    }
    const SymbolBase& b = *base_;
    for (int i = 0; i < len; ++i) {
        const QuorinString& s = b.getSymbol(codes_[start + i]);
        buf[i] = insertIfNotThere ? symBase->findAndInsert(s) : symBase->find(s);
    }
    return true;
}

const int* SymbolVector::getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                                        bool insertIfNotThere) const {
    if (symBase == base_.get() && validRange(start, len)) return codes_ + start;
    if (!getSymbol(start, len, buf, symBase, insertIfNotThere))
        return Constant::getSymbolConst(start, len, buf, symBase, insertIfNotThere);
    return buf;
}

void SymbolVector::setString(INDEX index, const QuorinString& val) {
    // Indices out of range are ignored without error.
    if (index < 0 || index >= size_) return;
    beforeWrite(index);
    codes_[index] = base_->findAndInsert(val);
    // Writing the empty text gives code 0, so the flag is set.
    if (codes_[index] == 0) containNull_ = true;
}

void SymbolVector::setNull(INDEX index) {
    if (index < 0 || index >= size_) return;
    beforeWrite(index);
    codes_[index] = 0;
    containNull_ = true;
}

bool SymbolVector::setString(INDEX start, int len, const QuorinString* buf) {
    if (!validRange(start, len)) return false;
    beforeWrite(start);
    for (int i = 0; i < len; ++i) {
        codes_[start + i] = base_->findAndInsert(buf[i]);
        if (codes_[start + i] == 0) containNull_ = true;
    }
    return true;
}

bool SymbolVector::setString(INDEX start, int len, char* const* buf) {
    if (!validRange(start, len)) return false;
    beforeWrite(start);
    for (int i = 0; i < len; ++i) {
        // A null char pointer is read as the empty text, which is the null.
        codes_[start + i] = base_->findAndInsert(std::string_view(buf[i] ? buf[i] : ""));
        if (codes_[start + i] == 0) containNull_ = true;
    }
    return true;
}

bool SymbolVector::set(INDEX index, const ConstantSP& value) {
    // Only a scalar is accepted here; the write goes through fill as a one-element run.
    if (index < 0 || index >= size_ || value.isNull() || !value->isScalar()) return false;
    return fill(index, 1, value, 0);
}

// Each run of nulls is filled at once, so a scalar's text is looked up once a run.
void SymbolVector::nullFill(const ConstantSP& value) {
    if (value.isNull()) return;
    const bool scalar = value->isScalar();
    // A vector filler must match this vector's length, since element i is taken from position i.
    if (!scalar && value->size() != size_) return;
    for (INDEX i = 0; i < size_;) {
        if (codes_[i] != 0) {
            ++i;
            continue;
        }
        INDEX j = i + 1;
        // For a vector value j stays at i + 1, so each null takes its own element. Example: codes
        // [5,0,0,7] with a scalar run as one fill(1, 2).
        if (scalar)
            while (j < size_ && codes_[j] == 0) ++j;
        fill(i, static_cast<int>(j - i), value, scalar ? 0 : i);
        i = j;
    }
    // Recounted because the fill may have replaced every null. This is the only place the flag can
    // drop back to false.
    containNull_ = hasNull(0, static_cast<int>(size_));
}

bool SymbolVector::appendTexts(QuorinString* const* texts, int len) {
    INDEX old = size_;
    // Capacity is secured before the loop so codes_ cannot move while codes are written; size_
    // moves once at the end.
    ensureCapacity(old + len);
    SymbolBase& b = *base_;
    for (int i = 0; i < len; ++i) {
        int code = b.findAndInsert(*texts[i]);
        codes_[old + i] = code;
        if (code == 0) containNull_ = true;
    }
    size_ = old + len;
    return true;
}

bool SymbolVector::append(const ConstantSP& value, INDEX start, int len) {
    if (value.isNull() || len < 0) return false;
    if (len == 0) return true;
    const bool scalar = value->isScalar();
    // Checked in long long so start + len cannot overflow int.
    if (!scalar && (start < 0 || static_cast<long long>(start) + len > value->size())) return false;
    // Same base: the codes carry over as they are.
    if (!scalar && value->getType() == DT_SYMBOL && value->getSymbolBase().get() == base_.get()) {
        ensureCapacity(size_ + len);
        // Codes land straight in the spare capacity. size_ grows only on success, so a failed read
        // appends nothing.
        if (!value->getInt(start, len, codes_ + size_)) return false;
        if (value->hasNull(start, len)) containNull_ = true;
        size_ += len;
        return true;
    }
    INDEX old = size_;
    // Texts are read Util::BUF_SIZE at a time and appended block by block. On failure size_ is
    // restored, but texts already interned stay in the base.
    bool ok = forEachTextBlock(*value, start, len, [&](QuorinString** texts, int n, int) { appendTexts(texts, n); });
    if (!ok) size_ = old;
    return ok;
}

bool SymbolVector::appendString(const std::string* buf, int len) {
    if (len < 0) return false;
    // Codes are written past size_, which moves only after the loop.
    ensureCapacity(size_ + len);
    for (int i = 0; i < len; ++i) {
        int code = base_->findAndInsert(std::string_view(buf[i]));
        codes_[size_ + i] = code;
        if (code == 0) containNull_ = true;
    }
    size_ += len;
    return true;
}

bool SymbolVector::appendString(const char** buf, int len) {
    if (len < 0) return false;
    ensureCapacity(size_ + len);
    for (int i = 0; i < len; ++i) {
        int code = base_->findAndInsert(std::string_view(buf[i] ? buf[i] : ""));
        codes_[size_ + i] = code;
        if (code == 0) containNull_ = true;
    }
    size_ += len;
    return true;
}

bool SymbolVector::appendString(const QuorinString* buf, int len) {
    if (len < 0) return false;
    ensureCapacity(size_ + len);
    for (int i = 0; i < len; ++i) {
        int code = base_->findAndInsert(buf[i]);
        codes_[size_ + i] = code;
        if (code == 0) containNull_ = true;
    }
    size_ += len;
    return true;
}

// Every text is turned into a code before the vector is touched, so a read failure leaves it
// unchanged. A repeating value needs one code. Writing past the end grows the vector and fills the
// gap with nulls. Example: size 3 and fill(5, 2, x) give size 7 with slots 3 and 4 null.
bool SymbolVector::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    if (value.isNull() || start < 0 || len < 0) return false;
    if (len == 0) return true;
    const bool repeat = value->isScalar() || value->size() == 1;
    if (!repeat && (valueOffset < 0 || static_cast<long long>(valueOffset) + len > value->size())) return false;
    long long end = static_cast<long long>(start) + len;
    // The end must still fit an int index.
    if (end > INT32_MAX) return false;
    std::vector<int> codes(repeat ? 1 : len);
    bool read = forEachTextBlock(*value, repeat ? 0 : valueOffset, static_cast<int>(codes.size()),
                                 [&](QuorinString** texts, int n, int off) {
                                     for (int i = 0; i < n; ++i) codes[off + i] = base_->findAndInsert(*texts[i]);
                                 });
    if (!read) return false;
    INDEX old = size_;
    beforeWrite(start);
    if (end > size_) {
        ensureCapacity(static_cast<INDEX>(end));
        if (start > size_) std::fill(codes_ + size_, codes_ + start, 0);
        size_ = static_cast<INDEX>(end);
    }
    for (int i = 0; i < len; ++i) {
        int code = codes[repeat ? 0 : i];
        codes_[start + i] = code;
        if (code == 0) containNull_ = true;
    }
    // A gap between the old end and start was zero-filled, so it holds nulls.
    if (start > old) containNull_ = true;
    return true;
}

// Growth adds nulls; shrinking keeps the buffer and its capacity.
bool SymbolVector::resize(INDEX newSize) {
    if (newSize < 0) return false;
    if (newSize > size_) {
        ensureCapacity(newSize);
        std::fill(codes_ + size_, codes_ + newSize, 0);
        containNull_ = true;
    }
    size_ = newSize;
    return true;
}

bool SymbolVector::remove(INDEX count) {
    if (count < 0) return false;
    // Drops elements from the end; removing more than size_ empties the vector.
    size_ = count >= size_ ? 0 : size_ - count;
    return true;
}

// Clamps the range to the vector. Example: size 5 and getSubVector(3, 10) copy 2 codes from
// position 3. The null flag is carried over unchanged.
ConstantSP SymbolVector::getSubVector(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len < 0) len = 0;
    if (start > size_) start = size_;
    if (len > size_ - start) len = size_ - start;
    SymbolVector* v = new SymbolVector(base_, len, len);
    ConstantSP result(v);
    if (len) std::memcpy(v->codes_, codes_ + start, sizeof(int) * len);
    v->containNull_ = containNull_;
    return result;
}

ConstantSP SymbolVector::gather(const INDEX* indices, int len) const {
    SymbolVector* v = new SymbolVector(base_, len, len);
    ConstantSP result(v);
    int* to = v->codes_;
    // Ranges run in parallel, and each reports whether it wrote a null code. Out-of-range indices,
    // negatives included, give null.
    v->containNull_ = parallel::overRanges(static_cast<size_t>(len), [&](size_t b, size_t e) {
        bool anyNull = false;
        for (size_t i = b; i < e; ++i) {
            INDEX k = indices[i];
            int code = k >= 0 && k < size_ ? codes_[k] : 0;
            to[i] = code;
            anyNull |= code == 0;
        }
        return anyNull;
    });
    return result;
}

bool SymbolVector::hash(INDEX start, int len, uint64_t* buf) const {
    if (!validRange(start, len)) return false;
    const SymbolBase& b = *base_;
    // Hashes the text, not the code, so equal texts from different bases hash alike.
    for (int i = 0; i < len; ++i) buf[i] = b.getSymbol(codes_[start + i]).hash();
    return true;
}

}  // namespace qrn
