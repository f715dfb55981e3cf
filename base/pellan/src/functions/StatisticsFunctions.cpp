// More statistics: higher power sums, dispersion, standardisation,
// positions of extremes, similarities, bins, distributions and random numbers.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>

#include "Concurrent.h"
#include "Executors.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "DoubleMap.h"
#include "FunctionSupport.h"
#include "NumericSupport.h"
#include "OperatorImp.h"
#include "RandomDraws.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Checks that X is numeric, reads it as doubles and keeps only the non-null values, in order.
std::vector<double> present(const ConstantSP& x, const char* fn) {
    requireNumeric(x, fn);
    Doubles in(x, fn);
    std::vector<double> out;
    out.reserve(in.size());
    for (INDEX i = 0; i < in.size(); ++i)
        if (!isNullDouble(in[i])) out.push_back(in[i]);
    return out;
}

// Sum of x^P over the present values; an all-null or empty input gives null. Example: [1, 2, null]
// with P = 3 gives 9.
template <int P>
ConstantSP powerSum(Call& c) {
    std::vector<double> v = present(c[0], c.name);
    if (v.empty()) return doubleNull();
    double s = 0;
    for (double x : v) s += std::pow(x, P);
    return doubleScalar(s);
}

// Gives NaN on an empty vector, so callers check for emptiness first.
double meanOf(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// mad(x, [useMedian=false]): mean absolute deviation from the mean, or the
// median absolute deviation from the median.
ConstantSP madFn(Call& c) {
    std::vector<double> v = present(c[0], c.name);
    if (v.empty()) return doubleNull();
    // The median form is used only when the second argument is given and true.
    bool useMedian = c.size() > 1 && c[1]->getBool();
    // The median takes its argument by value, so sorting does not reorder v. An even count
    // averages the two middle values. Example: [1, 2, 3, 10] has median 2.5, deviations [1.5, 0.5,
    // 0.5, 7.5] and median deviation 1.0; the mean form gives 3.
    auto median = [](std::vector<double> w) {
        std::sort(w.begin(), w.end());
        size_t n = w.size();
        return n % 2 ? w[n / 2] : (w[n / 2 - 1] + w[n / 2]) / 2;
    };
    double center = useMedian ? median(v) : meanOf(v);
    std::vector<double> d;
    for (double x : v) d.push_back(std::fabs(x - center));
    return doubleScalar(useMedian ? median(d) : meanOf(d));
}

// sem: sample standard deviation over the square root of the count.
ConstantSP semFn(Call& c) {
    std::vector<double> v = present(c[0], c.name);
    // Fewer than two values give null, since the sample variance divides by n - 1.
    if (v.size() < 2) return doubleNull();
    double m = meanOf(v), s = 0;
    for (double x : v) s += (x - m) * (x - m);
    // Example: [1, 2, 3] has sd 1, so the sem is 1 / sqrt(3) ≈ 0.577.
    return doubleScalar(std::sqrt(s / (v.size() - 1)) / std::sqrt(static_cast<double>(v.size())));
}

// mode: the most frequent value (the smallest among ties).
ConstantSP modeFn(Call& c) {
    std::vector<double> v = present(c[0], c.name);
    if (v.empty()) return doubleNull();
    std::map<double, long long> counts;
    // std::map keeps keys ascending, so the strict > below keeps the smallest of several equally
    // frequent values. Example: [3, 1, 3, 1, 2] gives 1.
    for (double x : v) ++counts[x];
    double best = 0;
    long long most = -1;
    for (auto& kv : counts)
        if (kv.second > most) most = kv.second, best = kv.first;
    ConstantSP r = doubleScalar(best);
    // Counting ran on doubles, so integral inputs are cast back to their own type.
    return c[0]->getCategory() == INTEGRAL ? OperatorImp::cast(r, new Int(c[0]->getType())) : r;
}

// beta(y, x): the least-squares slope of y on x over the pairs present.
ConstantSP betaFn(Call& c) {
    requireNumeric(c[0], c.name, "Y");
    requireNumeric(c[1], c.name, "X");
    Doubles y(c[0], c.name), x(c[1], c.name);
    if (x.size() != y.size()) c.fail("X and Y must have the same length");
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        // Only pairs with both values present are used.
        if (isNullDouble(x[i]) || isNullDouble(y[i])) continue;
        n += 1, sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
    }
    // vx is x's centred sum of squares and the numerator is the centred cross product. Example: x
    // = [1, 2, 3], y = [2, 4, 6] gives vx = 2, a numerator of 28 - 24 = 4 and slope 2.
    double vx = sxx - sx * sx / n;
    // Fewer than two pairs, or a constant x, gives null.
    return n < 2 || vx == 0 ? doubleNull() : doubleScalar((sxy - sx * sy / n) / vx);
}

