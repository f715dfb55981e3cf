// Reshaping: pivot and panel (rows of a long table into labelled matrices),
// unpivot (columns of a wide table into rows), ungroup (array cells into
// rows), rollingPanel (the window of rows ending at each row) and flip
// (rows into columns).
#include <algorithm>
#include <cmath>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "Dictionary.h"

#include "ContainerUtil.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"
#include "Executors.h"
#include <unordered_map>

namespace qrn::builtin {

namespace {

// Distinct values of x in ascending order, and for each element its rank
// among them (-1 for null, which has no row or column of its own).
struct Levels {
    // The distinct non-null values in ascending order, used as matrix labels.
    ConstantSP values;
    // For each element of x, the rank of its value in values, or -1 for a null or NaN.
    std::vector<INDEX> of;
    // Number of distinct non-null values, the length of values.
    INDEX count = 0;
};

Levels levels(const ConstantSP& x) {
    Levels l;
    std::vector<INDEX> group, first;
    // groupNumbers gives each element its group number and each group the position of its first
    // element; n is the number of groups.
    INDEX n = groupNumbers(x, group, first);
    std::vector<INDEX> keep;
    // Groups whose value is null or NaN get no rank.
    for (INDEX g = 0; g < n; ++g)
        if (!isNullOrNaN(x, first[g])) keep.push_back(first[g]);
    ConstantSP distinct = gatherPositions(x, keep);
    std::vector<INDEX> order = sortedPositions(distinct, true);
    // If x = [b, a, null, b] falls into groups 0, 1, 2, 0, keep is [0, 1], the sorted order puts a
    // first, so group 1 gets rank 0, group 0 rank 1 and group 2 stays -1; of becomes [1, 0, -1, 1]
    // and values [a, b].
    std::vector<INDEX> rankOfGroup(n, -1);
    std::vector<INDEX> sortedFirst;
    for (INDEX r = 0; r < static_cast<INDEX>(order.size()); ++r) sortedFirst.push_back(keep[order[r]]);
    for (INDEX r = 0; r < static_cast<INDEX>(sortedFirst.size()); ++r) rankOfGroup[group[sortedFirst[r]]] = r;
    l.values = gatherPositions(x, sortedFirst);
    // ranks over the group numbers in place: a vector of n is what a long column costs here
    for (INDEX& g : group) g = rankOfGroup[g];
    l.of = std::move(group);
    l.count = static_cast<INDEX>(sortedFirst.size());
    return l;
}

// Aggregates that pivot computes itself in one pass instead of calling the function once per cell.
enum class Fast { None, Sum, Count, Avg, Min, Max, First, Last };

// A fast kind is chosen only when func's name is one of these and the global registry finds that
// name; anything else, including a non-function, gives None.
Fast fastKind(const ConstantSP& f) {
    if (f.isNull() || f->getType() != DT_FUNCTIONDEF) return Fast::None;
    std::string name = f->getString();
    static const std::pair<const char*, Fast> kinds[] = {{"sum", Fast::Sum},     {"count", Fast::Count},
                                                         {"avg", Fast::Avg},     {"min", Fast::Min},
                                                         {"max", Fast::Max},     {"first", Fast::First},
                                                         {"last", Fast::Last}};
    for (auto& [n, k] : kinds)
        if (name == n && script::FunctionRegistry::global().find(n)) return k;
    return Fast::None;
}

// pivot(func, funcArgs, rowAlignCol, colAlignCol): a matrix with a row per
// distinct rowAlignCol value and a column per distinct colAlignCol value (both
// ascending), each cell func of the funcArgs values of its rows; null where no
// row falls.
ConstantSP pivotFn(Call& c) {
    if (c[0].isNull() || c[0]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    std::vector<ConstantSP> args;
    // A tuple whose first element is a vector supplies several arguments to func; any other value
    // is the single argument.
    if (c[1]->isVector() && c[1]->getType() == DT_ANY && c[1]->size() > 0 && c[1]->get(0)->isVector()) {
        for (INDEX i = 0; i < c[1]->size(); ++i) args.push_back(c[1]->get(i));
    } else {
        args.push_back(c[1]);
    }
    for (const ConstantSP& v : args)
        if (!v->isVector()) c.fail("funcArgs must be a vector or a tuple of vectors");
    if (!c[2]->isVector() || !c[3]->isVector()) c.fail("rowAlignCol and colAlignCol must be vectors");
    INDEX n = c[2]->size();
    if (c[3]->size() != n) c.fail("rowAlignCol and colAlignCol must have the same length");
    for (const ConstantSP& v : args)
        if (v->size() != n) c.fail("funcArgs must have the length of rowAlignCol");
    Levels rows = levels(c[2]), cols = levels(c[3]);
    // The matrix is capped at 2^30 cells.
    if (rows.count * cols.count > (INDEX(1) << 30) / 1 || rows.count * cols.count < 0)
        c.fail("The result would have too many cells");
    INDEX cells = rows.count * cols.count;
    // rows of each cell, column-major cell number (in the rows' ranks, whose place it takes)
    std::vector<INDEX>& cellOf = rows.of;
    for (INDEX i = 0; i < n; ++i)
        cellOf[i] = rows.of[i] >= 0 && cols.of[i] >= 0 ? cols.of[i] * rows.count + rows.of[i] : -1;
    // The column ranks are no longer needed, and swapping with an empty vector frees their memory.
    std::vector<INDEX>().swap(cols.of);

    // Fast paths take a single argument only; with a tuple of arguments func is always called.
    Fast kind = args.size() == 1 ? fastKind(c[0]) : Fast::None;
    ConstantSP x = args[0];
    bool numeric = isNumeric(x) && x->getCategory() != TEMPORAL;
    // Sums, averages, minima and maxima need numeric, non-temporal values; first, last and count
    // work on any type.
    if (!numeric && kind != Fast::First && kind != Fast::Last && kind != Fast::Count) kind = Fast::None;
    ConstantSP flat;
    if (kind == Fast::First || kind == Fast::Last) {
        std::vector<INDEX> pick(cells, -1);
        for (INDEX i = 0; i < n; ++i) {
            INDEX k = cellOf[i];
            if (k < 0 || x->isNull(i)) continue;
            // First keeps the earliest non-null row of each cell and last the latest; a cell
            // without one keeps -1 and comes out null.
            if (kind == Fast::Last || pick[k] < 0) pick[k] = i;
        }
        flat = gatherPositions(x, pick);
    } else if (kind == Fast::Count) {
        // Count is of non-null values, and an empty cell gives 0 rather than null.
        std::vector<int> count(cells, 0);
        for (INDEX i = 0; i < n; ++i)
            if (cellOf[i] >= 0 && !x->isNull(i)) ++count[cellOf[i]];
        flat = Util::createVector(DT_INT, cells);
        if (cells) flat->setInt(0, static_cast<int>(cells), count.data());
    } else if (kind != Fast::None) {
        std::vector<double> acc(cells, 0);
        std::vector<INDEX> seen(cells, 0);
        auto fold = [&](INDEX i, double v) {
            INDEX k = cellOf[i];
            if (k < 0 || isNullDouble(v)) return;
            // The first value seeds min and max; for sum and avg acc starts at 0. seen counts the
            // non-null values folded into each cell.
            if (seen[k] == 0 && (kind == Fast::Min || kind == Fast::Max)) acc[k] = v;
            else if (kind == Fast::Min) acc[k] = std::min(acc[k], v);
            else if (kind == Fast::Max) acc[k] = std::max(acc[k], v);
            else acc[k] += v;
            ++seen[k];
        };
        DATA_TYPE type = x->getType();
        // These types are read as doubles through a 4096-entry stack buffer, one block at a time;
        // getDoubleConst returns the pointer to read, which may be buf.
        if (type == DT_SHORT || type == DT_INT || type == DT_LONG || type == DT_FLOAT) {
            // as doubles a block at a time, not a copy of the column
            constexpr int kBlock = 4096;
            double buf[kBlock];
            for (INDEX start = 0; start < n; start += kBlock) {
                int len = static_cast<int>(std::min<INDEX>(kBlock, n - start));
                const double* p = x->getDoubleConst(start, len, buf);
                for (int j = 0; j < len; ++j) fold(start + j, p[j]);
            }
        } else {
            // Other types are converted to doubles as a whole.
            Doubles d(x, c.name);
            for (INDEX i = 0; i < n; ++i) fold(i, d[i]);
        }
        double* p;
        VectorSP sums = newDoubles(cells, p);
        flat = sums;
        for (INDEX k = 0; k < cells; ++k) {
            // A cell with no value is null, avg divides by its count, and any non-finite result is
            // also stored as null.
            double v = seen[k] ? (kind == Fast::Avg ? acc[k] / seen[k] : acc[k]) : DOUBLE_NULL;
            p[k] = std::isfinite(v) ? v : DOUBLE_NULL;
        }
        markDoubleNulls(sums, p, cells);
    } else {
        // any function: called on each cell's rows
        std::vector<INDEX> start(cells + 1, 0);
        for (INDEX i = 0; i < n; ++i)
            if (cellOf[i] >= 0) ++start[cellOf[i] + 1];
        for (INDEX k = 0; k < cells; ++k) start[k + 1] += start[k];
        std::vector<INDEX> at(start.begin(), start.end() - 1), members(start[cells]);
        for (INDEX i = 0; i < n; ++i)
            if (cellOf[i] >= 0) members[at[cellOf[i]]++] = i;
        std::vector<ConstantSP> results(cells);
        DATA_TYPE type = DT_VOID;
        bool mixed = false;
        for (INDEX k = 0; k < cells; ++k) {
            // An empty cell is not passed to func; its result stays unset and is written as null
            // below.
            if (start[k] == start[k + 1]) continue;
            std::vector<INDEX> rowsOfCell(members.begin() + start[k], members.begin() + start[k + 1]);
            Args callArgs;
            for (const ConstantSP& v : args) callArgs.push_back(gatherPositions(v, rowsOfCell));
            ConstantSP y = callFunction(c.heap, c[0], callArgs);
            if (!y->isScalar()) c.fail("func must return a scalar for each cell");
            results[k] = y;
            if (y->getType() == DT_VOID) continue;
            // The column type is that of the first non-void result; any second type makes the
            // whole matrix DOUBLE.
            if (type == DT_VOID) type = y->getType();
            else if (type != y->getType()) mixed = true;
        }
        if (type == DT_VOID || mixed) type = DT_DOUBLE;
        flat = Util::createVector(type, cells);
        if (flat.isNull()) c.fail("The results of func cannot form a matrix");
        bool nulls = false;
        for (INDEX k = 0; k < cells; ++k) {
            // An unset or null result becomes a null cell; a result that set cannot store fails.
            if (results[k].isNull() || results[k]->isNull()) {
                flat->setNull(k);
                nulls = true;
            } else if (!flat->set(k, results[k])) {
                c.fail("The results of func cannot form a matrix");
            }
        }
        flat->setNullFlag(nulls);
    }
    // The matrix has a column per colAlignCol level and a row per rowAlignCol level; since flat is
    // column-major, a single set at (0, 0) fills every cell.
    VectorSP out = Util::createMatrix(flat->getType(), static_cast<int>(cols.count), static_cast<int>(rows.count),
                                      static_cast<int>(cols.count), flat->getExtraParam());
    if (out.isNull()) c.fail("The results of func cannot form a matrix");
    auto* m = static_cast<Matrix*>(out.get());
    // With no cells there is nothing to copy.
    if (cells && !m->set(0, 0, flat)) c.fail("The results of func cannot form a matrix");
    m->setNullFlag(flat->hasNull());
    m->setRowLabel(rows.values);
    m->setColumnLabel(cols.values);
    return out;
}

// unpivot(obj, keyColNames, valueColNames): for each row of the table and each
// value column in order, a row of the key columns, "valueType" (the value
// column's name) and "value".
ConstantSP unpivotFn(Call& c) {
    if (!c[0]->isTable()) c.fail("obj must be a table");
    auto* t = static_cast<Table*>(c[0].get());
    // Column names may be given as one string or a vector of strings.
    auto names = [&](const ConstantSP& v, const char* what) {
        if (!isText(v)) c.fail(std::string(what) + " must be column names");
        std::vector<std::string> out;
        if (v->isScalar()) out.push_back(v->getString());
        else
            for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
        return out;
    };
    std::vector<std::string> keys = names(c[1], "keyColNames"), values = names(c[2], "valueColNames");
    if (values.empty()) c.fail("valueColNames must name at least one column");
    // Looks a column up by name, failing when the table has none of that name.
    auto column = [&](const std::string& name) {
        ConstantSP col = t->getColumn(name);
        if (col.isNull()) c.fail("The column \"" + name + "\" does not exist");
        return col;
    };
    std::vector<ConstantSP> valueCols;
    DATA_TYPE type = DT_VOID;
    for (const std::string& v : values) {
        ConstantSP col = column(v);
        valueCols.push_back(col);
        // The value type is the first column's; columns of differing types are merged as DOUBLE
        // only when all are numeric and non-temporal.
        if (type == DT_VOID) type = col->getType();
        else if (type != col->getType()) {
            bool bothNumeric = isNumeric(col) && isNumericType(type) && col->getCategory() != TEMPORAL;
            if (!bothNumeric) c.fail("The value columns must have one type, or all be numeric");
            type = DT_DOUBLE;
        }
    }
    INDEX rows = t->rows(), width = static_cast<INDEX>(values.size());
    // Output row i·width + j comes from input row i and value column j; 2 input rows and 3 value
    // columns give 6 rows with rowOf [0, 0, 0, 1, 1, 1].
    std::vector<INDEX> rowOf(rows * width);
    for (INDEX i = 0; i < rows; ++i)
        for (INDEX j = 0; j < width; ++j) rowOf[i * width + j] = i;
    std::vector<std::string> outNames;
    std::vector<ConstantSP> outCols;
    for (const std::string& k : keys) {
        outNames.push_back(k);
        outCols.push_back(gatherPositions(column(k), rowOf));
    }
    VectorSP kind = Util::createVector(DT_SYMBOL, rows * width);
    // The value column takes the merged type and the first value column's extra parameter.
    VectorSP value = Util::createVector(type, rows * width, -1, true, valueCols[0]->getExtraParam());
    if (value.isNull()) c.fail("The value columns cannot form a column");
    bool nulls = false;
    for (INDEX j = 0; j < width; ++j) {
        // A value column of another type is cast to the merged type before its elements are
        // copied.
        ConstantSP src = valueCols[j]->getType() == type ? valueCols[j]
                                                        : OperatorImp::cast(valueCols[j], new Int(type));
        ConstantSP label = new String(values[j]);
        for (INDEX i = 0; i < rows; ++i) {
            // k uses the same row layout as rowOf, so keys, valueType and value line up.
            INDEX k = i * width + j;
            kind->set(k, label);
            if (src->isNull(i)) {
                value->setNull(k);
                nulls = true;
            } else {
                value->set(k, src->get(i));
            }
        }
    }
    value->setNullFlag(nulls);
    outNames.push_back("valueType");
    outCols.push_back(kind);
    outNames.push_back("value");
    outCols.push_back(value);
    ObjectPtr<Table> out = Util::createTable(outNames, outCols);
    if (out.isNull()) c.fail("The columns do not form a table");
    return out;
}

// An empty vector of x's type, used as the data of a matrix with no cells.
ConstantSP flatVector(Call& c, const ConstantSP& x, INDEX n) {
    VectorSP out = Util::createVector(x->getType(), n, n, true, x->getExtraParam());
    if (out.isNull()) c.fail("The metrics cannot form a matrix");
    return out;
}

// Where each value lands among given labels (-1 when it is not one of them).
std::vector<INDEX> placeAmong(Call& c, const ConstantSP& x, const ConstantSP& labels, const char* what) {
    // Labels must be a plain vector, not a matrix or a tuple.
    if (!labels->isVector() || labels->isMatrix() || labels->getType() == DT_ANY)
        c.fail(std::string(what) + " must be a vector");
    std::vector<INDEX> xKey, labelKey;
    // joinKeyNumbers gives values equal in x and labels the same key number.
    INDEX keys = joinKeyNumbers({x}, {labels}, xKey, labelKey);
    std::vector<INDEX> slot(keys, -1);
    // Going backwards means a label given twice keeps its first position.
    for (INDEX i = static_cast<INDEX>(labelKey.size()); i-- > 0;) slot[labelKey[i]] = i;
    std::vector<INDEX> at(xKey.size());
    // A null or NaN value has no place even when the labels hold a null.
    for (size_t i = 0; i < xKey.size(); ++i) at[i] = isNullOrNaN(x, static_cast<INDEX>(i)) ? -1 : slot[xKey[i]];
    return at;
}

// panel(row, col, metrics, [rowLabel], [colLabel]): each metric as a matrix
// with a row per distinct row value and a column per distinct col value
// (ascending, or the given labels), each cell the last non-null value of its
// (row, col); a tuple of matrices for a tuple of metrics.
ConstantSP panelFn(Call& c) {
    const ConstantSP& row = c[0];
    const ConstantSP& col = c[1];
    for (const ConstantSP& v : {row, col})
        if (!v->isVector() || v->isMatrix() || v->getType() == DT_ANY) c.fail("row and col must be vectors");
    INDEX n = row->size();
    if (col->size() != n) c.fail("row and col must have the same length");
    std::vector<ConstantSP> metrics;
    // A tuple of metrics gives a tuple of matrices; a single vector gives one matrix.
    bool tuple = c[2]->isVector() && c[2]->getType() == DT_ANY;
    if (tuple)
        for (INDEX i = 0; i < c[2]->size(); ++i) metrics.push_back(c[2]->get(i));
    else
        metrics.push_back(c[2]);
    for (const ConstantSP& v : metrics)
        if (!v->isVector() || v->isMatrix() || v->getType() == DT_ANY || v->size() != n)
            c.fail("metrics must be a vector or a tuple of vectors of the length of row");
    ConstantSP rowLabels, colLabels;
    std::vector<INDEX> rowOf, colOf;
    // A label argument counts as given unless it is absent, nothing or VOID; given labels keep
    // their own order and values not among them are dropped.
    bool givenRows = c.size() > 3 && !c[3]->isNothing() && c[3]->getType() != DT_VOID;
    bool givenCols = c.size() > 4 && !c[4]->isNothing() && c[4]->getType() != DT_VOID;
    if (givenRows) {
        rowLabels = c[3];
        rowOf = placeAmong(c, row, rowLabels, "rowLabel");
    } else {
        Levels l = levels(row);
        rowLabels = l.values;
        rowOf = l.of;
    }
    if (givenCols) {
        colLabels = c[4];
        colOf = placeAmong(c, col, colLabels, "colLabel");
    } else {
        Levels l = levels(col);
        colLabels = l.values;
        colOf = l.of;
    }
    INDEX rows = rowLabels->size(), cols = colLabels->size();
    if (rows * cols > (INDEX(1) << 30)) c.fail("The result would have too many cells");
    std::vector<ConstantSP> out;
    for (const ConstantSP& x : metrics) {
        std::vector<INDEX> pick(rows * cols, -1);
        for (INDEX i = 0; i < n; ++i)
            if (rowOf[i] >= 0 && colOf[i] >= 0 && !x->isNull(i)) pick[colOf[i] * rows + rowOf[i]] = i;
        // A matrix with no cells gets an empty vector of the metric's type instead of a gather.
        ConstantSP flat = pick.empty() ? flatVector(c, x, 0) : gatherPositions(x, pick);
        VectorSP m = Util::createMatrix(flat->getType(), static_cast<int>(cols), static_cast<int>(rows),
                                        static_cast<int>(cols), flat->getExtraParam());
        if (m.isNull()) c.fail("The metrics cannot form a matrix");
        auto* mx = static_cast<Matrix*>(m.get());
        if (!pick.empty()) mx->set(0, 0, flat);
        mx->setNullFlag(flat->hasNull());
        // Labels are set only on a side with at least one entry.
        if (rows) mx->setRowLabel(rowLabels);
        if (cols) mx->setColumnLabel(colLabels);
        out.push_back(m);
    }
    if (!tuple) return out[0];
    return new AnyVector(std::move(out), true);
}

ConstantSP rowsOfTable(Call& c, Table* t, const std::vector<INDEX>& rows) {
    ConstantSP out = gatherTableRows(t, rows);
    if (out.isNull()) c.fail("The rows do not form a table");
    return out;
}

// rollingPanel(X, window, [groupingCol]): for each row of table X that ends a
// full window of `window` rows (of its group), the table of those rows; a
// tuple of tables in the order of the rows that end them.
ConstantSP rollingPanelFn(Call& c) {
    if (!c[0]->isTable()) c.fail("X must be a table");
    auto* t = static_cast<Table*>(c[0].get());
    // window must be a positive integer.
    INDEX window = static_cast<INDEX>(positiveInt(c[1], c.name, "window"));
    INDEX n = t->rows();
    // With no grouping columns every row is in group 0, so windows run over the whole table.
    std::vector<INDEX> group(n, 0);
    if (c.size() > 2 && !c[2]->isNothing()) {
        std::vector<ConstantSP> keys;
        if (isText(c[2])) {
            INDEX m = c[2]->isScalar() ? 1 : c[2]->size();
            for (INDEX j = 0; j < m; ++j) {
                std::string name = c[2]->isScalar() ? c[2]->getString() : c[2]->getString(j);
                if (!t->contain(name)) c.fail("groupingCol: the column \"" + name + "\" does not exist");
                keys.push_back(t->getColumn(name));
            }
        } else {
            c.fail("groupingCol must be column names of X");
        }
        std::vector<INDEX> first;
        // Several grouping columns are combined one at a time: group·m + g2 is unique for each
        // pair because g2 < m, and the map renumbers the pairs in order of first appearance; with
        // m = 3, the pair (1, 2) has key 5.
        groupNumbers(keys[0], group, first);
        for (size_t k = 1; k < keys.size(); ++k) {
            std::vector<INDEX> g2, f2;
            INDEX m = groupNumbers(keys[k], g2, f2);
            std::unordered_map<long long, INDEX> id;
            for (INDEX i = 0; i < n; ++i)
                group[i] = id.emplace(static_cast<long long>(group[i]) * m + g2[i], static_cast<INDEX>(id.size()))
                               .first->second;
        }
    }
    // Each group's rows so far, in table order.
    std::unordered_map<INDEX, std::vector<INDEX>> seen;
    std::vector<ConstantSP> panels;
    for (INDEX i = 0; i < n; ++i) {
        std::vector<INDEX>& rows = seen[group[i]];
        rows.push_back(i);
        // Once a group has at least window rows, each of its rows ends a panel of its last window
        // rows; with window 3 and one group of rows 0 to 4, panels end at rows 2, 3 and 4.
        if (static_cast<INDEX>(rows.size()) < window) continue;
        std::vector<INDEX> last(rows.end() - window, rows.end());
        panels.push_back(rowsOfTable(c, t, last));
    }
    return new AnyVector(std::move(panels), true);
}

// ungroup(X): a table whose array-vector (or tuple) columns become rows: each
// row repeats once per element of its arrays (which must have one length in
// a row; an empty array gives one row holding null).
ConstantSP ungroupFn(Call& c) {
    if (!c[0]->isTable()) c.fail("X must be a table");
    auto* t = static_cast<Table*>(c[0].get());
    INDEX n = t->rows(), width = t->columns();
    std::vector<bool> nested(width, false);
    bool any = false;
    for (INDEX j = 0; j < width; ++j) {
        ConstantSP col = t->getColumn(j);
        // A column is nested when it is an array vector or a tuple; a table with no nested column
        // is returned as it is.
        nested[j] = dynamic_cast<FastArrayVector*>(col.get()) != nullptr || col->getType() == DT_ANY;
        any = any || nested[j];
    }
    if (!any) return c[0];
    std::vector<INDEX> length(n, -1);
    for (INDEX j = 0; j < width; ++j) {
        if (!nested[j]) continue;
        ConstantSP col = t->getColumn(j);
        auto* av = dynamic_cast<FastArrayVector*>(col.get());
        for (INDEX i = 0; i < n; ++i) {
            // A scalar element counts as length 1, and an empty array counts as 1 too, so the row
            // still appears once; all nested columns must agree on each row's length.
            INDEX len = av ? av->getRowLength(i) : (col->get(i)->isScalar() ? 1 : col->get(i)->size());
            if (length[i] >= 0 && length[i] != std::max<INDEX>(len, 1))
                c.fail("The arrays of row " + std::to_string(i) + " must have one length");
            length[i] = std::max<INDEX>(len, 1);
        }
    }
    std::vector<INDEX> rowOf;
    // Row i is repeated length[i] times, so plain columns are gathered through rowOf.
    for (INDEX i = 0; i < n; ++i) rowOf.insert(rowOf.end(), length[i], i);
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (INDEX j = 0; j < width; ++j) {
        names.push_back(t->getColumnName(static_cast<int>(j)));
        ConstantSP col = t->getColumn(j);
        if (!nested[j]) {
            cols.push_back(rowOf.empty() ? ConstantSP(Util::createVector(col->getType(), 0, 0, true,
                                                                           col->getExtraParam()))
                                         : gatherPositions(col, rowOf));
            continue;
        }
        if (auto* av = dynamic_cast<FastArrayVector*>(col.get())) {
            std::vector<INDEX> flat;
            for (INDEX i = 0; i < n; ++i) {
                // An empty array contributes one -1 position, which becomes its null; other rows
                // contribute their element positions in the array vector's value vector.
                if (av->getRowLength(i) == 0) flat.push_back(-1);
                for (INDEX k = av->getRowStart(i); k < av->getRowEnd(i); ++k) flat.push_back(k);
            }
            cols.push_back(flat.empty() ? ConstantSP(Util::createVector(av->getElementType(), 0, 0, true,
                                                                          av->getExtraParam()))
                                        : gatherPositions(av->getValueVector(), flat));
            continue;
        }
        // a tuple column: its elements end to end
        DATA_TYPE type = DT_VOID;
        // A tuple column's element type is the first non-void element's; VOID elements are skipped
        // and another type fails.
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP e = col->get(i);
            if (e->getType() == DT_VOID) continue;
            if (type == DT_VOID) type = e->getType();
            else if (type != e->getType()) c.fail("The elements of column " + names.back() + " must have one type");
        }
        if (type == DT_VOID) type = DT_DOUBLE;
        VectorSP out = Util::createVector(type, 0, static_cast<INDEX>(rowOf.size()));
        if (out.isNull()) c.fail("The elements of column " + names.back() + " cannot form a column");
        for (INDEX i = 0; i < n; ++i) {
            ConstantSP e = col->get(i);
            INDEX len = e->isScalar() ? 1 : e->size();
            // A VOID or empty element grows the column by one element, matching the single row
            // counted for it above.
            if (e->getType() == DT_VOID || len == 0) out->resize(out->size() + 1);
            else if (!out->append(e)) c.fail("The elements of column " + names.back() + " cannot form a column");
        }
        // The null flag is set whether or not any element is null.
        out->setNullFlag(true);
        cols.push_back(out);
    }
    ObjectPtr<Table> out = Util::createTable(names, cols);
    if (out.isNull()) c.fail("The rows do not form a table");
    return out;
}

// flip(X): a matrix transposed (labels swapped); a tuple of equal-length
// vectors as the tuple of its rows; a table as a dictionary of column name to
// column, and a dictionary of equal-length vectors as a table.
ConstantSP flipFn(Call& c) {
    const ConstantSP& x = c[0];
    if (x->isMatrix()) {
        auto* m = static_cast<Matrix*>(x.get());
        INDEX rows = m->rows(), cols = m->columns();
        // The result has X's columns as rows: its element at column i, row j, flat index i·cols +
        // j, is X's element at row i, column j, flat index j·rows + i; a 2×3 X gives a 3×2 result.
        std::vector<INDEX> pos(rows * cols);
        for (INDEX i = 0; i < rows; ++i)
            for (INDEX j = 0; j < cols; ++j) pos[i * cols + j] = j * rows + i;
        ConstantSP flat = pos.empty() ? flatVector(c, m->getData(), 0) : gatherPositions(m->getData(), pos);
        VectorSP out = Util::createMatrix(flat->getType(), static_cast<int>(rows), static_cast<int>(cols),
                                          static_cast<int>(rows), flat->getExtraParam());
        if (out.isNull()) c.fail("X cannot be flipped");
        auto* r = static_cast<Matrix*>(out.get());
        if (!pos.empty()) r->set(0, 0, flat);
        r->setNullFlag(flat->hasNull());
        // Row and column labels swap along with the data, each only when present.
        if (!m->getColumnLabel().isNull()) r->setRowLabel(m->getColumnLabel());
        if (!m->getRowLabel().isNull()) r->setColumnLabel(m->getRowLabel());
        return out;
    }
    if (x->isTable()) {
        auto* t = static_cast<Table*>(x.get());
        // The dictionary maps each column name, as a STRING, to the column itself.
        ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr, true);
        for (INDEX j = 0; j < t->columns(); ++j)
            d->set(new String(t->getColumnName(static_cast<int>(j))), t->getColumn(j));
        return d;
    }
    if (x->isDictionary()) {
        ConstantSP keys = x->keys(), values = x->values();
        std::vector<std::string> names;
        std::vector<ConstantSP> cols;
        for (INDEX i = 0; i < keys->size(); ++i) {
            names.push_back(keys->getString(i));
            ConstantSP v = values->get(i);
            // Each value must be a vector, not a matrix, and all must have the first one's length
            // to form the table's columns.
            if (!v->isVector() || v->isMatrix()) c.fail("X as a dictionary must hold vectors of one length");
            cols.push_back(v);
        }
        for (const ConstantSP& v : cols)
            if (v->size() != cols[0]->size()) c.fail("X as a dictionary must hold vectors of one length");
        ObjectPtr<Table> out = Util::createTable(names, cols);
        if (out.isNull()) c.fail("X as a dictionary must hold vectors of one length");
        return out;
    }
    if (x->isVector() && x->getType() == DT_ANY) {
        // n is the common length of the tuple's vectors, -1 while none has been seen, so an empty
        // tuple gives no rows.
        INDEX k = x->size(), n = -1;
        for (INDEX j = 0; j < k; ++j) {
            ConstantSP v = x->get(j);
            if (!v->isVector() || v->isMatrix() || (n >= 0 && v->size() != n))
                c.fail("X as a tuple must hold vectors of one length");
            n = v->size();
        }
        std::vector<ConstantSP> rows;
        for (INDEX i = 0; i < std::max<INDEX>(n, 0); ++i) {
            std::vector<ConstantSP> items;
            for (INDEX j = 0; j < k; ++j) items.push_back(x->get(j)->get(i));
            // Row i gathers the i-th element of every vector into one vector built by
            // assembleScalars, with DOUBLE passed as its type argument.
            rows.push_back(assembleScalars(items, DT_DOUBLE));
        }
        return new AnyVector(std::move(rows), true);
    }
    // Any other kind of X fails.
    c.fail("X must be a matrix, a table, a dictionary or a tuple");
}

}  // namespace

