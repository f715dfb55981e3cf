// Bond engine: the analytics of a position (host bond functions, accrued
// interest, DV01), position rows, the day end's daily positions with the
// maturity check, portfolio rows, the return summary and the open orders.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "AnyVector.h"
#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Bond/BondAnalytics.h"
#include "Bond/BondBacktestEngine.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Table.h"
#include "UserPolicy.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// Only a double scalar is accepted; a null result, a vector or any other type fails, naming the
// host function.
double callDouble(Heap* h, const FunctionDefSP& fn, std::vector<ConstantSP> args, const char* what) {
    ConstantSP v = fn->call(h, args);
    if (v.isNull() || !v->isScalar() || v->getType() != DT_DOUBLE) fail(std::string("call ") + what + " failed.");
    return v->getDouble();
}

const std::vector<Field>& bondOpenOrderFields() {
    // Built on the first call and shared by every later one.
    static const std::vector<Field> fields = convertSchemaField(bondOpenOrderColNames, bondOpenOrderColTypes);
    return fields;
}

const std::vector<Field>& portfolioFields() {
    static const std::vector<Field> fields =
        convertSchemaField(bondTotalPortfoliosColNames, bondTotalPortfoliosColTypes);
    return fields;
}
}  // namespace

// ---- analytics

// Priced on the current trading date, so the figures age with the run. On and after its maturity date
// a bond has no cash flow left to discount: the host refuses that settlement, and the figures are 0.
std::pair<double, double> BondBacktestEngine::getDurationAndConvexity(Heap* h, const BondSecuRefData& ref,
                                                                      double yield) const {
    int settlement = bondSettlementDate(ref, tradeDate);
    if (settlement >= ref.maturityDate) return {0.0, 0.0};
    // One argument list serves both calls, so duration and convexity use the same yield and
    // settlement.
    std::vector<ConstantSP> args = bondFunctionArgs(ref, yield, settlement, bondFunctionsLongForm);
    return {callDouble(h, bondDurationFunc, args, "fiDuration"), callDouble(h, bondConvexityFunc, args, "fiConvexity")};
}

std::pair<double, double> BondBacktestEngine::getAccrInterestAndFullBondPrice(Heap* h, const std::string& symbol,
                                                                              double yield,
                                                                              const BondSecuRefData& ref) const {
    // An exchange bond without quoted figures (valued at a fill's or a given price, or quoted without them)
    // is priced like an interbank bond.
    if (bondType == XSHG_BOND) {
        // Fails if the symbol has no latest info.
        const BondLastestInfos& info = lastestInfo(symbol);
        // Both quoted figures must pass bondFigure; if either one is missing, both are computed.
        if (bondFigure(info.accruedInterest) && bondFigure(info.dirtyPrice))
            return {info.accruedInterest, info.dirtyPrice};
    }
    // Accrued interest is computed even on the maturity date, when the price is taken as face
    // value.
    double accrued = bondAccruedInterest(ref, tradeDate);
    int settlement = bondSettlementDate(ref, tradeDate);
    // Redeemed at its face value on the maturity date.
    if (settlement >= ref.maturityDate) return {accrued, 100.0};
    std::vector<ConstantSP> args = bondFunctionArgs(ref, yield, settlement, bondFunctionsLongForm);
    return {accrued, callDouble(h, bondDirtyPriceFunc, args, "fiDirtyPrice")};
}

double BondBacktestEngine::yieldOfCleanPrice(Heap* h, const BondSecuRefData& ref, double cleanPrice) const {
    int settlement = bondSettlementDate(ref, tradeDate);
    // Nothing left to discount on the maturity date, and a price of nothing is no price: none.
    if (settlement >= ref.maturityDate || !(cleanPrice > 0)) return 0;
    // The host is given a dirty price: a clean price of 99.5 with 1.2 accrued is sent as 100.7.
    double dirty = cleanPrice + bondAccruedInterest(ref, tradeDate);
    std::vector<ConstantSP> args = bondFunctionArgs(ref, dirty, settlement, bondFunctionsLongForm);
    // In the long form, the tenth argument is set to the string DirtyPrice, matching the dirty
    // price just passed.
    if (bondFunctionsLongForm) args[9] = new String("DirtyPrice");
    return callDouble(h, bondYieldFunc, args, "fiYield");
}

// With mustExist false, a missing symbol gets a default entry inserted by operator[], and a
// reference to it is returned.
BondLastestInfos& BondBacktestEngine::getLastestInfo(const std::string& symbol, bool mustExist) {
    auto it = latestInfos.find(symbol);
    if (it != latestInfos.end()) return it->second;
    if (mustExist) fail("The lastest info of " + symbol + " is not exist.");
    return latestInfos[symbol];
}

