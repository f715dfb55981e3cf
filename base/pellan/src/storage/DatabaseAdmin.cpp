// Built-ins that manage the partitions of a database: adding to its scheme,
// dropping partitions, retention (applied at once and by a background task),
// the cold volume, the active partition and table renames.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "WorkerPool.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "AdminSupport.h"
#include "AnyVector.h"
#include "DerevoDOLib.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Heap.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "FileAccess.h"
#include "../util/Folders.h"
#include "../util/WholeFiles.h"

namespace qrn::dfs {

namespace fs = std::filesystem;
using builtin::Call;
using builtin::Family;
using builtin::fn;
using builtin::Kind;

namespace {

// ---------------------------------------------------------------- admin settings
//
// <database>/admin.meta keeps what the administration built-ins set: the
// retention policy and the active partition, one "key\tvalue" line each.

std::map<std::string, std::string> readAdmin(const std::string& url) {
    std::map<std::string, std::string> out;
    std::string bytes;
    // A missing admin.meta yields an empty map, so every setting reads as unset and each caller
    // falls back to its own default.
    if (!readFileIfPresent(databaseDirectory(url) + "/admin.meta", bytes)) return out;
    std::istringstream in(bytes);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first tab splits key from value, so a value may itself hold tabs. A line
        // without a tab is skipped, and a key that appears twice keeps its last value.
        size_t tab = line.find('\t');
        if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return out;
}

void writeAdmin(const std::string& url, const std::map<std::string, std::string>& settings) {
    // The whole file is rebuilt from the map, with keys in the map's sorted order. Each caller
    // shown reads the map, changes it and writes it back while holding the DatabaseGuard, so no
    // setting of another caller is lost.
    std::string out;
    for (const auto& [k, v] : settings) out += k + "\t" + v + "\n";
    writeFileDurably(databaseDirectory(url) + "/admin.meta", out);
}

// A copy of a database's domain with level `level` replaced.
SmartPointer<Domain> withLevel(const Domain& d, size_t level, SmartPointer<Domain> replacement) {
    // For a single-level domain the replacement becomes the whole new domain; levelArg only
    // accepts level 0 there.
    if (d.getPartitionType() != PARTITION_COMPO) return replacement;
    // For COMPO, a fresh domain with the same schema and engine gets a copy of the level list with
    // one entry swapped. The caller's domain is left as it was.
    SmartPointer<Domain> copy(new Domain(PARTITION_COMPO, d.getPartitionSchema(), d.getEngineType()));
    copy->levels = d.levels;
    copy->levels[level] = std::move(replacement);
    return copy;
}

size_t levelArg(const Call& c, size_t at, const Domain& d) {
    // When no level is given, or it is void, level 0 is used: the first or only level.
    if (c.size() <= at || isVoidArg(c[at])) return 0;
    long long level = builtin::requireInteger(c[at], c.name, "level");
    // A domain that is not COMPO counts as one level, so only 0 passes. A COMPO domain of three
    // levels accepts 0 to 2, and the error then reads "between 0 and 2".
    size_t levels = d.getPartitionType() == PARTITION_COMPO ? d.levels.size() : 1;
    if (level < 0 || level >= static_cast<long long>(levels))
        c.fail("level must be between 0 and " + std::to_string(levels - 1));
    return static_cast<size_t>(level);
}

bool sameKind(DATA_TYPE a, DATA_TYPE b) {
    if (a == b) return true;
    // STRING and SYMBOL count as one kind, so either can extend a scheme of the other. Every other
    // pair of types must match exactly.
    auto text = [](DATA_TYPE t) { return t == DT_STRING || t == DT_SYMBOL; };
    return text(a) && text(b);
}

// addValuePartitions(dbHandle, newValues, [level]): the number of values added to the scheme.
ConstantSP addValuePartitionsFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    // The guard is taken before the metadata is read, so the read, the grown scheme and the write
    // form one step that no other guarded writer can interleave with.
    DatabaseGuard lock(url);
    DatabaseMeta db = readDatabase(url);
    size_t level = levelArg(c, 2, *db.domain);
    const Domain& d = levelDomain(*db.domain, level);
    if (d.getPartitionType() != PARTITION_VALUE) c.fail("The partition level " + std::to_string(level) + " is not VALUE");
    ConstantSP values = c[1];
    // DT_ANY is refused because a tuple of mixed values cannot join a typed scheme.
    if (values.isNull() || (!values->isScalar() && !values->isVector()) || values->getType() == DT_ANY)
        c.fail("newValues must be a scalar or vector");
    const ConstantSP& scheme = d.getPartitionSchema();
    if (!sameKind(values->getType(), scheme->getType()))
        c.fail("newValues must be of the scheme's type " + Util::getDataTypeString(scheme->getType()));
    // The vector starts empty, with room for every new value. The current scheme goes in first, so
    // existing partitions keep their positions and new values only ever go after them.
    VectorSP grown = Util::createVector(scheme->getType(), 0, scheme->size() + builtin::lengthOf(values), true,
                                        scheme->getExtraParam());
    grown->append(scheme);
    std::vector<std::string> seen;
    // Duplicates are found by string form, both against the scheme and within newValues. With
    // scheme [A,B] and newValues [B,C,C], only C is added and the answer is 1.
    for (INDEX i = 0; i < scheme->size(); ++i) seen.push_back(scheme->get(i)->getString());
    int added = 0;
    INDEX n = values->isScalar() ? 1 : values->size();
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP v = values->isScalar() ? values : values->get(i);
        // A null aborts the call before anything is written, because the write comes only after
        // the loop.
        if (v->isNull()) c.fail("newValues must not hold nulls");
        std::string t = v->getString();
        if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
        seen.push_back(t);
        // append refuses a value that cannot be stored as the scheme's type; that also aborts the
        // call before the write.
        if (!grown->append(v)) c.fail("newValues must be of the scheme's type");
        ++added;
    }
    // When every value was already present, the metadata is not rewritten and 0 is answered.
    if (added) {
        db.domain = withLevel(*db.domain, level, SmartPointer<Domain>(new Domain(PARTITION_VALUE, grown, d.getEngineType())));
        writeDatabase(url, db);
    }
    return builtin::intScalar(added);
}

