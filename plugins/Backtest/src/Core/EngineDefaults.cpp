/*
 * Small shared helpers for the backtest engine: the not-implemented error, an account's spendable
 * cash, and the side a margin simulator uses for an order direction.
 */
#include "EngineDefaults.h"

#include "Exceptions.h"
#include "Scalar.h"

namespace qrn::BacktestPlugin {

void throwNotImplemented(const std::string& operation) {
    throw RuntimeException("[PLUGIN::BACKTEST] Not implement function " + operation + " in current strategy.");
}

ConstantSP getEnableCash(const AccountInfo& a) {
    // Cash less option and futures margins plus futures floating profit, e.g. 1000 - 100 + 50 -
    // 200 = 750.
    return new Double(a.cash - a.optionMargin + a.futuresFloatingPnl - a.futuresMargin);
}

// Directions 2, 4 and 6 give side 2; every other value, zero and negatives included, gives 1.
int marginSimulatorSide(int direction) { return direction == 2 || direction == 4 || direction == 6 ? 2 : 1; }

}  // namespace qrn::BacktestPlugin
