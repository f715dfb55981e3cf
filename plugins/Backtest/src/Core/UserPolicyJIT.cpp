#include <algorithm>

#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "UserPolicy.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

using Avolt::AvoltValue;

namespace {
const UserCallbackType JIT_SLOT_ORDER[] = {INITIALIZE, FINALIZE, BEFORE_TRADING, AFTER_TRADING,
                                       ON_ORDER,   ON_TRADE, ON_BAR,         ON_SNAPSHOT};

// The cell standing for "no indicator": a BOOL holding the null boolean, not marked null.
AvoltValue noIndicatorCell() {
    AvoltValue cell;
    cell.type = Avolt::BOOL;
    cell.flags = 0;
    cell.payload.bits = 0;
    cell.payload.b = static_cast<char>(-128);
    return cell;
}

AvoltValue counterCell(const ConstantSP& value) {
    AvoltValue cell;
    cell.type = Avolt::COUNTER;
    cell.flags = 0;
    cell.payload.obj = value.get();
    if (value->isNull()) cell.flags |= AvoltValue::NULL_FLAG;
    value->setTemporary(false);
    return cell;
}
}  // namespace

UserPolicyJIT::~UserPolicyJIT() {
    // The bound table goes with the schema: no instance may still wait for its rows.
    barMessageDict.materialise(barCount);
}

void UserPolicyJIT::getFieldsFromTable(const TableSP& table, std::vector<Field>& fields) {
    for (int i = 0; i < table->columns(); ++i) {
        int type = table->getColumnType(i);
        if (type > ARRAY_TYPE_BASE)
            fields.push_back(Field{table->getColumnName(i), static_cast<DATA_TYPE>(type - ARRAY_TYPE_BASE), 1});
        else
            fields.push_back(Field{table->getColumnName(i), static_cast<DATA_TYPE>(type), 0});
    }
}

void UserPolicyJIT::setCallbacks(CallbackMap& callbacks, const ConstantSP& ctx) {
    context = convertDictToJITClassInstance(ctx, contextClass);
    AvoltValue engineCell;
    engineCell.type = Avolt::LONG;
    engineCell.payload.l = engineAddress();
    context->setAttribute(context->getClass()->getAttributeIndex("engine"), engineCell);
    contextValue = counterCell(context);
    tradeDateIndex = 1;
    tradeTimeIndex = 0;
    barTimeIndex = 2;
    for (UserCallbackType kind : JIT_SLOT_ORDER) {
        const FunctionDefSP& fn = callbacks.at(kind);
        if (fn.isNull()) continue;
        slots[kind] = getJITVersionFunction(fn, callbackNames.at(kind));
        functions.push_back(fn);
    }
}

void UserPolicyJIT::setTradeDate(int date) { context->getAttributeRef(tradeDateIndex).payload.i = date; }
void UserPolicyJIT::setTradeTime(long long timestamp) { context->getAttributeRef(tradeTimeIndex).payload.l = timestamp; }
void UserPolicyJIT::setBarTime(long long timestamp) { context->getAttributeRef(barTimeIndex).payload.l = timestamp; }

void UserPolicyJIT::callLifecycle(Heap* h, UserCallbackType kind) {
    if (!slots[kind]) return;
    slots[kind](reinterpret_cast<char*>(&result), h, reinterpret_cast<char*>(&contextValue), 1);
}

void UserPolicyJIT::finalize(Heap* h) {
    callLifecycle(h, FINALIZE);
    dropIndicators(h);
}

void UserPolicyJIT::callWithContext(Heap* h, UserCallbackType kind, const ConstantSP& value) {
    if (!slots[kind]) return;
    AvoltValue cells[2] = {contextValue, AvoltValue()};
    constantToAvoltValue(value, cells[1], false);
    AvoltValue local;
    slots[kind](reinterpret_cast<char*>(&local), h, reinterpret_cast<char*>(cells), 2);
}

void UserPolicyJIT::prepareTable(Heap* h, const TableSP& table, bool) {
    std::vector<Field> fields;
    getFieldsFromTable(table, fields);
    // Tables of the same columns keep the classes: instances and member look-ups carry over.
    auto same = [](const Field& x, const Field& y) { return x.name == y.name && x.type == y.type && x.isArray == y.isArray; };
    const std::vector<Field>& had = barSchema.getFields();
    if (had.size() != fields.size() || !std::equal(fields.begin(), fields.end(), had.begin(), same)) {
        barSchema.setFields(fields, "bar");
        snapshotSchema.setFields(fields, "snapshot");
    }
    quotationTable = table;
    // Crypto rows lead with contractType: step dictionaries are keyed by the symbol column.
    barSymbolIndex = std::max(0, table->getColumnIndex("symbol"));
    // A step left unfinished by the last table reads its rows before the schema lets that table go.
    barMessageDict.materialise(barCount);
    barSchema.setTable(table);
    snapshotSchema.setTable(table);
    computeBatchIndicators(h, table);
}

