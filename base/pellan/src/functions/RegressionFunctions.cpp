// Least squares and rank correlations: ols, polyFit / polyPredict, spearmanr
// and kendall. Rows with a null in any variable are left out.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Columns of a regressor argument: a vector, or a table, matrix or tuple of columns.
std::vector<ConstantSP> regressors(const ConstantSP& x) {
    std::vector<ConstantSP> cols;
    // Tables and matrices give one regressor per column, a tuple (a DT_ANY vector) one per
    // element, and anything else is taken as a single regressor column.
    if (x->isTable() || x->isMatrix()) {
        for (INDEX c = 0; c < x->columns(); ++c) cols.push_back(x->getColumn(c));
    } else if (x->isVector() && x->getType() == DT_ANY) {
        for (INDEX c = 0; c < x->size(); ++c) cols.push_back(x->get(c));
    } else {
        cols.push_back(x);
    }
    return cols;
}

// Solves the symmetric system a x = b by Gaussian elimination with partial
// pivoting; false when it is singular.
bool solve(std::vector<std::vector<double>> a, std::vector<double> b, std::vector<double>& x) {
    // a and b are taken by value, so elimination works on copies and the caller's X'X and X'y stay
    // as they were; n is the order of the square system.
    size_t n = b.size();
    for (size_t c = 0; c < n; ++c) {
        // Partial pivoting: the row at or below c with the largest magnitude in column c becomes
        // the pivot row, which keeps the multipliers f at most 1 in size.
        size_t p = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
        // A pivot below 1e-12 in magnitude counts as singular; exactly collinear regressors leave
        // a zero here once elimination has run.
        if (std::fabs(a[p][c]) < 1e-12) return false;
        // Rows of a and entries of b are swapped together so the system stays the same one.
        std::swap(a[p], a[c]);
        std::swap(b[p], b[c]);
        for (size_t r = c + 1; r < n; ++r) {
            double f = a[r][c] / a[c][c];
            // k starts at c because entries left of column c are already zero in both rows.
            for (size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    x.assign(n, 0);
    // Back substitution from the last row up; the `c-- > 0` form visits n-1 down to 0 without an
    // unsigned counter wrapping.
    for (size_t c = n; c-- > 0;) {
        double s = b[c];
        for (size_t k = c + 1; k < n; ++k) s -= a[c][k] * x[k];
        x[c] = s / a[c][c];
    }
    return true;
}

// Least-squares coefficients of y on the design columns (normal equations).
VectorSP leastSquares(const Doubles& y, const std::vector<std::vector<double>>& design, const char* fn) {
    // p is the number of coefficients; each design column must have y's length, which both callers
    // ensure before calling.
    size_t p = design.size();
    std::vector<std::vector<double>> xtx(p, std::vector<double>(p, 0));
    std::vector<double> xty(p, 0);
    INDEX n = y.size();
    size_t used = 0;
    // Rows are used listwise: a null in y or in any design column drops the whole row from both
    // X'X and X'y.
    for (INDEX i = 0; i < n; ++i) {
        bool ok = !isNullDouble(y[i]);
        for (size_t c = 0; ok && c < p; ++c) ok = !isNullDouble(design[c][i]);
        if (!ok) continue;
        ++used;
        for (size_t r = 0; r < p; ++r) {
            xty[r] += design[r][i] * y[i];
            // X'X is filled in full rather than as one triangle, because solve reads the whole
            // matrix.
            for (size_t c = 0; c < p; ++c) xtx[r][c] += design[r][i] * design[c][i];
        }
    }
    std::vector<double> beta;
    // Fewer complete rows than coefficients and a singular X'X fail with the same message.
    if (used < p || !solve(xtx, xty, beta)) fail(fn, "The regressors are singular or there are too few rows");
    double* out;
    VectorSP r = newDoubles(static_cast<INDEX>(p), out);
    std::copy(beta.begin(), beta.end(), out);
    return r;
}

// ols(Y, X, [intercept=true]): coefficients, the intercept first.
ConstantSP olsFn(Call& call) {
    requireNumeric(call[0], call.name, "Y");
    Doubles y(call[0], call.name);
    // The intercept is on unless a third argument is given and is false.
    bool intercept = call.size() < 3 || call[2]->getBool();
    std::vector<std::vector<double>> design;
    // The column of ones goes first, so coefficient 0 is the intercept: ols(Y, X) with one
    // regressor returns [a, b] for Y ≈ a + b·X.
    if (intercept) design.emplace_back(y.size(), 1.0);
    for (const ConstantSP& c : regressors(call[1])) {
        requireNumeric(c, call.name, "X");
        Doubles d(c, call.name);
        if (d.size() != y.size()) call.fail("X and Y must have the same number of rows");
        // The regressor's values are copied into the design as a plain double column.
        design.emplace_back(d.data(), d.data() + d.size());
    }
    return leastSquares(y, design, call.name);
}

// polyFit(X, Y, degree): coefficients from the constant term up.
ConstantSP polyFitFn(Call& c) {
    requireNumeric(c[0], c.name, "X");
    requireNumeric(c[1], c.name, "Y");
    Doubles x(c[0], c.name), y(c[1], c.name);
    if (x.size() != y.size()) c.fail("X and Y must have the same length");
    long long degree = requireInteger(c[2], c.name, "degree");
    // Degree k gives k + 1 design columns, x^0 to x^k; degree 2 fits c0 + c1·x + c2·x².
    if (degree < 0 || degree > 20) c.fail("degree must be 0 to 20");
    std::vector<std::vector<double>> design;
    for (long long k = 0; k <= degree; ++k) {
        std::vector<double> col(x.size());
        // A null x stays null in every power column, so leastSquares drops that row; pow(x, 0)
        // gives 1 for the constant column.
        for (INDEX i = 0; i < x.size(); ++i) col[i] = isNullDouble(x[i]) ? DOUBLE_NULL : std::pow(x[i], static_cast<double>(k));
        design.push_back(std::move(col));
    }
    return leastSquares(y, design, c.name);
}

// polyPredict(coefficients, X): the polynomial at each x (Horner).
ConstantSP polyPredictFn(Call& call) {
    requireNumeric(call[0], call.name, "The coefficients");
    Doubles c(call[0], call.name);
    requireNumeric(call[1], call.name, "X");
    Doubles x(call[1], call.name);
    // Horner from the highest coefficient down: coefficients [1, 2, 3] at v = 2 give s = 3, then
    // 3·2 + 2 = 8, then 8·2 + 1 = 17, which is 1 + 2·2 + 3·4. A null x maps to null, and an empty
    // coefficient vector gives 0.
    auto at = [&](double v) {
        if (isNullDouble(v)) return DOUBLE_NULL;
        double s = 0;
        for (INDEX k = c.size(); k-- > 0;) s = s * v + c[k];
        return s;
    };
    // A scalar X gives a scalar rather than a vector of one.
    if (call[1]->isScalar()) return doubleScalar(at(x[0]));
    double* out;
    VectorSP r = newDoubles(x.size(), out);
    for (INDEX i = 0; i < x.size(); ++i) out[i] = at(x[i]);
    markDoubleNulls(r, out, x.size());
    return r;
}

// The pairs present in both vectors.
void presentPairs(Args& a, const char* fn, std::vector<double>& xs, std::vector<double>& ys) {
    // Pairwise deletion: a pair is kept only when both values are present, and both pushes happen
    // together so xs and ys stay aligned.
    requireNumeric(a[0], fn, "X");
    requireNumeric(a[1], fn, "Y");
    Doubles x(a[0], fn), y(a[1], fn);
    if (x.size() != y.size()) fail(fn, "X and Y must have the same length");
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i]) && !isNullDouble(y[i])) xs.push_back(x[i]), ys.push_back(y[i]);
}

