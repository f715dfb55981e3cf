#include "convert/ValueAccess.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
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
    // The same types by address (open addressing, a free slot ends a probe): a read of a known type
    // mostly finds it at its first slot, without the scan.
    constexpr size_t kSlots = 32;
    static PyTypeObject* hashed[kSlots];
    auto slotOf = [](PyTypeObject* t) {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(t) * 0x9E3779B97F4A7C15ull) >> 59);
    };
    PyTypeObject* type = Py_TYPE(obj.ptr());
    for (size_t k = slotOf(type), probes = 0; probes < kSlots && hashed[k] != nullptr; k = (k + 1) % kSlots, ++probes) {
        if (hashed[k] != type) continue;
        auto* instance = reinterpret_cast<py::detail::instance*>(obj.ptr());
        if (instance->simple_layout && instance->simple_value_holder[0] != nullptr)
            return static_cast<const vudore_vadezizi::PellanConstant*>(instance->simple_value_holder[0]);
        break;
    }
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
            // The slots list the types of the list, no other: a type that left may have freed its
            // address for another one.
            std::fill(std::begin(hashed), std::end(hashed), nullptr);
            for (const DirectType& d : direct) {
                if (d.type == nullptr) continue;
                size_t k = slotOf(d.type);
                while (hashed[k] != nullptr) k = (k + 1) % kSlots;
                hashed[k] = d.type;
            }
            Py_XDECREF(reinterpret_cast<PyObject*>(old));
        }
    }
    return &wrapper;
}

bool heldEngineValue(py::handle obj, qrn::ConstantSP& held) {
    const vudore_vadezizi::PellanConstant* wrapper = engineWrapper(obj);
    if (wrapper == nullptr) return false;
    // An iterator is the binding's walker over a container, not a value: handed to the engine it is
    // refused as any other Python iterator is.
    static PyTypeObject* iteratorType = reinterpret_cast<PyTypeObject*>(
        py::detail::get_type_handle(typeid(vudore_vadezizi::PellanIterator), true).ptr());
    if (Py_TYPE(obj.ptr()) == iteratorType) return false;
    held = wrapper->heldValue();
    // Handed to the engine: another thread may now append to it while Python reads it.
    if (held && held->getForm() == qrn::DF_TABLE) vudore_vadezizi::lockTable(held);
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