// Unlike getLastestInfo, this never inserts; a missing symbol fails.
const BondLastestInfos& BondBacktestEngine::lastestInfo(const std::string& symbol) const {
    auto it = latestInfos.find(symbol);
    if (it == latestInfos.end()) fail("The lastest info of " + symbol + " is not exist.");
    return it->second;
}

// ---- positions

PosResData BondBacktestEngine::positionData(Heap* h, const std::string& symbol, bool checkMaturity,
                                            bool asDictionary) {
    // positionOf creates the position if needed and fails when the symbol has no reference data.
    BondPosition& p = positionOf(symbol);
    double last = priceOf(symbol);
    const BondLastestInfos& info = lastestInfo(symbol);
    const BondSecuRefData& ref = p.refData;
    // A bond sold out before today takes no part in the maturity check.
    bool held = p.position != 0 || p.lastDayPosition != 0;
    // The check is inclusive at both ends: a held bond passes on its valueDate and on its
    // maturityDate, and fails the day after.
    if (checkMaturity && held && (tradeDate < ref.valueDate || tradeDate > ref.maturityDate))
        fail("CurrentDate is not within the expiration date " + Date(tradeDate).getString() +
             " valueDate: " + Date(ref.valueDate).getString() + " maturityDate: " + Date(ref.maturityDate).getString() +
             ".");
    // No yield given yet: the yield its last price implies.
    double yield = bondFigure(info.yield) ? info.yield : yieldOfCleanPrice(h, ref, last);
    auto [accrued, full] = getAccrInterestAndFullBondPrice(h, symbol, yield, ref);
    auto [duration, convexity] = getDurationAndConvexity(h, ref, yield);
    double dv01 = bondDV01(full, yield, duration, ref.frequency);
    // This is the average over every buy, including sold quantities. Buys of 100 at 99 and 100 at
    // 101 give 100; with no buys it is 0.
    double average = p.buyQty == 0 ? 0 : p.buyValue / p.buyQty;
    // The value uses the clean last price. The yield is reported in percent: 0.025 shows as 2.5.
    return PosResData(asDictionary, symbol, p.lastDayPosition, p.position, average, p.todayBuyQty, p.todayBuyValue,
                      p.position * last, accrued, full, last, yield * 100, p.accruedInterest,
                      p.getFloatingProfit(last), p.realizedProfit, duration, convexity, dv01);
}

ConstantSP BondBacktestEngine::getPosition(Heap* h, const std::string& symbol) {
    // Only a single symbol takes the JIT path; getPositionByJIT sends an empty symbol back here,
    // where it takes the all-positions branch.
    if (!symbol.empty() && config.jit) return getPositionByJIT(h, symbol);
    if (!symbol.empty()) {
        // An unknown symbol gets the empty result without creating a position, which positionData
        // would otherwise do through positionOf.
        if (!positions.count(symbol)) return positionResult.getEmptyRes(config.createdByCreateBacktester)->getValue();
        return positionResult.getSingleRes(positionData(h, symbol, false, config.createdByCreateBacktester), true)
            ->getValue();
    }
    std::vector<ConstantSP> cols = positionResult.createMultiRes(static_cast<int>(positions.size()), true);
    // Every position kept is listed, including those with a position of zero.
    for (auto& [s, p] : positions) positionResult.appendToMultiRes(cols, positionData(h, s, false, false), true, -1);
    return positionResult.getMultiRes(cols)->getValue();
}

ConstantSP BondBacktestEngine::getPositionByJIT(Heap* h, const std::string& symbol) {
    if (symbol.empty()) return getPosition(h, symbol);
    // The instance is created once and refilled on each call, so every call returns the same
    // object.
    if (positionInstance.isNull()) positionInstance = new Avolt::JITQuorinInstance(getBondPositionClass());
    std::vector<ConstantSP> row{new String(symbol)};
    if (!positions.count(symbol)) {
        // Column 0 is the symbol. An unheld symbol gets a zero for each other column: a Long where
        // the column type is DT_LONG, a Double otherwise.
        for (size_t i = 1; i < bondPositionColTypes.size(); ++i)
            row.push_back(bondPositionColTypes[i] == DT_LONG ? ConstantSP(new Long(0)) : ConstantSP(new Double(0)));
    } else {
        PosResData d = positionData(h, symbol, false, false);
        // The values follow the order of the position class's columns; reordering either side
        // misassigns fields.
        row.insert(row.end(), {new Long(d.bondLastDayLongPosition), new Long(d.longPosition),
                               new Double(d.longPositionAvgPrice), new Long(d.bondTodayBuyVolume),
                               new Double(d.bondTodayBuyValue), new Double(d.totalValue),
                               new Double(d.accruedInterest), new Double(d.fullBondPrice), new Double(d.lastPrice),
                               new Double(d.yield), new Double(d.interestIncome), new Double(d.floatingProfit),
                               new Double(d.realizedProfit), new Double(d.duration), new Double(d.convexity),
                               new Double(d.DV01)});
    }
    fillInstance(positionInstance, row);
    return positionInstance;
}

