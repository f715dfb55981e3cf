// Interpolation: cubicSpline / cubicSplinePredict (piecewise cubics whose
// second derivatives solve the spline's tridiagonal system on Eigen),
// polynomial interpolation through Newton's divided differences
// (dividedDifference, kroghInterpolate, kroghInterpolateFit, neville),
// linearInterpolateFit, polynomial evaluation (polynomial, poly1d), rdp
// (Ramer-Douglas-Peucker line simplification) and predict on the models
// these fits answer. A model is a dictionary naming itself in "modelName".
#include <Eigen/Sparse>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cmath>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

// Strictly increasing knots with their values.
void knots(const Args& a, const char* fn, std::vector<double>& x, std::vector<double>& y, size_t atLeast) {
    // Reads X and Y and checks that they have the same length, that there are at least `atLeast`
    // knots, and that the knots increase strictly. The test is written as !(x[i] > x[i-1]), so a
    // NaN knot fails it as well as a repeated or falling one.
    x = readVector(a[0], fn, "X");
    y = readVector(a[1], fn, "Y");
    if (x.size() != y.size()) reject(fn, "X and Y must have the same length");
    if (x.size() < atLeast) reject(fn, "X must hold at least " + std::to_string(atLeast) + " points");
    for (size_t i = 1; i < x.size(); ++i)
        if (!(x[i] > x[i - 1])) reject(fn, "X must be strictly increasing");
}

// Unlike readVector, this keeps null points: every evaluator below tests each point with
// isNullDouble and passes it through as null instead of evaluating it.
std::vector<double> pointsArg(const ConstantSP& v, const char* fn, const char* what) {
    return readVectorWithNulls(v, fn, what);
}

// Null results become NaN before they are returned. A scalar argument answers only the first
// value, so a single point in gives a scalar out.
ConstantSP shaped(const ConstantSP& like, std::vector<double>& out) {
    for (double& v : out)
        if (isNullDouble(v)) v = NAN;
    if (like->isScalar()) return doubleScalar(out[0]);
    return vectorValue(out);
}

// Index of the interval [x[i], x[i+1]) holding t, the end intervals extended.
size_t interval(const std::vector<double>& x, double t) {
    // upper_bound finds the first knot above t, so one less is the last knot at or below t. Points
    // left of x[0] go to interval 0, and points at or past x.back() are clamped to n-2. For x =
    // {0,1,2}, t = 2 gives min(2, 1) = 1, and t = -5 gives 0. The caller must supply at least two
    // knots.
    auto it = std::upper_bound(x.begin(), x.end(), t);
    size_t i = it == x.begin() ? 0 : static_cast<size_t>(it - x.begin()) - 1;
    return std::min(i, x.size() - 2);
}

