/*
 * UserPolicy holds up to three indicators (bar, snapshot and snapshot bar) and the timers shared
 * by callback flavours; UserPolicyInterpreter runs script callbacks. For each quotation table,
 * prepareTable sets up a step view and computes batch indicators over the whole table. Each step
 * then selects its rows into that view and feeds the matching indicator. saveRows copies the step
 * when it carries on into the next table. onBar, onSnapshot and onSnapshotBar run due timers and
 * the callback with context, messages and indicator rows, then reset the per-step state. A batch
 * indicator reads rows of precomputed results, while a stream indicator gets rows appended to its
 * engine table and is read from its output table.
 */
#include "UserPolicy.h"

#include <algorithm>

#include "BacktestTableUtil.h"
#include "PluginTypeUtils.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "StreamEngineManager.h"
#include "Table.h"
#include "Util.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {
// setCallbacks copies exactly these eight kinds into slots; a kind not listed here never reaches a
// slot.
const UserCallbackType SLOT_ORDER[] = {INITIALIZE, FINALIZE, BEFORE_TRADING, AFTER_TRADING,
                                       ON_ORDER,   ON_TRADE, ON_BAR,         ON_SNAPSHOT};

// A Void stands for an absent argument, such as a missing context or indicator.
ConstantSP nothing() { return new Void(); }

// A null handle gives an empty TableSP instead of going through getAs.
TableSP asTable(const ConstantSP& v) { return v.isNull() ? TableSP() : v.getAs<Table>(); }

// Whether `rows` (INT positions) are first, first + 1, ..., first + count - 1.
bool consecutiveRows(const ConstantSP& rows, int& first, int& count) {
    // Null, non-vector, non-INT or empty input gives false. Rows are read in chunks of BUF_SIZE,
    // so [5,6,7] gives first 5, count 3 and true, while [5,7] fails at the second position. count
    // and first may be written even when the result is false.
    if (rows.isNull() || !rows->isVector() || rows->getType() != DT_INT || rows->size() == 0) return false;
    count = rows->size();
    int buffer[Util::BUF_SIZE];
    for (int start = 0; start < count; start += Util::BUF_SIZE) {
        int n = std::min(Util::BUF_SIZE, count - start);
        const int* p = rows->getIntConst(start, n, buffer);
        if (start == 0) first = p[0];
        for (int i = 0; i < n; ++i)
            if (p[i] != first + start + i) return false;
    }
    return true;
}

// An empty vector gives false, and a single row gives true. [3,4,5] passes, while [3,5] fails at i
// = 1.
bool consecutiveRows(const std::vector<int>& rows) {
    for (size_t i = 1; i < rows.size(); ++i)
        if (rows[i] != rows[0] + static_cast<int>(i)) return false;
    return !rows.empty();
}
}  // namespace

// ---- shared by both flavours

// The heap of the last call may belong to a session already freed (the script ended first).
UserPolicy::~UserPolicy() { dropIndicators(nullptr); }

std::shared_ptr<Indicator> UserPolicy::makeIndicator(const ConstantSP& streamEngine, const TableSP& outputTable,
                                                     const IndicatorComputation& computation,
                                                     const std::string& streamEngineName,
                                                     const TableSP& realtimeTable, const std::string& kind) const {
    auto indicator = std::make_shared<Indicator>();
    indicator->batch = computation.batch;
    indicator->streamEngine = streamEngine;
    indicator->outputTable = outputTable;
    indicator->streamEngineName = streamEngineName;
    indicator->realtimeTable = realtimeTable;
    indicator->kind = kind;
    indicator->computation = computation;
    return indicator;
}

// The snapshot type always maps to the snapshot slot. Any other type maps to the snapshot-bar slot
// when the kind is "snapshot_kline", and to the bar slot otherwise.
std::shared_ptr<Indicator>& UserPolicy::slotOf(IndicatorType type, const std::string& kind) {
    if (type == SNAPSHOT_INDICATOR) return snapshotIndicator;
    return kind == "snapshot_kline" ? snapshotBarIndicator : barIndicator;
}

// Types other than bar and snapshot store nothing, so the new indicator is released here.
// Otherwise it replaces whatever indicator was in its slot.
void UserPolicy::storeIndicator(IndicatorType type, std::shared_ptr<Indicator> indicator) {
    if (type != BAR_INDICATOR && type != SNAPSHOT_INDICATOR) return;
    std::shared_ptr<Indicator>& slot = slotOf(type, indicator->kind);
    slot = std::move(indicator);
}

