// Built-ins that answer about the storage engines' state on this node: the
// chunks (partitions) and tablets (a table's rows in a partition) on disk,
// their files and sizes, compaction tasks and caches. Writes reach disk at
// once and the engines keep no write or index caches, so the cache answers
// are empty and the flushes have nothing to do.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "Concurrent.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "AdminSupport.h"
#include "AnyVector.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"

namespace qrn::dfs {

using builtin::Call;
using builtin::Family;
using builtin::fn;
using builtin::Kind;

namespace {

// One table's rows in one partition.
struct Tablet {
    // url names the database, key the partition, dir the table's directory; chunkId is derived
    // from dfsPath, so tablets of different tables in the same partition share it.
    std::string url, table, key, dfsPath, chunkId, dir;
    int engine = STORAGE_OLAP;
    bool dimension = false;
    long long rows = 0, bytes = 0;
    std::vector<long long> chunkIds;
    std::vector<std::string> locations;  // where each chunk's files are (another volume for some)
    std::vector<std::string> keys;  // sort columns or primary key
    std::string keep;
};

// Builds one Tablet per partition of every table of every database listed on this node, reading
// each database's metadata and each table's manifest from disk on every call. A database or
// manifest that fails to read is skipped without error, so the answers of every caller simply
// leave it out. Rows are summed over the partition's chunks, and bytes are measured per chunk
// under the table directory, e.g. chunk 7 of a table in dir is measured as dir/c7.
std::vector<Tablet> tablets() {
    std::vector<Tablet> out;
    for (const std::string& url : listDatabases()) {
        DatabaseMeta db;
        try {
            db = readDatabase(url);
        } catch (const std::exception&) {
            continue;
        }
        for (const std::string& t : db.tables) {
            std::string dir = tableDirectory(url, t);
            TableManifest m;
            try {
                m = readManifest(dir);
            } catch (const std::exception&) {
                continue;
            }
            for (const PartitionEntry& p : m.partitions) {
                Tablet x;
                x.url = url, x.table = t, x.key = p.key, x.dir = dir;
                // dfsPath depends on the database, manifest, table and partition key together.
                x.dfsPath = dfsPath(url, db, m, t, p.key);
                x.chunkId = chunkIdOf(x.dfsPath);
                x.engine = db.domain->getEngineType();
                x.dimension = m.dimension;
                // The primary key engine reports its primary key columns here, and every other
                // engine its sort columns; engineTablets prints this list under one of two column
                // names.
                x.keys = x.engine == STORAGE_PKEY ? m.primaryKey : m.sortColumns;
                x.keep = m.keepDuplicates;
                // A partition may hold several chunks; chunkIds, locations and the summed rows and
                // bytes all come from the same loop, so chunkIds and locations stay the same
                // length.
                for (const ChunkRef& c : p.chunks) {
                    x.rows += c.rows;
                    x.chunkIds.push_back(c.id);
                    x.locations.push_back(chunkLocation(dir, c.id));
                    x.bytes += directoryBytes(dir + "/c" + std::to_string(c.id));
                }
                out.push_back(std::move(x));
            }
        }
    }
    return out;
}

// Joins with commas and no trailing separator: {"a","b"} gives "a,b", and an empty list gives an
// empty string.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ",") + s;
    return out;
}

// The files column lists the chunks' locations, comma-separated, one per chunk.
std::string chunkFiles(const Tablet& t) {
    std::vector<std::string> files;
    return joined(t.locations);
}

// The directory holding a tablet's files: its table's, or the table's on another volume.
std::string tabletPath(const Tablet& t) {
    // Uses the first chunk's location only; a tablet with no chunks falls back to its table
    // directory.
    return t.locations.empty() ? t.dir : std::filesystem::path(t.locations[0]).parent_path().string();
}

// A missing, void or empty argument becomes "%", the LIKE pattern that matches every path or name.
std::string patternArg(const Call& c, size_t at, const char* what) {
    if (c.size() <= at || isVoidArg(c[at])) return "%";
    std::string p = textArg(c[at], c.name, what);
    return p.empty() ? "%" : p;
}

// A missing argument limits to 1024 rows; any negative value lifts the limit, and 0 gives an empty
// table.
long long topArg(const Call& c, size_t at) {
    if (c.size() <= at || isVoidArg(c[at])) return 1024;
    long long top = builtin::requireInteger(c[at], c.name, "top");
    return top < 0 ? LLONG_MAX : top;
}

// getChunksMeta([chunkPath], [top]): one row per partition on disk.
ConstantSP getChunksMetaFn(Call& c) {
    // Several tablets of one partition (one per table) fold into a single row keyed by dfsPath,
    // counting tables and summing rows and bytes.
    std::string pattern = patternArg(c, 0, "chunkPath");
    long long top = topArg(c, 1);
    struct Chunk {
        std::string id, path, dfsPath;
        int type;
        long long tables = 0, rows = 0, bytes = 0;
    };
    std::vector<Chunk> chunks;
    for (const Tablet& t : tablets()) {
        if (!likeMatch(pattern, t.dfsPath)) continue;
        // Linear search keeps rows in the order their partition was first met, which is the order
        // the top limit then cuts in.
        auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Chunk& k) { return k.dfsPath == t.dfsPath; });
        if (it == chunks.end()) {
            // The chunk's path is the parent of its first tablet's directory; type is 0 for a
            // dimension table's partition and 1 otherwise.
            chunks.push_back({t.chunkId, std::filesystem::path(tabletPath(t)).parent_path().string(), t.dfsPath,
                              t.dimension ? 0 : 1});
            it = chunks.end() - 1;
        }
        ++it->tables, it->rows += t.rows, it->bytes += t.bytes;
    }
    // The limit applies after grouping, so top = 2 keeps the first two partitions, not the first
    // two tablets.
    if (static_cast<long long>(chunks.size()) > top) chunks.resize(static_cast<size_t>(top));
    std::vector<std::string> ids, paths, dfs;
    std::vector<long long> types, tables, rows, bytes;
    for (const Chunk& k : chunks) {
        ids.push_back(k.id), paths.push_back(k.path), dfs.push_back(k.dfsPath);
        types.push_back(k.type), tables.push_back(k.tables), rows.push_back(k.rows), bytes.push_back(k.bytes);
    }
    // Every row's site is "local": only this node's disk is scanned.
    return Util::createTable({"site", "chunkId", "path", "dfsPath", "type", "tableCount", "rowNum", "diskUsage"},
                             {stringColumn(std::vector<std::string>(ids.size(), "local")), stringColumn(ids),
                              stringColumn(paths), stringColumn(dfs), longColumn(types), longColumn(tables),
                              longColumn(rows), longColumn(bytes)});
}

