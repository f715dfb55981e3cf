// Time-series models: vector autoregressions by least squares (vectorAR),
// VARMA by two-stage least squares (varma) and GARCH(1,1) with a constant
// mean by maximum likelihood (garch).
#include <nlopt.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

constexpr double kLog2Pi = 1.8378770664093453;

// vectorAR(data, maxLag, [trend="c"]): the VAR(maxLag) of the columns of data
// fitted equation by equation. "params" stacks the constant (trend "c") over
// the lag-1 coefficients of every variable, then lag 2 and so on; one column
// per equation. "sigmaU" divides the residuals' cross products by the degrees
// of freedom; "llf", "aic" and "bic" use the maximum-likelihood covariance.
ConstantSP vectorARFn(Call& call) {
    const char* fn = call.name;
    Dense d = readMatrix(call[0], fn, "data");
    long long p = readInteger(call[1], fn, "maxLag");
    std::string trend = optText(call.args, 2, "c", fn, "trend");
    if (trend != "c" && trend != "n") reject(fn, "trend must be \"c\" or \"n\"");
    if (p < 1) reject(fn, "maxLag must be a positive integer");
    // before k * p is formed: a maxLag past the rows would overflow it
    if (p >= d.rows) reject(fn, "data has too few rows for maxLag");
    const Eigen::Index k = d.cols, t = d.rows, kt = trend == "c" ? 1 : 0;
    const Eigen::Index nobs = t - p, nreg = kt + k * p;
    if (nobs <= nreg) reject(fn, "data has too few rows for maxLag");
    Eigen::Map<const Mat> y(d.data(), t, k);
    Mat x(nobs, nreg);
    if (kt) x.col(0).setOnes();
    for (Eigen::Index lag = 1; lag <= p; ++lag) x.middleCols(kt + (lag - 1) * k, k) = y.middleRows(p - lag, nobs);
    Mat z = y.bottomRows(nobs);
    Eigen::ColPivHouseholderQR<Mat> qr(x);
    if (qr.rank() < nreg) reject(fn, "the lagged regressors are collinear");
    Mat beta = qr.solve(z), resid = z - x * beta;
    Mat sse = resid.transpose() * resid;
    Mat sigmaMle = sse / static_cast<double>(nobs);
    Eigen::LDLT<Mat> ldlt(sigmaMle);
    double logDet = ldlt.vectorD().array().log().sum();
    double n = static_cast<double>(nobs), free = static_cast<double>(p * k * k + k * kt);
    double llf = -n * k / 2 * kLog2Pi - n / 2 * logDet - n * k / 2;
    Mat sigma = sse / static_cast<double>(nobs - nreg);
    Results r;
    r.set("modelName", new String(std::string("vectorAR")))
        .set("params", matrixValue(beta.data(), beta.rows(), beta.cols()))
        .set("sigmaU", matrixValue(sigma.data(), sigma.rows(), sigma.cols()))
        .set("resid", matrixValue(resid.data(), resid.rows(), resid.cols()))
        .set("nobs", n)
        .set("llf", llf)
        .set("aic", logDet + 2 * free / n)
        .set("bic", logDet + std::log(n) * free / n);
    return r.value();
}

// Gaussian GARCH(1,1) around a constant mean: e_t = y_t - mu,
// s2_t = omega + alpha e_{t-1}^2 + beta s2_{t-1}; the variance before the first
// observation is an exponentially weighted (0.94) mean of the first squared
// residuals.
struct Garch {
    const std::vector<double>& y;

    double backcast(double mu) const {
        size_t tau = std::min<size_t>(75, y.size());
        double num = 0, den = 0, w = 1;
        for (size_t i = 0; i < tau; ++i, w *= 0.94) num += w * (y[i] - mu) * (y[i] - mu), den += w;
        return num / den;
    }

