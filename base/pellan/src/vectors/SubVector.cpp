/*
 * Presents a window [offset_, offset_+length_) of a source vector as a vector of its own. Reads
 * check the range against the window, shift indices by offset_ and forward to the source; writes
 * also require the window to be mutable and then write through to the source. The window never
 * holds data, so sub-vectors and gathers are built by the source, and it cannot append or change
 * its length. containNull_ is kept conservative: true after reset and raised by writes, while
 * exact null questions go to the source.
 */
#include <algorithm>

#include "AnyVector.h"

namespace qrn {

SubVector::SubVector(const VectorSP& source, INDEX offset, INDEX length, bool mutableView)
    : Vector(source->getType(), source->getCategory()), source_(source), offset_(0), length_(0), mutable_(mutableView) {
    // Offset and length are zeroed first and then clamped by reset against the source's current
    // size.
    reset(offset, length);
}

SubVector::~SubVector() = default;

// Re-points the window. Example: source size 10, offset 8 and length 5 give offset_ 8 and length_
// 2; a negative offset becomes 0.
void SubVector::reset(INDEX offset, INDEX length) {
    INDEX n = source_->size();
    if (offset < 0) offset = 0;
    if (offset > n) offset = n;
    if (length < 0) length = 0;
    if (length > n - offset) length = n - offset;
    offset_ = offset;
    length_ = length;
    // getNullFlag and hasNull ask the source for the window: no scan here (a step loop re-points
    // windows of every column and reads few of them).
    containNull_ = true;
}

// Every write checks this first and throws for a read-only window, before any range check.
void SubVector::checkMutable(const char* name) const {
    if (!mutable_) throw RuntimeException(std::string("Immutable sub vector doesn't support method ") + name);
}

void* SubVector::getDataArray() const {
    void* p = source_->getDataArray();
    if (p == nullptr) return nullptr;
    // Shifts the source's contiguous array by offset_ elements of getUnitLength() bytes; a source
    // without one gives null.
    return static_cast<char*>(p) + static_cast<size_t>(offset_) * source_->getUnitLength();
}

bool SubVector::isNull(INDEX start, int len, char* buf) const {
    return inRange(start, len) && source_->isNull(offset_ + start, len, buf);
}
bool SubVector::isValid(INDEX start, int len, char* buf) const {
    return inRange(start, len) && source_->isValid(offset_ + start, len, buf);
}
// Clamps to the window, then asks the source for the matching rows; an empty window range returns
// false.
bool SubVector::hasNull(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len > length_ - start) len = length_ - start;
    return len > 0 && source_->hasNull(offset_ + start, len);
}

// Each read forwards only when [start, start+len) lies inside the window, else it returns false.
#define QRN_SUB_READ(NAME, D)                                         \
    bool SubVector::NAME(INDEX start, int len, D* buf) const {        \
        return inRange(start, len) && source_->NAME(offset_ + start, len, buf); \
    }
QRN_SUB_READ(getBool, char)
QRN_SUB_READ(getChar, char)
QRN_SUB_READ(getShort, short)
QRN_SUB_READ(getInt, int)
QRN_SUB_READ(getLong, long long)
QRN_SUB_READ(getIndex, INDEX)
QRN_SUB_READ(getFloat, float)
QRN_SUB_READ(getDouble, double)
QRN_SUB_READ(getString, QuorinString*)
QRN_SUB_READ(getString, char*)
#undef QRN_SUB_READ

bool SubVector::getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const {
    return inRange(start, len) && source_->getSymbol(offset_ + start, len, buf, symBase, insertIfNotThere);
}
bool SubVector::getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const {
    return inRange(start, len) && source_->getBinary(offset_ + start, len, unitLength, buf);
}

#define QRN_SUB_DECIMAL(NAME, D)                                                 \
    bool SubVector::NAME(INDEX start, int len, int scale, D* buf) const {        \
        return inRange(start, len) && source_->NAME(offset_ + start, len, scale, buf); \
    }
