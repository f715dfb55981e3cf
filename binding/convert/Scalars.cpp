// Python scalars to engine scalars: a fixed sequence of kind tests against
// cached types, then one converter per kind that builds the requested type
// (or the kind's default).

#include <pybind11/numpy.h>

#include <cfloat>
#include <cmath>

#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "TypeTraits.h"
#include "ValueText.h"
#include "convert/Converter.h"

#include <datetime.h>

#include "convert/Decimals.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Turns a single Python value into an engine scalar of a requested TypeSpec, or of a per-kind
// default type when the spec is unknown. toScalar tests the value in a fixed order: wrapped engine
// values, None, bool, int, float, str, exact datetime64 scalars, bytes, decimal.Decimal, the
// cached NaT type, datetime objects, the cached NA type, and last NumPy scalars matched by dtype.
// Each kind feeds one of the toScalar_* converters or a local helper. These walk the target types
// from widest to narrowest, checking range before each narrowing, and throw a refusal or an
// out-of-range error when nothing fits. Cached Python types come from pyObjs(), and the datetime C
// API is loaded on demand before any datetime check.
[[noreturn]] void refuse(const std::string& source, TypeSpec spec) {
    throw BindDataException("Cannot convert " + source + " to " + getHelperTypeString(spec) + ".");
}

// Unlike refuse, this means the target type is acceptable but the value does not fit. It is
// reported as a RangeRefusal carrying the same source and type text.
[[noreturn]] void outOfRange(const std::string& source, TypeSpec spec) {
    throw RangeRefusal(source, getHelperTypeString(spec));
}

// Replaces the type only when the spec is unknown; the scale is left as it was.
TypeSpec withDefault(TypeSpec spec, int type) {
    if (spec.unknown()) spec.type = type;
    return spec;
}

bool isDecimalType(int type) {
    return type == qrn::DT_DECIMAL32 || type == qrn::DT_DECIMAL64 || type == qrn::DT_DECIMAL128;
}

// A whole number v as a decimal of the type spec; empty when it does not fit
// (unscaled: v is already the raw value).
ConstantSP decimalFromInteger(TypeSpec spec, __int128 v, bool unscaled) {
    checkDecimalScale(spec);
    int scale = spec.scaleOrZero();
    __int128 raw = v;
    // Unless unscaled, v is multiplied by powerOfTen128(scale) in 128 bits, and an overflow there
    // returns empty. Example: v=5 with scale 2 gives raw 500.
    if (!unscaled && __builtin_mul_overflow(v, powerOfTen128(scale), &raw)) return ConstantSP();
    switch (spec.type) {
        case qrn::DT_DECIMAL32:
            // When scaled, the type's minimum itself is rejected too, so the accepted range is
            // symmetric. An unscaled raw value may equal the minimum.
            if (raw < INT_MIN || raw > INT_MAX || (!unscaled && raw == INT_MIN)) return ConstantSP();
            break;
        case qrn::DT_DECIMAL64:
            if (raw < LLONG_MIN || raw > LLONG_MAX || (!unscaled && raw == LLONG_MIN)) return ConstantSP();
            break;
        // Any other type, DECIMAL128 included, has no bound here beyond the multiply check.
        default: break;
    }
    return createDecimalScalar(spec.type, scale, raw);
}

// A decimal of the type spec assigned from a floating value; empty when refused.
ConstantSP decimalFromFloating(TypeSpec spec, double x) {
    checkDecimalScale(spec);
    int scale = spec.scaleOrZero();
    long double scaled = static_cast<long double>(x) * static_cast<long double>(powerOfTen128(scale));
    // Scaled in long double, then std::round rounds halves away from zero. Example: scale 0 turns
    // 2.5 into 3 and -2.5 into -3.
    long double rounded = std::round(scaled);
    long double limit = spec.type == qrn::DT_DECIMAL32 ? 2147483647.0L
                        : spec.type == qrn::DT_DECIMAL64 ? 9223372036854775807.0L
                                                         : 1.7014118346046923e38L;
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(std::fabs(rounded) <= limit)) return ConstantSP();
    return createDecimalScalar(spec.type, scale, static_cast<__int128>(rounded));
}

// Builds the 32-bit-backed engine scalar for the listed types from the raw count. Any other type
// returns empty, so callers can chain on to the next candidate.
ConstantSP makeInt32Typed(int type, int v) {
    switch (type) {
        case qrn::DT_INT: return ConstantSP(new qrn::Int(v));
        case qrn::DT_DATE: return ConstantSP(new qrn::Date(v));
        case qrn::DT_MONTH: return ConstantSP(new qrn::Month(v));
        case qrn::DT_TIME: return ConstantSP(new qrn::Time(v));
        case qrn::DT_MINUTE: return ConstantSP(new qrn::Minute(v));
        case qrn::DT_SECOND: return ConstantSP(new qrn::Second(v));
        case qrn::DT_DATETIME: return ConstantSP(new qrn::DateTime(v));
        case qrn::DT_DATEHOUR: return ConstantSP(new qrn::DateHour(v));
        default: return ConstantSP();
    }
}

