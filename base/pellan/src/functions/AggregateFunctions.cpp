// Aggregates: one value from a vector, skipping nulls. sum, avg, min, max and
// count reuse the operator kernels; the moment statistics compute in DOUBLE in
// two passes (mean first) for accuracy. var, std, covar and corr are the
// sample (n - 1) definitions; varp and stdp the population ones.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Expression.h"
#include "Executors.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"
#include "../operators/OpSupport.h"

namespace qrn::builtin {

namespace {

using BinaryOp = ConstantSP (*)(Heap*, const ConstantSP&, const ConstantSP&);

// The second operand is the shared void placeholder, the same one-argument form that max and min
// use below.
template <BinaryOp OP>
ConstantSP aggregate(Call& c) { return OP(c.heap, c[0], Expression::void_); }

// Non-null values of a numeric argument.
std::vector<double> presentValues(const ConstantSP& x, const char* fn) {
    // Only med and percentile use this, because they reorder the values. Nulls are dropped here so
    // that ranks count present values only.
    requireNumeric(x, fn);
    Doubles in(x, fn);
    std::vector<double> out;
    out.reserve(in.size());
    for (INDEX i = 0; i < in.size(); ++i)
        if (!isNullDouble(in[i])) out.push_back(in[i]);
    return out;
}

// n is a double so callers can divide by it directly. m2, m3 and m4 are sums of squared, cubed and
// fourth-power deviations from the mean, not divided by n.
struct Moments {
    double n = 0, mean = 0, m2 = 0, m3 = 0, m4 = 0;  // central sums
};

// The first pass finds the count and mean of the present values, and the second sums deviations
// from that mean; order picks which higher sums are built. No present value returns all zeros,
// which callers catch with their n checks. Example 1, 2, 3: mean 2, m2 = 1 + 0 + 1 = 2, so var is
// 2 / 2 = 1 and varp is 2 / 3.
Moments moments(const ConstantSP& x, const char* fn, int order) {
    requireNumeric(x, fn);
    Doubles in(x, fn);
    Moments m;
    double sum = 0;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (isNullDouble(v)) continue;
        sum += v;
        m.n += 1;
    }
    if (m.n == 0) return m;
    m.mean = sum / m.n;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (isNullDouble(v)) continue;
        double d = v - m.mean, d2 = d * d;
        m.m2 += d2;
        if (order >= 3) m.m3 += d2 * d;
        if (order >= 4) m.m4 += d2 * d2;
    }
    return m;
}

ConstantSP varFn(Call& c) {
    Moments m = moments(c[0], c.name, 2);
    // Fewer than two present values give the double null, since n - 1 would be 0.
    return m.n < 2 ? doubleNull() : doubleScalar(m.m2 / (m.n - 1));
}
ConstantSP varpFn(Call& c) {
    Moments m = moments(c[0], c.name, 2);
    return m.n < 1 ? doubleNull() : doubleScalar(m.m2 / m.n);
}
ConstantSP stdFn(Call& c) {
    Moments m = moments(c[0], c.name, 2);
    return m.n < 2 ? doubleNull() : doubleScalar(std::sqrt(m.m2 / (m.n - 1)));
}
ConstantSP stdpFn(Call& c) {
    Moments m = moments(c[0], c.name, 2);
    return m.n < 1 ? doubleNull() : doubleScalar(std::sqrt(m.m2 / m.n));
}

bool biasedArgument(Call& c) {
    // A missing second argument means biased; anything other than a BOOL scalar is refused.
    if (c.size() < 2) return true;
    if (!c[1]->isScalar() || c[1]->getType() != DT_BOOL) c.fail("biased must be a boolean scalar");
    return c[1]->getBool() != 0;
}

// skew(x, [biased=true]): biased g1 = m3 / m2^1.5 with the population moments;
// unbiased G1 = g1 * sqrt(n (n - 1)) / (n - 2).
ConstantSP skewFn(Call& c) {
    bool biased = biasedArgument(c);
    Moments m = moments(c[0], c.name, 3);
    // The unbiased form divides by n - 2, hence its minimum of 3 values. Constant data (m2 zero)
    // would divide by zero and gives null. Example 1, 2, 3: m3 = -1 + 0 + 1 = 0, so the skew is 0.
    if (m.n < (biased ? 1 : 3) || m.m2 == 0) return doubleNull();
    double n = m.n, g1 = (m.m3 / n) / std::pow(m.m2 / n, 1.5);
    return doubleScalar(biased ? g1 : g1 * std::sqrt(n * (n - 1)) / (n - 2));
}

