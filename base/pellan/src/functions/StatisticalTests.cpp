// Hypothesis tests on Boost.Math's distributions: tTest, zTest, fTest,
// chiSquareTest, ksTest, mannWhitneyUTest, anova, shapiroTest, and the Kolmogorov and Zipf
// distribution functions. A test answers a dictionary: "stat", "pValue" and
// what else the test has (degrees of freedom, a confidence interval). Nulls in
// samples are left out.
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/fisher_f.hpp>
#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/students_t.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "NumericSupport.h"

namespace qrn::builtin {

namespace {

namespace bm = boost::math;

// Reads X as doubles, drops the null entries and only then checks the count, so nulls never count
// toward atLeast. For example, [1, null, 3] with atLeast 2 passes as [1, 3], but [null, 5] is
// rejected.
std::vector<double> sample(const ConstantSP& x, const char* fn, const char* what, size_t atLeast) {
    std::vector<double> v = readVectorWithNulls(x, fn, what);
    v.erase(std::remove_if(v.begin(), v.end(), isNullDouble), v.end());
    if (v.size() < atLeast) reject(fn, std::string(what) + " must hold at least " + std::to_string(atLeast) + " values");
    return v;
}

// Sum over count. An empty vector would give 0/0, so every caller first goes through sample with
// atLeast of at least 1.
double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

// Sample variance with the n - 1 divisor, so it needs two values; tTest and fTest ask sample for
// at least 2. Example: {1, 2, 3} has mean 2 and squared deviations summing to 2, so the variance
// is 2 / 2 = 1.
double variance(const std::vector<double>& v) {
    double m = mean(v), s = 0;
    for (double e : v) s += (e - m) * (e - m);
    return s / (v.size() - 1);
}

// Which tail or tails the p-value and the confidence interval cover.
enum class Alternative { TwoSided, Less, Greater };

// Reads the optional text argument at position i, defaulting to "two-sided". Only these three
// exact, case-sensitive spellings are accepted; anything else is rejected.
Alternative alternativeArg(const Args& a, size_t i, const char* fn) {
    std::string s = optText(a, i, "two-sided", fn, "alternative");
    if (s == "two-sided") return Alternative::TwoSided;
    if (s == "less") return Alternative::Less;
    if (s == "greater") return Alternative::Greater;
    reject(fn, "alternative must be \"two-sided\", \"less\" or \"greater\"");
}

// The negated test rejects NaN as well as values outside the open interval, so both 0 and 1 fail.
double confidenceArg(const Args& a, size_t i, const char* fn) {
    double c = optDouble(a, i, 0.95, fn, "confLevel");
    if (!(c > 0 && c < 1)) reject(fn, "confLevel must lie in (0, 1)");
    return c;
}

// p-value of a statistic under a symmetric or one-sided alternative.
template <class Dist>
double pValue(const Dist& d, double stat, Alternative alt) {
    // The upper tail comes from Boost's complement rather than 1 - lower, which keeps its
    // precision far in the tail where 1 - cdf would round to zero.
    double lower = bm::cdf(d, stat), upper = bm::cdf(bm::complement(d, stat));
    if (alt == Alternative::Less) return lower;
    if (alt == Alternative::Greater) return upper;
    // Two-sided doubles the smaller tail and caps the result at 1. Example: a normal stat of 1.96
    // has an upper tail of about 0.025, so the two-sided p is about 0.05.
    return std::min(1.0, 2 * std::min(lower, upper));
}

// The interval of the estimate for the alternative at the confidence level.
template <class Dist>
void interval(Results& r, const Dist& d, double estimate, double se, double conf, Alternative alt) {
    // Infinite ends stand for the open side of a one-sided interval and are reported below as
    // null.
    double lo = -INFINITY, hi = INFINITY;
    if (alt == Alternative::TwoSided) {
        // A two-sided interval uses the 0.5 + conf/2 quantile. For conf 0.95 that is the 0.975
        // quantile, about 1.96 for the normal, so estimate 10 with se 1 gives [8.04, 11.96].
        double q = bm::quantile(d, 0.5 + conf / 2);
        lo = estimate - q * se, hi = estimate + q * se;
    } else if (alt == Alternative::Less) {
        // "less" bounds the estimate from above only, at the conf quantile; the lower end stays
        // open.
        hi = estimate + bm::quantile(d, conf) * se;
    } else {
        lo = estimate - bm::quantile(d, conf) * se;
    }
    // Open ends become nulls rather than infinite doubles in the result.
    r.set("lowerBound", std::isfinite(lo) ? doubleScalar(lo) : doubleNull());
    r.set("upperBound", std::isfinite(hi) ? doubleScalar(hi) : doubleNull());
}

// tTest(X, [Y], [mu=0], [confLevel=0.95], [equalVar=false], [alternative]):
// one-sample (mean of X against mu) or two-sample (mean of X - mean of Y
// against mu, Welch's unless equalVar).
ConstantSP tTestFn(Call& c) {
    // X needs two non-null values, because the one-sample standard error and Welch's formula both
    // use the sample variance.
    std::vector<double> x = sample(c[0], c.name, "X", 2);
    // The argument positions are fixed: Y is 1, mu is 2, confLevel is 3, equalVar is 4 and
    // alternative is 5.
    double mu = optDouble(c.args, 2, 0, c.name, "mu"), conf = confidenceArg(c.args, 3, c.name);
    bool equalVar = optBool(c.args, 4, false);
    Alternative alt = alternativeArg(c.args, 5, c.name);
    double estimate, se, df;
    if (!given(c.args, 1)) {
        // One-sample: se = s / sqrt(n) and df = n - 1.
        estimate = mean(x), se = std::sqrt(variance(x) / x.size()), df = x.size() - 1.0;
    } else {
        std::vector<double> y = sample(c[1], c.name, "Y", 2);
        double nx = x.size(), ny = y.size(), vx = variance(x), vy = variance(y);
        estimate = mean(x) - mean(y);
        if (equalVar) {
            // Pooled variance: both samples share one variance estimate with nx + ny - 2 degrees
            // of freedom.
            df = nx + ny - 2;
            double pooled = ((nx - 1) * vx + (ny - 1) * vy) / df;
            se = std::sqrt(pooled * (1 / nx + 1 / ny));
        } else {
            // Welch's standard error and Welch-Satterthwaite df. Example: vx = 4, nx = 5 and vy =
            // 9, ny = 10 give qx = 0.8 and qy = 0.9, se = sqrt(1.7) ≈ 1.30 and df = 2.89 / (0.16 +
            // 0.09) = 11.56.
            double qx = vx / nx, qy = vy / ny;
            se = std::sqrt(qx + qy);
            df = (qx + qy) * (qx + qy) / (qx * qx / (nx - 1) + qy * qy / (ny - 1));
        }
    }
    // The negated test catches both zero and NaN; with a zero se the t statistic below would
    // divide by zero.
    if (!(se > 0)) c.fail("the samples have no variance");
    // Only the statistic is shifted by mu. The estimate and its interval are reported for the raw
    // difference of means.
    double t = (estimate - mu) / se;
    bm::students_t dist(df);
    Results r;
    r.set("stat", t).set("pValue", pValue(dist, t, alt)).set("df", df).set("estimate", estimate);
    interval(r, dist, estimate, se, conf, alt);
    return r.value();
}

// zTest(X, [Y], [mu=0], [sigmaX=1], [sigmaY=1], [confLevel=0.95], [alternative]):
// the z statistic with known standard deviations.
ConstantSP zTestFn(Call& c) {
    // One value per sample is enough, because the standard deviations are given rather than
    // estimated.
    std::vector<double> x = sample(c[0], c.name, "X", 1);
    double mu = optDouble(c.args, 2, 0, c.name, "mu");
    double sx = optDouble(c.args, 3, 1, c.name, "sigmaX"), sy = optDouble(c.args, 4, 1, c.name, "sigmaY");
    // The negated tests reject zero, negative and NaN sigmas alike.
    if (!(sx > 0) || !(sy > 0)) c.fail("sigmaX and sigmaY must be positive");
    double conf = confidenceArg(c.args, 5, c.name);
    Alternative alt = alternativeArg(c.args, 6, c.name);
    // One-sample se is sigmaX / sqrt(n). sigmaY is read and checked but only used when Y is given.
    double estimate = mean(x), se = sx / std::sqrt(static_cast<double>(x.size()));
    if (given(c.args, 1)) {
        std::vector<double> y = sample(c[1], c.name, "Y", 1);
        estimate -= mean(y);
        // Two-sample se = sqrt(sx²/nx + sy²/ny). Example: sx = 2, nx = 4, sy = 3, ny = 9 gives
        // sqrt(1 + 1) ≈ 1.414.
        se = std::sqrt(sx * sx / x.size() + sy * sy / y.size());
    }
    double z = (estimate - mu) / se;
    bm::normal dist;
    Results r;
    r.set("stat", z).set("pValue", pValue(dist, z, alt)).set("estimate", estimate);
    interval(r, dist, estimate, se, conf, alt);
    return r.value();
}

// fTest(X, Y, [ratio=1], [confLevel=0.95], [alternative]): var(X) / var(Y)
// against ratio.
ConstantSP fTestFn(Call& c) {
    std::vector<double> x = sample(c[0], c.name, "X", 2), y = sample(c[1], c.name, "Y", 2);
    double ratio = optDouble(c.args, 2, 1, c.name, "ratio");
    if (!(ratio > 0)) c.fail("ratio must be positive");
    double conf = confidenceArg(c.args, 3, c.name);
    Alternative alt = alternativeArg(c.args, 4, c.name);
    double vy = variance(y);
    // Only Y's variance is checked, because it is the denominator. A constant X just gives an
    // estimate of 0.
    if (!(vy > 0)) c.fail("Y has no variance");
    // estimate is the observed variance ratio and f scales it by the hypothesised ratio. Example:
    // var(X) = 8, var(Y) = 2 and ratio 2 give estimate 4 and f = 2.
    double estimate = variance(x) / vy, f = estimate / ratio;
    double d1 = x.size() - 1.0, d2 = y.size() - 1.0;
    bm::fisher_f dist(d1, d2);
    Results r;
    r.set("stat", f).set("pValue", pValue(dist, f, alt)).set("numDf", d1).set("denomDf", d2).set("estimate", estimate);
    // A variance ratio cannot be negative, so the default lower end is 0 rather than minus
    // infinity; an infinite upper end is reported as null.
    double lo = 0, hi = INFINITY;
    if (alt == Alternative::TwoSided) {
        // The interval inverts the F quantiles: dividing the estimate by the upper quantile gives
        // the lower bound and by the lower quantile gives the upper bound.
        lo = estimate / bm::quantile(dist, 0.5 + conf / 2), hi = estimate / bm::quantile(dist, 0.5 - conf / 2);
    } else if (alt == Alternative::Less) {
        hi = estimate / bm::quantile(dist, 1 - conf);
    } else {
        lo = estimate / bm::quantile(dist, conf);
    }
    // The lower bound is always finite here (0 or a quotient), so it is stored without the null
    // check that the upper bound needs.
    r.set("lowerBound", lo).set("upperBound", std::isfinite(hi) ? doubleScalar(hi) : doubleNull());
    return r.value();
}

// chiSquareTest(X, [Y]): goodness of fit of the counts X to the expected
// counts Y (default: uniform, Y rescaled to X's total); for a matrix X, the
// test of independence of its contingency table (no continuity correction).
ConstantSP chiSquareTestFn(Call& c) {
    double stat = 0, df;
    // A matrix or table takes the contingency-table path; anything else is read as a single vector
    // of counts.
    if (c[0]->isMatrix() || c[0]->isTable()) {
        Dense t = readMatrix(c[0], c.name, "X");
        if (t.rows < 2 || t.cols < 2) c.fail("X must have at least two rows and two columns");
        // Row and column margins, accumulated in one pass together with the grand total.
        std::vector<double> rowSum(t.rows, 0), colSum(t.cols, 0);
        double total = 0;
        for (INDEX j = 0; j < t.cols; ++j)
            for (INDEX r = 0; r < t.rows; ++r) {
                // The check runs while summing, so the call fails at the first negative cell it
                // meets.
                if (t(r, j) < 0) c.fail("X must not hold negative counts");
                rowSum[r] += t(r, j), colSum[j] += t(r, j), total += t(r, j);
            }
        for (INDEX j = 0; j < t.cols; ++j)
            for (INDEX r = 0; r < t.rows; ++r) {
                // Expected count = row total × column total / grand total. Example: for [[10, 20],
                // [30, 40]] the margins are rows 30 and 70, columns 40 and 60, total 100, so cell
                // (0,0) expects 30 × 40 / 100 = 12.
                double e = rowSum[r] * colSum[j] / total;
                // A zero margin makes e zero, or NaN when the whole table is zero; either case
                // fails instead of dividing by it.
                if (!(e > 0)) c.fail("X has a row or column of zeros");
                stat += (t(r, j) - e) * (t(r, j) - e) / e;
            }
        // (rows - 1)(cols - 1); a 2×2 table has 1.
        df = (t.rows - 1.0) * (t.cols - 1.0);
    } else {
        std::vector<double> x = readVector(c[0], c.name, "X");
        if (x.size() < 2) c.fail("X must hold at least two counts");
        double total = std::accumulate(x.begin(), x.end(), 0.0);
        // The default expectation is uniform. Example: X = [10, 20, 30] expects 20 in each cell,
        // giving stat = (100 + 0 + 100) / 20 = 10 on 2 df.
        std::vector<double> e(x.size(), total / x.size());
        if (given(c.args, 1)) {
            e = readVector(c[1], c.name, "Y");
            if (e.size() != x.size()) c.fail("X and Y must have the same length");
            // Y is rescaled so that its total equals X's. Example: X totals 60 and Y = [1, 2, 3]
            // totals 6, so the expectations become [10, 20, 30].
            double et = std::accumulate(e.begin(), e.end(), 0.0);
            for (double& v : e) {
                if (!(v > 0)) c.fail("Y must hold positive expected counts");
                v *= total / et;
            }
        }
        for (size_t i = 0; i < x.size(); ++i) stat += (x[i] - e[i]) * (x[i] - e[i]) / e[i];
        df = x.size() - 1.0;
    }
    bm::chi_squared dist(df);
    Results r;
    // Only the upper tail is used, since a larger statistic means a worse fit.
    r.set("stat", stat).set("pValue", bm::cdf(bm::complement(dist, stat))).set("df", df);
    return r.value();
}

// The Kolmogorov distribution: P(K <= x) = 1 - 2 sum (-1)^(k-1) exp(-2 k^2 x^2);
// below x = 1 the theta-function form converges faster.
double kolmogorovCdf(double x) {
    // Zero, negative and NaN arguments all give 0.
    if (!(x > 0)) return 0;
    const double pi = 3.14159265358979323846;
    if (x < 1) {
        // For x < 1 it sums exp(-k² f) over odd k with f = π² / (8x²), then scales by sqrt(2π) /
        // x.
        double s = 0, f = pi * pi / (8 * x * x);
        for (int k = 1; k < 100; k += 2) {
            double term = std::exp(-k * k * f);
            s += term;
            // It stops once a term no longer changes the sum at double precision; at most 50 odd
            // terms are used.
            if (term < 1e-17 * s) break;
        }
        return std::sqrt(2 * pi) / x * s;
    }
    // For x >= 1 the alternating series converges within a few terms. Example: at x = 1 the first
    // term is exp(-2) ≈ 0.135 and the next is about 0.0003, so the CDF is about 0.73.
    double s = 0;
    for (int k = 1; k < 100; ++k) {
        double term = std::exp(-2.0 * k * k * x * x);
        s += (k % 2 ? term : -term);
        if (term < 1e-300) break;
    }
    return 1 - 2 * s;
}

// Upper tail P(K > x). At x >= 1 it returns 2s directly instead of 1 - cdf, so tiny tail
// probabilities do not cancel to zero. For x <= 0 the result is 1.
double kolmogorovSf(double x) {
    if (x < 1) return 1 - kolmogorovCdf(x);
    double s = 0;
    for (int k = 1; k < 100; ++k) {
        double term = std::exp(-2.0 * k * k * x * x);
        s += (k % 2 ? term : -term);
        if (term < 1e-300) break;
    }
    return 2 * s;
}

// cdfKolmogorov(X): the limiting distribution of sqrt(n) times the KS statistic.
ConstantSP cdfKolmogorovFn(Call& c) {
    // Nulls are kept as placeholders so output positions match the input; they come out as NaN.
    std::vector<double> x = readVectorWithNulls(c[0], c.name, "X");
    for (double& v : x) v = isNullDouble(v) ? NAN : kolmogorovCdf(v);
    // A scalar argument gives a scalar back rather than a one-element vector.
    if (c[0]->isScalar()) return doubleScalar(x[0]);
    return vectorValue(x);
}

// ksTest(X, Y): the two-sample Kolmogorov-Smirnov statistic D and its
// asymptotic p-value P(K > D sqrt(n m / (n + m))).
ConstantSP ksTestFn(Call& c) {
    std::vector<double> x = sample(c[0], c.name, "X", 1), y = sample(c[1], c.name, "Y", 1);
    // Both samples are sorted so that their empirical CDFs can be walked in one merge.
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    double n = x.size(), m = y.size(), d = 0;
    size_t i = 0, j = 0;
    // Each step moves past every copy of the smallest pending value in both samples, so ties never
    // open a false gap. Once one sample is used up its CDF is 1 and the gap can only shrink, so
    // the loop can stop there. Example: X = [1, 2], Y = [2, 3] gives gaps 0.5 at v = 1 and 0.5 at
    // v = 2, so D = 0.5.
    while (i < x.size() && j < y.size()) {
        double v = std::min(x[i], y[j]);
        while (i < x.size() && x[i] == v) ++i;
        while (j < y.size() && y[j] == v) ++j;
        d = std::max(d, std::fabs(i / n - j / m));
    }
    Results r;
    // D is scaled by sqrt(nm / (n + m)); for n = m = 2 the factor is 1, so p = kolmogorovSf(0.5).
    // The cap at 1 bounds rounding.
    r.set("stat", d).set("pValue", std::min(1.0, kolmogorovSf(d * std::sqrt(n * m / (n + m)))));
    return r.value();
}

// Ranks from 1, ties sharing their average; adds sum(t^3 - t) of the ties to tieSum.
std::vector<double> ranks(const std::vector<double>& v, double& tieSum) {
    // It sorts positions rather than values, so each rank can be written back to the element's
    // original place.
    std::vector<size_t> idx(v.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::sort(idx.begin(), idx.end(), [&](size_t p, size_t q) { return v[p] < v[q]; });
    std::vector<double> r(v.size());
    for (size_t i = 0; i < idx.size();) {
        size_t j = i;
        while (j + 1 < idx.size() && v[idx[j + 1]] == v[idx[i]]) ++j;
        // t is the length of the run of equal values found just above; a value with no ties has t
        // = 1 and adds nothing to tieSum.
        double t = j - i + 1.0;
        tieSum += t * t * t - t;
        // Sorted positions i..j share the average 1-based rank (i + j)/2 + 1. Example: [5, 3, 5]
        // ranks 3 as 1 and both 5s as 2.5, adding 2³ - 2 = 6 to tieSum. tieSum is added to, never
        // reset, so the caller starts it at 0.
        for (size_t k = i; k <= j; ++k) r[idx[k]] = (i + j) / 2.0 + 1;
        i = j + 1;
    }
    return r;
}

// mannWhitneyUTest(X, Y, [alternative], [useContinuity=true]): U of X and the
// normal approximation's p-value with the tie correction.
ConstantSP mannWhitneyUTestFn(Call& c) {
    std::vector<double> x = sample(c[0], c.name, "X", 1), y = sample(c[1], c.name, "Y", 1);
    Alternative alt = alternativeArg(c.args, 2, c.name);
    bool continuity = optBool(c.args, 3, true);
    // X comes first in the pooled vector, so the first n1 ranks are X's.
    std::vector<double> all(x);
    all.insert(all.end(), y.begin(), y.end());
    double tieSum = 0;
    std::vector<double> r = ranks(all, tieSum);
    double n1 = x.size(), n2 = y.size(), n = n1 + n2;
    double r1 = std::accumulate(r.begin(), r.begin() + x.size(), 0.0);
    // U1 = R1 - n1(n1 + 1)/2 and U2 = n1·n2 - U1. Example: X = [1, 2], Y = [3, 4] gives R1 = 3, U1
    // = 0, U2 = 4 and mean 2.
    double u1 = r1 - n1 * (n1 + 1) / 2, u2 = n1 * n2 - u1, mu = n1 * n2 / 2;
    // The variance is reduced by the tie term. Without ties and with n = 4 this is sqrt(4/12 × 5)
    // ≈ 1.29; when every value is tied it falls to 0.
    double sigma = std::sqrt(n1 * n2 / 12 * ((n + 1) - tieSum / (n * (n - 1))));
    // Every branch uses the upper normal tail. Two-sided picks the larger U, "greater" uses U1 and
    // "less" uses U2, so U2 large means X tends to be smaller.
    double u = alt == Alternative::TwoSided ? std::max(u1, u2) : (alt == Alternative::Greater ? u1 : u2);
    // The continuity correction always subtracts 0.5. Example: U = 4, mean 2 and sigma 1.29 give z
    // ≈ 1.16.
    double z = (u - mu - (continuity ? 0.5 : 0)) / sigma;
    double p = bm::cdf(bm::complement(bm::normal(), z));
    if (alt == Alternative::TwoSided) p = std::min(1.0, 2 * p);
    Results res;
    // The stat is always U1, whichever U was tested. The p-value is null when sigma is zero,
    // because z would then be infinite or NaN.
    res.set("stat", u1).set("pValue", sigma > 0 ? doubleScalar(p) : doubleNull());
    return res.value();
}

// anova(samples): one-way analysis of variance of a tuple of samples.
ConstantSP anovaFn(Call& c) {
    // A tuple shows up as a vector of type DT_ANY; each element is then read as its own sample.
    if (!c[0]->isVector() || c[0]->getType() != DT_ANY || c[0]->size() < 2)
        c.fail("samples must be a tuple of at least two numeric vectors");
    std::vector<std::vector<double>> groups;
    // Each sample must keep at least one value after its nulls are dropped.
    for (INDEX i = 0; i < c[0]->size(); ++i) groups.push_back(sample(c[0]->get(i), c.name, "each sample", 1));
    double total = 0, count = 0;
    for (auto& g : groups) total += std::accumulate(g.begin(), g.end(), 0.0), count += g.size();
    // The grand mean is taken over all values pooled, not as the mean of the group means, so
    // larger groups weigh more.
    double grand = total / count, ssb = 0, ssw = 0;
    for (auto& g : groups) {
        double m = mean(g);
        // The between-group sum of squares weights each group's squared offset from the grand mean
        // by its size.
        ssb += g.size() * (m - grand) * (m - grand);
        for (double v : g) ssw += (v - m) * (v - m);
    }
    // k groups and N values give k - 1 and N - k degrees of freedom; sizes 2, 3 and 4 give 2 and
    // 6.
    double dfb = groups.size() - 1.0, dfw = count - groups.size();
    if (!(dfw > 0)) c.fail("the samples must hold more values than there are samples");
    // When ssw is 0, f is infinite or NaN; that is why the p-value below becomes null.
    double f = (ssb / dfb) / (ssw / dfw);
    Results r;
    r.set("stat", f)
        .set("pValue", ssw > 0 ? doubleScalar(bm::cdf(bm::complement(bm::fisher_f(dfb, dfw), f))) : doubleNull())
        .set("dfBetween", dfb).set("dfWithin", dfw).set("ssBetween", ssb).set("ssWithin", ssw);
    return r.value();
}

// esd(X, [maxOutliers=1], [alpha=0.05]): the generalised extreme Studentised
// deviate test: the positions (from 0) of the outliers it finds, most extreme
// first. Nulls are skipped and keep their positions.
ConstantSP esdFn(Call& c) {
    // Nulls are read but not dropped, so the positions returned refer to the original vector.
    std::vector<double> x = readVectorWithNulls(c[0], c.name, "X");
    long long maxOutliers = optInteger(c.args, 1, 1, c.name, "maxOutliers");
    double alpha = optDouble(c.args, 2, 0.05, c.name, "alpha");
    if (!(alpha > 0 && alpha < 1)) c.fail("alpha must lie in (0, 1)");
    // live holds the indices of the non-null values still in play; it shrinks by one each round.
    std::vector<int> live;
    for (size_t i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i])) live.push_back(static_cast<int>(i));
    double n = live.size();
    // The n - 3 limit keeps the t distribution's df = n - i - 1 at 2 or more in the last round.
    // Example: 10 values allow at most 7 rounds.
    if (maxOutliers < 0 || maxOutliers > n - 3) c.fail("maxOutliers must be 0 to the number of values - 3");
    std::vector<int> removed;
    int found = 0;
    // Each round recomputes the mean and sd over the values left, then tests the one farthest from
    // the mean.
    for (long long i = 1; i <= maxOutliers; ++i) {
        double m = 0, ss = 0;
        for (int k : live) m += x[k];
        m /= live.size();
        for (int k : live) ss += (x[k] - m) * (x[k] - m);
        double sd = std::sqrt(ss / (live.size() - 1));
        // A constant remainder has no spread to test against, so the rounds stop.
        if (!(sd > 0)) break;
        size_t at = 0;
        // The strict > keeps the earliest index among equally distant values.
        for (size_t k = 1; k < live.size(); ++k)
            if (std::fabs(x[live[k]] - m) > std::fabs(x[live[at]] - m)) at = k;
        double r = std::fabs(x[live[at]] - m) / sd;
        // This is the critical value for round i, built from the t quantile at 1 - alpha / (2(n -
        // i + 1)) with n - i - 1 df.
        double df = n - i - 1, t = bm::quantile(bm::students_t(df), 1 - alpha / (2 * (n - i + 1)));
        double lambda = (n - i) * t / std::sqrt((df + t * t) * (n - i + 1));
        // The candidate is removed whether or not it passes, so later rounds test the reduced
        // sample.
        removed.push_back(live[at]);
        live.erase(live.begin() + at);
        // found is the last round whose statistic exceeded its critical value. Every candidate up
        // to that round counts as an outlier, even candidates from earlier rounds that failed
        // their own test.
        if (r > lambda) found = static_cast<int>(i);
    }
    // This keeps the first found candidates, in removal order, which is most extreme first.
    removed.resize(found);
    return intVectorValue(removed);
}

// cdfZipf(num, exponent, X): P(K <= X) of the Zipf law on 1..num.
ConstantSP cdfZipfFn(Call& c) {
    long long n = readInteger(c[0], c.name, "num");
    double s = readDouble(c[1], c.name, "exponent");
    // The cap bounds the cumulative table below, which holds num + 1 doubles.
    if (n < 1 || n > 100000000) c.fail("num must be 1 to 100000000");
    if (!(s > 0)) c.fail("exponent must be positive");
    std::vector<double> cum(static_cast<size_t>(n) + 1, 0.0);
    // cum[k] is the sum of j^-s for j <= k, and cum[n] is the normaliser. Example: n = 3, s = 1
    // gives 1, 1.5 and 1.833, so P(K <= 2) = 1.5 / 1.833 ≈ 0.818.
    for (long long k = 1; k <= n; ++k) cum[k] = cum[k - 1] + std::pow(static_cast<double>(k), -s);
    std::vector<double> x = readVectorWithNulls(c[2], c.name, "X");
    for (double& v : x) {
        // Values below 1 give 0. Fractions are floored and values above num are clipped to num,
        // which gives 1.
        if (isNullDouble(v)) v = NAN;
        else v = v < 1 ? 0 : cum[static_cast<size_t>(std::min<double>(std::floor(v), n))] / cum[n];
    }
    if (c[2]->isScalar()) return doubleScalar(x[0]);
    return vectorValue(x);
}


// The Shapiro-Wilk W statistic and its p-value by Royston's approximations
// (algorithm AS R94) for 3 to 5000 values, on the sorted sample.
std::pair<double, double> shapiroWilk(std::vector<double> x, const char* fn) {
    const size_t n = x.size();
    std::sort(x.begin(), x.end());
    double range = x[n - 1] - x[0];
    // The test is relative to the size of the smallest value, so near-constant large values are
    // also rejected. It also keeps the division by range below from being zero.
    if (!(range > 1e-19 * std::max(1.0, std::fabs(x[0])))) reject(fn, "X must not be constant");
    // Centring on a middle value keeps the divisions below precise.
    double mid = x[n / 2];
    for (double& v : x) v -= mid;
    // poly evaluates c[0] + c[1]v + … + c[order-1]v^(order-1) by Horner's rule, so the
    // coefficients run from the lowest power up.
    auto poly = [](const double* c, int order, double v) {
        double r = 0;
        for (int i = order - 1; i >= 0; --i) r = r * v + c[i];
        return r;
    };
    // Only the lower half of the coefficients is stored; with odd n the middle one is 0.
    const size_t half = n / 2;
    std::vector<double> a(half);
    const double an = static_cast<double>(n);
    if (n == 3) {
        a[0] = std::sqrt(0.5);
    } else {
        static const double c1[] = {0.0, 0.221157, -0.147981, -2.07119, 4.434685, -2.706056};
        static const double c2[] = {0.0, 0.042981, -0.293762, -1.752461, 5.682633, -3.582633};
        std::vector<double> m(half);
        double summ2 = 0;
        for (size_t i = 0; i < half; ++i) {
            // m[i] approximates the expected normal order statistics of the lower half, so every
            // m[i] is negative.
            m[i] = bm::quantile(bm::normal(), (i + 1 - 0.375) / (an + 0.25));
            summ2 += m[i] * m[i];
        }
        // The sum of squares is doubled because the upper half mirrors the lower.
        summ2 *= 2;
        double ssumm2 = std::sqrt(summ2), rsn = 1 / std::sqrt(an);
        // The first coefficient is -m[0] / sqrt(summ2) plus a polynomial correction in 1 /
        // sqrt(n).
        double a1 = poly(c1, 6, rsn) - m[0] / ssumm2, fac;
        size_t from;
        if (n > 5) {
            double a2 = -m[1] / ssumm2 + poly(c2, 6, rsn);
            // fac is chosen so that the full mirrored coefficient vector has a sum of squares of
            // 1. The corrected entries take their share, and the rest are scaled to fill the
            // remainder.
            fac = std::sqrt((summ2 - 2 * m[0] * m[0] - 2 * m[1] * m[1]) / (1 - 2 * a1 * a1 - 2 * a2 * a2));
            a[1] = a2, from = 2;
        } else {
            fac = std::sqrt((summ2 - 2 * m[0] * m[0]) / (1 - 2 * a1 * a1));
            from = 1;
        }
        a[0] = a1;
        // The uncorrected coefficients are -m[i] / fac, which is positive because m[i] < 0.
        for (size_t i = from; i < half; ++i) a[i] = -m[i] / fac;
    }
    // W is the squared correlation of the sample with the coefficients
    // (antisymmetric: -a[0], -a[1], ..., a[1], a[0]).
    auto coef = [&](size_t i) {
        // For i < j the lower half takes -a[i] and the mirrored upper half takes a[j]; the middle
        // element of an odd n gets 0.
        size_t j = n - 1 - i;
        if (i == j) return 0.0;
        return i < j ? -a[i] : a[j];
    };
    double sa = 0, sx = 0;
    // The values are divided by range; W is a squared correlation, so scaling does not change it.
    for (size_t i = 0; i < n; ++i) sa += coef(i), sx += x[i] / range;
    sa /= an, sx /= an;
    double ssa = 0, ssx = 0, sax = 0;
    for (size_t i = 0; i < n; ++i) {
        double asa = coef(i) - sa, xsx = x[i] / range - sx;
        ssa += asa * asa, ssx += xsx * xsx, sax += asa * xsx;
    }
    double ssassx = std::sqrt(ssa * ssx);
    // 1 - W is formed as a product of a difference and a sum rather than as 1 - r², which keeps
    // its precision when W is near 1.
    double w1 = (ssassx - sax) * (ssassx + sax) / (ssa * ssx), w = 1 - w1;
    if (n == 3) {
        const double pi6 = 1.90985931710274, stqr = 1.04719755119660;
        // For three values the p-value comes from a closed form in asin(sqrt(W)) and is clamped at
        // 0.
        return {w, std::max(0.0, pi6 * (std::asin(std::sqrt(w)) - stqr))};
    }
    // The p-value is based on y = log(1 - W), which is compared against a normal law.
    double y = std::log(w1), lx = std::log(an), mean, sd;
    if (n <= 11) {
        static const double g[] = {-2.273, 0.459}, c3[] = {0.544, -0.39978, 0.025054, -6.714e-4},
                            c4[] = {1.3822, -0.77857, 0.062767, -0.0020322};
        double gamma = poly(g, 2, an);
        // For 4 to 11 values, y must stay below gamma for the transform -log(gamma - y) to exist;
        // otherwise the function returns a fixed tiny p.
        if (y >= gamma) return {w, 1e-99};
        y = -std::log(gamma - y);
        mean = poly(c3, 4, an), sd = std::exp(poly(c4, 4, an));
    } else {
        static const double c5[] = {-1.5861, -0.31082, -0.083751, 0.0038915}, c6[] = {-0.4803, -0.082676, 0.0030302};
        // From 12 values on, the mean and sd of y are polynomials in log n.
        mean = poly(c5, 4, lx), sd = std::exp(poly(c6, 3, lx));
    }
    // Upper normal tail of the standardised y.
    return {w, bm::cdf(bm::complement(bm::normal(), (y - mean) / sd))};
}

// shapiroTest(X): the Shapiro-Wilk test of normality: "stat" (W) and "pValue";
// nulls are left out, 3 to 5000 values.
ConstantSP shapiroTestFn(Call& c) {
    std::vector<double> x = sample(c[0], c.name, "X", 3);
    if (x.size() > 5000) reject(c.name, "X must hold at most 5000 values");
    // The sample is moved in, since shapiroWilk sorts and centres its own copy.
    auto [w, p] = shapiroWilk(std::move(x), c.name);
    return Results().set("stat", w).set("pValue", p).value();
}

}  // namespace

