// copy, deepCopy, pair, matrix, arrayVector, and the matrix shaping the other operators share.
#include <cstdlib>
#include <cstring>

#include "ContainerUtil.h"
#include "HeldStorage.h"
#include "Matrix.h"
#include "OpSupport.h"
#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "Vector.h"
#include "SystemUtil.h"
#include "VectorUtil.h"

namespace qrn {
namespace op {

// Accepts only a vector whose length is exactly cols * rows and wraps it as the matrix's cells,
// laid out column by column, so a 6-cell vector with cols 2 and rows 3 puts cells 0 to 2 in column
// 0 and cells 3 to 5 in column 1; a 5-cell vector throws.
ConstantSP matrixOf(const ConstantSP& cells, int cols, int rows) {
    if (cells->getForm() != DF_VECTOR || cells->size() != cols * rows)
        throwRuntime("Cannot make a " + std::to_string(rows) + " x " + std::to_string(cols) + " matrix of " +
                     std::to_string(cells->size()) + " cells.");
    // The cells are a fresh result: the matrix takes them as they are.
    return ConstantSP(new Matrix(VectorSP(static_cast<Vector*>(cells.get())), cols, rows));
}

// Gives a flat operator result the rows, columns, labels and index kind of the operand it was
// shaped after, so a result keeps its operand's labels.
ConstantSP matrixLike(const ConstantSP& cells, const ConstantSP& shape) {
    ConstantSP m = matrixOf(cells, shape->columns(), shape->rows());
    Matrix* mm = static_cast<Matrix*>(m.get());
    ConstantSP rl = shape->getRowLabel(), cl = shape->getColumnLabel();
    // Labels are carried over only when present and not scalar; a scalar label leaves the new
    // matrix without one.
    if (!rl.isNull() && !rl->isScalar()) mm->setRowLabel(rl);
    if (!cl.isNull() && !cl->isScalar()) mm->setColumnLabel(cl);
    // same labels, so the same index
    if (auto* from = dynamic_cast<const Matrix*>(shape.get())) mm->setIndexKind(from->indexKind());
    return m;
}

namespace {

// Tuples are rebuilt element by element and tables column by column, each part copied recursively,
// so no nested container is shared with the source; any other value is copied by getValue. The
// nesting check runs at every level of recursion.
ConstantSP deep(const ConstantSP& v) {
    Util::checkValueNesting();
    // A null element inside a tuple or table comes back as it is rather than throwing.
    if (v.isNull()) return v;
    if (isTuple(v)) {
        int n = v->size();
        ConstantSP r = Util::createVector(DT_ANY, n, n);
        for (int i = 0; i < n; ++i) r->set(i, deep(v->get(i)));
        return r;
    }
    if (v->isTable()) {
        const Table* t = static_cast<const Table*>(v.get());
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (int i = 0; i < t->columns(); ++i) {
            names.push_back(t->getColumnName(i));
            cols.push_back(deep(t->getColumn(i)));
        }
        // Column names are kept in order; a null table from createTable is turned into an error.
        ConstantSP r = Util::createTable(names, cols);
        if (r.isNull()) throwRuntime("Cannot copy the table.");
        return r;
    }
    return v->getValue();
}

// The columns of a matrix from an ANY vector of equal-length vectors or a table.
ConstantSP matrixFromColumns(const std::vector<ConstantSP>& cols) {
    // The first column fixes the row count, with a scalar counting as one row; every later column
    // must match it.
    int c = (int)cols.size();
    if (c == 0) throwRuntime("A matrix needs at least one column.");
    int rows = cols[0]->isScalar() ? 1 : cols[0]->size();
    DATA_TYPE t = DT_VOID;
    int scale = 0;
    for (const ConstantSP& x : cols) {
        if (x->getForm() != DF_VECTOR && x->getForm() != DF_SCALAR) throwRuntime("The columns of a matrix must be vectors.");
        if ((x->isScalar() ? 1 : x->size()) != rows) throwRuntime("The columns of a matrix must have the same length.");
        DATA_TYPE xt = x->getType();
        // A VOID column takes any type, and the first typed column fixes the type and scale.
        // Numeric mixes widen by rank, so INT and DOUBLE columns give a DOUBLE matrix; any other
        // mix of typed columns throws.
        if (t == DT_VOID) {
            t = xt;
            scale = x->getExtraParam();
        } else if (xt != t) {
            if (numericRank(xt) >= 0 && numericRank(t) >= 0) t = maxNumeric(t, xt);
            else if (xt != DT_VOID) throwRuntime("The columns of a matrix must have one type.");
        }
    }
    if (physOf(t) == P_NONE) throwRuntime("Cannot make a matrix of type " + typeName(t) + ".");
    // Cells are written straight into one raw buffer of c * rows values and handed to the matrix
    // by finish.
    Result flat(t, c * rows, scale);
    char* dst = (char*)flat.data();
    static const size_t width[] = {0, 1, 2, 4, 8, 4, 8, 16};
    // unit is the byte size of one cell of t's physical kind, looked up by physOf.
    size_t unit = width[physOf(t)];
    bool nulls = false;
    for (int i = 0; i < c; ++i) {
        // Each column is cast to the common type and scale, and a scalar becomes a one-element
        // vector so its data array can be copied.
        ConstantSP col = castTo(cols[i], t, scale);
        if (col->isScalar()) {
            ConstantSP one = newVector(t, 1, scale);
            one->set(0, col);
            col = one;
        }
        const Vector* cv = static_cast<const Vector*>(col.get());
        // Columns without rows may have no storage at all.
        if (rows > 0) std::memcpy(dst + unit * rows * i, cv->getDataArray(), unit * rows);
        // The matrix is flagged as holding nulls if any column's flag is set.
        nulls |= cv->getNullFlag();
    }
    return matrixOf(flat.finish(nulls ? kernel::K_NULL : 0, false), c, rows);
}

}  // namespace
}  // namespace op

// A shallow copy: getValue of the value itself, with no recursion into nested tuples or tables.
ConstantSP OperatorImp::copy(const ConstantSP& v, const ConstantSP&) {
    if (v.isNull()) throw RuntimeException("The value to copy is empty.");
    return v->getValue();
}

// Unlike copy, tables and tuples are copied down to their leaves by deep.
ConstantSP OperatorImp::deepCopy(Heap*, const ConstantSP& v, const ConstantSP&) {
    if (v.isNull()) throw RuntimeException("The value to copy is empty.");
    return op::deep(v);
}

ConstantSP OperatorImp::pair(const ConstantSP& first, const ConstantSP& second) {
    if (first.isNull() || second.isNull() || !first->isScalar() || !second->isScalar())
        throw RuntimeException("A pair is made of two scalars.");
    // ta and tb keep the original types, so the checks and the error below see the types the
    // caller gave even after a and b are replaced.
    ConstantSP a = first, b = second;
    DATA_TYPE ta = a->getType(), tb = b->getType();
    if (ta == DT_VOID && tb == DT_VOID) {
        // Two open ends: a pair of LONG nulls, which indexing reads as "from the start to the end".
        a = op::nullScalar(DT_LONG, 0);
        b = op::nullScalar(DT_LONG, 0);
    }
    // Runs only when both ends are typed and differ: INT and DOUBLE both become DOUBLE, while a
    // STRING with an INT is refused. A single VOID end is passed to createPair unchanged.
    if (ta != tb && ta != DT_VOID && tb != DT_VOID) {
        // Numbers meet at the wider type; other mixes are refused.
        if (op::numericRank(ta) < 0 || op::numericRank(tb) < 0) op::throwIncompatible(ta, tb);
        DATA_TYPE t = op::maxNumeric(ta, tb);
        a = op::castTo(a, t, 0);
        b = op::castTo(b, t, 0);
    }
    ConstantSP p = Util::createPair(a, b);
    // createPair decides whether the two ends can form a pair; a refusal is reported with the
    // caller's original types.
    if (p.isNull()) op::throwIncompatible(ta, tb);
    return p;
}
// The heap is unused; this overload only forwards.
ConstantSP OperatorImp::pair(Heap*, const ConstantSP& first, const ConstantSP& second) { return pair(first, second); }

ConstantSP OperatorImp::matrix(Heap*, std::vector<ConstantSP>& args) {
    // Exactly one non-null value is accepted. A matrix is copied shallowly; a table or tuple gives
    // one column per column or element; a vector or pair becomes a one-column matrix, so a
    // 4-element vector gives 4 rows and 1 column.
    if (args.size() != 1 || args[0].isNull()) throw RuntimeException("matrix takes one value.");
    const ConstantSP& v = args[0];
    if (v->isMatrix()) return v->getValue();
    if (v->isTable()) {
        const Table* t = static_cast<const Table*>(v.get());
        std::vector<ConstantSP> cols;
        for (int i = 0; i < t->columns(); ++i) cols.push_back(t->getColumn(i));
        return op::matrixFromColumns(cols);
    }
    if (op::isTuple(v)) {
        std::vector<ConstantSP> cols;
        for (int i = 0; i < v->size(); ++i) cols.push_back(v->get(i));
        return op::matrixFromColumns(cols);
    }
    if (v->isVector() || v->isPair()) return op::matrixFromColumns({v});
    throw RuntimeException("matrix does not accept a " + Util::getDataFormString(v->getForm()) + ".");
}

ConstantSP OperatorImp::arrayVector(const ConstantSP& index, const ConstantSP& values) {
    if (index.isNull() || values.isNull() || !index->isVector() || !values->isVector())
        throw RuntimeException("arrayVector takes an index vector and a value vector.");
    // The array vector's own index and values: the caller's later writes, appends and clears reach
    // neither its offsets nor the elements they point into, and its appends grow no one else's vector.
    ConstantSP idx = index->getType() == DT_INT ? shareValue(index) : op::castTo(index, DT_INT, 0);
    ConstantSP own = shareValue(values);
    // When the chosen index or values object is still the caller's own, a getValue copy takes its
    // place.
    if (idx.get() == index.get()) idx = index->getValue();
    if (own.get() == values.get()) own = values->getValue();
    VectorSP iv(static_cast<Vector*>(idx.get()));
    VectorSP vv(static_cast<Vector*>(own.get()));
    // createArrayVector returns null when the index does not fit the values. Index [2, 5] over 5
    // values gives rows of 2 and 3 values; an index ending at 4 is refused.
    VectorSP r = Util::createArrayVector(iv, vv);
    if (r.isNull())
        throw RuntimeException("The index of arrayVector must be ascending end offsets whose last one is the number of "
                               "values (" + std::to_string(values->size()) + ").");
    return r;
}
// The heap is unused; this overload only forwards.
ConstantSP OperatorImp::arrayVector(Heap*, const ConstantSP& index, const ConstantSP& values) {
    return arrayVector(index, values);
}

}  // namespace qrn