// Element-wise over a numeric vector with the statistics of its present values.
template <class F>
ConstantSP standardise(const ConstantSP& x, const char* fn, F f) {
    std::vector<double> v = present(x, fn);
    Doubles in(x, fn);
    // The mean and sd come from the present values only; the sd is NaN with fewer than two.
    double m = v.empty() ? 0 : meanOf(v), s = 0;
    for (double e : v) s += (e - m) * (e - m);
    double sd = v.size() < 2 ? NAN : std::sqrt(s / (v.size() - 1));
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    for (INDEX i = 0; i < in.size(); ++i) {
        // Nulls stay null, and any non-finite result, such as NaN from a zero sd, is also stored
        // as a null.
        double y = isNullDouble(in[i]) ? NAN : f(in[i], m, sd);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, in.size());
    return r;
}
ConstantSP zscoreFn(Call& c) {
    // Example: [1, 2, 3] has mean 2 and sd 1, so the result is [-1, 0, 1]. A constant vector gives
    // all nulls.
    return standardise(c[0], c.name, [](double x, double m, double sd) { return sd > 0 ? (x - m) / sd : NAN; });
}
ConstantSP demeanFn(Call& c) {
    // The sd is ignored, so a single value works: [5] gives [0].
    return standardise(c[0], c.name, [](double x, double m, double) { return x - m; });
}

// atImax(location, value): value at the first maximum of location.
template <bool MAX>
ConstantSP atExtreme(Call& c) {
    // It looks up the registered imax or imin by name and calls it on location alone to get the
    // index of the extreme.
    const script::SystemFunction* pick = script::FunctionRegistry::global().find(MAX ? "imax" : "imin");
    Args one{c[0]};
    int i = pick->def->call(c.heap, one)->getInt();
    if (lengthOf(c[0]) != lengthOf(c[1])) c.fail("The vectors must have the same length");
    // A scalar value is returned unchanged, whatever the index.
    if (c[1]->isScalar()) return c[1];
    // A negative index means no extreme was found. The answer is then a null of value's type, or
    // the generic null when no typed null can be made.
    if (i < 0) {
        ConstantSP n = Util::createNullConstant(c[1]->getType(), c[1]->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    return c[1]->get(i);
}

// firstNot / lastNot: the first (last) element that is not null (or not the given value).
template <bool FIRST>
ConstantSP edgeNot(Call& c) {
    const ConstantSP& x = c[0];
    if (x->isScalar()) return x;
    if (x->isMatrix()) {
        // one answer per column, as the other aggregates give
        INDEX cols = x->columns();
        // The output has x's type and one slot per column.
        VectorSP out = Util::createVector(x->getType(), cols, cols, true, x->getExtraParam());
        if (out.isNull()) c.fail("Unsupported type");
        for (INDEX col = 0; col < cols; ++col) {
            Args column{x->getColumn(col)};
            if (c.size() > 1) column.push_back(c[1]);
            Call one{c.heap, column, c.name};
            // Each column is handled by a recursive call built from that column and the optional
            // k.
            out->set(col, edgeNot<FIRST>(one));
        }
        return out;
    }
    INDEX n = x->size();
    for (INDEX k = 0; k < n; ++k) {
        // FIRST walks forward; otherwise it walks backward from the end.
        INDEX i = FIRST ? k : n - 1 - k;
        if (x->isNull(i)) continue;
        ConstantSP e = x->get(i);
        // k is compared by string form, so a match depends on the two values' text rather than
        // their types.
        if (c.size() > 1 && e->getString() == c[1]->getString()) continue;
        return e;
    }
    // When every element is skipped, the result is a typed null, falling back to the generic null.
    ConstantSP null = Util::createNullConstant(x->getType(), x->getExtraParam());
    return null.isNull() ? Expression::null_ : null;
}

// all / any over the values present (null when none).
template <bool ALL>
ConstantSP allAny(Call& c) {
    std::vector<double> v = present(c[0], c.name);
    // With no present values, the answer is a boolean null rather than true or false.
    if (v.empty()) return new Bool(BOOL_NULL);
    for (double x : v)
        if ((x != 0) != ALL) return boolScalar(!ALL);
    return boolScalar(ALL);
}

// Shared checks for the two-vector measures. f receives both vectors already known to have the
// same length.
ConstantSP pairwise(Call& c, double (*f)(const Doubles&, const Doubles&)) {
    requireNumeric(c[0], c.name, "X");
    requireNumeric(c[1], c.name, "Y");
    Doubles x(c[0], c.name), y(c[1], c.name);
    if (x.size() != y.size()) c.fail("X and Y must have the same length");
    return doubleScalar(f(x, y));
}
double dotOf(const Doubles& x, const Doubles& y) {
    double s = 0;
    bool any = false;
    // Pairs with a null are skipped; with no complete pair the result is NaN. Example: [1, 2]·[3,
    // 4] = 11.
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i]) && !isNullDouble(y[i])) s += x[i] * y[i], any = true;
    return any ? s : NAN;
}
double euclideanOf(const Doubles& x, const Doubles& y) {
    double s = 0;
    bool any = false;
    // Same pair rule as dotOf. Example: [0, 0] and [3, 4] are 5 apart.
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i]) && !isNullDouble(y[i])) s += (x[i] - y[i]) * (x[i] - y[i]), any = true;
    return any ? std::sqrt(s) : NAN;
}
ConstantSP dotFn(Call& c) { return pairwise(c, dotOf); }
ConstantSP euclideanFn(Call& c) { return pairwise(c, euclideanOf); }

