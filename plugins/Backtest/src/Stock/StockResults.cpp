// Stock engine: the day end, positions and portfolio values, the return
// summary and the result getters.
#include <cfloat>
#include <cmath>
#include <numeric>

#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "VectorUtil.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string PREFIX = "[PLUGIN::BACKTEST] ";
constexpr double SQRT_252 = 15.874507866387544;

[[noreturn]] void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }

double finiteOrNull(double v) { return std::isfinite(v) ? v : -DBL_MAX; }

// Sample statistics of the non-null entries.
struct Moments {
    double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;
};

Moments momentsOf(const std::vector<double>& x) {
    Moments m;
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

double sampleStd(const Moments& m) { return m.n < 2 ? NAN : std::sqrt(m.m2 / (m.n - 1)); }

double skewOf(const Moments& m) {
    if (m.n < 2 || m.m2 == 0) return 0;
    double var = m.m2 / m.n;
    return (m.m3 / m.n) / std::pow(var, 1.5);
}

double kurtosisOf(const Moments& m) {
    if (m.n < 2 || m.m2 == 0) return 0;
    double var = m.m2 / m.n;
    return (m.m4 / m.n) / (var * var);
}

std::vector<double> dailyReturns(const std::vector<double>& nv) {
    std::vector<double> r;
    for (size_t i = 1; i < nv.size(); ++i) r.push_back((nv[i] - nv[i - 1]) / nv[i - 1]);
    return r;
}

double annualReturnOf(double nv, int days) { return std::pow(nv, 252.0 / days) - 1; }
}  // namespace

// ---- day end

void StockBacktestEngine::handleAfterTrade(Heap* h, bool forced) {
    summary.inTradingDay = false;
    if (config.settlementTriggered && !forced) {
        // The day was settled on request; the following days end normally.
        config.settlementTriggered = false;
        return;
    }
    appendBenchmarkValue();
    computeDailyTurnoverRate();
    endDayOrders(h);
    for (auto& [symbol, p] : positions) p->clearUnfinishedCloseNum();
    if (policy) policy->afterTrade(h);
    summary.tradingDays += 1;
    computeDailyPosition();
    computeDailyPortfolios();
}

void StockBacktestEngine::updateAllDates() {
    for (auto& [symbol, p] : positions) {
        if (p->isHoldingPosition() && !lastPrices.count(symbol)) priceOf(symbol);
        p->updateDate(lastPrices);
    }
}

void StockBacktestEngine::computeDailyTurnoverRate() {
    std::unordered_set<std::string> held;
    for (auto& [symbol, p] : positions)
        if (p->isHoldingPosition()) held.insert(symbol);
    if (!previousDaySymbols.empty()) {
        int fresh = 0;
        for (const std::string& s : held) fresh += previousDaySymbols.count(s) ? 0 : 1;
        summary.turnoverDays += 1;
        summary.turnoverSum += static_cast<double>(fresh) / previousDaySymbols.size();
    }
    previousDaySymbols = std::move(held);
}

std::vector<ConstantSP> StockBacktestEngine::positionRow(const std::string& symbol, const StockPosition& p) const {
    auto avg = [](const StockPositionSide& s) { return s.openQty == 0 ? 0.0 : s.openValue / s.openQty; };
    return {new String(symbol),
            new Long(p.longSide.lastDayPosition),
            new Long(p.shortSide.lastDayPosition),
            new Long(p.getPositionQty(true)),
            new Double(avg(p.longSide)),
            new Long(p.getPositionQty(false)),
            new Double(avg(p.shortSide)),
            new Long(p.longSide.todayOpenQty),
            new Double(p.longSide.todayOpenValue),
            new Long(p.shortSide.todayOpenQty),
            new Double(p.shortSide.todayOpenValue)};
}

