// Money within a double's rounding error: the comparisons the cash, credit and margin checks use, and
// share counts computed as products of ratios.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>

#include "Tolerance.h"

namespace qrn::BacktestPlugin {
namespace backtest_tolerance_test {

TEST(Tolerance, MoneyComparedWithinRounding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double amount, limit;
        bool atMost, above;
    } cases[] = {
        {100 * 9.05, 905.0, true, false},             // 905.0000000000001
        {300 * 9.13, 2739.0, true, false},            // 2739.0000000000005
        {100 * 9.05, 904.999995, true, false},        // within 1e-5 is equal, at any size
        {100 * 9.05, 904.999991, true, false},
        {100 * 9.06, 905.999995, true, false},
        {1e-6, 0.0, true, false},
        {906.0, 906.0 - 2e-5, false, true},
        {906.0, 905.99, false, true},
        {-5.0, -5.00002, false, true},
        {3e7, 29999999.98, false, true},              // two cents at 30 million are short
        {3e7, 29999999.999, false, true},             // and so is a tenth of one
        {3e7, 3e7 - 2.5e-5, true, false},             // past 10 million, 1e-12 of the larger
        {1e12 * (0.1 + 0.2), 3e11, true, false},      // 300000000000.00006: a sum's own rounding
        {inf, 1e6, false, true},                      // an infinite cost is never affordable
        {-inf, 0.0, true, false},
        {nan, 1.0, false, false},                     // no number is never above, as a raw > is
        {1.0, nan, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::setprecision(17) << c.amount << " vs " << c.limit);
        EXPECT_EQ(moneyAtMost(c.amount, c.limit), c.atMost);
        EXPECT_EQ(moneyAbove(c.amount, c.limit), c.above);
    }
    EXPECT_TRUE(moneyEqual(904.999995, 100 * 9.05));
    EXPECT_FALSE(moneyEqual(29999999.98, 3e7));
}

TEST(Tolerance, CountsWithinRoundingOfAWholeNumberAreIt) {
    struct Case {
        double x;
        long long count;
    } cases[] = {
        {1000 * (0.7 + 0.1), 800},   // 799.9999999999999
        {100 * 0.29, 29},            // 28.999999999999996
        {10 * 0.25, 2},              // a real fraction is dropped
        {7 * 0.3, 2},                // 2.1
        {0.0, 0},
        {1e9 * 0.3, 300000000},
        {2.999995, 2},               // a count keeps its own rule: this is a fraction, not money
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(wholeCount(c.x), c.count);
    }
}

}  // namespace backtest_tolerance_test
}  // namespace qrn::BacktestPlugin
