// B-splines in the (knots, coefficients, degree) form: splrep fits one
// (interpolating, with not-a-knot interior knots at the data, or least squares
// on given interior knots), splev evaluates it or its derivatives, spline does
// both. The coefficient vector is padded with degree + 1 zeros to the knots'
// length, the layout NumPy users know.
#include <lapacke.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

#include "NumericSupport.h"
#include "Scalar.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

struct Spline {
    std::vector<double> t, c;
    int k = 3;
};

// The knot span holding x: t[mu] <= x < t[mu + 1], clamped to the spline's base interval.
int span(const Spline& s, double x) {
    int n = static_cast<int>(s.t.size()) - s.k - 1;  // coefficients
    auto it = std::upper_bound(s.t.begin() + s.k + 1, s.t.begin() + n, x);
    return static_cast<int>(it - s.t.begin()) - 1;
}

// The k + 1 nonzero basis functions at x on span mu (Cox-de Boor).
void basis(const std::vector<double>& t, int k, int mu, double x, double* out) {
    double left[8], right[8];
    out[0] = 1;
    for (int j = 1; j <= k; ++j) {
        left[j] = x - t[mu + 1 - j];
        right[j] = t[mu + j] - x;
        double saved = 0;
        for (int r = 0; r < j; ++r) {
            double den = right[r + 1] + left[j - r];
            double temp = den != 0 ? out[r] / den : 0;
            out[r] = saved + right[r + 1] * temp;
            saved = left[j - r] * temp;
        }
        out[j] = saved;
    }
}

double evaluate(const Spline& s, double x) {
    int mu = span(s, x);
    double b[8];
    basis(s.t, s.k, mu, x, b);
    double v = 0;
    for (int j = 0; j <= s.k; ++j) v += s.c[mu - s.k + j] * b[j];
    return v;
}

// The derivative as a spline of one degree less on the inner knots.
Spline derivative(const Spline& s) {
    Spline d;
    d.k = s.k - 1;
    d.t.assign(s.t.begin() + 1, s.t.end() - 1);
    int n = static_cast<int>(s.t.size()) - s.k - 1;
    d.c.assign(d.t.size(), 0.0);
    for (int j = 0; j + 1 < n; ++j) {
        double den = s.t[j + s.k + 1] - s.t[j + 1];
        d.c[j] = den > 0 ? s.k * (s.c[j + 1] - s.c[j]) / den : 0;
    }
    return d;
}

std::vector<double> increasing(const ConstantSP& x, const char* fn, const char* what) {
    std::vector<double> v = readVector(x, fn, what);
    for (size_t i = 1; i < v.size(); ++i)
        if (!(v[i] > v[i - 1])) reject(fn, std::string(what) + " must be strictly increasing");
    return v;
}

int degree(const Args& a, size_t i, const char* fn) {
    long long k = optInteger(a, i, 3, fn, "k");
    if (k < 1 || k > 5) reject(fn, "k must be an integer from 1 to 5");
    return static_cast<int>(k);
}

// Interpolation: interior knots at the data (odd k) or between them (even k),
// coefficients from the banded collocation system.
Spline interpolate(const std::vector<double>& x, const std::vector<double>& y, int k, const char* fn) {
    int m = static_cast<int>(x.size());
    Spline s;
    s.k = k;
    s.t.assign(k + 1, x.front());
    for (int j = 0; j < m - k - 1; ++j)
        s.t.push_back(k % 2 ? x[j + (k + 1) / 2] : 0.5 * (x[j + k / 2] + x[j + k / 2 + 1]));
    s.t.insert(s.t.end(), k + 1, x.back());
    // Band storage for dgbsv: kl = ku = k, leading dimension 2kl + ku + 1.
    lapack_int n = m, kl = k, ku = k, ldab = 2 * kl + ku + 1;
    std::vector<double> ab(static_cast<size_t>(ldab) * n, 0.0), rhs = y;
    std::vector<lapack_int> pivots(n);
    double b[8];
    for (int i = 0; i < m; ++i) {
        int mu = span(s, x[i]);
        basis(s.t, k, mu, x[i], b);
        for (int j = 0; j <= k; ++j) {
            int col = mu - k + j;
            ab[static_cast<size_t>(col) * ldab + (kl + ku + i - col)] = b[j];
        }
    }
    lapack_int info = LAPACKE_dgbsv(LAPACK_COL_MAJOR, n, kl, ku, 1, ab.data(), ldab, pivots.data(), rhs.data(), n);
    if (info != 0) reject(fn, "the interpolation system is singular");
    s.c = std::move(rhs);
    s.c.resize(s.t.size(), 0.0);
    return s;
}

// Weighted least squares on the given interior knots.
Spline leastSquares(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& w,
                    const std::vector<double>& interior, int k, const char* fn) {
    Spline s;
    s.k = k;
    s.t.assign(k + 1, x.front());
    for (double v : interior) {
        if (!(v > x.front() && v < x.back())) reject(fn, "interior knots must lie strictly inside the range of x");
        if (v < s.t.back()) reject(fn, "interior knots must be increasing");
        s.t.push_back(v);
    }
    s.t.insert(s.t.end(), k + 1, x.back());
    int m = static_cast<int>(x.size()), n = static_cast<int>(s.t.size()) - k - 1;
    if (m < n) reject(fn, "there must be more points than coefficients");
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(m, n);
    Eigen::VectorXd wy(m);
    double b[8];
    for (int i = 0; i < m; ++i) {
        int mu = span(s, x[i]);
        basis(s.t, k, mu, x[i], b);
        double wi = w.empty() ? 1.0 : w[i];
        for (int j = 0; j <= k; ++j) B(i, mu - k + j) = wi * b[j];
        wy[i] = wi * y[i];
    }
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(B);
    if (qr.rank() < n) reject(fn, "the knots leave a coefficient without data (choose knots between the points)");
    Eigen::VectorXd c = qr.solve(wy);
    s.c.assign(c.data(), c.data() + n);
    s.c.resize(s.t.size(), 0.0);
    return s;
}

