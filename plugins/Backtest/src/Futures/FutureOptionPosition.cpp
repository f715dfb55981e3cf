/*
 * Keeps the lots, quantities and values of one side of a futures or option position in the
 * backtest. The contract figures (multiplier, margin ratio, trade unit, commission, delivery
 * commission mode) come from the symbol's dictionary row in the security reference, and each is
 * checked for presence and type. Opens and held positions add lots to today's list. updateDate
 * moves today's lots into the day history at each day boundary. Closes consume lots from the
 * oldest day first, then today's.
 */
#include "Futures/FutureOptionPosition.h"

#include "Dictionary.h"
#include "Exceptions.h"
#include "ScalarUtil.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string& invalidRefPrefix() {
    static const std::string prefix = "[PLUGIN::BACKTEST] Invalid security reference data: ";
    return prefix;
}

// Throws when the member is absent or null, or has another type; the message names the field.
void checkSecuRefValue(const ConstantSP& value, const std::string& name, DATA_TYPE expectedType) {
    if (value.isNull() || value->isNull()) throw RuntimeException(invalidRefPrefix() + name + " is NULL.");
    if (value->getType() != expectedType)
        throw RuntimeException(invalidRefPrefix() + name + " should be " + Util::getDataTypeString(expectedType) +
                               " type.");
}
}  // namespace

AbstractFutureAndOptionPosition::AbstractFutureAndOptionPosition(const std::string& symbol, const ConstantSP& ref)
    : symbol(symbol), secuRef(ref) {
    // Reads the reference at once, so a symbol without a valid row cannot make a position.
    updateDateSecurityReferenceData();
}

DictionarySP AbstractFutureAndOptionPosition::contractRow() const {
    ConstantSP row = secuRef->getMember(symbol);
    if (row.isNull() || row->isNull() || !row->isDictionary())
        throw RuntimeException("[PLUGIN::BACKTEST] Can't get security reference data of symbol " + symbol + ".");
    return row.getAs<Dictionary>();
}

// Also called again by the engine after the reference is replaced, so open positions pick up the
// new figures.
void AbstractFutureAndOptionPosition::updateDateSecurityReferenceData() {
    DictionarySP row = contractRow();
    ConstantSP m = row->getMember("multiplier"), r = row->getMember("marginRatio"), u = row->getMember("tradeUnit"),
               c = row->getMember("commission"), mode = row->getMember("deliveryCommissionMode");
    checkSecuRefValue(m, "multiplier", DT_DOUBLE);
    checkSecuRefValue(r, "marginRatio", DT_DOUBLE);
    checkSecuRefValue(u, "tradeUnit", DT_DOUBLE);
    checkSecuRefValue(c, "commission", DT_DOUBLE);
    checkSecuRefValue(mode, "deliveryCommissionMode", DT_INT);
    multiplier = m->getDouble();
    marginRatio = r->getDouble();
    tradeUnit = u->getDouble();
    commission = c->getDouble();
    deliveryCommissionMode = mode->getInt();
    if (deliveryCommissionMode != 1 && deliveryCommissionMode != 2)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid deliveryCommissionMode, should be 1 or 2.");
}

// Scales lot prices and holding cost by old/new multiplier, so price x multiplier keeps its value:
// going from 10 to 20 gives a ratio of 0.5, and a lot at 100 becomes 50 (100x10 = 50x20).
void AbstractFutureAndOptionPosition::adjustMultiplier(double adjusted) {
    double ratio = multiplier / adjusted;
    for (std::vector<TradeData>& day : history)
        for (TradeData& lot : day) lot.price *= ratio;
    for (TradeData& lot : todayLots) lot.price *= ratio;
    holdingCost *= ratio;
    multiplier = adjusted;
}

void AbstractFutureAndOptionPosition::openPosition(double price, long long qty) {
    todayOpenQty += qty;
    // Notional value: 2 lots at 100 with multiplier 10 and trade unit 1 add 2000.
    todayOpenValue += multiplier * (qty * price) * tradeUnit;
    addLot(price, qty);
}

