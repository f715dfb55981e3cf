// Calendar periods: period starts and ends, period tests, week of the
// year, sub-second fields, date-time composition, sequences and time zones.
#include <climits>
#include <ctime>

#include "FunctionSupport.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "TemporalSupport.h"
#include "ValueText.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Like the general temporal check, but it also demands a date part, so times of day are refused.
void requireDated(const ConstantSP& v, const char* fn) {
    if (v.isNull() || !hasDate(v->getType()) || !(v->isScalar() || v->isVector() || v->isPair()))
        fail(fn, "The argument must be a temporal value with a date");
}

// Splits a day number with Util::getYearMonthDay and returns the year (0), month (1) or day (2).
int ymdPart(int days, int which) {
    int y, m, d;
    Util::getYearMonthDay(days, y, m, d);
    return which == 0 ? y : which == 1 ? m : d;
}

// Maps each element's day to another day: a DATE result.
template <class F>
ConstantSP mapDay(const ConstantSP& x, const char* fn, F f) {
    requireDated(x, fn);
    DATA_TYPE t = x->getType();
    std::vector<long long> raw = rawCounts(x);
    for (long long& r : raw) {
        int days;
        long long ns;
        // The mapped day is widened to long long before it is stored, so a week end computed past
        // the largest day number is caught by the check below.
        r = splitTemporal(t, r, days, ns) ? static_cast<long long>(f(days)) : LONG_NULL;
        // a week's end after the last DATE is refused, not wrapped into another day
        if (r != LONG_NULL && (r > INT_MAX || r <= INT_MIN)) fail(fn, "The day is past the range of DATE");
    }
    // The result is always DATE, and a scalar input gives a scalar.
    return makeTemporal(DT_DATE, raw, x->isScalar());
}

// A BOOL per element from its day.
template <class F>
ConstantSP testDay(const ConstantSP& x, const char* fn, F f) {
    requireDated(x, fn);
    DATA_TYPE t = x->getType();
    std::vector<long long> raw = rawCounts(x);
    // Each element gives 1 or 0 from the predicate, or BOOL_NULL when splitTemporal reports a
    // null.
    auto one = [&](long long r) -> char {
        int days;
        long long ns;
        return splitTemporal(t, r, days, ns) ? (f(days) ? 1 : 0) : BOOL_NULL;
    };
    if (x->isScalar()) return new Bool(one(raw[0]));
    VectorSP v = Util::createVector(DT_BOOL, static_cast<INDEX>(raw.size()));
    char* out = static_cast<char*>(v->getDataArray());
    for (size_t i = 0; i < raw.size(); ++i) out[i] = one(raw[i]);
    v->setNullFlag(true);
    return v;
}

// The first day of the month, found by rebuilding the date with day 1.
int monthBegin(int d) { return Util::countDays(ymdPart(d, 0), ymdPart(d, 1), 1); }
int monthEnd(int d) {
    int y = ymdPart(d, 0), m = ymdPart(d, 1);
    // getDaysOfMonth gives the month's length and so its last day; a leap-year February ends on
    // the 29th.
    return Util::countDays(y, m, Util::getDaysOfMonth(y, m));
}
// (m - 1) / 3 * 3 + 1 maps a month to the first month of its quarter: months 4, 5 and 6 all give
// 4.
int quarterBegin(int d) { return Util::countDays(ymdPart(d, 0), (ymdPart(d, 1) - 1) / 3 * 3 + 1, 1); }
int quarterEnd(int d) {
    // (m - 1) / 3 * 3 + 3 gives the last month of the quarter, e.g. 5 gives 6, and getDaysOfMonth
    // gives that month's last day.
    int y = ymdPart(d, 0), m = (ymdPart(d, 1) - 1) / 3 * 3 + 3;
    return Util::countDays(y, m, Util::getDaysOfMonth(y, m));
}
int yearBegin(int d) { return Util::countDays(ymdPart(d, 0), 1, 1); }
int yearEnd(int d) { return Util::countDays(ymdPart(d, 0), 12, 31); }

ConstantSP monthBeginFn(Call& c) { return mapDay(c[0], c.name, monthBegin); }
ConstantSP monthEndFn(Call& c) { return mapDay(c[0], c.name, monthEnd); }
ConstantSP quarterBeginFn(Call& c) { return mapDay(c[0], c.name, quarterBegin); }
ConstantSP quarterEndFn(Call& c) { return mapDay(c[0], c.name, quarterEnd); }
ConstantSP yearBeginFn(Call& c) { return mapDay(c[0], c.name, yearBegin); }
ConstantSP yearEndFn(Call& c) { return mapDay(c[0], c.name, yearEnd); }

