// Types, text forms and Python values of the scalar classes.
#include "values/ScalarValues.h"

#include <cstring>
#include <typeinfo>

#include "Expression.h"
#include "Scalar.h"
#include "TypeTraits.h"
#include "Void.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "values/EnumValues.h"

namespace vudore_vadezizi {

namespace {

// Null takes precedence over default, so (true, true) gives the null placeholder. Every PellanVoid
// holds one of these three engine constants rather than a value of its own.
const ConstantSP& placeholder(bool isNull, bool isDefault) {
    if (isNull) return qrn::Expression::null_;
    if (isDefault) return qrn::Expression::default_;
    return qrn::Expression::void_;
}

// Raised by the classes that have no Python counterpart, e.g. "Cannot convert a Uuid to python
// object.".
[[noreturn]] void refuseToPython(const char* name) {
    throw BindNotSupportedException(std::string("Cannot convert a ") + name + " to python object.");
}

}  // namespace

// ---- Void ----

PellanVoid::PellanVoid(bool isNull, bool isDefault) : PellanScalar(placeholder(isNull, isDefault)) {}

// Answers from the held engine constant rather than from the constructor flags.
bool PellanVoid::isNull() const {
    ConstantSP held = getConstant();
    return held->isNull();
}

py::object PellanVoid::getDataType() const { return makeDataTypeObject(qrn::DT_VOID); }

std::string PellanVoid::OperatorStr() const { return "NULL"; }

// The repr is empty, and str is "NULL" for all three kinds.
std::string PellanVoid::OperatorRepr() const { return ""; }

// All three kinds, void, null and default, become None.
py::object PellanVoid::toPython() const { return py::none(); }

bool PellanVoid::isNothing() const {
    ConstantSP held = getConstant();
    return held->isNothing();
}

// The held value is checked with dynamic_cast, so a held constant of another class answers false
// instead of failing.
bool PellanVoid::isDefault() const {
    ConstantSP held = getConstant();
    auto* v = dynamic_cast<const qrn::Void*>(held.get());
    return v != nullptr && v->isDefault();
}

// ---- the classes with a fixed type code ----

#define PELLAN_FIXED_TYPE(Name, CODE) \
    py::object Pellan##Name::getDataType() const { return makeDataTypeObject(CODE); }
// str is the engine's escaped text; repr passes the class name with an opening parenthesis, e.g.
// "Int(", to reprWithPrefix.
#define PELLAN_PLAIN_TEXT(Name)                                                \
    std::string Pellan##Name::OperatorStr() const { return getEscapedString(); } \
    std::string Pellan##Name::OperatorRepr() const { return reprWithPrefix(*this, #Name "("); }

// The type object comes from a fixed code, not from the held value. Point and the decimals ask the
// value instead, since a decimal's type carries its scale.
PELLAN_FIXED_TYPE(Bool, qrn::DT_BOOL)
PELLAN_FIXED_TYPE(Char, qrn::DT_CHAR)
PELLAN_FIXED_TYPE(Short, qrn::DT_SHORT)
PELLAN_FIXED_TYPE(Int, qrn::DT_INT)
PELLAN_FIXED_TYPE(Long, qrn::DT_LONG)
PELLAN_FIXED_TYPE(Float, qrn::DT_FLOAT)
PELLAN_FIXED_TYPE(Double, qrn::DT_DOUBLE)
PELLAN_FIXED_TYPE(String, qrn::DT_STRING)
PELLAN_FIXED_TYPE(Blob, qrn::DT_BLOB)
PELLAN_FIXED_TYPE(Date, qrn::DT_DATE)
PELLAN_FIXED_TYPE(Month, qrn::DT_MONTH)
PELLAN_FIXED_TYPE(Time, qrn::DT_TIME)
PELLAN_FIXED_TYPE(Minute, qrn::DT_MINUTE)
PELLAN_FIXED_TYPE(Second, qrn::DT_SECOND)
PELLAN_FIXED_TYPE(DateTime, qrn::DT_DATETIME)
PELLAN_FIXED_TYPE(Timestamp, qrn::DT_TIMESTAMP)
PELLAN_FIXED_TYPE(NanoTime, qrn::DT_NANOTIME)
PELLAN_FIXED_TYPE(NanoTimestamp, qrn::DT_NANOTIMESTAMP)
PELLAN_FIXED_TYPE(DateHour, qrn::DT_DATEHOUR)
PELLAN_FIXED_TYPE(Uuid, qrn::DT_UUID)
PELLAN_FIXED_TYPE(Int128, qrn::DT_INT128)
PELLAN_FIXED_TYPE(Ipaddr, qrn::DT_IPADDR)
PELLAN_FIXED_TYPE(Duration, qrn::DT_DURATION)

PELLAN_PLAIN_TEXT(Char)
PELLAN_PLAIN_TEXT(Short)
PELLAN_PLAIN_TEXT(Int)
PELLAN_PLAIN_TEXT(Long)
PELLAN_PLAIN_TEXT(Float)
PELLAN_PLAIN_TEXT(Double)
PELLAN_PLAIN_TEXT(String)
PELLAN_PLAIN_TEXT(Blob)
PELLAN_PLAIN_TEXT(Date)
PELLAN_PLAIN_TEXT(Month)
PELLAN_PLAIN_TEXT(Time)
PELLAN_PLAIN_TEXT(Minute)
PELLAN_PLAIN_TEXT(Second)
PELLAN_PLAIN_TEXT(DateTime)
PELLAN_PLAIN_TEXT(Timestamp)
PELLAN_PLAIN_TEXT(NanoTime)
PELLAN_PLAIN_TEXT(NanoTimestamp)
PELLAN_PLAIN_TEXT(DateHour)
PELLAN_PLAIN_TEXT(Uuid)
PELLAN_PLAIN_TEXT(Int128)
PELLAN_PLAIN_TEXT(Ipaddr)
PELLAN_PLAIN_TEXT(Duration)
PELLAN_PLAIN_TEXT(Point)

#undef PELLAN_FIXED_TYPE
#undef PELLAN_PLAIN_TEXT

// ---- Bool and the integers ----

std::string PellanBool::OperatorStr() const { return getEscapedString(); }

// Null is tested first, so a null Bool shows as Bool(null) rather than reading its stored byte as
// true or false.
std::string PellanBool::OperatorRepr() const {
    const ConstantSP& v = getConstant();
    if (v->isNull()) return "Bool(null)";
    return v->getBool() > 0 ? "Bool(true)" : "Bool(false)";
}

// Truthiness is getBool() != 0 with no null branch, while toPython below maps null to None.
py::object PellanBool::OperatorBool() const { return py::bool_(getConstant()->getBool() != 0); }

py::object PellanBool::toPython() const {
    const ConstantSP& v = getConstant();
    if (v->isNull()) return py::none();
    return py::bool_(v->getBool() > 0);
}

// The integral classes answer int() with the engine's 64-bit reading, nulls included.
#define PELLAN_INT_VALUE(Name, READ)                                             \
    py::object Pellan##Name::OperatorInt() const { return py::int_(getConstant()->getLong()); } \
    py::object Pellan##Name::toPython() const {                                  \
        const ConstantSP& v = getConstant();                                     \
        if (v->isNull()) return py::none();                                      \
        return py::int_(static_cast<long long>(v->READ()));                      \
    }

