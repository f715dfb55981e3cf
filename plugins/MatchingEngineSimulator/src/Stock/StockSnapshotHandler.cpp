/*
 * Simulates the matching of one symbol's user orders against market-data snapshots and writes a
 * result row for each accept, fill, cancel and reject. An incoming order is refused, matched at
 * once against currentQuote, or queued in pendingOrders (cancels in pendingCancels) until its
 * effective time. Each insertQuote first releases queued orders against the snapshot they waited
 * on, then takes the new snapshot and re-matches the remainders resting in buyOrders and
 * sellOrders: through book levels, through last price and totals (mode 1) or through trade ticks
 * behind a tracked queue (mode 2). Fills consume the snapshot's quantities, so orders matched
 * later in the same snapshot see less. lastQuoteTime, closePrice and the match timestamps are
 * shared by all these paths.
 */
#include "Stock/StockSnapshotHandler.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "Exceptions.h"
#include "MESLog.h"
#include "SerialUtil.h"
#include "SimulatorFramework.h"
#include "Table.h"
#include "Util.h"
#include "VectorUtil.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// These are compared with tod() of a snapshot time; the call auctions are [OPEN_AUCTION,
// CONTINUOUS) and [CLOSE_AUCTION, CLOSE], both bounds of the second included.
constexpr long long OPEN_AUCTION = 33300000;  // 09:15:00.000
constexpr long long CONTINUOUS = 34200000;    // 09:30:00.000
constexpr long long CLOSE_AUCTION = 53820000;  // 14:57:00.000
constexpr long long CLOSE = 54000000;          // 15:00:00.000

// The result keeps the sign of t, as C++ % does, so only non-negative times map into the day.
long long tod(long long t) { return t % MS_PER_DAY; }

// What a level, total or trade offers: nothing when null or negative.
long long available(long long qty) { return qty > 0 ? qty : 0; }

// The share of qty a ratio allows, truncated; nothing when qty offers nothing.
long long shareOf(long long qty, double ratio) {
    // Doubles at or above about 9.2e18 no longer fit a long long, so they saturate instead of
    // being cast. Example: qty 1000 at ratio 0.35 gives 350; qty 7 at ratio 0.5 gives 3.5,
    // truncated to 3.
    if (qty <= 0) return 0;
    double share = static_cast<double>(qty) * ratio;
    return share >= 9.2e18 ? LLONG_MAX : static_cast<long long>(share);
}

// Zero stands for "no level on this side", which handleUserOrder reads as having no reference
// price.
long long bestOffer(const ExtraType::HqSnapshotInfo& hq) { return hq.offerLevelCount > 0 ? hq.offerPrice[0] : 0; }
long long bestBid(const ExtraType::HqSnapshotInfo& hq) { return hq.bidLevelCount > 0 ? hq.bidPrice[0] : 0; }

}  // namespace

// Only the valid level prefix is copied, with the counts clamped to [0, SNAPSHOT_LEVELS], so a
// negative or oversized count cannot overrun the arrays; slots past the count keep their old
// values, and the trade info is not touched.
void copyLevels(ExtraType::HqSnapshotInfo& to, const ExtraType::HqSnapshotInfo& from) {
    to.time = from.time;
    const int offers = std::clamp(from.offerLevelCount, 0, ExtraType::SNAPSHOT_LEVELS);
    const int bids = std::clamp(from.bidLevelCount, 0, ExtraType::SNAPSHOT_LEVELS);
    std::memcpy(to.offerPrice, from.offerPrice, offers * sizeof(long long));
    std::memcpy(to.offerQty, from.offerQty, offers * sizeof(long long));
    std::memcpy(to.bidPrice, from.bidPrice, bids * sizeof(long long));
    std::memcpy(to.bidQty, from.bidQty, bids * sizeof(long long));
    to.offerLevelCount = offers;
    to.bidLevelCount = bids;
    to.totalBidQty = from.totalBidQty;
    to.totalOfferQty = from.totalOfferQty;
    to.lastPrice = from.lastPrice;
    to.upLimitPrice = from.upLimitPrice;
    to.downLimitPrice = from.downLimitPrice;
}

// The trade lists are swapped rather than copied; `from` is then emptied, and both cursors restart
// at 0 so mode-2 matching reads the new trades from the first one.
void moveSnapshot(ExtraType::HqSnapshotInfo& to, ExtraType::HqSnapshotInfo& from) {
    copyLevels(to, from);
    to.tradeInfo.swap(from.tradeInfo);
    from.tradeInfo.tradePrice.clear();
    from.tradeInfo.tradeQty.clear();
    from.tradeInfo.cursor = 0;
    to.tradeInfo.cursor = 0;
}

StockSnapshotHandler::StockSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : StockHandler(symbol, exchange, config, tables, extraConfig) {}

StockSnapshotHandler::~StockSnapshotHandler() = default;

// Under mutual triggering this handler's clock can run ahead of its own last snapshot, up to
// extraConfig's latestQuoteTime.
long long StockSnapshotHandler::handlerTime() const {
    return extraConfig->mutualTrigger ? std::max(lastQuoteTime, extraConfig->latestQuoteTime) : lastQuoteTime;
}