// cubicSpline(X, Y, [bcType="not-a-knot"], [derivatives]): the model of the
// cubic spline through the points; bcType "not-a-knot", "natural" or
// "clamped" (first derivatives at both ends given as a pair in derivatives).
// "c" holds per interval the coefficients of (x - X[i])^3, ^2, ^1, ^0.
ConstantSP cubicSplineFn(Call& c) {
    std::vector<double> x, y;
    knots(c.args, c.name, x, y, 2);
    std::string bc = optText(c.args, 2, "not-a-knot", c.name, "bcType");
    if (bc != "not-a-knot" && bc != "natural" && bc != "clamped")
        c.fail("bcType must be \"not-a-knot\", \"natural\" or \"clamped\"");
    std::vector<double> ends;
    if (bc == "clamped") {
        if (!given(c.args, 3)) c.fail("derivatives must be given for a clamped spline");
        ends = readVector(c[3], c.name, "derivatives");
        if (ends.size() != 2) c.fail("derivatives must hold the first derivatives at both ends");
    }
    int n = static_cast<int>(x.size());
    std::vector<double> h(n - 1), s(n - 1);
    // h[i] is the width and s[i] the secant slope of interval i. Strictly increasing knots keep
    // every h[i] above zero.
    for (int i = 0; i + 1 < n; ++i) h[i] = x[i + 1] - x[i], s[i] = (y[i + 1] - y[i]) / h[i];
    // Second derivatives M solve one equation per knot.
    Eigen::VectorXd m = Eigen::VectorXd::Zero(n);
    // With two knots and a natural or not-a-knot end, M stays zero and the spline is the straight
    // line through both points. A clamped spline always solves its system.
    if (n > 2 || bc == "clamped") {
        std::vector<Eigen::Triplet<double>> t;
        Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
        // Interior rows make the first derivative continuous at knot i: h[i-1]M[i-1] +
        // 2(h[i-1]+h[i])M[i] + h[i]M[i+1] = 6(s[i] - s[i-1]).
        for (int i = 1; i + 1 < n; ++i) {
            t.emplace_back(i, i - 1, h[i - 1]);
            t.emplace_back(i, i, 2 * (h[i - 1] + h[i]));
            t.emplace_back(i, i + 1, h[i]);
            rhs[i] = 6 * (s[i] - s[i - 1]);
        }
        // Natural ends pin M[0] and M[n-1] to zero, since their right-hand sides stay 0.
        if (bc == "natural") {
            t.emplace_back(0, 0, 1.0);
            t.emplace_back(n - 1, n - 1, 1.0);
        } else if (bc == "clamped") {
            // Clamped ends set the spline's first derivative at X[0] and X[n-1] to derivatives[0]
            // and derivatives[1].
            t.emplace_back(0, 0, 2 * h[0]);
            t.emplace_back(0, 1, h[0]);
            rhs[0] = 6 * (s[0] - ends[0]);
            t.emplace_back(n - 1, n - 2, h[n - 2]);
            t.emplace_back(n - 1, n - 1, 2 * h[n - 2]);
            rhs[n - 1] = 6 * (ends[1] - s[n - 2]);
        } else if (n == 3) {
            // Not-a-knot through three points is the parabola: one second derivative.
            t.emplace_back(0, 0, 1.0), t.emplace_back(0, 1, -1.0);
            // Rows 0 and 2 read M0 - M1 = 0 and M2 - M1 = 0, so all three second derivatives are
            // equal.
            t.emplace_back(2, 2, 1.0), t.emplace_back(2, 1, -1.0);
        } else {
            // The third derivative is continuous across the second and the last but one knot.
            t.emplace_back(0, 0, h[1]), t.emplace_back(0, 1, -(h[0] + h[1])), t.emplace_back(0, 2, h[0]);
            // (M1-M0)/h0 = (M2-M1)/h1, multiplied through by h0*h1, gives the first row. The last
            // row applies the same rule to the final three knots.
            t.emplace_back(n - 1, n - 3, h[n - 2]), t.emplace_back(n - 1, n - 2, -(h[n - 3] + h[n - 2]));
            t.emplace_back(n - 1, n - 1, h[n - 3]);
        }
        Eigen::SparseMatrix<double> sys(n, n);
        // setFromTriplets sums repeated entries. Here none repeat, because the interior loop never
        // writes rows 0 or n-1.
        sys.setFromTriplets(t.begin(), t.end());
        Eigen::SparseLU<Eigen::SparseMatrix<double>> lu(sys);
        // A failed LU factorization means the system has no unique solution, and the call fails
        // instead of returning garbage M.
        if (lu.info() != Eigen::Success) c.fail("the spline's system is singular");
        m = lu.solve(rhs);
    }
    Dense coef{4, n - 1, std::vector<double>(4 * static_cast<size_t>(n - 1))};
    for (int i = 0; i + 1 < n; ++i) {
        // The cubic is in t = x - X[i]. For natural knots (0,0),(1,1),(2,0), the middle row gives
        // 4*M1 = -12, so M1 = -3. Interval 0 then gets -0.5, 0, 1.5, 0, and at t = 1 this gives
        // -0.5 + 1.5 = 1.
        coef(0, i) = (m[i + 1] - m[i]) / (6 * h[i]);
        coef(1, i) = m[i] / 2;
        coef(2, i) = s[i] - h[i] * (2 * m[i] + m[i + 1]) / 6;
        coef(3, i) = y[i];
    }
    Results r;
    // splineAt reads back exactly the "x" and "c" keys written here.
    r.set("modelName", new String(std::string("cubicSpline"))).set("x", vectorValue(x)).set("c", matrixValue(coef));
    return r.value();
}

