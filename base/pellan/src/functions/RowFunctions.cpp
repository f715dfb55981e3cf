// Row-wise statistics: each argument is a column (a vector, or a scalar
// repeated), or one table or matrix gives its columns; the statistic runs
// over the values present in each row.
#include <algorithm>
#include <cmath>

#include "Executors.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

using Present = std::vector<double>;

// Adds the values left to right in one pass, so an empty row gives 0. Sum, Avg and the moments
// below all use it, which gives them the same order of additions.
double sumOf(const Present& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}
// Returns the k-th central moment over n, not n - 1: it finds the mean m first, then averages (x -
// m)^k. For {1, 2, 3}, m = 2 and k = 2 gives (1 + 0 + 1) / 3 = 0.667. An empty v gives NaN from 0
// / 0.
double moment(const Present& v, int k) {
    double m = sumOf(v) / v.size(), s = 0;
    for (double x : v) s += std::pow(x - m, k);
    return s / v.size();
}

// Sum, Sum2, Avg, Max, Min and Prod also fold (FoldsRows) in the same order
// as their operator(), so both give the same bits.
struct Sum {
    // The fold's seed, set to the identity of step: 0 for addition.
    static constexpr double start = 0;
    // The bool marks the row's first present value. Addition ignores it because adding x to the
    // seed 0 already yields x.
    double step(double acc, double x, bool) const { return acc + x; }
    // The second argument is the count of values present; of these folds only Avg uses it.
    double finish(double acc, double) const { return acc; }
    double operator()(const Present& v) const { return sumOf(v); }
    // Adds in unsigned long long so that overflow wraps modulo 2^64 rather than being undefined
    // signed overflow, then casts back. For example, LLONG_MAX + 1 comes back as LLONG_MIN.
    long long exact(const std::vector<long long>& v) const {
        unsigned long long s = 0;  // wraps like the running integer sums
        for (long long x : v) s += static_cast<unsigned long long>(x);
        return static_cast<long long>(s);
    }
};
struct Sum2 {
    static constexpr double start = 0;
    // Squares each value before adding it, the same order of operations as operator(), so both
    // paths round alike.
    double step(double acc, double x, bool) const { return acc + x * x; }
    double finish(double acc, double) const { return acc; }
    double operator()(const Present& v) const {
        double s = 0;
        for (double x : v) s += x * x;
        return s;
    }
};
struct Avg {
    static constexpr double start = 0;
    double step(double acc, double x, bool) const { return acc + x; }
    // Divides the running sum by the count once at the end, like operator()'s sumOf / size.
    double finish(double acc, double count) const { return acc / count; }
    double operator()(const Present& v) const { return sumOf(v) / v.size(); }
};
struct Max {
    // The seed 0 never reaches the result, because step replaces acc with the row's first value.
    // So {-3, -5} gives -3, not 0.
    static constexpr double start = 0;
    // The bitwise | evaluates both operands. On a tie, acc < x is false and the earlier value
    // stays.
    double step(double acc, double x, bool first) const { return first | (acc < x) ? x : acc; }
    double finish(double acc, double) const { return acc; }
    // max_element is only dereferenced safely on a non-empty v.
    double operator()(const Present& v) const { return *std::max_element(v.begin(), v.end()); }
    // Compares the integers directly, so values beyond 2^53 keep all their bits instead of
    // rounding through double.
    long long exact(const std::vector<long long>& v) const { return *std::max_element(v.begin(), v.end()); }
};
struct Min {
    static constexpr double start = 0;
    // Mirrors Max with the comparison reversed; the first value overwrites the seed 0.
    double step(double acc, double x, bool first) const { return first | (x < acc) ? x : acc; }
    double finish(double acc, double) const { return acc; }
    double operator()(const Present& v) const { return *std::min_element(v.begin(), v.end()); }
    long long exact(const std::vector<long long>& v) const { return *std::min_element(v.begin(), v.end()); }
};
struct Prod {
    // Seeds the product with 1, the multiplicative identity.
    static constexpr double start = 1;
    double step(double acc, double x, bool) const { return acc * x; }
    double finish(double acc, double) const { return acc; }
    double operator()(const Present& v) const {
        double p = 1;
        for (double x : v) p *= x;
        return p;
    }
};
struct Var {
    // Turns the population moment into the sample variance by multiplying by n / (n - 1). For {1,
    // 2, 3}: 0.667 * 3 / 2 = 1. A row with fewer than two values gives NaN.
    double operator()(const Present& v) const { return v.size() < 2 ? NAN : moment(v, 2) * v.size() / (v.size() - 1); }
};
// Returns the second moment as it is, so a single value gives 0 rather than NaN.
struct Varp { double operator()(const Present& v) const { return moment(v, 2); } };
// Repeats Var's guard so that one value gives NaN; otherwise it takes the square root of the
// sample variance.
struct Std { double operator()(const Present& v) const { return v.size() < 2 ? NAN : std::sqrt(Var()(v)); } };
// Returns the square root of the population variance; one value gives 0.
struct Stdp { double operator()(const Present& v) const { return std::sqrt(moment(v, 2)); } };
struct Skew {
    double operator()(const Present& v) const {
        // When all values in the row are equal, m2 is 0, and the guard returns NaN instead of
        // dividing by zero.
        double m2 = moment(v, 2);
        return m2 == 0 ? NAN : moment(v, 3) / std::pow(m2, 1.5);
    }
};
struct Kurtosis {
    double operator()(const Present& v) const {
        double m2 = moment(v, 2);
        // Divides the fourth moment by m2 squared without subtracting 3. For {1, 2, 3}: m4 = 0.667
        // and m2^2 = 0.444, so the result is 1.5.
        return m2 == 0 ? NAN : moment(v, 4) / (m2 * m2);
    }
};

