// Order-level refusals of the tick handlers: every reject and cancel-reject row with its reason,
// written through the handlers' intake, their triggers and the base rules they share.
#include <gtest/gtest.h>

#include "TickHandlerTestFixture.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_reject_rows_test {

using namespace tick_handler_test;

namespace {

const std::string BAD_QTY = "The order qty does not match the requirements.";
const std::string BAD_PRICE = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
const std::string TRADING_HOURS = "User orders must be placed during trading hours.";
const std::string CANCEL_WINDOW = "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].";
const std::string NOT_FOUND = "The order to be canceled does not exist or has been fully traded.";
const std::string EMPTY_SYMBOL = "The symbol for the user order must not be empty.";

template <class Handler>
constexpr bool isXSHE() {
    return std::is_same_v<Handler, XSHEStockTickHandler>;
}

// The rows of an order refused when it is handled: XSHE writes the accepted row first.
template <class Handler>
Rows refusedWhenHandled(const std::string& reason) {
    Rows rows{"1:-1 0@0 " + reason};
    if (isXSHE<Handler>()) rows.insert(rows.begin(), "1:4 0@0");
    return rows;
}

}  // namespace

template <class Handler>
class RejectRows : public ::testing::Test {};
typedef ::testing::Types<XSHEStockTickHandler, XSHGStockTickHandler> BothHandlers;
TYPED_TEST_SUITE(RejectRows, BothHandlers);

// Board lots of ordinary stocks, bonds and the STAR market, and the price limits, as rows of
// orders handled on arrival.
TYPED_TEST(RejectRows, BoardLotsAndPriceLimits) {
    enum Venue { BOTH, XSHE_ONLY, XSHG_ONLY };
    struct Case {
        Venue venue;
        const char* symbol;
        bool isBuy;
        int type;
        long long qty;
        double price;
        std::string reason;  // empty: not refused
    };
    const Case cases[] = {
        // Ordinary stocks (XSHE main board, XSHG main board): buys in lots of 100, sells free.
        {XSHE_ONLY, "000001", true, 5, 150, 10.0, BAD_QTY},
        {XSHE_ONLY, "000001", false, 5, 150, 10.0, ""},
        {XSHE_ONLY, "000001", true, 5, 100, 10.0, ""},
        {XSHE_ONLY, "000001", true, 5, 0, 10.0, BAD_QTY},
        {XSHE_ONLY, "000001", false, 5, -100, 10.0, BAD_QTY},
        {XSHE_ONLY, "688001", true, 5, 201, 10.0, BAD_QTY},  // "68" is no STAR code on XSHE
        {XSHE_ONLY, "110001", true, 5, 20, 10.0, BAD_QTY},   // nor "11" a bond code
        {XSHG_ONLY, "600000", true, 5, 150, 10.0, BAD_QTY},
        {XSHG_ONLY, "600000", false, 5, 150, 10.0, ""},
        {XSHG_ONLY, "600000", true, 5, 200, 10.0, ""},
        {XSHG_ONLY, "123001", true, 5, 20, 10.0, BAD_QTY},
        // Bonds: both sides in tens.
        {XSHE_ONLY, "123001", true, 5, 15, 10.0, BAD_QTY},
        {XSHE_ONLY, "123001", false, 5, 15, 10.0, BAD_QTY},
        {XSHE_ONLY, "123001", true, 5, 20, 10.0, ""},
        {XSHE_ONLY, "123001", false, 5, 20, 10.0, ""},
        {XSHG_ONLY, "110001", true, 5, 15, 10.0, BAD_QTY},
        {XSHG_ONLY, "110001", false, 5, 25, 10.0, BAD_QTY},
        {XSHG_ONLY, "110001", true, 5, 20, 10.0, ""},
        // STAR market: at least 200, at most 100000 for limit and 50000 for market orders.
        {XSHG_ONLY, "688001", true, 5, 199, 10.0, BAD_QTY},
        {XSHG_ONLY, "688001", false, 5, 199, 10.0, BAD_QTY},
        {XSHG_ONLY, "688001", true, 5, 200, 10.0, ""},
        {XSHG_ONLY, "688001", true, 5, 201, 10.0, ""},
        {XSHG_ONLY, "688001", true, 5, 100000, 10.0, ""},
        {XSHG_ONLY, "688001", true, 5, 100001, 10.0, BAD_QTY},
        {XSHG_ONLY, "688001", true, 0, 50000, 0.0, ""},
        {XSHG_ONLY, "688001", true, 0, 50001, 0.0, BAD_QTY},
        // Price limits 9.000 to 11.000, ends included; market orders are not priced.
        {BOTH, "000001", true, 5, 100, 11.01, BAD_PRICE},
        {BOTH, "000001", true, 5, 100, 11.0, ""},
        {BOTH, "000001", false, 5, 100, 8.99, BAD_PRICE},
        {BOTH, "000001", false, 5, 100, 9.0, ""},
        {BOTH, "000001", true, 1, 100, 11.5, ""},
    };
    for (const Case& c : cases) {
        if ((c.venue == XSHE_ONLY && !isXSHE<TypeParam>()) || (c.venue == XSHG_ONLY && isXSHE<TypeParam>())) continue;
        HandlerFixture<TypeParam> f(c.symbol);
        askLadder(f);
        f.quote(orderRecord(at(9, 59), 9, true, 9950, 120));
        f.handler->upLimitPrice = 11000;
        f.handler->downLimitPrice = 9000;
        f.rows();
        f.order(userOrder(1, at(10, 0), c.isBuy, c.price, c.qty, c.type));
        Rows rows = f.rows();
        const std::string label = std::string(c.symbol) + " qty " + std::to_string(c.qty) + " price " +
                                  std::to_string(c.price) + " type " + std::to_string(c.type);
        if (!c.reason.empty()) {
            EXPECT_EQ(rows, refusedWhenHandled<TypeParam>(c.reason)) << label;
        } else {
            ASSERT_FALSE(rows.empty()) << label;
            EXPECT_EQ(rows[0], "1:4 0@0") << label;
            for (const std::string& row : rows) EXPECT_EQ(row.find(":-1 "), std::string::npos) << label << ": " << row;
        }
    }
}