// weekBegin(x, [weekday=0]) / weekEnd: the week starts on the weekday (0 Monday .. 6 Sunday).
int weekdayArg(Call& c) {
    // Without a second argument weeks start on Monday (0); any value outside 0 to 6 is refused.
    long long w = c.size() > 1 ? requireInteger(c[1], c.name, "weekday") : 0;
    if (w < 0 || w > 6) c.fail("weekday must be 0 (Monday) to 6 (Sunday)");
    return static_cast<int>(w);
}
ConstantSP weekBeginFn(Call& c) {
    int w = weekdayArg(c);
    // Steps back (weekdayOf(d) - w + 7) % 7 days to the latest start day, the day itself included.
    // A Thursday (3) with w = 4 (Friday) steps back 6 days to the Friday before. The +7 keeps the
    // left side of % non-negative.
    return mapDay(c[0], c.name, [w](int d) { return static_cast<long long>(d) - (weekdayOf(d) - w + 7) % 7; });
}
ConstantSP weekEndFn(Call& c) {
    int w = weekdayArg(c);
    // The week end is six days after the week begin, so it can pass the last DATE, which mapDay
    // refuses.
    return mapDay(c[0], c.name, [w](int d) { return static_cast<long long>(d) - (weekdayOf(d) - w + 7) % 7 + 6; });
}

// Each test compares the day with the bound of its period computed from that same day.
ConstantSP isMonthStartFn(Call& c) { return testDay(c[0], c.name, [](int d) { return d == monthBegin(d); }); }
ConstantSP isMonthEndFn(Call& c) { return testDay(c[0], c.name, [](int d) { return d == monthEnd(d); }); }
ConstantSP isQuarterStartFn(Call& c) { return testDay(c[0], c.name, [](int d) { return d == quarterBegin(d); }); }
ConstantSP isQuarterEndFn(Call& c) { return testDay(c[0], c.name, [](int d) { return d == quarterEnd(d); }); }
ConstantSP isYearStartFn(Call& c) { return testDay(c[0], c.name, [](int d) { return d == yearBegin(d); }); }
ConstantSP isYearEndFn(Call& c) { return testDay(c[0], c.name, [](int d) { return d == yearEnd(d); }); }

// An INT field per element from (type, day, nanosecond of the day).
template <class F>
ConstantSP intField(const ConstantSP& x, const char* fn, F f) {
    // Accepts any type with a nonzero unit length, and MONTH by name.
    if (x.isNull() || (nanosPerUnit(x->getType()) == 0 && x->getType() != DT_MONTH))
        fail(fn, "The argument must be temporal");
    DATA_TYPE t = x->getType();
    std::vector<long long> raw = rawCounts(x);
    // Null elements become INT_NULL without calling the extractor.
    auto one = [&](long long r) {
        int days;
        long long ns;
        return splitTemporal(t, r, days, ns) ? f(t, days, ns) : INT_NULL;
    };
    if (x->isScalar()) return intScalar(one(raw[0]));
    VectorSP v = Util::createVector(DT_INT, static_cast<INDEX>(raw.size()));
    int* out = static_cast<int*>(v->getDataArray());
    for (size_t i = 0; i < raw.size(); ++i) out[i] = one(raw[i]);
    v->setNullFlag(true);
    return v;
}

// ISO week: weeks start on Monday; week 1 holds the year's first Thursday.
int isoWeek(int d) {
    // the week's Thursday or its year's first day may lie past DATE's range: no week then
    long long thursday = static_cast<long long>(d) - weekdayOf(d) + 3;
    if (thursday > INT_MAX || thursday <= INT_MIN) return INT_NULL;
    // The week belongs to the year of its Thursday, so a Monday-based week that spans a year end
    // takes its number from the year holding that Thursday.
    int first = Util::countDays(ymdPart(static_cast<int>(thursday), 0), 1, 1);
    if (first == INT_MIN) return INT_NULL;
    // Days from the first day of that year to the Thursday, divided by seven, plus one: a Thursday
    // in the year's first seven days gives week 1, and one in days 8 to 14 gives week 2.
    return static_cast<int>((thursday - first) / 7 + 1);
}
ConstantSP weekOfYearFn(Call& c) {
    // Times of day are refused here, before intField's broader type check.
    requireDated(c[0], c.name);
    return intField(c[0], c.name, [](DATA_TYPE, int d, long long) { return isoWeek(d); });
}
ConstantSP hourOfDayFn(Call& c) {
    return intField(c[0], c.name, [](DATA_TYPE t, int, long long ns) { return hasTime(t) ? static_cast<int>(ns / 3600000000000LL) : INT_NULL; });
}
ConstantSP millisecondFn(Call& c) {
    // Milliseconds within the second: 1,234,567,890 ns gives 234.
    return intField(c[0], c.name, [](DATA_TYPE t, int, long long ns) { return hasTime(t) ? static_cast<int>(ns / 1000000 % 1000) : INT_NULL; });
}
ConstantSP microsecondFn(Call& c) {
    // Microseconds within the second: 1,234,567,890 ns gives 234,567.
    return intField(c[0], c.name, [](DATA_TYPE t, int, long long ns) { return hasTime(t) ? static_cast<int>(ns / 1000 % 1000000) : INT_NULL; });
}
ConstantSP nanosecondFn(Call& c) {
    // Nanoseconds within the second: 1,234,567,890 ns gives 234,567,890.
    return intField(c[0], c.name, [](DATA_TYPE t, int, long long ns) { return hasTime(t) ? static_cast<int>(ns % 1000000000) : INT_NULL; });
}

