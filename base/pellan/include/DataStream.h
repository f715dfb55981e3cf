// Byte streams of the host's binary serialisation. All numbers are written
// little endian; strings and blobs carry a 32-bit length so zero bytes survive.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

namespace qrn {

static_assert(std::endian::native == std::endian::little,
              "the serialisation writes native numbers as little endian");

// Status of a stream operation; OK is 0 so callers may test it as an int.
enum IO_ERR {
    OK = 0,
    END_OF_STREAM,   // the stream ended before the item began
    CORRUPT,         // truncated item or bytes that make no sense
    INVALIDDATA,     // well-formed bytes the reader refuses (unknown form or type)
    NOSPACE,         // the sink refused bytes or the buffer cannot grow
    TOO_LARGE_DATA,  // a length beyond what the format can carry
    OTHERERR
};

// Stable text of a status, for messages.
const char* ioErrorText(IO_ERR err);

// Kind of a stream. Subclasses that bring their own sink or source use
// USER_STREAM (999); the memory forms report ARRAY_STREAM.
enum STREAM_TYPE { SOCKET_STREAM = 0, FILE_STREAM = 1, ARRAY_STREAM = 2, USER_STREAM = 999 };

// Output stream. The memory form keeps every byte in a buffer that grows; a
// subclass constructed with a kind stages bytes in the buffer its
// createBuffer gives and receives them, a buffer at a time, through write.
class DataOutputStream {
public:
    // Memory form with the given initial capacity in bytes.
    explicit DataOutputStream(std::size_t capacity = 2048);
    // Sink form for subclasses.
    explicit DataOutputStream(STREAM_TYPE kind);
    virtual ~DataOutputStream();

    DataOutputStream(const DataOutputStream&) = delete;
    DataOutputStream& operator=(const DataOutputStream&) = delete;

    // Hands n staged bytes (at the start of buf, the staging buffer) to the
    // sink. The memory form never calls it; the default accepts nothing.
    virtual IO_ERR write(const char* buf, int n);
    // Hook for the sink; does nothing by default.
    virtual IO_ERR close();
    // Gives the staging buffer of the sink form and its capacity. The default
    // allocates 2048 bytes that the stream owns; a subclass that returns its
    // own buffer keeps owning it (it must outlive the stream's use).
    virtual char* createBuffer(int& capacity);

    STREAM_TYPE getStreamType() const { return kind_; }
    bool isMemoryStream() const { return kind_ == ARRAY_STREAM; }

    IO_ERR writeBool(bool v) { return writeRaw(v ? '\1' : '\0'); }
    IO_ERR writeChar(char v) { return writeRaw(v); }
    IO_ERR writeShort(short v) { return writeRaw(v); }
    IO_ERR writeInt(int v) { return writeRaw(v); }
    IO_ERR writeLong(long long v) { return writeRaw(v); }
    IO_ERR writeFloat(float v) { return writeRaw(v); }
    IO_ERR writeDouble(double v) { return writeRaw(v); }
    // A 32-bit length, then the bytes.
    IO_ERR writeString(const char* s, std::size_t len);
    IO_ERR writeString(const std::string& s) { return writeString(s.data(), s.size()); }
    // Raw bytes, no length.
    IO_ERR writeBytes(const void* p, std::size_t n);

    // Hands every staged byte to the sink; the memory form keeps its bytes.
    IO_ERR flush();

    // Memory form: the bytes written so far. The sink form reports the bytes
    // staged and not yet handed on.
    const char* getBuffer() const { return buf_; }
    std::size_t size() const { return size_; }
    // Memory form: forgets the bytes written, keeps the capacity.
    void clear() { size_ = 0; }
    // Memory form: makes room for n more bytes at once, so a large value
    // grows the buffer once instead of doubling into it. A hint elsewhere.
    IO_ERR reserve(std::size_t n);
    // Bytes written over the stream's life, handed on or not.
    long long totalWritten() const { return handedOn_ + (long long)size_; }

private:
    template <class T>
    IO_ERR writeRaw(T v) {
        if (size_ + sizeof(T) <= cap_) {
            std::memcpy(buf_ + size_, &v, sizeof(T));
            size_ += sizeof(T);
            return OK;
        }
        return writeBytes(&v, sizeof(T));
    }
    // Makes room for at least one more byte: grows the memory form, spills the sink form.
    IO_ERR makeRoom(std::size_t want);

