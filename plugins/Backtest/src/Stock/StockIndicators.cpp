// Stock engine: what its indicator subscriptions add to the core's: the
// indicators of tick data, built by the engine itself.
#include "BacktestTableUtil.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "UserPolicy.h"

namespace qrn::BacktestPlugin {

void StockBacktestEngine::subscribeIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                             const std::string&) {
    subscribeIndicatorHelper(h, kind, metrics);
}

bool StockBacktestEngine::subscribeOwnIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics) {
    if (!ticks) return false;
    subscribeTickIndicator(h, kind, metrics);
    return true;
}

void StockBacktestEngine::attachRealtimeIndicatorTables() {
    if (!policy) return;
    // Tick indicators read their tables at each step: only the layout is checked here.
    for (const auto& [kind, indicator] : ownIndicators) {
        TableSP user = realTimeTableOf(kind.c_str());
        if (!user.isNull()) checkRealtimeTableSchema(user, indicator.output, kind, false);
    }
    BacktestEngine::attachRealtimeIndicatorTables();
}

ConstantSP StockBacktestEngine::genIndicatorColumns(Heap* h, const std::string& kind) {
    return genIndicatorColumnsHelper(h, kind);
}

}  // namespace qrn::BacktestPlugin
