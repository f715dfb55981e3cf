// A periodic rule of an asset class (credit interest, funding, expiry, accrued
// interest) as a part its engine registers at creation and the core's day
// cycle runs. A part names the points it wants; the core keeps one list per
// point, so a part that only settles days costs nothing per step.
#pragma once

namespace qrn {
class Heap;
}

namespace qrn::BacktestPlugin {

class SettlementPart {
public:
    enum Point : unsigned {
        // A trade day starts: after the initial positions are applied, before the engine's
        // onDayStart and beforeTrading.
        DAY_START = 1,
        // A trade day ends: after the open orders are released, before the engine's settleDay,
        // afterTrading and the day's rows.
        DAY_END = 2,
        // A new time step starts: after the previous step reached the strategy and after the
        // day change, before the step's first row.
        STEP = 4,
        // A trade day is about to end: before the day's open orders are written out and released,
        // so their reservations still hold.
        DAY_CLOSE = 8,
    };

    virtual ~SettlementPart() = default;
    // The points of the Point bits the part runs at; read once, when the engine adds it.
    virtual unsigned points() const = 0;
    // `previousDate` is the last trade day, 0 at the first one.
    virtual void onDayStart(Heap* heap, int previousDate, int date) {}
    virtual void onDayClose(Heap* heap) {}
    virtual void onDayEnd(Heap* heap) {}
    virtual void onStep(Heap* heap, long long time) {}
};

}  // namespace qrn::BacktestPlugin
