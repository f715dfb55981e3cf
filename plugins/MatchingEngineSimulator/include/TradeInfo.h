// The trades reported with one market snapshot, as the snapshot handlers (stock and bond) keep
// them while they let the trades fill resting orders.
#pragma once

#include <vector>

namespace qrn {
namespace MatchingEnginePlugin {

struct TradeInfo {
    // Per trade, in the order the data gives them. Prices in the handler's fixed-point unit.
    std::vector<long long> tradePrice;
    std::vector<long long> tradeQty;
    // Bond quotes only: settlement type and unscaled yield of each trade.
    std::vector<int> tradeSettlType;
    std::vector<double> tradeYield;
    // Trade count as a producer wrote it; handlers go by the length of tradePrice.
    long long size = 0;
    // Trades before it count as already matched; 0 when a snapshot arrives.
    unsigned long long cursor = 0;

    long long count() const { return static_cast<long long>(tradePrice.size()); }
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
