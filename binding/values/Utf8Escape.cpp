/*
 * Checks whether bytes are well-formed UTF-8 and rewrites the bytes that are not. wellFormedLength
 * validates one sequence at a time; wellFormedUtf8 uses it behind an eight-byte ASCII skip, or
 * sends strings of 64 bytes or more to a 16-byte SSSE3 checker when an x86-64 processor has it.
 * Utf8Stream drives the same block checker over pieces: bytes short of a block wait in carry_, and
 * the block state lives in the raw state_ buffer built by the constructor. Without SSSE3 the
 * stream gathers every piece in kept_ and runs the scalar check in wellFormed.
 */
#include "values/Utf8Escape.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vudore_vadezizi {

namespace {

// Continuation bytes are 10xxxxxx, that is 0x80..0xBF.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed sequence starting at s[i], or 0.
size_t wellFormedLength(std::string_view s, size_t i) {
    const size_t n = s.size();
    const unsigned char c = static_cast<unsigned char>(s[i]);
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (c < 0x80) return 1;
    // C0 and C1 are skipped because they only give overlong two-byte forms; C3 A9 gives 2, and C3
    // as the last byte gives 0.
    if (c >= 0xC2 && c <= 0xDF) return i + 1 < n && isContinuation(at(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // Fewer than two bytes follow the lead: with n = 2 and i = 0 the result is 0.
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
    // Leads 0x80..0xC1 and F5..FF never start a sequence.
    return 0;
}

}  // namespace

namespace {

#if defined(__x86_64__)
// 16 bytes at a time by table lookups on each byte's nibbles and the byte before it: the
// error classes a pair of bytes can show (too short or long a sequence, overlong forms,
// surrogates, past U+10FFFF), and whether a byte must continue a sequence begun two or three
// bytes earlier. Needs SSSE3 (shuffles); the caller checks the processor.
constexpr uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3,
                  kSurrogate = 1 << 4, kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6,
                  kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

struct Utf8Blocks {
    __m128i error, previous, previousIncomplete;
};

// Each byte's error classes come from three lookups, by its predecessor's high and low nibble and
// its own high nibble, ANDed so that a bit survives only if all three tables set it. must23 flags
// bytes that must continue a sequence begun two or three bytes before; the XOR clears kTwoConts
// (0x80) where it is required and leaves an error where only one side has it.
__attribute__((target("ssse3"))) inline void checkBlock(Utf8Blocks& b, __m128i input) {
    const __m128i byte1High = _mm_setr_epi8(
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        static_cast<char>(kTwoConts), static_cast<char>(kTwoConts), static_cast<char>(kTwoConts),
        static_cast<char>(kTwoConts), static_cast<char>(kTooShort | kOverlong2), kTooShort,
        static_cast<char>(kTooShort | kOverlong3 | kSurrogate),
        static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
    const __m128i byte1Low = _mm_setr_epi8(
        static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
        static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),
        static_cast<char>(kCarry | kTooLarge | kTooLarge1000), static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
    const __m128i byte2High = _mm_setr_epi8(
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),
        kTooShort, kTooShort, kTooShort, kTooShort);
    // A lead byte in the last three places needs bytes past the block.
    const __m128i incompleteAbove = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                                  static_cast<char>(0xC0 - 1));
    const __m128i low4 = _mm_set1_epi8(0x0F);
    // A zero movemask means no byte of the block has its high bit set.
    if (_mm_movemask_epi8(input) == 0) {
        // ASCII: only a sequence cut at the block before is wrong.
        b.error = _mm_or_si128(b.error, b.previousIncomplete);
    } else {
        // Shifting by 15 pairs each byte with its predecessor, lane 0 taking the last byte of the
        // previous block; this is why previous must be set to every block, the ASCII ones
        // included.
        const __m128i prev1 = _mm_alignr_epi8(input, b.previous, 15);
        const __m128i special = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(byte1High, _mm_and_si128(_mm_srli_epi16(prev1, 4), low4)),
                          _mm_shuffle_epi8(byte1Low, _mm_and_si128(prev1, low4))),
            _mm_shuffle_epi8(byte2High, _mm_and_si128(_mm_srli_epi16(input, 4), low4)));
        const __m128i prev2 = _mm_alignr_epi8(input, b.previous, 14);
        const __m128i prev3 = _mm_alignr_epi8(input, b.previous, 13);
        // Above zero only after a three- or four-byte lead (at most 0x20: signed compares hold).
        const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 1)));
        const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 1)));
        const __m128i must23 = _mm_and_si128(_mm_cmpgt_epi8(_mm_or_si128(third, fourth), _mm_setzero_si128()),
                                             _mm_set1_epi8(static_cast<char>(0x80)));
        b.error = _mm_or_si128(b.error, _mm_xor_si128(must23, special));
        // Lanes holding 0xFF come out zero; the last three lanes stay nonzero only for a lead at
        // least C0, E0 or F0 there, a sequence running past this block.
        b.previousIncomplete = _mm_subs_epu8(input, incompleteAbove);
    }
    b.previous = input;
}