// tanimoto(x, y) = x.y / (|x|^2 + |y|^2 - x.y), over the pairs present.
ConstantSP tanimotoFn(Call& c) {
    requireNumeric(c[0], c.name);
    requireNumeric(c[1], c.name);
    Doubles x(c[0], c.name), y(c[1], c.name);
    if (x.size() != y.size()) c.fail("X and Y must have the same length");
    double xy = 0, xx = 0, yy = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i]) || isNullDouble(y[i])) continue;
        xy += x[i] * y[i], xx += x[i] * x[i], yy += y[i] * y[i];
    }
    // Example: x = [1, 0], y = [1, 1] give 1 / (1 + 2 - 1) = 0.5. The denominator is 0 only when
    // no pair has a nonzero value, and that case gives null.
    double d = xx + yy - xy;
    return d == 0 ? doubleNull() : doubleScalar(xy / d);
}

// ---- distributions ----


double number(const ConstantSP& v, const char* fn, const char* what) {
    // Parameters must be non-null numeric scalars.
    if (!v->isScalar() || !isNumeric(v) || v->isNull()) fail(fn, std::string(what) + " must be a number");
    return v->getDouble();
}

// Acklam's rational approximation, refined by one Newton step.
double inverseNormal(double p) {
    // p = 0, p = 1 and anything outside them give NaN rather than an infinite quantile.
    if (!(p > 0 && p < 1)) return NAN;
    static const double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                               1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00};
    static const double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                               6.680131188771972e+01, -1.328068155288572e+01};
    static const double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                               -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00};
    static const double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                               3.754408661907416e+00};
    double q, x;
    // The tails (p < 0.02425 and its mirror above 1 - 0.02425) use a rational function in sqrt(-2
    // log p); the centre uses one in (p - 0.5)².
    if (p < 0.02425) {
        q = std::sqrt(-2 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else if (p > 1 - 0.02425) {
        // The upper tail reuses the lower-tail formula on 1 - p and flips the sign.
        q = std::sqrt(-2 * std::log(1 - p));
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else {
        q = p - 0.5;
        double r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    }
    // e is the CDF error at x, and u divides it by the normal density. The last line moves x by u
    // with a second-order term.
    double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
    double u = e * std::sqrt(2 * M_PI) * std::exp(x * x / 2);
    return x - u / (1 + x * u / 2);
}

// cdfNormal(mean, stdev, x) and invNormal(mean, stdev, p)
ConstantSP cdfNormalFn(Call& c) {
    double m = number(c[0], c.name, "mean"), s = number(c[1], c.name, "stdev");
    if (!(s > 0)) c.fail("stdev must be positive");
    // Applied to each element of X. Example: mean 0, stdev 1 at x = 0 gives 0.5.
    return mapDoubles(c[2], c.name, [m, s](double x) { return 0.5 * std::erfc(-(x - m) / (s * std::sqrt(2.0))); });
}
ConstantSP invNormalFn(Call& c) {
    double m = number(c[0], c.name, "mean"), s = number(c[1], c.name, "stdev");
    if (!(s > 0)) c.fail("stdev must be positive");
    // Example: mean 0, stdev 1 at p = 0.5 gives 0; p outside (0, 1) gives NaN.
    return mapDoubles(c[2], c.name, [m, s](double p) { return m + s * inverseNormal(p); });
}
// cdfExp(mean, x) / invExp(mean, p)
ConstantSP cdfExpFn(Call& c) {
    double m = number(c[0], c.name, "mean");
    if (!(m > 0)) c.fail("mean must be positive");
    // Negative x gives 0. Example: mean 2 at x = 2 gives 1 - e^-1 ≈ 0.632.
    return mapDoubles(c[1], c.name, [m](double x) { return x < 0 ? 0.0 : 1 - std::exp(-x / m); });
}
ConstantSP invExpFn(Call& c) {
    double m = number(c[0], c.name, "mean");
    if (!(m > 0)) c.fail("mean must be positive");
    // p must lie in [0, 1); p = 0.5 with mean 2 gives 2 ln 2 ≈ 1.386.
    return mapDoubles(c[1], c.name, [m](double p) { return p >= 0 && p < 1 ? -m * std::log(1 - p) : NAN; });
}
// cdfUniform(lower, upper, x) / invUniform(lower, upper, p)
ConstantSP cdfUniformFn(Call& c) {
    double lo = number(c[0], c.name, "lower"), hi = number(c[1], c.name, "upper");
    if (!(hi > lo)) c.fail("upper must be above lower");
    // Example: lower 0, upper 4 at x = 1 gives 0.25.
    return mapDoubles(c[2], c.name, [lo, hi](double x) { return x <= lo ? 0 : x >= hi ? 1 : (x - lo) / (hi - lo); });
}
ConstantSP invUniformFn(Call& c) {
    double lo = number(c[0], c.name, "lower"), hi = number(c[1], c.name, "upper");
    if (!(hi > lo)) c.fail("upper must be above lower");
    // Unlike the other inverses, both ends p = 0 and p = 1 are accepted.
    return mapDoubles(c[2], c.name, [lo, hi](double p) { return p >= 0 && p <= 1 ? lo + p * (hi - lo) : NAN; });
}
// cdfLogistic(mean, scale, x) / invLogistic(mean, scale, p)
ConstantSP cdfLogisticFn(Call& c) {
    double m = number(c[0], c.name, "mean"), s = number(c[1], c.name, "scale");
    if (!(s > 0)) c.fail("scale must be positive");
    // At x = mean the result is 0.5 for any scale.
    return mapDoubles(c[2], c.name, [m, s](double x) { return 1 / (1 + std::exp(-(x - m) / s)); });
}
ConstantSP invLogisticFn(Call& c) {
    double m = number(c[0], c.name, "mean"), s = number(c[1], c.name, "scale");
    if (!(s > 0)) c.fail("scale must be positive");
    // The log-odds of p; p = 0.5 gives the mean.
    return mapDoubles(c[2], c.name, [m, s](double p) { return p > 0 && p < 1 ? m + s * std::log(p / (1 - p)) : NAN; });
}

// ---- random numbers: one generator per process, reseeded by setRandomSeed ----

qrn::Mutex randomMutex;
std::mt19937_64& generator() {
    // Seeded once from random_device on first use; setRandomSeed replaces that seed.
    static std::mt19937_64 g(std::random_device{}());
    return g;
}

ConstantSP setRandomSeedFn(Call& c) {
    long long seed = requireInteger(c[0], c.name, "The seed");
    std::lock_guard<qrn::Mutex> lock(randomMutex);
    // A negative seed is converted to unsigned, so it still gives a repeatable stream.
    generator().seed(static_cast<unsigned long long>(seed));
    return Expression::void_;
}

INDEX countArg(const ConstantSP& v, const char* fn) {
    return static_cast<INDEX>(requireCount(v, fn, "The count"));
}

template <class D>
ConstantSP draws(INDEX n, D dist) {
    double* out;
    VectorSP r = newDoubles(n, out);
    std::lock_guard<qrn::Mutex> lock(randomMutex);
    for (INDEX i = 0; i < n; ++i) out[i] = dist(generator());
    return r;
}

// randNormal(mean, stdev, count), randUniform(lower, upper, count)
ConstantSP randNormalFn(Call& c) {
    double m = number(c[0], c.name, "mean"), s = number(c[1], c.name, "stdev");
    if (!(s > 0)) c.fail("stdev must be positive");
    return draws(countArg(c[2], c.name), std::normal_distribution<double>(m, s));
}
ConstantSP randUniformFn(Call& c) {
    double lo = number(c[0], c.name, "lower"), hi = number(c[1], c.name, "upper");
    if (!(hi > lo)) c.fail("upper must be above lower");
    // std::uniform_real_distribution draws from [lower, upper).
    return draws(countArg(c[2], c.name), std::uniform_real_distribution<double>(lo, hi));
}

// rand(x, count): count draws from [0, x) (an integer or double scalar), or
// from the elements of a vector x.
ConstantSP randFn(Call& c) {
    INDEX n = countArg(c[1], c.name);
    const ConstantSP& x = c[0];
    if (x->isVector()) {
        INDEX size = x->size();
        // An empty vector has no index range to draw from.
        if (size == 0) c.fail("The vector to draw from is empty");
        std::vector<INDEX> idx(n);
        {
            std::lock_guard<qrn::Mutex> lock(randomMutex);
            std::uniform_int_distribution<INDEX> d(0, size - 1);
            for (INDEX& i : idx) i = d(generator());
        }
        // The indices are drawn under the lock; the gather runs after it is released.
        return static_cast<Vector*>(x.get())->gather(idx.data(), static_cast<int>(n));
    }
    requireNumeric(x, c.name);
    // A floating X draws doubles in [0, X).
    if (x->getCategory() == FLOATING)
        return draws(n, std::uniform_real_distribution<double>(0, x->getDouble()));
    long long hi = x->getLong();
    if (hi <= 0) c.fail("The upper bound must be positive");
    VectorSP r = Util::createVector(DT_LONG, n);
    if (r.isNull()) throw MemoryException();
    long long* out = static_cast<long long*>(r->getDataArray());
    std::lock_guard<qrn::Mutex> lock(randomMutex);
    // An integral X draws whole numbers 0..X-1 as longs, which are cast back to X's own integral
    // type.
    std::uniform_int_distribution<long long> d(0, hi - 1);
    for (INDEX i = 0; i < n; ++i) out[i] = d(generator());
    return x->getType() == DT_LONG ? ConstantSP(r) : OperatorImp::cast(r, new Int(x->getType()));
}

// winsorize(x, limit) or winsorize(x, lower:upper): values beyond the lower
// and upper percentiles (fractions) set to those percentiles.
ConstantSP winsorized(Call& c) {
    Doubles x(numericVector(c[0], c.name), c.name);
    double lo, hi;
    // A pair gives separate lower and upper fractions; a scalar uses the same fraction for both.
    if (c[1]->isPair()) lo = c[1]->getDouble(0), hi = c[1]->getDouble(1);
    else lo = hi = c[1]->getDouble();
    if (!(lo >= 0 && lo < 0.5 && hi >= 0 && hi < 0.5)) c.fail("The limits must be in [0, 0.5)");
    std::vector<double> v;
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i])) v.push_back(x[i]);
    std::sort(v.begin(), v.end());
    double* out;
    VectorSP r = newDoubles(x.size(), out);
    // With no present values the input is copied through unchanged.
    if (v.empty()) {
        std::copy(x.data(), x.data() + x.size(), out);
    } else {
        size_t m = v.size();
        // The cut points are taken from the sorted present values. Example: ten values 1..10 with
        // both limits 0.1 give low = v[1] = 2 and high = v[8] = 9, so 1 becomes 2 and 10 becomes
        // 9.
        double low = v[static_cast<size_t>(std::floor(lo * m))];
        double high = v[m - 1 - static_cast<size_t>(std::floor(hi * m))];
        // Nulls keep their place and stay null.
        for (INDEX i = 0; i < x.size(); ++i) out[i] = isNullDouble(x[i]) ? DOUBLE_NULL : std::clamp(x[i], low, high);
    }
    markDoubleNulls(r, out, x.size());
    return r;
}
ConstantSP winsorizeFn(Call& c) { return winsorized(c); }
ConstantSP winsorizeInPlaceFn(Call& c) {
    ConstantSP r = winsorized(c);
    // The computed values are written over the argument vector itself, and that vector is
    // returned.
    if (c[0]->size()) static_cast<Vector*>(c[0].get())->fill(0, static_cast<int>(c[0]->size()), r);
    return c[0];
}

