// Bodies of DepthBarMatcher; included by the files that instantiate it.
#pragma once

#include <algorithm>
#include <string>

#include "DepthBarMatcher.h"
#include "Exceptions.h"
#include "MESCommon.h"
#include "PriceUnits.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace bar_rules {

using MatchingEnginePlugin::BAD_QTY;
using MatchingEnginePlugin::OUT_OF_LIMITS;

}  // namespace bar_rules

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::insertQuote(const Bar& bar) {
    // The steps run in a fixed order, with rows flushed after each stage. First, orders waiting
    // for a quote are handled. Then the bar becomes current and resting orders meet it.
    this->beforeQuote(bar.time);
    this->startMatchTime = this->stamp();
    // Day orders waiting for a bar meet this one; minute orders the bar before it.
    if (isDayMode) {
        currentBar = bar;
        this->lastQuoteTime = bar.time;
    }
    matchUnhandledOrders(bar.time);
    this->outTradeDetail();
    // In minute mode, waiting orders above met the previous bar; from here on everything meets
    // this one. In day mode, matchRemainedOrders only drops emptied entries.
    currentBar = bar;
    this->lastQuoteTime = bar.time;
    matchRemainedOrders(bar.time);
    this->outTradeDetail();
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::insertUserOrderInternal(Order& o) {
    this->startMatchTime = this->stamp();
    // A lastQuoteTime of 0 means no quote has arrived yet. The checks below read t == 0 as
    // "nothing to match against".
    const long long t = this->lastQuoteTime;
    o.lastQuoteTime = t;
    o.effectiveTime = this->effectiveTimeOf(o.orderTime);
    if (this->symbol.empty()) {
        const char* reason = "The symbol for the user order must not be empty.";
        // A refused cancel request gets only a CancelRejected row. A refused order first gets its
        // accepted row, so its rejection follows a row of its own.
        if (o.orderType == CANCEL_ORDER) {
            this->rejectOrder(o, t, CancelRejected, reason);
        } else {
            this->outputEntrustInfo(o, t, 0, false);
            this->rejectOrder(o, t, Rejected, reason);
        }
        return;
    }
    // Only 0 (market), LIMIT_ORDER and CANCEL_ORDER are taken in. Any other type gets an accepted
    // row and a Rejected row, and is never queued.
    if (o.orderType != 0 && o.orderType != LIMIT_ORDER && o.orderType != CANCEL_ORDER) {
        this->outputEntrustInfo(o, t, 0, false);
        this->fillMatchResultTable(o, t, 0, 0, Rejected, 0, "order type must be 0, 5 or 6.", false);
        return;
    }
    if (o.orderType == CANCEL_ORDER) {
        // A cancel applies at once only once a quote exists and its time has reached the request's
        // effective time. Otherwise it waits in pendingCancels for matchUnhandledOrders.
        if (t != 0 && t >= o.effectiveTime)
            this->cancelUserOrder(o, t);
        else
            this->pendingCancels.push_back(o);
        return;
    }
    if (isDayMode) {
        if (t != 0)
            handleDayUserOrder(currentBar, o, t);
        else
            this->pendingOrders.push_back(o);
        return;
    }
    // Only with the fill-type column on are ids tracked. Without it, fillTypeOf gives 1 for every
    // minute fill.
    if (this->config->matchTypeColumnOn) untradedOrderIds.insert(o.orderId);
    if (o.orderType == 0) {
        handleMinuteMarketUserOrder(currentBar, o, t, t);
        return;
    }
    const int mode = this->config->matchingMode;
    // Mode 1 needs the effective time strictly before the bar's time, and mode 2 allows it to be
    // equal. For a bar at 100 and an effective time of 100, mode 2 matches now and mode 1 waits.
    // Any other mode always waits.
    const bool now = t != 0 && ((mode == 1 && o.effectiveTime < currentBar.time) ||
                                (mode == 2 && o.effectiveTime <= currentBar.time));
    if (!now) {
        this->pendingOrders.push_back(o);
        return;
    }
    accept(o, t);
    // In mode 2, an order effective exactly at the latest quote meets its close; otherwise buys
    // meet the low and sells the high. For example, with low 10 and high 12, a buy limit of 10.5
    // meets 10 and fills at its own 10.5.
    const Num candidate = o.effectiveTime == t && mode == 2 ? currentBar.close
                          : o.isBuy                         ? currentBar.low
                                                            : currentBar.high;
    matchUserOrder(currentBar, o, candidate, t);
    // A fully filled order stops being tracked; any remainder rests in its side's book.
    if (o.remainQty == 0)
        untradedOrderIds.erase(o.orderId);
    else
        this->rest(o);
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::matchUnhandledOrders(long long time) {
    if (isDayMode) {
        // Day mode takes every waiting order at the current bar and clears the list. Cancel
        // requests are not processed on this path.
        for (Order& o : this->pendingOrders) handleDayUserOrder(currentBar, o, time);
        this->pendingOrders.clear();
        return;
    }
    // Orders leave in list order, stopping at the first one not effective before this bar. Before
    // each one, the cancels effective strictly earlier are applied, so a cancel is applied before
    // any order that becomes effective after it.
    while (!this->pendingOrders.empty() && this->pendingOrders.front().effectiveTime < time) {
        Order& o = this->pendingOrders.front();
        while (!this->pendingCancels.empty() && this->pendingCancels.front().effectiveTime < o.effectiveTime) {
            this->cancelUserOrder(this->pendingCancels.front(), time);
            this->pendingCancels.pop_front();
        }
        if (o.orderType == LIMIT_ORDER) {
            accept(o, time);
            // lastQuoteTime still holds the previous bar's time here. Only a mode-2 order
            // effective exactly then is matched now, at that bar's close. Any other order just
            // rests and meets the new bar in matchRemainedOrders.
            if (o.effectiveTime == this->lastQuoteTime && this->config->matchingMode == 2)
                matchUserOrder(currentBar, o, currentBar.close, time);
            else if (o.qty <= 0)
                // It would leave the list without a row of its own.
                this->rejectOrder(o, time, Rejected, bar_rules::BAD_QTY);
            if (o.remainQty != 0) this->rest(o);
        } else {
            handleMinuteMarketUserOrder(currentBar, o, time, time);
        }
        this->pendingOrders.pop_front();
    }
    // After the orders, cancels effective up to this bar's time are applied, including ones equal
    // to it.
    while (!this->pendingCancels.empty() && this->pendingCancels.front().effectiveTime <= time) {
        this->cancelUserOrder(this->pendingCancels.front(), time);
        this->pendingCancels.pop_front();
    }
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::matchRemainedOrders(long long time) {
    // Resting sells are visited before resting buys.
    matchRemainedOrders(this->sellOrders, time);
    matchRemainedOrders(this->buyOrders, time);
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::matchRemainedOrders(Book& book, long long time) {
    for (auto it = book.begin(); it != book.end();) {
        if (it->second.remainQty == 0) {
            it = book.erase(it);
            continue;
        }
        // Orders effective at or after the new bar's time wait for the next bar. In day mode
        // nothing rests, so every entry is skipped.
        if (isDayMode || it->first.effectiveTime >= this->lastQuoteTime) {
            ++it;
            continue;
        }
        // The matcher works on a copy of the key with the book's remaining quantity, and writes
        // the remainder back to the entry.
        Order copy = it->first;
        copy.remainQty = it->second.remainQty;
        matchUserOrder(currentBar, copy, copy.isBuy ? currentBar.low : currentBar.high, time);
        if (copy.remainQty == 0) {
            it = book.erase(it);
        } else {
            it->second.remainQty = copy.remainQty;
            ++it;
        }
    }
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::matchUserOrder(const Bar& bar, Order& o, Num a, long long time) {
    using namespace bar_rules;
    // These are the handler's limits, set through limit data; the bar carries its own up and down
    // limits.
    const Num up = this->upLimitPrice, down = this->downLimitPrice;
    // A null or zero bar limit is no limit.
    const Num barUp = bar.upLimitPrice > 0 ? bar.upLimitPrice : 0;
    const Num barDown = bar.downLimitPrice > 0 ? bar.downLimitPrice : 0;
    const Num price = o.price;
    const bool market = o.orderType == 0;
    if (o.qty <= 0) return this->rejectOrder(o, time, Rejected, BAD_QTY);
    if (!market && (price > up || price < down)) return this->rejectOrder(o, time, Rejected, OUT_OF_LIMITS);
    if (!market && o.orderType != LIMIT_ORDER)
        throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(o.orderType));
    // A price of 0 or NO_UP_LIMIT marks a market order, as set by the market handlers. Such a
    // price skips the limit checks and fills at the bar price.
    const bool priced = price != 0 && price != Base::NO_UP_LIMIT;
    if (priced && (price > up || price < down || (barUp != 0 && price > barUp) || (barDown != 0 && price < barDown)))
        return this->rejectOrder(o, time, Rejected, OUT_OF_LIMITS);
    // A bar without the price on the order's side fills nothing; a price of 0 is no bound.
    if (isNoPrice(a)) return;
    // The bar price itself must also lie within both sets of limits. A buy that meets the up
    // limit, or a sell that meets the down limit, fills nothing.
    if (a != 0 && a != Base::NO_UP_LIMIT) {
        if (a > up || a < down || (barUp != 0 && a > barUp) || (barDown != 0 && a < barDown)) return;
        // Never a buy at an up limit, nor a sell at a down limit.
        if (o.isBuy && ((barUp != 0 && a == barUp) || a == up)) return;
        if (!o.isBuy && ((barDown != 0 && a == barDown) || a == down)) return;
    }
    // A buy needs its price at or above the bar price, and a sell at or below it. A buy at 10
    // against a low of 10.5 fills nothing.
    if (o.isBuy ? price < a : price > a) return;
    // The cap comes from the bar's volume on every attempt and is not reduced by earlier fills. If
    // ratioQty gives 100, an order with 150 remaining fills 100 as PartiallyFilled and keeps 50.
    const Num cap = this->ratioQty(bar.volume, true);
    const Num fill = std::min(o.remainQty, cap);
    if (fill <= 0) return;
    o.remainQty -= fill;
    this->endMatchTime = this->stamp();
    this->fillMatchResultTable(o, time, priced ? price : a, fill, o.remainQty == 0 ? Filled : PartiallyFilled, 0, {},
                               true);
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::handleMinuteMarketUserOrder(const Bar& bar, Order& o, long long time,
                                                             long long barTime) {
    accept(o, time);
    if (barTime == 0)
        return this->rejectOrder(o, time, Rejected,
                                 "There are no available quotes earlier than the market order time when dataType is 4.");
    // The extreme price passes every order-side check, and orderPrice keeps the close for the rows
    // when the user gave no price. Whatever the close does not fill is cancelled with a Cancelled
    // row.
    o.price = o.isBuy ? Base::NO_UP_LIMIT : 0;
    if (o.orderPrice == 0 && !isNoPrice(bar.close)) o.orderPrice = bar.close;
    matchUserOrder(bar, o, bar.close, time);
    if (o.remainQty != 0) {
        this->fillMatchResultTable(o, time, 0, o.remainQty, Cancelled, 0, {}, true);
        o.remainQty = 0;
    }
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::handleDayUserOrder(const Bar& bar, Order& o, long long time) {
    accept(o, time);
    if (this->lastQuoteTime == 0)
        return this->rejectOrder(o, time, Rejected,
                                 "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
    // Mode 1 meets the bar at its close, and every other mode at its open.
    const Num a = this->config->matchingMode == 1 ? bar.close : bar.open;
    if (o.orderType == 0) {
        o.price = o.isBuy ? Base::NO_UP_LIMIT : 0;
        if (o.orderPrice == 0 && !isNoPrice(a)) o.orderPrice = a;
    }
    matchUserOrder(bar, o, a, time);
    if (o.remainQty != 0) {
        this->fillMatchResultTable(o, time, 0, o.remainQty, Cancelled, 0, {}, true);
        o.remainQty = 0;
    }
}

template <class Base, class Bar>
void DepthBarMatcher<Base, Bar>::reset(bool cancelOpen) {
    this->resetOrders(cancelOpen);
    untradedOrderIds.clear();
    // Only the bar's time is zeroed; its prices stay until the next bar.
    currentBar.time = 0;
}

template <class Base, class Bar>
int DepthBarMatcher<Base, Bar>::fillTypeOf(const Order& o, OrderStatus status) {
    // While an id is still tracked, its first fill gives 2 and later fills give 1. Day fills
    // always give 2. Any other status drops the id and gives 3.
    if (status == Accepted) return 0;
    if (status == Filled || status == PartiallyFilled) {
        if (isDayMode) return 2;
        return untradedOrderIds.erase(o.orderId) != 0 ? 2 : 1;
    }
    untradedOrderIds.erase(o.orderId);
    return 3;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
