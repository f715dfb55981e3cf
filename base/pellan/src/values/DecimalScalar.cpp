// Exact decimal scalars.
#include "DecimalScalar.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "DecimalMath.h"
#include "ScalarUtil.h"
#include "ValueHash.h"

namespace qrn {

namespace {

// Writes the same value into each of the first len slots of buf; a len of zero or less writes
// nothing. Every bulk read below uses it to spread the one scalar value across the caller's
// buffer.
template <class B>
void fillDecimalBuffer(B* buf, int len, B v) {
    for (int i = 0; i < len; ++i) buf[i] = v;
}

// Used only by the throwing setters (setScaled, setFloat, setDouble); the decimal and assign paths
// report failure by returning false instead.
[[noreturn]] void throwOverflow() { throw MathException("Decimal math overflow."); }

// Compares a*10^-sa with b*10^-sb exactly.
int compareScaled(int128 a, int sa, int128 b, int sb) {
    // Scales the operand with the smaller scale up to the larger one. For example, a=125 at scale
    // 2 against b=13 at scale 1: b becomes 130, and 125 < 130 gives -1, matching 1.25 < 1.3.
    if (sa != sb) {
        // A reference, so the multiplication below writes back into a or b itself.
        int128& lower = sa < sb ? a : b;
        const int128 p = decimal_math::pow10(sa < sb ? sb - sa : sa - sb);
        // The largest magnitude that can be multiplied by p and still fit in int128.
        const int128 limit = decimal_math::maxOf<int128>() / p;
        // Beyond the limit the scaled magnitude exceeds anything the other side holds.
        if (lower > limit) return sa < sb ? 1 : -1;
        if (lower < -limit) return sa < sb ? -1 : 1;
        lower *= p;
    }
    // Both sides now share one scale, so plain integer comparison is exact.
    return a == b ? 0 : (a < b ? -1 : 1);
}

}  // namespace

// The scale is checked first, and an out-of-range scale throws before any type is set. The
// DT_DECIMAL32 passed to Constant is only provisional and is replaced below.
template <class T>
Decimal<T>::Decimal(int scale, T raw) : Constant(DF_SCALAR, DT_DECIMAL32, DENARY), scale_(scale), raw_(raw) {
    if (scale < 0 || scale > maxScale())
        throw RuntimeException("Scale out of bounds (valid range: [0, " + std::to_string(maxScale()) +
                               "], but get: " + std::to_string(scale) + ")");
    // The type code follows the width of T: 4 bytes gives DT_DECIMAL32, 8 gives DT_DECIMAL64, and
    // anything else gives DT_DECIMAL128.
    setType(sizeof(T) == 4 ? DT_DECIMAL32 : (sizeof(T) == 8 ? DT_DECIMAL64 : DT_DECIMAL128));
}

template <class T>
Decimal<T>::~Decimal() = default;

template <class T>
T Decimal<T>::nullValue() noexcept {
    return decimal_math::nullOf<T>();
}

// Static helper that picks the formatter matching T's width at compile time, passing the unscaled
// raw value together with its scale.
template <class T>
std::string Decimal<T>::toString(int scale, T raw) {
    if constexpr (sizeof(T) == 4) return Util::formatDecimal32(raw, scale);
    else if constexpr (sizeof(T) == 8) return Util::formatDecimal64(raw, scale);
    else return Util::formatDecimal128(raw, scale);
}

template <class T>
DATA_TYPE Decimal<T>::getRawType() const {
    return getType();
}

// Same type and scale, holding unscaled zero.
template <class T>
ConstantSP Decimal<T>::getInstance() const {
    return new Decimal<T>(scale_, 0);
}

template <class T>
ConstantSP Decimal<T>::getValue() const {
    return new Decimal<T>(scale_, raw_);
}

// decimal64("1.25", 2): a bare number would read back as a DOUBLE.
template <class T>
std::string Decimal<T>::getScript() const {
    // The type name is lowercased so it matches the lowercase function name in the example above.
    std::string name = Util::getDataTypeString(getType());
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // A null value is written as an empty string literal in place of its text, keeping the type
    // and scale in the call.
    return name + "(" + Util::literalConstant(isNull() ? std::string() : getString()) + ", " + std::to_string(scale_) + ")";
}

// ---- numeric reads ----

template <class T>
bool Decimal<T>::roundedInteger(int128& out) const {
    // A null decimal yields false, so each caller returns its own null sentinel instead.
    if (isNull()) return false;
    // Rounds half away from zero. For example, raw -250 at scale 2 gives quotient -2 and remainder
    // 50; since 50 >= 100-50 the result is -3.
    out = decimal_math::divRound(raw_, decimal_math::pow10(scale_));
    return true;
}

namespace {
// A rounded integer narrowed the way a floating value is: through a 32-bit
// (or 64-bit) integer whose smallest value stands for out of range.
inline int narrow32(int128 v) { return v > INT_MIN && v <= INT_MAX ? static_cast<int>(v) : INT_MIN; }
// LLONG_MIN is left out of the accepted range because it serves as the out-of-range marker. For
// example, 2^63 maps to LLONG_MIN.
inline long long narrow64(int128 v) {
    return v > LLONG_MIN && v <= LLONG_MAX ? static_cast<long long>(v) : LLONG_MIN;
}
}  // namespace

template <class T>
char Decimal<T>::getBool() const {
    // Any nonzero raw value is true whatever the scale, so 0.01 (raw 1 at scale 2) reads as 1.
    return isNull() ? BOOL_NULL : (raw_ != 0 ? 1 : 0);
}
template <class T>
char Decimal<T>::getChar() const {
    // A null decimal gives CHAR_NULL. Otherwise the rounded integer goes through narrow32 before
    // the char cast.
    int128 v;
    return roundedInteger(v) ? static_cast<char>(narrow32(v)) : CHAR_NULL;
}
template <class T>
short Decimal<T>::getShort() const {
    int128 v;
    return roundedInteger(v) ? static_cast<short>(narrow32(v)) : SHORT_NULL;
}
template <class T>
int Decimal<T>::getInt() const {
    int128 v;
    // A value outside int range comes back as INT_MIN from narrow32.
    return roundedInteger(v) ? narrow32(v) : INT_NULL;
}
template <class T>
long long Decimal<T>::getLong() const {
    int128 v;
    return roundedInteger(v) ? narrow64(v) : LONG_NULL;
}
template <class T>
INDEX Decimal<T>::getIndex() const {
    // Forwards to getInt, so INDEX reads share its rounding, range handling and null.
    return getInt();
}
template <class T>
float Decimal<T>::getFloat() const {
    // Goes through the decimal text rather than dividing by 10^scale, so the result is the float
    // nearest to the exact decimal value.
    return isNull() ? FLOAT_NULL : decimal_math::toFloating<float>(raw_, scale_);
}
template <class T>
double Decimal<T>::getDouble() const {
    return isNull() ? DOUBLE_NULL : decimal_math::toFloating<double>(raw_, scale_);
}

// Generates the range getter and the const range getter for one target type. The start index is
// ignored because a scalar is the same at every position. VALUE is evaluated once as the fill
// argument, so each call does a single conversion whatever len is.
#define QRN_BULK(U, NAME, CONST_NAME, VALUE)                           \
    template <class T>                                                 \
    bool Decimal<T>::NAME(INDEX, int len, U* buf) const {              \
        fillDecimalBuffer<U>(buf, len, VALUE);                                      \
        return true;                                                   \
    }                                                                  \
    template <class T>                                                 \
    const U* Decimal<T>::CONST_NAME(INDEX, int len, U* buf) const {    \
        fillDecimalBuffer<U>(buf, len, VALUE);                                      \
        return buf;                                                    \
    }
// Each pairs a bulk type with the single-value getter that supplies the fill value.
QRN_BULK(char, getBool, getBoolConst, getBool())
QRN_BULK(char, getChar, getCharConst, getChar())
QRN_BULK(short, getShort, getShortConst, getShort())
QRN_BULK(int, getInt, getIntConst, getInt())
QRN_BULK(long long, getLong, getLongConst, getLong())
QRN_BULK(INDEX, getIndex, getIndexConst, getIndex())
QRN_BULK(float, getFloat, getFloatConst, getFloat())
QRN_BULK(double, getDouble, getDoubleConst, getDouble())
#undef QRN_BULK

template <class T>
bool Decimal<T>::isNull(INDEX, int len, char* buf) const {
    // Each slot gets 1 when this scalar is null and 0 otherwise; isValid below writes the inverse.
    fillDecimalBuffer<char>(buf, len, isNull() ? 1 : 0);
    return true;
}
template <class T>
bool Decimal<T>::isValid(INDEX, int len, char* buf) const {
    fillDecimalBuffer<char>(buf, len, isNull() ? 0 : 1);
    return true;
}

// ---- numeric writes ----

template <class T>
void Decimal<T>::setScaled(long long val) {
    // The integer is treated as scale 0 and multiplied up to scale_. For example, a Decimal<int>
    // at scale 9 receiving 3: the limit is INT_MAX/10^9 = 2, and 3 exceeds it, so it throws.
    T out;
    if (!decimal_math::rescale<T>(val, 0, scale_, out)) throwOverflow();
    raw_ = out;
}

template <class T>
void Decimal<T>::setBool(char val) {
    // Each setter checks its own type's null sentinel before converting. Any non-null bool becomes
    // 0 or 1 and is then scaled.
    if (val == BOOL_NULL) setNull();
    else setScaled(val != 0);
}
template <class T>
void Decimal<T>::setChar(char val) {
    if (val == CHAR_NULL) setNull();
    else setScaled(val);
}
template <class T>
void Decimal<T>::setShort(short val) {
    if (val == SHORT_NULL) setNull();
    else setScaled(val);
}
template <class T>
void Decimal<T>::setInt(int val) {
    if (val == INT_NULL) setNull();
    else setScaled(val);
}
template <class T>
void Decimal<T>::setIndex(INDEX val) {
    // Forwards to setInt, so INT_NULL is what marks a null index.
    setInt(val);
}
template <class T>
void Decimal<T>::setLong(long long val) {
    if (val == LONG_NULL) setNull();
    else setScaled(val);
}
template <class T>
void Decimal<T>::setFloat(float val) {
    // The FLOAT_NULL sentinel is handled before conversion. Any other failure of fromFloating,
    // such as NaN, infinity or a failed parse, throws.
    if (val == FLOAT_NULL) {
        setNull();
        return;
    }
    T out;
    // F deduces as float, so the shortest text of the float itself is parsed; for example, 0.1f
    // reads as 0.1 rather than its widened double digits.
    if (!decimal_math::fromFloating<T>(val, scale_, out)) throwOverflow();
    raw_ = out;
}
template <class T>
void Decimal<T>::setDouble(double val) {
    if (val == DOUBLE_NULL) {
        setNull();
        return;
    }
    T out;
    if (!decimal_math::fromFloating<T>(val, scale_, out)) throwOverflow();
    raw_ = out;
}

// ---- decimal access ----

template <class T>
template <class U>
bool Decimal<T>::readDecimal(int len, int scale, U* buf) const {
    // The requested scale is checked against the limit of the target width U, not of T.
    if (scale < 0 || scale > decimal_math::maxScale<U>()) return false;
    U r;
    // A null maps to the null sentinel of the target width rather than being rescaled. When
    // rescaling fails, buf is left untouched.
    if (isNull()) r = decimal_math::nullOf<U>();
    else if (!decimal_math::rescale<U>(raw_, scale_, scale, r)) return false;
    fillDecimalBuffer<U>(buf, len, r);
    return true;
}

template <class T>
template <class U>
bool Decimal<T>::writeDecimal(int len, int scale, const U* buf) {
    // A scalar holds one value, so only len 1 is accepted.
    if (len != 1 || scale < 0 || scale > decimal_math::maxScale<U>()) return false;
    // The null sentinel is compared in the source width U.
    if (buf[0] == decimal_math::nullOf<U>()) {
        setNull();
        return true;
    }
    T out;
    // Rescales from the caller's scale to scale_. For example, 12345 at scale 3 into scale 2 gives
    // divRound(12345, 10) = 1235. On failure raw_ keeps its old value.
    if (!decimal_math::rescale<T>(buf[0], scale, scale_, out)) return false;
    raw_ = out;
    return true;
}

// Generates every decimal accessor for one width, all funnelling into readDecimal or writeDecimal
// with the index ignored. The single-value getter starts r at 0, so a failed read returns 0. The
// Buffer variant returns buf even when the read fails, and the single-value setter drops the bool
// result, so a failed write leaves the value unchanged with no error.
#define QRN_DECIMAL(U, BITS)                                                                   \
    template <class T>                                                                         \
    U Decimal<T>::getDecimal##BITS(int scale) const {                                          \
        return getDecimal##BITS(0, scale);                                                     \
    }                                                                                          \
    template <class T>                                                                         \
    U Decimal<T>::getDecimal##BITS(INDEX index, int scale) const {                             \
        U r = 0;                                                                               \
        getDecimal##BITS(index, 1, scale, &r);                                                 \
        return r;                                                                              \
    }                                                                                          \
    template <class T>                                                                         \
    bool Decimal<T>::getDecimal##BITS(INDEX, int len, int scale, U* buf) const {               \
        return readDecimal<U>(len, scale, buf);                                                \
    }                                                                                          \
    template <class T>                                                                         \
    bool Decimal<T>::getDecimal##BITS(const INDEX*, int len, int scale, U* buf) const {        \
        return readDecimal<U>(len, scale, buf);                                                \
    }                                                                                          \
    template <class T>                                                                         \
    const U* Decimal<T>::getDecimal##BITS##Const(INDEX start, int len, int scale, U* buf) const { \
        return getDecimal##BITS##Buffer(start, len, scale, buf);                               \
    }                                                                                          \
    template <class T>                                                                         \
    U* Decimal<T>::getDecimal##BITS##Buffer(INDEX, int len, int scale, U* buf) const {         \
        readDecimal<U>(len, scale, buf);                                                       \
        return buf;                                                                            \
    }                                                                                          \
    template <class T>                                                                         \
    void Decimal<T>::setDecimal##BITS(INDEX index, int scale, U val) {                         \
        setDecimal##BITS(index, 1, scale, &val);                                               \
    }                                                                                          \
    template <class T>                                                                         \
    bool Decimal<T>::setDecimal##BITS(INDEX, int len, int scale, const U* buf) {               \
        return writeDecimal<U>(len, scale, buf);                                               \
    }