// Day bars lift the upper bounds of the STAR market; the lower bound stays.
TEST(RejectRowsXSHG, DayBarsLiftTheSTARUpperBounds) {
    struct Case {
        int type;
        long long qty;
        std::string reason;
    } cases[] = {{5, 100001, ""}, {0, 50001, ""}, {5, 199, BAD_QTY}};
    for (const Case& c : cases) {
        HandlerFixture<XSHGStockTickHandler> f("688001");
        f.config.dataType = 5;
        UserOrderInfo o = userOrder(1, at(10, 0), true, 10.0, c.qty, c.type);
        o.effectiveTime = o.time;
        EXPECT_EQ(f.handler->isValidUserOrder(o), c.reason) << c.type << " " << c.qty;
    }
}

// Trading hours: at intake with latency -1 by the order's own time; when handled, by its
// effective time and, for an order older than the last record, by that record's time too.
TYPED_TEST(RejectRows, TradingHours) {
    struct Case {
        const char* what;
        int latency;
        UserOrderInfo order;
        HqTickOrderInfo later;  // a record after the order (time 0: none)
        Rows expected;
    };
    const Rows lateLimit = {"1:4 0@0", "1:-1 0@0 " + TRADING_HOURS};
    const Case cases[] = {
        {"own time 09:15:00.000", NO_LATENCY_MODEL, userOrder(1, at(9, 15), true, 10.0, 100), HqTickOrderInfo(),
         lateLimit},
        {"own time 15:00:00.000", NO_LATENCY_MODEL, userOrder(1, at(15, 0), true, 10.0, 100), HqTickOrderInfo(),
         lateLimit},
        {"own time 08:00", NO_LATENCY_MODEL, userOrder(1, at(8, 0), false, 10.0, 100), HqTickOrderInfo(), lateLimit},
        {"a cancel at 15:00:00.000", NO_LATENCY_MODEL, userOrder(1, at(15, 0), true, 0, 0, CANCEL_ORDER),
         HqTickOrderInfo(), Rows{"1:-2 0@0 " + TRADING_HOURS}},
        {"a cancel at 09:15:00.000", NO_LATENCY_MODEL, userOrder(1, at(9, 15), true, 0, 0, CANCEL_ORDER),
         HqTickOrderInfo(), Rows{"1:-2 0@0 " + TRADING_HOURS}},
        {"own time 14:59:59.999 is taken", NO_LATENCY_MODEL, userOrder(1, at(14, 59, 59, 999), true, 9.0, 100),
         HqTickOrderInfo(), Rows{"1:4 0@0"}},
        // Effective at 15:00:00.050: parked, then refused by the first record after the close.
        {"latency carries it past the close", 100, userOrder(1, at(14, 59, 59, 950), true, 9.0, 100),
         orderRecord(at(15, 0, 1), 4, true, 9900, 100), lateLimit},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001", c.latency);
        askLadder(f);
        f.rows();
        f.order(c.order);
        if (c.later.time != 0) f.quote(c.later);
        EXPECT_EQ(f.rows(), c.expected) << c.what;
        EXPECT_TRUE(f.handler->pendingOrders.empty()) << c.what;
    }
}

