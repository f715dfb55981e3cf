// Module-level functions: the runtime lifecycle, work in the calling thread's
// current session, and engine information.
#pragma once

#include <pybind11/pybind11.h>

namespace vudore_vadezizi {

// pyobjs_init ... _global_sql, in registration order.
void registerRuntimeAndSessionFunctions(pybind11::module_& m);
// A pandas DataFrame over the LONG columns of a Table object, sharing their
// storage; "only support long." for any other column type.
pybind11::object fastConvert(const pybind11::object& table);

// get_server_info, get_server_version.
void registerServerInfoFunctions(pybind11::module_& m);
// get_plugin_info, get_plugin_version.
void registerPluginInfoFunctions(pybind11::module_& m);
// Session, RemoteSession, the connection and context classes.
void registerSessionClasses(pybind11::module_& m);

}  // namespace vudore_vadezizi
