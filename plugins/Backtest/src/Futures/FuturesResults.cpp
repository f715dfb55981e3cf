// Futures engine: portfolio rows, daily positions and trading statistics,
// and the position getters.
#include <algorithm>
#include <cmath>
#include <set>

#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Futures/FuturesBacktestEngine.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {

namespace {

// Returns 0 when the side is missing or has no open quantity, so there is no division by zero.
// Otherwise it divides the open value by the contract count scaled to units. For example,
// openValue 120000, openQty 2, multiplier 10 and tradeUnit 1 give 120000 / 20 = 6000 per unit.
double averagePrice(const AbstractFutureAndOptionPosition* p) {
    if (p == nullptr || p->openQty == 0) return 0;
    return p->openValue / (p->openQty * p->multiplier * p->tradeUnit);
}
}  // namespace

// ---- portfolios

std::vector<ConstantSP> FuturesBacktestEngine::portfolioRow(double equity, double reference) const {
    // The three reads come before the row is built. availableCash refreshes the account's floating
    // and margin fields as a side effect, so the row sees the current figures.
    double margin = realTimeMargin();
    double floating = floatingPnlOfPositions();
    double available = availableCash();
    double capital = config.initialCash;
    // Net value is measured against the configured initial cash. For example, equity 1,050,000 on
    // initialCash 1,000,000 gives 1.05, and the cell after it holds 0.05.
    double netValue = equity / capital;
    // Thirteen cells in a fixed order. The margin-to-equity cell answers 0 when equity is 0. The
    // return against the reference is null when the reference is 0; otherwise equity 1,020,000
    // against 1,000,000 gives 0.02.
    return {new Date(tradeDate),
            new Double(margin),
            new Double(floating),
            new Double(realizedPnl),
            new Double(floating + realizedPnl),
            new Double(available),
            new Double(equity),
            new Double(equity != 0 ? margin / equity : 0.0),
            new Double(equity - reference),
            new Double(netValue),
            new Double(netValue - 1.0),
            reference != 0 ? ConstantSP(new Double(equity / reference - 1.0)) : nullDouble(),
            new Double(summary.totalFee)};
}

ConstantSP FuturesBacktestEngine::computeRealTimeTotalPortfolios() {
    // Without JIT the helper builds the answer and no cached instance is touched.
    if (!config.jit) return totalPortfoliosHelper();
    // The instance is built once, on first use, and refilled on every later call. Its class
    // depends on whether this engine is an option engine.
    if (totalPortfoliosInstance.isNull())
        totalPortfoliosInstance = new Avolt::JITQuorinInstance(getFuturesOptionTotalPortfoliosClass(!option));
    // The row is recomputed on each call from the current positions and prices.
    std::vector<ConstantSP> row = portfolioRow(totalEquity(), referenceEquity());
    // The futures object answers 0 where the table holds null; the option object keeps the null.
    if (!option)
        for (ConstantSP& v : row)
            if (v->isNull() && v->getType() == DT_DOUBLE) v = new Double(0.0);
    // The one cached instance is refilled and returned, so repeated calls hand back the same
    // object with new values.
    fillInstance(totalPortfoliosInstance, row);
    return totalPortfoliosInstance;
}

ConstantSP FuturesBacktestEngine::getReturnSummary(Heap* h) {
    ReturnSummary s;
    // The summary is filled in place, then laid out with the futures schema.
    calcReturnSummary(h, s, false);
    return returnSummaryTable(s, futuresReturnSummarySchema);
}

// ---- positions

std::vector<std::string> FuturesBacktestEngine::positionSymbols() const {
    // An ordered set merges both sides. A symbol with a long and a short entry appears once, and
    // the result comes out sorted: long {B, A} and short {B} give {A, B}.
    std::set<std::string> all;
    for (auto& [symbol, p] : longPositions) all.insert(symbol);
    for (auto& [symbol, p] : shortPositions) all.insert(symbol);
    return {all.begin(), all.end()};
}

IntradayPosStatData FuturesBacktestEngine::statisticsData(const std::string& symbol) const {
    auto l = longPositions.find(symbol);
    auto s = shortPositions.find(symbol);
    // A side with no entry reads as null and contributes zeros below, so a symbol held on one side
    // only still gets a full row.
    const AbstractFutureAndOptionPosition* L = l == longPositions.end() ? nullptr : l->second.get();
    const AbstractFutureAndOptionPosition* S = s == shortPositions.end() ? nullptr : s->second.get();
    // Argument order is long open, short open, long close, short close, each as quantity then
    // value.
    return IntradayPosStatData(symbol, tradeDate, L ? L->todayOpenQty : 0, L ? L->todayOpenValue : 0,
                               S ? S->todayOpenQty : 0, S ? S->todayOpenValue : 0, L ? L->todayCloseQty : 0,
                               L ? L->todayCloseValue : 0, S ? S->todayCloseQty : 0, S ? S->todayCloseValue : 0);
}

