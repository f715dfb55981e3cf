// Files of the partitioned databases: locations, durable writes, database
// metadata and table manifests.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "Concurrent.h"
#include "AnyVector.h"
#include "DerevoDOLib.h"
#include "DfsInternal.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "../util/Folders.h"
#include "../util/WholeFiles.h"

namespace qrn {

SystemHandle::SystemHandle(std::string path, SmartPointer<Domain> domain)
    : Constant(DF_SCALAR, DT_HANDLE, SYSTEM), path_(std::move(path)), domain_(std::move(domain)) {}

SystemHandle::~SystemHandle() = default;

// An empty path prints as "DB[]"; a path "/x" prints as "DB[/x]".
std::string SystemHandle::getString() const { return path_.empty() ? "DB[]" : "DB[" + path_ + "]"; }

namespace dfs {

namespace fs = std::filesystem;

namespace {

// The message ends with the text of the current errno. Callers that close or unlink before
// throwing save errno first and restore it, so the message names the first failure and not the
// cleanup.
[[noreturn]] void ioError(const std::string& what, const std::string& path) {
    throw IOException(what + " " + path + ": " + std::strerror(errno));
}

// The capacity is reserved for items.size() up front. strings() below turns such a vector back
// into std::strings in the same order.
ConstantSP stringVector(const std::vector<std::string>& items) {
    VectorSP v = Util::createVector(DT_STRING, 0, static_cast<INDEX>(items.size()));
    for (const std::string& s : items) v->append(new String(s));
    return v;
}

std::vector<std::string> strings(const ConstantSP& v) {
    std::vector<std::string> out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

// Encodes a domain as a three-item tuple: [partition type, schema, engine type]. For a composite
// domain the schema slot holds an any-vector with each level encoded the same way, recursively.
// domainOf reads exactly this layout back.
ConstantSP domainValue(const Domain& d) {
    std::vector<ConstantSP> items{new Int(d.getPartitionType())};
    if (d.getPartitionType() == PARTITION_COMPO) {
        std::vector<ConstantSP> levels;
        for (const SmartPointer<Domain>& l : d.levels) levels.push_back(domainValue(*l));
        items.push_back(new AnyVector(levels, true));
    } else {
        items.push_back(d.getPartitionSchema());
    }
    items.push_back(new Int(d.getEngineType()));
    return new AnyVector(items, true);
}

// For a composite domain the vector of encoded levels is itself passed as the schema. Each level
// is then decoded recursively into levels, in stored order.
SmartPointer<Domain> domainOf(const ConstantSP& v) {
    int type = v->get(0)->getInt();
    SmartPointer<Domain> d(new Domain(type, v->get(1), v->get(2)->getInt()));
    if (type == PARTITION_COMPO) {
        ConstantSP levels = v->get(1);
        for (INDEX i = 0; i < levels->size(); ++i) d->levels.push_back(domainOf(levels->get(i)));
    }
    return d;
}

// Every item gets a tab in front, so an empty list gives "" and ["a","b"] gives "\ta\tb".
// writeManifest appends this right after a tag such as "sort", which fieldsAfterFirst strips again
// when reading.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& s : items) out += "\t" + s;
    return out;
}

// Drops the leading tag: "sort\ta\tb" gives ["a","b"].
std::vector<std::string> fieldsAfterFirst(const std::string& line) {
    std::vector<std::string> f = Util::split(line, '\t');
    if (!f.empty()) f.erase(f.begin());
    return f;
}

}  // namespace

// Uses the dynamic "dataDir" setting only when it is a non-empty scalar; otherwise falls back to
// HOME_DIR + "/data".
std::string dataDirectory() {
    ConstantSP configured = DerevoDOLib::getDynamicConfig("dataDir");
    if (!configured.isNull() && configured->isScalar() && !configured->getString().empty()) return configured->getString();
    return Util::HOME_DIR + "/data";
}

std::string databaseDirectory(const std::string& url) {
    const std::string prefix = "dfs://";
    if (url.compare(0, prefix.size(), prefix) != 0 || url.size() == prefix.size())
        throw RuntimeException("The database path " + url + " must start with dfs:// and name a database.");
    std::string name = url.substr(prefix.size());
    for (const std::string& part : Util::split(name, '/'))
        if (part.empty() || part == "." || part == "..")
            throw RuntimeException("The database path " + url + " is not a valid database name.");
    return dataDirectory() + "/dfs/" + name;
}

std::string marshalValue(const ConstantSP& value) { return Util::marshall(value)->getString(); }

// Running out of memory is passed on as MemoryException rather than reported as a corrupt file.
// Any other decoding failure names the file as corrupt.
ConstantSP unmarshalValue(const std::string& bytes, const std::string& what) {
    try {
        return Util::unmarshall(bytes.data(), static_cast<int>(bytes.size()));
    } catch (const MemoryException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw MemoryException();
    } catch (const std::exception& e) {
        throw IOException("The file " + what + " is corrupt: " + errorText(e));
    }
}

void syncDirectory(const std::string& dir) { files::syncDirectory(dir); }

// Counts the calls in this process and kills it with SIGKILL on the call whose number matches
// PELLAN_KILL_AT_STEP. This lets a test stop the process between any two steps of a durable write
// or publish. When the variable is unset or empty it returns before counting.
void crashPoint() {
    // Read at every point: a test sets it in a forked child of a process that already passed some.
    const char* at = std::getenv("PELLAN_KILL_AT_STEP");
    if (at == nullptr || *at == '\0') return;
    static std::atomic<long long> passed{0};
    if (++passed == std::atoll(at)) ::kill(::getpid(), SIGKILL);
}

namespace {

// Paired with the pid, this counter keeps aside names from two publishes in the same process
// apart.
std::atomic<long long> asideCounter{0};

// The pid of a name .<what>_<pid>_<n>, or 0 when the name is not of that form.
long long leftoverPid(const std::string& name) {
    if (name.size() < 2 || name[0] != '.') return 0;
    size_t last = name.rfind('_');
    if (last == std::string::npos || last == 0) return 0;
    size_t before = name.rfind('_', last - 1);
    if (before == std::string::npos) return 0;
    std::string pid = name.substr(before + 1, last - before - 1), n = name.substr(last + 1);
    auto digits = [](const std::string& t) { return !t.empty() && std::all_of(t.begin(), t.end(), ::isdigit); };
    if (!digits(pid) || !digits(n) || pid.size() > 9) return 0;
    return std::atoll(pid.c_str());
}

// Only ESRCH counts as gone. EPERM means the process exists but belongs to someone else, so it is
// treated as alive. A pid of 0 is never gone.
bool processGone(long long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// The name of the directory whose old copy an aside name ".old_<name>_<pid>_<n>" holds.
std::string asideOf(const std::string& name) {
    if (name.rfind(".old_", 0) != 0 || leftoverPid(name) == 0) return std::string();
    size_t last = name.rfind('_');
    size_t before = name.rfind('_', last - 1);
    return before > 5 ? name.substr(5, before - 5) : std::string();
}

// The lock sits beside its aside under the aside's name plus this suffix, e.g. ".old_t_12_3.lock".
const char* const kAsideLock = ".lock";

// The asides this process has out. flock keeps other processes off them; this
// keeps other threads off them where locks are per process (NFS's emulation).
qrn::Mutex asidesOutMutex;
// These are aside paths, inserted only after their flock is held and erased before the lock file
// is unlinked.
std::set<std::string> asidesOut;

// A publisher holds the lock file of its aside from before the old copy moves
// there until it is gone again, so a lock anyone can take means the owner
// died: a pid says nothing once it is reused, or seen from another pid
// namespace or host.
bool asideAbandoned(const std::string& aside) {
    {
        std::lock_guard<qrn::Mutex> guard(asidesOutMutex);
        if (asidesOut.count(aside)) return false;
    }
    int fd = ::open((aside + kAsideLock).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) return false;
        // No lock: put aside by an older build, which took none. One with this process's pid
        // is a dead one's (a container's first process has the same pid at every start).
        long long pid = leftoverPid(fs::path(aside).filename().string());
        return pid == static_cast<long long>(::getpid()) || processGone(pid);
    }
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

// ".old_t_12_3.lock" qualifies; a bare ".lock" or "t.lock" does not, since the rest must be an
// aside name.
bool isAsideLock(const std::string& name) {
    size_t n = std::strlen(kAsideLock);
    return name.size() > n && name.compare(name.size() - n, n, kAsideLock) == 0 &&
           !asideOf(name.substr(0, name.size() - n)).empty();
}

// Holds the lock of an aside for a publish.
class AsideHold {
public:
    // Blocks until the exclusive lock is held, retrying when a signal interrupts the wait. The
    // aside is registered in asidesOut only after that. If locking fails, release() runs before
    // the throw, so no lock file is left behind.
    explicit AsideHold(std::string aside) : aside_(std::move(aside)) {
        std::string lock = aside_ + kAsideLock;
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) ioError("Cannot create the lock", lock);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            release();
            errno = saved;
            ioError("Cannot lock", lock);
        }
        std::lock_guard<qrn::Mutex> guard(asidesOutMutex);
        asidesOut.insert(aside_);
    }
    ~AsideHold() { release(); }
    AsideHold(const AsideHold&) = delete;
    AsideHold& operator=(const AsideHold&) = delete;

private:
    // Deregisters first, then unlinks the lock file while still holding it, and only then closes
    // the descriptor that carries the flock. Setting fd_ to -1 makes a second call, such as the
    // destructor's after a failed constructor, do nothing.
    void release() {
        if (fd_ < 0) return;
        {
            std::lock_guard<qrn::Mutex> guard(asidesOutMutex);
            asidesOut.erase(aside_);
        }
        ::unlink((aside_ + kAsideLock).c_str());
        ::close(fd_);
        fd_ = -1;
    }
    std::string aside_;
    int fd_ = -1;
};

// Tests drive the path of file systems that cannot exchange two names.
bool exchangeForcedOff() {
    // Any non-empty value other than "0" turns the exchange off.
    const char* off = std::getenv("PELLAN_NO_RENAME_EXCHANGE");
    return off != nullptr && *off != '\0' && std::strcmp(off, "0") != 0;
}

}  // namespace

// Afterwards staged always names the old copy and target the new one, on both paths. Both names
// must exist, since the exchange and the first fallback rename each need them. Setting errno to
// EINVAL when the exchange is forced off sends control into the fallback below. Real renameat2
// errors other than "not supported" throw.
void exchangeDirectory(const std::string& staged, const std::string& target) {
    fs::path t(target);
    std::string parent = t.parent_path().string();
    crashPoint();
    if (exchangeForcedOff()) {
        errno = EINVAL;
    } else if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        syncDirectory(parent);
        crashPoint();
        return;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) ioError("Cannot replace", target);
    // No exchange here: the old copy goes aside under a name settleDirectory recognises.
    std::string aside = (t.parent_path() / (".old_" + t.filename().string() + "_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(asideCounter++)))
                            .string();
    // The lock is held before the old copy moves aside. Until the hold ends, asideAbandoned in any
    // process reports the aside as live, so settleDirectory will not move it back under a running
    // publish.
    AsideHold hold(aside);
    if (::rename(target.c_str(), aside.c_str()) != 0) ioError("Cannot replace", target);
    crashPoint();
    // If publishing fails, the old copy is renamed back to target so the name is not left empty. A
    // crash between the two renames instead leaves target missing with an abandoned aside, which
    // settleDirectory puts back.
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        int saved = errno;
        ::rename(aside.c_str(), target.c_str());
        errno = saved;
        ioError("Cannot publish", target);
    }
    crashPoint();
    // The old copy ends at the staged name, the same state the exchange leaves, so callers clean
    // up staged the same way on either path.
    if (::rename(aside.c_str(), staged.c_str()) != 0) ioError("Cannot replace", target);
    syncDirectory(parent);
    crashPoint();
}

// Acts only when target is missing and its parent exists. It renames back the first abandoned
// aside directory made for that name and then syncs the parent. Returns true only when a directory
// was put back. The stale lock is removed only after the rename is durable.
bool settleDirectory(const std::string& target) {
    fs::path t(target);
    std::error_code ec;
    if (fs::exists(t, ec) || !fs::is_directory(t.parent_path(), ec)) return false;
    std::string name = t.filename().string(), parent = t.parent_path().string();
    for (const files::FolderEntry& entry : files::listFolder(parent)) {
        std::string path = parent + "/" + entry.name;
        if (asideOf(entry.name) != name || !entry.isFolder() || !asideAbandoned(path)) continue;
        if (::rename(path.c_str(), target.c_str()) != 0) return false;
        syncDirectory(parent);
        ::unlink((path + kAsideLock).c_str());
        return true;
    }
    return false;
}

// Names that are neither asides nor ".<what>_<pid>_<n>" give pid 0. processGone(0) is false, so
// ordinary entries are never picked up. Leftovers of removeDirectory (".removing_...") qualify
// once their pid is gone.
void removeStaleLeftovers(const std::string& dir) {
    std::error_code ec;
    std::vector<fs::path> stale, locks;
    for (const files::FolderEntry& entry : files::listFolder(dir)) {
        const std::string& name = entry.name;
        fs::path path = fs::path(dir) / name;
        if (isAsideLock(name))
            locks.push_back(path);
        else if (!asideOf(name).empty() ? asideAbandoned(path.string()) : processGone(leftoverPid(name)))
            stale.push_back(path);
    }
    // Stale entries are collected before any is touched, since settling or removing changes the
    // folder being listed.
    for (const fs::path& p : stale) {
        std::string of = asideOf(p.filename().string());
        // An old copy whose directory is missing is that directory.
        if (!of.empty() && settleDirectory((fs::path(dir) / of).string())) continue;
        if (!fs::exists(p, ec)) continue;
        removeTreeWithChunks(p.string());
        if (!of.empty()) ::unlink((p.string() + kAsideLock).c_str());
    }
    // The lock of a publisher that died before its aside was made, or after it was gone.
    for (const fs::path& lock : locks) {
        std::string aside = lock.string().substr(0, lock.string().size() - std::strlen(kAsideLock));
        if (!fs::exists(aside, ec) && fs::exists(lock, ec) && asideAbandoned(aside)) ::unlink(lock.c_str());
    }
}

// The temp file sits beside path, so the rename stays within one file system. Its pid and counter
// suffix keeps concurrent writers of the same path apart.
void writeFileDurably(const std::string& path, const std::string& bytes) {
    static std::atomic<long long> counter{0};
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) ioError("Cannot create", tmp);
    size_t done = 0;
    // write may store fewer bytes than asked; the loop continues from done until all are written,
    // and retries after EINTR.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int saved = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = saved;
            ioError("Cannot write", tmp);
        }
        done += static_cast<size_t>(n);
    }
    // The data is fsynced before the rename, so the name never points at a file whose content a
    // crash could lose. A close failure counts as well when fsync succeeded.
    int synced = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && synced == 0) synced = errno;
    if (synced != 0) {
        ::unlink(tmp.c_str());
        errno = synced;
        ioError("Cannot sync", tmp);
    }
    crashPoint();
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        ioError("Cannot publish", path);
    }
    crashPoint();
    // Syncing the parent makes the rename itself survive a crash.
    syncDirectory(fs::path(path).parent_path().string());
}