// addRangePartitions(dbHandle, newRanges, [level]): bounds after the last one, ascending.
ConstantSP addRangePartitionsFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    DatabaseGuard lock(url);
    DatabaseMeta db = readDatabase(url);
    size_t level = levelArg(c, 2, *db.domain);
    const Domain& d = levelDomain(*db.domain, level);
    if (d.getPartitionType() != PARTITION_RANGE) c.fail("The partition level " + std::to_string(level) + " is not RANGE");
    ConstantSP bounds = c[1];
    const ConstantSP& scheme = d.getPartitionSchema();
    // At least two bounds are needed: the first must repeat the scheme's current last bound, and
    // each further bound closes one new range.
    if (bounds.isNull() || !bounds->isVector() || bounds->size() < 2 || !sameKind(bounds->getType(), scheme->getType()))
        c.fail("newRanges must be a vector of at least two bounds of the scheme's type");
    ConstantSP last = scheme->get(scheme->size() - 1);
    // With scheme [0,10,20] and newRanges [20,30,40], the first bound matches 20 and the rest
    // ascend. The scheme becomes [0,10,20,30,40] and the answer is 2.
    if (OperatorImp::equal(nullptr, bounds->get(0), last)->getBool() == false)
        c.fail("newRanges must start at the last bound of the scheme, " + last->getString());
    for (INDEX i = 1; i < bounds->size(); ++i)
        if (!OperatorImp::lt(nullptr, bounds->get(i - 1), bounds->get(i))->getBool())
            c.fail("newRanges must be strictly ascending");
    VectorSP grown = Util::createVector(scheme->getType(), 0, scheme->size() + bounds->size(), true, scheme->getExtraParam());
    grown->append(scheme);
    // The loop starts at 1 because bounds[0] is already the scheme's last entry.
    for (INDEX i = 1; i < bounds->size(); ++i) grown->append(bounds->get(i));
    db.domain = withLevel(*db.domain, level, SmartPointer<Domain>(new Domain(PARTITION_RANGE, grown, d.getEngineType())));
    writeDatabase(url, db);
    return builtin::intScalar(static_cast<int>(bounds->size() - 1));
}

