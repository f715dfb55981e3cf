// Bond order intake and matching: acceptance checks, latency, the walks over the current quote,
// and the per-quote sequence with its trade-data passes.
#include <algorithm>
#include <climits>

#include "Exceptions.h"
#include "XBond/XBondHandler.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

const char* const NO_QUOTES = "There are no available quotes earlier than the user order time when dataType is 0 or 1.";
const char* const EMPTY_SYMBOL = "The symbol for the user order must not be empty.";
const char* const NO_MARKET_QUOTES = "No quotes are available for this market order. ";
const char* const WRONG_TYPE = "appendMsg:: UserOrder wrong order Type ";

// One side of a quote as the walks see it.
struct Side {
    // The four references point into one side's vectors of a snapshot and are indexed together by
    // level, so a walk that lowers qtys changes the quote that later walks and later orders in the
    // same snapshot see.
    std::vector<long long>& prices;
    std::vector<long long>& qtys;
    std::vector<int>& settlTypes;
    std::vector<QuorinString>& parties;

    size_t size() const { return prices.size(); }
    // Gives an empty string when the side holds fewer parties than levels, as it does when no
    // counterparties were read for the quote; handleQuote reads them only for CFFEX.
    QuorinString party(size_t i) const { return i < parties.size() ? parties[i] : QuorinString(); }
};

// A buy walks the asks and a sell the bids; own flips isBuy to reach the order's own side of the
// same snapshot.
Side opposite(XBondSnapshotExtraInfo& s, bool isBuy) {
    return isBuy ? Side{s.askPrices, s.askQtys, s.askSettlTypes, s.askParties}
                 : Side{s.bidPrices, s.bidQtys, s.bidSettlTypes, s.bidParties};
}
Side own(XBondSnapshotExtraInfo& s, bool isBuy) { return opposite(s, !isBuy); }

// A buy crosses an ask at or below its price, a sell a bid at or above it.
bool crosses(bool isBuy, long long orderPrice, long long levelPrice) {
    // For example, a buy at 100 crosses asks of 99 and 100 but not 101, and a sell at 100 crosses
    // bids of 100 and 101 but not 99.
    return isBuy ? levelPrice <= orderPrice : levelPrice >= orderPrice;
}

// The first level of the side with the settlement type and a price, or -1.
long firstLevelOfType(const Side& side, int settlType) {
    // Unlike the matching walks, a zero price here does not end the search; such a level is
    // skipped. A side with no level of the type gives -1, which callers test with >= 0.
    for (size_t i = 0; i < side.size(); ++i)
        if (side.settlTypes[i] == settlType && side.prices[i] != 0) return static_cast<long>(i);
    return -1;
}

// The level quantity is scaled by the matching ratio and truncated toward zero, then capped at
// what the order still needs. For example, a level of 300000 with ratio 0.5 and 200000 remaining
// gives min(150000, 200000) = 150000.
long long takeable(long long levelQty, double ratio, long long remain) {
    return std::min(static_cast<long long>(static_cast<double>(levelQty) * ratio), remain);
}

}  // namespace

XBondSnapshotHandler::XBondSnapshotHandler(const std::string& symbol, Config* config, const OutputTableList& tables,
                                           const XBondExtraConfig& xbondConfig, bool isCFFEX,
                                           ExtraType::MESExtraConfig& extraConfig)
    : XBondHandler(symbol, config, tables, xbondConfig, isCFFEX, extraConfig) {
    currentSnapshot.trades.tradeQty.reserve(500);
    currentSnapshot.trades.tradeSettlType.reserve(500);
    currentSnapshot.trades.tradeYield.reserve(500);
}

XBondSnapshotHandler::~XBondSnapshotHandler() = default;

XSHEXBondSnapshotHandler::XSHEXBondSnapshotHandler(const std::string& symbol, const std::string&, Config* config,
                                                   const OutputTableList& tables, const XBondExtraConfig& xbondConfig,
                                                   bool isCFFEX, ExtraType::MESExtraConfig& extraConfig)
    : XBondSnapshotHandler(symbol, config, tables, xbondConfig, isCFFEX, extraConfig) {}

