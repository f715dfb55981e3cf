// Member definitions of StockTickHandler; included only by the two instantiating .cpp files.
#pragma once

#include <algorithm>
#include <cfloat>
#include <climits>

#include "Exceptions.h"
#include "MESLog.h"
#include "Stock/StockTickHandler.h"
#include "SystemUtil.h"
#include "Table.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "ContainerUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace ticktime {
// Times are milliseconds. tod reduces a timestamp to its millisecond of the day by taking it
// modulo this value.
constexpr long long MS_PER_DAY = 86400000;
constexpr long long OPEN_AUCTION = 33300000;      // 09:15:00.000
constexpr long long CANCEL_LOCK = 33600000;       // 09:20:00.000
constexpr long long CONTINUOUS = 34200000;        // 09:30:00.000
constexpr long long CLOSE_AUCTION = 53820000;     // 14:57:00.000
constexpr long long CLOSE = 54000000;             // 15:00:00.000
// Example: a timestamp of one whole day plus 34200000 gives 34200000, which is 09:30:00.000.
inline long long tod(long long t) { return t % MS_PER_DAY; }
}  // namespace ticktime

// A thin forward to isMarketOrderType. It is used to decide which pending orders are refused
// before the open and after the close.
inline bool isMarketType(int type) { return isMarketOrderType(type); }

// The XSHE book is built with the previous close; any other book takes only the symbol. Because of
// `if constexpr`, the branch not taken is never compiled for a given Book.
template <class Book>
static Book makeTickBook(const std::string& symbol, long long prevClose) {
    if constexpr (std::is_same_v<Book, XSHEStockOrderBook>)
        return Book(symbol, prevClose);
    else
        return Book(symbol);
}

template <class Book>
StockTickHandler<Book>::StockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                         const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig,
                                         long long prevClose)
    : StockHandler(symbol, exchange, config, tables, extraConfig), book(makeTickBook<Book>(symbol, prevClose)) {
    // lastHqOrder's qty starts at 0, as reset() also sets it. lastHqOrder is the record passed to
    // book.getPosition when queue positions are written.
    lastHqOrder.qty = 0;
}

template <class Book>
StockTickHandler<Book>::~StockTickHandler() = default;

// ---------------------------------------------------------------- small helpers

template <class Book>
long long StockTickHandler<Book>::marketTime() const {
    // Under the mutual trigger, market time is the later of this handler's last quote and
    // extraConfig's latestQuoteTime. So a quiet symbol still sees time move with the other
    // symbols' records.
    if (extraConfig->mutualTrigger) return std::max(lastQuoteTime, extraConfig->latestQuoteTime);
    return lastQuoteTime;
}

template <class Book>
long long StockTickHandler<Book>::streamFillTime() const {
    // Fills against market-data records are stamped with the market time, not with the record's
    // own field.
    return marketTime();
}

template <class Book>
bool StockTickHandler<Book>::bookCrossed() const {
    // Reads the cached bookSnapshot, so it is only as fresh as the last rebuildIfStale. Example:
    // bid 10000 and ask 10000 count as crossed; either price at 0 never does. Callers park orders
    // and cancels while the book is crossed.
    long long bid = bookSnapshot.bids.empty() ? 0 : bookSnapshot.bids[0].price;
    long long ask = bookSnapshot.asks.empty() ? 0 : bookSnapshot.asks[0].price;
    return bid != 0 && ask != 0 && bid >= ask;
}

template <class Book>
bool StockTickHandler<Book>::continuousTime(long long time) const {
    // Day data is always continuous. Otherwise times in [09:15, 09:30) and from 14:57 on are not
    // continuous, so an order at 11:30 still counts as continuous.
    if (isDayData) return true;
    long long tod = ticktime::tod(time);
    return !((tod >= ticktime::OPEN_AUCTION && tod < ticktime::CONTINUOUS) || tod >= ticktime::CLOSE_AUCTION);
}

template <class Book>
void StockTickHandler<Book>::rebuildIfStale() {
    // insertQuote marks the snapshot stale after each record. The book is re-read at most once per
    // record, just before user orders need it.
    if (!snapshotStale) return;
    book.snapshot(config->depth, false, bookSnapshot, 0);
    snapshotStale = false;
}

template <class Book>
bool StockTickHandler<Book>::cancelUnhandledOrder(long long time) {
    // True only from 09:15:00.000 to 09:19:59.999. A time before 09:15 gives a negative difference
    // that wraps to a huge unsigned value, and 299999 is five minutes less 1 ms.
    return static_cast<unsigned long long>(ticktime::tod(time) - ticktime::OPEN_AUCTION) <= 299999ULL;
}

template <class Book>
long long StockTickHandler<Book>::fillQty(long long wanted, long long available, bool isBuy) const {
    // Takes the smaller of wanted and available, and returns 0 when that is not positive. Board
    // kind 0 rounds buys (not sells) down to multiples of 100, and board kind 2 rounds both sides
    // down to multiples of 10. Example: wanted 250, available 1000, board 0 buy gives 200.
    long long fill = std::min(wanted, available);
    if (fill <= 0) return 0;
    if (boardKind == 0 && isBuy)
        fill -= fill % 100;
    else if (boardKind == 2)
        fill -= fill % 10;
    return fill;
}

template <class Book>
void StockTickHandler<Book>::writeStampedFill(const ExtraType::UserOrderInfo& order, long long time, long long price,
                                              long long qty, long long remainBefore) {
    // matchTime is stamped just before the fill row is written, so the row carries the moment of
    // this match.
    matchTime = stampTime();
    writeFill(order, time, price, qty, remainBefore, 0);
}

template <class Book>
void StockTickHandler<Book>::restRemainder(const ExtraType::UserOrderInfo& order) {
    // A fully done order leaves no resting entry. emplace keeps an existing entry with an equal
    // key rather than overwriting it.
    if (order.remainQty == 0) return;
    (order.isBuy ? buyOrders : sellOrders).emplace(order, OrderRemainInfo{order.remainQty, 0});
}

// ---------------------------------------------------------------- market data

template <class Book>
void StockTickHandler<Book>::handleHqOrder(const HqTickOrderInfo& r) {
    // Routes a record to the book. Order records other than type 10 are added; an order record of
    // type 10 or a trade of type 1 cancels; a trade of type 0 is a deal. Any other combination is
    // ignored.
    if (r.sourceType == 0 && r.orderType != 10) {
        // A record without its price never reaches the book.
        if (lacksPrice(r)) return;
        long long orderNo = r.isBuy ? r.buyNo : r.sellNo;
        // When the side's order number is 0, the sequence number serves as the book's order
        // number.
        if (orderNo == 0) orderNo = r.seqNum;
        book.addOrder(orderNo, r.seqNum, r.time, r.price, r.qty, r.orderType, r.isBuy);
    } else if ((r.sourceType == 0 && r.orderType == 10) || (r.sourceType == 1 && r.orderType == 1)) {
        // The cancelled order is named by buyNo, or by sellNo when buyNo is 0.
        book.cancelOrder(r.seqNum, r.time, r.qty, r.buyNo != 0 ? r.buyNo : r.sellNo);
    } else if (r.sourceType == 1 && r.orderType == 0) {
        book.addTrade(r.seqNum, r.time, r.price, r.qty, r.buyNo, r.sellNo, r.priced);
    }
}

