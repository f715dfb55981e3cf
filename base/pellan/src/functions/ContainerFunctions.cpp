// Container and element functions: sets, key removal, dropping and
// replacing, row inserts, cross and full joins, shapes, durations, bit
// shifts, inverse hyperbolics, and more higher-order forms.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "AnyVector.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "DoubleMap.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "Set.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "ValueText.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// set(x): a set of the elements of a vector.
ConstantSP setFn(Call& c) {
    // The set is sized to the element count of x. A null set and a refused append both end the
    // call with the same error.
    const ConstantSP& x = c[0];
    ObjectPtr<Set> s = Util::createSet(x->getType(), nullptr, static_cast<int>(lengthOf(x)), x->getExtraParam());
    if (s.isNull() || !s->append(x)) c.fail("Unsupported element type");
    return s;
}

// erase!(container, keys): removes keys from a set or a dictionary.
ConstantSP eraseFn(Call& c) {
    const ConstantSP& x = c[0];
    const ConstantSP& k = c[1];
    if (x->isSet()) {
        // A set gets k whole, whether it is a scalar or a vector of keys.
        static_cast<Set*>(x.get())->remove(k);
    } else if (x->isDictionary()) {
        auto* d = static_cast<Dictionary*>(x.get());
        // A dictionary takes a scalar key directly; otherwise each element of k is removed in
        // turn.
        if (k->isScalar()) d->remove(k);
        else
            for (INDEX i = 0; i < k->size(); ++i) d->remove(k->get(i));
    } else {
        c.fail("Expect a set or a dictionary");
    }
    // The container that was changed in place is answered, so calls can be chained on it.
    return x;
}

// drop(x, n): without the first n elements (rows), or the last -n.
ConstantSP dropFn(Call& c) {
    const ConstantSP& x = c[0];
    long long n = requireInteger(c[1], c.name, "The count");
    // a null count is the smallest LONG, whose negation overflows
    if (c[1]->isNull()) c.fail("The count of drop must not be null");
    // Tables are measured in rows and vectors in elements. Anything else gets -1, which the next
    // line turns into an error.
    INDEX size = x->isTable() ? x->rows() : (x->isVector() ? x->size() : -1);
    if (size < 0) c.fail("Expect a vector or a table");
    // k is |n| clamped to the size, so asking for more than there is leaves nothing. With 5
    // elements: n=-2 gives k=2, and n=7 gives k=5.
    INDEX k = static_cast<INDEX>(std::min<long long>(n < 0 ? -n : n, size));
    std::vector<INDEX> keep;
    // For n >= 0 the kept range is [k, size); for n < 0 it is [0, size-k). With size 5 and n=2
    // this keeps 2,3,4; with n=-2 it keeps 0,1,2.
    for (INDEX i = n >= 0 ? k : 0; i < (n >= 0 ? size : size - k); ++i) keep.push_back(i);
    // Tables are cut by indexing rows with a position vector. Vectors are gathered at the kept
    // positions.
    if (x->isTable()) return OperatorImp::at(x, positionVector(keep));
    return gatherPositions(x, keep);
}

// replaceColumn!(t, name, column)
ConstantSP replaceColumnFn(Call& c) {
    if (!c[0]->isTable()) c.fail("Expect a table");
    auto* t = static_cast<Table*>(c[0].get());
    std::string name = requireText(c[1], c.name, "The column name");
    // The name looked up and the column replaced in one step: another thread may change the columns.
    LockGuard<Mutex> layout(tableLock(t));
    int col = t->getColumnIndex(name);
    if (col < 0) throw RuntimeException(named(c.name, "the table has no column " + name));
    // The new column must be a vector of exactly the table's row count. This is checked under the
    // same lock as the lookup.
    if (!c[2]->isVector() || c[2]->size() != t->rows()) c.fail("The column must have the table's rows");
    if (!t->replaceColumn(col, c[2]->getValue())) c.fail("The table refused the column");
    // The table itself is answered after the in-place change.
    return c[0];
}

