// Open-addressing hash table with one control byte per slot, probed eight slots at a time.
// Capacities are 2^k - 1; control bytes carry a sentinel at index capacity and seven clones
// of the first slots after it, so a group of eight can be read at any slot without wrapping.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "Alloc.h"
#include "Hash.h"

namespace qrn {

// Capacities are powers of two minus one; slot indexes are masked with the capacity.
struct power2_hash_policy {};

namespace swiss {

constexpr int8_t CTRL_EMPTY = -128;
constexpr int8_t CTRL_DELETED = -2;
constexpr int8_t CTRL_SENTINEL = -1;
constexpr int GROUP_WIDTH = 8;
constexpr uint64_t LSBS = 0x0101010101010101ULL;
constexpr uint64_t MSBS = 0x8080808080808080ULL;

inline bool isFull(int8_t c) { return c >= 0; }

inline uint64_t loadGroup(const int8_t* p) {
    uint64_t g;
    std::memcpy(&g, p, sizeof(g));
    return g;
}

// Bytes equal to the tag (false hits possible only next to true ones; keys decide).
inline uint64_t matchTag(uint64_t g, uint8_t tag) {
    uint64_t x = g ^ (LSBS * tag);
    return (x - LSBS) & ~x & MSBS;
}
inline uint64_t matchEmpty(uint64_t g) { return g & (~g << 6) & MSBS; }
inline uint64_t matchEmptyOrDeleted(uint64_t g) { return g & (~g << 7) & MSBS; }
inline int lowestByte(uint64_t mask) { return __builtin_ctzll(mask) >> 3; }

// Control bytes of a table without slots: a sentinel followed by empties.
const int8_t* emptyGroup();

inline size_t growthOf(size_t capacity) { return capacity == 7 ? 6 : capacity - capacity / 8; }

// Allocation of n bytes plus room to align the start to 64 bytes.
struct AlignedBlock {
    void* raw = nullptr;
    void* aligned = nullptr;

    bool allocate(size_t bytes) {
        raw = myAlloc(bytes + 127);
        if (raw == nullptr) return false;
        aligned = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(raw) + 63) & ~uintptr_t(63));
        return true;
    }
};

struct FindInfo {
    size_t offset;
    size_t probeLength;
};

}  // namespace swiss

template <class K, class V, class Hash = murmur_hasher<K>, class Eq = std::equal_to<K>>
class SwissTableImpl {
public:
    SwissTableImpl() = default;
    ~SwissTableImpl() { destroyAll(); }
    SwissTableImpl(const SwissTableImpl&) = delete;
    SwissTableImpl& operator=(const SwissTableImpl&) = delete;

    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    size_t growthLeft() const { return growthLeft_; }

    // Slot index of the key, or -1.
    long long findIndex(const K& key) const {
        if (capacity_ == 0) return -1;
        uint32_t h = Hash()(key);
        uint8_t tag = h & 0x7F;
        size_t offset = probeStart(h);
        for (size_t i = 1;; ++i) {
            uint64_t g = swiss::loadGroup(ctrl_ + offset);
            for (uint64_t m = swiss::matchTag(g, tag); m != 0; m &= m - 1) {
                size_t slot = (offset + swiss::lowestByte(m)) & capacity_;
                if (swiss::isFull(ctrl_[slot]) && Eq()(keys_[slot], key)) return static_cast<long long>(slot);
            }
            if (swiss::matchEmpty(g) != 0) return -1;
            offset = (offset + swiss::GROUP_WIDTH * i) & capacity_;
            if (i > capacity_) return -1;  // cannot happen while growth leaves an empty slot
        }
    }

    const V* find(const K& key) const {
        long long slot = findIndex(key);
        return slot < 0 ? nullptr : values_ + slot;
    }

    // 0 when the entry was added, 2 when the key was present (its value unchanged).
    int insert(const K& key, const V& value) {
        if (findIndex(key) >= 0) return 2;
        uint32_t h = Hash()(key);
        size_t slot = find_first_non_full(ctrl_, h, capacity_).offset;
        if (growthLeft_ == 0 && (capacity_ == 0 || ctrl_[slot] != swiss::CTRL_DELETED)) {
            makeRoom();
            h = Hash()(key);
            slot = find_first_non_full(ctrl_, h, capacity_).offset;
        }
        new (keys_ + slot) K(key);
        try {
            new (values_ + slot) V(value);
        } catch (...) {
            keys_[slot].~K();
            throw;
        }
        ++size_;
        if (ctrl_[slot] == swiss::CTRL_EMPTY) --growthLeft_;
        setCtrl(slot, static_cast<int8_t>(h & 0x7F));
        return 0;
    }