ConstantSP member(const ConstantSP& model, const char* key, const char* fn) {
    ConstantSP v = model->getMember(std::string(key));
    // A missing key and a null value are rejected alike.
    if (v.isNull() || v->isNull()) reject(fn, std::string("the model has no \"") + key + "\"");
    return v;
}

std::vector<double> splineAt(const ConstantSP& model, const std::vector<double>& at, const char* fn) {
    std::vector<double> x = readVector(member(model, "x", fn), fn, "the model's x");
    Dense c = readMatrix(member(model, "c", fn), fn, "the model's c");
    // The shape check expects what cubicSplineFn writes: 4 rows and one column per interval.
    if (x.size() < 2 || c.rows != 4 || c.cols != static_cast<INDEX>(x.size()) - 1) reject(fn, "the model is not a cubic spline");
    std::vector<double> out(at.size());
    for (size_t k = 0; k < at.size(); ++k) {
        if (isNullDouble(at[k])) {
            out[k] = DOUBLE_NULL;
            continue;
        }
        size_t i = interval(x, at[k]);
        double t = at[k] - x[i];
        // Horner's rule on the interval's cubic. Because interval clamps, points outside the knots
        // extend the end cubics.
        out[k] = ((c(0, i) * t + c(1, i)) * t + c(2, i)) * t + c(3, i);
    }
    return out;
}

// Newton's divided-difference coefficients of the polynomial through the points.
std::vector<double> newton(const std::vector<double>& x, const std::vector<double>& y) {
    // The table is built in place. After pass j, c[i] for i >= j holds f[x(i-j)..x(i)]. Walking i
    // downward keeps c[i-1] at the previous order until it is used, and i never drops below j >=
    // 1. For x = {0,1,2}, y = {1,2,5} the passes give {1,1,3}, then {1,1,1}: the polynomial 1 +
    // t^2.
    std::vector<double> c(y);
    for (size_t j = 1; j < x.size(); ++j)
        for (size_t i = x.size() - 1; i >= j; --i) c[i] = (c[i] - c[i - 1]) / (x[i] - x[i - j]);
    return c;
}

double newtonAt(const std::vector<double>& x, const std::vector<double>& c, double t) {
    double v = c.back();
    // Nested multiplication from the top coefficient down; the last node is never used. At t = 2
    // with the coefficients above: 1, then 1*(2-1)+1 = 2, then 2*(2-0)+1 = 5.
    for (size_t i = c.size() - 1; i-- > 0;) v = v * (t - x[i]) + c[i];
    return v;
}

// Distinct nodes (any order) with their values.
void nodes(const Args& a, const char* fn, std::vector<double>& x, std::vector<double>& y) {
    x = readVector(a[0], fn, "X");
    y = readVector(a[1], fn, "Y");
    if (x.size() != y.size()) reject(fn, "X and Y must have the same length");
    if (x.empty()) reject(fn, "X must not be empty");
    // Only a sorted copy is checked for exact repeats. x and y keep their order, since neither the
    // Newton form nor Neville needs sorted nodes, but both divide by node differences.
    std::vector<double> sorted(x);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) reject(fn, "X must not repeat a value");
}

// dividedDifference(X, Y): the Newton coefficients f[x0], f[x0, x1], ...
ConstantSP dividedDifferenceFn(Call& c) {
    std::vector<double> x, y;
    nodes(c.args, c.name, x, y);
    return vectorValue(newton(x, y));
}

std::vector<double> interpolateAt(const std::vector<double>& x, const std::vector<double>& c, std::vector<double> at) {
    // at is taken by value and overwritten in place. Null points stay null.
    for (double& t : at)
        if (!isNullDouble(t)) t = newtonAt(x, c, t);
    return at;
}

// kroghInterpolate(X, Y, newX): the interpolating polynomial at newX.
ConstantSP kroghInterpolateFn(Call& c) {
    std::vector<double> x, y;
    nodes(c.args, c.name, x, y);
    std::vector<double> out = interpolateAt(x, newton(x, y), pointsArg(c[2], c.name, "newX"));
    return shaped(c[2], out);
}

