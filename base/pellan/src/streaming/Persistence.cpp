// The append log of a persisted stream table.
//
// <dir>/<shared name>/schema holds the column names and types; the rows live
// in segment files named by the offset of their first row. Each append is one
// record:
//   magic u32, payload length u32, raw length u32 (0: stored as is),
//   first offset u64, rows u32, CRC32 u32 of the 24 bytes before it and the
//   payload, then the payload: the rows as a marshalled table, LZ4-compressed
//   when compression is on.
// A record counts once it is whole and its CRC matches; reloading cuts the
// log at the first record that is not, which is what a killed writer leaves,
// and refuses a log where whole records follow such a record.
#include "WorkerPool.h"
#include "Persistence.h"

#include <fcntl.h>
#include <pthread.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <set>
#include <thread>
#include <vector>

#include "BinaryScalar.h"
#include "Concurrent.h"
#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "Logger.h"
#include "SerialUtil.h"
#include "Util.h"
#include "../util/Folders.h"
#include "../util/WholeFiles.h"

namespace qrn {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t RECORD_MAGIC = 0x4C52545Au;
constexpr size_t HEADER_SIZE = 28;
constexpr long long SEGMENT_BYTES = 64LL << 20;

std::string persistenceDirectory() {
    ConstantSP dir = DerevoDOLib::getDynamicConfig("persistenceDir");
    return dir.isNull() || dir->isNothing() ? std::string() : dir->getString();
}

template <class T>
void putRaw(std::string& out, T v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof(T));
}
template <class T>
T getRaw(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

std::string schemaText(const Table& t) {
    std::ostringstream s;
    for (int i = 0; i < t.columns(); ++i)
        s << t.getColumnName(i) << '\t' << t.getColumnType(i) << '\t' << t.getColumnExtraParam(i) << '\n';
    return s.str();
}

std::string segmentName(long long first) {
    char name[40];
    std::snprintf(name, sizeof(name), "%020lld.log", first);
    return name;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

struct RecordRef {
    long long first;
    long long rows;
    long long segment;  // first offset of its segment
    long long pos;      // of the header
};

// A record's bytes read back into rows; empty when they don't hold a table.
ObjectPtr<Table> decodeRecord(const char* header, const char* payload) {
    uint32_t length = getRaw<uint32_t>(header + 4), raw = getRaw<uint32_t>(header + 8);
    std::string bytes;
    if (raw == 0) {
        bytes.assign(payload, length);
    } else {
        bytes.resize(raw);
        int n = LZ4_decompress_safe(payload, bytes.data(), static_cast<int>(length), static_cast<int>(raw));
        if (n != static_cast<int>(raw)) return ObjectPtr<Table>();
    }
    ConstantSP value = Util::unmarshall(bytes.data(), static_cast<int>(bytes.size()));
    if (value.isNull() || !value->isTable()) return ObjectPtr<Table>();
    return ObjectPtr<Table>(static_cast<Table*>(value.get()));
}

// A record starts at pos that is whole: its header, its payload and a CRC that matches.
bool wholeRecordAt(const std::string& bytes, size_t pos) {
    if (bytes.size() - pos < HEADER_SIZE) return false;
    const char* h = bytes.data() + pos;
    uint32_t length = getRaw<uint32_t>(h + 4);
    if (getRaw<uint32_t>(h) != RECORD_MAGIC || bytes.size() - pos - HEADER_SIZE < length) return false;
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(h), 24);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(h + HEADER_SIZE), length);
    return static_cast<uint32_t>(crc) == getRaw<uint32_t>(h + 24);
}

// Whether a whole record starts anywhere at or after from.
bool wholeRecordFrom(const std::string& bytes, size_t from) {
    const std::string magic(reinterpret_cast<const char*>(&RECORD_MAGIC), sizeof(RECORD_MAGIC));
    for (size_t at = bytes.find(magic, from); at != std::string::npos; at = bytes.find(magic, at + 1))
        if (wholeRecordAt(bytes, at)) return true;
    return false;
}

// The whole file: a read that fails is an error, never a short log to cut.
std::string fileBytes(const fs::path& path) { return files::readWhole(path.string()); }

