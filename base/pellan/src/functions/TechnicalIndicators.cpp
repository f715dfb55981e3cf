// Technical indicators. The moving averages sma, wma, trima, dema, tema,
// wilder and ema say how each treats nulls. gema, t3, kama, zigzag and talib
// follow the null-prefix rules of common technical-analysis libraries:
// leading nulls are skipped, a result is null until its lookback is filled,
// and a null inside the series gives a null result without changing the
// state; their exponential averages are seeded with the simple mean of their
// first `window` values.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "Executors.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Util.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

long long windowOf(Call& c, size_t i, long long least = 1) {
    long long w = requireInteger(c[i], c.name, "window");
    if (w < least) c.fail("window must be an integer of at least " + std::to_string(least));
    return std::min<long long>(w, INT_MAX);  // past the longest vector every window is alike; w + 1 stays exact
}

// Exponential average with smoothing alpha over the values present, seeded
// with the mean of the first w of them.
std::vector<double> seededEma(const std::vector<double>& x, long long w, double alpha) {
    std::vector<double> out(x.size(), DOUBLE_NULL);
    double e = 0, seed = 0;
    long long seen = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i])) continue;
        ++seen;
        if (seen < w) seed += x[i];
        else if (seen == w) out[i] = e = (seed + x[i]) / w;
        else out[i] = e = e + alpha * (x[i] - e);
    }
    return out;
}

std::vector<double> inputOf(Call& c) {
    requireSeries(c[0], c.name);
    requireNumeric(c[0], c.name, "X");
    Doubles d(c[0], c.name);
    return std::vector<double>(d.data(), d.data() + d.size());
}

ConstantSP toVector(const std::vector<double>& y) {
    double* out;
    VectorSP r = newDoubles(static_cast<INDEX>(y.size()), out);
    for (size_t i = 0; i < y.size(); ++i) out[i] = std::isfinite(y[i]) ? y[i] : DOUBLE_NULL;
    markDoubleNulls(r, out, static_cast<INDEX>(y.size()));
    return r;
}

// gema(X, window, alpha): exponential average with smoothing alpha in (0, 1].
ConstantSP gemaFn(Call& c) {
    std::vector<double> x = inputOf(c);
    long long w = windowOf(c, 1);
    if (!c[2]->isScalar() || !isNumeric(c[2]) || c[2]->isNull()) c.fail("alpha must be a number");
    double alpha = c[2]->getDouble();
    if (!(alpha > 0 && alpha <= 1)) c.fail("alpha must be in (0, 1]");
    return toVector(seededEma(x, w, alpha));
}

// t3(X, window, [vfactor=0.7]): Tillson's T3, six chained exponential
// averages (alpha = 2 / (window + 1)) combined with the volume factor.
ConstantSP t3Fn(Call& c) {
    std::vector<double> x = inputOf(c);
    long long w = windowOf(c, 1);
    double v = 0.7;
    if (c.size() > 2) {
        if (!c[2]->isScalar() || !isNumeric(c[2]) || c[2]->isNull()) c.fail("vfactor must be a number");
        v = c[2]->getDouble();
        if (!(v >= 0 && v <= 1)) c.fail("vfactor must be between 0 and 1");
    }
    double alpha = 2.0 / (w + 1);
    std::vector<std::vector<double>> e{seededEma(x, w, alpha)};
    for (int k = 1; k < 6; ++k) e.push_back(seededEma(e.back(), w, alpha));
    double c1 = -v * v * v, c2 = 3 * v * v + 3 * v * v * v, c3 = -6 * v * v - 3 * v - 3 * v * v * v,
           c4 = 1 + 3 * v + v * v * v + 3 * v * v;
    std::vector<double> y(x.size(), DOUBLE_NULL);
    for (size_t i = 0; i < x.size(); ++i) {
        if (isNullDouble(e[5][i])) continue;
        y[i] = c1 * e[5][i] + c2 * e[4][i] + c3 * e[3][i] + c4 * e[2][i];
    }
    return toVector(y);
}

