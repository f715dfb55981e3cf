/*
 * Runs one set of matching scenarios against both the XSHE and XSHG stock tick handlers as a typed
 * suite, plus tests that hold for one exchange only. Each test builds a HandlerFixture for a
 * symbol, sometimes with a latency. It feeds exchange order and trade records through quote() and
 * user orders through order(). It then compares the drained result rows, written as "id:status
 * qty@price", with the expected strings. Some tests also read the handler's open orders, pending
 * queue, resting order sets or book directly. Record prices are integer thousandths, so 10000 is
 * 10.00, and user prices are doubles.
 */
#include <gtest/gtest.h>

#include "TickHandlerTestFixture.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_tick_handler_test {

using namespace tick_handler_test;

// Empty fixture whose only job is to carry the handler type into each TYPED_TEST as TypeParam.
template <class Handler>
class TickHandlerBothExchanges : public ::testing::Test {};
// Every TYPED_TEST in this file runs once with each of these two handler types.
typedef ::testing::Types<XSHEStockTickHandler, XSHGStockTickHandler> BothHandlers;
TYPED_TEST_SUITE(TickHandlerBothExchanges, BothHandlers);

// The 1000 buy at 10.05 takes 300 at 10.00 and 700 at 10.05. Together with the 50 note below, this
// shows that 350 stand at 10.00 in the ask ladder, of which 300 fill after rounding down to the
// board lot of 100.
TYPED_TEST(TickHandlerBothExchanges, ArrivingBuyWalksTheAskLadderAndTheRemainderRests) {
    HandlerFixture<TypeParam> f("000001");
    askLadder(f);
    f.order(userOrder(1, at(10, 0), true, 10.05, 1000));
    // The first row is the accepted row. The second fill carries status 1 because it completes the
    // order (300 + 700 = 1000).
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:0 300@10", "1:1 700@10.05"}));
    // 50 left at 10.000 round down to no lot: the order rests whole.
    f.order(userOrder(2, at(10, 0), true, 10.00, 100));
    EXPECT_EQ(f.rows(), (Rows{"2:4 0@0"}));
    // The open-orders table shows the rested buy: column 0 holds id 2, column 5 holds the 100
    // still open and column 7 is true.
    ConstantSP open = f.handler->getOpenOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(0), 2);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 100);
    EXPECT_EQ(open->getColumn(7)->getBool(0), 1);
}

// An exchange bid of 200 at 10.00 is booked before the user's 300 buy at the same price, so it
// stands ahead in the queue.
TYPED_TEST(TickHandlerBothExchanges, RestingBuyIsFilledOnlyByThePartOfASellPastTheQueueAhead) {
    HandlerFixture<TypeParam> f("000001");
    f.quote(orderRecord(at(9, 59), 1, true, 10000, 200));
    f.order(userOrder(1, at(10, 0), true, 10.00, 300));
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0"}));
    // 400 sold at 10.000: the first 200 meet the exchange order ahead, the next 200 the user.
    f.quote(orderRecord(at(10, 1), 2, false, 10000, 400));
    // 400 − 200 ahead = 200 reach the user, which leaves a partial fill (status 0) and 100 open.
    EXPECT_EQ(f.rows(), (Rows{"1:0 200@10"}));
    // The trade record that confirms the exchange orders' 200 must not fill the user again, so no
    // row follows.
    f.quote(tradeRecord(at(10, 1), 1, 2, 10000, 200));
    EXPECT_EQ(f.rows(), Rows{});
    ConstantSP open = f.handler->getOpenOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 100);
}

// Each case gives the text isValidUserOrder must return, with an empty string meaning the order
// passes. The cases cover board lots (buys of 150 fail while sells of 150 pass), bond lots of ten,
// the 688 board's 200 minimum and 100000 limit order cap, and a lower cap of 50000 for type 0.
// They also cover the 09:15:00.000 and 15:00 time edges and the price band.
TYPED_TEST(TickHandlerBothExchanges, OrderRulesRejectWithReasons) {
    struct Case {
        const char* symbol;
        bool xshgOnly;
        long long time;
        bool isBuy;
        int type;
        long long qty;
        double price;
        const char* reason;  // "" valid
    } cases[] = {
        {"000001", false, at(10, 0), true, 5, 150, 10.0, "The order qty does not match the requirements."},
        {"000001", false, at(10, 0), false, 5, 150, 10.0, ""},
        {"000001", false, at(10, 0), true, 5, 0, 10.0, "The order qty does not match the requirements."},
        {"110001", true, at(10, 0), true, 5, 15, 10.0, "The order qty does not match the requirements."},
        {"110001", true, at(10, 0), true, 5, 20, 10.0, ""},
        {"688001", true, at(10, 0), true, 5, 199, 10.0, "The order qty does not match the requirements."},
        {"688001", true, at(10, 0), true, 5, 100000, 10.0, ""},
        {"688001", true, at(10, 0), true, 5, 100001, 10.0, "The order qty does not match the requirements."},
        {"688001", true, at(10, 0), true, 0, 50001, 10.0, "The order qty does not match the requirements."},
        {"000001", false, at(9, 15), true, 5, 100, 10.0, "User orders must be placed during trading hours."},
        {"000001", false, at(9, 15, 0, 1), true, 5, 100, 10.0, ""},
        {"000001", false, at(15, 0), true, 5, 100, 10.0, "User orders must be placed during trading hours."},
        {"000001", false, at(10, 0), true, 5, 100, 11.01,
         "The user order price cannot be greater than upLimitPrice or less than downLimitPrice."},
        {"000001", false, at(10, 0), true, 1, 100, 11.01, ""},
    };
    // Cases flagged xshgOnly are skipped when the suite runs with the XSHE handler.
    const bool xshg = std::is_same_v<TypeParam, XSHGStockTickHandler>;
    for (const Case& c : cases) {
        if (c.xshgOnly && !xshg) continue;
        HandlerFixture<TypeParam> f(c.symbol);
        // Sets the up limit to 11.000 in thousandths. A type 5 buy at 11.01 is then out of band,
        // while the same price with type 1 passes.
        f.handler->upLimitPrice = 11000;
        UserOrderInfo o = userOrder(1, c.time, c.isBuy, c.price, c.qty, c.type);
        // The effective time is set to the order time, so the time rules are checked against the
        // case's own time.
        o.effectiveTime = o.time;
        // time % 86400000 prints the millisecond time of day, which makes a failing case easier to
        // spot.
        EXPECT_EQ(f.handler->isValidUserOrder(o), c.reason) << c.symbol << " " << c.qty << " " << c.time % 86400000;
    }
    // The XSHE bond board ("12...") trades in tens.
    if (!xshg) {
        // This block only checks that 15 fails with some reason and 20 passes.
        HandlerFixture<TypeParam> f("123001");
        UserOrderInfo o = userOrder(1, at(10, 0), true, 10.0, 15);
        o.effectiveTime = o.time;
        EXPECT_NE(f.handler->isValidUserOrder(o), "");
        o.qty = 20;
        EXPECT_EQ(f.handler->isValidUserOrder(o), "");
    }
}

