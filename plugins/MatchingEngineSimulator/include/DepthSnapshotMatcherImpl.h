// Bodies of DepthSnapshotMatcher; included by the files that instantiate it.
#pragma once

#include <string>

#include "DepthSnapshotMatcher.h"
#include "Exceptions.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace depth_rules {

using MatchingEnginePlugin::BAD_QTY;
using MatchingEnginePlugin::OUT_OF_LIMITS;
inline const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";
inline const char* const BAD_TYPE = "order type must be 0, 5 or 6.";

// The fill price of a crossing order: the median of its price, the last price and the level
// price. Without a usable last price the level's own price.
template <class Num>
Num fillPrice(Num price, Num last, Num level) {
    if (last <= 0) return level;
    // After the swap price is at most last; clamping last to the level and taking the larger gives
    // the middle of the three. Example: price 110, last 98, level 100 swap to 98 and 110, 110
    // clamps to 100, and 100 is returned.
    if (price > last) std::swap(price, last);
    if (last > level) last = level;
    return price > last ? price : last;
}

// A level priced 0 is absent and never crosses. A buy crosses a level at or below its price, and a
// sell a level at or above it.
template <class Num>
bool crosses(bool isBuy, Num price, Num level) {
    return level != 0 && (isBuy ? price >= level : price <= level);
}

}  // namespace depth_rules

// entryMatching is set while due orders are handled and cleared while resting orders meet the new
// snapshot, which fillTypeOf reports as fill types 2 and 1. A lastQuoteTime of 0 means no snapshot
// has been taken yet.
template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::insertQuote(Snap& s) {
    this->beforeQuote(s.timestamp);
    this->entryMatching = true;
    // The copy is taken before s is moved from and before matching consumes level quantities.
    if (this->config->queuePositionOn != 0) positionSnapshot = s;
    this->startMatchTime = this->stamp();
    const bool first = this->lastQuoteTime == 0;
    const long long t = s.timestamp;
    // Orders due before this snapshot meet the one in force until now.
    if (!first) matchUnhandledOrders(t);
    this->outTradeDetail();
    this->entryMatching = false;
    // The outgoing snapshot is kept as matching left it, because the extreme-price and
    // consumed-level rules compare against it.
    previousSnapshot = std::move(currentSnapshot);
    currentSnapshot = std::move(s);
    this->lastQuoteTime = t;
    matchWithDurationDataFuture(true, currentSnapshot, t);
    matchWithDurationDataFuture(false, currentSnapshot, t);
    // With no earlier snapshot, waiting orders meet this first one, after the resting orders have
    // matched it.
    if (first) {
        this->entryMatching = true;
        matchUnhandledOrders(t);
    }
    this->outTradeDetail();
}

template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::insertUserOrderInternal(Order& o) {
    using namespace depth_rules;
    this->startMatchTime = this->stamp();
    const long long last = this->lastQuoteTime;
    const bool latencyOff = this->config->latency == NO_LATENCY_MODEL;
    o.lastQuoteTime = last;
    o.effectiveTime = this->effectiveTimeOf(o.orderTime);
    this->entryMatching = true;
    // A cancel request gets only a CancelRejected row; a new order first gets its entrust row,
    // then its Rejected row.
    if (this->symbol.empty()) {
        if (o.orderType == CANCEL_ORDER) {
            this->rejectOrder(o, last, CancelRejected, EMPTY_SYMBOL);
        } else {
            this->outputEntrustInfo(o, last, 0, false);
            this->rejectOrder(o, last, Rejected, EMPTY_SYMBOL);
        }
        return;
    }
    if (o.orderType == CANCEL_ORDER) {
        // The cancel is applied at once when latency is off, or when a snapshot at or after its
        // effective time exists. It then takes the later of those two times. Otherwise it waits
        // for matchUnhandledOrders.
        if (latencyOff || (last != 0 && last >= o.effectiveTime))
            this->cancelUserOrder(o, std::max(last, o.effectiveTime));
        else
            this->pendingCancels.push_back(o);
        return;
    }
    // Refused at intake: it could only fail later, inside every snapshot of the symbol.
    if (o.orderType != 0 && o.orderType != LIMIT_ORDER) {
        this->outputEntrustInfo(o, last, 0, false);
        this->rejectOrder(o, last, Rejected, BAD_TYPE);
        return;
    }
    // In this case the market order is refused at its own effective time, because no quote time
    // exists.
    if (o.orderType == 0 && last == 0 && this->noLatency) {
        this->outputEntrustInfo(o, o.effectiveTime, 0, false);
        this->rejectOrder(o, o.effectiveTime, Rejected, "No quotes are available for this market order. ");
        return;
    }
    // Latency off: any snapshot lets the order match now. No latency: the snapshot must be at or
    // after the effective time. Otherwise it must be strictly later. Example: effective time 1000
    // and last 1000 match now without latency, but wait under a latency model.
    bool now;
    if (latencyOff)
        now = last != 0;
    else if (this->noLatency)
        now = last != 0 && last >= o.effectiveTime;
    else
        now = last > o.effectiveTime;
    if (!now) {
        this->pendingOrders.push_back(o);
        return;
    }
    handleUserOrder(currentSnapshot, o, last, last);
    // Only an open remainder rests. Unbounded market, fill-or-kill and immediate-or-cancel orders
    // leave here with nothing open.
    if (o.remainQty != 0) this->rest(o);
}

