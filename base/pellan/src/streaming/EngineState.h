// Byte streams of an engine's state for its snapshots: plain values, vectors
// of them and host values, read back with bounds checks.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <type_traits>
#include <vector>

#include "Constant.h"

namespace qrn::stream {

class StateWriter {
public:
    template <class T>
    void pod(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        buf_.append(reinterpret_cast<const char*>(&v), sizeof(T));
    }
    template <class T>
    void pods(const std::vector<T>& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        pod<unsigned long long>(v.size());
        if (!v.empty()) buf_.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
    }
    void pods(const std::deque<long long>& v) { pods(std::vector<long long>(v.begin(), v.end())); }
    void text(const std::string& s);
    // A host value, or nothing (a null pointer).
    void value(const ConstantSP& v);
    const std::string& bytes() const { return buf_; }

private:
    std::string buf_;
};

// Throws RuntimeException "... is damaged" on any short or malformed read.
class StateReader {
public:
    StateReader(const char* data, size_t size) : p_(data), end_(data + size) {}
    template <class T>
    T pod() {
        static_assert(std::is_trivially_copyable_v<T>);
        need(sizeof(T));
        T v;
        std::memcpy(&v, p_, sizeof(T));
        p_ += sizeof(T);
        return v;
    }
    template <class T>
    void pods(std::vector<T>& v) {
        unsigned long long n = pod<unsigned long long>();
        if (n > static_cast<unsigned long long>(end_ - p_) / sizeof(T)) damaged();
        v.resize(n);
        if (n) std::memcpy(v.data(), p_, n * sizeof(T));
        p_ += n * sizeof(T);
    }
    void pods(std::deque<long long>& v) {
        std::vector<long long> tmp;
        pods(tmp);
        v.assign(tmp.begin(), tmp.end());
    }
    std::string text();
    ConstantSP value();
    bool atEnd() const { return p_ == end_; }
    [[noreturn]] static void damaged();

private:
    void need(size_t n) {
        if (static_cast<size_t>(end_ - p_) < n) damaged();
    }
    const char* p_;
    const char* end_;
};

// Writes bytes to path by a temporary file, fsync and rename, so a reader
// finds either the old file or the new one whole. The bytes are framed with
// a magic text, their length and a CRC32.
void writeSnapshotFile(const std::string& path, const std::string& payload);
// The payload of a snapshot file; false when there is none. Throws
// RuntimeException naming the file when it is damaged.
bool readSnapshotFile(const std::string& path, std::string& payload);

}  // namespace qrn::stream
