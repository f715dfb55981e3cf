// Order messages against their field sets, and the order records built from them.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "AnyVector.h"
#include "BacktestEngineConstants.h"
#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Scalar.h"
#include "Table.h"
#include "UserOrderCheck.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_user_order_test {

using namespace qrn::testing;

// Wraps the given values as one AnyVector, the tuple form of a user order message.
ConstantSP tuple(std::vector<ConstantSP> items) { return new AnyVector(std::move(items), false); }

// A single stock order as six scalars in field order: symbol, timestamp, order type, price,
// quantity and direction. The price can be swapped to test its category.
std::vector<ConstantSP> stockOrder(ConstantSP price = doubleScalar(10.5)) {
    return {stringScalar("600000.XSHG"), intScalar(1000, DT_TIMESTAMP), intScalar(5), price,
            intScalar(100, DT_LONG), intScalar(1)};
}

// Runs the stock order check with no defaults and returns its exception text, or "no exception". n
// starts at -1, and rows receives whatever the check left in it.
std::string checkStock(const ConstantSP& message, int* rows = nullptr) {
    int n = -1;
    std::string outcome = messageOf([&] {
        checkUserOrderInfo(message, stockOrderFieldsMessage, stockOrderEnums, stockOrderCategories, {}, n);
    });
    if (rows) *rows = n;
    return outcome;
}

// A tuple of scalars is one row, and an INT price scalar still passes in a tuple.
TEST(UserOrderCheck, StockMessagesAsTuplesAndTables) {
    int rows = 0;
    EXPECT_EQ(checkStock(tuple(stockOrder()), &rows), "no exception");
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(checkStock(tuple(stockOrder(intScalar(10)))), "no exception");

    std::vector<ConstantSP> five = stockOrder();
    five.pop_back();
    // Five of the six fields give the fixed stock fields message.
    EXPECT_EQ(checkStock(tuple(five)), stockOrderFieldsMessage);

    std::vector<std::string> names{"symbol", "timestamp", "orderType", "price", "orderQty", "direction"};
    std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT};
    // A one-row table with the expected column types passes and counts 1 row.
    EXPECT_EQ(checkStock(Util::createTable(names, types, 1, 1), &rows), "no exception");
    EXPECT_EQ(rows, 1);
    // The same INT price that passes as a tuple scalar fails as a table column: the check names
    // column 3 and both categories.
    types[3] = DT_INT;
    EXPECT_EQ(checkStock(Util::createTable(names, types, 2, 2)),
              "[PLUGIN::BACKTEST] Invalid type of column 3 in user order info, should be FLOATING category, but the "
              "real category is INTEGRAL.");

    // The fields have lengths 3, 1 and 2, and field 2 has the wrong category too. Only the length
    // message is reported.
    std::vector<ConstantSP> uneven = stockOrder(doubleVector({1, 2}));
    uneven[0] = stringVector({"A", "B", "C"});
    uneven[2] = stringScalar("wrong category too");
    EXPECT_EQ(checkStock(tuple(uneven)),
              "[PLUGIN::BACKTEST] Invalid user order info, all fields should have the same length.");

    std::vector<ConstantSP> vectors{stringVector({"A", "B"}), intVector({1, 2}, DT_TIMESTAMP), intVector({5, 5}),
                                    doubleVector({1, 2}),     intVector({100, 200}, DT_LONG),   intVector({1, 2})};
    // Invoked at once, so the row count check sits next to the call that sets n. Length-2 vectors
    // give n == 2.
    auto result = [&] {
        int n = 0;
        auto r = checkUserOrderInfo(tuple(vectors), stockOrderFieldsMessage, stockOrderEnums, stockOrderCategories,
                                    {}, n);
        EXPECT_EQ(n, 2);
        return r;
    }();
    // The result maps field ids to columns: the second quantity is 200, and a stock order has no
    // symbol source entry.
    EXPECT_EQ(result.at(ORDER_QTY)->getLong(1), 200);
    EXPECT_EQ(result.count(ORDER_SYMBOL_SOURCE), 0u);
}

TEST(UserOrderCheck, BondDefaultsAndVoidPositions) {
    // Only field 9 has a default, an INT 0.
    std::unordered_map<int, ConstantSP> defaults{{9, intScalar(0)}};
    // A bond order as eleven fields, with the field at voidAt replaced by Void to stand for an
    // absent value.
    auto bond = [](int voidAt) {
        std::vector<ConstantSP> items{stringScalar("b"),     intScalar(1, DT_TIMESTAMP), intScalar(1),
                                      doubleScalar(2),       doubleScalar(100),          intScalar(10, DT_LONG),
                                      doubleScalar(101),     intScalar(10, DT_LONG),     intScalar(1),
                                      intScalar(7, DT_LONG), stringScalar("c")};
        items[voidAt] = new Void();
        return tuple(items);
    };
    int rows = 0;
    // Void at field 9 takes its default, so ORDER_ID comes out as an INT 0.
    auto result = checkUserOrderInfo(bond(9), bondOrderFieldsMessage, bondOrderEnums, bondOrderCategories, defaults,
                                     rows);
    EXPECT_EQ(result.at(ORDER_ID)->getType(), DT_INT);
    EXPECT_EQ(result.at(ORDER_ID)->getInt(), 0);
    // settlType given as DOUBLE passes in a tuple.
    EXPECT_EQ(messageOf([&] {
                  // Field 5 has no default, so Void there fails as category NOTHING where INTEGRAL
                  // is required.
                  checkUserOrderInfo(bond(5), bondOrderFieldsMessage, bondOrderEnums, bondOrderCategories, defaults,
                                     rows);
              }),
              "[PLUGIN::BACKTEST] Invalid type of column 5 in user order info, should be INTEGRAL category, but the "
              "real category is NOTHING.");
    // The table is built from the bond column names and types with column 3 set to DOUBLE. It
    // fails as FLOATING against INTEGRAL, although the tuple's double in that field passed.
    std::vector<std::string> names(11);
    for (int i = 0; i < 11; ++i) names[i] = simBondUserOrderColNames[i];
    std::vector<DATA_TYPE> types = simBondUserOrderColTypes;
    types[3] = DT_DOUBLE;
    EXPECT_EQ(messageOf([&] {
                  checkUserOrderInfo(Util::createTable(names, types, 1, 1), bondOrderFieldsMessage, bondOrderEnums,
                                     bondOrderCategories, defaults, rows);
              }),
              "[PLUGIN::BACKTEST] Invalid type of column 3 in user order info, should be INTEGRAL category, but the "
              "real category is FLOATING.");
}

