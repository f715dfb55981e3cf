// The simulator frame: the engine factory's refusals, the registry operations of the plugin,
// the host-served entries reached through the manager, and the builders of inserted tables.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "MatchingEngineImp.h"
#include "SimulatorPlugin.h"
#include "SimulatorTestTables.h"
#include "StreamEngineManager.h"

namespace qrn::MatchingEnginePlugin {
namespace simulator_frame_test {

using namespace qrn::testing;
using namespace qrn::testing::sim;

// A minimal engine: one order number per user-order row, limits and stops recorded per symbol.
class RecordingEngine : public MatchingEngineImp {
public:
    // Hands the base a two-column empty dummy table (LONG id, STRING symbol) and the engine
    // argument; handleUserOrder later validates rows against argument_, so the argument must
    // already hold resolved user-order columns, as testArgument provides.
    RecordingEngine(const std::string& name, const EngineArgument& argument)
        : MatchingEngineImp("MATCHING_ENGINE_TEST", name, "tester",
                            emptyTable({"id", "symbol"}, {DT_LONG, DT_STRING}), argument,
                            ExtraType::MESExtraConfig()) {}

    // Unregisters before counting, so the tests can check both effects; the count is taken under
    // the base mutex, and the tests expect exactly 1 after a drop or a whole-engine stop, so a
    // path that finalized twice would show as 2.
    void finalize() override {
        unregister();
        LockGuard<Mutex> guard(&mutex);
        ++finalized;
    }
    // Restarting at 1 is what lets a later insertMsg return ids 1 and 2 again; the flag is
    // recorded so a test can tell an explicit true from the default false.
    void reset(bool cancelOpenOrders) override {
        nextOrderId_ = 1;
        resets.push_back(cancelOpenOrders);
    }
    // A fixed list, returned unchanged by getSymbolList.
    ConstantSP getAllSymbol() override { return stringVector({"A", "B"}); }
    void stopMatchEngine(const std::string& symbol) override { stopped.push_back(symbol); }
    // Records the symbol it was asked for, which is an empty string when getOpenOrders is called
    // with no symbol; the result is an empty table with capacity 1 built from the base's
    // open-order schema.
    ConstantSP getOpenOrders(const std::string& symbol) override {
        openOrderQueries.push_back(symbol);
        return Util::createTable(openOrderNames_, openOrderTypes_, 0, 1);
    }
    // Overwrites any earlier pair for the symbol; setLimitPrice calls this only after every row of
    // its table has passed its checks.
    void setLimitDataWithSymbol(const std::string& symbol, double up, double down) override {
        limits[symbol] = {up, down};
    }
    // Counts rows only; the quote content is never read.
    void handleQuote(const ConstantSP& msg) override { quoteRows += msg->rows(); }
    // The conversion throws on a column of the wrong category before any id is taken; each row
    // then gets the next id, so a fresh engine given two rows returns 1 and 2 and leaves
    // nextOrderId_ at 3, while returnIds false returns void_.
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override {
        TableSP table = getTableForStockFuturesUserOrder(msg, argument_);
        std::vector<long long> ids;
        for (int i = 0; i < table->rows(); ++i) ids.push_back(nextOrderId_++);
        return returnIds ? intVector(ids, DT_LONG) : void_;
    }

    // Plain counters and logs read directly by the tests; nothing here is cleared except by reset.
    int finalized = 0;
    long long quoteRows = 0;
    std::vector<bool> resets;
    std::vector<std::string> stopped;
    std::vector<std::string> openOrderQueries;
    std::map<std::string, std::pair<double, double>> limits;
};

// An engine argument whose user-order columns are resolved from the test schema.
EngineArgument testArgument() {
    // An argument that has not passed through getUserOrderTableIndex holds no user-order column
    // positions, and handleUserOrder would then have nothing to check rows against.
    EngineArgument argument;
    // Builds the same argument list the factory receives for tick data on XSHE with an empty
    // config; the name is only a placeholder in slot 0.
    std::vector<ConstantSP> args = tickEngineArgs("unused", "XSHE", configDict({}));
    // Fills the index, names, per-column positions, categories and array flags of argument from
    // the dummy user-order table in args.
    SimulatorManager::getUserOrderTableIndex(argument.userOrderIndex, argument.userOrderColumnNames, args,
                                             argument.config, argument.userOrderColumnIndices,
                                             argument.userOrderColumnCategories, argument.userOrderColumnIsArray);
    return argument;
}

// Registers only with SimulatorManager, which is what the handle-taking entries look up; each test
// that uses it ends by dropping, stopping or finalizing the engine.
ObjectPtr<RecordingEngine> registeredEngine(const std::string& name) {
    ObjectPtr<RecordingEngine> engine(new RecordingEngine(name, testArgument()));
    SimulatorManager::registerEngine(engine);
    return engine;
}

// Turns the outcome into a string: what() of the expected type, "other exception: " plus what()
// for any other std::exception, or "no exception" when the call returns, so a wrong outcome fails
// as a readable mismatch instead of aborting the test.
template <class Exception>
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other exception: ") + e.what();
    }
    return "no exception";
}