// kroghInterpolateFit(X, Y): the model of the interpolating polynomial.
ConstantSP kroghInterpolateFitFn(Call& c) {
    std::vector<double> x, y;
    nodes(c.args, c.name, x, y);
    // predictInterpolation's polynomial branch reads back these "x" and "coefficients" keys.
    Results r;
    r.set("modelName", new String(std::string("kroghInterpolate")))
        .set("x", vectorValue(x))
        .set("coefficients", vectorValue(newton(x, y)));
    return r.value();
}

// neville(X, Y, t): the interpolating polynomial's value at the scalar t.
ConstantSP nevilleFn(Call& c) {
    std::vector<double> x, y;
    nodes(c.args, c.name, x, y);
    double t = readDouble(c[2], c.name, "t");
    std::vector<double> p(y);
    // After round k, p[i] is the value at t of the polynomial through x[i..i+k]. Updating i upward
    // works because p[i+1] still holds round k-1. With x = {0,1,2}, y = {1,2,5}, t = 2: round 1
    // gives {3,5} and round 2 gives 5.
    for (size_t k = 1; k < x.size(); ++k)
        for (size_t i = 0; i + k < x.size(); ++i)
            p[i] = ((t - x[i + k]) * p[i] + (x[i] - t) * p[i + 1]) / (x[i] - x[i + k]);
    return doubleScalar(p[0]);
}

// linearInterpolateFit(X, Y, [fillValue], [sorted=false]): the model of the
// piecewise-linear interpolant; outside X it answers fillValue (null by default)
// or, with fillValue "extrapolate", the end segments extended.
ConstantSP linearInterpolateFitFn(Call& c) {
    std::vector<double> x = readVector(c[0], c.name, "X"), y = readVector(c[1], c.name, "Y");
    if (x.size() != y.size()) c.fail("X and Y must have the same length");
    if (x.size() < 2) c.fail("X must hold at least 2 points");
    // Unless sorted is true, the points are reordered by X, and y moves with them.
    if (!optBool(c.args, 3, false)) {
        std::vector<size_t> idx(x.size());
        for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
        std::stable_sort(idx.begin(), idx.end(), [&](size_t p, size_t q) { return x[p] < x[q]; });
        std::vector<double> xs, ys;
        for (size_t i : idx) xs.push_back(x[i]), ys.push_back(y[i]);
        x.swap(xs), y.swap(ys);
    }
    // After sorting, this catches repeated X values. With sorted=true it also rejects X that was
    // not in order.
    for (size_t i = 1; i < x.size(); ++i)
        if (!(x[i] > x[i - 1])) c.fail("X must not repeat a value");
    Results r;
    r.set("modelName", new String(std::string("linearInterpolate"))).set("x", vectorValue(x)).set("y", vectorValue(y));
    // Text must be "extrapolate". A number is stored as "fillValue". Without the argument neither
    // key is set, and linearAt answers null outside X.
    if (given(c.args, 2)) {
        if (isText(c[2])) {
            if (c[2]->getString() != "extrapolate") c.fail("fillValue must be a number or \"extrapolate\"");
            r.set("extrapolate", boolScalar(true));
        } else {
            r.set("fillValue", readDouble(c[2], c.name, "fillValue"));
        }
    }
    return r.value();
}

std::vector<double> linearAt(const ConstantSP& model, const std::vector<double>& at, const char* fn) {
    std::vector<double> x = readVector(member(model, "x", fn), fn, "the model's x");
    std::vector<double> y = readVector(member(model, "y", fn), fn, "the model's y");
    ConstantSP ex = model->getMember(std::string("extrapolate")), fill = model->getMember(std::string("fillValue"));
    bool extrapolate = !ex.isNull() && !ex->isNull() && ex->getBool();
    double outside = !fill.isNull() && !fill->isNull() ? fill->getDouble() : DOUBLE_NULL;
    std::vector<double> out(at.size());
    for (size_t k = 0; k < at.size(); ++k) {
        double t = at[k];
        // Both ends of X are inside the range. With extrapolate, interval clamps to the end
        // segments, so they extend. For x = {0,2}, y = {0,4}, t = 3: 0 + 4*3/2 = 6.
        if (isNullDouble(t) || (!extrapolate && (t < x.front() || t > x.back()))) {
            out[k] = isNullDouble(t) ? DOUBLE_NULL : outside;
            continue;
        }
        size_t i = interval(x, t);
        out[k] = y[i] + (y[i + 1] - y[i]) * (t - x[i]) / (x[i + 1] - x[i]);
    }
    return out;
}

