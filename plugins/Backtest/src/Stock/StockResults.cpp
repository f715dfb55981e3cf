// Stock engine: positions and their values for the core's day end and
// portfolio rows, and the position getters.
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
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

// ---- day end

void StockBacktestEngine::updateAllDates() {
    for (auto& [symbol, p] : positions) {
        // priceOf runs for a held symbol missing from lastPrices before updateDate, which throws
        // if that symbol is still missing.
        if (p->isHoldingPosition() && !lastPrices.count(symbol)) priceOf(symbol);
        p->updateDate(lastPrices);
    }
}

namespace {
// The numbers of a position row, after its symbol.
std::array<CellNumber, 10> positionNumbers(const StockPosition& p) {
    // Average open price of a side, zero when nothing is open: openValue 10500 over openQty 1000
    // gives 10.5.
    auto avg = [](const StockPositionSide& s) { return s.openQty == 0 ? 0.0 : s.openValue / s.openQty; };
    // The order of these ten numbers fixes the position columns that follow the symbol.
    return {p.longSide.lastDayPosition, p.shortSide.lastDayPosition, p.getPositionQty(true), avg(p.longSide),
            p.getPositionQty(false),    avg(p.shortSide),            p.longSide.todayOpenQty, p.longSide.todayOpenValue,
            p.shortSide.todayOpenQty,   p.shortSide.todayOpenValue};
}
}  // namespace

std::vector<ConstantSP> StockBacktestEngine::positionRow(const std::string& symbol, const StockPosition& p) const {
    return symbolRowValues(symbol, positionNumbers(p));
}

bool StockBacktestEngine::writeDailyPositions() {
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : dailyPositionColTypes) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(positions.size())));
    bool positionDay = false;
    for (auto& [symbol, p] : positions) {
        std::vector<ConstantSP> row = positionRow(symbol, *p);
        bool holds = p->getPositionQty(true) != 0 || p->getPositionQty(false) != 0;
        if (holds) {
            // The trade date goes in as the second column, after the symbol, so the row lines up
            // with dailyPositionColTypes.
            row.insert(row.begin() + 1, new Date(tradeDate));
            for (size_t i = 0; i < row.size(); ++i) cols[i]->append(row[i]);
            positionDay = true;
        } else if (p->longSide.lastDayPosition != 0 || p->shortSide.lastDayPosition != 0 ||
                   p->longSide.todayOpenQty != 0 || p->shortSide.todayOpenQty != 0) {
            // A flat symbol counts only when it held or traded something that day.
            positionDay = true;
        }
    }
    std::vector<ConstantSP> values(cols.begin(), cols.end());
    appendResultCols(dailyPositionTable, dailyPositionLayout, values);
    auto rt = realTimeTables.find("dailyPosition");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, values, config.isMultiAssetAccount, accountName);
    // True when any symbol holds, held at day start or opened today; only symbols still holding
    // get rows.
    return positionDay;
}

std::unordered_set<std::string> StockBacktestEngine::heldSymbols() const {
    std::unordered_set<std::string> held;
    for (auto& [symbol, p] : positions)
        if (p->isHoldingPosition()) held.insert(symbol);
    return held;
}

double StockBacktestEngine::marketValue() const {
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

void StockBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& info) {
    double market = marketValue();
    info.floatingPnl += floatingPnl();
    info.realizedPnl += realizedPnl;
    info.marketValue += market;
    // info gathers across calls, so each figure is added rather than set; held equity is market
    // value plus cash frozen by open orders.
    info.heldEquity += market + frozenCashOfOrders();
    info.totalFee += summary.totalFee;
    info.frozenFunds += otherFrozenCash();
}

double StockBacktestEngine::otherFrozenCash() const {
    double v = 0;
    // Only long dividend cash counts as frozen: recorded by setDividendRecord and not yet paid out
    // by receiveDividendCash.
    for (auto& [symbol, p] : positions) v += p->longSide.dividendCash;
    return v;
}

ConstantSP StockBacktestEngine::computeRealTimeTotalPortfolios() {
    // Under JIT one instance is made on the first call and refilled on each later one, so every
    // call returns the same object.
    if (!config.jit) return totalPortfoliosHelper();
    if (totalPortfoliosInstance.isNull())
        totalPortfoliosInstance = new Avolt::JITQuorinInstance(getStockTotalPortfoliosClass());
    fillInstance(totalPortfoliosInstance, portfolioRow(totalEquity(), referenceEquity()));
    return totalPortfoliosInstance;
}

