/*
 * Gives a stream engine a table face built from a list of column names and a dummy table. The
 * constructor fixes each column's type and extra parameter once, and column reads then hand out
 * empty vectors of that layout, so an engine looks like a table with no rows. Lookups by name
 * resolve to a position first and then take the same path as lookups by position, which check the
 * range. Updates, deletions, warmup, serialization, key columns, keyed reads and snapshots are
 * refused here, either with an error message and false or with an exception, unless a subclass
 * supplies them.
 */
#include "StreamEngine.h"

#include <stdexcept>

#include "Exceptions.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {

// A null name list becomes an empty one, so later code can dereference columnNames_ without a
// check; qualifier_ starts as the engine's name.
AbstractStreamEngine::AbstractStreamEngine(const std::string& engineType, const std::string& name,
                                           const std::string& creator,
                                           const SmartPointer<std::vector<std::string>>& columnNames,
                                           const TableSP& dummyTable, const TableSP& outputTable)
    : engineType_(engineType),
      name_(name),
      creator_(creator),
      columnNames_(columnNames.isNull() ? SmartPointer<std::vector<std::string>>(new std::vector<std::string>())
                                        : columnNames),
      dummyTable_(dummyTable),
      outputTable_(outputTable),
      qualifier_(name) {
    const int n = static_cast<int>(columnNames_->size());
    // Only columns present in both the name list and the dummy table take their layout from it: 5
    // names and a 3-column dummy table give real types for 0 to 2, and DT_VOID with extra 0 for 3
    // and 4. A null dummy table leaves every column DT_VOID.
    const int known = dummyTable_.isNull() ? 0 : std::min(n, static_cast<int>(dummyTable_->columns()));
    for (int i = 0; i < n; ++i) {
        columnTypes_.push_back(i < known ? dummyTable_->getColumnType(i) : DT_VOID);
        columnExtras_.push_back(i < known ? dummyTable_->getColumnExtraParam(i) : 0);
    }
}

// Returns the index unchanged when it lies in [0, number of names); otherwise throws out_of_range
// naming the engine and its column count.
int AbstractStreamEngine::checked(int index) const {
    if (index < 0 || index >= static_cast<int>(columnNames_->size()))
        throw std::out_of_range("Stream engine " + name_ + " has no column " + std::to_string(index) + ": it has " +
                                std::to_string(columnNames_->size()) + ".");
    return index;
}

ConstantSP AbstractStreamEngine::getColumn(INDEX index) const {
    const int i = checked(index);
    // Always a zero-length vector: an engine exposes its columns' layout, not rows.
    ConstantSP column = Util::createVector(columnTypes_[i], 0, 0, true, columnExtras_[i]);
    if (column.isNull()) throw RuntimeException("Stream engine " + name_ + " can't make a column of its layout.");
    return column;
}

ConstantSP AbstractStreamEngine::getColumnLabel() const {
    const std::vector<std::string>& names = *columnNames_;
    VectorSP label = Util::createVector(DT_STRING, 0, static_cast<INDEX>(names.size()));
    // Names are appended in order, so label position i matches column i.
    for (const std::string& name : names) label->appendString(&name, 1);
    return label;
}

ConstantSP AbstractStreamEngine::values() const {
    const INDEX n = columns();
    // One ANY element per column, each filled through getColumn, so every element is an empty
    // vector of that column's type.
    VectorSP tuple = Util::createVector(DT_ANY, n);
    for (INDEX i = 0; i < n; ++i) tuple->set(i, getColumn(i));
    return tuple;
}

AbstractStreamEngine::~AbstractStreamEngine() = default;

ConstantSP AbstractStreamEngine::get(INDEX, INDEX) const { throw RuntimeException("get() not supported"); }

bool AbstractStreamEngine::update(std::vector<ConstantSP>&, const ConstantSP&, std::vector<std::string>&,
                                  std::string& errMsg) {
    errMsg = "StreamEngine doesn't support data update.";
    return false;
}

bool AbstractStreamEngine::remove(const ConstantSP&, std::string& errMsg) {
    errMsg = "StreamEngine doesn't support data deletion.";
    return false;
}

bool AbstractStreamEngine::warmup(std::vector<ConstantSP>&, std::string& errMsg) {
    errMsg =
        "warmupStreamEngine currently only supports the reactive state engine and time series engine. "
        "RefId:S03018";
    return false;
}

void AbstractStreamEngine::serialize(SmartPointer<Buffer>&) {
    throw RuntimeException("AbstractStreamEngine::serialize not implemented yet.");
}

ConstantSP AbstractStreamEngine::getKeyColumn() { throw RuntimeException("getKeyColumn not supported"); }

ConstantSP AbstractStreamEngine::get(const ConstantSP&, const std::vector<std::string>&) {
    throw RuntimeException("get not supported");
}

TableSP AbstractStreamEngine::getSnapshotTable(SmartPointer<LockGuard<Mutex>>&, std::string&) {
    throw RuntimeException("getSnapshotTable not supported");
}

// Linear scan by exact match: with duplicate names the first one wins, and -1 means absent.
int AbstractStreamEngine::getColumnIndex(const std::string& name) const {
    const std::vector<std::string>& names = *columnNames_;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return static_cast<int>(i);
    }
    return -1;
}

ConstantSP AbstractStreamEngine::getColumn(const std::string& name) const {
    int index = getColumnIndex(name);
    if (index < 0) throw RuntimeException("Can't find column " + name + " in stream engine " + name_);
    return getColumn(index);
}

// Answers by name alone; the qualifier plays no part.
ConstantSP AbstractStreamEngine::getColumn(const std::string& qualifier, const std::string& name) const {
    return getColumn(name);
}

}  // namespace qrn
