#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "Exceptions.h"
#include "Logger.h"
#include "Stock/XSHEStockOrderBook.h"
#include "Stock/XSHGStockOrderBook.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_order_book_test {

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;

namespace {

constexpr long long DAY = 20000LL * 86400000LL;  // midnight of some trading day
constexpr long long T0930 = DAY + 34200000;
constexpr long long T1000 = DAY + 36000000;

// Renders a picture as "asks | bids", each level price x qty (count), zero levels as "-".
std::string picture(const OrderBookSnapshot& s) {
    std::string out;
    auto side = [&](const std::vector<OrderBookLevel>& levels) {
        for (const OrderBookLevel& l : levels) {
            if (!out.empty() && out.back() != ' ') out += ' ';
            if (l.price == 0 && l.qty == 0)
                out += "-";
            else
                out += std::to_string(l.price) + "x" + std::to_string(l.qty) + "(" + std::to_string(l.count) + ")";
        }
    };
    side(s.asks);
    out += " |";
    side(s.bids);
    return out;
}

template <class Book>
std::string depth(const Book& book, int levels) {
    OrderBookSnapshot s;
    book.snapshot(levels, false, s, 0);
    return picture(s);
}

// Collects the lines the logger writes while a test runs.
class BookLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_inst.writeToCallback([this](const std::string& line) { lines.push_back(line); });
    }
    void TearDown() override { log_inst.writeToStderr(); }
    std::vector<std::string> lines;
};

struct Order {
    long long no;
    long long price;
    long long qty;
    bool isBuy;
    int type = 2;
    long long time = T1000;
};

template <class Book>
void add(Book& book, const std::vector<Order>& orders) {
    for (const Order& o : orders) book.addOrder(o.no, o.no, o.time, o.price, o.qty, o.type, o.isBuy);
}

}  // namespace

TEST(XSHEOrderBook, ReplayedOrdersCancelsAndTradesGiveTheDepthPicture) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{1, 10000, 350, false}, {2, 10050, 800, false}, {3, 10100, 500, false}, {4, 10050, 200, false},
               {5, 9990, 300, true}, {6, 9980, 100, true}, {7, 9990, 100, true}});
    EXPECT_EQ(depth(book, 3), "10000x350(1) 10050x1000(2) 10100x500(1) | 9990x400(2) 9980x100(1) -");

    struct Step {
        const char* what;
        int kind;  // 0 cancel, 1 trade
        long long a, b, qty, price;
        const char* expected;
    };
    const Step steps[] = {
        {"cancel removes the whole open quantity", 0, 2, 0, 1, 0,
         "10000x350(1) 10050x200(1) 10100x500(1) | 9990x400(2) 9980x100(1) -"},
        {"partial trade lowers both orders", 1, 5, 1, 50, 10000,
         "10000x300(1) 10050x200(1) 10100x500(1) | 9990x350(2) 9980x100(1) -"},
        {"closed buy order leaves the queue", 1, 5, 1, 250, 10000,
         "10000x50(1) 10050x200(1) 10100x500(1) | 9990x100(1) 9980x100(1) -"},
        {"closing trade empties the best ask level", 1, 7, 1, 50, 10000,
         "10050x200(1) 10100x500(1) - | 9990x50(1) 9980x100(1) -"},
        {"closing trade empties the best bid level", 1, 7, 4, 50, 10050,
         "10050x150(1) 10100x500(1) - | 9980x100(1) - -"},
    };
    for (const Step& s : steps) {
        if (s.kind == 0)
            book.cancelOrder(0, T1000, s.qty, s.a);
        else
            book.addTrade(0, T1000, s.price, s.qty, s.a, s.b);
        EXPECT_EQ(depth(book, 3), s.expected) << s.what;
    }
}

TEST(XSHEOrderBook, TradeClosingLevelsMovesBestPrices) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{1, 10000, 100, false}, {2, 10010, 100, false}, {3, 9990, 100, true}, {4, 9980, 100, true}});
    book.addTrade(1, T1000, 10000, 100, 3, 1);
    EXPECT_EQ(book.bestAsk, 10010);
    EXPECT_EQ(book.bestBid, 9980);
    EXPECT_EQ(depth(book, 2), "10010x100(1) - | 9980x100(1) -");
    EXPECT_EQ(book.lastPrice, 10000);
    EXPECT_EQ(book.highPrice, 10000);
    EXPECT_EQ(book.lowPrice, 10000);
}

