// Vector utilities: set operations on vectors, order and duplicate tests,
// null replacement and removal, in-place trimming.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "AnyVector.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Dictionary.h"
#include "Set.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// The elements of a vector or set as a vector.
ConstantSP elements(const ConstantSP& x, const char* fn) {
    if (x->isSet()) return x->keys();
    if (x->isScalar()) {
        VectorSP v = Util::createVector(x->getType(), 0, 1, true, x->getExtraParam());
        if (v.isNull() || !v->append(x)) fail(fn, "Unsupported element type");
        return v;
    }
    if (!x->isVector()) fail(fn, "Expect a vector or a set");
    return x;
}

// Both operands' elements in one vector, x first, and group numbers over it.
struct Joint {
    ConstantSP all;
    INDEX nx;
    std::vector<INDEX> group, first;
};

Joint joint(const ConstantSP& a, const ConstantSP& b, const char* fn) {
    ConstantSP x = elements(a, fn), y = elements(b, fn);
    Joint j;
    j.nx = x->size();
    VectorSP all = Util::createVector(x->getType(), 0, x->size() + y->size(), true, x->getExtraParam());
    if (all.isNull() || !all->append(x) || !all->append(y)) fail(fn, "The operands must have one element type");
    j.all = all;
    groupNumbers(all, j.group, j.first);
    return j;
}

// Set operations answer distinct elements in order of first appearance.
ConstantSP unionFn(Heap*, Args& a) {
    Joint j = joint(a[0], a[1], "union");
    return gatherPositions(j.all, j.first);
}

template <bool KEEP_COMMON>
ConstantSP commonOrOnlyLeft(Args& a, const char* fn) {
    Joint j = joint(a[0], a[1], fn);
    std::vector<char> inRight(j.first.size(), 0);
    for (INDEX i = j.nx; i < static_cast<INDEX>(j.group.size()); ++i) inRight[j.group[i]] = 1;
    std::vector<INDEX> keep;
    for (INDEX g = 0; g < static_cast<INDEX>(j.first.size()); ++g)
        if (j.first[g] < j.nx && inRight[g] == KEEP_COMMON) keep.push_back(j.first[g]);
    return gatherPositions(j.all, keep);
}
ConstantSP intersectionFn(Heap*, Args& a) { return commonOrOnlyLeft<true>(a, "intersection"); }
ConstantSP differenceFn(Heap*, Args& a) { return commonOrOnlyLeft<false>(a, "difference"); }

ConstantSP symmetricDifferenceFn(Heap*, Args& a) {
    Joint j = joint(a[0], a[1], "symmetricDifference");
    std::vector<char> left(j.first.size(), 0), right(j.first.size(), 0);
    for (INDEX i = 0; i < static_cast<INDEX>(j.group.size()); ++i) (i < j.nx ? left : right)[j.group[i]] = 1;
    std::vector<INDEX> keep;
    for (INDEX g = 0; g < static_cast<INDEX>(j.first.size()); ++g)
        if (left[g] != right[g]) keep.push_back(j.first[g]);
    return gatherPositions(j.all, keep);
}

const ConstantSP& vectorArg(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    return x;
}

// isDuplicated(x, [keep=FIRST(0)]): true for every repeat after the first
// (keep 1: before the last; keep 2: every element of a repeated value).
ConstantSP isDuplicatedFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "isDuplicated");
    int keep = a.size() > 1 ? static_cast<int>(requireInteger(a[1], "isDuplicated", "keep")) : 0;
    std::vector<INDEX> group, first;
    INDEX g = groupNumbers(x, group, first);
    INDEX n = x->size();
    std::vector<INDEX> count(g, 0), last(g, -1);
    for (INDEX i = 0; i < n; ++i) ++count[group[i]], last[group[i]] = i;
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        INDEX k = group[i];
        out[i] = keep == 0 ? first[k] != i : keep == 1 ? last[k] != i : count[k] > 1;
    }
    return r;
}

