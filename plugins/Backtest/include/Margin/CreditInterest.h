// The calendar-day charge of securities credit: margin-buy interest, the
// securities-lending fee and the interest on an unpaid shortfall.
#pragma once

namespace qrn::BacktestPlugin {

// Credit charges count a year as 360 calendar days.
inline constexpr double CREDIT_DAYS_PER_YEAR = 360;

// The charge of one calendar day on `amount` (money owed or lent, account currency) at
// `annualRate` (a fraction per year: 0.08 is 8%). A stretch of n days is n calls, each
// on the balance of its day. Computed as annualRate * amount / 360 in this order, so
// that positions and initial tranches round alike.
inline double creditChargeOfDay(double annualRate, double amount) {
    return annualRate * amount / CREDIT_DAYS_PER_YEAR;
}

}  // namespace qrn::BacktestPlugin
