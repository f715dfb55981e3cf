// gmm: a mixture of Gaussians with full covariances fitted by expectation
// maximisation. Each covariance gets 1e-6 on its diagonal so that a component
// collapsing onto few points stays invertible.
#include <Eigen/Dense>

#include <cmath>
#include <limits>

#include "NumericSupport.h"
#include "Scalar.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

constexpr double kRegCovar = 1e-6;
constexpr double kLog2Pi = 1.8378770664093453;

// Log of weight_k N(x_i | mean_k, cov_k) for every row and component.
Mat weightedLogProb(const Mat& x, const Vec& w, const Mat& means, const std::vector<Mat>& covs, const char* fn) {
    Eigen::Index n = x.rows(), d = x.cols(), k = means.rows();
    Mat out(n, k);
    for (Eigen::Index c = 0; c < k; ++c) {
        Eigen::LLT<Mat> llt(covs[c]);
        if (llt.info() != Eigen::Success) reject(fn, "a component's covariance is not positive definite");
        Mat diff = (x.rowwise() - means.row(c)).transpose();
        Mat z = llt.matrixL().solve(diff);
        double logDet = 2 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
        out.col(c) = (-0.5 * (d * kLog2Pi + logDet + z.colwise().squaredNorm().array())).matrix().transpose();
        out.col(c).array() += std::log(w[c]);
    }
    return out;
}

// gmm(X, k, [maxIter=100], [tol=1e-3], [initMeans]): "weights", "means" (one
// row per component), "covariances" (a tuple of matrices), "logLikelihood"
// (mean per row), "iterations" and "converged". Without initMeans the means
// start at k rows evenly spaced through X; covariances start at the covariance
// of X and weights at 1 / k. Iteration stops when the mean log-likelihood
// changes by less than tol.
ConstantSP gmmFn(Call& call) {
    const char* fn = call.name;
    Dense xd = readMatrix(call[0], fn, "X");
    long long k = readInteger(call[1], fn, "k");
    long long maxIter = optInteger(call.args, 2, 100, fn, "maxIter");
    double tol = optDouble(call.args, 3, 1e-3, fn, "tol");
    Eigen::Index n = xd.rows, d = xd.cols;
    if (k < 1 || k > n) reject(fn, "k must be between 1 and the number of rows of X");
    if (maxIter < 1) reject(fn, "maxIter must be a positive integer");
    Mat x = Eigen::Map<const Mat>(xd.data(), n, d);
    Mat means(k, d);
    if (given(call.args, 4)) {
        Dense m = readMatrix(call[4], fn, "initMeans");
        if (m.rows != k || m.cols != d) reject(fn, "initMeans must have k rows and as many columns as X");
        means = Eigen::Map<const Mat>(m.data(), k, d);
    } else {
        for (Eigen::Index c = 0; c < k; ++c) means.row(c) = x.row(k == 1 ? 0 : c * (n - 1) / (k - 1));
    }
    Mat centred = x.rowwise() - x.colwise().mean();
    Mat cov0 = centred.transpose() * centred / static_cast<double>(n) + kRegCovar * Mat::Identity(d, d);
    std::vector<Mat> covs(k, cov0);
    Vec w = Vec::Constant(k, 1.0 / k);
    double lower = -INFINITY, ll = -INFINITY;
    bool converged = false;
    long long iter = 0;
    const double eps10 = 10 * std::numeric_limits<double>::epsilon();
    while (iter < maxIter) {
        ++iter;
        Mat lp = weightedLogProb(x, w, means, covs, fn);
        Vec mx = lp.rowwise().maxCoeff();
        Vec norm = mx.array() + (lp.colwise() - mx).array().exp().rowwise().sum().log();
        Mat resp = (lp.colwise() - norm).array().exp();
        Vec nk = resp.colwise().sum().transpose().array() + eps10;
        means = (resp.transpose() * x).array().colwise() / nk.array();
        for (Eigen::Index c = 0; c < k; ++c) {
            Mat diff = x.rowwise() - means.row(c);
            covs[c] = (diff.array().colwise() * resp.col(c).array()).matrix().transpose() * diff / nk[c];
            covs[c].diagonal().array() += kRegCovar;
        }
        w = nk / nk.sum();
        ll = norm.mean();
        double change = ll - lower;
        lower = ll;
        if (std::abs(change) < tol) {
            converged = true;
            break;
        }
    }
    VectorSP covList = Util::createVector(DT_ANY, 0);
    for (const Mat& c : covs) covList->append(matrixValue(c.data(), d, d));
    Results r;
    r.set("modelName", new String(std::string("gmm")))
        .set("weights", vectorValue(w.data(), k))
        .set("means", matrixValue(means.data(), k, d))
        .set("covariances", covList)
        .set("logLikelihood", ll)
        .set("iterations", static_cast<double>(iter))
        .set("converged", new Bool(converged));
    return r.value();
}

}  // namespace

const Family gaussianMixture{{
    fn<"gmm", &gmmFn>(2, 5, Kind::Table, "gmm(X, k, [maxIter], [tol], [initMeans])"),
}};

}  // namespace qrn::builtin
