// Multi-asset engine: the one timeline of all accounts. A unified table (an
// assetType column names each row's account) walks through the core's bar and
// snapshot loop; tables per account are merged here by timestamp. Either way
// a row reaches its account's prices and simulator at once, the strategy sees
// the step's rows of every account in one callback, and each day change ends
// and starts the day of every account.
#include <cfloat>
#include <climits>
#include <cmath>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Futures/FuturesBacktestEngine.h"
#include "Options/OptionBacktestEngine.h"
#include "MultiAsset/MultiBacktestEngine.h"
#include "Scalar.h"
#include "StreamEngine.h"
#include "StreamEngineManager.h"
#include "SubTable.h"
#include "Table.h"
#include "UserPolicy.h"
#include "Util.h"
#include "Void.h"
#include "PluginBasics.h"
#include "RowWalk.h"

namespace qrn::BacktestPlugin {

namespace {

VectorSP rowIndices(const std::vector<int>& rows) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    v->appendInt(rows.data(), static_cast<int>(rows.size()));
    return v;
}

std::vector<std::string> namesOfColumns(const TableSP& t) {
    std::vector<std::string> names;
    for (int i = 0; i < t->columns(); ++i) names.push_back(t->getColumnName(i));
    return names;
}

int columnIndex(const TableSP& t, std::initializer_list<const char*> names) {
    for (const char* n : names)
        for (int i = 0; i < t->columns(); ++i)
            if (t->getColumnName(i) == n) return i;
    return -1;
}
}  // namespace

struct MultiBacktestEngine::AssetInput {
    TableSP table;
    ConstantSP symbols, times, dates, prices;
    std::vector<std::string> names;
    int row = 0;
    int total = 0;
};

void MultiBacktestEngine::setRunning(Heap* h, bool running) {
    for (auto& [code, sub] : subEngines) sub->isRunning = running;
    (void)h;
}

void MultiBacktestEngine::appendAccountQuotation(Heap* h, const ConstantSP& message) {
    if (message.isNull() || !message->isDictionary())
        throw IllegalArgumentException("appendQuotationMsg", PREFIX + "The 2nd arg must be a dictionary.");
    if (message->size() == 0) return;
    isRunning = true;
    appendMultiQuotationMsg(h, message);
    isRunning = false;
}

void MultiBacktestEngine::appendMultiQuotationMsg(Heap* h, const ConstantSP& messages) {
    setRunning(h, true);
    try {
        if (config.multiAssetQuoteUnifiedInput)
            appendUnified(h, messages);
        else
            appendPerAsset(h, messages);
    } catch (...) {
        setRunning(h, false);
        throw;
    }
    setRunning(h, false);
}

// ---- one table of all accounts

void MultiBacktestEngine::appendUnified(Heap* h, const ConstantSP& messages) {
    ConstantSP keys = messages->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        std::string key = keys->getString(i);
        if (key != "multiAsset" && key != "indicator")
            fail("Can't recognize the key '" + key +
                 "', only support key 'multiAsset' and 'indicator' when multiAssetQuoteUnifiedInput is true.");
    }
    ConstantSP table = messages->getMember("multiAsset");
    if (table.isNull() || table->isNull() || table->getType() == DT_VOID)
        fail("Failed to get the quotation table for key multiAsset.");
    if (!table->isTable()) fail("The value for key multiAsset should be a table.");
    setIndicatorSource(messages->getMember("indicator"));
    try {
        if (table->size() > 0) appendQuotationMsgHelper(h, table.getAs<Table>());
    } catch (...) {
        setIndicatorSource(ConstantSP());
        throw;
    }
    setIndicatorSource(ConstantSP());
}

void MultiBacktestEngine::setIndicatorSource(const ConstantSP& table) {
    readyRows.clear();
    readyIndicators = TableSP();
    if (table.isNull() || !table->isTable()) return;
    if (config.dataType != MINUTE_BAR && config.dataType != DAILY_BAR)
        fail("Append indicator market data should in 3 or 4 data type.");
    if (!accountIndicators.empty()) fail("Cannot append a message with the key indicator once subscribe the indicator.");
    QuotationBuffer layout;
    layout.setSchema({"symbol", "timestamp"}, {DT_STRING, DT_TIMESTAMP}, false);
    TableSP t = table.getAs<Table>();
    layout.checkQuotationValid(t, true, true);
    ConstantSP times = t->getColumn("timestamp");
    for (INDEX r = 0; r < t->size(); ++r) readyRows[times->getLong(r)].push_back(static_cast<int>(r));
    readyIndicators = t;
}

