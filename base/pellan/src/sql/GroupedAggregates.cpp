/*
 * Computes per-group sums, minima, maxima, row counts, first and last rows, squared deviations and
 * weighted sums from a group id per row, plus counts keyed directly by symbol codes. The fold
 * functions cut rows with foldChunks, let workers fill per-chunk partials, and merge them with
 * overGroupBlocks, where each worker owns a range of groups and walks the chunks in ascending
 * order. Ids must lie in [0, groups); no function here checks that.
 */
#include "GroupedAggregates.h"

#include <algorithm>
#include <climits>

#include "Constant.h"
#include "SmartPointer.h"
#include "StringVector.h"
#include "SymbolBase.h"
#include "WorkerPool.h"

namespace qrn::script {

namespace {

// Chunks of at least four rows per group, so the partials of all chunks
// together stay a fraction of the rows.
parallel::Chunks foldChunks(INDEX n, INDEX groups) {
    // For example, 100,000 groups give chunks of at least 400,000 rows whatever chunkRows()
    // returns, so a full chunk's partials never outnumber a quarter of its rows.
    size_t rows = std::max(parallel::chunkRows(), static_cast<size_t>(groups) * 4);
    return parallel::Chunks(static_cast<size_t>(n), rows);
}

// Groups in blocks for folding the chunks' partials, each block on one worker.
template <class F>
void overGroupBlocks(INDEX groups, F f) {
    // Each block is a disjoint range of up to 4,096 groups, so workers write separate slots of the
    // totals without locking. The callers walk the chunks in a fixed order inside each block, so
    // results don't depend on scheduling.
    constexpr size_t kBlock = 4096;
    parallel::Chunks blocks(static_cast<size_t>(groups), kBlock);
    parallel::forEach(blocks.count, [&](size_t b) { f(blocks.begin(b), blocks.end(b)); });
}

// Chunks whose partials are held at once: enough to keep the workers busy; with many groups no
// more than the workers, as each holds a partial per group.
size_t batchOf(INDEX groups) {
    size_t workers = static_cast<size_t>(std::max(1, parallel::workers()));
    // Above 65,536 groups the batch equals the worker count; otherwise it is at least 64. With 8
    // workers, 1,000 groups give 64 and 100,000 groups give 8. The callers cap the batch by the
    // number of chunks.
    return groups > (1 << 16) ? workers : std::max<size_t>(workers * 4, 64);
}

}  // namespace

namespace {

// foldDoubles over valueAt(i), the value of row i.
template <class ValueAt>
void foldValues(ValueAt valueAt, const INDEX* id, INDEX n, INDEX groups, Fold op, std::vector<double>& acc,
                std::vector<long long>& cnt) {
    parallel::Chunks chunks = foldChunks(n, groups);
    // Every group starts at 0 with count 0. That is also the result for a group with no non-null
    // value, for Min and Max as well as Sum.
    acc.assign(groups, 0);
    cnt.assign(groups, 0);
    if (chunks.count == 0 || groups == 0) return;
    auto fold = [op, valueAt, id](size_t b, size_t e, double* a, long long* k) {
        for (size_t i = b; i < e; ++i) {
            double v = valueAt(i);
            if (v == DOUBLE_NULL) continue;
            INDEX j = id[i];
            // A count of 0 means the group has no value yet, so its first value replaces the 0
            // start rather than being compared with it.
            if (op == Fold::Min) a[j] = k[j] == 0 || v < a[j] ? v : a[j];
            else if (op == Fold::Max) a[j] = k[j] == 0 || v > a[j] ? v : a[j];
            else a[j] += v;
            ++k[j];
        }
    };
    if (chunks.count == 1) return fold(0, chunks.n, acc.data(), cnt.data());
    // a batch of chunks at a time, folded in chunk order: the partials held are the batch's
    size_t batch = std::min(chunks.count, batchOf(groups));
    std::vector<std::vector<double>> partAcc(batch);
    std::vector<std::vector<long long>> partCnt(batch);
    for (size_t from = 0; from < chunks.count; from += batch) {
        size_t m = std::min(batch, chunks.count - from);
        parallel::forEach(m, [&](size_t b) {
            size_t c = from + b;
            // Partials are reused between batches, so each is reset before its chunk folds into
            // it.
            partAcc[b].assign(groups, 0);
            partCnt[b].assign(groups, 0);
            fold(chunks.begin(c), chunks.end(c), partAcc[b].data(), partCnt[b].data());
        });
        overGroupBlocks(groups, [&](size_t gb, size_t ge) {
            for (size_t b = 0; b < m; ++b) {
                const double* pa = partAcc[b].data();
                const long long* pk = partCnt[b].data();
                for (size_t j = gb; j < ge; ++j) {
                    // A chunk with no value for the group is skipped, so its 0 can't become the
                    // minimum or maximum. For example, Min over partials 5 (count 2) then 3 (count
                    // 1) gives 5, then 3, with count 3.
                    if (pk[j] == 0) continue;
                    double v = pa[j];
                    if (op == Fold::Min) acc[j] = cnt[j] == 0 || v < acc[j] ? v : acc[j];
                    else if (op == Fold::Max) acc[j] = cnt[j] == 0 || v > acc[j] ? v : acc[j];
                    else acc[j] += v;
                    cnt[j] += pk[j];
                }
            }
        });
    }
}

}  // namespace

void foldDoubles(const double* x, const INDEX* id, INDEX n, INDEX groups, Fold op, std::vector<double>& acc,
                 std::vector<long long>& cnt) {
    foldValues([x](size_t i) { return x[i]; }, id, n, groups, op, acc, cnt);
}

void foldLongs(const ConstantSP& col, const INDEX* id, INDEX n, INDEX groups, Fold op, std::vector<long long>& acc,
               std::vector<char>& seen) {
    // Min and Max start at the extreme values, so no first-value test is needed. A group with no
    // value keeps this start, and seen tells it apart.
    long long start = op == Fold::Min ? LLONG_MAX : op == Fold::Max ? LLONG_MIN : 0;
    acc.assign(groups, start);
    seen.assign(groups, 0);
    parallel::Chunks chunks = foldChunks(n, groups);
    if (chunks.count == 0 || groups == 0) return;
    const Constant* v = col.get();
    auto fold = [op, v, id](size_t b, size_t e, long long* a, char* s) {
        constexpr int kBlock = 4096;
        long long buf[kBlock];
        for (size_t i = b; i < e; i += kBlock) {
            int len = static_cast<int>(std::min<size_t>(kBlock, e - i));
            // Reads up to 4,096 values at a time through getLongConst, with buf as scratch, and
            // uses the pointer it returns rather than buf.
            const long long* p = v->getLongConst(static_cast<INDEX>(i), len, buf);
            for (int k = 0; k < len; ++k) {
                long long x = p[k];
                if (x == LONG_NULL) continue;
                INDEX j = id[i + k];
                s[j] = 1;
                // integer sums wrap the same whatever their order
                if (op == Fold::Sum) a[j] = static_cast<long long>(static_cast<unsigned long long>(a[j]) + x);
                else if (op == Fold::Min) a[j] = std::min(a[j], x);
                else a[j] = std::max(a[j], x);
            }
        }
    };
    if (chunks.count == 1) return fold(0, chunks.n, acc.data(), seen.data());
    size_t batch = std::min(chunks.count, batchOf(groups));
    std::vector<std::vector<long long>> partAcc(batch);
    std::vector<std::vector<char>> partSeen(batch);
    for (size_t from = 0; from < chunks.count; from += batch) {
        size_t m = std::min(batch, chunks.count - from);
        parallel::forEach(m, [&](size_t b) {
            size_t c = from + b;
            partAcc[b].assign(groups, start);
            partSeen[b].assign(groups, 0);
            fold(chunks.begin(c), chunks.end(c), partAcc[b].data(), partSeen[b].data());
        });
        overGroupBlocks(groups, [&](size_t gb, size_t ge) {
            for (size_t b = 0; b < m; ++b)
                for (size_t j = gb; j < ge; ++j) {
                    // Groups a chunk never met are skipped, so that chunk's start value neither
                    // sets seen nor reaches acc.
                    if (!partSeen[b][j]) continue;
                    long long x = partAcc[b][j];
                    seen[j] = 1;
                    if (op == Fold::Sum) acc[j] = static_cast<long long>(static_cast<unsigned long long>(acc[j]) + x);
                    else if (op == Fold::Min) acc[j] = std::min(acc[j], x);
                    else acc[j] = std::max(acc[j], x);
                }
        });
    }
}

// Uses the symbol codes themselves as group ids when the base has at most max(65,536, n) entries.
// For example, 1,000 rows on a 200,000-symbol base are refused, while 1,000,000 rows on it are
// accepted. On refusal, codes, slots, sizes and first are left untouched.
bool symbolSlots(const ConstantSP& key, const INDEX*& codes, INDEX& slots, std::vector<long long>& sizes,
                 std::vector<INDEX>& first) {
    auto* sym = key->getType() == DT_SYMBOL ? dynamic_cast<SymbolVector*>(key.get()) : nullptr;
    if (!sym || !sym->codes() || sym->symbolBase().isNull()) return false;
    INDEX n = sym->size();
    INDEX base = sym->symbolBase()->size();
    if (base > std::max<INDEX>(1 << 16, n)) return false;
    const int* c = sym->codes();
    parallel::Chunks chunks = foldChunks(n, base);
    std::vector<std::vector<long long>> partSizes(chunks.count);
    std::vector<std::vector<INDEX>> partFirst(chunks.count);
    std::vector<char> bad(chunks.count, 0);
    parallel::forEach(chunks.count, [&](size_t k) {
        partSizes[k].assign(base, 0);
        partFirst[k].assign(base, -1);
        long long* sz = partSizes[k].data();
        INDEX* fr = partFirst[k].data();
        for (size_t i = chunks.begin(k), e = chunks.end(k); i < e; ++i) {
            int code = c[i];
            // The unsigned compare also catches negative codes, since -1 turns into a huge value.
            if (static_cast<unsigned>(code) >= static_cast<unsigned>(base)) {
                bad[k] = 1;
                // This leaves only the current chunk's lambda; the other chunks still run, and all
                // flags are checked afterwards.
                return;
            }
            // The post-increment tests the count before adding, so the first row is kept when the
            // count goes from 0 to 1.
            if (sz[code]++ == 0) fr[code] = static_cast<INDEX>(i);
        }
    });
    if (std::any_of(bad.begin(), bad.end(), [](char b) { return b != 0; })) return false;
    sizes.assign(base, 0);
    first.assign(base, -1);
    // The merge runs on one thread in ascending chunk order, so each code's first row comes from
    // the earliest chunk that saw it.
    for (size_t k = 0; k < chunks.count; ++k)
        for (INDEX j = 0; j < base; ++j) {
            if (partSizes[k][j] == 0) continue;
            if (sizes[j] == 0) first[j] = partFirst[k][j];
            sizes[j] += partSizes[k][j];
        }
    codes = c;
    slots = base;
    return true;
}

std::vector<long long> groupSizes(const INDEX* id, INDEX n, INDEX groups) {
    std::vector<long long> sizes(groups, 0);
    parallel::Chunks chunks = foldChunks(n, groups);
    // Runs serially when there is one chunk or worthSpreading declines. Integer counts add
    // exactly, so both paths give the same sizes.
    if (chunks.count <= 1 || !parallel::worthSpreading(chunks.n)) {
        for (INDEX i = 0; i < n; ++i) ++sizes[id[i]];
        return sizes;
    }
    std::vector<std::vector<long long>> part(chunks.count);
    parallel::forEach(chunks.count, [&](size_t c) {
        part[c].assign(groups, 0);
        long long* p = part[c].data();
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) ++p[id[i]];
    });
    overGroupBlocks(groups, [&](size_t gb, size_t ge) {
        for (size_t c = 0; c < chunks.count; ++c)
            for (size_t j = gb; j < ge; ++j) sizes[j] += part[c][j];
    });
    return sizes;
}

