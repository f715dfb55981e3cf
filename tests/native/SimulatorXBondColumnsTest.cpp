// Column resolution of the XBond quote and user-order tables.
#include <gtest/gtest.h>

#include "SimulatorPlugin.h"
#include "SimulatorTestTables.h"
#include "XBond/XSHEXBondSnapshotEngine.h"

namespace qrn::MatchingEnginePlugin {
namespace simulator_x_bond_columns_test {

using namespace qrn::testing;
using namespace qrn::testing::sim;

// Tests how the simulator plugin finds XBond quote and user-order columns, which malformed
// arguments it rejects, and how createMatchEngine builds and feeds a bond snapshot engine.
// xbondArgs builds seven arguments: kind, exchange, config, dummy quote table, its column map,
// dummy order table and its column map. The factory tests append an order-details table from
// xbondOrderDetails as an eighth argument. The first test calls getXBondSnapshotTableIndex
// directly and the last calls setIndexAndCheckColumnTupleType directly. An array type id here is
// ARRAY_TYPE_BASE plus the element type.
const DATA_TYPE DOUBLE_ARRAY = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE);
const DATA_TYPE LONG_ARRAY = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG);
const DATA_TYPE INT_ARRAY = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT);

// Any type at or above ARRAY_TYPE_BASE, such as the three constants above, becomes an array-vector
// column, and every other type becomes a plain vector.
TableSP quoteTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    std::vector<ConstantSP> cols;
    for (DATA_TYPE t : types)
        cols.push_back(t >= ARRAY_TYPE_BASE ? Util::createArrayVector(t) : Util::createVector(t, 0, 1));
    return Util::createTable(names, cols);
}

// Yield-mode quote columns: "yield" serves as the trade column and as the yield slot.
const std::vector<std::string> YIELD_QUOTES{"symbol",        "symbolSource",   "timestamp",    "bidYield",
                                            "bidMDEntrySize", "bidSettlType",  "askYield",     "askMDEntrySize",
                                            "askSettlType",  "yield",          "tradeQty",     "settlType",
                                            "extra1",        "extra2",         "extra3"};
// The types line up with YIELD_QUOTES by position: the yields and "yield" are double arrays, sizes
// are long arrays, settle types are int arrays, and the three extras are plain ints.
const std::vector<DATA_TYPE> YIELD_QUOTE_TYPES{DT_STRING,    DT_STRING,  DT_TIMESTAMP, DOUBLE_ARRAY, LONG_ARRAY,
                                               INT_ARRAY,    DOUBLE_ARRAY, LONG_ARRAY, INT_ARRAY,    DOUBLE_ARRAY,
                                               LONG_ARRAY,   INT_ARRAY,  DT_INT,       DT_INT,       DT_INT};
// Positions count from 0, so bidYield is 6 and channel is 10, which is what the index test
// expects.
const std::vector<std::string> YIELD_ORDERS{"symbol", "timestamp", "orderType", "direction", "orderId", "settlType",
                                            "bidYield", "bidQty", "askYield", "askQty", "channel"};
// These types line up with YIELD_ORDERS by position.
const std::vector<DATA_TYPE> ORDER_TYPES{DT_STRING, DT_TIMESTAMP, DT_INT,  DT_INT,  DT_LONG, DT_INT,
                                         DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_LONG, DT_STRING};

// The config sets xbondPriceMode to 0, which the index test mirrors with a false flag. Positions 3
// to 6 are the ones the refusal cases overwrite.
std::vector<ConstantSP> xbondArgs(const std::string& exchange) {
    return {stringScalar("xbond"),
            stringScalar(exchange),
            configDict({{"dataType", 3}, {"xbondPriceMode", 0}}),
            quoteTable(YIELD_QUOTES, YIELD_QUOTE_TYPES),
            identityMap(YIELD_QUOTES),
            emptyTable(YIELD_ORDERS, ORDER_TYPES),
            identityMap(YIELD_ORDERS)};
}

