// Reshaping: pivot (rows of a long table into a labelled matrix) and
// unpivot (columns of a wide table into rows).
#include <algorithm>
#include <cmath>

#include "ContainerUtil.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

// Distinct values of x in ascending order, and for each element its rank
// among them (-1 for null, which has no row or column of its own).
struct Levels {
    ConstantSP values;
    std::vector<INDEX> of;
    INDEX count = 0;
};

Levels levels(const ConstantSP& x) {
    Levels l;
    std::vector<INDEX> group, first;
    INDEX n = groupNumbers(x, group, first);
    std::vector<INDEX> keep;
    for (INDEX g = 0; g < n; ++g)
        if (!isNullOrNaN(x, first[g])) keep.push_back(first[g]);
    ConstantSP distinct = gatherPositions(x, keep);
    std::vector<INDEX> order = sortedPositions(distinct, true);
    std::vector<INDEX> rankOfGroup(n, -1);
    std::vector<INDEX> sortedFirst;
    for (INDEX r = 0; r < static_cast<INDEX>(order.size()); ++r) sortedFirst.push_back(keep[order[r]]);
    for (INDEX r = 0; r < static_cast<INDEX>(sortedFirst.size()); ++r) rankOfGroup[group[sortedFirst[r]]] = r;
    l.values = gatherPositions(x, sortedFirst);
    l.of.resize(group.size());
    for (size_t i = 0; i < group.size(); ++i) l.of[i] = rankOfGroup[group[i]];
    l.count = static_cast<INDEX>(sortedFirst.size());
    return l;
}

enum class Fast { None, Sum, Count, Avg, Min, Max, First, Last };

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
    if (rows.count * cols.count > (INDEX(1) << 30) / 1 || rows.count * cols.count < 0)
        c.fail("The result would have too many cells");
    INDEX cells = rows.count * cols.count;
    // rows of each cell, column-major cell number
    std::vector<INDEX> cellOf(n, -1);
    for (INDEX i = 0; i < n; ++i)
        if (rows.of[i] >= 0 && cols.of[i] >= 0) cellOf[i] = cols.of[i] * rows.count + rows.of[i];

    Fast kind = args.size() == 1 ? fastKind(c[0]) : Fast::None;
    ConstantSP x = args[0];
    bool numeric = isNumeric(x) && x->getCategory() != TEMPORAL;
    if (!numeric && kind != Fast::First && kind != Fast::Last && kind != Fast::Count) kind = Fast::None;
    ConstantSP flat;
    if (kind == Fast::First || kind == Fast::Last) {
        std::vector<INDEX> pick(cells, -1);
        for (INDEX i = 0; i < n; ++i) {
            INDEX k = cellOf[i];
            if (k < 0 || x->isNull(i)) continue;
            if (kind == Fast::Last || pick[k] < 0) pick[k] = i;
        }
        flat = gatherPositions(x, pick);
    } else if (kind == Fast::Count) {
        std::vector<int> count(cells, 0);
        for (INDEX i = 0; i < n; ++i)
            if (cellOf[i] >= 0 && !x->isNull(i)) ++count[cellOf[i]];
        flat = Util::createVector(DT_INT, cells);
        if (cells) flat->setInt(0, static_cast<int>(cells), count.data());
    } else if (kind != Fast::None) {
        Doubles d(x, c.name);
        std::vector<double> acc(cells, 0);
        std::vector<INDEX> seen(cells, 0);
        for (INDEX i = 0; i < n; ++i) {
            INDEX k = cellOf[i];
            double v = d[i];
            if (k < 0 || isNullDouble(v)) continue;
            if (seen[k] == 0 && (kind == Fast::Min || kind == Fast::Max)) acc[k] = v;
            else if (kind == Fast::Min) acc[k] = std::min(acc[k], v);
            else if (kind == Fast::Max) acc[k] = std::max(acc[k], v);
            else acc[k] += v;
            ++seen[k];
        }
        double* p;
        VectorSP sums = newDoubles(cells, p);
        flat = sums;
        for (INDEX k = 0; k < cells; ++k) {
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
            if (start[k] == start[k + 1]) continue;
            std::vector<INDEX> rowsOfCell(members.begin() + start[k], members.begin() + start[k + 1]);
            Args callArgs;
            for (const ConstantSP& v : args) callArgs.push_back(gatherPositions(v, rowsOfCell));
            ConstantSP y = callFunction(c.heap, c[0], callArgs);
            if (!y->isScalar()) c.fail("func must return a scalar for each cell");
            results[k] = y;
            if (y->getType() == DT_VOID) continue;
            if (type == DT_VOID) type = y->getType();
            else if (type != y->getType()) mixed = true;
        }
        if (type == DT_VOID || mixed) type = DT_DOUBLE;
        flat = Util::createVector(type, cells);
        if (flat.isNull()) c.fail("The results of func cannot form a matrix");
        bool nulls = false;
        for (INDEX k = 0; k < cells; ++k) {
            if (results[k].isNull() || results[k]->isNull()) {
                flat->setNull(k);
                nulls = true;
            } else if (!flat->set(k, results[k])) {
                c.fail("The results of func cannot form a matrix");
            }
        }
        flat->setNullFlag(nulls);
    }
    VectorSP out = Util::createMatrix(flat->getType(), static_cast<int>(cols.count), static_cast<int>(rows.count),
                                      static_cast<int>(cols.count), flat->getExtraParam());
    if (out.isNull()) c.fail("The results of func cannot form a matrix");
    auto* m = static_cast<Matrix*>(out.get());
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
        if (type == DT_VOID) type = col->getType();
        else if (type != col->getType()) {
            bool bothNumeric = isNumeric(col) && isNumericType(type) && col->getCategory() != TEMPORAL;
            if (!bothNumeric) c.fail("The value columns must have one type, or all be numeric");
            type = DT_DOUBLE;
        }
    }
    INDEX rows = t->rows(), width = static_cast<INDEX>(values.size());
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
    VectorSP value = Util::createVector(type, rows * width, -1, true, valueCols[0]->getExtraParam());
    if (value.isNull()) c.fail("The value columns cannot form a column");
    bool nulls = false;
    for (INDEX j = 0; j < width; ++j) {
        ConstantSP src = valueCols[j]->getType() == type ? valueCols[j]
                                                        : OperatorImp::cast(valueCols[j], new Int(type));
        ConstantSP label = new String(values[j]);
        for (INDEX i = 0; i < rows; ++i) {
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

}  // namespace

const Family reshape{{
    fn<"pivot", &pivotFn>(4, 4, Kind::Table, "pivot(func, funcArgs, rowAlignCol, colAlignCol)"),
    fn<"unpivot", &unpivotFn>(3, 3, Kind::Table, "unpivot(obj, keyColNames, valueColNames)"),
}};

}  // namespace qrn::builtin
