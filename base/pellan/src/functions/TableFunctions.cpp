// Table and dictionary functions: construction, schema edits, unions and
// joins by key columns.
#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "AnyVector.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

Table* requireTable(const ConstantSP& t, const char* fn) {
    if (t.isNull() || !t->isTable()) fail(fn, "The argument must be a table");
    return static_cast<Table*>(t.get());
}

std::vector<std::string> textList(const ConstantSP& v, const char* fn, const char* what) {
    if (!isText(v)) fail(fn, std::string(what) + " must be strings");
    std::vector<std::string> out;
    if (v->isScalar()) out.push_back(v->getString());
    else
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

// A type given by its code or its name ("INT").
int typeCode(const ConstantSP& v, const char* fn) {
    if (isText(v)) {
        DATA_TYPE t = Util::getDataType(v->getString());
        if (t == DT_VOID) fail(fn, "Unknown data type " + v->getString());
        return t;
    }
    return static_cast<int>(requireInteger(v, fn, "The data type"));
}

std::vector<int> typeList(const ConstantSP& v, const char* fn) {
    std::vector<int> out;
    if (v->isScalar()) out.push_back(typeCode(v, fn));
    else
        for (INDEX i = 0; i < v->size(); ++i) out.push_back(typeCode(v->get(i), fn));
    return out;
}

// table(capacity:size, names, types) or table(vector, ...) with columns col0, col1, ...
ConstantSP tableFn(Heap*, Args& a) {
    if (a[0]->isPair() && a.size() == 3) {
        int capacity = a[0]->getInt(0), size = a[0]->getInt(1);
        std::vector<std::string> names = textList(a[1], "table", "The column names");
        std::vector<int> types = typeList(a[2], "table");
        if (names.size() != types.size()) fail("table", "The column names and types must have the same length");
        if (size < 0 || capacity < size) capacity = size;
        ObjectPtr<Table> t = Util::createTable(names, types, size, capacity);
        if (t.isNull()) fail("table", "Invalid column types");
        return t;
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i]->isTable()) {
            auto* t = static_cast<Table*>(a[i].get());
            for (int c = 0; c < t->columns(); ++c) {
                names.push_back(t->getColumnName(c));
                cols.push_back(t->getColumn(c));
            }
            continue;
        }
        if (!a[i]->isVector() && !a[i]->isScalar()) fail("table", "The columns must be vectors");
        names.push_back("col" + std::to_string(i));
        cols.push_back(a[i]->isScalar() ? a[i] : a[i]->getValue());
    }
    ObjectPtr<Table> t = Util::createTable(names, cols);
    if (t.isNull()) fail("table", "The columns must have the same length");
    return t;
}

// dict(keys, values, [ordered]) or dict(keyType, valueType, [ordered]).
ConstantSP dictFn(Heap*, Args& a) {
    bool ordered = a.size() > 2 && a[2]->getBool();
    if (a[0]->isScalar() && a[1]->isScalar()) {
        DictionarySP d = Util::createDictionary(static_cast<DATA_TYPE>(typeCode(a[0], "dict")), nullptr,
                                                static_cast<DATA_TYPE>(typeCode(a[1], "dict")), nullptr, ordered);
        if (d.isNull()) fail("dict", "Unsupported key or value type");
        return d;
    }
    if (!a[0]->isVector() || !a[1]->isVector() || a[0]->size() != a[1]->size())
        fail("dict", "The keys and values must be vectors of the same length");
    DictionarySP d = Util::createDictionary(a[0]->getType(), nullptr, a[1]->getType(), nullptr, ordered,
                                            a[0]->getExtraParam(), a[1]->getExtraParam());
    if (d.isNull()) fail("dict", "Unsupported key or value type");
    d->set(a[0], a[1]);
    return d;
}

ConstantSP keysFn(Heap*, Args& a) {
    if (a[0]->isTable()) return a[0]->getColumnLabel();
    return a[0]->keys();
}

ConstantSP valuesFn(Heap*, Args& a) {
    if (a[0]->isTable()) {
        std::vector<ConstantSP> cols;
        for (INDEX c = 0; c < a[0]->columns(); ++c) cols.push_back(a[0]->getColumn(c));
        return new AnyVector(std::move(cols), false);
    }
    return a[0]->values();
}

