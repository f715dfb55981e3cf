// Temporal functions: conversions between temporal types, calendar fields,
// temporalAdd, formatting and parsing, the clock.
#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "SystemUtil.h"
#include "TemporalSupport.h"
#include "ValueText.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// A type counts as temporal when nanosPerUnit gives it a nonzero unit length; MONTH is also
// admitted by name.
bool isTemporalType(DATA_TYPE t) { return nanosPerUnit(t) != 0 || t == DT_MONTH; }

// The conversion to T goes to the generic cast operator, with the target given as an Int holding
// the DATA_TYPE code.
template <DATA_TYPE T>
ConstantSP convert(Call& c) { return OperatorImp::cast(c.heap, c[0], new Int(T)); }

// Rejects a missing argument, a non-temporal type, and any form other than scalar, vector or pair.
void requireTemporal(const ConstantSP& v, const char* fn) {
    if (v.isNull() || !isTemporalType(v->getType()) || !(v->isScalar() || v->isVector() || v->isPair()))
        fail(fn, "The argument must be a temporal scalar or vector");
}

// An INT field of every element.
template <class F>
ConstantSP field(const ConstantSP& x, const char* fn, F f) {
    requireTemporal(x, fn);
    DATA_TYPE t = x->getType();
    // rawCounts yields one raw count per element, and a scalar yields exactly one, so the scalar
    // path below reads only single.
    std::vector<long long> raw = rawCounts(x);
    INDEX n = static_cast<INDEX>(raw.size());
    // A scalar gets no output vector, and a null out then selects the scalar path both in the loop
    // and at the end.
    VectorSP out = x->isScalar() ? VectorSP() : Util::createVector(DT_INT, n);
    int* p = out.isNull() ? nullptr : static_cast<int*>(out->getDataArray());
    int single = INT_NULL;
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        int days;
        long long nanos;
        // splitTemporal separates a raw count into a day number and a nanosecond of the day. When
        // it reports false for a null element, the extractor is skipped and the element becomes
        // INT_NULL.
        int v = splitTemporal(t, raw[i], days, nanos) ? f(t, days, nanos) : INT_NULL;
        // The extractor can itself return INT_NULL, as hour does on a DATE, so nulls are tracked
        // from the result and not only from splitTemporal.
        nulls |= v == INT_NULL;
        if (p) p[i] = v; else single = v;
    }
    if (!p) return intScalar(single);
    // The null flag is true only when at least one element came out INT_NULL.
    out->setNullFlag(nulls);
    return out;
}

// Returns the year (which 0), month (1) or day (2) of a day number. INT_MIN marks a value with no
// date part, and it yields INT_NULL, as does a failed calendar conversion.
int ymd(int days, int which) {
    int y, m, d;
    if (days == INT_MIN || !Util::getYearMonthDay(days, y, m, d)) return INT_NULL;
    return which == 0 ? y : which == 1 ? m : d;
}