TEST(GeneralOrderInfo, DefaultsAndLegs) {
    GeneralOrderInfo order;
    order.symbol = "A";
    // A copied order keeps the defaults: -1 ids and offset flag, LONG_NULL times and ids, status 4
    // on both the order and its ask side, and cancelOnBidSide set.
    GeneralOrderInfo copy = order;
    EXPECT_EQ(copy.matchOrderId, -1);
    EXPECT_EQ(copy.tradeSeqNum, LONG_NULL);
    EXPECT_EQ(copy.expireTime, LONG_NULL);
    EXPECT_EQ(copy.motherOrderId, LONG_NULL);
    EXPECT_EQ(copy.bidOrderId, -1);
    EXPECT_EQ(copy.askOrderStatus, 4);
    EXPECT_EQ(copy.bidOffsetFlag, -1);
    EXPECT_EQ(copy.status, 4);
    EXPECT_TRUE(copy.cancelOnBidSide);
    EXPECT_EQ(copy.symbol, "A");

    long long counter = 41;
    // counter is taken by reference, used as the order id, then incremented: 41 goes to the bid
    // and 42 to the ask, leaving 43.
    GeneralOrderInfo bid = constructOrder(counter, "IO", 1000, 8, 3, 4.5, 1, "lbl", "acc");
    GeneralOrderInfo ask = constructOrder(counter, "IO", 1000, 8, 3, 4.6, 2, "lbl", "acc");
    EXPECT_EQ(bid.orderId, 41);
    EXPECT_EQ(ask.orderId, 42);
    EXPECT_EQ(counter, 43);
    EXPECT_EQ(bid.updateTime, 1000);
    EXPECT_EQ(ask.price, 4.6);
    EXPECT_EQ(bid.label, "lbl");
    EXPECT_EQ(bid.account, "acc");
    EXPECT_EQ(bid.matchOrderId, -1);
}

TEST(GeneralOrderInfo, FoldsLegsIntoTheirQuote) {
    struct Step {
        int direction;
        int status;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int expected;
    } cases[] = {
        {"bid filled, ask cancelled", {{1, 1}, {2, 2}}, 1},
        {"both cancelled", {{1, 2}, {4, 2}}, 2},
        {"both rejected", {{3, -1}, {2, -1}}, -1},
        {"bid filled, ask open", {{1, 1}}, 0},
        {"ask cancel rejected", {{1, 1}, {2, -2}}, -2},
        {"bid cancel rejected first", {{1, -2}, {2, 1}}, -2},
        {"bid cancelled, ask open", {{1, 2}}, -99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GeneralOrderInfo quote;
        quote.status = -99;
        quote.direction = -1;
        for (const Step& s : c.steps) {
            GeneralOrderInfo leg;
            leg.direction = s.direction;
            leg.status = s.status;
            leg.tradeQty = 7;
            leg.cancelQty = 3.9;
            leg.seqNum = 11;
            leg.tradeSeqNum = 12;
            // Every leg also copies its seqNum and tradeSeqNum into the quote, so 11 and 12 hold
            // after any case.
            foldBilateralOrderStatus(quote, leg);
        }
        EXPECT_EQ(quote.status, c.expected);
        EXPECT_EQ(quote.seqNum, 11);
        EXPECT_EQ(quote.tradeSeqNum, 12);
    }
    GeneralOrderInfo quote;
    GeneralOrderInfo leg;
    leg.direction = 3;
    leg.status = 2;
    leg.cancelQty = 3.9;
    // Direction 3 writes the bid side and direction 4 the ask side. With tradeQty left at its
    // default and cancelQty 3.9, bidTradeVolume is expected to be 3.
    foldBilateralOrderStatus(quote, leg);
    EXPECT_EQ(quote.bidTradeVolume, 3);
    EXPECT_EQ(quote.bidOrderStatus, 2);
    leg.direction = 4;
    leg.status = 0;
    leg.tradeQty = 5;
    foldBilateralOrderStatus(quote, leg);
    EXPECT_EQ(quote.askTradeVolume, 5);
}

TEST(UserOrderCheck, OrderTypeReadsAsAnInteger) {
    OrderType type{};
    std::vector<ArgField> fields{ArgField{"orderType", DT_INT, DF_SCALAR, NOTHING}};
    // An INT scalar read through the stream into OrderType keeps its numeric value 5.
    IArgStream stream({intScalar(5)}, fields, {1, 1});
    stream >> type;
    EXPECT_EQ(static_cast<int>(type), 5);
}

}  // namespace backtest_user_order_test
}  // namespace qrn::BacktestPlugin