TEST(XSHEOrderBook, MarketAndOwnSideBestOrdersAreBookedAtDerivedPrices) {
    XSHEStockOrderBook book("000001", 0);
    // No ask: a counterparty-best buy has no price; the exchange cancels it, so it is not
    // booked and its cancel finds nothing.
    add(book, {{1, 9990, 100, true}, {2, 0, 300, true, 1}});
    EXPECT_EQ(book.bestBid, 9990);
    EXPECT_LT(book.findOrder(2), 0);
    book.cancelOrder(3, T1000, 300, 2);
    EXPECT_EQ(book.bestBid, 9990);
    // No bid on a fresh book: neither a market sell nor an own-side-best buy is booked.
    XSHEStockOrderBook empty("000002", 0);
    add(empty, {{1, 0, 100, false, 1}, {2, 0, 100, true, 3}});
    EXPECT_EQ(empty.bestAsk, LLONG_MAX);
    EXPECT_EQ(empty.bestBid, 0);
    EXPECT_TRUE(empty.levels.empty() || (empty.levels[0].buyQty == 0 && empty.levels[0].sellQty == 0));
    // With both sides present the prices come from the books' best prices.
    add(book, {{4, 10050, 100, false}, {5, 0, 70, true, 3}, {6, 0, 50, false, 3}, {7, 0, 200, true, 1}});
    EXPECT_EQ(book.orders[book.findOrder(5)].price, 9990);
    EXPECT_EQ(book.orders[book.findOrder(6)].price, 10050);
    EXPECT_EQ(book.orders[book.findOrder(7)].price, 10050);
}

TEST(XSHEOrderBook, PriceCageHoldsTooAggressiveLimitsFromContinuousTrading) {
    struct Case {
        const char* symbol;
        long long time;
        long long price;
        long long expectedBid;
    } cases[] = {
        {"300001", T0930, 10201, 9990},      // caged: held
        {"300001", T0930 - 1, 10201, 10201}, // before continuous trading: counts
        {"300001", T0930, 10200, 10200},     // exactly at the cage: counts
        {"000001", T0930, 10500, 10500},     // no cage outside "3..."
    };
    for (const Case& c : cases) {
        XSHEStockOrderBook book(c.symbol, 0);
        add(book, {{1, 10000, 100, false}, {2, 9990, 100, true}, {3, c.price, 100, true, 2, c.time}});
        EXPECT_EQ(book.bestBid, c.expectedBid) << c.symbol << " " << c.price;
        EXPECT_EQ(book.orders[2].price, c.price);
    }
    XSHEStockOrderBook withClose("300001", 10000);
    EXPECT_TRUE(withClose.isTooAggressive(10201, true));
    EXPECT_FALSE(withClose.isTooAggressive(10200, true));
    EXPECT_TRUE(withClose.isTooAggressive(9799, false));
    EXPECT_FALSE(withClose.isTooAggressive(9800, false));
}

TEST(XSHEOrderBook, MovedAskReleasesHeldBidsUpToTheNewCage) {
    XSHEStockOrderBook book("300001", 0);
    add(book, {{1, 10000, 100, false}, {2, 10050, 100, false}, {3, 9990, 100, true},
               {4, 10251, 100, true}, {5, 10300, 100, true}, {6, 10000, 100, true, 2, T0930 - 1000}});
    // 6 crossed in the auction; its trade against 1 empties 10000.
    EXPECT_EQ(book.bestBid, 10000);
    book.addTrade(7, T1000, 10000, 100, 6, 1);
    EXPECT_EQ(book.bestAsk, 10050);
    EXPECT_EQ(book.bestBid, 10251);  // 10050 + 10050 / 50 = 10251; 10300 stays held
    OrderBookSnapshot s;
    book.snapshot(3, false, s, 0);
    // The cage also hides held levels from the picture.
    EXPECT_EQ(picture(s), "10050x100(1) - - | 10251x100(1) 9990x100(1) -");
}

TEST(XSHEOrderBook, TradeAggressorAndStatisticsSinceTheLastSnapshot) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{8, 10000, 100, true}, {9, 10000, 100, false}});
    book.addTrade(10, T1000, 10000, 30, 8, 9);
    EXPECT_EQ(book.sellTradeQty, 30);
    EXPECT_EQ(book.buyTradeQty, 0);
    XSHEStockOrderBook other("000001", 0);
    add(other, {{8, 10000, 100, false}, {9, 10000, 100, true}});
    other.addTrade(10, T1000, 10000, 40, 9, 8);
    EXPECT_EQ(other.buyTradeQty, 40);
    EXPECT_DOUBLE_EQ(other.buyTradeAmount, 400.0);
}

