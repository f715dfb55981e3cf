// Further series, calendar and output helpers: running and window ranks,
// window positions of extremes, window mean absolute deviation, winsorizing,
// equal-width buckets, tolerant equality, business-day period bounds, JSON text.
#include <algorithm>
#include <cmath>
#include <deque>

#include "Dictionary.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalSupport.h"
#include "ValueText.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Rejects a null or non-vector argument before the numeric check, then hands back the same
// reference so callers can wrap it at once.
const ConstantSP& numericVector(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !x->isVector()) fail(fn, "The argument must be a vector");
    requireNumeric(x, fn);
    return x;
}

// Accepts only integers of 1 or more; zero and negatives fail with the given label.
long long positiveInt(const ConstantSP& v, const char* fn, const char* what) {
    long long w = requireInteger(v, fn, what);
    if (w <= 0) fail(fn, std::string(what) + " must be positive");
    return w;
}

// cumrank(x, [ascending=true]): how many earlier values present sort before
// x[i] (0-based rank among the values so far); null for null.
ConstantSP cumrankFn(Heap*, Args& a) {
    // Ranks each value against the values present before it using a Fenwick tree over the distinct
    // sorted values. For x = 3, 1, 3, 2 ascending this gives 0, 0, 1, 1; descending, the last
    // entry is 2, for the two earlier 3s.
    Doubles x(numericVector(a[0], "cumrank"), "cumrank");
    // With one argument the ranking is ascending.
    bool asc = a.size() < 2 || a[1]->getBool();
    INDEX n = x.size();
    // Collects the present values, sorted and deduplicated, so each value maps to a compact index
    // for the tree below.
    std::vector<double> sorted;
    for (INDEX i = 0; i < n; ++i)
        if (!isNullDouble(x[i])) sorted.push_back(x[i]);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // One-based tree with one slot per distinct value; slot 0 is unused.
    std::vector<int> tree(sorted.size() + 1, 0);
    // Records one occurrence at compressed index i, shifted to the tree's one-based slots.
    auto addAt = [&](size_t i) { for (++i; i < tree.size(); i += i & (0 - i)) ++tree[i]; };
    // Counts the occurrences recorded so far among the first i distinct values, those at indexes 0
    // to i-1.
    auto countBefore = [&](size_t i) { int c = 0; for (; i > 0; i -= i & (0 - i)) c += tree[i]; return c; };
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    int total = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (isNullDouble(x[i])) {
            out[i] = INT_NULL;
            continue;
        }
        size_t k = std::lower_bound(sorted.begin(), sorted.end(), x[i]) - sorted.begin();
        // less counts earlier values strictly below x[i]; notGreater also counts equal ones, so
        // total - notGreater counts those strictly above.
        int less = countBefore(k), notGreater = countBefore(k + 1);
        out[i] = asc ? less : total - notGreater;
        // Inserted only after ranking, so x[i] is never compared with itself.
        addAt(k);
        ++total;
    }
    r->setNullFlag(true);
    return r;
}

// mrank(x, ascending, window): the rank of x[i] among the window's values present.
ConstantSP mrankFn(Heap*, Args& a) {
    // Counts, for each full window, the values present that are strictly smaller (or larger when
    // descending); equal values share a rank. Costs window steps per element.
    Doubles x(numericVector(a[0], "mrank"), "mrank");
    bool asc = a[1]->getBool() != 0;
    long long w = positiveInt(a[2], "mrank", "window");
    INDEX n = x.size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        // The first window-1 positions and null inputs get null.
        if (i + 1 < w || isNullDouble(x[i])) {
            out[i] = INT_NULL;
            continue;
        }
        int rank = 0;
        for (INDEX j = i - static_cast<INDEX>(w) + 1; j <= i; ++j)
            if (!isNullDouble(x[j]) && (asc ? x[j] < x[i] : x[j] > x[i])) ++rank;
        out[i] = rank;
    }
    r->setNullFlag(true);
    return r;
}

