// The strategy-callback callers over a small fake engine: interpreted and JIT.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>
#include <memory>

#include "BacktestTableUtil.h"
#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "FunctionUtil.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "Session.h"
#include "StreamEngine.h"
#include "StreamEngineManager.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_user_policy_test {

using namespace qrn::testing;

// Records its calls as "name:second argument".
class Recorder : public FunctionDef {
public:
    // Accepts 0 to 3 arguments, so the same recorder serves callbacks and timers. The log is held
    // by reference and must outlive the recorder.
    Recorder(std::string label, std::vector<std::string>& log)
        : FunctionDef(USERDEFFUNC, label, 0, 3), log_(log) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        // The second argument is logged as dict, table or its own text, and the third as dict,
        // table, void or other. This yields entries such as "snap:m1/void".
        std::string second = args.size() > 1 ? (args[1]->isDictionary() ? "dict" : args[1]->isTable() ? "table" : args[1]->getString()) : "";
        std::string third = args.size() > 2 ? (args[2]->isDictionary() ? "dict" : args[2]->isTable() ? "table" : args[2]->getType() == DT_VOID ? "void" : "other") : "";
        log_.push_back(getName() + ":" + second + (third.empty() ? "" : "/" + third));
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    std::vector<std::string>& log_;
};

// The engine the callers report as "engine": only its address is used.
struct FakeEngine {
    // Only the pointer value is used: the callers store it, and the tests compare it with ctx's
    // engine as a LONG.
    BacktestEngine* address() { return reinterpret_cast<BacktestEngine*>(this); }
};

DictionarySP engineContext() {
    // The engine keys are preset here. The JIT caller rejects these keys in a user dictionary.
    DictionarySP ctx = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    ctx->set(stringScalar("tradeDate"), intScalar(0, DT_DATE));
    ctx->set(stringScalar("tradeTime"), intScalar(0, DT_TIMESTAMP));
    ctx->set(stringScalar("barTime"), intScalar(0, DT_TIMESTAMP));
    return ctx;
}

TableSP quotes(const std::vector<std::string>& symbols, const std::vector<double>& closes) {
    // Every row gets tradeTime 1000 and close comes from closes, so column 2 is close.
    std::vector<long long> times(symbols.size(), 1000);
    return Util::createTable({"symbol", "tradeTime", "close"},
                             {stringVector(symbols), intVector(times, DT_TIMESTAMP), doubleVector(closes)});
}

TEST(UserPolicyInterpreter, CallbacksAreCheckedAndTheContextShared) {
    FakeEngine engine;
    std::vector<std::string> log;
    UserPolicyInterpreter onlySnapshot(engine.address(), false);
    CallbackMap callbacks{{ON_SNAPSHOT, new Recorder("onSnapshot", log)}};
    DictionarySP ctx = engineContext();
    // setCallbacks fills the map out to all 8 entries and stores the engine address in ctx as a
    // LONG.
    onlySnapshot.setCallbacks(callbacks, ctx);
    EXPECT_EQ(callbacks.size(), 8u);
    EXPECT_EQ(ctx->getMember("engine")->getType(), DT_LONG);
    EXPECT_EQ(ctx->getMember("engine")->getLong(), reinterpret_cast<long long>(&engine));
    // The setters write into the shared ctx, so the dictionary passed in sees tradeDate 19000 and
    // barTime 123.
    onlySnapshot.setTradeDate(19000);
    onlySnapshot.setBarTime(123);
    EXPECT_EQ(ctx->getMember("tradeDate")->getInt(), 19000);
    EXPECT_EQ(ctx->getMember("barTime")->getLong(), 123);
    onlySnapshot.initialize(nullptr);  // absent callbacks are skipped

    UserPolicyInterpreter neither(engine.address(), false);
    CallbackMap none{{INITIALIZE, new Recorder("initialize", log)}};
    // The map is filled to 8 entries, with FINALIZE null, even though the call throws for lacking
    // both onBar and onSnapshot.
    EXPECT_EQ(messageOf([&] { neither.setCallbacks(none, engineContext()); }),
              "[PLUGIN::BACKTEST] onBar and onSnaphot are both null");
    EXPECT_EQ(none.size(), 8u);
    EXPECT_TRUE(none.at(FINALIZE).isNull());
}