// getTabletsMeta([chunkPath], [tableName], [diskUsage], [top]): one row per table and partition.
ConstantSP getTabletsMetaFn(Call& c) {
    std::string pattern = patternArg(c, 0, "chunkPath");
    std::string table = patternArg(c, 1, "tableName");
    // diskUsage is reported only when asked; otherwise the column holds zeros, though the sizes
    // were already measured by tablets().
    bool usage = c.size() > 2 && !isVoidArg(c[2]) && c[2]->getBool();
    long long top = topArg(c, 3);
    std::vector<std::string> ids, paths, dfs, names, files;
    std::vector<long long> rows, counts, bytes;
    for (const Tablet& t : tablets()) {
        if (!likeMatch(pattern, t.dfsPath) || !likeMatch(table, t.table)) continue;
        // Stops at top rows, unlike getChunksMeta, which cuts after collecting.
        if (static_cast<long long>(ids.size()) >= top) break;
        ids.push_back(t.chunkId), paths.push_back(tabletPath(t)), dfs.push_back(t.dfsPath), names.push_back(t.table);
        rows.push_back(t.rows), counts.push_back(static_cast<long long>(t.chunkIds.size()));
        bytes.push_back(usage ? t.bytes : 0), files.push_back(chunkFiles(t));
    }
    return Util::createTable({"chunkId", "path", "dfsPath", "tableName", "rowNum", "chunkFileCount", "diskUsage", "files"},
                             {stringColumn(ids), stringColumn(paths), stringColumn(dfs), stringColumn(names),
                              longColumn(rows), longColumn(counts), longColumn(bytes), stringColumn(files)});
}

