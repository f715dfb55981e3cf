// Statistics of the top rows of each window: the rows of the window are
// ordered by a sorting column S (ascending by default), the first `top` of
// them kept, and the statistic taken over the values present among those.
// Rows whose S is null are never kept. Equal S values at the cut keep the
// latest rows unless tiesMethod is 'oldest'.
//
// mXTopN(X, S, window, top, [ascending=true], [tiesMethod='latest']) and the
// pair forms mXTopN(X, Y, S, window, top, ...) are null until the window is
// full and where the kept rows hold no value.
#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "Executors.h"
#include "FunctionSupport.h"
#include "ScriptInterpreter.h"
#include "Util.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

// Parsed window options. window is a row count. top is clamped so it never exceeds window.
// ascending orders the rows by S. latest decides which rows survive a tie at the cut.
struct TopNArgs {
    INDEX window;
    INDEX top;
    bool ascending = true;
    bool latest = true;
};

// window and top at `at`, `at + 1`; ascending and tiesMethod after them.
TopNArgs topNArgs(Call& c, size_t at) {
    TopNArgs t{};
    long long w = requireInteger(c[at], c.name, "window");
    // Both window and top are checked for positivity before any clamping, so zero and negative
    // values are rejected here, not later.
    if (w <= 0) c.fail("window must be a positive integer");
    long long top = requireInteger(c[at + 1], c.name, "top");
    if (top <= 0) c.fail("top must be a positive integer");
    t.window = static_cast<INDEX>(std::min<long long>(w, INT_MAX));  // INDEX holds every window a vector fills
    // top is clamped to window as well as to INT_MAX. For example, top = 10 with window = 3 keeps
    // at most 3 rows, the same as top = 3.
    t.top = static_cast<INDEX>(std::min<long long>(std::min(top, w), INT_MAX));
    // The optional arguments are read only when the call supplied them; otherwise the defaults in
    // TopNArgs stand.
    if (c.size() > at + 2) {
        const ConstantSP& a = c[at + 2];
        // A null or non-logical value is rejected rather than falling back to the default order.
        if (!a->isScalar() || a->getCategory() != LOGICAL || a->isNull()) c.fail("ascending must be a boolean");
        t.ascending = a->getBool() != 0;
    }
    if (c.size() > at + 3) {
        std::string m = requireText(c[at + 3], c.name, "tiesMethod");
        if (m != "latest" && m != "oldest") c.fail("tiesMethod must be 'latest' or 'oldest'");
        t.latest = m == "latest";
    }
    return t;
}

// A negative n skips the length check. X uses it because it sets the length that every other
// column must match.
Doubles series(Call& c, size_t i, const char* what, INDEX n) {
    const ConstantSP& v = c[i];
    if (v.isNull() || !v->isVector()) c.fail(std::string(what) + " must be a vector");
    requireNumeric(v, c.name, what);
    if (n >= 0 && v->size() != n) c.fail(std::string(what) + " must have the length of X");
    return Doubles(v, c.name);
}