// Order tests: nulls count as the least value.
int orderOf(const ConstantSP& x) {
    auto* v = static_cast<Vector*>(x.get());
    bool up = true, down = true;
    for (INDEX i = 1; i < x->size(); ++i) {
        int c = v->compare(i - 1, i);
        if (c > 0) up = false;
        if (c < 0) down = false;
    }
    return (up ? 1 : 0) | (down ? 2 : 0);
}
ConstantSP isSortedFn(Heap*, Args& a) {
    bool asc = a.size() < 2 || a[1]->getBool();
    return boolScalar(orderOf(vectorArg(a[0], "isSorted")) & (asc ? 1 : 2));
}
ConstantSP isMonotonicIncreasingFn(Heap*, Args& a) { return boolScalar(orderOf(vectorArg(a[0], "isMonotonicIncreasing")) & 1); }
ConstantSP isMonotonicDecreasingFn(Heap*, Args& a) { return boolScalar(orderOf(vectorArg(a[0], "isMonotonicDecreasing")) & 2); }
ConstantSP isMonotonicFn(Heap*, Args& a) { return boolScalar(orderOf(vectorArg(a[0], "isMonotonic")) != 0); }

// nullIf(x, y): null where x equals y.
ConstantSP nullIfFn(Heap* heap, Args& a) {
    ConstantSP eq = OperatorImp::equal(heap, a[0], a[1]);
    if (a[0]->isScalar()) {
        if (!eq->getBool()) return a[0];
        ConstantSP n = Util::createNullConstant(a[0]->getType(), a[0]->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    ConstantSP r = a[0]->getValue();
    for (INDEX i = 0; i < r->size(); ++i)
        if (eq->getBool(eq->isScalar() ? 0 : i)) r->setNull(i);
    r->setNullFlag(true);
    return r;
}

// coalesce(x1, x2, ...): element-wise the first non-null.
ConstantSP coalesceFn(Heap*, Args& a) {
    INDEX n = 0;
    for (const ConstantSP& x : a)
        if (!x->isScalar()) n = std::max(n, x->size());
    if (n == 0) {
        for (const ConstantSP& x : a)
            if (!x->isNull()) return x;
        return a.back();
    }
    const ConstantSP* base = &a[0];
    for (const ConstantSP& x : a)
        if (!x->isScalar()) { base = &x; break; }
    ConstantSP r = (*base)->getValue();
    for (INDEX i = 0; i < n; ++i) {
        if (!r->isNull(i)) continue;
        for (const ConstantSP& x : a) {
            if (x->isScalar() ? x->isNull() : (x->size() != n || x->isNull(i))) continue;
            r->set(i, x->isScalar() ? x : x->get(i));
            break;
        }
    }
    return r;
}

// dropna(x): the elements that are not null.
ConstantSP dropnaFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "dropna");
    std::vector<INDEX> keep;
    for (INDEX i = 0; i < x->size(); ++i)
        if (!x->isNull(i)) keep.push_back(i);
    return gatherPositions(x, keep);
}

// isNanInf(x, [includeNull=false]) and nanInfFill(x, y)
bool nanInf(double v) { return !isNullDouble(v) && !std::isfinite(v); }
ConstantSP isNanInfFn(Heap*, Args& a) {
    requireNumeric(a[0], "isNanInf");
    bool withNull = a.size() > 1 && a[1]->getBool();
    Doubles d(a[0], "isNanInf");
    if (a[0]->isScalar()) return boolScalar(nanInf(d[0]) || (withNull && isNullDouble(d[0])));
    VectorSP r = Util::createVector(DT_BOOL, d.size());
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < d.size(); ++i) out[i] = nanInf(d[i]) || (withNull && isNullDouble(d[i]));
    return r;
}
ConstantSP nanInfFillFn(Heap*, Args& a) {
    requireNumeric(a[0], "nanInfFill");
    double fill = a[1]->getDouble();
    Doubles d(a[0], "nanInfFill");
    if (a[0]->isScalar()) return nanInf(d[0]) ? doubleScalar(fill) : a[0];
    double* out;
    VectorSP r = newDoubles(d.size(), out);
    for (INDEX i = 0; i < d.size(); ++i) out[i] = nanInf(d[i]) ? fill : d[i];
    markDoubleNulls(r, out, d.size());
    return r;
}
ConstantSP countNanInfFn(Heap*, Args& a) {
    requireNumeric(a[0], "countNanInf");
    Doubles d(a[0], "countNanInf");
    int c = 0;
    for (INDEX i = 0; i < d.size(); ++i) c += nanInf(d[i]);
    return intScalar(c);
}