template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::handleUserOrder(Snap& snap, Order& o, long long time, long long sessionTime) {
    using namespace depth_rules;
    auto refuse = [&](const char* reason) {
        this->outputEntrustInfo(o, time, nullOf<Num>(), false);
        this->rejectOrder(o, time, Rejected, reason);
    };
    const bool market = o.orderType == 0;
    // Refusals put a null price in the entrust row. The checks run in order: quantity, the
    // handler's limits, trading hours, the snapshot's limits, then the absence of any snapshot.
    if (o.qty <= 0) return refuse(BAD_QTY);
    if (!market && (o.price > this->upLimitPrice || o.price < this->downLimitPrice)) return refuse(OUT_OF_LIMITS);
    if (const char* reason = tradingHoursReason(o, sessionTime)) return refuse(reason);
    // A null or zero limit of the quote is no limit.
    if (!market && ((snap.upLimitPrice > 0 && snap.upLimitPrice < o.price) ||
                    (snap.downLimitPrice > 0 && snap.downLimitPrice > o.price)))
        return refuse(OUT_OF_LIMITS);
    this->startMatchTime = this->stamp();
    if (snap.timestamp == 0)
        return refuse("There are no available quotes earlier than the user order time when dataType is 0 or 1.");
    if (!market && o.orderType != LIMIT_ORDER)
        throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(o.orderType));
    // A market order without any bound walks the whole book and never rests.
    bool unbounded = false;
    // A buy is bounded by the handler's up limit, else a positive snapshot up limit, else
    // lastPriceBound, whose default NO_UP_LIMIT crosses every offer. A sell uses the down limits,
    // else 0, which crosses every nonzero bid.
    if (market) {
        Num bound;
        if (o.isBuy) {
            bound = this->upLimitPrice != Base::NO_UP_LIMIT ? this->upLimitPrice
                    : snap.upLimitPrice > 0                 ? snap.upLimitPrice
                                                            : lastPriceBound(snap.lastPrice);
            unbounded = bound == Base::NO_UP_LIMIT;
        } else {
            bound = this->downLimitPrice > 0 ? this->downLimitPrice : snap.downLimitPrice > 0 ? snap.downLimitPrice : 0;
            unbounded = bound == 0;
        }
        o.price = bound;
        o.orderPrice = unbounded ? 0 : bound;
    }
    bool touched = false;
    // The dry run changes only copies, so the real levels are consumed only when the probe shows a
    // full fill. Otherwise the whole quantity is cancelled without any fill.
    if (o.timeInForce == 1) {
        this->outputEntrustInfo(o, time, 0, true);
        // Fill-or-kill: a dry run on copies decides.
        Snap trial = snap;
        Order probe = o;
        matchLimitOrderByCurrentBook(trial, time, probe, touched, false);
        if (probe.remainQty == 0) {
            matchLimitOrderByCurrentBook(snap, time, o, touched, true);
        } else if (o.remainQty != 0) {
            this->fillMatchResultTable(o, time, 0, o.remainQty, Cancelled, 0, {}, true);
            o.remainQty = 0;
        }
        return;
    }
    if (this->config->acceptedRowsOn) this->fillMatchResultTable(o, time, 0, 0, Accepted, 0, {}, true);
    matchLimitOrderByCurrentBook(snap, time, o, touched, true);
    // Any other nonzero timeInForce, and any unbounded market order, cancels whatever the walk
    // left, so only bounded orders without a time-in-force rest.
    if ((o.timeInForce != 0 || unbounded) && o.remainQty != 0) {
        this->fillMatchResultTable(o, time, 0, o.remainQty, Cancelled, 0, {}, true);
        o.remainQty = 0;
    }
}

