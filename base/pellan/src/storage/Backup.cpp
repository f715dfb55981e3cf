// Backups of partitioned databases and their restores.
//
// A backup of database "dfs://name" lives in <backupDir>/name: a copy of
// database.meta with its checksum, and per table a directory holding the
// manifest and the chunk files it names plus a "checksums" file (path, size,
// CRC-32 of every file) written last. A table's copy is taken under the
// table's lock, so a write is in it whole or not at all, and is published by
// exchanging its finished directory with the old copy in one rename. A
// restore copies every file into a directory beside the target while checking
// it against its checksum, and exchanges it with the target only when all of
// them match: a damaged backup is refused and the database stays as it was.
// The backup's database.meta names every table it holds; one it names but
// lacks makes the backup damaged.
//
// A backup by a query holds the partitions the query's conditions select and
// a "selection" file naming the query; partitions an earlier backup of the
// table holds stay in it unless selected again. Restoring it puts back those
// partitions and leaves the table's others as they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include "Concurrent.h"
#include "../functions/FunctionSupport.h"
#include "../functions/Registry.h"
#include "AdminSupport.h"
#include "DfsInternal.h"
#include "AnyVector.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "SqlEngine.h"
#include "FileAccess.h"
#include "Heap.h"
#include "MetaCode.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "../util/Folders.h"
#include "../util/WholeFiles.h"

namespace qrn::dfs {

namespace fs = std::filesystem;
using builtin::Call;
using builtin::Family;
using builtin::fn;
using builtin::Kind;

namespace {

// ---------------------------------------------------------------- files with checksums

struct FileSum {
    std::string path;  // relative to the table's backup directory
    long long size = 0;
    unsigned long crc = 0;
};

[[noreturn]] void ioFail(const std::string& what, const std::string& path) {
    throw IOException(what + " " + path + ": " + std::strerror(errno));
}

// The size of an open file, checked against what a read of it gives (-1: none to check).
long long fileSizeOf(int fd, const std::string& file) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) files::cannotRead(file, errno);
    if (S_ISDIR(st.st_mode)) files::cannotRead(file, EISDIR);
    return S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1;
}

// Copies a file, answering its size and CRC-32 as read.
FileSum copyWithSum(const std::string& from, const std::string& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) files::cannotRead(from, errno);
    long long size = -1;
    try {
        size = fileSizeOf(in, from);
    } catch (...) {
        ::close(in);
        throw;
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        int saved = errno;
        ::close(in);
        errno = saved;
        ioFail("Cannot create", to);
    }
    static thread_local std::vector<char> buffer(1 << 20);
    FileSum sum;
    sum.crc = crc32(0L, Z_NULL, 0);
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int saved = errno;
            ::close(in), ::close(out);
            files::cannotRead(from, saved);
        }
        if (n == 0) break;
        sum.crc = crc32_z(sum.crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<size_t>(n));
        sum.size += n;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                int saved = errno;
                ::close(in), ::close(out);
                errno = saved;
                ioFail("Cannot write", to);
            }
            done += w;
        }
    }
    ::close(in);
    if (::close(out) != 0) ioFail("Cannot write", to);
    files::checkWholeRead(from, sum.size, size);
    return sum;
}

// Copies are synced once, before they are published: one flush of the file
// system rather than one per file.
void syncTree(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) ioFail("Cannot open", dir);
    int rc = ::syncfs(fd);
    ::close(fd);
    if (rc != 0) ioFail("Cannot sync", dir);
    crashPoint();
}

// The size and CRC-32 of a whole file; a file that cannot be read whole throws, naming it.
FileSum sumOf(const std::string& file) {
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) files::cannotRead(file, errno);
    FileSum sum;
    try {
        long long size = fileSizeOf(in, file);
        static thread_local std::vector<char> buffer(1 << 20);
        sum.crc = crc32(0L, Z_NULL, 0);
        for (;;) {
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) files::cannotRead(file, errno);
            if (n == 0) break;
            sum.crc = crc32_z(sum.crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<size_t>(n));
            sum.size += n;
        }
        files::checkWholeRead(file, sum.size, size);
    } catch (...) {
        ::close(in);
        throw;
    }
    ::close(in);
    return sum;
}

std::string sumsText(const std::vector<FileSum>& sums) {
    std::string out = "pellan-backup 1\n";
    for (const FileSum& s : sums) out += s.path + "\t" + std::to_string(s.size) + "\t" + std::to_string(s.crc) + "\n";
    return out + "end\n";
}

// The checksums in a file; throws when the list itself is damaged.
std::vector<FileSum> readSumsFile(const std::string& file, const std::string& tableBackup) {
    std::error_code ec;
    if (!fs::exists(file, ec)) throw IOException("The backup " + tableBackup + " has no checksums file.");
    std::istringstream in(readWholeFile(file));
    std::string line;
    std::vector<FileSum> sums;
    bool header = false, end = false;
    while (std::getline(in, line)) {
        if (!header) {
            header = line == "pellan-backup 1";
            if (!header) break;
            continue;
        }
        if (line == "end") {
            end = true;
            break;
        }
        std::vector<std::string> f = Util::split(line, '\t');
        if (f.size() != 3) break;
        try {
            sums.push_back({f[0], std::stoll(f[1]), std::stoul(f[2])});
        } catch (const std::exception&) {
            break;
        }
    }
    if (!header || !end) throw IOException("The checksums file of the backup " + tableBackup + " is damaged.");
    return sums;
}

// The checksums of a table's backup; throws when the list itself is damaged.
std::vector<FileSum> readSums(const std::string& tableBackup) {
    return readSumsFile(tableBackup + "/checksums", tableBackup);
}

// ---------------------------------------------------------------- tasks

struct Task {
    std::string user, type, db, table;
    long long parts = 0, done = 0, start = 0, end = 0;
    std::string status = "running", error;
};

qrn::Mutex& tasksLock() {
    static qrn::Mutex m;
    return m;
}
std::vector<Task>& taskList() {
    static std::vector<Task> t;
    return t;
}

std::string userOf(Heap* heap) { return actingUser(heap); }

// Records a backup or restore from start to end.
class TaskScope {
public:
    TaskScope(Heap* heap, std::string type, std::string db, std::string table) {
        std::lock_guard<qrn::Mutex> lock(tasksLock());
        index_ = taskList().size();
        Task t;
        t.user = userOf(heap), t.type = std::move(type), t.db = std::move(db), t.table = std::move(table);
        t.start = Util::getEpochTime();
        taskList().push_back(t);
    }
    void progress(long long done, long long parts) {
        std::lock_guard<qrn::Mutex> lock(tasksLock());
        taskList()[index_].done = done;
        taskList()[index_].parts = parts;
    }
    void succeeded() { finish("success", ""); }
    ~TaskScope() {
        if (!finished_) finish("failed", error_);
    }
    void failed(const std::string& e) { error_ = e; }

private:
    void finish(const std::string& status, const std::string& error) {
        std::lock_guard<qrn::Mutex> lock(tasksLock());
        Task& t = taskList()[index_];
        t.status = status, t.error = error, t.end = Util::getEpochTime();
        finished_ = true;
    }
    size_t index_ = 0;
    bool finished_ = false;
    std::string error_ = "interrupted";
};

