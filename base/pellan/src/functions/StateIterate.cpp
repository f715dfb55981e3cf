// Series whose each result depends on the results before it (iterations with
// a state), the neighbouring states of a run, and filtering by a condition.
//
// Iterated results are DOUBLE; a function given by the caller answers one
// number per call, and its errors stop the iteration with its own message.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Executors.h"
#include "FunctionSupport.h"
#include "ScriptInterpreter.h"
#include "Util.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

ConstantSP builtin(Heap* heap, const char* name, Args args) {
    return script::FunctionRegistry::global().find(name)->def->call(heap, args);
}

void requireFunction(Call& c, size_t i, const char* what) {
    if (c[i].isNull() || c[i]->getType() != DT_FUNCTIONDEF) c.fail(std::string(what) + " must be a function");
}

// The number a caller's function answered: a scalar, or the last element of a vector.
double answer(Call& c, const ConstantSP& r, const char* what) {
    if (r.isNull()) return DOUBLE_NULL;
    ConstantSP v = r;
    if (r->isVector()) {
        if (r->size() == 0) return DOUBLE_NULL;
        v = r->get(r->size() - 1);
    }
    if (!v->isScalar() || !isNumeric(v)) c.fail(std::string(what) + " must answer a number");
    if (v->isNull()) return DOUBLE_NULL;
    double d = v->getDouble();
    return std::isfinite(d) ? d : DOUBLE_NULL;
}

// A DOUBLE vector holding results[from, to).
ConstantSP history(const std::vector<double>& results, INDEX from, INDEX to) {
    double* out;
    VectorSP v = newDoubles(to - from, out);
    std::copy(results.begin() + from, results.begin() + to, out);
    markDoubleNulls(v, out, to - from);
    return v;
}

ConstantSP resultVector(const std::vector<double>& y) { return history(y, 0, static_cast<INDEX>(y.size())); }

// A scalar repeated, or a vector of length n, read as doubles.
std::vector<double> perRow(Call& c, const ConstantSP& v, INDEX n, const char* what) {
    requireNumeric(v, c.name, what);
    if (!v->isScalar() && v->size() != n) c.fail(std::string(what) + " must be a scalar or a vector of the input's length");
    Doubles d(v, c.name);
    std::vector<double> out(n);
    for (INDEX i = 0; i < n; ++i) out[i] = d[v->isScalar() ? 0 : i];
    return out;
}

// iterate(init, coeffs, input): y[i] = input[i] + coeffs[0] * y[i-1] + ... +
// coeffs[k-1] * y[i-k]; init holds the k results before the first (oldest
// first; a scalar fills them all). A null input gives a null result, which
// later steps read as 0.
ConstantSP iterateFn(Call& c) {
    requireNumeric(c[1], c.name, "coeffs");
    Doubles coeffs(c[1], c.name);
    INDEX k = coeffs.size();
    if (k == 0) c.fail("coeffs must not be empty");
    for (INDEX j = 0; j < k; ++j)
        if (isNullDouble(coeffs[j])) c.fail("coeffs must not hold nulls");
    requireSeries(c[2], c.name);
    requireNumeric(c[2], c.name, "input");
    Doubles input(c[2], c.name);
    requireNumeric(c[0], c.name, "init");
    if (!c[0]->isScalar() && c[0]->size() != k) c.fail("init must be a scalar or hold one value per coefficient");
    Doubles init(c[0], c.name);
    INDEX n = input.size();
    std::vector<double> y(k + n);
    for (INDEX j = 0; j < k; ++j) y[j] = init[c[0]->isScalar() ? 0 : j];
    for (INDEX i = 0; i < n; ++i) {
        if (isNullDouble(input[i])) {
            y[k + i] = DOUBLE_NULL;
            continue;
        }
        double s = input[i];
        for (INDEX j = 0; j < k; ++j) {
            double prev = y[k + i - 1 - j];
            if (!isNullDouble(prev)) s += coeffs[j] * prev;
        }
        y[k + i] = std::isfinite(s) ? s : DOUBLE_NULL;
    }
    return history(y, k, k + n);
}

