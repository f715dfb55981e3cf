// Higher-order functions: apply a function value over the elements of
// vectors (each, eachLeft, eachRight, loop), over the rows or columns of a
// matrix (byRow, byColumn), fold it (accumulate, reduce), call it, fix some
// of its arguments, or find one by name.
#include <algorithm>
#include <climits>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "Executors.h"
#include "FunctionDef.h"
#include "FunctionSupport.h"
#include "FunctionUtil.h"
#include "Heap.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

const ConstantSP& requireFunction(const ConstantSP& f, const char* fn) {
    if (f.isNull() || f->getType() != DT_FUNCTIONDEF) fail(fn, "The first argument must be a function");
    return f;
}

// The results as one vector when they are scalars of one type, else a tuple.
ConstantSP assemble(std::vector<ConstantSP>& results) {
    INDEX n = static_cast<INDEX>(results.size());
    bool uniform = n > 0;
    DATA_TYPE t = n ? results[0]->getType() : DT_VOID;
    for (const ConstantSP& r : results)
        if (!r->isScalar() || r->getType() != t || t == DT_VOID || t == DT_FUNCTIONDEF || t == DT_ANY) uniform = false;
    if (uniform) {
        VectorSP v = Util::createVector(t, n, n, true, results[0]->getExtraParam());
        if (!v.isNull()) {
            bool ok = true;
            for (INDEX i = 0; i < n && ok; ++i) ok = v->set(i, results[i]);
            if (ok) {
                v->setNullFlag(true);
                return v;
            }
        }
    }
    return new AnyVector(std::move(results), false);
}

// Element i of an argument: a scalar broadcasts; a table gives its row, a matrix its column.
ConstantSP elementOf(const ConstantSP& x, INDEX i) {
    if (x->isScalar()) return x;
    return x->get(i);
}

// Counted as elementOf walks them: a matrix has as many as columns, not cells.
INDEX elementCount(const ConstantSP& x) {
    if (x->isScalar()) return 1;
    if (x->isTable()) return x->rows();
    if (x->isMatrix()) return x->columns();
    return x->size();
}

ConstantSP applyEach(Call& c, bool tuple) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    INDEX n = -1;
    for (size_t k = 1; k < c.size(); ++k) {
        if (c[k]->isScalar()) continue;
        INDEX m = elementCount(c[k]);
        if (n >= 0 && m != n) c.fail("The arguments must have the same length");
        n = m;
    }
    if (n < 0) n = 1;
    std::vector<ConstantSP> results;
    results.reserve(n);
    for (INDEX i = 0; i < n; ++i) {
        Args call;
        for (size_t k = 1; k < c.size(); ++k) call.push_back(elementOf(c[k], i));
        ConstantSP r = callFunction(c.heap, f, call);
        call.clear();
        // A function that answers its argument hands out the argument's own element.
        results.push_back(ownedCopy(std::move(r)));
    }
    if (tuple) return new AnyVector(std::move(results), false);
    return assemble(results);
}

ConstantSP eachFn(Call& c) { return applyEach(c, false); }
ConstantSP loopFn(Call& c) { return applyEach(c, true); }

// eachLeft(f, x, y): f(x[i], y) for each i; eachRight: f(x, y[i]).
ConstantSP eachSide(Call& c, bool left) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    const ConstantSP& over = left ? c[1] : c[2];
    INDEX n = elementCount(over);
    std::vector<ConstantSP> results;
    for (INDEX i = 0; i < n; ++i) {
        Args call{left ? elementOf(c[1], i) : c[1], left ? c[2] : elementOf(c[2], i)};
        ConstantSP r = callFunction(c.heap, f, call);
        call.clear();
        results.push_back(ownedCopy(std::move(r)));
    }
    return assemble(results);
}
ConstantSP eachLeftFn(Call& c) { return eachSide(c, true); }
ConstantSP eachRightFn(Call& c) { return eachSide(c, false); }