ConstantSP columnNamesFn(Heap*, Args& a) { return requireTable(a[0], "columnNames")->getColumnLabel(); }

ConstantSP rowsFn(Heap*, Args& a) { return intScalar(static_cast<int>(a[0]->isScalar() ? 1 : a[0]->rows())); }
ConstantSP colsFn(Heap*, Args& a) {
    const ConstantSP& x = a[0];
    return intScalar(static_cast<int>(x->isTable() || x->isMatrix() ? x->columns() : 1));
}

// schema(t): dictionary with "colDefs", a table of name, typeString, typeInt, comment.
ConstantSP schemaFn(Heap*, Args& a) {
    Table* t = requireTable(a[0], "schema");
    int n = t->columns();
    VectorSP names = Util::createVector(DT_STRING, n), types = Util::createVector(DT_STRING, n),
             codes = Util::createVector(DT_INT, n), comments = Util::createVector(DT_STRING, n);
    for (int c = 0; c < n; ++c) {
        names->setString(c, t->getColumnName(c));
        types->setString(c, Util::getDataTypeString(t->getColumnType(c)));
        codes->setInt(c, t->getColumnType(c));
        comments->setString(c, t->getColumnComment(t->getColumnName(c)));
    }
    DictionarySP d = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    d->set(new String("colDefs"),
           Util::createTable({"name", "typeString", "typeInt", "comment"}, {names, types, codes, comments}));
    return d;
}

// setColumnComment(table, colComments): a dictionary from column names to
// comments; schema shows them, an empty comment removes one.
ConstantSP setColumnCommentFn(Call& c) {
    Table* t = requireTable(c[0], c.name);
    const ConstantSP& d = c[1];
    if (d->getForm() != DF_DICTIONARY || d->keys()->getCategory() != LITERAL)
        c.fail("colComments must be a dictionary from column names to comments");
    ConstantSP keys = d->keys(), values = d->values();
    if (values->getCategory() != LITERAL && values->size() > 0)
        c.fail("colComments must be a dictionary from column names to comments");
    for (INDEX i = 0; i < keys->size(); ++i)
        if (!t->contain(keys->getString(i))) c.fail("the table has no column " + keys->getString(i));
    for (INDEX i = 0; i < keys->size(); ++i) t->setColumnComment(keys->getString(i), values->getString(i));
    return c[0];
}

std::vector<int> columnIndices(Table* t, const std::vector<std::string>& names, const char* fn) {
    std::vector<int> idx;
    for (const std::string& n : names) {
        int c = t->getColumnIndex(n);
        if (c < 0) throw RuntimeException(std::string(fn) + ": the table has no column " + n);
        idx.push_back(c);
    }
    return idx;
}

ConstantSP dropColumnsFn(Heap*, Args& a) {
    Table* t = requireTable(a[0], "dropColumns!");
    std::vector<int> idx = columnIndices(t, textList(a[1], "dropColumns!", "The column names"), "dropColumns!");
    if (!t->drop(idx)) fail("dropColumns!", "The table cannot drop columns");
    return a[0];
}

// rename!(matrix, columnLabels) or rename!(matrix, rowLabels, columnLabels);
// an empty vector drops the labels.
ConstantSP renameMatrix(Args& a) {
    auto* m = static_cast<Matrix*>(a[0].get());
    auto labels = [&](ConstantSP v, INDEX count, const char* what) {
        if (v->isScalar() && count == 1) {
            VectorSP one = Util::createVector(v->getType(), 1, 1, true, v->getExtraParam());
            if (!one.isNull() && one->set(0, v)) v = one;
        }
        if (!v->isVector() || v->getForm() != DF_VECTOR) fail("rename!", std::string(what) + " must be a vector");
        if (v->size() == 0) return ConstantSP();
        if (v->size() != count)
            fail("rename!", std::string(what) + " must have " + std::to_string(count) + " elements");
        return v->getValue();
    };
    ConstantSP cols = labels(a.back(), m->columns(), "The column labels");
    if (a.size() == 3) m->setRowLabel(labels(a[1], m->rows(), "The row labels"));
    m->setColumnLabel(cols);
    return a[0];
}

