// glm: generalised linear models with canonical links (gaussian / identity,
// binomial / logit, poisson / log, gamma / inverse) fitted by iteratively
// reweighted least squares on Eigen; standard errors from the inverse Fisher
// information times the dispersion (1 for binomial and poisson, the Pearson
// chi-square over the residual degrees of freedom otherwise), p-values normal.
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <boost/math/distributions/normal.hpp>

#include <cmath>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

// The four families the fit supports, each with its canonical link. familyOf maps the family
// argument onto one, and predictGlm maps a stored model's "family" back the same way.
enum class Distribution { Gaussian, Binomial, Poisson, Gamma };

Distribution familyOf(const std::string& s, const char* fn) {
    if (s == "gaussian") return Distribution::Gaussian;
    if (s == "binomial") return Distribution::Binomial;
    if (s == "poisson") return Distribution::Poisson;
    if (s == "gamma") return Distribution::Gamma;
    // Names are matched exactly and case-sensitively; any other text fails through reject.
    reject(fn, "family must be \"gaussian\", \"binomial\", \"poisson\" or \"gamma\"");
}

// This is the inverse of the canonical link, turning a linear predictor into a mean. For example,
// eta 0 gives 0.5 for binomial and 1 for poisson, and eta 0.5 gives 2 for gamma.
double mean(Distribution f, double eta) {
    switch (f) {
        case Distribution::Gaussian: return eta;
        case Distribution::Binomial: return 1 / (1 + std::exp(-eta));
        case Distribution::Poisson: return std::exp(eta);
        case Distribution::Gamma: return 1 / eta;
    }
    // This return is reached only for a value outside the four enumerators; it keeps every path
    // returning.
    return NAN;
}

// The canonical link g(mu); it is used only to turn the starting means into the starting eta.
double linkOf(Distribution f, double mu) {
    switch (f) {
        case Distribution::Gaussian: return mu;
        case Distribution::Binomial: return std::log(mu / (1 - mu));
        case Distribution::Poisson: return std::log(mu);
        case Distribution::Gamma: return 1 / mu;
    }
    return NAN;
}

// d eta / d mu.
double linkDerivative(Distribution f, double mu) {
    switch (f) {
        case Distribution::Gaussian: return 1;
        // For the logit, the derivative of log(mu / (1 - mu)) is 1 / (mu (1 - mu)); at mu 0.5 it
        // is 4.
        case Distribution::Binomial: return 1 / (mu * (1 - mu));
        case Distribution::Poisson: return 1 / mu;
        case Distribution::Gamma: return -1 / (mu * mu);
    }
    return NAN;
}

double varianceOf(Distribution f, double mu) {
    switch (f) {
        case Distribution::Gaussian: return 1;
        case Distribution::Binomial: return mu * (1 - mu);
        case Distribution::Poisson: return mu;
        case Distribution::Gamma: return mu * mu;
    }
    return NAN;
}

// Treats 0 · log(y) as 0, so a response at a boundary adds a finite term. For example, with a
// binomial yi of 1, only the first term remains.
double xlogy(double x, double y) { return x == 0 ? 0 : x * std::log(y); }

double devianceOf(Distribution f, const Vec& y, const Vec& mu) {
    double d = 0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        double yi = y[i], m = mu[i];
        switch (f) {
            // Unit deviances are summed. The gaussian one is the residual sum of squares, and a
            // poisson yi of 0 contributes 2m through the -(yi - m) term.
            case Distribution::Gaussian: d += (yi - m) * (yi - m); break;
            case Distribution::Binomial: d += 2 * (xlogy(yi, yi / m) + xlogy(1 - yi, (1 - yi) / (1 - m))); break;
            case Distribution::Poisson: d += 2 * (xlogy(yi, yi / m) - (yi - m)); break;
            case Distribution::Gamma: d += 2 * (-std::log(yi / m) + (yi - m) / m); break;
        }
    }
    return d;
}