// ---------------------------------------------------------------- backing up

std::string backupRoot(const std::string& backupDir, const std::string& url) {
    return backupDir + "/" + databaseName(url);
}

std::string uniqueSuffix() {
    static std::atomic<long long> counter{0};
    return std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

// Puts a finished directory in place of `target`, whose old copy goes: the
// two change places in one step, so a crash leaves one of them whole there.
void publishDirectory(const std::string& staged, const std::string& target) {
    std::error_code ec;
    fs::path t(target);
    fs::create_directories(t.parent_path(), ec);
    removeStaleLeftovers(t.parent_path().string());
    if (fs::exists(t, ec)) {
        exchangeDirectory(staged, target);
        removeTreeWithChunksIfCan(staged);
    } else {
        crashPoint();
        fs::rename(staged, t, ec);
        if (ec) throw IOException("Cannot publish " + target + ": " + ec.message());
        syncDirectory(t.parent_path().string());
        crashPoint();
    }
}

// A backup's database.meta and its checksum change together: the new pair is
// written beside the old as .next files and renamed in, the metadata first.
// What a crash leaves is settled here: the old pair, or the new one whole.
// The caller holds the backup's lock.
void settleBackupMeta(const std::string& root) {
    std::string meta = root + "/database.meta", sums = root + "/checksums";
    std::error_code ec;
    bool metaPending = fs::exists(meta + ".next", ec), sumsPending = fs::exists(sums + ".next", ec);
    if (!metaPending && !sumsPending) return;
    bool forward = false;
    if (!metaPending && sumsPending) {
        try {
            std::vector<FileSum> want = readSumsFile(sums + ".next", root);
            FileSum got = sumOf(meta);
            forward = want.size() == 1 && got.size == want[0].size && got.crc == want[0].crc;
        } catch (const files::UnreadableFile&) {
            throw;  // unread, the pair cannot be judged: it stays for a later settle
        } catch (const std::exception&) {
            forward = false;
        }
    }
    if (forward) {
        fs::rename(sums + ".next", sums, ec);
        if (ec) throw IOException("Cannot settle the backup " + root + ": " + ec.message());
    } else {
        fs::remove(meta + ".next", ec);
        fs::remove(sums + ".next", ec);
    }
    syncDirectory(root);
}

std::unique_ptr<FileLock> lockBackup(const std::string& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw IOException("Cannot create " + root + ": " + ec.message());
    return std::make_unique<FileLock>(root + "/.lock");
}

// The tables whose copies a backup holds, by its folders: what a damaged
// database.meta named.
std::vector<std::string> tableFoldersOf(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const files::FolderEntry& entry : files::listFolder(root)) {
        if (Util::isVariableCandidate(entry.name) && fs::exists(root + "/" + entry.name + "/checksums", ec))
            out.push_back(entry.name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Writes the backup's copy of the database's metadata naming `tables`, with its
// checksum. The caller holds the backup's lock.
void writeBackupMeta(const std::string& root, DatabaseMeta meta, const std::vector<std::string>& tables) {
    std::string file = root + "/database.meta";
    std::error_code ec;
    meta.tables = tables;
    try {
        writeDatabaseFile(file + ".next", meta);
        FileSum s = sumOf(file + ".next");
        s.path = "database.meta";
        writeFileDurably(root + "/checksums.next", sumsText({s}));
    } catch (...) {
        fs::remove(file + ".next", ec);
        fs::remove(root + "/checksums.next", ec);
        throw;
    }
    fs::rename(file + ".next", file, ec);
    if (ec) throw IOException("Cannot publish " + file + ": " + ec.message());
    crashPoint();
    fs::rename(root + "/checksums.next", root + "/checksums", ec);
    if (ec) throw IOException("Cannot publish " + root + "/checksums: " + ec.message());
    syncDirectory(root);
    crashPoint();
}

// The backup's copy of the database's metadata, naming the tables the backup
// already holds and those about to be copied. Every table the old copy names
// stays named, its copy put back first if a publish died with it aside: one
// that is missing is reported by the checks, never dropped. Answers the tables
// named before, none for a backup that had no metadata yet.
std::optional<std::vector<std::string>> backupDatabaseMeta(const std::string& url, const std::string& root,
                                                           const std::vector<std::string>& tables) {
    std::unique_ptr<FileLock> lock = lockBackup(root);
    settleBackupMeta(root);
    DatabaseMeta meta = readDatabase(url);
    std::string file = root + "/database.meta";
    std::vector<std::string> held;
    std::error_code ec;
    bool had = fs::exists(file, ec);
    if (had) {
        try {
            held = readDatabaseFile(file).tables;
        } catch (const files::UnreadableFile&) {
            throw;
        } catch (const std::exception&) {
            held = tableFoldersOf(root);
        }
        for (const std::string& t : held)
            if (Util::isVariableCandidate(t)) settleDirectory(root + "/" + t);
    }
    std::vector<std::string> named = held;
    for (const std::string& t : tables)
        if (std::find(named.begin(), named.end(), t) == named.end()) named.push_back(t);
    writeBackupMeta(root, meta, named);
    if (!had) return std::nullopt;
    return held;
}

// After a failed backup: a table it added to the backup's list but could not
// copy leaves the list again, so the backup restores as it did before.
void forgetUncopiedTables(const std::string& root, const std::optional<std::vector<std::string>>& before,
                          const std::vector<std::string>& tables) {
    std::vector<std::string> kept = before.value_or(std::vector<std::string>());
    bool dropped = false;
    std::error_code ec;
    for (const std::string& t : tables) {
        if (std::find(kept.begin(), kept.end(), t) != kept.end()) continue;
        if (fs::exists(root + "/" + t + "/checksums", ec)) kept.push_back(t);
        else dropped = true;
    }
    if (!dropped) return;
    try {
        std::unique_ptr<FileLock> lock = lockBackup(root);
        if (!before && kept.empty()) {
            // There was no backup of the database: there is none again.
            fs::remove(root + "/checksums", ec);
            fs::remove(root + "/database.meta", ec);
            syncDirectory(root);
            return;
        }
        writeBackupMeta(root, readDatabaseFile(root + "/database.meta"), kept);
    } catch (const std::exception&) {
        // the list still names the table: restores report it missing, as after a crash
    }
}

// Copies one table as of one manifest; answers its partitions.
size_t backupOneTable(const std::string& url, const std::string& table, const std::string& root) {
    std::string dir = tableDirectory(url, table);
    std::string staged = root + "/." + table + ".partial_" + uniqueSuffix();
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (ec) throw IOException("Cannot create " + staged + ": " + ec.message());
    size_t parts = 0;
    try {
        std::vector<FileSum> sums;
        {
            // Writers publish under this lock: the manifest and the files it names stay as they are.
            TableGuard lock(dir);
            TableManifest m = readManifest(dir);
            parts = m.partitions.size();
            FileSum s = copyWithSum(dir + "/manifest", staged + "/manifest");
            s.path = "manifest";
            sums.push_back(s);
            for (const PartitionEntry& p : m.partitions)
                for (const ChunkRef& c : p.chunks) {
                    std::string chunk = "c" + std::to_string(c.id);
                    fs::create_directory(staged + "/" + chunk, ec);
                    for (size_t col = 0; col < m.columns.size(); ++col) {
                        std::string rel = chunk + "/" + std::to_string(col);
                        FileSum f = copyWithSum(dir + "/" + rel, staged + "/" + rel);
                        f.path = rel;
                        sums.push_back(f);
                    }
                }
        }
        syncTree(staged);
        writeFileDurably(staged + "/checksums", sumsText(sums));
        publishDirectory(staged, root + "/" + table);
    } catch (...) {
        files::removeTreeIfCan(staged);
        throw;
    }
    return parts;
}

// The tables a backup's database.meta names; each must be in the backup whole.
std::vector<std::string> backedUpTables(const std::string& root) {
    std::error_code ec;
    if (!fs::exists(root + "/database.meta", ec)) return {};
    std::vector<std::string> tables = readDatabaseFile(root + "/database.meta").tables;
    for (const std::string& t : tables)
        if (!Util::isVariableCandidate(t))
            throw RuntimeException("The backup " + root + " names a table '" + t + "' that is not a valid name.");
    return tables;
}

// A table name argument: names become file paths, so only a valid name is taken.
std::string tableNameArg(const Call& c, size_t at, const char* what) {
    std::string name = textArg(c[at], c.name, what);
    if (!Util::isVariableCandidate(name)) c.fail(std::string(what) + " must be a valid name");
    return name;
}

std::string backupDirArg(const Call& c, size_t at) {
    std::string dir = textArg(c[at], c.name, "backupDir");
    if (dir.empty()) c.fail("backupDir must name a directory");
    checkFileAccess(c.heap, dir, c.name);
    return dir;
}

size_t backupTables(Call& c, const std::string& dir, const std::string& url, const std::vector<std::string>& tables,
                    const std::string& taskTable) {
    TaskScope task(c.heap, "backup", url, taskTable);
    try {
        DatabaseMeta db = readDatabase(url);
        for (const std::string& t : tables)
            if (std::find(db.tables.begin(), db.tables.end(), t) == db.tables.end())
                throw RuntimeException("The table " + t + " does not exist in database " + url + ".");
        std::string root = backupRoot(dir, url);
        std::optional<std::vector<std::string>> before = backupDatabaseMeta(url, root, tables);
        size_t parts = 0, done = 0;
        try {
            for (const std::string& t : tables) {
                parts += backupOneTable(url, t, root);
                task.progress(static_cast<long long>(++done), static_cast<long long>(tables.size()));
            }
        } catch (...) {
            forgetUncopiedTables(root, before, tables);
            throw;
        }
        task.succeeded();
        return parts;
    } catch (const std::exception& e) {
        task.failed(errorText(e));
        throw;
    }
}

// backupDB(backupDir, dbPath): every table of the database; answers the partitions copied.
ConstantSP backupDBFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    return builtin::longScalar(static_cast<long long>(backupTables(c, dir, url, readDatabase(url).tables, "")));
}

// backupTable(backupDir, dbPath, tableName)
ConstantSP backupTableFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string table = tableNameArg(c, 2, "tableName");
    return builtin::longScalar(static_cast<long long>(backupTables(c, dir, url, {table}, table)));
}

// The table a query reads and the conditions it pushes down to it.
struct QuerySelection {
    std::string url, table, text;
    std::vector<ScanCondition> conditions;
};

QuerySelection selectionOf(const Call& c, const ConstantSP& code) {
    Session* s = c.heap ? c.heap->currentSession() : nullptr;
    if (!s || !s->getInterpreter()) c.fail("runs in a session");
    script::Interpreter& in = *s->getInterpreter();
    QuerySelection q;
    q.text = sql::codeText(code);
    ConstantSP table = in.queryTable(q.text);
    auto* t = dynamic_cast<DfsTable*>(table.get());
    if (!t) c.fail("the query must select from a table of a partitioned database (loadTable(dbPath, tableName))");
    q.url = t->getChunkPath();
    q.table = t->getName();
    // The query runs as queries do, up to where it would read partitions.
    ScanCapture capture(q.url, q.table);
    try {
        in.evalCode(code);
    } catch (const std::exception&) {
        if (!capture.taken) throw;
    }
    if (!capture.taken) c.fail("the query never reads the partitions of " + q.table);
    q.conditions = capture.conditions;
    return q;
}

const char* const kSelection = "selection";

bool isSelectionBackup(const std::string& tableBackup) {
    std::error_code ec;
    return fs::exists(tableBackup + "/" + kSelection, ec);
}

// Copies one chunk's column files into dst, renumbered as chunk `id`.
void copyChunk(const std::string& fromDir, long long fromId, const std::string& toDir, long long id, size_t columns,
               std::vector<FileSum>& sums, const std::map<std::string, FileSum>* recorded) {
    std::string chunk = "c" + std::to_string(id);
    std::error_code ec;
    fs::create_directory(toDir + "/" + chunk, ec);
    for (size_t col = 0; col < columns; ++col) {
        std::string from = "c" + std::to_string(fromId) + "/" + std::to_string(col);
        std::string rel = chunk + "/" + std::to_string(col);
        FileSum f = copyWithSum(fromDir + "/" + from, toDir + "/" + rel);
        // A damaged file carried from an earlier backup keeps the sum it was
        // written with, so checks still find it.
        if (recorded) {
            auto it = recorded->find(from);
            if (it != recorded->end()) f = it->second;
        }
        f.path = rel;
        sums.push_back(f);
    }
}

// Copies the partitions a query selects, under the table's lock, merged
// with what an earlier backup of the table holds; answers the partitions copied.
size_t backupSelected(const QuerySelection& q, const std::string& root) {
    std::string dir = tableDirectory(q.url, q.table);
    std::string previous = root + "/" + q.table;
    std::string staged = root + "/." + q.table + ".partial_" + uniqueSuffix();
    std::error_code ec;
    // An earlier backup of the table that is whole stays whole; a damaged one is replaced.
    TableManifest prior;
    std::map<std::string, FileSum> priorSums;
    bool havePrior = false;
    if (fs::exists(previous + "/checksums", ec) && fs::exists(previous + "/manifest", ec)) {
        try {
            for (const FileSum& f : readSums(previous)) priorSums[f.path] = f;
            FileSum m = sumOf(previous + "/manifest");
            auto it = priorSums.find("manifest");
            havePrior = it != priorSums.end() && it->second.size == m.size && it->second.crc == m.crc;
            if (havePrior) prior = readManifest(previous);
        } catch (const files::UnreadableFile&) {
            throw;  // an earlier backup that could not be read is not replaced by one without its partitions
        } catch (const std::exception&) {
            havePrior = false;
        }
    }
    bool selection = !havePrior || isSelectionBackup(previous);
    fs::create_directories(staged, ec);
    if (ec) throw IOException("Cannot create " + staged + ": " + ec.message());
    size_t parts = 0;
    try {
        std::vector<FileSum> sums;
        TableManifest out;
        std::vector<std::string> taken, order;
        long long next = 1;
        {
            // Writers publish under this lock: the manifest and the files it names stay as they are.
            TableGuard lock(dir);
            TableManifest m = readManifest(dir);
            out = m;
            out.partitions.clear();
            for (const PartitionEntry& p : m.partitions) order.push_back(p.key);
            for (const PartitionEntry* p : partitionsMeeting(q.url, m, q.conditions)) {
                PartitionEntry e{p->key, {}};
                for (const ChunkRef& ch : p->chunks) {
                    long long id = next++;
                    copyChunk(dir, ch.id, staged, id, m.columns.size(), sums, nullptr);
                    e.chunks.push_back({id, ch.rows});
                }
                out.partitions.push_back(e);
                taken.push_back(p->key);
            }
        }
        parts = taken.size();
        if (havePrior && prior.columns == out.columns && prior.types == out.types) {
            for (const PartitionEntry& p : prior.partitions) {
                if (std::find(taken.begin(), taken.end(), p.key) != taken.end()) continue;
                PartitionEntry e{p.key, {}};
                for (const ChunkRef& ch : p.chunks) {
                    long long id = next++;
                    copyChunk(previous, ch.id, staged, id, out.columns.size(), sums, &priorSums);
                    e.chunks.push_back({id, ch.rows});
                }
                out.partitions.push_back(e);
            }
        } else {
            selection = true;
        }
        // Partitions keep the table's order; those it no longer has follow.
        for (const PartitionEntry& p : prior.partitions) order.push_back(p.key);
        auto rank = [&](const PartitionEntry& p) { return std::find(order.begin(), order.end(), p.key) - order.begin(); };
        std::stable_sort(out.partitions.begin(), out.partitions.end(),
                         [&](const PartitionEntry& a, const PartitionEntry& b) { return rank(a) < rank(b); });
        out.nextChunk = next;
        writeManifest(staged, out);
        FileSum ms = sumOf(staged + "/manifest");
        ms.path = "manifest";
        sums.insert(sums.begin(), ms);
        if (selection) {
            writeFileDurably(staged + "/" + kSelection, "pellan-selection 1\n" + q.text + "\n");
            FileSum ss = sumOf(staged + "/" + kSelection);
            ss.path = kSelection;
            sums.push_back(ss);
        }
        syncTree(staged);
        writeFileDurably(staged + "/checksums", sumsText(sums));
        publishDirectory(staged, previous);
    } catch (...) {
        files::removeTreeIfCan(staged);
        throw;
    }
    return parts;
}

// backup(backupDir, dbPath or <select ... from loadTable(dbPath, tableName) where ...>, [force], [parallel]):
// the database's tables, or the partitions of one table the query selects.
ConstantSP backupFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    if (!c[1].isNull() && c[1]->getType() == DT_CODE) {
        // The query is evaluated, and the backup made, as the login that made its meta-code.
        const std::string maker = makerOfCode(c[1]);
        ActingAs as(&maker);
        QuerySelection q = selectionOf(c, c[1]);
        TaskScope task(c.heap, "backup", q.url, q.table);
        try {
            std::string root = backupRoot(dir, q.url);
            std::optional<std::vector<std::string>> before = backupDatabaseMeta(q.url, root, {q.table});
            size_t parts = 0;
            try {
                parts = backupSelected(q, root);
            } catch (...) {
                forgetUncopiedTables(root, before, {q.table});
                throw;
            }
            task.progress(static_cast<long long>(parts), static_cast<long long>(parts));
            task.succeeded();
            return builtin::longScalar(static_cast<long long>(parts));
        } catch (const std::exception& e) {
            task.failed(errorText(e));
            throw;
        }
    }
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    return builtin::longScalar(static_cast<long long>(backupTables(c, dir, url, readDatabase(url).tables, "")));
}

