// Exchange order number -> position in the book's order vector, for numbers that arrive in
// ascending order (the usual case: an exchange numbers a channel's orders in sequence).
//
// The numbers are kept in a vector of their own, and a directory maps each bucket of 2^shift
// consecutive numbers to the position of its first order. A lookup reads one directory entry and
// the one or two lines of numbers its bucket covers, however sparse the numbers of one symbol
// are within its channel: the shift grows until the directory holds about one bucket per order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qrn {
namespace MatchingEnginePlugin {

class AscendingOrderIndex {
public:
    // Adds the number of the order at position size(); it must exceed every number so far.
    void append(long long orderNo) {
        const int position = static_cast<int>(numbers_.size());
        if (position == 0) base_ = orderNo;
        numbers_.push_back(orderNo);
        uint64_t bucket = offset(orderNo) >> shift_;
        // About one bucket per order, however far the numbers spread.
        while (bucket >= 2 * numbers_.size() + 64) {
            coarsen();
            bucket >>= 1;
        }
        // Buckets no order fell into start where the next order does.
        while (directory_.size() <= bucket) directory_.push_back(position);
    }

    // The position of the order, or -1.
    int find(long long orderNo) const {
        int lo, hi;
        if (!bucketOf(orderNo, lo, hi)) return -1;
        const long long* keys = numbers_.data();
        if (hi - lo > 8) {
            const long long* at = std::lower_bound(keys + lo, keys + hi, orderNo);
            return at != keys + hi && *at == orderNo ? static_cast<int>(at - keys) : -1;
        }
        for (int i = lo; i < hi; ++i)
            if (keys[i] == orderNo) return i;
        return -1;
    }

    // Starts loading the directory entry of the order's bucket: the first step of a lookup
    // ahead of time, computed from the number alone.
    void prefetchEntry(long long orderNo) const {
        if (numbers_.empty() || orderNo < base_ || orderNo > numbers_.back()) return;
        __builtin_prefetch(directory_.data() + (offset(orderNo) >> shift_));
    }

    // Where the order would sit (its bucket's first position), or -1 when out of range; starts
    // loading the bucket's numbers. The second step, once the entry is at hand.
    int prefetch(long long orderNo) const {
        int lo, hi;
        if (!bucketOf(orderNo, lo, hi) || lo >= hi) return -1;
        __builtin_prefetch(numbers_.data() + lo);
        return lo;
    }

    void clear() {
        numbers_.clear();
        directory_.clear();
        shift_ = 0;
    }

    int size() const { return static_cast<int>(numbers_.size()); }
    long long last() const { return numbers_.back(); }
    long long at(int position) const { return numbers_[position]; }

private:
    uint64_t offset(long long orderNo) const {
        return static_cast<uint64_t>(orderNo) - static_cast<uint64_t>(base_);
    }

    bool bucketOf(long long orderNo, int& lo, int& hi) const {
        if (numbers_.empty() || orderNo < base_ || orderNo > numbers_.back()) return false;
        const size_t bucket = offset(orderNo) >> shift_;
        lo = directory_[bucket];
        hi = bucket + 1 < directory_.size() ? directory_[bucket + 1] : static_cast<int>(numbers_.size());
        return true;
    }

    // Doubles the span of a bucket: bucket k of the new directory starts where bucket 2k did.
    void coarsen() {
        const size_t n = (directory_.size() + 1) / 2;
        for (size_t k = 0; k < n; ++k) directory_[k] = directory_[2 * k];
        directory_.resize(n);
        ++shift_;
    }

    std::vector<long long> numbers_;
    std::vector<int> directory_;
    long long base_ = 0;
    int shift_ = 0;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