// kurtosis(x, [biased=true]): not in excess form (3 for a normal law). Biased
// m4 / m2^2; unbiased the adjusted excess G2 plus 3.
ConstantSP kurtosisFn(Call& c) {
    bool biased = biasedArgument(c);
    Moments m = moments(c[0], c.name, 4);
    if (m.n < (biased ? 1 : 4) || m.m2 == 0) return doubleNull();
    // Example 1, 2, 3, 4: mean 2.5, m2 = 5, m4 = 10.25, b2 = 2.5625 / 1.5625 = 1.64. The unbiased
    // form divides by (n - 2)(n - 3), hence its four-value minimum.
    double n = m.n, b2 = (m.m4 / n) / ((m.m2 / n) * (m.m2 / n));
    if (biased) return doubleScalar(b2);
    double g2 = ((n + 1) * (b2 - 3) + 6) * (n - 1) / ((n - 2) * (n - 3));
    return doubleScalar(g2 + 3);
}

// With no present value the result is the double null, not 0; prod below likewise gives null
// rather than 1.
ConstantSP sum2Fn(Call& c) {
    requireNumeric(c[0], c.name);
    Doubles in(c[0], c.name);
    double s = 0;
    bool any = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        if (isNullDouble(in[i])) continue;
        s += in[i] * in[i];
        any = true;
    }
    return any ? doubleScalar(s) : doubleNull();
}

ConstantSP prodFn(Call& c) {
    requireNumeric(c[0], c.name);
    Doubles in(c[0], c.name);
    double p = 1;
    bool any = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        if (isNullDouble(in[i])) continue;
        p *= in[i];
        any = true;
    }
    return any ? doubleScalar(p) : doubleNull();
}

// Pairs where both values are present.
struct PairSums {
    double n = 0, meanX = 0, meanY = 0, sxx = 0, syy = 0, sxy = 0;
};

// A pair counts only when both sides are present, in both passes, so the means and sums use
// exactly the same pairs. Example X = 1, 2, 3 and Y = 2, 4, 6: means 2 and 4, sxy = 2 + 0 + 2 = 4,
// sxx = 2, syy = 8. So covar is 4 / 2 = 2 and corr is 4 / sqrt(16) = 1.
PairSums pairSums(const ConstantSP& x, const ConstantSP& y, const char* fn) {
    requireNumeric(x, fn, "X");
    requireNumeric(y, fn, "Y");
    Doubles dx(x, fn), dy(y, fn);
    if (dx.size() != dy.size()) fail(fn, "X and Y must have the same length");
    PairSums s;
    double sx = 0, sy = 0;
    for (INDEX i = 0; i < dx.size(); ++i) {
        if (isNullDouble(dx[i]) || isNullDouble(dy[i])) continue;
        sx += dx[i];
        sy += dy[i];
        s.n += 1;
    }
    if (s.n == 0) return s;
    s.meanX = sx / s.n;
    s.meanY = sy / s.n;
    for (INDEX i = 0; i < dx.size(); ++i) {
        if (isNullDouble(dx[i]) || isNullDouble(dy[i])) continue;
        double a = dx[i] - s.meanX, b = dy[i] - s.meanY;
        s.sxx += a * a;
        s.syy += b * b;
        s.sxy += a * b;
    }
    return s;
}

ConstantSP covarFn(Call& c) {
    PairSums s = pairSums(c[0], c[1], c.name);
    return s.n < 2 ? doubleNull() : doubleScalar(s.sxy / (s.n - 1));
}

ConstantSP corrFn(Call& c) {
    PairSums s = pairSums(c[0], c[1], c.name);
    // A side with no spread (sxx or syy zero) gives null instead of dividing by zero.
    if (s.n < 2 || s.sxx == 0 || s.syy == 0) return doubleNull();
    return doubleScalar(s.sxy / std::sqrt(s.sxx * s.syy));
}

