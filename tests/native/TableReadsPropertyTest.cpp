// Queries of tables that other threads append to, checked against whole
// appends: appenders (a subscription handler tableInsert{out} and direct
// appends) write batches to a shared table, a keyed table and stream tables
// while readers run random queries (aggregates, filters, group by, context
// by, joins); every answer must equal the same query over some prefix of
// whole batches of the table. Fixed seeds; a few seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BasicTable.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace table_reads_property_test {

using namespace qrn;
using namespace qrn::script;

namespace {

// b: the batch, j: the row within it, m: the rows of the batch.
const char* const kSchema = "`b`j`m`sym`x`y, [LONG, INT, INT, SYMBOL, DOUBLE, LONG]";

// Builds one batch of m rows numbered b, one vector per schema column, in schema order. Each row
// derives its values from k = b * 31 + j. For example, b = 2 and j = 3 give k = 65, which yields
// sym "s0", x = (65 % 13) * 0.5 = 0.0 and y = 65. Every row stores the batch length in m, so only
// the batch's last row has j = m - 1, and the reader uses that to spot batch ends.
std::vector<ConstantSP> batchOf(long long b, int m) {
    VectorSP bs = Util::createVector(DT_LONG, m, m), js = Util::createVector(DT_INT, m, m),
             ms = Util::createVector(DT_INT, m, m), syms = Util::createVector(DT_SYMBOL, m, m),
             xs = Util::createVector(DT_DOUBLE, m, m), ys = Util::createVector(DT_LONG, m, m);
    for (int j = 0; j < m; ++j) {
        long long k = b * 31 + j;
        bs->setLong(j, b);
        js->setInt(j, j);
        ms->setInt(j, m);
        syms->setString(j, "s" + std::to_string(k % 5));
        if (k % 7 == 0) xs->setNull(j);
        else xs->setDouble(j, (k % 13) * 0.5);
        ys->setLong(j, k % 1000);
    }
    return {bs, js, ms, syms, xs, ys};
}

// A missing name records a failure and yields a null pointer instead of casting a null object. The
// cast assumes the shared object is a table.
ObjectPtr<Table> sharedTable(const std::string& name) {
    ConstantSP t = SharedObjects::global().get(name);
    EXPECT_FALSE(t.isNull()) << name;
    return t.isNull() ? ObjectPtr<Table>() : ObjectPtr<Table>(static_cast<Table*>(t.get()));
}

// Rows of the table as one reader sees it now.
ObjectPtr<Table> seen(const ObjectPtr<Table>& t) {
    // Tables other than BasicTable are returned as they are, so their size is read live.
    auto* basic = dynamic_cast<BasicTable*>(t.get());
    return basic ? basic->readView() : t;
}

// The search resumes after the inserted text, so a replacement that contains `from` is not scanned
// again.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Each query names its table as {T}. The join queries use R, which each reader defines for itself.
// Answers are compared as text, so the same rows must always print the same way.
const char* const kQueries[] = {
    "select count(*) as c, count(x) as cx, sum(y) as sy, avg(x) as ax, max(b) as mb from {T}",
    "select count(*) as c, sum(y) as sy from {T} where x > 3.5, sym in `s1`s3",
    "select count(*) as c, sum(y) as sy, min(x) as mx from {T} group by sym",
    "exec sum(cy) from (select sym, cumsum(y) as cy from {T} context by sym)",
    "select count(*) as c, sum(w * y) as s from lj({T}, R, `sym)",
    "select sum(x) as sx, max(y) as my from ej({T}, R, `sym) group by w",
    "exec count(b) from {T} where j = m - 1",
    "size({T})",
};

}  // namespace

