// Prices as the simulator holds them: integers in units of 1/scale (stocks 1/1000, futures
// 1/1000 or 1/100000, bonds 1/100000, crypto 10^-decimals as int128). Every family reads a
// price from market data or an order through priceUnits, so a price no market can carry is
// refused the same way, with its row, wherever it comes from.
#pragma once

#include <climits>
#include <cmath>
#include <string>

#include "Types.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Stock prices are held in units of 1/STOCK_PRICE_SCALE.
constexpr double STOCK_PRICE_SCALE = 1000;

// The largest price a quote, a bar or an order may carry. Its units at the finest scale (1e5)
// stay below 2^53: exact in a double, and far from overflow in any sum of a book.
constexpr double MAX_PRICE = 1e10;

// Where a refused price was read, for its message.
enum class PriceSource { MarketData, UserOrders, Limits };

// "price must lie in [0, 10000000000], but it is <price>." (an absent price reads "null" or "NaN"):
// the tail of every refusal of a price out of range, here and in the backtest's market data.
std::string priceRangeText(double price);
// The same for a decimal of `raw` units of 10^-decimals: as its double where that is the decimal, else
// with every digit (10000000000.00000001 would read as the bound itself through a double).
std::string priceRangeText(int128 raw, int decimals);

// Raises "row <row> of the market data: price must lie in [0, 10000000000], but it is <price>."
// (no row part for a negative row; an absent price reads "null" or "NaN").
[[noreturn]] void refusePrice(PriceSource source, long long row, double price);
// The same for a yield: "... yield must lie in [-10000000000, 10000000000], but it is <yield>."
[[noreturn]] void refuseYield(PriceSource source, long long row, double yield);

// Scaled prices wider than the fast path below: 0 for a null, NaN or infinite x, saturated
// past the range of 64 bits.
long long wideScaledPrice(double x);

// price × scale rounded half away from zero, unchecked; the engine's null double, NaN and
// infinities give 0. Called for every market record, so the usual price needs no library
// call: below 2^52 the truncation and the fraction x - trunc(x) are exact.
inline long long scaledPrice(double price, double scale) {
    const double x = price * scale;
    if (x > -4503599627370496.0 && x < 4503599627370496.0) {
        long long t = static_cast<long long>(x);
        const double fraction = x - static_cast<double>(t);
        if (fraction >= 0.5)
            ++t;
        else if (fraction <= -0.5)
            --t;
        return t;
    }
    return wideScaledPrice(x);
}

inline bool isAbsentPrice(double price) { return price == DOUBLE_NULL || std::isnan(price); }

// A bar price the market data did not give (a null or NaN cell), in price units: below every
// price and bound, so no order reaches it, and never a fill price. Crypto bars keep the
// decimal null for it.
constexpr long long NO_PRICE = LLONG_MIN;
inline bool isNoPrice(long long units) { return units == NO_PRICE; }
inline bool isNoPrice(int128 units) { return units == INT128_NULL; }

// The checked conversion: a null or NaN price is no price (0); a price below 0, infinite or
// above MAX_PRICE is refused with its row.
inline long long priceUnits(double price, double scale, PriceSource source, long long row) {
    if (price >= 0 && price <= MAX_PRICE) return scaledPrice(price, scale);
    if (isAbsentPrice(price)) return 0;
    refusePrice(source, row, price);
}

// The price of an order that trades at its own price (a limit, or a bound): as priceUnits, but
// an absent price is refused too, where it would otherwise rest at 0.
inline long long limitPriceUnits(double price, double scale, PriceSource source, long long row) {
    if (price >= 0 && price <= MAX_PRICE) return scaledPrice(price, scale);
    refusePrice(source, row, price);
}

// Yields in the price columns (a bond engine quoted in yields) keep their sign: the bound is
// symmetric, otherwise they convert as priceUnits and limitPriceUnits do.
inline long long yieldUnits(double yield, double scale, PriceSource source, long long row) {
    if (yield >= -MAX_PRICE && yield <= MAX_PRICE) return scaledPrice(yield, scale);
    if (isAbsentPrice(yield)) return 0;
    refuseYield(source, row, yield);
}
inline long long limitYieldUnits(double yield, double scale, PriceSource source, long long row) {
    if (yield >= -MAX_PRICE && yield <= MAX_PRICE) return scaledPrice(yield, scale);
    refuseYield(source, row, yield);
}

// price × 10^decimals as int128 rounded half away from zero, unchecked; absent prices give 0.
int128 decimalUnits(double price, int decimals);

// The checked conversion to units of 10^-decimals (crypto limits read as doubles).
int128 decimalPriceUnits(double price, int decimals, PriceSource source, long long row);

// A price read as a raw decimal of the given decimals: INT128_NULL is no price (0), refused
// for an order that trades at its own price (`limit`); a raw below 0 or above MAX_PRICE is
// refused with its row.
int128 checkedDecimalPrice(int128 raw, int decimals, PriceSource source, long long row, bool limit = false);

}  // namespace MatchingEnginePlugin
}  // namespace qrn