// A refusal of the log's files: what could not be done, of which table, where, and the system's reason.
[[noreturn]] void logRefused(const std::string& what, const std::string& table, const std::string& path, int error) {
    throw RuntimeException(what + " of table '" + table + "' at " + path + ": " + std::strerror(error) + ".");
}

// Writes a small file of a log whole, or refuses naming it; a file it made in part goes.
void writeLogFile(const std::string& what, const std::string& table, const fs::path& path, const std::string& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) logRefused(what, table, path.string(), errno);
    size_t done = 0;
    int error = 0;
    while (done < bytes.size() && error == 0) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        ::unlink(path.c_str());
        logRefused(what, table, path.string(), error);
    }
}

// n bytes of a file at pos, or an error naming it.
void readAt(int fd, char* into, size_t n, long long pos, const std::string& path) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, into + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) files::cannotRead(path, errno);
        if (got == 0) files::checkWholeRead(path, pos + static_cast<long long>(done), pos + static_cast<long long>(n));
        done += static_cast<size_t>(got);
    }
}

// Every log has an id, written with its first record's segment: a table takes
// a log with rows for its own only by that id.
const char* const kLogIdFile = "id";

std::string logIdIn(const std::string& dir) {
    std::string id;
    if (!files::readWholeIfPresent((fs::path(dir) / kLogIdFile).string(), id)) return std::string();
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
    return id;
}

// Whether a log directory holds any bytes of records.
bool logHoldsRecords(const std::string& dir) {
    for (const files::FolderEntry& entry : files::listFolder(dir)) {
        struct stat st {};
        if (fs::path(entry.name).extension() == ".log" && ::stat((dir + "/" + entry.name).c_str(), &st) == 0 &&
            st.st_size > 0)
            return true;
    }
    return false;
}

// How often a writer that could not write tries again, and how long closing waits for room.
constexpr auto kWriteRetry = std::chrono::milliseconds(200);
constexpr int kCloseAttempts = 10;

}  // namespace

namespace {
// Writers are numbered with the lowest number no live writer holds.
std::mutex writerSlotsMutex;
std::set<int> writerSlots;

int takeWriterSlot() {
    std::lock_guard<std::mutex> guard(writerSlotsMutex);
    int slot = 0;
    while (writerSlots.count(slot)) ++slot;
    writerSlots.insert(slot);
    return slot;
}

void releaseWriterSlot(int slot) {
    std::lock_guard<std::mutex> guard(writerSlotsMutex);
    writerSlots.erase(slot);
}
}  // namespace

class TableLog : public StreamWriter {
public:
    TableLog(std::string dir, const PersistenceSettings& s)
        : dir_(std::move(dir)), settings_(s), writerIndex_(takeWriterSlot()) {}
    ~TableLog() override { close(); }

    // Reads back what the directory holds, cutting a torn tail; answers the
    // rows and the offset of the first of them that should go to memory.
    ObjectPtr<Table> open(const StreamTable& table, long long& first, long long& end);
    void write(const StreamTable& table, const ObjectPtr<Table>& rows, long long first) override;
    ObjectPtr<Table> readBack(long long from, long long maxRows, long long& first) override;
    long long durableEnd() const override { return writtenEnd_.load(); }
    bool writesOnAppend() const override { return !settings_.asynWrite; }
    std::unique_ptr<Pending> prepare(const StreamTable& table, const ObjectPtr<Table>& rows, long long first) override;
    void queue(std::unique_ptr<Pending> record) noexcept override;
    bool unwrite(long long first) noexcept override;
    // Writes what is queued, syncs and stops the writer thread.
    void close();
    // Closed by this process; a log a forked child inherited stays its parent's.
    bool closed() {
        std::lock_guard<std::mutex> guard(queueMutex_);
        return stopping_ && !inherited_;
    }
    // In a child made by fork: the log and its writer thread are the parent's,
    // which writes what was queued. The child writes nothing to it and
    // refuses appends; the locks the writer may have held are made anew.
    void forgetInChild();
    PersistenceInfo info() const;
    const std::string& directory() const { return dir_; }
    // The log's id, read by open() or made for a new log.
    const std::string& id() const { return id_; }

private:
    void appendRecord(const ObjectPtr<Table>& rows, long long first);
    void openSegment(long long first);
    [[noreturn]] void syncFailed(int error);
    void syncNow();
    void writerLoop();
    void dropOldSegments();