// The two numbers after each function are its minimum and maximum argument counts, matching the
// required and total parameters in its signature.
const Family statisticalTests{{
    fn<"tTest", &tTestFn>(1, 6, Kind::Table,
                          "tTest(X, [Y], [mu=0], [confLevel=0.95], [equalVar=false], [alternative])"),
    fn<"zTest", &zTestFn>(1, 7, Kind::Table,
                          "zTest(X, [Y], [mu=0], [sigmaX=1], [sigmaY=1], [confLevel=0.95], [alternative])"),
    fn<"fTest", &fTestFn>(2, 5, Kind::Table, "fTest(X, Y, [ratio=1], [confLevel=0.95], [alternative])"),
    fn<"chiSquareTest", &chiSquareTestFn>(1, 2, Kind::Table, "chiSquareTest(X, [Y])"),
    fn<"ksTest", &ksTestFn>(2, 2, Kind::Table, "ksTest(X, Y)"),
    fn<"mannWhitneyUTest", &mannWhitneyUTestFn>(2, 4, Kind::Table,
                                                "mannWhitneyUTest(X, Y, [alternative], [useContinuity=true])"),
    fn<"anova", &anovaFn>(1, 1, Kind::Table, "anova(samples)"),
    fn<"esd", &esdFn>(1, 3, Kind::Scalar, "esd(X, [maxOutliers=1], [alpha=0.05])"),
    fn<"cdfKolmogorov", &cdfKolmogorovFn>(1, 1, Kind::Scalar, "cdfKolmogorov(X)"),
    fn<"cdfZipf", &cdfZipfFn>(3, 3, Kind::Scalar, "cdfZipf(num, exponent, X)"),
    fn<"shapiroTest", &shapiroTestFn>(1, 1, Kind::Table, "shapiroTest(X)"),
}};

}  // namespace qrn::builtin
