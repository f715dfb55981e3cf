// The user-order intake of both futures engines: one FuturesUserOrderInfo per row of a checked
// order table, prices in units of 1/priceScale.
#pragma once

#include <functional>
#include <string_view>

#include "DepthOrders.h"
#include "SimulatorFramework.h"

namespace qrn {
namespace MatchingEnginePlugin {

using FuturesOrderSink = std::function<void(std::string_view symbol, FuturesUserOrderInfo& order)>;

struct FuturesOrderIntake {
    const FuturesUserOrderTableIndex& index;
    double priceScale;
    // The order-id column is the user's own id (withUserOrderId).
    bool keepUserIds;
    long long localTimeOffset;
    // Refusal of a SYMBOL order column whose codes are out of range.
    const char* symbolMessage;
};

// New orders take nextOrderId (which advances), cancel requests name their target; rows before
// a failing one stay applied. Returns the ids of the rows as a LONG vector, or void when not
// asked for. A table without a timeInForce column (bars) gives 0.
ConstantSP readFuturesUserOrders(const TableSP& table, const FuturesOrderIntake& intake, long long& nextOrderId,
                                 bool returnIds, const FuturesOrderSink& sink);

}  // namespace MatchingEnginePlugin
}  // namespace qrn
