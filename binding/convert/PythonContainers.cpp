// Python sequences, NumPy arrays, sets, dicts and DataFrames to engine containers.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Matrix.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Set.h"
#include "Table.h"
#include "VectorUtil.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Gives the Python type text, for example "<class 'set'>", for use in error messages.
std::string pyTypeText(py::handle obj) { return py::str(py::type::of(obj)).cast<std::string>(); }

bool isFloating(int t) { return t == qrn::DT_FLOAT || t == qrn::DT_DOUBLE; }
// BOOL counts as integral here, but commonType keeps BOOL out of numeric widening.
bool isIntegral(int t) { return t == qrn::DT_BOOL || t == qrn::DT_CHAR || t == qrn::DT_SHORT || t == qrn::DT_INT || t == qrn::DT_LONG; }

// The common type of inferred elements: one type, integers widened to the
// widest, integers with floats to DOUBLE; ANY when they do not share one.
int commonType(const std::vector<ConstantSP>& items) {
    // Starts at VOID, and VOID items (nulls) are skipped. Any non-scalar item makes the result
    // ANY. For example, INT then DOUBLE gives DOUBLE, two integral types give the larger type
    // code, BOOL with INT gives ANY, and nulls only give VOID.
    int type = qrn::DT_VOID;
    for (const ConstantSP& item : items) {
        if (!item->isScalar()) return qrn::DT_ANY;
        int t = item->getType();
        if (t == qrn::DT_VOID) continue;
        if (type == qrn::DT_VOID || type == t) {
            type = t;
        } else if ((isIntegral(type) || isFloating(type)) && (isIntegral(t) || isFloating(t)) &&
                   type != qrn::DT_BOOL && t != qrn::DT_BOOL) {
            type = isFloating(type) || isFloating(t) ? qrn::DT_DOUBLE : std::max(type, t);
        } else {
            return qrn::DT_ANY;
        }
    }
    return type;
}

// Takes the largest extra parameter among non-null items, for example decimal scales 2 and 4 give
// 4. The result is 0 when every item is null or the list is empty.
int commonScale(const std::vector<ConstantSP>& items) {
    int scale = 0;
    for (const ConstantSP& item : items)
        if (item->getType() != qrn::DT_VOID) scale = std::max(scale, item->getExtraParam());
    return scale;
}

// The items are moved into the AnyVector, so the caller's list is consumed.
ConstantSP anyVectorOf(std::vector<ConstantSP> items) {
    return ConstantSP(new qrn::AnyVector(std::move(items), false));
}

// Appends each element, cast to the vector's type.
ConstantSP typedVectorOf(const std::vector<ConstantSP>& items, TypeSpec spec) {
    // Starts with size 0 and capacity items.size(), then grows by appending. Nulls become typed
    // nulls of spec, and an item that castTo accepts but append refuses raises a data error.
    ConstantSP vec = createVector(spec, 0, static_cast<qrn::INDEX>(items.size()));
    auto& target = static_cast<qrn::Vector&>(*vec);
    for (const ConstantSP& item : items) {
        ConstantSP element = item->getType() == qrn::DT_VOID ? createNullConstant(spec) : castTo(item, spec);
        if (!target.append(element))
            throw BindDataException("Cannot create a Vector with data type " + getHelperTypeString(spec) +
                                    " from " + qrn::Util::getDataTypeString(item->getType()) + ".");
    }
    return vec;
}

