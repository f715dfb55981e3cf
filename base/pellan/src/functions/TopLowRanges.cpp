// How far back each value stays the top (or the bottom) of the values before
// it: over the whole series, inside a moving window, or inside a time window.
// A null answers null and ends the ranges of the values after it.
#include <algorithm>
#include <vector>

#include "Executors.h"
#include "FunctionSupport.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

INDEX windowStart(INDEX i, const Window& w) { return i + 1 > w.size ? i + 1 - w.size : 0; }

// INT vector with nulls where out[i] == INT_NULL.
VectorSP newInts(INDEX n, int*& out) {
    VectorSP r = Util::createVector(DT_INT, n);
    out = static_cast<int*>(r->getDataArray());
    return r;
}

void markIntNulls(const VectorSP& r, const int* out, INDEX n) {
    for (INDEX i = 0; i < n; ++i)
        if (out[i] == INT_NULL) {
            r->setNullFlag(true);
            return;
        }
    r->setNullFlag(false);
}

// How many positions before each one, without a break, stay at or below it
// (TOP) or at or above it (bottom); a null ends the range; null for a null.
// Returns the first position of each range, or -1 for a null.
template <bool TOP>
std::vector<INDEX> rangeStarts(const Doubles& x) {
    INDEX n = x.size();
    std::vector<INDEX> start(n);
    std::vector<INDEX> stack;  // positions whose values bound later ranges
    for (INDEX i = 0; i < n; ++i) {
        if (isNullDouble(x[i])) {
            stack.clear();
            start[i] = -1;
            stack.push_back(i);
            continue;
        }
        while (!stack.empty() && !isNullDouble(x[stack.back()]) &&
               (TOP ? x[stack.back()] <= x[i] : x[stack.back()] >= x[i]))
            stack.pop_back();
        start[i] = stack.empty() ? 0 : stack.back() + 1;
        stack.push_back(i);
    }
    return start;
}

// topRange / lowRange(X): for each value the count of positions just before it
// whose values stay at or below (at or above) it.
template <bool TOP>
ConstantSP rangeFn(Call& c) {
    requireSeries(c[0], c.name);
    Doubles x(numericSeries(c[0], c.name), c.name);
    std::vector<INDEX> start = rangeStarts<TOP>(x);
    INDEX n = x.size();
    int* out;
    VectorSP r = newInts(n, out);
    for (INDEX i = 0; i < n; ++i) out[i] = start[i] < 0 ? INT_NULL : static_cast<int>(i - start[i]);
    markIntNulls(r, out, n);
    return r;
}

// mTopRange / mLowRange(X, window, [minPeriods]): the same, counted inside each window.
template <bool TOP>
ConstantSP movingRangeFn(Call& c) {
    requireSeries(c[0], c.name);
    Window w = windowArgs(c.args, 1, c.name);
    Doubles x(numericSeries(c[0], c.name), c.name);
    std::vector<INDEX> start = rangeStarts<TOP>(x);
    INDEX n = x.size();
    int* out;
    VectorSP r = newInts(n, out);
    for (INDEX i = 0; i < n; ++i) {
        INDEX from = std::max(start[i], windowStart(i, w));
        out[i] = (start[i] < 0 || i + 1 < w.minPeriods) ? INT_NULL : static_cast<int>(i - from);
    }
    markIntNulls(r, out, n);
    return r;
}

// tmTopRange / tmLowRange(T, X, window): the same, counted inside each row's time window.
template <bool TOP>
ConstantSP timeRangeFn(Call& c) {
    requireNumeric(c[1], c.name, "X");
    if (!c[1]->isVector() || c[0].isNull() || c[1]->size() != c[0]->size())
        c.fail("T and X must be vectors of one length");
    std::vector<INDEX> wstart = timeWindowStarts(c[0], c[2], c.name);
    Doubles x(c[1], c.name);
    std::vector<INDEX> start = rangeStarts<TOP>(x);
    INDEX n = x.size();
    int* out;
    VectorSP r = newInts(n, out);
    for (INDEX i = 0; i < n; ++i)
        out[i] = start[i] < 0 ? INT_NULL : static_cast<int>(i - std::max(start[i], wstart[i]));
    markIntNulls(r, out, n);
    return r;
}

const Family topLowRanges{{
    fn<"topRange", &rangeFn<true>>(1, 1, Kind::Series, "topRange(X)"),
    fn<"lowRange", &rangeFn<false>>(1, 1, Kind::Series, "lowRange(X)"),
    fn<"mTopRange", &movingRangeFn<true>>(2, 3, Kind::Series, "mTopRange(X, window, [minPeriods])"),
    fn<"mLowRange", &movingRangeFn<false>>(2, 3, Kind::Series, "mLowRange(X, window, [minPeriods])"),
    fn<"tmTopRange", &timeRangeFn<true>>(3, 3, Kind::Series, "tmTopRange(T, X, window)"),
    fn<"tmLowRange", &timeRangeFn<false>>(3, 3, Kind::Series, "tmLowRange(T, X, window)"),
}};

}  // namespace

}  // namespace qrn::builtin
