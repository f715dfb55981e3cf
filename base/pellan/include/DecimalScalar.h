// Exact decimal scalars: an unscaled integer counting units of 10^-scale.
//   Decimal<int>       DECIMAL32,  scale 0..9,  null INT_MIN
//   Decimal<long long> DECIMAL64,  scale 0..18, null LLONG_MIN
//   Decimal<int128>    DECIMAL128, scale 0..38, null INT128_NULL
// Reads as other numbers round halves away from zero; writes that do not fit
// throw MathException "Decimal math overflow."; assign answers false instead.
// Instantiated in DecimalScalar.cpp for these three T only.
#pragma once

#include <string>

#include "Constant.h"

namespace qrn {

template <class T>
class Decimal : public Constant {
public:
    // Throws RuntimeException when the scale is outside the type's range.
    Decimal(int scale, T raw);
    explicit Decimal(int scale) : Decimal(scale, nullValue()) {}  // null
    ~Decimal() override;

    int getScale() const noexcept { return scale_; }
    T getRawData() const noexcept { return raw_; }
    void setRawData(T raw) noexcept { raw_ = raw; }

    static constexpr int maxScale() noexcept { return sizeof(T) == 4 ? 9 : (sizeof(T) == 8 ? 18 : 38); }
    static T nullValue() noexcept;
    static std::string toString(int scale, T raw);  // "1.23" keeps the scale's digits; "" for null

    using Constant::compare;
    using Constant::getBool;
    using Constant::getBoolConst;
    using Constant::getChar;
    using Constant::getCharConst;
    using Constant::getDecimal128;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDouble;
    using Constant::getDoubleConst;
    using Constant::getFloat;
    using Constant::getFloatConst;
    using Constant::getIndex;
    using Constant::getIndexConst;
    using Constant::getInt;
    using Constant::getIntConst;
    using Constant::getLong;
    using Constant::getLongConst;
    using Constant::getScript;
    using Constant::getShort;
    using Constant::getShortConst;
    using Constant::getString;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::isValid;
    using Constant::serialize;
    using Constant::set;
    using Constant::setBool;
    using Constant::setChar;
    using Constant::setDecimal128;
    using Constant::setDecimal32;
    using Constant::setDecimal64;
    using Constant::setDouble;
    using Constant::setFloat;
    using Constant::setIndex;
    using Constant::setInt;
    using Constant::setLong;
    using Constant::setNull;
    using Constant::setShort;

    bool isNull() const override { return raw_ == nullValue(); }
    void setNull() override { raw_ = nullValue(); }
    DATA_TYPE getRawType() const override;
    int getExtraParam() const override { return scale_; }
    ConstantSP getInstance() const override;  // 0 at the same scale
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override { return sizeof(*this); }
    std::string getString() const override { return toString(scale_, raw_); }
    std::string getScript() const override;

    char getBool() const override;
    char getChar() const override;
    short getShort() const override;
    int getInt() const override;
    long long getLong() const override;
    INDEX getIndex() const override;
    float getFloat() const override;
    double getDouble() const override;

    bool isNull(INDEX start, int len, char* buf) const override;
    bool isValid(INDEX start, int len, char* buf) const override;
    bool getBool(INDEX start, int len, char* buf) const override;
    bool getChar(INDEX start, int len, char* buf) const override;
    bool getShort(INDEX start, int len, short* buf) const override;
    bool getInt(INDEX start, int len, int* buf) const override;
    bool getLong(INDEX start, int len, long long* buf) const override;
    bool getIndex(INDEX start, int len, INDEX* buf) const override;
    bool getFloat(INDEX start, int len, float* buf) const override;
    bool getDouble(INDEX start, int len, double* buf) const override;
    const char* getBoolConst(INDEX start, int len, char* buf) const override;
    const char* getCharConst(INDEX start, int len, char* buf) const override;
    const short* getShortConst(INDEX start, int len, short* buf) const override;
    const int* getIntConst(INDEX start, int len, int* buf) const override;
    const long long* getLongConst(INDEX start, int len, long long* buf) const override;
    const INDEX* getIndexConst(INDEX start, int len, INDEX* buf) const override;
    const float* getFloatConst(INDEX start, int len, float* buf) const override;
    const double* getDoubleConst(INDEX start, int len, double* buf) const override;

