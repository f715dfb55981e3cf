/*
 * Buffers typed values into a byte stream and reads them back, either over a memory array or over
 * a source or sink reached through the virtual read and write hooks. An array output stream grows
 * its heap buffer with realloc. A streaming output stream asks createBuffer for a buffer once and
 * empties it through flush() each time it fills. An input stream either walks a pointer range or
 * pulls chunks through read(), counting consumed bytes so remaining() can report what is left.
 * Failures come back as IO_ERR codes, not exceptions.
 */
#include "DataStream.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace qrn {

const char* ioErrorText(IO_ERR err) {
    switch (err) {
        case OK: return "ok";
        case END_OF_STREAM: return "end of stream";
        case CORRUPT: return "corrupt or truncated data";
        case INVALIDDATA: return "invalid data";
        case NOSPACE: return "no space";
        case TOO_LARGE_DATA: return "data too large";
        case OTHERERR: return "other error";
    }
    return "unknown error";
}

// ---------------------------------------------------------------- output

DataOutputStream::DataOutputStream(std::size_t capacity) : kind_(ARRAY_STREAM) {
    cap_ = capacity == 0 ? 16 : capacity;
    buf_ = static_cast<char*>(std::malloc(cap_));
    if (buf_ == nullptr) cap_ = 0;  // the first write reports NOSPACE
    ownsBuffer_ = true;
    bufferAsked_ = true;
}

DataOutputStream::DataOutputStream(STREAM_TYPE kind) : kind_(kind) {}

DataOutputStream::~DataOutputStream() {
    if (ownsBuffer_) std::free(buf_);
}

IO_ERR DataOutputStream::write(const char*, int) { return NOSPACE; }

IO_ERR DataOutputStream::close() { return OK; }

char* DataOutputStream::createBuffer(int& capacity) {
    capacity = 2048;
    ownsBuffer_ = true;
    return static_cast<char*>(std::malloc(capacity));
}

// writeBytes calls this when the buffer is full or missing. Array streams grow to the larger of
// the exact need and double the capacity: with cap_ 16, size_ 16 and want 4, the new capacity is
// 32. Streaming outputs get their buffer once from createBuffer; each later time it fills, it is
// emptied through flush().
IO_ERR DataOutputStream::makeRoom(std::size_t want) {
    if (kind_ == ARRAY_STREAM) {
        std::size_t need = size_ + want;
        if (need < size_) return TOO_LARGE_DATA;
        std::size_t cap = std::max(need, cap_ * 2);
        char* grown = static_cast<char*>(std::realloc(buf_, cap));
        if (grown == nullptr) return NOSPACE;
        buf_ = grown;
        cap_ = cap;
        return OK;
    }
    if (!bufferAsked_) {
        bufferAsked_ = true;
        ownsBuffer_ = false;
        int cap = 0;
        buf_ = createBuffer(cap);
        if (buf_ == nullptr || cap <= 0) {
            buf_ = nullptr;
            return NOSPACE;
        }
        cap_ = static_cast<std::size_t>(cap);
        if (size_ < cap_) return OK;
    }
    if (buf_ == nullptr) return NOSPACE;
    return flush();
}

// Grows to exactly size_ + n bytes with no doubling. Streaming outputs ignore the request, because
// they flush their buffer instead of growing it.
IO_ERR DataOutputStream::reserve(std::size_t n) {
    if (kind_ != ARRAY_STREAM || cap_ - size_ >= n) return OK;
    std::size_t need = size_ + n;
    if (need < size_) return TOO_LARGE_DATA;
    char* grown = static_cast<char*>(std::realloc(buf_, need));
    if (grown == nullptr) return NOSPACE;
    buf_ = grown;
    cap_ = need;
    return OK;
}

// Copies in pieces that fit the free space and calls makeRoom between pieces. Example: with cap_
// 16 and size_ 10, a write of n 20 copies 6 bytes, makeRoom(14) raises cap_ to max(30, 32) = 32,
// and the last 14 bytes follow.
IO_ERR DataOutputStream::writeBytes(const void* p, std::size_t n) {
    const char* src = static_cast<const char*>(p);
    while (n > 0) {
        if (size_ == cap_ || buf_ == nullptr) {
            IO_ERR err = makeRoom(n);
            if (err != OK) return err;
        }
        std::size_t chunk = std::min(n, cap_ - size_);
        std::memcpy(buf_ + size_, src, chunk);
        size_ += chunk;
        src += chunk;
        n -= chunk;
    }
    return OK;
}

IO_ERR DataOutputStream::writeString(const char* s, std::size_t len) {
    if (len > (std::size_t)INT_MAX) return TOO_LARGE_DATA;
    IO_ERR err = writeInt(static_cast<int>(len));
    if (err != OK) return err;
    return writeBytes(s, len);
}

// For a streaming output, a failed write() keeps size_, so no buffered byte is dropped. On
// success, handedOn_ counts the bytes and the buffer restarts empty.
IO_ERR DataOutputStream::flush() {
    if (kind_ == ARRAY_STREAM || size_ == 0) return OK;
    IO_ERR err = write(buf_, static_cast<int>(size_));
    if (err != OK) return err;
    handedOn_ += (long long)size_;
    size_ = 0;
    return OK;
}