XSHEXBondSnapshotHandler::~XSHEXBondSnapshotHandler() = default;

// ---- order intake ----

std::string XSHEXBondSnapshotHandler::checkOrder(const XBondUserOrderExtraInfo& order) const {
    // An empty string means the order passes; otherwise the first failing reason is returned,
    // tested in order: quantity, price limits, then lot rules. Market types skip the limit check
    // because their price is replaced before matching.
    if (order.qty <= 0) return BAD_QTY;
    if (!isXBondMarketType(order.orderType) && (order.price > upLimitPrice || order.price < downLimitPrice))
        return OUT_OF_LIMITS;
    bool lotOk;
    // For example, on CFFEX any sell passes and a buy needs a multiple of 100. With tradeInLots,
    // 150000 passes, while 120000 (not a multiple of 50000) and 50000 (below 100000) fail.
    // Otherwise only multiples of 10000000 pass.
    if (isCFFEX)
        lotOk = !order.isBuy || order.qty % 100 == 0;
    else if (tradeInLots)
        lotOk = order.qty >= 100000 && order.qty % 50000 == 0;
    else
        lotOk = order.qty >= 10000000 && order.qty % 10000000 == 0;
    return lotOk ? "" : BAD_QTY;
}

void XSHEXBondSnapshotHandler::handleUserOrder(XBondSnapshotExtraInfo& snapshot, XBondUserOrderExtraInfo& order,
                                               long long time) {
    std::string reason = checkOrder(order);
    // A snapshot timestamp of 0 means no quote has been taken yet (reset also sets it to 0), so
    // even a valid order is refused.
    if (reason.empty() && snapshot.timestamp == 0) reason = NO_QUOTES;
    if (!reason.empty()) {
        // With immediate confirmation, insertUserOrderInternal has already written the entrust
        // record, so it is not written a second time here.
        if (!immediateOrderConfirmation) outputEntrustInfo(order, time, LLONG_MIN, false);
        rejectOrder(order, time, Rejected, reason);
        return;
    }
    startMatchTime = stamp();
    // A market order gets the extreme price for its side before matching. XBOND_MARKET may later
    // set it to 0, and XBOND_MARKET_TO_LIMIT may replace it with a real price.
    if (isXBondMarketType(order.orderType)) order.price = order.isBuy ? LLONG_MAX : 0;
    matchOrderByCurrentBook(snapshot, order, time);
}

// Trade details are flushed after each single order. insertQuote flushes on its own.
void XBondSnapshotHandler::insertUserOrder(XBondUserOrderExtraInfo& order) {
    insertUserOrderInternal(order);
    outTradeDetail();
}

