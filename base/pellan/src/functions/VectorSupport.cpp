#include "VectorSupport.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <numeric>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ContainerUtil.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "StringVector.h"
#include "Table.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::builtin {

namespace {

// Sorts elements no two of which tie under less (pairs of a key and its
// position). Many go to the pool: a regular sample picks splitters, chunks of
// the input are dealt into buckets between them and each bucket is sorted on
// its own; with no ties every split gives the one order.
// A key beside its position; left uninitialised on allocation so that the
// pool's first writes, not a serial zero fill, touch the pages.
template <class K>
struct KeyAt {
    K key;
    INDEX pos;
};

// Stable sort of a[0 .. n) by bits(key) byte by byte, least significant
// first; scratch holds n more. Bytes all rows share are skipped.
template <class P, class Bits>
void radixSort(P* a, size_t n, P* scratch, Bits bits) {
    if (n < 64) {
        std::stable_sort(a, a + n, [&](const P& x, const P& y) { return bits(x.key) < bits(y.key); });
        return;
    }
    std::vector<size_t> count(8 * 256, 0);
    for (size_t i = 0; i < n; ++i) {
        uint64_t u = bits(a[i].key);
        for (int d = 0; d < 8; ++d) ++count[d * 256 + ((u >> (8 * d)) & 255)];
    }
    P* from = a;
    P* to = scratch;
    for (int d = 0; d < 8; ++d) {
        size_t* c = count.data() + d * 256;
        if (c[(bits(a[0].key) >> (8 * d)) & 255] == n) continue;
        for (size_t k = 0, pos = 0; k < 256; ++k) {
            size_t m = c[k];
            c[k] = pos;
            pos += m;
        }
        for (size_t i = 0; i < n; ++i) to[c[(bits(from[i].key) >> (8 * d)) & 255]++] = from[i];
        std::swap(from, to);
    }
    if (from != a) std::copy(from, from + n, a);
}

// sortRange(b, e, scratch) sorts [b, e) by less with scratch of as many rows.
template <class P, class Less, class SortRange>
P* sortDistinct(P* v, P* out, size_t n, Less less, SortRange sortRange) {
    if (!parallel::worthSpreading(n)) {
        sortRange(v, v + n, out);
        return v;
    }
    size_t buckets = std::min<size_t>(static_cast<size_t>(parallel::workers()) * 4, 4096);
    size_t m = std::min<size_t>(buckets * 64, n), step = n / m;
    std::vector<P> sample(m);
    for (size_t k = 0; k < m; ++k) sample[k] = v[k * step + (k * 7919) % step];
    std::sort(sample.begin(), sample.end(), less);
    std::vector<P> split(buckets - 1);
    for (size_t b = 1; b < buckets; ++b) split[b - 1] = sample[b * m / buckets];
    std::unique_ptr<uint16_t[]> at(new uint16_t[n]);
    parallel::Chunks chunks(n, std::max(parallel::chunkRows(), n / (buckets * 2) + 1));
    std::vector<std::vector<size_t>> counts(chunks.count, std::vector<size_t>(buckets, 0));
    parallel::forEach(chunks.count, [&](size_t c) {
        size_t* cnt = counts[c].data();
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) {
            size_t b = std::upper_bound(split.begin(), split.end(), v[i], less) - split.begin();
            at[i] = static_cast<uint16_t>(b);
            ++cnt[b];
        }
    });
    std::vector<size_t> bucketStart(buckets + 1, 0);
    for (size_t b = 0, pos = 0; b < buckets; ++b) {
        bucketStart[b] = pos;
        for (size_t c = 0; c < chunks.count; ++c) {
            size_t k = counts[c][b];
            counts[c][b] = pos;
            pos += k;
        }
        bucketStart[b + 1] = pos;
    }
    parallel::forEach(chunks.count, [&](size_t c) {
        size_t* next = counts[c].data();
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) out[next[at[i]]++] = v[i];
    });
    // each bucket holds its rows in position order; v is free to serve as scratch
    parallel::forEach(buckets, [&](size_t b) {
        sortRange(out + bucketStart[b], out + bucketStart[b + 1], v + bucketStart[b]);
    });
    return out;
}

}  // namespace