    STREAM_TYPE kind_;
    char* buf_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t size_ = 0;
    long long handedOn_ = 0;
    bool ownsBuffer_ = false;
    bool bufferAsked_ = false;
};

// Input stream. The memory form reads a byte range; a subclass constructed
// with a kind supplies bytes through read. The source form never asks read
// for more bytes than the caller of a typed read needs, so a file keeps its
// position right after the last value read.
class DataInputStream {
public:
    // Memory form over len bytes at data. With copy false the bytes must
    // outlive the stream; with copy true the stream keeps its own copy.
    DataInputStream(const char* data, int len, bool copy = false);
    // Source form for subclasses; a single call of read asks for at most
    // bufSize bytes.
    explicit DataInputStream(STREAM_TYPE kind, int bufSize = 2048);
    virtual ~DataInputStream();

    DataInputStream(const DataInputStream&) = delete;
    DataInputStream& operator=(const DataInputStream&) = delete;

    // Fills buf with at most n bytes and sets got to their count. A read of
    // 0 bytes with OK means the source has ended. The default has no source.
    virtual IO_ERR read(char* buf, int n, int& got);
    // Hooks for the source; both do nothing by default.
    virtual IO_ERR close();
    virtual IO_ERR prefetch(int n);

    STREAM_TYPE getStreamType() const { return kind_; }
    bool isMemoryStream() const { return kind_ == ARRAY_STREAM; }

    // Each typed read fills its argument only on OK. A stream that ends
    // before the item begins gives END_OF_STREAM; one that ends inside it
    // gives CORRUPT.
    IO_ERR readBool(bool& v);
    IO_ERR readChar(char& v) { return readRaw(v); }
    IO_ERR readShort(short& v) { return readRaw(v); }
    IO_ERR readInt(int& v) { return readRaw(v); }
    IO_ERR readLong(long long& v) { return readRaw(v); }
    IO_ERR readFloat(float& v) { return readRaw(v); }
    IO_ERR readDouble(double& v) { return readRaw(v); }
    // A 32-bit length, then the bytes. A negative length, or one beyond the
    // bytes a memory stream still holds, is CORRUPT before any allocation;
    // a source stream grows the string only as bytes arrive.
    IO_ERR readString(std::string& s);
    // Exactly n raw bytes into dst.
    IO_ERR readBytes(char* dst, std::size_t n);
    // Skips n bytes.
    IO_ERR skip(std::size_t n);

    // Bytes known to remain: the rest of a memory stream or of a source of a
    // known length, -1 for a source stream whose end is unknown.
    long long remaining() const;
    // Bytes consumed so far.
    long long position() const { return consumed_; }

protected:
    // A source that knows its length (a file of a known size): a reader then
    // sizes what it reads from the start, as from memory.
    void setLength(long long bytes) { length_ = bytes; }

private:
    template <class T>
    IO_ERR readRaw(T& v) {
        if (end_ - pos_ >= (std::ptrdiff_t)sizeof(T)) {
            std::memcpy(&v, pos_, sizeof(T));
            pos_ += sizeof(T);
            consumed_ += sizeof(T);
            return OK;
        }
        char tmp[sizeof(T)];
        IO_ERR err = readBytes(tmp, sizeof(T));
        if (err == OK) std::memcpy(&v, tmp, sizeof(T));
        return err;
    }
    // Source form: pulls up to n bytes (never more) into dst.
    IO_ERR pull(char* dst, std::size_t n, std::size_t& got);

    STREAM_TYPE kind_;
    const char* pos_ = nullptr;  // memory form: unread bytes are [pos_, end_)
    const char* end_ = nullptr;
    char* own_ = nullptr;        // memory form with copy: the stream's own bytes
    int bufSize_ = 0;
    long long consumed_ = 0;
    long long length_ = -1;      // source form: its length when known
    bool ended_ = false;         // the source reported its end
};

}  // namespace qrn
