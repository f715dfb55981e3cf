// The tick engines behind the plugin's entry points: creation, market data and user orders
// inserted through the manager, open orders, resets, limits and the refusals of bad data.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "SimulatorPlugin.h"
#include "SimulatorTickEngineFixture.h"
#include "Stock/StockTickEngine.h"
#include "StreamEngineManager.h"

namespace qrn::MatchingEnginePlugin {
namespace simulator_tick_engine_test {

using namespace tick_engine_test;

TEST(SimulatorTickEngine, ExchangeChoosesTheEngine) {
    // The fixtures drop the engines of this test at the end of the test.
    TickEngineFixture xshg("tick_xshg", "XSHG", {});
    // The exchange text is lowercase. The test expects it not to be taken as XSHG, so this engine
    // is an XSHE one.
    TickEngineFixture xshe("tick_xshe", "xshg", {});
    EXPECT_NE(dynamic_cast<XSHGStockTickEngine*>(xshg.engine.get()), nullptr);
    EXPECT_NE(dynamic_cast<XSHEStockTickEngine*>(xshe.engine.get()), nullptr);
    // The tick engines are MatchEngine objects reporting the type MATCHING_ENGINE_TICK.
    EXPECT_EQ(static_cast<MatchEngine*>(xshg.engine.get())->getEngineType(), "MATCHING_ENGINE_TICK");
    // Creation also registers the engine by name with the stream engine manager.
    EXPECT_FALSE(StreamEngineManager::instance()->find("tick_xshg").isNull());
}

TEST(SimulatorTickEngine, NameClashLeavesTheFirstEngine) {
    TickEngineFixture first("tick_twice", "XSHE", {});
    // This uses the same name as the fixture's engine, with a new empty order-details table made
    // by tickEngineArgs.
    std::vector<ConstantSP> args = tickEngineArgs("tick_twice", "XSHE", configDict({}));
    try {
        // This call must throw IllegalArgumentException; the FAIL marks a creation that returns
        // normally.
        createMatchEngine(nullptr, args);
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getFunctionName(), "createMatchEngine");
        EXPECT_STREQ(e.what(), "name tick_twice already exists");
    }
    // The registry still holds the first engine object.
    EXPECT_EQ(StreamEngineManager::instance()->find("tick_twice").get(), first.engine.get());
    int registered = 0;
    // Counts the engines of that name in the simulator's own registry, where the refused one must
    // not have been added.
    for (auto& kv : SimulatorManager::getEngines()) registered += kv.second->getEngineName() == "tick_twice";
    EXPECT_EQ(registered, 1);
}

TEST(SimulatorTickEngine, BuyCrossesTheBookAndTheRestRests) {
    TickEngineFixture f("tick_cross", "XSHE", {{"latency", -1}});
    f.market(restingSells("000001"));
    // A buy of 1000 at 10.05 against sells of 350 at 10.000 and 800 at 10.050. The rows below show
    // status 0 for the partial fill of 300 and status 1 once 300 + 700 = 1000.
    ConstantSP ids = f.orders({{"000001", at(10, 0), 5, 10.05, 1000, 1, 0}});
    // insertMsg returns the ids given to the inserted orders, starting at 1.
    EXPECT_EQ(texts(ids), std::vector<std::string>{"1"});
    // Accepted, then the 100-share lots of the best level, then the rest at the next level.
    EXPECT_EQ(f.rows(), (std::vector<std::tuple<int, long long, double>>{{4, 0, 0.0}, {0, 300, 10.0}, {1, 700, 10.05}}));

    // A buy below the book rests and is listed with its open quantity.
    EXPECT_EQ(texts(f.orders({{"000001", at(10, 1), 5, 10.00, 100, 1, 0}})), std::vector<std::string>{"2"});
    // Order 1 is complete, so only order 2 at 10.00 is open.
    ConstantSP open = f.openOrders();
    ASSERT_EQ(open->rows(), 1);
    // Column 0 of the open-orders table is the order id, and column 5 is its open quantity.
    EXPECT_EQ(open->getColumn(0)->getLong(0), 2);
    EXPECT_EQ(open->getColumn(5)->getLong(0), 100);
    EXPECT_EQ(f.openOrders("000001")->rows(), 1);
    EXPECT_EQ(f.openOrders("000002")->rows(), 0);
    // A symbol with no orders still gets the full eight-column table, with no rows.
    EXPECT_EQ(f.openOrders("000002")->columns(), 8);

    // A cancel keeps the number it names and takes none.
    EXPECT_EQ(texts(f.orders({{"000001", at(10, 2), 6, 0.0, 100, 1, 2}})), std::vector<std::string>{"2"});
    // The cancel took order 2 off the book.
    EXPECT_EQ(f.openOrders()->rows(), 0);
    // The next new order gets 3, because the cancel used no number of its own.
    EXPECT_EQ(texts(f.orders({{"000001", at(10, 3), 5, 9.0, 100, 1, 0}})), std::vector<std::string>{"3"});

    // After a reset numbering starts again from 1.
    std::vector<ConstantSP> reset{f.engine, new Bool(1)};
    // Passes Bool(1) as the second argument, and after the reset no order is open.
    resetMatchEngine(nullptr, reset);
    EXPECT_EQ(f.openOrders()->rows(), 0);
    // Ids restart at 1 after the reset.
    EXPECT_EQ(texts(f.orders({{"000001", at(10, 4), 5, 9.0, 100, 1, 0}})), std::vector<std::string>{"1"});
    std::vector<ConstantSP> engineOnly{f.engine};
    // Only 000001 is listed, the one symbol this engine has seen.
    EXPECT_EQ(texts(getSymbolList(nullptr, engineOnly)), std::vector<std::string>{"000001"});
}

TEST(SimulatorTickEngine, ManySymbolsAndAStoppedOneFindTheirOwnBooks) {
    TickEngineFixture f("tick_many", "XSHE", {{"latency", -1}});
    // Symbols of several lengths, more than the handler table first holds, interleaved.
    std::vector<std::string> symbols;
    // There are 150 symbols. i % 3 == 0 gives "9" plus i, 1 gives "00" plus 1000 + i, and 2 gives
    // "LONGSYMBOL" plus i, so the lengths and prefixes vary.
    for (int i = 0; i < 150; ++i) symbols.push_back(i % 3 == 0 ? "9" + std::to_string(i) : i % 3 == 1 ? "00" + std::to_string(1000 + i) : "LONGSYMBOL" + std::to_string(i));
    std::vector<Tick> ticks;
    // All symbols get level 0, then all get level 1, then level 2, so the records of any one
    // symbol are far apart.
    for (int level = 0; level < 3; ++level)
        for (const std::string& s : symbols) ticks.push_back(restingSells(s)[level]);
    f.market(ticks);
    auto* engine = dynamic_cast<XSHEStockTickEngine*>(f.engine.get());
    ASSERT_NE(engine, nullptr);
    // There is one handler for each symbol.
    EXPECT_EQ(engine->handlerCount(), symbols.size());
    // Each book has three price levels, from the sells at 10.000, 10.050 and 10.100. Symbols 0 to
    // 2 and the last one are checked.
    for (const std::string& s : {symbols[0], symbols[1], symbols[2], symbols[149]})
        EXPECT_EQ(engine->handlerOf(s).book.levels.size(), 3u) << s;

    // A stopped symbol starts again from an empty book on its next record; kept handler
    // references learn of the drop from the count.
    unsigned long long drops = engine->handlerDrops();
    std::vector<ConstantSP> stop{f.engine, new String(symbols[2])};
    // Stopping with a symbol removes only that symbol's handler.
    stopMatchEngine(nullptr, stop);
    EXPECT_EQ(engine->handlerCount(), symbols.size() - 1);
    EXPECT_EQ(engine->handlerDrops(), drops + 1);
    // symbols[2] gets one record on a new handler, while symbols[5] keeps its book and receives a
    // fourth order.
    f.market({restingSells(symbols[2])[0], restingSells(symbols[5])[0]});
    EXPECT_EQ(engine->handlerCount(), symbols.size());
    // There is one level, because the stopped symbol's earlier three were not kept.
    EXPECT_EQ(engine->handlerOf(symbols[2]).book.levels.size(), 1u);
    // Three earlier orders plus this one: the repeated record is added as a new order.
    EXPECT_EQ(engine->handlerOf(symbols[5]).book.orders.size(), 4u);
}

TEST(SimulatorTickEngine, MutualTriggerAdvancesEverySymbol) {
    // B's order waits for its effective time; only a record of A comes later, and with the
    // mutual trigger it moves B's clock: B's order is accepted then.
    for (bool mutual : {false, true}) {
        // latency 100 makes the order wait for its effective time, and mutualTrigger is passed as
        // 1.0 or 0.0.
        TickEngineFixture f(mutual ? "tick_mutual" : "tick_alone", "XSHE",
                            {{"latency", 100}, {"mutualTrigger", mutual ? 1.0 : 0.0}});
        f.market(restingSells("B"));
        // B's buy at 10:00 waits, and no later record of B arrives.
        f.orders({{"B", at(10, 0), 5, 10.0, 100, 1, 0}});
        // A record of symbol A at 10:01 is the only later record.
        f.market({{"A", at(10, 1), 0, 2, 20.0, 100, 0, 9, 2, 9}});
        int accepted = 0;
        // Counts the accepted rows (status 4); there is one only with the mutual trigger.
        for (auto& r : f.rows()) accepted += std::get<0>(r) == 4;
        EXPECT_EQ(accepted, mutual ? 1 : 0) << mutual;
    }
}

TEST(SimulatorTickEngine, QueuedBehindExchangeOrders) {
    TickEngineFixture f("tick_queue", "XSHE", {{"latency", -1}});
    // An exchange buy of 200 at 10.000, with buyNo 1, rests before the user's order.
    f.market({{"000001", at(9, 59), 0, 2, 10.000, 200, 1, 0, 1, 1}});
    // The user buys 300 at 10.000 behind it.
    f.orders({{"000001", at(10, 0), 5, 10.000, 300, 1, 0}});
    // A sell of 400 trades the 200 ahead of the user first; only the other 200 reach the user.
    f.market({{"000001", at(10, 1), 0, 2, 10.000, 400, 0, 2, 2, 2},
              {"000001", at(10, 1), 1, 0, 10.000, 200, 1, 2, 1, 3}});
    // Accepted, then a partial fill of 200 at 10.0 with status 0.
    EXPECT_EQ(f.rows(), (std::vector<std::tuple<int, long long, double>>{{4, 0, 0.0}, {0, 200, 10.0}}));
    // 300 - 200 = 100 stays open.
    EXPECT_EQ(f.openOrders()->getColumn(5)->getLong(0), 100);
}

TEST(SimulatorTickEngine, ManagersOfTheirOwnShareOneRegistry) {
    // Like the backtest, every thread creates and stops engines through a manager object of its
    // own; all of them change the one registry.
    const size_t before = SimulatorManager::getEngines().size();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread uses its own manager object, with unique names made from t and i.
        threads.emplace_back([t] {
            MatchingEngineSimulatorPlugin manager;
            for (int i = 0; i < 40; ++i) {
                std::string name = "tick_shared_" + std::to_string(t) + "_" + std::to_string(i);
                std::vector<ConstantSP> args = tickEngineArgs(name, "XSHE", configDict({}));
                ConstantSP engine = manager.createMatchEngine(nullptr, args);
                std::vector<ConstantSP> quotes{engine, tickTable(restingSells("000001")), intScalar(1)};
                manager.insertMsg(nullptr, quotes);
                std::vector<ConstantSP> stop{engine};
                // stopMatchEngine2 removes the engine, and the count check below depends on this.
                manager.stopMatchEngine2(nullptr, stop);
            }
        });
    }
    // The threads are joined before counting, so no thread is still creating or stopping engines.
    for (auto& thread : threads) thread.join();
    // All 160 engines (4 threads of 40) were stopped, so the registry is back to its size before
    // the threads.
    EXPECT_EQ(SimulatorManager::getEngines().size(), before);
}