// ---------------------------------------------------------------- factory refusals

struct FactoryCase {
    // Printed with a failing expectation to name the case.
    const char* label;
    // Mutates a fresh default argument list before the factory call.
    std::function<void(std::vector<ConstantSP>&)> edit;
    // Chooses which exception type messageOf expects; the other type ends up in the "other
    // exception" branch.
    bool illegalArgument;  // else RuntimeException
    std::string message;
};

// Each case breaks one slot of the factory's argument list: 0 name, 1 exchange, 2 config, 3 dummy
// quote table, 4 quotationColMap, 5 dummyUserOrderTable, 7 orderDetailsOutput, and slots pushed
// past the end for the composite and snapshot outputs.
TEST(SimulatorFactory, RefusesBadConfigurations) {
    // Returns an edit that replaces the config slot with a dictionary built once and captured by
    // value.
    auto config = [](std::initializer_list<std::pair<const char*, double>> entries) {
        ConstantSP dict = configDict(entries);
        return [dict](std::vector<ConstantSP>& args) { args[2] = dict; };
    };
    std::vector<FactoryCase> cases{
        {"name not a string", [](auto& a) { a[0] = intScalar(1); }, true, "name must be a scalar string"},
        {"name a vector", [](auto& a) { a[0] = stringVector({"e"}); }, true, "name must be a scalar string"},
        {"exchange not a string", [](auto& a) { a[1] = intScalar(1); }, true, "exchange must be a scalar string"},
        {"config not a dictionary", [](auto& a) { a[2] = intScalar(1); }, true, "config must be a dictionary"},
        {"config STRING->INT",
         [](auto& a) {
             // INT values, unlike configDict, so the type check of the whole dictionary fails
             // rather than a key check.
             ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_INT, SymbolBaseSP());
             d->set(stringScalar("latency"), intScalar(1));
             a[2] = d;
         },
         true, "The config dictionary must be <STRING, double>"},
        {"unknown key", config({{"latencyy", 1}}), true, "Unknown config key: latencyy"},
        {"futures on XSHE", config({{"dataType", 7}}), true,
         "exchange must be commodity, equity or universal for future data type"},
        {"latency for bars", config({{"dataType", 4}, {"latency", 100}}), true,
         "latency only support tick, snapshot, x_bond, future snapshot, generic snapshot, crypto snapshot"},
        {"data type 2", config({{"dataType", 2}}), true, "unsupported data type 2"},
        {"data type 9", config({{"dataType", 9}}), true, "unsupported data type 9"},
        {"mutualTrigger on futures",
         [](auto& a) {
             // The commodity exchange clears the futures exchange check for dataType 6, so the
             // mutualTrigger refusal is the first one reached, and it comes as RuntimeException.
             a[1] = stringScalar("commodity");
             a[2] = configDict({{"dataType", 6}, {"mutualTrigger", 1}});
         },
         false, "mutualTrigger only supports stock tick and stock snapshot."},
        {"mutualTrigger without latency", config({{"latency", -1}, {"mutualTrigger", 1}}), true,
         "mutualTrigger cannot be set to true when latency is -1."},
        {"immediateOrderConfirmation for bars", config({{"dataType", 4}, {"immediateOrderConfirmation", 0}}), false,
         "immediateOrderConfirmation only supports stock tick, stock snapshot, and XBond snapshot."},
        {"order details not a table", [](auto& a) { a[7] = intScalar(1); }, true,
         "orderDetailsOutput must be a table object."},
        {"order details too few arguments", [](auto& a) { a.resize(7); }, true,
         "orderDetailsOutput must be a table object."},
        {"order details mistyped",
         [](auto& a) {
             // Index 2 is the third column, direction; the message counts columns from 1.
             std::vector<DATA_TYPE> types = orderDetailsTypes();
             types[2] = DT_LONG;
             a[7] = emptyTable(orderDetailsNames(), types);
         },
         true, "The type of column 3 (direction) of orderDetailsOutput must be INT, but it is LONG."},
        {"order details without the reason column", config({{"outputRejectDetails", 1}}), true,
         "The number of columns of orderDetailsOutput must be 12, but it is 11."},
        {"composite output not a table", [](auto& a) { a.push_back(intScalar(1)); }, true,
         "orderDetailsAndSnapshotOutput must be a table object."},
        {"snapshot output not a table",
         [](auto& a) {
             // nothing() fills the composite-output slot so that only the following snapshot slot
             // is wrong.
             a.push_back(nothing());
             a.push_back(intScalar(1));
         },
         true, "snapshotOutput must be a table object."},
        {"snapshot output missing", config({{"outputOrderBook", 1}}), true, "snapshotOutput is not set up. "},
        {"quote column missing",
         [](auto& a) {
             // Index 5 is the column the default map ties to price; renaming it leaves price
             // unmatched.
             std::vector<std::string> names = tickNames();
             names[5] = "px";
             a[3] = emptyTable(names, tickTypes());
         },
         true, "The column price that tick quotation table maps to price is not in the dummy table."},
        {"quote column mistyped",
         [](auto& a) {
             std::vector<DATA_TYPE> types = tickTypes();
             types[5] = DT_STRING;
             a[3] = emptyTable(tickNames(), types);
         },
         true, "The column price (price) of tick quotation table must be of type DOUBLE, but it is STRING."},
        {"quote map not a dictionary", [](auto& a) { a[4] = intScalar(1); }, true,
         "quotationColMap must be a dictionary."},
        {"user order table not a table", [](auto& a) { a[5] = intScalar(1); }, true,
         "dummyUserOrderTable must be a table object."},
        {"snapshot columns missing from a tick table", config({{"dataType", 1}}), true,
         "The column lastPrice that snapshot quotation table maps to lastPrice is not in the dummy table."},
    };
    // Every case starts from a fresh argument list, so one case's edit cannot carry into the next.
    for (const FactoryCase& c : cases) {
        std::vector<ConstantSP> args = tickEngineArgs("refused", "XSHE", configDict({}));
        c.edit(args);
        auto call = [&] { MatchingEngineSimulatorPlugin::getInstance()->createMatchEngine(nullptr, args); };
        std::string message = c.illegalArgument ? messageOf<IllegalArgumentException>(call)
                                                : messageOf<RuntimeException>(call);
        EXPECT_EQ(message, c.message) << c.label;
    }
    // No refused configuration may leave an engine behind in either registry.
    EXPECT_TRUE(SimulatorManager::getEngines().empty());
    EXPECT_TRUE(StreamEngineManager::instance()->find("refused").isNull());
}

