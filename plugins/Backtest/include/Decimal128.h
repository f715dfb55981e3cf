// The backtest plugin's exact decimal: a signed 128-bit count of 1e-8 units,
// so that money and quantities of crypto accounts add up exactly. Every
// operator checks for overflow and for a null operand (raw -2^127) on either
// side and raises instead of wrapping.
#pragma once

#include <cstdint>

#include "Exceptions.h"
#include "Types.h"

namespace qrn {

struct decimal128 {
    static constexpr int128 MAX_RAW = static_cast<int128>((static_cast<uint128>(1) << 127) - 1);
    static constexpr int128 MIN_RAW = -MAX_RAW - 1;  // the null
    static constexpr int128 UNIT = 100000000;        // raw value of 1
    static constexpr int SCALE = 8;

    int128 raw = 0;

    constexpr decimal128() = default;
    constexpr explicit decimal128(int128 r) : raw(r) {}
    static constexpr decimal128 null() { return decimal128(MIN_RAW); }

    constexpr bool isNull() const { return raw == MIN_RAW; }
    double toDouble() const { return static_cast<double>(raw) / 1e8; }

    decimal128 operator+(decimal128 other) const {
        int128 a = raw, b = other.raw;
        checkNull(a, b);
        if (b > 0 ? a > MAX_RAW - b : a <= MIN_RAW - b) fail("Decimal add overflow.");
        return decimal128(a + b);
    }
    decimal128 operator-(decimal128 other) const {
        int128 a = raw, b = other.raw;
        checkNull(a, b);
        if (b > 0 ? a < MIN_RAW + 1 + b : a > MAX_RAW + b) fail("Decimal sub overflow.");
        return decimal128(a - b);
    }
    // Truncated toward zero at 1e-8.
    decimal128 operator*(decimal128 other) const {
        int128 a = raw, b = other.raw;
        checkNull(a, b);
        if (a == 0 || b == 0) return decimal128(0);
        // Two operands of 64 bits always have a product that fits; the general test divides.
        if (!(fitsLong(a) && fitsLong(b)) && !productFits(a, b)) fail("Decimal mul overflow.");
        int128 product = a * b;
        // Most magnitudes fit 64 bits, where dividing by the unit costs a multiplication, not a call.
        uint128 magnitude = product < 0 ? -static_cast<uint128>(product) : static_cast<uint128>(product);
        if (magnitude <= UINT64_MAX) {
            auto quotient = static_cast<int128>(static_cast<unsigned long long>(magnitude) / 100000000ULL);
            return decimal128(product < 0 ? -quotient : quotient);
        }
        return decimal128(product / UNIT);
    }
    // Truncated toward zero at 1e-8; common factors cancel first so that big quotients still fit.
    decimal128 operator/(decimal128 other) const {
        int128 a = raw, b = other.raw;
        if (b == 0) fail("decimal128 division by zero");
        checkNull(a, b);
        // a x 1e8 / b truncated is the exact quotient; cancelling common factors is needed only when
        // a x 1e8 does not fit.
        if (abs(a) <= MAX_RAW / UNIT) {
            int128 scaled = a * UNIT;
            if (scaled >= INT64_MIN && scaled <= INT64_MAX && b >= INT64_MIN && b <= INT64_MAX)
                return decimal128(static_cast<long long>(scaled) / static_cast<long long>(b));
            return decimal128(scaled / b);
        }
        int128 g1 = a == 0 ? b : gcd(a, b);
        if (g1 != 1) {
            a /= g1;
            b /= g1;
        }
        int128 g2 = gcd(b, UNIT);
        int128 d = UNIT / g2;
        b /= g2;
        if (!productFits(a, d)) fail("Decimal div overflow.");
        return decimal128(a * d / b);
    }

    constexpr bool operator==(const decimal128& o) const { return raw == o.raw; }
    constexpr bool operator!=(const decimal128& o) const { return raw != o.raw; }
    constexpr bool operator<(const decimal128& o) const { return raw < o.raw; }
    constexpr bool operator<=(const decimal128& o) const { return raw <= o.raw; }
    constexpr bool operator>(const decimal128& o) const { return raw > o.raw; }
    constexpr bool operator>=(const decimal128& o) const { return raw >= o.raw; }

private:
    [[noreturn]] static void fail(const char* message) {
        throw RuntimeException(std::string("[PLUGIN::BACKTEST] ") + message);
    }
    static void checkNull(int128 a, int128 b) {
        if (a == MIN_RAW || b == MIN_RAW) fail("null value in decimal128 operations");
    }
    static int128 abs(int128 v) { return v < 0 ? -v : v; }
    static bool fitsLong(int128 v) { return v >= INT64_MIN && v <= INT64_MAX; }
    // |a| * |b| <= MAX_RAW, decided without forming the product; neither operand is the null.
    static bool productFits(int128 a, int128 b) { return abs(a) <= MAX_RAW / abs(b); }
    static int128 gcd(int128 a, int128 b) {
        while (b != 0) {
            int128 r = a % b;
            a = b;
            b = r;
        }
        return a < 0 ? -a : a;
    }
};

}  // namespace qrn
