// Probability distributions: cumulative distribution functions, their
// inverses and random draws for the gamma family (gamma, chi-square,
// exponential), Student's t, F, beta, Poisson, binomial and Weibull laws.
// The regularised incomplete gamma and beta functions are evaluated by
// their series and continued fractions.
#include <cmath>
#include <functional>
#include <mutex>
#include <random>

#include "DoubleMap.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// P(a, x): lower regularised incomplete gamma.
double gammaP(double a, double x) {
    if (x <= 0) return 0;
    double lg = std::lgamma(a);
    if (x < a + 1) {
        double term = 1 / a, sum = term;
        for (int n = 1; n < 1000; ++n) {
            term *= x / (a + n);
            sum += term;
            if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
        }
        return sum * std::exp(-x + a * std::log(x) - lg);
    }
    // continued fraction for Q, modified Lentz
    double b = x + 1 - a, c = 1 / 1e-300, d = 1 / b, h = d;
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
        if (std::fabs(del - 1) < 1e-16) break;
    }
    return 1 - std::exp(-x + a * std::log(x) - lg) * h;
}

double betaContinuedFraction(double a, double b, double x) {
    double qab = a + b, qap = a + 1, qam = a - 1, c = 1, d = 1 - qab * x / qap;
    if (std::fabs(d) < 1e-300) d = 1e-300;
    d = 1 / d;
    double h = d;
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
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    double front = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log1p(-x));
    if (x < (a + 1) / (a + b + 2)) return front * betaContinuedFraction(a, b, x) / a;
    return 1 - front * betaContinuedFraction(b, a, 1 - x) / b;
}

double param(const ConstantSP& v, const char* fn, const char* what, bool positive = true) {
    if (!v->isScalar() || !isNumeric(v) || v->isNull()) fail(fn, std::string(what) + " must be a number");
    double d = v->getDouble();
    if (positive && !(d > 0)) fail(fn, std::string(what) + " must be positive");
    return d;
}


// The x in [lo, hi) where a continuous increasing cdf reaches p.
double invert(const std::function<double(double)>& cdf, double p, double lo, double hi) {
    if (!(p >= 0 && p <= 1)) return std::nan("");
    if (p == 0) return lo;
    if (p == 1) return INFINITY;
    while (cdf(hi) < p && hi < 1e300) lo = hi, hi *= 2;
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::fabs(hi)); ++i) {
        double mid = (lo + hi) / 2;
        if (cdf(mid) < p) lo = mid; else hi = mid;
    }
    return (lo + hi) / 2;
}

// The least k whose discrete cdf reaches p.
double invertDiscrete(const std::function<double(double)>& cdf, double p, double maxK) {
    if (!(p >= 0 && p <= 1)) return std::nan("");
    double k = 0;
    while (cdf(k) < p - 1e-15 && k < maxK) ++k;
    return k;
}

double studentCdf(double df, double t) {
    double i = betaI(df / 2, 0.5, df / (df + t * t));
    return t >= 0 ? 1 - 0.5 * i : 0.5 * i;
}

