// Engine core: the day end, the benchmark, daily and real-time portfolio rows
// and the return summary.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "BacktestEngine.h"
#include "BacktestResults.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "MultiAsset/MultiBacktestEngine.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "Util.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {
// The square root of 252 trading days; a daily standard deviation times it gives the annual
// volatility, so 0.01 becomes about 0.159.
constexpr double SQRT_252 = 15.874507866387544;

// Sample statistics of the non-null entries.
struct Moments {
    // n counts the entries and mean is their average; m2, m3 and m4 are the sums of the squared,
    // cubed and fourth-power deviations from the mean, not yet divided by n.
    double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;
};

Moments momentsOf(const std::vector<double>& x) {
    Moments m;
    // A first pass gives the count and the mean, which the second pass needs for the deviations.
    for (double v : x) m.n += 1, m.mean += v;
    if (m.n == 0) return m;
    m.mean /= m.n;
    for (double v : x) {
        double d = v - m.mean;
        m.m2 += d * d;
        m.m3 += d * d * d;
        m.m4 += d * d * d * d;
    }
    return m;
}

// Divides by n - 1. For the returns 0.01 and -0.01 the mean is 0 and m2 is 0.0002, so the result
// is sqrt(0.0002 / 1), about 0.0141.
double sampleStd(const Moments& m) { return m.n < 2 ? NAN : std::sqrt(m.m2 / (m.n - 1)); }

// Divides by n, not n - 1, and returns 0 rather than dividing by zero when all entries are equal.
double skewOf(const Moments& m) {
    if (m.n < 2 || m.m2 == 0) return 0;
    double var = m.m2 / m.n;
    return (m.m3 / m.n) / std::pow(var, 1.5);
}

// Kurtosis divided by n with no 3 subtracted, so normally spread returns give about 3; all-equal
// entries give 0.
double kurtosisOf(const Moments& m) {
    if (m.n < 2 || m.m2 == 0) return 0;
    double var = m.m2 / m.n;
    return (m.m4 / m.n) / (var * var);
}

// n net values give n - 1 simple returns, each divided by the value before it, so a previous value
// of zero gives an infinite or NaN return.
std::vector<double> dailyReturns(const std::vector<double>& nv) {
    std::vector<double> r;
    for (size_t i = 1; i < nv.size(); ++i) r.push_back((nv[i] - nv[i - 1]) / nv[i - 1]);
    return r;
}

// Compounds over a 252-day year: a net value of 1.1 after 126 days gives 1.1^2 - 1 = 0.21.
double annualReturnOf(double nv, int days) { return std::pow(nv, 252.0 / days) - 1; }

}  // namespace

// ---- day end

bool BacktestEngine::prepareHandleAfterTrade(Heap*, bool forced) {
    // Cleared whether or not the day end goes on, so calcReturnSummary no longer adds an unsettled
    // day.
    summary.inTradingDay = false;
    if (config.settlementTriggered && !forced) {
        // The day was settled on request; the following days end normally.
        config.settlementTriggered = false;
        // Returning true makes dayEndPreparation return false, so the normal day end after a
        // requested settlement appends no benchmark value and writes no rows. The forced call that
        // did the settlement keeps the flag set and goes on.
        return true;
    }
    appendBenchmarkValue();
    return false;
}

bool BacktestEngine::dayEndPreparation(Heap* h, bool forced) {
    runDayCloseParts(h);
    // runDayCloseParts runs even on the skipped day end; the steps after it run only when
    // prepareHandleAfterTrade returns false.
    if (prepareHandleAfterTrade(h, forced)) return false;
    // Compares the symbols held now with those from the previous settled day, so it must run once
    // per day before the positions move again.
    if (!turnoverWithPositionRows) computeDailyTurnoverRate();
    endDayOrders(h);
    runDayEndParts(h);
    settleDay(h);
    if (config.strategy.code == OPTION) restartSequenceNumbers();
    return true;
}

