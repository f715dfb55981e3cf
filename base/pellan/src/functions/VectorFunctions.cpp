// Vector functions: construction, reordering, selection, null handling,
// grouping, and the vector-shaped operators (at, in, pair, matrix, arrayVector).
#include <algorithm>
#include <numeric>

#include "AnyVector.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Accepts a vector or a pair and hands the same reference back, so callers can check and bind in
// one expression; a null handle, a scalar, a table or a dictionary fails with the calling
// function's name.
const ConstantSP& requireVector(const ConstantSP& x, const char* fn) {
    if (x.isNull() || !(x->isVector() || x->isPair())) fail(fn, "The argument must be a vector");
    return x;
}

// Reads optional argument i as a flag: a call with i or fewer arguments gets dflt, and a present
// argument must be a LOGICAL scalar or the call fails with `what` in the message.
bool boolArg(Call& c, size_t i, bool dflt, const char* what) {
    if (c.size() <= i) return dflt;
    if (!c[i]->isScalar() || c[i]->getCategory() != LOGICAL) c.fail(std::string(what) + " must be a boolean scalar");
    return c[i]->getBool() != 0;
}

// Builds the index vector 0 .. n - 1 from the count argument; a null result from the allocator is
// reported as a memory failure rather than a type error.
ConstantSP tilFn(Call& c) {
    long long n = requireCount(c[0], c.name, "The count");
    VectorSP v = Util::createIndexVector(0, static_cast<INDEX>(n));
    if (v.isNull()) throw MemoryException();
    return v;
}

// seq(start, end): start, start+1, ..., end.
ConstantSP seqFn(Call& c) {
    long long s = requireInteger(c[0], c.name, "start"), e = requireInteger(c[1], c.name, "end");
    if (c[0]->isNull() || c[1]->isNull()) c.fail("start and end of seq must not be null");
    if (e < s) return Util::createVector(DT_INT, 0);
    // e - s may overflow a signed LONG: compare as unsigned distances
    unsigned long long span = static_cast<unsigned long long>(e) - static_cast<unsigned long long>(s);
    // span is end - start, so the vector holds span + 1 elements; rejecting span >= INT_MAX keeps
    // that length within INDEX, e.g. seq(3, 5) has span 2 and three elements.
    if (span >= static_cast<unsigned long long>(INT_MAX))
        c.fail("The sequence of seq exceeds the longest vector (2147483647 elements)");
    INDEX n = static_cast<INDEX>(span + 1);
    VectorSP v;
    // Since e >= s here, this test means both ends fit in an int, so the index vector can be used;
    // otherwise a LONG vector is filled by counting up from s.
    if (s >= INT_MIN && e <= INT_MAX) {
        v = Util::createIndexVector(static_cast<INDEX>(s), n);
    } else {
        v = Util::createVector(DT_LONG, n);
        if (!v.isNull()) std::iota(static_cast<long long*>(v->getDataArray()), static_cast<long long*>(v->getDataArray()) + n, s);
    }
    if (v.isNull()) throw MemoryException();
    return v;
}

// Selects the given positions in order: a table goes through the at operator with a position
// vector so whole rows are taken, anything else through gatherPositions.
ConstantSP rowsOf(const ConstantSP& x, const std::vector<INDEX>& positions) {
    if (x->isTable()) return OperatorImp::at(x, positionVector(positions));
    return gatherPositions(x, positions);
}