// Main-board buys round down to lots of 100 and bond-board quantities to lots of 10 on both sides;
// everything else passes through. Example: a main-board buy of 250 gives 200, a sell of 250 stays
// 250, and a bond quantity of 37 gives 30. The result can be 0, which callers check for.
long long StockSnapshotHandler::roundToTradingUnit(long long qty, bool isBuy) const {
    if (qty <= 0) return 0;
    if (boardKind == MainBoard && isBuy) return qty - qty % 100;
    if (boardKind == BondBoard) return qty - qty % 10;
    return qty;
}

void StockSnapshotHandler::confirm(ExtraType::UserOrderInfo& order, long long time, long long extra, bool inBook) {
    // At most one accepted row is written per order, so handleUserOrder can call this again on a
    // reject path without a duplicate.
    if (!config->acceptedRowsOn || order.accepted) return;
    writeAccepted(order, time, extra, inBook);
    order.accepted = true;
}

void StockSnapshotHandler::cancelRest(ExtraType::UserOrderInfo& order, long long time, long long extra, bool inBook) {
    // remainQty is zeroed even when no row is written, so handleUserOrderAndAddRemain does not
    // rest the order afterwards.
    if (order.remainQty != 0) writeCancelled(order, time, order.remainQty, extra, inBook);
    order.remainQty = 0;
}

long long StockSnapshotHandler::ownSideQtyAt(const ExtraType::HqSnapshotInfo& hq,
                                             const ExtraType::UserOrderInfo& order) const {
    // Volume already standing at the order's exact price on its own side is the queue ahead of it;
    // a price not among the levels gives 0.
    const long long* prices = order.isBuy ? hq.bidPrice : hq.offerPrice;
    const long long* qtys = order.isBuy ? hq.bidQty : hq.offerQty;
    const int n = order.isBuy ? hq.bidLevelCount : hq.offerLevelCount;
    for (int i = 0; i < n; ++i)
        if (prices[i] == order.price) return available(qtys[i]);
    return 0;
}

long long StockSnapshotHandler::queueValue(const ExtraType::HqSnapshotInfo& hq,
                                           const ExtraType::UserOrderInfo& order) const {
    const int mode = config->matchingMode;
    // The queue ahead is tracked only for XBond data or matching modes 2 and 3. LLONG_MIN marks it
    // as untracked: matchForTradeData then counts it as 0, and the open-order and position reports
    // show it as unknown.
    if (config->dataType == static_cast<int>(DataType::XBond) || mode == 2 || mode == 3) return ownSideQtyAt(hq, order);
    return LLONG_MIN;
}

// ---------------------------------------------------------------- lifecycle

void StockSnapshotHandler::reset(bool cancelOpenOrders) {
    // Each waiting order gets its entrust row before its cancel row, while resting orders get only
    // the cancel row; all of them are stamped with handlerTime.
    if (cancelOpenOrders) {
        const long long t = handlerTime();
        for (ExtraType::UserOrderInfo& o : pendingOrders) {
            // With accepted rows on, price-replaced types report a price of 0 in place of the
            // extreme price set during matching.
            if (config->acceptedRowsOn && isPriceReplacedType(o.orderType)) o.price = 0;
            outputEntrustInfo(o, t, LLONG_MIN, false);
            writeCancelled(o, t, o.remainQty, LLONG_MIN, true);
        }
        pendingOrders.clear();
        for (RestingOrderMap* side : {&buyOrders, &sellOrders}) {
            for (auto& entry : *side) writeCancelled(entry.first, t, entry.second.remainQty, LLONG_MIN, true);
            side->clear();
        }
    }
    // The collected rows are handed to outTradeDetail before the books and clocks are cleared.
    outTradeDetail();
    pendingOrders.clear();
    pendingCancels.clear();
    buyOrders.clear();
    sellOrders.clear();
    matchStartTime = matchTime = lastQuoteTime = 0;
    currentQuote.time = 0;
    closePrice = 0;
    // Limits go back to the widest range, and a closePrice of 0 means "not closed yet", which
    // every matching path checks.
    upLimitPrice = LLONG_MAX;
    downLimitPrice = 0;
}

// ---------------------------------------------------------------- order intake

void StockSnapshotHandler::insertUserOrder(ExtraType::UserOrderInfo& order) {
    // Rows produced by this one order are handed to outTradeDetail right away instead of waiting
    // for the next snapshot.
    insertUserOrderInternal(order);
    outTradeDetail();
}

