// The last trading day of options (OptionExpiry.h).
#include "Options/OptionExpiry.h"

#include <climits>

#include "Options/OptionBacktestEngine.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string AUTO_CLOSE_LABEL = "__auto_close_position_on_last_trading_day";
const std::string AUTO_EXERCISE_LABEL = "__auto_exercise_option_on_last_trading_day";
}  // namespace

void OptionExpiry::onDayClose(Heap* h) {
    if (engine.config.isMultiAssetAccount) exerciseDue(h);
}

void OptionExpiry::onDayEnd(Heap*) { closeDue(); }

// Only an option in the money is worth exercising (a written one is assigned only then): a call with the
// underlying above its strike, a put below it, in the underlying's price units (3850 / 1.1 is at a strike
// of 3500). The rest is closed at the last price, and so is an option whose underlying never had a valid
// price: nothing shows it in the money, and no futures leg could be priced.
bool OptionExpiry::inTheMoney(const OptionBacktestEngine& e, const std::string& symbol, const std::string& underlying,
                              const OptionPosition& p) {
    double price, scale;
    if (!e.expiryUnderlyingPrice(symbol, underlying, price, scale)) return false;
    return p.type == 1 ? !priceAtMost(price, p.strikePrice, scale) : !priceAtLeast(price, p.strikePrice, scale);
}

bool OptionExpiry::isDue(int lastTradingDay, int tradeDate) {
    // A last trading day the data skipped (a gap, a holiday in the file, a weekend) ends the contract at
    // the first day end after it. A null day never comes.
    return lastTradingDay != INT_MIN && lastTradingDay <= tradeDate;
}

std::vector<std::string> OptionExpiry::dueExercises(const OptionBacktestEngine& e) {
    std::vector<std::string> symbols;
    const auto& byDay = e.optionReference.lastTradingDaySymbols;
    for (auto due = byDay.begin(); due != byDay.end() && due->first <= e.tradeDate; ++due) {
        if (!isDue(due->first, e.tradeDate)) continue;
        bool today = due->first == e.tradeDate;
        for (const auto& [symbol, underlying] : due->second) {
            // An option on anything else (a fund, a stock) is closed at its last price, as the option
            // engine alone closes it: no futures leg could be opened on it.
            if (!e.isFuturesContract || !e.isFuturesContract(underlying)) continue;
            auto shortSide = e.shortPositions.find(symbol);
            auto longSide = e.longPositions.find(symbol);
            if (longSide == e.longPositions.end() && shortSide == e.shortPositions.end()) continue;
            // A day already gone is seen again only for what is still held on it.
            if (!today && (longSide == e.longPositions.end() || longSide->second->position == 0) &&
                (shortSide == e.shortPositions.end() || shortSide->second->position == 0))
                continue;
            const auto& any = shortSide != e.shortPositions.end() ? *shortSide->second : *longSide->second;
            if (inTheMoney(e, symbol, underlying, static_cast<const OptionPosition&>(any))) symbols.push_back(symbol);
        }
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
            if (!isDue(static_cast<const OptionPosition&>(*p).lastTradingDay, e.tradeDate) || p->position == 0)
                continue;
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