__attribute__((target("ssse3"))) bool wellFormedUtf8Ssse3(const char* data, size_t n) {
    Utf8Blocks b{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    size_t i = 0;
    for (; i + 16 <= n; i += 16) checkBlock(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    if (i < n) {
        // The tail, padded with ASCII spaces.
        alignas(16) char last[16];
        std::memset(last, ' ', sizeof last);
        std::memcpy(last, data + i, n - i);
        checkBlock(b, _mm_load_si128(reinterpret_cast<const __m128i*>(last)));
    }
    // previousIncomplete is ORed in because a sequence still open after the last block has no
    // later block to report it.
    const __m128i error = _mm_or_si128(b.error, b.previousIncomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

bool hasSsse3() {
    // Asked once; the static local's initialisation runs a single time even with several threads.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

__attribute__((target("ssse3"))) void feedBlocks(Utf8Blocks& b, const char* data, size_t blocks) {
    for (size_t k = 0; k < blocks; ++k) checkBlock(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)));
}

__attribute__((target("ssse3"))) bool finishBlocks(Utf8Blocks& b, const char* tail, size_t n) {
    if (n > 0) {
        alignas(16) char last[16];
        std::memset(last, ' ', sizeof last);
        std::memcpy(last, tail, n);
        checkBlock(b, _mm_load_si128(reinterpret_cast<const __m128i*>(last)));
    }
    const __m128i error = _mm_or_si128(b.error, b.previousIncomplete);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

// ---- Utf8Stream ----

Utf8Stream::Utf8Stream() {
#if defined(__x86_64__)
    // state_ is raw storage for the block state, built in place only when the fast path is chosen.
    static_assert(sizeof(Utf8Blocks) <= sizeof(state_), "the stream's state holds the blocks' state");
    fast_ = hasSsse3();
    if (fast_) new (state_) Utf8Blocks{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
#else
    fast_ = false;
#endif
}

void Utf8Stream::feed(const char* data, size_t n) {
#if defined(__x86_64__)
    if (fast_) {
        auto& blocks = *reinterpret_cast<Utf8Blocks*>(state_);
        // The carry is filled up to a block first: with carried_ = 10 and n = 20, 6 bytes complete
        // it, and the other 14 become the new carry.
        if (carried_ > 0) {
            const size_t take = std::min(n, sizeof carry_ - carried_);
            std::memcpy(carry_ + carried_, data, take);
            carried_ += take;
            data += take;
            n -= take;
            // The piece was too short to complete a block; its bytes wait for the next feed.
            if (carried_ < sizeof carry_) return;
            feedBlocks(blocks, carry_, 1);
            carried_ = 0;
        }
        feedBlocks(blocks, data, n / 16);
        // Bytes short of a block are copied into carry_ and go through with the next piece or in
        // wellFormed.
        carried_ = n % 16;
        std::memcpy(carry_, data + (n - carried_), carried_);
        return;
    }
#endif
    kept_.append(data, n);
}

bool Utf8Stream::wellFormed() {
#if defined(__x86_64__)
    if (fast_) {
        // The carried tail is checked here, padded, and then cleared.
        const bool ok = finishBlocks(*reinterpret_cast<Utf8Blocks*>(state_), carry_, carried_);
        carried_ = 0;
        return ok;
    }
#endif
    return wellFormedUtf8(kept_);
}

bool wellFormedUtf8(std::string_view bytes) {
#if defined(__x86_64__)
    // Under 64 bytes, or without SSSE3, the scalar loop below is used.
    if (bytes.size() >= 64 && hasSsse3()) return wellFormedUtf8Ssse3(bytes.data(), bytes.size());
#endif
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        // ASCII eight bytes at a time.
        if (i + 8 <= n) {
            uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        // Reached when fewer than eight bytes remain or the word held a non-ASCII byte.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const size_t len = wellFormedLength(bytes, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Each byte that does not start a well-formed sequence becomes four characters. A trailing E2 82
// gives "\xE2" (E2 has too few bytes after it), then "\x82" (a lone continuation).
std::string escapeInvalidUtf8(std::string_view bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // The output is never shorter than the input and at most four times as long.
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
