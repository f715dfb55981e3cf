// Kernel density and information: gaussianKde (a Gaussian kernel density
// estimate whose bandwidth matrix is the data's covariance scaled by Scott's or
// Silverman's factor), gaussianKdePredict, mutualInfo (of two discrete label
// vectors, in nats) and multinomialNB (Laplace-smoothed multinomial naive
// Bayes). Points of d dimensions are the rows of a matrix.
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <cmath>
#include <map>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

Mat points(const ConstantSP& x, const char* fn, const char* what) {
    Dense d = readMatrix(x, fn, what);
    if (d.rows == 0) reject(fn, std::string(what) + " must not be empty");
    return Eigen::Map<Mat>(d.data(), d.rows, d.cols);
}

// gaussianKde(X, [bandwidth="scott"]): the model: "dataset" (n x d), "factor"
// and "covariance" (of the kernel); bandwidth "scott", "silverman" or a factor.
ConstantSP gaussianKdeFn(Call& c) {
    const char* fn = c.name;
    Mat x = points(c[0], fn, "X");
    double n = x.rows(), d = x.cols();
    if (x.rows() < 2) reject(fn, "X must hold at least 2 points");
    double factor;
    if (given(c.args, 1) && !isText(c[1])) {
        factor = readDouble(c[1], fn, "bandwidth");
        if (!(factor > 0)) reject(fn, "bandwidth must be positive");
    } else {
        std::string rule = optText(c.args, 1, "scott", fn, "bandwidth");
        if (rule == "scott") factor = std::pow(n, -1 / (d + 4));
        else if (rule == "silverman") factor = std::pow(n * (d + 2) / 4, -1 / (d + 4));
        else reject(fn, "bandwidth must be \"scott\", \"silverman\" or a positive factor");
    }
    Mat centred = x.rowwise() - x.colwise().mean();
    Mat cov = centred.transpose() * centred / (n - 1) * factor * factor;
    Eigen::LLT<Mat> llt(cov);
    if (llt.info() != Eigen::Success) reject(fn, "the points lie in a lower-dimensional subspace");
    Results r;
    r.set("modelName", new String(std::string("gaussianKde"))).set("dataset", matrixValue(x.data(), x.rows(), x.cols()));
    r.set("factor", factor).set("covariance", matrixValue(cov.data(), cov.rows(), cov.cols()));
    return r.value();
}

// gaussianKdePredict(model, X): the density at each row of X (or each element
// of a vector for one-dimensional data).
ConstantSP gaussianKdePredictFn(Call& c) {
    const char* fn = c.name;
    if (!c[0]->isDictionary()) reject(fn, "model must be a model of gaussianKde");
    ConstantSP ds = c[0]->getMember(std::string("dataset")), cv = c[0]->getMember(std::string("covariance"));
    if (ds.isNull() || ds->isNull() || cv.isNull() || cv->isNull()) reject(fn, "model must be a model of gaussianKde");
    Mat data = points(ds, fn, "the model's dataset"), cov = points(cv, fn, "the model's covariance");
    Mat q = points(c[1], fn, "X");
    if (q.cols() != data.cols()) reject(fn, "X must have " + std::to_string(data.cols()) + " columns");
    Eigen::LLT<Mat> llt(cov);
    if (llt.info() != Eigen::Success) reject(fn, "the model's covariance is not positive definite");
    // Whitened points make each kernel a standard normal.
    Mat wd = llt.matrixL().solve(data.transpose()), wq = llt.matrixL().solve(q.transpose());
    double logNorm = -0.5 * data.cols() * std::log(2 * M_PI) - llt.matrixLLT().diagonal().array().log().sum();
    std::vector<double> out(q.rows());
    for (Eigen::Index i = 0; i < q.rows(); ++i) {
        double s = 0;
        for (Eigen::Index j = 0; j < data.rows(); ++j) s += std::exp(-0.5 * (wq.col(i) - wd.col(j)).squaredNorm());
        out[i] = std::exp(logNorm) * s / data.rows();
    }
    return vectorValue(out);
}

