// The numeric surface shared by every boolean, integral, floating and
// temporal scalar. Conversion rules:
//  - read: null gives the target's null; integral to integral keeps the low
//    bits; floating to integral truncates through a 32-bit integer (64-bit for
//    long), out of range or NaN giving that integer's smallest value;
//  - write: a source equal to its own null makes the scalar null, otherwise
//    the read conversion applies.
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "ByteArrayCodeBuffer.h"
#include "DecimalMath.h"
#include "Scalar.h"
#include "ValueHash.h"
#include "ScalarUtil.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

namespace {

// Both bounds are strict and lie one unit outside INT's range, so every value whose truncation
// fits is kept: 3.9 gives 3, -3.9 gives -3, -2147483648.9 gives INT_MIN, while 3e9 and NaN (every
// comparison with NaN is false) give INT_MIN.
inline int truncTo32(double v) {
    return v > -2147483649.0 && v < 2147483648.0 ? static_cast<int>(v) : INT_MIN;
}
// The upper bound is exactly 2^63 and excluded, the lower bound -2^63 is included, so every double
// whose truncation fits converts; 1e19 and NaN give LLONG_MIN.
inline long long truncTo64(double v) {
    return v >= -9223372036854775808.0 && v < 9223372036854775808.0 ? static_cast<long long>(v)
                                                                     : LLONG_MIN;
}

// Conversion of a non-null value between the engine's widths.
template <class U, class S>
inline U convertValue(S s) {
    // Integral targets narrower than 64 bits pass through truncTo32 and then keep the low bits:
    // 300.7 read as char is 300, then 44; a long 70000 read as short is 4464.
    if constexpr (std::is_floating_point_v<U>) {
        return static_cast<U>(s);
    } else if constexpr (std::is_floating_point_v<S>) {
        if constexpr (sizeof(U) == 8) return truncTo64(s);
        else return static_cast<U>(truncTo32(s));
    } else {
        return static_cast<U>(s);
    }
}

// Halves away from zero, then the floating-to-integral truncation.
template <class U>
inline U roundValue(double v) {
    // Adding or subtracting 0.5 before truncation rounds halves away from zero: 2.5 gives 3, -2.5
    // gives -3, 2.4 gives 2; NaN stays NaN and takes the out-of-range path.
    return convertValue<U>(v < 0 ? v - 0.5 : v + 0.5);
}

// Vector of n copies of a scalar, for indexing a scalar by a vector: every
// position holds the scalar whatever the index values are.
ConstantSP repeatScalar(const Constant& scalar, INDEX n) {
    // A failed creation throws instead of returning null; n of 0 gives an empty vector and skips
    // the fill.
    VectorSP v = Util::createVector(scalar.getType(), n, n, true, scalar.getExtraParam());
    if (!v) throw RuntimeException("Can't create a vector of type " + Util::getDataTypeString(scalar.getType()));
    if (n > 0) v->fill(0, n, scalar.getValue());
    return v;
}

template <class B>
inline void fill(B* buf, int len, B v) {
    for (int i = 0; i < len; ++i) buf[i] = v;
}

}  // namespace

template <class T>
AbstractScalar<T>::~AbstractScalar() = default;

// Null is one reserved value of T, not a flag, so any stored value equal to nullOf<T>() reads as
// null however it got there.
template <class T>
bool AbstractScalar<T>::isNull() const {
    return val_ == nullOf<T>();
}

template <class T>
void AbstractScalar<T>::setNull() {
    val_ = nullOf<T>();
}

// These single reads round a floating T, while getIndex, getFloat, getDouble and the bulk reads
// convert by truncation: a DOUBLE 2.7 answers getInt() with 3 but getInt(start, len, buf) fills 2.
#define QRN_READ(U, NAME)                                                         \
    template <class T>                                                            \
    U AbstractScalar<T>::NAME() const {                                           \
        if (isNull()) return nullOf<U>();                                         \
        if constexpr (std::is_floating_point_v<T>) return roundValue<U>(val_);    \
        else return convertValue<U>(val_);                                        \
    }
