/*
 * Matches one symbol's user orders against minute or day bars. insertUserOrder either fills an
 * order against the current bar at once or queues it in pendingOrders or pendingCancels; in day
 * mode it fills and then cancels any remainder. Each insertQuote drains the queues and then tries
 * the resting buyOrders and sellOrders against the new bar's low or high. Every accept, fill,
 * cancel and reject becomes a row through fillMatchResultTable, and outTradeDetail flushes them.
 * Prices are integer thousandths, and 0 and LLONG_MAX stand in as market sell and buy prices.
 */
#include "Stock/MidLowSnapshotHandler.h"

#include <algorithm>
#include <climits>

#include "Exceptions.h"
#include "MESLog.h"
#include "SimulatorFramework.h"
#include "Table.h"
#include "Util.h"
#include "MESCommon.h"
#include "PriceUnits.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// A price the order names itself, not a placeholder of a market order.
bool ownPrice(long long price) { return price != 0 && price != LLONG_MAX; }

}  // namespace

// isDayMode is true for every dataType other than StockMinuteBar, so day bars take the day path.
MidLowSnapshotHandler::MidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                             const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : StockHandler(symbol, exchange, config, tables, extraConfig),
      isDayMode(config->dataType != static_cast<int>(DataType::StockMinuteBar)) {}

MidLowSnapshotHandler::~MidLowSnapshotHandler() = default;

void MidLowSnapshotHandler::accept(ExtraType::UserOrderInfo& order, long long time) {
    // Writes the Accepted row at most once per order and only when acceptedRowsOn is set; the flag
    // keeps repeat calls from duplicating it.
    if (!config->acceptedRowsOn || order.accepted) return;
    writeAccepted(order, time, 0, false);
    order.accepted = true;
}

// Copies the order into its side's book with the current remainQty; later fills update the map
// value, not the key.
void MidLowSnapshotHandler::rest(const ExtraType::UserOrderInfo& order) {
    (order.isBuy ? buyOrders : sellOrders).emplace(order, OrderRemainInfo{order.remainQty, 0});
}

void MidLowSnapshotHandler::reset(bool cancelOpenOrders) {
    // Sequence numbers restart at 1 after a reset.
    extraConfig->nextSeqNum = 1;
    if (cancelOpenOrders) {
        // Cancels are stamped with the last bar time; pending orders get their Accepted row first,
        // so each cancel row follows an accept row.
        const long long t = lastQuoteTime;
        for (ExtraType::UserOrderInfo& o : pendingOrders) {
            accept(o, t);
            writeCancelled(o, t, o.remainQty, 0, true);
        }
        for (RestingOrderMap* side : {&buyOrders, &sellOrders})
            for (auto& entry : *side) writeCancelled(entry.first, t, entry.second.remainQty, 0, true);
    }
    // Rows written above are flushed before the containers holding the orders are cleared.
    outTradeDetail();
    pendingOrders.clear();
    pendingCancels.clear();
    buyOrders.clear();
    sellOrders.clear();
    untradedOrderIds.clear();
    lastQuoteTime = 0;
    currentBar.time = 0;
    // These limits accept any price until new ones are set.
    upLimitPrice = LLONG_MAX;
    downLimitPrice = 0;
    matchStartTime = matchTime = 0;
}

// ---------------------------------------------------------------- bars

void MidLowSnapshotHandler::insertQuote(const MidLowFreqHqInfo& bar) {
    // Fill rows report this as their startMatchTime.
    matchStartTime = stampTime();
    // Day orders waiting for a bar meet this one; minute orders the bar before it.
    if (isDayMode) {
        currentBar = bar;
        lastQuoteTime = bar.time;
    }
    // In minute mode currentBar still holds the previous bar here. Queued market orders fill at
    // that bar's close, while queued limit orders are only rested and meet the new bar in
    // matchRemainedOrders.
    matchUnhandledOrders(bar.time);
    outTradeDetail();
    currentBar = bar;
    lastQuoteTime = bar.time;
    matchRemainedOrders(bar.time);
    outTradeDetail();
}

