// Normal draws from the seeded generator: normal (one-dimensional) and
// randMultivariateNormal (through the symmetric square root of the covariance,
// so that singular but positive semi-definite covariances work too).
#include <Eigen/Dense>

#include <cmath>

#include "NumericSupport.h"
#include "RandomDraws.h"

namespace qrn::builtin {

namespace {

long long readCount(const ConstantSP& v, const char* fn) {
    long long n = readInteger(v, fn, "count");
    if (n < 0) reject(fn, "count must not be negative");
    if (n > (1LL << 31) - 1) reject(fn, "count is too large");
    return n;
}

// normal(mean, stdev, count): count draws from the normal distribution.
ConstantSP normalFn(Call& c) {
    const char* fn = c.name;
    double mean = readDouble(c[0], fn, "mean"), sd = readDouble(c[1], fn, "stdev");
    if (!(sd > 0) || !std::isfinite(sd)) reject(fn, "stdev must be positive");
    if (!std::isfinite(mean)) reject(fn, "mean must be finite");
    auto n = static_cast<INDEX>(readCount(c[2], fn));
    std::vector<double> out(n);
    standardNormals(out.data(), n);
    for (double& x : out) x = mean + sd * x;
    return vectorValue(out);
}

// randMultivariateNormal(mean, covar, count, [sampleAsRow=true]): count draws
// from the normal distribution of mean vector mean and covariance matrix covar,
// one draw per row (or per column when sampleAsRow is false).
ConstantSP randMultivariateNormalFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> mean = readVector(call[0], fn, "mean");
    Dense c = readMatrix(call[1], fn, "covar");
    auto n = static_cast<INDEX>(readCount(call[2], fn));
    bool asRow = optBool(call.args, 3, true);
    auto k = static_cast<INDEX>(mean.size());
    if (k == 0) reject(fn, "mean must not be empty");
    if (c.rows != k || c.cols != k) reject(fn, "covar must be a square matrix of the size of mean");
    Eigen::Map<const Eigen::MatrixXd> cov(c.data(), k, k);
    double scale = cov.cwiseAbs().maxCoeff();
    if (!((cov - cov.transpose()).cwiseAbs().maxCoeff() <= 1e-12 * scale)) reject(fn, "covar must be symmetric");
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(cov);
    Eigen::VectorXd lambda = es.eigenvalues();
    if (lambda.minCoeff() < -1e-10 * std::max(scale, 1e-300)) reject(fn, "covar must be positive semi-definite");
    Eigen::MatrixXd root = es.eigenvectors() * lambda.cwiseMax(0).cwiseSqrt().asDiagonal();
    Eigen::MatrixXd z(k, n);
    standardNormals(z.data(), k * n);
    Eigen::MatrixXd x = (root * z).colwise() + Eigen::Map<const Eigen::VectorXd>(mean.data(), k);
    if (!asRow) return matrixValue(x.data(), k, n);
    Eigen::MatrixXd t = x.transpose();
    return matrixValue(t.data(), n, k);
}

}  // namespace

const Family normalDraws{{
    fn<"normal", &normalFn>(3, 3, Kind::Scalar, "normal(mean, stdev, count)"),
    fn<"randMultivariateNormal", &randMultivariateNormalFn>(3, 4, Kind::Scalar,
                                                            "randMultivariateNormal(mean, covar, count, [sampleAsRow=true])"),
}};

}  // namespace qrn::builtin