// concatDateTime(date, time): the time of day's type decides the result
// (SECOND: DATETIME, TIME: TIMESTAMP, NANOTIME: NANOTIMESTAMP).
ConstantSP concatDateTimeFn(Call& c) {
    const ConstantSP& d = c[0];
    const ConstantSP& t = c[1];
    // Only DATE is accepted as the first argument, and its raw counts are used directly as day
    // numbers.
    if (d->getType() != DT_DATE) c.fail("The first argument must be a DATE");
    DATA_TYPE tt = t->getType(), out;
    // MINUTE is combined like SECOND and gives DATETIME.
    if (tt == DT_SECOND || tt == DT_MINUTE) out = DT_DATETIME;
    else if (tt == DT_TIME) out = DT_TIMESTAMP;
    else if (tt == DT_NANOTIME) out = DT_NANOTIMESTAMP;
    else c.fail("The second argument must be a time of day");
    std::vector<long long> days = rawCounts(d), times = rawCounts(t);
    size_t n = std::max(days.size(), times.size());
    // A side of length one is broadcast against the other; otherwise both lengths must match.
    if (days.size() != times.size() && days.size() != 1 && times.size() != 1)
        c.fail("The dates and times must have the same length");
    std::vector<long long> raw(n);
    for (size_t i = 0; i < n; ++i) {
        long long dd = days[days.size() == 1 ? 0 : i], tv = times[times.size() == 1 ? 0 : i];
        // From the time, only the nanosecond of the day is kept; a null date or a null time gives
        // a null result.
        int unusedDays;
        long long ns;
        raw[i] = dd == LONG_NULL || !splitTemporal(tt, tv, unusedDays, ns) ? LONG_NULL
                                                                          : joinTemporal(out, static_cast<int>(dd), ns);
    }
    // The result is a scalar only when both inputs are scalars.
    return makeTemporal(out, raw, d->isScalar() && t->isScalar());
}

// temporalSeq(start, end, rule): start, start + rule, ... up to end; rule a
// duration text such as "1d", "30m", "1M".
ConstantSP temporalSeqFn(Call& c) {
    const ConstantSP& s = c[0];
    const ConstantSP& e = c[1];
    // start and end must be scalars of one type; types with no nanosecond unit length are refused.
    if (s->getType() != e->getType() || !s->isScalar() || !e->isScalar() || nanosPerUnit(s->getType()) == 0)
        c.fail("start and end must be temporal scalars of one type");
    std::string rule = requireText(c[2], c.name, "The rule");
    DURATION unit;
    int length;
    // parseDuration splits the rule into a unit and a count, e.g. "30m" into minutes and 30. A
    // count of zero or less is refused because the sequence would never advance.
    if (!Util::parseDuration(rule, unit, length) || length <= 0) c.fail("Invalid rule " + rule);
    // The registered temporalAdd is used, so each step follows the same unit rules and validation
    // as the script function.
    const script::SystemFunction* addFn = script::FunctionRegistry::global().find("temporalAdd");
    std::vector<long long> out;
    long long end = e->getLong();
    ConstantSP cur = s;
    // Stops at the first null or the first value past end, compared as raw counts, so a start
    // after end gives an empty sequence.
    for (long long k = 0; !cur->isNull() && cur->getLong() <= end; ++k) {
        // Limits the element count when a fine rule covers a long span.
        if (out.size() > 100000000) c.fail("Too many elements");
        out.push_back(cur->getLong());
        // Each element is start plus (k + 1) times length, not the previous element plus length,
        // so any adjustment made in one step is not carried into the next.
        Args step{s, new Long((k + 1) * length), new String(std::string(Util::getDurationUnitString(unit)))};
        cur = addFn->def->call(c.heap, step);
    }
    // The result is always a vector, even when it holds one element.
    return makeTemporal(s->getType(), out, false);
}