    const std::string dir_;
    const PersistenceSettings settings_;
    const int writerIndex_;
    std::string id_;
    std::atomic<bool> slotHeld_{true};
    mutable std::mutex fileMutex_;  // the file, the index, the counters
    int fd_ = -1;
    long long segmentFirst_ = 0;
    long long segmentBytes_ = 0;
    bool torn_ = false;  // a failed record's bytes may follow segmentBytes_
    std::vector<RecordRef> index_;
    long long lastSyncMs_ = 0;
    bool dirty_ = false;
    std::atomic<long long> writtenEnd_{0};
    std::atomic<long long> acceptedEnd_{0};  // queued rows included

    std::mutex queueMutex_;
    std::condition_variable queueCv_;
    // A list, so that a record made ready aside (prepare) joins it without asking for memory.
    std::list<std::pair<ObjectPtr<Table>, long long>> queue_;
    bool stopping_ = false;
    std::thread writer_;
    std::string writerError_;
    bool inherited_ = false;  // set once, in a forked child before it runs anything
};

namespace {

long long nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

struct LogRegistry {
    std::mutex mutex;
    std::vector<std::weak_ptr<TableLog>> logs;
};

LogRegistry& logRegistry() {
    static LogRegistry* r = new LogRegistry();
    return *r;
}

void forgetLogsInChild();
[[maybe_unused]] const int logForkHandler = pthread_atfork(nullptr, nullptr, &forgetLogsInChild);

}  // namespace

