// Statistics of two series side by side: the sums behind covariance and
// correlation, weighted covariance, equality within
// a relative tolerance, and how often two kinds of events happen close in time;
// and word counts of texts.
#include <cctype>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "AnyVector.h"
#include "FunctionSupport.h"
#include "Table.h"
#include "Util.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

// wcovar(X, Y, W): the covariance of X and Y weighted by W over the rows where
// all three are present, with reliability weights:
// sum(w (x - mx)(y - my)) / (sum(w) - sum(w^2) / sum(w)).
ConstantSP wcovarFn(Call& c) {
    for (size_t i = 0; i < 3; ++i) {
        requireNumeric(c[i], c.name, i == 0 ? "X" : i == 1 ? "Y" : "W");
        if (!c[i]->isVector() || c[i]->size() != c[0]->size()) c.fail("X, Y and W must be vectors of one length");
    }
    Doubles x(c[0], c.name), y(c[1], c.name), w(c[2], c.name);
    double sw = 0, sw2 = 0, sx = 0, sy = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i]) || isNullDouble(y[i]) || isNullDouble(w[i])) continue;
        if (w[i] < 0) c.fail("W must not hold negative weights");
        sw += w[i], sw2 += w[i] * w[i], sx += w[i] * x[i], sy += w[i] * y[i];
    }
    if (sw <= 0) return doubleNull();
    double mx = sx / sw, my = sy / sw, s = 0;
    for (INDEX i = 0; i < x.size(); ++i) {
        if (isNullDouble(x[i]) || isNullDouble(y[i]) || isNullDouble(w[i])) continue;
        s += w[i] * (x[i] - mx) * (y[i] - my);
    }
    double d = sw - sw2 / sw;
    return d > 0 ? doubleScalar(s / d) : doubleNull();
}

// eqPercent(X, Y, [toleranceLevel=0.0001]): element by element, whether X and
// Y differ by at most toleranceLevel percent of the larger magnitude (two nulls
// are equal, a null and a value are not).
ConstantSP eqPercentFn(Call& c) {
    requireNumeric(c[0], c.name, "X");
    requireNumeric(c[1], c.name, "Y");
    double tol = 0.0001;
    if (c.size() > 2) {
        if (!c[2]->isScalar() || !isNumeric(c[2]) || c[2]->isNull()) c.fail("toleranceLevel must be a number");
        tol = c[2]->getDouble();
        if (!(tol >= 0 && tol <= 100)) c.fail("toleranceLevel must be between 0 and 100");
    }
    // a pair, matrix or indexed series has its length as a vector has: it is never read past its end
    INDEX nx = lengthOf(c[0]), ny = lengthOf(c[1]);
    if (!c[0]->isScalar() && !c[1]->isScalar() && nx != ny) c.fail("X and Y must have the same length");
    INDEX n = c[0]->isScalar() ? ny : nx;
    Doubles x(c[0], c.name), y(c[1], c.name);
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        double a = x[c[0]->isScalar() ? 0 : i], b = y[c[1]->isScalar() ? 0 : i];
        if (isNullDouble(a) || isNullDouble(b)) {
            out[i] = isNullDouble(a) && isNullDouble(b);
            continue;
        }
        out[i] = std::fabs(a - b) <= tol / 100 * std::max(std::fabs(a), std::fabs(b));
    }
    if (c[0]->isScalar() && c[1]->isScalar()) return boolScalar(out[0] != 0);
    return r;
}

