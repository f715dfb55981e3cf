// One engine type for all elements of a container, decided before any of
// them is converted.

#include <pybind11/numpy.h>

#include <cfloat>
#include <cmath>

#include "ScalarUtil.h"
#include "Constant.h"
#include "convert/Converter.h"

#include <datetime.h>

#include "convert/PyObjs.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// The element type that turns the whole container into an ANY vector. Once the running type
// becomes it, inference stops.
const TypeSpec kAny{qrn::DT_ANY, kNoScale};

// Compares through Python's ==, so a dtype equal to the cached one matches even when it is a
// different object. A comparison that raises is rethrown as the pending Python error.
bool sameDtype(py::handle dtype, const py::object& cached) {
    int r = PyObject_RichCompareBool(dtype.ptr(), cached.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// isinstance, with any exception raised by the check itself rethrown as the pending Python error.
inline bool isInstance(PyObject* p, const py::object& type) {
    int r = PyObject_IsInstance(p, type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Keeps the null of highest priority: a later null replaces the recorded type only when its
// priority is strictly higher. For example, [None, float('nan')] records DOUBLE (priority 3 beats
// None's 1) and keeps it even if another None follows.
void recordNull(NullRecord& nulls, int priority, TypeSpec type) {
    if (priority > nulls.priority) {
        nulls.priority = priority;
        nulls.type = type;
    }
}

// Natural engine type of a datetime64 dtype; false for other units.
bool datetime64Type(py::handle dtype, int& type) {
    // The ns and us units and the generic datetime64 map to NANOTIMESTAMP; minutes and seconds map
    // to DATETIME. Any other unit leaves type untouched and returns false.
    const PyObjs& o = pyObjs();
    if (sameDtype(dtype, o.dtNs) || sameDtype(dtype, o.dtUs) || sameDtype(dtype, o.dtDatetime64))
        type = qrn::DT_NANOTIMESTAMP;
    else if (sameDtype(dtype, o.dtD)) type = qrn::DT_DATE;
    else if (sameDtype(dtype, o.dtM)) type = qrn::DT_MONTH;
    else if (sameDtype(dtype, o.dtMinute) || sameDtype(dtype, o.dtS)) type = qrn::DT_DATETIME;
    else if (sameDtype(dtype, o.dtH)) type = qrn::DT_DATEHOUR;
    else if (sameDtype(dtype, o.dtMs)) type = qrn::DT_TIMESTAMP;
    else return false;
    return true;
}

// Classifies one element: false when it is array-like (the caller stops).
// element gets its type; isNull/priority tell about nulls.
bool classify(py::handle obj, VectorKind kind, TypeSpec& element, bool& isNull, int& priority) {
    // Exact int, float and str are tested first as the cheap common cases; subclasses fall through
    // to the later checks. Null priorities: None and NA 1, non-finite float32 2, non-finite double
    // 3, NaT 4, decimal without a scale 5, null engine scalar 999.
    PyObject* p = obj.ptr();
    isNull = false;
    priority = 0;
    if (PyLong_CheckExact(p)) {
        element = TypeSpec{qrn::DT_LONG, kNoScale};
        return true;
    }
    if (PyFloat_CheckExact(p)) {
        double v = PyFloat_AS_DOUBLE(p);
        element = TypeSpec{qrn::DT_DOUBLE, kNoScale};
        // !(|v| <= DBL_MAX) holds for NaN and for both infinities, which count as double nulls.
        if (!(std::fabs(v) <= DBL_MAX)) isNull = true, priority = 3;
        return true;
    }
    if (PyUnicode_CheckExact(p)) {
        element = TypeSpec{qrn::DT_STRING, kNoScale};
        return true;
    }
    if (p == Py_None) {
        element = TypeSpec{qrn::DT_VOID, kNoScale};
        isNull = true, priority = 1;
        return true;
    }
    ConstantSP held;
    // A wrapped engine value: a scalar keeps its own type and scale, while any other form is
    // array-like and stops the caller.
    if (Converter::getConstant(obj, held)) {
        if (held->getForm() != qrn::DF_SCALAR) return false;
        element = TypeSpec{held->getType(), held->getExtraParam()};
        if (held->isNull()) isNull = true, priority = 999;
        return true;
    }
    const PyObjs& o = pyObjs();
    if (Converter::isArrayLike(obj)) return false;
    if (isInstance(p, o.naType)) {
        element = TypeSpec{qrn::DT_VOID, kNoScale};
        isNull = true, priority = 1;
        return true;
    }
    // A finite float32 scalar falls through to the dtype checks below, which give it FLOAT.
    bool isF32 = isInstance(p, o.float32Scalar);
    if (isF32) {
        float v = obj.attr("item")().cast<float>();
        if (!(std::fabs(v) <= FLT_MAX)) {
            element = TypeSpec{qrn::DT_FLOAT, kNoScale};
            isNull = true, priority = 2;
            return true;
        }
    }
    // Non-exact floats, such as NumPy float64 scalars, end up here.
    if (PyFloat_Check(p)) {
        double v = PyFloat_AS_DOUBLE(p);
        element = TypeSpec{qrn::DT_DOUBLE, kNoScale};
        if (!(std::fabs(v) <= DBL_MAX)) isNull = true, priority = 3;
        return true;
    }
    if (!isF32 && isInstance(p, o.natType)) {
        element = TypeSpec{qrn::DT_NANOTIMESTAMP, kNoScale};
        isNull = true, priority = 4;
        return true;
    }
    // Exact ints were taken above, so bools reach this check before the PyLong_Check that would
    // also accept them.
    if (PyBool_Check(p)) {
        element = TypeSpec{qrn::DT_BOOL, kNoScale};
        return true;
    }
    if (PyLong_Check(p)) {
        element = TypeSpec{qrn::DT_LONG, kNoScale};
        return true;
    }
    if (PyUnicode_Check(p)) {
        element = TypeSpec{qrn::DT_STRING, kNoScale};
        return true;
    }
    if (PyBytes_Check(p)) {
        element = TypeSpec{qrn::DT_BLOB, kNoScale};
        return true;
    }
    // A Decimal whose scale getDecimalScale reports as kNoScale counts as a null of priority 5.
    if (isInstance(p, o.decimalType)) {
        int scale = Converter::getDecimalScale(obj);
        element = TypeSpec{qrn::DT_DECIMAL128, scale};
        if (scale == kNoScale) isNull = true, priority = 5;
        return true;
    }
    if (PyDateTimeAPI == nullptr) PyDateTime_IMPORT;
    // datetime is tested before date because every datetime is also a date.
    if (PyDateTime_Check(p)) {
        element = TypeSpec{qrn::DT_TIMESTAMP, kNoScale};
        return true;
    }
    if (PyDate_Check(p)) {
        element = TypeSpec{qrn::DT_DATE, kNoScale};
        return true;
    }
    if (PyTime_Check(p)) {
        element = TypeSpec{qrn::DT_NANOTIME, kNoScale};
        return true;
    }
    if (isInstance(p, o.datetime64Scalar)) {
        py::object dtype = obj.attr("dtype");
        int type = 0;
        if (!datetime64Type(dtype, type))
            throw BindDataException("Cannot convert " + pyText(dtype) + " to Scalar as it is an unsupported numpy dtype.");
        element = TypeSpec{type, kNoScale};
        // A NaT of any unit reads as the int64 minimum once cast to int64.
        if (obj.attr("astype")("int64").cast<long long>() == LLONG_MIN) isNull = true, priority = 4;
        return true;
    }
    // An object without a dtype attribute is ANY inside an any-vector and an error everywhere
    // else.
    py::object dtypeAttr = lookupAttr(obj, "dtype");
    if (!dtypeAttr) {
        if (kind == VK_ANY_VECTOR) {
            element = kAny;
            return true;
        }
        throw BindDataException("Cannot convert " + pyTypeText(obj) + " to Scalar as it is an unsupported python type.");
    }
    py::dtype dtype(std::move(dtypeAttr));
    static const int integerTypes[] = {qrn::DT_BOOL, qrn::DT_CHAR, qrn::DT_SHORT, qrn::DT_INT, qrn::DT_LONG};
    const py::object* integerDtypes[] = {&o.dtBool, &o.dtInt8, &o.dtInt16, &o.dtInt32, &o.dtInt64};
    // The two tables match by position: dtBool through dtInt64 give BOOL through LONG.
    for (int i = 0; i < 5; ++i)
        if (sameDtype(dtype, *integerDtypes[i])) {
            element = TypeSpec{integerTypes[i], kNoScale};
            return true;
        }
    if (sameDtype(dtype, o.dtFloat32) || sameDtype(dtype, o.dtFloat64)) {
        bool f32 = sameDtype(dtype, o.dtFloat32);
        element = TypeSpec{f32 ? qrn::DT_FLOAT : qrn::DT_DOUBLE, kNoScale};
        double v = obj.attr("item")().cast<double>();
        if (!(std::fabs(v) <= (f32 ? FLT_MAX : DBL_MAX))) isNull = true, priority = f32 ? 2 : 3;
        return true;
    }
    // On older NumPy any remaining dtype becomes OBJECT, which inferElementType turns into ANY.
    if (!o.numpyAtLeast_1_20) {
        element = TypeSpec{qrn::DT_OBJECT, kNoScale};
        return true;
    }
    if (py::object(dtype.attr("type")).is(o.strScalar)) {
        element = TypeSpec{qrn::DT_STRING, kNoScale};
        return true;
    }
    throw BindDataException("Cannot convert " + pyText(dtype) + " to Scalar as it is an unsupported numpy dtype.");
}

}  // namespace

// Returns true when inference should stop. An array-like element stops it: an any-vector becomes
// ANY, other kinds set hasArrayLike. Nulls are recorded and never change running. The first
// non-null element, or one arriving while running is OBJECT, sets running; later elements go
// through mergeElementType, and inference stops when that returns false.
bool Converter::inferElementType(py::handle obj, TypeSpec& running, VectorKind kind, bool& hasArrayLike,
                                 bool& isNull, NullRecord& nulls) {
    TypeSpec element;
    int priority = 0;
    if (!classify(obj, kind, element, isNull, priority)) {
        isNull = false;
        if (kind == VK_ANY_VECTOR) running = kAny;
        else hasArrayLike = true;
        return true;
    }
    qrn::DATA_CATEGORY category = qrn::Util::getCategory(element.type);
    // A SYSTEM-category element turns the whole container into ANY at once.
    if (category == qrn::SYSTEM) {
        running = kAny;
        return true;
    }
    // A decimal with no scale, however classify saw it, is a decimal null that cannot fix the
    // scale.
    if (category == qrn::DENARY && element.scale == kNoScale) {
        isNull = true;
        priority = 5;
        element = TypeSpec{qrn::DT_DECIMAL128, kNoScale};
    }
    if (isNull) {
        recordNull(nulls, priority, element);
        return false;
    }
    if (element.type == qrn::DT_CODE || element.type == qrn::DT_OBJECT || element.type == qrn::DT_ANY) {
        running = kAny;
        return true;
    }
    if (running.type == HT_UNKNOWN || running.type == qrn::DT_OBJECT) {
        running = element;
        return false;
    }
    return !mergeElementType(running, element, running);
}

TypeSpec Converter::inferSequenceType(py::handle iterable, VectorKind kind, bool& hasArrayLike, bool& allNull,
                                      NullRecord& nulls) {
    hasArrayLike = false;
    allNull = true;
    TypeSpec running = kInferType;
    auto visit = [&](py::handle item) {
        bool isNull = false;
        bool stop = inferElementType(item, running, kind, hasArrayLike, isNull, nulls);
        if (!isNull) allNull = false;
        return stop;
    };
    PyObject* p = iterable.ptr();
    // Lists and tuples are read through their item arrays with no iterator. Other iterables go
    // through Python iteration, so a generator is consumed here.
    if (PyList_Check(p) || PyTuple_Check(p)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        PyObject** items = PySequence_Fast_ITEMS(p);
        for (Py_ssize_t i = 0; i < n; ++i)
            if (visit(items[i])) break;
    } else {
        for (py::handle item : iterable)
            if (visit(item)) break;
    }
    // An empty container, or one holding only nulls, gets the type of its highest-priority null.
    // When no null was seen, that is nulls.type as the caller passed it. Otherwise the result is
    // the running type, which may be ANY.
    return allNull ? nulls.type : running;
}

}  // namespace converter
