/*
 * Generic table behaviour built only on columns(), size(), getColumnName, getColumn(int) and
 * findColumn. It covers lookups by name, a row read as a dictionary from column name to cell, and
 * slicing by range or by index list. Each slice is a new BasicTable whose columns are copied or
 * gathered from this table, so it shares no rows with it. getString renders the first rows as an
 * aligned text grid.
 */
#include <algorithm>

#include "BasicTable.h"
#include "ContainerOps.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "SubTable.h"

namespace qrn {

// A table made without a name gets a generated one and is marked unnamed; setName clears that
// mark.
AbstractTable::AbstractTable() : name_(generateName()) { setUnnamed(true); }

AbstractTable::AbstractTable(const std::string& name) : name_(name) {}

AbstractTable::~AbstractTable() = default;

void AbstractTable::setName(const std::string& name) {
    name_ = name;
    setUnnamed(false);
}

// Linear search by name: with duplicate names the first match wins, and -1 means none.
int AbstractTable::getColumnIndex(const std::string& name) const {
    int n = columns();
    for (int i = 0; i < n; ++i) {
        if (getColumnName(i) == name) return i;
    }
    return -1;
}

ConstantSP AbstractTable::getColumn(const std::string& name) const {
    int index = getColumnIndex(name);
    if (index < 0) throw RuntimeException("Can't find column " + name + " in table " + name_);
    return getColumn(index);
}

ConstantSP AbstractTable::getColumn(const std::string& qualifier, const std::string& name) const {
    // An empty qualifier matches any table; otherwise it must equal this table's name exactly.
    if (!qualifier.empty() && qualifier != name_) {
        throw RuntimeException("Can't find column " + qualifier + "." + name + " in table " + name_);
    }
    return getColumn(name);
}

DATA_TYPE AbstractTable::getColumnType(int index) const { return getColumn(index)->getType(); }

int AbstractTable::getColumnExtraParam(int index) const { return getColumn(index)->getExtraParam(); }

ConstantSP AbstractTable::getColumnLabel() const {
    std::vector<std::string> names;
    int n = columns();
    names.reserve(n);
    for (int i = 0; i < n; ++i) names.push_back(getColumnName(i));
    return containers::stringVector(names);
}

ConstantSP AbstractTable::values() const {
    std::vector<ConstantSP> cols;
    int n = columns();
    cols.reserve(n);
    for (int i = 0; i < n; ++i) cols.push_back(getColumn(i));
    return containers::anyVector(cols);
}

ConstantSP AbstractTable::get(INDEX index) const {
    if (index < 0 || index >= size()) {
        throw RuntimeException("Row index " + std::to_string(index) + " is out of range [0, " +
                               std::to_string(size()) + ").");
    }
    int n = columns();
    std::vector<ConstantSP> items;
    items.reserve(n);
    for (int i = 0; i < n; ++i) items.push_back(get(i, index));
    // Keys are the column labels and values the row's cells in column order.
    DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    row->set(getColumnLabel(), containers::anyVector(items));
    return row;
}

ConstantSP AbstractTable::get(INDEX column, INDEX row) const { return getColumn(column)->get(row); }

ConstantSP AbstractTable::get(const ConstantSP& index) const {
    // A literal is looked up as a member, a scalar is one row, a pair is a range, and anything
    // else is read as a list of row indexes.
    if (index->getCategory() == LITERAL) return getMember(index);
    if (index->isScalar()) return get(index->getIndex());
    if (index->isPair()) {
        // start:end, a null end meaning the table's own end.
        INDEX start = index->isNull(0) ? 0 : index->getIndex(0);
        // Example: on 10 rows, 3:null gives start 3, end 10, a 7-row table; an end before the
        // start gives length 0 rather than an error.
        INDEX end = index->isNull(1) ? size() : index->getIndex(1);
        return getSubTable(start, std::max(0, end - start));
    }
    return getSubTable(containers::readIndexes(index));
}

ConstantSP AbstractTable::getMember(const ConstantSP& key) const {
    // Only a scalar literal names a column; any other key yields an empty pointer, not an error.
    if (!key->isScalar() || key->getCategory() != LITERAL) return ConstantSP();
    return findColumn(key->getString());
}

ConstantSP AbstractTable::getMember(const std::string& key) const { return findColumn(key); }

ConstantSP AbstractTable::getWindow(INDEX colStart, int colLength, INDEX rowStart, int rowLength) const {
    int cols = columns();
    int rows = size();
    // Every bound is checked before anything is copied. Example: with 5 rows, rowStart 3 and
    // rowLength 3 end at 6 > 5 and throw.
    if (colStart < 0 || colLength < 0 || colStart + colLength > cols || rowStart < 0 || rowLength < 0 ||
        rowStart + rowLength > rows) {
        throw RuntimeException("The window is out of the table's bounds.");
    }
    std::vector<ConstantSP> data;
    std::vector<std::string> names;
    for (int i = colStart; i < colStart + colLength; ++i) {
        data.push_back(containers::copyRange(getColumn(i), rowStart, rowLength));
        names.push_back(getColumnName(i));
    }
    return new BasicTable(data, names);
}

ObjectPtr<Table> AbstractTable::getSubTable(int start, int length) const {
    ConstantSP window = getWindow(0, columns(), start, length);
    return ObjectPtr<Table>(static_cast<Table*>(window.get()));
}

ObjectPtr<Table> AbstractTable::getSubTable(const std::vector<int>& rows) const {
    int n = size();
    // All indexes are checked before any column is gathered, and every column uses the same index
    // vector, so rows stay aligned.
    for (int r : rows) {
        if (r < 0 || r >= n) {
            throw RuntimeException("Row index " + std::to_string(r) + " is out of range [0, " + std::to_string(n) +
                                   ").");
        }
    }
    ConstantSP index = containers::indexVector(rows);
    int cols = columns();
    std::vector<ConstantSP> data;
    std::vector<std::string> names;
    for (int i = 0; i < cols; ++i) {
        data.push_back(containers::gather(getColumn(i), index));
        names.push_back(getColumnName(i));
    }
    return new BasicTable(data, names);
}

std::string AbstractTable::getString() const {
    int cols = columns();
    // At most DISPLAY_ROWS rows are shown; a final "..." line marks that more exist.
    int rows = std::min<int>(size(), DISPLAY_ROWS);
    // cells[c][0] is the header, cells[c][1..] the rows.
    std::vector<std::vector<std::string>> cells(cols);
    std::vector<size_t> width(cols, 0);
    for (int c = 0; c < cols; ++c) {
        ConstantSP col = getColumn(c);
        cells[c].reserve(rows + 1);
        cells[c].push_back(getColumnName(c));
        for (int r = 0; r < rows; ++r) cells[c].push_back(col->getString(r));
        // A column's width is its widest cell, header included.
        for (const std::string& s : cells[c]) width[c] = std::max(width[c], s.size());
    }
    std::string out;
    auto emitLine = [&](auto cellOf) {
        for (int c = 0; c < cols; ++c) {
            std::string cell = cellOf(c);
            out += cell;
            // Each cell but the last is padded to its column's width plus one space. Example:
            // width 5 and cell "ab" get 4 spaces.
            if (c + 1 < cols) out.append(width[c] - cell.size() + 1, ' ');
        }
        out += '\n';
    };
    emitLine([&](int c) { return cells[c][0]; });
    // The rule under the header is each column's width in dashes.
    emitLine([&](int c) { return std::string(width[c], '-'); });
    for (int r = 1; r <= rows; ++r) emitLine([&](int c) { return cells[c][r]; });
    if (size() > rows) out += "...\n";
    return out;
}

}  // namespace qrn