// conditionalIterate(cond, trueValue, falseIterFunc): where cond holds,
// trueValue; elsewhere falseIterFunc applied to the results so far (its last
// value when it answers a vector; null at the first row).
ConstantSP conditionalIterateFn(Call& c) {
    requireSeries(c[0], c.name);
    if (c[0]->getCategory() != LOGICAL) c.fail("cond must be a boolean vector");
    requireFunction(c, 2, "falseIterFunc");
    INDEX n = c[0]->size();
    std::vector<double> tv = perRow(c, c[1], n, "trueValue");
    std::vector<double> y(n);
    for (INDEX i = 0; i < n; ++i) {
        if (!c[0]->isNull(i) && c[0]->getBool(i)) {
            y[i] = tv[i];
        } else if (i == 0) {
            y[i] = DOUBLE_NULL;
        } else {
            Args args{history(y, 0, i)};
            y[i] = answer(c, callFunction(c.heap, c[2], args), "falseIterFunc");
        }
    }
    return resultVector(y);
}

// stateIterate(X, initial, initialWindow, iterateFunc, combineCoeff): the
// first initialWindow results are initial's; after them
// y[i] = combineCoeff[0] * X[i] + combineCoeff[1] * iterateFunc(last initialWindow results).
ConstantSP stateIterateFn(Call& c) {
    requireSeries(c[0], c.name);
    INDEX n = c[0]->size();
    std::vector<double> x = perRow(c, c[0], n, "X");
    std::vector<double> init = perRow(c, c[1], n, "initial");
    long long w = requireInteger(c[2], c.name, "initialWindow");
    if (w <= 0) c.fail("initialWindow must be a positive integer");
    requireFunction(c, 3, "iterateFunc");
    requireNumeric(c[4], c.name, "combineCoeff");
    if (!c[4]->isVector() || c[4]->size() != 2) c.fail("combineCoeff must hold two numbers");
    Doubles coeff(c[4], c.name);
    INDEX win = static_cast<INDEX>(w);
    std::vector<double> y(n);
    for (INDEX i = 0; i < n; ++i) {
        if (i < win) {
            y[i] = init[i];
            continue;
        }
        Args args{history(y, i - win, i)};
        double f = answer(c, callFunction(c.heap, c[3], args), "iterateFunc");
        double v = coeff[0] * x[i] + coeff[1] * f;
        y[i] = isNullDouble(x[i]) || isNullDouble(f) || !std::isfinite(v) ? DOUBLE_NULL : v;
    }
    return resultVector(y);
}

// X as columns: one vector, or a tuple of vectors of one length.
std::vector<ConstantSP> columnsOf(Call& c, const ConstantSP& x, INDEX n) {
    std::vector<ConstantSP> cols;
    if (x->isVector() && x->getType() == DT_ANY) {
        for (INDEX i = 0; i < x->size(); ++i) cols.push_back(x->get(i));
    } else {
        cols.push_back(x);
    }
    // an empty tuple has no column to take the length from; the first column sets it otherwise
    if (cols.empty()) c.fail("X must be a vector or a tuple of vectors of one length");
    if (n < 0 && !cols[0].isNull() && cols[0]->isVector()) n = cols[0]->size();
    for (const ConstantSP& col : cols)
        if (col.isNull() || !col->isVector() || col->size() != n)
            c.fail("X must be a vector or a tuple of vectors of one length");
    return cols;
}

Args rowArgs(const ConstantSP& state, const std::vector<ConstantSP>& cols, INDEX i) {
    Args args{state};
    for (const ConstantSP& col : cols) args.push_back(col->get(i));
    return args;
}

// genericStateIterate(X, initial, window, func): with window 0,
// y[i] = func(y[i-1], X[i]...) and y[-1] = initial; with a window w, the
// first w results are initial's and y[i] = func(y[i-w..i-1], X[i]...).
ConstantSP genericStateIterateFn(Call& c) {
    std::vector<ConstantSP> cols = columnsOf(c, c[0], -1);
    INDEX n = cols[0]->size();
    long long w = requireInteger(c[2], c.name, "window");
    if (w < 0) c.fail("window must be a non-negative integer");
    requireFunction(c, 3, "func");
    std::vector<double> y(n);
    if (w == 0) {
        if (!c[1]->isScalar()) c.fail("initial must be a scalar when window is 0");
        ConstantSP state = c[1];
        for (INDEX i = 0; i < n; ++i) {
            Args args = rowArgs(state, cols, i);
            y[i] = answer(c, callFunction(c.heap, c[3], args), "func");
            state = isNullDouble(y[i]) ? doubleNull() : doubleScalar(y[i]);
        }
        return resultVector(y);
    }
    std::vector<double> init = perRow(c, c[1], n, "initial");
    INDEX win = static_cast<INDEX>(std::min<long long>(w, n));  // a window past the input holds all of it
    for (INDEX i = 0; i < n; ++i) {
        if (i < win) {
            y[i] = init[i];
            continue;
        }
        Args args = rowArgs(history(y, i - win, i), cols, i);
        y[i] = answer(c, callFunction(c.heap, c[3], args), "func");
    }
    return resultVector(y);
}

