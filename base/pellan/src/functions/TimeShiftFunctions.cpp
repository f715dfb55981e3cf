// Time-shifted values and user functions over time windows. For row i the
// window holds the rows whose time lies in (T[i] - window, T[i]]; T must be
// ascending and window is a count of T's units or a DURATION ("3m", "1d").
#include <algorithm>
#include <limits>
#include <vector>

#include "Executors.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "TemporalSupport.h"
#include "ScalarUtil.h"

namespace qrn::builtin {

namespace {

void requireAligned(Call& c, const ConstantSP& t, const ConstantSP& x) {
    if (x.isNull() || !x->isVector() || x->size() != t->size()) c.fail("T and X must be vectors of one length");
}

// tmove(T, X, window): for each row, X at the last row whose time is at or
// before T[i] - window; null where there is none. Nulls in X are kept.
ConstantSP tmoveFn(Call& c) {
    const ConstantSP& t = c[0];
    const ConstantSP& x = c[1];
    requireAligned(c, t, x);
    std::vector<INDEX> start = timeWindowStarts(t, c[2], c.name);
    std::vector<long long> times = rawCounts(t);
    INDEX n = x->size();
    // the row before each window is the row time-shifted into place
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i) {
        INDEX j = start[i] - 1;
        bool found = times[i] != LONG_NULL && j >= 0 && times[j] != LONG_NULL;
        idx[i] = found ? j : -1;
    }
    ConstantSP r = static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
    r->setNullFlag(true);
    return r;
}

// tmoving(func, T, X, window): func applied to X over each row's time window.
ConstantSP tmovingFn(Call& c) {
    const ConstantSP& f = c[0];
    if (f.isNull() || f->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    const ConstantSP& t = c[1];
    const ConstantSP& x = c[2];
    requireAligned(c, t, x);
    std::vector<INDEX> start = timeWindowStarts(t, c[3], c.name);
    std::vector<long long> times = rawCounts(t);
    INDEX n = x->size();
    auto* v = static_cast<Vector*>(x.get());
    auto* def = static_cast<FunctionDef*>(f.get());
    std::vector<ConstantSP> results;
    results.reserve(n);
    ConstantSP null = Util::createNullConstant(DT_DOUBLE);
    for (INDEX i = 0; i < n; ++i) {
        if (times[i] == LONG_NULL) {
            results.push_back(null);
            continue;
        }
        Args call{v->getSubVector(start[i], static_cast<int>(i - start[i] + 1))};
        results.push_back(def->call(c.heap, call));
    }
    return assembleScalars(results, DT_DOUBLE);
}

// funcArgs: a vector, or a tuple of vectors, each of n elements.
std::vector<Vector*> funcArgsOf(Call& c, const ConstantSP& given, INDEX n) {
    std::vector<Vector*> args;
    std::vector<ConstantSP> items;
    if (!given.isNull() && given->isVector() && given->getType() == DT_ANY) {
        for (INDEX k = 0; k < given->size(); ++k) items.push_back(given->get(k));
    } else {
        items.push_back(given);
    }
    // checked before the cast: a scalar or a function is no Vector
    for (const ConstantSP& v : items)
        if (v.isNull() || !v->isVector() || v->size() != n) c.fail("funcArgs must be vectors as long as T");
    for (const ConstantSP& v : items) args.push_back(static_cast<Vector*>(v.get()));
    return args;
}

// func over rows [from[i], end[i]) of every argument; null for an empty range.
ConstantSP overRanges(Call& c, const std::vector<Vector*>& args, const std::vector<INDEX>& from,
                      const std::vector<INDEX>& end) {
    auto* def = static_cast<FunctionDef*>(c[0].get());
    std::vector<ConstantSP> results;
    results.reserve(from.size());
    ConstantSP null = Util::createNullConstant(DT_DOUBLE);
    for (size_t i = 0; i < from.size(); ++i) {
        if (end[i] <= from[i]) {
            results.push_back(null);
            continue;
        }
        Args call;
        for (Vector* v : args) call.push_back(v->getSubVector(from[i], static_cast<int>(end[i] - from[i])));
        results.push_back(def->call(c.heap, call));
    }
    return assembleScalars(results, DT_DOUBLE);
}

// x + d held at LONG's ends: a bound past them reaches as far as the data can.
long long clippedAdd(long long x, long long d) {
    long long sum;
    if (!__builtin_add_overflow(x, d, &sum)) return sum;
    return d > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
}

void requireFunc(Call& c) {
    if (c[0].isNull() || c[0]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
}

// twindow(func, funcArgs, T, range): func over the rows whose time lies in
// [T[i] + a, T[i] + b] for range a:b; funcArgs is a vector or a tuple of
// vectors aligned with T. Null where the window holds no row.
ConstantSP twindowFn(Call& c) {
    requireFunc(c);
    const ConstantSP& t = c[2];
    if (t.isNull() || !t->isVector()) c.fail("T must be a vector");
    INDEX n = t->size();
    std::vector<Vector*> args = funcArgsOf(c, c[1], n);
    if (c[3].isNull() || !c[3]->isPair()) c.fail("range must be a pair a:b");
    long long lo = timeOffset(t, c[3]->get(0), c.name, "range"), hi = timeOffset(t, c[3]->get(1), c.name, "range");
    if (lo > hi) c.fail("range a:b must have a <= b");
    std::vector<long long> times = rawCounts(t);
    for (INDEX i = 1; i < n; ++i)
        if (times[i] != LONG_NULL && times[i - 1] != LONG_NULL && times[i] < times[i - 1])
            c.fail("T must be ascending");
    std::vector<INDEX> starts(n, 0), ends(n, 0);
    INDEX from = 0, to = 0;  // the window [from, to)
    for (INDEX i = 0; i < n; ++i) {
        if (times[i] == LONG_NULL) continue;
        long long a = clippedAdd(times[i], lo), b = clippedAdd(times[i], hi);
        while (from < n && (times[from] == LONG_NULL || times[from] < a)) ++from;
        if (to < from) to = from;
        while (to < n && (times[to] == LONG_NULL || times[to] <= b)) ++to;
        INDEX end = to;
        while (end > from && times[end - 1] == LONG_NULL) --end;  // trailing null times are in no window
        starts[i] = from;
        ends[i] = end;
    }
    return overRanges(c, args, starts, ends);
}

// window(func, funcArgs, range): func over rows [i + a, i + b] (clipped to
// the data) for range a:b of row offsets. Null where no row is in range.
ConstantSP windowFn(Call& c) {
    requireFunc(c);
    const ConstantSP& given = c[1];
    INDEX n = 0;
    if (!given.isNull() && given->isVector() && given->getType() == DT_ANY && given->size() > 0)
        n = given->get(0)->size();
    else if (!given.isNull())
        n = given->size();
    std::vector<Vector*> args = funcArgsOf(c, given, n);
    if (c[2].isNull() || !c[2]->isPair()) c.fail("range must be a pair a:b");
    long long lo = requireInteger(c[2]->get(0), c.name, "range"), hi = requireInteger(c[2]->get(1), c.name, "range");
    if (lo > hi) c.fail("range a:b must have a <= b");
    std::vector<INDEX> starts(n), ends(n);
    for (INDEX i = 0; i < n; ++i) {
        long long a = std::max<long long>(0, clippedAdd(i, lo)), b = std::min<long long>(n, clippedAdd(clippedAdd(i, hi), 1));
        starts[i] = static_cast<INDEX>(std::min<long long>(a, n));
        ends[i] = static_cast<INDEX>(std::max<long long>(b, 0));
    }
    return overRanges(c, args, starts, ends);
}

}  // namespace

const Family timeShiftFunctions{{
    fn<"tmove", &tmoveFn>(3, 3, Kind::Series, "tmove(T, X, window)"),
    fn<"tmoving", &tmovingFn>(4, 4, Kind::Series, "tmoving(func, T, X, window)"),
    fn<"twindow", &twindowFn>(4, 4, Kind::Series, "twindow(func, funcArgs, T, range)"),
    fn<"window", &windowFn>(3, 3, Kind::Series, "window(func, funcArgs, range)"),
}};

}  // namespace qrn::builtin
