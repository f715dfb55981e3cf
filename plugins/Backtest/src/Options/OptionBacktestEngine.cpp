// Option engine: the option reference, margins of written options, the order
// hooks with premiums through cash, exercise and the option portfolio row; the
// last trading day's exercise and close are its settlement part (OptionExpiry.cpp).
#include "Options/OptionBacktestEngine.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "BacktestEngineRegistry.h"
#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "PluginTypeUtils.h"
#include "PluginBasics.h"
#include "PriceUnits.h"
#include "ReferenceValues.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {
ConstantSP finiteDouble(double v) { return new Double(std::isfinite(v) ? v : -DBL_MAX); }

// How far the option is out of the money, per unit of the underlying.
double outOfMoney(bool call, double strike, double underlying) {
    return call ? std::max(strike - underlying, 0.0) : std::max(underlying - strike, 0.0);
}

const OptionPosition& asOption(const AbstractFutureAndOptionPosition& p) { return static_cast<const OptionPosition&>(p); }
}  // namespace

// ---- margin formulas

double commodityOptionMargin(bool call, long long qty, double price, double strike, double underlying, double unit,
                             double marginRatio) {
    double futures = qty * underlying * unit * marginRatio;
    double x = outOfMoney(call, strike, underlying);
    return price * qty * unit + std::max(futures - 0.5 * qty * x * unit, 0.5 * futures);
}

double stockIndexOptionMargin(bool call, long long qty, double price, double strike, double underlying, double unit) {
    double x = outOfMoney(call, strike, underlying);
    double base = call ? underlying : strike;
    return price * qty * unit + std::max(0.12 * underlying * qty * unit - x * qty * unit, 0.5 * 0.12 * base * qty * unit);
}

double etfOptionMargin(bool call, long long qty, double price, double strike, double underlying, double unit) {
    double x = outOfMoney(call, strike, underlying);
    if (call) return (price + std::max(0.12 * underlying - x, 0.07 * underlying)) * qty * unit;
    return std::min(price + std::max(0.12 * underlying - x, 0.07 * strike), strike) * qty * unit;
}

// ---- the reference

