// Inside the on-disk partitioned databases.
//
// Layout: <dataDir>/dfs/<name>/database.meta holds the scheme, the storage
// engine, the atomicity and the table names; each table is a directory with
// a manifest and chunk directories c<id>/ holding one file per column (the
// host's serialisation of the chunk's vector). A write puts new chunk files
// on disk and syncs them, then replaces the manifest by an atomic rename: a
// killed process leaves the old state or the new one. Chunk directories the
// manifest does not name are leftovers and are removed by the next write.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Concurrent.h"
#include "BasicTable.h"
#include "Dfs.h"
#include "TableParts.h"

namespace qrn::dfs {

// <dataDir> from the "dataDir" configuration, else <home>/data.
std::string dataDirectory();
// The directory of "dfs://name"; throws for a path that is not a database URL.
std::string databaseDirectory(const std::string& url);

// How partition keys of a type compare and encode: as raw integers
// (booleans, integers, temporals), reals, texts, or not at all.
enum class KeyKind { Integer, Real, Text, Other };
KeyKind keyKind(DATA_TYPE t);
// Key texts for file names: bytes as lower-case hex and back.
std::string hexText(const std::string& s);
std::string unhex(const std::string& s);
// FNV-1a of a text, for hash partitions.
unsigned long long textHash(const std::string& s);

std::string marshalValue(const ConstantSP& value);
ConstantSP unmarshalValue(const std::string& bytes, const std::string& what);
// Writes a temporary file, syncs it, renames it over path and syncs the directory.
void writeFileDurably(const std::string& path, const std::string& bytes);
// The whole file, or an IOException naming it and the error (a failed read is never an early end).
std::string readWholeFile(const std::string& path);
// The same; false when the file does not exist.
bool readFileIfPresent(const std::string& path, std::string& bytes);
void syncDirectory(const std::string& dir);
// Where a crash test may stop the process: with PELLAN_KILL_AT_STEP=n in the
// environment, the n-th such point the process passes kills it outright.
void crashPoint();
// Puts the finished directory `staged` in place of `target` in one step: the
// old copy, when there is one, ends up at `staged` for the caller to remove.
// Where the file system cannot exchange two names, the old copy is renamed
// aside first (to .old_<name>_<pid>_<n>, under an flock on a file of that
// name plus ".lock" held until it is gone) and settleDirectory puts it back
// should the process die between the two renames. PELLAN_NO_RENAME_EXCHANGE=1
// takes that path everywhere, for tests.
void exchangeDirectory(const std::string& staged, const std::string& target);
// Puts back the copy an interrupted exchangeDirectory left aside when
// `target` is missing and no process holds the aside's lock; true when it did.
bool settleDirectory(const std::string& target);
// Removes the copies and staging directories under `dir` whose process is
// gone (names .<what>_<pid>_<n>, as the publishers of this module make them).
void removeStaleLeftovers(const std::string& dir);
// Removes a directory tree after renaming it aside, so that a crash never
// leaves it half removed under its own name; chunks on other volumes go too.
void removeDirectory(const std::string& dir);
// Removes a tree and the files on other volumes its chunk links point to; a
// failure (a folder that cannot be listed, a refused allocation) throws.
void removeTreeWithChunks(const std::string& dir);
// The same for a road that already has its answer (the old copy after a
// publish, an undo before a rethrow): what stays is a leftover a later sweep takes.
void removeTreeWithChunksIfCan(const std::string& dir) noexcept;
// Refuses to take the name of a table whose folder database.meta does not list
// while that folder holds rows: they are some table's, not a leftover.
void refuseUnlistedRows(const std::string& url, const std::string& table);

// Directories besides the data directory that new partitions may be placed
// on (the "volumes" configuration, grown by addVolumes). A chunk placed on one
// (or moved to the cold volume) is a link in its table's directory to
// <volume>/<database>/<table>/c<id>_<unique suffix>.
std::vector<std::string> dataVolumes();
// A fresh directory name for chunk `id` on another volume.
std::string volumeChunkName(long long id);
// Where the files of a table's chunk really are.
std::string chunkLocation(const std::string& tableDir, long long id);

// An exclusive lock on a file (made when absent) held for the object's life:
// writers in other processes wait for it as threads of this one do.
class FileLock {
public:
    enum Mode { Exclusive, Shared };
    // Exclusive opens the lock file for writing (making it); Shared, a reader's,
    // opens it for reading only, so a login that may only read can take it.
    explicit FileLock(const std::string& path, Mode mode = Exclusive);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

struct DatabaseMeta {
    SmartPointer<Domain> domain;
    std::string atomic = "TRANS";
    std::vector<std::string> tables;
};

bool databaseExists(const std::string& url);
// A database's folder holds its tables' folders, so two databases, or a database and a table, would share
// a folder where one path lies inside another: the database whose folder encloses url's (dfs://q for
// dfs://q/b), or one stored inside url's folder, or "" for none.
std::string enclosingDatabase(const std::string& url);
std::string databaseInside(const std::string& url);
// Refuses a new database at url where either is found, naming both.
void refuseSharedDatabaseFolder(const std::string& url);
// Refuses a table name whose folder is another database's ("b" of dfs://q where dfs://q/b exists).
void refuseTableOverDatabase(const std::string& url, const std::string& table);
// Removes a database's files but those of databases stored inside its folder.
void removeDatabaseDirectory(const std::string& url);
// Throws "The database <url> does not exist." when absent.
DatabaseMeta readDatabase(const std::string& url);
// The metadata kept in a database.meta file (of a database or of a copy of one).
DatabaseMeta readDatabaseFile(const std::string& file);
void writeDatabaseFile(const std::string& file, const DatabaseMeta& meta);
void writeDatabase(const std::string& url, const DatabaseMeta& meta);
// A mutex per name, kept only while a thread holds or waits for it: the
// names of databases and tables that come and go leave nothing behind.
class NamedLocks {
    struct Entry {
        qrn::Mutex mutex;
        size_t users = 0;
    };

public:
    // The named mutex, locked for the object's life.
    class Hold {
    public:
        Hold(NamedLocks& locks, std::string name);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        NamedLocks& locks_;
        std::string name_;
        Entry* entry_;
    };
    // The names held or waited for now.
    size_t size() const;

private:
    mutable qrn::Mutex guard_;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
};

// The sessions with a default catalog set.
size_t sessionCatalogCount();

NamedLocks& databaseLocks();
NamedLocks& tableLocks();

// The lock of one database's metadata within the process, held for the object's life.
class DatabaseLock : public NamedLocks::Hold {
public:
    explicit DatabaseLock(const std::string& url);
};

struct ChunkRef {
    long long id = 0;
    INDEX rows = 0;
};

struct PartitionEntry {
    std::string key;   // level keys joined by '/'
    std::vector<ChunkRef> chunks;
};

struct TableManifest {
    bool dimension = false;
    std::vector<std::string> columns;
    std::vector<int> types;   // packed (decimals with their scale)
    std::vector<std::string> partitionColumns;
    std::vector<std::string> sortColumns;
    std::vector<std::string> primaryKey;
    std::string keepDuplicates = "ALL";
    long long nextChunk = 1;
    std::vector<PartitionEntry> partitions;

