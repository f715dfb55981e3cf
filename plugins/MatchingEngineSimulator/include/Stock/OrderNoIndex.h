// Exchange order number -> position in the book's order vector. Open addressing with linear
// probing over a power-of-two table; entries are only added until clear(), so there are no
// tombstones and a lookup touches one or two cache lines.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

namespace qrn {
namespace MatchingEnginePlugin {

class OrderNoIndex {
public:
    OrderNoIndex() = default;

    // The position stored for the number, or -1.
    int find(long long orderNo) const {
        if (orderNo == EMPTY) return emptyKeyValue_;
        if (slots_.empty()) return -1;
        size_t i = slotOf(orderNo);
        while (true) {
            const Slot& s = slots_[i];
            if (s.key == orderNo) return s.value;
            if (s.key == EMPTY) return -1;
            i = (i + 1) & mask_;
        }
    }

    // Maps the number to the position; a number seen before now names the newer order.
    void insert(long long orderNo, int value) {
        if (orderNo == EMPTY) {
            emptyKeyValue_ = value;
            return;
        }
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 1024 : slots_.size() * 2);
        size_t i = slotOf(orderNo);
        while (true) {
            Slot& s = slots_[i];
            if (s.key == orderNo) {
                s.value = value;
                return;
            }
            if (s.key == EMPTY) {
                s.key = orderNo;
                s.value = value;
                ++size_;
                return;
            }
            i = (i + 1) & mask_;
        }
    }

    // Keeps the table's storage for the next run.
    void clear() {
        for (Slot& s : slots_) s.key = EMPTY;
        size_ = 0;
        emptyKeyValue_ = -1;
    }

    size_t size() const { return size_ + (emptyKeyValue_ >= 0 ? 1 : 0); }

private:
    struct Slot {
        long long key;
        int value;
    };
    // The null of a 64-bit integer never names a real order; it marks a free slot and is kept apart.
    static constexpr long long EMPTY = LLONG_MIN;

    size_t slotOf(long long key) const {
        return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void rehash(size_t capacity) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(capacity, Slot{EMPTY, -1});
        mask_ = capacity - 1;
        shift_ = 64 - __builtin_ctzll(capacity);
        size_ = 0;
        for (const Slot& s : old)
            if (s.key != EMPTY) insert(s.key, s.value);
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int shift_ = 64;
    size_t size_ = 0;
    int emptyKeyValue_ = -1;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