// getTablet(table, partition): the rows of one partition (a table), or of
// several (a tuple of tables, in the order asked).
ConstantSP getTabletFn(Call& c) {
    // Only a table of a partitioned database qualifies; its database metadata and manifest are
    // read from disk here rather than taken from the table object.
    auto* t = dynamic_cast<DfsTable*>(c[0].get());
    if (!t) c.fail("table must be a table of a partitioned database");
    std::string url = t->getChunkPath(), name = t->getName();
    DatabaseMeta db = readDatabase(url);
    std::string dir = tableDirectory(url, name);
    TableManifest m = readManifest(dir);
    // Builds empty columns typed from the manifest, including any scale, then appends the columns
    // of each partition that matches in the manifest's partition order; no match gives an empty
    // table with the full schema.
    auto one = [&](const ConstantSP& which) -> ConstantSP {
        std::vector<std::string> keys = matchPartitions(db, m, which);
        std::vector<ConstantSP> cols;
        std::vector<INDEX> none;
        for (size_t i = 0; i < m.columns.size(); ++i)
            cols.push_back(Util::createVector(Util::unpackTypeCode(m.types[i]), 0, 0, true, Util::unpackTypeScale(m.types[i])));
        for (const PartitionEntry& p : m.partitions) {
            if (std::find(keys.begin(), keys.end(), p.key) == keys.end()) continue;
            std::vector<ConstantSP> part = readPartition(dir, m, p);
            for (size_t i = 0; i < cols.size(); ++i) static_cast<Vector*>(cols[i].get())->append(part[i]);
        }
        return Util::createTable(m.columns, cols);
    };
    // A null or ANY-typed partition is refused before any reading; a scalar yields one table and
    // anything else is walked element by element, one table each.
    if (c[1].isNull() || c[1]->getType() == DT_ANY) c.fail("partition must be a value or a path");
    if (c[1]->isScalar()) return one(c[1]);
    std::vector<ConstantSP> out;
    for (INDEX i = 0; i < c[1]->size(); ++i) out.push_back(one(c[1]->get(i)));
    return new AnyVector(out, false);
}

// Lists the tablets of one engine; the primary key layout has no keepDuplicates column and names
// the key column primaryKey instead of sortColumns.
ConstantSP engineTablets(int engine, bool pkey) {
    std::vector<std::string> ids, dfs, names, files, keys, keeps;
    std::vector<long long> rows;
    for (const Tablet& t : tablets()) {
        if (t.engine != engine) continue;
        ids.push_back(t.chunkId), dfs.push_back(t.dfsPath), names.push_back(t.table), files.push_back(chunkFiles(t));
        keys.push_back(joined(t.keys)), keeps.push_back(t.keep), rows.push_back(t.rows);
    }
    if (pkey)
        return Util::createTable({"chunkId", "chunkPath", "table", "primaryKey", "files", "rowNum"},
                                 {stringColumn(ids), stringColumn(dfs), stringColumn(names), stringColumn(keys),
                                  stringColumn(files), longColumn(rows)});
    return Util::createTable({"chunkId", "chunkPath", "table", "sortColumns", "keepDuplicates", "files", "rowNum"},
                             {stringColumn(ids), stringColumn(dfs), stringColumn(names), stringColumn(keys),
                              stringColumn(keeps), stringColumn(files), longColumn(rows)});
}