void FuturesBacktestEngine::loadOptionReference(const TableSP& table, bool apply) {
    std::vector<std::string> names = optionSecurityRefColNames;
    std::vector<DATA_TYPE> types = optionSecurityRefColTypes;
    bool withCode = table->contain("underlyingCode");
    if (withCode) names.push_back("underlyingCode"), types.push_back(DT_STRING);
    bool withAdjustment = table->contain("exDate");
    checkAdjustSecuInfo(table, names, types);
    std::vector<ConstantSP> cols = securityReferenceColumns(table, names, types);
    auto column = [&](const char* n) { return cols[std::find(names.begin(), names.end(), n) - names.begin()]; };
    std::vector<std::pair<const ReferenceColumn*, ConstantSP>> checked;
    for (const char* name : {"multiplier", "tradeUnit", "marginRatio", "strikePrice"})
        checked.emplace_back(&referenceColumn(SECURITY_INFO, name), column(name));
    // Every row is checked before anything changes: a failed load leaves the reference as it was.
    std::unordered_map<std::string, INDEX> firstRows;
    for (INDEX r = 0; r < table->size(); ++r) {
        int asset = column("underlyingAssetType")->getInt(r), kind = column("type")->getInt(r);
        if (asset < 1 || asset > 3) fail("Invalid security info: underlyingAssetType should be 1, 2 or 3.");
        if (kind != 1 && kind != 2) fail("Invalid security info: option type should be 1(call) or 2(put).");
        std::string symbol = cols[0]->getString(r);
        if (auto [at, fresh] = firstRows.emplace(symbol, r); !fresh) refuseRepeatedRow(SECURITY_INFO, symbol, at->second, r);
        for (auto& [rule, values] : checked) rule->require(symbol, values, r);
        requireCommission(symbol, column("commission"), r);
        const ConstantSP& mode = column("deliveryCommissionMode");
        requireDeliveryCommissionMode(symbol, mode->isNull(r) ? INT_MIN : mode->getInt(r));
        if (withAdjustment && !column("exDate")->isNull(r)) {
            double strike = column("adjStrikePrice")->getDouble(r), multiplier = column("adjMultiplier")->getDouble(r);
            if (!(strike > 0) || !(multiplier > 0) || column("adjStrikePrice")->isNull(r) ||
                column("adjMultiplier")->isNull(r))
                fail("adjStrikePrice and adjMultiplier must be positive.");
        }
    }
    if (!apply) return;
    for (INDEX r = 0; r < table->size(); ++r) {
        std::string symbol = cols[0]->getString(r);
        DictionarySP contract = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (size_t i = 1; i < optionSecurityRefColNames.size(); ++i) {
            const std::string& n = names[i];
            ConstantSP v;
            if (types[i] == DT_DOUBLE) {
                double d = cols[i]->getDouble(r);
                v = new Double(std::isfinite(d) ? d : -DBL_MAX);
            } else if (types[i] == DT_DATE) {
                v = new Date(cols[i]->getInt(r));
            } else {
                v = new Int(cols[i]->getInt(r));
            }
            contract->set(new String(n), v);
        }
        if (withCode) {
            std::string code = column("underlyingCode")->getString(r);
            contract->set(new String("underlyingCode"), new String(code));
            if (!code.empty())
                optionReference.lastTradingDaySymbols[column("lastTradingDay")->getInt(r)].emplace_back(symbol, code);
        }
        if (withAdjustment && !column("exDate")->isNull(r))
            optionReference.adjustments[symbol] = {column("exDate")->getInt(r), column("adjStrikePrice")->getDouble(r),
                                                   column("adjMultiplier")->getDouble(r)};
        secuRefDict->set(new String(symbol), contract);
    }
}

// ---- construction

OptionBacktestEngine::OptionBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg, long long id,
                                           const ConstantSP& reference)
    : FuturesBacktestEngine(heap, name, cfg, id, reference, true) {
    // The strategy caller delivers this engine's steps: its context class and its timer order.
    jitContextClass = "Context";
    timersPerMessage = true;
    const std::vector<std::string>& schema = quotationBuffer.expectedColNames;
    auto it = std::find(schema.begin(), schema.end(), "underlyingPrice");
    underlyingIndex = it == schema.end() ? -1 : static_cast<int>(it - schema.begin());
    addSettlementPart<OptionExpiry>(*this);
}

std::shared_ptr<AbstractFutureAndOptionPosition> OptionBacktestEngine::makePosition(const std::string& symbol) const {
    return std::make_shared<OptionPosition>(symbol, ConstantSP(secuRefDict));
}

void OptionBacktestEngine::setSecurityReferenceData(const TableSP&, const std::string&) {
    fail("Not implement function setSecurityReferenceData in current strategy.");
}

void OptionBacktestEngine::adjustSecrRef(int date) {
    auto& pending = optionReference.adjustments;
    for (auto it = pending.begin(); it != pending.end();) {
        const auto& [symbol, adjustment] = *it;
        if (adjustment.exDate > date) {
            ++it;
            continue;
        }
        // Checked before a position changes: a failed adjustment leaves them as they were.
        ConstantSP contract = secuRefDict->getMember(symbol);
        if (contract.isNull() || !contract->isDictionary()) fail("Fail to update security reference data.");
        for (auto* side : {&longPositions, &shortPositions}) {
            auto p = side->find(symbol);
            if (p == side->end()) continue;
            static_cast<OptionPosition&>(*p->second).strikePrice = adjustment.strikePrice;
            p->second->adjustMultiplier(adjustment.multiplier);
        }
        contract->set(new String("multiplier"), new Double(adjustment.multiplier));
        contract->set(new String("strikePrice"), new Double(adjustment.strikePrice));
        it = pending.erase(it);
    }
}