namespace {
// The option account values its positions at the underlying's price, which only the quotation carries.
void checkUnderlyingPriceColumn(const TableSP& table) {
    if (!table->contain("underlyingPrice") || table->getColumn("underlyingPrice")->getType() != DT_DOUBLE)
        fail("Miss double underlyingPrice column when has option account.");
}
}  // namespace

void MultiBacktestEngine::walkQuotation(Heap* h, const TableSP& table) {
    if (subEngines.count(Strategy(OPTION))) checkUnderlyingPriceColumn(table);
    // Each account sees the unified table's columns of its own layout, row for row.
    for (auto& [code, sub] : subEngines) sub->bindAccountTable(h, table, true);
    walkBars(h, table);
    // The held-back step's rows stay with their indicators when the next table comes.
    if (!accountIndicators.empty()) carryIndicatorRows();
}

void MultiBacktestEngine::onQuotationRow(Heap* h, const std::string& symbol, int row) {
    int kind = columns[assetTypeIndex]->isNull(row) ? -1 : columns[assetTypeIndex]->getInt(row);
    if (kind < 0 || kind > 2) fail("Invalid account type in quotation table.");
    int code = kind == 0 ? STOCK : kind == 1 ? FUTURES : OPTION;
    handRow(h, code, row, snapshots);
    if (snapshots) snapshotMessageAccounts.push_back(code);
    if (!accountIndicators.empty()) {
        if (!snapshots) barRowAccounts.emplace_back(symbol, code);
        auto it = accountIndicators.find(Strategy(code));
        if (it != accountIndicators.end()) it->second.addRow(currentTable, row);
    }
}

void MultiBacktestEngine::updateRowPrices(Heap* h, const std::string& symbol, int row) {
    if (lastPriceIndex >= 0 && !corerows::isPrice(rowPrice(0, row))) return;
    BacktestEngine::updateRowPrices(h, symbol, row);
}

void MultiBacktestEngine::handRow(Heap* h, int code, int row, bool snapshot) {
    auto it = subEngines.find(Strategy(code));
    if (it == subEngines.end()) {
        if (code == STOCK) fail("Stock account engine has not been created.");
        if (code == FUTURES) fail("Futures account engine has not been created.");
        fail("Option account engine has not been created.");
    }
    BacktestEngine& sub = *it->second;
    sub.accountStepStart(h, lastQuotationTime);
    if (snapshot)
        sub.insertMultiSnapData(h, row);
    else
        sub.insertMultiBarData(h, row);
    // The margin and the floating result of the new price are what the other accounts see. A written
    // option whose first row is later in this step counts from that row on: whatever reads the figures
    // after the step's rows (the strategy, its orders, the step's end) values every option.
    if (code == FUTURES) futuresEngine->updateAccountCash();
    if (code == OPTION) optionEngine->updateAccountCashWithinStep();
}

// ---- the step and the day of every account

void MultiBacktestEngine::beforeBarStep(Heap* h) {
    for (auto& [code, sub] : subEngines) sub->accountBeforeStrategy(h);
    feedAccountIndicators();
}

void MultiBacktestEngine::flushOwnStep(Heap*) {
    if (!snapshots) return;
    std::vector<int> accountsOfMessages;
    accountsOfMessages.swap(snapshotMessageAccounts);
    if (accountIndicators.empty() || accountsOfMessages.empty()) return;
    feedAccountIndicators();
    // One by one, each snapshot takes the next row its account's indicators gave.
    std::map<int, int> next;
    std::vector<ConstantSP> values;
    for (int code : accountsOfMessages) {
        auto it = accountIndicators.find(Strategy(code));
        if (it == accountIndicators.end() || it->second.stepOutput.empty()) {
            values.push_back(new Void());
            continue;
        }
        int r = next[code]++;
        values.push_back(r < static_cast<int>(it->second.stepOutput.size()) ? it->second.stepOutput[r]
                                                                            : ConstantSP(new Void()));
    }
    policy->indicatorMessages = values;
}