ConstantSP StockBacktestEngine::getPositionByJIT(Heap* h, const std::string& symbol) {
    // An empty symbol falls back to getPosition even under JIT.
    if (symbol.empty()) return getPosition(h, symbol);
    if (positionInstance.isNull()) positionInstance = new Avolt::JITQuorinInstance(getPositionClass());
    const StockPosition* found = findPosition(symbol);
    auto& instance = static_cast<Avolt::JITQuorinInstance&>(*positionInstance);
    if (found == nullptr)
        fillSymbolRow(instance, symbol, positionNumbers(StockPosition(symbol)));
    else
        fillSymbolRow(instance, symbol, positionNumbers(*found));
    return positionInstance;
}

// ---- getters

ConstantSP StockBacktestEngine::getReturnSummary(Heap* h) {
    ReturnSummary s;
    calcReturnSummary(h, s, false);
    return returnSummaryTable(s, returnSummarySchema);
}

std::vector<ConstantSP> StockBacktestEngine::accountPositionRow(const std::string& symbol,
                                                                const StockPosition& p) const {
    std::vector<ConstantSP> row = positionRow(symbol, p);
    // An account of a multi-asset engine names itself in a last column.
    if (config.isMultiAssetAccount) row.push_back(new String(accountName));
    return row;
}

namespace {
const ColNames& accountPositionColNames() {
    // Built once, on the first call: the position columns plus assetType for the account column.
    static const ColNames names = [] {
        ColNames n = positionColNames;
        n.push_back("assetType");
        return n;
    }();
    return names;
}
}  // namespace

const ColNames& StockBacktestEngine::positionNames() const {
    return config.isMultiAssetAccount ? accountPositionColNames() : positionColNames;
}

std::vector<ConstantSP> StockBacktestEngine::positionCols(const std::vector<ConstantSP>& row) const {
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < row.size(); ++i) {
        // A column past positionColTypes, the account name, becomes a string column; each column
        // holds the one row.
        VectorSP v = Util::createVector(i < positionColTypes.size() ? positionColTypes[i] : DT_STRING, 0, 1);
        v->append(row[i]);
        cols.push_back(v);
    }
    return cols;
}

void StockBacktestEngine::appendPositionOutput(const std::string& symbol) {
    auto rt = realTimeTables.find("position");
    // Written only when a "position" real-time table was set; a symbol without a position writes a
    // row of zeros.
    if (rt != realTimeTables.end()) {
        auto it = positions.find(symbol);
        std::vector<ConstantSP> row = it == positions.end() ? accountPositionRow(symbol, StockPosition(symbol))
                                                            : accountPositionRow(symbol, *it->second);
        appendRealtimeCols(rt->second, positionCols(row), false, "");
    }
}

ConstantSP StockBacktestEngine::getPosition(Heap* h, const std::string& symbol) {
    if (!symbol.empty() && config.jit) return getPositionByJIT(h, symbol);
    if (!symbol.empty()) {
        const StockPosition* found = findPosition(symbol);
        // A symbol never held has no position: an empty dictionary, not a row of zeros.
        if (found == nullptr && config.createdByCreateBacktester) return emptyPositions.take();
        if (config.createdByCreateBacktester) {
            // The keys and their index are made once and copied into each symbol's dictionary, which
            // is refilled while the strategy no longer holds it.
            static const DictionarySP shape = rowShape(positionColNames);
            static const DictionarySP accountShape = rowShape(accountPositionColNames());
            // When the kept dictionary's values can be rewritten in place, it is returned again;
            // otherwise make builds a new one from the shape that matches the row's columns.
            ReusedRowDictionary& kept = positionRows[symbol];
            std::vector<ConstantSP>* values = kept.values();
            if (values != nullptr && writeSymbolRowValues(*values, positionNumbers(*found)))
                return kept.dictionary();
            return kept.make(config.isMultiAssetAccount ? accountShape : shape, accountPositionRow(symbol, *found));
        }
        // A symbol never held: the table without rows.
        if (found == nullptr) {
            std::vector<ConstantSP> cols;
            for (DATA_TYPE t : positionColTypes) cols.push_back(Util::createVector(t, 0, 0));
            // The account column is added so the empty table has the columns of positionNames.
            if (config.isMultiAssetAccount) cols.push_back(Util::createVector(DT_STRING, 0, 0));
            return Util::createTable(positionNames(), cols);
        }
        // A known symbol gives a one-row table even when flat.
        return Util::createTable(positionNames(), positionCols(accountPositionRow(symbol, *found)));
    }
    // With no symbol, one row per symbol that holds now or held at day start.
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : positionColTypes) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(positions.size())));
    if (config.isMultiAssetAccount) cols.push_back(Util::createVector(DT_STRING, 0, static_cast<INDEX>(positions.size())));
    for (auto& [s, p] : positions) {
        // A symbol flat today and at the day's start is no position of the account.
        if (p->getPositionQty(true) == 0 && p->getPositionQty(false) == 0 && p->longSide.lastDayPosition == 0 &&
            p->shortSide.lastDayPosition == 0)
            continue;
        std::vector<ConstantSP> row = accountPositionRow(s, *p);
        for (size_t i = 0; i < row.size(); ++i) cols[i]->append(row[i]);
    }
    return Util::createTable(positionNames(), std::vector<ConstantSP>(cols.begin(), cols.end()));
}

