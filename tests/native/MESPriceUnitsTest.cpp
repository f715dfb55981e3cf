// The one checked price conversion every simulator family reads prices through.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

#include "Exceptions.h"
#include "PriceUnits.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_price_units_test {

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;

namespace {

// Runs one conversion and returns the text of whatever it throws, or an empty string when it
// throws nothing, so each case can compare the exact message.
std::string refusal(double price, double scale, PriceSource source, long long row) {
    try {
        priceUnits(price, scale, source, row);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// 9.955 as a double lies just below 9.955, so 9955 rather than 9954 shows the scaled value is
// rounded, not truncated; likewise 100.004 gives 10000400. -0.0, DOUBLE_NULL and NaN all give 0
// units.
TEST(MESPriceUnits, ScalesPricesInRangeAndTakesNullsAsNoPrice) {
    struct Case {
        double price, scale;
        long long units;
    } cases[] = {
        {9.955, 1000, 9955},         {0.0, 1000, 0},       {-0.0, 1000, 0},
        {100.004, 100000, 10000400}, {1e10, 100000, 1000000000000000LL},
        {DOUBLE_NULL, 1000, 0},      {std::nan(""), 1000, 0},
    };
    // 1e10 is the top of the allowed range, and at scale 100000 it still fits a long long as
    // 10^15.
    for (const Case& c : cases) EXPECT_EQ(priceUnits(c.price, c.scale, PriceSource::MarketData, 3), c.units) << c.price;
    // Decimal variants take a count of decimals rather than a scale: 2 means 100, so 105.7 becomes
    // 10570.
    EXPECT_TRUE(decimalPriceUnits(105.7, 2, PriceSource::Limits, -1) == 10570);
    // A raw decimal is returned as it is once it passes the range check; only the null value turns
    // into 0.
    EXPECT_TRUE(checkedDecimalPrice(INT128_NULL, 8, PriceSource::MarketData, 0) == 0);
    EXPECT_TRUE(checkedDecimalPrice(123456789, 8, PriceSource::MarketData, 0) == 123456789);
}

// A non-negative row gets a "row N of the <source>: " prefix; row -1 gets none, as the Limits case
// shows.
TEST(MESPriceUnits, RefusesPricesNoMarketCarriesWithTheirRow) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double price;
        PriceSource source;
        long long row;
        const char* message;
    } cases[] = {
        {-9.99, PriceSource::MarketData, 0, "row 0 of the market data: price must lie in [0, 10000000000], but it is -9.99."},
        {1e18, PriceSource::MarketData, 7, "row 7 of the market data: price must lie in [0, 10000000000], but it is 1e+18."},
        {inf, PriceSource::UserOrders, 2, "row 2 of the user orders: price must lie in [0, 10000000000], but it is inf."},
        {-1.0, PriceSource::Limits, -1, "price must lie in [0, 10000000000], but it is -1."},
    };
    for (const Case& c : cases) {
        // The same message at both scales shows the bound is checked on the price itself before
        // scaling, so 1e18 fails even though it would overflow only at the larger scale.
        EXPECT_EQ(refusal(c.price, 1000, c.source, c.row), c.message);
        EXPECT_EQ(refusal(c.price, 100000, c.source, c.row), c.message);
    }
    EXPECT_THROW(checkedDecimalPrice(-1, 8, PriceSource::MarketData, 0), RuntimeException);
    // 10^19 times 10^8 at 8 decimals reads as a price of 10^19, far above the 10^10 bound.
    EXPECT_THROW(checkedDecimalPrice(static_cast<int128>(1e19) * 100000000, 8, PriceSource::MarketData, 0),
                 RuntimeException);
    EXPECT_THROW(decimalPriceUnits(-5.0, 2, PriceSource::UserOrders, 1), RuntimeException);
}

// The range message must show a decimal's own digits where a double would lose them; the other
// cases print like a double and a null raw prints as "null".
TEST(MESPriceUnits, ADecimalPastTheRangeIsPrintedWithTheDigitsThatPutItThere) {
    const int128 unit = 100000000;  // 10^8
    struct Case {
        int128 raw;
        int decimals;
        const char* shown;
    } cases[] = {
        // Through a double these read as the bound itself.
        {static_cast<int128>(10000000000LL) * unit + 1, 8, "10000000000.00000001"},
        {static_cast<int128>(10000000000LL) * 1000 + 1, 3, "10000000000.001"},
        // Where the double is the decimal, its shortest text.
        {static_cast<int128>(100000000000LL) * unit, 8, "1e+11"},
        {static_cast<int128>(10000000000LL) * unit + unit / 2, 8, "10000000000.5"},
        {-1, 8, "-1e-08"},
        {INT128_NULL, 8, "null"},
    };
    // Only the message body is compared here; the row prefix comes from the throwing call below.
    for (const Case& c : cases)
        EXPECT_EQ(priceRangeText(c.raw, c.decimals),
                  std::string("price must lie in [0, 10000000000], but it is ") + c.shown + ".")
            << c.shown;
    std::string message;
    try {
        checkedDecimalPrice(static_cast<int128>(10000000000LL) * unit + 1, 8, PriceSource::MarketData, 4);
    } catch (const RuntimeException& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "row 4 of the market data: price must lie in [0, 10000000000], but it is 10000000000.00000001.");
    // The bound itself is a price.
    EXPECT_TRUE(checkedDecimalPrice(static_cast<int128>(10000000000LL) * unit, 8, PriceSource::MarketData, 0) ==
                static_cast<int128>(10000000000LL) * unit);
}

// Yields use [-10^10, 10^10] instead of a lower bound of 0.
TEST(MESPriceUnits, YieldsKeepTheirSignWithinASymmetricBound) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Scaled {
        double yield;
        long long units;
    } scaled[] = {
        {-0.5, -50000},  {-0.000005, -1}, {0.0, 0},           {2.35, 235000},
        {-1e10, -1000000000000000LL},     {1e10, 1000000000000000LL}, {DOUBLE_NULL, 0}, {std::nan(""), 0},
    };
    // At scale 100000, 2.35 gives 235000, and -0.000005, about half a unit, gives -1 rather than
    // 0.
    for (const Scaled& c : scaled) EXPECT_EQ(yieldUnits(c.yield, 100000, PriceSource::MarketData, 0), c.units) << c.yield;
    // Plain yields map null and NaN to 0, but limit yields refuse them, as the refused table below
    // shows with "NaN" and "null".
    EXPECT_EQ(limitYieldUnits(-0.25, 100000, PriceSource::UserOrders, 0), -25000);

    struct Refused {
        double yield;
        bool limit;
        const char* message;
    } refused[] = {
        {-inf, false, "row 4 of the user orders: yield must lie in [-10000000000, 10000000000], but it is -inf."},
        {inf, false, "row 4 of the user orders: yield must lie in [-10000000000, 10000000000], but it is inf."},
        {-1.5e10, false, "row 4 of the user orders: yield must lie in [-10000000000, 10000000000], but it is -1.5e+10."},
        {std::nan(""), true, "row 4 of the user orders: yield must lie in [-10000000000, 10000000000], but it is NaN."},
        {DOUBLE_NULL, true, "row 4 of the user orders: yield must lie in [-10000000000, 10000000000], but it is null."},
    };
    // Each case calls only the variant its limit flag picks, so the same message is checked
    // against the right conversion.
    for (const Refused& c : refused) {
        std::string message;
        try {
            if (c.limit)
                limitYieldUnits(c.yield, 100000, PriceSource::UserOrders, 4);
            else
                yieldUnits(c.yield, 100000, PriceSource::UserOrders, 4);
        } catch (const std::exception& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message);
    }
}

}  // namespace mes_price_units_test