void MultiBacktestEngine::afterStep(Heap* h) {
    policy->indicatorArgument = ConstantSP();
    policy->indicatorMessages.clear();
    barRowAccounts.clear();
    for (auto& [code, sub] : subEngines) sub->accountAfterStrategy(h);
    // Snapshot data samples the ratio once a minute (computeMaxMarginRatioOnFrequency).
    if (!snapshots) computeMaxMarginRatio();
}

void MultiBacktestEngine::computeMaxMarginRatio() {
    if (!sharedAccount) return;
    AccountPortfoliosInfo t = allFigures();
    double equity = sharedAvailableCash() + t.heldEquity;
    double ratio = equity == 0 ? 0 : t.margin / equity;
    if (ratio > summary.maxMarginRatio) summary.maxMarginRatio = ratio;
}

void MultiBacktestEngine::computeMaxMarginRatioOnFrequency(long long time) {
    // One cash has one ratio; separate accounts sample their own (a stock account holds no margin).
    if (sharedAccount) {
        BacktestEngine::computeMaxMarginRatioOnFrequency(time);
        return;
    }
    for (auto& [code, sub] : subEngines)
        if (code.code != STOCK) sub->accountMarginRatioOnFrequency(time);
}

void MultiBacktestEngine::onDayStart(Heap* h, int, int date) {
    for (auto& [code, sub] : subEngines) sub->accountDayStart(h, date, lastQuotationTime);
    // Initial positions are part of the capital base.
    double adjustment = 0;
    for (auto& [code, sub] : subEngines) adjustment += sub->capitalBase() - sub->config.initialCash;
    cashAdjustment = adjustment;
}

void MultiBacktestEngine::settleDay(Heap* h) {
    // Each account's day end up to the strategy's afterTrading; their rows are written after it.
    endedAccounts.clear();
    if (optionEngine != nullptr) {
        // The options exercised on their last trading day open their futures legs, or the day end
        // changes nothing.
        double cashBack = 0;
        std::vector<ExerciseOptionInfo> legs = optionEngine->previewDayEnd(cashBack);
        checkExerciseLegs(legs, cashBack, true);
    }
    std::vector<ExerciseOptionInfo> exercises;
    for (auto& [code, sub] : subEngines) {
        bool ended;
        if (code.code == OPTION)
            exercises = optionEngine->handleAccountAfterTrade(h, ended);
        else
            ended = sub->accountDayEnd(h);
        if (ended) endedAccounts.push_back(sub.get());
    }
    // Options exercised on their last trading day open their futures in the futures account.
    bool anyLeg = false;
    for (const ExerciseOptionInfo& e : exercises) anyLeg = anyLeg || e.longQty > 0 || e.shortQty > 0;
    if (!anyLeg) return;
    getAccountEngine(FUTURES, "submitOrder");
    optionEngine->updateAccountCash();
    for (const ExerciseOptionInfo& e : exercises)
        if (e.longQty > 0 || e.shortQty > 0) futuresEngine->insertExerciseOptionOrder(h, e);
    futuresEngine->updateAccountCash();
}

void MultiBacktestEngine::updateAllDates() {
    for (auto& [code, sub] : subEngines) sub->accountNextDate();
}

bool MultiBacktestEngine::writeDailyPositions() {
    // After afterTrading: what it ordered is in the accounts' rows of the day.
    int before = 0, after = 0;
    for (BacktestEngine* sub : endedAccounts) before += sub->summaryData().positionDays;
    for (BacktestEngine* sub : endedAccounts) sub->accountDayResults();
    for (BacktestEngine* sub : endedAccounts) after += sub->summaryData().positionDays;
    endedAccounts.clear();
    dailyPositionFlag = after > before;
    if (sharedAccount) writeSharedAccountRows();
    return dailyPositionFlag;
}

std::unordered_set<std::string> MultiBacktestEngine::heldSymbols() const { return {}; }

// ---- one table per account

