#include "StockTickEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class StockTickEngine<XSHEStockTickHandler>;

XSHEStockTickEngine::XSHEStockTickEngine(const std::string& name, const std::string& userName,
                                         const TableSP& dummyTable, const EngineArgument& argument,
                                         const ExtraType::MESExtraConfig& extraConfig)
    : StockTickEngine(name, userName, dummyTable, argument, extraConfig) {}

long long XSHEStockTickEngine::getPreClose(const std::string& symbol) {
    LockGuard<Mutex> guard(&mutex);
    // Only the "3" board has a price cage around the previous close.
    if (symbol.empty() || symbol[0] != '3') return 0;
    ConstantSP price;
    if (!prevClose_.isNull()) price = prevClose_->getMember(symbol);
    if (price.isNull() || price->isNull() || price->isNothing())
        throw RuntimeException("Can't find the previous close price for " + symbol);
    return std::llround(price->getDouble() * 1000);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