// take(x, n): the first n elements repeated cyclically (the last |n| for n < 0).
ConstantSP takeFn(Call& c) {
    // The count may be negative here (unlike til), which selects from the end; only its magnitude
    // sets the result length.
    long long n = requireCount(c[1], c.name, "The count", true);
    const ConstantSP& x = c[0];
    long long count = n < 0 ? -n : n;
    // A scalar is repeated count times; a VOID scalar has no element type of its own, so it
    // becomes a DOUBLE vector.
    if (x->isScalar()) {
        DATA_TYPE type = x->getType() == DT_VOID ? DT_DOUBLE : x->getType();
        VectorSP v = Util::createVector(type, static_cast<INDEX>(count), -1, true, x->getExtraParam());
        if (v.isNull()) {
            // A second, empty allocation tells the two failures apart: if even that fails the type
            // is unsupported, otherwise the full-size allocation ran out of memory.
            if (Util::createVector(type, 0, -1, true, x->getExtraParam()).isNull()) c.fail("Unsupported type");
            throw MemoryException();
        }
        if (count) v->fill(0, static_cast<int>(count), x);
        return v;
    }
    INDEX size = x->isTable() ? x->rows() : requireVector(x, c.name)->size();
    // An empty input has nothing to cycle over, and i % size would divide by zero, so a copy of
    // the input comes back instead.
    if (size == 0) return x->getValue();
    std::vector<INDEX> pos(count);
    for (long long i = 0; i < count; ++i)
        pos[i] = static_cast<INDEX>(n >= 0 ? i % size : (size - (count % size) + i) % size);
    return rowsOf(x, pos);
}

ConstantSP headTail(Call& c, bool head) {
    long long n = c.size() > 1 ? requireInteger(c[1], c.name, "The count") : 1;
    if (n < 0) c.fail("The count must not be negative");
    const ConstantSP& x = c[0];
    if (x->isScalar()) return x;
    INDEX size = x->isTable() ? x->rows() : requireVector(x, c.name)->size();
    // The count is clamped to the length, so head or tail of more elements than exist returns
    // everything; tail starts at size - k, e.g. size 5, n 3 gives 2,3,4.
    INDEX k = static_cast<INDEX>(std::min<long long>(n, size));
    std::vector<INDEX> pos(k);
    std::iota(pos.begin(), pos.end(), head ? 0 : size - k);
    return rowsOf(x, pos);
}
ConstantSP headFn(Call& c) { return headTail(c, true); }
ConstantSP tailFn(Call& c) { return headTail(c, false); }

ConstantSP reverseFn(Call& c) {
    const ConstantSP& x = c[0];
    // A scalar is its own reverse; tables are reversed row by row through rowsOf.
    if (x->isScalar()) return x;
    INDEX size = x->isTable() ? x->rows() : requireVector(x, c.name)->size();
    std::vector<INDEX> pos(size);
    for (INDEX i = 0; i < size; ++i) pos[i] = size - 1 - i;
    return rowsOf(x, pos);
}

ConstantSP sortFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    return gatherPositions(x, sortedPositions(x, boolArg(c, 1, true, "ascending")));
}

ConstantSP sortInPlaceFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    ConstantSP sorted = gatherPositions(x, sortedPositions(x, boolArg(c, 1, true, "ascending")));
    // The sorted copy is built first and then written back over x, because gathering straight into
    // x would overwrite values that later positions still read; x itself is the result.
    if (x->size()) static_cast<Vector*>(x.get())->fill(0, static_cast<int>(x->size()), sorted);
    return x;
}

// Returns the sorting permutation itself, as an INT position vector, rather than the sorted
// values.
ConstantSP isortFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    return positionVector(sortedPositions(x, boolArg(c, 1, true, "ascending")));
}

// distinct(x): each value once, in order of first appearance.
ConstantSP distinctFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    std::vector<INDEX> group, first;
    // groupNumbers gives each element a group number and, per group, the position where it first
    // appears; gathering those positions keeps first-appearance order.
    groupNumbers(x, group, first);
    return gatherPositions(x, first);
}

// rank(x, [ascending=true]): 0-based; equal values share the lowest rank; null ranks null.
ConstantSP rankFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    bool asc = boolArg(c, 1, true, "ascending");
    INDEX n = x->size();
    std::vector<INDEX> pos = sortedPositions(x, asc);
    VectorSP r = Util::createVector(DT_INT, n);
    int* out = static_cast<int*>(r->getDataArray());
    auto* v = static_cast<Vector*>(x.get());
    int rank = 0, k = 0;
    INDEX prev = -1;
    bool nulls = false;
    // Walks the positions in sorted order; k counts the non-null elements seen, and a new value
    // takes k as its rank, so ties skip ranks: ascending [5, 3, 5, 1] ranks as [2, 1, 2, 0].
    for (INDEX i : pos) {
        // Null elements get INT_NULL and do not advance k, so they never shift the ranks of other
        // elements.
        if (x->isNull(i)) {
            out[i] = INT_NULL;
            nulls = true;
            continue;
        }
        // Only adjacent elements in sorted order are compared, so equal values must lie next to
        // each other in the order sortedPositions returns.
        if (prev < 0 || v->compare(prev, i) != 0) rank = k;
        out[i] = rank;
        prev = i;
        ++k;
    }
    r->setNullFlag(nulls);
    return r;
}

