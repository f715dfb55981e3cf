// Quadratic, quadratically constrained and second-order cone programs, all
// solved by the barrier method of ConeSolver. Each answers a dictionary like
// linprog's: "status" ("optimal", "infeasible", "unbounded", "maxIterations"),
// "x" and "fun" (nulls unless optimal).
#include <Eigen/Dense>
#include <cmath>

#include "ConeSolver.h"
#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

// Builds a ConeProgram row by row: nonnegative rows first, cones after.
struct Builder {
    int n;
    std::vector<std::vector<double>> lpRows, eqRows;
    std::vector<double> lpRhs, eqRhs;
    std::vector<std::vector<double>> coneRows;
    std::vector<double> coneRhs;
    std::vector<int> soc;

    explicit Builder(int vars) : n(vars) {}

    // row . x <= rhs
    void lessEqual(std::vector<double> row, double rhs) {
        lpRows.push_back(std::move(row));
        lpRhs.push_back(rhs);
    }
    void equal(std::vector<double> row, double rhs) {
        eqRows.push_back(std::move(row));
        eqRhs.push_back(rhs);
    }
    // rhs - rows x in the second-order cone of rows.size()
    void cone(std::vector<std::vector<double>> rows, std::vector<double> rhs) {
        soc.push_back(static_cast<int>(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) {
            coneRows.push_back(std::move(rows[i]));
            coneRhs.push_back(rhs[i]);
        }
    }
    void lessEqual(const Dense& m, const std::vector<double>& b) {
        for (INDEX r = 0; r < m.rows; ++r) lessEqual(row(m, r), b[r]);
    }
    void equal(const Dense& m, const std::vector<double>& b) {
        for (INDEX r = 0; r < m.rows; ++r) equal(row(m, r), b[r]);
    }
    std::vector<double> row(const Dense& m, INDEX r) const {
        std::vector<double> out(n);
        for (int c = 0; c < n; ++c) out[c] = m(r, c);
        return out;
    }
    std::vector<double> unit(int i, double v) const {
        std::vector<double> out(n, 0.0);
        out[i] = v;
        return out;
    }
    // lb <= x <= ub; nulls and infinities leave a side open, equal sides fix x.
    void bounds(const std::vector<double>& lb, const std::vector<double>& ub, const char* fn) {
        for (int i = 0; i < n; ++i) {
            double lo = lb.empty() ? -HUGE_VAL : lb[lb.size() == 1 ? 0 : i];
            double hi = ub.empty() ? HUGE_VAL : ub[ub.size() == 1 ? 0 : i];
            if (isNullDouble(lo)) lo = -HUGE_VAL;
            if (isNullDouble(hi)) hi = HUGE_VAL;
            if (lo > hi) reject(fn, "a lower bound lies above its upper bound");
            if (lo == hi) {
                equal(unit(i, 1), lo);
                continue;
            }
            if (std::isfinite(lo)) lessEqual(unit(i, -1), -lo);
            if (std::isfinite(hi)) lessEqual(unit(i, 1), hi);
        }
    }

    ConeProgram program(std::vector<double> q) const {
        ConeProgram p;
        p.n = n;
        p.q = std::move(q);
        p.l = static_cast<int>(lpRows.size());
        p.soc = soc;
        p.rowsG = static_cast<int>(lpRows.size() + coneRows.size());
        p.G.assign(static_cast<size_t>(p.rowsG) * n, 0.0);
        p.h.reserve(p.rowsG);
        int r = 0;
        for (const auto* rows : {&lpRows, &coneRows}) {
            for (const auto& row : *rows) {
                for (int c = 0; c < n; ++c) p.G[static_cast<size_t>(c) * p.rowsG + r] = row[c];
                ++r;
            }
        }
        p.h = lpRhs;
        p.h.insert(p.h.end(), coneRhs.begin(), coneRhs.end());
        p.rowsA = static_cast<int>(eqRows.size());
        p.A.assign(static_cast<size_t>(p.rowsA) * n, 0.0);
        for (int i = 0; i < p.rowsA; ++i)
            for (int c = 0; c < n; ++c) p.A[static_cast<size_t>(c) * p.rowsA + i] = eqRows[i][c];
        p.b = eqRhs;
        return p;
    }
};

std::vector<double> optionalBound(const Args& a, size_t i, int n, const char* fn, const char* what) {
    if (!given(a, i)) return {};
    std::vector<double> v = readVectorWithNulls(a[i], fn, what);
    if (v.size() != 1 && static_cast<int>(v.size()) != n)
        reject(fn, std::string(what) + " must be a scalar or have one element per variable");
    return v;
}

// A symmetric positive semi-definite n x n matrix; the symmetric part is used.
std::vector<double> readPsd(const ConstantSP& x, int n, const char* fn, const char* what) {
    Dense m = readMatrix(x, fn, what);
    if (m.rows != n || m.cols != n)
        reject(fn, std::string(what) + " must be a square matrix with one row per variable");
    Eigen::Map<Eigen::MatrixXd> p(m.data(), n, n);
    Eigen::MatrixXd sym = 0.5 * (p + p.transpose());
    double scale = sym.cwiseAbs().maxCoeff();
    if (scale > 0) {
        Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(sym, Eigen::EigenvaluesOnly);
        if (eig.eigenvalues().minCoeff() < -1e-10 * scale)
            reject(fn, std::string(what) + " must be positive semi-definite");
    }
    return std::vector<double>(sym.data(), sym.data() + sym.size());
}

ConstantSP answer(const ConeSolution& s) {
    Results r;
    r.set("status", new String(s.status));
    if (s.status == "optimal") {
        r.set("x", vectorValue(s.x)).set("fun", s.fun);
    } else {
        r.set("x", doubleNull()).set("fun", doubleNull());
    }
    return r.value();
}

// quadprog(H, f, [A], [b], [Aeq], [beq], [lb], [ub]): minimises 0.5 x'Hx + f'x
// subject to Ax <= b, Aeq x = beq and lb <= x <= ub.
ConstantSP quadprogFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> f = readVector(c[1], fn, "f");
    int n = static_cast<int>(f.size());
    if (n == 0) reject(fn, "f must not be empty");
    std::vector<double> H = readPsd(c[0], n, fn, "H");
    Builder b(n);
    Dense m;
    std::vector<double> rhs;
    readConstraints(c.args, 2, n, fn, "A", "b", m, rhs, "f");
    b.lessEqual(m, rhs);
    m = Dense{};
    rhs.clear();
    readConstraints(c.args, 4, n, fn, "Aeq", "beq", m, rhs, "f");
    b.equal(m, rhs);
    b.bounds(optionalBound(c.args, 6, n, fn, "lb"), optionalBound(c.args, 7, n, fn, "ub"), fn);
    ConeProgram p = b.program(f);
    p.P = std::move(H);
    return answer(solveConeProgram(p));
}