template <class Book>
void StockTickHandler<Book>::insertQuote(HqTickOrderInfo& record) {
    // Direct callers (the backtests) reach here without the engine's checks.
    if constexpr (!IS_XSHE) {
        // These checks repeat the engine's own, for callers that reach this method directly.
        if (const char* refused = xshgRefusalOf(record)) throw RuntimeException(refused);
    }
    if (const char* refused = rangeRefusalOf(record)) throw RuntimeException(refused);
    // The record is not yet in the book. afterRecord sets the flag back to true after
    // handleHqOrder has applied it, and getPosition reads it when rows are written.
    lastRecordInBook = false;
    const long long prevTime = lastQuoteTime;
    // The interval snapshot is taken before this record touches the book. A snapshot due at a
    // boundary therefore shows the state just before the first record past it.
    if (config->snapshotOutputOn) checkAndOutputSnapshot(record.time);
    matchStartTime = stampTime();
    // Kept for the queue positions written in fillMatchResultTable.
    lastHqOrder = record;
    if constexpr (IS_XSHE) {
        // While an exchange market order's trades keep arriving (trade records), pending user
        // orders are not triggered. That way they do not match against a half-consumed book.
        if (hasPendingMarketOrder && record.sourceType == 1) {
            // The market order's trades are still arriving: pending user orders wait.
        } else if (hasPendingMarketOrder) {
            // The first non-trade record after a pending exchange market order ends it.
            hasPendingMarketOrder = false;
            if (pendingMarketOrder.qty > 0) {
                // Its remainder meets resting user orders as a limit order at the last trade price.
                userOrderActive = false;
                // The market order's leftover is priced at the book's last trade price before it
                // meets resting user orders.
                pendingMarketOrder.price = book.lastPrice;
                matchRemainedOrders(pendingMarketOrder);
            }
            // prevTime is 0 only on the handler's first record; afterRecord handles pending orders
            // for that case.
            if (prevTime != 0 && !hasPendingMarketOrder) {
                userOrderActive = true;
                matchUnhandledOrders(record.time);
            }
        } else if (prevTime != 0) {
            userOrderActive = true;
            matchUnhandledOrders(record.time);
        }
        // lastQuoteTime moves to this record before stream matching, so fills stamped by
        // streamFillTime carry this record's time.
        lastQuoteTime = record.time;
        // Rows produced by the triggered pending orders are flushed before stream matching begins;
        // during stream matching userOrderActive is false.
        outTradeDetail();
        userOrderActive = false;
        // On XSHE, resting user orders meet the record before the book applies it, so their queue
        // is judged against the book as it stood.
        matchRemainedOrders(record);
        handleHqOrder(record);
        snapshotStale = true;
    } else {
        userOrderActive = true;
        if (prevTime != 0) matchUnhandledOrders(record.time);
        lastQuoteTime = record.time;
        outTradeDetail();
        userOrderActive = false;
        // On XSHG, cancel records (order record, type 10) never match resting user orders. Other
        // records match before the book applies them, as on XSHE.
        if (!(record.sourceType == 0 && record.orderType == 10)) matchRemainedOrders(record);
        snapshotStale = true;
        handleHqOrder(record);
    }
    afterRecord(record, prevTime);
}

template <class Book>
void StockTickHandler<Book>::afterRecord(const HqTickOrderInfo& record, long long prevTime) {
    // Without a latency model, or under the mutual trigger, pending orders are tried again once
    // the record is in the book.
    if (config->latency == NO_LATENCY_MODEL || extraConfig->mutualTrigger) {
        userOrderActive = true;
        lastRecordInBook = true;
        matchUnhandledOrders(record.time);
    }
    // On the first record, orders parked before any quote are handled now. When that record
    // already falls at or after the cut-off (15:00 under the mutual trigger, else 14:57), it is
    // also matched against resting orders as a closing-auction trade.
    if (prevTime == 0) {
        userOrderActive = true;
        lastRecordInBook = true;
        matchUnhandledOrders(record.time);
        long long cutOff = extraConfig->mutualTrigger ? ticktime::CLOSE : ticktime::CLOSE_AUCTION;
        if (ticktime::tod(record.time) >= cutOff) matchRemainedOrders(record);
    }
    outTradeDetail();
}

template <class Book>
void StockTickHandler<Book>::reset(bool cancelOpenOrders) {
    if (cancelOpenOrders) {
        // All cancellation rows of a reset carry the market time and LLONG_MIN as the fourth
        // argument.
        long long t = marketTime();
        for (ExtraType::UserOrderInfo& o : pendingOrders) {
            if (config->acceptedRowsOn) {
                // With accepted rows on, a price-replaced order is reported at price 0. An order
                // never accepted gets its accepted row first, so its cancel row never comes
                // without one.
                if (isPriceReplacedType(o.orderType)) o.price = 0;
                if (!o.accepted) {
                    writeAccepted(o, t, LLONG_MIN, false);
                    o.accepted = true;
                }
            }
            writeCancelled(o, t, o.remainQty, LLONG_MIN, true);
        }
        pendingOrders.clear();
        for (RestingOrderMap* side : {&buyOrders, &sellOrders}) {
            for (auto& entry : *side)
                writeCancelled(entry.first, t, entry.second.remainQty, LLONG_MIN, true);
            side->clear();
        }
    }
    // Rows still buffered are flushed before any state is cleared.
    outTradeDetail();
    book.clear();
    pendingOrders.clear();
    pendingCancels.clear();
    buyOrders.clear();
    sellOrders.clear();
    matchStartTime = matchTime = 0;
    lastQuoteTime = 0;
    nextSnapshotTime = 0;
    snapshotStale = true;
    hasPendingMarketOrder = false;
    // Limits go back to none: an upper limit of LLONG_MAX and a lower limit of 0, as
    // setQuotationLimits stores a 0 upper limit.
    upLimitPrice = LLONG_MAX;
    downLimitPrice = 0;
    lastHqOrder.qty = 0;
}

// ---------------------------------------------------------------- user order intake

template <class Book>
void StockTickHandler<Book>::insertUserOrder(ExtraType::UserOrderInfo& order) {
    // insertUserOrderInternal only writes rows to the buffer; this flush makes them visible once
    // per user order.
    insertUserOrderInternal(order);
    outTradeDetail();
}

template <class Book>
void StockTickHandler<Book>::parkWithConfirmation(ExtraType::UserOrderInfo& order, long long m) {
    // The entrust row is written at once only with immediateOrderConfirmation. The parked order is
    // a copy, so later changes to the caller's order do not reach it.
    if (extraConfig->immediateOrderConfirmation) outputEntrustInfo(order, m, 0, false);
    pendingOrders.push_back(order);
}

