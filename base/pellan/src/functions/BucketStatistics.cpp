// Where values fall in a distribution: percentile rank of a score, quantiles
// at given levels, equal-count cut points, and counts per equal-width bucket
// in one or two dimensions. Nulls are left out everywhere.
#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <string>
#include <vector>

#include "FunctionSupport.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

std::vector<double> presentSorted(Call& c, const ConstantSP& x, const char* what) {
    if (x.isNull() || !(x->isVector() || x->isPair())) c.fail(std::string(what) + " must be a vector");
    requireNumeric(x, c.name, what);
    Doubles d(x, c.name);
    std::vector<double> v;
    v.reserve(d.size());
    for (INDEX i = 0; i < d.size(); ++i)
        if (!isNullDouble(d[i])) v.push_back(d[i]);
    std::sort(v.begin(), v.end());
    return v;
}

double scalarNumber(Call& c, const ConstantSP& v, const char* what) {
    if (v.isNull() || !v->isScalar() || !isNumeric(v) || v->isNull()) c.fail(std::string(what) + " must be a number");
    return v->getDouble();
}

// percentileRank(X, score, [method='rank']): the percentage of X's values
// below the score. 'strict': below; 'weak': at or below; 'mean': the average
// of the two; 'rank' (default): the score's average rank among the values
// when it is one of them, else as 'strict'.
ConstantSP percentileRankFn(Call& c) {
    std::vector<double> v = presentSorted(c, c[0], "X");
    double score = scalarNumber(c, c[1], "score");
    std::string method = c.size() > 2 ? requireText(c[2], c.name, "method") : "rank";
    if (v.empty()) return doubleNull();
    double n = static_cast<double>(v.size());
    double below = static_cast<double>(std::lower_bound(v.begin(), v.end(), score) - v.begin());
    double atOrBelow = static_cast<double>(std::upper_bound(v.begin(), v.end(), score) - v.begin());
    double p;
    if (method == "strict") p = below / n;
    else if (method == "weak") p = atOrBelow / n;
    else if (method == "mean") p = (below + atOrBelow) / (2 * n);
    else if (method == "rank") p = atOrBelow > below ? (below + 1 + atOrBelow) / (2 * n) : below / n;
    else c.fail("method must be 'rank', 'weak', 'strict' or 'mean'");
    return doubleScalar(100 * p);
}

double quantileOf(const std::vector<double>& v, double q, const std::string& how) {
    double pos = q * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    size_t hi = std::min(lo + 1, v.size() - 1);
    double frac = pos - static_cast<double>(lo);
    if (how == "lower") return v[lo];
    if (how == "higher") return frac > 0 ? v[hi] : v[lo];
    if (how == "midpoint") return frac > 0 ? (v[lo] + v[hi]) / 2 : v[lo];
    if (how == "nearest") {
        // halves go to the even position, as NumPy does
        if (frac > 0.5 || (frac == 0.5 && lo % 2 == 1)) return v[hi];
        return v[lo];
    }
    return v[lo] + (v[hi] - v[lo]) * frac;
}

// quantileSeries(X, q, [interpolation='linear']): X's quantiles at the levels
// q (a number or a vector of numbers in [0, 1]); interpolation 'linear',
// 'lower', 'higher', 'midpoint' or 'nearest'.
ConstantSP quantileSeriesFn(Call& c) {
    std::vector<double> v = presentSorted(c, c[0], "X");
    std::string how = c.size() > 2 ? requireText(c[2], c.name, "interpolation") : "linear";
    if (how != "linear" && how != "lower" && how != "higher" && how != "midpoint" && how != "nearest")
        c.fail("interpolation must be 'linear', 'lower', 'higher', 'midpoint' or 'nearest'");
    requireNumeric(c[1], c.name, "q");
    Doubles q(c[1], c.name);
    double* out;
    VectorSP r = newDoubles(q.size(), out);
    for (INDEX i = 0; i < q.size(); ++i) {
        if (!(q[i] >= 0 && q[i] <= 1)) c.fail("q must be between 0 and 1");
        out[i] = v.empty() ? DOUBLE_NULL : quantileOf(v, q[i], how);
    }
    markDoubleNulls(r, out, q.size());
    if (c[1]->isScalar()) return v.empty() ? doubleNull() : doubleScalar(out[0]);
    return r;
}

