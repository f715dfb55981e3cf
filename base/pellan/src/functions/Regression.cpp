// Linear and logistic regression on Eigen: olsEx and wls with the usual
// inference (standard errors, t and F tests on Boost.Math's distributions),
// residual, ridge / ridgeBasic (closed form), lasso / lassoBasic / elasticNet
// (coordinate descent on the objective 1/(2n) |y - Xb|^2 + alpha (l1Ratio |b|_1
// + (1 - l1Ratio) / 2 |b|^2)) and their cross-validated lassoCV / elasticNetCV,
// and logisticRegression (Newton's method on the
// L2-penalised log-likelihood 1/2 |w|^2 + C sum(log loss), the intercept not
// penalised). Regressors are a vector or the columns of a matrix or table;
// models name themselves in "modelName" so that predict applies them.
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <cmath>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

struct Data {
    Vec y;
    Mat x;  // regressors, without the intercept column
};

Data readData(const ConstantSP& ys, const ConstantSP& xs, const char* fn) {
    std::vector<double> y = readVector(ys, fn, "Y");
    Dense x = readMatrix(xs, fn, "X");
    if (x.rows != static_cast<INDEX>(y.size())) reject(fn, "X and Y must have the same number of rows");
    if (y.empty()) reject(fn, "Y must not be empty");
    return {Eigen::Map<Vec>(y.data(), y.size()), Eigen::Map<Mat>(x.data(), x.rows, x.cols)};
}

Mat design(const Mat& x, bool intercept) {
    if (!intercept) return x;
    Mat d(x.rows(), x.cols() + 1);
    d.col(0).setOnes();
    d.rightCols(x.cols()) = x;
    return d;
}

ConstantSP vec(const Vec& v) { return vectorValue(v.data(), v.size()); }

ConstantSP name(const char* n) { return new String(std::string(n)); }

// Least squares of sqrt(w) y on sqrt(w) X with inference; w all ones for ols.
ConstantSP leastSquares(const Data& d, const Vec& w, bool intercept, const char* fn, const char* model) {
    Mat a = design(d.x, intercept);
    Vec sw = w.cwiseSqrt();
    Mat aw = sw.asDiagonal() * a;
    Vec yw = sw.cwiseProduct(d.y);
    Eigen::Index n = a.rows(), p = a.cols();
    if (n <= p) reject(fn, "there must be more rows than coefficients");
    Eigen::ColPivHouseholderQR<Mat> qr(aw);
    if (qr.rank() < p) reject(fn, "the regressors are collinear");
    Vec beta = qr.solve(yw);
    Vec resid = yw - aw * beta;
    double sse = resid.squaredNorm(), dfResid = static_cast<double>(n - p);
    double sigma2 = sse / dfResid;
    Mat r = qr.matrixR().topLeftCorner(p, p).triangularView<Eigen::Upper>();
    Mat rinv = r.triangularView<Eigen::Upper>().solve(Mat::Identity(p, p));
    Mat covPerm = rinv * rinv.transpose() * sigma2;
    Mat cov = qr.colsPermutation() * covPerm * qr.colsPermutation().transpose();
    Vec se = cov.diagonal().cwiseSqrt();
    Vec t = beta.cwiseQuotient(se);
    boost::math::students_t dist(dfResid);
    Vec pv(p);
    for (Eigen::Index i = 0; i < p; ++i) pv[i] = 2 * boost::math::cdf(boost::math::complement(dist, std::fabs(t[i])));
    // Total sum of squares about the weighted mean with an intercept, about zero without.
    double sst;
    if (intercept) {
        double mean = w.dot(d.y) / w.sum();
        sst = (sw.cwiseProduct((d.y.array() - mean).matrix())).squaredNorm();
    } else {
        sst = yw.squaredNorm();
    }
    double dfModel = static_cast<double>(p - (intercept ? 1 : 0));
    double r2 = 1 - sse / sst;
    double adj = 1 - (1 - r2) * (n - (intercept ? 1 : 0)) / dfResid;
    double f = dfModel > 0 ? ((sst - sse) / dfModel) / sigma2 : NAN;
    Results res;
    res.set("modelName", name(model)).set("intercept", boolScalar(intercept));
    res.set("beta", vec(beta)).set("stdError", vec(se)).set("tstat", vec(t)).set("pValue", vec(pv));
    res.set("R2", r2).set("adjustedR2", adj).set("residualStdError", std::sqrt(sigma2));
    res.set("fStat", f).set("fPValue", dfModel > 0 ? boost::math::cdf(boost::math::complement(
                                                         boost::math::fisher_f(dfModel, dfResid), f))
                                                   : NAN);
    res.set("dfModel", dfModel).set("dfResidual", dfResid);
    res.set("residuals", vec(d.y - a * beta));
    return res.value();
}

