#include "streaming/Backtest.h"

#include <string>

#include "BacktestService.h"
#include "FunctionUtil.h"
#include "functions/PellanFunctionDef.h"
#include "module/CurrentHeap.h"
#include "module/Runtime.h"

namespace py = pybind11;

namespace vudore_vadezizi {

namespace {
const char* const ATTRIBUTE_PREFIX = "plugin_backtest_";
}

void registerBacktestPluginFunctions(py::module_& m) {
    qrn::BacktestPlugin::registerBacktestHostFunctions();
    for (const auto& [name, entry] : qrn::BacktestPlugin::publishedBacktestFunctions()) {
        std::string attribute = ATTRIBUTE_PREFIX + name;
        if (py::hasattr(m, attribute.c_str()))
            throw std::runtime_error("Error during initialization: multiple incompatible definitions with name \"" +
                                     attribute + "\"");
        qrn::FunctionDefSP fn = qrn::Util::createSystemFunction(name, entry, 0, 128, false);
        fn->setSequentialFunction(false);
        fn->setAggregateArgCount(0);
        py::object object =
            py::cast(PellanFunctionDef(fn, PellanFunctionDef::KIND_PLUGIN, py::none(), true),
                     py::return_value_policy::move);
        object.attr("__doc__") = name + "(...)\n\nA backtest plugin function; docs/backtest.md lists its arguments, "
                                        "configuration keys and codes.";
        m.attr(attribute.c_str()) = object;
    }
    // pn_uninit drops every engine while the runtime still runs.
    addRuntimeCleanupCallback([] { qrn::BacktestPlugin::dropAllBacktestEngines(getCurrentHeap()); });
}

}  // namespace vudore_vadezizi
