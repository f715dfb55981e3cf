// Engine core: indicator subscriptions. Calls made in initialize at creation
// are recorded (their output schema is known at once); when initialize runs
// again at the first append, each becomes a reactive-state stream engine fed
// with every step's rows, whose rows reach the callback next to the step.
#include <algorithm>

#include "BacktestEngine.h"
#include "BacktestTableUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "StreamEngine.h"
#include "Table.h"
#include "UserPolicy.h"
#include "Util.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

// Refuses, by throwing through fail, any kind the configured data type cannot feed, and returns
// normally otherwise: kline needs minute or daily bars, snapshot anything but bars, snapshot_kline
// a snapshot type with callbackForSnapshot nonzero, tick, entrust and trade a tick type;
// transaction and unknown kinds are always refused here.
void BacktestEngine::checkIndicatorKind(const std::string& kind) const {
    int dataType = config.dataType;
    bool bars = dataType == MINUTE_BAR || dataType == DAILY_BAR;
    bool tickData = dataType == TICK || dataType == TICK_WITH_BARS || dataType == TICK_WITH_SNAPSHOTS;
    if (kind == "kline") {
        if (!bars) fail("Only support to subscribe kline(ohlc) in bar data type.");
    } else if (kind == "snapshot") {
        if (bars) fail("Only support to subscribe snapshot in snapshot and tick data type.");
    } else if (kind == "snapshot_kline") {
        if ((dataType != SNAPSHOT && dataType != SNAPSHOT_WITH_TRADES) || callbackForSnapshot == 0)
            fail("Only support to subscribe snapshot_kline(snapshot_ohlc) in snapshot data type when callback for snapshot "
             "is 1 or 2.");
    } else if (kind == "tick" || kind == "entrust" || kind == "trade") {
        if (!tickData) fail("Only support to subscribe tick, entrust, trade in tick data type.");
    } else if (kind == "transaction") {
        fail("Only support subscribe transaction in CFFEX bond backtest.");
    } else {
        fail("Only support to subscribe snapshot, snapshot_kline(snapshot_ohlc), tick, entrust, trade, kline(ohlc) and "
             "transaction.");
    }
}

// Builds the empty table an indicator writes into: a string symbol column, then one column per
// metrics key in the dictionary's key order, typed TIMESTAMP for tradeTime or timestamp and DOUBLE
// for every other key.
TableSP BacktestEngine::prepareIndicatorOutput(Heap* h, const ConstantSP& metrics) const {
    if (config.addTimeColumnInIndicator) {
        std::string timeName = config.dataType == MINUTE_BAR || config.dataType == DAILY_BAR ? "tradeTime" : "timestamp";
        // Interbank bars keep their time in "tradeDate": the column keeps its name and reads that one.
        std::string source = timeName;
        const std::vector<std::string>& schema = quotationBuffer.expectedColNames;
        // Only when the data schema is known and lacks the expected time column: the first of
        // timestamp, tradeTime and tradeDate it has becomes the source. If it has none, the source
        // keeps the expected name. For example, interbank bars with tradeDate but no tradeTime
        // give a tradeTime metric parsed from "tradeDate".
        if (!schema.empty() && std::find(schema.begin(), schema.end(), timeName) == schema.end()) {
            for (const char* other : {"timestamp", "tradeTime", "tradeDate"}) {
                if (std::find(schema.begin(), schema.end(), other) == schema.end()) continue;
                source = other;
                break;
            }
        }
        FunctionDefSP parse = Util::getBuiltinFunction("parseExpr");
        if (parse.isNull()) fail("Fail to get function parseExpr.");
        std::vector<ConstantSP> args{new String(source)};
        // The time entry is added to the dictionary passed in, so its key becomes one of the
        // output columns built below, and a caller passing its own dictionary also sees the key
        // afterwards.
        metrics->set(new String(timeName), parse->call(h, args));
    }
    std::vector<std::string> names{"symbol"};
    std::vector<DATA_TYPE> types{DT_STRING};
    ConstantSP keys = metrics->keys();
    for (INDEX i = 0; i < keys->size(); ++i) {
        std::string key = keys->getString(i);
        names.push_back(key);
        types.push_back(key == "tradeTime" || key == "timestamp" ? DT_TIMESTAMP : DT_DOUBLE);
    }
    return Util::createTable(names, types, 0, 0);
}

