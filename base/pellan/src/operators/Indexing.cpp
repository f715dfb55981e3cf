// Subscript reads and writes: at, fillInPlace, in.
#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Expression.h"
#include "FixedVector.h"
#include "HeldStorage.h"
#include "Matrix.h"
#include "OpSupport.h"
#include "OperatorImp.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn {
namespace op {
namespace {

// A VOID scalar stands for "every element" wherever an index is accepted, such as rows or columns
// left empty.
bool isAll(const ConstantSP& v) { return v->getType() == DT_VOID && v->isScalar(); }
bool isIntegralType(DATA_TYPE t) { return categoryOf(t) == INTEGRAL; }
Vector* asVector(const ConstantSP& v) { return static_cast<Vector*>(v.get()); }

// The position is printed as given, before any wrapping or clamping.
std::string outOfRange(long long pos, int size) {
    return "Index out of range: " + std::to_string(pos) + " is not in [0, " + std::to_string(size) + ").";
}

// What an index selects along one dimension of `size` elements.
struct Selection {
    bool all = false;     // VOID: every element
    bool single = false;  // one position (which may be out of range)
    // Positions are kept in the order given, and duplicates are kept too: the index vector [2, 2]
    // selects position 2 twice. For a single position, an out-of-range index is stored as -1.
    std::vector<int> positions;
};

// A pair start:stop: a null end is open, a negative end counts from the end, both clamp to [0, size].
void pairRange(const ConstantSP& p, int size, int& start, int& stop) {
    ConstantSP a = p->get(0), b = p->get(1);
    long long s = a->isNull() ? 0 : a->getLong();
    long long e = b->isNull() ? size : b->getLong();
    // Each negative end wraps once. With size 10, the pair (-3, null) gives s = 7 and e = 10, the
    // range [7, 10). A start still negative after wrapping, such as -15, clamps to 0.
    if (s < 0) s += size;
    if (e < 0) e += size;
    s = std::clamp<long long>(s, 0, size);
    e = std::clamp<long long>(e, 0, size);
    start = (int)s;
    // stop is never below start, so a reversed pair such as (5, 2) gives the empty range [5, 5)
    // rather than a negative count.
    stop = (int)std::max(s, e);
}

// Positions of an INT/LONG vector (a position past INT is out of range, so it reads null).
std::vector<int> positionsOf(const ConstantSP& idx) {
    // Reader<int> with scale -1 converts the whole index vector to int, block by block, so a LONG
    // index vector is narrowed here.
    Operand o = operandOf(idx);
    std::vector<int> out(o.size);
    Reader<int> r(o, -1);
    for (int start = 0; start < o.size; start += BLOCK) {
        int len = std::min(BLOCK, o.size - start);
        kernel::In<int> in = r.block(start, len);
        std::copy(in.data, in.data + len, out.begin() + start);
    }
    return out;
}

std::vector<int> maskPositions(const ConstantSP& mask, int size) {
    // The mask must match the indexed dimension exactly; a shorter or longer mask throws instead
    // of being padded.
    if (mask->size() != size)
        throwRuntime("The BOOL index must have one element per element indexed (" + std::to_string(mask->size()) +
                     " and " + std::to_string(size) + ").");
    Operand o = operandOf(mask);
    std::vector<int> out(size);
    Reader<char> r(o, -1);
    int k = 0;
    for (int start = 0; start < size; start += BLOCK) {
        int len = std::min(BLOCK, size - start);
        // maskToIndex writes the absolute positions of this block's true entries at out + k and
        // returns how many it wrote, so k is the running count. The mask [1, 0, 1] gives positions
        // [0, 2] and k = 2.
        k += kernel::maskToIndex(r.block(start, len).data, len, start, out.data() + k);
    }
    // out was sized as if every entry were true; it shrinks to the number actually selected.
    out.resize(k);
    return out;
}

Selection select(const ConstantSP& idx, int size) {
    Selection s;
    // The VOID test must come first, since the scalar branch below would reject a VOID as not
    // integral.
    if (isAll(idx)) {
        s.all = true;
        return s;
    }
    if (idx->isPair()) {
        int start, stop;
        // A pair becomes its explicit positions, which are always in range after the clamp.
        pairRange(idx, size, start, stop);
        for (int i = start; i < stop; ++i) s.positions.push_back(i);
        return s;
    }
    DATA_TYPE t = idx->getType();
    if (idx->isScalar()) {
        if (!isIntegralType(t) || idx->isNull()) throwRuntime("Invalid index: " + typeName(t) + " " + idx->getString() + ".");
        long long p = idx->getLong();
        s.single = true;
        // An out-of-range scalar is marked -1 rather than thrown here: reads turn it into a null,
        // while writes throw.
        s.positions.push_back(p < 0 || p >= size ? -1 : (int)p);
        return s;
    }
    if (idx->isVector()) {
        if (t == DT_BOOL) {
            s.positions = maskPositions(idx, size);
            return s;
        }
        if (isIntegralType(t)) {
            // Integral vector positions are not range-checked here; their out-of-range entries are
            // left to the gather or the assignment.
            s.positions = positionsOf(idx);
            return s;
        }
    }
    // Any other type or form, such as a DOUBLE vector, is rejected.
    throwRuntime("Invalid index of type " + typeName(t) + ".");
}

// The identity list 0 to size - 1, used where an "all" selection has to be spelled out as
// positions.
std::vector<int> allPositions(int size) {
    std::vector<int> p(size);
    for (int i = 0; i < size; ++i) p[i] = i;
    return p;
}

ConstantSP nullElementOf(const ConstantSP& v) {
    // An ANY vector has no single element type, so its null is the VOID null. Other types get a
    // typed null carrying the vector's extra parameter.
    if (v->getType() == DT_ANY) return voidNull();
    return nullScalar(v->getType(), v->getExtraParam());
}

// The elements at the positions (out of range gives null); fixed-width storage through the
// typed kernel straight into the result.
ConstantSP gatherAt(const ConstantSP& v, const std::vector<int>& positions) {
    const Vector* vec = asVector(v);
    DATA_TYPE t = v->getType();
    int n = (int)positions.size();
    // The kernel path needs a fixed-width physical type and the contiguous data array of a plain
    // vector. Pairs and other storage go through Vector::gather.
    if (physOf(t) != P_NONE && vec->getDataArray() && v->getForm() == DF_VECTOR) {
        return withPhys(physOf(t), [&](auto z) {
            using T = decltype(z);
            Result r(t, n, v->getExtraParam());
            unsigned f = kernel::gather<T>((const T*)vec->getDataArray(), v->size(), positions.data(), n, (T*)r.data());
            // The kernel's flags gain K_NULL when the source already holds nulls, and finish
            // receives them with false as its last argument.
            return r.finish(f | (vec->getNullFlag() ? kernel::K_NULL : 0), false);
        });
    }
    ConstantSP r = vec->gather(positions.data(), n);
    // A null result from gather means the vector can't gather, and it becomes an error naming the
    // type.
    if (r.isNull()) throwRuntime("Cannot gather from a " + typeName(t) + " vector.");
    return r;
}

ConstantSP vectorAt(const ConstantSP& v, const ConstantSP& index) {
    // one-element tuples unwrapped in a loop: a recursion as deep as their nesting ends the stack
    ConstantSP idx = index;
    while (isTuple(idx)) {
        // More than one index is refused for a vector; a nested one-element tuple such as ((3))
        // unwraps to 3 after two passes.
        if (idx->size() != 1) throwRuntime("A vector takes one index, not " + std::to_string(idx->size()) + ".");
        idx = idx->get(0);
    }
    int size = v->size();
    if (idx->isPair()) {
        // A range is one copy of contiguous elements.
        int start, stop;
        // A pair is handled here without going through select, so its range is taken directly from
        // the clamped ends.
        pairRange(idx, size, start, stop);
        ConstantSP r = asVector(v)->getSubVector(start, stop - start);
        if (r.isNull()) throwRuntime("Cannot slice a " + typeName(v->getType()) + " vector.");
        return r;
    }
    Selection s = select(idx, size);
    if (s.all) return v->getValue();
    // A single out-of-range position reads as the element type's null instead of throwing.
    if (s.single) return s.positions[0] < 0 ? nullElementOf(v) : v->get(s.positions[0]);
    return gatherAt(v, s.positions);
}

// A table of shares of t's columns: its writes, appends and clears separate it from t, whose keys
// stay behind its index.
ConstantSP columnsOf(const Table* t, const ConstantSP& idx, std::vector<std::string>& names) {
    std::vector<ConstantSP> cols;
    DATA_TYPE ty = idx->getType();
    // VOID takes every column in table order.
    if (isAll(idx)) {
        for (int i = 0; i < t->columns(); ++i) {
            names.push_back(t->getColumnName(i));
            cols.push_back(shareValue(t->getColumn(i)));
        }
    } else if (ty == DT_STRING || ty == DT_SYMBOL) {
        // A scalar name is read once and a vector of names in its given order. Each column is
        // recorded under the table's own spelling from getColumnName.
        for (int i = 0; i < (idx->isScalar() ? 1 : idx->size()); ++i) {
            std::string name = idx->isScalar() ? idx->getString() : idx->getString(i);
            int c = t->getColumnIndex(name);
            if (c < 0) throwRuntime("The table has no column named " + name + ".");
            names.push_back(t->getColumnName(c));
            cols.push_back(shareValue(t->getColumn(c)));
        }
    } else {
        // Other indexes pick columns by position. Each one, including the -1 of an out-of-range
        // scalar, is checked against the column count and throws.
        Selection s = select(idx, t->columns());
        for (int c : s.all ? allPositions(t->columns()) : s.positions) {
            if (c < 0 || c >= t->columns()) throwRuntime(outOfRange(c, t->columns()));
            names.push_back(t->getColumnName(c));
            cols.push_back(shareValue(t->getColumn(c)));
        }
    }
    // names is filled for the caller as well as for the new table.
    ConstantSP r = Util::createTable(names, cols);
    if (r.isNull()) throwRuntime("Cannot build the selected table.");
    return r;
}

ConstantSP rowsOf(const ConstantSP& table, const ConstantSP& rows) {
    const Table* t = static_cast<const Table*>(table.get());
    // A VOID row index returns the table itself.
    if (isAll(rows)) return table;
    if (rows->isScalar()) {
        Selection s = select(rows, t->size());
        // A single row outside the table throws, unlike a vector read, where it gives a null. An
        // in-range row comes from t->get.
        if (s.positions[0] < 0) throwRuntime(outOfRange(rows->getLong(), t->size()));
        return t->get(s.positions[0]);
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int i = 0; i < t->columns(); ++i) {
        names.push_back(t->getColumnName(i));
        // Every column is indexed with the same rows through vectorAt, so all result columns have
        // the same length.
        cols.push_back(vectorAt(t->getColumn(i), rows));
    }
    ConstantSP r = Util::createTable(names, cols);
    if (r.isNull()) throwRuntime("Cannot build the selected table.");
    return r;
}

ConstantSP tableAt(const ConstantSP& v, const ConstantSP& idx) {
    const Table* t = static_cast<const Table*>(v.get());
    DATA_TYPE ty = idx->getType();
    // A scalar name returns that column itself.
    if (idx->isScalar() && (ty == DT_STRING || ty == DT_SYMBOL)) {
        std::string name = idx->getString();
        if (t->getColumnIndex(name) < 0) throwRuntime("The table has no column named " + name + ".");
        return t->getColumn(name);
    }
    if (idx->isVector() && (ty == DT_STRING || ty == DT_SYMBOL)) {
        std::vector<std::string> names;
        // A vector of names works on readView(v), and the result holds shares of the selected
        // columns.
        ConstantSP rows = readView(v);
        return columnsOf(static_cast<const Table*>(rows.get()), idx, names);
    }
    if (isTuple(idx)) {
        if (idx->size() != 2) throwRuntime("A table takes (rows, columns), not " + std::to_string(idx->size()) + " indexes.");
        ConstantSP rows = idx->get(0), cols = idx->get(1);
        // A scalar column index other than VOID returns that column's cells, not a table.
        if (cols->isScalar() && !isAll(cols)) {
            // One column: its cells at the rows.
            ConstantSP col;
            if (cols->getType() == DT_STRING || cols->getType() == DT_SYMBOL) {
                // A name goes back through tableAt, which checks that the column exists.
                col = tableAt(v, cols);
            } else {
                long long c = cols->getLong();
                // A null or out-of-range column position throws.
                if (cols->isNull() || c < 0 || c >= t->columns()) throwRuntime(outOfRange(c, t->columns()));
                col = t->getColumn((int)c);
            }
            // VOID rows return the whole column.
            return isAll(rows) ? col : vectorAt(col, rows);
        }
        std::vector<std::string> names;
        // Otherwise the columns are picked first, then the rows are taken from that narrower
        // table.
        return rowsOf(columnsOf(t, cols, names), rows);
    }
    // Any other index selects rows.
    return rowsOf(v, idx);
}

// Cells of a matrix at (row selection, column selection), column-major.
ConstantSP matrixAt(const ConstantSP& m, const ConstantSP& idx) {
    int rows = m->rows(), cols = m->columns();
    // A lone index selects columns with every row, since the row selection defaults to
    // Expression::void_.
    ConstantSP ri = Expression::void_, ci = idx;
    if (isTuple(idx)) {
        if (idx->size() != 2) throwRuntime("A matrix takes (rows, columns), not " + std::to_string(idx->size()) + " indexes.");
        ri = idx->get(0);
        ci = idx->get(1);
    }
    Selection rs = select(ri, rows), cs = select(ci, cols);
    std::vector<int> r = rs.all ? allPositions(rows) : rs.positions;
    std::vector<int> c = cs.all ? allPositions(cols) : cs.positions;
    // Out-of-range columns throw here, while rows marked -1 stay in the list as -1 cells.
    for (int x : c)
        if (x < 0) throwRuntime("Column index out of range.");
    std::vector<int> flat;
    flat.reserve(r.size() * c.size());
    for (int x : c)
        for (int y : r) flat.push_back(y < 0 ? -1 : x * rows + y);
    const VectorSP& data = static_cast<const Matrix*>(m.get())->getData();
    // Two single positions give one scalar, which is a null when the row was out of range.
    if (rs.single && cs.single) return flat[0] < 0 ? nullElementOf(m) : data->get(flat[0]);
    ConstantSP cells = data->gather(flat.data(), (int)flat.size());
    // When exactly one side is single, the result is the flat vector of cells.
    if (rs.single || cs.single) return cells;
    // Otherwise the cells are shaped into a matrix, with c.size() and r.size() passed to matrixOf.
    return matrixOf(cells, (int)c.size(), (int)r.size());
}

// A dictionary looks the whole index up with getMember.
ConstantSP dictionaryAt(const ConstantSP& d, const ConstantSP& idx) { return d->getMember(idx); }

ConstantSP atImpl(const ConstantSP& v, const ConstantSP& idx) {
    // A null pointer for either argument is refused before dispatch.
    if (v.isNull() || idx.isNull()) throwRuntime("The value or the index of at is empty.");
    switch (v->getForm()) {
        case DF_VECTOR:
        case DF_PAIR: return vectorAt(v, idx);
        case DF_MATRIX: return matrixAt(v, idx);
        case DF_TABLE: return tableAt(v, idx);
        case DF_DICTIONARY: return dictionaryAt(v, idx);
        case DF_SCALAR: return v->get(idx);  // a scalar repeats itself at every position
        // Any other form, such as a set, can't be indexed.
        default: throwRuntime("Cannot index a " + Util::getDataFormString(v->getForm()) + ".");
    }
}

// ---------------------------------------------------------------------------------------------
// Writes

// Writes value (a scalar, or one element per position) at the positions of vector v.
void assign(const ConstantSP& target, const std::vector<int>& positions, const ConstantSP& value) {
    // A matrix (also one shown as a flat vector) is written through its column-major cells.
    const Matrix* mx = dynamic_cast<const Matrix*>(target.get());
    // A matrix is written through its data vector, so positions are flat column-major cell
    // numbers.
    ConstantSP v = mx ? ConstantSP(mx->getData()) : target;
    int n = (int)positions.size(), size = v->size();
    // Every position is checked before any write, so an out-of-range position leaves the target
    // unchanged.
    for (int p : positions)
        if (p < 0 || p >= size) throwRuntime(outOfRange(p, size));
    bool scalar = value->isScalar();
    // A vector value must have exactly one element per position; a scalar is written at each
    // position.
    if (!scalar && value->size() != n)
        throwRuntime("The new values must be a scalar or have one element per position (" + std::to_string(value->size()) +
                     " and " + std::to_string(n) + ").");
    // An empty selection writes nothing, but only after passing the checks above.
    if (n == 0) return;
    Vector* vec = asVector(v);
    DATA_TYPE t = v->getType();
    // An ANY vector takes the values one element at a time, without casting.
    if (t == DT_ANY) {
        for (int i = 0; i < n; ++i) vec->set(positions[i], scalar ? value : value->get(i));
        return;
    }
    // Text never turns into numbers or times silently on assignment.
    if (isLiteral(value->getType()) != isLiteral(t) && value->getType() != DT_VOID) throwIncompatible(t, value->getType());
    // The value is cast to the target's type and extra parameter first, so an INT written into a
    // DOUBLE vector is stored as DOUBLE.
    ConstantSP cast = castTo(value, t, v->getExtraParam());
    Phys p = physOf(t);
    void* raw = vec->getDataArray();
    Vector* src = cast->isScalar() ? nullptr : asVector(cast);
    // The raw path needs a fixed-width type, the target's data array, and either a scalar or a
    // cast vector that also has a contiguous array. Otherwise set is called element by element.
    if (p != P_NONE && raw && (scalar || (src && src->getDataArray()))) {
        withPhys(p, [&](auto z) {
            using T = decltype(z);
            Operand o = operandOf(cast);
            // Decimal targets read the new values at the target's scale; other types read with -1.
            Reader<T> r(o, isDecimal(t) ? v->getExtraParam() : -1);
            // A scalar is read as one element, which scatter repeats at every position.
            kernel::In<T> in = r.block(0, scalar ? 1 : n);
            // Storage shared with readers, or foreign, is copied before the raw writes.
            T* dst = (T*)raw;
            // Unsharing gives the vector its own storage, so dst is fetched again from
            // fixed->data(). Writing through the earlier raw pointer would change the storage the
            // readers still hold.
            if (auto* fixed = dynamic_cast<FixedVector<T>*>(vec); fixed && fixed->isShared()) {
                fixed->unshare();
                dst = fixed->data();
            }
            kernel::scatter<T>(dst, size, positions.data(), n, in.data, scalar);
            return 0;
        });
    } else {
        for (int i = 0; i < n; ++i) vec->set(positions[i], scalar ? cast : cast->get(i));
    }
    // The null flag is only raised here, never cleared: overwriting the vector's last nulls with
    // values leaves it set.
    if (cast->isScalar() ? cast->isNull() : asVector(cast)->getNullFlag()) vec->setNullFlag(true);
}

void fillVector(const ConstantSP& v, const ConstantSP& index, const ConstantSP& value) {
    ConstantSP idx = index;  // unwrapped in a loop, as vectorAt does
    while (isTuple(idx)) {
        if (idx->size() != 1) throwRuntime("A vector takes one index, not " + std::to_string(idx->size()) + ".");
        idx = idx->get(0);
    }
    Selection s = select(idx, v->size());
    // Unlike a read, a single position outside the vector throws rather than giving a null.
    if (s.single && s.positions[0] < 0) throwRuntime(outOfRange(idx->getLong(), v->size()));
    // VOID writes every element.
    assign(v, s.all ? allPositions(v->size()) : s.positions, value);
}

void fillMatrix(const ConstantSP& m, const ConstantSP& idx, const ConstantSP& value) {
    if (!isTuple(idx)) {
        // Positions of the flat cells (a mask already turned into positions).
        Selection s = select(idx, m->rows() * m->columns());
        assign(m, s.all ? allPositions(m->rows() * m->columns()) : s.positions, value);
        return;
    }
    if (idx->size() != 2) throwRuntime("A matrix takes (rows, columns), not " + std::to_string(idx->size()) + " indexes.");
    int rows = m->rows(), cols = m->columns();
    // Both selections are resolved, and every position checked, before any write.
    Selection rs = select(idx->get(0), rows), cs = select(idx->get(1), cols);
    std::vector<int> r = rs.all ? allPositions(rows) : rs.positions;
    std::vector<int> c = cs.all ? allPositions(cols) : cs.positions;
    std::vector<int> flat;
    for (int x : c) {
        if (x < 0) throwRuntime("Column index out of range.");
        for (int y : r) {
            if (y < 0) throwRuntime("Row index out of range.");
            // The same column-major numbering as matrixAt: column x, row y is cell x * rows + y.
            flat.push_back(x * rows + y);
        }
    }
    assign(m, flat, value);
}

// A new column from a vector of one value per row, or a scalar for every row.
void addColumn(Table* t, const std::string& name, const ConstantSP& value) {
    int rows = t->size();
    ConstantSP col;
    if (value->isScalar()) {
        // A VOID scalar makes a DOUBLE column, since VOID has no storage type of its own.
        DATA_TYPE type = value->getType() == DT_VOID ? DT_DOUBLE : value->getType();
        col = Util::createVector(type, rows, rows, true, value->getExtraParam());
        // An empty table skips the fill, so the new column is created empty.
        if (col.isNull() || (rows > 0 && !asVector(col)->fill(0, rows, value)))
            throwRuntime("Cannot make a column of " + typeName(value->getType()) + ".");
    } else if (value->isVector() && value->size() == rows) {
        // A vector needs exactly one element per row, and its value becomes the column.
        col = value->getValue();
    } else {
        throwRuntime("A new column needs one value per row (" + std::to_string(rows) + ").");
    }
    std::vector<ConstantSP> cols{col};
    if (!t->join(cols)) throwRuntime("The table refused the new column " + name + ".");
    // join appends the column last, so the name is set at index columns() - 1.
    t->setColumnName(t->columns() - 1, name);
}

// A table that keeps its rows elsewhere (a store, a database) hands out copies of its columns:
// the write goes through the table itself, which refuses what it can't change.
void updateThrough(Table* t, int c, const ConstantSP& rows, const ConstantSP& value) {
    int size = t->size();
    // The positions and the value size are checked as in assign, before the table sees the update.
    // A single out-of-range row throws with its position as given.
    Selection s = select(rows, size);
    if (s.single && s.positions[0] < 0) throwRuntime(outOfRange(rows->getLong(), size));
    std::vector<int> positions = s.all ? allPositions(size) : s.positions;
    for (int p : positions)
        if (p < 0 || p >= size) throwRuntime(outOfRange(p, size));
    int n = (int)positions.size();
    if (!value->isScalar() && value->size() != n)
        throwRuntime("The new values must be a scalar or have one element per position (" + std::to_string(value->size()) +
                     " and " + std::to_string(n) + ").");
    if (n == 0) return;
    std::vector<ConstantSP> values{value};
    std::vector<std::string> names{t->getColumnName(c)};
    std::string err;
    // The values go to the table's own update with the positions as an index vector, and the
    // table's error text is rethrown.
    if (!t->update(values, indexVector(positions), names, err)) throwRuntime(err);
}

void fillTable(const ConstantSP& v, const ConstantSP& idx, const ConstantSP& value) {
    Table* t = static_cast<Table*>(v.get());
    ConstantSP rows = Expression::void_, cols = idx;
    if (isTuple(idx)) {
        if (idx->size() != 2) throwRuntime("A table takes (rows, columns), not " + std::to_string(idx->size()) + " indexes.");
        rows = idx->get(0);
        cols = idx->get(1);
    }
    // Only one column is assigned at a time: a vector of columns throws here, and a VOID column
    // throws below as out of range.
    if (!cols->isScalar()) throwRuntime("Assign one table column at a time.");
    int c;
    if (cols->getType() == DT_STRING || cols->getType() == DT_SYMBOL) {
        c = t->getColumnIndex(cols->getString());
        // A missing name adds a new column only when every row is selected and the schema can be
        // edited. With a row selection, the missing name is an error.
        if (c < 0 && isAll(rows) && t->isSchemaEditable()) return addColumn(t, cols->getString(), value);
        if (c < 0) throwRuntime("The table has no column named " + cols->getString() + ".");
    } else {
        long long x = cols->getLong();
        if (cols->isNull() || x < 0 || x >= t->columns()) throwRuntime(outOfRange(x, t->columns()));
        c = (int)x;
    }
    auto* basic = dynamic_cast<BasicTable*>(t);
    // Any table other than a BasicTable takes the update through its own interface.
    if (basic == nullptr) return updateThrough(t, c, rows, value);
    // The key index of a keyed table would keep pointing at the old keys.
    for (int k = 0; k < t->getKeyColumnCount(); ++k)
        if (t->getKeyColumnIndex(k) == c)
            throwRuntime("The key column " + t->getColumnName(c) + " of a keyed table can't be updated.");
    // A stream table's columns are copies for readers: the write goes to the table, which refuses it.
    if (t->getTableType() == STREAMTBL) return updateThrough(t, c, rows, value);
    // Another session may append to a shared table meanwhile.
    LockGuard<Mutex> guard(basic->getLock());
    // The column is written in place while the table's lock is held.
    fillVector(t->getColumn(c), rows, value);
}

}  // namespace
}  // namespace op

