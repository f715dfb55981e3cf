// Readers of tables that other threads append to: shared storage of fixed
// vectors, and a table's read view (one length for every column, storage
// kept alive however the table grows or is rewritten after).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "AnyVector.h"
#include "BasicTable.h"
#include "ContainerUtil.h"
#include "FixedVector.h"
#include "Scalar.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace table_read_view_test {

using namespace qrn;

namespace {

VectorSP longs(long long from, int n, INDEX capacity = -1) {
    VectorSP v = Util::createVector(DT_LONG, 0, capacity < 0 ? n : capacity);
    std::vector<long long> buf(n);
    for (int i = 0; i < n; ++i) buf[i] = from + i;
    EXPECT_TRUE(v->appendLong(buf.data(), n));
    return v;
}

std::vector<long long> valuesOf(const ConstantSP& v) {
    std::vector<long long> out(v->size());
    if (!out.empty()) EXPECT_TRUE(v->getLong(0, v->size(), out.data()));
    return out;
}

std::vector<long long> range(long long from, int n) {
    std::vector<long long> out(n);
    for (int i = 0; i < n; ++i) out[i] = from + i;
    return out;
}

ConstantSP share(const VectorSP& v, INDEX length) {
    return static_cast<FixedVector<long long>*>(v.get())->sharePrefix(length);
}

}  // namespace

// Whatever the owner does after sharing, the reader keeps seeing the elements
// it was given, and the owner sees its own writes.
TEST(FixedVectorSharing, ReaderKeepsItsElementsThroughEveryWrite) {
    struct Case {
        const char* name;
        void (*write)(Vector& owner);
        std::vector<long long> ownerAfter;
    } cases[] = {
        {"append within capacity", [](Vector& v) { long long x = 9; v.appendLong(&x, 1); }, {0, 1, 2, 3, 9}},
        {"append past capacity (storage moves)",
         [](Vector& v) {
             std::vector<long long> more(100, 7);
             v.appendLong(more.data(), 100);
         },
         {}},
        {"element write", [](Vector& v) { v.setLong(1, 42); }, {0, 42, 2, 3}},
        {"range write", [](Vector& v) { long long x[2] = {5, 6}; v.setLong(0, 2, x); }, {5, 6, 2, 3}},
        {"null", [](Vector& v) { v.setNull(2); }, {0, 1, LLONG_MIN, 3}},
        {"fill", [](Vector& v) { v.fill(0, 2, new Long(8)); }, {8, 8, 2, 3}},
        {"clear then append", [](Vector& v) { v.clear(); long long x[2] = {70, 71}; v.appendLong(x, 2); }, {70, 71}},
        {"cut then append", [](Vector& v) { v.resize(1); long long x = 55; v.appendLong(&x, 1); }, {0, 55}},
        {"writable window", [](Vector& v) {
             long long buf[4];
             long long* p = v.getLongBuffer(0, 4, buf);
             for (int i = 0; i < 4; ++i) p[i] = 100 + i;
             v.setLong(0, 4, p);
         },
         {100, 101, 102, 103}},
    };
    for (const Case& c : cases) {
        VectorSP owner = longs(0, 4, 5);
        ConstantSP reader = share(owner, 4);
        c.write(*owner);
        EXPECT_EQ(valuesOf(reader), range(0, 4)) << c.name;
        if (!c.ownerAfter.empty()) EXPECT_EQ(valuesOf(owner), c.ownerAfter) << c.name;
    }
}

TEST(FixedVectorSharing, ReaderWritesAreItsOwnAndStorageOutlivesEitherSide) {
    VectorSP owner = longs(0, 4, 4);
    ConstantSP reader = share(owner, 3);
    EXPECT_EQ(reader->size(), 3);
    reader->setLong(0, -1);
    EXPECT_EQ(valuesOf(owner), range(0, 4));
    EXPECT_EQ(valuesOf(reader), (std::vector<long long>{-1, 1, 2}));

    // The owner goes first: the second reader still reads the storage.
    ConstantSP second = share(owner, 2);
    owner = VectorSP();
    EXPECT_EQ(valuesOf(second), range(0, 2));
    long long x = 5;
    EXPECT_TRUE(static_cast<Vector*>(second.get())->appendLong(&x, 1));
    EXPECT_EQ(valuesOf(second), (std::vector<long long>{0, 1, 5}));
}

