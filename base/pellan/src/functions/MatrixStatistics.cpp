// Matrix statistics and norms: covarMatrix, corrMatrix, gram, vectorNorm, norm.
// Columns are variables; covariance and correlation use the rows where both
// columns of a pair are present, as a data frame's pairwise statistics do.
#define EIGEN_USE_BLAS
#include <Eigen/Dense>

#include <cmath>
#include <limits>

#include "NumericSupport.h"
#include "Table.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;

// Columns of a matrix or table, nulls kept.
std::vector<std::vector<double>> columnsWithNulls(const ConstantSP& x, const char* fn) {
    std::vector<std::vector<double>> cols;
    if (x->isMatrix() || x->isTable()) {
        for (INDEX c = 0; c < x->columns(); ++c) cols.push_back(readVectorWithNulls(x->getColumn(c), fn, "X"));
    } else {
        reject(fn, "X must be a numeric matrix or table");
    }
    return cols;
}

// Pairwise covariance (sample) or correlation of the columns.
ConstantSP pairwise(const ConstantSP& x, const char* fn, bool corr) {
    auto cols = columnsWithNulls(x, fn);
    INDEX p = static_cast<INDEX>(cols.size());
    Dense out{p, p, std::vector<double>(static_cast<size_t>(p) * p, NAN)};
    size_t n = p ? cols[0].size() : 0;
    for (INDEX i = 0; i < p; ++i)
        for (INDEX j = i; j < p; ++j) {
            const auto &xi = cols[i], &xj = cols[j];
            double mi = 0, mj = 0;
            size_t m = 0;
            for (size_t k = 0; k < n; ++k)
                if (!isNullDouble(xi[k]) && !isNullDouble(xj[k])) mi += xi[k], mj += xj[k], ++m;
            if (m < 2) continue;
            mi /= m, mj /= m;
            double sij = 0, sii = 0, sjj = 0;
            for (size_t k = 0; k < n; ++k)
                if (!isNullDouble(xi[k]) && !isNullDouble(xj[k])) {
                    double di = xi[k] - mi, dj = xj[k] - mj;
                    sij += di * dj, sii += di * di, sjj += dj * dj;
                }
            double v = corr ? (i == j && sii > 0 ? 1.0 : sij / std::sqrt(sii * sjj)) : sij / (m - 1);
            out(i, j) = out(j, i) = v;
        }
    return matrixValue(out);
}

ConstantSP covarMatrixFn(Call& c) { return pairwise(c[0], c.name, false); }
ConstantSP corrMatrixFn(Call& c) { return pairwise(c[0], c.name, true); }

// gram(X): X' X, the inner products of the columns.
ConstantSP gramFn(Call& c) {
    Dense d = readMatrix(c[0], c.name, "X");
    Eigen::Map<const Mat> x(d.data(), d.rows, d.cols);
    Mat g(d.cols, d.cols);
    g.setZero();
    // no rows: no update (LAPACK refuses the zero leading dimension)
    if (d.rows > 0) g.selfadjointView<Eigen::Lower>().rankUpdate(x.transpose());
    g = g.selfadjointView<Eigen::Lower>();
    return matrixValue(g.data(), g.rows(), g.cols());
}

// The ord-norm of the values: 2 (default), 1, p, inf, -inf or 0 (the count of
// non-zeros).
double vectorNormOf(const double* v, INDEX n, double ord) {
    Eigen::Map<const Eigen::VectorXd> x(v, n);
    if (ord == 2) return x.norm();
    if (ord == 1) return x.lpNorm<1>();
    if (std::isinf(ord)) return n == 0 ? 0 : (ord > 0 ? x.cwiseAbs().maxCoeff() : x.cwiseAbs().minCoeff());
    if (ord == 0) return static_cast<double>((x.array() != 0).count());
    return std::pow(x.cwiseAbs().array().pow(ord).sum(), 1 / ord);
}