void MultiBacktestEngine::appendPerAsset(Heap* h, const ConstantSP& messages) {
    if (messages->getKeyType() != DT_STRING) fail("The key type of msg should be string.");
    ConstantSP keys = messages->keys();
    std::map<int, AssetInput> inputs;
    TableSP last;
    ConstantSP indicatorTable;
    for (INDEX i = 0; i < keys->size(); ++i) {
        std::string key = keys->getString(i);
        ConstantSP value = messages->getMember(key);
        if (value.isNull() || !value->isTable()) fail("The value form of msg should be table.");
        if (key == "indicator") {
            indicatorTable = value;
            continue;
        }
        int code = parseAccountType(key, false);
        if (!subEngines.count(Strategy(code))) fail("Doesn't support asset type " + key + ".");
        AssetInput& input = inputs[code];
        input.table = value.getAs<Table>();
        last = input.table;
    }
    if (inputs.empty()) fail("Failed to get quotation table from stock, option or futures.");
    setIndicatorSource(indicatorTable);
    policy->heap = h;
    for (auto& [code, input] : inputs) assetTables[Strategy(code)] = input.table;
    if (resubscribePending) firstFeed(h, last);
    for (auto& [code, input] : inputs) subEngines[Strategy(code)]->refuseUnplaceableAccountRows(input.table);
    for (auto& [code, input] : inputs) {
        if (code == OPTION) checkUnderlyingPriceColumn(input.table);
        subEngines[Strategy(code)]->bindAccountTable(h, input.table, false);
        const TableSP& t = input.table;
        input.total = t->size();
        input.symbols = t->getColumn(0);
        int time = columnIndex(t, {"timestamp", "tradeTime"});
        int date = columnIndex(t, {"tradingDay"});
        int price = columnIndex(t, {"close", "lastPrice"});
        input.times = t->getColumn(time);
        if (date >= 0) input.dates = t->getColumn(date);
        if (price >= 0) input.prices = t->getColumn(price);
        for (int c = 0; c < t->columns(); ++c) input.names.push_back(t->getColumnName(c));
    }
    try {
        mergeAssets(h, inputs);
    } catch (...) {
        setIndicatorSource(ConstantSP());
        throw;
    }
    setIndicatorSource(ConstantSP());
}

void MultiBacktestEngine::mergeAssets(Heap* h, std::map<int, AssetInput>& inputs) {
    // The accounts' rows merged by timestamp: a step takes every account's rows at the smallest time,
    // account by account (stock, futures, option); its date is that of the first account with a row at it.
    struct MergedRows {
        static constexpr int blockRows() { return BLOCK; }
        MultiBacktestEngine& e;
        std::map<int, AssetInput>& inputs;
        std::map<int, AssetInput>::iterator account = inputs.end();
        bool inStep = false, inWindow = false;
        long long step = 0;
        int stepDate = 0;
        int row = 0;
        void readBlock(int, int) {}
        void beforeRow(Heap*, int) {}
        void nextStep() {
            step = LLONG_MAX;
            stepDate = 0;
            for (auto& [code, input] : inputs) {
                if (input.row >= input.total) continue;
                long long t = input.times->getLong(input.row);
                if (t == 0 && input.symbols->getString(input.row) != "END")
                    fail("The value of market data's timestamp can't be zero.");
                if (t < step) {
                    step = t;
                    stepDate = input.dates.isNull() ? static_cast<int>(t / MS_PER_DAY) : input.dates->getInt(input.row);
                }
            }
            if (stepDate < e.tradeDate) fail("The order of market trading date should be increasive.");
            inWindow = !e.outsideWindow(step, stepDate);
            inStep = true;
            account = inputs.begin();
        }
        // Every row is read once: the walk's row count is the accounts' rows together.
        RowKind open(Heap*, int) {
            while (true) {
                if (!inStep) nextStep();
                while (account != inputs.end() &&
                       !(account->second.row < account->second.total && account->second.times->getLong(account->second.row) == step))
                    ++account;
                if (account != inputs.end()) break;
                inStep = false;
            }
            AssetInput& input = account->second;
            row = input.row++;
            // The run ends at the step of the first END row; later rows are not read.
            return input.symbols->getString(row) == "END" ? RowKind::END : RowKind::ROW;
        }
        long long time(int) const { return step; }
        int date(int, long long) const { return stepDate; }
        bool outside(long long, int) const { return !inWindow; }
        bool beforeDay(Heap*, int, long long, int) { return true; }
        bool startsDay(long long, int date) const { return date != e.lastQuotationDate; }
        bool take(Heap* h, int, long long time, int date) {
            e.stepWithinDay(h, time, date);
            if (e.isEnded()) return false;
            AssetInput& input = account->second;
            if (e.universe.empty() || e.universe.count(input.symbols->getString(row)))
                e.addAssetRow(h, account->first, input, row);
            return true;
        }
        void tableEnd(Heap*) {}
    };
    long long count = 0;
    for (auto& [code, input] : inputs) count += input.total;
    if (count > INT_MAX) fail("Too many rows in one append.");
    MergedRows rows{*this, inputs};
    walkRows(h, static_cast<int>(count), rows);
}