// wsum(x, w) and wavg(x, w) over the pairs where both are present.
void weighted(const ConstantSP& x, const ConstantSP& w, const char* fn, double& sxw, double& sw, bool& any) {
    requireNumeric(x, fn, "X");
    requireNumeric(w, fn, "The weight");
    Doubles dx(x, fn), dw(w, fn);
    // A length-1 side pairs with every element of the other, so X of length 3 and a weight of
    // length 1 give n = 3, each X multiplied by w[0]. Lengths that differ in any other way are
    // refused.
    if (dx.size() != dw.size() && dx.size() != 1 && dw.size() != 1) fail(fn, "X and the weight must have the same length");
    // a scalar against an empty vector pairs nothing
    INDEX n = dx.size() == 0 || dw.size() == 0 ? 0 : std::max(dx.size(), dw.size());
    sxw = sw = 0;
    any = false;
    for (INDEX i = 0; i < n; ++i) {
        double xi = dx[dx.size() == 1 ? 0 : i], wi = dw[dw.size() == 1 ? 0 : i];
        if (isNullDouble(xi) || isNullDouble(wi)) continue;
        sxw += xi * wi;
        sw += wi;
        any = true;
    }
}

ConstantSP wsumFn(Call& c) {
    double sxw, sw;
    bool any;
    weighted(c[0], c[1], c.name, sxw, sw, any);
    return any ? doubleScalar(sxw) : doubleNull();
}

ConstantSP wavgFn(Call& c) {
    double sxw, sw;
    bool any;
    weighted(c[0], c[1], c.name, sxw, sw, any);
    // A zero total weight, as with weights 1 and -1, gives null instead of dividing by zero.
    return any && sw != 0 ? doubleScalar(sxw / sw) : doubleNull();
}

// Linear interpolation between the closest ranks, p in [0, 100].
double percentileOf(std::vector<double>& v, double p) {
    // Reorders v in place and needs it non-empty, which both callers check first. nth_element puts
    // the lo-th smallest at lo with all larger values after it, so the minimum of that tail is the
    // next rank. Example v = 4, 1, 3, 2 and p = 50: pos = 1.5, lo = 1, a = 2, b = 3, result 2.5. p
    // = 100 gives pos = n - 1 and returns the maximum.
    size_t n = v.size();
    double pos = p / 100.0 * static_cast<double>(n - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    std::nth_element(v.begin(), v.begin() + lo, v.end());
    double a = v[lo];
    if (lo + 1 >= n || pos == static_cast<double>(lo)) return a;
    double b = *std::min_element(v.begin() + lo + 1, v.end());
    return a + (b - a) * (pos - static_cast<double>(lo));
}

ConstantSP medFn(Call& c) {
    std::vector<double> v = presentValues(c[0], c.name);
    if (v.empty()) return doubleNull();
    return doubleScalar(percentileOf(v, 50));
}

ConstantSP percentileFn(Call& c) {
    requireNumeric(c[1], c.name, "The percentile");
    if (!c[1]->isScalar()) c.fail("The percentile must be a scalar");
    double p = c[1]->getDouble();
    // Written negated so that NaN, which fails every comparison, is refused too.
    if (!(p >= 0 && p <= 100)) c.fail("The percentile must be between 0 and 100");
    std::vector<double> v = presentValues(c[0], c.name);
    if (v.empty()) return doubleNull();
    return doubleScalar(percentileOf(v, p));
}

// quantile(x, q): q in [0, 1], linear interpolation.
ConstantSP quantileFn(Call& c) {
    requireNumeric(c[1], c.name, "q");
    double q = c[1]->getDouble();
    if (!(q >= 0 && q <= 1)) c.fail("q must be between 0 and 1");
    // Delegates to the registered percentile builtin by name, so its checks and null handling
    // apply; q = 0.25 becomes 25.
    return callBuiltin(c.heap, "percentile", {c[0], new Double(q * 100)});
}

ConstantSP sizeFn(Call& c) {
    const ConstantSP& x = c[0];
    // A table counts its rows, a scalar counts 1, and anything else counts its length with nulls
    // included.
    if (x->isTable()) return intScalar(static_cast<int>(x->rows()));
    if (x->isScalar()) return intScalar(1);
    return intScalar(static_cast<int>(x->size()));
}

ConstantSP nullLike(const ConstantSP& x) {
    ConstantSP n = Util::createNullConstant(x->getType(), x->getExtraParam());
    // Falls back to the shared null placeholder when the type yields no null constant.
    return n.isNull() ? Expression::null_ : n;
}

ConstantSP firstFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x->isScalar()) return x;
    // An empty table gives the untyped null, while an empty vector gives a null of its own type
    // through nullLike.
    if (x->isTable()) return x->size() == 0 ? Expression::null_ : x->get(0);
    return x->size() == 0 ? nullLike(x) : x->get(0);
}

