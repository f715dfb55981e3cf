// Executors of the function library: the loops that every moving and
// time-moving statistic shares. An executor reads the input once (a DOUBLE
// vector in place, other numeric types converted once), checks the window
// arguments, walks the window and writes a DOUBLE result; a statistic is a
// small struct with add / remove / value.
//
// Window rules: a moving window covers the last `window` positions; its
// result is null while fewer than minPeriods positions (default: the window)
// have been seen or when the window holds no value. A time window covers, for
// row i, the rows whose time lies in (T[i] - window, T[i]]. Results that are
// not finite become null.
//
// Element-wise and row-wise executors take an operation struct instead:
// mapUnary<Op> maps each number through `double operator()(double)`,
// mapBinary<Op> pairs two inputs through `double operator()(double, double)`
// (a scalar repeated against a vector), rowWise<Op> gives
// `double operator()(const std::vector<double>& present)` the values present
// in each row (and, when the Op also has `long long exact(present longs)`,
// integral rows a LONG result computed exactly). mapUnary and mapBinary read
// a BOOL..DOUBLE vector's storage in place as its physical type, so integral
// input is not copied to doubles first.
//
// Include from the function family files only; the stat structs live in
// MovingStats.h.
#pragma once

#include <functional>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <concepts>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "FunctionSupport.h"
#include "TypeTraits.h"

namespace qrn::builtin {

struct Window {
    INDEX size;
    INDEX minPeriods;
};

// window (and minPeriods when given) from the arguments at `at` and `at + 1`.
Window windowArgs(Args& a, size_t at, const char* fn);
// A vector (or pair), else fail(fn, ...); numericSeries also requires numbers.
const ConstantSP& requireSeries(const ConstantSP& x, const char* fn);
const ConstantSP& numericSeries(const ConstantSP& x, const char* fn);
// First row of each row's time window; T ascending, window a count of T's
// units or a DURATION.
std::vector<INDEX> timeWindowStarts(const ConstantSP& t, const ConstantSP& window, const char* fn);
// A window or interval as a positive count of T's units: an integer, or a
// DURATION converted to T's unit.
long long timeWidth(const ConstantSP& t, const ConstantSP& window, const char* fn, const char* what);
// The same, of any sign.
long long timeOffset(const ConstantSP& t, const ConstantSP& x, const char* fn, const char* what);
// Scalar results (of a user function over windows or groups) as one vector of
// their type, nulls included; fallback types an all-null result; a tuple when
// the results differ in type or are not scalars.
ConstantSP assembleScalars(std::vector<ConstantSP>& results, DATA_TYPE fallback);

// BOOL, CHAR, SHORT, INT or LONG: read as LONG and kept exact.
inline bool isIntegral(const ConstantSP& x) {
    DATA_CATEGORY c = x->getCategory();
    return c == INTEGRAL || c == LOGICAL;
}

// The values of an integral vector as LONG, nulls as LONG_NULL. Reads a LONG
// vector's storage in place; other types are converted once.
class Longs {
public:
    explicit Longs(const ConstantSP& x);
    const long long* data() const { return data_; }
    INDEX size() const { return size_; }

private:
    ConstantSP src_;  // keeps borrowed storage alive
    std::vector<long long> own_;
    const long long* data_ = nullptr;
    INDEX size_ = 0;
};
// A LONG vector of n elements and its storage.
VectorSP newLongs(INDEX n, long long*& out);

// Integral statistic: add(long long), remove(long long), count(), long long
// value(). moving(X, window, [minPeriods]) over an integral X, LONG result.
// The moving loop over p[0, n) into out; true when it wrote a null.
template <class Stat>
bool movingLongSpan(Stat stat, Window w, const long long* p, INDEX n, long long* out) {
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (p[i] != LONG_NULL) stat.add(p[i]);
        if (i >= w.size && p[i - w.size] != LONG_NULL) stat.remove(p[i - w.size]);
        bool present = i + 1 >= w.minPeriods && stat.count() > 0;
        out[i] = present ? stat.value() : LONG_NULL;
        nulls |= out[i] == LONG_NULL;
    }
    return nulls;
}

template <class Stat>
ConstantSP movingLong(Args& a, const char* fn, Stat stat = Stat()) {
    requireSeries(a[0], fn);
    Window w = windowArgs(a, 1, fn);
    Longs in(a[0]);
    INDEX n = in.size();
    long long* out;
    VectorSP r = newLongs(n, out);
    r->setNullFlag(movingLongSpan(stat, w, in.data(), n, out));
    return r;
}

