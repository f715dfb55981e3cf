// Fiscal years of 52 or 53 weeks: each year ends on a given weekday, either the
// last such weekday of the year's last month or the one nearest to that
// month's end. Quarters are 13 weeks; in a 53-week year one quarter has 14.
// Like the other calendar anchors, each maps a date (or the date part of a
// date-time) to the latest anchor on or before it, as a DATE.
#include <string>
#include <vector>

#include "CivilDates.h"
#include "FunctionSupport.h"
#include "TemporalSupport.h"

namespace qrn::builtin {

namespace {

struct FiscalRule {
    int weekday;  // Monday 0 .. Sunday 6
    unsigned month;
    bool nearest;
};

int mondayWeekday(long long days) { return static_cast<int>(((days + 3) % 7 + 7) % 7); }  // 1970-01-01 was a Thursday

long long fiscalMonthEnd(long long y, unsigned m) {
    return m == 12 ? daysFromCivil(y + 1, 1, 1) - 1 : daysFromCivil(y, m + 1, 1) - 1;
}

// The end of fiscal year y (the year whose last month falls in calendar year y).
long long fiscalYearEnd(long long y, const FiscalRule& r) {
    long long end = fiscalMonthEnd(y, r.month);
    long long back = (mondayWeekday(end) - r.weekday + 7) % 7;  // days back to the weekday
    if (!r.nearest || back <= 3) return end - back;
    return end + (7 - back);
}

// The latest fiscal year end on or before days; `next` receives the one after it.
long long yearEndOnOrBefore(long long days, const FiscalRule& r, long long& next) {
    long long y = civilFromDays(days).year;
    for (long long k = y + 1; k >= y - 2; --k) {
        long long e = fiscalYearEnd(k, r);
        if (e <= days) {
            next = fiscalYearEnd(k + 1, r);
            return e;
        }
    }
    next = fiscalYearEnd(y - 1, r);
    return fiscalYearEnd(y - 2, r);
}

int intArg(Call& c, size_t at, int fallback, int lo, int hi, const char* what) {
    if (c.size() <= at || c[at]->isNothing() || c[at]->isNull()) return fallback;
    long long v = requireInteger(c[at], c.name, what);
    if (v < lo || v > hi)
        c.fail(std::string(what) + " must be between " + std::to_string(lo) + " and " + std::to_string(hi));
    return static_cast<int>(v);
}

bool fiscalBoolArg(Call& c, size_t at, bool fallback, const char* what) {
    if (c.size() <= at || c[at]->isNothing()) return fallback;
    if (!c[at]->isScalar() || c[at]->getCategory() != LOGICAL || c[at]->isNull())
        c.fail(std::string(what) + " must be a boolean");
    return c[at]->getBool() != 0;
}

template <class F>
ConstantSP onFiscalDates(Call& c, F f) {
    const ConstantSP& x = c[0];
    DATA_TYPE t = x->getType();
    if (x->getCategory() != TEMPORAL || !hasDate(t) || t == DT_MONTH) c.fail("X must be a date or a date-time");
    std::vector<long long> raw = rawCounts(x), out(raw.size(), LONG_NULL);
    for (size_t i = 0; i < raw.size(); ++i) {
        int days;
        long long nanos;
        if (!splitTemporal(t, raw[i], days, nanos)) continue;
        out[i] = f(days);
    }
    return makeTemporal(DT_DATE, out, x->isScalar());
}

FiscalRule ruleArgs(Call& c, size_t nearestAt) {
    return {intArg(c, 1, 0, 0, 6, "weekday"), static_cast<unsigned>(intArg(c, 2, 12, 1, 12, "startingMonth")),
            fiscalBoolArg(c, nearestAt, true, "nearest")};
}

// fy5253(X, [weekday=0], [startingMonth=12], [nearest=true]): the latest
// fiscal year end on or before X.
ConstantSP fy5253Fn(Call& c) {
    FiscalRule r = ruleArgs(c, 3);
    return onFiscalDates(c, [r](int days) {
        long long next;
        return yearEndOnOrBefore(days, r, next);
    });
}

// fy5253Quarter(X, [weekday=0], [startingMonth=12], [qtrWithExtraWeek=1],
// [nearest=true]): the latest fiscal quarter end on or before X.
ConstantSP fy5253QuarterFn(Call& c) {
    FiscalRule r = ruleArgs(c, 4);
    int extra = intArg(c, 3, 1, 1, 4, "qtrWithExtraWeek");
    return onFiscalDates(c, [r, extra](int days) {
        long long next;
        long long start = yearEndOnOrBefore(days, r, next);
        long long weeks = (next - start) / 7;
        long long best = start, end = start;
        for (int q = 1; q <= 4; ++q) {
            end += 7 * (13 + (weeks == 53 && q == extra ? 1 : 0));
            if (end <= days) best = end;
        }
        return best;
    });
}

const Family fiscalCalendar{{
    fn<"fy5253", &fy5253Fn>(1, 4, Kind::Scalar, "fy5253(X, [weekday=0], [startingMonth=12], [nearest=true])"),
    fn<"fy5253Quarter", &fy5253QuarterFn>(
        1, 5, Kind::Scalar, "fy5253Quarter(X, [weekday=0], [startingMonth=12], [qtrWithExtraWeek=1], [nearest=true])"),
}};

}  // namespace

}  // namespace qrn::builtin
