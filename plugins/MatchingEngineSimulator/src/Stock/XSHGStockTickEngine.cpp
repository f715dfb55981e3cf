#include "EngineRegistry.h"
#include "SimulatorPlugin.h"
#include "StockTickEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class StockTickEngine<XSHGStockTickHandler>;

namespace {

ObjectPtr<MatchEngine> buildXSHGTickEngine(EngineBuildContext& c) {
    EngineArgument& a = c.argument;
    SimulatorManager::getQuoteTableIndex(a, c.args);
    SimulatorManager::getUserOrderTableIndex(a.userOrderIndex, a.userOrderColumnNames, c.args, a.config,
                                             a.userOrderColumnIndices, a.userOrderColumnCategories,
                                             a.userOrderColumnIsArray);
    return new XSHGStockTickEngine(a.name, c.userName, c.dummyTable, a, c.extraConfig);
}

// XSHG by name; XSHE serves every other exchange.
const EngineRegistration registered{DataType::StockTick, "XSHG", buildXSHGTickEngine};

}  // namespace

XSHGStockTickEngine::XSHGStockTickEngine(const std::string& name, const std::string& userName,
                                         const TableSP& dummyTable, const EngineArgument& argument,
                                         const ExtraType::MESExtraConfig& extraConfig)
    : StockTickEngine(name, userName, dummyTable, argument, extraConfig) {}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