void UserPolicy::setIndicator(const ConstantSP& streamEngine, const TableSP& outputTable,
                              const IndicatorComputation& computation, IndicatorType type,
                              const std::string& streamEngineName, const TableSP& realtimeTable,
                              const std::string& kind) {
    storeIndicator(type, makeIndicator(streamEngine, outputTable, computation, streamEngineName, realtimeTable, kind));
}

// Only slots that hold an indicator and were given a table are checked. The bar slot is checked
// only for kind "kline".
void UserPolicy::checkRealtimeIndicatorTables(const TableSP& snapshot, const TableSP& kline,
                                              const TableSP& snapshotKline) const {
    if (snapshotIndicator && !snapshot.isNull())
        checkRealtimeTableSchema(snapshot, snapshotIndicator->outputTable, "snapshot", false);
    if (barIndicator && barIndicator->kind == "kline" && !kline.isNull())
        checkRealtimeTableSchema(kline, barIndicator->outputTable, "kline", false);
    if (snapshotBarIndicator && !snapshotKline.isNull())
        checkRealtimeTableSchema(snapshotKline, snapshotBarIndicator->outputTable, "snapshot_kline", false);
}

void UserPolicy::setRealtimeIndicatorTable(const TableSP& snapshot, const TableSP& kline, const TableSP& snapshotKline) {
    // All checked before any is bound: a refused table leaves every indicator its own.
    checkRealtimeIndicatorTables(snapshot, kline, snapshotKline);
    if (snapshotIndicator && !snapshot.isNull()) snapshotIndicator->realtimeTable = snapshot;
    if (barIndicator && barIndicator->kind == "kline" && !kline.isNull()) barIndicator->realtimeTable = kline;
    if (snapshotBarIndicator && !snapshotKline.isNull()) snapshotBarIndicator->realtimeTable = snapshotKline;
}

// By name in the process-wide registry: no session is needed, so this holds at exit too.
void UserPolicy::dropIndicators(Heap*) {
    // Batch indicators have no engine, so they are kept. A stream indicator's engine is removed by
    // name, and any error is swallowed so that each slot is still reset and the destructor cannot
    // throw.
    for (std::shared_ptr<Indicator>* slot : {&barIndicator, &snapshotIndicator, &snapshotBarIndicator}) {
        if (!*slot || (*slot)->batch) continue;
        try {
            StreamEngineManager::instance()->remove((*slot)->streamEngineName);
        } catch (const std::exception&) {
        }
        slot->reset();
    }
}

// A missing slot gets a local idle computation, so the batch function always receives two
// references; whatever it writes there is discarded. batchCompute, when set, replaces the default
// batch function.
void UserPolicy::computeBatchIndicators(Heap* h, const TableSP& table) {
    IndicatorComputation idleSnapshot, idleBar;
    IndicatorComputation& snapshot = snapshotIndicator ? snapshotIndicator->computation : idleSnapshot;
    IndicatorComputation& bar = barIndicator ? barIndicator->computation : idleBar;
    if (batchCompute)
        batchCompute(h, table, snapshot, bar);
    else
        batchComputeIndicator(h, table, snapshot, bar);
}

// In batch mode, currentRows is a view of the precomputed resultTable selecting rows, created once
// and then reset for each step. The gather flag is not read. In stream mode, the engine must be a
// table. Null rows send the whole quotation table.
void UserPolicy::feedIndicator(const std::shared_ptr<Indicator>& indicator, const TableSP& quotations,
                               const ConstantSP& rows, bool gather) {
    if (indicator->batch) {
        IndicatorComputation& c = indicator->computation;
        if (c.currentRows.isNull())
            c.currentRows = new SubTable(c.resultTable, rows);
        else
            c.currentRows->reset(rows);
        // A step begun in an earlier table: its rows there come first.
        if (!indicator->stepRows.isNull()) appendTable(indicator->stepRows, c.currentRows);
        return;
    }
    TableSP engineTable = asTable(indicator->streamEngine);
    if (engineTable.isNull()) throw RuntimeException(PREFIX + "The indicator's stream engine takes no rows.");
    if (rows.isNull()) return appendTable(engineTable, quotations);
    // A step's consecutive rows reach the engine as windows on the columns, not gathered copies.
    int first = 0, count = 0;
    appendTable(engineTable, consecutiveRows(rows, first, count) ? indicatorInput(quotations, first, count)
                                                                 : TableSP(new SubTable(quotations, rows)));
}

