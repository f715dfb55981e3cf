/*
 * Builds engine vectors from arrays of Python object pointers. fillTyped chooses a strategy by
 * target type. Fixed-width numeric and temporal types fill a raw column buffer that adoptBuffer
 * wraps in a FixedVector; text goes to fillTextVector; decimals try a direct read, then fall back
 * to appending converted scalars; any other type appends one scalar at a time. fillNumericObjects
 * serves object columns: it also accepts int() and float() casts before the scalar conversion.
 * Every path tracks whether a null was written and sets the vector's null flag. When locate is
 * set, failures are rethrown with the element's index.
 */
#include "convert/Fill.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>
#include <vector>

#include "Exceptions.h"
#include "FixedVector.h"
#include "Logger.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "TypeTraits.h"
#include "Vector.h"
#include "convert/Converter.h"
#include "convert/Decimals.h"
#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

// Ownership of data passes in: on refusal the buffer is freed here before the throw, otherwise it
// becomes a FixedVector of size and capacity n.
qrn::VectorSP adoptBuffer(int type, int scale, INDEX n, void* data, bool hasNull) {
    auto t = static_cast<qrn::DATA_TYPE>(type);
    qrn::Phys phys = qrn::physOf(t);
    // DECIMAL128 columns are built by the decimal conversion, not adopted here
    if (phys == qrn::P_NONE || phys == qrn::P_INT128) {
        std::free(data);
        throw BindDataException("Cannot create a Vector with data type " + getHelperTypeString(type) + ".");
    }
    return qrn::withPhys(phys, [&](auto zero) -> qrn::VectorSP {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, qrn::int128>) return nullptr;  // refused above
        else return new qrn::FixedVector<T>(t, n, n, scale, static_cast<T*>(data), hasNull);
    });
}

namespace {

using qrn::nullOf;

// Direct read of a plain Python value into T; false sends the element to
// the general scalar conversion.
template <class T>
inline bool directRead(PyObject* x, int type, T& out, bool& hasNull) {
    // None always becomes the type's null marker.
    if (x == Py_None) {
        out = nullOf<T>();
        hasNull = true;
        return true;
    }
    if constexpr (std::is_floating_point_v<T>) {
        // NaN and both infinities fail fabs(v) <= DBL_MAX, because NaN compares false, so they
        // become nulls.
        if (PyFloat_CheckExact(x)) {
            double v = PyFloat_AS_DOUBLE(x);
            if (!(std::fabs(v) <= DBL_MAX)) {
                out = nullOf<T>();
                hasNull = true;
            } else {
                out = static_cast<T>(v);
                // the lowest finite value is the null marker itself
                hasNull |= out == nullOf<T>();
            }
            return true;
        }
        if (PyLong_CheckExact(x)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            // An int beyond long long returns false, so the scalar conversion decides it.
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            out = static_cast<T>(v);
            return true;
        }
        return false;
    } else {
        // For BOOL only the True and False singletons are read directly; ints and other objects go
        // to the scalar conversion.
        if (type == qrn::DT_BOOL) {
            if (x == Py_True || x == Py_False) {
                out = x == Py_True ? 1 : 0;
                return true;
            }
            return false;
        }
        // PyLong_CheckExact rejects bool, a subclass of int, so True in an INT column takes the
        // scalar path. Temporal types stored as integers also return false here.
        bool plainInteger = type == qrn::DT_LONG || type == qrn::DT_INT || type == qrn::DT_SHORT || type == qrn::DT_CHAR;
        if (plainInteger && PyLong_CheckExact(x)) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
            if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
                PyErr_Clear();
                return false;
            }
            // Out-of-range ints are not clamped. They return false, so the scalar conversion can
            // refuse them with a range error.
            if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                v > static_cast<long long>(std::numeric_limits<T>::max()))
                return false;
            out = static_cast<T>(v);
            if (out == nullOf<T>()) hasNull = true;
            return true;
        }
        return false;
    }
}

