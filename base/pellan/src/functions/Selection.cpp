// Selection: parts of matrices, tables and array vectors by position (slice,
// cell, cells, col, row, eachAt), by label or condition (loc), by key
// (sliceByKey), and a matrix's row labels (rowNames). A position past the end
// gives a null, as indexing does.
#include <algorithm>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "Executors.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Void.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Positions chosen by an index: a scalar, a vector of integers, or a pair
// a:b (a up to, not including, b; descending when a > b). `single` tells a scalar.
struct Pick {
    std::vector<INDEX> at;
    bool all = true;
    bool single = false;
};

Pick pickPositions(Call& c, const ConstantSP& x, INDEX size, const char* what) {
    Pick p;
    if (x.isNull() || x->isNothing() || (x->isScalar() && x->getType() == DT_VOID)) {
        for (INDEX i = 0; i < size; ++i) p.at.push_back(i);
        return p;
    }
    p.all = false;
    auto integral = [&](const ConstantSP& v) {
        DATA_CATEGORY k = v->getCategory();
        if (k != INTEGRAL) c.fail(std::string(what) + " must be an integer, a vector of integers or a pair");
    };
    integral(x);
    if (x->isPair()) {
        if (x->isNull(0) || x->isNull(1)) c.fail(std::string(what) + " must be a pair of two integers");
        long long a = x->getLong(0), b = x->getLong(1);
        if (a <= b)
            for (long long i = a; i < b; ++i) p.at.push_back(i < 0 || i >= size ? -1 : static_cast<INDEX>(i));
        else
            for (long long i = a - 1; i >= b; --i) p.at.push_back(i < 0 || i >= size ? -1 : static_cast<INDEX>(i));
    } else if (x->isScalar()) {
        long long i = x->isNull() ? -1 : x->getLong();
        p.at.push_back(i < 0 || i >= size ? -1 : static_cast<INDEX>(i));
        p.single = true;
    } else if (x->isVector() && !x->isMatrix()) {
        for (INDEX k = 0; k < x->size(); ++k) {
            long long i = x->isNull(k) ? -1 : x->getLong(k);
            p.at.push_back(i < 0 || i >= size ? -1 : static_cast<INDEX>(i));
        }
    } else {
        c.fail(std::string(what) + " must be an integer, a vector of integers or a pair");
    }
    return p;
}

ConstantSP gatherOrNull(const ConstantSP& x, const std::vector<INDEX>& at) {
    if (at.empty()) return Util::createVector(x->getType(), 0, 0, true, x->getExtraParam());
    return gatherPositions(x, at);
}

// The cells of a matrix at the picked rows and columns, as a matrix with the labels that go with them.
ConstantSP matrixPart(Call& c, Matrix* m, const Pick& r, const Pick& k) {
    INDEX rows = m->rows();
    std::vector<INDEX> flat;
    flat.reserve(r.at.size() * k.at.size());
    for (INDEX j : k.at)
        for (INDEX i : r.at) flat.push_back(i < 0 || j < 0 ? -1 : j * rows + i);
    ConstantSP data = gatherOrNull(m->getData(), flat);
    if (r.single && k.single) return data->get(0);
    VectorSP out = Util::createMatrix(data->getType(), static_cast<int>(k.at.size()), static_cast<int>(r.at.size()),
                                      static_cast<int>(k.at.size()), data->getExtraParam());
    if (out.isNull()) c.fail("The selection cannot form a matrix");
    auto* mx = static_cast<Matrix*>(out.get());
    if (!flat.empty()) mx->set(0, 0, data);
    mx->setNullFlag(data->hasNull());
    if (!m->getRowLabel().isNull() && !r.at.empty()) mx->setRowLabel(gatherPositions(m->getRowLabel(), r.at));
    if (!m->getColumnLabel().isNull() && !k.at.empty())
        mx->setColumnLabel(gatherPositions(m->getColumnLabel(), k.at));
    keepIndexMark(out, m->isIndexed(), m->indexKind() == Matrix::IndexKind::Series);
    return out;
}

