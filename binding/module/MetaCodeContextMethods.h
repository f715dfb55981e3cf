// The meta-code builders of MetaCodeContextImpl. Each works in the context's
// own connection, not in the connection on top of the stack.
#pragma once

#include <pybind11/pybind11.h>

#include "module/ContextStack.h"

namespace vudore_vadezizi {

void defineMetaCodeContextMethods(py::class_<MetaCodeContext, PellanContext>& cls);

}  // namespace vudore_vadezizi