// localtime / gmtime: between UTC and the process's local time zone.
long long zoneOffsetSeconds(long long utcSeconds) {
    // tm_gmtoff is the local zone's offset east of UTC in seconds at that instant, as filled in by
    // localtime_r.
    std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

ConstantSP shiftZone(const ConstantSP& x, bool toLocal, const char* fn) {
    DATA_TYPE t = x->getType();
    if (t != DT_DATETIME && t != DT_TIMESTAMP && t != DT_NANOTIMESTAMP)
        fail(fn, "The argument must be a DATETIME, TIMESTAMP or NANOTIMESTAMP");
    // Raw counts per second: 1 for seconds, 1000 for milliseconds, and 10^9 for nanoseconds.
    long long perSecond = t == DT_DATETIME ? 1 : t == DT_TIMESTAMP ? 1000 : 1000000000;
    std::vector<long long> raw = rawCounts(x);
    for (long long& r : raw) {
        // Both LONG_NULL and INT_NULL raw values are treated as null.
        if (r == LONG_NULL || r == INT_NULL) {
            r = LONG_NULL;
            continue;
        }
        long long secs = r / perSecond;
        // Toward local time, the offset at the UTC instant is added. Toward UTC, the offset is
        // looked up at secs minus its own offset, an estimate of the UTC instant, and then
        // subtracted: in a zone 3,600 s east, a local 10:00 gives 09:00. Near a clock change, the
        // result follows the offset at that estimated instant.
        long long off = toLocal ? zoneOffsetSeconds(secs) : -zoneOffsetSeconds(secs - zoneOffsetSeconds(secs));
        // The offset is scaled from seconds into counts of the type.
        r += off * perSecond;
    }
    return makeTemporal(t, raw, x->isScalar());
}
ConstantSP localtimeFn(Call& c) { return shiftZone(c[0], true, c.name); }
ConstantSP gmtimeFn(Call& c) { return shiftZone(c[0], false, c.name); }

// Business-day period bounds: the period's first or last weekday.
int forwardToWeekday(int d) { int w = weekdayOf(d); return w >= 5 ? d + (7 - w) : d; }
// Saturday steps back one day and Sunday two, to the Friday; forwardToWeekday above moves them
// ahead to the Monday instead.
int backToWeekday(int d) { int w = weekdayOf(d); return w >= 5 ? d - (w - 4) : d; }

template <int MONTHS, bool BEGIN>
int periodBound(int d) {
    int y = ymdPart(d, 0), m = ymdPart(d, 1);
    // Periods are MONTHS long and aligned to the year: for MONTHS = 3 and month 8, first is 7 and
    // last is 9; for 12, first is always 1.
    int first = (m - 1) / MONTHS * MONTHS + 1;
    // The start moves forward off a weekend and the end moves backward, so both bounds stay inside
    // the period.
    if (BEGIN) return forwardToWeekday(Util::countDays(y, first, 1));
    int last = first + MONTHS - 1;
    return backToWeekday(Util::countDays(y, last, Util::getDaysOfMonth(y, last)));
}

template <int MONTHS, bool BEGIN>
ConstantSP businessBound(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !hasDate(x->getType())) c.fail("The argument must be a temporal value with a date");
    DATA_TYPE t = x->getType();
    std::vector<long long> raw = rawCounts(x);
    for (long long& r : raw) {
        int days;
        long long ns;
        // Null elements stay null; the others map to the weekday bound of their period.
        r = splitTemporal(t, r, days, ns) ? periodBound<MONTHS, BEGIN>(days) : LONG_NULL;
    }
    return makeTemporal(DT_DATE, raw, x->isScalar());
}

}  // namespace

