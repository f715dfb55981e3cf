// Minimisers and root finding on NLopt and Boost.Math: fmin (Nelder-Mead),
// fminBFGS and fminLBFGSB (limited-memory BFGS, with the full history for
// fminBFGS), fminNCG (preconditioned truncated Newton), fminSLSQP (sequential
// quadratic programming with constraints), brute (a grid, then Nelder-Mead),
// and brentq (TOMS 748 bracketing). Objectives are engine functions: script
// functions or Python callables passed as FunctionDef. Without a gradient
// function the gradient is taken by central differences.
#include <nlopt.h>

#include <boost/math/tools/toms748_solve.hpp>

#include <cmath>
#include <exception>
#include <limits>
#include <random>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

// An objective (and optional gradient) of n variables called from NLopt's C
// callbacks: an engine error stops the run and is thrown again afterwards.
struct Objective {
    // These fields are set once per run: the interpreter heap, the function name used in error
    // messages, the objective, and its dimension n.
    Heap* heap;
    const char* fn;
    ConstantSP f;
    ConstantSP grad;  // may be null
    INDEX n;
    // Counters reported as fcalls and gcalls. A finite-difference gradient also adds 2n to calls,
    // because it goes through value().
    long long calls = 0, gradCalls = 0;
    // This holds the first exception raised inside a callback; run() rethrows it after
    // nlopt_optimize returns.
    std::exception_ptr error;
    // This must be set before NLopt calls back, so that a failing callback can force the run to
    // stop.
    nlopt_opt opt = nullptr;
    const char* what = "the objective";

    double value(const double* x) {
        ++calls;
        double v = callScalar(heap, f, x, n, fn);
        return v;
    }

    // A user-supplied fprime must return exactly n numbers. Without one, the gradient is a central
    // difference with h = cbrt(eps) * max(1, |x_i|), about 6.06e-6 at |x_i| <= 1 and 6.06e-4 at
    // x_i = 100. The coordinate is restored after each pair of calls so that later coordinates are
    // probed from the original point.
    void gradient(const double* x, double fx, double* g) {
        ++gradCalls;
        if (!grad.isNull()) {
            std::vector<double> gv = callVector(heap, grad, x, n, n, fn, "fprime");
            std::copy(gv.begin(), gv.end(), g);
            return;
        }
        (void)fx;
        std::vector<double> p(x, x + n);
        const double step = std::cbrt(std::numeric_limits<double>::epsilon());
        for (INDEX i = 0; i < n; ++i) {
            double h = step * std::max(1.0, std::fabs(x[i]));
            p[i] = x[i] + h;
            double up = value(p.data());
            p[i] = x[i] - h;
            double down = value(p.data());
            p[i] = x[i];
            g[i] = (up - down) / (2 * h);
        }
    }

    // NLopt passes g as null for derivative-free methods, and then no gradient is taken. Any
    // exception is caught here rather than left to unwind through NLopt's C frames; it is stored,
    // the run is stopped, and NaN is returned to NLopt.
    static double call(unsigned, const double* x, double* g, void* data) {
        auto* self = static_cast<Objective*>(data);
        try {
            double v = self->value(x);
            if (g != nullptr) self->gradient(x, v, g);
            return v;
        } catch (...) {
            self->error = std::current_exception();
            nlopt_force_stop(self->opt);
            return NAN;
        }
    }
};

// A constraint function of x answering a scalar, for NLopt (which wants
// c(x) <= 0: an inequality c(x) >= 0 is passed negated).
struct Constraint {
    // owner supplies the heap, the dimension, the stop handle and the error slot, which the
    // constraint shares with the objective.
    Objective* owner;
    ConstantSP f;
    // Equality constraints use sign 1.0 and inequalities use -1.0, so a user's c(x) >= 0 becomes
    // NLopt's -c(x) <= 0.
    double sign;