std::string readWholeFile(const std::string& path) { return files::readWhole(path); }

bool readFileIfPresent(const std::string& path, std::string& bytes) { return files::readWholeIfPresent(path, bytes); }

// Chunk links are named 'c' followed by digits only, e.g. "c12"; a bare "c" does not count. Their
// targets, which may lie on other volumes, go first. A link that cannot be read is skipped, and
// the tree, including the links themselves, goes last.
void removeTreeWithChunks(const std::string& dir) {
    std::error_code ec;
    files::walkTree(dir, [&](const std::string& path, const files::FolderEntry& e) {
        bool chunk = e.name.size() > 1 && e.name[0] == 'c' && std::all_of(e.name.begin() + 1, e.name.end(), ::isdigit);
        if (!e.isLink() || !chunk) return;
        fs::path target = fs::read_symlink(path, ec);
        if (!ec) files::removeTree(target.string());
    });
    crashPoint();
    files::removeTree(dir);
}

// ';' and ',' both separate items. Spaces and tabs are trimmed, each item is made absolute against
// the working directory and normalised, and trailing slashes are dropped except for "/". Example:
// "/v1/; /v1 ,/v2" gives ["/v1","/v2"], in first-seen order.
std::vector<std::string> dataVolumes() {
    ConstantSP v = DerevoDOLib::getDynamicConfig("volumes");
    std::vector<std::string> out;
    if (v.isNull() || !v->isScalar()) return out;
    std::string text = v->getString();
    for (char& ch : text)
        if (ch == ';') ch = ',';
    for (std::string item : Util::split(text, ',')) {
        item.erase(0, item.find_first_not_of(" \t"));
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item.empty()) continue;
        item = fs::absolute(item).lexically_normal().string();
        while (item.size() > 1 && item.back() == '/') item.pop_back();
        if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
    }
    return out;
}