// ---------------------------------------------------------------- checking

struct Damage {
    std::string table, file, problem;
};

const char* const kTableMissing = "the backup holds no copy of the table";

std::vector<Damage> checkTable(const std::string& root, const std::string& table) {
    std::vector<Damage> out;
    std::string dir = root + "/" + table;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return {{table, "", kTableMissing}};
    std::vector<FileSum> sums;
    try {
        sums = readSums(dir);
    } catch (const std::exception& e) {
        out.push_back({table, "checksums", errorText(e)});
        return out;
    }
    for (const FileSum& want : sums) {
        std::error_code ec;
        if (!fs::exists(dir + "/" + want.path, ec)) {
            out.push_back({table, want.path, "missing"});
            continue;
        }
        FileSum got;
        try {
            got = sumOf(dir + "/" + want.path);
        } catch (const files::UnreadableFile& e) {
            out.push_back({table, want.path, e.what()});
            continue;
        }
        if (got.size != want.size || got.crc != want.crc) out.push_back({table, want.path, "checksum mismatch"});
    }
    return out;
}

std::vector<Damage> checkDatabaseMeta(const std::string& root) {
    std::vector<FileSum> sums;
    try {
        sums = readSums(root);
    } catch (const std::exception& e) {
        return {{"", "checksums", errorText(e)}};
    }
    for (const FileSum& want : sums) {
        std::error_code ec;
        if (!fs::exists(root + "/" + want.path, ec)) return {{"", want.path, "missing"}};
        FileSum got;
        try {
            got = sumOf(root + "/" + want.path);
        } catch (const files::UnreadableFile& e) {
            return {{"", want.path, e.what()}};
        }
        if (got.size != want.size || got.crc != want.crc) return {{"", want.path, "checksum mismatch"}};
    }
    return {};
}