void OptionBacktestEngine::onDayStart(Heap*, int, int date) { adjustSecrRef(date); }

void OptionBacktestEngine::onQuotationRow(Heap* h, const std::string& symbol, int r) {
    // A row without an underlying price keeps the option's last valid one, or none.
    if (underlyingIndex >= 0) {
        double underlying = columns[underlyingIndex]->getDouble(r);
        if (corerows::isPrice(underlying)) underlyingPrices[symbol] = underlying;
    }
    FuturesBacktestEngine::onQuotationRow(h, symbol, r);
}

// ---- margins and account figures

double OptionBacktestEngine::underlyingPriceOf(const std::string& symbol) const {
    auto it = underlyingPrices.find(symbol);
    if (it == underlyingPrices.end()) fail("The underlying price of " + symbol + " is not exist.");
    return it->second;
}

double OptionBacktestEngine::optionMargin(const Position& position, const std::string& symbol, long long qty) const {
    const OptionPosition& p = asOption(position);
    double price = priceOf(symbol);
    double underlying = underlyingPriceOf(symbol);
    double unit = p.multiplier * p.tradeUnit;
    bool call = p.type == 1;
    switch (p.underlyingAssetType) {
        case 2: return stockIndexOptionMargin(call, qty, price, p.strikePrice, underlying, unit);
        case 3: return etfOptionMargin(call, qty, price, p.strikePrice, underlying, unit);
        case 1: return commodityOptionMargin(call, qty, price, p.strikePrice, underlying, unit, p.marginRatio);
        default: fail("Invalid option underlyingAssetType, should be 1, 2 or 3.");
    }
}

double OptionBacktestEngine::shortRealTimeMargin(bool quotedOnly) const {
    double v = 0;
    for (auto& [symbol, p] : shortPositions) {
        // No lots hold no margin, whatever is known of the underlying (an exercise of a long leaves an
        // empty written side).
        if (p->position == 0) continue;
        if (quotedOnly && underlyingPrices.find(symbol) == underlyingPrices.end()) continue;
        v += optionMargin(*p, symbol, p->position);
    }
    return v;
}

double OptionBacktestEngine::shortPreDeductedMargin() const {
    double v = 0;
    for (auto& [orderId, order] : openOrders)
        if (order.direction == 2 || order.direction == 4) v += order.frozenCash;
    return v + heldAtOnce;
}

double OptionBacktestEngine::longMarketValue() const {
    double v = 0;
    for (auto& [symbol, p] : longPositions) v += p->position * priceOf(symbol) * p->multiplier * p->tradeUnit;
    return v;
}

double OptionBacktestEngine::updateAccountCash() {
    accountInfo->optionMargin = shortRealTimeMargin() + shortPreDeductedMargin();
    return accountInfo->optionMargin;
}

// Options written by setPosition get their underlying price with their first row: rows of one step come
// in any order, so one of them is valued once its row is in, not by the rows before it.
double OptionBacktestEngine::updateAccountCashWithinStep() {
    accountInfo->optionMargin = shortRealTimeMargin(true) + shortPreDeductedMargin();
    return accountInfo->optionMargin;
}

void OptionBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& info) {
    double margin = updateAccountCash();
    double market = longMarketValue();
    double shortFloating = floatingPnlOfPositions(false);
    info.margin += margin;
    info.floatingPnl += floatingPnlOfPositions(true);
    info.realizedPnl += realizedPnl;
    info.marketValue += market;
    info.heldEquity += margin + market + shortFloating;
    info.shortFloatingPnl = shortFloating;
    info.totalFee += summary.totalFee;
}

// Premiums went through cash: equity is the available cash, the margin, the long options'
// value and the short options' floating result.
double OptionBacktestEngine::totalEquity() const {
    double available = availableCash();
    return available + accountInfo->optionMargin + longMarketValue() + floatingPnlOfPositions(false);
}

