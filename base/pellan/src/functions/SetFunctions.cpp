// Vector utilities: set operations on vectors, order and duplicate tests,
// null replacement and removal, in-place trimming.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "AnyVector.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "Matrix.h"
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
    // A set gives its keys and a scalar a one-element vector of its own type; a vector is returned
    // as it is, not copied.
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
    // all holds x's elements followed by y's; nx is x's count, so a position below nx came from x.
    ConstantSP all;
    INDEX nx;
    // group[i] is the group number of position i; first[g] is the position of group g's first
    // member in all.
    std::vector<INDEX> group, first;
};

Joint joint(const ConstantSP& a, const ConstantSP& b, const char* fn) {
    ConstantSP x = elements(a, fn), y = elements(b, fn);
    Joint j;
    j.nx = x->size();
    // all takes x's type and extra parameter with room for both; appending y fails when its
    // element type does not fit, which becomes the one-type error.
    VectorSP all = Util::createVector(x->getType(), 0, x->size() + y->size(), true, x->getExtraParam());
    if (all.isNull() || !all->append(x) || !all->append(y)) fail(fn, "The operands must have one element type");
    j.all = all;
    groupNumbers(all, j.group, j.first);
    return j;
}

// Set operations answer distinct elements in order of first appearance.
ConstantSP unionFn(Call& c) {
    Joint j = joint(c[0], c[1], c.name);
    return gatherPositions(j.all, j.first);
}

template <bool KEEP_COMMON>
ConstantSP commonOrOnlyLeft(Call& c) {
    // Groups seen in y are those of positions at or past nx; a group is kept when its first member
    // is in x and its in-y flag equals KEEP_COMMON. For x=[1,2,2], y=[2,3], first is [0,1,4];
    // intersection keeps [2], difference keeps [1].
    Joint j = joint(c[0], c[1], c.name);
    std::vector<char> inRight(j.first.size(), 0);
    for (INDEX i = j.nx; i < static_cast<INDEX>(j.group.size()); ++i) inRight[j.group[i]] = 1;
    std::vector<INDEX> keep;
    for (INDEX g = 0; g < static_cast<INDEX>(j.first.size()); ++g)
        if (j.first[g] < j.nx && inRight[g] == KEEP_COMMON) keep.push_back(j.first[g]);
    return gatherPositions(j.all, keep);
}
ConstantSP intersectionFn(Call& c) { return commonOrOnlyLeft<true>(c); }
ConstantSP differenceFn(Call& c) { return commonOrOnlyLeft<false>(c); }

ConstantSP symmetricDifferenceFn(Call& c) {
    Joint j = joint(c[0], c[1], c.name);
    std::vector<char> left(j.first.size(), 0), right(j.first.size(), 0);
    // Each group is flagged for the side or sides it appears on; groups on exactly one side are
    // kept, those only in y following those of x.
    for (INDEX i = 0; i < static_cast<INDEX>(j.group.size()); ++i) (i < j.nx ? left : right)[j.group[i]] = 1;
    std::vector<INDEX> keep;
    for (INDEX g = 0; g < static_cast<INDEX>(j.first.size()); ++g)
        if (left[g] != right[g]) keep.push_back(j.first[g]);
    return gatherPositions(j.all, keep);
}

// Pairs are accepted as well as vectors; anything else, or null, fails.
const ConstantSP& vectorArg(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    return x;
}