    // 1 when an entry was removed, 0 when the key was absent.
    int erase(const K& key) {
        long long found = findIndex(key);
        if (found < 0) return 0;
        size_t slot = static_cast<size_t>(found);
        values_[slot].~V();
        keys_[slot].~K();
        --size_;
        // The slot may become empty only if no probe can have passed it on its way: no run
        // of eight non-empty bytes goes through it.
        uint64_t after = swiss::matchEmpty(swiss::loadGroup(ctrl_ + slot));
        uint64_t before = swiss::matchEmpty(swiss::loadGroup(ctrl_ + ((slot - swiss::GROUP_WIDTH) & capacity_)));
        bool wasNeverFull = after != 0 && before != 0 &&
                            (__builtin_ctzll(after) / 8 + __builtin_clzll(before) / 8) < swiss::GROUP_WIDTH;
        if (wasNeverFull) {
            setCtrl(slot, swiss::CTRL_EMPTY);
            ++growthLeft_;
        } else {
            setCtrl(slot, swiss::CTRL_DELETED);
        }
        return 1;
    }

    // Appends every entry in slot order.
    void getEntries(std::vector<std::pair<K, V>>& out) const {
        for (size_t i = 0; i < capacityCopy_; ++i)
            if (swiss::isFull(ctrl_[i])) out.emplace_back(keys_[i], values_[i]);
    }

    // First empty or deleted slot on the probe sequence of the hash, and how many groups it took.
    static swiss::FindInfo find_first_non_full(const int8_t* ctrl, uint32_t h, size_t capacity) {
        size_t offset = probeStartOf(ctrl, h, capacity);
        for (size_t i = 1;; ++i) {
            uint64_t m = swiss::matchEmptyOrDeleted(swiss::loadGroup(ctrl + offset));
            if (m != 0) return {(offset + swiss::lowestByte(m)) & capacity, i - 1};
            offset = (offset + swiss::GROUP_WIDTH * i) & capacity;
        }
    }

    // Rehashes every entry into fresh arrays of newCapacity (2^k - 1) slots. On failure the
    // table is left as it was and the failure passed on.
    void resize(size_t newCapacity) {
        swiss::AlignedBlock ctrlBlock, keyBlock, valueBlock;
        allocateArrays(newCapacity, ctrlBlock, keyBlock, valueBlock);
        int8_t* newCtrl = static_cast<int8_t*>(ctrlBlock.aligned);
        K* newKeys = static_cast<K*>(keyBlock.aligned);
        V* newValues = static_cast<V*>(valueBlock.aligned);
        std::memset(newCtrl, swiss::CTRL_EMPTY, newCapacity + swiss::GROUP_WIDTH);
        newCtrl[newCapacity] = swiss::CTRL_SENTINEL;

        size_t moved = 0;
        std::vector<size_t> placed;
        try {
            placed.reserve(size_);
            for (size_t i = 0; i < capacityCopy_; ++i) {
                if (!swiss::isFull(ctrl_[i])) continue;
                uint32_t h = Hash()(keys_[i]);
                size_t slot = find_first_non_full(newCtrl, h, newCapacity).offset;
                new (newKeys + slot) K(keys_[i]);
                try {
                    new (newValues + slot) V(values_[i]);
                } catch (...) {
                    newKeys[slot].~K();
                    throw;
                }
                setCtrlIn(newCtrl, newCapacity, slot, static_cast<int8_t>(h & 0x7F));
                placed.push_back(slot);
                ++moved;
            }
        } catch (...) {
            for (size_t slot : placed) {
                newValues[slot].~V();
                newKeys[slot].~K();
            }
            myFree(ctrlBlock.raw);
            myFree(keyBlock.raw);
            myFree(valueBlock.raw);
            throw;
        }
        (void)moved;

        releaseSlots();
        freeArrays();
        raw_[0] = ctrlBlock.raw;
        raw_[1] = keyBlock.raw;
        raw_[2] = valueBlock.raw;
        ctrl_ = newCtrl;
        keys_ = newKeys;
        values_ = newValues;
        capacity_ = newCapacity;
        capacityCopy_ = static_cast<uint32_t>(newCapacity);
        growthLeft_ = static_cast<uint32_t>(swiss::growthOf(newCapacity) - size_);
    }