// Cancels arriving at exactly 09:25 or at 14:57 are refused for the window. A cancel one
// millisecond after 09:25 passes the window check and fails only because order 9 was never placed.
TYPED_TEST(TickHandlerBothExchanges, CancelWindowsAndCancelRules) {
    struct Case {
        long long time;
        const char* expected;
    } cases[] = {
        {at(9, 25), "9:-2 0@0 An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00]."},
        {at(9, 25, 0, 1), "9:-2 0@0 The order to be canceled does not exist or has been fully traded."},
        {at(14, 57), "9:-2 0@0 An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00]."},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001");
        UserOrderInfo cancel = userOrder(9, c.time, false, 0, 0, CANCEL_ORDER);
        cancel.effectiveTime = c.time;
        // cancelUserOrder is called directly here rather than through the fixture's order path.
        f.handler->cancelUserOrder(cancel, c.time, false);
        // outTradeDetail is called so that rows() can see what the direct cancel call wrote.
        f.handler->outTradeDetail();
        EXPECT_EQ(f.rows(), Rows{c.expected});
    }
    // A resting order is cancelled by a later request, not by one of the same time.
    HandlerFixture<TypeParam> f("000001");
    askLadder(f);
    // This buy at 9.9 lies below every ask, so it rests. The following rows() call drops its
    // accepted row so that only the cancel's output is compared.
    f.order(userOrder(1, at(10, 0), true, 9.9, 100));
    f.rows();
    // A cancel stamped with the same 10:00 as the order is refused.
    f.order(userOrder(1, at(10, 0), true, 0, 0, CANCEL_ORDER));
    EXPECT_EQ(f.rows(),
              Rows{"1:-2 0@0 The cancelation of an order must be made later than the order time."});
    // A cancel one second later cancels the whole 100. A cancel row carries price 0.
    f.order(userOrder(1, at(10, 0, 1), true, 0, 0, CANCEL_ORDER));
    EXPECT_EQ(f.rows(), Rows{"1:2 100@0"});
}

// Type 7 is unsupported on XSHE and type 4 is unsupported on XSHG. Each exchange uses the other
// number elsewhere: type 4 as fill-or-kill on XSHE and type 7 as the protected sell on XSHG.
TYPED_TEST(TickHandlerBothExchanges, UnsupportedOrderTypeIsRejectedAtIntake) {
    HandlerFixture<TypeParam> f("000001");
    askLadder(f);
    const int type = std::is_same_v<TypeParam, XSHEStockTickHandler> ? 7 : 4;
    f.order(userOrder(1, at(10, 0), true, 10.05, 100, type));
    // The rejection text ends with the rejected type number, and no accepted row comes before it.
    EXPECT_EQ(f.rows(), Rows{"1:-1 0@0 appendMsg:: UserOrder wrong order Type" + std::to_string(type)});
    // Market data goes on: nothing was parked that could fail later.
    f.quote(orderRecord(at(10, 1), 4, true, 10000, 100));
    // After the later bid record, no order is open and the bid is booked as the best bid.
    EXPECT_EQ(f.handler->getOpenOrders()->rows(), 0);
    EXPECT_EQ(f.handler->book.bestBid, 10000);
}

TYPED_TEST(TickHandlerBothExchanges, LatencyParksAnOrderUntilAStrictlyLaterRecord) {
    HandlerFixture<TypeParam> f("000001", 100);
    askLadder(f);
    f.order(userOrder(1, at(10, 0), true, 10.0, 100));
    EXPECT_EQ(f.rows(), Rows{});
    f.quote(orderRecord(at(10, 0, 0, 100), 4, true, 9990, 100));
    EXPECT_EQ(f.rows(), Rows{});
    f.quote(orderRecord(at(10, 0, 0, 150), 5, true, 9980, 100));
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:1 100@10"}));
}

// During the opening auction, both limit buys and the market order are parked. The first record at
// 09:30 then handles them together.
TYPED_TEST(TickHandlerBothExchanges, OpeningAuctionOrdersMeetTheFirstContinuousRecordAsABatch) {
    HandlerFixture<TypeParam> f("000001");
    f.quote(orderRecord(at(9, 25), 1, false, 10000, 300));
    f.order(userOrder(1, at(9, 25, 1), true, 10.0, 100));
    f.order(userOrder(2, at(9, 25, 1), true, 10.0, 100));
    f.order(userOrder(3, at(9, 25, 2), true, 0, 100, 0));
    EXPECT_EQ(f.rows(), Rows{});
    f.quote(orderRecord(at(9, 30), 2, false, 10010, 300));
    // Equal price and time: the larger order number first.
    EXPECT_EQ(f.rows(), (Rows{"3:-1 0@0 before market open, market order is not allowed. ", "2:4 0@0", "2:1 100@10",
                              "1:4 0@0", "1:1 100@10"}));
}

// The ladder offers 300 + 800 + 500 = 1600 in board lots. A fill-or-kill of 1700 is therefore
// cancelled whole, and one of 1600 is filled over all three levels although the configured depth
// is 2.
TEST(XSHETickHandler, FillOrKillFillsWholeOrCancelsWhole) {
    HandlerFixture<XSHEStockTickHandler> f("000001");
    askLadder(f);  // 1650 on offer over three levels, beyond a depth of 2
    f.config.depth = 2;
    f.handler->snapshotStale = true;
    f.order(userOrder(1, at(10, 0), true, 0, 1700, 4));
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:2 1700@0"}));
    f.order(userOrder(2, at(10, 0), true, 0, 1600, 4));
    EXPECT_EQ(f.rows(), (Rows{"2:4 0@0", "2:0 300@10", "2:0 800@10.05", "2:1 500@10.1"}));
}