// isDuplicated(x, [keep=FIRST(0)]): true for every repeat after the first
// (keep 1: before the last; keep 2: every element of a repeated value).
ConstantSP isDuplicatedFn(Call& c) {
    const ConstantSP& x = vectorArg(c[0], c.name);
    // keep defaults to 0; any value other than 0 or 1 acts like 2.
    int keep = c.size() > 1 ? static_cast<int>(requireInteger(c[1], c.name, "keep")) : 0;
    std::vector<INDEX> group, first;
    INDEX g = groupNumbers(x, group, first);
    INDEX n = x->size();
    std::vector<INDEX> count(g, 0), last(g, -1);
    // count and last per group are gathered in one pass before any answer is written.
    for (INDEX i = 0; i < n; ++i) ++count[group[i]], last[group[i]] = i;
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) {
        INDEX k = group[i];
        // For [5,7,5,5]: keep 0 gives [F,F,T,T], keep 1 gives [T,F,T,F], keep 2 gives [T,F,T,T].
        out[i] = keep == 0 ? first[k] != i : keep == 1 ? last[k] != i : count[k] > 1;
    }
    return r;
}

// Order tests: nulls count as the least value.
int orderOf(const ConstantSP& x) {
    // Bit 1 means never decreasing, bit 2 never increasing; vectors of zero or one element, or of
    // equal elements, answer 3.
    auto* v = static_cast<Vector*>(x.get());
    bool up = true, down = true;
    for (INDEX i = 1; i < x->size(); ++i) {
        int c = v->compare(i - 1, i);
        if (c > 0) up = false;
        if (c < 0) down = false;
    }
    return (up ? 1 : 0) | (down ? 2 : 0);
}
ConstantSP isSortedFn(Call& c) {
    // Without a second argument the test is ascending.
    bool asc = c.size() < 2 || c[1]->getBool();
    return boolScalar(orderOf(vectorArg(c[0], c.name)) & (asc ? 1 : 2));
}
ConstantSP isMonotonicIncreasingFn(Call& c) { return boolScalar(orderOf(vectorArg(c[0], c.name)) & 1); }
ConstantSP isMonotonicDecreasingFn(Call& c) { return boolScalar(orderOf(vectorArg(c[0], c.name)) & 2); }
// True when either bit is set, so constant vectors count as monotonic.
ConstantSP isMonotonicFn(Call& c) { return boolScalar(orderOf(vectorArg(c[0], c.name)) != 0); }

// nullIf(x, y): null where x equals y.
ConstantSP nullIfFn(Call& c) {
    // equal gives a scalar or one flag per element; a scalar flag applies to every position below.
    ConstantSP eq = OperatorImp::equal(c.heap, c[0], c[1]);
    if (c[0]->isScalar()) {
        if (!eq->getBool()) return c[0];
        // When no typed null can be made for x's type, the generic null is answered instead.
        ConstantSP n = Util::createNullConstant(c[0]->getType(), c[0]->getExtraParam());
        return n.isNull() ? Expression::null_ : n;
    }
    // getValue works on a copy, so x itself is left unchanged.
    ConstantSP r = c[0]->getValue();
    for (INDEX i = 0; i < r->size(); ++i)
        if (eq->getBool(eq->isScalar() ? 0 : i)) r->setNull(i);
    r->setNullFlag(true);
    return r;
}

// coalesce(x1, x2, ...): element-wise the first non-null.
ConstantSP coalesceFn(Call& c) {
    const Args& a = c.args;
    // n stays -1 until a non-scalar is seen; every non-scalar must have the same length.
    INDEX n = -1;
    for (const ConstantSP& x : a) {
        if (x->isScalar()) continue;
        if (!(x->isVector() || x->isPair() || x->isMatrix()) || (n >= 0 && x->size() != n))
            c.fail("The arguments must be scalars or vectors of one length");
        n = x->size();
    }
    // All scalars: the first non-null, or the last argument, which is then null.
    if (n < 0) {
        for (const ConstantSP& x : a)
            if (!x->isNull()) return x;
        return a.back();
    }
    // The first non-scalar argument supplies the result's type and form; coalesce(1, [NULL,2])
    // copies [NULL,2] and fills position 0 from the scalar, giving [1,2].
    const ConstantSP* base = &a[0];
    for (const ConstantSP& x : a)
        if (!x->isScalar()) { base = &x; break; }
    ConstantSP r = (*base)->getValue();
    // elements by flat position: a matrix's set(i) and get(i) are whole columns
    ConstantSP flat = r->isMatrix() ? ConstantSP(static_cast<Matrix*>(r.get())->getData()) : r;
    for (INDEX i = 0; i < n; ++i) {
        if (!flat->isNull(i)) continue;
        for (const ConstantSP& x : a) {
            // Scalars apply at every position; later arguments are tried only while earlier ones
            // are null there.
            if (x->isScalar() ? x->isNull() : x->isNull(i)) continue;
            flat->set(i, elementAt(x, i));
            break;
        }
    }
    return r;
}

