// Probability distributions: cumulative distribution functions, their
// inverses and random draws for the gamma family (gamma, chi-square,
// exponential), Student's t, F, beta, Poisson, binomial and Weibull laws.
// The regularised incomplete gamma and beta functions are evaluated by
// their series and continued fractions.
#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <random>

#include "Concurrent.h"
#include "DoubleMap.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// P(a, x): lower regularised incomplete gamma.
double gammaP(double a, double x) {
    // The result is 0 for any x at or below zero, so the series and fraction below only ever see a
    // positive x, whose logarithm they need.
    if (x <= 0) return 0;
    // ln Γ(a) is taken once here because both branches divide by Γ(a) through the exponent of the
    // shared factor x^a e^(-x) / Γ(a).
    double lg = std::lgamma(a);
    // Below a + 1 the power series converges fast; above it, the continued fraction for the upper
    // part Q is used and P = 1 - Q.
    if (x < a + 1) {
        // The series is the sum of x^n / (a (a+1) ... (a+n)). Worked case a = 1, x = 0.5: terms 1,
        // 0.25, 0.0417 and so on sum to about 1.2974; times 0.5 and e^(-0.5) that gives 0.3935,
        // which equals 1 - e^(-0.5).
        double term = 1 / a, sum = term;
        for (int n = 1; n < 1000; ++n) {
            term *= x / (a + n);
            sum += term;
            // The loop stops once a term no longer changes the sum at double precision, or after
            // 1000 terms at most.
            if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
        }
        return sum * std::exp(-x + a * std::log(x) - lg);
    }
    // continued fraction for Q, modified Lentz
    double b = x + 1 - a, c = 1 / 1e-300, d = 1 / b, h = d;
    // Each pass folds in one more term of the fraction; c starts huge and every near-zero d or c
    // is raised to 1e-300 so that no step divides by zero.
    for (int i = 1; i < 1000; ++i) {
        double an = -i * (i - a);
        b += 2;
        d = an * d + b;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = b + an / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1 / d;
        double del = d * c;
        h *= del;
        // When the newest factor is 1 to within 1e-16, further terms cannot change h.
        if (std::fabs(del - 1) < 1e-16) break;
    }
    return 1 - std::exp(-x + a * std::log(x) - lg) * h;
}

double betaContinuedFraction(double a, double b, double x) {
    // This continued fraction is only accurate for x below about (a+1)/(a+b+2); betaI keeps to
    // that range by swapping a and b.
    double qab = a + b, qap = a + 1, qam = a - 1, c = 1, d = 1 - qab * x / qap;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    d = 1 / d;
    double h = d;
    // Each m makes two steps, an even and an odd term of the fraction, each with its own
    // coefficient aa and the same floor against division by zero.
    for (int m = 1; m < 1000; ++m) {
        int m2 = 2 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = 1 + aa / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1 + aa * d;
        if (std::fabs(d) < 1e-300) d = 1e-300;
        c = 1 + aa / c;
        if (std::fabs(c) < 1e-300) c = 1e-300;
        d = 1 / d;
        double del = d * c;
        h *= del;
        if (std::fabs(del - 1) < 1e-16) break;
    }
    return h;
}

// I_x(a, b): regularised incomplete beta.
double betaI(double a, double b, double x) {
    // The ends of [0, 1] return exactly, which also keeps log(x) and log1p(-x) below finite.
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // front is x^a (1-x)^b / B(a, b), built from logarithms so that large a or b do not overflow
    // before the ratio is taken.
    double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    // The reflection I_x(a, b) = 1 - I_(1-x)(b, a) picks whichever side converges fast. With a = b
    // = 1 the switch point is 0.5, so x = 0.3 uses the direct form.
    if (x < (a + 1) / (a + b + 2)) return front * betaContinuedFraction(a, b, x) / a;
    return 1 - front * betaContinuedFraction(b, a, 1 - x) / b;
}