// The exchange sell of 500 at 10.00 stands ahead of the user's sell of 300 at the same price.
TEST(XSHETickHandler, MarketOrderRecordFillsRestingOrdersThroughItsTrades) {
    HandlerFixture<XSHEStockTickHandler> f("000001");
    f.quote(orderRecord(at(9, 59), 1, false, 10000, 500));
    f.order(userOrder(1, at(10, 0), false, 10.0, 300));
    f.rows();
    // This is an exchange market buy (type 1) of 600 with price 0.
    f.quote(orderRecord(at(10, 1), 2, true, 0, 600, 1));
    EXPECT_EQ(f.rows(), Rows{});  // the market order itself fills nothing
    f.quote(tradeRecord(at(10, 1), 2, 1, 10000, 500));
    EXPECT_EQ(f.rows(), Rows{});  // its trade with the order ahead
    // Only a later record releases the market order's remainder: 600 − 500 = 100. That remainder
    // fills the user at 10.00, the last trade price, even though this record is a bid at 9.90.
    f.quote(orderRecord(at(10, 2), 3, true, 9900, 100));
    // The remainder of 100 meets the user's sell at the last trade price.
    EXPECT_EQ(f.rows(), Rows{"1:0 100@10"});
}

// priceToThousandths rounds halves away from zero: 10.0055 becomes 10006, 10.0005 becomes 10001
// and −1.2345 becomes −1235. It maps −DBL_MAX and NaN to 0.
TEST(MESExtraType, PricesAndPriority) {
    EXPECT_EQ(ExtraType::priceToThousandths(10.0055), 10006);
    EXPECT_EQ(ExtraType::priceToThousandths(1.2344), 1234);
    EXPECT_EQ(ExtraType::priceToThousandths(-1.2345), -1235);
    EXPECT_EQ(ExtraType::priceToThousandths(10.0005), 10001);
    EXPECT_EQ(ExtraType::priceToThousandths(-DBL_MAX), 0);
    EXPECT_EQ(ExtraType::priceToThousandths(std::numeric_limits<double>::quiet_NaN()), 0);

    // UserOrderCmp puts the higher buy price first and the lower sell price first. At equal price
    // it puts the earlier effective time first. With price and time equal, cmp(a, b) holds, where
    // a has id 1 and b has id 2.
    ExtraType::UserOrderCmp cmp;
    UserOrderInfo a = userOrder(1, 0, true, 10.0, 100), b = userOrder(2, 0, true, 10.01, 100);
    EXPECT_TRUE(cmp(b, a));
    a.isBuy = b.isBuy = false;
    EXPECT_TRUE(cmp(a, b));
    b.price = a.price;
    a.effectiveTime = 10;
    b.effectiveTime = 0;
    EXPECT_TRUE(cmp(b, a));
    b.effectiveTime = 10;
    EXPECT_TRUE(cmp(a, b));
    // A level at exactly the order's price counts as neither better nor lower for isBetterThan and
    // isLowThan.
    OrderBookLevel level;
    level.price = a.price;
    EXPECT_FALSE(a.isBetterThan(level));
    EXPECT_FALSE(a.isLowThan(level));
}

// Bids stand at 10.02 (300, at 09:59), at 10.00 (200, at +100 ms) and at 10.00 (300, at +300 ms).
// A sell of 700 at 10.00 then walks that queue. What reaches the user's 400 depends on the user's
// effective time.
TYPED_TEST(TickHandlerBothExchanges, QueueWalkLetsEarlierExchangeOrdersGoFirst) {
    struct Case {
        long long userEffective;  // ms after 10:00
        Rows expected;
    } cases[] = {
        // Ahead: 10.020 (300) and the 200 of time +100; 200 of the 700 reach the user.
        {200, Rows{"1:0 200@10"}},
        // The exchange order of the same millisecond still stands ahead.
        {100, Rows{"1:0 200@10"}},
        // Before every exchange order at 10.000: only the better level stands ahead.
        {50, Rows{"1:1 400@10"}},
    };
    for (const Case& c : cases) {
        // A latency of 0 is passed so that the fixture's records go straight through.
        HandlerFixture<TypeParam> f("000001", 0);
        f.quote(orderRecord(at(9, 59), 1, true, 10020, 300));
        f.quote(orderRecord(at(10, 0, 0, 100), 2, true, 10000, 200));
        f.quote(orderRecord(at(10, 0, 0, 300), 3, true, 10000, 300));
        // Rested directly with the effective time under test.
        UserOrderInfo o = userOrder(1, at(10, 0), true, 10.0, 400);
        o.effectiveTime = at(10, 0, 0, c.userEffective);
        // The order is placed straight into buyOrders, so no accepted row is written. The second
        // value of OrderRemainInfo is given as 0.
        f.handler->buyOrders.emplace(o, OrderRemainInfo{400, 0});
        f.quote(orderRecord(at(10, 1), 4, false, 10000, 700));
        EXPECT_EQ(f.rows(), c.expected) << c.userEffective;
    }
}

TYPED_TEST(TickHandlerBothExchanges, ResidentOrdersAtABetterPriceFillFirstAndOutOfReachOrdersWait) {
    HandlerFixture<TypeParam> f("000001", 0);
    f.quote(orderRecord(at(9, 59), 1, true, 10000, 300));
    // Two buys rest from the start: one at 10.03, above the exchange bid of 10.00, and one at
    // 9.99, below it.
    UserOrderInfo better = userOrder(1, at(10, 0), true, 10.03, 100);
    UserOrderInfo lower = userOrder(2, at(10, 0), true, 9.99, 100);
    for (UserOrderInfo* o : {&better, &lower}) {
        o->effectiveTime = o->time;
        f.handler->buyOrders.emplace(*o, OrderRemainInfo{o->qty, 0});
    }
    f.quote(orderRecord(at(10, 1), 2, false, 10010, 100));  // reaches neither: 10.03 > 10.01 fills
    // The better buy fills at its own price of 10.03, not at the sell's price of 10.01.
    EXPECT_EQ(f.rows(), Rows{"1:1 100@10.03"});
    f.quote(orderRecord(at(10, 2), 3, false, 10000, 1000));
    EXPECT_EQ(f.rows(), Rows{});  // 9.99 stays out of reach of a sell at 10.000
}

