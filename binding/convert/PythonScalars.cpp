// Python scalars to engine scalars: a fixed sequence of kind tests, then one
// converter per kind that builds the requested type (or the kind's default).
#include <cmath>
#include <cstring>

#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Expression.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "Void.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

std::string typeName(TypeSpec spec) { return getHelperTypeString(spec); }

// Never returns, so the converters can end with a call to it and need no return statement.
[[noreturn]] void refuse(const std::string& kind, TypeSpec spec) {
    throw BindDataException("Cannot convert " + kind + " to " + typeName(spec) + ".");
}

[[noreturn]] void outOfRange(const std::string& kind, TypeSpec spec) {
    throw BindDataException(kind + " cannot be converted because it exceeds the range of " + typeName(spec) + ".");
}

// Fills only the type when it is unknown; any scale already in spec is kept.
TypeSpec withDefault(TypeSpec spec, int type) {
    if (spec.unknown()) spec.type = type;
    return spec;
}

template <class T>
ConstantSP decimalFrom(TypeSpec spec, const ConstantSP& source) {
    // An unset scale becomes 0. An assignment the decimal refuses gives an empty pointer instead
    // of throwing.
    ConstantSP out(new qrn::Decimal<T>(spec.scaleOrZero()));
    if (!out->assign(source)) return ConstantSP();
    return out;
}

// A decimal of the requested width assigned from source; empty when the
// type is no decimal or the assignment is refused.
ConstantSP decimalFrom(TypeSpec spec, const ConstantSP& source) {
    switch (spec.type) {
        case qrn::DT_DECIMAL32: return decimalFrom<int>(spec, source);
        case qrn::DT_DECIMAL64: return decimalFrom<long long>(spec, source);
        case qrn::DT_DECIMAL128: return decimalFrom<qrn::int128>(spec, source);
        default: return ConstantSP();
    }
}

// Starts from a null of the type and stores v as its raw count, unchanged.
ConstantSP fromRawCount(TypeSpec spec, long long v) {
    ConstantSP out = qrn::Util::createNullConstant(spec.type);
    out->setLong(v);
    return out;
}

// The integer ladder: the widest types first, then each narrower range.
ConstantSP toScalarInt(TypeSpec spec, const std::string& kind, long long v) {
    spec = withDefault(spec, qrn::DT_LONG);
    switch (spec.type) {
        case qrn::DT_LONG:
        case qrn::DT_TIMESTAMP:
        case qrn::DT_NANOTIME:
        case qrn::DT_NANOTIMESTAMP: return fromRawCount(spec, v);
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128:
            if (ConstantSP d = decimalFrom(spec, ConstantSP(new qrn::Long(v)))) return d;
            // outOfRange never returns, so control cannot fall into the FLOAT case.
            outOfRange(kind, spec);
        case qrn::DT_FLOAT: return ConstantSP(new qrn::Float(static_cast<float>(v)));
        case qrn::DT_DOUBLE: return ConstantSP(new qrn::Double(static_cast<double>(v)));
        default: break;
    }
    if (v < INT_MIN || v > INT_MAX) outOfRange(kind, spec);
    switch (spec.type) {
        case qrn::DT_INT:
        case qrn::DT_DATE:
        case qrn::DT_MONTH:
        case qrn::DT_TIME:
        case qrn::DT_MINUTE:
        case qrn::DT_SECOND:
        case qrn::DT_DATETIME:
        case qrn::DT_DATEHOUR: {
            ConstantSP out = qrn::Util::createNullConstant(spec.type);
            out->setInt(static_cast<int>(v));
            return out;
        }
        default: break;
    }
    if (v < SHRT_MIN || v > SHRT_MAX) outOfRange(kind, spec);
    if (spec.type == qrn::DT_SHORT) return ConstantSP(new qrn::Short(static_cast<short>(v)));
    if (v < -128 || v > 127) outOfRange(kind, spec);
    // The value is stored as given, so 2 becomes a Bool holding 2.
    if (spec.type == qrn::DT_BOOL) return ConstantSP(new qrn::Bool(static_cast<char>(v)));
    if (spec.type == qrn::DT_CHAR) return ConstantSP(new qrn::Char(static_cast<char>(v)));
    refuse(kind, spec);
}

