// Yield-curve fits: ns (Nelson-Siegel) and nss (Svensson) by variable
// projection: for given decay times the betas are a least-squares solve on
// Eigen, and the decay times minimise the squared error with NLopt (a grid for
// the start, then bounded BOBYQA). nssPredict answers the fitted curve.
#include <nlopt.h>

#include <Eigen/Dense>

#include <cmath>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

double slope(double t, double tau) {
    double x = t / tau;
    return x < 1e-8 ? 1 - x / 2 : (1 - std::exp(-x)) / x;
}

double curvature(double t, double tau) { return slope(t, tau) - std::exp(-t / tau); }

// The loadings of the betas at maturities t for decay times taus (1 or 2).
Mat loadings(const Vec& t, const double* taus, int nTaus) {
    Mat l(t.size(), 2 + nTaus);
    for (Eigen::Index i = 0; i < t.size(); ++i) {
        l(i, 0) = 1;
        l(i, 1) = slope(t[i], taus[0]);
        l(i, 2) = curvature(t[i], taus[0]);
        if (nTaus == 2) l(i, 3) = curvature(t[i], taus[1]);
    }
    return l;
}

struct Fit {
    Vec t, y;
    int nTaus;
    Vec beta;

    double sse(const double* taus) {
        Mat l = loadings(t, taus, nTaus);
        beta = l.colPivHouseholderQr().solve(y);
        return (l * beta - y).squaredNorm();
    }

    static double call(unsigned, const double* taus, double*, void* data) { return static_cast<Fit*>(data)->sse(taus); }
};

ConstantSP fitCurve(Args& a, const char* fn, int nTaus, const char* model) {
    std::vector<double> t = readVector(a[0], fn, "maturity"), y = readVector(a[1], fn, "yield");
    if (t.size() != y.size()) reject(fn, "maturity and yield must have the same length");
    if (t.size() < static_cast<size_t>(3 + 2 * nTaus)) reject(fn, "there must be more maturities than parameters");
    for (double v : t)
        if (!(v > 0)) reject(fn, "maturity must hold positive times");
    Fit f{Eigen::Map<Vec>(t.data(), t.size()), Eigen::Map<Vec>(y.data(), y.size()), nTaus, {}};
    const double lo = 0.05, hi = 30;
    // A coarse grid of decay times, then a local search from its best point.
    std::vector<double> grid;
    for (double g = lo; g <= hi; g *= 1.5) grid.push_back(g);
    double best[2] = {1, 5}, bestSse = INFINITY;
    for (double g1 : grid)
        for (double g2 : nTaus == 2 ? grid : std::vector<double>{0.0}) {
            if (nTaus == 2 && g2 <= g1) continue;
            double taus[2] = {g1, g2};
            double s = f.sse(taus);
            if (s < bestSse) bestSse = s, best[0] = g1, best[1] = g2;
        }
    nlopt_opt opt = nlopt_create(NLOPT_LN_BOBYQA, nTaus);
    if (opt == nullptr) throw MemoryException();
    double lower[2] = {lo, lo}, upper[2] = {hi, hi};
    nlopt_set_lower_bounds(opt, lower);
    nlopt_set_upper_bounds(opt, upper);
    nlopt_set_min_objective(opt, &Fit::call, &f);
    nlopt_set_xtol_rel(opt, 1e-12);
    nlopt_set_ftol_abs(opt, 1e-20);
    nlopt_set_maxeval(opt, 5000);
    double sse = bestSse;
    nlopt_result status = nlopt_optimize(opt, best, &sse);
    nlopt_destroy(opt);
    if (status < 0 && status != NLOPT_ROUNDOFF_LIMITED) reject(fn, "the fit did not converge");
    f.sse(best);
    std::vector<double> params(f.beta.data(), f.beta.data() + f.beta.size());
    params.insert(params.end(), best, best + nTaus);
    Results r;
    r.set("modelName", new String(std::string(model))).set("params", vectorValue(params)).set("sse", sse);
    return r.value();
}

// ns(maturity, yield): "params" beta0, beta1, beta2, tau of the Nelson-Siegel curve.
ConstantSP nsFn(Call& c) { return fitCurve(c.args, c.name, 1, c.name); }
// nss(maturity, yield): "params" beta0..beta3, tau1, tau2 of the Svensson curve.
ConstantSP nssFn(Call& c) { return fitCurve(c.args, c.name, 2, c.name); }

}  // namespace

// nssPredict(model, maturity): the yields of an ns or nss model (or of its params vector).
ConstantSP nssPredictFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> p;
    if (c[0]->isDictionary()) {
        ConstantSP v = c[0]->getMember(std::string("params"));
        if (v.isNull() || v->isNull()) reject(fn, "model must be a model of ns or nss");
        p = readVector(v, fn, "the model's params");
    } else {
        p = readVector(c[0], fn, "model");
    }
    if (p.size() != 4 && p.size() != 6) reject(fn, "model must hold 4 (ns) or 6 (nss) parameters");
    int nTaus = p.size() == 4 ? 1 : 2;
    std::vector<double> t = readVectorWithNulls(c[1], fn, "maturity");
    for (double& v : t) {
        if (isNullDouble(v)) {
            v = NAN;
            continue;
        }
        double tau1 = p[2 + nTaus], y = p[0] + p[1] * slope(v, tau1) + p[2] * curvature(v, tau1);
        if (nTaus == 2) y += p[3] * curvature(v, p[5]);
        v = y;
    }
    if (c[1]->isScalar()) return doubleScalar(t[0]);
    return vectorValue(t);
}

const Family curveFitting{{
    fn<"ns", &nsFn>(2, 2, Kind::Table, "ns(maturity, yield)"),
    fn<"nss", &nssFn>(2, 2, Kind::Table, "nss(maturity, yield)"),
    fn<"nssPredict", &nssPredictFn>(2, 2, Kind::Scalar, "nssPredict(model, maturity)"),
}};

}  // namespace qrn::builtin
