/*
 * Holds a matrix as one column-major vector, data_, shaped by cols_ and rows_, so cell (column c,
 * row r) sits at index c*rows_+r. Optional row and column labels must be vectors matching rows_
 * and cols_, and they are marked non-temporary once the matrix holds them. getValue rebuilds the
 * matrix from full-length sub-vectors, share goes through shareValue, and getString lays the cells
 * out as a padded text table.
 */
#include "Matrix.h"

#include <algorithm>
#include <vector>

#include "HeldStorage.h"

namespace qrn {

// Type and category come from the data vector; the form is set to matrix after construction.
Matrix::Matrix(const VectorSP& data, int cols, int rows)
    : Vector(data->getType(), data->getCategory()), data_(data), cols_(cols), rows_(rows) {
    setForm(DF_MATRIX);
}

Matrix::~Matrix() = default;

// Same shape over data_'s instance; labels and indexKind_ are not carried over.
ConstantSP Matrix::getInstance() const {
    ConstantSP data = data_->getInstance();
    return new Matrix(VectorSP(static_cast<Vector*>(data.get())), cols_, rows_);
}

// Data taken as a sub-vector over its full length, and labels through getValue.
ConstantSP Matrix::getValue() const {
    ConstantSP data = data_->getSubVector(0, data_->size());
    Matrix* m = new Matrix(VectorSP(static_cast<Vector*>(data.get())), cols_, rows_);
    ConstantSP result(m);
    m->rowLabel_ = rowLabel_.isNull() ? rowLabel_ : rowLabel_->getValue();
    m->colLabel_ = colLabel_.isNull() ? colLabel_ : colLabel_->getValue();
    for (const ConstantSP* label : {&m->rowLabel_, &m->colLabel_})
        if (!label->isNull()) (*label)->setTemporary(false);
    m->indexKind_ = indexKind_;
    return result;
}

// Same as getValue, but data and labels go through shareValue, so storage is shared rather than
// rebuilt.
ConstantSP Matrix::share() const {
    Matrix* m = new Matrix(shareValue(data_).getAs<Vector>(), cols_, rows_);
    ConstantSP result(m);
    m->rowLabel_ = rowLabel_.isNull() ? rowLabel_ : shareValue(rowLabel_);
    m->colLabel_ = colLabel_.isNull() ? colLabel_ : shareValue(colLabel_);
    for (const ConstantSP* label : {&m->rowLabel_, &m->colLabel_})
        if (!label->isNull()) (*label)->setTemporary(false);
    m->indexKind_ = indexKind_;
    return result;
}

// Counts the object and its data only, not the labels.
long long Matrix::getAllocatedMemory() const { return sizeof(*this) + data_->getAllocatedMemory(); }

// A null label clears it; otherwise its length must equal rows_. Any change resets indexKind_.
bool Matrix::setRowLabel(const ConstantSP& label) {
    if (!label.isNull() && (!label->isVector() || label->size() != rows_)) return false;
    rowLabel_ = label;
    if (!label.isNull() && label->isTemporary()) label->setTemporary(false);   // held by the matrix
    indexKind_ = IndexKind::None;
    return true;
}

bool Matrix::setColumnLabel(const ConstantSP& label) {
    if (!label.isNull() && (!label->isVector() || label->size() != cols_)) return false;
    colLabel_ = label;
    if (!label.isNull() && label->isTemporary()) label->setTemporary(false);
    return true;
}

ConstantSP Matrix::getColumn(INDEX column) const {
    if (column < 0 || column >= cols_) return ConstantSP();
    // Column-major: with rows_ 3, column 2 is indices 6 to 8.
    return data_->getSubVector(column * rows_, rows_);
}

ConstantSP Matrix::get(INDEX column, INDEX row) const {
    if (column < 0 || column >= cols_ || row < 0 || row >= rows_) return ConstantSP();
    return data_->get(column * rows_ + row);
}

bool Matrix::setColumn(INDEX column, const ConstantSP& value) {
    if (value.isNull() || column < 0 || column >= cols_) return false;
    // A scalar fills the whole column; a vector must have exactly rows_ elements.
    if (!value->isScalar() && value->size() != rows_) return false;
    return data_->fill(column * rows_, rows_, value, 0);
}

bool Matrix::set(INDEX column, INDEX row, const ConstantSP& value) {
    if (value.isNull() || column < 0 || column >= cols_ || row < 0 || row >= rows_) return false;
    // Computed in long long so that column*rows_ cannot overflow int. A vector value writes n
    // consecutive cells and may run into the next column: with rows_ 3, column 0, row 2, a size-2
    // value fills indices 2 and 3. It is refused only past the end of data_.
    long long start = static_cast<long long>(column) * rows_ + row;
    long long n = value->isScalar() ? 1 : value->size();
    if (start + n > data_->size()) return false;
    return data_->fill(static_cast<INDEX>(start), static_cast<int>(n), value, 0);
}

bool Matrix::append(const ConstantSP& value, INDEX start, int len) {
    // len must be whole columns: with rows_ 4, len 8 adds 2 columns. Column labels are dropped
    // because they no longer match cols_.
    if (value.isNull() || rows_ == 0 || len % rows_ != 0) return false;
    if (!data_->append(value, start, len)) return false;
    cols_ += len / rows_;
    if (!colLabel_.isNull()) colLabel_ = ConstantSP();
    return true;
}

std::string Matrix::getString() const {
    // Cells as text, column by column, with the header as the first cell.
    const bool withRowLabel = !rowLabel_.isNull();
    std::vector<std::vector<std::string>> cells;
    if (withRowLabel) {
        std::vector<std::string> col{""};
        for (int r = 0; r < rows_; ++r) col.push_back(rowLabel_->getString(r));
        cells.push_back(std::move(col));
    }
    for (int c = 0; c < cols_; ++c) {
        std::vector<std::string> col;
        col.push_back(colLabel_.isNull() ? "#" + std::to_string(c) : colLabel_->getString(c));
        for (int r = 0; r < rows_; ++r) col.push_back(data_->getElementText(c * rows_ + r));
        cells.push_back(std::move(col));
    }
    std::vector<size_t> width;
    for (const auto& col : cells) {
        size_t w = 0;
        for (const std::string& s : col) w = std::max(w, s.size());
        width.push_back(w);
    }
    std::string out;
    // r runs to rows_ inclusive, because row 0 is the header line.
    for (int r = 0; r <= rows_; ++r) {
        std::string line;
        for (size_t c = 0; c < cells.size(); ++c) {
            const std::string& s = cells[c][r];
            line += s;
            // Pads to the column's width plus one space, with no padding after the last column.
            if (c + 1 < cells.size()) line.append(width[c] - s.size() + 1, ' ');
        }
        out += line;
        out.push_back('\n');
    }
    return out;
}

}  // namespace qrn
