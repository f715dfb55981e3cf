// Engine scalars and containers to plain Python objects.
#include <string_view>

#include "ArrayVector.h"
#include "BasicTable.h"
#include "DecimalScalar.h"
#include "Dictionary.h"
#include "Matrix.h"
#include "ScalarUtil.h"
#include "Set.h"
#include "Table.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"
#include "values/WrapConstant.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// Writes the decimal digits of magnitude to digits, most significant first, as Python ints; a zero
// magnitude writes none. buf collects them least significant first, and its 48 places exceed the
// 39 digits of the largest 128-bit value. E.g. 305 fills buf with 5,0,3 and appends 3,0,5.
void appendDigits(unsigned __int128 magnitude, py::list& digits) {
    char buf[48];
    int n = 0;
    while (magnitude > 0) {
        buf[n++] = static_cast<char>(magnitude % 10);
        magnitude /= 10;
    }
    while (n > 0) digits.append(py::int_(static_cast<int>(buf[--n])));
}

// Returns datetime 1970-01-01 plus timedelta(**{unit: amount}), so unit must be a timedelta
// keyword such as "hours" or "microseconds".
py::object epochPlus(const char* unit, long long amount) {
    const PyObjs& o = pyObjs();
    py::dict kwargs;
    kwargs[unit] = amount;
    return o.datetimeType(1970, 1, 1) + o.timedeltaType(**kwargs);
}

}  // namespace

// decimal.Decimal of an unscaled value and a scale (the scale survives: 0.00).
py::object decimalObject(__int128 raw, int scale) {
    // Builds Decimal((sign, digits, -scale)) from the magnitude. E.g. raw -12345 with scale 2
    // gives (True, (1,2,3,4,5), -2), which is Decimal("-123.45"), and trailing zeros of the scale
    // are kept.
    const PyObjs& o = pyObjs();
    bool negative = raw < 0;
    // Negates by two's complement in unsigned arithmetic, so the most negative __int128 also gets
    // its magnitude without signed overflow.
    unsigned __int128 magnitude = negative ? ~static_cast<unsigned __int128>(raw) + 1 : static_cast<unsigned __int128>(raw);
    py::list digits;
    appendDigits(magnitude, digits);
    return o.decimalType(o.decimalTuple(py::bool_(negative), py::tuple(digits), -scale));
}

// Nulls become None. Each temporal type is either offset from an epoch or split into clock fields,
// and values beyond Python's date types come back as plain ints.
py::object Converter::toPython_Temporal(const ConstantSP& value) {
    if (value->isNull()) return py::none();
    const PyObjs& o = pyObjs();
    switch (value->getType()) {
        case qrn::DT_DATE: {
            long long d = value->getInt();
            // Day counts below this bound come back as a plain int instead of a date.
            if (d < -719162) return py::int_(d);
            py::dict kw;
            kw["days"] = d;
            return o.dateType(1970, 1, 1) + o.timedeltaType(**kw);
        }
        case qrn::DT_MONTH: {
            long long m = value->getInt();
            // Months count from year 0, so values up to 11 come back as ints. E.g. m = 24241 gives
            // year 24241 / 12 = 2020 and month 24241 % 12 + 1 = 2.
            if (m <= 11) return py::int_(m);
            return o.dateType(m / 12, m % 12 + 1, 1);
        }
        case qrn::DT_TIME: {
            long long t = value->getInt();
            // Milliseconds since midnight are split into fields. E.g. 3723004 gives 1 h, 2 min, 3
            // s and 4000 µs.
            return o.timeType(t / 3600000, (t / 60000) % 60, (t / 1000) % 60, (t % 1000) * 1000);
        }
        case qrn::DT_MINUTE: {
            long long m = value->getInt();
            // Minutes since midnight. E.g. 125 gives 02:05.
            return o.timeType(m / 60, m % 60, 0, 0);
        }
        case qrn::DT_SECOND: {
            long long s = value->getInt();
            // Seconds since midnight. E.g. 3725 gives 1 h, 2 min, 5 s.
            return o.timeType(s / 3600, (s / 60) % 60, s % 60, 0);
        }
        case qrn::DT_DATETIME: {
            long long s = value->getInt();
            py::dict kw;
            // Seconds since the epoch are split into whole days and the rest. E.g. 90061 gives 1
            // day and 3661 s. A negative count gives negative parts, which timedelta sums the same
            // way.
            kw["days"] = s / 86400;
            kw["seconds"] = s % 86400;
            return o.datetimeType(1970, 1, 1) + o.timedeltaType(**kw);
        }
        case qrn::DT_TIMESTAMP: {
            long long t = value->getLong();
            long long micro = 0;
            // Milliseconds become microseconds. A product past 64 bits raises ValueError instead
            // of wrapping.
            if (__builtin_mul_overflow(t, 1000LL, &micro)) throw py::value_error("date value out of range");
            return epochPlus("microseconds", micro);
        }
        case qrn::DT_NANOTIME:
        // Nanosecond values stay plain ints, because timedelta and datetime keep nothing finer
        // than microseconds.
        case qrn::DT_NANOTIMESTAMP: return py::int_(value->getLong());
        case qrn::DT_DATEHOUR: {
            long long h = value->getInt();
            // Hours since the epoch. Counts at or below this bound come back as plain ints.
            if (h <= -17259888) return py::int_(h);
            return epochPlus("hours", h);
        }
        default:
            throw BindDataException("Unsupported conversion from " +
                                    getHelperTypeString(value->getType()) + " to python datetime.datetime/time/date.");
    }
}

