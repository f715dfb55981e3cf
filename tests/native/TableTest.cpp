/*
 * Tests in-memory tables. Tables from Util::createTable are checked for column lookup, refused
 * shapes, appends of vectors, scalars and whole tables, type conversion on append, and rejected
 * appends that leave the table unchanged. Further tests cover update, remove, clear, stable sort,
 * rows as dictionaries, copies and windows, name and flag rules, the text form, column reordering
 * and a locked append. SubTable views over a source, by row range or index vector, are checked for
 * their columns, their resets and how their column windows are reused. Typed and one-row table
 * factories and the distributed flag complete the file. Each test builds its own tables, mostly
 * with makeQuotes.
 */
#include <gtest/gtest.h>

#include "ArrayVector.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerTestValues.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "SubTable.h"
#include "ContainerUtil.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace table_test {

using namespace qrn;
using namespace qrn::testing;

namespace {

// Three rows: id INT, px DOUBLE, sym STRING.
TableSP makeQuotes() {
    // Rows by index: 0 is (3, 30.5, "c"), 1 is (1, 10.25, "a"), 2 is (2, 20.0, "b"). The ids are
    // out of order so that sorting shows a change.
    return Util::createTable({"id", "px", "sym"},
                             {intVector({3, 1, 2}), doubleVector({30.5, 10.25, 20.0}), stringVector({"c", "a", "b"})});
}

}  // namespace

TEST(BasicTableTest, SchemaAndLookup) {
    TableSP t = makeQuotes();
    ASSERT_FALSE(t.isNull());
    EXPECT_EQ(t->columns(), 3);
    EXPECT_EQ(t->size(), 3);
    EXPECT_EQ(t->getForm(), DF_TABLE);
    EXPECT_EQ(t->getTableType(), BASICTBL);
    EXPECT_TRUE(t->isBasicTable());
    EXPECT_EQ(t->getRawType(), DT_DICTIONARY);
    EXPECT_TRUE(t->isLargeConstant());

    struct Case {
        std::string name;
        int index;
        DATA_TYPE type;
    };
    for (const Case& c : {Case{"id", 0, DT_INT}, Case{"px", 1, DT_DOUBLE}, Case{"sym", 2, DT_STRING}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t->getColumnIndex(c.name), c.index);
        EXPECT_EQ(t->getColumnName(c.index), c.name);
        EXPECT_EQ(t->getColumnType(c.index), c.type);
        EXPECT_EQ(t->getColumnExtraParam(c.index), 0);
        // Lookup by name and by index gives the same column object, not a copy.
        EXPECT_EQ(t->getColumn(c.name).get(), t->getColumn(c.index).get());
        EXPECT_TRUE(t->contain(c.name));
    }
    // An unknown name behaves three ways: the index is -1, findColumn gives null, and getColumn
    // throws.
    EXPECT_EQ(t->getColumnIndex("nope"), -1);
    EXPECT_TRUE(t->findColumn("nope").isNull());
    EXPECT_THROW(t->getColumn("nope"), RuntimeException);
    EXPECT_EQ(texts(t->keys()), (std::vector<std::string>{"id", "px", "sym"}));
    // getMember reaches a column by name but, unlike getColumn, yields null for an unknown name.
    EXPECT_EQ(t->getMember("px").get(), t->getColumn(1).get());
    EXPECT_TRUE(t->getMember("nope").isNull());
    EXPECT_EQ(t->values()->size(), 3);
}

