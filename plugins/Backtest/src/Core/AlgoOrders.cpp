/*
 * Tracks take-profit/stop-loss algorithm orders per symbol and turns a price that reaches either
 * level into a closing child order. AlgoOrderHandler keeps three pieces of shared state: watched
 * entries per symbol (algoOrdersBySymbol), copies of mother orders by id (algoOrderRecords) and
 * ids cancelled by the user (cancelledAlgoOrderIds). watch or registerFilled must put an order on
 * the watch list before monitorAlgorithmOrders can act on it. monitorAlgorithmOrders then finds
 * each mother among the open orders, or else among the records. It submits at most one child per
 * mother through the caller's callback and removes triggered or cancelled entries. checkAlgoOrder,
 * invalidAlgoSubmitReason and handleAutoAlgoOrder check or adjust an order before it is submitted.
 */
#include "AlgoOrders.h"

#include "Exceptions.h"
#include "PluginBasics.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {

namespace {

// Copies only the identity, quantity and direction of the order; triggerKind keeps the
// AlgorithmOrder default until a trigger sets it.
AlgorithmOrder algoOf(const GeneralOrderInfo& order) {
    AlgorithmOrder a;
    a.orderId = order.orderId;
    a.symbol = order.symbol;
    a.symbolSource = order.symbolSource;
    a.algoType = order.algoOrderType;
    a.tradeQty = order.tradeQty;
    a.direction = order.direction;
    return a;
}
}  // namespace

// Duplicates are not checked, so watching the same order twice adds two entries.
void AlgoOrderHandler::watch(const GeneralOrderInfo& order) { algoOrdersBySymbol[order.symbol].push_back(algoOf(order)); }

// Only algorithm types 5 and 6 are recorded. The copy is marked finished so that
// monitorAlgorithmOrders never queues a recorded mother for cancellation. A record with the same
// id is overwritten.
void AlgoOrderHandler::keepRecord(const GeneralOrderInfo& order) {
    if (order.algoOrderType != 5 && order.algoOrderType != 6) return;
    GeneralOrderInfo& record = algoOrderRecords[order.orderId] = order;
    record.isFinished = true;
}

// watch runs first, so the watched entry carries tradeQty as it was before it is set to orderQty
// below. The caller's order is changed in place as well as being copied into the records.
void AlgoOrderHandler::registerFilled(GeneralOrderInfo& order) {
    watch(order);
    order.isFinished = true;
    order.tradeQty = order.orderQty;
    algoOrderRecords[order.orderId] = order;
}

// Returns true only for types 5 and 6 once their checks pass. Types 8 and 9 are checked but still
// return false, and every other type returns false without checks. For example, type 9 on an
// engine that takes quote orders, with enableAlgoOrder set and jit off, returns false.
bool checkAlgoOrder(int algoType, bool takesStopOrders, bool takesQuoteOrders, bool enableAlgoOrder, bool jit) {
    const char* needConfig = "Invalid config: need set enableAlgoOrder to enable order type other than 0.";
    if (algoType == 5 || algoType == 6) {
        if (!takesStopOrders) fail("Option backtest only support type 8 and 9 algorithm order.");
        if (!enableAlgoOrder) fail(needConfig);
        return true;
    }
    if (algoType == 8 || algoType == 9) {
        if (!takesQuoteOrders) fail("Only futures and option backtest support algorithm type 8 and 9.");
        if (jit) fail("Not support algorithm type 8 and 9 in JIT mode.");
        if (!enableAlgoOrder) fail(needConfig);
    }
    return false;
}

// An empty result means the order is accepted, and non-algorithm orders always get "". Direction 1
// needs stop < take-profit: a stop of 9.5 with a take-profit of 10.5 passes. Direction 2 needs the
// reverse. Other directions pass the ordering checks.
std::string invalidAlgoSubmitReason(bool isAlgo, const GeneralOrderInfo& o) {
    if (!isAlgo) return "";
    if (o.price <= 0 || o.stopPrice <= 0 || o.takeProfitPrice <= 0)
        return "orderPrice, stopPrice and takeProfitPrice must be greater than zero";
    if (o.direction == 1 && o.stopPrice >= o.takeProfitPrice)
        return "takeProfitPrice price must be greater than stopPrice when direction is 1";
    if (o.direction == 2 && o.stopPrice <= o.takeProfitPrice)
        return "takeProfitPrice price must be less than stopPrice when direction is 2";
    return "";
}

void checkAutoAlgoOrderDirection(const GeneralOrderInfo& order) {
    if (order.direction != 1 && order.direction != 2) fail("Only support direction 1 and 2 in algorithm type 9 order.");
}

// The direction switches only when the whole order quantity is available. With orderQty 100, an
// available quantity of 100 turns direction 1 into 3, while 99 leaves it at 1.
void handleAutoAlgoOrder(GeneralOrderInfo& order, long long availableQty) {
    checkAutoAlgoOrderDirection(order);
    if (availableQty >= order.orderQty) order.direction = order.direction == 1 ? 3 : 4;
}

// The price is the trigger level moved against the position by the slippage. For direction 1 with
// a take-profit trigger, a take-profit of 10.5 and a slippage of 0.01, the price is 10.49.
// nextOrderId is post-incremented, so the caller's counter advances by one.
GeneralOrderInfo makeAlgoChildOrder(const AlgorithmOrder& a, const GeneralOrderInfo& m, long long time,
                                    long long& nextOrderId) {
    if (m.direction != 1 && m.direction != 2) fail("Invalid direction of an algorithm order.");
    GeneralOrderInfo child;
    bool takeProfit = a.triggerKind == 1;
    if (m.direction == 1)
        child.price = (takeProfit ? m.takeProfitPrice : m.stopPrice) - m.slippage;
    else
        child.price = (takeProfit ? m.takeProfitPrice : m.stopPrice) + m.slippage;
    child.symbol = a.symbol;
    child.status = 4;
    child.timestamp = child.updateTime = time;
    child.orderType = m.algoOrderType == 5 ? 5 : 0;
    child.orderQty = m.tradeQty;  // only what was filled is closed
    child.direction = m.direction == 1 ? 3 : 4;
    child.orderId = nextOrderId++;
    child.symbolSource = m.symbolSource;
    child.motherOrderId = a.orderId;
    child.motherAlgoOrderType = a.algoType;
    return child;
}