// One set for each of the 32-, 64- and 128-bit decimal widths.
QRN_DECIMAL(int, 32)
QRN_DECIMAL(long long, 64)
QRN_DECIMAL(int128, 128)
#undef QRN_DECIMAL

// ---- operations with another value ----

template <class T>
bool Decimal<T>::assign(const ConstantSP& value) {
    // A null source makes this scalar null, whatever the source's category.
    if (value->isNull(0)) {
        setNull();
        return true;
    }
    T out;
    switch (value->getCategory()) {
        case DENARY: {
            bool ok;
            // The other decimal converts itself to this scalar's width and scale, including any
            // rounding or range check it applies.
            if constexpr (sizeof(T) == 4) ok = value->getDecimal32(0, 1, scale_, &out);
            else if constexpr (sizeof(T) == 8) ok = value->getDecimal64(0, 1, scale_, &out);
            else ok = value->getDecimal128(0, 1, scale_, &out);
            if (!ok) return false;
            break;
        }
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL:
            // Temporal and logical values are taken by their long form as whole numbers at scale
            // 0.
            if (!decimal_math::rescale<T>(value->getLong(), 0, scale_, out)) return false;
            break;
        case FLOATING:
            // Floating values go through getDouble and the shortest-text conversion.
            if (!decimal_math::fromFloating<T>(value->getDouble(), scale_, out)) return false;
            break;
        case LITERAL: {
            const std::string text = value->getString();
            bool ok;
            if constexpr (sizeof(T) == 4) ok = Util::parseDecimal32(text, scale_, out);
            else if constexpr (sizeof(T) == 8) ok = Util::parseDecimal64(text, scale_, out);
            else ok = Util::parseDecimal128(text, scale_, out);
            if (!ok) return false;
            break;
        }
        // Any other category is rejected.
        default:
            return false;
    }
    // raw_ is written only after a successful conversion, so a failed assign leaves the value
    // unchanged.
    raw_ = out;
    return true;
}

