// Series functions: linear fill, drawdowns, streaks, last extremes, dense
// ranks, quantiles, peaks, bins, sampling and shuffling, in-place
// replacements. Their running (cum-) forms are with the cumulative functions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <queue>
#include <random>
#include <thread>

#include "Expression.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Returns its argument unchanged so it can be nested inside requireNumeric(...); a null pointer or
// anything that is neither a vector nor a pair is reported through fail with the caller's name.
const ConstantSP& vectorArg(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    return x;
}

// ---- fills ----

// lfill: interior nulls filled on the straight line between their neighbours.
ConstantSP linearFill(const ConstantSP& x) {
    requireNumeric(vectorArg(x, "lfill"), "lfill");
    Doubles in(x, "lfill");
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    // Index of the most recent non-null element, -1 until one is seen, so leading nulls have no
    // left neighbour and stay null; nulls after the last present value also stay null, since no
    // later value closes the gap.
    INDEX last = -1;
    for (INDEX i = 0; i < n; ++i) {
        out[i] = in[i];
        if (isNullDouble(in[i])) continue;
        // Only gaps wider than one position have interior points. For in = [1, null, null, 7], at
        // i = 3 with last = 0: k = 1 gives 1 + 6*1/3 = 3 and k = 2 gives 5.
        if (last >= 0 && i - last > 1)
            for (INDEX k = last + 1; k < i; ++k) out[k] = in[last] + (in[i] - in[last]) * (k - last) / (i - last);
        last = i;
    }
    markDoubleNulls(r, out, n);
    return r;
}
ConstantSP lfillFn(Heap*, Args& a) {
    ConstantSP r = linearFill(a[0]);
    // linearFill always yields doubles; any other input type is cast back to that type, with the
    // type code passed wrapped in an Int.
    return a[0]->getType() == DT_DOUBLE ? r : OperatorImp::cast(r, new Int(a[0]->getType()));
}
ConstantSP lfillInPlaceFn(Heap*, Args& a) {
    ConstantSP r = linearFill(a[0]);
    // The filled doubles overwrite the argument over its whole length, so the caller's own vector
    // changes; an empty vector is left alone and the same object is returned.
    if (a[0]->size()) static_cast<Vector*>(a[0].get())->fill(0, static_cast<int>(a[0]->size()), r);
    return a[0];
}

ConstantSP fillInPlaceFn(Heap* heap, Args& a) {
    // Only the first three arguments are forwarded to OperatorImp::fillInPlace.
    Args args{a[0], a[1], a[2]};
    return OperatorImp::fillInPlace(heap, args);
}

ConstantSP clipInPlaceFn(Heap* heap, Args& a) {
    vectorArg(a[0], "clip!");
    // The clipped result comes from the "clip" builtin and is then copied back over the argument,
    // as lfill! does.
    ConstantSP r = callBuiltin(heap, "clip", {a[0], a[1], a[2]});
    if (a[0]->size()) static_cast<Vector*>(a[0].get())->fill(0, static_cast<int>(a[0]->size()), r);
    return a[0];
}

// replace(x, old, new) / replace!: elements equal to old become new.
ConstantSP replaceInto(Heap* heap, const ConstantSP& target, const ConstantSP& x, const ConstantSP& from,
                       const ConstantSP& to) {
    // eq is computed in full before any set, so writing into target cannot change which positions
    // match. replace writes into a[0]->getValue() and compares against a[0]; replace! writes into
    // a[0] and compares against a[0]->getValue().
    ConstantSP eq = OperatorImp::equal(heap, x, from);
    for (INDEX i = 0; i < x->size(); ++i)
        if (eq->getBool(i)) target->set(i, to);
    return target;
}
ConstantSP replaceFn(Heap* heap, Args& a) {
    vectorArg(a[0], "replace");
    return replaceInto(heap, a[0]->getValue(), a[0], a[1], a[2]);
}
ConstantSP replaceInPlaceFn(Heap* heap, Args& a) {
    vectorArg(a[0], "replace!");
    return replaceInto(heap, a[0], a[0]->getValue(), a[1], a[2]);
}

// mask(x, cond): null where cond is true.
ConstantSP maskFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "mask");
    const ConstantSP& c = a[1];
    // A scalar condition applies to every element; a vector condition must match x position for
    // position.
    if (!c->isScalar() && c->size() != x->size()) fail("mask", "The condition must have the vector's length");
    ConstantSP r = x->getValue();
    for (INDEX i = 0; i < x->size(); ++i)
        if (c->isScalar() ? c->getBool() == 1 : c->getBool(i) == 1) r->setNull(i);
    // The null flag is set even when no element was nulled.
    r->setNullFlag(true);
    return r;
}

// ---- drawdowns, streaks, extremes ----

