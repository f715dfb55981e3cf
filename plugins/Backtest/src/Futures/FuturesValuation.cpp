// Futures valuation: fees, the margin set aside at intake, the margin and floating result of the
// positions held, the account's equity and available cash, and the maintenance check.
#include <cfloat>
#include <cmath>

#include "Futures/FuturesBacktestEngine.h"
#include "PluginBasics.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {

// Mode 1 charges per contract: commission 2 on 5 lots is 10. Otherwise the fee is a share of
// notional: 0.0001 × price 4000 × 5 lots × multiplier 10 × unit 1 = 20.
double futuresFee(const AbstractFutureAndOptionPosition& p, double price, long long qty) {
    if (p.deliveryCommissionMode == 1) return p.commission * qty;
    return p.commission * price * qty * p.multiplier * p.tradeUnit;
}

// The amount set aside at intake is the margin plus the fee. For example, a notional of 200,000
// with marginRatio 0.1 and commission 0.0001 gives 200,000 × 0.1001 = 20,020.
double futuresOpeningAmount(const AbstractFutureAndOptionPosition& p, double price, long long qty) {
    double value = p.multiplier * p.tradeUnit * price * qty;
    if (p.deliveryCommissionMode == 1) return value * p.marginRatio + p.commission * qty;
    return value * (p.marginRatio + p.commission);
}

// Equal within a double's rounding error passes.
bool maintenanceExceeded(double openMargin, double rate, double equity) {
    return moneyAbove(openMargin * rate, equity);
}

// A long gains when the price is above cost, a short when it is below. For example, long 2 at
// price 4100 with holdingCost 8000 and multiplier 10 gives (8200 − 8000) × 10 = 2000. When
// withLong is false, only shorts are summed.
double FuturesBacktestEngine::floatingPnlOfPositions(bool withLong) const {
    double v = 0;
    if (withLong)
        for (auto& [symbol, p] : longPositions)
            v += (p->position * priceOf(symbol) - p->holdingCost) * p->multiplier * p->tradeUnit;
    for (auto& [symbol, p] : shortPositions)
        v += (p->holdingCost - p->position * priceOf(symbol)) * p->multiplier * p->tradeUnit;
    return v;
}

// Margin at current prices, with long and short sides added and never netted.
double FuturesBacktestEngine::realTimeMargin() const {
    double v = 0;
    for (auto* side : {&longPositions, &shortPositions})
        for (auto& [symbol, p] : *side)
            v += priceOf(symbol) * p->position * p->multiplier * p->tradeUnit * p->marginRatio;
    return v;
}

// The same sum as realTimeMargin, but on holding cost instead of current price; the maintenance
// check uses this figure.
double FuturesBacktestEngine::openPositionMargin() const {
    double v = 0;
    for (auto* side : {&longPositions, &shortPositions})
        for (auto& [symbol, p] : *side) v += p->multiplier * p->holdingCost * p->tradeUnit * p->marginRatio;
    return v;
}

// Cash frozen for pending orders plus the amount held at once counts as margin already taken.
double FuturesBacktestEngine::preDeductedMargin() const { return frozenCashOfOrders() + heldAtOnce; }

double FuturesBacktestEngine::updateAccountCash() {
    AccountInfo& a = *accountInfo;
    // This writes the shared account fields that availableCash and the portfolio rows read
    // afterwards.
    a.futuresFloatingPnl = floatingPnlOfPositions() + realizedPnl;
    a.futuresMargin = realTimeMargin() + preDeductedMargin();
    return a.futuresMargin;
}

void FuturesBacktestEngine::updateAccountPortfolios(AccountPortfoliosInfo& info) {
    updateAccountCash();
    double margin = realTimeMargin();
    info.margin += margin;
    info.floatingPnl += floatingPnlOfPositions();
    info.realizedPnl += realizedPnl;
    info.heldEquity += margin + preDeductedMargin();
    info.totalFee += summary.totalFee;
}

// Margin does not lower the equity: cash plus the floating and realized results (fees included).
double FuturesBacktestEngine::futuresEquity() const {
    AccountInfo& a = *accountInfo;
    a.futuresFloatingPnl = floatingPnlOfPositions() + realizedPnl;
    return a.cash - a.optionMargin + a.futuresFloatingPnl;
}

double FuturesBacktestEngine::availableCash() const {
    // The const_cast lets a const getter refresh the account fields first, so the subtraction
    // below uses current margin.
    const_cast<FuturesBacktestEngine*>(this)->updateAccountCash();
    const AccountInfo& a = *accountInfo;
    return a.cash - a.optionMargin + a.futuresFloatingPnl - a.futuresMargin;
}

double FuturesBacktestEngine::getAvailableCash() const {
    double v = availableCash();
    // A non-finite result is reported as -DBL_MAX, so any amount compared against it falls short.
    return std::isfinite(v) ? v : -DBL_MAX;
}

void FuturesBacktestEngine::checkMaintenanceMargin() const {
    // The check fails when the open-cost margin times the maintenance rate exceeds equity.
    if (maintenanceExceeded(openPositionMargin(), config.maintenanceMargin, futuresEquity()))
        fail("Maintainance margin has exceeded.");
}

}  // namespace qrn::BacktestPlugin
