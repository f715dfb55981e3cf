// Stream tables: offsets over the table's life, listeners, purges and restores.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "Scalar.h"
#include "StreamTable.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace stream_table_test {

using namespace qrn;

namespace {

// Builds an empty stream table with a LONG column seq and a STRING column tag, reserving room for
// 16 rows; the name ticks is the one the column-change refusal message names.
ObjectPtr<StreamTable> makeTable() {
    VectorSP seq = Util::createVector(DT_LONG, 0, 16);
    VectorSP tag = Util::createVector(DT_STRING, 0, 16);
    ObjectPtr<StreamTable> t(new StreamTable({seq, tag}, {"seq", "tag"}));
    t->setName("ticks");
    return t;
}

// Appends n rows in one call, with seq running from from to from+n-1 and tag reading "row <seq>",
// so from=3, n=2 adds (3, "row 3") and (4, "row 4"); a false return or a count other than n fails
// the assertion and prints the table's error text.
void appendRows(StreamTable& t, long long from, int n) {
    VectorSP seq = Util::createVector(DT_LONG, n, n);
    VectorSP tag = Util::createVector(DT_STRING, n, n);
    for (int i = 0; i < n; ++i) {
        seq->setLong(i, from + i);
        tag->setString(i, "row " + std::to_string(from + i));
    }
    std::vector<ConstantSP> values{seq, tag};
    int inserted = 0;
    std::string err;
    ASSERT_TRUE(t.append(values, inserted, err)) << err;
    ASSERT_EQ(inserted, n);
}

// Notes every append and holds rows back from purges until told otherwise.
struct Recorder : StreamListener {
    // One (first offset, row count) pair for each onAppend call, kept in call order.
    std::vector<std::pair<long long, int>> appends;
    // The offset handed to the table as the first row this listener still needs; LLONG_MAX holds
    // nothing back, and a lower value stops a purge at that offset.
    long long needed = LLONG_MAX;
    void onAppend(const StreamTable&, long long first, int count) override { appends.emplace_back(first, count); }
    long long neededOffset() const override { return needed; }
};

}  // namespace

TEST(StreamTable, OffsetsCountOverTheTablesLife) {
    ObjectPtr<StreamTable> t = makeTable();
    auto rec = std::make_shared<Recorder>();
    t->addListener(rec);
    appendRows(*t, 0, 3);
    appendRows(*t, 3, 2);
    EXPECT_EQ(rec->appends, (std::vector<std::pair<long long, int>>{{0, 3}, {3, 2}}));
    EXPECT_EQ(t->getTableType(), STREAMTBL);
    EXPECT_EQ(t->getValue().get(), t.get());  // one object shared by all who hold it

    // The cases run in order on the same table, so the first offset goes 0, 2, 3, 5: purging to 4
    // while the listener needs 3 stops at 3, and purging to 10 stops at the 5 rows written.
    struct Case {
        long long purgeTo, needed, firstAfter;
    } cases[] = {
        {2, LLONG_MAX, 2},  // rows 0 and 1 leave memory
        {4, 3, 3},          // a listener still needs row 3
        {10, LLONG_MAX, 5}, // never past the last row
    };
    for (const Case& c : cases) {
        rec->needed = c.needed;
        t->purgeBefore(c.purgeTo);
        EXPECT_EQ(t->firstOffset(), c.firstAfter) << c.purgeTo;
        // totalRows counts every row ever appended, so purges leave it at 5.
        EXPECT_EQ(t->totalRows(), 5);
    }
    appendRows(*t, 5, 2);
    EXPECT_EQ(rec->appends.back(), (std::pair<long long, int>{5, 2}));
    // Asking for offset 0 after rows 0 to 4 were purged answers from the first kept offset: first
    // becomes 5, the rows are offsets 5 and 6, and so column 0 of row 1 reads 6.
    long long first = -1;
    ObjectPtr<Table> rows = t->readRows(0, 10, first);
    ASSERT_FALSE(rows.isNull());
    EXPECT_EQ(first, 5);
    EXPECT_EQ(rows->size(), 2);
    EXPECT_EQ(rows->getColumn(0)->getLong(1), 6);
    // Once removed, the listener sees no more appends, so its record stays at three entries.
    t->removeListener(rec.get());
    appendRows(*t, 7, 1);
    EXPECT_EQ(rec->appends.size(), 3u);
}