// one(x) for each value of x, as an INT scalar or vector like the argument.
template <class F>
ConstantSP intsOf(const ConstantSP& arg, const Doubles& x, F one) {
    // A scalar input gives an INT scalar; a vector gives an INT vector of the same length, marked
    // as possibly holding nulls.
    if (arg->isScalar()) return intScalar(one(x[0]));
    VectorSP r = Util::createVector(DT_INT, x.size());
    int* out = static_cast<int*>(r->getDataArray());
    for (INDEX i = 0; i < x.size(); ++i) out[i] = one(x[i]);
    r->setNullFlag(true);
    return r;
}

// bucket(x, start:end, count, [includeOutbound=false]): equal-width buckets
// 0..count-1 of [start, end); outside it null, or 0 below and count+1 above
// (the inner buckets then 1..count) with includeOutbound.
ConstantSP bucketFn(Call& c) {
    requireNumeric(c[0], c.name);
    if (!c[1]->isPair()) c.fail("The range must be a pair start:end");
    double s = c[1]->getDouble(0), e = c[1]->getDouble(1);
    long long k = positiveInt(c[2], c.name, "The bucket count");
    if (!(e > s)) c.fail("The range must not be empty");
    bool outbound = c.size() > 3 && c[3]->getBool();
    Doubles x(c[0], c.name);
    // Example: range 0:10 with 5 buckets gives width 2, so 3 falls in bucket 1, or 2 with
    // includeOutbound.
    double width = (e - s) / k;
    auto one = [&](double v) {
        if (isNullDouble(v)) return INT_NULL;
        if (v < s) return outbound ? 0 : INT_NULL;
        if (v >= e) return outbound ? static_cast<int>(k + 1) : INT_NULL;
        // The min keeps values just below end from rounding up into bucket k.
        int b = std::min(static_cast<int>((v - s) / width), static_cast<int>(k - 1));
        // With includeOutbound, below start maps to 0 and end or above maps to k + 1; for the
        // example above, -1 gives 0 and 10 gives 6.
        return outbound ? b + 1 : b;
    };
    return intsOf(c[0], x, one);
}