TEST(SimulatorFactory, NoLatencyMarkerIsNotTakenForALatency) {
    // latency -1 means no latency model, which every data type accepts: the factory goes on to
    // the bar columns, which a tick table lacks.
    std::vector<ConstantSP> args = tickEngineArgs("bars", "XSHE", configDict({{"dataType", 4}, {"latency", -1}}));
    // Reaching the bar column check shows latency -1 passed the latency rule for dataType 4.
    EXPECT_EQ(messageOf<IllegalArgumentException>(
                  [&] { MatchingEngineSimulatorPlugin::getInstance()->createMatchEngine(nullptr, args); }),
              "The column tradeTime that bar quotation table maps to tradeTime is not in the dummy table.");
}

// Only the plugin's subclass builds engines; the base manager throws for any arguments, even an
// empty list.
TEST(SimulatorFactory, BaseManagerRefusesToCreate) {
    SimulatorManager manager;
    std::vector<ConstantSP> args;
    EXPECT_EQ(messageOf<RuntimeException>([&] { manager.createMatchEngine(nullptr, args); }),
              "createMatchEngine method in SimulatorManager not supported.");
}

// ---------------------------------------------------------------- configuration records

TEST(SimulatorConfigReader, ReadsKeysOverDefaults) {
    // Only the given keys change the record: latency -1 becomes NO_LATENCY_MODEL, outputOrderBook
    // 1 sets snapshotOutputOn, outputRejectDetails 1 sets reasonColumnOn, while matchingMode and
    // orderBookMatchingRatio keep their defaults 1 and 1.0.
    Config config;
    SimulatorManager::getConfigFromArgument(
        configDict({{"latency", -1}, {"outputOrderBook", 1}, {"outputQueuePosition", 2}, {"depth", 5},
                    {"outputRejectDetails", 1}, {"outputSeqNum", 1}, {"matchingRatio", 0.5}}),
        config);
    EXPECT_EQ(config.latency, NO_LATENCY_MODEL);
    EXPECT_TRUE(config.snapshotOutputOn);
    EXPECT_EQ(config.queuePositionOn, 2);
    EXPECT_EQ(config.depth, 5);
    EXPECT_TRUE(config.reasonColumnOn);
    EXPECT_DOUBLE_EQ(config.matchingRatio, 0.5);
    EXPECT_EQ(config.matchingMode, 1);
    EXPECT_DOUBLE_EQ(config.orderBookMatchingRatio, 1.0);

    // Each value is out of range for its key: latency below -1, depth 0, a fractional dataType, a
    // zero orderBookMatchingRatio; a fresh Config per case keeps one case's partial writes out of
    // the next.
    for (auto bad : {std::make_pair("latency", -2.0), std::make_pair("depth", 0.0), std::make_pair("dataType", 0.5),
                     std::make_pair("orderBookMatchingRatio", 0.0)}) {
        Config c;
        EXPECT_THROW(SimulatorManager::getConfigFromArgument(configDict({bad}), c), IllegalArgumentException)
            << bad.first;
    }
}