TEST(SimulatorTickEngine, SnapshotTableOfTheListedSymbols) {
    // Array column types are the base type plus ARRAY_TYPE_BASE.
    const DATA_TYPE doubles = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE);
    const DATA_TYPE longs = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG);
    std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_LONG, DT_LONG, doubles,
                                 longs,     doubles,      longs,     DT_DOUBLE, DT_DOUBLE, DT_DOUBLE};
    std::vector<ConstantSP> snapshotColumns;
    for (DATA_TYPE t : types)
        snapshotColumns.push_back(t >= ARRAY_TYPE_BASE ? Util::createArrayVector(t) : Util::createVector(t, 0, 1));
    TableSP snapshots = Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES, snapshotColumns);
    // Turns on order book output with depth 3.
    std::vector<ConstantSP> args =
        tickEngineArgs("tick_snap", "XSHE", configDict({{"outputOrderBook", 1}, {"depth", 3}}));
    // With this value in the ninth position, the snapshot table becomes the tenth argument.
    args.push_back(nothing());
    args.push_back(snapshots);
    ConstantSP engine = createMatchEngine(nullptr, args);
    std::vector<ConstantSP> quotes{engine, tickTable(restingSells("000001")), intScalar(1)};
    insertMsg(nullptr, quotes);
    // The same resting sells for a second symbol, reusing the argument vector.
    quotes[1] = tickTable(restingSells("000002"));
    insertMsg(nullptr, quotes);

    std::vector<ConstantSP> all{engine};
    ConstantSP table = getSnapshotTable(nullptr, all);
    // Without a list, there is one row for each symbol with data.
    EXPECT_EQ(table->rows(), 2);
    // The table's keys are its column names.
    EXPECT_EQ(texts(table->keys()), SimulatorManager::SNAPSHOT_OUTPUT_NAMES);
    std::vector<ConstantSP> listed{engine, stringVector({"000002", "unknown"})};
    // An unknown symbol in the list is skipped rather than refused.
    table = getSnapshotTable(nullptr, listed);
    ASSERT_EQ(table->rows(), 1);
    EXPECT_EQ(table->getColumn(0)->getString(0), "000002");
    std::vector<ConstantSP> none{engine, stringVector({})};
    // An empty list gives no rows, not a row for every symbol.
    EXPECT_EQ(getSnapshotTable(nullptr, none)->rows(), 0);
    // This engine is dropped here because no fixture owns it.
    dropMatchEngine(nullptr, all);
}

