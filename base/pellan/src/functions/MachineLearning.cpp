// Clustering, neighbours, components and naive Bayes on Eigen: kmeans (Lloyd's
// iterations from given or k-means++ centres), knn (majority of the k nearest
// training rows), pca (singular value decomposition of the centred data) and
// gaussianNB (class means and variances with a variance floor). Rows are
// observations, columns features.
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

Mat features(const ConstantSP& x, const char* fn, const char* what = "X") {
    Dense d = readMatrix(x, fn, what);
    if (d.rows == 0 || d.cols == 0) reject(fn, std::string(what) + " must not be empty");
    return Eigen::Map<Mat>(d.data(), d.rows, d.cols);
}

ConstantSP value(const Mat& m) { return matrixValue(m.data(), m.rows(), m.cols()); }
ConstantSP value(const Vec& v) { return vectorValue(v.data(), v.size()); }

// Squared distances of each row of x to each row of c.
Mat squaredDistances(const Mat& x, const Mat& c) {
    Mat d = (-2.0 * x * c.transpose()).eval();
    d.colwise() += x.rowwise().squaredNorm();
    d.rowwise() += c.rowwise().squaredNorm().transpose();
    return d.cwiseMax(0.0);
}

// kmeans(X, k, [maxIter=300], [tol=1e-4], [centres]): "centres", "labels"
// (from 0), "inertia" and "iterations"; without centres they are seeded by
// k-means++ from a fixed seed, so results repeat.
ConstantSP kmeansFn(Call& call) {
    const char* fn = call.name;
    Mat x = features(call[0], fn);
    long long k = readInteger(call[1], fn, "k");
    if (k < 1 || k > x.rows()) reject(fn, "k must be 1 to the number of rows of X");
    long long maxIter = optInteger(call.args, 2, 300, fn, "maxIter");
    double tol = optDouble(call.args, 3, 1e-4, fn, "tol");
    Mat c;
    if (given(call.args, 4)) {
        c = features(call[4], fn, "centres");
        if (c.rows() != k || c.cols() != x.cols()) reject(fn, "centres must be a k x (columns of X) matrix");
    } else {
        std::mt19937_64 g(0);
        c.resize(k, x.cols());
        c.row(0) = x.row(std::uniform_int_distribution<Eigen::Index>(0, x.rows() - 1)(g));
        for (long long j = 1; j < k; ++j) {
            Vec d = squaredDistances(x, c.topRows(j)).rowwise().minCoeff();
            std::discrete_distribution<Eigen::Index> pick(d.data(), d.data() + d.size());
            c.row(j) = x.row(d.sum() > 0 ? pick(g) : j);
        }
    }
    // The tolerance is relative to the mean feature variance, as the usual implementation takes it.
    double scale = ((x.rowwise() - x.colwise().mean()).colwise().squaredNorm() / x.rows()).mean();
    std::vector<int> labels(x.rows());
    long long it = 0;
    for (; it < maxIter; ++it) {
        Mat d = squaredDistances(x, c);
        Mat next = Mat::Zero(k, x.cols());
        Vec count = Vec::Zero(k);
        for (Eigen::Index i = 0; i < x.rows(); ++i) {
            Eigen::Index j;
            d.row(i).minCoeff(&j);
            labels[i] = static_cast<int>(j);
            next.row(j) += x.row(i);
            count[j] += 1;
        }
        for (long long j = 0; j < k; ++j) next.row(j) = count[j] > 0 ? Vec(next.row(j) / count[j]) : Vec(c.row(j));
        double shift = (next - c).squaredNorm();
        c = next;
        if (shift <= tol * scale) {
            ++it;
            break;
        }
    }
    Mat d = squaredDistances(x, c);
    double inertia = 0;
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        Eigen::Index j;
        inertia += d.row(i).minCoeff(&j);
        labels[i] = static_cast<int>(j);
    }
    Results r;
    r.set("modelName", new String(std::string("kmeans"))).set("centres", value(c)).set("labels", intVectorValue(labels));
    r.set("inertia", inertia).set("iterations", longScalar(it));
    return r.value();
}

// knn(X, Y, newX, k): for each row of newX the most common label among its k
// nearest rows of X (Euclidean), ties going to the smallest label.
ConstantSP knnFn(Call& c) {
    const char* fn = c.name;
    Mat x = features(c[0], fn);
    std::vector<double> y = readVector(c[1], fn, "Y");
    if (static_cast<Eigen::Index>(y.size()) != x.rows()) reject(fn, "X and Y must have the same number of rows");
    Mat q = features(c[2], fn, "newX");
    if (q.cols() != x.cols()) reject(fn, "newX must have the columns of X");
    long long k = readInteger(c[3], fn, "k");
    if (k < 1 || k > x.rows()) reject(fn, "k must be 1 to the number of rows of X");
    Mat d = squaredDistances(q, x);
    std::vector<double> out(q.rows());
    std::vector<Eigen::Index> idx(x.rows());
    for (Eigen::Index i = 0; i < q.rows(); ++i) {
        for (Eigen::Index j = 0; j < x.rows(); ++j) idx[j] = j;
        std::partial_sort(idx.begin(), idx.begin() + k, idx.end(), [&](Eigen::Index p, Eigen::Index r) {
            return d(i, p) < d(i, r) || (d(i, p) == d(i, r) && p < r);
        });
        std::map<double, int> votes;
        for (long long j = 0; j < k; ++j) ++votes[y[idx[j]]];
        int best = -1;
        for (auto& [label, n] : votes)
            if (n > best) best = n, out[i] = label;
    }
    return vectorValue(out);
}