ConstantSP tablePart(Call& c, Table* t, const Pick& r, const Pick& k) {
    if (r.single && k.single) {
        if (r.at[0] < 0 || k.at[0] < 0) return new Void();
        return t->getColumn(k.at[0])->get(r.at[0]);
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX j : k.at) {
        if (j < 0) c.fail("colIndex must be within the columns of the table");
        names.push_back(t->getColumnName(static_cast<int>(j)));
        cols.push_back(gatherOrNull(t->getColumn(j), r.at));
    }
    if (cols.empty()) c.fail("colIndex must choose at least one column");
    ObjectPtr<Table> out = Util::createTable(names, cols);
    if (out.isNull()) c.fail("The selection cannot form a table");
    return out;
}

// slice(obj, rowIndex, [colIndex]): the rows (and columns) of a matrix or
// table at the given positions, or the elements of a vector; an integer, a
// vector of integers or a pair a:b of positions.
ConstantSP sliceFn(Call& c) {
    const ConstantSP& x = c[0];
    ConstantSP colIndex = c.size() > 2 ? c[2] : ConstantSP();
    if (x->isMatrix()) {
        auto* m = static_cast<Matrix*>(x.get());
        return matrixPart(c, m, pickPositions(c, c[1], m->rows(), "rowIndex"),
                          pickPositions(c, colIndex, m->columns(), "colIndex"));
    }
    if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        return tablePart(c, t, pickPositions(c, c[1], t->rows(), "rowIndex"),
                         pickPositions(c, colIndex, t->columns(), "colIndex"));
    }
    if (x->isVector() && !x->isPair()) {
        if (!colIndex.isNull() && !colIndex->isNothing()) {
            auto* av = dynamic_cast<FastArrayVector*>(x.get());
            if (!av) c.fail("colIndex applies to a matrix, a table or an array vector");
            // an array vector's rows cut to the picked element positions
            Pick r = pickPositions(c, c[1], av->size(), "rowIndex");
            std::vector<INDEX> flat, ends;
            for (INDEX i : r.at) {
                if (i >= 0) {
                    Pick k = pickPositions(c, colIndex, av->getRowLength(i), "colIndex");
                    for (INDEX j : k.at) flat.push_back(j < 0 ? -1 : av->getRowStart(i) + j);
                }
                ends.push_back(static_cast<INDEX>(flat.size()));
            }
            VectorSP index = Util::createVector(DT_INT, static_cast<INDEX>(ends.size()));
            for (size_t i = 0; i < ends.size(); ++i) index->setInt(static_cast<INDEX>(i), static_cast<int>(ends[i]));
            ConstantSP values = gatherOrNull(av->getValueVector(), flat);
            return Util::createArrayVector(index, VectorSP(static_cast<Vector*>(values.get())));
        }
        Pick r = pickPositions(c, c[1], x->size(), "rowIndex");
        if (r.single) return r.at[0] < 0 ? ConstantSP(new Void()) : x->get(r.at[0]);
        if (x->getType() == DT_ANY) {
            std::vector<ConstantSP> items;
            for (INDEX i : r.at) items.push_back(i < 0 ? ConstantSP(new Void()) : x->get(i));
            return new AnyVector(std::move(items), static_cast<Vector*>(x.get())->isTuple());
        }
        return gatherOrNull(x, r.at);
    }
    c.fail("obj must be a matrix, a table or a vector");
}