ConstantSP years(const ConstantSP& x, const char* fn) {
    return field(x, fn, [](DATA_TYPE, int d, long long) { return ymd(d, 0); });
}
ConstantSP yearFn(Call& c) { return years(c[0], c.name); }
ConstantSP monthOfYearFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE, int d, long long) { return ymd(d, 1); });
}
ConstantSP dayOfMonthFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE, int d, long long) { return ymd(d, 2); });
}
ConstantSP dayOfYearFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE, int d, long long) {
        int y = ymd(d, 0);
        // The distance from the year's first day plus one, so that first day gives 1 and the last
        // day of a leap year gives 366.
        return y == INT_NULL ? INT_NULL : d - Util::countDays(y, 1, 1) + 1;
    });
}
ConstantSP daysInMonthFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE, int d, long long) {
        int y = ymd(d, 0);
        // The month comes from the same conversion as the year, so the year check above covers it
        // too.
        return y == INT_NULL ? INT_NULL : Util::getDaysOfMonth(y, ymd(d, 1));
    });
}
// dayOfWeek: Monday 0 .. Sunday 6.
ConstantSP dayOfWeekFn(Call& c) {
    // Values with no date part give null; the others pass through weekdayOf, which is already
    // Monday-based.
    return field(c[0], c.name,
                 [](DATA_TYPE, int d, long long) { return d == INT_MIN ? INT_NULL : weekdayOf(d); });
}
// weekday(x, [startFromSunday=true]): Sunday 0 .. Saturday 6, or Monday 0 .. Sunday 6.
ConstantSP weekdayFn(Call& c) {
    // startFromSunday defaults to true when the second argument is omitted.
    bool fromSunday = c.size() < 2 || c[1]->getBool();
    return field(c[0], c.name, [fromSunday](DATA_TYPE, int d, long long) {
        if (d == INT_MIN) return INT_NULL;
        int w = weekdayOf(d);
        // Adding one modulo 7 turns the Monday-based index into a Sunday-based one: Monday 0
        // becomes 1 and Sunday 6 becomes 0.
        return fromSunday ? (w + 1) % 7 : w;
    });
}
ConstantSP hourFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE t, int, long long ns) {
        // Types without a time of day give null rather than 0. For the rest, the result is whole
        // hours of the nanosecond of the day, e.g. 5,400,000,000,000 ns gives 1.
        return hasTime(t) ? static_cast<int>(ns / 3600000000000LL) : INT_NULL;
    });
}
ConstantSP minuteOfHourFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE t, int, long long ns) {
        // Whole minutes modulo 60: 5,400,000,000,000 ns is 90 minutes and gives 30.
        return hasTime(t) ? static_cast<int>(ns / 60000000000LL % 60) : INT_NULL;
    });
}
ConstantSP secondOfMinuteFn(Call& c) {
    return field(c[0], c.name, [](DATA_TYPE t, int, long long ns) {
        return hasTime(t) ? static_cast<int>(ns / 1000000000LL % 60) : INT_NULL;
    });
}
ConstantSP isLeapYearFn(Call& c) {
    // Reuses years so that validation and null handling match year(); y is an INT scalar or an INT
    // vector that may hold nulls.
    ConstantSP y = years(c[0], c.name);
    // A null year becomes a null BOOL instead of being passed to isLeapYear.
    if (y->isScalar()) return y->isNull() ? ConstantSP(new Bool(BOOL_NULL)) : boolScalar(Util::isLeapYear(y->getInt()));
    INDEX n = y->size();
    VectorSP r = Util::createVector(DT_BOOL, n);
    for (INDEX i = 0; i < n; ++i) r->setBool(i, y->isNull(i) ? BOOL_NULL : Util::isLeapYear(y->getInt(i)));
    return r;
}

// Moves a day number by n weekdays, where Monday to Friday are those weekdayOf numbers below 5.
// Each whole group of five weekdays counts as seven calendar days, and the remainder is walked one
// day at a time, counting only weekdays. Example: from a Friday with n = 3, weeks is 0 and rest is
// 3; Saturday and Sunday are skipped, and Monday, Tuesday and Wednesday each use one, ending on
// Wednesday.
int addBusinessDays(int days, long long n) {
    int w = weekdayOf(days);
    if (w >= 5) days -= w - 4;  // a weekend counts from the Friday before
    // Division truncates toward zero, so n = -7 gives weeks -1 and rest -2, and the loop then
    // walks backward.
    long long weeks = n / 5, rest = n % 5;
    long long d = days + weeks * 7;
    while (rest != 0) {
        d += rest > 0 ? 1 : -1;
        if (weekdayOf(static_cast<int>(d)) < 5) rest += rest > 0 ? -1 : 1;
    }
    return static_cast<int>(d);
}

