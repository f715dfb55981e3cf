// Continuous piecewise linear fits. For fixed breakpoints b0 < ... < bn the
// model y = beta0 + beta1 (x - b0) + sum_i beta_{i+1} max(x - b_i, 0) is a
// linear least-squares problem; the inner breakpoints minimise its residual sum
// of squares, found by a deterministic global search (NLopt's DIRECT-L) and
// polished locally (BOBYQA), so the same data always gives the same fit.
#include <nlopt.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

struct Data {
    Eigen::VectorXd x, y;
    int segments = 1;
    std::vector<double> breaks;  // all n + 1, ends fixed
};

Eigen::MatrixXd design(const Eigen::VectorXd& x, const std::vector<double>& breaks) {
    int n = static_cast<int>(breaks.size()) - 1;
    Eigen::MatrixXd A(x.size(), n + 1);
    A.col(0).setOnes();
    A.col(1) = x.array() - breaks[0];
    for (int i = 1; i < n; ++i) A.col(i + 1) = (x.array() - breaks[i]).max(0.0);
    return A;
}

// Residual sum of squares and coefficients for the given breakpoints.
double fitBeta(const Data& d, const std::vector<double>& breaks, Eigen::VectorXd* beta = nullptr) {
    Eigen::MatrixXd A = design(d.x, breaks);
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A);
    Eigen::VectorXd b = qr.solve(d.y);
    if (beta) *beta = b;
    return (A * b - d.y).squaredNorm();
}

double inner(unsigned n, const double* v, double*, void* data) {
    auto* d = static_cast<Data*>(data);
    std::vector<double> breaks = d->breaks;
    std::copy(v, v + n, breaks.begin() + 1);
    std::sort(breaks.begin() + 1, breaks.end() - 1);  // the fit does not depend on their order
    return fitBeta(*d, breaks);
}

std::vector<double> search(Data& d) {
    unsigned free = static_cast<unsigned>(d.segments - 1);
    std::vector<double> lo(free, d.breaks.front()), hi(free, d.breaks.back()), best(free), x(free);
    for (unsigned i = 0; i < free; ++i)
        best[i] = d.breaks.front() + (d.breaks.back() - d.breaks.front()) * (i + 1) / d.segments;
    double bestValue = inner(free, best.data(), nullptr, &d);
    auto run = [&](nlopt_algorithm algorithm, std::vector<double> start, int evaluations) {
        nlopt_opt opt = nlopt_create(algorithm, free);
        nlopt_set_lower_bounds(opt, lo.data());
        nlopt_set_upper_bounds(opt, hi.data());
        nlopt_set_min_objective(opt, &inner, &d);
        nlopt_set_maxeval(opt, evaluations);
        nlopt_set_xtol_rel(opt, 1e-12);
        nlopt_set_ftol_rel(opt, 1e-15);
        double value = HUGE_VAL;
        nlopt_result rc = nlopt_optimize(opt, start.data(), &value);
        nlopt_destroy(opt);
        if (rc > 0 && value < bestValue) {
            bestValue = value;
            best = start;
        }
    };
    run(NLOPT_GN_DIRECT_L, best, 2000 * static_cast<int>(free) + 200);
    // The sum of squares has many local minima over the breaks: polish the global
    // search's best and a spread of fixed starts (golden-ratio points), keep the lowest.
    std::vector<std::vector<double>> starts{best};
    double span = d.breaks.back() - d.breaks.front();
    for (int k = 1; k <= 16; ++k) {
        std::vector<double> start(free);
        for (unsigned i = 0; i < free; ++i) {
            double u = std::fmod(0.5 + k * 0.6180339887498949 * (i + 1) + i * 0.7548776662466927, 1.0);
            start[i] = d.breaks.front() + span * u;
        }
        std::sort(start.begin(), start.end());
        starts.push_back(std::move(start));
    }
    for (auto& start : starts) run(NLOPT_LN_BOBYQA, start, 4000);
    std::vector<double> breaks = d.breaks;
    std::copy(best.begin(), best.end(), breaks.begin() + 1);
    std::sort(breaks.begin() + 1, breaks.end() - 1);
    return breaks;
}