std::vector<INDEX> sortedPositions(const ConstantSP& x, bool ascending) {
    INDEX n = x->size();
    std::vector<INDEX> idx;
    DATA_CATEGORY c = x->getCategory();
    auto order = [&](auto& keys) {
        idx.resize(n);
        std::iota(idx.begin(), idx.end(), 0);
        if (ascending)
            std::stable_sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return keys[a] < keys[b]; });
        else
            std::stable_sort(idx.begin(), idx.end(), [&](INDEX a, INDEX b) { return keys[b] < keys[a]; });
    };
    // Numbers: (key, position) pairs sorted side by side, ties by position,
    // which keeps equal keys in their order and reads memory in sequence.
    auto orderPairs = [&](auto get) {
        using P = KeyAt<decltype(get(INDEX(0)))>;
        std::unique_ptr<P[]> pairs(new P[n]), scratch(new P[n]);
        parallel::overRanges(n, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) pairs[i] = {get(static_cast<INDEX>(i)), static_cast<INDEX>(i)};
            return false;
        });
        // keys as unsigned bits in the order asked for; rows arrive in position
        // order and the radix passes are stable, so equal keys keep it
        auto sortRange = [ascending](P* b, P* e, P* scratch) {
            radixSort(b, static_cast<size_t>(e - b), scratch, [ascending](auto key) {
                uint64_t u;
                if constexpr (std::is_floating_point_v<decltype(key)>) {
                    if (key == 0) key = 0;  // -0.0 ties with 0.0
                    std::memcpy(&u, &key, sizeof u);
                    u = (u >> 63) ? ~u : u | (uint64_t(1) << 63);
                } else {
                    u = static_cast<uint64_t>(key) ^ (uint64_t(1) << 63);
                }
                return ascending ? u : ~u;
            });
        };
        P* sorted;
        if (ascending)
            sorted = sortDistinct(pairs.get(), scratch.get(), n, [](const P& a, const P& b) {
                return a.key < b.key || (!(b.key < a.key) && a.pos < b.pos);
            }, sortRange);
        else
            sorted = sortDistinct(pairs.get(), scratch.get(), n, [](const P& a, const P& b) {
                return a.key > b.key || (a.key == b.key && a.pos < b.pos);
            }, sortRange);
        idx.resize(n);
        parallel::overRanges(n, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) idx[i] = sorted[i].pos;
            return false;
        });
    };
    if (n == 0) return idx;
    if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
        std::vector<long long> keys(n);
        const long long* p = x->getLongConst(0, static_cast<int>(n), keys.data());
        orderPairs([p](INDEX i) { return p[i]; });  // LONG_NULL is the least value
    } else if (c == FLOATING || c == DENARY) {
        Doubles d(x, "sort");
        const double* p = d.data();
        // DOUBLE_NULL is the least value; a NaN sorts as null (the sort needs a strict order)
        orderPairs([p](INDEX i) { return p[i] != p[i] ? DOUBLE_NULL : p[i]; });
    } else if (auto* sv = dynamic_cast<const StringVector*>(x.get())) {
        // texts compared in place
        const QuorinString* text = sv->data();
        std::vector<std::string_view> keys(n);
        for (INDEX i = 0; i < n; ++i) keys[i] = std::string_view(text[i].data(), text[i].size());
        order(keys);
    } else if (auto* sym = dynamic_cast<SymbolVector*>(x.get())) {
        const int* codes = sym->codes();
        const SymbolBase& base = *sym->symbolBase();
        std::vector<std::string_view> keys(n);
        for (INDEX i = 0; i < n; ++i) {
            const QuorinString& t = base.getSymbol(codes[i]);
            keys[i] = std::string_view(t.data(), t.size());
        }
        order(keys);
    } else if (isText(x)) {
        std::vector<std::string> keys(n);
        for (INDEX i = 0; i < n; ++i) keys[i] = x->getString(i);
        order(keys);
    } else {
        auto* v = static_cast<Vector*>(x.get());
        idx.resize(n);
        std::iota(idx.begin(), idx.end(), 0);
        if (ascending)
            std::stable_sort(idx.begin(), idx.end(), [v](INDEX a, INDEX b) { return v->compare(a, b) < 0; });
        else
            std::stable_sort(idx.begin(), idx.end(), [v](INDEX a, INDEX b) { return v->compare(b, a) < 0; });
    }
    return idx;
}