// Same as above for the 64-bit-backed types. An empty result lets callers go on to narrower or
// floating types.
ConstantSP makeInt64Typed(int type, long long v) {
    switch (type) {
        case qrn::DT_LONG: return ConstantSP(new qrn::Long(v));
        case qrn::DT_TIMESTAMP: return ConstantSP(new qrn::Timestamp(v));
        case qrn::DT_NANOTIME: return ConstantSP(new qrn::NanoTime(v));
        case qrn::DT_NANOTIMESTAMP: return ConstantSP(new qrn::NanoTimestamp(v));
        default: return ConstantSP();
    }
}

template <class T>
ConstantSP parsed(T* value, const std::string& source, TypeSpec spec) {
    if (value == nullptr) refuse(source, spec);
    return ConstantSP(value);
}

// Compares with Python ==, not identity, so any equal dtype object matches. A missing cached dtype
// never matches, and a comparison error is rethrown as the pending Python exception.
bool sameScalarDtype(py::handle dtype, const py::object& cached) {
    if (!cached) return false;
    int r = PyObject_RichCompareBool(dtype.ptr(), cached.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Natural engine type and count of a datetime64 value of the dtype; false
// for a unit without an engine type.
bool datetime64Natural(py::handle dtype, int& type, int& factorKind) {
    // factorKind records how the stored count must be adjusted later. It is 1 for months, which
    // get an offset, 2 for minutes (times 60 into DATETIME seconds) and 3 for microseconds (times
    // 1000 into nanoseconds). It is 0 when the count is already in the natural type's unit.
    const PyObjs& o = pyObjs();
    factorKind = 0;
    if (sameScalarDtype(dtype, o.dtNs)) type = qrn::DT_NANOTIMESTAMP;
    else if (sameScalarDtype(dtype, o.dtD)) type = qrn::DT_DATE;
    else if (sameScalarDtype(dtype, o.dtM)) type = qrn::DT_MONTH, factorKind = 1;
    else if (sameScalarDtype(dtype, o.dtMinute)) type = qrn::DT_DATETIME, factorKind = 2;
    else if (sameScalarDtype(dtype, o.dtS)) type = qrn::DT_DATETIME;
    else if (sameScalarDtype(dtype, o.dtH)) type = qrn::DT_DATEHOUR;
    else if (sameScalarDtype(dtype, o.dtMs)) type = qrn::DT_TIMESTAMP;
    else if (sameScalarDtype(dtype, o.dtUs)) type = qrn::DT_NANOTIMESTAMP, factorKind = 3;
    else if (sameScalarDtype(dtype, o.dtDatetime64)) type = qrn::DT_NANOTIMESTAMP;
    else return false;
    return true;
}

// NumPy's datetime64 scalar as its public C API lays it out (PyDatetimeScalarObject).
struct NumpyDatetimeScalar {
    // Read through reinterpret_cast with no Python call, so the field order and types must match
    // the NumPy struct exactly.
    PyObject_HEAD
    long long value;
    int unit;   // NPY_DATETIMEUNIT
    int count;  // units per step
};

// The natural type of the units NumPy scalars mostly carry, read from the scalar itself:
// no dtype object, no Python call. False for other units (taken the general way).
bool datetime64Direct(PyObject* p, long long& v, int& type, int& factorKind) {
    const auto* scalar = reinterpret_cast<const NumpyDatetimeScalar*>(p);
    // Scalars whose step is more than one unit return false and are taken the general way.
    if (scalar->count != 1) return false;
    factorKind = 0;
    switch (scalar->unit) {
        case 7: type = qrn::DT_DATETIME; break;        // s
        case 8: type = qrn::DT_TIMESTAMP; break;       // ms
        case 9: type = qrn::DT_NANOTIMESTAMP, factorKind = 3; break;  // us
        case 10: type = qrn::DT_NANOTIMESTAMP; break;  // ns
        default: return false;
    }
    v = scalar->value;
    return true;
}

ConstantSP datetime64Scalar(py::handle obj, TypeSpec spec) {
    int natural = 0, factorKind = 0;
    long long v = 0;
    py::object dtype;
    // The direct read applies only to exact datetime64 instances in a supported unit. Anything
    // else fetches the dtype, and reads the int64 count through Python astype.
    if (Py_TYPE(obj.ptr()) != reinterpret_cast<PyTypeObject*>(pyObjs().datetime64Scalar.ptr()) ||
        !datetime64Direct(obj.ptr(), v, natural, factorKind)) {
        dtype = obj.attr("dtype");
        if (!datetime64Natural(dtype, natural, factorKind))
            throw BindDataException("Cannot convert " + pyText(dtype) + " to Scalar as it is an unsupported numpy dtype.");
        v = obj.attr("astype")("int64").cast<long long>();
    }
    // Error text is built on demand, and fetches the dtype only if the direct read skipped it.
    auto dtypeText = [&] { return dtype ? pyText(dtype) : pyText(obj.attr("dtype")); };
    TypeSpec target = withDefault(spec, natural);
    // NumPy stores NaT as the int64 minimum, so it gives a null of the target type.
    if (v == LLONG_MIN) return createNullConstant(target);
    // Temporal targets, except when the source is in months, are computed by unit arithmetic
    // rather than by casting from the natural type. unitNs is the nanoseconds per source step:
    // 1000 for microseconds, 60000000000 for minutes.
    if (factorKind != 1 && qrn::Util::getCategory(target.type) == qrn::TEMPORAL) {
        // Another temporal type converts from the count in its own unit: 2040 in seconds is a
        // DATE, though DATETIME cannot hold it.
        const long long unitNs = natural == qrn::DT_NANOTIMESTAMP ? (factorKind == 3 ? 1000 : 1)
                                 : natural == qrn::DT_TIMESTAMP   ? 1000000LL
                                 : natural == qrn::DT_DATETIME    ? (factorKind == 2 ? 60000000000LL : 1000000000LL)
                                 : natural == qrn::DT_DATEHOUR    ? 3600000000000LL
                                                                  : 86400000000000LL;
        int type = target.type;
        long long typeNs = momentUnitNs(type);
        if (typeNs == 0) {
            // MONTH and times of day through a moment that keeps what they need.
            type = type == qrn::DT_NANOTIME && unitNs < 1000000LL ? qrn::DT_NANOTIMESTAMP : qrn::DT_TIMESTAMP;
            typeNs = momentUnitNs(type);
        }
        long long count;
        if (unitNs >= typeNs) {
            // Coarser source: multiply by the whole ratio, refusing on overflow. Example: if
            // typeNs is 1, v seconds becomes v times 1000000000.
            if (__builtin_mul_overflow(v, unitNs / typeNs, &count)) outOfRange(dtypeText(), target);
        } else {
            const long long d = typeNs / unitNs;
            // Floor division, not truncation toward zero. Example: with d=1000, v=-1 gives 0 minus
            // 1 = -1, the step before the epoch.
            count = v / d - (v % d != 0 && v < 0 ? 1 : 0);
        }
        ConstantSP value;
        if (qrn::physOf(static_cast<qrn::DATA_TYPE>(type)) == qrn::P_INT) {
            // The minimum of the physical type is refused along with values beyond the range; the
            // same applies to LLONG_MIN below.
            if (count <= INT_MIN || count > INT_MAX) outOfRange(dtypeText(), target);
            value = makeInt32Typed(type, static_cast<int>(count));
        } else {
            if (count == LLONG_MIN) outOfRange(dtypeText(), target);
            value = makeInt64Typed(type, count);
        }
        // When an intermediate moment type was used, castTo finishes the conversion to the target.
        if (type == target.type) return value;
        return castTo(value, target);
    }
    // Non-temporal targets and month sources: the value is built in its natural type with the
    // factorKind adjustment, then cast.
    long long count = v;
    bool overflow = false;
    switch (factorKind) {
        case 1: overflow = __builtin_add_overflow(v, 23640LL, &count); break;
        case 2: overflow = __builtin_mul_overflow(v, 60LL, &count); break;
        case 3: overflow = __builtin_mul_overflow(v, 1000LL, &count); break;
        default: break;
    }
    ConstantSP value;
    if (natural == qrn::DT_NANOTIMESTAMP || natural == qrn::DT_TIMESTAMP) {
        // An overflowed adjustment (microseconds times 1000) is reported against the natural type,
        // not the target.
        if (overflow) outOfRange(dtypeText(), TypeSpec{natural, kNoScale});
        value = makeInt64Typed(natural, count);
    } else {
        // 32-bit engine types: a count that does not fit is refused, not wrapped. A number asked
        // for is the count itself, whose own range decides.
        const int category = qrn::Util::getCategory(target.type);
        if (!overflow && (category == qrn::INTEGRAL || category == qrn::FLOATING) && (count <= INT_MIN || count > INT_MAX))
            return Converter::toScalar_Int(target, dtypeText(), count, false);
        if (overflow || count <= INT_MIN || count > INT_MAX) outOfRange(dtypeText(), TypeSpec{natural, kNoScale});
        value = makeInt32Typed(natural, static_cast<int>(count));
    }
    if (target.type == natural) return value;
    return castTo(value, target);
}

}  // namespace

// Fast probe for exact datetime64 scalars in s, ms, us or ns. It returns false for other types,
// other units, multi-step units and NaT. Microseconds become nanoseconds, with false on overflow.
// Seconds must fit a 32-bit count with INT_MIN excluded; ms and ns counts pass as read.
bool datetime64Count(PyObject* p, int& type, long long& count) {
    int factorKind = 0;
    long long v = 0;
    if (Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(pyObjs().datetime64Scalar.ptr()) ||
        !datetime64Direct(p, v, type, factorKind) || v == LLONG_MIN)
        return false;
    if (factorKind == 3) return !__builtin_mul_overflow(v, 1000LL, &count);
    count = v;
    return type != qrn::DT_DATETIME || (v > INT_MIN && v <= INT_MAX);
}

namespace {

// PyDateTime_IMPORT fills PyDateTimeAPI. If it is still null afterwards, the import raised, and
// the pending error is rethrown.
void ensureDateTimeApi() {
    if (PyDateTimeAPI == nullptr) {
        PyDateTime_IMPORT;
        if (PyDateTimeAPI == nullptr) throw py::error_already_set();
    }
}

// datetime.datetime / date / time by its own fields (time zone ignored).
ConstantSP temporalScalar(py::handle obj, TypeSpec spec, int kind) {
    // kind 0, 1 and 2 select datetime, date and time. Fields a kind does not carry keep their
    // defaults: a time has year 0, month 0 and day 1, so asking for MONTH gives a null.
    ensureDateTimeApi();
    PyObject* p = obj.ptr();
    int year = 0, month = 0, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
    const char* name;
    if (kind == 0) {
        name = "datetime.datetime";
        year = PyDateTime_GET_YEAR(p), month = PyDateTime_GET_MONTH(p), day = PyDateTime_GET_DAY(p);
        hour = PyDateTime_DATE_GET_HOUR(p), minute = PyDateTime_DATE_GET_MINUTE(p);
        second = PyDateTime_DATE_GET_SECOND(p), micro = PyDateTime_DATE_GET_MICROSECOND(p);
        spec = withDefault(spec, qrn::DT_TIMESTAMP);
    } else if (kind == 1) {
        name = "datetime.date";
        year = PyDateTime_GET_YEAR(p), month = PyDateTime_GET_MONTH(p), day = PyDateTime_GET_DAY(p);
        spec = withDefault(spec, qrn::DT_DATE);
    } else {
        name = "datetime.time";
        hour = PyDateTime_TIME_GET_HOUR(p), minute = PyDateTime_TIME_GET_MINUTE(p);
        second = PyDateTime_TIME_GET_SECOND(p), micro = PyDateTime_TIME_GET_MICROSECOND(p);
        spec = withDefault(spec, qrn::DT_NANOTIME);
    }
    // Seconds since midnight, in 64 bits. Example: 01:02:03 gives 3723.
    const long long secOfDay = hour * 3600LL + minute * 60LL + second;
    switch (spec.type) {
        case qrn::DT_DATE: return ConstantSP(new qrn::Date(qrn::Util::countDays(year, month, day)));
        case qrn::DT_MONTH:
            if (year == 0 && month == 0) return createNullConstant(spec);
            return ConstantSP(new qrn::Month(year * 12 + month - 1));
        // Milliseconds truncate the microseconds. Example: 3723 s and 456789 us give 3723456.
        case qrn::DT_TIME: return ConstantSP(new qrn::Time(static_cast<int>(secOfDay * 1000 + micro / 1000)));
        case qrn::DT_MINUTE: return ConstantSP(new qrn::Minute(hour * 60 + minute));
        case qrn::DT_SECOND: return ConstantSP(new qrn::Second(static_cast<int>(secOfDay)));
        case qrn::DT_DATETIME: {
            // 32-bit seconds: 1901.12.13T20:45:53 to 2038.01.19T03:14:07. A time of day has no
            // date: a null, as before.
            const int days = qrn::Util::countDays(year, month, day);
            if (days == INT_MIN) return createNullConstant(spec);
            const long long count = days * 86400LL + secOfDay;
            // INT_MIN is refused along with values below it. Example: day 1 at 01:00:00 gives
            // 86400 + 3600 = 90000.
            if (count <= INT_MIN || count > INT_MAX) outOfRange(name, spec);
            return ConstantSP(new qrn::DateTime(static_cast<int>(count)));
        }
        case qrn::DT_TIMESTAMP:
            // TIMESTAMP drops sub-millisecond digits (micro / 1000), while NANOTIMESTAMP scales
            // microseconds up exactly.
            return ConstantSP(new qrn::Timestamp(year, month, day, hour, minute, second, micro / 1000));
        case qrn::DT_NANOTIME: return ConstantSP(new qrn::NanoTime(secOfDay * 1000000000LL + micro * 1000LL));
        case qrn::DT_NANOTIMESTAMP:
            return ConstantSP(new qrn::NanoTimestamp(year, month, day, hour, minute, second, micro * 1000));
        case qrn::DT_DATEHOUR: return ConstantSP(new qrn::DateHour(year, month, day, hour));
        default:
            throw BindDataException(std::string("Unsupported conversion from python ") + name + " to " +
                                    getHelperTypeString(spec));
    }
}

// The decimal.Decimal path.
ConstantSP decimalScalar(py::handle obj, TypeSpec spec) {
    int scale = spec.scale;
    // With no scale in the spec, it is read from the Decimal itself. If that also gives kNoScale,
    // the result is a null of the spec's type, DECIMAL128 by default.
    if (scale == kNoScale) {
        scale = Converter::getDecimalScale(obj);
        if (scale == kNoScale) return createNullConstant(TypeSpec{withDefault(spec, qrn::DT_DECIMAL128).type, kNoScale});
    }
    bool nullOut = false;
    switch (spec.type) {
        case qrn::DT_DECIMAL32: {
            checkDecimalScale(TypeSpec{spec.type, scale});
            int raw = Converter::toDecimal32(obj, nullOut, scale);
            // The raw value is already scaled, so it is passed with unscaled true and stored as
            // is.
            return Converter::toScalar_Int32(TypeSpec{spec.type, scale}, "Decimal", raw, true);
        }
        case qrn::DT_DECIMAL64: {
            checkDecimalScale(TypeSpec{spec.type, scale});
            long long raw = Converter::toDecimal64(obj, nullOut, scale);
            return Converter::toScalar_Int(TypeSpec{spec.type, scale}, "Decimal", raw, true);
        }
        case qrn::DT_DECIMAL128:
        // An unknown type lands here, so DECIMAL128 is the default for a Decimal.
        case HT_UNKNOWN: {
            checkDecimalScale(TypeSpec{qrn::DT_DECIMAL128, scale});
            __int128 raw = Converter::toDecimal128(obj, nullOut, scale);
            return createDecimalScalar(qrn::DT_DECIMAL128, scale, raw);
        }
        default: {
            // Any non-decimal target reads the Decimal as a Python float. Because -1.0 is a legal
            // value, only -1.0 together with a pending error means failure.
            double x = PyFloat_AsDouble(obj.ptr());
            if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return Converter::toScalar_Float(spec, "Decimal", x);
        }
    }
}

// The UTF-8 bytes of a str; text Python cannot encode (a lone surrogate)
// is a cast error naming it.
std::string_view utf8Of(PyObject* p) {
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(p, &n);
    if (utf8 == nullptr) {
        // The encode error is cleared so that the cast error naming the text is the only one
        // raised.
        PyErr_Clear();
        throwUnencodableText(p);
    }
    return std::string_view(utf8, static_cast<size_t>(n));
}

long long readInt64(py::handle obj) {
    int overflow = 0;
    // Overflow is reported through the flag rather than as a Python error, and becomes a
    // runtime_error whose message names the int-to-long-long cast. Since -1 is a legal value, only
    // a pending error marks failure.
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) throw std::runtime_error("Unable to cast Python instance of type <class 'int'> to C++ type 'long long'");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// For int8, BOOL and CHAR take the byte directly. Every wider type is tried before any range
// check, because v always fits them. For int16, BOOL and CHAR need v within -128..127. Example:
// int16 300 as CHAR is out of range; int8 -5 as CHAR gives -5.
ConstantSP smallInteger(TypeSpec spec, const std::string& source, int v, bool is8) {
    if ((is8 && (spec.type == qrn::DT_BOOL || spec.type == qrn::DT_CHAR)) ) {
        return spec.type == qrn::DT_BOOL ? ConstantSP(new qrn::Bool(static_cast<char>(v)))
                                         : ConstantSP(new qrn::Char(static_cast<char>(v)));
    }
    if (spec.type == qrn::DT_SHORT) return ConstantSP(new qrn::Short(static_cast<short>(v)));
    if (ConstantSP s = makeInt32Typed(spec.type, v)) return s;
    if (spec.type == qrn::DT_DECIMAL32 || spec.type == qrn::DT_DECIMAL64 || spec.type == qrn::DT_DECIMAL128) {
        // A decimal that cannot hold the scaled value falls through, and ends as an out-of-range
        // error or a refusal.
        if (ConstantSP d = decimalFromInteger(spec, v, false)) return d;
    }
    if (ConstantSP s = makeInt64Typed(spec.type, v)) return s;
    if (spec.type == qrn::DT_FLOAT) return ConstantSP(new qrn::Float(static_cast<float>(v)));
    if (spec.type == qrn::DT_DOUBLE) return ConstantSP(new qrn::Double(static_cast<double>(v)));
    if (!is8 && (v < -128 || v > 127)) outOfRange(source, spec);
    if (!is8 && spec.type == qrn::DT_BOOL) return ConstantSP(new qrn::Bool(static_cast<char>(v)));
    if (!is8 && spec.type == qrn::DT_CHAR) return ConstantSP(new qrn::Char(static_cast<char>(v)));
    refuse(source, spec);
}

}  // namespace

// Unknown spec means LONG. 64-bit types and DECIMAL64/128 take v as is, and floats convert with
// possible precision loss. Each narrower class first checks v against its range. Example: 300 as
// SHORT passes the int and short checks; as CHAR it fails -128..127 and is out of range.
ConstantSP Converter::toScalar_Int(TypeSpec spec, const std::string& source, long long v, bool unscaled) {
    spec = withDefault(spec, qrn::DT_LONG);
    if (ConstantSP s = makeInt64Typed(spec.type, v)) return s;
    if (spec.type == qrn::DT_DECIMAL64 || spec.type == qrn::DT_DECIMAL128) {
        if (ConstantSP d = decimalFromInteger(spec, v, unscaled)) return d;
        // For DECIMAL128, a value that cannot be held is an overflow error. A DECIMAL64 failure
        // falls through to the range checks below and ends as an out-of-range error or a refusal.
        if (spec.type == qrn::DT_DECIMAL128) throw BindDataException("Decimal math overflow.");
    }
    if (spec.type == qrn::DT_FLOAT) return ConstantSP(new qrn::Float(static_cast<float>(v)));
    if (spec.type == qrn::DT_DOUBLE) return ConstantSP(new qrn::Double(static_cast<double>(v)));
    if (v < INT_MIN || v > INT_MAX) outOfRange(source, spec);
    if (ConstantSP s = makeInt32Typed(spec.type, static_cast<int>(v))) return s;
    // DECIMAL32 is reached only after the int range check, so a v outside int range fails before
    // any scaling.
    if (spec.type == qrn::DT_DECIMAL32) {
        if (ConstantSP d = decimalFromInteger(spec, v, unscaled)) return d;
    }
    if (v < SHRT_MIN || v > SHRT_MAX) outOfRange(source, spec);
    if (spec.type == qrn::DT_SHORT) return ConstantSP(new qrn::Short(static_cast<short>(v)));
    if (v < -128 || v > 127) outOfRange(source, spec);
    if (spec.type == qrn::DT_BOOL) return ConstantSP(new qrn::Bool(static_cast<char>(v)));
    if (spec.type == qrn::DT_CHAR) return ConstantSP(new qrn::Char(static_cast<char>(v)));
    refuse(source, spec);
}

// The same chain as toScalar_Int, with INT as the default. The 64-bit types need no range check,
// since an int always fits them.
ConstantSP Converter::toScalar_Int32(TypeSpec spec, const std::string& source, int v, bool unscaled) {
    spec = withDefault(spec, qrn::DT_INT);
    if (ConstantSP s = makeInt32Typed(spec.type, v)) return s;
    if (isDecimalType(spec.type)) {
        if (ConstantSP d = decimalFromInteger(spec, v, unscaled)) return d;
        if (spec.type == qrn::DT_DECIMAL128) throw BindDataException("Decimal math overflow.");
    }
    if (ConstantSP s = makeInt64Typed(spec.type, v)) return s;
    if (spec.type == qrn::DT_FLOAT) return ConstantSP(new qrn::Float(static_cast<float>(v)));
    if (spec.type == qrn::DT_DOUBLE) return ConstantSP(new qrn::Double(static_cast<double>(v)));
    if (v < SHRT_MIN || v > SHRT_MAX) outOfRange(source, spec);
    if (spec.type == qrn::DT_SHORT) return ConstantSP(new qrn::Short(static_cast<short>(v)));
    if (v < -128 || v > 127) outOfRange(source, spec);
    if (spec.type == qrn::DT_BOOL) return ConstantSP(new qrn::Bool(static_cast<char>(v)));
    if (spec.type == qrn::DT_CHAR) return ConstantSP(new qrn::Char(static_cast<char>(v)));
    refuse(source, spec);
}

ConstantSP Converter::toScalar_Float(TypeSpec spec, const std::string& source, double x) {
    spec = withDefault(spec, qrn::DT_DOUBLE);
    // Infinity and NaN both make the negated test true and give a null of the target. Only DOUBLE,
    // FLOAT and decimals are accepted, so a float asked for as INT or LONG is refused rather than
    // truncated.
    if (!(std::fabs(x) <= DBL_MAX)) return createNullConstant(spec);
    if (spec.type == qrn::DT_DOUBLE) return ConstantSP(new qrn::Double(x));
    if (spec.type == qrn::DT_FLOAT) return ConstantSP(new qrn::Float(static_cast<float>(x)));
    if (isDecimalType(spec.type)) {
        if (ConstantSP d = decimalFromFloating(spec, x)) return d;
    }
    refuse(source, spec);
}

ConstantSP Converter::toScalar_Bool(TypeSpec spec, bool b) {
    spec = withDefault(spec, qrn::DT_BOOL);
    // Only BOOL accepts a Python bool; asking for INT, for example, is refused.
    if (spec.type != qrn::DT_BOOL) refuse("bool", spec);
    return ConstantSP(new qrn::Bool(b ? 1 : 0));
}

ConstantSP Converter::toScalar_String(TypeSpec spec, const std::string& source, std::string_view text) {
    // Every byte is kept, zero bytes included: cutting there would lose data.
    if (text.empty()) return createNullConstant(spec);
    const std::string s(text);
    const int len = static_cast<int>(s.size());
    switch (spec.type) {
        case qrn::DT_STRING: return ConstantSP(new qrn::String(s));
        case qrn::DT_BLOB: return ConstantSP(new qrn::String(s, true));
        case qrn::DT_SYMBOL: {
            ConstantSP sym(qrn::String::createSymbol(s));
            if (!sym) throw BindDataException("Cannot create a Symbol Constant with val [" + s + "].");
            return sym;
        }
        case qrn::DT_CHAR:
            // CHAR needs exactly one byte, so a character that takes several UTF-8 bytes is
            // refused.
            if (len != 1) refuse(source, spec);
            return ConstantSP(new qrn::Char(s[0]));
        case qrn::DT_DATE: return parsed(qrn::Date::parseDate(s), source, spec);
        case qrn::DT_MONTH: return parsed(qrn::Month::parseMonth(s), source, spec);
        case qrn::DT_TIME: return parsed(qrn::Time::parseTime(s), source, spec);
        case qrn::DT_MINUTE: return parsed(qrn::Minute::parseMinute(s), source, spec);
        case qrn::DT_SECOND: return parsed(qrn::Second::parseSecond(s), source, spec);
        case qrn::DT_DATETIME: return parsed(qrn::DateTime::parseDateTime(s), source, spec);
        case qrn::DT_TIMESTAMP: return parsed(qrn::Timestamp::parseTimestamp(s), source, spec);
        case qrn::DT_NANOTIME: return parsed(qrn::NanoTime::parseNanoTime(s), source, spec);
        case qrn::DT_NANOTIMESTAMP: return parsed(qrn::NanoTimestamp::parseNanoTimestamp(s), source, spec);
        case qrn::DT_DATEHOUR: return parsed(qrn::DateHour::parseDateHour(s), source, spec);
        case qrn::DT_DURATION: return parsed(qrn::Duration::parseDuration(s), source, spec);
        case qrn::DT_UUID: return parsed(qrn::Uuid::parseUuid(s.data(), len), source, spec);
        case qrn::DT_IPADDR: return parsed(qrn::IPAddr::parseIPAddr(s.data(), len), source, spec);
        case qrn::DT_INT128: return parsed(qrn::Int128::parseInt128(s.data(), len), source, spec);
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64: {
            // Without a scale, the digits after the first '.' set it. Example: "12.345" gives
            // scale 3 and "12" gives scale 0.
            if (spec.scale == kNoScale) {
                size_t dot = s.find('.');
                spec.scale = dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
            }
            checkDecimalScale(spec);
            ConstantSP d = spec.type == qrn::DT_DECIMAL32 ? ConstantSP(new qrn::Decimal32(spec.scale))
                                                          : ConstantSP(new qrn::Decimal64(spec.scale));
            bool ok = false;
            // Both a false return and an exception from the assignment end in the same refusal.
            try {
                ok = d->assign(ConstantSP(new qrn::String(s)));
            } catch (const std::exception&) {
                ok = false;
            }
            if (!ok) refuse(source, spec);
            return d;
        }
        case qrn::DT_DECIMAL128: {
            checkDecimalScale(spec);
            ConstantSP d;
            try {
                // Parsed with spec.scale as given. A parser exception leaves d empty, which
                // becomes a refusal.
                d = parseDecimal128(spec.scale, s.c_str());
            } catch (const std::exception&) {
            }
            if (!d) refuse(source, spec);
            return d;
        }
        default: refuse(source, spec);
    }
}

ConstantSP Converter::toScalar(py::handle obj, TypeSpec spec, bool admitConstant) {
    ConstantSP held;
    if (admitConstant && getConstant(obj, held)) {
        // A wrapped engine value must have scalar form before it is cast to spec.
        checkDataForm(held, qrn::DF_SCALAR);
        return castTo(held, spec);
    }
    PyObject* p = obj.ptr();
    if (p == Py_None) return createNullConstant(spec);
    // bool is tested before int, since Python bools are also ints.
    if (PyBool_Check(p)) return toScalar_Bool(spec, p == Py_True);
    // Ints beyond 64 bits raise in readInt64 rather than being narrowed.
    if (PyLong_Check(p)) return toScalar_Int(spec, "int", readInt64(obj), false);
    if (PyFloat_Check(p)) return toScalar_Float(spec, "float", PyFloat_AS_DOUBLE(p));
    if (PyUnicode_Check(p)) return toScalar_String(withDefault(spec, qrn::DT_STRING), "str", utf8Of(p));
    const PyObjs& o = pyObjs();
    // A time stamp from NumPy or pandas data: its exact type first, before the isinstance chain.
    if (Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(o.datetime64Scalar.ptr())) return datetime64Scalar(obj, spec);
    if (PyBytes_Check(p))
        return toScalar_String(withDefault(spec, qrn::DT_BLOB), "bytes",
                               std::string_view(PyBytes_AS_STRING(p), PyBytes_GET_SIZE(p)));
    // Results other than 1 (0, or -1 on error) count as no match, so the chain goes on.
    if (PyObject_IsInstance(p, o.decimalType.ptr()) == 1) return decimalScalar(obj, spec);
    if (PyObject_IsInstance(p, o.natType.ptr()) == 1) return createNullConstant(withDefault(spec, qrn::DT_NANOTIMESTAMP));
    ensureDateTimeApi();
    if (PyDateTime_Check(p)) return temporalScalar(obj, spec, 0);
    if (PyDate_Check(p)) return temporalScalar(obj, spec, 1);
    if (PyTime_Check(p)) return temporalScalar(obj, spec, 2);
    if (PyObject_IsInstance(p, o.naType.ptr()) == 1) return createNullConstant(spec);
    py::object dtypeAttr = lookupAttr(obj, "dtype");
    if (!dtypeAttr)
        throw BindDataException("Cannot convert " + pyTypeText(obj) + " to Scalar as it is an unsupported python type.");
    // Anything but a NumPy dtype is refused with the binding's TypeError.
    py::dtype dtype(std::move(dtypeAttr));
    // Catches datetime64 subclasses, which the exact-type test above missed.
    if (PyObject_IsInstance(p, o.datetime64Scalar.ptr()) == 1) return datetime64Scalar(obj, spec);
    if (sameScalarDtype(dtype, o.dtBool)) return toScalar_Bool(spec, PyObject_IsTrue(p) == 1);
    // NumPy fixed-width integers are read through item() and narrowed to their width. Each has its
    // own default: int8 CHAR, int16 SHORT, int32 INT, int64 LONG.
    if (sameScalarDtype(dtype, o.dtInt8))
        return smallInteger(withDefault(spec, qrn::DT_CHAR), "int8", static_cast<signed char>(obj.attr("item")().cast<int>()), true);
    if (sameScalarDtype(dtype, o.dtInt16))
        return smallInteger(withDefault(spec, qrn::DT_SHORT), "int16", static_cast<short>(obj.attr("item")().cast<int>()), false);
    if (sameScalarDtype(dtype, o.dtInt32))
        return toScalar_Int32(withDefault(spec, qrn::DT_INT), "int32", obj.attr("item")().cast<int>(), false);
    if (sameScalarDtype(dtype, o.dtInt64))
        return toScalar_Int(withDefault(spec, qrn::DT_LONG), "int64", obj.attr("item")().cast<long long>(), false);
    if (sameScalarDtype(dtype, o.dtFloat32)) {
        float v = obj.attr("item")().cast<float>();
        TypeSpec target = withDefault(spec, qrn::DT_FLOAT);
        // float32 is kept for FLOAT, widened for DOUBLE or scaled for decimals, and infinity and
        // NaN give null. Its default is FLOAT, not toScalar_Float's DOUBLE.
        if (!(std::fabs(v) <= FLT_MAX)) return createNullConstant(target);
        if (target.type == qrn::DT_FLOAT) return ConstantSP(new qrn::Float(v));
        if (target.type == qrn::DT_DOUBLE) return ConstantSP(new qrn::Double(v));
        if (isDecimalType(target.type))
            if (ConstantSP d = decimalFromFloating(target, v)) return d;
        refuse("float32", target);
    }
    if (sameScalarDtype(dtype, o.dtFloat64)) {
        double v = obj.attr("item")().cast<double>();
        if (!(std::fabs(v) <= DBL_MAX)) return createNullConstant(withDefault(spec, qrn::DT_DOUBLE));
        return toScalar_Float(spec, "float64", v);
    }
    // NumPy str scalars are matched by their dtype's scalar type. The source named in errors is
    // obj's type text.
    if (py::object(dtype.attr("type")).is(o.strScalar)) {
        std::string text = obj.attr("item")().cast<std::string>();
        return toScalar_String(withDefault(spec, qrn::DT_STRING), pyTypeText(obj), text);
    }
    throw BindDataException("Cannot convert " + pyText(dtype) + " to Scalar as it is an unsupported numpy dtype.");
}

}  // namespace converter