// For each row i (null result before the window is full), the kept rows of its window.
template <class F>
ConstantSP eachTopN(Call& c, const Doubles& s, const TopNArgs& t, F stat) {
    // For each row, finds the kept rows of its trailing window of t.window rows and hands them to
    // stat. Rows with a null S are dropped before ranking.
    INDEX n = s.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    std::vector<INDEX> rows;
    for (INDEX i = 0; i < n; ++i) {
        out[i] = DOUBLE_NULL;
        // Rows before the first full window stay null. With window = 4, the first result is at row
        // 3.
        if (i + 1 < t.window) continue;
        rows.clear();
        for (INDEX j = i + 1 - t.window; j <= i; ++j)
            if (!isNullDouble(s[j])) rows.push_back(j);
        // Orders by S in the requested direction. Equal S values are ordered by position: later
        // first when latest, earlier first otherwise.
        auto before = [&](INDEX a, INDEX b) {
            if (s[a] != s[b]) return t.ascending ? s[a] < s[b] : s[a] > s[b];
            return t.latest ? a > b : a < b;
        };
        // nth_element moves the top rows, by the ordering above, to the front, leaving them in no
        // particular order; that is enough for order-free statistics. For example, S = {1, 3, 3,
        // 7}, ascending, top = 2: row 0 is kept, and the tie at 3 keeps row 2 when latest, row 1
        // when oldest.
        if (static_cast<INDEX>(rows.size()) > t.top) {
            std::nth_element(rows.begin(), rows.begin() + t.top, rows.end(), before);
            rows.resize(t.top);
        }
        // A window whose S values are all null keeps no rows and yields null. Non-finite
        // statistics also become null.
        double y = rows.empty() ? NAN : stat(rows);
        out[i] = std::isfinite(y) ? y : DOUBLE_NULL;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// Values of x present at the rows.
std::vector<double> present(const Doubles& x, const std::vector<INDEX>& rows) {
    std::vector<double> v;
    for (INDEX j : rows)
        if (!isNullDouble(x[j])) v.push_back(x[j]);
    return v;
}

// Divides by v.size(), so callers must pass a non-empty vector; every caller below checks this
// first.
double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

double variance(const std::vector<double>& v, bool sample) {
    // The sample form needs at least two values. A single kept value gives NaN, and so null.
    if (v.empty() || (sample && v.size() < 2)) return NAN;
    double m = mean(v), s = 0;
    for (double x : v) s += (x - m) * (x - m);
    return s / (sample ? v.size() - 1 : v.size());
}

// Argument layout: X at 0, S at 1, and window, top, ascending and tiesMethod from 2 on.
template <class F>
ConstantSP unaryTopN(Call& c, F f) {
    Doubles x = series(c, 0, "X", -1);
    Doubles s = series(c, 1, "S", x.size());
    TopNArgs t = topNArgs(c, 2);
    // x is captured by reference; the lambda runs only inside eachTopN, while x is still alive.
    return eachTopN(c, s, t, [&](const std::vector<INDEX>& rows) -> double {
        std::vector<double> v = present(x, rows);
        return v.empty() ? NAN : f(v);
    });
}

ConstantSP mavgTopNFn(Call& c) { return unaryTopN(c, mean); }
ConstantSP msumTopNFn(Call& c) {
    return unaryTopN(c, [](const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); });
}
ConstantSP mvarTopNFn(Call& c) { return unaryTopN(c, [](const std::vector<double>& v) { return variance(v, true); }); }
ConstantSP mvarpTopNFn(Call& c) { return unaryTopN(c, [](const std::vector<double>& v) { return variance(v, false); }); }
ConstantSP mstdTopNFn(Call& c) {
    return unaryTopN(c, [](const std::vector<double>& v) { return std::sqrt(variance(v, true)); });
}
ConstantSP mstdpTopNFn(Call& c) {
    return unaryTopN(c, [](const std::vector<double>& v) { return std::sqrt(variance(v, false)); });
}

// mpercentileTopN(X, S, percent, window, top, [ascending], [tiesMethod]), linear interpolation.
ConstantSP mpercentileTopNFn(Call& c) {
    Doubles x = series(c, 0, "X", -1);
    Doubles s = series(c, 1, "S", x.size());
    requireNumeric(c[2], c.name, "percent");
    // A vector or null percent becomes NaN, which the range check that follows then rejects.
    double p = c[2]->isScalar() && !c[2]->isNull() ? c[2]->getDouble() : NAN;
    if (!(p >= 0 && p <= 100)) c.fail("percent must be between 0 and 100");
    TopNArgs t = topNArgs(c, 3);
    return eachTopN(c, s, t, [&](const std::vector<INDEX>& rows) -> double {
        std::vector<double> v = present(x, rows);
        if (v.empty()) return NAN;
        std::sort(v.begin(), v.end());
        // Linear interpolation over the sorted kept values. With 5 values and percent = 30: pos =
        // 1.2, lo = 1, result v[1] + 0.2 * (v[2] - v[1]).
        double pos = p / 100.0 * static_cast<double>(v.size() - 1);
        size_t lo = static_cast<size_t>(std::floor(pos));
        return lo + 1 >= v.size() ? v[lo] : v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo));
    });
}