// positionDays counts only the days writeDailyPositions reports true. It is the divisor of
// dailyWinningRate, while winningDays counts each settled day with a gain.
void BacktestEngine::dayEndSettlement() {
    summary.tradingDays += 1;
    if (writeDailyPositions()) summary.positionDays += 1;
    computeDailyPortfolios();
}

void BacktestEngine::handleAfterTrade(Heap* h, bool forced) {
    // After END the day is settled once, whoever asks again (a margin call the strategy caught, the
    // end marker after it, a settlement on request).
    if (daySettled && isEnded()) return;
    // Set before the work, so a repeated call after END returns at once, even when this call stops
    // early in dayEndPreparation.
    daySettled = true;
    if (!dayEndPreparation(h, forced)) return;
    // The policy's after-trade callback runs before the day's counters and portfolio rows are
    // written.
    callAfterTrading(h);
    dayEndSettlement();
}

void BacktestEngine::callAfterTrading(Heap* h) {
    if (policy) policy->afterTrade(h);
}

void BacktestEngine::triggerDailySettlementHelper(Heap* h) {
    if (handlingTrades) fail("Not support to invoke triggerDailySettlement when handling trade orders.");
    if (isBacktestMode) fail("Not support to invoke triggerDailySettlement when isBacktestMode is true.");
    // The forced call below settles now; the flag makes the next unforced day end skip its
    // settlement.
    config.settlementTriggered = true;
    handleAfterTrade(h, true);
}

void BacktestEngine::computeDailyTurnoverRate() {
    std::unordered_set<std::string> held = heldSymbols();
    // On the first day, and after a day with no holdings, there is no base, so no turnover day is
    // counted. Held {B, C, D} against {A, B} gives 2 new symbols over 2, a rate of 1.0.
    if (!previousDaySymbols.empty()) {
        int fresh = 0;
        for (const std::string& s : held) fresh += previousDaySymbols.count(s) ? 0 : 1;
        summary.turnoverDays += 1;
        summary.turnoverSum += static_cast<double>(fresh) / previousDaySymbols.size();
    }
    // The current set becomes the base for tomorrow even when no rate was recorded today.
    previousDaySymbols = std::move(held);
}

// ---- benchmark

double BacktestEngine::benchmarkNetValue() const {
    if (config.benchmark.empty()) return 0;
    // Fails instead of returning a value when the benchmark has no starting price yet.
    if (!summary.benchmarkStarted) fail("Can't get the benchmark start price of " + config.benchmark + ".");
    double price = priceOf(config.benchmark);
    // The two lists grow together in appendBenchmarkValue; differing lengths mean the series
    // cannot be compounded.
    if (summary.benchmarkClosePrices.size() != summary.benchmarkNetValues.size())
        fail("Fatal error occurs in computing benchmark net value.");
    // Compounded: each day's return multiplies the previous net value.
    double c = summary.benchmarkClosePrices.back();
    // With the last close 100, the last net value 1.05 and a price of 102 now, the result is 1.05
    // * 102 / 100 = 1.071.
    double n = summary.benchmarkNetValues.back();
    return n * price / c;
}

void BacktestEngine::appendBenchmarkValue() {
    if (config.benchmark.empty()) return;
    // Computed before this close is pushed, so it compounds from the previous close; a non-finite
    // value is stored as null.
    double nv = benchmarkNetValue();
    summary.benchmarkClosePrices.push_back(priceOf(config.benchmark));
    summary.benchmarkNetValues.push_back(finiteOrNull(nv));
}

// ---- portfolios

double BacktestEngine::totalEquity() const { return marketValue() + cash() + frozenCashOfOrders(); }

double BacktestEngine::referenceEquity() const {
    // The reference is the total equity of the last daily row, or the starting capital before the
    // first row, so the daily figures compare against the previous settled day.
    if (dailyPortfolioTable->size() > 0)
        return resultColumn(dailyPortfolioTable, dailyPortfolioLayout, portfolios->getTotalEquityColumn())
            ->getDouble(dailyPortfolioTable->size() - 1);
    return config.initialCash + cashAdjustment;
}

