// The strategy-callback callers. A UserPolicy stands between one backtest
// engine and the user's callbacks: the interpreted flavour calls the script
// functions with dictionaries or tables, the JIT flavour calls their native
// entries with JIT instances. Both hold the engine's indicator subscriptions
// and onTimer schedule. All calls run on the engine's thread under its lock.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestEngineConstants.h"
#include "BacktestJit.h"
#include "BacktestTableUtil.h"
#include "MarketDataInterfaces.h"
#include "OnTimeData.h"
#include "PluginTypeUtils.h"
#include "Schema.h"

namespace qrn::BacktestPlugin {

class BacktestEngine;

enum IndicatorType : int {
    BAR_INDICATOR = 0,       // kinds "kline" and "snapshot_kline" (the latter in its own slot)
    SNAPSHOT_INDICATOR = 1,  // kind "snapshot"
};

struct Indicator {
    bool batch = false;  // computed over the quotation history instead of by a stream engine
    ConstantSP streamEngine;
    std::string streamEngineName;
    TableSP outputTable;    // the stream engine's rows of the current step
    TableSP stepRows;       // batch: rows gathered since saveRows
    TableSP realtimeTable;  // the user's real-time output, or empty
    IndicatorComputation computation;
    std::string kind;
    QuorinClassSP jitClass;  // JIT flavour only
};

typedef std::unordered_map<UserCallbackType, FunctionDefSP> CallbackMap;

class UserPolicy {
public:
    explicit UserPolicy(BacktestEngine* engine) : engine(engine) {}
    // Drops the stream indicators.
    virtual ~UserPolicy();

    virtual ConstantSP getContext() = 0;
    virtual void setTradeDate(int date) = 0;
    virtual void setTradeTime(long long timestamp) = 0;
    virtual void setBarTime(long long timestamp) = 0;
    // Once per appended quotation table; recomputes batch indicators over it.
    virtual void prepareTable(Heap* heap, const TableSP& table, bool flag) = 0;
    // The rows (INT positions in the table) of a step; indicatorRows empty means the same rows.
    virtual void selectRows(const ConstantSP& rows, const ConstantSP& indicatorRows, bool isBar, IndicatorType type) = 0;
    // The same for a step's rows as the walk keeps them (positions, in the order they came).
    virtual void selectStepRows(const std::vector<int>& rows, bool isBar, IndicatorType type);
    // The rows selected from now on outlive the current quotation table.
    virtual void saveRows() = 0;
    virtual void setCallbacks(CallbackMap& callbacks, const ConstantSP& context) = 0;
    virtual void setRealtimeIndicatorTable(const TableSP& snapshot, const TableSP& kline, const TableSP& snapshotKline);
    // The checks of setRealtimeIndicatorTable alone: a table of another layout is refused, none is bound.
    void checkRealtimeIndicatorTables(const TableSP& snapshot, const TableSP& kline,
                                      const TableSP& snapshotKline) const;
    // Set by an engine with batch indicators of its own besides these two: computes them all at each
    // table; empty: the bar and snapshot ones alone.
    std::function<void(Heap*, const TableSP&, IndicatorComputation& snapshot, IndicatorComputation& bar)> batchCompute;
    virtual void setIndicator(const ConstantSP& streamEngine, const TableSP& outputTable,
                              const IndicatorComputation& computation, IndicatorType type,
                              const std::string& streamEngineName, const TableSP& realtimeTable,
                              const std::string& kind);
    virtual void setFields(std::vector<Field>&, std::vector<Field>&, std::vector<Field>&, std::vector<Field>&) {}
    virtual void initialize(Heap* heap) = 0;
    virtual void finalize(Heap* heap) = 0;
    virtual void beforeTrade(Heap* heap) = 0;
    virtual void afterTrade(Heap* heap) = 0;
    virtual void onOrder(Heap* heap, const ConstantSP& order) = 0;
    virtual void onTrade(Heap* heap, const ConstantSP& trade) = 0;
    virtual void onBar(Heap* heap, BarMsgDict* bars, long long timestamp) = 0;
    virtual void onSnapshot(Heap* heap, SnapshotMsgDict* snapshots, bool perMessage, long long timestamp) = 0;
    // onBar with bars built from snapshots: one row per symbol, its latest snapshot of the bar.
    virtual void onSnapshotBar(Heap* heap, const TableSP& bars) = 0;

    // Drops the stream engines of the indicators; never throws.
    void dropIndicators(Heap* heap);

