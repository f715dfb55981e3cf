/*
 * Tests murmur hashing and two hash maps built on it. SwissTableImpl is an open table with a
 * growth budget (growthLeft) that triggers a rehash when spent. LocklessFlatHashmap keeps two such
 * tables as copies, applies each write to both, and lets readers use one copy while the writer
 * swaps the other. The SwissTable tests fix the capacity steps, the return codes of insert and
 * erase, reuse of erased slots under churn, and rollback when a value copy throws during a rehash.
 * Fragile supplies those throwing copies through its static counter. The lockless tests check that
 * both copies agree and that concurrent readers never see a missing or mismatched value.
 */
#include <gtest/gtest.h>

#include <thread>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Concurrent.h"
#include "Hash.h"
#include "LocklessFlatHashmap.h"
#include "SwissTable.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace hash_map_test {

using namespace qrn;

namespace {

// Integer keys with string values, so each lookup can be checked against the text the key was
// stored with.
typedef SwissTableImpl<long long, std::string> IdTable;
typedef LocklessFlatHashmap<long long, std::string> IdMap;

// A value whose copies can be made to fail, to see that a table survives a failing rehash.
struct Fragile {
    // At zero the next copy throws; above zero each copy uses up one.
    static int copiesLeft;  // negative: unlimited
    int v = 0;
    Fragile() = default;
    explicit Fragile(int x) : v(x) {}
    Fragile(const Fragile& o) : v(o.v) {
        if (copiesLeft == 0) throw std::runtime_error("copy failed");
        if (copiesLeft > 0) --copiesLeft;
    }
    // Assignment copies without using up the counter; only the copy constructor can fail.
    Fragile& operator=(const Fragile& o) = default;
};
// Starts unlimited so that every other use of Fragile copies freely.
int Fragile::copiesLeft = -1;

}  // namespace

TEST(Hash, MurmurOfALongIsTheHashOfItsHalvesHighFirst) {
    for (long long key : {0LL, 1LL, -1LL, 1234567890123LL, LLONG_MIN}) {
        unsigned long long u = static_cast<unsigned long long>(key);
        // For key 1 the halves are {0, 1}: the high 32 bits come first, then the low 32 bits,
        // hashed as 8 bytes.
        uint32_t halves[2] = {static_cast<uint32_t>(u >> 32), static_cast<uint32_t>(u)};
        EXPECT_EQ(murmur_hasher<long long>()(key), MurmurHash2(halves, 8)) << key;
    }
    // Reference value of MurmurHash2 (seed 0) over "hello".
    EXPECT_EQ(MurmurHash2("hello", 5), 0xE56129CBu);
}

TEST(SwissTable, CapacityGrowsThreeSevenFifteen) {
    IdTable t;
    t.resize(3);
    EXPECT_EQ(t.capacity(), 3u);
    EXPECT_EQ(t.growthLeft(), 3u);
    // Traced steps: capacity 3 takes three keys. The fourth key grows it to 7 with growthLeft 2
    // after four entries. The seventh key grows it to 15 with growthLeft 7.
    struct Step {
        long long key;
        size_t capacity, growthLeft;
    } steps[] = {{1, 3, 2}, {2, 3, 1}, {3, 3, 0}, {4, 7, 2}, {5, 7, 1}, {6, 7, 0}, {7, 15, 7}, {8, 15, 6}};
    for (const Step& s : steps) {
        // Insert answers 0 when the key is new.
        EXPECT_EQ(t.insert(s.key, "v" + std::to_string(s.key)), 0);
        EXPECT_EQ(t.capacity(), s.capacity) << "after key " << s.key;
        EXPECT_EQ(t.growthLeft(), s.growthLeft) << "after key " << s.key;
    }
    for (long long k = 1; k <= 8; ++k) {
        ASSERT_NE(t.find(k), nullptr);
        EXPECT_EQ(*t.find(k), "v" + std::to_string(k));
    }
    EXPECT_EQ(t.find(9), nullptr);
}

TEST(SwissTable, PresentKeyKeepsItsValueAndAbsentEraseReportsZero) {
    IdTable t;
    t.resize(3);
    EXPECT_EQ(t.insert(5, "first"), 0);
    // A present key answers 2 and keeps the value it already had.
    EXPECT_EQ(t.insert(5, "second"), 2);
    EXPECT_EQ(*t.find(5), "first");
    // Erasing a key that is absent answers 0 and leaves the size alone.
    EXPECT_EQ(t.erase(6), 0);
    EXPECT_EQ(t.size(), 1u);
}

