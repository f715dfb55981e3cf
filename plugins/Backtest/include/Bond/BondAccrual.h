// The accrued interest of held bonds as a settlement part of the bond engine:
// at each trade day's start every position accrues the coupon of the calendar
// days since its last accrual (BondPosition::updateInterest).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "Bond/BondPosition.h"
#include "SettlementPart.h"

namespace qrn::BacktestPlugin {

class BondAccrual : public SettlementPart {
public:
    using Positions = std::map<std::string, std::unique_ptr<BondPosition>>;
    explicit BondAccrual(Positions& positions) : positions(positions) {}
    unsigned points() const override { return DAY_START; }
    // The first trade day starts the count of the positions held before it.
    void onDayStart(Heap* heap, int previousDate, int date) override;

private:
    Positions& positions;
};

}  // namespace qrn::BacktestPlugin