TEST(SimulatorTickEngine, TupleInsertsOneRow) {
    TickEngineFixture f("tick_tuple", "XSHE", {{"latency", -1}});
    f.market(restingSells("000001"));
    // The seven items follow userOrderNames and userOrderTypes: a limit buy of 100 at 10.0.
    std::vector<ConstantSP> items{stringScalar("000001"), intScalar(at(10, 0), DT_TIMESTAMP), intScalar(5),
                                  doubleScalar(10.0),     intScalar(100, DT_LONG),          intScalar(1),
                                  intScalar(0, DT_LONG)};
    // A DT_ANY vector of seven items is taken as one row, not as a table.
    ConstantSP tuple = Util::createVector(DT_ANY, 7, 7);
    for (int i = 0; i < 7; ++i) tuple->set(i, items[i]);
    std::vector<ConstantSP> args{f.engine, tuple, intScalar(2)};
    // One id, 1, for the one row.
    EXPECT_EQ(texts(insertMsg(nullptr, args)), std::vector<std::string>{"1"});
    // Accepted, then filled with 100 of the 350 at 10.000.
    EXPECT_EQ(f.rows(), (std::vector<std::tuple<int, long long, double>>{{4, 0, 0.0}, {1, 100, 10.0}}));
}

TEST(SimulatorTickEngine, HandlersShareTheSequenceNumbers) {
    std::vector<std::string> names = orderDetailsNames();
    std::vector<DATA_TYPE> types = orderDetailsTypes();
    // seqNum is column 11, right after the base columns.
    names.push_back("seqNum");
    types.push_back(DT_LONG);
    TableSP details = emptyTable(names, types);
    std::vector<ConstantSP> args =
        tickEngineArgs("tick_seq", "XSHE", configDict({{"latency", -1}, {"outputSeqNum", 1}}), details);
    ConstantSP engine = createMatchEngine(nullptr, args);
    // Each call sets up resting sells for the symbol, then a buy of 100 at 9.0 below them, which
    // writes one accepted row.
    auto order = [&](const std::string& symbol) {
        std::vector<ConstantSP> m{engine, tickTable(restingSells(symbol)), intScalar(1)};
        insertMsg(nullptr, m);
        std::vector<ConstantSP> a{engine, userOrderTable({{symbol, at(10, 0), 5, 9.0, 100, 1, 0}}), intScalar(2)};
        insertMsg(nullptr, a);
    };
    order("A");
    order("B");
    // This time the reset has no Bool, and the vector is reused later as the drop argument.
    std::vector<ConstantSP> reset{engine};
    resetMatchEngine(nullptr, reset);
    order("B");
    // A and B draw 1 and 2 from one shared counter; after the reset, B's row starts again at 1.
    EXPECT_EQ(texts(details->getColumn(11)), (std::vector<std::string>{"1", "2", "1"}));
    dropMatchEngine(nullptr, reset);
}

