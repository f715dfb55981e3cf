// Reads strategies make per field and step as plain C methods of a value class: the binding's
// method dispatch, and a caster made per call, cost more than the reads themselves.
#pragma once

#include <string>

#include <pybind11/detail/exception_translation.h>
#include <pybind11/pybind11.h>

#include "convert/ValueAccess.h"
#include "values/PellanConstant.h"

namespace vudore_vadezizi {

// The wrapper of an instance of W's class (a slot's or method's own type or a subclass, which the
// caller has checked), found through the remembered wrapper types.
template <class W>
const W& wrapperOf(PyObject* self) {
    // An instance of one of the binding's classes with a single C++ base holds its C++ object in
    // place; the classes derive from PellanConstant alone, so its address is the object's.
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    if (instance->simple_layout && instance->simple_value_holder[0] != nullptr)
        return static_cast<const W&>(*static_cast<const PellanConstant*>(instance->simple_value_holder[0]));
    if (const PellanConstant* wrapper = converter::engineWrapper(self)) return static_cast<const W&>(*wrapper);
    return pybind11::handle(self).cast<const W&>();
}

template <class W, auto Method>
PyObject* plainNoArgs(PyObject* self, PyObject*) noexcept {
    try {
        // The method's descriptor has checked that self is an instance of the class.
        return (wrapperOf<W>(self).*Method)().release().ptr();
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return nullptr;
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
        return nullptr;
    }
}

// Replaces the bound method `name` of cls, keeping the help text the binding wrote.
template <class W, auto Method>
void installPlainNoArgs(pybind11::handle cls, const char* name) {
    // Both live as long as the class: the process.
    auto* doc = new std::string(pybind11::str(cls.attr(name).attr("__doc__")));
    auto* method = new PyMethodDef{name, &plainNoArgs<W, Method>, METH_NOARGS, doc->c_str()};
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), method);
    if (descriptor == nullptr) throw pybind11::error_already_set();
    auto held = pybind11::reinterpret_steal<pybind11::object>(descriptor);
    if (PyObject_SetAttrString(cls.ptr(), name, held.ptr()) != 0) throw pybind11::error_already_set();
}

// The plain method `name` of cls also on each of its subclasses registered so far that has none of
// its own: the interpreter calls a C method directly only for instances of the method's own class.
void sharePlainMethod(pybind11::handle cls, const char* name);

}  // namespace vudore_vadezizi
