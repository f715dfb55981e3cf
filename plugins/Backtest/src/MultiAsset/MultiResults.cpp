// Multi-asset engine: per-account queries and the combined results. With
// separate cash the daily "strategy" row sums what each account wrote in its
// own daily row, and the real-time one each account's figures of the moment;
// with shared cash it is built from the accounts' figures of the moment around
// the one available-cash balance, and each account gets a row of its own.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "MultiAsset/MultiBacktestEngine.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// A non-finite figure, such as the NaN or infinity a division can give, is written as -DBL_MAX,
// the same value nullNumber writes, so it lands in the table like the cells the rows leave empty
// on purpose.
ConstantSP number(double v) { return new Double(std::isfinite(v) ? v : -DBL_MAX); }
ConstantSP nullNumber() { return new Double(-DBL_MAX); }

// Reads the last row's value of one column, e.g. the latest "cash" of an account's daily table. An
// empty table, a table without that column, or a null last cell each give 0, so an account that
// has closed no day yet adds nothing to a sum.
double lastCell(const TableSP& t, const std::string& column) {
    if (t->size() == 0 || !t->contain(column)) return 0;
    ConstantSP col = t->getColumn(column);
    if (col->isNull(t->size() - 1)) return 0;
    return col->getDouble(t->size() - 1);
}

TableSP emptyTable(const ColNames& names, const ColTypes& types) { return Util::createTable(names, types, 0, 0); }

// Builds once, on first use, the field list for the return-summary statistics: every summary
// column after the first, which holds the label, typed DT_DOUBLE. The function-local static is
// initialised a single time even with concurrent callers.
const Fields& summaryStatistics() {
    static const Fields fields = [] {
        Fields f;
        for (size_t i = 1; i < multiReturnSummaryColNames.size(); ++i)
            f.push_back({multiReturnSummaryColNames[i], DT_DOUBLE, 0});
        return f;
    }();
    return fields;
}
}  // namespace

// ---- figures

AccountPortfoliosInfo MultiBacktestEngine::accountFigures(int code) const {
    AccountPortfoliosInfo info;
    // updateAccountPortfolios fills info from the account's current state; the account's capital
    // base above its configured initial cash is then counted as initial position value. E.g.
    // capital base 1,200,000 with initial cash 1,000,000 adds 200,000.
    BacktestEngine& sub = getAccountEngine(code, "getTotalPortfolios");
    sub.updateAccountPortfolios(info);
    info.initialPositionValue += sub.capitalBase() - sub.config.initialCash;
    return info;
}

// Sums each account's figures field by field; the result feeds the shared-cash rows, where the
// accounts' positions are valued around one cash balance.
AccountPortfoliosInfo MultiBacktestEngine::allFigures() const {
    AccountPortfoliosInfo t;
    for (auto& [code, sub] : subEngines) {
        AccountPortfoliosInfo a = accountFigures(code.code);
        t.initialPositionValue += a.initialPositionValue;
        t.margin += a.margin;
        t.floatingPnl += a.floatingPnl;
        t.realizedPnl += a.realizedPnl;
        t.marketValue += a.marketValue;
        t.heldEquity += a.heldEquity;
        t.shortFloatingPnl += a.shortFloatingPnl;
        t.totalFee += a.totalFee;
        t.frozenFunds += a.frozenFunds;
    }
    return t;
}

// The single balance all accounts draw on with shared cash: cash less option margin, plus futures
// floating result, less futures margin. E.g. cash 100, option margin 10, floating 5, futures
// margin 20 gives 75. It reads accountInfo, which must be refreshed first.
double MultiBacktestEngine::sharedAvailableCash() const {
    const AccountInfo& a = *accountInfo;
    return a.cash - a.optionMargin + a.futuresFloatingPnl - a.futuresMargin;
}

// The columns of StrategyPortfoliosData after the initial equity, as the accounts' portfolio rows name them.
const char* const FIGURE_COLUMNS[] = {"margin", "floatingPnl", "realizedPnl", "cash", "totalMarketValue",
                                      "totalEquity", "pnl", "frozenFunds", "totalFee"};

// Values the account as of its last completed day: slot 0 is the capital base, slots 1 to 9 the
// last row of its daily table in FIGURE_COLUMNS order, so slot 6 is total equity.
StrategyPortfoliosData MultiBacktestEngine::dailyFigures(const BacktestEngine& account) {
    const TableSP& t = account.portfolioData().getDailyTable();
    StrategyPortfoliosData d;
    d.values[0] = account.capitalBase();
    for (int i = 0; i < 9; ++i) d.values[i + 1] = lastCell(t, FIGURE_COLUMNS[i]);
    return d;
}