// piecewiseLinFit(X, Y, numSegments): the continuous piecewise linear fit with
// numSegments segments over the range of X, as a model for pwlfPredict.
ConstantSP piecewiseLinFitFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> x = readVector(c[0], fn, "X"), y = readVector(c[1], fn, "Y");
    if (x.size() != y.size()) reject(fn, "X and Y must have the same length");
    long long segments = readInteger(c[2], fn, "numSegments");
    if (segments < 1 || segments > 100) reject(fn, "numSegments must be an integer from 1 to 100");
    std::vector<double> sorted = x;
    std::sort(sorted.begin(), sorted.end());
    long long distinct = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
    if (distinct < segments + 1) reject(fn, "X must hold more distinct values than numSegments");
    Data d;
    d.x = Eigen::Map<Eigen::VectorXd>(x.data(), x.size());
    d.y = Eigen::Map<Eigen::VectorXd>(y.data(), y.size());
    d.segments = static_cast<int>(segments);
    d.breaks.assign(segments + 1, sorted.front());
    d.breaks.back() = sorted[distinct - 1];
    std::vector<double> breaks = segments > 1 ? search(d) : d.breaks;
    Eigen::VectorXd beta;
    double ssr = fitBeta(d, breaks, &beta);
    std::vector<double> slopes(segments), intercepts(segments);
    double slope = 0;
    for (int i = 0; i < segments; ++i) {
        slope += beta[i + 1];
        slopes[i] = slope;
        double at = beta[0] + beta[1] * (breaks[i] - breaks[0]);  // model value at breaks[i]
        for (int j = 1; j <= i; ++j) at += beta[j + 1] * (breaks[i] - breaks[j]);
        intercepts[i] = at - slope * breaks[i];
    }
    Results r;
    r.set("modelName", new String(std::string("piecewiseLinFit")))
        .set("breaks", vectorValue(breaks))
        .set("beta", vectorValue(beta.data(), beta.size()))
        .set("slopes", vectorValue(slopes))
        .set("intercepts", vectorValue(intercepts))
        .set("ssr", ssr);
    return r.value();
}

}  // namespace

ConstantSP predictPiecewiseLinear(const ConstantSP& model, const ConstantSP& xs, const char* fn) {
    auto get = [&](const char* key) { return modelMember(model, key, fn); };
    std::vector<double> breaks = readVector(get("breaks"), fn, "the model's breaks");
    std::vector<double> beta = readVector(get("beta"), fn, "the model's beta");
    if (breaks.size() < 2 || beta.size() != breaks.size()) reject(fn, "the model is not a piecewise linear fit");
    std::vector<double> x = readVectorWithNulls(xs, fn, "X"), out(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i])) {
            out[i] = DOUBLE_NULL;
            continue;
        }
        double v = beta[0] + beta[1] * (x[i] - breaks[0]);
        for (size_t j = 1; j + 1 < breaks.size(); ++j) v += beta[j + 1] * std::max(x[i] - breaks[j], 0.0);
        out[i] = v;
    }
    if (xs->isScalar()) return doubleScalar(out[0]);
    return vectorValue(out);
}

namespace {

// pwlfPredict(model, X): the values of a piecewiseLinFit model at X.
ConstantSP pwlfPredictFn(Call& c) {
    const char* fn = c.name;
    if (modelName(c[0], fn) != "piecewiseLinFit") reject(fn, "model must be a piecewiseLinFit model");
    return predictPiecewiseLinear(c[0], c[1], fn);
}

}  // namespace

const Family piecewiseLinear{{
    fn<"piecewiseLinFit", &piecewiseLinFitFn>(3, 3, Kind::Table, "piecewiseLinFit(X, Y, numSegments)"),
    fn<"pwlfPredict", &pwlfPredictFn>(2, 2, Kind::Scalar, "pwlfPredict(model, X)"),
}};

}  // namespace qrn::builtin
