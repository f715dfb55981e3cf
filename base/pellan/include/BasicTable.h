// In-memory tables: AbstractTable (name, and the operations that only need
// the column interface) and BasicTable, a list of equally long engine vectors.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Table.h"

namespace qrn {

class Mutex;

class AbstractTable : public Table {
public:
    AbstractTable();
    explicit AbstractTable(const std::string& name);
    ~AbstractTable() override;

    using Constant::getValue;
    using Constant::getReference;
    using Constant::get;
    using Constant::getMember;
    using Constant::getString;
    using Constant::getScript;
    ConstantSP getValue(Heap* heap) override { return getValue(); }
    ConstantSP getReference(Heap* heap) override { return getValue(); }
    ConstantSP keys() const override { return getColumnLabel(); }
    ConstantSP getInstance() const override { return getInstance(0); }
    // A new table of this schema holding `size` null rows.
    virtual ConstantSP getInstance(int size) const = 0;
    const std::string& getColumnQualifier(int index) const override { return name_; }
    void setName(const std::string& name) override;
    const std::string& getName() const override { return name_; }

    // Column names as a STRING vector.
    ConstantSP getColumnLabel() const override;
    // Columns as an ANY vector (a tuple).
    ConstantSP values() const override;
    // Row `index` as an ordered dictionary from column name to value.
    ConstantSP get(int index) const override;
    ConstantSP get(int column, int row) const override;
    // A scalar index gives a row dictionary, an index vector a table of those rows.
    ConstantSP get(const ConstantSP& index) const override;
    // The column named by a STRING scalar; empty when there is no such column.
    ConstantSP getMember(const ConstantSP& key) const override;
    ConstantSP getMember(const std::string& key) const override;
    ConstantSP getWindow(int colStart, int colLength, int rowStart, int rowLength) const override;

    int getColumnIndex(const std::string& name) const override;
    bool contain(const std::string& name) const override { return getColumnIndex(name) >= 0; }
    using Constant::contain;
    ConstantSP getColumn(const std::string& name) const override;
    ConstantSP getColumn(const std::string& qualifier, const std::string& name) const override;
    using Table::getColumn;
    DATA_TYPE getColumnType(int index) const override;
    int getColumnExtraParam(int index) const override;

    // The rows of one moment for a reader converting the whole table, when the rows may change
    // under it between calls (a store's table another connection writes); null: the table itself.
    virtual ObjectPtr<Table> capture() const { return ObjectPtr<Table>(); }
    // Empty when an element written into a column of getColumn() lands in the table; otherwise
    // the refusal, for a table whose columns are copies of rows kept elsewhere.
    virtual std::string elementWriteRefusal() const { return std::string(); }

    // A copy of rows [start, start + length).
    ObjectPtr<Table> getSubTable(int start, int length) const;
    // A copy of the listed rows, in the order given.
    ObjectPtr<Table> getSubTable(const std::vector<int>& rows) const;

    // Small aligned text table: header, dashes, at most DISPLAY_ROWS rows.
    std::string getString() const override;
    std::string getScript() const override { return name_; }

    static constexpr int DISPLAY_ROWS = 20;

protected:
    std::string name_;
};

class BasicTable : public AbstractTable {
public:
    // Columns must be vectors of equal length; names must be unique and as many
    // as the columns. Throws RuntimeException otherwise.
    BasicTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names);
    ~BasicTable() override;

    int columns() const override { return static_cast<int>(columns_.size()); }
    // Without the lock: a reader of the count alone (len(T)) while another thread appends.
    int size() const override { return rows_.load(std::memory_order_acquire); }
    bool sizeable() const override { return !fixedSize_; }
    ConstantSP getColumn(int index) const override { return columns_[index]; }
    using AbstractTable::getColumn;
    ConstantSP getColumnRef(INDEX index) override { return columns_[index]; }
    const std::string& getColumnName(int index) const override { return names_[index]; }
    void setColumnName(int index, const std::string& name) override;
    // Lookups by name take the lock: another thread may rename, add or drop columns meanwhile.
    int getColumnIndex(const std::string& name) const override;
    ConstantSP getColumn(const std::string& name) const override;
    ConstantSP getMember(const ConstantSP& key) const override;
    ConstantSP getMember(const std::string& key) const override;
    DATA_TYPE getColumnType(int index) const override;
    int getColumnExtraParam(int index) const override;
    TABLE_TYPE getTableType() const override { return BASICTBL; }
    bool isBasicTable() const override { return true; }
    bool isAppendable() const override { return true; }
    bool isEditable() const override { return true; }
    bool isSchemaEditable() const override { return true; }
    // Distributed only when the domain pointer holds a domain, not merely a count block.
    bool isDistributedTable() const override { return !domain_.isNull(); }
    SmartPointer<Domain> getGlobalDomain() const override { return domain_; }
    int getGlobalPartitionColumnIndex() const override { return partitionColumnIndex_; }
    bool segmentExists(const SmartPointer<DomainPartition>& partition) const override { return false; }
    long long getPartitionCount() const override { return 0; }
    int getFilterColumnIndex() const override { return filterColumnIndex_; }
    bool snapshotIsolate() const override { return snapshot_ != nullptr; }
    std::string getChunkPath() const override { return chunkPath_; }
    virtual bool isSpecialBasicTable() const { return false; }