void UserPolicyJIT::selectRows(const ConstantSP& rows, const ConstantSP& indicatorRows, bool isBar, IndicatorType) {
    const Vector* rowVector = static_cast<const Vector*>(rows.get());
    int n = rows->size();
    if (isBar) {
        // A bar's fields are read from its row on first use: strategies mostly read few of a step's bars.
        barSchema.getInstances(barMessageDict.take(barCount, n, barSchema.getJitClass()), barCount, rowVector, true);
        barCount += n;
    } else {
        snapshotSchema.getInstances(snapshotMessageList.take(snapshotCount, n, snapshotSchema.getJitClass()),
                                    snapshotCount, rowVector);
        snapshotCount += n;
    }
    const std::shared_ptr<Indicator>& indicator = isBar ? barIndicator : snapshotIndicator;
    if (indicator) feedIndicator(indicator, quotationTable, indicatorRows.isNull() ? rows : indicatorRows, false);
}

void UserPolicyJIT::callPerRow(Heap* h, UserCallbackType kind, Schema& schema, const TableSP& rows,
                               const TableSP& indicators, QuorinClassSP* indicatorClass,
                               std::vector<JITInstanceSP>* indicatorInstances) {
    if (!slots[kind] || rows.isNull() || rows->size() == 0) return;
    bool indicated = !indicators.isNull() && indicatorClass != nullptr && indicatorInstances != nullptr;
    if (indicated) convertEngineTableToDictOfClass(indicators, *indicatorInstances, *indicatorClass);
    // The schema reads whole columns: a view of the rows becomes a table of its own.
    schema.setTable(rows->getValue().getAs<Table>());
    std::vector<JITInstanceSP> instances;
    VectorSP all = Util::createIndexVector(0, rows->size());
    schema.getInstances(instances, 0, all.get());
    for (int i = 0; i < rows->size(); ++i) {
        setupArguments();
        constantToAvoltValue(instances[i], arguments[1], false);
        if (indicated) constantToAvoltValue((*indicatorInstances)[i], arguments[2], false);
        AvoltValue local;
        slots[kind](reinterpret_cast<char*>(&local), h, reinterpret_cast<char*>(arguments), 3);
    }
}

void UserPolicyJIT::callEntry(Heap* h, AvoltJitFuncPtr entry, const ConstantSP& message, const ConstantSP& indicator) {
    if (!entry) return;
    setupArguments();
    arguments[1] = counterCell(message);
    if (!indicator.isNull()) constantToAvoltValue(indicator, arguments[2], false);
    AvoltValue local;
    entry(reinterpret_cast<char*>(&local), h, reinterpret_cast<char*>(arguments), 3);
}

void UserPolicyJIT::callDueTimers(Heap* h, const ConstantSP& message, const ConstantSP& indicators) {
    // Timers have no compiled entry: they run interpreted, over the same instances.
    std::vector<ConstantSP> args{context, message, indicators.isNull() ? ConstantSP(new Void()) : indicators};
    for (const FunctionDefSP& timer : dueTimers)
        if (!timer.isNull()) timer->call(h, args);
}

void UserPolicyJIT::setupArguments() {
    arguments[0] = contextValue;
    arguments[1] = AvoltValue();
    arguments[2] = noIndicatorCell();
}

namespace {
// Settles a step's bar instances when the callback ends, also by an error: the strategy's
// references are gone by then, its kept ones counted.
struct SettleJitBars {
    StepInstances& list;
    const int count;
    ~SettleJitBars() {
        try {
            list.settle(count);
        } catch (...) {  // out of memory reading a row: the callback's own error, if any, goes on
        }
    }
};
}  // namespace

void UserPolicyJIT::onBar(Heap* h, BarMsgDict*, long long timestamp) {
    SettleJitBars settle{barMessageDict, barCount};  // declared first: it runs after the locals below went
    bool hasDue = collectDueTimers(timestamp, true);
    setupArguments();
    DictionarySP messages = barMessageDict.wrap(barMessageDict.instances(), barCount, barSymbolIndex);
    constantToAvoltValue(messages, arguments[1], false);
    ConstantSP indicators;  // keeps the indicator cell's dictionary alive through the call
    if (barIndicator) {
        TableSP table = stepIndicatorRows(*barIndicator);
        // One indicator row per quotation row: a symbol twice in a step is kept once, its later row.
        if ((table.isNull() ? 0 : table->size()) != barCount)
            throw RuntimeException(PREFIX + "Compute indicator failed.");
        appendRealtimeTable(barIndicator->realtimeTable, table);
        indicators = barIndicatorDict.fill(table, barIndicator->jitClass);
        constantToAvoltValue(indicators, arguments[2], false);
    }
    if (hasDue) callDueTimers(h, messages, indicators);
    AvoltValue local;
    if (slots[ON_BAR]) slots[ON_BAR](reinterpret_cast<char*>(&local), h, reinterpret_cast<char*>(arguments), 3);
    barCount = 0;
    if (barIndicator) endIndicatorStep(*barIndicator);
}