// ---------------------------------------------------------------- input

DataInputStream::DataInputStream(const char* data, int len, bool copy) : kind_(ARRAY_STREAM) {
    if (data == nullptr || len < 0) len = 0;
    // Without copy, the stream reads the caller's bytes in place, so they must outlive it.
    if (copy && len > 0) {
        own_ = static_cast<char*>(std::malloc(len));
        if (own_ == nullptr) len = 0;  // reads then report END_OF_STREAM
        else std::memcpy(own_, data, len);
        data = own_;
    }
    pos_ = data;
    end_ = data + len;
}

DataInputStream::DataInputStream(STREAM_TYPE kind, int bufSize)
    : kind_(kind), bufSize_(bufSize > 0 ? bufSize : 2048) {}

DataInputStream::~DataInputStream() { std::free(own_); }

IO_ERR DataInputStream::read(char*, int, int& got) {
    got = 0;
    return OK;
}

IO_ERR DataInputStream::close() { return OK; }

IO_ERR DataInputStream::prefetch(int) { return OK; }

// For a streaming input this returns length_ minus consumed_, clamped at zero, or -1 when length_
// is negative. The codec reads -1 as an unknown end and skips its size checks.
long long DataInputStream::remaining() const {
    if (kind_ == ARRAY_STREAM) return (long long)(end_ - pos_);
    return length_ >= 0 ? std::max(length_ - consumed_, 0LL) : -1;
}

// Asks read() for at most bufSize_ bytes per call: with bufSize_ 2048 and n 5000, the requests are
// 2048, 2048 and 904. A call that returns no bytes sets ended_, which stays set, so later pulls
// return at once with got 0.
IO_ERR DataInputStream::pull(char* dst, std::size_t n, std::size_t& got) {
    got = 0;
    while (got < n && !ended_) {
        int ask = (int)std::min<std::size_t>(n - got, (std::size_t)bufSize_);
        int g = 0;
        IO_ERR err = read(dst + got, ask, g);
        if (err != OK) return err;
        if (g <= 0) {
            ended_ = true;
            break;
        }
        if (g > ask) return CORRUPT;  // a source that overran the space it was given
        got += g;
        consumed_ += g;
    }
    return OK;
}

// An empty result gives END_OF_STREAM and a partial one gives CORRUPT. This lets callers tell a
// stream that ended between values from one cut inside a value.
IO_ERR DataInputStream::readBytes(char* dst, std::size_t n) {
    if (n == 0) return OK;
    if (kind_ == ARRAY_STREAM) {
        std::size_t left = end_ - pos_;
        if (left < n) return left == 0 ? END_OF_STREAM : CORRUPT;
        std::memcpy(dst, pos_, n);
        pos_ += n;
        consumed_ += n;
        return OK;
    }
    std::size_t got = 0;
    IO_ERR err = pull(dst, n, got);
    if (err != OK) return err;
    if (got < n) return got == 0 ? END_OF_STREAM : CORRUPT;
    return OK;
}

IO_ERR DataInputStream::readBool(bool& v) {
    char c;
    IO_ERR err = readRaw(c);
    if (err == OK) v = c != 0;
    return err;
}

IO_ERR DataInputStream::readString(std::string& s) {
    int len;
    IO_ERR err = readInt(len);
    if (err != OK) return err;
    if (len < 0) return CORRUPT;
    if (kind_ == ARRAY_STREAM) {
        if ((long long)len > remaining()) return CORRUPT;
        s.assign(pos_, len);
        pos_ += len;
        consumed_ += len;
        return OK;
    }
    // A claimed length is not trusted: grow only as the bytes arrive.
    constexpr std::size_t STEP = 1 << 16;
    std::string out;
    // Example: a length of 150000 is read as 65536, 65536 and then 18928 bytes. Any failure, even
    // an early end, is CORRUPT because the length prefix was already consumed. s changes only
    // after the whole string has arrived.
    std::size_t have = 0, want = (std::size_t)len;
    while (have < want) {
        std::size_t chunk = std::min(STEP, want - have);
        out.resize(have + chunk);
        err = readBytes(&out[have], chunk);
        if (err != OK) return CORRUPT;
        have += chunk;
    }
    s.swap(out);
    return OK;
}

// The streaming path reads through a 1024-byte scratch buffer. END_OF_STREAM is passed on only
// when no chunk of the skip succeeded; an end after that becomes CORRUPT.
IO_ERR DataInputStream::skip(std::size_t n) {
    if (kind_ == ARRAY_STREAM) {
        std::size_t left = end_ - pos_;
        if (left < n) return left == 0 ? END_OF_STREAM : CORRUPT;
        pos_ += n;
        consumed_ += n;
        return OK;
    }
    char tmp[1024];
    bool first = true;
    while (n > 0) {
        std::size_t chunk = std::min(n, sizeof(tmp));
        IO_ERR err = readBytes(tmp, chunk);
        if (err != OK) return (err == END_OF_STREAM && !first) ? CORRUPT : err;
        n -= chunk;
        first = false;
    }
    return OK;
}

}  // namespace qrn