// olsEx(Y, X, [intercept=true]): least squares with inference.
ConstantSP olsExFn(Call& c) {
    Data d = readData(c[0], c[1], c.name);
    return leastSquares(d, Vec::Ones(d.y.size()), optBool(c.args, 2, true), c.name, "ols");
}

// wls(Y, X, W, [intercept=true]): weighted least squares with inference.
ConstantSP wlsFn(Call& c) {
    Data d = readData(c[0], c[1], c.name);
    std::vector<double> w = readVector(c[2], c.name, "W");
    if (w.size() != static_cast<size_t>(d.y.size())) c.fail("W must have as many elements as Y");
    for (double v : w)
        if (!(v > 0)) c.fail("W must hold positive weights");
    return leastSquares(d, Eigen::Map<Vec>(w.data(), w.size()), optBool(c.args, 3, true), c.name, "wls");
}

// residual(Y, X, params, [intercept=true]): Y minus the fitted values of params
// (the intercept first when intercept).
ConstantSP residualFn(Call& c) {
    Data d = readData(c[0], c[1], c.name);
    bool intercept = optBool(c.args, 3, true);
    std::vector<double> b = readVector(c[2], c.name, "params");
    Mat x = design(d.x, intercept);
    if (static_cast<Eigen::Index>(b.size()) != x.cols())
        c.fail("params must hold " + std::to_string(x.cols()) + " coefficients");
    return vec(d.y - x * Eigen::Map<Vec>(b.data(), b.size()));
}

// Coefficients with the intercept first (when fitted) from centred estimates.
Vec withIntercept(const Vec& b, const Data& d, bool intercept) {
    if (!intercept) return b;
    Vec out(b.size() + 1);
    out[0] = d.y.mean() - d.x.colwise().mean().dot(b);
    out.tail(b.size()) = b;
    return out;
}

ConstantSP linearModel(const char* model, const Vec& beta, bool intercept) {
    Results r;
    r.set("modelName", name(model)).set("intercept", boolScalar(intercept)).set("beta", vec(beta));
    return r.value();
}

double penalty(const Args& a, size_t i, const char* fn, const char* what) {
    double v = readDouble(a[i], fn, what);
    if (!(v >= 0)) reject(fn, std::string(what) + " must not be negative");
    return v;
}

// ridge(Y, X, alpha, [intercept=true]) / ridgeBasic(Y, X, alpha): minimises
// |y - Xb|^2 + alpha |b|^2, the intercept (when fitted) not penalised.
ConstantSP ridgeWith(Args& a, const char* fn, bool intercept) {
    Data d = readData(a[0], a[1], fn);
    double alpha = penalty(a, 2, fn, "alpha");
    Mat x = d.x;
    Vec y = d.y;
    if (intercept) {
        x = x.rowwise() - x.colwise().mean();
        y = (y.array() - y.mean()).matrix();
    }
    Mat g = x.transpose() * x;
    g.diagonal().array() += alpha;
    Eigen::LDLT<Mat> ldlt(g);
    if (ldlt.info() != Eigen::Success || !(ldlt.vectorD().array() > 0).all())
        reject(fn, "the regressors are collinear (give alpha > 0)");
    Vec b = ldlt.solve(x.transpose() * y);
    return linearModel("ridge", withIntercept(b, d, intercept), intercept);
}