// tableInsert(t, table) or tableInsert(t, col1, col2, ...): the rows inserted.
ConstantSP tableInsertFn(Call& c) {
    if (!c[0]->isTable()) c.fail("Expect a table");
    std::vector<ConstantSP> values(c.args.begin() + 1, c.args.end());
    // A single dictionary or tuple (ANY vector) argument is spread into its elements. So
    // tableInsert(t, (a, b)) is treated like tableInsert(t, a, b).
    if (values.size() == 1 && (values[0]->isDictionary() || (values[0]->isVector() && values[0]->getType() == DT_ANY))) {
        ConstantSP v = values[0];
        values.clear();
        for (INDEX i = 0; i < v->size(); ++i) values.push_back(v->get(i));
    }
    // The answer is made before the rows go in: no allocation may fail once they are in.
    ConstantSP answer = intScalar(0);
    int inserted = 0;
    std::string err;
    // append reports the rows taken through inserted and a reason through err. A failure is raised
    // with the function's name attached.
    if (!static_cast<Table*>(c[0].get())->append(c.heap, values, inserted, err)) throw RuntimeException(named(c.name, err));
    // Only the prepared scalar is updated here, so nothing is allocated after the rows are in.
    answer->setInt(inserted);
    return answer;
}

// cj(left, right): every left row with every right row.
ConstantSP cjFn(Call& c) {
    if (!c[0]->isTable() || !c[1]->isTable()) c.fail("Expect two tables");
    auto* l = static_cast<Table*>(c[0].get());
    auto* r = static_cast<Table*>(c[1].get());
    INDEX nl = l->rows(), nr = r->rows();
    std::vector<INDEX> li, ri;
    // The pair lists hold nl*nr entries in left-major order. With nl=2 and nr=3, li is 0,0,0,1,1,1
    // and ri is 0,1,2,0,1,2.
    for (INDEX i = 0; i < nl; ++i)
        for (INDEX j = 0; j < nr; ++j) li.push_back(i), ri.push_back(j);
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int j = 0; j < l->columns(); ++j) names.push_back(l->getColumnName(j)), cols.push_back(gatherPositions(l->getColumn(j), li));
    for (int j = 0; j < r->columns(); ++j) {
        std::string name = r->getColumnName(j);
        // A right column whose name is already taken gets a "right_" prefix. If both tables have
        // id, the result has id and right_id.
        if (std::find(names.begin(), names.end(), name) != names.end()) name = "right_" + name;
        names.push_back(name);
        cols.push_back(gatherPositions(r->getColumn(j), ri));
    }
    return Util::createTable(names, cols);
}

// shape(x): rows:columns.
ConstantSP shapeFn(Call& c) {
    const ConstantSP& x = c[0];
    // A scalar counts as 1:1. A vector has its rows and one column; only tables and matrices
    // report their own column count.
    INDEX rows = x->isScalar() ? 1 : x->rows();
    INDEX cols = x->isTable() || x->isMatrix() ? x->columns() : 1;
    // Both counts are narrowed to int before they become the pair.
    return Util::createPair(new Int(static_cast<int>(rows)), new Int(static_cast<int>(cols)));
}

// duration("5d")
ConstantSP durationFn(Call& c) {
    std::string text = requireText(c[0], c.name, "The duration");
    DURATION unit;
    int length;
    // parseDuration fills the unit and the length together. A false answer means the text is
    // rejected as a whole.
    if (!Util::parseDuration(text, unit, length)) c.fail("Invalid duration " + text);
    return new Duration(unit, length);
}

// ---- element-wise extras ----

ConstantSP asinhFn(Call& c) { return mapDoubles(c[0], c.name, [](double x) { return std::asinh(x); }); }
// std::acosh needs x >= 1 and std::atanh needs |x| < 1. Outside those ranges the standard library
// gives NaN, and that goes to mapDoubles as is.
ConstantSP acoshFn(Call& c) { return mapDoubles(c[0], c.name, [](double x) { return std::acosh(x); }); }
ConstantSP atanhFn(Call& c) { return mapDoubles(c[0], c.name, [](double x) { return std::atanh(x); }); }

ConstantSP signbitFn(Call& c) {
    requireNumeric(c[0], c.name);
    Doubles d(c[0], c.name);
    // A null scalar gives a null bool rather than false. -0.0 gives true, because only the sign
    // bit is read.
    if (c[0]->isScalar()) return c[0]->isNull() ? ConstantSP(new Bool(BOOL_NULL)) : boolScalar(std::signbit(d[0]));
    VectorSP r = Util::createVector(DT_BOOL, d.size());
    // Nulls are found in the double form of each element and are kept as null bools.
    for (INDEX i = 0; i < d.size(); ++i) r->setBool(i, isNullDouble(d[i]) ? BOOL_NULL : std::signbit(d[i]));
    return r;
}

