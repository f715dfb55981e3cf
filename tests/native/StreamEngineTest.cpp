#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "ExceptionText.h"
#include "Scalar.h"
#include "Session.h"
#include "StreamEngine.h"
#include "StreamEngineManager.h"
#include "Table.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace stream_engine_test {

using namespace qrn;

namespace {

// 600 rows of 4 symbols with ids 0..599, prices with some nulls, quantities.
class StreamEngines : public ::testing::Test {
protected:
    SessionSP s = DerevoDOLib::createSession();
    TableSP input;

    void SetUp() override {
        // The fixed seed gives the same symbols, nulls and prices on every run, so a failing row
        // number can be reproduced.
        std::mt19937 rng(7);
        std::normal_distribution<double> noise(100, 5);
        const INDEX n = 600;
        // `sym` starts empty with room for n and grows by `append`; the other columns are created
        // at size n and filled by index.
        VectorSP sym = Util::createVector(DT_SYMBOL, 0, n), id = Util::createVector(DT_LONG, n),
                 price = Util::createVector(DT_DOUBLE, n), qty = Util::createVector(DT_INT, n);
        const char* names[] = {"a", "b", "c", "d"};
        for (INDEX i = 0; i < n; ++i) {
            sym->append(ConstantSP(new String(names[rng() % 4])));
            id->setLong(i, i);
            // About one price in 25 is null (whenever `rng() % 25 == 0`), so metrics such as
            // `prev`, `mavg` and `mcount` meet nulls inside their windows.
            price->setDouble(i, rng() % 25 == 0 ? DOUBLE_NULL : noise(rng));
            qty->setLong(i, 1 + rng() % 50);
        }
        // Setting the null flag records that the vector may hold nulls.
        price->setNullFlag(true);
        input = Util::createTable({"sym", "id", "price", "qty"}, {sym, id, price, qty});
        s->setVariable("t", input);
        // `dummy` has zero rows and room for one; it only supplies the column names and types that
        // the engines expect.
        s->setVariable("dummy", Util::createTable({"sym", "id", "price", "qty"},
                                                  std::vector<DATA_TYPE>{DT_SYMBOL, DT_LONG, DT_DOUBLE, DT_INT}, 0, 1));
    }

    ConstantSP run(const std::string& script) { return DerevoDOLib::runScript(s, script); }

    // Appends the input in pieces of `step` rows.
    void feed(const ConstantSP& engine, INDEX step) {
        auto* table = static_cast<Table*>(engine.get());
        // With step 37, 600 rows arrive as 16 pieces of 37 and a last piece of 8. Engine state
        // therefore has to carry across appends and through an uneven tail.
        for (INDEX start = 0; start < input->size(); start += step) {
            std::vector<INDEX> rows;
            for (INDEX i = start; i < std::min(input->size(), start + step); ++i) rows.push_back(i);
            std::vector<ConstantSP> cols;
            for (int c = 0; c < input->columns(); ++c)
                cols.push_back(static_cast<Vector*>(input->getColumn(c).get())->gather(rows.data(), rows.size()));
            int inserted = 0;
            std::string err;
            // Each append must succeed and take every row of its piece; otherwise the comparison
            // below would be misaligned.
            ASSERT_TRUE(table->append(cols, inserted, err)) << err;
            ASSERT_EQ(inserted, static_cast<int>(rows.size()));
        }
    }
};

struct MetricCase {
    const char* metric;
};

class ReactiveMetrics : public StreamEngines, public ::testing::WithParamInterface<MetricCase> {};

}  // namespace

TEST_P(ReactiveMetrics, EqualContextByRowForRow) {
    const std::string metric = GetParam().metric;
    TableSP out = Util::createTable({"sym", "x"}, std::vector<DATA_TYPE>{DT_SYMBOL, DT_DOUBLE}, 0, 600);
    s->setVariable("out", out);
    // Every instantiation gets a distinct engine name, because a second engine of the same name is
    // refused.
    static int made = 0;
    const std::string name = "native_rse_" + std::to_string(made++);
    ConstantSP engine = run("createReactiveStateEngine('" + name + "', <" + metric + ">, dummy, out, 'sym')");
    feed(engine, 37);
    // The query returns rows grouped by `sym`, not in input order. The loop below puts each value
    // back at its `id`, so position i matches the i-th row the engine received.
    ConstantSP want = run("select id, " + metric + " as x from t context by sym");
    ConstantSP wantId = static_cast<Table*>(want.get())->getColumn("id");
    ConstantSP wantX = static_cast<Table*>(want.get())->getColumn("x");
    std::vector<double> expected(600);
    std::vector<bool> expectedNull(600);
    for (INDEX i = 0; i < wantId->size(); ++i) {
        expected[wantId->getLong(i)] = wantX->getDouble(i);
        expectedNull[wantId->getLong(i)] = wantX->isNull(i);
    }
    ConstantSP got = out->getColumn("x");
    ASSERT_EQ(got->size(), 600);
    for (INDEX i = 0; i < 600; ++i) {
        ASSERT_EQ(got->isNull(i), expectedNull[i]) << metric << " row " << i;
        // The tolerance is relative: an expected value of 100 allows about 1.01e-7.
        if (!expectedNull[i]) EXPECT_NEAR(got->getDouble(i), expected[i], 1e-9 * (1 + std::fabs(expected[i]))) << metric;
    }
    // Removing the engine frees its name and checks that it was still registered.
    EXPECT_TRUE(StreamEngineManager::instance()->remove(name));
}

