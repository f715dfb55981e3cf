// Bond arithmetic the bond engine values positions with: the mid of a bid and
// an ask, accrued interest since the last coupon date, DV01, and the argument
// list of the host's bond functions. Prices are per 100 of face value, yields
// fractions, dates day numbers since 1970-01-01.
#pragma once

#include <vector>

#include "Bond/BondPosition.h"
#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

// (a + b) / 2 when both are positive, the positive one when only one is, else 0 (NaN is not positive).
double bondMidValue(double a, double b);
// The same for yields, which keep their sign: only 0 (no quote), NaN and the null double are absent.
double bondMidYield(double a, double b);
// Whether a or b is a quoted yield (of which bondMidYield takes the mid).
bool bondYieldQuoted(double a, double b);

// A figure of a market-data row: neither null (the null double) nor NaN nor infinite.
bool bondFigure(double v);
// A price of a market-data row: such a figure above 0. A row without one sets none of its bond's figures.
bool bondPrice(double v);
// `slot` takes `v` when it is a figure, and keeps its last one otherwise.
void keepBondFigure(double& slot, double v);

// The last coupon date on or before `date`: coupon dates fall every 12 / frequency months back from
// the maturity date, never before the value date (the value date when none lies in between).
int lastCouponDate(const BondSecuRefData& ref, int date);

// Accrued interest per 100 face value on `date`: actual/365 from the last coupon date.
double bondAccruedInterest(const BondSecuRefData& ref, int date);

// Full price x modified duration for one basis point.
double bondDV01(double fullPrice, double yield, double duration, int frequency);

// The settlement date a position is priced at on `tradeDate`: that day, or the value date before it.
int bondSettlementDate(const BondSecuRefData& ref, int tradeDate);

// The arguments of "bondDuration", "bondConvexity" and "bondDirtyPrice" for a bond settled on
// `settlement`: (settlement, maturity date, coupon rate, yield, frequency), or with `longForm`
// (1970-01-01, maturity date, 100, coupon rate, frequency, "ActualActual", "FixedRate", settlement,
// yield, "YTM"); a non-finite rate or yield goes as the null double.
std::vector<ConstantSP> bondFunctionArgs(const BondSecuRefData& ref, double yield, int settlement, bool longForm);

}  // namespace qrn::BacktestPlugin