// Due timers fire before every callback call, with the same arguments, in every mode.
TEST(UserPolicyInterpreter, DueTimersBeforeTheCallback) {
    FakeEngine engine;
    std::vector<std::string> log;
    long long day = 19000;
    // Day 19000 in milliseconds plus 34200000, the same offset the scheduled timer entry carries.
    long long at0930 = day * 86400000LL + 34200000;
    // Each policy has snap and bar recorders and one timer at that offset on day 19000 in the
    // schedule. It also has a 3-row table with all rows selected for snapshots.
    auto policyWithTimer = [&](bool msgAsTable, bool timersPerMessage = false) {
        auto p = std::make_unique<UserPolicyInterpreter>(engine.address(), msgAsTable);
        p->timersPerMessage = timersPerMessage;
        CallbackMap callbacks{{ON_SNAPSHOT, new Recorder("snap", log)}, {ON_BAR, new Recorder("bar", log)}};
        p->setCallbacks(callbacks, engineContext());
        p->onTimeData.schedule[static_cast<int>(day)].push_back(OnTimeInfo{true, 34200000, new Recorder("timer", log)});
        p->prepareTable(nullptr, quotes({"A", "B", "C"}, {1, 2, 3}), false);
        p->selectRows(intVector({0, 1, 2}), ConstantSP(), false, SNAPSHOT_INDICATOR);
        return p;
    };

    // A due timer runs once per symbol of the step: all before the step's onSnapshot calls (the
    // core's order), or right before each symbol's (the strategy caller's own).
    const std::pair<bool, std::vector<std::string>> orders[] = {
        {false, {"timer:m1/void", "timer:m2/void", "timer:m3/void", "snap:m1/void", "snap:m2/void", "snap:m3/void"}},
        {true, {"timer:m1/void", "snap:m1/void", "timer:m2/void", "snap:m2/void", "timer:m3/void", "snap:m3/void"}},
    };
    for (const auto& [timersPerMessage, expected] : orders) {
        auto perMessage = policyWithTimer(false, timersPerMessage);
        SnapshotMsgDict messages;
        for (const char* s : {"m1", "m2", "m3"}) {
            messages.messages.push_back(stringScalar(s));
            messages.symbols.push_back(s);
        }
        messages.count = 3;
        log.clear();
        // The call consumes the three messages and sets count to 0. The timer fires once per
        // message, in the order given by timersPerMessage.
        perMessage->onSnapshot(nullptr, &messages, true, at0930 + 500);
        EXPECT_EQ(log, expected);
        EXPECT_EQ(messages.count, 0);
        log.clear();
        // A second call at a later time with count 0 logs nothing: neither the callback nor the
        // already fired timer runs.
        perMessage->onSnapshot(nullptr, &messages, true, at0930 + 900);  // count 0: nothing, and no second firing
        EXPECT_TRUE(log.empty());
    }

    auto asTable = policyWithTimer(true);
    log.clear();
    // With messages as a table, the step makes one timer call and one callback call, each given
    // the table.
    asTable->onSnapshot(nullptr, nullptr, false, at0930 + 1);
    EXPECT_EQ(log, (std::vector<std::string>{"timer:table/void", "snap:table/void"}));

    auto noBuilder = policyWithTimer(false);
    log.clear();
    // With no message builder and no table mode, the selected rows arrive as one dictionary.
    noBuilder->onSnapshot(nullptr, nullptr, false, at0930 + 1);
    EXPECT_EQ(log, (std::vector<std::string>{"timer:dict/void", "snap:dict/void"}));

    // Bars fire an entry only at its exact time.
    auto bars = policyWithTimer(false);
    log.clear();
    // Neither 500 ms past the timer nor time 0 is its exact time, so only the bar callback runs.
    bars->onBar(nullptr, nullptr, at0930 + 500);
    bars->onBar(nullptr, nullptr, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"bar:dict/void", "bar:dict/void"}));
    // At the exact time, the timer runs just before the bar callback.
    bars->onBar(nullptr, nullptr, at0930);
    EXPECT_EQ(log.back(), "bar:dict/void");
    EXPECT_EQ(log[log.size() - 2], "timer:dict/void");
}