ConstantSP lastFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x->isScalar()) return x;
    INDEX n = x->size();
    if (x->isTable()) return n == 0 ? Expression::null_ : x->get(n - 1);
    return n == 0 ? nullLike(x) : x->get(n - 1);
}

// Position of the first extreme value, -1 when every value is null.
template <bool MAX>
ConstantSP extremeIndex(const ConstantSP& x, const char* fn) {
    // A scalar is position 0, or -1 when null. Floating and decimal values compare as doubles; the
    // rest are read as longs with LONG_NULL as the null marker. The strict comparison keeps the
    // earliest of equal extremes, so imax of 3, 5, 5 is 1.
    if (x->isScalar()) return intScalar(x->isNull() ? -1 : 0);
    if (!isVectorLike(x) || !isNumeric(x, true)) fail(fn, "The argument must be a numeric or temporal vector");
    INDEX n = x->size();
    int best = -1;
    if (x->getCategory() == FLOATING || x->getCategory() == DENARY) {
        Doubles in(x, fn);
        double bv = 0;
        for (INDEX i = 0; i < n; ++i) {
            double v = in[i];
            if (isNullDouble(v)) continue;
            if (best < 0 || (MAX ? v > bv : v < bv)) best = static_cast<int>(i), bv = v;
        }
    } else {
        std::vector<long long> buf(n);
        const long long* p = n ? x->getLongConst(0, static_cast<int>(n), buf.data()) : nullptr;
        long long bv = 0;
        for (INDEX i = 0; i < n; ++i) {
            long long v = p[i];
            if (v == LONG_NULL) continue;
            if (best < 0 || (MAX ? v > bv : v < bv)) best = static_cast<int>(i), bv = v;
        }
    }
    return intScalar(best);
}

ConstantSP imaxFn(Call& c) { return extremeIndex<true>(c[0], c.name); }
ConstantSP iminFn(Call& c) { return extremeIndex<false>(c[0], c.name); }

// imaxLast / iminLast: the position of the last extreme (-1 when all null).
template <bool MAX>
ConstantSP lastExtreme(Call& c) {
    if (!isVectorLike(c[0])) c.fail("The argument must be a vector");
    requireNumeric(c[0], c.name);
    Doubles in(c[0], c.name);
    int best = -1;
    double bv = 0;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (isNullDouble(v)) continue;
        // The non-strict comparison lets a later equal value take over, so imaxLast of 3, 5, 5 is
        // 2.
        if (best < 0 || (MAX ? v >= bv : v <= bv)) best = static_cast<int>(i), bv = v;
    }
    return intScalar(best);
}

// BOOL..DOUBLE: the types the two-argument extremes compare as numbers.
bool plainNumber(DATA_TYPE t) { return (t >= DT_BOOL && t <= DT_LONG) || t == DT_FLOAT || t == DT_DOUBLE; }

// The type of max(x, y) and min(x, y): a side of no type (NULL) takes the
// other's; two integral sides the wider one, so LONG values stay exact; other
// numeric pairs DOUBLE; otherwise x's type.
DATA_TYPE extremeType(DATA_TYPE tx, DATA_TYPE ty) {
    if (tx == ty || ty == DT_VOID) return tx;
    if (tx == DT_VOID) return ty;
    // std::max on the enum relies on wider integral types coming later in DT_BOOL..DT_LONG, so INT
    // with LONG gives LONG. INT with DOUBLE falls to the next line and gives DOUBLE.
    if (tx >= DT_BOOL && tx <= DT_LONG && ty >= DT_BOOL && ty <= DT_LONG) return std::max(tx, ty);
    if (isNumericType(tx) && isNumericType(ty)) return DT_DOUBLE;
    return tx;
}

