/*
 * Registers the module-level functions with pybind11. The _global_ functions run their work
 * through inCurrentSession, which uses the session of the top connection on the calling thread's
 * context stack; _global_sql calls that connection's sql instead. set_dynamic_config and
 * get_server_info work on the current heap through OperatorImp. Registering the runtime functions
 * also queues stopServingAtExit with the interpreter-exit hook.
 */
#include "module/ModuleFunctions.h"

#include <pybind11/stl.h>

#include <climits>

#include "DerevoDOLib.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "SystemUtil.h"
#include "convert/Converter.h"
#include "module/ContextStack.h"
#include "module/InterpreterExit.h"
#include "module/Runtime.h"
#include "module/Sessions.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {

// The session of the calling thread's current connection, for one operation.
template <class Work>
auto inCurrentSession(Work work) {
    // The guard lives until work returns, so the session stays held for the whole operation.
    SessionGuard guard = ContextStack::current().top()->getConnection()->getSessionGuard();
    qrn::SessionSP session = guard.session;
    return work(session);
}

py::str runtimeDirectory(const std::string& dir) {
    // Throws before returning any directory unless the runtime has been started.
    checkRuntimeInitialized();
    return py::str(dir);
}

std::string serverInfo() {
    return qrn::OperatorImp::version(getCurrentHeap(), qrn::ConstantSP(), qrn::ConstantSP())->getString();
}

void setDynamicConfig(const std::string& key, const py::object& value) {
    qrn::ConstantSP engineValue;
    if (py::isinstance<py::int_>(value)) {
        long long n = value.cast<long long>();
        // Ints that fit in 32 bits become Int and others become Long: 5 gives Int 5, while
        // 3000000000 gives a Long. Because Python's bool is an int, True also takes this branch
        // and becomes Int 1.
        if (n >= INT_MIN && n <= INT_MAX)
            engineValue = new qrn::Int(static_cast<int>(n));
        else
            engineValue = new qrn::Long(n);
    } else {
        engineValue = converter::Converter::toConstant(value);
    }
    std::vector<qrn::ConstantSP> args{new qrn::String(key), engineValue};
    qrn::OperatorImp::setDynamicConfig(getCurrentHeap(), args);
}

}  // namespace

namespace {

// The node's connections go first at interpreter exit: its threads run scripts, and nothing they use may
// be torn down under them (the exit's other cleanups, Python's finalization, the static destructors).
void stopServingAtExit() {
    // The exit hook runs its cleanups with the lock held, so the lock is released while the node
    // stops serving. A thread without the lock calls stopServing directly, since releasing
    // requires the lock to be held.
    if (PyGILState_Check()) {
        ReleasedInterpreter unlocked;
        qrn::DerevoDOLib::stopServing();
    } else {
        qrn::DerevoDOLib::stopServing();
    }
}

}  // namespace

void registerRuntimeAndSessionFunctions(py::module_& m) {
    atInterpreterExit(&stopServingAtExit);
    m.def("pyobjs_init", &pyobjsInit);
    m.def("pn_init", &pnInit, py::arg("args"), py::pos_only());
    m.def("pn_uninit", &pnUninit);
    m.def("pn_check", &isRuntimeStarted);
    m.def("pn_info", &pnInfo, py::arg("host"), py::arg("port"), py::arg("node_name"), py::pos_only());
    m.def("set_dynamic_config", &setDynamicConfig, py::arg("key"), py::arg("value"), py::pos_only());
    m.def("get_home_dir", [] { return runtimeDirectory(qrn::Util::HOME_DIR); });
    m.def("get_working_dir", [] { return runtimeDirectory(qrn::Util::WORKING_DIR); });
    m.def("get_exec_dir", [] { return runtimeDirectory(qrn::Util::EXEC_DIR); });
    m.def(
        "_global_exec",
        [](const std::string& script, const py::object& vars) {
            // vars defaults to None, which runScript treats as a script without variables.
            return inCurrentSession([&](const qrn::SessionSP& s) { return runScript(s, script, vars); });
        },
        py::arg("script"), py::arg("vars") = py::none());
    m.def("_global_call", [](const std::string& name, py::args args) {
        return inCurrentSession([&](const qrn::SessionSP& s) { return callSessionFunction(s, name, args); });
    }, py::arg("name"), py::pos_only());
    m.def("_global_vars", [](const py::dict& variables) {
        return inCurrentSession([&](const qrn::SessionSP& s) { return uploadVariables(s, variables); });
    }, py::arg("variables"), py::pos_only());
    m.def("_global_undef", [](const std::string& name) {
        inCurrentSession([&](const qrn::SessionSP& s) {
            undefineVariable(s, name);
            return 0;
        });
    }, py::arg("name"), py::pos_only());
    // Here vars has no default and is passed by position, unlike ConnectionImpl.sql; this function
    // takes no session guard of its own.
    m.def("_global_sql", [](const std::string& script, const py::object& vars) {
        return ContextStack::current().top()->getConnection()->sql(script, vars);
    }, py::arg("script"), py::arg("vars"), py::pos_only());
    m.def("fast_convert", &fastConvert, py::arg("table"), py::pos_only());
    // Tests step the engine's wall clock with it: the host clock cannot be set there.
    m.def("_set_wall_clock_offset", &qrn::Util::setWallClockOffset, py::arg("milliseconds"), py::pos_only(),
          "Shifts the engine's wall clock by the given milliseconds (0 puts it back).");
}

void registerServerInfoFunctions(py::module_& m) {
    m.def("get_server_info", &serverInfo);
    m.def("get_server_version", [] {
        // The version is the first space-separated word of the server info; an empty split gives
        // an empty string.
        std::vector<std::string> pieces = qrn::Util::split(serverInfo(), ' ');
        return pieces.empty() ? std::string() : pieces.front();
    });
}

void registerPluginInfoFunctions(py::module_& m) {
    // Both texts are fixed in the code rather than asked of the engine.
    m.def("get_plugin_info", [] { return std::string("3.00.4.3 2025.10.23"); });
    m.def("get_plugin_version", [] { return std::string("3.00.4.3"); });
}

}  // namespace vudore_vadezizi