void XBondSnapshotHandler::insertUserOrderInternal(XBondUserOrderExtraInfo& order) {
    startMatchTime = stamp();
    // arrivalQuoteTime records the last quote seen at arrival. The effective time is the timestamp
    // plus the configured latency, so 1000 with latency 5 becomes 1005, and it is left unchanged
    // when no latency model is set.
    order.arrivalQuoteTime = lastQuoteTime;
    arrivalPhase = true;
    const bool latencyNone = config->latency == NO_LATENCY_MODEL;
    order.effectiveTime =
        latencyNone ? order.timestamp : order.timestamp + static_cast<unsigned int>(config->latency);
    const bool isCancel = order.orderType == XBOND_CANCEL;
    // With an empty symbol, a cancel gets CancelRejected and no entrust record, while any other
    // order gets an entrust record and then Rejected, both at the last quote time.
    if (symbol.empty()) {
        if (isCancel) {
            rejectOrder(order, lastQuoteTime, CancelRejected, EMPTY_SYMBOL);
        } else {
            outputEntrustInfo(order, lastQuoteTime, 0, false);
            rejectOrder(order, lastQuoteTime, Rejected, EMPTY_SYMBOL);
        }
        return;
    }
    // Refused here rather than when handled: a waiting order of an unknown type would otherwise
    // stop every later quote of the symbol.
    if (!isCancel && !isMatchedXBondType(order.orderType)) {
        if (!immediateOrderConfirmation) outputEntrustInfo(order, lastQuoteTime, 0, false);
        rejectOrder(order, lastQuoteTime, Rejected, WRONG_TYPE + std::to_string(order.orderType));
        return;
    }
    // Under noLatency, a market order that arrives before any quote cannot wait for one, so it is
    // refused at its own effective time.
    if (isXBondMarketType(order.orderType) && lastQuoteTime == 0 && noLatency) {
        outputEntrustInfo(order, order.effectiveTime, 0, false);
        rejectOrder(order, order.effectiveTime, Rejected, NO_MARKET_QUOTES);
        return;
    }
    if (isCancel) {
        // A cancel runs now if cancels are immediate, if there is no latency model, or if a quote
        // at or after its effective time has already arrived; it is stamped with the later of the
        // two times. Otherwise it waits in unhandledCancels for matchUnhandledOrders.
        if (immediateCancel || latencyNone || (lastQuoteTime != 0 && lastQuoteTime >= order.effectiveTime))
            cancelUserOrder(order, std::max(lastQuoteTime, order.effectiveTime));
        else
            unhandledCancels.push_back(order);
        return;
    }
    if (immediateOrderConfirmation) outputEntrustInfo(order, std::max(lastQuoteTime, order.effectiveTime), 0, false);
    bool now;
    // For example, under noLatency an order with effective time equal to the last quote's is
    // handled now. With a latency model the same order waits for the next quote, because the
    // comparison is strict. With no latency model, any order after the first quote is handled at
    // once.
    if (latencyNone && lastQuoteTime != 0)
        now = true;
    else if (noLatency)
        now = order.effectiveTime <= lastQuoteTime;
    else
        now = order.effectiveTime < lastQuoteTime;
    if (!now) {
        // A queued leg clears its flag; isCompleteOrder then finds the other leg through the book
        // or through unhandledOrders instead of through this flag.
        order.siblingPending = false;
        unhandledOrders.push_back(order);
        return;
    }
    // The order matches against the snapshot held now, stamped with its time, and whatever is left
    // rests in the book.
    handleUserOrder(currentSnapshot, order, lastQuoteTime);
    restOrder(order);
}

void XBondSnapshotHandler::restOrder(XBondUserOrderExtraInfo& order) {
    // An order with nothing left is not booked; this includes one whose remainder cancelRemainder
    // zeroed. The queue ahead is stored as the own-side quantity at the order's exact price and
    // settlement type in the current snapshot.
    if (order.remainQty == 0) return;
    order.siblingPending = false;
    bookOf(order.isBuy).emplace(order, OrderRemainInfo{order.remainQty, ownSideQtyAt(currentSnapshot, order)});
}

long long XBondSnapshotHandler::levelQtyAt(const std::vector<long long>& prices, const std::vector<long long>& qtys,
                                           const std::vector<int>& settlTypes, long long price, int settlType) {
    // Returns the quantity of the first level with exactly this price and settlement type, or 0
    // when there is none, so an order priced between levels has no queue ahead.
    for (size_t i = 0; i < prices.size(); ++i)
        if (prices[i] == price && settlTypes[i] == settlType) return qtys[i];
    return 0;
}

long long XBondSnapshotHandler::ownSideQtyAt(const XBondSnapshotExtraInfo& s,
                                             const XBondUserOrderExtraInfo& order) const {
    return order.isBuy ? levelQtyAt(s.bidPrices, s.bidQtys, s.bidSettlTypes, order.price, order.settlType)
                       : levelQtyAt(s.askPrices, s.askQtys, s.askSettlTypes, order.price, order.settlType);
}

