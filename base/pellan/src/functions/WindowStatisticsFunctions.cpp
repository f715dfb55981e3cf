// Cumulative and moving statistics beyond sums and means: running moments and weighted sums,
// window products, medians, percentiles and pairwise statistics. Nulls and
// window rules are those of the other window functions (WindowFunctions.cpp).
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Executors.h"
#include "FunctionSupport.h"
#include "MovingStats.h"
#include "Scalar.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

const ConstantSP& series(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    requireNumeric(x, fn);
    return x;
}

// ---- cumulative ----

// Running power sums of the values present; result(n, s1, s2, s3, s4).
template <class R>
ConstantSP runningMoments(const ConstantSP& x, const char* fn, R result) {
    Doubles in(series(x, fn), fn);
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

ConstantSP cumvarFn(Heap*, Args& a) { return cumulative(a[0], "cumvar", VarStat{true, false}); }
ConstantSP cumvarpFn(Heap*, Args& a) { return cumulative(a[0], "cumvarp", VarStat{false, false}); }
ConstantSP cumstdFn(Heap*, Args& a) { return cumulative(a[0], "cumstd", VarStat{true, true}); }
ConstantSP cumstdpFn(Heap*, Args& a) { return cumulative(a[0], "cumstdp", VarStat{false, true}); }
ConstantSP cumsum2Fn(Heap*, Args& a) {
    return runningMoments(a[0], "cumsum2", [](double, double, double s2, double, double) { return s2; });
}
ConstantSP cumsum3Fn(Heap*, Args& a) {
    return runningMoments(a[0], "cumsum3", [](double, double, double, double s3, double) { return s3; });
}
ConstantSP cumsum4Fn(Heap*, Args& a) {
    return runningMoments(a[0], "cumsum4", [](double, double, double, double, double s4) { return s4; });
}

// Running sums over the pairs (x, y) where both are present.
template <class R>
ConstantSP runningPairs(Args& a, const char* fn, R result) {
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

ConstantSP cumwsumFn(Heap*, Args& a) {
    return runningPairs(a, "cumwsum", [](double, double, double, double, double, double sxy) { return sxy; });
}
ConstantSP cumwavgFn(Heap*, Args& a) {
    return runningPairs(a, "cumwavg", [](double, double, double sy, double, double, double sxy) { return sy == 0 ? NAN : sxy / sy; });
}
ConstantSP cumcovarFn(Heap*, Args& a) { return cumulativePairs(a[0], a[1], "cumcovar", PairStat{PairResult::Covar}); }
ConstantSP cumcorrFn(Heap*, Args& a) { return cumulativePairs(a[0], a[1], "cumcorr", PairStat{PairResult::Corr}); }
// cumbeta(y, x): the slope of y on x.
ConstantSP cumbetaFn(Heap*, Args& a) { return cumulativePairs(a[1], a[0], "cumbeta", PairStat{PairResult::Beta}); }

// cumnunique: distinct non-null values so far.
ConstantSP cumnuniqueFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    if (x.isNull() || !(x->isVector() || x->isPair())) fail("cumnunique", "The argument must be a vector");
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::vector<INDEX> group, first;
    INDEX groups = x->getType() == DT_VOID ? 0 : groupNumbers(x, group, first);
    std::vector<char> seen(groups, 0);
    int count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (groups && !seen[group[i]]) {
            seen[group[i]] = 1;
            count += isNullOrNaN(x, i) ? 0 : 1;
        }
        out[i] = count;
    }
    return r;
}

// ---- moving windows ----

ConstantSP msum2Fn(Heap*, Args& a) { return moving<SquareSumStat>(a, "msum2"); }
ConstantSP mvarpFn(Heap*, Args& a) { return moving(a, "mvarp", VarStat{false, false}); }
ConstantSP mstdpFn(Heap*, Args& a) { return moving(a, "mstdp", VarStat{false, true}); }
// Population skewness and kurtosis (not excess).
ConstantSP mskewFn(Heap*, Args& a) { return moving(a, "mskew", ShapeStat{false}); }
ConstantSP mkurtosisFn(Heap*, Args& a) { return moving(a, "mkurtosis", ShapeStat{true}); }

// Statistics of each window's values present, computed from scratch (for
// order statistics and products).
template <class R>
ConstantSP eachWindow(Args& a, const char* fn, size_t windowAt, R result) {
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
        double y = (i + 1 < w.minPeriods || vals.empty()) ? NAN : result(vals);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

double percentileOfValues(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    double pos = p / 100.0 * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    if (lo + 1 >= v.size()) return v[lo];
    return v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo));
}

