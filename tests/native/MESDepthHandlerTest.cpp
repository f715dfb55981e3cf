// Book arithmetic of the futures and crypto handlers, driven directly as the backtests drive them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Crypto/CryptoHandler.h"
#include "DepthSnapshotMatcherImpl.h"
#include "Futures/FuturesSnapshotHandler.h"
#include "Table.h"
#include "Util.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_depth_handler_test {

namespace {

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;
using ExtraType::FuturesSnapshotInfo;

// DAY is midnight 20000 days after the epoch in milliseconds, and at() adds a wall-clock time to
// it; for example at(10, 1) = DAY + 36060000.
constexpr long long DAY = 20000LL * 86400000LL;
constexpr long long at(int h, int m, int s = 0) { return DAY + ((h * 60LL + m) * 60 + s) * 1000; }

// Shifting an int128 one builds values above the 64-bit range, so the checks reach every bit of
// the wider type.
int128 pow2(int n) { return static_cast<int128>(1) << n; }

// Each case expects the median of order price, last price and level price: {102, 101, 100} gives
// 101. A last price of 0 or LLONG_MIN counts as absent and yields the level.
TEST(DepthArithmetic, FillPriceIsTheMedianOrTheLevelWithoutALastPrice) {
    struct Case {
        long long price, last, level, expected;
    } cases[] = {
        {101, 99, 100, 100},  // last beyond the level: the level
        {101, 105, 100, 101}, // last beyond the order: its own price
        {101, 100, 100, 100}, {102, 101, 100, 101}, // last between: the last
        {101, 0, 100, 100},   {101, LLONG_MIN, 100, 100}, // no last price: the level
        {100, 99, 101, 100},  // a sell at 100 against a bid of 101, last 99
    };
    for (const Case& c : cases) EXPECT_EQ(depth_rules::fillPrice(c.price, c.last, c.level), c.expected) << c.price;
    // The int128 instantiation takes the median of 2^100+1, 2^100+3 and 2^100, which is 2^100+1.
    EXPECT_TRUE(depth_rules::fillPrice<int128>(pow2(100) + 1, pow2(100) + 3, pow2(100)) == pow2(100) + 1);
}

// percentOf truncates (7 × 50% = 3.5 gives 3). It returns 0 for a zero, negative or null amount or
// a zero percent. It still gives 2^126 for 2^126 at 100%, where multiplying first would exceed
// int128.
TEST(DepthArithmetic, WholePercentagesTruncateAndNeverOverflow) {
    struct Case {
        int128 available;
        long long percent;
        int128 expected;
    } cases[] = {
        {7, 50, 3}, {4, 50, 2}, {100, 30, 30}, {199, 99, 197}, {0, 50, 0}, {-10, 50, 0},
        {INT128_NULL, 100, 0}, {pow2(120), 50, pow2(119)}, {pow2(126), 100, pow2(126)}, {5, 0, 0},
    };
    for (const Case& c : cases) EXPECT_TRUE(percentOf(c.available, c.percent) == c.expected);
    // ratioPercent rounds a ratio to a whole percent: 0.003 gives 0 and 0.005 gives 1.
    EXPECT_EQ(ratioPercent(0.003), 0);
    EXPECT_EQ(ratioPercent(0.005), 1);
    EXPECT_EQ(ratioPercent(0.5), 50);
}

TEST(DepthArithmetic, PricesToUnits) {
    EXPECT_TRUE(decimalUnits(105.7, 2) == 10570);
    EXPECT_TRUE(decimalUnits(99.2, 2) == 9920);
    EXPECT_TRUE(decimalUnits(-1.5, 0) == -2);
    EXPECT_TRUE(decimalUnits(DOUBLE_NULL, 8) == 0);
    EXPECT_TRUE(decimalUnits(std::nan(""), 8) == 0);
    EXPECT_EQ(futuresPriceUnits(0.5, futuresPriceScale(EquityFutures)), 500);
    EXPECT_EQ(futuresPriceUnits(0.001, futuresPriceScale(UniversalFutures)), 100);
    EXPECT_EQ(futuresPriceUnits(100.00001, futuresPriceScale(EquityFutures)), 100000);
    EXPECT_EQ(futuresPriceUnits(DOUBLE_NULL, 1000.0), 0);
    EXPECT_EQ(futuresPriceUnits(std::nan(""), 1000.0), 0);
}

// The two prices differ only above bit 64, so a comparison of the low half would tie. Buys rank
// the higher price first and sells the lower.
TEST(DepthArithmetic, BooksOrderWholeInt128Prices) {
    CryptoUserOrderCmp less;
    CryptoUserOrderInfo a, b;
    a.isBuy = b.isBuy = true;
    a.price = pow2(65) + 1;
    b.price = pow2(65);
    EXPECT_TRUE(less(a, b));
    EXPECT_FALSE(less(b, a));
    a.isBuy = b.isBuy = false;
    EXPECT_TRUE(less(b, a));
    b.price = a.price;
    // At equal price, the earlier effectiveTime wins and only then the smaller orderId: b (id 1)
    // leads until a's time drops to 4.
    a.effectiveTime = b.effectiveTime = 5;
    a.orderId = 2;
    b.orderId = 1;
    EXPECT_TRUE(less(b, a));
    a.effectiveTime = 4;
    EXPECT_TRUE(less(a, b));
}

// A futures snapshot handler over an order-details table; rows read back as "status qty@price".
struct FuturesFixture {
    // bookRatio feeds orderBookMatchingRatio and ratio feeds matchingRatio, so each test picks
    // which share of a fill rule it scales.
    explicit FuturesFixture(double bookRatio = 1.0, double ratio = 1.0) {
        config.dataType = 6;
        config.latency = 0;
        config.orderBookMatchingRatio = bookRatio;
        config.matchingRatio = ratio;
        // rows() reads columns by position (9 status, 8 trade quantity, 7 trade price), so this
        // column order must stay.
        details = Util::createTable({"orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty",
                                     "tradeTime", "tradePrice", "tradeQty", "orderStatus", "sysReceiveTime"},
                                    std::vector<DATA_TYPE>{DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                                           DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP},
                                    0, 16);
        tables.orderDetailsTable = details;
        // The handler gets the address of config. Members are destroyed in reverse order, so
        // handler, declared last, goes before config.
        handler = std::make_unique<FuturesSnapshotHandler>("IF", "universal", &config, tables, extra);
    }
    // Levels fill the price and quantity arrays from index 0, and the level counts come from the
    // vector sizes. Low price and total offer default to 0.
    FuturesSnapshotInfo snapshot(long long time, std::vector<std::pair<long long, long long>> bids,
                                 std::vector<std::pair<long long, long long>> offers, long long last,
                                 long long low = 0, long long totalOffer = 0) {
        FuturesSnapshotInfo q;
        q.timestamp = time;
        q.bidLevelCount = static_cast<int>(bids.size());
        q.offerLevelCount = static_cast<int>(offers.size());
        for (size_t i = 0; i < bids.size(); ++i) std::tie(q.bidPrice[i], q.bidQty[i]) = bids[i];
        for (size_t i = 0; i < offers.size(); ++i) std::tie(q.offerPrice[i], q.offerQty[i]) = offers[i];
        q.lastPrice = last;
        q.lowPrice = low;
        q.totalOfferQty = totalOffer;
        return q;
    }
    void buy(long long id, long long time, long long price, long long qty) {
        FuturesUserOrderInfo o;
        o.orderId = id;
        o.orderTime = time;
        o.isBuy = true;
        o.direction = 1;
        o.orderType = LIMIT_ORDER;
        o.qty = o.remainQty = qty;
        o.price = o.orderPrice = price;
        handler->insertUserOrder(o);
    }
    // Multiplying the trade price by 100000 and rounding gives back the units the orders use, so a
    // trade at 0.001 reads as "@100".
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (int i = 0; i < details->rows(); ++i) {
            out.push_back(std::to_string(details->getColumn(9)->getInt(i)) + " " +
                          std::to_string(details->getColumn(8)->getLong(i)) + "@" +
                          std::to_string(std::llround(details->getColumn(7)->getDouble(i) * 100000)));
        }
        return out;
    }