// lshift(x, bits) / rshift(x, bits) on integers; arithmetic right shift.
template <bool LEFT>
ConstantSP shiftFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x->getCategory() != INTEGRAL) c.fail("The value must be integral");
    long long bits = requireInteger(c[1], c.name, "bits");
    // bits is limited to 0..63, so shifting a 64-bit long stays defined.
    if (bits < 0 || bits > 63) c.fail("bits must be 0 to 63");
    auto one = [bits](long long v) {
        // A left shift goes through unsigned, so bits pushed past the sign do not overflow a
        // signed value. A right shift uses v >> bits on the signed long, so -8 with bits 1 gives
        // -4. LONG_NULL passes through unchanged.
        return v == LONG_NULL ? LONG_NULL : LEFT ? static_cast<long long>(static_cast<unsigned long long>(v) << bits) : v >> bits;
    };
    if (x->isScalar()) {
        ConstantSP r = new Long(x->isNull() ? LONG_NULL : one(x->getLong()));
        // The work is done as LONG and then cast back to x's own integral type. The type code is
        // passed to the cast as an Int.
        return x->getType() == DT_LONG ? r : OperatorImp::cast(r, new Int(x->getType()));
    }
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_LONG, n);
    long long* out = static_cast<long long*>(r->getDataArray());
    for (INDEX i = 0; i < n; ++i) out[i] = x->isNull(i) ? LONG_NULL : one(x->getLong(i));
    // The flag is set unconditionally, because any element may have come out null.
    r->setNullFlag(true);
    return x->getType() == DT_LONG ? ConstantSP(r) : OperatorImp::cast(r, new Int(x->getType()));
}

// xor(a, b): logical exclusive or; null in gives null out.
ConstantSP xorFn(Call& c) {
    // (a != 0) != (b != 0) is true exactly when one side is nonzero. For example, 3 and 0 give
    // true, and 2 and 5 give false.
    ConstantSP x = OperatorImp::ne(c.heap, OperatorImp::ne(c.heap, c[0], new Int(0)), OperatorImp::ne(c.heap, c[1], new Int(0)));
    // nulls marks each position where either side equals the null of its own type.
    ConstantSP nulls = OperatorImp::logicalOr(c.heap, OperatorImp::equal(c.heap, c[0], Util::createNullConstant(c[0]->getType())),
                                              OperatorImp::equal(c.heap, c[1], Util::createNullConstant(c[1]->getType())));
    if (x->isScalar()) return nulls->getBool() ? ConstantSP(new Bool(BOOL_NULL)) : x;
    for (INDEX i = 0; i < x->size(); ++i)
        if (nulls->getBool(nulls->isScalar() ? 0 : i)) x->setBool(i, BOOL_NULL);
    x->setNullFlag(true);
    return x;
}

// between(x, low:high): low <= x <= high.
ConstantSP betweenFn(Call& c) {
    if (!c[1]->isPair()) c.fail("The range must be a pair low:high");
    ConstantSP lo = c[1]->get(0), hi = c[1]->get(1);
    // Both bounds are inclusive, because ge and le are combined with a logical and.
    return OperatorImp::logicalAnd(c.heap, OperatorImp::ge(c.heap, c[0], lo), OperatorImp::le(c.heap, c[0], hi));
}

// ---- higher-order extras ----

const ConstantSP& function(const ConstantSP& f, const char* fn) {
    // A null pointer and any value that is not a function definition are both rejected before a
    // cast is attempted.
    if (f.isNull() || f->getType() != DT_FUNCTIONDEF) fail(fn, "The first argument must be a function");
    return f;
}

ConstantSP collect(std::vector<ConstantSP>& results) {
    // Results become a typed vector only if every one is a scalar of the same type, other than
    // void, ANY or function. For example, three INT results give an INT vector, while an INT and a
    // DOUBLE give a tuple.
    bool uniform = !results.empty();
    DATA_TYPE t = uniform ? results[0]->getType() : DT_VOID;
    for (const ConstantSP& r : results)
        if (!r->isScalar() || r->getType() != t || t == DT_VOID || t == DT_ANY || t == DT_FUNCTIONDEF) uniform = false;
    if (uniform) {
        INDEX n = static_cast<INDEX>(results.size());
        VectorSP v = Util::createVector(t, n, n, true, results[0]->getExtraParam());
        bool ok = !v.isNull();
        // If creating or filling the typed vector fails, the code falls back to a tuple; results
        // has not been moved yet.
        for (INDEX i = 0; ok && i < n; ++i) ok = v->set(i, results[i]);
        if (ok) {
            v->setNullFlag(true);
            return v;
        }
    }
    return new AnyVector(std::move(results), false);
}

