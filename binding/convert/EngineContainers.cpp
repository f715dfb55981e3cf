// Engine containers to Python lists, sets, dicts and NumPy arrays.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ArrayVector.h"
#include "Matrix.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "convert/Converter.h"
#include "module/BindExceptions.h"
#include "values/WrapConstant.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Converts engine constants into Python objects: NumPy arrays through toNumpy_Vector, and lists,
// nested lists, sets and dicts through the other toPython_* methods. This function picks a
// converter from the constant's form, so containers of containers recurse through it and
// toPython_Element. NumPy arrays are allocated with numpy.empty and filled by bulk reads straight
// into their buffers. Object arrays take Python objects in their slots through setObject. Plain
// numeric vectors become lists by reading raw values in fixed-size blocks, other elements go one
// at a time through scalar conversion, and forms with no case here are handed to wrapConstant.
py::object toPythonAny(const ConstantSP& value) {
    switch (value->getForm()) {
        case qrn::DF_SCALAR: return Converter::toPython_Scalar(value);
        case qrn::DF_VECTOR:
        case qrn::DF_PAIR: return Converter::toPython_Vector(value, ToPythonOption{});
        case qrn::DF_MATRIX: return Converter::toPython_Matrix(value, ToPythonOption{});
        case qrn::DF_SET: return Converter::toPython_Set(value, ToPythonOption{});
        case qrn::DF_DICTIONARY: return Converter::toPython_Dictionary(value, ToPythonOption{});
        default: return vudore_vadezizi::wrapConstant(value);
    }
}

// numpy.empty does not initialise numeric contents, so every caller writes all n elements of the
// returned buffer before handing it out.
py::array emptyArray(const char* dtype, qrn::INDEX n) {
    return numpyModule().attr("empty")(n, py::arg("dtype") = dtype);
}

// Integers: the native dtype without nulls, else float64 with NaN for nulls.
template <class T>
py::array integerArray(const ConstantSP& v, qrn::INDEX n, bool nullForm, const char* dtype,
                       bool (qrn::Constant::*read)(qrn::INDEX, int, T*) const) {
    // Fast path: with no nulls anywhere, the raw values land directly in the native-dtype buffer.
    // nullForm forces the float64 path even for a vector with no nulls.
    if (!nullForm && !v->hasNull()) {
        py::array out = emptyArray(dtype, n);
        if (n > 0) ((*v).*read)(0, n, static_cast<T*>(out.mutable_data()));
        return out;
    }
    // Null path: read the raw values into a scratch vector, then widen them to double. For
    // example, an int32 vector [5, INT_MIN] becomes float64 [5.0, NaN].
    std::vector<T> raw(n);
    if (n > 0) ((*v).*read)(0, n, raw.data());
    py::array out = emptyArray("float64", n);
    double* dst = static_cast<double*>(out.mutable_data());
    const T nullValue = std::numeric_limits<T>::min();
    for (qrn::INDEX i = 0; i < n; ++i)
        dst[i] = raw[i] == nullValue ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(raw[i]);
    return out;
}

// 64-bit counts under a datetime64 unit; the null LLONG_MIN is NaT.
py::array temporalArray(const ConstantSP& v, qrn::INDEX n, const char* dtype, long long shift) {
    // The counts are read straight into the datetime64 buffer. NumPy stores NaT as the int64
    // minimum, so engine nulls need no rewrite.
    py::array out = emptyArray(dtype, n);
    long long* dst = static_cast<long long*>(out.mutable_data());
    if (n > 0) v->getLong(0, n, dst);
    // Only month counts are shifted. They count from year 0, and subtracting 1970*12 = 23640 makes
    // them months since 1970-01; for example, 23641 becomes 1, which is 1970-02. Nulls are skipped
    // so they stay NaT.
    if (shift != 0)
        for (qrn::INDEX i = 0; i < n; ++i)
            if (dst[i] != std::numeric_limits<long long>::min()) dst[i] -= shift;
    return out;
}

// Floats and doubles are read into the array as they are. The engine's null marker is rewritten to
// NaN only when the vector reports nulls, which saves the scan otherwise.
template <class T>
py::array floatingArray(const ConstantSP& v, qrn::INDEX n, const char* dtype, T nullValue,
                        bool (qrn::Constant::*read)(qrn::INDEX, int, T*) const) {
    py::array out = emptyArray(dtype, n);
    T* dst = static_cast<T*>(out.mutable_data());
    if (n > 0) ((*v).*read)(0, n, dst);
    if (v->hasNull())
        for (qrn::INDEX i = 0; i < n; ++i)
            if (dst[i] == nullValue) dst[i] = std::numeric_limits<T>::quiet_NaN();
    return out;
}

py::array objectArray(qrn::INDEX n) { return emptyArray("object", n); }

// The slot takes over the item's reference, and the reference it held before is released. Each
// element of an object array goes through here.
void setObject(py::array& arr, qrn::INDEX i, py::object item) {
    PyObject** slots = static_cast<PyObject**>(arr.mutable_data());
    PyObject* old = slots[i];
    slots[i] = item.release().ptr();
    Py_XDECREF(old);
}

}  // namespace