// pca(X, [k]): "components" (k x features, rows of unit length, each signed so
// that its largest loading is positive), "explainedVariance",
// "explainedVarianceRatio", "singularValues" and "mean".
ConstantSP pcaFn(Call& call) {
    const char* fn = call.name;
    Mat x = features(call[0], fn);
    Eigen::Index maxK = std::min(x.rows(), x.cols());
    long long k = optInteger(call.args, 1, maxK, fn, "k");
    if (k < 1 || k > maxK) reject(fn, "k must be 1 to min(rows, columns) of X");
    if (x.rows() < 2) reject(fn, "X must have at least 2 rows");
    Vec mean = x.colwise().mean();
    Mat centred = x.rowwise() - mean.transpose();
    Dense c{centred.rows(), centred.cols(), std::vector<double>(centred.data(), centred.data() + centred.size())};
    SingularValues svd = singularValues(c, 'S', fn);
    Mat comps = Eigen::Map<Mat>(svd.vt.data(), svd.vt.rows, svd.vt.cols).topRows(k);
    for (Eigen::Index i = 0; i < comps.rows(); ++i) {
        Eigen::Index j;
        comps.row(i).cwiseAbs().maxCoeff(&j);
        if (comps(i, j) < 0) comps.row(i) *= -1;
    }
    Vec s = Eigen::Map<Vec>(svd.s.data(), svd.s.size());
    Vec var = s.array().square() / (x.rows() - 1.0);
    Results r;
    r.set("components", value(comps)).set("explainedVariance", value(Vec(var.head(k))));
    r.set("explainedVarianceRatio", value(Vec(var.head(k) / var.sum()))).set("singularValues", value(Vec(s.head(k))));
    r.set("mean", value(mean));
    return r.value();
}

// gaussianNB(Y, X, [varSmoothing=1e-9]): the model of Gaussian naive Bayes:
// "classes", "prior", "theta" (class x feature means), "var".
ConstantSP gaussianNBFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> y = readVector(call[0], fn, "Y");
    Mat x = features(call[1], fn);
    if (static_cast<Eigen::Index>(y.size()) != x.rows()) reject(fn, "X and Y must have the same number of rows");
    double smoothing = optDouble(call.args, 2, 1e-9, fn, "varSmoothing");
    std::vector<double> classes(y);
    std::sort(classes.begin(), classes.end());
    classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
    Eigen::Index nc = classes.size(), p = x.cols();
    Mat theta = Mat::Zero(nc, p), var = Mat::Zero(nc, p);
    Vec count = Vec::Zero(nc);
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        Eigen::Index c = std::lower_bound(classes.begin(), classes.end(), y[i]) - classes.begin();
        theta.row(c) += x.row(i);
        count[c] += 1;
    }
    for (Eigen::Index c = 0; c < nc; ++c) theta.row(c) /= count[c];
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        Eigen::Index c = std::lower_bound(classes.begin(), classes.end(), y[i]) - classes.begin();
        var.row(c) += (x.row(i) - theta.row(c)).array().square().matrix();
    }
    double floor = smoothing * ((x.rowwise() - x.colwise().mean()).colwise().squaredNorm() / x.rows()).maxCoeff();
    for (Eigen::Index c = 0; c < nc; ++c) var.row(c) = (var.row(c) / count[c]).array() + floor;
    Results r;
    r.set("modelName", new String(std::string("gaussianNB"))).set("classes", vectorValue(classes));
    r.set("prior", value(Vec(count / x.rows()))).set("theta", value(theta)).set("var", value(var));
    return r.value();
}

}  // namespace

// The most probable class of each row under a gaussianNB model.
ConstantSP predictGaussianNB(const ConstantSP& model, const ConstantSP& xs, const char* fn) {
    auto get = [&](const char* key) { return modelMember(model, key, fn); };
    std::vector<double> classes = readVector(get("classes"), fn, "the model's classes");
    std::vector<double> prior = readVector(get("prior"), fn, "the model's prior");
    Dense theta = readMatrix(get("theta"), fn, "the model's theta"), var = readMatrix(get("var"), fn, "the model's var");
    Mat x = features(xs, fn);
    if (x.cols() != theta.cols) reject(fn, "X must have " + std::to_string(theta.cols) + " columns");
    std::vector<double> out(x.rows());
    for (Eigen::Index i = 0; i < x.rows(); ++i) {
        double best = -INFINITY;
        for (size_t c = 0; c < classes.size(); ++c) {
            double ll = std::log(prior[c]);
            for (Eigen::Index j = 0; j < x.cols(); ++j) {
                double v = var(c, j), d = x(i, j) - theta(c, j);
                ll -= 0.5 * std::log(2 * M_PI * v) + d * d / (2 * v);
            }
            if (ll > best) best = ll, out[i] = classes[c];
        }
    }
    return vectorValue(out);
}

const Family machineLearning{{
    fn<"kmeans", &kmeansFn>(2, 5, Kind::Table, "kmeans(X, k, [maxIter=300], [tol=1e-4], [centres])"),
    fn<"knn", &knnFn>(4, 4, Kind::Scalar, "knn(X, Y, newX, k)"),
    fn<"pca", &pcaFn>(1, 2, Kind::Table, "pca(X, [k])"),
    fn<"gaussianNB", &gaussianNBFn>(2, 3, Kind::Table, "gaussianNB(Y, X, [varSmoothing=1e-9])"),
}};

}  // namespace qrn::builtin
