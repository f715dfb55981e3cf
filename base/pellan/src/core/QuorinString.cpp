/*
 * Stores short text inline and longer text in a NUL-terminated malloc buffer whose capacity counts
 * any spare bytes the allocator grants. Assignment reuses that buffer when the new text still
 * needs the heap and fits. Otherwise it builds a fresh string and takes over its storage.
 */
#include "QuorinString.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace qrn {

namespace {
constexpr uint64_t TOP_BIT = uint64_t(1) << 63;
}

// size is both input and output: a request for 6 bytes that gets 8 usable ones becomes 8, so later
// assigns can use the slack.
char* QuorinString::allocateBuffer(size_t& size) noexcept {
    char* buf = static_cast<char*>(std::malloc(size));
    if (!buf) return nullptr;
    size_t granted = malloc_usable_size(buf);
    if (granted > size) size = granted;
    return buf;
}

void QuorinString::freeBuffer(char* buf) noexcept { std::free(buf); }

void QuorinString::initHeap(const char* s, size_t len) {
    size_t cap = len + 1;
    char* buf = allocateBuffer(cap);
    // The string is left empty before throwing, so it holds no stale buffer.
    if (!buf) {
        setEmpty();
        throw std::bad_alloc();
    }
    heap_.buf = buf;
    heap_.len = len;
    heap_.cap = cap & ~TOP_BIT;
    if (s) std::memcpy(buf, s, len);
    else std::memset(buf, 0, len);
    buf[len] = '\0';
}

void QuorinString::clear() noexcept {
    if (!isInline()) freeBuffer(heap_.buf);
    setEmpty();
}

void QuorinString::assign(const char* s, size_t len) {
    if (!isInline() && len > MAX_INLINE && len + 1 <= heap_.cap) {
        // memmove: the source may lie inside our own buffer.
        if (s && len) std::memmove(heap_.buf, s, len);
        heap_.buf[len] = '\0';
        heap_.len = len;
        return;
    }
    QuorinString fresh(s, len);  // builds before the old text goes away
    clear();
    std::memcpy(raw_, fresh.raw_, sizeof(raw_));
    // Emptied so that fresh no longer refers to the buffer this string now owns when fresh is
    // destroyed.
    fresh.setEmpty();
}

uint64_t QuorinString::hash() const noexcept {
    // 64-bit FNV-1a folded with a final avalanche; short keys dominate.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data());
    size_t n = size();
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 1099511628211ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

}  // namespace qrn