// Gives "c<id>_<pid>_<epoch>_<n>". The pid, time and counter keep names unique across processes
// and restarts that share a volume, even for the same chunk id.
std::string volumeChunkName(long long id) {
    static std::atomic<long long> counter{0};
    return "c" + std::to_string(id) + "_" + std::to_string(::getpid()) + "_" + std::to_string(Util::getEpochTime()) +
           "_" + std::to_string(counter++);
}

// Returns the link's target as stored when "c<id>" is a symbolic link to a volume. Otherwise, or
// when the link cannot be read, it returns the in-place path.
std::string chunkLocation(const std::string& tableDir, long long id) {
    fs::path p = fs::path(tableDir) / ("c" + std::to_string(id));
    std::error_code ec;
    if (fs::is_symlink(p, ec)) {
        fs::path target = fs::read_symlink(p, ec);
        if (!ec) return target.string();
    }
    return p.string();
}

// A missing directory is a no-op. The rename to ".removing_<name>_<pid>_<n>" plus the parent sync
// makes the directory vanish from its name in one step, before the slow deletion starts.
void removeDirectory(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return;
    static std::atomic<long long> counter{0};
    fs::path p(dir);
    fs::path aside = p.parent_path() / (".removing_" + p.filename().string() + "_" + std::to_string(::getpid()) + "_" +
                                       std::to_string(counter++));
    fs::rename(p, aside, ec);
    if (ec) throw IOException("Cannot remove " + dir + ": " + ec.message());
    syncDirectory(p.parent_path().string());
    // Gone from its name: what stays aside is a leftover the next sweep of the folder takes.
    removeTreeWithChunksIfCan(aside.string());
}

