// The enum constants and factories of the module. Python receives copies of
// the named objects, so set_function on one constant touches no other.
#include <utility>
#include <vector>

#include "ScalarUtil.h"
#include "convert/Decimals.h"
#include "functions/FunctionRegistration.h"
#include "values/EnumValues.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

using NameValue = std::pair<const char*, int>;

template <class Enum>
using Named = std::vector<std::pair<const char*, Enum>>;

// The named objects. Never destroyed: they hold Python references and live
// until the process ends, after the interpreter.
struct NamedEnums {
    Named<PellanEnumInt> enumInts;
    Named<PellanDataType> dataTypes;
    Named<PellanDataForm> dataForms;
    Named<PellanObjectType> objectTypes;
    Named<PellanLogLevel> logLevels;
    Named<PellanPartitionType> partitionTypes;

    NamedEnums() {
        static const NameValue ints[] = {{"ALL", 0}, {"FIRST", 1}, {"LAST", 2}, {"NONE", 0}};
        for (auto [name, value] : ints) enumInts.emplace_back(name, PellanEnumInt(name, value, ENUM_INT));
        static const NameValue types[] = {
            {"VOID", 0},       {"BOOL", 1},           {"CHAR", 2},        {"SHORT", 3},     {"INT", 4},
            {"LONG", 5},       {"DATE", 6},           {"MONTH", 7},       {"TIME", 8},      {"MINUTE", 9},
            {"SECOND", 10},    {"DATETIME", 11},      {"TIMESTAMP", 12},  {"NANOTIME", 13}, {"NANOTIMESTAMP", 14},
            {"FLOAT", 15},     {"DOUBLE", 16},        {"SYMBOL", 17},     {"STRING", 18},   {"UUID", 19},
            {"FUNCTIONDEF", 20}, {"HANDLE", 21},      {"CODE", 22},       {"DATASOURCE", 23}, {"RESOURCE", 24},
            {"ANY", 25},       {"DICTIONARY", 27},    {"DATEHOUR", 28},   {"IPADDR", 30},   {"INT128", 31},
            {"BLOB", 32},      {"COMPLEX", 34},       {"POINT", 35},      {"DURATION", 36}, {"OBJECT", 40}};
        for (auto [name, code] : types) dataTypes.emplace_back(name, PellanDataType(code));
        static const char* const forms[] = {"SCALAR", "VECTOR", "PAIR", "MATRIX", "SET", "DICT", "TABLE"};
        for (int form = 0; form < 7; ++form) dataForms.emplace_back(forms[form], PellanDataForm(form));
        static const NameValue objectTypeValues[] = {{"VAR", 1}, {"SHARED", 14}, {"DEF", 0}};
        for (auto [name, value] : objectTypeValues) objectTypes.emplace_back(name, PellanObjectType(name, value));
        static const NameValue levels[] = {{"DEBUG", 0}, {"INFO", 1}, {"ERROR", 3}, {"WARNING", 2}};
        for (auto [name, value] : levels) logLevels.emplace_back(name, PellanLogLevel(name, value));
        static const NameValue partitions[] = {{"SEQ", 0},  {"VALUE", 1}, {"RANGE", 2},
                                               {"LIST", 3}, {"COMPO", 4}, {"HASH", 5}};
        for (auto [name, value] : partitions) partitionTypes.emplace_back(name, PellanPartitionType(name, value));
    }
};

const NamedEnums& namedEnums() {
    static const NamedEnums* enums = new NamedEnums();
    return *enums;
}

// Each constant is a new Python object owning a copy of the named object; an
// existing attribute of the same name is replaced.
template <class Enum>
void publish(py::module_& m, const Named<Enum>& objects, std::initializer_list<const char*> order) {
    for (const char* wanted : order) {
        for (const auto& [name, object] : objects) {
            if (std::string(name) == wanted) m.attr(name) = py::cast(Enum(object), py::return_value_policy::move);
        }
    }
}

template <class Enum>
void publishAll(py::module_& m, const Named<Enum>& objects) {
    for (const auto& [name, object] : objects) m.attr(name) = py::cast(Enum(object), py::return_value_policy::move);
}

}  // namespace

void registerEnums(py::module_& m) {
    m.def("create_type_enum", [](int code, int scale) {
        // A decimal scale the type cannot hold is refused here, not packed into
        // 15 bits and found wrong (or wrapped) by the first conversion.
        int element = qrn::Util::getCategory(code) == qrn::ARRAY ? code - qrn::ARRAY_TYPE_BASE : code;
        if (qrn::Util::getCategory(element) == qrn::DENARY) converter::checkDecimalScale(converter::TypeSpec{code, scale});
        return PellanDataType(code, scale);
    }, py::arg("code"), py::arg("scale"), py::pos_only());
    m.def(
        "create_array_type_enum", [](PellanDataType type) { return type.toArrayType(); }, py::arg("type"),
        py::pos_only());
    m.def("create_form_enum", [](int form) { return PellanDataForm(form); }, py::arg("form"), py::pos_only());

    const NamedEnums& enums = namedEnums();
    publishAll(m, enums.enumInts);
    publishAll(m, enums.dataTypes);
    publishAll(m, enums.dataForms);
    publishAll(m, enums.objectTypes);
    publish(m, enums.logLevels, {"DEBUG", "INFO", "ERROR", "WARNING"});
    publish(m, enums.partitionTypes, {"SEQ", "RANGE", "VALUE", "LIST", "COMPO", "HASH"});
}

}  // namespace vudore_vadezizi
