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
    if (x->isScalar()) {
        if (k == 0) return x;
        ConstantSP n = Util::createNullConstant(x->getType(), x->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    requireSeries(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i) {
        long long j = i - k;
        idx[i] = (j < 0 || j >= n) ? -1 : static_cast<INDEX>(j);
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

ConstantSP prevFn(Heap*, Args& a) { return shift(a[0], 1, "prev"); }
ConstantSP nextFn(Heap*, Args& a) { return shift(a[0], -1, "next"); }
ConstantSP moveFn(Heap*, Args& a) { return shift(a[0], requireInteger(a[1], "move", "steps"), "move"); }

ConstantSP deltasFn(Heap* heap, Args& a) {
    requireSeries(a[0], "deltas");
    return OperatorImp::sub(heap, a[0], shift(a[0], 1, "deltas"));
}

ConstantSP ratiosFn(Heap* heap, Args& a) {
    requireSeries(a[0], "ratios");
    return OperatorImp::ratio(heap, a[0], shift(a[0], 1, "ratios"));
}

ConstantSP percentChangeFn(Heap* heap, Args& a) {
    long long k = a.size() > 1 ? requireInteger(a[1], "percentChange", "steps") : 1;
    requireSeries(a[0], "percentChange");
    ConstantSP r = OperatorImp::ratio(heap, a[0], shift(a[0], k, "percentChange"));
    return OperatorImp::sub(heap, r, new Int(1));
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
        out[i] = cnt == 0 ? DOUBLE_NULL : step.result(state, cnt);
    }
    markDoubleNulls(r, out, in.size());
    return r;
}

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

ConstantSP cumsumFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    if (isIntegral(x)) return cumulativeLong<LongSumStat>(x, "cumsum");
    return cumulativeDouble(x, "cumsum", SumStep());
}

ConstantSP cumprodFn(Heap*, Args& a) { return cumulativeDouble(a[0], "cumprod", ProdStep()); }
ConstantSP cumavgFn(Heap*, Args& a) { return cumulativeDouble(a[0], "cumavg", AvgStep()); }

ConstantSP cumcountFn(Heap*, Args& a) {
    const ConstantSP& x = requireSeries(a[0], "cumcount");
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int c = 0;
    for (INDEX i = 0; i < n; ++i) out[i] = c += x->isNull(i) ? 0 : 1;
    return r;
}

// Ordering keys of a numeric or temporal vector: LONG for integral and
// temporal types (exact at nanosecond counts), DOUBLE for the others.
struct Keys {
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
            lp = n ? x->getLongConst(0, static_cast<int>(n), l.data()) : nullptr;
        } else {
            d = std::make_unique<Doubles>(x, fn);
        }
    }
    bool isNull(INDEX i) const { return exact ? lp[i] == LONG_NULL : isNullDouble((*d)[i]); }
    // a before b in the extreme's order (greater first for MAX)
    template <bool MAX> bool better(INDEX i, INDEX j) const {
        if (exact) return MAX ? lp[i] > lp[j] : lp[i] < lp[j];
        return MAX ? (*d)[i] > (*d)[j] : (*d)[i] < (*d)[j];
    }
    template <bool MAX> bool notWorse(INDEX i, INDEX j) const {
        if (exact) return MAX ? lp[i] >= lp[j] : lp[i] <= lp[j];
        return MAX ? (*d)[i] >= (*d)[j] : (*d)[i] <= (*d)[j];
    }
};

template <bool MAX>
ConstantSP cumExtreme(Heap*, Args& a) {
    const char* fn = MAX ? "cummax" : "cummin";
    const ConstantSP& x = requireSeries(a[0], fn);
    Keys k(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    INDEX best = -1;
    for (INDEX i = 0; i < n; ++i) {
        if (!k.isNull(i) && (best < 0 || k.better<MAX>(i, best))) best = i;
        idx[i] = best;
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

// ---- moving windows ----

ConstantSP mavgFn(Heap*, Args& a) { return moving<AvgStat>(a, "mavg"); }
// Integral input keeps an exact LONG sum.
ConstantSP msumFn(Heap*, Args& a) {
    if (!a[0].isNull() && isIntegral(a[0])) return movingLong<LongSumStat>(a, "msum");
    return moving<SumStat>(a, "msum");
}
ConstantSP mvarFn(Heap*, Args& a) { return moving(a, "mvar", VarStat{true, false}); }
ConstantSP mstdFn(Heap*, Args& a) { return moving(a, "mstd", VarStat{true, true}); }

ConstantSP mcountFn(Heap*, Args& a) {
    requireSeries(a[0], "mcount");
    Window w = windowArgs(a, 1, "mcount");
    const ConstantSP& x = a[0];
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int c = 0;
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        c += x->isNull(i) ? 0 : 1;
        if (i >= w.size) c -= x->isNull(i - w.size) ? 0 : 1;
        out[i] = i + 1 < w.minPeriods ? INT_NULL : c;
        nulls |= out[i] == INT_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

// Monotonic queue of positions; the result keeps the input's type.
template <bool MAX>
ConstantSP movingExtreme(Heap*, Args& a) {
    const char* fn = MAX ? "mmax" : "mmin";
    requireSeries(a[0], fn);
    Window w = windowArgs(a, 1, fn);
    const ConstantSP& x = a[0];
    Keys k(x, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!k.isNull(i)) {
            while (!q.empty() && k.notWorse<MAX>(i, q.back())) q.pop_back();
            q.push_back(i);
        }
        while (!q.empty() && q.front() <= i - w.size) q.pop_front();
        idx[i] = (i + 1 < w.minPeriods || q.empty()) ? -1 : q.front();
    }
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}

// ema(x, window): smoothing 2 / (window + 1), seeded with the mean of the
// first `window` values; null before the seed and at null positions.
ConstantSP emaFn(Heap*, Args& a) {
    requireSeries(a[0], "ema");
    requireNumeric(a[0], "ema");
    long long w = requireInteger(a[1], "ema", "window");
    if (w <= 0) fail("ema", "window must be a positive integer");
    Doubles in(a[0], "ema");
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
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

const Family windowFunctions{{
    {"prev", &prevFn, 1, 1, Kind::Series},
    {"next", &nextFn, 1, 1, Kind::Series},
    {"move", &moveFn, 2, 2, Kind::Series},
    {"deltas", &deltasFn, 1, 1, Kind::Series},
    {"ratios", &ratiosFn, 1, 1, Kind::Series},
    {"percentChange", &percentChangeFn, 1, 2, Kind::Series},
    {"cumsum", &cumsumFn, 1, 1, Kind::Series},
    {"cumprod", &cumprodFn, 1, 1, Kind::Series},
    {"cumavg", &cumavgFn, 1, 1, Kind::Series},
    {"cumcount", &cumcountFn, 1, 1, Kind::Series},
    {"cummax", &cumExtreme<true>, 1, 1, Kind::Series},
    {"cummin", &cumExtreme<false>, 1, 1, Kind::Series},
    {"mavg", &mavgFn, 2, 3, Kind::Series},
    {"msum", &msumFn, 2, 3, Kind::Series},
    {"mvar", &mvarFn, 2, 3, Kind::Series},
    {"mstd", &mstdFn, 2, 3, Kind::Series},
    {"mcount", &mcountFn, 2, 3, Kind::Series},
    {"mmax", &movingExtreme<true>, 2, 3, Kind::Series},
    {"mmin", &movingExtreme<false>, 2, 3, Kind::Series},
    {"ema", &emaFn, 2, 2, Kind::Series},
}};

}  // namespace qrn::builtin
