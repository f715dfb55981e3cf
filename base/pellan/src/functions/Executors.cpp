// Argument checks shared by the executors.
#include "Executors.h"

#include "WorkerPool.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "TemporalScalar.h"
#include "TemporalSupport.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

// Fails on null and on anything other than a vector or pair. It returns its argument so the check
// can sit inside another call.
const ConstantSP& requireSeries(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    return x;
}

// The shape is checked before the element type. The argument is returned so it can go straight
// into Doubles.
const ConstantSP& numericSeries(const ConstantSP& x, const char* fn) {
    requireSeries(x, fn);
    requireNumeric(x, fn);
    return x;
}

// Empty inputs, scalars and types past DOUBLE give false. A null data array means the storage is
// not one block, so reading it in place is ruled out. The cast is sound only because of the shape
// test above.
bool plainNumbers(const ConstantSP& x) {
    if (!(x->isVector() || x->isPair() || x->isMatrix()) || x->size() == 0) return false;
    switch (x->getType()) {
        case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG: case DT_FLOAT: case DT_DOUBLE:
            return static_cast<Vector*>(x.get())->getDataArray() != nullptr;
        default: return false;
    }
}

// RowColumns takes its columns from one of three shapes: a single table or matrix gives its
// columns, a single tuple (a DT_ANY vector) gives its elements, and anything else makes each
// argument one column. n is the length that the non-scalar columns share and stays -1 until the
// first one; scalars never set it. For example, a vector of 3, the scalar 5 and a vector of 3 give
// n = 3, while vectors of 3 and 4 fail.
RowColumns::RowColumns(Args& a, const char* fn, bool exactIntegers) {
    std::vector<ConstantSP> given;
    if (a.size() == 1 && (a[0]->isTable() || a[0]->isMatrix())) {
        for (INDEX c = 0; c < a[0]->columns(); ++c) given.push_back(a[0]->getColumn(c));
    } else if (a.size() == 1 && a[0]->isVector() && a[0]->getType() == DT_ANY) {
        for (INDEX c = 0; c < a[0]->size(); ++c) given.push_back(a[0]->get(c));
    } else {
        given.assign(a.begin(), a.end());
    }
    n = -1;
    for (const ConstantSP& c : given) {
        requireNumeric(c, fn);
        if (!c->isScalar()) {
            if (n >= 0 && c->size() != n) fail(fn, "The columns must have the same length");
            n = c->size();
        }
    }
    // Every column is a scalar, so there is one row.
    if (n < 0) n = 1;
    // The exact form needs every column to be integral: one DOUBLE column sends all columns to
    // doubles. An empty argument list never counts, so exact() stays false for it.
    bool integral = exactIntegers && !given.empty() &&
                    std::all_of(given.begin(), given.end(), [](const ConstantSP& c) { return isIntegral(c); });
    if (integral) longs.reserve(given.size());
    else cols.reserve(given.size());
    for (const ConstantSP& c : given) {
        if (integral) longs.emplace_back(c);
        else cols.emplace_back(c, fn);
        // Each flag shares its index with cols or longs, whichever was filled.
        scalar.push_back(c->isScalar());
    }
    // This looks at the raw arguments, not the expanded columns, so a one-row table still gives a
    // vector.
    allScalars = true;
    for (const ConstantSP& x : a)
        if (!x->isScalar()) allScalars = false;
}

// A scalar becomes one element in own_. An empty vector leaves data_ null with size 0. A LONG
// vector in one block is borrowed, and src_ holds it. Anything else is converted into own_.
Longs::Longs(const ConstantSP& x) {
    if (x->isScalar()) {
        own_.assign(1, x->isNull() ? LONG_NULL : x->getLong());
        data_ = own_.data();
        size_ = 1;
        return;
    }
    size_ = x->size();
    if (size_ == 0) return;
    if (x->getType() == DT_LONG) {
        if (auto* p = static_cast<const long long*>(static_cast<Vector*>(x.get())->getDataArray())) {
            src_ = x;
            data_ = p;
            return;
        }
    }
    own_.resize(size_);
    // getLongConst may answer with a pointer other than the buffer it was given. Copying in that
    // case keeps data_ pointing at own_, so nothing is borrowed from a temporary.
    const long long* p = x->getLongConst(0, static_cast<int>(size_), own_.data());
    if (p != own_.data()) std::copy(p, p + size_, own_.begin());
    data_ = own_.data();
}