// eachPre(f, x, [pre]): f(x[i], x[i-1]), the element before the first being pre (or null).
// eachPost(f, x, [post]): f(x[i], x[i+1]), the element after the last being post (or null).
template <bool PRE>
ConstantSP eachNeighbour(Call& c) {
    const ConstantSP& f = function(c[0], c.name);
    const ConstantSP& x = c[1];
    if (!x->isVector()) c.fail("Expect a vector");
    INDEX n = x->size();
    // Without a third argument, the edge value is the null of x's type.
    ConstantSP edge = c.size() > 2 ? c[2] : Util::createNullConstant(x->getType(), x->getExtraParam());
    std::vector<ConstantSP> results;
    for (INDEX i = 0; i < n; ++i) {
        // j falls outside 0..n-1 only at the first element (eachPre) or the last (eachPost). Only
        // there is the edge value used.
        INDEX j = PRE ? i - 1 : i + 1;
        Args call{x->get(i), (j < 0 || j >= n) ? edge : x->get(j)};
        results.push_back(static_cast<FunctionDef*>(f.get())->call(c.heap, call));
    }
    return collect(results);
}

// moving(f, x, window, [minPeriods]): f over each window of x (null before minPeriods).
ConstantSP movingFn(Call& c) {
    const ConstantSP& f = function(c[0], c.name);
    const ConstantSP& x = c[1];
    if (!x->isVector()) c.fail("Expect a vector");
    long long w = requireInteger(c[2], c.name, "window");
    if (w <= 0) c.fail("window must be a positive integer");
    // minPeriods defaults to the window size, so by default the first window-1 outputs are null.
    long long mp = c.size() > 3 ? requireInteger(c[3], c.name, "minPeriods") : w;
    INDEX n = x->size();
    std::vector<ConstantSP> results;
    ConstantSP null = Util::createNullConstant(DT_DOUBLE);
    for (INDEX i = 0; i < n; ++i) {
        // With window 3 and no minPeriods, outputs 0 and 1 are null and output 2 is f(x[0..2]).
        if (i + 1 < mp) {
            results.push_back(null);
            continue;
        }
        // The window starts at max(0, i-w+1). When minPeriods is below the window, early windows
        // are shorter: w=3 with mp=1 gives f(x[0..0]) at i=0.
        INDEX s = static_cast<INDEX>(std::max<long long>(0, i - w + 1));
        Args call{static_cast<Vector*>(x.get())->getSubVector(s, static_cast<int>(i - s + 1))};
        ConstantSP r = static_cast<FunctionDef*>(f.get())->call(c.heap, call);
        results.push_back(r);
    }
    // leading nulls take the type of the results
    for (const ConstantSP& r : results) {
        // The leading nulls start as DOUBLE. They are retyped to the first non-null scalar
        // result's type so collect can still build one typed vector; otherwise INT results after
        // DOUBLE nulls would come back as a tuple.
        if (r->getType() != DT_DOUBLE && r->isScalar() && !r->isNull()) {
            for (INDEX i = 0; i < n && i + 1 < mp; ++i) results[i] = Util::createNullConstant(r->getType());
            break;
        }
    }
    return collect(results);
}

// unifiedCall(f, args): f called with the elements of a tuple.
ConstantSP unifiedCallFn(Call& c) {
    const ConstantSP& f = function(c[0], c.name);
    Args call;
    const ConstantSP& args = c[1];
    // A scalar becomes the only argument. Any other value is spread element by element.
    if (args->isScalar()) call.push_back(args);
    else
        for (INDEX i = 0; i < args->size(); ++i) call.push_back(args->get(i));
    return callFunction(c.heap, f, call);
}

// withNullFill(f, x, y, fill): f(x, y) with a null on one side only replaced by fill.
ConstantSP withNullFillFn(Call& c) {
    const ConstantSP& f = function(c[0], c.name);
    ConstantSP x = c[1]->getValue(), y = c[2]->getValue();
    const ConstantSP& fill = c[3];
    // n is only used when both sides are vectors, and then the two lengths are checked to be
    // equal.
    INDEX n = std::max(lengthOf(x), lengthOf(y));
    if (!x->isScalar() && !y->isScalar()) {
        if (x->size() != y->size()) c.fail("X and Y must have the same length");
        for (INDEX i = 0; i < n; ++i) {
            // Only a one-sided null is filled; positions where both are null stay null. A scalar
            // paired with a vector is passed through without any filling.
            bool xn = x->isNull(i), yn = y->isNull(i);
            if (xn && !yn) x->set(i, fill);
            else if (yn && !xn) y->set(i, fill);
        }
    } else if (x->isScalar() && y->isScalar()) {
        if (x->isNull() && !y->isNull()) x = fill;
        else if (y->isNull() && !x->isNull()) y = fill;
    }
    Args call{x, y};
    return static_cast<FunctionDef*>(f.get())->call(c.heap, call);
}

