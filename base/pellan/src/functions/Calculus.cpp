// Calculus on Boost.Math: integral (adaptive Gauss-Kronrod on finite ranges,
// exp-sinh and sinh-sinh quadrature on infinite ones) and derivative (finite
// differences of sixth order). predict answers a fitted model's values.
#include <boost/math/differentiation/finite_difference.hpp>
#include <boost/math/quadrature/exp_sinh.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/quadrature/sinh_sinh.hpp>

#include <cmath>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

// f as a function of a double, answering a double.
struct ScalarFunction {
    Heap* heap;
    ConstantSP f;
    const char* fn;

    double operator()(double x) const {
        Args args{doubleScalar(x)};
        ConstantSP r = callFunction(heap, f, args);
        if (r.isNull() || !r->isScalar() || !isNumeric(r)) reject(fn, "func must return a numeric scalar");
        return r->isNull() ? NAN : r->getDouble();
    }
};

double bound(const ConstantSP& v, const char* fn, const char* what) {
    if (isText(v)) {
        std::string s = v->getString();
        if (s == "inf") return INFINITY;
        if (s == "-inf") return -INFINITY;
    }
    return readDouble(v, fn, what);
}

// integral(func, start, end): the integral of func from start to end; either
// end may be "inf" / "-inf". Answers null when the quadrature does not converge.
ConstantSP integralFn(Call& c) {
    const char* fn = c.name;
    ScalarFunction f{c.heap, requireFunction(c[0], fn, "func"), fn};
    double lo = bound(c[1], fn, "start"), hi = bound(c[2], fn, "end");
    if (lo == hi) return doubleScalar(0);
    double sign = 1;
    if (lo > hi) std::swap(lo, hi), sign = -1;
    double err = 0, v;
    if (std::isfinite(lo) && std::isfinite(hi)) {
        v = boost::math::quadrature::gauss_kronrod<double, 21>::integrate(f, lo, hi, 15, 1e-12, &err);
    } else if (std::isfinite(lo)) {
        boost::math::quadrature::exp_sinh<double> q;
        v = q.integrate([&](double t) { return f(lo + t); }, 0.0, INFINITY, 1e-12, &err);
    } else if (std::isfinite(hi)) {
        boost::math::quadrature::exp_sinh<double> q;
        v = q.integrate([&](double t) { return f(hi - t); }, 0.0, INFINITY, 1e-12, &err);
    } else {
        boost::math::quadrature::sinh_sinh<double> q;
        v = q.integrate(f, 1e-12, &err);
    }
    return doubleScalar(sign * v);
}

// derivative(func, X, [n=1]): the n-th (1 or 2) derivative of func at each X.
ConstantSP derivativeFn(Call& c) {
    const char* fn = c.name;
    ScalarFunction f{c.heap, requireFunction(c[0], fn, "func"), fn};
    std::vector<double> x = readVectorWithNulls(c[1], fn, "X");
    long long order = optInteger(c.args, 2, 1, fn, "n");
    if (order != 1 && order != 2) reject(fn, "n must be 1 or 2");
    for (double& t : x) {
        if (isNullDouble(t)) continue;
        if (order == 1) {
            t = boost::math::differentiation::finite_difference_derivative<decltype(f), double, 6>(f, t);
        } else {
            auto g = [&](double u) {
                return boost::math::differentiation::finite_difference_derivative<decltype(f), double, 6>(f, u);
            };
            t = boost::math::differentiation::finite_difference_derivative<decltype(g), double, 6>(g, t);
        }
    }
    for (double& t : x)
        if (isNullDouble(t)) t = NAN;
    if (c[1]->isScalar()) return doubleScalar(x[0]);
    return vectorValue(x);
}

// predict(model, X): the values of a fitted model at X.
ConstantSP predictFn(Call& c) {
    std::string name = modelName(c[0], c.name);
    if (predictsInterpolation(name)) return predictInterpolationModel(c[0], c[1], c.name);
    if (name == "glm") return predictGlm(c[0], c[1], c.name);
    if (predictsLinear(name)) return predictLinearModel(c[0], name, c[1], c.name);
    if (name == "gaussianNB") return predictGaussianNB(c[0], c[1], c.name);
    if (name == "multinomialNB") return predictMultinomialNB(c[0], c[1], c.name);
    if (predictsForest(name)) return predictForest(c[0], name, c[1], c.name);
    if (name == "piecewiseLinFit") return predictPiecewiseLinear(c[0], c[1], c.name);
    reject(c.name, "models of " + name + " cannot predict");
}

}  // namespace

const Family calculus{{
    fn<"integral", &integralFn>(3, 3, Kind::Scalar, "integral(func, start, end)"),
    fn<"derivative", &derivativeFn>(2, 3, Kind::Scalar, "derivative(func, X, [n=1])"),
    fn<"predict", &predictFn>(2, 2, Kind::Scalar, "predict(model, X)"),
}};

}  // namespace qrn::builtin