TYPED_TEST(RejectRows, TradingHoursOfTheLastRecordAndTheModesThatSkipThem) {
    struct Case {
        const char* what;
        bool mutualTrigger;
        bool dayData;
        long long lastQuoteTime;
        std::string reason;
    } cases[] = {
        {"older than a record after the close", false, false, at(15, 0), TRADING_HOURS},
        {"older than a record in trading hours", false, false, at(14, 59, 59), ""},
        {"mutual trigger", true, false, at(15, 0), ""},
        {"day data", false, true, at(15, 0), ""},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001");
        f.extra.mutualTrigger = c.mutualTrigger;
        f.handler->isDayData = c.dayData;
        f.handler->lastQuoteTime = c.lastQuoteTime;
        UserOrderInfo o = userOrder(1, at(14, 58), true, 10.0, 100);
        o.effectiveTime = o.time;
        EXPECT_EQ(f.handler->isValidUserOrder(o), c.reason) << c.what;
        o.effectiveTime = at(15, 0);  // outside, but the modes skip the rule
        if (c.mutualTrigger || c.dayData) EXPECT_EQ(f.handler->isValidUserOrder(o), "") << c.what;
    }
}

// Cancel windows [09:20, 09:25] and [14:57, 15:00], ends included, for a cancel taken at once
// (latency -1) of an order that does not exist.
TYPED_TEST(RejectRows, CancelWindows) {
    struct Case {
        long long lastRecord;
        long long cancelTime;
        std::string reason;
    } cases[] = {
        {at(9, 16), at(9, 19, 59, 999), NOT_FOUND},
        {at(9, 16), at(9, 20), CANCEL_WINDOW},
        {at(9, 16), at(9, 22), CANCEL_WINDOW},
        {at(9, 16), at(9, 25), CANCEL_WINDOW},
        {at(9, 16), at(9, 25, 0, 1), NOT_FOUND},
        {at(10, 0), at(14, 56, 59, 999), NOT_FOUND},
        {at(10, 0), at(14, 57), CANCEL_WINDOW},
        {at(10, 0), at(14, 59, 59, 999), CANCEL_WINDOW},
        // A request older than the last record meets the window that record lies in.
        {at(9, 21), at(9, 19), CANCEL_WINDOW},
        {at(9, 26), at(9, 19), NOT_FOUND},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001");
        f.quote(orderRecord(c.lastRecord, 1, false, 10000, 100));
        f.rows();
        f.order(userOrder(7, c.cancelTime, false, 0, 0, CANCEL_ORDER));
        EXPECT_EQ(f.rows(), Rows{"7:-2 0@0 " + c.reason}) << c.cancelTime % 86400000;
        // A refused cancel is written as a buy of nothing.
        const int last = f.details->rows() - 1;
        EXPECT_EQ(f.details->getColumn(2)->getInt(last), 1);
        EXPECT_EQ(f.details->getColumn(5)->getLong(last), 0);
    }
}

TYPED_TEST(RejectRows, CancelWindowsDoNotApplyInMutualTriggerModeOrToDayData) {
    for (int mode = 0; mode < 2; ++mode) {
        HandlerFixture<TypeParam> f("000001");
        f.extra.mutualTrigger = mode == 0;
        f.handler->isDayData = mode == 1;
        UserOrderInfo cancel = userOrder(7, at(9, 22), false, 0, 0, CANCEL_ORDER);
        cancel.effectiveTime = cancel.time;
        f.handler->cancelUserOrder(cancel, cancel.time, false);
        f.handler->outTradeDetail();
        EXPECT_EQ(f.rows(), Rows{"7:-2 0@0 " + NOT_FOUND}) << mode;
    }
}

// A cancel of a pending order: refused unless it is later than the order.
TYPED_TEST(RejectRows, CancelOfAPendingOrder) {
    struct Case {
        long long cancelTime;
        Rows expected;
    } cases[] = {
        {at(9, 25, 1), Rows{"1:-2 0@0 The cancelation of an order must be made later than the order time."}},
        {at(9, 26), Rows{"1:4 0@0", "1:2 100@0"}},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001");
        f.quote(orderRecord(at(9, 25), 1, false, 10000, 100));
        f.order(userOrder(1, at(9, 25, 1), true, 10.0, 100));  // opening auction: parked
        ASSERT_EQ(f.handler->pendingOrders.size(), 1u);
        f.order(userOrder(1, c.cancelTime, true, 0, 0, CANCEL_ORDER));
        EXPECT_EQ(f.rows(), c.expected) << c.cancelTime % 86400000;
    }
}

