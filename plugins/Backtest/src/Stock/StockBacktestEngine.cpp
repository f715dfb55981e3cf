// Stock engine: construction, the core's feed and day hooks, dividends and
// initial positions.
#include "Stock/StockBacktestEngine.h"
#include "BacktestEngineRegistry.h"
#include "CoreRows.h"

#include <algorithm>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "Output.h"
#include "Session.h"
#include "SubTable.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "BacktestJit.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

// ---- construction

StockBacktestEngine::StockBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg, long long id)
    : BacktestEngine(heap, name, cfg, id) {
    jitContextClass = "stockContext";
    // Settings the service's reader leaves to the engine.
    readIndicatorOptimize();
    checkImmediateFillConfig();
    // The snapshot mode is read once here and used twice: for the quotation buffer's schema and,
    // with snapshot data, for the callback flag and the bar frequency.
    SnapshotMode snapshotMode = readSnapshotMode();
    if (!config.stockDividend.isNull()) setStockDividend(config.stockDividend.getAs<Table>());
    quotationBuffer.setStockSchema(config, snapshotMode);

    // Both flags are fixed for the engine's life. TICK_WITH_SNAPSHOTS sets ticks but not
    // snapshots, so it skips bindLevelColumns yet still passes the outputQueuePosition check.
    snapshots = config.dataType == SNAPSHOT || config.dataType == SNAPSHOT_WITH_TRADES;
    ticks = config.dataType == TICK || config.dataType == TICK_WITH_BARS || config.dataType == TICK_WITH_SNAPSHOTS;
    if (config.dataType == TICK) {
        // JIT is refused for plain tick data before its message handlers are set up.
        if (config.jit) fail("JIT mode is not supported with data type 0.");
        initTickMessageHandlers(heap);
    }
    if (snapshots) {
        bindLevelColumns();
        callbackForSnapshot = snapshotMode.callbackForSnapshot;
        barFrequency = snapshotMode.frequency;
    }
    dailyPositionTable = Util::createTable(dailyPositionColNames, dailyPositionColTypes, 0, 16);
    dailyPositionLayout = ResultLayout(dailyPositionTable, "getDailyPosition");
    // Only snapshot or tick data may set outputQueuePosition, so bar data with a nonzero value
    // fails here, before createSimulators.
    if (config.outputQueuePosition != 0 && !snapshots && !ticks)
        fail("Invalid config: not support the outputQueuePosition config in minute or day frequency mode.");
    // Last: nothing after it may fail, or the simulator engine would outlive a refused creation.
    createSimulators(heap);
}

StockBacktestEngine::~StockBacktestEngine() = default;

// ---- feeding

void StockBacktestEngine::appendQuotationMsg(Heap* h, const TableSP& table) {
    // Only plain TICK data takes the message path; TICK_WITH_BARS and TICK_WITH_SNAPSHOTS go
    // through the common helper.
    if (config.dataType == TICK)
        appendTickMessages(h, table);
    else
        appendQuotationMsgHelper(h, table);
}

void StockBacktestEngine::walkQuotation(Heap* h, const TableSP& table) {
    // The batch hook is installed only while the policy has none, so later walks keep the first
    // one. The tick, entrust and trade computations are locals that last one call.
    if (config.enableIndicatorOptimize && policy && !policy->batchCompute)
        policy->batchCompute = [this](Heap* heap, const TableSP& t, IndicatorComputation& snapshot,
                                      IndicatorComputation& bar) {
            IndicatorComputation tick, entrust, trade;
            batchComputeTickIndicator(heap, t, snapshot, bar, tick, entrust, trade, ticks);
        };
    // With tick data and indicator optimization, the whole table's tick indicators are computed
    // before the table is walked.
    if (config.enableIndicatorOptimize && ticks) computeTickBatchIndicators(h, table);
    if (ticks)
        walkTicks(h, table);
    else
        walkBars(h, table);
}

void StockBacktestEngine::onDayStart(Heap* h, int previousDate, int date) {
    // XSHE previous prices are set before the day's dividend events are walked.
    if (ticks) setXSHEPrevPrice(h, date);
    walkDividendDays(previousDate, date);
}

void StockBacktestEngine::closePendingStep(Heap* h) {
    // Plain TICK data closes its pending messages, other tick kinds close a tick step, and bar or
    // snapshot data uses the core's step.
    if (config.dataType == TICK)
        closePendingTickMessages(h);
    else if (ticks)
        closeTickStep(h);
    else
        BacktestEngine::closePendingStep(h);
}

void StockBacktestEngine::closeDayStep(Heap* h) {
    if (config.dataType == TICK) {
        // Without a frequency the day's last records and snapshots belong to the day that ends.
        if (!config.frequencyUnset) return;
        flushTickRecords(h);
        emitStreamSnapshots(h);
        // The flag is cleared only after the snapshots are emitted.
        snapshotPhase = false;
    } else if (config.dataType == TICK_WITH_BARS) {
        // Steps of a frequency close when the time leaves them, not at a day's end.
    } else if (ticks) {
        closeTickStep(h);
    } else {
        BacktestEngine::closeDayStep(h);
    }
}

void StockBacktestEngine::afterFinalize(Heap* h) { dropOwnIndicators(h); }

void StockBacktestEngine::uninitialize(Heap* h) {
    // The policy's indicators are dropped before the engine's own, and the simulators are stopped
    // last.
    if (policy) policy->dropIndicators(h);
    dropOwnIndicators(h);
    stopSimulators(h);
}

// ---- initial positions

void StockBacktestEngine::initBottomPosition() {
    // The flag is set before the table is checked, so a run without an initial position table also
    // counts as done.
    if (initialPositionsApplied) return;
    initialPositionsApplied = true;
    if (config.initialPosition.isNull()) return;
    TableSP t = config.initialPosition.getAs<Table>();
    // Columns are read by position: symbol, quantity, cost, close. With fromInterface false no
    // cash is paid. For example, 100 shares at a close of 10.5 add 1050 to cashAdjustment.
    for (INDEX r = 0; r < t->size(); ++r) {
        std::string symbol = t->getColumn(0)->getString(r);
        long long qty = t->getColumn(1)->getLong(r);
        double cost = t->getColumn(2)->getDouble(r);
        double close = t->getColumn(3)->getDouble(r);
        checkSetPosition(qty, cost, close, false);
        setPositionImpl(symbol, qty, cost, close, false, true);
    }
}

namespace {
BacktestEngine* buildStockEngine(const EngineCreation& c) { return new StockBacktestEngine(c.heap, c.name, c.config, c.id); }
// A namespace-scope object, so it is constructed with STOCK and buildStockEngine during static
// initialization.
const BacktestEngineRegistration stockRegistration(STOCK, buildStockEngine, SecurityReferenceNeed::NONE);
}  // namespace

}  // namespace qrn::BacktestPlugin