ConstantSP ridgeFn(Call& c) { return ridgeWith(c.args, c.name, optBool(c.args, 3, true)); }
ConstantSP ridgeBasicFn(Call& c) { return ridgeWith(c.args, c.name, false); }

double softThreshold(double z, double g) { return z > g ? z - g : (z < -g ? z + g : 0); }

// Coordinate descent for the elastic net on (centred) x and y.
Vec elasticNetPath(const Mat& x, const Vec& y, double alpha, double l1, long long maxIter, double tol, const char* fn,
                   const Vec* start = nullptr) {
    Eigen::Index n = x.rows(), p = x.cols();
    Vec b = start ? *start : Vec::Zero(p);
    if (p == 0) return b;  // no regressor: nothing to fit (and no largest coefficient to read)
    Vec r = y - x * b;
    Vec sq = x.colwise().squaredNorm();
    double l1pen = alpha * l1 * n, l2pen = alpha * (1 - l1) * n;
    double ynorm = std::max(y.squaredNorm(), 1e-300);
    for (long long it = 0; it < maxIter; ++it) {
        double maxDelta = 0, maxB = 0;
        for (Eigen::Index j = 0; j < p; ++j) {
            if (sq[j] == 0) continue;
            double old = b[j];
            double z = x.col(j).dot(r) + sq[j] * old;
            b[j] = softThreshold(z, l1pen) / (sq[j] + l2pen);
            if (b[j] != old) r -= (b[j] - old) * x.col(j);
            maxDelta = std::max(maxDelta, std::fabs(b[j] - old));
            maxB = std::max(maxB, std::fabs(b[j]));
        }
        // Stop on a small step, checked by the duality gap as the usual solvers do.
        if (maxB == 0 || maxDelta / maxB < tol) {
            Vec xr = x.transpose() * r - l2pen * b;
            double dual = xr.cwiseAbs().maxCoeff();
            double c = dual > l1pen && l1pen > 0 ? l1pen / dual : 1.0;
            double rn = r.squaredNorm(), bn1 = b.lpNorm<1>();
            double gap = 0.5 * (rn * (1 + c * c)) + l1pen * bn1 - c * r.dot(y) + 0.5 * l2pen * (1 + c * c) * b.squaredNorm();
            if (gap < tol * ynorm || l1pen == 0) return b;
        }
    }
    (void)fn;
    return b;
}

ConstantSP elasticNetWith(Args& a, const char* fn, double l1, size_t next, bool interceptDefault, const char* model) {
    Data d = readData(a[0], a[1], fn);
    double alpha = penalty(a, 2, fn, "alpha");
    bool intercept = interceptDefault && optBool(a, next, true);
    size_t at = interceptDefault ? next + 1 : next;
    long long maxIter = optInteger(a, at, 1000, fn, "maxIter");
    double tol = optDouble(a, at + 1, 1e-4, fn, "tol");
    if (maxIter < 1) reject(fn, "maxIter must be positive");
    Mat x = d.x;
    Vec y = d.y;
    if (intercept) {
        x = x.rowwise() - x.colwise().mean();
        y = (y.array() - y.mean()).matrix();
    }
    Vec b = elasticNetPath(x, y, alpha, l1, maxIter, tol, fn);
    return linearModel(model, withIntercept(b, d, intercept), intercept);
}

// lasso(Y, X, alpha, [intercept=true], [maxIter=1000], [tol=1e-4]).
ConstantSP lassoFn(Call& c) { return elasticNetWith(c.args, c.name, 1.0, 3, true, "lasso"); }
// lassoBasic(Y, X, alpha, [maxIter=1000], [tol=1e-4]): without an intercept.
ConstantSP lassoBasicFn(Call& c) { return elasticNetWith(c.args, c.name, 1.0, 3, false, "lasso"); }