// Maps each scalar type to one Python type. BOOL, the integers, the floats and the decimals turn
// their null into None; the text types below pass their text through without a null test.
py::object Converter::toPython_Scalar(const ConstantSP& value) {
    const int type = value->getType();
    switch (type) {
        case qrn::DT_VOID: return py::none();
        case qrn::DT_BOOL:
            if (value->isNull()) return py::none();
            return py::bool_(value->getBool() != 0);
        case qrn::DT_CHAR:
        case qrn::DT_SHORT:
        case qrn::DT_INT:
        case qrn::DT_LONG:
            if (value->isNull()) return py::none();
            // Every integer width is read through getLong into one Python int.
            return py::int_(value->getLong());
        case qrn::DT_FLOAT:
            if (value->isNull()) return py::none();
            return py::float_(static_cast<double>(value->getFloat()));
        case qrn::DT_DOUBLE:
            if (value->isNull()) return py::none();
            return py::float_(value->getDouble());
        case qrn::DT_SYMBOL:
        case qrn::DT_UUID:
        case qrn::DT_IPADDR:
        case qrn::DT_INT128: {
            // These types go through their text form, so a UUID, IP address or INT128 becomes a
            // str, not a number.
            std::string text = value->getString();
            return decodeUtf8(text.data(), static_cast<INDEX>(text.size()));
        }
        case qrn::DT_STRING: {
            std::string text = value->getString();
            return decodeUtf8(text.data(), static_cast<INDEX>(text.size()));
        }
        case qrn::DT_BLOB: {
            // Every byte, zero bytes included.
            std::string bytes = value->getString();
            return py::bytes(bytes.data(), bytes.size());
        }
        case qrn::DT_DECIMAL32:
        case qrn::DT_DECIMAL64:
        case qrn::DT_DECIMAL128: {
            if (value->isNull()) return py::none();
            // A decimal's extra parameter is its scale.
            int scale = value->getExtraParam();
            // Each width's raw unscaled integer is widened to __int128, so a single decimalObject
            // call serves all three widths.
            __int128 raw = type == qrn::DT_DECIMAL32   ? static_cast<const qrn::Decimal32&>(*value).getRawData()
                           : type == qrn::DT_DECIMAL64 ? static_cast<const qrn::Decimal64&>(*value).getRawData()
                                                       : static_cast<const qrn::Decimal128&>(*value).getRawData();
            return decimalObject(raw, scale);
        }
        default:
            // Temporal types are not listed in the switch; their category routes them to
            // toPython_Temporal.
            if (qrn::Util::getCategory(type) == qrn::TEMPORAL) return toPython_Temporal(value);
            throw BindDataException("Cannot convert " + getHelperTypeString(type) + " Scalar to a python object.");
    }
}

