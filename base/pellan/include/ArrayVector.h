// Array vectors: each row is a variable-length run of elements of one type.
//
// Type 64 + element type, category ARRAY. Storage is a value vector of all
// rows' elements back to back and an INT index vector of cumulative end
// offsets: row i holds values [index[i-1], index[i]) (index[-1] = 0), so an
// empty row repeats the previous offset.
#pragma once

#include "Vector.h"

namespace qrn {

class FastArrayVector : public Vector {
public:
    // An empty array vector of elementType (a scalar type, not 64 + type).
    FastArrayVector(DATA_TYPE elementType, int extraParam, INDEX capacity, INDEX valueCapacity);
    // Over an end-offset index (INT, non-decreasing, last == values' size) and
    // values, both taken as they are (not copied). Check with isValidLayout.
    FastArrayVector(const VectorSP& index, const VectorSP& values);
    ~FastArrayVector() override;

    using Vector::append;
    using Vector::get;
    using Vector::getString;
    using Vector::set;
    using Constant::isNull;
    using Constant::isValid;

    static bool isValidLayout(const VectorSP& index, const VectorSP& values);

    const VectorSP& getIndexVector() const noexcept { return index_; }
    // The end offsets for another array vector of the same rows: a copy, so
    // that a write to either (an append) leaves the other's rows alone.
    VectorSP copyIndexVector() const;
    const VectorSP& getValueVector() const noexcept { return values_; }
    DATA_TYPE getElementType() const noexcept { return values_->getType(); }
    // Offsets of row i within the value vector.
    INDEX getRowStart(INDEX row) const noexcept { return row == 0 ? 0 : offsets()[row - 1]; }
    INDEX getRowEnd(INDEX row) const noexcept { return offsets()[row]; }
    INDEX getRowLength(INDEX row) const noexcept { return getRowEnd(row) - getRowStart(row); }
    // Total number of values over all rows.
    INDEX getValueSize() const { return values_->size(); }

    INDEX size() const override { return index_->size(); }
    INDEX getCapacity() const override { return index_->getCapacity(); }
    DATA_TYPE getRawType() const override { return getType(); }
    int getExtraParam() const override { return values_->getExtraParam(); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override;

    // The row's elements as a new vector of the element type.
    ConstantSP get(INDEX row) const override;
    // A row is null when it is empty.
    bool isNull(INDEX row) const override { return getRowLength(row) == 0; }
    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool hasNull(INDEX start, int len) const override;
    std::string getString(INDEX row) const override;
    std::string getElementText(INDEX row) const override { return getString(row); }
    int compare(INDEX, const ConstantSP&) const override { return 0; }

    // Replaces row i by the elements of value (a scalar or a vector).
    bool set(INDEX row, const ConstantSP& value) override;
    // Rows of another array vector of the element type, or the elements of an
    // ANY vector as rows (a scalar element is a one-value row, a vector
    // element a row of its values); any other vector or scalar is one row.
    bool append(const ConstantSP& value, INDEX start, int len) override;
    bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0) override;
    // New rows are empty.
    bool resize(INDEX newSize) override;
    void reserve(INDEX capacity) override;
    void clear() override;
    ConstantSP getSubVector(INDEX start, int len) const override;
    ConstantSP gather(const INDEX* indices, int len) const override;

private:
    const INDEX* offsets() const noexcept { return static_cast<const INDEX*>(index_->getDataArray()); }
    // Appends one row made of value's [start, start+len) (a scalar is one value).
    bool appendRow(const ConstantSP& value);
    void rollback(INDEX rows, INDEX values);

    VectorSP index_;
    VectorSP values_;
};

}  // namespace qrn
