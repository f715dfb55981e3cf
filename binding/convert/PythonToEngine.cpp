// Entry dispatch of the Python-to-engine conversions and type arguments.
#include <algorithm>
#include <cctype>

#include "ScalarUtil.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "values/EnumValues.h"
#include "values/PellanConstant.h"

namespace converter {

using vudore_vadezizi::BindDataException;

// Decides which converter a Python object goes to, and turns user type arguments into a TypeSpec.
// toConstant checks plain builtin scalars first, then wrapped engine values (directly or through a
// __pl_constant__ attribute), then Python containers, then NumPy and pandas classes, and hands
// anything else to toScalar. The NumPy and pandas classes are looked up once and cached. parseType
// accepts None, an engine data-type wrapper, an int code, a type string, or a two-element [type,
// scale] list; TableChecker runs it over a dict of column types. numpyModule and pandasModule
// import once and keep the module for the life of the process, and pandasModule gives an empty
// handle when the import fails.
std::string getHelperTypeString(TypeSpec spec) {
    if (spec.type == HT_EXTENSION) return "extension";
    if (spec.type == HT_UNKNOWN) return "unknown";
    return qrn::Util::getDataTypeString(spec.type);
}

// On success out is set and true is returned. This happens for a PellanConstant wrapper, or for
// any object whose __pl_constant__ attribute leads to one; the attribute is followed recursively.
// On false, out is untouched, so callers fall through to other conversions. A wrapper holding no
// value throws instead of returning false.
bool Converter::getConstant(py::handle obj, ConstantSP& out) {
    if (py::isinstance<vudore_vadezizi::PellanConstant>(obj)) {
        const auto& wrapper = obj.cast<const vudore_vadezizi::PellanConstant&>();
        if (!wrapper.heldValue()) throw BindDataException("unsupport to convert null object.");
        out = wrapper.heldValue();
        return true;
    }
    if (py::hasattr(obj, "__pl_constant__")) return getConstant(obj.attr("__pl_constant__"), out);
    return false;
}

namespace {

// Python classes the dispatch tests, looked up once (never freed: they
// outlive the interpreter's module teardown). pandas is optional.
struct DispatchTypes {
    py::object ndarray, dataFrame, series, index;
};

const DispatchTypes& dispatchTypes() {
    // Function-local static, so the lambda runs on the first call only: numpy is imported once and
    // pandas probed once. Without pandas, dataFrame, series and index stay null objects.
    static const DispatchTypes* types = [] {
        auto* t = new DispatchTypes{numpyModule().attr("ndarray"), py::object(), py::object(), py::object()};
        if (py::handle pandas = pandasModule()) {
            t->dataFrame = pandas.attr("DataFrame");
            t->series = pandas.attr("Series");
            t->index = pandas.attr("Index");
        }
        return t;
    }();
    return *types;
}

// A null type (pandas absent) never matches, so the pandas tests simply fail instead of calling
// isinstance with an empty handle.
bool isInstance(py::handle obj, const py::object& type) { return type && py::isinstance(obj, type); }

// Builtin scalars carry no engine value and no attributes of their own.
bool isPlainScalar(py::handle obj) {
    PyObject* p = obj.ptr();
    return p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
           PyUnicode_CheckExact(p) || PyBytes_CheckExact(p);
}

}  // namespace

// Lists, tuples, ndarrays, pandas Series and Index count as array-like. So do wrapped engine
// values holding a vector, pair or matrix. A wrapper with no value, a wrapped scalar, a dict or a
// DataFrame does not.
bool Converter::isArrayLike(py::handle obj) {
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) return true;
    const DispatchTypes& types = dispatchTypes();
    if (isInstance(obj, types.ndarray)) return true;
    if (py::isinstance<vudore_vadezizi::PellanConstant>(obj)) {
        const ConstantSP& v = obj.cast<const vudore_vadezizi::PellanConstant&>().heldValue();
        return v && (v->isVector() || v->isPair() || v->isMatrix());
    }
    return isInstance(obj, types.series) || isInstance(obj, types.index);
}

// Plain builtins go first, so they skip the __pl_constant__ attribute probe; passing admitConstant
// false keeps toScalar from probing again. Wrapped engine values are cast to spec rather than
// rebuilt. Anything matching no branch reaches toScalar with admitConstant true.
ConstantSP Converter::toConstant(py::handle obj, TypeSpec spec) {
    if (isPlainScalar(obj)) return toScalar(obj, packTypeSpec(spec), false);
    ConstantSP held;
    if (getConstant(obj, held)) return castTo(held, spec);
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj))
        return toVector(obj, spec, VectorInfo{});
    if (py::isinstance<py::set>(obj)) return toSet(obj, spec);
    if (py::isinstance<py::dict>(obj)) return toDictionary_PyDict(obj, kInferType, spec, true);
    const DispatchTypes& types = dispatchTypes();
    if (isInstance(obj, types.ndarray)) return toConstant_Numpy(obj, spec, VectorInfo::VECTOR, 2);
    // A DataFrame ignores spec: it is converted with an empty TableChecker, so every column type
    // is inferred.
    if (isInstance(obj, types.dataFrame)) return toTable_Columns(obj, TableChecker());
    if (isInstance(obj, types.series) || isInstance(obj, types.index)) return toVector(obj, spec, VectorInfo{});
    return toScalar(obj, packTypeSpec(spec), true);
}