// groups(x): dictionary from each distinct value to the INT positions holding it.
ConstantSP groupsFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    std::vector<INDEX> group, first;
    INDEX g = groupNumbers(x, group, first);
    std::vector<std::vector<INDEX>> members(g);
    // Positions are pushed in ascending order, so each group's position vector is ascending too.
    for (INDEX i = 0; i < x->size(); ++i) members[group[i]].push_back(i);
    // Keys take x's type and extra parameter; values are ANY so that each can hold a position
    // vector.
    DictionarySP d = Util::createDictionary(x->getType(), nullptr, DT_ANY, nullptr, false, x->getExtraParam());
    if (d.isNull()) c.fail("Unsupported key type");
    for (INDEX k = 0; k < g; ++k) d->set(x->get(first[k]), positionVector(members[k]));
    return d;
}

ConstantSP inFn(Call& c) { return OperatorImp::in(c.heap, c[0], c[1]); }

// find(x, y): for each element of y, the first position of it in x, or -1.
ConstantSP findFn(Call& c) {
    const ConstantSP& x = c[0];
    const ConstantSP& y = c[1];
    // A dictionary is searched by key lookup instead of by position.
    if (x->isDictionary()) return x->getMember(y);
    requireVector(x, c.name);
    INDEX n = x->size();
    INDEX m = lengthOf(y);
    // group the values of x and y together: positions of x come first
    if (x->getType() >= ARRAY_TYPE_BASE) c.fail("find does not search array vectors");
    // Putting x first and y after it in one vector lets a single groupNumbers pass give equal
    // values of both the same group; a group whose first position is below n occurs in x.
    VectorSP both = Util::createVector(x->getType(), 0, n + m, true, x->getExtraParam());
    bool fits = !both.isNull() && both->append(x);
    if (fits && x->getType() == DT_ANY && !y->isScalar()) {
        // a tuple takes a vector as one element: add y's elements one by one
        for (INDEX j = 0; fits && j < m; ++j) fits = both->append(y->get(j));
    } else if (fits) {
        fits = both->append(y);
    }
    // Any append that is refused, or that adds a different number of elements than expected, means
    // y's values cannot share x's element type.
    if (!fits || both->size() != n + m) c.fail("The values must have the element type");
    std::vector<INDEX> group, first;
    groupNumbers(both, group, first);
    std::vector<INDEX> out(m);
    for (INDEX j = 0; j < m; ++j) {
        // Example: x = [7, 8, 7], y = [7, 9] combine as [7, 8, 7, 7, 9]; 7 first appears at 0,
        // giving 0, while 9 first appears at 4 >= 3, giving -1.
        INDEX f = first[group[n + j]];
        out[j] = f < n ? f : -1;
    }
    // A scalar y gives a scalar answer rather than a one-element vector.
    if (y->isScalar()) return intScalar(out[0]);
    return positionVector(out);
}

ConstantSP atFn(Call& c) {
    // With one argument the index is Expression::void_, which selects the at operator's mask form.
    if (c.size() == 1) return OperatorImp::at(c[0], Expression::void_);
    return OperatorImp::at(c.heap, c[0], c[1]);
}