// Creates one instantiation per statistic; the registration table takes &byRow<Op> and hands
// rowWise the call's arguments and name.
template <class Op>
ConstantSP byRow(Call& c) { return rowWise<Op>(c.args, c.name); }

// rowCount: the values present per row (INT).
ConstantSP rowCountFn(Call& c) {
    // RowColumns splits the arguments into columns; r.at(k, i) reads column k at row i as a
    // double, with nulls tested by isNullDouble.
    RowColumns r(c.args, c.name);
    VectorSP v = Util::createVector(DT_INT, r.n);
    int* out = static_cast<int*>(v->getDataArray());
    for (INDEX i = 0; i < r.n; ++i) {
        int present = 0;
        // Adds the bool result directly, counting only the non-null cells.
        for (size_t k = 0; k < r.cols.size(); ++k) present += !isNullDouble(r.at(k, i));
        out[i] = present;
    }
    // With only scalar arguments the answer is an INT scalar taken from out[0].
    if (r.allScalars) return intScalar(out[0]);
    return v;
}
ConstantSP rowSizeFn(Call& c) {
    RowColumns r(c.args, c.name);
    VectorSP v = Util::createVector(DT_INT, r.n);
    // Fills every row with the column count without scanning any values, so nulls count too.
    std::fill_n(static_cast<int*>(v->getDataArray()), r.n, static_cast<int>(r.cols.size()));
    return r.allScalars ? intScalar(static_cast<int>(r.cols.size())) : ConstantSP(v);
}

// rowImax / rowImin: the column of the row's first extreme (null when the row
// is empty); rowImaxLast / rowIminLast: of its last extreme.
template <bool MAX, bool LAST = false>
ConstantSP rowExtremeIndex(Call& c) {
    RowColumns r(c.args, c.name);
    VectorSP v = Util::createVector(DT_INT, r.n);
    int* out = static_cast<int*>(v->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < r.n; ++i) {
        // best = -1 means no value has been seen yet. bv's 0 never decides a result, because best
        // < 0 accepts the first present value.
        int best = -1;
        double bv = 0;
        for (size_t k = 0; k < r.cols.size(); ++k) {
            double x = r.at(k, i);
            if (isNullDouble(x)) continue;
            // LAST uses >= or <=, so a tie moves best to the later column; without LAST the strict
            // test keeps the earlier one. For the row {5, 7, 7}, rowImax gives 1 and rowImaxLast
            // gives 2.
            bool better = LAST ? (MAX ? x >= bv : x <= bv) : (MAX ? x > bv : x < bv);
            if (best < 0 || better) best = static_cast<int>(k), bv = x;
        }
        // A row with no present value gets INT_NULL, and nulls records this so that setNullFlag
        // matches the data.
        out[i] = best < 0 ? INT_NULL : best;
        nulls |= best < 0;
    }
    v->setNullFlag(nulls);
    return r.allScalars ? intScalar(out[0]) : ConstantSP(v);
}

