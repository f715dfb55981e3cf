// Book arithmetic of the snapshot and bar handlers, driven directly as the backtests drive them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Stock/MidLowSnapshotHandler.h"
#include "Stock/StockSnapshotHandler.h"
#include "Table.h"
#include "Util.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_snapshot_handler_test {

namespace {

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;
using ExtraType::HqSnapshotInfo;
using ExtraType::UserOrderInfo;

// A base day in milliseconds since the epoch; at() adds a time of day to it, so at(10, 0) is DAY
// plus 36000000.
constexpr long long DAY = 20000LL * 86400000LL;
constexpr long long at(int h, int m, int s = 0) { return DAY + ((h * 60LL + m) * 60 + s) * 1000; }

// Level counts come from the vector sizes and levels past them keep their default values; the
// vectors must fit the quote's level arrays, since no size is checked.
HqSnapshotInfo snapshot(long long time, std::vector<std::pair<long long, long long>> bids,
                        std::vector<std::pair<long long, long long>> offers) {
    HqSnapshotInfo q;
    q.time = time;
    q.bidLevelCount = static_cast<int>(bids.size());
    q.offerLevelCount = static_cast<int>(offers.size());
    for (size_t i = 0; i < bids.size(); ++i) std::tie(q.bidPrice[i], q.bidQty[i]) = bids[i];
    for (size_t i = 0; i < offers.size(); ++i) std::tie(q.offerPrice[i], q.offerQty[i]) = offers[i];
    return q;
}

// Quantity and remaining quantity start equal, as do price and order price; prices are in
// thousandths, so 10000 reads as 10 in the output rows.
UserOrderInfo limitOrder(long long id, long long time, bool isBuy, long long price, long long qty) {
    UserOrderInfo o;
    o.orderId = id;
    o.time = time;
    o.isBuy = isBuy;
    o.orderType = LIMIT_ORDER;
    o.qty = o.remainQty = qty;
    o.price = o.orderPrice = price;
    return o;
}

// A handler over an order-details table; fills read back as "status qty@price".
template <class Handler>
struct Fixture {
    // Zero latency lets an order act on the next quote; the handler is built last because it takes
    // the addresses of config and tables, which it reads afterwards.
    Fixture(const std::string& symbol, const std::string& exchange, int dataType = 1, double ratio = 1.0,
            int mode = 1) {
        config.dataType = dataType;
        config.latency = 0;
        config.orderBookMatchingRatio = ratio;
        config.matchingMode = mode;
        details = Util::createTable({"orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty",
                                     "tradeTime", "tradePrice", "tradeQty", "orderStatus", "sysReceiveTime"},
                                    std::vector<DATA_TYPE>{DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                                           DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP},
                                    0, 16);
        tables.orderDetailsTable = details;
        handler = std::make_unique<Handler>(symbol, exchange, &config, tables, extra);
    }
    // Each row reads status, traded quantity and traded price from columns 9, 8 and 7; "4 0@0" is
    // the accepted row.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        for (int i = 0; i < details->rows(); ++i) {
            char price[32];
            // "%g" prints 10000 thousandths as "10" and 9970 as "9.97", keeping the expected
            // strings short.
            snprintf(price, sizeof(price), "%g", details->getColumn(7)->getDouble(i));
            out.push_back(std::to_string(details->getColumn(9)->getInt(i)) + " " +
                          std::to_string(details->getColumn(8)->getLong(i)) + "@" + price);
        }
        return out;
    }
    Config config;
    ExtraType::MESExtraConfig extra;
    OutputTableList tables;
    ObjectPtr<Table> details;
    // Declared after config, so it is destroyed first and never outlives the config it points to.
    std::unique_ptr<Handler> handler;
};

// The handler class stays XSHG while the exchange string varies. Buys of ordinary XSHE stock round
// down to 100, so 150 gives 100 while a sell keeps 150; bonds round both sides to tens (25 gives
// 20, 99 gives 90); STAR 250 is kept; a negative quantity gives 0.
TEST(SnapshotHandler, TradingUnitsFollowTheBoard) {
    struct Case {
        const char* symbol;
        const char* exchange;
        bool isBuy;
        long long qty, expected;
    } cases[] = {
        {"000001", "XSHE", true, 150, 100}, {"000001", "XSHE", false, 150, 150}, {"128001", "XSHE", true, 25, 20},
        {"128001", "XSHE", false, 25, 20},  {"688001", "XSHG", true, 250, 250},  {"110001", "XSHG", true, 99, 90},
        {"000001", "XSHE", true, -5, 0},
    };
    for (const Case& c : cases) {
        Fixture<XSHGStockSnapshotHandler> f(c.symbol, c.exchange);
        EXPECT_EQ(f.handler->roundToTradingUnit(c.qty, c.isBuy), c.expected) << c.symbol << " " << c.qty;
    }
}

