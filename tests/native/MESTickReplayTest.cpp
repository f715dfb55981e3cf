// The shortcuts of the tick replay's hot path give what the plain ways give: prices to
// thousandths against llround, and handlers found through the engine's symbol cache when
// symbols of many lengths and shared prefixes interleave.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "MESExtraType.h"
#include "SimulatorPlugin.h"
#include "SimulatorTestTables.h"
#include "Stock/StockTickEngine.h"

namespace qrn::MatchingEnginePlugin {
namespace mes_tick_replay_test {

using namespace qrn::testing;
using namespace qrn::testing::sim;

TEST(MESTickReplay, PriceToThousandthsRoundsLikeLlround) {
    const double prices[] = {0.0,        10.0,      10.0005,   10.0015,  -10.0005, 0.0005,   -0.0005,
                             0.0004999,  0.0015,    2.5e-4,    123.4565, 99.9995,  -99.9995, 4503599627.3704965,
                             9.0e12,     -9.0e12,   1e-320,    -0.0,     7.0005,   1.2345e9, 0.49999999999999994};
    for (double p : prices)
        EXPECT_EQ(ExtraType::priceToThousandths(p), std::llround(p * 1000)) << p;
    // Absent prices are 0.
    const double absent[] = {-DBL_MAX, std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (double p : absent) EXPECT_EQ(ExtraType::priceToThousandths(p), 0) << p;
}

TEST(MESTickReplay, InterleavedSymbolsReachTheirOwnHandlers) {
    // Lengths below, at and above eight characters; equal heads and equal tails.
    const std::vector<std::string> symbols{"A",        "AB",        "BA",        "ABC",       "ABCD",
                                           "DCBA",     "ABCDE",     "00000001",  "00000002",  "000000011",
                                           "000000012", "000000021", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
    TableSP details = emptyTable(orderDetailsNames(), orderDetailsTypes());
    std::vector<ConstantSP> args = tickEngineArgs("tick_symbol_cache", "XSHE", configDict({}), details);
    ConstantSP engineValue = createMatchEngine(nullptr, args);
    auto* engine = dynamic_cast<XSHEStockTickEngine*>(engineValue.get());
    ASSERT_NE(engine, nullptr);
    // Symbol i gets i + 1 resting buys, round-robin, over two inserts.
    long long seq = 1;
    for (int call = 0; call < 2; ++call) {
        std::vector<Tick> ticks;
        for (size_t round = 0; round <= symbols.size(); ++round)
            for (size_t s = 0; s < symbols.size(); ++s) {
                if (round > s || (round % 2) != static_cast<size_t>(call)) continue;
                ticks.push_back({symbols[s], at(9, 31), 0, 2, 10.0 - 0.01 * round, 100, seq, 0, 1, seq});
                ++seq;
            }
        std::vector<ConstantSP> insert{engineValue, tickTable(ticks), intScalar(1)};
        insertMsg(nullptr, insert);
    }
    EXPECT_EQ(engine->handlerCount(), symbols.size());
    for (size_t s = 0; s < symbols.size(); ++s)
        EXPECT_EQ(engine->handlerOf(symbols[s]).book.orders.size(), s + 1) << symbols[s];
    std::vector<ConstantSP> drop{engineValue};
    dropMatchEngine(nullptr, drop);
}

}  // namespace mes_tick_replay_test
}  // namespace qrn::MatchingEnginePlugin