// tmX(T, X, window) over an integral X with an integral statistic.
template <class Stat>
ConstantSP timeMovingLong(const ConstantSP& t, const ConstantSP& xs, const ConstantSP& window, const char* fn,
                          Stat stat = Stat()) {
    if (!xs->isVector() || xs->size() != t->size()) fail(fn, "T and X must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(t, window, fn);
    Longs in(xs);
    INDEX n = in.size();
    const long long* p = in.data();
    long long* out;
    VectorSP r = newLongs(n, out);
    bool nulls = false;
    INDEX from = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (p[i] != LONG_NULL) stat.add(p[i]);
        for (; from < start[i]; ++from)
            if (p[from] != LONG_NULL) stat.remove(p[from]);
        bool present = stat.count() > 0;
        out[i] = present ? stat.value() : LONG_NULL;
        nulls |= out[i] == LONG_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

// The cumulative loop over p[0, n) into out; true when it wrote a null.
template <class Stat>
bool cumulativeLongSpan(Stat stat, const long long* p, INDEX n, long long* out) {
    INDEX i = 0;
    for (; i < n && p[i] == LONG_NULL; ++i) out[i] = LONG_NULL;
    bool nulls = i > 0;
    for (INDEX j = i; j < n; ++j) {
        if (p[j] != LONG_NULL) stat.add(p[j]);
        out[j] = stat.value();
        nulls |= out[j] == LONG_NULL;
    }
    return nulls;
}

// cumX(X) over an integral X with an integral statistic; null until the first value.
template <class Stat>
ConstantSP cumulativeLong(const ConstantSP& x, const char* fn, Stat stat = Stat()) {
    requireSeries(x, fn);
    Longs in(x);
    INDEX n = in.size();
    const long long* p = in.data();
    long long* out;
    VectorSP r = newLongs(n, out);
    r->setNullFlag(cumulativeLongSpan(stat, p, n, out));
    return r;
}

// Ordering keys of a numeric or temporal vector: LONG for integral and
// temporal types (exact at nanosecond counts), DOUBLE for the others.
struct OrderKeys {
    bool exact = false;
    std::vector<long long> l;
    const long long* lp = nullptr;
    std::unique_ptr<Doubles> d;
    OrderKeys(const ConstantSP& x, const char* fn) {
        if (!isNumeric(x, true)) fail(fn, "The argument must be a numeric or temporal vector");
        DATA_CATEGORY c = x->getCategory();
        INDEX n = x->size();
        if (c == INTEGRAL || c == LOGICAL || c == TEMPORAL) {
            exact = true;
            l.resize(n);
            lp = n ? x->getLongConst(0, static_cast<int>(n), l.data()) : nullptr;
        } else {
            d = std::make_unique<Doubles>(x, fn);
        }
    }
    bool isNull(INDEX i) const { return exact ? lp[i] == LONG_NULL : isNullDouble((*d)[i]); }
    // a before b in the extreme's order (greater first for MAX)
    template <bool MAX> bool better(INDEX i, INDEX j) const {
        if (exact) return MAX ? lp[i] > lp[j] : lp[i] < lp[j];
        return MAX ? (*d)[i] > (*d)[j] : (*d)[i] < (*d)[j];
    }
    template <bool MAX> bool notWorse(INDEX i, INDEX j) const {
        if (exact) return MAX ? lp[i] >= lp[j] : lp[i] <= lp[j];
        return MAX ? (*d)[i] >= (*d)[j] : (*d)[i] <= (*d)[j];
    }
};

// Unary statistic: void add(double), void remove(double), INDEX count(),
// double value(const double* x, INDEX from, INDEX to) where [from, to) is the
// window's range of x (nulls included), for a statistic that recomputes.
// moving(X, window, [minPeriods]) from the arguments.
template <class Stat>
bool movingSpan(Stat stat, Window w, const double* p, INDEX n, double* out) {
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(p[i])) stat.add(p[i]);
        if (i >= w.size && !isNullDouble(p[i - w.size])) {
            stat.remove(p[i - w.size]);
            stat.repair(p, i + 1 - w.size, i + 1);
        }
        double y = DOUBLE_NULL;
        if (i + 1 >= w.minPeriods && stat.count() > 0) {
            INDEX from = i + 1 > w.size ? i + 1 - w.size : 0;
            y = stat.value(p, from, i + 1);
            if (!std::isfinite(y)) y = DOUBLE_NULL;
        }
        nulls |= y == DOUBLE_NULL;
        out[i] = y;
    }
    return nulls;
}

