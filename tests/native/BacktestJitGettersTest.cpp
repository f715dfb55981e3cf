// The getters JIT-compiled strategies call: cells in, a cell referring to the
// answer out, and initialize attaching them to the plugin's functions.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <future>
#include <thread>
#include <string>
#include <typeinfo>

#include "BacktestEngine.h"
#include "BacktestService.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Jit.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_jit_getters_test {

using Avolt::AvoltValue;

// An onBar callback taking exactly three arguments and answering Void. It gives createBacktester
// the callback dictionary it needs.
class NoopOnBar : public FunctionDef {
public:
    NoopOnBar() : FunctionDef(USERDEFFUNC, "onBar", 3, 3) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override { return new Void(); }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }
};

// Stores the raw 64-bit payload, so INT, LONG and handle cells can all be built from one integer.
AvoltValue cell(Avolt::ValueType type, long long bits) {
    AvoltValue c;
    c.type = type;
    c.payload.l = bits;
    return c;
}

AvoltValue doubleCell(double d) {
    AvoltValue c;
    c.type = Avolt::DOUBLE;
    c.payload.d = d;
    return c;
}

// Each fixture creates its own stock engine under a distinct name. Its destructor drops that
// engine by name, so tests do not share engines.
struct Fixture {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    ConstantSP engine;
    std::string name;

    explicit Fixture(const std::string& engineName) : name(engineName) {
        registerBacktestHostFunctions();
        DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        config->set(new String("startDate"), new Date(19723));
        config->set(new String("endDate"), new Date(20088));
        config->set(new String("strategyGroup"), new String("stock"));
        config->set(new String("cash"), new Double(1e6));
        config->set(new String("dataType"), new Int(4));
        config->set(new String("matchingMode"), new Int(3));
        DictionarySP callbacks = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        callbacks->set(new String("onBar"), new NoopOnBar());
        std::vector<ConstantSP> args{new String(name), config, callbacks, new Bool(false)};
        engine = createBacktester(heap, args);
    }
    ~Fixture() {
        std::vector<ConstantSP> args{new String(name)};
        dropBacktestEngine(heap, args);
    }

    void setPosition(const std::string& symbol, long long qty) {
        std::vector<ConstantSP> args{engine, new String(symbol), new Long(qty), new Double(10.0)};
        BacktestPlugin::setPosition(heap, args);
    }
    // The engine travels as a LONG cell holding its handle value.
    AvoltValue engineCell() const { return cell(Avolt::LONG, engine->getLong()); }

    ConstantSP position(std::vector<AvoltValue> cells) {
        // The cells lie contiguously, so the vector's data is passed as the raw argument block
        // together with its count.
        return getPositionJIT(heap, reinterpret_cast<char*>(cells.data()), static_cast<int>(cells.size()));
    }
};

TEST(BacktestJitGetters, APositionSymbolIsTheTextOfItsCell) {
    Fixture f("jit_getters_symbols");
    f.setPosition("600000", 100);
    f.setPosition("1.500000", 200);
    // An INT cell's symbol is its decimal text. The double 1.5 becomes "1.500000", which matches
    // the position set under that text.
    ConstantSP byInt = f.position({f.engineCell(), cell(Avolt::INT, 600000)});
    EXPECT_EQ(byInt->getMember("symbol")->getString(), "600000");
    EXPECT_EQ(byInt->getMember("longPosition")->getLong(), 100);
    ConstantSP byDouble = f.position({f.engineCell(), doubleCell(1.5)});
    EXPECT_EQ(byDouble->getMember("longPosition")->getLong(), 200);
    // One instance serves every symbol: a later call overwrites the earlier answer.
    EXPECT_EQ(byInt.get(), byDouble.get());
    EXPECT_EQ(byInt->getMember("symbol")->getString(), "1.500000");
    ConstantSP text = new String("600000");
    AvoltValue counter = cell(Avolt::COUNTER, 0);
    // A COUNTER cell points at the String object, and its text is used. The ConstantSP keeps it
    // alive during the call.
    counter.payload.obj = text.get();
    EXPECT_EQ(f.position({f.engineCell(), counter})->getMember("longPosition")->getLong(), 100);
    // A symbol with no position answers a zero long position instead of throwing.
    EXPECT_EQ(f.position({f.engineCell(), cell(Avolt::LONG, 7)})->getMember("longPosition")->getLong(), 0);

    // Only the engine: the table of all positions.
    ConstantSP all = f.position({f.engineCell()});
    ASSERT_TRUE(all->isTable());
    EXPECT_EQ(all->size(), 2);
    // An unknown cell type gives the JIT internal error. A missing or negative engine handle is
    // refused as not an engine.
    EXPECT_EQ(messageOf([&] { f.position({f.engineCell(), cell(static_cast<Avolt::ValueType>(13), 0)}); }),
              "JIT internal error");
    EXPECT_EQ(messageOf([&] { f.position({}); }), "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");
    EXPECT_EQ(messageOf([&] { f.position({cell(Avolt::LONG, -5)}); }),
              "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");
}

