#include "values/Utf8Escape.h"

namespace vudore_vadezizi {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at s[i], or 0.
size_t wellFormedLength(std::string_view s, size_t i) {
    const size_t n = s.size();
    const unsigned char c = static_cast<unsigned char>(s[i]);
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return i + 1 < n && isContinuation(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (i + 2 >= n) return 0;
        // E0 needs A0..BF (no overlong form), ED 80..9F (no surrogate).
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (i + 3 >= n) return 0;
        // F0 needs 90..BF (no overlong form), F4 80..8F (at most U+10FFFF).
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3)) ? 4 : 0;
    }
    return 0;
}

}  // namespace

std::string escapeInvalidUtf8(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t len = wellFormedLength(bytes, i);
        if (len > 0) {
            out.append(bytes.data() + i, len);
            i += len;
            continue;
        }
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        out += '\\';
        out += 'x';
        out += hex[c >> 4];
        out += hex[c & 0x0F];
        ++i;
    }
    return out;
}

}  // namespace vudore_vadezizi