ConstantSP OperatorImp::at(Heap*, const ConstantSP& v, const ConstantSP& idx) { return op::atImpl(v, idx); }

ConstantSP OperatorImp::at(const ConstantSP& v, const ConstantSP& idx) {
    // With a VOID index this is the one-argument at(mask): the BOOL vector [false, true, true]
    // gives the positions [1, 2].
    if (!v.isNull() && !idx.isNull() && op::isAll(idx)) {
        if (v->getType() != DT_BOOL || v->isScalar()) throw RuntimeException("at with one argument needs a BOOL vector.");
        return op::indexVector(op::maskPositions(v, v->size()));
    }
    return op::atImpl(v, idx);
}

ConstantSP OperatorImp::fillInPlace(Heap*, std::vector<ConstantSP>& args) {
    if (args.size() != 3 || args[0].isNull() || args[1].isNull() || args[2].isNull())
        throw RuntimeException("fillInPlace takes a value, an index and a new value.");
    const ConstantSP& v = args[0];
    switch (v->getForm()) {
        case DF_VECTOR:
        case DF_PAIR: op::fillVector(v, args[1], args[2]); break;
        case DF_MATRIX: op::fillMatrix(v, args[1], args[2]); break;
        case DF_TABLE: op::fillTable(v, args[1], args[2]); break;
        case DF_DICTIONARY:
            // A dictionary writes the key and value through set, and a refusal throws.
            if (!v->set(args[1], args[2])) throw RuntimeException("The dictionary refused the key or the value.");
            break;
        default: throw RuntimeException("Cannot assign into a " + Util::getDataFormString(v->getForm()) + ".");
    }
    // The target is changed in place and returned as is.
    return v;
}