QRN_READ(char, getChar)
QRN_READ(short, getShort)
QRN_READ(int, getInt)
QRN_READ(long long, getLong)
#undef QRN_READ

template <class T>
char AbstractScalar<T>::getBool() const {
    // Any non-zero value is true, 0.5 included; -0.0 equals 0 and is false.
    if (isNull()) return BOOL_NULL;
    return val_ != 0 ? 1 : 0;
}

template <class T>
INDEX AbstractScalar<T>::getIndex() const {
    return isNull() ? INDEX_NULL : convertValue<INDEX>(val_);
}

template <class T>
float AbstractScalar<T>::getFloat() const {
    return isNull() ? FLOAT_NULL : convertValue<float>(val_);
}

template <class T>
double AbstractScalar<T>::getDouble() const {
    return isNull() ? DOUBLE_NULL : convertValue<double>(val_);
}

// Null is tested in the source's own width before converting: setInt with INT's null makes even a
// DOUBLE scalar null, while a non-null source goes through convertValue, so setDouble(2.9) on an
// INT scalar stores 2.
#define QRN_WRITE(S, NAME)                                 \
    template <class T>                                     \
    void AbstractScalar<T>::NAME(S val) {                  \
        if (val == nullOf<S>()) setNull();                 \
        else val_ = convertValue<T>(val);                  \
    }
// setBool and setChar share the char signature and setIndex takes an int, so each tests its source
// against that width's null.
QRN_WRITE(char, setBool)
QRN_WRITE(char, setChar)
QRN_WRITE(short, setShort)
QRN_WRITE(int, setInt)
QRN_WRITE(long long, setLong)
QRN_WRITE(int, setIndex)
QRN_WRITE(float, setFloat)
QRN_WRITE(double, setDouble)
#undef QRN_WRITE

// ---- bulk reads: the read rule (truncating) for every width ----

#define QRN_BULK(U, NAME, VALUE)                                                           \
    template <class T>                                                                     \
    bool AbstractScalar<T>::NAME(INDEX, int len, U* buf) const {                           \
        fill<U>(buf, len, VALUE);                                                          \
        return true;                                                                       \
    }                                                                                      \
    template <class T>                                                                     \
    bool AbstractScalar<T>::NAME(const INDEX*, int len, U* buf) const {                    \
        fill<U>(buf, len, VALUE);                                                          \
        return true;                                                                       \
    }
#define QRN_READ_RULE(U) (isNull() ? nullOf<U>() : convertValue<U>(val_))
QRN_BULK(char, isNull, isNull() ? 1 : 0)
QRN_BULK(char, isValid, isNull() ? 0 : 1)
QRN_BULK(char, getBool, getBool())
QRN_BULK(char, getChar, QRN_READ_RULE(char))
QRN_BULK(short, getShort, QRN_READ_RULE(short))
QRN_BULK(int, getInt, QRN_READ_RULE(int))
QRN_BULK(long long, getLong, QRN_READ_RULE(long long))
QRN_BULK(INDEX, getIndex, getIndex())
QRN_BULK(float, getFloat, getFloat())
QRN_BULK(double, getDouble, getDouble())
#undef QRN_BULK

#define QRN_CONST(U, NAME, VALUE)                                                          \
    template <class T>                                                                     \
    const U* AbstractScalar<T>::NAME(INDEX, int len, U* buf) const {                       \
        fill<U>(buf, len, VALUE);                                                          \
        return buf;                                                                        \
    }
QRN_CONST(char, getBoolConst, getBool())
QRN_CONST(char, getCharConst, QRN_READ_RULE(char))
QRN_CONST(short, getShortConst, QRN_READ_RULE(short))
QRN_CONST(int, getIntConst, QRN_READ_RULE(int))
QRN_CONST(long long, getLongConst, QRN_READ_RULE(long long))
QRN_CONST(INDEX, getIndexConst, getIndex())
QRN_CONST(float, getFloatConst, getFloat())
QRN_CONST(double, getDoubleConst, getDouble())
#undef QRN_CONST
#undef QRN_READ_RULE