// ---- cdf ----
ConstantSP cdfGammaFn(Heap*, Args& a) {
    double k = param(a[0], "cdfGamma", "shape"), s = param(a[1], "cdfGamma", "scale");
    return mapDoubles(a[2], "cdfGamma", [k, s](double x) { return gammaP(k, x / s); });
}
ConstantSP cdfChiSquareFn(Heap*, Args& a) {
    double df = param(a[0], "cdfChiSquare", "df");
    return mapDoubles(a[1], "cdfChiSquare", [df](double x) { return gammaP(df / 2, x / 2); });
}
ConstantSP cdfStudentFn(Heap*, Args& a) {
    double df = param(a[0], "cdfStudent", "df");
    return mapDoubles(a[1], "cdfStudent", [df](double x) { return studentCdf(df, x); });
}
ConstantSP cdfFFn(Heap*, Args& a) {
    double d1 = param(a[0], "cdfF", "numerator df"), d2 = param(a[1], "cdfF", "denominator df");
    return mapDoubles(a[2], "cdfF", [d1, d2](double x) { return x <= 0 ? 0 : betaI(d1 / 2, d2 / 2, d1 * x / (d1 * x + d2)); });
}
ConstantSP cdfBetaFn(Heap*, Args& a) {
    double p = param(a[0], "cdfBeta", "alpha"), q = param(a[1], "cdfBeta", "beta");
    return mapDoubles(a[2], "cdfBeta", [p, q](double x) { return betaI(p, q, x); });
}
ConstantSP cdfPoissonFn(Heap*, Args& a) {
    double m = param(a[0], "cdfPoisson", "mean");
    return mapDoubles(a[1], "cdfPoisson", [m](double k) { return k < 0 ? 0 : 1 - gammaP(std::floor(k) + 1, m); });
}
ConstantSP cdfBinomialFn(Heap*, Args& a) {
    double n = param(a[0], "cdfBinomial", "trials"), p = param(a[1], "cdfBinomial", "p", false);
    if (!(p >= 0 && p <= 1)) fail("cdfBinomial", "p must be in [0, 1]");
    return mapDoubles(a[2], "cdfBinomial", [n, p](double k) {
        k = std::floor(k);
        return k < 0 ? 0 : k >= n ? 1 : betaI(n - k, k + 1, 1 - p);
    });
}
ConstantSP cdfWeibullFn(Heap*, Args& a) {
    double k = param(a[0], "cdfWeibull", "alpha"), l = param(a[1], "cdfWeibull", "beta");
    return mapDoubles(a[2], "cdfWeibull", [k, l](double x) { return x <= 0 ? 0 : 1 - std::exp(-std::pow(x / l, k)); });
}

// ---- inverses ----
ConstantSP invGammaFn(Heap*, Args& a) {
    double k = param(a[0], "invGamma", "shape"), s = param(a[1], "invGamma", "scale");
    return mapDoubles(a[2], "invGamma", [k, s](double p) { return invert([&](double x) { return gammaP(k, x / s); }, p, 0, 1); });
}
ConstantSP invChiSquareFn(Heap*, Args& a) {
    double df = param(a[0], "invChiSquare", "df");
    return mapDoubles(a[1], "invChiSquare", [df](double p) { return invert([&](double x) { return gammaP(df / 2, x / 2); }, p, 0, 1); });
}
ConstantSP invStudentFn(Heap*, Args& a) {
    double df = param(a[0], "invStudent", "df");
    return mapDoubles(a[1], "invStudent", [df](double p) {
        if (!(p > 0 && p < 1)) return std::nan("");
        double up = invert([&](double t) { return studentCdf(df, t); }, p >= 0.5 ? p : 1 - p, 0, 1);
        return p >= 0.5 ? up : -up;
    });
}
ConstantSP invFFn(Heap*, Args& a) {
    double d1 = param(a[0], "invF", "numerator df"), d2 = param(a[1], "invF", "denominator df");
    return mapDoubles(a[2], "invF", [d1, d2](double p) {
        return invert([&](double x) { return betaI(d1 / 2, d2 / 2, d1 * x / (d1 * x + d2)); }, p, 0, 1);
    });
}
ConstantSP invBetaFn(Heap*, Args& a) {
    double p0 = param(a[0], "invBeta", "alpha"), q = param(a[1], "invBeta", "beta");
    return mapDoubles(a[2], "invBeta", [p0, q](double p) {
        if (!(p >= 0 && p <= 1)) return std::nan("");
        double lo = 0, hi = 1;
        for (int i = 0; i < 200; ++i) {
            double mid = (lo + hi) / 2;
            if (betaI(p0, q, mid) < p) lo = mid; else hi = mid;
        }
        return (lo + hi) / 2;
    });
}
ConstantSP invPoissonFn(Heap*, Args& a) {
    double m = param(a[0], "invPoisson", "mean");
    return mapDoubles(a[1], "invPoisson", [m](double p) {
        return invertDiscrete([&](double k) { return 1 - gammaP(k + 1, m); }, p, 1e9);
    });
}
ConstantSP invBinomialFn(Heap*, Args& a) {
    double n = param(a[0], "invBinomial", "trials"), pr = param(a[1], "invBinomial", "p", false);
    return mapDoubles(a[2], "invBinomial", [n, pr](double p) {
        return invertDiscrete([&](double k) { return k >= n ? 1.0 : betaI(n - k, k + 1, 1 - pr); }, p, n);
    });
}
ConstantSP invWeibullFn(Heap*, Args& a) {
    double k = param(a[0], "invWeibull", "alpha"), l = param(a[1], "invWeibull", "beta");
    return mapDoubles(a[2], "invWeibull", [k, l](double p) { return p >= 0 && p < 1 ? l * std::pow(-std::log(1 - p), 1 / k) : NAN; });
}