// cutPoints(X, binNum): binNum + 1 boundaries splitting X's values into
// binNum bins of (nearly) equal counts: the minimum, the value starting each
// later bin, and the maximum.
ConstantSP cutPointsFn(Call& c) {
    std::vector<double> v = presentSorted(c, c[0], "X");
    long long bins = requireInteger(c[1], c.name, "binNum");
    if (bins <= 0) c.fail("binNum must be a positive integer");
    if (static_cast<size_t>(bins) > v.size()) c.fail("binNum must not exceed the count of values present");
    size_t n = v.size();
    double* out;
    VectorSP r = newDoubles(bins + 1, out);
    for (long long k = 0; k < bins; ++k) out[k] = v[static_cast<size_t>(k * static_cast<long long>(n) / bins)];
    out[bins] = v[n - 1];
    r->setNullFlag(false);
    return r;
}

struct Range {
    double lo, hi;
};

Range rangeArg(Call& c, const ConstantSP& r, const char* what) {
    if (r.isNull() || !(r->isPair() || r->isVector()) || r->size() != 2 || !isNumeric(r))
        c.fail(std::string(what) + " must hold two numbers, low and high");
    Doubles d(r, c.name);
    if (isNullDouble(d[0]) || isNullDouble(d[1]) || !(d[0] < d[1]))
        c.fail(std::string(what) + " must hold two numbers, low below high");
    return {d[0], d[1]};
}

// Bucket of x among `count` equal buckets of [lo, hi]; hi falls in the last.
long long bucketOf(double x, const Range& r, long long count) {
    if (x < r.lo) return -1;
    if (x > r.hi) return count;
    long long b = static_cast<long long>(std::floor((x - r.lo) / (r.hi - r.lo) * count));
    return std::min(b, count - 1);
}

// bucketCount(X, dataRange, bucketNum, [includeOutbound=false]): the count of
// X's values in each of bucketNum equal-width buckets of dataRange (the high
// end falls in the last); includeOutbound adds the counts below and above.
ConstantSP bucketCountFn(Call& c) {
    requireNumeric(c[0], c.name, "X");
    if (!c[0]->isVector()) c.fail("X must be a vector");
    Range r = rangeArg(c, c[1], "dataRange");
    long long count = requireInteger(c[2], c.name, "bucketNum");
    if (count <= 0 || count > 100000000) c.fail("bucketNum must be a positive integer");
    bool outbound = false;
    if (c.size() > 3) {
        if (!c[3]->isScalar() || c[3]->getCategory() != LOGICAL || c[3]->isNull())
            c.fail("includeOutbound must be a boolean");
        outbound = c[3]->getBool() != 0;
    }
    Doubles x(c[0], c.name);
    std::vector<long long> counts(count + 2, 0);  // below, buckets..., above
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i])) ++counts[bucketOf(x[i], r, count) + 1];
    INDEX from = outbound ? 0 : 1, to = outbound ? count + 2 : count + 1;
    VectorSP out = Util::createVector(DT_LONG, to - from);
    std::copy(counts.begin() + from, counts.begin() + to, static_cast<long long*>(out->getDataArray()));
    return out;
}