// Decides, in this order, between rejecting the order, handling a cancel, matching at once against
// currentQuote, and queueing.
void StockSnapshotHandler::insertUserOrderInternal(ExtraType::UserOrderInfo& o) {
    const long long t = handlerTime();
    const bool mutual = extraConfig->mutualTrigger;
    const bool noModel = config->latency == NO_LATENCY_MODEL;
    matchStartTime = stampTime();
    userOrderActive = true;
    o.lastQuoteTime = lastQuoteTime;
    // A configured -1 is no latency at all, not 2^31 ms of it.
    o.effectiveTime = noModel ? o.time : o.time + static_cast<long long>(static_cast<unsigned>(config->latency));
    const bool cancel = o.orderType == CANCEL_ORDER;

    // A cancel request gets no entrust row, only a cancel-rejected row.
    if (symbol.empty()) {
        static const std::string message = "The symbol for the user order must not be empty.";
        if (!cancel) outputEntrustInfo(o, t, 0, false);
        rejectOrder(o, t, cancel ? CancelRejected : Rejected, message);
        return;
    }
    // A type the exchange cannot match is refused now: waiting, it would raise inside every
    // later snapshot of the symbol.
    if (!cancel && !supportsOrderType(o.orderType)) {
        outputEntrustInfo(o, t, 0, false);
        rejectOrder(o, t, Rejected, "appendMsg:: UserOrder wrong order Type " + std::to_string(o.orderType));
        return;
    }
    // Without any snapshot a market order has nothing to price against, so under noLatency it is
    // refused at its effective time.
    if (isMarketOrderType(o.orderType) && lastQuoteTime == 0 && noLatency) {
        outputEntrustInfo(o, o.effectiveTime, 0, false);
        rejectOrder(o, o.effectiveTime, Rejected, "No quotes are available for this market order. ");
        return;
    }
    if (cancel) {
        if (mutual) {
            // A cancel not yet effective waits in pendingCancels until triggerUserOrder reaches
            // it.
            if (o.effectiveTime > t) {
                pendingCancels.push_back(o);
                return;
            }
            // A target still waiting and effective strictly before the cancel is matched first, so
            // it can trade before it is cancelled.
            if (lastQuoteTime != 0) {
                auto cursor = pendingOrders.begin();
                findUserOrderAndMatch(o.orderId, o.effectiveTime, t, cursor);
            }
            handleCancelRequest(o, t);
        } else if (noModel) {
            // With no latency model the cancel applies at the later of the handler clock and its
            // own effective time.
            handleCancelRequest(o, std::max(t, o.effectiveTime));
        } else if (o.effectiveTime > t || lastQuoteTime == 0) {
            pendingCancels.push_back(o);
        } else {
            handleCancelRequest(o, t);
        }
        return;
    }
    // With no latency model an order trades at once once any snapshot exists; before that it
    // waits, with an entrust row stamped 0 only if immediate confirmation is on.
    if (noModel) {
        if (lastQuoteTime != 0) {
            handleUserOrderAndAddRemain(currentQuote, o, lastQuoteTime);
            return;
        }
        if (extraConfig->immediateOrderConfirmation) outputEntrustInfo(o, 0, 0, false);
        pendingOrders.push_back(o);
        return;
    }
    // Example: with lastQuoteTime 1005 and effective time 1005, noLatency matches now; otherwise
    // the order waits for the next snapshot, since it must be strictly earlier.
    const bool due = noLatency ? lastQuoteTime >= o.effectiveTime : lastQuoteTime > o.effectiveTime;
    if (due && lastQuoteTime != 0) {
        handleUserOrderAndAddRemain(currentQuote, o, lastQuoteTime);
        return;
    }
    // Entrust rows for a queued order: without mutual triggering only under immediate
    // confirmation, stamped lastQuoteTime; with it when already effective or under immediate
    // confirmation, stamped handlerTime.
    if (!mutual) {
        if (extraConfig->immediateOrderConfirmation) outputEntrustInfo(o, lastQuoteTime, 0, false);
    } else if (o.effectiveTime <= t || extraConfig->immediateOrderConfirmation) {
        outputEntrustInfo(o, t, 0, false);
    }
    pendingOrders.push_back(o);
}

void StockSnapshotHandler::handleCancelRequest(ExtraType::UserOrderInfo& request, long long time) {
    // The pending target counts only where no latency hides it.
    cancelUserOrder(request, time, false);
}

// Whatever handleUserOrder leaves is rested on its side's book, with the queue ahead taken from
// the same snapshot it was matched against.
void StockSnapshotHandler::handleUserOrderAndAddRemain(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                                       long long time) {
    handleUserOrder(hq, order, time);
    if (order.remainQty == 0) return;
    (order.isBuy ? buyOrders : sellOrders).emplace(order, OrderRemainInfo{order.remainQty, queueValue(hq, order)});
}