// Finishes or undoes what a backup that died left in the backup of one database.
void settleBackup(const std::string& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::unique_ptr<FileLock> lock;
    try {
        lock = lockBackup(root);
    } catch (const IOException&) {
        return;  // a backup on read-only media is read as it is
    }
    settleBackupMeta(root);
    try {
        for (const std::string& t : backedUpTables(root)) settleDirectory(root + "/" + t);
    } catch (const std::exception&) {
        // a damaged database.meta is reported by the checks that follow
    }
}

std::string requireBackup(const Call& c, const std::string& dir, const std::string& url) {
    std::string root = backupRoot(dir, url);
    std::error_code ec;
    settleBackup(root);
    if (!fs::exists(root + "/database.meta", ec))
        throw RuntimeException(std::string(c.name) + ": there is no backup of " + url + " in " + dir + ".");
    return root;
}

[[noreturn]] void refuseDamaged(const Call& c, const std::string& url, const std::vector<Damage>& damage) {
    std::string what;
    for (const Damage& d : damage) {
        if (!what.empty()) what += "; ";
        std::string where = d.table.empty() ? d.file : d.file.empty() ? d.table : d.table + "/" + d.file;
        what += where + ": " + d.problem;
    }
    throw RuntimeException(std::string(c.name) + ": the backup of " + url +
                           " is damaged and was not restored (" + what + ").");
}