// mutualInfo(X, Y): the mutual information of two label vectors, in nats.
ConstantSP mutualInfoFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> x = readVector(call[0], fn, "X"), y = readVector(call[1], fn, "Y");
    if (x.size() != y.size()) reject(fn, "X and Y must have the same length");
    if (x.empty()) return doubleScalar(0);
    std::map<double, double> px, py;
    std::map<std::pair<double, double>, double> pxy;
    for (size_t i = 0; i < x.size(); ++i) px[x[i]] += 1, py[y[i]] += 1, pxy[{x[i], y[i]}] += 1;
    double n = x.size(), mi = 0;
    for (auto& [k, c] : pxy) mi += c / n * std::log(c * n / (px[k.first] * py[k.second]));
    return doubleScalar(std::max(0.0, mi));
}

// multinomialNB(Y, X, [alpha=1.0]): the model of multinomial naive Bayes on
// counts X: "classes", "classLogPrior", "featureLogProb" (class x feature).
ConstantSP multinomialNBFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> y = readVector(call[0], fn, "Y");
    Mat x = points(call[1], fn, "X");
    if (static_cast<Eigen::Index>(y.size()) != x.rows()) reject(fn, "X and Y must have the same number of rows");
    if ((x.array() < 0).any()) reject(fn, "X must hold non-negative counts");
    double alpha = optDouble(call.args, 2, 1.0, fn, "alpha");
    if (!(alpha >= 0)) reject(fn, "alpha must not be negative");
    std::vector<double> classes(y);
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    Eigen::Index nc = classes.size();
    Mat counts = Mat::Zero(nc, x.cols());
    Vec prior = Vec::Zero(nc);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        Eigen::Index c = std::lower_bound(classes.begin(), classes.end(), y[i]) - classes.begin();
        counts.row(c) += x.row(i);
        prior[c] += 1;
    }
    Mat logProb = (counts.array() + alpha).log().matrix();
    for (Eigen::Index c = 0; c < nc; ++c) logProb.row(c).array() -= std::log(counts.row(c).sum() + alpha * x.cols());
    Vec logPrior = (prior / x.rows()).array().log().matrix();
    Results r;
    r.set("modelName", new String(std::string("multinomialNB"))).set("classes", vectorValue(classes));
    r.set("classLogPrior", vectorValue(logPrior.data(), nc));
    r.set("featureLogProb", matrixValue(logProb.data(), logProb.rows(), logProb.cols()));
    return r.value();
}

}  // namespace

// The most probable class of each row of counts under a multinomialNB model.
ConstantSP predictMultinomialNB(const ConstantSP& model, const ConstantSP& xs, const char* fn) {
    auto get = [&](const char* key) { return modelMember(model, key, fn); };
    std::vector<double> classes = readVector(get("classes"), fn, "the model's classes");
    std::vector<double> prior = readVector(get("classLogPrior"), fn, "the model's classLogPrior");
    Mat logProb = points(get("featureLogProb"), fn, "the model's featureLogProb");
    Mat x = points(xs, fn, "X");
    if (x.cols() != logProb.cols()) reject(fn, "X must have " + std::to_string(logProb.cols()) + " columns");
    Mat score = x * logProb.transpose();
    std::vector<double> out(x.rows());
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        Eigen::Index best;
        (score.row(i).transpose() + Eigen::Map<Vec>(prior.data(), prior.size())).maxCoeff(&best);
        out[i] = classes[best];
    }
    return vectorValue(out);
}

const Family densityEstimation{{
    fn<"gaussianKde", &gaussianKdeFn>(1, 2, Kind::Table, "gaussianKde(X, [bandwidth=\"scott\"])"),
    fn<"gaussianKdePredict", &gaussianKdePredictFn>(2, 2, Kind::Scalar, "gaussianKdePredict(model, X)"),
    fn<"mutualInfo", &mutualInfoFn>(2, 2, Kind::Scalar, "mutualInfo(X, Y)"),
    fn<"multinomialNB", &multinomialNBFn>(2, 3, Kind::Table, "multinomialNB(Y, X, [alpha=1.0])"),
}};

}  // namespace qrn::builtin
