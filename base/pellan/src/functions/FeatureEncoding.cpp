// Categorical features as numbers: oneHot, one indicator column per distinct
// value of each encoded column.
#include <algorithm>
#include <set>

#include "ContainerUtil.h"
#include "NumericSupport.h"
#include "Table.h"
#include "Util.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

// Names come back in the order given, and repeats pass through; the caller rejects them.
std::vector<std::string> columnNames(const ConstantSP& v, const char* fn) {
    if (v.isNull() || (v->getType() != DT_STRING && v->getType() != DT_SYMBOL) || !(v->isScalar() || v->isVector()))
        reject(fn, "encodingColumns must be a column name or a vector of them");
    std::vector<std::string> names;
    for (INDEX i = 0; i < v->size(); ++i) names.push_back(v->isScalar() ? v->getString() : v->getString(i));
    return names;
}

// oneHot(obj, encodingColumns): the table obj with each encoded column replaced
// by INT indicator columns named <column>_<value>, one per distinct non-null
// value in ascending order, placed after the columns kept; a null value sets
// none of them.
ConstantSP oneHotFn(Call& c) {
    const ConstantSP& t = c[0];
    if (t.isNull() || !t->isTable()) reject(c.name, "obj must be a table");
    auto* table = static_cast<Table*>(t.get());
    std::vector<std::string> encode = columnNames(c[1], c.name);
    std::set<int> encoded;
    for (const std::string& name : encode) {
        int at = table->getColumnIndex(name);
        if (at < 0) reject(c.name, "obj has no column " + name);
        // The set's insert reports false on a repeat, so naming one column twice fails instead of
        // emitting its indicators twice.
        if (!encoded.insert(at).second) reject(c.name, "encodingColumns names " + name + " twice");
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> columns;
    // Kept columns come first, in their original order; indicator columns are appended after them.
    for (int i = 0; i < table->columns(); ++i)
        if (!encoded.count(i)) names.push_back(table->getColumnName(i)), columns.push_back(table->getColumn(i));
    INDEX rows = table->rows();
    for (const std::string& name : encode) {
        ConstantSP x = table->getColumn(name);
        if (x->isArray() || x->getType() == DT_ANY) reject(c.name, "column " + name + " must hold scalars");
        std::vector<INDEX> group, first;
        // The code reads group[r] as the group of row r, with one entry of first per group; seen
        // has one flag per group.
        groupNumbers(x, group, first);
        // Walking rows in ascending value order makes each group's first unseen row emit its
        // column, so indicators follow value order.
        std::vector<INDEX> order = sortedPositions(x, true);
        std::vector<char> seen(first.size(), 0);
        for (INDEX pos : order) {
            INDEX g = group[pos];
            // A null row's group gets no column, so such rows hold 0 in every indicator of this
            // column.
            if (seen[g] || isNullOrNaN(x, pos)) continue;
            seen[g] = 1;
            std::string label = name + "_" + x->getString(pos);
            // For example, encoding color with value red clashes with a kept column color_red, or
            // with a label another encoded column produced.
            if (std::find(names.begin(), names.end(), label) != names.end())
                reject(c.name, "the indicator column " + label + " would repeat a column name");
            VectorSP v = Util::createVector(DT_INT, rows);
            int* out = static_cast<int*>(v->getDataArray());
            for (INDEX r = 0; r < rows; ++r) out[r] = group[r] == g ? 1 : 0;
            names.push_back(label), columns.push_back(v);
        }
    }
    // This happens when every column is encoded and all of their values are null.
    if (columns.empty()) reject(c.name, "the result would have no columns");
    return Util::createTable(names, columns);
}

}  // namespace

const Family featureEncoding{{
    fn<"oneHot", &oneHotFn>(2, 2, Kind::Table, "oneHot(obj, encodingColumns)"),
}};

}  // namespace qrn::builtin
