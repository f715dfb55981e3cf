// Regular time grids over a table whose first column holds the times: buckets
// of a fixed width (resample, transFreq) and the grid points themselves
// (asFreq). A rule is a DURATION or a count of the time column's units.
// Buckets count from midnight of the earliest day, so day-long and longer
// rules start on the data's first day and shorter ones on the clock.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "Executors.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "Table.h"
#include "TemporalSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// More grid points than this is a rule far too fine for the data's span.
constexpr long long kMaxGridPoints = 100'000'000;

bool isTimeLike(const ConstantSP& t) {
    DATA_CATEGORY c = t->getCategory();
    return c == TEMPORAL || c == INTEGRAL;
}

// The raw count of midnight of the earliest time's day (0 for types without a date).
long long originOf(DATA_TYPE type, const std::vector<long long>& raw) {
    long long least = LONG_NULL;
    for (long long r : raw)
        if (r != LONG_NULL && (least == LONG_NULL || r < least)) least = r;
    if (least == LONG_NULL || type == DT_MONTH || !hasDate(type)) return 0;
    if (!hasTime(type)) return least;  // DATE
    int days;
    long long nanos;
    if (!splitTemporal(type, least, days, nanos)) return 0;
    long long midnight = joinTemporal(type, days, 0);
    return midnight == LONG_NULL ? 0 : midnight;
}

struct Buckets {
    long long width;
    long long origin;
    bool closedRight;
    bool labelRight;

    // Start of the bucket holding r: [start, start + width), or (start, start + width] closed right;
    // null when it lies past LONG's ends (so does its label), rather than a wrap to the other end.
    long long start(long long r) const {
        __int128 x = closedRight ? static_cast<__int128>(r) - 1 : r, d = x - origin, q = d / width;
        if (d % width != 0 && d < 0) --q;
        __int128 s = origin + q * width;
        return s > LLONG_MAX || s <= LLONG_MIN ? LONG_NULL : static_cast<long long>(s);
    }
    long long label(long long start) const {
        if (start == LONG_NULL || !labelRight) return start;
        __int128 l = static_cast<__int128>(start) + width;
        return l > LLONG_MAX ? LONG_NULL : static_cast<long long>(l);
    }
};

bool sideArg(Call& c, size_t at, const char* what) {
    if (c.size() <= at || c[at]->isNull()) return false;
    std::string s = requireText(c[at], c.name, what);
    if (s == "left") return false;
    if (s == "right") return true;
    c.fail(std::string(what) + " must be 'left' or 'right'.");
}

// Raw counts back into a vector of T's type.
ConstantSP timesLike(const ConstantSP& t, const std::vector<long long>& raw) {
    if (t->getCategory() == TEMPORAL) return makeTemporal(t->getType(), raw, false);
    INDEX n = static_cast<INDEX>(raw.size());
    VectorSP v = Util::createVector(t->getType(), n);
    bool nulls = false;
    for (long long r : raw) nulls |= r == LONG_NULL;
    if (n) v->setLong(0, static_cast<int>(n), raw.data());
    v->setNullFlag(nulls);
    return v;
}

// X's first column, checked to hold times.
ConstantSP timeColumn(Call& c) {
    if (c[0].isNull() || !c[0]->isTable()) c.fail("X must be a table whose first column holds the times.");
    if (c[0]->columns() < 1) c.fail("X must have a time column.");
    ConstantSP t = c[0]->getColumn(0);
    if (!isTimeLike(t)) c.fail("X's first column must be temporal or integral.");
    return t;
}

ConstantSP tableLike(const ConstantSP& x, std::vector<ConstantSP>& columns) {
    auto* t = static_cast<Table*>(x.get());
    std::vector<std::string> names;
    for (int j = 0; j < t->columns(); ++j) names.push_back(t->getColumnName(j));
    return Util::createTable(names, columns);
}

// transFreq(T, rule, [closed="left"], [label="left"]): the label of each time's bucket.
ConstantSP transFreqFn(Call& c) {
    const ConstantSP& t = c[0];
    if (t.isNull() || !t->isVector() || !isTimeLike(t)) c.fail("T must be a temporal or integral vector.");
    std::vector<long long> raw = rawCounts(t);
    Buckets b{timeWidth(t, c[1], c.name, "rule"), originOf(t->getType(), raw), sideArg(c, 2, "closed"),
              sideArg(c, 3, "label")};
    for (long long& r : raw)
        if (r != LONG_NULL) r = b.label(b.start(r));
    return timesLike(t, raw);
}

