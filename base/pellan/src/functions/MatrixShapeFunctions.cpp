// Matrices built and reshaped: transpose, diag, eye, tril / triu, repmat,
// reshape, concatMatrix and tensor. Results are DOUBLE matrices, column-major.
#include <cmath>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

// transpose(X): the matrix transposed; a vector becomes one row.
ConstantSP transposeFn(Call& call) {
    Dense x = readMatrix(call[0], call.name, "X");
    Dense t{x.cols, x.rows, std::vector<double>(x.v.size())};
    for (INDEX c = 0; c < x.cols; ++c)
        for (INDEX r = 0; r < x.rows; ++r) t(c, r) = x(r, c);
    return matrixValue(t);
}

// diag(X): a vector to its diagonal matrix, a square matrix to its diagonal.
ConstantSP diagFn(Call& c) {
    if (c[0]->isMatrix()) {
        Dense x = readMatrix(c[0], c.name, "X");
        INDEX n = std::min(x.rows, x.cols);
        std::vector<double> d(n);
        for (INDEX i = 0; i < n; ++i) d[i] = x(i, i);
        return vectorValue(d);
    }
    std::vector<double> d = readVector(c[0], c.name, "X");
    INDEX n = static_cast<INDEX>(d.size());
    Dense m{n, n, std::vector<double>(static_cast<size_t>(n) * n, 0.0)};
    for (INDEX i = 0; i < n; ++i) m(i, i) = d[i];
    return matrixValue(m);
}

INDEX dimension(const ConstantSP& v, const char* fn, const char* what) {
    long long n = readInteger(v, fn, what);
    if (n < 0 || n > 100000) reject(fn, std::string(what) + " must be 0 to 100000");
    return static_cast<INDEX>(n);
}

// eye(n, [m]): the identity of n rows and m (default n) columns.
ConstantSP eyeFn(Call& c) {
    INDEX n = dimension(c[0], c.name, "n");
    INDEX m = given(c.args, 1) ? dimension(c[1], c.name, "m") : n;
    if (static_cast<double>(n) * m > 1e9) reject(c.name, "the result would be too large");
    Dense e{n, m, std::vector<double>(static_cast<size_t>(n) * m, 0.0)};
    for (INDEX i = 0; i < std::min(n, m); ++i) e(i, i) = 1;
    return matrixValue(e);
}

// tril(X, [k=0]) / triu(X, [k=0]): entries on and below (above) the k-th diagonal.
template <bool Lower>
ConstantSP triangleFn(Call& call) {
    const char* fn = call.name;
    Dense x = readMatrix(call[0], fn, "X");
    long long k = optInteger(call.args, 1, 0, fn, "k");
    for (INDEX c = 0; c < x.cols; ++c)
        for (INDEX r = 0; r < x.rows; ++r) {
            long long off = static_cast<long long>(c) - r;
            if (Lower ? off > k : off < k) x(r, c) = 0;
        }
    return matrixValue(x);
}

// repmat(X, rowRep, colRep): X tiled rowRep times down and colRep times across.
ConstantSP repmatFn(Call& call) {
    Dense x = readMatrix(call[0], call.name, "X");
    INDEX rr = dimension(call[1], call.name, "rowRep"), cr = dimension(call[2], call.name, "colRep");
    if (static_cast<double>(x.rows) * rr * x.cols * cr > 1e9) reject(call.name, "the result would be too large");
    Dense m{x.rows * rr, x.cols * cr, {}};
    m.v.resize(static_cast<size_t>(m.rows) * m.cols);
    for (INDEX c = 0; c < m.cols; ++c)
        for (INDEX r = 0; r < m.rows; ++r) m(r, c) = x(r % x.rows, c % x.cols);
    return matrixValue(m);
}

// reshape(X, dim): the elements of X in column-major order as a matrix of
// dim = rows:cols (a pair or a vector of two); without dim a matrix becomes a vector.
ConstantSP reshapeFn(Call& c) {
    Dense x = readMatrix(c[0], c.name, "X");
    if (!given(c.args, 1)) return vectorValue(x.v);
    std::vector<double> d = readVector(c[1], c.name, "dim");
    if (d.size() != 2 || d[0] < 0 || d[1] < 0 || d[0] != std::floor(d[0]) || d[1] != std::floor(d[1]))
        reject(c.name, "dim must be two non-negative integers rows:cols");
    if (d[0] * d[1] != static_cast<double>(x.v.size()))
        reject(c.name, "dim must hold as many elements as X (" + std::to_string(x.v.size()) + ")");
    return matrixValue(x.v.data(), static_cast<INDEX>(d[0]), static_cast<INDEX>(d[1]));
}