    // The constraint gradient is always a central difference with the same step rule as
    // Objective::gradient, applied to the signed value. These calls are not added to the
    // objective's counters. Errors are handled as in Objective::call.
    static double call(unsigned, const double* x, double* g, void* data) {
        auto* self = static_cast<Constraint*>(data);
        Objective& o = *self->owner;
        try {
            auto eval = [&](const double* p) { return self->sign * callScalar(o.heap, self->f, p, o.n, o.fn); };
            double v = eval(x);
            if (g != nullptr) {
                std::vector<double> p(x, x + o.n);
                const double step = std::cbrt(std::numeric_limits<double>::epsilon());
                for (INDEX i = 0; i < o.n; ++i) {
                    double h = step * std::max(1.0, std::fabs(x[i]));
                    p[i] = x[i] + h;
                    double up = eval(p.data());
                    p[i] = x[i] - h;
                    double down = eval(p.data());
                    p[i] = x[i];
                    g[i] = (up - down) / (2 * h);
                }
            }
            return v;
        } catch (...) {
            o.error = std::current_exception();
            nlopt_force_stop(o.opt);
            return NAN;
        }
    }
};

// This owns one nlopt_opt, created for n variables and destroyed once. Copying is deleted so that
// the handle cannot be destroyed twice.
class Optimizer {
public:
    Optimizer(nlopt_algorithm algorithm, unsigned n) : opt_(nlopt_create(algorithm, n)) {
        if (opt_ == nullptr) throw MemoryException();
    }
    ~Optimizer() { nlopt_destroy(opt_); }
    Optimizer(const Optimizer&) = delete;
    Optimizer& operator=(const Optimizer&) = delete;
    nlopt_opt get() const { return opt_; }

private:
    nlopt_opt opt_;
};

// A null element fails inside readVector, and an empty start vector is rejected, since NLopt needs
// at least one variable.
std::vector<double> startArg(const ConstantSP& x0, const char* fn) {
    std::vector<double> x = readVector(x0, fn, "X0");
    if (x.empty()) reject(fn, "X0 must not be empty");
    return x;
}

// Bounds: a matrix of n rows (low, high), or a tuple of n pairs; nulls are unbounded.
void boundsArg(const ConstantSP& b, INDEX n, const char* fn, std::vector<double>& lo, std::vector<double>& hi) {
    // Unbounded sides default to infinity, and a null in a pair also leaves that side unbounded.
    // Equal low and high values are allowed and fix the variable; a low above its high is
    // rejected.
    lo.assign(n, -HUGE_VAL);
    hi.assign(n, HUGE_VAL);
    std::vector<std::vector<double>> rows;
    if (b->isMatrix()) {
        if (b->rows() != n || b->columns() != 2) reject(fn, "bounds must be a matrix of one row (low, high) per variable");
        std::vector<double> c0 = readVectorWithNulls(b->getColumn(0), fn, "bounds"),
                            c1 = readVectorWithNulls(b->getColumn(1), fn, "bounds");
        for (INDEX i = 0; i < n; ++i) rows.push_back({c0[i], c1[i]});
    } else if (b->isVector() && b->getType() == DT_ANY && b->size() == n) {
        for (INDEX i = 0; i < n; ++i) rows.push_back(readVectorWithNulls(b->get(i), fn, "bounds"));
    } else {
        reject(fn, "bounds must be a matrix of one row (low, high) per variable");
    }
    for (INDEX i = 0; i < n; ++i) {
        if (rows[i].size() != 2) reject(fn, "each bound must be a pair low:high");
        if (!isNullDouble(rows[i][0])) lo[i] = rows[i][0];
        if (!isNullDouble(rows[i][1])) hi[i] = rows[i][1];
        if (lo[i] > hi[i]) reject(fn, "a lower bound lies above its upper bound");
    }
}