// Pair forms over the kept rows where both X and Y are present.
template <class F>
ConstantSP pairTopN(Call& c, F f) {
    // Argument layout: X at 0, Y at 1, S at 2, and window from 3 on. Rows are used only where both
    // X and Y are present, so px and py stay aligned.
    Doubles x = series(c, 0, "X", -1);
    Doubles y = series(c, 1, "Y", x.size());
    Doubles s = series(c, 2, "S", x.size());
    TopNArgs t = topNArgs(c, 3);
    return eachTopN(c, s, t, [&](const std::vector<INDEX>& rows) -> double {
        std::vector<double> px, py;
        for (INDEX j : rows)
            if (!isNullDouble(x[j]) && !isNullDouble(y[j])) px.push_back(x[j]), py.push_back(y[j]);
        return px.empty() ? NAN : f(px, py);
    });
}

// Sample covariance, dividing by n - 1. Fewer than two pairs gives NaN. covariance(x, x) is the
// sample variance.
double covariance(const std::vector<double>& x, const std::vector<double>& y) {
    if (x.size() < 2) return NAN;
    double mx = mean(x), my = mean(y), s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (y[i] - my);
    return s / (x.size() - 1);
}

ConstantSP mcovarTopNFn(Call& c) { return pairTopN(c, covariance); }
ConstantSP mcorrTopNFn(Call& c) {
    return pairTopN(c, [](const std::vector<double>& x, const std::vector<double>& y) {
        double vx = covariance(x, x), vy = covariance(y, y);
        // Either variance being zero yields NaN rather than a division by zero.
        return vx > 0 && vy > 0 ? covariance(x, y) / std::sqrt(vx * vy) : NAN;
    });
}
// mbetaTopN(Y, X, S, ...): the slope of Y on X.
ConstantSP mbetaTopNFn(Call& c) {
    // The first column passed (Y) binds to y and the second (X) binds to x, so the slope is cov(x,
    // y) / var(x).
    return pairTopN(c, [](const std::vector<double>& y, const std::vector<double>& x) {
        double vx = covariance(x, x);
        return vx > 0 ? covariance(x, y) / vx : NAN;
    });
}
ConstantSP mwsumTopNFn(Call& c) {
    return pairTopN(c, [](const std::vector<double>& x, const std::vector<double>& y) {
        double s = 0;
        for (size_t i = 0; i < x.size(); ++i) s += x[i] * y[i];
        return s;
    });
}