double param(const ConstantSP& v, const char* fn, const char* what, bool positive = true) {
    // Vectors, non-numbers and nulls are all refused before getDouble is read.
    if (!v->isScalar() || !isNumeric(v) || v->isNull()) fail(fn, std::string(what) + " must be a number");
    double d = v->getDouble();
    // Written as !(d > 0) so that NaN fails too, not just zero and negatives.
    if (positive && !(d > 0)) fail(fn, std::string(what) + " must be positive");
    return d;
}

// The x in [lo, hi) where a continuous increasing cdf reaches p.
double invert(const std::function<double(double)>& cdf, double p, double lo, double hi) {
    // A p that is not in [0, 1], NaN included, gives NaN rather than a search.
    if (!(p >= 0 && p <= 1)) return std::nan("");
    if (p == 0) return lo;
    if (p == 1) return INFINITY;
    while (cdf(hi) < p && hi < 1e300) lo = hi, hi *= 2;
    // Bisection halves the bracket until its width is relative rounding size, or 200 halvings at
    // most, keeping cdf(lo) < p <= cdf(hi).
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(hi)); ++i) {
        double mid = (lo + hi) / 2;
        if (cdf(mid) < p) lo = mid; else hi = mid;
    }
    return (lo + hi) / 2;
}

// The least k in [0, maxK] whose discrete cdf reaches p (maxK when none does). By bisection: a walk
// one k at a time never ends for a large mean or count; past 2^53 no integer is left to halve to,
// so the steps are bounded too.
double invertDiscrete(const std::function<double(double)>& cdf, double p, double maxK) {
    if (!(p >= 0 && p <= 1)) return std::nan("");
    double lo = 0, hi = std::floor(maxK);
    // A negative or NaN maxK leaves no k to search.
    if (!(hi >= 0)) return std::nan("");
    for (int i = 0; i < 2200 && lo < hi; ++i) {
        // The midpoint is rounded down and never falls below lo, so each step shrinks [lo, hi] by
        // at least one.
        double mid = std::max(lo, std::floor(lo / 2 + hi / 2));
        double f = cdf(mid);
        if (std::isnan(f)) return std::nan("");
        // The slack of 1e-15 lets a cdf that falls a rounding error short of p still count as
        // reaching it. Poisson mean 1 with p = 0.5 ends at k = 1, since cdf(0) is 0.368 and cdf(1)
        // is 0.736.
        if (f < p - 1e-15) lo = mid + 1; else hi = mid;
    }
    return lo;
}

// A Poisson mean whose counts a LONG holds: past it draws never end and quantiles have no integer.
double poissonMean(const ConstantSP& v, const char* fn) {
    double m = param(v, fn, "mean");
    if (m > 1e18) fail(fn, "mean must be at most 1e18");
    return m;
}

double studentCdf(double df, double t) {
    // i is the two-tailed mass P(|T| > |t|), and each tail holds half of it; at t = 0 i is 1,
    // which gives 0.5.
    double i = betaI(df / 2, 0.5, df / (df + t * t));
    return t >= 0 ? 1 - 0.5 * i : 0.5 * i;
}

