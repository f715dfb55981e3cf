// The query worker pool, and the parallel plans against the single-worker
// plan: every result bit for bit the same.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../base/pellan/src/functions/SortRuns.h"
#include "../../base/pellan/src/functions/VectorSupport.h"
#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "Util.h"
#include "Vector.h"
#include "WorkerPool.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace worker_pool_test {

using namespace qrn;

namespace {

// Sets the worker count and chunk size for a scope, then puts back the defaults.
class PoolSetting {
public:
    // The constructor sets the workers, then the chunk rows. The destructor restores the fixed
    // defaults 4 and 65536, not the earlier values, so a nested PoolSetting would leave the
    // defaults behind rather than the outer scope's values.
    PoolSetting(int workers, int chunkRows) {
        DerevoDOLib::setDynamicConfig(parallel::kWorkersKey, new Int(workers));
        DerevoDOLib::setDynamicConfig(parallel::kChunkRowsKey, new Int(chunkRows));
    }
    ~PoolSetting() {
        DerevoDOLib::setDynamicConfig(parallel::kWorkersKey, new Int(4));
        DerevoDOLib::setDynamicConfig(parallel::kChunkRowsKey, new Int(65536));
    }
};

}  // namespace

// With chunks of one row, each index's counter must end at exactly 1, so no task is skipped or
// repeated. The task counts include 0 and 1. The counters are atomic because tasks run on
// different threads.
TEST(WorkerPool, EveryTaskRunsOnceWithAnyWorkerCount) {
    for (int w : {1, 2, 3, 8}) {
        PoolSetting p(w, 1);
        for (size_t count : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
            std::vector<std::atomic<int>> runs(count);
            parallel::forEach(count, [&](size_t i) { runs[i].fetch_add(1); });
            for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << w << " workers, task " << i;
        }
    }
}

// The sum of 0..255 is 255 × 256 / 2 = 32640. Reaching it shows that the inner loops, started from
// busy workers, finish without losing items.
TEST(WorkerPool, NestedLoopsRunOnTheTaskThread) {
    PoolSetting p(4, 1);
    std::atomic<long> total{0};
    parallel::forEach(16, [&](size_t i) {
        parallel::forEach(16, [&](size_t j) { total.fetch_add(static_cast<long>(i * 16 + j)); });
    });
    EXPECT_EQ(total.load(), 255L * 256 / 2);
}

// Three tasks throw, and whatever order the workers take, the rethrown error must be the one from
// index 37, the lowest. Twenty rounds give thread timing room to vary.
TEST(WorkerPool, TheLowestFailingTaskGivesTheError) {
    for (int w : {1, 2, 8}) {
        PoolSetting p(w, 1);
        for (int round = 0; round < 20; ++round) {
            try {
                parallel::forEach(500, [](size_t i) {
                    if (i == 37 || i == 38 || i == 400) throw RuntimeException("task " + std::to_string(i));
                });
                FAIL() << "no error";
            } catch (const RuntimeException& e) {
                EXPECT_STREQ(e.what(), "task 37") << w << " workers";
            }
        }
        // the pool is usable after a failure
        std::atomic<int> n{0};
        parallel::forEach(100, [&](size_t) { n.fetch_add(1); });
        EXPECT_EQ(n.load(), 100);
    }
}

// The prior finalize clears any runtime left by earlier tests. The start argument then must size
// the pool to 3, although the configuration asked for 2.
TEST(WorkerPool, TheStartArgumentSizesThePool) {
    PoolSetting p(2, 100);
    DerevoDOLib::finalizeRuntime();  // whatever ran before in this process
    const char* args[] = {"prog", "-queryWorkers", "3"};
    DerevoDOLib::initializeRuntime(3, const_cast<char**>(args));
    EXPECT_EQ(parallel::workers(), 3);
    DerevoDOLib::finalizeRuntime();
}

// availableCores must match the affinity mask, not the machine's core count. A fresh thread then
// narrows itself to one and to two of the first allowed CPUs and must see that count. If
// sched_setaffinity fails, seen stays 0 and the expectation fails.
TEST(WorkerPool, CountsTheCoresTheThreadMayRunOn) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
    EXPECT_EQ(parallel::availableCores(), CPU_COUNT(&mine));
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    // A thread narrowed to one core, then to two (where there are two), as taskset narrows a process.
    for (size_t k = 1; k <= cpus.size(); ++k) {
        int seen = 0;
        std::thread([&] {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t j = 0; j < k; ++j) CPU_SET(cpus[j], &some);
            if (sched_setaffinity(0, sizeof(some), &some) == 0) seen = parallel::availableCores();
        }).join();
        EXPECT_EQ(seen, static_cast<int>(k));
    }
}