void BondBacktestEngine::appendPositionOutput(const std::string& symbol) {
    auto rt = realTimeTables.find("position");
    // Nothing is written unless a realtime position table was set.
    if (rt == realTimeTables.end()) return;
    std::vector<ConstantSP> cols = positionResult.createMultiRes(1, true);
    // The policy's heap is used when a policy exists, and the engine's heap otherwise.
    positionResult.appendToMultiRes(cols, positionData(policy ? policy->heap : heap, symbol, false, false), true, -1);
    appendRealtimeCols(rt->second, cols, false, "");
}

// ---- day end

std::unordered_set<std::string> BondBacktestEngine::heldSymbols() const {
    // Positions sold down to zero are left out.
    std::unordered_set<std::string> held;
    for (const auto& [symbol, p] : positions)
        if (p->position != 0) held.insert(symbol);
    return held;
}

bool BondBacktestEngine::writeDailyPositions() {
    Heap* h = policy ? policy->heap : heap;
    std::vector<ConstantSP> cols = positionResult.createMultiRes(static_cast<int>(positions.size()), true);
    // A date column goes in right after the symbol column. It starts empty, with room for every
    // position.
    cols.insert(cols.begin() + 1, Util::createVector(DT_DATE, 0, static_cast<INDEX>(positions.size())));
    bool counts = false;
    for (auto& [symbol, p] : positions) {
        // Maturity is checked here, so a held bond outside its life fails the whole day end.
        PosResData d = positionData(h, symbol, true, false);
        // Only nonzero positions get a row. The result is also true for a zero position with no
        // last-day position or no buys today.
        if (d.longPosition != 0) {
            positionResult.appendToMultiRes(cols, d, true, tradeDate);
            counts = true;
        } else if (d.bondLastDayLongPosition == 0 || d.bondTodayBuyVolume == 0) {
            counts = true;
        }
    }
    // The symbols of the rows just written: what afterTrading left held.
    computeDailyTurnoverRate();
    appendResultCols(dailyPositionTable, dailyPositionLayout, cols);
    auto rt = realTimeTables.find("dailyPosition");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, cols, false, "");
    return counts;
}

// ---- portfolios

double BondBacktestEngine::marketValue() const {
    // Positions at zero are skipped; each other one is valued at priceOf.
    double value = 0;
    for (const auto& [symbol, p] : positions)
        if (p->position != 0) value += p->position * priceOf(symbol);
    return value;
}

std::vector<ConstantSP> BondBacktestEngine::portfolioRow(double equity, double reference) const {
    // Initial positions add their cost through cashAdjustment. With 1,000,000 cash, 10,000 at 100
    // gives a base of 2,000,000, and equity of 2,100,000 gives a net value of 1.05 and a return of
    // 0.05.
    double base = config.initialCash + cashAdjustment;
    double netValue = equity / base;
    double realized = 0;
    for (const auto& [symbol, p] : positions) realized += p->realizedProfit;
    // With a reference equity of 0, the ratio is null rather than a division by zero.
    ConstantSP ratio = reference != 0 ? ConstantSP(new Double(equity / reference - 1.0)) : nullDouble();
    // This order must match the portfolio schema's columns, since both the JIT instance and the
    // helper are filled from it.
    return {new Date(tradeDate),      new Double(cash()),     new Double(marketValue()),
            new Double(equity),       new Double(netValue),   new Double(netValue - 1.0),
            ratio,                    new Double(equity - reference), new Double(realized)};
}

ConstantSP BondBacktestEngine::computeRealTimeTotalPortfolios() {
    if (!config.jit) return totalPortfoliosHelper();
    if (totalPortfoliosInstance.isNull())
        totalPortfoliosInstance = createJITClass("BondTotalPortfolios", portfolioFields(), true).second;
    std::vector<ConstantSP> row = portfolioRow(totalEquity(), referenceEquity());
    // Column 6 is the ratio; the JIT instance takes 0.0 where the row has null.
    if (row[6]->isNull()) row[6] = new Double(0.0);
    fillInstance(totalPortfoliosInstance, row);
    return totalPortfoliosInstance;
}