// Keeps the symbols of the step table each call gets.
class StepSymbols : public FunctionDef {
public:
    explicit StepSymbols(std::vector<std::string>& seen) : FunctionDef(USERDEFFUNC, "onSnapshot", 0, 3), seen_(seen) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        // The second argument must be a table here, and its symbol column is concatenated into one
        // string per call.
        TableSP step = args[1].getAs<Table>();
        std::string symbols;
        for (INDEX i = 0; i < step->size(); ++i) symbols += step->getColumn("symbol")->getString(i);
        seen_.push_back(symbols);
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    std::vector<std::string>& seen_;
};

// A step's rows reach a table strategy as those rows in their order, whether they run on or not, and
// a step kept past its table is completed by the next table's rows.
TEST(UserPolicyInterpreter, StepRowsReachTheStrategyInTheirOrder) {
    FakeEngine engine;
    // rows are indices into A, B, C, D, and nextTableRows into E, F. For example, {3, 1} then {1,
    // 0} gives D, B, F, E, so the result is "DBFE".
    const struct {
        std::vector<int> rows, nextTableRows;
        std::string symbols;
    } cases[] = {
        {{1, 2}, {}, "BC"}, {{2, 0}, {}, "CA"}, {{3}, {}, "D"}, {{}, {}, ""},
        {{2, 3}, {0}, "CDE"}, {{3, 1}, {1, 0}, "DBFE"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        UserPolicyInterpreter p(engine.address(), true);
        CallbackMap callbacks{{ON_SNAPSHOT, new StepSymbols(seen)}};
        p.setCallbacks(callbacks, engineContext());
        p.prepareTable(nullptr, quotes({"A", "B", "C", "D"}, {1, 2, 3, 4}), false);
        p.selectStepRows(c.rows, false, SNAPSHOT_INDICATOR);
        if (!c.nextTableRows.empty()) {
            // saveRows keeps the first table's selected step before prepareTable replaces the
            // table.
            p.saveRows();
            p.prepareTable(nullptr, quotes({"E", "F"}, {5, 6}), false);
            p.selectStepRows(c.nextTableRows, false, SNAPSHOT_INDICATOR);
        }
        p.onSnapshot(nullptr, nullptr, false, 1000);
        EXPECT_EQ(seen, std::vector<std::string>{c.symbols}) << c.symbols;
    }
}

TEST(UserPolicyInterpreter, IndicatorsMustMatchTheMessages) {
    FakeEngine engine;
    std::vector<std::string> log;
    UserPolicyInterpreter p(engine.address(), false);
    CallbackMap callbacks{{ON_BAR, new Recorder("bar", log)}};
    p.setCallbacks(callbacks, engineContext());
    IndicatorComputation computation;
    computation.batch = true;
    // The batch computation copies symbol and close into the result table, one indicator row per
    // input row.
    computation.compute = [](Heap*, IndicatorComputation& c, const TableSP& table, const TickComputationType&) {
        c.resultTable = Util::createTable({"symbol", "sig"}, {table->getColumn(0), table->getColumn(2)});
    };
    TableSP out = Util::createTable({"symbol", "sig"}, std::vector<DATA_TYPE>{DT_STRING, DT_DOUBLE}, 0, 4);
    p.setIndicator(ConstantSP(), out, computation, BAR_INDICATOR, "", TableSP(), "kline");
    p.prepareTable(nullptr, quotes({"A", "B", "C"}, {1, 2, 3}), false);
    p.selectRows(intVector({0, 1, 2}), intVector({0, 1}), true, BAR_INDICATOR);
    // Three message rows against a two-entry second argument throw, with both sizes in the
    // message, before the callback runs.
    EXPECT_EQ(messageOf([&] { p.onBar(nullptr, nullptr, 0); }),
              "[PLUGIN::BACKTEST] Compute indicator failed. msg size: 3, indicator size 2");
    EXPECT_TRUE(log.empty());
    p.selectRows(intVector({0, 1}), ConstantSP(), true, BAR_INDICATOR);
    // With no second argument, the indicator reaches the callback as a dictionary.
    p.onBar(nullptr, nullptr, 0);
    EXPECT_EQ(log, (std::vector<std::string>{"bar:dict/dict"}));
    EXPECT_EQ(messageOf([&] { p.dropIndicators(nullptr); }), "no exception");
    // dropIndicators does not throw and still leaves the batch bar indicator set.
    EXPECT_TRUE(p.barIndicator != nullptr);  // a batch indicator is never dropped
}

// Copies A's close, B's sig and tradeDate into ctx and counts calls. The final "onBar" makes the
// script return the function.
const char* STRATEGY =
    "def onBar(mutable ctx, msg, ind) {\n"
    "  ctx[\"seenClose\"] = msg[\"A\"][\"close\"]\n"
    "  ctx[\"seenSig\"] = ind[\"B\"][\"sig\"]\n"
    "  ctx[\"seenDate\"] = ctx[\"tradeDate\"]\n"
    "  ctx[\"calls\"] = ctx[\"calls\"] + 1\n"
    "}\n"
    "onBar";

DictionarySP strategyContext(bool withEngineKeys) {
    // With engine keys for the interpreter. Without them for the JIT caller, which refuses those
    // keys in a user dictionary.
    DictionarySP ctx = withEngineKeys ? engineContext()
                                      : Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    ctx->set(stringScalar("seenClose"), doubleScalar(0));
    ctx->set(stringScalar("seenSig"), doubleScalar(0));
    ctx->set(stringScalar("seenDate"), intScalar(0, DT_DATE));
    ctx->set(stringScalar("calls"), intScalar(0));
    return ctx;
}

IndicatorComputation doubledClose() {
    IndicatorComputation computation;
    computation.batch = true;
    // sig is twice close per row: B's 20.25 gives 40.5, the value both runs must record.
    computation.compute = [](Heap* heap, IndicatorComputation& c, const TableSP& table, const TickComputationType&) {
        ConstantSP closes = table->getColumn(2);
        VectorSP sig = Util::createVector(DT_DOUBLE, closes->size(), closes->size());
        for (int i = 0; i < closes->size(); ++i) sig->setDouble(i, closes->getDouble(i) * 2);
        c.resultTable = Util::createTable({"symbol", "sig"}, {table->getColumn(0), sig});
    };
    return computation;
}

// The same script strategy through both callers sees the same values.
TEST(UserPolicy, InterpretedAndJitRunsAgree) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    FunctionDefSP onBar = DerevoDOLib::runScript(session, STRATEGY).getAs<FunctionDef>();
    TableSP indicatorSchema = Util::createTable({"symbol", "sig"}, std::vector<DATA_TYPE>{DT_STRING, DT_DOUBLE}, 0, 4);
    TableSP table = quotes({"A", "B"}, {10.5, 20.25});
    FakeEngine engine;

    // Interpreted: messages as dictionaries from the builder, indicator rows keyed by symbol.
    UserPolicyInterpreter interpreted(engine.address(), false);
    DictionarySP ctx = strategyContext(true);
    CallbackMap callbacks{{ON_BAR, onBar}};
    interpreted.setCallbacks(callbacks, ctx);
    interpreted.setIndicator(ConstantSP(), indicatorSchema, doubledClose(), BAR_INDICATOR, "", TableSP(), "kline");
    interpreted.setTradeDate(19000);
    interpreted.prepareTable(heap, table, false);
    interpreted.selectRows(intVector({0, 1}), ConstantSP(), true, BAR_INDICATOR);
    BarMsgDict bars;
    // The interpreted caller gets its bar messages from a builder holding rows 0 and 1 under A and
    // B.
    bars.messages = {table->get(0), table->get(1)};
    bars.symbols = {"A", "B"};
    bars.count = 2;
    interpreted.onBar(heap, &bars, 0);

    // JIT: the context, messages and indicator rows as instances.
    UserPolicyJIT jit(engine.address());
    // The JIT caller is given all 8 entries explicitly, with FINALIZE as the JIT empty function.
    CallbackMap jitCallbacks{{INITIALIZE, FunctionDefSP()}, {FINALIZE, new JITEmptyFunctionDef()},
                             {BEFORE_TRADING, FunctionDefSP()}, {AFTER_TRADING, FunctionDefSP()},
                             {ON_ORDER, FunctionDefSP()}, {ON_TRADE, FunctionDefSP()},
                             {ON_BAR, onBar}, {ON_SNAPSHOT, FunctionDefSP()}};
    jit.setCallbacks(jitCallbacks, strategyContext(false));
    jit.setIndicator(ConstantSP(), indicatorSchema, doubledClose(), BAR_INDICATOR, "", TableSP(), "kline");
    jit.setTradeDate(19000);
    jit.prepareTable(heap, table, false);
    jit.selectRows(intVector({0, 1}), ConstantSP(), true, BAR_INDICATOR);
    jit.onBar(heap, nullptr, 0);
    jit.finalize(heap);

    ConstantSP jitContext = jit.getContext();
    for (const char* key : {"seenClose", "seenSig", "seenDate", "calls"}) {
        SCOPED_TRACE(key);
        // The two contexts are compared as text, key by key, so a type difference in either one
        // shows up too.
        EXPECT_EQ(ctx->getMember(key)->getString(), jitContext->getMember(std::string(key))->getString());
    }
    EXPECT_EQ(ctx->getMember("seenClose")->getDouble(), 10.5);
    EXPECT_EQ(ctx->getMember("seenSig")->getDouble(), 40.5);
    EXPECT_EQ(ctx->getMember("seenDate")->getInt(), 19000);
    EXPECT_EQ(jitContext->getMember(std::string("engine"))->getLong(), reinterpret_cast<long long>(&engine));
}

