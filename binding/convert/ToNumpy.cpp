// Engine vectors to one-dimensional NumPy arrays. Fixed-width data whose
// layout NumPy shares (no nulls to rewrite, same width) becomes a read-only
// view on the engine's storage that holds that storage (not the vector: the
// vector may move to new storage, and then leaves the old one to the view);
// everything else is converted in one pass.
#include <pybind11/numpy.h>

#include <cfloat>
#include <climits>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cmath>
#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>
#include <functional>
#include <memory>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ArrayVector.h"
#include "DecimalScalar.h"
#include "HeldStorage.h"
#include "Logger.h"
#include "StringVector.h"
#include "SymbolBase.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "WorkerPool.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"
#include "values/Utf8Escape.h"
#include "values/WrapConstant.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

constexpr INDEX kBlock = 8192;

void* dataArrayOf(const ConstantSP& v) {
    auto* vector = dynamic_cast<qrn::Vector*>(v.get());
    return vector != nullptr ? vector->getDataArray() : nullptr;
}

// The descriptor of a dtype text, parsed once: parsing it per array costs more than a small
// array. Used under the interpreter lock; the descriptors live as long as the process.
PyObject* descrOf(const char* dtype) {
    static std::vector<std::pair<std::string, PyObject*>> known;
    for (const auto& [name, descr] : known)
        if (name == dtype) return descr;
    PyObject* descr = nullptr;
    if (py::detail::npy_api::get().PyArray_DescrConverter_(py::str(dtype).ptr(), &descr) == 0 || descr == nullptr)
        throw py::error_already_set();
    known.emplace_back(dtype, descr);
    return descr;
}

// A new one-dimensional array as numpy.empty makes it (object entries None), through the C
// interface: the Python call costs microseconds, more than a step's small columns.
py::array emptyArray(const char* dtype, INDEX n) {
    auto& api = py::detail::npy_api::get();
    PyObject* descr = descrOf(dtype);
    Py_INCREF(descr);  // taken by the new array
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n)};
    PyObject* made = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::array out = py::reinterpret_steal<py::array>(made);
    if (std::strcmp(dtype, "object") == 0) {
        PyObject** data = static_cast<PyObject**>(out.mutable_data());
        for (INDEX i = 0; i < n; ++i) {
            Py_INCREF(Py_None);
            data[i] = Py_None;
        }
    }
    return out;
}

// The name of the capsules that hold a view's storage (a counted holder of it, see holdStorage):
// toNumpy_VectorKept finds its holder by it.
constexpr const char* kViewHolder = "qrn.vector.view";

void releaseViewHolder(PyObject* capsule) {
    delete static_cast<ConstantSP*>(PyCapsule_GetPointer(capsule, kViewHolder));
}

// A capsule owning `hold`, the base of an array over the storage it holds.
py::object storageCapsule(ConstantSP hold) {
    auto* holder = new ConstantSP(std::move(hold));
    PyObject* capsule = PyCapsule_New(holder, kViewHolder, &releaseViewHolder);
    if (capsule == nullptr) {
        delete holder;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(capsule);
}

// A one-dimensional array of n items over data, whose base is `base`.
py::array arrayOver(void* data, const char* dtype, INDEX n, ssize_t itemSize, int flags, py::object base) {
    auto& api = py::detail::npy_api::get();
    PyObject* descr = descrOf(dtype);
    Py_INCREF(descr);  // taken by the new array
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(n)};
    Py_intptr_t strides[1] = {itemSize};
    PyObject* made = api.PyArray_NewFromDescr_(api.PyArray_Type_, descr, 1, dims, strides, data, flags, nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::array out = py::reinterpret_steal<py::array>(made);
    if (api.PyArray_SetBaseObject_(out.ptr(), base.release().ptr()) != 0) throw py::error_already_set();
    return out;
}

// A read-only view on the vector's storage, holding it; a copy where the storage cannot be held.
py::array viewOf(const ConstantSP& value, const char* dtype, INDEX n, ssize_t itemSize) {
    ConstantSP hold;
    void* data = qrn::holdStorage(value, n, hold);
    if (data == nullptr) {
        py::array out = emptyArray(dtype, n);
        if (n > 0) std::memcpy(out.mutable_data(), dataArrayOf(value), static_cast<size_t>(n) * static_cast<size_t>(itemSize));
        return out;
    }
    // No flags: the view is read-only.
    return arrayOver(data, dtype, n, itemSize, 0, storageCapsule(std::move(hold)));
}

bool hasNullElement(const ConstantSP& v) {
    auto* vector = dynamic_cast<qrn::Vector*>(v.get());
    bool flag = vector != nullptr ? vector->getNullFlag() : true;
    return flag && v->hasNull(0, static_cast<int>(v->size()));
}

// Object entries: entry i takes ownership of obj.
inline void setEntry(PyObject** data, INDEX i, PyObject* obj) {
    PyObject* old = data[i];
    data[i] = obj;
    Py_XDECREF(old);
}

template <class T>
py::array integersAsDouble(const ConstantSP& v, INDEX n) {
    py::array out = emptyArray("float64", n);
    double* dst = static_cast<double*>(out.mutable_data());
    std::vector<T> buf(kBlock);
    const T nullValue = qrn::nullOf<T>();
    for (INDEX start = 0; start < n; start += kBlock) {
        int count = static_cast<int>(std::min<INDEX>(kBlock, n - start));
        const T* src;
        if constexpr (sizeof(T) == 1) src = reinterpret_cast<const T*>(v->getCharConst(start, count, reinterpret_cast<char*>(buf.data())));
        else if constexpr (sizeof(T) == 2) src = v->getShortConst(start, count, buf.data());
        else if constexpr (sizeof(T) == 4) src = v->getIntConst(start, count, buf.data());
        else src = v->getLongConst(start, count, buf.data());
        for (int k = 0; k < count; ++k)
            dst[start + k] = src[k] == nullValue ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(src[k]);
    }
    return out;
}

template <class T>
py::array copyFixed(const ConstantSP& v, INDEX n, const char* dtype) {
    py::array out = emptyArray(dtype, n);
    if (n == 0) return out;
    T* dst = static_cast<T*>(out.mutable_data());
    if constexpr (sizeof(T) == 1) v->getChar(0, n, reinterpret_cast<char*>(dst));
    else if constexpr (sizeof(T) == 2) v->getShort(0, n, dst);
    else if constexpr (sizeof(T) == 4) v->getInt(0, n, dst);
    else v->getLong(0, n, dst);
    return out;
}

// 32-bit temporal counts widened to datetime64; the null becomes NaT.
py::array widenTemporal(const ConstantSP& v, INDEX n, const char* dtype, long long offset) {
    py::array out = emptyArray(dtype, n);
    long long* dst = static_cast<long long*>(out.mutable_data());
    std::vector<int> buf(kBlock);
    for (INDEX start = 0; start < n; start += kBlock) {
        int count = static_cast<int>(std::min<INDEX>(kBlock, n - start));
        const int* src = v->getIntConst(start, count, buf.data());
        for (int k = 0; k < count; ++k)
            dst[start + k] = src[k] == INT_MIN ? LLONG_MIN : static_cast<long long>(src[k]) - offset;
    }
    return out;
}

template <class T>
py::array floating(const ConstantSP& v, INDEX n, const char* dtype) {
    if (!hasNullElement(v) && dataArrayOf(v) != nullptr) return viewOf(v, dtype, n, sizeof(T));
    py::array out = emptyArray(dtype, n);
    if (n == 0) return out;
    T* dst = static_cast<T*>(out.mutable_data());
    if constexpr (sizeof(T) == 4) v->getFloat(0, n, dst);
    else v->getDouble(0, n, dst);
    const T nullValue = qrn::nullOf<T>();
    for (INDEX i = 0; i < n; ++i)
        if (dst[i] == nullValue) dst[i] = std::numeric_limits<T>::quiet_NaN();
    return out;
}

// A decimal.Decimal of raw at scale made from its text ("-0.0012"): the
// digits and exponent the tuple form gives, without a tuple or an int per
// digit.
PyObject* newDecimal(PyObject* type, __int128 raw, int scale) {
    const bool negative = raw < 0;
    unsigned __int128 magnitude = negative ? ~static_cast<unsigned __int128>(raw) + 1 : static_cast<unsigned __int128>(raw);
    char digits[48];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(magnitude % 10));
        magnitude /= 10;
    } while (magnitude > 0);
    char text[96];
    int len = 0;
    if (negative) text[len++] = '-';
    const int whole = n - scale;
    if (whole <= 0) {
        text[len++] = '0';
    } else {
        for (int i = 0; i < whole; ++i) text[len++] = digits[n - 1 - i];
    }
    if (scale > 0) {
        text[len++] = '.';
        for (int i = whole; i < 0; ++i) text[len++] = '0';
        for (int i = std::max(whole, 0); i < n; ++i) text[len++] = digits[n - 1 - i];
    }
    PyObject* str = PyUnicode_FromStringAndSize(text, len);
    if (str == nullptr) throw py::error_already_set();
    PyObject* d = PyObject_CallOneArg(type, str);
    Py_DECREF(str);
    if (d == nullptr) throw py::error_already_set();
    return d;
}