ConstantSP toScalarBool(TypeSpec spec, bool b) {
    spec = withDefault(spec, qrn::DT_BOOL);
    // Only a BOOL target is accepted, so True requested as INT is refused.
    if (spec.type != qrn::DT_BOOL) refuse("bool", spec);
    return ConstantSP(new qrn::Bool(b ? 1 : 0));
}

// Counts the characters after the first '.': "12.340" gives 3 and "5" gives 0.
int digitsAfterPoint(const std::string& text) {
    size_t dot = text.find('.');
    return dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

template <class T>
ConstantSP parsed(T* value, const std::string& kind, TypeSpec spec) {
    // Takes ownership of the parser's result; a null result means the text did not parse.
    if (value == nullptr) refuse(kind, spec);
    return ConstantSP(value);
}

ConstantSP toScalarString(TypeSpec spec, const std::string& kind, std::string text, int defaultType) {
    spec = withDefault(spec, defaultType);
    size_t nul = text.find('\0');
    // Text is cut at the first NUL, so "ab\0c" is treated as "ab".
    if (nul != std::string::npos) text.resize(nul);
    // Empty text becomes a null of the requested type, or of the default type, for example a null
    // STRING for "".
    if (text.empty()) return createNullConstant(spec);
    const int len = static_cast<int>(text.size());
    switch (spec.type) {
        case qrn::DT_STRING: return ConstantSP(new qrn::String(text));
        case qrn::DT_BLOB: return ConstantSP(new qrn::String(text, true));
        case qrn::DT_SYMBOL: return ConstantSP(qrn::String::createSymbol(text));
        case qrn::DT_CHAR:
            // CHAR needs exactly one byte, so "ab" is refused.
            if (len != 1) refuse(kind, spec);
            return ConstantSP(new qrn::Char(text[0]));
        case qrn::DT_DATE: return parsed(qrn::Date::parseDate(text), kind, spec);
        case qrn::DT_MONTH: return parsed(qrn::Month::parseMonth(text), kind, spec);
        case qrn::DT_TIME: return parsed(qrn::Time::parseTime(text), kind, spec);
        case qrn::DT_MINUTE: return parsed(qrn::Minute::parseMinute(text), kind, spec);
        case qrn::DT_SECOND: return parsed(qrn::Second::parseSecond(text), kind, spec);
        case qrn::DT_DATETIME: return parsed(qrn::DateTime::parseDateTime(text), kind, spec);
        case qrn::DT_TIMESTAMP: return parsed(qrn::Timestamp::parseTimestamp(text), kind, spec);
        case qrn::DT_NANOTIME: return parsed(qrn::NanoTime::parseNanoTime(text), kind, spec);
        case qrn::DT_NANOTIMESTAMP: return parsed(qrn::NanoTimestamp::parseNanoTimestamp(text), kind, spec);
        case qrn::DT_DATEHOUR: return parsed(qrn::DateHour::parseDateHour(text), kind, spec);
        case qrn::DT_DURATION: return parsed(qrn::Duration::parseDuration(text), kind, spec);
        case qrn::DT_UUID: return parsed(qrn::Uuid::parseUuid(text.data(), len), kind, spec);
        case qrn::DT_IPADDR: return parsed(qrn::IPAddr::parseIPAddr(text.data(), len), kind, spec);
        case qrn::DT_INT128: return parsed(qrn::Int128::parseInt128(text.data(), len), kind, spec);
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64: {
            // INT_MIN marks an unset scale, which is then taken from the text: "3.14" gives scale
            // 2.
            if (spec.scale == INT_MIN) spec.scale = digitsAfterPoint(text);
            if (ConstantSP d = decimalFrom(spec, ConstantSP(new qrn::String(text)))) return d;
            refuse(kind, spec);
        }
        case qrn::DT_DECIMAL128:
            if (ConstantSP d = parseDecimal128(spec.scale, text.c_str())) return d;
            refuse(kind, spec);
        default: refuse(kind, spec);
    }
}

long long readInt64(py::handle obj, const std::string& kind, TypeSpec spec) {
    int overflow = 0;
    // An overflow flag means the value lies beyond 64 bits and raises out of range (naming LONG
    // when no type was given). A result of -1 with an error set means the conversion itself raised
    // in Python.
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow != 0) outOfRange(kind, withDefault(spec, qrn::DT_LONG));
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// datetime.datetime / date / time: nanoseconds since the epoch or midnight.
ConstantSP toTemporal(py::handle obj, TypeSpec spec, int defaultType, bool hasDate, bool hasTime) {
    spec = withDefault(spec, defaultType);
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0, micro = 0;
    if (hasDate) {
        year = obj.attr("year").cast<int>();
        month = obj.attr("month").cast<int>();
        day = obj.attr("day").cast<int>();
    }
    if (hasTime) {
        hour = obj.attr("hour").cast<int>();
        minute = obj.attr("minute").cast<int>();
        second = obj.attr("second").cast<int>();
        micro = obj.attr("microsecond").cast<int>();
    }
    long long days = hasDate ? qrn::Util::countDays(year, month, day) : 0;
    long long secOfDay = (hour * 60LL + minute) * 60 + second;
    long long ns = (days * 86400 + secOfDay) * 1000000000LL + micro * 1000LL;
    // A target that needs a part the object lacks, such as DATE from a time, breaks out and is
    // refused.
    switch (spec.type) {
        case qrn::DT_DATE: if (hasDate) return ConstantSP(new qrn::Date(static_cast<int>(days))); break;
        case qrn::DT_MONTH: if (hasDate) return ConstantSP(new qrn::Month(year, month)); break;
        case qrn::DT_DATETIME:
            if (hasDate) return ConstantSP(new qrn::DateTime(static_cast<int>(days * 86400 + secOfDay)));
            break;
        case qrn::DT_DATEHOUR:
            if (hasDate) return ConstantSP(new qrn::DateHour(static_cast<int>(days * 24 + hour)));
            break;
        // Integer division truncates to milliseconds.
        case qrn::DT_TIMESTAMP: if (hasDate) return ConstantSP(new qrn::Timestamp(ns / 1000000)); break;
        case qrn::DT_NANOTIMESTAMP: if (hasDate) return ConstantSP(new qrn::NanoTimestamp(ns)); break;
        case qrn::DT_TIME: if (hasTime) return ConstantSP(new qrn::Time(static_cast<int>(ns / 1000000))); break;
        case qrn::DT_MINUTE: if (hasTime) return ConstantSP(new qrn::Minute(hour * 60 + minute)); break;
        case qrn::DT_SECOND: if (hasTime) return ConstantSP(new qrn::Second(static_cast<int>(secOfDay))); break;
        case qrn::DT_NANOTIME: if (hasTime) return ConstantSP(new qrn::NanoTime(ns)); break;
        default: break;
    }
    refuse(py::str(py::type::of(obj)).cast<std::string>(), spec);
}

// Python classes tested by the scalar dispatch, looked up once (never freed:
// they outlive the interpreter's module teardown).
struct PythonKinds {
    py::object decimal, datetime, date, time;
};

const PythonKinds& pythonKinds() {
    // The lookup runs on the first call only, and the objects are never released.
    static const PythonKinds* kinds = [] {
        py::module_ dt = py::module_::import("datetime");
        return new PythonKinds{py::module_::import("decimal").attr("Decimal"), dt.attr("datetime"),
                               dt.attr("date"), dt.attr("time")};
    }();
    return *kinds;
}

// Unsigned kinds map by size like signed ones, so uint8 gives CHAR. Any 'f' width other than 4
// gives DOUBLE. VOID marks a kind with no numeric default.
int numpyDefaultType(char kindChar, int itemSize) {
    if (kindChar == 'b') return qrn::DT_BOOL;
    if (kindChar == 'i' || kindChar == 'u') {
        switch (itemSize) {
            case 1: return qrn::DT_CHAR;
            case 2: return qrn::DT_SHORT;
            case 4: return qrn::DT_INT;
            default: return qrn::DT_LONG;
        }
    }
    if (kindChar == 'f') return itemSize == 4 ? qrn::DT_FLOAT : qrn::DT_DOUBLE;
    return qrn::DT_VOID;
}

}  // namespace