// aggrTopN(func, funcArgs, sortingCol, top, [ascending=true]): func over the
// rows of funcArgs (a vector, or a tuple of vectors) that come first by
// sortingCol; top is a row count, or a share of the rows when between 0 and 1.
ConstantSP aggrTopNFn(Call& c) {
    // funcArgs may be a tuple (an ANY vector), whose elements are each a column, or a single
    // vector.
    if (c[0].isNull() || c[0]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    std::vector<ConstantSP> cols;
    if (c[1]->isVector() && c[1]->getType() == DT_ANY) {
        for (INDEX i = 0; i < c[1]->size(); ++i) cols.push_back(c[1]->get(i));
    } else {
        cols.push_back(c[1]);
    }
    const ConstantSP& key = c[2];
    if (key.isNull() || !key->isVector()) c.fail("sortingCol must be a vector");
    INDEX n = key->size();
    for (const ConstantSP& col : cols)
        if (!col->isVector() || col->size() != n) c.fail("funcArgs must be vectors of the length of sortingCol");
    requireNumeric(c[3], c.name, "top");
    if (!c[3]->isScalar() || c[3]->isNull()) c.fail("top must be a positive number");
    double topArg = c[3]->getDouble();
    INDEX top;
    // A share keeps floor(share * n) rows. For example, 0.3 with n = 10 keeps 3 rows, and 0.05
    // with n = 10 keeps 0. A whole number is capped at n. Non-integers of 1 or more, such as 2.5,
    // and values of 0 or less are rejected.
    if (topArg > 0 && topArg < 1) top = static_cast<INDEX>(std::floor(topArg * n));
    else if (topArg >= 1 && topArg == std::floor(topArg)) top = static_cast<INDEX>(std::min<double>(topArg, n));
    else c.fail("top must be a positive integer or a share between 0 and 1");
    bool asc = true;
    if (c.size() > 4) {
        if (!c[4]->isScalar() || c[4]->getCategory() != LOGICAL || c[4]->isNull()) c.fail("ascending must be a boolean");
        asc = c[4]->getBool() != 0;
    }
    std::vector<INDEX> order = sortedPositions(key, asc);
    std::vector<INDEX> keep;
    // Rows with a null key are skipped and do not count toward top.
    for (INDEX i : order)
        if (!key->isNull(i) && static_cast<INDEX>(keep.size()) < top) keep.push_back(i);
    std::sort(keep.begin(), keep.end());  // the function sees rows in their order
    Args args;
    for (const ConstantSP& col : cols) args.push_back(gatherPositions(col, keep));
    // func is called once, with each column gathered at the kept rows, in the tuple's column
    // order.
    return callFunction(c.heap, c[0], args);
}

// The unary forms take 4 to 6 arguments. mpercentileTopN and the pair forms take 5 to 7, because
// of the extra percent or Y argument. aggrTopN takes 4 or 5.
const Family topNWindows{{
    fn<"mavgTopN", &mavgTopNFn>(4, 6, Kind::Series, "mavgTopN(X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving average of X over the `top` rows of each window ranked by S."),
    fn<"msumTopN", &msumTopNFn>(4, 6, Kind::Series, "msumTopN(X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving sum of X over the `top` rows of each window ranked by S."),
    fn<"mstdTopN", &mstdTopNFn>(4, 6, Kind::Series, "mstdTopN(X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving sample standard deviation of X over the `top` rows of each window ranked by S."),
    fn<"mstdpTopN", &mstdpTopNFn>(4, 6, Kind::Series,
                                   "mstdpTopN(X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving population standard deviation of X over the `top` rows of each window ranked by S."),
    fn<"mvarTopN", &mvarTopNFn>(4, 6, Kind::Series, "mvarTopN(X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving sample variance of X over the `top` rows of each window ranked by S."),
    fn<"mvarpTopN", &mvarpTopNFn>(4, 6, Kind::Series,
                                   "mvarpTopN(X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving population variance of X over the `top` rows of each window ranked by S."),
    fn<"mpercentileTopN", &mpercentileTopNFn>(
        5, 7, Kind::Series, "mpercentileTopN(X, S, percent, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving percentile of X over the `top` rows of each window ranked by S."),
    fn<"mcorrTopN", &mcorrTopNFn>(5, 7, Kind::Series,
                                   "mcorrTopN(X, Y, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving correlation of X and Y over the `top` rows of each window ranked by S."),
    fn<"mcovarTopN", &mcovarTopNFn>(5, 7, Kind::Series,
                                     "mcovarTopN(X, Y, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving covariance of X and Y over the `top` rows of each window ranked by S."),
    fn<"mbetaTopN", &mbetaTopNFn>(5, 7, Kind::Series,
                                   "mbetaTopN(Y, X, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving slope of Y on X over the `top` rows of each window ranked by S."),
    fn<"mwsumTopN", &mwsumTopNFn>(5, 7, Kind::Series,
                                   "mwsumTopN(X, Y, S, window, top, [ascending=true], [tiesMethod='latest'])",
        "Moving sum of X weighted by Y over the `top` rows of each window ranked by S."),
    fn<"aggrTopN", &aggrTopNFn>(4, 5, Kind::Aggregate, "aggrTopN(func, funcArgs, sortingCol, top, [ascending=true])",
        "func over the `top` rows of funcArgs that come first by sortingCol."),
}};

}  // namespace

}  // namespace qrn::builtin