void StockSnapshotHandler::handleUserOrder(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& o, long long time) {
    // With mutual triggering the accepted row comes before validation, so even a rejected order
    // shows as accepted first.
    if (extraConfig->mutualTrigger) confirm(o, time, 0, false);
    const std::string reason = isValidUserOrder(o);
    if (!reason.empty()) {
        confirm(o, time, LLONG_MIN, false);
        rejectOrder(o, time, Rejected, reason);
        return;
    }
    const int type = o.orderType;
    if (isMarketOrderType(type)) {
        matchStartTime = stampTime();
        // Price-replaced market types get an extreme price so that every level crosses: LLONG_MAX
        // for a buy, 0 for a sell.
        if (isPriceReplacedType(type)) o.price = o.isBuy ? LLONG_MAX : 0;
        const bool xshg = exchangeCode == ExchangeXSHG;
        const bool ownSide = type == BestOwnSide || (xshg && type == BoundBestOwnSide);
        const bool opposite = type == BestOppositeSide || (xshg && type == BoundBestOppositeSide);
        if (ownSide || opposite) {
            // Buy own side reads the best bid, buy opposite the best offer, sell own side the best
            // offer and sell opposite the best bid.
            const long long reference = ownSide == o.isBuy ? bestBid(hq) : bestOffer(hq);
            // With no level on the reference side nothing can be priced, so the whole order is
            // confirmed and its rest cancelled.
            if (reference == 0) {
                if (isPriceReplacedType(type)) o.price = 0;
                confirm(o, time, LLONG_MIN, true);
                cancelRest(o, time, LLONG_MIN, false);
                return;
            }
            // From here the order is matched as a limit order; on XSHG its own price bounds the
            // reference, so a buy never goes above it and a sell never below it.
            o.orderType = LIMIT_ORDER;
            if (!xshg)
                o.price = reference;
            else
                o.price = o.isBuy ? std::min(reference, o.price) : std::max(reference, o.price);
            o.orderPrice = o.price;
        }
    } else {
        // A limit price of 0 means no limit is set; an order outside a set limit is refused before
        // any matching.
        if ((hq.upLimitPrice != 0 && hq.upLimitPrice < o.price) ||
            (hq.downLimitPrice != 0 && hq.downLimitPrice > o.price)) {
            confirm(o, time, LLONG_MIN, false);
            rejectOrder(o, time, Rejected, OUT_OF_LIMITS);
            return;
        }
        matchStartTime = stampTime();
    }
    matchOrderByCurrentBook(hq, o, time);
}

// ---------------------------------------------------------------- snapshots and the clock

void StockSnapshotHandler::insertQuote(ExtraType::HqSnapshotInfo& quote) {
    // The queue-position report reads the snapshot as it came, before fills consume it.
    if (config->queuePositionOn != 0) copyLevels(positionQuote, quote);
    // Pending orders are released before takeQuote, so orders that became effective during the gap
    // match against the snapshot that stood during it, stamped with the new time.
    matchStartTime = stampTime();
    userOrderActive = true;
    const long long previous = lastQuoteTime;
    const long long time = quote.time;
    if (previous != 0) {
        matchUnhandledOrders(time);
        outTradeDetail();
    }
    // Resting-order fills from here on are recorded with userOrderActive false, which
    // setMatchFields receives.
    userOrderActive = false;
    // Under mutual triggering there is no close cutoff and no auction pause.
    if (extraConfig->mutualTrigger) {
        takeQuote(quote);
        lastQuoteTime = time;
        matchRemainedOrders(time);
        // Orders queued before the first snapshot had nothing to match against, so they are
        // released against this one.
        if (previous == 0) {
            userOrderActive = true;
            matchUnhandledOrders(time);
        }
        outTradeDetail();
        return;
    }
    // Snapshots after the first one past the close change nothing.
    if (tod(previous) > CLOSE) return;
    const long long d = tod(time);
    takeQuote(quote);
    lastQuoteTime = time;
    // After the close every later fill is priced at closePrice, and only orders strictly better
    // than it still fill.
    if (d > CLOSE) closePrice = currentQuote.lastPrice;
    // Example: a time of day of 34000000 lies in [OPEN_AUCTION, CONTINUOUS), so resting orders
    // wait unless the data is daily.
    const bool callAuction = (d >= OPEN_AUCTION && d < CONTINUOUS) || (d >= CLOSE_AUCTION && d <= CLOSE);
    if (isDayData || !callAuction) matchRemainedOrders(time);
    if (previous == 0) {
        userOrderActive = true;
        matchUnhandledOrders(time);
    }
    outTradeDetail();
}

void StockSnapshotHandler::takeQuote(ExtraType::HqSnapshotInfo& quote) {
    // The snapshot before the current one is read only by resting orders matched in mode 1, right
    // after this; without such orders it is not kept (a copy per snapshot otherwise).
    if (config->matchingMode == 1 && (!buyOrders.empty() || !sellOrders.empty()))
        moveSnapshot(previousQuote, currentQuote);
    // The incoming quote is left with empty trade lists after the move.
    moveSnapshot(currentQuote, quote);
}

void StockSnapshotHandler::matchUnhandledOrders(long long time) {
    if (extraConfig->mutualTrigger) {
        // Under mutual triggering the release is driven by triggerUserOrder, which also
        // interleaves cancels.
        triggerUserOrder(time, true);
        return;
    }
    const bool noModel = config->latency == NO_LATENCY_MODEL;
    while (!pendingOrders.empty()) {
        const long long due = pendingOrders.front().effectiveTime;
        // The walk stops at the first order not yet due (effective at or after `time`), so entries
        // behind it wait even if they are due; with no latency model every entry is released.
        if (!(due < time || noModel)) break;
        const long long frontId = pendingOrders.front().orderId;
        // Cancels effective strictly before this order apply first, at the snapshot time, so a
        // cancel can reach its target before the target trades.
        while (!pendingCancels.empty() && pendingCancels.front().effectiveTime < due) {
            handleCancelRequest(pendingCancels.front(), time);
            pendingCancels.pop_front();
        }
        // A cancel may have taken the order itself.
        if (pendingOrders.empty() || pendingOrders.front().orderId != frontId) continue;
        handleUserOrderAndAddRemain(currentQuote, pendingOrders.front(), time);
        pendingOrders.pop_front();
    }
    // Any cancel due by now applies even when no order is left to release.
    while (!pendingCancels.empty() && pendingCancels.front().effectiveTime <= time) {
        handleCancelRequest(pendingCancels.front(), time);
        pendingCancels.pop_front();
    }
    // From CLOSE onward (time of day at or past CLOSE) waiting orders are not matched: invalid or
    // market orders are rejected, and the rest go straight onto the book with a queue value of 0.
    if (tod(time) < CLOSE) return;
    // At the close what still waits is settled without matching.
    for (ExtraType::UserOrderInfo& o : pendingOrders) {
        std::string reason = isValidUserOrder(o);
        if (reason.empty() && isMarketOrderType(o.orderType)) reason = "after market close, market order is not allowed. ";
        if (isPriceReplacedType(o.orderType) && config->acceptedRowsOn) o.price = 0;
        outputEntrustInfo(o, time, LLONG_MIN, false);
        if (!reason.empty())
            rejectOrder(o, time, Rejected, reason);
        else if (o.remainQty != 0)
            (o.isBuy ? buyOrders : sellOrders).emplace(o, OrderRemainInfo{o.remainQty, 0});
    }
    pendingOrders.clear();
}