namespace {
// (pnl, todayPnl) of a position at `price`: the day's change of its value, and that of today's trades
// alone; fees are in neither.
std::pair<double, double> todayBalances(const StockPosition& p, double price) {
    const StockPositionSide& L = p.longSide;
    const StockPositionSide& S = p.shortSide;
    double ref = p.lastPrice;
    // Long: 100 held at day start with ref 10, 50 bought today for 550, price 12 and 150 held give
    // 150*12 - 1000 - 550 = 250; the short side enters with opposite signs.
    double pnl = (L.position + L.extraQty) * price - L.lastDayPosition * ref - L.todayOpenValue + L.todayCloseValue -
                 (S.position + S.extraQty) * price + S.lastDayPosition * ref + S.todayOpenValue - S.todayCloseValue;
    // Same example, today's trades alone: 50*12 - 550 = 50.
    double todayPnl = (L.todayOpenQty - L.todayCloseQty) * price - L.todayOpenValue + L.todayCloseValue -
                      (S.todayOpenQty - S.todayCloseQty) * price + S.todayOpenValue - S.todayCloseValue;
    return {pnl, todayPnl};
}
}  // namespace

ConstantSP StockBacktestEngine::getTodayPnl(const std::string& symbol) {
    if (config.jit) {
        if (symbol.empty())
            throw RuntimeException("[PLUGIN::BACKTEST]must specify a symbol for getTodayPnl in JIT model.");
        if (todayPnlInstance.isNull()) todayPnlInstance = new Avolt::JITQuorinInstance(getStockTodayPnlClass());
        auto it = positions.find(symbol);
        // A symbol not held answers zeros under its own name.
        auto [pnl, todayPnl] = it == positions.end() ? std::pair<double, double>(0.0, 0.0)
                                                     : todayBalances(*it->second, priceOf(symbol));
        fillSymbolRow(static_cast<Avolt::JITQuorinInstance&>(*todayPnlInstance), symbol,
                      std::array<CellNumber, 2>{pnl, todayPnl});
        return todayPnlInstance;
    }
    VectorSP syms = Util::createVector(DT_STRING, 0, 1), pnls = Util::createVector(DT_DOUBLE, 0, 1),
             today = Util::createVector(DT_DOUBLE, 0, 1);
    for (auto& [s, p] : positions) {
        // Without JIT a given symbol filters to its row; an empty symbol lists every position.
        if (!symbol.empty() && s != symbol) continue;
        auto [pnl, todayPnl] = todayBalances(*p, priceOf(s));
        // With createBacktester and a symbol, the first match returns as a dictionary whose values
        // pass through finiteOrNull; the table path keeps them as they are.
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
    // A symbol without a position gives an empty dictionary under createBacktester, else an empty
    // table.
    if (syms->size() == 0 && config.createdByCreateBacktester && !symbol.empty())
        return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    return Util::createTable(todayPnlColNames, {syms, pnls, today});
}

void StockBacktestEngine::setUniverse(const std::vector<std::string>& symbols) {
    // Replaces the whole universe; while it is empty, walkMessages lets every symbol's rows
    // through.
    universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
}

void StockBacktestEngine::setRealTimeOutputTable(const ConstantSP& tables) {
    setRealTimeOutputTableHelper(tables);
    // Indicators subscribed already take their tables now; later ones at subscription.
    attachRealtimeIndicatorTables();
}

}  // namespace qrn::BacktestPlugin