// toCancel is cleared first, so it holds only this call's ids. One id can be pushed twice in a
// call: once on expiry and once on a trigger, when the mother is still unfinished.
void monitorAlgorithmOrders(AlgoOrderHandler& handler, const std::map<long long, GeneralOrderInfo>& openOrders,
                            const std::string& symbol, long long time, double lastPrice,
                            const std::function<void(const AlgorithmOrder&, const GeneralOrderInfo&)>& submitChild,
                            std::vector<long long>& toCancel, double priceScale) {
    toCancel.clear();
    auto entry = handler.algoOrdersBySymbol.find(symbol);
    if (entry == handler.algoOrdersBySymbol.end()) return;
    std::vector<AlgorithmOrder>& watched = entry->second;
    // i advances only when an entry stays on the list; a removed entry lets the next one slide
    // into slot i.
    for (size_t i = 0; i < watched.size();) {
        AlgorithmOrder& a = watched[i];
        auto open = openOrders.find(a.orderId);
        auto record = handler.algoOrderRecords.find(a.orderId);
        // Every watched id must still be among the open orders or in the records.
        if (open == openOrders.end() && record == handler.algoOrderRecords.end())
            fail("Can't get user order info of backtest id " + std::to_string(a.orderId) + ".");
        // The cancelled id is removed from the list and the records, but not from
        // cancelledAlgoOrderIds.
        if (handler.cancelledAlgoOrderIds.count(a.orderId)) {
            if (record != handler.algoOrderRecords.end()) handler.algoOrderRecords.erase(record);
            watched.erase(watched.begin() + static_cast<long>(i));
            continue;
        }
        // The live open order is preferred over the stored record.
        const GeneralOrderInfo& mother = open != openOrders.end() ? open->second : record->second;
        if (mother.expireTime != LONG_NULL && time >= mother.expireTime && !mother.isFinished)
            toCancel.push_back(a.orderId);
        bool takeProfit, stopLoss;
        // Direction 1 takes profit on a rise to the target and stops out on a fall to the stop;
        // direction 2 is the mirror. Both comparisons are made at priceScale.
        if (a.direction == 1) {
            takeProfit = priceAtLeast(lastPrice, mother.takeProfitPrice, priceScale);
            stopLoss = priceAtMost(lastPrice, mother.stopPrice, priceScale);
        } else if (a.direction == 2) {
            takeProfit = priceAtMost(lastPrice, mother.takeProfitPrice, priceScale);
            stopLoss = priceAtLeast(lastPrice, mother.stopPrice, priceScale);
        } else {
            // Any other direction meets both levels, skips the refinement below and is refused as
            // invalid.
            takeProfit = stopLoss = true;
        }
        // A finer price read at its unit may meet both prices of one unit (a stop of 9.7661, a target
        // of 9.7662 at 9.7662); as the doubles stand it meets one, the one the strategy reached.
        if (takeProfit && stopLoss && (a.direction == 1 || a.direction == 2)) {
            const bool above = a.direction == 1;
            takeProfit = above ? lastPrice >= mother.takeProfitPrice : lastPrice <= mother.takeProfitPrice;
            stopLoss = above ? lastPrice <= mother.stopPrice : lastPrice >= mother.stopPrice;
        }
        // Reached when the raw doubles still meet both levels, that is, when the target and stop
        // cross for this direction.
        if (takeProfit && stopLoss) fail("Invalid takeProfitPrice or stopLossPrice of algorithm order.");
        if (!takeProfit && !stopLoss) {
            ++i;
            continue;
        }
        // 1 marks a take-profit trigger and 2 a stop; makeAlgoChildOrder reads it to pick the
        // child's price.
        a.triggerKind = takeProfit ? 1 : 2;
        // Only a mother that has not finished is queued; recorded mothers are stored finished and
        // never are.
        if (!mother.isFinished) toCancel.push_back(a.orderId);
        // The child is built from a copy: submitting it may change the open orders.
        AlgorithmOrder triggered = a;
        GeneralOrderInfo motherCopy = mother;
        submitChild(triggered, motherCopy);
        // The record is erased by id because `record` may no longer be valid after the callback.
        handler.algoOrderRecords.erase(triggered.orderId);
        // The symbol is looked up again, and the entry is erased by id rather than by i, because
        // submitChild may have changed the handler's map. When the symbol is gone, the function
        // returns and skips the empty-list cleanup below.
        auto again = handler.algoOrdersBySymbol.find(symbol);
        if (again == handler.algoOrdersBySymbol.end()) return;
        std::vector<AlgorithmOrder>& now = again->second;
        for (size_t k = 0; k < now.size(); ++k)
            if (now[k].orderId == triggered.orderId) {
                now.erase(now.begin() + static_cast<long>(k));
                break;
            }
    }
    // Drops an emptied list so that the next call for the symbol returns at the first lookup.
    auto last = handler.algoOrdersBySymbol.find(symbol);
    if (last != handler.algoOrdersBySymbol.end() && last->second.empty()) handler.algoOrdersBySymbol.erase(last);
}

}  // namespace qrn::BacktestPlugin
