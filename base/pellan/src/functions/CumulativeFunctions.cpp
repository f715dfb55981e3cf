// Cumulative functions: the statistic of every prefix, one output per input
// element. Nulls are skipped: a null position shows the running value so far,
// null before the first value.
#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <queue>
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

// stepSpan seeds the state with first() at the first present value and folds later ones with
// next(). Each output is result(state, count), or null before any value. For example, AvgStep on
// [null, 2, null, 4] gives null, 2, 2, 3. The return value tells whether any output is null.
template <class Step>
bool stepSpan(Step step, const double* in, INDEX n, double* out) {
    double state = 0, cnt = 0;
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        double v = in[i];
        if (!isNullDouble(v)) {
            cnt += 1;
            state = cnt == 1 ? step.first(v) : step.next(state, v);
        }
        // A null input repeats the previous output, because neither state nor cnt changes.
        out[i] = cnt == 0 ? DOUBLE_NULL : step.result(state, cnt);
        nulls |= out[i] == DOUBLE_NULL;
    }
    return nulls;
}

template <class Step>
ConstantSP cumulativeDouble(const ConstantSP& x, const char* fn, Step step) {
    requireSeries(x, fn);
    requireNumeric(x, fn);
    Doubles in(x, fn);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    // The any-null answer of stepSpan is not used here; markDoubleNulls rescans the output
    // instead.
    stepSpan(step, in.data(), in.size(), out);
    markDoubleNulls(r, out, in.size());
    return r;
}

template <class Step>
ConstantSP cumulativeDoubleGroups(Call& c, const GroupRows& g, Step step) {
    requireSeries(c[0], c.name);
    requireNumeric(c[0], c.name);
    double* out;
    // The output has one slot per grouped row, laid out group by group in the order of g.rows.
    VectorSP r = freshDoubles(static_cast<INDEX>(g.rows.size()), out);
    // in place: the span reads each element before writing it
    doublesInto(c[0], g, c.name, out);
    // Each group's slice restarts the state at zero. The any-null answers of the groups decide the
    // null flag.
    r->setNullFlag(eachGroup(g, out, out, [&](const double* p, INDEX n, double* o) { return stepSpan(step, p, n, o); }));
    return r;
}

// The step types must provide first, next and result. AvgStep keeps a running sum and divides by
// the count only when reporting.
struct SumStep {
    double first(double v) const { return v; }
    double next(double s, double v) const { return s + v; }
    double result(double s, double) const { return s; }
};
struct ProdStep {
    double first(double v) const { return v; }
    double next(double s, double v) const { return s * v; }
    double result(double s, double) const { return s; }
};
struct AvgStep {
    double first(double v) const { return v; }
    double next(double s, double v) const { return s + v; }
    double result(double s, double n) const { return s / n; }
};

ConstantSP cumsumFn(Call& c) {
    const ConstantSP& x = c[0];
    // Integral input takes the long path; every other input uses the double SumStep.
    if (isIntegral(x)) return cumulativeLong<LongRunningSumStat>(x, c.name);
    return cumulativeDouble(x, c.name, SumStep());
}

ConstantSP cumprodFn(Call& c) { return cumulativeDouble(c[0], c.name, ProdStep()); }
ConstantSP cumavgFn(Call& c) { return cumulativeDouble(c[0], c.name, AvgStep()); }

ConstantSP cumsumGroups(Call& c, const GroupRows& g) {
    if (isIntegral(c[0])) return cumulativeLongGroups<LongRunningSumStat>(c, g);
    return cumulativeDoubleGroups(c, g, SumStep());
}
ConstantSP cumprodGroups(Call& c, const GroupRows& g) { return cumulativeDoubleGroups(c, g, ProdStep()); }
ConstantSP cumavgGroups(Call& c, const GroupRows& g) { return cumulativeDoubleGroups(c, g, AvgStep()); }

