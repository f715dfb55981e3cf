// How each exchange runs a due order against a snapshot, by its order type.
#include <climits>

#include "Exceptions.h"
#include "Stock/StockSnapshotHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Marked noreturn, so the switch defaults that call it need no return after the call. The message
// carries the numeric type.
[[noreturn]] void wrongType(int type) {
    throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(type));
}

// Checks the side the order would trade against: offers for a buy, bids for a sell. That side
// counts as empty when it has no levels or when its best price is 0.
bool oppositeEmpty(const ExtraType::HqSnapshotInfo& hq, bool isBuy) {
    return isBuy ? (hq.offerLevelCount <= 0 || hq.offerPrice[0] == 0) : (hq.bidLevelCount <= 0 || hq.bidPrice[0] == 0);
}

}  // namespace

// Confirms the order with true as the last flag, then matches it against the current book. The
// matched flag is a local that nothing reads afterwards.
void StockSnapshotHandler::matchLimitOrder(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                           long long time, long long queue) {
    confirm(order, time, queue, true);
    bool matched = false;
    matchLimitOrderByCurrentBook(hq, time, order, false, matched, queue);
}

// Does nothing and returns false while the opposite side has a price. Otherwise, price-replaced
// types get price 0 before the confirmation, so the confirmation carries 0; then the whole
// remainder is cancelled. Callers return at once when this is true.
bool StockSnapshotHandler::cancelWhenOppositeEmpty(const ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                                   long long time, long long queue) {
    if (!oppositeEmpty(hq, order.isBuy)) return false;
    if (isPriceReplacedType(order.orderType)) order.price = 0;
    confirm(order, time, queue, false);
    cancelRest(order, time, queue, false);
    return true;
}

// Confirms, walks the book for at most `levels` levels with fills written, then cancels whatever
// is left. A market order of this kind therefore never rests.
void StockSnapshotHandler::matchMarketOrderAndCancelRest(ExtraType::HqSnapshotInfo& hq,
                                                         ExtraType::UserOrderInfo& order, long long time,
                                                         long long queue, int levels) {
    long long lastFillPrice = 0;
    confirm(order, time, queue, false);
    matchMarketOrderByCurrentBook(hq, time, order, lastFillPrice, true, queue, levels);
    cancelRest(order, time, queue, true);
}

// The queue value is computed once here and passed to every confirm, match and cancel call of the
// order. The branch is chosen by order type.
void XSHEStockSnapshotHandler::matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                                       long long time) {
    const long long queue = queueValue(hq, order);
    const int type = order.orderType;
    long long lastFillPrice = 0;
    switch (type) {
        case LIMIT_ORDER:
            matchLimitOrder(hq, order, time, queue);
            return;
        case MarketFiveLevels:
        case MarketAllLevels:
            if (cancelWhenOppositeEmpty(hq, order, time, queue)) return;
            // MarketFiveLevels walks 5 levels; MarketAllLevels passes -1 as the level count.
            matchMarketOrderAndCancelRest(hq, order, time, queue, type == MarketFiveLevels ? 5 : -1);
            return;
        case FillOrKill: {
            if (cancelWhenOppositeEmpty(hq, order, time, queue)) return;
            // A trial on copies: the order fills whole or not at all.
            ExtraType::HqSnapshotInfo trialBook;
            // The trial walk runs with fills off, on a copied book and a copied order. The real hq
            // and order stay untouched until the outcome is known.
            copyLevels(trialBook, hq);
            ExtraType::UserOrderInfo trial = order;
            matchMarketOrderByCurrentBook(trialBook, time, trial, lastFillPrice, false, queue, -1);
            // Confirmation comes after the trial but before either outcome, so it is written
            // whether the order fills or is killed.
            confirm(order, time, queue, false);
            // Example: an order for 1000 against levels of 300 and 500 leaves 200 in the trial, so
            // nothing fills and all 1000 are cancelled. Against 300 and 800 the trial leaves 0,
            // and the real walk fills on hq.
            if (trial.remainQty == 0)
                matchMarketOrderByCurrentBook(hq, time, order, lastFillPrice, true, queue, -1);
            else
                cancelRest(order, time, queue, true);
            return;
        }
        default:
            wrongType(type);
    }
}

// The XSHG dispatch by order type. Unlike XSHE, MarketAllLevels here walks only five levels and
// then rests its remainder instead of cancelling it.
void XSHGStockSnapshotHandler::matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                                       long long time) {
    const long long queue = queueValue(hq, order);
    const int type = order.orderType;
    long long lastFillPrice = 0;
    switch (type) {
        case LIMIT_ORDER:
            matchLimitOrder(hq, order, time, queue);
            return;
        case MarketFiveLevels:
        case BoundMarketFiveLevels:
            // BoundMarketFiveLevels shares the five-level path: it is cancelled whole when the
            // opposite side is empty, else walked and its rest cancelled.
            if (cancelWhenOppositeEmpty(hq, order, time, queue)) return;
            matchMarketOrderAndCancelRest(hq, order, time, queue, 5);
            return;
        case MarketAllLevels:
        case BoundMarketRestLimit: {
            // Five levels, then what is left rests as a limit order at the last price filled,
            // or at the best price of its own side.
            confirm(order, time, queue, false);
            // lastFillPrice is left at 0 when nothing filled. Otherwise it holds the price of the
            // last fill in the walk.
            matchMarketOrderByCurrentBook(hq, time, order, lastFillPrice, true, queue, 5);
            long long price = lastFillPrice;
            // No fill happened, so the rest price comes from the best price of the order's own
            // side: bids for a buy, offers for a sell.
            if (price == 0) {
                const long long reference = order.isBuy ? (hq.bidLevelCount > 0 ? hq.bidPrice[0] : 0)
                                                        : (hq.offerLevelCount > 0 ? hq.offerPrice[0] : 0);
                // No price on its own side either: the remainder is cancelled rather than rested.
                if (reference == 0) {
                    cancelRest(order, time, queue, true);
                    return;
                }
                // The price is clamped by the order's own price. Example: a buy with reference
                // 10500 and order price 10400 rests at 10400; a sell with reference 10500 and
                // price 10600 rests at 10600.
                price = order.isBuy ? std::min(reference, order.price) : std::max(reference, order.price);
            }
            // The order is turned into a limit order in place, at the chosen price, and nothing is
            // cancelled. The remainder is left for the caller.
            order.orderType = LIMIT_ORDER;
            order.price = order.orderPrice = price;
            return;
        }
        default:
            wrongType(type);
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
