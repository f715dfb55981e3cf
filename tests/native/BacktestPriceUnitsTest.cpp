// Order prices in the simulator's units: the price a limit is sent at, and market prices compared
// with the stops, targets and strikes a user gave.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <limits>

#include "BacktestEngine.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {
namespace backtest_price_units_test {

// The conversion is the engine's own; a probe opens it.
struct Engine : BacktestEngine {
    using BacktestEngine::priceTowardSide;
};

struct SentCase {
    double price, scale;
    bool buy;
    double sent;
};

TEST(OrderPriceUnits, APriceWithinRoundingErrorOfAUnitIsSentOnItAndOnlyAFinerOneTowardItsSide) {
    for (const SentCase& c : {
             SentCase{9.95 + 0.01, 1000, true, 9.96},         // 9.959999999999999
             SentCase{9.95 + 0.01, 1000, false, 9.96},
             SentCase{9.9 + 0.05, 1000, false, 9.95},         // 9.950000000000001
             SentCase{3500.2 + 0.2, 100000, true, 3500.4},    // 3500.3999999999996
             SentCase{0.0527 - 0.0001, 10000, true, 0.0526},  // 0.052599999999999994
             SentCase{100.00003 - 0.00001, 100000, false, 100.00002},
             SentCase{10.123, 1000, true, 10.123},
             // Read from a float32 column, a price is the unit float32 stores it as.
             SentCase{double(12.91f), 1000, true, 12.91},     // 12.90999984741211
             SentCase{double(34.467f), 1000, true, 34.467},   // 34.46699905395508
             SentCase{double(4067.9f), 1000, false, 4067.9},  // 4067.89990234375
             SentCase{double(0.0411f), 10000, true, 0.0411},
             SentCase{double(100.123f), 100000, false, 100.123},
             SentCase{double(3328.3f), 100000, true, 3328.30005},  // float32's 3328.300048828125 at 0.00001
             // Truly finer, further from every unit than a float32 step: a buy down, a sale up, never past the
             // price given.
             SentCase{10.0005, 1000, true, 10.0},
             SentCase{10.0005, 1000, false, 10.001},
             SentCase{10.00001, 1000, false, 10.001},
             SentCase{32.5305, 1000, true, 32.53},
             SentCase{32.5305, 1000, false, 32.531},
             SentCase{10.9995, 1000, false, 11.0},
             SentCase{0.05265, 10000, true, 0.0526},
             SentCase{34.46699, 1000, true, 34.466},  // 1e-5 off: float32 tells it from 34.467
             SentCase{10.123789, 1000, true, 10.123},
             // Within a float32 step of the unit, where that step is under half a unit: computed from a float32
             // (a tick from a float32 close, a limit as close x 1.1), or decimals float32 can't tell from it.
             SentCase{double(9.766f) - 0.01, 1000, true, 9.756},      // 9.755999794006348
             SentCase{double(32.54f) - 0.01, 1000, false, 32.53},     // 32.530000915527346
             SentCase{double(39.37f) + 0.01, 1000, true, 39.38},
             SentCase{double(249.94f) - 0.01, 1000, false, 249.93},
             SentCase{double(15.69f) * 1.1, 1000, true, 17.259},      // 17.258999538421634
             SentCase{double(1750.66f) - 0.01, 1000, false, 1750.65},  // 1750.6500341796875
             SentCase{double(3706.8f) - 0.2, 1000, false, 3706.6},     // 3706.600048828125
             SentCase{double(511.1234f) - 0.0001, 10000, false, 511.1233},
             SentCase{10.0000005, 1000, false, 10.0},  // float32's step at 10 is 9.5e-7
             SentCase{34.466999, 1000, true, 34.467},
             SentCase{4067.899999, 1000, true, 4067.9},
             SentCase{double(50.12345f) - 0.00001, 100000, false, 50.12344},
             // Where float32's step is half a unit or more (past 8,192 at 0.001, 512 at 0.0001, a bond near 100
             // at 0.00001), only the float32 of the unit itself is on it.
             SentCase{double(9000.12f) - 0.01, 1000, false, 9000.111},  // 9000.1101171875
             SentCase{double(9000.12f), 1000, true, 9000.12},
             SentCase{double(600.1234f) - 0.0001, 10000, false, 600.1234},
             SentCase{double(600.1234f), 10000, true, 600.1234},
             SentCase{100.123456, 100000, false, 100.12346},
             SentCase{100.000005, 100000, true, 100.0},
             SentCase{double(100.13f) - 0.01, 100000, true, 100.11999},   // 100.11999725341796
             // No unit, or a price no simulator takes: as given, to be refused there.
             SentCase{9.95 + 0.01, 0, true, 9.95 + 0.01},
             SentCase{-1.0000005, 1000, true, -1.0000005},
         }) {
        EXPECT_EQ(Engine::priceTowardSide(c.price, c.scale, c.buy), c.sent)
            << c.price << " " << c.scale << " " << c.buy;
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE(std::isnan(Engine::priceTowardSide(nan, 1000, true)));
}

// Every close of a range as float32 stores it, one tick up and one down, as a strategy computes its limit:
// sent on the unit of its decimal twin, whatever the order's side, wherever float32's step is under half a
// unit (stocks and futures at 0.001 below 8,192, options at 0.0001 below 512).
TEST(OrderPriceUnits, APriceOneTickFromAFloat32CloseIsSentOnTheUnitOfItsDecimalTwin) {
    struct Range {
        long long from, to;  // closes from / closeScale to to / closeScale
        double closeScale;
        long long tickUnits;
        double scale;
        long long stride;
    };
    for (const Range& r : {
             Range{500, 819200, 100, 10, 1000, 1},     // stocks: two decimals from 5 to 8,192, a tick of 0.01
             Range{10, 81920, 10, 200, 1000, 1},       // futures: one decimal, a tick of 0.2
             Range{1, 5120000, 10000, 1, 10000, 7},    // options: four decimals below 512, a tick of 0.0001
         }) {
        const auto perClose = static_cast<long long>(r.scale / r.closeScale);
        long long misses = 0;
        double firstMiss = 0;
        for (long long k = r.from; k < r.to; k += r.stride) {
            const double close = static_cast<double>(static_cast<float>(static_cast<double>(k) / r.closeScale));
            for (int side : {1, -1}) {
                const long long twin = k * perClose + side * r.tickUnits;
                if (twin >= r.to * perClose || twin <= 0) continue;
                const double price = close + side * (static_cast<double>(r.tickUnits) / r.scale);
                for (bool buy : {true, false}) {
                    if (unitsTowardSide(price, r.scale, buy) != twin && misses++ == 0) firstMiss = price;
                }
            }
        }
        EXPECT_EQ(misses, 0) << "at a scale of " << r.scale << ", first at " << std::setprecision(17) << firstMiss;
    }
}

struct CompareCase {
    double market, given, scale;
    bool atMost, atLeast;
};

TEST(OrderPriceUnits, AMarketPriceMeetsAGivenPriceInUnits) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const CompareCase& c : {
             CompareCase{9.3, 9.6 - 0.3, 1000, true, true},   // a computed stop is its unit
             CompareCase{9.6, 9.3 + 0.3, 1000, true, true},
             CompareCase{9.3, 9.29, 1000, false, true},       // a unit apart stays apart
             CompareCase{9.299, 9.2995, 1000, true, false},   // a finer price reads as it stands
             CompareCase{9.3, 9.2995, 1000, false, true},
             CompareCase{3850 / 1.1, 3500, 1000, true, true},
             CompareCase{double(9.766f), double(9.766f), 1000, true, true},  // a float32 stop at its bar
             CompareCase{9.766, double(9.766f), 1000, true, true},
             CompareCase{12.913999, 12.913999, 1000, true, true},  // the same finer double is equal
             CompareCase{4067.899999, 4067.899999, 1000, true, true},
             CompareCase{9.766, 9.765, 1000, false, true},          // a unit apart stays apart
             CompareCase{10.0, 10.0000005, 1000, true, true},    // within float32's step of 10
             CompareCase{10.0, 10.00001, 1000, true, false},     // truly finer
             // A stop or target a float32 price plus a few ticks reaches bars at its unit.
             CompareCase{double(9.77f), double(10.07f) - 0.3, 1000, true, true},     // 9.769999694824218
             CompareCase{double(10.44f), double(10.14f) + 0.3, 1000, true, true},    // 10.440000343322755
             CompareCase{double(2961.17f), double(2960.87f) + 0.3, 1000, true, true},
             CompareCase{double(9.76f), double(10.07f) - 0.3, 1000, true, false},    // a unit apart stays apart
             CompareCase{9.3, 9.6 - 0.3, 0, false, true},     // no unit: the doubles
             CompareCase{nan, 9.3, 1000, false, false},       // no price reaches nothing
         }) {
        EXPECT_EQ(priceAtMost(c.market, c.given, c.scale), c.atMost) << c.market << " " << c.given;
        EXPECT_EQ(priceAtLeast(c.market, c.given, c.scale), c.atLeast) << c.market << " " << c.given;
    }
    EXPECT_EQ(roundedToUnit(3850 / 1.1, 1000), 3500.0);
    EXPECT_EQ(roundedToUnit(3490.3 + 0.3, 100000), 3490.6);
    EXPECT_TRUE(std::isnan(roundedToUnit(nan, 1000)));
}

}  // namespace backtest_price_units_test
}  // namespace qrn::BacktestPlugin