TEST(SimulatorTickEngine, EmptyTablesChangeNothing) {
    TickEngineFixture f("tick_empty", "XSHE", {});
    // An empty market table is accepted without raising.
    f.market({});
    ConstantSP ids = f.orders({});
    // Empty user orders still return a LONG id vector, of size 0.
    EXPECT_EQ(ids->getType(), DT_LONG);
    EXPECT_EQ(ids->size(), 0);
    std::vector<ConstantSP> engineOnly{f.engine};
    EXPECT_EQ(getSymbolList(nullptr, engineOnly)->size(), 0);
    EXPECT_EQ(f.rows().size(), 0u);
}

TEST(SimulatorTickEngine, RefusesBadMarketRecords) {
    struct Case {
        int sourceType;
        int orderType;
        std::string message;
    } cases[] = {
        {0, 0, "orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!"},
        {0, 4, "orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!"},
        {0, 11, "orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!"},
        {0, -1, "orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!"},
        {1, 2, "orderType must be 0 for deal or 1 for cancel order!"},
        {1, -1, "orderType must be 0 for deal or 1 for cancel order!"},
        {2, 0, "sourceType must be 0 for order or 1 for trade!"},
        {-1, 0, "sourceType must be 0 for order or 1 for trade!"},
    };
    for (const Case& c : cases) {
        TickEngineFixture f("tick_bad", "XSHE", {});
        // The first record is a valid resting sell for 000001, and the second carries the case's
        // bad pair for 000002.
        std::vector<Tick> ticks{{"000001", at(9, 30), 0, 2, 10.0, 100, 0, 1, 2, 1},
                                {"000002", at(9, 30), c.sourceType, c.orderType, 10.0, 100, 0, 2, 2, 2}};
        // The message comes from the second record.
        EXPECT_EQ(runtimeMessage([&] { f.market(ticks); }), c.message) << c.sourceType << "/" << c.orderType;
        // The record before the bad one stays applied.
        std::vector<ConstantSP> engineOnly{f.engine};
        // The bad record's symbol is not listed, but the first record's symbol is.
        EXPECT_EQ(texts(getSymbolList(nullptr, engineOnly)), std::vector<std::string>{"000001"});
        auto* engine = dynamic_cast<XSHEStockTickEngine*>(f.engine.get());
        // The first sell rests in the 000001 book.
        EXPECT_EQ(engine->handlerOf("000001").book.orders.size(), 1u);
    }
}

