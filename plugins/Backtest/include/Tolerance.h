// Prices in units and money within a double's rounding error. A price a strategy or vendor
// computes (9.87 + 0.01, prevClose x 1.1) lands a bit or two off its unit, and a cost summed
// from such prices a bit or two off the cash it should equal; both must read as the value meant.
#pragma once

#include <algorithm>
#include <cmath>

namespace qrn::BacktestPlugin {

// A price within this many units of a grid point is on that point.
constexpr double UNIT_TOLERANCE = 1e-6;

// Money within this much is equal, at any size: a cost a rounding error off the cash is the cash, a
// shortfall of a cent never is.
constexpr double MONEY_TOLERANCE = 1e-5;

// Past 10 million the tolerance grows with the sum, so that a sum too large for 1e-5 to hold its
// rounding error (a double's step is 1.5e-5 at 1e11) still equals itself; it stays far below a cent.
constexpr double MONEY_RELATIVE_TOLERANCE = 1e-12;

// Relative tolerance of a count computed as a product of ratios.
constexpr double COUNT_TOLERANCE = 1e-9;

// price x scale rounded to the nearest unit (half away from zero).
inline long long toUnits(double price, double scale) { return std::llround(price * scale); }

inline double fromUnits(long long units, double scale) { return static_cast<double>(units) / scale; }

// Whether `price` is the unit `value` as float32 data leave it: a price read from a float32 column (a
// vendor's file or database, cast with `astype("float64")`: 12.91 as 12.90999984741211) or computed from
// one (32.54f - 0.01, 15.69f x 1.1) carries float32's rounding, so it lies within one float32 step (the
// spacing of float32 values at that price) of the unit, below what such data tell apart. Where that step
// is half a unit or more (a bond near 100 at units of 0.00001), a price within it may be truly finer
// than the unit (100.000005), so there only the unit's own float32 counts.
inline bool withinFloat32Step(double price, double value, double scale) {
    // Past float32's range the cast is no number.
    constexpr double FLOAT32_RANGE = 3.4e38;
    if (!(std::fabs(price) < FLOAT32_RANGE && std::fabs(value) < FLOAT32_RANGE)) return false;
    if (price == static_cast<double>(static_cast<float>(value))) return true;
    const float at = static_cast<float>(std::fabs(price));
    const double step = static_cast<double>(std::nextafter(at, INFINITY)) - static_cast<double>(at);
    return step * scale < 0.5 && std::fabs(price - value) <= step;
}

// The unit `price` stands on, when it is within rounding error of one: a double's (9.95 + 0.01), or
// float32's, where the price was read from a float32 column or computed from one.
inline bool onUnit(double price, double scale, long long* units = nullptr) {
    const double x = price * scale;
    const double nearest = std::round(x);
    if (!(std::fabs(x - nearest) <= UNIT_TOLERANCE || withinFloat32Step(price, nearest / scale, scale))) return false;
    if (units) *units = static_cast<long long>(nearest);
    return true;
}

// The unit an order at `price` may trade at: the unit it stands on, else the nearest one on its
// own side (down for a buy, up for a sell), so it never trades past the price given.
inline long long unitsTowardSide(double price, double scale, bool buy) {
    long long units;
    if (onUnit(price, scale, &units)) return units;
    const double x = price * scale;
    return static_cast<long long>(buy ? std::floor(x) : std::ceil(x));
}

inline bool samePrice(double a, double b, double scale) { return toUnits(a, scale) == toUnits(b, scale); }

// Whether `price` has a unit at `scale`: not null, NaN or past what a count of units holds.
inline bool hasUnits(double price, double scale) { return scale > 0 && std::fabs(price * scale) <= 9e15; }

// A market price against a price a user gave (a stop, a take-profit, a strike, an order price against a
// limit), in units: the market price at its nearest unit, the given one at its unit or, when truly
// finer, where it lies between two units, so a finer price reads as it stands. The same double is
// equal whatever its unit: an order at a finer bar's own price is at that price. Prices without units
// compare as doubles.
inline bool priceAtMost(double price, double given, double scale) {
    if (!hasUnits(price, scale) || !hasUnits(given, scale)) return price <= given;
    return price == given || toUnits(price, scale) <= unitsTowardSide(given, scale, true);
}

inline bool priceAtLeast(double price, double given, double scale) {
    if (!hasUnits(price, scale) || !hasUnits(given, scale)) return price >= given;
    return price == given || toUnits(price, scale) >= unitsTowardSide(given, scale, false);
}

// `price` at its nearest unit, as market data are read.
inline double roundedToUnit(double price, double scale) {
    if (!hasUnits(price, scale)) return price;
    return fromUnits(toUnits(price, scale), scale);
}

// amount <= limit, within the money tolerance or the rounding error of a double sum of that size.
inline bool moneyAtMost(double amount, double limit) {
    const double over = amount - limit;
    // An infinite excess is never within a tolerance that grows with the sum.
    return over <= MONEY_TOLERANCE ||
           (over <= MONEY_RELATIVE_TOLERANCE * std::max(std::fabs(amount), std::fabs(limit)) && std::isfinite(over));
}

// amount > limit by more than that rounding error; false where either is no number, as a raw > is.
inline bool moneyAbove(double amount, double limit) { return amount > limit && !moneyAtMost(amount, limit); }

inline bool moneyEqual(double a, double b) { return moneyAtMost(a, b) && moneyAtMost(b, a); }

// A count computed as a double product (shares x ratio): a value within rounding error of a whole
// number is that number; only a real fraction is dropped.
inline long long wholeCount(double x) {
    const double nearest = std::round(x);
    if (std::fabs(x - nearest) <= COUNT_TOLERANCE * std::max(std::fabs(x), 1.0)) return static_cast<long long>(nearest);
    return static_cast<long long>(x);
}

}  // namespace qrn::BacktestPlugin
