// Values and positions inside moving windows and whole vectors: mfirstNot,
// mlastNot, mifirstNot, milastNot, mimaxLast, miminLast, mmaxPositiveStreak,
// ifirstNot, ilastNot, firstHit, ifirstHit. Positions in a window count from
// the window's first element; a window is null until minPeriods elements
// (default: the window) have been seen.
#include <deque>

#include "Executors.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

const ConstantSP& vectorOf(Call& c, size_t at) {
    const ConstantSP& x = c[at];
    if (x.isNull() || !(x->isVector() || x->isPair()) || x->isMatrix()) c.fail("X must be a vector");
    return x;
}

std::vector<char> presence(const ConstantSP& x) {
    INDEX n = x->size();
    std::vector<char> present(n);
    for (INDEX i = 0; i < n; ++i) present[i] = !isNullOrNaN(x, i);
    return present;
}

// Row i's window as [start, i], or start -1 while the window is not ready.
INDEX windowStart(const Window& w, INDEX i) {
    if (i + 1 < w.minPeriods) return -1;
    return i + 1 > w.size ? i + 1 - w.size : 0;
}

// The first (or last) present element of each window: its row, or -1.
std::vector<INDEX> presentRows(Call& c, bool first, Window& w) {
    const ConstantSP& x = vectorOf(c, 0);
    w = windowArgs(c.args, 1, c.name);
    std::vector<char> present = presence(x);
    INDEX n = x->size();
    std::vector<INDEX> pick(n, -1), next(n + 1, n);
    for (INDEX i = n; i-- > 0;) next[i] = present[i] ? i : next[i + 1];
    INDEX last = -1;
    for (INDEX i = 0; i < n; ++i) {
        if (present[i]) last = i;
        INDEX s = windowStart(w, i);
        if (s < 0) continue;
        INDEX j = first ? next[s] : last;
        if (j >= s && j <= i) pick[i] = j;
    }
    return pick;
}

// mfirstNot(X, window, [minPeriods]): the first non-null element of each window.
ConstantSP mfirstNotFn(Call& c) {
    Window w;
    return gatherPositions(c[0], presentRows(c, true, w));
}

// mlastNot(X, window, [minPeriods]): the last non-null element of each window.
ConstantSP mlastNotFn(Call& c) {
    Window w;
    return gatherPositions(c[0], presentRows(c, false, w));
}

ConstantSP positionsInWindow(const std::vector<INDEX>& rows, const Window& w) {
    INDEX n = static_cast<INDEX>(rows.size());
    VectorSP out = Util::createVector(DT_INT, n);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (rows[i] < 0) {
            out->setInt(i, INT_NULL);
            nulls = true;
        } else {
            out->setInt(i, static_cast<int>(rows[i] - windowStart(w, i)));
        }
    }
    out->setNullFlag(nulls);
    return out;
}

// mifirstNot(X, window, [minPeriods]): the position of each window's first non-null element.
ConstantSP mifirstNotFn(Call& c) {
    Window w;
    std::vector<INDEX> rows = presentRows(c, true, w);
    return positionsInWindow(rows, w);
}

// milastNot(X, window, [minPeriods]): the position of each window's last non-null element.
ConstantSP milastNotFn(Call& c) {
    Window w;
    std::vector<INDEX> rows = presentRows(c, false, w);
    return positionsInWindow(rows, w);
}

// The position of each window's extreme, the last of equal ones.
template <bool MAX>
ConstantSP extremeLast(Call& c) {
    const ConstantSP& x = vectorOf(c, 0);
    Window w = windowArgs(c.args, 1, c.name);
    Doubles d(numericSeries(x, c.name), c.name);
    INDEX n = d.size();
    std::vector<INDEX> rows(n, -1);
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(d[i])) {
            while (!q.empty() && (MAX ? d[q.back()] <= d[i] : d[q.back()] >= d[i])) q.pop_back();
            q.push_back(i);
        }
        INDEX start = i + 1 > w.size ? i + 1 - w.size : 0;
        while (!q.empty() && q.front() < start) q.pop_front();
        if (windowStart(w, i) >= 0 && !q.empty()) rows[i] = q.front();
    }
    return positionsInWindow(rows, w);
}

// mimaxLast(X, window, [minPeriods]): the position of each window's maximum (the last of equal ones).
ConstantSP mimaxLastFn(Call& c) { return extremeLast<true>(c); }
// miminLast(X, window, [minPeriods]): the position of each window's minimum (the last of equal ones).
ConstantSP miminLastFn(Call& c) { return extremeLast<false>(c); }

