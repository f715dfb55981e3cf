// Moving-window functions: a window covers the last `window` positions; its
// result is null while fewer than minPeriods positions (default: the window)
// have been seen or when the window holds no value, else the statistic of the
// values present.
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "Executors.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "MovingStats.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// The sum of the present values in each window is divided by their count.
ConstantSP mavgFn(Call& c) { return moving<AvgStat>(c); }
// Integral input keeps an exact LONG sum.
ConstantSP msumFn(Call& c) {
    // Integral input keeps an exact 128-bit sum, which is null wherever a window's sum does not
    // fit a LONG; any other input uses the compensated double sum.
    if (!c[0].isNull() && isIntegral(c[0])) return movingLong<LongSumStat>(c);
    return moving<SumStat>(c);
}
// VarStat{sample, root}: the sample variance divides by n - 1, and mstd takes its square root.
ConstantSP mvarFn(Call& c) { return moving(c, VarStat{true, false}); }
ConstantSP mstdFn(Call& c) { return moving(c, VarStat{true, true}); }

// A running count: each row adds 1 if it is present and, once past the first window, subtracts 1
// if the row leaving the window was present. An empty window gives 0, not null.
ConstantSP mcountFn(Call& c) {
    requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    const ConstantSP& x = c[0];
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int count = 0;
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        count += x->isNull(i) ? 0 : 1;
        // For example, with window 3 and x = [1, null, 2, 3], the counts are 1, 1, 2, 2, because i
        // = 3 drops x[0]; with the default minPeriods of 3 the output is null, null, 2, 2.
        if (i >= w.size) count -= x->isNull(i - w.size) ? 0 : 1;
        out[i] = i + 1 < w.minPeriods ? INT_NULL : count;
        nulls |= out[i] == INT_NULL;
    }
    // The null flag is set only when some INT_NULL was written.
    r->setNullFlag(nulls);
    return r;
}

// Monotonic queue of positions 0..n-1 whose keys are at(i); the extreme's
// position per window (-1: none) into idx.
template <bool MAX, class At>
void extremeSpan(const OrderKeys& k, Window w, INDEX n, At at, INDEX* idx) {
    // The deque holds positions of non-null keys in arrival order. Each new key pops the back
    // entries it is notWorse than, so the front stays the window's chosen extreme.
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!k.isNull(at(i))) {
            while (!q.empty() && k.notWorse<MAX>(at(i), at(q.back()))) q.pop_back();
            q.push_back(i);
        }
        while (!q.empty() && q.front() <= i - w.size) q.pop_front();
        // -1 marks no result: fewer than minPeriods rows seen, or no non-null key in the window.
        idx[i] = (i + 1 < w.minPeriods || q.empty()) ? -1 : q.front();
    }
}

