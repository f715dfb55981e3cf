// Helpers shared by the administration, backup and data-source built-ins of
// the partitioned databases.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "DfsInternal.h"

namespace qrn::dfs {

// A database's metadata held against writers in this process and others
// (the file lock only when the database exists).
class DatabaseGuard {
public:
    explicit DatabaseGuard(const std::string& url);

private:
    DatabaseLock lock_;
    std::unique_ptr<FileLock> file_;
};

// A table's files held the same way: what its manifest names stays on disk.
class TableGuard {
public:
    explicit TableGuard(const std::string& dir);

private:
    TableLock lock_;
    std::unique_ptr<FileLock> file_;
};

// "dfs://name" from a database handle or a path string, else fails naming fn.
std::string databaseUrl(const ConstantSP& v, const char* fn, const char* what = "dbHandle");
// A string argument, else fails naming fn and the argument.
std::string textArg(const ConstantSP& v, const char* fn, const char* what);
bool isVoidArg(const ConstantSP& v);
// "name" of "dfs://name".
std::string databaseName(const std::string& url);
// Every database under the data directory, by URL, sorted.
std::vector<std::string> listDatabases();

// The partition's path as users write it: "/20240101", "/20240101/Key3";
// "" for the single partition of a dimension table.
std::string partitionPath(const Domain& domain, const TableManifest& m, const std::string& key);
// The level keys of a partition key.
std::vector<std::string> levelKeys(const std::string& key);
// The scheme of level l of a database (the database itself when not COMPO).
const Domain& levelDomain(const Domain& domain, size_t level);
// The first millisecond after a level key's time span (partitions of a
// temporal column), or LLONG_MIN when the key has no time.
long long levelEndMs(const Domain& level, DATA_TYPE columnType, const std::string& levelKey);
// The partition key of a value of a level (VALUE, RANGE, HASH, LIST), or ""
// when the value falls in no partition of the level.
std::string levelKeyOf(const Domain& level, const ConstantSP& value);

// The keys of a table's partitions named by paths ("/20240101", "20240101",
// with % and _) or by values of the first partitioning level, sorted.
std::vector<std::string> matchPartitions(const DatabaseMeta& db, const TableManifest& m, const ConstantSP& which);
// "/<db name><partition path>" of a partition, or "/<db name>/<table>" for a dimension table.
std::string dfsPath(const std::string& url, const DatabaseMeta& db, const TableManifest& m, const std::string& table,
                    const std::string& key);
// A stable identifier of a chunk by its dfs path.
std::string chunkIdOf(const std::string& dfsPath);

// SQL LIKE with % and _.
bool likeMatch(const std::string& pattern, const std::string& text);

ConstantSP stringColumn(const std::vector<std::string>& items);
ConstantSP longColumn(const std::vector<long long>& items);
// Bytes of the regular files under a directory (links followed).
long long directoryBytes(const std::string& dir);

}  // namespace qrn::dfs
