// Shapes of operator operands: broadcasting, length checks, pairs, matrices, tables, tuples.
#include <string>

#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "Matrix.h"
#include "OpSupport.h"
#include "Table.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "Vector.h"
#include "../functions/VectorSupport.h"

namespace qrn {
namespace op {

namespace {

std::string formName(const ConstantSP& v) { return Util::getDataFormString(v->getForm()); }

// Only scalars, vectors, pairs and matrices get past this; any other form throws with the
// operator's name. Tables, tuples and array vectors are dispatched before it is called.
void refuseForm(const char* name, const ConstantSP& v) {
    DATA_FORM f = v->getForm();
    if (f == DF_SCALAR || f == DF_VECTOR || f == DF_PAIR || f == DF_MATRIX) return;
    throwRuntime(std::string("The operator ") + name + " does not accept a " + formName(v) + " operand.");
}

// A flat result takes the shape of the operand that gave it its length.
ConstantSP shapeLike(const ConstantSP& flat, const ConstantSP& shape) {
    // A scalar result stays scalar whatever the shape.
    if (flat->getForm() == DF_SCALAR) return flat;
    DATA_FORM f = shape->getForm();
    if (f == DF_PAIR) {
        // A pair result is the same flat vector, re-tagged in place.
        flat->setForm(DF_PAIR);
        return flat;
    }
    // A matrix result also takes the operand's labels and index kind through matrixLike.
    if (f == DF_MATRIX) return matrixLike(flat, shape);
    return flat;
}

ConstantSP tableBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    // Column names come from a when it is a table, otherwise from b.
    const ConstantSP& shape = a->isTable() ? a : b;
    const Table* t = static_cast<const Table*>(shape.get());
    int cols = t->columns();
    int rows = t->size();
    const Table* other = nullptr;
    // Two tables must agree in rows and columns, and their columns pair up by position, not by
    // name.
    if (a->isTable() && b->isTable()) {
        other = static_cast<const Table*>(b.get());
        if (other->columns() != cols || other->size() != rows)
            throwRuntime(std::string("The two tables of ") + name + " must have the same number of rows and columns.");
    } else {
        // A non-table operand must be a scalar or have one element per table row; it is then
        // combined whole with each column, so a 3-row table with a 3-element vector combines every
        // column element-wise with that vector.
        const ConstantSP& x = a->isTable() ? b : a;
        if (!x->isScalar() && x->size() != rows)
            throwRuntime(std::string("The operand of ") + name + " must be a scalar or have one element per table row.");
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> out;
    for (int i = 0; i < cols; ++i) {
        names.push_back(t->getColumnName(i));
        ConstantSP ca = a->isTable() ? static_cast<const Table*>(a.get())->getColumn(i) : a;
        ConstantSP cb = b->isTable() ? static_cast<const Table*>(b.get())->getColumn(i) : b;
        // Each column goes back through applyBinary, so columns of any form are handled by the
        // same rules.
        out.push_back(applyBinary(name, ca, cb, fn));
    }
    // A null table from createTable is turned into an error naming the operator.
    ConstantSP r = Util::createTable(names, out);
    if (r.isNull()) throwRuntime(std::string("The result of ") + name + " cannot form a table.");
    return r;
}

ConstantSP tupleBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    // The result has the tuple's length. A scalar operand is reused for every element, and a
    // non-scalar one must have the same length and is read one element at a time.
    const ConstantSP& shape = isTuple(a) ? a : b;
    int n = shape->size();
    bool aEach = !a->isScalar(), bEach = !b->isScalar();
    if (aEach && bEach && a->size() != b->size())
        throwRuntime(std::string("The two operands of ") + name + " must have the same length (" +
                     std::to_string(a->size()) + " and " + std::to_string(b->size()) + ").");
    ConstantSP r = Util::createVector(DT_ANY, n, n);
    for (int i = 0; i < n; ++i) {
        ConstantSP x = aEach ? a->get(i) : a;
        ConstantSP y = bEach ? b->get(i) : b;
        // Each pair of elements is combined by applyBinary, so nested tuples recurse; the results
        // are gathered in an ANY vector.
        r->set(i, applyBinary(name, x, y, fn));
    }
    return r;
}

const FastArrayVector* arrayOf(const ConstantSP& v) {
    // Null both for values that are not array vectors and for objects that are not
    // FastArrayVector.
    return v->isArray() && v->isVector() ? dynamic_cast<const FastArrayVector*>(v.get()) : nullptr;
}

ConstantSP rebuildArray(const FastArrayVector* shape, const ConstantSP& values) {
    // The result keeps shape's row boundaries through a copy of its index vector, over the new
    // values.
    VectorSP r = Util::createArrayVector(shape->copyIndexVector(), VectorSP(static_cast<Vector*>(values.get())));
    if (r.isNull()) throwRuntime("Cannot rebuild the array vector.");
    return r;
}

// Array vectors work on their values: with a scalar, or with an array vector of the same rows.
ConstantSP arrayBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    const FastArrayVector* x = arrayOf(a);
    const FastArrayVector* y = arrayOf(b);
    if (x && y) {
        const ConstantSP xi = x->getIndexVector(), yi = y->getIndexVector();
        bool same = xi->size() == yi->size();
        // Rows match only when the index vectors match entry by entry: offsets [2, 5] and [2, 5]
        // pass, while [3, 5] is refused even though it also holds 5 values.
        for (int i = 0; same && i < xi->size(); ++i) same = xi->getInt(i) == yi->getInt(i);
        if (!same) throwRuntime(std::string("The two array vectors of ") + name + " must have rows of the same lengths.");
        // Matching rows let the value vectors be combined flat, as plain vectors of equal length.
        return rebuildArray(x, applyBinary(name, x->getValueVector(), y->getValueVector(), fn));
    }
    const ConstantSP& other = x ? b : a;
    // With one array vector the other operand must be a scalar; a plain vector is refused.
    if (!other->isScalar())
        throwRuntime(std::string("The operator ") + name + " takes an array vector with a scalar or an array vector.");
    if (x) return rebuildArray(x, applyBinary(name, x->getValueVector(), b, fn));
    return rebuildArray(y, applyBinary(name, a, y->getValueVector(), fn));
}

// The union of two strictly increasing label vectors, and for each label its
// position in a and in b (-1: absent).
ConstantSP labelUnion(const ConstantSP& a, const ConstantSP& b, std::vector<INDEX>& inA, std::vector<INDEX>& inB) {
    // A merge walk: the smaller label is taken, and equal labels consume both sides and record
    // both positions. For a = [1, 3] and b = [2, 3], pick becomes [0, -1, 1], inA [0, -1, 1] and
    // inB [-1, 0, 1].
    INDEX na = a->size(), nb = b->size(), i = 0, j = 0;
    std::vector<INDEX> pick;  // position in a (>= 0) or in b (-1 - j)
    while (i < na || j < nb) {
        // Once one side is used up, c is forced so that only the other side is taken.
        int c = i == na ? 1 : j == nb ? -1 : a->compare(i, b->get(j));
        if (c <= 0) {
            pick.push_back(i);
            inA.push_back(i++);
            inB.push_back(c == 0 ? j++ : -1);
        } else {
            pick.push_back(-1 - j);
            inA.push_back(-1);
            inB.push_back(j++);
        }
    }
    // b's labels are appended to a copy of a's, so a's own labels stay unchanged and b's label j
    // sits at na + j; in the example above, both is [1, 3, 2, 3] and at is [0, 2, 1], which
    // gathers [1, 2, 3].
    ConstantSP both = a->getValue();
    if (!static_cast<Vector*>(both.get())->append(b))
        throwRuntime("The labels of two indexed operands must be of compatible types.");
    std::vector<INDEX> at(pick.size());
    for (size_t k = 0; k < pick.size(); ++k) at[k] = pick[k] >= 0 ? pick[k] : na + (-1 - pick[k]);
    return builtin::gatherPositions(both, at);
}

// The cells of m laid out on other rows and columns (-1: a null row or column).
ConstantSP relaid(const Matrix* m, const std::vector<INDEX>& rows, const std::vector<INDEX>& cols) {
    std::vector<INDEX> at;
    at.reserve(rows.size() * cols.size());
    // Positions are column-major, with cell (r, c) at c * m->rows() + r. For a 2-row m with rows
    // [0, -1, 1] and cols [0], at is [0, -1, 1].
    for (INDEX c : cols)
        for (INDEX r : rows) at.push_back(c < 0 || r < 0 ? -1 : c * m->rows() + r);
    return builtin::gatherPositions(m->getData(), at);
}

// Two indexed operands align by label: the result has the union of their row
// labels (and of their column labels when both have them), nulls where a label
// is missing on one side.
ConstantSP indexedBinary(const char* name, const Matrix* a, const Matrix* b, FlatBinary fn) {
    std::vector<INDEX> rowsA, rowsB, colsA, colsB;
    ConstantSP rowLabels = labelUnion(a->getRowLabel(), b->getRowLabel(), rowsA, rowsB);
    ConstantSP colLabels;
    // Column labels are merged only when both operands have them and both are of the Matrix kind.
    if (!a->getColumnLabel().isNull() && !b->getColumnLabel().isNull() &&
        a->indexKind() == Matrix::IndexKind::Matrix && b->indexKind() == Matrix::IndexKind::Matrix) {
        colLabels = labelUnion(a->getColumnLabel(), b->getColumnLabel(), colsA, colsB);
    } else {
        // Otherwise columns pair up by position, their counts must match, and a's column labels,
        // possibly null, are kept.
        if (a->columns() != b->columns())
            throwRuntime(std::string("The two indexed operands of ") + name + " must have the same number of columns.");
        for (INDEX c = 0; c < a->columns(); ++c) colsA.push_back(c), colsB.push_back(c);
        colLabels = a->getColumnLabel();
    }
    int rows = static_cast<int>(rowsA.size()), cols = static_cast<int>(colsA.size());
    // Both relaid grids have the same rows and columns, so applyBinary sees two flat vectors of
    // equal length.
    ConstantSP flat = applyBinary(name, relaid(a, rowsA, colsA), relaid(b, rowsB, colsB), fn);
    if (flat->isScalar()) return flat;
    ConstantSP r = matrixOf(flat, cols, rows);
    auto* m = static_cast<Matrix*>(r.get());
    m->setRowLabel(rowLabels);
    if (!colLabels.isNull()) m->setColumnLabel(colLabels);
    // The result is a Series only when both operands are; any other mix gives the Matrix kind.
    bool series = a->indexKind() == Matrix::IndexKind::Series && b->indexKind() == Matrix::IndexKind::Series;
    m->setIndexKind(series ? Matrix::IndexKind::Series : Matrix::IndexKind::Matrix);
    return r;
}

}  // namespace