void StockBacktestEngine::computeDailyPosition() {
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : dailyPositionColTypes) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(positions.size())));
    bool positionDay = false;
    for (auto& [symbol, p] : positions) {
        std::vector<ConstantSP> row = positionRow(symbol, *p);
        bool holds = p->getPositionQty(true) != 0 || p->getPositionQty(false) != 0;
        if (holds) {
            row.insert(row.begin() + 1, new Date(tradeDate));
            for (size_t i = 0; i < row.size(); ++i) cols[i]->append(row[i]);
            positionDay = true;
        } else if (p->longSide.lastDayPosition != 0 || p->shortSide.lastDayPosition != 0 ||
                   p->longSide.todayOpenQty != 0 || p->shortSide.todayOpenQty != 0) {
            // A flat symbol counts only when it held or traded something that day.
            positionDay = true;
        }
    }
    if (positionDay) summary.positionDays += 1;
    std::vector<ConstantSP> values(cols.begin(), cols.end());
    appendTableCols(dailyPositionTable, values);
    auto rt = realTimeTables.find("dailyPosition");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, values, false, "");
}

double StockBacktestEngine::frozenOrderCash() const {
    double v = 0;
    for (const auto& [id, order] : openOrders) v += order.frozenCash;
    return v;
}

double StockBacktestEngine::totalMarketValue() const {
    double v = 0;
    for (auto& [symbol, p] : positions)
        if (p->isHoldingPosition() || !p->shortLots.empty()) v += p->computeMarketValue(priceOf(symbol));
    return v;
}

double StockBacktestEngine::floatingPnl() const {
    double v = 0;
    for (auto& [symbol, p] : positions)
        if (p->isHoldingPosition()) v += p->computeFloatingPnl(priceOf(symbol));
    return v;
}

double StockBacktestEngine::frozenDividendCash() const {
    double v = 0;
    for (auto& [symbol, p] : positions) v += p->longSide.dividendCash;
    return v;
}

double StockBacktestEngine::benchmarkNetValue() const {
    if (config.benchmark.empty()) return 0;
    if (!summary.benchmarkStarted) fail("Can't get the benchmark start price of " + config.benchmark + ".");
    double price = priceOf(config.benchmark);
    if (summary.benchmarkClosePrices.size() != summary.benchmarkNetValues.size())
        fail("Fatal error occurs in computing benchmark net value.");
    // Compounded: each day's return multiplies the previous net value.
    double c = summary.benchmarkClosePrices.back();
    double n = summary.benchmarkNetValues.back();
    return n * price / c;
}

void StockBacktestEngine::appendBenchmarkValue() {
    if (config.benchmark.empty()) return;
    double nv = benchmarkNetValue();
    summary.benchmarkClosePrices.push_back(priceOf(config.benchmark));
    summary.benchmarkNetValues.push_back(finiteOrNull(nv));
}

void StockBacktestEngine::computeDailyPortfolios() {
    double marketValue = totalMarketValue();
    double floating = floatingPnl();
    double equity = marketValue + cash + frozenOrderCash();
    double capitalBase = config.initialCash + cashAdjustment;
    double netValue = equity / capitalBase;
    double reference = capitalBase;
    if (dailyPortfolioTable->size() > 0)
        reference = dailyPortfolioTable->getColumn(6)->getDouble(dailyPortfolioTable->size() - 1);
    double pnl = equity - reference;
    if (pnl > 0) summary.winningDays += 1;
    summary.netValues.push_back(netValue);
    std::vector<ConstantSP> row{new Date(tradeDate),          new Double(floating),
                                new Double(realizedPnl),      new Double(floating + realizedPnl),
                                new Double(cash),             new Double(marketValue),
                                new Double(equity),           new Double(netValue),
                                new Double(netValue - 1.0),   new Double(equity / reference - 1.0),
                                new Double(pnl),              new Double(summary.totalFee),
                                new Double(frozenDividendCash())};
    if (!config.benchmark.empty()) {
        row.push_back(new Double(priceOf(config.benchmark)));
        row.push_back(new Double(summary.benchmarkNetValues.back()));
    }
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < row.size(); ++i) {
        VectorSP v = Util::createVector(dailyPortfolioTable->getColumnType(static_cast<int>(i)), 0, 1);
        v->append(row[i]);
        cols.push_back(v);
    }
    appendTableCols(dailyPortfolioTable, cols);
    auto rt = realTimeTables.find("dailyTotalPortfolios");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, cols, false, "");
}