// genericTStateIterate(T, X, initial, window, func): y[i] = func(results of
// the earlier rows whose time lies in (T[i] - window, T[i]], X[i]...); a row
// with no such earlier row takes initial.
ConstantSP genericTStateIterateFn(Call& c) {
    if (c[0].isNull() || !c[0]->isVector()) c.fail("T must be a vector");
    INDEX n = c[0]->size();
    std::vector<ConstantSP> cols = columnsOf(c, c[1], n);
    std::vector<double> init = perRow(c, c[2], n, "initial");
    std::vector<INDEX> start = timeWindowStarts(c[0], c[3], c.name);
    requireFunction(c, 4, "func");
    std::vector<double> y(n);
    for (INDEX i = 0; i < n; ++i) {
        if (start[i] >= i) {
            y[i] = init[i];
            continue;
        }
        Args args = rowArgs(history(y, start[i], i), cols, i);
        y[i] = answer(c, callFunction(c.heap, c[4], args), "func");
    }
    return resultVector(y);
}

// prevState / nextState(X): for each element, the value of the run of equal
// values before (after) its own run; nulls are skipped and answer null.
template <bool PREV>
ConstantSP neighbourState(Call& c) {
    requireSeries(c[0], c.name);
    const ConstantSP& x = c[0];
    auto* v = static_cast<Vector*>(x.get());
    INDEX n = x->size();
    std::vector<INDEX> pos(n, -1);
    INDEX cur = -1, before = -1;  // a position of the current run and of the one before it
    for (INDEX s = 0; s < n; ++s) {
        INDEX i = PREV ? s : n - 1 - s;
        if (x->isNull(i)) continue;
        if (cur >= 0 && v->compare(cur, i) != 0) before = cur;
        cur = i;
        pos[i] = before;
    }
    return gatherPositions(x, pos);
}

// conditionalFilter(X, condition, filterMap): X where filterMap (a dictionary
// from condition values to the X values they allow) allows it, else null.
ConstantSP conditionalFilterFn(Call& c) {
    requireSeries(c[0], c.name);
    requireSeries(c[1], c.name);
    INDEX n = c[0]->size();
    if (c[1]->size() != n) c.fail("X and condition must have the same length");
    if (c[2].isNull() || c[2]->getForm() != DF_DICTIONARY) c.fail("filterMap must be a dictionary");
    std::vector<INDEX> group, first;
    INDEX groups = groupNumbers(c[1], group, first);
    std::vector<std::vector<INDEX>> rows(groups);
    for (INDEX i = 0; i < n; ++i) rows[group[i]].push_back(i);
    std::vector<INDEX> keep(n, -1);
    for (INDEX g = 0; g < groups; ++g) {
        if (c[1]->isNull(first[g])) continue;
        ConstantSP allowed = c[2]->getMember(c[1]->get(first[g]));
        if (allowed.isNull() || allowed->isNull()) continue;
        ConstantSP xs = gatherPositions(c[0], rows[g]);
        ConstantSP hit = builtin(c.heap, "in", {xs, allowed});
        for (size_t k = 0; k < rows[g].size(); ++k)
            if (!xs->isNull(k) && hit->getBool(k)) keep[rows[g][k]] = rows[g][k];
    }
    return gatherPositions(c[0], keep);
}

const Family stateIterate{{
    fn<"iterate", &iterateFn>(3, 3, Kind::Series, "iterate(init, coeffs, input)"),
    fn<"conditionalIterate", &conditionalIterateFn>(3, 3, Kind::Series,
                                                     "conditionalIterate(cond, trueValue, falseIterFunc)"),
    fn<"stateIterate", &stateIterateFn>(5, 5, Kind::Series,
                                         "stateIterate(X, initial, initialWindow, iterateFunc, combineCoeff)"),
    fn<"genericStateIterate", &genericStateIterateFn>(4, 4, Kind::Series,
                                                       "genericStateIterate(X, initial, window, func)"),
    fn<"genericTStateIterate", &genericTStateIterateFn>(5, 5, Kind::Series,
                                                         "genericTStateIterate(T, X, initial, window, func)"),
    fn<"prevState", &neighbourState<true>>(1, 1, Kind::Series, "prevState(X)"),
    fn<"nextState", &neighbourState<false>>(1, 1, Kind::Series, "nextState(X)"),
    fn<"conditionalFilter", &conditionalFilterFn>(3, 3, Kind::Scalar, "conditionalFilter(X, condition, filterMap)"),
}};

}  // namespace

}  // namespace qrn::builtin