// qclp(r, V, k, [A], [b], [Aeq], [beq], [lb], [ub]): minimises r'x subject to
// x'Vx <= k and the linear constraints.
ConstantSP qclpFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> r = readVector(call[0], fn, "r");
    int n = static_cast<int>(r.size());
    if (n == 0) reject(fn, "r must not be empty");
    std::vector<double> V = readPsd(call[1], n, fn, "V");
    double k = readDouble(call[2], fn, "k");
    if (!(k >= 0)) reject(fn, "k must be a non-negative number");
    Builder b(n);
    // x'Vx <= k as (sqrt(k), Rx) in the cone, V = R'R from V's eigenvectors.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(Eigen::Map<const Eigen::MatrixXd>(V.data(), n, n));
    double top = std::max(eig.eigenvalues().maxCoeff(), 0.0);
    std::vector<std::vector<double>> rows{std::vector<double>(n, 0.0)};
    std::vector<double> rhs{std::sqrt(k)};
    for (int i = 0; i < n; ++i) {
        double lambda = eig.eigenvalues()[i];
        if (lambda <= 1e-14 * top) continue;
        std::vector<double> row(n);
        for (int c = 0; c < n; ++c) row[c] = -std::sqrt(lambda) * eig.eigenvectors()(c, i);
        rows.push_back(std::move(row));
        rhs.push_back(0);
    }
    if (rows.size() > 1) b.cone(std::move(rows), std::move(rhs));
    Dense m;
    std::vector<double> lin;
    readConstraints(call.args, 3, n, fn, "A", "b", m, lin, "r");
    b.lessEqual(m, lin);
    m = Dense{};
    lin.clear();
    readConstraints(call.args, 5, n, fn, "Aeq", "beq", m, lin, "r");
    b.equal(m, lin);
    b.bounds(optionalBound(call.args, 7, n, fn, "lb"), optionalBound(call.args, 8, n, fn, "ub"), fn);
    return answer(solveConeProgram(b.program(r)));
}

