// Vectors of values of any form and type, and windows on other vectors.
//
// AnyVector (type ANY, category MIXED) holds one counted value per element;
// with the tuple flag it is a tuple. Appending an ANY vector appends its
// elements; appending anything else adds that value as one element.
// SubVector is a view on [offset, offset+length) of a source vector: reads
// go to the source; writes go through only when the view is mutable.
#pragma once

#include <atomic>
#include <vector>

#include "Vector.h"

namespace qrn {

class AnyVector : public Vector {
public:
    // size VOID (null) elements.
    explicit AnyVector(INDEX size, bool tuple = false, DATA_TYPE type = DT_ANY);
    AnyVector(std::vector<ConstantSP> items, bool tuple, DATA_TYPE type = DT_ANY);
    ~AnyVector() override;

    using Vector::append;
    using Vector::compare;
    using Vector::get;
    using Vector::getString;
    using Vector::hash;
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
    using Constant::isNull;
    using Constant::isValid;
    using Constant::getStringConst;

    bool isTuple() const override { return tuple_; }
    void setTuple(bool tuple) noexcept { tuple_ = tuple; }
    const std::vector<ConstantSP>& items() const noexcept { return data_; }
    // Whether an element holds a table now: a table, or a tuple or ANY dictionary holding one when
    // it was set (kept as elements are set and removed), or an element taken to be changed in place
    // since the vector was last emptied. False: a call's reader needs no look inside.
    bool mayHoldTables() const noexcept { return !holding_.empty() || changedInPlace_; }
    // An element is taken to be changed in place (w[0].append!(x), ownedElement): it may come to hold
    // a table unseen, so every element is looked at until the vector is emptied.
    void markMayHoldTables() noexcept { changedInPlace_ = true; }
    // Calls visit(i, element) for each element that may hold a table, in order: the positions kept,
    // or every element once one was changed in place. The walk costs the tables, not the size.
    template <class Visit>
    void forEachHolding(Visit&& visit) const {
        if (changedInPlace_) {
            for (size_t i = 0; i < data_.size(); ++i)
                if (elementMayHoldTables(*data_[i])) visit(static_cast<INDEX>(i), data_[i]);
            return;
        }
        for (INDEX i : holding_) visit(i, data_[i]);
    }
    // Elements compare by their first values; one with no values (an empty vector, matrix or
    // dictionary) ranks with the nulls, below every value.
    static int compareItems(const ConstantSP& a, const ConstantSP& b);

    INDEX size() const override { return static_cast<INDEX>(data_.size()); }
    INDEX getCapacity() const override { return static_cast<INDEX>(data_.capacity()); }
    DATA_TYPE getRawType() const override { return getType(); }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override;

    // The element itself (a new reference); a null VOID outside the vector.
    ConstantSP get(INDEX index) const override { return at(index); }
    bool isNull(INDEX index) const override;
    std::string getString(INDEX index) const override { return at(index)->getString(); }
    std::string getString() const override;
    std::string getElementText(INDEX index) const override;
    int compare(INDEX index, const ConstantSP& target) const override { return compareItems(at(index), target); }
    int compare(INDEX i, INDEX j) const override { return compareItems(data_[i], data_[j]); }

    // Element-wise reads of scalar elements; false when an element is not a scalar.
    char getBool(INDEX index) const override { return at(index)->getBool(); }
    char getChar(INDEX index) const override { return at(index)->getChar(); }
    short getShort(INDEX index) const override { return at(index)->getShort(); }
    int getInt(INDEX index) const override { return at(index)->getInt(); }
    long long getLong(INDEX index) const override { return at(index)->getLong(); }
    INDEX getIndex(INDEX index) const override { return at(index)->getIndex(); }
    float getFloat(INDEX index) const override { return at(index)->getFloat(); }
    double getDouble(INDEX index) const override { return at(index)->getDouble(); }
    int getDecimal32(INDEX index, int scale) const override { return at(index)->getDecimal32(scale); }
    long long getDecimal64(INDEX index, int scale) const override { return at(index)->getDecimal64(scale); }
    int128 getDecimal128(INDEX index, int scale) const override { return at(index)->getDecimal128(scale); }
    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool hasNull(INDEX start, int len) const override;
    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getIndex(INDEX start, int len, INDEX* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getString(INDEX start, int len, QuorinString** buf) const override;
    bool getString(INDEX start, int len, char** buf) const override;
    bool getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;

    bool set(INDEX index, const ConstantSP& value) override;
    void setNull(INDEX index) override;
    bool append(const ConstantSP& value, INDEX start, int len) override;
    bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0) override;
    bool resize(INDEX newSize) override;
    void reserve(INDEX capacity) override { data_.reserve(capacity); }
    void clear() override {
        data_.clear();
        holding_.clear();
        changedInPlace_ = false;
    }
    ConstantSP getSubVector(INDEX start, int len) const override;
    ConstantSP gather(const INDEX* indices, int len) const override;
    bool hash(INDEX start, int len, uint64_t* buf) const override;

