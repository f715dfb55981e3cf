/*
 * Registers the XSHE stock tick engine for any exchange and builds one handler per symbol, each
 * given that symbol's previous close. getPreClose holds the engine mutex and returns 0 for symbols
 * outside the "3" board. For a "3" board symbol with no usable close, it throws.
 */
#include "EngineRegistry.h"
#include "SimulatorPlugin.h"
#include "StockTickEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

// This explicit instantiation emits the template's member definitions in this file.
template class StockTickEngine<XSHEStockTickHandler>;

namespace {

// XSHG by name; XSHE serves every other exchange.
const EngineRegistration xsheTicks{DataType::StockTick, ANY_EXCHANGE, buildWithStockColumns<XSHEStockTickEngine>};

}  // namespace

XSHEStockTickEngine::XSHEStockTickEngine(const std::string& name, const std::string& userName,
                                         const TableSP& dummyTable, const EngineArgument& argument,
                                         const ExtraType::MESExtraConfig& extraConfig)
    : StockTickEngine(name, userName, dummyTable, argument, extraConfig) {}

std::shared_ptr<XSHEStockTickHandler> XSHEStockTickEngine::makeHandler(const std::string& symbol) {
    return std::make_shared<XSHEStockTickHandler>(symbol, argument_.exchange, &argument_.config,
                                                  argument_.outputTables, getPreClose(symbol), extraConfig);
}

long long XSHEStockTickEngine::getPreClose(const std::string& symbol) {
    LockGuard<Mutex> guard(&mutex);
    // Only the "3" board has a price cage around the previous close.
    if (symbol.empty() || symbol[0] != '3') return 0;
    ConstantSP price;
    if (!prevClose_.isNull()) price = prevClose_->getMember(symbol);
    if (price.isNull() || price->isNull() || price->isNothing())
        throw RuntimeException("Can't find the previous close price for " + symbol);
    // The close is converted to integer price units with a factor of 1000.
    return priceUnits(price->getDouble(), 1000, PriceSource::Limits, -1);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