QRN_SUB_DECIMAL(getDecimal32, int)
QRN_SUB_DECIMAL(getDecimal64, long long)
QRN_SUB_DECIMAL(getDecimal128, int128)
#undef QRN_SUB_DECIMAL

#define QRN_SUB_CONST(NAME, D)                                                   \
    const D* SubVector::NAME(INDEX start, int len, D* buf) const {               \
        if (!inRange(start, len)) return Constant::NAME(start, len, buf);        \
        return source_->NAME(offset_ + start, len, buf);                         \
    }
QRN_SUB_CONST(getBoolConst, char)
QRN_SUB_CONST(getCharConst, char)
QRN_SUB_CONST(getShortConst, short)
QRN_SUB_CONST(getIntConst, int)
QRN_SUB_CONST(getLongConst, long long)
QRN_SUB_CONST(getIndexConst, INDEX)
QRN_SUB_CONST(getFloatConst, float)
QRN_SUB_CONST(getDoubleConst, double)
#undef QRN_SUB_CONST

const int* SubVector::getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                                     bool insertIfNotThere) const {
    // An out-of-window range falls back to the base Constant behaviour instead of reading the
    // source.
    if (!inRange(start, len)) return Constant::getSymbolConst(start, len, buf, symBase, insertIfNotThere);
    return source_->getSymbolConst(offset_ + start, len, buf, symBase, insertIfNotThere);
}
QuorinString** SubVector::getStringConst(INDEX start, int len, QuorinString** buf) const {
    if (!inRange(start, len)) return Constant::getStringConst(start, len, buf);
    return source_->getStringConst(offset_ + start, len, buf);
}
char** SubVector::getStringConst(INDEX start, int len, char** buf) const {
    if (!inRange(start, len)) return Constant::getStringConst(start, len, buf);
    return source_->getStringConst(offset_ + start, len, buf);
}
const unsigned char* SubVector::getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const {
    if (!inRange(start, len)) return Constant::getBinaryConst(start, len, unitLength, buf);
    return source_->getBinaryConst(offset_ + start, len, unitLength, buf);
}

#define QRN_SUB_DECIMAL_CONST(NAME, D)                                             \
    const D* SubVector::NAME(INDEX start, int len, int scale, D* buf) const {      \
        if (!inRange(start, len)) return Constant::NAME(start, len, scale, buf);   \
        return source_->NAME(offset_ + start, len, scale, buf);                    \
    }
QRN_SUB_DECIMAL_CONST(getDecimal32Const, int)
QRN_SUB_DECIMAL_CONST(getDecimal64Const, long long)
QRN_SUB_DECIMAL_CONST(getDecimal128Const, int128)
#undef QRN_SUB_DECIMAL_CONST

// ---- writes ----