template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::matchLimitOrderByCurrentBook(Snap& snap, long long time, Order& o,
                                                                    bool& touched, bool output) {
    // levelsOf takes offers for a buy and bids for a sell.
    LevelView<Num> side = levelsOf(snap, o.isBuy);
    // The walk goes best first and stops at the first level that does not cross. Fills subtract
    // from the snapshot's own quantities, so later orders on the same snapshot see less. Example:
    // a buy of 10 at 101 against offers 100x4, 101x3, 102x5 fills 4 and 3, stops at 102, and keeps
    // 3 open.
    for (int k = 0; k < side.count && o.remainQty > 0; ++k) {
        if (!depth_rules::crosses(o.isBuy, o.price, side.price[k])) break;
        const Num available = side.qty[k];
        // A null, negative or empty level offers nothing.
        if (available <= 0) continue;
        const Num fill = std::min(o.remainQty, available);
        touched = true;
        if (output) {
            this->endMatchTime = this->stamp();
            // With output off, as in the fill-or-kill probe, only quantities change and no row is
            // written.
            this->fillMatchResultTable(o, time, depth_rules::fillPrice(o.price, snap.lastPrice, side.price[k]), fill,
                                       fill == o.remainQty ? Filled : PartiallyFilled, 0, {}, true);
        }
        o.remainQty -= fill;
        side.qty[k] -= fill;
    }
}

template <class Base, class Snap>
bool DepthSnapshotMatcher<Base, Snap>::matchWithQty(bool useBookRatio, Num& available, Num price,
                                                    typename Book::iterator& it, Book& book, bool& touched,
                                                    long long time) {
    if (it == book.end()) return true;
    Num& remain = it->second.remainQty;
    // The fill is capped by ratioQty's share of available, which here is a reference into a
    // snapshot or the shared total. The cap drains that total for the orders after this one.
    const Num fill = std::min(remain, this->ratioQty(available, useBookRatio));
    if (fill <= 0) return false;
    touched = true;
    remain -= fill;
    available -= fill;
    this->endMatchTime = this->stamp();
    this->fillMatchResultTable(it->first, time, price, fill, remain == 0 ? Filled : PartiallyFilled, 0, {}, true);
    // Returns false when nothing was filled or the order stays open, so the caller tries its next
    // rule on the same order.
    if (remain != 0) return false;
    it = book.erase(it);
    return true;
}

template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::matchWithDurationDataFuture(bool isBuy, Snap& snap, long long time) {
    Book& book = this->bookOf(isBuy);
    // The opposite side's total is shared by the last-price and extreme rules and by every order
    // of the walk, so it shrinks as the orders fill.
    Num& volume = isBuy ? snap.totalOfferQty : snap.totalBidQty;
    const Num last = snap.lastPrice;
    const int mode = this->config->matchingMode;
    auto it = book.begin();
    while (it != book.end()) {
        bool touched = false;
        const Num price = it->first.price;
        // Last-price rule: only a real last price trades.
        if (last > 0 && (isBuy ? price >= last : price <= last)) {
            // The last-price fill is priced at the last price, while the low/high and extreme
            // rules fill at the order's own price.
            if (matchWithQty(false, volume, last, it, book, touched, time)) continue;
        }
        if (cryptoModes && mode == 3) {
            const Num extreme = isBuy ? snap.lowPrice : snap.highPrice;
            if (extreme > 0 && (isBuy ? price >= extreme : price <= extreme)) {
                if (matchWithQty(false, volume, price, it, book, touched, time)) continue;
            }
        }
        // The walk runs on a copy because the book key is const; the open quantity is written back
        // to the mapped value.
        Order copy = it->first;
        copy.remainQty = it->second.remainQty;
        matchLimitOrderByCurrentBook(snap, time, copy, touched, true);
        it->second.remainQty = copy.remainQty;
        if (copy.remainQty == 0) {
            it = book.erase(it);
            continue;
        }
        // Extreme-price rule: a new low (high) at or beyond the order's price traded there.
        if (!cryptoModes || mode == 1) {
            const Num now = isBuy ? snap.lowPrice : snap.highPrice;
            const Num before = isBuy ? previousSnapshot.lowPrice : previousSnapshot.highPrice;
            // Example: a buy at 100 whose previous low was 101 and current low 99 fills at 100.
            const bool moved = now > 0 && before > 0 && (isBuy ? now < before && now <= price : now > before && now >= price);
            if (moved && matchWithQty(false, volume, price, it, book, touched, time)) continue;
        }
        // Consumed-level rule: the own side's best level at or beyond the price was taken away.
        // A futures side that empties has a best price of 0; crypto needs a level in both snapshots.
        LevelView<Num> before = levelsOf(previousSnapshot, !isBuy);
        LevelView<Num> now = levelsOf(snap, !isBuy);
        if (before.count > 0 && (now.count > 0 || !cryptoModes) && before.price[0] != 0) {
            const Num was = before.price[0], is = now.count > 0 ? now.price[0] : Num(0);
            // Example: a buy at 100 whose side's previous best bid was 100 and is now 99 counts as
            // consumed. It fills from the previous snapshot's best-level quantity, which this
            // drains.
            const bool consumed = isBuy ? (was <= price && is < was) : (was >= price && is > was);
            if (consumed && matchWithQty(true, before.qty[0], price, it, book, touched, time)) continue;
        }
        // An order that got something but stays open lets the walk move on to the next one.
        if (!touched) break;
        ++it;
    }
}