// temporalAdd(x, n, unit): unit "ns" "us" "ms" "s" "m" "H" "d" "w" "M" "y" "B".
ConstantSP temporalAddFn(Call& c) {
    requireTemporal(c[0], c.name);
    long long n = requireInteger(c[1], c.name, "duration");
    std::string unitText = requireText(c[2], c.name, "unit");
    // Util::getDurationUnit maps the unit text to a DURATION, and an unrecognised text is reported
    // as given.
    DURATION unit = Util::getDurationUnit(unitText);
    if (unit == DU_UNKNOWN) c.fail("Unknown duration unit " + unitText);
    DATA_TYPE t = c[0]->getType();
    // Nanosecond lengths of the fixed units, indexed by the DURATION value in the last branch
    // below; calendar units never reach that index.
    static const long long unitNs[] = {1, 1000, 1000000, 1000000000LL, 60000000000LL, 3600000000000LL,
                                       NS_PER_DAY, 7 * NS_PER_DAY};
    // Months, years and business days move the calendar date and cannot be expressed as a fixed
    // count of nanoseconds.
    bool calendar = unit == DU_MONTH || unit == DU_YEAR || unit == DU_BUSINESS_DAY;
    // Calendar units and fixed units of a day or more need a date part, so pure times of day are
    // refused.
    if ((calendar || unit >= DU_DAY) && !hasDate(t)) c.fail("A time of day cannot move by " + unitText);
    // MONTH carries no day or time, so only month and year steps apply to it.
    if (!calendar && t == DT_MONTH) c.fail("A month moves by months or years only");
    std::vector<long long> raw = rawCounts(c[0]);
    for (long long& r : raw) {
        int days;
        long long nanos;
        if (!splitTemporal(t, r, days, nanos)) {
            r = LONG_NULL;
            continue;
        }
        if (unit == DU_MONTH || unit == DU_YEAR) {
            // A year moves as twelve months, so addMonthsTo handles both units.
            days = addMonthsTo(days, unit == DU_YEAR ? n * 12 : n);
        } else if (unit == DU_BUSINESS_DAY) {
            days = addBusinessDays(days, n);
        } else {
            long long step = unitNs[unit];
            long long per = nanosPerUnit(t);
            // step is the unit length and per is the length of one raw count of the type. A finer
            // unit is accepted only when the whole move is a whole number of counts: for a type
            // counted in seconds, 2000 ms passes because 2,000,000,000 is a multiple of
            // 1,000,000,000, while 500 ms fails.
            if (step < per && step * n % per != 0) c.fail("The unit " + unitText + " is finer than the value's");
            // With no date part, the move changes only the nanosecond count, and no days are
            // carried.
            if (days == INT_MIN) {
                nanos += n * step;
            } else {
                // The sum is formed in 128 bits because days times NS_PER_DAY plus n times step
                // can exceed the range of long long.
                __int128 total = static_cast<__int128>(days) * NS_PER_DAY + nanos + static_cast<__int128>(n) * step;
                __int128 d = total / NS_PER_DAY;
                // Division truncates toward zero, so a negative remainder needs the quotient
                // lowered by one to get floor division. A total of -1 ns gives day -1 and nanos
                // NS_PER_DAY - 1, which keeps nanos within one day.
                if (total % NS_PER_DAY < 0) --d;
                days = static_cast<int>(d);
                nanos = static_cast<long long>(total - d * NS_PER_DAY);
            }
        }
        r = joinTemporal(t, days, nanos);
    }
    // The result keeps the input's type and its scalar or vector form.
    return makeTemporal(t, raw, c[0]->isScalar());
}

// ---- formatting and parsing: yyyy yy MM dd HH mm ss SSS nnnnnn nnnnnnnnn ----

std::string pad(long long v, int width) {
    std::string s = std::to_string(v);
    // Left-pads with zeros up to width and keeps a longer number whole: pad(7, 3) gives "007" and
    // pad(1234, 2) gives "1234".
    return s.size() >= static_cast<size_t>(width) ? s : std::string(width - s.size(), '0') + s;
}

std::string formatOne(DATA_TYPE t, long long raw, const std::string& fmt) {
    int days;
    long long ns;
    // A null element formats as an empty string.
    if (!splitTemporal(t, raw, days, ns)) return std::string();
    int y = 0, mo = 0, d = 0;
    // Values without a date leave year, month and day at 0, so date letters in the pattern print
    // zeros.
    if (days != INT_MIN) Util::getYearMonthDay(days, y, mo, d);
    std::string out;
    size_t i = 0;
    // run counts how many times c repeats from position i; each run of one pattern letter is one
    // field.
    auto run = [&](char c) {
        size_t j = i;
        while (j < fmt.size() && fmt[j] == c) ++j;
        return j - i;
    };
    while (i < fmt.size()) {
        char c = fmt[i];
        size_t len = run(c);
        switch (c) {
            // One or two y print the last two digits of the year; three or more print at least
            // four digits.
            case 'y': out += len <= 2 ? pad(y % 100, 2) : pad(y, 4); break;
            case 'M': out += pad(mo, static_cast<int>(len)); break;
            case 'd': out += pad(d, static_cast<int>(len)); break;
            case 'H': out += pad(ns / 3600000000000LL, static_cast<int>(len)); break;
            case 'm': out += pad(ns / 60000000000LL % 60, static_cast<int>(len)); break;
            case 's': out += pad(ns / 1000000000LL % 60, static_cast<int>(len)); break;
            // S always prints three digits of milliseconds, whatever the length of the run.
            case 'S': out += pad(ns / 1000000 % 1000, 3); break;
            // Up to six n print six digits of microseconds; seven or more print all nine digits of
            // nanoseconds.
            case 'n': out += len <= 6 ? pad(ns / 1000 % 1000000, 6) : pad(ns % 1000000000, 9); break;
            // Any other character is copied as many times as it repeats, so separators pass
            // through unchanged.
            default: out.append(len, c); break;
        }
        i += len;
    }
    return out;
}