// coevent(event, eventTime, window, [orderSensitive=false]): for every two
// kinds of event, how many pairs of their occurrences lie at most `window`
// apart in time (two different occurrences; a kind with itself included).
// Without orderSensitive a pair is counted under its two kinds in sorted
// order; with it, under (earlier, later). A table of event1, event2, hits.
ConstantSP coeventFn(Call& c) {
    const ConstantSP& ev = c[0];
    const ConstantSP& t = c[1];
    if (ev.isNull() || !ev->isVector() || t.isNull() || !t->isVector() || ev->size() != t->size())
        c.fail("event and eventTime must be vectors of one length");
    if (!isNumeric(t, true)) c.fail("eventTime must be numeric or temporal");
    if (!c[2]->isScalar() || !isNumeric(c[2]) || c[2]->isNull()) c.fail("window must be a number");
    double window = c[2]->getDouble();
    if (window < 0) c.fail("window must not be negative");
    bool ordered = false;
    if (c.size() > 3) {
        if (!c[3]->isScalar() || c[3]->getCategory() != LOGICAL || c[3]->isNull())
            c.fail("orderSensitive must be a boolean");
        ordered = c[3]->getBool() != 0;
    }
    std::vector<INDEX> group, first;
    groupNumbers(ev, group, first);
    std::vector<INDEX> order = sortedPositions(t, true);
    std::vector<INDEX> rows;  // present rows by time
    for (INDEX i : order)
        if (!ev->isNull(i) && !t->isNull(i)) rows.push_back(i);
    // distinct kinds in sorted order, so unordered pairs have one name
    std::vector<INDEX> kindsByValue = sortedPositions(gatherPositions(ev, first), true);
    std::vector<INDEX> rankOf(first.size());
    for (size_t r = 0; r < kindsByValue.size(); ++r) rankOf[kindsByValue[r]] = static_cast<INDEX>(r);
    std::map<std::pair<INDEX, INDEX>, long long> hits;
    Doubles tv(t, c.name);
    size_t lo = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        INDEX j = rows[k];
        while (tv[rows[lo]] < tv[j] - window) ++lo;
        for (size_t m = lo; m < k; ++m) {
            INDEX i = rows[m];
            INDEX a = group[i], b = group[j];
            if (!ordered && rankOf[a] > rankOf[b]) std::swap(a, b);
            ++hits[{a, b}];
        }
    }
    std::vector<INDEX> left, right;
    std::vector<long long> counts;
    std::vector<std::pair<std::pair<INDEX, INDEX>, long long>> sorted(hits.begin(), hits.end());
    std::sort(sorted.begin(), sorted.end(), [&](const auto& p, const auto& q) {
        if (rankOf[p.first.first] != rankOf[q.first.first]) return rankOf[p.first.first] < rankOf[q.first.first];
        return rankOf[p.first.second] < rankOf[q.first.second];
    });
    for (const auto& [key, n] : sorted) {
        left.push_back(first[key.first]);
        right.push_back(first[key.second]);
        counts.push_back(n);
    }
    VectorSP h = Util::createVector(DT_LONG, static_cast<INDEX>(counts.size()));
    std::copy(counts.begin(), counts.end(), static_cast<long long*>(h->getDataArray()));
    std::vector<ConstantSP> cols{gatherPositions(ev, left), gatherPositions(ev, right), h};
    ObjectPtr<Table> out = Util::createTable({"event1", "event2", "hits"}, cols);
    return out;
}

// wc(X): the count of words (runs of non-space characters) in each text.
ConstantSP wcFn(Call& c) {
    const ConstantSP& x = c[0];
    if (!isText(x)) c.fail("X must be a string or a vector of strings");
    auto words = [](const std::string& s) {
        int n = 0;
        bool in = false;
        for (unsigned char ch : s) {
            bool space = std::isspace(ch) != 0;
            if (!space && !in) ++n;
            in = !space;
        }
        return n;
    };
    if (x->isScalar()) return x->isNull() ? intScalar(INT_NULL) : intScalar(words(x->getString()));
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    bool nulls = false;
    for (INDEX i = 0; i < n; ++i) {
        if (x->isNull(i)) {
            out[i] = INT_NULL;
            nulls = true;
        } else {
            out[i] = words(x->getString(i));
        }
    }
    r->setNullFlag(nulls);
    return r;
}

// crossStat(X, Y): the sums from which covariance, correlation and beta follow, over the rows where both
// are present, as a tuple (count, sum(X), sum(Y), sum(X*Y), sum(X*X), sum(Y*Y)); they add across parts.
ConstantSP crossStatFn(Call& c) {
    requireNumeric(c[0], c.name, "X");
    requireNumeric(c[1], c.name, "Y");
    bool vx = !c[0]->isScalar(), vy = !c[1]->isScalar();
    if (c[0]->isMatrix() || c[1]->isMatrix()) c.fail("X and Y must be vectors or scalars");
    if (vx && vy && c[0]->size() != c[1]->size()) c.fail("X and Y must be vectors of one length");
    Doubles x(c[0], c.name), y(c[1], c.name);
    // a scalar pairs with every row of the other side, so an empty vector leaves no row at all
    INDEX n = vx ? x.size() : vy ? y.size() : 1;
    long long count = 0;
    double sx = 0, sy = 0, sxy = 0, sx2 = 0, sy2 = 0;
    for (INDEX i = 0; i < n; ++i) {
        double a = x[vx ? i : 0], b = y[vy ? i : 0];
        if (isNullDouble(a) || isNullDouble(b)) continue;
        ++count;
        sx += a;
        sy += b;
        sxy += a * b;
        sx2 += a * a;
        sy2 += b * b;
    }
    std::vector<ConstantSP> items{longScalar(count)};
    for (double v : {sx, sy, sxy, sx2, sy2}) items.push_back(count ? doubleScalar(v) : doubleNull());
    return new AnyVector(std::move(items), false);
}

const Family pairStatistics{{
    fn<"crossStat", &crossStatFn>(2, 2, Kind::Table, "crossStat(X, Y)"),
    fn<"wcovar", &wcovarFn>(3, 3, Kind::Aggregate, "wcovar(X, Y, W)"),
    fn<"eqPercent", &eqPercentFn>(2, 3, Kind::Scalar, "eqPercent(X, Y, [toleranceLevel=0.0001])"),
    fn<"coevent", &coeventFn>(3, 4, Kind::Table, "coevent(event, eventTime, window, [orderSensitive=false])"),
    fn<"wc", &wcFn>(1, 1, Kind::Scalar, "wc(X)"),
}};

}  // namespace

}  // namespace qrn::builtin