// ---- random draws ----

std::mutex drawMutex;
std::mt19937_64& engine() {
    static std::mt19937_64 g(std::random_device{}());
    return g;
}

INDEX drawCount(const ConstantSP& v, const char* fn) {
    return static_cast<INDEX>(requireCount(v, fn, "The count"));
}

template <class D>
ConstantSP drawMany(INDEX n, D dist) {
    double* out;
    VectorSP r = newDoubles(n, out);
    std::lock_guard<std::mutex> lock(drawMutex);
    for (INDEX i = 0; i < n; ++i) out[i] = static_cast<double>(dist(engine()));
    return r;
}

ConstantSP randExpFn(Heap*, Args& a) {
    double m = param(a[0], "randExp", "mean");
    return drawMany(drawCount(a[1], "randExp"), std::exponential_distribution<double>(1 / m));
}
ConstantSP randGammaFn(Heap*, Args& a) {
    double k = param(a[0], "randGamma", "shape"), s = param(a[1], "randGamma", "scale");
    return drawMany(drawCount(a[2], "randGamma"), std::gamma_distribution<double>(k, s));
}
ConstantSP randChiSquareFn(Heap*, Args& a) {
    double df = param(a[0], "randChiSquare", "df");
    return drawMany(drawCount(a[1], "randChiSquare"), std::chi_squared_distribution<double>(df));
}
ConstantSP randStudentFn(Heap*, Args& a) {
    double df = param(a[0], "randStudent", "df");
    return drawMany(drawCount(a[1], "randStudent"), std::student_t_distribution<double>(df));
}
ConstantSP randFFn(Heap*, Args& a) {
    double d1 = param(a[0], "randF", "numerator df"), d2 = param(a[1], "randF", "denominator df");
    return drawMany(drawCount(a[2], "randF"), std::fisher_f_distribution<double>(d1, d2));
}
ConstantSP randPoissonFn(Heap*, Args& a) {
    double m = param(a[0], "randPoisson", "mean");
    return drawMany(drawCount(a[1], "randPoisson"), std::poisson_distribution<long long>(m));
}
ConstantSP randBinomialFn(Heap*, Args& a) {
    double n = param(a[0], "randBinomial", "trials"), p = param(a[1], "randBinomial", "p", false);
    if (!(p >= 0 && p <= 1)) fail("randBinomial", "p must be in [0, 1]");
    return drawMany(drawCount(a[2], "randBinomial"), std::binomial_distribution<long long>(static_cast<long long>(n), p));
}
ConstantSP randWeibullFn(Heap*, Args& a) {
    double k = param(a[0], "randWeibull", "alpha"), l = param(a[1], "randWeibull", "beta");
    return drawMany(drawCount(a[2], "randWeibull"), std::weibull_distribution<double>(k, l));
}
ConstantSP randLogisticFn(Heap*, Args& a) {
    double m = param(a[0], "randLogistic", "mean", false), s = param(a[1], "randLogistic", "scale");
    std::uniform_real_distribution<double> u(0, 1);
    return drawMany(drawCount(a[2], "randLogistic"), [m, s, u](std::mt19937_64& g) mutable {
        double p = u(g);
        while (p <= 0) p = u(g);
        return m + s * std::log(p / (1 - p));
    });
}
ConstantSP randBetaFn(Heap*, Args& a) {
    double p = param(a[0], "randBeta", "alpha"), q = param(a[1], "randBeta", "beta");
    std::gamma_distribution<double> x(p, 1), y(q, 1);
    return drawMany(drawCount(a[2], "randBeta"), [x, y](std::mt19937_64& g) mutable {
        double u = x(g), v = y(g);
        return u / (u + v);
    });
}
// randDiscrete(values, probabilities, count)
ConstantSP randDiscreteFn(Heap*, Args& a) {
    const ConstantSP& v = a[0];
    if (!v->isVector()) fail("randDiscrete", "The values must be a vector");
    requireNumeric(a[1], "randDiscrete", "The probabilities");
    Doubles p(a[1], "randDiscrete");
    if (p.size() != v->size()) fail("randDiscrete", "The values and probabilities must have the same length");
    std::discrete_distribution<INDEX> d(p.data(), p.data() + p.size());
    INDEX n = drawCount(a[2], "randDiscrete");
    std::vector<INDEX> idx(n);
    {
        std::lock_guard<std::mutex> lock(drawMutex);
        for (INDEX& i : idx) i = d(engine());
    }
    return static_cast<Vector*>(v.get())->gather(idx.data(), static_cast<int>(n));
}

}  // namespace