ConstantSP mprodFn(Heap*, Args& a) {
    return eachWindow(a, "mprod", 1, [](std::vector<double>& v) {
        double p = 1;
        for (double x : v) p *= x;
        return p;
    });
}
ConstantSP mmedFn(Heap*, Args& a) {
    return eachWindow(a, "mmed", 1, [](std::vector<double>& v) { return percentileOfValues(v, 50); });
}
// mpercentile(x, percent, window, [minPeriods])
ConstantSP mpercentileFn(Heap*, Args& a) {
    requireNumeric(a[1], "mpercentile", "The percentile");
    double p = a[1]->getDouble();
    if (!(p >= 0 && p <= 100)) fail("mpercentile", "The percentile must be between 0 and 100");
    return eachWindow(a, "mpercentile", 2, [p](std::vector<double>& v) { return percentileOfValues(v, p); });
}

ConstantSP mwsumFn(Heap*, Args& a) { return movingPairs(a, "mwsum", WeightedStat{false}); }
ConstantSP mwavgFn(Heap*, Args& a) { return movingPairs(a, "mwavg", WeightedStat{true}); }
ConstantSP mcovarFn(Heap*, Args& a) { return movingPairs(a, "mcovar", PairStat{PairResult::Covar}); }
ConstantSP mcorrFn(Heap*, Args& a) { return movingPairs(a, "mcorr", PairStat{PairResult::Corr}); }
// mbeta(y, x): the slope of y on x.
ConstantSP mbetaFn(Heap*, Args& a) {
    Args xy{a[1], a[0]};
    xy.insert(xy.end(), a.begin() + 2, a.end());
    return movingPairs(xy, "mbeta", PairStat{PairResult::Beta});
}

// mfirst / mlast: the first and last element of each window (nulls included).
ConstantSP windowEnd(Args& a, bool first, const char* fn) {
    const ConstantSP& x = a[0];
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    Window w = windowArgs(a, 1, fn);
    INDEX n = x->size();
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i)
        idx[i] = i + 1 < w.minPeriods ? -1 : (first ? std::max<INDEX>(0, i - w.size + 1) : i);
    return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
}
ConstantSP mfirstFn(Heap*, Args& a) { return windowEnd(a, true, "mfirst"); }
ConstantSP mlastFn(Heap*, Args& a) { return windowEnd(a, false, "mlast"); }

}  // namespace

const Family windowStatisticsFunctions{{
    {"cumvar", &cumvarFn, 1, 1, Kind::Series},
    {"cumvarp", &cumvarpFn, 1, 1, Kind::Series},
    {"cumstd", &cumstdFn, 1, 1, Kind::Series},
    {"cumstdp", &cumstdpFn, 1, 1, Kind::Series},
    {"cumsum2", &cumsum2Fn, 1, 1, Kind::Series},
    {"cumsum3", &cumsum3Fn, 1, 1, Kind::Series},
    {"cumsum4", &cumsum4Fn, 1, 1, Kind::Series},
    {"cumwsum", &cumwsumFn, 2, 2, Kind::Series},
    {"cumwavg", &cumwavgFn, 2, 2, Kind::Series},
    {"cumcovar", &cumcovarFn, 2, 2, Kind::Series},
    {"cumcorr", &cumcorrFn, 2, 2, Kind::Series},
    {"cumbeta", &cumbetaFn, 2, 2, Kind::Series},
    {"cumnunique", &cumnuniqueFn, 1, 1, Kind::Series},
    {"msum2", &msum2Fn, 2, 3, Kind::Series},
    {"mvarp", &mvarpFn, 2, 3, Kind::Series},
    {"mstdp", &mstdpFn, 2, 3, Kind::Series},
    {"mskew", &mskewFn, 2, 3, Kind::Series},
    {"mkurtosis", &mkurtosisFn, 2, 3, Kind::Series},
    {"mprod", &mprodFn, 2, 3, Kind::Series},
    {"mmed", &mmedFn, 2, 3, Kind::Series},
    {"mpercentile", &mpercentileFn, 3, 4, Kind::Series},
    {"mwsum", &mwsumFn, 3, 4, Kind::Series},
    {"mwavg", &mwavgFn, 3, 4, Kind::Series},
    {"mcovar", &mcovarFn, 3, 4, Kind::Series},
    {"mcorr", &mcorrFn, 3, 4, Kind::Series},
    {"mbeta", &mbetaFn, 3, 4, Kind::Series},
    {"mfirst", &mfirstFn, 2, 3, Kind::Series},
    {"mlast", &mlastFn, 2, 3, Kind::Series},
}};

}  // namespace qrn::builtin