// rowAnd / rowOr / rowXor over BOOL or integral columns.
template <int OP>
ConstantSP rowLogic(Call& c) {
    RowColumns r(c.args, c.name);
    VectorSP v = Util::createVector(DT_BOOL, r.n);
    char* out = static_cast<char*>(v->getDataArray());
    for (INDEX i = 0; i < r.n; ++i) {
        // The seed is true for AND (OP 0) and false for OR and XOR.
        bool acc = OP == 0;
        bool any = false;
        for (size_t k = 0; k < r.cols.size(); ++k) {
            double x = r.at(k, i);
            if (isNullDouble(x)) continue;
            any = true;
            // Any non-zero value counts as true, so integral columns reduce by their truth values.
            bool b = x != 0;
            // XOR as acc != b flips on each true value, so the result is true for an odd count of
            // non-zero values. {1, 0, 3} gives false.
            acc = OP == 0 ? (acc && b) : OP == 1 ? (acc || b) : (acc != b);
        }
        // A row whose values are all null gets BOOL_NULL, not the seed.
        out[i] = any ? acc : BOOL_NULL;
    }
    // Raises the null flag without scanning for nulls.
    v->setNullFlag(true);
    return r.allScalars ? ConstantSP(new Bool(out[0])) : ConstantSP(v);
}