template <class T>
py::array decimalObjects(const ConstantSP& v, INDEX n, int scale) {
    py::array out = emptyArray("object", n);
    PyObject** data = static_cast<PyObject**>(out.mutable_data());
    PyObject* type = pyObjs().decimalType.ptr();
    std::vector<T> buf(kBlock);
    const T nullValue = qrn::nullOf<T>();
    for (INDEX start = 0; start < n; start += kBlock) {
        int count = static_cast<int>(std::min<INDEX>(kBlock, n - start));
        bool ok;
        if constexpr (sizeof(T) == 4) ok = v->getDecimal32(start, count, scale, buf.data());
        else if constexpr (sizeof(T) == 8) ok = v->getDecimal64(start, count, scale, buf.data());
        else ok = v->getDecimal128(start, count, scale, buf.data());
        if (!ok) throw BindDataException("Cannot convert " + getHelperTypeString(v->getType()) + " to numpy ndarray.");
        for (int k = 0; k < count; ++k)
            if (buf[k] != nullValue) setEntry(data, start + k, newDecimal(type, buf[k], scale));
    }
    return out;
}

// An array vector's rows as views on one array of all its values, converted
// once (the rows share its dtype, as the null-form rule wants).
py::array rowsOfArrayVector(const qrn::FastArrayVector& av, const ToPythonOption& option, bool nullForm) {
    const INDEX n = av.size();
    const ConstantSP values = av.getValueVector();
    const bool rowsNull = nullForm || hasNullElement(values);
    py::array flat = py::reinterpret_borrow<py::array>(Converter::toNumpy_Vector(values, option, rowsNull));
    py::array out = emptyArray("object", n);
    PyObject** data = static_cast<PyObject**>(out.mutable_data());
    auto& api = py::detail::npy_api::get();
    auto* proxy = py::detail::array_proxy(flat.ptr());
    const Py_intptr_t itemSize = flat.itemsize();
    const int flags = proxy->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
    char* base = proxy->data;
    // The rows' end offsets, read in place (each row call would fetch them again).
    const auto* ends = static_cast<const INDEX*>(av.getIndexVector()->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        const INDEX start = i == 0 ? 0 : ends[i - 1];
        Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(ends[i] - start)};
        Py_intptr_t strides[1] = {itemSize};
        Py_INCREF(proxy->descr);  // taken by the new array
        PyObject* row = api.PyArray_NewFromDescr_(api.PyArray_Type_, proxy->descr, 1, dims, strides,
                                                  base + itemSize * start, flags, nullptr);
        if (row == nullptr) throw py::error_already_set();
        if (api.PyArray_SetBaseObject_(row, flat.inc_ref().ptr()) != 0) {
            Py_DECREF(row);
            throw py::error_already_set();
        }
        setEntry(data, i, row);
    }
    return out;
}

}  // namespace

namespace {

// The dtype and item size of the view toNumpy_Vector makes of the vector, or false when it copies.
bool viewForm(const ConstantSP& value, const char*& dtype, ssize_t& itemSize) {
    if (dataArrayOf(value) == nullptr) return false;
    struct Form {
        int type;
        const char* dtype;
        ssize_t size;
        bool nullsCopy;  // a null makes a copy of another dtype
    };
    static const Form forms[] = {{qrn::DT_BOOL, "bool", 1, true},          {qrn::DT_CHAR, "int8", 1, true},
                                 {qrn::DT_SHORT, "int16", 2, true},        {qrn::DT_INT, "int32", 4, true},
                                 {qrn::DT_LONG, "int64", 8, true},         {qrn::DT_FLOAT, "float32", 4, true},
                                 {qrn::DT_DOUBLE, "float64", 8, true},     {qrn::DT_TIMESTAMP, "datetime64[ms]", 8, false},
                                 {qrn::DT_NANOTIME, "datetime64[ns]", 8, false},
                                 {qrn::DT_NANOTIMESTAMP, "datetime64[ns]", 8, false}};
    const int type = value->getType();
    for (const Form& f : forms) {
        if (f.type != type) continue;
        if (f.nullsCopy && hasNullElement(value)) return false;
        dtype = f.dtype;
        itemSize = f.size;
        return true;
    }
    return false;
}

}  // namespace