// maxDrawdown(x, [ratio=true]): the largest fall from a running peak, as a
// fraction of the peak or in value.
ConstantSP maxDrawdownFn(Heap*, Args& a) {
    requireNumeric(vectorArg(a[0], "maxDrawdown"), "maxDrawdown");
    // Ratio mode is the default when the second argument is absent.
    bool ratio = a.size() < 2 || a[1]->getBool();
    Doubles in(a[0], "maxDrawdown");
    double peak = 0, worst = 0;
    bool any = false;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (isNullDouble(v)) continue;
        // The first non-null value becomes the peak whatever its sign; after that only a higher
        // value replaces it.
        if (!any || v > peak) peak = v;
        any = true;
        // For [100, 120, 90, 130], the worst point is 90 under a peak of 120: 0.25 in ratio mode,
        // 30 in value mode. A zero peak counts as no drawdown, which avoids dividing by zero;
        // since worst starts at 0, the result is never negative.
        double dd = ratio ? (peak == 0 ? 0 : (peak - v) / peak) : peak - v;
        worst = std::max(worst, dd);
    }
    // Empty or all-null input gives a double null rather than 0.
    return any ? doubleScalar(worst) : doubleNull();
}

ConstantSP maxPositiveStreakFn(Heap* heap, Args& a) {
    // Per-position streak lengths come from the cumPositiveStreak builtin, and their max is the
    // longest streak.
    ConstantSP runs = callBuiltin(heap, "cumPositiveStreak", {a[0]});
    return OperatorImp::max(heap, runs, Expression::void_);
}

// imaxLast / iminLast: the position of the last extreme (-1 when all null).
template <bool MAX>
ConstantSP lastExtreme(Heap*, Args& a) {
    const char* fn = MAX ? "imaxLast" : "iminLast";
    requireNumeric(vectorArg(a[0], fn), fn);
    Doubles in(a[0], fn);
    int best = -1;
    double bv = 0;
    for (INDEX i = 0; i < in.size(); ++i) {
        double v = in[i];
        if (isNullDouble(v)) continue;
        // Using >= (or <=) lets a later equal value replace an earlier one, so the last position
        // wins: for [3, 5, 5, 1], imaxLast is 2 and iminLast is 3.
        if (best < 0 || (MAX ? v >= bv : v <= bv)) best = static_cast<int>(i), bv = v;
    }
    return intScalar(best);
}

// denseRank(x, [ascending=true]): 0-based ranks without gaps; null ranks null.
ConstantSP denseRankFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "denseRank");
    bool asc = a.size() < 2 || a[1]->getBool();
    // pos lists x's positions in ascending or descending value order; the rank loop walks them in
    // that order.
    std::vector<INDEX> pos = sortedPositions(x, asc);
    auto* v = static_cast<Vector*>(x.get());
    VectorSP r = Util::createVector(DT_INT, x->size());
    int* out = static_cast<int*>(r->getDataArray());
    int rank = -1;
    INDEX prev = -1;
    for (INDEX i : pos) {
        // A null gets INT_NULL and does not become prev, so it neither consumes a rank nor breaks
        // a run of equal values.
        if (x->isNull(i)) {
            out[i] = INT_NULL;
            continue;
        }
        // The rank advances only when the value differs from the previous non-null one in sorted
        // order. For [30, 10, 30, 20] ascending, the visit order 1, 3, 0, 2 gives out = [2, 0, 2,
        // 1].
        if (prev < 0 || v->compare(prev, i) != 0) ++rank;
        out[i] = rank;
        prev = i;
    }
    r->setNullFlag(true);
    return r;
}

// quantile(x, q): q in [0, 1], linear interpolation.
ConstantSP quantileFn(Heap* heap, Args& a) {
    requireNumeric(a[1], "quantile", "q");
    double q = a[1]->getDouble();
    // The negated form also rejects NaN, because both comparisons are false for it.
    if (!(q >= 0 && q <= 1)) fail("quantile", "q must be between 0 and 1");
    // q is rescaled to the percent scale of percentile: 0.25 becomes 25.
    return callBuiltin(heap, "percentile", {a[0], new Double(q * 100)});
}

// isPeak / isValley: strictly above (below) both neighbours.
template <bool PEAK>
ConstantSP turningPoint(Heap*, Args& a) {
    const char* fn = PEAK ? "isPeak" : "isValley";
    requireNumeric(vectorArg(a[0], fn), fn);
    Doubles in(a[0], fn);
    INDEX n = in.size();
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        // The first and last positions, and any position with a null among the three values, are
        // never turning points; plateaus are also excluded because the comparisons are strict.
        bool ok = i > 0 && i + 1 < n && !isNullDouble(in[i - 1]) && !isNullDouble(in[i]) && !isNullDouble(in[i + 1]);
        out[i] = ok && (PEAK ? in[i] > in[i - 1] && in[i] > in[i + 1] : in[i] < in[i - 1] && in[i] < in[i + 1]);
    }
    return r;
}