ConstantSP getTSDBMetaDataFn(Call&) { return engineTablets(STORAGE_TSDB, false); }
ConstantSP getPKEYMetaDataFn(Call&) { return engineTablets(STORAGE_PKEY, true); }

// getTSDBDataStat([dbName], [chunkId]): files and sizes of the TSDB tablets.
ConstantSP getTSDBDataStatFn(Call& c) {
    // Despite the names, these are not patterns: "*" matches all and anything else must equal the
    // database URL, the database name or the chunk id exactly.
    std::string dbPattern = c.size() > 0 && !isVoidArg(c[0]) ? textArg(c[0], c.name, "dbName") : "*";
    std::string chunkPattern = c.size() > 1 && !isVoidArg(c[1]) ? textArg(c[1], c.name, "chunkId") : "*";
    std::vector<std::string> dbs, ids, names;
    std::vector<long long> counts, bytes, rows;
    for (const Tablet& t : tablets()) {
        if (t.engine != STORAGE_TSDB) continue;
        if (dbPattern != "*" && dbPattern != t.url && dbPattern != databaseName(t.url)) continue;
        if (chunkPattern != "*" && chunkPattern != t.chunkId) continue;
        dbs.push_back(t.url), ids.push_back(t.chunkId), names.push_back(t.table);
        // levelFileCount is the number of chunks in the tablet, and levelFileSize their summed
        // size on disk.
        counts.push_back(static_cast<long long>(t.chunkIds.size())), bytes.push_back(t.bytes), rows.push_back(t.rows);
    }
    return Util::createTable({"dbName", "chunkId", "tableName", "levelFileCount", "levelFileSize", "rowNum"},
                             {stringColumn(dbs), stringColumn(ids), stringColumn(names), longColumn(counts),
                              longColumn(bytes), longColumn(rows)});
}

// ---------------------------------------------------------------- compaction tasks

struct CompactionTask {
    // start and end are epoch milliseconds from Util::getEpochTime; merged is what
    // compactPartition returned, and error holds the text of anything it threw.
    std::string chunkId, table;
    long long start = 0, end = 0;
    int level = 0;
    std::string error;
    bool merged = false;
};

// A single lock, created on first use, guards both task lists.
qrn::Mutex& metadataTasksLock() {
    static qrn::Mutex m;
    return m;
}
// Any engine other than the primary key one shares the TSDB list.
std::vector<CompactionTask>& tasks(int engine) {
    static std::vector<CompactionTask> tsdb, pkey;
    return engine == STORAGE_PKEY ? pkey : tsdb;
}

// Copies the list under the lock, so a compaction finishing meanwhile cannot change it mid-read;
// times are written as raw longs into TIMESTAMP vectors.
ConstantSP taskTable(int engine) {
    std::lock_guard<qrn::Mutex> lock(metadataTasksLock());
    std::vector<std::string> ids, names, errors;
    std::vector<long long> starts, ends, levels, merged;
    for (const CompactionTask& t : tasks(engine)) {
        ids.push_back(t.chunkId), names.push_back(t.table), errors.push_back(t.error);
        starts.push_back(t.start), ends.push_back(t.end), levels.push_back(t.level), merged.push_back(t.merged);
    }
    VectorSP startCol = Util::createVector(DT_TIMESTAMP, static_cast<INDEX>(starts.size()));
    VectorSP endCol = Util::createVector(DT_TIMESTAMP, static_cast<INDEX>(ends.size()));
    for (size_t i = 0; i < starts.size(); ++i) {
        startCol->setLong(static_cast<INDEX>(i), starts[i]);
        endCol->setLong(static_cast<INDEX>(i), ends[i]);
    }
    return Util::createTable({"chunkId", "tableName", "level", "startTime", "endTime", "merged", "errorMessage"},
                             {stringColumn(ids), stringColumn(names), longColumn(levels), startCol, endCol,
                              longColumn(merged), stringColumn(errors)});
}