// The cached view is reset in place only while nothing else holds it (reference count 1) and it
// views the same table. Otherwise a new view is made, so rows already passed on are never changed.
TableSP UserPolicy::indicatorInput(const TableSP& quotations, int first, int count) {
    ObjectPtr<SubTable>& view = indicatorRowsView;
    if (!view.isNull() && view->getRefCount() == 1 && view->getSource().get() == quotations.get())
        view->reset(first, count);
    else
        view = new SubTable(quotations, first, count);
    return view;
}

// ---- interpreted flavour

UserPolicyInterpreter::~UserPolicyInterpreter() = default;

// args[0] is the context, or a Void when there is none. A dictionary context gains an "engine"
// entry holding engineAddress(). slots are filled before the check, and the check throws only when
// neither onBar nor onSnapshot is given.
void UserPolicyInterpreter::setCallbacks(CallbackMap& callbacks, const ConstantSP& ctx) {
    context = ctx;
    args.assign(1, context.isNull() ? nothing() : context);
    if (!context.isNull() && context->isDictionary()) {
        context->set(new String("engine"), new Long(engineAddress()));
    }
    for (UserCallbackType kind : SLOT_ORDER) slots[kind] = callbacks[kind];
    if (slots[ON_BAR].isNull() && slots[ON_SNAPSHOT].isNull())
        throw IllegalArgumentException("setCallbacks", PREFIX + "onBar and onSnaphot are both null");
}

void UserPolicyInterpreter::setTradeDate(int date) {
    writeContextDate(context, "tradeDate", date, tradeDateSlot);
}

void UserPolicyInterpreter::setTradeTime(long long timestamp) {
    writeContextTime(context, "tradeTime", timestamp, tradeTimeSlot);
}

void UserPolicyInterpreter::setBarTime(long long timestamp) {
    writeContextTime(context, "barTime", timestamp, barTimeSlot);
}

// Lifecycle callbacks get only the context, so any step arguments left in args are trimmed first.
void UserPolicyInterpreter::callLifecycle(Heap* h, UserCallbackType kind) {
    if (slots[kind].isNull()) return;
    args.resize(1);
    slots[kind]->call(h, args);
}

void UserPolicyInterpreter::finalize(Heap* h) {
    callLifecycle(h, FINALIZE);
    dropIndicators(h);
}

// A separate argument vector leaves args, and the step state it carries, untouched.
void UserPolicyInterpreter::callWithContext(Heap* h, UserCallbackType kind, const ConstantSP& value) {
    if (slots[kind].isNull()) return;
    std::vector<ConstantSP> callArgs{args.empty() ? nothing() : args[0], value};
    slots[kind]->call(h, callArgs);
}

// The step view starts as an empty range of the new table, and each step resets it. Batch
// indicators are computed here once for the whole table.
void UserPolicyInterpreter::prepareTable(Heap* h, const TableSP& table, bool) {
    quotationTable = table;
    stepTable = new SubTable(table, 0, 0);
    computeBatchIndicators(h, table);
}

void UserPolicy::selectStepRows(const std::vector<int>& rows, bool isBar, IndicatorType type) {
    selectRows(rowVector(rows), ConstantSP(), isBar, type);
}

// An indicator of this type needs a position vector to feed it, and a non-consecutive run needs
// one for the view. Either case takes the general path.
void UserPolicyInterpreter::selectStepRows(const std::vector<int>& rows, bool isBar, IndicatorType type) {
    // The usual step, a run of rows no indicator reads, is a range view made without a vector of positions.
    const std::shared_ptr<Indicator>& indicator = type == BAR_INDICATOR ? barIndicator : snapshotIndicator;
    if (indicator || !consecutiveRows(rows)) {
        UserPolicy::selectStepRows(rows, isBar, type);
        return;
    }
    // rows is not empty here, because consecutiveRows returns false for an empty vector.
    stepTable->reset(rows.front(), static_cast<int>(rows.size()));
    if (!savedRows.isNull()) appendTable(savedRows, stepTable);
}

void UserPolicyInterpreter::selectRows(const ConstantSP& rows, const ConstantSP& indicatorRows, bool,
                                       IndicatorType type) {
    // A run of consecutive rows (the usual step) is a range view: its columns are windows, not copies.
    int first = 0, count = 0;
    if (consecutiveRows(rows, first, count))
        stepTable->reset(first, count);
    else
        stepTable->reset(rows);
    // When an earlier table left rows, this step's rows are added to them, so savedRows holds the
    // whole step.
    if (!savedRows.isNull()) appendTable(savedRows, stepTable);
    const std::shared_ptr<Indicator>& indicator = type == BAR_INDICATOR ? barIndicator : snapshotIndicator;
    if (!indicator) return;
    // Explicit indicator rows take precedence; otherwise the indicator reads the step's own rows.
    feedIndicator(indicator, quotationTable, indicatorRows.isNull() ? rows : indicatorRows, true);
}

