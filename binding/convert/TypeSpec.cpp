// Type arguments, type strings, casts to a spec and the merge rule of
// element types.
#include <cctype>

#include "ContainerUtil.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

// The two helper codes get fixed names; every other code gets the engine's type name.
std::string getHelperTypeString(int type) {
    if (type == HT_EXTENSION) return "extension";
    if (type == HT_UNKNOWN) return "unknown";
    return qrn::Util::getDataTypeString(type);
}

namespace {

// Python int() of obj narrowed to 32 bits; false when either step fails.
bool toInt32(py::handle obj, int& out) {
    // PyNumber_Long accepts whatever int() does, so 3.9 gives 3 here.
    PyObject* asInt = PyNumber_Long(obj.ptr());
    if (asInt == nullptr) {
        PyErr_Clear();
        return false;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(asInt, &overflow);
    Py_DECREF(asInt);
    // A value too big for long long, a conversion error, or a value outside int range all count as
    // failure, with any error cleared.
    if (overflow != 0 || (v == -1 && PyErr_Occurred()) || v < INT_MIN || v > INT_MAX) {
        PyErr_Clear();
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

}  // namespace

namespace {

// "DECIMALw(s)": its width and scale; false for any other text. Read by hand: a
// type string comes from the caller and may be of any length.
bool readDecimalForm(const std::string& upper, int& width, int& scale) {
    const std::string head = "DECIMAL";
    // Only the whole form "DECIMAL<digits>(<digits>)" matches. E.g. "DECIMAL64(4)" gives width 64
    // and scale 4, while "DECIMAL64(4)X" and "DECIMAL(4)" give false.
    if (upper.compare(0, head.size(), head) != 0) return false;
    size_t p = head.size();
    auto number = [&](int& out) {
        size_t start = p;
        while (p < upper.size() && std::isdigit(static_cast<unsigned char>(upper[p]))) ++p;
        if (p == start) return false;
        // More than nine digits could overflow std::stoi's int, so such text throws; the message
        // shows at most 40 characters of it.
        if (p - start > 9) throw BindDataException("Invalid type string. The number in " + upper.substr(0, 40) +
                                                   (upper.size() > 40 ? "..." : "") + " is too large.");
        out = std::stoi(upper.substr(start, p - start));
        return true;
    };
    if (!number(width) || p >= upper.size() || upper[p] != '(') return false;
    ++p;
    if (!number(scale) || p + 1 != upper.size() || upper[p] != ')') return false;
    return true;
}

}  // namespace

TypeSpec Converter::parseTypeString(const std::string& text) {
    std::string upper = qrn::Util::upper(text);
    // Array types add 64 to the element's code, so "INT[]" gives INT's code plus 64, with any
    // decimal scale kept.
    if (qrn::Util::endWith(upper, "[]")) {
        std::string element = upper.substr(0, upper.size() - 2);
        // One level: an array vector's elements are not arrays themselves.
        if (qrn::Util::endWith(element, "[]"))
            throw BindDataException("Invalid type string. An array vector's element type can't be an array.");
        TypeSpec spec = parseTypeString(element);
        spec.type += 64;
        return spec;
    }
    int width = 0, scale = 0;
    if (readDecimalForm(upper, width, scale)) {
        // Only widths 32, 64 and 128 are accepted; e.g. DECIMAL16(2) throws.
        switch (width) {
            case 32: return TypeSpec{qrn::DT_DECIMAL32, scale};
            case 64: return TypeSpec{qrn::DT_DECIMAL64, scale};
            case 128: return TypeSpec{qrn::DT_DECIMAL128, scale};
            default: throw BindDataException("Invalid type string. Unsupported DECIMAL" + std::to_string(width) + ".");
        }
    }
    // Any other name goes to the engine's lookup unchanged, with no scale.
    return TypeSpec{qrn::Util::getDataType(upper), kNoScale};
}

TypeSpec Converter::parseType(py::handle typeArg) {
    // Accepts None, a DataType object, a type string, a list of a type and an optional scale, or
    // anything int() accepts.
    if (typeArg.is_none()) return kInferType;
    TypeSpec spec;
    if (decodeDataType(typeArg, spec)) return spec;
    if (PyUnicode_Check(typeArg.ptr())) return parseTypeString(typeArg.cast<std::string>());
    if (PyList_Check(typeArg.ptr())) {
        py::list list = py::reinterpret_borrow<py::list>(typeArg);
        if (list.size() != 1 && list.size() != 2) throw BindDataException("Conversion failed. Specify a valid type.");
        py::handle first = list[0];
        // A DataType first element has already filled spec here.
        if (decodeDataType(first, spec)) {
        } else if (PyUnicode_Check(first.ptr())) {
            spec = parseTypeString(first.cast<std::string>());
        } else {
            int code = 0;
            if (!toInt32(first, code))
                throw BindDataException(
                    "Conversion failed. Specify a valid type, the first element of the list must be of type int, str "
                    "or DataType.");
            spec = TypeSpec{code, kNoScale};
        }
        // A second element replaces any scale from the first: ["DECIMAL32(2)", 4] gives scale 4,
        // and None removes the scale.
        if (list.size() == 2) {
            py::handle second = list[1];
            if (second.is_none()) {
                spec.scale = kNoScale;
            } else if (PyLong_Check(second.ptr())) {
                spec.scale = second.cast<int>();
            } else {
                throw BindDataException(
                    "Conversion failed. Specify a valid type, the second element of the list must be of type int or "
                    "None.");
            }
        }
        return spec;
    }
    int code = 0;
    if (!toInt32(typeArg, code)) throw BindDataException("Conversion failed. Specify a valid type.");
    return TypeSpec{code, kNoScale};
}

ConstantSP castTo(const ConstantSP& value, TypeSpec spec, bool& changed) {
    // An unknown spec means no cast. changed is only ever set to true, so callers must start it at
    // false.
    if (spec.unknown()) return value;
    // When the type and extra parameter already match, the value itself is returned, not a copy.
    if (value->getType() == spec.type && value->getExtraParam() == spec.scale) return value;
    changed = true;
    int element = spec.elementType();
    // Decimal element types carry their scale packed into the code, 0 when none was given; other
    // types pass the plain code, array offset included.
    int code = qrn::Util::getCategory(element) == qrn::DENARY ? qrn::Util::packDecimalType(spec.type, spec.scaleOrZero())
                                                              : spec.type;
    return qrn::OperatorImp::cast(value, ConstantSP(new qrn::Int(code)));
}

ConstantSP castTo(const ConstantSP& value, TypeSpec spec) {
    bool changed = false;
    return castTo(value, spec, changed);
}

void checkDataForm(const ConstantSP& value, qrn::DATA_FORM form) {
    if (value->getForm() == form) return;
    throw BindDataException("Cannot convert " + qrn::Util::getDataFormString(value->getForm()) + " to " +
                            qrn::Util::getDataFormString(form) + ".");
}

// Merges the element type so far (c) with a new one (e). VOID defers to the other side and ANY
// absorbs everything; a false return means a conflict, and result is then ANY.
bool mergeElementType(TypeSpec c, TypeSpec e, TypeSpec& result) {
    const TypeSpec any{qrn::DT_ANY, kNoScale};
    if (c.type == qrn::DT_VOID && e.type == qrn::DT_VOID) {
        result = any;
        return true;
    }
    if (c.type == qrn::DT_VOID) {
        result = e;
        return true;
    }
    if (e.type == qrn::DT_VOID) {
        result = c;
        return true;
    }
    if (c.type == qrn::DT_ANY || e.type == qrn::DT_ANY) {
        result = any;
        return true;
    }
    if (c.type == e.type) {
        // An unscaled c meeting an e with no scale or scale 0 takes e's scale, so no scale plus 0
        // gives 0; any other e scale conflicts.
        if (c.scale == kNoScale) {
            if (e.scale == kNoScale || e.scale == 0) {
                result = TypeSpec{c.type, e.scale};
                return true;
            }
            result = any;
            return false;
        }
        // A scaled c accepts only an equal scale, with a missing e scale counted as 0, so c with
        // scale 2 and e with no scale conflict.
        if (c.scale == e.scaleOrZero()) {
            result = c;
            return true;
        }
        result = any;
        return false;
    }
    auto numeric = [](int t) {
        qrn::DATA_CATEGORY cat = qrn::Util::getCategory(t);
        return cat == qrn::INTEGRAL || cat == qrn::FLOATING;
    };
    if (numeric(c.type) && numeric(e.type)) {
        // Any mix of integral and floating types merges to the larger of the two type codes.
        result = TypeSpec{std::max(c.type, e.type), kNoScale};
        return true;
    }
    if (qrn::Util::getCategory(c.type) == qrn::LOGICAL && qrn::Util::getCategory(e.type) == qrn::LOGICAL) {
        result = TypeSpec{qrn::DT_BOOL, kNoScale};
        return true;
    }
    result = any;
    return false;
}

TableChecker::TableChecker(const py::dict& types) {
    for (auto item : types) {
        TypeSpec spec = Converter::parseType(item.second);
        std::string name;
        // Keys may be bytes or str and both become the same std::string, so b"a" and "a" name one
        // column.
        if (PyBytes_Check(item.first.ptr())) name = item.first.cast<std::string>();
        else name = item.first.cast<std::string>();
        // The first spec given for a name wins; later duplicates are dropped.
        if (!contains(name)) columns_.emplace_back(std::move(name), spec);
    }
}

bool TableChecker::contains(const std::string& name) const {
    // Linear scan in insertion order.
    for (const auto& column : columns_)
        if (column.first == name) return true;
    return false;
}

TypeSpec TableChecker::find(const std::string& name) const {
    for (const auto& [column, spec] : columns_)
        if (column == name) return spec;
    // A column with no spec gets kInferType, so its type is inferred from the data.
    return kInferType;
}

}  // namespace converter