// elasticNet(Y, X, alpha, l1Ratio, [intercept=true], [maxIter=1000], [tol=1e-4]).
ConstantSP elasticNetFn(Call& c) {
    double l1 = readDouble(c[3], c.name, "l1Ratio");
    if (!(l1 >= 0 && l1 <= 1)) c.fail("l1Ratio must lie in [0, 1]");
    return elasticNetWith(c.args, c.name, l1, 4, true, "elasticNet");
}

// Cross-validated elastic nets: for each l1Ratio, a descending grid of nAlphas
// penalties from the smallest that zeroes every coefficient down to eps times
// it (on the whole sample), fitted along the grid (warm starts) on each
// training split of `folds` contiguous folds and scored by the mean squared
// error on the held-out fold; the best (alpha, l1Ratio) is refitted on all rows.
ConstantSP crossValidated(Args& a, const char* fn, const std::vector<double>& l1s, size_t at, const char* model) {
    Data d = readData(a[0], a[1], fn);
    long long nAlphas = optInteger(a, at, 100, fn, "nAlphas");
    long long folds = optInteger(a, at + 1, 5, fn, "folds");
    bool intercept = optBool(a, at + 2, true);
    long long maxIter = optInteger(a, at + 3, 1000, fn, "maxIter");
    double tol = optDouble(a, at + 4, 1e-4, fn, "tol");
    double eps = optDouble(a, at + 5, 1e-3, fn, "eps");
    Eigen::Index n = d.y.size();
    if (nAlphas < 1 || nAlphas > 100000) reject(fn, "nAlphas must be 1 to 100000");
    if (folds < 2 || folds > n) reject(fn, "folds must be 2 to the number of rows");
    if (maxIter < 1) reject(fn, "maxIter must be positive");
    if (!(tol > 0)) reject(fn, "tol must be positive");
    if (!(eps > 0 && eps < 1)) reject(fn, "eps must lie in (0, 1)");
    auto centred = [intercept](const Mat& x, const Vec& y, Mat& xc, Vec& yc) {
        xc = x, yc = y;
        if (!intercept) return;
        xc = x.rowwise() - x.colwise().mean();
        yc = (y.array() - y.mean()).matrix();
    };
    Mat xAll;
    Vec yAll;
    centred(d.x, d.y, xAll, yAll);
    double xyMax = (xAll.transpose() * yAll).cwiseAbs().maxCoeff();
    // Fold f holds rows [bounds[f], bounds[f + 1]); the first n % folds folds take one row more.
    std::vector<Eigen::Index> bounds{0};
    for (long long f = 0; f < folds; ++f) bounds.push_back(bounds.back() + n / folds + (f < n % folds ? 1 : 0));
    double bestMse = INFINITY, bestAlpha = 0, bestL1 = 0;
    Vec bestAlphas;
    Mat bestPath;
    for (double l1 : l1s) {
        double alphaMax = xyMax / (static_cast<double>(n) * l1);
        Vec alphas(nAlphas);
        double resolution = 1e-15;
        for (long long i = 0; i < nAlphas; ++i)
            alphas[i] = alphaMax <= resolution ? resolution
                        : nAlphas == 1         ? alphaMax
                                               : alphaMax * std::pow(eps, static_cast<double>(i) / (nAlphas - 1));
        Mat mse(nAlphas, folds);
        for (long long f = 0; f < folds; ++f) {
            Eigen::Index lo = bounds[f], hi = bounds[f + 1], nTest = hi - lo;
            Mat xTrain(n - nTest, d.x.cols());
            Vec yTrain(n - nTest);
            xTrain << d.x.topRows(lo), d.x.bottomRows(n - hi);
            yTrain << d.y.head(lo), d.y.tail(n - hi);
            Mat xc;
            Vec yc;
            centred(xTrain, yTrain, xc, yc);
            Vec b = Vec::Zero(d.x.cols());
            for (long long i = 0; i < nAlphas; ++i) {
                b = elasticNetPath(xc, yc, alphas[i], l1, maxIter, tol, fn, &b);
                double b0 = intercept ? yTrain.mean() - xTrain.colwise().mean().dot(b) : 0.0;
                Vec err = (d.x.middleRows(lo, nTest) * b).array() + b0 - d.y.segment(lo, nTest).array();
                mse(i, f) = err.squaredNorm() / static_cast<double>(nTest);
            }
        }
        Vec mean = mse.rowwise().mean();
        Eigen::Index best;
        double m = mean.minCoeff(&best);
        if (m < bestMse) bestMse = m, bestAlpha = alphas[best], bestL1 = l1, bestAlphas = alphas, bestPath = mse;
    }
    Vec b = elasticNetPath(xAll, yAll, bestAlpha, bestL1, maxIter, tol, fn);
    Results r;
    r.set("modelName", name(model)).set("intercept", boolScalar(intercept)).set("beta", vec(withIntercept(b, d, intercept)));
    r.set("alpha", bestAlpha).set("l1Ratio", bestL1).set("alphas", vec(bestAlphas));
    r.set("msePath", matrixValue(bestPath.data(), bestPath.rows(), bestPath.cols()));
    return r.value();
}

