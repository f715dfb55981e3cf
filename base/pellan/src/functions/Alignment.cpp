// Alignment by labels and keys: merge (join two labelled matrices on their
// row labels, or two tables on key columns), align (two labelled matrices
// onto common labels) and rowAlign (the values of each row of two array
// vectors onto common values). `how` is "inner", "outer", "left" or "right";
// an outer join orders its keys ascending, the others keep the order of the
// side they keep. Null keys match null keys.
#include <algorithm>
#include <unordered_set>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "Executors.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

enum class How { Inner, Outer, Left, Right };

// Returns the fallback when argument `at` is absent, nothing or void. Any text other than the four
// names fails the call.
How howArg(Call& c, size_t at, How fallback) {
    if (c.size() <= at || c[at]->isNothing() || c[at]->getType() == DT_VOID) return fallback;
    std::string how = requireText(c[at], c.name, "how");
    if (how == "inner") return How::Inner;
    if (how == "outer") return How::Outer;
    if (how == "left") return How::Left;
    if (how == "right") return How::Right;
    c.fail("how must be \"inner\", \"outer\", \"left\" or \"right\"");
}

// Row positions into the left and right side, kept in parallel: entry k of both vectors forms
// output row k, so the two vectors always grow together and keep one length.
struct Pairs {
    std::vector<INDEX> left, right;  // -1 where a side has no row
};

// Row pairs of a join on key numbers (from joinKeyNumbers).
Pairs joinPairs(const std::vector<INDEX>& lk, const std::vector<INDEX>& rk, INDEX keys, How how) {
    // Groups row positions by key number. Key numbers index these vectors, so each must lie in [0,
    // keys). Example: lk=[0,1], rk=[1,2,1], keys=3 gives rightRows [[],[0,2],[1]] and leftRows
    // [[0],[1],[]].
    std::vector<std::vector<INDEX>> rightRows(keys), leftRows(keys);
    for (INDEX j = 0; j < static_cast<INDEX>(rk.size()); ++j) rightRows[rk[j]].push_back(j);
    for (INDEX i = 0; i < static_cast<INDEX>(lk.size()); ++i) leftRows[lk[i]].push_back(i);
    Pairs p;
    // A right join walks the right rows in order, so the result keeps right's order. Each right
    // row repeats once per matching left row, or pairs with -1 when nothing matches.
    if (how == How::Right) {
        for (INDEX j = 0; j < static_cast<INDEX>(rk.size()); ++j) {
            const auto& ls = leftRows[rk[j]];
            if (ls.empty()) {
                p.left.push_back(-1);
                p.right.push_back(j);
            }
            for (INDEX i : ls) {
                p.left.push_back(i);
                p.right.push_back(j);
            }
        }
        return p;
    }
    // Left, inner and outer joins walk the left rows in order. A left row with several matches
    // yields one pair per match, in right order. With the example above, left gives (0,-1), (1,0),
    // (1,2); inner drops (0,-1).
    for (INDEX i = 0; i < static_cast<INDEX>(lk.size()); ++i) {
        const auto& rs = rightRows[lk[i]];
        if (rs.empty() && how != How::Inner) {
            p.left.push_back(i);
            p.right.push_back(-1);
        }
        for (INDEX j : rs) {
            p.left.push_back(i);
            p.right.push_back(j);
        }
    }
    // An outer join then appends the unmatched right rows in right order. In the example this is
    // (-1,1), for right row 1 whose key 2 is absent on the left. The outer callers later sort
    // these pairs into key order.
    if (how == How::Outer)
        for (INDEX j = 0; j < static_cast<INDEX>(rk.size()); ++j)
            if (leftRows[rk[j]].empty()) {
                p.left.push_back(-1);
                p.right.push_back(j);
            }
    return p;
}