TEST(BasicTableTest, ConstructionRefusesBadShapes) {
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
    };
    // Each bad shape is refused two ways: the constructor throws and the factory returns null.
    std::vector<Case> cases = {
        {"name count", {"a"}, {intVector({1}), intVector({2})}},
        {"uneven lengths", {"a", "b"}, {intVector({1, 2}), intVector({2})}},
        {"duplicate names", {"a", "a"}, {intVector({1}), intVector({2})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(BasicTable(c.cols, c.names), RuntimeException);
        EXPECT_TRUE(Util::createTable(c.names, c.cols).isNull());
    }
}

TEST(BasicTableTest, AppendMatchingColumns) {
    TableSP t = makeQuotes();
    std::vector<ConstantSP> rows = {intVector({4, 5}), doubleVector({40.0, 50.0}), stringVector({"d", "e"})};
    int inserted = -1;
    std::string err;
    ASSERT_TRUE(t->append(rows, inserted, err)) << err;
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(t->size(), 5);
    EXPECT_EQ(texts(t->getColumn("sym")), (std::vector<std::string>{"c", "a", "b", "d", "e"}));

    // One row of scalars, then a whole table.
    std::vector<ConstantSP> one = {intScalar(6), doubleScalar(60.0), stringScalar("f")};
    ASSERT_TRUE(t->append(one, inserted, err)) << err;
    EXPECT_EQ(inserted, 1);
    // A table given as the only value appends all its rows: 3 + 2 + 1 + 3 = 9 rows. The last row
    // is makeQuotes' row 2, id 2.
    std::vector<ConstantSP> whole = {makeQuotes()};
    ASSERT_TRUE(t->append(whole, inserted, err)) << err;
    EXPECT_EQ(inserted, 3);
    EXPECT_EQ(t->size(), 9);
    EXPECT_EQ(t->getColumn("id")->getInt(8), 2);
}

TEST(BasicTableTest, AppendMismatchLeavesTableUnchanged) {
    struct Case {
        const char* what;
        std::vector<ConstantSP> values;
        std::string message;
    };
    std::vector<Case> cases = {
        {"too few columns", {intVector({4}), doubleVector({1.0})},
         "The number of columns to append (2) doesn't match the 3 columns of table quotes."},
        {"uneven lengths", {intVector({4, 5}), doubleVector({1.0}), stringVector({"x"})},
         "The values to append have different lengths: column px has 1, the first column 2."},
        {"wrong type", {intVector({4}), doubleVector({1.0}), intVector({7})},
         "Can't append a value of type INT to column sym of type STRING."},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        TableSP t = makeQuotes();
        t->setName("quotes");
        int inserted = -1;
        std::string err;
        EXPECT_FALSE(t->append(c.values, inserted, err));
        EXPECT_EQ(err, c.message);
        // A refused append reports 0 rows and leaves every column at 3 rows, so no column keeps
        // part of the append.
        EXPECT_EQ(inserted, 0);
        EXPECT_EQ(t->size(), 3);
        for (int i = 0; i < t->columns(); ++i) EXPECT_EQ(t->getColumn(i)->size(), 3);
    }
}

TEST(BasicTableTest, HeapAppendReachesOverriddenAppend) {
    // A sink keeps nothing and only counts what reaches it.
    class CountingSink : public BasicTable {
    public:
        using BasicTable::BasicTable;
        bool append(std::vector<ConstantSP>& values, int& inserted, std::string& err) override {
            ++calls;
            inserted = values.empty() ? 0 : values[0]->size();
            return true;
        }
        int calls = 0;
    };
    ObjectPtr<CountingSink> sink = new CountingSink({intVector({})}, {"x"});
    std::vector<ConstantSP> rows = {intVector({1, 2})};
    int inserted = 0;
    std::string err;
    Table& asTable = *sink;
    // The call goes through Table's four-argument append with a null first argument. The call
    // count shows it reaches the overridden three-argument append.
    EXPECT_TRUE(asTable.append(nullptr, rows, inserted, err));
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(inserted, 2);
    // The sink started with an empty column and its override stores nothing, so the size stays 0.
    EXPECT_EQ(sink->size(), 0);
}

TEST(BasicTableTest, UpdateRemoveClear) {
    TableSP t = makeQuotes();
    std::vector<ConstantSP> values = {doubleVector({99.0})};
    std::vector<std::string> names = {"px"};
    std::string err;
    // The index vector {1} selects row 1, so only that row's px becomes 99.
    ASSERT_TRUE(t->update(values, intVector({1}), names, err)) << err;
    EXPECT_DOUBLE_EQ(t->getColumn("px")->getDouble(1), 99.0);

    std::vector<std::string> missing = {"nope"};
    EXPECT_FALSE(t->update(values, intVector({1}), missing, err));
    // The message carries the table's generated name.
    EXPECT_EQ(err, "Can't find column nope in table " + t->getName() + ".");

    // Removing rows 0 and 2 leaves the former row 1. Index 5 then lies outside the single
    // remaining row and is refused.
    ASSERT_TRUE(t->remove(intVector({0, 2}), err)) << err;
    EXPECT_EQ(t->size(), 1);
    EXPECT_EQ(texts(t->getColumn("sym")), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(t->remove(intVector({5}), err));

    EXPECT_TRUE(t->clear());
    EXPECT_EQ(t->size(), 0);
    EXPECT_EQ(t->getColumn(0)->size(), 0);
}

TEST(BasicTableTest, SortInPlace) {
    struct Case {
        std::string column;
        bool ascending;
        std::vector<std::string> ids;
    };
    // px ascending (10.25, 20.0, 30.5) gives ids 1, 2, 3. sym descending (c, b, a) gives ids 3, 2,
    // 1.
    std::vector<Case> cases = {
        {"id", true, {"1", "2", "3"}},
        {"id", false, {"3", "2", "1"}},
        {"px", true, {"1", "2", "3"}},
        {"sym", false, {"3", "2", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column + (c.ascending ? " asc" : " desc"));
        TableSP t = makeQuotes();
        t->sort(c.column, c.ascending);
        EXPECT_EQ(texts(t->getColumn("id")), c.ids);
    }
    TableSP t = makeQuotes();
    EXPECT_THROW(t->sort("nope", true), RuntimeException);
    // Both an unknown name and index 3, one past the last column, throw.
    EXPECT_THROW(t->sort(3, true), RuntimeException);
}

TEST(BasicTableTest, RowAsOrderedDictionary) {
    TableSP t = makeQuotes();
    // A row comes back as an ordered dictionary whose keys are the column names in column order.
    // Row 1 gives id 1 and sym "a", and row 3 is past the end.
    ConstantSP row = t->get(1);
    ASSERT_TRUE(row->isDictionary());
    auto& dict = static_cast<Dictionary&>(*row);
    EXPECT_TRUE(dict.isOrdered());
    EXPECT_EQ(dict.getKeyType(), DT_STRING);
    EXPECT_EQ(texts(dict.keys()), (std::vector<std::string>{"id", "px", "sym"}));
    EXPECT_EQ(dict.getMember(stringScalar("id"))->getInt(), 1);
    EXPECT_EQ(dict.getMember(stringScalar("sym"))->getString(), "a");
    EXPECT_THROW(t->get(3), RuntimeException);
}

TEST(BasicTableTest, CopiesAndWindows) {
    TableSP t = makeQuotes();
    // getValue copies the columns too, not just the table object.
    ConstantSP copy = t->getValue();
    ASSERT_TRUE(copy->isTable());
    EXPECT_NE(copy.get(), t.get());
    EXPECT_NE(copy->getColumn(0).get(), t->getColumn(0).get());
    EXPECT_EQ(copy->size(), 3);
    EXPECT_NE(t->getReference(nullptr).get(), t.get());

    // Both the column and row windows start at 1 with length 2. The window's second column is sym,
    // and rows 1 and 2 give "a" and "b".
    ConstantSP win = t->getWindow(1, 2, 1, 2);
    EXPECT_EQ(win->columns(), 2);
    EXPECT_EQ(texts(win->getColumn(1)), (std::vector<std::string>{"a", "b"}));

    // The index vector keeps its order: row 2 ("b") comes before row 0 ("c").
    ConstantSP picked = t->get(intVector({2, 0}));
    ASSERT_TRUE(picked->isTable());
    EXPECT_EQ(texts(picked->getColumn(2)), (std::vector<std::string>{"b", "c"}));
    // A pair from 1 to a null int takes the rows from 1 to the end: "a" and "b".
    ConstantSP range = t->get(Util::createPair(intScalar(1), Util::createNullConstant(DT_INT)));
    EXPECT_EQ(texts(range->getColumn(2)), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(t->get(stringScalar("px")).get(), t->getColumn(1).get());

    // getInstance(2) gives a table of the same schema with 2 null rows. getInstance() gives one
    // with no rows.
    ConstantSP empty = static_cast<BasicTable&>(*t).getInstance(2);
    EXPECT_EQ(empty->size(), 2);
    EXPECT_TRUE(empty->getColumn(0)->isNull(0));
    EXPECT_EQ(static_cast<Table&>(*empty).getColumnName(2), "sym");
    EXPECT_EQ(t->getInstance()->size(), 0);
}

TEST(BasicTableTest, NamesAndFlags) {
    TableSP t = makeQuotes();
    // A table made without a name carries a generated one, marked replaceable.
    EXPECT_TRUE(t->isUnnamed());
    EXPECT_EQ(t->getName().rfind("tbl_", 0), 0u);
    // With temporary off, tryName succeeds only while the table is unnamed, so "first" is accepted
    // and "second" refused. Turning temporary back on lets "third" replace it. The column
    // qualifier and the physical name follow the name.
    t->setTemporary(false);
    EXPECT_TRUE(t->tryName("first"));
    EXPECT_EQ(t->getName(), "first");
    EXPECT_FALSE(t->isUnnamed());
    EXPECT_FALSE(t->tryName("second"));
    EXPECT_EQ(t->getName(), "first");
    t->setTemporary(true);
    EXPECT_TRUE(t->tryName("third"));
    EXPECT_EQ(t->getColumnQualifier(0), "third");
    EXPECT_EQ(t->getPhysicalName(), "third");

    EXPECT_FALSE(t->isShared());
    t->setShared(true);
    EXPECT_TRUE(t->isShared());
    EXPECT_EQ(t->getTableFlag() & Table::TBL_SHARED, Table::TBL_SHARED);
    EXPECT_FALSE(t->isAccessControl());
    t->setAccessControl(true);
    EXPECT_TRUE(t->isAccessControl());
    EXPECT_FALSE(t->isExpired());
}

TEST(BasicTableTest, TextForm) {
    TableSP t = Util::createTable({"id", "sym"}, {intVector({1, 22}), stringVector({"abc", "d"})});
    // Each column is as wide as its widest entry, here 2 for id because of "22". Values are
    // left-aligned, padded to that width, and separated by one space.
    EXPECT_EQ(t->getString(),
              "id sym\n"
              "-- ---\n"
              "1  abc\n"
              "22 d\n");
}

TEST(BasicTableTest, ReorderTakesOnlyAWholePermutation) {
    TableSP t = makeQuotes();
    // Refused cases: too short, a duplicate, an index past the end, too long, and a negative
    // index. The names are checked after each to show nothing moved.
    for (std::vector<int> bad : {std::vector<int>{0, 1}, {0, 1, 1}, {2, 1, 3}, {0, 1, 2, 0}, {-1, 0, 1}}) {
        EXPECT_FALSE(t->reorderColumns(bad));
        EXPECT_EQ(t->getColumnName(0), "id");
        EXPECT_EQ(t->getColumnName(2), "sym");
    }
    // New order is sym, id, px. The data moves with the names, so px is at index 2 and its row 1
    // is still 10.25.
    ASSERT_TRUE(t->reorderColumns({2, 0, 1}));
    EXPECT_EQ(t->getColumnName(0), "sym");
    EXPECT_EQ(t->getColumnIndex("px"), 2);
    EXPECT_EQ(t->getColumn(0)->getString(0), "c");
    EXPECT_DOUBLE_EQ(t->getColumn("px")->getDouble(1), 10.25);
}

TEST(BasicTableTest, LockedAppend) {
    TableSP t = makeQuotes();
    auto& basic = static_cast<BasicTable&>(*t);
    // A table has no lock until enableLock.
    EXPECT_EQ(basic.getLock(), nullptr);
    basic.enableLock();
    ASSERT_NE(basic.getLock(), nullptr);
    std::vector<ConstantSP> one = {intScalar(6), doubleScalar(60.0), stringScalar("f")};
    int inserted = 0;
    std::string err;
    // The same thread holds the lock while it appends. The append still succeeds.
    LockGuard<Mutex> held(basic.getLock());  // re-entrant for the owner
    EXPECT_TRUE(t->append(one, inserted, err)) << err;
    EXPECT_EQ(t->size(), 4);
}

TEST(SubTableTest, RangeAndIndexViews) {
    TableSP source = makeQuotes();
    struct Case {
        const char* what;
        ObjectPtr<SubTable> view;
        std::vector<std::string> syms;
    };
    // A range is (start, length). An empty range at the end, (3, 0), is allowed, and an index
    // vector may repeat a row.
    std::vector<Case> cases = {
        {"range", new SubTable(source, 1, 2), {"a", "b"}},
        {"empty range", new SubTable(source, 3, 0), {}},
        {"index vector", new SubTable(source, intVector({2, 0, 2})), {"b", "c", "b"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.view->size(), static_cast<int>(c.syms.size()));
        EXPECT_EQ(c.view->columns(), 3);
        EXPECT_EQ(texts(c.view->getColumn("sym")), c.syms);
        EXPECT_EQ(c.view->getColumnType(1), DT_DOUBLE);
        // Views refuse clear. Their getValue copy is an ordinary table that takes a row.
        EXPECT_FALSE(c.view->clear());
        EXPECT_FALSE(c.view->isBasicTable());
        ConstantSP copy = c.view->getValue();
        EXPECT_EQ(copy->size(), static_cast<int>(c.syms.size()));
        // A copy is an ordinary table: it takes rows.
        std::vector<ConstantSP> row = {intScalar(1), doubleScalar(1), stringScalar("z")};
        int inserted = 0;
        std::string err;
        EXPECT_TRUE(static_cast<Table&>(*copy).append(row, inserted, err)) << err;
        EXPECT_EQ(copy->size(), static_cast<int>(c.syms.size()) + 1);
    }
    // A range past the 3 rows and an index of 3 both throw.
    EXPECT_THROW(SubTable(source, 2, 2), RuntimeException);
    EXPECT_THROW(SubTable(source, intVector({3})), RuntimeException);
}

TEST(SubTableTest, ARangeOfAnArrayColumnIsAnArrayVector) {
    // Readers of array vectors take their offsets and values: a range gives them an array vector.
    VectorSP index = intVector({2, 2, 5}).getAs<Vector>();
    VectorSP values = doubleVector({1, 2, 3, 4, 5}).getAs<Vector>();
    TableSP source =
        Util::createTable({"id", "levels"}, {intVector({1, 2, 3}), Util::createArrayVector(index, values)});
    struct Case {
        int start, length;
        const char* expected;
    } cases[] = {{0, 3, "[[1,2],[],[3,4,5]]"}, {1, 2, "[[],[3,4,5]]"}, {2, 1, "[[3,4,5]]"}, {3, 0, "[]"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ConstantSP column = SubTable(source, c.start, c.length).getColumn(1);
        // The range's column must be an array vector, not a flat vector of values.
        ASSERT_NE(dynamic_cast<FastArrayVector*>(column.get()), nullptr);
        EXPECT_EQ(column->getType(), ARRAY_TYPE_BASE + DT_DOUBLE);
        EXPECT_EQ(column->getString(), c.expected);
    }
}

TEST(SubTableTest, ResetRepointsTheView) {
    TableSP source = makeQuotes();
    ObjectPtr<SubTable> view = new SubTable(source, 0, 1);
    EXPECT_EQ(view->getColumn("id")->getInt(0), 3);
    ConstantSP window = view->getColumn("id");
    int inserted0 = 0;
    std::string err0;
    std::vector<ConstantSP> more = {intScalar(9), doubleScalar(9), stringScalar("i")};
    // The window taken earlier still shows id 3 after the source grows. It refuses writes, and the
    // source's row stays 3.
    ASSERT_TRUE(source->append(more, inserted0, err0)) << err0;  // the source may grow under a window
    EXPECT_EQ(window->getInt(0), 3);
    EXPECT_THROW(window->set(0, intScalar(5)), RuntimeException);  // a window can't write into the source
    EXPECT_EQ(source->getColumn("id")->getInt(0), 3);
    view->reset(2, 1);
    EXPECT_EQ(view->size(), 1);
    EXPECT_EQ(view->getColumn("id")->getInt(0), 2);
    view->reset(intVector({1, 0}));
    EXPECT_EQ(texts(view->getColumn("id")), (std::vector<std::string>{"1", "3"}));
    // The view now holds ids 1 and 3. get(0, 1) reads column 0 at row 1, which is 3.
    EXPECT_EQ(view->get(0, 1)->getInt(), 3);
    EXPECT_EQ(static_cast<Dictionary&>(*view->get(1)).getMember(stringScalar("sym"))->getString(), "c");

    // A view appended to a basic table brings its rows.
    TableSP target = makeQuotes();
    std::vector<ConstantSP> values = {view};
    int inserted = 0;
    std::string err;
    // Appending the view adds its 2 rows (ids 1 and 3) after the target's 3 rows, so row 4 has sym
    // "c".
    ASSERT_TRUE(target->append(values, inserted, err)) << err;
    EXPECT_EQ(inserted, 2);
    EXPECT_EQ(target->getColumn("sym")->getString(4), "c");

    std::vector<ConstantSP> rows = {intScalar(1), doubleScalar(1), stringScalar("z")};
    // The view itself takes no rows.
    EXPECT_FALSE(view->append(rows, inserted, err));
}

TEST(SubTableTest, AWindowHeldElsewhereKeepsItsRowsAcrossResets) {
    TableSP source = makeQuotes();
    ObjectPtr<SubTable> view = new SubTable(source, 0, 2);
    // Step after step: a window let go is taken again for the next rows; one still held keeps its own.
    ConstantSP kept = view->getColumn("px");
    const Constant* released = nullptr;
    struct Step {
        int start, length;
        std::vector<std::string> ids;
    } steps[] = {{1, 2, {"1", "2"}}, {2, 1, {"2"}}, {0, 3, {"3", "1", "2"}}, {3, 0, {}}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.start);
        view->reset(s.start, s.length);
        ConstantSP ids = view->getColumn("id");
        EXPECT_EQ(texts(ids), s.ids);
        // `ids` is released at the end of each step, so the next getColumn returns the same
        // object, now showing the new rows.
        if (released != nullptr) EXPECT_EQ(ids.get(), released);  // nothing else held it
        released = ids.get();
        EXPECT_EQ(kept->size(), 2);
        EXPECT_DOUBLE_EQ(kept->getDouble(0), 30.5);
        EXPECT_DOUBLE_EQ(kept->getDouble(1), 10.25);
    }
    // Held while the view moves on: a new window for the next read.
    ConstantSP held = view->getColumn("id");
    view->reset(1, 1);
    ConstantSP next = view->getColumn("id");
    EXPECT_NE(next.get(), held.get());
    // A window still held when the view resets is not reused. The test expects it to report no
    // rows, while the next read gets a new object.
    EXPECT_EQ(held->size(), 0);
    EXPECT_EQ(texts(next), std::vector<std::string>{"1"});
    // An index view gathers its rows; the range windows come back after it.
    view->reset(intVector({2, 0}));
    EXPECT_EQ(texts(view->getColumn("sym")), (std::vector<std::string>{"b", "c"}));
    view->reset(0, 1);
    EXPECT_EQ(texts(view->getColumn("sym")), std::vector<std::string>{"c"});
}

TEST(ContainerFactoryTest, TypedTables) {
    // The decimal type packed with scale 4 reports DT_DECIMAL64 with extra parameter 4. Size 2
    // gives two rows, null in every column.
    TableSP t = Util::createTable({"sym", "px", "ts"},
                                  std::vector<int>{DT_SYMBOL, Util::packDecimalType(DT_DECIMAL64, 4), DT_TIMESTAMP}, 2,
                                  16);
    ASSERT_FALSE(t.isNull());
    EXPECT_EQ(t->size(), 2);
    EXPECT_EQ(t->getColumnType(0), DT_SYMBOL);
    EXPECT_EQ(t->getColumnType(1), DT_DECIMAL64);
    EXPECT_EQ(t->getColumnExtraParam(1), 4);
    EXPECT_EQ(t->getColumnType(2), DT_TIMESTAMP);
    for (int c = 0; c < 3; ++c) EXPECT_TRUE(t->getColumn(c)->isNull(1));

    TableSP plain = Util::createTable({"a", "b"}, std::vector<DATA_TYPE>{DT_INT, DT_STRING}, 0, 100);
    ASSERT_FALSE(plain.isNull());
    EXPECT_EQ(plain->size(), 0);

    struct Refusal {
        const char* what;
        std::vector<std::string> names;
        std::vector<DATA_TYPE> types;
        int size;
    };
    for (const Refusal& r : {Refusal{"names and types differ", {"a"}, {DT_INT, DT_INT}, 0},
                             Refusal{"type without vectors", {"a"}, {DT_VOID}, 0},
                             Refusal{"negative size", {"a"}, {DT_INT}, -1},
                             Refusal{"duplicate names", {"a", "a"}, {DT_INT, DT_INT}, 0}}) {
        SCOPED_TRACE(r.what);
        // Each refusal makes the factory return null.
        EXPECT_TRUE(Util::createTable(r.names, r.types, r.size, 0).isNull());
    }
}

TEST(ContainerFactoryTest, OneRowTableFromScalars) {
    TableSP t = Util::createTable({"id", "px", "sym"}, {intScalar(7), doubleScalar(1.5), stringScalar("z")});
    ASSERT_FALSE(t.isNull());
    EXPECT_EQ(t->size(), 1);
    EXPECT_EQ(t->getColumnType(0), DT_INT);
    EXPECT_EQ(t->getColumnType(2), DT_STRING);
    EXPECT_EQ(t->getColumn("sym")->getString(0), "z");
    // Scalars mixed with vectors are refused (the lengths would be ambiguous).
    EXPECT_TRUE(Util::createTable({"a", "b"}, {intScalar(1), intVector({1, 2})}).isNull());
}

TEST(BasicTableTest, AppendConvertsWithinACategory) {
    TableSP t = Util::createTable({"qty", "px"}, std::vector<DATA_TYPE>{DT_LONG, DT_DOUBLE}, 0, 0);
    // INT values go into LONG and DOUBLE columns, converted: the LONG column keeps its type.
    std::vector<ConstantSP> rows = {intVector({1, 2}), intVector({3, 4})};
    int inserted = 0;
    std::string err;
    ASSERT_TRUE(t->append(rows, inserted, err)) << err;
    EXPECT_EQ(t->getColumn(0)->getType(), DT_LONG);
    EXPECT_EQ(t->getColumn(0)->getLong(1), 2);
    EXPECT_DOUBLE_EQ(t->getColumn(1)->getDouble(1), 4.0);

    // Whatever a temporal column makes of another unit, the table stays rectangular.
    TableSP times = Util::createTable({"ts", "n"}, std::vector<DATA_TYPE>{DT_TIMESTAMP, DT_INT}, 0, 0);
    // A DATE into a TIMESTAMP column may be taken or refused. Either way both columns must match
    // the table's size.
    std::vector<ConstantSP> dated = {intVector({19000}, DT_DATE), intVector({1})};
    bool ok = times->append(dated, inserted, err);
    EXPECT_EQ(times->size(), ok ? 1 : 0);
    EXPECT_EQ(times->getColumn(0)->size(), times->size());
    EXPECT_EQ(times->getColumn(1)->size(), times->size());
}

TEST(BasicTableTest, SortPutsNullsFirstAndKeepsTiesInOrder) {
    // INT_MIN is the null int. Ascending puts nulls first and keeps ties in input order: b, e,
    // then c (1), then a, d (2). Descending gives a, d, then c, then the nulls b, e.
    TableSP t = Util::createTable({"k", "tag"}, {intVector({2, INT_MIN, 1, 2, INT_MIN}), stringVector({"a", "b", "c", "d", "e"})});
    auto& basic = static_cast<BasicTable&>(*t);
    basic.sort(0, true);
    EXPECT_EQ(texts(t->getColumn("tag")), (std::vector<std::string>{"b", "e", "c", "a", "d"}));
    basic.sort("k", false);
    EXPECT_EQ(texts(t->getColumn("tag")), (std::vector<std::string>{"a", "d", "c", "b", "e"}));
}

namespace {
// A basic table that belongs to a partitioned database.
class PartitionedTable : public BasicTable {
public:
    using BasicTable::BasicTable;
    using BasicTable::setGlobalDomain;
};
}  // namespace

TEST(BasicTableTest, DistributedOnlyWithADomain) {
    // With no domain set, the pointer is null and has no count block.
    ObjectPtr<PartitionedTable> t = new PartitionedTable({intVector({1, 2})}, {"id"});
    EXPECT_FALSE(t->isDistributedTable());
    EXPECT_TRUE(t->getGlobalDomain().isNull());
    EXPECT_EQ(t->getGlobalDomain().counterBlock(), nullptr);

    // A count block that holds no domain does not make the table distributed.
    SmartPointer<Domain> holderOnly;
    // After detach the pointer holds a count block but no domain. The table keeps its count block,
    // so the copy shares it and the count is 3.
    holderOnly.detach();
    ASSERT_NE(holderOnly.counterBlock(), nullptr);
    t->setGlobalDomain(holderOnly);
    EXPECT_FALSE(t->isDistributedTable());
    SmartPointer<Domain> copy = t->getGlobalDomain();
    EXPECT_EQ(copy.counterBlock(), holderOnly.counterBlock());
    EXPECT_EQ(holderOnly.count(), 3);  // ours, the table's and the copy
}

}  // namespace table_test
