/*
 * Builds the engine's named integer constants as Python enum objects and registers their classes.
 * Each object wraps a qrn::EnumInt and carries a kind; the subclasses differ only in that kind and
 * in their repr prefix. DataType values of decimal types, and of arrays of them, hold a packed
 * value with the scale in it; decode and toArrayType unpack it again. A DataForm's subscript calls
 * a Python function stored beforehand through set_function.
 */
#include "values/EnumValues.h"

#include <climits>

#include "Scalar.h"
#include "ScalarUtil.h"
#include "values/Utf8Escape.h"

namespace vudore_vadezizi {

namespace {

bool isDecimalCode(int code) { return qrn::Util::getCategory(code) == qrn::DENARY; }

// Code in the low 16 bits, scale from bit 16 up and the top bit set, so the packed int is
// negative. For example, code 5 with scale 2 gives 0x80020005.
int packDecimal(int code, int scale) {
    return static_cast<int>((static_cast<unsigned>(code) & 0xFFFFu) | (static_cast<unsigned>(scale) << 16) |
                            0x80000000u);
}

// An array of a decimal type is named as its element type with the scale and "[]" after it.
std::string dataTypeName(int code, int scale) {
    if (qrn::Util::getCategory(code) == qrn::ARRAY && isDecimalCode(code - qrn::ARRAY_TYPE_BASE))
        return qrn::Util::getDataTypeString(code - qrn::ARRAY_TYPE_BASE) + "(" + std::to_string(scale) + ")[]";
    if (isDecimalCode(code)) return qrn::Util::getDataTypeString(code) + "(" + std::to_string(scale) + ")";
    return qrn::Util::getDataTypeString(code);
}

int dataTypeValue(int code, int scale) {
    bool decimal = isDecimalCode(code) ||
                   (qrn::Util::getCategory(code) == qrn::ARRAY && isDecimalCode(code - qrn::ARRAY_TYPE_BASE));
    return decimal ? packDecimal(code, scale) : code;
}

// INT_MIN marks "no scale" and is treated as scale 0 when a value is built.
int normalScale(int scale) { return scale == INT_MIN ? 0 : scale; }

}  // namespace

PellanEnumInt::PellanEnumInt(const std::string& name, int value, int kind)
    : PellanScalar(ConstantSP(new qrn::EnumInt(name, value))), kind_(kind), function_(py::none()) {}

PellanEnumInt::~PellanEnumInt() = default;

int PellanEnumInt::value() const { return getConstant()->getInt(); }

py::object PellanEnumInt::getDataType() const { return makeDataTypeObject(qrn::DT_INT); }

py::object PellanEnumInt::OperatorInt() const { return py::int_(value()); }

py::object PellanEnumInt::toPython() const { return py::int_(value()); }

std::string PellanEnumInt::OperatorStr() const { return getEscapedString(); }

std::string PellanEnumInt::OperatorRepr() const {
    return std::string(reprPrefix()) + OperatorStr() + ", val=" + std::to_string(value()) + ")";
}

py::object PellanEnumInt::OperatorGetItem(const py::object& key) const {
    // Returns None unless this is a data form and a function has been set. The function gets the
    // form's name and the key.
    if (kind_ != ENUM_DATA_FORM || !function_ || function_.is_none()) return py::none();
    py::str formName(qrn::Util::getDataFormString(value()));
    return function_(formName, key);
}

void PellanEnumInt::setFunction(const py::object& function) {
    // Compared by pointer, so setting the same object again does nothing.
    if (function.ptr() != function_.ptr()) function_ = function;
}

PellanDataType::PellanDataType(int code, int scale)
    : PellanEnumInt(dataTypeName(code, normalScale(scale)), dataTypeValue(code, normalScale(scale)),
                    ENUM_DATA_TYPE) {}

std::pair<int, int> PellanDataType::decode() const {
    int v = value();
    // A non-negative value is a plain code. Up to 63 it is the element code itself, and above that
    // an array code whose element is v minus ARRAY_TYPE_BASE.
    if (v >= 0) {
        int element = v <= 63 ? v : v - qrn::ARRAY_TYPE_BASE;
        return {v, isDecimalCode(element) ? 0 : INT_MIN};
    }
    int code = v & 0xFFFF;
    // The 0x7FFF mask drops the sign bit, so 0x80020005 decodes to code 5 and scale 2.
    int scale = (v >> 16) & 0x7FFF;
    int element = code < qrn::ARRAY_TYPE_BASE ? code : code - qrn::ARRAY_TYPE_BASE;
    if (isDecimalCode(element)) return {code, scale};
    // A packed value whose element type is not decimal decodes to code 0 with no scale.
    return {0, INT_MIN};
}

PellanDataType PellanDataType::toArrayType() const {
    int v = value();
    if (v >= 0) {
        int element = v <= 63 ? v : v - qrn::ARRAY_TYPE_BASE;
        // A decimal element type gets scale 0, and any other element type gets no scale.
        return PellanDataType(v + qrn::ARRAY_TYPE_BASE, isDecimalCode(element) ? 0 : INT_MIN);
    }
    auto [code, scale] = decode();
    // A code of 0 from decode yields the bare ARRAY_TYPE_BASE with no scale.
    if (code == 0) return PellanDataType(qrn::ARRAY_TYPE_BASE, INT_MIN);
    return PellanDataType(code + qrn::ARRAY_TYPE_BASE, scale);
}

PellanDataForm::PellanDataForm(int form)
    : PellanEnumInt(qrn::Util::getDataFormString(form), form, ENUM_DATA_FORM) {}

// py::cast turns the temporary into a new Python object of the registered class.
py::object makeDataTypeObject(int code, int scale) { return py::cast(PellanDataType(code, scale)); }

py::object makeDataFormObject(int form) { return py::cast(PellanDataForm(form)); }

py::object dataTypeOfValue(const ConstantSP& value) {
    return makeDataTypeObject(value->getType(), value->getExtraParam());
}

void registerEnumClasses(py::module_& m) {
    py::class_<PellanEnumInt, PellanScalar>(m, "EnumInt",
            "A named integer constant of the engine (the base of the enum-like classes).", py::dynamic_attr())
        .def(py::init<const std::string&, int, int>(), py::arg("name"), py::arg("value"), py::arg("kind"),
             py::pos_only())
        .def("__int__", &PellanEnumInt::OperatorInt)
        .def("__getitem__", &PellanEnumInt::OperatorGetItem)
        .def("set_function", &PellanEnumInt::setFunction, py::arg("function"), py::pos_only());
    py::class_<PellanDataType, PellanEnumInt>(m, "DataType",
            "An engine data type code (INT, DOUBLE, TIMESTAMP, ...).", py::dynamic_attr());
    py::class_<PellanDataForm, PellanEnumInt>(m, "DataForm",
            "An engine data form code (scalar, vector, table, ...).", py::dynamic_attr());
    py::class_<PellanObjectType, PellanEnumInt>(m, "ObjectType", "An engine object type code.", py::dynamic_attr());
    py::class_<PellanLogLevel, PellanEnumInt>(m, "LogLevel", "A log level of the engine's logger.", py::dynamic_attr());
    py::class_<PellanPartitionType, PellanEnumInt>(m, "PartitionType",
            "A partitioning scheme of a partitioned database (VALUE, RANGE, HASH, ...).", py::dynamic_attr());
}

}  // namespace vudore_vadezizi