// rename!(t, newNames) or rename!(t, oldNames, newNames).
ConstantSP renameFn(Heap*, Args& a) {
    if (a[0]->getForm() == DF_MATRIX && dynamic_cast<Matrix*>(a[0].get())) return renameMatrix(a);
    Table* t = requireTable(a[0], "rename!");
    std::vector<int> idx;
    std::vector<std::string> fresh;
    if (a.size() == 2) {
        fresh = textList(a[1], "rename!", "The new names");
        if (static_cast<int>(fresh.size()) > t->columns()) fail("rename!", "More names than columns");
        for (size_t i = 0; i < fresh.size(); ++i) idx.push_back(static_cast<int>(i));
    } else {
        idx = columnIndices(t, textList(a[1], "rename!", "The old names"), "rename!");
        fresh = textList(a[2], "rename!", "The new names");
        if (fresh.size() != idx.size()) fail("rename!", "The old and new names must have the same length");
    }
    for (size_t i = 0; i < idx.size(); ++i) t->setColumnName(idx[i], fresh[i]);
    return a[0];
}

// reorderColumns!(t, names): the named columns first, in that order.
ConstantSP reorderColumnsFn(Heap*, Args& a) {
    Table* t = requireTable(a[0], "reorderColumns!");
    std::vector<int> first = columnIndices(t, textList(a[1], "reorderColumns!", "The column names"), "reorderColumns!");
    std::vector<int> order = first;
    for (int c = 0; c < t->columns(); ++c)
        if (std::find(first.begin(), first.end(), c) == first.end()) order.push_back(c);
    if (t->reorderColumns(order)) return a[0];
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (int c : order) cols.push_back(t->getColumn(c)), names.push_back(t->getColumnName(c));
    for (int c = 0; c < t->columns(); ++c) t->setColumnName(c, "__reorder_" + std::to_string(c));
    for (int c = 0; c < t->columns(); ++c) {
        if (!t->replaceColumn(c, cols[c])) fail("reorderColumns!", "The table cannot reorder its columns");
        t->setColumnName(c, names[c]);
    }
    return a[0];
}

// addColumn(t, names, types): null-filled columns at the end.
ConstantSP addColumnFn(Heap*, Args& a) {
    Table* t = requireTable(a[0], "addColumn");
    std::vector<std::string> names = textList(a[1], "addColumn", "The column names");
    std::vector<int> types = typeList(a[2], "addColumn");
    if (names.size() != types.size()) fail("addColumn", "The column names and types must have the same length");
    for (size_t i = 0; i < names.size(); ++i) {
        if (t->contain(names[i])) throw RuntimeException("addColumn: the column " + names[i] + " exists already");
        std::vector<ConstantSP> col{Util::createNullVector(Util::unpackTypeCode(types[i]), static_cast<INDEX>(t->rows()),
                                                           Util::unpackTypeScale(types[i]))};
        if (col[0].isNull() || !t->join(col)) fail("addColumn", "The table cannot add the column " + names[i]);
        t->setColumnName(t->columns() - 1, names[i]);
    }
    return a[0];
}

// The rows of `from` laid out as the columns of `to`: by name (missing ones
// null) or by position.
std::vector<ConstantSP> alignedColumns(Table* to, Table* from, bool byName) {
    std::vector<ConstantSP> values;
    INDEX rows = from->rows();
    for (int c = 0; c < to->columns(); ++c) {
        if (byName) {
            int k = from->getColumnIndex(to->getColumnName(c));
            values.push_back(k >= 0 ? from->getColumn(k)
                                    : ConstantSP(Util::createNullVector(to->getColumnType(c), rows,
                                                                        to->getColumnExtraParam(c))));
        } else {
            if (from->columns() != to->columns()) fail("unionAll", "The tables must have the same number of columns");
            values.push_back(from->getColumn(c));
        }
    }
    return values;
}

