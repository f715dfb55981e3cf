// A persisted stream table with a bounded cache, appended to from several
// threads while others read its properties, copy it and query it, and while a
// subscriber reads it from the first row: the readers see figures of one
// moment, and every row reaches the subscriber once, in order, from memory or
// from the log.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ThreadTestSupport.h"

using namespace qrn;
using namespace qrn::threadtest;

namespace {

struct Log {
    const char* name;
    const char* settings;  // enableTablePersistence arguments after the table
};

void PrintTo(const Log& l, std::ostream* out) { *out << l.name; }

class PersistenceThreads : public ::testing::TestWithParam<Log> {
protected:
    static void SetUpTestSuite() { startNode(); }
    Script s;
};

TEST_P(PersistenceThreads, AppendsPurgesAndReadersOnManyThreadsAgree) {
    const std::string st = std::string("persisted_") + GetParam().name;
    s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as " + st);
    s.run(std::string("enableTablePersistence(") + st + ", " + GetParam().settings + ")");
    s.run("share table(100:0, `src`seq, [INT, LONG]) as " + st + "_got");
    ConstantSP table = s.run("objByName(`" + st + ")");
    std::atomic<bool> appending{true};
    std::atomic<long long> total{0};
    std::vector<std::thread> threads;
    // Readers of the table's figures, its rows and its memory while appends purge it.
    for (int r = 0; r < 2; ++r)
        threads.emplace_back([&] {
            Script mine;
            while (appending.load()) {
                ConstantSP p = mine.run("getStreamTableProperty(" + st + ")");
                long long rows = p->getMember("rowsInMemory")->getLong(), all = p->getMember("totalRows")->getLong();
                EXPECT_GE(rows, 0);
                EXPECT_LE(rows, all);
                EXPECT_GT(p->getMember("memoryUsed")->getLong(), 0);
                ConstantSP m = mine.run("getPersistenceMeta(" + st + ")");
                EXPECT_EQ(m->getMember("memoryOffset")->getLong() + m->getMember("sizeInMemory")->getLong(),
                          m->getMember("totalSize")->getLong());
                // A copy holds whole appends: each source's rows run on without a gap.
                mine.run("copied = streamTable(" + st + ")");
                ConstantSP srcs = mine.run("exec src from copied"), seqs = mine.run("exec seq from copied");
                ASSERT_EQ(srcs->size(), seqs->size());
                std::vector<long long> last(8, -1);
                for (INDEX i = 0; i < srcs->size(); ++i) {
                    int src = srcs->getInt(i);
                    ASSERT_TRUE(src >= 0 && src < 8);
                    if (last[src] >= 0) ASSERT_EQ(seqs->getLong(i), last[src] + 1);
                    last[src] = seqs->getLong(i);
                }
            }
        });
    s.run("subscribeTable(\"\", `" + st + ", `from_start, 0, " + st + "_got, true, 64, 0.001)");
    constexpr int sources = 3;
    for (int src = 0; src < sources; ++src) threads.emplace_back([&, src] { total += appendRows(table, src, 500); });
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    appending = false;
    threads[0].join();
    threads[1].join();
    ASSERT_TRUE(waitUntil([&] { return s.count("size(" + st + "_got)") == total.load(); }))
        << s.count("size(" + st + "_got)") << " of " << total;
    EXPECT_EQ(checkEverySourceInOrder(s, st + "_got", sources), total.load());
    ConstantSP meta = s.run("getPersistenceMeta(" + st + ")");
    EXPECT_EQ(meta->getMember("memoryOffset")->getLong() + meta->getMember("sizeInMemory")->getLong(), total.load());
    // A subscriber that comes late reads the purged rows back from the log.
    s.run("share table(100:0, `src`seq, [INT, LONG]) as " + st + "_late");
    s.run("subscribeTable(\"\", `" + st + ", `late, 0, " + st + "_late, true)");
    ASSERT_TRUE(waitUntil([&] { return s.count("size(" + st + "_late)") == total.load(); }));
    EXPECT_EQ(checkEverySourceInOrder(s, st + "_late", sources), total.load());
    s.run("unsubscribeTable(\"\", `" + st + ", `from_start)");
    s.run("unsubscribeTable(\"\", `" + st + ", `late)");
    s.run("clearTablePersistence(" + st + ")");
}

INSTANTIATE_TEST_SUITE_P(Logs, PersistenceThreads,
                         ::testing::Values(Log{"writer_thread", "true, true, 100"},
                                           Log{"appending_thread", "false, false, 100"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