// resample(X, rule, func, [closed="left"], [label="left"]): func over every
// other column of X in each bucket of the first column, one row per bucket
// from the first to the last (empty buckets get func of an empty vector).
ConstantSP resampleFn(Call& c) {
    ConstantSP t = timeColumn(c);
    if (c[2].isNull() || c[2]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function.");
    std::vector<long long> raw = rawCounts(t);
    Buckets b{timeWidth(t, c[1], c.name, "rule"), originOf(t->getType(), raw), sideArg(c, 3, "closed"),
              sideArg(c, 4, "label")};
    INDEX n = static_cast<INDEX>(raw.size());
    std::vector<long long> starts(n, LONG_NULL);
    long long lo = LONG_NULL, hi = LONG_NULL;
    for (INDEX i = 0; i < n; ++i) {
        if (raw[i] == LONG_NULL) continue;  // a row without a time is in no bucket
        long long s = b.start(raw[i]);
        if (s == LONG_NULL) continue;
        starts[i] = s;
        if (lo == LONG_NULL || s < lo) lo = s;
        if (hi == LONG_NULL || s > hi) hi = s;
    }
    // unsigned: the bucket starts may lie more than 2^63 apart
    unsigned long long spanned = lo == LONG_NULL ? 0 : static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
    if (lo != LONG_NULL && spanned / static_cast<unsigned long long>(b.width) >= static_cast<unsigned long long>(kMaxGridPoints))
        c.fail("rule is too fine for the time range: too many buckets.");
    long long count = lo == LONG_NULL ? 0 : static_cast<long long>(spanned / b.width) + 1;
    if (count > kMaxGridPoints) c.fail("rule is too fine for the time range: too many buckets.");
    // rows grouped by bucket, in their order within each
    std::vector<INDEX> first(count + 1, 0), rows;
    for (INDEX i = 0; i < n; ++i)
        if (starts[i] != LONG_NULL) ++first[(starts[i] - lo) / b.width + 1];
    for (long long k = 0; k < count; ++k) first[k + 1] += first[k];
    rows.resize(first[count]);
    std::vector<INDEX> fill(first.begin(), first.end() - 1);
    for (INDEX i = 0; i < n; ++i)
        if (starts[i] != LONG_NULL) rows[fill[(starts[i] - lo) / b.width]++] = i;

    std::vector<long long> labels(count);
    for (long long k = 0; k < count; ++k) labels[k] = b.label(lo + k * b.width);
    std::vector<ConstantSP> columns{timesLike(t, labels)};
    auto* f = static_cast<FunctionDef*>(c[2].get());
    for (int j = 1; j < c[0]->columns(); ++j) {
        auto* col = static_cast<Vector*>(c[0]->getColumn(j).get());
        std::vector<ConstantSP> results;
        results.reserve(count);
        for (long long k = 0; k < count; ++k) {
            Args call{col->gather(rows.data() + first[k], static_cast<int>(first[k + 1] - first[k]))};
            results.push_back(f->call(c.heap, call));
        }
        columns.push_back(assembleScalars(results, DT_DOUBLE));
    }
    return tableLike(c[0], columns);
}

// asFreq(X, rule, [method]): X's rows at the grid T[0], T[0] + rule, ... up
// to the last time; grid points between rows are null, or take the row
// before ("pad"/"ffill") or after ("backfill"/"bfill").
ConstantSP asFreqFn(Call& c) {
    ConstantSP t = timeColumn(c);
    long long width = timeWidth(t, c[1], c.name, "rule");
    int method = 0;  // 0 exact, 1 the row before, 2 the row after
    if (c.size() > 2 && !c[2]->isNull()) {
        std::string m = requireText(c[2], c.name, "method");
        if (m == "pad" || m == "ffill") method = 1;
        else if (m == "backfill" || m == "bfill") method = 2;
        else c.fail("method must be 'pad', 'ffill', 'backfill' or 'bfill'.");
    }
    std::vector<long long> raw = rawCounts(t);
    INDEX n = static_cast<INDEX>(raw.size());
    for (INDEX i = 0; i < n; ++i) {
        if (raw[i] == LONG_NULL) c.fail("X's time column must not hold nulls.");
        if (i > 0 && raw[i] <= raw[i - 1]) c.fail("X's time column must be strictly ascending.");
    }
    long long count = n == 0 ? 0 : (raw[n - 1] - raw[0]) / width + 1;
    if (count > kMaxGridPoints) c.fail("rule is too fine for the time range: too many grid points.");
    std::vector<long long> grid(count);
    std::vector<INDEX> pick(count);
    INDEX j = 0;  // first row at or after the grid point
    for (long long k = 0; k < count; ++k) {
        grid[k] = raw[0] + k * width;
        while (j < n && raw[j] < grid[k]) ++j;
        bool exact = j < n && raw[j] == grid[k];
        if (exact) pick[k] = j;
        else if (method == 1) pick[k] = j - 1;
        else if (method == 2) pick[k] = j < n ? j : -1;
        else pick[k] = -1;
    }
    std::vector<ConstantSP> columns{timesLike(t, grid)};
    for (int col = 1; col < c[0]->columns(); ++col) {
        ConstantSP v = static_cast<Vector*>(c[0]->getColumn(col).get())->gather(pick.data(), static_cast<int>(count));
        v->setNullFlag(true);
        columns.push_back(v);
    }
    return tableLike(c[0], columns);
}

}  // namespace

const Family resampling{{
    fn<"resample", &resampleFn>(3, 5, Kind::Table, "resample(X, rule, func, [closed=\"left\"], [label=\"left\"])"),
    fn<"asFreq", &asFreqFn>(2, 3, Kind::Table, "asFreq(X, rule, [method])"),
    fn<"transFreq", &transFreqFn>(2, 4, Kind::Series, "transFreq(T, rule, [closed=\"left\"], [label=\"left\"])"),
}};

}  // namespace qrn::builtin