TEST(SimulatorConfigReader, PluginKeys) {
    EngineArgument argument;
    // Keys kept outside Config are read here; the sequence counter starts at 1.
    ExtraType::MESExtraConfig extra = getExtraConfig(argument, configDict({{"outputSeqNum", 1}, {"mutualTrigger", 1}}));
    EXPECT_TRUE(extra.outputSeqNum);
    EXPECT_TRUE(extra.mutualTrigger);
    EXPECT_EQ(extra.nextSeqNum, 1);
    // With dataType 6 and mutualTrigger 0 the flag reads false.
    argument.config.dataType = 6;
    EXPECT_FALSE(getExtraConfig(argument, configDict({{"mutualTrigger", 0}})).mutualTrigger);

    // A key left out of the dictionary, here immediateOrderConfirmation, reads false.
    XBondExtraConfig xbond = getXBondExtraConfig(configDict({{"immediateCancel", 1}, {"tradeInLots", 0}}));
    EXPECT_TRUE(xbond.immediateCancel);
    EXPECT_FALSE(xbond.tradeInLots);
    EXPECT_FALSE(xbond.immediateOrderConfirmation);
}

// For each listed data type, convertConfig turns matchingMode 2 into 6 except for dataType 1,
// which keeps 2, and revertConfig restores 2; dataType 4, for example, goes 2 to 6 to 2.
TEST(SimulatorConfigReader, MatchingModeConversionRoundTrips) {
    for (int dataType : {0, 1, 3, 4, 6, 13}) {
        Config config;
        config.dataType = dataType;
        config.matchingMode = 2;
        convertConfig(config);
        EXPECT_EQ(config.matchingMode, dataType == 1 ? 2 : 6) << dataType;
        revertConfig(config);
        EXPECT_EQ(config.matchingMode, 2) << dataType;
    }
}