void XBondSnapshotHandler::reset(bool cancelOpen) {
    // With cancelOpen, each waiting order and each resting entry gets a Cancelled record for its
    // remaining quantity at the last quote time, before everything is cleared. Waiting cancels are
    // dropped without a record.
    if (cancelOpen) {
        for (const XBondUserOrderExtraInfo& o : unhandledOrders)
            fillMatchResultTable(o, lastQuoteTime, 0.0, o.remainQty, Cancelled, LLONG_MIN, "", QuorinString(), true);
        for (XBondBook* book : {&buyOrders, &sellOrders})
            for (const auto& e : *book)
                fillMatchResultTable(e.first, lastQuoteTime, 0.0, e.second.remainQty, Cancelled, LLONG_MIN, "",
                                     QuorinString(), true);
    }
    outTradeDetail();
    unhandledOrders.clear();
    unhandledCancels.clear();
    buyOrders.clear();
    sellOrders.clear();
    lastQuoteTime = 0;
    currentSnapshot.timestamp = 0;
    startMatchTime = endMatchTime = 0;
    // LLONG_MAX stands for no upper limit, the same value limitPair gives for a limit of 0.
    upLimitPrice = LLONG_MAX;
    downLimitPrice = noDownLimit;
}

// ---- matching against the current quote ----

long long XBondSnapshotHandler::roundToLot(long long qty, bool isBuy) const {
    // For example, with tradeInLots 180000 rounds down to 150000 and 90000 rounds to 0. Without
    // lots, 25000000 becomes 20000000. On CFFEX only buys round, to hundreds.
    if (isCFFEX) return isBuy ? qty / 100 * 100 : qty;
    if (tradeInLots) return qty < 100000 ? 0 : qty / 50000 * 50000;
    return qty / 10000000 * 10000000;
}

bool XBondSnapshotHandler::isCompleteOrder(const XBondUserOrderExtraInfo& order) const {
    // Decides whether a fill that takes all remaining quantity counts as Filled. It does not while
    // the other leg is pending, while a leg with the same orderId on the other side rests in the
    // book, or while such a leg still waits and would pass checkOrder.
    if (order.siblingPending) return false;
    if (!order.twoSided) return true;
    const XBondBook& other = order.isBuy ? sellOrders : buyOrders;
    auto sameId = [&](const XBondUserOrderExtraInfo& o) { return o.orderId == order.orderId && o.isBuy != order.isBuy; };
    if (std::any_of(other.begin(), other.end(), [&](const auto& e) { return sameId(e.first); })) return false;
    // A waiting leg that will be refused leaves nothing open: this fill is the order's last.
    return std::none_of(unhandledOrders.begin(), unhandledOrders.end(),
                        [&](const XBondUserOrderExtraInfo& o) { return sameId(o) && checkOrder(o).empty(); });
}

void XBondSnapshotHandler::matchLimitOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot, long long time,
                                                        XBondUserOrderExtraInfo& order, bool priceAtOrder,
                                                        bool& tookQuantity, long long queueAhead, bool apply) {
    Side side = opposite(snapshot, order.isBuy);
    const double ratio = config->orderBookMatchingRatio;
    // The walk stops at the first zero price or the first level that no longer crosses. Levels of
    // another settlement type are skipped but do not stop it, so the levels are taken in the order
    // the quote lists them.
    for (size_t i = 0; i < side.size() && order.remainQty != 0; ++i) {
        if (side.prices[i] == 0 || !crosses(order.isBuy, order.price, side.prices[i])) break;
        if (side.settlTypes[i] != order.settlType) continue;
        long long q = takeable(side.qtys[i], ratio, order.remainQty);
        // tookQuantity is set from the amount before rounding, so it can be true even when lot
        // rounding then leaves nothing to fill.
        if (q != 0) tookQuantity = true;
        q = roundToLot(q, order.isBuy);
        if (q <= 0) continue;
        // With apply false, the remaining quantity still falls but the quote and the result table
        // are untouched. Fill-or-kill uses this to test whether the order can fill in full.
        if (apply) {
            const int status = q == order.remainQty && isCompleteOrder(order) ? Filled : PartiallyFilled;
            // Resting orders (priceAtOrder) fill at their own price, while incoming ones fill at
            // the level's price.
            const long long fillPrice = priceAtOrder ? order.price : side.prices[i];
            endMatchTime = stamp();
            fillMatchResultTable(order, time, fillPrice / static_cast<double>(XBOND_PRICE_SCALE), q, status,
                                 queueAhead, "", side.party(i), true);
            side.qtys[i] -= q;
        }
        order.remainQty -= q;
    }
}