// lassoCV(Y, X, [nAlphas=100], [folds=5], [intercept=true], [maxIter=1000],
// [tol=1e-4], [eps=1e-3]): the lasso at the penalty of least cross-validated
// error: the model with "alpha", "alphas" and "msePath" (alphas x folds).
ConstantSP lassoCVFn(Call& c) { return crossValidated(c.args, c.name, {1.0}, 2, "lasso"); }

// elasticNetCV(Y, X, [l1Ratio=0.5], [nAlphas=100], [folds=5], [intercept=true],
// [maxIter=1000], [tol=1e-4], [eps=1e-3]): as lassoCV over the mixes in
// l1Ratio (a scalar or vector in (0, 1]), answering the best "l1Ratio" too.
ConstantSP elasticNetCVFn(Call& c) {
    std::vector<double> l1s = given(c.args, 2) ? readVector(c[2], c.name, "l1Ratio") : std::vector<double>{0.5};
    if (l1s.empty()) reject(c.name, "l1Ratio must not be empty");
    for (double l1 : l1s)
        if (!(l1 > 0 && l1 <= 1)) reject(c.name, "l1Ratio must lie in (0, 1]");
    return crossValidated(c.args, c.name, l1s, 3, "elasticNet");
}

// logisticRegression(Y, X, [intercept=true], [C=1.0], [maxIter=100], [tol=1e-10]):
// Y holds 0 and 1; answers the model with "beta" (intercept first).
ConstantSP logisticRegressionFn(Call& c) {
    Data d = readData(c[0], c[1], c.name);
    for (Eigen::Index i = 0; i < d.y.size(); ++i)
        if (d.y[i] != 0 && d.y[i] != 1) c.fail("Y must hold the classes 0 and 1");
    bool intercept = optBool(c.args, 2, true);
    double regC = optDouble(c.args, 3, 1.0, c.name, "C");
    if (!(regC > 0)) c.fail("C must be positive");
    long long maxIter = optInteger(c.args, 4, 100, c.name, "maxIter");
    double tol = optDouble(c.args, 5, 1e-10, c.name, "tol");
    Mat x = design(d.x, intercept);
    Eigen::Index p = x.cols();
    Vec reg = Vec::Constant(p, 1.0 / regC);
    if (intercept) reg[0] = 0;
    Vec w = Vec::Zero(p);
    bool converged = false;
    for (long long it = 0; it < maxIter && !converged; ++it) {
        Vec eta = x * w;
        Vec prob = eta.unaryExpr([](double e) { return 1 / (1 + std::exp(-e)); });
        Vec grad = x.transpose() * (prob - d.y) + reg.cwiseProduct(w);
        Vec wt = prob.cwiseProduct((1 - prob.array()).matrix());
        Mat h = x.transpose() * wt.asDiagonal() * x;
        h.diagonal() += reg;
        h.diagonal().array() += 1e-12;
        Vec step = h.ldlt().solve(grad);
        w -= step;
        converged = step.cwiseAbs().maxCoeff() < tol * std::max(1.0, w.cwiseAbs().maxCoeff());
    }
    if (!w.allFinite()) c.fail("the fit diverged (the classes may be separable; lower C)");
    Results r;
    r.set("modelName", name("logisticRegression")).set("intercept", boolScalar(intercept)).set("beta", vec(w));
    r.set("converged", boolScalar(converged));
    return r.value();
}

}  // namespace

