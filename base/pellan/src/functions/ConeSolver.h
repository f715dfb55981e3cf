// A small dense solver for convex programs over nonnegative orthants and
// second-order cones:
//
//   minimise 0.5 x'Px + q'x   subject to   h - Gx in K,   Ax = b,
//
// K = R+^l x Q^{q1} x Q^{q2} ..., Q^m = {(u, v) : u >= ||v||}. The method is
// the barrier method (log barriers of the cones, Newton steps with the
// equalities, a phase I for a strictly feasible start). Quadratic, quadratically
// constrained and second-order cone programs of the library share it.
#pragma once

#include <string>
#include <vector>

namespace qrn::builtin {

struct ConeProgram {
    int n = 0;                  // variables
    std::vector<double> P;      // n x n column-major, or empty for a linear objective
    std::vector<double> q;      // n
    int rowsG = 0;              // l + sum(soc)
    std::vector<double> G, h;   // rowsG x n column-major, rowsG
    int l = 0;                  // leading nonnegative rows of G
    std::vector<int> soc;       // sizes of the following cones
    int rowsA = 0;
    std::vector<double> A, b;   // rowsA x n column-major, rowsA
};

struct ConeSolution {
    std::string status;  // "optimal", "infeasible", "unbounded" or "maxIterations"
    std::vector<double> x;
    double fun = 0;
};

ConeSolution solveConeProgram(const ConeProgram& problem);

}  // namespace qrn::builtin