ConstantSP temporalFormatFn(Call& c) {
    requireTemporal(c[0], c.name);
    std::string fmt = requireText(c[1], c.name, "format");
    DATA_TYPE t = c[0]->getType();
    std::vector<long long> raw = rawCounts(c[0]);
    // A scalar gives one STRING; otherwise each element becomes one entry of a STRING vector of
    // the same length.
    if (c[0]->isScalar()) return new String(formatOne(t, raw[0], fmt));
    VectorSP r = Util::createVector(DT_STRING, static_cast<INDEX>(raw.size()));
    for (size_t i = 0; i < raw.size(); ++i) r->setString(static_cast<INDEX>(i), formatOne(t, raw[i], fmt));
    return r;
}

// The type a format yields when parsed.
DATA_TYPE parsedType(const std::string& fmt) {
    // Only the presence of each pattern letter matters, not its count or position.
    bool date = fmt.find('d') != std::string::npos, month = fmt.find('M') != std::string::npos;
    bool hour = fmt.find('H') != std::string::npos, ms = fmt.find('S') != std::string::npos;
    bool nanos = fmt.find('n') != std::string::npos, sec = fmt.find('s') != std::string::npos;
    // A day letter yields a date type. With an hour it becomes a date-time whose precision comes
    // from n, else S, else seconds.
    if (date) {
        if (!hour) return DT_DATE;
        return nanos ? DT_NANOTIMESTAMP : ms ? DT_TIMESTAMP : DT_DATETIME;
    }
    // Without d, M gives MONTH, and the time types follow the finest letter present, so "HH:mm"
    // gives MINUTE.
    if (month) return DT_MONTH;
    if (nanos) return DT_NANOTIME;
    if (ms) return DT_TIME;
    return sec ? DT_SECOND : DT_MINUTE;
}

long long parseOne(const std::string& s, const std::string& fmt, DATA_TYPE t) {
    // An empty text parses as null.
    if (s.empty()) return LONG_NULL;
    // Fields absent from the pattern keep their defaults: year 1970, the first month, the first
    // day and midnight.
    long long y = 1970, mo = 1, d = 1, h = 0, mi = 0, se = 0, ns = 0;
    size_t i = 0, p = 0;
    while (i < fmt.size()) {
        char c = fmt[i];
        size_t len = 1;
        while (i + len < fmt.size() && fmt[i + len] == c) ++len;
        // Characters that are not pattern letters must appear literally in the text, once for each
        // repeat.
        if (std::string("yMdHmsSn").find(c) == std::string::npos) {
            for (size_t k = 0; k < len; ++k, ++p)
                if (p >= s.size() || s[p] != c) return LONG_NULL;
            i += len;
            continue;
        }
        // The most digits read per field are three for S, six or nine for n, four for yyy and
        // longer, and two otherwise. Fewer are accepted when a non-digit comes first, so "HH:mm"
        // reads "9:05" as hour 9 and minute 5.
        size_t width = c == 'S' ? 3 : c == 'n' ? (len <= 6 ? 6 : 9) : (c == 'y' && len > 2 ? 4 : 2);
        long long v = 0;
        size_t k = 0;
        while (k < width && p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) v = v * 10 + (s[p++] - '0'), ++k;
        // A field with no digits makes the whole text null.
        if (k == 0) return LONG_NULL;
        switch (c) {
            // A year pattern of one or two letters is taken as 2000 plus the digits read.
            case 'y': y = len <= 2 ? 2000 + v : v; break;
            case 'M': mo = v; break;
            case 'd': d = v; break;
            case 'H': h = v; break;
            case 'm': mi = v; break;
            case 's': se = v; break;
            // S and n both add into the nanoseconds below the second; a six-digit n counts
            // microseconds.
            case 'S': ns += v * 1000000; break;
            case 'n': ns += width == 6 ? v * 1000 : v; break;
        }
        i += len;
    }
    // Leftover text or an out-of-range time gives null; an INT_MIN from countDays below also gives
    // null.
    if (p != s.size() || h > 23 || mi > 59 || se > 59) return LONG_NULL;
    int days = Util::countDays(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d));
    if (days == INT_MIN) return LONG_NULL;
    // The time of day is rebuilt as nanoseconds and joined with the day number into type t.
    return joinTemporal(t, days, ((h * 60 + mi) * 60 + se) * 1000000000LL + ns);
}

