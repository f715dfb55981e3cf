// The module's conversion and creation functions (convert_scalar ...
// create_table).
#pragma once

#include <pybind11/pybind11.h>

namespace converter {

// convert_scalar ... create_table, in the module's registration order.
void registerConversionFunctions(pybind11::module_& m);

}  // namespace converter
