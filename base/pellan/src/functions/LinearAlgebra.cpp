// Dense linear algebra on Eigen, which hands its factorisations and products
// to LAPACK/OpenBLAS: inverse, solve, det, eig, svd, qr, lu, cholesky, schur,
// gramSchmidt. Decompositions come back as dictionaries of named factors.
#define EIGEN_USE_BLAS
#define EIGEN_USE_LAPACKE
#include <Eigen/Dense>

#include <cmath>
#include <complex>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Map = Eigen::Map<const Mat>;

Mat readEigen(const ConstantSP& x, const char* fn, const char* what) {
    Dense d = readMatrix(x, fn, what);
    return Map(d.data(), d.rows, d.cols);
}

Mat readSquare(const ConstantSP& x, const char* fn, const char* what) {
    Mat m = readEigen(x, fn, what);
    if (m.rows() != m.cols()) reject(fn, std::string(what) + " must be a square matrix");
    if (m.rows() == 0) reject(fn, std::string(what) + " must not be empty");
    return m;
}

ConstantSP value(const Mat& m) { return matrixValue(m.data(), m.rows(), m.cols()); }
ConstantSP value(const Eigen::VectorXd& v) { return vectorValue(v.data(), v.size()); }

// An LU factorisation whose pivots show the matrix is singular (exactly, or
// to the precision its condition allows).
bool singular(const Eigen::PartialPivLU<Mat>& lu) {
    const Mat& f = lu.matrixLU();
    double biggest = f.cwiseAbs().maxCoeff();
    if (biggest == 0) return true;
    double eps = std::numeric_limits<double>::epsilon() * f.rows();
    for (Eigen::Index i = 0; i < f.rows(); ++i)
        if (!(std::fabs(f(i, i)) > eps * biggest)) return true;
    return false;
}

// inverse(X): the inverse of a square, non-singular matrix.
ConstantSP inverseFn(Call& c) {
    Mat x = readSquare(c[0], c.name, "X");
    Eigen::PartialPivLU<Mat> lu(x);
    if (singular(lu)) c.fail("X is a singular matrix");
    return value(Mat(lu.inverse()));
}

// solve(A, B): x with A x = B, B a vector or a matrix of right-hand sides.
ConstantSP solveFn(Call& c) {
    Mat m = readSquare(c[0], c.name, "A");
    Mat b = readEigen(c[1], c.name, "B");
    if (b.rows() != m.rows()) c.fail("B must have as many rows as A");
    Eigen::PartialPivLU<Mat> lu(m);
    if (singular(lu)) c.fail("A is a singular matrix");
    Mat x = lu.solve(b);
    if (c[1]->isMatrix()) return value(x);
    return vectorValue(x.data(), x.rows());
}

// det(X): the determinant of a square matrix.
ConstantSP detFn(Call& c) {
    Mat x = readSquare(c[0], c.name, "X");
    return doubleScalar(Eigen::PartialPivLU<Mat>(x).determinant());
}

// eig(A): "values" and "vectors" (unit columns); a symmetric A gets ascending
// eigenvalues, another A those of the general solver, which must be real.
ConstantSP eigFn(Call& c) {
    Mat x = readSquare(c[0], c.name, "A");
    Results r;
    if (x.isApprox(x.transpose(), 1e-14)) {
        Eigen::SelfAdjointEigenSolver<Mat> es(x);
        if (es.info() != Eigen::Success) c.fail("the eigenvalues did not converge");
        r.set("values", value(Eigen::VectorXd(es.eigenvalues()))).set("vectors", value(Mat(es.eigenvectors())));
        return r.value();
    }
    Eigen::EigenSolver<Mat> es(x);
    if (es.info() != Eigen::Success) c.fail("the eigenvalues did not converge");
    const auto& values = es.eigenvalues();
    double scale = std::max(1.0, x.cwiseAbs().maxCoeff());
    for (Eigen::Index i = 0; i < values.size(); ++i)
        if (std::fabs(values[i].imag()) > 1e-12 * scale)
            c.fail("A has complex eigenvalues, which are not supported");
    Mat vectors = es.eigenvectors().real();
    for (Eigen::Index j = 0; j < vectors.cols(); ++j) vectors.col(j).normalize();
    r.set("values", value(Eigen::VectorXd(values.real()))).set("vectors", value(vectors));
    return r.value();
}

// svd(X, [fullMatrices=true], [computeUV=true]): "U", "S" (descending) and
// "Vh" with X = U diag(S) Vh; only "S" when computeUV is false.
ConstantSP svdFn(Call& c) {
    Dense x = readMatrix(c[0], c.name, "X");
    if (x.v.empty()) c.fail("X must not be empty");
    bool full = optBool(c.args, 1, true), uv = optBool(c.args, 2, true);
    SingularValues d = singularValues(x, uv ? (full ? 'A' : 'S') : 'N', c.name);
    Results r;
    if (uv) r.set("U", matrixValue(d.u));
    r.set("S", vectorValue(d.s));
    if (uv) r.set("Vh", matrixValue(d.vt));
    return r.value();
}