template <class T>
void Decimal<T>::nullFill(const ConstantSP& value) {
    // Assigns only while null; if the assign fails, the scalar stays null.
    if (isNull()) assign(value);
}

template <class T>
bool Decimal<T>::set(INDEX, const ConstantSP& value, INDEX valueIndex) {
    // The getter's result is stored directly without any check, and the method returns true in
    // every case.
    if constexpr (sizeof(T) == 4) raw_ = value->getDecimal32(valueIndex, scale_);
    else if constexpr (sizeof(T) == 8) raw_ = value->getDecimal64(valueIndex, scale_);
    else raw_ = value->getDecimal128(valueIndex, scale_);
    return true;
}

template <class T>
int Decimal<T>::compare(INDEX, const ConstantSP& target) const {
    // Null sorts below every other value, and two nulls compare equal.
    if (isNull()) return target->isNull() ? 0 : -1;
    if (target->isNull()) return 1;
    switch (target->getCategory()) {
        case DENARY: {
            // The target's extra parameter is used as its scale, so it is read at its own scale
            // with no rounding.
            const int ts = target->getExtraParam();
            return compareScaled(raw_, scale_, target->getDecimal128(ts), ts);
        }
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL:
            // Integers are compared exactly, as scale 0.
            return compareScaled(raw_, scale_, target->getLong(), 0);
        default: {
            // Every other category is compared as double.
            const double a = getDouble(), b = target->getDouble();
            return a == b ? 0 : (a < b ? -1 : 1);
        }
    }
}

