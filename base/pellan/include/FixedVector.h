// Flat fixed-width vectors: one contiguous malloc'd array of T.
//
// Storage types and the data types they carry:
//   char       BOOL, CHAR
//   short      SHORT
//   int        INT, DATE, MONTH, TIME, MINUTE, SECOND, DATETIME, DATEHOUR, DURATION,
//              DECIMAL32 (unscaled, with a scale)
//   long long  LONG, TIMESTAMP, NANOTIME, NANOTIMESTAMP, DECIMAL64 (unscaled)
//   float      FLOAT
//   double     DOUBLE
//   int128     DECIMAL128 (unscaled), and the 16-byte types INT128, UUID,
//              IPADDR, POINT, COMPLEX (raw bytes; null is all zero, for POINT
//              and COMPLEX two DOUBLE nulls)
// The template is instantiated in src/vectors for exactly these T; the member
// definitions are not in this header.
#pragma once

#include <atomic>

#include "Vector.h"

namespace qrn {

// Storage that a vector shares with readers of its first elements (see
// FixedVector::sharePrefix), or foreign storage it reads in place; freed (or
// handed back to its owner) by whoever lets go of it last.
struct FixedStorage;

// Hands foreign storage back to its owner; may run on any thread.
using ForeignRelease = void (*)(void* owner);

template <class T>
class FixedVector : public Vector {
public:
    // size elements, all zero; capacity is raised to size. scale is the
    // decimal scale for the DECIMAL types and ignored otherwise.
    FixedVector(DATA_TYPE type, INDEX size, INDEX capacity, int scale = 0);
    // Adopts a malloc'd buffer of capacity elements (size of them used): the
    // vector frees it with free(). containNull is trusted as it is, so a
    // caller may adopt a buffer it has yet to fill and set the flag after.
    FixedVector(DATA_TYPE type, INDEX size, INDEX capacity, int scale, T* data, bool containNull);
    // Over size elements of foreign storage, read in place and never written:
    // every write (here or in a vector sharing it) first takes a private copy.
    // release(owner) runs once, when no vector reads the storage any more.
    FixedVector(DATA_TYPE type, INDEX size, int scale, const T* foreign, bool containNull, ForeignRelease release,
                void* owner);
    ~FixedVector() override;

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
    using Constant::getInt128;
    using Constant::getBinary;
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
    using Constant::setBinary;
    using Constant::setNull;
    using Constant::setDecimal32;
    using Constant::setDecimal64;
    using Constant::setDecimal128;

    bool isDecimal() const noexcept { return scale_ >= 0; }

    // A vector of the first `length` elements that shares this storage: the
    // elements it shows are never written over or freed under it. Growth
    // then moves this vector to new storage and leaves the old one to the
    // readers; a write over shared elements (here or in the reader's vector)
    // first takes a private copy. Called under the lock that writers of this
    // vector take. `writer`: the share is for a reader outside the engine
    // that writes through it in place (a pandas frame); from then on others
    // asking for a share get a copy, as they must not see those writes.
    ConstantSP sharePrefix(INDEX length, bool writer = false) const;
    // Ends any sharing: this vector gets storage nobody else reads.
    void unshare();
    // True while the storage is foreign or shared with readers.
    bool isShared() const noexcept { return shared_.load(std::memory_order_acquire) != nullptr; }
    T* data() const noexcept { return data_; }

    // ---- shape ----
    INDEX size() const override { return size_; }
    INDEX getCapacity() const override { return capacity_; }
    DATA_TYPE getRawType() const override;
    int getExtraParam() const override { return scale_ < 0 ? 0 : scale_; }
    int getUnitLength() const override { return sizeof(T); }
    long long getAllocatedMemory() const override;
    void* getDataArray() const override { return data_; }
    ConstantSP getInstance() const override;