// The first 11 types are the base columns; the tail after them is pinned in full, so adding,
// dropping or reordering an optional group changes this list.
TEST(SimulatorOutputTables, OptionalGroupsFollowTheBaseColumns) {
    EngineArgument argument;
    argument.exchange = "CFFEX";
    argument.config.userOrderIdOn = true;
    argument.config.queuePositionOn = 1;
    argument.config.timeColumnsOn = true;
    ExtraType::MESExtraConfig extra;
    extra.outputSeqNum = true;
    std::vector<DATA_TYPE> types = MatchingEngineSimulatorPlugin::orderDetailsTypes(argument, extra);
    std::vector<DATA_TYPE> tail(types.begin() + 11, types.end());
    EXPECT_EQ(tail, (std::vector<DATA_TYPE>{DT_STRING, DT_LONG, DT_LONG, DT_LONG, DT_LONG, DT_LONG, DT_INT,
                                            DT_TIMESTAMP, DT_NANOTIMESTAMP, DT_NANOTIMESTAMP, DT_LONG}));
    // dataType 13 switches columns 4 and 13 to DECIMAL128.
    argument.config.dataType = 13;
    types = MatchingEngineSimulatorPlugin::orderDetailsTypes(argument, extra);
    EXPECT_EQ(types[4], DT_DECIMAL128);
    EXPECT_EQ(types[13], DT_DECIMAL128);
}

// ---------------------------------------------------------------- inserted data

ConstantSP tupleOf(const std::vector<ConstantSP>& items) {
    int n = static_cast<int>(items.size());
    ConstantSP t = Util::createVector(DT_ANY, n, n);
    for (int i = 0; i < n; ++i) t->set(i, items[i]);
    return t;
}

// Each tuple item becomes one column of a single row: an INT scalar stays INT, nothing becomes a
// null BOOL, a nested tuple of doubles becomes a DOUBLE array-vector cell, and a one-item string
// vector gives its item.
TEST(SimulatorInsertedData, TuplesBecomeOneRowTables) {
    std::vector<std::string> names{"a", "b", "c", "d"};
    ConstantSP tuple = tupleOf({intScalar(7), nothing(), tupleOf({doubleScalar(1.5), doubleScalar(2.5)}),
                                stringVector({"x"})});
    TableSP table = MatchingEngineImp::createTableWithDataExtra(tuple, names);
    ASSERT_EQ(table->rows(), 1);
    EXPECT_EQ(table->getColumnType(0), DT_INT);
    EXPECT_EQ(table->getColumnType(1), DT_BOOL);
    EXPECT_TRUE(table->getColumn(1)->isNull(0));
    EXPECT_EQ(table->getColumnType(2), ARRAY_TYPE_BASE + DT_DOUBLE);
    EXPECT_EQ(table->getColumn(3)->getString(0), "x");

    TableSP passed = userOrderTable({{"A", 1, 5, 10.0, 100, 1, 0}});
    // A table is returned as the same object, not rebuilt.
    EXPECT_EQ(MatchingEngineImp::createTableWithDataExtra(passed, names).get(), passed.get());
}

TEST(SimulatorInsertedData, RefusesMalformedTuples) {
    // Every refusal from createTableWithDataExtra carries this prefix.
    const std::string prefix = "[PLUGIN::MatchingEngineSimulator]: ";
    struct Case {
        ConstantSP data;
        size_t names;
        std::string message;
    } cases[] = {
        {intScalar(1), 1, "The inserted data must be a tuple or a table. "},
        {tupleOf({intScalar(1), intScalar(2)}), 1, "The size of tuple data is not equal to the size of dummy table. "},
        {tupleOf({}), 0, "The size of tuple data cannot be 0. "},
        {tupleOf({intVector({1, 2})}), 1, "The size of an item in a vector data must be 1. "},
        {tupleOf({tupleOf({})}), 1, "The size of an item in a tuple data cannot be 0. "},
        {tupleOf({configDict({})}), 1,
         "The item of data must be array vector, vector or tuple when the item of inserted data is not scalar."},
    };
    for (auto& c : cases) {
        // Names are c0, c1 and so on, one per expected column; the second case offers two items
        // for one name.
        std::vector<std::string> names(c.names, "c");
        for (size_t i = 0; i < names.size(); ++i) names[i] += std::to_string(i);
        EXPECT_EQ(messageOf<RuntimeException>([&] { MatchingEngineImp::createTableWithDataExtra(c.data, names); }),
                  prefix + c.message);
    }
}

