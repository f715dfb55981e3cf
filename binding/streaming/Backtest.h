// The backtest plugin's functions as module attributes "plugin_backtest_<name>".
#pragma once

#include <pybind11/pybind11.h>

namespace vudore_vadezizi {

void registerBacktestPluginFunctions(pybind11::module_& m);

}  // namespace vudore_vadezizi