StrategyPortfoliosData MultiBacktestEngine::liveFigures(BacktestEngine& account) {
    // The live row is written first so the real-time columns read below hold the account's figures
    // of this moment rather than of an earlier write.
    account.writeLivePortfolioRow();
    const PortfoliosData& p = account.portfolioData();
    const std::vector<std::string>& names = p.getColumnNames();
    const std::vector<ConstantSP>& cells = p.getRealTimeColumns();
    StrategyPortfoliosData d;
    d.values[0] = account.capitalBase();
    for (int i = 0; i < 9; ++i) {
        // Columns are looked up by name: a column the account's table lacks leaves its slot at the
        // value d starts with, and the position found in names indexes cells, so the two lists
        // must run in parallel.
        auto at = std::find(names.begin(), names.end(), FIGURE_COLUMNS[i]);
        if (at == names.end()) continue;  // a stock account holds no margin
        const ConstantSP& cell = cells[at - names.begin()];
        d.values[i + 1] = cell->isNull(0) ? 0 : cell->getDouble(0);
    }
    return d;
}

// Adds every account's ten values into one; liveRow chooses whether each account gives its figures
// of the moment or those of its last day end.
StrategyPortfoliosData MultiBacktestEngine::combinedFigures() const {
    StrategyPortfoliosData sum;
    // frozenFunds too: what each account holds frozen is held by the strategy.
    for (auto& [code, sub] : subEngines) sum.add(liveRow ? liveFigures(*sub) : dailyFigures(*sub));
    return sum;
}

double MultiBacktestEngine::totalEquity() const {
    if (sharedAccount) {
        // The figures first: they refresh the account record the cash is read from.
        AccountPortfoliosInfo t = allFigures();
        // With shared cash equity is the one available balance plus what all accounts hold, e.g.
        // 75 available and 925 held give 1,000.
        return sharedAvailableCash() + t.heldEquity;
    }
    // Slot 6 of the summed figures is the accounts' total equity added up.
    return combinedFigures().values[6];
}

void MultiBacktestEngine::appendBenchmarkValue() {
    // A benchmark quoted only at 0 has a last price but no start price.
    if (!config.benchmark.empty() && !summary.benchmarkStarted && !lastPrices.count(config.benchmark))
        fail("Can't get benchmark last price of " + config.benchmark + ".");
    BacktestEngine::appendBenchmarkValue();
}

// Builds the strategy row in the column order of multiTotalPortfoliosColNames, which rowTable
// relies on. reference is the equity the day's pnl and return are measured against.
std::vector<ConstantSP> MultiBacktestEngine::portfolioRow(double equity, double reference) const {
    double margin, floating, realized, cashValue, market, pnl, fee, frozen, base;
    if (sharedAccount) {
        AccountPortfoliosInfo t = allFigures();
        // With shared cash the base is the summed initial position value plus the one initial
        // cash, and pnl is equity less reference; with separate cash both come from the summed
        // account rows.
        base = t.initialPositionValue + accountInfo->initialCash;
        margin = t.margin, floating = t.floatingPnl, realized = t.realizedPnl, market = t.marketValue;
        cashValue = sharedAvailableCash();
        pnl = equity - reference, fee = t.totalFee, frozen = t.frozenFunds;
    } else {
        StrategyPortfoliosData d = combinedFigures();
        base = d.values[0];
        margin = d.values[1], floating = d.values[2], realized = d.values[3], cashValue = d.values[4];
        market = d.values[5], pnl = d.values[7], frozen = d.values[8], fee = d.values[9];
    }
    // Net value is equity over base, e.g. 1,100,000 over 1,000,000 gives 1.1 and a cumulative
    // return of 0.1; a zero base gives 0 instead of a division by zero.
    double netValue = base == 0 ? 0 : equity / base;
    return {new Date(tradeDate),
            new String("strategy"),
            number(margin),
            number(floating),
            number(realized),
            number(floating + realized),
            number(cashValue),
            number(market),
            number(equity),
            number(equity == 0 ? 0 : margin / equity),
            number(pnl),
            number(netValue),
            number(netValue - 1),
            reference == 0 ? nullNumber() : number(equity / reference - 1),
            number(fee),
            number(frozen)};
}