// int() reads getLong for every width, nulls included. toPython returns None for a null, and
// otherwise reads the width's own getter widened to long long.
PELLAN_INT_VALUE(Char, getChar)
PELLAN_INT_VALUE(Short, getShort)
PELLAN_INT_VALUE(Int, getInt)
PELLAN_INT_VALUE(Long, getLong)

#undef PELLAN_INT_VALUE

py::object PellanBool::OperatorInt() const { return py::int_(getConstant()->getLong()); }

// The 32-bit value is widened to double, so Float(0.1) comes back as 0.10000000149011612.
py::object PellanFloat::toPython() const {
    const ConstantSP& v = getConstant();
    if (v->isNull()) return py::none();
    return py::float_(static_cast<double>(v->getFloat()));
}

// The exact-type test leaves out subclasses and other double-typed values, which take the isNull
// and getDouble path below. On the fast path, null is recognised by comparing with the engine's
// double null, and PyFloat_FromDouble's new reference is stolen.
py::object PellanDouble::toPython() const {
    const ConstantSP& v = getConstant();
    // The engine's own double scalar (a row's value read step after step): its value read in place.
    if (typeid(*v) == typeid(qrn::Double)) {
        const double x = static_cast<const qrn::Double&>(*v).getRawValue();
        if (x == qrn::nullOf<double>()) return py::none();
        return py::reinterpret_steal<py::object>(PyFloat_FromDouble(x));
    }
    if (v->isNull()) return py::none();
    return py::float_(v->getDouble());
}