// Records a subscription. After the first append has set resubscribeTable, the record is built at
// once. Before that, the call must come from initialize, and only the output layout is prepared so
// the schema is known early.
void BacktestEngine::subscribeIndicatorHelper(Heap* h, const std::string& kind, const ConstantSP& metrics) {
    // With batch indicators the batch computation refuses kinds first, at the first table.
    if (ticks && !(config.enableIndicatorOptimize && computesIndicatorsInBatch())) checkIndicatorKind(kind);
    // A metric of several series can never be a column: refused when the engine is made, not at
    // the first table, in either mode.
    checkSingleSeriesMetrics(metrics->values());
    // Pushed before either branch so that subscribeIndicatorImpl, which walks and then empties the
    // list, builds this subscription too.
    subscriptions.push_back({kind, metrics->getValue()});
    if (!resubscribeTable.isNull()) {
        subscribeIndicatorImpl(h);
        return;
    }
    if (!inInitialize) fail("Invoke subscribeIndicator should in initialize function.");
    // kline and snapshot_kline share klineOutput, so the last of them subscribed sets it.
    if (kind == "kline" || kind == "snapshot_kline") klineOutput = prepareIndicatorOutput(h, metrics->getValue());
    if (kind == "snapshot") snapshotOutput = prepareIndicatorOutput(h, metrics->getValue());
}

// Builds each recorded subscription by the first route that takes it: the batch computation when
// optimization is on, then the engine's own indicators, then a reactive-state stream engine
// registered with the policy.
void BacktestEngine::subscribeIndicatorImpl(Heap* h) {
    for (Subscription& s : subscriptions) {
        if (config.enableIndicatorOptimize && computesIndicatorsInBatch() && subscribeBatchIndicator(h, s.kind, s.metrics))
            continue;
        checkIndicatorKind(s.kind);
        if (subscribeOwnIndicator(h, s.kind, s.metrics)) {
            // An own indicator counts one per metric, as createIndicator does.
            statusData.numIndicators += s.metrics->size();
            continue;
        }
        // Bars built from snapshots come in the schema's column order, then the extra columns.
        createIndicator(h, s.kind, s.metrics, s.kind == "snapshot_kline" ? orderedTable : resubscribeTable,
                        name + "_reactiveState_" + s.kind, TableSP());
    }
    // An empty list marks the build as done: genIndicatorColumnsHelper and
    // checkIndicatorRealtimeTable read the records only while it still holds any.
    subscriptions.clear();
    attachRealtimeIndicatorTables();
}

bool BacktestEngine::takeBatchSubscription(Heap*, const std::string& kind, const ConstantSP& metrics,
                                           IndicatorComputation& snapshot, IndicatorComputation& bar, long long& count) {
    // The heap goes unused; the decision rests on the kind, metrics, data type and
    // indicatorWindow, and count receives the number of indicators taken.
    return subscribeIndicatorByComputation(kind, metrics, config.dataType, indicatorWindow, snapshot, bar, count);
}

