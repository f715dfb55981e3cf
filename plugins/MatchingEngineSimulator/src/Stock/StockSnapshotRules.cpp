// How each exchange runs a due order against a snapshot, by its order type.
#include <climits>

#include "Exceptions.h"
#include "Stock/StockSnapshotHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

[[noreturn]] void wrongType(int type) {
    throw RuntimeException("appendMsg:: UserOrder wrong order Type " + std::to_string(type));
}

bool oppositeEmpty(const ExtraType::HqSnapshotInfo& hq, bool isBuy) {
    return isBuy ? (hq.offerLevelCount <= 0 || hq.offerPrice[0] == 0) : (hq.bidLevelCount <= 0 || hq.bidPrice[0] == 0);
}

}  // namespace

void XSHEStockSnapshotHandler::matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                                       long long time) {
    const long long queue = queueValue(hq, order);
    const int type = order.orderType;
    auto cancelWhenEmpty = [&]() {
        if (!oppositeEmpty(hq, order.isBuy)) return false;
        if (isPriceReplacedType(type)) order.price = 0;
        confirm(order, time, queue, false);
        cancelRest(order, time, queue, false);
        return true;
    };
    long long lastFillPrice = 0;
    switch (type) {
        case LIMIT_ORDER: {
            confirm(order, time, queue, true);
            bool matched = false;
            matchLimitOrderByCurrentBook(hq, time, order, false, matched, queue);
            return;
        }
        case MarketFiveLevels:
        case MarketAllLevels:
            if (cancelWhenEmpty()) return;
            confirm(order, time, queue, false);
            matchMarketOrderByCurrentBook(hq, time, order, lastFillPrice, true, queue, type == MarketFiveLevels ? 5 : -1);
            cancelRest(order, time, queue, true);
            return;
        case FillOrKill: {
            if (cancelWhenEmpty()) return;
            // A trial on copies: the order fills whole or not at all.
            ExtraType::HqSnapshotInfo trialBook;
            copyLevels(trialBook, hq);
            ExtraType::UserOrderInfo trial = order;
            matchMarketOrderByCurrentBook(trialBook, time, trial, lastFillPrice, false, queue, -1);
            confirm(order, time, queue, false);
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

void XSHGStockSnapshotHandler::matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                                       long long time) {
    const long long queue = queueValue(hq, order);
    const int type = order.orderType;
    long long lastFillPrice = 0;
    switch (type) {
        case LIMIT_ORDER: {
            confirm(order, time, queue, true);
            bool matched = false;
            matchLimitOrderByCurrentBook(hq, time, order, false, matched, queue);
            return;
        }
        case MarketFiveLevels:
        case BoundMarketFiveLevels:
            if (oppositeEmpty(hq, order.isBuy)) {
                if (isPriceReplacedType(type)) order.price = 0;
                confirm(order, time, queue, false);
                cancelRest(order, time, queue, false);
                return;
            }
            confirm(order, time, queue, false);
            matchMarketOrderByCurrentBook(hq, time, order, lastFillPrice, true, queue, 5);
            cancelRest(order, time, queue, true);
            return;
        case MarketAllLevels:
        case BoundMarketRestLimit: {
            // Five levels, then what is left rests as a limit order at the last price filled,
            // or at the best price of its own side.
            confirm(order, time, queue, false);
            matchMarketOrderByCurrentBook(hq, time, order, lastFillPrice, true, queue, 5);
            long long price = lastFillPrice;
            if (price == 0) {
                const long long reference = order.isBuy ? (hq.bidLevelCount > 0 ? hq.bidPrice[0] : 0)
                                                        : (hq.offerLevelCount > 0 ? hq.offerPrice[0] : 0);
                if (reference == 0) {
                    cancelRest(order, time, queue, true);
                    return;
                }
                price = order.isBuy ? std::min(reference, order.price) : std::max(reference, order.price);
            }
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
