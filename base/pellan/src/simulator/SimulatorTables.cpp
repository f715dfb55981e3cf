// Structure and category checks of simulator tables, and the columns of inserted data.
#include "ScalarUtil.h"
#include "SimulatorFramework.h"
#include "Table.h"
#include "VectorUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Each message passed to fail starts with this prefix, which names the simulator as its source.
const std::string PREFIX = "[PLUGIN::MatchingEngineSimulator]: ";

[[noreturn]] void fail(const std::string& text) { throw RuntimeException(PREFIX + text); }

// Turns one scalar into a one-row column. A nothing or VOID scalar becomes a BOOL column holding a
// single null. Any other scalar goes into an empty vector of its own type and extra parameter,
// with room for one element, and append brings it to one row. If the vector can't be made or the
// append is refused, fail throws.
ConstantSP singleValueColumn(const ConstantSP& scalar) {
    if (scalar->isNothing() || scalar->getType() == DT_VOID) {
        VectorSP column = Util::createVector(DT_BOOL, 1);
        column->setNull(0);
        column->setNullFlag(true);
        return column;
    }
    VectorSP column = Util::createVector(scalar->getType(), 0, 1, true, scalar->getExtraParam());
    if (column.isNull() || !column->append(scalar)) fail("The item of data has an unsupported type.");
    return column;
}

// One array-vector row holding the elements of a numeric tuple.
ConstantSP arrayRowOf(const ConstantSP& tuple) {
    // The first element fixes the value type and extra parameter, and the caller has already
    // refused an empty tuple. For the tuple (1.5, 2.5, 3.0), values gets three doubles and index
    // is [3], so the result is one array-vector row of three elements.
    ConstantSP first = tuple->get(0);
    int n = tuple->size();
    VectorSP values = Util::createVector(first->getType(), 0, n, true, first->getExtraParam());
    for (int i = 0; i < n; ++i) {
        // A null values vector, from a type createVector refuses, is caught here on the first
        // element, as is any element that append rejects.
        if (values.isNull() || !values->append(tuple->get(i))) fail("The elements of a tuple item must share one type.");
    }
    VectorSP index = Util::createVector(DT_INT, 1);
    index->setInt(0, n);
    VectorSP column = Util::createArrayVector(index, values);
    if (column.isNull()) fail("The elements of a tuple item must share one type.");
    return column;
}

}  // namespace

// Demands the exact column count first, then each column's exact data type in position order;
// column names appear only in the messages. For types {INT, DOUBLE} and a three-column table, it
// throws on the count before looking at any type.
void checkTableStructure(const ConstantSP& table, const std::vector<DATA_TYPE>& types, const std::string& tableName) {
    if (table.isNull() || !table->isTable())
        throw IllegalArgumentException("createMatchEngine", tableName + " must be a table object.");
    const Table* t = static_cast<const Table*>(table.get());
    if (t->columns() != static_cast<int>(types.size())) {
        throw IllegalArgumentException("createMatchEngine", "The number of columns of " + tableName + " must be " +
                                                                 std::to_string(types.size()) + ", but it is " +
                                                                 std::to_string(t->columns()) + ".");
    }
    for (size_t i = 0; i < types.size(); ++i) {
        DATA_TYPE actual = t->getColumnType(static_cast<int>(i));
        if (actual != types[i]) {
            throw IllegalArgumentException(
                "createMatchEngine", "The type of column " + std::to_string(i + 1) + " (" +
                                         t->getColumnName(static_cast<int>(i)) + ") of " + tableName + " must be " +
                                         Util::getDataTypeString(types[i]) + ", but it is " +
                                         Util::getDataTypeString(actual) + ".");
        }
    }
}

