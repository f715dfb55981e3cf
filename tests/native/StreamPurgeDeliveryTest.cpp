// Stream tables that purge their cache while a local subscriber is behind: every row reaches
// the subscriber once, whole and in order, however the purges fall between its reads.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "DerevoDOLib.h"
#include "Session.h"
#include "Table.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace stream_purge_delivery_test {

using namespace qrn;

namespace {

struct Case {
    const char* what;
    const char* purge;  // enableTableCachePurge arguments after the table
    int batch;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

class StreamPurgeDelivery : public ::testing::TestWithParam<Case> {
protected:
    SessionSP s = DerevoDOLib::createSession();
    ConstantSP run(const std::string& script) { return DerevoDOLib::runScript(s, script); }
    long long count(const std::string& expr) { return run(expr)->getLong(); }
};

TEST_P(StreamPurgeDelivery, EveryRowReachesASubscriberOnceInOrder) {
    const Case& c = GetParam();
    // Rounds, because where the worker stood when an append purged decided what was lost.
    for (int round = 0; round < 30; ++round) {
        const std::string name = std::string("purge_native_") + c.what + std::to_string(round);
        run("share streamTable(10:0, `ts`k, [TIMESTAMP, LONG]) as " + name);
        run(std::string("enableTableCachePurge(objByName(`") + name + "), " + c.purge + ")");
        run("got = table(10:0, `ts`k, [TIMESTAMP, LONG])");
        run("subscribeTable(\"\", `" + name + ", `a, 0, got, true, " + std::to_string(c.batch) + ", 0.001)");
        long long total = 0;
        for (int n : {3, 257, 100, 1, 40}) {
            run("tableInsert(objByName(`" + name + "), table(timestamp(" + std::to_string(total) + " + til(" +
                std::to_string(n) + ")) as ts, " + std::to_string(total) + " + til(" + std::to_string(n) + ") as k))");
            total += n;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (count("size(got)") < total && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(count("size(got)"), total) << c.what << " round " << round;
        ASSERT_EQ(count("sum(got.k == til(size(got)))"), total) << c.what << " round " << round;
        run("unsubscribeTable(\"\", `" + name + ", `a)");
        run("undef(`" + name + ", SHARED)");
    }
}

INSTANTIATE_TEST_SUITE_P(Purges, StreamPurgeDelivery,
                         ::testing::Values(Case{"size1", "1", 0}, Case{"size1batch", "1", 50},
                                           Case{"size7", "7", 0},
                                           Case{"time", "NULL, `ts, duration(\"1ms\"), duration(\"2ms\")", 0}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace

}  // namespace stream_purge_delivery_test