double ordArg(const Args& a, size_t i, const char* fn) {
    if (!given(a, i)) return 2;
    if (isText(a[i])) {
        std::string s = a[i]->getString();
        if (s == "inf") return std::numeric_limits<double>::infinity();
        if (s == "-inf") return -std::numeric_limits<double>::infinity();
        reject(fn, "ord must be a number, \"inf\" or \"-inf\"");
    }
    double ord = readDouble(a[i], fn, "ord");
    return ord;
}

// vectorNorm(X, [ord=2], [axis]): the norm of all elements, or with axis 0 of
// each column (1: of each row) of a matrix.
ConstantSP vectorNormFn(Call& call) {
    Dense x = readMatrix(call[0], call.name, "X");
    double ord = ordArg(call.args, 1, call.name);
    if (!given(call.args, 2)) return doubleScalar(vectorNormOf(x.data(), static_cast<INDEX>(x.v.size()), ord));
    long long axis = readInteger(call[2], call.name, "axis");
    if (axis != 0 && axis != 1) reject(call.name, "axis must be 0 or 1");
    std::vector<double> out;
    if (axis == 0) {
        for (INDEX c = 0; c < x.cols; ++c) out.push_back(vectorNormOf(x.data() + c * x.rows, x.rows, ord));
    } else {
        std::vector<double> row(x.cols);
        for (INDEX r = 0; r < x.rows; ++r) {
            for (INDEX c = 0; c < x.cols; ++c) row[c] = x(r, c);
            out.push_back(vectorNormOf(row.data(), x.cols, ord));
        }
    }
    return vectorValue(out);
}

// norm(X, [ord]): a vector's norm as vectorNorm; a matrix's Frobenius norm by
// default, or "fro", "nuc", 1, -1, 2, -2, inf, -inf.
ConstantSP normFn(Call& c) {
    if (!c[0]->isMatrix()) {
        Dense x = readMatrix(c[0], c.name, "X");
        return doubleScalar(vectorNormOf(x.data(), static_cast<INDEX>(x.v.size()), ordArg(c.args, 1, c.name)));
    }
    Dense d = readMatrix(c[0], c.name, "X");
    Eigen::Map<const Mat> x(d.data(), d.rows, d.cols);
    if (x.size() == 0) return doubleScalar(0);
    std::string kind = given(c.args, 1) && isText(c[1]) ? c[1]->getString() : "";
    if (!given(c.args, 1) || kind == "fro") return doubleScalar(x.norm());
    if (kind == "nuc") {
        std::vector<double> s = singularValues(d, 'N', c.name).s;
        double sum = 0;
        for (double v : s) sum += v;
        return doubleScalar(sum);
    }
    double ord = ordArg(c.args, 1, c.name);
    if (ord == 1 || ord == -1) {
        Eigen::VectorXd s = x.cwiseAbs().colwise().sum();
        return doubleScalar(ord > 0 ? s.maxCoeff() : s.minCoeff());
    }
    if (std::isinf(ord)) {
        Eigen::VectorXd s = x.cwiseAbs().rowwise().sum();
        return doubleScalar(ord > 0 ? s.maxCoeff() : s.minCoeff());
    }
    if (ord == 2 || ord == -2) {
        std::vector<double> s = singularValues(d, 'N', c.name).s;
        return doubleScalar(ord > 0 ? s.front() : s.back());
    }
    reject(c.name, "ord of a matrix must be \"fro\", \"nuc\", 1, -1, 2, -2, \"inf\" or \"-inf\"");
}

}  // namespace

const Family matrixStatistics{{
    fn<"covarMatrix", &covarMatrixFn>(1, 1, Kind::Scalar, "covarMatrix(X)"),
    fn<"corrMatrix", &corrMatrixFn>(1, 1, Kind::Scalar, "corrMatrix(X)"),
    fn<"gram", &gramFn>(1, 1, Kind::Scalar, "gram(X)"),
    fn<"vectorNorm", &vectorNormFn>(1, 3, Kind::Scalar, "vectorNorm(X, [ord=2], [axis])"),
    fn<"norm", &normFn>(1, 2, Kind::Scalar, "norm(X, [ord])"),
}};

}  // namespace qrn::builtin