// One account's row with shared cash: the account's own margin, results, market value and fee,
// beside the shared available cash; the equity, net-value and return cells are null because equity
// belongs to the strategy as a whole.
std::vector<ConstantSP> MultiBacktestEngine::sharedAccountRow(int code, bool dayEnd) {
    // The figures first: they refresh the account record the cash is read from.
    AccountPortfoliosInfo all = allFigures();
    double available = sharedAvailableCash();
    double equity = available + all.heldEquity;
    // The margin ratio below divides this account's margin by the whole strategy's equity, not by
    // an equity of its own.
    AccountPortfoliosInfo a = accountFigures(code);
    // The day's pnl: realised and floating results (options: realised, market value and the short
    // positions' floating result) against the same sum at the previous day end.
    double c = code == OPTION ? a.realizedPnl + a.marketValue + a.shortFloatingPnl : a.realizedPnl + a.floatingPnl;
    const TableSP& table = portfolios->accountTables[Strategy(code)];
    MultiPortfoliosData& previous = portfolios->accountRows[Strategy(code)];
    // Without a previous day end on record, i.e. an empty table or a baseline that is not the four
    // stored values, the whole cumulative result counts as the day's pnl. E.g. realised 50 and
    // floating 30 against a stored 40 and 20 gives 80 - 60 = 20.
    double pnl = c;
    if (table->size() > 0 && previous.values.size() == 4)
        pnl = c - (code == OPTION ? previous.values[0] + previous.values[1] + previous.values[3]
                                  : previous.values[0] + previous.values[2]);
    // Only a day-end row moves the baseline, so a real-time query in the middle of the day leaves
    // the next day's pnl measured from the last day end.
    if (dayEnd) previous.values = {a.realizedPnl, a.marketValue, a.floatingPnl, a.shortFloatingPnl};
    return {new Date(tradeDate),
            new String(accountString(code, true)),
            number(a.margin),
            number(a.floatingPnl),
            number(a.realizedPnl),
            number(a.floatingPnl + a.realizedPnl),
            number(available),
            number(a.marketValue),
            nullNumber(),
            number(equity == 0 ? 0 : a.margin / equity),
            number(pnl),
            nullNumber(),
            nullNumber(),
            nullNumber(),
            number(a.totalFee),
            number(a.frozenFunds)};
}

// Turns one row of cells into a one-row table, each cell in a vector of the matching column type;
// the row must follow multiTotalPortfoliosColNames in count and order.
TableSP MultiBacktestEngine::rowTable(const std::vector<ConstantSP>& row) {
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < row.size(); ++i) {
        VectorSP v = Util::createVector(multiTotalPortfoliosColTypes[i], 0, 1);
        v->append(row[i]);
        cols.push_back(v);
    }
    return Util::createTable(multiTotalPortfoliosColNames, cols);
}

// Appends the day-end row of each account to that account's own table; dayEnd is true, so each
// account's pnl baseline moves to today.
void MultiBacktestEngine::writeSharedAccountRows() {
    for (auto& [code, sub] : subEngines) {
        TableSP row = rowTable(sharedAccountRow(code.code, true));
        std::vector<ConstantSP> cols;
        for (int i = 0; i < row->columns(); ++i) cols.push_back(row->getColumn(i));
        // The account's table is handed out as it is: written by name, as the engine's own tables.
        ResultLayout layout(row, "getDailyTotalPortfolios");
        appendResultCols(portfolios->accountTables[code], layout, cols);
    }
}

// ---- tables of several accounts

TableSP MultiBacktestEngine::unionByName(Heap* h, const TableSP& result, const ConstantSP& part,
                                         const std::string& label, const std::string& column) const {
    // A null, non-table or empty part leaves result as it is, so accounts without rows add
    // nothing.
    if (part.isNull() || !part->isTable() || part->size() == 0) return result;
    FunctionDefSP unionAll = Util::getBuiltinFunction("unionAll");
    if (unionAll.isNull()) fail("Fail to get function unionAll.");
    // The true argument makes unionAll match the columns by name, so a part without the label
    // column still merges and gets nulls there.
    std::vector<ConstantSP> args{result, part, new Bool(true)};
    TableSP merged = unionAll->call(h, args).getAs<Table>();
    ConstantSP labels = merged->getColumn(column);
    // Only null labels are filled, so rows merged by earlier calls keep the label of their own
    // account.
    for (INDEX i = 0; i < merged->size(); ++i)
        if (labels->isNull(i)) labels->setString(i, label);
    return merged;
}