    // Minus the log-likelihood; variances into s2 when given.
    double nll(const double* th, std::vector<double>* s2 = nullptr) const {
        double mu = th[0], omega = th[1], alpha = th[2], beta = th[3];
        double b = backcast(mu), prevE2 = b, prevS2 = b, sum = 0;
        for (size_t i = 0; i < y.size(); ++i) {
            double s = omega + alpha * prevE2 + beta * prevS2, e = y[i] - mu;
            if (!(s > 0)) return 1e300;
            sum += kLog2Pi + std::log(s) + e * e / s;
            if (s2) s2->push_back(s);
            prevE2 = e * e, prevS2 = s;
        }
        return sum / 2;
    }

    static double call(unsigned, const double* th, double*, void* data) { return static_cast<Garch*>(data)->nll(th); }
};

// Keeps alpha + beta below one (a covariance-stationary process).
double persistence(unsigned, const double* th, double*, void*) { return th[2] + th[3] - 0.99999; }

// garch(data): "params" mu, omega, alpha, beta of a Gaussian GARCH(1,1) with a
// constant mean, fitted by maximum likelihood; "llf", "aic", "bic",
// "conditionalVolatility" and the standardised residuals "stdResid".
ConstantSP garchFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> y = readVector(c[0], fn, "data");
    if (y.size() < 10) reject(fn, "data must hold at least 10 observations");
    double mean = 0, var = 0;
    for (double v : y) mean += v;
    mean /= y.size();
    for (double v : y) var += (v - mean) * (v - mean);
    var /= y.size();
    if (!(var > 0)) reject(fn, "data must not be constant");
    Garch g{y};
    double sd = std::sqrt(var);
    double lower[4] = {mean - 10 * sd, var * 1e-8, 0, 0}, upper[4] = {mean + 10 * sd, var * 10, 1, 1};
    // Start from the best of a few persistence profiles, as likelihoods are flat.
    double best[4] = {mean, var * 0.1, 0.1, 0.8}, bestF = g.nll(best);
    for (double alpha : {0.02, 0.05, 0.1, 0.2})
        for (double beta : {0.5, 0.7, 0.8, 0.9, 0.95}) {
            if (alpha + beta >= 0.999) continue;
            double th[4] = {mean, var * (1 - alpha - beta), alpha, beta}, f = g.nll(th);
            if (f < bestF) bestF = f, std::copy(th, th + 4, best);
        }
    double f = bestF;
    for (nlopt_algorithm algo : {NLOPT_LN_COBYLA, NLOPT_LN_COBYLA}) {
        nlopt_opt opt = nlopt_create(algo, 4);
        if (opt == nullptr) throw MemoryException();
        nlopt_set_lower_bounds(opt, lower);
        nlopt_set_upper_bounds(opt, upper);
        nlopt_set_min_objective(opt, &Garch::call, &g);
        nlopt_add_inequality_constraint(opt, &persistence, nullptr, 0);
        nlopt_set_xtol_rel(opt, 1e-12);
        nlopt_set_ftol_rel(opt, 1e-15);
        nlopt_set_maxeval(opt, 20000);
        double step[4] = {sd * 0.05, var * 0.05, 0.02, 0.02};
        nlopt_set_initial_step(opt, step);
        nlopt_result status = nlopt_optimize(opt, best, &f);
        nlopt_destroy(opt);
        if (status < 0 && status != NLOPT_ROUNDOFF_LIMITED) reject(fn, "the fit did not converge");
    }
    std::vector<double> s2;
    double nll = g.nll(best, &s2), n = static_cast<double>(y.size());
    std::vector<double> vol(y.size()), z(y.size());
    for (size_t i = 0; i < y.size(); ++i) vol[i] = std::sqrt(s2[i]), z[i] = (y[i] - best[0]) / vol[i];
    Results r;
    r.set("modelName", new String(std::string("garch")))
        .set("params", vectorValue(std::vector<double>(best, best + 4)))
        .set("llf", -nll)
        .set("aic", 2 * nll + 8)
        .set("bic", 2 * nll + 4 * std::log(n))
        .set("conditionalVolatility", vectorValue(vol))
        .set("stdResid", vectorValue(z));
    return r.value();
}