// Removes partitions of a table and their files; answers how many went.
size_t dropKeys(const std::string& url, const std::string& table, const std::vector<std::string>& keys) {
    std::string dir = tableDirectory(url, table);
    // The TableGuard covers reading, filtering and publishing the manifest, so a concurrent writer
    // of the same manifest cannot lose its change.
    TableGuard lock(dir);
    TableManifest m = readManifest(dir);
    size_t before = m.partitions.size();
    // remove_if keeps the surviving partitions in their order. Keys that match no partition are
    // simply ignored.
    m.partitions.erase(std::remove_if(m.partitions.begin(), m.partitions.end(),
                                      [&](const PartitionEntry& p) {
                                          return std::find(keys.begin(), keys.end(), p.key) != keys.end();
                                      }),
                       m.partitions.end());
    // The manifest is published only when something was removed. The answer is how many entries
    // went, which may be fewer than the keys given.
    if (m.partitions.size() != before) publishManifest(dir, m);
    return before - m.partitions.size();
}

std::vector<std::string> tablesArg(const Call& c, size_t at, const DatabaseMeta& db, const std::string& url) {
    // If the table name is absent, void or an empty string, every table of the database is used.
    if (c.size() <= at || isVoidArg(c[at]) || (c[at]->isScalar() && c[at]->getString().empty())) return db.tables;
    std::string name = textArg(c[at], c.name, "tableName");
    // An unknown name throws rather than being skipped, so a misspelled table drops nothing.
    if (std::find(db.tables.begin(), db.tables.end(), name) == db.tables.end())
        throw RuntimeException("The table " + name + " does not exist in database " + url + ".");
    return {name};
}

// dropPartition(dbHandle, partitionPaths, [tableName], [forceDelete], [deleteSchema])
ConstantSP dropPartitionFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    if (c[1].isNull() || (!c[1]->isScalar() && !c[1]->isVector()) || c[1]->getType() == DT_ANY)
        c.fail("partitionPaths must be paths or values of the partitioning column");
    // No DatabaseGuard is held across the loop; each table's removal takes only that table's guard
    // inside dropKeys.
    DatabaseMeta db = readDatabase(url);
    std::vector<std::string> tables = tablesArg(c, 2, db, url);
    // deleteSchema applies only when a fifth argument is given and is true.
    bool deleteSchema = c.size() > 4 && !isVoidArg(c[4]) && c[4]->getBool();
    std::vector<std::string> dropped;
    for (const std::string& t : tables) {
        TableManifest m = readManifest(tableDirectory(url, t));
        // Tables whose manifest marks them as dimension tables are left untouched.
        if (m.dimension) continue;
        // matchPartitions turns the given paths or values into partition keys of this table. All
        // matched keys are collected for the scheme step, whether or not this table held them.
        std::vector<std::string> keys = matchPartitions(db, m, c[1]);
        dropKeys(url, t, keys);
        dropped.insert(dropped.end(), keys.begin(), keys.end());
    }
    // Only a single-level VALUE domain has its scheme trimmed. The metadata is read again under
    // the guard, because it may have changed since the first read.
    if (deleteSchema && db.domain->getPartitionType() == PARTITION_VALUE) {
        DatabaseGuard lock(url);
        DatabaseMeta now = readDatabase(url);
        const ConstantSP& scheme = now.domain->getPartitionSchema();
        VectorSP kept = Util::createVector(scheme->getType(), 0, scheme->size(), true, scheme->getExtraParam());
        for (INDEX i = 0; i < scheme->size(); ++i) {
            // A scheme value survives unless its level key is among the dropped keys. With scheme
            // [A,B,C] and B's key dropped, kept becomes [A,C].
            std::string k = levelKeyOf(*now.domain, scheme->get(i));
            bool gone = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& d) { return d == k; });
            if (!gone) kept->append(scheme->get(i));
        }
        // If the scheme would be left empty, the call fails and the metadata is not written.
        if (kept->size() == 0) c.fail("deleteSchema would leave the database without partitions");
        now.domain = SmartPointer<Domain>(new Domain(PARTITION_VALUE, kept, now.domain->getEngineType()));
        writeDatabase(url, now);
    }
    return Expression::void_;
}

// ---------------------------------------------------------------- retention and cold volume

struct Retention {
    // A key that is absent from admin.meta keeps the default given here.
    long long hours = 0;       // 0: no retention
    long long coldHours = 0;   // 0: no cold volume
    int dimension = -1;        // the time level; -1: the first temporal one
};

Retention readRetention(const std::string& url) {
    Retention r;
    std::map<std::string, std::string> s = readAdmin(url);
    // std::stoll and std::stoi throw on text that is not a number, so such a value makes the
    // caller fail. In the background task, the catch around the round absorbs that failure.
    if (s.count("retentionHours")) r.hours = std::stoll(s["retentionHours"]);
    if (s.count("hoursToColdVolume")) r.coldHours = std::stoll(s["hoursToColdVolume"]);
    if (s.count("retentionDimension")) r.dimension = std::stoi(s["retentionDimension"]);
    return r;
}

