// The last trading day of options (OptionExpiry.h).
#include "Options/OptionExpiry.h"

#include "Options/OptionBacktestEngine.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string AUTO_CLOSE_LABEL = "__auto_close_position_on_last_trading_day";
const std::string AUTO_EXERCISE_LABEL = "__auto_exercise_option_on_last_trading_day";
}  // namespace

void OptionExpiry::onDayClose(Heap* h) {
    if (engine.config.isMultiAssetAccount) exerciseDue(h);
}

void OptionExpiry::onDayEnd(Heap*) { closeDue(); }

std::vector<std::string> OptionExpiry::dueExercises(const OptionBacktestEngine& e) {
    std::vector<std::string> symbols;
    auto due = e.optionReference.lastTradingDaySymbols.find(e.tradeDate);
    if (due == e.optionReference.lastTradingDaySymbols.end()) return symbols;
    for (const auto& [symbol, underlying] : due->second) {
        auto shortSide = e.shortPositions.find(symbol);
        auto longSide = e.longPositions.find(symbol);
        if (longSide == e.longPositions.end() && shortSide == e.shortPositions.end()) continue;
        // Only an option in the money is worth exercising (a written one is assigned only then): a call
        // with the underlying above its strike, a put below it. The rest is closed at the last price
        // below. With no underlying price known the exercise goes ahead and its futures leg reports it.
        const OptionPosition& p = static_cast<const OptionPosition&>(
            shortSide != e.shortPositions.end() ? *shortSide->second : *longSide->second);
        double price;
        if (e.expiryUnderlyingPrice(symbol, underlying, price) &&
            !(p.type == 1 ? price > p.strikePrice : price < p.strikePrice))
            continue;
        symbols.push_back(symbol);
    }
    return symbols;
}

void OptionExpiry::exerciseDue(Heap* h) {
    OptionBacktestEngine& e = engine;
    for (const std::string& symbol : dueExercises(e)) {
        GeneralOrderInfo order;
        order.orderId = e.nextOrderId++;
        order.symbol = symbol;
        order.status = 4;
        order.direction = 5;
        order.timestamp = order.updateTime = e.lastQuotationTime;
        order.account = e.accountName;
        order.label = AUTO_EXERCISE_LABEL;
        e.exerciseOption(h, order);
    }
}

void OptionExpiry::closeDue() {
    OptionBacktestEngine& e = engine;
    double total = 0;
    for (int direction : {3, 4}) {
        auto& side = direction == 3 ? e.longPositions : e.shortPositions;
        for (auto& [symbol, p] : side) {
            if (static_cast<const OptionPosition&>(*p).lastTradingDay != e.tradeDate || p->position == 0) continue;
            auto last = e.lastPrices.find(symbol);
            double price = last == e.lastPrices.end() ? (e.lastPrices[symbol] = 0.0) : last->second;
            GeneralOrderInfo order;
            order.orderId = e.nextOrderId++;
            order.symbol = symbol;
            order.direction = direction;
            order.orderQty = p->position;
            order.price = price;
            order.status = 1;
            order.timestamp = order.updateTime = e.lastQuotationTime;
            order.account = e.accountName;
            order.label = AUTO_CLOSE_LABEL;
            long long qty = p->position;
            // No fee and no callbacks: the exchange closes the contract.
            total += p->closePosition(price, qty, direction == 3, true);
            e.writeTradeDetail(order, price, qty, 1, "");
        }
    }
    e.cash() += total;
    e.realizedPnl += total;
}

}  // namespace qrn::BacktestPlugin
