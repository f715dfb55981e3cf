// Stock engine: its simulator engines (one for snapshots and bars, or one tick
// engine per exchange), the bars and quotes they receive, and the stock's
// order hooks: cash and closable-position checks, what an open order freezes,
// and the booking of fills with commission, tax and the minimum fee.
#include <cstdio>

#include "BacktestSchema.h"
#include "BacktestTradeTable.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "PluginTypeUtils.h"
#include "PriceUnits.h"
#include "UserOrderCheck.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "Tolerance.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

bool isBuy(int direction) { return direction == 1 || direction == 2; }
}  // namespace

// ---- simulator engines

std::vector<SimulatorSettings> StockBacktestEngine::simulatorSettings(Heap*) {
    // Tick data: source 0 is the XSHG tick engine, source 1 the XSHE one.
    if (ticks)
        return {stockSimulatorSettings(name + "_XSHG_backtest", "XSHG", 0),
                stockSimulatorSettings(name + "_XSHE_backtest", "XSHE", 1)};
    return {stockSimulatorSettings(name + "_backtest", "XSHG", 0)};
}

double StockBacktestEngine::simulatorPriceScale() const { return sim::STOCK_PRICE_SCALE; }

int StockBacktestEngine::simulatorSourceOf(const GeneralOrderInfo& order) const {
    // The tick engine of an order is that of its exchange; an unknown exchange raises.
    if (!ticks) return 0;
    return isXSHGSymbol(order.symbol, true) ? 0 : 1;
}

void StockBacktestEngine::onQuotationRow(Heap* h, const std::string& symbol, int row) {
    feedSimulator(h, row);
    // A watched algorithm order may close at this bar: the simulator takes the bar before its closing order.
    if (!snapshots && !ticks && algoOrders.algoOrdersBySymbol.count(symbol)) sendSimulatorBars(h);
}

void StockBacktestEngine::beforeBarStep(Heap* h) { sendSimulatorBars(h); }

// ---- order hooks

double StockBacktestEngine::feeOf(double value, int direction) const {
    double rate = config.commission + (isBuy(direction) ? 0.0 : config.tax);
    double fee = value * rate;
    if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
    return fee;
}

void StockBacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    if (order.direction < 1 || order.direction > 4) fail("Invalid order direction " + std::to_string(order.direction) + ".");
    checkOrderType(order.orderType, order.symbol);
    BacktestEngine::checkOrderValid(order);
}

double StockBacktestEngine::restingAvailableCash() const { return restingAvailableCash(cash()); }

double StockBacktestEngine::restingAvailableCash(double cash) const {
    const AccountInfo& a = *accountInfo;
    return cash - a.optionMargin + a.futuresFloatingPnl - a.futuresMargin;
}

double StockBacktestEngine::immediateCost(long long qty, double price, int direction) const {
    return qty * price + feeOf(qty * price, direction);
}

// What a fill closing a short position gives back: the value the open took, plus the gain, less the fee.
double StockBacktestEngine::shortCloseCash(double costBasis, double value, double fee) {
    double gain = costBasis - value;
    return costBasis + gain - fee;
}

double StockBacktestEngine::restingNeed(long long qty, double price) const {
    double value = qty * price;
    double fee = value * config.commission;
    if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
    return value + fee;
}

void StockBacktestEngine::checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const {
    const bool immediate = config.matchingMode == 3;
    const bool opening = isBuy(order.direction);
    const std::string& symbol = order.symbol;
    // A market order fills at the last price; resting, a buy's money is set aside at it. Both come first.
    if (order.orderType != 5 && (immediate || opening)) priceOf(symbol);
    // The rejections before the price limits and the exchange: an order they reject goes no further.
    if (!algoRejection(order).empty()) return;
    // Resting, a closing order needs no price.
    const double price = immediate ? immediateFillPrice(order) : order.orderType == 5 || !opening ? order.price
                                                                                                   : priceOf(symbol);
    const long long qty = order.orderQty;
    std::string reason;
    double& cashAfter = check.startCash(cash());
    if (opening) {
        double need = immediate ? immediateCost(qty, price, order.direction) : restingNeed(qty, price);
        double available = immediate ? cashAfter : restingAvailableCash(cashAfter);
        if (moneyAbove(need, available)) return;
        // Raise where the symbol has no limits yet, or no exchange takes it.
        if (immediate && checkRejectLimitPrice(order, price, reason)) return;
        if (!immediate) simulatorSourceOf(order);
        cashAfter -= need;
        if (immediate) check.open(symbol, order.direction == 1, qty, price);
        return;
    }
    const bool isLong = order.direction == 3;
    auto it = positions.find(symbol);
    const StockPosition* held = it == positions.end() ? nullptr : it->second.get();
    const MessageCheck::Side& side = check.sideOf(symbol, isLong);
    // An order filled at once before it in the message made the symbol's position.
    if (held == nullptr && check.sideOf(symbol, true).opened == 0 && check.sideOf(symbol, false).opened == 0) return;
    long long closable = 0;
    if (held != nullptr)
        closable = isLong && config.enableSellCloseRestrict ? held->getRestrictSellClosePosQty()
                                                            : held->getFreePositionQty(isLong);
    closable += (isLong && config.enableSellCloseRestrict ? 0 : side.opened) - side.closed;
    if (closable < qty) return;
    if (immediate && checkRejectLimitPrice(order, price, reason)) return;
    if (!immediate) simulatorSourceOf(order);
    if (immediate) {
        double value = qty * price;
        double fee = feeOf(value, order.direction);
        if (isLong) {
            cashAfter += value - fee;
        } else {
            static const std::vector<TradeData> noLots;
            double costBasis = costOfClosing({held != nullptr ? &held->shortLots : &noLots, &side.lots}, side.closed, qty);
            cashAfter += shortCloseCash(costBasis, value, fee);
        }
    }
    check.side(symbol, isLong).closed += qty;
}