template <class Stat>
ConstantSP moving(Args& a, const char* fn, Stat stat = Stat()) {
    requireSeries(a[0], fn);
    Window w = windowArgs(a, 1, fn);
    Doubles in(numericSeries(a[0], fn), fn);
    INDEX n = in.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    r->setNullFlag(movingSpan(stat, w, in.data(), n, out));
    return r;
}

// The same with the function's call (its arguments and registered name).
template <class Stat>
ConstantSP moving(Call& c, Stat stat = Stat()) {
    return moving(c.args, c.name, stat);
}
template <class Stat>
ConstantSP movingLong(Call& c, Stat stat = Stat()) {
    return movingLong(c.args, c.name, stat);
}

// Pair statistic over the positions where both x and y are present:
// add(x, y), remove(x, y), count(), value(x, y, from, to).
// moving(X, Y, window, [minPeriods]) from the arguments.
template <class Stat>
bool movingPairsSpan(Stat stat, Window w, const double* px, const double* py, INDEX n, double* out) {
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(px[i]) && !isNullDouble(py[i])) stat.add(px[i], py[i]);
        if (i >= w.size) {
            INDEX j = i - w.size;
            if (!isNullDouble(px[j]) && !isNullDouble(py[j])) {
                stat.remove(px[j], py[j]);
                stat.repair(px, py, j + 1, i + 1);
            }
        }
        double v = DOUBLE_NULL;
        if (i + 1 >= w.minPeriods && stat.count() > 0) {
            INDEX from = i + 1 > w.size ? i + 1 - w.size : 0;
            v = stat.value(px, py, from, i + 1);
            if (!std::isfinite(v)) v = DOUBLE_NULL;
        }
        nulls |= v == DOUBLE_NULL;
        out[i] = v;
    }
    return nulls;
}

template <class Stat>
ConstantSP movingPairs(Args& a, const char* fn, Stat stat = Stat()) {
    Doubles x(numericSeries(a[0], fn), fn), y(numericSeries(a[1], fn), fn);
    if (x.size() != y.size()) fail(fn, "The vectors must have the same length");
    Window w = windowArgs(a, 2, fn);
    double* out;
    VectorSP r = newDoubles(x.size(), out);
    r->setNullFlag(movingPairsSpan(stat, w, x.data(), y.data(), x.size(), out));
    return r;
}

// cumX(X): the statistic of every prefix; null until the first value.
template <class Stat>
bool cumulativeSpan(Stat stat, const double* p, INDEX n, double* out) {
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(p[i])) stat.add(p[i]);
        double y = stat.count() > 0 ? stat.value(p, 0, i + 1) : DOUBLE_NULL;
        if (!std::isfinite(y)) y = DOUBLE_NULL;
        nulls |= y == DOUBLE_NULL;
        out[i] = y;
    }
    return nulls;
}

template <class Stat>
ConstantSP cumulative(const ConstantSP& x, const char* fn, Stat stat = Stat()) {
    Doubles in(numericSeries(x, fn), fn);
    double* out;
    VectorSP r = newDoubles(in.size(), out);
    r->setNullFlag(cumulativeSpan(stat, in.data(), in.size(), out));
    return r;
}

// cumX(X, Y) with a pair statistic.
template <class Stat>
bool cumulativePairsSpan(Stat stat, const double* px, const double* py, INDEX n, double* out) {
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(px[i]) && !isNullDouble(py[i])) stat.add(px[i], py[i]);
        double v = stat.count() > 0 ? stat.value(px, py, 0, i + 1) : DOUBLE_NULL;
        if (!std::isfinite(v)) v = DOUBLE_NULL;
        nulls |= v == DOUBLE_NULL;
        out[i] = v;
    }
    return nulls;
}

template <class Stat>
ConstantSP cumulativePairs(const ConstantSP& xs, const ConstantSP& ys, const char* fn, Stat stat = Stat()) {
    Doubles x(numericSeries(xs, fn), fn), y(numericSeries(ys, fn), fn);
    if (x.size() != y.size()) fail(fn, "The vectors must have the same length");
    double* out;
    VectorSP r = newDoubles(x.size(), out);
    r->setNullFlag(cumulativePairsSpan(stat, x.data(), y.data(), x.size(), out));
    return r;
}