// The level whose partitions carry time, or -1.
int timeLevel(const DatabaseMeta& db, const TableManifest& m, int wanted) {
    // Partition columns are scanned in level order. With wanted >= 0, only that level is tested,
    // and it is returned only if its type is temporal. For partition columns (sym, date) and
    // wanted -1, the answer is 1.
    for (size_t l = 0; l < m.partitionColumns.size(); ++l) {
        if (wanted >= 0 && static_cast<int>(l) != wanted) continue;
        // The column's type comes from the manifest's type codes, looked up by the partition
        // column's name.
        DATA_TYPE t = Util::unpackTypeCode(m.types[m.columnIndex(m.partitionColumns[l])]);
        if (t == DT_DATE || t == DT_MONTH || t == DT_DATEHOUR || t == DT_DATETIME || t == DT_TIMESTAMP ||
            t == DT_NANOTIMESTAMP)
            return static_cast<int>(l);
    }
    (void)db;
    return -1;
}

// The partitions of a table whose time ended before `cutoff` (ms since the epoch).
std::vector<std::string> olderThan(const DatabaseMeta& db, const TableManifest& m, int dimension, long long cutoff) {
    std::vector<std::string> keys;
    int level = timeLevel(db, m, dimension);
    // Without a temporal level, or for a dimension table, nothing counts as old.
    if (level < 0 || m.dimension) return keys;
    DATA_TYPE t = Util::unpackTypeCode(m.types[m.columnIndex(m.partitionColumns[level])]);
    for (const PartitionEntry& p : m.partitions) {
        // The key is split into one part per level; a key with too few parts for the time level is
        // skipped.
        std::vector<std::string> ks = levelKeys(p.key);
        if (static_cast<size_t>(level) >= ks.size()) continue;
        // LLONG_MIN marks an end time that levelEndMs could not give, and such a partition is
        // never selected. A partition whose end equals the cutoff counts as old.
        long long end = levelEndMs(levelDomain(*db.domain, level), t, ks[level]);
        if (end != LLONG_MIN && end <= cutoff) keys.push_back(p.key);
    }
    return keys;
}

// Drops what a database's retention policy no longer keeps; answers the partitions dropped.
size_t applyRetention(const std::string& url) {
    Retention r = readRetention(url);
    // Zero or unset retentionHours disables dropping, so nothing is read further.
    if (r.hours <= 0) return 0;
    DatabaseMeta db = readDatabase(url);
    // With 24 hours, the cutoff is now minus 86,400,000 ms, and every partition whose time ended
    // by then is dropped.
    long long cutoff = Util::getEpochTime() - r.hours * 3600000LL;
    size_t dropped = 0;
    // Tables are handled one by one, each under its own table guard in dropKeys; no database guard
    // is held.
    for (const std::string& t : db.tables) {
        TableManifest m = readManifest(tableDirectory(url, t));
        dropped += dropKeys(url, t, olderThan(db, m, r.dimension, cutoff));
    }
    return dropped;
}

std::string coldVolume() {
    ConstantSP v = DerevoDOLib::getDynamicConfig("coldVolumes");
    // When coldVolumes is absent or not a scalar, the result is empty, meaning no cold volume.
    // Only the first entry of a comma- or semicolon-separated list is used, so "/a;/b" gives "/a".
    std::string dir = v.isNull() || !v->isScalar() ? std::string() : v->getString();
    size_t sep = dir.find_first_of(",;");
    if (sep != std::string::npos) dir = dir.substr(0, sep);
    return dir;
}