// The key of each pair: the left side's, else the right side's.
ConstantSP coalesce(Call& c, const ConstantSP& left, const ConstantSP& right, const Pairs& p) {
    // When every pair has a left row, the left keys alone are the result and the right side is
    // never gathered.
    ConstantSP l = gatherPositions(left, p.left);
    bool needRight = std::find(p.left.begin(), p.left.end(), -1) != p.left.end();
    if (!needRight) return l;
    ConstantSP r = gatherPositions(right, p.right);
    // When the key types differ, two text sides both become STRING; otherwise the right keys are
    // cast to the left's type.
    if (r->getType() != l->getType()) {
        if (isText(l) && isText(r)) {
            l = OperatorImp::cast(l, new Int(DT_STRING));
            r = OperatorImp::cast(r, new Int(DT_STRING));
        } else {
            r = OperatorImp::cast(r, new Int(l->getType()));
        }
    }
    // Gathers from l followed by r: pair k takes position k when it has a left row, else n+k.
    // Example: n=3, p.left=[0,-1,2] gives pos [0,4,2].
    std::vector<INDEX> pos(p.left.size());
    INDEX n = static_cast<INDEX>(pos.size());
    // stack l and r, then take each pair's side
    VectorSP both = Util::createVector(l->getType(), 0, 2 * n, true, l->getExtraParam());
    // If the stacking vector cannot be created, or either append fails, the two sides' keys cannot
    // share one vector and the call fails.
    if (both.isNull() || !both->append(l) || !both->append(r)) c.fail("The key columns of the two sides do not match");
    for (INDEX k = 0; k < n; ++k) pos[k] = p.left[k] >= 0 ? k : n + k;
    return gatherPositions(both, pos);
}