// The closing auction is set up with the book at 10.00 / 10.10 and three resting user orders. Only
// trade records at 15:00 fill them, and they fill at the trade price.
TYPED_TEST(TickHandlerBothExchanges, ClosingAuctionTradesFillBetterPricedRestingOrdersAtTheTradePrice) {
    HandlerFixture<TypeParam> f("000001");
    f.quote(orderRecord(at(14, 50), 1, true, 10000, 500));
    f.quote(orderRecord(at(14, 50), 2, false, 10100, 500));
    UserOrderInfo buy = userOrder(1, at(14, 50), true, 10.05, 200);
    UserOrderInfo atPrice = userOrder(2, at(14, 50), true, 10.02, 200);
    UserOrderInfo sell = userOrder(3, at(14, 50), false, 9.95, 300);
    for (UserOrderInfo* o : {&buy, &atPrice, &sell}) {
        o->effectiveTime = o->time;
        (o->isBuy ? f.handler->buyOrders : f.handler->sellOrders).emplace(*o, OrderRemainInfo{o->qty, 0});
    }
    f.quote(orderRecord(at(14, 58), 3, false, 9900, 100));  // order records fill nothing now
    EXPECT_EQ(f.rows(), Rows{});
    // A trade record with orderType 1 stands for a cancellation here, so the handler must not
    // treat it as an execution.
    HqTickOrderInfo cancel = tradeRecord(at(15, 0), 1, 0, 0, 100);
    cancel.orderType = 1;  // a cancellation in the trade stream is no execution
    f.quote(cancel);
    EXPECT_EQ(f.rows(), Rows{});
    f.quote(tradeRecord(at(15, 0), 1, 2, 10020, 250));
    // The trade is 250 at 10.02. The buy at 10.05 is better priced and fills its whole 200. The
    // buy at exactly 10.02 does not fill. The sell at 9.95 gets 250 of its 300, which is capped by
    // the trade quantity.
    EXPECT_EQ(f.rows(), (Rows{"1:1 200@10.02", "3:0 250@10.02"}));
}

TYPED_TEST(TickHandlerBothExchanges, ResetCancelsOpenOrdersAndEmptiesTheBook) {
    // The trade at 09:59 sets a last price of 10.00. The 100 ms latency keeps market order 1
    // pending, and buy 2 rests directly.
    HandlerFixture<TypeParam> f("000001", 100);
    askLadder(f);
    f.quote(orderRecord(at(9, 59), 9, true, 10000, 50));
    f.quote(tradeRecord(at(9, 59), 9, 1, 10000, 50));
    f.order(userOrder(1, at(10, 0), true, 0, 100, 0));  // pending market order
    f.handler->buyOrders.emplace(userOrder(2, at(9, 59), true, 9.9, 300), OrderRemainInfo{300, 0});
    f.rows();
    // reset(true) writes the pending order's accepted row and then cancels it. It also cancels the
    // resting buy and clears the book and lastQuoteTime.
    f.handler->reset(true);
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:2 100@0", "2:2 300@0"}));
    EXPECT_EQ(f.handler->getOpenOrders()->rows(), 0);
    // findOrder returning −1 shows that the booked exchange order 2 is gone from the book.
    EXPECT_EQ(f.handler->book.findOrder(2), -1);
    EXPECT_EQ(f.handler->lastQuoteTime, 0);
    OrderBookSnapshot s;
    f.handler->book.snapshot(1, false, s, 0);
    EXPECT_EQ(s.lastPrice, 10000);  // trade prices survive a reset
}

// With 100 ms latency, both orders from 14:59:59.800 become effective at 14:59:59.900. They are
// only handled when the 15:00 record arrives.
TYPED_TEST(TickHandlerBothExchanges, AfterTheCloseMarketOrdersAreRejectedAndLimitOrdersWaitForTheAuction) {
    HandlerFixture<TypeParam> f("000001", 100);
    askLadder(f);
    f.order(userOrder(1, at(14, 59, 59, 800), true, 0, 100, 0));
    f.order(userOrder(2, at(14, 59, 59, 800), true, 9.9, 100));
    EXPECT_EQ(f.rows(), Rows{});
    f.quote(orderRecord(at(15, 0), 4, true, 9800, 100));
    // Only the market order produces a row. The limit buy at 9.9 stays open without an accepted
    // row.
    EXPECT_EQ(f.rows(), Rows{"1:-1 0@0 after market close, market order is not allowed. "});
    ConstantSP open = f.handler->getOpenOrders();
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(0)->getLong(0), 2);
}

// A bid of 10.50 over an ask of 10.40 leaves the book crossed, so the arriving buy is parked in
// pendingOrders.
TYPED_TEST(TickHandlerBothExchanges, CrossedBookParksOrdersUntilTheAuctionIsExecuted) {
    HandlerFixture<TypeParam> f("000001");
    f.quote(orderRecord(at(9, 59), 1, true, 10500, 100));
    f.quote(orderRecord(at(9, 59), 2, false, 10400, 100));
    f.order(userOrder(1, at(10, 0), true, 10.4, 100));
    EXPECT_EQ(f.rows(), Rows{});
    EXPECT_EQ(f.handler->pendingOrders.size(), 1u);
    // The trade between orders 1 and 2 clears the crossing. The next record then releases the buy,
    // which fills 100 at 10.4.
    f.quote(tradeRecord(at(10, 0, 1), 1, 2, 10400, 100));
    f.quote(orderRecord(at(10, 0, 2), 3, false, 10400, 100));
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:1 100@10.4"}));
}