// sortRuns must match std::stable_sort applied to each run [start[g], start[g+1]), so equal keys
// keep their order. Run lengths step by 1..7 or 1..30000 rows, and keys 0..49 give many ties. (i ×
// 7919) mod n scrambles the row order, and max(n, 1) avoids a modulus of zero when n is 0. Each
// case is run with 1, 3 and 8 workers and chunks of 5 and 1000.
TEST(WorkerPool, RunsSortLikeAStableSortInPlace) {
    std::mt19937 rng(11);
    for (INDEX n : {0, 1, 5, 3000, 40000}) {
        // runs from one row to most of the rows, keys with many ties
        std::vector<INDEX> start{0};
        while (start.back() < n) start.push_back(std::min<INDEX>(n, start.back() + 1 + rng() % (rng() % 2 ? 7 : 30000)));
        std::vector<int> key(n);
        for (int& k : key) k = static_cast<int>(rng() % 50);
        std::vector<INDEX> rows(n);
        for (INDEX i = 0; i < n; ++i) rows[i] = (i * 7919) % std::max<INDEX>(n, 1);
        auto less = [&](INDEX a, INDEX b) { return key[a] < key[b]; };
        std::vector<INDEX> want = rows;
        for (size_t g = 0; g + 1 < start.size(); ++g)
            std::stable_sort(want.begin() + start[g], want.begin() + start[g + 1], less);
        for (int w : {1, 3, 8})
            for (int chunk : {5, 1000}) {
                PoolSetting p(w, chunk);
                std::vector<INDEX> got = rows;
                builtin::sortRuns(got, start, less);
                EXPECT_EQ(got, want) << n << " rows, " << w << " workers, chunk " << chunk;
            }
    }
}

// Worker counts and chunk sizes must be positive integers within range: 5000 workers and
// 2000000000 rows are refused with RuntimeException. Refused values leave the settings at 3 and
// 100. A valid string takes effect and reads back as the same text.
TEST(WorkerPool, ConfigurationRefusesWhatIsNoCount) {
    PoolSetting p(3, 100);
    for (const char* bad : {"0", "-2", "x", "", "2.5", "5000"})
        EXPECT_THROW(DerevoDOLib::setDynamicConfig(parallel::kWorkersKey, new String(bad)), RuntimeException) << bad;
    for (const char* bad : {"0", "-2", "x", "", "2.5", "2000000000"})
        EXPECT_THROW(DerevoDOLib::setDynamicConfig(parallel::kChunkRowsKey, new String(bad)), RuntimeException)
            << bad;
    EXPECT_EQ(parallel::workers(), 3);
    EXPECT_EQ(parallel::chunkRows(), 100u);
    DerevoDOLib::setDynamicConfig(parallel::kWorkersKey, new String("6"));
    EXPECT_EQ(parallel::workers(), 6);
    EXPECT_EQ(DerevoDOLib::getDynamicConfig(parallel::kWorkersKey)->getString(), "6");
}