template <class Book>
void StockTickHandler<Book>::insertUserOrderInternal(ExtraType::UserOrderInfo& order) {
    const long long m = marketTime();
    const int latency = config->latency;
    const bool noModel = latency == NO_LATENCY_MODEL;
    // Both flags mark the user-order path, which fillMatchResultTable and getPosition read when
    // rows are written.
    lastRecordInBook = true;
    userOrderActive = true;
    matchStartTime = stampTime();
    // On XSHE the order records this handler's own last quote; on XSHG it records the market time,
    // which under the mutual trigger may come from another symbol.
    order.lastQuoteTime = IS_XSHE ? lastQuoteTime : m;
    // Example: with latency 5, an order at 34200000 (09:30:00.000) takes effect at 34200005.
    // Without a latency model it takes effect at its own time.
    order.effectiveTime = noModel ? order.time : order.time + latency;
    const bool isCancel = order.orderType == CANCEL_ORDER;

    // A cancel with an empty symbol is refused without an entrust row; a new order first gets its
    // entrust row and then the refusal.
    if (symbol.empty()) {
        static const std::string msg = "The symbol for the user order must not be empty.";
        if (isCancel) {
            rejectOrder(order, m, CancelRejected, msg);
        } else {
            outputEntrustInfo(order, m, 0, false);
            rejectOrder(order, m, Rejected, msg);
        }
        return;
    }
    // A market order before any quote is refused only without a latency model or with latency 0.
    // With a positive latency it may still wait for a quote.
    if (isMarketType(order.orderType) && lastQuoteTime == 0 && (noModel || latency == 0)) {
        outputEntrustInfo(order, order.effectiveTime, 0, false);
        rejectOrder(order, order.effectiveTime, Rejected, "No quotes are available for this market order. ");
        return;
    }
    // Only without a latency model. The unsigned difference accepts times of day from 09:15:00.001
    // to 14:59:59.999 (33300001 + 20699998 = 53999999), so orders at exactly 09:15:00.000 or
    // 15:00:00.000 are refused.
    if (noModel &&
        static_cast<unsigned long long>(ticktime::tod(order.time) - 33300001) > 20699998ULL) {
        static const std::string msg = "User orders must be placed during trading hours.";
        if (isCancel) {
            rejectOrder(order, order.effectiveTime, CancelRejected, msg);
        } else {
            outputEntrustInfo(order, order.effectiveTime, 0, false);
            rejectOrder(order, order.effectiveTime, Rejected, msg);
        }
        return;
    }
    // bookCrossed and the matching below read bookSnapshot, so it is brought up to date first.
    rebuildIfStale();
    if (isCancel)
        insertCancel(order, m);
    else
        insertOrder(order, m);
}

template <class Book>
void StockTickHandler<Book>::insertCancel(ExtraType::UserOrderInfo& order, long long m) {
    const bool noModel = config->latency == NO_LATENCY_MODEL;
    // Without the mutual trigger, a cancel under a latency model waits when it is not yet
    // effective, when no quote has come or while the book is crossed. Without a model it acts at
    // once, and 09:15–09:20 is passed on as cancelUnhandledOrder's window flag.
    if (!extraConfig->mutualTrigger) {
        if ((m < order.effectiveTime || lastQuoteTime == 0 || bookCrossed()) && !noModel)
            pendingCancels.push_back(order);
        else
            cancelUserOrder(order, m, cancelUnhandledOrder(m));
        return;
    }
    // Refusals are stamped at the later of the cancel's effective time and the market time.
    const long long when = std::max(order.effectiveTime, m);
    if (ticktime::tod(order.effectiveTime) >= ticktime::CLOSE) {
        rejectOrder(order, when, CancelRejected, "In mutualTrigger mode, user orders cannot be canceled after 15:00. ");
        return;
    }
    const long long mTod = ticktime::tod(m);
    if (mTod >= ticktime::CLOSE) {
        rejectOrder(order, when, CancelRejected,
                    "In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. ");
        return;
    }
    // During the closing auction, or before it takes effect, the cancel waits in pendingCancels.
    if (mTod >= ticktime::CLOSE_AUCTION || m < order.effectiveTime) {
        pendingCancels.push_back(order);
        return;
    }
    // With no quote yet nothing can have matched, so the cancel goes straight through.
    if (lastQuoteTime == 0) {
        cancelUserOrder(order, m, false);
        return;
    }
    if (bookCrossed()) {
        pendingCancels.push_back(order);
        return;
    }
    // A pending order with this id that took effect before the cancel is matched first (before =
    // the cancel's effective time), so the cancel only sees what is left of it.
    auto cursor = pendingOrders.begin();
    findUserOrderAndMatch(order.orderId, order.effectiveTime, m, cursor);
    cancelUserOrder(order, m, false);
}

template <class Book>
bool StockTickHandler<Book>::rejectedAfterClose(ExtraType::UserOrderInfo& order, long long m) {
    // Each refusal writes the entrust row before the rejection. It returns true when the order was
    // refused, and the caller then stops.
    const long long when = std::max(order.effectiveTime, m);
    if (ticktime::tod(order.effectiveTime) >= ticktime::CLOSE) {
        outputEntrustInfo(order, when, 0, false);
        rejectOrder(order, when, Rejected, "In mutualTrigger mode, user orders cannot be placed after 15:00. ");
        return true;
    }
    if (ticktime::tod(m) >= ticktime::CLOSE) {
        outputEntrustInfo(order, when, 0, false);
        rejectOrder(order, when, Rejected,
                    "In mutualTrigger mode, user orders cannot be placed after the quote at 15:00. ");
        return true;
    }
    return false;
}

template <class Book>
void StockTickHandler<Book>::insertOrder(ExtraType::UserOrderInfo& order, long long m) {
    const int latency = config->latency;
    const bool pendingMarket = IS_XSHE && hasPendingMarketOrder;
    // The mutual-trigger rules apply here only when a latency model is in use.
    const bool mutualTrigger = extraConfig->mutualTrigger && latency != NO_LATENCY_MODEL;
    if (mutualTrigger && rejectedAfterClose(order, m)) return;
    // A type the exchange cannot match is refused before it can wait, so it never reaches
    // matching during market-data intake, where an error would stop the symbol's market data.
    const int t = order.orderType;
    // XSHE accepts types 0 to 5, and XSHG accepts 0 to 10 except 4.
    const bool supported = IS_XSHE ? (t >= 0 && t <= 5) : (t >= 0 && t <= 10 && t != 4);
    if (!supported) {
        rejectOrder(order, m, Rejected, "appendMsg:: UserOrder wrong order Type" + std::to_string(t));
        return;
    }
    // Without a latency model, an order is handled at once unless there is no quote yet, the time
    // is not continuous, an XSHE exchange market order is pending, or the book is crossed. In any
    // of those cases it is parked.
    if (latency == NO_LATENCY_MODEL) {
        if (lastQuoteTime == 0 || !continuousTime(m) || pendingMarket || bookCrossed())
            parkWithConfirmation(order, m);
        else
            handleUserOrderAndAddRemain(bookSnapshot, order, lastQuoteTime);
        return;
    }
    if (!mutualTrigger) {
        // With latency 0 a quote at the effective time is enough; with a positive latency the
        // quote must be strictly later. Example: effective 1000 and last quote 1000 is due only at
        // latency 0.
        bool due = latency == 0 ? lastQuoteTime >= order.effectiveTime : lastQuoteTime > order.effectiveTime;
        if (!due || !continuousTime(m) || pendingMarket || bookCrossed())
            parkWithConfirmation(order, m);
        else
            handleUserOrderAndAddRemain(bookSnapshot, order, lastQuoteTime);
        return;
    }
    const long long mTod = ticktime::tod(m);
    // From 14:57 under the mutual trigger, the order is parked without any entrust row.
    if (mTod >= ticktime::CLOSE_AUCTION) {
        pendingOrders.push_back(order);
        return;
    }
    // The opening auction holds orders only for intraday data.
    bool openingAuction = mTod >= ticktime::OPEN_AUCTION && mTod < ticktime::CONTINUOUS && !isDayData;
    if (lastQuoteTime <= order.effectiveTime || openingAuction || pendingMarket || bookCrossed()) {
        // The entrust row is written now if the order is already effective by market time, or if
        // immediate confirmation is on. Otherwise triggerUserOrder writes it later.
        if (m >= order.effectiveTime || extraConfig->immediateOrderConfirmation) outputEntrustInfo(order, m, 0, false);
        pendingOrders.push_back(order);
        return;
    }
    handleUserOrderAndAddRemain(bookSnapshot, order, lastQuoteTime);
}