// A matrix operand's cells, column after column; any other operand as it is.
ConstantSP flatCells(const ConstantSP& v) {
    // Flattening lets numericExtreme and comparedExtreme index cells linearly; extreme restores
    // the matrix shape at the end.
    return v->isMatrix() ? ConstantSP(static_cast<Matrix*>(v.get())->getData()) : v;
}

// A null side gives the other; both null give null.
template <bool MAX, class T>
inline T pickExtreme(T u, T v, T null) {
    // Ties keep u, the X side.
    if (u == null) return v;
    if (v == null) return u;
    return (MAX ? u >= v : u <= v) ? u : v;
}

// Element-wise extreme of two plain-number operands (scalars or flat runs of
// n cells) as a vector of type t, read once as LONG (integral t) or DOUBLE.
template <bool MAX>
VectorSP numericExtreme(const ConstantSP& x, const ConstantSP& y, INDEX n, DATA_TYPE t, const char* fn) {
    // A scalar gets stride 0, so a[i * 0] repeats its one value for every i.
    const INDEX sx = x->isScalar() ? 0 : 1, sy = y->isScalar() ? 0 : 1;
    if (t == DT_FLOAT || t == DT_DOUBLE) {
        Doubles a(x, fn), b(y, fn);
        double* out;
        VectorSP r = newDoubles(n, out);
        for (INDEX i = 0; i < n; ++i) out[i] = pickExtreme<MAX>(a[i * sx], b[i * sy], DOUBLE_NULL);
        markDoubleNulls(r, out, n);
        // A FLOAT result is computed in doubles and then copied into a FLOAT vector.
        if (t == DT_DOUBLE) return r;
        VectorSP f = Util::createVector(t, n, n);
        if (f.isNull()) throw MemoryException();
        if (n > 0) f->setDouble(0, static_cast<int>(n), out);
        return f;
    }
    Longs a(x), b(y);
    const long long *pa = a.data(), *pb = b.data();
    long long* out;
    VectorSP r = newLongs(n, out);
    // The flag ends up set only when some output is LONG_NULL, which happens only where both sides
    // were null.
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        out[i] = pickExtreme<MAX>(pa[i * sx], pb[i * sy], LONG_NULL);
        nulls |= out[i] == LONG_NULL;
    }
    r->setNullFlag(nulls);
    if (t == DT_LONG) return r;
    // both sides fit t, so the narrowing keeps every value (and the nulls)
    VectorSP narrow = Util::createVector(t, n, n);
    if (narrow.isNull()) throw MemoryException();
    if (n > 0) narrow->setLong(0, static_cast<int>(n), out);
    return narrow;
}

// Two plain-number scalars: the same rule, answered as one scalar of type t
// without building vectors (scripts call this once per value).
template <bool MAX>
ConstantSP scalarExtreme(const ConstantSP& x, const ConstantSP& y, DATA_TYPE t) {
    // Both null give a null of type t; otherwise the null side yields the other. Example max(INT
    // 3, LONG 7): t is LONG and the result is LONG 7.
    const bool xNull = x->isNull(), yNull = y->isNull();
    if (xNull && yNull) return Util::createNullConstant(t);
    ConstantSP r = Util::createConstant(t);
    if (t == DT_FLOAT || t == DT_DOUBLE) {
        const double u = x->getDouble(), v = y->getDouble();
        r->setDouble(xNull ? v : yNull ? u : (MAX ? u >= v : u <= v) ? u : v);
    } else {
        const long long u = x->getLong(), v = y->getLong();
        r->setLong(xNull ? v : yNull ? u : (MAX ? u >= v : u <= v) ? u : v);
    }
    return r;
}