// Horner's rule over coefficients from the constant term up.
std::vector<double> polyAt(const std::vector<double>& c, std::vector<double> at) {
    // Horner's rule from the highest index down; empty coefficients give 0. For c = {1,0,2} at t =
    // 3: 2, then 6, then 19 = 1 + 2*9.
    for (double& t : at) {
        if (isNullDouble(t)) continue;
        double v = 0;
        for (size_t k = c.size(); k-- > 0;) v = v * t + c[k];
        t = v;
    }
    return at;
}

// polynomial(X, coeffs): sum of coeffs[k] * X^k.
ConstantSP polynomialFn(Call& c) {
    std::vector<double> out = polyAt(readVector(c[1], c.name, "coeffs"), pointsArg(c[0], c.name, "X"));
    return shaped(c[0], out);
}

// poly1d(coeffs, X): the polynomial of coefficients from the highest power down, at X.
ConstantSP poly1dFn(Call& c) {
    std::vector<double> coeffs = readVector(c[0], c.name, "coeffs");
    // Reversing turns highest-first coefficients into polyAt's constant-first order, so {2,0,1}
    // means 2x^2 + 1.
    std::reverse(coeffs.begin(), coeffs.end());
    std::vector<double> out = polyAt(coeffs, pointsArg(c[1], c.name, "X"));
    return shaped(c[1], out);
}

// rdp(points, epsilon): the rows of an n x d matrix of points kept by the
// Ramer-Douglas-Peucker simplification at tolerance epsilon.
ConstantSP rdpFn(Call& c) {
    if (!c[0]->isMatrix()) c.fail("points must be a matrix of one point per row");
    Dense p = readMatrix(c[0], c.name, "points");
    double eps = readDouble(c[1], c.name, "epsilon");
    if (!(eps >= 0)) c.fail("epsilon must not be negative");
    INDEX n = p.rows, d = p.cols;
    // With two points or fewer every row is kept. Otherwise only the ends start kept, and the span
    // between them is pushed for splitting.
    std::vector<char> keep(n, n > 0);
    std::vector<std::pair<INDEX, INDEX>> stack;
    if (n > 2) {
        std::fill(keep.begin(), keep.end(), 0);
        keep[0] = keep[n - 1] = 1;
        stack.push_back({0, n - 1});
    }
    // Distance of a point to the line through two others (to the point when they coincide).
    auto distance = [&](INDEX i, INDEX s, INDEX e) {
        double ll = 0, dot = 0, pp = 0;
        for (INDEX j = 0; j < d; ++j) {
            double u = p(e, j) - p(s, j), v = p(i, j) - p(s, j);
            ll += u * u, dot += u * v, pp += v * v;
        }
        // dot*dot/ll is the squared projection onto the segment's line, so the remainder is the
        // squared perpendicular distance. max(0, ...) stops rounding from making it negative.
        return ll == 0 ? std::sqrt(pp) : std::sqrt(std::max(0.0, pp - dot * dot / ll));
    };
    while (!stack.empty()) {
        auto [s, e] = stack.back();
        stack.pop_back();
        double best = -1;
        INDEX at = -1;
        // Because best starts at -1, the first interior point always becomes a candidate. On ties
        // the earliest farthest point wins, and at stays -1 only for a span with no interior
        // point.
        for (INDEX i = s + 1; i < e; ++i) {
            double dist = distance(i, s, e);
            if (dist > best) best = dist, at = i;
        }
        // Only a point farther than epsilon is kept, and it splits the span into two spans to
        // examine.
        if (at >= 0 && best > eps) {
            keep[at] = 1;
            stack.push_back({s, at});
            stack.push_back({at, e});
        }
    }
    Dense out{0, d, {}};
    // Kept rows are counted first and then copied in their original order.
    for (INDEX i = 0; i < n; ++i) out.rows += keep[i];
    out.v.resize(static_cast<size_t>(out.rows) * d);
    for (INDEX i = 0, r = 0; i < n; ++i)
        if (keep[i]) {
            for (INDEX j = 0; j < d; ++j) out(r, j) = p(i, j);
            ++r;
        }
    return matrixValue(out);
}