ConstantSP arrayVectorOf(py::handle seq, TypeSpec spec) {
    // Each row is converted with the element type, which is the array type minus ARRAY_TYPE_BASE,
    // while the scale is kept.
    TypeSpec element{spec.unknown() ? HT_UNKNOWN : spec.type - qrn::ARRAY_TYPE_BASE, spec.scale};
    std::vector<ConstantSP> rows;
    for (py::handle row : seq) rows.push_back(Converter::toVector(row, element, VectorInfo{}));
    if (element.unknown()) {
        element.type = commonType(rows.empty() ? rows : std::vector<ConstantSP>{rows.front()});
        // The first non-empty row supplies the element type and scale. With no rows at all, the
        // element type falls back to DOUBLE.
        for (const ConstantSP& row : rows)
            if (row->size() > 0) { element = TypeSpec{row->getType(), row->getExtraParam()}; break; }
        if (element.type == qrn::DT_VOID || element.unknown()) element.type = qrn::DT_DOUBLE;
    }
    // index holds the running end offset of each row. For example, rows [1,2], [3] and [] give
    // values 1,2,3 and index 2,3,3.
    ConstantSP index = qrn::Util::createVector(qrn::DT_INT, 0, static_cast<qrn::INDEX>(rows.size()));
    ConstantSP values = createVector(element, 0, 0);
    int end = 0;
    for (const ConstantSP& row : rows) {
        // Every row is cast to one element type, so all the concatenated values share a type.
        ConstantSP cast = castTo(row, element);
        static_cast<qrn::Vector&>(*values).append(cast);
        end += cast->size();
        static_cast<qrn::Vector&>(*index).append(ConstantSP(new qrn::Int(end)));
    }
    ConstantSP out = qrn::Util::createArrayVector(index.getAs<qrn::Vector>(), values.getAs<qrn::Vector>());
    if (!out) throw BindDataException("Cannot create an ArrayVector with data type " + getHelperTypeString(element) + ".");
    return out;
}

// The order of tests matters. An array-vector request, or an array spec, goes row by row. An ANY
// request converts the items without a type. A known spec converts each item to that type.
// Otherwise the common type is inferred from the converted items.
ConstantSP sequenceToVector(py::handle seq, TypeSpec spec, const VectorInfo& info) {
    if (info.kind == VectorInfo::ARRAY_VECTOR || (!spec.unknown() && qrn::isArrayType(spec.type)))
        return arrayVectorOf(seq, spec);
    std::vector<ConstantSP> items;
    bool any = info.kind == VectorInfo::ANY_VECTOR || spec.type == qrn::DT_ANY;
    for (py::handle item : seq) items.push_back(any ? Converter::toConstant(item) : Converter::toConstant(item, spec.unknown() ? kInferType : spec));
    if (any) return anyVectorOf(std::move(items));
    if (!spec.unknown()) return typedVectorOf(items, spec);
    int type = commonType(items);
    // An empty sequence with no requested type becomes an empty ANY vector, as does a mix with no
    // common type.
    if (type == qrn::DT_ANY || (type == qrn::DT_VOID && items.empty())) return anyVectorOf(std::move(items));
    if (type == qrn::DT_VOID) type = qrn::DT_DOUBLE;  // only nulls
    // For example, items typed LONG, DOUBLE and VOID give DOUBLE, and the null becomes a DOUBLE
    // null.
    return typedVectorOf(items, TypeSpec{type, commonScale(items)});
}

// A contiguous copy of a one-dimensional NumPy array of fixed width.
ConstantSP copyNumeric(const py::array& arr, int type, size_t width) {
    // memcpy copies n*width bytes, so the array must be contiguous and its item width must equal
    // the engine width; numpyToVector makes it contiguous before calling here.
    qrn::INDEX n = static_cast<qrn::INDEX>(arr.size());
    qrn::VectorSP vec = qrn::Util::createVector(static_cast<qrn::DATA_TYPE>(type), n, n);
    if (n > 0) std::memcpy(vec->getDataArray(), arr.data(), n * width);
    vec->setNullFlag(true);  // the flag is re-checked by scanning
    return vec;
}

// For double input, NaN and ±inf become DOUBLE_NULL. For float32 input only NaN is mapped to
// FLOAT_NULL, and infinities are copied unchanged.
ConstantSP floatingVector(const py::array& arr, bool single) {
    qrn::INDEX n = static_cast<qrn::INDEX>(arr.size());
    qrn::VectorSP vec = qrn::Util::createVector(single ? qrn::DT_FLOAT : qrn::DT_DOUBLE, n, n);
    bool nulls = false;
    if (single) {
        const float* src = static_cast<const float*>(arr.data());
        float* dst = static_cast<float*>(vec->getDataArray());
        for (qrn::INDEX i = 0; i < n; ++i) {
            bool nan = std::isnan(src[i]);
            nulls |= nan;
            dst[i] = nan ? qrn::FLOAT_NULL : src[i];
        }
    } else {
        const double* src = static_cast<const double*>(arr.data());
        double* dst = static_cast<double*>(vec->getDataArray());
        for (qrn::INDEX i = 0; i < n; ++i) {
            bool bad = std::isnan(src[i]) || std::isinf(src[i]);
            nulls |= bad;
            dst[i] = bad ? qrn::DOUBLE_NULL : src[i];
        }
    }
    // The null flag is set only when at least one element was replaced.
    vec->setNullFlag(nulls);
    return vec;
}