template <class T>
T readScalar(const ConstantSP& s) {
    // The getter is chosen by width, so DATE and the other int-stored types read through getInt.
    // Floating nulls are written as nullOf<T>() explicitly.
    if constexpr (std::is_same_v<T, double>) return s->isNull() ? nullOf<T>() : s->getDouble();
    else if constexpr (std::is_same_v<T, float>) return s->isNull() ? nullOf<T>() : s->getFloat();
    else if constexpr (sizeof(T) == 1) return s->getChar();
    else if constexpr (sizeof(T) == 2) return s->getShort();
    else if constexpr (sizeof(T) == 4) return s->getInt();
    else return s->getLong();
}

template <class T>
qrn::VectorSP fillFixed(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, bool locate) {
    // i lives outside the loop so each catch knows which element failed. Every exit by exception
    // frees the buffer first. Without locate, the original exception is rethrown unchanged.
    T* buffer = static_cast<T*>(qrn::allocColumn(sizeof(T) * static_cast<size_t>(n)));
    bool hasNull = false;
    INDEX i = 0;
    try {
        for (; i < n; ++i) {
            if (directRead<T>(items[i], spec.type, buffer[i], hasNull)) continue;
            ConstantSP s = Converter::toScalar(items[i], spec, true);
            if (s->isNull()) hasNull = true;
            buffer[i] = readScalar<T>(s);
        }
    } catch (py::error_already_set&) {
        std::free(buffer);
        if (!locate) throw;
        throwValueTypeError(i, pyText(items[i]), getHelperTypeString(spec), info);
    } catch (const RangeRefusal& refusal) {
        // Of the right kind but out of the type's range: say so, and where.
        std::free(buffer);
        if (!locate) throw;
        throwRangeRefusalAt(refusal, i, info);
    } catch (...) {
        std::free(buffer);
        if (!locate) throw;
        throwValueTypeError(i, pyText(items[i]), getHelperTypeString(spec), info);
    }
    return adoptBuffer(spec.type, 0, n, buffer, hasNull);
}

qrn::VectorSP fillByAppend(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, bool locate) {
    // Each element is converted to a scalar and appended. A failed append becomes an exception,
    // and a caught one is reported at element i when locate is set.
    qrn::VectorSP vector = createVector(spec, 0, n);
    bool hasNull = false;
    for (INDEX i = 0; i < n; ++i) {
        try {
            ConstantSP s = Converter::toScalar(items[i], spec, true);
            if (s->isNull()) hasNull = true;
            if (!vector->append(s))
                throw BindDataException("Cannot append a " + getHelperTypeString(s->getType()) + " value to a " +
                                        getHelperTypeString(spec) + " vector.");
        } catch (const RangeRefusal& refusal) {
            if (!locate) throw;
            throwRangeRefusalAt(refusal, i, info);
        } catch (...) {
            if (!locate) throw;
            throwValueTypeError(i, pyText(items[i]), getHelperTypeString(spec), info);
        }
    }
    // The flag combines the nulls seen here with any the vector recorded while appending.
    vector->setNullFlag(hasNull || vector->getNullFlag());
    return vector;
}

// Decimals read from plain decimal.Decimal objects and None in one pass;
// empty when any item needs the scalar conversion (another object, NaN,
// a value out of range), which then converts the whole column.
template <class T>
qrn::VectorSP fillDecimalsDirect(PyObject* const* items, INDEX n, TypeSpec spec) {
    // Batches of 65536 reuse one scratch buffer. The vector is created only after the first batch
    // reads fully, so an early refusal returns before allocating.
    constexpr INDEX kBatch = 65536;
    std::vector<T> raw(std::min(n, kBatch));
    qrn::VectorSP vector;
    // The !vector condition makes n = 0 still produce an empty vector: count is 0, the vector is
    // created, nothing is appended, and the loop ends.
    for (INDEX start = 0; start < n || !vector; start += kBatch) {
        const INDEX count = std::min(kBatch, n - start);
        for (INDEX k = 0; k < count; ++k) {
            PyObject* x = items[start + k];
            if (x == Py_None) {
                raw[k] = nullOf<T>();
                continue;
            }
            __int128 v;
            if (readDecimalRaw(x, spec.scale, spec.type, v) != DR_DONE) return nullptr;
            raw[k] = static_cast<T>(v);
        }
        if (!vector) vector = createVector(spec, 0, n);
        if (count > 0) appendRawDecimals(vector, raw.data(), static_cast<int>(count), spec.scale);
    }
    return vector;
}