// digitize(x, bins, [right=false]): for ascending bins, the i with
// bins[i-1] <= x < bins[i] (or bins[i-1] < x <= bins[i] when right).
ConstantSP digitizeFn(Heap*, Args& a) {
    requireNumeric(a[0], "digitize");
    requireNumeric(vectorArg(a[1], "digitize"), "digitize", "bins");
    bool right = a.size() > 2 && a[2]->getBool();
    Doubles x(a[0], "digitize"), bins(a[1], "digitize");
    // The bins are copied so the standard binary searches can run on them; those searches assume
    // ascending order.
    std::vector<double> b(bins.data(), bins.data() + bins.size());
    auto one = [&](double v) {
        if (isNullDouble(v)) return INT_NULL;
        // For bins [1, 3, 5] and x = 3, upper_bound gives 2 (1 <= 3 < 5) and lower_bound (right)
        // gives 1 (1 < 3 <= 3). A value below every bin gives 0, and one past the last bin gives
        // bins.size().
        auto it = right ? std::lower_bound(b.begin(), b.end(), v) : std::upper_bound(b.begin(), b.end(), v);
        return static_cast<int>(it - b.begin());
    };
    if (a[0]->isScalar()) return intScalar(one(x[0]));
    VectorSP r = Util::createVector(DT_INT, x.size());
    int* out = static_cast<int*>(r->getDataArray());
    for (INDEX i = 0; i < x.size(); ++i) out[i] = one(x[i]);
    r->setNullFlag(true);
    return r;
}

// tanimoto(x, y) = x.y / (|x|^2 + |y|^2 - x.y), over the pairs present.
ConstantSP tanimotoFn(Heap*, Args& a) {
    requireNumeric(a[0], "tanimoto");
    requireNumeric(a[1], "tanimoto");
    Doubles x(a[0], "tanimoto"), y(a[1], "tanimoto");
    if (x.size() != y.size()) fail("tanimoto", "X and Y must have the same length");
    double xy = 0, xx = 0, yy = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        // A pair is dropped from all three sums when either side is null.
        if (isNullDouble(x[i]) || isNullDouble(y[i])) continue;
        xy += x[i] * y[i], xx += x[i] * x[i], yy += y[i] * y[i];
    }
    // d is 0 when no pairs are present or all are zero, and the result is then null. For x = [1,
    // 0] and y = [1, 1]: xy = 1, xx = 1, yy = 2, d = 2, result 0.5.
    double d = xx + yy - xy;
    return d == 0 ? doubleNull() : doubleScalar(xy / d);
}

// ---- random order ----

std::mt19937_64& shuffler() {
    // One generator per process, seeded once from random_device on first use.
    static std::mt19937_64 g(std::random_device{}());
    return g;
}
// Guards the shared generator, since std::mt19937_64 has no internal locking; every shuffle goes
// through permutation, which holds this lock.
std::mutex shuffleMutex;

// Builds the identity order outside the lock; only the shuffle itself runs under it.
std::vector<INDEX> permutation(INDEX n) {
    std::vector<INDEX> p(n);
    for (INDEX i = 0; i < n; ++i) p[i] = i;
    std::lock_guard<std::mutex> lock(shuffleMutex);
    std::shuffle(p.begin(), p.end(), shuffler());
    return p;
}
ConstantSP shuffleFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "shuffle");
    return gatherPositions(x, permutation(x->size()));
}
ConstantSP shuffleInPlaceFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "shuffle!");
    ConstantSP r = gatherPositions(x, permutation(x->size()));
    // As with lfill!, the shuffled elements overwrite the argument in place; empty vectors are
    // skipped.
    if (x->size()) static_cast<Vector*>(x.get())->fill(0, static_cast<int>(x->size()), r);
    return x;
}
// sample(x, n): n distinct elements in random order.
ConstantSP sampleFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "sample");
    long long k = requireInteger(a[1], "sample", "The count");
    // Both ends are allowed: 0 gives an empty sample, and the full size gives a complete shuffle.
    if (k < 0 || k > x->size()) fail("sample", "The count must be between 0 and the vector's size");
    std::vector<INDEX> p = permutation(x->size());
    // The first k entries of a full permutation are k distinct positions in random order; the
    // whole permutation of n is always built, whatever k is.
    p.resize(static_cast<size_t>(k));
    return gatherPositions(x, p);
}

// ---- small utilities ----

