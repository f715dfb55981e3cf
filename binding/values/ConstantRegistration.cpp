// Python classes Constant, Iterator and Scalar: the protocol every value shares.
#include <string>
#include <vector>

#include "values/IterNextSlot.h"
#include "values/PlainMethods.h"
#include "values/Trampolines.h"

namespace vudore_vadezizi {

// Looks up a Python override of name on self; if there is none, pybind11_fail throws with the
// qualified C++ name, so calling an un-overridden pure virtual reports an error instead of calling
// nothing.
py::function requireOverride(const PellanConstant* self, const char* name, const char* qualified) {
    py::function override = py::get_override(self, name);
    if (!override) py::pybind11_fail(std::string("Tried to call pure virtual function \"") + qualified + "\"");
    return override;
}

py::object PyPellanConstant::OperatorBool() const {
    // The trampoline may be entered from C++ without the interpreter lock, so it takes the lock
    // before touching any Python object.
    py::gil_scoped_acquire gil;
    py::object result = requireOverride(this, "OperatorBool", "PellanConstant::OperatorBool")();
    // A bool result passes through unchanged; anything else is reduced by Python truth testing,
    // e.g. an override returning 0 or [] yields False and 5 yields True.
    if (PyBool_Check(result.ptr())) return result;
    int truth = PyObject_IsTrue(result.ptr());
    // A negative value means the result's own __bool__ or __len__ raised, and that Python error is
    // rethrown as it stands.
    if (truth < 0) throw py::error_already_set();
    return py::bool_(truth != 0);
}

py::object PyPellanConstant::OperatorInt() const {
    py::gil_scoped_acquire gil;
    py::object result = requireOverride(this, "OperatorInt", "PellanConstant::OperatorInt")();
    // An int passes through; other results go through PyNumber_Long as int() would, e.g. 3.7
    // becomes 3, and a result that cannot convert raises the pending Python error.
    if (PyLong_Check(result.ptr())) return result;
    PyObject* converted = PyNumber_Long(result.ptr());
    if (converted == nullptr) throw py::error_already_set();
    // PyNumber_Long returns a new reference, so it is stolen rather than borrowed.
    return py::reinterpret_steal<py::object>(converted);
}

void sharePlainMethod(py::handle cls, const char* name) {
    py::str key(name);
    PyObject* found = PyDict_GetItem(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, key.ptr());
    // Only a method descriptor stored directly in cls's own dict qualifies; otherwise nothing
    // changes.
    if (found == nullptr || !PyObject_TypeCheck(found, &PyMethodDescr_Type)) return;
    PyMethodDef* method = reinterpret_cast<PyMethodDescrObject*>(found)->d_method;  // lives as long as the process
    // Every subclass that finds this very method (none of its own, nor one of a class between),
    // chosen before any of them gets its own.
    std::vector<py::object> inheriting;
    // Depth-first stack over __subclasses__; with multiple inheritance one class can be pushed
    // more than once, so inheriting may hold duplicates.
    std::vector<py::object> pending{py::reinterpret_borrow<py::object>(cls)};
    while (!pending.empty()) {
        py::object next = std::move(pending.back());
        pending.pop_back();
        for (py::handle sub : py::list(next.attr("__subclasses__")())) {
            pending.push_back(py::reinterpret_borrow<py::object>(sub));
            // Identity with found singles out subclasses that resolve the name to this exact
            // descriptor. Overriding subclasses are still pushed, because their descendants may
            // yet inherit it through another base.
            if (_PyType_Lookup(reinterpret_cast<PyTypeObject*>(sub.ptr()), key.ptr()) == found)
                inheriting.push_back(py::reinterpret_borrow<py::object>(sub));
        }
    }
    for (const py::object& sub : inheriting) {
        auto* type = reinterpret_cast<PyTypeObject*>(sub.ptr());
        if (PyDict_GetItem(type->tp_dict, key.ptr()) != nullptr) continue;  // reached twice
        // Builds a fresh descriptor over the same PyMethodDef but owned by the subclass.
        // PyDescr_NewMethod returns a new reference, or null on failure.
        auto descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, method));
        if (!descriptor || PyObject_SetAttr(sub.ptr(), key.ptr(), descriptor.ptr()) != 0) throw py::error_already_set();
    }
}

// Only subclasses that exist when this runs get their own copy, so it must be called after every
// subclass of Scalar and Vector is registered.
void sharePlainMethods(py::module_& m) {
    sharePlainMethod(m.attr("Scalar"), "to_python");
    sharePlainMethod(m.attr("Vector"), "to_numpy");
    sharePlainMethod(m.attr("Vector"), "to_list");
}