// ---- range writes: one element only, by the write rule ----

#define QRN_RANGE_WRITE(S, NAME)                                          \
    template <class T>                                                    \
    bool AbstractScalar<T>::NAME(INDEX, int len, const S* buf) {          \
        if (len != 1) return false;                                       \
        if (buf[0] == nullOf<S>()) setNull();                             \
        else val_ = convertValue<T>(buf[0]);                              \
        return true;                                                      \
    }
QRN_RANGE_WRITE(char, setBool)
QRN_RANGE_WRITE(char, setChar)
QRN_RANGE_WRITE(short, setShort)
QRN_RANGE_WRITE(int, setInt)
QRN_RANGE_WRITE(long long, setLong)
QRN_RANGE_WRITE(float, setFloat)
QRN_RANGE_WRITE(double, setDouble)
#undef QRN_RANGE_WRITE

// ---- decimals ----

template <class T>
template <class U>
bool AbstractScalar<T>::getDecimal(INDEX, int len, int scale, U* buf) const {
    using namespace decimal_math;
    // A scale outside 0..maxScale<U>() answers false and leaves buf untouched; otherwise all len
    // positions receive the same converted value.
    if (scale < 0 || scale > maxScale<U>()) return false;
    U r;
    if (isNull()) {
        r = decimal_math::nullOf<U>();
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!fromFloating<U>(val_, scale, r)) return false;
    } else {
        // Comparing v with maxOf<U>() / p before multiplying keeps the test from overflowing; with
        // p = 100 and a maximum of 2147483647 the limit is 21474836, so 12 becomes 1200 and
        // 21474837 answers false.
        const int128 p = pow10(scale);
        const int128 limit = maxOf<U>() / p;
        const int128 v = val_;
        if (v > limit || v < -limit) return false;
        r = static_cast<U>(v * p);
    }
    fill<U>(buf, len, r);
    return true;
}

template <class T>
template <class U>
bool AbstractScalar<T>::setDecimal(INDEX, int len, int scale, const U* buf) {
    using namespace decimal_math;
    // Only one element can be written; any other len or a bad scale answers false and leaves the
    // value unchanged.
    if (len != 1 || scale < 0 || scale > maxScale<U>()) return false;
    const U raw = buf[0];
    if (raw == decimal_math::nullOf<U>()) {
        setNull();
        return true;
    }
    if constexpr (std::is_floating_point_v<T>) {
        val_ = toFloating<T>(raw, scale);
    } else {
        // The quotient is checked against T's range and against T's own null, because storing a
        // value equal to nullOf<T>() would read back as null; raw 5000000 at scale 1 gives 500000,
        // which a SHORT scalar refuses.
        const int128 q = divRound(raw, pow10(scale));
        if (q < std::numeric_limits<T>::min() || q > std::numeric_limits<T>::max() ||
            static_cast<T>(q) == qrn::nullOf<T>())
            return false;
        val_ = static_cast<T>(q);
    }
    return true;
}