std::vector<ConstantSP> StockBacktestEngine::totalPortfolioRow() const {
    double marketValue = totalMarketValue();
    double floating = floatingPnl();
    double equity = marketValue + cash + frozenOrderCash();
    double capitalBase = config.initialCash + cashAdjustment;
    double reference = dailyPortfolioTable->size() > 0
                           ? dailyPortfolioTable->getColumn(6)->getDouble(dailyPortfolioTable->size() - 1)
                           : capitalBase;
    return {new Date(tradeDate),          new Double(floating),
            new Double(realizedPnl),      new Double(floating + realizedPnl),
            new Double(cash),             new Double(marketValue),
            new Double(equity),           new Double(equity / capitalBase),
            new Double(equity / capitalBase - 1.0), new Double(equity / reference - 1.0),
            new Double(equity - reference), new Double(summary.totalFee),
            new Double(frozenDividendCash())};
}

ConstantSP StockBacktestEngine::getTotalPortfolios() {
    std::vector<ConstantSP> row = totalPortfolioRow();
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < row.size(); ++i) {
        VectorSP v = Util::createVector(stockTotalPortfoliosColTypes[i], 0, 1);
        v->append(row[i]);
        cols.push_back(v);
    }
    auto rt = realTimeTables.find("totalPortfolios");
    if (rt != realTimeTables.end()) {
        appendRealtimeCols(rt->second, cols, false, "");
        return rt->second;
    }
    return Util::createTable(stockTotalPortfoliosColNames, cols);
}

namespace {
// Overwrites the instance's attributes in order with the row's values.
void fillInstance(const ConstantSP& instance, const std::vector<ConstantSP>& row) {
    for (size_t i = 0; i < row.size(); ++i) instance->set(new Int(static_cast<int>(i)), row[i]);
}
}  // namespace

ConstantSP StockBacktestEngine::computeRealTimeTotalPortfolios() {
    if (!config.jit) return getTotalPortfolios();
    if (totalPortfoliosInstance.isNull())
        totalPortfoliosInstance = new Avolt::JITQuorinInstance(getStockTotalPortfoliosClass());
    fillInstance(totalPortfoliosInstance, totalPortfolioRow());
    return totalPortfoliosInstance;
}

ConstantSP StockBacktestEngine::getPositionByJIT(Heap* h, const std::string& symbol) {
    if (symbol.empty()) return getPosition(h, symbol);
    if (positionInstance.isNull()) positionInstance = new Avolt::JITQuorinInstance(getPositionClass());
    auto it = positions.find(symbol);
    fillInstance(positionInstance,
                 it == positions.end() ? positionRow(symbol, StockPosition(symbol)) : positionRow(symbol, *it->second));
    return positionInstance;
}