py::object Converter::toNumpy_VectorKept(const ConstantSP& value, PyObject*& kept) {
    DecodeFaults faults;  // one log line for the call
    const char* dtype = nullptr;
    ssize_t itemSize = 0;
    const bool view = viewForm(value, dtype, itemSize);
    if (kept != nullptr && view && Py_REFCNT(kept) == 1 && !vudore_vadezizi::weaklyReferenced(kept)) {
        // Shape, strides and dtype are settable from Python: a view changed so is not the same any more.
        auto* a = py::detail::array_proxy(kept);
        if (a->nd == 1 && a->strides[0] == itemSize && a->descr == descrOf(dtype) &&
            (a->flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_) == 0 && a->base != nullptr &&
            PyCapsule_IsValid(a->base, kViewHolder)) {
            // Nothing else sees it (no view of it, no buffer export: each would hold it): pointing it
            // at this vector's storage is the same as a new view (a window on the next step's rows).
            // A one-dimensional view with unit strides stays contiguous, and the storage is aligned.
            // The same place and length is the storage it holds already (held storage is not reused).
            if (a->data == dataArrayOf(value) && a->dimensions[0] == value->size())
                return py::reinterpret_borrow<py::object>(kept);
            // Its hold is kept when it holds the new rows too (a window moved along one column).
            auto* holder = static_cast<ConstantSP*>(PyCapsule_GetPointer(a->base, kViewHolder));
            ConstantSP hold = *holder;
            if (void* data = qrn::holdStorage(value, value->size(), hold)) {
                *holder = std::move(hold);
                a->data = static_cast<char*>(data);
                a->dimensions[0] = value->size();
                return py::reinterpret_borrow<py::object>(kept);
            }
        }
    }
    py::object made = toNumpy_Vector(value, ToPythonOption{}, false);
    Py_CLEAR(kept);
    if (view && py::detail::array_proxy(made.ptr())->data == dataArrayOf(value)) kept = made.inc_ref().ptr();
    return made;
}

py::object Converter::toNumpy_Vector(const ConstantSP& value, const ToPythonOption& option, bool nullForm) {
    DecodeFaults faults;  // one log line for the call
    const INDEX n = value->size();
    const int T = value->getType();
    if (T >= 64) {
        if (auto* av = dynamic_cast<const qrn::FastArrayVector*>(value.get())) return rowsOfArrayVector(*av, option, nullForm);
        py::array out = emptyArray("object", n);
        PyObject** data = static_cast<PyObject**>(out.mutable_data());
        bool rowsNull = nullForm || hasNullElement(static_cast<qrn::FastArrayVector*>(value.get())->getValueVector());
        for (INDEX i = 0; i < n; ++i) setEntry(data, i, toNumpy_Vector(value->get(i), option, rowsNull).release().ptr());
        return out;
    }
    const bool fixedView = dataArrayOf(value) != nullptr;
    switch (T) {
        case qrn::DT_VOID: return emptyArray("object", n);
        case qrn::DT_BOOL: {
            if (!nullForm && !hasNullElement(value)) {
                if (fixedView) return viewOf(value, "bool", n, 1);
                return copyFixed<char>(value, n, "bool");
            }
            py::array out = emptyArray("object", n);
            PyObject** data = static_cast<PyObject**>(out.mutable_data());
            std::vector<char> buf(kBlock);
            for (INDEX start = 0; start < n; start += kBlock) {
                int count = static_cast<int>(std::min<INDEX>(kBlock, n - start));
                const char* src = value->getBoolConst(start, count, buf.data());
                for (int k = 0; k < count; ++k) {
                    PyObject* o = src[k] == CHAR_MIN ? Py_None : (src[k] ? Py_True : Py_False);
                    Py_INCREF(o);
                    setEntry(data, start + k, o);
                }
            }
            return out;
        }
        case qrn::DT_CHAR:
            if (!nullForm && !hasNullElement(value)) return fixedView ? viewOf(value, "int8", n, 1) : copyFixed<char>(value, n, "int8");
            return integersAsDouble<signed char>(value, n);
        case qrn::DT_SHORT:
            if (!nullForm && !hasNullElement(value)) return fixedView ? viewOf(value, "int16", n, 2) : copyFixed<short>(value, n, "int16");
            return integersAsDouble<short>(value, n);
        case qrn::DT_INT:
            if (!nullForm && !hasNullElement(value)) return fixedView ? viewOf(value, "int32", n, 4) : copyFixed<int>(value, n, "int32");
            return integersAsDouble<int>(value, n);
        case qrn::DT_LONG:
            if (!nullForm && !hasNullElement(value)) return fixedView ? viewOf(value, "int64", n, 8) : copyFixed<long long>(value, n, "int64");
            return integersAsDouble<long long>(value, n);
        case qrn::DT_DATE: return widenTemporal(value, n, "datetime64[D]", 0);
        case qrn::DT_MONTH: return widenTemporal(value, n, "datetime64[M]", 23640);
        case qrn::DT_TIME: return widenTemporal(value, n, "datetime64[ms]", 0);
        case qrn::DT_MINUTE: return widenTemporal(value, n, "datetime64[m]", 0);
        case qrn::DT_SECOND:
        case qrn::DT_DATETIME: return widenTemporal(value, n, "datetime64[s]", 0);
        case qrn::DT_DATEHOUR: return widenTemporal(value, n, "datetime64[h]", 0);
        case qrn::DT_TIMESTAMP: return fixedView ? viewOf(value, "datetime64[ms]", n, 8) : copyFixed<long long>(value, n, "datetime64[ms]");
        case qrn::DT_NANOTIME:
        case qrn::DT_NANOTIMESTAMP:
            return fixedView ? viewOf(value, "datetime64[ns]", n, 8) : copyFixed<long long>(value, n, "datetime64[ns]");
        case qrn::DT_FLOAT: return floating<float>(value, n, "float32");
        case qrn::DT_DOUBLE: return floating<double>(value, n, "float64");
        case qrn::DT_SYMBOL: {
            qrn::SymbolBaseSP base = value->getSymbolBase();
            if (!base) throw BindDataException("Cannot convert " + getHelperTypeString(T) + " to numpy ndarray.");
            // Each distinct text decoded once; equal symbols share one str.
            int symbols = base->size();
            std::vector<py::object> table(symbols);
            py::array out = emptyArray("object", n);
            PyObject** data = static_cast<PyObject**>(out.mutable_data());
            std::vector<int> buf(kBlock);
            for (INDEX start = 0; start < n; start += kBlock) {
                int count = static_cast<int>(std::min<INDEX>(kBlock, n - start));
                const int* codes = value->getIntConst(start, count, buf.data());
                for (int k = 0; k < count; ++k) {
                    int c = codes[k];
                    if (c == INT_MIN || c < 0 || c >= symbols) continue;
                    if (!table[c]) {
                        const qrn::QuorinString& s = base->getSymbol(c);
                        table[c] = decodeUtf8(s.data(), static_cast<INDEX>(s.size()));
                    }
                    PyObject* o = table[c].ptr();
                    Py_INCREF(o);
                    setEntry(data, start + k, o);
                }
            }
            return out;
        }
        case qrn::DT_STRING:
        case qrn::DT_BLOB: {
            py::array out = emptyArray("object", n);
            PyObject** data = static_cast<PyObject**>(out.mutable_data());
            std::vector<qrn::QuorinString*> buf(kBlock);
            const bool blob = T == qrn::DT_BLOB;
            for (INDEX start = 0; start < n; start += kBlock) {
                int count = static_cast<int>(std::min<INDEX>(kBlock, n - start));
                qrn::QuorinString** texts = value->getStringConst(start, count, buf.data());
                for (int k = 0; k < count; ++k) {
                    const qrn::QuorinString* s = texts[k];
                    PyObject* o;
                    if (blob) {
                        // Every byte: a zero byte inside a BLOB is data.
                        o = PyBytes_FromStringAndSize(s->data(), static_cast<Py_ssize_t>(s->size()));
                        if (o == nullptr) throw py::error_already_set();
                    } else {
                        o = decodeUtf8(s->data(), static_cast<INDEX>(s->size())).release().ptr();
                    }
                    setEntry(data, start + k, o);
                }
            }
            return out;
        }
        case qrn::DT_UUID:
        case qrn::DT_IPADDR:
        case qrn::DT_INT128: {
            py::array out = emptyArray("object", n);
            PyObject** data = static_cast<PyObject**>(out.mutable_data());
            for (INDEX i = 0; i < n; ++i) {
                std::string text = value->getString(i);
                setEntry(data, i, decodeUtf8(text.data(), static_cast<INDEX>(text.size())).release().ptr());
            }
            return out;
        }
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128: {
            int scale = value->getExtraParam();
            if (T == qrn::DT_DECIMAL32) return decimalObjects<int>(value, n, scale);
            if (T == qrn::DT_DECIMAL64) return decimalObjects<long long>(value, n, scale);
            return decimalObjects<__int128>(value, n, scale);
        }
        case qrn::DT_ANY: {
            py::array out = emptyArray("object", n);
            PyObject** data = static_cast<PyObject**>(out.mutable_data());
            for (INDEX i = 0; i < n; ++i) setEntry(data, i, wrapEngineValue(value->get(i)).release().ptr());
            return out;
        }
        default: throw BindDataException("Cannot convert " + getHelperTypeString(T) + " to numpy ndarray.");
    }
}

