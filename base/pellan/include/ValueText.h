// Text forms and parsers of raw scalar values, and the calendar arithmetic
// behind the temporal types. Pure functions: no value objects, no runtime.
//
// Units and nulls (the engine's):
//   DATE days since 1970-01-01, MONTH year*12+month-1, TIME ms since midnight,
//   MINUTE, SECOND, NANOTIME ns since midnight, DATETIME s, DATEHOUR hours,
//   TIMESTAMP ms, NANOTIMESTAMP ns since the epoch.
//   Null: INT_MIN for the 32-bit kinds, LLONG_MIN for the 64-bit kinds,
//   sixteen zero bytes for UUID, IPADDR and INT128.
//
// Every parser refuses by answering the null sentinel (or false). Every
// formatter answers "" for a null value. 16-byte values are kept in
// little-endian order: byte 15 is the first byte of the text form.
#pragma once

#include <string>
#include <string_view>

namespace qrn {

// Unit of a DURATION value. A fixed underlying type: units read from stored
// or received words may hold any value, which is then refused, not undefined.
enum DURATION : int {
    DU_UNKNOWN = -1,
    DU_NS = 0,
    DU_US,
    DU_MS,
    DU_SECOND,
    DU_MINUTE,
    DU_HOUR,
    DU_DAY,
    DU_WEEK,
    DU_MONTH,
    DU_YEAR,
    DU_BUSINESS_DAY,
};

namespace Util {

// ---- calendar (proleptic Gregorian) ----
bool isLeapYear(int year);
// 0 when the month is not 1..12.
int getDaysOfMonth(int year, int month);
// Days since 1970-01-01; INT_MIN when the date does not exist.
int countDays(int year, int month, int day);
// The reverse of countDays; false (fields untouched) for the null day.
bool getYearMonthDay(int days, int& year, int& month, int& day);
// Compositions used by the field constructors; null on an invalid field
// (hour 0..23, minute and second 0..59, sub-second part in its unit's range)
// or when the count does not fit the type.
int countDateTime(int year, int month, int day, int hour, int minute, int second);
int countDateHour(int year, int month, int day, int hour);
long long countTimestamp(int year, int month, int day, int hour, int minute, int second,
                         int millisecond);
long long countNanoTimestamp(int year, int month, int day, int hour, int minute, int second,
                             int nanosecond);

// ---- temporal parsers: the count, or the null sentinel on refusal ----
// Date "2024.01.02" or "2024-01-02"; time of day "13:30:10.008"; a date and
// a time are joined by 'T' or one blank. Missing fractional digits count as 0.
int parseDate(std::string_view text);             // "2024.01.02"
int parseMonth(std::string_view text);            // "2024.01M", "2024.01", "2024-01"
int parseTime(std::string_view text);             // "13:30:10", "13:30:10.008"
int parseMinute(std::string_view text);           // "13:30m", "13:30"
int parseSecond(std::string_view text);           // "13:30:10"
int parseDateTime(std::string_view text);         // "2024.01.02T13:30:10", or a date
// As parseDateTime, but the seconds of well-formed text even outside DATETIME's range; false for bad text.
bool parseDateTimeSeconds(std::string_view text, long long& seconds);
int parseDateHour(std::string_view text);         // "2024.01.02T13"
long long parseTimestamp(std::string_view text);      // "2024.01.02T13:30:10.008", or a date
long long parseNanoTime(std::string_view text);       // "13:30:10.008000000"
// The nanoseconds of well-formed date-and-time text even outside NANOTIMESTAMP's range; false for bad text.
bool parseNanoTimestampNs(std::string_view text, __int128& ns);
long long parseNanoTimestamp(std::string_view text);  // "2024.01.02T13:30:10.008000000"

// ---- temporal formatters ----
std::string formatDate(int days);
std::string formatMonth(int months);
std::string formatTime(int ms);
std::string formatMinute(int minutes);
std::string formatSecond(int seconds);
std::string formatDateTime(int seconds);
std::string formatDateHour(int hours);
std::string formatTimestamp(long long ms);
std::string formatNanoTime(long long ns);
std::string formatNanoTimestamp(long long ns);

// ---- durations: a length and a unit, "5d", "3H", "-10ms" ----
// Unit texts: ns us ms s m H d w M y B.
DURATION getDurationUnit(std::string_view unit);  // DU_UNKNOWN when not a unit
const char* getDurationUnitString(DURATION unit);  // "" for an unknown unit
bool parseDuration(std::string_view text, DURATION& unit, int& length);
std::string formatDuration(DURATION unit, int length);  // "" when the length is INT_MIN

// ---- numbers ----
std::string formatBool(char v);  // "true" / "false"
std::string formatChar(char v);  // the code as a number: 'A' gives "65"
std::string formatShort(short v);
std::string formatInt(int v);
std::string formatLong(long long v);
std::string formatFloat(float v);    // shortest round-trip form: "1.5", "3", "0.1"
std::string formatDouble(double v);  // shortest round-trip form

// ---- decimals: unscaled integer counting units of 10^-scale ----
// Scales: 0..9 (32-bit), 0..18 (64-bit), 0..38 (128-bit). Text is
// [+-]digits[.digits][e[+-]digits]; digits beyond the scale are rounded half
// away from zero. Refused: bad text or scale, a value that does not fit, and
// the width's null value.
bool parseDecimal32(std::string_view text, int scale, int& raw);
bool parseDecimal64(std::string_view text, int scale, long long& raw);
bool parseDecimal128(std::string_view text, int scale, __int128& raw);
std::string formatDecimal32(int raw, int scale);  // scale 2, raw 123 -> "1.23"
std::string formatDecimal64(long long raw, int scale);
std::string formatDecimal128(__int128 raw, int scale);
// Plain decimal digits of a 128-bit integer ("-170141183460469231731687303715884105728").
std::string formatInt128Decimal(__int128 v);

// ---- 16-byte values ----
// Empty text parses to the null value; anything malformed is refused.
bool parseUuid(std::string_view text, unsigned char* out16);    // 36-char form
bool parseIPAddr(std::string_view text, unsigned char* out16);  // v4 dotted or v6
bool parseInt128(std::string_view text, unsigned char* out16);  // 32 hex digits
std::string formatUuid(const unsigned char* bytes16);    // "" for null
std::string formatGuid(const unsigned char* bytes16);    // always the 36-char form
std::string formatIPAddr(const unsigned char* bytes16);  // v4 when the top 12 bytes are 0
std::string formatInt128(const unsigned char* bytes16);  // 32 lowercase hex digits

constexpr bool LITTLE_ENDIAN_ORDER = true;
constexpr bool BIG_ENDIAN_ORDER = false;
// Lowercase hex of len bytes; with LITTLE_ENDIAN_ORDER the last byte comes first.
std::string toHex(const unsigned char* data, int len, bool littleEndianOrder);

}  // namespace Util
}  // namespace qrn