void MidLowSnapshotHandler::matchUnhandledOrders(long long time) {
    if (isDayMode) {
        for (ExtraType::UserOrderInfo& o : pendingOrders) handleDayUserOrder(currentBar, o, time);
        pendingOrders.clear();
        return;
    }
    // Orders leave the queue in order while they are due strictly before the new bar. Cancels
    // effective before the front order are applied first, so a cancel can reach an order before it
    // is matched.
    while (!pendingOrders.empty() && pendingOrders.front().effectiveTime < time) {
        bool frontChanged = false;
        while (!pendingCancels.empty() && pendingCancels.front().effectiveTime < pendingOrders.front().effectiveTime) {
            handleCancelRequest(pendingCancels.front(), time);
            pendingCancels.pop_front();
            // A cancel may have emptied the queue or exposed a front order that is not yet due;
            // either case ends the outer loop as well.
            if (pendingOrders.empty() || pendingOrders.front().effectiveTime >= time) {
                frontChanged = true;
                break;
            }
        }
        if (frontChanged) break;
        ExtraType::UserOrderInfo& o = pendingOrders.front();
        if (o.orderType == LIMIT_ORDER) {
            accept(o, time);
            // In mode 2, an order effective exactly at the previous bar's time fills at that bar's
            // close. Any other limit order is only accepted here and then rested.
            if (o.effectiveTime == lastQuoteTime && config->matchingMode == 2) {
                matchUserOrder(currentBar, o, currentBar.close, time);
            } else if (o.qty <= 0) {
                // It would leave the list without a row.
                rejectOrder(o, time, Rejected, BAD_QTY);
            }
            if (o.remainQty != 0) rest(o);
        } else {
            handleMinuteMarketUserOrder(currentBar, o, time, time);
        }
        pendingOrders.pop_front();
    }
    // Leftover cancels are applied after the orders, up to and including the new bar's time (<=
    // here, against < for orders).
    while (!pendingCancels.empty() && pendingCancels.front().effectiveTime <= time) {
        handleCancelRequest(pendingCancels.front(), time);
        pendingCancels.pop_front();
    }
}

void MidLowSnapshotHandler::matchRemainedOrders(long long time) {
    // Sells are tried before buys, and each side is scanned in map order.
    matchRemainedOrders(sellOrders, time);
    matchRemainedOrders(buyOrders, time);
}

void MidLowSnapshotHandler::matchRemainedOrders(RestingOrderMap& book, long long time) {
    for (auto it = book.begin(); it != book.end();) {
        // Entries whose quantity already reached 0 are dropped on the way.
        if (it->second.remainQty == 0) {
            it = book.erase(it);
            continue;
        }
        // An order effective at the bar's own time waits for the next bar.
        if (!isDayMode && it->first.effectiveTime < lastQuoteTime) {
            // Map keys are const, so a copy carries the remaining quantity through matchUserOrder
            // and the result is written back. For example, a buy at 10000 on a bar with low 9950
            // passes the price test and fills at its own 10000.
            ExtraType::UserOrderInfo order = it->first;
            order.remainQty = it->second.remainQty;
            matchUserOrder(currentBar, order, order.isBuy ? currentBar.low : currentBar.high, time);
            it->second.remainQty = order.remainQty;
            if (order.remainQty == 0) {
                it = book.erase(it);
                continue;
            }
        }
        ++it;
    }
}