// tmX(T, X, window) with a unary statistic; null where the window holds no value.
template <class Stat>
ConstantSP timeMoving(const ConstantSP& t, const ConstantSP& xs, const ConstantSP& window, const char* fn,
                      Stat stat = Stat()) {
    requireNumeric(xs, fn, "X");
    if (!xs->isVector() || xs->size() != t->size()) fail(fn, "T and X must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(t, window, fn);
    Doubles x(xs, fn);
    INDEX n = x.size();
    const double* p = x.data();
    double* out;
    VectorSP r = newDoubles(n, out);
    bool nulls = false;
    INDEX from = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(p[i])) stat.add(p[i]);
        bool removed = false;
        for (; from < start[i]; ++from)
            if (!isNullDouble(p[from])) stat.remove(p[from]), removed = true;
        if (removed) stat.repair(p, from, i + 1);
        double y = stat.count() > 0 ? stat.value(p, from, i + 1) : DOUBLE_NULL;
        if (!std::isfinite(y)) y = DOUBLE_NULL;
        nulls |= y == DOUBLE_NULL;
        out[i] = y;
    }
    r->setNullFlag(nulls);
    return r;
}

// tmX(T, X, Y, window) with a pair statistic.
template <class Stat>
ConstantSP timeMovingPairs(const ConstantSP& t, const ConstantSP& xs, const ConstantSP& ys, const ConstantSP& window,
                           const char* fn, Stat stat = Stat()) {
    requireNumeric(xs, fn, "X");
    requireNumeric(ys, fn, "Y");
    if (!xs->isVector() || !ys->isVector() || xs->size() != t->size() || ys->size() != t->size())
        fail(fn, "T, X and Y must be vectors of one length");
    std::vector<INDEX> start = timeWindowStarts(t, window, fn);
    Doubles x(xs, fn), y(ys, fn);
    INDEX n = x.size();
    const double* px = x.data();
    const double* py = y.data();
    double* out;
    VectorSP r = newDoubles(n, out);
    bool nulls = false;
    INDEX from = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(px[i]) && !isNullDouble(py[i])) stat.add(px[i], py[i]);
        bool removed = false;
        for (; from < start[i]; ++from)
            if (!isNullDouble(px[from]) && !isNullDouble(py[from])) stat.remove(px[from], py[from]), removed = true;
        if (removed) stat.repair(px, py, from, i + 1);
        double v = stat.count() > 0 ? stat.value(px, py, from, i + 1) : DOUBLE_NULL;
        if (!std::isfinite(v)) v = DOUBLE_NULL;
        nulls |= v == DOUBLE_NULL;
        out[i] = v;
    }
    r->setNullFlag(nulls);
    return r;
}

// ---- grouped forms: one call over every group (GroupRows, Registry.h).
// The input is read once in group order into one buffer, then each group's
// span runs the same loop as a single call would, so the result equals the
// per-group results joined.

// Uninitialised scratch storage of n elements from the column allocator.
template <class T>
class Scratch {
public:
    explicit Scratch(size_t n) : n_(n), p_(n ? static_cast<T*>(allocColumn(n * sizeof(T))) : nullptr) {}
    Scratch(Scratch&& o) noexcept : n_(o.n_), p_(o.p_) { o.n_ = 0, o.p_ = nullptr; }
    Scratch& operator=(Scratch&&) = delete;
    ~Scratch() { std::free(p_); }
    T* data() { return p_; }
    const T* data() const { return p_; }
    size_t size() const { return n_; }
    T& operator[](size_t i) { return p_[i]; }

private:
    size_t n_;
    T* p_;
};

// Whether laying a column out in group order goes by one pass in row order
// (each element written to its group's next slot) rather than reading the
// column at every position of g.rows.
bool scatters(const GroupRows& g);

// x's values in group order (element k from row g.rows[k]): as doubles
// (nulls DOUBLE_NULL) or as LONG.
Scratch<double> doublesAt(const ConstantSP& x, const GroupRows& g, const char* fn);
Scratch<long long> longsAt(const ConstantSP& x, const GroupRows& g);
// DOUBLE and LONG vectors of n elements, not zero-filled: the spans write
// every element.
VectorSP freshDoubles(INDEX n, double*& out);
VectorSP freshLongs(INDEX n, long long*& out);

// The same into storage of g.rows.size() elements the caller holds.
void doublesInto(const ConstantSP& x, const GroupRows& g, const char* fn, double* out);
void longsInto(const ConstantSP& x, const GroupRows& g, long long* out);
// A column of the table in group order, of its own type.
ConstantSP laidOut(const ConstantSP& column, const GroupRows& g);

// Runs part(first, last) over runs of whole groups [first, last) on the worker
// pool, runs of about equal rows; answers whether any part answered true.
bool overGroupRuns(const GroupRows& g, const std::function<bool(INDEX, INDEX)>& part);