void XBondSnapshotHandler::matchMarketOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot, long long time,
                                                         XBondUserOrderExtraInfo& order, long long& lastFillPrice,
                                                         bool apply, long long queueAhead) {
    Side side = opposite(snapshot, order.isBuy);
    const double ratio = config->orderBookMatchingRatio;
    // No price test here: only a zero price ends the walk. lastFillPrice ends up as the price of
    // the last level that gave a fill, and stays 0 if none did.
    for (size_t i = 0; i < side.size() && order.remainQty != 0; ++i) {
        if (side.prices[i] == 0) break;
        if (side.settlTypes[i] != order.settlType) continue;
        const long long q = roundToLot(takeable(side.qtys[i], ratio, order.remainQty), order.isBuy);
        if (q <= 0) continue;
        lastFillPrice = side.prices[i];
        if (apply) {
            const int status = q == order.remainQty && isCompleteOrder(order) ? Filled : PartiallyFilled;
            endMatchTime = stamp();
            fillMatchResultTable(order, time, side.prices[i] / static_cast<double>(XBOND_PRICE_SCALE), q, status,
                                 queueAhead, "", side.party(i), true);
        }
        side.qtys[i] -= q;
        order.remainQty -= q;
    }
}

void XSHEXBondSnapshotHandler::matchOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot,
                                                       XBondUserOrderExtraInfo& order, long long time) {
    // The queue ahead is taken before any matching and is passed into each record the order
    // produces.
    const long long queueAhead = ownSideQtyAt(snapshot, order);
    auto accept = [&] {
        if (!immediateOrderConfirmation) outputEntrustInfo(order, time, queueAhead, true);
    };
    // Reports the unfilled rest as Cancelled and zeroes remainQty, so restOrder books nothing
    // afterwards. The flag is passed through as the record's last argument.
    auto cancelRemainder = [&](bool queueFlag) {
        if (order.remainQty == 0) return;
        fillMatchResultTable(order, time, 0.0, order.remainQty, Cancelled, queueAhead, "", QuorinString(), queueFlag);
        order.remainQty = 0;
    };
    bool tookQuantity = false;
    switch (order.orderType) {
        case XBOND_LIMIT:
        case XBOND_LIMIT_IOC:
            accept();
            matchLimitOrderByCurrentBook(snapshot, time, order, false, tookQuantity, queueAhead, true);
            // An IOC order cancels what the walk left. A plain limit keeps its remainder so the
            // caller can rest it.
            if (order.orderType == XBOND_LIMIT_IOC) cancelRemainder(true);
            return;
        case XBOND_FILL_OR_KILL: {
            accept();
            // The trial runs on a copy with apply false, which leaves the quote untouched, so the
            // real walk sees the same quantities. For example, wanting 300000 against 200000
            // available leaves 100000 in the trial, so the whole order is cancelled.
            XBondUserOrderExtraInfo trial = order;
            matchLimitOrderByCurrentBook(snapshot, time, trial, false, tookQuantity, queueAhead, false);
            if (trial.remainQty != 0)
                cancelRemainder(true);
            else
                matchLimitOrderByCurrentBook(snapshot, time, order, false, tookQuantity, queueAhead, true);
            return;
        }
        case XBOND_MARKET: {
            // A market order needs at least one opposite level of its settlement type with a
            // non-zero price. Without one, its price is set to 0, the entrust record is written,
            // and the whole quantity is cancelled with the flag false.
            if (firstLevelOfType(opposite(snapshot, order.isBuy), order.settlType) >= 0) {
                accept();
                long long lastFillPrice = 0;
                matchMarketOrderByCurrentBook(snapshot, time, order, lastFillPrice, true, queueAhead);
                cancelRemainder(true);
            } else {
                order.price = 0;
                if (!immediateOrderConfirmation) outputEntrustInfo(order, time, queueAhead, true);
                cancelRemainder(false);
            }
            return;
        }
        case XBOND_MARKET_TO_LIMIT: {
            accept();
            long long lastFillPrice = 0;
            // After filling what it can, the rest becomes a limit at the last fill price, or, if
            // nothing filled, at the first own-side level of its type. With neither, it is
            // cancelled. A converted order with quantity left is then rested by the caller as a
            // limit.
            matchMarketOrderByCurrentBook(snapshot, time, order, lastFillPrice, true, queueAhead);
            Side mine = own(snapshot, order.isBuy);
            const long ownLevel = firstLevelOfType(mine, order.settlType);
            if (lastFillPrice != 0 || ownLevel >= 0) {
                order.orderType = XBOND_LIMIT;
                order.price = order.enteredPrice = lastFillPrice != 0 ? lastFillPrice : mine.prices[ownLevel];
            } else {
                cancelRemainder(true);
            }
            return;
        }
        default:
            throw RuntimeException(WRONG_TYPE + std::to_string(order.orderType));
    }
}

