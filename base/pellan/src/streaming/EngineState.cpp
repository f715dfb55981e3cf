/*
 * Turns an engine's state into bytes and back, and stores those bytes as a framed snapshot file.
 * StateWriter appends plain values, length-prefixed text and tagged host values to one buffer, and
 * StateReader reads them back in the same order, throwing on any short or malformed read.
 * writeSnapshotFile prefixes the payload with a magic text, its length and a CRC32, then replaces
 * the file through a temporary one. readSnapshotFile checks that frame before it hands the payload
 * back.
 */
#include "EngineState.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Exceptions.h"
#include "SerialUtil.h"
#include "../util/WholeFiles.h"

namespace qrn::stream {

namespace {
constexpr char MAGIC[8] = {'Z', 'R', 'S', 'N', 'A', 'P', '0', '1'};
// The header is 8 magic bytes, an 8-byte length and a 4-byte CRC, 20 bytes in all; both numbers
// are copied in host byte order.
constexpr size_t HEADER = sizeof(MAGIC) + 8 + 4;

void fail(const std::string& what, const std::string& path) {
    // The message is built from errno at the time of the call, so callers restore errno after any
    // cleanup that could change it.
    throw RuntimeException(what + " '" + path + "': " + std::strerror(errno));
}

}  // namespace

void StateWriter::text(const std::string& s) {
    // An 8-byte length comes first, so an empty string takes exactly 8 bytes.
    pod<unsigned long long>(s.size());
    buf_.append(s);
}

void StateWriter::value(const ConstantSP& v) {
    if (v.isNull()) {
        // A tag byte of 0 stands for null; 1 is followed by the marshalled bytes, written as text.
        pod<char>(0);
        return;
    }
    pod<char>(1);
    ConstantSP blob = Util::marshall(v);
    text(blob->getString());
}

void StateReader::damaged() { throw RuntimeException("the state it holds is cut short or malformed"); }

std::string StateReader::text() {
    unsigned long long n = pod<unsigned long long>();
    // A damaged length larger than what remains throws here instead of reading past the end.
    need(n);
    std::string s(p_, n);
    p_ += n;
    return s;
}

ConstantSP StateReader::value() {
    char present = pod<char>();
    if (present == 0) return nullptr;
    // Any tag other than 0 or 1 marks the stream as damaged.
    if (present != 1) damaged();
    std::string bytes = text();
    return Util::unmarshall(bytes.data(), static_cast<int>(bytes.size()));
}

void writeSnapshotFile(const std::string& path, const std::string& payload) {
    std::string frame(MAGIC, sizeof(MAGIC));
    unsigned long long length = payload.size();
    frame.append(reinterpret_cast<const char*>(&length), 8);
    uint32_t crc = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size())));
    frame.append(reinterpret_cast<const char*>(&crc), 4);
    const std::string tmp = path + ".tmp";
    // O_TRUNC discards whatever an earlier failed write left in the temporary file.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("Can't create the snapshot file", tmp);
    auto put = [&](const std::string& s) {
        size_t done = 0;
        while (done < s.size()) {
            ssize_t w = ::write(fd, s.data() + done, s.size() - done);
            if (w < 0) {
                // An interrupted write is retried, and the loop also finishes partial writes.
                if (errno == EINTR) continue;
                // close may change errno, and fail reports errno, so the write's own error is
                // kept.
                int saved = errno;
                ::close(fd);
                errno = saved;
                fail("Can't write the snapshot file", tmp);
            }
            done += static_cast<size_t>(w);
        }
    };
    put(frame);
    put(payload);
    // The data reaches the disk before the rename, so the new name never points at a partial file.
    if (::fsync(fd) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        fail("Can't sync the snapshot file", tmp);
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) fail("Can't replace the snapshot file", path);
    try {
        // Syncing the parent directory makes the rename itself durable.
        files::syncDirectory(std::filesystem::path(path).parent_path().string());
    } catch (const std::exception& e) {
        throw RuntimeException(std::string("Can't sync the snapshot file: ") + errorText(e));
    }
}

bool readSnapshotFile(const std::string& path, std::string& payload) {
    std::string all;
    try {
        // A missing file returns false and leaves payload untouched.
        if (!files::readWholeIfPresent(path, all)) return false;
    } catch (const std::exception& e) {
        throw RuntimeException(std::string("Can't read the snapshot file: ") + errorText(e) + "; the engine was not created.");
    }
    auto damaged = [&](const std::string& why) {
        throw RuntimeException("The snapshot file '" + path + "' is damaged (" + why + "); the engine was not created.");
    };
    if (all.size() < HEADER || std::memcmp(all.data(), MAGIC, sizeof(MAGIC)) != 0) damaged("not a snapshot file");
    unsigned long long length;
    uint32_t crc;
    std::memcpy(&length, all.data() + sizeof(MAGIC), 8);
    std::memcpy(&crc, all.data() + sizeof(MAGIC) + 8, 4);
    // Trailing or missing bytes are both rejected: for a 120-byte file, length must be exactly
    // 100.
    if (length != all.size() - HEADER) damaged("its length does not match");
    uint32_t actual = static_cast<uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(all.data() + HEADER), static_cast<uInt>(length)));
    if (actual != crc) damaged("checksum mismatch");
    payload.assign(all, HEADER, std::string::npos);
    return true;
}

}  // namespace qrn::stream