// accumulate(f, x, [init]): r[i] = f(r[i-1], x[i]), starting from init or x[0].
ConstantSP fold(Call& c, bool keepAll) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    const ConstantSP& x = c[1];
    INDEX n = elementCount(x);
    std::vector<ConstantSP> results;
    ConstantSP acc;
    INDEX start = 0;
    if (c.size() > 2) {
        acc = c[2];
    } else {
        if (n == 0) c.fail("An empty vector needs an initial value");
        acc = elementOf(x, 0);
        start = 1;
        if (keepAll) results.push_back(acc);
    }
    for (INDEX i = start; i < n; ++i) {
        Args call{acc, elementOf(x, i)};
        acc = callFunction(c.heap, f, call);
        if (keepAll) results.push_back(acc);
    }
    if (!keepAll) return acc;
    acc = ConstantSP();
    for (ConstantSP& r : results) r = ownedCopy(std::move(r));   // x's own elements among them
    return assemble(results);
}
ConstantSP accumulateFn(Call& c) { return fold(c, true); }
ConstantSP reduceFn(Call& c) { return fold(c, false); }

ConstantSP callFn(Call& c) {
    Args rest(c.args.begin() + 1, c.args.end());
    return callFunction(c.heap, requireFunction(c[0], c.name), rest);
}

ConstantSP partialFn(Call& c) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    std::vector<ConstantSP> fixed(c.args.begin() + 1, c.args.end());
    return new PartialFunctionDef(FunctionDefSP(static_cast<FunctionDef*>(f.get())), fixed, actingUser(c.heap));
}

ConstantSP funcByNameFn(Call& c) {
    std::string name = requireText(c[0], c.name, "The function name");
    FunctionDefSP f = Util::getFuncDefFromHeap(c.heap, name);
    if (f.isNull()) throw RuntimeException("Can't find function " + name);
    return f;
}

// nullCompare(f, x, y): f(x, y), null where x or y is null.
ConstantSP nullCompareFn(Call& c) {
    if (c[0]->getType() != DT_FUNCTIONDEF) c.fail("The first argument must be a function");
    Args call{c[1], c[2]};
    ConstantSP r = callFunction(c.heap, c[0], call);
    if (r->isScalar()) {
        if (c[1]->isNull() || c[2]->isNull()) r->setNull();
        return r;
    }
    r = r->getValue();
    for (INDEX i = 0; i < r->size(); ++i) {
        bool xn = c[1]->isScalar() ? c[1]->isNull() : c[1]->isNull(i);
        bool yn = c[2]->isScalar() ? c[2]->isNull() : c[2]->isNull(i);
        if (xn || yn) r->setNull(i);
    }
    r->setNullFlag(true);
    return r;
}

// rolling(func, funcArgs, window, [step=1], [fill], [explicitOffset=false]): func over the windows of
// funcArgs (a vector, or a tuple of vectors of one length sliced together) ending at rows 0, step,
// 2 * step, ...; windows not yet full are left out, or give fill when it is given. With explicitOffset,
// a table of each window's last row ("offset") and its result ("value").
ConstantSP rollingFn(Call& c) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    std::vector<ConstantSP> columns;
    const ConstantSP& args = c[1];
    if (args.isNull() || !args->isVector() || args->isMatrix())
        c.fail("funcArgs must be a vector or a tuple of vectors.");
    if (args->getType() == DT_ANY) {
        for (INDEX i = 0; i < args->size(); ++i) {
            ConstantSP v = args->get(i);
            if (!v->isVector() || v->isMatrix() || v->size() != args->get(0)->size())
                c.fail("funcArgs must be a tuple of vectors of one length.");
            columns.push_back(v);
        }
        if (columns.empty()) c.fail("funcArgs must not be an empty tuple.");
    } else {
        columns.push_back(args);
    }
    INDEX n = columns[0]->size();
    long long window = positiveInt(c[2], c.name, "window");
    long long step = c.size() > 3 && !c[3]->isNull() ? positiveInt(c[3], c.name, "step") : 1;
    bool filled = c.size() > 4 && !c[4]->isNothing() && !(c[4]->isScalar() && c[4]->isNull() && c[4]->getType() == DT_VOID);
    if (filled && !c[4]->isScalar()) c.fail("fill must be a scalar.");
    bool explicitOffset = c.size() > 5 && !c[5]->isNull() && c[5]->getBool();
    std::vector<ConstantSP> results;
    std::vector<long long> offsets;
    for (long long end = 0; end < n; end += step) {
        if (end + 1 < window) {
            if (!filled) continue;
            results.push_back(c[4]);
        } else {
            INDEX from = static_cast<INDEX>(end + 1 - window);
            Args call;
            for (const ConstantSP& col : columns)
                call.push_back(static_cast<Vector*>(col.get())->getSubVector(from, static_cast<int>(window)));
            results.push_back(callFunction(c.heap, f, call));
        }
        offsets.push_back(end);
    }
    // fill takes the results' type, so that they stay one vector
    if (filled && !c[4]->isNull()) {
        for (const ConstantSP& r : results) {
            if (r.get() == c[4].get() || !r->isScalar() || r->getType() == c[4]->getType()) continue;
            VectorSP one = Util::createVector(r->getType(), 1, 1, true, r->getExtraParam());
            if (!one.isNull() && one->set(0, c[4])) {
                ConstantSP fill = one->get(0);
                for (ConstantSP& e : results)
                    if (e.get() == c[4].get()) e = fill;
            }
            break;
        }
    }
    ConstantSP values = assemble(results);
    if (!explicitOffset) return values;
    long long* out;
    VectorSP offset = newLongs(static_cast<INDEX>(offsets.size()), out);
    std::copy(offsets.begin(), offsets.end(), out);
    return Util::createTable({"offset", "value"}, std::vector<ConstantSP>{offset, values});
}

