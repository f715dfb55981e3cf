/*
 * Stores a column of variable-length rows in two vectors. values_ holds every row's elements back
 * to back, and index_ holds DT_INT end offsets, so row i spans from the previous row's end (0 for
 * row 0) up to its own. A row with no elements is the null row. Appends grow values_ before index_
 * and call rollback on failure, which truncates both back to their sizes at the start. set
 * rebuilds values_ as a new vector and then shifts the offsets of later rows.
 */
#include "ArrayVector.h"

#include <vector>

#include "VectorUtil.h"

namespace qrn {

FastArrayVector::FastArrayVector(DATA_TYPE elementType, int extraParam, INDEX capacity, INDEX valueCapacity)
    : Vector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + elementType), ARRAY) {
    // Negative capacities become 0, and if either part cannot be created the constructor throws.
    index_ = Util::createVector(DT_INT, 0, capacity < 0 ? 0 : capacity);
    values_ = Util::createVector(elementType, 0, valueCapacity < 0 ? 0 : valueCapacity, true, extraParam);
    if (index_.isNull() || values_.isNull())
        throw RuntimeException("Cannot create an array vector of element type " +
                               std::to_string(static_cast<int>(elementType)));
}

FastArrayVector::FastArrayVector(const VectorSP& index, const VectorSP& values)
    : Vector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + values->getType()), ARRAY), index_(index), values_(values) {
    // The two parts are taken as given, with no layout check; isValidLayout does that separately.
    // containNull_ comes from scanning for empty rows.
    containNull_ = hasNull(0, size());
}

FastArrayVector::~FastArrayVector() = default;

// Offsets must not decrease, must not drop below 0, and the last one must equal the values count.
// An empty index therefore needs empty values. For example, offsets [2,2,5] over 5 values give
// rows of 2, 0 and 3 elements. Nested arrays and DT_ANY values are rejected.
bool FastArrayVector::isValidLayout(const VectorSP& index, const VectorSP& values) {
    if (index.isNull() || values.isNull() || index->getType() != DT_INT ||
        (index->getDataArray() == nullptr && index->size() > 0))
        return false;
    if (!values->isVector() || values->getType() >= ARRAY_TYPE_BASE || values->getType() == DT_ANY) return false;
    const INDEX* p = static_cast<const INDEX*>(index->getDataArray());
    INDEX n = index->size();
    INDEX prev = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (p[i] < prev) return false;
        prev = p[i];
    }
    return prev == values->size();
}

VectorSP FastArrayVector::copyIndexVector() const {
    ConstantSP copy = index_->getSubVector(0, index_->size());
    return VectorSP(static_cast<Vector*>(copy.get()));
}

ConstantSP FastArrayVector::getInstance() const {
    // An empty vector with the same element type and extra parameter.
    return new FastArrayVector(getElementType(), getExtraParam(), 0, 0);
}

ConstantSP FastArrayVector::getValue() const { return getSubVector(0, size()); }

long long FastArrayVector::getAllocatedMemory() const {
    return sizeof(*this) + index_->getAllocatedMemory() + values_->getAllocatedMemory();
}

ConstantSP FastArrayVector::get(INDEX row) const {
    // An out-of-range row reads as an empty vector of the element type.
    if (row < 0 || row >= size()) return values_->getSubVector(0, 0);
    return values_->getSubVector(getRowStart(row), getRowLength(row));
}

bool FastArrayVector::isNull(INDEX start, int len, char* buf) const {
    if (start < 0 || len < 0 || static_cast<long long>(start) + len > size()) return false;
    for (int i = 0; i < len; ++i) buf[i] = getRowLength(start + i) == 0;
    return true;
}

bool FastArrayVector::isValid(INDEX start, int len, char* buf) const {
    // Computes the null flags and flips each one.
    if (!isNull(start, len, buf)) return false;
    for (int i = 0; i < len; ++i) buf[i] = !buf[i];
    return true;
}

bool FastArrayVector::hasNull(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len > size() - start) len = size() - start;
    if (len <= 0) return false;
    // One read of the offsets' address, not two virtual calls per row.
    const INDEX* ends = offsets();
    // prev is the end of the row just before start, so the first row in the range is measured
    // correctly too.
    INDEX prev = start == 0 ? 0 : ends[start - 1];
    for (int i = 0; i < len; ++i) {
        if (ends[start + i] == prev) return true;
        prev = ends[start + i];
    }
    return false;
}