// tupleSum(tuple): the element-wise sum of the tuple's items.
ConstantSP tupleSumFn(Call& c) {
    const ConstantSP& t = c[0];
    if (!t->isVector() || t->getType() != DT_ANY || t->size() == 0) c.fail("Expect a non-empty tuple");
    ConstantSP acc = t->get(0);
    // Items are added left to right as ((t0+t1)+t2)..., and add decides how the shapes combine.
    for (INDEX i = 1; i < t->size(); ++i) acc = OperatorImp::add(c.heap, acc, t->get(i));
    return acc;
}

}  // namespace

const Family containerFunctions{{
    fn<"set", &setFn>(1, 1, Kind::Table, "set(X)",
        "A set of the elements of a vector."),
    fn<"erase!", &eraseFn>(2, 2, Kind::Table, "erase!(obj, keys)",
        "Removes keys from a set or a dictionary in place."),
    fn<"drop", &dropFn>(2, 2, Kind::Table, "drop(obj, count)",
        "X without its first `count` elements (rows), or its last -count."),
    fn<"replaceColumn!", &replaceColumnFn>(3, 3, Kind::Table, "replaceColumn!(table, colName, newCol)",
        "Replaces a column of a table in place."),
    fn<"tableInsert", &tableInsertFn>(2, 64, Kind::Table, "tableInsert(table, args, ...)",
        "Inserts a table, or columns, as rows of a table; answers the rows inserted."),
    fn<"cj", &cjFn>(2, 2, Kind::Table, "cj(leftTable, rightTable)",
        "Cross join: every left row with every right row."),
    fn<"shape", &shapeFn>(1, 1, Kind::Table, "shape(obj)",
        "rows:columns of X."),
    fn<"duration", &durationFn>(1, 1, Kind::Table, "duration(X)",
        "A DURATION from its text, such as \"5d\"."),
    fn<"asinh", &asinhFn>(1, 1, Kind::Table, "asinh(X)",
        "The inverse hyperbolic sine of X."),
    fn<"acosh", &acoshFn>(1, 1, Kind::Table, "acosh(X)",
        "The inverse hyperbolic cosine of X."),
    fn<"atanh", &atanhFn>(1, 1, Kind::Table, "atanh(X)",
        "The inverse hyperbolic tangent of X."),
    fn<"signbit", &signbitFn>(1, 1, Kind::Table, "signbit(X)",
        "Whether the sign bit of X is set."),
    fn<"lshift", &shiftFn<true>>(2, 2, Kind::Table, "lshift(X, bits)",
        "X shifted left by `bits`."),
    fn<"rshift", &shiftFn<false>>(2, 2, Kind::Table, "rshift(X, bits)",
        "X shifted right by `bits` (arithmetic shift)."),
    fn<"xor", &xorFn>(2, 2, Kind::Table, "xor(X, Y)",
        "Logical exclusive or of X and Y."),
    fn<"between", &betweenFn>(2, 2, Kind::Table, "between(X, range)",
        "Whether low <= X <= high for the range low:high."),
    fn<"eachPre", &eachNeighbour<true>>(2, 3, Kind::Table, "eachPre(func, X, [pre])",
        "func(X[i], X[i-1]) for each i, the element before the first being `pre` (or null)."),
    fn<"eachPost", &eachNeighbour<false>>(2, 3, Kind::Table, "eachPost(func, X, [post])",
        "func(X[i], X[i+1]) for each i, the element after the last being `post` (or null)."),
    fn<"moving", &movingFn>(3, 4, Kind::Table, "moving(func, X, window, [minPeriods])",
        "func over each window of the last `window` elements of X."),
    fn<"unifiedCall", &unifiedCallFn>(2, 2, Kind::Table, "unifiedCall(func, args)",
        "func called with the elements of a tuple as its arguments."),
    fn<"withNullFill", &withNullFillFn>(4, 4, Kind::Table, "withNullFill(func, X, Y, fillValue)",
        "func(X, Y) with a null on one side only replaced by fillValue."),
    fn<"tupleSum", &tupleSumFn>(1, 1, Kind::System, "tupleSum(X)",
        "The element-wise sum of the items of a tuple."),
}};

}  // namespace qrn::builtin
