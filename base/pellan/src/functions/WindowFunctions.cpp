// Cumulative and moving functions: one output per input element.
//
// Nulls: cumulative functions skip them (a null position shows the running
// value so far, null before the first value). A moving window covers the last
// `window` positions; its result is null while fewer than minPeriods positions
// (default: the window) have been seen or when the window holds no value, else
// the statistic of the values present.
#include <cmath>
#include <deque>

#include "Executors.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "MovingStats.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// x shifted by k positions (positive k: toward the end; prev is k = 1).
ConstantSP shift(const ConstantSP& x, long long k, const char* fn) {
    // A scalar has no neighbours: a shift of zero answers it unchanged, and any other shift
    // answers a null of its own type, or the generic null when no typed null can be made.
    if (x->isScalar()) {
        if (k == 0) return x;
        ConstantSP n = Util::createNullConstant(x->getType(), x->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    requireSeries(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    // Position i takes element i - k, or -1 (null) where that falls outside the vector. With n =
    // 4, k = 1 gives {-1, 0, 1, 2} and k = -1 gives {1, 2, 3, -1}.
    for (INDEX i = 0; i < n; ++i) {
        // i - k is a long long, so a large steps value from move cannot wrap the index.
        long long j = i - k;
        idx[i] = (j < 0 || j >= n) ? -1 : static_cast<INDEX>(j);
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

ConstantSP prevFn(Call& c) { return shift(c[0], 1, c.name); }
ConstantSP nextFn(Call& c) { return shift(c[0], -1, c.name); }
ConstantSP moveFn(Call& c) { return shift(c[0], requireInteger(c[1], c.name, "steps"), c.name); }

ConstantSP deltasFn(Call& c) {
    requireSeries(c[0], c.name);
    // Each element is paired with the one before it; the first is paired with the null that shift
    // puts at position 0.
    return OperatorImp::sub(c.heap, c[0], shift(c[0], 1, c.name));
}

ConstantSP ratiosFn(Call& c) {
    requireSeries(c[0], c.name);
    return OperatorImp::ratio(c.heap, c[0], shift(c[0], 1, c.name));
}

ConstantSP percentChangeFn(Call& c) {
    // steps defaults to 1. A negative value compares with later elements, since shift then moves
    // the other way.
    long long k = c.size() > 1 ? requireInteger(c[1], c.name, "steps") : 1;
    requireSeries(c[0], c.name);
    // Each element is divided by the one k positions earlier and 1 is subtracted, so 110 after 100
    // gives 0.1 with steps 1.
    ConstantSP r = OperatorImp::ratio(c.heap, c[0], shift(c[0], k, c.name));
    return OperatorImp::sub(c.heap, r, new Int(1));
}

// ---- cumulative ----

template <class Step>
ConstantSP cumulativeDouble(const ConstantSP& x, const char* fn, Step step) {
    requireSeries(x, fn);
    requireNumeric(x, fn);
    Doubles in(x, fn);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    double state = 0, cnt = 0;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (!isNullDouble(v)) {
            cnt += 1;
            state = cnt == 1 ? step.first(v) : step.next(state, v);
        }
        // Positions before the first non-null value have no running value and stay null.
        out[i] = cnt == 0 ? DOUBLE_NULL : step.result(state, cnt);
    }
    markDoubleNulls(r, out, in.size());
    return r;
}

// The step protocol of cumulativeDouble: first seeds the state, next folds in a value, and result
// turns state and count into the output.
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
    // Integral input takes the LONG path so sums stay exact instead of passing through doubles.
    if (isIntegral(x)) return cumulativeLong<LongSumStat>(x, c.name);
    return cumulativeDouble(x, c.name, SumStep());
}

ConstantSP cumprodFn(Call& c) { return cumulativeDouble(c[0], c.name, ProdStep()); }
ConstantSP cumavgFn(Call& c) { return cumulativeDouble(c[0], c.name, AvgStep()); }

ConstantSP cumcountFn(Call& c) {
    const ConstantSP& x = requireSeries(c[0], c.name);
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int count = 0;
    // Counts the non-null elements up to and including i, so [1, null, 3] gives 1, 1, 2; the
    // output is never null.
    for (INDEX i = 0; i < n; ++i) out[i] = count += x->isNull(i) ? 0 : 1;
    return r;
}

// Ordering keys of a numeric or temporal vector: LONG for integral and
// temporal types (exact at nanosecond counts), DOUBLE for the others.
struct Keys {
    // exact selects lp (LONG keys) over d (DOUBLE keys); only one of the two is filled.
    bool exact = false;
    std::vector<long long> l;
    const long long* lp = nullptr;
    std::unique_ptr<Doubles> d;
    Keys(const ConstantSP& x, const char* fn) {
        if (!isNumeric(x, true)) fail(fn, "The argument must be a numeric or temporal vector");
        DATA_CATEGORY c = x->getCategory();
        INDEX n = x->size();
        if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
            exact = true;
            l.resize(n);
            // Reads go through lp, the pointer the call answers, not through l itself. An empty
            // vector skips the call and leaves lp null.
            lp = n ? x->getLongConst(0, static_cast<int>(n), l.data()) : nullptr;
        } else {
            d = std::make_unique<Doubles>(x, fn);
        }
    }
    bool isNull(INDEX i) const { return exact ? lp[i] == LONG_NULL : isNullDouble((*d)[i]); }
    // a before b in the extreme's order (greater first for MAX)
    template <bool MAX> bool better(INDEX i, INDEX j) const {
        // better is strict, so among equal values the earlier position stays; notWorse is for
        // callers that must replace equal values.
        if (exact) return MAX ? lp[i] > lp[j] : lp[i] < lp[j];
        return MAX ? (*d)[i] > (*d)[j] : (*d)[i] < (*d)[j];
    }
    template <bool MAX> bool notWorse(INDEX i, INDEX j) const {
        if (exact) return MAX ? lp[i] >= lp[j] : lp[i] <= lp[j];
        return MAX ? (*d)[i] >= (*d)[j] : (*d)[i] <= (*d)[j];
    }
};

template <bool MAX>
ConstantSP cumExtreme(Call& c) {
    const char* fn = c.name;
    const ConstantSP& x = requireSeries(c[0], fn);
    Keys k(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    INDEX best = -1;
    for (INDEX i = 0; i < n; ++i) {
        // best holds the position of the extreme so far and moves only on a strictly better
        // non-null value. cummax of [3, null, 5, 5, 2] gathers {0, 0, 2, 2, 2}, and leading nulls
        // gather -1.
        if (!k.isNull(i) && (best < 0 || k.better<MAX>(i, best))) best = i;
        idx[i] = best;
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

// ---- moving windows ----

ConstantSP mavgFn(Call& c) { return moving<AvgStat>(c); }
// Integral input keeps an exact LONG sum.
ConstantSP msumFn(Call& c) {
    // c[0] is checked for null before isIntegral looks at it; anything else goes to the double
    // sum.
    if (!c[0].isNull() && isIntegral(c[0])) return movingLong<LongSumStat>(c);
    return moving<SumStat>(c);
}
// mvar and mstd differ only in VarStat's second flag.
ConstantSP mvarFn(Call& c) { return moving(c, VarStat{true, false}); }
ConstantSP mstdFn(Call& c) { return moving(c, VarStat{true, true}); }

ConstantSP mcountFn(Call& c) {
    requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    const ConstantSP& x = c[0];
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int count = 0;
    bool nulls = false;
    // A running count: the element entering adds one when present, and the one leaving at i - size
    // subtracts one when present. Window 3 with minPeriods 3 on [1, null, 2, 3] counts 1, 1, 2, 2
    // and outputs null, null, 2, 2.
    for (INDEX i = 0; i < n; ++i) {
        count += x->isNull(i) ? 0 : 1;
        if (i >= w.size) count -= x->isNull(i - w.size) ? 0 : 1;
        out[i] = i + 1 < w.minPeriods ? INT_NULL : count;
        // Records whether any output is null, so the null flag is set only when needed.
        nulls |= out[i] == INT_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

// Monotonic queue of positions; the result keeps the input's type.
template <bool MAX>
ConstantSP movingExtreme(Call& c) {
    const char* fn = c.name;
    requireSeries(c[0], fn);
    Window w = windowArgs(c.args, 1, fn);
    const ConstantSP& x = c[0];
    Keys k(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    // q holds the positions of non-null values whose keys strictly worsen from front to back, so
    // the front is the window's extreme. notWorse pops equal values, so the latest of equal
    // extremes wins. MAX over [5, 1, 4, 2] with window 3 answers positions 0, 0, 0, then 2 once
    // position 0 leaves.
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!k.isNull(i)) {
            while (!q.empty() && k.notWorse<MAX>(i, q.back())) q.pop_back();
            q.push_back(i);
        }
        while (!q.empty() && q.front() <= i - w.size) q.pop_front();
        // -1 gathers null. This happens while fewer than minPeriods positions have been seen, and
        // when the window holds only nulls.
        idx[i] = (i + 1 < w.minPeriods || q.empty()) ? -1 : q.front();
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

// ema(x, window): smoothing 2 / (window + 1), seeded with the mean of the
// first `window` values; null before the seed and at null positions.
ConstantSP emaFn(Call& c) {
    requireSeries(c[0], c.name);
    requireNumeric(c[0], c.name);
    long long w = requireInteger(c[1], c.name, "window");
    // A window of zero or below would give a smoothing factor of 2 or more, or divide by zero at
    // -1.
    if (w <= 0) c.fail("window must be a positive integer");
    Doubles in(c[0], c.name);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    // alpha for window 3 is 0.5. On [1, 2, 3, 4] the outputs are null, null, 2 (the seed mean),
    // then 0.5 * 4 + 0.5 * 2 = 3. Nulls neither count toward the seed nor reset e.
    double alpha = 2.0 / (w + 1), e = 0, seedSum = 0;
    long long seen = 0;
    for (INDEX i = 0; i < n; ++i) {
        double v = in[i];
        if (isNullDouble(v)) {
            out[i] = DOUBLE_NULL;
            continue;
        }
        ++seen;
        if (seen < w) {
            seedSum += v;
            out[i] = DOUBLE_NULL;
        } else if (seen == w) {
            e = (seedSum + v) / w;
            out[i] = e;
        } else {
            e = alpha * v + (1 - alpha) * e;
            out[i] = e;
        }
    }
    markDoubleNulls(r, out, n);
    return r;
}

}  // namespace

// Each entry binds a name to its function with its minimum and maximum argument counts and its
// usage text.
const Family windowFunctions{{
    fn<"prev", &prevFn>(1, 1, Kind::Series, "prev(X)"),
    fn<"next", &nextFn>(1, 1, Kind::Series, "next(X)"),
    fn<"move", &moveFn>(2, 2, Kind::Series, "move(X, steps)"),
    fn<"deltas", &deltasFn>(1, 1, Kind::Series, "deltas(X)"),
    fn<"ratios", &ratiosFn>(1, 1, Kind::Series, "ratios(X)"),
    fn<"percentChange", &percentChangeFn>(1, 2, Kind::Series, "percentChange(X, [n])"),
    fn<"cumsum", &cumsumFn>(1, 1, Kind::Series, "cumsum(X)"),
    fn<"cumprod", &cumprodFn>(1, 1, Kind::Series, "cumprod(X)"),
    fn<"cumavg", &cumavgFn>(1, 1, Kind::Series, "cumavg(X)"),
    fn<"cumcount", &cumcountFn>(1, 1, Kind::Series, "cumcount(X)"),
    fn<"cummax", &cumExtreme<true>>(1, 1, Kind::Series, "cummax(X)"),
    fn<"cummin", &cumExtreme<false>>(1, 1, Kind::Series, "cummin(X)"),
    fn<"mavg", &mavgFn>(2, 3, Kind::Series, "mavg(X, window, [minPeriods])"),
    fn<"msum", &msumFn>(2, 3, Kind::Series, "msum(X, window, [minPeriods])"),
    fn<"mvar", &mvarFn>(2, 3, Kind::Series, "mvar(X, window, [minPeriods])"),
    fn<"mstd", &mstdFn>(2, 3, Kind::Series, "mstd(X, window, [minPeriods])"),
    fn<"mcount", &mcountFn>(2, 3, Kind::Series, "mcount(X, window, [minPeriods])"),
    fn<"mmax", &movingExtreme<true>>(2, 3, Kind::Series, "mmax(X, window, [minPeriods])"),
    fn<"mmin", &movingExtreme<false>>(2, 3, Kind::Series, "mmin(X, window, [minPeriods])"),
    fn<"ema", &emaFn>(2, 2, Kind::Series, "ema(X, window)"),
}};

}  // namespace qrn::builtin