TEST(TableReadView, OneLengthForEveryColumnOnlyWhenTheLockIsOn) {
    VectorSP sym = Util::createVector(DT_SYMBOL, 0, 4);
    VectorSP text = Util::createVector(DT_STRING, 0, 4);
    ObjectPtr<BasicTable> t(new BasicTable({longs(0, 0, 4), sym, text}, {"n", "sym", "text"}));
    auto append = [&](long long n) {
        std::vector<ConstantSP> row{new Long(n), new String("s" + std::to_string(n % 3)), new String("t" + std::to_string(n))};
        int inserted = 0;
        std::string err;
        ASSERT_TRUE(t->append(row, inserted, err)) << err;
    };
    for (int i = 0; i < 3; ++i) append(i);
    EXPECT_EQ(t->readView().get(), t.get());  // nobody else appends: the table itself

    t->enableLock();
    ObjectPtr<Table> view = t->readView();
    ASSERT_NE(view.get(), t.get());
    for (int i = 3; i < 50; ++i) append(i);
    EXPECT_EQ(view->size(), 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(view->getColumn(c)->size(), 3) << c;
    EXPECT_EQ(valuesOf(view->getColumn(0)), range(0, 3));
    EXPECT_EQ(view->getColumn(1)->getString(2), "s2");
    EXPECT_EQ(view->getColumn(2)->getString(1), "t1");
    EXPECT_EQ(view->getName(), t->getName());
    EXPECT_EQ(t->readColumn(0)->size(), 50);

    // Rewrites of the table leave the view as it was.
    std::string err;
    std::vector<ConstantSP> values{new Long(-5)};
    std::vector<std::string> names{"n"};
    ASSERT_TRUE(t->update(values, new Int(0), names, err)) << err;
    ASSERT_TRUE(t->clear());
    append(77);
    EXPECT_EQ(valuesOf(view->getColumn(0)), range(0, 3));
    EXPECT_EQ(valuesOf(t->getColumn(0)), std::vector<long long>{77});
}

// A reader that names its columns (a query) gets those only: text columns it does not read are not
// copied, names the table lacks are passed over, and naming none keeps a shared fixed-width column so
// that the rows still count.
TEST(TableReadView, NamedColumnsOnlyAndAtLeastOneColumn) {
    VectorSP text = Util::createVector(DT_STRING, 0, 4);
    ObjectPtr<BasicTable> t(new BasicTable({text, longs(0, 0, 4), longs(0, 0, 4)}, {"text", "n", "m"}));
    for (long long n = 0; n < 3; ++n) {
        std::vector<ConstantSP> row{new String("t" + std::to_string(n)), new Long(n), new Long(10 * n)};
        int inserted = 0;
        std::string err;
        ASSERT_TRUE(t->append(row, inserted, err)) << err;
    }
    EXPECT_EQ(t->readView(std::vector<std::string>{"m"}).get(), t.get());  // no lock: the table itself
    t->enableLock();
    struct Case {
        std::vector<std::string> named;
        std::vector<std::string> columns;
    } cases[] = {
        {{"m", "x", "text"}, {"text", "m"}},  // the table's order, unknown names passed over
        {{"n"}, {"n"}},
        {{"x"}, {"n"}},  // none named: the first fixed-width column
        {{}, {"n"}},
    };
    for (const Case& c : cases) {
        ObjectPtr<Table> view = t->readView(c.named);
        ASSERT_NE(view.get(), t.get());
        std::vector<std::string> got;
        for (int i = 0; i < view->columns(); ++i) got.push_back(view->getColumnName(i));
        EXPECT_EQ(got, c.columns);
        EXPECT_EQ(view->size(), 3);
        EXPECT_EQ(view->getName(), t->getName());
    }
    ObjectPtr<Table> view = t->readView(std::vector<std::string>{"m"});
    std::vector<ConstantSP> row{new String("t3"), new Long(3), new Long(30)};
    int inserted = 0;
    std::string err;
    ASSERT_TRUE(t->append(row, inserted, err)) << err;
    EXPECT_EQ(valuesOf(view->getColumn(0)), (std::vector<long long>{0, 10, 20}));
}

// Appends of whole batches on one thread; views taken on others always hold
// whole batches, every column at one length, every value where it belongs.
TEST(TableReadView, ViewsUnderConcurrentAppendsHoldWholeAppends) {
    constexpr int kBatch = 7;
    VectorSP sym = Util::createVector(DT_SYMBOL, 0, 1);
    VectorSP dbl = Util::createVector(DT_DOUBLE, 0, 1);
    ObjectPtr<BasicTable> t(new BasicTable({longs(0, 0, 1), sym, dbl}, {"n", "sym", "x"}));
    t->enableLock();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (long long b = 0; b < 3000; ++b) {
            VectorSP n = longs(b * kBatch, kBatch);
            VectorSP s = Util::createVector(DT_SYMBOL, kBatch, kBatch);
            VectorSP x = Util::createVector(DT_DOUBLE, kBatch, kBatch);
            for (int i = 0; i < kBatch; ++i) {
                s->setString(i, "k" + std::to_string((b * kBatch + i) % 11));
                x->setDouble(i, (b * kBatch + i) * 0.5);
            }
            std::vector<ConstantSP> values{n, s, x};
            int inserted = 0;
            std::string err;
            if (!t->append(values, inserted, err)) ADD_FAILURE() << err;
        }
        done = true;
    });
    auto read = [&] {
        int views = 0;
        while (!done || views == 0) {
            ObjectPtr<Table> v = t->readView();
            INDEX rows = v->size();
            ++views;
            if (rows % kBatch != 0) return ADD_FAILURE() << "torn append: " << rows << " rows";
            for (int c = 0; c < 3; ++c)
                if (v->getColumn(c)->size() != rows) return ADD_FAILURE() << "column " << c << " differs in length";
            if (rows == 0) continue;
            INDEX last = rows - 1;
            if (v->getColumn(0)->getLong(last) != last || v->getColumn(2)->getDouble(last) != last * 0.5 ||
                v->getColumn(1)->getString(last) != "k" + std::to_string(last % 11))
                return ADD_FAILURE() << "row " << last << " holds another row's values";
            long long sum = 0;
            std::vector<long long> n = valuesOf(v->getColumn(0));
            for (long long x : n) sum += x;
            if (sum != static_cast<long long>(rows) * (rows - 1) / 2) return ADD_FAILURE() << "wrong sum";
        }
    };
    std::thread r1(read), r2(read);
    writer.join();
    r1.join();
    r2.join();
    EXPECT_EQ(t->size(), 3000 * kBatch);
}