// glm(Y, X, [family="gaussian"], [intercept=true], [maxIter=100], [tol=1e-10]).
ConstantSP glmFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> yv = readVector(c[0], fn, "Y");
    Dense xd = readMatrix(c[1], fn, "X");
    if (xd.rows != static_cast<INDEX>(yv.size())) reject(fn, "X and Y must have the same number of rows");
    std::string familyName = optText(c.args, 2, "gaussian", fn, "family");
    Distribution f = familyOf(familyName, fn);
    bool intercept = optBool(c.args, 3, true);
    long long maxIter = optInteger(c.args, 4, 100, fn, "maxIter");
    double tol = optDouble(c.args, 5, 1e-10, fn, "tol");
    Vec y = Eigen::Map<Vec>(yv.data(), yv.size());
    for (double v : yv) {
        // The negated comparisons also reject NaN, since every comparison with NaN is false.
        if (f == Distribution::Binomial && !(v >= 0 && v <= 1)) reject(fn, "Y must lie in [0, 1] for the binomial family");
        if (f == Distribution::Poisson && !(v >= 0)) reject(fn, "Y must not be negative for the poisson family");
        if (f == Distribution::Gamma && !(v > 0)) reject(fn, "Y must be positive for the gamma family");
    }
    // The intercept column comes first, so beta[0] is the intercept and the given regressors
    // follow in their order.
    Mat x(xd.rows, xd.cols + (intercept ? 1 : 0));
    if (intercept) x.col(0).setOnes();
    x.rightCols(xd.cols) = Eigen::Map<Mat>(xd.data(), xd.rows, xd.cols);
    Eigen::Index n = x.rows(), p = x.cols();
    // Requiring n > p leaves at least one residual degree of freedom for the dispersion divisor
    // below.
    if (n <= p) reject(fn, "there must be more rows than coefficients");
    Vec mu(n);
    double ybar = y.mean();
    // Each starting mean lies halfway between the response and a central value. For binomial, (y +
    // 0.5) / 2 lies in [0.25, 0.75], away from the logit's singular points; for gamma every y is
    // positive, so the start is positive.
    for (Eigen::Index i = 0; i < n; ++i) mu[i] = f == Distribution::Binomial ? (y[i] + 0.5) / 2 : (y[i] + ybar) / 2;
    Vec eta = mu.unaryExpr([&](double m) { return linkOf(f, m); });
    // beta stays at zero only if the loop below never runs.
    Vec beta = Vec::Zero(p);
    double deviance = devianceOf(f, y, mu);
    long long it = 0;
    bool converged = false;
    Mat xtwx;
    while (it < maxIter && !converged) {
        ++it;
        Vec w(n), z(n);
        for (Eigen::Index i = 0; i < n; ++i) {
            double g = linkDerivative(f, mu[i]);
            // IRLS step: the working response is z = eta + (y - mu) g'(mu), with weight 1 /
            // (g'(mu)² V(mu)). For these canonical links the weight equals V(mu): at binomial mu
            // 0.5, g' is 4 and V is 0.25, so the weight is 1 / (16 · 0.25) = 0.25.
            z[i] = eta[i] + (y[i] - mu[i]) * g;
            w[i] = 1 / (g * g * varianceOf(f, mu[i]));
        }
        xtwx = x.transpose() * w.asDiagonal() * x;
        Eigen::LDLT<Mat> ldlt(xtwx);
        // A zero or negative pivot in the LDLT's D means the weighted columns are linearly
        // dependent, so this is reported before solving.
        if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0).all())
            reject(fn, "the regressors are collinear");
        // Weighted least squares: beta = (X'WX)⁻¹ X'Wz, solved through the factorisation.
        beta = ldlt.solve(x.transpose() * w.cwiseProduct(z));
        eta = x * beta;
        mu = eta.unaryExpr([&](double e) { return mean(f, e); });
        // A non-finite mean, such as an overflow of the poisson exp, stops the fit.
        if (!mu.allFinite()) reject(fn, "the fit diverged");
        double next = devianceOf(f, y, mu);
        // Relative test |Δdeviance| ≤ tol (|deviance| + tol). The added tol keeps the test usable
        // when the deviance reaches 0, as with a perfect gaussian fit.
        converged = std::fabs(next - deviance) <= tol * (std::fabs(next) + tol);
        deviance = next;
    }
    // The information at the final fit.
    Vec w(n);
    double pearson = 0;
    // The loop's weights belong to the mu before its last update, so they are rebuilt at the final
    // mu, together with the Pearson sum of squared residuals over V(mu).
    for (Eigen::Index i = 0; i < n; ++i) {
        double g = linkDerivative(f, mu[i]), v = varianceOf(f, mu[i]);
        w[i] = 1 / (g * g * v);
        pearson += (y[i] - mu[i]) * (y[i] - mu[i]) / v;
    }
    xtwx = x.transpose() * w.asDiagonal() * x;
    double dfResid = static_cast<double>(n - p);
    // Binomial and poisson fix the dispersion at 1. The others estimate it as Pearson chi-square
    // over n - p, which is at least 1 by the row check.
    double scale = f == Distribution::Binomial || f == Distribution::Poisson ? 1.0 : pearson / dfResid;
    // The covariance of beta is the inverse information, found by solving against the identity,
    // times the dispersion.
    Mat cov = xtwx.ldlt().solve(Mat::Identity(p, p)) * scale;
    Vec se = cov.diagonal().cwiseSqrt(), zs = beta.cwiseQuotient(se), pv(p);
    for (Eigen::Index i = 0; i < p; ++i)
        pv[i] = 2 * boost::math::cdf(boost::math::complement(boost::math::normal(), std::fabs(zs[i])));
    Results r;
    r.set("modelName", new String(std::string("glm"))).set("family", new String(familyName));
    r.set("intercept", boolScalar(intercept)).set("beta", vectorValue(beta.data(), p));
    r.set("stdError", vectorValue(se.data(), p)).set("zstat", vectorValue(zs.data(), p)).set("pValue", vectorValue(pv.data(), p));
    r.set("deviance", deviance).set("scale", scale).set("dfResidual", dfResid);
    r.set("iterations", longScalar(it)).set("converged", boolScalar(converged));
    return r.value();
}

}  // namespace

// The mean response of a glm model at X.
ConstantSP predictGlm(const ConstantSP& model, const ConstantSP& xs, const char* fn) {
    ConstantSP fam = model->getMember(std::string("family"));
    // The model must hold a non-null text "family"; any other model fails before predicting.
    if (fam.isNull() || fam->isNull() || !isText(fam)) reject(fn, "the model has no \"family\"");
    Distribution f = familyOf(fam->getString(), fn);
    // The values from predictLinearModel pass through the family's inverse link, so the result is
    // on the mean's scale, for example probabilities for binomial.
    std::vector<double> eta = readVector(predictLinearModel(model, "glm", xs, fn), fn, "X");
    for (double& e : eta) e = mean(f, e);
    return vectorValue(eta);
}

// Registers glm with 2 to 6 arguments; the omitted optional ones take the defaults read in glmFn.
const Family generalizedLinearModels{{
    fn<"glm", &glmFn>(2, 6, Kind::Table,
                      "glm(Y, X, [family=\"gaussian\"], [intercept=true], [maxIter=100], [tol=1e-10])"),
}};

}  // namespace qrn::builtin