void StockSnapshotHandler::triggerUserOrder(long long time, bool fromQuote) {
    userOrderActive = true;
    // The request is copied before pop_front destroys it.
    auto processCancel = [&](std::list<ExtraType::UserOrderInfo>::iterator& position) {
        ExtraType::UserOrderInfo request = pendingCancels.front();
        pendingCancels.pop_front();
        if (lastQuoteTime != 0) findUserOrderAndMatch(request.orderId, request.effectiveTime, time, position);
        handleCancelRequest(request, time);
    };
    auto it = pendingOrders.begin();
    // Orders are visited in list order while their effective time is at or before `time`; the
    // first later one ends the walk.
    while (it != pendingOrders.end() && it->effectiveTime <= time) {
        // A cancel effective strictly before the order under the cursor is handled first.
        if (!pendingCancels.empty() && pendingCancels.front().effectiveTime < it->effectiveTime) {
            const long long id = it->orderId;
            processCancel(it);
            // The request may have matched or cancelled the order under the cursor: find it again.
            it = std::find_if(pendingOrders.begin(), pendingOrders.end(),
                              [&](const ExtraType::UserOrderInfo& o) { return o.orderId == id; });
            // If the order under the cursor is gone, the walk restarts from the front; orders
            // already passed are visited again.
            if (it == pendingOrders.end()) it = pendingOrders.begin();
            continue;
        }
        // An order effective strictly before this snapshot is matched and erased, and
        // findUserOrderAndMatch moves the cursor past it; orders effective exactly now only get
        // their accepted row.
        if (fromQuote && it->effectiveTime < time && lastQuoteTime != 0) {
            findUserOrderAndMatch(it->orderId, -1, time, it);
            continue;
        }
        if (config->acceptedRowsOn) {
            if (isPriceReplacedType(it->orderType)) it->price = 0;
            if (!it->accepted) {
                writeAccepted(*it, time, 0, false);
                it->accepted = true;
            }
        }
        ++it;
    }
    // Cancels still due once the walk ends are handled one by one, each starting its search from
    // the front.
    while (!pendingCancels.empty() && pendingCancels.front().effectiveTime <= time) {
        auto position = pendingOrders.begin();
        processCancel(position);
    }
    outTradeDetail();
}

void StockSnapshotHandler::findUserOrderAndMatch(long long orderId, long long effectiveLimit, long long time,
                                                 std::list<ExtraType::UserOrderInfo>::iterator& cursor) {
    auto it = std::find_if(pendingOrders.begin(), pendingOrders.end(),
                           [&](const ExtraType::UserOrderInfo& o) { return o.orderId == orderId; });
    // An effectiveLimit of -1 means no bound. Example: for a cancel effective at 1005, a target
    // effective at 1003 is matched and one effective at 1005 is left.
    if (it == pendingOrders.end() || !(effectiveLimit == -1 || it->effectiveTime < effectiveLimit)) return;
    handleUserOrderAndAddRemain(currentQuote, *it, time);
    // Other positions of a list stay valid; only the erased one moves on.
    const bool atCursor = cursor == it;
    auto next = pendingOrders.erase(it);
    if (atCursor) cursor = next;
}

// ---------------------------------------------------------------- matching

void StockSnapshotHandler::matchRemainedOrders(long long time) {
    // Mode-2 trade ticks are applied before the book levels, and buys are matched against the book
    // before sells.
    if (config->matchingMode == 2) matchWithDurationDataMode2(currentQuote, time);
    matchRemainedOrders(buyOrders, time);
    matchRemainedOrders(sellOrders, time);
}

void StockSnapshotHandler::matchRemainedOrders(RestingOrderMap& book, long long time) {
    for (auto it = book.begin(); it != book.end();) {
        if (it->second.remainQty == 0) {
            it = book.erase(it);
            continue;
        }
        // The match works on a copy carrying the book's remaining quantity; only remainQty is
        // written back.
        ExtraType::UserOrderInfo order = it->first;
        order.remainQty = it->second.remainQty;
        bool matched = false;
        matchLimitOrderByCurrentBook(currentQuote, time, order, true, matched, it->second.extraValue);
        if (order.remainQty != 0) {
            it->second.remainQty = order.remainQty;
            ++it;
        } else {
            it = book.erase(it);
        }
        // Later orders of the book rank behind: they would not fill either.
        if (!matched) break;
    }
}

