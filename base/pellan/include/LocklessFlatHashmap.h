// Hash map for data that many threads read and few change. Readers never lock or wait:
// the map keeps two copies of the table, readers read one while a writer changes the
// other, turns the readers over, waits for the old readers to leave and repeats the change.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "Alloc.h"
#include "Concurrent.h"
#include "SwissTable.h"

namespace qrn {

namespace leftright {

constexpr int READER_SLOTS = 32;

// One counter per 64-byte line, so readers on different threads do not share lines.
struct alignas(64) ReaderCounter {
    std::atomic<long long> count;
};

// Readers register here while they look at a copy.
class ReadIndicator {
public:
    ReadIndicator() {
        raw_ = myAlloc(sizeof(ReaderCounter) * READER_SLOTS + 63);
        if (raw_ == nullptr) throw std::bad_alloc();
        counters_ = reinterpret_cast<ReaderCounter*>((reinterpret_cast<uintptr_t>(raw_) + 63) & ~uintptr_t(63));
        for (int i = 0; i < READER_SLOTS; ++i) new (&counters_[i].count) std::atomic<long long>(0);
    }
    ~ReadIndicator() { myFree(raw_); }
    ReadIndicator(const ReadIndicator&) = delete;
    ReadIndicator& operator=(const ReadIndicator&) = delete;

    void arrive(int slot) { counters_[slot].count.fetch_add(1); }
    void depart(int slot) { counters_[slot].count.fetch_sub(1); }
    bool isEmpty() const {
        long long sum = 0;
        for (int i = 0; i < READER_SLOTS; ++i) sum += counters_[i].count.load();
        return sum == 0;
    }

private:
    void* raw_;
    ReaderCounter* counters_;
};

}  // namespace leftright

template <class K, class V, class Policy = power2_hash_policy, class Hash = murmur_hasher<K>,
          class Eq = std::equal_to<K>>
class LocklessFlatHashmap {
public:
    typedef SwissTableImpl<K, V, Hash, Eq> Table;

    LocklessFlatHashmap() {
        tables_[0] = new Table();
        tables_[1] = new Table();
        tables_[0]->resize(3);
        tables_[1]->resize(3);
    }
    ~LocklessFlatHashmap() {
        delete tables_[1];
        delete tables_[0];
    }
    LocklessFlatHashmap(const LocklessFlatHashmap&) = delete;
    LocklessFlatHashmap& operator=(const LocklessFlatHashmap&) = delete;

    // True when the entry was added; a present key keeps its value and gives false.
    bool insert(const K& key, const V& value) {
        LockGuard<Mutex> guard(&writerMutex_);
        int spare = 1 - leftRight_.load();
        if (tables_[spare]->insert(key, value) != 0) return false;
        publish(spare);
        try {
            tables_[1 - spare]->insert(key, value);
        } catch (...) {
            // Put the readers back on the copy without the key, then take it out of the other.
            publish(1 - spare);
            tables_[spare]->erase(key);
            throw;
        }
        return true;
    }

    // True when the key was found and removed.
    bool erase(const K& key) {
        LockGuard<Mutex> guard(&writerMutex_);
        int spare = 1 - leftRight_.load();
        if (tables_[spare]->erase(key) == 0) return false;
        publish(spare);
        tables_[1 - spare]->erase(key);
        return true;
    }

    // Copies the value out; false when the key is absent.
    bool find(const K& key, V& value) const {
        ReadScope scope(*this);
        const V* found = tables_[leftRight_.load()]->find(key);
        if (found == nullptr) return false;
        value = *found;
        return true;
    }

    bool contains(const K& key) const {
        ReadScope scope(*this);
        return tables_[leftRight_.load()]->findIndex(key) >= 0;
    }

    // Appends a copy of every entry, in slot order of the copy being read.
    void getEntries(std::vector<std::pair<K, V>>& entries) const {
        ReadScope scope(*this);
        tables_[leftRight_.load()]->getEntries(entries);
    }

    size_t size() const {
        ReadScope scope(*this);
        return tables_[leftRight_.load()]->size();
    }

    // The two copies, for inspection by tests.
    const Table& copy(int index) const { return *tables_[index]; }

private:
    class ReadScope {
    public:
        explicit ReadScope(const LocklessFlatHashmap& map)
            : indicator_(map.indicators_[map.versionIndex_.load()]), slot_(Thread::getID() & (leftright::READER_SLOTS - 1)) {
            indicator_.arrive(slot_);
        }
        ~ReadScope() { indicator_.depart(slot_); }

    private:
        leftright::ReadIndicator& indicator_;
        int slot_;
    };

    // Turns readers over to the copy `index` and waits until no reader can still be on the
    // other one.
    void publish(int index) {
        leftRight_.store(index);
        int previous = versionIndex_.load();
        int next = 1 - previous;
        while (!indicators_[next].isEmpty()) {
        }
        versionIndex_.store(next);
        while (!indicators_[previous].isEmpty()) {
        }
    }

    Mutex writerMutex_;
    Table* tables_[2];
    std::atomic<int> versionIndex_{0};
    std::atomic<int> leftRight_{0};
    mutable leftright::ReadIndicator indicators_[2];
};

}  // namespace qrn