// checkBackup(backupDir, dbPath, [tableName]): the damaged files, none when the backup is whole.
ConstantSP checkBackupFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string root = requireBackup(c, dir, url);
    std::vector<Damage> damage = checkDatabaseMeta(root);
    std::vector<std::string> tables;
    if (c.size() > 2 && !isVoidArg(c[2])) tables.push_back(tableNameArg(c, 2, "tableName"));
    else if (damage.empty()) tables = backedUpTables(root);
    for (const std::string& t : tables) {
        std::vector<Damage> d = checkTable(root, t);
        damage.insert(damage.end(), d.begin(), d.end());
    }
    std::vector<std::string> dbs, names, files, problems;
    for (const Damage& d : damage)
        dbs.push_back(url), names.push_back(d.table), files.push_back(d.file), problems.push_back(d.problem);
    return Util::createTable({"dbName", "tableName", "fileName", "problem"},
                             {stringColumn(dbs), stringColumn(names), stringColumn(files), stringColumn(problems)});
}

// ---------------------------------------------------------------- restoring

// Copies a table's backup into `staged`, checking every file as it goes.
void stageTable(const std::string& from, const std::string& staged, std::vector<Damage>& damage, const std::string& table) {
    std::error_code missing;
    if (!fs::is_directory(from, missing)) {
        damage.push_back({table, "", kTableMissing});
        return;
    }
    std::vector<FileSum> sums;
    try {
        sums = readSums(from);
    } catch (const std::exception& e) {
        damage.push_back({table, "checksums", errorText(e)});
        return;
    }
    std::error_code ec;
    fs::create_directories(staged, ec);
    if (ec) throw IOException("Cannot create " + staged + ": " + ec.message());
    for (const FileSum& want : sums) {
        std::string src = from + "/" + want.path, dst = staged + "/" + want.path;
        if (!fs::exists(src, ec)) {
            damage.push_back({table, want.path, "missing"});
            continue;
        }
        fs::create_directories(fs::path(dst).parent_path(), ec);
        FileSum got = copyWithSum(src, dst);
        if (got.size != want.size || got.crc != want.crc) damage.push_back({table, want.path, "checksum mismatch"});
    }
    // The manifest names every chunk the table needs; a damaged list would
    // have failed above.
}

std::string stagingBeside(const std::string& target) {
    fs::path t(target);
    return (t.parent_path() / (".restoring_" + t.filename().string() + "_" + uniqueSuffix())).string();
}

void restoreTableInto(const Call& c, const std::string& root, const std::string& url, const std::string& table,
                      const std::string& target, const std::string& newName);

// restoreDB(backupDir, dbPath, [newDBPath]): the whole database as backed up.
ConstantSP restoreDBFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string target = c.size() > 2 && !isVoidArg(c[2]) ? databaseUrl(c[2], c.name, "newDBPath") : url;
    std::string root = requireBackup(c, dir, url);
    TaskScope task(c.heap, "restore", url, "");
    try {
        std::vector<Damage> damage = checkDatabaseMeta(root);
        if (!damage.empty()) refuseDamaged(c, url, damage);
        std::vector<std::string> tables = backedUpTables(root);
        if (databaseExists(target) &&
            std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return isSelectionBackup(root + "/" + t); })) {
            // Partitions selected by a query go back into the tables as they are: everything is checked first.
            for (const std::string& t : tables) {
                std::vector<Damage> d = checkTable(root, t);
                damage.insert(damage.end(), d.begin(), d.end());
            }
            if (!damage.empty()) refuseDamaged(c, url, damage);
            size_t done = 0;
            for (const std::string& t : tables) {
                restoreTableInto(c, root, url, t, target, t);
                task.progress(static_cast<long long>(++done), static_cast<long long>(tables.size()));
            }
            task.succeeded();
            return Expression::void_;
        }
        DatabaseMeta meta = readDatabaseFile(root + "/database.meta");
        if (!databaseExists(target)) refuseSharedDatabaseFolder(target);
        std::string targetDir = databaseDirectory(target);
        std::error_code ec;
        fs::create_directories(fs::path(targetDir).parent_path(), ec);
        std::string staged = stagingBeside(targetDir);
        try {
            size_t done = 0;
            for (const std::string& t : tables) {
                stageTable(root + "/" + t, staged + "/" + t, damage, t);
                fs::remove(staged + "/" + t + "/checksums", ec);
                fs::remove(staged + "/" + t + "/" + kSelection, ec);
                task.progress(static_cast<long long>(++done), static_cast<long long>(tables.size()));
            }
            if (!damage.empty()) refuseDamaged(c, url, damage);
            fs::create_directories(staged, ec);
            writeDatabaseFile(staged + "/database.meta", meta);
            syncTree(staged);
            DatabaseGuard lock(target);
            std::vector<std::unique_ptr<TableGuard>> held;
            if (databaseExists(target))
                for (const std::string& t : readDatabase(target).tables)
                    held.push_back(std::make_unique<TableGuard>(tableDirectory(target, t)));
            publishDirectory(staged, targetDir);
        } catch (...) {
            files::removeTreeIfCan(staged);
            throw;
        }
        task.succeeded();
    } catch (const std::exception& e) {
        task.failed(errorText(e));
        throw;
    }
    return Expression::void_;
}

