// Money within a double's rounding error: the comparisons the cash, credit and margin checks use, and
// share counts computed as products of ratios.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tolerance.h"

namespace qrn::BacktestPlugin {
namespace backtest_tolerance_test {

TEST(Tolerance, MoneyComparedWithinRounding) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double amount, limit;
        bool atMost, above;
    } cases[] = {
        {100 * 9.05, 905.0, true, false},           // 905.0000000000001
        {300 * 9.13, 2739.0, true, false},          // 2739.0000000000005
        {906.0, 905.99, false, true},
        {906.0, 906.0 - 1e-6, false, true},         // a millionth is more than rounding at this size
        {3500.2 + 1e-6, 3500.2, true, false},       // ... and less at this one: the tolerance is relative
        {1e-10, 0.0, true, false},                  // below 1 the tolerance is absolute
        {1e-8, 0.0, false, true},
        {-5.0, -5.00001, false, true},
        {nan, 1.0, false, false},                   // no number is never above, as a raw > is
        {1.0, nan, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.amount << " vs " << c.limit);
        EXPECT_EQ(moneyAtMost(c.amount, c.limit), c.atMost);
        EXPECT_EQ(moneyAbove(c.amount, c.limit), c.above);
    }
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(wholeCount(c.x), c.count);
    }
}

}  // namespace backtest_tolerance_test
}  // namespace qrn::BacktestPlugin