// The single-value getters start r at 0 and ignore getDecimal's answer, so a refused conversion
// reads as 0; index and start are passed on but getDecimal ignores them.
#define QRN_DECIMAL(U, BITS)                                                                   \
    template <class T>                                                                         \
    U AbstractScalar<T>::getDecimal##BITS(int scale) const {                                   \
        return getDecimal##BITS(0, scale);                                                     \
    }                                                                                          \
    template <class T>                                                                         \
    U AbstractScalar<T>::getDecimal##BITS(INDEX index, int scale) const {                      \
        U r = 0;                                                                               \
        getDecimal##BITS(index, 1, scale, &r);                                                 \
        return r;                                                                              \
    }                                                                                          \
    template <class T>                                                                         \
    bool AbstractScalar<T>::getDecimal##BITS(INDEX start, int len, int scale, U* buf) const {  \
        return getDecimal<U>(start, len, scale, buf);                                          \
    }                                                                                          \
    template <class T>                                                                         \
    bool AbstractScalar<T>::getDecimal##BITS(const INDEX*, int len, int scale, U* buf) const { \
        return getDecimal<U>(0, len, scale, buf);                                              \
    }                                                                                          \
    template <class T>                                                                         \
    const U* AbstractScalar<T>::getDecimal##BITS##Const(INDEX start, int len, int scale,       \
                                                         U* buf) const {                       \
        return getDecimal##BITS##Buffer(start, len, scale, buf);                               \
    }                                                                                          \
    template <class T>                                                                         \
    U* AbstractScalar<T>::getDecimal##BITS##Buffer(INDEX start, int len, int scale,            \
                                                    U* buf) const {                            \
        getDecimal<U>(start, len, scale, buf);                                                 \
        return buf;                                                                            \
    }                                                                                          \
    template <class T>                                                                         \
    void AbstractScalar<T>::setDecimal##BITS(INDEX index, int scale, U val) {                  \
        setDecimal##BITS(index, 1, scale, &val);                                               \
    }                                                                                          \
    template <class T>                                                                         \
    bool AbstractScalar<T>::setDecimal##BITS(INDEX start, int len, int scale, const U* buf) {  \
        return setDecimal<U>(start, len, scale, buf);                                          \
    }
QRN_DECIMAL(int, 32)
QRN_DECIMAL(long long, 64)
QRN_DECIMAL(int128, 128)
#undef QRN_DECIMAL

// ---- operations with another value ----

namespace {
// The other value read by the category rule, converted to T.
template <class T>
T readByCategory(const ConstantSP& value, DATA_CATEGORY category) {
    // FLOATING reads the other value through getDouble; every other category reads it through
    // getLong, then convertValue narrows it to T.
    if (category == FLOATING) return convertValue<T>(value->getDouble());
    return convertValue<T>(value->getLong());
}
}  // namespace

template <class T>
int AbstractScalar<T>::compare(INDEX, const ConstantSP& target) const {
    // Null sorts before every non-null value and two nulls compare equal; only then is the target
    // read, by this scalar's category.
    if (isNull()) return target->isNull() ? 0 : -1;
    if (target->isNull()) return 1;
    const T x = readByCategory<T>(target, getCategory());
    if (val_ == x) return 0;
    return val_ < x ? -1 : 1;
}

template <class T>
bool AbstractScalar<T>::assign(const ConstantSP& value) {
    // Always answers true; the value is read by this scalar's category, so an integral scalar
    // takes getLong and keeps its low bits.
    if (value->isNull(0)) setNull();
    else val_ = readByCategory<T>(value, getCategory());
    return true;
}

// A null filler leaves the scalar null: reading it by the category rule
// would turn the null into 0 (the low bits of a null LONG).
template <class T>
void AbstractScalar<T>::nullFill(const ConstantSP& value) {
    // The filler is read by its own category, so a DOUBLE 2.9 filling an INT scalar goes through
    // getDouble and stores 2.
    if (isNull() && !value->isNull()) val_ = readByCategory<T>(value, value->getCategory());
}

template <class T>
bool AbstractScalar<T>::set(INDEX, const ConstantSP& value, INDEX valueIndex) {
    // The getter of T's width does the conversion and no null test is made here; whatever that
    // getter answers is stored as is. A char-backed scalar reads getBool when its type is BOOL,
    // getChar otherwise.
    if constexpr (std::is_same_v<T, char>)
        val_ = getType() == DT_BOOL ? value->getBool(valueIndex) : value->getChar(valueIndex);
    else if constexpr (std::is_same_v<T, short>) val_ = value->getShort(valueIndex);
    else if constexpr (std::is_same_v<T, int>) val_ = value->getInt(valueIndex);
    else if constexpr (std::is_same_v<T, long long>) val_ = value->getLong(valueIndex);
    else if constexpr (std::is_same_v<T, float>) val_ = value->getFloat(valueIndex);
    else val_ = value->getDouble(valueIndex);
    return true;
}