namespace {

// Numbering by first appearance spread over the pool: each chunk numbers its
// own rows (local(b, e, g, f): g[0 .. e-b) the local numbers, f the chunk's
// first rows, absolute), then the chunks' first rows, taken in chunk order,
// are numbered as one sequence (reps(r, rg, rf): rf positions in r), which
// gives every key the number a single pass in row order would.
template <class Local, class Reps>
INDEX numberSpread(INDEX n, Local local, Reps reps, std::vector<INDEX>& group, std::vector<INDEX>& first) {
    size_t parts = std::min<size_t>(static_cast<size_t>(parallel::workers()) * 4, n / parallel::chunkRows());
    parts = std::max<size_t>(parts, 1);
    parallel::Chunks chunks(n, (n + parts - 1) / parts);
    std::vector<std::vector<INDEX>> localFirst(chunks.count);
    parallel::forEach(chunks.count, [&](size_t c) {
        INDEX b = static_cast<INDEX>(chunks.begin(c)), e = static_cast<INDEX>(chunks.end(c));
        local(b, e, group.data() + b, localFirst[c]);
    });
    std::vector<INDEX> rows, offset(chunks.count + 1, 0);
    for (size_t c = 0; c < chunks.count; ++c) {
        rows.insert(rows.end(), localFirst[c].begin(), localFirst[c].end());
        offset[c + 1] = static_cast<INDEX>(rows.size());
    }
    std::vector<INDEX> repGroup(rows.size()), repFirst;
    reps(rows, repGroup.data(), repFirst);
    first.resize(repFirst.size());
    for (size_t k = 0; k < repFirst.size(); ++k) first[k] = rows[repFirst[k]];
    parallel::forEach(chunks.count, [&](size_t c) {
        const INDEX* to = repGroup.data() + offset[c];
        INDEX* g = group.data();
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) g[i] = to[g[i]];
    });
    return static_cast<INDEX>(first.size());
}

// 32-bit keys in a narrow range, read in place: a slot per value. False
// (nothing done) when the range is too wide for slots.
bool groupNarrowInts(const ConstantSP& x, INDEX n, std::vector<INDEX>& group, std::vector<INDEX>& firstOfGroup) {
    std::vector<int> copy;
    auto* vec = dynamic_cast<Vector*>(x.get());
    const int* keys = vec ? static_cast<const int*>(vec->getDataArray()) : nullptr;
    if (!keys) {
        copy.resize(n);
        keys = x->getIntConst(0, static_cast<int>(n), copy.data());
    }
    int lo = INT_MAX, hi = INT_MIN;
    bool spread = parallel::worthSpreading(static_cast<size_t>(n));
    if (spread) {
        parallel::Chunks chunks(n, parallel::chunkRows());
        std::vector<int> los(chunks.count, INT_MAX), his(chunks.count, INT_MIN);
        parallel::forEach(chunks.count, [&](size_t c) {
            int l = INT_MAX, h = INT_MIN;
            for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i)
                if (keys[i] != INT_NULL) l = std::min(l, keys[i]), h = std::max(h, keys[i]);
            los[c] = l, his[c] = h;
        });
        for (size_t c = 0; c < chunks.count; ++c) lo = std::min(lo, los[c]), hi = std::max(hi, his[c]);
    } else {
        for (INDEX i = 0; i < n; ++i)
            if (keys[i] != INT_NULL) lo = std::min(lo, keys[i]), hi = std::max(hi, keys[i]);
    }
    long long limit = std::max<long long>(1 << 16, 2LL * n);
    long long range = lo > hi ? 0 : static_cast<long long>(hi) - lo + 1;
    if (range > limit) return false;
    auto slotOf = [&](int k) {
        return k == INT_NULL ? static_cast<size_t>(range) : static_cast<size_t>(static_cast<long long>(k) - lo);
    };
    // a slot table per chunk only while it stays small beside the chunk
    if (spread && range <= (1 << 16)) {
        auto local = [&](INDEX b, INDEX e, INDEX* g, std::vector<INDEX>& f) {
            std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);
            for (INDEX i = b; i < e; ++i) {
                INDEX& s = slot[slotOf(keys[i])];
                if (s < 0) {
                    s = static_cast<INDEX>(f.size());
                    f.push_back(i);
                }
                g[i - b] = s;
            }
        };
        auto reps = [&](const std::vector<INDEX>& r, INDEX* rg, std::vector<INDEX>& rf) {
            std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);
            for (size_t j = 0; j < r.size(); ++j) {
                INDEX& s = slot[slotOf(keys[r[j]])];
                if (s < 0) {
                    s = static_cast<INDEX>(rf.size());
                    rf.push_back(static_cast<INDEX>(j));
                }
                rg[j] = s;
            }
        };
        numberSpread(n, local, reps, group, firstOfGroup);
        return true;
    }
    std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);  // the last slot holds null
    for (INDEX i = 0; i < n; ++i) {
        INDEX& g = slot[slotOf(keys[i])];
        if (g < 0) {
            g = static_cast<INDEX>(firstOfGroup.size());
            firstOfGroup.push_back(i);
        }
        group[i] = g;
    }
    return true;
}

// Equal doubles as one key: -0.0 as 0.0, NaN as null.
double canonicalDouble(double v) { return v != v ? DOUBLE_NULL : v == 0 ? 0.0 : v; }

inline uint64_t mix64(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    return h ^ (h >> 33);
}