// Swallows every failure; whatever stays behind under the aside name is removed by a later
// removeStaleLeftovers.
void removeTreeWithChunksIfCan(const std::string& dir) noexcept {
    try {
        removeTreeWithChunks(dir);
    } catch (...) {
    }
}

// Throws only when a manifest exists and some chunk in it has rows. A folder without a manifest,
// or with only empty chunks, lets the table name be reused.
void refuseUnlistedRows(const std::string& url, const std::string& table) {
    std::string dir = tableDirectory(url, table);
    std::error_code ec;
    if (!fs::exists(dir + "/manifest", ec)) return;
    for (const PartitionEntry& p : readManifest(dir).partitions)
        for (const ChunkRef& c : p.chunks)
            if (c.rows > 0)
                throw RuntimeException("The folder " + dir + " holds rows of a table that database " + url +
                                       " does not list; move it away before using the name " + table + ".");
}

// A shared lock opens read-only first, so lock files it may not write still work, and creates the
// file only when it is missing. An exclusive lock always opens for writing and creates. The early
// return leaves fd_ negative, meaning no lock is held. The wait retries after EINTR.
FileLock::FileLock(const std::string& path, Mode mode) {
    if (mode == Shared) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0 && errno == ENOENT) fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // No lock file and no right to make one: no writer has taken it yet, and writers publish by
        // rename, so the reader sees a whole file without it.
        if (fd_ < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ENOENT)) return;
    } else {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd_ < 0) ioError("Cannot open the lock", path);
    while (::flock(fd_, mode == Shared ? LOCK_SH : LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        int saved = errno;
        ::close(fd_);
        errno = saved;
        ioError("Cannot lock", path);
    }
}