// dropna(x): the elements that are not null.
ConstantSP dropnaFn(Call& c) {
    // Positions are collected in order, so the kept elements keep their order.
    const ConstantSP& x = vectorArg(c[0], c.name);
    std::vector<INDEX> keep;
    for (INDEX i = 0; i < x->size(); ++i)
        if (!x->isNull(i)) keep.push_back(i);
    return gatherPositions(x, keep);
}

// isNanInf(x, [includeNull=false]) and nanInfFill(x, y)
bool nanInf(double v) { return !isNullDouble(v) && !std::isfinite(v); }
// Null is tested before finiteness so the null marker is never counted as NaN or infinite;
// includeNull adds nulls explicitly.
ConstantSP isNanInfFn(Call& c) {
    requireNumeric(c[0], c.name);
    bool withNull = c.size() > 1 && c[1]->getBool();
    Doubles d(c[0], c.name);
    if (c[0]->isScalar()) return boolScalar(nanInf(d[0]) || (withNull && isNullDouble(d[0])));
    VectorSP r = Util::createVector(DT_BOOL, d.size());
    char* out = static_cast<char*>(r->getDataArray());
    for (INDEX i = 0; i < d.size(); ++i) out[i] = nanInf(d[i]) || (withNull && isNullDouble(d[i]));
    return r;
}
ConstantSP nanInfFillFn(Call& c) {
    requireNumeric(c[0], c.name);
    double fill = c[1]->getDouble();
    Doubles d(c[0], c.name);
    // A finite or null scalar is answered unchanged, keeping its original type.
    if (c[0]->isScalar()) return nanInf(d[0]) ? doubleScalar(fill) : c[0];
    double* out;
    VectorSP r = newDoubles(d.size(), out);
    for (INDEX i = 0; i < d.size(); ++i) out[i] = nanInf(d[i]) ? fill : d[i];
    markDoubleNulls(r, out, d.size());
    return r;
}
ConstantSP countNanInfFn(Call& c) {
    requireNumeric(c[0], c.name);
    Doubles d(c[0], c.name);
    int count = 0;
    // Works on scalars and vectors alike, counting a scalar as one element.
    for (INDEX i = 0; i < d.size(); ++i) count += nanInf(d[i]);
    return intScalar(count);
}

// removeHead!(x, n) / removeTail!(x, n)
ConstantSP removeEnd(Call& c, bool head) {
    // n is capped at the size. For the head, the kept tail is copied to the front and then k
    // elements are dropped from the end: [a,b,c,d,e] with n 2 becomes [c,d,e,d,e], then [c,d,e].
    const ConstantSP& x = vectorArg(c[0], c.name);
    long long n = requireInteger(c[1], c.name, "The count");
    if (n < 0) c.fail("The count must not be negative");
    auto* v = static_cast<Vector*>(x.get());
    INDEX size = x->size(), k = static_cast<INDEX>(std::min<long long>(n, size));
    if (head && k > 0) {
        ConstantSP rest = v->getSubVector(k, static_cast<int>(size - k));
        if (size - k > 0) v->fill(0, static_cast<int>(size - k), rest);
    }
    v->remove(k);
    // x itself is answered, changed in place.
    return x;
}
ConstantSP removeHeadFn(Call& c) { return removeEnd(c, true); }
ConstantSP removeTailFn(Call& c) { return removeEnd(c, false); }