// Returns false when the batch computation does not take the kind, so the caller falls back to the
// other routes. The output is prepared first, so a time column added to metrics is already there
// when the computation reads them.
bool BacktestEngine::subscribeBatchIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics) {
    IndicatorComputation snapshot, bar;
    long long count = 0;
    TableSP output = prepareIndicatorOutput(h, metrics);
    if (!takeBatchSubscription(h, kind, metrics, snapshot, bar, count)) return false;
    // A metric a stream engine refuses would see the table's later rows here: refused alike.
    auto checkMetrics = [&] { checkReactiveStateMetrics(metrics->values(), getEmptyQuotationSchema(resubscribeTable)); };
    // Taken by the engine into a computation of its own.
    if (!snapshot.batch && !bar.batch) {
        checkMetrics();
        statusData.numIndicators += count;
        return true;
    }
    IndicatorType type = kind == "snapshot" ? SNAPSHOT_INDICATOR : BAR_INDICATOR;
    // A second subscription would silently replace the first one's indicators.
    if (policy->slotOf(type, kind))
        fail("Can't subscribe multiple times indicator on the same mode.");
    checkMetrics();
    IndicatorComputation& computation = type == SNAPSHOT_INDICATOR ? snapshot : bar;
    computation.outputSchema = output;
    // Layouts without the usual time column (interbank bars carry "tradeDate") keep days by their own.
    const std::vector<std::string>& schema = quotationBuffer.expectedColNames;
    // Takes the schema's column at timeIndex as the day key, and only when that index is within
    // the schema.
    if (std::find(schema.begin(), schema.end(), computation.timeColumn) == schema.end() && timeIndex >= 0 &&
        timeIndex < static_cast<int>(schema.size()))
        computation.timeColumn = schema[timeIndex];
    // No stream engine is registered: the batch computation produces the rows.
    policy->setIndicator(ConstantSP(), output, computation, type, "", TableSP(), kind);
    (type == SNAPSHOT_INDICATOR ? snapshotOutput : klineOutput) = output;
    statusData.numIndicators += count;
    return true;
}

// Builds a reactive-state engine keyed by symbol, the output's first column, with an empty copy of
// the input's schema as its input layout.
ConstantSP BacktestEngine::createReactiveStateEngine(Heap* h, const std::string& engineName, const ConstantSP& metrics,
                                                     const TableSP& input, const TableSP& output) const {
    FunctionDefSP create = Util::getBuiltinFunction("createReactiveStateEngine");
    if (create.isNull()) fail("Fail to get function createReactiveStateEngine.");
    std::vector<ConstantSP> args{new String(engineName), metrics->values(), getEmptyQuotationSchema(input), output,
                                 new String("symbol"), new Void(), new Void(), new Void(), new Bool(true)};
    return create->call(h, args);
}

// Subscribes through a stream engine: refuses a type whose policy slot is taken, then builds the
// output and engine and registers both with the policy under engineName.
void BacktestEngine::createIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics, const TableSP& input,
                                     const std::string& engineName, const TableSP& realtimeTable) {
    IndicatorType type = kind == "snapshot" ? SNAPSHOT_INDICATOR : BAR_INDICATOR;
    if (policy->slotOf(type, kind))
        fail("Can't subscribe multiple times indicator on the same mode.");
    TableSP output = prepareIndicatorOutput(h, metrics);
    ConstantSP streamEngine = createReactiveStateEngine(h, engineName, metrics, input, output);
    policy->setIndicator(streamEngine, output, IndicatorComputation(), type, engineName, realtimeTable, kind);
    (type == SNAPSHOT_INDICATOR ? snapshotOutput : klineOutput) = output;
    statusData.numIndicators += metrics->size();
}

// Null when the kind has no own indicator, so callers such as indicatorOutputOf fall back to the
// policy.
TableSP BacktestEngine::ownIndicatorOutput(const std::string& kind) const {
    auto it = ownIndicators.find(kind);
    return it == ownIndicators.end() ? TableSP() : it->second.output;
}