ConstantSP appendFn(Call& c) {
    const ConstantSP& x = c[0];
    // For a table, newData becomes the list of values handed to Table::append: a table as one
    // value, or each element of a tuple or dictionary as its own value.
    if (x->isTable()) {
        std::vector<ConstantSP> values;
        const ConstantSP& y = c[1];
        if (y->isTable()) {
            values.push_back(y);
        } else if (y->isDictionary() || y->isVector()) {
            for (INDEX i = 0; i < y->size(); ++i) values.push_back(y->get(i));
        } else {
            c.fail("Expect a table, tuple or dictionary to append to a table");
        }
        int inserted = 0;
        std::string err;
        // The table reports failure through err, which is rethrown as a runtime error; the table
        // itself is returned, so the call can be chained.
        if (!static_cast<Table*>(x.get())->append(c.heap, values, inserted, err)) throw RuntimeException(err);
        return x;
    }
    requireVector(x, c.name);
    // a pair holds exactly two values everywhere it goes (serialisation included)
    if (x->isPair()) c.fail("Cannot append to a pair");
    // Vector::append reports a type mismatch by returning false; the vector grows in place and is
    // returned.
    if (!static_cast<Vector*>(x.get())->append(c[1]))
        c.fail("The appended value does not fit the vector's type");
    return x;
}

// concat(a, b) joins texts; concat(vector, separator) joins a vector's texts.
ConstantSP concatFn(Call& c) {
    const ConstantSP& x = c[0];
    // The join-with-separator form is taken for a single argument, or for a text vector with a
    // scalar second argument; a single argument uses an empty separator.
    if (c.size() == 1 || (x->isVector() && c[1]->isScalar() && isText(x))) {
        std::string sep = c.size() > 1 ? c[1]->getString() : std::string();
        if (x->isScalar()) return new String(x->getString());
        std::string out;
        for (INDEX i = 0; i < x->size(); ++i) {
            if (i) out += sep;
            out += x->getString(i);
        }
        return new String(out);
    }
    // Otherwise both sides are turned into text where needed and joined by the add operator.
    auto text = [](const ConstantSP& v) {
        if (isText(v)) return v;
        return OperatorImp::asString(v, Expression::void_);
    };
    return OperatorImp::add(c.heap, text(x), text(c[1]));
}

// Appends every item of an ANY vector (scalars and vectors) into one vector.
ConstantSP flattenOf(const ConstantSP& x) {
    // Anything other than an ANY vector is already flat and comes back as it is.
    if (!x->isVector() || x->getType() != DT_ANY) return x;
    INDEX n = x->size();
    DATA_TYPE t = DT_VOID;
    int extra = 0;
    // The element type comes from the first item that is not VOID, e.g. ([1, 2], 3) takes INT from
    // [1, 2] and flattens to [1, 2, 3].
    for (INDEX i = 0; i < n && t == DT_VOID; ++i) {
        ConstantSP item = x->get(i);
        if (item->getType() != DT_VOID) t = item->getType(), extra = item->getExtraParam();
    }
    // When every item is VOID, or the first typed item is itself a tuple, the result stays a tuple
    // with one level of nesting removed.
    if (t == DT_VOID || t == DT_ANY) {
        // nested tuples: one level is removed
        std::vector<ConstantSP> items;
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP item = x->get(i);
            if (item->isVector()) {
                for (INDEX j = 0; j < item->size(); ++j) items.push_back(item->get(j));
            } else {
                items.push_back(item);
            }
        }
        return new AnyVector(std::move(items), false);
    }
    VectorSP out = Util::createVector(t, 0, 0, true, extra);
    // If no vector of that type can be made, the input comes back unchanged, as it does when an
    // append is refused.
    if (out.isNull()) return x;
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP item = x->get(i);
        if (!out->append(item)) {
            // mixed types: stay a tuple
            return x;
        }
    }
    return out;
}

ConstantSP flattenFn(Call& c) { return flattenOf(c[0]); }