// mmaxPositiveStreak(X, window, [minPeriods]): the longest run of consecutive
// positive elements in each window (nulls end a run).
ConstantSP mmaxPositiveStreakFn(Call& c) {
    const ConstantSP& x = vectorOf(c, 0);
    Window w = windowArgs(c.args, 1, c.name);
    Doubles d(numericSeries(x, c.name), c.name);
    INDEX n = d.size();
    std::vector<INDEX> run(n, 0);
    for (INDEX i = 0; i < n; ++i) run[i] = (!isNullDouble(d[i]) && d[i] > 0) ? (i ? run[i - 1] : 0) + 1 : 0;
    VectorSP out = Util::createVector(DT_INT, n);
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        INDEX s = windowStart(w, i);
        if (s < 0) {
            out->setInt(i, INT_NULL);
            nulls = true;
            continue;
        }
        INDEX best = 0;
        for (INDEX j = i; j >= s; --j) {
            best = std::max(best, std::min(run[j], j - s + 1));
            if (j - s + 1 <= best) break;  // nothing further left can be longer
        }
        out->setInt(i, static_cast<int>(best));
    }
    out->setNullFlag(nulls);
    return out;
}

// ifirstNot(X): the position of the first non-null element; -1 when none.
ConstantSP ifirstNotFn(Call& c) {
    const ConstantSP& x = vectorOf(c, 0);
    for (INDEX i = 0; i < x->size(); ++i)
        if (!isNullOrNaN(x, i)) return intScalar(static_cast<int>(i));
    return intScalar(-1);
}

// ilastNot(X): the position of the last non-null element; -1 when none.
ConstantSP ilastNotFn(Call& c) {
    const ConstantSP& x = vectorOf(c, 0);
    for (INDEX i = x->size(); i-- > 0;)
        if (!isNullOrNaN(x, i)) return intScalar(static_cast<int>(i));
    return intScalar(-1);
}

// The first position where func(X, target) holds, or -1.
INDEX firstHit(Call& c) {
    if (c[0].isNull() || c[0]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    const ConstantSP& x = vectorOf(c, 1);
    if (!c[2]->isScalar()) c.fail("target must be a scalar");
    Args args{x, c[2]};
    ConstantSP hits = callFunction(c.heap, c[0], args);
    if (!hits->isVector() || hits->size() != x->size() || hits->getType() != DT_BOOL)
        c.fail("func must answer a BOOL for each element of X");
    for (INDEX i = 0; i < hits->size(); ++i)
        if (!hits->isNull(i) && hits->getBool(i) && !isNullOrNaN(x, i)) return i;
    return -1;
}

// firstHit(func, X, target): the first element x of X with func(x, target) true; null when none.
ConstantSP firstHitFn(Call& c) {
    INDEX i = firstHit(c);
    ConstantSP one = gatherPositions(c[1], {i});
    return one->get(0);
}

// ifirstHit(func, X, target): the position of that element; -1 when none.
ConstantSP ifirstHitFn(Call& c) { return intScalar(static_cast<int>(firstHit(c))); }

}  // namespace

const Family windowPositions{{
    fn<"mfirstNot", &mfirstNotFn>(2, 3, Kind::Series, "mfirstNot(X, window, [minPeriods])",
        "The first non-null element of each window of the last `window` rows."),
    fn<"mlastNot", &mlastNotFn>(2, 3, Kind::Series, "mlastNot(X, window, [minPeriods])",
        "The last non-null element of each window of the last `window` rows."),
    fn<"mifirstNot", &mifirstNotFn>(2, 3, Kind::Series, "mifirstNot(X, window, [minPeriods])",
        "The position of each window's first non-null element."),
    fn<"milastNot", &milastNotFn>(2, 3, Kind::Series, "milastNot(X, window, [minPeriods])",
        "The position of each window's last non-null element."),
    fn<"mimaxLast", &mimaxLastFn>(2, 3, Kind::Series, "mimaxLast(X, window, [minPeriods])",
        "The position of each window's maximum (the last of equal ones)."),
    fn<"miminLast", &miminLastFn>(2, 3, Kind::Series, "miminLast(X, window, [minPeriods])",
        "The position of each window's minimum (the last of equal ones)."),
    fn<"mmaxPositiveStreak", &mmaxPositiveStreakFn>(2, 3, Kind::Series, "mmaxPositiveStreak(X, window, [minPeriods])",
        "The longest run of consecutive positive elements in each window."),
    fn<"ifirstNot", &ifirstNotFn>(1, 1, Kind::Aggregate, "ifirstNot(X)",
        "The position of the first non-null element of X; -1 when none."),
    fn<"ilastNot", &ilastNotFn>(1, 1, Kind::Aggregate, "ilastNot(X)",
        "The position of the last non-null element of X; -1 when none."),
    fn<"firstHit", &firstHitFn>(3, 3, Kind::Aggregate, "firstHit(func, X, target)",
        "The first element x of X with func(x, target) true; null when none."),
    fn<"ifirstHit", &ifirstHitFn>(3, 3, Kind::Aggregate, "ifirstHit(func, X, target)",
        "The position of the first element x of X with func(x, target) true; -1 when none."),
}};

}  // namespace qrn::builtin
