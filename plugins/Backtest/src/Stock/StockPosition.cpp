/*
 * Keeps one symbol's stock holding as a long side and a short side, each with its quantity,
 * today's open and close totals, cumulative open totals and corporate-action fields, plus a list
 * of price lots per side. Opens push a lot and closes consume lots through consumeLots, and
 * floating pnl and market value are summed over those lots. Corporate actions run as a chain over
 * shared side fields: setDividendRecord records the holding, handleExclude and receiveDividendCash
 * read that record, and convertExtraPos folds handleExclude's extra shares into the position.
 * updateDate rolls the day and sets lastPrice, the reference price for the day's pnl.
 */
#include "Stock/StockPosition.h"

#include "Exceptions.h"
#include "PluginBasics.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {

bool StockPosition::isHoldingPosition() const {
    // Extra shares from an exclusion count as held before convertExtraPos adds them to the
    // position, and a short-only holding counts too.
    return longSide.position + longSide.extraQty + shortSide.position + shortSide.extraQty > 0;
}

void StockPosition::addOpenTrade(bool isLong, long long qty, double price) {
    StockPositionSide& s = side(isLong);
    s.position += qty;
    s.todayOpenQty += qty;
    s.openQty += qty;
    s.todayOpenValue += qty * price;
    s.openValue += qty * price;
    // Each open adds a lot at its own price, which later closes consume and the pnl and value
    // methods sum over.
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
    // A close larger than the side's lots leaves remaining above zero and raises.
    if (remaining != 0) throw RuntimeException(PREFIX + "Close position failed.");
    return cost;
}

double StockPosition::computeFloatingPnl(double price) const {
    double pnl = 0;
    for (const TradeData& lot : longLots) pnl += lot.qty * (price - lot.price);
    // A short lot gains as the price falls: 100 shares shorted at 10 with the price at 9 add 100.
    for (const TradeData& lot : shortLots) pnl += lot.qty * (lot.price - price);
    return pnl;
}

double StockPosition::computeMarketValue(double price) const {
    double value = (longSide.position + longSide.extraQty) * price;
    // Each short lot is valued at its proceeds plus its floating gain: 100 at 10 with the price at
    // 9 gives (20 - 9) * 100 = 1100.
    for (const TradeData& lot : shortLots) value += (2 * lot.price - price) * lot.qty;
    return value - shortSide.extraQty * price;
}

void StockPosition::setDividendRecord(double cashPerShare) {
    for (StockPositionSide* s : {&longSide, &shortSide}) {
        s->dividendQty = s->position;
        // The record-date holding drives both the extra shares and the cash; the short side's cash
        // is owed and is subtracted on receipt.
        s->dividendCash = s->position * cashPerShare;
    }
}

double StockPosition::handleExclude(double capitalConversion, double bonusRatio, double allotRatio,
                                    double allotPrice) {
    double ratio = capitalConversion + bonusRatio + allotRatio;
    for (StockPositionSide* s : {&longSide, &shortSide})
        s->extraQty = wholeCount(s->dividendQty * ratio);
    // The returned cash pays for allotted shares on both sides: 1000 shares, ratio 0.1 and price 5
    // give 500.
    return (longSide.dividendQty + shortSide.dividendQty) * allotRatio * allotPrice;
}

double StockPosition::receiveDividendCash() {
    double cash = longSide.dividendCash - shortSide.dividendCash;
    // Zeroed so a dividend is paid out only once.
    longSide.dividendCash = shortSide.dividendCash = 0;
    return cash;
}

void StockPosition::convertExtraPos() {
    for (bool isLong : {true, false}) {
        StockPositionSide& s = side(isLong);
        s.position += s.extraQty;
        // Extra shares enter as a lot priced zero, so their whole value is floating gain; a
        // zero-quantity lot is pushed when a side had none.
        lots(isLong).push_back(TradeData{0.0, s.extraQty});
        s.extraQty = 0;
    }
}

void StockPosition::updateDate(const std::unordered_map<std::string, double>& lastPrices) {
    for (StockPositionSide* s : {&longSide, &shortSide}) {
        // The day-start quantity includes extra shares still pending; open totals reset only for a
        // side that ended flat.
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
    // lastPrice becomes the reference against which the next day's pnl is measured.
    lastPrice = it->second;
}

// Only the long side is set; with asLastDay, lastDayPosition takes this qty rather than the summed
// position.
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

}  // namespace qrn::BacktestPlugin