inline uint64_t hashRawBytes(const char* p, size_t len) {
    uint64_t h = 0x9E3779B97F4A7C15ULL ^ (len * 0xbf58476d1ce4e5b9ULL);
    for (; len >= 8; p += 8, len -= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0x94d049bb133111ebULL;
        h ^= h >> 29;
    }
    if (len) {
        uint64_t w = 0;
        std::memcpy(&w, p, len);
        h = (h ^ w) * 0x94d049bb133111ebULL;
    }
    return mix64(h);
}

struct LongHash {
    uint64_t operator()(long long v) const { return mix64(static_cast<uint64_t>(v)); }
};
struct DoubleHash {
    uint64_t operator()(double v) const {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        return mix64(bits);
    }
};
struct TextHash {
    uint64_t operator()(std::string_view v) const { return hashRawBytes(v.data(), v.size()); }
};

// Numbers the keys of rows 0..n-1 in order of first appearance: an
// open-addressing table of (hash, number) where a key's first row stands for
// it, so keys are neither copied nor stored. keyAt(row) gives a key of type K.
template <class K, class KeyAt, class Hash>
INDEX numberByHash(INDEX n, KeyAt keyAt, Hash hashOf, INDEX* group, std::vector<INDEX>& first) {
    struct Slot {
        uint64_t hash;
        INDEX number;
    };
    size_t capacity = 1024;
    std::vector<Slot> slots(capacity, Slot{0, -1});
    size_t mask = capacity - 1;
    auto place = [&](std::vector<Slot>& table, size_t m, const Slot& s) {
        size_t pos = s.hash & m;
        while (table[pos].number >= 0) pos = (pos + 1) & m;
        table[pos] = s;
    };
    // hashes a block ahead and prefetches their slots: the probes then find
    // their lines in cache instead of waiting on each in turn
    constexpr INDEX kAhead = 16;
    uint64_t hashes[kAhead];
    for (INDEX i = 0; i < n; ++i) {
        INDEX at = i % kAhead;
        if (at == 0)
            for (INDEX j = 0; j < kAhead && i + j < n; ++j) {
                hashes[j] = hashOf(keyAt(i + j));
                __builtin_prefetch(&slots[hashes[j] & mask]);
            }
        K key = keyAt(i);
        uint64_t h = hashes[at];
        size_t pos = h & mask;
        for (;;) {
            const Slot& s = slots[pos];
            if (s.number < 0) {
                INDEX number = static_cast<INDEX>(first.size());
                slots[pos] = Slot{h, number};
                first.push_back(i);
                group[i] = number;
                if (first.size() * 2 > capacity) {
                    capacity *= 2;
                    std::vector<Slot> bigger(capacity, Slot{0, -1});
                    mask = capacity - 1;
                    for (const Slot& old : slots)
                        if (old.number >= 0) place(bigger, mask, old);
                    slots.swap(bigger);
                }
                break;
            }
            if (s.hash == h && keyAt(first[s.number]) == key) {
                group[i] = s.number;
                break;
            }
            pos = (pos + 1) & mask;
        }
    }
    return static_cast<INDEX>(first.size());
}

// numberByHash over chunks on the pool when the rows are many.
template <class K, class KeyAt, class Hash>
INDEX numberByHashSpread(INDEX n, KeyAt keyAt, Hash hashOf, std::vector<INDEX>& group, std::vector<INDEX>& first) {
    if (!parallel::worthSpreading(static_cast<size_t>(n))) return numberByHash<K>(n, keyAt, hashOf, group.data(), first);
    auto local = [&](INDEX b, INDEX e, INDEX* g, std::vector<INDEX>& f) {
        numberByHash<K>(e - b, [&](INDEX i) { return keyAt(b + i); }, hashOf, g, f);
        for (INDEX& r : f) r += b;
    };
    auto reps = [&](const std::vector<INDEX>& r, INDEX* rg, std::vector<INDEX>& rf) {
        numberByHash<K>(static_cast<INDEX>(r.size()), [&](INDEX j) { return keyAt(r[j]); }, hashOf, rg, rf);
    };
    return numberSpread(n, local, reps, group, first);
}

}  // namespace