    // Another session can reach the tuple (containers::lockReachableTables): a table stored in it from
    // now on is locked before it is stored.
    void markReachable() noexcept { reachable_.store(true, std::memory_order_release); }

private:
    void lockIfReachable(const ConstantSP& value) const;
    bool validRange(INDEX start, int len) const noexcept {
        return start >= 0 && len >= 0 && static_cast<long long>(start) + len <= size();
    }
    // Element i, or a shared null VOID when i is outside the vector.
    const ConstantSP& at(INDEX i) const noexcept {
        return i >= 0 && i < static_cast<INDEX>(data_.size()) ? data_[i] : nullElement();
    }
    static const ConstantSP& nullElement() noexcept;
    // Element `index` becomes `item`: its position joins or leaves holding_ first, so that a failed
    // allocation leaves the vector as it was.
    void place(INDEX index, const ConstantSP& item);
    void pushBack(ConstantSP item);
    bool holdsAt(INDEX index) const noexcept;
    static bool elementMayHoldTables(const Constant& item) noexcept;

    std::atomic<bool> reachable_{false};
    std::vector<ConstantSP> data_;
    std::vector<INDEX> holding_;  // ascending positions of the elements holding a table
    bool tuple_;
    bool changedInPlace_ = false;
};

class SubVector : public Vector {
public:
    // A window of length elements from offset of source (clamped to it).
    SubVector(const VectorSP& source, INDEX offset, INDEX length, bool mutableView = false);
    ~SubVector() override;

    using Vector::append;
    using Vector::compare;
    using Vector::get;
    using Vector::getString;
    using Vector::hash;
    using Vector::set;
    using Constant::getBool;
    using Constant::getChar;
    using Constant::getShort;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getIndex;
    using Constant::getFloat;
    using Constant::getDouble;
    using Constant::getBinary;
    using Constant::getInt128;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDecimal128;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::setBool;
    using Constant::setChar;
    using Constant::setShort;
    using Constant::setInt;
    using Constant::setLong;
    using Constant::setIndex;
    using Constant::setFloat;
    using Constant::setDouble;
    using Constant::setString;
    using Constant::setNull;
    using Constant::setDecimal32;
    using Constant::setDecimal64;
    using Constant::setDecimal128;

    const VectorSP& getSource() const noexcept { return source_; }
    INDEX getOffset() const noexcept { return offset_; }
    bool isMutable() const noexcept { return mutable_; }
    // Moves the window over the same source.
    void reset(INDEX offset, INDEX length);

    INDEX size() const override { return length_; }
    DATA_TYPE getRawType() const override { return source_->getRawType(); }
    int getExtraParam() const override { return source_->getExtraParam(); }
    SymbolBaseSP getSymbolBase() const override { return source_->getSymbolBase(); }
    int getUnitLength() const override { return source_->getUnitLength(); }
    bool isView() const override { return true; }
    void* getDataArray() const override;
    ConstantSP getInstance() const override { return getSubVector(0, length_); }
    bool getNullFlag() const override { return source_->hasNull(offset_, length_); }
    bool hasNull() const override { return source_->hasNull(offset_, length_); }