    Heap* heap = nullptr;  // the heap of the engine's current call
    BacktestEngine* const engine;
    std::shared_ptr<Indicator> barIndicator;
    std::shared_ptr<Indicator> snapshotIndicator;
    // "snapshot_kline": bars built from snapshots have their own, beside a batch "kline" computed
    // over the snapshot rows.
    std::shared_ptr<Indicator> snapshotBarIndicator;
    // The slot an indicator of `type` and `kind` lives in.
    std::shared_ptr<Indicator>& slotOf(IndicatorType type, const std::string& kind);
    // Indicator values an engine computed itself for the next bar or snapshot step (null: none),
    // and for a step whose snapshots are called one by one, the value of each (empty: none).
    ConstantSP indicatorArgument;
    std::vector<ConstantSP> indicatorMessages;
    OnTimeData onTimeData;
    std::vector<FunctionDefSP> dueTimers;
    // A snapshot step called message by message: true runs the due timers right before each
    // message's callback, with that message; false runs each due timer over every message of the
    // step before the step's first callback, as the engines whose steps the core delivers do.
    bool timersPerMessage = false;

protected:
    long long engineAddress() const { return static_cast<long long>(reinterpret_cast<intptr_t>(engine)); }
    std::shared_ptr<Indicator> makeIndicator(const ConstantSP& streamEngine, const TableSP& outputTable,
                                             const IndicatorComputation& computation,
                                             const std::string& streamEngineName, const TableSP& realtimeTable,
                                             const std::string& kind) const;
    void storeIndicator(IndicatorType type, std::shared_ptr<Indicator> indicator);
    void computeBatchIndicators(Heap* heap, const TableSP& table);
    // Batch indicators keep the rows of a step that goes on in the next quotation table.
    void keepBatchRows();
    // The indicator rows of the step, and their release once the callback had them.
    TableSP stepIndicatorRows(const Indicator& indicator) const;
    void endIndicatorStep(Indicator& indicator);
    void feedIndicator(const std::shared_ptr<Indicator>& indicator, const TableSP& quotations,
                       const ConstantSP& rows, bool gather);
    // Collects into dueTimers the onTimer callbacks due at `timestamp` (a bar step fires a timer of
    // its exact time, a snapshot step one of an earlier time); whether any is.
    bool collectDueTimers(long long timestamp, bool isBar);

private:
    // The view of a step's consecutive rows fed to a stream engine, re-pointed step after step
    // while nothing else holds it.
    TableSP indicatorInput(const TableSP& quotations, int first, int count);
    ObjectPtr<SubTable> indicatorRowsView;
};

class UserPolicyInterpreter : public UserPolicy {
public:
    UserPolicyInterpreter(BacktestEngine* engine, bool msgAsTable) : UserPolicy(engine), msgAsTable(msgAsTable) {}
    ~UserPolicyInterpreter() override;

    ConstantSP getContext() override { return context; }
    void setTradeDate(int date) override;
    void setTradeTime(long long timestamp) override;
    void setBarTime(long long timestamp) override;
    void prepareTable(Heap* heap, const TableSP& table, bool flag) override;
    void selectRows(const ConstantSP& rows, const ConstantSP& indicatorRows, bool isBar, IndicatorType type) override;
    void selectStepRows(const std::vector<int>& rows, bool isBar, IndicatorType type) override;
    void saveRows() override;
    void setCallbacks(CallbackMap& callbacks, const ConstantSP& context) override;
    void initialize(Heap* heap) override { callLifecycle(heap, INITIALIZE); }
    void finalize(Heap* heap) override;
    void beforeTrade(Heap* heap) override { callLifecycle(heap, BEFORE_TRADING); }
    void afterTrade(Heap* heap) override { callLifecycle(heap, AFTER_TRADING); }
    void onOrder(Heap* heap, const ConstantSP& order) override { callWithContext(heap, ON_ORDER, order); }
    void onTrade(Heap* heap, const ConstantSP& trade) override { callWithContext(heap, ON_TRADE, trade); }
    void onBar(Heap* heap, BarMsgDict* bars, long long timestamp) override;
    void onSnapshot(Heap* heap, SnapshotMsgDict* snapshots, bool perMessage, long long timestamp) override;
    void onSnapshotBar(Heap* heap, const TableSP& bars) override;

    void onQuotation(Heap* heap, const FunctionDefSP& callback, const std::shared_ptr<Indicator>& indicator,
                     MsgDict* messages, bool perMessage, long long timestamp, bool isBar);

private:
    void callLifecycle(Heap* heap, UserCallbackType kind);
    void callWithContext(Heap* heap, UserCallbackType kind, const ConstantSP& value);
    // The due timers (when `hasDue`), then the callback, all with `args`.
    void callTimersAndCallback(Heap* heap, const FunctionDefSP& callback, bool hasDue);