std::vector<ConstantSP> OptionBacktestEngine::portfolioRow(double equity, double reference) const {
    double available = availableCash();
    double margin = accountInfo->optionMargin;
    double floating = floatingPnlOfPositions(true);
    double market = longMarketValue();
    double netValue = equity / config.initialCash;
    return {new Date(tradeDate),
            finiteDouble(margin),
            finiteDouble(floating),
            finiteDouble(realizedPnl),
            finiteDouble(floating + realizedPnl),
            finiteDouble(market),
            finiteDouble(available),
            finiteDouble(equity),
            finiteDouble(equity != 0 ? margin / equity : 0.0),
            finiteDouble(equity - reference),
            finiteDouble(netValue),
            finiteDouble(netValue - 1.0),
            reference != 0 ? finiteDouble(equity / reference - 1.0) : nullDouble(),
            finiteDouble(summary.totalFee)};
}

void OptionBacktestEngine::afterStep(Heap*) {
    // Snapshot data samples the ratio once a minute (computeMaxMarginRatioOnFrequency).
    if (!snapshots) computeMaxMarginRatio();
}

void OptionBacktestEngine::computeMaxMarginRatio() {
    double margin = shortRealTimeMargin() + shortPreDeductedMargin();
    double equity = totalEquity();
    if (equity == 0) return;
    double ratio = margin / equity;
    if (ratio > summary.maxMarginRatio) summary.maxMarginRatio = ratio;
}

// ---- orders

void OptionBacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    bool exercise = order.direction == 5 && config.isMultiAssetAccount;
    if ((order.direction < 1 || order.direction > 4) && !exercise)
        fail("Invalid order direction " + std::to_string(order.direction) + ".");
    // Options take market (0) and limit (5) orders only.
    if (order.orderType != 0 && order.orderType != 5)
        fail("Invalid order type " + std::to_string(order.orderType) + ".");
    if (exercise) return;  // an exercise names no quantity or price of its own
    BacktestEngine::checkOrderValid(order);
}

void OptionBacktestEngine::checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const {
    GeneralOrderInfo handled = checkAutoAlgoOrder(order, check);
    if (handled.direction == 5) {
        // The option leg is booked only with its futures legs: both or neither.
        if (exerciseCheck) {
            double proceeds;
            ExerciseOptionInfo leg = previewExercise(handled.symbol, proceeds);
            exerciseCheck({leg}, proceeds);
        }
        return;
    }
    // Options take the check price first, closing orders included.
    if (handled.orderType != 5) priceOf(handled.symbol);
    checkPositionData(handled.symbol);
    // A bought option is valued at the last price; a written one's margin needs its underlying's too.
    if (handled.direction == 1 || handled.direction == 2) priceOf(handled.symbol);
    if (handled.direction == 2) underlyingPriceOf(handled.symbol);
    if (config.matchingMode == 3) checkFillAtOnce(handled, check);
}

bool OptionBacktestEngine::takeOwnOrder(Heap* h, GeneralOrderInfo& order) {
    if (order.direction != 5) return false;
    exerciseOption(h, order);
    return true;
}