    // ---- reads go to the source ----
    bool isNull(INDEX i) const override { return source_->isNull(offset_ + i); }
    char getBool(INDEX i) const override { return source_->getBool(offset_ + i); }
    char getChar(INDEX i) const override { return source_->getChar(offset_ + i); }
    short getShort(INDEX i) const override { return source_->getShort(offset_ + i); }
    int getInt(INDEX i) const override { return source_->getInt(offset_ + i); }
    long long getLong(INDEX i) const override { return source_->getLong(offset_ + i); }
    INDEX getIndex(INDEX i) const override { return source_->getIndex(offset_ + i); }
    float getFloat(INDEX i) const override { return source_->getFloat(offset_ + i); }
    double getDouble(INDEX i) const override { return source_->getDouble(offset_ + i); }
    std::string getString(INDEX i) const override { return source_->getString(offset_ + i); }
    int128 getInt128(INDEX i) const override { return source_->getInt128(offset_ + i); }
    const unsigned char* getBinary(INDEX i) const override { return source_->getBinary(offset_ + i); }
    int getDecimal32(INDEX i, int scale) const override { return source_->getDecimal32(offset_ + i, scale); }
    long long getDecimal64(INDEX i, int scale) const override { return source_->getDecimal64(offset_ + i, scale); }
    int128 getDecimal128(INDEX i, int scale) const override { return source_->getDecimal128(offset_ + i, scale); }
    ConstantSP get(INDEX i) const override { return source_->get(offset_ + i); }
    std::string getElementText(INDEX i) const override { return source_->getElementText(offset_ + i); }
    int compare(INDEX i, const ConstantSP& target) const override { return source_->compare(offset_ + i, target); }
    int compare(INDEX i, INDEX j) const override { return source_->compare(offset_ + i, offset_ + j); }

    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool hasNull(INDEX start, int len) const override;
    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getIndex(INDEX start, int len, INDEX* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    bool getSymbol(INDEX start, int len, int* buf, SymbolBase* symBase, bool insertIfNotThere) const override;
    bool getString(INDEX start, int len, QuorinString** buf) const override;
    bool getString(INDEX start, int len, char** buf) const override;
    bool getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;

    const char* getBoolConst(INDEX start, int len, char* buf) const override;
    const char* getCharConst(INDEX start, int len, char* buf) const override;
    const short* getShortConst(INDEX start, int len, short* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    const long long* getLongConst(INDEX start, int len, long long* buf) const override;
    const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const override;
    const float* getFloatConst(INDEX start, int len, float* buf) const override;
    const double* getDoubleConst(INDEX start, int len, double* buf) const override;
    const int* getSymbolConst(INDEX start, int len, int* buf, SymbolBase* symBase,
                              bool insertIfNotThere) const override;
    QuorinString** getStringConst(INDEX start, int len, QuorinString** buf) const override;
    char** getStringConst(INDEX start, int len, char** buf) const override;
    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;

    // ---- writes: only through a mutable view, never past its end ----
    void setBool(INDEX i, char v) override;
    void setChar(INDEX i, char v) override;
    void setShort(INDEX i, short v) override;
    void setInt(INDEX i, int v) override;
    void setLong(INDEX i, long long v) override;
    void setIndex(INDEX i, INDEX v) override;
    void setFloat(INDEX i, float v) override;
    void setDouble(INDEX i, double v) override;
    void setString(INDEX i, const QuorinString& v) override;
    void setNull(INDEX i) override;
    void setDecimal32(INDEX i, int scale, int v) override;
    void setDecimal64(INDEX i, int scale, long long v) override;
    void setDecimal128(INDEX i, int scale, int128 v) override;
    bool set(INDEX i, const ConstantSP& value) override;
    bool setBool(INDEX start, int len, const char* buf) override;
    bool setChar(INDEX start, int len, const char* buf) override;
    bool setShort(INDEX start, int len, const short* buf) override;
    bool setInt(INDEX start, int len, const int* buf) override;
    bool setLong(INDEX start, int len, const long long* buf) override;
    bool setIndex(INDEX start, int len, const INDEX* buf) override;
    bool setFloat(INDEX start, int len, const float* buf) override;
    bool setDouble(INDEX start, int len, const double* buf) override;
    bool setString(INDEX start, int len, const QuorinString* buf) override;
    bool setDecimal32(INDEX start, int len, int scale, const int* buf) override;
    bool setDecimal64(INDEX start, int len, int scale, const long long* buf) override;
    bool setDecimal128(INDEX start, int len, int scale, const int128* buf) override;
    bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0) override;

    // A view has a fixed length: it cannot grow or shrink.
    bool append(const ConstantSP& value, INDEX start, int len) override;
    bool resize(INDEX newSize) override;
    ConstantSP getSubVector(INDEX start, int len) const override;
    ConstantSP gather(const INDEX* indices, int len) const override;
    bool hash(INDEX start, int len, uint64_t* buf) const override;

private:
    bool inRange(INDEX start, int len) const noexcept {
        return start >= 0 && len >= 0 && static_cast<long long>(start) + len <= length_;
    }
    // Throws "Immutable sub vector doesn't support method <name>".
    void checkMutable(const char* name) const;

    VectorSP source_;
    INDEX offset_;
    INDEX length_;
    bool mutable_;
};

}  // namespace qrn