#define QRN_SUB_SET_ONE(NAME, D)                         \
    void SubVector::NAME(INDEX i, D v) {                 \
        checkMutable(#NAME);                             \
        if (i < 0 || i >= length_) return;               \
        source_->NAME(offset_ + i, v);                   \
        containNull_ = containNull_ || source_->isNull(offset_ + i); \
    }
QRN_SUB_SET_ONE(setBool, char)
QRN_SUB_SET_ONE(setChar, char)
QRN_SUB_SET_ONE(setShort, short)
QRN_SUB_SET_ONE(setInt, int)
QRN_SUB_SET_ONE(setLong, long long)
QRN_SUB_SET_ONE(setIndex, INDEX)
QRN_SUB_SET_ONE(setFloat, float)
QRN_SUB_SET_ONE(setDouble, double)
QRN_SUB_SET_ONE(setString, const QuorinString&)
#undef QRN_SUB_SET_ONE

void SubVector::setNull(INDEX i) {
    checkMutable("setNull");
    if (i < 0 || i >= length_) return;
    source_->setNull(offset_ + i);
    containNull_ = true;
}

// Decimal single writes forward without updating the null flag.
#define QRN_SUB_SET_DECIMAL_ONE(NAME, D)            \
    void SubVector::NAME(INDEX i, int scale, D v) { \
        checkMutable(#NAME);                        \
        if (i < 0 || i >= length_) return;          \
        source_->NAME(offset_ + i, scale, v);       \
    }
QRN_SUB_SET_DECIMAL_ONE(setDecimal32, int)
QRN_SUB_SET_DECIMAL_ONE(setDecimal64, long long)
QRN_SUB_SET_DECIMAL_ONE(setDecimal128, int128)
#undef QRN_SUB_SET_DECIMAL_ONE

bool SubVector::set(INDEX i, const ConstantSP& value) {
    checkMutable("set");
    if (i < 0 || i >= length_) return false;
    return source_->set(offset_ + i, value);
}

// A range write recomputes the null flag over the whole window by asking the source.
#define QRN_SUB_SET_RANGE(NAME, D)                                \
    bool SubVector::NAME(INDEX start, int len, const D* buf) {    \
        checkMutable(#NAME);                                      \
        if (!inRange(start, len)) return false;                   \
        if (!source_->NAME(offset_ + start, len, buf)) return false; \
        containNull_ = source_->hasNull(offset_, length_);        \
        return true;                                              \
    }
QRN_SUB_SET_RANGE(setBool, char)
QRN_SUB_SET_RANGE(setChar, char)
QRN_SUB_SET_RANGE(setShort, short)
QRN_SUB_SET_RANGE(setInt, int)
QRN_SUB_SET_RANGE(setLong, long long)
QRN_SUB_SET_RANGE(setIndex, INDEX)
QRN_SUB_SET_RANGE(setFloat, float)
QRN_SUB_SET_RANGE(setDouble, double)
QRN_SUB_SET_RANGE(setString, QuorinString)
#undef QRN_SUB_SET_RANGE

#define QRN_SUB_SET_DECIMAL_RANGE(NAME, D)                                  \
    bool SubVector::NAME(INDEX start, int len, int scale, const D* buf) {   \
        checkMutable(#NAME);                                                \
        if (!inRange(start, len)) return false;                             \
        return source_->NAME(offset_ + start, len, scale, buf);             \
    }
QRN_SUB_SET_DECIMAL_RANGE(setDecimal32, int)
QRN_SUB_SET_DECIMAL_RANGE(setDecimal64, long long)
QRN_SUB_SET_DECIMAL_RANGE(setDecimal128, int128)
#undef QRN_SUB_SET_DECIMAL_RANGE

bool SubVector::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    // The value offset is passed through unchanged, because it indexes the value, not this window.
    checkMutable("fill");
    if (!inRange(start, len)) return false;
    if (!source_->fill(offset_ + start, len, value, valueOffset)) return false;
    containNull_ = source_->hasNull(offset_, length_);
    return true;
}

// A window cannot grow, so every append fails.
bool SubVector::append(const ConstantSP&, INDEX, int) { return false; }

// Only a resize to the current length succeeds, and it changes nothing.
bool SubVector::resize(INDEX newSize) { return newSize == length_; }

// Clamped to the window, then built by the source, so the result is a fresh vector and not another
// window.
ConstantSP SubVector::getSubVector(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (start > length_) start = length_;
    if (len < 0) len = 0;
    if (len > length_ - start) len = length_ - start;
    return source_->getSubVector(offset_ + start, len);
}

ConstantSP SubVector::gather(const INDEX* indices, int len) const {
    // Window indices are shifted into the source; those outside the window become -1, which
    // StringVector::gather leaves as an empty row.
    std::vector<INDEX> shifted(indices, indices + len);
    for (INDEX& k : shifted) k = (k >= 0 && k < length_) ? k + offset_ : -1;
    return source_->gather(shifted.data(), len);
}

// Hashes come from the source rows under the window, for in-window ranges only.
bool SubVector::hash(INDEX start, int len, uint64_t* buf) const {
    return inRange(start, len) && source_->hash(offset_ + start, len, buf);
}

}  // namespace qrn