    int columnIndex(const std::string& name) const;
    INDEX rows() const;
};

std::string tableDirectory(const std::string& url, const std::string& table);
// The lock of one table's files within the process: held by every write and
// by whatever needs the manifest and its chunk files to stay as they are.
class TableLock : public NamedLocks::Hold {
public:
    explicit TableLock(const std::string& dir) : Hold(tableLocks(), dir) {}
};
TableManifest readManifest(const std::string& dir);
void writeManifest(const std::string& dir, const TableManifest& manifest);
// A key of the manifest's current version: changes with every publish.
std::string manifestVersion(const std::string& dir);

// Writes the manifest (its chunk files already on disk) and removes the
// chunk directories it no longer names; the caller holds the table's lock.
void publishManifest(const std::string& dir, const TableManifest& manifest);
// Every column of one partition of a table.
std::vector<ConstantSP> readPartition(const std::string& dir, const TableManifest& manifest, const PartitionEntry& p);

// Rewrites a partition held in several chunks as one (merged per the
// storage engine); false when it already is one chunk or is absent.
bool compactPartition(const std::string& url, const std::string& table, const std::string& key);

// Appends rows to a table of the database: routes them to partitions,
// merges per the storage engine and publishes. Answers the rows written.
// With replace, the rows take the place of the table's rows; they and the
// emptying are published together, so a refused write leaves the table as it was.
INDEX writeRows(const std::string& url, const std::string& table, std::vector<ConstantSP>& values,
                bool replace = false);
// Publishes an empty table.
void truncateTable(const std::string& url, const std::string& table);
// The columns (all when null) of the partitions that may meet the
// conditions, as an in-memory table.
ObjectPtr<Table> readRows(const std::string& url, const std::string& table, const TableManifest& manifest,
                          const std::vector<ScanCondition>& conditions, const std::vector<std::string>* columns);

// The partitions of a table that may meet the conditions (all without any).
std::vector<const PartitionEntry*> partitionsMeeting(const std::string& url, const TableManifest& manifest,
                                                     const std::vector<ScanCondition>& conditions);

// While one lives on a thread, reads of the named table's rows record the
// conditions a query pushed down and answer no rows: how a backup learns
// which partitions a query selects without reading them.
struct ScanCapture {
    ScanCapture(std::string url, std::string table);
    ~ScanCapture();
    ScanCapture(const ScanCapture&) = delete;
    ScanCapture& operator=(const ScanCapture&) = delete;
    static ScanCapture* active();

