/*
 * Reads files whole through POSIX descriptors and copies them durably, turning every failed open,
 * read, short read, write or flush into an exception instead of a shorter result. A read goes
 * through checkedSize and then either one exact-size readFully checked by checkWholeRead, or 64
 * KiB chunks appended until a short one when the file reports no size. The copy writes a temporary
 * beside the target, fsyncs and closes it, renames it over the target and then fsyncs the parent
 * directory. Descriptor closes each opened descriptor on every path, exceptions included.
 */
#include "WholeFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "Exceptions.h"

namespace qrn::files {

UnreadableFile::~UnreadableFile() = default;

void cannotRead(const std::string& path, int error) {
    throw UnreadableFile("Cannot read " + path + ": " + std::strerror(error));
}

// A size of -1 skips the check; any other mismatch throws, e.g. got 4096 with size 8192 gives
// "read 4096 of its 8192 bytes".
void checkWholeRead(const std::string& path, long long got, long long size) {
    if (size >= 0 && got != size)
        throw UnreadableFile("Cannot read " + path + ": read " + std::to_string(got) + " of its " +
                             std::to_string(size) + " bytes");
}

namespace {

// Write, sync and publish failures throw plain IOException; only read failures use UnreadableFile.
[[noreturn]] void fail(const std::string& what, const std::string& path, int error) {
    throw IOException(what + " " + path + ": " + std::strerror(error));
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    // Closes now, answering close's own error (a write-back that failed late).
    int close() {
        int rc = ::close(fd_);
        // Marked closed whatever close answered, so the destructor never closes the number a
        // second time.
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Reads up to `want` bytes into `at`; answers how many, fewer only at the end of the file.
size_t readFully(int fd, char* at, size_t want, const std::string& path) {
    size_t done = 0;
    while (done < want) {
        ssize_t n = ::read(fd, at + done, want - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cannotRead(path, errno);
        // Zero means end of file; an error throws, so a failure never looks like a short file.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// The file's size, or -1 for a file that has none to check against (a pipe, /proc).
long long checkedSize(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) cannotRead(path, errno);
    if (S_ISDIR(st.st_mode)) cannotRead(path, EISDIR);
    // Zero counts as no size, so an empty regular file is read by chunks and comes back empty.
    return S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<long long>(st.st_size) : -1;
}

void readOpened(int fd, const std::string& path, std::string& bytes) {
    long long size = checkedSize(fd, path);
    bytes.clear();
    if (size >= 0) {
        // What the file held when opened: files read so are replaced whole, never written in place.
        bytes.resize(static_cast<size_t>(size));
        // Exactly size bytes are read: bytes added after the fstat are ignored, and a file that
        // shrank from 100 to 60 bytes stops at 60 and fails the check.
        size_t got = readFully(fd, bytes.data(), bytes.size(), path);
        checkWholeRead(path, static_cast<long long>(got), static_cast<long long>(bytes.size()));
        return;
    }
    // readFully returns a short chunk only at the end, so the first chunk under 65536 bytes ends
    // the loop; a stream of exactly 65536 bytes takes one more read that returns 0.
    char buffer[1 << 16];
    for (;;) {
        size_t got = readFully(fd, buffer, sizeof(buffer), path);
        bytes.append(buffer, got);
        if (got < sizeof(buffer)) return;
    }
}

void writeFully(int fd, const char* at, size_t n, const std::string& path) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, at + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) fail("Cannot write", path, errno);
        done += static_cast<size_t>(w);
    }
}

}  // namespace

std::string readWhole(const std::string& path) {
    std::string bytes;
    // A missing file becomes an UnreadableFile with ENOENT's text, never an empty result.
    if (!readWholeIfPresent(path, bytes)) cannotRead(path, ENOENT);
    return bytes;
}

std::string wholeFileFor(const char* function, const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UnreadableFile(std::string(function) + ": cannot open " + path + ": " + std::strerror(errno));
    Descriptor held(fd);
    std::string bytes;
    try {
        readOpened(fd, path, bytes);
    } catch (const UnreadableFile& e) {
        // Read failures keep their "Cannot read <path>: ..." text behind the built-in's name.
        throw UnreadableFile(std::string(function) + ": " + e.what());
    }
    return bytes;
}

bool readWholeIfPresent(const std::string& path, std::string& bytes) {
    // Cleared before the open, so bytes is empty after a false answer; other open errors, such as
    // EACCES, throw.
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return false;
        cannotRead(path, errno);
    }
    Descriptor held(fd);
    readOpened(fd, path, bytes);
    return true;
}

void copyWholeDurably(const std::string& from, const std::string& to) {
    // Shared by all threads; with the pid it makes each temporary distinct, e.g. to "/d/a.bin",
    // pid 4711, first call: "/d/a.bin.tmp4711_0".
    static std::atomic<long long> counter{0};
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) cannotRead(from, errno);
    Descriptor source(in);
    long long size = checkedSize(in, from);
    std::string tmp = to + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) fail("Cannot create", tmp, errno);
    Descriptor target(out);
    try {
        std::vector<char> buffer(1 << 20);
        unsigned long long copied = 0;
        for (;;) {
            size_t got = readFully(in, buffer.data(), buffer.size(), from);
            writeFully(out, buffer.data(), got, tmp);
            copied += got;
            if (got < buffer.size()) break;
        }
        // A source that changed size during the copy, say 2 MiB at the start and 2.5 MiB copied,
        // throws here before anything is published.
        checkWholeRead(from, static_cast<long long>(copied), size);
        syncFile(out, tmp);
        // A late write-back error can surface only from close, so its result is checked; target
        // then owns nothing.
        if (target.close() != 0) fail("Cannot write", tmp, errno);
        if (::rename(tmp.c_str(), to.c_str()) != 0) fail("Cannot publish", to, errno);
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // A bare file name has an empty parent path, which syncDirectory turns into ".".
    syncDirectory(std::filesystem::path(to).parent_path().string());
}

// A failed flush is never tried again: the pages it could not write may be
// marked clean by then, and a second fsync would answer success over them.
void syncFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0) fail("Cannot sync", path, errno);
}

void syncDirectory(const std::string& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("Cannot open the directory", dir, errno);
    Descriptor held(fd);
    // Some file systems cannot sync a directory at all (EINVAL): nothing was lost there.
    if (::fsync(fd) != 0 && errno != EINVAL) fail("Cannot sync", dir, errno);
}

}  // namespace qrn::files
