// Argument checks shared by the executors.
#include "Executors.h"

#include <algorithm>
#include <cstdlib>

#include "TemporalScalar.h"
#include "TemporalSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

const ConstantSP& requireSeries(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    return x;
}

const ConstantSP& numericSeries(const ConstantSP& x, const char* fn) {
    requireSeries(x, fn);
    requireNumeric(x, fn);
    return x;
}

bool plainNumbers(const ConstantSP& x) {
    if (!(x->isVector() || x->isPair() || x->isMatrix()) || x->size() == 0) return false;
    switch (x->getType()) {
        case DT_BOOL: case DT_CHAR: case DT_SHORT: case DT_INT: case DT_LONG: case DT_FLOAT: case DT_DOUBLE:
            return static_cast<Vector*>(x.get())->getDataArray() != nullptr;
        default: return false;
    }
}

RowColumns::RowColumns(Args& a, const char* fn, bool exactIntegers) {
    std::vector<ConstantSP> given;
    if (a.size() == 1 && (a[0]->isTable() || a[0]->isMatrix())) {
        for (INDEX c = 0; c < a[0]->columns(); ++c) given.push_back(a[0]->getColumn(c));
    } else if (a.size() == 1 && a[0]->isVector() && a[0]->getType() == DT_ANY) {
        for (INDEX c = 0; c < a[0]->size(); ++c) given.push_back(a[0]->get(c));
    } else {
        given.assign(a.begin(), a.end());
    }
    n = -1;
    for (const ConstantSP& c : given) {
        requireNumeric(c, fn);
        if (!c->isScalar()) {
            if (n >= 0 && c->size() != n) fail(fn, "The columns must have the same length");
            n = c->size();
        }
    }
    if (n < 0) n = 1;
    bool integral = exactIntegers && !given.empty() &&
                    std::all_of(given.begin(), given.end(), [](const ConstantSP& c) { return isIntegral(c); });
    if (integral) longs.reserve(given.size());
    else cols.reserve(given.size());
    for (const ConstantSP& c : given) {
        if (integral) longs.emplace_back(c);
        else cols.emplace_back(c, fn);
        scalar.push_back(c->isScalar());
    }
    allScalars = true;
    for (const ConstantSP& x : a)
        if (!x->isScalar()) allScalars = false;
}

Longs::Longs(const ConstantSP& x) {
    if (x->isScalar()) {
        own_.assign(1, x->isNull() ? LONG_NULL : x->getLong());
        data_ = own_.data();
        size_ = 1;
        return;
    }
    size_ = x->size();
    if (size_ == 0) return;
    if (x->getType() == DT_LONG) {
        if (auto* p = static_cast<const long long*>(static_cast<Vector*>(x.get())->getDataArray())) {
            src_ = x;
            data_ = p;
            return;
        }
    }
    own_.resize(size_);
    const long long* p = x->getLongConst(0, static_cast<int>(size_), own_.data());
    if (p != own_.data()) std::copy(p, p + size_, own_.begin());
    data_ = own_.data();
}

std::vector<double> doublesAt(const ConstantSP& x, const std::vector<INDEX>& rows, const char* fn) {
    std::vector<double> out(rows.size());
    if (rows.empty()) return out;
    Doubles all(x, fn);
    const double* p = all.data();
    for (size_t k = 0; k < rows.size(); ++k) out[k] = p[rows[k]];
    return out;
}

std::vector<long long> longsAt(const ConstantSP& x, const std::vector<INDEX>& rows) {
    std::vector<long long> out(rows.size());
    if (rows.empty()) return out;
    Longs all(x);
    const long long* p = all.data();
    for (size_t k = 0; k < rows.size(); ++k) out[k] = p[rows[k]];
    return out;
}