template <class T>
bool AbstractScalar<T>::add(INDEX, int, long long inc) {
    // A null scalar stays null and answers false. Integral sums are done in the unsigned type of
    // the same width, so overflow wraps: a CHAR 100 plus 200 gives 44.
    if (isNull()) return false;
    if constexpr (std::is_floating_point_v<T>) {
        val_ += static_cast<T>(inc);
    } else {
        using U = std::make_unsigned_t<T>;
        val_ = static_cast<T>(static_cast<U>(static_cast<U>(val_) + static_cast<U>(inc)));
    }
    return true;
}

template <class T>
bool AbstractScalar<T>::add(INDEX, int, double inc) {
    if (isNull()) return false;
    // The sum is formed in double and converted back, so an INT 5 plus 2.7 stores 7, truncated,
    // and a sum past INT's range stores INT_MIN.
    val_ = convertValue<T>(static_cast<double>(val_) + inc);
    return true;
}

template <class T>
ConstantSP AbstractScalar<T>::get(const ConstantSP& index) const {
    // A scalar index answers a copy of this value; a vector, pair or matrix index answers
    // index->size() copies whatever its elements hold; any other form throws.
    switch (index->getForm()) {
        case DF_SCALAR:
            return getValue();
        case DF_VECTOR:
        case DF_PAIR:
        case DF_MATRIX:
            return repeatScalar(*this, index->size());
        default:
            throw RuntimeException("Scalar get only support index scalar and index vector yet.");
    }
}

namespace {

// Digits the lexer reads back as the same floating value: the shortest that round-trip, with a point
// where a bare integer would read back as an INT; empty for what no literal writes (inf, nan).
template <class F>
std::string floatingLiteral(F x, const char* suffix) {
    char buf[64];
    // With no precision given, std::to_chars writes the shortest text that reads back to the same
    // value, e.g. 0.1 as "0.1" and 3.0 as "3".
    auto r = std::to_chars(buf, buf + sizeof(buf), x);
    std::string text(buf, r.ptr);
    // Any other character, as in "inf" or "nan", means no literal: the empty answer makes
    // getScript fall back to getString.
    if (text.find_first_not_of("-0123456789.e+") != std::string::npos) return std::string();
    // Only a suffix-less DOUBLE gets ".0": 3.0 becomes "3.0" while FLOAT 3.0 becomes "3f";
    // exponent forms like "1e+20" already read back as floating.
    if (text.find_first_of(".e") == std::string::npos && !*suffix) text += ".0";
    return text + suffix;
}

}  // namespace

// The literal of the scalar's own type: a suffix where a bare number would read back as an INT or a
// DOUBLE (built meta-code is compiled from this text). A LONG is written bare, as code built from
// Python's integers shows it: the lexer reads a number past INT's range as a LONG.
template <class T>
std::string AbstractScalar<T>::getScript() const {
    if (!isNull()) {
        std::string text;
        switch (getType()) {
            // CHAR is written as its code with "c", so 'A' gives "65c"; SHORT uses "h"; INT, LONG,
            // BOOL and every other type fall to getString.
            case DT_CHAR: return std::to_string(int(getChar())) + "c";
            case DT_SHORT: return std::to_string(getLong()) + "h";
            case DT_FLOAT: text = floatingLiteral(getFloat(), "f"); break;
            case DT_DOUBLE: text = floatingLiteral(getDouble(), ""); break;
            default: break;
        }
        return text.empty() ? getString() : text;
    }
    // A null is written as "00" followed by the type's symbol.
    std::string s = "00";
    s += Util::getDataTypeSymbol(getType());
    return s;
}

template <class T>
std::string AbstractScalar<T>::getScript(Heap* heap) const {
    // The heap form writes getString(heap) and adds no suffix.
    if (!isNull()) return getString(heap);
    std::string s = "00";
    s += Util::getDataTypeSymbol(getType());
    return s;
}