// Moves the chunks of the given partitions to the cold volume: a copy there,
// a link to it published under a new chunk id, the hot files then removed.
// Every file is copied whole and synced before the manifest names the copy; a
// copy that fails leaves every partition where it was.
size_t moveToCold(const std::string& url, const std::string& table, const std::vector<std::string>& keys,
                  const std::string& cold) {
    // With nothing to move, no guard is taken and no directory is created.
    if (keys.empty()) return 0;
    std::string dir = tableDirectory(url, table);
    TableGuard lock(dir);
    TableManifest m = readManifest(dir);
    // The version is remembered so the catch can tell whether the publish got through before the
    // failure.
    std::string before = manifestVersion(dir);
    // Trailing slashes are stripped so the "coldRoot/" prefix test below matches exactly the paths
    // inside the cold root.
    std::string coldRoot = fs::absolute(cold).lexically_normal().string();
    while (coldRoot.size() > 1 && coldRoot.back() == '/') coldRoot.pop_back();
    // Copies go to <cold root>/<database name>/<table>.
    std::string target = (fs::path(coldRoot) / databaseName(url) / table).lexically_normal().string();
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) throw IOException("Cannot create " + target + ": " + ec.message());
    size_t moved = 0;
    std::vector<fs::path> made;  // the cold copies and their links, gone again if the move fails
    try {
        for (PartitionEntry& p : m.partitions) {
            if (std::find(keys.begin(), keys.end(), p.key) == keys.end()) continue;
            bool any = false;
            for (ChunkRef& chunk : p.chunks) {
                fs::path hot = fs::path(dir) / ("c" + std::to_string(chunk.id));
                // A chunk already located under the cold root is skipped, so running the move
                // again copies nothing twice.
                std::string at = fs::path(chunkLocation(dir, chunk.id)).lexically_normal().string();
                if (at.rfind(coldRoot + "/", 0) == 0) continue;  // already cold
                // The chunk gets a new id from the manifest's counter. The link therefore never
                // replaces "c<old id>", which the published manifest still names until the publish
                // below.
                long long id = m.nextChunk++;
                // A name of its own: another table may have had this name and these chunk ids.
                fs::path coldDir = fs::path(target) / volumeChunkName(id);
                // The path is recorded before the directory is created, so a half-made copy is
                // also removed if a later step fails.
                made.push_back(coldDir);
                fs::create_directories(coldDir, ec);
                if (ec) throw IOException("Cannot create " + coldDir.string() + ": " + ec.message());
                // A missing hot chunk directory fails the whole move.
                if (!fs::is_directory(hot, ec)) throw IOException("Cannot list " + hot.string() + ": " + std::strerror(ENOENT));
                for (const files::FolderEntry& f : files::listFolder(hot.string()))
                    files::copyWholeDurably((hot / f.name).string(), (coldDir / f.name).string());
                // The cold table directory is synced after the copy, so the new chunk directory's
                // entry is durable before any link to it is published.
                syncDirectory(target);
                fs::path link = fs::path(dir) / ("c" + std::to_string(id));
                // Any leftover "c<new id>" is cleared first, because creating the link would fail
                // if the path already existed.
                files::removeTree(link.string());
                made.push_back(link);
                fs::create_directory_symlink(fs::absolute(coldDir), link, ec);
                if (ec) throw IOException("Cannot link " + link.string() + ": " + ec.message());
                // The new id changes only the in-memory manifest; it takes effect when the
                // manifest is published after the loop.
                chunk.id = id;
                any = true;
            }
            // The count is of partitions that had at least one chunk moved, not of chunks; a
            // partition that is already cold adds nothing.
            if (any) ++moved;
        }
        // A single publish covers every moved chunk, and it runs even when nothing moved.
        publishManifest(dir, m);
    } catch (...) {
        // The manifest still names the hot chunks when this runs: only what this move made goes.
        if (manifestVersion(dir) == before) {
            // Reverse order removes each link before the directory it points to. If the version
            // changed, the publish did happen and the copies are in use, so none are removed.
            for (auto it = made.rbegin(); it != made.rend(); ++it) files::removeTreeIfCan(it->string());
        }
        throw;
    }
    return moved;
}

size_t applyColdMoves(const std::string& url, bool required) {
    Retention r = readRetention(url);
    // Zero or unset hoursToColdVolume disables cold moves for this database.
    if (r.coldHours <= 0) return 0;
    std::string cold = coldVolume();
    // `required` separates the explicit built-in, which fails here, from the background task,
    // which quietly skips.
    if (cold.empty()) {
        if (required) throw RuntimeException("moveHotDataToColdVolume: the configuration coldVolumes names no directory.");
        return 0;
    }
    DatabaseMeta db = readDatabase(url);
    // The cutoff is worked out as in applyRetention, using coldHours instead of retention hours.
    long long cutoff = Util::getEpochTime() - r.coldHours * 3600000LL;
    size_t moved = 0;
    for (const std::string& t : db.tables) {
        TableManifest m = readManifest(tableDirectory(url, t));
        moved += moveToCold(url, t, olderThan(db, m, r.dimension, cutoff), cold);
    }
    return moved;
}