template <class Book>
void StockTickHandler<Book>::handleUserOrder(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order,
                                             long long time) {
    // Under the mutual trigger every handled order gets its entrust row here, before validation.
    if (extraConfig->mutualTrigger) outputEntrustInfo(order, time, 0, false);
    // An empty reason means the order is valid. On XSHE a refused order also gets an entrust row
    // first.
    std::string reason = isValidUserOrder(order);
    if (!reason.empty()) {
        if constexpr (IS_XSHE) outputEntrustInfo(order, time, 0, false);
        rejectOrder(order, time, Rejected, reason);
        return;
    }
    if constexpr (!IS_XSHE) {
        if (lastQuoteTime == 0) {
            outputEntrustInfo(order, time, 0, false);
            rejectOrder(order, time, Rejected,
                        "There are no available quotes earlier than the user order time when dataType is 0 or 1.");
            return;
        }
    }
    matchStartTime = stampTime();
    const int type = order.orderType;
    // Price-replaced orders get an unbounded price: LLONG_MAX for a buy, 0 for a sell. Every price
    // check in the walks then accepts any level.
    if (isPriceReplacedType(type)) order.price = order.isBuy ? LLONG_MAX : 0;
    const bool ownBest = type == 2 || (!IS_XSHE && type == 9);
    const bool otherBest = type == 3 || (!IS_XSHE && type == 10);
    if (ownBest || otherBest) {
        // A buy's own side is the bids.
        const bool bidSide = ownBest == order.isBuy;
        const std::vector<OrderBookLevel>& ref = bidSide ? snapshot.bids : snapshot.asks;
        // With no reference price the order is cancelled whole. XSHG types 9 and 10 keep their own
        // price in the rows; the others show 0.
        if (ref.empty() || ref[0].price == 0) {
            if (IS_XSHE || (type != 9 && type != 10)) order.price = 0;
            outputEntrustInfo(order, time, 0, true);
            cancelRemainQty(order, time, 0, false);
            return;
        }
        const long long best = bidSide ? snapshot.bestBid : snapshot.bestAsk;
        // XSHE takes the best price as is. XSHG clamps it by the order's price: a buy priced 10200
        // against a best of 10100 gets 10100.
        if constexpr (IS_XSHE)
            order.price = best;
        else
            order.price = order.isBuy ? std::min(order.price, best) : std::max(order.price, best);
        // Converted to a limit order, so matchOrderByCurrentBook takes its limit branch, and the
        // remainder can rest.
        order.orderType = LIMIT_ORDER;
        order.orderPrice = order.price;
    }
    matchOrderByCurrentBook(snapshot, order, time);
}

template <class Book>
void StockTickHandler<Book>::handleUserOrderAndAddRemain(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order,
                                                         long long time) {
    handleUserOrder(snapshot, order, time);
    restRemainder(order);
}

// ---------------------------------------------------------------- matching against the picture

template <class Book>
void StockTickHandler<Book>::matchLimitOrderByCurrentBook(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order,
                                                          long long time) {
    // Walks the opposite side from its best level while prices stay within the limit. Each level
    // offers its quantity times orderBookMatchingRatio, truncated: 1000 at ratio 0.5 gives 500.
    // Level quantities in the snapshot are reduced, so later orders against the same snapshot see
    // less.
    std::vector<OrderBookLevel>& side = order.isBuy ? snapshot.asks : snapshot.bids;
    auto acceptable = [&](long long p) { return order.isBuy ? p <= order.price : p >= order.price; };
    if (side.empty() || order.remainQty == 0 || side[0].price == 0 || !acceptable(side[0].price)) return;
    const double ratio = config->orderBookMatchingRatio;
    for (size_t i = 0;;) {
        long long avail = static_cast<long long>(side[i].qty * ratio);
        long long fill = fillQty(order.remainQty, avail, order.isBuy);
        if (fill > 0) {
            writeStampedFill(order, time, side[i].price, fill, order.remainQty);
            order.remainQty -= fill;
            side[i].qty -= fill;
        }
        // On reaching the last level with quantity still left, the book extends the snapshot. Once
        // levels were added, the loop carries on past the configured depth.
        if (i + 1 == side.size() && order.remainQty != 0) book.appendSnapshot(snapshot, order.remainQty, !order.isBuy);
        ++i;
        if (i >= side.size() || order.remainQty == 0 || side[i].price == 0 || !acceptable(side[i].price)) break;
    }
}

// The level-capped walk with no price check. With doFill false it writes no rows but still reduces
// the snapshot's quantities, which is why trials run on copies.
template <class Book>
void StockTickHandler<Book>::matchMarketOrderByCurrentBook(int maxLevels, OrderBookSnapshot& snapshot,
                                                           ExtraType::UserOrderInfo& order, long long time,
                                                           bool doFill) {
    std::vector<OrderBookLevel>& side = order.isBuy ? snapshot.asks : snapshot.bids;
    if (maxLevels <= 0 || side.empty() || order.remainQty == 0 || side[0].price == 0) return;
    const double ratio = config->orderBookMatchingRatio;
    int visited = 0;
    for (size_t i = 0;;) {
        long long avail = static_cast<long long>(side[i].qty * ratio);
        long long fill = fillQty(order.remainQty, avail, order.isBuy);
        if (fill > 0) {
            if (doFill) writeStampedFill(order, time, side[i].price, fill, order.remainQty);
            order.remainQty -= fill;
            side[i].qty -= fill;
        }
        ++visited;
        // As in the limit walk, the snapshot grows when its last level is reached with quantity
        // left.
        if (i + 1 == side.size() && order.remainQty != 0) book.appendSnapshot(snapshot, order.remainQty, !order.isBuy);
        ++i;
        if (i >= side.size() || order.remainQty == 0 || side[i].price == 0 || visited >= maxLevels) break;
    }
}

// A level-capped walk that stops at the first unacceptable price, records the price of its last
// fill in lastPrice, and never extends the snapshot.
template <class Book>
void StockTickHandler<Book>::matchMarketOrderByCurrentBook(int maxLevels, OrderBookSnapshot& snapshot,
                                                           ExtraType::UserOrderInfo& order, long long& lastPrice,
                                                           long long time) {
    std::vector<OrderBookLevel>& side = order.isBuy ? snapshot.asks : snapshot.bids;
    auto acceptable = [&](long long p) { return order.isBuy ? p <= order.price : p >= order.price; };
    if (maxLevels <= 0 || side.empty() || order.remainQty == 0 || side[0].price == 0 || !acceptable(side[0].price))
        return;
    const double ratio = config->orderBookMatchingRatio;
    int visited = 0;
    for (size_t i = 0;;) {
        long long avail = static_cast<long long>(side[i].qty * ratio);
        long long fill = fillQty(order.remainQty, avail, order.isBuy);
        if (fill > 0) {
            lastPrice = side[i].price;
            writeStampedFill(order, time, side[i].price, fill, order.remainQty);
            order.remainQty -= fill;
            side[i].qty -= fill;
        }
        ++visited;
        ++i;
        if (i >= side.size() || order.remainQty == 0 || side[i].price == 0 || visited >= maxLevels ||
            !acceptable(side[i].price))
            break;
    }
}