StockPosition& StockBacktestEngine::positionOf(const std::string& symbol) {
    if (StockPosition* found = findPosition(symbol)) return *found;
    auto& p = positions[symbol];
    if (!p) p = std::make_shared<StockPosition>(symbol);
    return *p;
}

StockPosition* StockBacktestEngine::findPosition(const std::string& symbol) {
    if (lastPosition != nullptr && symbol == lastPositionSymbol) return lastPosition;
    auto it = positions.find(symbol);
    if (it == positions.end() || !it->second) return nullptr;
    lastPositionSymbol = symbol;
    lastPosition = it->second.get();
    return lastPosition;
}

std::string StockBacktestEngine::reserveOrder(GeneralOrderInfo& order, double price, bool immediate) {
    long long qty = order.orderQty;
    std::string reason;
    if (isBuy(order.direction)) {
        if (immediate) {
            double cost = immediateCost(qty, price, order.direction);
            if (moneyAbove(cost, cash()))
                return "Insufficient available cash. (Available cash: " + cashText(cash()) + ")";
            if (checkRejectLimitPrice(order, price, reason)) return reason;
            // Held until the order books, past its onOrder call: an order submitted from there must not
            // spend the same cash.
            order.frozenCash = cost;
            cash() -= cost;
            return "";
        }
        // Value and commission at the limit price (or the last price) are frozen until filled.
        double need = restingNeed(qty, order.orderType == 5 ? order.price : priceOf(order.symbol));
        double available = restingAvailableCash();
        if (moneyAbove(need, available))
            return "Insufficient available cash. (Available cash: " + cashText(available) + ")";
        order.frozenCash = need;
        cash() -= need;
        return "";
    }
    bool isLong = order.direction == 3;
    StockPosition* found = findPosition(order.symbol);
    if (found == nullptr) return "Symbol " + order.symbol + " does not have any position information.";
    StockPosition& p = *found;
    long long closable =
        isLong && config.enableSellCloseRestrict ? p.getRestrictSellClosePosQty() : p.getFreePositionQty(isLong);
    if (closable < qty)
        return "Insufficient position to close. (Order quantity: " + std::to_string(qty) +
               ", closable position: " + std::to_string(closable) + ")";
    if (immediate && checkRejectLimitPrice(order, price, reason)) return reason;
    // Held also by an order filled at once, until it books: an order the strategy submits from the
    // onOrder call in between must not close the same quantity again.
    order.frozenCloseQty = qty;
    p.increaseUnfinishedCloseNum(qty, isLong);
    return "";
}

double StockBacktestEngine::bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price,
                                     bool immediate) {
    bool closing = !isBuy(order.direction);
    bool isLong = order.direction == 1 || order.direction == 3;
    if (rowStatus != 0 && rowStatus != 1) {
        // Cancelled or rejected: release what the order still holds.
        cash() += order.frozenCash;
        order.frozenCash = 0;
        if (closing) {
            StockPosition* found = findPosition(order.symbol);
            if (found == nullptr) fail("Fail to get position info.");
            found->decreaseUnfinishedCloseNum(order.frozenCloseQty, isLong);
            order.frozenCloseQty = 0;
        }
        return 0;
    }
    double value = qty * price;
    double fee = feeOf(value, order.direction);
    if (immediate) {
        // Nothing was frozen: the whole order books at once.
        StockPosition& p = positionOf(order.symbol);
        summary.totalFee += fee;
        if (!closing) {
            // What the check set aside is the cost itself: the difference is an exact 0, and the cash
            // ends where the check of the next order of the message reckons it.
            cash() += order.frozenCash - (value + fee);
            order.frozenCash = 0;
            realizedPnl -= fee;
            p.addOpenTrade(order.direction == 1, qty, price);
        } else {
            p.decreaseUnfinishedCloseNum(order.frozenCloseQty, isLong);
            order.frozenCloseQty = 0;
            double costBasis = p.addCloseTrade(isLong, qty, price);
            if (isLong) {
                cash() += value - fee;
                realizedPnl += value - costBasis - fee;
            } else {
                cash() += shortCloseCash(costBasis, value, fee);
                realizedPnl += costBasis - value - fee;
            }
        }
        return fee;
    }
    StockPosition* found = findPosition(order.symbol);
    if (found == nullptr && closing) fail("Fail to close position from symbol " + order.symbol + ".");
    StockPosition& p = found != nullptr ? *found : positionOf(order.symbol);
    summary.totalFee += fee;
    realizedPnl -= fee;
    if (!closing) {
        double cost = value + fee;
        if (rowStatus != 0) {
            cash() += order.frozenCash - cost;
            order.frozenCash = 0;
        } else {
            order.frozenCash -= cost;
        }
        p.addOpenTrade(isLong, qty, price);
    } else {
        p.decreaseUnfinishedCloseNum(qty, isLong);
        order.frozenCloseQty -= qty;
        double costBasis = p.addCloseTrade(isLong, qty, price);
        if (isLong) {
            cash() += value - fee;
            realizedPnl += value - costBasis;
        } else {
            cash() += shortCloseCash(costBasis, value, fee);
            realizedPnl += costBasis - value;
        }
    }
    return fee;
}

void StockBacktestEngine::releaseAtDayEnd(GeneralOrderInfo& order) { cash() += order.frozenCash; }

void StockBacktestEngine::settleDay(Heap*) {
    for (auto& [symbol, p] : positions) p->clearUnfinishedCloseNum();
}

}  // namespace qrn::BacktestPlugin