// ---- the per-quote sequence ----

void XBondSnapshotHandler::insertQuote(const XBondSnapshotExtraInfo& snapshot) {
    // The quote is copied into queueSnapshot only while queue positions are on.
    if (config->queuePositionOn != 0) queueSnapshot = snapshot;
    startMatchTime = stamp();
    // For a symbol already quoted, waiting orders due before this quote are handled against the
    // previous snapshot first. Then the new quote replaces it and resting orders match against its
    // trades and levels. For a first quote there is no previous snapshot, so waiting orders are
    // handled only after it is in place.
    const bool seenBefore = lastQuoteTime != 0;
    arrivalPhase = true;
    if (seenBefore) matchUnhandledOrders(snapshot.timestamp);
    outTradeDetail();
    currentSnapshot = snapshot;
    arrivalPhase = false;
    // lastQuoteTime advances before resting orders match, so orders inserted during the matching
    // that follows compare against this quote.
    lastQuoteTime = snapshot.timestamp;
    matchRemainedOrders(snapshot.timestamp);
    if (!seenBefore) {
        arrivalPhase = true;
        matchUnhandledOrders(snapshot.timestamp);
    }
    outTradeDetail();
}

void XBondSnapshotHandler::matchUnhandledOrders(long long time) {
    const bool latencyNone = config->latency == NO_LATENCY_MODEL;
    // The front order is handled when its effective time is before the quote, but a waiting cancel
    // with an earlier effective time runs first. Otherwise, with a latency model the loop stops
    // and the order waits; with none, every waiting order is handled now.
    while (!unhandledOrders.empty()) {
        XBondUserOrderExtraInfo& o = unhandledOrders.front();
        if (o.effectiveTime < time) {
            if (!unhandledCancels.empty() && unhandledCancels.front().effectiveTime < o.effectiveTime) {
                XBondUserOrderExtraInfo request = unhandledCancels.front();
                unhandledCancels.pop_front();
                cancelUserOrder(request, time);
                continue;
            }
        } else if (!latencyNone) {
            break;
        }
        // The order is copied before pop_front, since the reference o dies with the list entry.
        XBondUserOrderExtraInfo order = o;
        unhandledOrders.pop_front();
        handleUserOrder(currentSnapshot, order, time);
        restOrder(order);
    }
    // Cancels still waiting with effective time at or before the quote run after the orders.
    while (!unhandledCancels.empty() && unhandledCancels.front().effectiveTime <= time) {
        XBondUserOrderExtraInfo request = unhandledCancels.front();
        unhandledCancels.pop_front();
        cancelUserOrder(request, time);
    }
}