ConstantSP getTSDBCompactionTaskStatusFn(Call&) { return taskTable(STORAGE_TSDB); }
ConstantSP getPKEYCompactionTaskStatusFn(Call&) { return taskTable(STORAGE_PKEY); }

// triggerTSDBCompaction(chunkId, [level]): each TSDB tablet of the chunk in one file.
ConstantSP triggerTSDBCompactionFn(Call& c) {
    // A missing level counts as 0; it is only recorded in the task, not passed to
    // compactPartition.
    std::string id = textArg(c[0], c.name, "chunkId");
    int level = c.size() > 1 && !isVoidArg(c[1]) ? static_cast<int>(builtin::requireInteger(c[1], c.name, "level")) : 0;
    bool found = false;
    for (const Tablet& t : tablets()) {
        if (t.chunkId != id) continue;
        // A non-TSDB tablet fails the whole call, but tablets of the chunk met before it have
        // already been compacted and recorded.
        if (t.engine != STORAGE_TSDB) c.fail("The chunk " + id + " is not of a TSDB database");
        found = true;
        CompactionTask task{id, t.table, Util::getEpochTime(), 0, level, "", false};
        // A compaction error is stored in the task instead of thrown, so the other tablets of the
        // chunk are still tried.
        try {
            task.merged = compactPartition(t.url, t.table, t.key);
        } catch (const std::exception& e) {
            task.error = errorText(e);
        }
        task.end = Util::getEpochTime();
        // The lock is held only for the push, not during compaction, so status queries are not
        // blocked by a long merge.
        std::lock_guard<qrn::Mutex> lock(metadataTasksLock());
        tasks(STORAGE_TSDB).push_back(task);
    }
    // An id matching no tablet here is an error rather than an empty success.
    if (!found) throw RuntimeException("triggerTSDBCompaction: no chunk " + id + " on this node.");
    return Expression::void_;
}

// ---------------------------------------------------------------- caches

ConstantSP nothingToDo(Call&) { return Expression::void_; }

// Returns an empty table with the full typed schema, so callers can still select its columns.
ConstantSP getRecoveryTaskStatusFn(Call&) {
    // One replica per chunk: there is never anything to recover from.
    return Util::createTable({"taskId", "chunkId", "chunkPath", "source", "dest", "status", "startTime", "finishTime"},
                             std::vector<DATA_TYPE>{DT_STRING, DT_STRING, DT_STRING, DT_STRING, DT_STRING, DT_STRING,
                                                    DT_TIMESTAMP, DT_TIMESTAMP},
                             0, 0);
}

ConstantSP getOLAPCacheEngineStatFn(Call&) {
    return Util::createTable({"chunkId", "physicalTable", "allSize", "size", "rowCount", "commitRowCount"},
                             std::vector<DATA_TYPE>{DT_STRING, DT_STRING, DT_LONG, DT_LONG, DT_LONG, DT_LONG}, 0, 0);
}

// Answers capacity 0 and usage 0 as a STRING to LONG dictionary.
ConstantSP cacheStatus(Call&) {
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, nullptr, DT_LONG, nullptr);
    d->set(new String("capacity"), builtin::longScalar(0));
    d->set(new String("usage"), builtin::longScalar(0));
    return d;
}

ConstantSP zeroBytes(Call&) { return builtin::longScalar(0); }

// Only records the TSDBAsyncSorting setting in the dynamic configuration; nothing else in this
// file reads it.
ConstantSP setAsyncSorting(bool on) {
    DerevoDOLib::setDynamicConfig("TSDBAsyncSorting", new Bool(on));
    return Expression::void_;
}
ConstantSP enableTSDBAsyncSortingFn(Call&) { return setAsyncSorting(true); }
ConstantSP disableTSDBAsyncSortingFn(Call&) { return setAsyncSorting(false); }

}  // namespace