// mimax / mimin(x, window): the position of the window's extreme counted from
// the window's start (the first of equal extremes).
template <bool MAX>
ConstantSP windowExtremePosition(Heap*, Args& a) {
    // Keeps a deque of indexes of present values whose values fall (MAX) or rise (MIN) from front
    // to back, so the front is the window's extreme.
    const char* fn = MAX ? "mimax" : "mimin";
    Doubles x(numericVector(a[0], fn), fn);
    long long w = positiveInt(a[1], fn, "window");
    INDEX n = x.size();
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    std::deque<INDEX> q;
    for (INDEX i = 0; i < n; ++i) {
        if (!isNullDouble(x[i])) {
            while (!q.empty() && (MAX ? x[q.back()] < x[i] : x[q.back()] > x[i])) q.pop_back();
            q.push_back(i);
        }
        INDEX start = i - static_cast<INDEX>(w) + 1;
        while (!q.empty() && q.front() < start) q.pop_front();
        // Null until the window is full, or when every value in it is null.
        out[i] = (i + 1 < w || q.empty()) ? INT_NULL : static_cast<int>(q.front() - start);
    }
    r->setNullFlag(true);
    return r;
}

// mmad(x, window): mean absolute deviation of each window's values present.
ConstantSP mmadFn(Heap*, Args& a) {
    // For each full window, takes the mean of the values present, then the mean of their absolute
    // distances from it. For 1, null, 4 the mean is 2.5 and the result 1.5.
    Doubles x(numericVector(a[0], "mmad"), "mmad");
    long long w = positiveInt(a[1], "mmad", "window");
    INDEX n = x.size();
    double* out;
    VectorSP r = newDoubles(n, out);
    for (INDEX i = 0; i < n; ++i) {
        out[i] = DOUBLE_NULL;
        if (i + 1 < w) continue;
        double s = 0, c = 0;
        for (INDEX j = i - static_cast<INDEX>(w) + 1; j <= i; ++j)
            if (!isNullDouble(x[j])) s += x[j], c += 1;
        // A window of nulls only keeps the null set above.
        if (c == 0) continue;
        double m = s / c, d = 0;
        for (INDEX j = i - static_cast<INDEX>(w) + 1; j <= i; ++j)
            if (!isNullDouble(x[j])) d += std::fabs(x[j] - m);
        out[i] = d / c;
    }
    markDoubleNulls(r, out, n);
    return r;
}

// winsorize(x, limit) or winsorize(x, lower:upper): values beyond the lower
// and upper percentiles (fractions) set to those percentiles.
ConstantSP winsorized(Args& a, const char* fn) {
    Doubles x(numericVector(a[0], fn), fn);
    double lo, hi;
    // A pair gives separate lower and upper fractions; a scalar uses the same one for both.
    if (a[1]->isPair()) lo = a[1]->getDouble(0), hi = a[1]->getDouble(1);
    else lo = hi = a[1]->getDouble();
    // The negated test also rejects NaN limits.
    if (!(lo >= 0 && lo < 0.5 && hi >= 0 && hi < 0.5)) fail(fn, "The limits must be in [0, 0.5)");
    std::vector<double> v;
    for (INDEX i = 0; i < x.size(); ++i)
        if (!isNullDouble(x[i])) v.push_back(x[i]);
    std::sort(v.begin(), v.end());
    double* out;
    VectorSP r = newDoubles(x.size(), out);
    // With no values present, the input is copied unchanged.
    if (v.empty()) {
        std::copy(x.data(), x.data() + x.size(), out);
    } else {
        size_t m = v.size();
        // Both limits are below 0.5, so floor(lo*m) + floor(hi*m) < m and low <= high, as
        // std::clamp requires. For m = 10 and limits of 0.1, low is v[1] and high is v[8].
        double low = v[static_cast<size_t>(std::floor(lo * m))];
        double high = v[m - 1 - static_cast<size_t>(std::floor(hi * m))];
        for (INDEX i = 0; i < x.size(); ++i) out[i] = isNullDouble(x[i]) ? DOUBLE_NULL : std::clamp(x[i], low, high);
    }
    markDoubleNulls(r, out, x.size());
    return r;
}
ConstantSP winsorizeFn(Heap*, Args& a) { return winsorized(a, "winsorize"); }
ConstantSP winsorizeInPlaceFn(Heap*, Args& a) {
    ConstantSP r = winsorized(a, "winsorize!");
    // Writes the computed values over the argument vector itself, skipping an empty one, and
    // returns that argument.
    if (a[0]->size()) static_cast<Vector*>(a[0].get())->fill(0, static_cast<int>(a[0]->size()), r);
    return a[0];
}