ObjectPtr<Table> TableLog::open(const StreamTable& table, long long& first, long long& end) {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) logRefused("Can't create the persisted log", table.getName(), dir_, ec.value());
    std::string schema = schemaText(table);
    fs::path schemaPath = fs::path(dir_) / "schema";
    std::vector<fs::path> segments;
    for (const files::FolderEntry& entry : files::listFolder(dir_))
        if (fs::path(entry.name).extension() == ".log") segments.push_back(fs::path(dir_) / entry.name);
    std::sort(segments.begin(), segments.end());
    std::string old;
    if (files::readWholeIfPresent(schemaPath.string(), old)) {
        if (old != schema)
            throw RuntimeException("The persisted log of table '" + table.getName() +
                                   "' has another schema; it is left untouched.");
    } else if (!segments.empty()) {
        throw RuntimeException("The persisted log of table '" + table.getName() + "' has no schema file.");
    } else {
        writeLogFile("Can't write the schema of the persisted log", table.getName(), schemaPath, schema);
    }
    id_ = logIdIn(dir_);
    if (id_.empty()) {
        id_ = Guid(true).getString();
        writeLogFile("Can't write the id of the persisted log", table.getName(), fs::path(dir_) / kLogIdFile, id_ + "\n");
    }

    std::vector<ObjectPtr<Table>> loaded;
    std::vector<long long> loadedFirst;
    long long expected = -1;
    bool cut = false;
    for (size_t segment = 0; segment < segments.size(); ++segment) {
        const fs::path& path = segments[segment];
        long long segFirst = std::stoll(path.stem().string());
        if (cut) {
            fs::remove(path);
            continue;
        }
        std::string bytes = fileBytes(path);
        size_t pos = 0;
        while (pos < bytes.size()) {
            bool whole = bytes.size() - pos >= HEADER_SIZE;
            const char* h = bytes.data() + pos;
            uint32_t length = whole ? getRaw<uint32_t>(h + 4) : 0;
            whole = whole && getRaw<uint32_t>(h) == RECORD_MAGIC && bytes.size() - pos - HEADER_SIZE >= length;
            if (whole) {
                uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(h), 24);
                crc = crc32(crc, reinterpret_cast<const Bytef*>(h + HEADER_SIZE), length);
                long long recFirst = getRaw<long long>(h + 12);
                whole = static_cast<uint32_t>(crc) == getRaw<uint32_t>(h + 24) &&
                        (expected < 0 || recFirst == expected);
            }
            ObjectPtr<Table> rows;
            if (whole) {
                rows = decodeRecord(h, h + HEADER_SIZE);
                whole = !rows.isNull() && rows->size() == static_cast<INDEX>(getRaw<uint32_t>(h + 20)) &&
                        schemaText(*rows) == schema;
            }
            if (!whole) {
                // A killed writer leaves a torn tail, cut here. Damage with whole
                // records after it (a record that checks but does not fit counts as
                // one) is no torn tail: cutting would lose those rows for good.
                bool recordsFollow = wholeRecordAt(bytes, pos) || wholeRecordFrom(bytes, pos + 1);
                for (size_t later = segment + 1; !recordsFollow && later < segments.size(); ++later)
                    recordsFollow = wholeRecordFrom(fileBytes(segments[later]), 0);
                if (recordsFollow)
                    throw RuntimeException("The persisted log of table '" + table.getName() + "' is damaged at byte " +
                                           std::to_string(pos) + " of " + path.string() +
                                           ", and whole records follow; the log is left untouched.");
                ::truncate(path.c_str(), static_cast<off_t>(pos));
                cut = true;
                break;
            }
            long long recFirst = getRaw<long long>(h + 12);
            index_.push_back({recFirst, rows->size(), segFirst, static_cast<long long>(pos)});
            loaded.push_back(rows);
            loadedFirst.push_back(recFirst);
            expected = recFirst + rows->size();
            pos += HEADER_SIZE + length;
        }
        segmentFirst_ = segFirst;
        segmentBytes_ = static_cast<long long>(std::min(pos, bytes.size()));
    }
    end = expected < 0 ? 0 : expected;
    writtenEnd_.store(end);
    acceptedEnd_.store(end);
    if (index_.empty()) {
        segmentFirst_ = -1;
    } else {
        fs::path segment = fs::path(dir_) / segmentName(segmentFirst_);
        fd_ = ::open(segment.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ < 0) logRefused("Can't open the persisted log", table.getName(), segment.string(), errno);
    }
    dropOldSegments();

    // The newest rows go back to memory: preCache of them, else cacheSize, else all.
    long long keep = settings_.preCache >= 0 ? settings_.preCache
                                             : (settings_.cacheSize > 0 ? settings_.cacheSize : LLONG_MAX);
    first = end;
    ObjectPtr<Table> rows;
    std::vector<ObjectPtr<Table>> parts;
    long long count = 0;
    for (size_t i = loaded.size(); i-- > 0 && count < keep;) {
        long long n = loaded[i]->size();
        long long take = std::min(n, keep - count);
        ObjectPtr<Table> part = loaded[i];
        if (take < n)
            part = static_cast<AbstractTable*>(part.get())->getSubTable(static_cast<int>(n - take), static_cast<int>(take));
        parts.push_back(part);
        count += take;
        first = loadedFirst[i] + (n - take);
    }
    std::reverse(parts.begin(), parts.end());
    for (const ObjectPtr<Table>& part : parts) {
        if (rows.isNull()) {
            rows = static_cast<AbstractTable*>(part.get())->getSubTable(0, part->size());
        } else {
            std::vector<ConstantSP> values{ConstantSP(part)};
            int inserted;
            std::string err;
            rows->append(values, inserted, err);
        }
    }
    if (settings_.asynWrite) writer_ = parallel::startThread([this] { writerLoop(); });
    lastSyncMs_ = nowMs();
    return rows;
}

void TableLog::openSegment(long long first) {
    if (fd_ >= 0) {
        // The full segment is flushed before the next one starts; a flush that fails fails the append.
        if (::fdatasync(fd_) != 0) syncFailed(errno);
        ::close(fd_);
        fd_ = -1;
        dirty_ = false;
    }
    fs::path segment = fs::path(dir_) / segmentName(first);
    fd_ = ::open(segment.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ < 0) throw RuntimeException("Can't create the log segment " + segment.string() + ": " + std::strerror(errno) + ".");
    segmentFirst_ = first;
    segmentBytes_ = 0;
    // The new file's name must survive a crash too.
    try {
        files::syncDirectory(dir_);
    } catch (const std::exception& e) {
        throw RuntimeException(std::string("Failed to sync the log of a stream table: ") + errorText(e));
    }
    dropOldSegments();
}

