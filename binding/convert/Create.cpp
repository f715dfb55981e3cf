// Creation wrappers over the host factories with the conversions' wording
// for refusals, the shared error sentences, and engine text to Python str.
#include "AnyVector.h"
#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "DecimalScalar.h"
#include "Dictionary.h"
#include "Expression.h"
#include "Logger.h"
#include "Matrix.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Set.h"
#include "Table.h"
#include "VectorUtil.h"
#include "Void.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"
#include "values/Utf8Escape.h"

namespace converter {

using vudore_vadezizi::BindDataException;

// Only types 0 to 63 go to the vector factory. Negative types and those at 64 or above, such as
// array-vector types, are refused with the helper type name. VOID never reaches the factory: it
// gets an any-vector holding VOID values.
VectorSP createVector(TypeSpec spec, INDEX size, INDEX capacity) {
    if (spec.unknown()) throw BindDataException("Vector creation requires a specific type.");
    VectorSP out;
    if (spec.type == qrn::DT_VOID) {
        // VOID vectors (all nulls) hold their elements as VOID values.
        out = new qrn::AnyVector(size, false, qrn::DT_VOID);
        out->reserve(capacity);
        return out;
    }
    if (spec.type >= 0 && spec.type < 64)
        out = qrn::Util::createVector(static_cast<qrn::DATA_TYPE>(spec.type), size, capacity, true, spec.scaleOrZero());
    if (!out) throw BindDataException("Cannot create a Vector with data type " + getHelperTypeString(spec) + ".");
    return out;
}

// The capacity is raised to at least size. The null flag is set only when elements were filled, so
// a vector of size 0 keeps it off.
VectorSP createNullVector(TypeSpec spec, INDEX size, INDEX capacity) {
    VectorSP out = createVector(spec, size, std::max(size, capacity));
    if (size > 0) {
        out->fill(0, size, qrn::Expression::null_);
        out->setNullFlag(true);
    }
    return out;
}

// Array-vector types lie in the window 65 to 127, 64 above their element offset. An offset equal
// to HT_UNKNOWN or HT_EXTENSION is refused even inside that window. The factory gets empty
// contents plus the two capacities.
VectorSP createArrayVector(TypeSpec spec, INDEX capacity, INDEX valueCapacity) {
    if (spec.unknown()) throw BindDataException("ArrayVector creation requires a specific type.");
    VectorSP out;
    if (spec.type > 64 && spec.type < 128 && spec.type - 64 != HT_UNKNOWN && spec.type - 64 != HT_EXTENSION)
        out = qrn::Util::createArrayVector(static_cast<qrn::DATA_TYPE>(spec.type), 0, 0, capacity, valueCapacity,
                                           true, spec.scaleOrZero());
    if (!out)
        throw BindDataException("Cannot create an ArrayVector with data type " + getHelperTypeString(spec) + ".");
    return out;
}

// The column capacity is raised to at least cols.
ConstantSP createMatrix(TypeSpec spec, int cols, int rows, int colCapacity) {
    if (spec.unknown()) throw BindDataException("Matrix creation requires a specific type.");
    VectorSP out;
    if (spec.type >= 0 && spec.type < 64)
        out = qrn::Util::createMatrix(static_cast<qrn::DATA_TYPE>(spec.type), cols, rows, std::max(colCapacity, cols),
                                      spec.scaleOrZero());
    if (!out) throw BindDataException("Cannot create a Matrix with data type " + getHelperTypeString(spec) + ".");
    return out;
}

// A vector of exactly cols * rows elements becomes the matrix data directly; otherwise an empty
// matrix of the value's type gets the value as column 0. The product is taken in long long, so
// 70000 * 70000 = 4.9e9 does not wrap an int. Types at 64 or above are refused on the direct path.
ConstantSP createMatrixLike(const ConstantSP& value, int cols, int rows) {
    TypeSpec spec{value->getType(), value->getExtraParam()};
    if (value->isVector() && static_cast<long long>(value->size()) == static_cast<long long>(cols) * rows) {
        // The freshly converted data already has the matrix's column-major layout.
        if (spec.type >= 64) throw BindDataException("Cannot create a Matrix with data type " + getHelperTypeString(spec) + ".");
        return ConstantSP(new qrn::Matrix(value.getAs<qrn::Vector>(), cols, rows));
    }
    ConstantSP matrix = createMatrix(spec, cols, rows, cols);
    matrix->setColumn(0, value);
    return matrix;
}

// The capacity is narrowed to int for the factory, and the set gets an empty symbol base.
ConstantSP createSet(TypeSpec spec, INDEX capacity) {
    ConstantSP out;
    if (spec.type >= 0 && spec.type < 64)
        out = qrn::Util::createSet(static_cast<qrn::DATA_TYPE>(spec.type), qrn::SymbolBaseSP(),
                                   static_cast<int>(capacity), spec.scaleOrZero());
    if (!out) throw BindDataException("Cannot create a Set with data type " + getHelperTypeString(spec) + ".");
    return out;
}

// Both types must be known and lie in 0 to 63; any pair the factory rejects raises the message
// naming both.
ConstantSP createDictionary(TypeSpec keySpec, TypeSpec valueSpec, bool ordered) {
    if (keySpec.unknown() || valueSpec.unknown())
        throw BindDataException("Cannot create a Dictionary with keys or values of unknown type.");
    ConstantSP out;
    if (keySpec.type >= 0 && keySpec.type < 64 && valueSpec.type >= 0 && valueSpec.type < 64)
        out = qrn::Util::createDictionary(static_cast<qrn::DATA_TYPE>(keySpec.type), qrn::SymbolBaseSP(),
                                          static_cast<qrn::DATA_TYPE>(valueSpec.type), qrn::SymbolBaseSP(), ordered,
                                          keySpec.scaleOrZero(), valueSpec.scaleOrZero());
    if (!out)
        throw BindDataException("Cannot create a Dictionary with key type " + getHelperTypeString(keySpec) +
                                " and value type " + getHelperTypeString(valueSpec) + ".");
    return out;
}

ConstantSP createDictionaryLike(const ConstantSP& keys, const ConstantSP& values, bool ordered) {
    // The bulk set takes nothing from keys and values of different lengths: refused, never an empty dictionary.
    if (keys->size() != values->size())
        throw BindDataException("Cannot create a Dictionary from keys and values of different lengths (" +
                                std::to_string(keys->size()) + " and " + std::to_string(values->size()) + ").");
    // Values that are all VOID nulls (or none at all) have no type of their
    // own: the dictionary holds ANY values then.
    TypeSpec valueSpec{values->getType(), values->getExtraParam()};
    if (valueSpec.type == qrn::DT_VOID) valueSpec = TypeSpec{qrn::DT_ANY, kNoScale};
    ConstantSP dict = createDictionary(TypeSpec{keys->getType(), keys->getExtraParam()}, valueSpec, ordered);
    dict->set(keys, values);
    return dict;
}

ConstantSP createTable(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns) {
    ConstantSP out = qrn::Util::createTable(names, columns);
    if (!out) throw BindDataException("Failed to create a Table.");
    return out;
}

// Unknown and VOID specs both give a VOID null. Only types above 0 reach the factory, so type 0 is
// refused here even though createVector accepts it.
ConstantSP createNullConstant(TypeSpec spec) {
    if (spec.unknown() || spec.type == qrn::DT_VOID) return ConstantSP(new qrn::Void(true, false));
    ConstantSP out;
    if (spec.type > 0 && spec.type < 64) out = qrn::Util::createNullConstant(spec.type, spec.scaleOrZero());
    if (!out)
        throw BindDataException("Cannot create a null Constant with data type " + getHelperTypeString(spec) + ".");
    return out;
}

// Every call returns the engine's shared void constant rather than a new object.
ConstantSP getVoidConstant() { return qrn::Expression::void_; }

bool appendArrayVectorRow(const VectorSP& arrayVector, const ConstantSP& row) {
    // Set, not appended: appending an empty vector to a tuple adds no element, and the row
    // would be lost.
    VectorSP holder = createVector(TypeSpec{qrn::DT_ANY, kNoScale}, 1, 1);
    // The holder is a one-element ANY vector, so the row enters as a single element whatever its
    // own length. False when it cannot be set or the array vector refuses the append.
    if (!holder->set(0, row)) return false;
    return arrayVector->append(holder);
}

// Without a scale, the digits after the first "." set it: "12.345" gives 3 and "7" gives 0. A
// scale outside 0 to 38, or text the Decimal128 assign rejects, gives an empty result.
ConstantSP parseDecimal128(int scale, const char* text) {
    std::string s(text);
    if (scale == kNoScale) {
        size_t dot = s.find('.');
        scale = dot == std::string::npos ? 0 : static_cast<int>(s.size() - dot - 1);
    }
    if (scale < 0 || scale > 38) return ConstantSP();
    ConstantSP out(new qrn::Decimal128(scale));
    if (!out->assign(ConstantSP(new qrn::String(s)))) return ConstantSP();
    return out;
}

// Any kind other than the four named here is worded as a dictionary key.
void throwCreateError(VectorKind kind, const std::string& suffix) {
    const char* prefix;
    switch (kind) {
        case VK_VECTOR: prefix = "Cannot create a Vector "; break;
        case VK_ANY_VECTOR: prefix = "Cannot create an AnyVector "; break;
        case VK_ARRAY_VECTOR: prefix = "Cannot create an ArrayVector "; break;
        case VK_SET: prefix = "Cannot create a Set "; break;
        default: prefix = "Cannot create a Dictionary key "; break;
    }
    throw BindDataException(prefix + suffix);
}

// Source and type name are kept apart from the message so throwRangeRefusalAt can rebuild the text
// with a location.
RangeRefusal::RangeRefusal(const std::string& source, const std::string& typeName)
    : BindDataException(source + " cannot be converted because it exceeds the range of " + typeName + "."),
      source_(source),
      typeName_(typeName) {}
RangeRefusal::~RangeRefusal() = default;

// Only mode 1, a named table column, gets a location: column "c" at index 3 puts (column "c", row
// 3) before the final period. In any other mode the refusal is thrown as it was.
void throwRangeRefusalAt(const RangeRefusal& refusal, long long index, const VectorInfo& info) {
    if (info.mode != 1) throw refusal;
    throw BindDataException(refusal.source() + " cannot be converted because it exceeds the range of " +
                            refusal.typeName() + " (column \"" + info.columnName + "\", row " +
                            std::to_string(index) + ").");
}

// Mode 1 names the column and row. In mode 2 with indexIsRow, columnIndex is the column and index
// the row. In mode 2 without it, index is the column and columnIndex goes out as "col". Otherwise
// only the index is shown. For example, mode 2 with columnIndex 1 and index 5 reads "(column 1,
// row 5)".
void throwValueTypeError(long long index, const std::string& text, const std::string& typeName,
                         const VectorInfo& info) {
    std::string location;
    if (info.mode == 1) {
        location = " (column \"" + info.columnName + "\", row " + std::to_string(index);
    } else if (info.mode == 2 && info.indexIsRow) {
        location = " (column " + std::to_string(info.columnIndex) + ", row " + std::to_string(index);
    } else if (info.mode == 2) {
        location = " (column " + std::to_string(index) + ", col " + std::to_string(info.columnIndex);
    } else {
        location = " (at index " + std::to_string(index);
    }
    std::string message = "The value " + text + location + ") must be of " + typeName + " type.";
    // The dtype hint is added only when pyObjs is built and its numpyAtLeast_1_20 flag is off.
    if (pyObjsBuilt() && !pyObjs().numpyAtLeast_1_20)
        message += " Also check if the object is of an unsupported numpy dtype.";
    throw BindDataException(message);
}

// Every Python error raised along the way is cleared: a failing str() gives "<unprintable>" and
// non-UTF-8 text is escaped. A message built from it therefore never leaves an exception pending.
std::string pyText(py::handle obj) {
    PyObject* s = PyObject_Str(obj.ptr());
    if (s == nullptr) {
        PyErr_Clear();
        return "<unprintable>";
    }
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n);
    std::string out;
    if (utf8 != nullptr) {
        out.assign(utf8, n);
    } else {
        // Text that is not UTF-8 (a lone surrogate) shows escaped.
        PyErr_Clear();
        PyObject* escaped = PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace");
        if (escaped != nullptr) {
            out.assign(PyBytes_AS_STRING(escaped), PyBytes_GET_SIZE(escaped));
            Py_DECREF(escaped);
        } else {
            PyErr_Clear();
            out = "<unprintable>";
        }
    }
    Py_DECREF(s);
    return out;
}

