/*
 * Converts prices between doubles and integer units and reports out-of-range prices. Checked
 * conversions accept [0, MAX_PRICE] and treat absent prices as 0. Anything else throws with a
 * message naming the source and, when known, the row. Decimal values are compared in integer
 * units, and the message shows them as a short double when that double converts back to the same
 * units, or else as exact digits.
 */
#include "PriceUnits.h"

#include <climits>
#include <charconv>
#include <string>

#include "Exceptions.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

const char* sourceName(PriceSource source) {
    switch (source) {
        case PriceSource::MarketData: return "market data";
        case PriceSource::UserOrders: return "user orders";
        // Any source other than the two named ones reads as limits.
        default: return "limits";
    }
}

// The shortest text that reads back as the same double.
std::string priceText(double price) {
    // The null sentinel is tested before NaN so it prints as null.
    if (price == DOUBLE_NULL) return "null";
    if (std::isnan(price)) return "NaN";
    char text[32];
    // to_chars with no format gives the shortest text that reads back exactly, and 32 chars hold
    // any double.
    auto end = std::to_chars(text, text + sizeof(text), price).ptr;
    return std::string(text, end);
}

// `raw` units of 10^-decimals with every digit, trailing zeros of the fraction dropped.
std::string decimalText(int128 raw, int decimals) {
    if (raw == INT128_NULL) return "null";
    bool negative = raw < 0;
    // Negating in unsigned arithmetic avoids signed overflow for the most negative value.
    unsigned __int128 units = negative ? -static_cast<unsigned __int128>(raw) : static_cast<unsigned __int128>(raw);
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(units % 10)));
        units /= 10;
    } while (units != 0);
    // Leading zeros keep at least one whole digit: raw 5 with 3 decimals becomes 0005, splits into
    // 0 and 005, and prints as 0.005.
    if (static_cast<int>(digits.size()) <= decimals) digits.insert(0, decimals + 1 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - decimals), fraction = digits.substr(digits.size() - decimals);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    return (negative ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction);
}

std::string whereText(PriceSource source, long long row) {
    // A negative row leaves out the location prefix.
    return row < 0 ? std::string() : "row " + std::to_string(row) + " of the " + sourceName(source) + ": ";
}

}  // namespace

std::string priceRangeText(double price) {
    return "price must lie in [0, 10000000000], but it is " + priceText(price) + ".";
}

std::string priceRangeText(int128 raw, int decimals) {
    // A null decimal is reported like a null double.
    if (raw == INT128_NULL) return priceRangeText(DOUBLE_NULL);
    long double x = static_cast<long double>(raw);
    for (int i = 0; i < decimals; ++i) x /= 10;
    // The double's shortest text where it is this decimal (1e+11, 10000000000.5), else every digit.
    const double price = static_cast<double>(x);
    if (decimalUnits(price, decimals) == raw) return priceRangeText(price);
    return "price must lie in [0, 10000000000], but it is " + decimalText(raw, decimals) + ".";
}

void refusePrice(PriceSource source, long long row, double price) {
    throw RuntimeException(whereText(source, row) + priceRangeText(price));
}

void refuseYield(PriceSource source, long long row, double yield) {
    throw RuntimeException(whereText(source, row) + "yield must lie in [-10000000000, 10000000000], but it is " +
                           priceText(yield) + ".");
}

long long wideScaledPrice(double x) {
    // NaN and infinities map to 0.
    if (!std::isfinite(x)) return 0;
    // 2^63 is exact in a double; llround past it is undefined.
    if (x >= 9223372036854775808.0) return LLONG_MAX;
    if (x <= -9223372036854775808.0) return LLONG_MIN + 1;
    return std::llround(x);
}

int128 decimalUnits(double price, int decimals) {
    if (isAbsentPrice(price) || !std::isfinite(price)) return 0;
    long double x = price;
    for (int i = 0; i < decimals; ++i) x *= 10;
    // Adding or subtracting a half before truncation rounds half away from zero: 1.2345 at 3
    // decimals is 1234.5, which gives 1235.
    return static_cast<int128>(x < 0 ? x - 0.5L : x + 0.5L);
}

int128 decimalPriceUnits(double price, int decimals, PriceSource source, long long row) {
    // NaN fails both comparisons, so it falls through to the absent check and then the refusal.
    if (price >= 0 && price <= MAX_PRICE) return decimalUnits(price, decimals);
    if (isAbsentPrice(price)) return 0;
    // refusePrice always throws, so no value is returned on this path.
    refusePrice(source, row, price);
}

int128 checkedDecimalPrice(int128 raw, int decimals, PriceSource source, long long row, bool limit) {
    if (raw == INT128_NULL) {
        // A null limit price is refused; elsewhere a null decimal counts as 0.
        if (limit) refusePrice(source, row, DOUBLE_NULL);
        return 0;
    }
    // Compared in units, exactly: through a floating value a decimal just past the bound reads as it.
    int128 bound = static_cast<int128>(MAX_PRICE);
    // The bound is MAX_PRICE times 10^decimals, computed in int128 so the comparison stays exact.
    for (int i = 0; i < decimals; ++i) bound *= 10;
    if (raw < 0 || raw > bound) throw RuntimeException(whereText(source, row) + priceRangeText(raw, decimals));
    return raw;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