// Copies partitions of a table's backup into the existing table at tableDir,
// checking every file as it goes, and publishes them in place of the table's
// partitions of the same keys; one damaged file refuses them all and leaves
// the table as it was.
void mergePartitions(const Call& c, const std::string& url, const std::string& from, const TableManifest& b,
                     const std::vector<const PartitionEntry*>& parts, const std::string& tableDir,
                     const std::string& tableName) {
    std::map<std::string, FileSum> byPath;
    try {
        for (const FileSum& f : readSums(from)) byPath[f.path] = f;
    } catch (const std::exception& e) {
        refuseDamaged(c, url, {{tableName, "checksums", errorText(e)}});
    }
    TableGuard lock(tableDir);
    TableManifest m = readManifest(tableDir);
    if (m.columns != b.columns || m.types != b.types)
        throw RuntimeException(std::string(c.name) + ": the columns of " + tableName + " differ from those of its backup.");
    std::vector<std::string> made;
    std::error_code ec;
    try {
        std::vector<Damage> damage;
        std::vector<PartitionEntry> fresh;
        for (const PartitionEntry* p : parts) {
            PartitionEntry e{p->key, {}};
            for (const ChunkRef& ch : p->chunks) {
                long long id = m.nextChunk++;
                std::string dst = tableDir + "/c" + std::to_string(id);
                files::removeTree(dst);
                fs::create_directory(dst, ec);
                made.push_back(dst);
                for (size_t col = 0; col < b.columns.size(); ++col) {
                    std::string rel = "c" + std::to_string(ch.id) + "/" + std::to_string(col);
                    auto it = byPath.find(rel);
                    if (it == byPath.end() || !fs::exists(from + "/" + rel, ec)) {
                        damage.push_back({tableName, rel, "missing"});
                        continue;
                    }
                    FileSum got = copyWithSum(from + "/" + rel, dst + "/" + std::to_string(col));
                    if (got.size != it->second.size || got.crc != it->second.crc)
                        damage.push_back({tableName, rel, "checksum mismatch"});
                }
                e.chunks.push_back({id, ch.rows});
            }
            fresh.push_back(e);
        }
        if (!damage.empty()) refuseDamaged(c, url, damage);
        for (PartitionEntry& e : fresh) {
            auto at = std::find_if(m.partitions.begin(), m.partitions.end(),
                                   [&](const PartitionEntry& x) { return x.key == e.key; });
            if (at == m.partitions.end()) m.partitions.push_back(std::move(e));
            else *at = std::move(e);
        }
        syncTree(tableDir);
        publishManifest(tableDir, m);
    } catch (...) {
        for (const std::string& d : made) files::removeTreeIfCan(d);
        throw;
    }
}

// Restores one table's backup as table `newName` of database `target`
// (created from the backup's scheme when absent).
void restoreTableInto(const Call& c, const std::string& root, const std::string& url, const std::string& table,
                      const std::string& target, const std::string& newName) {
    std::vector<Damage> damage = checkDatabaseMeta(root);
    if (!damage.empty()) refuseDamaged(c, url, damage);
    std::error_code ec;
    if (!fs::exists(root + "/" + table + "/checksums", ec))
        throw RuntimeException(std::string(c.name) + ": the backup of " + url + " in " + root + " holds no table " + table + ".");
    DatabaseGuard dbLock(target);
    DatabaseMeta db;
    bool fresh = !databaseExists(target);
    if (fresh) {
        db = readDatabaseFile(root + "/database.meta");
        db.tables.clear();
    } else {
        db = readDatabase(target);
    }
    if (fresh) refuseSharedDatabaseFolder(target);
    refuseTableOverDatabase(target, newName);
    if (std::find(db.tables.begin(), db.tables.end(), newName) == db.tables.end()) refuseUnlistedRows(target, newName);
    std::string tableDir = tableDirectory(target, newName);
    std::string from = root + "/" + table;
    if (!fresh && isSelectionBackup(from) &&
        std::find(db.tables.begin(), db.tables.end(), newName) != db.tables.end() && fs::exists(tableDir + "/manifest", ec)) {
        // The backup of a query's partitions puts back those, and only those.
        damage = checkTable(root, table);
        if (!damage.empty()) refuseDamaged(c, url, damage);
        TableManifest b = readManifest(from);
        std::vector<const PartitionEntry*> parts;
        for (const PartitionEntry& p : b.partitions) parts.push_back(&p);
        mergePartitions(c, url, from, b, parts, tableDir, newName);
        return;
    }
    fs::create_directories(databaseDirectory(target), ec);
    std::string staged = stagingBeside(tableDir);
    try {
        stageTable(from, staged, damage, table);
        if (!damage.empty()) refuseDamaged(c, url, damage);
        fs::remove(staged + "/checksums", ec);
        fs::remove(staged + "/" + kSelection, ec);
        syncTree(staged);
        TableGuard lock(tableDir);
        publishDirectory(staged, tableDir);
    } catch (...) {
        files::removeTreeIfCan(staged);
        if (fresh) files::removeTreeIfCan(databaseDirectory(target));
        throw;
    }
    // A database that already names the table is left as it is: its metadata is not written again.
    if (fresh || std::find(db.tables.begin(), db.tables.end(), newName) == db.tables.end()) {
        if (std::find(db.tables.begin(), db.tables.end(), newName) == db.tables.end()) db.tables.push_back(newName);
        writeDatabase(target, db);
    }
}

// restoreTable(backupDir, dbPath, tableName, [newDBPath], [newTableName])
ConstantSP restoreTableFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string table = tableNameArg(c, 2, "tableName");
    std::string target = c.size() > 3 && !isVoidArg(c[3]) ? databaseUrl(c[3], c.name, "newDBPath") : url;
    std::string name = c.size() > 4 && !isVoidArg(c[4]) ? tableNameArg(c, 4, "newTableName") : table;
    std::string root = requireBackup(c, dir, url);
    TaskScope task(c.heap, "restore", url, table);
    try {
        restoreTableInto(c, root, url, table, target, name);
        task.succeeded();
    } catch (const std::exception& e) {
        task.failed(errorText(e));
        throw;
    }
    return Expression::void_;
}

// The backed-up partitions of a table whose paths match a pattern.
struct BackupTable {
    std::string dir;
    DatabaseMeta db;
    TableManifest m;
};

BackupTable openBackupTable(const Call& c, const std::string& dir, const std::string& url, const std::string& table) {
    std::string root = requireBackup(c, dir, url);
    BackupTable b;
    b.dir = root + "/" + table;
    std::error_code ec;
    if (!fs::exists(b.dir + "/manifest", ec))
        throw RuntimeException(std::string(c.name) + ": the backup of " + url + " in " + dir + " holds no table " + table + ".");
    b.db = readDatabaseFile(root + "/database.meta");
    b.m = readManifest(b.dir);
    return b;
}

bool partitionMatches(const std::string& url, const BackupTable& b, const std::string& table, const PartitionEntry& p,
                      const std::string& pattern) {
    std::string full = dfsPath(url, b.db, b.m, table, p.key);
    std::string local = b.m.dimension ? std::string("/") : partitionPath(*b.db.domain, b.m, p.key);
    return likeMatch(pattern, full) || likeMatch(pattern, local) || likeMatch(pattern, full + "/") ||
           likeMatch(pattern, local + "/");
}

