// Inside the OLTP store: the state of a store and of a connection, and the
// engine table bound to a store table.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Concurrent.h"
#include "BasicTable.h"
#include "OltpStore.h"

namespace qrn::oltp {

struct StoreShared {
    std::string path;       // the directory
    std::string file;       // the store file in it
    DBOption option;
    std::atomic<long long> lastCheckpoint{0};  // milliseconds of a monotonic clock
};

// A table's declared schema as kept in the store's catalog table.
struct TableSchema {
    std::string name;
    std::vector<std::string> columns;
    std::vector<int> types;   // packed codes (decimals carry their scale)
    std::vector<std::string> primaryKey;
};

[[noreturn]] void throwBusy();

struct ConnectionState {
    std::shared_ptr<StoreShared> store;
    sqlite3* db = nullptr;
    qrn::Mutex mutex;
    std::unordered_map<std::string, sqlite3_stmt*> statements;
    bool explicitTxn = false;
    // Bumped by every write and rollback of this connection, so that tables
    // can tell their rows are stale without asking the store.
    unsigned long long writeGeneration = 0;
    std::unordered_map<std::string, TableSchema> schemas;
    // The store's state when the schemas were last checked; while it holds,
    // no connection can have created or dropped a table since.
    long long schemasVersion = -1;
    unsigned long long schemasGeneration = 0;

    ~ConnectionState();

    // A cached prepared statement, reset and unbound.
    sqlite3_stmt* prepare(const std::string& sql);
    void exec(const std::string& sql);
    // Throws the store's error for a result code of a call on db.
    [[noreturn]] void fail(int rc, const std::string& context = std::string());
    // Null when the store has no such table.
    const TableSchema* schema(const std::string& name, bool reload = false);
    // The same, read again only when the store changed since the last check.
    const TableSchema* currentSchema(const std::string& name);
    std::vector<std::string> tableNames();
    // Changes committed by other connections since this one last looked.
    long long dataVersion();
    // After a commit: a checkpoint when the interval has passed.
    void afterCommit();
};

// A write that lands completely or not at all, nested in the open
// transaction when there is one.
class WriteScope {
public:
    explicit WriteScope(ConnectionState& s);
    ~WriteScope();
    void commit();

private:
    ConnectionState& s_;
    bool done_ = false;
};

// An engine table over a store table. A bound table reads the store's rows
// when they changed; a scanned one holds the rows a query asked for. Updates
// and removals by position reach the store through the rows' ids.
class OltpTable : public AbstractTable {
public:
    OltpTable(std::shared_ptr<ConnectionState> state, const TableSchema& schema);
    ~OltpTable() override;

    int columns() const override { return static_cast<int>(schema_.columns.size()); }
    int size() const override;
    bool sizeable() const override { return true; }
    ConstantSP getColumn(int index) const override;
    using AbstractTable::getColumn;
    ConstantSP getColumnRef(INDEX index) override { return getColumn(static_cast<int>(index)); }
    const std::string& getColumnName(int index) const override { return schema_.columns[index]; }
    void setColumnName(int index, const std::string& name) override;
    int getColumnIndex(const std::string& name) const override;
    DATA_TYPE getColumnType(int index) const override;
    int getColumnExtraParam(int index) const override;
    TABLE_TYPE getTableType() const override { return BASICTBL; }
    bool isAppendable() const override { return true; }
    bool isEditable() const override { return true; }
    int getKeyColumnCount() const override { return static_cast<int>(schema_.primaryKey.size()); }
    int getKeyColumnIndex(int index) const override;
    // The rows of one read of the store, taken whole: a reader converting column by column would
    // otherwise see a write another connection commits between two columns.
    ObjectPtr<Table> capture() const override;
    std::string elementWriteRefusal() const override;

    ConstantSP getValue() const override;
    using AbstractTable::getValue;
    ConstantSP getInstance(int size) const override;
    using AbstractTable::getInstance;

    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;
    bool upsert(std::vector<ConstantSP>& values, bool ignoreNull, int& insertedRows, std::string& errMsg) override;
    using Table::upsert;
    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override;
    using Table::update;
    bool remove(const ConstantSP& indexSP, std::string& errMsg) override;
    using Table::remove;
    bool clear() override;

    bool scansAtSource() const override { return !scanned_; }
    ObjectPtr<Table> scanWhere(Heap* heap, const std::vector<ScanCondition>& conditions,
                               const std::vector<std::string>* columns) override;

private:
    // Reads the rows again when the store changed since the last read.
    void refresh() const;
    // Throws when the store no longer holds this table with these columns.
    void checkSchema() const;
    // Reads the rows meeting `where` (empty: all), its parameters bound as
    // values of the given column types.
    void load(const std::string& where, const std::vector<std::pair<ConstantSP, int>>& binds) const;
    bool write(std::vector<ConstantSP>& values, bool replace, int& insertedRows, std::string& errMsg);
    // The rows' ids for the positions of an index vector.
    std::vector<long long> idsAt(const ConstantSP& indexSP) const;
    // A typed empty table of the listed columns, to convert appended values.
    ObjectPtr<Table> typedTable(const std::vector<int>& which, int capacity) const;

    std::shared_ptr<ConnectionState> state_;
    TableSchema schema_;
    bool scanned_ = false;
    mutable std::vector<ConstantSP> data_;
    mutable std::vector<long long> rowIds_;
    mutable bool loaded_ = false;
    mutable unsigned long long seenGeneration_ = 0;
    mutable long long seenVersion_ = 0;
};

// Binds the values of row `row` of the columns to parameters from `first` on.
void bindRow(sqlite3_stmt* stmt, const std::vector<ConstantSP>& columns, const std::vector<int>& types, INDEX row,
             int first);
// Text of the values of a row's key columns, for messages: "1, 'a'".
std::string keyText(const std::vector<ConstantSP>& columns, INDEX row);

}  // namespace qrn::oltp