// Closing the descriptor releases the flock.
FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

// ---------------------------------------------------------------- databases

namespace {

// The database's metadata file, its directory put back first when a restore died while exchanging it.
std::string databaseFile(const std::string& url) {
    std::string dir = databaseDirectory(url);
    std::error_code ec;
    if (!fs::exists(dir, ec)) settleDirectory(dir);
    return dir + "/database.meta";
}

}  // namespace

// A database exists exactly when its database.meta does. The folder alone does not count.
bool databaseExists(const std::string& url) {
    std::error_code ec;
    return fs::exists(databaseFile(url), ec);
}

namespace {

const std::string DFS_PREFIX = "dfs://";

// A folder holding a database's metadata, in it or below (symbolic links are not followed).
bool holdsDatabase(const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir / "database.meta", ec)) return true;
    for (const files::FolderEntry& entry : files::listFolder(dir.string()))
        if (entry.isFolder() && holdsDatabase(dir / entry.name)) return true;
    return false;
}

// The first database stored below dir, as its url ("" for none).
std::string firstDatabaseBelow(const fs::path& dir, const std::string& url) {
    std::error_code ec;
    std::vector<std::string> names;
    for (const files::FolderEntry& entry : files::listFolder(dir.string()))
        if (entry.isFolder()) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        if (name.empty() || name[0] == '.') continue;
        if (fs::exists(dir / name / "database.meta", ec)) return url + "/" + name;
        if (std::string below = firstDatabaseBelow(dir / name, url + "/" + name); !below.empty()) return below;
    }
    return "";
}