// Reorders the pairs by their keys (ascending, stable).
void sortPairs(Pairs& p, const std::vector<ConstantSP>& keys) {
    std::vector<INDEX> order(p.left.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<INDEX>(i);
    // Sorts by the last key first and then by each earlier key. Each pass keeps ties in the
    // previous order, so the result is ordered by the first key, with ties broken by the next
    // keys. pos indexes the keys in the current order, so next maps it back to pair indices.
    for (size_t k = keys.size(); k-- > 0;) {
        std::vector<INDEX> pos = sortedPositions(gatherPositions(keys[k], order), true);
        std::vector<INDEX> next(order.size());
        for (size_t i = 0; i < pos.size(); ++i) next[i] = order[pos[i]];
        order = std::move(next);
    }
    Pairs sorted;
    for (INDEX i : order) {
        sorted.left.push_back(p.left[i]);
        sorted.right.push_back(p.right[i]);
    }
    p = std::move(sorted);
}

// True for plain numbers: numeric values that are not dates or times.
bool numericNotTemporal(const ConstantSP& x) { return isNumeric(x) && x->getCategory() != TEMPORAL; }

// A label vector of a matrix side, else fail.
ConstantSP rowLabelOf(Call& c, const ConstantSP& x, const char* what) {
    // Absent or void row labels fail the call.
    ConstantSP label = x->getRowLabel();
    if (label.isNull() || label->getType() == DT_VOID) c.fail(std::string(what) + " must have row labels");
    return label;
}

// Builds a rows-by-cols matrix from column-major flat data. The data is only set when the matrix
// has elements, and flat's null flag is copied.
ConstantSP matrixFrom(Call& c, const ConstantSP& flat, INDEX rows, INDEX cols) {
    VectorSP out = Util::createMatrix(flat->getType(), static_cast<int>(cols), static_cast<int>(rows),
                                      static_cast<int>(cols), flat->getExtraParam());
    if (out.isNull()) c.fail("The result cannot form a matrix");
    if (rows * cols > 0) static_cast<Matrix*>(out.get())->set(0, 0, flat);
    out->setNullFlag(flat->hasNull());
    return out;
}

// The rows (or, by column, columns) of matrix m at the positions (-1: null).
ConstantSP takeRows(Call& c, Matrix* m, const std::vector<INDEX>& at) {
    // Matrix data is column-major: element (i,j) sits at j*rows+i. Output row i of column j takes
    // source row at[i], or -1, which gathers a null. Example: rows=3, at=[2,-1] gives positions 5
    // and -1 for column 1.
    INDEX rows = m->rows(), cols = m->columns(), n = static_cast<INDEX>(at.size());
    std::vector<INDEX> flat(n * cols);
    for (INDEX j = 0; j < cols; ++j)
        for (INDEX i = 0; i < n; ++i) flat[j * n + i] = at[i] < 0 ? -1 : j * rows + at[i];
    // An empty position list yields an empty vector of the matrix's type instead of a call to
    // gatherPositions.
    ConstantSP data = flat.empty() ? ConstantSP(Util::createVector(m->getType(), 0, 0, true, m->getExtraParam()))
                                   : gatherPositions(m->getData(), flat);
    ConstantSP out = matrixFrom(c, data, n, cols);
    // The columns are unchanged, so column labels carry over. Row labels are left to the caller.
    if (!m->getColumnLabel().isNull() && cols) static_cast<Matrix*>(out.get())->setColumnLabel(m->getColumnLabel());
    return out;
}

// Output column j is the whole of source column at[j], or all nulls when at[j] is -1. The rows are
// unchanged, so row labels carry over.
ConstantSP takeColumns(Call& c, Matrix* m, const std::vector<INDEX>& at) {
    INDEX rows = m->rows(), n = static_cast<INDEX>(at.size());
    std::vector<INDEX> flat(n * rows);
    for (INDEX j = 0; j < n; ++j)
        for (INDEX i = 0; i < rows; ++i) flat[j * rows + i] = at[j] < 0 ? -1 : at[j] * rows + i;
    ConstantSP data = flat.empty() ? ConstantSP(Util::createVector(m->getType(), 0, 0, true, m->getExtraParam()))
                                   : gatherPositions(m->getData(), flat);
    ConstantSP out = matrixFrom(c, data, rows, n);
    if (!m->getRowLabel().isNull() && rows) static_cast<Matrix*>(out.get())->setRowLabel(m->getRowLabel());
    return out;
}

ConstantSP mergeMatrices(Call& c, How how) {
    auto* l = static_cast<Matrix*>(c[0].get());
    auto* r = static_cast<Matrix*>(c[1].get());
    ConstantSP ll = rowLabelOf(c, c[0], "left"), rl = rowLabelOf(c, c[1], "right");
    DATA_TYPE type = l->getType();
    // Differing element types join only when both sides are plain numbers, and then both become
    // DOUBLE.
    if (r->getType() != type) {
        if (!numericNotTemporal(c[0]) || !numericNotTemporal(c[1]))
            c.fail("left and right must have one type, or both be numeric");
        type = DT_DOUBLE;
    }
    std::vector<INDEX> lk, rk;
    // Numbers both label vectors on one shared scale, so equal labels get equal numbers.
    INDEX keys = joinKeyNumbers({ll}, {rl}, lk, rk);
    Pairs p = joinPairs(lk, rk, keys, how);
    // One label per output row. For an outer join the labels are computed again after sorting,
    // because sortPairs reorders the pairs.
    ConstantSP labels = coalesce(c, ll, rl, p);
    if (how == How::Outer) {
        sortPairs(p, {labels});
        labels = coalesce(c, ll, rl, p);
    }
    // a and b have the same row count, so appending b's data after a's gives the column-major data
    // of the side-by-side matrix, left columns first.
    ConstantSP a = takeRows(c, l, p.left), b = takeRows(c, r, p.right);
    auto data = [&](const ConstantSP& m) {
        ConstantSP d = static_cast<Matrix*>(m.get())->getData();
        return d->getType() == type ? d : OperatorImp::cast(d, new Int(type));
    };
    VectorSP flat = Util::createVector(type, 0, a->size() + b->size(), true, l->getExtraParam());
    if (flat.isNull() || !flat->append(data(a)) || !flat->append(data(b))) c.fail("left and right cannot be joined");
    // Unmatched rows gather nulls, so the null flag is set without a scan.
    flat->setNullFlag(true);
    ConstantSP out = matrixFrom(c, flat, static_cast<INDEX>(p.left.size()), l->columns() + r->columns());
    auto* mx = static_cast<Matrix*>(out.get());
    // The row labels are not set when the result has no rows.
    if (!p.left.empty()) mx->setRowLabel(labels);
    ConstantSP lc = l->getColumnLabel(), rc = r->getColumnLabel();
    // Column labels are kept only when both sides have them and they share one type; otherwise the
    // result has none.
    if (!lc.isNull() && !rc.isNull() && lc->getType() == rc->getType()) {
        VectorSP cl = Util::createVector(lc->getType(), 0, lc->size() + rc->size(), true, lc->getExtraParam());
        if (cl->append(lc) && cl->append(rc)) mx->setColumnLabel(cl);
    }
    // The result gets the indexed mark only when both inputs are indexed.
    keepIndexMark(out, l->isIndexed() && r->isIndexed(), false);
    return out;
}

// A text scalar gives one name and a text vector gives one name per element; anything else fails.
std::vector<std::string> namesOf(Call& c, const ConstantSP& v, const char* what) {
    if (!isText(v)) c.fail(std::string(what) + " must be column names");
    std::vector<std::string> out;
    if (v->isScalar()) out.push_back(v->getString());
    else
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

ConstantSP mergeTables(Call& c, How how) {
    auto* l = static_cast<Table*>(c[0].get());
    auto* r = static_cast<Table*>(c[1].get());
    std::vector<std::string> on;
    // Argument 3 gives the key columns. Without it, the keys are left's columns that right also
    // has, in left's order.
    if (c.size() > 3 && !c[3]->isNothing()) {
        on = namesOf(c, c[3], "on");
    } else {
        for (INDEX j = 0; j < l->columns(); ++j)
            if (r->contain(l->getColumnName(static_cast<int>(j)))) on.push_back(l->getColumnName(static_cast<int>(j)));
    }
    if (on.empty()) c.fail("on: left and right have no column in common");
    std::vector<ConstantSP> lk, rk;
    std::unordered_set<std::string> keySet;
    // Each key must exist on both sides. keySet keeps the key columns out of the value columns
    // added below.
    for (const std::string& name : on) {
        if (!l->contain(name)) c.fail("on: the column \"" + name + "\" is not in left");
        if (!r->contain(name)) c.fail("on: the column \"" + name + "\" is not in right");
        ConstantSP a = l->getColumn(name), b = r->getColumn(name);
        lk.push_back(a);
        rk.push_back(b);
        keySet.insert(name);
    }
    std::vector<INDEX> lkn, rkn;
    INDEX keys = joinKeyNumbers(lk, rk, lkn, rkn);
    Pairs p = joinPairs(lkn, rkn, keys, how);
    std::vector<ConstantSP> keyCols;
    // Coalesces each key column, so unmatched right rows show their own key values rather than
    // nulls.
    for (size_t k = 0; k < on.size(); ++k) keyCols.push_back(coalesce(c, lk[k], rk[k], p));
    if (how == How::Outer) {
        sortPairs(p, keyCols);
        for (size_t k = 0; k < on.size(); ++k) keyCols[k] = coalesce(c, lk[k], rk[k], p);
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    // An empty join yields empty columns that keep each source column's type.
    auto gather = [&](const ConstantSP& col, const std::vector<INDEX>& at) {
        return at.empty() ? ConstantSP(Util::createVector(col->getType(), 0, 0, true, col->getExtraParam()))
                          : gatherPositions(col, at);
    };
    // The output puts the key columns first, then left's other columns, then right's.
    for (size_t k = 0; k < on.size(); ++k) {
        names.push_back(on[k]);
        cols.push_back(keyCols[k]);
    }
    for (INDEX j = 0; j < l->columns(); ++j) {
        std::string name = l->getColumnName(static_cast<int>(j));
        if (keySet.count(name)) continue;
        // A non-key name present on both sides becomes name_x on the left and name_y on the right;
        // for example, price gives price_x and price_y.
        names.push_back(r->contain(name) ? name + "_x" : name);
        cols.push_back(gather(l->getColumn(j), p.left));
    }
    for (INDEX j = 0; j < r->columns(); ++j) {
        std::string name = r->getColumnName(static_cast<int>(j));
        if (keySet.count(name)) continue;
        names.push_back(l->contain(name) ? name + "_y" : name);
        cols.push_back(gather(r->getColumn(j), p.right));
    }
    ObjectPtr<Table> out = Util::createTable(names, cols);
    if (out.isNull()) c.fail("The joined columns do not form a table");
    return out;
}

// merge(left, right, [how="inner"], [on]): two matrices with row labels
// joined on them (left's columns, then right's), or two tables joined on the
// columns `on` (default: the columns they share), other columns of one name
// taking the suffixes "_x" and "_y".
ConstantSP mergeFn(Call& c) {
    // how is argument 2 and defaults to inner; on is argument 3.
    How how = howArg(c, 2, How::Inner);
    if (c[0]->isMatrix() && c[1]->isMatrix()) {
        // Matrices join only on their row labels, so giving on for them fails.
        if (c.size() > 3 && !c[3]->isNothing()) c.fail("on applies to tables; matrices join on their row labels");
        return mergeMatrices(c, how);
    }
    if (c[0]->isTable() && c[1]->isTable()) return mergeTables(c, how);
    c.fail("left and right must be two matrices with row labels or two tables");
}

// Positions of each label of the aligned axis in one side's labels (-1 when absent).
struct Axis {
    std::vector<INDEX> left, right;
};

// Maps one axis of the two sides onto common labels. A repeated label on either side fails, since
// it would have no single position. Outer pairs are sorted by their coalesced labels; inner, left
// and right keep the order of the side they keep.
Axis alignAxis(Call& c, const ConstantSP& ll, const ConstantSP& rl, How how, const char* what) {
    std::vector<INDEX> lk, rk;
    INDEX keys = joinKeyNumbers({ll}, {rl}, lk, rk);
    auto unique = [&](const std::vector<INDEX>& k, const char* side) {
        // One flag per key number; the second occurrence of a number fails the call.
        std::vector<bool> seen(keys, false);
        for (INDEX x : k) {
            if (seen[x]) c.fail(std::string(side) + ": the " + what + " labels must be unique");
            seen[x] = true;
        }
    };
    unique(lk, "left");
    unique(rk, "right");
    Pairs p = joinPairs(lk, rk, keys, how);
    if (how == How::Outer) sortPairs(p, {coalesce(c, ll, rl, p)});
    return Axis{p.left, p.right};
}

// align(left, right, [how="outer"], [byRow]): two matrices with labels
// reindexed onto common row and column labels (only rows when byRow is true
// or neither has column labels, only columns when false); a tuple of the
// two, null where a side has no value.
ConstantSP alignFn(Call& c) {
    if (!c[0]->isMatrix() || !c[1]->isMatrix()) c.fail("left and right must be matrices with labels");
    // how defaults to outer.
    How how = howArg(c, 2, How::Outer);
    bool rows = true, cols = true;
    if (c.size() > 3 && !c[3]->isNothing() && c[3]->getType() != DT_VOID) {
        // byRow must be a boolean scalar: true aligns only rows, false only columns.
        if (!c[3]->isScalar() || c[3]->getCategory() != LOGICAL) c.fail("byRow must be a boolean");
        rows = c[3]->getBool();
        cols = !rows;
    } else {
        // two series (no column labels) align by rows only
        auto labelled = [](const ConstantSP& x) {
            ConstantSP l = x->getColumnLabel();
            return !l.isNull() && l->getType() != DT_VOID;
        };
        // Without byRow, rows always align, and columns align only when either side has column
        // labels.
        cols = labelled(c[0]) || labelled(c[1]);
    }
    ConstantSP l = c[0], r = c[1];
    if (rows) {
        ConstantSP ll = rowLabelOf(c, l, "left"), rl = rowLabelOf(c, r, "right");
        Axis a = alignAxis(c, ll, rl, how, "row");
        // Builds the labels from the pairs in the order alignAxis returned, which for an outer
        // join is ascending.
        ConstantSP labels = coalesce(c, ll, rl, Pairs{a.left, a.right});
        // Rows are aligned first. takeRows keeps column labels, so the column step below reads
        // them from the row-aligned matrices.
        l = takeRows(c, static_cast<Matrix*>(l.get()), a.left);
        r = takeRows(c, static_cast<Matrix*>(r.get()), a.right);
        if (!a.left.empty()) {
            static_cast<Matrix*>(l.get())->setRowLabel(labels);
            static_cast<Matrix*>(r.get())->setRowLabel(labels);
        }
    }
    if (cols) {
        ConstantSP ll = l->getColumnLabel(), rl = r->getColumnLabel();
        if (ll.isNull() || ll->getType() == DT_VOID) c.fail("left must have column labels");
        if (rl.isNull() || rl->getType() == DT_VOID) c.fail("right must have column labels");
        Axis a = alignAxis(c, ll, rl, how, "column");
        ConstantSP labels = coalesce(c, ll, rl, Pairs{a.left, a.right});
        l = takeColumns(c, static_cast<Matrix*>(l.get()), a.left);
        r = takeColumns(c, static_cast<Matrix*>(r.get()), a.right);
        if (!a.left.empty()) {
            static_cast<Matrix*>(l.get())->setColumnLabel(labels);
            static_cast<Matrix*>(r.get())->setColumnLabel(labels);
        }
    }
    // Each result keeps its own input's indexed mark and whether that input is a series.
    keepIndexMark(l, c[0]->isIndexed(), static_cast<Matrix*>(c[0].get())->indexKind() == Matrix::IndexKind::Series);
    keepIndexMark(r, c[1]->isIndexed(), static_cast<Matrix*>(c[1].get())->indexKind() == Matrix::IndexKind::Series);
    return new AnyVector({l, r}, true);
}

// rowAlign(left, right, how): for each row of two array vectors whose rows
// ascend (or both descend, as bid prices do), the positions in the left and
// right row of each value of the aligned row (union for "outer", common
// values for "inner", the left or right row's values) in the rows' order, -1
// where a side lacks the value; a tuple of two INT array vectors.
ConstantSP rowAlignFn(Call& c) {
    // dynamic_cast yields null for anything that is not a FastArrayVector, which then fails below.
    auto* l = dynamic_cast<FastArrayVector*>(c[0].get());
    auto* r = dynamic_cast<FastArrayVector*>(c[1].get());
    if (!l) c.fail("left must be an array vector");
    if (!r) c.fail("right must be an array vector");
    if (l->size() != r->size()) c.fail("left and right must have the same number of rows");
    How how = howArg(c, 2, How::Outer);
    // Left must hold plain numbers or temporal values, and right must be of the same category.
    if (!numericNotTemporal(l->getValueVector()) && l->getValueVector()->getCategory() != TEMPORAL)
        c.fail("left must hold numbers or times");
    if (l->getValueVector()->getCategory() != r->getValueVector()->getCategory())
        c.fail("left and right must hold values of one kind");
    // Values are read as doubles for comparison, so rows of different numeric types in one
    // category compare by value.
    Doubles lv(l->getValueVector(), c.name), rv(r->getValueVector(), c.name);
    // Each output entry consumes at least one value from either side, so the total value count is
    // an upper bound on the entries.
    VectorSP li = Util::createVector(DT_INT, 0, l->getValueSize() + r->getValueSize());
    VectorSP ri = Util::createVector(DT_INT, 0, l->getValueSize() + r->getValueSize());
    // ends[row] holds the running count of entries in li after that row; these counts serve as the
    // row ends of the result's array vectors.
    VectorSP ends = Util::createVector(DT_INT, l->size());
    std::vector<int> a, b;
    // +1 when the row ascends, -1 when it descends, 0 when it has fewer than two values
    auto direction = [&](const Doubles& v, INDEX from, INDEX to, const char* side) {
        int dir = 0;
        for (INDEX k = from; k < to; ++k) {
            if (isNullDouble(v[k])) c.fail(std::string(side) + " must hold no null inside a row");
            if (k == from) continue;
            // Equal neighbours, or a step against the row's earlier direction, fail the call.
            int step = v[k - 1] < v[k] ? 1 : v[k - 1] > v[k] ? -1 : 0;
            if (step == 0 || (dir != 0 && step != dir))
                c.fail(std::string(side) + ": each row must be strictly ascending or strictly descending");
            dir = step;
        }
        return dir;
    };
    for (INDEX row = 0; row < l->size(); ++row) {
        INDEX i = l->getRowStart(row), ie = l->getRowEnd(row), j = r->getRowStart(row), je = r->getRowEnd(row);
        INDEX i0 = i, j0 = j;
        int dl = direction(lv, i, ie, "left"), dr = direction(rv, j, je, "right");
        // A row with fewer than two values has direction 0 and agrees with either side.
        if (dl != 0 && dr != 0 && dl != dr) c.fail("left and right rows must run in the same direction");
        // descending rows (bid prices) merge from the highest value down
        double sign = dl < 0 || dr < 0 ? -1.0 : 1.0;
        auto before = [sign](double x, double y) { return sign * x < sign * y; };
        a.clear();
        b.clear();
        // Merges the two sorted rows. Equal values form a pair; a value found on one side only is
        // kept with -1 for outer, or for the join that keeps its side. Example: left [1,2,4],
        // right [2,3], outer gives a=[0,1,-1,2] and b=[-1,0,1,-1]; inner gives a=[1] and b=[0].
        while (i < ie || j < je) {
            // takeL and takeR are both false only when neither value comes before the other, that
            // is, when they are equal.
            bool takeL = j >= je || (i < ie && before(lv[i], rv[j]));
            bool takeR = i >= ie || (j < je && before(rv[j], lv[i]));
            if (!takeL && !takeR) {
                // Positions are relative to the row's start, not to the whole value vector.
                a.push_back(static_cast<int>(i++ - i0));
                b.push_back(static_cast<int>(j++ - j0));
            } else if (takeL) {
                if (how == How::Outer || how == How::Left) {
                    a.push_back(static_cast<int>(i - i0));
                    b.push_back(-1);
                }
                ++i;
            } else {
                if (how == How::Outer || how == How::Right) {
                    a.push_back(-1);
                    b.push_back(static_cast<int>(j - j0));
                }
                ++j;
            }
        }
        li->appendInt(a.data(), static_cast<int>(a.size()));
        ri->appendInt(b.data(), static_cast<int>(b.size()));
        ends->setInt(row, static_cast<int>(li->size()));
    }
    // Entries are positions or -1, and -1 is not INT's null, so the vectors hold no nulls.
    li->setNullFlag(false);
    ri->setNullFlag(false);
    // Copies the row ends into a second vector, so each result array vector gets its own ends
    // vector with identical values.
    VectorSP ends2 = Util::createVector(DT_INT, l->size());
    for (INDEX row = 0; row < l->size(); ++row) ends2->setInt(row, ends->getInt(row));
    return new AnyVector({Util::createArrayVector(ends, li), Util::createArrayVector(ends2, ri)}, true);
}

}  // namespace

// Registers the functions: merge and align take 2 to 4 arguments, rowAlign exactly 3.
const Family alignment{{
    fn<"merge", &mergeFn>(2, 4, Kind::Table, "merge(left, right, [how=\"inner\"], [on])"),
    fn<"align", &alignFn>(2, 4, Kind::Table, "align(left, right, [how=\"outer\"], [byRow])"),
    fn<"rowAlign", &rowAlignFn>(3, 3, Kind::Table, "rowAlign(left, right, how)"),
}};

}  // namespace qrn::builtin