TEST(TableReadsProperty, EveryAnswerIsTheQueryOverAPrefixOfWholeAppends) {
    // The process id in every shared name keeps concurrent test processes from sharing tables.
    const std::string tag = "rp" + std::to_string(::getpid());
    const std::string src = tag + "_src", out = tag + "_out", keyed = tag + "_keyed", stream = tag + "_stream";
    Interpreter setup;
    // Four shared tables with one schema. The subscription passes each batch appended to src to
    // tableInsert{out}, so out receives src's rows through the handler. The keyed table keys on b
    // and j.
    setup.run("share streamTable(16:0, " + std::string(kSchema) + ") as " + src + ";" +
              "share table(16:0, " + kSchema + ") as " + out + ";" +
              "share keyedTable(`b`j, 16:0, " + kSchema + ") as " + keyed + ";" +
              "share streamTable(16:0, " + kSchema + ") as " + stream + ";" +
              "subscribeTable(\"\", \"" + src + "\", \"copy\", 0, tableInsert{" + out + "}, true)");

    // One counter for all writers makes every batch number unique across tables, so no (b, j) key
    // repeats in the keyed table.
    std::atomic<long long> nextBatch{0};
    // Counts the appender threads still running. Readers keep querying while it is positive, and
    // the direct thread stops once it reaches zero.
    std::atomic<int> appending{0};
    auto appender = [&](const std::string& name, unsigned seed) {
        ObjectPtr<Table> t = sharedTable(name);
        std::mt19937 rng(seed);
        // 500 batches of 1 to 24 rows, with pauses under 3 ms, so that reads overlap appends.
        for (int i = 0; i < 500; ++i) {
            std::vector<ConstantSP> values = batchOf(nextBatch++, 1 + static_cast<int>(rng() % 24));
            int inserted = 0;
            std::string err;
            if (!t->append(values, inserted, err)) ADD_FAILURE() << name << ": " << err;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        }
        --appending;
    };

    std::atomic<int> checked{0};
    auto reader = [&](unsigned seed) {
        Interpreter in;
        // R holds s0 to s3 with weights 1 to 4. Rows with sym s4 find no match in the joins.
        in.run("R = table(`s0`s1`s2`s3 as sym, 1 2 3 4 as w)");
        std::mt19937 rng(seed);
        const std::string names[] = {out, keyed, stream, src};
        // Runs while any appender is active, and at least 20 rounds in any case.
        for (int round = 0; appending > 0 || round < 20; ++round) {
            const std::string& name = names[rng() % 4];
            std::string query = kQueries[rng() % (sizeof(kQueries) / sizeof(kQueries[0]))];
            ObjectPtr<Table> live = sharedTable(name);
            // The size is taken before the query and the view after it, so any prefix the query
            // could have seen lies between the two.
            INDEX before = seen(live)->size();
            std::string answer;
            try {
                answer = in.run(replaceAll(query, "{T}", name))->getString();
            } catch (const std::exception& e) {
                ADD_FAILURE() << query << " over " << name << ": " << e.what();
                // The first error ends this reader, and its remaining rounds are not counted.
                return;
            }
            ObjectPtr<Table> after = seen(live);
            // Columns 1 and 2 are j and m, by schema order.
            ConstantSP j = after->getColumn(1), m = after->getColumn(2);
            std::string oracle = replaceAll(query, "{T}", "P");
            bool found = false;
            // Tries each prefix length from before up to the later size. n = 0 is the empty table.
            // Any other n must end on a batch's last row: in a batch of m = 4, a prefix ending at
            // j = 3 is tried, while one ending at j = 2 is skipped.
            for (INDEX n = before; n <= after->size() && !found; ++n) {
                if (n > 0 && j->getInt(n - 1) != m->getInt(n - 1) - 1) continue;  // inside a batch
                // P holds the first n rows of the later view. The oracle is the same query text
                // with P in place of the name.
                in.setVariable("P", ConstantSP(static_cast<AbstractTable*>(after.get())->getSubTable(0, n)));
                found = in.run(oracle)->getString() == answer;
            }
            EXPECT_TRUE(found) << query << " over " << name << " gave\n" << answer << "\nwhich no prefix of whole appends in ["
                               << before << ", " << after->size() << "] rows gives";
            // After the first mismatch this reader stops rather than repeating failures.
            if (!found) return;
            ++checked;
        }
    };

    // Set before any thread starts, so no reader sees zero and quits at once.
    appending = 3;
    std::vector<std::thread> threads;
    threads.emplace_back(appender, src, 11u);     // through the subscription handler tableInsert{out}
    threads.emplace_back(appender, keyed, 12u);
    threads.emplace_back(appender, stream, 13u);
    // This thread adds a second writer to out, beside the subscription handler. It has no fixed
    // count and runs until the appenders finish.
    std::thread direct([&] {
        // Direct appends to the handler's table, beside the handler.
        ObjectPtr<Table> t = sharedTable(out);
        std::mt19937 rng(14);
        while (appending > 0) {
            std::vector<ConstantSP> values = batchOf(nextBatch++, 1 + static_cast<int>(rng() % 24));
            int inserted = 0;
            std::string err;
            if (!t->append(values, inserted, err)) ADD_FAILURE() << err;
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
        }
    });
    for (unsigned seed : {21u, 22u, 23u}) threads.emplace_back(reader, seed);
    for (std::thread& t : threads) t.join();
    // The direct thread is not in `threads`, so it is joined on its own.
    direct.join();
    // Three readers run at least 20 rounds each, so 60 is reached only if no reader stopped early.
    EXPECT_GE(checked.load(), 60);
    std::printf("%d answers checked\n", checked.load());

    // Unsubscribes before the tables are removed, so the handler stops writing into out.
    setup.run("unsubscribeTable(\"\", \"" + src + "\", \"copy\")");
    for (const std::string& name : {src, out, keyed, stream}) SharedObjects::global().remove(name);
}

}  // namespace table_reads_property_test
