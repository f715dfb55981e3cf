// A C-level next slot for the binding's iterator classes. The end of a loop
// returns NULL without an error set, as CPython's own iterators do: raising
// StopIteration through a C++ throw costs tens of microseconds, which is most
// of a short loop such as unpacking a (key, value) pair.
#pragma once

#include <pybind11/pybind11.h>

#include "values/PlainMethods.h"

namespace vudore_vadezizi {

// `Step` answers the next element, or an empty object at the end; T is a value class.
template <class T, pybind11::object (T::*Step)() const>
PyObject* iterNextSlot(PyObject* self) noexcept {
    try {
        // An instance of the class itself holds its value in place; subclasses go the general way.
        static PyTypeObject* const exact = reinterpret_cast<PyTypeObject*>(pybind11::type::of<T>().ptr());
        auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
        const T& it = Py_TYPE(self) == exact && instance->simple_layout
                          ? *static_cast<const T*>(instance->simple_value_holder[0])
                          : wrapperOf<T>(self);
        return (it.*Step)().release().ptr();
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
        return nullptr;
    }
}

template <class T, pybind11::object (T::*Step)() const>
void installIterNext(const pybind11::handle& cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_iternext = &iterNextSlot<T, Step>;
    PyType_Modified(type);
}

}  // namespace vudore_vadezizi