// The same for any other types, through the host's comparison.
template <bool MAX>
VectorSP comparedExtreme(Call& c, const ConstantSP& x, const ConstantSP& y, INDEX n, DATA_TYPE t) {
    // The operand already of type t supplies the extra parameter for the result vector.
    const ConstantSP& typed = x->getType() == t ? x : y;
    VectorSP r = Util::createVector(t, n, n, true, typed->getExtraParam());
    if (r.isNull()) c.fail("Unsupported argument types");
    // a null scalar side is never compared: the other side is taken as it is
    const bool xNullScalar = x->isScalar() && x->isNull(), yNullScalar = y->isScalar() && y->isNull();
    // ge or le runs once over both operands. Its per-element booleans are read only when neither
    // side is a null scalar, because a null scalar X makes takeX depend on yNull alone and a null
    // scalar Y always takes X.
    ConstantSP pick = xNullScalar || yNullScalar ? ConstantSP()
                      : MAX                      ? OperatorImp::ge(c.heap, x, y)
                                                 : OperatorImp::le(c.heap, x, y);
    for (INDEX i = 0; i < n; ++i) {
        INDEX ix = x->isScalar() ? 0 : i, iy = y->isScalar() ? 0 : i;
        bool xNull = x->isScalar() ? x->isNull() : x->isNull(ix);
        bool yNull = y->isScalar() ? y->isNull() : y->isNull(iy);
        // A null Y takes X, whether or not X is null; a null X alone takes Y.
        bool takeX = yNull || (!xNull && pick->getBool(i));
        const ConstantSP& src = takeX ? x : y;
        r->set(i, src->isScalar() ? src : src->get(takeX ? ix : iy));
    }
    return r;
}

// max(x) aggregates; max(x, y) is element-wise, a null side giving the other.
// A matrix takes a scalar or a matrix of its shape and keeps that shape.
template <bool MAX>
ConstantSP extreme(Call& c) {
    // With one argument this is the operator kernel's aggregate, as for sum.
    if (c.size() == 1) return MAX ? OperatorImp::max(c.heap, c[0], Expression::void_)
                                  : OperatorImp::min(c.heap, c[0], Expression::void_);
    const ConstantSP& x = c[0];
    const ConstantSP& y = c[1];
    const DATA_TYPE t = extremeType(x->getType(), y->getType());
    // numeric holds when t is a plain number and each side is either a plain number or a null
    // scalar; only then do the fast paths apply.
    const bool numeric = plainNumber(t) && (plainNumber(x->getType()) || (x->isScalar() && x->isNull())) &&
                         (plainNumber(y->getType()) || (y->isScalar() && y->isNull()));
    if (x->isScalar() && y->isScalar()) {
        if (numeric) return scalarExtreme<MAX>(x, y, t);
        if (x->isNull()) return y;
        if (y->isNull()) return x;
        // Non-numeric scalars go through the engine's comparison operators.
        ConstantSP pick = MAX ? OperatorImp::ge(c.heap, x, y) : OperatorImp::le(c.heap, x, y);
        return pick->getBool() ? x : y;
    }
    const ConstantSP& shape = x->isMatrix() ? x : y;
    if (shape->isMatrix()) {
        const ConstantSP& other = x->isMatrix() ? y : x;
        // The other side must be a scalar or a matrix with identical rows and columns; a plain
        // vector is refused.
        bool fits = other->isScalar() || (other->isMatrix() && other->rows() == shape->rows() &&
                                           other->columns() == shape->columns());
        if (!fits) c.fail("A matrix operand takes a scalar or a matrix of the same dimensions.");
    } else if (!x->isScalar() && !y->isScalar() && x->size() != y->size()) {
        c.fail("The two operands must have the same length (" + std::to_string(x->size()) + " and " +
               std::to_string(y->size()) + ").");
    }
    const ConstantSP fx = flatCells(x), fy = flatCells(y);
    // a scalar side applies to every element, an empty vector's none
    INDEX n = fx->isScalar() ? lengthOf(fy) : lengthOf(fx);
    // The numeric kernel needs both flattened sides to be vectors or scalars; other vector-like
    // forms take the compared path.
    VectorSP r = numeric && (fx->isVector() || fx->isScalar()) && (fy->isVector() || fy->isScalar())
                     ? numericExtreme<MAX>(fx, fy, n, t, c.name)
                     : comparedExtreme<MAX>(c, fx, fy, n, t);
    return shape->isMatrix() ? op::matrixLike(r, shape) : ConstantSP(r);
}