template <class Book>
void StockTickHandler<Book>::matchOrderByCurrentBook(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order,
                                                     long long time) {
    const int type = order.orderType;
    const std::vector<OrderBookLevel>& counter = order.isBuy ? snapshot.asks : snapshot.bids;
    // The opposite side counts as empty when it has no levels or its best price is 0.
    const bool counterEmpty = counter.empty() || counter[0].price == 0;
    auto unsupported = [&]() {
        throw RuntimeException("appendMsg:: UserOrder wrong order Type" + std::to_string(type));
    };
    // A limit order gets its entrust row and is walked; whatever remains is rested by
    // handleUserOrderAndAddRemain.
    if (type == LIMIT_ORDER) {
        outputEntrustInfo(order, time, 0, true);
        matchLimitOrderByCurrentBook(snapshot, order, time);
        return;
    }
    if constexpr (IS_XSHE) {
        // XSHE types 0 and 1, and type 4 facing an empty side, are cancelled whole at price 0 when
        // the side is empty. Otherwise they walk 5 levels (type 0) or any number (type 1), and the
        // rest is cancelled.
        if (type == 0 || type == 1 || (type == 4 && counterEmpty)) {
            if (counterEmpty) {
                order.price = 0;
                outputEntrustInfo(order, time, 0, true);
                cancelRemainQty(order, time, 0, false);
                return;
            }
            outputEntrustInfo(order, time, 0, true);
            matchMarketOrderByCurrentBook(type == 0 ? 5 : INT_MAX, snapshot, order, time, true);
            cancelRemainQty(order, time, 0, true);
            return;
        }
        if (type == 4) {
            // Fill or kill: a trial walk over copies decides before anything is filled.
            OrderBookSnapshot trialBook = snapshot;
            ExtraType::UserOrderInfo trialOrder = order;
            outputEntrustInfo(order, time, 0, true);
            matchMarketOrderByCurrentBook(INT_MAX, trialBook, trialOrder, time, false);
            // When the trial leaves a remainder, the order is cancelled with LLONG_MIN as the
            // third argument.
            if (trialOrder.remainQty != 0) cancelRemainQty(order, time, LLONG_MIN, true);
            matchMarketOrderByCurrentBook(INT_MAX, snapshot, order, time, true);
            return;
        }
        unsupported();
    } else {
        // XSHG types 0 and 7 are cancelled whole against an empty side, and type 7 keeps its own
        // price in the rows. Otherwise they walk up to 5 levels within their price and the rest is
        // cancelled.
        if (type == 0 || type == 7) {
            if (counterEmpty) {
                if (type == 0) order.price = 0;
                outputEntrustInfo(order, time, 0, true);
                cancelRemainQty(order, time, 0, false);
                return;
            }
            outputEntrustInfo(order, time, 0, true);
            long long lastPrice = 0;
            matchMarketOrderByCurrentBook(5, snapshot, order, lastPrice, time);
            cancelRemainQty(order, time, 0, true);
            return;
        }
        // Types 1 and 8 walk up to 5 levels, then rest as limit orders. Example: a buy for 1000
        // that fills 600, last at 10100, rests 400 at 10100; the caller rests the remainder.
        if (type == 1 || type == 8) {
            outputEntrustInfo(order, time, 0, true);
            long long lastPrice = 0;
            matchMarketOrderByCurrentBook(5, snapshot, order, lastPrice, time);
            if (order.remainQty == 0) return;
            if (lastPrice > 0) {
                order.price = lastPrice;
            } else if (order.isBuy) {
                // Nothing filled: the remainder joins the best bid (a sell the best ask).
                if (snapshot.bids.empty() || snapshot.bids[0].price == 0) {
                    cancelRemainQty(order, time, 0, false);
                    return;
                }
                order.price = std::min(order.price, snapshot.bestBid);
            } else {
                if (snapshot.asks.empty() || snapshot.asks[0].price == 0) {
                    cancelRemainQty(order, time, 0, false);
                    return;
                }
                order.price = std::max(order.price, snapshot.bestAsk);
            }
            order.orderType = LIMIT_ORDER;
            order.orderPrice = order.price;
            return;
        }
        unsupported();
    }
}

// ---------------------------------------------------------------- pending orders

template <class Book>
void StockTickHandler<Book>::findUserOrderAndMatch(long long orderId, long long before, long long time,
                                                   std::list<ExtraType::UserOrderInfo>::iterator& cursor) {
    // A linear search by order id. before = -1 turns off the time test; otherwise only an order
    // that took effect strictly before `before` is matched.
    auto it = std::find_if(pendingOrders.begin(), pendingOrders.end(),
                           [orderId](const ExtraType::UserOrderInfo& o) { return o.orderId == orderId; });
    if (it == pendingOrders.end()) return;
    if (before != -1 && it->effectiveTime >= before) return;
    // With accepted rows on, the pending order gets its entrust row at the match time.
    if (config->acceptedRowsOn) outputEntrustInfo(*it, time, 0, false);
    handleUserOrderAndAddRemain(bookSnapshot, *it, time);
    // List positions other than the erased one stay valid.
    if (cursor == it)
        cursor = pendingOrders.erase(it);
    else
        pendingOrders.erase(it);
}

// The mutual-trigger path. From 14:57 no pending order is matched here; at or after 15:00 the
// after-close handler runs, and then buffered rows are flushed.
template <class Book>
void StockTickHandler<Book>::triggerUserOrder(long long time, bool ownRecord) {
    const long long tod = ticktime::tod(time);
    if (tod >= ticktime::CLOSE_AUCTION) {
        if (tod >= ticktime::CLOSE) triggerMarketOrderAfter1500InMutualTrigger(time);
        outTradeDetail();
        return;
    }
    rebuildIfStale();
    userOrderActive = true;
    // Pending orders are walked in list order while they are effective by `time`. cancels and
    // orders advance through their lists together.
    auto cursor = pendingOrders.begin();
    auto c = pendingCancels.begin();
    while (cursor != pendingOrders.end() && cursor->effectiveTime <= time) {
        // Cancels effective before the first pending order run first, so a cancel that arrives
        // earlier takes out its order before that order can match. The walk stops when no due
        // order is left.
        if (!bookCrossed() && c != pendingCancels.end() && c->effectiveTime < pendingOrders.front().effectiveTime) {
            bool leave = false;
            do {
                if (lastQuoteTime != 0) findUserOrderAndMatch(c->orderId, c->effectiveTime, time, cursor);
                cancelUserOrder(*c, time, false);
                c = pendingCancels.erase(c);
                if (cursor == pendingOrders.end() || cursor->effectiveTime > time) {
                    leave = true;
                    break;
                }
            } while (c != pendingCancels.end() && c->effectiveTime < pendingOrders.front().effectiveTime);
            if (leave) break;
        }
        ExtraType::UserOrderInfo& o = *cursor;
        // Only for the symbol's own record, strictly after the order took effect, with quotes and
        // an uncrossed book, is the order matched. findUserOrderAndMatch then erases it and moves
        // the cursor. Otherwise it only gets its entrust row and stays pending.
        if (ownRecord && time > o.effectiveTime && lastQuoteTime != 0 && !bookCrossed()) {
            findUserOrderAndMatch(o.orderId, -1, time, cursor);
        } else {
            outputEntrustInfo(o, time, 0, false);
            ++cursor;
        }
    }
    // Cancels still due run only while the book is not crossed.
    if (!bookCrossed()) {
        while (c != pendingCancels.end() && c->effectiveTime <= time) {
            if (lastQuoteTime != 0) findUserOrderAndMatch(c->orderId, c->effectiveTime, time, cursor);
            cancelUserOrder(*c, time, false);
            c = pendingCancels.erase(c);
        }
    }
    outTradeDetail();
}