// join(a, b): a vector followed by b's elements (an ANY vector when their
// types differ); two tables side by side.
ConstantSP joinFn(Call& c) {
    const ConstantSP& x = c[0];
    const ConstantSP& y = c[1];
    // Columns of x come first, then those of y, keeping their names; the row counts must agree
    // before the table is built.
    if (x->isTable() && y->isTable()) {
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (const ConstantSP& t : {x, y}) {
            auto* tb = static_cast<Table*>(t.get());
            for (INDEX k = 0; k < tb->columns(); ++k) {
                names.push_back(tb->getColumnName(static_cast<int>(k)));
                cols.push_back(tb->getColumn(k));
            }
        }
        if (x->rows() != y->rows()) c.fail("The tables must have the same number of rows");
        return Util::createTable(names, cols);
    }
    // Two scalars become a two-element vector of x's type when y fits it, or a tuple otherwise.
    if (x->isScalar() && y->isScalar()) {
        VectorSP v = Util::createVector(x->getType(), 0, 2, true, x->getExtraParam());
        if (!v.isNull() && v->append(x) && v->append(y)) return v;
        return new AnyVector(std::vector<ConstantSP>{x, y}, false);
    }
    // The result takes its element type from whichever argument is a vector (x when both are).
    DATA_TYPE t = x->isScalar() ? y->getType() : x->getType();
    int extra = x->isScalar() ? y->getExtraParam() : x->getExtraParam();
    VectorSP v = Util::createVector(t, 0, lengthOf(x) + lengthOf(y), true, extra);
    if (!v.isNull() && v->append(x) && v->append(y)) return v;
    // When the typed appends fail, each scalar and each vector element becomes a separate item of
    // a tuple.
    std::vector<ConstantSP> items;
    for (const ConstantSP& s : {x, y}) {
        if (s->isScalar()) items.push_back(s);
        else
            for (INDEX i = 0; i < s->size(); ++i) items.push_back(s->get(i));
    }
    return new AnyVector(std::move(items), false);
}

// iif(cond, a, b): a where cond is true, b where false, null where cond is null.
ConstantSP iifFn(Call& c) {
    const ConstantSP& test = c[0];
    const ConstantSP& x = c[1];
    const ConstantSP& y = c[2];
    if (test->isScalar()) {
        // A null scalar condition yields a null of the true branch's type.
        if (test->isNull()) return Util::createNullConstant(x->getType(), x->getExtraParam());
        return test->getBool() ? x : y;
    }
    requireVector(test, c.name);
    INDEX n = test->size();
    // Scalar branches apply to every position; a vector branch must line up one-to-one with the
    // condition.
    if ((!x->isScalar() && x->size() != n) || (!y->isScalar() && y->size() != n))
        c.fail("The branches must be scalars or vectors of the condition's length");
    // A VOID true branch takes its type from the false branch; two different non-VOID numeric
    // types widen to the higher-numbered of the two type codes.
    DATA_TYPE t = x->getType() == DT_VOID ? y->getType() : x->getType();
    if (x->getType() != y->getType() && isNumeric(x) && isNumeric(y) && x->getType() != DT_VOID && y->getType() != DT_VOID)
        t = std::max(x->getType(), y->getType());
    VectorSP r = Util::createVector(t, n, n, true, x->getExtraParam());
    if (r.isNull()) c.fail("Unsupported branch type");
    std::vector<char> cond(n);
    // getBoolConst may return its own storage or fill the supplied buffer; cp is read either way,
    // and BOOL_NULL marks a null condition.
    const char* cp = test->getBoolConst(0, static_cast<int>(n), cond.data());
    for (INDEX i = 0; i < n; ++i) {
        if (cp[i] == BOOL_NULL) {
            r->setNull(i);
            continue;
        }
        const ConstantSP& src = cp[i] ? x : y;
        // A scalar branch is copied as is; a vector branch supplies its element at the same
        // position i.
        if (src->isScalar()) r->set(i, src);
        else r->set(i, src, i);
    }
    r->setNullFlag(true);  // a branch may hold nulls too
    return r;
}