TEST(BacktestJitGetters, KindAndUsageRefusals) {
    Fixture f("jit_getters_refusals");
    AvoltValue two[2] = {f.engineCell(), cell(Avolt::INT, 1)};
    char* args = reinterpret_cast<char*>(two);
    // Argument counts that do not match a getter are refused with its usage text.
    EXPECT_EQ(messageOf([&] { getCryptocurrencyPositionJIT(f.heap, args, 2); }),
              "[PLUGIN::BACKTEST] Usage: getCryptocurrencyPosition(engine, symbol, account)");
    EXPECT_EQ(messageOf([&] { getCryptocurrencyPortfolioJIT(f.heap, args, 3); }),
              "[PLUGIN::BACKTEST] Usage: getCryptocurrencyTotalPortfolio(engine, account)");
    // With the right count, the crypto getter tries to cast the stock engine and fails, and the
    // message names both types.
    EXPECT_EQ(messageOf([&] { getCryptocurrencyPortfolioJIT(f.heap, args, 2); }),
              std::string("cast from type<") + typeid(BacktestEngine).name() +
                  "> to type<N3qrn14BacktestPlugin14CryptocurrencyE> is not allowed");
    EXPECT_EQ(messageOf([&] { getOptionTotalPortfoliosJIT(args); }),
              "[PLUGIN::BACKTEST] only option engine support getOptionTotalPortfolios");
    EXPECT_EQ(messageOf([&] { getFuturesTotalPortfoliosJIT(args); }),
              "[PLUGIN::BACKTEST] only futures engine support getFuturesTotalPortfolios");
    // Every refusal released the engine lock.
    EXPECT_TRUE(getStockTotalPortfoliosJIT(args)->isTable());  // an engine outside JIT mode answers its table
}

// The entry writes its answer into the result cell.
TEST(BacktestJitGetters, EntriesAnswerACounterCellAndFailWithoutWritingIt) {
    Fixture f("jit_getters_entries");
    f.setPosition("600000.XSHG", 100);
    ConstantSP symbol = new String("600000.XSHG");
    AvoltValue args[2] = {f.engineCell(), cell(Avolt::COUNTER, 0)};
    args[1].payload.obj = symbol.get();
    AvoltValue result = cell(Avolt::BOOL, 0);
    result.flags = 7;
    jitGetPosition(reinterpret_cast<char*>(&result), f.heap, reinterpret_cast<char*>(args), 2);
    // The result becomes a COUNTER cell, its stale flags 7 are cleared to 0, and the object it
    // points to is not temporary.
    EXPECT_EQ(result.type, Avolt::COUNTER);
    EXPECT_EQ(result.flags, 0u);
    ASSERT_NE(result.payload.obj, nullptr);
    EXPECT_FALSE(result.payload.obj->isTemporary());
    EXPECT_EQ(result.payload.obj->getMember("longPosition")->getLong(), 100);

    AvoltValue untouched = cell(Avolt::INT, 42);
    EXPECT_NE(messageOf([&] {
                  jitGetOptionTotalPortfolios(reinterpret_cast<char*>(&untouched), f.heap, reinterpret_cast<char*>(args), 1);
              }),
              "no exception");
    // The option getter fails on a stock engine, and the result cell keeps its earlier INT 42.
    EXPECT_EQ(untouched.type, Avolt::INT);
    EXPECT_EQ(untouched.payload.i, 42);

    // Another thread holding the engine: the getter fails at once.
    std::promise<void> locked, done;
    // The promises order the steps. The holder locks the engine and signals, the main thread tries
    // the getter, and only then is the holder told to unlock the mutex that lockBacktestEngine
    // left locked.
    std::thread holder([&] {
        BacktestEngineSP held = lockBacktestEngine(f.engine);
        locked.set_value();
        done.get_future().wait();
        held->mutex.unlock();
    });
    locked.get_future().wait();
    EXPECT_EQ(messageOf([&] { getStockTotalPortfoliosJIT(reinterpret_cast<char*>(args)); }),
              "[PLUGIN::BACKTEST] Other threads is using this backtest engine.");
    done.set_value();
    holder.join();
}

TEST(BacktestJitGetters, InitializeAttachesEntriesAndClassesUnderBothNames) {
    registerBacktestHostFunctions();
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    std::vector<ConstantSP> none;
    // initialize answers Void and registers the native entries as a side effect.
    EXPECT_EQ(BacktestPlugin::initialize(heap, none)->getType(), DT_VOID);
    struct Expected {
        const char* name;
        AvoltJitFuncPtr entry;
        const char* cls;
    };
    for (const Expected& e : {Expected{"getPosition", jitGetPosition, "NormalPosition"},
                              Expected{"getCryptocurrencyPosition", jitGetCryptocurrencyPosition, "CryptocurrencyPosition"},
                              Expected{"getCryptocurrencyTotalPortfolios", jitGetCryptocurrencyPortfolios,
                                       "CryptocurrencyTotalPortfolio"},
                              Expected{"getStockTotalPortfolios", jitGetStockTotalPortfolios, "StockTotalPortfolios"},
                              Expected{"getFuturesTotalPortfolios", jitGetFuturesTotalPortfolios, "FuturesPortfolios"},
                              Expected{"getOptionTotalPortfolios", jitGetOptionTotalPortfolios, "OptionPortfolios"}}) {
        // Each getter must be found under both its plain name and its "BacktestPlugin::" name,
        // with the same entry and return class.
        for (const std::string& name : {std::string(e.name), "BacktestPlugin::" + std::string(e.name)}) {
            FunctionDefSP fn = Util::getFuncDefFromHeap(heap, name);
            ASSERT_FALSE(fn.isNull()) << name;
            EXPECT_EQ(fn->getAvoltJitFuncPtr(), e.entry) << name;
            ConstantSP cls = fn->getAvoltReturnClass();
            ASSERT_FALSE(cls.isNull()) << name;
            EXPECT_EQ(static_cast<QuorinClass*>(cls.get())->getName(), e.cls) << name;
        }
    }
    // The other getters keep no native entry.
    EXPECT_TRUE(Util::getFuncDefFromHeap(heap, "getAvailableCash")->registeredAvoltEntry() == nullptr);
}

}  // namespace backtest_jit_getters_test
}  // namespace qrn::BacktestPlugin