// ---- cdf ----
ConstantSP cdfGammaFn(Call& c) {
    double k = param(c[0], c.name, "shape"), s = param(c[1], c.name, "scale");
    // The scale is divided out first, so the standard gamma with this shape is used.
    return mapDoubles(c[2], c.name, [k, s](double x) { return gammaP(k, x / s); });
}
ConstantSP cdfChiSquareFn(Call& c) {
    double df = param(c[0], c.name, "df");
    return mapDoubles(c[1], c.name, [df](double x) { return gammaP(df / 2, x / 2); });
}
ConstantSP cdfStudentFn(Call& c) {
    double df = param(c[0], c.name, "df");
    return mapDoubles(c[1], c.name, [df](double x) { return studentCdf(df, x); });
}
ConstantSP cdfFFn(Call& c) {
    double d1 = param(c[0], c.name, "numerator df"), d2 = param(c[1], c.name, "denominator df");
    // The F cdf maps x to d1 x / (d1 x + d2) in [0, 1) and reads a beta cdf there; a non-positive
    // x has no mass below it.
    return mapDoubles(c[2], c.name, [d1, d2](double x) { return x <= 0 ? 0 : betaI(d1 / 2, d2 / 2, d1 * x / (d1 * x + d2)); });
}
ConstantSP cdfBetaFn(Call& c) {
    double p = param(c[0], c.name, "alpha"), q = param(c[1], c.name, "beta");
    return mapDoubles(c[2], c.name, [p, q](double x) { return betaI(p, q, x); });
}
ConstantSP cdfPoissonFn(Call& c) {
    double m = param(c[0], c.name, "mean");
    // P(X <= k) for a Poisson law is the upper incomplete gamma Q(floor(k)+1, mean), written as 1
    // - P.
    return mapDoubles(c[1], c.name, [m](double k) { return k < 0 ? 0 : 1 - gammaP(std::floor(k) + 1, m); });
}
ConstantSP cdfBinomialFn(Call& c) {
    double n = param(c[0], c.name, "trials"), p = param(c[1], c.name, "p", false);
    if (!(p >= 0 && p <= 1)) c.fail("p must be in [0, 1]");
    return mapDoubles(c[2], c.name, [n, p](double k) {
        k = std::floor(k);
        // P(X <= k) = I_(1-p)(n-k, k+1); from k >= n on the cdf is 1, which also keeps betaI's
        // first parameter positive.
        return k < 0 ? 0 : k >= n ? 1 : betaI(n - k, k + 1, 1 - p);
    });
}
ConstantSP cdfWeibullFn(Call& c) {
    double k = param(c[0], c.name, "alpha"), l = param(c[1], c.name, "beta");
    return mapDoubles(c[2], c.name, [k, l](double x) { return x <= 0 ? 0 : 1 - std::exp(-std::pow(x / l, k)); });
}

// ---- inverses ----
ConstantSP invGammaFn(Call& c) {
    double k = param(c[0], c.name, "shape"), s = param(c[1], c.name, "scale");
    // Each probability starts its search with the bracket [0, 1], which invert widens as far as
    // needed.
    return mapDoubles(c[2], c.name, [k, s](double p) { return invert([&](double x) { return gammaP(k, x / s); }, p, 0, 1); });
}
ConstantSP invChiSquareFn(Call& c) {
    double df = param(c[0], c.name, "df");
    return mapDoubles(c[1], c.name, [df](double p) { return invert([&](double x) { return gammaP(df / 2, x / 2); }, p, 0, 1); });
}
ConstantSP invStudentFn(Call& c) {
    double df = param(c[0], c.name, "df");
    return mapDoubles(c[1], c.name, [df](double p) {
        // Both ends are excluded because the t law has no finite quantile at 0 or 1.
        if (!(p > 0 && p < 1)) return std::nan("");
        // By symmetry only the upper half is searched, for max(p, 1-p), and the sign is put back
        // after.
        double up = invert([&](double t) { return studentCdf(df, t); }, p >= 0.5 ? p : 1 - p, 0, 1);
        return p >= 0.5 ? up : -up;
    });
}
ConstantSP invFFn(Call& c) {
    double d1 = param(c[0], c.name, "numerator df"), d2 = param(c[1], c.name, "denominator df");
    return mapDoubles(c[2], c.name, [d1, d2](double p) {
        return invert([&](double x) { return betaI(d1 / 2, d2 / 2, d1 * x / (d1 * x + d2)); }, p, 0, 1);
    });
}
ConstantSP invBetaFn(Call& c) {
    double p0 = param(c[0], c.name, "alpha"), q = param(c[1], c.name, "beta");
    return mapDoubles(c[2], c.name, [p0, q](double p) {
        if (!(p >= 0 && p <= 1)) return std::nan("");
        double lo = 0, hi = 1;
        // The beta law lives on [0, 1], so a fixed 200 halvings of that interval are used in place
        // of invert; p = 1 gives a value near 1, not infinity.
        for (int i = 0; i < 200; ++i) {
            double mid = (lo + hi) / 2;
            if (betaI(p0, q, mid) < p) lo = mid; else hi = mid;
        }
        return (lo + hi) / 2;
    });
}
ConstantSP invPoissonFn(Call& c) {
    double m = poissonMean(c[0], c.name);
    // beyond 40 standard deviations above the mean the upper tail is below a double's precision
    double maxK = m + 40 * std::sqrt(m) + 40;
    return mapDoubles(c[1], c.name, [m, maxK](double p) {
        return invertDiscrete([&](double k) { return 1 - gammaP(k + 1, m); }, p, maxK);
    });
}
ConstantSP invBinomialFn(Call& c) {
    double n = param(c[0], c.name, "trials"), pr = param(c[1], c.name, "p", false);
    return mapDoubles(c[2], c.name, [n, pr](double p) {
        // The cdf here is the same formula as cdfBinomial's, and the search runs over 0 to the
        // trial count.
        return invertDiscrete([&](double k) { return k >= n ? 1.0 : betaI(n - k, k + 1, 1 - pr); }, p, n);
    });
}
ConstantSP invWeibullFn(Call& c) {
    double k = param(c[0], c.name, "alpha"), l = param(c[1], c.name, "beta");
    // Closed form from 1 - exp(-(x/l)^k) = p; p outside [0, 1) gives NaN.
    return mapDoubles(c[2], c.name, [k, l](double p) { return p >= 0 && p < 1 ? l * std::pow(-std::log(1 - p), 1 / k) : NAN; });
}