void MidLowSnapshotHandler::matchUserOrder(const MidLowFreqHqInfo& bar, ExtraType::UserOrderInfo& order,
                                           long long candidate, long long time) {
    // A non-empty reason rejects the order without throwing; an unknown order type throws instead.
    const std::string reason = isValidUserOrder(order);
    if (!reason.empty()) {
        rejectOrder(order, time, Rejected, reason);
        return;
    }
    if (order.orderType != MarketFiveLevels && order.orderType != LIMIT_ORDER)
        throw RuntimeException("appendMsg:: UserOrder wrong order Type" + std::to_string(order.orderType));
    const long long p = order.price;
    // The order's own price must lie within both the handler's limits and the bar's limits, where
    // a bar limit of 0 means none; market placeholder prices skip this check.
    if (ownPrice(p) && (p > upLimitPrice || p < downLimitPrice || (bar.upLimitPrice != 0 && p > bar.upLimitPrice) ||
                        (bar.downLimitPrice != 0 && p < bar.downLimitPrice))) {
        rejectOrder(order, time, Rejected, OUT_OF_LIMITS);
        return;
    }
    // A bar without the price (a null or NaN cell, or 0) fills nothing.
    if (candidate <= 0) return;
    if (candidate != LLONG_MAX) {
        if (candidate > upLimitPrice || candidate < downLimitPrice ||
            (bar.upLimitPrice != 0 && candidate > bar.upLimitPrice) ||
            (bar.downLimitPrice != 0 && candidate < bar.downLimitPrice))
            return;
        // No buying at the up limit, no selling at the down limit.
        if (order.isBuy && (candidate == upLimitPrice || (bar.upLimitPrice != 0 && candidate == bar.upLimitPrice)))
            return;
        if (!order.isBuy &&
            (candidate == downLimitPrice || (bar.downLimitPrice != 0 && candidate == bar.downLimitPrice)))
            return;
    }
    // A buy needs p >= candidate and a sell needs p <= candidate; the placeholders LLONG_MAX and 0
    // always pass.
    if (order.isBuy ? p < candidate : p > candidate) return;
    long long qty = 0;
    // The fill size is volume × orderBookMatchingRatio, truncated and capped by remainQty; the
    // 9.2e18 test guards the conversion to long long. Example: volume 12345 with ratio 0.1 gives
    // 1234.5, then 1234, and a main-board buy rounds that down to 1200.
    if (bar.volume > 0) {
        const double share = static_cast<double>(bar.volume) * config->orderBookMatchingRatio;
        qty = std::min(order.remainQty, share >= 9.2e18 ? LLONG_MAX : static_cast<long long>(share));
    }
    if (qty <= 0) return;
    // Main-board buys round down to lots of 100 and bond-board orders to lots of 10; main-board
    // sells keep odd lots.
    if (boardKind == MainBoard && order.isBuy)
        qty -= qty % 100;
    else if (boardKind == BondBoard)
        qty -= qty % 10;
    if (qty <= 0) return;
    const long long before = order.remainQty;
    order.remainQty -= qty;
    matchTime = stampTime();
    // The fill price is the order's own price, or the candidate for market orders; before records
    // the quantity left before this fill.
    writeFill(order, time, ownPrice(p) ? p : candidate, qty, before, 0);
}

void MidLowSnapshotHandler::handleMinuteMarketUserOrder(const MidLowFreqHqInfo& bar, ExtraType::UserOrderInfo& order,
                                                        long long time, long long barTime) {
    // A minute market order is tried once at the bar's close, and any remainder is cancelled at
    // once, so it never rests. A barTime of 0 means no bar has arrived yet.
    accept(order, time);
    if (barTime == 0) {
        rejectOrder(order, time, Rejected,
                    "There are no available quotes earlier than the market order time when dataType is 4.");
        return;
    }
    // The placeholder lets the order pass the price test; orderPrice takes the close for reporting
    // only when it was 0 and the close is not null.
    order.price = order.isBuy ? LLONG_MAX : 0;
    if (order.orderPrice == 0 && !isNoPrice(bar.close)) order.orderPrice = bar.close;
    matchUserOrder(bar, order, bar.close, time);
    if (order.remainQty != 0) writeCancelled(order, time, order.remainQty, 0, true);
    order.remainQty = 0;
}