namespace {

// Past this many groups the scatter's write streams outgrow the cache and
// its writes miss as often as the gather's reads.
constexpr INDEX kScatterGroups = 1 << 16;

// dst[k] = conv(src[g.rows[k]]), by a scatter where it pays.
template <class T, class R, class Conv>
void layOut(const GroupRows& g, const T* __restrict src, R* __restrict dst, Conv conv) {
    INDEX n = static_cast<INDEX>(g.rows.size());
    // Without a usable scatter (no groupOf, too many groups, or sizes that differ), each position
    // of g.rows is read directly.
    if (!scatters(g)) {
        const INDEX* rows = g.rows.data();
        for (INDEX k = 0; k < n; ++k) dst[k] = conv(src[rows[k]]);
        return;
    }
    const INDEX* __restrict id = g.groupOf->data();
    const INDEX* __restrict from = g.sources ? g.sources->data() : nullptr;
    // id[i] is the group of row i. Each row is written to its group's cursor, which then moves on,
    // so a group's elements land in row order.
    auto scatter = [&](INDEX b, INDEX e, INDEX* __restrict next) {
        if (from) {
            for (INDEX i = b; i < e; ++i) dst[next[id[i]]++] = conv(src[from[i]]);
        } else {
            for (INDEX i = b; i < e; ++i) dst[next[id[i]]++] = conv(src[i]);
        }
    };
    INDEX groups = g.groups();
    if (!parallel::worthSpreading(static_cast<size_t>(n))) {
        // offsets has groups + 1 entries, so dropping the last one leaves each group's first slot
        // as its starting cursor.
        std::vector<INDEX> cursor(g.offsets.begin(), g.offsets.end() - 1);
        scatter(0, n, cursor.data());
        return;
    }
    // chunks of rows on the pool, each starting at every group where the
    // chunks before it left off: the places are those of one pass
    size_t parts = std::min<size_t>(static_cast<size_t>(parallel::workers()) * 2,
                                    static_cast<size_t>(n) / parallel::chunkRows());
    parallel::Chunks chunks(static_cast<size_t>(n), (static_cast<size_t>(n) + parts - 1) / parts);
    std::vector<std::vector<INDEX>> cursors(chunks.count);
    // First pass: each chunk counts its rows per group, each into its own vector, so no two
    // workers write the same slot.
    parallel::forEach(chunks.count, [&](size_t c) {
        cursors[c].assign(groups, 0);
        INDEX* count = cursors[c].data();
        for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) ++count[id[i]];
    });
    // Within each group, the chunk counts become starting cursors in chunk order. For example, if
    // group j starts at 10, chunk 0 holds 3 of its rows and chunk 1 holds 2, then chunk 0 writes
    // from 10 and chunk 1 from 13. That is the layout the single pass would give.
    for (INDEX j = 0; j < groups; ++j) {
        INDEX at = g.offsets[j];
        for (size_t c = 0; c < chunks.count; ++c) {
            INDEX k = cursors[c][j];
            cursors[c][j] = at;
            at += k;
        }
    }
    // Second pass: the cursors give disjoint slots, so the chunks scatter at the same time.
    parallel::forEach(chunks.count, [&](size_t c) {
        scatter(static_cast<INDEX>(chunks.begin(c)), static_cast<INDEX>(chunks.end(c)), cursors[c].data());
    });
}

// The identity conversion, for when the source already has the result type.
template <class T>
T same(T v) {
    return v;
}

}  // namespace

bool overGroupRuns(const GroupRows& g, const std::function<bool(INDEX, INDEX)>& part) {
    INDEX groups = g.groups();
    size_t rows = g.rows.size();
    // With one group or too few rows, everything runs on the calling thread.
    if (groups < 2 || !parallel::worthSpreading(rows)) return part(0, groups);
    // runs end at the first group boundary past each share of the rows
    size_t parts = std::min<size_t>(static_cast<size_t>(parallel::workers()) * 4, rows / parallel::chunkRows());
    std::vector<INDEX> ends{0};
    for (size_t k = 1; k <= parts; ++k) {
        // Each run ends at the first group starting at or past k/parts of the rows. For example,
        // with 100 rows, 4 parts and offsets {0,30,60,90,100}, the targets 25, 50 and 75 give ends
        // {0,1,2,3,4}. Clamping keeps the ends ascending, the last is forced to groups so every
        // group is covered, and repeats are skipped so no run is empty.
        INDEX target = static_cast<INDEX>(rows * k / parts);
        INDEX j = static_cast<INDEX>(std::lower_bound(g.offsets.begin(), g.offsets.end(), target) - g.offsets.begin());
        j = std::min(std::max(j, ends.back()), groups);
        if (k == parts) j = groups;
        if (j > ends.back()) ends.push_back(j);
    }
    // Each run writes its own flag, so there is no shared bool, and every run runs because nothing
    // cuts the loop short.
    std::vector<char> flags(ends.size() - 1, 0);
    parallel::forEach(flags.size(), [&](size_t r) { flags[r] = part(ends[r], ends[r + 1]) ? 1 : 0; });
    return std::any_of(flags.begin(), flags.end(), [](char f) { return f != 0; });
}