    // ---- element reads ----
    bool isNull(INDEX index) const override;
    char getBool(INDEX index) const override;
    char getChar(INDEX index) const override;
    short getShort(INDEX index) const override;
    int getInt(INDEX index) const override;
    long long getLong(INDEX index) const override;
    INDEX getIndex(INDEX index) const override;
    float getFloat(INDEX index) const override;
    double getDouble(INDEX index) const override;
    std::string getString(INDEX index) const override;
    int128 getInt128(INDEX index) const override;
    const unsigned char* getBinary(INDEX index) const override;
    int getDecimal32(INDEX index, int scale) const override;
    long long getDecimal64(INDEX index, int scale) const override;
    int128 getDecimal128(INDEX index, int scale) const override;
    ConstantSP get(INDEX index) const override;
    int compare(INDEX index, const ConstantSP& target) const override;
    int compare(INDEX i, INDEX j) const override;
    std::string getElementText(INDEX index) const override;

    // ---- range reads ----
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
    bool getBinary(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;

    // ---- reads by positions ----
    bool isNull(const INDEX* indices, int len, char* buf) const override;
    bool isValid(const INDEX* indices, int len, char* buf) const override;
    bool getBool(const INDEX* indices, int len, char* buf) const override;
    bool getChar(const INDEX* indices, int len, char* buf) const override;
    bool getShort(const INDEX* indices, int len, short* buf) const override;
    bool getInt(const INDEX* indices, int len, int* buf) const override;
    bool getLong(const INDEX* indices, int len, long long* buf) const override;
    bool getIndex(const INDEX* indices, int len, INDEX* buf) const override;
    bool getFloat(const INDEX* indices, int len, float* buf) const override;
    bool getDouble(const INDEX* indices, int len, double* buf) const override;
    bool getBinary(const INDEX* indices, int len, int unitLength, unsigned char* buf) const override;
    bool getDecimal32(const INDEX* indices, int len, int scale, int* buf) const override;
    bool getDecimal64(const INDEX* indices, int len, int scale, long long* buf) const override;
    bool getDecimal128(const INDEX* indices, int len, int scale, int128* buf) const override;

    // ---- pointers to the values: own storage when the layout matches ----
    const char* getBoolConst(INDEX start, int len, char* buf) const override;
    const char* getCharConst(INDEX start, int len, char* buf) const override;
    const short* getShortConst(INDEX start, int len, short* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    const long long* getLongConst(INDEX start, int len, long long* buf) const override;
    const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const override;
    const float* getFloatConst(INDEX start, int len, float* buf) const override;
    const double* getDoubleConst(INDEX start, int len, double* buf) const override;
    const unsigned char* getBinaryConst(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;

    // ---- writable windows: own storage when the layout matches ----
    char* getBoolBuffer(INDEX start, int len, char* buf) const override;
    char* getCharBuffer(INDEX start, int len, char* buf) const override;
    short* getShortBuffer(INDEX start, int len, short* buf) const override;
    void* getDataBuffer(INDEX start, int len, void* buf) const override;
    int* getIntBuffer(INDEX start, int len, int* buf) const override;
    long long* getLongBuffer(INDEX start, int len, long long* buf) const override;
    INDEX* getIndexBuffer(INDEX start, int len, INDEX* buf) const override;
    float* getFloatBuffer(INDEX start, int len, float* buf) const override;
    unsigned char* getBinaryBuffer(INDEX start, int len, int unitLength, unsigned char* buf) const override;
    double* getDoubleBuffer(INDEX start, int len, double* buf) const override;
    int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) const override;
    long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) const override;
    int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) const override;

    // ---- element writes ----
    void setBool(INDEX index, char val) override;
    void setChar(INDEX index, char val) override;
    void setShort(INDEX index, short val) override;
    void setInt(INDEX index, int val) override;
    void setLong(INDEX index, long long val) override;
    void setIndex(INDEX index, INDEX val) override;
    void setFloat(INDEX index, float val) override;
    void setDouble(INDEX index, double val) override;
    void setBinary(INDEX index, int unitLength, const unsigned char* val) override;
    void setNull(INDEX index) override;
    void setDecimal32(INDEX index, int scale, int val) override;
    void setDecimal64(INDEX index, int scale, long long val) override;
    void setDecimal128(INDEX index, int scale, int128 val) override;
    bool set(INDEX index, const ConstantSP& value) override;
    void nullFill(const ConstantSP& value) override;