void MidLowSnapshotHandler::handleDayUserOrder(const MidLowFreqHqInfo& bar, ExtraType::UserOrderInfo& order,
                                               long long time) {
    accept(order, time);
    if (lastQuoteTime == 0) {
        rejectOrder(order, time, Rejected,
                    "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
        return;
    }
    // matchingMode 1 fills at the close, every other mode at the open; limit orders keep their own
    // price.
    const long long candidate = config->matchingMode == 1 ? bar.close : bar.open;
    if (order.orderType == MarketFiveLevels) {
        order.price = order.isBuy ? LLONG_MAX : 0;
        if (order.orderPrice == 0 && !isNoPrice(candidate)) order.orderPrice = candidate;
    }
    matchUserOrder(bar, order, candidate, time);
    // Nothing rests on day bars.
    if (order.remainQty != 0) writeCancelled(order, time, order.remainQty, 0, true);
    order.remainQty = 0;
}

// ---------------------------------------------------------------- orders

void MidLowSnapshotHandler::insertUserOrder(ExtraType::UserOrderInfo& order) {
    // Rows produced by this single order are flushed right away.
    insertUserOrderInternal(order);
    outTradeDetail();
}

void MidLowSnapshotHandler::handleCancelRequest(ExtraType::UserOrderInfo& request, long long time) {
    // The request goes to cancelUserOrder with its false flag as given.
    cancelUserOrder(request, time, false);
}

void MidLowSnapshotHandler::insertUserOrderInternal(ExtraType::UserOrderInfo& o) {
    matchStartTime = stampTime();
    // The bar time in force at entry is reported later as the row's insertTime.
    o.lastQuoteTime = lastQuoteTime;
    // A configured -1 is no latency at all, not 2^31 ms of it.
    o.effectiveTime = config->latency == NO_LATENCY_MODEL
                          ? o.time
                          : o.time + static_cast<long long>(static_cast<unsigned>(config->latency));
    const int type = o.orderType;
    // An order with an empty symbol gets an Accepted row and then a rejection; a cancel gets
    // CancelRejected with no Accepted row.
    if (symbol.empty()) {
        static const std::string message = "The symbol for the user order must not be empty.";
        if (type != CANCEL_ORDER) accept(o, lastQuoteTime);
        rejectOrder(o, lastQuoteTime, type == CANCEL_ORDER ? CancelRejected : Rejected, message);
        return;
    }
    if (type == CANCEL_ORDER) {
        // A cancel waits while no bar has come or the last bar precedes its effective time, unless
        // the data is day bars, where it applies at once.
        if ((lastQuoteTime == 0 || lastQuoteTime < o.effectiveTime) && config->dataType != static_cast<int>(DataType::StockDayBar))
            pendingCancels.push_back(o);
        else
            handleCancelRequest(o, lastQuoteTime);
        return;
    }
    if (type != MarketFiveLevels && type != LIMIT_ORDER) {
        accept(o, lastQuoteTime);
        writeRejected(o, lastQuoteTime, Rejected, "order type must be 0, 5 or 6.");
        return;
    }
    // With a bar present, a day order fills and has its remainder cancelled at once; before the
    // first bar it waits for one.
    if (isDayMode) {
        if (lastQuoteTime != 0)
            handleDayUserOrder(currentBar, o, lastQuoteTime);
        else
            pendingOrders.push_back(o);
        return;
    }
    // Ids of minute orders without a fill are kept here to choose matchType 2 or 1 for the first
    // fill.
    if (config->matchTypeColumnOn) untradedOrderIds.insert(o.orderId);
    if (type == MarketFiveLevels) {
        handleMinuteMarketUserOrder(currentBar, o, lastQuoteTime, lastQuoteTime);
        return;
    }
    const int mode = config->matchingMode;
    // An immediate match needs a bar: mode 1 requires an effective time strictly before the bar's
    // time, mode 2 at or before it. Example: with bar and order both at 9:31:00, mode 2 fills at
    // the close now, while mode 1 queues the order.
    const bool now = lastQuoteTime != 0 && ((mode == 1 && o.effectiveTime < currentBar.time) ||
                                            (mode == 2 && o.effectiveTime <= currentBar.time));
    if (!now) {
        pendingOrders.push_back(o);
        return;
    }
    accept(o, lastQuoteTime);
    if (o.effectiveTime == lastQuoteTime && mode == 2)
        matchUserOrder(currentBar, o, currentBar.close, lastQuoteTime);
    else
        matchUserOrder(currentBar, o, o.isBuy ? currentBar.low : currentBar.high, lastQuoteTime);
    // Any unfilled remainder rests in the book for later bars.
    if (o.remainQty != 0)
        rest(o);
    else
        untradedOrderIds.erase(o.orderId);
}

// ---------------------------------------------------------------- outputs

void MidLowSnapshotHandler::fillMatchResultTable(const ResultRow& row) {
    // matchType is 0 for Accepted rows and 3 for non-fill rows. A fill is 2 in day mode or when
    // its id is still in untradedOrderIds, otherwise 1. Without matchTypeColumnOn no id is
    // recorded, so every minute fill reads 1.
    const ExtraType::UserOrderInfo& order = *row.order;
    const int status = row.status;
    StockTradeDetail d = orderDetail(row, row.time);
    setQueuePosition(d, nullptr);
    if (status == Accepted) {
        d.matchType = 0;
    } else if (status == PartiallyFilled || status == Filled) {
        // The first fill of a minute order is taken on entry, the later ones from resting.
        d.matchType = isDayMode || untradedOrderIds.erase(order.orderId) != 0 ? 2 : 1;
    } else {
        d.matchType = 3;
        untradedOrderIds.erase(order.orderId);
    }
    // Numbers rise by one per row only when outputSeqNum is on; otherwise they are 0.
    d.seqNum = extraConfig->outputSeqNum ? extraConfig->nextSeqNum++ : 0;
    d.insertTime = order.lastQuoteTime;
    // Accepted rows carry LLONG_MIN in both match-time columns.
    d.startMatchTime = status == Accepted ? LLONG_MIN : matchStartTime;
    d.endMatchTime = status == Accepted ? LLONG_MIN : matchTime;
    tradeDetails.push_back(d);
    // The clock restarts so the next row's start time follows this row.
    matchStartTime = stampTime();
}

ConstantSP MidLowSnapshotHandler::getOpenOrders() {
    // The count covers resting and pending orders; queued cancels are not listed. With none, an
    // empty table is returned.
    const int n = static_cast<int>(buyOrders.size() + sellOrders.size() + pendingOrders.size());
    if (n == 0) return Util::createTable(openOrderNames, openOrderTypes, 0, 1);
    OpenOrderTable table(openOrderNames, openOrderTypes, n);
    const QuorinString name(symbol);
    // Before any bar, the update time is LLONG_MIN.
    const long long updateTime = lastQuoteTime != 0 ? lastQuoteTime : LLONG_MIN;
    // Bars carry no queue: the position columns stay null, the last one is the bar time.
    auto put = [&](const ExtraType::UserOrderInfo& o, long long open, bool resting) {
        // orderPrice goes from thousandths back to the source unit; resting is true for book
        // orders and false for queued ones.
        table.add(o.orderId, o.time, name, o.orderPrice / 1000.0, o.qty, open, o.isBuy, resting, nullptr, updateTime);
    };
    for (auto& entry : buyOrders) put(entry.first, entry.second.remainQty, true);
    for (auto& entry : sellOrders) put(entry.first, entry.second.remainQty, true);
    for (auto& o : pendingOrders) put(o, o.remainQty, false);
    return table.finish();
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