ConstantSP Converter::toScalar(py::handle obj, long long packedSpec, bool admitConstant) {
    TypeSpec spec = unpackTypeSpec(packedSpec);
    ConstantSP held;
    // A held engine constant is accepted only when admitConstant is set, and it must be a scalar.
    if (admitConstant && getConstant(obj, held)) {
        checkDataForm(held, qrn::DF_SCALAR);
        return castTo(held, spec);
    }
    if (obj.is_none()) return createNullConstant(spec);
    // bool is tested before int because Python's bool subclasses int.
    if (PyBool_Check(obj.ptr())) return toScalarBool(spec, obj.ptr() == Py_True);
    if (PyLong_Check(obj.ptr())) return toScalarInt(spec, "int", readInt64(obj, "int", spec));
    if (PyFloat_Check(obj.ptr())) return toScalar_Float(packTypeSpec(spec), "float", PyFloat_AsDouble(obj.ptr()));
    if (PyUnicode_Check(obj.ptr())) return toScalarString(spec, "str", obj.cast<std::string>(), qrn::DT_STRING);
    if (PyBytes_Check(obj.ptr())) return toScalarString(spec, "bytes", obj.cast<std::string>(), qrn::DT_BLOB);
    const PythonKinds& kinds = pythonKinds();
    // str() keeps the written digits, so Decimal("1.50") gives scale 2 when no scale is set. For
    // DECIMAL128, a text the parser refuses gives a null DECIMAL128 instead of an error.
    if (py::isinstance(obj, kinds.decimal)) {
        std::string text = py::str(obj).cast<std::string>();
        TypeSpec target = withDefault(spec, qrn::DT_DECIMAL128);
        if (target.type == qrn::DT_DECIMAL128) {
            if (ConstantSP d = parseDecimal128(target.scale, text.c_str())) return d;
            return createNullConstant(TypeSpec{qrn::DT_DECIMAL128, target.scaleOrZero()});
        }
        return toScalarString(target, "Decimal", text, qrn::DT_DECIMAL128);
    }
    // datetime is tested before date because datetime subclasses date.
    if (py::isinstance(obj, kinds.datetime)) return toTemporal(obj, spec, qrn::DT_TIMESTAMP, true, true);
    if (py::isinstance(obj, kinds.date)) return toTemporal(obj, spec, qrn::DT_DATE, true, false);
    if (py::isinstance(obj, kinds.time)) return toTemporal(obj, spec, qrn::DT_NANOTIME, false, true);
    if (!py::hasattr(obj, "dtype"))
        throw BindDataException("Cannot convert " + py::str(py::type::of(obj)).cast<std::string>() +
                                " to Scalar as it is an unsupported python type.");
    // NumPy scalars: the dtype picks the default type, the value goes the Python way.
    py::object dtype = obj.attr("dtype");
    char kindChar = dtype.attr("kind").cast<std::string>()[0];
    int itemSize = dtype.attr("itemsize").cast<int>();
    int defaultType = numpyDefaultType(kindChar, itemSize);
    std::string name = py::str(dtype).cast<std::string>();
    if (defaultType == qrn::DT_BOOL) return toScalarBool(spec, obj.attr("item")().cast<bool>());
    if (defaultType == qrn::DT_FLOAT || defaultType == qrn::DT_DOUBLE)
        return toScalar_Float(packTypeSpec(withDefault(spec, defaultType)), name,
                              obj.attr("item")().cast<double>());
    if (defaultType != qrn::DT_VOID)
        return toScalarInt(withDefault(spec, defaultType), name, readInt64(obj.attr("item")(), name, spec));
    // Only numpy str_ ('U') is handled here; other kinds, including bytes_, raise below.
    if (kindChar == 'U') return toScalarString(spec, name, obj.attr("item")().cast<std::string>(), qrn::DT_STRING);
    throw BindDataException("Cannot convert " + name + " to Scalar as it is an unsupported numpy dtype.");
}