void StockSnapshotHandler::matchLimitOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, long long time,
                                                        ExtraType::UserOrderInfo& order, bool resting, bool& matched,
                                                        long long extra) {
    const bool buy = order.isBuy;
    // Mode-1 matching on last price and opposite totals runs first, only for resting orders, and
    // only when matchingRatio is nonzero and the opposite total is positive.
    if (resting && config->matchingMode == 1 && config->matchingRatio != 0 &&
        (buy ? hq.totalOfferQty : hq.totalBidQty) > 0)
        matchWithDurationDataMode1(hq, time, order, matched);
    const int n = std::min(buy ? hq.offerLevelCount : hq.bidLevelCount, ExtraType::SNAPSHOT_LEVELS);
    const long long* prices = buy ? hq.offerPrice : hq.bidPrice;
    long long* qtys = buy ? hq.offerQty : hq.bidQty;
    auto crosses = [&](long long level) { return buy ? level <= order.price : order.price <= level; };
    // The walk needs a first level that is priced and crosses the order's price.
    if (n <= 0 || order.remainQty == 0 || prices[0] == 0 || !crosses(prices[0])) return;
    for (int i = 0;; ++i) {
        // After the close a resting order fills only when strictly better than closePrice.
        if (resting && closePrice != 0 && !(buy ? order.price > closePrice : order.price < closePrice)) break;
        long long fill = std::min(order.remainQty, shareOf(qtys[i], config->orderBookMatchingRatio));
        if (fill > 0) {
            // matched is set even when lot rounding leaves nothing to fill, so matchRemainedOrders
            // goes on to the next order.
            matched = true;
            fill = roundToTradingUnit(fill, buy);
            if (fill > 0) {
                // Resting orders fill at their own price and new orders at the level price, with
                // closePrice overriding both. Example: a new buy of 300 at 105 against an offer of
                // 200 at 100, ratio 1, fills 200 at 100 and goes on to the next level.
                long long price = resting ? order.price : prices[i];
                if (closePrice != 0) price = closePrice;
                stampMatchEnd();
                writeFill(order, time, price, fill, order.remainQty, extra);
                order.remainQty -= fill;
                // The level quantity is consumed so later orders in this snapshot see only what
                // remains.
                qtys[i] -= fill;
            }
        }
        if (i + 1 >= n || order.remainQty == 0 || prices[i + 1] == 0 || !crosses(prices[i + 1])) break;
    }
}

void StockSnapshotHandler::matchMarketOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, long long time,
                                                         ExtraType::UserOrderInfo& order, long long& lastFillPrice,
                                                         bool writeRows, long long extra, int levels) {
    const bool buy = order.isBuy;
    const int count = std::min(buy ? hq.offerLevelCount : hq.bidLevelCount, ExtraType::SNAPSHOT_LEVELS);
    // A levels value of -1 walks every level present.
    const int n = levels == -1 ? count : std::min(levels, count);
    const long long* prices = buy ? hq.offerPrice : hq.bidPrice;
    long long* qtys = buy ? hq.offerQty : hq.bidQty;
    if (n <= 0 || order.remainQty == 0 || prices[0] == 0) return;
    const bool bounded = exchangeCode == ExchangeXSHG;
    for (int i = 0; i < n; ++i) {
        // On XSHG the walk stops at the first level beyond the order's price; elsewhere every
        // level up to n is taken.
        if (bounded && (buy ? prices[i] > order.price : prices[i] < order.price)) break;
        long long fill = roundToTradingUnit(std::min(order.remainQty, shareOf(qtys[i], config->orderBookMatchingRatio)),
                                            buy);
        if (fill > 0) {
            lastFillPrice = prices[i];
            // With writeRows false the level quantities are still consumed and lastFillPrice still
            // updated, but no fill row is written.
            if (writeRows) {
                stampMatchEnd();
                writeFill(order, time, prices[i], fill, order.remainQty, extra);
            }
            order.remainQty -= fill;
            qtys[i] -= fill;
        }
        if (order.remainQty == 0 || i + 1 >= n || prices[i + 1] == 0) break;
    }
}