void XBondSnapshotHandler::matchRemainedOrders(long long time) {
    std::vector<int> passed;
    // In matching mode 2, a trade pass for settlement type 0 runs first, and type 0 is then marked
    // done so the per-type passes do not fill against those trades again.
    if (config->matchingMode == 2) {
        matchWithDurationDataMode2(currentSnapshot, time, 0);
        // Each trade fills resting orders once: the per-type passes below skip type 0.
        passed.push_back(0);
    }
    // The trade passes run before the level walks, and the buy book walks before the sell book.
    matchWithDurationDataMode3(currentSnapshot, time, std::move(passed));
    matchRemainedOrders(buyOrders, time);
    matchRemainedOrders(sellOrders, time);
}

void XBondSnapshotHandler::matchRemainedOrders(XBondBook& book, long long time) {
    // Each resting order with quantity left matches at its own price against the current levels,
    // with its stored queue ahead. Entries left at zero are erased, whether this walk or an
    // earlier trade pass emptied them.
    for (auto it = book.begin(); it != book.end();) {
        if (it->second.remainQty != 0) {
            XBondUserOrderExtraInfo order = it->first;
            order.remainQty = it->second.remainQty;
            bool tookQuantity = false;
            matchLimitOrderByCurrentBook(currentSnapshot, time, order, true, tookQuantity, it->second.extraValue, true);
            it->second.remainQty = order.remainQty;
        }
        if (it->second.remainQty == 0)
            it = book.erase(it);
        else
            ++it;
    }
}

void XBondSnapshotHandler::matchWithDurationDataMode3(XBondSnapshotExtraInfo& snapshot, long long time,
                                                      std::vector<int> done) {
    TradeInfo& trades = snapshot.trades;
    const size_t n = trades.tradePrice.size();
    // A pass runs once for each settlement type, starting from that type's first trade. For
    // example, trade types [1, 2, 1] give a type-1 pass from cursor 0 and a type-2 pass from
    // cursor 1.
    for (size_t k = 0; k < n; ++k) {
        const int type = trades.tradeSettlType[k];
        if (std::find(done.begin(), done.end(), type) != done.end()) continue;
        done.push_back(type);
        trades.cursor = k;
        matchWithDurationDataMode2(snapshot, time, type);
    }
    // The cursor is left past the last trade, so later getSkipQty calls count every trade.
    trades.cursor = n;
}

// State of one trade-data pass over one book, carried from trade to trade.
struct XBondSnapshotHandler::TradePass {
    // position is the book entry being filled. levelPrice is the price of its level. filledAtLevel
    // is what user orders at that level have taken. consumed is the trade quantity already counted
    // against the level's queue and fills.
    XBondBook::iterator position;
    long long levelPrice = 0;
    long long filledAtLevel = 0;
    long long consumed = 0;
};

void XBondSnapshotHandler::matchWithDurationDataMode2(XBondSnapshotExtraInfo& snapshot, long long time,
                                                      int settlType) {
    TradeInfo& trades = snapshot.trades;
    const size_t n = trades.tradePrice.size();
    // Each book gets its own state, starting at its first entry. The sell book starts at the
    // cursor, the buy book at the first trade, and only trades of this settlement type are fed in.
    auto pass = [&](XBondBook& book, size_t from) {
        if (book.empty()) return;
        TradePass state;
        state.position = book.begin();
        state.levelPrice = state.position->first.price;
        for (size_t k = from; k < n && state.position != book.end(); ++k) {
            trades.cursor = k;
            if (trades.tradeSettlType[k] != settlType) continue;
            long long tradeQty = trades.tradeQty[k];
            matchForTradeData(state, book, trades, trades.tradePrice[k], tradeQty, settlType, time);
        }
    };
    pass(sellOrders, trades.cursor);
    pass(buyOrders, 0);
    trades.cursor = n;
    // After the passes, each entry of the type has its queue ahead lowered by the quantity traded
    // at or better than its price. The walk over a book stops at the first such entry with nothing
    // to skip.
    for (XBondBook* book : {&sellOrders, &buyOrders}) {
        for (auto& e : *book) {
            if (e.first.settlType != settlType) continue;
            const long long skip = getSkipQty(trades, e.first);
            if (skip == 0) break;
            e.second.extraValue -= skip;
        }
    }
}