// ---- random draws ----

qrn::Mutex drawMutex;
std::mt19937_64& randomEngine() {
    // The engine is seeded once, on first use; calls from several threads share it, so every draw
    // goes through drawMutex.
    static std::mt19937_64 g(std::random_device{}());
    return g;
}

INDEX drawCount(const ConstantSP& v, const char* fn) {
    return static_cast<INDEX>(requireCount(v, fn, "The count"));
}

template <class D>
ConstantSP drawMany(INDEX n, D dist) {
    // The result is allocated before the lock is taken, so only the draws themselves are
    // serialised.
    double* out;
    VectorSP r = newDoubles(n, out);
    // The lock spans the whole batch, so the draws of concurrent calls never interleave on the
    // shared engine.
    std::lock_guard<qrn::Mutex> lock(drawMutex);
    // Integer laws such as Poisson and binomial yield long long; each draw is stored as DOUBLE.
    for (INDEX i = 0; i < n; ++i) out[i] = static_cast<double>(dist(randomEngine()));
    return r;
}

ConstantSP randExpFn(Call& c) {
    double m = param(c[0], c.name, "mean");
    // exponential_distribution takes a rate, so 1/m gives mean m.
    return drawMany(drawCount(c[1], c.name), std::exponential_distribution<double>(1 / m));
}
ConstantSP randGammaFn(Call& c) {
    double k = param(c[0], c.name, "shape"), s = param(c[1], c.name, "scale");
    return drawMany(drawCount(c[2], c.name), std::gamma_distribution<double>(k, s));
}
ConstantSP randChiSquareFn(Call& c) {
    double df = param(c[0], c.name, "df");
    return drawMany(drawCount(c[1], c.name), std::chi_squared_distribution<double>(df));
}
ConstantSP randStudentFn(Call& c) {
    double df = param(c[0], c.name, "df");
    return drawMany(drawCount(c[1], c.name), std::student_t_distribution<double>(df));
}
ConstantSP randFFn(Call& c) {
    double d1 = param(c[0], c.name, "numerator df"), d2 = param(c[1], c.name, "denominator df");
    return drawMany(drawCount(c[2], c.name), std::fisher_f_distribution<double>(d1, d2));
}
ConstantSP randPoissonFn(Call& c) {
    double m = poissonMean(c[0], c.name);
    return drawMany(drawCount(c[1], c.name), std::poisson_distribution<long long>(m));
}
ConstantSP randBinomialFn(Call& c) {
    double n = param(c[0], c.name, "trials"), p = param(c[1], c.name, "p", false);
    if (!(p >= 0 && p <= 1)) c.fail("p must be in [0, 1]");
    // drawn as a LONG count: past it the conversion overflows
    if (n > 1e18) c.fail("trials must be at most 1e18");
    // Trial counts that are not whole numbers are truncated by the conversion.
    return drawMany(drawCount(c[2], c.name), std::binomial_distribution<long long>(static_cast<long long>(n), p));
}
ConstantSP randWeibullFn(Call& c) {
    double k = param(c[0], c.name, "alpha"), l = param(c[1], c.name, "beta");
    return drawMany(drawCount(c[2], c.name), std::weibull_distribution<double>(k, l));
}
ConstantSP randLogisticFn(Call& c) {
    double m = param(c[0], c.name, "mean", false), s = param(c[1], c.name, "scale");
    std::uniform_real_distribution<double> u(0, 1);
    // mutable because the distribution object keeps state between calls and is copied into the
    // lambda.
    return drawMany(drawCount(c[2], c.name), [m, s, u](std::mt19937_64& g) mutable {
        double p = u(g);
        while (p <= 0) p = u(g);
        // Inverse of the logistic cdf 1 / (1 + e^(-(x-m)/s)).
        return m + s * std::log(p / (1 - p));
    });
}
ConstantSP randBetaFn(Call& c) {
    double p = param(c[0], c.name, "alpha"), q = param(c[1], c.name, "beta");
    std::gamma_distribution<double> x(p, 1), y(q, 1);
    return drawMany(drawCount(c[2], c.name), [x, y](std::mt19937_64& g) mutable {
        double u = x(g), v = y(g);
        // With X ~ Gamma(alpha, 1) and Y ~ Gamma(beta, 1), X / (X + Y) follows Beta(alpha, beta).
        return u / (u + v);
    });
}
// randDiscrete(values, probabilities, count)
ConstantSP randDiscreteFn(Call& c) {
    const ConstantSP& v = c[0];
    if (!v->isVector()) c.fail("The values must be a vector");
    requireNumeric(c[1], c.name, "The probabilities");
    Doubles p(c[1], c.name);
    if (p.size() != v->size()) c.fail("The values and probabilities must have the same length");
    // discrete_distribution normalises the weights itself, so they need not sum to 1; it draws an
    // index into values.
    std::discrete_distribution<INDEX> d(p.data(), p.data() + p.size());
    INDEX n = drawCount(c[2], c.name);
    std::vector<INDEX> idx(n);
    {
        std::lock_guard<qrn::Mutex> lock(drawMutex);
        // Only the index draws hold the lock; gathering the values afterwards needs no access to
        // the engine.
        for (INDEX& i : idx) i = d(randomEngine());
    }
    return static_cast<Vector*>(v.get())->gather(idx.data(), static_cast<int>(n));
}

}  // namespace

