// distance: the distance between two points, or between every row of one
// matrix and every row of another, under the usual metrics of numerical work.
#include <algorithm>
#include <cmath>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

enum class Metric { Euclidean, SqEuclidean, Cityblock, Chebyshev, Minkowski, Cosine, Correlation, Canberra, BrayCurtis };

Metric readMetric(const std::string& s, const char* fn) {
    if (s == "euclidean") return Metric::Euclidean;
    if (s == "sqeuclidean") return Metric::SqEuclidean;
    if (s == "cityblock") return Metric::Cityblock;
    if (s == "chebyshev") return Metric::Chebyshev;
    if (s == "minkowski") return Metric::Minkowski;
    if (s == "cosine") return Metric::Cosine;
    if (s == "correlation") return Metric::Correlation;
    if (s == "canberra") return Metric::Canberra;
    if (s == "braycurtis") return Metric::BrayCurtis;
    reject(fn,
           "metric must be 'euclidean', 'sqeuclidean', 'cityblock', 'chebyshev', 'minkowski', 'cosine', "
           "'correlation', 'canberra' or 'braycurtis'");
}

// The distance between u and v, both of n elements read with the given strides.
double between(const double* u, INDEX su, const double* v, INDEX sv, INDEX n, Metric m, double p) {
    double acc = 0;
    switch (m) {
        case Metric::Euclidean:
        case Metric::SqEuclidean:
            for (INDEX i = 0; i < n; ++i) acc += (u[i * su] - v[i * sv]) * (u[i * su] - v[i * sv]);
            return m == Metric::Euclidean ? std::sqrt(acc) : acc;
        case Metric::Cityblock:
            for (INDEX i = 0; i < n; ++i) acc += std::fabs(u[i * su] - v[i * sv]);
            return acc;
        case Metric::Chebyshev:
            for (INDEX i = 0; i < n; ++i) acc = std::max(acc, std::fabs(u[i * su] - v[i * sv]));
            return acc;
        case Metric::Minkowski:
            for (INDEX i = 0; i < n; ++i) acc += std::pow(std::fabs(u[i * su] - v[i * sv]), p);
            return std::pow(acc, 1 / p);
        case Metric::Canberra:
            for (INDEX i = 0; i < n; ++i) {
                double d = std::fabs(u[i * su]) + std::fabs(v[i * sv]);
                if (d != 0) acc += std::fabs(u[i * su] - v[i * sv]) / d;
            }
            return acc;
        case Metric::BrayCurtis: {
            double s = 0;
            for (INDEX i = 0; i < n; ++i) {
                acc += std::fabs(u[i * su] - v[i * sv]);
                s += std::fabs(u[i * su] + v[i * sv]);
            }
            return s == 0 ? NAN : acc / s;
        }
        case Metric::Cosine:
        case Metric::Correlation: {
            double mu = 0, mv = 0;
            if (m == Metric::Correlation && n > 0) {
                for (INDEX i = 0; i < n; ++i) mu += u[i * su], mv += v[i * sv];
                mu /= n, mv /= n;
            }
            double uv = 0, uu = 0, vv = 0;
            for (INDEX i = 0; i < n; ++i) {
                double a = u[i * su] - mu, b = v[i * sv] - mv;
                uv += a * b, uu += a * a, vv += b * b;
            }
            // A zero vector has no direction: no distance rather than a made-up one.
            if (uu == 0 || vv == 0) return NAN;
            return std::max(0.0, 1 - uv / std::sqrt(uu * vv));
        }
    }
    return NAN;
}

// distance(X, Y, [metric='euclidean'], [p=2]): the distance between vectors X
// and Y; for matrices, the matrix of distances between each row of X and each
// row of Y (rows are points). p is the order of the minkowski metric.
ConstantSP distanceFn(Call& c) {
    const char* fn = c.name;
    Metric m = readMetric(optText(c.args, 2, "euclidean", fn, "metric"), fn);
    double p = optDouble(c.args, 3, 2, fn, "p");
    if (m == Metric::Minkowski && !(p >= 1)) reject(fn, "p must be at least 1");
    bool points = !c[0]->isMatrix() && !c[1]->isMatrix();
    if (points) {
        std::vector<double> u = readVector(c[0], fn, "X"), v = readVector(c[1], fn, "Y");
        if (u.size() != v.size()) reject(fn, "X and Y must have the same length");
        if (u.empty()) reject(fn, "X must not be empty");
        return doubleScalar(between(u.data(), 1, v.data(), 1, static_cast<INDEX>(u.size()), m, p));
    }
    if (!c[0]->isMatrix() || !c[1]->isMatrix()) reject(fn, "X and Y must both be vectors or both be matrices");
    Dense x = readMatrix(c[0], fn, "X"), y = readMatrix(c[1], fn, "Y");
    if (x.cols != y.cols) reject(fn, "X and Y must have the same number of columns");
    if (x.cols == 0) reject(fn, "X must not be empty");
    Dense out{x.rows, y.rows, std::vector<double>(static_cast<size_t>(x.rows) * y.rows)};
    for (INDEX j = 0; j < y.rows; ++j)
        for (INDEX i = 0; i < x.rows; ++i)
            out(i, j) = between(x.data() + i, x.rows, y.data() + j, y.rows, x.cols, m, p);
    return matrixValue(out);
}

}  // namespace

const Family distances{{
    fn<"distance", &distanceFn>(2, 4, Kind::Scalar, "distance(X, Y, [metric='euclidean'], [p=2])"),
}};

}  // namespace qrn::builtin