// For a scalar, i is ignored and the scalar itself is converted. An element of an ANY vector is
// wrapped as an engine value instead of converted, so nested containers keep their engine form.
py::object Converter::toPython_Element(const ConstantSP& value, INDEX i) {
    if (value->isScalar()) return toPython_Scalar(value);
    ConstantSP element = value->get(i);
    if (value->getType() == qrn::DT_ANY) return wrapEngineValue(element);
    return toPython(element);
}

// Dispatches on the form. The option reaches every container converter, while scalars ignore it.
py::object Converter::toPython(const ConstantSP& value, const ToPythonOption& option) {
    DecodeFaults faults;  // one log line for the call
    switch (value->getForm()) {
        case qrn::DF_SCALAR: return toPython_Scalar(value);
        case qrn::DF_VECTOR:
        case qrn::DF_PAIR: return toPython_Vector(value, option);
        case qrn::DF_MATRIX: return toPython_Matrix(value, option);
        case qrn::DF_SET: return toPython_Set(value, option);
        case qrn::DF_DICTIONARY: return toPython_Dictionary(value, option);
        case qrn::DF_TABLE: return toPython_Table(value, option);
        default:
            throw BindDataException("Cannot convert " + qrn::Util::getDataFormString(value->getForm()) +
                                    " to a python object.");
    }
}

namespace {

// Elements are read per block. Fixed stack buffers of this many values bound the memory of
// fillByBlocks and of the text path, whatever the vector's length.
constexpr INDEX kListBlock = 1024;

// The Python texts of the last texts converted, by position: a step's dictionary or symbol column
// lists the same symbols in the same places step after step, and a kept text has its hash already.
// Only texts that decode whole are kept (a faulty one logs at each conversion). Interpreter lock
// held; never destroyed, as the texts may outlive the interpreter.
class TextsByPosition {
public:
    // Longer runs of texts (a whole column) are no step's: they would only churn the kept ones.
    static constexpr size_t kKept = 8192;