// span(in + from, len, out + from) per group; the flag is whether any wrote a null.
// Groups are independent, so runs of them go to the worker pool: a span
// must touch nothing but its own group's input and output.
template <class T, class R, class Span>
bool eachGroup(const GroupRows& g, const T* in, R* out, Span span) {
    return overGroupRuns(g, [&](INDEX first, INDEX last) {
        bool nulls = false;
        for (INDEX j = first; j < last; ++j) {
            INDEX from = g.offsets[j], len = g.offsets[j + 1] - from;
            nulls |= span(in + from, len, out + from);
        }
        return nulls;
    });
}

template <class Stat>
ConstantSP movingGroups(Call& c, const GroupRows& g, Stat stat = Stat()) {
    requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    Scratch<double> in = doublesAt(numericSeries(c[0], c.name), g, c.name);
    double* out;
    VectorSP r = freshDoubles(static_cast<INDEX>(in.size()), out);
    r->setNullFlag(eachGroup(g, in.data(), out, [&](const double* p, INDEX n, double* o) {
        return movingSpan(stat, w, p, n, o);
    }));
    return r;
}

template <class Stat>
ConstantSP movingLongGroups(Call& c, const GroupRows& g, Stat stat = Stat()) {
    requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    Scratch<long long> in = longsAt(c[0], g);
    long long* out;
    VectorSP r = freshLongs(static_cast<INDEX>(in.size()), out);
    r->setNullFlag(eachGroup(g, in.data(), out, [&](const long long* p, INDEX n, long long* o) {
        return movingLongSpan(stat, w, p, n, o);
    }));
    return r;
}

template <class Stat>
ConstantSP cumulativeGroups(Call& c, const GroupRows& g, Stat stat = Stat()) {
    Scratch<double> in = doublesAt(numericSeries(c[0], c.name), g, c.name);
    double* out;
    VectorSP r = freshDoubles(static_cast<INDEX>(in.size()), out);
    r->setNullFlag(eachGroup(g, in.data(), out, [&](const double* p, INDEX n, double* o) {
        return cumulativeSpan(stat, p, n, o);
    }));
    return r;
}

template <class Stat>
ConstantSP cumulativeLongGroups(Call& c, const GroupRows& g, Stat stat = Stat()) {
    requireSeries(c[0], c.name);
    long long* out;
    VectorSP r = freshLongs(static_cast<INDEX>(g.rows.size()), out);
    // in place: the span reads each element before writing it
    longsInto(c[0], g, out);
    r->setNullFlag(eachGroup(g, out, out, [&](const long long* p, INDEX n, long long* o) {
        return cumulativeLongSpan(stat, p, n, o);
    }));
    return r;
}

// Pair statistics over each group: X and Y the first two arguments (and
// for moving, the window after them).
template <class Stat>
ConstantSP movingPairsGroups(Args& a, const char* fn, const GroupRows& g, Stat stat = Stat()) {
    Scratch<double> x = doublesAt(numericSeries(a[0], fn), g, fn);
    Scratch<double> y = doublesAt(numericSeries(a[1], fn), g, fn);
    if (a[0]->size() != a[1]->size()) fail(fn, "The vectors must have the same length");
    Window w = windowArgs(a, 2, fn);
    double* out;
    VectorSP r = freshDoubles(static_cast<INDEX>(x.size()), out);
    const double* py = y.data();
    r->setNullFlag(eachGroup(g, x.data(), out, [&](const double* px, INDEX n, double* o) {
        return movingPairsSpan(stat, w, px, py + (px - x.data()), n, o);
    }));
    return r;
}

template <class Stat>
ConstantSP cumulativePairsGroups(const ConstantSP& xs, const ConstantSP& ys, const char* fn, const GroupRows& g,
                                 Stat stat = Stat()) {
    Scratch<double> x = doublesAt(numericSeries(xs, fn), g, fn);
    Scratch<double> y = doublesAt(numericSeries(ys, fn), g, fn);
    if (xs->size() != ys->size()) fail(fn, "The vectors must have the same length");
    double* out;
    VectorSP r = freshDoubles(static_cast<INDEX>(x.size()), out);
    const double* py = y.data();
    r->setNullFlag(eachGroup(g, x.data(), out, [&](const double* px, INDEX n, double* o) {
        return cumulativePairsSpan(stat, px, py + (px - x.data()), n, o);
    }));
    return r;
}