TEST(SwissTable, ErasingTheOnlyEntryEmptiesItsSlot) {
    IdTable t;
    t.resize(3);
    t.insert(42, "x");
    EXPECT_EQ(t.growthLeft(), 2u);
    EXPECT_EQ(t.erase(42), 1);
    // growthLeft goes back to its full 3, so the freed slot counts as empty again.
    EXPECT_EQ(t.growthLeft(), 3u);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.find(42), nullptr);
    std::vector<std::pair<long long, std::string>> entries;
    t.getEntries(entries);
    EXPECT_TRUE(entries.empty());
}

TEST(SwissTable, MatchesAReferenceMapThroughChurn) {
    // Many inserts and erases in a large table leave tombstones that later inserts reclaim
    // in place; the table must agree with a reference map all along and never shrink.
    IdTable t;
    t.resize(3);
    std::unordered_map<long long, std::string> ref;
    // The fixed seed makes the sequence of operations the same on every run.
    std::mt19937_64 rng(7);
    size_t maxCapacity = 0;
    for (int round = 0; round < 60000; ++round) {
        // 700 distinct keys, with about one round in three an erase, keep the table full of both
        // live and erased slots.
        long long key = static_cast<long long>(rng() % 700);
        if (rng() % 3 == 0) {
            EXPECT_EQ(t.erase(key), static_cast<int>(ref.erase(key)));
        } else {
            bool added = ref.emplace(key, std::to_string(round)).second;
            // Expects 0 when the reference map added the key and 2 when the key was already there.
            EXPECT_EQ(t.insert(key, std::to_string(round)), added ? 0 : 2);
        }
        ASSERT_EQ(t.size(), ref.size());
        // Compared with the previous round's capacity, so any shrink fails at once.
        EXPECT_GE(t.capacity(), maxCapacity);
        maxCapacity = t.capacity();
    }
    for (long long key = 0; key < 700; ++key) {
        auto it = ref.find(key);
        const std::string* got = t.find(key);
        if (it == ref.end())
            EXPECT_EQ(got, nullptr) << key;
        else
            EXPECT_TRUE(got != nullptr && *got == it->second) << key;
    }
    // getEntries must list exactly the live entries, with no erased ones.
    std::vector<std::pair<long long, std::string>> entries;
    t.getEntries(entries);
    EXPECT_EQ(entries.size(), ref.size());
}

TEST(SwissTable, FailingRehashLeavesTheTableAsItWas) {
    SwissTableImpl<long long, Fragile> t;
    t.resize(3);
    for (int k = 0; k < 3; ++k) t.insert(k, Fragile(k * 10));
    Fragile::copiesLeft = 1;  // the rehash to capacity 7 fails on its second entry
    // Inserting a fourth key triggers the rehash from capacity 3 to 7, and that rehash throws.
    EXPECT_THROW(t.insert(3, Fragile(30)), std::runtime_error);
    Fragile::copiesLeft = -1;
    // After the throw, the capacity, size and every value are as they were before the insert.
    EXPECT_EQ(t.capacity(), 3u);
    EXPECT_EQ(t.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        ASSERT_NE(t.find(k), nullptr);
        EXPECT_EQ(t.find(k)->v, k * 10);
    }
    // With copies unlimited again, the same insert succeeds and completes the growth to 7.
    EXPECT_EQ(t.insert(3, Fragile(30)), 0);
    EXPECT_EQ(t.capacity(), 7u);
}

TEST(LocklessFlatHashmap, FreshMapHasTwoCopiesOfCapacityThree) {
    IdMap map;
    for (int i = 0; i < 2; ++i) {
        // Both copies start empty at capacity 3 with the full budget of 3.
        EXPECT_EQ(map.copy(i).capacity(), 3u);
        EXPECT_EQ(map.copy(i).growthLeft(), 3u);
    }
    std::vector<std::pair<long long, std::string>> entries{{1, "keep"}};
    map.getEntries(entries);
    EXPECT_EQ(entries.size(), 1u);  // an empty map leaves the vector unchanged
}