// The result keeps the input's type.
template <bool MAX>
ConstantSP movingExtreme(Call& c) {
    const char* fn = c.name;
    requireSeries(c[0], fn);
    Window w = windowArgs(c.args, 1, fn);
    const ConstantSP& x = c[0];
    OrderKeys k(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    // With the identity mapping, positions index x directly, and gathering from x keeps the
    // input's type.
    extremeSpan<MAX>(k, w, n, [](INDEX i) { return i; }, idx.data());
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

template <bool MAX>
ConstantSP movingExtremeGroups(Call& c, const GroupRows& g) {
    requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    OrderKeys k(c[0], c.name);
    // For each group, the callback runs the queue over its len rows, mapping local index i to row
    // g.rows[from + i], so windows never cross group boundaries.
    std::vector<INDEX> at = positionsByGroup(g, [&](INDEX from, INDEX len, INDEX* local) {
        extremeSpan<MAX>(k, w, len, [&](INDEX i) { return g.rows[from + i]; }, local);
    });
    return gatherPositions(c[0], at);
}

// The same sliding count as mcountFn, restarted within each group over the rows in g.rows order.
ConstantSP mcountGroups(Call& c, const GroupRows& g) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    INDEX n = static_cast<INDEX>(g.rows.size());
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::vector<char> present(n);
    // Presence is stored as 0 or 1 chars, so the count can add and subtract them directly.
    for (INDEX k = 0; k < n; ++k) present[k] = !x->isNull(g.rows[k]);
    // Each group's lambda reports whether it wrote a null, and eachGroup's combined answer sets
    // the result's null flag.
    r->setNullFlag(eachGroup(g, present.data(), out, [&](const char* p, INDEX len, int* o) {
        int count = 0;
        bool nulls = false;
        for (INDEX i = 0; i < len; ++i) {
            count += p[i];
            if (i >= w.size) count -= p[i - w.size];
            o[i] = i + 1 < w.minPeriods ? INT_NULL : count;
            nulls |= o[i] == INT_NULL;
        }
        return nulls;
    }));
    return r;
}

ConstantSP mavgGroups(Call& c, const GroupRows& g) { return movingGroups<AvgStat>(c, g); }
template <bool AVERAGE>
ConstantSP mwsumGroups(Call& c, const GroupRows& g) {
    return movingPairsGroups(c.args, c.name, g, WeightedStat{AVERAGE});
}
template <PairResult WHAT>
ConstantSP mpairGroups(Call& c, const GroupRows& g) { return movingPairsGroups(c.args, c.name, g, PairStat{WHAT}); }
// mbeta(y, x): the slope of y on x.
ConstantSP mbetaGroups(Call& c, const GroupRows& g) {
    // PairStat's beta divides the co-moment by the variance of its first series, so X (c[1]) goes
    // first and Y second; the window and minPeriods arguments follow unchanged.
    Args xy{c[1], c[0]};
    xy.insert(xy.end(), c.args.begin() + 2, c.args.end());
    return movingPairsGroups(xy, c.name, g, PairStat{PairResult::Beta});
}
ConstantSP msumGroups(Call& c, const GroupRows& g) {
    // Chosen as in msumFn: an exact LONG sum for integral input, otherwise a compensated double
    // sum.
    if (!c[0].isNull() && isIntegral(c[0])) return movingLongGroups<LongSumStat>(c, g);
    return movingGroups<SumStat>(c, g);
}
template <bool SAMPLE, bool ROOT>
ConstantSP mvarGroups(Call& c, const GroupRows& g) { return movingGroups(c, g, VarStat{SAMPLE, ROOT}); }
ConstantSP msum2Groups(Call& c, const GroupRows& g) { return movingGroups<SquareSumStat>(c, g); }
template <bool KURTOSIS>
ConstantSP mshapeGroups(Call& c, const GroupRows& g) { return movingGroups(c, g, ShapeStat{KURTOSIS}); }


ConstantSP msum2Fn(Call& c) { return moving<SquareSumStat>(c); }
ConstantSP mvarpFn(Call& c) { return moving(c, VarStat{false, false}); }
ConstantSP mstdpFn(Call& c) { return moving(c, VarStat{false, true}); }
// Population skewness and kurtosis (not excess).
ConstantSP mskewFn(Call& c) { return moving(c, ShapeStat{false}); }
// These are population moments, and kurtosis is not excess kurtosis, so a normal sample tends
// towards 3 rather than 0.
ConstantSP mkurtosisFn(Call& c) { return moving(c, ShapeStat{true}); }

// Statistics of each window's values present, computed from scratch (for
// order statistics and products).
template <class R>
ConstantSP eachWindow(Args& a, const char* fn, size_t windowAt, R result) {
    // Each window's present values are gathered again at every row, costing O(window) per row;
    // windowAt gives the argument position of the window size.
    Doubles in(numericSeries(a[0], fn), fn);
    Window w = windowArgs(a, windowAt, fn);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    std::vector<double> vals;
    for (INDEX i = 0; i < n; ++i) {
        vals.clear();
        for (INDEX j = std::max<INDEX>(0, i - w.size + 1); j <= i; ++j)
            if (!isNullDouble(in[j])) vals.push_back(in[j]);
        // A row before minPeriods, or an all-null window, gives NaN; any non-finite result, such
        // as an overflowed product, is then stored as DOUBLE_NULL.
        double y = (i + 1 < w.minPeriods || vals.empty()) ? NAN : result(vals);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// Sorts v in place, so v is scratch, and interpolates linearly between neighbouring ranks; v must
// not be empty. For example, v = {1, 2, 3, 4} with p = 50 gives pos 1.5 and lo 1, so 2 + (3 - 2) *
// 0.5 = 2.5; p = 100 gives lo 3, returned directly.
double percentileOfValues(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    double pos = p / 100.0 * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    if (lo + 1 >= v.size()) return v[lo];
    return v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo));
}

ConstantSP mprodFn(Call& c) {
    return eachWindow(c.args, c.name, 1, [](std::vector<double>& v) {
        // The product of the window's present values; an empty window never reaches here.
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
    // The negated range test also refuses NaN.
    if (!(p >= 0 && p <= 100)) c.fail("The percentile must be between 0 and 100");
    // The percent occupies argument 1, so the window is argument 2.
    return eachWindow(c.args, c.name, 2, [p](std::vector<double>& v) { return percentileOfValues(v, p); });
}

ConstantSP mwsumFn(Call& c) { return movingPairs(c.args, c.name, WeightedStat{false}); }
ConstantSP mwavgFn(Call& c) { return movingPairs(c.args, c.name, WeightedStat{true}); }
ConstantSP mcovarFn(Call& c) { return movingPairs(c.args, c.name, PairStat{PairResult::Covar}); }
ConstantSP mcorrFn(Call& c) { return movingPairs(c.args, c.name, PairStat{PairResult::Corr}); }
// mbeta(y, x): the slope of y on x.
ConstantSP mbetaFn(Call& c) {
    Args xy{c[1], c[0]};
    xy.insert(xy.end(), c.args.begin() + 2, c.args.end());
    // As in mbetaGroups, X is placed first so that the slope is of Y on X.
    return movingPairs(xy, c.name, PairStat{PairResult::Beta});
}

// mfirst / mlast: the first and last element of each window (nulls included).
ConstantSP windowEnd(Args& a, bool first, const char* fn) {
    const ConstantSP& x = a[0];
    // Accepts vectors and pairs, and nulls are kept as elements; no numeric conversion is made.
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

// mrank(x, ascending, window): the rank of x[i] among the window's values present.
ConstantSP mrankFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    // mrank takes no minPeriods argument: a row is null until a full window has been seen, and
    // also when x[i] itself is null.
    Doubles x(numericVector(a[0], fn), fn);
    bool asc = a[1]->getBool() != 0;
    long long w = positiveInt(a[2], fn, "window");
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
    // The flag is set unconditionally, even when no null was written.
    r->setNullFlag(true);
    return r;
}

// mimax / mimin(x, window): the position of the window's extreme counted from
// the window's start (the first of equal extremes).
template <bool MAX>
ConstantSP windowExtremePosition(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    Doubles x(numericVector(a[0], fn), fn);
    INDEX n = x.size();
    // A window longer than x answers nulls alone; clamped so that a window's start stays an INDEX.
    long long w = std::min<long long>(positiveInt(a[1], fn, "window"), static_cast<long long>(n) + 1);
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(x[i])) {
            while (!q.empty() && (MAX ? x[q.back()] < x[i] : x[q.back()] > x[i])) q.pop_back();
            q.push_back(i);
        }
        // start can be negative in the first rows, but those rows still have i + 1 < w and come
        // out null.
        INDEX start = i - static_cast<INDEX>(w) + 1;
        while (!q.empty() && q.front() < start) q.pop_front();
        // For example, mimax with w = 3 and x = [1, 4, 2, 4]: at i = 3 the queue is [1, 3] and
        // start = 1, so the result is 0.
        out[i] = (i + 1 < w || q.empty()) ? INT_NULL : static_cast<int>(q.front() - start);
    }
    r->setNullFlag(true);
    return r;
}

// mmad(x, window): mean absolute deviation of each window's values present.
ConstantSP mmadFn(Call& c) {
    // Two passes per window: the mean of the present values, then the mean of their absolute
    // deviations from it. A row is null until a full window has been seen, and also when its
    // window has no present value.
    Args& a = c.args;
    const char* fn = c.name;
    Doubles x(numericVector(a[0], fn), fn);
    long long w = positiveInt(a[1], fn, "window");
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) {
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

// Each entry gives the minimum and maximum argument counts. Functions with overGroups also run per
// group with windows restarting in each group; the rest have no grouped form.
const Family movingWindows{{
    fn<"mavg", &mavgFn>(2, 3, Kind::Series, "mavg(X, window, [minPeriods])",
        "Moving average of X over windows of the last `window` rows.").overGroups(&mavgGroups),
    fn<"msum", &msumFn>(2, 3, Kind::Series, "msum(X, window, [minPeriods])",
        "Moving sum of X over windows of the last `window` rows.").overGroups(&msumGroups),
    fn<"mvar", &mvarFn>(2, 3, Kind::Series, "mvar(X, window, [minPeriods])",
        "Moving sample variance of X over windows of the last `window` rows.").overGroups(&mvarGroups<true, false>),
    fn<"mstd", &mstdFn>(2, 3, Kind::Series, "mstd(X, window, [minPeriods])",
        "Moving sample standard deviation of X "
        "over windows of the last `window` rows.").overGroups(&mvarGroups<true, true>),
    fn<"mcount", &mcountFn>(2, 3, Kind::Series, "mcount(X, window, [minPeriods])",
        "Moving count of the non-null values of X over windows of the last `window` rows.").overGroups(&mcountGroups),
    fn<"mmax", &movingExtreme<true>>(2, 3, Kind::Series, "mmax(X, window, [minPeriods])",
        "Moving maximum of X over windows of the last `window` rows.")
        .overGroups(&movingExtremeGroups<true>),
    fn<"mmin", &movingExtreme<false>>(2, 3, Kind::Series, "mmin(X, window, [minPeriods])",
        "Moving minimum of X over windows of the last `window` rows.")
        .overGroups(&movingExtremeGroups<false>),
    fn<"msum2", &msum2Fn>(2, 3, Kind::Series, "msum2(X, window, [minPeriods])",
        "Moving sum of squares of X over windows of the last `window` rows.").overGroups(&msum2Groups),
    fn<"mvarp", &mvarpFn>(2, 3, Kind::Series, "mvarp(X, window, [minPeriods])",
        "Moving population variance of X over "
        "windows of the last `window` rows.").overGroups(&mvarGroups<false, false>),
    fn<"mstdp", &mstdpFn>(2, 3, Kind::Series, "mstdp(X, window, [minPeriods])",
        "Moving population standard deviation of X "
        "over windows of the last `window` rows.").overGroups(&mvarGroups<false, true>),
    fn<"mskew", &mskewFn>(2, 3, Kind::Series, "mskew(X, window, [minPeriods])",
        "Moving skewness of X over windows of the last `window` rows.").overGroups(&mshapeGroups<false>),
    fn<"mkurtosis", &mkurtosisFn>(2, 3, Kind::Series, "mkurtosis(X, window, [minPeriods])",
        "Moving kurtosis of X over windows of the last `window` rows.")
        .overGroups(&mshapeGroups<true>),
    fn<"mprod", &mprodFn>(2, 3, Kind::Series, "mprod(X, window, [minPeriods])",
        "Moving product of X over windows of the last `window` rows."),
    fn<"mmed", &mmedFn>(2, 3, Kind::Series, "mmed(X, window, [minPeriods])",
        "Moving median of X over windows of the last `window` rows."),
    fn<"mpercentile", &mpercentileFn>(3, 4, Kind::Series, "mpercentile(X, percent, window, [minPeriods])",
        "Moving percentile (0 to 100) of X over windows of the last `window` rows."),
    fn<"mwsum", &mwsumFn>(3, 4, Kind::Series, "mwsum(X, Y, window, [minPeriods])",
        "Moving sum of X weighted by Y over windows of the last `window` rows.").overGroups(&mwsumGroups<false>),
    fn<"mwavg", &mwavgFn>(3, 4, Kind::Series, "mwavg(X, Y, window, [minPeriods])",
        "Moving average of X weighted by Y over windows of the last `window` rows.").overGroups(&mwsumGroups<true>),
    fn<"mcovar", &mcovarFn>(3, 4, Kind::Series, "mcovar(X, Y, window, [minPeriods])",
        "Moving sample covariance of X and Y over windows of the last `window` rows.")
        .overGroups(&mpairGroups<PairResult::Covar>),
    fn<"mcorr", &mcorrFn>(3, 4, Kind::Series, "mcorr(X, Y, window, [minPeriods])",
        "Moving correlation of X and Y over windows of the last `window` rows.")
        .overGroups(&mpairGroups<PairResult::Corr>),
    fn<"mbeta", &mbetaFn>(3, 4, Kind::Series, "mbeta(Y, X, window, [minPeriods])",
        "Moving slope of the regression of Y on X over windows of the last `window` rows.").overGroups(&mbetaGroups),
    fn<"mfirst", &mfirstFn>(2, 3, Kind::Series, "mfirst(X, window, [minPeriods])",
        "The first value of each window of the last `window` rows."),
    fn<"mlast", &mlastFn>(2, 3, Kind::Series, "mlast(X, window, [minPeriods])",
        "The last value of each window of the last `window` rows."),
    fn<"mrank", &mrankFn>(3, 3, Kind::Scalar, "mrank(X, ascending, window)",
        "The rank of each value among the present values of its window of the last `window` rows."),
    fn<"mimax", &windowExtremePosition<true>>(2, 2, Kind::Scalar, "mimax(X, window)",
        "Position of the maximum within each window of the last `window` rows, counted from the window's start."),
    fn<"mimin", &windowExtremePosition<false>>(2, 2, Kind::Scalar, "mimin(X, window)",
        "Position of the minimum within each window of the last `window` rows, counted from the window's start."),
    fn<"mmad", &mmadFn>(2, 2, Kind::Scalar, "mmad(X, window)",
        "Moving mean absolute deviation of X over windows of the last `window` rows."),
}};

}  // namespace qrn::builtin
