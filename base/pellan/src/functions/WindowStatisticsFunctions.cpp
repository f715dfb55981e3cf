// Cumulative and moving statistics beyond sums and means: running moments and weighted sums,
// window products, medians, percentiles, pairwise statistics, ranks, positions of
// extremes and mean absolute deviations. Nulls and
// window rules are those of the other window functions (WindowFunctions.cpp).
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "Executors.h"
#include "FunctionSupport.h"
#include "MovingStats.h"
#include "Scalar.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Rejects a null argument or one that is neither a vector nor a pair, then insists on numeric
// data. The cumulative and window helpers below share it, so they all report failures under the
// caller's function name.
const ConstantSP& series(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    requireNumeric(x, fn);
    return x;
}

// ---- cumulative ----

// Running power sums of the values present; result(n, s1, s2, s3, s4).
template <class R>
ConstantSP runningMoments(const ConstantSP& x, const char* fn, R result) {
    // Carries the count and the first four power sums of the values present so far. Each row gets
    // result(count, s1..s4), so a null row repeats the previous total. Example for cumsum2 on [1,
    // null, 2]: 1, 1, 5.
    Doubles in(series(x, fn), fn);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double c = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (INDEX i = 0; i < n; ++i) {
        double v = in[i];
        if (!isNullDouble(v)) c += 1, s1 += v, s2 += v * v, s3 += v * v * v, s4 += v * v * v * v;
        // Before any present value the count is 0, so leading nulls stay null instead of showing a
        // sum of 0.
        double y = c == 0 ? NAN : result(c, s1, s2, s3, s4);
        // NaN or infinite results, such as an overflowing fourth power, are stored as null.
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// The first VarStat flag is set for cumvar and cumstd and cleared for their p variants. The second
// flag is set only for the std variants.
ConstantSP cumvarFn(Call& c) { return cumulative(c[0], c.name, VarStat{true, false}); }
ConstantSP cumvarpFn(Call& c) { return cumulative(c[0], c.name, VarStat{false, false}); }
ConstantSP cumstdFn(Call& c) { return cumulative(c[0], c.name, VarStat{true, true}); }
ConstantSP cumstdpFn(Call& c) { return cumulative(c[0], c.name, VarStat{false, true}); }
ConstantSP cumsum2Fn(Call& c) {
    // Each lambda takes all five running values and returns just the sum it needs.
    return runningMoments(c[0], c.name, [](double, double, double s2, double, double) { return s2; });
}
ConstantSP cumsum3Fn(Call& c) {
    return runningMoments(c[0], c.name, [](double, double, double, double s3, double) { return s3; });
}
ConstantSP cumsum4Fn(Call& c) {
    return runningMoments(c[0], c.name, [](double, double, double, double, double s4) { return s4; });
}

// Running sums over the pairs (x, y) where both are present.
template <class R>
ConstantSP runningPairs(Args& a, const char* fn, R result) {
    // Both series must be numeric and the same length. A row adds to the sums only when x and y
    // are both present. Output stays null until the first such pair.
    Doubles x(series(a[0], fn), fn), y(series(a[1], fn), fn);
    if (x.size() != y.size()) fail(fn, "The vectors must have the same length");
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double c = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(x[i]) && !isNullDouble(y[i]))
            c += 1, sx += x[i], sy += y[i], sxx += x[i] * x[i], syy += y[i] * y[i], sxy += x[i] * y[i];
        double v = c == 0 ? NAN : result(c, sx, sy, sxx, syy, sxy);
        out[i] = std::isfinite(v) ? v : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// The running sum of x*y. Example: x=[1,2] and y=[3,null] give 3, 3, because the second pair is
// skipped.
ConstantSP cumwsumFn(Call& c) {
    return runningPairs(c.args, c.name, [](double, double, double, double, double, double sxy) { return sxy; });
}
ConstantSP cumwavgFn(Call& c) {
    // y acts as the weights, giving sum(x*y)/sum(y). Example: x=[2,4] and y=[1,3] give 2, then
    // 14/4=3.5. A zero weight total yields NaN, which is stored as null.
    return runningPairs(c.args, c.name, [](double, double, double sy, double, double, double sxy) { return sy == 0 ? NAN : sxy / sy; });
}
ConstantSP cumcovarFn(Call& c) { return cumulativePairs(c[0], c[1], c.name, PairStat{PairResult::Covar}); }
ConstantSP cumcorrFn(Call& c) { return cumulativePairs(c[0], c[1], c.name, PairStat{PairResult::Corr}); }
// cumbeta(y, x): the slope of y on x.
ConstantSP cumbetaFn(Call& c) { return cumulativePairs(c[1], c[0], c.name, PairStat{PairResult::Beta}); }

// cumnunique: distinct non-null values so far.
ConstantSP cumnuniqueFn(Call& c) {
    // groupNumbers gives equal values the same group id. The count rises the first time a group is
    // met, so repeats add nothing. Example: [a, b, a, null] gives 1, 2, 2, 2.
    const ConstantSP& x = c[0];
    if (x.isNull() || !(x->isVector() || x->isPair())) c.fail("The argument must be a vector");
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::vector<INDEX> group, first;
    // A DT_VOID input skips grouping entirely, leaving every output at 0.
    INDEX groups = x->getType() == DT_VOID ? 0 : groupNumbers(x, group, first);
    std::vector<char> seen(groups, 0);
    int count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (groups && !seen[group[i]]) {
            seen[group[i]] = 1;
            // The null group is still marked seen, so later nulls are not rechecked, but it never
            // adds to the count.
            count += isNullOrNaN(x, i) ? 0 : 1;
        }
        out[i] = count;
    }
    return r;
}

// ---- moving windows ----

ConstantSP msum2Fn(Call& c) { return moving<SquareSumStat>(c); }
// False as the first VarStat flag selects the population forms, matching the p-suffixed names.
ConstantSP mvarpFn(Call& c) { return moving(c, VarStat{false, false}); }
ConstantSP mstdpFn(Call& c) { return moving(c, VarStat{false, true}); }
// Population skewness and kurtosis (not excess).
ConstantSP mskewFn(Call& c) { return moving(c, ShapeStat{false}); }
// The ShapeStat flag chooses kurtosis over skewness.
ConstantSP mkurtosisFn(Call& c) { return moving(c, ShapeStat{true}); }

// Statistics of each window's values present, computed from scratch (for
// order statistics and products).
template <class R>
ConstantSP eachWindow(Args& a, const char* fn, size_t windowAt, R result) {
    // Rebuilds each window's present values from scratch, costing O(n·window). Row i's window is
    // [max(0, i-size+1), i]. The vals buffer is reused so it is allocated only as it grows.
    Doubles in(series(a[0], fn), fn);
    Window w = windowArgs(a, windowAt, fn);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    std::vector<double> vals;
    for (INDEX i = 0; i < n; ++i) {
        vals.clear();
        for (INDEX j = std::max<INDEX>(0, i - w.size + 1); j <= i; ++j)
            if (!isNullDouble(in[j])) vals.push_back(in[j]);
        // minPeriods is compared with the number of rows seen, not with the number of present
        // values. A window with no present values is null either way.
        double y = (i + 1 < w.minPeriods || vals.empty()) ? NAN : result(vals);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// Sorts v in place, so callers must not rely on its order afterwards, and interpolates linearly
// between neighbours. It needs a nonempty v, which eachWindow guarantees. Example: [1,2,3,4] at
// p=50 gives pos=1.5, lo=1, and 2+(3-2)*0.5=2.5.
double percentileOfValues(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    double pos = p / 100.0 * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    // At p=100, lo is the last index, so there is no upper neighbour to read.
    if (lo + 1 >= v.size()) return v[lo];
    return v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo));
}

// The product of the values present in each window. Overflow to infinity becomes null through
// eachWindow's finiteness check.
ConstantSP mprodFn(Call& c) {
    return eachWindow(c.args, c.name, 1, [](std::vector<double>& v) {
        double p = 1;
        for (double x : v) p *= x;
        return p;
    });
}
ConstantSP mmedFn(Call& c) {
    return eachWindow(c.args, c.name, 1, [](std::vector<double>& v) { return percentileOfValues(v, 50); });
}
// mpercentile(x, percent, window, [minPeriods])
ConstantSP mpercentileFn(Call& c) {
    requireNumeric(c[1], c.name, "The percentile");
    double p = c[1]->getDouble();
    // Written as a negated range test so that a NaN percent fails too. The window argument then
    // sits at index 2.
    if (!(p >= 0 && p <= 100)) c.fail("The percentile must be between 0 and 100");
    return eachWindow(c.args, c.name, 2, [p](std::vector<double>& v) { return percentileOfValues(v, p); });
}

ConstantSP mwsumFn(Call& c) { return movingPairs(c.args, c.name, WeightedStat{false}); }
ConstantSP mwavgFn(Call& c) { return movingPairs(c.args, c.name, WeightedStat{true}); }
ConstantSP mcovarFn(Call& c) { return movingPairs(c.args, c.name, PairStat{PairResult::Covar}); }
ConstantSP mcorrFn(Call& c) { return movingPairs(c.args, c.name, PairStat{PairResult::Corr}); }
// mbeta(y, x): the slope of y on x.
ConstantSP mbetaFn(Call& c) {
    // Swaps the first two arguments so movingPairs sees (x, y), as cumbeta does, then appends
    // window and minPeriods unchanged.
    Args xy{c[1], c[0]};
    xy.insert(xy.end(), c.args.begin() + 2, c.args.end());
    return movingPairs(xy, c.name, PairStat{PairResult::Beta});
}

// mfirst / mlast: the first and last element of each window (nulls included).
ConstantSP windowEnd(Args& a, bool first, const char* fn) {
    // Needs no numeric data, since it only picks rows by index. Nulls are returned as they stand
    // rather than skipped.
    const ConstantSP& x = a[0];
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    Window w = windowArgs(a, 1, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i)
        idx[i] = i + 1 < w.minPeriods ? -1 : (first ? std::max<INDEX>(0, i - w.size + 1) : i);
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}
ConstantSP mfirstFn(Call& c) { return windowEnd(c.args, true, c.name); }
ConstantSP mlastFn(Call& c) { return windowEnd(c.args, false, c.name); }

// cumrank(x, [ascending=true]): how many earlier values present sort before
// x[i] (0-based rank among the values so far); null for null.
ConstantSP cumrankFn(Heap*, Args& a) {
    // Ranks are counted with a Fenwick tree over the sorted distinct values. For each row,
    // countBefore(k) gives the earlier values strictly smaller, and countBefore(k+1) those no
    // greater. Equal earlier values never count. Example on [3,1,3,2]: ascending gives 0,0,1,1 and
    // descending gives 0,1,0,2.
    Doubles x(numericVector(a[0], "cumrank"), "cumrank");
    bool asc = a.size() < 2 || a[1]->getBool();
    INDEX n = x.size();
    std::vector<double> sorted;
    for (INDEX i = 0; i < n; ++i)
        if (!isNullDouble(x[i])) sorted.push_back(x[i]);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::vector<int> tree(sorted.size() + 1, 0);
    // Shifts to the tree's 1-based slots. Here i & (0-i) isolates the lowest set bit of the
    // unsigned index.
    auto addAt = [&](size_t i) { for (++i; i < tree.size(); i += i & (0 - i)) ++tree[i]; };
    // Sums slots 1..i, which are the compressed values 0..i-1.
    auto countBefore = [&](size_t i) { int c = 0; for (; i > 0; i -= i & (0 - i)) c += tree[i]; return c; };
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int total = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (isNullDouble(x[i])) {
            out[i] = INT_NULL;
            continue;
        }
        size_t k = std::lower_bound(sorted.begin(), sorted.end(), x[i]) - sorted.begin();
        int less = countBefore(k), notGreater = countBefore(k + 1);
        // For descending order, total minus the count not greater leaves the earlier values
        // strictly greater than x[i].
        out[i] = asc ? less : total - notGreater;
        addAt(k);
        ++total;
    }
    r->setNullFlag(true);
    return r;
}

