// Seasonal-trend decomposition by loess (Cleveland, Cleveland, McRae and
// Terpenning, 1990): stl, the inner loop of seasonal cycle-subseries smoothing,
// low-pass filtering and trend smoothing, with the robustness iterations of
// bisquare weights on the remainder; and seasonalEsd, the generalised ESD test
// on the remainder of a periodic decomposition (the seasonal hybrid ESD
// method: median and median absolute deviation in place of mean and standard
// deviation when hybrid).
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>

#include "NumericSupport.h"
#include "Table.h"
#include "ContainerUtil.h"

namespace qrn::builtin {

namespace {

using Series = std::vector<double>;

struct Loess {
    int len;    // span, odd
    int deg;    // 0 or 1
    int jump;   // smooth every jump-th point, interpolate between
};

// Loess estimate at xs (1-based positions) from y[nleft..nright] (1-based),
// robustness weights rw when given; false when every weight is zero.
bool estimate(const double* y, int n, int len, int deg, double xs, double& ys, int nleft, int nright, double* w,
              const double* rw) {
    double range = n - 1.0;
    double h = std::max(xs - nleft, nright - xs);
    if (len > n) h += (len - n) / 2;
    double h9 = 0.999 * h, h1 = 0.001 * h, a = 0;
    for (int j = nleft; j <= nright; ++j) {
        w[j - 1] = 0;
        double r = std::fabs(j - xs);
        if (r <= h9) {
            if (r <= h1) {
                w[j - 1] = 1;
            } else {
                double q = r / h;
                q = 1 - q * q * q;
                w[j - 1] = q * q * q;
            }
            if (rw) w[j - 1] *= rw[j - 1];
            a += w[j - 1];
        }
    }
    if (a <= 0) return false;
    for (int j = nleft; j <= nright; ++j) w[j - 1] /= a;
    if (h > 0 && deg > 0) {
        a = 0;
        for (int j = nleft; j <= nright; ++j) a += w[j - 1] * j;
        double b = xs - a, c = 0;
        for (int j = nleft; j <= nright; ++j) c += w[j - 1] * (j - a) * (j - a);
        if (std::sqrt(c) > 0.001 * range) {
            b /= c;
            for (int j = nleft; j <= nright; ++j) w[j - 1] *= b * (j - a) + 1;
        }
    }
    ys = 0;
    for (int j = nleft; j <= nright; ++j) ys += w[j - 1] * y[j - 1];
    return true;
}

// Loess smooth of y[0..n) into ys.
void smooth(const double* y, int n, Loess s, const double* rw, double* ys, double* work) {
    if (n < 2) {
        ys[0] = y[0];
        return;
    }
    int jump = std::min(s.jump, n - 1), nleft = 1, nright = n;
    auto at = [&](int i) {
        if (!estimate(y, n, s.len, s.deg, i, ys[i - 1], nleft, nright, work, rw)) ys[i - 1] = y[i - 1];
    };
    if (s.len >= n) {
        nleft = 1, nright = n;
        for (int i = 1; i <= n; i += jump) at(i);
    } else if (jump == 1) {
        int half = (s.len + 1) / 2;
        nleft = 1, nright = s.len;
        for (int i = 1; i <= n; ++i) {
            if (i > half && nright != n) ++nleft, ++nright;
            at(i);
        }
    } else {
        int half = (s.len + 1) / 2;
        for (int i = 1; i <= n; i += jump) {
            if (i < half) {
                nleft = 1, nright = s.len;
            } else if (i >= n - half + 1) {
                nleft = n - s.len + 1, nright = n;
            } else {
                nleft = i - half + 1, nright = s.len + i - half;
            }
            at(i);
        }
    }
    if (jump == 1) return;
    for (int i = 1; i <= n - jump; i += jump) {
        double delta = (ys[i + jump - 1] - ys[i - 1]) / jump;
        for (int j = i + 1; j <= i + jump - 1; ++j) ys[j - 1] = ys[i - 1] + delta * (j - i);
    }
    int k = ((n - 1) / jump) * jump + 1;
    if (k != n) {
        at(n);
        if (k != n - 1) {
            double delta = (ys[n - 1] - ys[k - 1]) / (n - k);
            for (int j = k + 1; j <= n - 1; ++j) ys[j - 1] = ys[k - 1] + delta * (j - k);
        }
    }
}

// Moving average of length len: n - len + 1 values.
void movingAverage(const double* x, int n, int len, double* out) {
    double v = 0;
    for (int i = 0; i < len; ++i) v += x[i];
    out[0] = v / len;
    for (int j = 1, k = len, m = 0; j < n - len + 1; ++j, ++k, ++m) {
        v = v - x[m] + x[k];
        out[j] = v / len;
    }
}

struct Stl {
    int period;
    Loess seasonal, trend, lowPass;
};

// Cycle-subseries smoothing of y, each subseries extended by one value at
// either end: n + 2 period values into season.
void subseries(const Series& y, const Stl& p, const double* rw, Series& season) {
    int n = static_cast<int>(y.size()), np = p.period;
    Series sub(n / np + 3), out(n / np + 3), subRw(n / np + 3), work(n / np + 3);
    for (int j = 0; j < np; ++j) {
        int k = (n - j - 1) / np + 1;
        for (int i = 0; i < k; ++i) sub[i] = y[i * np + j];
        if (rw)
            for (int i = 0; i < k; ++i) subRw[i] = rw[i * np + j];
        const double* w = rw ? subRw.data() : nullptr;
        smooth(sub.data(), k, p.seasonal, w, out.data() + 1, work.data());
        int nright = std::min(p.seasonal.len, k);
        if (!estimate(sub.data(), k, p.seasonal.len, p.seasonal.deg, 0, out[0], 1, nright, work.data(), w))
            out[0] = out[1];
        int nleft = std::max(1, k - p.seasonal.len + 1);
        if (!estimate(sub.data(), k, p.seasonal.len, p.seasonal.deg, k + 1, out[k + 1], nleft, k, work.data(), w))
            out[k + 1] = out[k];
        for (int m = 0; m < k + 2; ++m) season[m * np + j] = out[m];
    }
}

// One pass of the inner loop, `inner` times.
void innerLoop(const Series& y, const Stl& p, int inner, const double* rw, Series& season, Series& trend) {
    int n = static_cast<int>(y.size()), np = p.period;
    Series detrended(n), cycle(n + 2 * np), ma(n + 2 * np), ma2(n + 2 * np), low(n), work(n + 2 * np);
    for (int it = 0; it < inner; ++it) {
        for (int i = 0; i < n; ++i) detrended[i] = y[i] - trend[i];
        subseries(detrended, p, rw, cycle);
        // Low-pass filter of the cycle-subseries: moving averages of period, period and 3, then loess.
        movingAverage(cycle.data(), n + 2 * np, np, ma.data());
        movingAverage(ma.data(), n + np + 1, np, ma2.data());
        movingAverage(ma2.data(), n + 2, 3, ma.data());
        smooth(ma.data(), n, p.lowPass, nullptr, low.data(), work.data());
        for (int i = 0; i < n; ++i) season[i] = cycle[np + i] - low[i];
        for (int i = 0; i < n; ++i) detrended[i] = y[i] - season[i];
        smooth(detrended.data(), n, p.trend, rw, trend.data(), work.data());
    }
}

// Bisquare weights of the remainder at six times its median absolute value.
void robustnessWeights(const Series& y, const Series& fit, Series& rw) {
    int n = static_cast<int>(y.size());
    Series r(n);
    for (int i = 0; i < n; ++i) r[i] = std::fabs(y[i] - fit[i]);
    Series sorted(r);
    int m1 = n / 2, m2 = n - (n / 2 + 1);
    std::nth_element(sorted.begin(), sorted.begin() + m1, sorted.end());
    double a = sorted[m1];
    std::nth_element(sorted.begin(), sorted.begin() + m2, sorted.end());
    double cmad = 3 * (a + sorted[m2]), c9 = 0.999 * cmad, c1 = 0.001 * cmad;
    for (int i = 0; i < n; ++i) {
        if (r[i] <= c1) {
            rw[i] = 1;
        } else if (r[i] <= c9) {
            double q = r[i] / cmad;
            rw[i] = (1 - q * q) * (1 - q * q);
        } else {
            rw[i] = 0;
        }
    }
}

struct Decomposition {
    Series seasonal, trend, weights;
};

Decomposition decompose(const Series& y, const Stl& p, int inner, int outer) {
    size_t n = y.size();
    Decomposition d{Series(n + 2 * p.period, 0.0), Series(n, 0.0), Series(n, 1.0)};
    bool useRw = false;
    for (int k = 0;; ++k) {
        innerLoop(y, p, inner, useRw ? d.weights.data() : nullptr, d.seasonal, d.trend);
        if (k + 1 > outer) break;
        Series fit(n);
        for (size_t i = 0; i < n; ++i) fit[i] = d.trend[i] + d.seasonal[i];
        robustnessWeights(y, fit, d.weights);
        useRw = true;
    }
    if (outer <= 0) std::fill(d.weights.begin(), d.weights.end(), 1.0);
    d.seasonal.resize(n);
    return d;
}

int oddArg(const Args& a, size_t i, int dflt, int least, const char* fn, const char* what) {
    long long v = given(a, i) ? readInteger(a[i], fn, what) : dflt;
    if (v < least || v % 2 == 0 || v > 100000000)
        reject(fn, std::string(what) + " must be an odd integer of at least " + std::to_string(least));
    return static_cast<int>(v);
}

Series seriesArg(const ConstantSP& x, const char* fn, long long period) {
    Series y = readVector(x, fn, "X");
    if (static_cast<long long>(y.size()) < 2 * period) reject(fn, "X must hold at least two periods");
    for (double v : y)
        if (!std::isfinite(v)) reject(fn, "X must hold finite values");
    return y;
}

long long periodArg(const Args& a, size_t i, const char* fn) {
    long long period = readInteger(a[i], fn, "period");
    if (period < 2 || period > 100000000) reject(fn, "period must be at least 2");
    return period;
}

// stl(X, period, [seasonal=7], [trend], [lowPass], [robust=false]): X =
// "trend" + "seasonal" + "residual", also "weights" (robustness weights, 1 when
// not robust). seasonal, trend and lowPass are the odd loess spans of the
// seasonal, trend and low-pass smoothers; trend defaults to the smallest odd
// integer >= 1.5 period / (1 - 1.5 / seasonal), lowPass to the smallest odd
// integer > period. Robust fits take 2 inner and 15 outer iterations, others 5
// inner and none.
ConstantSP stlFn(Call& c) {
    long long period = periodArg(c.args, 1, c.name);
    Series y = seriesArg(c[0], c.name, period);
    int seasonal = oddArg(c.args, 2, 7, 3, c.name, "seasonal");
    int trendDefault = static_cast<int>(std::ceil(1.5 * period / (1 - 1.5 / seasonal)));
    trendDefault += trendDefault % 2 == 0;
    int trend = oddArg(c.args, 3, trendDefault, 3, c.name, "trend");
    int lowPass = oddArg(c.args, 4, static_cast<int>(period + 1 + period % 2), 3, c.name, "lowPass");
    if (lowPass <= period) reject(c.name, "lowPass must be greater than period");
    bool robust = optBool(c.args, 5, false);
    Stl p{static_cast<int>(period), {seasonal, 1, 1}, {trend, 1, 1}, {lowPass, 1, 1}};
    Decomposition d = decompose(y, p, robust ? 2 : 5, robust ? 15 : 0);
    Series resid(y.size());
    for (size_t i = 0; i < y.size(); ++i) resid[i] = y[i] - d.seasonal[i] - d.trend[i];
    Results r;
    r.set("trend", vectorValue(d.trend)).set("seasonal", vectorValue(d.seasonal));
    r.set("residual", vectorValue(resid)).set("weights", vectorValue(d.weights));
    return r.value();
}

double median(Series v) {
    size_t n = v.size(), h = n / 2;
    std::nth_element(v.begin(), v.begin() + h, v.end());
    double hi = v[h];
    if (n % 2) return hi;
    return (*std::max_element(v.begin(), v.begin() + h) + hi) / 2;
}

// seasonalEsd(X, period, [maxAnomalies=0.1], [alpha=0.05], [hybrid=true]): the
// anomalies of X after its periodic seasonal component and median are taken
// out: a table of "index" (from 0) and "anomaly" (the value of X), most
// extreme first. maxAnomalies is the largest share of X reported (below 0.5).
ConstantSP seasonalEsdFn(Call& c) {
    long long period = periodArg(c.args, 1, c.name);
    Series y = seriesArg(c[0], c.name, period);
    double share = optDouble(c.args, 2, 0.1, c.name, "maxAnomalies");
    if (!(share > 0 && share < 0.5)) reject(c.name, "maxAnomalies must lie in (0, 0.5)");
    double alpha = optDouble(c.args, 3, 0.05, c.name, "alpha");
    if (!(alpha > 0 && alpha < 1)) reject(c.name, "alpha must lie in (0, 1)");
    bool hybrid = optBool(c.args, 4, true);
    auto n = static_cast<long long>(y.size());
    // A periodic seasonal component: a seasonal span longer than the series.
    int seasonalSpan = static_cast<int>(10 * n + 1);
    int trendSpan = static_cast<int>(std::ceil(1.5 * period / (1 - 1.5 / seasonalSpan)));
    trendSpan += trendSpan % 2 == 0;
    Stl p{static_cast<int>(period), {seasonalSpan, 0, 1}, {trendSpan, 1, 1},
          {static_cast<int>(period + 1 + period % 2), 1, 1}};
    Decomposition d = decompose(y, p, 5, 0);
    double med = median(y);
    Series r(y.size());
    for (size_t i = 0; i < y.size(); ++i) r[i] = y[i] - d.seasonal[i] - med;
    long long k = static_cast<long long>(std::floor(n * share));
    std::vector<int> live(y.size()), removed;
    for (size_t i = 0; i < y.size(); ++i) live[i] = static_cast<int>(i);
    long long found = 0;
    for (long long i = 1; i <= k; ++i) {
        Series v;
        for (int j : live) v.push_back(r[j]);
        double centre, scale;
        if (hybrid) {
            centre = median(v);
            Series dev;
            for (double e : v) dev.push_back(std::fabs(e - centre));
            scale = 1.4826 * median(dev);
        } else {
            double s = 0, ss = 0;
            for (double e : v) s += e;
            centre = s / v.size();
            for (double e : v) ss += (e - centre) * (e - centre);
            scale = std::sqrt(ss / (v.size() - 1));
        }
        if (!(scale > 0)) break;
        size_t at = 0;
        for (size_t j = 1; j < live.size(); ++j)
            if (std::fabs(r[live[j]] - centre) > std::fabs(r[live[at]] - centre)) at = j;
        double stat = std::fabs(r[live[at]] - centre) / scale;
        double df = n - i - 1;
        double t = boost::math::quantile(boost::math::students_t(df), 1 - alpha / (2 * (n - i + 1)));
        double lambda = (n - i) * t / std::sqrt((df + t * t) * (n - i + 1));
        removed.push_back(live[at]);
        live.erase(live.begin() + at);
        if (stat > lambda) found = i;
    }
    removed.resize(found);
    std::vector<double> values;
    for (int i : removed) values.push_back(y[i]);
    return Util::createTable({"index", "anomaly"}, {intVectorValue(removed), vectorValue(values)});
}

}  // namespace

const Family seasonalDecomposition{{
    fn<"stl", &stlFn>(2, 6, Kind::Table, "stl(X, period, [seasonal=7], [trend], [lowPass], [robust=false])"),
    fn<"seasonalEsd", &seasonalEsdFn>(2, 5, Kind::Table,
                                      "seasonalEsd(X, period, [maxAnomalies=0.1], [alpha=0.05], [hybrid=true])"),
}};

}  // namespace qrn::builtin