// A table whose column categories match passes through as the same object.
TEST(SimulatorInsertedData, UserOrderCategoriesAreChecked) {
    EngineArgument argument = testArgument();
    TableSP good = userOrderTable({{"A", 1, 5, 10.0, 100, 1, 0}});
    EXPECT_EQ(MatchingEngineImp::getTableForStockFuturesUserOrder(good, argument).get(), good.get());
    std::vector<ConstantSP> cols;
    for (int i = 0; i < good->columns(); ++i) cols.push_back(good->getColumn(i));
    // Column 3 is price; strings there are LITERAL, which the category check names in its message.
    cols[3] = stringVector({"10.0"});
    TableSP bad = Util::createTable(userOrderNames(), cols);
    EXPECT_EQ(messageOf<RuntimeException>([&] { MatchingEngineImp::getTableForStockFuturesUserOrder(bad, argument); }),
              "[PLUGIN::MatchingEngineSimulator]: The category of column price must be FLOATING, but it is LITERAL.");
}

// ---------------------------------------------------------------- registry and served entries

TEST(SimulatorRegistry, UnknownHandlesAreRefused) {
    // Used only for the removeEngine call at the end.
    MatchingEngineSimulatorPlugin* plugin = MatchingEngineSimulatorPlugin::getInstance();
    struct Case {
        std::function<ConstantSP(Heap*, std::vector<ConstantSP>&)> call;
        std::string message;
    } cases[] = {
        {dropMatchEngine, "must pass a engine to dropMatchEngine"},
        {stopMatchEngine, "must pass a engine to stopMatchEngine"},
        {setLimitPrice, "must pass a engine to setLimitPrice"},
        {insertMsg, "must pass a engine to insertMsg"},
        {getOpenOrders, "must pass a engine to getOpenOrders"},
        {resetMatchEngine, "must pass a engine to resetMatchEngine"},
        {getSymbolList, "must pass a engine to getSymbolList"},
        {getSnapshotTable, "must pass a engine to getSnapshotTable"},
    };
    // An engine object never registered is refused the same as an integer, so lookup goes by
    // registry membership, not by the handle's type.
    ObjectPtr<RecordingEngine> unregistered(new RecordingEngine("loose", testArgument()));
    for (auto& c : cases) {
        for (ConstantSP handle : {intScalar(3), ConstantSP(unregistered)}) {
            // Two spare arguments keep a short argument list from being the cause of the failure.
            std::vector<ConstantSP> args{handle, intScalar(1), intScalar(1)};
            EXPECT_EQ(messageOf<RuntimeException>([&] { c.call(nullptr, args); }), c.message);
        }
    }
    // Removing an unknown key returns without throwing.
    plugin->removeEngine(12345);  // unknown keys are no error
}

// A drop returns true, finalizes once and removes the engine, so the same handle is refused
// afterwards.
TEST(SimulatorRegistry, DropFinalizesAndUnregisters) {
    ObjectPtr<RecordingEngine> engine = registeredEngine("dropped");
    std::vector<ConstantSP> args{engine};
    EXPECT_TRUE(dropMatchEngine(nullptr, args)->getBool());
    EXPECT_EQ(engine->finalized, 1);
    EXPECT_TRUE(SimulatorManager::findEngine(engine).isNull());
    EXPECT_EQ(messageOf<RuntimeException>([&] { dropMatchEngine(nullptr, args); }),
              "must pass a engine to dropMatchEngine");
}

// A symbol goes only to the engine's own stop and leaves it registered; a non-string symbol throws
// IllegalArgumentException carrying the entry's name; nothing stops the whole engine, which
// finalizes it and unregisters it, so a later drop is refused.
TEST(SimulatorRegistry, StopWholeEngineOrOneSymbol) {
    ObjectPtr<RecordingEngine> engine = registeredEngine("stopped");
    std::vector<ConstantSP> one{engine, stringScalar("000001")};
    EXPECT_TRUE(stopMatchEngine(nullptr, one)->getBool());
    EXPECT_EQ(engine->stopped, std::vector<std::string>{"000001"});
    EXPECT_FALSE(SimulatorManager::findEngine(engine).isNull());

    std::vector<ConstantSP> bad{engine, intScalar(5)};
    try {
        stopMatchEngine(nullptr, bad);
        FAIL() << "no exception";
    } catch (const IllegalArgumentException& e) {
        EXPECT_EQ(e.getFunctionName(), "stopMatchEngine");
        EXPECT_STREQ(e.what(), "symbolList must be a scalar string");
    }

    std::vector<ConstantSP> whole{engine, nothing()};
    EXPECT_TRUE(stopMatchEngine(nullptr, whole)->getBool());
    EXPECT_EQ(engine->finalized, 1);
    std::vector<ConstantSP> drop{engine};
    EXPECT_EQ(messageOf<RuntimeException>([&] { dropMatchEngine(nullptr, drop); }),
              "must pass a engine to dropMatchEngine");
}