ConstantSP Converter::toScalar_Float(long long packedSpec, const std::string& kind, double x) {
    TypeSpec spec = withDefault(unpackTypeSpec(packedSpec), qrn::DT_DOUBLE);
    // NaN and ±inf become a null of the target type, whatever that type is.
    if (std::isnan(x) || std::isinf(x)) return createNullConstant(spec);
    if (spec.type == qrn::DT_DOUBLE) return ConstantSP(new qrn::Double(x));
    if (spec.type == qrn::DT_FLOAT) return ConstantSP(new qrn::Float(static_cast<float>(x)));
    // Decimal targets go through assign; any other type, such as INT, is refused.
    if (ConstantSP d = decimalFrom(spec, ConstantSP(new qrn::Double(x)))) return d;
    refuse(kind, spec);
}

ConstantSP createNullConstant(TypeSpec spec) {
    // An unknown type or VOID gives an untyped Void null.
    if (spec.unknown() || spec.type == qrn::DT_VOID) return ConstantSP(new qrn::Void(true));
    ConstantSP out = qrn::Util::createNullConstant(spec.type, spec.scaleOrZero());
    if (!out) throw BindDataException("Cannot create a Scalar with data type " + typeName(spec) + ".");
    return out;
}

ConstantSP parseDecimal128(int scale, const char* text) {
    std::string s(text);
    // An unset scale is inferred from the digits after the point.
    if (scale == INT_MIN) scale = digitsAfterPoint(s);
    try {
        ConstantSP out(new qrn::Decimal128(scale));
        if (!out->assign(ConstantSP(new qrn::String(s)))) return ConstantSP();
        return out;
    } catch (const qrn::TraceableException&) {
        return ConstantSP();  // scale outside 0..38
    }
}