    // Reclaims tombstones in place: entries move back towards their probe start.
    void drop_deletes_without_resize() {
        using namespace swiss;
        // Backup first, so a failing copy can put everything back.
        std::vector<int8_t> ctrlBackup(ctrl_, ctrl_ + capacity_ + GROUP_WIDTH);
        std::vector<K> keyBackup;
        std::vector<V> valueBackup;
        keyBackup.reserve(capacity_);
        valueBackup.reserve(capacity_);
        for (size_t i = 0; i < capacity_; ++i) {
            if (isFull(ctrl_[i])) {
                keyBackup.push_back(keys_[i]);
                valueBackup.push_back(values_[i]);
            }
        }

        // Deleted -> empty, full -> deleted (an entry still to be placed).
        for (size_t pos = 0; pos < capacity_; pos += GROUP_WIDTH) {
            uint64_t g = loadGroup(ctrl_ + pos);
            uint64_t x = g & MSBS;
            g = (~x + (x >> 7)) & ~LSBS;
            std::memcpy(ctrl_ + pos, &g, sizeof(g));
        }
        ctrl_[capacity_] = CTRL_SENTINEL;
        std::memset(ctrl_ + capacity_ + 1, CTRL_EMPTY, GROUP_WIDTH - 1);
        for (size_t i = 0; i < capacity_ && i < GROUP_WIDTH - 1; ++i) setCtrl(i, ctrl_[i]);

        try {
            for (size_t i = 0; i < capacity_; ++i) {
                if (ctrl_[i] != CTRL_DELETED) continue;
                uint32_t h = Hash()(keys_[i]);
                size_t start = probeStart(h);
                size_t n = find_first_non_full(ctrl_, h, capacity_).offset;
                int8_t tag = static_cast<int8_t>(h & 0x7F);
                if ((((n - start) & capacity_) / GROUP_WIDTH) == (((i - start) & capacity_) / GROUP_WIDTH)) {
                    setCtrl(i, tag);
                    continue;
                }
                if (ctrl_[n] == CTRL_EMPTY) {
                    new (keys_ + n) K(keys_[i]);
                    try {
                        new (values_ + n) V(values_[i]);
                    } catch (...) {
                        keys_[n].~K();
                        throw;
                    }
                    setCtrl(n, tag);
                    values_[i].~V();
                    keys_[i].~K();
                    setCtrl(i, CTRL_EMPTY);
                } else {
                    std::swap(keys_[i], keys_[n]);
                    std::swap(values_[i], values_[n]);
                    setCtrl(n, tag);
                    --i;  // the entry swapped in still has to be placed
                }
            }
        } catch (...) {
            restoreFromBackup(ctrlBackup, keyBackup, valueBackup);
            throw;
        }
        growthLeft_ = static_cast<uint32_t>(growthOf(capacity_) - size_);
    }

private:
    size_t probeStart(uint32_t h) const { return probeStartOf(ctrl_, h, capacity_); }

    // The table's own address salts the start, so the two copies of a map probe differently.
    static size_t probeStartOf(const int8_t* ctrl, uint32_t h, size_t capacity) {
        return ((h >> 7) ^ (reinterpret_cast<uintptr_t>(ctrl) >> 12)) & capacity;
    }

    static void setCtrlIn(int8_t* ctrl, size_t capacity, size_t slot, int8_t value) {
        ctrl[slot] = value;
        ctrl[((slot - (swiss::GROUP_WIDTH - 1)) & capacity) + (capacity & (swiss::GROUP_WIDTH - 1))] = value;
    }
    void setCtrl(size_t slot, int8_t value) { setCtrlIn(ctrl_, capacity_, slot, value); }

    void makeRoom() {
        if (capacity_ == 0) {
            resize(1);
        } else if (size_ > swiss::growthOf(capacity_) / 2) {
            resize(capacity_ * 2 + 1);
        } else {
            drop_deletes_without_resize();
        }
    }

    static void allocateArrays(size_t capacity, swiss::AlignedBlock& ctrl, swiss::AlignedBlock& keys,
                               swiss::AlignedBlock& values) {
        if (!ctrl.allocate(capacity + swiss::GROUP_WIDTH) || !keys.allocate(capacity * sizeof(K)) ||
            !values.allocate(capacity * sizeof(V))) {
            myFree(ctrl.raw);
            myFree(keys.raw);
            myFree(values.raw);
            throw std::bad_alloc();
        }
    }

    void restoreFromBackup(const std::vector<int8_t>& ctrlBackup, std::vector<K>& keyBackup,
                           std::vector<V>& valueBackup) {
        // Anything marked full or deleted now holds a live object; release them all and
        // rebuild the original layout from the backup.
        for (size_t i = 0; i < capacity_; ++i) {
            if (ctrl_[i] != swiss::CTRL_EMPTY) {
                values_[i].~V();
                keys_[i].~K();
            }
        }
        std::memcpy(ctrl_, ctrlBackup.data(), ctrlBackup.size());
        size_t next = 0;
        for (size_t i = 0; i < capacity_; ++i) {
            if (!swiss::isFull(ctrl_[i])) continue;
            new (keys_ + i) K(std::move(keyBackup[next]));
            new (values_ + i) V(std::move(valueBackup[next]));
            ++next;
        }
    }

    void releaseSlots() {
        for (size_t i = 0; i < capacityCopy_; ++i) {
            if (swiss::isFull(ctrl_[i])) {
                values_[i].~V();
                keys_[i].~K();
            }
        }
    }

    void freeArrays() {
        for (void*& p : raw_) {
            myFree(p);
            p = nullptr;
        }
    }

    void destroyAll() {
        if (capacity_ == 0) return;
        for (size_t i = 0; i < capacityCopy_; ++i) {
            if (swiss::isFull(ctrl_[i])) {
                setCtrl(i, swiss::CTRL_EMPTY);
                values_[i].~V();
                keys_[i].~K();
            }
        }
        size_ = 0;
        freeArrays();
        ctrl_ = const_cast<int8_t*>(swiss::emptyGroup());
        capacity_ = 0;
        capacityCopy_ = 0;
    }

    uint32_t capacityCopy_ = 0;
    void* raw_[3] = {nullptr, nullptr, nullptr};
    int8_t* ctrl_ = const_cast<int8_t*>(swiss::emptyGroup());
    K* keys_ = nullptr;
    V* values_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    uint32_t growthLeft_ = 0;
};

}  // namespace qrn
