// Text forms of the boolean, integral, floating and decimal types, and the
// decimal text parser.
#include "ValueText.h"

#include <cfloat>
#include <charconv>
#include <climits>
#include <cstdio>

namespace qrn {
namespace Util {

namespace {

// Shifting all-ones right by one clears only the sign bit, which gives the largest signed 128-bit
// value. The minimum is one below its negation.
constexpr __int128 INT128_MAX_VALUE = static_cast<__int128>(~static_cast<unsigned __int128>(0) >> 1);
constexpr __int128 INT128_MIN_VALUE = -INT128_MAX_VALUE - 1;

// Reads decimal text as the unscaled integer at the scale, within
// [-limit, limit]. Digits beyond the scale round half away from zero.
bool parseScaled(std::string_view text, int scale, unsigned __int128 limit, __int128& raw) {
    // The result is the value times 10^scale, rounded on the magnitude before the sign is applied.
    // For example, "12.345" at scale 2 stores digits "12345" and ends with shift 2-3 = -1. One
    // digit is cut, so keep is 4 and roundDigit is 5, and 1234 rounds to 1235.
    const char* p = text.data();
    const char* end = p + text.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) negative = *p++ == '-';

    // Significant digits (leading zeros dropped) and the power of ten they
    // must be shifted by to count units of 10^-scale.
    char digits[80];
    int count = 0;
    long long shift = scale;
    bool anyDigit = false, dropped = false;
    int firstDropped = 0;
    for (bool fraction = false;; ++p) {
        if (p != end && *p == '.' && !fraction) {
            fraction = true;
            continue;
        }
        if (p == end || *p < '0' || *p > '9') break;
        anyDigit = true;
        if (fraction) --shift;
        // Leading zeros are not stored, but in the fraction they still lower shift above. For
        // example, "0.05" at scale 1 stores only "5" with shift -1, and that 5 then rounds 0 up to
        // 1.
        if (count == 0 && *p == '0') continue;
        if (count < static_cast<int>(sizeof digits)) {
            digits[count++] = *p;
        } else {
            // More significant digits than any width holds: remember only
            // enough to round; an integral excess shows up as overflow below.
            if (!dropped) firstDropped = *p - '0';
            dropped = true;
            ++shift;  // an unstored digit: one more power of ten (net 0 in the fraction)
        }
    }
    // Text with no digit at all, such as "", "-" or ".", fails.
    if (!anyDigit) return false;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool expNegative = false;
        if (p != end && (*p == '+' || *p == '-')) expNegative = *p++ == '-';
        // An 'e' with no digits after it leaves p off the end or on a non-digit, and both cases
        // fail.
        if (p == end) return false;
        long long exponent = 0;
        for (; p != end && *p >= '0' && *p <= '9'; ++p)
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        shift += expNegative ? -exponent : exponent;
    }
    // Any trailing character, including a space, fails.
    if (p != end) return false;

    // Keep count + shift digits (all of them when shift >= 0).
    int keep = count;
    int roundDigit = dropped ? firstDropped : 0;
    if (shift < 0) {
        const long long cut = -shift;
        // When every digit lies below one unit of 10^-scale, both the value and the rounding digit
        // are 0. When cut equals count, the first stored digit decides the rounding, as in "0.5"
        // at scale 0.
        if (cut > count) {
            keep = 0;
            roundDigit = 0;
        } else {
            keep = count - static_cast<int>(cut);
            roundDigit = digits[keep] - '0';
        }
        shift = 0;
    }
    unsigned __int128 value = 0;
    for (int i = 0; i < keep; ++i) {
        const unsigned d = digits[i] - '0';
        // The check is written as (limit - d) / 10 so that value * 10 + d is tested against limit
        // without overflowing.
        if (value > (limit - d) / 10) return false;
        value = value * 10 + d;
    }
    // The loop stops at zero, so "0e99999" takes no steps.
    for (long long i = 0; i < shift && value != 0; ++i) {
        if (value > limit / 10) return false;
        value *= 10;
    }
    if (roundDigit >= 5) {
        // Rounding up past limit fails instead of wrapping.
        if (value == limit) return false;
        ++value;
    }
    // The accepted range is symmetric, so the type's minimum, which formats as empty text, is
    // never produced.
    raw = negative ? -static_cast<__int128>(value) : static_cast<__int128>(value);
    return true;
}

// Digits are written backwards from the end of the buffer. The do-while makes zero print as "0",
// and 48 bytes covers the 39 digits of a 128-bit value.
std::string unsignedDigits(unsigned __int128 v) {
    char buf[48];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v != 0);
    return std::string(p, buf + sizeof buf - p);
}