    ConstantSP getValue() const override;
    using AbstractTable::getValue;
    ConstantSP getInstance(int size) const override;
    using AbstractTable::getInstance;
    long long getAllocatedMemory() const override;

    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;
    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override;
    using Table::update;
    bool remove(const ConstantSP& indexSP, std::string& errMsg) override;
    using Table::remove;
    bool clear() override;
    bool join(std::vector<ConstantSP>& columns) override;
    bool drop(std::vector<int>& columns) override;
    bool replaceColumn(int index, const ConstantSP& col) override;
    bool reorderColumns(const std::vector<int>& newOrders) override;

    // An append that its caller may take back while nothing changed the table after it (one batch
    // written to several tables as one change): the rows and columns before and after it, and a
    // share of each column that a cut would copy.
    struct AppendMark {
        int before = 0;
        int after = 0;
        int columns = 0;
        std::vector<ConstantSP> kept;
        // Rows appended but not yet told to anyone outside the table (appendHeld), from offset `first`.
        bool held = false;
        long long first = 0;
        bool logHeld = false;     // its log record waits for publishHeld too
        bool logWritten = false;  // its log record was written on append
    };
    // Whether takeBack can undo an append here: the rows land at the end and nobody outside the
    // table has heard of them. A plain table can; one that places rows by key or tells
    // subscribers, a log or a purge of its appends can't.
    virtual bool appendCanBeTakenBack() const;
    // Room in every column for `rows` more rows, so that an append of them later asks for memory
    // only for what a column holds outside itself (texts); a refusal changes no row.
    void makeRoomFor(int rows);
    // append, noting in `mark` what takeBack needs, under one hold of the lock.
    bool appendMarked(std::vector<ConstantSP>& values, AppendMark& mark, std::string& errMsg);
    // Takes the marked append back without allocating when the table still ends with it; false
    // (the table left alone) when anything changed it since.
    virtual bool takeBack(AppendMark& mark) noexcept;
    // An append nobody outside the table hears of before publishHeld, so that takeBack can undo
    // it while the caller holds the table's lock from the append to the publishing. A plain table's
    // appends are heard of by nobody; a stream table's subscribers and purge wait for publishHeld.
    virtual bool appendCanBeHeld() const { return appendCanBeTakenBack(); }
    virtual bool appendHeld(std::vector<ConstantSP>& values, AppendMark& mark, std::string& errMsg) {
        return appendMarked(values, mark, errMsg);
    }
    virtual void publishHeld(AppendMark&) noexcept {}
    // A lock a batch to several outputs takes before its first append and holds to its end, when
    // held appends need one beyond the table's own (a keyed stream table's keys).
    virtual Mutex* batchLock() const { return nullptr; }

    // Writes the values into the rows at indexSP of the columns named and adds the columns `added`
    // (whole, of the table's row count, named `addedNames`) in one change: all of it or nothing.
    bool updateAndAdd(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                      std::vector<ConstantSP>& added, const std::vector<std::string>& addedNames,
                      std::string& errMsg);

    void sort(int column, bool ascending, Heap* heap = nullptr) override;
    using Table::sort;
    // A shared table may be appended to by any session: its lock goes on.
    void share() override { enableLock(); }

    // What a reader of this table uses for a whole query or call. With the
    // lock on (another thread may append), a table of the same names whose
    // columns all hold the rows of one moment: a prefix of whole appends,
    // taken under the lock and kept alive however the table grows after.
    // Without the lock, the table itself.
    ObjectPtr<Table> readView() const;
    // readView() holding only the named columns the table has (at least one, so that its rows
    // still count): a reader that names what it reads copies no other column.
    ObjectPtr<Table> readView(const std::vector<std::string>& columns) const;
    // A call's read view of `table` (builtin::viewTablesOfCall): what the call answers, keeps or
    // hands a function is the table, found here; a write through the view is refused.
    void markCallViewOf(const ConstantSP& table) { callViewOf_ = table; }
    const ConstantSP& callViewOf() const noexcept { return callViewOf_; }
    // Column `index` of readView(), without the other columns.
    ConstantSP readColumn(int index) const;
    // The column of that name as readColumn() gives it, found and read in one step under the
    // lock; null when the table has no such column.
    ConstantSP readColumn(const std::string& name) const;