void TableLog::syncFailed(int error) {
    throw RuntimeException("Failed to sync the log of a stream table in " + dir_ + ": " + std::strerror(error));
}

void TableLog::appendRecord(const ObjectPtr<Table>& rows, long long first) {
    ConstantSP blob = Util::marshall(rows);
    std::string raw = blob->getString();
    std::string payload;
    uint32_t rawLength = 0;
    if (settings_.compress) {
        payload.resize(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
        int n = LZ4_compress_default(raw.data(), payload.data(), static_cast<int>(raw.size()),
                                     static_cast<int>(payload.size()));
        if (n <= 0) throw RuntimeException("Failed to compress a log record.");
        payload.resize(static_cast<size_t>(n));
        rawLength = static_cast<uint32_t>(raw.size());
    } else {
        payload.swap(raw);
    }
    std::string record;
    record.reserve(HEADER_SIZE + payload.size());
    putRaw<uint32_t>(record, RECORD_MAGIC);
    putRaw<uint32_t>(record, static_cast<uint32_t>(payload.size()));
    putRaw<uint32_t>(record, rawLength);
    putRaw<long long>(record, first);
    putRaw<uint32_t>(record, static_cast<uint32_t>(rows->size()));
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(record.data()), 24);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    putRaw<uint32_t>(record, static_cast<uint32_t>(crc));
    record += payload;

    std::lock_guard<std::mutex> guard(fileMutex_);
    // Leave no half record behind for the next one to follow.
    if (torn_ && fd_ >= 0) {
        if (::ftruncate(fd_, static_cast<off_t>(segmentBytes_)) != 0)
            throw RuntimeException("Failed to write the log of a stream table in " + dir_ + ": " + std::strerror(errno));
        torn_ = false;
    }
    if (fd_ < 0 || segmentBytes_ >= SEGMENT_BYTES) openSegment(first);
    // Room for the record's entry before its bytes go out: a record written is one indexed.
    if (index_.size() == index_.capacity()) index_.reserve(index_.size() * 2 + 16);
    if (!writeAll(fd_, record.data(), record.size())) {
        int saved = errno;
        torn_ = ::ftruncate(fd_, static_cast<off_t>(segmentBytes_)) != 0;
        throw RuntimeException("Failed to write the log of a stream table in " + dir_ + ": " + std::strerror(saved));
    }
    long long now = nowMs();
    if (settings_.sync || now - lastSyncMs_ >= 1000) {
        if (::fdatasync(fd_) != 0) {
            // Not known to be on disk: the record goes again and the append that needed the flush fails.
            int saved = errno;
            torn_ = ::ftruncate(fd_, static_cast<off_t>(segmentBytes_)) != 0;
            syncFailed(saved);
        }
        dirty_ = false;
        lastSyncMs_ = now;
    } else {
        dirty_ = true;
    }
    index_.push_back({first, rows->size(), segmentFirst_, segmentBytes_});
    segmentBytes_ += static_cast<long long>(record.size());
    writtenEnd_.store(first + rows->size());
}

void TableLog::write(const StreamTable& table, const ObjectPtr<Table>& rows, long long first) {
    if (inherited_)
        throw RuntimeException("The log of table '" + table.getName() +
                               "' is written by the process this one was forked from; a forked process can't append to it.");
    long long end = first + static_cast<long long>(rows->size());
    if (!settings_.asynWrite) {
        appendRecord(rows, first);
        acceptedEnd_.store(std::max(acceptedEnd_.load(), end));
        return;
    }
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (!writerError_.empty()) throw RuntimeException(writerError_);
    if (stopping_) throw RuntimeException("The log of this stream table is closed.");
    queue_.emplace_back(rows, first);
    acceptedEnd_.store(std::max(acceptedEnd_.load(), end));
    queueCv_.notify_one();
}

namespace {
struct QueuedRecord : StreamWriter::Pending {
    std::list<std::pair<ObjectPtr<Table>, long long>> item;
};
}  // namespace