ConstantSP StockBacktestEngine::getReturnSummary(Heap*) {
    std::vector<double> nv = summary.netValues;
    std::vector<double> bench = summary.benchmarkNetValues;
    int days = summary.tradingDays;
    if (summary.inTradingDay) {
        // Asked for inside an unsettled day: that day counts as one more.
        double capitalBase = config.initialCash + cashAdjustment;
        nv.push_back((totalMarketValue() + cash + frozenOrderCash()) / capitalBase);
        if (!config.benchmark.empty() && summary.benchmarkStarted) bench.push_back(benchmarkNetValue());
        ++days;
    }
    double f[14] = {0};
    enum { TOTAL, ANNUAL, VOL, SKEW, KUR, SHARPE, MDD, DDR, BETA, ALPHA, EXCESS, BENCH, TURNOVER, WINNING };
    if (days > 0) {
        f[WINNING] = summary.positionDays == 0 ? 0.0 : static_cast<double>(summary.winningDays) / summary.positionDays;
        if (summary.turnoverDays > 0) f[TURNOVER] = summary.turnoverSum / summary.turnoverDays;
        double v = nv[days];
        f[TOTAL] = v - 1;
        f[ANNUAL] = annualReturnOf(v, days);
        std::vector<double> r = dailyReturns(nv);
        Moments m = momentsOf(r);
        double s = sampleStd(m);
        if (std::isfinite(s) && s > 0) {
            f[VOL] = s * SQRT_252;
            f[SHARPE] = f[ANNUAL] / f[VOL];
        }
        f[SKEW] = skewOf(m);
        f[KUR] = kurtosisOf(m);
        double peak = nv[0], mdd = 0;
        for (double x : nv) {
            peak = std::max(peak, x);
            if (peak > 0) mdd = std::max(mdd, (peak - x) / peak);
        }
        f[MDD] = mdd;
        if (mdd > 0) f[DDR] = f[ANNUAL] / mdd;
        if (static_cast<int>(bench.size()) > days) {
            double b = bench[days];
            f[BENCH] = b - 1;
            double ba = annualReturnOf(b, days);
            f[EXCESS] = f[ANNUAL] - ba;
            std::vector<double> rb = dailyReturns(bench);
            Moments mb = momentsOf(rb);
            size_t k = std::min(r.size(), rb.size());
            double cov = 0;
            for (size_t i = 0; i < k; ++i) cov += (r[i] - m.mean) * (rb[i] - mb.mean);
            double varB = mb.n < 2 ? 0 : mb.m2 / (mb.n - 1);
            if (k >= 2 && varB > 0) {
                // beta = cov(r, rb) / var(rb); a flat benchmark leaves beta and alpha at 0
                f[BETA] = (cov / (k - 1)) / varB;
                f[ALPHA] = f[ANNUAL] - f[BETA] * ba;
            }
        }
    }
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (int i = 0; i < 14; ++i) {
        VectorSP v = Util::createVector(DT_DOUBLE, 0, 1);
        v->append(new Double(finiteOrNull(f[i])));
        cols.push_back(v);
        names.push_back(returnSummarySchema[i].name);
    }
    return Util::createTable(names, cols);
}

// ---- getters

std::vector<ConstantSP> StockBacktestEngine::positionCols(const std::vector<ConstantSP>& row) const {
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < row.size(); ++i) {
        VectorSP v = Util::createVector(positionColTypes[i], 0, 1);
        v->append(row[i]);
        cols.push_back(v);
    }
    return cols;
}

void StockBacktestEngine::appendFillOutputs(const std::string& symbol) {
    auto rt = realTimeTables.find("position");
    if (rt != realTimeTables.end()) {
        auto it = positions.find(symbol);
        std::vector<ConstantSP> row =
            it == positions.end() ? positionRow(symbol, StockPosition(symbol)) : positionRow(symbol, *it->second);
        appendRealtimeCols(rt->second, positionCols(row), false, "");
    }
    // Appends its row to the user's real-time portfolio table when there is one.
    if (realTimeTables.count("totalPortfolios")) getTotalPortfolios();
}

ConstantSP StockBacktestEngine::getPosition(Heap* h, const std::string& symbol) {
    if (!symbol.empty() && config.jit) return getPositionByJIT(h, symbol);
    if (!symbol.empty()) {
        auto it = positions.find(symbol);
        // A symbol never held has no position: an empty dictionary, not a row of zeros.
        if (it == positions.end() && config.createdByCreateBacktester)
            return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        std::vector<ConstantSP> row =
            it == positions.end() ? positionRow(symbol, StockPosition(symbol)) : positionRow(symbol, *it->second);
        if (config.createdByCreateBacktester) {
            DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
            for (size_t i = 0; i < row.size(); ++i) d->set(new String(positionColNames[i]), row[i]);
            return d;
        }
        return Util::createTable(positionColNames, positionCols(row));
    }
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : positionColTypes) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(positions.size())));
    for (auto& [s, p] : positions) {
        std::vector<ConstantSP> row = positionRow(s, *p);
        for (size_t i = 0; i < row.size(); ++i) cols[i]->append(row[i]);
    }
    return Util::createTable(positionColNames, std::vector<ConstantSP>(cols.begin(), cols.end()));
}