ConstantSP cumcountGroups(Call& c, const GroupRows& g) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    INDEX n = static_cast<INDEX>(g.rows.size());
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    for (INDEX j = 0; j < g.groups(); ++j) {
        int count = 0;
        // offsets[j]..offsets[j+1] is group j's slice. out[k] receives the count after the update,
        // so it counts present values including this one.
        for (INDEX k = g.offsets[j]; k < g.offsets[j + 1]; ++k) out[k] = count += x->isNull(g.rows[k]) ? 0 : 1;
    }
    return r;
}

template <bool MAX>
ConstantSP cumExtremeGroups(Call& c, const GroupRows& g) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    OrderKeys k(x, c.name);
    // local receives, for each position, the in-group index of the extreme so far. It is -1 until
    // the group's first present value.
    std::vector<INDEX> at = positionsByGroup(g, [&](INDEX from, INDEX len, INDEX* local) {
        INDEX best = -1;
        for (INDEX i = 0; i < len; ++i) {
            INDEX row = g.rows[from + i];
            if (!k.isNull(row) && (best < 0 || k.better<MAX>(row, g.rows[from + best]))) best = i;
            local[i] = best;
        }
    });
    return gatherPositions(x, at);
}

template <bool SAMPLE, bool ROOT>
ConstantSP cumvarGroups(Call& c, const GroupRows& g) { return cumulativeGroups(c, g, VarStat{SAMPLE, ROOT}); }
template <PairResult WHAT>
ConstantSP cumpairGroups(Call& c, const GroupRows& g) {
    // cumbeta(y, x): the slope of y on x
    if (WHAT == PairResult::Beta) return cumulativePairsGroups(c[1], c[0], c.name, g, PairStat{WHAT});
    return cumulativePairsGroups(c[0], c[1], c.name, g, PairStat{WHAT});
}

ConstantSP cumcountFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int count = 0;
    for (INDEX i = 0; i < n; ++i) out[i] = count += x->isNull(i) ? 0 : 1;
    return r;
}