std::string OptionBacktestEngine::reserveOrder(GeneralOrderInfo& order, double price, bool immediate) {
    long long qty = order.orderQty;
    // Options take the check price first, closing orders included.
    double p = immediate ? price : order.orderType == 5 ? order.price : priceOf(order.symbol);
    NewPositionGuard made(*this, order.symbol, order.direction);
    Position& position = positionOf(order.symbol, order.direction);
    if (order.direction == 1 || order.direction == 2) {
        // A bought option resting unquoted could not be valued: refused as a written one is.
        if (order.direction == 1) priceOf(order.symbol);
        double fee = futuresFee(position, p, qty);
        double amount = order.direction == 1 ? p * qty * position.multiplier * position.tradeUnit + fee
                                             : optionMargin(position, order.symbol, qty) + fee;
        double available = availableCash();
        if (moneyAbove(amount, available))
            return "Insufficient available cash. (Available cash: " + cashText(available) + ")";
        std::string reason;
        if (immediate && checkRejectLimitPrice(order, p, reason)) return reason;
        // A bought option's premium leaves cash at intake, also for an order filled at once: held until it
        // books, past its onOrder call, so that an order submitted from there can't spend it again.
        order.frozenCash = amount;
        if (order.direction == 1) cash() -= amount;
        // A written option's margin, held by an order filled at once outside the open orders.
        if (immediate && order.direction == 2) heldAtOnce += amount;
        made.keep();
        return "";
    }
    std::string shortfall = closeShortfall(position, qty);
    if (!shortfall.empty()) return shortfall;
    std::string reason;
    if (immediate && checkRejectLimitPrice(order, p, reason)) return reason;
    // Held also by an order filled at once, until it books (see the futures engine).
    order.frozenCloseQty = qty;
    position.unfinishedCloseNum += qty;
    made.keep();
    return "";
}

double OptionBacktestEngine::bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price,
                                      bool immediate) {
    int direction = order.direction;
    if (rowStatus != 0 && rowStatus != 1) {
        if (direction == 1) cash() += order.frozenCash;
        if (direction == 2 && immediate) heldAtOnce -= order.frozenCash;
        order.frozenCash = 0;
        if (direction == 3 || direction == 4) {
            positionOf(order.symbol, direction).unfinishedCloseNum -= order.frozenCloseQty;
            order.frozenCloseQty = 0;
        }
        return 0;
    }
    if (direction < 1 || direction > 4) fail("Unknown trade direction " + std::to_string(direction) + ".");
    Position& position = positionOf(order.symbol, direction);
    double fee = futuresFee(position, price, qty);
    summary.totalFee += fee;
    if (direction == 1) {
        double premium = price * qty * position.multiplier * position.tradeUnit;
        realizedPnl -= premium + fee;
        if (immediate) {
            cash() += order.frozenCash;
            order.frozenCash = 0;
            cash() -= premium + fee;
        } else {
            order.frozenCash -= premium + fee;
            if (rowStatus == 1) {
                cash() += order.frozenCash;  // what was set aside and not used
                order.frozenCash = 0;
            }
        }
        position.openPosition(price, qty);
        return fee;
    }
    if (direction == 2) {
        // Writing credits no premium; the fee leaves cash.
        cash() -= fee;
        realizedPnl -= fee;
        if (immediate) {
            heldAtOnce -= order.frozenCash;
            order.frozenCash = 0;
        } else if (rowStatus != 0) {
            order.frozenCash = 0;
        } else {
            order.frozenCash -= optionMargin(position, order.symbol, qty) + fee;
        }
        position.openPosition(price, qty);
        return fee;
    }
    if (immediate) {
        position.unfinishedCloseNum -= order.frozenCloseQty;
        order.frozenCloseQty = 0;
    } else {
        order.frozenCloseQty -= qty;
        position.unfinishedCloseNum -= qty;
    }
    double result = position.closePosition(price, qty, direction == 3, true);
    cash() += result - fee;
    realizedPnl += result - fee;
    return fee;
}

void OptionBacktestEngine::releaseAtDayEnd(GeneralOrderInfo& order) {
    if (order.direction == 1 || order.direction == 3) cash() += order.frozenCash;
    order.frozenCash = 0;
}

void OptionBacktestEngine::chargeSetPosition(const Position& position, bool isLong, double price, double lastPrice,
                                             long long q, double fee) {
    double unit = position.multiplier * position.tradeUnit;
    double premium = price * q * unit;
    double paid = isLong ? premium + fee : fee;
    // No cash check: a position set by hand is what the account holds, paid for or not (its cash may go
    // below zero). Only figures that can't be booked are refused: prices past what an order may carry, or
    // a premium, fee or value that is no finite number.
    bool bookable = price <= sim::MAX_PRICE && lastPrice <= sim::MAX_PRICE && std::isfinite(paid) &&
                    std::isfinite(lastPrice * q * unit);
    if (!bookable) {
        // A written option's margin needs its underlying price, which only the first feed brings: the
        // refusal names the cash less the margins the account last knew.
        const AccountInfo& a = *accountInfo;
        refuseSetPosition(a.cash - a.optionMargin + a.futuresFloatingPnl - a.futuresMargin);
    }
    realizedPnl -= paid;
    cash() -= paid;
}