template <class T>
uint64_t Decimal<T>::hash() const {
    // The hash uses only raw_, not scale_.
    return hashing::hashDecimal(raw_);
}

template <class T>
bool Decimal<T>::equal(const ConstantSP& other) const {
    // Only decimal scalars can be equal; the check then goes through the exact compare.
    if (!other || other->getForm() != DF_SCALAR || other->getCategory() != DENARY) return false;
    return compare(0, other) == 0;
}

template <class T>
int Decimal<T>::serialize(char* buf, int bufSize, INDEX, int offset, int& numElement,
                          int& partial) const {
    // offset is the number of bytes of raw_ already sent, and n is how many remain.
    const int n = static_cast<int>(sizeof(T)) - offset;
    if (n < 0) return -1;
    const int copied = bufSize < n ? bufSize : n;
    std::memcpy(buf, reinterpret_cast<const char*>(&raw_) + offset, copied);
    // For a 16-byte value with bufSize 10: the first call copies 10 and sets partial to 10. A
    // second call at offset 10 copies the last 6 and sets numElement to 1 and partial to 0.
    numElement = copied == n ? 1 : 0;
    partial = copied == n ? 0 : offset + copied;
    return copied;
}

// Explicit instantiations let the template definitions in this file link for all three widths.
template class Decimal<int>;
template class Decimal<long long>;
template class Decimal<int128>;

}  // namespace qrn