INSTANTIATE_TEST_SUITE_P(Metrics, ReactiveMetrics,
                         ::testing::Values(MetricCase{"mavg(price, 5)"}, MetricCase{"mstd(price, 4)"},
                                           MetricCase{"ema(price, 3)"}, MetricCase{"prev(price)"},
                                           MetricCase{"cumsum(qty)"}, MetricCase{"mmax(price, 3)"},
                                           MetricCase{"deltas(qty)"}, MetricCase{"iif(price > prev(price), 1, 0)"},
                                           MetricCase{"msum2(price, 3)"}, MetricCase{"mcount(price, 4)"}),
                         [](const ::testing::TestParamInfo<MetricCase>& info) {
                             // The case name keeps only the letters and digits of the metric:
                             // `mavg(price, 5)` becomes `mavgprice5`.
                             std::string name;
                             for (const char* c = info.param.metric; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             return name;
                         });

// The check without an engine refuses what the engine refuses, with the engine's text, and makes no engine.
TEST_F(StreamEngines, MetricCheckRefusesWhatTheEngineRefuses) {
    TableSP out = Util::createTable({"sym", "x"}, std::vector<DATA_TYPE>{DT_SYMBOL, DT_DOUBLE}, 0, 1);
    s->setVariable("out", out);
    TableSP dummy = s->getVariable("dummy").getAs<Table>();
    const std::pair<const char*, const char*> cases[] = {
        {"sum(price)", "Unsupported metric for the reactive state engine: sum(price)"},
        {"price - avg(price)", "Unsupported metric for the reactive state engine: price - avg(price)"},
        {"linearTimeTrend(price, 3)", "Unsupported metric for the reactive state engine: linearTimeTrend(price, 3)"},
        {"volume + 1", "Invalid metric volume + 1: Undefined variable 'volume'"},
        {"max(price, qty) - mavg(price, 3)", "no exception"},
    };
    // For each metric, the check function and engine creation must produce the same message. The
    // last case expects the text `messageOf` gives when nothing is thrown.
    for (const auto& [metric, message] : cases) {
        std::string engine = "native_check";
        EXPECT_EQ(messageOf([&] { checkReactiveStateMetrics(run(std::string("<") + metric + ">"), dummy); }), message)
            << metric;
        EXPECT_EQ(messageOf([&] {
                      run("createReactiveStateEngine('" + engine + "', <" + metric + ">, dummy, out, 'sym')");
                  }),
                  message)
            << metric;
        // An accepted metric leaves an engine named `native_check`, which is dropped so the next
        // case can reuse the name.
        if (StreamEngineManager::instance()->find(engine).get() != nullptr) run("dropStreamEngine('" + engine + "')");
    }
    EXPECT_TRUE(StreamEngineManager::instance()->find("native_check").isNull());
}

TEST_F(StreamEngines, DroppedEnginesRefuseRowsAndNamesAreUnique) {
    TableSP out = Util::createTable({"sym", "x"}, std::vector<DATA_TYPE>{DT_SYMBOL, DT_DOUBLE}, 0, 1);
    s->setVariable("out", out);
    ConstantSP engine = run("createReactiveStateEngine('native_unique', <prev(price)>, dummy, out, 'sym')");
    // Reusing a live name throws. So does the aggregate `sum(price)`, and it leaves no engine
    // registered under `native_agg`.
    EXPECT_THROW(run("createReactiveStateEngine('native_unique', <prev(price)>, dummy, out, 'sym')"), std::exception);
    EXPECT_THROW(run("createReactiveStateEngine('native_agg', <sum(price)>, dummy, out, 'sym')"), std::exception);
    EXPECT_TRUE(StreamEngineManager::instance()->find("native_agg").isNull());
    run("dropStreamEngine('native_unique')");
    std::vector<ConstantSP> cols{input};
    int inserted = 0;
    std::string err;
    // The handle kept from creation still reaches the dropped engine. Its append fails with an
    // error mentioning "dropped", and `out` receives no rows.
    EXPECT_FALSE(static_cast<Table*>(engine.get())->append(cols, inserted, err));
    EXPECT_NE(err.find("dropped"), std::string::npos);
    EXPECT_EQ(out->size(), 0);
}

}  // namespace stream_engine_test