    // When enabled, append/update/remove/clear/sort and getValue() run under
    // the table's own (re-entrant) lock, which writers on other threads may
    // also take through getLock(). Tables written from another thread (shared
    // tables, engine outputs, subscription handlers) have it, and readers
    // read them through readView(). Any thread may turn it on at any time: it
    // returns once a change that started without the lock has ended.
    void enableLock();
    Mutex* getLock() const { return lock_.load(std::memory_order_acquire); }
    void setFixedSize(bool fixed) { fixedSize_ = fixed; }

protected:
    // Asked under the lock before any change of the columns (their names, order, count or
    // storage); a table whose columns never change throws its refusal here.
    virtual void checkColumnChange() const {}
    // For tables that belong to a partitioned database.
    void setGlobalDomain(const SmartPointer<Domain>& domain) { domain_ = domain; }
    // Back to `rows` rows after an append its owner refuses (a stream table whose log refused the
    // rows): a column with a kept entry (a share of its rows as they were) gets it back, the
    // others are cut back to `rows`, which only sets a length for fixed-width and SYMBOL columns.
    // Swaps and cuts only, so it can't fail. The caller holds the lock.
    void putBackColumns(std::vector<ConstantSP>& kept, int rows) noexcept;

    // Changes made aside, for a writer holding the lock: the prepare steps may fail (for memory
    // too) and leave the table as it was; the commit steps cannot fail.
    // An update: each value in its column's type, each column written in place made the table's
    // own storage, every other column updated as a copy.
    struct PreparedUpdate {
        std::vector<INDEX> rows;
        std::vector<int> targets;
        std::vector<ConstantSP> sources;
        std::vector<char> inPlace;
        std::vector<char> repeat;
    };
    bool prepareUpdate(std::vector<ConstantSP>& values, const ConstantSP& indexSP,
                       const std::vector<std::string>& colNames, PreparedUpdate& plan, std::string& errMsg);
    void commitUpdate(PreparedUpdate& plan) noexcept;
    // A delete: the columns of the rows kept (none when no row goes; a null one, when every row
    // goes, for a column cut in place).
    bool prepareRemove(const ConstantSP& indexSP, std::vector<ConstantSP>& kept, std::string& errMsg) const;
    void commitColumns(std::vector<ConstantSP>& columns) noexcept;

private:
    friend class BasicTableChange;
    bool appendUnlocked(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg);
    void rebuildIndex();
    // The name index of `names`, made aside.
    static std::unordered_map<std::string, int> indexOfNames(const std::vector<std::string>& names);
    int indexOf(const std::string& name) const;

    void* snapshot_ = nullptr;
    std::vector<ConstantSP> columns_;
    std::vector<std::string> names_;
    std::unordered_map<std::string, int> nameIndex_;
    bool fixedSize_ = false;
    // Moves only after every column holds the new rows.
    std::atomic<int> rows_{0};
    SmartPointer<Domain> domain_;
    int partitionColumnIndex_ = -1;
    int filterColumnIndex_ = -1;
    std::string chunkPath_;
    std::atomic<Mutex*> lock_{nullptr};
    ConstantSP callViewOf_;
    // Changes in progress that found no lock (see enableLock()).
    mutable std::atomic<int> unlockedChanges_{0};
};

// The table a call's read view stands for (BasicTable::callViewOf), otherwise the value itself.
ConstantSP tableOfCallView(const ConstantSP& value);
// Throws when `table` is a call's read view: a write through it would be lost.
void refuseWriteThroughCallView(const BasicTable& table);

// readView() of a table that has one (an in-memory table), otherwise the
// value itself; for any reader of a value that may be a table another
// thread appends to.
ConstantSP readView(const ConstantSP& value);
// True when the values of an append are one table with its lock on: `rows`
// then holds that table's readView(), to append instead. Appends take it
// before their own table's lock, so that no thread holds two tables' locks.
bool viewOfAppendedTable(const std::vector<ConstantSP>& values, std::vector<ConstantSP>& rows);
// The lock of an in-memory table that has one, otherwise null: what a writer of a table's rows by
// its layout holds from reading the layout to the last row written.
Mutex* tableLock(const Constant* value);

}  // namespace qrn