qrn::VectorSP fillDecimals(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, bool locate) {
    // The direct read needs the spec's scale; without one, every element goes through
    // fillByAppend.
    if (spec.hasScale()) {
        qrn::VectorSP direct;
        if (spec.type == qrn::DT_DECIMAL32) direct = fillDecimalsDirect<int>(items, n, spec);
        else if (spec.type == qrn::DT_DECIMAL64) direct = fillDecimalsDirect<long long>(items, n, spec);
        else direct = fillDecimalsDirect<__int128>(items, n, spec);
        if (direct) return direct;
    }
    return fillByAppend(items, n, spec, info, locate);
}

}  // namespace

namespace {

// The bytes of a text item, every byte kept; false when it is not str or
// bytes. A str Python cannot encode (a lone surrogate) leaves data null.
inline bool textOf(PyObject* x, const char*& data, Py_ssize_t& len) {
    // PyUnicode_AsUTF8AndSize caches the UTF-8 inside the str, so data stays valid while the item
    // lives.
    if (PyUnicode_Check(x)) {
        data = PyUnicode_AsUTF8AndSize(x, &len);
        if (data == nullptr) PyErr_Clear();
    } else if (PyBytes_Check(x)) {
        data = PyBytes_AS_STRING(x);
        len = PyBytes_GET_SIZE(x);
    } else {
        return false;
    }
    return true;
}

}  // namespace

void logUnencodableText() {
    // The level is checked first, so nothing is formatted when INFO is off.
    if (qrn::log_inst.getLogLevel() <= qrn::INFO) qrn::log_inst.print<qrn::INFO>("Cannot parse string as UTF-8 string.");
}

qrn::VectorSP fillTextVector(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, TextRules rules) {
    const bool objectArray = rules == TR_OBJECT_ARRAY;
    const bool blob = spec.type == qrn::DT_BLOB;
    // Fills slot for element i and returns true when the slot ends empty, which counts as a null.
    // Null-like items leave the slot empty.
    auto textAt = [&](INDEX i, qrn::QuorinString& slot) {
        PyObject* x = items[i];
        const char* data = nullptr;
        Py_ssize_t len = 0;
        if (textOf(x, data, len)) {
            if (data == nullptr) {
                // Object arrays make such text a null and say so (a BLOB
                // cannot hold it: the element's error); a list element is
                // the binding's cast error.
                if (objectArray && blob) throwValueTypeError(i, pyText(x), getHelperTypeString(spec), info);
                if (!objectArray) throwUnencodableText(x);
                logUnencodableText();
                return true;
            }
            // slot is empty: construct in place (inline texts need no call).
            new (&slot) qrn::QuorinString(data, static_cast<size_t>(len));
        } else if (!isNullLike(x)) {
            ConstantSP held;
            // getConstant tells engine objects apart from other objects. Engine values, and all
            // items of non-object-array input, go through toScalar.
            if (objectArray && !Converter::getConstant(x, held)) {
                // Any other object of an object array stands as its str().
                std::string text = pyText(x);
                slot = qrn::QuorinString(text.data(), text.size());
                return slot.empty();
            }
            ConstantSP s;
            try {
                s = Converter::toScalar(x, spec, true);
            } catch (...) {
                throwValueTypeError(i, pyText(x), getHelperTypeString(spec), info);
            }
            slot = qrn::QuorinString(s->getString());
        }
        return slot.empty();
    };
    qrn::VectorSP vector = createVector(spec, 0, n);
    bool hasNull = false;
    if (dynamic_cast<qrn::StringVector*>(vector.get()) != nullptr) {
        // The texts stay packed: a column leaves for pandas again without a copy.
        // Room for the bytes guessed from the first texts (the buffer grows if they guess short).
        long long sampled = 0;
        // Byte room is estimated from the first 256 texts or fewer, scaled to n, plus an eighth
        // and 64. For example, 2560 bytes sampled from 256 items with n = 10000 gives a guess of
        // 100000 and a capacity of 112564.
        const INDEX samples = std::min<INDEX>(n, 256);
        for (INDEX i = 0; i < samples; ++i) {
            const char* data = nullptr;
            Py_ssize_t len = 0;
            if (textOf(items[i], data, len) && data != nullptr) sampled += len;
            else PyErr_Clear();
        }
        const long long guess = samples > 0 ? sampled * n / samples : 0;
        auto packed = std::make_shared<qrn::PackedTexts>(n, guess + guess / 8 + 64);
        long long* offsets = packed->offsets();
        long long at = 0;
        // A str's bytes are UTF-8; bytes and engine values may be anything.
        bool utf8 = true;
        for (INDEX i = 0; i < n; ++i) {
            const char* data = nullptr;
            Py_ssize_t len = 0;
            qrn::QuorinString slot;
            // Items that are not directly readable text, including unencodable str, go through
            // textAt. Their text counts as UTF-8 only when it is empty.
            if (!textOf(items[i], data, len) || data == nullptr) {
                textAt(i, slot);
                data = slot.data();
                len = static_cast<Py_ssize_t>(slot.size());
                utf8 = utf8 && len == 0;
            } else if (!PyUnicode_Check(items[i])) {
                utf8 = false;
            }
            if (!packed->growBytes(at + len)) throw std::bad_alloc();
            std::memcpy(packed->bytes() + at, data, static_cast<size_t>(len));
            at += len;
            offsets[i + 1] = at;
            // A zero-length text is the null, so an empty str also sets the null flag.
            hasNull |= len == 0;
        }
        // The byte buffer is trimmed to the bytes used. The vector created above only supplies the
        // type for the StringVector.
        packed->fitBytes();
        packed->setUtf8(utf8);
        return new qrn::StringVector(vector->getType(), std::move(packed), hasNull);
    }
    // Symbols: the texts as engine strings first, then coded.
    std::vector<qrn::QuorinString> texts(n);
    for (INDEX i = 0; i < n; ++i) hasNull |= textAt(i, texts[i]);
    // All texts are appended in one appendString call, which codes the symbols.
    if (n > 0 && !vector->appendString(texts.data(), static_cast<int>(n)))
        throw BindDataException("Cannot append texts to a " + getHelperTypeString(spec) + " vector.");
    vector->setNullFlag(hasNull);
    return vector;
}