std::string FastArrayVector::getString(INDEX row) const {
    ConstantSP r = get(row);
    return r->getString();
}

void FastArrayVector::rollback(INDEX rows, INDEX values) {
    index_->resize(rows);
    values_->resize(values);
}

bool FastArrayVector::appendRow(const ConstantSP& value) {
    INDEX rows = size(), vals = values_->size();
    // A scalar becomes a one-element row, and a vector gives all its elements.
    bool ok = value->isScalar() ? values_->append(value, 0, 1) : values_->append(value, 0, value->size());
    if (!ok) {
        rollback(rows, vals);
        return false;
    }
    INDEX end = values_->size();
    // The offset is appended only after the values. If that fails, the values just added are
    // rolled back.
    if (!index_->appendInt(&end, 1)) {
        rollback(rows, vals);
        return false;
    }
    // An end equal to the old values count means the row just added is empty.
    if (end == vals) containNull_ = true;
    return true;
}

bool FastArrayVector::append(const ConstantSP& value, INDEX start, int len) {
    if (value.isNull() || len < 0) return false;
    if (len == 0) return true;
    INDEX rows = size(), vals = values_->size();
    if (value->getType() >= ARRAY_TYPE_BASE && value->isVector()) {
        const FastArrayVector* other = dynamic_cast<const FastArrayVector*>(value.get());
        if (other == nullptr || start < 0 || static_cast<long long>(start) + len > other->size()) return false;
        // For example, other has offsets [3,3,7], start is 1, len is 2 and vals is 10. Then from
        // is 3, to is 7, one append copies 4 values, and the rebased ends are [10,14].
        INDEX from = other->getRowStart(start), to = other->getRowEnd(start + len - 1);
        if (to > from && !values_->append(other->values_, from, to - from)) {
            rollback(rows, vals);
            return false;
        }
        std::vector<INDEX> ends(len);
        for (int i = 0; i < len; ++i) ends[i] = other->getRowEnd(start + i) - from + vals;
        if (!index_->appendInt(ends.data(), len)) {
            rollback(rows, vals);
            return false;
        }
        containNull_ = containNull_ || other->hasNull(start, len);
        return true;
    }
    // Each element of a DT_ANY vector becomes one row. A failure rolls back every row this call
    // added, not just the last.
    if (value->getType() == DT_ANY && value->isVector()) {
        if (start < 0 || static_cast<long long>(start) + len > value->size()) return false;
        for (int i = 0; i < len; ++i) {
            if (!appendRow(value->get(start + i))) {
                rollback(rows, vals);
                return false;
            }
        }
        return true;
    }
    // A partial vector becomes one row built from that part.
    if (value->isVector() && (start != 0 || len != value->size())) {
        const Vector* v = static_cast<const Vector*>(value.get());
        return appendRow(v->getSubVector(start, len));
    }
    return appendRow(value);
}

bool FastArrayVector::set(INDEX row, const ConstantSP& value) {
    if (value.isNull() || row < 0 || row >= size()) return false;
    INDEX rs = getRowStart(row), re = getRowEnd(row), total = values_->size();
    // The rows before and after this one are copied around the new row into a fresh vector. Any
    // failure before values_ is replaced leaves this vector unchanged.
    VectorSP rebuilt = Util::createVector(getElementType(), 0, total, true, getExtraParam());
    if (rebuilt.isNull()) return false;
    if (rs > 0 && !rebuilt->append(values_, 0, rs)) return false;
    bool ok = value->isScalar() ? rebuilt->append(value, 0, 1) : rebuilt->append(value, 0, value->size());
    if (!ok) return false;
    INDEX newLen = rebuilt->size() - rs;
    if (total > re && !rebuilt->append(values_, re, total - re)) return false;
    // Every offset from this row on moves by the change in length. For example, with ends [2,5,6],
    // setting row 1 (3 values) to 1 value gives delta = -2, and ends [5,6] become [3,4].
    INDEX delta = newLen - (re - rs);
    INDEX n = size();
    std::vector<INDEX> ends(offsets() + row, offsets() + n);
    for (INDEX& e : ends) e += delta;
    index_->setInt(row, n - row, ends.data());
    values_ = rebuilt;
    if (newLen == 0) containNull_ = true;
    return true;
}

