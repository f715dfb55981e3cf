// Positions and ranks inside windows: the positions each moving window covers,
// the positions of its top values, the rank of a value in its time window, and
// how many bars back a running sum reaches a target.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Executors.h"
#include "FunctionSupport.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

// An n x k INT matrix from row-major positions (-1 gives null).
ConstantSP positionMatrix(const std::vector<int>& rowMajor, INDEX n, INDEX k) {
    size_t cells = static_cast<size_t>(n) * k;
    auto* buf = static_cast<int*>(std::malloc(std::max<size_t>(cells, 1) * sizeof(int)));
    if (buf == nullptr) throw MemoryException();
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i)
        for (INDEX j = 0; j < k; ++j) {
            int v = rowMajor[static_cast<size_t>(i) * k + j];
            buf[static_cast<size_t>(j) * n + i] = v < 0 ? INT_NULL : v;  // column-major
            nulls |= v < 0;
        }
    VectorSP m = Util::createMatrix(DT_INT, static_cast<int>(k), static_cast<int>(n), static_cast<int>(k), 0, buf,
                                    nullptr, 0, nulls);
    if (m.isNull()) {
        std::free(buf);
        throw MemoryException();
    }
    return m;
}

long long positive(Call& c, size_t i, const char* what) {
    long long v = requireInteger(c[i], c.name, what);
    if (v <= 0 || v > 1000000) c.fail(std::string(what) + " must be a positive integer");
    return v;
}

bool windowFlag(Call& c, size_t i, bool dflt, const char* what) {
    if (c.size() <= i) return dflt;
    if (!c[i]->isScalar() || c[i]->getCategory() != LOGICAL || c[i]->isNull())
        c.fail(std::string(what) + " must be a boolean");
    return c[i]->getBool() != 0;
}

// movingWindowIndex(X, window): a matrix with a row per element of X holding
// the positions its window covers, oldest first; null where the window
// reaches before the start.
ConstantSP movingWindowIndexFn(Call& c) {
    requireSeries(c[0], c.name);
    INDEX n = c[0]->size();
    INDEX w = static_cast<INDEX>(positive(c, 1, "window"));
    std::vector<int> pos(static_cast<size_t>(n) * w);
    for (INDEX i = 0; i < n; ++i)
        for (INDEX j = 0; j < w; ++j) pos[static_cast<size_t>(i) * w + j] = static_cast<int>(i - (w - 1) + j);
    return positionMatrix(pos, n, w);
}

// movingTopNIndex(X, window, top, [ascending=true]): a matrix with a row per
// element of X holding the positions of the `top` first values of its window
// in X's order (smallest first when ascending; equal values oldest first);
// null where the window holds fewer values.
ConstantSP movingTopNIndexFn(Call& c) {
    requireSeries(c[0], c.name);
    requireNumeric(c[0], c.name, "X");
    INDEX w = static_cast<INDEX>(positive(c, 1, "window"));
    INDEX top = static_cast<INDEX>(positive(c, 2, "top"));
    if (top > w) c.fail("top must not exceed the window");
    bool asc = windowFlag(c, 3, true, "ascending");
    Doubles x(c[0], c.name);
    INDEX n = x.size();
    std::vector<int> pos(static_cast<size_t>(n) * top, -1);
    std::vector<INDEX> rows;
    for (INDEX i = 0; i < n; ++i) {
        rows.clear();
        for (INDEX j = std::max<INDEX>(0, i - w + 1); j <= i; ++j)
            if (!isNullDouble(x[j])) rows.push_back(j);
        std::stable_sort(rows.begin(), rows.end(), [&](INDEX a, INDEX b) { return asc ? x[a] < x[b] : x[a] > x[b]; });
        for (INDEX k = 0; k < top && k < static_cast<INDEX>(rows.size()); ++k)
            pos[static_cast<size_t>(i) * top + k] = static_cast<int>(rows[k]);
    }
    return positionMatrix(pos, n, top);
}

// tmrank(T, X, ascending, window, [percent=false]): the rank (0-based, equal
// values share the lowest) of each value among the values present in its
// time window (T[i] - window, T[i]]; percent gives (rank + 1) / count.
ConstantSP tmrankFn(Call& c) {
    requireNumeric(c[1], c.name, "X");
    if (!c[1]->isVector() || c[0].isNull() || c[1]->size() != c[0]->size())
        c.fail("T and X must be vectors of one length");
    bool asc = windowFlag(c, 2, true, "ascending");
    std::vector<INDEX> start = timeWindowStarts(c[0], c[3], c.name);
    bool percent = windowFlag(c, 4, false, "percent");
    Doubles x(c[1], c.name);
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) {
        out[i] = DOUBLE_NULL;
        if (isNullDouble(x[i])) continue;
        long long before = 0, count = 0;
        for (INDEX j = start[i]; j <= i; ++j) {
            if (isNullDouble(x[j])) continue;
            ++count;
            before += asc ? x[j] < x[i] : x[j] > x[i];
        }
        out[i] = percent ? (before + 1.0) / count : static_cast<double>(before);
    }
    markDoubleNulls(r, out, n);
    if (percent) return r;
    VectorSP ints = Util::createVector(DT_INT, n);
    int* o = static_cast<int*>(ints->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        o[i] = isNullDouble(out[i]) ? INT_NULL : static_cast<int>(out[i]);
        nulls |= o[i] == INT_NULL;
    }
    ints->setNullFlag(nulls);
    return ints;
}

// sumbars(X, Y): for each position, how many positions back (itself included)
// the running sum of X must go to reach Y (a number or one per position);
// null when it never does. Nulls in X add nothing.
ConstantSP sumbarsFn(Call& c) {
    requireSeries(c[0], c.name);
    requireNumeric(c[0], c.name, "X");
    requireNumeric(c[1], c.name, "Y");
    INDEX n = c[0]->size();
    if (!c[1]->isScalar() && c[1]->size() != n) c.fail("Y must be a number or a vector of the length of X");
    Doubles x(c[0], c.name), y(c[1], c.name);
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i]) && x[i] < 0) c.fail("X must not hold negative values");
    // prefix sums rise (X holds no negative values), so the start is found by bisection
    std::vector<double> prefix(n + 1, 0);
    for (INDEX i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + (isNullDouble(x[i]) ? 0 : x[i]);
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        double target = y[c[1]->isScalar() ? 0 : i];
        out[i] = INT_NULL;
        if (!isNullDouble(target)) {
            if (target <= 0) {
                out[i] = 1;
            } else {
                // the latest j with prefix[i + 1] - prefix[j] >= target
                auto it = std::upper_bound(prefix.begin(), prefix.begin() + i + 1, prefix[i + 1] - target);
                if (it != prefix.begin()) out[i] = static_cast<int>(i + 1 - (it - prefix.begin() - 1));
            }
        }
        nulls |= out[i] == INT_NULL;
    }
    r->setNullFlag(nulls);
    return r;
}

const Family windowIndexes{{
    fn<"movingWindowIndex", &movingWindowIndexFn>(2, 2, Kind::Series, "movingWindowIndex(X, window)"),
    fn<"movingTopNIndex", &movingTopNIndexFn>(3, 4, Kind::Series, "movingTopNIndex(X, window, top, [ascending=true])"),
    fn<"tmrank", &tmrankFn>(4, 5, Kind::Series, "tmrank(T, X, ascending, window, [percent=false])"),
    fn<"sumbars", &sumbarsFn>(2, 2, Kind::Series, "sumbars(X, Y)"),
}};

}  // namespace

}  // namespace qrn::builtin