template <bool MAX>
ConstantSP cumExtreme(Call& c) {
    const char* fn = c.name;
    const ConstantSP& x = requireSeries(c[0], fn);
    OrderKeys k(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    INDEX best = -1;
    for (INDEX i = 0; i < n; ++i) {
        // idx[i] is the position of the running extreme, or -1 while nothing is present. The
        // output is gathered from x's own elements at those positions.
        if (!k.isNull(i) && (best < 0 || k.better<MAX>(i, best))) best = i;
        idx[i] = best;
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}


// Running power sums of the values present; result(n, s1, s2, s3, s4).
template <class R>
ConstantSP runningMoments(const ConstantSP& x, const char* fn, R result) {
    // Power sums grow only on present values. A non-finite result, such as one divided by a zero
    // count, is written as null.
    Doubles in(numericSeries(x, fn), fn);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double c = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (INDEX i = 0; i < n; ++i) {
        double v = in[i];
        if (!isNullDouble(v)) c += 1, s1 += v, s2 += v * v, s3 += v * v * v, s4 += v * v * v * v;
        double y = c == 0 ? NAN : result(c, s1, s2, s3, s4);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// The two VarStat flags select sample versus population and variance versus its square root.
ConstantSP cumvarFn(Call& c) { return cumulative(c[0], c.name, VarStat{true, false}); }
ConstantSP cumvarpFn(Call& c) { return cumulative(c[0], c.name, VarStat{false, false}); }
ConstantSP cumstdFn(Call& c) { return cumulative(c[0], c.name, VarStat{true, true}); }
ConstantSP cumstdpFn(Call& c) { return cumulative(c[0], c.name, VarStat{false, true}); }
ConstantSP cumsum2Fn(Call& c) {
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
    Doubles x(numericSeries(a[0], fn), fn), y(numericSeries(a[1], fn), fn);
    if (x.size() != y.size()) fail(fn, "The vectors must have the same length");
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double c = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    for (INDEX i = 0; i < n; ++i) {
        // A pair is counted only when both x and y are present; a null on either side leaves every
        // sum unchanged.
        if (!isNullDouble(x[i]) && !isNullDouble(y[i]))
            c += 1, sx += x[i], sy += y[i], sxx += x[i] * x[i], syy += y[i] * y[i], sxy += x[i] * y[i];
        double v = c == 0 ? NAN : result(c, sx, sy, sxx, syy, sxy);
        out[i] = std::isfinite(v) ? v : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

ConstantSP cumwsumFn(Call& c) {
    // cumwsum is the running sum of x*y over the pairs counted so far.
    return runningPairs(c.args, c.name, [](double, double, double, double, double, double sxy) { return sxy; });
}
ConstantSP cumwavgFn(Call& c) {
    // This is sum(x*y)/sum(y). For x=[1,3] and y=[1,3] it gives 1, then 10/4 = 2.5. A zero weight
    // sum gives NaN and so null.
    return runningPairs(c.args, c.name, [](double, double, double sy, double, double, double sxy) { return sy == 0 ? NAN : sxy / sy; });
}
ConstantSP cumcovarFn(Call& c) { return cumulativePairs(c[0], c[1], c.name, PairStat{PairResult::Covar}); }
ConstantSP cumcorrFn(Call& c) { return cumulativePairs(c[0], c[1], c.name, PairStat{PairResult::Corr}); }
// cumbeta(y, x): the slope of y on x.
ConstantSP cumbetaFn(Call& c) { return cumulativePairs(c[1], c[0], c.name, PairStat{PairResult::Beta}); }

// cumnunique: distinct non-null values so far.
ConstantSP cumnuniqueFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !(x->isVector() || x->isPair())) c.fail("The argument must be a vector");
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::vector<INDEX> group, first;
    // groupNumbers gives each element a group id, one per distinct value. A void vector has no
    // groups, so every output stays 0.
    INDEX groups = x->getType() == DT_VOID ? 0 : groupNumbers(x, group, first);
    std::vector<char> seen(groups, 0);
    int count = 0;
    for (INDEX i = 0; i < n; ++i) {
        // A group is counted the first time it is seen, unless its value is null or NaN. The null
        // group is marked seen but never counted, so [1, null, 1, 2] gives 1, 1, 1, 2.
        if (groups && !seen[group[i]]) {
            seen[group[i]] = 1;
            count += isNullOrNaN(x, i) ? 0 : 1;
        }
        out[i] = count;
    }
    return r;
}

// cumrank(x, [ascending=true]): how many earlier values present sort before
// x[i] (0-based rank among the values so far); null for null.
ConstantSP cumrankFn(Call& c) {
    Args& a = c.args;
    const char* fn = c.name;
    Doubles x(numericVector(a[0], fn), fn);
    bool asc = a.size() < 2 || a[1]->getBool();
    INDEX n = x.size();
    std::vector<double> sorted;
    for (INDEX i = 0; i < n; ++i)
        if (!isNullDouble(x[i])) sorted.push_back(x[i]);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // A Fenwick tree over the distinct sorted values counts how many of each have been seen so
    // far. Slot 0 is unused.
    std::vector<int> tree(sorted.size() + 1, 0);
    // i & (0 - i) is the lowest set bit of the unsigned index, which is how the Fenwick tree moves
    // between slots.
    auto addAt = [&](size_t i) { for (++i; i < tree.size(); i += i & (0 - i)) ++tree[i]; };
    // countBefore(i) gives how many earlier values fall among the first i distinct values.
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
        // Ascending rank counts earlier values strictly below x[i]. Descending rank counts earlier
        // values strictly above it, which is total minus those not greater. For [3,1,3,2],
        // ascending gives 0, 0, 1, 1.
        out[i] = asc ? less : total - notGreater;
        addAt(k);
        ++total;
    }
    r->setNullFlag(true);
    return r;
}

ConstantSP cummddFn(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    // ratio defaults to true when the flag is absent.
    bool ratio = c.size() < 2 || c[1]->getBool();
    Doubles in(c[0], c.name);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    double peak = 0, worst = 0;
    bool any = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (!isNullDouble(v)) {
            // peak is the largest present value so far, and worst never decreases from 0. For [10,
            // 8, 12, 9] as ratios this gives 0, 0.2, 0.2, 0.25; a peak of 0 counts as no drawdown.
            if (!any || v > peak) peak = v;
            any = true;
            worst = std::max(worst, ratio ? (peak == 0 ? 0 : (peak - v) / peak) : peak - v);
        }
        out[i] = any ? worst : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, in.size());
    return r;
}

// cumPositiveStreak: the sum of the current run of positive values (0 otherwise).
ConstantSP cumPositiveStreakFn(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    Doubles in(c[0], c.name);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    double run = 0;
    for (INDEX i = 0; i < in.size(); ++i) {
        // A null or a non-positive value resets the run to 0, so [1, 2, -1, 3] gives 1, 3, 0, 3.
        // No output is ever null.
        run = !isNullDouble(in[i]) && in[i] > 0 ? run + in[i] : 0;
        out[i] = run;
    }
    return r;
}
// cumfirstNot: the first value present so far.
ConstantSP cumfirstNotFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    std::vector<INDEX> idx(x->size());
    INDEX first = -1;
    for (INDEX i = 0; i < x->size(); ++i) {
        // Once found, the first present position is used for every later element. Before it, -1 is
        // used.
        if (first < 0 && !x->isNull(i)) first = i;
        idx[i] = first;
    }
    return gatherPositions(x, idx);
}
// Carrying the last present value forward is done by delegating to the ffill builtin.
ConstantSP cumlastNotFn(Call& c) { return callBuiltin(c.heap, "ffill", {requireSeries(c[0], c.name)}); }


// cummed: the running median, with a max-heap below and a min-heap above.
ConstantSP cummedFn(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    Doubles in(c[0], c.name);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    std::priority_queue<double> low;
    std::priority_queue<double, std::vector<double>, std::greater<double>> high;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (!isNullDouble(v)) {
            // low holds the smaller half, and its size equals high's or exceeds it by one. For [5,
            // 1, 3] the outputs are 5, 3 (the mean of 1 and 5), and 3.
            if (low.empty() || v <= low.top()) low.push(v); else high.push(v);
            if (low.size() > high.size() + 1) high.push(low.top()), low.pop();
            else if (high.size() > low.size()) low.push(high.top()), high.pop();
        }
        // Nulls do not touch the heaps, so a null position repeats the current median. It is null
        // before the first value.
        if (low.empty()) out[i] = DOUBLE_NULL;
        else out[i] = low.size() > high.size() ? low.top() : (low.top() + high.top()) / 2;
    }
    markDoubleNulls(r, out, in.size());
    return r;
}

}  // namespace