// The background task: every retentionCheckInterval seconds (default 3600)
// each database's policy is applied to the current data directory.
void startRetentionTask() {
    // Once per process: a child made by fork has not the parent's thread and starts its own.
    static std::atomic<pid_t> startedIn{0};
    pid_t self = ::getpid();
    // exchange stores this process's id and returns early only if it was already stored. Of
    // several callers in one process, just the first starts a thread.
    if (startedIn.exchange(self) == self) return;
    parallel::startThread([] {
        for (;;) {
            // The interval is read again each round, so a change applies from the next sleep. Text
            // that does not parse keeps 3600, and values below 1 become 1.
            long long seconds = 3600;
            ConstantSP v = DerevoDOLib::getDynamicConfig("retentionCheckInterval");
            if (!v.isNull() && v->isScalar()) {
                try {
                    seconds = std::max(1LL, std::stoll(v->getString()));
                } catch (...) {
                }
            }
            // The task sleeps before its first round; setRetentionPolicy applies retention itself
            // right away.
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            try {
                // For each database, retention runs before cold moves, so partitions due for
                // dropping are not copied first. An exception from any database abandons the rest
                // of that round.
                for (const std::string& url : listDatabases()) {
                    applyRetention(url);
                    applyColdMoves(url, false);
                }
            } catch (...) {
                // a database removed or damaged meanwhile: the next round tries again
            }
        }
    }).detach();
}

// setRetentionPolicy(dbHandle, retentionHours, [retentionDimension], [timeZone], [hoursToColdVolume])
ConstantSP setRetentionPolicyFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    long long hours = builtin::requireInteger(c[1], c.name, "retentionHours");
    if (hours < 0) c.fail("retentionHours must not be negative");
    // s starts from the stored settings, so an optional argument that is left out keeps its
    // earlier value, such as a previous retentionDimension.
    std::map<std::string, std::string> s;
    {
        DatabaseGuard lock(url);
        // The metadata is read to count the partitioning levels, using the same rule as levelArg.
        DatabaseMeta db = readDatabase(url);
        s = readAdmin(url);
        s["retentionHours"] = std::to_string(hours);
        if (c.size() > 2 && !isVoidArg(c[2])) {
            long long dim = builtin::requireInteger(c[2], c.name, "retentionDimension");
            size_t levels = db.domain->getPartitionType() == PARTITION_COMPO ? db.domain->levels.size() : 1;
            if (dim < 0 || dim >= static_cast<long long>(levels)) c.fail("retentionDimension names no partitioning level");
            s["retentionDimension"] = std::to_string(dim);
        }
        // timeZone is checked to be text but is not stored.
        if (c.size() > 3 && !isVoidArg(c[3])) textArg(c[3], c.name, "timeZone");
        if (c.size() > 4 && !isVoidArg(c[4])) {
            long long cold = builtin::requireInteger(c[4], c.name, "hoursToColdVolume");
            if (cold < 0) c.fail("hoursToColdVolume must not be negative");
            s["hoursToColdVolume"] = std::to_string(cold);
        }
        writeAdmin(url, s);
    }
    // Retention is applied after the guard is released; each table then takes its own guard. Cold
    // moves wait for the background task or for moveHotDataToColdVolume.
    applyRetention(url);
    startRetentionTask();
    return Expression::void_;
}

// moveHotDataToColdVolume(): the partitions past each database's hoursToColdVolume.
ConstantSP moveHotDataToColdVolumeFn(Call& c) {
    if (c.size() > 0 && !isVoidArg(c[0])) builtin::requireInteger(c[0], c.name, "checkRange");
    // This is checked up front, so the call fails even when there are no databases to visit.
    if (coldVolume().empty()) throw RuntimeException("moveHotDataToColdVolume: the configuration coldVolumes names no directory.");
    long long moved = 0;
    // Databases without hoursToColdVolume add 0. Any database whose move fails aborts the whole
    // call.
    for (const std::string& url : listDatabases()) moved += static_cast<long long>(applyColdMoves(url, true));
    return builtin::longScalar(moved);
}

// ---------------------------------------------------------------- volumes, active partition, renames

