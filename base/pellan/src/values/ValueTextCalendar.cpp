// Calendar arithmetic and the text forms of the temporal types.
#include "ValueText.h"

#include <climits>
#include <cstdio>

namespace qrn {
namespace Util {

namespace {

constexpr long long MS_PER_DAY = 86400000LL;
constexpr long long NS_PER_SECOND = 1000000000LL;
// 86400 * 10^9 is about 8.6e13, which fits easily in a long long.
constexpr long long NS_PER_DAY = 86400LL * NS_PER_SECOND;

// Floor division and modulo, so that instants before the epoch render as the
// previous day's clock rather than as negative fields.
inline long long calendarFloorDiv(long long a, long long b) {
    // Rounds toward minus infinity. For -1 / 86400, q is 0, the remainder is nonzero and the signs
    // differ, so the result is -1, the day before the epoch.
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
// Written without calendarFloorDiv(a, b) * b, which overflows for a near LLONG_MIN.
inline long long floorMod(long long a, long long b) {
    // -1 mod 86400 gives 86399, the last second of the previous day.
    long long r = a % b;
    return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Counts days since 1970-01-01 in the proleptic Gregorian calendar, using years that start in
// March so the leap day comes last. For 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe =
// 135080, and 4 * 146097 + 135080 - 719468 = 0.
long long daysFromCivil(long long y, int m, int d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of daysFromCivil, using the same March-based eras; z = 0 gives 1970-01-01. The year
// stays long long so that far day counts cannot overflow it.
void civilFromDays(long long z, long long& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

bool validClock(int hour, int minute, int second) {
    // Seconds stop at 59, so a leap second is rejected.
    return hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 60;
}

// ---- scanning ----

struct Cursor {
    const char* p;
    const char* end;
    bool atEnd() const { return p == end; }
    // Consumes one character only when it matches, so optional markers can be tried in turn.
    bool take(char c) {
        if (p != end && *p == c) { ++p; return true; }
        return false;
    }
};

// Reads between minDigits and maxDigits decimal digits.
bool readNumber(Cursor& c, int minDigits, int maxDigits, long long& value, int* count = nullptr) {
    // Stops after maxDigits, so "20240" read with a maximum of 4 leaves the final '0' for the next
    // step. The cursor has moved even when too few digits were found.
    int n = 0;
    long long v = 0;
    while (c.p != c.end && n < maxDigits && *c.p >= '0' && *c.p <= '9') {
        v = v * 10 + (*c.p - '0');
        ++c.p;
        ++n;
    }
    if (n < minDigits) return false;
    value = v;
    if (count) *count = n;
    return true;
}

bool readTwo(Cursor& c, int& value) {
    long long v;
    if (!readNumber(c, 2, 2, v)) return false;
    value = static_cast<int>(v);
    return true;
}

// Year with an optional minus and 4 to 7 digits.
bool readYear(Cursor& c, int& year) {
    // Fewer than 4 digits fail, so early years need leading zeros: "-0044" reads as -44.
    const bool negative = c.take('-');
    long long v;
    if (!readNumber(c, 4, 7, v)) return false;
    year = static_cast<int>(negative ? -v : v);
    return true;
}

// "2024.01.02" or "2024-01-02"; answers the day count.
bool readDate(Cursor& c, long long& days) {
    int year, month, day;
    if (!readYear(c, year)) return false;
    if (c.atEnd() || (*c.p != '.' && *c.p != '-')) return false;
    // Whichever separator follows the year must appear again before the day, so "2024.01-02" is
    // rejected.
    const char sep = *c.p++;
    if (!readTwo(c, month) || !c.take(sep) || !readTwo(c, day)) return false;
    // The day is checked against the real month length, so 2023.02.29 fails.
    if (month < 1 || month > 12 || day < 1 || day > getDaysOfMonth(year, month)) return false;
    days = daysFromCivil(year, month, day);
    return true;
}

// "HH:MM:SS[.f...]" with at most maxFraction fractional digits; answers ns since midnight.
bool readClock(Cursor& c, int maxFraction, long long& ns) {
    int hour, minute, second;
    if (!readTwo(c, hour) || !c.take(':') || !readTwo(c, minute) || !c.take(':') ||
        !readTwo(c, second))
        return false;
    if (!validClock(hour, minute, second)) return false;
    long long fraction = 0;
    if (c.take('.')) {
        // Types without fractions reject any '.'.
        if (maxFraction == 0) return false;
        int digits;
        if (!readNumber(c, 1, maxFraction, fraction, &digits)) return false;
        // Scales the fraction to nanoseconds: ".5" is read as 5 with one digit and becomes
        // 500000000.
        for (; digits < 9; ++digits) fraction *= 10;
    }
    ns = ((hour * 60LL + minute) * 60 + second) * NS_PER_SECOND + fraction;
    return true;
}

// Date alone, or date + 'T'/' ' + clock; answers ns since the epoch as a
// 128-bit count so that far dates can be range-checked by the caller.
bool readDateClock(std::string_view text, int maxFraction, __int128& ns) {
    Cursor c{text.data(), text.data() + text.size()};
    long long days;
    if (!readDate(c, days)) return false;
    long long clock = 0;
    if (!c.atEnd()) {
        // The date and the clock are joined by 'T' or a single space. Any other character after
        // the date is an error.
        if (!c.take('T') && !c.take(' ')) return false;
        if (!readClock(c, maxFraction, clock)) return false;
    }
    if (!c.atEnd()) return false;
    // days * NS_PER_DAY can exceed 64 bits for far years, so the sum is formed in 128 bits.
    ns = static_cast<__int128>(days) * NS_PER_DAY + clock;
    return true;
}

// INT_MIN is excluded because the functions here use it to mark invalid input.
bool fitsInt(long long v) { return v > INT_MIN && v <= INT_MAX; }

// ---- formatting ----

std::string dateText(long long days) {
    long long y;
    int m, d;
    civilFromDays(days, y, m, d);
    char buf[32];
    // Negative years print as a minus sign followed by at least four digits.
    if (y < 0)
        std::snprintf(buf, sizeof buf, "-%04lld.%02d.%02d", -y, m, d);
    else
        std::snprintf(buf, sizeof buf, "%04lld.%02d.%02d", y, m, d);
    return buf;
}

// Clock of a count of a day-relative unit; digits = fractional digits (0, 3, 9).
// Values outside one day keep counting hours rather than wrapping.
std::string clockText(long long count, long long perSecond, int digits) {
    std::string sign;
    unsigned long long v;
    if (count < 0) {
        sign = "-";
        v = 0ULL - static_cast<unsigned long long>(count);
    } else {
        v = static_cast<unsigned long long>(count);
    }
    const unsigned long long fraction = v % perSecond;
    const unsigned long long seconds = v / perSecond;
    char buf[64];
    if (digits == 0)
        std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%0*llu", seconds / 3600,
                      seconds / 60 % 60, seconds % 60, digits, fraction);
    return sign + buf;
}

}  // namespace

// 1900 is not a leap year and 2000 is.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int getDaysOfMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 0;
    // Answers 0 for an invalid month, which every day check treats as a failure.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

int countDays(int year, int month, int day) {
    // Invalid dates, and day counts outside int, answer INT_MIN.
    if (month < 1 || month > 12 || day < 1 || day > getDaysOfMonth(year, month)) return INT_MIN;
    const long long days = daysFromCivil(year, month, day);
    return fitsInt(days) ? static_cast<int>(days) : INT_MIN;
}

bool getYearMonthDay(int days, int& year, int& month, int& day) {
    // INT_MIN is the invalid marker and produces no date.
    if (days == INT_MIN) return false;
    long long y;
    civilFromDays(days, y, month, day);
    year = static_cast<int>(y);
    return true;
}

int countDateTime(int year, int month, int day, int hour, int minute, int second) {
    const int days = countDays(year, month, day);
    if (days == INT_MIN || !validClock(hour, minute, second)) return INT_MIN;
    // Computed in long long and then range-checked. Any moment past 2038-01-19T03:14:07, the last
    // second that fits an int, answers INT_MIN.
    const long long s = days * 86400LL + hour * 3600LL + minute * 60LL + second;
    return fitsInt(s) ? static_cast<int>(s) : INT_MIN;
}

int countDateHour(int year, int month, int day, int hour) {
    const int days = countDays(year, month, day);
    if (days == INT_MIN || hour < 0 || hour > 23) return INT_MIN;
    // Hours since the epoch, with the same INT_MIN result when the value falls outside int.
    const long long h = days * 24LL + hour;
    return fitsInt(h) ? static_cast<int>(h) : INT_MIN;
}

long long countTimestamp(int year, int month, int day, int hour, int minute, int second,
                         int millisecond) {
    const int days = countDays(year, month, day);
    if (days == INT_MIN || !validClock(hour, minute, second) || millisecond < 0 ||
        millisecond > 999)
        return LLONG_MIN;
    // An int day count times MS_PER_DAY stays below about 1.9e17, so no overflow check is needed.
    return days * MS_PER_DAY + ((hour * 60LL + minute) * 60 + second) * 1000 + millisecond;
}

long long countNanoTimestamp(int year, int month, int day, int hour, int minute, int second,
                             int nanosecond) {
    const int days = countDays(year, month, day);
    if (days == INT_MIN || !validClock(hour, minute, second) || nanosecond < 0 ||
        nanosecond >= NS_PER_SECOND)
        return LLONG_MIN;
    // An int day count times NS_PER_DAY can reach about 1.9e23, so the sum is formed in 128 bits
    // and range-checked. LLONG_MIN itself is excluded because it marks invalid input.
    const __int128 ns = static_cast<__int128>(days) * NS_PER_DAY +
                        ((hour * 60LL + minute) * 60 + second) * NS_PER_SECOND + nanosecond;
    if (ns <= LLONG_MIN || ns > LLONG_MAX) return LLONG_MIN;
    return static_cast<long long>(ns);
}

// ---- parsers ----

int parseDate(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    long long days;
    // Trailing text after the date makes the whole parse fail.
    if (!readDate(c, days) || !c.atEnd() || !fitsInt(days)) return INT_MIN;
    return static_cast<int>(days);
}

int parseMonth(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    int year, month;
    if (!readYear(c, year)) return INT_MIN;
    if (!c.take('.') && !c.take('-')) return INT_MIN;
    if (!readTwo(c, month) || month < 1 || month > 12) return INT_MIN;
    c.take('M');
    if (!c.atEnd()) return INT_MIN;
    // Months since year 0, with the trailing 'M' optional: "2024.03M" gives 2024 * 12 + 2 = 24290.
    const long long months = year * 12LL + month - 1;
    return fitsInt(months) ? static_cast<int>(months) : INT_MIN;
}

int parseTime(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    long long ns;
    if (!readClock(c, 3, ns) || !c.atEnd()) return INT_MIN;
    // Up to 3 fraction digits, answered as milliseconds: "12:00:00.5" gives 43200500.
    return static_cast<int>(ns / 1000000);
}

int parseMinute(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    int hour, minute;
    // "09:30m" gives 570, and the trailing 'm' is optional.
    if (!readTwo(c, hour) || !c.take(':') || !readTwo(c, minute)) return INT_MIN;
    c.take('m');
    if (!c.atEnd() || !validClock(hour, minute, 0)) return INT_MIN;
    return hour * 60 + minute;
}

int parseSecond(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    long long ns;
    if (!readClock(c, 0, ns) || !c.atEnd()) return INT_MIN;
    // No fraction is allowed, so the nanosecond count divides into whole seconds exactly.
    return static_cast<int>(ns / NS_PER_SECOND);
}

long long parseNanoTime(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    long long ns;
    // Up to 9 fraction digits. The value is already in nanoseconds, so it is returned unchanged.
    if (!readClock(c, 9, ns) || !c.atEnd()) return LLONG_MIN;
    return ns;
}

bool parseDateTimeSeconds(std::string_view text, long long& seconds) {
    __int128 ns;
    if (!readDateClock(text, 0, ns)) return false;
    // No fraction is allowed, so ns is a whole number of seconds and the truncating division is
    // exact, even before the epoch.
    seconds = static_cast<long long>(ns / NS_PER_SECOND);
    return true;
}

int parseDateTime(std::string_view text) {
    long long s;
    if (!parseDateTimeSeconds(text, s)) return INT_MIN;
    // Seconds beyond int range answer INT_MIN.
    return fitsInt(s) ? static_cast<int>(s) : INT_MIN;
}

int parseDateHour(std::string_view text) {
    Cursor c{text.data(), text.data() + text.size()};
    long long days;
    int hour;
    if (!readDate(c, days)) return INT_MIN;
    // Unlike the other date-and-time parsers, the hour part is required here, as in
    // "2024.01.02T05". A date on its own fails.
    if (!c.take('T') && !c.take(' ')) return INT_MIN;
    if (!readTwo(c, hour) || hour > 23 || !c.atEnd()) return INT_MIN;
    const long long h = days * 24 + hour;
    return fitsInt(h) ? static_cast<int>(h) : INT_MIN;
}

long long parseTimestamp(std::string_view text) {
    __int128 ns;
    if (!readDateClock(text, 3, ns)) return LLONG_MIN;
    // At most 3 fraction digits are read, so ns is a whole number of milliseconds and the division
    // is exact.
    return static_cast<long long>(ns / 1000000);
}

bool parseNanoTimestampNs(std::string_view text, __int128& ns) { return readDateClock(text, 9, ns); }

long long parseNanoTimestamp(std::string_view text) {
    __int128 ns;
    // Values outside long long, and LLONG_MIN itself, answer LLONG_MIN.
    if (!readDateClock(text, 9, ns) || ns <= LLONG_MIN || ns > LLONG_MAX) return LLONG_MIN;
    return static_cast<long long>(ns);
}

// ---- formatters ----

std::string formatDate(int days) { return days == INT_MIN ? std::string() : dateText(days); }

std::string formatMonth(int months) {
    if (months == INT_MIN) return std::string();
    // Floor division keeps the month in the range 1..12: -1 months gives year -1 and month 12,
    // printed "-0001.12M".
    const long long year = calendarFloorDiv(months, 12);
    const int month = static_cast<int>(floorMod(months, 12)) + 1;
    char buf[32];
    if (year < 0)
        std::snprintf(buf, sizeof buf, "-%04lld.%02dM", -year, month);
    else
        std::snprintf(buf, sizeof buf, "%04lld.%02dM", year, month);
    return buf;
}

// Milliseconds shown with 3 fraction digits.
std::string formatTime(int ms) { return ms == INT_MIN ? std::string() : clockText(ms, 1000, 3); }

std::string formatMinute(int minutes) {
    if (minutes == INT_MIN) return std::string();
    // Formats the minutes as seconds and then drops the ":00" seconds field. 570 becomes "09:30m".
    std::string text = clockText(minutes * 60LL, 1, 0);
    text.resize(text.size() - 3);  // drop ":00" seconds
    return text + "m";
}

std::string formatSecond(int seconds) {
    return seconds == INT_MIN ? std::string() : clockText(seconds, 1, 0);
}

std::string formatNanoTime(long long ns) {
    return ns == LLONG_MIN ? std::string() : clockText(ns, NS_PER_SECOND, 9);
}

std::string formatDateTime(int seconds) {
    if (seconds == INT_MIN) return std::string();
    // Floor division splits off the day before the epoch, so -1 prints as 1969.12.31T23:59:59.
    return dateText(calendarFloorDiv(seconds, 86400)) + "T" + clockText(floorMod(seconds, 86400), 1, 0);
}

std::string formatDateHour(int hours) {
    if (hours == INT_MIN) return std::string();
    char buf[8];
    // "T" plus two digits plus the terminator fits in 8 bytes, since floorMod keeps the hour in
    // the range 0..23.
    std::snprintf(buf, sizeof buf, "T%02d", static_cast<int>(floorMod(hours, 24)));
    return dateText(calendarFloorDiv(hours, 24)) + buf;
}

std::string formatTimestamp(long long ms) {
    if (ms == LLONG_MIN) return std::string();
    // floorMod keeps the clock part within one day, so clockText never shows a sign here.
    return dateText(calendarFloorDiv(ms, MS_PER_DAY)) + "T" + clockText(floorMod(ms, MS_PER_DAY), 1000, 3);
}

std::string formatNanoTimestamp(long long ns) {
    if (ns == LLONG_MIN) return std::string();
    // Day and clock are split with floor division, so times before the epoch show a positive clock
    // on the previous date.
    return dateText(calendarFloorDiv(ns, NS_PER_DAY)) + "T" +
           clockText(floorMod(ns, NS_PER_DAY), NS_PER_SECOND, 9);
}

}  // namespace Util
}  // namespace qrn