    // Returns a new reference. A hit needs a filled slot whose stored text equals text; the kept
    // object is then returned with one more reference.
    PyObject* get(size_t position, std::string_view text) {
        if (position < kept_.size()) {
            auto& [held, object] = kept_[position];
            if (object != nullptr && held == text) {
                Py_INCREF(object);
                return object;
            }
        }
        // A failed strict decode is cleared and handed to decodeUtf8. Its result is not kept, so a
        // faulty text is decoded and logged again each time.
        PyObject* object = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
        if (object == nullptr) {
            PyErr_Clear();
            return decodeUtf8(text.data(), static_cast<INDEX>(text.size())).release().ptr();
        }
        // When a slot is replaced, the old object's kept reference is dropped and the new object
        // gets a second reference: one stays in the slot, one goes to the caller. Positions at or
        // above kKept are never kept.
        if (position < kKept) {
            if (position >= kept_.size()) kept_.resize(position + 1, {std::string(), nullptr});
            auto& slot = kept_[position];
            Py_XDECREF(slot.second);
            Py_INCREF(object);
            slot.first.assign(text.data(), text.size());
            slot.second = object;
        }
        return object;
    }

private:
    // Holds one entry per position: the text copy compared on lookup, and an owned reference to
    // its Python str, or null.
    std::vector<std::pair<std::string, PyObject*>> kept_;
};

TextsByPosition& dictionaryKeyTexts() {
    // Heap-allocated and never deleted, so no destructor releases Python objects after the
    // interpreter ends. Dictionary keys and vector texts have separate instances, so their
    // positions never overwrite each other's slots.
    static auto* kept = new TextsByPosition();
    return *kept;
}

TextsByPosition& vectorTexts() {
    static auto* kept = new TextsByPosition();
    return *kept;
}

// Fills out[i] for every element from blocks of raw values: one type
// dispatch per vector, no engine scalar per element.
template <class T, class Make>
void fillByBlocks(const ConstantSP& v, py::list& out, bool (qrn::Constant::*read)(INDEX, int, T*) const, Make make) {
    // out must already have n slots, because PyList_SET_ITEM fills them without a bounds check and
    // takes over each reference. E.g. n = 2500 reads blocks of 1024, 1024 and 452.
    const INDEX n = v->size();
    T buf[kListBlock];
    for (INDEX start = 0; start < n; start += kListBlock) {
        int len = static_cast<int>(std::min<INDEX>(kListBlock, n - start));
        ((*v).*read)(start, len, buf);
        for (int k = 0; k < len; ++k) {
            // make returns a new reference, or null with a Python error set, which is then raised.
            PyObject* item = make(buf[k]);
            if (item == nullptr) throw py::error_already_set();
            PyList_SET_ITEM(out.ptr(), start + k, item);
        }
    }
}

// Returns a new reference to None, for list slots that take over references.
PyObject* newNone() {
    Py_INCREF(Py_None);
    return Py_None;
}

// False when the vector's elements need the general road.
bool fillPlainVector(const ConstantSP& v, py::list& out) {
    // Non-vectors and types not listed here return false and leave out untouched.
    if (!v->isVector()) return false;
    switch (v->getType()) {
        case qrn::DT_BOOL:
            fillByBlocks<char>(v, out, &qrn::Constant::getBool,
                               [](char x) { return x == qrn::BOOL_NULL ? newNone() : PyBool_FromLong(x != 0); });
            return true;
        case qrn::DT_CHAR:
        case qrn::DT_SHORT:
        case qrn::DT_INT:
        case qrn::DT_LONG:
            // Each width's null reads as the 64-bit null.
            fillByBlocks<long long>(v, out, &qrn::Constant::getLong,
                                    [](long long x) { return x == qrn::LONG_NULL ? newNone() : PyLong_FromLongLong(x); });
            return true;
        case qrn::DT_FLOAT:
            fillByBlocks<float>(v, out, &qrn::Constant::getFloat,
                                [](float x) { return x == qrn::FLOAT_NULL ? newNone() : PyFloat_FromDouble(x); });
            return true;
        case qrn::DT_DOUBLE:
            fillByBlocks<double>(v, out, &qrn::Constant::getDouble,
                                 [](double x) { return x == qrn::DOUBLE_NULL ? newNone() : PyFloat_FromDouble(x); });
            return true;
        case qrn::DT_STRING: {
            // Straight from the stored texts: no engine scalar or std::string per element.
            const INDEX n = v->size();
            // Element k of this vector uses slot k of the shared vector cache. Vectors longer than
            // kKept decode every text afresh.
            TextsByPosition* kept = static_cast<size_t>(n) <= TextsByPosition::kKept ? &vectorTexts() : nullptr;
            qrn::QuorinString* buf[kListBlock];
            for (INDEX start = 0; start < n; start += kListBlock) {
                int len = static_cast<int>(std::min<INDEX>(kListBlock, n - start));
                // The returned array is read only inside this block, before the next call refills
                // buf.
                qrn::QuorinString** texts = v->getStringConst(start, len, buf);
                for (int k = 0; k < len; ++k) {
                    PyObject* item =
                        kept != nullptr
                            ? kept->get(static_cast<size_t>(start + k), std::string_view(texts[k]->data(), texts[k]->size()))
                            : decodeUtf8(texts[k]->data(), static_cast<INDEX>(texts[k]->size())).release().ptr();
                    // Both branches yield a new reference, which the list slot takes over.
                    PyList_SET_ITEM(out.ptr(), start + k, item);
                }
            }
            return true;
        }
        default: return false;
    }
}

}  // namespace