void UserPolicyInterpreter::saveRows() {
    // Rows kept from earlier tables hold the step's selection already (selectRows appended it).
    if (savedRows.isNull()) {
        savedRows = getEmptyQuotationSchema(quotationTable);
        appendTable(savedRows, stepTable);
    }
    keepBatchRows();
}

// Each batch indicator whose step has not yet been kept gets a copy of its currentRows in a fresh
// table of the result schema. The copy outlives currentRows, which the next feed resets to other
// rows. A stream indicator, or one with no result table, is skipped.
void UserPolicy::keepBatchRows() {
    for (std::shared_ptr<Indicator>* slot : {&barIndicator, &snapshotIndicator}) {
        Indicator* indicator = slot->get();
        if (indicator == nullptr || !indicator->batch || !indicator->stepRows.isNull()) continue;
        IndicatorComputation& c = indicator->computation;
        if (c.resultTable.isNull()) continue;
        indicator->stepRows = getEmptyQuotationSchema(c.resultTable);
        if (!c.currentRows.isNull()) appendTable(indicator->stepRows, c.currentRows);
    }
}

// A stream indicator is read from its output table. A batch indicator is read from the kept rows
// when its step spans tables, and from the current view otherwise.
TableSP UserPolicy::stepIndicatorRows(const Indicator& indicator) const {
    if (!indicator.batch) return indicator.outputTable;
    return indicator.stepRows.isNull() ? TableSP(indicator.computation.currentRows) : indicator.stepRows;
}

// Ends the step: a batch indicator drops its kept rows, and a stream indicator empties its output
// so the next step's rows are not mixed in.
void UserPolicy::endIndicatorStep(Indicator& indicator) {
    if (indicator.batch)
        indicator.stepRows = TableSP();
    else if (!indicator.outputTable.isNull())
        indicator.outputTable->clear();
}

void UserPolicyInterpreter::onBar(Heap* h, BarMsgDict* bars, long long timestamp) {
    onQuotation(h, slots[ON_BAR], barIndicator, bars, false, timestamp, true);
}

void UserPolicyInterpreter::onSnapshot(Heap* h, SnapshotMsgDict* snapshots, bool perMessage, long long timestamp) {
    onQuotation(h, slots[ON_SNAPSHOT], snapshotIndicator, snapshots, perMessage, timestamp, false);
}

// An empty bar table does nothing. The indicator is fed the whole bar table and must give exactly
// one output row per bar. Afterwards args go back to the context alone, and the output is cleared
// so the next feed starts empty.
void UserPolicyInterpreter::onSnapshotBar(Heap* h, const TableSP& bars) {
    if (bars->size() == 0) return;
    // The bars are rows of the quotation: the table itself, or symbol -> row dictionary.
    args.resize(3);
    args[1] = msgAsTable ? ConstantSP(bars) : snapshotBarRows.fill(bars);
    args[2] = nothing();
    TableSP output;
    if (snapshotBarIndicator) {
        feedIndicator(snapshotBarIndicator, bars, ConstantSP(), false);
        output = snapshotBarIndicator->outputTable;
        if (output.isNull() || output->size() != bars->size())
            throw RuntimeException(PREFIX + "Compute indicator failed.");
        appendRealtimeTable(snapshotBarIndicator->realtimeTable, output);
        args[2] = msgAsTable ? ConstantSP(output) : indicatorRows.fill(output);
    }
    if (!slots[ON_BAR].isNull()) slots[ON_BAR]->call(h, args);
    args.resize(1);
    snapshotBarRows.keepRows();
    if (!output.isNull()) {
        indicatorRows.keepRows();
        output->clear();
    }
}