TEST(UserPolicyJIT, ContextsAndCallbacksAreChecked) {
    FakeEngine engine;
    SessionSP session = DerevoDOLib::createSession();
    CallbackMap callbacks;
    for (int k = 0; k < 8; ++k) callbacks[static_cast<UserCallbackType>(k)] = FunctionDefSP();
    UserPolicyJIT bare(engine.address());
    // With no user dictionary, the JIT context is an instance with 4 attributes.
    bare.setCallbacks(callbacks, ConstantSP());
    ConstantSP ctx = bare.getContext();
    EXPECT_EQ(static_cast<Avolt::JITQuorinInstance*>(ctx.get())->getAttributeCount(), 4);
    bare.setBarTime(1234567);
    // Negative times are stored unchanged.
    bare.setTradeTime(-5);
    bare.setTradeDate(19001);
    EXPECT_EQ(ctx->getMember(std::string("barTime"))->getLong(), 1234567);
    EXPECT_EQ(ctx->getMember(std::string("tradeTime"))->getLong(), -5);
    EXPECT_EQ(ctx->getMember(std::string("tradeDate"))->getInt(), 19001);

    UserPolicyJIT withKeys(engine.address());
    DictionarySP dated = engineContext();
    dated->set(stringScalar("tradeDate"), intScalar(19000, DT_DATE));
    // The message lists all four reserved keys, engine included, even though dated has no engine
    // key.
    EXPECT_EQ(messageOf([&] { withKeys.setCallbacks(callbacks, dated); }),
              "[PLUGIN::BACKTEST] Invalid config: config context dictionary should't have these keys: tradeTime, "
              "tradeDate, barTime, engine.");

    UserPolicyJIT builtin(engine.address());
    CallbackMap withBuiltin = callbacks;
    withBuiltin[ON_BAR] = Util::getFuncDefFromHeap(session->getHeap().get(), "max");
    // A built-in function with no JIT form fails when the onBar callback is compiled, and the
    // message names the callback.
    EXPECT_EQ(messageOf([&] { builtin.setCallbacks(withBuiltin, ConstantSP()); }),
              "compile function onBar fail, reason: max is not a function that have a JIT-compatible implementation "
              "or can be JIT-compiled.");

    UserPolicyJIT missing(engine.address());
    CallbackMap partial = callbacks;
    partial.erase(FINALIZE);
    // The JIT caller needs every entry in the map. A missing FINALIZE shows up as
    // std::out_of_range.
    EXPECT_THROW(missing.setCallbacks(partial, ConstantSP()), std::out_of_range);
}

