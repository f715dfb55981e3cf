// Retention windows of batch indicators: rows or days, and the refused texts.
#include <gtest/gtest.h>

#include "ExceptionText.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "MarketDataInterfaces.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "Util.h"

namespace qrn::BacktestPlugin {
namespace backtest_indicator_window_test {

// A window text with the unit and size it must produce.
struct WindowCase {
    const char* text;
    bool byRows;
    int size;
};

TEST(IndicatorWindow, TextsGiveRowsOrDays) {
    // A trailing "d" means days. Any other text, even "30m", counts rows. Leading blanks and a
    // plus sign are accepted, and the largest int is kept whole.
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
    // "2147483648" is one past the largest int and is refused. Texts starting with a letter have
    // no number. A negative day count past the int range is refused as well.
    for (const char* text : {"d", "x5", "2147483648", "-2147483649d"}) {
        SCOPED_TRACE(text);
        IndicatorComputation computation;
        EXPECT_EQ(messageOf([&] { setIndicatorWindowSize(text, computation); }), invalid);
    }
    IndicatorComputation computation;
    // An empty text gets a message of its own.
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
    // Only a snapshot on data type 2, or a kline on 2 or 4, is taken. Every other pair is declined
    // with false rather than an exception.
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
        // Taking a subscription adds one to the count for each metric, here 2. A decline leaves
        // the count at 0.
        EXPECT_EQ(count, c.taken ? 2 : 0);
        const IndicatorComputation& target = c.intoSnapshot ? snapshot : bar;
        EXPECT_EQ(target.batch, c.taken);
        EXPECT_EQ((c.intoSnapshot ? bar : snapshot).batch, false);
        if (c.taken) {
            // The "3d" window becomes 3 days. Data types 3 and above use "tradeTime" as the time
            // column.
            EXPECT_EQ(target.timeColumn, c.dataType >= 3 ? "tradeTime" : "timestamp");
            EXPECT_FALSE(target.windowByRows);
            EXPECT_EQ(target.windowSize, 3);
        }
    }
}

ConstantSP twoMetrics() {
    // A fresh dictionary of two metrics for each call, so no case sees another case's metrics.
    ConstantSP metrics = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    metrics->set(new String("a"), new Int(1));
    metrics->set(new String("b"), new Int(2));
    return metrics;
}

// The stock engine's kinds over every data type: the computation it fills, a decline, or a refusal.
TEST(IndicatorWindow, TickSubscriptionsGoToTheirKindsComputation) {
    const std::string snapshotOnly =
        "[PLUGIN::BACKTEST] Should subscribe snapshot on snapshot data type when internalComputeIndicator is true.";
    const std::string klineOnly = "[PLUGIN::BACKTEST] Should subscribe kline(ohlc) on minute or day frequency data type.";
    const std::string tickKinds = "[PLUGIN::BACKTEST] Should subscribe snapshot, tick, entrust or trade on 5 or 6 data type.";
    struct Case {
        const char* kind;
        int dataType;
        const char* target;  // "" declined
        std::string refusal;
    };
    // Each case either fills one computation, declines with false, or throws a refusal. A kline or
    // entrust on types 1 and 2 is refused, as is a snapshot or trade on 3 and 4, and a kline on 5
    // and 6.
    for (const Case& c : {Case{"snapshot", 1, "snapshot", ""}, Case{"snapshot", 2, "snapshot", ""},
                          Case{"kline", 3, "bar", ""}, Case{"kline", 4, "bar", ""},
                          Case{"entrust", 5, "entrust", ""}, Case{"trade", 6, "trade", ""},
                          Case{"snapshot", 6, "snapshot", ""}, Case{"snapshot", 5, "", ""},
                          Case{"tick", 5, "", ""}, Case{"tick", 6, "", ""}, Case{"snapshot", 0, "", ""},
                          Case{"entrust", 0, "", ""}, Case{"snapshot_kline", 1, "", ""},
                          Case{"transaction", 4, "", ""}, Case{"kline", 1, "", snapshotOnly},
                          Case{"entrust", 2, "", snapshotOnly}, Case{"snapshot", 3, "", klineOnly},
                          Case{"trade", 4, "", klineOnly}, Case{"kline", 5, "", tickKinds},
                          Case{"kline", 6, "", tickKinds}}) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.dataType));
        IndicatorComputation snapshot, bar, entrust, trade;
        long long count = 0;
        bool taken = false;
        std::string message = messageOf([&] {
            taken = subscribeTickIndicatorByComputation(c.kind, twoMetrics(), c.dataType, "5", snapshot, bar, entrust,
                                                        trade, count);
        });
        // messageOf yields "no exception" when nothing is thrown, so a declined or taken case must
        // not throw.
        EXPECT_EQ(message, c.refusal.empty() ? "no exception" : c.refusal);
        std::string target = c.target;
        EXPECT_EQ(taken, !target.empty());
        EXPECT_EQ(count, taken ? 2 : 0);
        EXPECT_EQ(snapshot.batch, target == "snapshot");
        EXPECT_EQ(bar.batch, target == "bar");
        EXPECT_EQ(entrust.batch, target == "entrust");
        EXPECT_EQ(trade.batch, target == "trade");
        if (taken) {
            const IndicatorComputation& t = target == "snapshot" ? snapshot : target == "bar" ? bar
                                            : target == "entrust"  ? entrust : trade;
            EXPECT_TRUE(t.windowByRows);
            EXPECT_EQ(t.windowSize, 5);
            // Here only data types 3 and 4 use "tradeTime". Types 5 and 6, like 1 and 2, use
            // "timestamp".
            EXPECT_EQ(t.timeColumn, c.dataType == 3 || c.dataType == 4 ? "tradeTime" : "timestamp");
        }
    }
}

