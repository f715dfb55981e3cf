// What every engine kind answers alike: refusals, available cash, step records.
#include <gtest/gtest.h>

#include "ContainerTestValues.h"
#include "BacktestEngine.h"
#include "EngineDefaults.h"

namespace qrn::BacktestPlugin {
namespace backtest_engine_defaults_test {

using namespace qrn::testing;

// Each name goes to throwNotImplemented. Reaching ADD_FAILURE means nothing was thrown. The caught
// text must put the name between the fixed prefix and the "in current strategy." suffix.
TEST(EngineDefaults, RefusalsNameTheOperation) {
    for (const char* operation : {"getTodayTradingStatistics", "getPositionJIT", "callOnBarInSnapshotModeJIT"}) {
        try {
            throwNotImplemented(operation);
            ADD_FAILURE() << operation;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("[PLUGIN::BACKTEST] Not implement function ") + operation + " in current strategy.");
        }
    }
}

TEST(EngineDefaults, TheEngineBaseRefusesWhatItsKindLacks) {
    // A bare BacktestEngine, built with a null heap and a default config, must refuse
    // getReturnSummary with the same not-implemented text its subclasses would give.
    BacktestEngine base(nullptr, "defaults_base", BacktestConfig(), 1);
    try {
        base.getReturnSummary(nullptr);
        ADD_FAILURE() << "getReturnSummary";
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()), "[PLUGIN::BACKTEST] Not implement function getReturnSummary in current strategy.");
    }
}

TEST(EngineDefaults, MarginDirectionsReachTheSimulatorOnTheirSide) {
    // 1 collateral buy, 2 collateral sell, 3 margin buy, 4 short sale, 6 sell to repay, 8 buy to repay securities
    const std::vector<std::pair<int, int>> sides{{1, 1}, {2, 2}, {3, 1}, {4, 2}, {6, 2}, {8, 1}};
    // Buy directions 1, 3 and 8 must map to simulator side 1. Sell directions 2, 4 and 6 must map
    // to side 2. The direction is streamed so a failure names it.
    for (auto [direction, side] : sides) EXPECT_EQ(marginSimulatorSide(direction), side) << direction;
}

TEST(EngineDefaults, AvailableCashAndSharedRecords) {
    AccountInfo account;
    account.initialCash = account.cash = 1000000;
    // With no margin or futures terms, the available cash is a double equal to cash.
    ConstantSP cash = getEnableCash(account);
    EXPECT_EQ(cash->getType(), DT_DOUBLE);
    EXPECT_EQ(cash->getDouble(), 1000000);
    account.optionMargin = 2000;
    EXPECT_EQ(getEnableCash(account)->getDouble(), 998000);
    account.futuresFloatingPnl = 500;
    account.futuresMargin = 100;
    // Floating profit is added and futures margin subtracted: 998,000 + 500 − 100 = 998,400.
    EXPECT_EQ(getEnableCash(account)->getDouble(), 998400);

    IndicatorEngine original;
    original.streamEngine = intVector({1});
    {
        // Copying an IndicatorEngine shares the streamEngine object rather than duplicating it.
        // The copy's computation starts with "timestamp" as its time column.
        IndicatorEngine copy = original;
        EXPECT_EQ(copy.streamEngine.get(), original.streamEngine.get());
        EXPECT_EQ(copy.computation.timeColumn, "timestamp");
    }
    // The copy's destruction leaves the original's shared vector alive with its one element.
    EXPECT_EQ(original.streamEngine->size(), 1);
    QuotationTail tail;
    EXPECT_TRUE(tail.pendingSnapshots.isNull());
}

}  // namespace backtest_engine_defaults_test
}  // namespace qrn::BacktestPlugin