bool scatters(const GroupRows& g) {
    return g.groupOf && g.groupOf->size() == g.rows.size() && g.groups() <= kScatterGroups &&
           (!g.sources || g.sources->size() == g.rows.size());
}

// Plain storage is converted element by element during the layout, and numberAt turns the type's
// null into DOUBLE_NULL. Other inputs are converted whole through Doubles first.
void doublesInto(const ConstantSP& x, const GroupRows& g, const char* fn, double* out) {
    if (g.rows.empty()) return;
    if (plainNumbers(x)) {
        withNumbers(x, fn, [&](const auto* p, INDEX) {
            layOut(g, p, out, [](auto v) { return numberAt(&v, 0); });
        });
        return;
    }
    Doubles all(x, fn);
    layOut(g, all.data(), out, same<double>);
}

void longsInto(const ConstantSP& x, const GroupRows& g, long long* out) {
    if (g.rows.empty()) return;
    Longs all(x);
    layOut(g, all.data(), out, same<long long>);
}

// The buffer is not initialised; doublesInto fills all g.rows.size() slots.
Scratch<double> doublesAt(const ConstantSP& x, const GroupRows& g, const char* fn) {
    Scratch<double> out(g.rows.size());
    doublesInto(x, g, fn, out.data());
    return out;
}

Scratch<long long> longsAt(const ConstantSP& x, const GroupRows& g) {
    Scratch<long long> out(g.rows.size());
    longsInto(x, g, out.data());
    return out;
}