ConstantSP temporalParseFn(Call& c) {
    if (!isText(c[0])) c.fail("The argument must be a string scalar or vector");
    std::string fmt = requireText(c[1], c.name, "format");
    DATA_TYPE t = parsedType(fmt);
    // raw gets one slot per text, and the loop reads the single string when the input is a scalar.
    INDEX n = lengthOf(c[0]);
    std::vector<long long> raw(n);
    for (INDEX i = 0; i < n; ++i) raw[i] = parseOne(c[0]->isScalar() ? c[0]->getString() : c[0]->getString(i), fmt, t);
    return makeTemporal(t, raw, c[0]->isScalar());
}

// Local wall-clock time in nanoseconds since the epoch.
long long localNanos() {
    long long ns = Util::getNanoEpochTime();
    std::time_t secs = static_cast<std::time_t>(ns / 1000000000LL);
    std::tm tm{};
    localtime_r(&secs, &tm);
    // Adds the local zone's offset from UTC at this instant, so the count reads as local
    // wall-clock time; localtime_r is the POSIX reentrant form.
    return ns + static_cast<long long>(tm.tm_gmtoff) * 1000000000LL;
}

// Dividing local nanoseconds by the day length gives the local day number for the DATE.
ConstantSP todayFn(Call&) { return new Date(static_cast<int>(localNanos() / NS_PER_DAY)); }

ConstantSP nowFn(Call& c) {
    long long ns = localNanos();
    // A true first argument keeps full nanoseconds; otherwise the count is cut to milliseconds for
    // a TIMESTAMP.
    if (c.size() > 0 && c[0]->getBool()) return new NanoTimestamp(ns);
    return new Timestamp(ns / 1000000);
}

// sleep(ms): pauses the calling session.
ConstantSP sleepFn(Call& c) {
    long long ms = requireInteger(c[0], c.name, "The milliseconds");
    // Zero or negative durations return at once; otherwise the calling thread blocks for the whole
    // duration.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Expression::void_;
}

// businessDay(x): the date itself on a weekday, else the Friday before.
ConstantSP businessDayFn(Call& c) {
    requireTemporal(c[0], c.name);
    DATA_TYPE t = c[0]->getType();
    std::vector<long long> raw = rawCounts(c[0]);
    for (long long& r : raw) {
        int days;
        long long ns;
        // Null elements and values without a date part both become null.
        if (!splitTemporal(t, r, days, ns) || days == INT_MIN) {
            r = LONG_NULL;
            continue;
        }
        int w = weekdayOf(days);
        // Saturday (5) steps back one day and Sunday (6) steps back two, so both land on the
        // Friday.
        r = w >= 5 ? days - (w - 4) : days;
    }
    // The result is always DATE, whatever the input's temporal type.
    return makeTemporal(DT_DATE, raw, c[0]->isScalar());
}

}  // namespace