void UserPolicyJIT::onSnapshot(Heap* h, SnapshotMsgDict*, bool, long long timestamp) {
    bool hasDue = collectDueTimers(timestamp, false);
    setupArguments();
    if (snapshotIndicator) {
        TableSP table = stepIndicatorRows(*snapshotIndicator);
        int indicatorRows = table.isNull() ? 0 : table->size();
        if (indicatorRows != snapshotCount)
            throw RuntimeException(PREFIX + "Compute indicator failed. msg size: " + std::to_string(snapshotCount) +
                                   ", indicator size " + std::to_string(indicatorRows));
        appendRealtimeTable(snapshotIndicator->realtimeTable, table);
        fillInstanceRows(table, snapshotIndicatorList.take(0, indicatorRows, snapshotIndicator->jitClass));
    }
    const std::vector<JITInstanceSP>& messages = snapshotMessageList.instances();
    const std::vector<JITInstanceSP>& indicators = snapshotIndicatorList.instances();
    // Each due timer over every message of the step, or right before each message's callback.
    if (hasDue && !timersPerMessage)
        for (const FunctionDefSP& timer : dueTimers) {
            if (timer.isNull()) continue;
            for (int i = 0; i < snapshotCount; ++i) {
                std::vector<ConstantSP> args{context, messages[i],
                                             snapshotIndicator ? ConstantSP(indicators[i]) : ConstantSP(new Void())};
                timer->call(h, args);
            }
        }
    for (int i = 0; i < snapshotCount; ++i) {
        if (hasDue && timersPerMessage)
            callDueTimers(h, messages[i], snapshotIndicator ? ConstantSP(indicators[i]) : ConstantSP());
        arguments[1] = counterCell(messages[i]);
        if (snapshotIndicator) constantToAvoltValue(indicators[i], arguments[2], false);
        AvoltValue local;
        if (slots[ON_SNAPSHOT])
            slots[ON_SNAPSHOT](reinterpret_cast<char*>(&local), h, reinterpret_cast<char*>(arguments), 3);
    }
    snapshotCount = 0;
    if (snapshotIndicator) endIndicatorStep(*snapshotIndicator);
}

void UserPolicyJIT::onSnapshotBar(Heap* h, const TableSP& bars) {
    int n = bars->size();
    if (n == 0) return;
    setupArguments();
    // The bar class is the quotation's: its columns are found by name in the bar rows.
    barMessageDict.materialise(barCount);
    barSchema.setTable(bars);
    VectorSP rows = Util::createIndexVector(0, n);
    barSchema.getInstances(barMessageDict.take(0, n, barSchema.getJitClass()), 0, rows.get());
    DictionarySP messages = barMessageDict.wrap(barMessageDict.instances(), n, barSymbolIndex);
    constantToAvoltValue(messages, arguments[1], false);
    ConstantSP indicators;  // keeps the indicator cell's dictionary alive through the call
    TableSP output;
    if (snapshotBarIndicator) {
        feedIndicator(snapshotBarIndicator, bars, ConstantSP(), false);
        output = snapshotBarIndicator->outputTable;
        if (output.isNull() || output->size() != n) throw RuntimeException(PREFIX + "Compute indicator failed.");
        appendRealtimeTable(snapshotBarIndicator->realtimeTable, output);
        indicators = convertEngineOutputTableToDictOfClass(output, snapshotBarIndicator->jitClass);
        constantToAvoltValue(indicators, arguments[2], false);
    }
    AvoltValue local;
    if (slots[ON_BAR]) slots[ON_BAR](reinterpret_cast<char*>(&local), h, reinterpret_cast<char*>(arguments), 3);
    if (!output.isNull()) output->clear();
    // The quotation table again for the snapshot steps that follow.
    if (!quotationTable.isNull()) barSchema.setTable(quotationTable);
}

void UserPolicyJIT::setIndicator(const ConstantSP& streamEngine, const TableSP& outputTable,
                                 const IndicatorComputation& computation, IndicatorType type,
                                 const std::string& streamEngineName, const TableSP& realtimeTable,
                                 const std::string& kind) {
    std::shared_ptr<Indicator> indicator =
        makeIndicator(streamEngine, outputTable, computation, streamEngineName, realtimeTable, kind);
    std::vector<Field> fields;
    for (int i = 0; i < outputTable->columns(); ++i)
        fields.push_back(Field{outputTable->getColumnName(i), outputTable->getColumnType(i), 0});
    const char* name = type == BAR_INDICATOR ? "kline" : type == SNAPSHOT_INDICATOR ? "snapshot" : "";
    indicator->jitClass = createJitClass(fields, name);
    storeIndicator(type, std::move(indicator));
}

}  // namespace qrn::BacktestPlugin