template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::matchUnhandledOrders(long long t) {
    const bool latencyOff = this->config->latency == NO_LATENCY_MODEL;
    // With the gate closed, orders keep waiting, but cancels due by t still apply below.
    if (sessionGateOpen(t)) {
        while (!this->pendingOrders.empty()) {
            Order& o = this->pendingOrders.front();
            // Before an order due strictly before t, the cancels due before that order apply
            // first, keeping the two in time order. With latency off, orders not yet due are also
            // handled; otherwise the first such order stops the loop.
            if (o.effectiveTime < t) {
                while (!this->pendingCancels.empty() && this->pendingCancels.front().effectiveTime < o.effectiveTime) {
                    this->cancelUserOrder(this->pendingCancels.front(), t);
                    this->pendingCancels.pop_front();
                }
            } else if (!latencyOff) {
                break;
            }
            // Called from insertQuote before the swap, so currentSnapshot is still the snapshot
            // that was in force until t.
            handleUserOrder(currentSnapshot, o, t, t);
            if (o.remainQty != 0) this->rest(o);
            this->pendingOrders.pop_front();
        }
    }
    while (!this->pendingCancels.empty() && this->pendingCancels.front().effectiveTime <= t) {
        this->cancelUserOrder(this->pendingCancels.front(), t);
        this->pendingCancels.pop_front();
    }
}

template <class Base, class Snap>
void DepthSnapshotMatcher<Base, Snap>::reset(bool cancelOpen) {
    this->resetOrders(cancelOpen);
    // A zero timestamp makes handleUserOrder refuse orders against this snapshot until a new one
    // replaces it.
    currentSnapshot.timestamp = 0;
}

template <class Base, class Snap>
bool DepthSnapshotMatcher<Base, Snap>::positionOf(bool isBuy, Num price, typename Base::Position& p) {
    if (this->config->queuePositionOn == 0) return false;
    p = typename Base::Position{};
    // The untouched copy is read, so fills already made against the current snapshot do not shift
    // positions. Example: a buy at 100 with bids 101x5, 100x3 and 99x2 gives better 5 over 1
    // level, at price 3 and worse 2.
    LevelView<Num> own = levelsOf(positionSnapshot, !isBuy);
    for (int i = 0; i < own.count; ++i) {
        const Num level = own.price[i];
        if (level == 0) continue;
        if (level == price) {
            p.atPrice += own.qty[i];
        } else if (isBuy ? level > price : level < price) {
            p.better += own.qty[i];
            ++p.betterLevels;
        } else {
            p.worse += own.qty[i];
        }
    }
    return true;
}

template <class Base, class Snap>
int DepthSnapshotMatcher<Base, Snap>::fillTypeOf(const Order&, OrderStatus status) {
    // Fill type 2 marks fills made while entryMatching is set (arriving or due orders), and 1
    // marks resting orders matched by a new snapshot. Every other non-accepted status gives 3.
    if (status == Accepted) return 0;
    if (status == Filled || status == PartiallyFilled) return this->entryMatching ? 2 : 1;
    return 3;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