void MultiBacktestEngine::addAssetRow(Heap* h, int code, AssetInput& input, int row) {
    std::string symbol = input.symbols->getString(row);
    DictionarySP message = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (size_t c = 0; c < input.names.size(); ++c) {
        ConstantSP value = input.table->getColumn(static_cast<int>(c))->get(row);
        if (value->getType() == DT_SYMBOL) value = new String(value->getString());
        message->set(new String(input.names[c]), value);
    }
    // A table of one account has no asset column: the message names its account's kind.
    message->set(new String("assetType"), new Int(code == STOCK ? 0 : code == FUTURES ? 1 : 2));
    MsgDict& step = stepMessages();
    if (step.count >= static_cast<int>(step.messages.size())) {
        step.messages.resize(step.count + 16);
        step.symbols.resize(step.count + 16);
    }
    step.messages[step.count] = message;
    step.symbols[step.count] = symbol;
    ++step.count;
    if (!input.prices.isNull() && !input.prices->isNull(row) && corerows::isPrice(input.prices->getDouble(row))) {
        // A row without a price keeps the symbol's last valid one (the benchmark's too).
        double price = input.prices->getDouble(row);
        lastPrices[symbol] = price;
        noteBenchmarkPrice(symbol, price);
    }
    handRow(h, code, row, snapshots);
    if (snapshots) snapshotMessageAccounts.push_back(code);
    if (!accountIndicators.empty()) {
        if (!snapshots) barRowAccounts.emplace_back(symbol, code);
        auto it = accountIndicators.find(Strategy(code));
        if (it != accountIndicators.end()) it->second.addRow(input.table, row);
    }
}

}  // namespace qrn::BacktestPlugin

namespace qrn::BacktestPlugin {

// ---- indicators per account

void MultiBacktestEngine::subscribeIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                             const std::string& account) {
    std::string accountName = account.empty() ? "stock" : account;
    if (accountName == "stocks") accountName = "stock";
    if (accountName == "options") accountName = "option";
    bool known = accountName == "stock" || accountName == "futures" || accountName == "option";
    // Recorded in initialize; made when initialize runs again at the first append, with its table.
    // The output columns are known at once; an unknown account is refused with the data.
    if (!resubscribing) {
        if (!inInitialize) fail("Invoke subscribeIndicator should in initialize function.");
        // A metric of several series can never be a column: refused now, not at the first table.
        checkSingleSeriesMetrics(metrics->values());
        if (known && (kind == "snapshot" || kind == "kline"))
            indicatorColumns[Strategy(parseAccountType(accountName, false))][kind] =
                prepareIndicatorOutput(h, metrics->getValue());
        return;
    }
    if (!readyIndicators.isNull())
        fail("Cannot append a message with the key indicator once subscribe the indicator");
    if (!known) fail("Invalid account: " + accountName + ".");
    int code = parseAccountType(accountName, false);
    if (!subEngines.count(Strategy(code))) fail("SubscribeIndicator: account " + accountName + " is not exist.");
    if (snapshots && kind != "snapshot") fail("Only support to subscribe snapshot in snapshot data type.");
    if (!snapshots && kind != "kline") fail("Only support to subscribe kline(ohlc) in bar data type.");
    ConstantSP expressions = metrics->getValue();
    AccountIndicator indicator;
    indicator.output = prepareIndicatorOutput(h, expressions);
    indicatorColumns[Strategy(code)][kind] = indicator.output;
    indicator.engineName = name + "_" + accountName + "_reactiveState_" + kind;
    TableSP data = resubscribeTable;
    if (!config.multiAssetQuoteUnifiedInput) {
        auto it = assetTables.find(Strategy(code));
        if (it == assetTables.end())
            fail("Can't subscribe " + accountName +
                 " asset because haven't received any market data from this asset type.");
        data = it->second;
    }
    indicator.streamEngine = createReactiveStateEngine(h, indicator.engineName, expressions, data, indicator.output);
    accountIndicators[Strategy(code)] = indicator;
}

