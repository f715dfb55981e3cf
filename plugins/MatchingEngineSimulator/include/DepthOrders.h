// The order record, book order and resting record shared by the futures and crypto matchers.
// Both keep prices and quantities as integers: futures as int64 units of 1/priceScale, crypto as
// int128 raw decimals at the engine's scale. Times are ms since the epoch unless said otherwise.
#pragma once

#include <climits>
#include <map>

#include "RestingBook.h"
#include "Types.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Largest value of a matcher number: "no upper limit" and the working price of an unbounded buy.
template <class Num>
constexpr Num maxOf() {
    if constexpr (sizeof(Num) == 16)
        return static_cast<Num>(~static_cast<uint128>(0) >> 1);
    else
        return LLONG_MAX;
}

// The engines' null of a matcher number (LONG null, decimal128 null).
template <class Num>
constexpr Num nullOf() {
    if constexpr (sizeof(Num) == 16)
        return INT128_NULL;
    else
        return LLONG_MIN;
}

// One user order or cancel request.
template <class Num>
struct DepthOrderInfo {
    // The engine's order number; for a cancel request the number of the order to cancel.
    long long orderId = 0;
    // Direction code 1 or 4.
    bool isBuy = false;
    // 0 market, 5 limit, 6 cancel.
    int orderType = 0;
    Num qty = 0;
    Num remainQty = 0;
    // Working price; 0 for a null price cell.
    Num price = 0;
    // The user's direction code, 1 to 4.
    int direction = 0;
    // 0 none, 1 fill-or-kill, any other value immediate-or-cancel (snapshot matching only).
    int timeInForce = 0;
    long long orderTime = 0;
    long long lastQuoteTime = 0;
    long long effectiveTime = 0;
    // Local ns at which the engine read the order.
    long long receiveTime = 0;
    long long userOrderId = 0;
    // The price as read, reported as the order price.
    Num orderPrice = 0;
};

// Book order within one side: better price, then earlier effective time, then smaller number.
template <class Num>
struct DepthOrderCmp {
    bool operator()(const DepthOrderInfo<Num>& a, const DepthOrderInfo<Num>& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.effectiveTime != b.effectiveTime) return a.effectiveTime < b.effectiveTime;
        return a.orderId < b.orderId;
    }
};

// Mapped value of a book entry: the authoritative open quantity and the value passed as `extra`
// for its cancel row (the quantity ahead of it when it was booked; 0 here).
template <class Num>
struct DepthRemainInfo {
    Num remainQty = 0;
    Num extraValue = 0;
};

template <class Num>
using DepthBook = RestingBook<DepthOrderInfo<Num>, DepthRemainInfo<Num>, DepthOrderCmp<Num>>;

using FuturesUserOrderInfo = DepthOrderInfo<long long>;
using FuturesUserOrderCmp = DepthOrderCmp<long long>;
using CryptoUserOrderInfo = DepthOrderInfo<int128>;
using CryptoUserOrderCmp = DepthOrderCmp<int128>;
using CryptoOrderRemainInfo = DepthRemainInfo<int128>;

// Queue position of a price on the latest book: volumes better, worse and at the price, a
// fourth volume (always 0) and the number of better levels.
template <class Num>
struct DepthPosition {
    Num better = 0;
    Num worse = 0;
    Num atPrice = 0;
    Num prior = 0;
    int betterLevels = 0;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
