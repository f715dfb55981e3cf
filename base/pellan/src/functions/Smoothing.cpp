// loess: locally weighted linear regression of y on x, made robust against
// outliers by reweighting with the bisquare of the residuals.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

double tricube(double d) {
    if (d >= 1) return 0;
    double t = 1 - d * d * d;
    return t * t * t;
}

// One pass over the points sorted by x: each fit uses the k nearest points,
// weighted by the tricube of their distance over the farthest one's and by the
// robustness weights.
void localFits(const std::vector<double>& x, const std::vector<double>& y, size_t k, const std::vector<double>& rw,
               std::vector<double>& fit) {
    size_t n = x.size(), left = 0, right = k;  // window [left, right)
    std::vector<double> w(n);
    for (size_t i = 0; i < n; ++i) {
        double xv = x[i];
        while (right < n && xv > (x[left] + x[right]) / 2) ++left, ++right;
        double radius = std::max(xv - x[left], x[right - 1] - xv);
        double sum = 0;
        int nonzero = 0;
        for (size_t j = left; j < right; ++j) {
            w[j] = (radius > 0 ? tricube(std::abs(x[j] - xv) / radius) : 1.0) * rw[j];
            sum += w[j];
            nonzero += w[j] > 1e-12;
        }
        if (nonzero < 2) {
            fit[i] = y[i];
            continue;
        }
        double mx = 0, vx = 0;
        for (size_t j = left; j < right; ++j) w[j] /= sum, mx += w[j] * x[j];
        for (size_t j = left; j < right; ++j) vx += w[j] * (x[j] - mx) * (x[j] - mx);
        vx = std::max(vx, 1e-12);
        double f = 0;
        for (size_t j = left; j < right; ++j) f += w[j] * (1 + (xv - mx) * (x[j] - mx) / vx) * y[j];
        fit[i] = f;
    }
}

// loess(x, y, [frac=2/3], [it=3]): the smoothed y at every x, in input order.
// Each local fit uses frac of the points; it robustness passes follow the
// first fit.
ConstantSP loessFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> x = readVector(c[0], fn, "x"), y = readVector(c[1], fn, "y");
    if (x.size() != y.size()) reject(fn, "x and y must have the same length");
    double frac = optDouble(c.args, 2, 2.0 / 3.0, fn, "frac");
    long long it = optInteger(c.args, 3, 3, fn, "it");
    if (!(frac > 0 && frac <= 1)) reject(fn, "frac must be in (0, 1]");
    if (it < 0) reject(fn, "it must not be negative");
    size_t n = x.size();
    if (n < 2) reject(fn, "x must hold at least 2 points");
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) { return x[i] < x[j]; });
    std::vector<double> sx(n), sy(n), fit(n), rw(n, 1.0), res(n);
    for (size_t i = 0; i < n; ++i) sx[i] = x[order[i]], sy[i] = y[order[i]];
    size_t k = std::clamp<size_t>(static_cast<size_t>(frac * n + 1e-10), 2, n);
    for (long long pass = 0; pass <= it; ++pass) {
        localFits(sx, sy, k, rw, fit);
        if (pass == it) break;
        for (size_t i = 0; i < n; ++i) res[i] = std::abs(sy[i] - fit[i]);
        std::vector<double> sorted = res;
        std::nth_element(sorted.begin(), sorted.begin() + n / 2, sorted.end());
        double med = sorted[n / 2];
        if (n % 2 == 0) med = (med + *std::max_element(sorted.begin(), sorted.begin() + n / 2)) / 2;
        if (med == 0) break;  // an exact fit leaves nothing to reweight
        for (size_t i = 0; i < n; ++i) {
            double u = res[i] / (6 * med);
            rw[i] = u >= 1 ? 0 : (1 - u * u) * (1 - u * u);
        }
    }
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[order[i]] = fit[i];
    return vectorValue(out);
}

}  // namespace

const Family smoothing{{
    fn<"loess", &loessFn>(2, 4, Kind::Series, "loess(x, y, [frac], [it])"),
}};

}  // namespace qrn::builtin
