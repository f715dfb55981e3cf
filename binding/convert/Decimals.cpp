// decimal.Decimal values to raw engine decimals, digit by digit in integer
// arithmetic: no floating point, so all 38 digits are exact.
#include "convert/Decimals.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "DecimalScalar.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

// Type codes of 64 and above are first reduced by 64, so an array type gets the same limit as its
// element type; any code other than the 32- and 64-bit decimals gets 38.
int maxDecimalScale(int type) {
    switch (type >= 64 ? type - 64 : type) {
        case qrn::DT_DECIMAL32: return 9;
        case qrn::DT_DECIMAL64: return 18;
        default: return 38;
    }
}

// A spec without a scale (kNoScale) is not checked; otherwise, for example, scale 19 for a 64-bit
// decimal throws because its range is 0 to 18.
void checkDecimalScale(TypeSpec spec) {
    if (spec.scale == kNoScale) return;
    int max = maxDecimalScale(spec.type);
    if (spec.scale < 0 || spec.scale > max)
        throw BindDataException("Scale out of bounds (valid range: [0, " + std::to_string(max) +
                                "], but get: " + std::to_string(spec.scale) + ")");
}

// The 39 powers 10^0 to 10^38 are built once on first call; 10^38 still fits a signed 128-bit
// integer, and .at throws for n outside 0..38.
__int128 powerOfTen128(int n) {
    static const auto table = [] {
        std::vector<__int128> t(39);
        t[0] = 1;
        for (int i = 1; i < 39; ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    return table.at(n);
}

// raw is narrowed by a cast to the width's own integer type, so the caller must keep it inside
// that type's range.
qrn::ConstantSP createDecimalScalar(int type, int scale, __int128 raw) {
    switch (type) {
        case qrn::DT_DECIMAL32: return qrn::ConstantSP(new qrn::Decimal32(scale, static_cast<int>(raw)));
        case qrn::DT_DECIMAL64: return qrn::ConstantSP(new qrn::Decimal64(scale, static_cast<long long>(raw)));
        default: return qrn::ConstantSP(new qrn::Decimal128(scale, raw));
    }
}

namespace {

template <class T>
constexpr T nullRaw() {
    return qrn::nullOf<T>();
}

// For 16-byte types this is the complement of the null raw; with the null at the minimum, that is
// the largest positive value. Narrower widths use the integer type's own maximum.
template <class T>
constexpr T maxRaw() {
    if constexpr (sizeof(T) == 16) return ~nullRaw<T>();
    else return std::numeric_limits<T>::max();
}

// CPython's C Decimal: the object header, then libmpdec's mpd_t, then the
// words of a small coefficient (base 10^19). Only read after a check of the
// type's size and of sample values against as_tuple(); a build whose Decimal
// differs takes the as_tuple() road for every value.
struct MpdView {
    uint8_t flags;
    int64_t exp;
    int64_t digits;
    // The number of coefficient words in use; readParts accepts only 1 to 3.
    int64_t len;
    int64_t alloc;
    // Coefficient words with the least significant first: readParts walks from data[len-1] down to
    // data[0].
    uint64_t* data;
};
struct PyDecView {
    PyObject_HEAD
    Py_hash_t hash;
    MpdView dec;
    // Inline room for a small coefficient; it only matters because sizeof(PyDecView) must equal
    // the type's tp_basicsize before any value is read.
    uint64_t words[4];
};
constexpr uint8_t kMpdNegative = 1;
constexpr uint8_t kMpdSpecial = 2 | 4 | 8;  // infinity, NaN, signalling NaN
// Each coefficient word holds 19 decimal digits, so a word is below 10^19.
constexpr unsigned long long kMpdRadix = 10000000000000000000ull;

// Sign, exponent and coefficient of a finite Decimal of at most 38 digits.
struct DecimalParts {
    bool negative;
    long long exponent;
    unsigned __int128 coefficient;
};

enum PartsRead { PR_FINITE, PR_SPECIAL, PR_OTHER };

// Callers must first know that obj is an exact Decimal with this layout, because the fields are
// read through a plain cast.
PartsRead readParts(PyObject* obj, DecimalParts& parts) {
    const auto* d = reinterpret_cast<const PyDecView*>(obj);
    // NaN and infinities return before the coefficient is read, so their words are never used.
    if (d->dec.flags & kMpdSpecial) return PR_SPECIAL;
    const int64_t len = d->dec.len;
    // At most 38 digits keeps the rebuilt coefficient below 10^38, so the loop below cannot
    // overflow 128 bits. Example: 1234567890123456789012 has data[1]=123 and
    // data[0]=4567890123456789012, which rebuilds as 123*10^19+4567890123456789012.
    if (d->dec.digits > 38 || len < 1 || len > 3 || d->dec.data == nullptr) return PR_OTHER;
    unsigned __int128 c = 0;
    for (int64_t i = len - 1; i >= 0; --i) c = c * kMpdRadix + d->dec.data[i];
    parts.negative = (d->dec.flags & kMpdNegative) != 0;
    parts.exponent = d->dec.exp;
    parts.coefficient = c;
    return PR_FINITE;
}

// Whether this interpreter's Decimal is laid out as PyDecView: checked once
// against as_tuple() of sample values. Under the interpreter lock, so no
// guarded static (the check calls Python, which may let another thread run).
bool decimalLayoutKnown() {
    // -1 means not yet checked; after the first call it holds 1 or 0 for the rest of the process,
    // so a failed check sends every value through as_tuple().
    static int known = -1;
    if (known < 0) known = [] {
        try {
            const PyObjs& o = pyObjs();
            auto* type = reinterpret_cast<PyTypeObject*>(o.decimalType.ptr());
            // The size is compared before any sample is read, so a build with a larger or
            // variable-size Decimal is refused without reading its memory.
            if (type->tp_basicsize != static_cast<Py_ssize_t>(sizeof(PyDecView)) || type->tp_itemsize != 0) return false;
            // The samples cover zero, negative zero, positive and negative exponents, and
            // coefficients of one and two words up to 38 digits.
            const char* samples[] = {"0", "-0", "1", "-1.5", "123.456", "1E+5", "-7E-30", "0.00000001",
                                     "1234567890123456789", "-12345678901234567890", "1E+30",
                                     "99999999999999999999999999999999999999", "-1234567890.1234567890123456789012345678"};
            for (const char* text : samples) {
                py::object d = o.decimalType(py::str(text));
                DecimalParts parts;
                if (readParts(d.ptr(), parts) != PR_FINITE) return false;
                py::object t = d.attr("as_tuple")();
                unsigned __int128 c = 0;
                // as_tuple() gives the digits in base 10 with the most significant first, so they
                // are rebuilt here for comparison with the word-based coefficient.
                for (py::handle digit : py::tuple(t.attr("digits"))) c = c * 10 + digit.cast<int>();
                if (c != parts.coefficient || t.attr("exponent").cast<long long>() != parts.exponent ||
                    (t.attr("sign").cast<int>() != 0) != parts.negative)
                    return false;
            }
            // The special values must also be recognised by their flags; otherwise a NaN would be
            // read as a finite number.
            for (const char* text : {"NaN", "-Infinity", "sNaN"}) {
                DecimalParts parts;
                if (readParts(o.decimalType(py::str(text)).ptr(), parts) != PR_SPECIAL) return false;
            }
            return true;
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }() ? 1 : 0;
    return known == 1;
}

// Only the exact Decimal type passes; subclasses fail here and are converted through as_tuple().
inline bool isPlainDecimal(PyObject* obj) {
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(pyObjs().decimalType.ptr()) && decimalLayoutKnown();
}

unsigned __int128 typeLimit(int type) {
    switch (type) {
        case qrn::DT_DECIMAL32: return static_cast<unsigned __int128>(std::numeric_limits<int>::max());
        case qrn::DT_DECIMAL64: return static_cast<unsigned __int128>(std::numeric_limits<long long>::max());
        // For 128 bits this is the complement of the null raw, the largest positive raw value.
        default: return static_cast<unsigned __int128>(~qrn::nullOf<__int128>());
    }
}

// |value| * 10^shift (or cut by 10^-shift) within limit.
inline bool moveMagnitude(unsigned __int128 magnitude, long long shift, unsigned __int128 limit,
                          unsigned __int128& out) {
    static const auto powers = [] {
        std::vector<unsigned __int128> t(39);
        t[0] = 1;
        for (int i = 1; i < 39; ++i) t[i] = t[i - 1] * 10;
        return t;
    }();
    // A zero coefficient never overflows, whatever the shift, as in Decimal("0E+100"). A nonzero
    // value times 10^39 or more always exceeds 128 bits.
    if (shift > 0) {
        if (magnitude != 0 && (shift > 38 || __builtin_mul_overflow(magnitude, powers[shift], &magnitude))) return false;
    } else if (shift < 0) {
        // The magnitude is below 10^39, so dividing by 10^39 or more always gives zero.
        if (shift < -38) {
            magnitude = 0;
        } else {
            // The division cuts toward zero. Example: 123.456 (coefficient 123456, exponent -3) at
            // scale 2 has shift -1 and gives 12345.
            const unsigned __int128 p = powers[-shift];
            // Most values and powers fit 64 bits, whose division is far cheaper.
            if ((magnitude >> 64) == 0 && (p >> 64) == 0)
                magnitude = static_cast<unsigned long long>(magnitude) / static_cast<unsigned long long>(p);
            else
                magnitude /= p;
        }
    }
    // The limit is checked after the move, so a value that is cut down by a negative shift can
    // still fit.
    if (magnitude > limit) return false;
    out = magnitude;
    return true;
}

template <class T>
T toDecimalRaw(py::handle obj, bool& nullOut, int scale) {
    // The fast path needs a target scale; with kNoScale every value goes through the digit walk
    // below, which keeps all its digits.
    if (scale != kNoScale && isPlainDecimal(obj.ptr())) {
        DecimalParts parts;
        switch (readParts(obj.ptr(), parts)) {
            case PR_SPECIAL: nullOut = true; return nullRaw<T>();
            case PR_FINITE: {
                // The width is mapped to its decimal type only to choose the limit; the limit
                // equals the positive maximum, so negating the value cannot overflow.
                constexpr int type = sizeof(T) == 4 ? qrn::DT_DECIMAL32 : sizeof(T) == 8 ? qrn::DT_DECIMAL64 : qrn::DT_DECIMAL128;
                unsigned __int128 m;
                if (!moveMagnitude(parts.coefficient, parts.exponent + scale, typeLimit(type), m))
                    throw BindDataException("Decimal math overflow.");
                T value = static_cast<T>(m);
                return parts.negative ? -value : value;
            }
            case PR_OTHER: break;
        }
    }
    py::object t = obj.attr("as_tuple")();
    py::object exponent = t.attr("exponent");
    // A NaN or infinity has a string exponent in as_tuple(), so it becomes the null raw value and
    // the caller's null flag is set.
    if (PyUnicode_Check(exponent.ptr())) {
        nullOut = true;
        return nullRaw<T>();
    }
    int sign = t.attr("sign").cast<int>();
    py::tuple digits = t.attr("digits");
    long long n = static_cast<long long>(digits.size());
    long long e = exponent.cast<long long>();
    // The number of digit positions at the target scale. Example: digits (1,5) with exponent -1 at
    // scale 4 gives 2-1+4=5 positions, which is 15 followed by three zeros (15000). With kNoScale
    // the exponent is ignored and every digit is kept.
    long long positions = scale == kNoScale ? n : n + e + scale;
    using U = std::conditional_t<sizeof(T) == 16, unsigned __int128, unsigned long long>;
    const U limit = static_cast<U>(maxRaw<T>());
    U acc = 0;
    for (long long i = 0; i < positions; ++i) {
        // The check comes before the multiplication so that acc*10 cannot wrap; positions past the
        // digits only append zeros.
        if (acc > limit / 10) throw BindDataException("Decimal math overflow.");
        acc *= 10;
        if (i < n) {
            acc += PyLong_AsLong(PyTuple_GET_ITEM(digits.ptr(), i));
            if (acc > limit) throw BindDataException("Decimal math overflow.");
        }
    }
    // When the value lies wholly below the scale, it is 0. Example: 0.001 at scale 2 gives 1-3+2=0
    // positions.
    if (positions <= 0) return 0;
    T value = static_cast<T>(acc);
    return sign != 0 ? -value : value;
}

template <class T, class Sink>
bool fillDecimalColumn(py::handle array, long long end, long long start, TypeSpec spec, const Sink& sink,
                       const VectorInfo& info) {
    // An empty or reversed range never calls the sink and reports no null.
    if (start >= end) return false;
    const PyObjs& objs = pyObjs();
    // The array is copied into a list once, so rows are read by index with PyList_GET_ITEM; row
    // numbers must be positions in that list.
    py::object items = py::module_::import("builtins").attr("list")(array);
    // The buffer holds at most one batch, and each batch is at most 65535 rows.
    const long long batch = std::min<long long>(end, 65535);
    std::vector<T> buffer(batch);
    bool hasNull = false;
    long long row = start;
    while (row < end) {
        int count = static_cast<int>(std::min<long long>(batch, end - row));
        for (int k = 0; k < count; ++k, ++row) {
            py::handle x = PyList_GET_ITEM(items.ptr(), row);
            try {
                if (isPlainDecimal(x.ptr())) {
                    // Never null-like: straight to its digits.
                    buffer[k] = toDecimalRaw<T>(x, hasNull, spec.scale);
                } else if (isNullLike(x)) {
                    buffer[k] = nullRaw<T>();
                    hasNull = true;
                } else if (PyObject_IsInstance(x.ptr(), objs.decimalType.ptr()) == 1) {
                    buffer[k] = toDecimalRaw<T>(x, hasNull, spec.scale);
                } else {
                    // Any other object goes through the scalar conversion for the spec and must
                    // come back as exactly spec.type; it is then read at the spec's scale, or at 0
                    // when there is none.
                    ConstantSP v = Converter::toScalar(x, spec, true);
                    if (v->getType() != spec.type) throw BindDataException("wrong type");
                    if (v->isNull()) hasNull = true;
                    if constexpr (sizeof(T) == 4) buffer[k] = v->getDecimal32(spec.scaleOrZero());
                    else if constexpr (sizeof(T) == 8) buffer[k] = v->getDecimal64(spec.scaleOrZero());
                    else buffer[k] = v->getDecimal128(spec.scaleOrZero());
                }
            } catch (py::error_already_set&) {
                // Any Python or C++ error for a row becomes a value-type error that names the row
                // and the object's text.
                throwValueTypeError(row, pyText(x), getHelperTypeString(spec), info);
            } catch (std::exception&) {
                throwValueTypeError(row, pyText(x), getHelperTypeString(spec), info);
            }
        }
        // The same buffer is refilled for the next batch, so the sink must copy the values before
        // it returns.
        sink(buffer.data(), count);
    }
    return hasNull;
}

template <class T>
void appendRaw(const qrn::VectorSP& vector, const T* values, int count, int scale) {
    // New values are written from the old end, so existing rows stay unchanged.
    INDEX start = vector->size();
    // The flag is read before the resize; it is then combined with a scan of only the appended
    // rows, so earlier nulls are remembered without a rescan.
    bool flag = vector->getNullFlag();
    vector->resize(start + count);
    bool ok;
    if constexpr (sizeof(T) == 4) ok = vector->setDecimal32(start, count, scale, values);
    else if constexpr (sizeof(T) == 8) ok = vector->setDecimal64(start, count, scale, values);
    else ok = vector->setDecimal128(start, count, scale, values);
    if (!ok) throw BindDataException("Cannot append decimal values to a vector of type " +
                                     getHelperTypeString(vector->getType()) + ".");
    vector->setNullFlag(flag || vector->hasNull(start, count));
}

}  // namespace

DecimalRead readDecimalRaw(PyObject* obj, int scale, int type, __int128& raw) {
    DecimalParts parts;
    // Specials, subclasses, more than 38 digits or an unknown layout all give DR_OTHER, so the
    // caller can fall back to the slower path.
    if (!isPlainDecimal(obj) || readParts(obj, parts) != PR_FINITE) return DR_OTHER;
    unsigned __int128 m;
    if (!moveMagnitude(parts.coefficient, parts.exponent + scale, typeLimit(type), m)) return DR_OVERFLOW;
    raw = parts.negative ? -static_cast<__int128>(m) : static_cast<__int128>(m);
    return DR_DONE;
}

bool readDecimalScale(PyObject* obj, int& scale) {
    DecimalParts parts;
    if (!isPlainDecimal(obj)) return false;
    switch (readParts(obj, parts)) {
        // NaN and infinity have no scale of their own.
        case PR_SPECIAL: scale = kNoScale; return true;
        case PR_FINITE:
            // Exponents beyond an int take the as_tuple() road and its error.
            if (parts.exponent < -INT_MAX || parts.exponent > INT_MAX) return false;
            // Examples: exponent -3 (1.234) gives scale 3; 1E+5 gives scale 0.
            scale = parts.exponent >= 0 ? 0 : static_cast<int>(-parts.exponent);
            return true;
        default: return false;
    }
}

bool rescaleRaw(__int128 raw, int shift, int type, __int128& out) {
    const bool negative = raw < 0;
    // The magnitude is taken in unsigned arithmetic, so even the most negative 128-bit raw has a
    // defined magnitude; moveMagnitude then applies the type's limit.
    unsigned __int128 magnitude = negative ? ~static_cast<unsigned __int128>(raw) + 1 : static_cast<unsigned __int128>(raw);
    unsigned __int128 m;
    if (!moveMagnitude(magnitude, shift, typeLimit(type), m)) return false;
    out = negative ? -static_cast<__int128>(m) : static_cast<__int128>(m);
    return true;
}

int Converter::getDecimalScale(py::handle obj) {
    if (int scale; readDecimalScale(obj.ptr(), scale)) return scale;
    py::object e = obj.attr("as_tuple")().attr("exponent");
    // A string exponent means NaN or infinity.
    if (PyUnicode_Check(e.ptr())) return kNoScale;
    // A positive exponent (1E+2) is a whole number: scale 0, not a negative scale.
    return std::max(0, -e.cast<int>());
}

// The three widths share toDecimalRaw; only the raw integer type differs.
int Converter::toDecimal32(py::handle obj, bool& nullOut, int scale) { return toDecimalRaw<int>(obj, nullOut, scale); }
long long Converter::toDecimal64(py::handle obj, bool& nullOut, int scale) {
    return toDecimalRaw<long long>(obj, nullOut, scale);
}
__int128 Converter::toDecimal128(py::handle obj, bool& nullOut, int scale) {
    return toDecimalRaw<__int128>(obj, nullOut, scale);
}

// One instance of fillDecimalColumn per raw width, each exposed under its own name.
bool fillDecimal32Column(py::handle array, long long end, long long start, TypeSpec spec,
                         const DecimalSink<int>& sink, const VectorInfo& info) {
    return fillDecimalColumn<int>(array, end, start, spec, sink, info);
}
bool fillDecimal64Column(py::handle array, long long end, long long start, TypeSpec spec,
                         const DecimalSink<long long>& sink, const VectorInfo& info) {
    return fillDecimalColumn<long long>(array, end, start, spec, sink, info);
}
bool fillDecimal128Column(py::handle array, long long end, long long start, TypeSpec spec,
                          const DecimalSink<__int128>& sink, const VectorInfo& info) {
    return fillDecimalColumn<__int128>(array, end, start, spec, sink, info);
}

// One overload per raw width, each forwarding to appendRaw.
void appendRawDecimals(const qrn::VectorSP& vector, const int* values, int count, int scale) {
    appendRaw(vector, values, count, scale);
}
void appendRawDecimals(const qrn::VectorSP& vector, const long long* values, int count, int scale) {
    appendRaw(vector, values, count, scale);
}
void appendRawDecimals(const qrn::VectorSP& vector, const __int128* values, int count, int scale) {
    appendRaw(vector, values, count, scale);
}

}  // namespace converter
