// pandas Series and Index to vectors: NumPy-backed columns in bulk,
// nullable extension columns through NumPy with the null sentinels filled
// in, Arrow-backed columns from their Arrow buffers.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ArrayVector.h"
#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "ValueText.h"
#include "Vector.h"
#include "convert/ArrowColumns.h"
#include "convert/Converter.h"
#include "convert/Decimals.h"
#include "convert/Fill.h"
#include "convert/NumpyColumns.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

bool eq(py::handle a, const py::object& b) {
    if (!b) return false;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

bool isPandasInstance(py::handle obj, const py::object& type) {
    if (!type) return false;
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The Arrow data of an Arrow-backed Series, Index or array: what pa.array
// finds, asked of the array's __arrow_array__ without pa.array's own checks.
py::object arrowOf(py::handle column) {
    py::object values = lookupAttr(column, "__arrow_array__") ? py::reinterpret_borrow<py::object>(column)
                                                                : lookupAttr(column, "array");
    if (values) {
        py::object protocol = lookupAttr(values, "__arrow_array__");
        if (protocol) return protocol();
    }
    return pyObjs().pyarrow.attr("array")(column);
}

// The column's Arrow data as a list of arrays (chunks).
py::list arrowChunks(py::handle column) {
    const PyObjs& o = pyObjs();
    py::object arr = arrowOf(column);
    if (isPandasInstance(arr, o.paChunkedArray)) return py::list(arr.attr("chunks"));
    py::list chunks;
    chunks.append(arr);
    return chunks;
}

// The buffers of one Arrow chunk of texts.
template <class Offset>
struct ArrowTexts {
    explicit ArrowTexts(py::handle chunk) {
        py::list buffers = chunk.attr("buffers")();
        offset = chunk.attr("offset").cast<INDEX>();
        if (!buffers[0].is_none()) validity = reinterpret_cast<const uint8_t*>(buffers[0].attr("address").cast<uintptr_t>());
        offsets = reinterpret_cast<const Offset*>(buffers[1].attr("address").cast<uintptr_t>());
        data = buffers[2].is_none() ? "" : reinterpret_cast<const char*>(buffers[2].attr("address").cast<uintptr_t>());
    }
    bool valid(INDEX j) const { return validity == nullptr || (validity[j >> 3] & (1 << (j & 7))); }

    INDEX offset = 0;
    const uint8_t* validity = nullptr;
    const Offset* offsets = nullptr;
    const char* data = nullptr;
};

// One Arrow chunk of texts into dst[0 .. length): offsets and bytes read
// straight from its buffers. Returns whether a null or empty text was met.
template <class Offset>
bool copyTexts(py::handle chunk, INDEX length, qrn::QuorinString* dst) {
    const ArrowTexts<Offset> in(chunk);
    bool hasNull = false;
    for (INDEX i = 0; i < length; ++i) {
        const INDEX j = in.offset + i;
        const size_t len = in.valid(j) ? static_cast<size_t>(in.offsets[j + 1] - in.offsets[j]) : 0;
        if (len == 0) {
            hasNull = true;
            continue;
        }
        // dst[i] is empty: construct in place (inline texts need no call).
        new (&dst[i]) qrn::QuorinString(in.data + in.offsets[j], len);
    }
    return hasNull;
}

// One Arrow chunk of texts appended to packed texts from row `row`, byte `at` on (a null is the
// empty text). Returns whether a null or empty text was met.
template <class Offset>
bool packTexts(py::handle chunk, INDEX length, qrn::PackedTexts& packed, INDEX row, long long& at) {
    const ArrowTexts<Offset> in(chunk);
    long long* offsets = packed.offsets() + row + 1;
    char* bytes = packed.bytes();
    bool hasNull = false;
    if (in.validity == nullptr && length > 0) {
        // Without nulls the bytes are one run: copied at once, the offsets moved to where it lands.
        const long long first = static_cast<long long>(in.offsets[in.offset]);
        const long long run = static_cast<long long>(in.offsets[in.offset + length]) - first;
        std::memcpy(bytes + at, in.data + first, static_cast<size_t>(run));
        const long long shift = at - first;
        for (INDEX i = 0; i < length; ++i) {
            offsets[i] = static_cast<long long>(in.offsets[in.offset + i + 1]) + shift;
            hasNull |= in.offsets[in.offset + i + 1] == in.offsets[in.offset + i];
        }
        at += run;
        return hasNull;
    }
    for (INDEX i = 0; i < length; ++i) {
        const INDEX j = in.offset + i;
        if (in.valid(j)) {
            const size_t len = static_cast<size_t>(in.offsets[j + 1] - in.offsets[j]);
            std::memcpy(bytes + at, in.data + in.offsets[j], len);
            at += static_cast<long long>(len);
            hasNull |= len == 0;
        } else {
            hasNull = true;
        }
        offsets[i] = at;
    }
    return hasNull;
}

// The bytes a chunk's texts span (nulls may span some too): room enough to pack them.
template <class Offset>
long long textSpan(py::handle chunk, INDEX length) {
    if (length == 0) return 0;
    const ArrowTexts<Offset> in(chunk);
    return static_cast<long long>(in.offsets[in.offset + length]) - static_cast<long long>(in.offsets[in.offset]);
}

// utf8 / large_utf8 / binary Arrow data straight from its buffers: packed
// as they are for a text vector, else written into the vector's storage.
VectorSP textsFromArrow(py::handle column, TypeSpec spec) {
    const PyObjs& o = pyObjs();
    py::list chunks = arrowChunks(column);
    py::object binary = o.pyarrow.attr("binary")();
    std::vector<int> widths;
    std::vector<bool> binaries;
    INDEX n = 0;
    for (py::handle chunk : chunks) {
        py::object type = chunk.attr("type");
        binaries.push_back(eq(type, binary) || eq(type, o.paLargeBinary));
        if (eq(type, o.paUtf8) || eq(type, binary)) widths.push_back(4);
        else if (eq(type, o.paLargeUtf8) || eq(type, o.paLargeBinary)) widths.push_back(8);
        else throw BindDataException("Cannot convert pandas arrow extension type " + pyText(type) + " to " + getHelperTypeString(spec) + ".");
        n += static_cast<INDEX>(py::len(chunk));
    }
    VectorSP vector = createVector(spec, 0, n);
    auto* strings = dynamic_cast<qrn::StringVector*>(vector.get());
    if (strings != nullptr) {
        long long span = 0;
        size_t k = 0;
        for (py::handle chunk : chunks) {
            const INDEX length = static_cast<INDEX>(py::len(chunk));
            span += widths[k++] == 4 ? textSpan<int32_t>(chunk, length) : textSpan<int64_t>(chunk, length);
        }
        auto packed = std::make_shared<qrn::PackedTexts>(n, span);
        bool hasNull = false;
        long long at = 0;
        INDEX row = 0;
        k = 0;
        for (py::handle chunk : chunks) {
            const INDEX length = static_cast<INDEX>(py::len(chunk));
            hasNull |= widths[k++] == 4 ? packTexts<int32_t>(chunk, length, *packed, row, at)
                                        : packTexts<int64_t>(chunk, length, *packed, row, at);
            row += length;
        }
        packed->fitBytes();
        // Arrow's string types hold UTF-8; its binary ones anything.
        packed->setUtf8(std::find(binaries.begin(), binaries.end(), true) == binaries.end());
        return new qrn::StringVector(vector->getType(), std::move(packed), hasNull);
    }
    // Symbols: the texts as engine strings first, then coded.
    std::vector<qrn::QuorinString> scratch(n);
    qrn::QuorinString* dst = scratch.data();
    bool hasNull = false;
    size_t k = 0;
    for (py::handle chunk : chunks) {
        INDEX length = static_cast<INDEX>(py::len(chunk));
        hasNull |= widths[k++] == 4 ? copyTexts<int32_t>(chunk, length, dst) : copyTexts<int64_t>(chunk, length, dst);
        dst += length;
    }
    if (n > 0) vector->appendString(scratch.data(), static_cast<int>(n));
    vector->setNullFlag(hasNull);
    return vector;
}

py::array toNumpy(py::handle column, py::object naValue, const char* dtype) {
    return py::reinterpret_borrow<py::array>(
        py::array::ensure(column.attr("to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = naValue)));
}

py::array objectsOf(py::handle column) {
    return py::array::ensure(column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("na_value") = py::none()));
}

// A column that is not Arrow text, asked as STRING or SYMBOL: its elements as
// objects, each a str (its UTF-8 bytes) or bytes (as they are); pybind11's
// cast refuses any other element. A null is the empty text (read as None:
// Arrow cannot fill a null of a number with a text).
VectorSP textsFromObjects(py::handle column, TypeSpec spec) {
    py::array objects = objectsOf(column);
    const INDEX n = static_cast<INDEX>(objects.size());
    PyObject* const* items = static_cast<PyObject* const*>(objects.data());
    std::vector<qrn::QuorinString> texts(n);
    bool hasNull = false;
    for (INDEX i = 0; i < n; ++i) {
        std::string bytes = items[i] == Py_None ? std::string() : py::cast<std::string>(py::handle(items[i]));
        hasNull |= bytes.empty();
        texts[i] = qrn::QuorinString(bytes.data(), bytes.size());
    }
    VectorSP vector = createVector(spec, 0, n);
    if (n > 0 && !vector->appendString(texts.data(), static_cast<int>(n)))
        throw BindDataException("Cannot convert to " + getHelperTypeString(spec) + ".");
    vector->setNullFlag(hasNull);
    return vector;
}

bool isNumeric(int t) {
    return t == qrn::DT_BOOL || t == qrn::DT_CHAR || t == qrn::DT_SHORT || t == qrn::DT_INT || t == qrn::DT_LONG ||
           t == qrn::DT_FLOAT || t == qrn::DT_DOUBLE;
}

bool isInteger(int t) { return t >= qrn::DT_BOOL && t <= qrn::DT_LONG; }

bool isPandasTemporal(int t) { return qrn::Util::getCategory(t) == qrn::TEMPORAL; }

bool isText(int t) { return t == qrn::DT_STRING || t == qrn::DT_SYMBOL || t == qrn::DT_BLOB; }

// NumPy name of a nullable numeric dtype's values, for range messages.
const char* nullableValueName(int source) {
    switch (source) {
        case qrn::DT_BOOL: return "bool";
        case qrn::DT_CHAR: return "int8";
        case qrn::DT_SHORT: return "int16";
        case qrn::DT_INT: return "int32";
        case qrn::DT_FLOAT: return "float32";
        case qrn::DT_DOUBLE: return "float64";
        default: return "int64";
    }
}

// Nullable extension columns: the target decides which source dtypes it
// takes; NA becomes the target's null.
ConstantSP fromExtension(py::handle column, py::handle dtype, TypeSpec spec, TypeSpec source, const VectorInfo& info) {
    const PyObjs& o = pyObjs();
    const int T = spec.type, S = source.type;
    const bool textSource = S == qrn::DT_STRING || S == qrn::DT_BLOB;
    if (isInteger(T) && isInteger(S)) {
        // Read whole (int64) and range-checked into the target: narrowing
        // must refuse what does not fit, never wrap it.
        return vectorFromTypedArray(toNumpy(column, py::int_(LLONG_MIN), "int64"), spec, info, nullableValueName(S));
    }
    if ((T == qrn::DT_FLOAT || T == qrn::DT_DOUBLE) && isNumeric(S))
        return vectorFromTypedArray(toNumpy(column, py::float_(NAN), "float64"), spec, info, nullableValueName(S));
    if (isPandasTemporal(T) && S == qrn::DT_STRING) return vectorFromObjectArray(objectsOf(column), spec, VK_VECTOR, info);
    if ((isText(T) || T == qrn::DT_UUID || T == qrn::DT_IPADDR || T == qrn::DT_INT128) && textSource) {
        bool arrowStorage = o.pyarrowImported && py::hasattr(dtype, "storage") &&
                            py::str(dtype.attr("storage")).cast<std::string>().find("pyarrow") != std::string::npos;
        if (arrowStorage && isText(T)) return textsFromArrow(column, spec);
        return vectorFromObjectArray(objectsOf(column), spec, VK_VECTOR, info);
    }
    throw BindDataException("Cannot convert pandas dtype " + pyText(dtype) + " to " + getHelperTypeString(spec) + ".");
}

// NumPy-backed columns: the target types a column of its dtype can become.
ConstantSP fromNumpyColumn(py::array values, py::handle dtype, TypeSpec spec, const VectorInfo& info) {
    const PyObjs& o = pyObjs();
    const int T = spec.type;
    auto refuse = [&]() -> ConstantSP {
        throw BindDataException("Cannot convert pandas dtype " + pyText(dtype) + " to " + getHelperTypeString(spec));
    };
    if (isPandasTemporal(T)) {
        if (!o.pandasAtLeast_2_0) {
            // Older pandas keeps every datetime column in nanoseconds.
            values = py::array::ensure(values.attr("astype")("datetime64[ns]"));
        } else if (!(eq(dtype, o.dtNs) || eq(dtype, o.dtMs) || eq(dtype, o.dtS) || eq(dtype, o.dtUs))) {
            return refuse();
        }
        return vectorFromTypedArray(values, spec, info);
    }
    if (isNumeric(T) || isText(T) || T == qrn::DT_UUID || T == qrn::DT_IPADDR || T == qrn::DT_INT128 ||
        T == qrn::DT_ANY || qrn::Util::getCategory(T) == qrn::DENARY)
        return vectorFromTypedArray(values, spec, info);
    return refuse();
}

// A binary(16) Arrow column as UUID or INT128: the engine keeps the bytes in
// the reverse of Arrow's order; a null is sixteen zero bytes.
VectorSP sixteenByteValues(py::handle column, TypeSpec spec) {
    py::array objects = py::array::ensure(column.attr("to_numpy")(py::arg("dtype") = "object", py::arg("na_value") = py::bytes(std::string(16, '\0'))));
    const INDEX n = static_cast<INDEX>(objects.size());
    VectorSP vector = createVector(spec, n, n);
    PyObject* const* items = static_cast<PyObject* const*>(objects.data());
    for (INDEX i = 0; i < n; ++i) {
        std::string b = py::cast<std::string>(py::handle(items[i]));
        unsigned char bytes[16] = {0};
        if (b.size() == 16)
            for (int k = 0; k < 16; ++k) bytes[k] = static_cast<unsigned char>(b[15 - k]);
        vector->setBinary(i, 16, bytes);
    }
    vector->setNullFlag(vector->hasNull(0, n));
    return vector;
}

// Whether a text is one the engine reads as a value of the type. The nil
// value's text is one: it parses, though to the engine's null. An empty text
// is a value of width 0, not a null.
bool parsesAsSixteenBytes(const std::string& text, int type) {
    unsigned char bytes[16];
    if (text.empty()) return false;
    return type == qrn::DT_UUID ? qrn::Util::parseUuid(text, bytes) : qrn::Util::parseInt128(text, bytes);
}

// Texts or blobs asked as UUID or INT128 go through Arrow's cast to binary(16):
// 16-byte values keep their bytes, and Arrow's refusal of any other width
// reaches the caller, so nothing turns into a null unseen. A column whose
// every value is a text the engine parses (a UUID's 36 characters) is read as
// such texts.
ConstantSP sixteenBytesFromArrowTexts(py::handle column, TypeSpec natural, TypeSpec spec) {
    const PyObjs& o = pyObjs();
    py::object cast;
    try {
        cast = o.seriesType(column, py::arg("dtype") = o.arrowDtypeType(o.paBinary16));
    } catch (py::error_already_set&) {
        VectorSP texts = textsFromArrow(column, natural);
        const INDEX n = texts->size();
        // Arrow's own nulls only: an empty value is a value of another width, not a null.
        auto missing = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(column.attr("isna")());
        if (!missing) throw py::error_already_set();
        const bool* isNull = missing.data();
        bool parsedAll = true;
        for (INDEX i = 0; i < n && parsedAll; ++i)
            parsedAll = isNull[i] || parsesAsSixteenBytes(texts->getString(i), spec.type);
        if (parsedAll) return castTo(texts, spec);
        throw;
    }
    return sixteenByteValues(cast, spec);
}

// Arrow-backed columns: the natural type of the Arrow type, then the cast.
ConstantSP fromArrow(py::handle column, py::handle dtype, TypeSpec spec, const VectorInfo& info) {
    const PyObjs& o = pyObjs();
    py::object paType = dtype.attr("pyarrow_dtype");
    TypeSpec natural = Converter::arrowTypeToHelperType(paType);
    if (natural.type > 63) throw BindDataException("Vector types cannot be specified as arrays (e.g., BOOL[], INT[]).");
    if (isNumeric(spec.type) && spec.type != natural.type && !isPandasTemporal(natural.type)) {
        // Another type into a number: PyArrow's own cast decides, and its
        // refusals (a text that is no number, a fraction into an integer,
        // a value out of range) reach the caller as they are.
        const int T = spec.type;
        py::object values;
        if (T == qrn::DT_FLOAT || T == qrn::DT_DOUBLE) {
            values = toNumpy(column, py::float_(NAN), T == qrn::DT_FLOAT ? "float32" : "float64");
        } else {
            struct Width {
                const py::object* paType;
                const char* npType;
                long long null;
            };
            const Width w = T == qrn::DT_BOOL || T == qrn::DT_CHAR ? Width{&o.paInt8, "int8", -128}
                            : T == qrn::DT_SHORT                   ? Width{&o.paInt16, "int16", -32768}
                            : T == qrn::DT_INT                     ? Width{&o.paInt32, "int32", INT_MIN}
                                                                   : Width{&o.paInt64, "int64", LLONG_MIN};
            py::object cast = column.attr("astype")(o.arrowDtypeType(*w.paType));
            values = toNumpy(cast, py::int_(w.null), w.npType);
        }
        return vectorFromTypedArray(py::reinterpret_borrow<py::array>(values), spec, info);
    }
    const bool dictionary = isPandasInstance(paType, o.paDictionaryType);
    if ((spec.type == qrn::DT_UUID || spec.type == qrn::DT_INT128) && dictionary) {
        // Dictionary-coded texts are read as their plain text column is: Arrow
        // decodes them, then the cast and the parse below decide.
        py::object plain = o.seriesType(column, py::arg("dtype") = o.arrowDtypeType(paType.attr("value_type")));
        return sixteenBytesFromArrowTexts(plain, TypeSpec{qrn::DT_STRING, kNoScale}, spec);
    }
    if ((spec.type == qrn::DT_UUID || spec.type == qrn::DT_INT128) &&
        (natural.type == qrn::DT_STRING || natural.type == qrn::DT_BLOB))
        return sixteenBytesFromArrowTexts(column, natural, spec);
    const bool textTarget = spec.type == qrn::DT_STRING || spec.type == qrn::DT_SYMBOL || spec.type == qrn::DT_BLOB;
    if (textTarget && !dictionary && natural.type != qrn::DT_STRING && natural.type != qrn::DT_BLOB)
        return textsFromObjects(column, spec);
    ConstantSP vector;
    if (natural.type == qrn::DT_SYMBOL && dictionary) {
        py::object arr = o.pyarrow.attr("array")(column);
        if (isPandasInstance(arr, o.paChunkedArray)) arr = arr.attr("combine_chunks")();
        py::object codesSeries = o.seriesType(arr.attr("indices"), py::arg("dtype") = o.arrowDtypeType(o.paInt32));
        py::array codes = toNumpy(codesSeries, py::int_(INT_MIN), "int32");
        py::list words(arr.attr("dictionary").attr("to_pylist")());
        std::vector<std::string> texts;
        for (py::handle w : words) texts.push_back(w.is_none() ? std::string() : w.cast<std::string>());
        INDEX n = static_cast<INDEX>(codes.size());
        const int* c = static_cast<const int*>(codes.data());
        std::vector<qrn::QuorinString> rows(n);
        for (INDEX i = 0; i < n; ++i)
            if (c[i] != INT_MIN) rows[i] = qrn::QuorinString(texts.at(c[i]));
        VectorSP symbols = createVector(TypeSpec{qrn::DT_SYMBOL, kNoScale}, 0, n);
        if (n > 0) symbols->appendString(rows.data(), static_cast<int>(n));
        vector = symbols;
        vector->setNullFlag(vector->hasNull(0, n));
    } else if (natural.type == qrn::DT_STRING || natural.type == qrn::DT_BLOB) {
        vector = textsFromArrow(column, spec.type == qrn::DT_SYMBOL || spec.type == qrn::DT_BLOB ? spec : natural);
        if (spec.type == qrn::DT_SYMBOL || spec.type == qrn::DT_BLOB) return vector;
    } else if (natural.type == qrn::DT_INT128) {
        TypeSpec target = spec.type == qrn::DT_UUID ? spec : natural;
        vector = sixteenByteValues(column, target);
        if (target.type == spec.type || spec.unknown()) return vector;
    } else if (natural.type == qrn::DT_DECIMAL128) {
        TypeSpec target = spec;
        if (qrn::Util::getCategory(target.type) != qrn::DENARY) target = natural;
        if (!target.hasScale()) target.scale = natural.scale;
        checkDecimalScale(target);
        vector = decimalsFromArrow(arrowChunks(column), target, info);
        if (target.type == spec.type || spec.unknown()) return vector;
    } else {
        // Numeric and temporal: Arrow casts to the integer or float of the
        // natural type's width, nulls become the engine's sentinels.
        int t = natural.type;
        py::object arr = py::reinterpret_borrow<py::object>(column);
        const char* npType;
        py::object na;
        py::object paTarget;
        if (t == qrn::DT_FLOAT || t == qrn::DT_DOUBLE) {
            npType = t == qrn::DT_FLOAT ? "float32" : "float64";
            na = py::float_(NAN);
        } else if (t == qrn::DT_BOOL || t == qrn::DT_CHAR) {
            npType = "int8", na = py::int_(-128), paTarget = o.paInt8;
        } else if (t == qrn::DT_SHORT) {
            npType = "int16", na = py::int_(-32768), paTarget = o.paInt16;
        } else if (t == qrn::DT_INT || t == qrn::DT_DATE || t == qrn::DT_SECOND || t == qrn::DT_TIME) {
            npType = "int32", na = py::int_(INT_MIN), paTarget = o.paInt32;
        } else {
            npType = "int64", na = py::int_(LLONG_MIN), paTarget = o.paInt64;
        }
        if (paTarget && !eq(paType, paTarget)) arr = column.attr("astype")(o.arrowDtypeType(paTarget));
        py::array values = toNumpy(arr, na, npType);
        if ((t == qrn::DT_DATETIME || t == qrn::DT_TIMESTAMP || t == qrn::DT_NANOTIMESTAMP) &&
            (spec.unknown() || isPandasTemporal(spec.type))) {
            // Time stamps convert from their counts, as the NumPy column of the same unit does.
            py::array moments(values.attr("view")(t == qrn::DT_DATETIME    ? "datetime64[s]"
                                                  : t == qrn::DT_TIMESTAMP ? "datetime64[ms]"
                                                                           : "datetime64[ns]"));
            return vectorFromTypedArray(moments, spec.unknown() ? natural : spec, info);
        }
        vector = vectorFromTypedArray(values, TypeSpec{t, kNoScale}, info);
    }
    if (spec.unknown() || (vector->getType() == spec.type && vector->getExtraParam() == spec.scaleOrZero())) return vector;
    if (!isPandasTemporal(spec.type)) return castTo(vector, spec);
    try {
        return castTo(vector, spec);
    } catch (const vudore_vadezizi::BindBaseException&) {
        throw;
    } catch (const std::exception& e) {
        // A date DATETIME cannot hold, say: the binding's refusal, with the column.
        std::string where = info.mode == 1 ? " (column \"" + info.columnName + "\")" : "";
        throw BindDataException("Cannot convert " + pyText(dtype) + " to " + getHelperTypeString(spec) + where + ": " +
                                qrn::errorText(e));
    }
}

// list<...> Arrow columns: end offsets and the values converted as a column
// of the element type. Both are read in place from the Arrow buffers where
// their layout is the engine's (offsets from 0, values without nulls of the
// element's own type); the rest is copied.
ConstantSP arrayVectorFromArrow(py::handle column, py::handle dtype, TypeSpec element, const VectorInfo& info) {
    const PyObjs& o = pyObjs();
    // Rows of texts, blobs or symbols have no array-vector form.
    const int E = element.type;
    if (!(isNumeric(E) || isPandasTemporal(E) || E == qrn::DT_UUID || E == qrn::DT_INT128 || E == qrn::DT_IPADDR ||
          qrn::Util::getCategory(E) == qrn::DENARY))
        throw BindDataException("Cannot convert pandas arrow extension type " + pyText(dtype) + " to " +
                                getHelperTypeString(element) + ".");
    py::object arr = arrowOf(column);
    // One chunk is taken as it is: combining copies even a single chunk.
    if (isPandasInstance(arr, o.paChunkedArray))
        arr = arr.attr("num_chunks").cast<int>() == 1 ? arr.attr("chunk")(0) : arr.attr("combine_chunks")();
    py::object offsets;
    INDEX k = 0;
    const int* off = arrowListOffsets(arr, k, offsets);
    const INDEX rows = std::max<INDEX>(k - 1, 0);
    const int first = k > 0 ? off[0] : 0;
    const int last = k > 0 ? off[k - 1] : 0;
    // A null list is an empty row, whatever extent its offsets give it.
    std::vector<char> nullRow;
    bool nullExtent = false;
    if (rows > 0 && arr.attr("null_count").cast<INDEX>() > 0) {
        nullRow.resize(rows);
        py::array_t<bool> mask = arr.attr("is_null")().attr("to_numpy")(py::arg("zero_copy_only") = false);
        const bool* m = mask.data();
        for (INDEX r = 0; r < rows; ++r) {
            nullRow[r] = m[r];
            nullExtent = nullExtent || (m[r] && off[r + 1] != off[r]);
        }
    }
    VectorSP index;
    if (!nullExtent && first == 0) index = borrowArrowEnds(off + 1, rows, offsets);
    if (index.isNull()) {
        index = createVector(TypeSpec{qrn::DT_INT, kNoScale}, 0, rows);
        std::vector<int> ends(rows);
        int end = 0;
        for (INDEX r = 0; r < rows; ++r) {
            if (!nullExtent || !nullRow[r]) end += off[r + 1] - off[r];
            ends[r] = end;
        }
        if (!ends.empty()) index->appendInt(ends.data(), static_cast<int>(ends.size()));
    }
    py::object valueType = dtype.attr("pyarrow_dtype").attr("value_type");
    // flatten() leaves out the values of null lists; values holds them all.
    py::object values = nullExtent ? arr.attr("flatten")() : arr.attr("values").attr("slice")(first, last - first);
    ConstantSP valueVector;
    const bool decimals = qrn::Util::getCategory(E) == qrn::DENARY && isPandasInstance(valueType, o.paDecimal128Type);
    TypeSpec target = element;
    if (decimals && !target.hasScale()) target.scale = valueType.attr("scale").cast<int>();
    if (decimals) checkDecimalScale(target);
    valueVector = borrowArrowValues(values, target);
    if (!valueVector && decimals) {
        // Decimal values straight from their buffer, rescaled to the element's scale.
        py::list chunks;
        chunks.append(values);
        valueVector = decimalsFromArrow(chunks, target, info);
    } else if (!valueVector) {
        valueVector = numbersFromArrow(values, element, info);
    }
    if (!valueVector) {
        py::object valueSeries = o.seriesType(values, py::arg("dtype") = o.arrowDtypeType(valueType));
        valueVector = Converter::toVector_Pandas(valueSeries, element, VK_VECTOR, info);
    }
    return qrn::OperatorImp::arrayVector(index, valueVector);
}

// Default type of a plain NumPy dtype, read off its kind and width; the
// full lookup for the rest (datetimes, texts, foreign byte order).
TypeSpec numpyColumnType(const py::dtype& dtype) {
    const char order = dtype.byteorder();
    if (order == '=' || order == '|') {
        const ssize_t size = dtype.itemsize();
        switch (dtype.kind()) {
            case 'b':
                if (size == 1) return TypeSpec{qrn::DT_BOOL, kNoScale};
                break;
            case 'i':
                if (size == 1) return TypeSpec{qrn::DT_CHAR, kNoScale};
                if (size == 2) return TypeSpec{qrn::DT_SHORT, kNoScale};
                if (size == 4) return TypeSpec{qrn::DT_INT, kNoScale};
                if (size == 8) return TypeSpec{qrn::DT_LONG, kNoScale};
                break;
            case 'f':
                if (size == 4) return TypeSpec{qrn::DT_FLOAT, kNoScale};
                if (size == 8) return TypeSpec{qrn::DT_DOUBLE, kNoScale};
                break;
            default: break;
        }
    }
    bool isArrow = false, isExtension = false;
    return Converter::dtypeToHelperType(dtype, isArrow, isExtension, false);
}

}  // namespace

TypeSpec Converter::arrowTypeToHelperType(py::handle t) {
    const PyObjs& o = pyObjs();
    if (isPandasInstance(t, o.paListType)) {
        TypeSpec element = arrowTypeToHelperType(t.attr("value_type"));
        return TypeSpec{element.type + 64, element.scale};
    }
    struct Row {
        const py::object* type;
        int code;
    };
    const Row rows[] = {{&o.paBool, qrn::DT_BOOL},          {&o.paInt8, qrn::DT_CHAR},
                        {&o.paInt16, qrn::DT_SHORT},        {&o.paInt32, qrn::DT_INT},
                        {&o.paInt64, qrn::DT_LONG},         {&o.paFloat32, qrn::DT_FLOAT},
                        {&o.paFloat64, qrn::DT_DOUBLE},     {&o.paDate32, qrn::DT_DATE},
                        {&o.paTime32S, qrn::DT_SECOND},     {&o.paTime32Ms, qrn::DT_TIME},
                        {&o.paTime64Ns, qrn::DT_NANOTIME},  {&o.paTimestampS, qrn::DT_DATETIME},
                        {&o.paTimestampMs, qrn::DT_TIMESTAMP}, {&o.paTimestampNs, qrn::DT_NANOTIMESTAMP}};
    for (const Row& row : rows)
        if (eq(t, *row.type)) return TypeSpec{row.code, kNoScale};
    if (isPandasInstance(t, o.paDictionaryType)) {
        if (eq(t.attr("index_type"), o.paInt32) &&
            (eq(t.attr("value_type"), o.paUtf8) || eq(t.attr("value_type"), o.paLargeUtf8)))
            return TypeSpec{qrn::DT_SYMBOL, kNoScale};
    } else if (eq(t, o.paUtf8)) {
        return TypeSpec{qrn::DT_STRING, kNoScale};
    } else if (eq(t, o.paBinary16)) {
        return TypeSpec{qrn::DT_INT128, kNoScale};
    } else if (eq(t, o.paLargeBinary)) {
        return TypeSpec{qrn::DT_BLOB, kNoScale};
    } else if (isPandasInstance(t, o.paDecimal128Type)) {
        return TypeSpec{qrn::DT_DECIMAL128, t.attr("scale").cast<int>()};
    }
    throw BindDataException("Cannot convert from pandas pyarrow dtype " + pyText(t) + ".");
}

TypeSpec Converter::dtypeToHelperType(py::handle dtype, bool& isArrow, bool& isExtension, bool arrowTest) {
    const PyObjs& o = pyObjs();
    if (isArrow || (arrowTest && isPandasInstance(dtype, o.arrowDtypeType))) {
        isArrow = true;
        return arrowTypeToHelperType(dtype.attr("pyarrow_dtype"));
    }
    struct Row {
        const py::object* dtype;
        int code;
    };
    const Row numpyRows[] = {{&o.dtBool, qrn::DT_BOOL},   {&o.dtInt8, qrn::DT_CHAR},     {&o.dtInt16, qrn::DT_SHORT},
                             {&o.dtInt32, qrn::DT_INT},   {&o.dtInt64, qrn::DT_LONG},    {&o.dtFloat32, qrn::DT_FLOAT},
                             {&o.dtFloat64, qrn::DT_DOUBLE}};
    bool extension = isExtension || isPandasInstance(dtype, o.extensionDtypeType);
    if (!extension) {
        for (const Row& row : numpyRows)
            if (eq(dtype, *row.dtype)) return TypeSpec{row.code, kNoScale};
        if (py::hasattr(dtype, "type")) {
            py::object scalarType = dtype.attr("type");
            if (scalarType.is(o.strScalar)) return TypeSpec{qrn::DT_STRING, kNoScale};
            if (scalarType.is(o.bytesScalar)) return TypeSpec{qrn::DT_BLOB, kNoScale};
        }
        const Row timeRows[] = {{&o.dtD, qrn::DT_DATE},          {&o.dtM, qrn::DT_MONTH},
                                {&o.dtMinute, qrn::DT_DATETIME}, {&o.dtS, qrn::DT_DATETIME},
                                {&o.dtH, qrn::DT_DATEHOUR},      {&o.dtMs, qrn::DT_TIMESTAMP},
                                {&o.dtUs, qrn::DT_NANOTIMESTAMP}, {&o.dtNs, qrn::DT_NANOTIMESTAMP},
                                {&o.dtDatetime64, qrn::DT_NANOTIMESTAMP}, {&o.dtObject, qrn::DT_OBJECT}};
        for (const Row& row : timeRows)
            if (eq(dtype, *row.dtype)) return TypeSpec{row.code, kNoScale};
        throw BindDataException("Cannot convert from numpy dtype " + pyText(dtype) + ".");
    }
    isExtension = true;
    // Before the rows: a string dtype compares against each of them in Python.
    if (isPandasInstance(dtype, o.stringDtypeType)) return TypeSpec{qrn::DT_STRING, kNoScale};
    const Row extRows[] = {{&o.booleanDtype, qrn::DT_BOOL}, {&o.int8Dtype, qrn::DT_CHAR},     {&o.int16Dtype, qrn::DT_SHORT},
                           {&o.int32Dtype, qrn::DT_INT},    {&o.int64Dtype, qrn::DT_LONG},    {&o.float32Dtype, qrn::DT_FLOAT},
                           {&o.float64Dtype, qrn::DT_DOUBLE}};
    for (const Row& row : extRows)
        if (eq(dtype, *row.dtype)) return TypeSpec{row.code, kNoScale};
    throw BindDataException("Cannot convert from pandas extension dtype " + pyText(dtype) + ".");
}

ConstantSP Converter::toVector_Pandas(py::handle column, TypeSpec spec, VectorKind kind, const VectorInfo& info) {
    const PyObjs& o = pyObjs();
    bool arrowTest = o.pandasAtLeast_2_0 && o.pyarrowImported;
    bool isArrow = false, isExtension = false;
    py::object dtype = column.attr("dtype");
    bool isObject = eq(dtype, o.dtObject);
    if (spec.unknown()) {
        spec = dtypeToHelperType(dtype, isArrow, isExtension, arrowTest);
    } else if (arrowTest && isPandasInstance(dtype, o.arrowDtypeType)) {
        isArrow = true;
    }
    if (isObject) {
        py::array values = py::array::ensure(column.attr("to_numpy")());
        return vectorFromObjectArray(values, spec.type == qrn::DT_OBJECT ? kInferType : spec, kind, info);
    }
    TypeSpec source = dtypeToHelperType(dtype, isArrow, isExtension, arrowTest);
    if (isExtension) return fromExtension(column, dtype, spec, source, info);
    if (spec.type == qrn::DT_OBJECT) throw BindDataException("Unsupported to be specificed as OBJECT type.");
    if (spec.type > 63) {
        if (kind != VK_ARRAY_VECTOR)
            throw BindDataException("Vector types cannot be specified as arrays (e.g., BOOL[], INT[]).");
        if (isArrow) return arrayVectorFromArrow(column, dtype, TypeSpec{spec.type - 64, spec.scale}, info);
        throw BindDataException("Cannot convert pandas dtype " + pyText(dtype) + " to " + getHelperTypeString(spec));
    }
    if (isArrow) return fromArrow(column, dtype, spec, info);
    return fromNumpyColumn(py::array::ensure(column.attr("to_numpy")()), dtype, spec, info);
}

ConstantSP Converter::toVector_NumpyColumn(py::handle column, TypeSpec spec, const VectorInfo& info) {
    py::array values = py::reinterpret_borrow<py::array>(column);
    py::dtype dtype = values.dtype();
    if (dtype.kind() == 'O') {
        if (spec.unknown()) spec = numpyColumnType(dtype);
        return vectorFromObjectArray(values, spec.type == qrn::DT_OBJECT ? kInferType : spec, VK_ARRAY_VECTOR, info);
    }
    TypeSpec source = numpyColumnType(dtype);
    if (spec.unknown()) spec = source;
    if (spec.type == qrn::DT_OBJECT) throw BindDataException("Unsupported to be specificed as OBJECT type.");
    if (spec.type > 63)
        throw BindDataException("Cannot convert pandas dtype " + pyText(dtype) + " to " + getHelperTypeString(spec));
    return fromNumpyColumn(values, dtype, spec, info);
}

}  // namespace converter