void BondBacktestEngine::checkRealTimeOutputTables(const ConstantSP& tables) {
    // Position and totalPortfolios are compared with empty tables built from their column schemas;
    // the others with the engine's own tables.
    std::vector<std::pair<const char*, TableSP>> expected{
        {"position", Util::createTable(bondPositionColNames, bondPositionColTypes, 0, 0)},
        {"dailyPosition", dailyPositionTable},
        {"totalPortfolios", Util::createTable(bondTotalPortfoliosColNames, bondTotalPortfoliosColTypes, 0, 0)},
        {"dailyTotalPortfolios", dailyPortfolioTable},
        {"tradeDetails", tradeDetailsTable()}};
    // Every table is checked before any is taken: a refused call leaves the outputs as they were.
    for (auto& [key, table] : expected) {
        ConstantSP given = tables->getMember(key);
        // Absent, null or non-table entries are skipped here and left to the base check.
        if (given.isNull() || given->isNull() || !given->isTable()) continue;
        checkRealtimeTableSchema(given.getAs<Table>(), table, key, false);
    }
    // The base check runs only after every bond table has passed.
    BacktestEngine::checkRealTimeOutputTables(tables);
}

void BondBacktestEngine::setRealTimeOutputTable(const ConstantSP& tables) {
    setRealTimeOutputTableHelper(tables);
    // Indicator tables are attached after the outputs are set.
    attachRealtimeIndicatorTables();
}

void BondBacktestEngine::subscribeIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                            const std::string&) {
    subscribeIndicatorHelper(h, kind, metrics);
}

ConstantSP BondBacktestEngine::genIndicatorColumns(Heap* h, const std::string& kind) {
    return genIndicatorColumnsHelper(h, kind);
}

// calcReturnSummary fills s, which is then laid out by the return summary schema.
ConstantSP BondBacktestEngine::getReturnSummary(Heap* h) {
    ReturnSummary s;
    calcReturnSummary(h, s, false);
    return returnSummaryTable(s, returnSummarySchema);
}

// ---- open orders

ConstantSP BondBacktestEngine::getOpenOrders(Heap*, const std::string& symbol, const std::vector<long long>& ids,
                                             const std::string& label, bool outputQueuePosition) {
    // Refused before any order is read.
    if (outputQueuePosition) fail("Not support isIncludeUpdateOrderLastPosition in bond backtest.");
    std::vector<ConstantSP> records;
    records.reserve(openOrders.size());
    auto add = [&](long long orderId, const GeneralOrderInfo& o) {
        // An empty label or symbol filters nothing.
        if (!label.empty() && o.label != label) return;
        if (!symbol.empty() && o.symbol != symbol) return;
        // Remaining quantities are what was ordered less what has traded; the prices go through
        // finiteOrNull.
        std::vector<ConstantSP> values{new Long(orderId),
                                       new Timestamp(o.timestamp),
                                       new String(o.symbol),
                                       new Double(finiteOrNull(o.bidPrice)),
                                       new Long(o.bidQty),
                                       new Long(o.bidQty - o.bidTradeVolume),
                                       new Double(finiteOrNull(o.askPrice)),
                                       new Long(o.askQty),
                                       new Long(o.askQty - o.askTradeVolume),
                                       new Int(o.direction),
                                       new String(o.label)};
        if (config.jit) {
            // The static class is created once, on the first JIT call, and shared by every later
            // call and engine.
            static const QuorinClassSP cls = createJITClass("BondOpenOrder", bondOpenOrderFields(), false).first;
            JITInstanceSP instance = createJITInstance(cls, bondOpenOrderFields());
            fillInstance(instance, values);
            records.push_back(instance);
            return;
        }
        DictionarySP d = corerows::newDict();
        // Keys come from bondOpenOrderColNames in the same order as the values.
        for (size_t i = 0; i < values.size(); ++i) d->set(new String(bondOpenOrderColNames[i]), values[i]);
        records.push_back(d);
    };
    // With no ids, every open order is listed; otherwise the ids are listed in the order given,
    // unknown ids are skipped, and a repeated id gives repeated records.
    if (ids.empty()) {
        for (const auto& [orderId, o] : openOrders) add(orderId, o);
    } else {
        for (long long orderId : ids) {
            auto it = openOrders.find(orderId);
            if (it != openOrders.end()) add(orderId, it->second);
        }
    }
    return new AnyVector(records, false);
}

}  // namespace qrn::BacktestPlugin