// Bids of 200 at 10.00 and 300 at 10.01 are booked. The user's 300 at 10.0 is accepted, and the
// user's 150 fails the board lot.
TYPED_TEST(TickHandlerBothExchanges, QueuePositionColumnsOfResultRows) {
    HandlerFixture<TypeParam> f("000001", NO_LATENCY_MODEL, 0, 1);
    f.quote(orderRecord(at(9, 59), 1, true, 10000, 200));
    f.quote(orderRecord(at(9, 59), 2, true, 10010, 300));
    f.order(userOrder(1, at(10, 0), true, 10.0, 300));
    f.order(userOrder(2, at(10, 0), true, 10.0, 150));  // board lot: rejected
    // Only XSHE writes an accepted row before a rejection found when the order is handled.
    Rows expected{"1:4 0@0", "2:4 0@0", "2:-1 0@0 The order qty does not match the requirements."};
    // XSHG writes only the rejection for order 2, so its accepted row is dropped from the expected
    // rows.
    if (!std::is_same_v<TypeParam, XSHEStockTickHandler>) expected.erase(expected.begin() + 1);
    EXPECT_EQ(f.rows(), expected);
    EXPECT_EQ(f.details->getColumn(12)->getLong(0), 300);  // better-priced volume of the accepted row
    // A rejected row carries LLONG_MIN in column 12 instead of a volume.
    EXPECT_EQ(f.details->getColumn(12)->getLong(f.details->rows() - 1), LLONG_MIN);
    UserOrderInfo probe = userOrder(3, at(10, 0), true, 10.0, 100);
    probe.effectiveTime = probe.time;
    // writeAccepted and writeRejected are called directly to inspect the StockTradeDetail records
    // they buffer. These show 300 better-priced over one level and 200 at 10.00 for the accepted
    // record, and INT_MIN/LLONG_MIN with matchType 3 for the rejected one.
    f.handler->writeAccepted(probe, at(10, 0), 0, true);
    f.handler->writeRejected(probe, at(10, 0), Rejected, "x");
    const StockTradeDetail& accepted = f.handler->tradeDetails[0];
    EXPECT_EQ(accepted.openVolumeWithBetterPrice, 300);
    EXPECT_EQ(accepted.depthWithBetterPrice, 1);
    EXPECT_EQ(accepted.openVolumeAtOrderPrice, 200);
    EXPECT_EQ(accepted.priorOpenVolumeAtOrderPrice, 200);
    EXPECT_EQ(accepted.matchType, 0);
    const StockTradeDetail& rejected = f.handler->tradeDetails[1];
    EXPECT_EQ(rejected.openVolumeWithBetterPrice, LLONG_MIN);
    EXPECT_EQ(rejected.depthWithBetterPrice, INT_MIN);
    EXPECT_EQ(rejected.matchType, 3);
    // The probe records are cleared so they are not written out later.
    f.handler->tradeDetails.clear();
    ConstantSP open = f.handler->getOpenOrders();
    // The open-orders table has 14 columns. Its one row is order 1, with 300 in column 8, 200 in
    // column 10 and 09:59 in column 13.
    ASSERT_EQ(open->columns(), 14);
    ASSERT_EQ(open->rows(), 1);
    EXPECT_EQ(open->getColumn(8)->getLong(0), 300);
    EXPECT_EQ(open->getColumn(10)->getLong(0), 200);
    EXPECT_EQ(open->getColumn(13)->getLong(0), at(9, 59));
}

TYPED_TEST(TickHandlerBothExchanges, MutualTriggerMovesPendingOrdersWithTheEnginesClock) {
    // A latency of 10 ms parks the 10:00 buy until 10:00:00.010.
    HandlerFixture<TypeParam> f("000001", 10);
    f.extra.mutualTrigger = true;
    askLadder(f);
    f.order(userOrder(1, at(10, 0), true, 10.0, 100));
    EXPECT_EQ(f.rows(), Rows{});
    // Another symbol's record at 10:01: only the accepted row.
    f.extra.latestQuoteTime = at(10, 1);
    // When another symbol moves the engine clock to 10:01, the parked order is accepted. It is not
    // filled until this symbol's own record arrives at 10:02.
    f.handler->triggerUserOrder(at(10, 1), false);
    EXPECT_EQ(f.rows(), Rows{"1:4 0@0"});
    f.quote(orderRecord(at(10, 2), 4, true, 9900, 100));
    EXPECT_EQ(f.rows(), Rows{"1:1 100@10"});
    // From 15:00 no order is taken.
    f.extra.latestQuoteTime = at(15, 0);
    // Once the engine clock reads 15:00, an order stamped 14:59 is accepted and then rejected.
    f.order(userOrder(2, at(14, 59), true, 10.0, 100));
    EXPECT_EQ(f.rows(), (Rows{"2:4 0@0", "2:-1 0@0 In mutualTrigger mode, user orders cannot be placed after the quote at 15:00. "}));
}

// An XSHG market buy (type 1) of 500 takes the 300 on offer at 10.00. Its remaining 200 rests at
// the last fill price of 10.0.
TEST(XSHGTickHandler, MarketOrderRemainderRestsAtTheLastFillOrTheBestBid) {
    HandlerFixture<XSHGStockTickHandler> f("600000");
    f.quote(orderRecord(at(9, 59), 1, false, 10000, 300));
    f.quote(orderRecord(at(9, 59), 2, true, 9950, 100));
    f.order(userOrder(1, at(10, 0), true, 0, 500, 1));
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:0 300@10"}));
    // No asks left in the picture: the next type-1 buy joins the best bid.
    f.order(userOrder(2, at(10, 0), true, 0, 100, 1));
    // This second type 1 buy finds no asks, so it rests at the best bid of 9.95. Column 3 of the
    // open orders holds each resting price.
    EXPECT_EQ(f.rows(), Rows{"2:4 0@0"});
    ConstantSP open = f.handler->getOpenOrders();
    ASSERT_EQ(open->rows(), 2);
    EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(0), 10.0);
    EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(1), 9.95);
    // A protected sell (type 7) stops at its price and cancels the rest.
    f.quote(orderRecord(at(10, 1), 3, true, 9900, 100));
    f.order(userOrder(3, at(10, 2), false, 9.93, 300, 7));
    // The sell fills 100 at 9.95. The next bid, 9.90, lies below the sell's 9.93, so the remaining
    // 200 is cancelled.
    EXPECT_EQ(f.rows(), (Rows{"3:4 0@0", "3:0 100@9.95", "3:2 200@0"}));
}