// Positions of a label (vector) matching the filter: a boolean vector of the
// same length, labels (each must be present), or a pair lo:hi of labels
// (inclusive). Without labels, positions serve as labels.
Pick pickLabels(Call& c, const ConstantSP& filter, const ConstantSP& label, INDEX size, const char* what) {
    Pick p;
    if (filter.isNull() || filter->isNothing() || (filter->isScalar() && filter->getType() == DT_VOID)) {
        for (INDEX i = 0; i < size; ++i) p.at.push_back(i);
        return p;
    }
    p.all = false;
    ConstantSP lab = label.isNull() ? ConstantSP(Util::createIndexVector(0, size)) : label;
    if (filter->getCategory() == LOGICAL && !filter->isScalar()) {
        if (filter->size() != size) c.fail(std::string(what) + " as booleans must have one element per label");
        for (INDEX i = 0; i < size; ++i)
            if (!filter->isNull(i) && filter->getBool(i)) p.at.push_back(i);
        return p;
    }
    // numbers match numbers and texts texts by value; another temporal unit is converted
    auto cast = [&](const ConstantSP& v) {
        if (v->getType() == lab->getType()) return v;
        if (isText(v) != isText(lab)) c.fail(std::string(what) + " must be labels of the label's type");
        bool temporal = v->getCategory() == TEMPORAL, labTemporal = lab->getCategory() == TEMPORAL;
        if (temporal != labTemporal) c.fail(std::string(what) + " must be labels of the label's type");
        if (!temporal) return v;
        return OperatorImp::cast(v, new Int(lab->getType()));
    };
    if (filter->isPair()) {
        ConstantSP bounds = cast(filter);
        ConstantSP lo = bounds->get(0), hi = bounds->get(1);
        bool numbers = isNumeric(lab) && lab->getCategory() != TEMPORAL;
        bool integers = numbers && lab->getCategory() == INTEGRAL && bounds->getCategory() == INTEGRAL;
        // label i against a bound: numbers by value (1.5 is not 1), others in the label's type
        auto order = [&](INDEX i, const ConstantSP& b) -> int {
            if (integers) return lab->getLong(i) < b->getLong() ? -1 : lab->getLong(i) > b->getLong();
            if (numbers) return lab->getDouble(i) < b->getDouble() ? -1 : lab->getDouble(i) > b->getDouble();
            return lab->get(i)->compare(0, b);
        };
        for (INDEX i = 0; i < size; ++i) {
            if (lab->isNull(i)) continue;
            bool aboveLo = lo->isNull() || order(i, lo) >= 0;
            bool belowHi = hi->isNull() || order(i, hi) <= 0;
            if (aboveLo && belowHi) p.at.push_back(i);
        }
        return p;
    }
    if (!filter->isScalar() && (!filter->isVector() || filter->isMatrix()))
        c.fail(std::string(what) + " must be labels, booleans or a pair of labels");
    ConstantSP want = cast(filter);
    std::vector<INDEX> found;
    std::vector<ConstantSP> labelSide{lab}, wantSide{want->isScalar() ? ConstantSP(want) : want};
    if (want->isScalar()) {
        VectorSP v = Util::createVector(want->getType(), 0, 1, true, want->getExtraParam());
        v->append(want);
        wantSide[0] = v;
        p.single = true;
    }
    std::vector<INDEX> labelKey, wantKey;
    INDEX keys = joinKeyNumbers(labelSide, wantSide, labelKey, wantKey);
    std::vector<INDEX> firstOf(keys, -1);
    for (INDEX i = 0; i < size; ++i)
        if (firstOf[labelKey[i]] < 0) firstOf[labelKey[i]] = i;
    for (INDEX k = 0; k < static_cast<INDEX>(wantKey.size()); ++k) {
        INDEX at = firstOf[wantKey[k]];
        if (at < 0) c.fail(std::string(what) + ": the label " + wantSide[0]->getString(k) + " does not exist");
        p.at.push_back(at);
    }
    return p;
}

// loc(obj, rowFilter, [colFilter]): the rows and columns of a matrix chosen
// by label (a label, labels, or a pair lo:hi of labels, both included) or by
// booleans; on a table, rows by booleans and columns by name.
ConstantSP locFn(Call& c) {
    const ConstantSP& x = c[0];
    ConstantSP colFilter = c.size() > 2 ? c[2] : ConstantSP();
    if (x->isMatrix()) {
        auto* m = static_cast<Matrix*>(x.get());
        return matrixPart(c, m, pickLabels(c, c[1], m->getRowLabel(), m->rows(), "rowFilter"),
                          pickLabels(c, colFilter, m->getColumnLabel(), m->columns(), "colFilter"));
    }
    if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        VectorSP names = Util::createVector(DT_STRING, t->columns());
        for (INDEX j = 0; j < t->columns(); ++j) names->setString(j, t->getColumnName(static_cast<int>(j)));
        return tablePart(c, t, pickLabels(c, c[1], ConstantSP(), t->rows(), "rowFilter"),
                         pickLabels(c, colFilter, names, t->columns(), "colFilter"));
    }
    c.fail("obj must be a matrix or a table");
}