// The stream registration's callback also finalizes; the count of 1 after the drop shows finalize
// ran once in total while both registries lost the engine.
TEST(SimulatorRegistry, DropThroughTheStreamEngineManager) {
    ObjectPtr<RecordingEngine> engine = registeredEngine("streamed");
    MatchEngine* raw = engine.get();
    ASSERT_TRUE(StreamEngineManager::instance()->insert(engine, [raw] { raw->finalize(); }));
    engine->setRegisteredAsStreamEngine(true);
    std::vector<ConstantSP> args{engine};
    dropMatchEngine(nullptr, args);
    EXPECT_EQ(engine->finalized, 1);
    EXPECT_TRUE(StreamEngineManager::instance()->find("streamed").isNull());
    EXPECT_TRUE(SimulatorManager::findEngine(engine).isNull());
}

// Row B of the first table has an up limit of 0 below its down limit of 5 and is still stored; in
// the second table B's 5 below 6 is refused and A keeps 11 and 9, so the table is checked before
// any row is stored.
TEST(SimulatorRegistry, LimitPricesAreCheckedBeforeAnyIsStored) {
    ObjectPtr<RecordingEngine> engine = registeredEngine("limits");
    auto limits = [](std::vector<std::string> symbols, std::vector<double> ups, std::vector<double> downs) {
        return ConstantSP(Util::createTable({"symbol", "upLimitPrice", "downLimitPrice"},
                                            std::vector<ConstantSP>{stringVector(symbols), doubleVector(ups),
                                                                    doubleVector(downs)}));
    };
    std::vector<ConstantSP> ok{engine, limits({"A", "B"}, {11.0, 0.0}, {9.0, 5.0})};
    EXPECT_TRUE(setLimitPrice(nullptr, ok)->getBool());
    EXPECT_EQ(engine->limits["A"], std::make_pair(11.0, 9.0));
    EXPECT_EQ(engine->limits["B"], std::make_pair(0.0, 5.0));

    // The second row is refused, so the first is not applied either.
    std::vector<ConstantSP> refused{engine, limits({"A", "B"}, {12.0, 5.0}, {10.0, 6.0})};
    EXPECT_EQ(messageOf<RuntimeException>([&] { setLimitPrice(nullptr, refused); }),
              "upLimitPrice must be not less than downLimitPrice");
    EXPECT_EQ(engine->limits["A"], std::make_pair(11.0, 9.0));

    std::vector<ConstantSP> notTable{engine, configDict({})};
    EXPECT_EQ(messageOf<RuntimeException>([&] { setLimitPrice(nullptr, notTable); }), "data must be a table.");
    // Unregisters the engine before the test returns.
    engine->finalize();
}