// Each entry pairs a script name with its implementation, followed by the allowed range of
// argument counts, a kind, a usage line and a description.
const Family temporalFunctions{{
    fn<"date", &convert<DT_DATE>>(1, 1, Kind::Scalar, "date(X)",
        "X converted to DATE."),
    fn<"month", &convert<DT_MONTH>>(1, 1, Kind::Scalar, "month(X)",
        "X converted to MONTH."),
    fn<"time", &convert<DT_TIME>>(1, 1, Kind::Scalar, "time(X)",
        "X converted to TIME."),
    fn<"minute", &convert<DT_MINUTE>>(1, 1, Kind::Scalar, "minute(X)",
        "X converted to MINUTE."),
    fn<"second", &convert<DT_SECOND>>(1, 1, Kind::Scalar, "second(X)",
        "X converted to SECOND."),
    fn<"datetime", &convert<DT_DATETIME>>(1, 1, Kind::Scalar, "datetime(X)",
        "X converted to DATETIME."),
    fn<"datehour", &convert<DT_DATEHOUR>>(1, 1, Kind::Scalar, "datehour(X)",
        "X converted to DATEHOUR."),
    fn<"timestamp", &convert<DT_TIMESTAMP>>(1, 1, Kind::Scalar, "timestamp(X)",
        "X converted to TIMESTAMP."),
    fn<"nanotime", &convert<DT_NANOTIME>>(1, 1, Kind::Scalar, "nanotime(X)",
        "X converted to NANOTIME."),
    fn<"nanotimestamp", &convert<DT_NANOTIMESTAMP>>(1, 1, Kind::Scalar, "nanotimestamp(X)",
        "X converted to NANOTIMESTAMP."),
    fn<"year", &yearFn>(1, 1, Kind::Scalar, "year(X)",
        "The year of X (INT)."),
    fn<"monthOfYear", &monthOfYearFn>(1, 1, Kind::Scalar, "monthOfYear(X)",
        "The month of X, 1 to 12."),
    fn<"dayOfMonth", &dayOfMonthFn>(1, 1, Kind::Scalar, "dayOfMonth(X)",
        "The day of the month of X, 1 to 31."),
    fn<"dayOfYear", &dayOfYearFn>(1, 1, Kind::Scalar, "dayOfYear(X)",
        "The day of the year of X, 1 to 366."),
    fn<"daysInMonth", &daysInMonthFn>(1, 1, Kind::Scalar, "daysInMonth(X)",
        "The number of days of the month of X."),
    fn<"dayOfWeek", &dayOfWeekFn>(1, 1, Kind::Scalar, "dayOfWeek(X)",
        "The day of the week of X: Monday 0 to Sunday 6."),
    fn<"weekday", &weekdayFn>(1, 2, Kind::Scalar, "weekday(X, [startFromSunday=true])",
        "The day of the week of X: Sunday 0 to Saturday 6, or Monday 0 to Sunday 6 with startFromSunday false."),
    fn<"hour", &hourFn>(1, 1, Kind::Scalar, "hour(X)",
        "The hour of X, 0 to 23."),
    fn<"minuteOfHour", &minuteOfHourFn>(1, 1, Kind::Scalar, "minuteOfHour(X)",
        "The minute of the hour of X, 0 to 59."),
    fn<"secondOfMinute", &secondOfMinuteFn>(1, 1, Kind::Scalar, "secondOfMinute(X)",
        "The second of the minute of X, 0 to 59."),
    fn<"isLeapYear", &isLeapYearFn>(1, 1, Kind::Scalar, "isLeapYear(X)",
        "Whether the year of X is a leap year."),
    fn<"temporalAdd", &temporalAddFn>(3, 3, Kind::Scalar, "temporalAdd(X, duration, unit)",
        "X moved by `duration` units (\"ns\" \"us\" \"ms\" \"s\" \"m\" \"H\" \"d\" \"w\" \"M\" \"y\" \"B\")."),
    fn<"temporalFormat", &temporalFormatFn>(2, 2, Kind::Scalar, "temporalFormat(X, format)",
        "Temporal values as text by `format` (yyyy, MM, dd, HH, mm, ss, SSS, ...)."),
    fn<"temporalParse", &temporalParseFn>(2, 2, Kind::Scalar, "temporalParse(X, format)",
        "Texts parsed by `format` into the temporal type the format implies."),
    fn<"today", &todayFn>(0, 0, Kind::Scalar, "today()",
        "Today's date."),
    fn<"now", &nowFn>(0, 1, Kind::Scalar, "now([nanoSecond=false])",
        "The local time now, as TIMESTAMP (NANOTIMESTAMP with nanoSecond true)."),
    fn<"sleep", &sleepFn>(1, 1, Kind::Series, "sleep(milliseconds)",
        "Pauses the calling session for `milliseconds`."),
    fn<"businessDay", &businessDayFn>(1, 1, Kind::Scalar, "businessDay(X)",
        "The date itself on a weekday, else the Friday before."),
}};

}  // namespace qrn::builtin
