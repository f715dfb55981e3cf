// Matrices: a column-major block of one type (form MATRIX).
//
// Column j holds the elements [j * rows, (j + 1) * rows) of the underlying
// vector; the flat element reads (getInt(i), getDoubleConst, ...) see that
// column-major order. get(j) gives column j as a new vector; get(column, row)
// one element. Row and column labels are optional vectors.
#pragma once

#include "Vector.h"

namespace qrn {

// Matrix is a Vector in name only: its cells live in data_, and nearly every element read, write,
// null query and bulk access below forwards to data_ unchanged, so an index i is a flat
// column-major position. With rows_ = 3, column 1 row 2 is i = 1 * 3 + 2 = 5. Declaring any
// override named getInt, setDouble and so on hides every base overload of that name, so the using
// declarations above those overrides keep the other overloads callable.
class Matrix : public Vector {
public:
    // Wraps data (cols * rows elements, column-major, taken as it is).
    Matrix(const VectorSP& data, int cols, int rows);
    ~Matrix() override;

    using Vector::append;
    using Vector::get;
    using Vector::getString;
    using Vector::set;
    using Constant::getBool;
    using Constant::getChar;
    using Constant::getShort;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getIndex;
    using Constant::getFloat;
    using Constant::getDouble;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDecimal128;
    using Constant::getBinary;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::setBool;
    using Constant::setChar;
    using Constant::setShort;
    using Constant::setInt;
    using Constant::setLong;
    using Constant::setFloat;
    using Constant::setDouble;
    using Constant::setString;
    using Constant::setNull;

    // The handle is returned by reference, so a caller that writes through the vector changes this
    // matrix's cells directly.
    const VectorSP& getData() const noexcept { return data_; }