// kama(X, window): Kaufman's adaptive average. The efficiency ratio over the
// last `window` changes sets the smoothing between 2/31 and 2/3; the first
// result comes at the window-th change, starting from the value before it.
ConstantSP kamaFn(Call& c) {
    std::vector<double> x = inputOf(c);
    long long w = windowOf(c, 1);
    const double fast = 2.0 / 3, slow = 2.0 / 31;
    std::vector<size_t> at;  // positions of the values present
    for (size_t i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i])) at.push_back(i);
    std::vector<double> y(x.size(), DOUBLE_NULL);
    double k = 0;
    for (size_t j = static_cast<size_t>(w); j < at.size(); ++j) {
        double change = std::fabs(x[at[j]] - x[at[j - w]]), path = 0;
        for (size_t m = j - w + 1; m <= j; ++m) path += std::fabs(x[at[m]] - x[at[m - 1]]);
        double er = path > 0 ? change / path : 0;
        double sc = (er * (fast - slow) + slow) * (er * (fast - slow) + slow);
        if (j == static_cast<size_t>(w)) k = x[at[j - 1]];
        k += sc * (x[at[j]] - k);
        y[at[j]] = k;
    }
    return toVector(y);
}

// zigzag(X, threshold, [mode='percent']): the turning points of X, where it
// reverses by at least threshold (percent of the last extreme, or an absolute
// amount with mode 'absolute'); X at the turning points and at the last
// extreme, null elsewhere.
ConstantSP zigzagFn(Call& c) {
    std::vector<double> x = inputOf(c);
    if (!c[1]->isScalar() || !isNumeric(c[1]) || c[1]->isNull() || !(c[1]->getDouble() > 0))
        c.fail("threshold must be a positive number");
    double th = c[1]->getDouble();
    std::string mode = c.size() > 2 ? requireText(c[2], c.name, "mode") : "percent";
    if (mode != "percent" && mode != "absolute") c.fail("mode must be 'percent' or 'absolute'");
    auto reversed = [&](double from, double to) {
        double d = std::fabs(to - from);
        return mode == "percent" ? from != 0 && d / std::fabs(from) * 100 >= th : d >= th;
    };
    std::vector<double> y(x.size(), DOUBLE_NULL);
    long long pivot = -1, extreme = -1;
    int trend = 0;  // 1 rising, -1 falling, 0 not known yet
    for (size_t i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i])) continue;
        if (pivot < 0) {
            pivot = extreme = static_cast<long long>(i);
            y[i] = x[i];
            continue;
        }
        double e = x[extreme];
        if (trend == 0) {
            if (reversed(x[pivot], x[i])) trend = x[i] > x[pivot] ? 1 : -1, extreme = static_cast<long long>(i);
            continue;
        }
        if ((trend > 0 && x[i] >= e) || (trend < 0 && x[i] <= e)) {
            extreme = static_cast<long long>(i);
        } else if (reversed(e, x[i])) {
            y[extreme] = e;
            pivot = extreme;
            extreme = static_cast<long long>(i);
            trend = -trend;
        }
    }
    if (extreme >= 0) y[extreme] = x[extreme];
    return toVector(y);
}

// The first row where every vector argument from `from` on is present.
INDEX firstFullRow(Call& c, size_t from, INDEX& n) {
    n = -1;
    for (size_t k = from; k < c.size(); ++k) {
        if (!c[k]->isVector()) continue;
        if (n >= 0 && c[k]->size() != n) c.fail("The vector arguments must have one length");
        n = c[k]->size();
    }
    if (n < 0) c.fail("At least one argument must be a vector");
    for (INDEX i = 0; i < n; ++i) {
        bool full = true;
        for (size_t k = from; k < c.size() && full; ++k)
            if (c[k]->isVector() && c[k]->isNull(i)) full = false;
        if (full) return i;
    }
    return n;
}

ConstantSP sliceFrom(const ConstantSP& v, INDEX from, INDEX n) {
    std::vector<INDEX> idx;
    for (INDEX i = from; i < n; ++i) idx.push_back(i);
    return gatherPositions(v, idx);
}

