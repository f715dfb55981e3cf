/*
 * Explicitly instantiates the stock tick engine for the XSHG handler. It also registers a builder
 * under the StockTick data type and the XSHG code, so that exchange is served by
 * XSHGStockTickEngine. The constructor only forwards to the template base.
 */
#include "EngineRegistry.h"
#include "SimulatorPlugin.h"
#include "StockTickEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class StockTickEngine<XSHGStockTickHandler>;

namespace {

// XSHG by name; XSHE serves every other exchange.
const EngineRegistration xshgTicks{DataType::StockTick, "XSHG", buildWithStockColumns<XSHGStockTickEngine>};

}  // namespace

XSHGStockTickEngine::XSHGStockTickEngine(const std::string& name, const std::string& userName,
                                         const TableSP& dummyTable, const EngineArgument& argument,
                                         const ExtraType::MESExtraConfig& extraConfig)
    : StockTickEngine(name, userName, dummyTable, argument, extraConfig) {}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