std::vector<ConstantSP> BacktestEngine::portfolioRow(double equity, double reference) const {
    double market = marketValue();
    double floating = floatingPnl();
    // With initialCash 1,000,000, no adjustment, equity 1,050,000 and reference 1,040,000,
    // netValue is 1.05, the cumulative return 0.05, the daily return about 0.0096 and the daily
    // PnL 10,000.
    double capitalBase = config.initialCash + cashAdjustment;
    double netValue = equity / capitalBase;
    // The position in this list is the column index writePortfolioRow uses in portfolios.
    return {new Date(tradeDate),          new Double(floating),
            new Double(realizedPnl),      new Double(floating + realizedPnl),
            new Double(cash()),           new Double(market),
            new Double(equity),           new Double(netValue),
            new Double(netValue - 1.0),   new Double(equity / reference - 1.0),
            new Double(equity - reference), new Double(summary.totalFee),
            new Double(otherFrozenCash())};
}

void BacktestEngine::writePortfolioRow(const std::vector<ConstantSP>& row, bool realTime) {
    for (size_t i = 0; i < row.size(); ++i) {
        if (row[i]->getType() == DT_STRING) continue;  // a label the engine wrote once
        // Dates and ints go in through setInt, every other value through setDouble; the index i is
        // the column.
        if (row[i]->getType() == DT_DATE || row[i]->getType() == DT_INT)
            portfolios->setInt(static_cast<int>(i), row[i]->getInt(), realTime, false);
        else
            portfolios->setDouble(static_cast<int>(i), row[i]->getDouble(), realTime, false);
    }
}

void BacktestEngine::computeDailyPortfolios() {
    DayFigures day = writeDailyPortfolio();
    if (day.gain) summary.winningDays += 1;
    summary.netValues.push_back(day.netValue);
}

BacktestEngine::DayFigures BacktestEngine::writeDailyPortfolio() {
    double equity = totalEquity();
    double reference = referenceEquity();
    std::vector<ConstantSP> row = portfolioRow(equity, reference);
    if (!config.benchmark.empty()) {
        // The benchmark price and net value take the two columns after the base row, only when a
        // benchmark is set.
        row.push_back(new Double(priceOf(config.benchmark)));
        // Uses the value appendBenchmarkValue pushed earlier in the same day end.
        row.push_back(new Double(summary.benchmarkNetValues.back()));
    }
    writePortfolioRow(row, false);
    std::vector<ConstantSP> cols = portfolios->getDailyColumns();
    appendResultCols(dailyPortfolioTable, dailyPortfolioLayout, cols);
    auto rt = realTimeTables.find("dailyTotalPortfolios");
    if (rt != realTimeTables.end())
        appendRealtimeCols(rt->second, config.isMultiAssetAccount ? accountDailyPortfolioRow(cols) : cols, false, "");
    // gain is true only when equity strictly exceeds the reference; an unchanged day does not
    // count as winning.
    return {equity - reference > 0, equity / (config.initialCash + cashAdjustment)};
}

std::vector<ConstantSP> BacktestEngine::accountDailyPortfolioRow(const std::vector<ConstantSP>& cols) const {
    // The layout of the multi-asset engine's account rows: the account's columns found by name, the
    // account's asset type second, null where the account has no such column.
    const std::vector<std::string>& own = portfolios->getColumnNames();
    std::vector<ConstantSP> row;
    for (size_t i = 0; i < multiTotalPortfoliosColNames.size(); ++i) {
        const std::string& name = multiTotalPortfoliosColNames[i];
        DATA_TYPE type = multiTotalPortfoliosColTypes[i];
        VectorSP v = Util::createVector(type, 1, 1);
        // The index found in the account's names is also used in cols, so cols must follow the
        // order of getColumnNames.
        auto at = std::find(own.begin(), own.end(), name);
        if (name == "assetType") {
            v->setString(0, MultiBacktestEngine::accountString(config.strategy.code, true));
        } else if (at == own.end()) {
            v->setNull(0);
        } else if (type == DT_DATE) {
            // Dates are copied as their int value; every other present column is copied as a
            // double.
            v->setInt(0, cols[at - own.begin()]->getInt(0));
        } else {
            v->setDouble(0, cols[at - own.begin()]->getDouble(0));
        }
        row.push_back(v);
    }
    return row;
}