// talib(func, args...): func applied from the first row where every vector
// argument is present, its result preceded by nulls for the rows skipped.
ConstantSP talibFn(Call& c) {
    if (c[0].isNull() || c[0]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    INDEX n;
    INDEX start = firstFullRow(c, 1, n);
    Args args;
    for (size_t k = 1; k < c.size(); ++k) args.push_back(c[k]->isVector() ? sliceFrom(c[k], start, n) : c[k]);
    ConstantSP r = callFunction(c.heap, c[0], args);
    if (r.isNull() || !r->isVector() || r->size() != n - start) c.fail("func must answer one value per row");
    std::vector<INDEX> idx(n, -1);
    for (INDEX i = start; i < n; ++i) idx[i] = i - start;
    return gatherPositions(r, idx);
}

// talibNull(X1, X2, ...): the vectors with every row before the first row
// where all are present set to null (one vector, or a tuple of them).
ConstantSP talibNullFn(Call& c) {
    INDEX n;
    INDEX start = firstFullRow(c, 0, n);
    VectorSP tuple = Util::createVector(DT_ANY, 0);
    for (size_t k = 0; k < c.size(); ++k) {
        if (!c[k]->isVector()) c.fail("The arguments must be vectors");
        std::vector<INDEX> idx(n);
        for (INDEX i = 0; i < n; ++i) idx[i] = i < start ? -1 : i;
        ConstantSP v = gatherPositions(c[k], idx);
        if (c.size() == 1) return v;
        tuple->append(v);
    }
    return tuple;
}

// ---- moving averages ----

ConstantSP windowInt(long long w) { return new Int(static_cast<int>(std::min<long long>(w, INT_MAX))); }

long long windowArg(const ConstantSP& v, const char* fn) {
    long long w = requireInteger(v, fn, "window");
    if (w <= 0) fail(fn, "window must be a positive integer");
    return std::min<long long>(w, INT_MAX);  // as windowOf
}

ConstantSP smaFn(Call& c) { return callBuiltin(c.heap, "mavg", {c[0], c[1]}); }

// wma: weights 1..n, the newest heaviest; null until the window is full of values.
ConstantSP wmaFn(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    long long w = windowArg(c[1], c.name);
    Doubles in(c[0], c.name);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double denom = w * (w + 1) / 2.0;
    for (INDEX i = 0; i < n; ++i) {
        double s = 0;
        bool ok = i + 1 >= w;
        for (long long k = 0; ok && k < w; ++k) {
            double v = in[i - k];
            if (isNullDouble(v)) ok = false;
            else s += v * (w - k);
        }
        out[i] = ok ? s / denom : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// trima: the moving average of a moving average over about half the window each.
ConstantSP trimaFn(Call& c) {
    long long w = windowArg(c[1], c.name);
    long long first = w % 2 ? (w + 1) / 2 : w / 2 + 1, second = w % 2 ? (w + 1) / 2 : w / 2;
    return callBuiltin(c.heap, "mavg", {callBuiltin(c.heap, "mavg", {c[0], windowInt(first)}), windowInt(second)});
}

ConstantSP demaFn(Call& c) {
    ConstantSP e1 = callBuiltin(c.heap, "ema", {c[0], c[1]});
    ConstantSP e2 = callBuiltin(c.heap, "ema", {e1, c[1]});
    return OperatorImp::sub(c.heap, OperatorImp::multiply(c.heap, e1, new Int(2)), e2);
}

ConstantSP temaFn(Call& c) {
    ConstantSP e1 = callBuiltin(c.heap, "ema", {c[0], c[1]});
    ConstantSP e2 = callBuiltin(c.heap, "ema", {e1, c[1]});
    ConstantSP e3 = callBuiltin(c.heap, "ema", {e2, c[1]});
    ConstantSP d = OperatorImp::multiply(c.heap, OperatorImp::sub(c.heap, e1, e2), new Int(3));
    return OperatorImp::add(c.heap, d, e3);
}

// wilder: smoothing 1 / window, seeded with the mean of the first window values.
ConstantSP wilderFn(Call& c) {
    requireNumeric(requireSeries(c[0], c.name), c.name);
    long long w = windowArg(c[1], c.name);
    Doubles in(c[0], c.name);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double e = 0, seed = 0;
    long long seen = 0;
    for (INDEX i = 0; i < n; ++i) {
        double v = in[i];
        out[i] = DOUBLE_NULL;
        if (isNullDouble(v)) continue;
        ++seen;
        if (seen < w) seed += v;
        else if (seen == w) out[i] = e = (seed + v) / w;
        else out[i] = e = e + (v - e) / w;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// ema(x, window): smoothing 2 / (window + 1), seeded with the mean of the
// first `window` values; null before the seed and at null positions.
ConstantSP emaFn(Call& c) {
    requireSeries(c[0], c.name);
    requireNumeric(c[0], c.name);
    long long w = requireInteger(c[1], c.name, "window");
    if (w <= 0) c.fail("window must be a positive integer");
    Doubles in(c[0], c.name);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    double alpha = 2.0 / (static_cast<double>(w) + 1), e = 0, seedSum = 0;  // w + 1 in LONG overflows at its limit
    long long seen = 0;
    for (INDEX i = 0; i < n; ++i) {
        double v = in[i];
        if (isNullDouble(v)) {
            out[i] = DOUBLE_NULL;
            continue;
        }
        ++seen;
        if (seen < w) {
            seedSum += v;
            out[i] = DOUBLE_NULL;
        } else if (seen == w) {
            e = (seedSum + v) / w;
            out[i] = e;
        } else {
            e = alpha * v + (1 - alpha) * e;
            out[i] = e;
        }
    }
    markDoubleNulls(r, out, n);
    return r;
}

const Family technicalIndicators{{
    fn<"sma", &smaFn>(2, 2, Kind::Series, "sma(X, window)",
        "Simple moving average of X over windows of `window` values."),
    fn<"wma", &wmaFn>(2, 2, Kind::Series, "wma(X, window)",
        "Weighted moving average of X, weights 1..window with the newest heaviest."),
    fn<"trima", &trimaFn>(2, 2, Kind::Series, "trima(X, window)",
        "Triangular moving average: a moving average of a moving average over about half the window each."),
    fn<"dema", &demaFn>(2, 2, Kind::Series, "dema(X, window)",
        "Double exponential moving average of X."),
    fn<"tema", &temaFn>(2, 2, Kind::Series, "tema(X, window)",
        "Triple exponential moving average of X."),
    fn<"wilder", &wilderFn>(2, 2, Kind::Series, "wilder(X, window)",
        "Wilder's smoothing of X (1 / window), seeded with the mean of the first window values."),
    fn<"ema", &emaFn>(2, 2, Kind::Series, "ema(X, window)",
        "Exponential moving average of X (smoothing 2 / (window + 1)), "
        "seeded with the mean of the first window values."),
    fn<"gema", &gemaFn>(3, 3, Kind::Series, "gema(X, window, alpha)",
        "Exponential moving average of X with smoothing alpha in (0, 1]."),
    fn<"t3", &t3Fn>(2, 3, Kind::Series, "t3(X, window, [vfactor=0.7])",
        "Tillson's T3: six chained exponential averages combined with the volume factor."),
    fn<"kama", &kamaFn>(2, 2, Kind::Series, "kama(X, window)",
        "Kaufman's adaptive moving average of X."),
    fn<"zigzag", &zigzagFn>(2, 3, Kind::Series, "zigzag(X, threshold, [mode='percent'])",
        "The turning points of X, where it reverses by at least `threshold` (percent or absolute)."),
    fn<"talib", &talibFn>(2, 64, Kind::Series, "talib(func, args...)",
        "func applied from the first row where every vector argument is present, nulls before."),
    fn<"talibNull", &talibNullFn>(1, 64, Kind::Series, "talibNull(X1, X2, ...)",
        "The vectors with every row before the first row where all are present set to null."),
}};

}  // namespace

}  // namespace qrn::builtin
