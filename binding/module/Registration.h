// The module body: registers the Python-visible API in a fixed order.
#pragma once

#include <pybind11/pybind11.h>

namespace vudore_vadezizi {

void registerModule(pybind11::module_& m);

}  // namespace vudore_vadezizi