// unionAll(a, b, [byColName=false]) or unionAll(tables, [byColName]): a new table.
ConstantSP unionAllFn(Heap* heap, Args& a) {
    std::vector<ConstantSP> tables;
    bool byName = false;
    if (a[0]->isTable()) {
        tables.push_back(a[0]);
        if (a.size() < 2 || !a[1]->isTable()) fail("unionAll", "Expect two tables or a tuple of tables");
        tables.push_back(a[1]);
        byName = a.size() > 2 && a[2]->getBool();
    } else {
        if (!a[0]->isVector()) fail("unionAll", "Expect two tables or a tuple of tables");
        for (INDEX i = 0; i < a[0]->size(); ++i) tables.push_back(a[0]->get(i));
        byName = a.size() > 1 && a[1]->getBool();
    }
    if (tables.empty()) fail("unionAll", "No table given");
    Table* first = requireTable(tables[0], "unionAll");
    ConstantSP out = first->getValue();
    auto* result = static_cast<Table*>(out.get());
    for (size_t i = 1; i < tables.size(); ++i) {
        std::vector<ConstantSP> values = alignedColumns(result, requireTable(tables[i], "unionAll"), byName);
        int inserted = 0;
        std::string err;
        if (!result->append(heap, values, inserted, err)) throw RuntimeException("unionAll: " + err);
    }
    return out;
}

// ---- joins ----

struct JoinColumns {
    Table* left;
    Table* right;
    std::vector<int> leftKeys, rightKeys;
};

JoinColumns joinColumns(Args& a, const char* fn) {
    JoinColumns s{requireTable(a[0], fn), requireTable(a[1], fn), {}, {}};
    std::vector<std::string> lk = textList(a[2], fn, "The matching columns");
    std::vector<std::string> rk = a.size() > 3 ? textList(a[3], fn, "The right matching columns") : lk;
    if (lk.size() != rk.size()) fail(fn, "The matching columns must pair up");
    s.leftKeys = columnIndices(s.left, lk, fn);
    s.rightKeys = columnIndices(s.right, rk, fn);
    return s;
}

// Left rows (all of them) beside the matched right rows (-1: none); right
// key columns are left out and clashing names get the prefix "right_".
ConstantSP joinedTable(const JoinColumns& s, const std::vector<INDEX>& leftRows, const std::vector<INDEX>& rightRows) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < s.left->columns(); ++c) {
        names.push_back(s.left->getColumnName(c));
        cols.push_back(gatherPositions(s.left->getColumn(c), leftRows));
    }
    for (int c = 0; c < s.right->columns(); ++c) {
        if (std::find(s.rightKeys.begin(), s.rightKeys.end(), c) != s.rightKeys.end()) continue;
        std::string name = s.right->getColumnName(c);
        if (std::find(names.begin(), names.end(), name) != names.end()) name = "right_" + name;
        names.push_back(name);
        cols.push_back(gatherPositions(s.right->getColumn(c), rightRows));
    }
    return Util::createTable(names, cols);
}

// Key numbers of the join's rows on the given key columns of each side.
struct JoinKeys {
    std::vector<INDEX> left, right;
    INDEX count = 0;
};

JoinKeys joinKeys(const JoinColumns& s, const std::vector<int>& leftCols, const std::vector<int>& rightCols) {
    std::vector<ConstantSP> l, r;
    for (int c : leftCols) l.push_back(s.left->getColumn(c));
    for (int c : rightCols) r.push_back(s.right->getColumn(c));
    JoinKeys k;
    if (l.empty()) {
        k.left.assign(s.left->rows(), 0), k.right.assign(s.right->rows(), 0), k.count = 1;
        return k;
    }
    k.count = joinKeyNumbers(l, r, k.left, k.right);
    return k;
}

// The right rows of each key number, in row order (offsets into rows).
struct RowsByKey {
    std::vector<INDEX> start, rows;
    RowsByKey(const std::vector<INDEX>& key, INDEX count) : start(count + 1, 0), rows(key.size()) {
        for (INDEX k : key) ++start[k + 1];
        for (INDEX k = 0; k < count; ++k) start[k + 1] += start[k];
        std::vector<INDEX> at(start.begin(), start.end() - 1);
        for (INDEX i = 0; i < static_cast<INDEX>(key.size()); ++i) rows[at[key[i]]++] = i;
    }
    INDEX size(INDEX k) const { return start[k + 1] - start[k]; }
};