// Returns the shared void constant rather than a new object.
ConstantSP getVoidConstant() { return qrn::Expression::void_; }

void checkDataForm(const ConstantSP& value, qrn::DATA_FORM form) {
    if (value->getForm() == form) return;
    throw BindDataException("Cannot convert " + qrn::Util::getDataFormString(value->getForm()) + " to " +
                            qrn::Util::getDataFormString(form) + ".");
}

ConstantSP castTo(const ConstantSP& value, TypeSpec spec) {
    // The same object is returned, uncopied, when no type is requested or when the type and scale
    // already match.
    if (spec.unknown()) return value;
    int scale = spec.scaleOrZero();
    if (value->getType() == spec.type && value->getExtraParam() == scale) return value;
    // Decimal targets, including arrays of decimals, pack the scale into the cast code: high bit
    // set, scale from bit 16, type in the low bits. For example, scale 2 with type code T gives
    // 0x80000000 | 0x20000 | T. Other targets pass the bare type code.
    int code = qrn::Util::getCategory(spec.type) == qrn::DENARY ||
                       (qrn::Util::getCategory(spec.type) == qrn::ARRAY &&
                        qrn::Util::getCategory(spec.type - qrn::ARRAY_TYPE_BASE) == qrn::DENARY)
                   ? static_cast<int>(0x80000000u | (static_cast<unsigned>(scale) << 16) |
                                      static_cast<unsigned>(spec.type))
                   : spec.type;
    return qrn::OperatorImp::cast(value, ConstantSP(new qrn::Int(code)));
}

}  // namespace converter