TEST(SimulatorTickEngine, XSHGBookRefusesMarketOrderRecords) {
    TickEngineFixture f("tick_xshg_bad", "XSHG", {});
    // orderType 1 is refused on XSHG.
    EXPECT_EQ(runtimeMessage([&] { f.market({{"600000", at(9, 30), 0, 1, 10.0, 100, 1, 0, 1, 1}}); }),
              "XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)");
}

TEST(SimulatorTickEngine, PreviousCloseOfTheThreeBoard) {
    TickEngineFixture xshe("tick_preclose", "XSHE", {});
    // A record for a symbol starting with "3", which needs a previous close.
    std::vector<Tick> ticks{{"300001", at(9, 30), 0, 2, 10.0, 100, 0, 1, 2, 1}};
    // The records before the one refused are applied.
    std::vector<Tick> after{{"000001", at(9, 30), 0, 2, 10.0, 100, 0, 1, 2, 1},
                            {"000001", at(9, 30), 0, 2, 10.1, 100, 0, 2, 2, 2},
                            ticks[0]};
    // The third record, for 300001, is refused because no previous close was set.
    EXPECT_EQ(runtimeMessage([&] { xshe.market(after); }), "Can't find the previous close price for 300001");
    auto* engine = dynamic_cast<XSHEStockTickEngine*>(xshe.engine.get());
    EXPECT_EQ(engine->handlerOf("000001").book.orders.size(), 2u);
    // Other symbols, and the empty symbol, return 0 without needing a previous close.
    EXPECT_EQ(engine->getPreClose("000001"), 0);
    EXPECT_EQ(engine->getPreClose(""), 0);

    // 10.0055 is kept in thousandths and rounded, so 10005.5 becomes 10006, and a null close
    // counts as missing.
    std::vector<ConstantSP> prevClose{xshe.engine, configDict({{"300001", 10.0055}, {"300002", DOUBLE_NULL}})};
    setPrevClose(nullptr, prevClose);
    EXPECT_EQ(engine->getPreClose("300001"), 10006);
    EXPECT_EQ(runtimeMessage([&] { engine->getPreClose("300002"); }), "Can't find the previous close price for 300002");
    // With the close set, the same record goes through.
    xshe.market(ticks);

    TickEngineFixture xshg("tick_preclose_xshg", "XSHG", {});
    // XSHG needs no previous close for 300001.
    xshg.market({{"300001", at(9, 30), 0, 2, 10.0, 100, 0, 1, 2, 1}});
}