// qr(X, [mode="full"], [pivoting=false]): "Q" and "R" with X = Q R ("economic"
// keeps min(rows, cols) columns of Q, "r" returns R alone); with pivoting,
// X[:, P] = Q R and "P" holds the column order.
ConstantSP qrFn(Call& c) {
    Mat x = readEigen(c[0], c.name, "X");
    std::string mode = optText(c.args, 1, "full", c.name, "mode");
    if (mode != "full" && mode != "economic" && mode != "r") c.fail("mode must be \"full\", \"economic\" or \"r\"");
    bool pivoting = optBool(c.args, 2, false);
    Eigen::Index m = x.rows(), n = x.cols(), k = std::min(m, n);
    Mat q, rr;
    std::vector<int> perm;
    if (m == 0) {
        // nothing to factor (LAPACK refuses the zero leading dimension)
        q = Mat(0, 0);
        rr = Mat::Zero(0, n);
        for (Eigen::Index i = 0; i < n; ++i) perm.push_back(static_cast<int>(i));
    } else if (pivoting) {
        Eigen::ColPivHouseholderQR<Mat> f(x);
        q = f.householderQ();
        rr = f.matrixR().triangularView<Eigen::Upper>();
        const auto& idx = f.colsPermutation().indices();
        for (Eigen::Index i = 0; i < idx.size(); ++i) perm.push_back(idx[i]);
    } else {
        Eigen::HouseholderQR<Mat> f(x);
        q = f.householderQ();
        rr = f.matrixQR().triangularView<Eigen::Upper>();
    }
    if (mode != "full") {
        q = q.leftCols(k).eval();
        rr = rr.topRows(k).eval();
    }
    Results r;
    if (mode != "r") r.set("Q", value(q));
    r.set("R", value(rr));
    if (pivoting) r.set("P", intVectorValue(perm));
    return r.value();
}

// lu(X): "P", "L" (unit lower) and "U" with X = P L U, for a square X.
ConstantSP luFn(Call& c) {
    Mat x = readSquare(c[0], c.name, "X");
    Eigen::PartialPivLU<Mat> f(x);
    Mat l = f.matrixLU().triangularView<Eigen::UnitLower>();
    Mat u = f.matrixLU().triangularView<Eigen::Upper>();
    Mat p = f.permutationP().transpose().toDenseMatrix().cast<double>();
    Results r;
    r.set("P", value(p)).set("L", value(l)).set("U", value(u));
    return r.value();
}

// cholesky(X, [lower=true]): L with X = L L' (or U with X = U' U).
ConstantSP choleskyFn(Call& c) {
    Mat x = readSquare(c[0], c.name, "X");
    if (!x.isApprox(x.transpose(), 1e-12)) c.fail("X must be a symmetric matrix");
    Eigen::LLT<Mat> f(x);
    if (f.info() != Eigen::Success) c.fail("X must be positive definite");
    Mat l = f.matrixL();
    return value(optBool(c.args, 1, true) ? l : Mat(l.transpose()));
}

// schur(A): "T" (quasi upper triangular) and "Z" (orthogonal) with A = Z T Z'.
ConstantSP schurFn(Call& c) {
    Mat x = readSquare(c[0], c.name, "A");
    Eigen::RealSchur<Mat> f(x);
    if (f.info() != Eigen::Success) c.fail("the decomposition did not converge");
    Results r;
    r.set("T", value(Mat(f.matrixT()))).set("Z", value(Mat(f.matrixU())));
    return r.value();
}

// gramSchmidt(X, [normalize=true]): the columns of X made orthogonal in order
// (unit length unless normalize is false); X must have full column rank.
ConstantSP gramSchmidtFn(Call& c) {
    Mat x = readEigen(c[0], c.name, "X");
    if (x.cols() > x.rows()) c.fail("X must not have more columns than rows");
    if (x.size() == 0) return value(x);  // nothing to make orthogonal; LAPACK refuses an empty factorisation
    Eigen::HouseholderQR<Mat> f(x);
    Mat q = f.householderQ() * Mat::Identity(x.rows(), x.cols());
    Eigen::VectorXd d = f.matrixQR().diagonal();
    double scale = std::max(1.0, x.cwiseAbs().maxCoeff());
    bool normalize = optBool(c.args, 1, true);
    for (Eigen::Index j = 0; j < x.cols(); ++j) {
        if (std::fabs(d[j]) <= 1e-12 * scale) c.fail("the columns of X are linearly dependent");
        q.col(j) *= normalize ? (d[j] < 0 ? -1.0 : 1.0) : d[j];
    }
    return value(q);
}

}  // namespace

const Family linearAlgebraFunctions{{
    fn<"inverse", &inverseFn>(1, 1, Kind::Scalar, "inverse(X)",
        "The inverse of a square, non-singular matrix."),
    fn<"solve", &solveFn>(2, 2, Kind::Scalar, "solve(A, B)",
        "x with A x = B."),
    fn<"det", &detFn>(1, 1, Kind::Scalar, "det(X)",
        "The determinant of a square matrix."),
    fn<"eig", &eigFn>(1, 1, Kind::Table, "eig(A)",
        "The eigenvalues (\"values\") and unit eigenvectors (\"vectors\") of A."),
    fn<"svd", &svdFn>(1, 3, Kind::Table, "svd(X, [fullMatrices=true], [computeUV=true])",
        "The singular value decomposition X = U diag(S) Vh as \"U\", \"S\" and \"Vh\"."),
    fn<"qr", &qrFn>(1, 3, Kind::Table, "qr(X, [mode=\"full\"], [pivoting=false])",
        "The QR decomposition X = Q R as \"Q\" and \"R\"."),
    fn<"lu", &luFn>(1, 1, Kind::Table, "lu(X)",
        "The LU decomposition X = P L U as \"P\", \"L\" and \"U\"."),
    fn<"cholesky", &choleskyFn>(1, 2, Kind::Scalar, "cholesky(X, [lower=true])",
        "L with X = L L' (or U with X = U' U)."),
    fn<"schur", &schurFn>(1, 1, Kind::Table, "schur(A)",
        "The Schur decomposition A = Z T Z' as \"T\" and \"Z\"."),
    fn<"gramSchmidt", &gramSchmidtFn>(1, 2, Kind::Scalar, "gramSchmidt(X, [normalize=true])",
        "The columns of X made orthogonal in order (unit length unless normalize is false)."),
}};

}  // namespace qrn::builtin