// Positions within each group mapped back to rows: at[k] = rows[from + local],
// local -1 staying -1; pick(len, local out) fills a group's local positions.
template <class Pick>
std::vector<INDEX> positionsByGroup(const GroupRows& g, Pick pick) {
    std::vector<INDEX> at(g.rows.size());
    for (INDEX j = 0; j < g.groups(); ++j) {
        INDEX from = g.offsets[j], len = g.offsets[j + 1] - from;
        INDEX* local = at.data() + from;
        pick(from, len, local);
        for (INDEX k = 0; k < len; ++k)
            if (local[k] >= 0) local[k] = g.rows[from + local[k]];
    }
    return at;
}

// True for a vector (or pair or matrix) of BOOL..DOUBLE whose storage is one
// block: its elements can be read in place as its physical type.
bool plainNumbers(const ConstantSP& x);

// Calls f(const T* data, INDEX n) over x's numbers: in place as the physical
// type T when plainNumbers(x), else as doubles converted once (scalars,
// decimals, chunked storage).
template <class F>
void withNumbers(const ConstantSP& x, const char* fn, F&& f) {
    if (plainNumbers(x)) {
        const void* p = static_cast<Vector*>(x.get())->getDataArray();
        INDEX n = x->size();
        withPhys(physOf(x->getType()), [&](auto zero) { f(static_cast<const decltype(zero)*>(p), n); });
        return;
    }
    Doubles d(x, fn);
    f(d.data(), d.size());
}

// An element as a double, its type's null as DOUBLE_NULL.
template <class T>
inline double numberAt(const T* p, INDEX i) {
    if constexpr (std::is_same_v<T, double>) return p[i];  // its null is DOUBLE_NULL already
    else return isNullOf(p[i]) ? DOUBLE_NULL : static_cast<double>(p[i]);
}

// A DOUBLE vector of n elements whose storage is not zero-filled first (the
// mapping loops write every element) and comes from the column allocator.
VectorSP freshDoubles(INDEX n, double*& out);

// Whether an element is present and op's result for it finite. Written with
// & rather than && so the loops below vectorise when op does (op runs on
// nulls too and its result is dropped: the ops are pure).
inline bool keeps(bool present, double y) {
    return present & (std::fabs(y) <= std::numeric_limits<double>::max());
}

// Whether this CPU runs AVX2 code. The library is built for plain x86-64; the
// mapping loops also come compiled for AVX2 (without FMA, so every result
// keeps its bits) and take that form when the CPU has it.
bool wideVectors();

// out[i] = op(p[i]) over p[0, n); true when it wrote a null. The null flag is
// kept as a double: a bool reduction stops the vectoriser on plain x86-64.
template <class T, class Op>
[[gnu::always_inline]] inline bool mapUnaryLoop(const T* p, INDEX n, double* out, const Op& op) {
    double wrote = 0;
    for (INDEX i = 0; i < n; ++i) {
        T v = p[i];
        double y = op(static_cast<double>(v));
        bool ok = keeps(v != nullOf<T>(), y);
        out[i] = ok ? y : DOUBLE_NULL;
        wrote = ok ? wrote : 1.0;
    }
    return wrote != 0;
}

template <class T, class Op>
[[gnu::target("avx2")]] bool mapUnaryWide(const T* p, INDEX n, double* out, const Op& op) {
    return mapUnaryLoop(p, n, out, op);
}

template <class T, class Op>
bool mapUnarySpan(const T* p, INDEX n, double* out, const Op& op) {
    if (wideVectors()) return mapUnaryWide(p, n, out, op);
    return mapUnaryLoop(p, n, out, op);
}

// op(x) per element of a numeric scalar or vector; null in, or a result that
// is not finite, gives null. DOUBLE result, a scalar for a scalar.
template <class Op>
ConstantSP mapUnary(const ConstantSP& x, const char* fn, Op op = Op()) {
    requireNumeric(x, fn);
    if (x->isScalar()) return doubleScalar(x->isNull() ? NAN : op(x->getDouble()));
    VectorSP r;
    bool nulls = false;
    withNumbers(x, fn, [&](const auto* p, INDEX n) {
        double* out;
        r = freshDoubles(n, out);
        nulls = mapUnarySpan(p, n, out, op);
    });
    r->setNullFlag(nulls);
    return r;
}