void AbstractFutureAndOptionPosition::holdSinceLastDay(double price, long long qty) {
    // Held when the run starts: part of the last day's position, not of today's trading.
    addLot(price, qty);
    lastDayPosition += qty;
}

// holdingCost sums qty x price without multiplier or trade unit, the same units as the cost
// closePosition subtracts.
void AbstractFutureAndOptionPosition::addLot(double price, long long qty) {
    openQty += qty;
    openValue += multiplier * (qty * price) * tradeUnit;
    todayLots.push_back(TradeData{price, qty});
    holdingCost += qty * price;
    position += qty;
}

// cost accumulates the qty x price of the consumed lots; each batch lowers position and
// holdingCost by what it took. A long close of 2 lots bought at 100 and sold at 110, multiplier
// 10, unit 1: v=220, cost=200, returns 200. A long option close returns the whole proceeds
// instead, 2200 here.
double AbstractFutureAndOptionPosition::closePosition(double price, long long qty, bool isLong, bool isOption) {
    todayCloseQty += qty;
    todayCloseValue += multiplier * (qty * price) * tradeUnit;
    long long remaining = qty;
    double cost = 0;
    auto consume = [&](std::vector<TradeData>& lots) {
        long long before = remaining;
        double costBefore = cost;
        consumeLots(lots, remaining, cost);
        position -= before - remaining;
        holdingCost -= cost - costBefore;
    };
    for (std::vector<TradeData>& day : history) {
        if (remaining <= 0) break;
        consume(day);
    }
    if (remaining > 0) consume(todayLots);
    // Closing more than all lots hold throws.
    if (remaining != 0) throw RuntimeException("[PLUGIN::BACKTEST] Close num invalid.");
    double v = qty * price;
    if (isOption && isLong) return tradeUnit * (v * multiplier);
    return isLong ? tradeUnit * ((v - cost) * multiplier) : tradeUnit * ((cost - v) * multiplier);
}

void AbstractFutureAndOptionPosition::updateDate() {
    lastDayPosition = position;
    todayOpenQty = todayCloseQty = 0;
    todayOpenValue = todayCloseValue = 0;
    // Today's lots become one history day even when empty.
    history.push_back(todayLots);
    todayLots.clear();
}

// The base constructor has already read and checked the common fields from the same row.
OptionPosition::OptionPosition(const std::string& symbol, const ConstantSP& ref)
    : AbstractFutureAndOptionPosition(symbol, ref) {
    DictionarySP row = contractRow();
    ConstantSP asset = row->getMember("underlyingAssetType"), kind = row->getMember("type"),
               strike = row->getMember("strikePrice");
    checkSecuRefValue(asset, "underlyingAssetType", DT_INT);
    checkSecuRefValue(kind, "type", DT_INT);
    checkSecuRefValue(strike, "strikePrice", DT_DOUBLE);
    underlyingAssetType = asset->getInt();
    type = kind->getInt();
    strikePrice = strike->getDouble();
    if (underlyingAssetType < 1 || underlyingAssetType > 3)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid option underlyingAssetType, should be 1, 2 or 3.");
    if (type != 1 && type != 2)
        throw RuntimeException("[PLUGIN::BACKTEST] Invalid option type, should be 1(call) or 2(put).");
    // Without its last trading day an option would never be closed nor exercised.
    ConstantSP last = row->getMember("lastTradingDay");
    checkSecuRefValue(last, "lastTradingDay", DT_DATE);
    lastTradingDay = last->getInt();
    ConstantSP code = row->getMember("underlyingCode");
    // underlyingCode is optional and keeps its default when the row has none.
    if (!code.isNull() && !code->isNull()) underlyingCode = code->getString();
}

}  // namespace qrn::BacktestPlugin
