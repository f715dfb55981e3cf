#include "convert/ValueAccess.h"

#include <utility>

#include "values/EnumValues.h"
#include "values/PellanConstant.h"
#include "values/WrapConstant.h"

namespace converter {

namespace py = pybind11;

const vudore_vadezizi::PellanConstant* engineWrapper(py::handle obj) {
    // Wrapper types whose instances hold the wrapper itself as their first value, as the caster
    // found for an instance of each: a hit reads that value without a subtype test or the caster's
    // type lookups. The types are kept alive, so an address stays the type it was found for. Plain
    // statics: every caller holds the interpreter lock.
    struct DirectType {
        PyTypeObject* type = nullptr;
    };
    static DirectType direct[8];
    static size_t nextDirect = 0;
    PyTypeObject* type = Py_TYPE(obj.ptr());
    for (const DirectType& d : direct) {
        if (d.type != type) continue;
        auto* instance = reinterpret_cast<py::detail::instance*>(obj.ptr());
        void* value = instance->simple_layout ? instance->simple_value_holder[0] : nullptr;
        if (value == nullptr) break;
        return static_cast<const vudore_vadezizi::PellanConstant*>(value);
    }
    // Other objects (a callback's None, plain numbers) leave at one subtype test: the caster
    // refuses a type it does not know by looking up an attribute that is not there, and the
    // error that lookup raises costs more than the whole read.
    static PyTypeObject* wrapperType = reinterpret_cast<PyTypeObject*>(
        py::detail::get_type_handle(typeid(vudore_vadezizi::PellanConstant), true).ptr());
    if (!PyObject_TypeCheck(obj.ptr(), wrapperType)) return nullptr;
    // One load of the wrapper: its type check is the class's own, without the general isinstance.
    // The caster is made once per thread: making one looks its type up by name.
    thread_local py::detail::make_caster<vudore_vadezizi::PellanConstant> caster;
    if (!caster.load(obj, false)) return nullptr;
    const auto& wrapper = py::detail::cast_op<const vudore_vadezizi::PellanConstant&>(caster);
    auto* instance = reinterpret_cast<py::detail::instance*>(obj.ptr());
    if (instance->simple_layout && instance->get_value_and_holder().value_ptr() == &wrapper) {
        bool known = false;
        for (const DirectType& d : direct) known = known || d.type == type;
        if (!known) {
            Py_INCREF(reinterpret_cast<PyObject*>(type));
            PyTypeObject* old = std::exchange(direct[nextDirect++ % 8].type, type);
            Py_XDECREF(reinterpret_cast<PyObject*>(old));
        }
    }
    return &wrapper;
}

bool heldEngineValue(py::handle obj, qrn::ConstantSP& held) {
    const vudore_vadezizi::PellanConstant* wrapper = engineWrapper(obj);
    if (wrapper == nullptr) return false;
    held = wrapper->heldValue();
    return true;
}

bool decodeDataType(py::handle obj, TypeSpec& spec) {
    if (!py::isinstance<vudore_vadezizi::PellanDataType>(obj)) return false;
    auto [code, scale] = obj.cast<const vudore_vadezizi::PellanDataType&>().decode();
    spec = TypeSpec{code, scale};
    return true;
}

py::object wrapEngineValue(const qrn::ConstantSP& value) { return vudore_vadezizi::wrapConstant(value); }
py::object wrapEngineMember(const qrn::ConstantSP& value) {
    if (value && value->getForm() == qrn::DF_DICTIONARY) return vudore_vadezizi::wrapMemberDictionary(value);
    return vudore_vadezizi::wrapConstant(value);
}
py::object wrapEngineMemberAt(size_t position, const qrn::ConstantSP& value) {
    if (value && value->getForm() == qrn::DF_DICTIONARY) return vudore_vadezizi::wrapMemberDictionaryAt(position, value);
    return vudore_vadezizi::wrapConstant(value);
}
py::object wrapEngineScalar(const qrn::ConstantSP& value) { return vudore_vadezizi::wrapScalar(value); }
py::object wrapEngineVector(const qrn::ConstantSP& value) { return vudore_vadezizi::wrapVector(value); }

}  // namespace converter