// Removes what dir holds but the folders of databases stored below it.
void removeAroundDatabases(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const files::FolderEntry& entry : files::listFolder(dir.string())) entries.push_back(dir / entry.name);
    for (const fs::path& p : entries) {
        if (fs::is_directory(p, ec) && !fs::is_symlink(p, ec) && holdsDatabase(p)) {
            if (!fs::exists(p / "database.meta", ec)) removeAroundDatabases(p);
        } else if (fs::is_directory(p, ec) && !fs::is_symlink(p, ec)) {
            removeDirectory(p.string());
        } else {
            fs::remove(p, ec);
        }
    }
}

}  // namespace

std::string enclosingDatabase(const std::string& url) {
    databaseDirectory(url);  // checks the form
    for (size_t slash = url.rfind('/'); slash != std::string::npos && slash > DFS_PREFIX.size();
         slash = url.rfind('/', slash - 1)) {
        std::string outer = url.substr(0, slash);
        if (outer.size() <= DFS_PREFIX.size()) break;
        if (databaseExists(outer)) return outer;
    }
    return "";
}

// Returns "" when the url's folder does not exist yet.
std::string databaseInside(const std::string& url) {
    std::error_code ec;
    fs::path dir = databaseDirectory(url);
    if (!fs::is_directory(dir, ec)) return "";
    return firstDatabaseBelow(dir, url);
}

// Refuses nesting in both directions, so no folder ever holds both a database and a database
// inside it.
void refuseSharedDatabaseFolder(const std::string& url) {
    if (std::string outer = enclosingDatabase(url); !outer.empty())
        throw RuntimeException("The database " + url + " would be stored inside the folder of database " + outer +
                               ", where its tables are kept: give it a path outside " + outer + ".");
    if (std::string inner = databaseInside(url); !inner.empty())
        throw RuntimeException("The database " + url + " would hold the folder of database " + inner +
                               ": give it a path that does not enclose " + inner + ".");
}

// Reports either the table's folder itself or the first database below it as the one it would
// share with.
void refuseTableOverDatabase(const std::string& url, const std::string& table) {
    std::error_code ec;
    fs::path dir = tableDirectory(url, table);
    if (!fs::is_directory(dir, ec) || !holdsDatabase(dir)) return;
    std::string inner = fs::exists(dir / "database.meta", ec) ? url + "/" + table
                                                               : firstDatabaseBelow(dir, url + "/" + table);
    throw RuntimeException("The table " + table + " of database " + url + " would share its folder with database " +
                           inner + ": give the table another name.");
}

void removeDatabaseDirectory(const std::string& url) {
    std::string dir = databaseDirectory(url);
    std::error_code ec;
    // A folder an older build let a database share with a table of the database around it: that table's
    // files stay, only this database's own go.
    if (std::string outer = enclosingDatabase(url); !outer.empty()) {
        std::string rel = url.substr(outer.size() + 1);
        std::string first = rel.substr(0, rel.find('/'));
        std::vector<std::string> around = readDatabase(outer).tables;
        if (std::find(around.begin(), around.end(), first) != around.end()) {
            DatabaseMeta own = readDatabase(url);
            fs::remove(fs::path(dir) / "database.meta", ec);
            if (ec) throw IOException("Cannot remove " + dir + "/database.meta: " + ec.message());
            syncDirectory(dir);
            for (const std::string& t : own.tables) removeDirectory(tableDirectory(url, t));
            fs::remove(fs::path(dir) / "admin.meta", ec);
            return;
        }
    }
    // Only direct subfolders are checked here; holdsDatabase looks deeper into each.
    bool nested = false;
    for (const files::FolderEntry& entry : files::listFolder(dir))
        if (entry.isFolder() && holdsDatabase(fs::path(dir) / entry.name)) nested = true;
    if (!nested) return removeDirectory(dir);
    // The metadata first: a crash then leaves no half database, only files to remove.
    fs::remove(fs::path(dir) / "database.meta", ec);
    if (ec) throw IOException("Cannot remove " + dir + "/database.meta: " + ec.message());
    syncDirectory(dir);
    removeAroundDatabases(dir);
}

