// Futures engine: the order hooks (what an order sets aside, how a fill is booked), the
// exercised options' futures legs and positions set by hand. Fees and margins: FuturesValuation.cpp.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>

#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Futures/FuturesBacktestEngine.h"
#include "Table.h"
#include "Tolerance.h"
#include "Util.h"
#include "PluginTypeUtils.h"
#include "UserOrderCheck.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

bool opens(int direction) { return direction == 1 || direction == 2; }

}  // namespace

// ---- positions

std::shared_ptr<AbstractFutureAndOptionPosition> FuturesBacktestEngine::makePosition(const std::string& symbol) const {
    return std::make_shared<FuturePosition>(symbol, ConstantSP(secuRefDict));
}

namespace {
// The side's position of the symbol, made on first use; a refused contract leaves no entry behind.
template <class Make>
AbstractFutureAndOptionPosition& sideOf(std::map<std::string, std::shared_ptr<AbstractFutureAndOptionPosition>>& side,
                                        const std::string& symbol, const Make& make) {
    auto it = side.find(symbol);
    if (it != side.end()) return *it->second;
    return *side.emplace(symbol, make(symbol)).first->second;
}
}  // namespace

AbstractFutureAndOptionPosition& FuturesBacktestEngine::longPosition(const std::string& symbol) {
    return sideOf(longPositions, symbol, [this](const std::string& s) { return makePosition(s); });
}

AbstractFutureAndOptionPosition& FuturesBacktestEngine::shortPosition(const std::string& symbol) {
    return sideOf(shortPositions, symbol, [this](const std::string& s) { return makePosition(s); });
}

// The long side for buy-to-open (1) and sell-to-close (3), the short side otherwise.
AbstractFutureAndOptionPosition& FuturesBacktestEngine::positionOf(const std::string& symbol, int direction) {
    return direction == 1 || direction == 3 ? longPosition(symbol) : shortPosition(symbol);
}

// The contract's multiplier x trade unit, read from the side the direction trades.
double FuturesBacktestEngine::getCoefficient(const std::string& symbol, int direction) {
    const Position& position = positionOf(symbol, direction);
    return position.multiplier * position.tradeUnit;
}

// ---- orders

ConstantSP FuturesBacktestEngine::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg,
                                                  int algoType, const std::string&) {
    checkMaintenanceMargin();
    ConstantSP ids = submitUserOrderHelper(h, label, msg, algoType);
    // Fills the simulator reported at intake may have used up the margin.
    if (simulatorRowsBooked) {
        simulatorRowsBooked = false;
        checkMaintenanceMargin();
    }
    return ids;
}

void FuturesBacktestEngine::cancelOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                        const std::string& label) {
    cancelOrderHelper(h, symbol, orders, label);
    simulatorRowsBooked = false;  // a cancel frees margin: it never exceeds the maintenance margin
}

ConstantSP FuturesBacktestEngine::getOpenOrders(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                                const std::string& label, bool outputQueuePosition) {
    // The option engine has no JIT form of its open orders.
    if (!outputQueuePosition) return ownOpenOrders(symbol, orders, label, !option);
    if (option && config.outputQueuePosition == 0)
        fail("Invalid config: need outputQueuePosition config great than 0.");
    return option ? simulatorOpenOrders(h) : queueOpenOrders(h);
}

void FuturesBacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    if (order.direction < 1 || order.direction > 4)
        fail("Invalid order direction " + std::to_string(order.direction) + ".");
    // 6 is the simulator's cancel message, not an order.
    checkOrderType(order.orderType, order.symbol);
    BacktestEngine::checkOrderValid(order);
}

void FuturesBacktestEngine::checkPositionData(const std::string& symbol) const {
    // A position of either side was made from the same reference data.
    if (!longPositions.count(symbol) && !shortPositions.count(symbol)) makePosition(symbol);
}