// Results of func over n slices of `length` elements: a vector when all are
// scalars, a matrix (one column per slice, or one row when byRow) when all are
// vectors of `length`.
ConstantSP slicesResult(const char* fn, std::vector<ConstantSP>& results, INDEX length, bool byRow) {
    bool scalars = true, vectors = true;
    for (const ConstantSP& r : results) {
        scalars = scalars && r->isScalar();
        vectors = vectors && r->isVector() && !r->isMatrix() && r->getType() != DT_ANY && r->size() == length;
    }
    if (scalars) return assembleScalars(results, DT_DOUBLE);
    if (!vectors) fail(fn, "func must return a scalar, or a vector of the length of its argument, for every slice");
    INDEX n = static_cast<INDEX>(results.size());
    std::vector<INDEX> repeat(n, length);
    DATA_TYPE type = results[0]->getType();
    for (const ConstantSP& r : results)
        if (r->getType() != type) type = isNumericType(type) && isNumericType(r->getType()) ? DT_DOUBLE : DT_ANY;
    if (type == DT_ANY) fail(fn, "func must return vectors of one type");
    VectorSP flat = Util::createVector(type, 0, n * length, true, results[0]->getExtraParam());
    for (const ConstantSP& r : results) {
        ConstantSP v = r->getType() == type ? r : OperatorImp::cast(r, new Int(type));
        if (!flat->append(v, 0, static_cast<int>(length))) fail(fn, "func must return vectors of one type");
    }
    flat->setNullFlag(true);
    // byRow: result i is row i, so the column-major data is the transpose
    if (byRow) {
        std::vector<INDEX> pos(n * length);
        for (INDEX j = 0; j < length; ++j)
            for (INDEX i = 0; i < n; ++i) pos[j * n + i] = i * length + j;
        ConstantSP t = gatherPositions(flat, pos);
        flat = VectorSP(static_cast<Vector*>(t.get()));
    }
    INDEX rows = byRow ? n : length, cols = byRow ? length : n;
    VectorSP out = Util::createMatrix(flat->getType(), static_cast<int>(cols), static_cast<int>(rows),
                                      static_cast<int>(cols), flat->getExtraParam());
    if (out.isNull()) fail(fn, "The results of func cannot form a matrix");
    if (rows * cols > 0) static_cast<Matrix*>(out.get())->set(0, 0, flat);
    out->setNullFlag(flat->hasNull());
    return out;
}