// bucket(x, start:end, count, [includeOutbound=false]): equal-width buckets
// 0..count-1 of [start, end); outside it null, or 0 below and count+1 above
// (the inner buckets then 1..count) with includeOutbound.
ConstantSP bucketFn(Heap*, Args& a) {
    requireNumeric(a[0], "bucket");
    if (!a[1]->isPair()) fail("bucket", "The range must be a pair start:end");
    double s = a[1]->getDouble(0), e = a[1]->getDouble(1);
    long long k = positiveInt(a[2], "bucket", "The bucket count");
    // The negated test also rejects a NaN bound.
    if (!(e > s)) fail("bucket", "The range must not be empty");
    bool outbound = a.size() > 3 && a[3]->getBool();
    Doubles x(a[0], "bucket");
    double width = (e - s) / k;
    auto one = [&](double v) {
        if (isNullDouble(v)) return INT_NULL;
        if (v < s) return outbound ? 0 : INT_NULL;
        if (v >= e) return outbound ? static_cast<int>(k + 1) : INT_NULL;
        // The cap keeps a value just under end in the last bucket if rounding pushes the quotient
        // to count. For 0:10 with 4 buckets, the width is 2.5, so 7 falls in bucket 2 (3 with
        // includeOutbound) and 10 gets 5 with includeOutbound.
        int b = std::min(static_cast<int>((v - s) / width), static_cast<int>(k - 1));
        return outbound ? b + 1 : b;
    };
    // A scalar input gives an int scalar instead of a vector.
    if (a[0]->isScalar()) return intScalar(one(x[0]));
    VectorSP r = Util::createVector(DT_INT, x.size());
    int* out = static_cast<int*>(r->getDataArray());
    for (INDEX i = 0; i < x.size(); ++i) out[i] = one(x[i]);
    r->setNullFlag(true);
    return r;
}

// eqFloat(a, b, [tolerance=1e-9]): |a - b| <= tolerance.
ConstantSP eqFloatFn(Heap* heap, Args& a) {
    double tol = a.size() > 2 ? a[2]->getDouble() : 1e-9;
    // Built from the generic abs, sub and le operators, so scalar and vector shapes and nulls
    // follow their rules.
    ConstantSP d = OperatorImp::abs(heap, OperatorImp::sub(heap, a[0], a[1]), ConstantSP());
    return OperatorImp::le(heap, d, new Double(tol));
}

// nullCompare(f, x, y): f(x, y), null where x or y is null.
ConstantSP nullCompareFn(Heap* heap, Args& a) {
    if (a[0]->getType() != DT_FUNCTIONDEF) fail("nullCompare", "The first argument must be a function");
    Args call{a[1], a[2]};
    ConstantSP r = static_cast<FunctionDef*>(a[0].get())->call(heap, call);
    // A scalar result is nulled if either argument is null.
    if (r->isScalar()) {
        if (a[1]->isNull() || a[2]->isNull()) r->setNull();
        return r;
    }
    r = r->getValue();
    for (INDEX i = 0; i < r->size(); ++i) {
        // A scalar argument's null state applies to every element of the result.
        bool xn = a[1]->isScalar() ? a[1]->isNull() : a[1]->isNull(i);
        bool yn = a[2]->isScalar() ? a[2]->isNull() : a[2]->isNull(i);
        if (xn || yn) r->setNull(i);
    }
    r->setNullFlag(true);
    return r;
}

// ---- business-day period bounds ----

int ymd(int d, int which) {
    int y, m, dd;
    Util::getYearMonthDay(d, y, m, dd);
    return which == 0 ? y : which == 1 ? m : dd;
}
// Weekday values 5 and 6 move forward to the next value 0; d + (7 - w) lands there.
int forwardToWeekday(int d) { int w = weekdayOf(d); return w >= 5 ? d + (7 - w) : d; }
// Weekday values 5 and 6 move back to value 4: one day back from 5, two from 6.
int backToWeekday(int d) { int w = weekdayOf(d); return w >= 5 ? d - (w - 4) : d; }

template <int MONTHS, bool BEGIN>
int periodBound(int d) {
    int y = ymd(d, 0), m = ymd(d, 1);
    // First month of the period holding month m. For MONTHS = 3 and m = 8: 7 / 3 * 3 + 1 = 7.
    int first = (m - 1) / MONTHS * MONTHS + 1;
    if (BEGIN) return forwardToWeekday(Util::countDays(y, first, 1));
    int last = first + MONTHS - 1;
    // The last day of the period's last month, moved back off a weekend.
    return backToWeekday(Util::countDays(y, last, Util::getDaysOfMonth(y, last)));
}