ConstantSP nullMask(const ConstantSP& x, bool valid, const char* fn) {
    // isNull != valid yields isNull() for isNull and its negation for isValid.
    if (x->isScalar()) return boolScalar(x->isNull() != valid);
    requireVector(x, fn);
    INDEX n = x->size();
    VectorSP r = Util::createVector(DT_BOOL, n);
    char* out = static_cast<char*>(r->getDataArray());
    // The bulk isValid/isNull call fills out in one pass; when it returns false the mask is built
    // element by element instead.
    if (n && !(valid ? x->isValid(0, static_cast<int>(n), out) : x->isNull(0, static_cast<int>(n), out)))
        for (INDEX i = 0; i < n; ++i) out[i] = x->isNull(i) != valid;
    return r;
}
ConstantSP isNullFn(Call& c) { return nullMask(c[0], false, c.name); }
ConstantSP isValidFn(Call& c) { return nullMask(c[0], true, c.name); }

ConstantSP hasNullFn(Call& c) {
    const ConstantSP& x = c[0];
    // The size check keeps hasNull from being asked of an empty vector, which gives false.
    if (x->isScalar()) return boolScalar(x->isNull());
    return boolScalar(x->size() > 0 && x->hasNull());
}

// nullFill(x, y) / ifNull: nulls of x replaced by y (a scalar or a vector of x's length).
ConstantSP nullFillFn(Call& c) {
    const ConstantSP& x = c[0];
    const ConstantSP& y = c[1];
    if (x->isScalar()) return x->isNull() ? y : x;
    requireVector(x, c.name);
    // getValue gives a copy to fill, leaving x unchanged; a scalar x returns x or y without
    // copying.
    ConstantSP r = x->getValue();
    if (y->isScalar()) {
        r->nullFill(y);
        return r;
    }
    if (y->size() != x->size()) c.fail("The replacement must be a scalar or a vector of the same length");
    // Only null positions take y's element at the same position; other elements keep x's value.
    for (INDEX i = 0; i < x->size(); ++i)
        if (x->isNull(i)) r->set(i, y, i);
    return r;
}

// Modifies the argument itself, so only a scalar replacement is accepted.
ConstantSP nullFillInPlaceFn(Call& c) {
    requireVector(c[0], c.name);
    if (!c[1]->isScalar()) c.fail("The replacement must be a scalar");
    c[0]->nullFill(c[1]);
    return c[0];
}

// Maps each position to the nearest non-null position at or before it (forward) or at or after it
// (backward), or -1 when there is none: [null, 4, null, null, 7] gives [-1, 1, 1, 1, 4] forward
// and [1, 1, 4, 4, 4] backward.
std::vector<INDEX> fillPositions(const ConstantSP& x, bool forward) {
    INDEX n = x->size();
    std::vector<char> isNull(n);
    // Uses the bulk null check when it succeeds and falls back to per-element isNull otherwise.
    if (n && !x->isNull(0, static_cast<int>(n), isNull.data()))
        for (INDEX i = 0; i < n; ++i) isNull[i] = x->isNull(i);
    std::vector<INDEX> pos(n);
    INDEX last = -1;
    for (INDEX k = 0; k < n; ++k) {
        INDEX i = forward ? k : n - 1 - k;
        if (!isNull[i]) last = i;
        pos[i] = last;
    }
    return pos;
}

ConstantSP ffillFn(Call& c) {
    return gatherPositions(requireVector(c[0], c.name), fillPositions(c[0], true));
}
ConstantSP bfillFn(Call& c) {
    return gatherPositions(requireVector(c[0], c.name), fillPositions(c[0], false));
}

// As with sort!, the filled copy is gathered first and then written over x, since positions refer
// to x's original values.
ConstantSP fillInPlace(const ConstantSP& x, bool forward, const char* fn) {
    requireVector(x, fn);
    ConstantSP filled = gatherPositions(x, fillPositions(x, forward));
    if (x->size()) static_cast<Vector*>(x.get())->fill(0, static_cast<int>(x->size()), filled);
    return x;
}
ConstantSP ffillInPlaceFn(Call& c) { return fillInPlace(c[0], true, c.name); }
ConstantSP bfillInPlaceFn(Call& c) { return fillInPlace(c[0], false, c.name); }