    // rows_ and cols_ are set once at construction; nothing shown here updates them when data_
    // changes length.
    INDEX rows() const override { return rows_; }
    INDEX columns() const override { return cols_; }
    // size() is read from data_, not computed as rows_ * cols_. A 3 x 4 matrix built over 12
    // elements reports 12, but the count follows data_ if that vector is changed through
    // getData().
    INDEX size() const override { return data_->size(); }
    // Type, scale, symbol base and element width all come from data_, so a matrix has exactly the
    // type of the vector it wraps.
    DATA_TYPE getRawType() const override { return data_->getRawType(); }
    int getExtraParam() const override { return data_->getExtraParam(); }
    SymbolBaseSP getSymbolBase() const override { return data_->getSymbolBase(); }
    int getUnitLength() const override { return data_->getUnitLength(); }
    // The raw buffer is data_'s own, laid out column by column, so column j starts j * rows()
    // elements in.
    void* getDataArray() const override { return data_->getDataArray(); }
    // The null flag is kept only on data_; setting it here sets it there.
    bool getNullFlag() const override { return data_->getNullFlag(); }
    void setNullFlag(bool containNull) override { data_->setNullFlag(containNull); }
    bool hasNull() const override { return data_->hasNull(); }
    bool hasNull(INDEX start, int len) const override { return data_->hasNull(start, len); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    // getValue() over a share of the cells and labels (see shareValue): nothing is copied until
    // either side writes.
    ConstantSP share() const;
    long long getAllocatedMemory() const override;

    // Returns whatever label handle was stored last, which may be empty.
    ConstantSP getRowLabel() const override { return rowLabel_; }
    ConstantSP getColumnLabel() const override { return colLabel_; }
    // A label must be a vector of rows() (columns()) elements, or empty to drop it.
    // New row labels drop the indexed mark.
    bool setRowLabel(const ConstantSP& label);
    // Takes the same rule as row labels, checked against columns(); only new row labels affect the
    // indexed mark.
    bool setColumnLabel(const ConstantSP& label);

    // An indexed matrix (or series: one column) has strictly increasing row
    // labels; operations align its rows by label. The mark is set only by the
    // functions that check the labels.
    enum class IndexKind : unsigned char { None, Matrix, Series };
    // Both Matrix and Series count as indexed in isIndexed().
    IndexKind indexKind() const noexcept { return indexKind_; }
    // Nothing here checks the row labels; a caller must set a kind other than None only after
    // confirming the labels strictly increase.
    void setIndexKind(IndexKind kind) noexcept { indexKind_ = kind; }
    bool isIndexed() const override { return indexKind_ != IndexKind::None; }

    // Column j as a new vector.
    ConstantSP get(INDEX column) const override { return getColumn(column); }
    ConstantSP getColumn(INDEX column) const override;
    // The column comes first, the reverse of the usual (row, column) order; it names the cell at
    // flat position column * rows() + row.
    ConstantSP get(INDEX column, INDEX row) const override;
    // Writes a vector of rows() elements (or repeats a scalar) into column j.
    bool setColumn(INDEX column, const ConstantSP& value) override;
    // With one index, set writes a whole column. setInt(i, v) and the other typed setters take a
    // flat element index instead.
    bool set(INDEX column, const ConstantSP& value) override { return setColumn(column, value); }
    // Writes value's elements in column-major order from (column, row) on.
    bool set(INDEX column, INDEX row, const ConstantSP& value);

    // ---- flat, column-major element access ----
    bool isNull(INDEX i) const override { return data_->isNull(i); }
    char getBool(INDEX i) const override { return data_->getBool(i); }
    char getChar(INDEX i) const override { return data_->getChar(i); }
    short getShort(INDEX i) const override { return data_->getShort(i); }
    int getInt(INDEX i) const override { return data_->getInt(i); }
    long long getLong(INDEX i) const override { return data_->getLong(i); }
    INDEX getIndex(INDEX i) const override { return data_->getIndex(i); }
    float getFloat(INDEX i) const override { return data_->getFloat(i); }
    double getDouble(INDEX i) const override { return data_->getDouble(i); }
    std::string getString(INDEX i) const override { return data_->getString(i); }
    const unsigned char* getBinary(INDEX i) const override { return data_->getBinary(i); }
    int getDecimal32(INDEX i, int scale) const override { return data_->getDecimal32(i, scale); }
    long long getDecimal64(INDEX i, int scale) const override { return data_->getDecimal64(i, scale); }
    int128 getDecimal128(INDEX i, int scale) const override { return data_->getDecimal128(i, scale); }
    std::string getElementText(INDEX i) const override { return data_->getElementText(i); }
    // Compares flat element i, so the index must be the column-major position, not a row number.
    int compare(INDEX i, const ConstantSP& target) const override { return data_->compare(i, target); }

    // Bulk calls run straight across column boundaries. With rows() = 3, start 2 and length 3,
    // they cover column 0 row 2 and then column 1 rows 0 and 1.
    bool isNull(INDEX start, int len, char* buf) const override { return data_->isNull(start, len, buf); }
    bool isValid(INDEX start, int len, char* buf) const override { return data_->isValid(start, len, buf); }
    bool getBool(INDEX s, int n, char* b) const override { return data_->getBool(s, n, b); }
    bool getChar(INDEX s, int n, char* b) const override { return data_->getChar(s, n, b); }
    bool getShort(INDEX s, int n, short* b) const override { return data_->getShort(s, n, b); }
    bool getInt(INDEX s, int n, int* b) const override { return data_->getInt(s, n, b); }
    bool getLong(INDEX s, int n, long long* b) const override { return data_->getLong(s, n, b); }
    bool getIndex(INDEX s, int n, INDEX* b) const override { return data_->getIndex(s, n, b); }
    bool getFloat(INDEX s, int n, float* b) const override { return data_->getFloat(s, n, b); }
    bool getDouble(INDEX s, int n, double* b) const override { return data_->getDouble(s, n, b); }
    bool getString(INDEX s, int n, QuorinString** b) const override { return data_->getString(s, n, b); }
    bool getString(INDEX s, int n, char** b) const override { return data_->getString(s, n, b); }
    bool getBinary(INDEX s, int n, int u, unsigned char* b) const override { return data_->getBinary(s, n, u, b); }
    bool getDecimal32(INDEX s, int n, int sc, int* b) const override { return data_->getDecimal32(s, n, sc, b); }
    bool getDecimal64(INDEX s, int n, int sc, long long* b) const override {
        return data_->getDecimal64(s, n, sc, b);
    }
    bool getDecimal128(INDEX s, int n, int sc, int128* b) const override {
        return data_->getDecimal128(s, n, sc, b);
    }
    // Whether the returned pointer points into data_ or into the caller's buffer b is decided by
    // data_; the caller must size b for n elements either way.
    const char* getBoolConst(INDEX s, int n, char* b) const override { return data_->getBoolConst(s, n, b); }
    const char* getCharConst(INDEX s, int n, char* b) const override { return data_->getCharConst(s, n, b); }
    const short* getShortConst(INDEX s, int n, short* b) const override { return data_->getShortConst(s, n, b); }
    const int* getIntConst(INDEX s, int n, int* b) const override { return data_->getIntConst(s, n, b); }
    const long long* getLongConst(INDEX s, int n, long long* b) const override {
        return data_->getLongConst(s, n, b);
    }
    const INDEX* getIndexConst(INDEX s, int n, INDEX* b) const override { return data_->getIndexConst(s, n, b); }
    const float* getFloatConst(INDEX s, int n, float* b) const override { return data_->getFloatConst(s, n, b); }
    const double* getDoubleConst(INDEX s, int n, double* b) const override { return data_->getDoubleConst(s, n, b); }
    QuorinString** getStringConst(INDEX s, int n, QuorinString** b) const override {
        return data_->getStringConst(s, n, b);
    }
    char** getStringConst(INDEX s, int n, char** b) const override { return data_->getStringConst(s, n, b); }
    const unsigned char* getBinaryConst(INDEX s, int n, int u, unsigned char* b) const override {
        return data_->getBinaryConst(s, n, u, b);
    }
    const int* getDecimal32Const(INDEX s, int n, int sc, int* b) const override {
        return data_->getDecimal32Const(s, n, sc, b);
    }
    const long long* getDecimal64Const(INDEX s, int n, int sc, long long* b) const override {
        return data_->getDecimal64Const(s, n, sc, b);
    }
    const int128* getDecimal128Const(INDEX s, int n, int sc, int128* b) const override {
        return data_->getDecimal128Const(s, n, sc, b);
    }

    // Every setter writes the flat element of data_ with no bounds or shape check at this level.
    void setBool(INDEX i, char v) override { data_->setBool(i, v); }
    void setChar(INDEX i, char v) override { data_->setChar(i, v); }
    void setShort(INDEX i, short v) override { data_->setShort(i, v); }
    void setInt(INDEX i, int v) override { data_->setInt(i, v); }
    void setLong(INDEX i, long long v) override { data_->setLong(i, v); }
    void setFloat(INDEX i, float v) override { data_->setFloat(i, v); }
    void setDouble(INDEX i, double v) override { data_->setDouble(i, v); }
    void setString(INDEX i, const QuorinString& v) override { data_->setString(i, v); }
    void setNull(INDEX i) override { data_->setNull(i); }
    bool setBool(INDEX s, int n, const char* b) override { return data_->setBool(s, n, b); }
    bool setChar(INDEX s, int n, const char* b) override { return data_->setChar(s, n, b); }
    bool setShort(INDEX s, int n, const short* b) override { return data_->setShort(s, n, b); }
    bool setInt(INDEX s, int n, const int* b) override { return data_->setInt(s, n, b); }
    bool setLong(INDEX s, int n, const long long* b) override { return data_->setLong(s, n, b); }
    bool setFloat(INDEX s, int n, const float* b) override { return data_->setFloat(s, n, b); }
    bool setDouble(INDEX s, int n, const double* b) override { return data_->setDouble(s, n, b); }

    // Text: a header of column labels (or "#0 #1 ..."), then one line per row.
    std::string getString() const override;

    // A matrix keeps its shape: it grows only by whole columns.
    bool append(const ConstantSP& value, INDEX start, int len) override;
    // Resizing is a no-op that succeeds only when the size stays the same. For 12 elements,
    // resize(12) returns true, while resize(15) returns false and changes nothing.
    bool resize(INDEX newSize) override { return newSize == size(); }
    // The sub-vector comes from data_, so it carries none of this matrix's labels, index mark or
    // shape; start and len are flat positions.
    ConstantSP getSubVector(INDEX start, int len) const override { return data_->getSubVector(start, len); }
    // The indices are flat column-major positions, and the result is data_'s gather with no
    // labels.
    ConstantSP gather(const INDEX* indices, int len) const override { return data_->gather(indices, len); }
    // Hashes run over flat positions, so a range spanning columns hashes the cells in column-major
    // order.
    bool hash(INDEX start, int len, uint64_t* buf) const override { return data_->hash(start, len, buf); }

private:
    // Holds all rows_ * cols_ cells column by column. It is a shared handle, so other holders of
    // the same vector see every write.
    VectorSP data_;
    // Stored as int, so a shape is limited to int range even though rows() and columns() return
    // INDEX.
    int cols_;
    int rows_;
    // Empty when the matrix has no row labels; otherwise a vector of rows_ elements, as
    // setRowLabel requires.
    ConstantSP rowLabel_;
    ConstantSP colLabel_;
    // Starts as None, so a new matrix is not indexed until setIndexKind is called.
    IndexKind indexKind_ = IndexKind::None;
};

}  // namespace qrn