    std::string url, table;
    std::vector<ScanCondition> conditions;
    bool taken = false;

private:
    ScanCapture* previous_ = nullptr;
};

// An engine table over a table of a database.
class DfsTable : public AbstractTable {
public:
    DfsTable(std::string url, const std::string& name);
    // The table's partitions of these keys only (a data source's).
    DfsTable(std::string url, const std::string& name, std::vector<std::string> keys);
    ~DfsTable() override;

    int columns() const override;
    int size() const override;
    bool sizeable() const override { return true; }
    ConstantSP getColumn(int index) const override;
    using AbstractTable::getColumn;
    ConstantSP getColumnRef(INDEX index) override { return getColumn(static_cast<int>(index)); }
    const std::string& getColumnName(int index) const override;
    void setColumnName(int index, const std::string& name) override;
    int getColumnIndex(const std::string& name) const override;
    DATA_TYPE getColumnType(int index) const override;
    int getColumnExtraParam(int index) const override;
    TABLE_TYPE getTableType() const override { return BASICTBL; }
    bool isDFSTable() const override { return true; }
    bool isAppendable() const override { return true; }
    bool isDimensionalTable() const override { return manifest_.dimension; }
    std::string getChunkPath() const override { return url_; }

    ConstantSP getValue() const override;
    using AbstractTable::getValue;
    ConstantSP getInstance(int size) const override;
    using AbstractTable::getInstance;

    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using Table::append;
    bool update(std::vector<ConstantSP>& values, const ConstantSP& indexSP, std::vector<std::string>& colNames,
                std::string& errMsg) override;
    using Table::update;
    bool remove(const ConstantSP& indexSP, std::string& errMsg) override;
    using Table::remove;
    bool clear() override;

    bool scansAtSource() const override { return true; }
    ObjectPtr<Table> scanWhere(Heap* heap, const std::vector<ScanCondition>& conditions,
                               const std::vector<std::string>* columns) override;
    // The partitions that may meet the conditions, each read on its own (TableParts.h).
    std::unique_ptr<TableParts> parts(const std::vector<ScanCondition>& conditions,
                                      const std::vector<std::string>* columns);

private:
    // Reads the manifest again when a write published a new one.
    void refresh() const;
    // Drops from the manifest the partitions the table does not cover.
    void keepOwnPartitions() const;

    std::string url_;
    mutable TableManifest manifest_;
    mutable std::string version_;
    // the columns read whole so far, each on its own: a call that reads one column holds that one
    mutable std::vector<ConstantSP> read_;
    mutable qrn::Mutex mutex_;
    bool someKeys_ = false;
    std::vector<std::string> keys_;
};

}  // namespace qrn::dfs
