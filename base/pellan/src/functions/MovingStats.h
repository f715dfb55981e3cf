// Statistics for the moving and time-moving executors (Executors.h).
//
// Sliding sums lose precision two ways: a large value entering and leaving
// the window leaves its rounding error behind, and sums of squares cancel
// when the mean is far from zero relative to the spread. So:
// - sums use compensated (two-sum) accumulation, adding and removing exactly
//   enough to give back the small values once a large one has left;
// - moments are kept about a shift K taken from the window (differences of
//   nearby values are exact), and the sums are recomputed from the window
//   whenever the magnitude of what passed through since the last recompute
//   makes the remaining moment unreliable.
// A sum that overflowed (or met an infinity) stays inf or NaN through any
// later add and remove, so after a removal the executors call repair(), which
// rebuilds a non-finite state from the window: a window the huge value has
// left gives its own answer again. Nothing is removed from a cumulative
// window, so its overflow stays, as it should.
#pragma once

#include <climits>
#include <cmath>

#include "FunctionSupport.h"

namespace qrn::builtin {

// The present value of x[from, to) nearest to m: a shift taken from the data
// keeps the differences of equal values exactly zero.
inline double nearestTo(double m, const double* x, INDEX from, INDEX to) {
    double best = m, gap = INFINITY;
    for (INDEX i = from; i < to; ++i)
        if (!isNullDouble(x[i]) && std::fabs(x[i] - m) < gap) best = x[i], gap = std::fabs(x[i] - m);
    return best;
}

// Compensated running sum: adding then removing a value restores the sum to
// within a rounding of the small terms.
struct CompensatedSum {
    double s = 0, c = 0;
    void add(double v) {
        double t = s + v;
        double bp = t - s;
        c += (s - (t - bp)) + (v - bp);
        s = t;
    }
    double value() const { return s + c; }
};

// The compensated sum of the values present in x[from, to).
inline CompensatedSum sumOf(const double* x, INDEX from, INDEX to) {
    CompensatedSum sum;
    for (INDEX i = from; i < to; ++i)
        if (!isNullDouble(x[i])) sum.add(x[i]);
    return sum;
}

struct SumStat {
    CompensatedSum sum;
    INDEX n = 0;
    void add(double v) { sum.add(v), ++n; }
    void remove(double v) {
        sum.add(-v), --n;
        if (n == 0) sum = CompensatedSum();
    }
    void repair(const double* x, INDEX from, INDEX to) {
        if (!std::isfinite(sum.value())) sum = sumOf(x, from, to);
    }
    INDEX count() const { return n; }
    double value(const double*, INDEX, INDEX) const { return sum.value(); }
};

// Integer sum (movingLong): exact while the sum fits a LONG.
// Sum of the LONG values present. The sum is exact in 128 bits, which no
// run of 64-bit adds and removes can overflow, so a window that overflowed a
// LONG sums right again once the culprit has left; value() is null while the
// sum doesn't fit a LONG (the null sentinel included), as + answers.
struct LongSumStat {
    int128 sum = 0;
    INDEX n = 0;
    void add(long long v) { sum += v, ++n; }
    void remove(long long v) { sum -= v, --n; }
    INDEX count() const { return n; }
    long long value() const {
        return sum > static_cast<int128>(LLONG_MAX) || sum <= static_cast<int128>(LLONG_MIN) ? LONG_NULL
                                                                                           : static_cast<long long>(sum);
    }
};

// The running sum of cumsum: a chain of +, null from its first overflow on.
struct LongRunningSumStat : LongSumStat {
    bool overflowed = false;
    void add(long long v) {
        LongSumStat::add(v);
        overflowed |= LongSumStat::value() == LONG_NULL;
    }
    long long value() const { return overflowed ? LONG_NULL : LongSumStat::value(); }
};

struct AvgStat : SumStat {
    double value(const double*, INDEX, INDEX) const { return sum.value() / static_cast<double>(n); }
};

// Sum of the squares of the values present (msum2).
struct SquareSumStat {
    CompensatedSum sum;
    INDEX n = 0;
    void add(double v) { sum.add(v * v), ++n; }
    void remove(double v) {
        sum.add(-(v * v)), --n;
        if (n == 0) sum = CompensatedSum();
    }
    void repair(const double* x, INDEX from, INDEX to) {
        if (std::isfinite(sum.value())) return;
        sum = CompensatedSum();
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i])) sum.add(x[i] * x[i]);
    }
    INDEX count() const { return n; }
    double value(const double*, INDEX, INDEX) const { return sum.value(); }
};