// cell(obj, row, col): the element of a matrix or table at a row and column position.
ConstantSP cellFn(Call& c) {
    const ConstantSP& x = c[0];
    if (!x->isMatrix() && !x->isTable()) c.fail("obj must be a matrix or a table");
    for (size_t k = 1; k < 3; ++k)
        if (!c[k]->isScalar() || c[k]->getCategory() != INTEGRAL)
            c.fail(std::string(k == 1 ? "row" : "col") + " must be an integer");
    return sliceFn(c);
}

// cells(obj, row, col): the elements of a matrix or table at the (row[i], col[i]) positions.
ConstantSP cellsFn(Call& c) {
    const ConstantSP& x = c[0];
    if (!x->isMatrix() && !x->isTable()) c.fail("obj must be a matrix or a table");
    for (size_t k = 1; k < 3; ++k)
        if (c[k]->getCategory() != INTEGRAL || c[k]->isMatrix() || c[k]->isPair())
            c.fail(std::string(k == 1 ? "row" : "col") + " must be integers");
    INDEX n = c[1]->isScalar() ? (c[2]->isScalar() ? 1 : c[2]->size()) : c[1]->size();
    if (!c[1]->isScalar() && !c[2]->isScalar() && c[2]->size() != n) c.fail("row and col must have one length");
    INDEX rows = x->rows(), cols = x->columns();
    auto at = [&](const ConstantSP& v, INDEX i, INDEX size) -> INDEX {
        long long p = v->isScalar() ? (v->isNull() ? -1 : v->getLong()) : (v->isNull(i) ? -1 : v->getLong(i));
        return p < 0 || p >= size ? -1 : static_cast<INDEX>(p);
    };
    if (x->isMatrix()) {
        std::vector<INDEX> flat(n);
        for (INDEX i = 0; i < n; ++i) {
            INDEX r = at(c[1], i, rows), k = at(c[2], i, cols);
            flat[i] = r < 0 || k < 0 ? -1 : k * rows + r;
        }
        return gatherOrNull(static_cast<Matrix*>(x.get())->getData(), flat);
    }
    auto* t = static_cast<Table*>(x.get());
    std::vector<ConstantSP> items;
    for (INDEX i = 0; i < n; ++i) {
        INDEX r = at(c[1], i, rows), k = at(c[2], i, cols);
        items.push_back(r < 0 || k < 0 ? ConstantSP(new Void()) : t->getColumn(k)->get(r));
    }
    return assembleScalars(items, DT_DOUBLE);
}

// col(obj, index): column `index` of a matrix or table as a vector; with a vector
// or pair of positions, those columns.
ConstantSP colFn(Call& c) {
    const ConstantSP& x = c[0];
    if (!x->isMatrix() && !x->isTable()) c.fail("obj must be a matrix or a table");
    if (c[1]->isScalar()) {
        if (c[1]->getCategory() != INTEGRAL || c[1]->isNull()) c.fail("index must be an integer");
        long long j = c[1]->getLong();
        if (j < 0 || j >= x->columns()) c.fail("index must be a column position of obj");
        return x->isTable() ? static_cast<Table*>(x.get())->getColumn(static_cast<INDEX>(j))
                            : static_cast<Matrix*>(x.get())->getColumn(static_cast<INDEX>(j));
    }
    Args a{x, new Void(), c[1]};
    Call sub{c.heap, a, c.name};
    return sliceFn(sub);
}

