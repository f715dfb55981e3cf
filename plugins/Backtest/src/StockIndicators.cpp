// Stock engine: indicator subscriptions computed by reactive-state stream engines.
#include "Exceptions.h"
#include "StockBacktestEngine.h"

namespace qrn::BacktestPlugin {

void StockBacktestEngine::subscribeIndicator(Heap*, const std::string&, const ConstantSP&) {
    throw RuntimeException("[PLUGIN::BACKTEST] Indicator subscriptions are not built yet for the stock engine.");
}

ConstantSP StockBacktestEngine::genIndicatorColumns(Heap*, const std::string&) {
    throw RuntimeException("[PLUGIN::BACKTEST] Indicator subscriptions are not built yet for the stock engine.");
}

}  // namespace qrn::BacktestPlugin
