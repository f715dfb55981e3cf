/*
 * Tests the answers that Table and AbstractStreamEngine give for methods a subclass does not
 * override. It uses two small subclasses: SchemaTable has only a schema and placeholder columns,
 * and CountingEngine only counts appends. Refused calls must throw a RuntimeException with an
 * exact message, or write the message into the error text and answer false. Other calls must give
 * fixed answers. A stream engine takes its schema from its dummy input table, not from its output
 * table. The same file also tests DummyOutput, DerevoDOFunctions' registry of functions by id, and
 * the order in which deallocMemory destroys the elements of an array.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "DerevoDOFunctions.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Output.h"
#include "StreamEngine.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace table_defaults_test {

using namespace qrn;

namespace {

// A table that only knows its schema; its columns are placeholders.
class SchemaTable : public Table {
public:
    // names, types and extras are parallel vectors, and the caller must give them equal lengths
    // because each is indexed by column.
    SchemaTable(std::vector<std::string> names, std::vector<DATA_TYPE> types, std::vector<int> extras)
        : names_(std::move(names)), types_(std::move(types)), extras_(std::move(extras)) {
        // One placeholder Void per name keeps getColumn(i) aligned with the names.
        for (size_t i = 0; i < names_.size(); ++i) columns_.push_back(new Void());
    }
    const std::string& getColumnName(int i) const override { return names_[i]; }
    // Every column reports the table's name as its qualifier.
    const std::string& getColumnQualifier(int) const override { return name_; }
    void setColumnName(int i, const std::string& n) override { names_[i] = n; }
    // Linear search by name that answers -1 when the name is absent. contain and getColumn by name
    // both rely on it.
    int getColumnIndex(const std::string& n) const override {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == n) return static_cast<int>(i);
        }
        return -1;
    }
    DATA_TYPE getColumnType(int i) const override { return types_[i]; }
    int getColumnExtraParam(int i) const override { return extras_[i]; }
    bool contain(const std::string& n) const override { return getColumnIndex(n) >= 0; }
    using Constant::contain;
    ConstantSP getColumn(INDEX i) const override { return columns_[i]; }
    // For an absent name the -1 becomes a huge size_t, so at() throws std::out_of_range rather
    // than reading out of bounds.
    ConstantSP getColumn(const std::string& n) const override { return columns_.at(getColumnIndex(n)); }
    ConstantSP getColumn(const std::string&, const std::string& n) const override { return getColumn(n); }
    INDEX columns() const override { return static_cast<INDEX>(names_.size()); }
    // A schema-only table has no rows, and append accepts any input while reporting zero rows
    // inserted.
    INDEX size() const override { return 0; }
    void setName(const std::string& n) override { name_ = n; }
    const std::string& getName() const override { return name_; }
    TABLE_TYPE getTableType() const override { return BASICTBL; }
    bool append(std::vector<ConstantSP>&, int& rows, std::string&) override { rows = 0; return true; }
    bool update(std::vector<ConstantSP>&, const ConstantSP&, std::vector<std::string>&, std::string&) override {
        return false;
    }
    bool remove(const ConstantSP&, std::string&) override { return false; }
    std::string getScript() const override { return name_; }
    std::string getString() const override { return name_; }
    // Both getInstance and getValue hand back this object itself; const_cast is needed only
    // because the methods are const.
    ConstantSP getInstance() const override { return const_cast<SchemaTable*>(this); }
    ConstantSP getValue() const override { return const_cast<SchemaTable*>(this); }

private:
    std::vector<std::string> names_;
    std::vector<DATA_TYPE> types_;
    std::vector<int> extras_;
    std::vector<ConstantSP> columns_;
    std::string name_ = "schema";
};

// An engine that only counts the messages appended to it, as a simulator
// engine does with its intake.
class CountingEngine : public AbstractStreamEngine {
public:
    // The second name, "eng1", is the engine name that later shows up as its script, name and
    // physical name. names and dummy describe the input layout.
    CountingEngine(const SmartPointer<std::vector<std::string>>& names, const TableSP& dummy, const TableSP& out)
        : AbstractStreamEngine("CountingEngine", "eng1", "admin", names, dummy, out) {}
    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override {
        ++appends;
        // The row count is the length of the first value, or 0 when no values are given.
        insertedRows = values.empty() ? 0 : values[0]->size();
        return true;
    }
    int appends = 0;
};

ObjectPtr<CountingEngine> makeEngine() {
    SmartPointer<std::vector<std::string>> names(new std::vector<std::string>{"sym", "qty"});
    TableSP dummy = new SchemaTable({"sym", "qty"}, {DT_STRING, DT_LONG}, {0, 0});
    // The output's second column is DECIMAL64 with extra parameter 4. This differs on purpose from
    // the input's LONG, so the tests can tell which table the engine's schema comes from.
    TableSP out = new SchemaTable({"sym", "px"}, {DT_STRING, DT_DECIMAL64}, {0, 4});
    return new CountingEngine(names, dummy, out);
}

// Runs f and answers the message of the RuntimeException it throws. A call that does not throw
// answers "<no exception>", so it fails as a mismatch. Any other exception type escapes and fails
// the test.
std::string messageOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

TEST(TableDefaultsTest, RefusalMessages) {
    ObjectPtr<CountingEngine> e = makeEngine();
    // t refers to the engine through the Table interface, so the calls below reach the Table
    // defaults unless the engine overrides them.
    Table& t = *e;
    std::vector<ConstantSP> values;
    std::vector<ObjectPtr<Object>> filters;
    std::vector<ObjectPtr<Object>> defs;
    int rows = 0, updated = 0;
    std::string err;
    long long msgId = 0;
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // The messages are kept exactly as thrown, though their wording differs: most follow
    // "Table::x() not supported", and a few name the engine or nothing.
    std::vector<Case> cases = {
        {[&] { t.getColumnRef(0); }, "unsupport table getColumnRef."},
        {[&] { t.remove(nullptr, SmartPointer<SQLContext>(), ConstantSP()); }, "Table::remove() not supported"},
        {[&] { t.sortBy(nullptr, ObjectPtr<Object>(), ConstantSP()); }, "Table::sortBy() not supported"},
        {[&] { t.update(nullptr, SmartPointer<SQLContext>(), ConstantSP(), ObjectPtr<Object>(), ConstantSP()); },
         "Table::update() not supported"},
        {[&] { t.upsert(values, false, rows, err); }, "Table::upsert() not supported"},
        {[&] { t.upsert(values, false, rows, updated, err); }, "Table::upsert() not supported"},
        {[&] { t.setGlobalPartition(SmartPointer<Domain>(), "x"); }, "Table::setGlobalPartition() not supported"},
        {[&] { t.getSegment(nullptr, SmartPointer<DomainPartition>()); }, "Table::getSegment() not supported"},
        {[&] { t.getSegment(nullptr, SmartPointer<DomainPartition>(), {}); }, "Table::getSegment() not supported"},
        {[&] { t.getEmptySegment(); }, "Table::getEmptySegment() not supported"},
        {[&] { t.segmentExists(SmartPointer<DomainPartition>()); }, "Table::segmentExists() not supported"},
        {[&] { t.getPartitionCount(); }, "Table::getPartitionCount() not supported"},
        {[&] { t.retrieveMessage(0, 1, true, ObjectPtr<Object>(), msgId); }, "Table::retrieveMessage() not supported"},
        {[&] { t.transferAsString(true); }, "Table::transferAsString() not supported"},
        {[&] { t.getKeyColumnIndex(0); }, "Table::getKeyColumnIndex() not supported"},
        {[&] { t.getKeyTimeColumnIndex(); }, "Table::getKeyTimeColumnIndex() not supported"},
        {[&] { t.update(nullptr, filters, defs); }, "Table::update() not supported"},
        {[&] { t.remove(nullptr, filters); }, "Table::remove() not supported"},
        {[&] { t.getFilter(nullptr, filters); }, "Table::getFilter() not supported"},
        {[&] { t.getBlockStartIdxsSize(); }, "Table::getBlockStartIdxsSize() not supported"},
        {[&] { t.filterTopKVector(nullptr, ConstantSP(), 3); }, "Table::filterTopKVector() not supported"},
        {[&] { t.isSortedOnColumn("sym"); }, "Table::isSortedOnColumn() not supported"},
        {[&] { t.setCastIotAnyCol(true); }, "Table::setCastIotAnyCol() not supported"},
        {[&] { t.sort(0, true); }, "Table::sort() not supported"},
        {[&] { e->get(0, 0); }, "get() not supported"},
        {[&] {
             SmartPointer<Buffer> buffer;
             e->serialize(buffer);
         },
         "AbstractStreamEngine::serialize not implemented yet."},
        {[&] { e->getKeyColumn(); }, "getKeyColumn not supported"},
        {[&] { e->get(ConstantSP(), std::vector<std::string>{}); }, "get not supported"},
        {[&] {
             SmartPointer<LockGuard<Mutex>> guard;
             e->getSnapshotTable(guard, err);
         },
         "getSnapshotTable not supported"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The expected message labels each failure, because the lambdas give no line of their own.
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(messageOf(cases[i].call), cases[i].message);
    }
}

TEST(TableDefaultsTest, ConstantAnswers) {
    ObjectPtr<CountingEngine> e = makeEngine();
    Table& t = *e;
    std::vector<ConstantSP> cols;
    std::vector<int> order;
    std::vector<ObjectPtr<Object>> filters;
    ObjectPtr<Table> other = new SchemaTable({"a"}, {DT_INT}, {0});
    EXPECT_TRUE(t.isLargeConstant());
    EXPECT_EQ(t.getRawType(), 27);
    EXPECT_FALSE(t.join(cols));
    EXPECT_FALSE(t.clear());
    EXPECT_FALSE(t.reorderColumns(order));
    EXPECT_FALSE(t.replaceColumn(0, ConstantSP()));
    EXPECT_FALSE(t.drop(order));
    // Every one of these kind and capability questions answers false by default.
    for (bool answer : {t.isDistributedTable(), t.isSegmentedTable(), t.isDimensionalTable(), t.isBasicTable(),
                        t.isDFSTable(), t.isAppendable(), t.isEditable(), t.isSchemaEditable(),
                        t.supportBlockFilter(), t.snapshotIsolate(), t.isExpired(), t.isAccessControl()}) {
        EXPECT_FALSE(answer);
    }
    EXPECT_EQ(t.getSortKeyCount(), 0);
    // Without sort keys the count is 0 and a key position answers -1, while isAscendingKey still
    // answers true.
    EXPECT_EQ(t.getSortKeyColumnIndex(0), -1);
    EXPECT_TRUE(t.isAscendingKey(0));
    EXPECT_TRUE(t.getGlobalDomain().isNull());
    EXPECT_TRUE(t.getLocalDomain().isNull());
    EXPECT_EQ(t.getGlobalPartitionColumnIndex(), -1);
    EXPECT_EQ(t.getLocalPartitionColumnIndex(0), -1);
    EXPECT_FALSE(t.addSubscriber(ConstantSP(), "topic"));
    EXPECT_FALSE(t.removeSubscriber(ConstantSP(), "topic"));
    EXPECT_FALSE(t.subscriberExists(ConstantSP(), "topic"));
    EXPECT_EQ(t.getFilterColumnIndex(), -1);
    EXPECT_EQ(t.getKeyColumnCount(), 0);
    EXPECT_EQ(t.getChunkPath(), "");
    EXPECT_TRUE(t.filter(filters, 0, false).isNull());
    EXPECT_FALSE(t.prepareData(ConstantSP(), order));
    EXPECT_EQ(t.getRowDuplicatePolicy(), 0);
    EXPECT_FALSE(static_cast<bool>(t.getPartitionFunction()));
    // The physical name is the engine name given in makeEngine.
    EXPECT_EQ(t.getPhysicalName(), "eng1");
    EXPECT_TRUE(t.beginQueryTransaction(nullptr, other).isNull());
    EXPECT_TRUE(t.beginUpdateTransaction(nullptr, other).isNull());
    EXPECT_TRUE(t.beginDeleteTransaction(nullptr, other).isNull());
    // scan hands back the table it was given as its last argument, not a new one.
    EXPECT_EQ(t.scan(nullptr, filters, {}, other).get(), other.get());
    // Access control is the only flag here that is set and then read back, both ways.
    t.setAccessControl(true);
    EXPECT_TRUE(t.isAccessControl());
    t.setAccessControl(false);
    EXPECT_FALSE(t.isAccessControl());
}

// tryName renames only an engine marked temporary or unnamed. In all three cases the unnamed mark
// is clear afterwards.
TEST(TableDefaultsTest, TryNameHonoursTemporaryAndUnnamedMarks) {
    struct Case {
        const char* what;
        bool temporary;
        bool unnamed;
        bool renamed;
    };
    for (const Case& c : {Case{"neither", false, false, false}, Case{"temporary", true, false, true},
                          Case{"unnamed", false, true, true}}) {
        SCOPED_TRACE(c.what);
        ObjectPtr<CountingEngine> e = makeEngine();
        e->setTemporary(c.temporary);
        e->setUnnamed(c.unnamed);
        // An engine with neither mark refuses the new name and stays "eng1".
        EXPECT_EQ(e->tryName("renamed"), c.renamed);
        EXPECT_EQ(e->getName(), c.renamed ? "renamed" : "eng1");
        EXPECT_FALSE(e->isUnnamed());
    }
}

TEST(StreamEngineDefaultsTest, SchemaAnswers) {
    ObjectPtr<CountingEngine> e = makeEngine();
    EXPECT_EQ(e->getTableType(), STREAMENGINE);
    // Two columns, from the names list given to the engine.
    EXPECT_EQ(e->columns(), 2);
    EXPECT_EQ(e->size(), 0);
    EXPECT_FALSE(e->sizeable());
    EXPECT_EQ(e->getAllocatedMemory(), 0);
    EXPECT_TRUE(e->isLargeConstant());
    EXPECT_EQ(e->getScript(), "eng1");
    EXPECT_EQ(e->getColumnName(1), "qty");
    // Column 2 is past the two columns, so the lookup throws std::out_of_range.
    EXPECT_THROW(e->getColumnName(2), std::out_of_range);
    EXPECT_EQ(e->getColumnQualifier(0), e->getColumnQualifier(1));
    // Names and types from the input layout alone, whatever the output table holds at that place.
    EXPECT_EQ(e->getColumnType(1), DT_LONG);
    EXPECT_EQ(e->getColumnExtraParam(1), 0);
    EXPECT_THROW(e->getColumnType(2), std::out_of_range);
    // getColumn gives an empty vector of the input column's type, LONG, not the output's
    // DECIMAL64.
    EXPECT_EQ(e->getColumn(1)->getType(), DT_LONG);
    EXPECT_EQ(e->getColumn(1)->size(), 0);
    EXPECT_EQ(e->getColumnIndex("qty"), 1);
    EXPECT_FALSE(e->isJoinEngine());
    EXPECT_FALSE(e->isEventEngine());
    std::vector<ConstantSP> metrics;
    EXPECT_FALSE(e->addMetrics(nullptr, metrics));
}

TEST(StreamEngineDefaultsTest, MessageAnswers) {
    ObjectPtr<CountingEngine> e = makeEngine();
    std::vector<ConstantSP> values;
    std::vector<std::string> names;
    struct Case {
        std::function<bool(std::string&)> call;
        const char* message;
    };
    std::vector<Case> cases = {
        {[&](std::string& err) { return e->update(values, ConstantSP(), names, err); },
         "StreamEngine doesn't support data update."},
        {[&](std::string& err) { return e->remove(ConstantSP(), err); }, "StreamEngine doesn't support data deletion."},
        {[&](std::string& err) { return e->warmup(values, err); },
         "warmupStreamEngine currently only supports the reactive state engine and time series engine. "
         "RefId:S03018"},
    };
    for (const Case& c : cases) {
        // err starts with other text, to show that each message replaces it rather than being
        // added to it.
        std::string err = "previous text";
        EXPECT_FALSE(c.call(err));
        EXPECT_EQ(err, c.message);
    }
}

TEST(StreamEngineDefaultsTest, HeapAppendReachesEngineAppend) {
    ObjectPtr<CountingEngine> e = makeEngine();
    std::vector<ConstantSP> values = {new Void(), new Void()};
    int inserted = 0;
    std::string err;
    // The heap form of append is called with a null heap through the Table interface. It must
    // reach the engine's own append once, and the row count is the size of the first Void, 1.
    EXPECT_TRUE(static_cast<Table&>(*e).append(nullptr, values, inserted, err));
    EXPECT_EQ(e->appends, 1);
    EXPECT_EQ(inserted, 1);
}

TEST(DummyOutputTest, AcceptsEverythingKeepsNothing) {
    SmartPointer<Output> out(new DummyOutput());
    // Each write is accepted and dropped, however many there are.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(out->write(new Void()));
    EXPECT_TRUE(out->timeElapsed(5));
    EXPECT_TRUE(out->message("hello"));
    EXPECT_TRUE(out->start());
    EXPECT_TRUE(out->start("job"));
    // The done, writeReady and flush calls all answer false. The last calls only need to return
    // without throwing.
    EXPECT_FALSE(out->done());
    EXPECT_FALSE(out->done("job"));
    EXPECT_FALSE(out->writeReady());
    EXPECT_FALSE(out->flush());
    EXPECT_EQ(out->getOutputType(), 0);
    out->enableIntermediateMessage(true);
    out->setWindow(0, 10);
    out->close();
}

namespace {

// Counts its calls and answers the number of arguments it got.
class CountingFunction : public FunctionDef {
public:
    // Used only as a target to register by id and call through DerevoDOFunctions.
    CountingFunction() : FunctionDef(0, "counting", 0, 8) {}
    // Records the call and the number of arguments, and answers a fresh Void.
    ConstantSP call(Heap*, std::vector<ConstantSP>& arguments) override {
        ++calls;
        lastArgCount = static_cast<int>(arguments.size());
        return new Void(true, false);
    }
    using FunctionDef::call;
    ConstantSP getValue() const override { return const_cast<CountingFunction*>(this); }
    ConstantSP getInstance() const override { return const_cast<CountingFunction*>(this); }
    int calls = 0;
    int lastArgCount = -1;
};

}  // namespace

TEST(DerevoDOFunctionsTest, CallsByIdAndRefusesUnknownIds) {
    ObjectPtr<CountingFunction> counting = new CountingFunction();
    // These ids are registered only for this test and are unregistered at its end, so the
    // process-wide registry is left as it was found.
    DerevoDOFunctions::registerFunction(900001, counting);
    DerevoDOFunctions::registerFunction(900002, new JITEmptyFunctionDef());

    ConstantSP result = DerevoDOFunctions::call(nullptr, 900001, {new Void(), new Void()});
    EXPECT_EQ(counting->calls, 1);
    EXPECT_EQ(counting->lastArgCount, 2);
    EXPECT_EQ(result->getType(), DT_VOID);

    // The empty function's result is a Void that is nothing and not the default kind.
    ConstantSP empty = DerevoDOFunctions::call(nullptr, 900002, {});
    EXPECT_EQ(empty->getType(), DT_VOID);
    EXPECT_TRUE(empty->isNothing());
    EXPECT_FALSE(static_cast<Void&>(*empty).isDefault());

    // An unknown id throws std::out_of_range from the map's at(), with the message libstdc++
    // gives. It is not a RuntimeException, and the registered function is not called.
    try {
        DerevoDOFunctions::call(nullptr, 900003, {new Void()});
        FAIL() << "no exception for an unknown id";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "_Map_base::at");
    }
    EXPECT_EQ(counting->calls, 1);

    DerevoDOFunctions::unregisterFunction(900001);
    DerevoDOFunctions::unregisterFunction(900002);
    // After unregistering, find answers null for the id.
    EXPECT_TRUE(DerevoDOFunctions::find(900001).isNull());
}

namespace {
struct OrderProbe {
    // Each probe adds its id to this list when it is destroyed. The static starts null, so it must
    // be set before any probe is destroyed.
    static std::vector<int>* deaths;
    int id = 0;
    ~OrderProbe() { deaths->push_back(id); }
};
std::vector<int>* OrderProbe::deaths = nullptr;
}  // namespace

TEST(StreamEngineDefaultsTest, DeallocMemoryReleasesArraysLastFirst) {
    std::vector<int> deaths;
    OrderProbe::deaths = &deaths;
    OrderProbe* probes = new OrderProbe[3];
    for (int i = 0; i < 3; ++i) probes[i].id = i;
    // Elements of an array made with new[] must be destroyed from last to first, as delete[] does.
    deallocMemory(probes);
    EXPECT_EQ(deaths, (std::vector<int>{2, 1, 0}));
    // A null array is accepted and nothing is destroyed.
    deallocMemory<std::string>(nullptr);  // a null array is left alone
    // Releases strings of two lengths, one short and one of 40 characters.
    deallocMemory(new std::string[2]{"a", std::string(40, 'b')});
}

}  // namespace table_defaults_test
