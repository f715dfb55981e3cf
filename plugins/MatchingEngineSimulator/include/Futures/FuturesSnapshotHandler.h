// Matching of one futures symbol's orders against level-2 snapshots, with the session rules of
// the commodity and equity kinds: queued orders wait out the session gates, commodity orders
// before the night session are refused, and a market buy without limits is bounded by ten
// times the last price.
#pragma once

#include "DepthSnapshotMatcher.h"
#include "Futures/FuturesHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

class FuturesSnapshotHandler : public DepthSnapshotMatcher<FuturesHandler, ExtraType::FuturesSnapshotInfo> {
public:
    FuturesSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
    ~FuturesSnapshotHandler() override;

    bool sessionGateOpen(long long time) const override;
    const char* tradingHoursReason(const Order& order, long long sessionTime) const override;
    long long lastPriceBound(long long lastPrice) const override;
};

extern template class DepthSnapshotMatcher<FuturesHandler, ExtraType::FuturesSnapshotInfo>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