// digitize(x, bins, [right=false]): for ascending bins, the i with
// bins[i-1] <= x < bins[i] (or bins[i-1] < x <= bins[i] when right).
ConstantSP digitizeFn(Call& c) {
    requireNumeric(c[0], c.name);
    if (!isVectorLike(c[1])) c.fail("The argument must be a vector");
    requireNumeric(c[1], c.name, "bins");
    bool right = c.size() > 2 && c[2]->getBool();
    Doubles x(c[0], c.name), bins(c[1], c.name);
    // The bins are copied once and used for a binary search, so they must already be ascending.
    std::vector<double> b(bins.data(), bins.data() + bins.size());
    auto one = [&](double v) {
        if (isNullDouble(v)) return INT_NULL;
        // upper_bound counts bins <= v and lower_bound counts bins < v. Example: bins [0, 1, 2]
        // and v = 1 give 2, or 1 when right is set. Values below every bin give 0; values at or
        // above the last give the number of bins.
        auto it = right ? std::lower_bound(b.begin(), b.end(), v) : std::upper_bound(b.begin(), b.end(), v);
        return static_cast<int>(it - b.begin());
    };
    return intsOf(c[0], x, one);
}

// searchK(X, k): the k-th smallest value of X (k from 1), of X's type; nulls
// are left out; null when X holds fewer than k values.
ConstantSP searchKFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x.isNull() || !(x->isVector() || x->isPair())) reject(c.name, "X must be a vector");
    requireNumeric(x, c.name, "X");
    long long k = readInteger(c[1], c.name, "k");
    if (k < 1) reject(c.name, "k must be at least 1");
    std::vector<INDEX> idx;
    // Collects the indices of non-null values, then uses nth_element to place the k-th smallest.
    // Returning through x->get keeps X's own type.
    auto select = [&](const auto* v, auto isNull) -> ConstantSP {
        for (INDEX i = 0; i < x->size(); ++i)
            if (!isNull(v[i])) idx.push_back(i);
        // Fewer than k present values give a null of X's type.
        if (static_cast<long long>(idx.size()) < k) return Util::createNullConstant(x->getType());
        std::nth_element(idx.begin(), idx.begin() + (k - 1), idx.end(), [v](INDEX p, INDEX q) { return v[p] < v[q]; });
        return x->get(idx[k - 1]);
    };
    // Integral and logical data are read as longs, so large values keep their exact order; their
    // null is LONG_NULL.
    if (x->getCategory() == INTEGRAL || x->getCategory() == LOGICAL) {
        Longs v(x);
        return select(v.data(), [](long long e) { return e == LONG_NULL; });
    }
    Doubles v(x, c.name);
    // NaN is excluded along with nulls, since comparisons with NaN would break nth_element's
    // ordering. Example: [5, null, 2, 8] with k = 2 gives 5.
    return select(v.data(), [](double e) { return isNullDouble(e) || std::isnan(e); });
}

}  // namespace

