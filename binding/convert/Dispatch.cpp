// The entries from any Python object to an engine value.
#include "Constant.h"
#include "convert/Converter.h"
#include "convert/PyObjs.h"
#include "convert/ValueAccess.h"
#include "module/BindExceptions.h"

namespace converter {

using vudore_vadezizi::BindDataException;

namespace {

// An object standing for an engine value through "__pl_constant__" may
// point at another such object; a chain this deep is taken as a cycle.
constexpr int kMaxConstantChain = 64;

// An empty type handle never matches. A failed isinstance call raises the pending Python error as
// a C++ exception.
inline bool isInstance(py::handle obj, const py::object& type) {
    if (!type) return false;
    int r = PyObject_IsInstance(obj.ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace

// Follows "__pl_constant__" links until an object holds an engine value, for at most
// kMaxConstantChain+1 objects. An object that holds an empty value throws; an object without the
// attribute gives false.
bool Converter::getConstant(py::handle obj, ConstantSP& out) {
    py::object current = py::reinterpret_borrow<py::object>(obj);
    for (int depth = 0; depth <= kMaxConstantChain; ++depth) {
        ConstantSP held;
        if (heldEngineValue(current, held)) {
            if (!held) {
                out = ConstantSP();
                throw BindDataException("unsupport to convert null object.");
            }
            out = held;
            return true;
        }
        // Plain Python values never carry the attribute: skip the lookup.
        PyObject* p = current.ptr();
        // Exact built-in types and the numpy datetime64 scalar end the chain at once, which avoids
        // an attribute lookup for each common value.
        if (p == Py_None || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p) ||
            PyBool_Check(p) || PyBytes_CheckExact(p) || PyList_CheckExact(p) || PyTuple_CheckExact(p) ||
            PyDict_CheckExact(p) || Py_TYPE(p) == reinterpret_cast<PyTypeObject*>(pyObjs().datetime64Scalar.ptr()))
            return false;
        // A property that raises is the user's error, not a missing attribute.
        py::object next = lookupAttr(current, "__pl_constant__");
        // An empty result means the attribute is absent; the chain then ends without a value.
        if (!next) return false;
        current = std::move(next);
    }
    throw BindDataException("Cannot convert the object: its \"__pl_constant__\" chain is deeper than " +
                            std::to_string(kMaxConstantChain) + " links.");
}

// Subclasses of list and tuple count as arrays. An object holding an engine value is array-like
// only when that value is a vector, pair or matrix, and an empty held value is not.
bool Converter::isArrayLike(py::handle obj) {
    PyObject* p = obj.ptr();
    if (PyList_Check(p) || PyTuple_Check(p)) return true;
    const PyObjs& o = pyObjs();
    if (isInstance(obj, o.ndarrayType) || isInstance(obj, o.seriesType) || isInstance(obj, o.indexType)) return true;
    ConstantSP held;
    if (heldEngineValue(obj, held)) {
        if (!held) return false;
        qrn::DATA_FORM form = held->getForm();
        return form == qrn::DF_VECTOR || form == qrn::DF_PAIR || form == qrn::DF_MATRIX;
    }
    return false;
}

ConstantSP Converter::toConstant(py::handle obj, TypeSpec spec) {
    ConstantSP held;
    // A held engine value wins over any other reading of the object.
    if (getConstant(obj, held)) return held;
    PyObject* p = obj.ptr();
    // The common scalars first: no isinstance test against pandas for them.
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyUnicode_CheckExact(p))
        return toScalar(obj, spec, false);
    const PyObjs& o = pyObjs();
    // A DataFrame is tested before the sequence and pandas checks, so it becomes a table rather
    // than a vector.
    if (isInstance(obj, o.dataFrameType)) return toTable_Columns(obj, TableChecker());
    if (PyTuple_Check(p)) return toVector_Sequence(obj, spec, PyTuple_GET_SIZE(p), VK_ANY_VECTOR, VectorInfo{});
    if (PyList_Check(p)) return toVector_Sequence(obj, spec, PyList_GET_SIZE(p), VK_ANY_VECTOR, VectorInfo{});
    if (isInstance(obj, o.ndarrayType)) return toConstant_Numpy(obj, spec, VK_ANY_VECTOR, 0);
    if (isInstance(obj, o.seriesType) || isInstance(obj, o.indexType))
        return toVector_Pandas(obj, spec, VK_ANY_VECTOR, VectorInfo{});
    if (PySet_Check(p)) return toSet(obj, spec);
    // A dict is converted with the key and value types left to inference.
    if (PyDict_Check(p)) return toDictionary_PyDict(obj, spec, kInferType, true);
    // Anything unmatched, including sets' and dicts' subclasses already caught above, falls back
    // to a scalar conversion.
    return toScalar(obj, spec, false);
}

ConstantSP Converter::toVector(py::handle obj, TypeSpec spec, VectorKind kind, const VectorInfo& info,
                               bool admitConstant) {
    ConstantSP held;
    // A held engine value is accepted only when admitConstant is set. It must be a vector and is
    // then cast to the spec.
    if (admitConstant && getConstant(obj, held)) {
        checkDataForm(held, qrn::DF_VECTOR);
        return castTo(held, spec);
    }
    PyObject* p = obj.ptr();
    if (PyList_Check(p)) return toVector_Sequence(obj, spec, PyList_GET_SIZE(p), kind, info);
    if (PyTuple_Check(p)) return toVector_Sequence(obj, spec, PyTuple_GET_SIZE(p), kind, info);
    const PyObjs& o = pyObjs();
    if (isInstance(obj, o.ndarrayType)) return toConstant_Numpy(obj, spec, kind, 1);
    if (isInstance(obj, o.seriesType) || isInstance(obj, o.indexType)) return toVector_Pandas(obj, spec, kind, info);
    // A set, dict or plain scalar is refused here instead of being wrapped into a vector.
    throw BindDataException("Cannot convert " + pyTypeText(obj) + " to Vector as it is an unsupported python type.");
}

}  // namespace converter