// Ranks from 1, ties sharing their average rank.
std::vector<double> averageRanks(const std::vector<double>& v) {
    std::vector<size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    // Positions sorted by value; the sort need not be stable because tied positions all get the
    // same rank.
    std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
    std::vector<double> r(v.size());
    for (size_t i = 0; i < idx.size();) {
        size_t j = i;
        while (j + 1 < idx.size() && v[idx[j + 1]] == v[idx[i]]) ++j;
        // Sorted positions i..j hold ranks i+1..j+1, whose mean is (i + j)/2 + 1; for [10, 20, 20,
        // 30] the two 20s at positions 1 and 2 both get 2.5.
        double rank = (i + j) / 2.0 + 1;
        for (size_t k = i; k <= j; ++k) r[idx[k]] = rank;
        i = j + 1;
    }
    return r;
}

// Pearson correlation, NaN with fewer than two points or when either side has zero variance.
double pearson(const std::vector<double>& x, const std::vector<double>& y) {
    size_t n = x.size();
    if (n < 2) return NAN;
    double mx = std::accumulate(x.begin(), x.end(), 0.0) / n, my = std::accumulate(y.begin(), y.end(), 0.0) / n;
    double sxy = 0, sxx = 0, syy = 0;
    for (size_t i = 0; i < n; ++i) {
        sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx), syy += (y[i] - my) * (y[i] - my);
    }
    return sxx > 0 && syy > 0 ? sxy / std::sqrt(sxx * syy) : NAN;
}