// With outputInterval 1000 and depth 2, a snapshot row is written when a record passes the next
// one-second boundary. The row is stamped with that boundary and shows the book from before the
// record.
TEST(XSHETickHandler, DepthSnapshotsAreStampedWithTheBoundaryAndShowTheBookBeforeTheRecord) {
    Config config;
    config.snapshotOutputOn = true;
    config.outputInterval = 1000;
    config.depth = 2;
    ExtraType::MESExtraConfig extra;
    OutputTableList tables;
    std::vector<ConstantSP> columns;
    // The columns are laid out to match SNAPSHOT_OUTPUT_NAMES: six scalar columns, four
    // array-vector columns for the price and quantity levels and three double columns, 13 in all.
    for (DATA_TYPE t : {DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_LONG})
        columns.push_back(Util::createVector(t, 0, 4));
    for (DATA_TYPE t : {DT_DOUBLE, DT_LONG, DT_DOUBLE, DT_LONG})
        columns.push_back(Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + t)));
    for (int i = 0; i < 3; ++i) columns.push_back(Util::createVector(DT_DOUBLE, 0, 4));
    ObjectPtr<Table> snapshots = Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES, columns);
    ASSERT_FALSE(snapshots.isNull());
    tables.snapshotTable = snapshots;
    // The handler is built directly on the config and tables, without HandlerFixture.
    XSHEStockTickHandler h("000001", "XSHE", &config, tables, 0, extra);
    auto quote = [&](HqTickOrderInfo r) { h.insertQuote(r); };
    quote(orderRecord(at(9, 31, 0, 250), 1, false, 10000, 300));
    // A record at 09:31:00.250 sets the next boundary to 09:31:01.
    EXPECT_EQ(h.nextSnapshotTime, at(9, 31, 1));
    quote(orderRecord(at(9, 31, 1), 2, true, 9990, 100));
    // A record landing exactly on the boundary writes no row.
    EXPECT_EQ(snapshots->rows(), 0);
    quote(orderRecord(at(9, 31, 3, 400), 3, true, 9980, 200));
    // Jumping to 09:31:03.400 writes a single row, stamped 09:31:01, even though the 02 and 03
    // boundaries were also passed. The next boundary becomes 09:31:04.
    ASSERT_EQ(snapshots->rows(), 1);
    EXPECT_EQ(h.nextSnapshotTime, at(9, 31, 4));
    EXPECT_EQ(snapshots->getColumn(1)->getLong(0), at(9, 31, 1));
    // The bid of the 09:31:03.400 record is not in the row yet; empty levels are zeros.
    EXPECT_EQ(snapshots->getColumn(6)->getString(0), "[9.99,0]");
    EXPECT_EQ(snapshots->getColumn(7)->getString(0), "[100,0]");
    EXPECT_EQ(snapshots->getColumn(8)->getString(0), "[10,0]");
    EXPECT_DOUBLE_EQ(snapshots->getColumn(12)->getDouble(0), 0.0);  // no trade yet
    // The on-demand picture appends one row of the current book to the caller's columns.
    std::vector<ConstantSP> out;
    // The output columns copy the snapshot table's types, using an array vector wherever the type
    // is an array type.
    for (int i = 0; i < 13; ++i) {
        DATA_TYPE t = snapshots->getColumnType(i);
        out.push_back(isArrayType(t) ? Util::createArrayVector(t) : ConstantSP(Util::createVector(t, 0, 1)));
    }
    h.appendSnapshot(out);
    // appendSnapshot stamps its row with the latest record time and includes that record's bid of
    // 200.
    EXPECT_EQ(out[1]->getLong(0), at(9, 31, 3, 400));
    EXPECT_EQ(out[7]->getString(0), "[100,200]");
}

TEST(XSHETickHandler, PriceCageWithThePreviousCloseKeepsTooAggressiveFlowAway) {
    struct Case {
        const char* symbol;
        Rows expected;
    } cases[] = {
        {"300001", Rows{}},                // 9.700 is more than 2% under the previous close 10.000
        {"000001", Rows{"1:1 100@9.9"}},   // no cage outside the "3" board
    };
    for (const Case& c : cases) {
        HandlerFixture<XSHEStockTickHandler> f(c.symbol, NO_LATENCY_MODEL, 10000);
        UserOrderInfo buy = userOrder(1, at(10, 0), true, 9.9, 100);
        buy.effectiveTime = buy.time;
        f.handler->buyOrders.emplace(buy, OrderRemainInfo{100, 0});
        f.quote(orderRecord(at(10, 1), 1, false, 9700, 100));
        EXPECT_EQ(f.rows(), c.expected) << c.symbol;
    }
}

TEST(StockHandlerOutput, OrderDetailsTableWithTooFewColumnsIsRefused) {
    HandlerFixture<XSHEStockTickHandler> f("000001");
    // The flag adds a sequence column the details table lacks, so writing the first row throws.
    f.extra.outputSeqNum = true;  // one column more than the table has
    askLadder(f);
    try {
        f.order(userOrder(1, at(10, 0), true, 10.0, 100));
        FAIL();
    } catch (const RuntimeException& e) {
        // rfind(prefix, 0) == 0 checks that the message starts with this prefix.
        EXPECT_EQ(std::string(e.what()).rfind("append matchResult Table Fail for ", 0), 0u) << e.what();
    }
}

// Each case is checked twice: once against the rows written when the order arrives, and once
// against how many orders are left parked.
TYPED_TEST(TickHandlerBothExchanges, IntakeDecidesByLatencyAndMarketState) {
    struct Case {
        const char* what;
        int latency;
        bool withQuote;  // the ask ladder at 09:59 first
        UserOrderInfo order;
        Rows expected;
        size_t pending;
    };
    // A market order before any quote is rejected at once with latency −1 or 0 but parked with
    // latency 50. An own-side-best buy (type 2) without bids is cancelled whole. Type 3 trades as
    // a limit at the best ask and gets 300 of the 350. A type 0 buy of 2000 fills 1600 over three
    // levels and cancels the 400 left.
    const Case cases[] = {
        {"latency 0, effective at the last record: handled", 0, true, userOrder(1, at(9, 59), true, 10.0, 100),
         Rows{"1:4 0@0", "1:1 100@10"}, 0},
        {"latency 100, effective after the last record: parked", 100, true, userOrder(1, at(9, 59), true, 10.0, 100),
         Rows{}, 1},
        {"market order before any record, latency -1", NO_LATENCY_MODEL, false, userOrder(1, at(10, 0), true, 0, 100, 1),
         Rows{"1:4 0@0", "1:-1 0@0 No quotes are available for this market order. "}, 0},
        {"market order before any record, latency 0", 0, false, userOrder(1, at(10, 0), true, 0, 100, 1),
         Rows{"1:4 0@0", "1:-1 0@0 No quotes are available for this market order. "}, 0},
        {"market order before any record, latency 50", 50, false, userOrder(1, at(10, 0), true, 0, 100, 1), Rows{}, 1},
        {"own time 09:15:00.000 with latency -1", NO_LATENCY_MODEL, true, userOrder(1, at(9, 15), true, 10.0, 100),
         Rows{"1:4 0@0", "1:-1 0@0 User orders must be placed during trading hours."}, 0},
        {"own time 09:15:00.001 with latency -1: parked in the auction", NO_LATENCY_MODEL, false,
         userOrder(1, at(9, 15, 0, 1), true, 10.0, 100), Rows{}, 1},
        {"own-side best buy without bids: cancelled whole", NO_LATENCY_MODEL, true,
         userOrder(1, at(10, 0), true, 0, 100, 2), Rows{"1:4 0@0", "1:2 100@0"}, 0},
        {"counterparty best buy: a limit at the best ask, 350 rounded to the lot", NO_LATENCY_MODEL, true,
         userOrder(1, at(10, 0), true, 0, 500, 3), Rows{"1:4 0@0", "1:0 300@10"}, 0},
        {"five-level market buy: the rest is cancelled", NO_LATENCY_MODEL, true,
         userOrder(1, at(10, 0), true, 0, 2000, 0),
         Rows{"1:4 0@0", "1:0 300@10", "1:0 800@10.05", "1:0 500@10.1", "1:2 400@0"}, 0},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001", c.latency);
        if (c.withQuote) askLadder(f);
        f.order(c.order);
        EXPECT_EQ(f.rows(), c.expected) << c.what;
        EXPECT_EQ(f.handler->pendingOrders.size(), c.pending) << c.what;
    }
}