// Every left row with every right row of the same key; a left row with none
// appears once with nulls when `keepUnmatched`. Marks the right rows matched.
void matchRows(const JoinKeys& k, bool keepUnmatched, std::vector<INDEX>& lrows, std::vector<INDEX>& rrows,
               std::vector<char>* rightMatched = nullptr) {
    RowsByKey byKey(k.right, k.count);
    INDEX nl = static_cast<INDEX>(k.left.size());
    size_t total = 0;
    for (INDEX i = 0; i < nl; ++i) {
        INDEX m = byKey.size(k.left[i]);
        total += m ? m : keepUnmatched;
    }
    lrows.reserve(total), rrows.reserve(total);
    for (INDEX i = 0; i < nl; ++i) {
        INDEX key = k.left[i];
        INDEX from = byKey.start[key], to = byKey.start[key + 1];
        if (from == to) {
            if (keepUnmatched) lrows.push_back(i), rrows.push_back(-1);
            continue;
        }
        for (INDEX j = from; j < to; ++j) lrows.push_back(i), rrows.push_back(byKey.rows[j]);
        if (rightMatched)
            for (INDEX j = from; j < to; ++j) (*rightMatched)[byKey.rows[j]] = 1;
    }
}

// lj(left, right, matchingCols, [rightMatchingCols]): every left row with
// every right row of the same key, or once with nulls when there is none.
ConstantSP ljFn(Heap*, Args& a) {
    JoinColumns s = joinColumns(a, "lj");
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    matchRows(k, true, lrows, rrows);
    return joinedTable(s, lrows, rrows);
}

// lsj(left, right, matchingCols, [rightMatchingCols]): every left row once,
// with the first right row of the same key (nulls when none).
ConstantSP lsjFn(Heap*, Args& a) {
    JoinColumns s = joinColumns(a, "lsj");
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> firstRow(k.count, -1);
    for (INDEX j = static_cast<INDEX>(k.right.size()); j-- > 0;) firstRow[k.right[j]] = j;
    std::vector<INDEX> lrows(k.left.size()), rrows(k.left.size());
    for (INDEX i = 0; i < static_cast<INDEX>(k.left.size()); ++i) lrows[i] = i, rrows[i] = firstRow[k.left[i]];
    return joinedTable(s, lrows, rrows);
}

// ej(left, right, matchingCols, [rightMatchingCols]): every pair of rows with equal keys.
ConstantSP ejFn(Heap*, Args& a) {
    JoinColumns s = joinColumns(a, "ej");
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    matchRows(k, false, lrows, rrows);
    return joinedTable(s, lrows, rrows);
}

// fj(left, right, matchingCols, [rightMatchingCols]): the left join, then the
// right rows that matched no left row, with their key values in the left's
// key columns and nulls in the left's other columns.
ConstantSP fjFn(Heap*, Args& a) {
    JoinColumns s = joinColumns(a, "fj");
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    std::vector<char> matched(k.right.size(), 0);
    matchRows(k, true, lrows, rrows, &matched);
    ConstantSP joined = joinedTable(s, lrows, rrows);
    std::vector<INDEX> extra;
    for (INDEX j = 0; j < static_cast<INDEX>(matched.size()); ++j)
        if (!matched[j]) extra.push_back(j);
    if (extra.empty()) return joined;
    // the unmatched right rows laid out as the joined table's columns
    std::vector<INDEX> none(extra.size(), -1);
    auto* out = static_cast<Table*>(joined.get());
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < out->columns(); ++c) {
        names.push_back(out->getColumnName(c));
        ConstantSP col;
        if (c < s.left->columns()) {
            auto it = std::find(s.leftKeys.begin(), s.leftKeys.end(), c);
            if (it != s.leftKeys.end()) {
                ConstantSP rightKey = gatherPositions(s.right->getColumn(s.rightKeys[it - s.leftKeys.begin()]), extra);
                col = rightKey->getType() == out->getColumnType(c)
                          ? rightKey
                          : OperatorImp::cast(rightKey, new Int(out->getColumnType(c)));
            } else {
                col = gatherPositions(out->getColumn(c), none);
            }
        }
        cols.push_back(col);
    }
    // the right's other columns follow in their order
    int c = s.left->columns();
    for (int rc = 0; rc < s.right->columns(); ++rc) {
        if (std::find(s.rightKeys.begin(), s.rightKeys.end(), rc) != s.rightKeys.end()) continue;
        cols[c++] = gatherPositions(s.right->getColumn(rc), extra);
    }
    std::vector<ConstantSP> values;
    for (int i = 0; i < out->columns(); ++i) {
        ConstantSP v = out->getColumn(i)->getValue();
        if (!static_cast<Vector*>(v.get())->append(cols[i])) throw RuntimeException("fj: the key columns do not fit");
        values.push_back(v);
    }
    return Util::createTable(names, values);
}