// Weighted sum of x by y (mwsum), or that sum over the sum of the weights
// (mwavg), over the pairs present.
struct WeightedStat {
    bool average = false;
    CompensatedSum sxy, sy;
    INDEX n = 0;
    void add(double x, double y) { sxy.add(x * y), sy.add(y), ++n; }
    void remove(double x, double y) {
        sxy.add(-(x * y)), sy.add(-y), --n;
        if (n == 0) sxy = sy = CompensatedSum();
    }
    void repair(const double* x, const double* y, INDEX from, INDEX to) {
        if (std::isfinite(sxy.value()) && std::isfinite(sy.value())) return;
        sxy = sy = CompensatedSum();
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i]) && !isNullDouble(y[i])) sxy.add(x[i] * y[i]), sy.add(y[i]);
    }
    INDEX count() const { return n; }
    double value(const double*, const double*, INDEX, INDEX) const {
        if (!average) return sxy.value();
        double w = sy.value();
        return w == 0 ? NAN : sxy.value() / w;
    }
};

// The largest share of what passed through the sums that the remaining moment
// may be before its rounding error could show (relative error about 2e-16 /
// this ratio).
constexpr double kMomentSafeRatio = 1e-8;

// Second central moment: variance (sample or population) or its square root.
struct VarStat {
    bool sample = true;
    bool root = false;
    double k = 0;            // shift
    double s1 = 0, s2 = 0;   // sums of (v - k) and (v - k)^2
    double through = 0;      // sum of (v - k)^2 added and removed since the last recompute
    INDEX n = 0;

    void add(double v) {
        if (n == 0) k = v, s1 = s2 = through = 0;
        double d = v - k;
        s1 += d, s2 += d * d, through += d * d, ++n;
    }
    void remove(double v) {
        double d = v - k;
        s1 -= d, s2 -= d * d, through += d * d, --n;
    }
    INDEX count() const { return n; }
    double m2() const { return s2 - s1 * s1 / static_cast<double>(n); }
    void recompute(const double* x, INDEX from, INDEX to) {
        double sum = 0;
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i])) sum += x[i];
        k = nearestTo(sum / static_cast<double>(n), x, from, to);
        s1 = s2 = 0;
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i])) {
                double d = x[i] - k;
                s1 += d, s2 += d * d;
            }
        through = s2;
    }
    void repair(const double* x, INDEX from, INDEX to) {
        if (n > 0 && !(std::isfinite(s1) && std::isfinite(s2) && std::isfinite(through))) recompute(x, from, to);
    }
    double value(const double* x, INDEX from, INDEX to) {
        if (n < (sample ? 2 : 1)) return NAN;
        double m = m2();
        if (m < kMomentSafeRatio * through) {
            recompute(x, from, to);
            m = m2();
        }
        if (m < 0) m = 0;
        double v = m / static_cast<double>(sample ? n - 1 : n);
        return root ? std::sqrt(v) : v;
    }
};

// Skewness m3 / m2^1.5 or kurtosis m4 / m2^2 (population moments), from
// power sums about the shift.
struct ShapeStat {
    bool kurtosis = false;
    double k = 0;
    double s[5] = {0, 0, 0, 0, 0};
    double through = 0;
    INDEX n = 0;