namespace {

// pandas stores str columns in Arrow when string inference is on (pandas 3).
bool pandasInfersArrowStrings() {
    const PyObjs& o = pyObjs();
    if (!o.pyarrowImported || !o.pandasAtLeast_2_0) return false;
    // From pandas 3 the option is always on (and reading it warns).
    if (o.pandasAtLeast_3_0) return true;
    try {
        return o.pandas.attr("get_option")("future.infer_string").cast<bool>();
    } catch (py::error_already_set&) {
        return false;
    }
}

constexpr size_t kLine = 64;

// Copies n bytes to d, whole aligned cache lines of d with streaming stores: the destination is
// written once and not read first, and does not push the sources out of the cache. Interpreter
// lock not needed; streamFence() makes the stores visible to other threads.
void streamCopy(char* d, const char* s, size_t n) {
#if defined(__SSE2__)
    const size_t head = std::min(n, (kLine - reinterpret_cast<uintptr_t>(d) % kLine) % kLine);
    std::memcpy(d, s, head);
    size_t i = head;
    for (; n - i >= kLine; i += kLine) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
        const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i), a);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 16), b);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 32), c);
        _mm_stream_si128(reinterpret_cast<__m128i*>(d + i + 48), e);
    }
    std::memcpy(d + i, s + i, n - i);
#else
    std::memcpy(d, s, n);
#endif
}

// Makes the streaming stores of this thread visible to the others.
void streamFence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Where one piece of a text column writes its bytes and offsets: each gathered in a small buffer
// written out in whole lines. Only the piece's own bytes and offsets reach the column's buffers: a
// neighbour's past either end are never touched.
class TextSink {
public:
    TextSink(char* bytes, long long at, long long* offsets) : bytes_(bytes), at_(at), offsets_(offsets) {}

    // Appends the texts of rows [begin, end), row i's as textAt(i), while they end at or before limit;
    // answers the first row that did not fit (end when all did). The loop keeps its state in locals
    // (stores into the buffers may not change them), and copies an inline text whole: a fixed-size
    // copy without a call, the bytes past its end overwritten by the next text's or never written.
    template <class TextAt>
    INDEX put(INDEX begin, INDEX end, TextAt textAt, long long limit = LLONG_MAX) {
        char* const stage = stage_;
        long long* const offs = offs_;
        size_t used = used_, count = count_;
        long long at = at_;
        bool inside = false;
        INDEX i = begin;
        for (; i < end; ++i) {
            const qrn::QuorinString& s = textAt(i);
            const size_t size = s.size();
            if (at + static_cast<long long>(size) > limit) break;
            // A text starting inside a character: the one before ends inside it.
            inside |= size != 0 && (static_cast<unsigned char>(*s.data()) & 0xC0) == 0x80;
            if (s.isInline()) {
                if (used > kStage) used = flushBytes(used);
                std::memcpy(stage + used, &s, kPad);
                used += size;
            } else {
                used = putLong(used, s.data(), size);
            }
            at += static_cast<long long>(size);
            offs[count++] = at;
            if (count == kOffsets) count = flushOffsets(count);
        }
        used_ = used;
        count_ = count;
        at_ = at;
        startsInside_ = startsInside_ || inside;
        return i;
    }

    // Where the last text appended ends.
    long long at() const { return at_; }
    // Whether the texts written are well-formed UTF-8 (each alone: no text starts inside a
    // character). Once, after finish().
    bool wellFormed() { return !startsInside_ && (!high_ || utf8_->wellFormed()); }

    void finish() {
        note(stage_, used_);
        streamCopy(bytes_, stage_, used_);
        streamCopy(reinterpret_cast<char*>(offsets_), reinterpret_cast<const char*>(offs_), count_ * sizeof(long long));
        streamFence();
    }

private:
    static constexpr size_t kPad = sizeof(qrn::QuorinString);
    static constexpr size_t kStage = 8192;
    static constexpr size_t kOffsets = 1024;

    // Checks n bytes going out, while they are in the cache: whether one is past ASCII and, from the
    // first piece that has one on, whether they are well-formed UTF-8 (the bytes before are ASCII).
    void note(const char* p, size_t n) {
        if (!high_) {
            size_t k = 0;
#if defined(__SSE2__)
            __m128i a = _mm_setzero_si128(), b = _mm_setzero_si128();
            for (; k + 32 <= n; k += 32) {
                a = _mm_or_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k)));
                b = _mm_or_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k + 16)));
            }
            bool high = _mm_movemask_epi8(_mm_or_si128(a, b)) != 0;
#else
            bool high = false;