std::unique_ptr<StreamWriter::Pending> TableLog::prepare(const StreamTable& table, const ObjectPtr<Table>& rows,
                                                         long long first) {
    if (inherited_)
        throw RuntimeException("The log of table '" + table.getName() +
                               "' is written by the process this one was forked from; a forked process can't append to it.");
    if (!settings_.asynWrite) return nullptr;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (!writerError_.empty()) throw RuntimeException(writerError_);
        if (stopping_) throw RuntimeException("The log of this stream table is closed.");
    }
    auto record = std::make_unique<QueuedRecord>();
    record->item.emplace_back(rows, first);
    return record;
}

void TableLog::queue(std::unique_ptr<Pending> record) noexcept {
    auto* r = dynamic_cast<QueuedRecord*>(record.get());
    if (r == nullptr || r->item.empty()) return;
    const long long first = r->item.front().second;
    const long long end = first + static_cast<long long>(r->item.front().first->size());
    std::lock_guard<std::mutex> guard(queueMutex_);
    if (stopping_) {
        // Closed between the rows' append and their publishing: said, as the writer says what it could not write.
        try {
            LOG_ERR("The log in " + dir_ + " closed before it could take rows " + std::to_string(first) + " to " +
                    std::to_string(end) + ".");
        } catch (...) {
        }
        return;
    }
    queue_.splice(queue_.end(), r->item);
    acceptedEnd_.store(std::max(acceptedEnd_.load(), end));
    queueCv_.notify_one();
}

bool TableLog::unwrite(long long first) noexcept {
    if (settings_.asynWrite) return false;
    std::lock_guard<std::mutex> guard(fileMutex_);
    // Only the last record, of the open segment. A segment it leaves empty is read back as one with
    // no records, and the next record, of these offsets, goes into it.
    if (fd_ < 0 || torn_ || index_.empty() || index_.back().first != first || index_.back().segment != segmentFirst_)
        return false;
    const long long pos = index_.back().pos;
    if (::ftruncate(fd_, static_cast<off_t>(pos)) != 0) return false;
    // A flush that fails leaves the cut to the next one.
    if (settings_.sync && ::fdatasync(fd_) != 0) dirty_ = true;
    segmentBytes_ = pos;
    index_.pop_back();
    writtenEnd_.store(first);
    acceptedEnd_.store(first);
    return true;
}

// A record that cannot be written (a full disk) stays first in the queue and
// is tried again until it is written; appends are refused meanwhile, and
// taken again once it is. Closing tries a few more times, then says what it
// could not write.
void TableLog::writerLoop() {
    int failures = 0;      // of the first record, in a row
    int closingTries = 0;  // of those, since closing began
    while (true) {
        std::pair<ObjectPtr<Table>, long long> item;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            if (failures == 0) {
                queueCv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || !queue_.empty(); });
            } else if (!stopping_) {
                queueCv_.wait_for(lock, kWriteRetry, [&] { return stopping_; });
            } else {
                lock.unlock();
                std::this_thread::sleep_for(kWriteRetry);
                lock.lock();
            }
            if (queue_.empty()) {
                if (stopping_) break;
                lock.unlock();
                syncNow();
                continue;
            }
            if (stopping_ && failures > 0 && ++closingTries > kCloseAttempts) {
                long long lost = 0;
                for (const auto& queued : queue_) lost += queued.first->size();
                LOG_ERR("The log in " + dir_ + " could not take its last " + std::to_string(lost) +
                        " rows before it closed: " + writerError_);
                queue_.clear();
                break;
            }
            item = queue_.front();
        }
        try {
            appendRecord(item.first, item.second);
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(queueMutex_);
            writerError_ = errorText(e);
            ++failures;
            continue;
        }
        std::lock_guard<std::mutex> guard(queueMutex_);
        queue_.pop_front();
        writerError_.clear();
        failures = 0;
    }
}

void TableLog::syncNow() {
    std::lock_guard<std::mutex> guard(fileMutex_);
    if (fd_ >= 0 && dirty_) {
        // Rows written without asking for a flush (asynWrite, no sync): a flush that fails is said, not hidden.
        if (::fdatasync(fd_) != 0) LOG_ERR("Failed to sync the log of a stream table in " + dir_ + ": " + std::strerror(errno));
        dirty_ = false;
        lastSyncMs_ = nowMs();
    }
}