// Plain vectors are filled directly, array vectors are sliced from one converted list of their
// values, and anything else is converted element by element.
py::object Converter::toPython_Vector(const ConstantSP& value, const ToPythonOption& option) {
    DecodeFaults faults;  // one log line for the call
    INDEX n = value->size();
    py::list out(n);
    if (fillPlainVector(value, out)) return out;
    // An array vector's rows are slices of one list of all its values: no row vector per row.
    if (auto* av = dynamic_cast<const qrn::FastArrayVector*>(value.get())) {
        // flat holds every value of the array vector once, and each row takes a slice of it. E.g.
        // rows starting at 0 and 2 with lengths 2 and 3 become flat[0:2] and flat[2:5].
        py::list flat(av->getValueVector()->size());
        if (fillPlainVector(av->getValueVector(), flat)) {
            for (INDEX i = 0; i < n; ++i) {
                const INDEX start = av->getRowStart(i);
                // PyList_GetSlice returns a new list, so rows share element objects but not lists.
                PyObject* row = PyList_GetSlice(flat.ptr(), start, start + av->getRowLength(i));
                if (row == nullptr) throw py::error_already_set();
                PyList_SET_ITEM(out.ptr(), i, row);
            }
            return out;
        }
    }
    // An array vector whose values are not plain reaches this loop with everything else, and each
    // row is converted through toPython.
    const bool any = value->getType() == qrn::DT_ANY;
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP element = value->get(i);
        // ANY elements are wrapped as engine values; typed elements are converted recursively with
        // the same option.
        py::object item = any ? wrapEngineValue(element) : toPython(element, option);
        PyList_SET_ITEM(out.ptr(), i, item.release().ptr());
    }
    return out;
}

// Returns a list of rows, where value->get(c, r) reads row r, column c. E.g. 2 rows by 3 columns
// give two inner lists of three items each.
py::object Converter::toPython_Matrix(const ConstantSP& value, const ToPythonOption& option) {
    DecodeFaults faults;  // one log line for the call
    INDEX rows = value->rows(), cols = value->columns();
    py::list out(rows);
    for (INDEX r = 0; r < rows; ++r) {
        py::list row(cols);
        for (INDEX c = 0; c < cols; ++c) {
            py::object item = toPython(value->get(c, r), option);
            PyList_SET_ITEM(row.ptr(), c, item.release().ptr());
        }
        PyList_SET_ITEM(out.ptr(), r, row.release().ptr());
    }
    return out;
}

py::object Converter::toPython_Set(const ConstantSP& value, const ToPythonOption& option) {
    DecodeFaults faults;  // one log line for the call
    ConstantSP keys = value->keys();
    py::set out;
    // Elements that are equal after conversion collapse into one Python set entry, so the set can
    // be smaller than the engine set.
    for (INDEX i = 0; i < keys->size(); ++i) out.add(toPython(keys->get(i), option));
    return out;
}

namespace {

// Sized for its entries at once: no regrowth while filling.
py::dict presizedDict(INDEX entries) {
    // This private CPython call sizes the table for entries up front and returns a new reference,
    // which the dict takes over.
    PyObject* out = _PyDict_NewPresized(static_cast<Py_ssize_t>(entries));
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(out);
}

}  // namespace

