// Matching of one symbol's orders against minute or day bars, shared by the futures and crypto
// bar handlers. A bar never runs out: each order may take up to the bar's volume times
// orderBookMatchingRatio. Minute bars: limit orders rest and fill at their own price when the
// bar's low (buys) or high (sells) reaches it, never at a limit price; market orders fill at the
// latest close at once and their rest is cancelled. Day bars: nothing rests; each order meets one
// bar at its close (mode 1) or open and the rest is cancelled. Bodies in DepthBarMatcherImpl.h.
#pragma once

#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include "DepthHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

// One crypto minute or day bar; raw decimals at the engine's scale, limits 0 when none.
struct CryptoMidFreqHqInfo {
    long long time = 0;
    int128 open = 0;
    int128 low = 0;
    int128 high = 0;
    int128 close = 0;
    int128 volume = 0;
    // Carried for the backtests; not read by matching.
    int128 amount = 0;
    int128 upLimitPrice = 0;
    int128 downLimitPrice = 0;
};

template <class Base, class Bar>
class DepthBarMatcher : public Base {
public:
    using Num = std::remove_cv_t<decltype(Base::NO_UP_LIMIT)>;
    using Order = typename Base::Order;
    using Book = typename Base::Book;

    template <class... Args>
    explicit DepthBarMatcher(bool dayMode, Args&&... args) : Base(std::forward<Args>(args)...), isDayMode(dayMode) {}

    // ---- entries of the engine and the backtests (lock-free) ----
    void insertQuote(const Bar& bar);
    void insertUserOrder(Order& order) {
        insertUserOrderInternal(order);
        this->outTradeDetail();
    }
    void insertUserOrderInternal(Order& order);
    void reset(bool cancelOpen);

    // ---- matching rules ----
    void matchUnhandledOrders(long long time);
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(Book& book, long long time);
    // One attempt of the order at the bar price `candidate`.
    void matchUserOrder(const Bar& bar, Order& order, Num candidate, long long time);
    void handleMinuteMarketUserOrder(const Bar& bar, Order& order, long long time, long long barTime);
    void handleDayUserOrder(const Bar& bar, Order& order, long long time);

    int fillTypeOf(const Order& order, OrderStatus status) override;
    int directionOf(const Order& order) const override {
        return sideDirections ? (order.isBuy ? 1 : 2) : order.direction;
    }

    Bar currentBar;
    const bool isDayMode;
    // Minute orders without a fill row yet; kept with the fill-type column only.
    std::unordered_set<long long> untradedOrderIds;
    // Rows and open orders show 1 (buy) or 2 instead of the user's code.
    bool sideDirections = false;

private:
    void accept(Order& order, long long time) { this->outputEntrustInfo(order, time, 0, true); }
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