// aj(left, right, matchingCols): the last matching column is ordered (a time);
// each left row takes the last right row with equal other keys and an
// ordered value not after its own.
ConstantSP ajFn(Heap*, Args& a) {
    JoinColumns s = joinColumns(a, "aj");
    int lt = s.leftKeys.back(), rt = s.rightKeys.back();
    std::vector<int> lExact(s.leftKeys.begin(), s.leftKeys.end() - 1), rExact(s.rightKeys.begin(), s.rightKeys.end() - 1);
    JoinKeys k = joinKeys(s, lExact, rExact);
    ConstantSP rTime = s.right->getColumn(rt), lTime = s.left->getColumn(lt);
    auto longs = [](const ConstantSP& v) {
        std::vector<long long> out(v->size());
        if (!out.empty()) {
            const long long* p = v->getLongConst(0, static_cast<int>(out.size()), out.data());
            if (p != out.data()) std::copy(p, p + out.size(), out.begin());
        }
        return out;
    };
    std::vector<long long> rt64 = longs(rTime), lt64 = longs(lTime);
    RowsByKey byKey(k.right, k.count);
    for (INDEX key = 0; key < k.count; ++key)
        std::stable_sort(byKey.rows.begin() + byKey.start[key], byKey.rows.begin() + byKey.start[key + 1],
                         [&](INDEX x, INDEX y) { return rt64[x] < rt64[y]; });
    INDEX nl = static_cast<INDEX>(k.left.size());
    std::vector<INDEX> lrows(nl), rrows(nl, -1);
    for (INDEX i = 0; i < nl; ++i) {
        lrows[i] = i;
        if (lt64[i] == LONG_NULL) continue;
        auto from = byKey.rows.begin() + byKey.start[k.left[i]], to = byKey.rows.begin() + byKey.start[k.left[i] + 1];
        auto pos = std::upper_bound(from, to, lt64[i], [&](long long t, INDEX r) { return t < rt64[r]; });
        if (pos != from) rrows[i] = *(pos - 1);
    }
    return joinedTable(s, lrows, rrows);
}

// The rows of a table in the order of some of its columns (ascending, stable).
ConstantSP sortedRows(const ConstantSP& table, const std::vector<std::string>& by) {
    auto* t = static_cast<Table*>(table.get());
    INDEX n = t->rows();
    std::vector<INDEX> order(n);
    std::iota(order.begin(), order.end(), 0);
    // by the last column first, then stably by each earlier one
    for (size_t k = by.size(); k-- > 0;) {
        ConstantSP key = gatherPositions(t->getColumn(by[k]), order);
        std::vector<INDEX> step = sortedPositions(key, true);
        std::vector<INDEX> next(n);
        for (INDEX i = 0; i < n; ++i) next[i] = order[step[i]];
        order.swap(next);
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < t->columns(); ++c) {
        names.push_back(t->getColumnName(c));
        cols.push_back(gatherPositions(t->getColumn(c), order));
    }
    return Util::createTable(names, cols);
}

// sej(left, right, matchingCols, [rightMatchingCols]): the equi join, its
// rows sorted by the matching columns.
ConstantSP sejFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    matchRows(k, false, lrows, rrows);
    std::vector<std::string> by;
    for (int col : s.leftKeys) by.push_back(s.left->getColumnName(col));
    return sortedRows(joinedTable(s, lrows, rrows), by);
}

