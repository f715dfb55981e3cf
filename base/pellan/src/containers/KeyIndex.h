// Private to the containers: an open-addressing hash index from a key to its
// slot, slots numbered in insertion order. Sets and dictionaries keep their
// keys and values in engine vectors at the same slots; removal leaves a dead
// slot that compaction later squeezes out.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "TextCompare.h"
#include "Types.h"

namespace qrn::containers {

using qrn::sameText;

inline uint64_t mixHash(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

inline uint64_t hashKey(long long k) { return mixHash(static_cast<uint64_t>(k)); }
inline uint64_t hashKey(int128 k) {
    auto u = static_cast<uint128>(k);
    return mixHash(static_cast<uint64_t>(u) ^ mixHash(static_cast<uint64_t>(u >> 64)));
}
inline uint64_t hashKey(const std::string& k) { return std::hash<std::string_view>()(k); }
inline uint64_t hashKey(std::string_view k) { return std::hash<std::string_view>()(k); }

template <class K>
class KeyIndex {
public:
    static constexpr int NOT_FOUND = -1;

    int find(const K& key) const {
        if (buckets_.empty()) return NOT_FOUND;
        size_t mask = buckets_.size() - 1;
        for (size_t b = hashKey(key) & mask;; b = (b + 1) & mask) {
            int s = buckets_[b];
            if (s == EMPTY) return NOT_FOUND;
            if (s >= 0 && keys_[s] == key) return s;
        }
    }

    // A text key's slot without a string of its own; `hint` is tried first, then the slot after
    // it (reads that walk the keys in insertion order), and becomes the slot found.
    [[gnu::always_inline]] int findText(std::string_view key, int& hint) const {
        const unsigned n = static_cast<unsigned>(keys_.size());
        const unsigned at = static_cast<unsigned>(hint);
        if (at < n && alive_[at] && sameText(keys_[at], key)) return hint;
        if (at + 1 < n && alive_[at + 1] && sameText(keys_[at + 1], key)) return ++hint;
        return probeText(key, hint);
    }

    // The hashed lookup, kept out of line so the hinted checks above inline into their callers.
    [[gnu::noinline]] int probeText(std::string_view key, int& hint) const {
        if (buckets_.empty()) return NOT_FOUND;
        size_t mask = buckets_.size() - 1;
        for (size_t b = hashKey(key) & mask;; b = (b + 1) & mask) {
            int s = buckets_[b];
            if (s == EMPTY) return NOT_FOUND;
            if (s >= 0 && sameText(keys_[s], key)) return hint = s;
        }
    }

    // The slot of the key, adding it as a new last slot when absent.
    int insert(const K& key, bool& inserted) {
        if ((used_ + 1) * 4 >= buckets_.size() * 3) grow();
        size_t mask = buckets_.size() - 1;
        size_t firstFree = SIZE_MAX;
        size_t b = hashKey(key) & mask;
        for (;; b = (b + 1) & mask) {
            int s = buckets_[b];
            if (s == EMPTY) break;
            if (s == DELETED) {
                if (firstFree == SIZE_MAX) firstFree = b;
                continue;
            }
            if (keys_[s] == key) {
                inserted = false;
                return s;
            }
        }
        if (firstFree != SIZE_MAX) {
            b = firstFree;
        } else {
            ++used_;
        }
        int slot = static_cast<int>(keys_.size());
        buckets_[b] = slot;
        keys_.push_back(key);
        alive_.push_back(1);
        ++live_;
        inserted = true;
        return slot;
    }

    // Marks the key's slot dead; answers the slot or NOT_FOUND.
    int erase(const K& key) {
        if (buckets_.empty()) return NOT_FOUND;
        size_t mask = buckets_.size() - 1;
        for (size_t b = hashKey(key) & mask;; b = (b + 1) & mask) {
            int s = buckets_[b];
            if (s == EMPTY) return NOT_FOUND;
            if (s >= 0 && keys_[s] == key) {
                buckets_[b] = DELETED;
                alive_[s] = 0;
                --live_;
                return s;
            }
        }
    }

    // Drops the slots from `slotCount` on (the newest ones), as if never inserted.
    void truncate(int slotCount) {
        while (static_cast<int>(keys_.size()) > slotCount) {
            if (alive_.back()) erase(keys_.back());
            keys_.pop_back();
            alive_.pop_back();
        }
    }

    // Renumbers the live slots 0..live-1 keeping their order; answers the old
    // slot of each new one.
    std::vector<int> compact() {
        std::vector<int> kept;
        kept.reserve(live_);
        std::vector<K> keys;
        keys.reserve(live_);
        for (int s = 0; s < static_cast<int>(keys_.size()); ++s) {
            if (alive_[s]) {
                kept.push_back(s);
                keys.push_back(std::move(keys_[s]));
            }
        }
        keys_ = std::move(keys);
        alive_.assign(keys_.size(), 1);
        rehash(buckets_.size());
        return kept;
    }

    void clear() {
        keys_.clear();
        alive_.clear();
        buckets_.clear();
        used_ = 0;
        live_ = 0;
    }

    void reserve(int n) {
        size_t want = 16;
        while (want < static_cast<size_t>(n) * 2) want <<= 1;  // room to fill before the next growth
        if (want > buckets_.size()) rehash(want);
        keys_.reserve(n);
        alive_.reserve(n);
    }

    int slots() const { return static_cast<int>(keys_.size()); }
    int live() const { return live_; }
    bool hasDead() const { return live_ != slots(); }
    bool alive(int slot) const { return alive_[slot] != 0; }
    const K& key(int slot) const { return keys_[slot]; }

private:
    static constexpr int EMPTY = -1;
    static constexpr int DELETED = -2;

    void grow() { rehash(buckets_.empty() ? 16 : (live_ + 1) * 4 >= buckets_.size() * 2 ? buckets_.size() * 2 : buckets_.size()); }

    void rehash(size_t count) {
        buckets_.assign(count, EMPTY);
        size_t mask = count - 1;
        used_ = 0;
        for (int s = 0; s < static_cast<int>(keys_.size()); ++s) {
            if (!alive_[s]) continue;
            size_t b = hashKey(keys_[s]) & mask;
            while (buckets_[b] != EMPTY) b = (b + 1) & mask;
            buckets_[b] = s;
            ++used_;
        }
    }

    std::vector<K> keys_;
    std::vector<unsigned char> alive_;
    std::vector<int> buckets_;
    size_t used_ = 0;  // buckets that are not EMPTY (live or DELETED)
    int live_ = 0;
};

}  // namespace qrn::containers