// byRow(func, X): func of each row of a matrix or array vector; a vector of
// scalar results, or a matrix of the rows func returns.
ConstantSP byRowFn(Call& c) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    const ConstantSP& x = c[1];
    std::vector<ConstantSP> results;
    if (auto* av = dynamic_cast<FastArrayVector*>(x.get())) {
        std::vector<INDEX> ends;
        for (INDEX i = 0; i < av->size(); ++i) {
            Args call{av->get(i)};
            results.push_back(callFunction(c.heap, f, call));
        }
        bool scalars = true;
        for (const ConstantSP& r : results) scalars = scalars && r->isScalar();
        if (scalars) return assembleScalars(results, DT_DOUBLE);
        // rows of results of each row's length: an array vector of the results' type
        DATA_TYPE type = results.empty() ? DT_DOUBLE : results[0]->getType();
        INDEX total = 0;
        for (INDEX i = 0; i < av->size(); ++i) {
            const ConstantSP& r = results[i];
            if (!r->isVector() || r->isMatrix() || r->size() != av->getRowLength(i) || Util::isAnyVectorType(r->getType()))
                c.fail("func must return a scalar, or a vector of its row's length, for every row");
            if (r->getType() != type) type = isNumericType(type) && isNumericType(r->getType()) ? DT_DOUBLE : DT_ANY;
            total += r->size();
        }
        if (type == DT_ANY) c.fail("func must return vectors of one type");
        VectorSP values = Util::createVector(type, 0, total);
        VectorSP index = Util::createVector(DT_INT, av->size());
        for (INDEX i = 0; i < av->size(); ++i) {
            ConstantSP r = results[i]->getType() == type ? results[i] : OperatorImp::cast(results[i], new Int(type));
            if (r->size() && !values->append(r)) c.fail("The results of func cannot form an array vector");
            index->setInt(i, static_cast<int>(values->size()));
        }
        values->setNullFlag(true);
        VectorSP out = Util::createArrayVector(index, values);
        if (out.isNull()) c.fail("The results of func cannot form an array vector");
        return out;
    }
    if (!x->isMatrix()) c.fail("X must be a matrix or an array vector");
    auto* m = static_cast<Matrix*>(x.get());
    INDEX rows = m->rows(), cols = m->columns();
    for (INDEX i = 0; i < rows; ++i) {
        std::vector<INDEX> pos(cols);
        for (INDEX j = 0; j < cols; ++j) pos[j] = j * rows + i;
        Args call{gatherPositions(m->getData(), pos)};
        results.push_back(callFunction(c.heap, f, call));
    }
    ConstantSP out = slicesResult(c.name, results, cols, true);
    if (out->isMatrix()) {
        auto* r = static_cast<Matrix*>(out.get());
        if (!m->getRowLabel().isNull()) r->setRowLabel(m->getRowLabel());
        if (!m->getColumnLabel().isNull()) r->setColumnLabel(m->getColumnLabel());
    }
    return out;
}

// byColumn(func, X): func of each column of a matrix or table; a vector of
// scalar results, or a matrix (a table) of the columns func returns.
ConstantSP byColumnFn(Call& c) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    const ConstantSP& x = c[1];
    std::vector<ConstantSP> results;
    if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        std::vector<std::string> names;
        for (INDEX j = 0; j < t->columns(); ++j) {
            Args call{t->getColumn(j)};
            results.push_back(callFunction(c.heap, f, call));
            names.push_back(t->getColumnName(static_cast<int>(j)));
        }
        bool scalars = true, vectors = true;
        for (const ConstantSP& r : results) {
            scalars = scalars && r->isScalar();
            vectors = vectors && r->isVector() && !r->isMatrix() && r->size() == t->rows();
        }
        if (scalars) return assembleScalars(results, DT_DOUBLE);
        if (!vectors) c.fail("func must return a scalar, or a vector of the table's length, for every column");
        return Util::createTable(names, results);
    }
    if (!x->isMatrix()) c.fail("X must be a matrix or a table");
    auto* m = static_cast<Matrix*>(x.get());
    for (INDEX j = 0; j < m->columns(); ++j) {
        Args call{m->getColumn(j)};
        results.push_back(callFunction(c.heap, f, call));
    }
    ConstantSP out = slicesResult(c.name, results, m->rows(), false);
    if (out->isMatrix()) {
        auto* r = static_cast<Matrix*>(out.get());
        if (!m->getRowLabel().isNull()) r->setRowLabel(m->getRowLabel());
        if (!m->getColumnLabel().isNull()) r->setColumnLabel(m->getColumnLabel());
    }
    return out;
}

