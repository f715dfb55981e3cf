// A table's layout and lock under threads: a column found by name is read in the same locked step
// as the lookup, and a lock turned on while a change without it is under way waits for that change.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Util.h"
#include "Vector.h"

namespace table_layout_threads_test {

using namespace qrn;

VectorSP longs(INDEX n, long long times) {
    VectorSP v = Util::createVector(DT_LONG, n, n);
    for (INDEX i = 0; i < n; ++i) v->setLong(i, i * times);
    return v;
}

ObjectPtr<BasicTable> twoColumns(INDEX rows) {
    return new BasicTable({ConstantSP(longs(rows, 1)), ConstantSP(longs(rows, 2))}, {"a", "b"});
}

// One thread renames b away and back and swaps the columns; another reads b by name: it finds b's
// own values or nothing, never a's.
TEST(TableLayoutThreads, ColumnByNameIsFoundAndReadInOneStep) {
    ObjectPtr<BasicTable> t = twoColumns(100);
    t->enableLock();
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        for (int i = 0; i < 20000; ++i) {
            t->setColumnName(t->getColumnIndex("b"), "c");
            t->setColumnName(t->getColumnIndex("c"), "b");
            std::vector<int> swap{1, 0};
            t->reorderColumns(swap);
        }
        stop = true;
    });
    long long found = 0, wrong = 0;
    while (!stop) {
        ConstantSP b = t->readColumn(std::string("b"));
        ConstantSP member = t->getMember(std::string("b"));
        for (const ConstantSP& column : {b, member}) {
            if (column.isNull()) continue;
            ++found;
            if (column->getLong(99) != 198) ++wrong;
        }
    }
    editor.join();
    EXPECT_GT(found, 0);
    EXPECT_EQ(wrong, 0);
}

// The lock turned on by one thread while another appends without it: enableLock() returns once the
// append has ended, so a reader taking the table's rows of one moment right after sees all of that
// append or none of it. Two threads turning it on at once get one lock.
TEST(TableLayoutThreads, LockTurnedOnWaitsForAnAppendInFlight) {
    constexpr INDEX kRows = 200000;
    for (int round = 0; round < 40; ++round) {
        ObjectPtr<BasicTable> t = twoColumns(0);
        std::atomic<bool> started{false};
        std::thread appender([&] {
            std::vector<ConstantSP> values{ConstantSP(longs(kRows, 1)), ConstantSP(longs(kRows, 2))};
            int inserted = 0;
            std::string err;
            started = true;
            ASSERT_TRUE(t->append(values, inserted, err)) << err;
        });
        while (!started) std::this_thread::yield();
        Mutex* seen[2] = {nullptr, nullptr};
        std::thread other([&] {
            t->enableLock();
            seen[1] = t->getLock();
        });
        t->enableLock();
        seen[0] = t->getLock();
        ObjectPtr<Table> view = t->readView();
        INDEX rows = view->size();
        EXPECT_TRUE(rows == 0 || rows == kRows) << rows;
        if (rows == kRows) EXPECT_EQ(view->getColumn(1)->getLong(kRows - 1), 2 * (kRows - 1));
        other.join();
        appender.join();
        EXPECT_NE(seen[0], nullptr);
        EXPECT_EQ(seen[0], seen[1]);
    }
}

}  // namespace table_layout_threads_test
