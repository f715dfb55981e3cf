// The calendar-day charges of the securities-credit account (CreditCharges.h).
#include "Margin/CreditCharges.h"

#include "Margin/CreditInterest.h"
#include "Margin/MarginBacktestEngine.h"

namespace qrn::BacktestPlugin {

void CreditCharges::onDayStart(Heap*, int previousDate, int date) {
    // With no previous date (the first day) nothing is charged.
    if (previousDate == 0) return;
    // Only the dates strictly between the two are charged here: previous 100 and date 103 charge
    // 101 and 102.
    for (int d = previousDate + 1; d < date; ++d) chargeDay();
}

void CreditCharges::chargeDay() {
    MarginBacktestEngine& e = engine;
    // Every credit part is marked before any position changes, so the running totals pick up the
    // new charges.
    e.creditTotals.touchAll();
    double& c = e.cash();
    for (auto& [symbol, p] : e.collateralPositions) p->updateInsufficientCash(c);
    for (auto& [symbol, p] : e.marginBuyPositions) {
        p->updateInterest(e.summary.financialFee);
        p->updateInsufficientCash(c);
    }
    for (auto& [symbol, p] : e.secuLendingPositions) {
        p->updateShortFee(e.priceOf(symbol), e.summary.secuLendingFee);
        p->updateInsufficientCash(c);
    }
    if (!e.config.hasBottomPosition) return;
    // The initial tranches are valued apart: their charges add up beside the positions'.
    for (auto& [symbol, b] : e.bottomMarginBuy)
        e.bottomInterestAndFee += creditChargeOfDay(e.marginBuyOf(symbol).interestRate, b.qty * b.avgPrice);
    for (auto& [symbol, b] : e.bottomSecuLending)
        e.bottomInterestAndFee += creditChargeOfDay(e.secuLendingOf(symbol).feeRate, e.priceOf(symbol) * b.qty);
}

}  // namespace qrn::BacktestPlugin