// An append of a table another thread grows takes whole appends of it, and
// two threads appending two locked tables into each other never deadlock.
TEST(TableReadView, AppendingATableTakesItsRowsOfOneMoment) {
    auto lockedTable = [](int columns) {
        std::vector<ConstantSP> cols;
        std::vector<std::string> names;
        for (int c = 0; c < columns; ++c) cols.push_back(longs(0, 0, 1)), names.push_back("c" + std::to_string(c));
        ObjectPtr<BasicTable> t(new BasicTable(cols, names));
        t->enableLock();
        return t;
    };
    ObjectPtr<BasicTable> grown = lockedTable(2), other = lockedTable(1);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int b = 0; b < 2000; ++b) {
            std::vector<ConstantSP> values{longs(b * 7, 7), longs(b * 7, 7)};
            int inserted = 0;
            std::string err;
            if (!grown->append(values, inserted, err)) ADD_FAILURE() << err;
        }
        done = true;
    });
    std::thread crosser([&] {
        // Refused for the column counts, after taking what each needs.
        for (int i = 0; i < 2000; ++i) {
            std::vector<ConstantSP> values{ConstantSP(grown)};
            int inserted = 0;
            std::string err;
            EXPECT_FALSE(other->append(values, inserted, err));
        }
    });
    int copies = 0;
    while (!done || copies == 0) {
        ObjectPtr<BasicTable> copy = lockedTable(2);
        std::vector<ConstantSP> values{ConstantSP(grown)};
        int inserted = 0;
        std::string err;
        ASSERT_TRUE(copy->append(values, inserted, err)) << err;
        ASSERT_EQ(copy->size() % 7, 0);
        std::vector<ConstantSP> back{ConstantSP(other)};
        EXPECT_FALSE(grown->append(back, inserted, err));
        ++copies;
    }
    writer.join();
    crosser.join();
    EXPECT_GT(copies, 0);
}

