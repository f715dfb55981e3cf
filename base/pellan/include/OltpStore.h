// The embedded OLTP store: typed tables with primary and secondary indexes and
// transactions, kept in one file under a directory. A DB opens the store; each
// Connection is its own view of it with its own engine session, in which the
// store's tables resolve by name (as bare names and through objByName).
//
// Committed transactions survive a killed process; a write is all or
// nothing. A wait for another connection's lock lasts up to 10 s and then
// fails with "The OLTP store is busy.".
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

// One column of a new table: its name, a second text left empty, the type
// code and the decimal scale (INT_MIN when the type has none).
struct ColumnDesc {
    std::string name;
    std::string comment;
    int type = 0;
    int scale = 0;
};

namespace oltp {

struct DBOption {
    bool readOnly = false;
    // Write-ahead log; else a rollback journal.
    bool enableWAL = true;
    // Each commit reaches the disk before it returns (power-loss safe); else
    // the operating system flushes it. Both survive a killed process.
    bool syncOnTxnCommit = false;
    bool enableCheckpoint = true;
    // Megabytes of log after which a checkpoint folds it into the store.
    unsigned long long checkpointThreshold = 100;
    // Seconds after which a commit also checkpoints.
    unsigned long long checkpointInterval = 365ULL * 86400;
};

struct StoreShared;
struct ConnectionState;

class DB {
public:
    // Opens the store in the directory `path`, creating both unless read-only.
    DB(const std::string& path, const DBOption& option);
    ~DB();
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    const std::string& getPath() const;
    const DBOption& getOption() const;
    const std::shared_ptr<StoreShared>& shared() const { return shared_; }

private:
    std::shared_ptr<StoreShared> shared_;
};

// Calls of one connection are serialised; it may be used from several threads.
class Connection {
public:
    explicit Connection(DB& db);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    SessionSP getCurrentSession() const;

    void beginTransaction();
    void commit();
    void rollback();
    bool isInActiveTransactionContext();

    // secondary: (unique, column names) per index.
    void createTable(const std::string& name, const std::vector<ColumnDesc>& columns,
                     const std::vector<std::string>& primaryKey,
                     const std::vector<std::pair<bool, std::vector<std::string>>>& secondary);
    void dropTable(const std::string& name);
    // In creation order.
    std::vector<std::string> listAllTable();
    // Runs the script in the connection's session.
    ConstantSP execute(const std::string& script);

private:
    bool schemaExists(const std::string& name);

    std::shared_ptr<ConnectionState> state_;
    SessionSP session_;
};

}  // namespace oltp
}  // namespace qrn