INDEX groupNumbers(const ConstantSP& x, std::vector<INDEX>& group, std::vector<INDEX>& firstOfGroup) {
    INDEX n = x->size();
    group.assign(n, 0);
    firstOfGroup.clear();
    if (n == 0) return 0;
    DATA_CATEGORY c = x->getCategory();
    if ((c == INTEGRAL || c == TEMPORAL) && x->getRawType() == DT_INT && groupNarrowInts(x, n, group, firstOfGroup))
        return static_cast<INDEX>(firstOfGroup.size());
    auto byKey = [&](auto& keys) {
        using K = typename std::decay_t<decltype(keys)>::value_type;
        if constexpr (std::is_same_v<K, long long>)
            numberByHashSpread<K>(n, [&](INDEX i) { return keys[i]; }, LongHash(), group, firstOfGroup);
        else if constexpr (std::is_same_v<K, double>)
            numberByHashSpread<K>(n, [&](INDEX i) { return keys[i]; }, DoubleHash(), group, firstOfGroup);
        else
            numberByHashSpread<std::string_view>(n, [&](INDEX i) { return std::string_view(keys[i]); }, TextHash(),
                                                 group, firstOfGroup);
    };
    // symbols group on their codes: one code per text within a base
    if (x->getType() == DT_SYMBOL && x->getRawType() == DT_INT && groupNarrowInts(x, n, group, firstOfGroup))
        return static_cast<INDEX>(firstOfGroup.size());
    if (x->getType() == DT_STRING) {
        if (auto* sv = dynamic_cast<const StringVector*>(x.get())) {
            const QuorinString* text = sv->data();
            return numberByHashSpread<std::string_view>(
                n, [text](INDEX i) { return std::string_view(text[i].data(), text[i].size()); }, TextHash(), group,
                firstOfGroup);
        }
    }
    if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
        std::vector<long long> keys(n);
        const long long* p = x->getLongConst(0, static_cast<int>(n), keys.data());
        if (p != keys.data()) std::copy(p, p + n, keys.begin());
        // keys in a narrow range: a slot per value instead of hashing
        long long lo = LLONG_MAX, hi = LLONG_MIN;
        for (long long k : keys)
            if (k != LONG_NULL) lo = std::min(lo, k), hi = std::max(hi, k);
        long long limit = std::max<long long>(1 << 16, 2LL * n);
        // the difference in unsigned arithmetic: keys may span more than 2^63
        if (lo > hi || static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) <
                           static_cast<unsigned long long>(limit)) {
            long long range = lo > hi ? 0 : hi - lo + 1;
            std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);  // the last slot holds null
            for (INDEX i = 0; i < n; ++i) {
                size_t s = keys[i] == LONG_NULL ? static_cast<size_t>(range) : static_cast<size_t>(keys[i] - lo);
                INDEX& g = slot[s];
                if (g < 0) {
                    g = static_cast<INDEX>(firstOfGroup.size());
                    firstOfGroup.push_back(i);
                }
                group[i] = g;
            }
        } else {
            byKey(keys);
        }
    } else if (c == FLOATING || c == DENARY) {
        Doubles d(x, "group");
        std::vector<double> keys(d.data(), d.data() + n);
        for (double& k : keys) k = canonicalDouble(k);
        byKey(keys);
    } else {
        std::vector<std::string> keys(n);
        for (INDEX i = 0; i < n; ++i) keys[i] = x->getString(i);
        byKey(keys);
    }
    return static_cast<INDEX>(firstOfGroup.size());
}

namespace {

// How a key column compares: numbers (exact integers or doubles), texts, or
// one temporal type.
enum class KeyKind { Integer, Floating, Text, Temporal, Other };

KeyKind keyKind(const ConstantSP& x) {
    switch (x->getCategory()) {
        case LOGICAL:
        case INTEGRAL: return KeyKind::Integer;
        case FLOATING:
        case DENARY: return KeyKind::Floating;
        case LITERAL: return KeyKind::Text;
        case TEMPORAL: return KeyKind::Temporal;
        default: return KeyKind::Other;
    }
}

std::vector<long long> longsOf(const ConstantSP& x) {
    INDEX n = x->size();
    std::vector<long long> out(n);
    if (n) {
        const long long* p = x->getLongConst(0, static_cast<int>(n), out.data());
        if (p != out.data()) std::copy(p, p + n, out.begin());
    }
    return out;
}

// Smallest and largest non-null value; (LLONG_MAX, LLONG_MIN) when none.
std::pair<long long, long long> rangeOfLongs(const std::vector<long long>& v) {
    long long lo = LLONG_MAX, hi = LLONG_MIN;
    if (!parallel::worthSpreading(v.size())) {
        for (long long k : v)
            if (k != LONG_NULL) lo = std::min(lo, k), hi = std::max(hi, k);
        return {lo, hi};
    }
    parallel::Chunks chunks(v.size(), parallel::chunkRows());
    std::vector<long long> los(chunks.count, LLONG_MAX), his(chunks.count, LLONG_MIN);
    parallel::forEach(chunks.count, [&](size_t c) {
        long long a = LLONG_MAX, b = LLONG_MIN;
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i)
            if (v[i] != LONG_NULL) a = std::min(a, v[i]), b = std::max(b, v[i]);
        los[c] = a, his[c] = b;
    });
    for (size_t c = 0; c < chunks.count; ++c) lo = std::min(lo, los[c]), hi = std::max(hi, his[c]);
    return {lo, hi};
}