// Runs the optimiser from x and answers the result dictionary.
ConstantSP run(Objective& o, nlopt_opt opt, std::vector<double>& x) {
    // The objective learns the handle here, because a callback can only stop the run through it.
    o.opt = opt;
    nlopt_set_min_objective(opt, &Objective::call, &o);
    double fx = NAN;
    nlopt_result status = nlopt_optimize(opt, x.data(), &fx);
    // A callback error takes priority over NLopt's status, whose forced-stop code would otherwise
    // be reported as a failure.
    if (o.error) std::rethrow_exception(o.error);
    if (status == NLOPT_INVALID_ARGS) reject(o.fn, "the arguments are not valid for the method (X0 outside the bounds?)");
    if (status == NLOPT_OUT_OF_MEMORY) throw MemoryException();
    // warnFlag is 1 when an evaluation or time limit ended the run, 2 for any other negative NLopt
    // status, and 0 on success. fx is the best value NLopt reached, and x is overwritten with its
    // argument.
    int warn = status == NLOPT_MAXEVAL_REACHED || status == NLOPT_MAXTIME_REACHED ? 1 : (status < 0 ? 2 : 0);
    Results r;
    r.set("xopt", vectorValue(x)).set("fopt", fx).set("fcalls", longScalar(o.calls)).set("warnFlag", intScalar(warn));
    // gcalls is only reported when a gradient was taken, so derivative-free methods leave it out.
    if (o.gradCalls) r.set("gcalls", longScalar(o.gradCalls));
    return r.value();
}

// An argument that is not given yields a null pointer, which makes the Objective fall back to
// finite differences.
ConstantSP optionalFunction(const Args& a, size_t i, const char* fn, const char* what) {
    return given(a, i) ? requireFunction(a[i], fn, what) : ConstantSP();
}

long long maxIterArg(const Args& a, size_t i, long long dflt, const char* fn) {
    long long m = optInteger(a, i, dflt, fn, "maxIter");
    if (m < 1) reject(fn, "maxIter must be positive");
    return m;
}

// fmin(func, X0, [xtol=1e-4], [ftol=1e-4], [maxFun]): Nelder-Mead simplex.
ConstantSP fminFn(Call& c) {
    // fmin passes no gradient and starts with n = 0; n is set once X0 has been read.
    Objective o{c.heap, c.name, requireFunction(c[0], c.name, "func"), {}, 0};
    std::vector<double> x = startArg(c[1], c.name);
    o.n = static_cast<INDEX>(x.size());
    Optimizer opt(NLOPT_LN_NELDERMEAD, x.size());
    // NLopt stops on one step's change, which comes far sooner than a simplex
    // of that size: the tolerances are tightened to reach it.
    nlopt_set_xtol_abs1(opt.get(), optDouble(c.args, 2, 1e-4, c.name, "xtol") * 1e-4);
    nlopt_set_ftol_abs(opt.get(), optDouble(c.args, 3, 1e-4, c.name, "ftol") * 1e-8);
    // By default the budget is 1000 evaluations per variable; maxFun counts evaluations, not
    // simplex iterations.
    nlopt_set_maxeval(opt.get(), static_cast<int>(maxIterArg(c.args, 4, 1000 * x.size(), c.name)));
    return run(o, opt.get(), x);
}

// fminBFGS(func, X0, [fprime], [gtol=1e-5], [maxIter]): quasi-Newton with the
// whole history kept (BFGS), stopping when steps no longer change x or f.
ConstantSP fminBFGSFn(Call& c) {
    Objective o{c.heap, c.name, requireFunction(c[0], c.name, "func"), optionalFunction(c.args, 2, c.name, "fprime"), 0};
    std::vector<double> x = startArg(c[1], c.name);
    o.n = static_cast<INDEX>(x.size());
    double gtol = optDouble(c.args, 3, 1e-5, c.name, "gtol");
    Optimizer opt(NLOPT_LD_LBFGS, x.size());
    // The stored history holds at least 10 vectors, and n when n is larger.
    nlopt_set_vector_storage(opt.get(), std::max<unsigned>(10, x.size()));
    // gtol does not test the gradient here: it is scaled by 1e-5 into a relative x tolerance, and
    // a relative f change of 1e-15 is the other stop.
    nlopt_set_xtol_rel(opt.get(), gtol * 1e-5);
    nlopt_set_ftol_rel(opt.get(), 1e-15);
    nlopt_set_maxeval(opt.get(), static_cast<int>(maxIterArg(c.args, 4, 200 * x.size(), c.name)));
    return run(o, opt.get(), x);
}