ConstantSP StockBacktestEngine::getDailyPosition(Heap*, const std::string& symbol) {
    if (symbol.empty()) return dailyPositionTable;
    return getSubTableFilterBySymbol(dailyPositionTable, dailyPositionTable->getColumn(0), symbol);
}

ConstantSP StockBacktestEngine::getTodayPnl(const std::string& symbol) {
    VectorSP syms = Util::createVector(DT_STRING, 0, 1), pnls = Util::createVector(DT_DOUBLE, 0, 1),
             today = Util::createVector(DT_DOUBLE, 0, 1);
    for (auto& [s, p] : positions) {
        if (!symbol.empty() && s != symbol) continue;
        double price = priceOf(s);
        const StockPositionSide& L = p->longSide;
        const StockPositionSide& S = p->shortSide;
        double ref = p->lastPrice;
        double pnl = (L.position + L.extraQty) * price - L.lastDayPosition * ref - L.todayOpenValue + L.todayCloseValue -
                     (S.position + S.extraQty) * price + S.lastDayPosition * ref + S.todayOpenValue - S.todayCloseValue;
        double todayPnl = (L.todayOpenQty - L.todayCloseQty) * price - L.todayOpenValue + L.todayCloseValue -
                          (S.todayOpenQty - S.todayCloseQty) * price + S.todayOpenValue - S.todayCloseValue;
        if (!symbol.empty() && config.createdByCreateBacktester) {
            DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
            d->set(new String("symbol"), new String(s));
            d->set(new String("pnl"), new Double(finiteOrNull(pnl)));
            d->set(new String("todayPnl"), new Double(finiteOrNull(todayPnl)));
            return d;
        }
        syms->append(new String(s));
        pnls->append(new Double(pnl));
        today->append(new Double(todayPnl));
    }
    if (syms->size() == 0 && config.createdByCreateBacktester && !symbol.empty())
        return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    return Util::createTable(todayPnlColNames, {syms, pnls, today});
}

ConstantSP StockBacktestEngine::getLatestPrices(const std::string& symbol) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    for (auto& [s, price] : lastPrices)
        if (symbol.empty() || s == symbol) d->set(new String(s), new Double(price));
    return d;
}

void StockBacktestEngine::setUniverse(const std::vector<std::string>& symbols) {
    universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
}

void StockBacktestEngine::triggerDailySettlement(Heap* h) {
    if (handlingTrades) fail("Not support to invoke triggerDailySettlement when handling trade orders.");
    if (isBacktestMode) fail("Not support to invoke triggerDailySettlement when isBacktestMode is true.");
    config.settlementTriggered = true;
    handleAfterTrade(h, true);
}

void StockBacktestEngine::setRealTimeOutputTable(const ConstantSP& tables) {
    static const std::vector<std::string> keys{"position", "totalPortfolios", "tradeDetails", "dailyPosition",
                                               "dailyTotalPortfolios", "snapshot", "ohlc", "snapshot_ohlc",
                                               "transaction", "trade", "entrust", "tick", "secuPosition",
                                               "tradingPosition", "secuLendingPosition"};
    for (const std::string& key : keys) {
        ConstantSP v = tables->getMember(key);
        std::string alias = key == "ohlc" ? "kline" : key == "snapshot_ohlc" ? "snapshot_kline" : "";
        if ((v.isNull() || v->isNull()) && !alias.empty()) v = tables->getMember(alias);
        if (v.isNull() || v->isNull()) continue;
        if (!v->isTable()) fail(key + " must be a Table for setTradingOutput");
        realTimeTables[key] = v.getAs<Table>();
    }
    // Indicators subscribed already take their tables now; later ones at subscription.
    attachRealtimeIndicatorTables();
}

}  // namespace qrn::BacktestPlugin
