// Indexed series and matrices: matrices whose row labels are strictly
// increasing and marked so (indexedSeries, setIndexedSeries!,
// setIndexedMatrix!), and the predicates that read the mark.
#include "FunctionSupport.h"
#include "Matrix.h"
#include "Scalar.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Labels usable as an index: a vector without nulls, each label above the one before.
void requireIndexLabels(Call& c, const ConstantSP& labels, const char* what) {
    if (labels.isNull() || !labels->isVector() || labels->getForm() != DF_VECTOR || labels->getType() == DT_ANY)
        c.fail(std::string(what) + " must be a vector");
    auto* v = static_cast<Vector*>(labels.get());
    INDEX n = v->size();
    for (INDEX i = 0; i < n; ++i) {
        if (v->isNull(i)) c.fail(std::string(what) + " must not hold nulls");
        if (i > 0 && v->compare(i - 1, i) >= 0) c.fail(std::string(what) + " must be strictly increasing");
    }
}

Matrix* requireMatrix(Call& c, const ConstantSP& x) {
    auto* m = x->getForm() == DF_MATRIX ? dynamic_cast<Matrix*>(x.get()) : nullptr;
    if (!m) c.fail("X must be a matrix");
    return m;
}

// indexedSeries(index, value): a one-column matrix of value whose row labels
// are index (strictly increasing), marked as an indexed series.
ConstantSP indexedSeriesFn(Call& c) {
    requireIndexLabels(c, c[0], "index");
    const ConstantSP& value = c[1];
    if (!value->isVector() || value->getForm() != DF_VECTOR || value->getType() == DT_ANY)
        c.fail("value must be a vector");
    if (value->size() != c[0]->size()) c.fail("index and value must have the same length");
    ConstantSP data = value->getValue();
    auto* m = new Matrix(VectorSP(static_cast<Vector*>(data.get())), 1, static_cast<int>(value->size()));
    ConstantSP result(m);
    m->setRowLabel(c[0]->getValue());
    m->setIndexKind(Matrix::IndexKind::Series);
    return result;
}

// setIndexedSeries!(X): marks a one-column matrix with strictly increasing
// row labels as an indexed series.
ConstantSP setIndexedSeriesFn(Call& c) {
    Matrix* m = requireMatrix(c, c[0]);
    if (m->columns() != 1) c.fail("X must have one column");
    requireIndexLabels(c, m->getRowLabel(), "the row labels of X");
    m->setIndexKind(Matrix::IndexKind::Series);
    return c[0];
}

// setIndexedMatrix!(X): marks a matrix with strictly increasing row labels
// (and column labels, when it has them) as an indexed matrix.
ConstantSP setIndexedMatrixFn(Call& c) {
    Matrix* m = requireMatrix(c, c[0]);
    requireIndexLabels(c, m->getRowLabel(), "the row labels of X");
    if (!m->getColumnLabel().isNull()) requireIndexLabels(c, m->getColumnLabel(), "the column labels of X");
    m->setIndexKind(Matrix::IndexKind::Matrix);
    return c[0];
}

Matrix::IndexKind kindOf(const ConstantSP& x) {
    auto* m = x->getForm() == DF_MATRIX ? dynamic_cast<Matrix*>(x.get()) : nullptr;
    return m ? m->indexKind() : Matrix::IndexKind::None;
}

// isIndexedSeries(X): whether X is an indexed series.
ConstantSP isIndexedSeriesFn(Call& c) { return boolScalar(kindOf(c[0]) == Matrix::IndexKind::Series); }
// isIndexedMatrix(X): whether X is an indexed matrix (not a series).
ConstantSP isIndexedMatrixFn(Call& c) { return boolScalar(kindOf(c[0]) == Matrix::IndexKind::Matrix); }

}  // namespace

const Family indexedSeries{{
    fn<"indexedSeries", &indexedSeriesFn>(2, 2, Kind::Table, "indexedSeries(index, value)"),
    fn<"setIndexedSeries!", &setIndexedSeriesFn>(1, 1, Kind::Table, "setIndexedSeries!(X)"),
    fn<"setIndexedMatrix!", &setIndexedMatrixFn>(1, 1, Kind::Table, "setIndexedMatrix!(X)"),
    fn<"isIndexedSeries", &isIndexedSeriesFn>(1, 1, Kind::Scalar, "isIndexedSeries(X)"),
    fn<"isIndexedMatrix", &isIndexedMatrixFn>(1, 1, Kind::Scalar, "isIndexedMatrix(X)"),
}};

}  // namespace qrn::builtin