// removeHead!(x, n) / removeTail!(x, n)
ConstantSP removeEnd(Args& a, bool head, const char* fn) {
    const ConstantSP& x = vectorArg(a[0], fn);
    long long n = requireInteger(a[1], fn, "The count");
    if (n < 0) fail(fn, "The count must not be negative");
    auto* v = static_cast<Vector*>(x.get());
    INDEX size = x->size(), k = static_cast<INDEX>(std::min<long long>(n, size));
    if (head && k > 0) {
        ConstantSP rest = v->getSubVector(k, static_cast<int>(size - k));
        if (size - k > 0) v->fill(0, static_cast<int>(size - k), rest);
    }
    v->remove(k);
    return x;
}
ConstantSP removeHeadFn(Heap*, Args& a) { return removeEnd(a, true, "removeHead!"); }
ConstantSP removeTailFn(Heap*, Args& a) { return removeEnd(a, false, "removeTail!"); }

// pop!(x): removes and answers the last element.
ConstantSP popFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "pop!");
    if (x->size() == 0) fail("pop!", "The vector is empty");
    ConstantSP last = x->get(x->size() - 1);
    static_cast<Vector*>(x.get())->remove(1);
    return last;
}

ConstantSP clearFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    if (x->isVector()) static_cast<Vector*>(x.get())->clear();
    else if (x->isDictionary() || x->isSet() || x->isTable()) {
        ConstantSP keys = x->isTable() ? ConstantSP() : x->keys();
        if (x->isTable()) {
            std::string err;
            static_cast<Table*>(x.get())->remove(ConstantSP(), err);
        } else {
            for (INDEX i = 0; i < keys->size(); ++i) {
                if (x->isSet()) static_cast<Set*>(x.get())->remove(keys->get(i));
                else static_cast<Dictionary*>(x.get())->remove(keys->get(i));
            }
        }
    } else {
        fail("clear!", "Expect a vector, set, dictionary or table");
    }
    return x;
}

// stretch(x, n): x spread evenly over n elements.
ConstantSP stretchFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "stretch");
    long long n = requireInteger(a[1], "stretch", "The length");
    if (n < 0) fail("stretch", "The length must not be negative");
    INDEX size = x->size();
    std::vector<INDEX> idx(n);
    for (long long i = 0; i < n; ++i) idx[i] = size == 0 ? -1 : static_cast<INDEX>(i * size / n);
    return gatherPositions(x, idx);
}

// lowerBound(sortedX, y): the first position in x not below each y.
ConstantSP lowerBoundFn(Heap* heap, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "lowerBound");
    const ConstantSP& y = a[1];
    INDEX n = x->size(), m = lengthOf(y);
    std::vector<INDEX> out(m);
    for (INDEX j = 0; j < m; ++j) {
        ConstantSP target = y->isScalar() ? y : y->get(j);
        INDEX lo = 0, hi = n;
        while (lo < hi) {
            INDEX mid = (lo + hi) / 2;
            if (x->compare(mid, target) < 0) lo = mid + 1; else hi = mid;
        }
        out[j] = lo;
    }
    return y->isScalar() ? intScalar(out[0]) : positionVector(out);
}

// binsrch(sortedX, y): the position of each y in x, -1 when absent.
ConstantSP binsrchFn(Heap* heap, Args& a) {
    ConstantSP pos = lowerBoundFn(heap, a);
    const ConstantSP& x = a[0];
    const ConstantSP& y = a[1];
    INDEX m = lengthOf(y);
    std::vector<INDEX> out(m);
    for (INDEX j = 0; j < m; ++j) {
        INDEX p = pos->isScalar() ? pos->getInt() : pos->getInt(j);
        ConstantSP target = y->isScalar() ? y : y->get(j);
        out[j] = p < x->size() && x->compare(p, target) == 0 ? p : -1;
    }
    return y->isScalar() ? intScalar(out[0]) : positionVector(out);
}

ConstantSP rowNoFn(Heap*, Args& a) { return Util::createIndexVector(0, a[0]->isScalar() ? 1 : a[0]->rows()); }

// valueChanged(x): true where an element differs from the one before (false first).
ConstantSP valueChangedFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "valueChanged");
    auto* v = static_cast<Vector*>(x.get());
    VectorSP r = Util::createVector(DT_BOOL, x->size());
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < x->size(); ++i) out[i] = i > 0 && v->compare(i - 1, i) != 0;
    return r;
}