// Stores the indicator under its kind, replacing any entry of that kind, and names its stream
// engine so dropOwnIndicators can drop it later.
OwnIndicator& BacktestEngine::createOwnIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                                 const TableSP& input, const std::string& className) {
    TableSP output = prepareIndicatorOutput(h, metrics);
    std::string engineName = name + "_reactiveState_" + kind;
    ConstantSP streamEngine = createReactiveStateEngine(h, engineName, metrics, input, output);
    OwnIndicator& indicator = ownIndicators[kind];
    indicator.streamEngine = streamEngine;
    indicator.engineName = engineName;
    prepareOwnIndicatorOutput(indicator, output, className);
    return indicator;
}

// No stream engine is made, so the entry's engineName is not set here; dropOwnIndicators skips
// entries whose name is empty.
OwnIndicator& BacktestEngine::createBatchOwnIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                                      const IndicatorComputation& computation,
                                                      const std::string& className) {
    OwnIndicator& indicator = ownIndicators[kind];
    TableSP output = prepareIndicatorOutput(h, metrics);
    indicator.computation = computation;
    indicator.computation.outputSchema = getEmptyQuotationSchema(output);
    prepareOwnIndicatorOutput(indicator, output, className);
    return indicator;
}

void BacktestEngine::prepareOwnIndicatorOutput(OwnIndicator& indicator, const TableSP& output,
                                               const std::string& className) {
    indicator.output = output;
    // With JIT on, a class is generated from the output's fields under className.
    if (config.jit) {
        std::vector<Field> fields;
        UserPolicyJIT::getFieldsFromTable(output, fields);
        indicator.jitClass = createJitClass(fields, className);
    }
}

// Computes one step's indicator rows for an own indicator. The batch path takes the rows stored in
// stepRows, and the stream path pushes the step's rows through the engine. Either way there must
// be one output row per input row, so 3 quote rows must give 3 indicator rows; otherwise the
// caller's mismatch message is raised.
TableSP BacktestEngine::computeOwnIndicator(const std::string& kind, const TableSP& rows, const char* mismatch) {
    OwnIndicator& indicator = ownIndicators.at(kind);
    if (indicator.computation.batch) {
        // A copy: callers clear the output once the callback had it.
        indicator.output->clear();
        if (!indicator.stepRows.isNull()) appendTable(indicator.output, indicator.stepRows);
        // Consumed, so the next step cannot reuse these rows; a step with none left then fails the
        // count check below unless it has no input rows.
        indicator.stepRows = TableSP();
    } else {
        appendTable(indicator.streamEngine.getAs<Table>(), rows);
    }
    if (indicator.output->size() != rows->size()) fail(mismatch);
    auto realtime = realTimeTables.find(kind);
    // Rows are copied to the kind's realtime table when one was registered.
    if (realtime != realTimeTables.end()) appendRealtimeTable(realtime->second, indicator.output);
    return indicator.output;
}

// Drop failures are swallowed so that every other engine is still tried and the map is always
// cleared. Without dropStreamEngine nothing is dropped, but the map is cleared all the same.
void BacktestEngine::dropOwnIndicators(Heap* h) {
    if (ownIndicators.empty()) return;
    FunctionDefSP drop = Util::getBuiltinFunction("dropStreamEngine");
    for (auto& [kind, indicator] : ownIndicators) {
        if (drop.isNull()) break;
        if (indicator.engineName.empty()) continue;
        try {
            std::vector<ConstantSP> args{new String(indicator.engineName)};
            drop->call(h, args);
        } catch (const std::exception&) {
        }
    }
    ownIndicators.clear();
}

TableSP BacktestEngine::realTimeTableOf(const char* key) const {
    auto it = realTimeTables.find(key);
    return it == realTimeTables.end() ? TableSP() : it->second;
}

void BacktestEngine::attachRealtimeIndicatorTables() {
    if (!policy) return;
    // Tables registered under the ohlc names feed the kline and snapshot_kline indicators; a
    // missing key passes a null table.
    policy->setRealtimeIndicatorTable(realTimeTableOf("snapshot"), realTimeTableOf("ohlc"),
                                      realTimeTableOf("snapshot_ohlc"));
}