// cut(x, size): pieces of `size` elements; cut(x, starts): pieces beginning at
// the given ascending positions.
ConstantSP cutFn(Call& c) {
    const ConstantSP& x = requireVector(c[0], c.name);
    const ConstantSP& s = c[1];
    INDEX n = x->size();
    std::vector<INDEX> starts;
    if (s->isScalar()) {
        long long size = requireInteger(s, c.name, "The piece size");
        if (size <= 0) c.fail("The piece size must be positive");
        // a size past the vector is one piece: clamped, the step neither wraps nor overflows
        long long step = std::min<long long>(size, std::max<INDEX>(n, 1));
        for (long long i = 0; i < n; i += step) starts.push_back(static_cast<INDEX>(i));
    } else {
        for (INDEX i = 0; i < s->size(); ++i) {
            INDEX p = s->getIndex(i);
            // A start equal to n is allowed and yields an empty last piece; repeated starts yield
            // empty pieces; elements before the first start belong to no piece.
            if (p < 0 || p > n || (!starts.empty() && p < starts.back()))
                c.fail("The positions must be ascending and within the vector");
            starts.push_back(p);
        }
    }
    std::vector<ConstantSP> pieces;
    for (size_t k = 0; k < starts.size(); ++k) {
        // Each piece runs from its start to the next start, the last one to the end of x.
        INDEX b = starts[k], e = k + 1 < starts.size() ? starts[k + 1] : n;
        pieces.push_back(static_cast<Vector*>(x.get())->getSubVector(b, static_cast<int>(e - b)));
    }
    return new AnyVector(std::move(pieces), false);
}

ConstantSP pairFn(Call& c) { return OperatorImp::pair(c.heap, c[0], c[1]); }

ConstantSP matrixFn(Call& c) {
    // One argument is passed on as the matrix operator's whole argument list; several arguments
    // are wrapped into one tuple of columns first.
    if (c.size() == 1) return OperatorImp::matrix(c.heap, c.args);
    std::vector<ConstantSP> one{ConstantSP(new AnyVector(std::vector<ConstantSP>(c.args.begin(), c.args.end()), false))};
    return OperatorImp::matrix(c.heap, one);
}

ConstantSP arrayVectorFn(Call& c) { return OperatorImp::arrayVector(c.heap, c[0], c[1]); }

}  // namespace