// mrank(x, ascending, window): the rank of x[i] among the window's values present.
ConstantSP mrankFn(Heap*, Args& a) {
    // Always takes exactly w rows ending at i, with no minPeriods. Null rows count toward the
    // window but not toward any rank. The rank is the number of strictly smaller (ascending) or
    // larger (descending) values present, so ties share a rank.
    Doubles x(numericVector(a[0], "mrank"), "mrank");
    bool asc = a[1]->getBool() != 0;
    long long w = positiveInt(a[2], "mrank", "window");
    INDEX n = x.size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        if (i + 1 < w || isNullDouble(x[i])) {
            out[i] = INT_NULL;
            continue;
        }
        int rank = 0;
        for (INDEX j = i - static_cast<INDEX>(w) + 1; j <= i; ++j)
            if (!isNullDouble(x[j]) && (asc ? x[j] < x[i] : x[j] > x[i])) ++rank;
        out[i] = rank;
    }
    r->setNullFlag(true);
    return r;
}

// mimax / mimin(x, window): the position of the window's extreme counted from
// the window's start (the first of equal extremes).
template <bool MAX>
ConstantSP windowExtremePosition(Heap*, Args& a) {
    // Keeps a monotonic deque of candidate rows. Only strictly smaller values (or larger for
    // mimin) are popped, so an earlier equal value stays in front, unlike mimaxLast. Example with
    // w=3 on [5,1,5]: at i=2 the deque is [0,2], giving position 0.
    const char* fn = MAX ? "mimax" : "mimin";
    Doubles x(numericVector(a[0], fn), fn);
    long long w = positiveInt(a[1], fn, "window");
    INDEX n = x.size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(x[i])) {
            while (!q.empty() && (MAX ? x[q.back()] < x[i] : x[q.back()] > x[i])) q.pop_back();
            q.push_back(i);
        }
        // start is negative for the first w-1 rows. Those rows are null anyway, so the pops there
        // have no visible effect.
        INDEX start = i - static_cast<INDEX>(w) + 1;
        while (!q.empty() && q.front() < start) q.pop_front();
        out[i] = (i + 1 < w || q.empty()) ? INT_NULL : static_cast<int>(q.front() - start);
    }
    r->setNullFlag(true);
    return r;
}

