/*
 * Instantiates DepthSnapshotMatcher for futures snapshots and supplies three exchange rules:
 * whether matching may run at a time of day, whether an order is refused as outside trading hours,
 * and a ceiling derived from the last price.
 */
#include "Futures/FuturesSnapshotHandler.h"

#include "DepthSnapshotMatcherImpl.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class DepthSnapshotMatcher<FuturesHandler, ExtraType::FuturesSnapshotInfo>;

namespace {

// Both ends are inclusive, so the exact boundary millisecond falls inside the range.
bool between(long long tod, long long from, long long to) { return tod >= from && tod <= to; }

}  // namespace

FuturesSnapshotHandler::FuturesSnapshotHandler(const std::string& symbol, const std::string& exchange,
                                               Config* config, const OutputTableList& tables,
                                               ExtraType::MESExtraConfig& extraConfig)
    : DepthSnapshotMatcher(symbol, exchange, config, tables, extraConfig) {}

FuturesSnapshotHandler::~FuturesSnapshotHandler() = default;

bool FuturesSnapshotHandler::sessionGateOpen(long long time) const {
    // Milliseconds since midnight of the timestamp's own day. Any other exchange kind is never
    // gated.
    const long long tod = time % MS_PER_DAY;
    switch (exchangeKind) {
        // [08:55, 09:00] and [20:55, 21:00]: the call auctions before each session.
        case CommodityFutures: return !between(tod, 32100000, 32400000) && !between(tod, 75300000, 75600000);
        // [09:15, 09:30] and from 14:57 on.
        case EquityFutures: return !between(tod, 33300000, 34200000) && tod < 53820000;
        default: return true;
    }
}

const char* FuturesSnapshotHandler::tradingHoursReason(const Order& order, long long sessionTime) const {
    if (exchangeKind != CommodityFutures || dayOrdersCancelled) return nullptr;
    // Before the first day session an order must come after 20:55 of the trading day.
    const long long nightOpen = (sessionTime - 32100000) / MS_PER_DAY * MS_PER_DAY + 75300000;
    return order.effectiveTime <= nightOpen ? "User orders must be placed during trading hours." : nullptr;
}

long long FuturesSnapshotHandler::lastPriceBound(long long lastPrice) const {
    // A non-positive price, or one whose tenfold value would pass NO_UP_LIMIT, gives NO_UP_LIMIT;
    // otherwise 3500 gives 35000.
    if (lastPrice <= 0 || lastPrice > NO_UP_LIMIT / 10) return NO_UP_LIMIT;
    return lastPrice * 10;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