// msgType 2 sends user orders to handleUserOrder and returns their LONG ids; msgType 1 sends
// market data to handleQuote and returns nothing; any other type is refused.
TEST(SimulatorRegistry, ServedEntriesReachTheEngine) {
    ObjectPtr<RecordingEngine> engine = registeredEngine("served");
    std::vector<ConstantSP> orders{engine,
                                   userOrderTable({{"A", at(10, 0), 5, 10.0, 100, 1, 0},
                                                   {"B", at(10, 0), 5, 11.0, 200, 2, 0}}),
                                   intScalar(2)};
    ConstantSP ids = insertMsg(nullptr, orders);
    EXPECT_EQ(ids->getType(), DT_LONG);
    EXPECT_EQ(texts(ids), (std::vector<std::string>{"1", "2"}));

    std::vector<ConstantSP> quotes{engine, tickTable({{"A", at(9, 30), 0, 2, 10.0, 100, 1, 0, 1, 1}}), intScalar(1)};
    EXPECT_TRUE(insertMsg(nullptr, quotes)->isNothing());
    EXPECT_EQ(engine->quoteRows, 1);

    std::vector<ConstantSP> badKind{engine, quotes[1], intScalar(3)};
    EXPECT_EQ(messageOf<RuntimeException>([&] { insertMsg(nullptr, badKind); }),
              "msgType must be 1 for market data or 2 for user orders.");

    std::vector<ConstantSP> all{engine};
    // With no symbol the engine is asked for an empty symbol; the returned table has 8 columns.
    ConstantSP open = getOpenOrders(nullptr, all);
    EXPECT_EQ(open->columns(), 8);
    std::vector<ConstantSP> forA{engine, stringScalar("A")};
    getOpenOrders(nullptr, forA);
    EXPECT_EQ(engine->openOrderQueries, (std::vector<std::string>{"", "A"}));

    // An explicit true and then an omitted flag are recorded as true then false, and the reset
    // numbering makes the next insert return 1 and 2 again.
    std::vector<ConstantSP> reset{engine, new Bool(1)};
    resetMatchEngine(nullptr, reset);
    resetMatchEngine(nullptr, all);
    EXPECT_EQ(engine->resets, (std::vector<bool>{true, false}));
    EXPECT_EQ(texts(insertMsg(nullptr, orders)), (std::vector<std::string>{"1", "2"}));

    EXPECT_EQ(texts(getSymbolList(nullptr, all)), (std::vector<std::string>{"A", "B"}));
    std::vector<ConstantSP> none;
    // The list is keyed by engine name and holds the registered object itself.
    ConstantSP list = getEngineList(nullptr, none);
    EXPECT_EQ(list->getMember(std::string("served")).get(), engine.get());

    std::vector<ConstantSP> snapshot{engine};
    EXPECT_EQ(messageOf<RuntimeException>([&] { getSnapshotTable(nullptr, snapshot); }),
              "getSnapshot is only be supported in tick matching. ");

    // A dictionary of symbol to price is accepted; a string vector is refused.
    std::vector<ConstantSP> prevClose{engine, configDict({{"300001", 10.5}})};
    EXPECT_TRUE(setPrevClose(nullptr, prevClose)->getBool());
    std::vector<ConstantSP> badPrevClose{engine, stringVector({"x"})};
    EXPECT_THROW(setPrevClose(nullptr, badPrevClose), RuntimeException);

    ConstantSP info = extractInfo(nullptr, all);
    EXPECT_EQ(info->getMember(std::string("name"))->getString(), "served");

    std::vector<ConstantSP> drop{engine};
    dropMatchEngine(nullptr, drop);
    // After the drop the name no longer has an entry in the list.
    EXPECT_TRUE(getEngineList(nullptr, none)->getMember(std::string("served"))->isNull());
}

TEST(SimulatorRegistry, AppendingToTheEngineInsertsMarketData) {
    // Never registered: append and appendMsg act on the object directly.
    ObjectPtr<RecordingEngine> engine(new RecordingEngine("appended", testArgument()));
    std::vector<ConstantSP> values{tickTable({{"A", at(9, 30), 0, 2, 10.0, 100, 1, 0, 1, 1},
                                              {"A", at(9, 31), 0, 2, 10.0, 100, 2, 0, 1, 2}})};
    int inserted = 0;
    std::string error;
    Heap* heap = nullptr;
    // Both rows go to handleQuote and inserted reports 2; appendMsg with type 0 feeds the same
    // table again, bringing the row count to 4.
    EXPECT_TRUE(engine->append(heap, values, inserted, error)) << error;
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(engine->quoteRows, 2);
    EXPECT_TRUE(engine->appendMsg(values[0], 0));
    EXPECT_EQ(engine->quoteRows, 4);
    // The first column of the statistics table holds the engine name.
    TableSP stat = engine->generateEngineStatTable();
    EXPECT_EQ(stat->getColumn(0)->getString(0), "appended");
}

TEST(SimulatorPluginInfo, Entries) {
    std::vector<ConstantSP> none;
    // The key order of the returned dictionary is pinned exactly.
    ConstantSP info = pluginInfo(nullptr, none);
    EXPECT_EQ(info->getMember(std::string("pluginName"))->getString(), "MatchingEngineSimulator");
    EXPECT_EQ(info->getMember(std::string("pluginVersion"))->getString(), "3.00.4.3");
    EXPECT_EQ(texts(info->keys()), (std::vector<std::string>{"pluginName", "repositoryUrl", "pluginVersion",
                                                             "serverVersion", "architecture", "platform", "feature"}));
}

}  // namespace simulator_frame_test
}  // namespace qrn::MatchingEnginePlugin