void StockSnapshotHandler::matchWithDurationDataMode1(ExtraType::HqSnapshotInfo& hq, long long time,
                                                      ExtraType::UserOrderInfo& order, bool& matched) {
    const long long last = hq.lastPrice;
    if (last < 1) return;
    const bool buy = order.isBuy;
    long long& total = buy ? hq.totalOfferQty : hq.totalBidQty;
    const long long opposite = available(total);
    long long price = 0, qty = 0;
    // At the order's own price only the opposite volume beyond the queue ahead in the previous
    // snapshot reaches it. Example: total 500, ahead 300, ratio 0.5 and remaining 1000 give
    // shareOf(200, 0.5) = 100.
    if (last == order.price) {
        // Only what traded beyond the volume that stood ahead at this price reaches the order.
        const long long* prices = buy ? previousQuote.bidPrice : previousQuote.offerPrice;
        const long long* qtys = buy ? previousQuote.bidQty : previousQuote.offerQty;
        const int n = std::min(buy ? previousQuote.bidLevelCount : previousQuote.offerLevelCount,
                               ExtraType::SNAPSHOT_LEVELS);
        long long ahead = 0;
        for (int i = 0; i < n; ++i) {
            if (prices[i] == order.price) {
                ahead = available(qtys[i]);
                break;
            }
        }
        if (opposite <= ahead) return;
        price = order.price;
        qty = std::min(order.remainQty, shareOf(opposite - ahead, config->matchingRatio));
    } else if (buy ? order.price > last : order.price < last) {
        price = order.price;
        qty = std::min(order.remainQty, shareOf(opposite, config->matchingRatio));
    } else {
        return;
    }
    // matched is set before lot rounding, so a share that rounds to nothing still counts as
    // matched.
    if (qty > 0) matched = true;
    qty = roundToTradingUnit(qty, buy);
    if (price < 1 || qty <= 0) return;
    if (closePrice != 0) {
        if (buy ? order.price <= closePrice : order.price >= closePrice) return;
        price = closePrice;
    }
    stampMatchEnd();
    writeFill(order, time, price, qty, order.remainQty, LLONG_MIN);
    matched = true;
    order.remainQty -= qty;
    // The opposite total shrinks so later orders in this snapshot share what is left.
    total -= qty;
}

long long StockSnapshotHandler::getSkipQty(const TradeInfo& trades, const ExtraType::UserOrderInfo& order) {
    long long skipped = 0;
    // Only trades before the cursor count, and only those priced at or better than the order's
    // price: at or below it for a buy, at or above it for a sell.
    const size_t n = std::min<size_t>(trades.cursor, trades.tradePrice.size());
    for (size_t k = 0; k < n; ++k) {
        const long long p = trades.tradePrice[k];
        if (order.isBuy ? p <= order.price : p >= order.price) skipped += available(trades.tradeQty[k]);
    }
    return skipped;
}

void StockSnapshotHandler::matchWithDurationDataMode2(ExtraType::HqSnapshotInfo& hq, long long time) {
    TradeInfo& trades = hq.tradeInfo;
    const size_t n = std::min(trades.tradePrice.size(), trades.tradeQty.size());
    // Sell orders take the trades before buy orders; each book walks every trade from the first,
    // advancing the cursor so getSkipQty sees only earlier trades.
    for (RestingOrderMap* book : {&sellOrders, &buyOrders}) {
        auto it = book->begin();
        long long levelPrice = it == book->end() ? 0 : it->first.price;
        long long filledAtLevel = 0, skipped = 0;
        trades.cursor = 0;
        for (size_t k = 0; k < n && it != book->end(); ++k) {
            long long remaining = available(trades.tradeQty[k]);
            matchForTradeData(*book, it, levelPrice, filledAtLevel, skipped, remaining, k);
            trades.cursor = k + 1;
        }
    }
    trades.cursor = n;
    // With every trade counted, each resting order's queue ahead drops by the volume traded at or
    // better than its price; the walk of a book stops at the first order with none. Example: a buy
    // at 100 with a queue of 500 and trades of 200 at 100 and 100 at 99 keeps a queue of 200.
    for (RestingOrderMap* book : {&sellOrders, &buyOrders}) {
        for (auto& entry : *book) {
            const long long skip = getSkipQty(trades, entry.first);
            if (skip == 0) break;
            if (entry.second.extraValue != LLONG_MIN) entry.second.extraValue -= skip;
        }
    }
}

void StockSnapshotHandler::matchForTradeData(RestingOrderMap& book, RestingOrderMap::iterator& it,
                                             long long& levelPrice, long long& filledAtLevel, long long& skipped,
                                             long long& remaining, size_t trade) {
    TradeInfo& trades = currentQuote.tradeInfo;
    // One trade's quantity is spread over the book's orders in order, starting at `it`, until it
    // runs out or stops reaching an order's price.
    if (trades.cursor >= trades.tradePrice.size() || it == book.end() || remaining == 0) return;
    const long long p = trades.tradePrice[trade];
    while (true) {
        const ExtraType::UserOrderInfo& order = it->first;
        const bool buy = order.isBuy;
        // A new price level resets the counters, and skipped starts from the earlier trades at or
        // better than the level.
        if (order.price != levelPrice) {
            levelPrice = order.price;
            filledAtLevel = 0;
            skipped = getSkipQty(trades, order);
            // A trade through the level took the level's queue first.
            if (buy ? p < order.price : p > order.price) skipped += available(trades.tradeQty[trade]) - remaining;
        }
        // The trade no longer reaches this order, or after the close the order is not strictly
        // better than closePrice.
        if (buy ? (p > order.price || (closePrice != 0 && order.price <= closePrice))
                : (p < order.price || (closePrice != 0 && order.price >= closePrice)))
            return;
        const long long queue = it->second.extraValue == LLONG_MIN ? 0 : it->second.extraValue;
        // Trade volume first works off the queue ahead of the order. Example: a queue of 300 with
        // skipped 100 leaves 200 ahead, so a trade of 250 spends 200 there and 50 reaches the
        // order.
        const long long ahead = queue + filledAtLevel - skipped;
        if (ahead > 0) {
            const long long c = std::min(ahead, remaining);
            skipped += c;
            remaining -= c;
            if (remaining == 0) return;
        }
        if (it->second.remainQty == 0) {
            if (++it == book.end()) return;
            continue;
        }
        const long long fill = roundToTradingUnit(std::min(remaining, it->second.remainQty), buy);
        // A fill that rounds to zero lots ends the matching of this trade.
        if (fill == 0) return;
        const long long before = it->second.remainQty;
        remaining -= fill;
        filledAtLevel += fill;
        skipped += fill;
        it->second.remainQty -= fill;
        stampMatchEnd();
        // The row is stamped with the snapshot time and priced at the order's own price, or at
        // closePrice once set.
        writeFill(order, currentQuote.time, closePrice != 0 ? closePrice : order.price, fill, before, 0);
        if (it->second.remainQty == 0) it = book.erase(it);
        if (it == book.end() || remaining == 0) return;
    }
}