// row(obj, index): row `index` of a matrix as a vector, or of a table as a
// dictionary of column name to value; with a vector or pair of positions, those rows.
ConstantSP rowFn(Call& c) {
    const ConstantSP& x = c[0];
    if (!x->isMatrix() && !x->isTable()) c.fail("obj must be a matrix or a table");
    if (c[1]->isScalar()) {
        if (c[1]->getCategory() != INTEGRAL || c[1]->isNull()) c.fail("index must be an integer");
        long long i = c[1]->getLong();
        if (i < 0 || i >= x->rows()) c.fail("index must be a row position of obj");
        if (x->isTable()) return static_cast<Table*>(x.get())->get(static_cast<int>(i));
        auto* m = static_cast<Matrix*>(x.get());
        std::vector<INDEX> flat;
        for (INDEX j = 0; j < m->columns(); ++j) flat.push_back(j * m->rows() + static_cast<INDEX>(i));
        return gatherOrNull(m->getData(), flat);
    }
    Args a{x, c[1]};
    Call sub{c.heap, a, c.name};
    return sliceFn(sub);
}

// rowNames(X): the row labels of a matrix (null when it has none).
ConstantSP rowNamesFn(Call& c) {
    if (!c[0]->isMatrix()) c.fail("X must be a matrix");
    ConstantSP label = c[0]->getRowLabel();
    // The matrix's own labels: the answer is a copy, so editing it never renames or breaks the matrix.
    return label.isNull() ? ConstantSP(new Void()) : label->getValue();
}

// eachAt(X, index): for each element i of X (a tuple, an array vector, or the
// columns of a matrix), X[i] at index[i]; a scalar index applies to every element.
ConstantSP eachAtFn(Call& c) {
    const ConstantSP& x = c[0];
    const ConstantSP& index = c[1];
    bool nested = x->isVector() && !x->isPair() && (x->getType() == DT_ANY || dynamic_cast<FastArrayVector*>(x.get()));
    if (!x->isMatrix() && !nested)
        c.fail("X must be a tuple, an array vector or a matrix");
    INDEX n = x->isMatrix() ? x->columns() : x->size();
    bool scalarIndex = index->isScalar();
    if (!scalarIndex && (!index->isVector() || index->isMatrix() || index->size() != n))
        c.fail("index must be a scalar or have one element per element of X");
    auto* av = dynamic_cast<FastArrayVector*>(x.get());
    if (av && index->getCategory() == INTEGRAL && (scalarIndex || index->getType() != DT_ANY)) {
        std::vector<INDEX> flat(n);
        for (INDEX i = 0; i < n; ++i) {
            long long k = scalarIndex ? (index->isNull() ? -1 : index->getLong())
                                      : (index->isNull(i) ? -1 : index->getLong(i));
            flat[i] = k < 0 || k >= av->getRowLength(i) ? -1 : av->getRowStart(i) + static_cast<INDEX>(k);
        }
        return gatherOrNull(av->getValueVector(), flat);
    }
    std::vector<ConstantSP> items;
    for (INDEX i = 0; i < n; ++i) {
        ConstantSP element = x->get(i);
        ConstantSP at = scalarIndex ? ConstantSP(index) : index->get(i);
        items.push_back(OperatorImp::at(c.heap, element, at));
    }
    return assembleScalars(items, DT_DOUBLE);
}