ConstantSP BacktestEngine::totalPortfoliosHelper() {
    // The real-time row is written with the same figures as the daily row, but against the live
    // equity.
    writePortfolioRow(portfolioRow(totalEquity(), referenceEquity()), true);
    auto rt = realTimeTables.find("totalPortfolios");
    if (rt != realTimeTables.end()) {
        appendRealtimeCols(rt->second, portfolios->getRealTimeColumns(), false, "");
        // The caller's real-time table is returned when one was registered; otherwise the engine's
        // own real-time table.
        return rt->second;
    }
    return portfolios->getRealTimeTable();
}

ConstantSP BacktestEngine::latestPricesHelper(const std::string& symbol) const {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    // Non-finite prices come back as null cells rather than NaN or infinity.
    auto cell = [](double price) { return new Double(std::isfinite(price) ? price : DOUBLE_NULL); };
    if (!symbol.empty()) {
        d->set(new String(symbol), cell(priceOf(symbol)));
        return d;
    }
    // With no symbol every price in lastPrices is returned; with one, only that symbol's current
    // price.
    for (auto& [s, price] : lastPrices) d->set(new String(s), cell(price));
    return d;
}

namespace {
// `tables` is a record of realTimeOutputRecord: tables only, under their output names.
TableSP givenOutputTable(const ConstantSP& tables, const std::string& key) {
    ConstantSP v = tables->getMember(key);
    // A missing member and a null value both give an empty TableSP, which callers treat as not
    // given.
    return v.isNull() || v->isNull() ? TableSP() : v.getAs<Table>();
}
}  // namespace

void BacktestEngine::checkRealTimeOutputTables(const ConstantSP& tables) {
    auto given = [&tables](const std::string& key) { return givenOutputTable(tables, key); };
    // The rows these tables take later have the layouts of the engine's own results: a table that
    // cannot take them is refused now rather than at the first fill, which would end the run.
    TableSP position = given("position");
    if (!position.isNull() && config.isMultiAssetAccount) {
        // An account of a multi-asset engine names itself in a last column, as getPosition does.
        static const ColTypes accountPositionTypes = [] {
            ColTypes types = positionColTypes;
            types.push_back(DT_STRING);
            return types;
        }();
        checkTableSchema(position, accountPositionTypes, "position");
    } else if (!position.isNull() && config.strategy.code != MARGIN) {
        checkTableSchema(position, config.strategy.code == BOND ? bondPositionColTypes : positionColTypes, "position");
    }
    // An account of a multi-asset engine names itself in a column of its own, the second, in both.
    TableSP daily = given("dailyPosition");
    if (!daily.isNull() && !dailyPositionTable.isNull())
        checkRealtimeTableSchema(daily, dailyPositionTable, "dailyPosition", config.isMultiAssetAccount);
    // An account of a multi-asset engine writes its day's row in the engine's account layout.
    std::vector<DATA_TYPE> portfolioTypes;
    // The types come from the real-time columns, so totalPortfolios and, outside multi-asset
    // accounts, dailyTotalPortfolios must match them.
    for (const ConstantSP& c : portfolios->getRealTimeColumns()) portfolioTypes.push_back(c->getType());
    TableSP total = given("totalPortfolios");
    if (!total.isNull()) checkTableSchema(total, portfolioTypes, "totalPortfolios");
    TableSP dailyTotal = given("dailyTotalPortfolios");
    if (!dailyTotal.isNull())
        checkTableSchema(dailyTotal, config.isMultiAssetAccount ? multiTotalPortfoliosColTypes : portfolioTypes,
                         "dailyTotalPortfolios");
    TableSP details = given("tradeDetails");
    if (!details.isNull())
        checkRealtimeTableSchema(details, tradeDetailTable, "tradeDetails", config.isMultiAssetAccount);
}