ConstantSP MultiBacktestEngine::getAccountTradeDetails(Heap* h, const std::string& account) {
    std::vector<std::string> names = tradeDetailNames;
    std::vector<DATA_TYPE> types = tradeDetailTypes;
    // The account label goes in as the second column, after the first column of the trade details.
    names.insert(names.begin() + 1, "assetType");
    types.insert(types.begin() + 1, DT_STRING);
    TableSP result = Util::createTable(names, types, 0, 0);
    // A named account gives only its own rows; an empty name gives every account's rows in turn.
    if (!account.empty()) {
        int code = parseAccountType(account, false);
        return unionByName(h, result, getAccountEngine(code, "getTradeDetails").getTradeDetails(), account,
                           "assetType");
    }
    for (auto& [code, sub] : subEngines)
        result = unionByName(h, result, sub->getTradeDetails(), accountString(code.code, false), "assetType");
    return result;
}

ConstantSP MultiBacktestEngine::getAccountDailyPosition(Heap* h, const std::string& symbol,
                                                        const std::string& account) {
    TableSP result = emptyTable(multiDailyPositionColNames, multiDailyPositionColTypes);
    // Rebuilds the account's rows in the combined layout: a string column filled with the label,
    // and every other combined column taken by name from the account's table.
    auto add = [&](BacktestEngine& sub, const std::string& label) {
        ConstantSP part = sub.getDailyPosition(h, symbol);
        if (part.isNull() || !part->isTable() || part->size() == 0) return;
        TableSP rows = part.getAs<Table>();
        // The account's own rows in the combined layout, labelled by account.
        std::vector<ConstantSP> cols;
        for (const std::string& n : multiDailyPositionColNames) {
            if (n == "assetType") {
                VectorSP v = Util::createVector(DT_STRING, 0, rows->size());
                for (INDEX i = 0; i < rows->size(); ++i) v->appendString(&label, 1);
                cols.push_back(v);
            } else {
                cols.push_back(rows->getColumn(n));
            }
        }
        appendTableCols(result, cols);
    };
    if (!account.empty()) {
        int code = parseAccountType(account, false);
        add(getAccountEngine(code, "getDailyPosition"), account);
        return result;
    }
    for (auto& [code, sub] : subEngines) add(*sub, accountString(code.code, false));
    return result;
}

ConstantSP MultiBacktestEngine::getAccountDailyTotalPortfolios(Heap* h, const std::string& account) {
    // "strategy" gets the engine's own daily table itself, with no account rows added.
    if (account == "strategy") return dailyPortfolioTable;
    if (sharedAccount) {
        // With shared cash a named account gets its own table as written by
        // writeSharedAccountRows, whose rows already carry the account name.
        if (!account.empty()) return portfolios->accountTables[Strategy(parseAccountType(account, false))];
        // Without an account named, the strategy rows come first, then each account's rows
        // labelled by account.
        TableSP result = dailyPortfolioTable->getValue().getAs<Table>();
        for (auto& [code, sub] : subEngines)
            result = unionByName(h, result, portfolios->accountTables[code], accountString(code.code, true),
                                 "assetType");
        return result;
    }
    if (!account.empty()) {
        int code = parseAccountType(account, false);
        // A named account's rows are merged into an empty combined table so they come out in the
        // combined layout with their label.
        TableSP result = emptyTable(multiTotalPortfoliosColNames, multiTotalPortfoliosColTypes);
        return unionByName(h, result, getAccountEngine(code, "getDatilTotalPortfolios").getDailyTotalPortfolios(),
                           accountString(code, true), "assetType");
    }
    TableSP result = dailyPortfolioTable->getValue().getAs<Table>();
    for (auto& [code, sub] : subEngines)
        result = unionByName(h, result, sub->getDailyTotalPortfolios(), accountString(code.code, true), "assetType");
    return result;
}

ConstantSP MultiBacktestEngine::getAccountTotalPortfolios(Heap*, const std::string& account) {
    // The account must be named here: "strategy" or an account type.
    if (account.empty()) fail("Argument account can't be empty.");
    if (account == "strategy") {
        // Separate cash: the sum of what each account holds now, not of their last day ends.
        struct Live {
            bool& on;
            explicit Live(bool& on, bool separate) : on(on) { on = separate; }
            ~Live() { on = false; }
        } live(liveRow, !sharedAccount);
        return totalPortfoliosHelper();
    }
    int code = parseAccountType(account, false);
    // The account is looked up before the shared-cash branch, so an account the engine does not
    // have is refused in both modes.
    BacktestEngine& sub = getAccountEngine(code, "getTotalPortfolios");
    // With shared cash an account's row is its share of the whole around the one balance.
    if (sharedAccount) return rowTable(sharedAccountRow(code, false));
    return sub.computeRealTimeTotalPortfolios();
}