TEST(UserPolicyJIT, SnapshotsOncePerRowAndBarsKeyedBySymbol) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    // Counts calls and sums msg.close across calls.
    FunctionDefSP onSnapshot = DerevoDOLib::runScript(
                                   session,
                                   "def onSnapshot(mutable ctx, msg, ind) { ctx[\"calls\"] = ctx[\"calls\"] + 1; "
                                   "ctx[\"seenClose\"] = ctx[\"seenClose\"] + msg.close }\nonSnapshot")
                                   .getAs<FunctionDef>();
    FunctionDefSP onBar = DerevoDOLib::runScript(session, "def onBarCount(mutable ctx, msg, ind) { ctx[\"calls\"] = size(msg) }\nonBarCount")
                              .getAs<FunctionDef>();
    FakeEngine engine;
    UserPolicyJIT jit(engine.address());
    CallbackMap callbacks;
    for (int k = 0; k < 8; ++k) callbacks[static_cast<UserCallbackType>(k)] = FunctionDefSP();
    callbacks[ON_SNAPSHOT] = onSnapshot;
    callbacks[ON_BAR] = onBar;
    jit.setCallbacks(callbacks, strategyContext(false));
    TableSP table = quotes({"A", "B", "A", "C"}, {1, 2, 3, 4});
    jit.prepareTable(heap, table, false);
    jit.selectRows(intVector({0, 1, 2, 3}), ConstantSP(), false, SNAPSHOT_INDICATOR);
    // The snapshot callback runs once per selected row: 4 calls, and closes 1 + 2 + 3 + 4 sum to
    // 10.0.
    jit.onSnapshot(heap, nullptr, true, 0);
    ConstantSP ctx = jit.getContext();
    EXPECT_EQ(ctx->getMember(std::string("calls"))->getInt(), 4);
    EXPECT_EQ(ctx->getMember(std::string("seenClose"))->getDouble(), 10.0);

    jit.selectRows(intVector({0, 1, 2}), ConstantSP(), true, BAR_INDICATOR);
    // Two selections before one bar add up to rows 0 through 3. The bar message is keyed by
    // symbol, so A, B, A, C gives 3 entries.
    jit.selectRows(intVector({3}), ConstantSP(), true, BAR_INDICATOR);
    jit.onBar(heap, nullptr, 0);
    EXPECT_EQ(ctx->getMember(std::string("calls"))->getInt(), 3);  // A twice: one entry
    // An empty selection gives an empty message dictionary: no rows from the previous bar remain.
    jit.selectRows(intVector({}), ConstantSP(), true, BAR_INDICATOR);
    jit.onBar(heap, nullptr, 0);
    EXPECT_EQ(ctx->getMember(std::string("calls"))->getInt(), 0);
}

}  // namespace backtest_user_policy_test
}  // namespace qrn::BacktestPlugin