// Fills out with n standard normal draws from the shared generator, under the same lock as every
// other draw.
void standardNormals(double* out, INDEX n) {
    std::normal_distribution<double> dist(0, 1);
    std::lock_guard<qrn::Mutex> lock(randomMutex);
    for (INDEX i = 0; i < n; ++i) out[i] = dist(generator());
}

// The two numbers after each function bound its argument count, and Kind sets how the function is
// applied; the last text is its one-line description.
const Family statisticsFunctions{{
    fn<"sum3", &powerSum<3>>(1, 1, Kind::Aggregate, "sum3(X)",
        "Sum of cubes of the non-null values of X."),
    fn<"sum4", &powerSum<4>>(1, 1, Kind::Aggregate, "sum4(X)",
        "Sum of fourth powers of the non-null values of X."),
    fn<"mad", &madFn>(1, 2, Kind::Aggregate, "mad(X, [useMedian=false])",
        "Mean absolute deviation from the mean, or with useMedian the median absolute deviation from the median."),
    fn<"searchK", &searchKFn>(2, 2, Kind::Aggregate, "searchK(X, k)",
        "The k-th smallest value of X (k from 1), nulls left out."),
    fn<"sem", &semFn>(1, 1, Kind::Aggregate, "sem(X)",
        "Standard error of the mean: the sample standard deviation over the square root of the count."),
    fn<"mode", &modeFn>(1, 1, Kind::Aggregate, "mode(X)",
        "The most frequent value of X (the smallest among ties)."),
    fn<"beta", &betaFn>(2, 2, Kind::Aggregate, "beta(Y, X)",
        "The least-squares slope of Y on X over the pairs present."),
    fn<"dot", &dotFn>(2, 2, Kind::Aggregate, "dot(X, Y)",
        "The dot product of X and Y."),
    fn<"euclidean", &euclideanFn>(2, 2, Kind::Aggregate, "euclidean(X, Y)",
        "The Euclidean distance between X and Y."),
    fn<"tanimoto", &tanimotoFn>(2, 2, Kind::Aggregate, "tanimoto(X, Y)",
        "The Tanimoto similarity x.y / (|x|^2 + |y|^2 - x.y) of X and Y."),
    fn<"atImax", &atExtreme<true>>(2, 2, Kind::Aggregate, "atImax(location, value)",
        "The element of `value` at the first maximum of `location`."),
    fn<"atImin", &atExtreme<false>>(2, 2, Kind::Aggregate, "atImin(location, value)",
        "The element of `value` at the first minimum of `location`."),
    fn<"firstNot", &edgeNot<true>>(1, 2, Kind::Aggregate, "firstNot(X, [k])",
        "The first element of X that is not null (or not k)."),
    fn<"lastNot", &edgeNot<false>>(1, 2, Kind::Aggregate, "lastNot(X, [k])",
        "The last element of X that is not null (or not k)."),
    fn<"all", &allAny<true>>(1, 1, Kind::Aggregate, "all(X)",
        "Whether every present value of X is true."),
    fn<"any", &allAny<false>>(1, 1, Kind::Aggregate, "any(X)",
        "Whether any present value of X is true."),
    fn<"zscore", &zscoreFn>(1, 1, Kind::Scalar, "zscore(X)",
        "X standardised: (X - mean) / standard deviation."),
    fn<"demean", &demeanFn>(1, 1, Kind::Scalar, "demean(X)",
        "X minus its mean."),
    fn<"cdfNormal", &cdfNormalFn>(3, 3, Kind::Scalar, "cdfNormal(mean, stdev, X)",
        "The normal distribution function at X."),
    fn<"invNormal", &invNormalFn>(3, 3, Kind::Scalar, "invNormal(mean, stdev, p)",
        "The normal quantile of probability p."),
    fn<"cdfExp", &cdfExpFn>(2, 2, Kind::Scalar, "cdfExp(mean, X)",
        "The exponential distribution function at X."),
    fn<"invExp", &invExpFn>(2, 2, Kind::Scalar, "invExp(mean, p)",
        "The exponential quantile of probability p."),
    fn<"cdfUniform", &cdfUniformFn>(3, 3, Kind::Scalar, "cdfUniform(lower, upper, X)",
        "The uniform distribution function on [lower, upper] at X."),
    fn<"invUniform", &invUniformFn>(3, 3, Kind::Scalar, "invUniform(lower, upper, p)",
        "The uniform quantile of probability p on [lower, upper]."),
    fn<"cdfLogistic", &cdfLogisticFn>(3, 3, Kind::Scalar, "cdfLogistic(mean, scale, X)",
        "The logistic distribution function at X."),
    fn<"invLogistic", &invLogisticFn>(3, 3, Kind::Scalar, "invLogistic(mean, scale, p)",
        "The logistic quantile of probability p."),
    fn<"setRandomSeed", &setRandomSeedFn>(1, 1, Kind::Scalar, "setRandomSeed(seed)",
        "Reseeds the process's random number generator."),
    fn<"rand", &randFn>(2, 2, Kind::Scalar, "rand(X, count)",
        "`count` random draws from [0, X) for a scalar X, or from the elements of a vector X."),
    fn<"randNormal", &randNormalFn>(3, 3, Kind::Scalar, "randNormal(mean, stdev, count)",
        "`count` random draws from a normal law."),
    fn<"randUniform", &randUniformFn>(3, 3, Kind::Scalar, "randUniform(lower, upper, count)",
        "`count` random draws from a uniform law on [lower, upper)."),
    fn<"winsorize", &winsorizeFn>(2, 2, Kind::Scalar, "winsorize(X, limit)",
        "X with values beyond the lower and upper percentiles set to those percentiles."),
    fn<"winsorize!", &winsorizeInPlaceFn>(2, 2, Kind::Scalar, "winsorize!(X, limit)",
        "Winsorizes X in place."),
    fn<"bucket", &bucketFn>(3, 4, Kind::Scalar, "bucket(X, dataRange, bucketNum, [includeOutbound=false])",
        "The equal-width bucket (0 to bucketNum - 1) of dataRange each value of X falls in."),
    fn<"digitize", &digitizeFn>(2, 3, Kind::Series, "digitize(X, bins, [right=false])",
        "For ascending bins, the index of the bin each value of X falls in."),
}};

}  // namespace qrn::builtin
