// The barrier method for convex cone programs (see ConeSolver.h). Each outer
// step multiplies the barrier weight t by 20 and re-centres with Newton's
// method on the KKT system of the equalities; the duality gap of a centred
// point is theta / t (theta = l + 2 per cone), so the run stops when that gap
// is below the tolerance. Problems are small and dense: Eigen's LU solves the
// KKT system, with a complete orthogonal decomposition when it is singular.
#include "ConeSolver.h"

#include <Eigen/Dense>
#include <cmath>

namespace qrn::builtin {

namespace {

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;

constexpr double kGapTolerance = 1e-10;
constexpr double kGrowth = 20.0;
constexpr int kNewtonLimit = 20000;

struct Problem {
    int n = 0;
    bool quadratic = false;
    Mat P, G, A;
    Vec q, h, b;
    int l = 0;
    std::vector<int> soc;
    double theta() const { return l + 2.0 * soc.size(); }
};

bool interior(const Problem& p, const Vec& s) {
    for (int i = 0; i < p.l; ++i)
        if (!(s[i] > 0)) return false;
    int at = p.l;
    for (int m : p.soc) {
        double u = s[at], v = s.segment(at + 1, m - 1).norm();
        if (!(u > v) || !((u - v) * (u + v) > 0)) return false;
        at += m;
    }
    return true;
}

double barrier(const Problem& p, const Vec& s) {
    double f = 0;
    for (int i = 0; i < p.l; ++i) f -= std::log(s[i]);
    int at = p.l;
    for (int m : p.soc) {
        double u = s[at], v = s.segment(at + 1, m - 1).norm();
        f -= std::log((u - v) * (u + v));
        at += m;
    }
    return f;
}

double objective(const Problem& p, const Vec& x) {
    double f = p.q.dot(x);
    if (p.quadratic) f += 0.5 * x.dot(p.P * x);
    return f;
}

// Gradient and Hessian in x of t * objective + barrier(h - Gx).
void derivatives(const Problem& p, const Vec& x, const Vec& s, double t, Vec& g, Mat& H) {
    g = t * p.q;
    H = Mat::Zero(p.n, p.n);
    if (p.quadratic) {
        g += t * (p.P * x);
        H += t * p.P;
    }
    if (p.l > 0) {
        Vec inv = s.head(p.l).cwiseInverse();
        g += p.G.topRows(p.l).transpose() * inv;  // d/dx of -log(h - Gx) is G' / s
        Mat scaled = inv.asDiagonal() * p.G.topRows(p.l);
        H.noalias() += scaled.transpose() * scaled;
    }
    int at = p.l;
    for (int m : p.soc) {
        // barrier -log(s'Js): gradient in s -2Js/d, Hessian -2J/d + 4 (Js)(Js)'/d^2
        auto Gb = p.G.middleRows(at, m);
        Vec js = s.segment(at, m);
        js.tail(m - 1) = -js.tail(m - 1);
        double u = s[at], v = s.segment(at + 1, m - 1).norm();
        double d = (u - v) * (u + v);
        Vec gjs = Gb.transpose() * js;
        g += (2.0 / d) * gjs;
        Mat jg = Gb;
        jg.bottomRows(m - 1) = -jg.bottomRows(m - 1);
        H.noalias() += (-2.0 / d) * (Gb.transpose() * jg);
        H.noalias() += (4.0 / (d * d)) * (gjs * gjs.transpose());
        at += m;
    }
}

// Solves [H A'; A 0] [dx; w] = [-g; r]. False when the system has no solution
// (a direction of unbounded descent).
bool newtonDirection(const Problem& p, const Mat& H, const Vec& g, const Vec& r, Vec& dx) {
    int n = p.n, m = static_cast<int>(p.A.rows());
    Mat K = Mat::Zero(n + m, n + m);
    K.topLeftCorner(n, n) = H;
    if (m > 0) {
        K.topRightCorner(n, m) = p.A.transpose();
        K.bottomLeftCorner(m, n) = p.A;
    }
    Vec rhs(n + m);
    rhs << -g, r;
    Eigen::PartialPivLU<Mat> lu(K);
    Vec sol = lu.solve(rhs);
    double scale = 1.0 + rhs.norm();
    if (!sol.allFinite() || (K * sol - rhs).norm() > 1e-9 * scale) {
        Eigen::CompleteOrthogonalDecomposition<Mat> cod(K);
        sol = cod.solve(rhs);
        if (!sol.allFinite() || (K * sol - rhs).norm() > 1e-7 * scale) return false;
    }
    dx = sol.head(n);
    return true;
}

enum class Centring { Centred, Unbounded, StopReached, Exhausted };

// Newton's method on t * objective + barrier from a strictly feasible x. With
// stopAt >= 0 it returns StopReached as soon as x[stopAt] < 0 (phase I).
Centring centre(const Problem& p, double t, Vec& x, int& budget, int stopAt = -1) {
    for (;;) {
        if (--budget < 0) return Centring::Exhausted;
        Vec s = p.h - p.G * x;
        Vec g;
        Mat H;
        derivatives(p, x, s, t, g, H);
        Vec r = p.A.rows() > 0 ? Vec(p.b - p.A * x) : Vec(0);
        Vec dx;
        if (!newtonDirection(p, H, g, r, dx)) return Centring::Unbounded;
        double slope = g.dot(dx);
        double f0 = t * objective(p, x) + barrier(p, s);
        // Centred when the decrement is negligible, in itself or against the
        // function's size (at large t doubles cannot resolve a smaller one).
        bool small = -slope / 2 <= 1e-12 || -slope <= 1e-14 * std::abs(f0);
        if (small && (r.size() == 0 || r.norm() <= 1e-9 * (1 + p.b.norm()))) return Centring::Centred;
        double alpha = 1;
        for (int k = 0; k < 80 && !interior(p, p.h - p.G * (x + alpha * dx)); ++k) alpha *= 0.5;
        for (int k = 0; k < 80; ++k) {
            Vec y = x + alpha * dx;
            Vec sy = p.h - p.G * y;
            if (interior(p, sy) && t * objective(p, y) + barrier(p, sy) <= f0 + 0.25 * alpha * slope) break;
            alpha *= 0.5;
        }
        Vec next = x + alpha * dx;
        if (alpha < 1e-15 || !interior(p, p.h - p.G * next)) return Centring::Centred;  // as close as doubles allow
        x = next;
        if (stopAt >= 0 && x[stopAt] < 0) return Centring::StopReached;
        if (!x.allFinite() || x.norm() > 1e15) return Centring::Unbounded;
    }
}

// The cone's identity direction: 1 on nonnegative rows, (1, 0, ...) per cone.
Vec coneIdentity(const Problem& p) {
    Vec e = Vec::Zero(p.G.rows());
    e.head(p.l).setOnes();
    int at = p.l;
    for (int m : p.soc) {
        e[at] = 1;
        at += m;
    }
    return e;
}

// How far s is outside the cone (negative inside).
double violation(const Problem& p, const Vec& s) {
    double worst = -HUGE_VAL;
    for (int i = 0; i < p.l; ++i) worst = std::max(worst, -s[i]);
    int at = p.l;
    for (int m : p.soc) {
        worst = std::max(worst, s.segment(at + 1, m - 1).norm() - s[at]);
        at += m;
    }
    return worst;
}

// Phase I: minimise sigma subject to h - Gx + sigma e in K, sigma >= -1, Ax = b.
// True with a strictly feasible x; false when no strictly feasible point exists.
bool strictlyFeasible(const Problem& p, Vec& x, int& budget) {
    Vec s = p.h - p.G * x;
    if (interior(p, s)) return true;
    Problem f;
    f.n = p.n + 1;
    f.l = p.l + 1;
    f.soc = p.soc;
    f.q = Vec::Zero(f.n);
    f.q[p.n] = 1;
    Vec e = coneIdentity(p);
    f.G = Mat::Zero(p.G.rows() + 1, f.n);
    f.h = Vec::Zero(p.G.rows() + 1);
    f.G.topLeftCorner(p.l, p.n) = p.G.topRows(p.l);
    f.G.block(0, p.n, p.l, 1) = -e.head(p.l);
    f.h.head(p.l) = p.h.head(p.l);
    f.G(p.l, p.n) = -1;  // sigma >= -1 keeps phase I bounded
    f.h[p.l] = 1;
    int rest = static_cast<int>(p.G.rows()) - p.l;
    f.G.block(p.l + 1, 0, rest, p.n) = p.G.bottomRows(rest);
    f.G.block(p.l + 1, p.n, rest, 1) = -e.tail(rest);
    f.h.tail(rest) = p.h.tail(rest);
    if (p.A.rows() > 0) {
        f.A = Mat::Zero(p.A.rows(), f.n);
        f.A.leftCols(p.n) = p.A;
        f.b = p.b;
    } else {
        f.A = Mat(0, f.n);
        f.b = Vec(0);
    }
    Vec z(f.n);
    z.head(p.n) = x;
    z[p.n] = std::max(violation(p, s), 0.0) + 1;
    for (double t = 1;; t *= kGrowth) {
        Centring c = centre(f, t, z, budget, p.n);
        if (c == Centring::StopReached) {
            x = z.head(p.n);
            return interior(p, p.h - p.G * x);
        }
        if (c != Centring::Centred) return false;
        double gap = f.theta() / t;
        if (z[p.n] - gap > 0 || gap < 1e-13) return false;  // sigma* > 0, or no room inside
    }
}

ConeSolution finish(const Problem& p, const std::string& status, const Vec& x) {
    ConeSolution out;
    out.status = status;
    if (status == "optimal") {
        out.x.assign(x.data(), x.data() + x.size());
        out.fun = objective(p, x);
    }
    return out;
}

}  // namespace

ConeSolution solveConeProgram(const ConeProgram& in) {
    Problem p;
    p.n = in.n;
    p.quadratic = !in.P.empty();
    if (p.quadratic) p.P = Eigen::Map<const Mat>(in.P.data(), in.n, in.n);
    p.q = Eigen::Map<const Vec>(in.q.data(), in.n);
    p.G = in.rowsG > 0 ? Mat(Eigen::Map<const Mat>(in.G.data(), in.rowsG, in.n)) : Mat(0, in.n);
    p.h = in.rowsG > 0 ? Vec(Eigen::Map<const Vec>(in.h.data(), in.rowsG)) : Vec(0);
    p.A = in.rowsA > 0 ? Mat(Eigen::Map<const Mat>(in.A.data(), in.rowsA, in.n)) : Mat(0, in.n);
    p.b = in.rowsA > 0 ? Vec(Eigen::Map<const Vec>(in.b.data(), in.rowsA)) : Vec(0);
    p.l = in.l;
    p.soc = in.soc;

    // A point on the equalities, least-norm; inconsistent equalities are infeasible.
    Vec x = Vec::Zero(p.n);
    if (p.A.rows() > 0) {
        Eigen::CompleteOrthogonalDecomposition<Mat> cod(p.A);
        x = cod.solve(p.b);
        if (!x.allFinite() || (p.A * x - p.b).norm() > 1e-8 * (1 + p.b.norm())) return finish(p, "infeasible", x);
    }
    int budget = kNewtonLimit;
    if (p.G.rows() == 0) {
        // No cone: one Newton step solves the quadratic (or linear) program exactly.
        Vec g = p.q + (p.quadratic ? Vec(p.P * x) : Vec::Zero(p.n));
        Mat H = p.quadratic ? p.P : Mat::Zero(p.n, p.n);
        Vec dx;
        if (!newtonDirection(p, H, g, Vec::Zero(p.A.rows()), dx)) return finish(p, "unbounded", x);
        return finish(p, "optimal", x + dx);
    }
    if (!strictlyFeasible(p, x, budget)) return finish(p, budget < 0 ? "maxIterations" : "infeasible", x);
    for (double t = 1;; t *= kGrowth) {
        Centring c = centre(p, t, x, budget);
        if (c == Centring::Unbounded) return finish(p, "unbounded", x);
        if (c == Centring::Exhausted) return finish(p, "maxIterations", x);
        double gap = p.theta() / t;
        if (gap <= kGapTolerance * std::max(1.0, std::abs(objective(p, x)))) return finish(p, "optimal", x);
    }
}

}  // namespace qrn::builtin