// Array vectors become object arrays whose rows are converted recursively. When the array vector
// reports any null, every row is given nullForm, so all integer rows switch to float64 together
// instead of mixing dtypes.
py::object Converter::toNumpy_Vector(const ConstantSP& value, const ToPythonOption& option, bool nullForm) {
    // A matrix is read through its flat column-major data, never by changing its form.
    ConstantSP v = value->isMatrix() ? ConstantSP(static_cast<qrn::Matrix&>(*value).getData()) : value;
    const qrn::INDEX n = v->size();
    const int type = v->getType();
    if (qrn::isArrayType(type)) {
        py::array out = objectArray(n);
        bool rowsNull = v->hasNull();
        for (qrn::INDEX i = 0; i < n; ++i) setObject(out, i, toNumpy_Vector(v->get(i), option, rowsNull || nullForm));
        return out;
    }
    switch (type) {
        // A VOID vector holds only nulls, so every element is None.
        case qrn::DT_VOID: {
            py::array out = objectArray(n);
            for (qrn::INDEX i = 0; i < n; ++i) setObject(out, i, py::none());
            return out;
        }
        case qrn::DT_BOOL:
            // NumPy bool has no null value, so a vector with nulls becomes an object array of
            // True, False and None.
            if (!nullForm && !v->hasNull()) {
                py::array out = emptyArray("bool", n);
                if (n > 0) v->getBool(0, n, static_cast<char*>(out.mutable_data()));
                return out;
            } else {
                std::vector<char> raw(n);
                if (n > 0) v->getBool(0, n, raw.data());
                py::array out = objectArray(n);
                for (qrn::INDEX i = 0; i < n; ++i)
                    setObject(out, i, raw[i] == qrn::BOOL_NULL ? py::object(py::none()) : py::bool_(raw[i] != 0));
                return out;
            }
        case qrn::DT_CHAR: return integerArray<char>(v, n, nullForm, "int8", &qrn::Constant::getChar);
        case qrn::DT_SHORT: return integerArray<short>(v, n, nullForm, "int16", &qrn::Constant::getShort);
        case qrn::DT_INT: return integerArray<int>(v, n, nullForm, "int32", &qrn::Constant::getInt);
        case qrn::DT_LONG: return integerArray<long long>(v, n, nullForm, "int64", &qrn::Constant::getLong);
        // Dates, minutes, seconds and hours need no shift. A time-of-day type such as DT_TIME,
        // counted in milliseconds, lands on 1970-01-01 of its unit.
        case qrn::DT_DATE: return temporalArray(v, n, "datetime64[D]", 0);
        case qrn::DT_MONTH: return temporalArray(v, n, "datetime64[M]", 1970 * 12);
        case qrn::DT_TIME:
        case qrn::DT_TIMESTAMP: return temporalArray(v, n, "datetime64[ms]", 0);
        case qrn::DT_MINUTE: return temporalArray(v, n, "datetime64[m]", 0);
        case qrn::DT_SECOND:
        case qrn::DT_DATETIME: return temporalArray(v, n, "datetime64[s]", 0);
        case qrn::DT_NANOTIME:
        case qrn::DT_NANOTIMESTAMP: return temporalArray(v, n, "datetime64[ns]", 0);
        case qrn::DT_DATEHOUR: return temporalArray(v, n, "datetime64[h]", 0);
        case qrn::DT_FLOAT: return floatingArray<float>(v, n, "float32", qrn::FLOAT_NULL, &qrn::Constant::getFloat);
        case qrn::DT_DOUBLE:
            return floatingArray<double>(v, n, "float64", qrn::DOUBLE_NULL, &qrn::Constant::getDouble);
        case qrn::DT_SYMBOL:
        // py::str decodes the engine string as UTF-8 into one str object per element.
        case qrn::DT_STRING: {
            py::array out = objectArray(n);
            for (qrn::INDEX i = 0; i < n; ++i) setObject(out, i, py::str(v->getString(i)));
            return out;
        }
        case qrn::DT_BLOB: {
            py::array out = objectArray(n);
            for (qrn::INDEX i = 0; i < n; ++i) setObject(out, i, py::bytes(v->getString(i)));
            return out;
        }
        // These types go through toPython_Scalar. Decimals become decimal.Decimal, and UUID, IP
        // address and INT128 values become their text.
        case qrn::DT_UUID:
        case qrn::DT_IPADDR:
        case qrn::DT_INT128:
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128: {
            py::array out = objectArray(n);
            for (qrn::INDEX i = 0; i < n; ++i) setObject(out, i, toPython_Scalar(v->get(i)));
            return out;
        }
        // ANY elements are passed to wrapConstant, not converted.
        case qrn::DT_ANY: {
            py::array out = objectArray(n);
            for (qrn::INDEX i = 0; i < n; ++i) setObject(out, i, vudore_vadezizi::wrapConstant(v->get(i)));
            return out;
        }
        default:
            throw BindDataException("Cannot convert " + getHelperTypeString(TypeSpec{type, v->getExtraParam()}) +
                                    " to numpy ndarray.");
    }
}