// Takes the pending orders at the front that took effect before 09:30. Market orders are refused;
// the rest are split by side, ranked, matched buys first and then sells, and their remainders
// rested. Due cancels follow.
template <class Book>
void StockTickHandler<Book>::openingBatch(long long time) {
    std::vector<ExtraType::UserOrderInfo> buys, sells;
    while (!pendingOrders.empty() && ticktime::tod(pendingOrders.front().effectiveTime) < ticktime::CONTINUOUS) {
        ExtraType::UserOrderInfo& o = pendingOrders.front();
        if (isMarketType(o.orderType)) {
            o.remainQty = 0;
            o.price = 0;
            writeRejected(o, time, Rejected, "before market open, market order is not allowed. ");
        } else {
            (o.isBuy ? buys : sells).push_back(o);
        }
        pendingOrders.pop_front();
    }
    // Best price first, then earlier effective time, then the larger order number.
    auto rank = [](bool isBuy) {
        return [isBuy](const ExtraType::UserOrderInfo& a, const ExtraType::UserOrderInfo& b) {
            if (a.price != b.price) return isBuy ? a.price > b.price : a.price < b.price;
            if (a.effectiveTime != b.effectiveTime) return a.effectiveTime < b.effectiveTime;
            return a.orderId > b.orderId;
        };
    };
    std::sort(buys.begin(), buys.end(), rank(true));
    std::sort(sells.begin(), sells.end(), rank(false));
    for (std::vector<ExtraType::UserOrderInfo>* batch : {&buys, &sells}) {
        for (ExtraType::UserOrderInfo& o : *batch) {
            handleUserOrder(bookSnapshot, o, time);
            restRemainder(o);
        }
    }
    while (!pendingCancels.empty() && pendingCancels.front().effectiveTime <= time) {
        cancelUserOrder(pendingCancels.front(), time, cancelUnhandledOrder(time));
        pendingCancels.pop_front();
    }
}

template <class Book>
void StockTickHandler<Book>::matchUnhandledOrdersImpl(long long time) {
    if (extraConfig->mutualTrigger) {
        triggerUserOrder(time, true);
        return;
    }
    if (pendingOrders.empty() && pendingCancels.empty()) return;
    const bool everyOrderDue = config->latency == NO_LATENCY_MODEL;
    // Without a latency model every pending order is due. Otherwise only one that took effect
    // strictly before the record is.
    auto headDue = [&]() { return everyOrderDue || pendingOrders.front().effectiveTime < time; };
    const long long tod = ticktime::tod(time);
    if (continuousTime(time)) {
        while (!pendingOrders.empty() && headDue()) {
            rebuildIfStale();
            // A crossed book stops all pending work for this record, including cancels and close
            // processing.
            if (bookCrossed()) return;
            bool emptied = false;
            // Cancels effective before the head order go first. If they empty the order list, the
            // loop ends.
            while (headDue() && !pendingCancels.empty() &&
                   pendingCancels.front().effectiveTime < pendingOrders.front().effectiveTime) {
                cancelUserOrder(pendingCancels.front(), time, cancelUnhandledOrder(time));
                pendingCancels.pop_front();
                if (pendingOrders.empty()) {
                    emptied = true;
                    break;
                }
            }
            if (emptied) break;
            ExtraType::UserOrderInfo& head = pendingOrders.front();
            // Inside continuous time the head is handled alone, unless it took effect before 09:30
            // and the record is at or after 09:30. Example: an order effective at 09:25 meets a
            // record at 09:30:00.100, so the opening batch runs.
            if (tod < ticktime::CONTINUOUS || ticktime::tod(head.effectiveTime) >= ticktime::CONTINUOUS) {
                handleUserOrderAndAddRemain(bookSnapshot, head, time);
                pendingOrders.pop_front();
            } else {
                // openingBatch pops the pre-09:30 orders itself, so the loop moves on.
                openingBatch(time);
            }
        }
    }
    // Due cancels are applied even outside continuous time, unless the book is crossed.
    while (!pendingCancels.empty() && pendingCancels.front().effectiveTime <= time) {
        rebuildIfStale();
        if (bookCrossed()) return;
        cancelUserOrder(pendingCancels.front(), time, cancelUnhandledOrder(time));
        pendingCancels.pop_front();
    }
    // At or after 15:00 every pending order leaves the list. Market orders are refused, invalid
    // ones get an entrust row and a refusal, and limit orders rest for the closing auction's
    // trades.
    if (tod >= ticktime::CLOSE) {
        while (!pendingOrders.empty()) {
            ExtraType::UserOrderInfo& o = pendingOrders.front();
            if (isMarketType(o.orderType)) {
                rejectOrder(o, time, Rejected, "after market close, market order is not allowed. ");
            } else {
                std::string reason = isValidUserOrder(o);
                if (!reason.empty()) {
                    outputEntrustInfo(o, time, 0, false);
                    rejectOrder(o, time, Rejected, reason);
                }
                // Limit orders wait unmatched for the closing auction's trades.
                if (o.orderType == LIMIT_ORDER) restRemainder(o);
            }
            pendingOrders.pop_front();
        }
    }
}

// ---------------------------------------------------------------- matching against the stream

template <class Book>
void StockTickHandler<Book>::matchRemainedOrderWithHqOrder(RestingOrderMap& resting, RestingOrderMap::iterator& it,
                                                           HqTickOrderInfo& work) {
    // Fills the resting order at its own price, up to the record's remaining quantity after lot
    // rounding. A zero fill skips to the next order rather than stopping. The iterator always
    // moves on, past an erased entry too.
    const long long r = it->second.remainQty;
    const long long fill = fillQty(r, work.qty, it->first.isBuy);
    if (fill <= 0) {
        ++it;
        return;
    }
    writeStampedFill(it->first, streamFillTime(), it->first.price, fill, r);
    work.qty -= fill;
    it->second.remainQty -= fill;
    if (it->second.remainQty == 0)
        it = resting.erase(it);
    else
        ++it;
}

template <class Book>
void StockTickHandler<Book>::matchUserOrderByTrade(const HqTickOrderInfo& trade, bool buySide) {
    RestingOrderMap& resting = buySide ? buyOrders : sellOrders;
    long long q = trade.qty;
    for (auto it = resting.begin(); it != resting.end() && q >= 1;) {
        // Orders priced exactly at the auction price are not filled.
        if (!it->first.isBetterThan(trade)) break;
        const long long r = it->second.remainQty;
        const long long fill = fillQty(r, q, it->first.isBuy);
        if (fill <= 0) break;
        writeStampedFill(it->first, streamFillTime(), trade.price, fill, r);
        q -= fill;
        it->second.remainQty -= fill;
        if (it->second.remainQty == 0)
            it = resting.erase(it);
        else
            ++it;
    }
}

