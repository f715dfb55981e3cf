// The market rows refused before a table is walked: the first fault of a long table is found across
// blocks, in plain columns and in arrays of levels of uneven length, and nothing after END is read.
#include <gtest/gtest.h>

#include <limits>

#include "ArrayVector.h"
#include "ContainerTestValues.h"
#include "ExceptionText.h"
#include "MarketRowRefusals.h"
#include "Table.h"
#include "Types.h"

namespace qrn::BacktestPlugin {
namespace {

using namespace qrn::testing;

constexpr int ROWS = 3000;  // about three blocks
constexpr long long T0 = 1704187800000LL;  // 2024.01.02T09:30:00.000

struct Change {
    int row;
    const char* column;  // "symbol", "tradeTime", "close" or "bidPrice"
    double value;        // for tradeTime: any value makes the time null
};

// Rows of one symbol a second apart at a close of 10; row r holds r % 3 bid levels at 9.99.
TableSP market(const std::vector<Change>& changes) {
    std::vector<std::string> symbols(ROWS, "600000.XSHG");
    std::vector<long long> times(ROWS);
    std::vector<double> closes(ROWS, 10.0);
    std::vector<long long> ends;
    std::vector<double> levels;
    for (int r = 0; r < ROWS; ++r) {
        times[r] = T0 + 1000LL * r;
        for (int k = 0; k < r % 3; ++k) levels.push_back(9.99);
        ends.push_back(static_cast<long long>(levels.size()));
    }
    for (const Change& c : changes) {
        std::string column = c.column;
        if (column == "symbol") symbols[c.row] = "END";
        if (column == "tradeTime") times[c.row] = LONG_NULL;
        if (column == "close") closes[c.row] = c.value;
        if (column == "bidPrice") levels[ends[c.row] - 1] = c.value;  // the row's last level
    }
    VectorSP bids = new FastArrayVector(intVector(ends, DT_INT).getAs<Vector>(), doubleVector(levels).getAs<Vector>());
    return Util::createTable({"symbol", "tradeTime", "close", "bidPrice"},
                             {stringVector(symbols), intVector(times, DT_TIMESTAMP), doubleVector(closes), bids});
}

std::string refusal(const TableSP& table) {
    return messageOf([&] { refuseUnplaceableRows(table, {"symbol", "tradeTime", "close", "bidPrice"}); });
}

TEST(BacktestMarketRowRefusals, TheFirstFaultOfALongTableIsNamedWhereverItsBlock) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<Change> changes;
        std::string message;
    } cases[] = {
        {{}, "no exception"},
        {{{2500, "close", -1.0}},
         "[PLUGIN::BACKTEST] row 2500 of the market data (symbol 600000.XSHG, time 2024.01.02T10:11:40.000), "
         "column close: price must lie in [0, 10000000000], but it is -1."},
        {{{2999, "close", inf}, {1024, "close", 1e11}},
         "[PLUGIN::BACKTEST] row 1024 of the market data (symbol 600000.XSHG, time 2024.01.02T09:47:04.000), "
         "column close: price must lie in [0, 10000000000], but it is 1e+11."},
        // The row holding the level, across rows of 0, 1 and 2 levels.
        {{{2045, "bidPrice", -0.01}},
         "[PLUGIN::BACKTEST] row 2045 of the market data (symbol 600000.XSHG, time 2024.01.02T10:04:05.000), "
         "column bidPrice: price must lie in [0, 10000000000], but it is -0.01."},
        {{{1, "bidPrice", 2e10}},
         "[PLUGIN::BACKTEST] row 1 of the market data (symbol 600000.XSHG, time 2024.01.02T09:30:01.000), "
         "column bidPrice: price must lie in [0, 10000000000], but it is 2e+10."},
        {{{2047, "close", -1.0}, {1500, "tradeTime", 0}},
         "[PLUGIN::BACKTEST] row 1500 of the market data (symbol 600000.XSHG), column tradeTime: the time is "
         "null; every market row needs one."},
        // Absent prices pass, and so does the top of the range.
        {{{7, "close", nan}, {8, "close", DOUBLE_NULL}, {9, "close", 1e10}, {10, "close", 0.0}}, "no exception"},
        // Nothing after END is read, nor END itself.
        {{{2000, "symbol", 0}, {2000, "tradeTime", 0}, {2001, "close", -1.0}}, "no exception"},
        {{{2001, "symbol", 0}, {2000, "close", -1.0}},
         "[PLUGIN::BACKTEST] row 2000 of the market data (symbol 600000.XSHG, time 2024.01.02T10:03:20.000), "
         "column close: price must lie in [0, 10000000000], but it is -1."},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(market(c.changes)), c.message);
}

TEST(BacktestMarketRowRefusals, OnlyTheLayoutsColumnsAreRead) {
    // A user's own column of the same name is not the layout's: passed as the schema leaves it out.
    TableSP table = market({{5, "close", -1.0}});
    EXPECT_EQ(messageOf([&] { refuseUnplaceableRows(table, {"symbol", "tradeTime", "bidPrice"}); }), "no exception");
}

}  // namespace
}  // namespace qrn::BacktestPlugin
