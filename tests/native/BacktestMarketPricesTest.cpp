// What a price cell of market data is: a null, NaN or 0 is none; a book that has not traded yet
// (its 0) counts as quoted only while nothing better is known.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CoreRows.h"
#include "Crypto/CryptoBooks.h"

namespace qrn::BacktestPlugin {
namespace backtest_market_prices_test {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

TEST(BacktestMarketPrices, ANullNaNOrZeroCellIsNoPrice) {
    struct Case {
        double cell;
        bool value, price;
        double orZero;
    };
    const Case cases[] = {
        {DOUBLE_NULL, false, false, 0.0}, {NaN, false, false, 0.0},  {INF, false, false, 0.0},
        {0.0, true, false, 0.0},          {-0.0, true, false, 0.0},  {9.87 + 0.01, true, true, 9.87 + 0.01},
        {1e-9, true, true, 1e-9},         {-1.0, true, true, -1.0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(corerows::isValue(c.cell), c.value) << c.cell;
        EXPECT_EQ(corerows::isPrice(c.cell), c.price) << c.cell;
        EXPECT_EQ(corerows::priceOrZero(c.cell), c.orZero) << c.cell;
    }
}

TEST(BacktestMarketPrices, ABooksZeroNeverReplacesAPrice) {
    const double priced = 10.2, bookZero = 0.0, none = DOUBLE_NULL;
    struct Case {
        double book;
        const double* known;
        bool taken;
    };
    const Case cases[] = {
        {0.0, nullptr, true},     // a book without a deal still marks the symbol as quoted
        {0.0, &bookZero, true},   // ... and keeps doing so
        {0.0, &none, true},
        {0.0, &priced, false},    // never over a price (a fill's or a deal's)
        {10.4, &priced, true},    // a deal's price always
        {10.4, nullptr, true},
        {NaN, nullptr, false},    // a book without a last price at all
        {DOUBLE_NULL, &bookZero, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(corerows::takesBookPrice(c.book, c.known), c.taken)
            << c.book << " over " << (c.known ? *c.known : -1.0);
}

TEST(BacktestMarketPrices, ACryptoPriceOfZeroOrNullIsNoPrice) {
    EXPECT_FALSE(crypto::isMarketPrice(decimal128::null()));
    EXPECT_FALSE(crypto::isMarketPrice(decimal128()));
    EXPECT_TRUE(crypto::isMarketPrice(decimal128(1)));  // the smallest step
    EXPECT_TRUE(crypto::isMarketPrice(decimal128(41000 * decimal128::UNIT)));
}

}  // namespace backtest_market_prices_test
}  // namespace qrn::BacktestPlugin