// addVolumes(volumes): directories new partitions may be placed on, besides
// the data directory; each is created when absent. Answers the volumes in use.
ConstantSP addVolumesFn(Call& c) {
    // The folders the node writes are the administrator's to choose.
    if (!actsAsAdmin(c.heap)) throw RuntimeException(std::string(c.name) + "() is only for the administrator (user admin)");
    const ConstantSP& v = c[0];
    if (v.isNull() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL) || (!v->isScalar() && !v->isVector()))
        c.fail("volumes must be a directory path or a vector of them");
    // The result extends the volumes already configured, so calling it again only adds new paths.
    std::vector<std::string> volumes = dataVolumes();
    // The data directory is normalized in the same way as each volume, so the overlap test
    // compares like paths.
    std::string data = fs::absolute(dataDirectory()).lexically_normal().string();
    INDEX n = v->isScalar() ? 1 : v->size();
    for (INDEX i = 0; i < n; ++i) {
        std::string path = v->isScalar() ? v->getString() : v->getString(i);
        if (path.empty()) c.fail("volumes must not hold an empty path");
        // Access is checked before the directory is created, so a refused path creates nothing.
        checkFileAccess(c.heap, path, c.name);
        std::error_code ec;
        fs::path dir = fs::absolute(path).lexically_normal();
        fs::create_directories(dir, ec);
        if (ec) c.fail("cannot use " + path + " as a volume: " + ec.message());
        if (!fs::is_directory(dir, ec)) c.fail("cannot use " + path + " as a volume: not a directory");
        std::string text = dir.string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        // A volume may not equal, lie inside or contain the data directory. With data /srv/data,
        // the paths /srv and /srv/data/v are refused, while /srv/data2 passes because the prefix
        // test includes the slash.
        if (text == data || text.rfind(data + "/", 0) == 0 || data.rfind(text + "/", 0) == 0)
            c.fail("the volume " + path + " overlaps the data directory " + data);
        // A path already listed is kept once, and volumes keep their order of first appearance.
        if (std::find(volumes.begin(), volumes.end(), text) == volumes.end()) volumes.push_back(text);
    }
    std::string joined;
    for (const std::string& d : volumes) joined += (joined.empty() ? "" : ",") + d;
    // The list is stored comma-joined. A failure earlier in the loop leaves the directories it
    // already created but does not change the configuration.
    DerevoDOLib::setDynamicConfig("volumes", new String(joined));
    return stringColumn(volumes);
}

std::string localAlias() {
    ConstantSP v = DerevoDOLib::getDynamicConfig("alias");
    // Without a scalar alias setting, the node's alias is "local".
    return v.isNull() || !v->isScalar() ? std::string("local") : v->getString();
}

// enableActivePartition(dbHandle, activeDate, siteAlias): the day's partition stays on this node.
ConstantSP enableActivePartitionFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    // c[1].isNull() tests the handle, and c[1]->isNull() tests for a null DATE value; both are
    // refused.
    if (c[1].isNull() || !c[1]->isScalar() || c[1]->getType() != DT_DATE || c[1]->isNull())
        c.fail("activeDate must be a DATE");
    std::string site = c.size() > 2 && !isVoidArg(c[2]) ? textArg(c[2], c.name, "siteAlias") : localAlias();
    // Either this node's alias or the literal "local" is accepted.
    if (site != localAlias() && site != "local")
        c.fail("siteAlias must name this node (" + localAlias() + "): a database lives on one node");
    DatabaseGuard lock(url);
    DatabaseMeta db = readDatabase(url);
    // Level 0 is the first level of a COMPO domain, or the whole domain when it has a single
    // level.
    const Domain& first = levelDomain(*db.domain, 0);
    if (first.getPartitionType() != PARTITION_VALUE || first.getPartitionSchema()->getType() != DT_DATE)
        c.fail("The database's first partitioning level must be VALUE on dates");
    std::map<std::string, std::string> s = readAdmin(url);
    // Earlier active settings are overwritten. The date is kept in its string form, next to the
    // retention keys in admin.meta.
    s["activeDate"] = c[1]->getString();
    s["activeSite"] = site;
    writeAdmin(url, s);
    return Expression::void_;
}

ConstantSP disableActivePartitionFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    DatabaseGuard lock(url);
    // The metadata is read only for its check, so a database that cannot be read fails before
    // admin.meta is touched.
    readDatabase(url);
    std::map<std::string, std::string> s = readAdmin(url);
    // Erasing keys that are absent does nothing, so disabling twice simply rewrites the same
    // settings.
    s.erase("activeDate");
    s.erase("activeSite");
    writeAdmin(url, s);
    return Expression::void_;
}