ConstantSP MultiBacktestEngine::getAccountReturnSummary(Heap* h, const std::string& account) {
    TableSP result = emptyTable(multiReturnSummaryColNames, multiReturnSummaryColTypes);
    // With shared cash there is one return series, that of the strategy, so only its single
    // labelled row can be given.
    if (sharedAccount) {
        if (!account.empty()) fail("Can't specify asset type when share the same account.");
        ReturnSummary s;
        calcReturnSummary(h, s, false);
        TableSP stats = returnSummaryTable(s, summaryStatistics());
        std::vector<ConstantSP> cols{Util::createVector(DT_STRING, 0, 1)};
        std::string label = "strategy";
        cols[0].getAs<Vector>()->appendString(&label, 1);
        // The statistics' columns follow the label column, in summaryStatistics order.
        for (int i = 0; i < stats->columns(); ++i) cols.push_back(stats->getColumn(i));
        appendTableCols(result, cols);
        return result;
    }
    if (!account.empty()) {
        int code = parseAccountType(account, false);
        return unionByName(h, result, getAccountEngine(code, "getReturnSummary").getReturnSummary(h), account,
                           "assetType");
    }
    for (auto& [code, sub] : subEngines)
        result = unionByName(h, result, sub->getReturnSummary(h), accountString(code.code, false), "assetType");
    // Each account type the engine does not run still gets a row of zeros after the real ones, so
    // stock, futures and option are each listed.
    for (int code : {STOCK, FUTURES, OPTION}) {
        if (subEngines.count(Strategy(code))) continue;
        std::vector<ConstantSP> cols{Util::createVector(DT_STRING, 0, 1)};
        std::string label = accountString(code, false);
        cols[0].getAs<Vector>()->appendString(&label, 1);
        for (size_t i = 1; i < multiReturnSummaryColNames.size(); ++i) {
            VectorSP v = Util::createVector(DT_DOUBLE, 0, 1);
            v->append(new Double(0.0));
            cols.push_back(v);
        }
        appendTableCols(result, cols);
    }
    return result;
}

// ---- per-account queries

void MultiBacktestEngine::setAccountOutputTables(Heap*, const ConstantSP& tables) {
    // An account the engine does not have is refused: its tables would never take a row.
    std::map<int, ConstantSP> given;
    // Each key names an account type; its value is the dictionary of that account's real-time
    // tables.
    ConstantSP keys = tables->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        std::string key = keys->getString(i);
        ConstantSP accountTables = tables->getMember(key);
        // A null value names no tables: the account is taken as not given.
        if (accountTables.isNull() || accountTables->isNull() || accountTables->getType() == DT_VOID) continue;
        if (!accountTables->isDictionary())
            fail("The real-time tables of account " + key + " should be a dictionary.");
        int code = parseAccountType(key, false);
        // The lookup refuses an account the engine does not have.
        getAccountEngine(code, "setRealTimeOutputTable");
        given[code] = accountTables;
    }
    // Every account's entries are checked before any account takes its tables.
    std::map<int, DictionarySP> records;
    // given[code] makes an empty entry for an account not given, so each of the three types has a
    // record; what realTimeOutputRecord makes of an empty one decides what that account gets.
    for (int code : {STOCK, FUTURES, OPTION}) records[code] = realTimeOutputRecord(given[code]);
    for (int code : {STOCK, FUTURES, OPTION}) refuseEngineResultTables(records[code], accountString(code, false));
    // So is every account's daily portfolio table: a refused one leaves all accounts their tables.
    for (int code : {STOCK, FUTURES, OPTION}) {
        ConstantSP daily = records[code]->getMember("dailyTotalPortfolios");
        if (!daily.isNull() && !daily->isNull())
            checkTableSchema(daily.getAs<Table>(), multiTotalPortfoliosColTypes, "dailyTotalPortfolios");
    }
    // Shared cash is refused only after all entries are checked, so a malformed argument is
    // reported first.
    if (sharedAccount) fail("Not support setRealTimeOutputTable interface  when share the same account.");
    // Then every account's own tables and its indicator tables: a refused call binds nothing.
    for (auto& [strategy, sub] : subEngines) {
        sub->checkRealTimeOutputTables(records[strategy.code]);
        checkAccountIndicatorTables(strategy.code, records[strategy.code]);
    }
    // Binding starts only after every account has passed its checks.
    for (auto& [strategy, sub] : subEngines) sub->setRealTimeOutputTable(records[strategy.code]);
    // The snapshot and ohlc tables are recorded per account afresh, for each of the three types,
    // so tables of an earlier call are dropped.
    accountOutputTables.clear();
    for (int code : {STOCK, FUTURES, OPTION}) {
        for (const char* kind : {"snapshot", "ohlc"}) {
            ConstantSP table = records[code]->getMember(kind);
            if (!table.isNull() && !table->isNull() && table->isTable())
                accountOutputTables[Strategy(code)][kind] = table.getAs<Table>();
        }
    }
}