template <int MONTHS, bool BEGIN>
ConstantSP businessBound(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    if (x.isNull() || !hasDate(x->getType())) fail("businessMonthBegin", "The argument must be a temporal value with a date");
    DATA_TYPE t = x->getType();
    std::vector<long long> raw = rawCounts(x);
    for (long long& r : raw) {
        int days;
        long long ns;
        // Entries that cannot be split into days become null; the time-of-day part is ignored.
        r = splitTemporal(t, r, days, ns) ? periodBound<MONTHS, BEGIN>(days) : LONG_NULL;
    }
    // Always returns a DATE, as a scalar when the input was a scalar.
    return makeTemporal(DT_DATE, raw, x->isScalar());
}

// ---- JSON ----

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string jsonScalar(const ConstantSP& v) {
    if (v->isNull()) return "null";
    DATA_CATEGORY c = v->getCategory();
    // Checked before the category, so booleans print as JSON literals.
    if (v->getType() == DT_BOOL) return v->getBool() ? "true" : "false";
    // Numbers are written unquoted in their usual text form; every other scalar type is quoted.
    if (c == INTEGRAL || c == FLOATING || c == DENARY) return v->getString();
    return jsonString(v->getString());
}

// Recursive: vectors and pairs become arrays, dictionaries and tables become objects, a table
// column by column, and anything else becomes a quoted string.
std::string toJson(const ConstantSP& v) {
    if (v->isScalar()) return jsonScalar(v);
    if (v->isVector() || v->isPair()) {
        std::string out = "[";
        for (INDEX i = 0; i < v->size(); ++i) out += (i ? "," : "") + toJson(v->get(i));
        return out + "]";
    }
    if (v->isDictionary()) {
        ConstantSP k = v->keys(), vals = v->values();
        std::string out = "{";
        for (INDEX i = 0; i < k->size(); ++i)
            out += (i ? "," : "") + jsonString(k->getString(i)) + ":" + toJson(vals->get(i));
        return out + "}";
    }
    if (v->isTable()) {
        auto* t = static_cast<Table*>(v.get());
        std::string out = "{";
        for (int c = 0; c < t->columns(); ++c)
            out += (c ? "," : "") + jsonString(t->getColumnName(c)) + ":" + toJson(t->getColumn(c));
        return out + "}";
    }
    return jsonString(v->getString());
}

ConstantSP toJsonFn(Heap*, Args& a) { return new String(toJson(a[0])); }

}  // namespace

// Each entry gives the name, the handler and the minimum and maximum argument counts.
const Family miscExtraFunctions{{
    {"cumrank", &cumrankFn, 1, 2, Kind::Scalar},
    {"mrank", &mrankFn, 3, 3, Kind::Scalar},
    {"mimax", &windowExtremePosition<true>, 2, 2, Kind::Scalar},
    {"mimin", &windowExtremePosition<false>, 2, 2, Kind::Scalar},
    {"mmad", &mmadFn, 2, 2, Kind::Scalar},
    {"winsorize", &winsorizeFn, 2, 2, Kind::Scalar},
    {"winsorize!", &winsorizeInPlaceFn, 2, 2, Kind::Scalar},
    {"bucket", &bucketFn, 3, 4, Kind::Scalar},
    {"eqFloat", &eqFloatFn, 2, 3, Kind::Scalar},
    {"nullCompare", &nullCompareFn, 3, 3, Kind::Scalar},
    {"businessMonthBegin", &businessBound<1, true>, 1, 1, Kind::Scalar},
    {"businessMonthEnd", &businessBound<1, false>, 1, 1, Kind::Scalar},
    {"businessQuarterBegin", &businessBound<3, true>, 1, 1, Kind::Scalar},
    {"businessQuarterEnd", &businessBound<3, false>, 1, 1, Kind::Scalar},
    {"businessYearBegin", &businessBound<12, true>, 1, 1, Kind::Scalar},
    {"businessYearEnd", &businessBound<12, false>, 1, 1, Kind::Scalar},
    {"toJson", &toJsonFn, 1, 1, Kind::Scalar},
}};

}  // namespace qrn::builtin