// sliceByKey(table, rowKeys, [colNames]): the rows of a keyed or indexed
// table with the given keys (in their order; absent keys give no row), and
// the named columns (all when not given). A key of several columns is a
// tuple of vectors or, for one row, a tuple of scalars.
ConstantSP sliceByKeyFn(Call& c) {
    if (!c[0]->isTable()) c.fail("table must be a keyed or indexed table");
    auto* t = static_cast<Table*>(c[0].get());
    int keyCount = t->getKeyColumnCount();
    if (keyCount == 0) c.fail("table must be a keyed or indexed table");
    std::vector<ConstantSP> tableKeys, wanted;
    for (int k = 0; k < keyCount; ++k) tableKeys.push_back(t->getColumn(t->getKeyColumnIndex(k)));
    const ConstantSP& keys = c[1];
    if (keyCount == 1) {
        if (keys->getType() == DT_ANY) c.fail("rowKeys must be a scalar or a vector of keys");
        wanted.push_back(keys);
    } else {
        if (!keys->isVector() || keys->getType() != DT_ANY || keys->size() != keyCount)
            c.fail("rowKeys must be a tuple with one element per key column");
        for (int k = 0; k < keyCount; ++k) wanted.push_back(keys->get(k));
    }
    INDEX n = -1;
    for (ConstantSP& w : wanted) {
        if (w->isScalar()) {
            VectorSP v = Util::createVector(w->getType(), 0, 1, true, w->getExtraParam());
            if (v.isNull() || !v->append(w)) c.fail("rowKeys must be keys of the key columns' types");
            w = v;
        }
        if (!w->isVector() || w->isMatrix()) c.fail("rowKeys must be keys of the key columns' types");
        if (n >= 0 && w->size() != n) c.fail("The key vectors of rowKeys must have one length");
        n = w->size();
    }
    std::vector<INDEX> tableKey, wantKey;
    INDEX count = joinKeyNumbers(tableKeys, wanted, tableKey, wantKey);
    std::vector<INDEX> rowOf(count, -1);
    for (INDEX i = 0; i < static_cast<INDEX>(tableKey.size()); ++i) rowOf[tableKey[i]] = i;
    std::vector<INDEX> rows;
    for (INDEX k : wantKey)
        if (rowOf[k] >= 0) rows.push_back(rowOf[k]);
    Pick r;
    r.at = rows;
    r.all = false;
    Pick cols;
    if (c.size() > 2 && !c[2]->isNothing()) {
        if (!isText(c[2])) c.fail("colNames must be column names");
        cols.all = false;
        INDEX m = c[2]->isScalar() ? 1 : c[2]->size();
        for (INDEX j = 0; j < m; ++j) {
            std::string name = c[2]->isScalar() ? c[2]->getString() : c[2]->getString(j);
            int at = t->getColumnIndex(name);
            if (at < 0) c.fail("colNames: the column \"" + name + "\" does not exist");
            cols.at.push_back(at);
        }
    } else {
        for (INDEX j = 0; j < t->columns(); ++j) cols.at.push_back(j);
    }
    return tablePart(c, t, r, cols);
}

}  // namespace

const Family selection{{
    fn<"slice", &sliceFn>(2, 3, Kind::Table, "slice(obj, rowIndex, [colIndex])",
        "The rows (and columns) of a matrix or table at the given positions, or elements of a vector."),
    fn<"loc", &locFn>(2, 3, Kind::Table, "loc(obj, rowFilter, [colFilter])",
        "The rows and columns of a matrix chosen by label or by booleans."),
    fn<"cell", &cellFn>(3, 3, Kind::Table, "cell(obj, row, col)",
        "The element of a matrix or table at a row and column position."),
    fn<"cells", &cellsFn>(3, 3, Kind::Table, "cells(obj, row, col)",
        "The elements of a matrix or table at the (row[i], col[i]) positions."),
    fn<"col", &colFn>(2, 2, Kind::Table, "col(obj, index)",
        "A column of a matrix or table by position."),
    fn<"row", &rowFn>(2, 2, Kind::Table, "row(obj, index)",
        "A row of a matrix (a vector) or of a table (a dictionary) by position."),
    fn<"rowNames", &rowNamesFn>(1, 1, Kind::Table, "rowNames(X)",
        "The row labels of a matrix."),
    fn<"eachAt", &eachAtFn>(2, 2, Kind::Table, "eachAt(X, index)",
        "For each element i of X, X[i] at index[i]."),
    fn<"sliceByKey", &sliceByKeyFn>(2, 3, Kind::Table, "sliceByKey(table, rowKeys, [colNames])",
        "The rows of a keyed or indexed table with the given keys."),
}};

}  // namespace qrn::builtin