GeneralOrderInfo FuturesBacktestEngine::checkAutoAlgoOrder(const GeneralOrderInfo& order,
                                                          const MessageCheck& check) const {
    GeneralOrderInfo handled = order;
    if (order.algoOrderType != 9) return handled;
    checkPositionData(order.symbol);
    checkAutoAlgoOrderDirection(order);
    handleAutoAlgoOrder(handled, closableOf(order.symbol, order.direction == 1, check));
    return handled;
}

long long FuturesBacktestEngine::closableOf(const std::string& symbol, bool isLong, const MessageCheck& check) const {
    const Positions& side = isLong ? longPositions : shortPositions;
    auto it = side.find(symbol);
    long long closable = it == side.end() ? 0 : it->second->position - it->second->unfinishedCloseNum;
    const MessageCheck::Side& done = check.sideOf(symbol, isLong);
    return closable + done.opened - done.closed;
}

void FuturesBacktestEngine::checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const {
    const bool immediate = config.matchingMode == 3;
    GeneralOrderInfo handled = checkAutoAlgoOrder(order, check);
    // A market order fills at the last price; resting, an opening one is checked at it.
    if (handled.orderType != 5 && (immediate || opens(handled.direction))) priceOf(handled.symbol);
    checkPositionData(handled.symbol);
    if (immediate) {
        checkFillAtOnce(handled, check);
        return;
    }
    // Resting, an opening order's cash check comes first and values the account with its position at the
    // last price; nothing after the checks that reject raises.
    if (opens(handled.direction)) priceOf(handled.symbol);
}

void FuturesBacktestEngine::checkFillAtOnce(const GeneralOrderInfo& order, MessageCheck& check) const {
    // Each order is tried on the account as the intake fills it, so that the next one meets the cash,
    // margin and positions the intake will leave (the same sums in the same order); all is put back once
    // the message is checked.
    const_cast<FuturesBacktestEngine*>(this)->tryAtOnce(order, check);
}

void FuturesBacktestEngine::tryAtOnce(const GeneralOrderInfo& given, MessageCheck& check) {
    keepCoreFigures(check);
    if (check.firstTry(given.symbol)) {
        struct Kept {
            Positions* side;
            std::shared_ptr<Position> held;  // null: the side had no position of the symbol
            std::shared_ptr<Position> before;  // what an order moves is all in the common part
        };
        std::vector<Kept> kept;
        for (Positions* side : {&longPositions, &shortPositions}) {
            auto it = side->find(given.symbol);
            if (it == side->end())
                kept.push_back({side, nullptr, nullptr});
            else
                kept.push_back({side, it->second, std::make_shared<Position>(*it->second)});
        }
        check.undo.push_back([this, kept, symbol = given.symbol, held = heldAtOnce] {
            heldAtOnce = held;
            for (const Kept& k : kept) {
                if (!k.held) {
                    k.side->erase(symbol);
                    continue;
                }
                *k.held = *k.before;
                (*k.side)[symbol] = k.held;
            }
        });
    }
    // The steps of BacktestEngine::fillOneAtOnce, without callbacks and rows.
    GeneralOrderInfo order = given;
    double price = immediateFillPrice(order);
    std::string reason = algoRejection(order);
    if (reason.empty()) reason = reserveOrder(order, price, true);
    if (reason.empty()) bookFill(order, 1, order.orderQty, price, true);
}

void FuturesBacktestEngine::switchAutoAlgoOrder(GeneralOrderInfo& order) {
    Position& position = positionOf(order.symbol, order.direction);
    handleAutoAlgoOrder(order, position.position - position.unfinishedCloseNum);
}

std::string FuturesBacktestEngine::closeShortfall(const Position& position, long long qty) {
    long long closable = position.position - position.unfinishedCloseNum;
    if (closable >= qty) return "";
    return "Insufficient position to close. (Order quantity: " + std::to_string(qty) +
           ", closable position: " + std::to_string(closable) + ")";
}

