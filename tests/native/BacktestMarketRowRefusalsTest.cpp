// The market rows refused before a table is walked: the first fault of a long table is found across
// blocks, in plain columns and in arrays of levels of uneven length, and nothing after END is read.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ArrayVector.h"
#include "ContainerTestValues.h"
#include "DerevoDOLib.h"
#include "ExceptionText.h"
#include "MarketRowRefusals.h"
#include "Scalar.h"
#include "Table.h"
#include "Types.h"
#include "WorkerPool.h"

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

// The query pool's worker count and chunk rows for a scope; the ones before come back after.
class PoolSetting {
public:
    PoolSetting(int workers, int chunkRows) : workers_(parallel::workers()), chunkRows_(parallel::chunkRows()) {
        set(workers, chunkRows);
    }
    ~PoolSetting() { set(workers_, static_cast<int>(chunkRows_)); }

private:
    static void set(int workers, int chunkRows) {
        DerevoDOLib::setDynamicConfig(parallel::kWorkersKey, new Int(workers));
        DerevoDOLib::setDynamicConfig(parallel::kChunkRowsKey, new Int(chunkRows));
    }
    int workers_;
    size_t chunkRows_;
};

// One odd price in a column of 10s, two chunks of the scan and a ragged tail long: each position and
// value shows whether a price is tested wherever it falls in a chunk and its lanes, in doubles and in
// decimals, on one worker and spread over several in chunks of uneven length.
TEST(BacktestMarketRowRefusals, EveryPriceIsTestedWhereverItFalls) {
    constexpr int CHUNK = 16384, LONG_ROWS = 2 * CHUNK + 13;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double value;
        bool decimal;  // close as DECIMAL64 of scale 2
        bool refused;
    } cases[] = {
        {-1.0, false, true},
        {-std::numeric_limits<double>::denorm_min(), false, true},
        {std::nextafter(DOUBLE_NULL, 0.0), false, true},  // the negative next to the null
        {-inf, false, true},
        {inf, false, true},
        {std::nextafter(1e10, inf), false, true},
        {-0.0, false, false},
        {0.0, false, false},
        {1e10, false, false},
        {nan, false, false},
        {DOUBLE_NULL, false, false},
        {-0.01, true, true},
        {10000000000.01, true, true},
        {10000000000.0, true, false},
        {DOUBLE_NULL, true, false},
    };
    const int rows[] = {0, 15, 16, 21, CHUNK - 1, CHUNK, CHUNK + 23, 2 * CHUNK - 1, 2 * CHUNK, LONG_ROWS - 1};
    std::vector<long long> times(LONG_ROWS);
    for (int r = 0; r < LONG_ROWS; ++r) times[r] = T0 + 1000LL * r;
    ConstantSP symbols = stringVector(std::vector<std::string>(LONG_ROWS, "600000.XSHG"));
    ConstantSP tradeTimes = intVector(times, DT_TIMESTAMP);
    for (const Case& c : cases) {
        for (int row : rows) {
            std::vector<double> closes(LONG_ROWS, 10.0);
            closes[row] = c.value;
            ConstantSP close = doubleVector(closes);
            if (c.decimal) {
                close = Util::createVector(DT_DECIMAL64, LONG_ROWS, LONG_ROWS, true, 2);
                for (int r = 0; r < LONG_ROWS; ++r)
                    if (closes[r] == DOUBLE_NULL) close->setNull(r); else close->setDouble(r, closes[r]);
            }
            TableSP table = Util::createTable({"symbol", "tradeTime", "close"}, {symbols, tradeTimes, close});
            for (auto [workers, chunkRows] : {std::pair{1, 65536}, std::pair{3, 997}}) {
                PoolSetting pool(workers, chunkRows);
                std::string message =
                    messageOf([&] { refuseUnplaceableRows(table, {"symbol", "tradeTime", "close"}); });
                std::string context = std::to_string(c.value) + (c.decimal ? " as a decimal" : "") + " at row " +
                                      std::to_string(row) + " on " + std::to_string(workers) + " workers";
                if (!c.refused) {
                    EXPECT_EQ(message, "no exception") << context;
                    continue;
                }
                EXPECT_EQ(message.rfind("[PLUGIN::BACKTEST] row " + std::to_string(row) +
                                            " of the market data (symbol 600000.XSHG, time ", 0),
                          0u) << context << ": " << message;
                EXPECT_NE(message.find("), column close: price must lie in [0, 10000000000], but it is "),
                          std::string::npos) << context << ": " << message;
            }
        }
    }
}

}  // namespace
}  // namespace qrn::BacktestPlugin