void BacktestEngine::checkResultLayouts() const {
    // Looks up column 0 through each table's layout, so a failure that lookup raises comes now,
    // before any row is written.
    for (auto [table, layout] : {std::pair{&tradeDetailTable, &tradeDetailLayout},
                                 std::pair{&dailyPortfolioTable, &dailyPortfolioLayout},
                                 std::pair{&dailyPositionTable, &dailyPositionLayout}})
        if (!table->isNull()) resultColumnIndex(*table, *layout, 0);
}

bool BacktestEngine::keepsResultTable(const Table* table) const {
    // A null pointer is never kept; otherwise a match with one of the three result tables by
    // address.
    return table != nullptr &&
           (table == tradeDetailTable.get() || table == dailyPortfolioTable.get() || table == dailyPositionTable.get());
}

void BacktestEngine::setRealTimeOutputTableHelper(const ConstantSP& tables) {
    static const std::vector<std::string> keys{"position", "totalPortfolios", "tradeDetails", "dailyPosition",
                                               "dailyTotalPortfolios", "snapshot", "ohlc", "snapshot_ohlc",
                                               "transaction", "trade", "entrust", "tick", "secuPosition",
                                               "tradingPosition", "secuLendingPosition"};
    // Any table that fails the check raises before realTimeTables is touched, so the previous
    // outputs stay in place.
    checkRealTimeOutputTables(tables);
    // Stored only once every table passed; every output takes the call's value, so one not given now
    // writes no more rows.
    std::unordered_map<std::string, TableSP> taken;
    for (const std::string& key : keys) {
        TableSP table = givenOutputTable(tables, key);
        if (!table.isNull()) taken[key] = table;
    }
    // Replaces the whole map, so an output missing from this call stops receiving rows.
    realTimeTables = std::move(taken);
}

// ---- return summary

void BacktestEngine::calcReturnSummary(Heap*, ReturnSummary& out, bool withFees) const {
    // Copies are taken so that adding the unsettled day does not change the stored series in this
    // const method.
    std::vector<double> nv = summary.netValues;
    std::vector<double> bench = summary.benchmarkNetValues;
    int days = summary.tradingDays;
    if (summary.inTradingDay) {
        // Asked for inside an unsettled day: that day counts as one more.
        nv.push_back(totalEquity() / (config.initialCash + cashAdjustment));
        if (!config.benchmark.empty() && summary.benchmarkStarted) bench.push_back(benchmarkNetValue());
        ++days;
    }
    // Fields not set below keep ReturnSummary's defaults; fees are copied only when withFees is
    // true.
    out = ReturnSummary();
    out.maxMarginRatio = summary.maxMarginRatio;
    if (withFees) {
        out.totalFee = summary.totalFee;
        out.financialFee = summary.financialFee;
        out.secuLendingFee = summary.secuLendingFee;
    }
    // With no trading day only the margin ratio and fees are filled in.
    if (days <= 0) return;
    out.dailyWinningRate =
        summary.positionDays == 0 ? 0.0 : static_cast<double>(summary.winningDays) / summary.positionDays;
    if (summary.turnoverDays > 0) out.turnoverRate = summary.turnoverSum / summary.turnoverDays;
    double v = nv[days];
    out.totalReturn = v - 1;
    out.annualReturn = annualReturnOf(v, days);
    std::vector<double> r = dailyReturns(nv);
    Moments m = momentsOf(r);
    double s = sampleStd(m);
    // A single return gives a NaN deviation and a flat series gives 0; in both cases volatility
    // and the Sharpe ratio keep their defaults.
    if (std::isfinite(s) && s > 0) {
        out.annualVolatility = s * SQRT_252;
        // No risk-free rate is subtracted: 0.21 annual return over 0.159 volatility gives about
        // 1.32.
        out.sharpeRatio = out.annualReturn / out.annualVolatility;
    }
    out.annualSkew = skewOf(m);
    out.annualKur = kurtosisOf(m);
    // Net values 1.0, 1.2, 0.9 give a peak of 1.2 and a drawdown of (1.2 - 0.9) / 1.2 = 0.25.
    double peak = nv[0], mdd = 0;
    for (double x : nv) {
        peak = std::max(peak, x);
        if (peak > 0) mdd = std::max(mdd, (peak - x) / peak);
    }
    out.maxDrawdown = mdd;
    if (mdd > 0) out.drawdownRatio = out.annualReturn / mdd;
    // The benchmark figures are filled in only when its series reaches index days.
    if (static_cast<int>(bench.size()) > days) {
        double b = bench[days];
        out.benchmarkReturn = b - 1;
        double ba = annualReturnOf(b, days);
        out.annualExcessReturn = out.annualReturn - ba;
        std::vector<double> rb = dailyReturns(bench);
        Moments mb = momentsOf(rb);
        // Only the first k returns of each series are paired, but each is centred on the mean of
        // its whole series.
        size_t k = std::min(r.size(), rb.size());
        double cov = 0;
        for (size_t i = 0; i < k; ++i) cov += (r[i] - m.mean) * (rb[i] - mb.mean);
        double varB = mb.n < 2 ? 0 : mb.m2 / (mb.n - 1);
        if (k >= 2 && varB > 0) {
            // beta = cov(r, rb) / var(rb); a flat benchmark leaves beta and alpha at 0
            out.beta = (cov / (k - 1)) / varB;
            // Alpha is the annual return less beta times the benchmark's annual return.
            out.alpha = out.annualReturn - out.beta * ba;
        }
    }
}