bool predictsLinear(const std::string& model) {
    return model == "ols" || model == "wls" || model == "ridge" || model == "lasso" || model == "elasticNet" ||
           model == "logisticRegression";
}

// Fitted values X b of a linear model; class labels of a logistic one.
ConstantSP predictLinearModel(const ConstantSP& model, const std::string& kind, const ConstantSP& xs, const char* fn) {
    ConstantSP b = model->getMember(std::string("beta")), ic = model->getMember(std::string("intercept"));
    if (b.isNull() || b->isNull() || ic.isNull()) reject(fn, "the model has no \"beta\"");
    std::vector<double> beta = readVector(b, fn, "the model's beta");
    bool intercept = ic->getBool();
    Dense x = readMatrix(xs, fn, "X");
    Mat a = design(Eigen::Map<Mat>(x.data(), x.rows, x.cols), intercept);
    if (a.cols() != static_cast<Eigen::Index>(beta.size()))
        reject(fn, "X must have " + std::to_string(beta.size() - (intercept ? 1 : 0)) + " columns");
    Vec y = a * Eigen::Map<Vec>(beta.data(), beta.size());
    if (kind == "logisticRegression")
        for (Eigen::Index i = 0; i < y.size(); ++i) y[i] = y[i] > 0 ? 1 : 0;
    return vec(y);
}

const Family regression{{
    fn<"olsEx", &olsExFn>(2, 3, Kind::Table, "olsEx(Y, X, [intercept=true])"),
    fn<"wls", &wlsFn>(3, 4, Kind::Table, "wls(Y, X, W, [intercept=true])"),
    fn<"residual", &residualFn>(3, 4, Kind::Scalar, "residual(Y, X, params, [intercept=true])"),
    fn<"ridge", &ridgeFn>(3, 4, Kind::Table, "ridge(Y, X, alpha, [intercept=true])"),
    fn<"ridgeBasic", &ridgeBasicFn>(3, 3, Kind::Table, "ridgeBasic(Y, X, alpha)"),
    fn<"lasso", &lassoFn>(3, 6, Kind::Table, "lasso(Y, X, alpha, [intercept=true], [maxIter=1000], [tol=1e-4])"),
    fn<"lassoBasic", &lassoBasicFn>(3, 5, Kind::Table, "lassoBasic(Y, X, alpha, [maxIter=1000], [tol=1e-4])"),
    fn<"elasticNet", &elasticNetFn>(4, 7, Kind::Table,
                                    "elasticNet(Y, X, alpha, l1Ratio, [intercept=true], [maxIter=1000], [tol=1e-4])"),
    fn<"lassoCV", &lassoCVFn>(2, 8, Kind::Table,
                              "lassoCV(Y, X, [nAlphas=100], [folds=5], [intercept=true], [maxIter=1000], [tol=1e-4], "
                              "[eps=1e-3])"),
    fn<"elasticNetCV", &elasticNetCVFn>(2, 9, Kind::Table,
                                        "elasticNetCV(Y, X, [l1Ratio=0.5], [nAlphas=100], [folds=5], [intercept=true], "
                                        "[maxIter=1000], [tol=1e-4], [eps=1e-3])"),
    fn<"logisticRegression", &logisticRegressionFn>(
        2, 6, Kind::Table, "logisticRegression(Y, X, [intercept=true], [C=1.0], [maxIter=100], [tol=1e-10])"),
}};

}  // namespace qrn::builtin