// Two-sided row statistics: rowX(x, y) where x and y are tables, matrices
// or tuples of columns of one shape; the pairs present in each row.
template <class F>
ConstantSP byRowPairs(Args& a, const char* fn, F f) {
    // Wraps each side as a one-argument list so that RowColumns splits X and Y into columns
    // separately.
    Args left{a[0]}, right{a[1]};
    RowColumns x(left, fn), y(right, fn);
    // Requires the same row count and the same column count on both sides, so each k pairs one
    // column of X with one of Y.
    if (x.n != y.n || x.cols.size() != y.cols.size()) fail(fn, "X and Y must have the same shape");
    double* out;
    // newDoubles also points out at the new vector's storage.
    VectorSP v = newDoubles(x.n, out);
    // The vectors are reused for every row; clear keeps their capacity.
    std::vector<double> xs, ys;
    for (INDEX i = 0; i < x.n; ++i) {
        xs.clear(), ys.clear();
        for (size_t k = 0; k < x.cols.size(); ++k) {
            double p = x.at(k, i), q = y.at(k, i);
            // Drops a column from a row when either side is null, so xs and ys stay aligned and of
            // equal length.
            if (isNullDouble(p) || isNullDouble(q)) continue;
            xs.push_back(p), ys.push_back(q);
        }
        // An empty row gives NaN. Any non-finite result, whether NaN from a guard or infinity, is
        // stored as DOUBLE_NULL, and markDoubleNulls then runs over out.
        double r = xs.empty() ? NAN : f(xs, ys);
        out[i] = std::isfinite(r) ? r : DOUBLE_NULL;
    }
    markDoubleNulls(v, out, x.n);
    return v;
}
// Computes the sample covariance with n - 1; fewer than two pairs gives NaN. For x = {1, 2, 3} and
// y = {2, 4, 6}: the means are 2 and 4, the products sum to 2 + 0 + 2 = 4, and 4 / 2 = 2.
double covOf(std::vector<double>& x, std::vector<double>& y) {
    if (x.size() < 2) return NAN;
    double mx = sumOf(x) / x.size(), my = sumOf(y) / y.size(), s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (y[i] - my);
    return s / (x.size() - 1);
}
ConstantSP rowDotFn(Call& c) {
    // Sums x[i] * y[i] over the pairs present in the row.
    return byRowPairs(c.args, c.name, [](std::vector<double>& x, std::vector<double>& y) { double s = 0; for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i]; return s; });
}
ConstantSP rowWsumFn(Call& c) {
    // Treats Y as the weights of X, which gives the same sum of products as rowDot.
    return byRowPairs(c.args, c.name, [](std::vector<double>& x, std::vector<double>& y) { double s = 0; for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i]; return s; });
}
ConstantSP rowWavgFn(Call& c) {
    return byRowPairs(c.args, c.name, [](std::vector<double>& x, std::vector<double>& y) {
        double s = 0, w = 0;
        for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i], w += y[i];
        // Divides the weighted sum by the total weight. For x = {10, 20} and y = {1, 3}: 70 / 4 =
        // 17.5. A total weight of 0 gives NaN, which is stored as null.
        return w == 0 ? NAN : s / w;
    });
}
ConstantSP rowEuclideanFn(Call& c) {
    // Takes the square root of the summed squared differences over the present pairs.
    return byRowPairs(c.args, c.name, [](std::vector<double>& x, std::vector<double>& y) { double s = 0; for (size_t i = 0; i < x.size(); ++i) s += (x[i] - y[i]) * (x[i] - y[i]); return std::sqrt(s); });
}
// Passes covOf directly because it already has the pair function's signature.
ConstantSP rowCovarFn(Call& c) { return byRowPairs(c.args, c.name, covOf); }
ConstantSP rowCorrFn(Call& c) {
    return byRowPairs(c.args, c.name, [](std::vector<double>& x, std::vector<double>& y) {
        // covOf(x, x) is the sample variance, and the n - 1 cancels in the ratio. A side with zero
        // spread, or fewer than two pairs, gives NaN.
        double sx = std::sqrt(covOf(x, x)), sy = std::sqrt(covOf(y, y));
        return sx > 0 && sy > 0 ? covOf(x, y) / (sx * sy) : NAN;
    });
}
// rowBeta(y, x): the slope of y on x per row.
ConstantSP rowBetaFn(Call& c) {
    // The lambda's parameters are named (y, x), so the first argument is the response. For y = {2,
    // 4, 6} and x = {1, 2, 3}: cov = 2 and var = 1, so the slope is 2.
    return byRowPairs(c.args, c.name, [](std::vector<double>& y, std::vector<double>& x) {
        double vx = covOf(x, x);
        return vx > 0 ? covOf(x, y) / vx : NAN;
    });
}

// rowTanimoto(x, y): x.y / (x.x + y.y - x.y) per row.
ConstantSP rowTanimotoFn(Call& c) {
    return byRowPairs(c.args, c.name, [](std::vector<double>& x, std::vector<double>& y) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = 0; i < x.size(); ++i) xy += x[i] * y[i], xx += x[i] * x[i], yy += y[i] * y[i];
        double d = xx + yy - xy;
        // For x = {1, 1} and y = {1, 0}: xy = 1, xx = 2, yy = 1, d = 2, giving 0.5. Two all-zero
        // rows give d = 0 and so NaN.
        return d == 0 ? NAN : xy / d;
    });
}

}  // namespace