void TableLog::close() {
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        stopping_ = true;
        queueCv_.notify_one();
    }
    if (writer_.joinable()) writer_.join();
    if (slotHeld_.exchange(false)) releaseWriterSlot(writerIndex_);
    std::lock_guard<std::mutex> guard(fileMutex_);
    if (fd_ >= 0) {
        if (dirty_ && ::fdatasync(fd_) != 0)
            LOG_ERR("Failed to sync the log of a stream table in " + dir_ + " as it closed: " + std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
    }
}

void TableLog::forgetInChild() {
    // The thread's handle stays behind, never joined: the thread is not in this process.
    if (writer_.joinable()) new std::thread(std::move(writer_));
    new (&queueMutex_) std::mutex();
    new (&queueCv_) std::condition_variable();
    new (&fileMutex_) std::mutex();
    queue_.clear();
    stopping_ = true;
    inherited_ = true;
    slotHeld_.store(false);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    dirty_ = false;
}

void TableLog::dropOldSegments() {
    if (settings_.retentionMinutes <= 0) return;
    auto limit = fs::file_time_type::clock::now() - std::chrono::minutes(settings_.retentionMinutes);
    std::error_code ec;
    for (const files::FolderEntry& entry : files::listFolder(dir_)) {
        fs::path path = fs::path(dir_) / entry.name;
        if (path.extension() != ".log") continue;
        long long segFirst = std::stoll(path.stem().string());
        if (segFirst == segmentFirst_) continue;
        if (fs::last_write_time(path, ec) < limit && !ec) {
            fs::remove(path, ec);
            index_.erase(std::remove_if(index_.begin(), index_.end(),
                                        [&](const RecordRef& r) { return r.segment == segFirst; }),
                         index_.end());
        }
    }
}

ObjectPtr<Table> TableLog::readBack(long long from, long long maxRows, long long& first) {
    std::vector<RecordRef> refs;
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        for (const RecordRef& r : index_)
            if (r.first + r.rows > from && r.first < from + maxRows) refs.push_back(r);
    }
    ObjectPtr<Table> out;
    first = from;
    for (const RecordRef& r : refs) {
        // Records the index names were written whole: one that does not read back is an error, never fewer rows.
        std::string path = (fs::path(dir_) / segmentName(r.segment)).string();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) files::cannotRead(path, errno);
        char header[HEADER_SIZE];
        std::string payload;
        try {
            readAt(fd, header, HEADER_SIZE, r.pos, path);
            payload.assign(getRaw<uint32_t>(header + 4), '\0');
            readAt(fd, payload.data(), payload.size(), r.pos + HEADER_SIZE, path);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        ObjectPtr<Table> rows = decodeRecord(header, payload.data());
        if (rows.isNull()) throw RuntimeException("The persisted log record at byte " + std::to_string(r.pos) + " of " +
                                                  path + " is damaged.");
        long long skip = std::max(0LL, from - r.first);
        long long take = std::min<long long>(rows->size() - skip, from + maxRows - (r.first + skip));
        if (out.isNull()) first = r.first + skip;
        ObjectPtr<Table> part =
            static_cast<AbstractTable*>(rows.get())->getSubTable(static_cast<int>(skip), static_cast<int>(take));
        if (out.isNull()) {
            out = part;
        } else {
            std::vector<ConstantSP> values{ConstantSP(part)};
            int inserted;
            std::string err;
            out->append(values, inserted, err);
        }
    }
    return out;
}

PersistenceInfo TableLog::info() const {
    PersistenceInfo i;
    i.enabled = true;
    i.asynWrite = settings_.asynWrite;
    i.compress = settings_.compress;
    i.cacheSize = settings_.cacheSize;
    i.retentionMinutes = settings_.retentionMinutes;
    i.directory = dir_;
    i.hashValue = writerIndex_;
    std::lock_guard<std::mutex> guard(fileMutex_);
    i.diskOffset = index_.empty() ? writtenEnd_.load() : index_.front().first;
    i.totalRows = std::max(acceptedEnd_.load(), writtenEnd_.load());
    return i;
}