// The files of some partitions, checked; throws naming the damage.
void checkPartitions(const Call& c, const std::string& url, const BackupTable& b,
                     const std::vector<const PartitionEntry*>& parts) {
    std::vector<FileSum> sums = readSums(b.dir);
    std::map<std::string, FileSum> byPath;
    for (const FileSum& s : sums) byPath[s.path] = s;
    std::vector<Damage> damage;
    for (const PartitionEntry* p : parts)
        for (const ChunkRef& ch : p->chunks)
            for (size_t col = 0; col < b.m.columns.size(); ++col) {
                std::string rel = "c" + std::to_string(ch.id) + "/" + std::to_string(col);
                auto it = byPath.find(rel);
                std::error_code ec;
                if (!fs::exists(b.dir + "/" + rel, ec)) {
                    damage.push_back({"", rel, "missing"});
                    continue;
                }
                FileSum got;
                try {
                    got = sumOf(b.dir + "/" + rel);
                } catch (const files::UnreadableFile& e) {
                    damage.push_back({"", rel, e.what()});
                    continue;
                }
                if (it == byPath.end() || got.size != it->second.size || got.crc != it->second.crc)
                    damage.push_back({"", rel, "checksum mismatch"});
            }
    if (!damage.empty()) refuseDamaged(c, url, damage);
}

std::vector<const PartitionEntry*> selectPartitions(const std::string& url, const BackupTable& b, const std::string& table,
                                                    const std::string& pattern) {
    std::vector<const PartitionEntry*> out;
    for (const PartitionEntry& p : b.m.partitions)
        if (partitionMatches(url, b, table, p, pattern)) out.push_back(&p);
    return out;
}

// restore(backupDir, dbPath, tableName, partition, [force], [outputTable]): the
// partitions matching the pattern replace those of the table (or are appended
// to outputTable); answers their paths.
ConstantSP restoreFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string table = tableNameArg(c, 2, "tableName");
    std::string pattern = textArg(c[3], c.name, "partition");
    ConstantSP output = c.size() > 5 && !isVoidArg(c[5]) ? c[5] : ConstantSP();
    if (output && !output->isTable()) c.fail("outputTable must be a table");
    BackupTable b = openBackupTable(c, dir, url, table);
    std::vector<const PartitionEntry*> parts = selectPartitions(url, b, table, pattern);
    TaskScope task(c.heap, "restore", url, table);
    std::vector<std::string> paths;
    try {
        checkPartitions(c, url, b, parts);
        for (const PartitionEntry* p : parts) paths.push_back(dfsPath(url, b.db, b.m, table, p->key));
        if (output) {
            for (const PartitionEntry* p : parts) {
                std::vector<ConstantSP> cols = readPartition(b.dir, b.m, *p);
                std::vector<ConstantSP> values{Util::createTable(b.m.columns, cols)};
                int n = 0;
                std::string err;
                if (!static_cast<Table*>(output.get())->append(values, n, err)) throw RuntimeException(err);
            }
        } else {
            mergePartitions(c, url, b.dir, b.m, parts, tableDirectory(url, table), table);
        }
        task.progress(static_cast<long long>(parts.size()), static_cast<long long>(parts.size()));
        task.succeeded();
    } catch (const std::exception& e) {
        task.failed(errorText(e));
        throw;
    }
    return stringColumn(paths);
}

// ---------------------------------------------------------------- reading backups

// getBackupList(backupDir, dbPath, tableName): the partitions in the backup.
ConstantSP getBackupListFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string table = tableNameArg(c, 2, "tableName");
    BackupTable b = openBackupTable(c, dir, url, table);
    std::vector<std::string> ids, paths;
    std::vector<long long> rows, files, bytes;
    for (const PartitionEntry& p : b.m.partitions) {
        std::string path = dfsPath(url, b.db, b.m, table, p.key);
        long long r = 0, size = 0;
        for (const ChunkRef& ch : p.chunks) r += ch.rows, size += directoryBytes(b.dir + "/c" + std::to_string(ch.id));
        ids.push_back(chunkIdOf(path)), paths.push_back(path), rows.push_back(r);
        files.push_back(static_cast<long long>(p.chunks.size() * b.m.columns.size())), bytes.push_back(size);
    }
    return Util::createTable({"chunkID", "chunkPath", "rows", "fileCount", "size"},
                             {stringColumn(ids), stringColumn(paths), longColumn(rows), longColumn(files), longColumn(bytes)});
}

const PartitionEntry& onePartition(const Call& c, const std::string& url, const BackupTable& b, const std::string& table,
                                   const std::string& path) {
    std::vector<const PartitionEntry*> parts = selectPartitions(url, b, table, path);
    if (parts.size() != 1)
        throw RuntimeException(std::string(c.name) + ": the backup of " + table + " holds " +
                               std::to_string(parts.size()) + " partitions matching " + path + "; name exactly one.");
    return *parts[0];
}

// getBackupMeta(backupDir, dbPath, partition, tableName)
ConstantSP getBackupMetaFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string path = textArg(c[2], c.name, "partition");
    std::string table = tableNameArg(c, 3, "tableName");
    BackupTable b = openBackupTable(c, dir, url, table);
    const PartitionEntry& p = onePartition(c, url, b, table, path);
    std::vector<std::string> typeNames;
    for (int t : b.m.types) typeNames.push_back(Util::getDataTypeString(Util::unpackTypeCode(t)));
    ObjectPtr<Table> schema = Util::createTable({"name", "typeString"}, {stringColumn(b.m.columns), stringColumn(typeNames)});
    long long rows = 0;
    for (const ChunkRef& ch : p.chunks) rows += ch.rows;
    std::string full = dfsPath(url, b.db, b.m, table, p.key);
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("schema"), schema);
    d->set(new String("dfsPath"), new String(full));
    d->set(new String("chunkID"), new String(chunkIdOf(full)));
    d->set(new String("rows"), builtin::longScalar(rows));
    d->set(new String("tableName"), new String(table));
    return d;
}

// loadBackup(backupDir, dbPath, partition, tableName): the partition's rows, checked first.
ConstantSP loadBackupFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::string url = databaseUrl(c[1], c.name, "dbPath");
    std::string path = textArg(c[2], c.name, "partition");
    std::string table = tableNameArg(c, 3, "tableName");
    BackupTable b = openBackupTable(c, dir, url, table);
    const PartitionEntry& p = onePartition(c, url, b, table, path);
    checkPartitions(c, url, b, {&p});
    return Util::createTable(b.m.columns, readPartition(b.dir, b.m, p));
}