    // Source nulls make the value null; a value that does not fit throws.
    void setBool(char val) override;
    void setChar(char val) override;
    void setShort(short val) override;
    void setInt(int val) override;
    void setLong(long long val) override;
    void setIndex(INDEX val) override;
    void setFloat(float val) override;
    void setDouble(double val) override;

    // The value at another scale (rounding half away from zero when the scale
    // shrinks); the range forms answer false when it does not fit.
    int getDecimal32(int scale) const override;
    long long getDecimal64(int scale) const override;
    int128 getDecimal128(int scale) const override;
    int getDecimal32(INDEX index, int scale) const override;
    long long getDecimal64(INDEX index, int scale) const override;
    int128 getDecimal128(INDEX index, int scale) const override;
    bool getDecimal32(INDEX start, int len, int scale, int* buf) const override;
    bool getDecimal64(INDEX start, int len, int scale, long long* buf) const override;
    bool getDecimal128(INDEX start, int len, int scale, int128* buf) const override;
    bool getDecimal32(const INDEX* indices, int len, int scale, int* buf) const override;
    bool getDecimal64(const INDEX* indices, int len, int scale, long long* buf) const override;
    bool getDecimal128(const INDEX* indices, int len, int scale, int128* buf) const override;
    const int* getDecimal32Const(INDEX start, int len, int scale, int* buf) const override;
    const long long* getDecimal64Const(INDEX start, int len, int scale, long long* buf) const override;
    const int128* getDecimal128Const(INDEX start, int len, int scale, int128* buf) const override;
    int* getDecimal32Buffer(INDEX start, int len, int scale, int* buf) const override;
    long long* getDecimal64Buffer(INDEX start, int len, int scale, long long* buf) const override;
    int128* getDecimal128Buffer(INDEX start, int len, int scale, int128* buf) const override;
    void setDecimal32(INDEX index, int scale, int val) override;
    void setDecimal64(INDEX index, int scale, long long val) override;
    void setDecimal128(INDEX index, int scale, int128 val) override;
    bool setDecimal32(INDEX start, int len, int scale, const int* buf) override;
    bool setDecimal64(INDEX start, int len, int scale, const long long* buf) override;
    bool setDecimal128(INDEX start, int len, int scale, const int128* buf) override;

    // From INT/LONG/BOOL/temporal counts, FLOAT/DOUBLE, decimal text or
    // another decimal; false (value unchanged) on overflow, NaN or bad text.
    bool assign(const ConstantSP& value) override;
    void nullFill(const ConstantSP& value) override;
    bool set(INDEX index, const ConstantSP& value, INDEX valueIndex) override;
    // Numeric order across scales and against integral and floating targets.
    int compare(INDEX index, const ConstantSP& target) const override;
    uint64_t hash() const override;
    bool equal(const ConstantSP& other) const override;
    int serialize(char* buf, int bufSize, INDEX indexStart, int offset, int& numElement,
                  int& partial) const override;

private:
    template <class U>
    bool readDecimal(int len, int scale, U* buf) const;
    template <class U>
    bool writeDecimal(int len, int scale, const U* buf);
    // The value rounded to an integer; false for null.
    bool roundedInteger(int128& out) const;
    void setScaled(long long val);

    int scale_;
    T raw_;
};

extern template class Decimal<int>;
extern template class Decimal<long long>;
extern template class Decimal<int128>;

typedef Decimal<int> Decimal32;
typedef Decimal<long long> Decimal64;
typedef Decimal<int128> Decimal128;

}  // namespace qrn
