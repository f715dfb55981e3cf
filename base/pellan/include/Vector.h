// Abstract base of every engine vector.
//
// A vector is a run of elements of one data type (form VECTOR, or PAIR and
// MATRIX for the classes built on the same storage). On top of the root
// value operations it can grow, shrink, take bulk appends and hand out its
// raw storage. Element nulls are the engine's sentinels; every vector keeps a
// has-null flag that is false only when no element is null, so readers can
// skip the null tests on the common path.
#pragma once

#include <cstdint>
#include <string>

#include "Constant.h"

namespace qrn {

class Vector : public Constant {
public:
    Vector(DATA_TYPE type, DATA_CATEGORY category) noexcept : Constant(DF_VECTOR, type, category) {}
    ~Vector() override;

    using Constant::get;
    using Constant::getString;
    using Constant::hash;
    using Constant::compare;
    using Constant::hasNull;
    using Constant::set;

    // ---- growth and shrinking ----
    // Appends all elements of a scalar (one element) or a vector.
    virtual bool append(const ConstantSP& value);
    // Appends len elements of value starting at start (a scalar repeats).
    // False, with the vector unchanged, when the value's type cannot be read.
    virtual bool append(const ConstantSP& value, INDEX start, int len) = 0;
    // Typed bulk appends of len raw elements; nulls are the sentinels of the
    // buffer's type and become nulls of the vector's type.
    virtual bool appendBool(const char* buf, int len);
    virtual bool appendChar(const char* buf, int len);
    virtual bool appendShort(const short* buf, int len);
    virtual bool appendInt(const int* buf, int len);
    virtual bool appendLong(const long long* buf, int len);
    virtual bool appendIndex(const INDEX* buf, int len);
    virtual bool appendFloat(const float* buf, int len);
    virtual bool appendDouble(const double* buf, int len);
    virtual bool appendString(const std::string* buf, int len);
    virtual bool appendString(const char** buf, int len);
    virtual bool appendString(const QuorinString* buf, int len);
    // len elements of getUnitLength() bytes each (16 for INT128/UUID/IPADDR/
    // POINT/COMPLEX, 4/8 for the fixed 32/64-bit layouts).
    virtual bool appendBinary(const unsigned char* buf, int len);
    // Writes value over [start, start+len): a scalar is repeated, a vector of
    // len elements is copied element by element. The vector grows when the
    // range ends past its size.
    virtual bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0);
    // New elements are null.
    virtual bool resize(INDEX newSize) = 0;
    virtual void reserve(INDEX capacity);
    // Drops the last count elements (count above size clears the vector).
    virtual bool remove(INDEX count);
    virtual void clear();
    virtual INDEX getCapacity() const;

    // ---- views and copies ----
    // An independent copy of len elements from start.
    virtual ConstantSP getSubVector(INDEX start, int len) const = 0;
    // A copy of the elements at the given positions; a position out of range
    // (or negative) yields a null element.
    virtual ConstantSP gather(const INDEX* indices, int len) const = 0;

    // ---- nulls ----
    virtual bool getNullFlag() const { return containNull_; }
    void setNullFlag(bool containNull) override { containNull_ = containNull; }
    bool hasNull() const override { return containNull_ && hasNull(0, size()); }

    // ---- shape and layout ----
    virtual bool isTuple() const { return false; }
    // Contiguous element storage of fixed-width vectors; null for the others.
    virtual void* getDataArray() const { return nullptr; }
    // Hash of each element of [start, start+len) into buf; equal elements
    // hash equal (for dictionaries, sets and grouping).
    virtual bool hash(INDEX start, int len, uint64_t* buf) const;
    // Compares elements i and j of this vector: -1, 0, 1; nulls sort first.
    virtual int compare(INDEX i, INDEX j) const;

    // ---- root operations common to all vectors ----
    bool sizeable() const override { return true; }
    INDEX rows() const override { return size(); }
    // Text form: "[1,,3]" (a null shows empty), strings quoted.
    std::string getString() const override;
    // Script form: read back as script it gives the same values (texts escaped at every depth), so
    // a value inside meta-code stays that value.
    std::string getScript() const override;
    ConstantSP get(const ConstantSP& index) const override;
    bool set(const ConstantSP& index, const ConstantSP& value) override;
    bool set(INDEX index, const ConstantSP& value, INDEX valueIndex) override;
    bool isNullOrEmpty() const override { return size() == 0; }
    // A copy of the same form.
    ConstantSP getValue() const override;
    bool isFastMode() const override { return getDataArray() != nullptr; }

    // Text of element i as it shows inside the vector's text form.
    virtual std::string getElementText(INDEX index) const;

protected:
    bool containNull_ = false;
};

}  // namespace qrn