namespace {

// A Python int as long long; false when it does not fit.
inline bool pyLongValue(PyObject* x, long long& v) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The integer cast of an object column element: false when refused.
inline bool castInteger(PyObject* x, long long& v) {
    // Floats are refused, so a value such as 1.5 goes to the scalar conversion instead of being
    // truncated. bool passes PyLong_Check and reads as 0 or 1.
    if (PyFloat_Check(x)) return false;
    if (PyLong_Check(x)) return pyLongValue(x, v);
    // Other numbers go through int(). Strings fail PyNumber_Check and are refused.
    if (!PyNumber_Check(x)) return false;
    PyObject* whole = PyNumber_Long(x);
    if (whole == nullptr) {
        PyErr_Clear();
        return false;
    }
    bool ok = pyLongValue(whole, v);
    Py_DECREF(whole);
    return ok;
}

// The floating cast of an object column element: false when refused.
inline bool castFloating(PyObject* x, double& v) {
    if (PyFloat_Check(x)) {
        v = PyFloat_AS_DOUBLE(x);
        return true;
    }
    // PyFloat_AsDouble tries the object's float conversion. If that raises, PyNumber_Float is
    // tried as a second route before refusing.
    v = PyFloat_AsDouble(x);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        if (!PyNumber_Check(x)) return false;
        PyObject* f = PyNumber_Float(x);
        if (f == nullptr) {
            PyErr_Clear();
            return false;
        }
        v = PyFloat_AS_DOUBLE(f);
        Py_DECREF(f);
    }
    return true;
}

