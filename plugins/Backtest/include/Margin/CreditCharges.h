// The securities-credit account's calendar-day charges as a settlement part of
// its engine: margin-buy interest, the securities-lending fee and the interest
// on what cash could not pay, for every calendar day once (the trade day at its
// end, the days between trade days at the next day's start).
#pragma once

#include "SettlementPart.h"

namespace qrn::BacktestPlugin {

class MarginBacktestEngine;

class CreditCharges : public SettlementPart {
public:
    explicit CreditCharges(MarginBacktestEngine& engine) : engine(engine) {}
    unsigned points() const override { return DAY_START | DAY_END; }
    // The days after the last trade day and before this one, on the balances of the last close.
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void onDayEnd(Heap* heap) override { chargeDay(); }
    // One calendar day of interest and lending fees; what cash cannot pay is owed and grows.
    void chargeDay();

private:
    MarginBacktestEngine& engine;
};

}  // namespace qrn::BacktestPlugin