// ---- exercise

void OptionBacktestEngine::exerciseOption(Heap* h, const GeneralOrderInfo& order) {
    const OptionPosition& shortSide = asOption(shortPosition(order.symbol));
    if (shortSide.underlyingCode.empty())
        fail("Cannot exercise the option because the underlying code does not exist in the security reference.");
    Position& longSide = longPosition(order.symbol);
    long long l = longSide.position - longSide.unfinishedCloseNum;
    long long s = shortSide.position - shortSide.unfinishedCloseNum;
    ExerciseOptionInfo info{shortSide.underlyingCode, 0, 0, order.label};
    bool call = shortSide.type == 1;
    if (l > s) {
        closeExercisedLeg(h, order.symbol, l - s, 3, order.label);
        (call ? info.longQty : info.shortQty) = l - s;
    } else if (s > l) {
        closeExercisedLeg(h, order.symbol, s - l, 4, order.label);
        (call ? info.shortQty : info.longQty) = s - l;
    }
    exerciseOptionInfos.push_back(info);
}

void OptionBacktestEngine::closeExercisedLeg(Heap* h, const std::string& symbol, long long qty, int direction,
                                             const std::string& label) {
    Position& position = positionOf(symbol, direction);
    double price = priceOf(symbol);
    GeneralOrderInfo order;
    order.orderId = nextOrderId++;
    order.symbol = symbol;
    order.direction = direction;
    order.orderQty = qty;
    order.price = price;
    order.status = 4;
    order.timestamp = order.updateTime = lastQuotationTime;
    order.account = accountName;
    order.label = label;
    order.seqNum = nextSeqNum;
    callOnOrder(h, order);
    double result = position.closePosition(price, qty, direction == 3, true);
    double fee = futuresFee(position, price, qty);
    cash() += result - fee;
    realizedPnl += result - fee;
    summary.totalFee += fee;
    fillOrder(h, order, price, qty, fee);
}

bool OptionBacktestEngine::expiryUnderlyingPrice(const std::string& symbol, const std::string& code,
                                                 double& price, double& scale) const {
    if (underlyingAccount != nullptr && underlyingAccount->lastPriceOf(code, price) && std::isfinite(price) &&
        price > 0) {
        scale = underlyingAccount->simulatorPriceScale();
        return true;
    }
    scale = simulatorPriceScale();
    auto it = underlyingPrices.find(symbol);
    if (it == underlyingPrices.end()) return false;
    price = it->second;
    // A row without an underlying price holds null.
    return std::isfinite(price) && price > 0;
}

ConstantSP OptionBacktestEngine::insertAccountUserOrder(Heap* h, const std::string& label, const ConstantSP& msg,
                                                        int algoType, std::vector<ExerciseOptionInfo>& exercises) {
    ConstantSP ids = submitUserOrder(h, label, msg, algoType, accountName);
    exercises.swap(exerciseOptionInfos);
    exerciseOptionInfos.clear();
    return ids;
}