ConstantSP hexFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    if (x->getCategory() != INTEGRAL) fail("hex", "The argument must be integral");
    auto one = [&](long long v, bool isNull) {
        // A null element becomes an empty string.
        if (isNull) return std::string();
        char buf[32];
        // The hex width follows the type: 8 bytes for LONG, 2 for SHORT, 1 for CHAR and 4 for any
        // other integral type.
        int bytes = x->getType() == DT_LONG ? 8 : x->getType() == DT_SHORT ? 2 : x->getType() == DT_CHAR ? 1 : 4;
        // Masking to the type's width prints negatives as two's complement of that width, so SHORT
        // -1 becomes "ffff". The 8-byte case is separate because shifting 1ULL by 64 is undefined.
        unsigned long long u = static_cast<unsigned long long>(v) & (bytes == 8 ? ~0ULL : ((1ULL << (bytes * 8)) - 1));
        // %0*llx zero-pads to two digits per byte; 16 digits plus the terminator fit in buf.
        std::snprintf(buf, sizeof(buf), "%0*llx", bytes * 2, u);
        return std::string(buf);
    };
    if (x->isScalar()) return new String(one(x->getLong(), x->isNull()));
    VectorSP r = Util::createVector(DT_STRING, x->size());
    for (INDEX i = 0; i < x->size(); ++i) r->setString(i, one(x->getLong(i), x->isNull(i)));
    r->setNullFlag(true);
    return r;
}

// parseInteger(text, [radix=10]): LONG; null for text that is not a number.
ConstantSP parseIntegerFn(Heap*, Args& a) {
    int radix = a.size() > 1 ? static_cast<int>(requireInteger(a[1], "parseInteger", "radix")) : 10;
    // 2 to 36 is the range of bases std::strtoll accepts.
    if (radix < 2 || radix > 36) fail("parseInteger", "radix must be 2 to 36");
    auto one = [radix](const std::string& s) {
        if (s.empty()) return LONG_NULL;
        char* end = nullptr;
        long long v = std::strtoll(s.c_str(), &end, radix);
        // Text counts only if strtoll consumed every character, so trailing characters such as
        // "12x" give null.
        return end && *end == 0 ? v : LONG_NULL;
    };
    if (!isText(a[0])) fail("parseInteger", "The argument must be text");
    if (a[0]->isScalar()) return new Long(one(a[0]->getString()));
    VectorSP r = Util::createVector(DT_LONG, a[0]->size());
    long long* out = static_cast<long long*>(r->getDataArray());
    for (INDEX i = 0; i < a[0]->size(); ++i) out[i] = one(a[0]->getString(i));
    r->setNullFlag(true);
    return r;
}

ConstantSP sleepFn(Heap*, Args& a) {
    long long ms = requireInteger(a[0], "sleep", "The milliseconds");
    // Zero or negative durations return at once; otherwise the calling thread blocks.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return Expression::void_;
}

}  // namespace

// Each entry gives a script name, its implementation, the minimum and maximum argument counts, and
// a kind; mdd and parseInt are second names for maxDrawdown and parseInteger.
const Family seriesFunctions{{
    {"lfill", &lfillFn, 1, 1, Kind::Series},
    {"lfill!", &lfillInPlaceFn, 1, 1, Kind::Series},
    {"fill!", &fillInPlaceFn, 3, 3, Kind::Series},
    {"clip!", &clipInPlaceFn, 3, 3, Kind::Series},
    {"replace", &replaceFn, 3, 3, Kind::Series},
    {"replace!", &replaceInPlaceFn, 3, 3, Kind::Series},
    {"mask", &maskFn, 2, 2, Kind::Series},
    {"maxDrawdown", &maxDrawdownFn, 1, 2, Kind::Aggregate},
    {"mdd", &maxDrawdownFn, 1, 2, Kind::Aggregate},
    {"maxPositiveStreak", &maxPositiveStreakFn, 1, 1, Kind::Aggregate},
    {"imaxLast", &lastExtreme<true>, 1, 1, Kind::Aggregate},
    {"iminLast", &lastExtreme<false>, 1, 1, Kind::Aggregate},
    {"denseRank", &denseRankFn, 1, 2, Kind::Series},
    {"quantile", &quantileFn, 2, 2, Kind::Aggregate},
    {"isPeak", &turningPoint<true>, 1, 1, Kind::Series},
    {"isValley", &turningPoint<false>, 1, 1, Kind::Series},
    {"digitize", &digitizeFn, 2, 3, Kind::Series},
    {"tanimoto", &tanimotoFn, 2, 2, Kind::Aggregate},
    {"shuffle", &shuffleFn, 1, 1, Kind::Series},
    {"shuffle!", &shuffleInPlaceFn, 1, 1, Kind::Series},
    {"sample", &sampleFn, 2, 2, Kind::Series},
    {"hex", &hexFn, 1, 1, Kind::Series},
    {"parseInteger", &parseIntegerFn, 1, 2, Kind::Series},
    {"parseInt", &parseIntegerFn, 1, 2, Kind::Series},
    {"sleep", &sleepFn, 1, 1, Kind::Series},
}};

}  // namespace qrn::builtin