ConstantSP datetimeVector(const py::array& arr, const std::string& unit) {
    struct UnitType { const char* unit; int type; long long shift; };
    // The month shift moves numpy's count from 1970-01 by 1970*12 = 23640 months; for example,
    // count 1 (1970-02) becomes 23641. Any unit not listed, such as us or m, throws below.
    static const UnitType units[] = {{"D", qrn::DT_DATE, 0}, {"M", qrn::DT_MONTH, 1970 * 12},
                                     {"h", qrn::DT_DATEHOUR, 0}, {"s", qrn::DT_DATETIME, 0},
                                     {"ms", qrn::DT_TIMESTAMP, 0}, {"ns", qrn::DT_NANOTIMESTAMP, 0}};
    qrn::INDEX n = static_cast<qrn::INDEX>(arr.size());
    const long long* src = static_cast<const long long*>(arr.data());
    for (const UnitType& u : units) {
        if (unit != u.unit) continue;
        qrn::VectorSP vec = qrn::Util::createVector(static_cast<qrn::DATA_TYPE>(u.type), 0, n);
        // The counts are copied so that the shift does not write into the numpy buffer.
        std::vector<long long> counts(src, src + n);
        for (long long& c : counts)
            if (c != LLONG_MIN) c += u.shift;
        vec->appendLong(counts.data(), n);
        return vec;
    }
    throw BindDataException("Cannot convert numpy.ndarray of datetime64[" + unit + "] to Vector.");
}

// Requests for ANY or array vectors go through Python lists. Otherwise the dtype kind picks a
// direct copy, and the result is cast to spec at the end.
ConstantSP numpyToVector(py::array arr, TypeSpec spec, int kind) {
    if (kind == VectorInfo::ANY_VECTOR || spec.type == qrn::DT_ANY || kind == VectorInfo::ARRAY_VECTOR)
        return sequenceToVector(arr.attr("tolist")(), spec, VectorInfo{static_cast<VectorInfo::Kind>(kind)});
    // Gives a dense buffer in element order, which memcpy and the pointer loops below need.
    arr = numpyModule().attr("ascontiguousarray")(arr);
    py::object dtype = arr.attr("dtype");
    char k = dtype.attr("kind").cast<std::string>()[0];
    int itemSize = dtype.attr("itemsize").cast<int>();
    ConstantSP vec;
    if (k == 'b') {
        vec = copyNumeric(arr, qrn::DT_BOOL, 1);
    } else if (k == 'i') {
        // Indexed by item size in bytes: 1 gives CHAR, 2 SHORT, 4 INT and 8 LONG.
        static const int types[] = {0, qrn::DT_CHAR, qrn::DT_SHORT, 0, qrn::DT_INT, 0, 0, 0, qrn::DT_LONG};
        vec = copyNumeric(arr, types[itemSize], itemSize);
    } else if (k == 'u') {
        // Unsigned arrays are widened to int64 and sent back through the signed path.
        return numpyToVector(arr.attr("astype")("int64"), spec, kind);
    } else if (k == 'f' && (itemSize == 4 || itemSize == 8)) {
        vec = floatingVector(arr, itemSize == 4);
    } else if (k == 'M') {
        std::string str = py::str(dtype).cast<std::string>();  // "datetime64[ms]"
        size_t open = str.find('[');
        // Takes the unit between the brackets: "datetime64[ms]" has '[' at 10 and size 14, so
        // substr(11, 2) gives "ms". A dtype with no unit passes "", which datetimeVector rejects.
        vec = datetimeVector(arr, open == std::string::npos ? "" : str.substr(open + 1, str.size() - open - 2));
    } else {
        // Other kinds, such as str, object and timedelta, go through Python lists, and the
        // requested vector kind is dropped.
        return sequenceToVector(arr.attr("tolist")(), spec, VectorInfo{});
    }
    // An unknown spec returns the copied vector as it is.
    return castTo(vec, spec);
}

}  // namespace