// fminLBFGSB(func, X0, [fprime], [bounds], [m=10], [factr=1e7], [maxIter=15000]):
// limited-memory BFGS within bounds.
ConstantSP fminLBFGSBFn(Call& c) {
    Objective o{c.heap, c.name, requireFunction(c[0], c.name, "func"), optionalFunction(c.args, 2, c.name, "fprime"), 0};
    std::vector<double> x = startArg(c[1], c.name);
    o.n = static_cast<INDEX>(x.size());
    Optimizer opt(NLOPT_LD_LBFGS, x.size());
    if (given(c.args, 3)) {
        std::vector<double> lo, hi;
        boundsArg(c[3], o.n, c.name, lo, hi);
        // X0 is clamped into the bounds first, since NLopt returns invalid arguments for a start
        // outside them.
        for (size_t i = 0; i < x.size(); ++i) x[i] = std::min(std::max(x[i], lo[i]), hi[i]);
        nlopt_set_lower_bounds(opt.get(), lo.data());
        nlopt_set_upper_bounds(opt.get(), hi.data());
    }
    long long m = optInteger(c.args, 4, 10, c.name, "m");
    if (m < 1) c.fail("m must be positive");
    nlopt_set_vector_storage(opt.get(), static_cast<unsigned>(m));
    // factr is a multiple of machine epsilon; the default 1e7 gives a relative f tolerance of
    // about 2.2e-9.
    nlopt_set_ftol_rel(opt.get(), optDouble(c.args, 5, 1e7, c.name, "factr") * std::numeric_limits<double>::epsilon());
    nlopt_set_xtol_rel(opt.get(), 1e-10);
    nlopt_set_maxeval(opt.get(), static_cast<int>(maxIterArg(c.args, 6, 15000, c.name)));
    return run(o, opt.get(), x);
}

// fminNCG(func, X0, [fprime], [xtol=1e-5], [maxIter]): truncated Newton with
// conjugate-gradient inner steps.
ConstantSP fminNCGFn(Call& c) {
    Objective o{c.heap, c.name, requireFunction(c[0], c.name, "func"), optionalFunction(c.args, 2, c.name, "fprime"), 0};
    std::vector<double> x = startArg(c[1], c.name);
    o.n = static_cast<INDEX>(x.size());
    Optimizer opt(NLOPT_LD_TNEWTON_PRECOND_RESTART, x.size());
    // The relative x tolerance is xtol * 1e-3, so the default 1e-5 becomes 1e-8.
    nlopt_set_xtol_rel(opt.get(), optDouble(c.args, 3, 1e-5, c.name, "xtol") * 1e-3);
    nlopt_set_ftol_rel(opt.get(), 1e-15);
    nlopt_set_maxeval(opt.get(), static_cast<int>(maxIterArg(c.args, 4, 200 * x.size(), c.name)));
    return run(o, opt.get(), x);
}

// A single function value becomes a one-element list. A tuple must contain only functions;
// anything else is rejected.
std::vector<ConstantSP> functionList(const ConstantSP& v, const char* fn, const char* what) {
    std::vector<ConstantSP> out;
    if (v->getType() == DT_FUNCTIONDEF && v->isScalar()) {
        out.push_back(v);
    } else if (v->isVector() && v->getType() == DT_ANY) {
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(requireFunction(v->get(i), fn, what));
    } else {
        reject(fn, std::string(what) + " must be a function or a tuple of functions");
    }
    return out;
}

