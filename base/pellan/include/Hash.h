// MurmurHash2 (32-bit) and the hashers of the host's hash tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace qrn {

constexpr uint32_t MURMUR_M = 0x5BD1E995u;
constexpr int MURMUR_R = 24;

// One 4-byte block folded into the running hash.
inline uint32_t murmurMix(uint32_t h, uint32_t k) {
    k *= MURMUR_M;
    k ^= k >> MURMUR_R;
    k *= MURMUR_M;
    h *= MURMUR_M;
    return h ^ k;
}

inline uint32_t murmurFinish(uint32_t h) {
    h ^= h >> 13;
    h *= MURMUR_M;
    h ^= h >> 15;
    return h;
}

// MurmurHash2 over len bytes (blocks read little-endian, as on the host platform).
inline uint32_t MurmurHash2(const void* key, int len, uint32_t seed = 0) {
    const unsigned char* data = static_cast<const unsigned char*>(key);
    uint32_t h = seed ^ static_cast<uint32_t>(len);
    while (len >= 4) {
        uint32_t k;
        std::memcpy(&k, data, 4);
        h = murmurMix(h, k);
        data += 4;
        len -= 4;
    }
    switch (len) {
        case 3: h ^= static_cast<uint32_t>(data[2]) << 16; [[fallthrough]];
        case 2: h ^= static_cast<uint32_t>(data[1]) << 8; [[fallthrough]];
        case 1:
            h ^= data[0];
            h *= MURMUR_M;
    }
    return murmurFinish(h);
}

// 64-bit integers hash as two 32-bit blocks, high half first.
inline uint32_t murmurHash64(uint64_t key) {
    uint32_t h = 8;
    h = murmurMix(h, static_cast<uint32_t>(key >> 32));
    h = murmurMix(h, static_cast<uint32_t>(key));
    return murmurFinish(h);
}

inline uint32_t murmurHash32(uint32_t key) { return murmurFinish(murmurMix(4, key)); }

template <class K, class Enable = void>
struct murmur_hasher;

template <class K>
struct murmur_hasher<K, std::enable_if_t<std::is_integral_v<K> && sizeof(K) == 8>> {
    uint32_t operator()(K key) const { return murmurHash64(static_cast<uint64_t>(key)); }
};

template <class K>
struct murmur_hasher<K, std::enable_if_t<std::is_integral_v<K> && sizeof(K) <= 4>> {
    uint32_t operator()(K key) const { return murmurHash32(static_cast<uint32_t>(key)); }
};

// Byte strings (std::string, std::string_view, QuorinString): MurmurHash2 over the bytes.
template <class K>
struct murmur_hasher<K, std::void_t<decltype(std::declval<const K&>().data()), decltype(std::declval<const K&>().size())>> {
    uint32_t operator()(const K& key) const { return MurmurHash2(key.data(), static_cast<int>(key.size())); }
};

}  // namespace qrn
