/*
 * Shared engine defaults: the error raised for an operation a strategy lacks, and usable cash as
 * cash minus option and futures margins plus futures floating profit.
 */
#include "EngineDefaults.h"

#include "Exceptions.h"
#include "Scalar.h"

namespace qrn::BacktestPlugin {

void throwNotImplemented(const std::string& operation) {
    throw RuntimeException("[PLUGIN::BACKTEST] Not implement function " + operation + " in current strategy.");
}

ConstantSP getEnableCash(const AccountInfo& a) {
    return new Double(a.cash - a.optionMargin + a.futuresFloatingPnl - a.futuresMargin);
}

}  // namespace qrn::BacktestPlugin