bool wideVectors() {
    // The CPU is checked once, and the static is initialised once even across threads.
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

namespace {

// The column allocator gives large results huge pages and skips calloc's
// zero fill; the vector takes the buffer over and frees it with free().
template <class T>
VectorSP freshVector(DATA_TYPE type, INDEX n, int extraParam, T*& out) {
    // If adoption fails, no vector owns the buffer, so it is freed here before the throw.
    out = static_cast<T*>(allocColumn(sizeof(T) * static_cast<size_t>(n)));
    VectorSP v = Util::adoptVector(type, n, extraParam, out, false);
    if (v.isNull()) {
        std::free(out);
        throw MemoryException();
    }
    return v;
}

}  // namespace

VectorSP freshDoubles(INDEX n, double*& out) { return freshVector(DT_DOUBLE, n, 0, out); }

VectorSP freshLongs(INDEX n, long long*& out) { return freshVector(DT_LONG, n, 0, out); }

ConstantSP laidOut(const ConstantSP& column, const GroupRows& g) {
    Phys phys = physOf(column->getType());
    INDEX n = static_cast<INDEX>(g.rows.size());
    // Without sources, the scatter reads the column by row position, so the column must be exactly
    // as long as the rows.
    if (!scatters(g) || n == 0 || !column->isVector() || phys == P_NONE ||
        (!g.sources && column->size() != n))
        return gatherPositions(column, g.rows);
    auto* source = static_cast<Vector*>(column.get());
    const void* from = source->getDataArray();
    if (!from) return gatherPositions(column, g.rows);
    // withPhys picks T from the physical type. The raw elements are copied, nulls keep their
    // stored values, and so the source's null flag still holds.
    return withPhys(phys, [&](auto zero) -> ConstantSP {
        using T = decltype(zero);
        T* to;
        VectorSP r = freshVector(column->getType(), n, column->getExtraParam(), to);
        layOut(g, static_cast<const T*>(from), to, same<T>);
        r->setNullFlag(source->getNullFlag());
        return r;
    });
}

VectorSP newLongs(INDEX n, long long*& out) {
    // This storage comes from createVector rather than the column allocator; out points into it.
    VectorSP r = Util::createVector(DT_LONG, n);
    out = static_cast<long long*>(r->getDataArray());
    return r;
}

// minPeriods defaults to the window: a window of 5 alone gives {5, 5}, while a window of 3 with
// minPeriods 4 fails.
Window windowArgs(Args& a, size_t at, const char* fn) {
    long long w = requireInteger(a[at], fn, "window");
    if (w <= 0) fail(fn, "window must be a positive integer");
    long long mp = a.size() > at + 1 ? requireInteger(a[at + 1], fn, "minPeriods") : w;
    if (mp <= 0 || mp > w) fail(fn, "minPeriods must be between 1 and the window");
    // past the longest vector a window covers every row alike: clamped so that INDEX holds it
    return {static_cast<INDEX>(std::min<long long>(w, INT_MAX)), static_cast<INDEX>(std::min<long long>(mp, INT_MAX))};
}

long long timeOffset(const ConstantSP& t, const ConstantSP& x, const char* fn, const char* what) {
    if (t.isNull() || !t->isVector()) fail(fn, "T must be a vector");
    // A non-DURATION value is taken as a count of T's units as it is.
    if (x.isNull() || x->getType() != DT_DURATION) return requireInteger(x, fn, what);
    auto* d = static_cast<Duration*>(x.get());
    long long unitNs = nanosPerUnit(t->getType());
    static const long long ns[] = {1, 1000, 1000000, 1000000000LL, 60000000000LL, 3600000000000LL,
                                   NS_PER_DAY, 7 * NS_PER_DAY};
    int u = d->getUnit();
    // A zero unitNs means T's type has no unit to convert to.
    if (unitNs == 0 || u < 0 || u > DU_WEEK) fail(fn, std::string("The ") + what + "'s unit does not fit T");
    long long length;
    if (__builtin_mul_overflow(d->getLength(), ns[u], &length))
        fail(fn, std::string("The ") + what + " is longer than any time T can hold");
    // The division truncates. For example, a length of 3 whose unit has a table entry of
    // 60000000000, against a unitNs of 1000000000, gives 180.
    return length / unitNs;
}

long long timeWidth(const ConstantSP& t, const ConstantSP& window, const char* fn, const char* what) {
    long long width = timeOffset(t, window, fn, what);
    // A DURATION shorter than one of T's units truncates to 0 and fails here.
    if (width <= 0) fail(fn, std::string(what) + " must be positive");
    return width;
}

std::vector<INDEX> timeWindowStarts(const ConstantSP& t, const ConstantSP& window, const char* fn) {
    long long width = timeWidth(t, window, fn, "window");
    std::vector<long long> times = rawCounts(t);
    INDEX n = static_cast<INDEX>(times.size());
    std::vector<INDEX> start(n);
    // s only ever moves forward, so the whole pass is linear. For example, with times 1, 2, 5 and
    // a width of 3, row 2 has a bound of 2, so s moves past rows 0 and 1 and its start is 2.
    INDEX s = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (i > 0 && times[i] < times[i - 1] && times[i] != LONG_NULL) fail(fn, "T must be ascending");
        // a null time (the smallest LONG) has only itself in its window; a time within `width` of
        // the smallest LONG has every earlier time in it (their difference would overflow)
        long long bound;
        bool none = times[i] == LONG_NULL;
        if (!none && __builtin_sub_overflow(times[i], width, &bound)) bound = LONG_NULL;
        while (s < i && (none || times[s] == LONG_NULL || times[s] <= bound)) ++s;
        start[i] = s;
    }
    return start;
}

ConstantSP assembleScalars(std::vector<ConstantSP>& results, DATA_TYPE fallback) {
    // The type comes from the first non-null scalar. A non-scalar, or a second type, makes the
    // result a tuple.
    DATA_TYPE type = DT_VOID;
    bool uniform = true;
    for (const ConstantSP& r : results) {
        if (!r->isScalar()) uniform = false;
        else if (!r->isNull()) {
            if (type == DT_VOID) type = r->getType();
            else if (r->getType() != type) uniform = false;
        }
    }
    if (type == DT_VOID || type == DT_ANY || type == DT_FUNCTIONDEF) type = fallback;
    INDEX n = static_cast<INDEX>(results.size());
    if (uniform) {
        // If creation fails or set rejects a value, the results go into a tuple instead.
        VectorSP v = Util::createVector(type, n, n);
        bool ok = !v.isNull();
        for (INDEX i = 0; ok && i < n; ++i) {
            if (results[i]->isNull()) v->setNull(i);
            else ok = v->set(i, results[i]);
        }
        if (ok) {
            v->setNullFlag(true);
            return v;
        }
    }
    VectorSP any = Util::createVector(DT_ANY, n, n);
    for (INDEX i = 0; i < n; ++i) any->set(i, results[i]);
    return any;
}

}  // namespace qrn::builtin