bool wideVectors() {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

VectorSP freshDoubles(INDEX n, double*& out) {
    // The column allocator gives large results huge pages and skips calloc's
    // zero fill; the vector takes the buffer over and frees it with free().
    out = static_cast<double*>(allocColumn(sizeof(double) * static_cast<size_t>(n)));
    VectorSP v = Util::adoptVector(DT_DOUBLE, n, 0, out, false);
    if (v.isNull()) {
        std::free(out);
        throw MemoryException();
    }
    return v;
}

VectorSP newLongs(INDEX n, long long*& out) {
    VectorSP r = Util::createVector(DT_LONG, n);
    out = static_cast<long long*>(r->getDataArray());
    return r;
}

Window windowArgs(Args& a, size_t at, const char* fn) {
    long long w = requireInteger(a[at], fn, "window");
    if (w <= 0) fail(fn, "window must be a positive integer");
    long long mp = a.size() > at + 1 ? requireInteger(a[at + 1], fn, "minPeriods") : w;
    if (mp <= 0 || mp > w) fail(fn, "minPeriods must be between 1 and the window");
    return {static_cast<INDEX>(w), static_cast<INDEX>(mp)};
}

long long timeOffset(const ConstantSP& t, const ConstantSP& x, const char* fn, const char* what) {
    if (t.isNull() || !t->isVector()) fail(fn, "T must be a vector");
    if (x.isNull() || x->getType() != DT_DURATION) return requireInteger(x, fn, what);
    auto* d = static_cast<Duration*>(x.get());
    long long unitNs = nanosPerUnit(t->getType());
    static const long long ns[] = {1, 1000, 1000000, 1000000000LL, 60000000000LL, 3600000000000LL,
                                   NS_PER_DAY, 7 * NS_PER_DAY};
    int u = d->getUnit();
    if (unitNs == 0 || u < 0 || u > DU_WEEK) fail(fn, std::string("The ") + what + "'s unit does not fit T");
    return d->getLength() * ns[u] / unitNs;
}

long long timeWidth(const ConstantSP& t, const ConstantSP& window, const char* fn, const char* what) {
    long long width = timeOffset(t, window, fn, what);
    if (width <= 0) fail(fn, std::string(what) + " must be positive");
    return width;
}

std::vector<INDEX> timeWindowStarts(const ConstantSP& t, const ConstantSP& window, const char* fn) {
    long long width = timeWidth(t, window, fn, "window");
    std::vector<long long> times = rawCounts(t);
    INDEX n = static_cast<INDEX>(times.size());
    std::vector<INDEX> start(n);
    INDEX s = 0;
    for (INDEX i = 0; i < n; ++i) {
        if (i > 0 && times[i] < times[i - 1] && times[i] != LONG_NULL) fail(fn, "T must be ascending");
        while (s < i && (times[s] == LONG_NULL || times[s] <= times[i] - width)) ++s;
        start[i] = s;
    }
    return start;
}

ConstantSP assembleScalars(std::vector<ConstantSP>& results, DATA_TYPE fallback) {
    DATA_TYPE type = DT_VOID;
    bool uniform = true;
    for (const ConstantSP& r : results) {
        if (!r->isScalar()) uniform = false;
        else if (!r->isNull()) {
            if (type == DT_VOID) type = r->getType();
            else if (r->getType() != type) uniform = false;
        }
    }
    if (type == DT_VOID || type == DT_ANY || type == DT_FUNCTIONDEF) type = fallback;
    INDEX n = static_cast<INDEX>(results.size());
    if (uniform) {
        VectorSP v = Util::createVector(type, n, n);
        bool ok = !v.isNull();
        for (INDEX i = 0; ok && i < n; ++i) {
            if (results[i]->isNull()) v->setNull(i);
            else ok = v->set(i, results[i]);
        }
        if (ok) {
            v->setNullFlag(true);
            return v;
        }
    }
    VectorSP any = Util::createVector(DT_ANY, n, n);
    for (INDEX i = 0; i < n; ++i) any->set(i, results[i]);
    return any;
}

}  // namespace qrn::builtin