std::string FuturesBacktestEngine::reserveOrder(GeneralOrderInfo& order, double price, bool immediate) {
    long long qty = order.orderQty;
    NewPositionGuard made(*this, order.symbol, order.direction);
    if (opens(order.direction)) {
        // Market orders are checked at the last price whatever their own price field says.
        double p = immediate ? price : order.orderType == 5 ? order.price : priceOf(order.symbol);
        Position& position = positionOf(order.symbol, order.direction);
        double amount = futuresOpeningAmount(position, p, qty);
        double available = availableCash();
        if (moneyAbove(amount, available))
            return "Insufficient available cash. (Available cash: " + cashText(available) + ")";
        std::string reason;
        if (immediate && checkRejectLimitPrice(order, p, reason)) return reason;
        order.frozenCash = amount;
        // An order filled at once holds its margin too, until it books: an order the strategy submits
        // from the onOrder call in between must not spend the same cash.
        if (immediate) heldAtOnce += amount;
        made.keep();
        return "";
    }
    Position& position = positionOf(order.symbol, order.direction);
    std::string shortfall = closeShortfall(position, qty);
    if (!shortfall.empty()) return shortfall;
    if (immediate) {
        std::string reason;
        if (checkRejectLimitPrice(order, price, reason)) return reason;
        if (order.algoOrderType == 5 || order.algoOrderType == 6) return "Invalid algorithm order.";
    }
    // Held also by an order filled at once, until it books: an order the strategy submits from the
    // onOrder call in between must not close the same quantity again.
    order.frozenCloseQty = qty;
    position.unfinishedCloseNum += qty;
    made.keep();
    return "";
}

double FuturesBacktestEngine::bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price,
                                       bool immediate) {
    bool opening = opens(order.direction);
    if (!immediate) simulatorRowsBooked = true;
    if (rowStatus != 0 && rowStatus != 1) {
        // A cancelled remainder or a rejection gives back what the order set aside.
        if (immediate && opening) heldAtOnce -= order.frozenCash;
        order.frozenCash = 0;
        if (!opening) {
            Position& position = positionOf(order.symbol, order.direction);
            position.unfinishedCloseNum -= static_cast<long long>(order.frozenCloseQty);
            order.frozenCloseQty = 0;
        }
        return 0;
    }
    if (order.direction < 1 || order.direction > 4)
        fail("Unknown trade direction " + std::to_string(order.direction) + ".");
    Position& position = positionOf(order.symbol, order.direction);
    double fee = futuresFee(position, price, qty);
    summary.totalFee += fee;
    if (opening) {
        if (immediate) {
            heldAtOnce -= order.frozenCash;
            order.frozenCash = 0;
        } else if (rowStatus == 1) {
            order.frozenCash = 0;
        } else {
            order.frozenCash -= futuresOpeningAmount(position, price, qty);
        }
        realizedPnl -= fee;
        position.openPosition(price, qty);
        return fee;
    }
    if (immediate) {
        position.unfinishedCloseNum -= static_cast<long long>(order.frozenCloseQty);
        order.frozenCloseQty = 0;
    } else {
        order.frozenCloseQty -= qty;
        position.unfinishedCloseNum -= qty;
    }
    realizedPnl += position.closePosition(price, qty, order.direction == 3, false) - fee;
    return fee;
}

// ---- exercised options' futures legs

bool FuturesBacktestEngine::lastPriceOf(const std::string& symbol, double& price) const {
    auto it = lastPrices.find(symbol);
    if (it == lastPrices.end()) return false;
    price = it->second;
    return true;
}

// The last price at its nearest unit, as a fill at it would be: a leg never opens between two units.
double FuturesBacktestEngine::exerciseLegPrice(const std::string& symbol) const {
    return roundedToUnit(priceOf(symbol), simulatorPriceScale());
}