// out[i] = op(x(i), y(i)) for i in [0, n), where x and y read an element as a
// double (DOUBLE_NULL for null); true when it wrote a null.
template <class X, class Y, class Op>
[[gnu::always_inline]] inline bool mapBinaryLoop(INDEX n, X x, Y y, double* out, const Op& op) {
    double wrote = 0;
    for (INDEX i = 0; i < n; ++i) {
        double a = x(i), b = y(i);
        double z = op(a, b);
        bool ok = keeps((a != DOUBLE_NULL) & (b != DOUBLE_NULL), z);
        out[i] = ok ? z : DOUBLE_NULL;
        wrote = ok ? wrote : 1.0;
    }
    return wrote != 0;
}

template <class X, class Y, class Op>
[[gnu::target("avx2")]] bool mapBinaryWide(INDEX n, X x, Y y, double* out, const Op& op) {
    return mapBinaryLoop(n, x, y, out, op);
}

template <class X, class Y, class Op>
bool mapBinarySpan(INDEX n, X x, Y y, double* out, const Op& op) {
    if (wideVectors()) return mapBinaryWide(n, x, y, out, op);
    return mapBinaryLoop(n, x, y, out, op);
}

// op(x, y) per position of two numeric inputs, a scalar repeated against the
// other's elements; vectors must have one length. Nulls and results that are
// not finite give null. DOUBLE result, a scalar for two scalars.
template <class Op>
ConstantSP mapBinary(const ConstantSP& xs, const ConstantSP& ys, const char* fn, Op op = Op()) {
    requireNumeric(xs, fn, "X");
    requireNumeric(ys, fn, "Y");
    auto scalarOf = [](const ConstantSP& v) { return v->isNull() ? DOUBLE_NULL : v->getDouble(); };
    if (xs->isScalar() && ys->isScalar()) {
        double x = scalarOf(xs), y = scalarOf(ys);
        double z = op(x, y);
        return doubleScalar(keeps(x != DOUBLE_NULL && y != DOUBLE_NULL, z) ? z : NAN);
    }
    if (!xs->isScalar() && !ys->isScalar() && xs->size() != ys->size())
        fail(fn, "X and Y must have the same length");
    VectorSP r;
    bool nulls = false;
    auto run = [&](INDEX n, auto x, auto y) {
        double* out;
        r = freshDoubles(n, out);
        nulls = mapBinarySpan(n, x, y, out, op);
    };
    if (xs->isScalar()) {
        double x = scalarOf(xs);
        withNumbers(ys, fn, [&](const auto* q, INDEX n) {
            run(n, [x](INDEX) { return x; }, [q](INDEX i) { return numberAt(q, i); });
        });
    } else if (ys->isScalar()) {
        double y = scalarOf(ys);
        withNumbers(xs, fn, [&](const auto* p, INDEX n) {
            run(n, [p](INDEX i) { return numberAt(p, i); }, [y](INDEX) { return y; });
        });
    } else {
        Doubles y(ys, fn);
        const double* q = y.data();
        withNumbers(xs, fn, [&](const auto* p, INDEX n) {
            run(n, [p](INDEX i) { return numberAt(p, i); }, [q](INDEX i) { return q[i]; });
        });
    }
    r->setNullFlag(nulls);
    return r;
}

// The columns of a row-wise call: each argument a column (a vector, or a
// scalar repeated), or one table, matrix or tuple giving its columns. All
// must be numeric and the vectors of one length.
struct RowColumns {
    std::vector<Doubles> cols;
    std::vector<Longs> longs;  // instead of cols when read exact
    std::vector<bool> scalar;
    INDEX n = 0;        // rows; 1 when every column is a scalar
    bool allScalars;    // every argument a scalar: the result is a scalar

    // exactIntegers: when every column is integral, read them as LONG into
    // longs (cols stays empty).
    RowColumns(Args& a, const char* fn, bool exactIntegers = false);
    double at(size_t col, INDEX row) const { return cols[col][scalar[col] ? 0 : row]; }
    bool exact() const { return !longs.empty(); }
};

// An operation that also has an exact form over integers:
// long long exact(const std::vector<long long>& present).
template <class Op>
concept ExactOverIntegers = requires(const Op& op, const std::vector<long long>& v) {
    { op.exact(v) } -> std::same_as<long long>;
};

// op.exact per row of integral columns; LONG result.
template <class Op>
ConstantSP rowWiseExact(const RowColumns& r, const Op& op) {
    long long* out;
    VectorSP v = newLongs(r.n, out);
    size_t k = r.longs.size();
    std::vector<long long> present;
    present.reserve(k);
    bool nulls = false;
    for (INDEX i = 0; i < r.n; ++i) {
        present.clear();
        for (size_t c = 0; c < k; ++c) {
            long long x = r.longs[c].data()[r.scalar[c] ? 0 : i];
            if (x != LONG_NULL) present.push_back(x);
        }
        out[i] = present.empty() ? LONG_NULL : op.exact(present);
        nulls |= out[i] == LONG_NULL;
    }
    v->setNullFlag(nulls);
    if (r.allScalars) return longScalar(out[0]);  // LONG_NULL is the null LONG
    return v;
}