// mmad(x, window): mean absolute deviation of each window's values present.
ConstantSP mmadFn(Heap*, Args& a) {
    // Two passes per window: first the mean of the present values, then the mean absolute distance
    // from it. Example on [1,null,3]: m=2 and d=2 over c=2, giving 1.
    Doubles x(numericVector(a[0], "mmad"), "mmad");
    long long w = positiveInt(a[1], "mmad", "window");
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) {
        // Every row starts null and is overwritten only when the window is full and holds a
        // present value.
        out[i] = DOUBLE_NULL;
        if (i + 1 < w) continue;
        double s = 0, c = 0;
        for (INDEX j = i - static_cast<INDEX>(w) + 1; j <= i; ++j)
            if (!isNullDouble(x[j])) s += x[j], c += 1;
        if (c == 0) continue;
        double m = s / c, d = 0;
        for (INDEX j = i - static_cast<INDEX>(w) + 1; j <= i; ++j)
            if (!isNullDouble(x[j])) d += std::fabs(x[j] - m);
        out[i] = d / c;
    }
    markDoubleNulls(r, out, n);
    return r;
}

}  // namespace

// The two numbers after the function are the accepted argument counts, for example 3 to 4 for
// mpercentile. Brace entries register functions that take Heap* and Args& directly.
const Family windowStatisticsFunctions{{
    fn<"cumvar", &cumvarFn>(1, 1, Kind::Series, "cumvar(X)"),
    fn<"cumvarp", &cumvarpFn>(1, 1, Kind::Series, "cumvarp(X)"),
    fn<"cumstd", &cumstdFn>(1, 1, Kind::Series, "cumstd(X)"),
    fn<"cumstdp", &cumstdpFn>(1, 1, Kind::Series, "cumstdp(X)"),
    fn<"cumsum2", &cumsum2Fn>(1, 1, Kind::Series, "cumsum2(X)"),
    fn<"cumsum3", &cumsum3Fn>(1, 1, Kind::Series, "cumsum3(X)"),
    fn<"cumsum4", &cumsum4Fn>(1, 1, Kind::Series, "cumsum4(X)"),
    fn<"cumwsum", &cumwsumFn>(2, 2, Kind::Series, "cumwsum(X, Y)"),
    fn<"cumwavg", &cumwavgFn>(2, 2, Kind::Series, "cumwavg(X, Y)"),
    fn<"cumcovar", &cumcovarFn>(2, 2, Kind::Series, "cumcovar(X, Y)"),
    fn<"cumcorr", &cumcorrFn>(2, 2, Kind::Series, "cumcorr(X, Y)"),
    fn<"cumbeta", &cumbetaFn>(2, 2, Kind::Series, "cumbeta(Y, X)"),
    fn<"cumnunique", &cumnuniqueFn>(1, 1, Kind::Series, "cumnunique(X)"),
    fn<"msum2", &msum2Fn>(2, 3, Kind::Series, "msum2(X, window, [minPeriods])"),
    fn<"mvarp", &mvarpFn>(2, 3, Kind::Series, "mvarp(X, window, [minPeriods])"),
    fn<"mstdp", &mstdpFn>(2, 3, Kind::Series, "mstdp(X, window, [minPeriods])"),
    fn<"mskew", &mskewFn>(2, 3, Kind::Series, "mskew(X, window, [minPeriods])"),
    fn<"mkurtosis", &mkurtosisFn>(2, 3, Kind::Series, "mkurtosis(X, window, [minPeriods])"),
    fn<"mprod", &mprodFn>(2, 3, Kind::Series, "mprod(X, window, [minPeriods])"),
    fn<"mmed", &mmedFn>(2, 3, Kind::Series, "mmed(X, window, [minPeriods])"),
    fn<"mpercentile", &mpercentileFn>(3, 4, Kind::Series, "mpercentile(X, percent, window, [minPeriods])"),
    fn<"mwsum", &mwsumFn>(3, 4, Kind::Series, "mwsum(X, Y, window, [minPeriods])"),
    fn<"mwavg", &mwavgFn>(3, 4, Kind::Series, "mwavg(X, Y, window, [minPeriods])"),
    fn<"mcovar", &mcovarFn>(3, 4, Kind::Series, "mcovar(X, Y, window, [minPeriods])"),
    fn<"mcorr", &mcorrFn>(3, 4, Kind::Series, "mcorr(X, Y, window, [minPeriods])"),
    fn<"mbeta", &mbetaFn>(3, 4, Kind::Series, "mbeta(Y, X, window, [minPeriods])"),
    fn<"mfirst", &mfirstFn>(2, 3, Kind::Series, "mfirst(X, window, [minPeriods])"),
    fn<"mlast", &mlastFn>(2, 3, Kind::Series, "mlast(X, window, [minPeriods])"),
    {"cumrank", &cumrankFn, 1, 2, Kind::Scalar},
    {"mrank", &mrankFn, 3, 3, Kind::Scalar},
    {"mimax", &windowExtremePosition<true>, 2, 2, Kind::Scalar},
    {"mimin", &windowExtremePosition<false>, 2, 2, Kind::Scalar},
    {"mmad", &mmadFn, 2, 2, Kind::Scalar},
}};

}  // namespace qrn::builtin