template <class Book>
void StockTickHandler<Book>::matchRemainedOrdersImpl(const HqTickOrderInfo& record) {
    const bool tradeRecord = record.sourceType == 1;
    bool viaMarketOrder = false;
    bool takesPart = true;
    if constexpr (IS_XSHE) {
        // On XSHE a trade of type 1 ends any pending exchange market order, and fills nothing.
        if (tradeRecord && record.orderType == 1) {
            hasPendingMarketOrder = false;
            return;
        }
        if (!tradeRecord && record.orderType == 1) {
            // Without an opposite side the exchange cancels it: no trades follow and no user
            // order may fill at a placeholder price.
            const long long opposite = record.isBuy ? book.bestAsk : book.bestBid;
            // LLONG_MAX is checked as well as 0 or less, so a book value of LLONG_MAX is treated
            // as no opposite side.
            if (opposite <= 0 || opposite == LLONG_MAX) return;
            // The market order fills nothing itself; its trades do, with its side.
            hasPendingMarketOrder = true;
            pendingMarketOrder = record;
            // The market order is kept as a type-2 record priced at the opposite best. Its
            // leftover later meets resting orders through insertQuote.
            pendingMarketOrder.orderType = 2;
            pendingMarketOrder.price = record.isBuy ? book.bestAsk : book.bestBid;
            return;
        }
        // While a market order is pending, each of its trades reduces the quantity still due from
        // it. On XSHE, trades take part only as that order's trades.
        viaMarketOrder = tradeRecord && hasPendingMarketOrder;
        if (viaMarketOrder) pendingMarketOrder.qty -= record.qty;
        takesPart = !tradeRecord || viaMarketOrder;
    }
    // Without its price a record fills no user order, not even in the closing auction.
    if (lacksPrice(record)) return;
    const long long tod = ticktime::tod(record.time);
    // The closing auction starts at 15:00 under the mutual trigger, otherwise at 14:57.
    const long long cutOff = extraConfig->mutualTrigger ? ticktime::CLOSE : ticktime::CLOSE_AUCTION;
    if (tod >= cutOff) {
        // Closing auction: only executions fill, never cancellations reported in the trade stream.
        if (tradeRecord && record.orderType == 0) {
            matchUserOrderByTrade(record, true);
            matchUserOrderByTrade(record, false);
        }
        return;
    }
    // 53819999 is one millisecond before 14:57, so this skips the opening auction and everything
    // from 14:57 on. Under the mutual trigger that covers 14:57–15:00.
    if (!isDayData && ((tod >= ticktime::OPEN_AUCTION && tod < ticktime::CONTINUOUS) || tod > 53819999)) return;
    if (!takesPart) return;

    bool incomingIsBuy;
    // An XSHG trade is taken as a buy coming in when its buyNo is the larger of the two numbers.
    if constexpr (IS_XSHE)
        incomingIsBuy = viaMarketOrder ? pendingMarketOrder.isBuy : record.isBuy;
    else
        incomingIsBuy = tradeRecord ? record.sellNo < record.buyNo : record.isBuy;
    // An incoming buy meets resting user sells, and an incoming sell meets resting user buys.
    RestingOrderMap& resting = incomingIsBuy ? sellOrders : buyOrders;
    if (resting.empty()) return;
    // XSHG trades take part only as trades of a market order; asked last, as it costs two lookups.
    if constexpr (!IS_XSHE) {
        if (tradeRecord && !book.isMarketOrderTrade(record.buyNo, record.sellNo)) return;
    }

    HqTickOrderInfo work = record;
    matchStartTime = stampTime();
    if constexpr (!IS_XSHE) {
        if (work.price == 0) return;
    }
    // The best resting order out of the record's reach: no picture is needed.
    if (!(IS_XSHE && !tradeRecord && work.orderType == 3) && resting.begin()->first.isLowThan(work)) return;
    // The scratch snapshot is reused per thread to avoid an allocation for each record.
    static thread_local OrderBookSnapshot scratch;
    book.snapshotForStream(config->depth, scratch, work.qty);
    if constexpr (IS_XSHE) {
        // An XSHE type-3 order record takes the best price of its own side, or 0 when that side is
        // empty.
        if (!tradeRecord && work.orderType == 3) {
            const std::vector<OrderBookLevel>& own = work.isBuy ? scratch.bids : scratch.asks;
            work.price = own.empty() ? 0 : own[0].price;
        }
        if (work.price == 0 || book.isTooAggressive(work.price, incomingIsBuy)) return;
    }

    // The exchange levels on the resting user orders' own side. Where their price or time is
    // better, they stand ahead of the user orders for the record's quantity.
    std::vector<OrderBookLevel>& competing = incomingIsBuy ? scratch.asks : scratch.bids;
    auto it = resting.begin();
    if (it->first.isLowThan(work)) return;
    size_t li = 0;
    // Walks the competing levels. A user order better than the level fills first; a level better
    // than the user order uses up its whole quantity; at equal price, queue entries are compared
    // one by one.
    if (!competing.empty() && competing[0].price != 0) {
        bool toTail = false;
        while (work.qty > 0 && it != resting.end()) {
            if (it->first.isLowThan(work)) return;
            OrderBookLevel& level = competing[li];
            if (it->first.isBetterThan(level)) {
                matchRemainedOrderWithHqOrder(resting, it, work);
                continue;
            }
            if (it->first.isLowThan(level)) {
                work.qty -= level.qty;  // the whole level stands ahead
            } else {
                // Same price: exchange orders up to the user order's effective time stand ahead.
                book.fillQueue(level, !incomingIsBuy);
                for (size_t ei = 0; ei < level.queue.size();) {
                    const QueueEntry& e = level.queue[ei];
                    if (!it->first.isLowThan(level) && it->first.isBetterThan(e)) {
                        while (work.qty > 0 && it != resting.end() && !it->first.isLowThan(work) &&
                               !it->first.isLowThan(level) && it->first.isBetterThan(e))
                            matchRemainedOrderWithHqOrder(resting, it, work);
                        if (work.qty <= 0 || it == resting.end() || it->first.isLowThan(work)) return;
                        continue;  // the next user order meets the same entry
                    }
                    // An exchange entry ahead uses up its quantity. Once less than 1 is left,
                    // nothing reaches the user orders.
                    work.qty -= e.qty;
                    if (work.qty < 1) return;
                    ++ei;
                }
            }
            ++li;
            // The visible competition is used up, so what remains of the record goes to the user
            // orders in the tail loop.
            if (li >= competing.size() || competing[li].price == 0) {
                toTail = true;
                break;
            }
        }
        // The loop ended because the record or the resting orders ran out; there is nothing to
        // carry to the tail.
        if (!toTail) return;
    }
    while (work.qty > 0 && it != resting.end()) {
        if (it->first.isLowThan(work)) return;
        matchRemainedOrderWithHqOrder(resting, it, work);
    }
}

// ---------------------------------------------------------------- output