    void put(double v, double sign) {
        double d = v - k, p = d;
        for (int j = 1; j <= 4; ++j, p *= d) s[j] += sign * p;
        through += d * d;
    }
    void add(double v) {
        if (n == 0) k = v, s[1] = s[2] = s[3] = s[4] = through = 0;
        put(v, 1), ++n;
    }
    void remove(double v) { put(v, -1), --n; }
    INDEX count() const { return n; }
    double centralSecond() const {
        double c = static_cast<double>(n), a = s[1] / c;
        return s[2] / c - a * a;
    }
    void recompute(const double* x, INDEX from, INDEX to) {
        double sum = 0;
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i])) sum += x[i];
        k = nearestTo(sum / static_cast<double>(n), x, from, to);
        s[1] = s[2] = s[3] = s[4] = through = 0;
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i])) put(x[i], 1);
    }
    void repair(const double* x, INDEX from, INDEX to) {
        bool finite = std::isfinite(through);
        for (int j = 1; j <= 4; ++j) finite = finite && std::isfinite(s[j]);
        if (n > 0 && !finite) recompute(x, from, to);
    }
    double value(const double* x, INDEX from, INDEX to) {
        double c = static_cast<double>(n);
        if (centralSecond() * c < kMomentSafeRatio * through) recompute(x, from, to);
        double a = s[1] / c, e2 = s[2] / c, e3 = s[3] / c, e4 = s[4] / c;
        double m2 = e2 - a * a;
        if (m2 <= 0) return NAN;
        if (!kurtosis) return (e3 - 3 * a * e2 + 2 * a * a * a) / std::pow(m2, 1.5);
        return (e4 - 4 * a * e3 + 6 * a * a * e2 - 3 * a * a * a * a) / (m2 * m2);
    }
};

enum class PairResult { Covar, Corr, Beta };

// Co-moments of the pairs (x, y): covariance, correlation, or the slope of
// y on x (beta) as configured.
struct PairStat {
    PairResult what = PairResult::Covar;
    double kx = 0, ky = 0;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
    double throughX = 0, throughY = 0;
    INDEX n = 0;

    void add(double x, double y) {
        if (n == 0) kx = x, ky = y, sx = sy = sxx = syy = sxy = throughX = throughY = 0;
        double dx = x - kx, dy = y - ky;
        sx += dx, sy += dy, sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
        throughX += dx * dx, throughY += dy * dy, ++n;
    }
    void remove(double x, double y) {
        double dx = x - kx, dy = y - ky;
        sx -= dx, sy -= dy, sxx -= dx * dx, syy -= dy * dy, sxy -= dx * dy;
        throughX += dx * dx, throughY += dy * dy, --n;
    }
    INDEX count() const { return n; }
    void recompute(const double* x, const double* y, INDEX from, INDEX to) {
        double mx = 0, my = 0;
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i]) && !isNullDouble(y[i])) mx += x[i], my += y[i];
        kx = nearestTo(mx / static_cast<double>(n), x, from, to);
        ky = nearestTo(my / static_cast<double>(n), y, from, to);
        sx = sy = sxx = syy = sxy = 0;
        for (INDEX i = from; i < to; ++i)
            if (!isNullDouble(x[i]) && !isNullDouble(y[i])) {
                double dx = x[i] - kx, dy = y[i] - ky;
                sx += dx, sy += dy, sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
            }
        throughX = sxx, throughY = syy;
    }
    void repair(const double* x, const double* y, INDEX from, INDEX to) {
        bool finite = std::isfinite(sx) && std::isfinite(sy) && std::isfinite(sxx) && std::isfinite(syy) &&
                      std::isfinite(sxy) && std::isfinite(throughX) && std::isfinite(throughY);
        if (n > 0 && !finite) recompute(x, y, from, to);
    }
    double value(const double* x, const double* y, INDEX from, INDEX to) {
        if (n < 2) return NAN;
        double c = static_cast<double>(n);
        double vx = sxx - sx * sx / c, vy = syy - sy * sy / c;
        if (vx < kMomentSafeRatio * throughX || vy < kMomentSafeRatio * throughY) {
            recompute(x, y, from, to);
            vx = sxx - sx * sx / c, vy = syy - sy * sy / c;
        }
        double cxy = sxy - sx * sy / c;
        switch (what) {
            case PairResult::Covar: return cxy / (c - 1);
            case PairResult::Corr: {
                if (vx <= 0 || vy <= 0) return NAN;
                double r = cxy / std::sqrt(vx * vy);
                return r > 1 ? 1 : r < -1 ? -1 : r;
            }
            case PairResult::Beta: return vx <= 0 ? NAN : cxy / vx;
        }
        return NAN;
    }
};

}  // namespace qrn::builtin
