// Engines whose timers run on threads of their own, fed by a subscription
// while several threads append: the timers compute, and once the engines are
// dropped their threads are joined and none is left.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "StreamEngineThreads.h"
#include "ThreadTestSupport.h"

using namespace qrn;
using namespace qrn::threadtest;

namespace {


class EngineTimerThreads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { startNode(); }
    Script s;

    // A system-time window engine and an interval cross-sectional engine over ticks.
    void createEngines(const std::string& tag) {
        s.run("share table(100:0, `time`src`total, [TIMESTAMP, INT, LONG]) as windows_" + tag);
        s.run("share table(100:0, `time`total, [TIMESTAMP, LONG]) as sections_" + tag);
        s.run("ticksLayout = table(1:0, `src`seq, [INT, LONG])");
        s.run("createTimeSeriesEngine(\"windows_engine_" + tag + "\", 5, 5, <sum(seq)>, ticksLayout, windows_" + tag +
              ", NULL, true, `src)");
        s.run("createCrossSectionalEngine(\"sections_engine_" + tag + "\", <sum(seq)>, ticksLayout, sections_" + tag +
              ", `src, \"interval\", 3)");
    }
    void dropEngines(const std::string& tag) {
        s.run("dropStreamEngine(\"windows_engine_" + tag + "\")");
        s.run("dropStreamEngine(\"sections_engine_" + tag + "\")");
    }
};

TEST_F(EngineTimerThreads, TimersComputeWhileFedAndEndWithTheirEngines) {
    int threadsBefore = threadCount();
    createEngines("fed");
    s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as timer_ticks");
    s.run("subscribeTable(\"\", `timer_ticks, `windows, -1, getStreamEngine(\"windows_engine_fed\"), true)");
    s.run("subscribeTable(\"\", `timer_ticks, `sections, -1, getStreamEngine(\"sections_engine_fed\"), true)");
    ConstantSP ticks = s.run("objByName(`timer_ticks)");
    std::vector<std::thread> appenders;
    for (int src = 0; src < 3; ++src)
        appenders.emplace_back([&, src] {
            for (int i = 0; i < 100; ++i) {
                appendRows(ticks, src, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (auto& t : appenders) t.join();
    EXPECT_TRUE(waitUntil([&] { return s.count("size(windows_fed)") > 0 && s.count("size(sections_fed)") > 0; }));
    s.run("unsubscribeTable(\"\", `timer_ticks, `windows)");
    s.run("unsubscribeTable(\"\", `timer_ticks, `sections)");
    dropEngines("fed");
    EXPECT_TRUE(waitForStreamEngineThreads(10000));
    // The subscription worker stays for later subscriptions; the timers are gone.
    EXPECT_LE(threadCount(), threadsBefore + 1);
}

TEST_F(EngineTimerThreads, EnginesMadeAndDroppedInALoopLeaveNoThreadBehind) {
    createEngines("warm");
    dropEngines("warm");
    ASSERT_TRUE(waitForStreamEngineThreads(10000));
    int threadsBefore = threadCount();
    int stacksBefore = mappedThreadStacks();
    ASSERT_GT(stacksBefore, 0);  // the node's own threads: the count sees stacks
    int mostUnjoined = 0;
    for (int round = 0; round < 100; ++round) {
        const std::string tag = "loop" + std::to_string(round);
        createEngines(tag);
        // Appends on the caller's thread race the timers over the engine's state.
        s.run("tableInsert(getStreamEngine(\"windows_engine_" + tag + "\"), table([1, 2, 3, 4] as src, [1, 2, 3, 4] as seq))");
        s.run("tableInsert(getStreamEngine(\"sections_engine_" + tag + "\"), table([1, 2, 3, 4] as src, [1, 2, 3, 4] as seq))");
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        dropEngines(tag);
        // A loaded machine runs told-to-stop timers late: their stacks are rightly still mapped. Stacks are
        // counted, not the address space, which malloc's per-thread arenas also grow on a busy machine.
        int running = std::max(threadCount() - threadsBefore, 0);
        mostUnjoined = std::max(mostUnjoined, mappedThreadStacks() - stacksBefore - running);
    }
    // Threads that ended are joined as the next ones start: 200 stacks don't pile up (the C library keeps a
    // few freed ones for reuse).
    EXPECT_LT(mostUnjoined, 16) << mostUnjoined << " stacks of ended threads were mapped at once";
    EXPECT_TRUE(waitForStreamEngineThreads(10000));
    EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