namespace {

// "INT", "DECIMAL64(2)", "INT[]", "DECIMAL32(4)[]".
TypeSpec parseTypeString(std::string text) {
    // Upper-cased first, so "int[]" and "INT[]" parse alike. Example: "decimal32(4)[]" loses "[]"
    // (array true), then its scale 4, leaving "DECIMAL32" for the lookup.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    // Needs more than two characters, so a bare "[]" is not treated as an array and goes whole to
    // the type lookup.
    bool array = text.size() > 2 && text.compare(text.size() - 2, 2, "[]") == 0;
    if (array) text.resize(text.size() - 2);
    // INT_MIN marks that no scale was given.
    int scale = INT_MIN;
    size_t open = text.find('(');
    if (open != std::string::npos) {
        size_t close = text.find(')', open);
        if (close == std::string::npos) throw BindDataException("Conversion failed. Specify a valid type.");
        // Only the text between the first '(' and the next ')' is read, and std::stoi throws its
        // own exception on non-numeric text. Anything after ')' is dropped by the resize below.
        scale = std::stoi(text.substr(open + 1, close - open - 1));
        text.resize(open);
    }
    qrn::DATA_TYPE code = qrn::Util::getDataType(text);
    // DT_VOID is accepted only when the text is literally "VOID"; any other text that looks up to
    // DT_VOID is rejected as invalid.
    if (code == qrn::DT_VOID && text != "VOID") throw BindDataException("Conversion failed. Specify a valid type.");
    // A decimal type without a scale gets scale 0, so "DECIMAL64" means DECIMAL64(0).
    if (qrn::Util::getCategory(code) == qrn::DENARY && scale == INT_MIN) scale = 0;
    // Array types are encoded as the element code plus ARRAY_TYPE_BASE.
    return TypeSpec{array ? code + qrn::ARRAY_TYPE_BASE : static_cast<int>(code), scale};
}

}  // namespace

// None yields kInferType, so the converter picks the type from the value. An int is taken as a raw
// type code with no scale and is not validated here.
TypeSpec Converter::parseType(py::handle typeArg) {
    if (typeArg.is_none()) return kInferType;
    if (py::isinstance<vudore_vadezizi::PellanDataType>(typeArg)) {
        auto [code, scale] = typeArg.cast<const vudore_vadezizi::PellanDataType&>().decode();
        return TypeSpec{code, scale};
    }
    if (py::isinstance<py::int_>(typeArg)) return TypeSpec{typeArg.cast<int>(), INT_MIN};
    if (py::isinstance<py::str>(typeArg)) return parseTypeString(typeArg.cast<std::string>());
    if (py::isinstance<py::list>(typeArg)) {
        py::list list = py::reinterpret_borrow<py::list>(typeArg);
        if (list.size() != 2)
            throw BindDataException("Conversion failed. Specify a valid type, the list must have two elements.");
        // The first element is parsed recursively, so it may itself be a string, code or wrapper.
        // The second element then overrides whatever scale that gave, with None clearing it to
        // INT_MIN. Example: ["DECIMAL64(2)", 4] gives DECIMAL64 with scale 4.
        TypeSpec spec = parseType(list[0]);
        py::handle scale = list[1];
        if (scale.is_none()) spec.scale = INT_MIN;
        else if (py::isinstance<py::int_>(scale)) spec.scale = scale.cast<int>();
        else
            throw BindDataException(
                "Conversion failed. Specify a valid type, the second element of the list must be of type int or "
                "None.");
        return spec;
    }
    throw BindDataException("Conversion failed. Specify a valid type.");
}

// Column names are taken through str(), so non-string keys become their text. Each type goes
// through parseType, so one invalid type makes the constructor throw.
TableChecker::TableChecker(const py::dict& types) {
    for (auto item : types) columns_.emplace_back(py::str(item.first).cast<std::string>(),
                                                  Converter::parseType(item.second));
}

// Linear search in insertion order. If str() made two keys equal, the first entry wins; an
// unlisted column gets kInferType.
TypeSpec TableChecker::find(const std::string& name) const {
    for (const auto& [column, spec] : columns_)
        if (column == name) return spec;
    return kInferType;
}

py::handle numpyModule() {
    // Imported on the first call and never released. Unlike pandas, an import failure propagates
    // to the caller.
    static py::object* numpy = new py::object(py::module_::import("numpy"));
    return *numpy;
}

py::handle pandasModule() {
    // pandas is optional: an empty handle when it is missing.
    static py::object* pandas = [] {
        try {
            return new py::object(py::module_::import("pandas"));
        } catch (py::error_already_set&) {
            return new py::object();
        }
    }();
    return *pandas;
}

}  // namespace converter