TEST(SimulatorTickEngine, RefusedLimitsKeepThePreviousOnes) {
    TickEngineFixture f("tick_limits", "XSHE", {});
    auto* engine = dynamic_cast<XSHEStockTickEngine*>(f.engine.get());
    // Sets both limits of 000001 through the plugin entry point.
    auto limits = [&](double up, double down) {
        std::vector<ConstantSP> args{
            f.engine, Util::createTable({"symbol", "upLimitPrice", "downLimitPrice"},
                                        std::vector<ConstantSP>{stringVector({"000001"}), doubleVector({up}),
                                                                doubleVector({down})})};
        return setLimitPrice(nullptr, args);
    };
    // An up limit of 0 becomes LLONG_MAX, and the down limit of 5.0 becomes 5000 in thousandths.
    limits(0.0, 5.0);
    EXPECT_EQ(engine->handlerOf("000001").upLimitPrice, LLONG_MAX);
    EXPECT_EQ(engine->handlerOf("000001").downLimitPrice, 5000);
    limits(11.0, 9.0);
    // An up limit below the down limit is refused, both through the plugin and on the engine
    // directly.
    EXPECT_EQ(runtimeMessage([&] { limits(5.0, 6.0); }), "upLimitPrice must be not less than downLimitPrice");
    EXPECT_EQ(runtimeMessage([&] { engine->setLimitDataWithSymbol("000001", 5.0, 6.0); }),
              "upLimitPrice must be not less than downLimitPrice");
    // The refused calls left the limits of 11.0 and 9.0 in place, as 11000 and 9000.
    EXPECT_EQ(engine->handlerOf("000001").upLimitPrice, 11000);
    EXPECT_EQ(engine->handlerOf("000001").downLimitPrice, 9000);
}

