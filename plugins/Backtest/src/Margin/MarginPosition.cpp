/*
 * Tracks one symbol's margin-account positions in a backtest: plain collateral holdings, margin
 * purchases (borrowed cash) and securities lending (borrowed shares sold short). The shared base
 * looks up the symbol's dictionary in the reference data, keyed first by symbol and then by
 * integer date, and reads its ratios from it. Callers are expected to run
 * updateDateSecurityReferenceData before trading on a day, because checkTradable depends on the
 * hasSecuRefInfo flag it sets. At day end, updateDate turns the day's fills into a dated lot that
 * keeps the ratios in force that day, and computeMargin later values each lot with its own saved
 * ratios. Closes consume lots oldest first, and cash, frozen funds and the accumulated shortfall
 * are settled through references passed in by the caller.
 */
#include "Margin/MarginPosition.h"

#include <algorithm>
#include <cmath>

#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "PluginBasics.h"
#include "Tolerance.h"
#include "Margin/CreditInterest.h"

namespace qrn::BacktestPlugin {

namespace {

std::string dateText(int date) { return Date(date).getString(); }

// True only for a non-null pointer to a non-null value that is a dictionary; used for both the
// symbol lookup and the per-date lookup.
bool isDictionary(const ConstantSP& v) { return !v.isNull() && !v->isNull() && v->isDictionary(); }

// Consumes up to `remaining` from the front of `lots` (only those `eligible`), adding price x quantity to `cost`.
template <class Lot, class Eligible>
void consumeLotsIf(std::vector<Lot>& lots, long long& remaining, double& cost, Eligible eligible) {
    // Ineligible lots are skipped and keep their place; erase returns the next iterator, so the
    // iterator is not advanced after erasing.
    for (auto it = lots.begin(); remaining > 0 && it != lots.end();) {
        if (!eligible(*it)) {
            ++it;
            continue;
        }
        // Partial take: with a lot of 300 at 10 and remaining 100, cost grows by 1000, the lot
        // keeps 200 and the loop ends.
        if (it->qty > remaining) {
            cost += remaining * it->price;
            it->qty -= remaining;
            remaining = 0;
            break;
        }
        cost += it->qty * it->price;
        remaining -= it->qty;
        it = lots.erase(it);
    }
}

// Pays `owed` from `balance` as far as it goes.
void payFrom(double& balance, double& owed) {
    // Example: balance 30 and owed 50 leave owed 20 and balance 0.
    if (balance >= owed) {
        balance -= owed;
        owed = 0;
    } else {
        owed -= balance;
        balance = 0;
    }
}

// Frozen funds first, then cash while there is any.
void payFromFrozenThenCash(double& frozenFunds, double& cash, double& owed) {
    payFrom(frozenFunds, owed);
    // Cash is only drawn while something is still owed and cash is positive, so a negative cash
    // balance is never pushed lower here.
    if (owed > 0 && cash > 0) payFrom(cash, owed);
}

// An absolute tolerance of 1e-5, used so that a price equal to the lot price counts as a loss case
// in the margin valuations.
bool nearlyEqual(double a, double b) { return std::fabs(a - b) < 1e-5; }

// Days whose lots are all closed weigh on every valuation and count nothing: they go.
template <class Day>
void dropClosedDays(std::vector<Day>& history) {
    std::erase_if(history, [](const Day& day) { return day.lots.empty(); });
}

// The quantity of the lots of earlier days and of today.
template <class Day, class Lot>
long long heldQty(const std::vector<Day>& history, const std::vector<Lot>& today) {
    long long qty = 0;
    for (const Day& day : history)
        for (const Lot& lot : day.lots) qty += lot.qty;
    for (const Lot& lot : today) qty += lot.qty;
    return qty;
}
}  // namespace

AbstractMarginPosition::AbstractMarginPosition(const std::string& symbol, const ConstantSP& secuRef, int date)
    : symbol(symbol), infoDate(date) {
    // Throws at construction when the symbol has no dictionary, so every constructed position has
    // a usable secuRefInfo.
    ConstantSP info = secuRef->getMember(symbol);
    if (!isDictionary(info))
        throw RuntimeException(PREFIX + "Can't get margin trading infomation of " + symbol + " at date " +
                               dateText(date) + ".");
    secuRefInfo = info.getAs<Dictionary>();
}

DictionarySP AbstractMarginPosition::findDayInfo(int date) const {
    // Returns a null pointer instead of throwing, which leaves the decision to the caller;
    // getDaySecuRefInfo turns a null result into an error.
    ConstantSP day = secuRefInfo->getMember(ConstantSP(new Int(date)));
    return isDictionary(day) ? day.getAs<Dictionary>() : DictionarySP();
}

DictionarySP AbstractMarginPosition::getDaySecuRefInfo(const std::string& sym, int date) const {
    DictionarySP day = findDayInfo(date);
    if (day.isNull())
        throw RuntimeException(PREFIX + "Can't get margin trading infomation of " + sym + " at date " +
                               dateText(date) + ".");
    return day;
}

double AbstractMarginPosition::getSecuRefVal(const DictionarySP& dayInfo, const std::string& key) {
    ConstantSP v = dayInfo->getMember(key);
    // Only DT_DOUBLE is accepted, so an integer or float ratio in the reference data is rejected.
    if (v.isNull() || v->isNull() || v->getType() != DT_DOUBLE)
        throw RuntimeException(PREFIX + "Invalid margin trading infomation, can't get " + key + ".");
    return v->getDouble();
}

double AbstractMarginPosition::readRatio(const DictionarySP& dayInfo, const std::string& key) {
    ConstantSP v = dayInfo->getMember(key);
    // Same check as getSecuRefVal, with a message that does not name the key.
    if (v.isNull() || v->isNull() || v->getType() != DT_DOUBLE)
        throw RuntimeException(PREFIX + "Invalid margin trading infomation.");
    return v->getDouble();
}

void AbstractMarginPosition::payShortfall(double& cash) {
    // Example: cash 100 and shortfall 40 give cash 60 and shortfall 0; cash 30 gives shortfall 10
    // and cash 0. Cash at or below zero leaves both values unchanged.
    if (cash > insufficientCash) {
        cash -= insufficientCash;
        insufficientCash = 0;
    } else if (cash > 0) {
        insufficientCash -= cash;
        cash = 0;
    }
}

void AbstractMarginPosition::checkTradable(const char* kind) const {
    // hasSecuRefInfo is set by updateDateSecurityReferenceData, and the message reports the date
    // of that last refresh.
    if (!hasSecuRefInfo)
        throw RuntimeException(PREFIX + "Can't update " + kind + " position because miss margin trading infomation of symbol " +
                               symbol + " at date " + dateText(infoDate) + ".");
}

void AbstractMarginPosition::missingInfo(int date) const {
    throw RuntimeException(PREFIX + "Can't get margin trading infomation of symbol " + symbol + " at date " +
                           dateText(date) + ".");
}

double AbstractMarginPosition::receiveDividendCash() {
    // Handing out the accrued dividend zeroes it, so each dividend is paid only once.
    double cash = dividendCash;
    dividendCash = 0;
    return cash;
}

// ---- collateral

CollateralPosition::CollateralPosition(const std::string& symbol, const ConstantSP& secuRef, int date)
    : AbstractMarginPosition(symbol, secuRef, date) {
    today.conversionRatio = getSecuRefVal(getDaySecuRefInfo(symbol, date), "conversionRatio");
}

// Missing day info is fatal only while a long position is held; with no position the ratio drops
// to 0 and checkTradable blocks trades.
void CollateralPosition::updateDateSecurityReferenceData(int date, const DictionarySP& day) {
    infoDate = date;
    hasSecuRefInfo = !day.isNull();
    if (hasSecuRefInfo) {
        today.conversionRatio = readRatio(day, "conversionRatio");
        return;
    }
    if (longPosition > 0) missingInfo(date);
    today.conversionRatio = 0;
}

void CollateralPosition::updatePosition(int direction, long long qty, double price) {
    checkTradable("collateral");
    // Direction 1 buys into today's lot; 2 and 7 sell, and any other value throws.
    if (direction == 1) {
        todayBuyVolume += qty;
        longPosition += qty;
        today.qty += qty;
        todayBuyValue += qty * price;
        buyValue += qty * price;
        return;
    }
    if (direction != 2 && direction != 7)
        throw RuntimeException(PREFIX + "Unknown trade direction " + std::to_string(direction) + ".");
    // Sells draw down earlier-day lots first, and only the part they cannot cover comes out of
    // today.qty. Example: lots [100, 200], today 50, sell 250: the first lot is removed, the
    // second keeps 50 and today is untouched.
    longPosition -= qty;
    buyValue -= qty * price;
    long long remaining = qty;
    size_t used = 0;
    for (; used < lots.size() && remaining > 0; ++used) {
        // The break skips ++used, so a partly consumed lot is not erased.
        if (lots[used].qty > remaining) {
            lots[used].qty -= remaining;
            remaining = 0;
            break;
        }
        remaining -= lots[used].qty;
    }
    lots.erase(lots.begin(), lots.begin() + used);
    today.qty -= remaining;
}

double CollateralPosition::getBuyAvgPrice() const {
    // Frozen bonus shares count in the denominator even though they are not yet in longPosition.
    long long held = longPosition + frozenQty;
    return held == 0 ? 0 : buyValue / held;
}

void CollateralPosition::releaseForzenPos() {
    // Released bonus shares join today's lot and so take today's conversionRatio.
    today.qty += frozenQty;
    longPosition += frozenQty;
    frozenQty = 0;
}

void CollateralPosition::handleDividendRecordDay(double cashPerShare, double, double) {
    dividendQty = longPosition;
    // Shares held on the record day fix both the cash dividend and, in handleExclude, the bonus
    // shares.
    dividendCash = longPosition * cashPerShare;
}

double CollateralPosition::handleExclude(double capitalConversion, double bonusRatio, double) {
    // The new shares stay frozen until releaseForzenPos; the 0 returned means the collateral side
    // yields no extra amount.
    frozenQty = wholeCount(dividendQty * (capitalConversion + bonusRatio));
    dividendQty = 0;
    return 0.0;
}

void CollateralPosition::initPosition(long long qty, double avgPrice, double ratio) {
    longPosition = qty;
    lastDayLongPosition = qty;
    buyValue = lastDayBuyValue = avgPrice * qty;
    // Seeds one earlier-day lot carrying the given ratio, so it is valued like a historical lot.
    lots.push_back(CollateralTradeData{ratio, qty});
}

void CollateralPosition::updateDate() {
    lastDayBuyValue = todayBuyValue;
    todayBuyValue = 0;
    lastDayLongPosition = longPosition + frozenQty;
    todayBuyVolume = 0;
    // Today's lot is appended with the conversionRatio it holds, and today keeps that ratio until
    // the next refresh.
    lots.push_back(today);
    today.qty = 0;
}

double CollateralPosition::computeMargin(double p) const {
    // Each lot is valued at the current price times its own ratio; 1000 shares at 10 with ratio
    // 0.7 give 7000.
    double margin = today.qty * p * today.conversionRatio;
    for (const CollateralTradeData& lot : lots) margin += lot.qty * p * lot.conversionRatio;
    return margin;
}

// ---- what margin purchases and securities lending share

CreditPosition::CreditPosition(const std::string& symbol, const ConstantSP& secuRef, int date)
    : AbstractMarginPosition(symbol, secuRef, date) {
    conversionRatio = getSecuRefVal(getDaySecuRefInfo(symbol, date), "conversionRatio");
}

// Shared by both credit kinds: margin refers to either tradingMargin or lendingMargin, and holds
// decides whether missing info throws.
void CreditPosition::updateDayRatios(int date, const DictionarySP& day, const char* marginKey, double& margin,
                                     bool holds) {
    infoDate = date;
    hasSecuRefInfo = !day.isNull();
    if (hasSecuRefInfo) {
        conversionRatio = readRatio(day, "conversionRatio");
        margin = readRatio(day, marginKey);
        return;
    }
    if (holds) missingInfo(date);
    conversionRatio = margin = 0;
}

void CreditPosition::increaseUnfinishedBalance(GeneralOrderInfo& order, double price) {
    // Reserves orderQty × price against the position until the fill is booked through bookOpening
    // or updateDate clears the reservation.
    order.unfinishedBalance = price;
    unfinishedBalance += order.orderQty * price;
}

void CreditPosition::bookOpening(const char* kind, double reservedPrice, long long reservedQty, double price,
                                 long long qty, double commissionRate) {
    checkTradable(kind);
    todayQty += qty;
    todayValue += qty * price;
    // Releases the reservation and charges commission at once. Example: reserved 100 at 10.5 and
    // filled 100 at 10 with rate 0.0003 give unfinishedBalance −1050 and realizedProfit −0.3.
    unfinishedBalance -= reservedQty * reservedPrice;
    realizedProfit -= qty * price * commissionRate;
}

void CreditPosition::payShortfallWithInterest(double& cash, double rate) {
    // Cash settles the shortfall first, and one day's charge is then added on whatever is still
    // unpaid.
    payShortfall(cash);
    insufficientCash += creditChargeOfDay(rate, insufficientCash);
}

// ---- margin purchase

MarginBuyPosition::MarginBuyPosition(const std::string& symbol, const ConstantSP& secuRef, int date, double rate)
    : CreditPosition(symbol, secuRef, date), interestRate(rate) {
    tradingMargin = getSecuRefVal(getDaySecuRefInfo(symbol, date), "tradingMargin");
}

long long MarginBuyPosition::lotQty() const { return heldQty(history, todayLots); }

void MarginBuyPosition::updateDateSecurityReferenceData(int date, const DictionarySP& day) {
    // Frozen bonus shares count as holdings, so missing info with only frozen shares still throws.
    updateDayRatios(date, day, "tradingMargin", tradingMargin, lotQty() + frozenQty != 0);
}

void MarginBuyPosition::addTradeOrder(double reservedPrice, long long reservedQty, double price, long long qty,
                                      double commissionRate) {
    bookOpening("margin buy", reservedPrice, reservedQty, price, qty, commissionRate);
    // Each fill becomes its own lot at its fill price.
    todayLots.push_back(TradeData{price, qty});
    buyValue += qty * price;
}

void MarginBuyPosition::addCloseOrder(double price, long long qty, double feeRate, double& cash,
                                      double& frozenFunds) {
    checkTradable("margin buy");
    long long remaining = qty;
    double cost = 0;
    // Closes take the oldest days first and today's lots last; buyValue falls by the cost of every
    // lot consumed.
    for (MarginBuyPositionData& day : history) {
        if (remaining <= 0) break;
        double before = cost;
        consumeLots(day.lots, remaining, cost);
        buyValue -= cost - before;
    }
    if (remaining > 0) {
        double before = cost;
        consumeLots(todayLots, remaining, cost);
        buyValue -= cost - before;
    }
    // Emptied days are removed before the shortfall check, so the lots consumed before a throw
    // stay consumed.
    dropClosedDays(history);
    if (remaining > 0) throw RuntimeException(PREFIX + "Close position failed.");
    // buyValue goes negative when repayments have already cut the debt below the closed lots'
    // cost; the excess goes back to cash. Example: buyValue 500 and cost 800 return 300 to cash.
    if (buyValue < 0) {
        cash -= buyValue;
        buyValue = 0;
    }
    // Example: 100 shares sold at 12 with fee 0.001 against a cost of 1000 give 1200 × 0.999 −
    // 1000 = 198.8.
    double gain = qty * price * (1 - feeRate) - cost;
    realizedProfit += gain;
    cash += gain;
    // A negative cash balance moves into insufficientCash, so cash never stays below zero.
    if (cash < 0) {
        insufficientCash -= cash;
        cash = 0;
    }
    // Leftover debt is paid from frozen funds only; accrued interest is then paid from frozen
    // funds, then from cash.
    if (buyValue > 0) payFrom(frozenFunds, buyValue);
    payFromFrozenThenCash(frozenFunds, cash, interest);
}

void MarginBuyPosition::repayAmount(double& cash, double amount) {
    // The full amount always leaves cash, and any excess over the debt comes back. Example: debt
    // 300 and amount 500 give net cash −300 and debt 0.
    cash -= amount;
    if (amount >= buyValue) {
        cash += amount - buyValue;
        buyValue = 0;
    } else {
        buyValue -= amount;
    }
}

void MarginBuyPosition::updateInterest(double& total) {
    // The day's interest is accrued to three totals: interest, still owed and paid on closes; the
    // caller's total; and financialFee, the lifetime charge that getProfit deducts.
    double i = creditChargeOfDay(interestRate, buyValue);
    interest += i;
    total += i;
    financialFee += i;
}

void MarginBuyPosition::updateInsufficientCash(double& cash) { payShortfallWithInterest(cash, interestRate); }

// Frozen shares and quantity already pending close are not closable.
long long MarginBuyPosition::getClosableTotalQty() const { return lotQty() - unfinishedCloseNum; }

void MarginBuyPosition::getTotalBuyQtyAndBalance(long long& qty, double& balance) const {
    // Frozen shares add to qty but not to balance, since they carry no lot price.
    qty = frozenQty;
    balance = 0;
    for (const MarginBuyPositionData& day : history)
        for (const TradeData& lot : day.lots) {
            qty += lot.qty;
            balance += lot.qty * lot.price;
        }
    for (const TradeData& lot : todayLots) {
        qty += lot.qty;
        balance += lot.qty * lot.price;
    }
}

double MarginBuyPosition::computeMargin(double p) const {
    // A lot's floating loss (price at or above p) counts in full, while a floating gain is scaled
    // by its conversionRatio; the lot cost times tradingMargin is then deducted. Example: 100 at
    // 10, p 12, ratio 0.5, margin 0.6 gives 100 − 600 = −500.
    double margin = -interest;
    auto add = [&](const TradeData& lot, double ratio, double tradeMargin) {
        double f = lot.price > p || nearlyEqual(lot.price, p) ? 1 : ratio;
        margin += (p - lot.price) * lot.qty * f;
        margin -= lot.price * lot.qty * tradeMargin;
    };
    for (const MarginBuyPositionData& day : history)
        for (const TradeData& lot : day.lots) add(lot, day.conversionRatio, day.tradingMargin);
    for (const TradeData& lot : todayLots) add(lot, conversionRatio, tradingMargin);
    return margin - unfinishedBalance;
}

// Frozen bonus shares are valued at the current price too.
double MarginBuyPosition::computeMarketValue(double p) const { return lotQty() * p + frozenQty * p; }

double MarginBuyPosition::computeMarketValueDeductTradeValue(double p) const {
    return (lotQty() * p - buyValue) + frozenQty * p;
}

double MarginBuyPosition::getProfit(double p) const {
    return computeMarketValueDeductTradeValue(p) + realizedProfit - financialFee;
}

void MarginBuyPosition::releaseForzenPos() {
    // Released bonus shares become a zero-price lot, so closing them adds no cost to the gain.
    todayLots.push_back(TradeData{0.0, frozenQty});
    frozenQty = 0;
}

void MarginBuyPosition::handleDividendRecordDay(double cashPerShare, double, double) {
    dividendQty = lotQty();
    dividendCash = dividendQty * cashPerShare;
}

double MarginBuyPosition::handleExclude(double capitalConversion, double bonusRatio, double) {
    frozenQty = wholeCount(dividendQty * (capitalConversion + bonusRatio));
    dividendQty = 0;
    return 0.0;
}

void MarginBuyPosition::initPosition(long long qty, double value, double ratio, double margin) {
    // The whole starting holding is one lot at its average price; lastDayPosition accumulates, so
    // repeated calls add up.
    history.push_back(MarginBuyPositionData{ratio, margin, {TradeData{value / qty, qty}}});
    buyValue += value;
    lastDayPosition += qty;
    lastDayBalance = buyValue;
}

void MarginBuyPosition::updateDate() {
    lastDayPosition = lotQty();
    lastDayBalance = buyValue;
    todayQty = 0;
    todayValue = 0;
    // An empty day adds no history entry; the day's ratios are saved with its lots and never
    // change for them after.
    if (!todayLots.empty()) history.push_back(MarginBuyPositionData{conversionRatio, tradingMargin, todayLots});
    unfinishedBalance = 0;
    todayLots.clear();
}

// ---- securities lending

SecuLendingPosition::SecuLendingPosition(const std::string& symbol, const ConstantSP& secuRef, int date,
                                         double rate)
    : CreditPosition(symbol, secuRef, date), feeRate(rate) {
    lendingMargin = getSecuRefVal(getDaySecuRefInfo(symbol, date), "lendingMargin");
}

long long SecuLendingPosition::lotQty() const { return heldQty(history, todayLots); }

// Sums the sale proceeds of all open short lots.
double SecuLendingPosition::lotValue() const {
    double value = 0;
    for (const SecuLendingPositionData& day : history)
        for (const SecuLendingTradeData& lot : day.lots) value += lot.qty * lot.price;
    for (const SecuLendingTradeData& lot : todayLots) value += lot.qty * lot.price;
    return value;
}

void SecuLendingPosition::updateDateSecurityReferenceData(int date, const DictionarySP& day) {
    // Only lots count here, including the zero-price lots added by handleExclude.
    updateDayRatios(date, day, "lendingMargin", lendingMargin, lotQty() != 0);
}

void SecuLendingPosition::addTradeOrder(double reservedPrice, long long reservedQty, double price, long long qty,
                                        double commissionRate) {
    bookOpening("secu lending", reservedPrice, reservedQty, price, qty, commissionRate);
    // false marks an ordinary short sale; handleExclude creates the true lots.
    todayLots.push_back(SecuLendingTradeData{false, price, qty});
}

void SecuLendingPosition::addCloseOrder(double price, long long qty, double rate, double& cash,
                                        double& frozenFunds) {
    checkTradable("secu lending");
    long long remaining = qty;
    double cost = 0;
    // Every earlier-day lot may be returned, but from today only extra (bonus) lots may be; a
    // short sold today cannot be closed the same day.
    auto any = [](const SecuLendingTradeData&) { return true; };
    for (SecuLendingPositionData& day : history) {
        if (remaining <= 0) break;
        consumeLotsIf(day.lots, remaining, cost, any);
    }
    if (remaining > 0) consumeLotsIf(todayLots, remaining, cost, [](const SecuLendingTradeData& l) { return l.isExtra; });
    dropClosedDays(history);
    if (remaining > 0) throw RuntimeException(PREFIX + "Close position failed.");
    double value = qty * price;
    // Example: shorted 100 at 10 (cost 1000) and bought back at 9 with rate 0.001 give 1000 − 900
    // − 0.9 = 99.1. Extra lots have price 0, so returning them is all loss.
    double gain = cost - value - value * rate;
    realizedProfit += gain;
    frozenFunds += gain;
    // Gains land in frozen funds; a negative frozen balance spills into cash, and negative cash
    // into insufficientCash.
    if (frozenFunds < 0) {
        cash += frozenFunds;
        frozenFunds = 0;
    }
    if (cash < 0) {
        insufficientCash -= cash;
        cash = 0;
    }
    payFromFrozenThenCash(frozenFunds, cash, fee);
}

void SecuLendingPosition::updateShortFee(double lastPrice, double& total) {
    // The fee is based on the market value of every lot at lastPrice, not on the sale prices.
    double f = creditChargeOfDay(feeRate, lastPrice * lotQty());
    fee += f;
    total += f;
    secuLendingFee += f;
}

void SecuLendingPosition::updateInsufficientCash(double& cash) { payShortfallWithInterest(cash, feeRate); }

long long SecuLendingPosition::getClosableTotalQty() const {
    // Counts all earlier-day lots plus today's extra lots, matching the lots addCloseOrder can
    // consume.
    long long qty = 0;
    for (const SecuLendingPositionData& day : history)
        for (const SecuLendingTradeData& lot : day.lots) qty += lot.qty;
    for (const SecuLendingTradeData& lot : todayLots)
        if (lot.isExtra) qty += lot.qty;
    return qty - unfinishedCloseNum;
}

void SecuLendingPosition::getTotalSellQtyAndBalance(long long& qty, double& balance) const {
    qty = lotQty();
    balance = lotValue();
}

double SecuLendingPosition::computeMargin(double p) const {
    // For a short, a loss is p at or above the sale price and counts in full, while a gain is
    // scaled by the ratio; the deduction uses the current value p, not the sale price. Example:
    // 100 at 10, p 8, ratio 0.5, margin 0.5 gives 100 − 400 = −300.
    double margin = -fee;
    auto add = [&](const SecuLendingTradeData& lot, double ratio, double lendMargin) {
        double f = p > lot.price || nearlyEqual(p, lot.price) ? 1 : ratio;
        margin += (lot.price - p) * lot.qty * f;
        margin -= lot.qty * p * lendMargin;
    };
    for (const SecuLendingPositionData& day : history)
        for (const SecuLendingTradeData& lot : day.lots) add(lot, day.conversionRatio, day.lendingMargin);
    for (const SecuLendingTradeData& lot : todayLots) add(lot, conversionRatio, lendingMargin);
    return margin - unfinishedBalance;
}

// The debt is the current value of the borrowed shares plus any open reservations.
double SecuLendingPosition::computeDebt(double p) const { return p * lotQty() + unfinishedBalance; }

double SecuLendingPosition::computeTradeValueDeductMarketValue(double p) const { return lotValue() - p * lotQty(); }

double SecuLendingPosition::getProfit(double p) const {
    return computeTradeValueDeductMarketValue(p) + realizedProfit - secuLendingFee;
}

void SecuLendingPosition::handleDividendRecordDay(double cashPerShare, double lastPrice) {
    // Saves the record-day price for equityCompensation.
    recordDayPrice = lastPrice;
    dividendQty = lotQty();
    dividendCash = dividendQty * cashPerShare;
}

void SecuLendingPosition::handleExclude(double capitalConversion, double bonusRatio) {
    // Bonus shares owed are added at once as an extra zero-price lot, not frozen as on the long
    // side.
    todayLots.push_back(
        SecuLendingTradeData{true, 0.0, wholeCount(dividendQty * (capitalConversion + bonusRatio))});
    dividendQty = 0;
}

double rightsCompensation(long long qty, double recordPrice, double allotPrice, double allotRatio, double cashPerShare,
                          double bonusRatio) {
    // Ex-rights price = (record price + allotment price × allotment ratio − cash per share) / (1 +
    // bonus + allotment). Example: 10, 8, 0.1, 0, 0 give 9.818, so 1000 shares yield 1000 × 0.1 ×
    // 1.818 ≈ 181.8.
    double exPrice = (recordPrice + allotPrice * allotRatio - cashPerShare) / (1 + bonusRatio + allotRatio);
    if (allotPrice > exPrice || nearlyEqual(exPrice, allotPrice)) return 0;
    return qty * allotRatio * (exPrice - allotPrice);
}

double SecuLendingPosition::equityCompensation(double allotPrice, double allotRatio, double cashPerShare,
                                               double bonusRatio) const {
    // Reads dividendQty, which handleExclude zeroes, so this must run before handleExclude.
    return rightsCompensation(dividendQty, recordDayPrice, allotPrice, allotRatio, cashPerShare, bonusRatio);
}

void SecuLendingPosition::initPosition(long long qty, double sellValue, double ratio, double margin,
                                       double lastPrice) {
    // Seeds one earlier-day lot at the average sale price.
    history.push_back(SecuLendingPositionData{ratio, margin, {SecuLendingTradeData{false, sellValue / qty, qty}}});
    lastDayPosition += qty;
    lastDayShortValue += qty * (sellValue / qty);
    // Includes any unfinishedBalance already reserved.
    lastDayBalance = computeDebt(lastPrice);
}

void SecuLendingPosition::updateDate(double lastPrice) {
    lastDayPosition = lotQty();
    lastDayShortValue = lotValue();
    // lastDayBalance needs the closing price, because the debt is valued at market.
    lastDayBalance = computeDebt(lastPrice);
    todayQty = 0;
    todayValue = 0;
    // Extra lots rolled into history become closable like any other lot.
    if (!todayLots.empty()) history.push_back(SecuLendingPositionData{conversionRatio, lendingMargin, todayLots});
    todayLots.clear();
    unfinishedBalance = 0;
}

}  // namespace qrn::BacktestPlugin