// XBond rows carry a yield column, and on CFFEX a counterparty column.
TableSP xbondOrderDetails(bool cffex) {
    // Starts from the shared order-details layout and appends to it, so the added columns come
    // after the common ones.
    std::vector<std::string> names = orderDetailsNames();
    std::vector<DATA_TYPE> types = orderDetailsTypes();
    names.push_back("yield");
    types.push_back(DT_DOUBLE);
    if (cffex) {
        names.push_back("counterparty");
        types.push_back(DT_STRING);
    }
    return emptyTable(names, types);
}

// With price mode off, the "yield" column at position 9 is expected to serve as both the trade
// price and the yield.
TEST(SimulatorXBondColumns, YieldModeSharesTheYieldColumn) {
    std::vector<ConstantSP> args = xbondArgs("XSHE");
    EngineArgument argument;
    argument.exchange = "XSHE";
    argument.config.xbondPriceMode = false;
    std::vector<std::string> quoteNames, orderNames;
    XBondSnapshotQuoteTableExtraIndex q;
    XBondUserOrderTableIndex o;
    MatchingEngineSimulatorPlugin::getInstance()->getXBondSnapshotTableIndex(quoteNames, orderNames, q, o, args,
                                                                             argument.config, argument);
    EXPECT_EQ(q.tradePrice, 9);
    EXPECT_EQ(q.yield, 9);
    EXPECT_EQ(q.bidParty, -1);  // only CFFEX has party columns
    EXPECT_EQ(q.askPrice, 6);
    EXPECT_EQ(o.bidPrice, 6);
    EXPECT_EQ(o.channel, 10);
    // Asserting the size first means front() and back() are never called on an empty vector. The
    // quote columns come back renamed col0 to col14, one per column.
    ASSERT_EQ(quoteNames.size(), 15u);
    EXPECT_EQ(quoteNames.front(), "col0");
    EXPECT_EQ(quoteNames.back(), "col14");
    EXPECT_EQ(orderNames.size(), 11u);
}

// Each case starts from valid arguments plus a details table and applies one edit. It then expects
// an IllegalArgumentException from createMatchEngine with the exact message. The CFFEX case edits
// nothing: it fails because the shared quote table has no bidParty column.
TEST(SimulatorXBondColumns, Refusals) {
    struct Case {
        const char* label;
        std::function<void(std::vector<ConstantSP>&)> edit;
        std::string exchange;
        std::string message;
    } cases[] = {
        {"quote table", [](auto& a) { a[3] = intScalar(1); }, "XSHE", "dummyQuoteTable must be a table object."},
        {"quote map", [](auto& a) { a[4] = intScalar(1); }, "XSHE", "quotationColMap must be a dictionary."},
        {"quote map types", [](auto& a) { a[4] = configDict({}); }, "XSHE",
         "quotationColMap must be a dictionary with string key and string value."},
        {"order table", [](auto& a) { a[5] = identityMap({"x"}); }, "XSHE",
         "dummyUserOrderTable must be a table object."},
        {"order map", [](auto& a) { a[6] = intScalar(1); }, "XSHE", "userOrderColMap must be a dictionary."},
        {"order map types", [](auto& a) { a[6] = configDict({}); }, "XSHE",
         "userOrderColMap must be a dictionary with string key and string value."},
        {"CFFEX parties missing", [](auto&) {}, "CFFEX",
         "The column bidParty that XBond snapshot maps to bidParty is not in the dummy table."},
    };
    for (auto& c : cases) {
        std::vector<ConstantSP> args = xbondArgs(c.exchange);
        // The details table is appended before the edit, so the edits at indices 3 to 6 never
        // touch it.
        args.push_back(xbondOrderDetails(c.exchange == "CFFEX"));
        c.edit(args);
        try {
            createMatchEngine(nullptr, args);
            // ADD_FAILURE rather than FAIL, so one case that does not throw still lets the later
            // cases run.
            ADD_FAILURE() << c.label << ": no exception";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(e.getFunctionName(), "createMatchEngine") << c.label;
            EXPECT_STREQ(e.what(), c.message.c_str()) << c.label;
        }
    }
}

