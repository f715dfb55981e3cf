// Bond arithmetic: mid values, coupon dates and accrued interest, DV01 and the
// argument list of the host's bond functions.
#include "Bond/BondAnalytics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "Scalar.h"
#include "TemporalScalar.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {
// Calendar date: year, month 1 to 12, day of month.
struct Civil {
    int y, m, d;
};

// Day number since 1970-01-01 to the calendar date, and back (proleptic Gregorian).
Civil civilOf(int z) {
    z += 719468;
    // Integer division truncates toward zero, so a negative day number is shifted first to make
    // era round down; era counts 400-year spans (see y below).
    int era = (z >= 0 ? z : z - 146096) / 146097;
    int doe = z - era * 146097;
    int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int y = yoe + era * 400;
    int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March (0) to February (11), so a leap day falls last in the shifted
    // year; the return moves January and February into the next calendar year.
    int mp = (5 * doy + 2) / 153;
    int d = doy - (153 * mp + 2) / 5 + 1;
    int m = mp < 10 ? mp + 3 : mp - 9;
    return {m <= 2 ? y + 1 : y, m, d};
}

int daysOf(int y, int m, int d) {
    // January and February count with the previous year, mirroring civilOf.
    y -= m <= 2;
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int monthLength(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// `months` months before `c`, its day of month kept where the month has it, else the month's last day.
int monthsBefore(const Civil& c, int months) {
    // Months are counted across years, e.g. 2024-03-31 minus 6: index 24284 gives 2023, month 9,
    // day clamped to 30, so 2023-09-30.
    int index = c.y * 12 + (c.m - 1) - months;
    // Rounds down for a negative index.
    int y = index >= 0 ? index / 12 : (index - 11) / 12;
    int m = index - y * 12 + 1;
    return daysOf(y, m, std::min(c.d, monthLength(y, m)));
}

}  // namespace

namespace {
double midOf(double a, bool hasA, double b, bool hasB) {
    if (hasA && hasB) return (a + b) * 0.5;
    if (hasA) return a;
    if (hasB) return b;
    return 0;
}
// Zero, the null double (-DBL_MAX) and NaN are not quotes; a negative yield still counts.
bool isQuotedYield(double y) { return y != 0 && y != -DBL_MAX && !std::isnan(y); }
}  // namespace

// Only a positive side counts as a price, so a 0 or null side is ignored.
double bondMidValue(double a, double b) { return midOf(a, a > 0, b, b > 0); }

double bondMidYield(double a, double b) { return midOf(a, isQuotedYield(a), b, isQuotedYield(b)); }

bool bondYieldQuoted(double a, double b) { return isQuotedYield(a) || isQuotedYield(b); }

bool bondFigure(double v) { return std::isfinite(v) && v != -DBL_MAX; }

bool bondPrice(double v) { return bondFigure(v) && v > 0; }

// A null or non-finite value leaves the slot holding its previous figure.
void keepBondFigure(double& slot, double v) {
    if (bondFigure(v)) slot = v;
}

int lastCouponDate(const BondSecuRefData& ref, int date) {
    if (date >= ref.maturityDate) return ref.maturityDate;
    // A frequency of 0 or less counts as annual; for example, 2 gives 6-month steps.
    int frequency = ref.frequency > 0 ? ref.frequency : 1;
    int step = std::max(1, 12 / frequency);
    Civil maturity = civilOf(ref.maturityDate);
    // Coupon k lies k steps before maturity; the first at or before the date is the last one paid.
    int months = 0;
    int coupon = ref.maturityDate;
    // With maturity 2030-06-15, semiannual, and date 2025-08-01, the walk stops at 2025-06-15;
    // reaching the value date first starts accrual there.
    while (coupon > date) {
        months += step;
        coupon = monthsBefore(maturity, months);
        if (coupon <= ref.valueDate) return ref.valueDate;
    }
    return coupon;
}

double bondAccruedInterest(const BondSecuRefData& ref, int date) {
    if (date <= ref.valueDate) return 0;
    int start = lastCouponDate(ref, date);
    // Actual/365 on a face of 100. For example, a rate of 0.03 over 47 days gives about 0.386.
    return (date - start) * (ref.couponRate / 365) * 100;
}

double bondDV01(double fullPrice, double yield, double duration, int frequency) {
    // Modified duration times full price times one basis point. For example, price 101, duration
    // 5, yield 0.04 and frequency 2 give about 0.0495.
    return fullPrice * (duration / (1 + yield / static_cast<double>(frequency))) * 0.0001;
}

int bondSettlementDate(const BondSecuRefData& ref, int tradeDate) { return std::max(tradeDate, ref.valueDate); }

std::vector<ConstantSP> bondFunctionArgs(const BondSecuRefData& ref, double yield, int settlement, bool longForm) {
    // The long form (ten arguments) is used when the host's bondDuration takes ten parameters; the
    // short form has five.
    ConstantSP coupon = new Double(finiteOrNull(ref.couponRate)), rate = new Double(finiteOrNull(yield));
    if (longForm)
        return {new Date(0), new Date(ref.maturityDate), new Double(100.0), coupon, new Int(ref.frequency),
                new String("ActualActual"), new String("FixedRate"), new Date(settlement), rate, new String("YTM")};
    return {new Date(settlement), new Date(ref.maturityDate), coupon, rate, new Int(ref.frequency)};
}

}  // namespace qrn::BacktestPlugin