void FuturesBacktestEngine::checkExerciseOptionOrders(const std::vector<ExerciseOptionInfo>& legs,
                                                      double extraCash) const {
    double available = availableCash() + extraCash;
    for (const ExerciseOptionInfo& info : legs) {
        for (int direction : {1, 2}) {
            long long qty = direction == 1 ? info.longQty : info.shortQty;
            if (qty <= 0) continue;
            double price = exerciseLegPrice(info.symbol);
            const Positions& side = direction == 1 ? longPositions : shortPositions;
            auto it = side.find(info.symbol);
            std::shared_ptr<Position> made = it == side.end() ? makePosition(info.symbol) : it->second;
            double amount = futuresOpeningAmount(*made, price, qty);
            if (moneyAbove(amount, available))
                fail("Insufficient available cash in the futures account to exercise the option.(Available cash: " +
                     cashText(available) + ")");
            available -= amount;
        }
    }
}

void FuturesBacktestEngine::insertExerciseOptionOrder(Heap* h, const ExerciseOptionInfo& info) {
    for (int direction : {1, 2}) {
        long long qty = direction == 1 ? info.longQty : info.shortQty;
        if (qty <= 0) continue;
        double price = exerciseLegPrice(info.symbol);
        Position& position = positionOf(info.symbol, direction);
        double available = availableCash();
        if (moneyAbove(futuresOpeningAmount(position, price, qty), available))
            fail("Insufficient available cash in the futures account to exercise the option.(Available cash: " +
                 cashText(available) + ")");
        GeneralOrderInfo order;
        order.orderId = nextOrderId++;
        order.symbol = info.symbol;
        order.timestamp = order.updateTime = lastQuotationTime;
        order.orderType = 0;
        order.orderQty = qty;
        order.price = price;
        order.direction = direction;
        order.label = info.label;
        order.account = accountName;
        order.status = 4;
        order.seqNum = nextSeqNum;
        callOnOrder(h, order);
        double fee = futuresFee(position, price, qty);
        realizedPnl -= fee;
        summary.totalFee += fee;
        position.openPosition(price, qty);
        fillOrder(h, order, price, qty, fee);
    }
}

void FuturesBacktestEngine::setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                            bool fromInterface, bool beforeFirstFeed) {
    if (!fromInterface)
        fail(std::string("Not support setLastDayPosition config in ") + (option ? "option" : "futures") +
             " backtest.");
    // The check values what is held at the prices as they stand: a new symbol's position joins, and the
    // symbol takes its new last price, only once the position is accepted.
    Positions& side = qty > 0 ? longPositions : shortPositions;
    auto it = side.find(symbol);
    std::shared_ptr<Position> position = it != side.end() ? it->second : makePosition(symbol);
    long long q = qty < 0 ? -qty : qty;
    double fee = futuresFee(*position, price, q);
    chargeSetPosition(*position, qty > 0, price, lastPrice, q, fee);
    if (it == side.end()) side.emplace(symbol, position);
    lastPrices[symbol] = lastPrice;
    summary.totalFee += fee;
    // Held since before the run, with what earlier calls set for the symbol.
    if (beforeFirstFeed)
        position->holdSinceLastDay(price, q);
    else
        position->openPosition(price, q);
}

void FuturesBacktestEngine::chargeSetPosition(const Position& position, bool, double price, double lastPrice,
                                              long long q, double fee) {
    double available = availableCash();
    double need = position.multiplier * position.tradeUnit * price * q * position.marginRatio + fee;
    // Negated so that a need that is no number (a value past the double range at a zero margin ratio) is
    // refused too; a position worth more than that range at its last price would make every figure one.
    if (!(need <= available) || !std::isfinite(position.multiplier * position.tradeUnit * lastPrice * q))
        refuseSetPosition(available);
    realizedPnl -= fee;
}

void FuturesBacktestEngine::refuseSetPosition(double available) {
    throw RuntimeException("Insufficient available cash to setPosition. (Available cash: " + cashText(available) +
                           ")");
}

}  // namespace qrn::BacktestPlugin