// The refusals of the intake itself.
TYPED_TEST(RejectRows, IntakeRefusals) {
    struct Case {
        const char* what;
        const char* symbol;
        bool mutualTrigger;
        long long latestQuoteTime;  // the engine's clock in mutual-trigger mode
        UserOrderInfo order;
        Rows expected;
    };
    const Case cases[] = {
        {"order for the empty symbol", "", false, 0, userOrder(1, at(10, 0), true, 10.0, 100),
         Rows{"1:4 0@0", "1:-1 0@0 " + EMPTY_SYMBOL}},
        {"cancel for the empty symbol", "", false, 0, userOrder(1, at(10, 0), true, 0, 0, CANCEL_ORDER),
         Rows{"1:-2 0@0 " + EMPTY_SYMBOL}},
        {"mutual trigger, effective at 15:00:00.000", "000001", true, at(10, 0),
         userOrder(1, at(14, 59, 59, 990), true, 10.0, 100),
         Rows{"1:4 0@0", "1:-1 0@0 In mutualTrigger mode, user orders cannot be placed after 15:00. "}},
        {"mutual trigger, placed after the quote at 15:00", "000001", true, at(15, 0),
         userOrder(1, at(14, 59), true, 10.0, 100),
         Rows{"1:4 0@0", "1:-1 0@0 In mutualTrigger mode, user orders cannot be placed after the quote at 15:00. "}},
        {"mutual trigger, cancel effective at 15:00:00.000", "000001", true, at(10, 0),
         userOrder(1, at(14, 59, 59, 990), true, 0, 0, CANCEL_ORDER),
         Rows{"1:-2 0@0 In mutualTrigger mode, user orders cannot be canceled after 15:00. "}},
        {"mutual trigger, cancel after the quote at 15:00", "000001", true, at(15, 0),
         userOrder(1, at(14, 59), true, 0, 0, CANCEL_ORDER),
         Rows{"1:-2 0@0 In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. "}},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f(c.symbol, 10);
        f.extra.mutualTrigger = c.mutualTrigger;
        askLadder(f);
        f.extra.latestQuoteTime = c.latestQuoteTime;
        f.rows();
        f.order(c.order);
        EXPECT_EQ(f.rows(), c.expected) << c.what;
        EXPECT_TRUE(f.handler->pendingOrders.empty() && f.handler->pendingCancels.empty()) << c.what;
    }
}

// XSHG refuses to handle an order before any record of its symbol.
TEST(RejectRowsXSHG, NoQuotesBeforeTheOrder) {
    HandlerFixture<XSHGStockTickHandler> f("600000");
    UserOrderInfo o = userOrder(1, at(10, 0), true, 10.0, 100);
    o.effectiveTime = o.time;
    f.handler->handleUserOrder(f.handler->bookSnapshot, o, at(10, 0));
    f.handler->outTradeDetail();
    EXPECT_EQ(f.rows(), (Rows{"1:4 0@0",
                              "1:-1 0@0 There are no available quotes earlier than the user order time when "
                              "dataType is 0 or 1."}));
}

// Pending orders met by the first record from 15:00: market types refused, the others
// validated once more, limit orders rested for the closing auction.
TYPED_TEST(RejectRows, PendingOrdersAfterTheClose) {
    struct Case {
        UserOrderInfo order;
        Rows expected;
        size_t resting;
    };
    const Case cases[] = {
        {userOrder(1, at(14, 59, 59, 800), true, 0, 100, 1),
         Rows{"1:-1 0@0 after market close, market order is not allowed. "}, 0},
        {userOrder(1, at(14, 59, 59, 800), true, 9.9, 150), Rows{"1:4 0@0", "1:-1 0@0 " + BAD_QTY}, 0},
        {userOrder(1, at(14, 59, 59, 800), true, 12.0, 100), Rows{"1:4 0@0", "1:-1 0@0 " + BAD_PRICE}, 0},
        {userOrder(1, at(14, 59, 59, 800), true, 9.9, 100), Rows{}, 1},
    };
    for (const Case& c : cases) {
        HandlerFixture<TypeParam> f("000001", 100);
        askLadder(f);
        f.handler->upLimitPrice = 11000;
        f.order(c.order);
        EXPECT_EQ(f.rows(), Rows{});
        f.quote(orderRecord(at(15, 0), 4, true, 9800, 100));
        EXPECT_EQ(f.rows(), c.expected) << c.order.qty;
        EXPECT_EQ(f.handler->buyOrders.size(), c.resting) << c.order.qty;
    }
}

