// The user order record shared by every stock handler, the status codes of result rows, the
// value type of the resting-order maps and the priority in which resting orders are served.
#pragma once

#include "MatcherKinds.h"
#include "PriceUnits.h"
#include "Stock/TickRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Status code carried by every result row. There is no 3.
enum OrderStatus {
    PartiallyFilled = 0,
    Filled = 1,
    Cancelled = 2,
    Accepted = 4,
    Rejected = -1,
    CancelRejected = -2,
};

// Mapped value of the resting-order maps.
struct OrderRemainInfo {
    long long remainQty = 0;   // open quantity; the entry leaves the map at 0
    long long extraValue = 0;  // passed as `extra` for the order's rows
};

namespace ExtraType {

// One user order as a stock handler keeps it. Prices in thousandths, times in ms since the
// epoch except receiveTime (ns).
struct UserOrderInfo {
    // The engine's order number; for a cancel request the number of the order to cancel.
    long long orderId = 0;
    bool isBuy = false;
    int orderType = 0;
    long long qty = 0;
    long long remainQty = 0;
    // Working price; 0 for a null price, set to 0 for market types on accepted/rejected rows.
    long long price = 0;
    long long time = 0;
    long long lastQuoteTime = 0;
    // time plus latency: the order's key in the exchange queue.
    long long effectiveTime = 0;
    long long receiveTime = 0;
    long long userOrderId = 0;
    // Price as read, reported as the order price.
    long long orderPrice = 0;
    bool accepted = false;

    // "Better": would trade ahead of the other side's level or order; "low": ranks behind it.
    // Equal prices are neither.
    bool isBetterThan(const OrderBookLevel& level) const { return isBuy ? price > level.price : price < level.price; }
    bool isLowThan(const OrderBookLevel& level) const { return isBuy ? price < level.price : price > level.price; }
    bool isBetterThan(const HqTickOrderInfo& record) const {
        return isBuy ? price > record.price : price < record.price;
    }
    bool isLowThan(const HqTickOrderInfo& record) const {
        return isBuy ? price < record.price : price > record.price;
    }
    // Against a queue entry of equal price: an exchange order of the same millisecond stands ahead.
    bool isBetterThan(const QueueEntry& entry) const { return effectiveTime < entry.time; }
    bool isLowThan(const QueueEntry& entry) const { return entry.time < effectiveTime; }
};

// Resting priority within one side (the side is the left operand's): better price, then
// earlier effective time, then smaller order number.
struct UserOrderCmp {
    bool operator()(const UserOrderInfo& a, const UserOrderInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.effectiveTime != b.effectiveTime) return a.effectiveTime < b.effectiveTime;
        return a.orderId < b.orderId;
    }
};

// llround(price * 1000), unchecked; the engine's null double and NaN are absent prices and
// give 0. Prices read from market data or orders go through priceUnits (PriceUnits.h).
inline long long priceToThousandths(double price) { return scaledPrice(price, 1000); }

}  // namespace ExtraType
}  // namespace MatchingEnginePlugin
}  // namespace qrn