#endif
            unsigned char rest = 0;
            for (; k < n; ++k) rest |= static_cast<unsigned char>(p[k]);
            if (!high && rest < 0x80) return;
            high_ = true;
            utf8_ = std::make_unique<vudore_vadezizi::Utf8Stream>();
        }
        utf8_->feed(p, n);
    }

    // Writes out the staged bytes up to the last whole line of the destination; answers the bytes kept.
    size_t flushBytes(size_t used) {
        const size_t tail = (reinterpret_cast<uintptr_t>(bytes_) + used) % kLine;
        const size_t n = used > tail ? used - tail : 0;
        note(stage_, n);
        streamCopy(bytes_, stage_, n);
        bytes_ += n;
        std::memmove(stage_, stage_ + n, used - n);
        return used - n;
    }
    size_t putLong(size_t used, const char* from, size_t n) {
        if (used + n > kStage) {
            used = flushBytes(used);
            if (used + n > kStage) {
                note(stage_, used);
                note(from, n);
                streamCopy(bytes_, stage_, used);
                streamCopy(bytes_ + used, from, n);
                bytes_ += used + n;
                return 0;
            }
        }
        copyLong(stage_ + used, from, n);
        return used + n;
    }
    // A long text in 16-byte moves, the last one ending at its end: no call, and nothing read or
    // written past either end.
    static void copyLong(char* d, const char* s, size_t n) {
#if defined(__SSE2__)
        if (n < 16) {
            std::memcpy(d, s, n);
            return;
        }
        size_t k = 0;
        for (; k + 16 < n; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + k)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16)));
#else
        std::memcpy(d, s, n);
#endif
    }
    size_t flushOffsets(size_t count) {
        streamCopy(reinterpret_cast<char*>(offsets_), reinterpret_cast<const char*>(offs_), count * sizeof(long long));
        offsets_ += count;
        return 0;
    }

    char* bytes_;          // where the staged bytes go
    long long at_;         // the end offset of the last text
    long long* offsets_;   // where the staged offsets go
    size_t used_ = 0, count_ = 0;
    bool high_ = false;           // a byte written is past ASCII
    bool startsInside_ = false;   // a text starts with a byte that continues a character
    std::unique_ptr<vudore_vadezizi::Utf8Stream> utf8_;  // checks the bytes from the first past ASCII
    alignas(kLine) char stage_[kStage + kPad];
    alignas(kLine) long long offs_[kOffsets];
};

// Rows below which a table's columns are converted by the calling thread alone: waking the
// worker pool costs more than a step's small columns.
constexpr INDEX kParallelRows = 1 << 17;

// Bytes per task of a fixed-width copy.
constexpr size_t kCopyBytes = size_t(1) << 20;

// A STRING or SYMBOL vector on its way to an Arrow large_string array, without a Python object per
// element. A long column read straight from storage goes in one pass over its texts, in a few parts
// (one, or as many as the workers it needs) that threads fill side by side (fillPart()), each part
// after the first starting where the counts of the ones before end (countPart()); otherwise one pass
// counts the bytes and one writes offsets and bytes, a long column cut into row ranges (pieces) that
// the worker pool counts and fills side by side. The passes touch no Python object, so they may run
// off the interpreter's thread; reserve(), finishParts(), allocate() and array() may not.
class TextColumn {
public:
    TextColumn(ConstantSP value, int pieces) : value_(std::move(value)), n_(value_->size()) {
        if (auto* strings = dynamic_cast<const qrn::StringVector*>(value_.get())) {
            strings_ = strings->data();
        } else if (auto* symbols = dynamic_cast<const qrn::SymbolVector*>(value_.get());
                   symbols != nullptr && symbols->symbolBase().get() != nullptr) {
            // Each distinct text looked up once, when the vector is not shorter than its symbol base
            // (a few rows of a large base look theirs up row by row); a code out of range reads as
            // the empty text (the last).
            symbolBase_ = symbols->symbolBase().get();
            known_ = static_cast<unsigned>(std::max(symbolBase_->size(), 0));
            if (known_ <= static_cast<unsigned long long>(n_)) {
                symbols_.reserve(known_ + 1);
                lengths_.reserve(known_ + 1);
                for (unsigned c = 0; c < known_; ++c) {
                    symbols_.push_back(&symbolBase_->getSymbol(static_cast<int>(c)));
                    lengths_.push_back(static_cast<long long>(symbols_.back()->size()));
                }
                symbols_.push_back(&emptyText());
                lengths_.push_back(0);
            }
            codes_ = symbols->codes();
        }
        // Other vectors are read in blocks through virtual calls: by this thread only, in one piece.
        pieces_ = onCaller() ? 1 : static_cast<int>(std::max<INDEX>(1, std::min<INDEX>(pieces, n_ / (kParallelRows / 2))));
        base_.assign(pieces_ + 1, 0);
        // The texts are read once where there are enough rows for two parts.
        onePass_ = (strings_ != nullptr || !symbols_.empty()) && n_ >= 2 * kPartRows;
    }

    // Whether the texts are read in blocks by the calling thread rather than straight from storage.
    bool onCaller() const { return strings_ == nullptr && codes_ == nullptr; }
    int pieces() const { return pieces_; }
    bool onePass() const { return onePass_; }
    // What the one pass moves, in bytes: the cells or codes read, the offsets and texts written (a
    // text read too). After reserve().
    long long traffic() const {
        return static_cast<long long>(n_) * (strings_ != nullptr ? sizeof(qrn::QuorinString) + 8 : sizeof(int) + 8) +
               2 * estimate_;
    }

    // One pass: the bytes go into a buffer sized from a sample of the texts.
    void reserve(py::handle pa) {
        const INDEX step = std::max<INDEX>(1, n_ / kSamples);
        long long sampled = 0, rows = 0;
        for (INDEX i = 0; i < n_; i += step, ++rows)
            sampled += strings_ != nullptr ? static_cast<long long>(strings_[i].size()) : lengths_[symbolAt(i)];
        estimate_ = static_cast<long long>(static_cast<double>(sampled) / rows * n_);
        capacity_ = estimate_ + estimate_ / 8 + 65536;
        offsetBuffer_ = pa.attr("allocate_buffer")((n_ + 1) * static_cast<long long>(sizeof(long long)));
        dataBuffer_ = pa.attr("allocate_buffer")(capacity_, py::arg("resizable") = true);
        off_ = reinterpret_cast<long long*>(offsetBuffer_.attr("address").cast<uintptr_t>());
        bytes_ = reinterpret_cast<char*>(dataBuffer_.attr("address").cast<uintptr_t>());
        off_[0] = 0;
    }

    // Cuts the one pass into at most `parts` parts (at least kPartRows rows each). After reserve().
    void cut(int parts) {
        parts_ = static_cast<int>(std::max<INDEX>(1, std::min<INDEX>(parts, n_ / kPartRows)));
        counts_.reset(new std::atomic<long long>[parts_]);
        for (int p = 0; p < parts_; ++p) counts_[p].store(-1, std::memory_order_relaxed);
        stops_.assign(parts_, 0);
        written_.assign(parts_, 0);
        starts_.assign(parts_, 0);
    }
    int parts() const { return parts_; }