// The repr stands for the text, and any error from repr or encoding is cleared.
void throwUnencodableText(py::handle text) {
    // As Python writes it: the surrogate and control characters (a zero would end the message) escaped,
    // and a long text cut at a character boundary.
    std::string shown = "<unprintable>";
    if (PyObject* r = PyObject_Repr(text.ptr())) {
        Py_ssize_t n = 0;
        if (const char* utf8 = PyUnicode_AsUTF8AndSize(r, &n)) shown.assign(utf8, static_cast<size_t>(n));
        Py_DECREF(r);
    }
    PyErr_Clear();
    if (shown.size() > 80) {
        // The cut at 77 bytes steps back over UTF-8 continuation bytes, so a character is never
        // split and the result stays within 80 bytes. For example, a 3-byte character at bytes 76
        // to 78 moves the cut to 76, dropping the whole character.
        size_t cut = 77;
        while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
        shown = shown.substr(0, cut) + "...";
    }
    throw py::cast_error("The text " + shown +
                         " is not valid UTF-8: a str holding a lone surrogate (U+D800 to U+DFFF) cannot be converted");
}

// The type object's str, such as "<class 'set'>".
std::string pyTypeText(py::handle obj) {
    return pyText(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
}

// Only AttributeError counts as absent and returns an empty object. Any other failure, such as one
// raised by a property getter, is rethrown as error_already_set.
py::object lookupAttr(py::handle obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
    if (value != nullptr) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

// When strict decoding fails, the pending error is fetched and normalized only to read the span of
// bad bytes; a failure of any other kind leaves the span as the whole name. All three fetched
// references are released and the error cleared. A new UnicodeDecodeError with the same bytes and
// span, and a reason naming the column, is then raised.
py::str columnNameText(const std::string& name, int position) {
    PyObject* text = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
    if (text != nullptr) return py::reinterpret_steal<py::str>(text);
    Py_ssize_t start = 0, end = static_cast<Py_ssize_t>(name.size());
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    if (value != nullptr && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(PyExc_UnicodeDecodeError))) {
        PyUnicodeDecodeError_GetStart(value, &start);
        PyUnicodeDecodeError_GetEnd(value, &end);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    PyErr_Clear();
    const std::string reason = "invalid UTF-8 in the name of column " + std::to_string(position) + " ('" +
                               vudore_vadezizi::escapeInvalidUtf8(name) +
                               "'); rename the column, or convert the text to UTF-8 (convertEncode, toUTF8)";
    PyObject* error = PyUnicodeDecodeError_Create("utf-8", name.data(), static_cast<Py_ssize_t>(name.size()), start,
                                                  end, reason.c_str());
    if (error == nullptr) throw py::error_already_set();
    // The error is set and then thrown as error_already_set, so Python receives this
    // UnicodeDecodeError itself.
    PyErr_SetObject(PyExc_UnicodeDecodeError, error);
    Py_DECREF(error);
    throw py::error_already_set();
}

namespace {
// This holds the innermost open scope on this thread; each scope keeps the one it replaced in
// outer_.
thread_local DecodeFaults* tDecodeFaults = nullptr;

void logUndecodable(const std::string& text) {
    qrn::log_inst.print<qrn::ERR>("Cannot decode data: ", text, ", Please encode the string using the UTF-8 format.");
}
}  // namespace

DecodeFaults::DecodeFaults() : outer_(tDecodeFaults) { tDecodeFaults = this; }

// The thread's pointer is restored first. A nested scope passes its text up only when the outer
// scope has none, so the earliest text survives, and only the outermost scope logs. Errors thrown
// while logging stay inside the destructor.
DecodeFaults::~DecodeFaults() {
    tDecodeFaults = outer_;
    if (!any_) return;
    if (outer_ != nullptr) {
        if (!outer_->any_) outer_->first_ = std::move(first_);
        outer_->any_ = true;
        return;
    }
    try {
        logUndecodable(first_);
    } catch (...) {
        // A log line that cannot be written loses nothing the caller asked for.
    }
}

// Only the first text in a scope is stored; later ones just set any_.
bool DecodeFaults::record(const char* data, INDEX length) {
    DecodeFaults* scope = tDecodeFaults;
    if (scope == nullptr) return false;
    if (!scope->any_) scope->first_.assign(data, static_cast<size_t>(length));
    scope->any_ = true;
    return true;
}

// Strict decoding is tried first. On failure the text is decoded again with "ignore", so bad bytes
// are dropped: "a\xffb" gives "ab". The fault is then recorded in the open scope, or logged at
// once when there is none.
py::object decodeUtf8(const char* data, INDEX length) {
    PyObject* s = PyUnicode_DecodeUTF8(data, length, nullptr);
    if (s != nullptr) return py::reinterpret_steal<py::object>(s);
    PyErr_Clear();
    s = PyUnicode_DecodeUTF8(data, length, "ignore");
    if (s == nullptr) throw py::error_already_set();
    if (!DecodeFaults::record(data, length)) logUndecodable(std::string(data, length));
    return py::reinterpret_steal<py::object>(s);
}

}  // namespace converter