// fminSLSQP(func, X0, [eqcons], [ieqcons], [bounds], [acc=1e-6], [maxIter=100]):
// minimises with equality constraints c(x) = 0 and inequalities c(x) >= 0,
// each a function (or a tuple of functions) of x.
ConstantSP fminSLSQPFn(Call& c) {
    Objective o{c.heap, c.name, requireFunction(c[0], c.name, "func"), {}, 0};
    std::vector<double> x = startArg(c[1], c.name);
    o.n = static_cast<INDEX>(x.size());
    Optimizer opt(NLOPT_LD_SLSQP, x.size());
    // This is set before any constraint is registered, so constraint callbacks already share the
    // stop handle.
    o.opt = opt.get();
    std::vector<Constraint> constraints;
    std::vector<ConstantSP> eq = given(c.args, 2) ? functionList(c[2], c.name, "eqcons") : std::vector<ConstantSP>{};
    std::vector<ConstantSP> ieq = given(c.args, 3) ? functionList(c[3], c.name, "ieqcons") : std::vector<ConstantSP>{};
    // Reserving space first keeps every Constraint at a fixed address. NLopt keeps
    // &constraints.back() as callback data, and a reallocation during push_back would leave
    // earlier pointers dangling.
    constraints.reserve(eq.size() + ieq.size());
    double acc = optDouble(c.args, 5, 1e-6, c.name, "acc");
    for (const ConstantSP& f : eq) {
        constraints.push_back({&o, f, 1.0});
        // Constraints must hold within acc * 1e-2, that is 1e-8 with the default acc of 1e-6.
        nlopt_add_equality_constraint(opt.get(), &Constraint::call, &constraints.back(), acc * 1e-2);
    }
    for (const ConstantSP& f : ieq) {
        constraints.push_back({&o, f, -1.0});
        nlopt_add_inequality_constraint(opt.get(), &Constraint::call, &constraints.back(), acc * 1e-2);
    }
    if (given(c.args, 4)) {
        std::vector<double> lo, hi;
        boundsArg(c[4], o.n, c.name, lo, hi);
        // As in fminLBFGSB, X0 is clamped into the bounds before the run.
        for (size_t i = 0; i < x.size(); ++i) x[i] = std::min(std::max(x[i], lo[i]), hi[i]);
        nlopt_set_lower_bounds(opt.get(), lo.data());
        nlopt_set_upper_bounds(opt.get(), hi.data());
    }
    nlopt_set_ftol_rel(opt.get(), acc * 1e-4);
    nlopt_set_xtol_rel(opt.get(), acc * 1e-3);
    // maxIter is multiplied by 100 because NLopt counts function evaluations, not SQP iterations.
    nlopt_set_maxeval(opt.get(), static_cast<int>(100 * maxIterArg(c.args, 6, 100, c.name)));
    return run(o, opt.get(), x);
}

// brute(func, ranges, [Ns=20], [finish=true]): the best point of a grid of Ns
// points per range (low:high, ends included), polished by Nelder-Mead.
ConstantSP bruteFn(Call& c) {
    ConstantSP f = requireFunction(c[0], c.name, "func");
    if (!c[1]->isVector() || c[1]->getType() != DT_ANY || c[1]->size() == 0)
        c.fail("ranges must be a tuple of pairs low:high");
    // ranges is read like bounds but must have finite ends, because each end is a grid point.
    INDEX n = c[1]->size();
    std::vector<double> lo, hi;
    boundsArg(c[1], n, c.name, lo, hi);
    for (INDEX i = 0; i < n; ++i)
        if (!std::isfinite(lo[i]) || !std::isfinite(hi[i])) c.fail("each range must have finite ends");
    long long ns = optInteger(c.args, 2, 20, c.name, "Ns");
    if (ns < 2) c.fail("Ns must be at least 2");
    // The grid has Ns^n points and is refused above 1e7; for example, Ns = 20 allows 5 variables
    // (3.2e6 points) but not 6 (6.4e7).
    if (std::pow(static_cast<double>(ns), static_cast<double>(n)) > 1e7) c.fail("the grid would be too large");
    std::vector<long long> at(n, 0);
    std::vector<double> x(n), best;
    double bestF = INFINITY;
    for (;;) {
        // at[i] of Ns - 1 steps spans low to high with both ends included; for example, Ns = 3 on
        // 0:2 gives 0, 1, 2.
        for (INDEX i = 0; i < n; ++i) x[i] = lo[i] + (hi[i] - lo[i]) * at[i] / (ns - 1);
        double v = callScalar(c.heap, f, x.data(), n, c.name);
        // The first point is always taken, even if it is NaN or infinite. After that, only a
        // strictly lower value replaces it, so NaN never wins and the earliest of equal minima is
        // kept.
        if (v < bestF || best.empty()) bestF = v, best = x;
        // at works like an odometer: the last coordinate advances fastest, a wrap to 0 carries
        // into the coordinate before it, and a carry past the first coordinate means every point
        // has been visited.
        INDEX k = n - 1;
        while (k >= 0 && ++at[k] == ns) at[k--] = 0;
        if (k < 0) break;
    }
    // The Nelder-Mead polish runs from the grid's best point with no bounds set and at most 400n
    // evaluations. Its result replaces the grid point only if fopt is no worse.
    if (optBool(c.args, 3, true)) {
        Objective o{c.heap, c.name, f, {}, n};
        Optimizer opt(NLOPT_LN_NELDERMEAD, n);
        nlopt_set_xtol_rel(opt.get(), 1e-10);
        nlopt_set_ftol_rel(opt.get(), 1e-14);
        nlopt_set_maxeval(opt.get(), static_cast<int>(400 * n));
        std::vector<double> polished = best;
        ConstantSP r = run(o, opt.get(), polished);
        if (r->getMember(std::string("fopt"))->getDouble() <= bestF) best = polished;
    }
    return vectorValue(best);
}