TableSP BacktestEngine::returnSummaryTable(const ReturnSummary& s, const Fields& schema) {
    static const std::unordered_map<std::string, double ReturnSummary::*> byName{
        {"totalReturn", &ReturnSummary::totalReturn},
        {"annualReturn", &ReturnSummary::annualReturn},
        {"annualVolatility", &ReturnSummary::annualVolatility},
        {"annualSkew", &ReturnSummary::annualSkew},
        {"annualKur", &ReturnSummary::annualKur},
        {"sharpeRatio", &ReturnSummary::sharpeRatio},
        {"maxDrawdown", &ReturnSummary::maxDrawdown},
        {"drawdownRatio", &ReturnSummary::drawdownRatio},
        {"beta", &ReturnSummary::beta},
        {"alpha", &ReturnSummary::alpha},
        {"annualExcessReturn", &ReturnSummary::annualExcessReturn},
        {"turnoverRate", &ReturnSummary::turnoverRate},
        {"dailyWinningRate", &ReturnSummary::dailyWinningRate},
        {"maxMarginRatio", &ReturnSummary::maxMarginRatio},
        {"benchmarkReturn", &ReturnSummary::benchmarkReturn},
        {"totalFee", &ReturnSummary::totalFee},
        {"financialFee", &ReturnSummary::financialFee},
        {"secuLendingFee", &ReturnSummary::secuLendingFee},
        {"bottomRet", &ReturnSummary::bottomRet},
        {"bottomExcessRet", &ReturnSummary::bottomExcessRet}};
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    // Columns come out in the schema's order, each a one-row double column; non-finite values
    // become null.
    for (const Field& f : schema) {
        auto it = byName.find(f.name);
        // A name missing from byName raises, so no table is returned.
        if (it == byName.end()) fail("Unknown return summary column " + f.name + ".");
        VectorSP v = Util::createVector(DT_DOUBLE, 0, 1);
        v->append(new Double(finiteOrNull(s.*(it->second))));
        cols.push_back(v);
        names.push_back(f.name);
    }
    return Util::createTable(names, cols);
}

}  // namespace qrn::BacktestPlugin