// For each listed column index, requires that the column exists and is an array vector exactly
// where isArray says so; entries past the end of isArray mean scalar. Its element category must
// also equal categories[i], so categories needs an entry for each index. A scale of -1 skips the
// scale check; otherwise only DENARY columns must carry that scale.
void checkColumnsType(const TableSP& table, const std::vector<int>& indices,
                      const std::vector<DATA_CATEGORY>& categories, const std::vector<bool>& isArray, int scale) {
    for (size_t i = 0; i < indices.size(); ++i) {
        int index = indices[i];
        if (index < 0 || index >= table->columns())
            fail("The inserted data has no column " + std::to_string(index) + ".");
        ConstantSP column = table->getColumn(index);
        const std::string& name = table->getColumnName(index);
        int type = column->getType();
        // Array-vector types are numbered from ARRAY_TYPE_BASE upward, so subtracting it gives the
        // element type whose category is compared.
        bool array = type >= ARRAY_TYPE_BASE;
        bool wantArray = i < isArray.size() && isArray[i];
        if (array != wantArray)
            fail("The column " + name + " must be " + (wantArray ? "an array vector." : "a scalar column."));
        int elementType = array ? type - ARRAY_TYPE_BASE : type;
        DATA_CATEGORY category = Util::getCategory(elementType);
        if (category != categories[i]) {
            fail("The category of column " + name + " must be " + Util::getCategoryString(categories[i]) +
                 ", but it is " + Util::getCategoryString(category) + ".");
        }
        if (scale != -1 && category == DENARY && column->getExtraParam() != scale)
            fail("The scale of column " + name + " must be " + std::to_string(scale) + ".");
    }
}

// Splits inserted data into columns. A table gives its columns as they stand, and columnCount is
// not checked. A tuple must have exactly columnCount items. In it, a scalar becomes a one-row
// column, and a tuple whose first element is numeric becomes one array-vector row. Any other
// tuple, or an array vector, is kept as is. A typed vector must hold exactly one value, which is
// taken through getValue.
void columnsOfInsertedData(const ConstantSP& data, size_t columnCount, std::vector<ConstantSP>& columns) {
    columns.clear();
    if (data.isNull()) fail("The inserted data must be a tuple or a table. ");
    if (data->isTable()) {
        const Table* table = static_cast<const Table*>(data.get());
        columns.reserve(table->columns());
        for (int i = 0; i < table->columns(); ++i) columns.push_back(table->getColumn(i));
        return;
    }
    if (!data->isVector() || data->getType() != DT_ANY) fail("The inserted data must be a tuple or a table. ");
    size_t size = static_cast<size_t>(data->size());
    // The size check comes first, so an empty tuple with columnCount 0 passes it and then fails on
    // the next line.
    if (size != columnCount) fail("The size of tuple data is not equal to the size of dummy table. ");
    if (size == 0) fail("The size of tuple data cannot be 0. ");
    columns.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        ConstantSP item = data->get(static_cast<INDEX>(i));
        ConstantSP column;
        bool fresh = true;
        if (item->isScalar()) {
            column = singleValueColumn(item);
        } else if (!item->isVector()) {
            fail("The item of data must be array vector, vector or tuple when the item of inserted data is not scalar.");
        } else if (item->getType() == DT_ANY) {
            if (item->size() == 0) fail("The size of an item in a tuple data cannot be 0. ");
            // Only the first element's category decides: LOGICAL, INTEGRAL, FLOATING and DENARY
            // tuples become one array-vector row, and other tuples pass through unchanged.
            DATA_CATEGORY category = item->get(0)->getCategory();
            if (category == LOGICAL || category == INTEGRAL || category == FLOATING || category == DENARY)
                column = arrayRowOf(item);
            else
                column = item, fresh = false;
        } else if (item->getType() >= ARRAY_TYPE_BASE) {
            column = item;
            fresh = false;
        } else {
            if (item->size() != 1) fail("The size of an item in a vector data must be 1. ");
            column = item->getValue();
        }
        // Only columns built here, or taken through getValue, are marked temporary; items passed
        // through unchanged keep their own flags.
        if (fresh) column->setTemporary(true);
        columns.push_back(column);
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