    FunctionDefSP slots[8];  // by UserCallbackType
    ConstantSP context;
    ContextEntrySlot tradeDateSlot, tradeTimeSlot, barTimeSlot;
    std::vector<ConstantSP> args;
    bool msgAsTable;
    TableSP quotationTable;
    TableSP savedRows;
    ObjectPtr<SubTable> stepTable;
    RowDictionaries indicatorRows;  // the indicators' row dictionaries, refilled at each step
    RowDictionaries messageRows;    // the step's rows when no message dictionary comes with them
    RowDictionaries snapshotBarRows;  // bars built from snapshots, likewise
};

class UserPolicyJIT : public UserPolicy {
public:
    // `contextClass` names the class of the context object the compiled callbacks get.
    UserPolicyJIT(BacktestEngine* engine, std::string contextClass = "Context")
        : UserPolicy(engine), contextClass(std::move(contextClass)) {}
    ~UserPolicyJIT() override;

    ConstantSP getContext() override { return context; }
    void setTradeDate(int date) override;
    void setTradeTime(long long timestamp) override;
    void setBarTime(long long timestamp) override;
    void prepareTable(Heap* heap, const TableSP& table, bool flag) override;
    void selectRows(const ConstantSP& rows, const ConstantSP& indicatorRows, bool isBar, IndicatorType type) override;
    void saveRows() override { keepBatchRows(); }
    void setCallbacks(CallbackMap& callbacks, const ConstantSP& context) override;
    void setIndicator(const ConstantSP& streamEngine, const TableSP& outputTable,
                      const IndicatorComputation& computation, IndicatorType type,
                      const std::string& streamEngineName, const TableSP& realtimeTable,
                      const std::string& kind) override;
    void initialize(Heap* heap) override { callLifecycle(heap, INITIALIZE); }
    void finalize(Heap* heap) override;
    void beforeTrade(Heap* heap) override { callLifecycle(heap, BEFORE_TRADING); }
    void afterTrade(Heap* heap) override { callLifecycle(heap, AFTER_TRADING); }
    void onOrder(Heap* heap, const ConstantSP& order) override { callWithContext(heap, ON_ORDER, order); }
    void onTrade(Heap* heap, const ConstantSP& trade) override { callWithContext(heap, ON_TRADE, trade); }
    void onBar(Heap* heap, BarMsgDict* bars, long long timestamp) override;
    void onSnapshot(Heap* heap, SnapshotMsgDict* snapshots, bool perMessage, long long timestamp) override;
    void onSnapshotBar(Heap* heap, const TableSP& bars) override;

    static void getFieldsFromTable(const TableSP& table, std::vector<Field>& fields);
    // Calls the compiled `kind` callback once per row of `rows`, each row an instance of the
    // schema's class (tick data: one call per message); with `indicators`, its row of the same
    // position as an instance of `indicatorClass` is the third argument.
    void callPerRow(Heap* heap, UserCallbackType kind, Schema& schema, const TableSP& rows,
                    const TableSP& indicators = TableSP(), QuorinClassSP* indicatorClass = nullptr,
                    std::vector<JITInstanceSP>* indicatorInstances = nullptr);
    // Calls a compiled three-argument callback an engine resolved itself (one the caller has no
    // slot for) with the context, `message` and `indicator` (empty: no indicator).
    void callEntry(Heap* heap, AvoltJitFuncPtr entry, const ConstantSP& message, const ConstantSP& indicator);

private:
    void callLifecycle(Heap* heap, UserCallbackType kind);
    void callWithContext(Heap* heap, UserCallbackType kind, const ConstantSP& value);
    void setupArguments();
    // The due timers, interpreted, with the context instance and the callback's message and indicators.
    void callDueTimers(Heap* heap, const ConstantSP& message, const ConstantSP& indicators);

    AvoltJitFuncPtr slots[8] = {};  // by UserCallbackType
    std::vector<FunctionDefSP> functions;  // keep the functions behind the entries alive
    std::string contextClass;
    JITInstanceSP context;
    int tradeDateIndex = 1, tradeTimeIndex = 0, barTimeIndex = 2;
    Schema barSchema, snapshotSchema;
    Avolt::AvoltValue result;
    TableSP quotationTable;
    StepInstances barMessageDict, barIndicatorDict;  // onBar's messages and indicator rows
    StepInstances snapshotMessageList, snapshotIndicatorList;  // onSnapshot's, called row by row
    int barCount = 0, snapshotCount = 0;
    int barSymbolIndex = 0;  // the symbol's attribute in a quotation row's instance
    Avolt::AvoltValue contextValue;
    Avolt::AvoltValue arguments[3];
};

}  // namespace qrn::BacktestPlugin