// Distinct non-null values.
// The distinct non-null values of a long integer vector: counted in a set while they are few, else
// by sorting a copy (numbering rows whose values are mostly distinct costs several times the column).
INDEX distinctIntegers(const ConstantSP& x) {
    // Reads the column in blocks of 4096 values into a stack buffer, and eachBlock stops early
    // when its callback returns false. The set phase stops once more than few = n / 16 + 1024
    // distinct values are seen; for n = 2^21 that is 132096. Past that, the set's memory is
    // released by swapping it with an empty one, and every non-null value is copied, sorted and
    // deduplicated.
    INDEX n = x->size();
    constexpr int kBlock = 4096;
    long long buf[kBlock];
    auto eachBlock = [&](auto&& use) {
        for (INDEX start = 0; start < n; start += kBlock) {
            int len = static_cast<int>(std::min<INDEX>(kBlock, n - start));
            if (!use(x->getLongConst(start, len, buf), len)) return;
        }
    };
    std::unordered_set<long long> seen;
    size_t few = static_cast<size_t>(n) / 16 + 1024;
    eachBlock([&](const long long* p, int len) {
        for (int j = 0; j < len; ++j)
            if (p[j] != LONG_NULL) seen.insert(p[j]);
        return seen.size() <= few;
    });
    if (seen.size() <= few) return static_cast<INDEX>(seen.size());
    std::unordered_set<long long>().swap(seen);
    std::vector<long long> values;
    values.reserve(static_cast<size_t>(n));
    eachBlock([&](const long long* p, int len) {
        for (int j = 0; j < len; ++j)
            if (p[j] != LONG_NULL) values.push_back(p[j]);
        return true;
    });
    std::sort(values.begin(), values.end());
    return static_cast<INDEX>(std::unique(values.begin(), values.end()) - values.begin());
}

ConstantSP nuniqueFn(Call& c) {
    const ConstantSP& x = c[0];
    // A scalar has one distinct value, or none when null; a VOID vector counts 0.
    if (x->isScalar()) return intScalar(x->isNull() ? 0 : 1);
    if (!isVectorLike(x)) c.fail("The argument must be a vector");
    if (x->getType() == DT_VOID) return intScalar(0);
    DATA_CATEGORY category = x->getCategory();
    // Only plain vectors of integral or temporal type, excluding symbols, with over 2^20 elements
    // take the counting path; the rest are grouped.
    if ((category == INTEGRAL || category == TEMPORAL) && x->getType() != DT_SYMBOL && x->isVector() &&
        x->size() > (1 << 20))
        return intScalar(distinctIntegers(x));
    // equal values are one group (0.0 with -0.0); nulls and NaN count for none
    std::vector<INDEX> group, first;
    // groupNumbers gives the group count and each group's first position. A group counts unless
    // that representative is null or NaN.
    INDEX groups = groupNumbers(x, group, first);
    int count = 0;
    for (INDEX g = 0; g < groups; ++g) count += isNullOrNaN(x, first[g]) ? 0 : 1;
    return intScalar(count);
}

}  // namespace