// Rows 0..n-1 numbered on the pool by slot (0..slots-1) in order of first
// appearance, as one pass in row order would. Each chunk of rows sorts itself
// by slot range (part), so each part's task owns a slice of the slot table
// small enough for its cache and finds the first row of each of its slots
// with no shared writes; chunks rank their first rows, the parts hand each
// slot's rank to its rows, and chunks write them back. Every pass but the
// sort stays in a chunk's or a part's cache-sized range and no task writes
// where another does. out(i) is row i's number.
template <class SlotOf, class Out>
INDEX numberSlotsSpread(size_t n, size_t slots, SlotOf slotOf, Out out) {
    // no more parts than rows in a chunk, so the per-chunk counts stay within the rows
    size_t want = std::min(static_cast<size_t>(parallel::workers()) * 16, parallel::chunkRows());
    unsigned shift = 0;
    while (((slots - 1) >> shift) + 1 > want) ++shift;
    size_t parts = ((slots - 1) >> shift) + 1;
    parallel::Chunks chunks(n, parallel::chunkRows());
    struct Entry {
        INDEX row;      // ~row for the first row of its slot
        uint32_t slot;  // slots never exceed twice the rows, so 32 bits hold them
    };
    std::unique_ptr<Entry[]> sorted(new Entry[n]);
    std::unique_ptr<INDEX[]> rank(new INDEX[n]);
    // the rows of chunk c in part p stand at [from, from + size) of the chunk's own range
    std::vector<INDEX> from(chunks.count * (parts + 1), 0);
    auto fromOf = [&](size_t c, size_t p) { return chunks.begin(c) + static_cast<size_t>(from[c * (parts + 1) + p]); };
    parallel::forEach(chunks.count, [&](size_t c) {
        INDEX* k = from.data() + c * (parts + 1);
        size_t b = chunks.begin(c), e = chunks.end(c);
        for (size_t i = b; i < e; ++i) ++k[(slotOf(i) >> shift) + 1];
        for (size_t p = 0; p < parts; ++p) k[p + 1] += k[p];
        std::vector<INDEX> at(k, k + parts);
        for (size_t i = b; i < e; ++i) {
            size_t s = slotOf(i);
            sorted[b + at[s >> shift]++] = Entry{static_cast<INDEX>(i), static_cast<uint32_t>(s)};
        }
    });
    parallel::forEach(parts, [&](size_t p) {
        size_t base = p << shift;
        std::vector<uint8_t> seen(std::min<size_t>(size_t(1) << shift, slots - base), 0);
        for (size_t c = 0; c < chunks.count; ++c)
            for (size_t k = fromOf(c, p), e = fromOf(c, p + 1); k < e; ++k) {
                Entry& x = sorted[k];
                uint8_t& f = seen[x.slot - base];
                x.row = f ? x.row : ~x.row;  // no branch: first rows fall at random
                f = 1;
            }
    });
    // each first row's rank among the first rows of its chunk
    std::vector<INDEX> firstsBefore(chunks.count + 1, 0);
    parallel::forEach(chunks.count, [&](size_t c) {
        size_t b = chunks.begin(c), e = chunks.end(c);
        std::vector<INDEX> local(e - b);
        for (size_t k = b; k < e; ++k) {
            INDEX r = sorted[k].row;
            local[static_cast<size_t>(r < 0 ? ~r : r) - b] = r < 0;
        }
        INDEX firsts = 0;
        for (INDEX& f : local) {
            INDEX was = f;
            f = firsts, firsts += was;
        }
        for (size_t k = b; k < e; ++k) {
            INDEX r = sorted[k].row;
            rank[k] = local[static_cast<size_t>(r < 0 ? ~r : r) - b];  // overwritten below unless first
        }
        firstsBefore[c + 1] = firsts;
    });
    for (size_t c = 0; c < chunks.count; ++c) firstsBefore[c + 1] += firstsBefore[c];
    // each slot's rank to its rows, in row order within the part
    parallel::forEach(parts, [&](size_t p) {
        size_t base = p << shift;
        std::vector<INDEX> number(std::min<size_t>(size_t(1) << shift, slots - base));
        for (size_t c = 0; c < chunks.count; ++c) {
            INDEX before = firstsBefore[c];
            for (size_t k = fromOf(c, p), e = fromOf(c, p + 1); k < e; ++k) {
                const Entry& x = sorted[k];
                INDEX& g = number[x.slot - base];
                g = x.row < 0 ? rank[k] + before : g;
                rank[k] = g;
            }
        }
    });
    parallel::forEach(chunks.count, [&](size_t c) {
        for (size_t k = chunks.begin(c), e = chunks.end(c); k < e; ++k) {
            INDEX r = sorted[k].row;
            out(static_cast<size_t>(r < 0 ? ~r : r)) = rank[k];
        }
    });
    return firstsBefore[chunks.count];
}