ConstantSP applyBinary(const char* name, const ConstantSP& a, const ConstantSP& b, FlatBinary fn) {
    if (a.isNull() || b.isNull()) throwRuntime(std::string("The operands of ") + name + " must not be empty.");
    Util::checkValueNesting(name);
    // Order matters: tables first, then tuples, then array vectors, so a table combined with a
    // tuple goes to tableBinary.
    if (a->isTable() || b->isTable()) return tableBinary(name, a, b, fn);
    if (isTuple(a) || isTuple(b)) return tupleBinary(name, a, b, fn);
    if (arrayOf(a) || arrayOf(b)) return arrayBinary(name, a, b, fn);
    refuseForm(name, a);
    refuseForm(name, b);
    // Only two indexed matrices align by label; one indexed operand with an unindexed one is
    // combined by position below.
    if (a->isIndexed() && b->isIndexed() && a->isMatrix() && b->isMatrix())
        return indexedBinary(name, static_cast<const Matrix*>(a.get()), static_cast<const Matrix*>(b.get()), fn);
    // Plain matrices must agree in both dimensions, not only in cell count.
    if (a->isMatrix() && b->isMatrix() && (a->rows() != b->rows() || a->columns() != b->columns()))
        throwRuntime(std::string("The two matrices of ") + name + " must have the same dimensions.");
    Operand oa = operandOf(a), ob = operandOf(b);
    int n;
    // A matrix counts rows * columns cells, so a 2 x 3 matrix combines with a 6-element vector,
    // and the result takes the matrix's shape.
    if (oa.scalar && ob.scalar) {
        n = 1;
    } else if (oa.scalar) {
        n = ob.size;
    } else if (ob.scalar) {
        n = oa.size;
    } else {
        if (oa.size != ob.size)
            throwRuntime(std::string("The two operands of ") + name + " must have the same length (" +
                         std::to_string(oa.size) + " and " + std::to_string(ob.size) + ").");
        n = oa.size;
    }
    // fn gets both operands, the element count and whether the result is a single scalar.
    ConstantSP r = fn(oa, ob, n, oa.scalar && ob.scalar);
    // The shape comes from a's matrix, then b's matrix, then a pair, so a matrix combined with a
    // pair gives a matrix.
    if (a->isMatrix()) return shapeLike(r, a);
    if (b->isMatrix()) return shapeLike(r, b);
    if (a->isPair()) return shapeLike(r, a);
    if (b->isPair()) return shapeLike(r, b);
    return r;
}