// predict(model, X): the model's values at X, for the interpolation models.
ConstantSP predictInterpolation(const ConstantSP& model, const std::string& name, const ConstantSP& xs, const char* fn) {
    std::vector<double> at = pointsArg(xs, fn, "X");
    std::vector<double> out;
    if (name == "cubicSpline") {
        out = splineAt(model, at, fn);
    } else if (name == "linearInterpolate") {
        out = linearAt(model, at, fn);
    } else {
        std::vector<double> x = readVector(member(model, "x", fn), fn, "the model's x");
        std::vector<double> c = readVector(member(model, "coefficients", fn), fn, "the model's coefficients");
        if (x.size() != c.size() || x.empty()) reject(fn, "the model is not an interpolating polynomial");
        out = interpolateAt(x, c, at);
    }
    return shaped(xs, out);
}

ConstantSP cubicSplinePredictFn(Call& c) {
    if (!c[0]->isDictionary()) c.fail("model must be a model of cubicSpline");
    // The name is supplied here, so the model's own modelName is not read. splineAt's shape check
    // is what rejects other models.
    return predictInterpolation(c[0], "cubicSpline", c[1], c.name);
}

}  // namespace

// The model's name, or fail: predict dispatches on it.
std::string modelName(const ConstantSP& model, const char* fn) {
    if (model.isNull() || !model->isDictionary()) reject(fn, "model must be a dictionary returned by a fit");
    ConstantSP name = model->getMember(std::string("modelName"));
    // A model must be a dictionary whose "modelName" is non-null text.
    if (name.isNull() || name->isNull() || !isText(name)) reject(fn, "model must be a dictionary returned by a fit");
    return name->getString();
}

ConstantSP modelMember(const ConstantSP& model, const char* key, const char* fn) {
    ConstantSP v = model->getMember(std::string(key));
    if (v.isNull() || v->isNull()) reject(fn, std::string("the model has no \"") + key + "\"");
    return v;
}

// predictInterpolation handles exactly these three names.
bool predictsInterpolation(const std::string& name) {
    return name == "cubicSpline" || name == "linearInterpolate" || name == "kroghInterpolate";
}

ConstantSP predictInterpolationModel(const ConstantSP& model, const ConstantSP& x, const char* fn) {
    return predictInterpolation(model, modelName(model, fn), x, fn);
}

// Each entry gives the script name, its handler, the fewest and most arguments, a kind and the
// usage text.
const Family interpolation{{
    fn<"cubicSpline", &cubicSplineFn>(2, 4, Kind::Table, "cubicSpline(X, Y, [bcType=\"not-a-knot\"], [derivatives])"),
    fn<"cubicSplinePredict", &cubicSplinePredictFn>(2, 2, Kind::Scalar, "cubicSplinePredict(model, X)"),
    fn<"dividedDifference", &dividedDifferenceFn>(2, 2, Kind::Scalar, "dividedDifference(X, Y)"),
    fn<"kroghInterpolate", &kroghInterpolateFn>(3, 3, Kind::Scalar, "kroghInterpolate(X, Y, newX)"),
    fn<"kroghInterpolateFit", &kroghInterpolateFitFn>(2, 2, Kind::Table, "kroghInterpolateFit(X, Y)"),
    fn<"neville", &nevilleFn>(3, 3, Kind::Scalar, "neville(X, Y, t)"),
    fn<"linearInterpolateFit", &linearInterpolateFitFn>(2, 4, Kind::Table,
                                                        "linearInterpolateFit(X, Y, [fillValue], [sorted=false])"),
    fn<"polynomial", &polynomialFn>(2, 2, Kind::Scalar, "polynomial(X, coeffs)"),
    fn<"poly1d", &poly1dFn>(2, 2, Kind::Scalar, "poly1d(coeffs, X)"),
    fn<"rdp", &rdpFn>(2, 2, Kind::Scalar, "rdp(points, epsilon)"),
}};

}  // namespace qrn::builtin
