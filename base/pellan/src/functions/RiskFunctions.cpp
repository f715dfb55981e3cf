// Risk and technical helpers: value at risk and expected shortfall of a
// return series, true range, the moving-average selector ma, and running
// percentiles.
#include <algorithm>
#include <cmath>

#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Checks that x is numeric and copies out only its non-null values, in input order; the result is
// empty when every value is null.
std::vector<double> presentRiskValues(const ConstantSP& x, const char* fn) {
    requireNumeric(x, fn);
    Doubles in(x, fn);
    std::vector<double> v;
    for (INDEX i = 0; i < in.size(); ++i)
        if (!isNullDouble(in[i])) v.push_back(in[i]);
    return v;
}

// Expects v sorted ascending and non-empty, and interpolates linearly between neighbouring order
// statistics; for five values and q = 0.05, pos = 0.2, so the result is v[0] + 0.2 * (v[1] -
// v[0]).
double quantileSorted(const std::vector<double>& v, double q) {
    double pos = q * (v.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    return lo + 1 < v.size() ? v[lo] + (v[lo + 1] - v[lo]) * (pos - lo) : v[lo];
}

// Standard normal quantile by bisection on erfc (enough for risk levels).
double normalQuantile(double p) {
    // The loop keeps Phi(lo) < p <= Phi(hi), where Phi(x) = 0.5 * erfc(-x / sqrt 2); 200 halvings
    // of the width-80 interval leave far less than double precision.
    double lo = -40, hi = 40;
    for (int i = 0; i < 200; ++i) {
        double mid = (lo + hi) / 2;
        if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid; else hi = mid;
    }
    return (lo + hi) / 2;
}

// Computes the mean and the sample standard deviation with divisor n - 1, so s is NaN for a single
// value.
void meanStd(const std::vector<double>& v, double& m, double& s) {
    m = 0;
    for (double x : v) m += x;
    m /= v.size();
    s = 0;
    for (double x : v) s += (x - m) * (x - m);
    s = v.size() > 1 ? std::sqrt(s / (v.size() - 1)) : NAN;
}

struct RiskArgs {
    std::vector<double> returns;
    std::string method;
    double level;
};

RiskArgs riskArgs(Args& a, const char* fn) {
    // a[1] must be text naming the method, and the confidence level defaults to 0.95 when only two
    // arguments are given.
    RiskArgs r{presentRiskValues(a[0], fn), requireText(a[1], fn, "method"), 0.95};
    if (a.size() > 2) r.level = a[2]->getDouble();
    // The negated test also rejects a NaN level.
    if (!(r.level > 0 && r.level < 1)) fail(fn, "confidenceLevel must be in (0, 1)");
    // This guarantees meanStd a divisor of at least one and gives quantileSorted a non-empty
    // vector.
    if (r.returns.size() < 2) fail(fn, "At least two returns are needed");
    return r;
}

// valueAtRisk(returns, method, [confidenceLevel=0.95]): the loss (a positive
// number) not exceeded with that confidence; methods "historical", "normal",
// "logNormal".
ConstantSP valueAtRiskFn(Call& c) {
    RiskArgs r = riskArgs(c.args, c.name);
    // q is the tail probability, e.g. 0.05 for a 95% level.
    double q = 1 - r.level;
    if (r.method == "historical") {
        std::sort(r.returns.begin(), r.returns.end());
        // The quantile is negated so that a loss is positive; with 20 sorted returns and q = 0.05,
        // pos = 0.95, so the cut is nearly the second smallest return.
        return doubleScalar(-quantileSorted(r.returns, q));
    }
    if (r.method == "normal") {
        double m, s;
        meanStd(r.returns, m, s);
        // normalQuantile(0.05) is about -1.645, so the result is 1.645 * s - m.
        return doubleScalar(-(m + normalQuantile(q) * s));
    }
    if (r.method == "logNormal") {
        // log1p turns simple returns into log returns, and 1 - exp(...) below maps the log-return
        // quantile back to a simple loss.
        for (double& x : r.returns) x = std::log1p(x);
        double m, s;
        meanStd(r.returns, m, s);
        return doubleScalar(1 - std::exp(m + normalQuantile(q) * s));
    }
    c.fail("method must be historical, normal or logNormal");
}

// condValueAtRisk(returns, method, [confidenceLevel=0.95]): the mean loss
// beyond the value at risk; methods "historical" and "normal".
ConstantSP condValueAtRiskFn(Call& c) {
    RiskArgs r = riskArgs(c.args, c.name);
    double q = 1 - r.level;
    if (r.method == "historical") {
        std::sort(r.returns.begin(), r.returns.end());
        // The cut is never below the smallest return, so at least one return passes the x <= cut
        // test and n is never zero.
        double cut = quantileSorted(r.returns, q), s = 0;
        int n = 0;
        for (double x : r.returns)
            if (x <= cut) s += x, ++n;
        return doubleScalar(-s / n);
    }
    if (r.method == "normal") {
        double m, s;
        meanStd(r.returns, m, s);
        double z = normalQuantile(q);
        double density = std::exp(-z * z / 2) / std::sqrt(2 * M_PI);
        // Normal expected shortfall: for q = 0.05, z is about -1.645 and density about 0.103, so
        // the loss is about 2.063 * s - m.
        return doubleScalar(-(m - s * density / q));
    }
    c.fail("method must be historical or normal");
}

// trueRange(high, low, close): max(high - low, |high - prev close|, |low - prev close|).
ConstantSP trueRangeFn(Call& call) {
    for (int k = 0; k < 3; ++k) requireNumeric(call[k], call.name);
    Doubles h(call[0], call.name), l(call[1], call.name), c(call[2], call.name);
    INDEX n = h.size();
    if (l.size() != n || c.size() != n) call.fail("high, low and close must have the same length");
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) {
        // A null high or low gives a null entry.
        if (isNullDouble(h[i]) || isNullDouble(l[i])) {
            out[i] = DOUBLE_NULL;
            continue;
        }
        double tr = h[i] - l[i];
        // The first element or a null previous close leaves just high - low; for example, high 12,
        // low 10 and previous close 9 give max(2, 3, 1) = 3.
        if (i > 0 && !isNullDouble(c[i - 1])) tr = std::max({tr, std::fabs(h[i] - c[i - 1]), std::fabs(l[i] - c[i - 1])});
        out[i] = tr;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// ma(x, window, maType): 0 sma, 1 ema, 2 wma, 3 dema, 4 tema, 5 trima.
ConstantSP maFn(Call& c) {
    // Array positions match the maType codes, so t indexes the name directly.
    static const char* const kinds[] = {"sma", "ema", "wma", "dema", "tema", "trima"};
    long long t = requireInteger(c[2], c.name, "maType");
    if (t < 0 || t > 5) c.fail("maType must be 0 (sma) to 5 (trima)");
    // The chosen average is looked up by name in the global function registry and receives x and
    // window unchanged.
    const script::SystemFunction* fn = script::FunctionRegistry::global().find(kinds[t]);
    Args call{c[0], c[1]};
    return fn->def->call(c.heap, call);
}

// cumpercentile(x, percent): the percentile of the values present so far,
// with linear interpolation.
ConstantSP cumpercentileFn(Call& c) {
    requireNumeric(c[0], c.name);
    if (!c[0]->isVector()) c.fail("The argument must be a vector");
    double p = c[1]->getDouble();
    // The negated range test also rejects a NaN percent.
    if (!(p >= 0 && p <= 100)) c.fail("The percentile must be between 0 and 100");
    Doubles x(c[0], c.name);
    INDEX n = x.size();
    // order statistics through a Fenwick tree over the ranks of the values
    std::vector<double> sorted;
    for (INDEX i = 0; i < n; ++i)
        if (!isNullDouble(x[i])) sorted.push_back(x[i]);
    std::sort(sorted.begin(), sorted.end());
    size_t m = sorted.size();
    // tree is a 1-based Fenwick tree counting inserted slots of sorted, and used counts how many
    // copies of each distinct value have been inserted so far.
    std::vector<int> tree(m + 1, 0), used(m, 0);
    // i & (0 - i) isolates the lowest set bit, stepping to each node that covers slot i.
    auto addAt = [&](size_t i) { for (++i; i <= m; i += i & (0 - i)) ++tree[i]; };
    size_t top = 1;
    while (top * 2 <= m) top *= 2;
    auto kth = [&](size_t k) {  // the k-th smallest inserted, 0-based
        size_t pos = 0;
        int rest = static_cast<int>(k) + 1;
        for (size_t step = top; step > 0; step /= 2)
            if (pos + step <= m && tree[pos + step] < rest) pos += step, rest -= tree[pos];
        return sorted[pos];
    };
    double* out;
    VectorSP r = newDoubles(n, out);
    size_t count = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(x[i])) {
            size_t k = std::lower_bound(sorted.begin(), sorted.end(), x[i]) - sorted.begin();
            // For sorted {2, 5, 5, 7}, the first 5 takes slot 1 and the second takes slot 2.
            k += used[k]++;  // equal values take successive slots
            addAt(k);
            ++count;
        }
        // Outputs stay null until the first present value arrives.
        if (count == 0) {
            out[i] = DOUBLE_NULL;
            continue;
        }
        // For p = 50 and count = 4, pos = 1.5, which averages the second and third smallest
        // values.
        double pos = p / 100 * (count - 1);
        size_t lo = static_cast<size_t>(std::floor(pos));
        double a0 = kth(lo);
        out[i] = lo + 1 < count ? a0 + (kth(lo + 1) - a0) * (pos - lo) : a0;
    }
    markDoubleNulls(r, out, n);
    return r;
}

}  // namespace

// Each entry gives the minimum and maximum argument counts, the function kind and the usage text.
const Family riskFunctions{{
    fn<"valueAtRisk", &valueAtRiskFn>(2, 3, Kind::Aggregate, "valueAtRisk(returns, method, [confidenceLevel=0.95])"),
    fn<"condValueAtRisk", &condValueAtRiskFn>(2, 3, Kind::Aggregate,
                                              "condValueAtRisk(returns, method, [confidenceLevel=0.95])"),
    fn<"trueRange", &trueRangeFn>(3, 3, Kind::Scalar, "trueRange(high, low, close)"),
    fn<"ma", &maFn>(3, 3, Kind::Scalar, "ma(X, window, maType)"),
    fn<"cumpercentile", &cumpercentileFn>(2, 2, Kind::Scalar, "cumpercentile(X, percent)"),
}};

}  // namespace qrn::builtin