// Registers each builtin with its minimum and maximum argument count, kind, signature and help
// text. mean shares avg's kernel. maxIgnoreNull and minIgnoreNull share max and min but require
// two arguments, so they are always element-wise.
const Family aggregateFunctions{{
    fn<"sum", &aggregate<OperatorImp::sum>>(1, 1, Kind::Aggregate, "sum(X)",
        "Sum of the non-null values of X."),
    fn<"avg", &aggregate<OperatorImp::avg>>(1, 1, Kind::Aggregate, "avg(X)",
        "Average of the non-null values of X."),
    fn<"mean", &aggregate<OperatorImp::avg>>(1, 1, Kind::Aggregate, "mean(X)",
        "Average of the non-null values of X (as avg)."),
    fn<"count", &aggregate<OperatorImp::count>>(1, 1, Kind::Aggregate, "count(X)",
        "Count of the non-null values of X."),
    fn<"max", &extreme<true>>(1, 2, Kind::Aggregate, "max(X, [Y])",
        "Maximum of X; with Y, the element-wise maximum of X and Y."),
    fn<"min", &extreme<false>>(1, 2, Kind::Aggregate, "min(X, [Y])",
        "Minimum of X; with Y, the element-wise minimum of X and Y."),
    fn<"maxIgnoreNull", &extreme<true>>(2, 2, Kind::Scalar, "maxIgnoreNull(X, Y)",
        "Element-wise maximum of X and Y, a null side giving the other."),
    fn<"minIgnoreNull", &extreme<false>>(2, 2, Kind::Scalar, "minIgnoreNull(X, Y)",
        "Element-wise minimum of X and Y, a null side giving the other."),
    fn<"sum2", &sum2Fn>(1, 1, Kind::Aggregate, "sum2(X)",
        "Sum of squares of the non-null values of X."),
    fn<"prod", &prodFn>(1, 1, Kind::Aggregate, "prod(X)",
        "Product of the non-null values of X."),
    fn<"var", &varFn>(1, 1, Kind::Aggregate, "var(X)",
        "Sample variance (n - 1) of X."),
    fn<"varp", &varpFn>(1, 1, Kind::Aggregate, "varp(X)",
        "Population variance (n) of X."),
    fn<"std", &stdFn>(1, 1, Kind::Aggregate, "std(X)",
        "Sample standard deviation (n - 1) of X."),
    fn<"stdp", &stdpFn>(1, 1, Kind::Aggregate, "stdp(X)",
        "Population standard deviation (n) of X."),
    fn<"skew", &skewFn>(1, 2, Kind::Aggregate, "skew(X, [biased=true])",
        "Skewness of X, biased by default."),
    fn<"kurtosis", &kurtosisFn>(1, 2, Kind::Aggregate, "kurtosis(X, [biased=true])",
        "Kurtosis of X (3 for a normal law), biased by default."),
    fn<"covar", &covarFn>(2, 2, Kind::Aggregate, "covar(X, Y)",
        "Sample covariance of X and Y over the pairs where both are present."),
    fn<"corr", &corrFn>(2, 2, Kind::Aggregate, "corr(X, Y)",
        "Correlation of X and Y over the pairs where both are present."),
    fn<"wsum", &wsumFn>(2, 2, Kind::Aggregate, "wsum(X, Y)",
        "Sum of X weighted by Y."),
    fn<"wavg", &wavgFn>(2, 2, Kind::Aggregate, "wavg(X, Y)",
        "Average of X weighted by Y."),
    fn<"med", &medFn>(1, 1, Kind::Aggregate, "med(X)",
        "Median of X."),
    fn<"percentile", &percentileFn>(2, 2, Kind::Aggregate, "percentile(X, percent)",
        "The percent-th percentile (0 to 100) of X, interpolated between the closest ranks."),
    fn<"quantile", &quantileFn>(2, 2, Kind::Aggregate, "quantile(X, q)",
        "The q-th quantile (0 to 1) of X, linearly interpolated."),
    fn<"size", &sizeFn>(1, 1, Kind::Aggregate, "size(X)",
        "The number of elements of X (rows of a table), nulls included."),
    fn<"first", &firstFn>(1, 1, Kind::Aggregate, "first(X)",
        "The first element of X."),
    fn<"last", &lastFn>(1, 1, Kind::Aggregate, "last(X)",
        "The last element of X."),
    fn<"imax", &imaxFn>(1, 1, Kind::Aggregate, "imax(X)",
        "Position of the first maximum of X (-1 when every value is null)."),
    fn<"imin", &iminFn>(1, 1, Kind::Aggregate, "imin(X)",
        "Position of the first minimum of X (-1 when every value is null)."),
    fn<"imaxLast", &lastExtreme<true>>(1, 1, Kind::Aggregate, "imaxLast(X)",
        "Position of the last maximum of X (-1 when every value is null)."),
    fn<"iminLast", &lastExtreme<false>>(1, 1, Kind::Aggregate, "iminLast(X)",
        "Position of the last minimum of X (-1 when every value is null)."),
    fn<"nunique", &nuniqueFn>(1, 1, Kind::Aggregate, "nunique(X)",
        "Count of the distinct non-null values of X."),
}};

}  // namespace qrn::builtin