// Least squares of z on x, with the residuals; refuses collinear regressors.
Mat leastSquares(const Mat& x, const Mat& z, Mat& resid, const char* fn) {
    Eigen::ColPivHouseholderQR<Mat> qr(x);
    if (qr.rank() < x.cols()) reject(fn, "the lagged regressors are collinear");
    Mat beta = qr.solve(z);
    resid = z - x * beta;
    return beta;
}

// varma(data, p, q, [trend="c"], [longLag]): a VARMA(p, q) of the columns of
// data by two-stage least squares: a long VAR (longLag lags, by default
// max(p + q, 10 log10(rows))) estimates the innovations, then every equation
// is regressed on the constant, p lags of the data and q lags of those
// innovations. "params" stacks the constant, the AR lags and the MA lags (each
// lag one block of rows, one column per equation).
ConstantSP varmaFn(Call& call) {
    const char* fn = call.name;
    Dense d = readMatrix(call[0], fn, "data");
    long long p = readInteger(call[1], fn, "p"), q = readInteger(call[2], fn, "q");
    std::string trend = optText(call.args, 3, "c", fn, "trend");
    if (trend != "c" && trend != "n") reject(fn, "trend must be \"c\" or \"n\"");
    if (p < 0 || q < 0 || p + q == 0) reject(fn, "p and q must not be negative and not both zero");
    const Eigen::Index k = d.cols, t = d.rows, kt = trend == "c" ? 1 : 0;
    long long m = given(call.args, 4) ? readInteger(call[4], fn, "longLag")
                              : std::max<long long>(p + q, static_cast<long long>(10 * std::log10(std::max<Eigen::Index>(t, 1))));
    if (q > 0 && m < 1) reject(fn, "longLag must be a positive integer");
    if (q == 0) m = 0;
    Eigen::Map<const Mat> y(d.data(), t, k);
    const Eigen::Index start = std::max<Eigen::Index>(m + q, p), nobs = t - start, nreg = kt + k * (p + q);
    if (nobs <= nreg || t - m <= kt + k * m) reject(fn, "data has too few rows for p, q and longLag");
    Mat innov = Mat::Zero(t, k);
    if (q > 0) {
        Mat x(t - m, kt + k * m), res;
        if (kt) x.col(0).setOnes();
        for (Eigen::Index lag = 1; lag <= m; ++lag) x.middleCols(kt + (lag - 1) * k, k) = y.middleRows(m - lag, t - m);
        leastSquares(x, y.bottomRows(t - m), res, fn);
        innov.bottomRows(t - m) = res;
    }
    Mat x(nobs, nreg);
    if (kt) x.col(0).setOnes();
    for (Eigen::Index lag = 1; lag <= p; ++lag) x.middleCols(kt + (lag - 1) * k, k) = y.middleRows(start - lag, nobs);
    for (Eigen::Index lag = 1; lag <= q; ++lag)
        x.middleCols(kt + (p + lag - 1) * k, k) = innov.middleRows(start - lag, nobs);
    Mat resid;
    Mat beta = leastSquares(x, y.bottomRows(nobs), resid, fn);
    Mat sigma = resid.transpose() * resid / static_cast<double>(nobs - nreg);
    Results r;
    r.set("modelName", new String(std::string("varma")))
        .set("params", matrixValue(beta.data(), beta.rows(), beta.cols()))
        .set("sigmaU", matrixValue(sigma.data(), sigma.rows(), sigma.cols()))
        .set("resid", matrixValue(resid.data(), resid.rows(), resid.cols()))
        .set("nobs", static_cast<double>(nobs));
    return r.value();
}

}  // namespace

const Family timeSeriesModels{{
    fn<"vectorAR", &vectorARFn>(2, 3, Kind::Table, "vectorAR(data, maxLag, [trend])"),
    fn<"garch", &garchFn>(1, 1, Kind::Table, "garch(data)"),
    fn<"varma", &varmaFn>(3, 5, Kind::Table, "varma(data, p, q, [trend], [longLag])"),
}};

}  // namespace qrn::builtin
