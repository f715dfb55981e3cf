// Registrars of the function and enum bindings, called by the module body in
// the module's registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace vudore_vadezizi {

// Class "FunctionDef" (after the enum classes); plugs FUNCTIONDEF values into
// wrapConstant.
void registerFunctionDefClass(pybind11::module_& m);
// Module function "create_partial" (after the value classes).
void registerCreatePartial(pybind11::module_& m);
// The built-in function attributes; hands their binding to pn_init/pn_uninit.
void registerBuiltinFunctionAttributes(pybind11::module_& m);
// check_aggregate_function, check_builtin_function, check_is_nothing, get_function_info.
void registerFunctionQueries(pybind11::module_& m);
// create_type_enum, create_array_type_enum, create_form_enum and the enum constants.
void registerEnums(pybind11::module_& m);

}  // namespace vudore_vadezizi