// The magnitude comes from unsigned negation, so even the minimum raw value converts. Zeros are
// padded so that at least one digit comes before the point. For example, raw -5 at scale 3 becomes
// "5", then "0005", then "0.005", then "-0.005".
std::string decimalText(__int128 raw, int scale) {
    const bool negative = raw < 0;
    const unsigned __int128 magnitude =
        negative ? 0 - static_cast<unsigned __int128>(raw) : static_cast<unsigned __int128>(raw);
    std::string digits = unsignedDigits(magnitude);
    if (scale > 0) {
        if (static_cast<int>(digits.size()) <= scale)
            digits.insert(0, scale + 1 - digits.size(), '0');
        digits.insert(digits.size() - scale, 1, '.');
    }
    return negative ? "-" + digits : digits;
}

template <typename T>
std::string shortestText(T v) {
    char buf[64];
    // std::to_chars with no format gives the shortest text that reads back as the same value.
    const auto result = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, result.ptr);
}

}  // namespace

std::string formatBool(char v) {
    if (v == CHAR_MIN) return std::string();
    // CHAR_MIN is the empty value here, and any other nonzero char prints "true".
    return v ? "true" : "false";
}

std::string formatChar(char v) {
    // Prints the numeric code, not the character.
    return v == CHAR_MIN ? std::string() : std::to_string(static_cast<int>(v));
}

std::string formatShort(short v) { return v == SHRT_MIN ? std::string() : std::to_string(v); }
std::string formatInt(int v) { return v == INT_MIN ? std::string() : std::to_string(v); }
std::string formatLong(long long v) { return v == LLONG_MIN ? std::string() : std::to_string(v); }

std::string formatFloat(float v) { return v == -FLT_MAX ? std::string() : shortestText(v); }
std::string formatDouble(double v) { return v == -DBL_MAX ? std::string() : shortestText(v); }

bool parseDecimal32(std::string_view text, int scale, int& raw) {
    __int128 v;
    // The scale caps (9, 18, 38) keep 10^scale within each width. Since limit is the width's
    // maximum, the narrowing cast below cannot lose bits.
    if (scale < 0 || scale > 9 || !parseScaled(text, scale, INT_MAX, v)) return false;
    raw = static_cast<int>(v);
    return true;
}

bool parseDecimal64(std::string_view text, int scale, long long& raw) {
    __int128 v;
    if (scale < 0 || scale > 18 || !parseScaled(text, scale, LLONG_MAX, v)) return false;
    raw = static_cast<long long>(v);
    return true;
}

bool parseDecimal128(std::string_view text, int scale, __int128& raw) {
    if (scale < 0 || scale > 38) return false;
    return parseScaled(text, scale, static_cast<unsigned __int128>(INT128_MAX_VALUE), raw);
}

std::string formatDecimal32(int raw, int scale) {
    return raw == INT_MIN ? std::string() : decimalText(raw, scale);
}

std::string formatDecimal64(long long raw, int scale) {
    return raw == LLONG_MIN ? std::string() : decimalText(raw, scale);
}

std::string formatDecimal128(__int128 raw, int scale) {
    return raw == INT128_MIN_VALUE ? std::string() : decimalText(raw, scale);
}

std::string formatInt128Decimal(__int128 v) {
    // Unlike formatDecimal128, this prints the 128-bit minimum as digits instead of empty text.
    if (v < 0) return "-" + unsignedDigits(0 - static_cast<unsigned __int128>(v));
    return unsignedDigits(static_cast<unsigned __int128>(v));
}

}  // namespace Util
}  // namespace qrn