    // Counts part p's bytes; the parts after it start from the counts. The last part needs none.
    void countPart(int p) {
        const INDEX begin = partAt(p), end = partAt(p + 1);
        long long sum = 0;
        if (strings_ != nullptr) {
            // Cells fetched ahead: the hardware's own fetching stops at each small page.
            const INDEX last = n_ - 1;
            for (INDEX i = begin; i < end; ++i) {
                __builtin_prefetch(strings_ + std::min(i + kAhead, last));
                sum += static_cast<long long>(strings_[i].size());
            }
        } else {
            for (INDEX i = begin; i < end; ++i) sum += lengths_[symbolAt(i)];
        }
        counts_[p].store(sum, std::memory_order_release);
    }

    // Writes part p in one pass, each text counted and written at once, where the parts before it end
    // (their counts are under way: tasks start in ascending order, the counts first). Stops at the
    // first text that does not fit in the buffer; finishParts() goes on from there.
    void fillPart(int p) {
        long long start = 0;
        for (int q = 0; q < p; ++q) {
            long long c;
            while ((c = counts_[q].load(std::memory_order_acquire)) < 0) std::this_thread::yield();
            start += c;
        }
        const INDEX begin = partAt(p);
        TextSink sink(bytes_ + std::min(start, capacity_), start, off_ + begin + 1);
        stops_[p] = put(sink, begin, partAt(p + 1), capacity_);
        sink.finish();
        noteUtf8(sink);
        starts_[p] = start;
        written_[p] = sink.at() - start;
    }

    // After every part: the texts past the buffer's end go on in an exact buffer, or the buffer is made
    // exact.
    void finishParts(py::handle pa) {
        int first = 0;
        while (first < parts_ && stops_[first] == partAt(first + 1)) ++first;
        if (first == parts_) {
            // Shrinking may move the bytes (the pool moves a small block, resizes a large one in
            // place): the texts are read again from where they are now.
            dataBuffer_.attr("resize")(starts_[parts_ - 1] + written_[parts_ - 1], py::arg("shrink_to_fit") = true);
            bytes_ = reinterpret_cast<char*>(dataBuffer_.attr("address").cast<uintptr_t>());
            return;
        }
        const long long kept = starts_[first] + written_[first];
        long long total = kept;
        for (INDEX i = stops_[first]; i < n_; ++i)
            total += strings_ != nullptr ? static_cast<long long>(strings_[i].size()) : lengths_[symbolAt(i)];
        py::object exact = pa.attr("allocate_buffer")(total);
        char* to = reinterpret_cast<char*>(exact.attr("address").cast<uintptr_t>());
        std::memcpy(to, bytes_, static_cast<size_t>(kept));
        dataBuffer_ = exact;
        bytes_ = to;
        TextSink rest(bytes_ + kept, kept, off_ + stops_[first] + 1);
        put(rest, stops_[first], n_, LLONG_MAX);
        rest.finish();
        noteUtf8(rest);
    }

    // Counts piece p's bytes.
    void count(int p) {
        long long bytes = 0;
        const INDEX begin = rowAt(p), end = rowAt(p + 1);
        if (codes_ != nullptr) {
            if (lengths_.empty()) {
                for (INDEX i = begin; i < end; ++i) bytes += static_cast<long long>(symbolText(i).size());
            } else {
                for (INDEX i = begin; i < end; ++i) bytes += lengths_[symbolAt(i)];
            }
        } else {
            visit(begin, end, [&](INDEX, const qrn::QuorinString& s) { bytes += static_cast<long long>(s.size()); });
        }
        base_[p + 1] = bytes;
    }

    // Arrow's own pool holds the buffers: it keeps freed memory for the next ones, where new pages
    // would each be cleared first. After every piece is counted.
    void allocate(py::handle pa) {
        for (int p = 0; p < pieces_; ++p) base_[p + 1] += base_[p];
        offsetBuffer_ = pa.attr("allocate_buffer")((n_ + 1) * static_cast<long long>(sizeof(long long)));
        dataBuffer_ = pa.attr("allocate_buffer")(base_[pieces_]);
        off_ = reinterpret_cast<long long*>(offsetBuffer_.attr("address").cast<uintptr_t>());
        bytes_ = reinterpret_cast<char*>(dataBuffer_.attr("address").cast<uintptr_t>());
        off_[0] = 0;
    }

    // Writes piece p's offsets and bytes.
    void fill(int p) {
        const INDEX begin = rowAt(p), end = rowAt(p + 1);
        TextSink sink(bytes_ + base_[p], base_[p], off_ + begin + 1);
        if (strings_ != nullptr) {
            sink.put(begin, end, [texts = strings_](INDEX i) -> const qrn::QuorinString& { return texts[i]; });
        } else if (codes_ != nullptr) {
            sink.put(begin, end, [this](INDEX i) -> const qrn::QuorinString& { return symbolText(i); });
        } else {
            std::vector<qrn::QuorinString*> buf(kBlock);
            for (INDEX start = begin; start < end; start += kBlock) {
                int count = static_cast<int>(std::min<INDEX>(kBlock, end - start));
                qrn::QuorinString** texts = value_->getStringConst(start, count, buf.data());
                sink.put(start, start + count, [texts, start](INDEX i) -> const qrn::QuorinString& { return *texts[i - start]; });
            }
        }
        sink.finish();
        noteUtf8(sink);
    }

    // Whether every text is well-formed UTF-8. After the fills.
    bool wellFormed() const { return !malformed_.load(std::memory_order_relaxed); }
    INDEX rows() const { return n_; }
    const long long* offsets() const { return off_; }
    const char* bytes() const { return bytes_; }

    py::object array(py::handle pa) const {
        py::list buffers;
        buffers.append(py::none());
        buffers.append(offsetBuffer_);
        buffers.append(dataBuffer_);
        return pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n_, buffers, 0);
    }