// Numbers both sides' values of one key column, in one table of keys.
template <class K>
void numberBoth(const std::vector<K>& l, const std::vector<K>& r, std::vector<INDEX>& lk, std::vector<INDEX>& rk,
                INDEX& count) {
    INDEX nl = static_cast<INDEX>(l.size()), n = nl + static_cast<INDEX>(r.size());
    if constexpr (std::is_same_v<K, long long>) {
        // keys in a narrow range: a slot per value instead of hashing
        long long lo = LLONG_MAX, hi = LLONG_MIN;
        for (const std::vector<K>* side : {&l, &r}) {
            auto [a, b] = rangeOfLongs(*side);
            lo = std::min(lo, a), hi = std::max(hi, b);
        }
        long long limit = std::max<long long>(1 << 16, 2LL * n);
        // the difference in unsigned arithmetic: keys may span more than 2^63
        if (lo > hi || static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo) <
                           static_cast<unsigned long long>(limit)) {
            long long range = lo > hi ? 0 : hi - lo + 1;
            lk.resize(nl), rk.resize(r.size());
            auto slotOf = [&](INDEX i) {
                long long k = i < nl ? l[i] : r[i - nl];
                return k == LONG_NULL ? static_cast<size_t>(range) : static_cast<size_t>(k - lo);
            };
            if (parallel::worthSpreading(static_cast<size_t>(n))) {
                count = numberSlotsSpread(
                    static_cast<size_t>(n), static_cast<size_t>(range) + 1,
                    [&](size_t i) { return slotOf(static_cast<INDEX>(i)); },
                    [&](size_t i) -> INDEX& { return i < static_cast<size_t>(nl) ? lk[i] : rk[i - nl]; });
                return;
            }
            std::vector<INDEX> slot(static_cast<size_t>(range) + 1, -1);  // the last slot holds null
            auto numberOf = [&](long long k) {
                INDEX& g = slot[k == LONG_NULL ? static_cast<size_t>(range) : static_cast<size_t>(k - lo)];
                if (g < 0) g = count++;
                return g;
            };
            count = 0;
            for (INDEX i = 0; i < nl; ++i) lk[i] = numberOf(l[i]);
            for (size_t j = 0; j < r.size(); ++j) rk[j] = numberOf(r[j]);
            return;
        }
    }
    auto keyAt = [&](INDEX i) {
        if constexpr (std::is_same_v<K, std::string>) return std::string_view(i < nl ? l[i] : r[i - nl]);
        else return i < nl ? l[i] : r[i - nl];
    };
    std::vector<INDEX> number(n), first;
    if constexpr (std::is_same_v<K, long long>) count = numberByHashSpread<K>(n, keyAt, LongHash(), number, first);
    else if constexpr (std::is_same_v<K, double>) count = numberByHashSpread<K>(n, keyAt, DoubleHash(), number, first);
    else count = numberByHashSpread<std::string_view>(n, keyAt, TextHash(), number, first);
    lk.assign(number.begin(), number.begin() + nl);
    rk.assign(number.begin() + nl, number.end());
}

std::vector<double> canonicalDoubles(const ConstantSP& x) {
    Doubles d(x, "join");
    std::vector<double> out(d.data(), d.data() + d.size());
    for (double& v : out) v = canonicalDouble(v);
    return out;
}

std::vector<std::string> textsOf(const ConstantSP& x) {
    INDEX n = x->size();
    std::vector<std::string> out(n);
    for (INDEX i = 0; i < n; ++i) out[i] = x->getString(i);
    return out;
}

// Key numbers of one column on both sides; false when the kinds never match.
bool columnKeyNumbers(const ConstantSP& l, const ConstantSP& r, std::vector<INDEX>& lk, std::vector<INDEX>& rk,
                      INDEX& count) {
    KeyKind a = keyKind(l), b = keyKind(r);
    if (a == KeyKind::Other || b == KeyKind::Other) {
        if (l->getType() != r->getType()) return false;
        numberBoth(textsOf(l), textsOf(r), lk, rk, count);
        return true;
    }
    if (a == KeyKind::Temporal || b == KeyKind::Temporal) {
        if (l->getType() != r->getType()) return false;
        numberBoth(longsOf(l), longsOf(r), lk, rk, count);
        return true;
    }
    if ((a == KeyKind::Text) != (b == KeyKind::Text)) return false;
    if (a == KeyKind::Text) {
        auto* ls = dynamic_cast<SymbolVector*>(l.get());
        auto* rs = dynamic_cast<SymbolVector*>(r.get());
        if (ls && rs && ls->symbolBase().get() == rs->symbolBase().get()) {
            std::vector<long long> lc(ls->codes(), ls->codes() + ls->size()), rc(rs->codes(), rs->codes() + rs->size());
            numberBoth(lc, rc, lk, rk, count);
        } else {
            numberBoth(textsOf(l), textsOf(r), lk, rk, count);
        }
        return true;
    }
    if (a == KeyKind::Integer && b == KeyKind::Integer) numberBoth(longsOf(l), longsOf(r), lk, rk, count);
    else numberBoth(canonicalDoubles(l), canonicalDoubles(r), lk, rk, count);
    return true;
}

}  // namespace