// Each entry gives the name, the handler, the range of argument counts, the kind, the usage and a
// description.
const Family reshape{{
    fn<"panel", &panelFn>(3, 5, Kind::Table, "panel(row, col, metrics, [rowLabel], [colLabel])",
        "Each metric as a matrix with a row per distinct row value and a column per distinct col value."),
    fn<"rollingPanel", &rollingPanelFn>(2, 3, Kind::Table, "rollingPanel(X, window, [groupingCol])",
        "For each row ending a full window of `window` rows (of its group), the table of those rows."),
    fn<"ungroup", &ungroupFn>(1, 1, Kind::Table, "ungroup(X)",
        "A table whose array-vector columns become rows."),
    fn<"flip", &flipFn>(1, 1, Kind::Table, "flip(X)",
        "A matrix transposed; a table as a dictionary of column name to column."),
    fn<"pivot", &pivotFn>(4, 4, Kind::Table, "pivot(func, funcArgs, rowAlignCol, colAlignCol)",
        "A matrix of func over funcArgs with a row per rowAlignCol value and a column per colAlignCol value."),
    fn<"unpivot", &unpivotFn>(3, 3, Kind::Table, "unpivot(obj, keyColNames, valueColNames)",
        "The value columns of a table as rows of the key columns, \"valueType\" and \"value\"."),
}};

}  // namespace qrn::builtin