// An operation that folds a row's present values left to right:
// acc = start, then acc = step(acc, x, first) per value (first: no value
// before it), and the result finish(acc, count), the count as a double. Such a row-wise call runs
// column by column over blocks of rows instead of gathering each row.
template <class Op>
concept FoldsRows = requires(const Op& op, double acc, double x, bool first) {
    { Op::start } -> std::convertible_to<double>;
    { op.step(acc, x, first) } -> std::same_as<double>;
    { op.finish(acc, x) } -> std::same_as<double>;
};

// The fold of each row of data[c][i * step[c]] into out; nulls written as
// DOUBLE_NULL. True when it wrote a null.
template <class Op>
bool rowFold(const std::vector<const double*>& data, const std::vector<INDEX>& step, INDEX n, double* out,
             const Op& op) {
    constexpr INDEX BLOCK = 2048;  // acc and count of a block stay in L1
    double acc[BLOCK];
    double count[BLOCK];
    double wrote = 0;  // a double, like mapUnarySpan's, so the loops vectorise
    for (INDEX from = 0; from < n; from += BLOCK) {
        INDEX len = std::min(BLOCK, n - from);
        for (INDEX j = 0; j < len; ++j) acc[j] = Op::start, count[j] = 0;
        for (size_t c = 0; c < data.size(); ++c) {
            if (step[c] == 0) {
                double x = data[c][0];
                if (x == DOUBLE_NULL) continue;
                for (INDEX j = 0; j < len; ++j) acc[j] = op.step(acc[j], x, count[j] == 0), count[j] += 1;
                continue;
            }
            const double* col = data[c] + from;
            for (INDEX j = 0; j < len; ++j) {
                double x = col[j];
                bool present = x != DOUBLE_NULL;
                double next = op.step(acc[j], x, count[j] == 0);
                acc[j] = present ? next : acc[j];
                count[j] += present ? 1.0 : 0.0;
            }
        }
        for (INDEX j = 0; j < len; ++j) {
            double y = op.finish(acc[j], count[j]);
            bool ok = keeps(count[j] > 0, y);
            out[from + j] = ok ? y : DOUBLE_NULL;
            wrote = ok ? wrote : 1.0;
        }
    }
    return wrote != 0;
}

// op(values present in row i) per row of data[c][i * step[c]] into out.
// True when it wrote a null.
template <class Op>
bool rowGather(const std::vector<const double*>& data, const std::vector<INDEX>& step, INDEX n, double* out,
               const Op& op) {
    size_t k = data.size();
    std::vector<double> present;
    present.reserve(k);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        present.clear();
        for (size_t c = 0; c < k; ++c) {
            double x = data[c][i * step[c]];
            if (!isNullDouble(x)) present.push_back(x);
        }
        double y = present.empty() ? NAN : op(present);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
        nulls |= out[i] == DOUBLE_NULL;
    }
    return nulls;
}

// op(values present in the row) per row; a row with none, or a result that is
// not finite, gives null. DOUBLE result, a scalar for scalar arguments.
// Integral rows give a LONG result, exact, when the operation has an exact form.
template <class Op>
ConstantSP rowWise(Args& a, const char* fn, Op op = Op()) {
    RowColumns r(a, fn, ExactOverIntegers<Op>);
    if constexpr (ExactOverIntegers<Op>)
        if (r.exact()) return rowWiseExact(r, op);
    double* out;
    VectorSP v = freshDoubles(r.n, out);
    // Element i of column c is data[c][i * step[c]]: a scalar repeats with step 0.
    size_t k = r.cols.size();
    std::vector<const double*> data(k);
    std::vector<INDEX> step(k);
    for (size_t c = 0; c < k; ++c) data[c] = r.cols[c].data(), step[c] = r.scalar[c] ? 0 : 1;
    if constexpr (FoldsRows<Op>) v->setNullFlag(rowFold(data, step, r.n, out, op));
    else v->setNullFlag(rowGather(data, step, r.n, out, op));
    if (r.allScalars) return doubleScalar(r.n ? (out[0] == DOUBLE_NULL ? NAN : out[0]) : NAN);
    return v;
}

}  // namespace qrn::builtin