void registerConstantClasses(py::module_& m) {
    // PyPellanConstant is the trampoline, so Python subclasses can override the virtual operators.
    py::class_<PellanConstant, PyPellanConstant> constant(m, "Constant",
            "An engine value: the base of every value class (to_python, to_numpy, to_pandas, ...).");
    constant.def(py::init<>())
        .def("__str__", &PellanConstant::OperatorStr)
        .def("__repr__", &PellanConstant::OperatorRepr)
        .def("__bool__", &PellanConstant::OperatorBool)
        .def("__int__", &PellanConstant::OperatorInt)
        .def("__len__", &PellanConstant::length)
        // Before __eq__: a class that defines __eq__ without __hash__ is unhashable.
        .def("__hash__", &PellanConstant::hash)
        .def("__contains__", &PellanConstant::OperatorContains)
        .def("__neg__", &PellanConstant::OperatorNeg)
        .def("__abs__", &PellanConstant::OperatorAbs)
        .def("__add__", &PellanConstant::OperatorAdd)
        .def("__radd__", &PellanConstant::OperatorAddR)
        .def("__sub__", &PellanConstant::OperatorSub)
        .def("__rsub__", &PellanConstant::OperatorSubR)
        .def("__mul__", &PellanConstant::OperatorMul)
        .def("__rmul__", &PellanConstant::OperatorMulR)
        .def("__truediv__", &PellanConstant::OperatorTrueDiv)
        .def("__rtruediv__", &PellanConstant::OperatorTrueDivR)
        .def("__floordiv__", &PellanConstant::OperatorFloorDiv)
        .def("__rfloordiv__", &PellanConstant::OperatorFloorDivR)
        .def("__mod__", &PellanConstant::OperatorMod)
        .def("__rmod__", &PellanConstant::OperatorModR)
        .def("__pow__", &PellanConstant::OperatorPow)
        .def("__rpow__", &PellanConstant::OperatorPowR)
        .def("__lt__", &PellanConstant::OperatorLT)
        .def("__le__", &PellanConstant::OperatorLE)
        .def("__eq__", &PellanConstant::OperatorEQ)
        .def("__ne__", &PellanConstant::OperatorNE)
        .def("__gt__", &PellanConstant::OperatorGT)
        .def("__ge__", &PellanConstant::OperatorGE)
        .def("__and__", &PellanConstant::OperatorAnd)
        .def("__rand__", &PellanConstant::OperatorAndR)
        .def("__or__", &PellanConstant::OperatorOr)
        .def("__ror__", &PellanConstant::OperatorOrR)
        .def("__xor__", &PellanConstant::OperatorXor)
        .def("__rxor__", &PellanConstant::OperatorXorR)
        .def_property_readonly("type", &PellanConstant::getDataType)
        .def_property_readonly("form", &PellanConstant::getDataForm)
        .def("is_null", &PellanConstant::isNull)
        .def("__copy__", &PellanConstant::copy)
        .def("__deepcopy__", [](const PellanConstant& self, const py::dict&) { return self.deepCopy(); },
             py::arg("memo"));

    // As a Constant subclass it inherits every operator above, and the definitions below replace
    // the ones that do not suit a one-pass walker.
    py::class_<PellanIterator, PellanConstant> iterator(m, "Iterator",
            "An iterator over the elements of an engine value.");
    // __iter__ returns the same object, as the iterator protocol requires, so a for loop consumes
    // this iterator itself.
    iterator.def("__iter__", [](py::object self) { return self; }).def("__next__", &PellanIterator::next);
    // Its walker is no value to copy (a copy would hand it out as the container it walks).
    iterator.def("__copy__", [](const PellanIterator&) -> py::object {
        throw py::type_error("cannot copy '_ziraduzuz.Iterator' object");
    });
    iterator.def("__deepcopy__", [](const PellanIterator&, const py::dict&) -> py::object {
        throw py::type_error("cannot copy '_ziraduzuz.Iterator' object");
    }, py::arg("memo"));
    // As Python's own iterators: no length, and `in` walks on until an element equals the item.
    iterator.def("__len__", [](const PellanIterator&) -> long long {
        throw py::type_error("object of type 'Iterator' has no len()");
    });
    // Each element tested is consumed, e.g. 3 in an iterator over [1, 3, 5] reads 1 and 3 and
    // leaves 5. Identity is tried before ==, and an exception raised by == propagates.
    iterator.def("__contains__", [](py::object self, py::object item) {
        for (py::handle element : self) {
            if (element.is(item)) return true;
            int same = PyObject_RichCompareBool(element.ptr(), item.ptr(), Py_EQ);
            if (same < 0) throw py::error_already_set();
            if (same == 1) return true;
        }
        return false;
    });
    installIterNext<PellanIterator, &PellanIterator::tryNext>(iterator);

    // PyPellanScalar is the trampoline for Python subclasses of Scalar.
    py::class_<PellanScalar, PellanConstant, PyPellanScalar> scalar(m, "Scalar",
            "An engine scalar: the base of the scalar classes.");
    scalar.def(py::init<>()).def("to_python", &PellanScalar::toPython);
    // sharePlainMethods later reads to_python from Scalar's own dict, and it acts only if the
    // entry there is a method descriptor.
    installPlainNoArgs<PellanScalar, &PellanScalar::toPython>(scalar, "to_python");
}

}  // namespace vudore_vadezizi
