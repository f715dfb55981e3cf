// Tick engines end to end: refused symbol codes, null prices in market data, orders the
// handlers refuse, the previous close behind the price cage, and the layout of the rows
// written into an order-details table with every optional column group.
#include <gtest/gtest.h>

#include "SimulatorTickEngineFixture.h"
#include "Stock/StockTickEngine.h"
#include "StreamEngineManager.h"

namespace qrn::MatchingEnginePlugin {
namespace simulator_tick_engine_rows_test {

using namespace tick_engine_test;

// The table with its symbol column replaced by SYMBOL codes that name no entry of their base.
TableSP withUnknownSymbolCodes(const TableSP& table, const std::vector<std::string>& names) {
    // All columns are copied first, so only the symbol column at index 0 changes.
    std::vector<ConstantSP> cols;
    for (int i = 0; i < table->columns(); ++i) cols.push_back(table->getColumn(i));
    // A fresh SYMBOL vector with one slot for each row of the table.
    VectorSP symbols = Util::createVector(DT_SYMBOL, table->rows(), table->rows());
    // The raw int storage is written directly, so every row carries code 7 without any string
    // being added.
    for (int i = 0; i < table->rows(); ++i) static_cast<int*>(symbols->getDataArray())[i] = 7;
    // The symbol is column 0 in both tickNames and userOrderNames.
    cols[0] = symbols;
    // The names are passed in because the same builder serves both tick tables and user-order
    // tables.
    return Util::createTable(names, cols);
}

// Each exchange words the refusal differently, so each of the four texts is spelled out.
TEST(SimulatorTickEngineRows, UnknownSymbolCodesAreRefused) {
    struct Case {
        const char* exchange;
        bool market;
        std::string message;
    } cases[] = {
        {"XSHE", true, "XSHEStockTickEngine invalid Quote symbol vector"},
        {"XSHG", true, "XSHGStockTickEngine: invalid Quote symbol vector"},
        {"XSHE", false, "XSHEStockTickEngine invalid UserOrder symbol vector"},
        {"XSHG", false, "XSHGStockTickEngine::invalid UserOrder symbol vector"},
    };
    for (const Case& c : cases) {
        // There is one fixture per case, with an empty config, and its destructor drops the engine
        // at the end of the iteration.
        TickEngineFixture f(std::string("tick_codes_") + c.exchange, c.exchange, {});
        TableSP data = c.market ? withUnknownSymbolCodes(tickTable(restingSells("600000")), tickNames())
                                : withUnknownSymbolCodes(userOrderTable({{"600000", at(10, 0), 5, 10.0, 100, 1, 0}}),
                                                         userOrderNames());
        // Type 1 sends the table as market data and type 2 as user orders, as the fixture does.
        std::vector<ConstantSP> args{f.engine, data, intScalar(c.market ? 1 : 2)};
        EXPECT_EQ(runtimeMessage([&] { insertMsg(nullptr, args); }), c.message) << c.exchange << " " << c.market;
        std::vector<ConstantSP> engineOnly{f.engine};
        // The refusal leaves no symbol behind, so the engine lists none after it.
        EXPECT_EQ(getSymbolList(nullptr, engineOnly)->size(), 0);
    }
}

// A null price in market data is no price: a cancellation carrying it removes its order.
TEST(SimulatorTickEngineRows, NullPricesInMarketDataAreAbsent) {
    for (const char* exchange : {"XSHE", "XSHG"}) {
        // The engines of both exchanges must treat the null price the same way.
        TickEngineFixture f(std::string("tick_null_price_") + exchange, exchange, {{"latency", -1}});
        f.market(restingSells("600000"));
        // sourceType 1 with orderType 1 and sellNo 1 names the first resting sell, 350 at 10.000,
        // with DOUBLE_NULL as its price.
        std::vector<Tick> cancel{{"600000", at(10, 0), 1, 1, DOUBLE_NULL, 350, 0, 1, 2, 4}};
        EXPECT_EQ(runtimeMessage([&] { f.market(cancel); }), "no exception") << exchange;
        // The best ask is now 10.050: a buy at 10.000 finds nothing and rests.
        f.orders({{"600000", at(10, 1), 5, 10.0, 100, 1, 0}});
        // There is one row with status 4 and no trade: the order was accepted and nothing crossed.
        EXPECT_EQ(f.rows(), (std::vector<std::tuple<int, long long, double>>{{4, 0, 0.0}})) << exchange;
        // The unfilled buy is the one open order.
        EXPECT_EQ(f.openOrders()->rows(), 1) << exchange;
    }
}

// Orders of the empty symbol and of types the exchange cannot match are refused with rows; the
// market data that follows is not stopped by them.
TEST(SimulatorTickEngineRows, RefusedOrdersLeaveMarketDataRunning) {
    // Rows are (status, tradeQty, tradePrice), as the fixture reads them.
    typedef std::vector<std::tuple<int, long long, double>> Rows;
    struct Case {
        const char* exchange;
        int latency;
        UserOrder order;
        Rows expected;
    } cases[] = {
        {"XSHE", -1, {"", at(10, 0), 5, 10.0, 100, 1, 0}, Rows{{4, 0, 0.0}, {-1, 0, 0.0}}},
        {"XSHG", -1, {"", at(10, 0), 6, 0.0, 0, 1, 1}, Rows{{-2, 0, 0.0}}},
        {"XSHE", 100, {"000001", at(10, 0), 7, 10.05, 100, 1, 0}, Rows{{-1, 0, 0.0}}},
        {"XSHG", 100, {"000001", at(10, 0), 4, 10.05, 100, 1, 0}, Rows{{-1, 0, 0.0}}},
    };
    for (const Case& c : cases) {
        // Reusing the same engine name is possible because each fixture drops its engine before
        // the next case starts.
        TickEngineFixture f("tick_refused_rows", c.exchange, {{"latency", static_cast<double>(c.latency)}});
        // The book of 000001 is set up in every case, so the refused order had prices it could
        // have crossed.
        f.market(restingSells("000001"));
        // The expected rows differ by case. An XSHE limit of the empty symbol is first written as
        // accepted (4) and then refused (-1). An XSHG cancel of the empty symbol writes only -2.
        // Order type 7 on XSHE and type 4 on XSHG each write -1.
        f.orders({c.order});
        EXPECT_EQ(f.rows(), c.expected) << c.exchange << " " << c.order.orderType;
        // A later buy record at 9.9 must go through without raising, so the refused order leaves
        // nothing that stops market data.
        EXPECT_EQ(runtimeMessage([&] { f.market({{"000001", at(10, 1), 0, 2, 9.9, 100, 4, 0, 1, 4}}); }),
                  "no exception");
        // No refused order stays open, including the XSHE one that was first written as accepted.
        EXPECT_EQ(f.openOrders()->rows(), 0);
    }
}

// XSHE "3..." symbols: with no book and no trade, the previous close is the reference of the
// price cage, so a sell more than 2% under it does not reach a resting buy.
TEST(SimulatorTickEngineRows, PreviousCloseIsTheReferenceOfThePriceCage) {
    // Rows are (status, tradeQty, tradePrice). Only the rows after the first, accepted row are
    // compared.
    typedef std::vector<std::tuple<int, long long, double>> Rows;
    struct Case {
        double prevClose;
        Rows afterTheLowSell;
    } cases[] = {
        {10.0, Rows{}},                // 9.700 < 10.000 - 0.200: too aggressive
        {9.8, Rows{{1, 100, 9.9}}},    // 9.700 >= 9.800 - 0.196
    };
    for (const Case& c : cases) {
        TickEngineFixture f("tick_cage", "XSHE", {{"latency", -1}});
        // setPrevClose takes a dictionary from symbol to previous close.
        std::vector<ConstantSP> prevClose{f.engine, configDict({{"300001", c.prevClose}})};
        setPrevClose(nullptr, prevClose);
        // A bid that is cancelled again: the book is empty, and the handler has seen a record.
        f.market({{"300001", at(9, 59), 0, 2, 9.0, 100, 1, 0, 1, 1}, {"300001", at(9, 59), 1, 1, 0.0, 100, 1, 0, 1, 2}});
        // A buy of 100 at 9.9 on an empty book can only rest. It is the resting buy that the low
        // sell might reach.
        f.orders({{"300001", at(10, 0), 5, 9.9, 100, 1, 0}});
        // This is an ASSERT so that the rows sliced below start after this accepted row.
        ASSERT_EQ(f.rows(), (Rows{{4, 0, 0.0}}));
        // A sell of 100 at 9.7 with sellNo 3.
        f.market({{"300001", at(10, 1), 0, 2, 9.7, 100, 0, 3, 2, 3}});
        Rows rows = f.rows();
        // Compares only the rows written after the sell at 9.7.
        EXPECT_EQ(Rows(rows.begin() + 1, rows.end()), c.afterTheLowSell) << c.prevClose;
        if (c.afterTheLowSell.empty()) {
            // A sell within the cage reaches it.
            f.market({{"300001", at(10, 2), 0, 2, 9.85, 100, 0, 4, 2, 4}});
            // 9.85 >= 10.000 - 0.200 = 9.800, so the sell reaches the buy and trades 100 at the
            // buy's price of 9.9.
            EXPECT_EQ(f.rows().back(), std::make_tuple(1, 100LL, 9.9));
        }
    }
}

// ---------------------------------------------------------------- order-details layout

TEST(SimulatorOrderDetailsLayout, OptionalGroupsInTheirOrder) {
    // Each case changes a default EngineArgument and extra config, and names the types expected
    // after the 11 base columns.
    struct Case {
        const char* what;
        std::function<void(EngineArgument&, ExtraType::MESExtraConfig&)> set;
        std::vector<DATA_TYPE> tail;
    };
    const Case cases[] = {
        {"none", [](auto&, auto&) {}, {}},
        {"XBond yield", [](auto& a, auto&) { a.config.dataType = 3; }, {DT_DOUBLE}},
        {"XBond without yield",
         [](auto& a, auto&) {
             a.config.dataType = 3;
             // The yield column also depends on xbondYieldOn; without it, dataType 3 adds nothing.
             a.config.xbondYieldOn = false;
         },
         {}},
        {"yield is XBond only", [](auto& a, auto&) { a.config.dataType = 0; }, {}},
        {"counterparty", [](auto& a, auto&) { a.exchange = "CFFEX"; }, {DT_STRING}},
        {"user order id", [](auto& a, auto&) { a.config.userOrderIdOn = true; }, {DT_LONG}},
        {"reason", [](auto& a, auto&) { a.config.reasonColumnOn = true; }, {DT_STRING}},
        {"queue position", [](auto& a, auto&) { a.config.queuePositionOn = 2; },
         {DT_LONG, DT_LONG, DT_LONG, DT_LONG, DT_INT}},
        {"match type", [](auto& a, auto&) { a.config.matchTypeColumnOn = true; }, {DT_INT}},
        {"time columns", [](auto& a, auto&) { a.config.timeColumnsOn = true; },
         {DT_TIMESTAMP, DT_NANOTIMESTAMP, DT_NANOTIMESTAMP}},
        {"sequence number", [](auto&, auto& e) { e.outputSeqNum = true; }, {DT_LONG}},
        {"all of them",
         [](auto& a, auto& e) {
             // The groups come in a fixed order: yield, counterparty, user order id, reason, five
             // queue columns, match type, three time columns, and sequence number.
             a.config.dataType = 3;
             a.exchange = "CFFEX";
             a.config.userOrderIdOn = a.config.reasonColumnOn = a.config.matchTypeColumnOn = true;
             a.config.timeColumnsOn = true;
             // queuePositionOn 1 gives the same five queue columns as the value 2 in the case
             // above.
             a.config.queuePositionOn = 1;
             e.outputSeqNum = true;
         },
         {DT_DOUBLE, DT_STRING, DT_LONG, DT_STRING, DT_LONG, DT_LONG, DT_LONG, DT_LONG, DT_INT, DT_INT, DT_TIMESTAMP,
          DT_NANOTIMESTAMP, DT_NANOTIMESTAMP, DT_LONG}},
    };
    for (const Case& c : cases) {
        EngineArgument argument;
        ExtraType::MESExtraConfig extra;
        // Applies the case to default-constructed values, so every other option keeps its default.
        c.set(argument, extra);
        std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::orderDetailsTypes(argument, extra);
        // This is an ASSERT so that the slices at index 11 below stay inside the vector.
        ASSERT_GE(types.size(), 11u) << c.what;
        // The 11 base columns stay the same whatever the options are.
        EXPECT_EQ(std::vector<DATA_TYPE>(types.begin(), types.begin() + 11), orderDetailsTypes()) << c.what;
        EXPECT_EQ(std::vector<DATA_TYPE>(types.begin() + 11, types.end()), c.tail) << c.what;
    }
}

// Every group a tick engine writes, each value in its own column.
TEST(SimulatorOrderDetailsLayout, RowsFillEveryGroupInOrder) {
    // These are the 11 base columns followed by every optional group that a tick engine writes, in
    // their required order.
    std::vector<std::string> names = orderDetailsNames();
    std::vector<DATA_TYPE> types = orderDetailsTypes();
    const std::vector<std::pair<std::string, DATA_TYPE>> groups{
        {"userOrderId", DT_LONG},
        {"reason", DT_STRING},
        {"openVolumeWithBetterPrice", DT_LONG},
        {"openVolumeWithWorsePrice", DT_LONG},
        {"openVolumeAtOrderPrice", DT_LONG},
        {"priorOpenVolumeAtOrderPrice", DT_LONG},
        {"depthWithBetterPrice", DT_INT},
        {"matchType", DT_INT},
        {"insertTime", DT_TIMESTAMP},
        {"startMatchTime", DT_NANOTIMESTAMP},
        {"endMatchTime", DT_NANOTIMESTAMP},
        {"seqNum", DT_LONG}};
    // After the append, userOrderId is at index 11 and seqNum is last, at index 22.
    for (auto& g : groups) {
        names.push_back(g.first);
        types.push_back(g.second);
    }
    // These flags turn on the appended groups.
    auto config = configDict({{"latency", -1},
                              {"withUserOrderId", 1},
                              {"outputRejectDetails", 1},
                              {"outputQueuePosition", 1},
                              {"outputOrderTradeFlag", 1},
                              {"outputTimeInfo", 1},
                              {"outputSeqNum", 1}});

    // The sequence number before the time columns is refused.
    std::vector<DATA_TYPE> swapped = types;
    // Rotates the last four types right by one. The LONG of seqNum moves to index 19 and the three
    // time types shift to indexes 20 to 22, while the names stay where they were.
    std::rotate(swapped.end() - 4, swapped.end() - 1, swapped.end());
    std::vector<ConstantSP> refused = tickEngineArgs("tick_layout_refused", "XSHE", config, emptyTable(names, swapped));
    // insertTime sits at zero-based index 19, so the message counts columns from 1.
    EXPECT_EQ(runtimeMessage([&] { createMatchEngine(nullptr, refused); }),
              "The type of column 20 (insertTime) of orderDetailsOutput must be TIMESTAMP, but it is LONG.");

    // The table is kept so that its rows can be read after the engine writes them.
    TableSP details = emptyTable(names, types);
    std::vector<ConstantSP> args = tickEngineArgs("tick_layout", "XSHE", config, details);
    ConstantSP engine = createMatchEngine(nullptr, args);
    // Resting sells of 350 at 10.000, 800 at 10.050 and 500 at 10.100.
    std::vector<ConstantSP> market{engine, tickTable(restingSells("000001")), intScalar(1)};
    insertMsg(nullptr, market);
    // A buy of 100 at 10.000 with user id 77, then a cancel naming order 99, which does not exist.
    std::vector<ConstantSP> orders{engine,
                                   userOrderTable({{"000001", at(10, 0), 5, 10.0, 100, 1, 77},
                                                   {"000001", at(10, 0), 6, 0.0, 0, 1, 99}}),
                                   intScalar(2)};
    insertMsg(nullptr, orders);
    // The buy writes an accepted row and a filled row against the 350 at 10.000, and the cancel
    // writes one refused row.
    ASSERT_EQ(details->rows(), 3);  // accepted, filled, cancel refused
    auto column = [&](const std::string& name) { return texts(details->getColumn(name)); };
    EXPECT_EQ(column("orderStatus"), (std::vector<std::string>{"4", "1", "-2"}));
    // The input orderId becomes the userOrderId of both rows of the buy. The cancel's row shows 0,
    // although the cancel carried 99.
    EXPECT_EQ(column("userOrderId"), (std::vector<std::string>{"77", "77", "0"}));
    EXPECT_EQ(column("reason"),
              (std::vector<std::string>{"", "", "The order to be canceled does not exist or has been fully traded."}));
    // Queue positions for the order's rows, nulls for the refused cancel.
    for (const char* name : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                             "priorOpenVolumeAtOrderPrice", "depthWithBetterPrice"}) {
        EXPECT_FALSE(details->getColumn(name)->isNull(0)) << name;
        EXPECT_TRUE(details->getColumn(name)->isNull(2)) << name;
    }
    // The test pins the match type of each of the three rows.
    EXPECT_EQ(column("matchType"), (std::vector<std::string>{"0", "2", "3"}));
    // The insert time is the time of the last market record, 9:59, not the order's 10:00.
    EXPECT_EQ(details->getColumn("insertTime")->getLong(0), at(9, 59));
    // Sequence numbers count the rows written, starting from 1.
    EXPECT_EQ(column("seqNum"), (std::vector<std::string>{"1", "2", "3"}));
    std::vector<ConstantSP> drop{engine};
    // This engine is dropped by hand because no fixture owns it.
    dropMatchEngine(nullptr, drop);
}

// ---------------------------------------------------------------- families not built yet

TEST(SimulatorFactoryFamilies, DataTypesWithoutAnEngineAreAnsweredClearly) {
    // Each of these dataType values is refused, with its own number in the message.
    for (int dataType : {2, 9, 12, 16}) {
        std::vector<ConstantSP> args =
            tickEngineArgs("unknown_family", "XSHE", configDict({{"dataType", static_cast<double>(dataType)}}));
        EXPECT_EQ(runtimeMessage([&] { createMatchEngine(nullptr, args); }),
                  "unsupported data type " + std::to_string(dataType));
    }
    // A refused creation leaves nothing registered under the name.
    EXPECT_TRUE(StreamEngineManager::instance()->find("unknown_family").isNull());
}

// ---------------------------------------------------------------- XBond column lists

TEST(SimulatorXBondColumnLists, IndexAndNameListsMustMatch) {
    // There is one slot pointer but two column names, and the size check fails before any name is
    // looked up in the single-column table.
    int slot = -1;
    TableSP table = emptyTable({"bidParty"}, {DT_STRING});
    EXPECT_EQ(runtimeMessage([&] {
                  MatchingEngineSimulatorPlugin::getInstance()->setIndexAndCheckColumnTupleType(
                      {&slot}, {"bidParty", "askParty"}, table, identityMap({"bidParty"}), "XBond snapshot");
              }),
              "XBond snapshot tableIndex and columnName must have the same size");
}

}  // namespace simulator_tick_engine_rows_test
}  // namespace qrn::MatchingEnginePlugin