// concatMatrix(X, [horizontal=true]): the matrices of the tuple X side by side
// (or stacked when horizontal is false).
ConstantSP concatMatrixFn(Call& call) {
    if (!call[0]->isVector() || call[0]->getType() != DT_ANY || call[0]->size() == 0)
        reject(call.name, "X must be a non-empty tuple of matrices");
    bool horizontal = optBool(call.args, 1, true);
    std::vector<Dense> parts;
    for (INDEX i = 0; i < call[0]->size(); ++i) parts.push_back(readMatrix(call[0]->get(i), call.name, "X"));
    Dense m;
    if (horizontal) {
        m.rows = parts[0].rows;
        for (const Dense& p : parts) {
            if (p.rows != m.rows) reject(call.name, "the matrices must have the same number of rows");
            m.cols += p.cols;
            m.v.insert(m.v.end(), p.v.begin(), p.v.end());
        }
        return matrixValue(m);
    }
    m.cols = parts[0].cols;
    for (const Dense& p : parts) {
        if (p.cols != m.cols) reject(call.name, "the matrices must have the same number of columns");
        m.rows += p.rows;
    }
    m.v.resize(static_cast<size_t>(m.rows) * m.cols);
    INDEX at = 0;
    for (const Dense& p : parts) {
        for (INDEX c = 0; c < p.cols; ++c)
            for (INDEX r = 0; r < p.rows; ++r) m(at + r, c) = p(r, c);
        at += p.rows;
    }
    return matrixValue(m);
}

// tensor(X, Y): the tensor (Kronecker) product: block (i, j) is X[i, j] * Y;
// vectors are taken as columns.
ConstantSP tensorFn(Call& c) {
    Dense x = readMatrix(c[0], c.name, "X"), y = readMatrix(c[1], c.name, "Y");
    double cells = static_cast<double>(x.rows) * y.rows * x.cols * y.cols;
    if (cells > 1e9) reject(c.name, "the product would hold more than 1e9 cells");
    INDEX rows = x.rows * y.rows, cols = x.cols * y.cols;
    Dense t{rows, cols, std::vector<double>(static_cast<size_t>(rows) * cols)};
    for (INDEX xc = 0; xc < x.cols; ++xc)
        for (INDEX yc = 0; yc < y.cols; ++yc)
            for (INDEX xr = 0; xr < x.rows; ++xr)
                for (INDEX yr = 0; yr < y.rows; ++yr) t(xr * y.rows + yr, xc * y.cols + yc) = x(xr, xc) * y(yr, yc);
    return matrixValue(t);
}

}  // namespace

const Family matrixShapeFunctions{{
    fn<"transpose", &transposeFn>(1, 1, Kind::Scalar, "transpose(X)",
        "The matrix transposed; a vector becomes one row."),
    fn<"diag", &diagFn>(1, 1, Kind::Scalar, "diag(X)",
        "A vector to its diagonal matrix, a square matrix to its diagonal."),
    fn<"eye", &eyeFn>(1, 2, Kind::Scalar, "eye(n, [m])",
        "The identity matrix of n rows and m (default n) columns."),
    fn<"tril", &triangleFn<true>>(1, 2, Kind::Scalar, "tril(X, [k=0])",
        "The entries of X on and below the k-th diagonal."),
    fn<"triu", &triangleFn<false>>(1, 2, Kind::Scalar, "triu(X, [k=0])",
        "The entries of X on and above the k-th diagonal."),
    fn<"repmat", &repmatFn>(3, 3, Kind::Scalar, "repmat(X, rowRep, colRep)",
        "X tiled rowRep times down and colRep times across."),
    fn<"reshape", &reshapeFn>(1, 2, Kind::Scalar, "reshape(X, [dim])",
        "The elements of X in column-major order as a matrix of rows:cols; a matrix to a vector without dim."),
    fn<"concatMatrix", &concatMatrixFn>(1, 2, Kind::Scalar, "concatMatrix(X, [horizontal=true])",
        "The matrices of a tuple side by side (or stacked)."),
    fn<"tensor", &tensorFn>(2, 2, Kind::Scalar, "tensor(X, Y)",
        "The Kronecker product of X and Y."),
}};

}  // namespace qrn::builtin