template <class Book>
void StockTickHandler<Book>::fillMatchResultTable(const ResultRow& row) {
    // Rows are never stamped before the order took effect, because the later of the row time and
    // the effective time is used.
    const ExtraType::UserOrderInfo& order = *row.order;
    const int status = row.status;
    const bool flag = row.positioned;
    StockTradeDetail d = orderDetail(row, std::max(row.time, order.effectiveTime));
    const bool positioned = flag && (status == PartiallyFilled || status == Filled || status == Cancelled ||
                                     status == Accepted);
    // A queue position is written only when it is enabled and the row is a positioned fill, cancel
    // or acceptance. The probe carries only the side, price and effective time, and the flags come
    // from queuePositionOn and lastRecordInBook.
    if (config->queuePositionOn != 0 && positioned) {
        ExtraType::UserOrderInfo probe;
        probe.isBuy = order.isBuy;
        probe.price = order.price;
        probe.effectiveTime = order.effectiveTime;
        OrderLastPosition pos;
        book.getPosition(probe, pos, lastHqOrder, config->queuePositionOn == 1 || lastRecordInBook, lastRecordInBook);
        setQueuePosition(d, &pos);
    } else {
        setQueuePosition(d, nullptr);
    }
    d.insertTime = order.lastQuoteTime;
    setMatchFields(d, userOrderActive, matchStartTime, matchTime, *extraConfig);
    tradeDetails.push_back(std::move(d));
    // Restamped so the next row measures its own start.
    matchStartTime = stampTime();
}

template <class Book>
ConstantSP StockTickHandler<Book>::getOpenOrders() {
    // Counts resting and pending orders. When there are none, an empty table with the same schema
    // comes back.
    const int n = static_cast<int>(buyOrders.size() + sellOrders.size() + pendingOrders.size());
    if (n == 0) return Util::createTable(openOrderNames, openOrderTypes, 0, 1);
    const bool positioned = config->queuePositionOn != 0;
    OpenOrderTable table(openOrderNames, openOrderTypes, n);
    const QuorinString name(symbol);
    // Only resting orders get a queue position. Prices are divided by 1000. A pending order's time
    // is LLONG_MIN while no quote has come.
    auto put = [&](const ExtraType::UserOrderInfo& o, long long open, bool resting) {
        OrderLastPosition pos;
        if (positioned && resting) book.getPosition(o, pos, lastHqOrder, true, true);
        table.add(o.orderId, o.time, name, o.orderPrice / 1000.0, o.qty, open, o.isBuy, resting,
                  resting ? &pos : nullptr, resting || lastQuoteTime != 0 ? lastQuoteTime : LLONG_MIN);
    };
    for (const auto& e : buyOrders) put(e.first, e.second.remainQty, true);
    for (const auto& e : sellOrders) put(e.first, e.second.remainQty, true);
    for (const auto& o : pendingOrders) put(o, o.remainQty, false);
    return table.finish();
}

template <class Book>
void StockTickHandler<Book>::checkAndOutputSnapshot(long long time) {
    if (!config->snapshotOutputOn) return;
    // The interval defaults to 1000 when unset. On the first record the boundary becomes the next
    // multiple above the time: 34200500 gives 34201000.
    const long long interval = config->outputInterval > 0 ? config->outputInterval : 1000;
    if (nextSnapshotTime == 0) nextSnapshotTime = interval * (time / interval + 1);
    // Records at or before the boundary emit nothing.
    if (time <= nextSnapshotTime) return;
    if (!extraConfig->intervalSnapshotsDropped) {
        static thread_local OrderBookSnapshot scratch;
        book.snapshot(config->depth, false, scratch, 0);
        fillSnapshotTable(nextSnapshotTime, scratch, snapshotTable, snapshotColumns);
    }
    // Trade totals restart with each boundary passed, even when interval snapshots are dropped.
    book.buyTradeQty = book.sellTradeQty = 0;
    book.buyTradeAmount = book.sellTradeAmount = 0.0;
    // Moves to the first multiple at or after the record. Example: boundary 34201000 and time
    // 34203500 add (2500 + 999) / 1000 × 1000 = 3000, giving 34204000. One record emits at most
    // one snapshot however many intervals it skips.
    if (nextSnapshotTime < time) nextSnapshotTime += (time - nextSnapshotTime + interval - 1) / interval * interval;
}

template <class Book>
void StockTickHandler<Book>::updateSnapshot(long long time, OrderBookSnapshot& picture,
                                            std::vector<ConstantSP>& columns) {
    // Nothing is written with fewer than 13 columns.
    if (columns.size() < 13) return;
    columns[0]->setString(0, QuorinString(symbol));
    columns[1]->setLong(0, time);
    // The average trade price is amount over quantity, or 0 when the quantity is 0.
    columns[2]->setDouble(0, picture.buyTradeQty == 0 ? 0.0 : picture.buyTradeAmount / picture.buyTradeQty);
    columns[3]->setDouble(0, picture.sellTradeQty == 0 ? 0.0 : picture.sellTradeAmount / picture.sellTradeQty);
    columns[4]->setLong(0, picture.buyTradeQty);
    columns[5]->setLong(0, picture.sellTradeQty);
    // The row has as many levels as asks. Missing bids are padded with zeros, and bids beyond that
    // count are dropped.
    const int n = static_cast<int>(picture.asks.size());
    VectorSP index = Util::createVector(DT_INT, 1, 1);
    index->setInt(0, n);
    VectorSP values[4] = {Util::createVector(DT_DOUBLE, n, n), Util::createVector(DT_LONG, n, n),
                          Util::createVector(DT_DOUBLE, n, n), Util::createVector(DT_LONG, n, n)};
    for (int i = 0; i < n; ++i) {
        const OrderBookLevel* bid = i < static_cast<int>(picture.bids.size()) ? &picture.bids[i] : nullptr;
        values[0]->setDouble(i, bid ? bid->price / 1000.0 : 0.0);
        values[1]->setLong(i, bid ? bid->qty : 0);
        values[2]->setDouble(i, picture.asks[i].price / 1000.0);
        values[3]->setLong(i, picture.asks[i].qty);
    }
    // Each of the four level columns becomes an array vector holding one row of n elements.
    for (int c = 0; c < 4; ++c) columns[6 + c] = Util::createArrayVector(index, values[c]);
    columns[10]->setDouble(0, picture.lastPrice / 1000.0);
    columns[11]->setDouble(0, picture.highPrice / 1000.0);
    columns[12]->setDouble(0, picture.lowPrice / 1000.0);
}

template <class Book>
void StockTickHandler<Book>::fillSnapshotTable(long long time, OrderBookSnapshot& picture, const ObjectPtr<Table>& table,
                                               std::vector<ConstantSP>& columns) {
    updateSnapshot(time, picture, columns);
    // Without a table, the columns are still updated but nothing is appended.
    if (table.isNull()) return;
    int inserted = 0;
    std::string error;
    if (!table->append(columns, inserted, error)) throw RuntimeException("append snapshot Table Fail for " + error);
}

template <class Book>
void StockTickHandler<Book>::appendSnapshot(const std::vector<ConstantSP>& columns) {
    // Takes a fresh snapshot stamped at the last quote time. Columns present on only one side are
    // ignored.
    static thread_local OrderBookSnapshot scratch;
    book.snapshot(config->depth, false, scratch, 0);
    updateSnapshot(lastQuoteTime, scratch, snapshotColumns);
    for (size_t i = 0; i < columns.size() && i < snapshotColumns.size(); ++i)
        static_cast<Vector*>(columns[i].get())->append(snapshotColumns[i]);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