// A missing database throws RuntimeException. A corrupt file throws IOException through
// unmarshalValue.
DatabaseMeta readDatabase(const std::string& url) {
    std::string file = databaseFile(url);
    std::error_code ec;
    if (!fs::exists(file, ec)) throw RuntimeException("The database " + url + " does not exist.");
    return readDatabaseFile(file);
}

// Reads the tuple [domain, atomic, tables] in the order writeDatabaseFile writes it.
DatabaseMeta readDatabaseFile(const std::string& file) {
    ConstantSP v = unmarshalValue(readWholeFile(file), file);
    DatabaseMeta meta;
    meta.domain = domainOf(v->get(0));
    meta.atomic = v->get(1)->getString();
    meta.tables = strings(v->get(2));
    return meta;
}

// Creates any missing parent folders, then replaces the metadata durably, so readers see either
// the old file or the new one.
void writeDatabase(const std::string& url, const DatabaseMeta& meta) {
    std::string dir = databaseDirectory(url);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw IOException("Cannot create " + dir + ": " + ec.message());
    writeDatabaseFile(dir + "/database.meta", meta);
}

void writeDatabaseFile(const std::string& file, const DatabaseMeta& meta) {
    std::vector<ConstantSP> items{domainValue(*meta.domain), new String(meta.atomic), stringVector(meta.tables)};
    writeFileDurably(file, marshalValue(new AnyVector(items, true)));
}

// The user count rises under guard_ before blocking on the entry's mutex. That way the last
// holder's destructor cannot erase an entry a waiter is about to lock. Each entry lives in its own
// allocation, so entry_ stays valid while other names are added or erased. Waiting happens outside
// guard_, so one busy name does not stall the others.
NamedLocks::Hold::Hold(NamedLocks& locks, std::string name) : locks_(locks), name_(std::move(name)) {
    {
        std::lock_guard<qrn::Mutex> guard(locks_.guard_);
        auto& e = locks_.entries_[name_];
        if (!e) e = std::make_unique<Entry>();
        ++e->users;
        entry_ = e.get();
    }
    entry_->mutex.lock();
}

// Unlocks before dropping the count; the last user of a name erases its entry.
NamedLocks::Hold::~Hold() {
    entry_->mutex.unlock();
    std::lock_guard<qrn::Mutex> guard(locks_.guard_);
    if (--entry_->users == 0) locks_.entries_.erase(name_);
}

// Counts names currently held or waited on, not names ever used.
size_t NamedLocks::size() const {
    std::lock_guard<qrn::Mutex> guard(guard_);
    return entries_.size();
}

// Database and table names live in separate registries, so equal names in the two never exclude
// each other.
NamedLocks& databaseLocks() {
    static NamedLocks locks;
    return locks;
}

NamedLocks& tableLocks() {
    static NamedLocks locks;
    return locks;
}

// Keyed by databaseDirectory's result, which also rejects a malformed url before any lock is
// taken.
DatabaseLock::DatabaseLock(const std::string& url) : Hold(databaseLocks(), databaseDirectory(url)) {}

// ---------------------------------------------------------------- manifests

int TableManifest::columnIndex(const std::string& name) const {
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == name) return static_cast<int>(i);
    return -1;
}

// Sums the row counts stored in the manifest; no chunk file is read.
INDEX TableManifest::rows() const {
    INDEX n = 0;
    for (const PartitionEntry& p : partitions)
        for (const ChunkRef& c : p.chunks) n += c.rows;
    return n;
}

// The table name is joined as given, without the checks databaseDirectory applies to the url.
std::string tableDirectory(const std::string& url, const std::string& table) {
    return databaseDirectory(url) + "/" + table;
}

