// Moving statistics over time windows: tmX(T, X, window) covers, for each
// row i, the rows whose time lies in (T[i] - window, T[i]]. T must be
// ascending; window is a count of T's units or a DURATION ("3m", "1d").
// The statistic runs over the values present in the window.
#include <algorithm>
#include <cmath>

#include "Executors.h"
#include "FunctionSupport.h"
#include "MovingStats.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "TemporalSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

template <class R>
ConstantSP overWindows(Args& a, const char* fn, R result) {
    requireNumeric(a[1], fn, "X");
    if (!a[1]->isVector() || a[1]->size() != a[0]->size()) fail(fn, "T and X must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(a[0], a[2], fn);
    Doubles x(a[1], fn);
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    std::vector<double> vals;
    for (INDEX i = 0; i < n; ++i) {
        vals.clear();
        for (INDEX j = start[i]; j <= i; ++j)
            if (!isNullDouble(x[j])) vals.push_back(x[j]);
        double y = vals.empty() ? NAN : result(vals);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

double total(std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}
double centralMoment(std::vector<double>& v, int k) {
    double m = total(v) / v.size(), s = 0;
    for (double x : v) s += std::pow(x - m, k);
    return s / v.size();
}
double quantileOf(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    double pos = p * (v.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    return lo + 1 < v.size() ? v[lo] + (v[lo + 1] - v[lo]) * (pos - lo) : v[lo];
}

#define QRN_TM(NAME, BODY)                                                            \
    ConstantSP NAME##Fn(Heap*, Args& a) {                                             \
        return overWindows(a, #NAME, [](std::vector<double>& v) -> double { BODY; }); \
    }

QRN_TM(tmmax, return *std::max_element(v.begin(), v.end()))
QRN_TM(tmmin, return *std::min_element(v.begin(), v.end()))
QRN_TM(tmprod, double p = 1; for (double x : v) p *= x; return p)
QRN_TM(tmskew, double m2 = centralMoment(v, 2); return m2 == 0 ? NAN : centralMoment(v, 3) / std::pow(m2, 1.5))
QRN_TM(tmkurtosis, double m2 = centralMoment(v, 2); return m2 == 0 ? NAN : centralMoment(v, 4) / (m2 * m2))
QRN_TM(tmmed, return quantileOf(v, 0.5))
#undef QRN_TM

ConstantSP tmsum2Fn(Heap*, Args& a) { return timeMoving<SquareSumStat>(a[0], a[1], a[2], "tmsum2"); }
ConstantSP tmsumFn(Heap*, Args& a) {
    if (!a[1].isNull() && isIntegral(a[1])) return timeMovingLong<LongSumStat>(a[0], a[1], a[2], "tmsum");
    return timeMoving<SumStat>(a[0], a[1], a[2], "tmsum");
}
ConstantSP tmavgFn(Heap*, Args& a) { return timeMoving<AvgStat>(a[0], a[1], a[2], "tmavg"); }
ConstantSP tmvarFn(Heap*, Args& a) { return timeMoving(a[0], a[1], a[2], "tmvar", VarStat{true, false}); }
ConstantSP tmvarpFn(Heap*, Args& a) { return timeMoving(a[0], a[1], a[2], "tmvarp", VarStat{false, false}); }
ConstantSP tmstdFn(Heap*, Args& a) { return timeMoving(a[0], a[1], a[2], "tmstd", VarStat{true, true}); }
ConstantSP tmstdpFn(Heap*, Args& a) { return timeMoving(a[0], a[1], a[2], "tmstdp", VarStat{false, true}); }

// tmcount: INT counts of the values present.
ConstantSP tmcountFn(Heap*, Args& a) {
    ConstantSP c = overWindows(a, "tmcount", [](std::vector<double>& v) { return static_cast<double>(v.size()); });
    return OperatorImp::cast(OperatorImp::cast(c, new Int(DT_LONG)), new Int(DT_INT));
}

// tmfirst / tmlast: the window's first and last element, nulls included.
template <bool FIRST>
ConstantSP windowEdge(Heap*, Args& a) {
    const char* fn = FIRST ? "tmfirst" : "tmlast";
    if (!a[1]->isVector() || a[1]->size() != a[0]->size()) fail(fn, "T and X must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(a[0], a[2], fn);
    INDEX n = a[1]->size();
    std::vector<INDEX> idx(n);
    for (INDEX i = 0; i < n; ++i) idx[i] = FIRST ? start[i] : i;
    return static_cast<Vector*>(a[1].get())->gather(idx.data(), static_cast<int>(n));
}

// tmpercentile(T, X, percent, window)
ConstantSP tmpercentileFn(Heap*, Args& a) {
    requireNumeric(a[2], "tmpercentile", "The percentile");
    double p = a[2]->getDouble();
    if (!(p >= 0 && p <= 100)) fail("tmpercentile", "The percentile must be between 0 and 100");
    Args shifted{a[0], a[1], a[3]};
    return overWindows(shifted, "tmpercentile", [p](std::vector<double>& v) { return quantileOf(v, p / 100); });
}

ConstantSP tmcovarFn(Heap*, Args& a) {
    return timeMovingPairs(a[0], a[1], a[2], a[3], "tmcovar", PairStat{PairResult::Covar});
}
ConstantSP tmcorrFn(Heap*, Args& a) {
    return timeMovingPairs(a[0], a[1], a[2], a[3], "tmcorr", PairStat{PairResult::Corr});
}
// tmbeta(T, Y, X, window): the slope of Y on X.
ConstantSP tmbetaFn(Heap*, Args& a) {
    return timeMovingPairs(a[0], a[2], a[1], a[3], "tmbeta", PairStat{PairResult::Beta});
}
ConstantSP tmwsumFn(Heap*, Args& a) {
    return timeMovingPairs(a[0], a[1], a[2], a[3], "tmwsum", WeightedStat{false});
}
ConstantSP tmwavgFn(Heap*, Args& a) {
    return timeMovingPairs(a[0], a[1], a[2], a[3], "tmwavg", WeightedStat{true});
}

}  // namespace

const Family timeWindowFunctions{{
    {"tmsum", &tmsumFn, 3, 3, Kind::Series},
    {"tmsum2", &tmsum2Fn, 3, 3, Kind::Series},
    {"tmavg", &tmavgFn, 3, 3, Kind::Series},
    {"tmmax", &tmmaxFn, 3, 3, Kind::Series},
    {"tmmin", &tmminFn, 3, 3, Kind::Series},
    {"tmcount", &tmcountFn, 3, 3, Kind::Series},
    {"tmprod", &tmprodFn, 3, 3, Kind::Series},
    {"tmvar", &tmvarFn, 3, 3, Kind::Series},
    {"tmvarp", &tmvarpFn, 3, 3, Kind::Series},
    {"tmstd", &tmstdFn, 3, 3, Kind::Series},
    {"tmstdp", &tmstdpFn, 3, 3, Kind::Series},
    {"tmskew", &tmskewFn, 3, 3, Kind::Series},
    {"tmkurtosis", &tmkurtosisFn, 3, 3, Kind::Series},
    {"tmmed", &tmmedFn, 3, 3, Kind::Series},
    {"tmfirst", &windowEdge<true>, 3, 3, Kind::Series},
    {"tmlast", &windowEdge<false>, 3, 3, Kind::Series},
    {"tmpercentile", &tmpercentileFn, 4, 4, Kind::Series},
    {"tmcovar", &tmcovarFn, 4, 4, Kind::Series},
    {"tmcorr", &tmcorrFn, 4, 4, Kind::Series},
    {"tmbeta", &tmbetaFn, 4, 4, Kind::Series},
    {"tmwsum", &tmwsumFn, 4, 4, Kind::Series},
    {"tmwavg", &tmwavgFn, 4, 4, Kind::Series},
}};

}  // namespace qrn::builtin