void groupEnds(const INDEX* id, INDEX n, INDEX groups, std::vector<INDEX>& first, std::vector<INDEX>& last) {
    first.assign(groups, -1);
    last.assign(groups, -1);
    parallel::Chunks chunks = foldChunks(n, groups);
    if (chunks.count <= 1 || !parallel::worthSpreading(chunks.n)) {
        for (INDEX i = 0; i < n; ++i) {
            if (first[id[i]] < 0) first[id[i]] = i;
            last[id[i]] = i;
        }
        return;
    }
    std::vector<std::vector<INDEX>> partFirst(chunks.count), partLast(chunks.count);
    parallel::forEach(chunks.count, [&](size_t c) {
        partFirst[c].assign(groups, -1);
        partLast[c].assign(groups, -1);
        INDEX* f = partFirst[c].data();
        INDEX* l = partLast[c].data();
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) {
            if (f[id[i]] < 0) f[id[i]] = static_cast<INDEX>(i);
            l[id[i]] = static_cast<INDEX>(i);
        }
    });
    // the earliest chunk that met a group holds its first row, the latest its last
    overGroupBlocks(groups, [&](size_t gb, size_t ge) {
        for (size_t c = 0; c < chunks.count; ++c)
            for (size_t j = gb; j < ge; ++j) {
                if (partFirst[c][j] < 0) continue;
                if (first[j] < 0) first[j] = partFirst[c][j];
                // Chunks are walked in ascending order, so each later chunk that met the group
                // overwrites last.
                last[j] = partLast[c][j];
            }
    });
}