namespace qrn::BacktestPlugin {
namespace {

// The script that made the engine may end, and its session go, before the engine is freed.
TEST(UserPolicy, IndicatorsAreDroppedAfterTheSessionOfTheLastCallIsGone) {
    const std::string name = "policy_indicator_outlives_session";
    // No engine address is needed: only indicator ownership is under test here.
    auto policy = std::make_unique<UserPolicyInterpreter>(nullptr, true);
    {
        SessionSP s = DerevoDOLib::createSession();
        DerevoDOLib::runScript(s, "dummy = table(1:0, `sym`x, [SYMBOL, DOUBLE]); "
                                  "out = table(1:0, `sym`y, [SYMBOL, DOUBLE])");
        // A reactive state engine registered under name, created inside a session that ends at the
        // closing brace.
        ConstantSP engine =
            DerevoDOLib::runScript(s, "createReactiveStateEngine('" + name + "', <cumsum(x)>, dummy, out, 'sym')");
        TableSP out = DerevoDOLib::runScript(s, "out").getAs<Table>();
        // The policy now holds the engine, and its heap points into the session that is about to
        // go.
        policy->setIndicator(engine, out, IndicatorComputation{}, BAR_INDICATOR, name, TableSP(), "kline");
        policy->heap = s->getHeap().get();
    }
    // The engine is still registered after its session ends, because the policy holds it.
    ASSERT_FALSE(StreamEngineManager::instance()->find(name).isNull());
    policy.reset();
    // Destroying the policy removes the engine from the manager, even though the session of the
    // last call no longer exists.
    EXPECT_TRUE(StreamEngineManager::instance()->find(name).isNull());
}

}  // namespace
}  // namespace qrn::BacktestPlugin