bool isNullOrNaN(const ConstantSP& x, INDEX i) {
    if (x->isNull(i)) return true;
    return x->getCategory() == FLOATING && std::isnan(x->getDouble(i));
}

INDEX joinKeyNumbers(const std::vector<ConstantSP>& left, const std::vector<ConstantSP>& right,
                     std::vector<INDEX>& leftKey, std::vector<INDEX>& rightKey) {
    INDEX nl = left.empty() ? 0 : left[0]->size(), nr = right.empty() ? 0 : right[0]->size();
    leftKey.assign(nl, 0);
    rightKey.assign(nr, 0);
    INDEX count = 1;
    for (size_t c = 0; c < left.size(); ++c) {
        std::vector<INDEX> lk, rk;
        INDEX m = 0;
        if (!columnKeyNumbers(left[c], right[c], lk, rk, m)) {
            // no pair can match: the right rows get numbers of their own
            for (INDEX i = 0; i < nl; ++i) leftKey[i] = i;
            for (INDEX j = 0; j < nr; ++j) rightKey[j] = nl + j;
            return nl + nr;
        }
        if (c == 0) {
            leftKey.swap(lk), rightKey.swap(rk), count = m;
            continue;
        }
        std::unordered_map<long long, INDEX> combined;
        combined.reserve(nl + nr);
        auto merge = [&](std::vector<INDEX>& key, const std::vector<INDEX>& part) {
            for (size_t i = 0; i < key.size(); ++i)
                key[i] = combined.try_emplace(static_cast<long long>(key[i]) * m + part[i],
                                              static_cast<INDEX>(combined.size())).first->second;
        };
        merge(leftKey, lk);
        merge(rightKey, rk);
        count = static_cast<INDEX>(combined.size());
    }
    return count;
}

ConstantSP gatherTableRows(Table* t, const std::vector<INDEX>& rows) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX j = 0; j < t->columns(); ++j) {
        names.push_back(t->getColumnName(static_cast<int>(j)));
        ConstantSP col = t->getColumn(j);
        cols.push_back(rows.empty() ? ConstantSP(Util::createVector(col->getType(), 0, 0, true, col->getExtraParam()))
                                    : gatherPositions(col, rows));
    }
    return Util::createTable(names, cols);
}

ConstantSP gatherPositions(const ConstantSP& x, const std::vector<INDEX>& positions) {
    return static_cast<Vector*>(x.get())->gather(positions.data(), static_cast<int>(positions.size()));
}

ConstantSP positionVector(const std::vector<INDEX>& positions) {
    INDEX n = static_cast<INDEX>(positions.size());
    VectorSP v = Util::createVector(DT_INT, n);
    if (n) std::copy(positions.begin(), positions.end(), static_cast<int*>(v->getDataArray()));
    return v;
}

bool strictlyIncreasing(const ConstantSP& labels) {
    if (labels.isNull() || labels->getForm() != DF_VECTOR || labels->getType() == DT_ANY) return false;
    auto* v = static_cast<Vector*>(labels.get());
    for (INDEX i = 0; i < v->size(); ++i)
        if (v->isNull(i) || (i > 0 && v->compare(i - 1, i) >= 0)) return false;
    return true;
}

void keepIndexMark(const ConstantSP& out, bool fromIndexed, bool series) {
    auto* m = out->getForm() == DF_MATRIX ? dynamic_cast<Matrix*>(out.get()) : nullptr;
    if (!m || !fromIndexed || !strictlyIncreasing(m->getRowLabel())) return;
    if (series && m->columns() == 1) {
        m->setIndexKind(Matrix::IndexKind::Series);
        return;
    }
    ConstantSP cols = m->getColumnLabel();
    if (!cols.isNull() && !strictlyIncreasing(cols)) return;
    m->setIndexKind(Matrix::IndexKind::Matrix);
}

}  // namespace qrn::builtin