TEST_F(BookLogTest, XSHEUnknownOrdersLogOneErrorLineAndChangeNothing) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{1, 10000, 100, false}, {2, 9990, 100, true}});
    const std::string before = depth(book, 2);
    book.addTrade(77, T1000, 10000, 10, 99, 1);
    book.cancelOrder(78, T1000, 10, 98);
    EXPECT_EQ(depth(book, 2), before);
    EXPECT_EQ(book.lastPrice, 0);
    EXPECT_EQ(book.sellTradeQty + book.buyTradeQty, 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("<ERROR> : [PluginMatchingEngineSimulator] [PLUGIN::MatchingEngineSimulator]: "
                            "addTrade Fail symbol = 000001 seq 77 buyOrderNo = 99 sellOrderNo = 1 qty = 10 "
                            "Can't find order."),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("cancelTrade Fail symbol = 000001 seq 78 orderNo = 98 qty = 10 Can't find order."),
              std::string::npos)
        << lines[1];
}

TEST(XSHEOrderBook, SnapshotPadsToDepthAndClearKeepsTradePrices) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{1, 10000, 100, false}, {2, 10010, 200, false}});
    OrderBookSnapshot s;
    EXPECT_EQ(book.snapshot(5, false, s, 0), 5);
    EXPECT_EQ(picture(s), "10000x100(1) 10010x200(1) - - - | - - - - -");
    EXPECT_EQ(s.lowPrice, 0);
    add(book, {{3, 10000, 100, true}});
    book.addTrade(4, T1000, 10000, 100, 3, 1);
    book.clear();
    EXPECT_EQ(book.findOrder(2), -1);
    book.snapshot(1, false, s, 0);
    EXPECT_EQ(picture(s), "- | -");
    EXPECT_EQ(s.lastPrice, 10000);
    EXPECT_EQ(s.lowPrice, 10000);
    EXPECT_EQ(s.buyTradeQty + s.sellTradeQty, 0);
}

TEST(XSHEOrderBook, PictureWithOrdersCarriesTimeQueuesUpToTheQuantityLimit) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{1, 9990, 100, true, 2, 100}, {2, 9990, 50, true, 2, 100}, {3, 9990, 300, true, 2, 300},
               {4, 9980, 500, true, 2, 400}, {5, 9970, 500, true, 2, 500}});
    OrderBookSnapshot s;
    book.snapshot(1, true, s, 600);
    ASSERT_EQ(s.bids.size(), 2u);  // the limit, not the depth, bounds the side
    ASSERT_EQ(s.bids[0].queue.size(), 2u);
    EXPECT_EQ(s.bids[0].queue[0].time, 100);
    EXPECT_EQ(s.bids[0].queue[0].qty, 150);
    EXPECT_EQ(s.bids[0].queue[1].qty, 300);
    EXPECT_EQ(s.bids[1].queue[0].qty, 500);
    // Extending a side goes level by level until the limit is covered.
    book.snapshot(1, false, s, 0);
    book.appendSnapshot(s, 400, true);
    EXPECT_EQ(picture(s), "- | 9990x450(3) 9980x500(1)");
    book.appendSnapshot(s, 1000, true);
    EXPECT_EQ(picture(s), "- | 9990x450(3) 9980x500(1) 9970x500(1)");
}

TEST(XSHEOrderBook, QueuePositionOfAUserOrder) {
    XSHEStockOrderBook book("000001", 0);
    add(book, {{1, 10020, 300, true, 2, 50}, {2, 10010, 100, true, 2, 60}, {3, 10000, 200, true, 2, 100},
               {4, 10000, 300, true, 2, 300}});
    book.cancelOrder(5, 70, 100, 2);
    ExtraType::UserOrderInfo user;
    user.isBuy = true;
    user.price = 10000;
    user.effectiveTime = 200;
    HqTickOrderInfo none;
    OrderLastPosition pos;
    book.getPosition(user, pos, none, false, false);
    EXPECT_EQ(pos.openVolumeWithBetterPrice, 300);
    EXPECT_EQ(pos.depthWithBetterPrice, 1);
    EXPECT_EQ(pos.openVolumeAtOrderPrice, 500);
    EXPECT_EQ(pos.priorOpenVolumeAtOrderPrice, 200);
    EXPECT_EQ(pos.openVolumeWithWorsePrice, 0);

    HqTickOrderInfo sell;
    sell.sourceType = 0;
    sell.orderType = 2;
    sell.isBuy = false;
    sell.price = 10000;
    sell.qty = 400;
    book.getPosition(user, pos, sell, true, false);
    EXPECT_EQ(pos.openVolumeWithBetterPrice, 0);
    EXPECT_EQ(pos.depthWithBetterPrice, 0);
    EXPECT_EQ(pos.openVolumeAtOrderPrice, 400);
    EXPECT_EQ(pos.priorOpenVolumeAtOrderPrice, 100);

    // A same-side record priced better stands ahead once counted.
    HqTickOrderInfo buy = sell;
    buy.isBuy = true;
    buy.price = 10030;
    buy.qty = 70;
    book.getPosition(user, pos, buy, true, false);
    EXPECT_EQ(pos.openVolumeWithBetterPrice, 370);
    EXPECT_EQ(pos.depthWithBetterPrice, 2);
}