// A zero timestamp means no timers. With day frequency, the date callback is due on every call of
// a listed day. Otherwise, for the day's entries, a bar fires on an exact time-of-day match and a
// snapshot fires once the time has passed; either way the entry is then deactivated, so it fires
// once. For example, at day 2 plus 34200000 ms, an entry at 34200000 fires for a bar, but for a
// snapshot only at a later time.
bool UserPolicy::collectDueTimers(long long timestamp, bool isBar) {
    if (timestamp == 0) return false;
    dueTimers.clear();
    int day = static_cast<int>(timestamp / MS_PER_DAY);
    if (onTimeData.isDayFrequency) {
        if (onTimeData.dates.count(day)) dueTimers.push_back(onTimeData.dateCallback);
    } else {
        auto it = onTimeData.schedule.find(day);
        if (it != onTimeData.schedule.end()) {
            long long time = timestamp - day * MS_PER_DAY;
            for (OnTimeInfo& entry : it->second) {
                if (!entry.active) continue;
                if (isBar ? time == entry.timeOfDay : time > entry.timeOfDay) {
                    dueTimers.push_back(entry.callback);
                    entry.active = false;
                }
            }
        }
    }
    return !dueTimers.empty();
}

// Timers run before the callback with the same args; null entries are skipped.
void UserPolicyInterpreter::callTimersAndCallback(Heap* h, const FunctionDefSP& callback, bool hasDue) {
    if (hasDue)
        for (const FunctionDefSP& timer : dueTimers) {
            if (timer.isNull()) continue;
            timer->call(h, args);
        }
    if (callback.isNull()) return;
    callback->call(h, args);
}

void UserPolicyInterpreter::onQuotation(Heap* h, const FunctionDefSP& callback,
                                        const std::shared_ptr<Indicator>& indicator, MsgDict* messages,
                                        bool perMessage, long long timestamp, bool isBar) {
    bool hasDue = collectDueTimers(timestamp, isBar);
    // When the step carried on across tables, the saved copy holds all of its rows; otherwise the
    // step view does.
    TableSP messageTable = savedRows.isNull() ? TableSP(stepTable) : savedRows;
    args.resize(3);
    args[1] = msgAsTable ? ConstantSP(messageTable) : nothing();
    args[2] = indicatorArgument.isNull() ? nothing() : indicatorArgument;
    TableSP indicatorTable;
    if (indicator) {
        indicatorTable = stepIndicatorRows(*indicator);
        // The indicator must have exactly one row per message row, so the two can be paired by
        // index.
        int messageRows = messageTable.isNull() ? 0 : messageTable->size();
        int indicatorRows = indicatorTable.isNull() ? 0 : indicatorTable->size();
        if (indicatorRows != messageRows)
            throw RuntimeException(PREFIX + "Compute indicator failed. msg size: " + std::to_string(messageRows) +
                                   ", indicator size " + std::to_string(indicatorRows));
        if (msgAsTable) args[2] = indicatorTable;
        appendRealtimeTable(indicator->realtimeTable, indicatorTable);
    }

    // The indicator row for message i comes from the indicator table when there is an indicator.
    // Otherwise it comes from indicatorMessages, when one exists at that index.
    auto setMessage = [&](int i) {
        args[1] = messages->messages[i];
        if (indicator)
            args[2] = indicatorTable->get(i);
        else if (i < static_cast<int>(indicatorMessages.size()))
            args[2] = indicatorMessages[i];
    };
    // A snapshot timer runs once per row of its step, however onSnapshot takes the step; the
    // option engine's caller runs it right before each message's callback instead.
    bool timersPerRow = hasDue && !isBar && !timersPerMessage && messages && !msgAsTable;
    if (timersPerRow) {
        // setMessage overwrites args[2], so the step-level value is kept and restored after the
        // per-row timer runs.
        ConstantSP stepIndicators = args[2];
        for (const FunctionDefSP& timer : dueTimers) {
            if (timer.isNull()) continue;
            for (int i = 0; i < messages->count; ++i) {
                setMessage(i);
                timer->call(h, args);
            }
        }
        args[2] = stepIndicators;
    }

    // Due timers run before the callback, with its arguments, in every mode.
    if (msgAsTable) {
        callTimersAndCallback(h, callback, hasDue);
    } else if (perMessage && messages) {
        for (int i = 0; i < messages->count; ++i) {
            setMessage(i);
            callTimersAndCallback(h, callback, hasDue && timersPerMessage);
        }
        messages->count = 0;
    } else {
        if (indicator) args[2] = indicatorRows.fill(indicatorTable);
        args[1] = messages ? ConstantSP(messages->getWrapperDict(true)) : messageRows.fill(messageTable);
        callTimersAndCallback(h, callback, hasDue && !timersPerRow);
    }

    // The step's state is reset: args go back to the context, the saved rows are dropped so the
    // next step starts fresh, and the indicator's step is ended.
    args.resize(1);
    savedRows = TableSP();
    messageRows.keepRows();
    if (indicator) {
        indicatorRows.keepRows();
        endIndicatorStep(*indicator);
    }
}

}  // namespace qrn::BacktestPlugin