// Registers each built-in with its name, implementation, argument bounds (1 to 64 columns, or
// exactly 2 for the pair statistics), kind, signature and help text.
const Family rowFunctions{{
    fn<"rowSum", &byRow<Sum>>(1, 64, Kind::Scalar, "rowSum(X, ...)",
        "The sum of each row across the arguments."),
    fn<"rowSum2", &byRow<Sum2>>(1, 64, Kind::Scalar, "rowSum2(X, ...)",
        "The sum of squares of each row across the arguments."),
    fn<"rowAvg", &byRow<Avg>>(1, 64, Kind::Scalar, "rowAvg(X, ...)",
        "The average of each row across the arguments."),
    fn<"rowMax", &byRow<Max>>(1, 64, Kind::Scalar, "rowMax(X, ...)",
        "The maximum of each row across the arguments."),
    fn<"rowMin", &byRow<Min>>(1, 64, Kind::Scalar, "rowMin(X, ...)",
        "The minimum of each row across the arguments."),
    fn<"rowProd", &byRow<Prod>>(1, 64, Kind::Scalar, "rowProd(X, ...)",
        "The product of each row across the arguments."),
    fn<"rowVar", &byRow<Var>>(1, 64, Kind::Scalar, "rowVar(X, ...)",
        "The sample variance of each row across the arguments."),
    fn<"rowVarp", &byRow<Varp>>(1, 64, Kind::Scalar, "rowVarp(X, ...)",
        "The population variance of each row across the arguments."),
    fn<"rowStd", &byRow<Std>>(1, 64, Kind::Scalar, "rowStd(X, ...)",
        "The sample standard deviation of each row across the arguments."),
    fn<"rowStdp", &byRow<Stdp>>(1, 64, Kind::Scalar, "rowStdp(X, ...)",
        "The population standard deviation of each row across the arguments."),
    fn<"rowSkew", &byRow<Skew>>(1, 64, Kind::Scalar, "rowSkew(X, ...)",
        "The skewness of each row across the arguments."),
    fn<"rowKurtosis", &byRow<Kurtosis>>(1, 64, Kind::Scalar, "rowKurtosis(X, ...)",
        "The kurtosis of each row across the arguments."),
    fn<"rowCount", &rowCountFn>(1, 64, Kind::Scalar, "rowCount(X, ...)",
        "The count of values present in each row across the arguments."),
    fn<"rowSize", &rowSizeFn>(1, 64, Kind::Scalar, "rowSize(X, ...)",
        "The number of elements of each row across the arguments, nulls included."),
    fn<"rowImax", &rowExtremeIndex<true>>(1, 64, Kind::Scalar, "rowImax(X, ...)",
        "The column of each row's first maximum."),
    fn<"rowImin", &rowExtremeIndex<false>>(1, 64, Kind::Scalar, "rowImin(X, ...)",
        "The column of each row's first minimum."),
    fn<"rowImaxLast", &rowExtremeIndex<true, true>>(1, 64, Kind::Scalar, "rowImaxLast(X, ...)",
        "The column of each row's last maximum."),
    fn<"rowIminLast", &rowExtremeIndex<false, true>>(1, 64, Kind::Scalar, "rowIminLast(X, ...)",
        "The column of each row's last minimum."),
    fn<"rowAnd", &rowLogic<0>>(1, 64, Kind::Scalar, "rowAnd(X, ...)",
        "Logical (or bitwise) and of each row across the arguments."),
    fn<"rowOr", &rowLogic<1>>(1, 64, Kind::Scalar, "rowOr(X, ...)",
        "Logical (or bitwise) or of each row across the arguments."),
    fn<"rowXor", &rowLogic<2>>(1, 64, Kind::Scalar, "rowXor(X, ...)",
        "Logical (or bitwise) exclusive or of each row across the arguments."),
    fn<"rowDot", &rowDotFn>(2, 2, Kind::Scalar, "rowDot(X, Y)",
        "The dot product of X and Y per row."),
    fn<"rowWsum", &rowWsumFn>(2, 2, Kind::Scalar, "rowWsum(X, Y)",
        "The sum of X weighted by Y per row."),
    fn<"rowWavg", &rowWavgFn>(2, 2, Kind::Scalar, "rowWavg(X, Y)",
        "The average of X weighted by Y per row."),
    fn<"rowEuclidean", &rowEuclideanFn>(2, 2, Kind::Scalar, "rowEuclidean(X, Y)",
        "The Euclidean distance between X and Y per row."),
    fn<"rowCovar", &rowCovarFn>(2, 2, Kind::Scalar, "rowCovar(X, Y)",
        "The sample covariance of X and Y per row."),
    fn<"rowCorr", &rowCorrFn>(2, 2, Kind::Scalar, "rowCorr(X, Y)",
        "The correlation of X and Y per row."),
    fn<"rowBeta", &rowBetaFn>(2, 2, Kind::Scalar, "rowBeta(Y, X)",
        "The slope of Y on X per row."),
    fn<"rowTanimoto", &rowTanimotoFn>(2, 2, Kind::Scalar, "rowTanimoto(X, Y)",
        "The Tanimoto similarity of X and Y per row."),
}};

}  // namespace qrn::builtin
