// What every engine kind answers alike: the refusal of an operation its
// strategy group does not offer, the available cash of an account record, and
// the small records of the engine core's market-data steps.
#pragma once

#include <string>

#include "BacktestConfig.h"
#include "MarketDataInterfaces.h"
#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

// "[PLUGIN::BACKTEST] Not implement function <operation> in current strategy."
[[noreturn]] void throwNotImplemented(const std::string& operation);

// cash - optionMargin + futuresFloatingPnl - futuresMargin, as a DOUBLE scalar (NaN reads as null).
ConstantSP getEnableCash(const AccountInfo& account);

// The simulator side (1 buy, 2 sell) of a margin-trading order: collateral sells (2), short sales (4)
// and sells to repay (6) sell; collateral buys (1), margin buys (3) and buys to repay securities (8) buy.
int marginSimulatorSide(int direction);

// One indicator subscription of one kind; copies share the stream engine and tables.
struct IndicatorEngine {
    std::string engineName;  // empty while the kind is not subscribed
    ConstantSP streamEngine;
    TableSP outputTable;
    IndicatorComputation computation;
};

// What handling one time step of snapshots or bars produced.
struct SnapshotRet {
    TableSP snapshots;      // empty in bar mode
    TableSP bars;           // the step's bars, or those formed from its snapshots
    TableSP indicatorBars;  // formed bars joined with their indicator columns
};

// The rows of the last, unfinished time step of an appended table, kept for the next append.
struct QuotationTail {
    TableSP pendingSnapshots;
    TableSP pendingBars;
    TableSP stepBars;
};

}  // namespace qrn::BacktestPlugin
