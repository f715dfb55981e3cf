// The engine's 24-byte string.
//
// Inline form: up to 22 bytes of text and a NUL in bytes 0-22, byte 23 =
// 0x80 | length. Heap form: {buffer, length, capacity}, the capacity's top bit
// always clear so byte 23 never looks inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace qrn {

class QuorinString {
public:
    static constexpr size_t MAX_INLINE = 22;

    QuorinString() noexcept { setEmpty(); }
    QuorinString(const char* s) : QuorinString(s, s ? std::strlen(s) : 0) {}
    QuorinString(const char* s, size_t len) {
        if (len <= MAX_INLINE) initInline(s, len);
        else initHeap(s, len);
    }
    QuorinString(const std::string& s) : QuorinString(s.data(), s.size()) {}
    QuorinString(std::string_view s) : QuorinString(s.data(), s.size()) {}

    // For call sites that already know the text is longer than 22 bytes.
    struct HeapOnly {};
    QuorinString(HeapOnly, const char* s, size_t len) { initHeap(s, len); }

    // A copy is inline whenever the text fits, whatever the source's form.
    QuorinString(const QuorinString& o) : QuorinString(o.data(), o.size()) {}
    // The receiver takes the 24 bytes; the source is left empty inline.
    QuorinString(QuorinString&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof(raw_));
        o.setEmpty();
    }
    // Inline texts own nothing: no call for them (columns hold millions).
    ~QuorinString() {
        if (!isInline()) clear();
    }

    QuorinString& operator=(const QuorinString& o) {
        if (this != &o) assign(o.data(), o.size());
        return *this;
    }
    QuorinString& operator=(QuorinString&& o) noexcept {
        if (this != &o) {
            clear();
            std::memcpy(raw_, o.raw_, sizeof(raw_));
            o.setEmpty();
        }
        return *this;
    }
    QuorinString& operator=(const std::string& s) {
        assign(s.data(), s.size());
        return *this;
    }
    QuorinString& operator=(const char* s) {
        assign(s, s ? std::strlen(s) : 0);
        return *this;
    }

    bool isInline() const noexcept { return (tag() & 0x80) != 0; }
    const char* data() const noexcept { return isInline() ? raw_ : heap_.buf; }
    char* data() noexcept { return isInline() ? raw_ : heap_.buf; }
    const char* c_str() const noexcept { return data(); }
    size_t size() const noexcept { return isInline() ? (tag() & 0x7F) : heap_.len; }
    size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    size_t capacity() const noexcept { return isInline() ? MAX_INLINE : heap_.cap - 1; }
    std::string_view view() const noexcept { return {data(), size()}; }
    std::string getString() const { return std::string(data(), size()); }
    operator std::string_view() const noexcept { return view(); }

    // Replaces the text; the source may point into this string.
    void assign(const char* s, size_t len);
    void assign(const std::string& s) { assign(s.data(), s.size()); }
    // Releases a heap buffer and leaves the empty string.
    void clear() noexcept;

    // A buffer of at least `size` bytes; `size` comes back as the granted size.
    // Null when no memory is left.
    static char* allocateBuffer(size_t& size) noexcept;
    static void freeBuffer(char* buf) noexcept;

    int compare(const QuorinString& o) const noexcept { return view().compare(o.view()); }
    uint64_t hash() const noexcept;

    friend bool operator==(const QuorinString& a, const QuorinString& b) noexcept {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
    }
    friend bool operator<(const QuorinString& a, const QuorinString& b) noexcept { return a.compare(b) < 0; }

private:
    struct HeapRep {
        char* buf;
        uint64_t len;
        uint64_t cap;
    };

    unsigned char tag() const noexcept { return static_cast<unsigned char>(raw_[23]); }
    void setEmpty() noexcept {
        std::memset(raw_, 0, sizeof(raw_));
        raw_[23] = static_cast<char>(0x80);
    }
    void initInline(const char* s, size_t len) noexcept {
        std::memset(raw_, 0, sizeof(raw_));
        raw_[23] = static_cast<char>(0x80 | len);
        if (s && len) std::memcpy(raw_, s, len);
    }
    void initHeap(const char* s, size_t len);

    union {
        char raw_[24];
        HeapRep heap_;
    };
};

static_assert(sizeof(QuorinString) == 24, "engine string is 24 bytes");

// Hash of a string's bytes, used by the string sets and dictionaries.
template <class T>
struct XXHasher;
template <>
struct XXHasher<QuorinString> {
    uint64_t operator()(const QuorinString& s) const noexcept { return s.hash(); }
};

}  // namespace qrn

template <>
struct std::hash<qrn::QuorinString> {
    size_t operator()(const qrn::QuorinString& s) const noexcept { return s.hash(); }
};