void MultiBacktestEngine::checkResultLayouts() const {
    BacktestEngine::checkResultLayouts();
    // The engine's own result layouts are checked first, then those of each account.
    for (const auto& [code, sub] : subEngines) sub->checkResultLayouts();
}

// Compares by address: a table counts as kept when it is the engine's own, an account table of the
// shared-cash rows, or one an account keeps.
bool MultiBacktestEngine::keepsResultTable(const Table* table) const {
    if (BacktestEngine::keepsResultTable(table)) return true;
    for (const auto& [code, accountTable] : portfolios->accountTables)
        if (table == accountTable.get()) return true;
    for (const auto& [code, sub] : subEngines)
        if (sub->keepsResultTable(table)) return true;
    return false;
}

void MultiBacktestEngine::checkAccountIndicatorTables(int code, const DictionarySP& record) const {
    auto columns = indicatorColumns.find(Strategy(code));
    if (columns == indicatorColumns.end()) return;
    // The record's "ohlc" entry is checked against the "kline" indicator columns, "snapshot"
    // against "snapshot".
    for (const auto& [key, kind] : {std::make_pair("snapshot", "snapshot"), std::make_pair("ohlc", "kline")}) {
        ConstantSP table = record->getMember(key);
        auto expected = columns->second.find(kind);
        // An account without indicator columns, an entry that is not a table, or a kind without
        // expected columns is skipped.
        if (table.isNull() || table->isNull() || !table->isTable() || expected == columns->second.end()) continue;
        checkRealtimeTableSchema(table.getAs<Table>(), expected->second, kind, false);
    }
}

void MultiBacktestEngine::cancelAccountOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                             const std::string& label, const std::string& account) {
    // The filter is checked before the account is looked up.
    checkCancelFilter(symbol, orders, label);
    getAccountEngine(parseAccountType(account, true), "cancelOrder").cancelOrder(h, symbol, orders, label);
}

ConstantSP MultiBacktestEngine::getAccountOpenOrders(Heap* h, const std::string& symbol,
                                                     const std::vector<long long>& orders, const std::string& label,
                                                     bool outputQueuePosition, const std::string& account) {
    return getAccountEngine(parseAccountType(account, true), "getOpenOrders")
        .getOpenOrders(h, symbol, orders, label, outputQueuePosition);
}

ConstantSP MultiBacktestEngine::getAccountPosition(Heap* h, const std::string& symbol, const std::string& account) {
    return getAccountEngine(parseAccountType(account, true), "getPosition").getPosition(h, symbol);
}

ConstantSP MultiBacktestEngine::getAccountEnableCash(Heap*, const std::string& account) {
    BacktestEngine& sub = getAccountEngine(parseAccountType(account, true), "getAvailableCash");
    // One cash has one value: every account reads it with the margins of the moment.
    refreshAccountFigures();
    return new Double(sub.getAvailableCash());
}

ConstantSP MultiBacktestEngine::getAccountTodayPnl(Heap*, const std::string& symbol,
                                                   const std::string& account) {
    // Each of the remaining queries is passed to the one account parsed from the name.
    return getAccountEngine(parseAccountType(account, true), "getTodayPnl").getTodayPnl(symbol);
}

ConstantSP MultiBacktestEngine::getAccountLastestPrices(Heap*, const std::string& symbol,
                                                        const std::string& account) {
    return getAccountEngine(parseAccountType(account, true), "getLastPrice").getLatestPrices(symbol);
}

}  // namespace qrn::BacktestPlugin
