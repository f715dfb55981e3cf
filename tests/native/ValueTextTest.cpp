// Text forms and parsers of raw scalar values.
#include "ValueText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

// Its own namespace: the file may share a unity batch with other tests.
namespace value_text_test {

using namespace qrn;

namespace {

// Each row pairs a calendar date with its signed day count from 1970.01.01, and both directions
// are checked: countDays must give the count and getYearMonthDay must rebuild the same fields. The
// rows reach the day before the epoch, a leap day, the non-leap century year 1900 and year 1.
// Worked: 1970 to 2000 is 10957 days, and 2000.02.29 lies 31 + 28 days into that year, giving
// 11016.
TEST(ValueTextCalendar, CountDaysAndBack) {
    struct Case { int y, m, d, days; };
    const Case cases[] = {
        {1970, 1, 1, 0},     {1970, 1, 2, 1},       {1969, 12, 31, -1},  {2000, 2, 29, 11016},
        {2024, 1, 2, 19724}, {1900, 3, 1, -25508},  {2100, 12, 31, 47846}, {1, 1, 1, -719162},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Util::countDays(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
        int y, m, d;
        ASSERT_TRUE(Util::getYearMonthDay(c.days, y, m, d));
        EXPECT_EQ(y, c.y);
        EXPECT_EQ(m, c.m);
        EXPECT_EQ(d, c.d);
    }
    // The outputs start at 7, so the test can see that a refused day count leaves them alone.
    // INT_MIN is the null day count: getYearMonthDay answers false on it and y keeps its 7.
    int y = 7, m = 7, d = 7;
    EXPECT_FALSE(Util::getYearMonthDay(INT_MIN, y, m, d));
    EXPECT_EQ(y, 7);
}

// Each row is an impossible date: Feb 29 outside a leap year, month 0 or 13, day 0, a day past the
// month's end, or year 0. countDays must answer INT_MIN, the null, rather than a wrapped or
// clamped count.
TEST(ValueTextCalendar, InvalidDatesAreNull) {
    struct Case { int y, m, d; };
    const Case cases[] = {{2023, 2, 29}, {1900, 2, 29}, {2024, 13, 1}, {2024, 0, 1},
                          {2024, 4, 31}, {2024, 1, 0},  {0, 0, 1},     {2024, 1, 32}};
    for (const Case& c : cases) EXPECT_EQ(Util::countDays(c.y, c.m, c.d), INT_MIN);
    EXPECT_NE(Util::countDays(2000, 2, 29), INT_MIN);  // divisible by 400
    // 2024 is divisible by 4 but not by 100, so its leap day is valid under the ordinary rule.
    EXPECT_NE(Util::countDays(2024, 2, 29), INT_MIN);
}

// The Gregorian rule as tested: 2000 (divisible by 400) is a leap year, while 1900 (divisible by
// 100 but not by 400) is not. getDaysOfMonth answers 0 for a month outside 1..12 instead of
// failing.
TEST(ValueTextCalendar, LeapYears) {
    EXPECT_TRUE(Util::isLeapYear(2000));
    EXPECT_TRUE(Util::isLeapYear(2024));
    EXPECT_FALSE(Util::isLeapYear(1900));
    EXPECT_FALSE(Util::isLeapYear(2023));
    EXPECT_EQ(Util::getDaysOfMonth(2024, 2), 29);
    EXPECT_EQ(Util::getDaysOfMonth(2023, 2), 28);
    EXPECT_EQ(Util::getDaysOfMonth(2023, 13), 0);
}

TEST(ValueTextCalendar, FieldCompositions) {
    // Worked: 19724 days × 86400 = 1704153600 seconds, plus 13×3600 + 30×60 + 10 = 48610, gives
    // 1704202210. An hour of 24 is refused rather than carried into the next day.
    EXPECT_EQ(Util::countDateTime(2024, 1, 2, 13, 30, 10), 1704202210);
    EXPECT_EQ(Util::countDateTime(2024, 1, 2, 24, 0, 0), INT_MIN);
    EXPECT_EQ(Util::countDateTime(2100, 1, 1, 0, 0, 0), INT_MIN);  // beyond 32-bit seconds
    // Hours since the epoch: day 1 × 24 + hour 1 = 25.
    EXPECT_EQ(Util::countDateHour(1970, 1, 2, 1), 25);
    // The millisecond count is the same seconds × 1000 + 8. A millisecond field of 1000 is out of
    // range and yields LLONG_MIN, the 64-bit null. The nanosecond form multiplies the seconds by
    // 10^9 instead.
    EXPECT_EQ(Util::countTimestamp(2024, 1, 2, 13, 30, 10, 8), 1704202210008LL);
    EXPECT_EQ(Util::countTimestamp(2024, 1, 2, 13, 30, 10, 1000), LLONG_MIN);
    EXPECT_EQ(Util::countNanoTimestamp(2024, 1, 2, 13, 30, 10, 8), 1704202210000000008LL);
    EXPECT_EQ(Util::countNanoTimestamp(2300, 1, 1, 0, 0, 0, 0), LLONG_MIN);  // beyond 64-bit ns
}

// ---- temporal text: one table per width, each row parsed and formatted ----

struct Temporal32Case {
    const char* name;
    // Plain function pointers let one loop drive the parse/format pair of each 32-bit type.
    int (*parse)(std::string_view);
    std::string (*format)(int);
    const char* text;
    // The raw count the text stands for, in the type's own unit: days, months, milliseconds,
    // minutes, seconds or hours.
    int value;
};

// Each row must parse to its value and format back to exactly the same text, so the text is the
// canonical form. Worked: "2024.01M" is 2024 × 12 months from year 0 with January as 0, and
// "1999.12M" is 1999 × 12 + 11 = 23999. "13:30:10.008" is 48610 s × 1000 + 8 ms, and "13:30m" is
// 13 × 60 + 30 = 810. Negative counts format into the previous day: -1 is the last second or hour
// of 1969.12.31.
TEST(ValueTextTemporal, Canonical32BitForms) {
    const Temporal32Case cases[] = {
        {"date", Util::parseDate, Util::formatDate, "2024.01.02", 19724},
        {"date", Util::parseDate, Util::formatDate, "1969.12.31", -1},
        {"date", Util::parseDate, Util::formatDate, "1970.01.01", 0},
        {"month", Util::parseMonth, Util::formatMonth, "2024.01M", 2024 * 12},
        {"month", Util::parseMonth, Util::formatMonth, "1999.12M", 23999},
        {"time", Util::parseTime, Util::formatTime, "13:30:10.008", 48610008},
        {"time", Util::parseTime, Util::formatTime, "00:00:00.000", 0},
        {"minute", Util::parseMinute, Util::formatMinute, "13:30m", 810},
        {"second", Util::parseSecond, Util::formatSecond, "13:30:10", 48610},
        {"datetime", Util::parseDateTime, Util::formatDateTime, "2024.01.02T13:30:10", 1704202210},
        {"datetime", Util::parseDateTime, Util::formatDateTime, "1969.12.31T23:59:59", -1},
        {"datehour", Util::parseDateHour, Util::formatDateHour, "2024.01.02T13", 19724 * 24 + 13},
        {"datehour", Util::parseDateHour, Util::formatDateHour, "1969.12.31T23", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parse(c.text), c.value) << c.name << " " << c.text;
        EXPECT_EQ(c.format(c.value), c.text) << c.name << " " << c.value;
        // For each 32-bit temporal type, INT_MIN formats as the empty string.
        EXPECT_EQ(c.format(INT_MIN), "") << c.name;
    }
}

// The 64-bit twin of Temporal32Case; LLONG_MIN plays the part of INT_MIN.
struct Temporal64Case {
    const char* name;
    long long (*parse)(std::string_view);
    std::string (*format)(long long);
    const char* text;
    long long value;
};

// Worked: the nanotime row is 48610 s × 10^9 + 8000001 ns = 48610008000001. A raw -1 must show the
// last millisecond or nanosecond of 1969.12.31, so negative counts are floored to the previous day
// rather than cut toward zero.
TEST(ValueTextTemporal, Canonical64BitForms) {
    const Temporal64Case cases[] = {
        {"timestamp", Util::parseTimestamp, Util::formatTimestamp, "2024.01.02T13:30:10.008",
         1704202210008LL},
        {"timestamp", Util::parseTimestamp, Util::formatTimestamp, "1969.12.31T23:59:59.999", -1},
        {"nanotime", Util::parseNanoTime, Util::formatNanoTime, "13:30:10.008000001",
         48610008000001LL},
        {"nanotimestamp", Util::parseNanoTimestamp, Util::formatNanoTimestamp,
         "2024.01.02T13:30:10.008000000", 1704202210008000000LL},
        {"nanotimestamp", Util::parseNanoTimestamp, Util::formatNanoTimestamp,
         "1969.12.31T23:59:59.999999999", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parse(c.text), c.value) << c.name << " " << c.text;
        EXPECT_EQ(c.format(c.value), c.text) << c.name << " " << c.value;
        EXPECT_EQ(c.format(LLONG_MIN), "") << c.name;
    }
}

// Other spellings the parsers accept, each mapping to the same value as the canonical text. They
// are '-' in place of '.' between date fields, a month without 'M', a minute without 'm', a time
// without a fraction, a space in place of 'T', and a datetime without its time.
TEST(ValueTextTemporal, AcceptedVariants) {
    EXPECT_EQ(Util::parseDate("2024-01-02"), 19724);
    EXPECT_EQ(Util::parseMonth("2024.01"), 2024 * 12);
    EXPECT_EQ(Util::parseMonth("2024-01"), 2024 * 12);
    EXPECT_EQ(Util::parseMinute("13:30"), 810);
    EXPECT_EQ(Util::parseTime("13:30:10"), 48610000);
    // Short fractions are padded on the right: 48610 s gives 48610000 ms, ".5" adds 500 and ".05"
    // adds 50.
    EXPECT_EQ(Util::parseTime("13:30:10.5"), 48610500);    // fewer digits are scaled
    EXPECT_EQ(Util::parseTime("13:30:10.05"), 48610050);
    EXPECT_EQ(Util::parseDateTime("2024.01.02 13:30:10"), 1704202210);
    EXPECT_EQ(Util::parseDateTime("2024-01-02T13:30:10"), 1704202210);
    // A date alone means midnight: 19724 × 86400 seconds.
    EXPECT_EQ(Util::parseDateTime("2024.01.02"), 19724 * 86400);
    EXPECT_EQ(Util::parseDateHour("2024.01.02 13"), 19724 * 24 + 13);
    EXPECT_EQ(Util::parseTimestamp("2024.01.02 13:30:10"), 1704202210000LL);
    EXPECT_EQ(Util::parseTimestamp("2024.01.02T13:30:10.5"), 1704202210500LL);
    // A three-digit fraction counts as milliseconds here: .008 becomes 8000000 ns.
    EXPECT_EQ(Util::parseNanoTime("13:30:10.008"), 48610008000000LL);
    EXPECT_EQ(Util::parseNanoTimestamp("2024.01.02T13:30:10.1"), 1704202210100000000LL);
}

// Refusals answer the null of the result width, INT_MIN or LLONG_MIN. Dates need a four-digit
// year, two-digit month and day, one separator kind and no extra characters before or after. Times
// need a two-digit hour and at most three fraction digits, and a point must have digits after it.
// "13:30" is refused here although parseMinute accepts it.
TEST(ValueTextTemporal, RefusedTexts) {
    const char* dates[] = {"", "2024.1.2", "2024.01.02x", "2024.01-02", "2023.02.29", "2024.13.01",
                           "24.01.02", "2024/01/02", " 2024.01.02", "abcd.ef.gh"};
    for (const char* t : dates) EXPECT_EQ(Util::parseDate(t), INT_MIN) << t;
    const char* times[] = {"", "24:00:00.000", "13:60:00", "13:30:60", "13:30:10.0081", "13:30",
                           "13:30:10.", "1:30:10"};
    for (const char* t : times) EXPECT_EQ(Util::parseTime(t), INT_MIN) << t;
    // Each parser keeps to its own precision: seconds refuse a fraction, minutes refuse seconds
    // and datetimes refuse milliseconds.
    EXPECT_EQ(Util::parseSecond("13:30:10.008"), INT_MIN);
    EXPECT_EQ(Util::parseMinute("13:30:00"), INT_MIN);
    EXPECT_EQ(Util::parseMonth("2024.13M"), INT_MIN);
    EXPECT_EQ(Util::parseMonth("2024.01MM"), INT_MIN);
    EXPECT_EQ(Util::parseDateTime("2024.01.02T13:30:10.008"), INT_MIN);
    EXPECT_EQ(Util::parseDateTime("2040.01.01T00:00:00"), INT_MIN);  // beyond 32-bit seconds
    // 'X' is not among the separators accepted between date and time.
    EXPECT_EQ(Util::parseDateTime("2024.01.02X13:30:10"), INT_MIN);
    // A datehour needs its hour; unlike parseDateTime it does not fall back to midnight.
    EXPECT_EQ(Util::parseDateHour("2024.01.02"), INT_MIN);
    EXPECT_EQ(Util::parseDateHour("2024.01.02T24"), INT_MIN);
    EXPECT_EQ(Util::parseTimestamp("2024.01.02T13:30:10.0081"), LLONG_MIN);
    // A nanotime takes at most nine fraction digits; the tenth makes the text invalid.
    EXPECT_EQ(Util::parseNanoTime("13:30:10.0000000001"), LLONG_MIN);
    // Nanoseconds in a signed 64-bit count reach only about 292 years past 1970, so 2300 has no
    // value and the parse gives the null.
    EXPECT_EQ(Util::parseNanoTimestamp("2300.01.01T00:00:00"), LLONG_MIN);
}

// The day span is about 2190 years on either side of 1970. The step of 997 is not a multiple of a
// week, month or year length, so the samples drift across months and leap cycles. ASSERT stops at
// the first mismatch instead of flooding the output.
TEST(ValueTextTemporal, RoundTripAcrossRange) {
    for (int days = -800000; days <= 800000; days += 997) {
        ASSERT_EQ(Util::parseDate(Util::formatDate(days)), days) << days;
        // Adding 12345678 ms (3h 25m 45.678s) keeps every time field and the millisecond digits
        // nonzero.
        const long long ms = days * 86400000LL + 12345678;
        ASSERT_EQ(Util::parseTimestamp(Util::formatTimestamp(ms)), ms) << ms;
    }
    // Month counts from 0 up to just under 30000, that is year 0 up to year 2499.
    for (int months = 0; months < 30000; months += 37)
        ASSERT_EQ(Util::parseMonth(Util::formatMonth(months)), months);
}

// ---- durations ----

TEST(ValueTextDuration, ParseAndFormat) {
    // A duration is a signed integer followed by a case-sensitive unit. "M" is month and "m" is
    // minute, "H" is hour and "h" is unknown, and "B" is business day. Each accepted text must
    // format back unchanged.
    struct Case { const char* text; DURATION unit; int length; };
    const Case cases[] = {
        {"5d", DU_DAY, 5},       {"3H", DU_HOUR, 3},      {"10ms", DU_MS, 10},
        {"7ns", DU_NS, 7},       {"2us", DU_US, 2},       {"30s", DU_SECOND, 30},
        {"15m", DU_MINUTE, 15},  {"1w", DU_WEEK, 1},      {"6M", DU_MONTH, 6},
        {"2y", DU_YEAR, 2},      {"20B", DU_BUSINESS_DAY, 20}, {"-5d", DU_DAY, -5},
        {"0s", DU_SECOND, 0},
    };
    for (const Case& c : cases) {
        DURATION unit;
        int length;
        ASSERT_TRUE(Util::parseDuration(c.text, unit, length)) << c.text;
        EXPECT_EQ(unit, c.unit) << c.text;
        EXPECT_EQ(length, c.length) << c.text;
        EXPECT_EQ(Util::formatDuration(c.unit, c.length), c.text);
    }
    // Refused forms are a missing number, a missing unit, the unknown unit "D", a space, a doubled
    // unit, a length above INT_MAX (3000000000 > 2147483647) and a sign without digits.
    const char* refused[] = {"", "d", "5", "5D", "5 d", "5dd", "xyz", "3000000000s", "-s"};
    for (const char* t : refused) {
        DURATION unit;
        int length;
        EXPECT_FALSE(Util::parseDuration(t, unit, length)) << t;
    }
    // An INT_MIN length is the null and formats as empty text.
    EXPECT_EQ(Util::formatDuration(DU_NS, INT_MIN), "");
    EXPECT_EQ(Util::getDurationUnit("M"), DU_MONTH);
    EXPECT_EQ(Util::getDurationUnit("h"), DU_UNKNOWN);
    EXPECT_STREQ(Util::getDurationUnitString(DU_HOUR), "H");
}

// ---- numbers ----

TEST(ValueTextNumber, IntegralAndBoolForms) {
    // For each integral type the minimum is the null and formats as "". So -32767, not SHRT_MIN,
    // is the lowest short with text. A char formats as its number, not as a character: 'A' gives
    // "65".
    EXPECT_EQ(Util::formatBool(1), "true");
    EXPECT_EQ(Util::formatBool(0), "false");
    EXPECT_EQ(Util::formatBool(CHAR_MIN), "");
    EXPECT_EQ(Util::formatChar('A'), "65");
    EXPECT_EQ(Util::formatChar(-5), "-5");
    EXPECT_EQ(Util::formatChar(CHAR_MIN), "");
    EXPECT_EQ(Util::formatShort(-32767), "-32767");
    EXPECT_EQ(Util::formatShort(SHRT_MIN), "");
    EXPECT_EQ(Util::formatInt(42), "42");
    EXPECT_EQ(Util::formatInt(INT_MIN), "");
    EXPECT_EQ(Util::formatLong(9223372036854775807LL), "9223372036854775807");
    EXPECT_EQ(Util::formatLong(LLONG_MIN), "");
}

// Both formatters give the shortest text for the value. A whole number drops its ".0", and a large
// magnitude switches to exponent form, as in "1e+20".
TEST(ValueTextNumber, FloatingShortestForms) {
    struct Case { double v; const char* text; };
    const Case cases[] = {{1.5, "1.5"}, {3.0, "3"}, {0.1, "0.1"}, {-2.25, "-2.25"},
                          {0.0, "0"},   {1e20, "1e+20"}, {1234.5, "1234.5"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Util::formatDouble(c.v), c.text);
        EXPECT_EQ(Util::formatFloat(static_cast<float>(c.v)), c.text);
    }
    EXPECT_EQ(Util::formatFloat(0.1f), "0.1");  // not the widened double's digits
    // A float keeps about seven significant digits, so 123456.789f prints as "123456.79" rather
    // than the double's longer digits.
    EXPECT_EQ(Util::formatFloat(123456.789f), "123456.79");
    // The negative maxima are the nulls of double and float and format empty, while NaN is an
    // ordinary value shown as "nan".
    EXPECT_EQ(Util::formatDouble(-DBL_MAX), "");
    EXPECT_EQ(Util::formatFloat(-FLT_MAX), "");
    EXPECT_EQ(Util::formatFloat(NAN), "nan");
    // Each text must read back through strtod to exactly the same double. The values are a sum
    // with rounding error, a repeating fraction, a 24-digit magnitude and the smallest subnormal.
    for (double v : {0.1 + 0.2, 1.0 / 3, 6.02214076e23, 5e-324})
        EXPECT_EQ(std::strtod(Util::formatDouble(v).c_str(), nullptr), v);
}

// ---- decimals ----

TEST(ValueTextDecimal, ParseAtScale) {
    // The raw value is the number × 10^scale, rounded half away from zero. 0.005 at scale 2 gives
    // 0.5, which rounds to 1, and -0.005 gives -1, while 0.004 gives 0. 2.5 at scale 0 gives 3 and
    // -2.5 gives -3. Exponents shift first: 1.5e3 at scale 3 is 1500 × 1000 = 1500000, and 1E-2 at
    // scale 2 is 1. A '+' sign, a bare ".5" or "1." and leading zeros are all accepted.
    struct Case { const char* text; int scale; long long raw; };
    const Case cases[] = {
        {"1.23", 2, 123},    {"1.2", 2, 120},      {"-1.23", 2, -123},   {"12", 0, 12},
        {"0.005", 2, 1},     {"-0.005", 2, -1},    {"0.004", 2, 0},      {"1.5e3", 3, 1500000},
        {"+7", 1, 70},       {".5", 1, 5},         {"1.", 0, 1},         {"2.5", 0, 3},
        {"-2.5", 0, -3},     {"1E-2", 2, 1},       {"0000.10", 2, 10},   {"0", 9, 0},
        {"999999999", 0, 999999999},
    };
    for (const Case& c : cases) {
        // The outputs start at -1, so a success that writes nothing would show as a mismatch.
        int r32 = -1;
        long long r64 = -1;
        __int128 r128 = -1;
        ASSERT_TRUE(Util::parseDecimal32(c.text, c.scale, r32)) << c.text;
        EXPECT_EQ(r32, c.raw) << c.text;
        ASSERT_TRUE(Util::parseDecimal64(c.text, c.scale, r64)) << c.text;
        EXPECT_EQ(r64, c.raw) << c.text;
        ASSERT_TRUE(Util::parseDecimal128(c.text, c.scale, r128)) << c.text;
        EXPECT_TRUE(r128 == c.raw) << c.text;
    }
}

// The bad texts include a lone sign or point, two points, an exponent without digits, a trailing
// letter, surrounding spaces, a double sign and "nan".
TEST(ValueTextDecimal, RefusesBadTextOverflowAndScale) {
    int r32;
    long long r64;
    __int128 r128;
    const char* bad[] = {"", "-", ".", "1.2.3", "abc", "1e", "1x", " 1", "1 ", "--1", "nan"};
    for (const char* t : bad) {
        EXPECT_FALSE(Util::parseDecimal32(t, 2, r32)) << t;
        EXPECT_FALSE(Util::parseDecimal128(t, 2, r128)) << t;
    }
    EXPECT_FALSE(Util::parseDecimal32("21474836.48", 2, r32));  // INT_MAX + 1
    // Worked: 21474836.47 × 100 = 2147483647 = INT_MAX, the largest accepted raw value.
    EXPECT_TRUE(Util::parseDecimal32("21474836.47", 2, r32));
    EXPECT_EQ(r32, INT_MAX);
    EXPECT_FALSE(Util::parseDecimal32("-21474836.48", 2, r32));  // the null value
    EXPECT_FALSE(Util::parseDecimal32("1", 10, r32));             // scale out of range
    // × 100 this is LLONG_MAX + 1. Below, scale 19 is refused for 64 bits and scale 39 for 128
    // bits, while 128 bits accept scale 38.
    EXPECT_FALSE(Util::parseDecimal64("92233720368547758.08", 2, r64));
    EXPECT_FALSE(Util::parseDecimal64("1", 19, r64));
    // 1e40 exceeds the 128-bit range of about 1.7e38.
    EXPECT_FALSE(Util::parseDecimal128("1e40", 0, r128));
    EXPECT_FALSE(Util::parseDecimal128("1", 39, r128));
    // 2^127 - 1 is accepted exactly and prints with all 39 digits; one more is refused.
    EXPECT_TRUE(Util::parseDecimal128("170141183460469231731687303715884105727", 0, r128));
    EXPECT_EQ(Util::formatInt128Decimal(r128), "170141183460469231731687303715884105727");
    EXPECT_FALSE(Util::parseDecimal128("170141183460469231731687303715884105728", 0, r128));
    // Thirty-eight fraction digits at scale 38 give a raw value of 1.
    EXPECT_TRUE(Util::parseDecimal128("0.00000000000000000000000000000000000001", 38, r128));
    EXPECT_TRUE(r128 == 1);
    // A zero mantissa stays 0 however large its exponent, so the exponent alone does not make the
    // parse fail.
    EXPECT_TRUE(Util::parseDecimal32("0e999999999999", 2, r32));
    EXPECT_EQ(r32, 0);
}

// The text keeps exactly `scale` digits after the point, trailing zeros included (120 at scale 2
// gives "1.20"). A magnitude below one gets a leading "0." (-5 gives "-0.05"), and scale 0 has no
// point. One raw value gives the same text at all three widths.
TEST(ValueTextDecimal, FormatKeepsScaleDigits) {
    struct Case { long long raw; int scale; const char* text; };
    const Case cases[] = {{123, 2, "1.23"},  {120, 2, "1.20"}, {-5, 2, "-0.05"}, {0, 3, "0.000"},
                          {7, 0, "7"},       {-123, 0, "-123"}, {1, 9, "0.000000001"}};
    for (const Case& c : cases) {
        EXPECT_EQ(Util::formatDecimal64(c.raw, c.scale), c.text);
        EXPECT_EQ(Util::formatDecimal128(c.raw, c.scale), c.text);
        EXPECT_EQ(Util::formatDecimal32(static_cast<int>(c.raw), c.scale), c.text);
    }
    // The minimum of each width is the null and formats as "".
    EXPECT_EQ(Util::formatDecimal32(INT_MIN, 2), "");
    EXPECT_EQ(Util::formatDecimal64(LLONG_MIN, 2), "");
    // min128 is the lowest 128-bit value. formatDecimal128 treats it as the null, while
    // formatInt128Decimal prints it as a plain number.
    const __int128 min128 = static_cast<__int128>(1) << 127;
    EXPECT_EQ(Util::formatDecimal128(min128, 2), "");
    EXPECT_EQ(Util::formatInt128Decimal(min128), "-170141183460469231731687303715884105728");
}

// ---- 16-byte values ----

TEST(ValueTextBinary, UuidRoundTripAndByteOrder) {
    // Text bytes are stored in reverse: the first byte of the text lands in b[15] and the last in
    // b[0]. Upper case is accepted and printed back in lower case. Empty text is accepted,
    // formatUuid shows the result as "" and formatGuid as all zeros. Refused are a missing hyphen,
    // 35 characters, a non-hex digit and a misplaced hyphen.
    unsigned char b[16];
    const char* text = "5d212a78-cc48-e3b1-4235-b4d91473ee87";
    ASSERT_TRUE(Util::parseUuid(text, b));
    EXPECT_EQ(b[15], 0x5d);  // first text byte is the last stored byte
    EXPECT_EQ(b[0], 0x87);
    EXPECT_EQ(Util::formatUuid(b), text);
    ASSERT_TRUE(Util::parseUuid("5D212A78-CC48-E3B1-4235-B4D91473EE87", b));
    EXPECT_EQ(Util::formatUuid(b), text);
    ASSERT_TRUE(Util::parseUuid("", b));
    EXPECT_EQ(Util::formatUuid(b), "");
    EXPECT_EQ(Util::formatGuid(b), "00000000-0000-0000-0000-000000000000");
    const char* bad[] = {"5d212a78cc48e3b14235b4d91473ee87", "5d212a78-cc48-e3b1-4235-b4d91473ee8",
                         "5d212a78-cc48-e3b1-4235-b4d91473ee8g", "5d212a78-cc48-e3b14-235-b4d91473ee87"};
    for (const char* t : bad) EXPECT_FALSE(Util::parseUuid(t, b)) << t;
}

// Thirty-two hex digits are stored in reverse like a UUID. toHex in LITTLE_ENDIAN_ORDER reproduces
// the text from the 16 bytes, while BIG_ENDIAN_ORDER reads b[0], b[1] first, giving "32ec". Empty
// text gives a value that formats as "".
TEST(ValueTextBinary, Int128Hex) {
    unsigned char b[16];
    const char* text = "e1671797c52e15f763380b45e841ec32";
    ASSERT_TRUE(Util::parseInt128(text, b));
    EXPECT_EQ(b[15], 0xe1);
    EXPECT_EQ(b[0], 0x32);
    EXPECT_EQ(Util::formatInt128(b), text);
    EXPECT_EQ(Util::toHex(b, 16, Util::LITTLE_ENDIAN_ORDER), text);
    EXPECT_EQ(Util::toHex(b, 2, Util::BIG_ENDIAN_ORDER), "32ec");
    __int128 v;
    std::memcpy(&v, b, 16);  // stored as the machine's own 128-bit integer
    // On a little-endian host the low 64 bits are the last 16 hex digits of the text.
    EXPECT_TRUE(static_cast<unsigned long long>(v) == 0x63380b45e841ec32ULL);
    // Thirty-one digits and a non-hex first character are both refused.
    EXPECT_FALSE(Util::parseInt128("e1671797c52e15f763380b45e841ec3", b));
    EXPECT_FALSE(Util::parseInt128("x1671797c52e15f763380b45e841ec32", b));
    ASSERT_TRUE(Util::parseInt128("", b));
    EXPECT_EQ(Util::formatInt128(b), "");
}

// Output is canonical. IPv6 is shown in lower case without leading zeros, with the zero run
// compressed to "::". An IPv4-mapped address keeps its dotted tail.
TEST(ValueTextBinary, IPAddrForms) {
    struct Case { const char* text; const char* shown; };
    const Case cases[] = {
        {"192.168.1.13", "192.168.1.13"},
        {"2001:db8::ff00:42:8329", "2001:db8::ff00:42:8329"},
        {"2001:0DB8:0000:0000:0000:FF00:0042:8329", "2001:db8::ff00:42:8329"},
        {"fe80::1", "fe80::1"},
        {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
    };
    for (const Case& c : cases) {
        unsigned char b[16];
        ASSERT_TRUE(Util::parseIPAddr(c.text, b)) << c.text;
        EXPECT_EQ(Util::formatIPAddr(b), c.shown);
    }
    unsigned char b[16];
    ASSERT_TRUE(Util::parseIPAddr("1.2.3.4", b));
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[4], 0);
    // Empty text is accepted and gives a value that formats as "".
    ASSERT_TRUE(Util::parseIPAddr("", b));
    EXPECT_EQ(Util::formatIPAddr(b), "");
    // Refused are three or five octets, an octet of 256, a non-hex group, nine groups, letters and
    // a trailing space.
    const char* bad[] = {"1.2.3", "256.1.1.1", "1.2.3.4.5", "::g", "1:2:3:4:5:6:7:8:9", "abc",
                         "1.2.3.4 "};
    for (const char* t : bad) EXPECT_FALSE(Util::parseIPAddr(t, b)) << t;
}

}  // namespace

}  // namespace value_text_test