namespace {

// Equal types, sizes and every element: doubles by their bits, the rest by text.
void expectSameBits(const ConstantSP& a, const ConstantSP& b, const std::string& what) {
    // Form and type must agree first. A table is compared column by column, recursing with the
    // column name in the message. memcmp on doubles counts -0.0 against 0.0, and differing NaN
    // payloads, as differences that == would hide or wrongly flag.
    ASSERT_EQ(a->getForm(), b->getForm()) << what;
    ASSERT_EQ(a->getType(), b->getType()) << what;
    if (a->isTable()) {
        auto* ta = static_cast<Table*>(a.get());
        auto* tb = static_cast<Table*>(b.get());
        ASSERT_EQ(ta->columns(), tb->columns()) << what;
        for (int c = 0; c < ta->columns(); ++c) {
            EXPECT_EQ(ta->getColumnName(c), tb->getColumnName(c)) << what;
            expectSameBits(ta->getColumn(c), tb->getColumn(c), what + " column " + ta->getColumnName(c));
        }
        return;
    }
    ASSERT_EQ(a->size(), b->size()) << what;
    if (a->isScalar()) {
        EXPECT_EQ(a->getString(), b->getString()) << what;
        if (a->getType() == DT_DOUBLE) {
            double x = a->getDouble(), y = b->getDouble();
            EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << what;
        }
        return;
    }
    // Numbers are read in bulk: element by element, the comparison cost more than the queries.
    const INDEX n = a->size();
    const DATA_CATEGORY category = a->getCategory();
    if (category == FLOATING) {
        std::vector<double> x(n), y(n);
        ASSERT_TRUE(a->getDouble(0, n, x.data()) && b->getDouble(0, n, y.data())) << what;
        for (INDEX i = 0; i < n; ++i)
            ASSERT_EQ(std::memcmp(&x[i], &y[i], sizeof x[i]), 0) << what << " row " << i << ": " << x[i] << " vs " << y[i];
    } else if (category == INTEGRAL || category == TEMPORAL || category == LOGICAL) {
        std::vector<long long> x(n), y(n);
        ASSERT_TRUE(a->getLong(0, n, x.data()) && b->getLong(0, n, y.data())) << what;
        for (INDEX i = 0; i < n; ++i)
            ASSERT_EQ(x[i], y[i]) << what << " row " << i << ": " << a->getString(i) << " vs " << b->getString(i);
    } else {
        // Other categories, such as strings and symbols, are compared by text.
        for (INDEX i = 0; i < n; ++i) ASSERT_EQ(a->getString(i), b->getString(i)) << what << " row " << i;
    }
}

// The thread sanitizer makes every read and write of these scans many times dearer: there the
// table has a tenth of the rows and the large chunk a tenth of the size, so each query still
// splits into as many chunks for every worker count.
#if defined(__SANITIZE_THREAD__)
constexpr int kRowScale = 10;
#else
constexpr int kRowScale = 1;
#endif

// Random columns with nulls, repeated keys, one-row groups and awkward magnitudes.
const char* kTableBody = R"(
    k = rand(`a`b`c`d`e`f`g`h`i`j, n)
    k[0 1 2] = [`solo1, `solo2, NULL]
    big = rand(1000000, n)
    big[n - 1] = 77777777
    x = rand(1.0, n) * pow(10, rand(-300 -5 0 5 15 300, n))
    x[rand(n, n / 10)] = NULL
    x[n - 2] = -1e300
    i = rand(-1000000000 1000000000 1 -1 NULL, n)
    l = rand(9000000000000000000 -9000000000000000000 3 NULL, n)
    ik = rand(50, n)
    ik[rand(n, 100)] = NULL
    t = table(k as sym, symbol(string(k)) as s2, big, x, i, l, ik, string(ik) as sk)
    e = select * from t where x > 1e400
    at = select sym, big % 5000 as tm, x from t
    rt = select sym, big % 5000 as tm, x as p, i as w from t where ik < 20
    update rt set tm = NULL where w == 1
)";

// Neither 200003 nor 20003 is a multiple of either chunk size, so the last chunk is partial.
std::string tableScript() { return "n = " + std::to_string(200003 / kRowScale) + kTableBody; }

// The queries cover grouped aggregates by symbol, integer, string and two keys, with having and
// order by. They also cover first and last, the table e, element-wise arithmetic, context-by
// window functions, sorts, scalar reductions, and as-of and window joins.
const char* kQueries[] = {
    "select sum(x), avg(x), count(x), min(x), max(x) from t group by sym",
    "select sum(i), avg(i), min(i), max(i), count(i), sum(l), min(l), max(l), count(*) from t group by sym",
    "select sum(x), avg(x), count(x) from t group by big",
    "select sum(x), sum(i), count(*) from t group by ik",
    "select sum(x), max(l) from t group by sk",
    "select sum(x), avg(i) from t group by sym, ik",
    "select sum(x), avg(x) from t group by sym having sum(x) > 0",
    "select sum(x) as sx, count(x) from t group by sym order by sx desc",
    "select sum(x) as sx, count(*) as n from t group by big having sx > 0 or n > 1 or min(i) < 0",
    "select first(x), last(sym), last(sk), first(i) from t group by big",
    "select sum(x), avg(x), count(x) from e group by sym",
    "select sum(x), count(*) from t where i > 0 group by s2",
    "select x * 2 + i as a, x / l as b, i - l as c, x > 0.5 as d from t",
    "select * from t where x > 0 and i != 1",
    "select mavg(x, 20) as m, cumsum(i) as c from t context by sym",
    "select * from t order by x",
    "select * from t order by sym desc, i",
    "isort(exec l from t, false)",
    "sort(exec x from t)",
    "exec sum(x) from t",
    "exec avg(x) from t",
    "exec max(x) from t",
    "aj(at, rt, `sym`tm)",
    "aj(at, rt, `tm)",
    "wj(at, rt, -50:0, <[sum(p), std(p), min(p), max(p), count(p), first(p), last(p), wavg(p, w)]>, `sym`tm)",
    "pwj(at, rt, -3:3, <[avg(p), max(p)]>, `tm)",
};

}  // namespace