void XBondSnapshotHandler::matchForTradeData(TradePass& pass, XBondBook& book, const TradeInfo& trades,
                                             long long price, long long& tradeQty, int settlType, long long time) {
    // tradeQty is shared with the caller, so what this book takes is gone from the trade for the
    // rest of this call. A cursor past the end, or a spent trade, does nothing.
    if (trades.cursor >= trades.tradePrice.size() || tradeQty == 0) return;
    while (pass.position != book.end()) {
        const XBondUserOrderExtraInfo& order = pass.position->first;
        OrderRemainInfo& remain = pass.position->second;
        if (order.settlType != settlType) {
            ++pass.position;
            continue;
        }
        const bool isBuy = order.isBuy;
        // On reaching a new price level, the fills there restart at 0, and consumed starts from
        // the earlier trades at or better than that price.
        if (order.price != pass.levelPrice) {
            pass.levelPrice = order.price;
            pass.filledAtLevel = 0;
            pass.consumed = getSkipQty(trades, order);
            // A trade at a better price reached this level after the entries before it took their part.
            if (isBuy ? price < order.price : price > order.price)
                pass.consumed += trades.tradeQty[trades.cursor] - tradeQty;
        }
        // A trade at a worse price than the order's cannot fill it, so this trade stops here.
        if (isBuy ? price > order.price : price < order.price) return;
        // Trade quantity first uses up the queue ahead, which is the recorded queue plus what user
        // orders at this level already took. For example, with queue 100000, consumed 30000 and a
        // trade of 200000, 70000 goes to the queue and 130000 reaches the order.
        const long long ahead = remain.extraValue + pass.filledAtLevel;
        if (pass.consumed < ahead) {
            const long long used = std::min(tradeQty, ahead - pass.consumed);
            pass.consumed += used;
            tradeQty -= used;
            if (tradeQty == 0) return;
        }
        if (remain.remainQty == 0) {
            ++pass.position;
            continue;
        }
        // The fill is rounded to lots. If rounding leaves nothing, the trade stops here rather
        // than skipping to the next order.
        const long long q = roundToLot(std::min(tradeQty, remain.remainQty), isBuy);
        if (q <= 0) return;
        tradeQty -= q;
        pass.filledAtLevel += q;
        pass.consumed += q;
        remain.remainQty -= q;
        const int status = remain.remainQty == 0 && isCompleteOrder(order) ? Filled : PartiallyFilled;
        endMatchTime = stamp();
        fillMatchResultTable(order, time, order.price / static_cast<double>(XBOND_PRICE_SCALE), q, status, 0, "",
                             QuorinString(), true);
        // Erasing returns the next entry, so a filled order leaves the book at once.
        if (remain.remainQty == 0) pass.position = book.erase(pass.position);
        if (pass.position == book.end() || tradeQty == 0) return;
    }
}

// Sums the trades before the cursor of the order's settlement type at or better than its price.
// For example, a buy at 100 with earlier trades of 99 for 20000 and 101 for 50000 skips 20000.
long long XBondSnapshotHandler::getSkipQty(const TradeInfo& trades, const XBondUserOrderExtraInfo& order) const {
    long long skip = 0;
    const size_t end = std::min<size_t>(trades.cursor, trades.tradePrice.size());
    for (size_t k = 0; k < end; ++k) {
        if (trades.tradeSettlType[k] != order.settlType) continue;
        const long long p = trades.tradePrice[k];
        if (order.isBuy ? p <= order.price : p >= order.price) skip += trades.tradeQty[k];
    }
    return skip;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