// differentialEvolution(func, bounds, [maxIter=1000], [popSize=15], [tol=0.01],
// [mutation=0.5:1.0], [recombination=0.7], [seed=0], [polish=true]): the
// best1bin strategy with dithered mutation over a population of popSize times
// the dimension, stopping when the energies' spread falls below tol times
// their mean; the best point is then polished by bounded L-BFGS.
ConstantSP differentialEvolutionFn(Call& c) {
    ConstantSP f = requireFunction(c[0], c.name, "func");
    if (!c[1]->isMatrix() && !(c[1]->isVector() && c[1]->getType() == DT_ANY))
        c.fail("bounds must be a tuple of pairs low:high or a matrix of rows (low, high)");
    // A matrix gives one variable per row and a tuple one per element; boundsArg then checks the
    // shape.
    INDEX n = c[1]->isMatrix() ? c[1]->rows() : c[1]->size();
    if (n == 0) c.fail("bounds must not be empty");
    std::vector<double> lo, hi;
    boundsArg(c[1], n, c.name, lo, hi);
    for (INDEX i = 0; i < n; ++i)
        if (!std::isfinite(lo[i]) || !std::isfinite(hi[i])) c.fail("each bound must be finite");
    long long maxIter = maxIterArg(c.args, 2, 1000, c.name);
    long long popSize = optInteger(c.args, 3, 15, c.name, "popSize");
    if (popSize < 1) c.fail("popSize must be positive");
    double tol = optDouble(c.args, 4, 0.01, c.name, "tol");
    double mLo = 0.5, mHi = 1.0;
    if (given(c.args, 5)) {
        std::vector<double> m = readVector(c[5], c.name, "mutation");
        // A single number fixes the mutation scale, while a pair low:high makes it vary between
        // generations.
        if (m.size() == 1) mLo = mHi = m[0];
        else if (m.size() == 2) mLo = m[0], mHi = m[1];
        else c.fail("mutation must be a number or a pair low:high");
        if (!(mLo >= 0 && mHi <= 2 && mLo <= mHi)) c.fail("mutation must lie in [0, 2]");
    }
    double cr = optDouble(c.args, 6, 0.7, c.name, "recombination");
    if (!(cr >= 0 && cr <= 1)) c.fail("recombination must lie in [0, 1]");
    std::mt19937_64 g(static_cast<unsigned long long>(optInteger(c.args, 7, 0, c.name, "seed")));
    std::uniform_real_distribution<double> u(0, 1);
    // The population holds popSize * n members but never fewer than 5; mutation needs two distinct
    // partners besides the member itself.
    size_t np = std::max<size_t>(5, static_cast<size_t>(popSize * n));
    std::vector<std::vector<double>> pop(np, std::vector<double>(n));
    std::vector<double> energy(np);
    long long calls = 0;
    auto eval = [&](const std::vector<double>& x) {
        ++calls;
        double v = callScalar(c.heap, f, x.data(), n, c.name);
        // NaN energies become infinity so that the <= comparisons treat them as worst rather than
        // always false.
        return std::isnan(v) ? INFINITY : v;
    };
    for (size_t k = 0; k < np; ++k) {
        for (INDEX i = 0; i < n; ++i) pop[k][i] = lo[i] + u(g) * (hi[i] - lo[i]);
        energy[k] = eval(pop[k]);
    }
    size_t best = std::min_element(energy.begin(), energy.end()) - energy.begin();
    std::uniform_int_distribution<size_t> pick(0, np - 1);
    std::uniform_int_distribution<INDEX> dim(0, n - 1);
    bool converged = false;
    long long it = 0;
    std::vector<double> trial(n);
    // One mutation scale is drawn per generation (dither). The best index moves as soon as a
    // member improves on it, so later members of the same generation already mutate around the new
    // best.
    for (; it < maxIter && !converged; ++it) {
        double scale = mLo + u(g) * (mHi - mLo);
        for (size_t k = 0; k < np; ++k) {
            size_t r1, r2;
            do r1 = pick(g); while (r1 == k);
            do r2 = pick(g); while (r2 == k || r2 == r1);
            // At least one coordinate, forced, always takes the mutant value, so a trial never
            // equals its parent. Each other coordinate takes the mutant value with probability cr.
            INDEX forced = dim(g);
            for (INDEX i = 0; i < n; ++i) {
                double v = pop[k][i];
                if (i == forced || u(g) < cr) v = pop[best][i] + scale * (pop[r1][i] - pop[r2][i]);
                // Points pushed outside the bounds are drawn again inside them.
                if (v < lo[i] || v > hi[i]) v = lo[i] + u(g) * (hi[i] - lo[i]);
                trial[i] = v;
            }
            double e = eval(trial);
            // A trial replaces its parent when it is no worse, so ties move the population.
            if (e <= energy[k]) {
                pop[k] = trial, energy[k] = e;
                if (e <= energy[best]) best = k;
            }
        }
        double mean = 0, sq = 0;
        for (double e : energy) mean += e;
        mean /= np;
        for (double e : energy) sq += (e - mean) * (e - mean);
        // Convergence needs a finite mean, so a single infinite energy prevents it. For example,
        // energies with mean 10 and standard deviation 0.08 converge at tol 0.01, since 0.08 <=
        // 0.1.
        converged = std::isfinite(mean) && std::sqrt(sq / np) <= tol * std::fabs(mean);
    }
    std::vector<double> x = pop[best];
    double fx = energy[best];
    // The polish runs L-BFGS inside the bounds with at most 1000 evaluations. Its evaluations,
    // including those spent on finite-difference gradients, are added to fcalls, and its result
    // replaces the population's best only if it is no worse.
    if (optBool(c.args, 8, true)) {
        Objective o{c.heap, c.name, f, {}, n};
        Optimizer opt(NLOPT_LD_LBFGS, n);
        nlopt_set_lower_bounds(opt.get(), lo.data());
        nlopt_set_upper_bounds(opt.get(), hi.data());
        nlopt_set_ftol_rel(opt.get(), 1e-15);
        nlopt_set_xtol_rel(opt.get(), 1e-12);
        nlopt_set_maxeval(opt.get(), 1000);
        std::vector<double> polished = x;
        ConstantSP r = run(o, opt.get(), polished);
        calls += o.calls;
        double pf = r->getMember(std::string("fopt"))->getDouble();
        if (pf <= fx) x = polished, fx = pf;
    }
    Results r;
    // iterations counts the generations actually run, at most maxIter.
    r.set("xopt", vectorValue(x)).set("fopt", fx).set("fcalls", longScalar(calls)).set("iterations", longScalar(it));
    r.set("converged", boolScalar(converged));
    return r.value();
}