// A scalar ignores i and converts as a whole. Elements of an ANY vector are passed to
// wrapConstant. Any other element is converted by its form, so a nested vector becomes a list.
py::object Converter::toPython_Element(const ConstantSP& value, qrn::INDEX i) {
    if (value->isScalar()) return toPython_Scalar(value);
    ConstantSP element = value->get(i);
    if (value->getType() == qrn::DT_ANY) return vudore_vadezizi::wrapConstant(element);
    return toPythonAny(element);
}

namespace {

// The size of the stack buffer in fillByBlocks, in elements; for long long it is 8 KiB.
constexpr qrn::INDEX kBlock = 1024;

// Fills out[i] for every element by reading blocks of raw values: one type
// dispatch per vector, no engine scalar per element.
template <class T, class Make>
void fillByBlocks(const ConstantSP& v, py::list& out, bool (qrn::Constant::*read)(qrn::INDEX, int, T*) const,
                  Make make) {
    // py::list(n) starts with empty slots, and PyList_SET_ITEM takes over each new reference
    // without releasing anything. Each slot is written exactly once, in index order.
    const qrn::INDEX n = v->size();
    T buf[kBlock];
    for (qrn::INDEX start = 0; start < n; start += kBlock) {
        int len = static_cast<int>(std::min<qrn::INDEX>(kBlock, n - start));
        ((*v).*read)(start, len, buf);
        for (int k = 0; k < len; ++k) {
            PyObject* item = make(buf[k]);
            if (item == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), start + k, item);
        }
    }
}

// Returns a new reference to None, because PyList_SET_ITEM consumes one reference per slot.
PyObject* noneObject() {
    Py_INCREF(Py_None);
    return Py_None;
}

// False when the vector's elements need the general path.
bool fillPlainVector(const ConstantSP& v, py::list& out) {
    // Only forms for which isVector is true take the block path; everything else returns false to
    // the element-by-element loop.
    if (!v->isVector()) return false;
    switch (v->getType()) {
        case qrn::DT_BOOL:
            fillByBlocks<char>(v, out, &qrn::Constant::getBool, [](char x) {
                return x == qrn::BOOL_NULL ? noneObject() : PyBool_FromLong(x != 0);
            });
            return true;
        case qrn::DT_CHAR:
        case qrn::DT_SHORT:
        case qrn::DT_INT:
        case qrn::DT_LONG:
            // Each width's null reads as the 64-bit null.
            fillByBlocks<long long>(v, out, &qrn::Constant::getLong, [](long long x) {
                return x == qrn::LONG_NULL ? noneObject() : PyLong_FromLongLong(x);
            });
            return true;
        case qrn::DT_FLOAT:
            fillByBlocks<float>(v, out, &qrn::Constant::getFloat, [](float x) {
                return x == qrn::FLOAT_NULL ? noneObject() : PyFloat_FromDouble(x);
            });
            return true;
        case qrn::DT_DOUBLE:
            fillByBlocks<double>(v, out, &qrn::Constant::getDouble, [](double x) {
                return x == qrn::DOUBLE_NULL ? noneObject() : PyFloat_FromDouble(x);
            });
            return true;
        default: return false;
    }
}

}  // namespace

// Pairs reach here too. Plain numeric vectors use the block path; anything else converts each
// element by index.
py::object Converter::toPython_Vector(const ConstantSP& value, const ToPythonOption&) {
    const qrn::INDEX n = value->size();
    py::list out(n);
    if (fillPlainVector(value, out)) return out;
    for (qrn::INDEX i = 0; i < n; ++i) out[i] = toPython_Element(value, i);
    return out;
}

// Builds a row-major list of lists: get(c, r) takes the column first. For example, a 2x3 matrix
// gives 2 lists of 3 cells, and each cell is converted by its form.
py::object Converter::toPython_Matrix(const ConstantSP& value, const ToPythonOption& option) {
    const qrn::INDEX rows = value->rows();
    const qrn::INDEX cols = value->columns();
    py::list out(rows);
    for (qrn::INDEX r = 0; r < rows; ++r) {
        py::list row(cols);
        for (qrn::INDEX c = 0; c < cols; ++c) row[c] = toPythonAny(value->get(c, r));
        out[r] = row;
    }
    return out;
}

py::object Converter::toPython_Set(const ConstantSP& value, const ToPythonOption& option) {
    // Duplicate results collapse in the Python set, and each element must be hashable.
    ConstantSP keys = value->keys();
    py::set out;
    for (qrn::INDEX i = 0; i < keys->size(); ++i) out.add(toPython_Element(keys, i));
    return out;
}

py::object Converter::toPython_Dictionary(const ConstantSP& value, const ToPythonOption& option) {
    // keys() and values() are read as index-aligned vectors. If two keys convert to equal Python
    // objects, the later one's value wins.
    ConstantSP keys = value->keys();
    ConstantSP values = value->values();
    py::dict out;
    for (qrn::INDEX i = 0; i < keys->size(); ++i) out[toPython_Element(keys, i)] = toPython_Element(values, i);
    return out;
}

}  // namespace converter