TEST(SimulatorXBondColumns, TheFactoryBuildsTheBondEngine) {
    std::vector<ConstantSP> args = xbondArgs("XSHE");
    args.push_back(xbondOrderDetails(false));
    // The details table is kept aside so the test can read the rows the engine writes into it.
    TableSP details = static_cast<Table*>(args.back().get());
    ConstantSP engine = createMatchEngine(nullptr, args);
    auto* bond = dynamic_cast<XSHEXBondSnapshotEngine*>(engine.get());
    ASSERT_NE(bond, nullptr);
    EXPECT_EQ(bond->getEngineType(), "MATCHING_ENGINE_SNAP");

    // The bond backtest's road: quote records straight to the handlers, the rows written at once.
    XBondSnapshotExtraInfo quote;
    quote.timestamp = 1704189600000LL;
    quote.askPrices = {xbondStoredPrice(100.0, false)};
    quote.askQtys = {1000000};
    quote.askSettlTypes = {0};
    // Inserts one ask level for B1 on the X_BOND channel: 1000000 at the stored form of 100.0.
    bond->insertMsg("B1", quote, X_BOND);
    quote.askQtys[0] = 0;  // the handler keeps its own copy
    XBondUserOrderExtraInfo buy;
    buy.orderId = 1;
    buy.isBuy = true;
    buy.orderType = XBOND_LIMIT;
    buy.price = buy.enteredPrice = xbondStoredPrice(100.0, false);
    buy.qty = buy.remainQty = 100000;
    buy.timestamp = quote.timestamp;
    bond->appendToHandles(buy, "B1", X_BOND);
    // The buy of 100000 at the same stored price yields two rows at once. The second row holds 1
    // in column 9 and the 100000 quantity in column 8.
    ASSERT_EQ(details->rows(), 2);
    EXPECT_EQ(details->getColumn(9)->getInt(1), 1);
    EXPECT_EQ(details->getColumn(8)->getLong(1), 100000);
    // Another channel is another handler: it has seen no quote.
    bond->appendToHandles(buy, "B1", ESP);
    // The order on ESP adds no rows.
    EXPECT_EQ(details->rows(), 2);
    // Both channels count as the single symbol B1.
    EXPECT_EQ(bond->getAllSymbol()->size(), 1);
    std::vector<ConstantSP> drop{engine};
    EXPECT_TRUE(dropMatchEngine(nullptr, drop)->getBool());
}

// bidParty is an array column and is accepted, while askParty is a plain int column and is
// refused. Slots are filled in order, so bid keeps index 0 after the throw on askParty.
TEST(SimulatorXBondColumns, PartyColumnsMustHoldLists) {
    std::vector<std::string> names{"bidParty", "askParty"};
    TableSP table = quoteTable(names, {DOUBLE_ARRAY, DT_INT});
    int bid = -1, ask = -1;
    try {
        MatchingEngineSimulatorPlugin::getInstance()->setIndexAndCheckColumnTupleType(
            {&bid, &ask}, names, table, identityMap(names), "XBond snapshot");
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "askParty in XBond snapshot must be a table column");
    }
    EXPECT_EQ(bid, 0);
    // The call still throws when only the bid slot is passed.
    EXPECT_THROW(MatchingEngineSimulatorPlugin::getInstance()->setIndexAndCheckColumnTupleType(
                     {&bid}, names, table, identityMap(names), "XBond snapshot"),
                 RuntimeException);
}

}  // namespace simulator_x_bond_columns_test
}  // namespace qrn::MatchingEnginePlugin