// pop!(x): removes and answers the last element.
ConstantSP popFn(Call& c) {
    // The last element is read before removal, so it is still available to answer.
    const ConstantSP& x = vectorArg(c[0], c.name);
    if (x->size() == 0) c.fail("The vector is empty");
    ConstantSP last = x->get(x->size() - 1);
    static_cast<Vector*>(x.get())->remove(1);
    return last;
}

ConstantSP clearFn(Call& c) {
    // Vectors are emptied directly; dictionaries and sets remove each key from a key list taken
    // before any removal; tables remove through the table, failing with its error text.
    const ConstantSP& x = c[0];
    if (x->isVector()) static_cast<Vector*>(x.get())->clear();
    else if (x->isDictionary() || x->isSet() || x->isTable()) {
        ConstantSP keys = x->isTable() ? ConstantSP() : x->keys();
        if (x->isTable()) {
            std::string err;
            if (!static_cast<Table*>(x.get())->remove(ConstantSP(), err)) c.fail(err);
        } else {
            for (INDEX i = 0; i < keys->size(); ++i) {
                if (x->isSet()) static_cast<Set*>(x.get())->remove(keys->get(i));
                else static_cast<Dictionary*>(x.get())->remove(keys->get(i));
            }
        }
    } else {
        c.fail("Expect a vector, set, dictionary or table");
    }
    return x;
}

// stretch(x, n): x spread evenly over n elements.
ConstantSP stretchFn(Call& c) {
    // Position i maps to i*size/n: size 3 stretched to 7 gives positions 0,0,0,1,1,2,2; an empty x
    // gives -1 at every position.
    const ConstantSP& x = vectorArg(c[0], c.name);
    long long n = requireInteger(c[1], c.name, "The length");
    if (n < 0) c.fail("The length must not be negative");
    INDEX size = x->size();
    std::vector<INDEX> idx(n);
    for (long long i = 0; i < n; ++i) idx[i] = size == 0 ? -1 : static_cast<INDEX>(i * size / n);
    return gatherPositions(x, idx);
}