// histogram2d(X, Y, bins, [range]): counts of the (x, y) pairs present in a
// grid of equal-width bins, a matrix with X's bins as rows. bins is a count or
// (xBins, yBins); range is (xLow, xHigh, yLow, yHigh), by default the data's
// extent.
ConstantSP histogram2dFn(Call& c) {
    requireNumeric(c[0], c.name, "X");
    requireNumeric(c[1], c.name, "Y");
    if (!c[0]->isVector() || !c[1]->isVector() || c[0]->size() != c[1]->size())
        c.fail("X and Y must be vectors of one length");
    requireNumeric(c[2], c.name, "bins");
    Doubles b(c[2], c.name);
    if (!(b.size() == 1 || b.size() == 2)) c.fail("bins must be a count or two counts");
    // checked as doubles: the counts' product, or a count past LONG, would overflow as integers
    double bx = b[0], by = b[b.size() - 1];
    if (!(bx >= 1 && by >= 1 && bx == std::floor(bx) && by == std::floor(by) && bx * by <= 100000000))
        c.fail("bins must be positive integers");
    long long nx = static_cast<long long>(bx), ny = static_cast<long long>(by);
    Doubles x(c[0], c.name), y(c[1], c.name);
    Range rx{0, 0}, ry{0, 0};
    if (c.size() > 3) {
        requireNumeric(c[3], c.name, "range");
        Doubles r(c[3], c.name);
        if (r.size() != 4) c.fail("range must hold four numbers: xLow, xHigh, yLow, yHigh");
        rx = {r[0], r[1]}, ry = {r[2], r[3]};
        if (!(rx.lo < rx.hi && ry.lo < ry.hi)) c.fail("range must hold four numbers: xLow, xHigh, yLow, yHigh");
    } else {
        bool any = false;
        for (INDEX i = 0; i < x.size(); ++i) {
            if (isNullDouble(x[i]) || isNullDouble(y[i])) continue;
            if (!any) rx = {x[i], x[i]}, ry = {y[i], y[i]}, any = true;
            rx = {std::min(rx.lo, x[i]), std::max(rx.hi, x[i])};
            ry = {std::min(ry.lo, y[i]), std::max(ry.hi, y[i])};
        }
        // a degenerate extent is widened by a half on each side, as NumPy does
        if (rx.lo == rx.hi) rx = {rx.lo - 0.5, rx.hi + 0.5};
        if (ry.lo == ry.hi) ry = {ry.lo - 0.5, ry.hi + 0.5};
    }
    size_t cells = static_cast<size_t>(nx * ny);
    auto* buf = static_cast<long long*>(std::calloc(std::max<size_t>(cells, 1), sizeof(long long)));
    if (buf == nullptr) throw MemoryException();
    for (INDEX i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i]) || isNullDouble(y[i])) continue;
        long long bx = bucketOf(x[i], rx, nx), by = bucketOf(y[i], ry, ny);
        if (bx < 0 || bx >= nx || by < 0 || by >= ny) continue;
        ++buf[by * nx + bx];  // column-major: column by, row bx
    }
    VectorSP m = Util::createMatrix(DT_LONG, static_cast<int>(ny), static_cast<int>(nx), static_cast<int>(ny), 0, buf,
                                    nullptr, 0, false);
    if (m.isNull()) {
        std::free(buf);
        throw MemoryException();
    }
    return m;
}

const Family bucketStatistics{{
    fn<"percentileRank", &percentileRankFn>(2, 3, Kind::Aggregate, "percentileRank(X, score, [method='rank'])"),
    fn<"quantileSeries", &quantileSeriesFn>(2, 3, Kind::Aggregate, "quantileSeries(X, q, [interpolation='linear'])"),
    fn<"cutPoints", &cutPointsFn>(2, 2, Kind::Aggregate, "cutPoints(X, binNum)"),
    fn<"bucketCount", &bucketCountFn>(3, 4, Kind::Aggregate,
                                       "bucketCount(X, dataRange, bucketNum, [includeOutbound=false])"),
    fn<"histogram2d", &histogram2dFn>(3, 4, Kind::Aggregate, "histogram2d(X, Y, bins, [range])"),
}};

}  // namespace

}  // namespace qrn::builtin