ConstantSP applyUnary(const char* name, const ConstantSP& a, FlatUnary fn) {
    if (a.isNull()) throwRuntime(std::string("The operand of ") + name + " must not be empty.");
    Util::checkValueNesting(name);
    // Tables are processed column by column and tuples element by element, recursing through
    // applyUnary.
    if (a->isTable()) {
        const Table* t = static_cast<const Table*>(a.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> out;
        for (int i = 0; i < t->columns(); ++i) {
            names.push_back(t->getColumnName(i));
            out.push_back(applyUnary(name, t->getColumn(i), fn));
        }
        return Util::createTable(names, out);
    }
    if (isTuple(a)) {
        int n = a->size();
        ConstantSP r = Util::createVector(DT_ANY, n, n);
        for (int i = 0; i < n; ++i) r->set(i, applyUnary(name, a->get(i), fn));
        return r;
    }
    // An array vector keeps its rows while its values are processed flat.
    if (const FastArrayVector* x = arrayOf(a)) return rebuildArray(x, applyUnary(name, x->getValueVector(), fn));
    refuseForm(name, a);
    Operand o = operandOf(a);
    ConstantSP r = fn(o, o.size, o.scalar);
    return a->isMatrix() || a->isPair() ? shapeLike(r, a) : r;
}

}  // namespace op
}  // namespace qrn