// Tested in order: a held engine constant (which must be a vector), list or tuple, ndarray, then a
// pandas Series or Index by way of to_numpy. Any other type raises.
ConstantSP Converter::toVector(py::handle obj, TypeSpec spec, const VectorInfo& info) {
    ConstantSP held;
    if (getConstant(obj, held)) {
        checkDataForm(held, qrn::DF_VECTOR);
        return castTo(held, spec);
    }
    if (py::isinstance<py::list>(obj) || py::isinstance<py::tuple>(obj)) return sequenceToVector(obj, spec, info);
    if (py::isinstance(obj, numpyModule().attr("ndarray"))) return toConstant_Numpy(obj, spec, info.kind, 1);
    if (py::handle pandas = pandasModule()) {
        if (py::isinstance(obj, pandas.attr("Series")) || py::isinstance(obj, pandas.attr("Index")))
            return toConstant_Numpy(obj.attr("to_numpy")(), spec, info.kind, 1);
    }
    throw BindDataException("Cannot convert " + pyTypeText(obj) + " to Vector as it is an unsupported python type.");
}

ConstantSP Converter::toConstant_Numpy(py::handle array, TypeSpec spec, int kind, int shape) {
    py::array arr = py::reinterpret_borrow<py::array>(array);
    int ndim = static_cast<int>(arr.ndim());
    // shape 1 demands a vector, so only a scalar or a 1-D array passes; otherwise up to two
    // dimensions are allowed for a matrix.
    if (ndim > 2 || (ndim == 2 && shape == 1)) {
        if (shape == 1) throw BindDataException("Cannot create a Vector from numpy.ndarray with dimension greater than 1.");
        throw BindDataException("Cannot create a Matrix from the given numpy.ndarray with dimension greater than 2.");
    }
    // A 0-d array becomes a scalar through its Python value.
    if (ndim == 0) return toScalar(arr.attr("item")(), packTypeSpec(spec), true);
    if (ndim == 1) return numpyToVector(arr, spec, kind);
    int rows = static_cast<int>(arr.shape(0));
    int cols = static_cast<int>(arr.shape(1));
    if (rows == 0 || cols == 0) throw BindDataException("Cannot create a Matrix with 0 rows or 0 columns.");
    // Column-major cells: the transpose, flattened.
    ConstantSP flat = numpyToVector(arr.attr("T").attr("ravel")(), spec, kind);
    if (flat->getType() == qrn::DT_ANY) throw BindDataException("Cannot create a Matrix with mixing incompatible types.");
    if (flat->getType() == qrn::DT_VOID) throw BindDataException("Cannot create a Matrix with VOID type.");
    // The Matrix takes the column-major cells, then the column count, then the row count.
    return ConstantSP(new qrn::Matrix(flat.getAs<qrn::Vector>(), cols, rows));
}

ConstantSP Converter::toSet(py::handle obj, TypeSpec spec) {
    // PySequence_List accepts any iterable. A null result means a Python error is pending, and it
    // is rethrown.
    py::list items = py::reinterpret_steal<py::list>(PySequence_List(obj.ptr()));
    if (!items) throw py::error_already_set();
    ConstantSP keys = toVector(items, spec, VectorInfo{VectorInfo::SET});
    // An empty set with no requested type fails here: the empty list becomes an empty ANY vector.
    if (keys->getType() == qrn::DT_ANY)
        throw BindDataException("Cannot create a Set with mixing incompatible types.");
    auto set = qrn::Util::createSet(keys->getType(), nullptr, keys->size(), keys->getExtraParam());
    if (!set) throw BindDataException("Cannot create a Set with data type " + getHelperTypeString(TypeSpec{keys->getType(), 0}) + ".");
    // Appending is skipped for an empty set; the set is created with the key type and scale
    // anyway.
    if (keys->size() > 0) set->append(keys);
    return set;
}