TEST(LocklessFlatHashmap, WritesReachBothCopies) {
    IdMap map;
    // Seven new keys grow each copy from 3 to 15, as in the SwissTable capacity test.
    for (long long k = 1; k <= 7; ++k) EXPECT_TRUE(map.insert(k, "engine" + std::to_string(k)));
    // A present key answers false and keeps its value.
    EXPECT_FALSE(map.insert(3, "other"));
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(map.copy(i).capacity(), 15u);
        EXPECT_EQ(map.copy(i).size(), 7u);
    }
    std::string v;
    EXPECT_TRUE(map.find(3, v));
    EXPECT_EQ(v, "engine3");
    EXPECT_TRUE(map.erase(3));
    // The second erase finds nothing and answers false.
    EXPECT_FALSE(map.erase(3));
    EXPECT_FALSE(map.find(3, v));
    EXPECT_FALSE(map.contains(3));
    EXPECT_EQ(map.size(), 6u);
    // The erase reached both copies, not only the one readers are using.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(map.copy(i).find(3), nullptr);
    std::vector<std::pair<long long, std::string>> entries;
    map.getEntries(entries);
    EXPECT_EQ(entries.size(), 6u);
}

TEST(LocklessFlatHashmap, ReadersSeeWholeStatesWhileAWriterChurns) {
    // Thirty-three readers (two of them share a counter) run against one writer. Keys below
    // 100 are permanent; a key k >= 100 always maps to "v" + k while present.
    IdMap map;
    // Keys 0..99 are inserted before any reader starts and are never erased.
    for (long long k = 0; k < 100; ++k) map.insert(k, "v" + std::to_string(k));
    std::atomic<bool> stop{false};
    std::atomic<long long> badReads{0}, reads{0};
    std::vector<std::unique_ptr<Thread>> readers;
    for (int r = 0; r < 33; ++r) {
        // Each reader is seeded with its own index, so readers look up different keys.
        readers.emplace_back(new Thread([&, r] {
            std::mt19937 rng(r);
            std::string v;
            while (!stop.load()) {
                // Keys 0..299: below 100 a key must always be found; from 100 up it may come and
                // go.
                long long k = static_cast<long long>(rng() % 300);
                bool found = map.find(k, v);
                // A bad read is a permanent key that is missing, or any key found with a value
                // other than "v" + k.
                if ((k < 100 && !found) || (found && v != "v" + std::to_string(k))) ++badReads;
                // Busy readers on a two-core machine would otherwise starve the
                // writer, which waits for readers to leave the copy it swaps.
                if ((++reads & 63) == 0) std::this_thread::yield();
            }
        }));
        readers.back()->start();
    }
    std::mt19937 rng(99);
    // The writer inserts or erases keys 100..299 only, always with the value its key requires.
    for (int i = 0; i < 5000; ++i) {
        long long k = 100 + static_cast<long long>(rng() % 200);
        if (rng() % 2)
            map.insert(k, "v" + std::to_string(k));
        else
            map.erase(k);
    }
    while (reads.load() < 10000) Thread::sleep(1);
    stop = true;
    for (auto& r : readers) r->join();
    EXPECT_EQ(badReads.load(), 0);
    std::vector<std::pair<long long, std::string>> a, b;
    map.copy(0).getEntries(a);
    map.copy(1).getEntries(b);
    // With the writer finished, both copies must hold the same set size.
    EXPECT_EQ(a.size(), b.size());
    EXPECT_EQ(map.copy(0).size(), map.copy(1).size());
}

TEST(Hash, ByteStringsHashTheirBytes) {
    // std::string and std::string_view hash their bytes, the same as MurmurHash2 over the 5 bytes
    // of "hello".
    EXPECT_EQ(murmur_hasher<std::string>()("hello"), MurmurHash2("hello", 5));
    EXPECT_EQ(murmur_hasher<std::string_view>()("hello"), MurmurHash2("hello", 5));
    SwissTableImpl<std::string, int> t;
    t.resize(3);
    // Fifty string keys starting from capacity 3 force several rehashes, and every key must
    // survive them.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(t.insert("sym" + std::to_string(i), i), 0);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(*t.find("sym" + std::to_string(i)), i);
    // "sym50" was never inserted.
    EXPECT_EQ(t.find("sym50"), nullptr);
}

}  // namespace hash_map_test