// The ladder gets an extra bid of 120 at 9.95, and bonds also get 57 at 9.99. The order book
// matching ratio scales the volume a user may take at each level before board-lot rounding.
TYPED_TEST(TickHandlerBothExchanges, RatioAndBoardLotsShapeFillsAgainstTheBook) {
    struct Case {
        const char* symbol;
        double ratio;
        UserOrderInfo order;
        Rows expected;
    };
    const bool xshg = std::is_same_v<TypeParam, XSHGStockTickHandler>;
    const char* bond = xshg ? "110001" : "123001";
    // With ratio 0.5: 350 × 0.5 = 175, which rounds to 100 at 10.00, and 800 × 0.5 = 400 at 10.05.
    // Sells of 150 take the full 120 bid, an amount that is not a whole lot.
    const Case cases[] = {
        {"000001", 0.5, userOrder(1, at(10, 0), true, 10.05, 1000), Rows{"1:4 0@0", "1:0 100@10", "1:0 400@10.05"}},
        {"000001", 1.0, userOrder(1, at(10, 0), false, 9.9, 150), Rows{"1:4 0@0", "1:0 120@9.95"}},
        {bond, 1.0, userOrder(1, at(10, 0), false, 9.9, 150), Rows{"1:4 0@0", "1:0 120@9.95"}},
        // 57 at 9.990 rounds down to 50 for bonds; the last 10 come from the next level.
        {bond, 1.0, userOrder(1, at(10, 0), true, 10.0, 60), Rows{"1:4 0@0", "1:0 50@9.99", "1:1 10@10"}},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f(c.symbol);
        f.config.orderBookMatchingRatio = c.ratio;
        askLadder(f);
        f.quote(orderRecord(at(9, 59), 9, true, 9950, 120));
        // A sell of 0 at 10.000 is booked on top of the ladder without changing the quantity
        // there.
        f.quote(orderRecord(at(9, 59), 10, false, 10000, 0));  // keeps 10.000 at 350
        if (std::string(c.symbol) == bond) f.quote(orderRecord(at(9, 59), 11, false, 9990, 57));
        f.rows();
        f.order(c.order);
        EXPECT_EQ(f.rows(), c.expected) << c.symbol << " " << c.ratio;
    }
}

// After an exchange market buy that is still unresolved, an arriving user buy is parked instead of
// matched.
TEST(XSHETickHandler, PendingExchangeMarketOrderParksArrivingOrders) {
    HandlerFixture<XSHEStockTickHandler> f("000001");
    askLadder(f);
    f.quote(orderRecord(at(10, 0), 4, true, 0, 100, 1));
    f.order(userOrder(1, at(10, 0), true, 10.1, 100));
    EXPECT_EQ(f.rows(), Rows{});
    EXPECT_EQ(f.handler->pendingOrders.size(), 1u);
}

// The booked ask of 300 and bid of 100 at 10.00 sit ahead of the user's sell of 200, which was
// placed straight into sellOrders.
TEST(XSHGTickHandler, OnlyTradesOfMarketOrdersReachRestingOrders) {
    HandlerFixture<XSHGStockTickHandler> f("600000");
    f.quote(orderRecord(at(9, 59), 1, false, 10000, 300));
    f.quote(orderRecord(at(9, 59), 2, true, 10000, 100));
    UserOrderInfo sell = userOrder(1, at(10, 0), false, 10.0, 200);
    sell.effectiveTime = sell.time;
    f.handler->sellOrders.emplace(sell, OrderRemainInfo{200, 0});
    // A trade between two booked orders fills no user order.
    f.quote(tradeRecord(at(10, 1), 2, 1, 10000, 100));  // two booked limit orders
    EXPECT_EQ(f.rows(), Rows{});
    // A market buy (number 9, never booked) takes 300: 200 stand ahead, 100 reach the user.
    f.quote(tradeRecord(at(10, 2), 9, 1, 10000, 300));
    EXPECT_EQ(f.rows(), Rows{"1:0 100@10"});
}

TYPED_TEST(TickHandlerBothExchanges, ImmediateConfirmationWritesTheAcceptedRowWhenAnOrderIsParked) {
    // In both runs the order is parked during the opening auction. Only with
    // immediateOrderConfirmation is the accepted row written right away.
    for (bool immediate : {false, true}) {
        HandlerFixture<TypeParam> f("000001");
        f.extra.immediateOrderConfirmation = immediate;
        f.quote(orderRecord(at(9, 20), 1, false, 10000, 100));
        f.order(userOrder(1, at(9, 20, 1), true, 10.0, 100));  // opening auction: parked
        EXPECT_EQ(f.rows(), immediate ? Rows{"1:4 0@0"} : Rows{}) << immediate;
        EXPECT_EQ(f.handler->pendingOrders.size(), 1u);
    }
}

TYPED_TEST(TickHandlerBothExchanges, MutualTriggerAfterTheCloseRejectsMarketOrdersAndCancelsAndRestsLimits) {
    HandlerFixture<TypeParam> f("000001", 10);
    f.extra.mutualTrigger = true;
    askLadder(f);
    // With the engine clock at 14:56, the market buy, the limit buy and the cancel of that limit
    // buy are all parked.
    f.extra.latestQuoteTime = at(14, 56);
    f.order(userOrder(1, at(14, 58), true, 0, 100, 0));
    f.order(userOrder(2, at(14, 58), true, 9.9, 100));
    f.order(userOrder(2, at(14, 58, 1), true, 0, 0, CANCEL_ORDER));
    EXPECT_EQ(f.rows(), Rows{});
    // Moving the clock to 14:59 during the closing auction releases nothing.
    f.handler->triggerUserOrder(at(14, 59), false);  // closing auction: nothing happens
    EXPECT_EQ(f.rows(), Rows{});
    // One millisecond after 15:00, the handler refuses the cancel, accepts and then rejects the
    // market buy, and accepts the limit buy. The limit buy is left as the single entry in
    // buyOrders.
    f.handler->triggerUserOrder(at(15, 0, 0, 1), false);
    EXPECT_EQ(f.rows(),
              (Rows{"2:-2 0@0 In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. ",
                    "1:4 0@0", "1:-1 0@0 In mutualTrigger mode, market orders cannot be handled after the quote at 15:00. ",
                    "2:4 0@0"}));
    EXPECT_EQ(f.handler->buyOrders.size(), 1u);
    // A cancel effective from 15:00 is refused at once.
    f.order(userOrder(2, at(14, 59, 59, 990), true, 0, 0, CANCEL_ORDER));
    EXPECT_EQ(f.rows(), Rows{"2:-2 0@0 In mutualTrigger mode, user orders cannot be canceled after 15:00. "});
}

