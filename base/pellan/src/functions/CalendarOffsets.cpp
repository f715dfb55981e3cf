// Calendar anchors within a month: semiMonthBegin, semiMonthEnd, weekOfMonth,
// lastWeekOfMonth. Each maps a date (or the date part of a date-time) to a DATE.
#include "CivilDates.h"
#include "FunctionSupport.h"
#include "TemporalSupport.h"

namespace qrn::builtin {

namespace {

int lastDay(long long y, unsigned m) {
    int d = 28;
    while (d < 31 && validDate(y, m, d + 1)) ++d;
    return d;
}

// Applies f(days) -> days to each date of X (nulls stay null) and answers DATEs.
template <class F>
ConstantSP onDates(Call& c, F f) {
    const ConstantSP& x = c[0];
    DATA_TYPE t = x->getType();
    if (x->getCategory() != TEMPORAL || !hasDate(t) || t == DT_MONTH)
        c.fail("X must be a date or a date-time");
    std::vector<long long> raw = rawCounts(x), out(raw.size(), LONG_NULL);
    for (size_t i = 0; i < raw.size(); ++i) {
        int days;
        long long nanos;
        if (!splitTemporal(t, raw[i], days, nanos)) continue;
        out[i] = f(days);
    }
    return makeTemporal(DT_DATE, out, x->isScalar());
}

int dayArg(Call& c, size_t at, int fallback, int lo, int hi, const char* what) {
    if (c.size() <= at || c[at]->isNothing() || c[at]->isNull()) return fallback;
    long long v = requireInteger(c[at], c.name, what);
    if (v < lo || v > hi)
        c.fail(std::string(what) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return static_cast<int>(v);
}

// semiMonthBegin(X, [dayOfMonth=15]): the first day of the half month holding
// X: the 1st, or the dayOfMonth-th when X is on or after it.
ConstantSP semiMonthBeginFn(Call& c) {
    int split = dayArg(c, 1, 15, 2, 27, "dayOfMonth");
    return onDates(c, [split](int days) {
        CivilDate d = civilFromDays(days);
        return daysFromCivil(d.year, d.month, d.day >= static_cast<unsigned>(split) ? split : 1);
    });
}

// semiMonthEnd(X, [dayOfMonth=15]): the last day of the half month holding X:
// the dayOfMonth-th, or the month's last day when X is after it.
ConstantSP semiMonthEndFn(Call& c) {
    int split = dayArg(c, 1, 15, 1, 27, "dayOfMonth");
    return onDates(c, [split](int days) {
        CivilDate d = civilFromDays(days);
        unsigned day = d.day <= static_cast<unsigned>(split) ? split : lastDay(d.year, d.month);
        return daysFromCivil(d.year, d.month, day);
    });
}

// The date of the n-th (0-based) weekday of the month, or of its last one when n < 0.
long long nthWeekday(long long y, unsigned m, int weekday, int n) {
    if (n < 0) {
        long long last = daysFromCivil(y, m, lastDay(y, m));
        return last - ((weekdayOf(static_cast<int>(last)) - weekday + 7) % 7);
    }
    long long first = daysFromCivil(y, m, 1);
    return first + (weekday - weekdayOf(static_cast<int>(first)) + 7) % 7 + 7LL * n;
}

// The latest anchor date on or before X, the anchor of each month given by anchor(y, m).
template <class A>
long long latestOnOrBefore(int days, A anchor) {
    CivilDate d = civilFromDays(days);
    long long a = anchor(d.year, d.month);
    if (a <= days) return a;
    unsigned m = d.month == 1 ? 12 : d.month - 1;
    long long y = d.month == 1 ? d.year - 1 : d.year;
    return anchor(y, m);
}

// weekOfMonth(X, [week=0], [weekday=0]): the latest date on or before X that is
// the (week+1)-th given weekday (Monday 0 .. Sunday 6) of its month.
ConstantSP weekOfMonthFn(Call& c) {
    int week = dayArg(c, 1, 0, 0, 3, "week");
    int weekday = dayArg(c, 2, 0, 0, 6, "weekday");
    return onDates(c, [=](int days) {
        return latestOnOrBefore(days, [=](long long y, unsigned m) { return nthWeekday(y, m, weekday, week); });
    });
}

// lastWeekOfMonth(X, [weekday=0]): the latest date on or before X that is the
// last given weekday of its month.
ConstantSP lastWeekOfMonthFn(Call& c) {
    int weekday = dayArg(c, 1, 0, 0, 6, "weekday");
    return onDates(c, [=](int days) {
        return latestOnOrBefore(days, [=](long long y, unsigned m) { return nthWeekday(y, m, weekday, -1); });
    });
}

}  // namespace

const Family calendarOffsets{{
    fn<"semiMonthBegin", &semiMonthBeginFn>(1, 2, Kind::Scalar, "semiMonthBegin(X, [dayOfMonth=15])"),
    fn<"semiMonthEnd", &semiMonthEndFn>(1, 2, Kind::Scalar, "semiMonthEnd(X, [dayOfMonth=15])"),
    fn<"weekOfMonth", &weekOfMonthFn>(1, 3, Kind::Scalar, "weekOfMonth(X, [week=0], [weekday=0])"),
    fn<"lastWeekOfMonth", &lastWeekOfMonthFn>(1, 2, Kind::Scalar, "lastWeekOfMonth(X, [weekday=0])"),
}};

}  // namespace qrn::builtin