PosResData FuturesBacktestEngine::positionData(const std::string& symbol, bool asDictionary) {
    auto l = longPositions.find(symbol);
    auto s = shortPositions.find(symbol);
    const AbstractFutureAndOptionPosition* L = l == longPositions.end() ? nullptr : l->second.get();
    const AbstractFutureAndOptionPosition* S = s == shortPositions.end() ? nullptr : s->second.get();
    // Today's long opens fill the buy volume and value, and today's short opens fill the sell
    // side. Average prices come from averagePrice, which answers 0 for an empty side.
    return PosResData(asDictionary, symbol, L ? L->lastDayPosition : 0, S ? S->lastDayPosition : 0,
                      L ? L->position : 0, averagePrice(L), S ? S->position : 0, averagePrice(S),
                      L ? L->todayOpenQty : 0, L ? L->todayOpenValue : 0, S ? S->todayOpenQty : 0,
                      S ? S->todayOpenValue : 0);
}

// Only sides with a nonzero position count, so a symbol closed flat on both sides is left out. The
// set is unordered.
std::unordered_set<std::string> FuturesBacktestEngine::heldSymbols() const {
    std::unordered_set<std::string> held;
    for (auto* side : {&longPositions, &shortPositions})
        for (auto& [symbol, p] : *side)
            if (p->position != 0) held.insert(symbol);
    return held;
}

bool FuturesBacktestEngine::writeDailyPositions() {
    std::vector<std::string> symbols = positionSymbols();
    int n = static_cast<int>(symbols.size());
    std::vector<ConstantSP> cols;
    // Each column starts empty, with room reserved for one row per symbol.
    for (DATA_TYPE t : dailyPositionColTypes) cols.push_back(Util::createVector(t, 0, n));
    // Statistics columns get one row per symbol, with flat symbols included.
    std::vector<ConstantSP> statCols = tradingStatistics.createMultiRes(n);
    bool positionDay = false;
    for (const std::string& symbol : symbols) {
        PosResData d = positionData(symbol, false);
        // Position rows are written only for symbols still holding something on either side.
        if (d.longPosition != 0 || d.shortPosition != 0) {
            positionResult.appendToMultiRes(cols, d, false, tradeDate);
            positionDay = true;
        } else if (d.lastDayLongPosition != 0 || d.lastDayShortPosition != 0 || d.todayBuyVolume != 0 ||
                   d.todaySellVolume != 0) {
            // A flat symbol counts only when it held or opened something that day.
            positionDay = true;
        }
        // The statistics row is appended for every symbol, whatever branch ran above.
        tradingStatistics.appendToMultiRes(statCols, statisticsData(symbol));
    }
    // The symbols of the rows just written: what afterTrading and the day's last closes left held.
    computeDailyTurnoverRate();
    // Both checked before either is written.
    resultColumnIndex(dailyStatisticsTable, dailyStatisticsLayout, 0);
    // Positions are appended before statistics. The layout check just above throws before either
    // table grows.
    appendResultCols(dailyPositionTable, dailyPositionLayout, cols);
    appendResultCols(dailyStatisticsTable, dailyStatisticsLayout, statCols);
    auto rt = realTimeTables.find("dailyPosition");
    // When a realtime dailyPosition table is registered, it gets the same columns, tagged with the
    // account when the account is multi-asset.
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, cols, config.isMultiAssetAccount, accountName);
    // The value reports whether any symbol held or traded that day, not whether any position row
    // was written.
    return positionDay;
}

void FuturesBacktestEngine::appendPositionOutput(const std::string& symbol) {
    auto rt = realTimeTables.find("position");
    // Nothing is built unless a realtime position table is registered.
    if (rt == realTimeTables.end()) return;
    // A one-row table is produced for the symbol and streamed column by column, with no account
    // columns.
    TableSP row = positionResult.getSingleRes(positionData(symbol, false), false).getAs<Table>();
    std::vector<ConstantSP> cols;
    for (int c = 0; c < row->columns(); ++c) cols.push_back(row->getColumn(c));
    appendRealtimeCols(rt->second, cols, false, "");
}