// cross(func, X, [Y]): func(X[i], Y[j]) for every pair, Y defaulting to X;
// scalar results of one type make a matrix with a row per X element and a
// column per Y element, labelled by them; other results a tuple of rows.
ConstantSP crossFn(Call& c) {
    const ConstantSP& f = requireFunction(c[0], c.name);
    const ConstantSP& x = c[1];
    const ConstantSP& y = c.size() > 2 ? c[2] : c[1];
    for (const ConstantSP* v : {&x, &y})
        if (!(*v)->isScalar() && !((*v)->isVector() && (*v)->getForm() == DF_VECTOR))
            c.fail(std::string(v == &x ? "X" : "Y") + " must be a scalar or a vector");
    INDEX rows = elementCount(x), cols = elementCount(y);
    if (static_cast<long long>(rows) * cols > INT_MAX) c.fail("X and Y make too many pairs");
    // column-major: one column per Y element
    std::vector<ConstantSP> results;
    results.reserve(static_cast<size_t>(rows) * cols);
    for (INDEX j = 0; j < cols; ++j)
        for (INDEX i = 0; i < rows; ++i) {
            Args call{elementOf(x, i), elementOf(y, j)};
            results.push_back(callFunction(c.heap, f, call));
        }
    ConstantSP all = assemble(results);
    if (all->getType() != DT_ANY && rows > 0 && cols > 0) {
        auto* m = new Matrix(VectorSP(static_cast<Vector*>(all.get())), static_cast<int>(cols), static_cast<int>(rows));
        ConstantSP out(m);
        if (x->isVector()) m->setRowLabel(x->getValue());
        if (y->isVector()) m->setColumnLabel(y->getValue());
        return out;
    }
    std::vector<ConstantSP> byRow;
    for (INDEX i = 0; i < rows; ++i) {
        std::vector<ConstantSP> row;
        for (INDEX j = 0; j < cols; ++j) row.push_back(all->get(j * rows + i));
        byRow.push_back(new AnyVector(std::move(row), false));
    }
    return new AnyVector(std::move(byRow), false);
}

}  // namespace

const Family higherOrderFunctions{{
    fn<"byRow", &byRowFn>(2, 2, Kind::Scalar, "byRow(func, X)",
        "func of each row of a matrix or array vector."),
    fn<"byColumn", &byColumnFn>(2, 2, Kind::Scalar, "byColumn(func, X)",
        "func of each column of a matrix or table."),
    fn<"cross", &crossFn>(2, 3, Kind::Scalar, "cross(func, X, [Y])",
        "func(X[i], Y[j]) for every pair, Y defaulting to X."),
    // runs as cross does: a script function is not called from several threads at once
    fn<"pcross", &crossFn>(2, 3, Kind::Scalar, "pcross(func, X, [Y])",
        "func(X[i], Y[j]) for every pair, Y defaulting to X (as cross)."),
    fn<"each", &eachFn>(2, 64, Kind::Scalar, "each(func, args, ...)",
        "func applied to the elements of its arguments, one call per position; "
        "scalar results of one type make a vector."),
    fn<"loop", &loopFn>(2, 64, Kind::Scalar, "loop(func, args, ...)",
        "func applied to the elements of its arguments; the results as a tuple."),
    // the parallel forms give the results of the sequential ones
    fn<"ploop", &loopFn>(2, 64, Kind::Scalar, "ploop(func, args, ...)",
        "func applied to the elements of its arguments; the results as a tuple (as loop)."),
    fn<"pcall", &callFn>(1, 64, Kind::Scalar, "pcall(func, args, ...)",
        "func called with the arguments (as call)."),
    fn<"eachLeft", &eachLeftFn>(3, 3, Kind::Scalar, "eachLeft(func, X, Y)",
        "func(X[i], Y) for each element of X."),
    fn<"eachRight", &eachRightFn>(3, 3, Kind::Scalar, "eachRight(func, X, Y)",
        "func(X, Y[j]) for each element of Y."),
    fn<"accumulate", &accumulateFn>(2, 3, Kind::Scalar, "accumulate(func, X, [init])",
        "r[i] = func(r[i-1], X[i]), starting from init or X[0]; every r."),
    fn<"reduce", &reduceFn>(2, 3, Kind::Scalar, "reduce(func, X, [init])",
        "r[i] = func(r[i-1], X[i]), starting from init or X[0]; the last r."),
    fn<"call", &callFn>(1, 64, Kind::Scalar, "call(func, args, ...)",
        "func called with the arguments."),
    fn<"partial", &partialFn>(2, 64, Kind::Scalar, "partial(func, args, ...)",
        "func with its first arguments fixed."),
    fn<"funcByName", &funcByNameFn>(1, 1, Kind::Scalar, "funcByName(name)",
        "The function of a name."),
    fn<"nullCompare", &nullCompareFn>(3, 3, Kind::Scalar, "nullCompare(func, X, Y)",
        "func(X, Y), null where X or Y is null."),
    fn<"rolling", &rollingFn>(3, 6, Kind::Series,
                              "rolling(func, funcArgs, window, [step=1], [fill], [explicitOffset=false])",
        "func over the windows of funcArgs ending every `step` rows."),
}};

}  // namespace qrn::builtin