void StockSnapshotHandler::getOrderPosition(OrderLastPosition& position, bool isBuy, long long price) const {
    position = OrderLastPosition();
    // Positions come from positionQuote, the snapshot as received, not the copy that fills have
    // consumed.
    const long long* prices = isBuy ? positionQuote.bidPrice : positionQuote.offerPrice;
    const long long* qtys = isBuy ? positionQuote.bidQty : positionQuote.offerQty;
    const int n = std::min(isBuy ? positionQuote.bidLevelCount : positionQuote.offerLevelCount,
                           ExtraType::SNAPSHOT_LEVELS);
    for (int i = 0; i < n; ++i) {
        if (prices[i] != 0) addLevelToPosition(position, isBuy, price, prices[i], qtys[i]);
    }
}

// ---------------------------------------------------------------- outputs

void StockSnapshotHandler::fillMatchResultTable(const ResultRow& row) {
    const ExtraType::UserOrderInfo& order = *row.order;
    const int status = row.status;
    // A row is never stamped before the order's effective time.
    StockTradeDetail d = orderDetail(row, std::max(row.time, order.effectiveTime));
    const bool fill = status == PartiallyFilled || status == Filled;
    // A queue position is attached only to fill, cancel and accept rows of positioned rows, and
    // only when the report is on.
    if (config->queuePositionOn != 0 && row.positioned && (fill || status == Cancelled || status == Accepted)) {
        OrderLastPosition position;
        getOrderPosition(position, order.isBuy, order.price);
        // In mode 2 the queue value carried by the row is reported, clamped at 0; otherwise it is
        // marked unknown with LLONG_MIN.
        position.priorOpenVolumeAtOrderPrice = config->matchingMode == 2 ? std::max(row.extra, 0LL) : LLONG_MIN;
        setQueuePosition(d, &position);
    } else {
        setQueuePosition(d, nullptr);
    }
    d.insertTime = order.lastQuoteTime;
    setMatchFields(d, userOrderActive, matchStartTime, matchTime, *extraConfig);
    tradeDetails.push_back(d);
    if (config->compositeOutputOn && !compositeTable.isNull())
        fillCompositeTable(1, compositeOrderRecord(d, config->timeColumnsOn));
    // The next row measures its match time from here.
    matchStartTime = stampTime();
}

void StockSnapshotHandler::fillCompositeTable(int kind, const TableSP& table) {
    appendCompositeRecord(compositeTable, compositeColumns, kind, table);
}

ConstantSP StockSnapshotHandler::getOpenOrders() {
    const int n = static_cast<int>(buyOrders.size() + sellOrders.size() + pendingOrders.size());
    // With nothing open, an empty table with the same columns is returned.
    if (n == 0) return Util::createTable(openOrderNames, openOrderTypes, 0, 1);
    const bool positioned = config->queuePositionOn != 0;
    OpenOrderTable table(openOrderNames, openOrderTypes, n);
    const QuorinString name(symbol);
    // LLONG_MIN marks that no snapshot has been seen yet.
    const long long updateTime = lastQuoteTime != 0 ? lastQuoteTime : LLONG_MIN;
    auto put = [&](const ExtraType::UserOrderInfo& o, long long open, long long queue, bool resting) {
        OrderLastPosition position;
        if (positioned && resting) {
            getOrderPosition(position, o.isBuy, o.price);
            position.priorOpenVolumeAtOrderPrice =
                config->matchingMode == 2 && queue != LLONG_MIN ? std::max(queue, 0LL) : LLONG_MIN;
        }
        // Prices are divided by 1000 for output, and only resting orders carry a queue position;
        // waiting orders pass none.
        table.add(o.orderId, o.time, name, o.orderPrice / 1000.0, o.qty, open, o.isBuy, resting,
                  resting ? &position : nullptr, updateTime);
    };
    for (auto& entry : buyOrders) put(entry.first, entry.second.remainQty, entry.second.extraValue, true);
    for (auto& entry : sellOrders) put(entry.first, entry.second.remainQty, entry.second.extraValue, true);
    for (auto& o : pendingOrders) put(o, o.remainQty, LLONG_MIN, false);
    return table.finish();
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