// Cone sizes: an INT vector of positive sizes, each at least 1.
std::vector<int> coneSizes(const Args& a, size_t i, const char* fn, const char* what) {
    std::vector<int> out;
    if (!given(a, i)) return out;
    for (double v : readVector(a[i], fn, what)) {
        if (v < 1 || v != std::floor(v) || v > 1e9) reject(fn, std::string(what) + " must hold positive integer sizes");
        out.push_back(static_cast<int>(v));
    }
    return out;
}

int nonNegativeCount(const Args& a, size_t i, const char* fn, const char* what) {
    long long v = optInteger(a, i, 0, fn, what);
    if (v < 0 || v > (1LL << 30)) reject(fn, std::string(what) + " must be a non-negative integer");
    return static_cast<int>(v);
}

// Rows of G (m x n) and h split as l nonnegative rows, then cones of the sizes.
void addConeRows(Builder& b, const Dense& G, const std::vector<double>& h, INDEX from, int l,
                 const std::vector<int>& sizes, const char* fn, const char* what) {
    long long need = l;
    for (int s : sizes) need += s;
    if (need != G.rows - from)
        reject(fn, std::string(what) + " must have as many rows as the cone sizes add up to");
    INDEX r = from;
    for (int i = 0; i < l; ++i, ++r) b.lessEqual(b.row(G, r), h[r]);  // h - Gx >= 0
    for (int s : sizes) {
        std::vector<std::vector<double>> rows;
        std::vector<double> rhs;
        for (int i = 0; i < s; ++i, ++r) {
            rows.push_back(b.row(G, r));
            rhs.push_back(h[r]);
        }
        b.cone(std::move(rows), std::move(rhs));
    }
}

// socp(f, [G], [h], [l], [q], [Aeq], [beq]): minimises f'x subject to h - Gx
// in the cone of l nonnegative rows followed by second-order cones of the
// sizes q (l defaults to the rows not in q), and Aeq x = beq.
ConstantSP socpFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> f = readVector(c[0], fn, "f");
    int n = static_cast<int>(f.size());
    if (n == 0) reject(fn, "f must not be empty");
    Builder b(n);
    Dense G;
    std::vector<double> h;
    readConstraints(c.args, 1, n, fn, "G", "h", G, h, "f");
    std::vector<int> sizes = coneSizes(c.args, 4, fn, "q");
    long long inCones = 0;
    for (int s : sizes) inCones += s;
    int l = given(c.args, 3) ? nonNegativeCount(c.args, 3, fn, "l") : static_cast<int>(std::max<long long>(G.rows - inCones, 0));
    if (G.rows > 0 || l > 0 || !sizes.empty()) addConeRows(b, G, h, 0, l, sizes, fn, "G");
    Dense A;
    std::vector<double> beq;
    readConstraints(c.args, 5, n, fn, "Aeq", "beq", A, beq, "f");
    b.equal(A, beq);
    return answer(solveConeProgram(b.program(f)));
}

