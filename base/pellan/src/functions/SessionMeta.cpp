// Describing values: summary, stat, objectChecksum.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "FunctionSupport.h"
#include "Scalar.h"
#include "SystemUtil.h"
#include "Table.h"
#include "Util.h"

namespace qrn::builtin {

namespace {

// Linear interpolation between order statistics, the usual quantile of data tools.
double quantileOf(const std::vector<double>& sorted, double q) {
    // pos = q*(n-1). For sorted [1, 2, 3, 4] and q = 0.25: pos = 0.75, lo = 0, hi = 1, result
    // 1.75. hi is clamped so q = 1 returns the last element. sorted must be non-empty, which
    // describe ensures by returning early on an empty set.
    double pos = q * static_cast<double>(sorted.size() - 1);
    size_t lo = static_cast<size_t>(std::floor(pos));
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    return sorted[lo] + (pos - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

// count, mean, sample std, min, quartiles and max of the non-null values;
// the statistics an empty set does not have stay null.
struct Described {
    // count covers values that are neither null nor NaN; size covers every element.
    long long count = 0;
    long long size = 0;
    // Slots follow summary's order: count, mean, std, min, 25%, 50%, 75%, max. Slot 0 is never
    // read, because count is kept as an integer.
    double stat[8] = {0, DOUBLE_NULL, DOUBLE_NULL, DOUBLE_NULL, DOUBLE_NULL, DOUBLE_NULL, DOUBLE_NULL, DOUBLE_NULL};
};

Described describe(const ConstantSP& column, const char* fn) {
    Described out;
    Doubles d(column, fn);
    out.size = d.size();
    std::vector<double> xs;
    xs.reserve(d.size());
    for (INDEX i = 0; i < d.size(); ++i)
        if (!isNullDouble(d[i]) && !std::isnan(d[i])) xs.push_back(d[i]);
    out.count = static_cast<long long>(xs.size());
    if (xs.empty()) return out;
    std::sort(xs.begin(), xs.end());
    // Sums are kept in long double to reduce rounding over long columns.
    long double sum = 0;
    for (double x : xs) sum += x;
    double mean = static_cast<double>(sum / xs.size());
    out.stat[1] = mean;
    // The sample standard deviation divides by n-1, so a single value leaves std null.
    if (xs.size() > 1) {
        long double ss = 0;
        for (double x : xs) ss += (x - mean) * static_cast<long double>(x - mean);
        out.stat[2] = std::sqrt(static_cast<double>(ss / (xs.size() - 1)));
    }
    out.stat[3] = xs.front();
    out.stat[4] = quantileOf(xs, 0.25);
    out.stat[5] = quantileOf(xs, 0.5);
    out.stat[6] = quantileOf(xs, 0.75);
    out.stat[7] = xs.back();
    return out;
}

bool describable(const ConstantSP& v) {
    // Numeric vectors only: BOOL and temporal types are excluded even though they may pass
    // isNumeric.
    return v->isVector() && v->getType() != DT_BOOL && isNumeric(v) && v->getCategory() != TEMPORAL;
}

// summary(X): per numeric column of a table (or for one numeric vector) the
// count of non-null values, mean, sample std, min, quartiles and max; nulls skipped.
ConstantSP summaryFn(Call& c) {
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    if (c[0]->isTable()) {
        auto* t = static_cast<Table*>(c[0].get());
        for (int i = 0; i < t->columns(); ++i) {
            ConstantSP col = t->getColumn(i);
            if (describable(col)) {
                names.push_back(t->getColumnName(i));
                columns.push_back(col);
            }
        }
        // Columns that are not describable are skipped without notice; the call fails only when
        // none remain.
        if (columns.empty()) c.fail("X has no numeric column");
    } else if (describable(c[0])) {
        names.emplace_back("X");
        columns.push_back(c[0]);
    } else {
        c.fail("X must be a table or a numeric vector");
    }
    static const char* const stats[] = {"count", "mean", "std", "min", "25%", "50%", "75%", "max"};
    const size_t m = columns.size();
    // out is indexed by statistic, then by described column. Row 0 stays unused because the counts
    // go into a LONG column.
    std::vector<std::vector<double>> out(8, std::vector<double>(m, DOUBLE_NULL));
    std::vector<long long> counts(m, 0);
    for (size_t j = 0; j < m; ++j) {
        Described d = describe(columns[j], c.name);
        counts[j] = d.count;
        for (int s = 1; s < 8; ++s) out[s][j] = d.stat[s];
    }
    std::vector<std::string> colNames{"name"};
    std::vector<ConstantSP> cols;
    VectorSP nameCol = Util::createVector(DT_STRING, static_cast<INDEX>(m));
    for (size_t j = 0; j < m; ++j) nameCol->setString(static_cast<INDEX>(j), names[j]);
    cols.push_back(nameCol);
    VectorSP countCol = Util::createVector(DT_LONG, static_cast<INDEX>(m));
    for (size_t j = 0; j < m; ++j) countCol->setLong(static_cast<INDEX>(j), counts[j]);
    colNames.emplace_back(stats[0]);
    cols.push_back(countCol);
    // The result has one row per described column, with columns name, count and the seven double
    // statistics.
    for (int s = 1; s < 8; ++s) {
        double* p = nullptr;
        VectorSP v = newDoubles(static_cast<INDEX>(m), p);
        std::copy(out[s].begin(), out[s].end(), p);
        markDoubleNulls(v, p, static_cast<INDEX>(m));
        colNames.emplace_back(stats[s]);
        cols.push_back(v);
    }
    return Util::createTable(colNames, cols);
}

// stat(X): a dictionary of a numeric vector's statistics: avg, median, std,
// min, max, count (non-null) and size.
ConstantSP statFn(Call& c) {
    if (!describable(c[0])) c.fail("X must be a numeric vector");
    Described d = describe(c[0], c.name);
    DictionarySP out = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
    // The entries read Described slots 1 (mean), 5 (median), 2 (std), 3 (min) and 7 (max).
    out->set(new String("avg"), doubleScalar(d.stat[1]));
    out->set(new String("median"), doubleScalar(d.stat[5]));
    out->set(new String("std"), doubleScalar(d.stat[2]));
    out->set(new String("min"), doubleScalar(d.stat[3]));
    out->set(new String("max"), doubleScalar(d.stat[7]));
    out->set(new String("count"), longScalar(d.count));
    out->set(new String("size"), longScalar(d.size));
    return out;
}

// 64-bit FNV-1a over a canonical walk of the value.
struct Hasher {
    // These are the standard 64-bit FNV-1a offset basis and prime.
    uint64_t h = 1469598103934665603ULL;
    void bytes(const void* p, size_t n) {
        auto* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i) {
            h ^= b[i];
            h *= 1099511628211ULL;
        }
    }
    // Integers are fed in native byte order, so the checksum can differ between machines of
    // different endianness.
    void num(uint64_t v) { bytes(&v, sizeof v); }
    void text(const std::string& s) {
        // The length prefix keeps adjacent strings from running together: "ab","c" hashes apart
        // from "a","bc".
        num(s.size());
        bytes(s.data(), s.size());
    }
};

void hashValue(Hasher& hs, const ConstantSP& x);

void hashElement(Hasher& hs, const ConstantSP& x, INDEX i) {
    if (x->getType() == DT_ANY) {
        // Elements of an ANY vector may be whole values, so each is hashed recursively with its
        // own form and type.
        hashValue(hs, x->isScalar() ? x : x->get(i));
        return;
    }
    bool null = x->isScalar() ? x->isNull() : x->isNull(i);
    if (null) {
        hs.num(0x6e756c6cULL);  // a null hashes apart from every value
        return;
    }
    switch (x->getCategory()) {
        case LOGICAL:
        case INTEGRAL:
        case TEMPORAL:
            // Logical, integral and temporal values are hashed by their long value; values of
            // different types stay distinguishable because hashValue has already mixed in the
            // type.
            hs.num(static_cast<uint64_t>(x->isScalar() ? x->getLong() : x->getLong(i)));
            break;
        case FLOATING:
        case DENARY: {
            double d = x->isScalar() ? x->getDouble() : x->getDouble(i);
            if (d == 0) d = 0;  // -0 equals 0
            uint64_t bits;
            // Doubles are hashed by their bit pattern.
            std::memcpy(&bits, &d, sizeof bits);
            hs.num(bits);
            break;
        }
        default:
            // Other categories are hashed by their text form.
            hs.text(x->isScalar() ? x->getString() : x->getString(i));
    }
}

void hashValue(Hasher& hs, const ConstantSP& x) {
    Util::checkValueNesting();  // nested values are hashed level by level
    if (x.isNull()) {
        hs.num(0);
        return;
    }
    // Form and type come first, so the same elements in a different form or of a different type
    // hash differently.
    hs.num(static_cast<uint64_t>(x->getForm()));
    hs.num(static_cast<uint64_t>(x->getType()));
    if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        // Column names and columns are hashed in column order, so reordering a table's columns
        // changes its checksum.
        hs.num(static_cast<uint64_t>(t->columns()));
        hs.num(static_cast<uint64_t>(t->rows()));
        for (int c = 0; c < t->columns(); ++c) {
            hs.text(t->getColumnName(c));
            hashValue(hs, t->getColumn(c));
        }
        return;
    }
    if (x->isDictionary()) {
        // Entry order does not change a dictionary's value, so entries combine by sum.
        ConstantSP keys = x->keys(), values = x->values();
        uint64_t total = 0;
        for (INDEX i = 0; i < keys->size(); ++i) {
            // A fresh hasher per entry. The wrapping 64-bit sum is commutative, so the combined
            // value does not depend on iteration order.
            Hasher e;
            hashElement(e, keys, i);
            hashElement(e, values, i);
            total += e.h;
        }
        hs.num(static_cast<uint64_t>(keys->size()));
        hs.num(total);
        return;
    }
    if (x->isScalar()) {
        hashElement(hs, x, 0);
        return;
    }
    // Size and row count are both mixed in, so equal elements laid out in different shapes differ.
    hs.num(static_cast<uint64_t>(x->size()));
    hs.num(static_cast<uint64_t>(x->rows()));
    for (INDEX i = 0; i < x->size(); ++i) hashElement(hs, x, i);
}

// objectChecksum(obj): a 64-bit checksum of the value, equal for equal values
// of the same type and shape, and (barring collisions) different otherwise.
ConstantSP objectChecksumFn(Call& c) {
    Hasher hs;
    hashValue(hs, c[0]);
    // The top bit is cleared so the checksum is always a non-negative LONG.
    return longScalar(static_cast<long long>(hs.h & 0x7fffffffffffffffULL));
}

}  // namespace

const Family sessionMetaFunctions{{
    fn<"summary", &summaryFn>(1, 1, Kind::Table, "summary(X)"),
    fn<"stat", &statFn>(1, 1, Kind::Table, "stat(X)"),
    fn<"objectChecksum", &objectChecksumFn>(1, 1, Kind::Scalar, "objectChecksum(obj)"),
}};

}  // namespace qrn::builtin