// Fill or kill: fills whole, or is cancelled whole; with no counter side it is a five-level
// order that finds nothing.
TEST(RejectRowsXSHE, FillOrKill) {
    struct Case {
        const char* what;
        bool withAsks;
        long long qty;
        Rows expected;
    } cases[] = {
        {"no asks", false, 100, Rows{"1:4 0@0", "1:2 100@0"}},
        {"more than the book holds", true, 1700, Rows{"1:4 0@0", "1:2 1700@0"}},
        {"exactly the book", true, 1600, Rows{"1:4 0@0", "1:0 300@10", "1:0 800@10.05", "1:1 500@10.1"}},
    };
    for (const Case& c : cases) {
        HandlerFixture<XSHEStockTickHandler> f("000001");
        if (c.withAsks) askLadder(f);
        f.quote(orderRecord(at(9, 59), 9, true, 9950, 100));
        f.rows();
        f.order(userOrder(1, at(10, 0), true, 0, c.qty, 4));
        EXPECT_EQ(f.rows(), c.expected) << c.what;
        EXPECT_TRUE(f.handler->buyOrders.empty()) << c.what;
    }
}

// Types the exchange cannot match are refused at intake, also when the order would wait.
TYPED_TEST(RejectRows, UnsupportedTypesAreRefusedAtIntake) {
    const std::vector<int> types = isXSHE<TypeParam>() ? std::vector<int>{7, 8, 9, 10, 11, -1}
                                                        : std::vector<int>{4, 11, -1};
    for (int latency : {NO_LATENCY_MODEL, 100}) {
        for (int type : types) {
            HandlerFixture<TypeParam> f("000001", latency);
            askLadder(f);
            f.rows();
            f.order(userOrder(1, at(10, 0), true, 10.05, 100, type));
            EXPECT_EQ(f.rows(), Rows{"1:-1 0@0 appendMsg:: UserOrder wrong order Type" + std::to_string(type)})
                << latency << " " << type;
            EXPECT_TRUE(f.handler->pendingOrders.empty());
            f.quote(orderRecord(at(10, 1), 4, true, 10000, 100));  // market data goes on
            EXPECT_EQ(f.handler->book.bestBid, 10000);
        }
    }
}

// ---------------------------------------------------------------- market-data failures

// A snapshot row the output table refuses stops the record before it changes the book; the
// next record tries the same row again.
TYPED_TEST(RejectRows, RefusedSnapshotRowStopsTheRecordBeforeTheBook) {
    Config config;
    config.snapshotOutputOn = true;
    config.outputInterval = 1000;
    config.depth = 2;
    ExtraType::MESExtraConfig extra;
    OutputTableList tables;
    std::vector<ConstantSP> columns;
    for (DATA_TYPE t : {DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_LONG})
        columns.push_back(Util::createVector(t, 0, 4));
    // Plain columns where the book levels go: the handler's array rows do not fit.
    for (DATA_TYPE t : {DT_DOUBLE, DT_LONG, DT_DOUBLE, DT_LONG}) columns.push_back(Util::createVector(t, 0, 4));
    for (int i = 0; i < 3; ++i) columns.push_back(Util::createVector(DT_DOUBLE, 0, 4));
    tables.snapshotTable = Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES, columns);
    std::unique_ptr<TypeParam> h;
    if constexpr (isXSHE<TypeParam>())
        h = std::make_unique<TypeParam>("000001", "XSHE", &config, tables, 0, extra);
    else
        h = std::make_unique<TypeParam>("000001", "XSHG", &config, tables, extra);
    HqTickOrderInfo first = orderRecord(at(9, 31), 1, false, 10000, 300);
    h->insertQuote(first);
    const long long due = h->nextSnapshotTime;
    for (long long no : {2, 3}) {
        HqTickOrderInfo r = orderRecord(at(9, 31, 5), no, true, 9990, 100);
        try {
            h->insertQuote(r);
            FAIL() << "no exception";
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("append snapshot Table Fail for ", 0), 0u) << e.what();
        }
        EXPECT_EQ(h->book.findOrder(no), -1);
        EXPECT_EQ(h->nextSnapshotTime, due);
        EXPECT_EQ(h->lastQuoteTime, at(9, 31));
    }
    EXPECT_EQ(tables.snapshotTable->rows(), 0);
}

}  // namespace mes_reject_rows_test