// renameTable(dbHandle, tableName, newTableName)
ConstantSP renameTableFn(Call& c) {
    std::string url = databaseUrl(c[0], c.name);
    std::string from = textArg(c[1], c.name, "tableName");
    std::string to = textArg(c[2], c.name, "newTableName");
    if (!Util::isVariableCandidate(to)) c.fail("newTableName must be a valid name");
    DatabaseGuard lock(url);
    DatabaseMeta db = readDatabase(url);
    auto it = std::find(db.tables.begin(), db.tables.end(), from);
    if (it == db.tables.end()) throw RuntimeException("The table " + from + " does not exist in database " + url + ".");
    // The new name must not already belong to a table of this database.
    if (std::find(db.tables.begin(), db.tables.end(), to) != db.tables.end())
        throw RuntimeException("The table " + to + " already exists in database " + url + ".");
    // The name checks all come before anything on disk is changed.
    refuseTableOverDatabase(url, to);
    std::string oldDir = tableDirectory(url, from), newDir = tableDirectory(url, to);
    // The old table's guard is held through the folder rename and the metadata write.
    TableGuard tl(oldDir);
    refuseUnlistedRows(url, to);
    removeDirectory(newDir);  // a leftover of an earlier table of that name
    std::error_code ec;
    fs::rename(oldDir, newDir, ec);
    if (ec) throw IOException("Cannot rename " + oldDir + ": " + ec.message());
    *it = to;
    try {
        writeDatabase(url, db);
    } catch (const std::exception& e) {
        // The metadata decides which name holds the table: unless it now lists the new one, the folder
        // goes back under the old, where the metadata still looks for it.
        bool published = false;
        try {
            // The metadata is read again to learn whether the write landed despite the error. If
            // the read fails, the write is taken as not landed.
            DatabaseMeta now = readDatabase(url);
            published = std::find(now.tables.begin(), now.tables.end(), to) != now.tables.end();
        } catch (...) {
        }
        // If the write did not land, the folder goes back to its old name. If that move also
        // fails, an IOException reports both the error and where the folder now is.
        if (!published && ::rename(newDir.c_str(), oldDir.c_str()) != 0)
            throw IOException(errorText(e) + "; the table's folder stays at " + newDir +
                              ", as moving it back to " + oldDir + " failed: " + std::strerror(errno));
        if (!published) {
            try {
                // Syncing the database directory is best effort; whether or not it succeeds, the
                // original exception is thrown again below.
                syncDirectory(databaseDirectory(url));
            } catch (...) {
            }
        }
        throw;
    }
    return Expression::void_;
}

}  // namespace

// The two numbers for each built-in are the fewest and most arguments accepted, matching the
// optional parts of its signature text.
const Family databaseAdminFunctions{{
    fn<"addValuePartitions", &addValuePartitionsFn>(2, 3, Kind::System, "addValuePartitions(dbHandle, newValues, [level])"),
    fn<"addRangePartitions", &addRangePartitionsFn>(2, 4, Kind::System,
                                                    "addRangePartitions(dbHandle, newRanges, [level], [locations])"),
    fn<"dropPartition", &dropPartitionFn>(2, 5, Kind::System,
                                          "dropPartition(dbHandle, partitionPaths, [tableName], [forceDelete], [deleteSchema])"),
    fn<"setRetentionPolicy", &setRetentionPolicyFn>(
        2, 5, Kind::System, "setRetentionPolicy(dbHandle, retentionHours, [retentionDimension], [timeZone], [hoursToColdVolume])"),
    fn<"moveHotDataToColdVolume", &moveHotDataToColdVolumeFn>(0, 1, Kind::System, "moveHotDataToColdVolume([checkRange])"),
    fn<"addVolumes", &addVolumesFn>(1, 1, Kind::System, "addVolumes(volumes)"),
    fn<"enableActivePartition", &enableActivePartitionFn>(2, 3, Kind::System,
                                                          "enableActivePartition(dbHandle, activeDate, [siteAlias])"),
    fn<"disableActivePartition", &disableActivePartitionFn>(1, 1, Kind::System, "disableActivePartition(dbHandle)"),
    fn<"renameTable", &renameTableFn>(3, 3, Kind::System, "renameTable(dbHandle, tableName, newTableName)"),
}};

}  // namespace qrn::dfs
