// The backtest service across threads: a stop from another thread during a
// feed, a callback that creates an engine while a stop waits, and an engine
// whose tear-down fails.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "BacktestEngine.h"
#include "BacktestService.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_service_test {

using namespace std::chrono_literals;

// A gate the test opens: the callback waits at it once, on its first call.
struct Gate {
    // m guards both flags, and one condition variable serves both of them, so each waiter rechecks
    // its own predicate after every wake-up.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;

    // Sets entered and notifies before blocking, so waitEntered returns as soon as the callback
    // thread arrives. It then blocks until release has set open. Because open never goes back to
    // false, any call made after release passes straight through.
    void enterAndWait() {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // The predicate is checked under the lock, so the test thread cannot miss the notify even if
    // the callback entered before this wait started.
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // open is set under the lock before the notify, so a thread that has not yet reached cv.wait
    // still sees it through the predicate.
    void release() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

// onBar: waits at the gate on its first call, then runs `action` once.
class GatedOnBar : public FunctionDef {
public:
    // Registered as a user-defined function named onBar that takes exactly three arguments (the
    // minimum and maximum are both 3).
    GatedOnBar(Gate& gate, std::function<void()> action)
        : FunctionDef(USERDEFFUNC, "onBar", 3, 3), gate_(gate), action_(std::move(action)) {}
    // calls_++ == 0 is true only on the first bar, so the gate and action run once. Later bars
    // return Void at once. calls_ is a plain int and is touched only by the thread that feeds the
    // engine.
    ConstantSP call(Heap*, std::vector<ConstantSP>&) override {
        if (calls_++ == 0) {
            gate_.enterAndWait();
            if (action_) action_();
        }
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    // A reference, so the Gate must outlive the engine's use of this callback. Each test declares
    // its gate before the engine.
    Gate& gate_;
    std::function<void()> action_;
    int calls_ = 0;
};

// Each fixture owns one session. heap is borrowed from that session and is valid only while
// session lives. The constructor registers the host functions before any engine is created.
struct Fixture {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();

    Fixture() { registerBacktestHostFunctions(); }

    // Builds a config dictionary and a callbacks dictionary holding only onBar, then passes name,
    // config, callbacks and false to createBacktester. The returned handle is what
    // appendQuotationMsg, stopBacktestEngine and findBacktestEngine take.
    ConstantSP create(const std::string& name, const FunctionDefSP& onBar) {
        DictionarySP config = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        config->set(new String("startDate"), new Date(19723));
        config->set(new String("endDate"), new Date(20088));
        config->set(new String("strategyGroup"), new String("stock"));
        config->set(new String("cash"), new Double(1e6));
        config->set(new String("dataType"), new Int(4));
        config->set(new String("matchingMode"), new Int(3));
        DictionarySP callbacks = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        callbacks->set(new String("onBar"), onBar);
        std::vector<ConstantSP> args{new String(name), config, callbacks, new Bool(false)};
        return createBacktester(heap, args);
    }

    // `days` daily bars of one symbol, one step each.
    TableSP bars(int days) {
        std::vector<std::string> names{"symbol", "tradeTime", "open", "low", "high", "close", "volume",
                                       "upLimitPrice", "downLimitPrice"};
        std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                                     DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE};
        // The size and capacity are both `days`, so each row index 0..days-1 exists before it is
        // filled.
        TableSP t = Util::createTable(names, types, days, days);
        for (int i = 0; i < days; ++i) {
            t->getColumn(0)->setString(i, std::string("600000.XSHG"));
            // Each row is 86400000 ms (one day) after the previous one at the same time of day, so
            // bars(5) gives five distinct, increasing timestamps.
            t->getColumn(1)->setLong(i, (19724LL + i) * 86400000LL + 54000000LL);
            // Columns 2..5 (open, low, high, close) are all 10.0. The up and down limit prices of
            // 11 and 9 bracket that price.
            for (int c = 2; c <= 5; ++c) t->getColumn(c)->setDouble(i, 10.0);
            t->getColumn(6)->setLong(i, 100);
            t->getColumn(7)->setDouble(i, 11.0);
            t->getColumn(8)->setDouble(i, 9.0);
        }
        return t;
    }

    // Reads row 0 of column 2 as a string from the table that stopBacktestEngine returns.
    std::string statusOf(const ConstantSP& table) { return table.getAs<Table>()->getColumn(2)->getString(0); }

    void drop(const std::string& name) {
        std::vector<ConstantSP> args{new String(name)};
        dropBacktestEngine(heap, args);
    }
};

// The feed blocks inside its first onBar, and a stop is issued from a second session. The stop
// must not return while the callback runs. After the gate opens, the feed fails with the stop
// message and the stop reports FATAL.
TEST(BacktestService, StopFromAnotherThreadEndsTheFeedFatal) {
    Fixture fx;
    Gate gate;
    ConstantSP engine = fx.create("svc_stop", new GatedOnBar(gate, nullptr));
    // The feed runs on its own thread with five bars. messageOf turns a thrown exception into its
    // text and otherwise yields "no exception".
    auto feed = std::async(std::launch::async, [&] {
        std::vector<ConstantSP> args{engine, fx.bars(5)};
        return messageOf([&] { appendQuotationMsg(fx.heap, args); });
    });
    // Guarantees that the stop is issued only while the feed is inside the callback.
    gate.waitEntered();
    auto stop = std::async(std::launch::async, [&] {
        // A separate session, so the stop arrives through a different heap than the one feeding
        // the engine.
        SessionSP other = DerevoDOLib::createSession();
        std::vector<ConstantSP> args{engine};
        return stopBacktestEngine(other->getHeap().get(), args);
    });
    // Release the feed only once the stop is asked for: a loaded machine may start the stop late.
    BacktestEngineSP watched = findBacktestEngine(engine);
    // Polls at most 10000 times with 1 ms sleeps, so the loop waits roughly ten seconds at most
    // before the assertion decides.
    for (int i = 0; i < 10000 && !watched->stopRequested.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(watched->stopRequested.load());
    EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout);  // it waits for the feed
    gate.release();
    // Once released, the feed reaches its next bar, sees the stop and throws. The 10 s bound makes
    // a hang fail the test instead of blocking it.
    ASSERT_EQ(feed.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(feed.get(), "[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fx.statusOf(stop.get()), "FATAL");
    // Frees the name so that later tests in the same process can reuse it.
    fx.drop("svc_stop");
}

// While the stop waits, the first onBar creates and drops another engine. If waiting for the feed
// kept the engine manager busy, the inner create would block, and the feed would never finish. The
// 10 s wait turns that into a failure.
TEST(BacktestService, CallbackMayCreateAndDropEnginesWhileAStopWaits) {
    Fixture fx;
    Gate gate;
    std::atomic<bool> created{false};
    // Shares the gate, which is already open by the time any call to it could happen, so it never
    // blocks.
    FunctionDefSP noop = new GatedOnBar(gate, nullptr);
    ConstantSP engine;
    engine = fx.create("svc_deadlock", new GatedOnBar(gate, [&] {
        // The stop is waiting for this feed by now; creation takes the manager.
        std::this_thread::sleep_for(50ms);
        fx.create("svc_deadlock_inner", noop);
        fx.drop("svc_deadlock_inner");
        // Set only after both the inner create and the inner drop have returned.
        created = true;
    }));
    auto feed = std::async(std::launch::async, [&] {
        std::vector<ConstantSP> args{engine, fx.bars(3)};
        return messageOf([&] { appendQuotationMsg(fx.heap, args); });
    });
    gate.waitEntered();
    auto stop = std::async(std::launch::async, [&] {
        SessionSP other = DerevoDOLib::createSession();
        std::vector<ConstantSP> args{engine};
        return stopBacktestEngine(other->getHeap().get(), args);
    });
    BacktestEngineSP watched = findBacktestEngine(engine);
    for (int i = 0; i < 10000 && !watched->stopRequested.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(watched->stopRequested.load());
    gate.release();
    ASSERT_EQ(feed.wait_for(10s), std::future_status::ready) << "the callback and the stop deadlocked";
    EXPECT_TRUE(created.load());
    EXPECT_EQ(feed.get(), "[PLUGIN::BACKTEST] Engine has been stopped by other thread.");
    ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
    fx.drop("svc_deadlock");
}

// uninitialize always throws, to check that a drop both reports the tear-down error and still
// removes the engine.
class FailingTearDown : public BacktestEngine {
public:
    FailingTearDown(Heap* heap, long long id) : BacktestEngine(heap, "svc_failing", BacktestConfig(), id) {}
    void uninitialize(Heap*) override { throw RuntimeException("the simulator is gone"); }
};

TEST(BacktestService, AFailedTearDownIsReportedAndTheEngineIsGone) {
    Fixture fx;
    // The factory receives the id chosen by the registry and builds the engine on the fixture's
    // heap.
    registerBacktestEngine(fx.heap, "svc_failing", [&](long long id) { return new FailingTearDown(fx.heap, id); });
    std::vector<ConstantSP> none;
    EXPECT_FALSE(getBacktestEngineList(fx.heap, none)->getMember("svc_failing")->isNull());
    // The error text wraps the engine name and the exception's own message.
    EXPECT_EQ(messageOf([&] { fx.drop("svc_failing"); }),
              "[PLUGIN::BACKTEST] Fail to uninitialize backtest engine svc_failing, the simulator is gone");
    EXPECT_TRUE(getBacktestEngineList(fx.heap, none)->getMember("svc_failing")->isNull());
    // The second drop finds nothing, which shows the failed tear-down did not leave the engine
    // registered.
    EXPECT_EQ(messageOf([&] { fx.drop("svc_failing"); }),
              "[PLUGIN::BACKTEST] There is currently no engine named svc_failing.");
}

TEST(BacktestService, HandlesOfDroppedEnginesNeverReachNewerOnes) {
    Fixture fx;
    Gate gate;
    // Opened beforehand so that neither callback could ever block. No bars are fed here.
    gate.release();
    ConstantSP first = fx.create("svc_ids", new GatedOnBar(gate, nullptr));
    long long firstId = first->getLong();
    fx.drop("svc_ids");
    ConstantSP second = fx.create("svc_ids", new GatedOnBar(gate, nullptr));
    // The second engine gets a strictly larger id than the dropped one, even though both share a
    // name.
    EXPECT_GT(second->getLong(), firstId);
    // A handle built from the dropped id alone must be rejected, not resolved to the newer engine.
    std::vector<ConstantSP> stale{new Long(firstId)};
    EXPECT_EQ(messageOf([&] { getAvailableCash(fx.heap, stale); }),
              "[PLUGIN::BACKTEST] The first arg must be a valid backtest engine.");
    std::vector<ConstantSP> fresh{new Long(second->getLong())};
    // The live handle reports the 1e6 cash set in the fixture's config.
    EXPECT_EQ(getAvailableCash(fx.heap, fresh)->getDouble(), 1e6);
    fx.drop("svc_ids");
}

// An engine recorded as created by `owner`.
class OwnedEngine : public BacktestEngine {
public:
    // Sets the owner field after base construction. An empty `by` models an engine with no
    // recorded owner.
    OwnedEngine(Heap* heap, const std::string& name, long long id, const std::string& by)
        : BacktestEngine(heap, name, BacktestConfig(), id) {
        owner = by;
    }
};

// The cases cover an empty owner (anyone may drop and read), a caller who is the owner (both
// allowed), another user's engine (neither allowed), and an administrator on another user's engine
// (may drop but may not read callbacks).
TEST(BacktestService, OnlyTheOwnerOrAnAdministratorDropsAnEngineAndOnlyTheOwnerReadsItsCallbacks) {
    Fixture fx;
    std::string admin = fx.session->getUser();
    struct Case {
        std::string owner, caller;
        bool drops, readsCallbacks;
    };
    for (const Case& c : {Case{"", "alice", true, true}, Case{"alice", "alice", true, true},
                          Case{"bob", "alice", false, false}, Case{"bob", admin, true, false}}) {
        SCOPED_TRACE(c.owner + " / " + c.caller);
        // Each engine is registered as the administrator, then the session switches to the caller
        // under test.
        fx.session->setUser(admin);
        registerBacktestEngine(fx.heap, "svc_owned",
                               [&](long long id) { return new OwnedEngine(fx.heap, "svc_owned", id, c.owner); });
        fx.session->setUser(c.caller);
        std::vector<ConstantSP> byName{new String("svc_owned")};
        std::vector<ConstantSP> none;
        // The handle comes from the engine list by name, so callback reading is checked through
        // the same handle a caller would hold.
        std::vector<ConstantSP> handle{getBacktestEngineList(fx.heap, none)->getMember("svc_owned")};
        EXPECT_EQ(messageOf([&] { getEventCallbacks(fx.heap, handle); }),
                  c.readsCallbacks ? "no exception"
                                   : "[PLUGIN::BACKTEST] Can't get event callbacks from a backtest engine created by "
                                     "another user.");
        EXPECT_EQ(messageOf([&] { dropBacktestEngine(fx.heap, byName); }),
                  c.drops ? "no exception" : "[PLUGIN::BACKTEST] Can't delete a backtest engine created by another user.");
        fx.session->setUser(admin);
        if (!c.drops) dropBacktestEngine(fx.heap, byName);
        EXPECT_TRUE(getBacktestEngineList(fx.heap, none)->getMember("svc_owned")->isNull());
    }
}

}  // namespace backtest_service_test
}  // namespace qrn::BacktestPlugin

#include "QuotationHandler.h"

namespace qrn {
namespace {

// Before setSchema, the source type index is -1. Afterwards, the symbol and sourceType indexes
// match those columns' positions, 0 and 3, in the four-column schema.
TEST(QuotationHandler, KeepsTheSchemaAndItsColumnPositions) {
    QuotationHandler handler;
    EXPECT_EQ(handler.getSourceTypeIndex(), -1);
    TableSP schema = Util::createTable({"symbol", "timestamp", "x", "sourceType"},
                                       std::vector<DATA_TYPE>{DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT}, 0, 0);
    handler.setSchema(nullptr, schema, 0, 3, 4);
    EXPECT_EQ(handler.getSourceTypeIndex(), 3);
    EXPECT_EQ(handler.getSymbolIndex(), 0);
    EXPECT_EQ(handler.getSchema()->columns(), 4);
}

}  // namespace
}  // namespace qrn