TYPED_TEST(TickHandlerBothExchanges, FindUserOrderAndMatchHonoursItsBound) {
    HandlerFixture<TypeParam> f("000001", 100);
    askLadder(f);
    f.order(userOrder(1, at(10, 0), true, 10.0, 100));
    // The cursor starts at the one parked order and is passed to findUserOrderAndMatch.
    auto cursor = f.handler->pendingOrders.begin();
    // A bound equal to the order's effective time of 10:00:00.100 leaves the order parked and
    // writes nothing.
    f.handler->findUserOrderAndMatch(1, at(10, 0, 0, 100), at(10, 1), cursor);
    f.handler->outTradeDetail();
    EXPECT_EQ(f.rows(), Rows{});
    EXPECT_EQ(f.handler->pendingOrders.size(), 1u);
    // With −1 in the same place, the order is accepted and fills 100 at 10.00. The cursor then
    // reaches the end of pendingOrders.
    f.handler->findUserOrderAndMatch(1, -1, at(10, 1), cursor);
    f.handler->outTradeDetail();
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:1 100@10"}));
    EXPECT_TRUE(cursor == f.handler->pendingOrders.end());
}

// XSHG best-price orders with protection: own side (9) and counterparty (10) take the better of
// their own price and the best price as a limit.
TEST(XSHGTickHandler, BestPriceOrdersWithProtectionBecomeLimits) {
    // bestAsk and bestBid set which exchange records are booked before the order. restingPrice
    // gives the price the open order must show, with 0 meaning nothing is left open.
    struct Case {
        const char* what;
        int type;
        bool isBuy;
        double price;
        long long bestAsk;  // 0: no asks
        long long bestBid;  // 0: no bids
        Rows expected;
        double restingPrice;  // 0: nothing rests
    };
    // Counterparty type 10 buys at the lower of its price and the best ask: 10.2 rests below an
    // ask of 10.30, and an ask of 10.10 fills at 10.1. Own-side type 9 buys at the lower of its
    // price and the best bid: 10.0 or 9.9. A type 9 sell keeps its higher 10.5, and a type 10 sell
    // with no bids is cancelled.
    const Case cases[] = {
        {"counterparty above the protection", 10, true, 10.2, 10300, 10000, Rows{"1:4 0@0"}, 10.2},
        {"counterparty within the protection", 10, true, 10.2, 10100, 10000, Rows{"1:4 0@0", "1:1 100@10.1"}, 0},
        {"own side below the protection", 9, true, 10.2, 10300, 10000, Rows{"1:4 0@0"}, 10.0},
        {"own side above the protection", 9, true, 9.9, 10300, 10000, Rows{"1:4 0@0"}, 9.9},
        {"own side of a sell", 9, false, 10.5, 10300, 10000, Rows{"1:4 0@0"}, 10.5},
        {"counterparty of a sell without bids", 10, false, 10.0, 10300, 0, Rows{"1:4 0@0", "1:2 100@0"}, 0},
    };
    for (const Case& c : cases) {
        HandlerFixture<XSHGStockTickHandler> f("600000");
        if (c.bestAsk) f.quote(orderRecord(at(9, 59), 1, false, c.bestAsk, 100));
        if (c.bestBid) f.quote(orderRecord(at(9, 59), 2, true, c.bestBid, 100));
        f.order(userOrder(1, at(10, 0), c.isBuy, c.price, 100, c.type));
        EXPECT_EQ(f.rows(), c.expected) << c.what;
        ConstantSP open = f.handler->getOpenOrders();
        ASSERT_EQ(open->rows(), c.restingPrice == 0 ? 0 : 1) << c.what;
        if (c.restingPrice != 0) EXPECT_DOUBLE_EQ(open->getColumn(3)->getDouble(0), c.restingPrice) << c.what;
    }
}

namespace tick_handler_test {

// A quantity of 2^62 and a LLONG_MIN time are each refused with a RuntimeException.
TYPED_TEST(TickHandlerBothExchanges, QuantitiesAndTimesOutOfRangeAreRefusedAndLevelSumsStayInRange) {
    HandlerFixture<TypeParam> f("000001");
    HqTickOrderInfo huge = orderRecord(at(9, 40), 1, false, 10000, 1LL << 62);
    EXPECT_THROW(f.quote(huge), RuntimeException);
    HqTickOrderInfo nullTime = orderRecord(LLONG_MIN, 2, false, 10000, 100);
    EXPECT_THROW(f.quote(nullTime), RuntimeException);
    // The largest quantities a record may carry add up without wrapping.
    f.quote(orderRecord(at(9, 40), 3, false, 10000, MAX_RECORD_QTY));
    f.quote(orderRecord(at(9, 40), 4, false, 10000, MAX_RECORD_QTY));
    f.order(userOrder(1, at(9, 41), true, 10.0, 100));
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0", "1:1 100@10"}));
}

TEST(XSHETickHandler, OrdersWithoutAPricingSideNeverFillUserOrders) {
    // An own-side-best sell with no asks, then a market buy of the user: nothing to fill at.
    HandlerFixture<XSHEStockTickHandler> f("000001");
    // This is an own-side-best sell (type 3) with price 0 and no asks to price it. The user's
    // market buy after it must not produce a row with status 1.
    f.quote(orderRecord(at(9, 40), 1, false, 0, 5000, 3));
    f.order(userOrder(1, at(9, 40, 1), true, 0.0, 300, 1));
    for (const std::string& row : f.rows()) EXPECT_EQ(row.find(":1 "), std::string::npos) << row;
    // A market sell with no bids hides nothing: a real ask of 10.00 is reachable.
    HandlerFixture<XSHEStockTickHandler> g("000002");
    // A market sell (type 1) with no bids is booked ahead of a real ask of 500 at 10.00. That ask
    // still fills the user's 500 in full.
    g.quote(orderRecord(at(9, 40), 1, false, 0, 100, 1));
    g.quote(orderRecord(at(9, 40), 2, false, 10000, 500));
    g.order(userOrder(1, at(9, 40, 1), true, 10.0, 500));
    EXPECT_EQ(g.rows(), (Rows{"1:4 0@0", "1:1 500@10"}));
}

}  // namespace tick_handler_test

}  // namespace mes_tick_handler_test