    // ---- range writes ----
    bool setBool(INDEX start, int len, const char* buf) override;
    bool setChar(INDEX start, int len, const char* buf) override;
    bool setShort(INDEX start, int len, const short* buf) override;
    bool setInt(INDEX start, int len, const int* buf) override;
    bool setLong(INDEX start, int len, const long long* buf) override;
    bool setIndex(INDEX start, int len, const INDEX* buf) override;
    bool setFloat(INDEX start, int len, const float* buf) override;
    bool setDouble(INDEX start, int len, const double* buf) override;
    bool setBinary(INDEX start, int len, int unitLength, const unsigned char* buf) override;
    bool setData(INDEX start, int len, void* buf) override;
    bool setInt128(INDEX start, int len, const int128* buf) override;
    bool setDecimal32(INDEX start, int len, int scale, const int* buf) override;
    bool setDecimal64(INDEX start, int len, int scale, const long long* buf) override;
    bool setDecimal128(INDEX start, int len, int scale, const int128* buf) override;

    // ---- growth ----
    bool append(const ConstantSP& value, INDEX start, int len) override;
    bool appendBool(const char* buf, int len) override;
    bool appendChar(const char* buf, int len) override;
    bool appendShort(const short* buf, int len) override;
    bool appendInt(const int* buf, int len) override;
    bool appendLong(const long long* buf, int len) override;
    bool appendIndex(const INDEX* buf, int len) override;
    bool appendFloat(const float* buf, int len) override;
    bool appendDouble(const double* buf, int len) override;
    bool appendBinary(const unsigned char* buf, int len) override;
    bool fill(INDEX start, int len, const ConstantSP& value, INDEX valueOffset = 0) override;
    bool resize(INDEX newSize) override;
    void reserve(INDEX capacity) override;
    bool remove(INDEX count) override;
    void clear() override { size_ = 0; containNull_ = false; }
    ConstantSP getSubVector(INDEX start, int len) const override;
    ConstantSP gather(const INDEX* indices, int len) const override;
    bool hash(INDEX start, int len, uint64_t* buf) const override;

private:
    // Grows the storage to hold at least n elements.
    void ensureCapacity(INDEX n);
    // Marks the has-null flag when [start, start+len) holds a null.
    void noteNulls(INDEX start, int len);
    bool validRange(INDEX start, int len) const noexcept {
        return start >= 0 && len >= 0 && static_cast<long long>(start) + len <= size_;
    }
    T nullElement() const noexcept;
    bool isNullElement(const T& v) const noexcept;
    template <class D>
    bool readRaw(const T* src, int len, D* buf, bool checkNull) const;
    template <class D>
    bool readRange(INDEX start, int len, D* buf) const;
    template <class D>
    bool readIndices(const INDEX* indices, int len, D* buf) const;
    template <class S>
    bool writeRange(INDEX start, int len, const S* buf);
    template <class D>
    bool readDecimalRange(INDEX start, int len, int scale, D* buf) const;
    template <class S>
    bool writeDecimalRange(INDEX start, int len, int scale, const S* buf);
    template <class S>
    bool appendRange(const S* buf, int len);

    // Moves off shared storage to private storage of at least `capacity`
    // elements (the storage itself when no reader holds it any more).
    void leaveShared(INDEX capacity);
    // True when a write at `start` would reach elements a reader shares.
    bool frozenAt(INDEX start) const noexcept {
        return shared_.load(std::memory_order_relaxed) != nullptr && start < frozen_.load(std::memory_order_relaxed);
    }

    T* data_;
    INDEX size_;
    INDEX capacity_;
    // Decimal scale; -1 for every non-decimal type.
    int scale_;
    // Set while data_ is shared; elements below frozen_ are then read-only. Atomic: readers on
    // two threads may share one vector at once (its writer is then held off by their lock).
    mutable std::atomic<FixedStorage*> shared_{nullptr};
    mutable std::atomic<INDEX> frozen_{0};
};

extern template class FixedVector<char>;
extern template class FixedVector<short>;
extern template class FixedVector<int>;
extern template class FixedVector<long long>;
extern template class FixedVector<float>;
extern template class FixedVector<double>;
extern template class FixedVector<int128>;

}  // namespace qrn