// Expected format: the line "pellan-table 1", then tab-separated tagged lines, then "end". For
// example, "part\tk1\t3:100\t5:20" gives key "k1" with chunk 3 of 100 rows and chunk 5 of 20. An
// unknown tag throws.
TableManifest readManifest(const std::string& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) settleDirectory(dir);
    std::string text = readWholeFile(dir + "/manifest");
    TableManifest m;
    std::istringstream in(text);
    std::string line;
    // A line the stream has no memory for ends the reading with its bad bit, not an exception: the
    // partitions read so far are not the manifest.
    auto whole = [&] {
        if (in.bad()) throw MemoryException();
    };
    if (!std::getline(in, line) || line != "pellan-table 1") {
        whole();
        throw IOException("The manifest of " + dir + " is corrupt.");
    }
    while (std::getline(in, line)) {
        std::vector<std::string> f = fieldsAfterFirst(line);
        std::string tag = line.substr(0, line.find('\t'));
        if (tag == "kind") {
            m.dimension = !f.empty() && f[0] == "D";
        } else if (tag == "columns") {
            for (size_t i = 0; i + 1 < f.size(); i += 2) m.columns.push_back(f[i]), m.types.push_back(std::stoi(f[i + 1]));
        } else if (tag == "partition") {
            m.partitionColumns = f;
        } else if (tag == "sort") {
            m.sortColumns = f;
        } else if (tag == "primary") {
            m.primaryKey = f;
        } else if (tag == "keep") {
            m.keepDuplicates = f.empty() ? "ALL" : f[0];
        } else if (tag == "next") {
            m.nextChunk = f.empty() ? 1 : std::stoll(f[0]);
        } else if (tag == "part") {
            PartitionEntry p;
            // A "part" line without a key is skipped.
            if (f.empty()) continue;
            p.key = f[0];
            for (size_t i = 1; i < f.size(); ++i) {
                size_t colon = f[i].find(':');
                p.chunks.push_back({std::stoll(f[i].substr(0, colon)), static_cast<INDEX>(std::stoll(f[i].substr(colon + 1)))});
            }
            m.partitions.push_back(std::move(p));
        } else if (tag != "end") {
            throw IOException("The manifest of " + dir + " is corrupt.");
        }
    }
    whole();
    // The text must end in "end\n" exactly, so a file cut short after any earlier line is reported
    // as corrupt.
    if (text.size() < 4 || text.compare(text.size() - 4, 4, "end\n") != 0)
        throw IOException("The manifest of " + dir + " is corrupt.");
    return m;
}

// types must have at least as many entries as columns; each type follows its column name as an
// integer.
void writeManifest(const std::string& dir, const TableManifest& m) {
    std::string out = "pellan-table 1\n";
    out += std::string("kind\t") + (m.dimension ? "D" : "P") + "\n";
    out += "columns";
    for (size_t i = 0; i < m.columns.size(); ++i) out += "\t" + m.columns[i] + "\t" + std::to_string(m.types[i]);
    out += "\npartition" + join(m.partitionColumns) + "\nsort" + join(m.sortColumns) + "\nprimary" + join(m.primaryKey);
    out += "\nkeep\t" + m.keepDuplicates + "\nnext\t" + std::to_string(m.nextChunk) + "\n";
    for (const PartitionEntry& p : m.partitions) {
        // Partitions without chunks are not written, so they are gone after the next read.
        if (p.chunks.empty()) continue;
        out += "part\t" + p.key;
        for (const ChunkRef& c : p.chunks) out += "\t" + std::to_string(c.id) + ":" + std::to_string(c.rows);
        out += "\n";
    }
    // "end" is written last, which is what readManifest checks to tell a whole file from a cut
    // one.
    out += "end\n";
    writeFileDurably(dir + "/manifest", out);
}

// Combines inode, modification time and size as "ino:sec:nsec:size", e.g. "12:7:9:80". A rewrite
// by rename brings in a new file, so the string changes even when the size stays the same. Returns
// "" when no manifest can be found, even after settling.
std::string manifestVersion(const std::string& dir) {
    struct stat st {};
    if (::stat((dir + "/manifest").c_str(), &st) != 0 &&
        (!settleDirectory(dir) || ::stat((dir + "/manifest").c_str(), &st) != 0))
        return std::string();
    return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + ":" +
           std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

}  // namespace dfs
}  // namespace qrn