private:
    void noteUtf8(TextSink& sink) {
        if (!sink.wellFormed()) malformed_.store(true, std::memory_order_relaxed);
    }

    // Rows [begin, end) into sink while they fit under limit; answers the first row that did not.
    // A string vector's cells and long texts are fetched ahead of the copy, which waits on neither.
    INDEX put(TextSink& sink, INDEX begin, INDEX end, long long limit) const {
        if (strings_ != nullptr) {
            const qrn::QuorinString* texts = strings_;
            const INDEX last = n_ - 1;
            return sink.put(begin, end, [texts, last](INDEX i) -> const qrn::QuorinString& {
                __builtin_prefetch(texts + std::min(i + kAhead, last));
                const qrn::QuorinString& ahead = texts[std::min(i + kLongAhead, last)];
                if (!ahead.isInline()) {
                    __builtin_prefetch(ahead.data());
                    __builtin_prefetch(ahead.data() + ahead.size() - 1);
                }
                return texts[i];
            }, limit);
        }
        return sink.put(begin, end, [this](INDEX i) -> const qrn::QuorinString& { return *symbols_[symbolAt(i)]; }, limit);
    }

    INDEX rowAt(int p) const { return static_cast<INDEX>(static_cast<long long>(n_) * p / pieces_); }
    INDEX partAt(int p) const { return static_cast<INDEX>(static_cast<long long>(n_) * p / parts_); }
    size_t symbolAt(INDEX i) const {
        const unsigned c = static_cast<unsigned>(codes_[i]);
        return c < known_ ? c : known_;
    }
    const qrn::QuorinString& symbolText(INDEX i) const {
        if (!symbols_.empty()) return *symbols_[symbolAt(i)];
        const unsigned c = static_cast<unsigned>(codes_[i]);
        return c < known_ ? symbolBase_->getSymbol(static_cast<int>(c)) : emptyText();
    }
    static const qrn::QuorinString& emptyText() {
        static const qrn::QuorinString empty;
        return empty;
    }

    // The texts of rows [begin, end) in order, each as its engine string.
    template <class Visit>
    void visit(INDEX begin, INDEX end, Visit visit) const {
        if (strings_ != nullptr) {
            for (INDEX i = begin; i < end; ++i) visit(i, strings_[i]);
        } else if (codes_ != nullptr) {
            for (INDEX i = begin; i < end; ++i) visit(i, symbolText(i));
        } else {
            std::vector<qrn::QuorinString*> buf(kBlock);
            for (INDEX start = begin; start < end; start += kBlock) {
                int count = static_cast<int>(std::min<INDEX>(kBlock, end - start));
                qrn::QuorinString** texts = value_->getStringConst(start, count, buf.data());
                for (int k = 0; k < count; ++k) visit(start + k, *texts[k]);
            }
        }
    }

    // Fewest rows in a part of the one pass. Rows sampled for the size of the byte buffer.
    static constexpr INDEX kPartRows = 16384;
    // Rows ahead whose cells are fetched (24 lines), and whose long texts' bytes are (their cells
    // fetched by then).
    static constexpr INDEX kAhead = 64;
    static constexpr INDEX kLongAhead = 16;
    static constexpr INDEX kSamples = 1024;

    ConstantSP value_;
    INDEX n_;
    int pieces_ = 1;
    bool onePass_ = false;
    int parts_ = 1;
    long long estimate_ = 0, capacity_ = 0;
    std::unique_ptr<std::atomic<long long>[]> counts_;  // per part: its bytes; -1 not yet counted
    std::vector<INDEX> stops_;                         // per part: the first row it did not write
    std::vector<long long> starts_, written_;          // and where its bytes start, how many it wrote
    const qrn::QuorinString* strings_ = nullptr;     // a string vector's storage
    const int* codes_ = nullptr;                     // a symbol vector's codes
    const qrn::SymbolBase* symbolBase_ = nullptr;    // and their texts
    unsigned known_ = 0;                             // codes below this have a text
    std::vector<const qrn::QuorinString*> symbols_;  // their texts by code, the empty text last
    std::vector<long long> lengths_;                 // and their lengths
    std::vector<long long> base_;                    // where piece p's bytes start; base_[pieces_] the total
    py::object offsetBuffer_, dataBuffer_;
    long long* off_ = nullptr;
    char* bytes_ = nullptr;
    std::atomic<bool> malformed_{false};
};

// A text vector's packed texts as an Arrow large_string array over their own buffers: they never
// change, and the capsule keeps them alive while Arrow holds them.
py::object packedArray(const qrn::PackedTextsSP& packed, py::handle pa) {
    py::capsule owner(new qrn::PackedTextsSP(packed), [](void* held) { delete static_cast<qrn::PackedTextsSP*>(held); });
    py::object foreign = pa.attr("foreign_buffer");
    const long long n = packed->size();
    py::list buffers;
    buffers.append(py::none());
    buffers.append(foreign(reinterpret_cast<uintptr_t>(packed->offsets()), (n + 1) * static_cast<long long>(sizeof(long long)), owner));
    buffers.append(foreign(reinterpret_cast<uintptr_t>(packed->bytes()), packed->byteCount(), owner));
    return pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n, buffers, 0);
}

// Whether every text of n (offsets, bytes) is well-formed UTF-8: the texts one after another are, and
// none starts inside a character (the one before it would then end inside it).
bool textsWellFormed(const long long* off, const char* bytes, INDEX n) {
    if (n == 0) return true;
    if (!vudore_vadezizi::wellFormedUtf8(std::string_view(bytes + off[0], static_cast<size_t>(off[n] - off[0])))) return false;
    for (INDEX i = 1; i < n; ++i)
        if (off[i] < off[n] && (static_cast<unsigned char>(bytes[off[i]]) & 0xC0) == 0x80) return false;
    return true;
}

// Arrow's strings are UTF-8 and the engine's texts are bytes. A text that is not well-formed goes to
// pandas as the str it makes (without the bytes that are not), as one such text does alone, and once
// per conversion the log says so; Arrow would take the bytes and refuse them at their first use.
py::object wellFormedTexts(py::object array, const long long* off, const char* bytes, INDEX n, py::handle pa) {
    if (textsWellFormed(off, bytes, n)) return array;
    std::vector<long long> offsets(static_cast<size_t>(n) + 1, 0);
    std::string out;
    out.reserve(static_cast<size_t>(off[n] - off[0]));
    std::string first;
    for (INDEX i = 0; i < n; ++i) {
        std::string_view text(bytes + off[i], static_cast<size_t>(off[i + 1] - off[i]));
        if (vudore_vadezizi::wellFormedUtf8(text)) {
            out.append(text);
        } else {
            if (first.empty()) first = std::string(text);
            py::object decoded = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "ignore"));
            if (!decoded) throw py::error_already_set();
            Py_ssize_t len = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(decoded.ptr(), &len);
            if (utf8 == nullptr) throw py::error_already_set();
            out.append(utf8, static_cast<size_t>(len));
        }
        offsets[static_cast<size_t>(i) + 1] = static_cast<long long>(out.size());
    }
    if (!DecodeFaults::record(first.data(), static_cast<INDEX>(first.size())))
        qrn::log_inst.print<qrn::ERR>("Cannot decode data: ", first, ", Please encode the string using the UTF-8 format.");
    py::object offsetBuffer = pa.attr("py_buffer")(py::bytes(reinterpret_cast<const char*>(offsets.data()), offsets.size() * sizeof(long long)));
    py::object dataBuffer = pa.attr("py_buffer")(py::bytes(out));
    py::list buffers;
    buffers.append(py::none());
    buffers.append(offsetBuffer);
    buffers.append(dataBuffer);
    return pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), n, buffers, 0);
}

// The packed texts of a STRING vector that still holds them, else null.
qrn::PackedTextsSP packedTextsOf(const ConstantSP& value) {
    if (value->getType() != qrn::DT_STRING) return {};
    auto* strings = dynamic_cast<const qrn::StringVector*>(value.get());
    return strings != nullptr ? strings->packedTexts() : qrn::PackedTextsSP();
}

// Runs the tasks on the worker pool (this thread takes tasks too) or, for small tables, here.
void runTasks(const std::vector<std::function<void()>>& tasks, bool spread) {
    if (spread) {
        qrn::parallel::forEach(tasks.size(), [&](size_t i) { tasks[i](); });
    } else {
        for (const auto& task : tasks) task();
    }
}