namespace op {
namespace {

struct Int128Hash {
    // The high and low 64-bit halves are XORed into one long long before hashing.
    size_t operator()(kernel::int128 v) const { return std::hash<long long>()((long long)v ^ (long long)(v >> 64)); }
};

template <class T, class H = std::hash<T>>
ConstantSP membership(const Operand& item, const Operand& keys, int keyScale) {
    std::unordered_set<T, H> set;
    // The set is reserved at twice the key count before any insert.
    set.reserve(keys.size * 2);
    Reader<T> rk(keys, keyScale);
    for (int start = 0; start < keys.size; start += BLOCK) {
        int len = std::min(BLOCK, keys.size - start);
        kernel::In<T> in = rk.block(start, len);
        // A scalar key contributes its single value.
        for (int i = 0; i < (in.scalar ? 1 : len); ++i) set.insert(in.data[i]);
    }
    int n = item.size;
    Result res(DT_BOOL, n, 0);
    char* o = (char*)res.data();
    // Items are read at the same scale as the keys, so both sides hash in one unit.
    Reader<T> ri(item, keyScale);
    for (int start = 0; start < n; start += BLOCK) {
        int len = std::min(BLOCK, n - start);
        kernel::In<T> in = ri.block(start, len);
        for (int i = 0; i < len; ++i) o[start + i] = set.count(in.data[in.scalar ? 0 : i]) != 0;
    }
    // The result is a scalar when the item is a scalar.
    return res.finish(0, item.scalar);
}

}  // namespace
}  // namespace op