// getBackupStatus([userName]): the backups and restores of this process.
ConstantSP getBackupStatusFn(Call& c) {
    std::string user = c.size() > 0 && !isVoidArg(c[0]) ? textArg(c[0], c.name, "userName") : std::string();
    std::lock_guard<qrn::Mutex> lock(tasksLock());
    std::vector<std::string> users, types, dbs, tables, statuses, errors;
    std::vector<long long> parts, done, percent, starts, ends;
    for (const Task& t : taskList()) {
        if (!user.empty() && t.user != user) continue;
        users.push_back(t.user), types.push_back(t.type), dbs.push_back(t.db), tables.push_back(t.table);
        parts.push_back(t.parts), done.push_back(t.done);
        percent.push_back(t.status == "success" ? 100 : t.parts ? t.done * 100 / t.parts : 0);
        starts.push_back(t.start), ends.push_back(t.end), statuses.push_back(t.status), errors.push_back(t.error);
    }
    auto stamps = [](const std::vector<long long>& v) {
        VectorSP col = Util::createVector(DT_TIMESTAMP, static_cast<INDEX>(v.size()));
        for (size_t i = 0; i < v.size(); ++i) col->setLong(static_cast<INDEX>(i), v[i] ? v[i] : LLONG_MIN);
        return col;
    };
    return Util::createTable({"userName", "type", "dbName", "tableName", "partitionNum", "completed", "percentComplete",
                              "startTime", "endTime", "status", "errorMessage"},
                             {stringColumn(users), stringColumn(types), stringColumn(dbs), stringColumn(tables),
                              longColumn(parts), longColumn(done), longColumn(percent), stamps(starts), stamps(ends),
                              stringColumn(statuses), stringColumn(errors)});
}

// migrate(backupDir, [backupDBPath], [backupTableName], [newDBPath], [newTableName]):
// restores every database of the backup directory, one database, or one table.
ConstantSP migrateFn(Call& c) {
    std::string dir = backupDirArg(c, 0);
    std::vector<std::pair<std::string, std::string>> work;  // url, table
    std::string newDb = c.size() > 3 && !isVoidArg(c[3]) ? databaseUrl(c[3], c.name, "newDBPath") : std::string();
    std::string newTable = c.size() > 4 && !isVoidArg(c[4]) ? tableNameArg(c, 4, "newTableName") : std::string();
    std::error_code ec;
    if (c.size() > 1 && !isVoidArg(c[1])) {
        std::string url = databaseUrl(c[1], c.name, "backupDBPath");
        std::string table = c.size() > 2 && !isVoidArg(c[2]) ? tableNameArg(c, 2, "backupTableName") : std::string();
        std::string root = requireBackup(c, dir, url);
        if (!table.empty()) work.push_back({url, table});
        else
            for (const std::string& t : backedUpTables(root)) work.push_back({url, t});
    } else {
        if (!newDb.empty() || !newTable.empty()) c.fail("newDBPath and newTableName need backupDBPath");
        std::vector<std::string> names;  // each backup's folder below dir
        files::walkTree(dir, [&](const std::string& path, const files::FolderEntry& e) {
            size_t below = dir.size() + 1, end = path.size() - e.name.size();
            if (e.name == "database.meta" && end > below + 1) names.push_back(path.substr(below, end - 1 - below));
        });
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            if (name.find("/.") != std::string::npos || name[0] == '.') continue;
            std::string root = dir + "/" + name;
            settleBackup(root);
            for (const std::string& t : backedUpTables(root)) work.push_back({"dfs://" + name, t});
        }
    }
    std::vector<std::string> dbs, tables, errors;
    VectorSP ok = Util::createVector(DT_BOOL, 0, static_cast<INDEX>(work.size()));
    for (const auto& [url, table] : work) {
        std::string target = newDb.empty() ? url : newDb;
        std::string name = newTable.empty() ? table : newTable;
        std::string error;
        TaskScope task(c.heap, "restore", url, table);
        try {
            restoreTableInto(c, backupRoot(dir, url), url, table, target, name);
            task.succeeded();
        } catch (const std::exception& e) {
            error = errorText(e);
            task.failed(error);
        }
        dbs.push_back(target), tables.push_back(name), errors.push_back(error);
        ok->append(new Bool(error.empty()));
    }
    return Util::createTable({"dbName", "tableName", "success", "errorMsg"},
                             {stringColumn(dbs), stringColumn(tables), ok, stringColumn(errors)});
}

// backupSettings(fileName, [userPermission], [functionView]): the node's
// users; this node has the one user "admin", no permissions and no views.
ConstantSP backupSettingsFn(Call& c) {
    std::string file = textArg(c[0], c.name, "fileName");
    if (file.empty()) c.fail("fileName must name a file");
    checkFileAccess(c.heap, file, c.name);
    bool users = c.size() < 2 || isVoidArg(c[1]) || c[1]->getBool();
    std::vector<std::string> saved;
    if (users) saved.push_back(userOf(c.heap));
    std::string out = "pellan-settings 1\n";
    for (const std::string& u : saved) out += "user\t" + u + "\n";
    out += "end\n";
    std::error_code ec;
    if (fs::path(file).has_parent_path()) fs::create_directories(fs::path(file).parent_path(), ec);
    writeFileDurably(file, out);
    return stringColumn(saved);
}

}  // namespace

const Family backupFunctions{{
    fn<"backup", &backupFn>(2, 4, Kind::System, "backup(backupDir, dbPathOrSqlObj, [force], [parallel])"),
    fn<"backupDB", &backupDBFn>(2, 2, Kind::System, "backupDB(backupDir, dbPath)"),
    fn<"backupTable", &backupTableFn>(3, 3, Kind::System, "backupTable(backupDir, dbPath, tableName)"),
    fn<"backupSettings", &backupSettingsFn>(1, 3, Kind::System, "backupSettings(fileName, [userPermission], [functionView])"),
    fn<"restore", &restoreFn>(4, 6, Kind::System, "restore(backupDir, dbPath, tableName, partition, [force], [outputTable])"),
    fn<"restoreDB", &restoreDBFn>(2, 3, Kind::System, "restoreDB(backupDir, dbPath, [newDBPath])"),
    fn<"restoreTable", &restoreTableFn>(3, 5, Kind::System,
                                        "restoreTable(backupDir, dbPath, tableName, [newDBPath], [newTableName])"),
    fn<"checkBackup", &checkBackupFn>(2, 3, Kind::System, "checkBackup(backupDir, dbPath, [tableName])"),
    fn<"getBackupList", &getBackupListFn>(3, 3, Kind::System, "getBackupList(backupDir, dbPath, tableName)"),
    fn<"getBackupMeta", &getBackupMetaFn>(4, 4, Kind::System, "getBackupMeta(backupDir, dbPath, partition, tableName)"),
    fn<"loadBackup", &loadBackupFn>(4, 4, Kind::System, "loadBackup(backupDir, dbPath, partition, tableName)"),
    fn<"getBackupStatus", &getBackupStatusFn>(0, 1, Kind::System, "getBackupStatus([userName])"),
    fn<"migrate", &migrateFn>(1, 5, Kind::System,
                              "migrate(backupDir, [backupDBPath], [backupTableName], [newDBPath], [newTableName])"),
}};

}  // namespace qrn::dfs