// The table that registers each function of this file under its script name, with its signature
// and a one-line description.
const Family distributionFunctions{{
    fn<"cdfGamma", &cdfGammaFn>(3, 3, Kind::Scalar, "cdfGamma(shape, scale, X)",
        "The gamma distribution function at X."),
    fn<"cdfChiSquare", &cdfChiSquareFn>(2, 2, Kind::Scalar, "cdfChiSquare(df, X)",
        "The chi-square distribution function at X."),
    fn<"cdfStudent", &cdfStudentFn>(2, 2, Kind::Scalar, "cdfStudent(df, X)",
        "The Student t distribution function at X."),
    fn<"cdfF", &cdfFFn>(3, 3, Kind::Scalar, "cdfF(numeratorDF, denominatorDF, X)",
        "The F distribution function at X."),
    fn<"cdfBeta", &cdfBetaFn>(3, 3, Kind::Scalar, "cdfBeta(alpha, beta, X)",
        "The beta distribution function at X."),
    fn<"cdfPoisson", &cdfPoissonFn>(2, 2, Kind::Scalar, "cdfPoisson(mean, X)",
        "The Poisson distribution function at X."),
    fn<"cdfBinomial", &cdfBinomialFn>(3, 3, Kind::Scalar, "cdfBinomial(trials, p, X)",
        "The binomial distribution function at X."),
    fn<"cdfWeibull", &cdfWeibullFn>(3, 3, Kind::Scalar, "cdfWeibull(alpha, beta, X)",
        "The Weibull distribution function at X."),
    fn<"invGamma", &invGammaFn>(3, 3, Kind::Scalar, "invGamma(shape, scale, X)",
        "The gamma quantile of probability X."),
    fn<"invChiSquare", &invChiSquareFn>(2, 2, Kind::Scalar, "invChiSquare(df, X)",
        "The chi-square quantile of probability X."),
    fn<"invStudent", &invStudentFn>(2, 2, Kind::Scalar, "invStudent(df, X)",
        "The Student t quantile of probability X."),
    fn<"invF", &invFFn>(3, 3, Kind::Scalar, "invF(numeratorDF, denominatorDF, X)",
        "The F quantile of probability X."),
    fn<"invBeta", &invBetaFn>(3, 3, Kind::Scalar, "invBeta(alpha, beta, X)",
        "The beta quantile of probability X."),
    fn<"invPoisson", &invPoissonFn>(2, 2, Kind::Scalar, "invPoisson(mean, X)",
        "The Poisson quantile of probability X."),
    fn<"invBinomial", &invBinomialFn>(3, 3, Kind::Scalar, "invBinomial(trials, p, X)",
        "The binomial quantile of probability X."),
    fn<"invWeibull", &invWeibullFn>(3, 3, Kind::Scalar, "invWeibull(alpha, beta, X)",
        "The Weibull quantile of probability X."),
    fn<"randExp", &randExpFn>(2, 2, Kind::Scalar, "randExp(mean, count)",
        "`count` random draws from an exponential law."),
    fn<"randGamma", &randGammaFn>(3, 3, Kind::Scalar, "randGamma(shape, scale, count)",
        "`count` random draws from a gamma law."),
    fn<"randChiSquare", &randChiSquareFn>(2, 2, Kind::Scalar, "randChiSquare(df, count)",
        "`count` random draws from a chi-square law."),
    fn<"randStudent", &randStudentFn>(2, 2, Kind::Scalar, "randStudent(df, count)",
        "`count` random draws from a Student t law."),
    fn<"randF", &randFFn>(3, 3, Kind::Scalar, "randF(numeratorDF, denominatorDF, count)",
        "`count` random draws from an F law."),
    fn<"randPoisson", &randPoissonFn>(2, 2, Kind::Scalar, "randPoisson(mean, count)",
        "`count` random draws from a Poisson law."),
    fn<"randBinomial", &randBinomialFn>(3, 3, Kind::Scalar, "randBinomial(trials, p, count)",
        "`count` random draws from a binomial law."),
    fn<"randWeibull", &randWeibullFn>(3, 3, Kind::Scalar, "randWeibull(alpha, beta, count)",
        "`count` random draws from a Weibull law."),
    fn<"randLogistic", &randLogisticFn>(3, 3, Kind::Scalar, "randLogistic(mean, scale, count)",
        "`count` random draws from a logistic law."),
    fn<"randBeta", &randBetaFn>(3, 3, Kind::Scalar, "randBeta(alpha, beta, count)",
        "`count` random draws from a beta law."),
    fn<"randDiscrete", &randDiscreteFn>(3, 3, Kind::Scalar, "randDiscrete(values, probabilities, count)",
        "`count` random draws from `values` with the given probabilities."),
}};

}  // namespace qrn::builtin
