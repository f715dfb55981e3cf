// Row-wise functions that answer one value per element: ranks within each row
// and shifts across columns, plus picking one column's value per row.
//
// The input is a matrix, a table, a tuple of columns, or several columns as
// arguments; the answer has the input's shape (a matrix, a table with the same
// column names, or a tuple of columns).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FunctionSupport.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "Util.h"
#include "VectorSupport.h"

namespace qrn::builtin {

namespace {

// Records the input's form so that reshaped can rebuild the answer in that same form.
enum class Shape { Matrix, Table, Columns };

// Holds the columns in input order; names is filled only for a table, one name per column.
struct RowInput {
    Shape shape = Shape::Columns;
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;  // for a table
    INDEX rows = 0;
};

// Takes a matrix's or table's columns, or a tuple's elements, and fails on any other X. It then
// checks that every column is a vector of one common length.
RowInput rowInput(const ConstantSP& x, const char* fn) {
    RowInput in;
    if (x->isMatrix() || x->isTable()) {
        in.shape = x->isMatrix() ? Shape::Matrix : Shape::Table;
        for (INDEX c = 0; c < x->columns(); ++c) {
            in.cols.push_back(x->getColumn(c));
            if (x->isTable()) in.names.push_back(static_cast<Table*>(x.get())->getColumnName(c));
        }
    } else if (x->isVector() && x->getType() == DT_ANY) {
        for (INDEX c = 0; c < x->size(); ++c) in.cols.push_back(x->get(c));
    } else {
        fail(fn, "X must be a matrix, a table or a tuple of columns");
    }
    // -1 means no column has been seen yet, so the first column sets the length; with no columns,
    // rows ends as 0.
    in.rows = -1;
    for (const ConstantSP& c : in.cols) {
        if (!c->isVector()) fail(fn, "The columns of X must be vectors");
        if (in.rows >= 0 && c->size() != in.rows) fail(fn, "The columns of X must have the same length");
        in.rows = c->size();
    }
    if (in.rows < 0) in.rows = 0;
    return in;
}

// Builds a tuple of the output columns, then turns it back into X's shape: a matrix through the
// built-in matrix, or a table with X's column names, which requires one output column per input
// column.
ConstantSP reshaped(Heap* heap, const RowInput& in, std::vector<ConstantSP> cols) {
    VectorSP tuple = Util::createVector(DT_ANY, 0);
    for (const ConstantSP& c : cols) tuple->append(c);
    switch (in.shape) {
        // An empty column list is returned as an empty tuple instead of being passed to matrix.
        case Shape::Matrix: return cols.empty() ? ConstantSP(tuple) : callBuiltin(heap, "matrix", {tuple});
        case Shape::Table: {
            ObjectPtr<Table> t = Util::createTable(in.names, cols);
            return t;
        }
        case Shape::Columns: return tuple;
    }
    return tuple;
}

// X, or the arguments as columns.
RowInput rowArgs(Call& c, size_t columnArgs) {
    // A single argument is X itself. Several arguments are bundled into a tuple so that rowInput
    // checks them as columns.
    if (columnArgs == 1) return rowInput(c[0], c.name);
    VectorSP tuple = Util::createVector(DT_ANY, 0);
    for (size_t i = 0; i < columnArgs; ++i) tuple->append(c[i]);
    return rowInput(tuple, c.name);
}

// An absent argument gives dflt; a present one must be a non-null logical scalar, or the call
// fails.
bool flag(Call& c, size_t i, bool dflt, const char* what) {
    if (c.size() <= i) return dflt;
    if (!c[i]->isScalar() || c[i]->getCategory() != LOGICAL || c[i]->isNull())
        c.fail(std::string(what) + " must be a boolean");
    return c[i]->getBool() != 0;
}

// rowMove(X, steps): each row shifted across the columns (positive steps to
// the right); the columns left empty are null. rowPrev is steps 1, rowNext -1.
ConstantSP rowShift(Call& c, long long steps) {
    // Output column j reuses input column j - steps as it is. For 3 columns and steps 1, the
    // result is [null, c0, c1]; for steps -1 it is [c1, c2, null].
    RowInput in = rowInput(c[0], c.name);
    long long k = static_cast<long long>(in.cols.size());
    std::vector<ConstantSP> out;
    for (long long j = 0; j < k; ++j) {
        long long from = j - steps;
        if (from >= 0 && from < k) {
            out.push_back(in.cols[from]);
        } else {
            std::vector<INDEX> none(in.rows, -1);
            // Gathering every position as -1 yields an all-null column with column 0's type and
            // in.rows elements; this branch runs only when there are columns.
            out.push_back(gatherPositions(in.cols[0], none));
        }
    }
    return reshaped(c.heap, in, out);
}
ConstantSP rowMoveFn(Call& c) { return rowShift(c, requireInteger(c[1], c.name, "steps")); }
ConstantSP rowPrevFn(Call& c) { return rowShift(c, 1); }
ConstantSP rowNextFn(Call& c) { return rowShift(c, -1); }

enum class Ties { Min, Max, Average, First };

Ties tiesArg(Call& c, size_t i) {
    // An absent tiesMethod defaults to min; any text other than the four names fails.
    if (c.size() <= i) return Ties::Min;
    std::string t = requireText(c[i], c.name, "tiesMethod");
    if (t == "min") return Ties::Min;
    if (t == "max") return Ties::Max;
    if (t == "average") return Ties::Average;
    if (t == "first") return Ties::First;
    c.fail("tiesMethod must be 'min', 'max', 'average' or 'first'");
}

// Ranks of one row's values (0-based), nulls null. Dense ranks count distinct
// values; percent ranks are (rank + 1) / count of values present (dense: / distinct values).
void rankRow(const std::vector<double>& v, bool asc, Ties ties, bool dense, bool percent, std::vector<double>& out) {
    size_t k = v.size();
    std::vector<size_t> pos;
    for (size_t j = 0; j < k; ++j)
        if (!isNullDouble(v[j])) pos.push_back(j);
    // Only non-null positions are sorted. The stable sort keeps equal values in column order,
    // which Ties::First relies on.
    std::stable_sort(pos.begin(), pos.end(), [&](size_t a, size_t b) { return asc ? v[a] < v[b] : v[a] > v[b]; });
    out.assign(k, DOUBLE_NULL);
    size_t m = pos.size(), distinct = 0;
    for (size_t s = 0; s < m;) {
        size_t e = s;
        while (e < m && v[pos[e]] == v[pos[s]]) ++e;
        for (size_t t = s; t < e; ++t) {
            double r;
            // For the sorted values {3, 5, 5, 8}, the run of 5s has s = 1 and e = 3: min gives 1,
            // max 2, average 1.5, first 1 and 2, and dense 1.
            if (dense) r = static_cast<double>(distinct);
            else if (ties == Ties::Min) r = static_cast<double>(s);
            else if (ties == Ties::Max) r = static_cast<double>(e - 1);
            else if (ties == Ties::Average) r = (s + e - 1) / 2.0;
            else r = static_cast<double>(t);
            out[pos[t]] = r;
        }
        ++distinct;
        s = e;
    }
    if (percent)
        for (size_t j = 0; j < k; ++j)
            if (!isNullDouble(out[j])) out[j] = (out[j] + 1) / static_cast<double>(dense ? distinct : m);
}

ConstantSP rankRows(Call& c, bool asc, Ties ties, bool dense, bool percent) {
    RowInput in = rowInput(c[0], c.name);
    size_t k = in.cols.size();
    std::vector<Doubles> cols;
    for (const ConstantSP& col : in.cols) {
        requireNumeric(col, c.name, "X");
        cols.emplace_back(col, c.name);
    }
    // Produces double output only when percent or average ties can give fractions; otherwise the
    // output is INT.
    bool real = percent || ties == Ties::Average;
    std::vector<VectorSP> outCols;
    for (size_t j = 0; j < k; ++j) outCols.push_back(Util::createVector(real ? DT_DOUBLE : DT_INT, in.rows));
    std::vector<double> row(k), ranks;
    for (INDEX i = 0; i < in.rows; ++i) {
        // Doubles gives a double view of each column, in which nulls read as null doubles.
        for (size_t j = 0; j < k; ++j) row[j] = cols[j][i];
        rankRow(row, asc, ties, dense, percent, ranks);
        for (size_t j = 0; j < k; ++j) {
            if (real) static_cast<double*>(outCols[j]->getDataArray())[i] = ranks[j];
            else
                static_cast<int*>(outCols[j]->getDataArray())[i] =
                    isNullDouble(ranks[j]) ? INT_NULL : static_cast<int>(ranks[j]);
        }
    }
    std::vector<ConstantSP> out;
    for (size_t j = 0; j < k; ++j) {
        // Raises the null flag on every output column without checking for nulls.
        outCols[j]->setNullFlag(true);
        out.push_back(outCols[j]);
    }
    return reshaped(c.heap, in, out);
}

// rowRank(X, [ascending=true], [tiesMethod='min'], [percent=false]).
ConstantSP rowRankFn(Call& c) {
    // The arguments are X, then ascending (default true), tiesMethod (default min) and percent
    // (default false).
    return rankRows(c, flag(c, 1, true, "ascending"), tiesArg(c, 2), false, flag(c, 3, false, "percent"));
}
// rowDenseRank(X, [ascending=true], [percent=false]).
ConstantSP rowDenseRankFn(Call& c) {
    // Ties are passed as min but have no effect: dense ranking counts distinct values whatever the
    // ties method.
    return rankRows(c, flag(c, 1, true, "ascending"), Ties::Min, true, flag(c, 2, false, "percent"));
}

// rowAt(X, Y): for each row i, X's value in column Y[i] (null when Y[i] is
// null or out of range); Y is one integer or one per row.
ConstantSP rowAtFn(Call& c) {
    RowInput in = rowInput(c[0], c.name);
    const ConstantSP& y = c[1];
    // Y must be integral, and either a scalar or a vector.
    if (y->getCategory() != INTEGRAL || !(y->isScalar() || y->isVector()))
        c.fail("Y must be an integer or an integer vector");
    // A vector Y must have exactly one index per row of X.
    if (y->isVector() && y->size() != in.rows) c.fail("Y must have one element per row of X");
    if (in.cols.empty()) c.fail("X must have columns");
    // The output takes column 0's type and extra parameter, so every column must share that type
    // for set to copy cells.
    DATA_TYPE type = in.cols[0]->getType();
    for (const ConstantSP& col : in.cols)
        if (col->getType() != type) c.fail("The columns of X must have one type");
    VectorSP out = Util::createVector(type, in.rows, 0, true, in.cols[0]->getExtraParam());
    long long k = static_cast<long long>(in.cols.size());
    bool nulls = false;
    for (INDEX i = 0; i < in.rows; ++i) {
        // A null Y becomes -1 and so falls into the null branch. Negative indexes do not wrap:
        // with k = 3, both -1 and 3 give null.
        long long j = y->isScalar() ? (y->isNull() ? -1 : y->getLong()) : (y->isNull(i) ? -1 : y->getLong(i));
        if (j < 0 || j >= k) {
            out->setNull(i);
            nulls = true;
        } else {
            out->set(i, in.cols[j]->get(i));
        }
    }
    // hasNull also catches null cells copied from X, not only those from bad indexes.
    out->setNullFlag(nulls || out->hasNull());
    return out;
}

const Family rowRanking{{
    fn<"rowRank", &rowRankFn>(1, 4, Kind::Scalar, "rowRank(X, [ascending=true], [tiesMethod='min'], [percent=false])"),
    fn<"rowDenseRank", &rowDenseRankFn>(1, 3, Kind::Scalar, "rowDenseRank(X, [ascending=true], [percent=false])"),
    fn<"rowMove", &rowMoveFn>(2, 2, Kind::Scalar, "rowMove(X, steps)"),
    fn<"rowPrev", &rowPrevFn>(1, 1, Kind::Scalar, "rowPrev(X)"),
    fn<"rowNext", &rowNextFn>(1, 1, Kind::Scalar, "rowNext(X)"),
    fn<"rowAt", &rowAtFn>(2, 2, Kind::Scalar, "rowAt(X, Y)"),
}};

}  // namespace

}  // namespace qrn::builtin