// lowerBound(sortedX, y): the first position in x not below each y.
ConstantSP lowerBoundFn(Call& c) {
    // Binary search per target over x, which must be ascending: x=[1,3,3,5] gives 1 for 3, and 4
    // (the size) for 6.
    const ConstantSP& x = vectorArg(c[0], c.name);
    const ConstantSP& y = c[1];
    INDEX n = x->size(), m = lengthOf(y);
    std::vector<INDEX> out(m);
    for (INDEX j = 0; j < m; ++j) {
        ConstantSP target = elementAt(y, j);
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
ConstantSP binsrchFn(Call& c) {
    ConstantSP pos = lowerBoundFn(c);
    const ConstantSP& x = c[0];
    const ConstantSP& y = c[1];
    INDEX m = lengthOf(y);
    std::vector<INDEX> out(m);
    for (INDEX j = 0; j < m; ++j) {
        // Reuses lowerBound's position and checks for an exact match: for x=[1,3,3,5], 3 gives 1
        // and 4 gives -1, because position 3 holds 5.
        INDEX p = pos->isScalar() ? pos->getInt() : pos->getInt(j);
        ConstantSP target = elementAt(y, j);
        out[j] = p < x->size() && x->compare(p, target) == 0 ? p : -1;
    }
    return y->isScalar() ? intScalar(out[0]) : positionVector(out);
}

// A scalar counts as one row; other values give one number per row.
ConstantSP rowNoFn(Call& c) { return Util::createIndexVector(0, c[0]->isScalar() ? 1 : c[0]->rows()); }

// valueChanged(x): true where an element differs from the one before (false first).
ConstantSP valueChangedFn(Call& c) {
    const ConstantSP& x = vectorArg(c[0], c.name);
    auto* v = static_cast<Vector*>(x.get());
    VectorSP r = Util::createVector(DT_BOOL, x->size());
    char* out = static_cast<char*>(r->getDataArray());
    // The first element is always false; nulls compare as values, so a change to or from null
    // counts.
    for (INDEX i = 0; i < x->size(); ++i) out[i] = i > 0 && v->compare(i - 1, i) != 0;
    return r;
}

// array(type, [size], [capacity], [default]): a vector of nulls or of the default.
ConstantSP arrayFn(Call& c) {
    // The type is a name or a numeric code; capacity defaults to size, is raised to size when
    // smaller, and fails above INT_MAX.
    int type = c[0]->getType() == DT_STRING ? Util::getDataType(c[0]->getString()) : c[0]->getInt();
    long long size = c.size() > 1 ? requireCount(c[1], c.name, "size") : 0;
    long long cap = c.size() > 2 ? requireInteger(c[2], c.name, "capacity") : size;
    if (cap > INT_MAX) c.fail("capacity of array exceeds the longest vector (2147483647 elements)");
    if (cap < size) cap = size;
    VectorSP v = c.size() > 3 ? Util::createVector(static_cast<DATA_TYPE>(type), static_cast<INDEX>(size), static_cast<INDEX>(cap))
                              : Util::createNullVector(static_cast<DATA_TYPE>(type), static_cast<INDEX>(size));
    // Creating an empty vector of the type tells an unsupported type apart from an allocation
    // failure.
    if (v.isNull()) {
        if (Util::createVector(static_cast<DATA_TYPE>(type), 0).isNull()) c.fail("Unsupported element type");
        throw MemoryException();
    }
    if (c.size() > 3 && size > 0) v->fill(0, static_cast<int>(size), c[3]);
    return v;
}

// getValue gives the copy, so later in-place changes to it leave X alone.
ConstantSP copyFn(Call& c) { return c[0]->getValue(); }
// A scalar becomes a one-element vector of its type; any other value becomes the single element of
// a generic vector.
ConstantSP enlistFn(Call& c) {
    if (c[0]->isScalar()) return elements(c[0], c.name);
    return new AnyVector(std::vector<ConstantSP>{c[0]}, false);
}

// subarray(x, start:end): the elements in [start, end).
ConstantSP subarrayFn(Call& c) {
    const ConstantSP& x = vectorArg(c[0], c.name);
    if (!c[1]->isPair()) c.fail("The range must be a pair start:end");
    INDEX n = x->size();
    // A null start means 0 and a null end means the size; start is clamped to [0, n] and end to
    // [start, n], so for n=5, 2:10 gives 3 elements and 4:1 gives none.
    INDEX s = c[1]->isNull(0) ? 0 : std::clamp<INDEX>(c[1]->getInt(0), 0, n);
    INDEX e = c[1]->isNull(1) ? n : std::clamp<INDEX>(c[1]->getInt(1), s, n);
    return static_cast<Vector*>(x.get())->getSubVector(s, static_cast<int>(e - s));
}

}  // namespace

// bigarray shares arrayFn, so it behaves exactly as array.
const Family setFunctions{{
    fn<"union", &unionFn>(2, 2, Kind::Scalar, "union(X, Y)",
        "The distinct elements of X and Y, in order of first appearance."),
    fn<"intersection", &intersectionFn>(2, 2, Kind::Scalar, "intersection(X, Y)",
        "The distinct elements in both X and Y."),
    fn<"difference", &differenceFn>(2, 2, Kind::Scalar, "difference(X, Y)",
        "The distinct elements of X that are not in Y."),
    fn<"symmetricDifference", &symmetricDifferenceFn>(2, 2, Kind::Scalar, "symmetricDifference(X, Y)",
        "The distinct elements in exactly one of X and Y."),
    fn<"isDuplicated", &isDuplicatedFn>(1, 2, Kind::Scalar, "isDuplicated(X, [keep])",
        "Whether each element repeats an earlier one (keep 1: a later one; keep 2: any other element of it)."),
    fn<"isSorted", &isSortedFn>(1, 2, Kind::Scalar, "isSorted(X, [ascending])",
        "Whether X is sorted, ascending by default."),
    fn<"isMonotonic", &isMonotonicFn>(1, 1, Kind::Scalar, "isMonotonic(X)",
        "Whether X never decreases or never increases."),
    fn<"isMonotonicIncreasing", &isMonotonicIncreasingFn>(1, 1, Kind::Scalar, "isMonotonicIncreasing(X)",
        "Whether X never decreases."),
    fn<"isMonotonicDecreasing", &isMonotonicDecreasingFn>(1, 1, Kind::Scalar, "isMonotonicDecreasing(X)",
        "Whether X never increases."),
    fn<"nullIf", &nullIfFn>(2, 2, Kind::Scalar, "nullIf(X, Y)",
        "X with null where it equals Y."),
    fn<"coalesce", &coalesceFn>(2, 64, Kind::Scalar, "coalesce(X1, X2, ...)",
        "Element by element, the first non-null of the arguments."),
    fn<"dropna", &dropnaFn>(1, 1, Kind::Scalar, "dropna(X)",
        "The elements of X that are not null."),
    fn<"isNanInf", &isNanInfFn>(1, 2, Kind::Scalar, "isNanInf(X, [includeNull])",
        "Whether each element of X is NaN or infinite (or null, with includeNull)."),
    fn<"nanInfFill", &nanInfFillFn>(2, 2, Kind::Scalar, "nanInfFill(X, Y)",
        "X with NaN and infinite values replaced by Y."),
    fn<"countNanInf", &countNanInfFn>(1, 1, Kind::Aggregate, "countNanInf(X)",
        "The count of NaN and infinite values of X."),
    fn<"removeHead!", &removeHeadFn>(2, 2, Kind::Scalar, "removeHead!(X, n)",
        "Removes the first n elements of X in place."),
    fn<"removeTail!", &removeTailFn>(2, 2, Kind::Scalar, "removeTail!(X, n)",
        "Removes the last n elements of X in place."),
    fn<"pop!", &popFn>(1, 1, Kind::Scalar, "pop!(X)",
        "Removes and answers the last element of X."),
    fn<"clear!", &clearFn>(1, 1, Kind::Scalar, "clear!(X)",
        "Removes every element of X in place."),
    fn<"stretch", &stretchFn>(2, 2, Kind::Scalar, "stretch(X, n)",
        "X spread evenly over n elements."),
    fn<"lowerBound", &lowerBoundFn>(2, 2, Kind::Scalar, "lowerBound(X, Y)",
        "For each Y, the first position in the sorted X not below it."),
    fn<"binsrch", &binsrchFn>(2, 2, Kind::Scalar, "binsrch(X, Y)",
        "For each Y, its position in the sorted X, or -1."),
    fn<"rowNo", &rowNoFn>(1, 1, Kind::Scalar, "rowNo(X)",
        "0, 1, ..., one per row of X."),
    fn<"valueChanged", &valueChangedFn>(1, 1, Kind::Scalar, "valueChanged(X)",
        "Whether each element differs from the one before (false first)."),
    fn<"array", &arrayFn>(1, 4, Kind::Scalar, "array(dataType, [size], [capacity], [defaultValue])",
        "A vector of the data type: size nulls (or defaultValue), room for capacity."),
    fn<"bigarray", &arrayFn>(1, 4, Kind::Scalar, "bigarray(dataType, [size], [capacity], [defaultValue])",
        "A vector of the data type: size nulls (or defaultValue), room for capacity (as array)."),
    fn<"copy", &copyFn>(1, 1, Kind::Scalar, "copy(X)",
        "A copy of X."),
    fn<"enlist", &enlistFn>(1, 1, Kind::Scalar, "enlist(X)",
        "X wrapped in a one-element vector."),
    fn<"subarray", &subarrayFn>(2, 2, Kind::Scalar, "subarray(X, range)",
        "The elements of X in [start, end)."),
}};

}  // namespace qrn::builtin