// Tick rows: each computation sees its source's rows only, its results aligned with them.
TEST(IndicatorWindow, TickComputationsSeeTheirSourcesRows) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    // sourceType 0 rows reach the entrust computation, 1 the trade computation, and 2 the snapshot
    // computation.
    TableSP ticks = DerevoDOLib::runScript(session,
        "table(`A`B`A`A`B`A as symbol, 2024.01.02T09:30:00.000 + 0 0 1 1 2 3 as timestamp, "
        "0 1 2 0 1 2 as sourceType, 1.0 2.0 3.0 4.0 5.0 6.0 as price)").getAs<Table>();
    auto computation = [&](const char* code) {
        IndicatorComputation c;
        c.batch = true;
        c.metrics = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        c.metrics->set(new String("p"), DerevoDOLib::runScript(session, code));
        return c;
    };
    IndicatorComputation snapshot = computation("<cumsum(price)>"), bar, tick, entrust = computation("<cumsum(price)>"),
                         trade = computation("<cumcount(price)>");
    batchComputeTickIndicator(heap, ticks, snapshot, bar, tick, entrust, trade, true);
    auto column = [](const IndicatorComputation& c, int i) {
        std::vector<std::string> out;
        for (INDEX r = 0; r < c.resultTable->size(); ++r) out.push_back(c.resultTable->getColumn(i)->getString(r));
        return out;
    };
    EXPECT_EQ(column(snapshot, 0), (std::vector<std::string>{"A", "A"}));
    // The snapshot sees A's sourceType 2 rows at prices 3 and 6, giving cumulative sums 3 and 9.
    // The entrust rows, at 1 and 4, give 1 and 5.
    EXPECT_EQ(column(snapshot, 1), (std::vector<std::string>{"3", "9"}));
    EXPECT_EQ(column(entrust, 0), (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(column(entrust, 1), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(column(trade, 0), (std::vector<std::string>{"B", "B"}));
    EXPECT_EQ(column(trade, 1), (std::vector<std::string>{"1", "2"}));
    // A computation never made batch gets no result table.
    EXPECT_TRUE(bar.resultTable.isNull());
    EXPECT_TRUE(tick.resultTable.isNull());

    // Entrusts and trades together come in time order, the entrust first at a shared time.
    IndicatorComputation both = computation("<cumsum(price)>");
    TableSP mixed = DerevoDOLib::runScript(session,
        "table(`A`A`A as symbol, 2024.01.02T09:30:00.001 + 1 0 0 as timestamp, 0 1 0 as sourceType, "
        "1.0 2.0 4.0 as price)").getAs<Table>();
    batchComputeIndicatorHelper(heap, both, mixed, ENTRUST_AND_TRADE_ROWS);
    // Ordered by time with the entrust first: 4 at +0, then the trade 2 at +0, then 1 at +1, so
    // the sums are 4, 6 and 7.
    EXPECT_EQ(column(both, 1), (std::vector<std::string>{"4", "6", "7"}));
    // Without tick data the snapshot computation sees every row.
    IndicatorComputation all = computation("<cumsum(price)>"), none;
    batchComputeTickIndicator(heap, mixed, all, none, none, none, none, false);
    // With the tick flag false, rows are taken in table order: 1, 2 and 4 sum to 1, 3 and 7.
    EXPECT_EQ(column(all, 1), (std::vector<std::string>{"1", "3", "7"}));
    IndicatorComputation wrong = computation("<cumsum(price)>");
    // A value outside the tick computation types is refused rather than ignored.
    EXPECT_EQ(messageOf([&] { batchComputeIndicatorHelper(heap, wrong, mixed, static_cast<TickComputationType>(5)); }),
              "[PLUGIN::BACKTEST] Invalid tick computation type.");
}

}  // namespace backtest_indicator_window_test
}  // namespace qrn::BacktestPlugin