ConstantSP spearmanrFn(Call& c) {
    std::vector<double> x, y;
    presentPairs(c.args, c.name, x, y);
    // Spearman's rho is Pearson's r of the two average-rank vectors.
    return doubleScalar(pearson(averageRanks(x), averageRanks(y)));
}

// kendall: tau-b, ties corrected.
ConstantSP kendallFn(Call& c) {
    std::vector<double> x, y;
    presentPairs(c.args, c.name, x, y);
    size_t n = x.size();
    double concordant = 0, discordant = 0, tiesX = 0, tiesY = 0;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            double dx = x[i] - x[j], dy = y[i] - y[j];
            // A pair tied on both sides counts nowhere; a tie on one side only adds to that side's
            // tie count.
            if (dx == 0 && dy == 0) continue;
            if (dx == 0) ++tiesX;
            else if (dy == 0) ++tiesY;
            else if ((dx > 0) == (dy > 0)) ++concordant;
            else ++discordant;
        }
    // Tau-b denominator sqrt((C + D + Tx)(C + D + Ty)); for x = [1, 2, 3], y = [1, 3, 2] the pairs
    // give C = 2, D = 1 and no ties, so tau = 1/3.
    double d = std::sqrt((concordant + discordant + tiesX) * (concordant + discordant + tiesY));
    // d is zero with fewer than two pairs or when every pair ties on one side, and the result is
    // then null.
    return d == 0 ? doubleNull() : doubleScalar((concordant - discordant) / d);
}

}  // namespace

// Each entry gives the name, the handler, the range of argument counts, the kind and the usage
// text.
const Family regressionFunctions{{
    fn<"ols", &olsFn>(2, 3, Kind::Scalar, "ols(Y, X, [intercept=true])"),
    fn<"polyFit", &polyFitFn>(3, 3, Kind::Scalar, "polyFit(X, Y, degree)"),
    fn<"polyPredict", &polyPredictFn>(2, 2, Kind::Scalar, "polyPredict(coefficients, X)"),
    fn<"spearmanr", &spearmanrFn>(2, 2, Kind::Aggregate, "spearmanr(X, Y)"),
    fn<"kendall", &kendallFn>(2, 2, Kind::Aggregate, "kendall(X, Y)"),
}};

}  // namespace qrn::builtin