void enablePersistence(const ObjectPtr<StreamTable>& table, const PersistenceSettings& settings) {
    if (!table->isShared()) throw RuntimeException("The table must be shared before enabling persistence.");
    std::string root = persistenceDirectory();
    if (root.empty()) throw RuntimeException("The persistence directory is not set.");
    // A log closed with the runtime is taken over by a new one.
    auto current = std::dynamic_pointer_cast<TableLog>(table->getWriter());
    if (current && !current->closed()) throw RuntimeException("Table '" + table->getName() + "' is already persisted.");
    if (current) table->noteWrittenLog(current->id(), current->durableEnd());
    if (settings.purge) {
        CachePurge check = *settings.purge;
        check.size = 0;
        table->setCachePurge(check);
    }
    std::string dir = (fs::path(root) / table->getName()).string();
    const std::string refusal = "Table '" + table->getName() + "' has rows of its own that don't continue its persisted log.";
    // Under the table's lock: no append may fall between reading the log and writing to it.
    LockGuard<Mutex> guard(table->getLock());
    long long ownEnd = 0;
    std::string own = table->writtenLog(ownEnd);
    long long total = table->totalRows(), inMemory = table->firstOffset();
    // Rows of the table's own and rows of a log it did not write are never mixed:
    // refused before the log is opened, so it stays as it was.
    if (total > 0 && logHoldsRecords(dir) && (own.empty() || own != logIdIn(dir))) throw RuntimeException(refusal);
    auto log = std::make_shared<TableLog>(dir, settings);
    long long first = 0, end = 0;
    ObjectPtr<Table> rows = log->open(*table, first, end);
    if (end > 0 && total == 0) {
        table->restore(rows, first, end);
    } else if (total >= end && end >= inMemory && (end == 0 || (log->id() == own && end <= ownEnd))) {
        // The table's own rows continue the log (one it wrote before, or a new
        // one): the rows past its end join it.
        if (total > end) {
            long long from = 0;
            log->write(*table, table->readRows(end, total - end, from), end);
        }
    } else {
        log->close();
        throw RuntimeException(refusal);
    }
    table->setWriter(log);
    table->noteWrittenLog(log->id(), end);
    if (settings.cacheSize > 0) {
        CachePurge bound;
        bound.size = settings.cacheSize;
        table->setCachePurge(bound);
    }
    std::lock_guard<std::mutex> registryGuard(logRegistry().mutex);
    auto& logs = logRegistry().logs;
    logs.erase(std::remove_if(logs.begin(), logs.end(), [](const auto& weak) { return weak.expired(); }), logs.end());
    logs.push_back(log);
}

void disablePersistence(StreamTable& table, bool clear) {
    std::shared_ptr<TableLog> log = std::dynamic_pointer_cast<TableLog>(table.getWriter());
    std::string dir;
    if (log) {
        table.setWriter(nullptr);
        log->close();
        table.noteWrittenLog(log->id(), log->durableEnd());
        dir = log->directory();
    } else if (clear) {
        std::string root = persistenceDirectory();
        if (!root.empty() && table.isShared()) dir = (fs::path(root) / table.getName()).string();
    }
    if (clear && !dir.empty()) {
        files::removeTree(dir);
        table.noteWrittenLog(std::string(), 0);
    }
}

PersistenceInfo persistenceInfo(const StreamTable& table) {
    std::shared_ptr<TableLog> log = std::dynamic_pointer_cast<TableLog>(table.getWriter());
    if (!log) return PersistenceInfo();
    return log->info();
}

namespace {

void forgetLogsInChild() {
    LogRegistry& r = logRegistry();
    new (&r.mutex) std::mutex();
    new (&writerSlotsMutex) std::mutex();
    for (auto& weak : r.logs)
        if (auto log = weak.lock()) log->forgetInChild();
}

}  // namespace

void closeAllPersistence() {
    std::vector<std::shared_ptr<TableLog>> logs;
    {
        std::lock_guard<std::mutex> guard(logRegistry().mutex);
        for (auto& weak : logRegistry().logs)
            if (auto log = weak.lock()) logs.push_back(log);
        logRegistry().logs.clear();
    }
    for (auto& log : logs) log->close();
}

}  // namespace qrn