// brentq(f, a, b, [xtol=2e-12], [rtol=4 * eps], [maxIter=100]): a root of f in
// [a, b], where f(a) and f(b) differ in sign.
ConstantSP brentqFn(Call& c) {
    ConstantSP f = requireFunction(c[0], c.name, "f");
    double lo = readDouble(c[1], c.name, "a"), hi = readDouble(c[2], c.name, "b");
    double xtol = optDouble(c.args, 3, 2e-12, c.name, "xtol");
    double rtol = optDouble(c.args, 4, 4 * std::numeric_limits<double>::epsilon(), c.name, "rtol");
    std::uintmax_t iters = static_cast<std::uintmax_t>(maxIterArg(c.args, 5, 100, c.name));
    // Each evaluation calls f with one DOUBLE scalar, and a null or non-numeric answer is
    // rejected.
    auto eval = [&](double x) {
        Args args{doubleScalar(x)};
        ConstantSP r = callFunction(c.heap, f, args);
        if (r.isNull() || !r->isScalar() || !isNumeric(r) || r->isNull())
            c.fail("f must return a numeric scalar");
        return r->getDouble();
    };
    double flo = eval(lo), fhi = eval(hi);
    // An exact zero at either end is answered at once, before the sign test, which would otherwise
    // need strictly different signs.
    if (flo == 0) return doubleScalar(lo);
    if (fhi == 0) return doubleScalar(hi);
    if ((flo > 0) == (fhi > 0)) c.fail("f(a) and f(b) must have different signs");
    // Bracketing stops when the ends are within xtol + rtol * min(|p|, |q|); for example, near x =
    // 1 the defaults allow about 2e-12.
    auto tol = [&](double p, double q) { return std::fabs(p - q) <= xtol + rtol * std::min(std::fabs(p), std::fabs(q)); };
    // toms748_solve needs the lower end first, so a and b are ordered and their function values
    // are swapped to match. iters caps the iterations.
    auto r = boost::math::tools::toms748_solve(eval, std::min(lo, hi), std::max(lo, hi), lo < hi ? flo : fhi,
                                               lo < hi ? fhi : flo, tol, iters);
    // The answer is the midpoint of the final bracket.
    return doubleScalar(r.first + (r.second - r.first) / 2);
}

}  // namespace

