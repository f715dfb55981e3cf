// Retention windows of batch indicators: rows or days, and the refused texts.
#include <gtest/gtest.h>

#include "ExceptionText.h"
#include "Dictionary.h"
#include "MarketDataInterfaces.h"
#include "Scalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {
namespace {

struct WindowCase {
    const char* text;
    bool byRows;
    int size;
};

TEST(IndicatorWindow, TextsGiveRowsOrDays) {
    for (const WindowCase& c : {WindowCase{"10", true, 10}, WindowCase{"10d", false, 10}, WindowCase{"0", true, 0},
                                WindowCase{"30m", true, 30}, WindowCase{" +7", true, 7},
                                WindowCase{"2147483647", true, 2147483647}}) {
        SCOPED_TRACE(c.text);
        IndicatorComputation computation;
        setIndicatorWindowSize(c.text, computation);
        EXPECT_EQ(computation.windowByRows, c.byRows);
        EXPECT_EQ(computation.windowSize, c.size);
    }
}

TEST(IndicatorWindow, TextsWithoutANumberAreRefused) {
    const std::string invalid = "[PLUGIN::BACKTEST] Invalid window size string.";
    for (const char* text : {"d", "x5", "2147483648", "-2147483649d"}) {
        SCOPED_TRACE(text);
        IndicatorComputation computation;
        EXPECT_EQ(messageOf([&] { setIndicatorWindowSize(text, computation); }), invalid);
    }
    IndicatorComputation computation;
    EXPECT_EQ(messageOf([&] { setIndicatorWindowSize("", computation); }),
              "[PLUGIN::BACKTEST] Invalid window size string, can't be empty.");
}

TEST(IndicatorWindow, OnlySnapshotAndKlineOnSnapshotOrBarDataAreTaken) {
    struct Case {
        const char* kind;
        int dataType;
        bool taken;
        bool intoSnapshot;
    };
    for (const Case& c : {Case{"snapshot", 2, true, true}, Case{"kline", 2, true, false}, Case{"kline", 4, true, false},
                          Case{"snapshot", 4, false, false}, Case{"snapshot", 0, false, false},
                          Case{"tick", 2, false, false}, Case{"snapshot_kline", 1, false, false}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.dataType));
        IndicatorComputation snapshot, bar;
        long long count = 0;
        ConstantSP metrics = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        metrics->set(new String("a"), new Int(1));
        metrics->set(new String("b"), new Int(2));
        EXPECT_EQ(subscribeIndicatorByComputation(c.kind, metrics, c.dataType, "3d", snapshot, bar, count), c.taken);
        EXPECT_EQ(count, c.taken ? 2 : 0);
        const IndicatorComputation& target = c.intoSnapshot ? snapshot : bar;
        EXPECT_EQ(target.batch, c.taken);
        EXPECT_EQ((c.intoSnapshot ? bar : snapshot).batch, false);
        if (c.taken) {
            EXPECT_EQ(target.timeColumn, c.dataType >= 3 ? "tradeTime" : "timestamp");
            EXPECT_FALSE(target.windowByRows);
            EXPECT_EQ(target.windowSize, 3);
        }
    }
}

}  // namespace
}  // namespace qrn::BacktestPlugin