// Registers each builtin with its name, implementing function, minimum and maximum argument
// counts, kind, syntax line and description; append!, push! and join! share appendFn, and
// nullFill, ifNull and ifValid share nullFillFn.
const Family vectorFunctions{{
    fn<"til", &tilFn>(1, 1, Kind::Scalar, "til(n)",
        "0, 1, ..., n - 1."),
    fn<"seq", &seqFn>(2, 2, Kind::Scalar, "seq(start, end)",
        "start, start + 1, ..., end."),
    fn<"take", &takeFn>(2, 2, Kind::Scalar, "take(X, n)",
        "The first n elements of X repeated cyclically (the last |n| for n < 0)."),
    fn<"head", &headFn>(1, 2, Kind::Scalar, "head(X, [n])",
        "The first n elements (rows) of X, 1 by default."),
    fn<"tail", &tailFn>(1, 2, Kind::Scalar, "tail(X, [n])",
        "The last n elements (rows) of X, 1 by default."),
    fn<"reverse", &reverseFn>(1, 1, Kind::Scalar, "reverse(X)",
        "X in reverse order."),
    fn<"sort", &sortFn>(1, 2, Kind::Scalar, "sort(X, [ascending])",
        "X sorted, ascending by default."),
    fn<"sort!", &sortInPlaceFn>(1, 2, Kind::Scalar, "sort!(X, [ascending])",
        "Sorts X in place, ascending by default."),
    fn<"isort", &isortFn>(1, 2, Kind::Scalar, "isort(X, [ascending])",
        "The positions that sort X, ascending by default."),
    fn<"distinct", &distinctFn>(1, 1, Kind::Scalar, "distinct(X)",
        "Each value of X once, in order of first appearance."),
    fn<"rank", &rankFn>(1, 2, Kind::Scalar, "rank(X, [ascending])",
        "The 0-based rank of each element; equal values share the lowest rank."),
    fn<"groups", &groupsFn>(1, 1, Kind::Scalar, "groups(X)",
        "A dictionary from each distinct value of X to the positions holding it."),
    fn<"in", &inFn>(2, 2, Kind::Scalar, "in(X, Y)",
        "Whether each element of X is in Y."),
    fn<"find", &findFn>(2, 2, Kind::Scalar, "find(X, Y)",
        "For each element of Y, its first position in X, or -1."),
    fn<"at", &atFn>(1, 2, Kind::Scalar, "at(X, [index])",
        "The elements of X at `index`; at(mask) gives the positions where the mask is true."),
    fn<"append!", &appendFn>(2, 2, Kind::Scalar, "append!(obj, newData)",
        "Appends newData to obj in place."),
    fn<"push!", &appendFn>(2, 2, Kind::Scalar, "push!(obj, newData)",
        "Appends newData to obj in place (as append!)."),
    fn<"join!", &appendFn>(2, 2, Kind::Scalar, "join!(obj, newData)",
        "Appends newData to obj in place (as append!)."),
    fn<"concat", &concatFn>(1, 2, Kind::Scalar, "concat(X, [Y])",
        "Two texts joined, or the texts of a vector joined with a separator."),
    fn<"flatten", &flattenFn>(1, 1, Kind::Scalar, "flatten(X)",
        "The elements of the nested vectors of X in one vector."),
    fn<"join", &joinFn>(2, 2, Kind::Scalar, "join(X, Y)",
        "X followed by the elements of Y; two tables side by side."),
    fn<"iif", &iifFn>(3, 3, Kind::Scalar, "iif(cond, trueResult, falseResult)",
        "trueResult where cond is true, falseResult where false, null where cond is null."),
    fn<"isNull", &isNullFn>(1, 1, Kind::Scalar, "isNull(X)",
        "Whether each element of X is null."),
    fn<"isValid", &isValidFn>(1, 1, Kind::Scalar, "isValid(X)",
        "Whether each element of X is not null."),
    fn<"hasNull", &hasNullFn>(1, 1, Kind::Scalar, "hasNull(X)",
        "Whether X holds a null."),
    fn<"nullFill", &nullFillFn>(2, 2, Kind::Scalar, "nullFill(X, Y)",
        "X with its nulls replaced by Y (a scalar or a vector of X's length)."),
    fn<"ifNull", &nullFillFn>(2, 2, Kind::Scalar, "ifNull(X, Y)",
        "X with its nulls replaced by Y (as nullFill)."),
    fn<"ifValid", &nullFillFn>(2, 2, Kind::Scalar, "ifValid(X, Y)",
        "X with its nulls replaced by Y (as nullFill)."),
    fn<"nullFill!", &nullFillInPlaceFn>(2, 2, Kind::Scalar, "nullFill!(X, Y)",
        "Replaces the nulls of X by Y in place."),
    fn<"ffill", &ffillFn>(1, 1, Kind::Scalar, "ffill(X)",
        "X with each null replaced by the last value before it."),
    fn<"bfill", &bfillFn>(1, 1, Kind::Scalar, "bfill(X)",
        "X with each null replaced by the next value after it."),
    fn<"ffill!", &ffillInPlaceFn>(1, 1, Kind::Scalar, "ffill!(X)",
        "Fills the nulls of X forward in place."),
    fn<"bfill!", &bfillInPlaceFn>(1, 1, Kind::Scalar, "bfill!(X)",
        "Fills the nulls of X backward in place."),
    fn<"cut", &cutFn>(2, 2, Kind::Scalar, "cut(X, size)",
        "X cut into pieces of `size` elements, or at the given ascending start positions."),
    fn<"pair", &pairFn>(2, 2, Kind::Scalar, "pair(X, Y)",
        "The pair X:Y."),
    fn<"matrix", &matrixFn>(1, 64, Kind::Scalar, "matrix(X1, [X2, ...])",
        "A matrix of the given columns."),
    fn<"arrayVector", &arrayVectorFn>(2, 2, Kind::Scalar, "arrayVector(index, value)",
        "An array vector from the flat `value` cut at the cumulative end offsets `index`."),
}};

}  // namespace qrn::builtin
