/*
 * Presents a read-only selection of a source table's rows and reads every cell through the source.
 * The selection is either a contiguous range (start_, rows_) or an explicit list of row positions
 * (rowIndex_). Both reset overloads check positions against the source's current size before
 * storing them; a range clears rowIndex_, and a list sets start_ to 0. Column reads gather the
 * rows for a list, and for a range give a window on the source column, cached per column in
 * windows_ and re-pointed when nothing else holds it. Append, update, remove and renaming are
 * refused.
 */
#include "SubTable.h"

#include "AnyVector.h"
#include "Vector.h"

#include "ContainerOps.h"
#include "Exceptions.h"

namespace qrn {

SubTable::SubTable(const ObjectPtr<Table>& source, int start, int length)
    : AbstractTable(source.isNull() ? std::string() : source->getName()), source_(source) {
    // Checked after the initializer list, which already guards its name read against a null
    // source.
    if (source_.isNull()) throw RuntimeException("A sub-table needs a source table.");
    reset(start, length);
}

SubTable::SubTable(const ObjectPtr<Table>& source, const ConstantSP& rows)
    : AbstractTable(source.isNull() ? std::string() : source->getName()), source_(source) {
    if (source_.isNull()) throw RuntimeException("A sub-table needs a source table.");
    reset(rows);
}

SubTable::~SubTable() = default;

void SubTable::reset(int start, int length) {
    int n = source_->size();
    // Written as length > n - start so start + length can't overflow: with n = 10, start 10 and
    // length 0 is accepted as empty, but start 8 and length 3 is not.
    if (start < 0 || length < 0 || start > n || length > n - start) {
        throw RuntimeException("Sub-table rows [" + std::to_string(start) + ", " + std::to_string(start + length) +
                               ") are out of the source's range [0, " + std::to_string(n) + ").");
    }
    rowIndex_.clear();
    start_ = start;
    rows_ = length;
}

void SubTable::reset(const ConstantSP& rows) {
    // A scalar is accepted too, as long as its category is integral.
    if (rows.isNull() || !(rows->isVector() || rows->isScalar()) ||
        !(rows->getCategory() == INTEGRAL)) {
        throw RuntimeException("A sub-table's rows must be given as an integer index vector.");
    }
    int n = source_->size();
    std::vector<INDEX> positions = containers::readIndexes(rows);
    // Every position is checked before any member changes, so a bad list leaves the previous
    // selection in place.
    for (INDEX r : positions) {
        if (r < 0 || r >= n) {
            throw RuntimeException("Sub-table row " + std::to_string(r) + " is out of the source's range [0, " +
                                   std::to_string(n) + ").");
        }
    }
    rowIndex_ = containers::indexVector(positions);
    start_ = 0;
    rows_ = static_cast<int>(positions.size());
}

ConstantSP SubTable::getIndexes() const {
    // A list answers its stored index vector's getValue; a range is spelled out, so start 4 with 3
    // rows gives [4, 5, 6].
    if (!rowIndex_.isNull()) return rowIndex_->getValue();
    std::vector<INDEX> positions(rows_);
    for (int i = 0; i < rows_; ++i) positions[i] = start_ + i;
    return containers::indexVector(positions);
}

// Maps a sub-table row to a source row: in range mode row 2 with start 5 is source row 7, and in
// list mode it is the list's element. No range check is made here.
int SubTable::getSourceRow(int row) const { return rowIndex_.isNull() ? start_ + row : rowIndex_->getInt(row); }

ConstantSP SubTable::getColumn(INDEX index) const {
    ConstantSP col = source_->getColumn(index);
    if (!rowIndex_.isNull()) return containers::gather(col, rowIndex_);
    // A range is read through a read-only window on the source column: no copy. An array
    // column's rows are copied into an array vector of their own: readers of array vectors
    // take their offsets and values, which a window does not have.
    auto* vec = dynamic_cast<Vector*>(col.get());
    if (vec == nullptr || vec->getType() >= ARRAY_TYPE_BASE) return containers::copyRange(col, start_, rows_);
    // A negative index gets a fresh window that is not cached, because windows_ is indexed by
    // column position.
    if (index < 0) return new SubVector(VectorSP(vec), start_, rows_, false);
    // windows_ grows on demand to cover the column asked for.
    if (static_cast<size_t>(index) >= windows_.size()) windows_.resize(index + 1);
    // Held by reference, so the assignment below replaces the cache entry itself.
    ObjectPtr<SubVector>& window = windows_[index];
    // Held by no one else: re-pointing it is the same as a new window (a step loop reads each column anew).
    if (!window.isNull() && window->getRefCount() == 1 && window->getSource().get() == vec) {
        window->reset(start_, rows_);
        return window;
    }
    window = new SubVector(VectorSP(vec), start_, rows_, false);
    return window;
}

void SubTable::setColumnName(int, const std::string&) {
    throw RuntimeException("A sub-table can't rename the columns of its source.");
}

// Reads the cell straight from the source column at the mapped row, without building a window.
ConstantSP SubTable::get(INDEX column, INDEX row) const {
    return source_->getColumn(column)->get(getSourceRow(row));
}

ConstantSP SubTable::getValue() const {
    int cols = columns();
    std::vector<ConstantSP> data;
    std::vector<std::string> names;
    data.reserve(cols);
    names.reserve(cols);
    for (int i = 0; i < cols; ++i) {
        ConstantSP col = source_->getColumn(i);
        // Each column is built with copyRange or gather, never a window, and the columns are
        // wrapped in a new BasicTable under this table's name.
        data.push_back(rowIndex_.isNull() ? containers::copyRange(col, start_, rows_)
                                          : containers::gather(col, rowIndex_));
        names.push_back(getColumnName(i));
    }
    BasicTable* copy = new BasicTable(data, names);
    copy->setName(name_);
    return copy;
}

ConstantSP SubTable::getInstance(int size) const {
    // New instances come from the source and so take its layout; a source that is not an
    // AbstractTable throws.
    auto* source = dynamic_cast<const AbstractTable*>(source_.get());
    if (!source) throw RuntimeException("A sub-table of this source can't make new instances.");
    return source->getInstance(size);
}

bool SubTable::append(std::vector<ConstantSP>&, int& insertedRows, std::string& errMsg) {
    // insertedRows is zeroed so the caller never reads a stale count.
    insertedRows = 0;
    errMsg = "A sub-table is read-only: append is not supported.";
    return false;
}

bool SubTable::update(std::vector<ConstantSP>&, const ConstantSP&, std::vector<std::string>&, std::string& errMsg) {
    errMsg = "A sub-table is read-only: update is not supported.";
    return false;
}

bool SubTable::remove(const ConstantSP&, std::string& errMsg) {
    errMsg = "A sub-table is read-only: remove is not supported.";
    return false;
}

}  // namespace qrn
