// The VOID scalar: "no value" (nothing mark), an explicit null, or the
// placeholder for a parameter's default.
#pragma once

#include "Constant.h"

namespace qrn {

// Every state of a Void reads as null. The nothing mark and isDefault_ tell the states apart:
// Void() sets the mark, Void(true) leaves it clear, and Void(false, true) or Void(true, true)
// leave it clear with isDefault_ true.
class Void : public Constant {
public:
    // The nothing mark is set unless the value is an explicit null or a default.
    constexpr explicit Void(bool explicitNull = false, bool isDefault = false) noexcept
        : Constant(DF_SCALAR, DT_VOID, NOTHING), isDefault_(isDefault) {
        // isDefault wins over explicitNull. Void(true, true) is a default placeholder without the
        // nothing mark, not an explicit null.
        setNothing(!explicitNull && !isDefault);
    }
    ~Void() override;

    // An explicit null and a default placeholder both have the nothing mark clear. This flag is
    // the only thing that separates them.
    bool isDefault() const noexcept { return isDefault_; }

    using Constant::getBool;
    using Constant::getChar;
    using Constant::getDouble;
    using Constant::getFloat;
    using Constant::getIndex;
    using Constant::getInt;
    using Constant::getLong;
    using Constant::getShort;
    using Constant::getString;
    using Constant::getScript;
    using Constant::getValue;
    using Constant::isNull;
    using Constant::getDecimal32;
    using Constant::getDecimal64;
    using Constant::getDecimal128;
    using Constant::getInt128;

    std::string getScript() const override;
    std::string getString() const override;
    DATA_TYPE getRawType() const override { return DT_VOID; }
    ConstantSP getInstance() const override;
    ConstantSP getValue() const override;
    long long getAllocatedMemory() const override { return sizeof(Void); }

    // Void reads as the null of whatever type is asked for.
    bool isNull() const override { return true; }
    // BOOL_NULL and CHAR_NULL are both char -128, so getBool and getChar give the same sentinel.
    char getBool() const override { return BOOL_NULL; }
    char getChar() const override { return CHAR_NULL; }
    short getShort() const override { return SHORT_NULL; }
    int getInt() const override { return INT_NULL; }
    long long getLong() const override { return LONG_NULL; }
    INDEX getIndex() const override { return INDEX_NULL; }
    float getFloat() const override { return FLOAT_NULL; }
    double getDouble() const override { return DOUBLE_NULL; }
    // INT128_NULL is only the top bit set, which is the smallest __int128. It is not the sixteen
    // zero bytes that ValueText uses as the null of UUID, IPADDR and INT128 text.
    int128 getInt128() const override { return INT128_NULL; }
    // The scale is ignored: a null decimal is the width's sentinel at every scale.
    int getDecimal32(int) const override { return INT_NULL; }
    long long getDecimal64(int) const override { return LONG_NULL; }
    int128 getDecimal128(int) const override { return INT128_NULL; }
    // The position is ignored as well, so a Void reads as the same null at any index.
    int getDecimal32(INDEX, int) const override { return INT_NULL; }
    long long getDecimal64(INDEX, int) const override { return LONG_NULL; }
    int128 getDecimal128(INDEX, int) const override { return INT128_NULL; }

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

    int compare(INDEX index, const ConstantSP& target) const override;

protected:
    // Process-wide shared values: constant-initialised and never freed.
    constexpr Void(PinnedTag pin, bool explicitNull, bool isDefault) noexcept
        : Constant(pin, DF_SCALAR, DT_VOID, NOTHING), isDefault_(isDefault) {
        setNothing(!explicitNull && !isDefault);
    }
    friend struct SharedVoids;

private:
    // Set by the constructors from isDefault. When it is true, the nothing mark is cleared
    // whatever explicitNull says.
    bool isDefault_;
};

}  // namespace qrn