// restore places the snapshot's four rows at offsets 100 to 103 with 104 rows in total, so the
// next append gets offset 104, and reading from 103 returns offsets 103 and 104, the second tagged
// "row 4".
TEST(StreamTable, RestoredRowsKeepTheirOffsets) {
    ObjectPtr<StreamTable> source = makeTable();
    appendRows(*source, 0, 4);
    ObjectPtr<StreamTable> t = makeTable();
    t->restore(source->snapshot(), 100, 104);
    EXPECT_EQ(t->firstOffset(), 100);
    EXPECT_EQ(t->totalRows(), 104);
    appendRows(*t, 4, 1);
    long long first = -1;
    ObjectPtr<Table> rows = t->readRows(103, 5, first);
    EXPECT_EQ(first, 103);
    EXPECT_EQ(rows->size(), 2);
    EXPECT_EQ(rows->getColumn(1)->getString(1), "row 4");
    // Restoring again into a table that already holds rows throws RuntimeException.
    EXPECT_THROW(t->restore(source->snapshot(), 0, 4), RuntimeException);

    ObjectPtr<StreamTable> empty = makeTable();
    // With a null snapshot and both offsets at 42, no rows sit in memory while the offsets start
    // at 42.
    empty->restore(ObjectPtr<Table>(), 0, 42);  // a log whose rows all stay on disk
    EXPECT_EQ(empty->firstOffset(), 42);
    EXPECT_EQ(empty->totalRows(), 42);
}

TEST(StreamTable, RefusesEditsAndBadSettings) {
    ObjectPtr<StreamTable> t = makeTable();
    appendRows(*t, 0, 2);
    std::string err;
    std::vector<ConstantSP> values{new Long(9)};
    std::vector<std::string> names{"seq"};
    // Stream tables only grow: update and remove answer false and both rows stay.
    EXPECT_FALSE(t->update(values, Util::createIndexVector(0, 1), names, err));
    EXPECT_FALSE(t->remove(Util::createIndexVector(0, 1), err));
    EXPECT_EQ(t->size(), 2);
    EXPECT_THROW(t->setTimestampColumn("seq"), RuntimeException);  // not a TIMESTAMP
    EXPECT_THROW(t->setFilterColumn("nope"), RuntimeException);
    // A default-constructed CachePurge is refused with RuntimeException, and the table's purge
    // stays disabled.
    CachePurge none;
    EXPECT_THROW(t->setCachePurge(none), RuntimeException);
    EXPECT_FALSE(t->getCachePurge().enabled);
    // A valid filter column is kept by its index: tag is column 1.
    t->setFilterColumn("tag");
    EXPECT_EQ(t->getFilterColumnIndex(), 1);
}

TEST(StreamTable, RefusesEveryColumnChangeAndKeepsItsColumns) {
    ObjectPtr<StreamTable> t = makeTable();
    appendRows(*t, 0, 2);
    std::vector<int> order{1, 0};
    std::vector<int> dropped{1};
    std::vector<ConstantSP> added{Util::createVector(DT_INT, 2, 2)};
    const std::string refusal = "The columns of stream table ticks can't be changed.";
    // Returns the RuntimeException text, or "no refusal" when the call returns normally, so a call
    // that doesn't throw fails the comparison instead of passing.
    auto messageOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const RuntimeException& e) {
            return std::string(e.what());
        }
        return std::string("no refusal");
    };
    EXPECT_EQ(messageOf([&] { t->setColumnName(0, "id"); }), refusal);
    EXPECT_EQ(messageOf([&] { t->join(added); }), refusal);
    EXPECT_EQ(messageOf([&] { t->drop(dropped); }), refusal);
    EXPECT_EQ(messageOf([&] { t->reorderColumns(order); }), refusal);
    EXPECT_EQ(messageOf([&] { t->replaceColumn(0, Util::createVector(DT_LONG, 2, 2)); }), refusal);
    // After every refusal the table still has its two columns with their names and data, and
    // appends still work, bringing totalRows to 3.
    ASSERT_EQ(t->columns(), 2);
    EXPECT_EQ(t->getColumnName(0), "seq");
    EXPECT_EQ(t->getColumnName(1), "tag");
    EXPECT_EQ(t->getColumn(0)->getLong(1), 1);
    appendRows(*t, 2, 1);
    EXPECT_EQ(t->totalRows(), 3);
}

}  // namespace stream_table_test
