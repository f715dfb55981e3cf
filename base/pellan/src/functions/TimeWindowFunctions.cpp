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

// Shared driver for the statistics that need every value of a window at once. For each row i it
// rescans the rows from start[i] to i, so the work grows with the window length. Only non-null X
// values are collected, and result receives them in row order. The window starts come from
// timeWindowStarts, which reads T and window.
template <class R>
ConstantSP overWindows(Args& a, const char* fn, R result) {
    requireNumeric(a[1], fn, "X");
    // start[i] is used as an index into X, so T and X must have the same length.
    if (!a[1]->isVector() || a[1]->size() != a[0]->size()) fail(fn, "T and X must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(a[0], a[2], fn);
    Doubles x(a[1], fn);
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    std::vector<double> vals;
    for (INDEX i = 0; i < n; ++i) {
        // The buffer is reused across rows and must be cleared each time, because result may
        // reorder it (quantileOf sorts it in place).
        vals.clear();
        for (INDEX j = start[i]; j <= i; ++j)
            if (!isNullDouble(x[j])) vals.push_back(x[j]);
        // result is never called on an empty vector, so the divisions by v.size() and the
        // max_element/min_element dereferences below are always defined.
        double y = vals.empty() ? NAN : result(vals);
        // Non-finite results become null. Examples are NaN from tmskew or tmkurtosis when the
        // window's variance is zero, and infinity from an overflowing tmprod.
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    // Called only after every slot of out has been written, so it sees the final values, nulls
    // included.
    markDoubleNulls(r, out, n);
    return r;
}

double total(std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}
// Population central moment: it divides by n, not n - 1. For v = {1, 2, 3} and k = 2, the mean is
// 2, s = 1 + 0 + 1 = 2, and the result is 2/3.
double centralMoment(std::vector<double>& v, int k) {
    double m = total(v) / v.size(), s = 0;
    for (double x : v) s += std::pow(x - m, k);
    return s / v.size();
}
// Sorts v in place, then interpolates linearly between the two ranks around position p * (n - 1).
// For v = {4, 1, 3, 2} and p = 0.5: sorted {1, 2, 3, 4}, pos = 1.5, lo = 1, result 2 + (3 - 2) *
// 0.5 = 2.5. At p = 1, lo + 1 equals the size, so the last value is returned without reading past
// the end.
double quantileOf(std::vector<double>& v, double p) {
    std::sort(v.begin(), v.end());
    double pos = p * (v.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    return lo + 1 < v.size() ? v[lo] + (v[lo + 1] - v[lo]) * (pos - lo) : v[lo];
}

// Defines NAMEFn, which runs BODY as a lambda over each window's present values. BODY must end
// with a return of a double.
#define QRN_TM(NAME, BODY)                                                            \
    ConstantSP NAME##Fn(Call& c) {                                                          \
        return overWindows(c.args, c.name, [](std::vector<double>& v) -> double { BODY; }); \
    }

QRN_TM(tmmax, return *std::max_element(v.begin(), v.end()))
QRN_TM(tmmin, return *std::min_element(v.begin(), v.end()))
QRN_TM(tmprod, double p = 1; for (double x : v) p *= x; return p)
QRN_TM(tmskew, double m2 = centralMoment(v, 2); return m2 == 0 ? NAN : centralMoment(v, 3) / std::pow(m2, 1.5))
QRN_TM(tmkurtosis, double m2 = centralMoment(v, 2); return m2 == 0 ? NAN : centralMoment(v, 4) / (m2 * m2))
QRN_TM(tmmed, return quantileOf(v, 0.5))
#undef QRN_TM

ConstantSP tmsum2Fn(Call& c) { return timeMoving<SquareSumStat>(c[0], c[1], c[2], c.name); }
// Integral X goes through the long accumulator of timeMovingLong. The null check comes first so
// that isIntegral is never asked about a missing argument.
ConstantSP tmsumFn(Call& c) {
    if (!c[1].isNull() && isIntegral(c[1])) return timeMovingLong<LongSumStat>(c[0], c[1], c[2], c.name);
    return timeMoving<SumStat>(c[0], c[1], c[2], c.name);
}
ConstantSP tmavgFn(Call& c) { return timeMoving<AvgStat>(c[0], c[1], c[2], c.name); }
// These four differ only in their VarStat flags. The first flag separates tmvar from tmvarp, and
// the second separates tmvar from tmstd.
ConstantSP tmvarFn(Call& c) { return timeMoving(c[0], c[1], c[2], c.name, VarStat{true, false}); }
ConstantSP tmvarpFn(Call& c) { return timeMoving(c[0], c[1], c[2], c.name, VarStat{false, false}); }
ConstantSP tmstdFn(Call& c) { return timeMoving(c[0], c[1], c[2], c.name, VarStat{true, true}); }
ConstantSP tmstdpFn(Call& c) { return timeMoving(c[0], c[1], c[2], c.name, VarStat{false, true}); }

// tmcount: INT counts of the values present.
ConstantSP tmcountFn(Call& c) {
    // Counts are produced as doubles through overWindows. A window with no present values
    // therefore yields null rather than 0.
    ConstantSP counts =
        overWindows(c.args, c.name, [](std::vector<double>& v) { return static_cast<double>(v.size()); });
    // The double counts are cast to LONG and then to INT.
    return OperatorImp::cast(OperatorImp::cast(counts, new Int(DT_LONG)), new Int(DT_INT));
}

// tmfirst / tmlast: the window's first and last element, nulls included.
template <bool FIRST>
ConstantSP windowEdge(Call& c) {
    const char* fn = c.name;
    // Unlike overWindows, X is not required to be numeric, because the values are only gathered,
    // never computed with.
    if (!c[1]->isVector() || c[1]->size() != c[0]->size()) fail(fn, "T and X must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(c[0], c[2], fn);
    INDEX n = c[1]->size();
    std::vector<INDEX> idx(n);
    // No null filtering is done. tmfirst takes the window's first row whatever it holds. tmlast
    // takes row i itself, so it returns X gathered in its own order.
    for (INDEX i = 0; i < n; ++i) idx[i] = FIRST ? start[i] : i;
    return static_cast<Vector*>(c[1].get())->gather(idx.data(), static_cast<int>(n));
}

// tmpercentile(T, X, percent, window)
ConstantSP tmpercentileFn(Call& c) {
    requireNumeric(c[2], c.name, "The percentile");
    double p = c[2]->getDouble();
    // The negated comparison also rejects a NaN percentile, which would pass a plain p < 0 || p >
    // 100 test.
    if (!(p >= 0 && p <= 100)) c.fail("The percentile must be between 0 and 100");
    // Drops the percent argument so that window sits in slot 2, where overWindows reads it.
    Args shifted{c[0], c[1], c[3]};
    return overWindows(shifted, c.name, [p](std::vector<double>& v) { return quantileOf(v, p / 100); });
}

ConstantSP tmcovarFn(Call& c) {
    return timeMovingPairs(c[0], c[1], c[2], c[3], c.name, PairStat{PairResult::Covar});
}
ConstantSP tmcorrFn(Call& c) {
    return timeMovingPairs(c[0], c[1], c[2], c[3], c.name, PairStat{PairResult::Corr});
}
// tmbeta(T, Y, X, window): the slope of Y on X.
ConstantSP tmbetaFn(Call& c) {
    // Y and X are passed swapped relative to the argument order, so timeMovingPairs receives X
    // first, as in tmcovar and tmcorr.
    return timeMovingPairs(c[0], c[2], c[1], c[3], c.name, PairStat{PairResult::Beta});
}
ConstantSP tmwsumFn(Call& c) {
    return timeMovingPairs(c[0], c[1], c[2], c[3], c.name, WeightedStat{false});
}
ConstantSP tmwavgFn(Call& c) {
    return timeMovingPairs(c[0], c[1], c[2], c[3], c.name, WeightedStat{true});
}

}  // namespace

// Each entry gives the script name, the handler, the minimum and maximum argument counts, the
// kind, the signature and a help text. The pair functions and tmpercentile take four arguments;
// the rest take three.
const Family timeWindowFunctions{{
    fn<"tmsum", &tmsumFn>(3, 3, Kind::Series, "tmsum(T, X, window)",
        "Sum of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmsum2", &tmsum2Fn>(3, 3, Kind::Series, "tmsum2(T, X, window)",
        "Sum of squares of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmavg", &tmavgFn>(3, 3, Kind::Series, "tmavg(T, X, window)",
        "Average of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmmax", &tmmaxFn>(3, 3, Kind::Series, "tmmax(T, X, window)",
        "Maximum of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmmin", &tmminFn>(3, 3, Kind::Series, "tmmin(T, X, window)",
        "Minimum of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmcount", &tmcountFn>(3, 3, Kind::Series, "tmcount(T, X, window)",
        "Count of the values of X present in each row's time window (T[i] - window, T[i]]."),
    fn<"tmprod", &tmprodFn>(3, 3, Kind::Series, "tmprod(T, X, window)",
        "Product of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmvar", &tmvarFn>(3, 3, Kind::Series, "tmvar(T, X, window)",
        "Sample variance of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmvarp", &tmvarpFn>(3, 3, Kind::Series, "tmvarp(T, X, window)",
        "Population variance of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmstd", &tmstdFn>(3, 3, Kind::Series, "tmstd(T, X, window)",
        "Sample standard deviation of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmstdp", &tmstdpFn>(3, 3, Kind::Series, "tmstdp(T, X, window)",
        "Population standard deviation of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmskew", &tmskewFn>(3, 3, Kind::Series, "tmskew(T, X, window)",
        "Skewness of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmkurtosis", &tmkurtosisFn>(3, 3, Kind::Series, "tmkurtosis(T, X, window)",
        "Kurtosis of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmmed", &tmmedFn>(3, 3, Kind::Series, "tmmed(T, X, window)",
        "Median of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmfirst", &windowEdge<true>>(3, 3, Kind::Series, "tmfirst(T, X, window)",
        "The first element of X in each row's time window (T[i] - window, T[i]]."),
    fn<"tmlast", &windowEdge<false>>(3, 3, Kind::Series, "tmlast(T, X, window)",
        "The last element of X in each row's time window (T[i] - window, T[i]]."),
    fn<"tmpercentile", &tmpercentileFn>(4, 4, Kind::Series, "tmpercentile(T, X, percent, window)",
        "Percentile of X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmcovar", &tmcovarFn>(4, 4, Kind::Series, "tmcovar(T, X, Y, window)",
        "Sample covariance of X and Y over each row's time window (T[i] - window, T[i]]."),
    fn<"tmcorr", &tmcorrFn>(4, 4, Kind::Series, "tmcorr(T, X, Y, window)",
        "Correlation of X and Y over each row's time window (T[i] - window, T[i]]."),
    fn<"tmbeta", &tmbetaFn>(4, 4, Kind::Series, "tmbeta(T, Y, X, window)",
        "Slope of Y on X over each row's time window (T[i] - window, T[i]]."),
    fn<"tmwsum", &tmwsumFn>(4, 4, Kind::Series, "tmwsum(T, X, Y, window)",
        "Sum of X weighted by Y over each row's time window (T[i] - window, T[i]]."),
    fn<"tmwavg", &tmwavgFn>(4, 4, Kind::Series, "tmwavg(T, X, Y, window)",
        "Average of X weighted by Y over each row's time window (T[i] - window, T[i]]."),
}};

}  // namespace qrn::builtin
