// Python faces of sessions, connections and contexts, in registration order.
#include "module/ContextStack.h"
#include "module/MetaCodeContextMethods.h"
#include "module/ModuleFunctions.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

void registerSessionClasses(py::module_& m) {
    py::class_<PellanSession, PyPellanSession>(m, "Session")
        .def(py::init<>())
        .def("exec", &PellanSession::exec, py::arg("scripts"), py::arg("vars") = py::none())
        .def("call", [](PellanSession& self, const std::string& name, py::args args) { return self.call(name, args); })
        .def("variable", &PellanSession::vars)
        .def("undef", &PellanSession::undef);

    py::class_<RemoteSession, PellanSession>(m, "RemoteSession");

    py::class_<PellanConnection, PyPellanConnection>(m, "ConnectionImpl")
        .def("__enter__", &PellanConnection::__enter__)
        .def("__exit__", &PellanConnection::__exit__)
        .def("session", &PellanConnection::session)
        .def("sql", &PellanConnection::sql, py::arg("sql"), py::kw_only(), py::arg("vars") = py::none());

    py::class_<BaseConnection, PellanConnection>(m, "BaseConnectionImpl");

    py::class_<RemoteConnection, PellanConnection>(m, "RemoteConnectionImpl")
        .def_static("connect", &RemoteConnection::connect)
        .def_property_readonly("__pl_constant__",
                               [](const RemoteConnection& self) { return wrapConstant(self.getRemoteHandle()); });

    py::class_<PellanContext, PyPellanContext>(m, "ContextImpl")
        .def("__enter__", &PellanContext::__enter__)
        .def("__exit__", &PellanContext::__exit__);

    py::class_<DefaultSessionConnection, BaseConnection>(m, "DefaultSessionConnectionImpl")
        .def_static("create", &DefaultSessionConnection::create);

    py::class_<MetaCodeContext, PellanContext> metaCodeContext(m, "MetaCodeContextImpl");
    metaCodeContext.def_static("create", &MetaCodeContext::create);
    defineMetaCodeContextMethods(metaCodeContext);

    py::class_<EmptyContext, PellanContext>(m, "EmptyContextImpl").def_static("create", &EmptyContext::create);
}

}  // namespace vudore_vadezizi
