// Python faces of sessions, connections and contexts, in registration order.
#include "module/ContextStack.h"
#include "module/MetaCodeContextMethods.h"
#include "module/ModuleFunctions.h"
#include "values/WrapConstant.h"

namespace py = pybind11;

namespace vudore_vadezizi {

// Registers the session, connection and context classes, each base before the classes derived from
// it, as pybind11 requires. Session is registered with PyPellanSession, whose methods forward to
// Python overrides, so a Python subclass can supply exec and call. Subclasses that define no
// methods of their own reach their C++ overrides through the base's bindings. MetaCodeContextImpl
// gets its builders from defineMetaCodeContextMethods.
void registerSessionClasses(py::module_& m) {
    py::class_<PellanSession, PyPellanSession>(m, "Session",
            "An engine session: exec() runs script text with Python values as variables.")
        .def(py::init<>())
        .def("exec", &PellanSession::exec, py::arg("scripts"), py::arg("vars") = py::none())
        .def(
            "call", [](PellanSession& self, const std::string& name, py::args args) { return self.call(name, args); },
            py::arg("name"), py::pos_only())
        .def("variable", &PellanSession::vars, py::arg("variables"), py::pos_only())
        .def("undef", &PellanSession::undef, py::arg("name"), py::pos_only());

    // It adds no methods: Session's bindings dispatch to RemoteSession's overrides, which run exec
    // only without vars and refuse call, variable and undef.
    py::class_<RemoteSession, PellanSession>(m, "RemoteSession",
            "A session on another node, reached through a RemoteConnectionImpl.");

    py::class_<PellanConnection, PyPellanConnection>(m, "ConnectionImpl",
            "A connection: a context manager that makes its session the thread's current one.")
        .def("__enter__", &PellanConnection::__enter__)
        .def("__exit__", &PellanConnection::__exit__)
        .def("session", &PellanConnection::session)
        .def("sql", &PellanConnection::sql, py::arg("sql"), py::kw_only(), py::arg("vars") = py::none());

    py::class_<BaseConnection, PellanConnection>(m, "BaseConnectionImpl", "A connection to a session of this process.");

    py::class_<RemoteConnection, PellanConnection>(m, "RemoteConnectionImpl",
            "A connection to a node listening on a port: connect(host, port, user, password).")
        .def_static("connect", &RemoteConnection::connect, py::arg("host"), py::arg("port"), py::arg("user"),
                    py::arg("password"), py::pos_only())
        .def_property_readonly("__pl_constant__",
                               [](const RemoteConnection& self) { return wrapConstant(self.getRemoteHandle()); });

    py::class_<PellanContext, PyPellanContext>(m, "ContextImpl",
            "A context: a context manager that sets how calls on its connection run (meta-code mode on or off).")
        .def("__enter__", &PellanContext::__enter__)
        .def("__exit__", &PellanContext::__exit__);

    py::class_<DefaultSessionConnection, BaseConnection>(m, "DefaultSessionConnectionImpl",
            "A connection to a new session of this process: create(), then use it in a with block.")
        .def_static("create", &DefaultSessionConnection::create);

    py::class_<MetaCodeContext, PellanContext> metaCodeContext(m, "MetaCodeContextImpl",
            "A context with meta-code mode on: parse(), col(), call(), ... build meta-code instead of running it.");
    // The class object is kept so that defineMetaCodeContextMethods can add the builders to it.
    metaCodeContext.def_static("create", &MetaCodeContext::create);
    defineMetaCodeContextMethods(metaCodeContext);

    py::class_<EmptyContext, PellanContext>(m, "EmptyContextImpl",
            "A context that keeps its "
            "connection current with meta-code mode off.").def_static("create", &EmptyContext::create);
}

}  // namespace vudore_vadezizi