namespace {

// An ANY dictionary of text keys that lists its entries itself (a step's rows) read without a key
// vector or key lookups: keys and member wrappers found by their places. Empty when it does not.
py::object listedDictionary(const qrn::Dictionary& dict) {
    // Returns a null object, which sends the caller to the general path, when keys are not text,
    // when there are more entries than the key cache holds, or when visitTextEntries declines to
    // list them.
    const qrn::DATA_TYPE keyType = dict.getKeyType();
    const INDEX size = dict.size();
    if ((keyType != qrn::DT_STRING && keyType != qrn::DT_SYMBOL) || static_cast<size_t>(size) > TextsByPosition::kKept)
        return py::object();
    struct Listing {
        PyObject* out;
        TextsByPosition& kept;
        size_t position = 0;
    };
    py::dict out = presizedDict(size);
    Listing listing{out.ptr(), dictionaryKeyTexts()};
    // A non-capturing lambda, given its state through the void* context. position counts entries
    // in visit order, so entry k uses key cache slot k and wrapEngineMemberAt(k).
    auto add = [](void* context, std::string_view key, const ConstantSP& member) {
        auto& l = *static_cast<Listing*>(context);
        auto pyKey = py::reinterpret_steal<py::object>(l.kept.get(l.position, key));
        py::object wrapper = wrapEngineMemberAt(l.position, member);
        ++l.position;
        // PyDict_SetItem adds its own references; pyKey and wrapper drop theirs at scope end.
        if (PyDict_SetItem(l.out, pyKey.ptr(), wrapper.ptr()) != 0) throw py::error_already_set();
    };
    // A partly filled dict from a refused listing is discarded.
    if (!dict.visitTextEntries(add, &listing)) return py::object();
    return std::move(out);
}

}  // namespace

// ANY dictionaries try the listed path first; typed dictionaries convert both keys and values.
py::object Converter::toPython_Dictionary(const ConstantSP& value, const ToPythonOption& option) {
    DecodeFaults faults;  // one log line for the call
    if (value->getType() == qrn::DT_ANY) {
        if (py::object listed = listedDictionary(static_cast<const qrn::Dictionary&>(*value))) return listed;
    }
    ConstantSP keys = value->keys();
    py::dict out = presizedDict(keys->size());
    if (value->getType() != qrn::DT_ANY) {
        ConstantSP values = value->values();
        // keys() and values() line up by index, so key i pairs with value i.
        for (INDEX i = 0; i < keys->size(); ++i) out[toPython(keys->get(i), option)] = toPython(values->get(i), option);
        return out;
    }
    // The values of an ANY dictionary come back wrapped as they are stored, as a
    // Python dict holds its values: values() would copy each nested value first.
    const bool textKeys = keys->getType() == qrn::DT_STRING || keys->getType() == qrn::DT_SYMBOL;
    // The key cache is used only when the dictionary fits in kKept, with slot i belonging to key
    // i.
    TextsByPosition* kept =
        static_cast<size_t>(keys->size()) <= TextsByPosition::kKept ? &dictionaryKeyTexts() : nullptr;
    for (INDEX i = 0; i < keys->size(); ++i) {
        ConstantSP v;
        if (textKeys) {
            std::string key = keys->getString(i);
            // Text keys look up their member by string. A null result falls through to the general
            // path below, which looks the key up as a constant.
            v = value->getMember(key);
            if (v) {
                auto pyKey = kept != nullptr
                                 ? py::reinterpret_steal<py::object>(kept->get(static_cast<size_t>(i), key))
                                 : decodeUtf8(key.data(), static_cast<INDEX>(key.size()));
                // The wrapper is a temporary, and PyDict_SetItem takes its own reference to it.
                if (PyDict_SetItem(out.ptr(), pyKey.ptr(), wrapEngineMember(v).ptr()) != 0) throw py::error_already_set();
                continue;
            }
        }
        ConstantSP key = keys->get(i);
        // Non-text keys, and text keys whose member was not found, have the key converted and the
        // member wrapped after a lookup by constant.
        out[toPython(key, option)] = wrapEngineMember(value->getMember(key));
    }
    return out;
}

py::object Converter::toPython_Table(const ConstantSP& value, const ToPythonOption& option) {
    DecodeFaults faults;  // one log line for the call
    // Names and columns of one moment: another thread may append or change the columns meanwhile.
    ConstantSP view = vudore_vadezizi::readViewHeld(value);
    // Columns of the held view are converted one by one into lists. The dict keeps insertion
    // order, so Python sees the columns in table order.
    auto* table = static_cast<qrn::Table*>(view.get());
    py::dict out;
    for (INDEX i = 0; i < table->columns(); ++i)
        out[columnNameText(table->getColumnName(static_cast<int>(i)), static_cast<int>(i))] =
            toPython_Vector(table->getColumn(i), option);
    return out;
}

}  // namespace converter