TEST(XSHGOrderBook, OnlyLimitOrdersAreAccepted) {
    XSHGStockOrderBook book("600000");
    for (int type : {1, 3}) {
        try {
            book.addOrder(1, 1, T1000, 10000, 100, type, true);
            FAIL() << "type " << type;
        } catch (const RuntimeException& e) {
            EXPECT_STREQ(e.what(), "XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)");
        }
    }
    EXPECT_TRUE(book.orders.empty());
    EXPECT_TRUE(book.levels.empty());
    // No cage: a buy far above the best ask moves the best bid at any time.
    add(book, {{1, 10000, 100, false}, {2, 12000, 100, true}});
    EXPECT_EQ(book.bestBid, 12000);
}

TEST_F(BookLogTest, XSHGTradesApplySideBySideAndUnknownOrdersAreSilent) {
    XSHGStockOrderBook book("600000");
    add(book, {{40, 10000, 100, false}, {41, 10010, 100, false}, {42, 9990, 100, true}});
    // A market buy shows only as trades against the booked sell 40.
    EXPECT_TRUE(book.isMarketOrderTrade(90, 40));
    EXPECT_FALSE(book.isMarketOrderTrade(42, 40));
    book.addTrade(1, T1000, 10000, 100, 90, 40);
    EXPECT_EQ(depth(book, 2), "10010x100(1) - | 9990x100(1) -");
    EXPECT_EQ(book.buyTradeQty, 100);
    // Neither order known: only the statistics move.
    book.addTrade(2, T1000, 10020, 10, 91, 92);
    EXPECT_EQ(depth(book, 2), "10010x100(1) - | 9990x100(1) -");
    EXPECT_EQ(book.lastPrice, 10020);
    EXPECT_EQ(book.highPrice, 10020);
    EXPECT_EQ(book.lowPrice, 10000);
    book.cancelOrder(3, T1000, 10, 93);
    book.cancelOrder(4, T1000, 10, 42);
    EXPECT_EQ(depth(book, 2), "10010x100(1) - | - -");
    EXPECT_TRUE(lines.empty());
}

TEST(XSHEOrderBook, OrdersAreFoundWhateverTheSpacingOfTheirNumbers) {
    struct Case {
        const char* what;
        std::vector<long long> numbers;
    };
    std::vector<long long> squares, bursts, shuffled, sparse, extremes, dense;
    for (long long i = 1; i <= 300; ++i) squares.push_back(i * i);
    for (long long i = 0; i < 300; ++i) bursts.push_back((i / 50) * 1000000 + i);
    for (long long i = 0; i < 300; ++i) shuffled.push_back((i * 7919) % 300 + 1);
    // One symbol among many of a channel: its numbers far apart, then a busy stretch.
    for (long long i = 0; i < 200; ++i) sparse.push_back(1000003 * i + 17);
    for (long long i = 0; i < 100; ++i) sparse.push_back(1000003 * 200 + i);
    // The whole range of the type, negative numbers included.
    for (unsigned long long i = 0; i < 300; ++i)
        extremes.push_back(static_cast<long long>(static_cast<unsigned long long>(LLONG_MIN) + 1 + i * (ULLONG_MAX / 300)));
    for (long long i = 0; i < 300; ++i) dense.push_back(i + 1);
    const Case cases[] = {{"uneven gaps", squares}, {"bursts", bursts},     {"out of order", shuffled},
                          {"sparse", sparse},       {"extremes", extremes}, {"dense", dense}};
    for (const Case& c : cases) {
        XSHEStockOrderBook book("000001", 0);
        for (long long no : c.numbers) book.addOrder(no, no, T1000, 10000, 100, 2, false);
        for (size_t i = 0; i < c.numbers.size(); ++i) ASSERT_EQ(book.findOrder(c.numbers[i]), int(i)) << c.what;
        for (long long no : {LLONG_MIN, -5LL, 0LL, 2LL, 1000001LL, 99999999LL, 1000003LL * 200 - 1, LLONG_MAX}) {
            // Hints never fault, whatever the number.
            book.prefetchOrderEntry(no);
            book.prefetchOrder(no);
            bool present = std::find(c.numbers.begin(), c.numbers.end(), no) != c.numbers.end();
            if (!present) EXPECT_EQ(book.findOrder(no), -1) << c.what << " " << no;
        }
        // Cancelling every other order keeps the rest findable and the level consistent.
        for (size_t i = 0; i < c.numbers.size(); i += 2) book.cancelOrder(0, T1000, 100, c.numbers[i]);
        EXPECT_EQ(depth(book, 1), "10000x15000(150) | -") << c.what;
    }
}