ConstantSP OperatorImp::in(Heap*, const ConstantSP& item, const ConstantSP& container) {
    if (item.isNull() || container.isNull()) throw RuntimeException("The operands of in must not be empty.");
    ConstantSP keys = container;
    DATA_FORM f = container->getForm();
    // Sets and dictionaries are searched by their keys; a scalar container acts as a one-element
    // key list.
    if (f == DF_SET || f == DF_DICTIONARY) keys = container->keys();
    else if (f == DF_SCALAR) keys = container;
    else if (f != DF_VECTOR && f != DF_PAIR) throw RuntimeException("in does not accept a " + Util::getDataFormString(f) + ".");
    if (item->getForm() != DF_SCALAR && item->getForm() != DF_VECTOR && item->getForm() != DF_PAIR)
        throw RuntimeException("in does not accept a " + Util::getDataFormString(item->getForm()) + " as the item.");
    op::Operand k = op::operandOf(keys), it = op::operandOf(item);
    DATA_TYPE kt = k.type, tt = it.type;
    // Text matches only text, compared as whole strings.
    if (op::isLiteral(kt) || op::isLiteral(tt)) {
        if (!op::isLiteral(kt) || !op::isLiteral(tt)) op::throwIncompatible(kt, tt);
        std::vector<std::string> ks = op::textsOf(k, k.size), is = op::textsOf(it, it.size);
        std::unordered_set<std::string> set(ks.begin(), ks.end());
        op::Result res(DT_BOOL, it.size, 0);
        char* o = (char*)res.data();
        for (int i = 0; i < it.size; ++i) o[i] = set.count(is[it.scalar ? 0 : i]) != 0;
        return res.finish(0, it.scalar);
    }
    // Both sides need a fixed-width physical type, except that a VOID item is allowed.
    if (op::physOf(kt) == op::P_NONE || (op::physOf(tt) == op::P_NONE && tt != DT_VOID)) op::throwIncompatible(kt, tt);
    DATA_CATEGORY kc = op::categoryOf(kt), tc = op::categoryOf(tt);
    // A temporal side against a non-temporal one is rejected unless either side is integral or the
    // item is VOID. A DATE tested against INT keys therefore compares raw units.
    if ((kc == TEMPORAL) != (tc == TEMPORAL) && tt != DT_VOID && kc != INTEGRAL && tc != INTEGRAL)
        op::throwIncompatible(kt, tt);
    // Any floating side makes every value a double.
    if (kc == FLOATING || tc == FLOATING) return op::membership<double>(it, k, -1);
    if (kc == DENARY || tc == DENARY) {
        // Decimals compare as int128 at the larger scale, with a non-decimal side counting as
        // scale 0.
        int scale = std::max(op::isDecimal(kt) ? k.scale : 0, op::isDecimal(tt) ? it.scale : 0);
        return op::membership<kernel::int128, op::Int128Hash>(it, k, scale);
    }
    // Every other case hashes as long long.
    return op::membership<long long>(it, k, -1);
}

}  // namespace qrn