ExerciseOptionInfo OptionBacktestEngine::previewExercise(const std::string& symbol, double& proceeds,
                                                         int* closedDirection) const {
    proceeds = 0;
    if (closedDirection != nullptr) *closedDirection = 0;
    auto longSide = longPositions.find(symbol);
    auto shortSide = shortPositions.find(symbol);
    std::shared_ptr<Position> made;
    const Position* any = shortSide != shortPositions.end() ? shortSide->second.get()
                          : longSide != longPositions.end() ? longSide->second.get()
                                                            : (made = makePosition(symbol)).get();
    const OptionPosition& option = asOption(*any);
    if (option.underlyingCode.empty())
        fail("Cannot exercise the option because the underlying code does not exist in the security reference.");
    auto unclosed = [](const Positions& side, Positions::const_iterator it) {
        return it == side.end() ? 0LL : it->second->position - it->second->unfinishedCloseNum;
    };
    long long l = unclosed(longPositions, longSide), s = unclosed(shortPositions, shortSide);
    ExerciseOptionInfo info{option.underlyingCode, 0, 0, ""};
    if (l == s) return info;
    bool sellsLong = l > s;
    long long qty = sellsLong ? l - s : s - l;
    const Position& closing = sellsLong ? *longSide->second : *shortSide->second;
    double price = priceOf(symbol);
    Position copy = closing;  // closed in place of the position itself
    proceeds = copy.closePosition(price, qty, sellsLong, true) - futuresFee(closing, price, qty);
    if (!sellsLong) proceeds += optionMargin(closing, symbol, qty);
    if (closedDirection != nullptr) *closedDirection = sellsLong ? 3 : 4;
    // A call held long opens long futures, a put held long short ones; written options the other way.
    (sellsLong == (option.type == 1) ? info.longQty : info.shortQty) = qty;
    return info;
}

std::vector<ExerciseOptionInfo> OptionBacktestEngine::previewDayEnd(double& cashBack) const {
    // The open orders are withdrawn at the day end, after the exercises and before the closes.
    cashBack = frozenCashOfOrders();
    std::vector<ExerciseOptionInfo> legs;
    std::unordered_map<std::string, long long> exercised[2];  // of the longs, of the written: quantity closed
    for (const std::string& symbol : OptionExpiry::dueExercises(*this)) {
        double proceeds;
        int direction;
        const ExerciseOptionInfo& leg = legs.emplace_back(previewExercise(symbol, proceeds, &direction));
        cashBack += proceeds;
        if (direction != 0) exercised[direction - 3][symbol] = leg.longQty + leg.shortQty;
    }
    bool anyLeg = false;
    for (const ExerciseOptionInfo& e : legs) anyLeg = anyLeg || e.longQty > 0 || e.shortQty > 0;
    if (!anyLeg) return legs;
    // What is left of today's expiring options is closed at the last price without a fee, and a written
    // option closed holds no more margin.
    for (int direction : {3, 4}) {
        const Positions& side = direction == 3 ? longPositions : shortPositions;
        for (const auto& [symbol, p] : side) {
            if (!OptionExpiry::isDue(asOption(*p).lastTradingDay, tradeDate) || p->position == 0) continue;
            auto last = lastPrices.find(symbol);
            double price = last == lastPrices.end() ? 0.0 : last->second;
            Position copy = *p;
            auto done = exercised[direction - 3].find(symbol);
            if (done != exercised[direction - 3].end()) copy.closePosition(price, done->second, direction == 3, true);
            if (copy.position <= 0) continue;
            if (direction == 4) cashBack += optionMargin(*p, symbol, copy.position);
            cashBack += copy.closePosition(price, copy.position, direction == 3, true);
        }
    }
    return legs;
}

// ---- the day end (the last trading day is a settlement part: OptionExpiry.cpp)

std::vector<ExerciseOptionInfo> OptionBacktestEngine::handleAccountAfterTrade(Heap* h, bool& ended) {
    ended = accountDayEnd(h);
    std::vector<ExerciseOptionInfo> exercises;
    exercises.swap(exerciseOptionInfos);
    return exercises;
}

namespace {
BacktestEngine* buildOptionEngine(const EngineCreation& c) {
    return new OptionBacktestEngine(c.heap, c.name, c.config, c.id, c.securityReference);
}
const BacktestEngineRegistration optionRegistration(OPTION, buildOptionEngine);
}  // namespace

}  // namespace qrn::BacktestPlugin