// Both books replay the same order, cancel and trade records into the same depth picture and
// the same queue position of a user buy.
template <class Book>
class BookReplay : public ::testing::Test {};
typedef ::testing::Types<XSHEStockOrderBook, XSHGStockOrderBook> BothBooks;
TYPED_TEST_SUITE(BookReplay, BothBooks);

TYPED_TEST(BookReplay, DepthPictureAndQueuePosition) {
    TypeParam book = [] {
        if constexpr (std::is_same_v<TypeParam, XSHEStockOrderBook>)
            return TypeParam("000001", 0);
        else
            return TypeParam("600000");
    }();
    add(book, {{1, 10010, 300, false, 2, 50},
               {2, 10020, 200, false, 2, 60},
               {3, 10000, 200, true, 2, 100},
               {5, 9990, 100, true, 2, 120},
               {4, 10000, 300, true, 2, 300},
               {6, 10000, 100, true, 2, 400},
               {8, 10010, 100, true, 2, 500}});
    book.cancelOrder(9, 450, 300, 4);
    book.addTrade(10, 500, 10010, 100, 8, 1);
    EXPECT_EQ(depth(book, 3), "10010x200(1) 10020x200(1) - | 10000x300(2) 9990x100(1) -");
    EXPECT_EQ(book.lastPrice, 10010);

    ExtraType::UserOrderInfo user;
    user.isBuy = true;
    user.price = 10000;
    user.effectiveTime = 200;
    HqTickOrderInfo none;
    OrderLastPosition pos;
    book.getPosition(user, pos, none, false, false);
    EXPECT_EQ(pos.openVolumeWithBetterPrice, 0);
    EXPECT_EQ(pos.depthWithBetterPrice, 0);
    EXPECT_EQ(pos.openVolumeAtOrderPrice, 300);
    EXPECT_EQ(pos.priorOpenVolumeAtOrderPrice, 200);  // order 3 of time 100; order 6 came later
    EXPECT_EQ(pos.openVolumeWithWorsePrice, 100);
}

// Levels created below earlier ones shift every remembered level position: cancels and trades
// must still land on the level of their price.
TEST(XSHEOrderBook, LevelsStayFoundWhileNewLevelsShiftThem) {
    XSHEStockOrderBook book("000001", 0);
    // Asks from 10.100 down to 10.010 and bids from 9.990 down to 9.900, each new level the
    // lowest so far.
    long long no = 1;
    for (long long p = 10100; p >= 10010; p -= 10) book.addOrder(no++, 0, T1000, p, 100, 2, false);
    for (long long p = 9990; p >= 9900; p -= 10) {
        book.addOrder(no++, 0, T1000, p, 200, 2, true);
        // Touch the newest ask level and an old bid level between insertions.
        EXPECT_EQ(book.findLevel(10010), book.findLevel(10010));
        EXPECT_GE(book.findLevel(9990), 0);
    }
    EXPECT_EQ(depth(book, 2), "10010x100(1) 10020x100(1) | 9990x200(1) 9980x200(1)");
    // Cancel the best ask (order 10) and the best bid (order 11); trade the next ask with a bid.
    book.cancelOrder(0, T1000, 100, 10);
    book.cancelOrder(0, T1000, 200, 11);
    book.addOrder(no, 0, T1000, 10020, 100, 2, true);
    book.addTrade(0, T1000, 10020, 100, no, 9);
    EXPECT_EQ(depth(book, 2), "10030x100(1) 10040x100(1) | 9980x200(1) 9970x200(1)");
    // A price between two levels is inserted in order and found afterwards.
    book.addOrder(no + 1, 0, T1000, 9985, 50, 2, true);
    EXPECT_EQ(depth(book, 2), "10030x100(1) 10040x100(1) | 9985x50(1) 9980x200(1)");
    EXPECT_EQ(book.findLevel(9975), -1);
    EXPECT_EQ(book.levelPrices[book.findLevel(9985)], 9985);
}

}  // namespace mes_order_book_test