// At ratio 0.5, the level of 1000 offers 500, so the sell of 1000 fills 150 + 500 = 650 and 350
// rests.
TEST(SnapshotHandler, ARatioCapsEachLevelAndATruncatedLevelIsPassedOver) {
    Fixture<XSHEStockSnapshotHandler> f("000001", "XSHE", 1, 0.5);
    HqSnapshotInfo q = snapshot(at(10, 0), {{10000, 300}, {9990, 1}, {9980, -400}, {9970, 1000}}, {{10100, 100}});
    f.handler->insertQuote(q);
    UserOrderInfo sell = limitOrder(1, at(10, 0), false, 9970, 1000);
    f.handler->insertUserOrder(sell);
    // 150 of 300; a level of 1 share offers nothing at half; a negative level offers nothing.
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"4 0@0", "0 150@10", "0 500@9.97"}));
    // The quote keeps what the order left, 300 - 150 = 150, and the negative level stays as it
    // was.
    EXPECT_EQ(f.handler->currentQuote.bidQty[0], 150);
    EXPECT_EQ(f.handler->currentQuote.bidQty[2], -400);
    ASSERT_EQ(f.handler->sellOrders.size(), 1u);
    EXPECT_EQ(f.handler->sellOrders.begin()->second.remainQty, 350);
}

// Mode 2 fills a resting order from reported trades: the trade quantity first uses up the 500
// ahead in the queue, and the fill is the rest, capped at 300. So 800 gives 300, 500 gives 0, and
// a trade above the buy's price gives nothing.
TEST(SnapshotHandler, ATradeThroughTheLevelTakesTheQueueFirst) {
    struct Case {
        long long tradePrice, tradeQty, filled;
    } cases[] = {
        {10000, 500, 0},    // exactly the queue ahead
        {10000, 800, 300},  // at the price, beyond the queue
        {9990, 800, 300},   // through the price: the queue first, then the order
        {10010, 5000, 0},   // above a buy's price: nothing reaches it
    };
    for (const Case& c : cases) {
        Fixture<XSHEStockSnapshotHandler> f("000001", "XSHE", 1, 1.0, 2);
        HqSnapshotInfo first = snapshot(at(10, 0), {{10000, 500}}, {{10010, 100}});
        f.handler->insertQuote(first);
        UserOrderInfo buy = limitOrder(1, at(10, 0), true, 10000, 300);
        f.handler->insertUserOrder(buy);
        HqSnapshotInfo next = snapshot(at(10, 0, 3), {{9980, 100}}, {{10010, 100}});
        next.tradeInfo.tradePrice = {c.tradePrice};
        next.tradeInfo.tradeQty = {c.tradeQty};
        f.handler->insertQuote(next);
        std::vector<std::string> expected{"4 0@0"};
        if (c.filled) expected.push_back("1 " + std::to_string(c.filled) + "@10");
        EXPECT_EQ(f.rows(), expected) << c.tradePrice << " x " << c.tradeQty;
    }
}

// Only the counted levels move, so bidPrice[5] stays 0 in the target. The trade lists are moved
// out, leaving the source empty.
TEST(SnapshotHandler, MovingASnapshotCopiesOnlyItsLevels) {
    HqSnapshotInfo from = snapshot(at(10, 0), {{10000, 5}}, {{10010, 7}, {10020, 9}});
    from.bidPrice[5] = 123;
    from.tradeInfo.tradePrice = {10000};
    HqSnapshotInfo to;
    moveSnapshot(to, from);
    EXPECT_EQ(to.bidLevelCount, 1);
    EXPECT_EQ(to.offerQty[1], 9);
    EXPECT_EQ(to.bidPrice[5], 0);
    EXPECT_EQ(to.tradeInfo.tradePrice.size(), 1u);
    EXPECT_TRUE(from.tradeInfo.tradePrice.empty());
}

// At ratio 0.5, each buy of 600 is offered 500 of the bar's 1000; the second order's share is not
// reduced by the first.
TEST(BarHandler, EveryOrderMayTakeItsShareOfTheSameBar) {
    Fixture<MidLowSnapshotHandler> f("000001", "XSHE", 4, 0.5);
    MidLowFreqHqInfo bar{at(10, 0), 10000, 9900, 10100, 10000, 1000, 0, 0};
    f.handler->insertQuote(bar);
    for (long long id : {1, 2}) {
        UserOrderInfo buy = limitOrder(id, at(10, 0, 30), true, 10000, 600);
        f.handler->insertUserOrder(buy);
    }
    bar.time = at(10, 1);
    f.handler->insertQuote(bar);
    EXPECT_EQ(f.rows(), (std::vector<std::string>{"4 0@0", "4 0@0", "0 500@10", "0 500@10"}));
}

// A buy at 10000 fills unless both the bar's low and its up-limit field are 10000; an up-limit of
// 0 sets no limit. A fill adds a second row after the accepted row.
TEST(BarHandler, NoBuyingAtTheBarsUpLimit) {
    struct Case {
        long long low, up, filled;
    } cases[] = {{10000, 0, 100}, {10000, 10000, 0}, {9900, 10000, 100}};
    for (const Case& c : cases) {
        Fixture<MidLowSnapshotHandler> f("000001", "XSHE", 4);
        MidLowFreqHqInfo bar{at(10, 0), 10000, c.low, 10000, 10000, 1000, c.up, 0};
        f.handler->insertQuote(bar);
        UserOrderInfo buy = limitOrder(1, at(10, 0, 30), true, 10000, 100);
        f.handler->insertUserOrder(buy);
        bar.time = at(10, 1);
        f.handler->insertQuote(bar);
        EXPECT_EQ(f.rows().size(), c.filled ? 2u : 1u) << c.low << " " << c.up;
    }
}

}  // namespace

}  // namespace mes_snapshot_handler_test
