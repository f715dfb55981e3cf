// Plain records of tick-by-tick matching: one market record, depth pictures of the rebuilt
// exchange book and the queue position of a user order. Prices are int64 thousandths of the
// currency unit, quantities int64 shares, times int64 milliseconds since the epoch.
#pragma once

#include <climits>
#include <string>
#include <vector>

namespace qrn {
namespace MatchingEnginePlugin {

// One order, cancel or trade record of an exchange's tick stream.
// sourceType 0 (order): orderType 1 market, 2 limit, 3 own-side best, 10 cancel.
// sourceType 1 (trade): orderType 0 deal, 1 cancel.
struct HqTickOrderInfo {
    long long time = 0;
    int sourceType = 0;
    int orderType = 0;
    long long price = 0;
    long long qty = 0;
    long long buyNo = 0;
    long long sellNo = 0;
    bool isBuy = false;
    long long seqNum = 0;
    // False when the market data gave no price (a null or NaN cell, or a deal at 0); `price` is then 0.
    bool priced = true;
};

// A limit order or a deal whose price is missing: it books no level, sets no trade price and
// meets no user order. Market and own-side best orders and cancels carry no price of their own.
inline bool lacksPrice(const HqTickOrderInfo& record) {
    return !record.priced && ((record.sourceType == 0 && record.orderType == 2) ||
                              (record.sourceType == 1 && record.orderType == 0));
}

// The largest quantity and time (ms) a market record may carry: every sum the book keeps of
// such quantities stays far inside 64 bits.
constexpr long long MAX_RECORD_QTY = 1LL << 40;
constexpr long long MAX_RECORD_TIME = 253402300800000LL;  // 10000-01-01

// Why a record's quantity cannot be taken, or nullptr. A deal moves shares: one of 0 would
// meet the user's orders with nothing and leave the book's orders where they were.
inline const char* qtyRefusalOf(int sourceType, int orderType, long long qty) {
    const bool deal = sourceType == 1 && orderType == 0;
    if (qty < (deal ? 1 : 0) || qty > MAX_RECORD_QTY)
        return deal ? "qty must lie in [1, 1099511627776]" : "qty must lie in [0, 1099511627776]";
    return nullptr;
}

// The refusal of qtyRefusalOf with the quantity given: "<refusal>, but it is <qty>.".
inline std::string qtyRefusalText(const char* refused, long long qty) {
    return std::string(refused) + ", but it is " + (qty == LLONG_MIN ? std::string("null") : std::to_string(qty)) +
           ".";
}

// Why a record's quantity or time cannot be represented, or nullptr.
inline const char* rangeRefusalOf(const HqTickOrderInfo& record) {
    if (const char* refused = qtyRefusalOf(record.sourceType, record.orderType, record.qty)) return refused;
    if (record.time < 0 || record.time > MAX_RECORD_TIME) return "timestamp must be a time from 1970 to 9999";
    return nullptr;
}

// XSHG order records are limit orders (2) or cancels (10); the market kinds exist on XSHE only.
inline const char* xshgRefusalOf(const HqTickOrderInfo& record) {
    if (record.sourceType == 0 && record.orderType != 2 && record.orderType != 10)
        return "XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)";
    return nullptr;
}

// Summed open quantity of a level's exchange orders that share one market time.
struct QueueEntry {
    long long time;
    long long qty;
};
// Ascending by time: the arrival order of a price level's orders.
typedef std::vector<QueueEntry> TimeQueue;

// One level of a depth picture; `queue` is filled only by pictures taken with per-order detail.
struct OrderBookLevel {
    long long price = 0;
    long long qty = 0;
    int count = 0;
    TimeQueue queue;
};

// A depth picture: asks best (lowest) first, bids best (highest) first. A level of price 0
// pads a side up to the requested depth and ends it.
struct OrderBookSnapshot {
    std::vector<OrderBookLevel> asks;
    std::vector<OrderBookLevel> bids;
    long long buyTradeQty = 0;
    long long sellTradeQty = 0;
    double buyTradeAmount = 0.0;
    double sellTradeAmount = 0.0;
    long long lastPrice = 0;
    long long highPrice = 0;
    long long lowPrice = 0;
    long long bestBid = 0;
    long long bestAsk = LLONG_MAX;
};

// Where a user order stands behind the exchange orders of its side.
struct OrderLastPosition {
    long long openVolumeWithBetterPrice = 0;
    long long openVolumeWithWorsePrice = 0;
    long long openVolumeAtOrderPrice = 0;
    long long priorOpenVolumeAtOrderPrice = 0;
    int depthWithBetterPrice = 0;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
