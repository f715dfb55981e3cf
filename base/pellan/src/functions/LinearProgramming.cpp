// Linear programs on GLPK's simplex: linprog minimises c'x subject to
// A_ub x <= b_ub, A_eq x = b_eq and bounds on x (x >= 0 by default).
#include <glpk.h>

#include <cmath>
#include <memory>

#include "NumericSupport.h"
#include "Scalar.h"

namespace qrn::builtin {

namespace {

// Owns one GLPK problem object: it is created when a Problem is constructed and deleted when that
// Problem goes out of scope, so linprogFn frees it on every way out after it is built.
struct Problem {
    glp_prob* p = glp_create_prob();
    ~Problem() { glp_delete_prob(p); }
};

// linprog(c, [A_ub], [b_ub], [A_eq], [b_eq], [bounds]): "x", "fun" and
// "status" ("optimal", "infeasible", "unbounded"); bounds a matrix of one row
// (low, high) per variable or one pair for all, nulls unbounded.
ConstantSP linprogFn(Call& call) {
    const char* fn = call.name;
    std::vector<double> c = readVector(call[0], fn, "c");
    // The number of variables is the length of c, and every later row, bound and column loop runs
    // over it.
    INDEX n = static_cast<INDEX>(c.size());
    if (n == 0) reject(fn, "c must not be empty");
    Dense aub, aeq;
    std::vector<double> bub, beq;
    readConstraints(call.args, 1, n, fn, "A_ub", "b_ub", aub, bub);
    readConstraints(call.args, 3, n, fn, "A_eq", "b_eq", aeq, beq);
    // Without a bounds argument each variable lies in [0, +inf), which gives the default x >= 0.
    std::vector<double> lo(n, 0.0), hi(n, HUGE_VAL);
    if (given(call.args, 5)) {
        std::vector<std::vector<double>> rows;
        if (call[5]->isMatrix()) {
            // A bounds matrix has two columns (low, high) and either n rows or a single row that
            // applies to every variable.
            if (call[5]->columns() != 2 || (call[5]->rows() != n && call[5]->rows() != 1))
                reject(fn, "bounds must hold one row (low, high) per variable");
            std::vector<double> l = readVectorWithNulls(call[5]->getColumn(0), fn, "bounds"),
                                h = readVectorWithNulls(call[5]->getColumn(1), fn, "bounds");
            for (size_t i = 0; i < l.size(); ++i) rows.push_back({l[i], h[i]});
        } else {
            // A bounds argument that is not a matrix must be one (low, high) pair, and it applies
            // to all variables.
            std::vector<double> pair = readVectorWithNulls(call[5], fn, "bounds");
            if (pair.size() != 2) reject(fn, "bounds must hold one row (low, high) per variable");
            rows.push_back(pair);
        }
        for (INDEX i = 0; i < n; ++i) {
            // A single row is reused for every variable. With n = 3 and bounds (null, 5), each
            // variable gets lo = -inf and hi = 5.
            const auto& r = rows[rows.size() == 1 ? 0 : i];
            lo[i] = isNullDouble(r[0]) ? -HUGE_VAL : r[0];
            hi[i] = isNullDouble(r[1]) ? HUGE_VAL : r[1];
            if (lo[i] > hi[i]) reject(fn, "a lower bound lies above its upper bound");
        }
    }
    Problem prob;
    glp_set_obj_dir(prob.p, GLP_MIN);
    glp_add_cols(prob.p, n);
    for (INDEX j = 0; j < n; ++j) {
        glp_set_obj_coef(prob.p, j + 1, c[j]);
        bool l = std::isfinite(lo[j]), h = std::isfinite(hi[j]);
        // Finite bounds pick the GLPK column type. With lo = hi = 2 the type is GLP_FX. Two
        // different finite bounds give GLP_DB, only a low bound GLP_LO, only a high bound GLP_UP,
        // and neither GLP_FR. The 0 passed for a missing side is a placeholder that this column
        // type does not use.
        int type = l && h ? (lo[j] == hi[j] ? GLP_FX : GLP_DB) : l ? GLP_LO : h ? GLP_UP : GLP_FR;
        glp_set_col_bnds(prob.p, j + 1, type, l ? lo[j] : 0, h ? hi[j] : 0);
    }
    // Constraint rows are stacked with the A_ub rows first and the A_eq rows after them. The
    // offset passed to addRows keeps their 1-based GLPK row numbers apart.
    INDEX rows = aub.rows + aeq.rows;
    // glp_load_matrix reads its triplet arrays from index 1, so each array starts with an unused
    // slot 0.
    std::vector<int> ia{0}, ja{0};
    std::vector<double> ar{0};
    if (rows > 0) {
        glp_add_rows(prob.p, rows);
        auto addRows = [&](const Dense& m, const std::vector<double>& b, INDEX offset, int type) {
            for (INDEX r = 0; r < m.rows; ++r) {
                // b[r] is given as both bounds. GLP_UP uses it as the upper bound of an inequality
                // row, and GLP_FX uses it as the fixed value of an equality row.
                glp_set_row_bnds(prob.p, offset + r + 1, type, b[r], b[r]);
                for (INDEX j = 0; j < n; ++j)
                    if (m(r, j) != 0) ia.push_back(offset + r + 1), ja.push_back(j + 1), ar.push_back(m(r, j));
            }
        };
        addRows(aub, bub, 0, GLP_UP);
        addRows(aeq, beq, aub.rows, GLP_FX);
        // The count leaves out the placeholder slot. Two nonzeros make ar hold 3 entries and load
        // 2.
        glp_load_matrix(prob.p, static_cast<int>(ar.size() - 1), ia.data(), ja.data(), ar.data());
    }
    glp_smcp parm;
    glp_init_smcp(&parm);
    // Output is silenced. With presolve on, glp_simplex itself reports a problem with no primal or
    // no dual feasible solution through its return code instead of a solution status.
    parm.msg_lev = GLP_MSG_OFF;
    parm.presolve = GLP_ON;
    int rc = glp_simplex(prob.p, &parm);
    std::string status;
    // GLP_ENOPFS (no primal feasible solution) is reported as "infeasible", and GLP_ENODFS (no
    // dual feasible solution) as "unbounded". Any other nonzero code rejects the call.
    if (rc == GLP_ENOPFS || rc == GLP_ENODFS) {
        status = rc == GLP_ENOPFS ? "infeasible" : "unbounded";
    } else if (rc != 0) {
        reject(fn, "the simplex method failed (code " + std::to_string(rc) + ")");
    } else {
        int st = glp_get_status(prob.p);
        // Solution statuses other than optimal, unbounded or no feasible solution are reported as
        // "undefined".
        status = st == GLP_OPT ? "optimal" : st == GLP_UNBND ? "unbounded" : st == GLP_NOFEAS ? "infeasible" : "undefined";
    }
    Results r;
    r.set("status", new String(status));
    // "x" and "fun" are read from the solver only for an optimal solution; in every other case
    // they are DOUBLE nulls.
    if (status == "optimal") {
        std::vector<double> x(n);
        for (INDEX j = 0; j < n; ++j) x[j] = glp_get_col_prim(prob.p, j + 1);
        r.set("x", vectorValue(x)).set("fun", glp_get_obj_val(prob.p));
    } else {
        r.set("x", doubleNull()).set("fun", doubleNull());
    }
    return r.value();
}

}  // namespace

// linprog takes 1 to 6 arguments and returns a table of named results.
const Family linearProgramming{{
    fn<"linprog", &linprogFn>(1, 6, Kind::Table, "linprog(c, [A_ub], [b_ub], [A_eq], [b_eq], [bounds])"),
}};

}  // namespace qrn::builtin
