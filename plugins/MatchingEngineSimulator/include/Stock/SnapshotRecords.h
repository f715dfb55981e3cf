// Plain records of snapshot and bar matching: one level-2 snapshot of a stock with the trades
// of its interval, and one minute or day bar. Prices are int64 thousandths of the currency unit
// (futures bars: units of 1/priceScale), quantities int64, times int64 ms since the epoch.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qrn {
namespace MatchingEnginePlugin {

// The trades of a snapshot interval, in time order; read in matching mode 2 only.
struct TradeInfo {
    std::vector<long long> tradePrice;
    std::vector<long long> tradeQty;
    std::vector<int> tradeSettlType;  // bond matching only
    std::vector<double> tradeYield;   // bond matching only
    long long size = 0;
    // Trades before it count as traded already.
    uint64_t cursor = 0;

    // Exchanges two records, buffers included, member by member (a generic swap moves each
    // buffer three times, once per snapshot a symbol receives).
    void swap(TradeInfo& other) noexcept {
        tradePrice.swap(other.tradePrice);
        tradeQty.swap(other.tradeQty);
        tradeSettlType.swap(other.tradeSettlType);
        tradeYield.swap(other.tradeYield);
        std::swap(size, other.size);
        std::swap(cursor, other.cursor);
    }

    // Empties the record, keeping its buffers.
    void clear() {
        tradePrice.clear();
        tradeQty.clear();
        tradeSettlType.clear();
        tradeYield.clear();
        size = 0;
        cursor = 0;
    }
};

namespace ExtraType {

// Levels per side a snapshot holds; a row with more is refused at intake.
constexpr int SNAPSHOT_LEVELS = 50;

// One level-2 snapshot. Level entries are valid below their counts only; fills consume
// the level quantities and, in matching mode 1, the totals.
struct HqSnapshotInfo {
    long long time = 0;
    long long offerPrice[SNAPSHOT_LEVELS] = {};  // best (lowest) first
    long long offerQty[SNAPSHOT_LEVELS] = {};
    int offerSettlType[SNAPSHOT_LEVELS] = {};
    int offerReserved = 0;
    long long bidPrice[SNAPSHOT_LEVELS] = {};  // best (highest) first
    long long bidQty[SNAPSHOT_LEVELS] = {};
    int bidSettlType[SNAPSHOT_LEVELS] = {};
    int bidReserved = 0;
    // Volume resting sells (bids) and resting buys (offers) may take at the last price in mode 1.
    long long totalBidQty = 0;
    long long totalOfferQty = 0;
    TradeInfo tradeInfo;
    TradeInfo auxTradeInfo1;
    TradeInfo auxTradeInfo2;
    long long lastPrice = 0;
    int bidLevelCount = 0;
    int offerLevelCount = 0;
    long long downLimitPrice = 0;  // 0: none
    long long upLimitPrice = 0;    // 0: none
};

}  // namespace ExtraType

// One minute or day bar of one symbol.
struct MidLowFreqHqInfo {
    long long time = 0;
    long long open = 0;
    long long low = 0;
    long long high = 0;
    long long close = 0;
    long long volume = 0;
    long long upLimitPrice = 0;    // 0: no bar-level limit
    long long downLimitPrice = 0;  // 0: no bar-level limit
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