template <class T>
int AbstractScalar<T>::serialize(char* buf, int bufSize, INDEX, int offset, int& numElement,
                                 int& partial) const {
    // offset counts bytes of val_ sent by earlier calls; a buffer too small takes what fits and
    // partial records where to resume: a LONG with bufSize 5 sends 5 bytes with partial 5, then a
    // call at offset 5 sends the last 3 with numElement 1. An offset past sizeof(T) answers -1.
    const int n = static_cast<int>(sizeof(T)) - offset;
    if (n < 0) return -1;
    const char* src = reinterpret_cast<const char*>(&val_) + offset;
    if (bufSize < n) {
        std::memcpy(buf, src, bufSize);
        numElement = 0;
        partial = offset + bufSize;
        return bufSize;
    }
    std::memcpy(buf, src, n);
    numElement = 1;
    partial = 0;
    return n;
}

template <class T>
int AbstractScalar<T>::serialize(const ByteArrayCodeBufferSP& buffer) const {
    // Eight bytes hold every T instantiated here, so the call below always completes in one piece.
    char bytes[8];
    int done = 0, partial = 0;
    const int n = serialize(bytes, sizeof(bytes), 0, 0, done, partial);
    return writeScalarCode(*buffer, getType(), bytes, n);
}

template <class T>
uint64_t AbstractScalar<T>::hash() const {
    return hashing::hashElement(val_);  // 0.0 and -0.0 compare equal, so they hash alike
}

template <class T>
bool AbstractScalar<T>::equal(const ConstantSP& other) const {
    // The form and the exact type must match, so an INT 1 is not equal to a LONG 1 even though
    // compare would answer 0.
    if (!other || other->getForm() != DF_SCALAR || other->getType() != getType()) return false;
    return compare(0, other) == 0;
}

template <class T>
DATA_TYPE AbstractScalar<T>::getRawType() const {
    // A type stored in T other than BOOL reports T's plain type.
    if constexpr (std::is_same_v<T, char>) return getType() == DT_BOOL ? DT_BOOL : DT_CHAR;
    else if constexpr (std::is_same_v<T, short>) return DT_SHORT;
    else if constexpr (std::is_same_v<T, int>) return DT_INT;
    else if constexpr (std::is_same_v<T, long long>) return DT_LONG;
    else if constexpr (std::is_same_v<T, float>) return DT_FLOAT;
    else return DT_DOUBLE;
}

// Member definitions live in this file, so each backing type is instantiated here; a scalar of any
// other T would not link.
template class AbstractScalar<char>;
template class AbstractScalar<short>;
template class AbstractScalar<int>;
template class AbstractScalar<long long>;
template class AbstractScalar<float>;
template class AbstractScalar<double>;

// Explicit instantiation of a class does not instantiate its member templates, so getDecimal and
// setDecimal are instantiated for every decimal width on every backing type.
#define QRN_DECIMAL_MEMBERS(T)                                                               \
    template bool AbstractScalar<T>::getDecimal<int>(INDEX, int, int, int*) const;           \
    template bool AbstractScalar<T>::getDecimal<long long>(INDEX, int, int, long long*) const; \
    template bool AbstractScalar<T>::getDecimal<int128>(INDEX, int, int, int128*) const;     \
    template bool AbstractScalar<T>::setDecimal<int>(INDEX, int, int, const int*);           \
    template bool AbstractScalar<T>::setDecimal<long long>(INDEX, int, int, const long long*); \
    template bool AbstractScalar<T>::setDecimal<int128>(INDEX, int, int, const int128*);
QRN_DECIMAL_MEMBERS(char)
QRN_DECIMAL_MEMBERS(short)
QRN_DECIMAL_MEMBERS(int)
QRN_DECIMAL_MEMBERS(long long)
QRN_DECIMAL_MEMBERS(float)
QRN_DECIMAL_MEMBERS(double)
#undef QRN_DECIMAL_MEMBERS

}  // namespace qrn