TEST(SimulatorTickEngine, SnapshotTableNeedsTheSnapshotOutput) {
    TickEngineFixture f("tick_nosnap", "XSHE", {});
    // An empty symbol list is enough to reach the check.
    std::vector<ConstantSP> args{f.engine, stringVector({})};
    EXPECT_EQ(runtimeMessage([&] { getSnapshotTable(nullptr, args); }),
              "The snapshot output table must be set up before getSnapshotTable. ");
}

TEST(SimulatorTickEngine, SymbolCodesOutsideTheirBaseAreRefused) {
    TickEngineFixture f("tick_symbols", "XSHG", {});
    TableSP orders = userOrderTable({{"600000", at(10, 0), 5, 10.0, 100, 1, 0}});
    std::vector<ConstantSP> cols;
    for (int i = 0; i < orders->columns(); ++i) cols.push_back(orders->getColumn(i));
    // A one-row SYMBOL vector, written below with a code its base lacks.
    VectorSP symbols = Util::createVector(DT_SYMBOL, 1, 1);
    static_cast<int*>(symbols->getDataArray())[0] = 7;  // no such code in its base
    cols[0] = symbols;
    std::vector<ConstantSP> args{f.engine, Util::createTable(userOrderNames(), cols), intScalar(2)};
    EXPECT_EQ(runtimeMessage([&] { insertMsg(nullptr, args); }), "XSHGStockTickEngine::invalid UserOrder symbol vector");

    // Valid codes are read as their texts.
    TableSP ticks = tickTable(restingSells("600000"));
    std::vector<ConstantSP> tickCols;
    for (int i = 0; i < ticks->columns(); ++i) tickCols.push_back(ticks->getColumn(i));
    // A SYMBOL vector built from texts has every code in its base.
    tickCols[0] = stringVector({"600000", "600000", "600000"}, DT_SYMBOL);
    std::vector<ConstantSP> market{f.engine, Util::createTable(tickNames(), tickCols), intScalar(1)};
    insertMsg(nullptr, market);
    std::vector<ConstantSP> engineOnly{f.engine};
    // The codes are read back as 600000.
    EXPECT_EQ(texts(getSymbolList(nullptr, engineOnly)), std::vector<std::string>{"600000"});
}

TEST(SimulatorTickEngine, DropUnregistersFromBothRegistries) {
    TickEngineFixture f("tick_drop", "XSHE", {});
    f.market(restingSells("000001"));
    std::vector<ConstantSP> args{f.engine};
    // The first drop returns true.
    EXPECT_TRUE(dropMatchEngine(nullptr, args)->getBool());
    EXPECT_TRUE(StreamEngineManager::instance()->find("tick_drop").isNull());
    // The engine is gone from both registries.
    EXPECT_TRUE(SimulatorManager::findEngine(f.engine).isNull());
    // Calls with the dropped engine are refused, and the fixture's destructor then finds nothing
    // to drop.
    EXPECT_EQ(runtimeMessage([&] { f.market(restingSells("000001")); }), "must pass a engine to insertMsg");
    EXPECT_EQ(runtimeMessage([&] { dropMatchEngine(nullptr, args); }), "must pass a engine to dropMatchEngine");
}

}  // namespace simulator_tick_engine_test
}  // namespace qrn::MatchingEnginePlugin