// Each entry gives the name, minimum and maximum argument count, kind and usage text; several
// names share nothingToDo, cacheStatus or zeroBytes.
const Family storageMetadataFunctions{{
    fn<"getChunksMeta", &getChunksMetaFn>(0, 2, Kind::System, "getChunksMeta([chunkPath], [top])"),
    fn<"getTabletsMeta", &getTabletsMetaFn>(0, 4, Kind::System, "getTabletsMeta([chunkPath], [tableName], [diskUsage], [top])"),
    fn<"getTablet", &getTabletFn>(2, 2, Kind::System, "getTablet(table, partition)"),
    fn<"getTSDBMetaData", &getTSDBMetaDataFn>(0, 0, Kind::System, "getTSDBMetaData()"),
    fn<"getPKEYMetaData", &getPKEYMetaDataFn>(0, 0, Kind::System, "getPKEYMetaData()"),
    fn<"getTSDBDataStat", &getTSDBDataStatFn>(0, 2, Kind::System, "getTSDBDataStat([dbName], [chunkId])"),
    fn<"getTSDBCompactionTaskStatus", &getTSDBCompactionTaskStatusFn>(0, 1, Kind::System, "getTSDBCompactionTaskStatus([count])"),
    fn<"getPKEYCompactionTaskStatus", &getPKEYCompactionTaskStatusFn>(0, 1, Kind::System, "getPKEYCompactionTaskStatus([count])"),
    fn<"triggerTSDBCompaction", &triggerTSDBCompactionFn>(1, 2, Kind::System, "triggerTSDBCompaction(chunkId, [level])"),
    fn<"getRecoveryTaskStatus", &getRecoveryTaskStatusFn>(0, 0, Kind::System, "getRecoveryTaskStatus()"),
    fn<"flushTSDBCache", &nothingToDo>(0, 0, Kind::System, "flushTSDBCache()"),
    fn<"flushOLAPCache", &nothingToDo>(0, 0, Kind::System, "flushOLAPCache()"),
    fn<"getOLAPCacheEngineStat", &getOLAPCacheEngineStatFn>(0, 0, Kind::System, "getOLAPCacheEngineStat()"),
    fn<"getTSDBTableIndexCacheStatus", &cacheStatus>(0, 0, Kind::System, "getTSDBTableIndexCacheStatus()"),
    fn<"getLevelFileIndexCacheStatus", &cacheStatus>(0, 0, Kind::System, "getLevelFileIndexCacheStatus()"),
    fn<"getTSDBCachedSymbolBaseMemSize", &zeroBytes>(0, 0, Kind::System, "getTSDBCachedSymbolBaseMemSize()"),
    fn<"getOLAPCachedSymbolBaseMemSize", &zeroBytes>(0, 0, Kind::System, "getOLAPCachedSymbolBaseMemSize()"),
    fn<"clearAllCache", &nothingToDo>(0, 0, Kind::System, "clearAllCache()"),
    fn<"clearAllTSDBSymbolBaseCache", &nothingToDo>(0, 0, Kind::System, "clearAllTSDBSymbolBaseCache()"),
    fn<"clearAllIOTDBLatestKeyCache", &nothingToDo>(0, 0, Kind::System, "clearAllIOTDBLatestKeyCache()"),
    fn<"clearAllIOTDBStaticTableCache", &nothingToDo>(0, 0, Kind::System, "clearAllIOTDBStaticTableCache()"),
    fn<"enableTSDBAsyncSorting", &enableTSDBAsyncSortingFn>(0, 0, Kind::System, "enableTSDBAsyncSorting()"),
    fn<"disableTSDBAsyncSorting", &disableTSDBAsyncSortingFn>(0, 0, Kind::System, "disableTSDBAsyncSorting()"),
}};

}  // namespace qrn::dfs
