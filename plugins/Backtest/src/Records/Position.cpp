#include "Position.h"

#include "Exceptions.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

void consumeLots(std::vector<TradeData>& lots, long long& remaining, double& cost) {
    size_t used = 0;
    while (remaining > 0 && used < lots.size()) {
        TradeData& lot = lots[used];
        if (lot.qty > remaining) {
            cost += remaining * lot.price;
            lot.qty -= remaining;
            remaining = 0;
            break;
        }
        cost += lot.qty * lot.price;
        remaining -= lot.qty;
        ++used;
    }
    lots.erase(lots.begin(), lots.begin() + used);
}

bool StockPosition::isHoldingPosition() const {
    return longSide.position + longSide.extraQty + shortSide.position + shortSide.extraQty > 0;
}

void StockPosition::addOpenTrade(bool isLong, long long qty, double price) {
    StockPositionSide& s = side(isLong);
    s.position += qty;
    s.todayOpenQty += qty;
    s.openQty += qty;
    s.todayOpenValue += qty * price;
    s.openValue += qty * price;
    lots(isLong).push_back(TradeData{price, qty});
}

double StockPosition::addCloseTrade(bool isLong, long long qty, double price) {
    StockPositionSide& s = side(isLong);
    s.position -= qty;
    s.todayCloseQty += qty;
    s.todayCloseValue += qty * price;
    long long remaining = qty;
    double cost = 0;
    consumeLots(lots(isLong), remaining, cost);
    if (remaining != 0) throw RuntimeException(PREFIX + "Close position failed.");
    return cost;
}

double StockPosition::computeFloatingPnl(double price) const {
    double pnl = 0;
    for (const TradeData& lot : longLots) pnl += lot.qty * (price - lot.price);
    for (const TradeData& lot : shortLots) pnl += lot.qty * (lot.price - price);
    return pnl;
}

double StockPosition::computeMarketValue(double price) const {
    double value = (longSide.position + longSide.extraQty) * price;
    for (const TradeData& lot : shortLots) value += (2 * lot.price - price) * lot.qty;
    return value - shortSide.extraQty * price;
}

void StockPosition::setDividendRecord(double cashPerShare) {
    for (StockPositionSide* s : {&longSide, &shortSide}) {
        s->dividendQty = s->position;
        s->dividendCash = s->position * cashPerShare;
    }
}

double StockPosition::handleExclude(double capitalConversion, double bonusRatio, double allotRatio,
                                    double allotPrice) {
    double ratio = capitalConversion + bonusRatio + allotRatio;
    for (StockPositionSide* s : {&longSide, &shortSide})
        s->extraQty = static_cast<long long>(s->dividendQty * ratio);
    return (longSide.dividendQty + shortSide.dividendQty) * allotRatio * allotPrice;
}

double StockPosition::receiveDividendCash() {
    double cash = longSide.dividendCash - shortSide.dividendCash;
    longSide.dividendCash = shortSide.dividendCash = 0;
    return cash;
}

void StockPosition::convertExtraPos() {
    for (bool isLong : {true, false}) {
        StockPositionSide& s = side(isLong);
        s.position += s.extraQty;
        lots(isLong).push_back(TradeData{0.0, s.extraQty});
        s.extraQty = 0;
    }
}

void StockPosition::updateDate(const std::unordered_map<std::string, double>& lastPrices) {
    for (StockPositionSide* s : {&longSide, &shortSide}) {
        s->lastDayPosition = s->position + s->extraQty;
        s->todayOpenQty = s->todayCloseQty = 0;
        s->todayOpenValue = s->todayCloseValue = 0;
        if (s->lastDayPosition == 0) {
            s->openQty = 0;
            s->openValue = 0;
        }
    }
    if (longSide.lastDayPosition == 0 && shortSide.lastDayPosition == 0) {
        lastPrice = 0;
        return;
    }
    auto it = lastPrices.find(symbol);
    if (it == lastPrices.end())
        throw RuntimeException(PREFIX + "Market data for symbol " + symbol +
                               " has not been received yet, and its last price is unavailable.");
    lastPrice = it->second;
}

void StockPosition::setPosition(long long qty, double price, double last, bool asLastDay) {
    longSide.position += qty;
    longLots.push_back(TradeData{price, qty});
    longSide.openQty += qty;
    longSide.openValue += qty * price;
    if (asLastDay) {
        longSide.lastDayPosition = qty;
        lastPrice = last;
    }
}

void BondPosition::addBuyTrade(long long qty, double price) {
    // Refused before anything moves. Bought quantities only grow, and never fall below the position.
    long long sum;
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
    long long remaining = qty;
    double cost = 0;
    for (BondData& day : history) {
        if (remaining <= 0) break;
        consumeLots(day.lots, remaining, cost);
    }
    if (remaining > 0) consumeLots(todayLots, remaining, cost);
    position -= qty;
    if (remaining != 0) throw RuntimeException(PREFIX + "fatal error occurs in closing position.");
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
    if (days < 1) return;
    double perDay = 100 * refData.couponRate * position / 365;
    for (int i = 0; i < days; ++i) accruedInterest += perDay;
}

void BondPosition::updateDate(int date, double price) {
    rollDay(price);
    accrueTo(date);
}

void BondPosition::rollDay(double price) {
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
    if (asLastDay) {
        lastDayPosition = qty;
        lastPrice = price;
    }
    position += qty;
    buyQty += qty;
    buyValue += qty * price;
    history.push_back(BondData{{TradeData{price, qty}}});
}

}  // namespace qrn::BacktestPlugin
