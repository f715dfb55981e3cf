// Subscriptions, local and over the node's own port, while several threads
// append: every row reaches every subscriber once and in order; unsubscribing
// while handlers run ends the deliveries; a remote subscription's worker and
// connection end with it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"

using namespace qrn;
using namespace qrn::threadtest;

namespace {

struct Road {
    const char* name;
    bool remote;
};

void PrintTo(const Road& r, std::ostream* out) { *out << r.name; }

// A subscription to the table is listed by getStreamingStat.
bool hasTopic(Script& s, const std::string& table) {
    ConstantSP topics = s.run("exec topic from getStreamingStat().subWorkers");
    for (INDEX i = 0; i < topics->size(); ++i)
        if (topics->getString(i).find("/" + table + "/") != std::string::npos) return true;
    return false;
}

class SubscriptionThreads : public ::testing::TestWithParam<Road> {
protected:
    static void SetUpTestSuite() { startNode(); }
    std::string server() { return GetParam().remote ? nodeHandle() : "\"\""; }
    Script s;
};

TEST_P(SubscriptionThreads, AppendsFromSeveralThreadsReachEachSubscriberOnceInOrder) {
    const std::string st = std::string("appended_") + GetParam().name;
    s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as " + st);
    s.run("share table(100:0, `src`seq, [INT, LONG]) as " + st + "_each");
    s.run("share table(100:0, `src`seq, [INT, LONG]) as " + st + "_batched");
    // One message per append into a table, and batches through a function.
    s.run("subscribeTable(" + server() + ", `" + st + ", `each, 0, " + st + "_each, true)");
    s.run("subscribeTable(" + server() + ", `" + st + ", `batched, 0, tableInsert{" + st + "_batched}, true, 50, 0.001)");
    ConstantSP table = s.run("objByName(`" + st + ")");
    constexpr int sources = 4;
    std::atomic<long long> total{0};
    std::vector<std::thread> appenders;
    for (int src = 0; src < sources; ++src)
        appenders.emplace_back([&, src] { total += appendRows(table, src, 400); });
    for (auto& t : appenders) t.join();
    ASSERT_TRUE(waitUntil([&] {
        return s.count("size(" + st + "_each)") == total.load() && s.count("size(" + st + "_batched)") == total.load();
    })) << s.count("size(" + st + "_each)") << " and " << s.count("size(" + st + "_batched)") << " of " << total;
    EXPECT_EQ(checkEverySourceInOrder(s, st + "_each", sources), total.load());
    EXPECT_EQ(checkEverySourceInOrder(s, st + "_batched", sources), total.load());
    // Messages of single appends keep the table's own order.
    for (const char* col : {"src", "seq"})
        EXPECT_EQ(s.count(std::string("sum((exec ") + col + " from " + st + "_each) == (exec " + col + " from " + st + "))"),
                  total.load());
    s.run("unsubscribeTable(\"\", `" + st + ", `each)");
    s.run("unsubscribeTable(\"\", `" + st + ", `batched)");
}

TEST_P(SubscriptionThreads, UnsubscribingWhileHandlersRunEndsTheDeliveries) {
    const std::string st = std::string("busy_") + GetParam().name;
    s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as " + st);
    s.run("share table(100:0, `src`seq, [INT, LONG]) as " + st + "_seen");
    s.run("def slowCopy(msg) { sleep(3); tableInsert(objByName(\"" + st + "_seen\"), msg) }");
    ConstantSP table = s.run("objByName(`" + st + ")");
    std::atomic<bool> stop{false};
    std::vector<std::thread> appenders;
    for (int src = 0; src < 3; ++src)
        appenders.emplace_back([&, src] {
            while (!stop.load()) {
                appendRows(table, src, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    for (int round = 0; round < 5; ++round) {
        for (const char* action : {"a", "b"})
            s.run("subscribeTable(" + server() + ", `" + st + ", `" + action + ", -1, slowCopy, true)");
        long long before = s.count("size(" + st + "_seen)");
        ASSERT_TRUE(waitUntil([&] { return s.count("size(" + st + "_seen)") > before; }));
        // From two threads at once, while both handlers are mid-call.
        std::thread other([&] {
            Script mine;
            mine.run("unsubscribeTable(\"\", `" + st + ", `b)");
        });
        s.run("unsubscribeTable(\"\", `" + st + ", `a)");
        other.join();
        // A handler already running may still finish its call (slowly on a loaded machine);
        // none starts after: once the count holds still for a while, it stays.
        long long settled = s.count("size(" + st + "_seen)");
        auto still = std::chrono::steady_clock::now();
        ASSERT_TRUE(waitUntil([&] {
            long long now = s.count("size(" + st + "_seen)");
            if (now != settled) {
                settled = now;
                still = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - still > std::chrono::milliseconds(100);
        }, std::chrono::seconds(20))) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(s.count("size(" + st + "_seen)"), settled) << "round " << round;
        EXPECT_FALSE(hasTopic(s, st));
    }
    stop = true;
    for (auto& t : appenders) t.join();
}

TEST_P(SubscriptionThreads, AHandlerMayUnsubscribeItsOwnSubscription) {
    const std::string st = std::string("self_") + GetParam().name;
    s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as " + st);
    s.run("share table(100:0, `src`seq, [INT, LONG]) as " + st + "_seen");
    s.run("def stopAfterOne(msg) { tableInsert(objByName(\"" + st + "_seen\"), msg); unsubscribeTable(\"\", \"" + st + "\", \"self\") }");
    ConstantSP table = s.run("objByName(`" + st + ")");
    int threadsBefore = threadCount();
    for (int round = 0; round < 20; ++round) {
        s.run("subscribeTable(" + server() + ", `" + st + ", `self, -1, stopAfterOne, true)");
        appendRows(table, 0, 3);
        ASSERT_TRUE(waitUntil([&] {
            return !hasTopic(s, st);
        })) << "round " << round;
    }
    EXPECT_EQ(s.count("size(" + st + "_seen)"), 20);
    // The workers that stopped themselves end, and are joined by later calls: no thread per round stays.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore + 1; }, std::chrono::seconds(20)))
        << threadCount() << " threads, " << threadsBefore << " before";
}

INSTANTIATE_TEST_SUITE_P(Roads, SubscriptionThreads, ::testing::Values(Road{"local", false}, Road{"remote", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A thousand remote subscriptions made and ended: each one's worker thread,
// connection and node session go with it, so threads and memory stay flat.
TEST(RemoteSubscriptionCycle, AThousandSubscribeUnsubscribeCyclesLeaveThreadsAndMemoryFlat) {
    startNode();
    Script s;
    s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as cycled");
    s.run("share table(100:0, `src`seq, [INT, LONG]) as cycled_seen");
    s.run("h = " + nodeHandle());
    ConstantSP table = s.run("objByName(`cycled)");
    auto cycle = [&](int i) {
        s.run("subscribeTable(h, `cycled, `c, -1, cycled_seen, true)");
        if (i % 10 == 0) appendRows(table, 0, 1);
        s.run("unsubscribeTable(h, `cycled, `c)");
    };
    for (int i = 0; i < 50; ++i) cycle(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int threads = threadCount();
    long long resident = residentBytes(), mapped = virtualBytes();
    for (int i = 0; i < 1000; ++i) cycle(i);
    // The node's side of the last connections ends within its wait for rows.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= threads + 1; }, std::chrono::seconds(20)))
        << threadCount() << " threads, " << threads << " before";
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    // The sanitizers keep their own records of every thread made.
    EXPECT_LT(residentBytes() - resident, 8LL << 20);
    // Ended workers are joined: a thousand stacks (8 MB each) are not left mapped. What does
    // grow is bounded apart from them: the allocator's arenas for threads that ran at once.
    EXPECT_LT(virtualBytes() - mapped, 1LL << 30);
#else
    (void)resident;
    (void)mapped;
#endif
}

}  // namespace