bool isSpreadAggregate(const std::string& fn) { return fn == "var" || fn == "varp" || fn == "std" || fn == "stdp"; }

void foldSquaredDeviations(const double* x, const INDEX* id, INDEX n, INDEX groups, const std::vector<double>& mean,
                           std::vector<double>& acc, std::vector<long long>& cnt) {
    const double* m = mean.data();
    auto deviation = [x, id, m](size_t i) {
        // The difference is computed for every row, but a null x returns DOUBLE_NULL, which
        // foldValues skips and does not count. For example, values 1 and 3 with mean 2 give acc 2
        // and cnt 2.
        double d = x[i] - m[id[i]];
        return x[i] == DOUBLE_NULL ? DOUBLE_NULL : d * d;
    };
    foldValues(deviation, id, n, groups, Fold::Sum, acc, cnt);
}

void foldWeighted(const double* x, const double* w, const INDEX* id, INDEX n, INDEX groups, std::vector<double>& sxw,
                  std::vector<double>& sw, std::vector<long long>& cnt) {
    auto product = [x, w](size_t i) {
        return x[i] == DOUBLE_NULL || w[i] == DOUBLE_NULL ? DOUBLE_NULL : x[i] * w[i];
    };
    // The weight is null where x is null, and w itself is null where w is null, so the weight sums
    // cover the same rows as the products. For example, x (2, null, 4) and w (1, 5, 3) give sxw
    // 14, sw 4 and cnt 2.
    auto weight = [x, w](size_t i) { return x[i] == DOUBLE_NULL ? DOUBLE_NULL : w[i]; };
    foldValues(product, id, n, groups, Fold::Sum, sxw, cnt);
    // The weight pass keeps its own counts, which equal cnt and are dropped.
    std::vector<long long> weights;
    foldValues(weight, id, n, groups, Fold::Sum, sw, weights);
}

void renumber(INDEX* id, INDEX n, const INDEX* to) {
    // Rows are independent and there are no per-group partials, so chunkRows() chunks are used
    // directly. The to array needs an entry for every id value.
    parallel::Chunks chunks(static_cast<size_t>(n), parallel::chunkRows());
    if (!parallel::worthSpreading(chunks.n)) {
        for (INDEX i = 0; i < n; ++i) id[i] = to[id[i]];
        return;
    }
    parallel::forEach(chunks.count, [&](size_t c) {
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) id[i] = to[id[i]];
    });
}

}  // namespace qrn::script