// The same registration form as the other temporal functions: a script name, an implementation,
// the range of argument counts, a kind, a usage line and a description.
const Family temporalPeriodFunctions{{
    fn<"monthBegin", &monthBeginFn>(1, 1, Kind::Scalar, "monthBegin(X)",
        "The first day of the month of X."),
    fn<"monthEnd", &monthEndFn>(1, 1, Kind::Scalar, "monthEnd(X)",
        "The last day of the month of X."),
    fn<"quarterBegin", &quarterBeginFn>(1, 1, Kind::Scalar, "quarterBegin(X)",
        "The first day of the quarter of X."),
    fn<"quarterEnd", &quarterEndFn>(1, 1, Kind::Scalar, "quarterEnd(X)",
        "The last day of the quarter of X."),
    fn<"yearBegin", &yearBeginFn>(1, 1, Kind::Scalar, "yearBegin(X)",
        "The first day of the year of X."),
    fn<"yearEnd", &yearEndFn>(1, 1, Kind::Scalar, "yearEnd(X)",
        "The last day of the year of X."),
    fn<"weekBegin", &weekBeginFn>(1, 2, Kind::Scalar, "weekBegin(X, [weekday=0])",
        "The first day of the week of X, weeks starting on `weekday` (0 Monday to 6 Sunday)."),
    fn<"weekEnd", &weekEndFn>(1, 2, Kind::Scalar, "weekEnd(X, [weekday=0])",
        "The last day of the week of X, weeks starting on `weekday` (0 Monday to 6 Sunday)."),
    fn<"isMonthStart", &isMonthStartFn>(1, 1, Kind::Scalar, "isMonthStart(X)",
        "Whether X is the first day of its month."),
    fn<"isMonthEnd", &isMonthEndFn>(1, 1, Kind::Scalar, "isMonthEnd(X)",
        "Whether X is the last day of its month."),
    fn<"isQuarterStart", &isQuarterStartFn>(1, 1, Kind::Scalar, "isQuarterStart(X)",
        "Whether X is the first day of its quarter."),
    fn<"isQuarterEnd", &isQuarterEndFn>(1, 1, Kind::Scalar, "isQuarterEnd(X)",
        "Whether X is the last day of its quarter."),
    fn<"isYearStart", &isYearStartFn>(1, 1, Kind::Scalar, "isYearStart(X)",
        "Whether X is the first day of its year."),
    fn<"isYearEnd", &isYearEndFn>(1, 1, Kind::Scalar, "isYearEnd(X)",
        "Whether X is the last day of its year."),
    fn<"weekOfYear", &weekOfYearFn>(1, 1, Kind::Scalar, "weekOfYear(X)",
        "The ISO week number of X."),
    fn<"hourOfDay", &hourOfDayFn>(1, 1, Kind::Scalar, "hourOfDay(X)",
        "The hour of the day of X, 0 to 23."),
    fn<"millisecond", &millisecondFn>(1, 1, Kind::Scalar, "millisecond(X)",
        "The millisecond of the second of X."),
    fn<"microsecond", &microsecondFn>(1, 1, Kind::Scalar, "microsecond(X)",
        "The microsecond of the second of X."),
    fn<"nanosecond", &nanosecondFn>(1, 1, Kind::Scalar, "nanosecond(X)",
        "The nanosecond of the second of X."),
    fn<"concatDateTime", &concatDateTimeFn>(2, 2, Kind::Scalar, "concatDateTime(date, time)",
        "A date and a time of day joined; the time's type decides the result (DATETIME, TIMESTAMP or NANOTIMESTAMP)."),
    fn<"temporalSeq", &temporalSeqFn>(3, 3, Kind::Scalar, "temporalSeq(start, end, rule)",
        "start, start + rule, ... up to end; rule a duration text such as \"1d\", \"30m\", \"1M\"."),
    fn<"localtime", &localtimeFn>(1, 1, Kind::Scalar, "localtime(X)",
        "X taken as UTC, in the process's local time zone."),
    fn<"gmtime", &gmtimeFn>(1, 1, Kind::Scalar, "gmtime(X)",
        "X taken as local time, in UTC."),
    fn<"businessMonthBegin", &businessBound<1, true>>(1, 1, Kind::Scalar, "businessMonthBegin(X)",
        "The first weekday of the month of X."),
    fn<"businessMonthEnd", &businessBound<1, false>>(1, 1, Kind::Scalar, "businessMonthEnd(X)",
        "The last weekday of the month of X."),
    fn<"businessQuarterBegin", &businessBound<3, true>>(1, 1, Kind::Scalar, "businessQuarterBegin(X)",
        "The first weekday of the quarter of X."),
    fn<"businessQuarterEnd", &businessBound<3, false>>(1, 1, Kind::Scalar, "businessQuarterEnd(X)",
        "The last weekday of the quarter of X."),
    fn<"businessYearBegin", &businessBound<12, true>>(1, 1, Kind::Scalar, "businessYearBegin(X)",
        "The first weekday of the year of X."),
    fn<"businessYearEnd", &businessBound<12, false>>(1, 1, Kind::Scalar, "businessYearEnd(X)",
        "The last weekday of the year of X."),
}};

}  // namespace qrn::builtin