// ---- text ----

// No null test and no escaping: the engine bytes decoded as UTF-8, invalid
// bytes dropped with a log line.
py::object PellanString::toPython() const {
    // Values that are not exactly qrn::String are read through getString into a copy and decoded.
    const ConstantSP& value = getConstant();
    if (typeid(*value) != typeid(qrn::String)) {
        std::string text = value->getString();
        return converter::decodeUtf8(text.data(), static_cast<qrn::INDEX>(text.size()));
    }
    const qrn::QuorinString& text = static_cast<const qrn::String&>(*value).getText();
    // text_ holds the str made by an earlier call. It is reused only while its UTF-8 bytes still
    // equal the engine text byte for byte, so changed text yields a fresh str.
    if (text_.object != nullptr) {
        // The str's UTF-8 form is its own data (ASCII) or kept with it after the first read.
        Py_ssize_t length = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text_.object, &length);
        if (utf8 != nullptr && static_cast<size_t>(length) == text.size() && std::memcmp(utf8, text.data(), text.size()) == 0)
            return py::reinterpret_borrow<py::object>(text_.object);
        // A failed UTF-8 read leaves a Python error set; it is cleared so the decode below starts
        // clean.
        if (utf8 == nullptr) PyErr_Clear();
    }
    py::object made = converter::decodeUtf8(text.data(), static_cast<qrn::INDEX>(text.size()));
    // The cache is handed its own reference, so its hold on the str does not depend on the one
    // returned to the caller.
    text_.keep(made.inc_ref().ptr());
    return made;
}

// There is no null test; a null Blob becomes whatever bytes getString gives.
py::object PellanBlob::toPython() const { return py::bytes(getConstant()->getString()); }

// ---- temporal ----

#define PELLAN_TEMPORAL_VALUE(Name) \
    py::object Pellan##Name::toPython() const { return converter::Converter::toPython_Temporal(getConstant()); }

// The temporal classes share one converter routine, given the held constant.
PELLAN_TEMPORAL_VALUE(Date)
PELLAN_TEMPORAL_VALUE(Month)
PELLAN_TEMPORAL_VALUE(Time)
PELLAN_TEMPORAL_VALUE(Minute)
PELLAN_TEMPORAL_VALUE(Second)
PELLAN_TEMPORAL_VALUE(DateTime)
PELLAN_TEMPORAL_VALUE(Timestamp)
PELLAN_TEMPORAL_VALUE(NanoTime)
PELLAN_TEMPORAL_VALUE(NanoTimestamp)
PELLAN_TEMPORAL_VALUE(DateHour)

#undef PELLAN_TEMPORAL_VALUE

// ---- refused conversions ----

py::object PellanUuid::toPython() const { refuseToPython("Uuid"); }
// These classes have no Python form; each throws BindNotSupportedException naming itself.
py::object PellanInt128::toPython() const { refuseToPython("Int128"); }
py::object PellanIpaddr::toPython() const { refuseToPython("Ipaddr"); }
py::object PellanDuration::toPython() const { refuseToPython("Duration"); }
py::object PellanPoint::toPython() const { refuseToPython("Point"); }

// The type is read from the held value rather than from a fixed code.
py::object PellanPoint::getDataType() const { return dataTypeOfValue(getConstant()); }

// ---- decimals: the type and the repr carry the scale ----

#define PELLAN_DECIMAL(Name)                                                                       \
    py::object Pellan##Name::getDataType() const { return dataTypeOfValue(getConstant()); }       \
    std::string Pellan##Name::OperatorStr() const { return getEscapedString(); }                   \
    std::string Pellan##Name::OperatorRepr() const {                                               \
        const ConstantSP& v = getConstant();                                                       \
        std::string scale = std::to_string(v->getExtraParam());                                    \
        if (v->isNull()) return #Name "(null, scale=" + scale + ")";                               \
        return #Name "(" + getEscapedString() + ", scale=" + scale + ")";                          \
    }                                                                                              \
    py::object Pellan##Name::toPython() const { return converter::Converter::toPython_Scalar(getConstant()); }

PELLAN_DECIMAL(Decimal32)
PELLAN_DECIMAL(Decimal64)
PELLAN_DECIMAL(Decimal128)

#undef PELLAN_DECIMAL

}  // namespace vudore_vadezizi