const Family distributionFunctions{{
    {"cdfGamma", &cdfGammaFn, 3, 3, Kind::Scalar},
    {"cdfChiSquare", &cdfChiSquareFn, 2, 2, Kind::Scalar},
    {"cdfStudent", &cdfStudentFn, 2, 2, Kind::Scalar},
    {"cdfF", &cdfFFn, 3, 3, Kind::Scalar},
    {"cdfBeta", &cdfBetaFn, 3, 3, Kind::Scalar},
    {"cdfPoisson", &cdfPoissonFn, 2, 2, Kind::Scalar},
    {"cdfBinomial", &cdfBinomialFn, 3, 3, Kind::Scalar},
    {"cdfWeibull", &cdfWeibullFn, 3, 3, Kind::Scalar},
    {"invGamma", &invGammaFn, 3, 3, Kind::Scalar},
    {"invChiSquare", &invChiSquareFn, 2, 2, Kind::Scalar},
    {"invStudent", &invStudentFn, 2, 2, Kind::Scalar},
    {"invF", &invFFn, 3, 3, Kind::Scalar},
    {"invBeta", &invBetaFn, 3, 3, Kind::Scalar},
    {"invPoisson", &invPoissonFn, 2, 2, Kind::Scalar},
    {"invBinomial", &invBinomialFn, 3, 3, Kind::Scalar},
    {"invWeibull", &invWeibullFn, 3, 3, Kind::Scalar},
    {"randExp", &randExpFn, 2, 2, Kind::Scalar},
    {"randGamma", &randGammaFn, 3, 3, Kind::Scalar},
    {"randChiSquare", &randChiSquareFn, 2, 2, Kind::Scalar},
    {"randStudent", &randStudentFn, 2, 2, Kind::Scalar},
    {"randF", &randFFn, 3, 3, Kind::Scalar},
    {"randPoisson", &randPoissonFn, 2, 2, Kind::Scalar},
    {"randBinomial", &randBinomialFn, 3, 3, Kind::Scalar},
    {"randWeibull", &randWeibullFn, 3, 3, Kind::Scalar},
    {"randLogistic", &randLogisticFn, 3, 3, Kind::Scalar},
    {"randBeta", &randBetaFn, 3, 3, Kind::Scalar},
    {"randDiscrete", &randDiscreteFn, 3, 3, Kind::Scalar},
}};

}  // namespace qrn::builtin