// pj(left, right, matchingCols, [rightMatchingCols]): every left row once,
// with the right row whose last matching column is the longest prefix of the
// left row's (the other matching columns equal); nulls when there is none.
ConstantSP pjFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    ConstantSP lText = s.left->getColumn(s.leftKeys.back()), rText = s.right->getColumn(s.rightKeys.back());
    if (lText->getCategory() != LITERAL || rText->getCategory() != LITERAL)
        c.fail("the last matching column must be text on both sides");
    std::vector<int> lExact(s.leftKeys.begin(), s.leftKeys.end() - 1), rExact(s.rightKeys.begin(), s.rightKeys.end() - 1);
    JoinKeys k = joinKeys(s, lExact, rExact);
    // per exact key: the first right row of each prefix, and the prefix lengths present
    std::vector<std::unordered_map<std::string, INDEX>> prefixes(k.count);
    std::vector<std::vector<size_t>> lengths(k.count);
    for (INDEX j = 0; j < static_cast<INDEX>(k.right.size()); ++j) {
        if (rText->isNull(j)) continue;
        std::string p = rText->getString(j);
        auto& group = prefixes[k.right[j]];
        if (group.emplace(p, j).second) lengths[k.right[j]].push_back(p.size());
    }
    for (auto& l : lengths) {
        std::sort(l.begin(), l.end(), std::greater<size_t>());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    INDEX nl = static_cast<INDEX>(k.left.size());
    std::vector<INDEX> lrows(nl), rrows(nl, -1);
    for (INDEX i = 0; i < nl; ++i) {
        lrows[i] = i;
        if (lText->isNull(i)) continue;
        std::string text = lText->getString(i);
        INDEX key = k.left[i];
        for (size_t len : lengths[key]) {
            if (len > text.size()) continue;
            auto it = prefixes[key].find(text.substr(0, len));
            if (it != prefixes[key].end()) {
                rrows[i] = it->second;
                break;
            }
        }
    }
    return joinedTable(s, lrows, rrows);
}

// share(table, name): the table shared with every session under the name and marked shared.
ConstantSP shareFn(Heap*, Args& a) {
    Table* t = requireTable(a[0], "share");
    std::string name = requireText(a[1], "share", "The shared name");
    script::SharedObjects::global().share(name, a[0]);
    t->setShared(true);
    t->share();
    return a[0];
}

}  // namespace

const Family tableFunctions{{
    {"table", &tableFn, 1, 64, Kind::Table},
    {"dict", &dictFn, 2, 3, Kind::Table},
    {"keys", &keysFn, 1, 1, Kind::Table},
    {"values", &valuesFn, 1, 1, Kind::Table},
    {"columnNames", &columnNamesFn, 1, 1, Kind::Table},
    {"rows", &rowsFn, 1, 1, Kind::Table},
    {"cols", &colsFn, 1, 1, Kind::Table},
    {"schema", &schemaFn, 1, 1, Kind::Table},
    {"dropColumns!", &dropColumnsFn, 2, 2, Kind::Table},
    {"rename!", &renameFn, 2, 3, Kind::Table},
    {"reorderColumns!", &reorderColumnsFn, 2, 2, Kind::Table},
    {"addColumn", &addColumnFn, 3, 3, Kind::Table},
    {"unionAll", &unionAllFn, 1, 3, Kind::Table},
    {"lj", &ljFn, 3, 4, Kind::Table},
    {"ej", &ejFn, 3, 4, Kind::Table},
    {"fj", &fjFn, 3, 4, Kind::Table},
    {"lsj", &lsjFn, 3, 4, Kind::Table},
    {"aj", &ajFn, 3, 4, Kind::Table},
    {"share", &shareFn, 2, 2, Kind::Table},
    fn<"sej", &sejFn>(3, 4, Kind::Table, "sej(leftTable, rightTable, matchingCols, [rightMatchingCols])"),
    fn<"pj", &pjFn>(3, 4, Kind::Table, "pj(leftTable, rightTable, matchingCols, [rightMatchingCols])"),
    fn<"setColumnComment", &setColumnCommentFn>(2, 2, Kind::Table, "setColumnComment(table, colComments)"),
}};

}  // namespace qrn::builtin