ConstantSP MultiBacktestEngine::genAccountIndicatorColumns(Heap*, const std::string& given,
                                                           const std::string& accountType) {
    std::string kind = indicatorKindOf(given);
    auto it = indicatorColumns.find(Strategy(parseAccountType(accountType.empty() ? "stock" : accountType, false)));
    if (it != indicatorColumns.end()) {
        const std::map<std::string, TableSP>& kinds = it->second;
        // Without a kind: the snapshot columns, else the bar columns.
        for (const char* k : {"snapshot", "kline"}) {
            if (!kind.empty() && kind != k) continue;
            auto found = kinds.find(k);
            if (found != kinds.end()) return getEmptyQuotationSchema(found->second);
        }
    }
    return Util::createTable({"symbol"}, std::vector<DATA_TYPE>{DT_SYMBOL}, 0, 1);
}

void MultiBacktestEngine::AccountIndicator::carry() {
    if (stepRows.empty()) return;
    TableSP rows = new SubTable(source, rowIndices(stepRows));
    if (carried.isNull()) carried = getEmptyQuotationSchema(source);
    appendTable(carried, rows);
    stepRows.clear();
}

void MultiBacktestEngine::AccountIndicator::addRow(const TableSP& table, int row) {
    if (source.get() != table.get()) {
        carry();
        source = table;
    }
    stepRows.push_back(row);
}

void MultiBacktestEngine::carryIndicatorRows() {
    for (auto& [code, indicator] : accountIndicators) indicator.carry();
}

void MultiBacktestEngine::feedAccountIndicators() {
    if (!readyIndicators.isNull()) {
        // The appended values of the step's time, by symbol.
        auto it = readyRows.find(lastQuotationTime);
        if (it == readyRows.end()) return;
        DictionarySP values = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        std::vector<std::string> names = namesOfColumns(readyIndicators);
        for (int r : it->second) {
            DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
            for (size_t c = 0; c < names.size(); ++c)
                row->set(new String(names[c]), readyIndicators->getColumn(static_cast<int>(c))->get(r));
            values->set(new String(readyIndicators->getColumn("symbol")->getString(r)), row);
        }
        policy->indicatorArgument = values;
        return;
    }
    if (accountIndicators.empty()) return;
    DictionarySP values = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    std::vector<std::pair<std::string, int>> bars;
    bars.swap(barRowAccounts);
    for (auto& [code, indicator] : accountIndicators) {
        indicator.stepOutput.clear();
        TableSP input = indicator.carried;
        if (!indicator.stepRows.empty()) {
            TableSP rows = new SubTable(indicator.source, rowIndices(indicator.stepRows));
            if (input.isNull())
                input = rows;
            else
                appendTable(input, rows);
        }
        indicator.stepRows.clear();
        indicator.carried = TableSP();
        if (input.isNull() || input->size() == 0) continue;
        appendTable(indicator.streamEngine.getAs<Table>(), input);
        const TableSP& out = indicator.output;
        auto tables = accountOutputTables.find(code);
        if (tables != accountOutputTables.end()) {
            auto table = tables->second.find(snapshots ? "snapshot" : "ohlc");
            if (table != tables->second.end()) appendRealtimeTable(table->second, out);
        }
        std::vector<std::string> names = namesOfColumns(out);
        for (INDEX r = 0; r < out->size(); ++r) {
            DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
            for (size_t c = 0; c < names.size(); ++c) row->set(new String(names[c]), out->getColumn(c)->get(r));
            if (snapshots) values->set(new String(out->getColumn(0)->getString(r)), row);
            indicator.stepOutput.push_back(row);
        }
        out->clear();
    }
    if (!snapshots) {
        // Every bar of the step names its symbol: its account's next indicator row, or null for an
        // account without indicators; a later bar of a symbol wins.
        std::map<int, size_t> next;
        for (const auto& [symbol, code] : bars) {
            auto it = accountIndicators.find(Strategy(code));
            size_t r = it == accountIndicators.end() ? 0 : next[code]++;
            bool has = it != accountIndicators.end() && r < it->second.stepOutput.size();
            values->set(new String(symbol), has ? it->second.stepOutput[r] : ConstantSP(new Void()));
        }
    }
    policy->indicatorArgument = values;
}

void MultiBacktestEngine::dropAccountIndicators() {
    for (auto& [code, indicator] : accountIndicators) {
        try {
            StreamEngineManager::instance()->remove(indicator.engineName);
        } catch (const std::exception&) {
        }
    }
    accountIndicators.clear();
}

}  // namespace qrn::BacktestPlugin