ConstantSP Converter::toDictionary_PyDict(py::handle obj, TypeSpec keySpec, TypeSpec valueSpec, bool ordered) {
    py::dict dict = py::reinterpret_borrow<py::dict>(obj);
    // Types cannot be inferred from an empty dict, so both must be given.
    if (dict.size() == 0 && (keySpec.unknown() || valueSpec.unknown()))
        throw BindDataException("Empty Dictionary creation requires a specific type.");
    py::list keyList, valueList;
    // Parallel lists keep the dict's iteration order, which pairs each key with its value when set
    // runs below.
    for (auto item : dict) {
        keyList.append(item.first);
        valueList.append(item.second);
    }
    ConstantSP keys = toVector(keyList, keySpec, VectorInfo{VectorInfo::DICTIONARY_KEY});
    ConstantSP values = valueSpec.unknown() || valueSpec.type == qrn::DT_ANY
                            ? toVector(valueList, valueSpec, VectorInfo{})
                            : toVector(valueList, valueSpec, VectorInfo{});
    // Declared types win over the inferred ones.
    int keyType = keySpec.unknown() ? keys->getType() : keySpec.type;
    int valueType = valueSpec.unknown() ? values->getType() : valueSpec.type;
    auto out = qrn::Util::createDictionary(static_cast<qrn::DATA_TYPE>(keyType), nullptr,
                                           static_cast<qrn::DATA_TYPE>(valueType), nullptr, ordered,
                                           keys->getExtraParam(), values->getExtraParam());
    if (!out)
        throw BindDataException("Cannot create a Dictionary with key type " +
                                getHelperTypeString(TypeSpec{keyType, 0}) + " and value type " +
                                getHelperTypeString(TypeSpec{valueType, 0}) + ".");
    if (keys->size() > 0 && !out->set(keys, values))
        throw BindDataException("Cannot create a Dictionary with key type " +
                                getHelperTypeString(TypeSpec{keyType, 0}) + " and value type " +
                                getHelperTypeString(TypeSpec{valueType, 0}) + ".");
    return out;
}

// First checks that every column the checker names exists among str(key) of obj.keys(). Then each
// key, in keys order, becomes a column converted with the spec checker.find gives for its name.
// Any object with keys() and __getitem__ works, such as a dict or a DataFrame.
ConstantSP Converter::toTable_Columns(py::handle obj, const TableChecker& checker) {
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    py::object keys = obj.attr("keys")();
    for (const auto& [name, spec] : checker.columns()) {
        bool found = false;
        // Keys are compared by their str() text, so the key 1 matches the column name "1".
        for (py::handle key : keys) found = found || py::str(key).cast<std::string>() == name;
        if (!found) throw BindDataException("Cannot convert Table with unknown key: " + name);
    }
    for (py::handle key : keys) {
        std::string name = py::str(key).cast<std::string>();
        if (name.empty()) throw BindDataException("Cannot convert Table with empty column name.");
        py::object column = obj.attr("__getitem__")(key);
        if (!isArrayLike(column))
            throw BindDataException("Table columns must be vectors (numpy.ndarray, pandas.Series, tuple, or list).");
        names.push_back(name);
        columns.push_back(toVector(column, checker.find(name), VectorInfo{VectorInfo::VECTOR, name}));
    }
    auto table = qrn::Util::createTable(names, columns);
    // A null table from createTable is reported as columns of unequal length.
    if (!table) throw BindDataException("Cannot convert Table: columns of unequal length.");
    return table;
}

// Array types get an empty array vector, and size and capacity are ignored. Other types get a
// vector whose capacity is at least size.
ConstantSP createVector(TypeSpec spec, qrn::INDEX size, qrn::INDEX capacity) {
    if (spec.unknown()) throw BindDataException("Vector creation requires a specific type.");
    qrn::VectorSP vec;
    if (qrn::isArrayType(spec.type))
        vec = qrn::Util::createArrayVector(static_cast<qrn::DATA_TYPE>(spec.type), spec.scaleOrZero());
    else
        vec = qrn::Util::createVector(static_cast<qrn::DATA_TYPE>(spec.type), size, std::max(size, capacity), true,
                                      spec.scaleOrZero());
    if (!vec) throw BindDataException("Cannot create a Vector with data type " + getHelperTypeString(spec) + ".");
    return vec;
}

}  // namespace converter