// A call's read view stands for its table: every write through it is refused in words and leaves
// the view and the table as they were.
TEST(TableReadView, AWriteThroughACallsViewIsRefused) {
    ObjectPtr<BasicTable> t(new BasicTable({longs(0, 3, 4), longs(10, 3, 4)}, {"n", "m"}));
    t->enableLock();
    ConstantSP table(t);
    ConstantSP view = readView(table);
    ASSERT_NE(view.get(), table.get());
    auto* basic = static_cast<BasicTable*>(view.get());
    basic->markCallViewOf(table);
    EXPECT_EQ(tableOfCallView(view).get(), table.get());
    EXPECT_EQ(tableOfCallView(table).get(), table.get());

    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"append", [&] {
             std::vector<ConstantSP> row{new Long(9), new Long(9)};
             int inserted = 0;
             std::string err;
             basic->append(row, inserted, err);
         }},
        {"update", [&] {
             std::vector<ConstantSP> values{new Long(-1)};
             std::vector<std::string> names{"n"};
             std::string err;
             basic->update(values, new Int(0), names, err);
         }},
        {"remove", [&] {
             std::string err;
             basic->remove(new Int(0), err);
         }},
        {"clear", [&] { basic->clear(); }},
        {"sort", [&] { basic->sort(0, false); }},
        {"drop", [&] {
             std::vector<int> columns{1};
             basic->drop(columns);
         }},
        {"rename", [&] { basic->setColumnName(0, "x"); }},
    };
    for (const auto& [name, write] : writes) {
        try {
            write();
            ADD_FAILURE() << name << " went through the view";
        } catch (const RuntimeException& e) {
            EXPECT_NE(std::string(e.what()).find("read view"), std::string::npos) << name << ": " << e.what();
        }
        EXPECT_EQ(valuesOf(view->getColumn(0)), range(0, 3)) << name;
        EXPECT_EQ(view->columns(), 2) << name;
        EXPECT_EQ(static_cast<Table*>(view.get())->getColumnName(0), "n") << name;
        EXPECT_EQ(valuesOf(t->getColumn(0)), range(0, 3)) << name;
    }
}

// A tuple knows which of its elements hold a table now, kept as elements are set, appended, cut
// and cleared, so that a walk for tables visits those only.
TEST(TableReadView, ATupleKnowsWhichElementsHoldATableNow) {
    ConstantSP table(new BasicTable({longs(0, 3, 4)}, {"n"}));
    auto holding = [](const AnyVector& v) {
        std::vector<INDEX> at;
        v.forEachHolding([&](INDEX i, const ConstantSP&) { at.push_back(i); });
        return at;
    };
    ObjectPtr<AnyVector> v(new AnyVector({new Long(1), table, new Long(2)}, true));
    EXPECT_TRUE(v->mayHoldTables());
    EXPECT_EQ(holding(*v), std::vector<INDEX>{1});
    ObjectPtr<AnyVector> inner(new AnyVector({table}, true));
    ObjectPtr<AnyVector> empty(new AnyVector({new Long(5)}, true));
    ASSERT_TRUE(v->append(ConstantSP(inner), 0, 1));  // a tuple appends its elements
    ASSERT_TRUE(v->append(ConstantSP(new AnyVector({ConstantSP(inner)}, true)), 0, 1));
    EXPECT_EQ(holding(*v), (std::vector<INDEX>{1, 3, 4}));
    ASSERT_TRUE(v->set(1, new Long(7)));
    ASSERT_TRUE(v->set(0, ConstantSP(empty)));  // a tuple that holds no table counts for nothing
    EXPECT_EQ(holding(*v), (std::vector<INDEX>{3, 4}));
    v->setNull(3);
    EXPECT_EQ(holding(*v), std::vector<INDEX>{4});
    ASSERT_TRUE(v->resize(4));
    EXPECT_FALSE(v->mayHoldTables());
    EXPECT_TRUE(holding(*v).empty());
    ASSERT_TRUE(v->fill(1, 2, table));
    EXPECT_EQ(holding(*v), (std::vector<INDEX>{1, 2}));
    // An element taken to be changed in place may come to hold a table unseen: every element that
    // may hold one is visited until the tuple is emptied.
    v->markMayHoldTables();
    ASSERT_TRUE(v->set(1, ConstantSP(empty)));
    ASSERT_TRUE(v->set(2, new Long(0)));
    EXPECT_TRUE(v->mayHoldTables());
    EXPECT_TRUE(holding(*v).empty());
    v->clear();
    EXPECT_FALSE(v->mayHoldTables());
}

}  // namespace table_read_view_test