// Own indicators win. The policy's slot answers only if it holds exactly this kind, since kline
// and snapshot_kline share the bar slot.
TableSP BacktestEngine::indicatorOutputOf(const std::string& kind) const {
    if (TableSP own = ownIndicatorOutput(kind); !own.isNull()) return own;
    if (!policy) return TableSP();
    std::shared_ptr<Indicator>& slot = policy->slotOf(kind == "snapshot" ? SNAPSHOT_INDICATOR : BAR_INDICATOR, kind);
    return slot && slot->kind == kind ? slot->outputTable : TableSP();
}

const BacktestEngine::Subscription* BacktestEngine::recordedSubscription(const std::string& kind) const {
    for (const Subscription& s : subscriptions)
        if (s.kind == kind) return &s;
    return nullptr;
}

// Checks a user's realtime table against the live output of the kind. Before the first feed the
// layout is rebuilt from the recorded subscription, and a kind neither live nor recorded is not
// checked.
void BacktestEngine::checkIndicatorRealtimeTable(Heap* h, const TableSP& table, const std::string& kind) const {
    if (table.isNull()) return;
    TableSP expected = indicatorOutputOf(kind);
    if (expected.isNull()) {
        // Before the first feed the subscription's layout is known from its record.
        const Subscription* recorded = recordedSubscription(kind);
        if (recorded == nullptr) return;
        expected = prepareIndicatorOutput(h, recorded->metrics->getValue());
    }
    checkRealtimeTableSchema(table, expected, kind, false);
}

void BacktestEngine::checkIndicatorRealtimeTables(Heap* h, const ConstantSP& tables) const {
    // Entrust before trade: with both subscribed, a call that gets both wrong names entrust.
    static const std::pair<const char*, const char*> slots[] = {
        {"snapshot", "snapshot"}, {"ohlc", "kline"},   {"snapshot_ohlc", "snapshot_kline"}, {"transaction", "transaction"},
        {"entrust", "entrust"},   {"trade", "trade"}, {"tick", "tick"}};
    // Entries that are absent, null or not tables are skipped, so only supplied tables are
    // checked.
    for (const auto& [key, kind] : slots) {
        ConstantSP table = tables->getMember(key);
        if (table.isNull() || table->isNull() || !table->isTable()) continue;
        checkIndicatorRealtimeTable(h, table.getAs<Table>(), kind);
    }
}

// Returns an empty table shaped like an indicator's output. An empty kind is allowed only when
// exactly one indicator exists, recorded or live; a kind found nowhere gives a table with just the
// symbol column.
ConstantSP BacktestEngine::genIndicatorColumnsHelper(Heap* h, const std::string& kind) {
    TableSP found;
    if (!subscriptions.empty()) {
        // Before the first feed: the recorded subscriptions.
        if (kind.empty() && subscriptions.size() > 1) fail("must specify quote when subscribe more than 1 indicator");
        const Subscription* recorded = kind.empty() ? &subscriptions.front() : recordedSubscription(kind);
        // A named kind that was never recorded falls through to the symbol-only table below.
        if (recorded != nullptr) return prepareIndicatorOutput(h, recorded->metrics->getValue());
    } else if (!kind.empty()) {
        found = indicatorOutputOf(kind);
    } else {
        for (const char* k : {"snapshot", "snapshot_kline", "kline", "tick", "entrust", "trade", "transaction"}) {
            TableSP output = indicatorOutputOf(k);
            if (output.isNull()) continue;
            if (!found.isNull()) fail("must specify quote when subscribe more than 1 indicator");
            found = output;
        }
    }
    if (!found.isNull()) return getEmptyQuotationSchema(found);
    // With nothing subscribed, the only column is symbol, typed SYMBOL here although indicator
    // outputs type it STRING.
    return Util::createTable({"symbol"}, std::vector<DATA_TYPE>{DT_SYMBOL}, 0, 1);
}

}  // namespace qrn::BacktestPlugin