Spline fit(const Args& a, size_t wAt, size_t kAt, size_t tAt, const char* fn) {
    std::vector<double> x = increasing(a[0], fn, "x"), y = readVector(a[1], fn, "y");
    if (x.size() != y.size()) reject(fn, "x and y must have the same length");
    int k = degree(a, kAt, fn);
    if (static_cast<int>(x.size()) <= k) reject(fn, "there must be more points than the degree k");
    std::vector<double> w;
    if (wAt && given(a, wAt)) {
        w = readVector(a[wAt], fn, "w");
        if (w.size() != x.size()) reject(fn, "w must have one weight per point");
        for (double v : w)
            if (!(v > 0)) reject(fn, "w must hold positive weights");
    }
    if (tAt && given(a, tAt)) return leastSquares(x, y, w, readVector(a[tAt], fn, "t"), k, fn);
    if (!w.empty()) reject(fn, "weights apply to least-squares fits: give the interior knots t");
    return interpolate(x, y, k, fn);
}

ConstantSP tckValue(const Spline& s) {
    VectorSP tck = Util::createVector(DT_ANY, 3);
    tck->set(0, vectorValue(s.t));
    tck->set(1, vectorValue(s.c));
    tck->set(2, new Int(s.k));
    return tck;
}

Spline readTck(const ConstantSP& v, const char* fn) {
    if (v.isNull() || !v->isVector() || v->size() != 3)
        reject(fn, "tck must be a tuple (knots, coefficients, degree)");
    Spline s;
    s.t = readVector(v->get(0), fn, "tck's knots");
    s.c = readVector(v->get(1), fn, "tck's coefficients");
    long long k = readInteger(v->get(2), fn, "tck's degree");
    if (k < 0 || k > 5) reject(fn, "tck's degree must be from 0 to 5");
    s.k = static_cast<int>(k);
    if (s.t.size() < static_cast<size_t>(2 * s.k + 2)) reject(fn, "tck must have at least 2k + 2 knots");
    if (s.c.size() < s.t.size() - s.k - 1) reject(fn, "tck must have a coefficient per basis function");
    for (size_t i = 1; i < s.t.size(); ++i)
        if (s.t[i] < s.t[i - 1]) reject(fn, "tck's knots must be non-decreasing");
    return s;
}

// Values at x with extrapolation mode ext: 0 extrapolate, 1 zero, 2 refuse, 3 the boundary value.
ConstantSP evaluateAt(const Spline& s, const ConstantSP& xs, int der, int ext, const char* fn) {
    if (der < 0 || der > s.k) reject(fn, "der must be an integer from 0 to the degree");
    Spline d = s;
    for (int i = 0; i < der; ++i) d = derivative(d);
    std::vector<double> x = readVectorWithNulls(xs, fn, "x");
    double lo = s.t[s.k], hi = s.t[s.t.size() - s.k - 1];
    std::vector<double> out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        double v = x[i];
        if (isNullDouble(v)) {
            out[i] = DOUBLE_NULL;
            continue;
        }
        if (v < lo || v > hi) {
            if (ext == 1) {
                out[i] = 0;
                continue;
            }
            if (ext == 2) reject(fn, "x holds a value outside the spline's interval");
            if (ext == 3) v = v < lo ? lo : hi;
        }
        out[i] = d.k == 0 ? d.c[std::min<size_t>(span(d, v) , d.c.size() - 1)] : evaluate(d, v);
    }
    if (xs->isScalar()) return doubleScalar(out[0]);
    return vectorValue(out);
}

// splrep(x, y, [w], [k=3], [t]): a B-spline through (x, y), or the weighted
// least-squares spline on interior knots t; answers (knots, coefficients, degree).
ConstantSP splrepFn(Call& c) { return tckValue(fit(c.args, 2, 3, 4, c.name)); }

// splev(x, tck, [der=0], [ext=0]): the spline (or its der-th derivative) at x.
ConstantSP splevFn(Call& c) {
    const char* fn = c.name;
    Spline s = readTck(c[1], fn);
    long long der = optInteger(c.args, 2, 0, fn, "der"), ext = optInteger(c.args, 3, 0, fn, "ext");
    if (ext < 0 || ext > 3) reject(fn, "ext must be 0, 1, 2 or 3");
    return evaluateAt(s, c[0], static_cast<int>(der), static_cast<int>(ext), fn);
}

// spline(x, y, newX, [k=3]): the interpolating spline of degree k at newX.
ConstantSP splineFn(Call& c) {
    const char* fn = c.name;
    Spline s = fit(c.args, 0, 3, 0, fn);
    return evaluateAt(s, c[2], 0, 0, fn);
}

}  // namespace

const Family splines{{
    fn<"splrep", &splrepFn>(2, 5, Kind::Table, "splrep(x, y, [w], [k=3], [t])"),
    fn<"splev", &splevFn>(2, 4, Kind::Series, "splev(x, tck, [der=0], [ext=0])"),
    fn<"spline", &splineFn>(3, 4, Kind::Series, "spline(x, y, newX, [k=3])"),
}};

}  // namespace qrn::builtin