// One test per chunk size, so that a run with several cores takes them side by side (under the
// thread sanitizer each is long).
class ParallelPlanResults : public ::testing::TestWithParam<int> {};

// All results are computed with one worker first, then each query is rerun with 2, 5 and 8 workers
// and compared bit for bit. The table is built once in the shared session, and each PoolSetting
// scope ends before the next one starts.
TEST_P(ParallelPlanResults, GroupedResultsMatchTheSingleWorkerBitForBit) {
    const int chunk = GetParam();
    SessionSP session = DerevoDOLib::createSession();
    DerevoDOLib::runScript(session, tableScript());
    std::vector<ConstantSP> single;
    {
        PoolSetting p(1, chunk);
        for (const char* q : kQueries) single.push_back(DerevoDOLib::runScript(session, q));
    }
    for (int w : {2, 5, 8}) {
        PoolSetting p(w, chunk);
        for (size_t k = 0; k < sizeof(kQueries) / sizeof(kQueries[0]); ++k)
            expectSameBits(single[k], DerevoDOLib::runScript(session, kQueries[k]),
                           std::string(kQueries[k]) + " with " + std::to_string(w) + " workers, chunk " +
                               std::to_string(chunk));
    }
}

// 65536 / kRowScale splits the table into a few chunks, and 997 into about two hundred.
INSTANTIATE_TEST_SUITE_P(Chunks, ParallelPlanResults, ::testing::Values(65536 / kRowScale, 997));

// Groups four key kinds with one worker and with six. Each kind gets nulls where r is 0..3, ints
// take 1..299, longs up to 5000 multiples of 1000000007, doubles seven values, and strings up to
// 20000 keys. The count and both output vectors must match exactly.
TEST(ParallelPlans, GroupNumbersMatchTheSingleWorker) {
    std::mt19937 rng(7);
    const INDEX n = 100000;
    std::vector<ConstantSP> keys;
    VectorSP narrow = Util::createVector(DT_INT, n), wide = Util::createVector(DT_LONG, n);
    VectorSP dbl = Util::createVector(DT_DOUBLE, n), text = Util::createVector(DT_STRING, n);
    for (INDEX i = 0; i < n; ++i) {
        int r = static_cast<int>(rng() % 300);
        narrow->setInt(i, r == 0 ? INT_NULL : r);
        wide->setLong(i, r == 1 ? LONG_NULL : static_cast<long long>(rng() % 5000) * 1000000007LL);
        dbl->setDouble(i, r == 2 ? DOUBLE_NULL : (r % 7) * 0.1 - 0.3);
        text->setString(i, r == 3 ? std::string() : "k" + std::to_string(rng() % 20000));
    }
    for (const VectorSP& v : {narrow, wide, dbl, text}) {
        // Each key vector is flagged as holding nulls before grouping.
        v->setNullFlag(true);
        keys.push_back(v);
    }
    for (const ConstantSP& key : keys) {
        std::vector<INDEX> g1, f1, gN, fN;
        INDEX c1, cN;
        {
            PoolSetting p(1, 1000);
            c1 = builtin::groupNumbers(key, g1, f1);
        }
        {
            PoolSetting p(6, 1000);
            cN = builtin::groupNumbers(key, gN, fN);
        }
        EXPECT_EQ(c1, cN) << std::to_string(key->getType());
        EXPECT_EQ(g1, gN) << std::to_string(key->getType());
        EXPECT_EQ(f1, fN) << std::to_string(key->getType());
    }
}

}  // namespace worker_pool_test
