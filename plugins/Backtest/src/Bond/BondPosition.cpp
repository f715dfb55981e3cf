/*
 * Keeps one bond holding as price-and-quantity lots: buys go into todayLots, and rollDay moves
 * them into history as one day at each date change and resets the day's figures. addSellTrade
 * consumes lots from the stored days in order, then today's, and books realized profit against
 * their cost. accrueTo adds coupon interest for each day since interestDate on the current
 * position. initBottomPosition puts a lot straight into history, and getFloatingProfit marks every
 * remaining lot at a given price.
 */
#include "Bond/BondPosition.h"

#include "Exceptions.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

void BondPosition::addBuyTrade(long long qty, double price) {
    // Refused before anything moves. Bought quantities only grow, and never fall below the position.
    long long sum;
    // Both totals are checked before either moves, so a refused buy leaves the position untouched;
    // sum only receives the results.
    if (qty < 0 || __builtin_add_overflow(buyQty, qty, &sum) || __builtin_add_overflow(position, qty, &sum))
        throw RuntimeException(PREFIX + "The position can't take " + std::to_string(qty) + " more: it would overflow.");
    position += qty;
    todayLots.push_back(TradeData{price, qty});
    todayBuyQty += qty;
    buyQty += qty;
    todayBuyValue += qty * price;
    buyValue += qty * price;
}

void BondPosition::addSellTrade(long long qty, double price) {
    // Refused before anything moves: the lots hold the position.
    if (qty < 0 || qty > position) throw RuntimeException(PREFIX + "fatal error occurs in closing position.");
    // consumeLots lowers remaining and adds the cost of the lots it takes to cost.
    long long remaining = qty;
    double cost = 0;
    for (BondData& day : history) {
        if (remaining <= 0) break;
        consumeLots(day.lots, remaining, cost);
    }
    if (remaining > 0) consumeLots(todayLots, remaining, cost);
    position -= qty;
    if (remaining != 0) throw RuntimeException(PREFIX + "fatal error occurs in closing position.");
    // Proceeds less the cost of the lots taken: selling 10 at 101 against lots bought at 100 adds
    // 10.
    realizedProfit += qty * price - cost;
}

double BondPosition::getFloatingProfit(double price) const {
    double profit = 0;
    for (const BondData& day : history)
        for (const TradeData& lot : day.lots) profit += lot.qty * (price - lot.price);
    for (const TradeData& lot : todayLots) profit += lot.qty * (price - lot.price);
    return profit;
}

void BondPosition::updateInterest(int days) {
    // The same date, or an earlier one, accrues nothing.
    if (days < 1) return;
    // With couponRate 0.0365 and a position of 1000: 100 * 0.0365 * 1000 / 365 = 10 per day, added
    // once for each day.
    double perDay = 100 * refData.couponRate * position / 365;
    for (int i = 0; i < days; ++i) accruedInterest += perDay;
}

void BondPosition::updateDate(int date, double price) {
    rollDay(price);
    accrueTo(date);
}

void BondPosition::rollDay(double price) {
    // Today's lots become the newest stored day, so later sales take them after every older day.
    history.push_back(BondData{todayLots});
    todayLots.clear();
    lastPrice = price;
    todayBuyValue = 0;
    todayBuyQty = 0;
    lastDayPosition = position;
}

void BondPosition::accrueTo(int date) {
    updateInterest(date - interestDate);
    interestDate = date;
}

void BondPosition::initBottomPosition(long long qty, double price, bool asLastDay) {
    // Counted as held at the previous day's close, at the given price.
    if (asLastDay) {
        lastDayPosition = qty;
        lastPrice = price;
    }
    position += qty;
    buyQty += qty;
    buyValue += qty * price;
    // The lot becomes its own stored day, so sales take it before any lot bought afterwards today.
    history.push_back(BondData{{TradeData{price, qty}}});
}

}  // namespace qrn::BacktestPlugin
