// Private to the value sources: the hash of one value. Scalars' hash() and
// the vectors' block hashes both use these, so a scalar and an equal vector
// element land in the same bucket.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Types.h"

namespace qrn::hashing {

inline uint64_t mix64(uint64_t x) noexcept {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb3f99e1a3c4fULL;
    x ^= x >> 33;
    return x;
}

// Numbers: integers by value (equal values of different widths hash equal),
// floating values by their bits with -0.0 taken as 0.0.
template <class T>
inline uint64_t hashElement(T v) noexcept {
    uint64_t bits = 0;
    if constexpr (std::is_floating_point_v<T>) {
        const T x = v == 0 ? T(0) : v;
        std::memcpy(&bits, &x, sizeof(T));
    } else {
        bits = static_cast<uint64_t>(static_cast<long long>(v));
    }
    return mix64(bits);
}

// 16 raw bytes (UUID, IPADDR, INT128).
inline uint64_t hashBytes16(const void* p) noexcept {
    uint64_t lo, hi;
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, static_cast<const char*>(p) + 8, 8);
    uint64_t x = lo ^ (hi * 0x9E3779B97F4A7C15ULL);
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

// Unscaled decimals: trailing zeros dropped, so equal values at different
// scales hash alike.
inline uint64_t hashDecimal(int128 v) noexcept {
    while (v != 0 && v % 10 == 0) v /= 10;
    const uint128 u = static_cast<uint128>(v);
    return hashBytes16(&u);
}

}  // namespace qrn::hashing