// Each entry's two numbers are the required and total argument counts of its usage string; for
// example, brentq takes f, a and b plus three optional arguments.
const Family optimisation{{
    fn<"fmin", &fminFn>(2, 5, Kind::Table, "fmin(func, X0, [xtol=1e-4], [ftol=1e-4], [maxFun])"),
    fn<"fminBFGS", &fminBFGSFn>(2, 5, Kind::Table, "fminBFGS(func, X0, [fprime], [gtol=1e-5], [maxIter])"),
    fn<"fminLBFGSB", &fminLBFGSBFn>(2, 7, Kind::Table,
                                    "fminLBFGSB(func, X0, [fprime], [bounds], [m=10], [factr=1e7], [maxIter=15000])"),
    fn<"fminNCG", &fminNCGFn>(2, 5, Kind::Table, "fminNCG(func, X0, [fprime], [xtol=1e-5], [maxIter])"),
    fn<"fminSLSQP", &fminSLSQPFn>(2, 7, Kind::Table,
                                  "fminSLSQP(func, X0, [eqcons], [ieqcons], [bounds], [acc=1e-6], [maxIter=100])"),
    fn<"brute", &bruteFn>(2, 4, Kind::Scalar, "brute(func, ranges, [Ns=20], [finish=true])"),
    fn<"differentialEvolution", &differentialEvolutionFn>(
        2, 9, Kind::Table,
        "differentialEvolution(func, bounds, [maxIter=1000], [popSize=15], [tol=0.01], [mutation=0.5:1.0], "
        "[recombination=0.7], [seed=0], [polish=true])"),
    fn<"brentq", &brentqFn>(3, 6, Kind::Scalar, "brentq(f, a, b, [xtol=2e-12], [rtol], [maxIter=100])"),
}};

}  // namespace qrn::builtin