const Family cumulativeFunctions{{
    fn<"cumsum", &cumsumFn>(1, 1, Kind::Series, "cumsum(X)",
        "Cumulative sum of X.").overGroups(&cumsumGroups),
    fn<"cumprod", &cumprodFn>(1, 1, Kind::Series, "cumprod(X)",
        "Cumulative product of X.").overGroups(&cumprodGroups),
    fn<"cumavg", &cumavgFn>(1, 1, Kind::Series, "cumavg(X)",
        "Cumulative average of X.").overGroups(&cumavgGroups),
    fn<"cumcount", &cumcountFn>(1, 1, Kind::Series, "cumcount(X)",
        "Cumulative count of the non-null values of X.").overGroups(&cumcountGroups),
    fn<"cummax", &cumExtreme<true>>(1, 1, Kind::Series, "cummax(X)",
        "Cumulative maximum of X.").overGroups(&cumExtremeGroups<true>),
    fn<"cummin", &cumExtreme<false>>(1, 1, Kind::Series, "cummin(X)",
        "Cumulative minimum of X.").overGroups(&cumExtremeGroups<false>),
    fn<"cumvar", &cumvarFn>(1, 1, Kind::Series, "cumvar(X)",
        "Cumulative sample variance of X.").overGroups(&cumvarGroups<true, false>),
    fn<"cumvarp", &cumvarpFn>(1, 1, Kind::Series, "cumvarp(X)",
        "Cumulative population variance of X.").overGroups(&cumvarGroups<false, false>),
    fn<"cumstd", &cumstdFn>(1, 1, Kind::Series, "cumstd(X)",
        "Cumulative sample standard deviation of X.").overGroups(&cumvarGroups<true, true>),
    fn<"cumstdp", &cumstdpFn>(1, 1, Kind::Series, "cumstdp(X)",
        "Cumulative population standard deviation of X.").overGroups(&cumvarGroups<false, true>),
    fn<"cumsum2", &cumsum2Fn>(1, 1, Kind::Series, "cumsum2(X)",
        "Cumulative sum of squares of X."),
    fn<"cumsum3", &cumsum3Fn>(1, 1, Kind::Series, "cumsum3(X)",
        "Cumulative sum of cubes of X."),
    fn<"cumsum4", &cumsum4Fn>(1, 1, Kind::Series, "cumsum4(X)",
        "Cumulative sum of fourth powers of X."),
    fn<"cumwsum", &cumwsumFn>(2, 2, Kind::Series, "cumwsum(X, Y)",
        "Cumulative sum of X weighted by Y."),
    fn<"cumwavg", &cumwavgFn>(2, 2, Kind::Series, "cumwavg(X, Y)",
        "Cumulative average of X weighted by Y."),
    fn<"cumcovar", &cumcovarFn>(2, 2, Kind::Series, "cumcovar(X, Y)",
        "Cumulative sample covariance of X and Y.").overGroups(&cumpairGroups<PairResult::Covar>),
    fn<"cumcorr", &cumcorrFn>(2, 2, Kind::Series, "cumcorr(X, Y)",
        "Cumulative correlation of X and Y.").overGroups(&cumpairGroups<PairResult::Corr>),
    fn<"cumbeta", &cumbetaFn>(2, 2, Kind::Series, "cumbeta(Y, X)",
        "Cumulative slope of the regression of Y on X.").overGroups(&cumpairGroups<PairResult::Beta>),
    fn<"cumnunique", &cumnuniqueFn>(1, 1, Kind::Series, "cumnunique(X)",
        "Cumulative count of the distinct non-null values of X."),
    fn<"cumrank", &cumrankFn>(1, 2, Kind::Scalar, "cumrank(X, [ascending])",
        "The rank of each value among the values so far (0-based; null for null)."),
    fn<"cummdd", &cummddFn>(1, 2, Kind::Series, "cummdd(X, [ratio=true])",
        "Cumulative maximum drawdown of X: as a ratio of the peak (default) or as a difference."),
    fn<"cumPositiveStreak", &cumPositiveStreakFn>(1, 1, Kind::Series, "cumPositiveStreak(X)",
        "The sum of the current run of positive values of X (0 outside a run)."),
    fn<"cumfirstNot", &cumfirstNotFn>(1, 1, Kind::Series, "cumfirstNot(X)",
        "The first non-null value of X so far."),
    fn<"cumlastNot", &cumlastNotFn>(1, 1, Kind::Series, "cumlastNot(X)",
        "The last non-null value of X so far."),
    fn<"cummed", &cummedFn>(1, 1, Kind::Series, "cummed(X)",
        "Cumulative median of X."),
}};

}  // namespace qrn::builtin