ConstantSP FuturesBacktestEngine::getPosition(Heap* h, const std::string& symbol) {
    // Only a named symbol goes through JIT. An empty symbol always takes the table path below.
    if (!symbol.empty() && config.jit) return getPositionByJIT(h, symbol);
    if (!symbol.empty()) {
        bool known = longPositions.count(symbol) || shortPositions.count(symbol);
        // A symbol never traded has no position: an empty answer, not a row of zeros.
        if (!known && config.createdByCreateBacktester) return emptyPositions.take();
        // Outside createBacktester, an unknown symbol gets the empty result shape.
        if (!known) return positionResult.getEmptyRes(false)->getValue();
        // Engines made by createBacktester ask for the dictionary form of a single row.
        return positionResult.getSingleRes(positionData(symbol, config.createdByCreateBacktester), false)->getValue();
    }
    // Every symbol with an entry, flat ones too: a contract closed today still shows its day's volumes.
    std::vector<std::string> symbols = positionSymbols();
    // Capacity is one row per symbol that has an entry on either side.
    std::vector<ConstantSP> cols = positionResult.createMultiRes(static_cast<int>(symbols.size()), false);
    for (const std::string& s : symbols)
        positionResult.appendToMultiRes(cols, positionData(s, false), false, -1, true);
    return positionResult.getMultiRes(cols)->getValue();
}

ConstantSP FuturesBacktestEngine::getPositionByJIT(Heap* h, const std::string& symbol) {
    // An empty symbol is handed to getPosition, which never routes an empty symbol back here, so
    // the calls cannot loop.
    if (symbol.empty()) return getPosition(h, symbol);
    // The instance is created lazily once, like the portfolio instance.
    if (positionInstance.isNull()) positionInstance = new Avolt::JITQuorinInstance(getFuturesOptionPositionClass(!option));
    // An option side counts only while it holds something or held something at the day's start: a symbol
    // opened and closed today answers zeros, as one never traded.
    auto holds = [](const Positions& side, const std::string& s) {
        auto it = side.find(s);
        return it != side.end() && (it->second->position > 0 || it->second->lastDayPosition > 0);
    };
    // Only option engines zero a symbol. For example, an option bought 3 and sold 3 today has
    // position 0 and lastDayPosition 0, so it answers zeros, today's volumes included. Futures
    // engines always report the real data.
    bool zeros = option && !holds(longPositions, symbol) && !holds(shortPositions, symbol);
    PosResData d = zeros ? PosResData(false, symbol, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0) : positionData(symbol, false);
    // The ten cells follow the position class's column order and must stay aligned with it.
    fillSymbolRow(static_cast<Avolt::JITQuorinInstance&>(*positionInstance), symbol,
                  std::array<CellNumber, 10>{d.lastDayLongPosition, d.lastDayShortPosition, d.longPosition,
                                             d.longPositionAvgPrice, d.shortPosition, d.shortPositionAvgPrice,
                                             d.todayBuyVolume, d.todayBuyValue, d.todaySellVolume, d.todaySellValue});
    return positionInstance;
}

ConstantSP FuturesBacktestEngine::getTodayTradingStatistics(const std::string& symbol) {
    // A named symbol always yields one row, with zeros if it has no entry; an empty name yields
    // every symbol with an entry.
    std::vector<std::string> symbols = symbol.empty() ? positionSymbols() : std::vector<std::string>{symbol};
    std::vector<ConstantSP> cols = tradingStatistics.createMultiRes(static_cast<int>(symbols.size()));
    for (const std::string& s : symbols) tradingStatistics.appendToMultiRes(cols, statisticsData(s));
    return tradingStatistics.getMultiRes(cols)->getValue();
}

void FuturesBacktestEngine::checkResultLayouts() const {
    BacktestEngine::checkResultLayouts();
    // The statistics layout is checked only once that table exists.
    if (!dailyStatisticsTable.isNull()) resultColumnIndex(dailyStatisticsTable, dailyStatisticsLayout, 0);
}

bool FuturesBacktestEngine::keepsResultTable(const Table* table) const {
    // The statistics table is kept in addition to whatever the base class keeps.
    return BacktestEngine::keepsResultTable(table) || (table != nullptr && table == dailyStatisticsTable.get());
}

ConstantSP FuturesBacktestEngine::getDailyTradingStatistics(const std::string& symbol) {
    // An empty symbol returns the accumulated table itself rather than a filtered copy.
    if (symbol.empty()) return dailyStatisticsTable;
    // The symbol column is resolved through the layout's first slot before filtering.
    return getSubTableFilterBySymbol(dailyStatisticsTable,
                                     resultColumn(dailyStatisticsTable, dailyStatisticsLayout, 0),
                                     symbol);
}

}  // namespace qrn::BacktestPlugin