// array(type, [size], [capacity], [default]): a vector of nulls or of the default.
ConstantSP arrayFn(Heap*, Args& a) {
    int type = a[0]->getType() == DT_STRING ? Util::getDataType(a[0]->getString()) : a[0]->getInt();
    long long size = a.size() > 1 ? requireCount(a[1], "array", "size") : 0;
    long long cap = a.size() > 2 ? requireInteger(a[2], "array", "capacity") : size;
    if (cap > INT_MAX) fail("array", "capacity of array exceeds the longest vector (2147483647 elements)");
    if (cap < size) cap = size;
    VectorSP v = a.size() > 3 ? Util::createVector(static_cast<DATA_TYPE>(type), static_cast<INDEX>(size), static_cast<INDEX>(cap))
                              : Util::createNullVector(static_cast<DATA_TYPE>(type), static_cast<INDEX>(size));
    if (v.isNull()) {
        if (Util::createVector(static_cast<DATA_TYPE>(type), 0).isNull()) fail("array", "Unsupported element type");
        throw MemoryException();
    }
    if (a.size() > 3 && size > 0) v->fill(0, static_cast<int>(size), a[3]);
    return v;
}

ConstantSP copyFn(Heap*, Args& a) { return a[0]->getValue(); }
ConstantSP enlistFn(Heap*, Args& a) {
    if (a[0]->isScalar()) return elements(a[0], "enlist");
    return new AnyVector(std::vector<ConstantSP>{a[0]}, false);
}

// subarray(x, start:end): the elements in [start, end).
ConstantSP subarrayFn(Heap*, Args& a) {
    const ConstantSP& x = vectorArg(a[0], "subarray");
    if (!a[1]->isPair()) fail("subarray", "The range must be a pair start:end");
    INDEX n = x->size();
    INDEX s = a[1]->isNull(0) ? 0 : std::clamp<INDEX>(a[1]->getInt(0), 0, n);
    INDEX e = a[1]->isNull(1) ? n : std::clamp<INDEX>(a[1]->getInt(1), s, n);
    return static_cast<Vector*>(x.get())->getSubVector(s, static_cast<int>(e - s));
}

}  // namespace

const Family setFunctions{{
    {"union", &unionFn, 2, 2, Kind::Scalar},
    {"intersection", &intersectionFn, 2, 2, Kind::Scalar},
    {"difference", &differenceFn, 2, 2, Kind::Scalar},
    {"symmetricDifference", &symmetricDifferenceFn, 2, 2, Kind::Scalar},
    {"isDuplicated", &isDuplicatedFn, 1, 2, Kind::Scalar},
    {"isSorted", &isSortedFn, 1, 2, Kind::Scalar},
    {"isMonotonic", &isMonotonicFn, 1, 1, Kind::Scalar},
    {"isMonotonicIncreasing", &isMonotonicIncreasingFn, 1, 1, Kind::Scalar},
    {"isMonotonicDecreasing", &isMonotonicDecreasingFn, 1, 1, Kind::Scalar},
    {"nullIf", &nullIfFn, 2, 2, Kind::Scalar},
    {"coalesce", &coalesceFn, 2, 64, Kind::Scalar},
    {"dropna", &dropnaFn, 1, 1, Kind::Scalar},
    {"isNanInf", &isNanInfFn, 1, 2, Kind::Scalar},
    {"nanInfFill", &nanInfFillFn, 2, 2, Kind::Scalar},
    {"countNanInf", &countNanInfFn, 1, 1, Kind::Aggregate},
    {"removeHead!", &removeHeadFn, 2, 2, Kind::Scalar},
    {"removeTail!", &removeTailFn, 2, 2, Kind::Scalar},
    {"pop!", &popFn, 1, 1, Kind::Scalar},
    {"clear!", &clearFn, 1, 1, Kind::Scalar},
    {"stretch", &stretchFn, 2, 2, Kind::Scalar},
    {"lowerBound", &lowerBoundFn, 2, 2, Kind::Scalar},
    {"binsrch", &binsrchFn, 2, 2, Kind::Scalar},
    {"rowNo", &rowNoFn, 1, 1, Kind::Scalar},
    {"valueChanged", &valueChangedFn, 1, 1, Kind::Scalar},
    {"array", &arrayFn, 1, 4, Kind::Scalar},
    {"bigarray", &arrayFn, 1, 4, Kind::Scalar},
    {"copy", &copyFn, 1, 1, Kind::Scalar},
    {"enlist", &enlistFn, 1, 1, Kind::Scalar},
    {"subarray", &subarrayFn, 2, 2, Kind::Scalar},
}};

}  // namespace qrn::builtin