template <class T>
qrn::VectorSP fillNumeric(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info) {
    T* buffer = static_cast<T*>(qrn::allocColumn(sizeof(T) * static_cast<size_t>(n)));
    bool hasNull = false;
    INDEX i = 0;
    try {
        for (; i < n; ++i) {
            PyObject* x = items[i];
            T& out = buffer[i];
            if (isNullLike(x)) {
                out = nullOf<T>();
                hasNull = true;
                continue;
            }
            ConstantSP held;
            // Engine objects skip the casts and go straight to the scalar conversion.
            if (!Converter::getConstant(x, held)) {
                if constexpr (std::is_floating_point_v<T>) {
                    double v;
                    if (castFloating(x, v)) {
                        if (!(std::fabs(v) <= DBL_MAX)) {
                            out = nullOf<T>();
                            hasNull = true;
                        } else {
                            out = static_cast<T>(v);
                            hasNull |= out == nullOf<T>();
                        }
                        continue;
                    }
                } else {
                    long long v;
                    if (castInteger(x, v)) {
                        if (v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                            v > static_cast<long long>(std::numeric_limits<T>::max()))
                            throw BindDataException("out of range");
                        out = static_cast<T>(v);
                        // A BOOL holds 0, 1 or its null.
                        if (spec.type == qrn::DT_BOOL && out != nullOf<T>()) out = out != 0;
                        if (out == nullOf<T>()) hasNull = true;
                        continue;
                    }
                }
            }
            // Engine values and what the casts refuse read as scalars (an
            // empty text is a null); their refusal is the element's error.
            ConstantSP s = Converter::toScalar(x, spec, true);
            if (s->isNull()) hasNull = true;
            out = readScalar<T>(s);
        }
    } catch (...) {
        // Any pending Python error is cleared before the element's error is raised.
        std::free(buffer);
        if (PyErr_Occurred()) PyErr_Clear();
        throwValueTypeError(i, pyText(items[i]), getHelperTypeString(spec), info);
    }
    return adoptBuffer(spec.type, 0, n, buffer, hasNull);
}

}  // namespace

// Numeric types use the cast-aware fill; every other type goes to fillTyped with locate on.
qrn::VectorSP fillNumericObjects(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info) {
    switch (spec.type) {
        case qrn::DT_BOOL:
        case qrn::DT_CHAR: return fillNumeric<char>(items, n, spec, info);
        case qrn::DT_SHORT: return fillNumeric<short>(items, n, spec, info);
        case qrn::DT_INT: return fillNumeric<int>(items, n, spec, info);
        case qrn::DT_LONG: return fillNumeric<long long>(items, n, spec, info);
        case qrn::DT_FLOAT: return fillNumeric<float>(items, n, spec, info);
        case qrn::DT_DOUBLE: return fillNumeric<double>(items, n, spec, info);
        default: return fillTyped(items, n, spec, info, true);
    }
}

qrn::VectorSP fillTyped(PyObject* const* items, INDEX n, TypeSpec spec, const VectorInfo& info, bool locate) {
    switch (spec.type) {
        case qrn::DT_BOOL:
        case qrn::DT_CHAR: return fillFixed<char>(items, n, spec, info, locate);
        case qrn::DT_SHORT: return fillFixed<short>(items, n, spec, info, locate);
        // Temporal types share the integer buffers of their width. Their directRead accepts only
        // None, so the scalar conversion reads every other element.
        case qrn::DT_INT:
        case qrn::DT_DATE:
        case qrn::DT_MONTH:
        case qrn::DT_TIME:
        case qrn::DT_MINUTE:
        case qrn::DT_SECOND:
        case qrn::DT_DATETIME:
        case qrn::DT_DATEHOUR: return fillFixed<int>(items, n, spec, info, locate);
        case qrn::DT_LONG:
        case qrn::DT_TIMESTAMP:
        case qrn::DT_NANOTIME:
        case qrn::DT_NANOTIMESTAMP: return fillFixed<long long>(items, n, spec, info, locate);
        case qrn::DT_FLOAT: return fillFixed<float>(items, n, spec, info, locate);
        case qrn::DT_DOUBLE: return fillFixed<double>(items, n, spec, info, locate);
        case qrn::DT_STRING:
        case qrn::DT_SYMBOL: {
            // Plain str items take the text road; anything else goes through
            // the scalar conversion so that its refusals read the same.
            bool plain = true;
            // Only str and None count as plain. One other item sends the whole column through
            // fillByAppend.
            for (INDEX i = 0; i < n && plain; ++i)
                plain = PyUnicode_Check(items[i]) || items[i] == Py_None;
            if (plain) return fillTextVector(items, n, spec, info);
            return fillByAppend(items, n, spec, info, locate);
        }
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128: return fillDecimals(items, n, spec, info, locate);
        default: return fillByAppend(items, n, spec, info, locate);
    }
}

}  // namespace converter