bool FastArrayVector::fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset) {
    if (value.isNull() || start < 0 || len < 0) return false;
    // An array or DT_ANY source gives one row per position. Any other value repeats as every row.
    const bool rowwise = value->getType() >= ARRAY_TYPE_BASE || (value->getType() == DT_ANY && value->isVector());
    if (rowwise && (valueOffset < 0 || static_cast<long long>(valueOffset) + len > value->size())) return false;
    // A gap before start becomes empty rows. Positions past the end are appended, and a failure
    // partway keeps the rows already written.
    if (start > size() && !resize(start)) return false;
    for (int i = 0; i < len; ++i) {
        ConstantSP row = rowwise ? value->get(valueOffset + i) : value;
        INDEX at = start + i;
        bool ok = at < size() ? set(at, row) : appendRow(row);
        if (!ok) return false;
    }
    return true;
}

bool FastArrayVector::resize(INDEX newSize) {
    if (newSize < 0) return false;
    INDEX n = size();
    if (newSize <= n) {
        // Shrinking keeps values only up to the end of the last row kept.
        INDEX keep = newSize == 0 ? 0 : getRowEnd(newSize - 1);
        index_->resize(newSize);
        values_->resize(keep);
        return true;
    }
    INDEX end = values_->size();
    // Every new row is empty, so each new offset equals the current values count.
    std::vector<INDEX> ends(newSize - n, end);
    containNull_ = true;
    return index_->appendInt(ends.data(), newSize - n);
}

// Only the offset vector gets the extra capacity.
void FastArrayVector::reserve(INDEX capacity) { index_->reserve(capacity); }

void FastArrayVector::clear() {
    index_->clear();
    values_->clear();
    containNull_ = false;
}

ConstantSP FastArrayVector::getSubVector(INDEX start, int len) const {
    if (start < 0) start = 0;
    if (len < 0) len = 0;
    if (start > size()) start = size();
    if (len > size() - start) len = size() - start;
    // A zero-length range gives from = to = 0, which is an empty result.
    INDEX from = len ? getRowStart(start) : 0, to = len ? getRowEnd(start + len - 1) : 0;
    ConstantSP part = values_->getSubVector(from, to - from);
    VectorSP values(static_cast<Vector*>(part.get()));
    VectorSP index = Util::createVector(DT_INT, len, len);
    INDEX* p = static_cast<INDEX*>(index->getDataArray());
    // Offsets are rebased so the copied rows start at 0.
    for (int i = 0; i < len; ++i) p[i] = getRowEnd(start + i) - from;
    return new FastArrayVector(index, values);
}

ConstantSP FastArrayVector::gather(const INDEX* indices, int len) const {
    // Sized once, and each run of consecutive rows copied in one append: a step's rows are mostly runs.
    const INDEX n = size();
    // An out-of-range index and an empty row both give an empty row in the result.
    auto valid = [&](INDEX k) { return k >= 0 && k < n && getRowLength(k) > 0; };
    INDEX total = 0;
    for (int i = 0; i < len; ++i)
        if (valid(indices[i])) total += getRowLength(indices[i]);
    FastArrayVector* result = new FastArrayVector(getElementType(), getExtraParam(), len, total);
    // holder owns the result, so the early failure return still frees it.
    ConstantSP holder(result);
    std::vector<INDEX> ends(len);
    INDEX end = 0;
    for (int i = 0; i < len;) {
        INDEX k = indices[i];
        if (!valid(k)) {
            result->containNull_ = true;
            ends[i++] = end;
            continue;
        }
        int j = i;
        INDEX from = getRowStart(k);
        // A run of consecutive source rows is copied with one append. For example, indices
        // [4,5,6,2] take one append for rows 4 to 6 and another for row 2.
        while (j < len && indices[j] == k + (j - i) && valid(indices[j])) {
            end += getRowLength(indices[j]);
            ends[j++] = end;
        }
        if (!result->values_->append(values_, from, getRowEnd(indices[j - 1]) - from)) return ConstantSP();
        i = j;
    }
    if (len > 0) result->index_->appendInt(ends.data(), len);
    return holder;
}

}  // namespace qrn
