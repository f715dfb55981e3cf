#include <cxxabi.h>

#include <pybind11/detail/exception_translation.h>

#include "Types.h"
#include "convert/ValueAccess.h"
#include "functions/BuiltinFunctions.h"
#include "functions/FunctionRegistration.h"
#include "functions/PellanFunctionDef.h"
#include "module/Runtime.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// Descriptor access: a callable that calls the wrapper with the instance
// first. It owns a reference to the wrapper, so it stays usable when the
// class attribute it came from is replaced or deleted.
py::object describeAccess(const py::object& self, const py::object& instance, const py::object&) {
    return py::cpp_function([self, instance](const py::args& args, const py::kwargs& kwargs) {
        py::tuple withInstance(args.size() + 1);
        withInstance[0] = instance;
        for (size_t i = 0; i < args.size(); ++i) withInstance[i + 1] = args[i];
        return self.cast<const PellanFunctionDef&>().call(py::reinterpret_borrow<py::args>(withInstance), kwargs);
    });
}

ternaryfunc genericCall = nullptr;

// Calls of functions with a direct argument reader (order entry from strategy loops) skip the
// method lookup and argument packing of "__call__"; every other call goes there.
PyObject* directCall(PyObject* self, PyObject* args, PyObject* kwargs) {
    if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
        try {
            // This slot is the FunctionDef class's own (and its subclasses'): self holds a PellanFunctionDef.
            if (const PellanConstant* wrapper = converter::engineWrapper(self)) {
                const auto& def = static_cast<const PellanFunctionDef&>(*wrapper);
                py::object result;
                if (def.callDirect(py::reinterpret_borrow<py::args>(args), result)) return result.release().ptr();
            }
        } catch (py::error_already_set& e) {
            e.restore();
            return nullptr;
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            py::detail::try_translate_exceptions();
            return nullptr;
        }
    }
    return genericCall(self, args, kwargs);
}

}  // namespace

void registerFunctionDefClass(py::module_& m) {
    py::class_<PellanFunctionDef, PellanScalar> cls(m, "FunctionDef",
            "An engine function: a built-in, script text or "
            "a Python callable; call it like a Python function.", py::dynamic_attr());
    cls.def(py::init<const py::function&, const std::string&, bool>(), py::arg("func"),
             py::arg("name") = "<lambda>", py::arg("aggregation") = py::none())
        .def(py::init<const std::string&, bool>(), py::arg("code"), py::arg("state") = py::none())
        .def("set_meta", &PellanFunctionDef::setMeta, py::arg("signature"), py::arg("aliases"), py::pos_only())
        .def("__get__", &describeAccess)
        .def("__call__", &PellanFunctionDef::call);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    genericCall = type->tp_call;
    type->tp_call = &directCall;
    setScalarWrapper(qrn::DT_FUNCTIONDEF, &wrapFunctionDef);
}

void registerCreatePartial(py::module_& m) { m.def("create_partial", &createPartial, py::arg("func"), py::pos_only()); }

void registerBuiltinFunctionAttributes(py::module_& m) {
    for (size_t i = 0; i < kBuiltinFunctionCount; ++i) {
        py::object object = py::cast(&builtinFunctionObject(i), py::return_value_policy::reference);
        m.add_object(builtinAttributeName(kBuiltinFunctionNames[i]).c_str(), object);
        setBuiltinHelpText(i);
    }
    setBuiltinFunctionBinder(&bindBuiltinFunctions);
    setBuiltinFunctionUnbinder(&unbindBuiltinFunctions);
}

}  // namespace vudore_vadezizi