// scs(A, b, c, [z], [l], [q]): minimises c'x subject to b - Ax in the cone of
// z zero rows, then l nonnegative rows, then second-order cones of sizes q.
ConstantSP scsFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> c = readVector(call[2], fn, "c");
    int n = static_cast<int>(c.size());
    if (n == 0) reject(fn, "c must not be empty");
    Dense A = readMatrix(call[0], fn, "A");
    if (!call[0]->isMatrix() && n != 1 && A.cols == 1) A = Dense{1, A.rows, A.v};
    std::vector<double> rhs = readVector(call[1], fn, "b");
    if (A.cols != n) reject(fn, "A must have as many columns as c has elements");
    if (A.rows != static_cast<INDEX>(rhs.size())) reject(fn, "b must have one element per row of A");
    int z = nonNegativeCount(call.args, 3, fn, "z");
    int l = nonNegativeCount(call.args, 4, fn, "l");
    std::vector<int> sizes = coneSizes(call.args, 5, fn, "q");
    if (z > A.rows) reject(fn, "A must have as many rows as the cone sizes add up to");
    Builder b(n);
    for (int i = 0; i < z; ++i) b.equal(b.row(A, i), rhs[i]);
    addConeRows(b, A, rhs, z, l, sizes, fn, "A");
    return answer(solveConeProgram(b.program(c)));
}

// osqp(P, q, A, l, u): minimises 0.5 x'Px + q'x subject to l <= Ax <= u (nulls
// and infinities leave a side open; equal sides make an equality).
ConstantSP osqpFn(Call& c) {
    const char* fn = c.name;
    std::vector<double> q = readVector(c[1], fn, "q");
    int n = static_cast<int>(q.size());
    if (n == 0) reject(fn, "q must not be empty");
    std::vector<double> P = readPsd(c[0], n, fn, "P");
    Dense A = readMatrix(c[2], fn, "A");
    if (!c[2]->isMatrix() && n != 1 && A.cols == 1) A = Dense{1, A.rows, A.v};
    if (A.cols != n) reject(fn, "A must have as many columns as q has elements");
    std::vector<double> lo = readVectorWithNulls(c[3], fn, "l"), hi = readVectorWithNulls(c[4], fn, "u");
    if (static_cast<INDEX>(lo.size()) != A.rows || static_cast<INDEX>(hi.size()) != A.rows)
        reject(fn, "l and u must have one element per row of A");
    Builder b(n);
    for (INDEX r = 0; r < A.rows; ++r) {
        double l = isNullDouble(lo[r]) ? -HUGE_VAL : lo[r], u = isNullDouble(hi[r]) ? HUGE_VAL : hi[r];
        if (l > u) reject(fn, "a lower bound in l lies above its upper bound in u");
        std::vector<double> row = b.row(A, r);
        if (l == u) {
            b.equal(row, l);
            continue;
        }
        if (std::isfinite(u)) b.lessEqual(row, u);
        if (std::isfinite(l)) {
            for (double& v : row) v = -v;
            b.lessEqual(std::move(row), -l);
        }
    }
    ConeProgram p = b.program(q);
    p.P = std::move(P);
    return answer(solveConeProgram(p));
}

}  // namespace

const Family coneProgramming{{
    fn<"quadprog", &quadprogFn>(2, 8, Kind::Table, "quadprog(H, f, [A], [b], [Aeq], [beq], [lb], [ub])"),
    fn<"qclp", &qclpFn>(3, 9, Kind::Table, "qclp(r, V, k, [A], [b], [Aeq], [beq], [lb], [ub])"),
    fn<"socp", &socpFn>(1, 7, Kind::Table, "socp(f, [G], [h], [l], [q], [Aeq], [beq])"),
    fn<"scs", &scsFn>(3, 6, Kind::Table, "scs(A, b, c, [z], [l], [q])"),
    fn<"osqp", &osqpFn>(5, 5, Kind::Table, "osqp(P, q, A, l, u)"),
}};

}  // namespace qrn::builtin