// A writable array of a's dtype and length, owning its data.
py::array freshLike(const py::array& a) {
    auto& api = py::detail::npy_api::get();
    auto* proxy = py::detail::array_proxy(a.ptr());
    Py_INCREF(proxy->descr);  // taken by the new array
    Py_intptr_t dims[1] = {static_cast<Py_intptr_t>(a.size())};
    PyObject* made = api.PyArray_NewFromDescr_(api.PyArray_Type_, proxy->descr, 1, dims, nullptr, nullptr, 0, nullptr);
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::array>(made);
}

}  // namespace

bool pandasCopiesArrays() {
    return pyObjs().pandasAtLeast_3_0;
}

std::vector<py::object> toPandasColumns(const std::vector<ConstantSP>& columns) {
    DecodeFaults faults;  // one log line for the frame
    const PyObjs& o = pyObjs();
    const size_t count = columns.size();
    INDEX most = 0;
    bool anyText = false;
    for (const ConstantSP& value : columns) {
        most = std::max<INDEX>(most, value->size());
        const int T = value->getType();
        anyText = anyText || ((T == qrn::DT_STRING || T == qrn::DT_SYMBOL) && value->isVector());
    }
    const bool arrowTexts = anyText && pandasInfersArrowStrings();
    // From pandas 3 a Series copies the array it is given: a fresh array of ours it may take as it
    // is, and a view on the engine's storage is copied here, on the pool beside the texts.
    const bool copies = pandasCopiesArrays();
    const bool spread = most >= kParallelRows && qrn::parallel::workers() > 1;
    const int pieces = spread ? std::min(qrn::parallel::workers(), 8) : 1;

    std::vector<std::unique_ptr<TextColumn>> texts(count);
    std::vector<qrn::PackedTextsSP> packed(count);
    std::vector<py::array> arrays(count);
    std::vector<char> owned(count, 0);  // arrays[i] is a fresh numeric array of ours
    // First the one-pass texts, the other texts' counts and the copies of the views, then the other
    // texts' fills: every column's work in one job of the pool per pass, columns side by side.
    std::vector<std::function<void()>> first, second;
    std::vector<TextColumn*> onePass;
    long long traffic = 0;  // bytes the first pass moves
    for (size_t c = 0; c < count; ++c) {
        const ConstantSP& value = columns[c];
        const int T = value->getType();
        if (arrowTexts && (T == qrn::DT_STRING || T == qrn::DT_SYMBOL) && value->isVector()) {
            if ((packed[c] = packedTextsOf(value))) continue;
            texts[c] = std::make_unique<TextColumn>(value, pieces);
            TextColumn* text = texts[c].get();
            if (text->onePass()) {
                text->reserve(o.pyarrow);
                onePass.push_back(text);
                traffic += text->traffic();
                continue;
            }
            if (text->onCaller()) {
                text->count(0);
                continue;
            }
            for (int p = 0; p < text->pieces(); ++p) first.emplace_back([text, p] { text->count(p); });
            continue;
        }
        arrays[c] = py::reinterpret_borrow<py::array>(Converter::toNumpy_Vector(value, ToPythonOption{}, false));
        if (!copies) continue;
        auto* proxy = py::detail::array_proxy(arrays[c].ptr());
        if (proxy->nd != 1 || arrays[c].dtype().kind() == 'O') continue;
        if (proxy->base == nullptr) {
            owned[c] = 1;
        } else if (PyCapsule_IsValid(proxy->base, kViewHolder) && proxy->strides[0] == arrays[c].itemsize()) {
            py::array fresh = freshLike(arrays[c]);
            const char* from = proxy->data;
            char* to = static_cast<char*>(fresh.mutable_data());
            const size_t bytes = static_cast<size_t>(fresh.nbytes());
            traffic += 2 * static_cast<long long>(bytes);
            for (size_t at = 0; at < bytes; at += kCopyBytes)
                first.emplace_back([=] {
                    streamCopy(to + at, from + at, std::min(kCopyBytes, bytes - at));
                    streamFence();
                });
            arrays[c] = fresh;
            owned[c] = 1;
        }
    }
    // A one-pass column in as many parts as it has workers' shares of the work (one when it is no
    // more than a share), the largest columns first and the rest beside them: a part is written in one
    // pass, the texts read once. The counts that place the parts after the first go before every part.
    const int workers = spread ? qrn::parallel::workers() : 1;
    std::sort(onePass.begin(), onePass.end(), [](const TextColumn* a, const TextColumn* b) { return a->traffic() > b->traffic(); });
    std::vector<std::function<void()>> tasks;
    for (TextColumn* text : onePass) {
        text->cut(static_cast<int>(std::min<long long>(workers, (text->traffic() * workers + traffic / 2) / std::max(traffic, 1LL))));
        for (int p = 0; p + 1 < text->parts(); ++p) tasks.emplace_back([text, p] { text->countPart(p); });
    }
    for (TextColumn* text : onePass)
        for (int p = 0; p < text->parts(); ++p) tasks.emplace_back([text, p] { text->fillPart(p); });
    for (auto& task : first) tasks.push_back(std::move(task));
    runTasks(tasks, spread);
    py::handle pa = o.pyarrow;
    for (size_t c = 0; c < count; ++c) {
        TextColumn* text = texts[c].get();
        if (text == nullptr) continue;
        if (text->onePass()) {
            text->finishParts(pa);
            continue;
        }
        text->allocate(pa);
        if (text->onCaller()) {
            text->fill(0);
            continue;
        }
        for (int p = 0; p < text->pieces(); ++p) second.emplace_back([text, p] { text->fill(p); });
    }
    runTasks(second, spread);

    std::vector<py::object> out(count);
    py::object stringDtype;
    for (size_t c = 0; c < count; ++c) {
        if (texts[c] || packed[c]) {
            // The same str column pandas would infer from the object array; pandas keeps these texts
            // as large_string: no cast on the way.
            if (!stringDtype) stringDtype = o.stringDtypeType(py::arg("storage") = "pyarrow", py::arg("na_value") = o.numpy.attr("nan"));
            py::object array;
            if (packed[c]) {
                array = packedArray(packed[c], pa);
                if (!packed[c]->utf8()) array = wellFormedTexts(array, packed[c]->offsets(), packed[c]->bytes(), packed[c]->size(), pa);
            } else {
                array = texts[c]->array(pa);
                if (!texts[c]->wellFormed())
                    array = wellFormedTexts(array, texts[c]->offsets(), texts[c]->bytes(), texts[c]->rows(), pa);
            }
            out[c] = o.seriesType(o.pandas.attr("array")(array, py::arg("dtype") = stringDtype), py::arg("copy") = false);
        } else if (owned[c]) {
            out[c] = o.seriesType(arrays[c], py::arg("copy") = false);
        } else {
            out[c] = o.seriesType(arrays[c]);
        }
    }
    return out;
}

py::object toPandasColumn(const ConstantSP& value) { return toPandasColumns({value})[0]; }

}  // namespace converter