    Config config;
    OutputTableList tables;
    ExtraType::MESExtraConfig extra;
    TableSP details;
    std::unique_ptr<FuturesSnapshotHandler> handler;
};

// The bid at 100 vanishes in the second snapshot. Its 8 lots at ratio 0.5 give a fill of 4 at the
// order price, which leaves 10 − 4 = 6 resting. The first row comes from the insert, with no fill.
TEST(FuturesSnapshotRules, ConsumedBestBidFillsAShareOfItsQuantityAtTheOrderPrice) {
    FuturesFixture f(0.5);
    auto first = f.snapshot(at(10, 0), {{100, 8}}, {{102, 5}}, 101);
    f.handler->insertQuote(first);
    f.buy(1, at(10, 0), 100, 10);
    auto second = f.snapshot(at(10, 1), {{99, 8}}, {{102, 5}}, 101);
    f.handler->insertQuote(second);
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"4 0@0", "0 4@100"}));
    EXPECT_EQ(f.handler->buyOrders.begin()->second.remainQty, 6);
}

// The low falls from 101 to 99, at or below the buy at 100. The fill is the total offer 7 × 0.5 =
// 3.5, truncated to 3.
TEST(FuturesSnapshotRules, ANewLowAtOrBelowTheOrderFillsFromTheTotalOffer) {
    FuturesFixture f(1.0, 0.5);
    auto first = f.snapshot(at(10, 0), {}, {{102, 5}}, 101, 101);
    f.handler->insertQuote(first);
    f.buy(1, at(10, 0), 100, 10);
    auto second = f.snapshot(at(10, 1), {}, {{102, 5}}, 101, 99, 7);
    f.handler->insertQuote(second);
    // 7 x 0.5 truncated; a null or negative total would give nothing.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"4 0@0", "0 3@100"}));
}

TEST(FuturesSnapshotRules, AnUntouchedRestingOrderEndsTheWalk) {
    FuturesFixture f;
    auto first = f.snapshot(at(10, 0), {}, {{102, 5}}, 101);
    f.handler->insertQuote(first);
    f.buy(1, at(10, 0), 100, 1);
    f.buy(2, at(10, 0), 99, 1);
    // The last price 100 fills the buy at 100; the buy at 99 gets nothing and nothing after it is tried.
    auto second = f.snapshot(at(10, 1), {}, {{102, 5}}, 100, 0, 10);
    f.handler->insertQuote(second);
    // Only order 1 fills, fully, at 100. Order 2 stays the single resting buy.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"4 0@0", "4 0@0", "1 1@100"}));
    EXPECT_EQ(f.handler->buyOrders.size(), 1u);
}

}  // namespace

}  // namespace mes_depth_handler_test
