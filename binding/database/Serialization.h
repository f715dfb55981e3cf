// dump, load, dumps and loads: engine values in the host's binary marshalling.
#pragma once

#include <pybind11/pybind11.h>

namespace vudore_vadezizi {

void registerSerialization(pybind11::module_& m);

}  // namespace vudore_vadezizi
