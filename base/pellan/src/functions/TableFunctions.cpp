// Table and dictionary functions: construction, schema edits, unions and
// joins by key columns.
#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "../storage/TableParts.h"
#include "AnyVector.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Expression.h"
#include "FunctionSupport.h"
#include "HeldStorage.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "ScriptInterpreter.h"
#include "SortRuns.h"
#include "StreamTable.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"
#include "Void.h"
#include "WorkerPool.h"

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
ConstantSP tableFn(Call& c) {
    if (c[0]->isPair() && c.size() == 3) {
        int capacity = c[0]->getInt(0), size = c[0]->getInt(1);
        std::vector<std::string> names = textList(c[1], c.name, "The column names");
        std::vector<int> types = typeList(c[2], c.name);
        if (names.size() != types.size()) c.fail("The column names and types must have the same length");
        if (size < 0 || capacity < size) capacity = size;
        ObjectPtr<Table> t = Util::createTable(names, types, size, capacity);
        if (t.isNull()) c.fail("Invalid column types");
        return t;
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < c.size(); ++i) {
        if (c[i]->isTable()) {
            // Shares of the rows of one moment: the new table's writes, appends and clears separate
            // it from the given one (whose keys stay behind its index).
            ConstantSP rows = readView(c[i]);
            auto* t = static_cast<Table*>(rows.get());
            for (int j = 0; j < t->columns(); ++j) {
                names.push_back(t->getColumnName(j));
                cols.push_back(shareValue(t->getColumn(j)));
            }
            continue;
        }
        if (!c[i]->isVector() && !c[i]->isScalar()) c.fail("The columns must be vectors");
        names.push_back("col" + std::to_string(i));
        cols.push_back(c[i]->isScalar() ? c[i] : c[i]->getValue());
    }
    ObjectPtr<Table> t = Util::createTable(names, cols);
    if (t.isNull()) c.fail("The columns must have the same length");
    return t;
}

// dict(keys, values, [ordered]) or dict(keyType, valueType, [ordered]).
ConstantSP dictFn(Call& c) {
    bool ordered = c.size() > 2 && c[2]->getBool();
    if (c[0]->isScalar() && c[1]->isScalar()) {
        DictionarySP d = Util::createDictionary(static_cast<DATA_TYPE>(typeCode(c[0], c.name)), nullptr,
                                                static_cast<DATA_TYPE>(typeCode(c[1], c.name)), nullptr, ordered);
        if (d.isNull()) c.fail("Unsupported key or value type");
        return d;
    }
    if (!c[0]->isVector() || !c[1]->isVector() || c[0]->size() != c[1]->size())
        c.fail("The keys and values must be vectors of the same length");
    DictionarySP d = Util::createDictionary(c[0]->getType(), nullptr, c[1]->getType(), nullptr, ordered,
                                            c[0]->getExtraParam(), c[1]->getExtraParam());
    if (d.isNull()) c.fail("Unsupported key or value type");
    d->set(c[0], c[1]);
    return d;
}

ConstantSP keysFn(Call& c) {
    if (c[0]->isTable()) return c[0]->getColumnLabel();
    return c[0]->keys();
}

ConstantSP valuesFn(Call& c) {
    if (c[0]->isTable()) {
        std::vector<ConstantSP> cols;
        // The tuple is the caller's: it holds copies, not the table's columns.
        for (INDEX j = 0; j < c[0]->columns(); ++j) cols.push_back(ownedCopy(c[0]->getColumn(j)));
        return new AnyVector(std::move(cols), false);
    }
    return c[0]->values();
}

// columnNames(X): a table's column names, or a matrix's column labels (null
// when it has none, as rowNames answers for its rows).
ConstantSP columnNamesFn(Call& c) {
    if (!c[0].isNull() && c[0]->isMatrix()) {
        ConstantSP label = c[0]->getColumnLabel();
        return label.isNull() ? ConstantSP(new Void()) : label->getValue();
    }
    return requireTable(c[0], c.name)->getColumnLabel();
}

ConstantSP rowsFn(Call& c) { return intScalar(static_cast<int>(c[0]->isScalar() ? 1 : c[0]->rows())); }
ConstantSP colsFn(Call& c) {
    const ConstantSP& x = c[0];
    return intScalar(static_cast<int>(x->isTable() || x->isMatrix() ? x->columns() : 1));
}

// schema(t): dictionary with "colDefs", a table of name, typeString, typeInt, comment.
ConstantSP schemaFn(Call& c) {
    Table* t = requireTable(c[0], c.name);
    int n = t->columns();
    VectorSP names = Util::createVector(DT_STRING, n), types = Util::createVector(DT_STRING, n),
             codes = Util::createVector(DT_INT, n), comments = Util::createVector(DT_STRING, n);
    for (int j = 0; j < n; ++j) {
        names->setString(j, t->getColumnName(j));
        types->setString(j, Util::getDataTypeString(t->getColumnType(j)));
        codes->setInt(j, t->getColumnType(j));
        comments->setString(j, t->getColumnComment(t->getColumnName(j)));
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
    // Names looked up and the change made in one step: another thread may change the columns too.
    LockGuard<Mutex> layout(tableLock(t));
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

ConstantSP dropColumnsFn(Call& c) {
    Table* t = requireTable(c[0], c.name);
    // Names looked up and the change made in one step: another thread may change the columns too.
    LockGuard<Mutex> layout(tableLock(t));
    std::vector<int> idx = columnIndices(t, textList(c[1], c.name, "The column names"), c.name);
    if (!t->drop(idx)) c.fail("The table cannot drop columns");
    return c[0];
}

// rename!(matrix, columnLabels) or rename!(matrix, rowLabels, columnLabels);
// an empty vector drops the labels.
ConstantSP renameMatrix(Call& c) {
    auto* m = static_cast<Matrix*>(c[0].get());
    auto labels = [&](ConstantSP v, INDEX count, const char* what) {
        if (v->isScalar() && count == 1) {
            VectorSP one = Util::createVector(v->getType(), 1, 1, true, v->getExtraParam());
            if (!one.isNull() && one->set(0, v)) v = one;
        }
        if (!v->isVector() || v->getForm() != DF_VECTOR) c.fail(std::string(what) + " must be a vector");
        if (v->size() == 0) return ConstantSP();
        if (v->size() != count)
            c.fail(std::string(what) + " must have " + std::to_string(count) + " elements");
        return v->getValue();
    };
    ConstantSP cols = labels(c.args.back(), m->columns(), "The column labels");
    if (c.size() == 3) m->setRowLabel(labels(c[1], m->rows(), "The row labels"));
    m->setColumnLabel(cols);
    return c[0];
}

// rename!(t, newNames) or rename!(t, oldNames, newNames).
ConstantSP renameFn(Call& c) {
    if (c[0]->getForm() == DF_MATRIX && dynamic_cast<Matrix*>(c[0].get())) return renameMatrix(c);
    Table* t = requireTable(c[0], c.name);
    // Names looked up and the change made in one step: another thread may change the columns too.
    LockGuard<Mutex> layout(tableLock(t));
    std::vector<int> idx;
    std::vector<std::string> fresh;
    if (c.size() == 2) {
        fresh = textList(c[1], c.name, "The new names");
        if (static_cast<int>(fresh.size()) > t->columns()) c.fail("More names than columns");
        for (size_t i = 0; i < fresh.size(); ++i) idx.push_back(static_cast<int>(i));
    } else {
        idx = columnIndices(t, textList(c[1], c.name, "The old names"), c.name);
        fresh = textList(c[2], c.name, "The new names");
        if (fresh.size() != idx.size()) c.fail("The old and new names must have the same length");
    }
    // The names as they will be, checked before any changes: a refused rename keeps the old ones.
    std::vector<std::string> after;
    for (int j = 0; j < t->columns(); ++j) after.push_back(t->getColumnName(j));
    for (size_t i = 0; i < idx.size(); ++i) after[idx[i]] = fresh[i];
    std::unordered_set<std::string> seen;
    for (const std::string& name : after)
        if (!seen.insert(name).second) c.fail("Duplicated column name " + name);
    for (size_t i = 0; i < idx.size(); ++i) t->setColumnName(idx[i], fresh[i]);
    return c[0];
}

// reorderColumns!(t, names): the named columns first, in that order.
ConstantSP reorderColumnsFn(Call& c) {
    Table* t = requireTable(c[0], c.name);
    // Names looked up and the change made in one step: another thread may change the columns too.
    LockGuard<Mutex> layout(tableLock(t));
    std::vector<int> first = columnIndices(t, textList(c[1], c.name, "The column names"), c.name);
    std::vector<int> order = first;
    for (int j = 0; j < t->columns(); ++j)
        if (std::find(first.begin(), first.end(), j) == first.end()) order.push_back(j);
    // One call of the table, so that a refusal leaves the columns as they were.
    if (!t->reorderColumns(order)) c.fail("The table cannot reorder its columns");
    return c[0];
}

// addColumn(t, names, types): null-filled columns at the end.
ConstantSP addColumnFn(Call& c) {
    Table* t = requireTable(c[0], c.name);
    // Names looked up and the change made in one step: another thread may change the columns too.
    LockGuard<Mutex> layout(tableLock(t));
    std::vector<std::string> names = textList(c[1], c.name, "The column names");
    std::vector<int> types = typeList(c[2], c.name);
    if (names.size() != types.size()) c.fail("The column names and types must have the same length");
    // Every column made first (a refused allocation says so), then all added in one change.
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < names.size(); ++i) {
        if (t->contain(names[i]) || std::find(names.begin(), names.begin() + i, names[i]) != names.begin() + i)
            throw RuntimeException(named(c.name, "the column " + names[i] + " exists already"));
        cols.push_back(Util::createNullVector(Util::unpackTypeCode(types[i]), static_cast<INDEX>(t->rows()),
                                              Util::unpackTypeScale(types[i])));
        if (cols.back().isNull()) c.fail("The table cannot add the column " + names[i]);
    }
    if (auto* basic = dynamic_cast<BasicTable*>(t)) {
        std::vector<ConstantSP> noValues;
        std::vector<std::string> noNames;
        std::string err;
        if (!basic->updateAndAdd(noValues, ConstantSP(), noNames, cols, names, err))
            c.fail(err.empty() ? "The table cannot add the column " + names[0] : err);
        return c[0];
    }
    for (size_t i = 0; i < names.size(); ++i) {
        std::vector<ConstantSP> col{cols[i]};
        if (!t->join(col)) c.fail("The table cannot add the column " + names[i]);
        t->setColumnName(t->columns() - 1, names[i]);
    }
    return c[0];
}

// The rows of `from` laid out as the columns of `to`: by name (missing ones
// null) or by position.
std::vector<ConstantSP> alignedColumns(Table* to, Table* from, bool byName, const char* fn) {
    std::vector<ConstantSP> values;
    INDEX rows = from->rows();
    for (int c = 0; c < to->columns(); ++c) {
        if (byName) {
            int k = from->getColumnIndex(to->getColumnName(c));
            values.push_back(k >= 0 ? from->getColumn(k)
                                    : ConstantSP(Util::createNullVector(to->getColumnType(c), rows,
                                                                        to->getColumnExtraParam(c))));
        } else {
            if (from->columns() != to->columns()) fail(fn, "The tables must have the same number of columns");
            values.push_back(from->getColumn(c));
        }
    }
    return values;
}

// unionAll(a, b, [byColName=false]) or unionAll(tables, [byColName]): a new table.
ConstantSP unionAllFn(Call& c) {
    std::vector<ConstantSP> tables;
    bool byName = false;
    if (c[0]->isTable()) {
        tables.push_back(c[0]);
        if (c.size() < 2 || !c[1]->isTable()) c.fail("Expect two tables or a tuple of tables");
        tables.push_back(c[1]);
        byName = c.size() > 2 && c[2]->getBool();
    } else {
        if (!c[0]->isVector()) c.fail("Expect two tables or a tuple of tables");
        for (INDEX i = 0; i < c[0]->size(); ++i) tables.push_back(c[0]->get(i));
        byName = c.size() > 1 && c[1]->getBool();
    }
    if (tables.empty()) c.fail("No table given");
    Table* first = requireTable(tables[0], c.name);
    ConstantSP out = first->getValue();
    auto* result = static_cast<Table*>(out.get());
    for (size_t i = 1; i < tables.size(); ++i) {
        std::vector<ConstantSP> values = alignedColumns(result, requireTable(tables[i], c.name), byName, c.name);
        int inserted = 0;
        std::string err;
        if (!result->append(c.heap, values, inserted, err)) throw RuntimeException(named(c.name, err));
    }
    return out;
}

// ---- joins ----

struct JoinColumns {
    Table* left;
    Table* right;
    std::vector<int> leftKeys, rightKeys;
    ObjectPtr<Table> leftCopy, rightCopy;  // a stream table's rows as of one append
};

JoinColumns joinColumns(Args& a, const char* fn) {
    JoinColumns s;
    s.left = wholeAppendsOf(requireTable(a[0], fn), s.leftCopy);
    s.right = wholeAppendsOf(requireTable(a[1], fn), s.rightCopy);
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
void matchRows(const char* fn, const JoinKeys& k, bool keepUnmatched, std::vector<INDEX>& lrows,
               std::vector<INDEX>& rrows, std::vector<char>* rightMatched = nullptr) {
    RowsByKey byKey(k.right, k.count);
    INDEX nl = static_cast<INDEX>(k.left.size());
    if (parallel::worthSpreading(static_cast<size_t>(nl))) {
        // chunks of left rows probe on the pool: each counts its pairs, then writes them at its place
        parallel::Chunks chunks(static_cast<size_t>(nl), parallel::chunkRows());
        std::vector<size_t> at(chunks.count + 1, 0);
        parallel::forEach(chunks.count, [&](size_t c) {
            size_t total = 0;
            for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) {
                INDEX m = byKey.size(k.left[i]);
                total += m ? m : keepUnmatched;
            }
            at[c + 1] = total;
        });
        for (size_t c = 0; c < chunks.count; ++c) at[c + 1] += at[c];
        requireRowCount(at[chunks.count], fn, "the joined table");
        lrows.resize(at[chunks.count]), rrows.resize(at[chunks.count]);
        parallel::forEach(chunks.count, [&](size_t c) {
            size_t o = at[c];
            for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) {
                INDEX key = k.left[i];
                INDEX from = byKey.start[key], to = byKey.start[key + 1];
                if (from == to) {
                    if (keepUnmatched) lrows[o] = static_cast<INDEX>(i), rrows[o++] = -1;
                    continue;
                }
                for (INDEX j = from; j < to; ++j) lrows[o] = static_cast<INDEX>(i), rrows[o++] = byKey.rows[j];
            }
        });
        if (rightMatched)
            for (INDEX r : rrows)
                if (r >= 0) (*rightMatched)[r] = 1;
        return;
    }
    size_t total = 0;
    for (INDEX i = 0; i < nl; ++i) {
        INDEX m = byKey.size(k.left[i]);
        total += m ? m : keepUnmatched;
    }
    requireRowCount(total, fn, "the joined table");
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
ConstantSP ljFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    matchRows(c.name, k, true, lrows, rrows);
    return joinedTable(s, lrows, rrows);
}

// lsj(left, right, matchingCols, [rightMatchingCols]): every left row once,
// with the first right row of the same key (nulls when none).
ConstantSP lsjFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> firstRow(k.count, -1);
    for (INDEX j = static_cast<INDEX>(k.right.size()); j-- > 0;) firstRow[k.right[j]] = j;
    std::vector<INDEX> lrows(k.left.size()), rrows(k.left.size());
    for (INDEX i = 0; i < static_cast<INDEX>(k.left.size()); ++i) lrows[i] = i, rrows[i] = firstRow[k.left[i]];
    return joinedTable(s, lrows, rrows);
}

// ej(left, right, matchingCols, [rightMatchingCols]): every pair of rows with equal keys.
ConstantSP ejFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    matchRows(c.name, k, false, lrows, rrows);
    return joinedTable(s, lrows, rrows);
}

// fj(left, right, matchingCols, [rightMatchingCols]): the left join, then the
// right rows that matched no left row, with their key values in the left's
// key columns and nulls in the left's other columns.
ConstantSP fjFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    JoinKeys k = joinKeys(s, s.leftKeys, s.rightKeys);
    std::vector<INDEX> lrows, rrows;
    std::vector<char> matched(k.right.size(), 0);
    matchRows(c.name, k, true, lrows, rrows, &matched);
    ConstantSP joined = joinedTable(s, lrows, rrows);
    std::vector<INDEX> extra;
    for (INDEX j = 0; j < static_cast<INDEX>(matched.size()); ++j)
        if (!matched[j]) extra.push_back(j);
    if (extra.empty()) return joined;
    requireRowCount(lrows.size() + extra.size(), c.name, "the joined table");
    // the unmatched right rows laid out as the joined table's columns
    std::vector<INDEX> none(extra.size(), -1);
    auto* out = static_cast<Table*>(joined.get());
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int ci = 0; ci < out->columns(); ++ci) {
        names.push_back(out->getColumnName(ci));
        ConstantSP col;
        if (ci < s.left->columns()) {
            auto it = std::find(s.leftKeys.begin(), s.leftKeys.end(), ci);
            if (it != s.leftKeys.end()) {
                ConstantSP rightKey = gatherPositions(s.right->getColumn(s.rightKeys[it - s.leftKeys.begin()]), extra);
                col = rightKey->getType() == out->getColumnType(ci)
                          ? rightKey
                          : OperatorImp::cast(rightKey, new Int(out->getColumnType(ci)));
            } else {
                col = gatherPositions(out->getColumn(ci), none);
            }
        }
        cols.push_back(col);
    }
    // the right's other columns follow in their order
    int ci = s.left->columns();
    for (int rc = 0; rc < s.right->columns(); ++rc) {
        if (std::find(s.rightKeys.begin(), s.rightKeys.end(), rc) != s.rightKeys.end()) continue;
        cols[ci++] = gatherPositions(s.right->getColumn(rc), extra);
    }
    std::vector<ConstantSP> values;
    for (int i = 0; i < out->columns(); ++i) {
        ConstantSP v = out->getColumn(i)->getValue();
        if (!static_cast<Vector*>(v.get())->append(cols[i])) throw RuntimeException(named(c.name, "the key columns do not fit"));
        values.push_back(v);
    }
    return Util::createTable(names, values);
}

// The right row each left row of aj takes (-1 for none).
std::vector<INDEX> asOfRows(const JoinColumns& s) {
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
    if (!parallel::worthSpreading(k.right.size() + k.left.size())) {
        for (INDEX key = 0; key < k.count; ++key)
            std::stable_sort(byKey.rows.begin() + byKey.start[key], byKey.rows.begin() + byKey.start[key + 1],
                             [&](INDEX x, INDEX y) { return rt64[x] < rt64[y]; });
    } else {
        sortRuns(byKey.rows, byKey.start, [&](INDEX x, INDEX y) { return rt64[x] < rt64[y]; });
    }
    INDEX nl = static_cast<INDEX>(k.left.size());
    std::vector<INDEX> lrows(nl), rrows(nl, -1);
    // each left row looks up on its own: chunks of them on the pool
    parallel::overRanges(static_cast<size_t>(nl), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            lrows[i] = static_cast<INDEX>(i);
            if (lt64[i] == LONG_NULL) continue;
            auto from = byKey.rows.begin() + byKey.start[k.left[i]];
            auto to = byKey.rows.begin() + byKey.start[k.left[i] + 1];
            auto pos = std::upper_bound(from, to, lt64[i], [&](long long t, INDEX r) { return t < rt64[r]; });
            if (pos != from) rrows[i] = *(pos - 1);
        }
        return false;
    });
    return rrows;
}

// aj with a table of partitions on the right, a partition at a time: each left row takes the
// match of the partition whose match is latest (of the later partition on a tie, as over the
// whole), found in the key columns; the other columns are read of the partitions that hold
// such matches only.
ConstantSP asOfOverParts(const JoinColumns& s, const dfs::TableParts& parts, const std::vector<std::string>& keys) {
    INDEX nl = s.left->rows();
    std::vector<long long> bestTime(nl, LONG_NULL);
    std::vector<long long> bestPart(nl, -1);
    std::vector<INDEX> bestRow(nl, -1);
    for (size_t p = 0; p < parts.count(); ++p) {
        ObjectPtr<Table> part = parts.read(p, keys);
        JoinColumns one = s;
        one.right = part.get();
        one.rightKeys = columnIndices(part.get(), keys, "aj");
        std::vector<INDEX> rows = asOfRows(one);
        ConstantSP time = part->getColumn(one.rightKeys.back());
        for (INDEX i = 0; i < nl; ++i) {
            if (rows[i] < 0) continue;
            long long t = time->getLong(rows[i]);
            if (bestPart[i] < 0 || t >= bestTime[i]) bestTime[i] = t, bestPart[i] = static_cast<long long>(p), bestRow[i] = rows[i];
        }
    }
    // the matched rows of each partition that holds some, laid partition after partition
    std::vector<INDEX> byPart(nl);
    std::iota(byPart.begin(), byPart.end(), 0);
    std::stable_sort(byPart.begin(), byPart.end(), [&](INDEX a, INDEX b) { return bestPart[a] < bestPart[b]; });
    std::vector<std::string> names;
    std::vector<std::vector<ConstantSP>> pieces;
    std::vector<INDEX> rrows(nl, -1), lrows(nl);
    std::iota(lrows.begin(), lrows.end(), 0);
    INDEX held = 0;
    auto gatherOf = [&](size_t p, const std::vector<INDEX>& at) {
        ObjectPtr<Table> part = parts.read(p);
        if (names.empty()) {
            for (int c = 0; c < part->columns(); ++c) names.push_back(part->getColumnName(c));
            pieces.resize(names.size());
        }
        for (size_t c = 0; c < names.size(); ++c) pieces[c].push_back(gatherPositions(part->getColumn(static_cast<int>(c)), at));
    };
    for (size_t k = 0; k < byPart.size();) {
        long long p = bestPart[byPart[k]];
        if (p < 0) {
            ++k;
            continue;
        }
        std::vector<INDEX> at;
        for (; k < byPart.size() && bestPart[byPart[k]] == p; ++k) {
            rrows[byPart[k]] = held++;
            at.push_back(bestRow[byPart[k]]);
        }
        gatherOf(static_cast<size_t>(p), at);
    }
    if (names.empty()) gatherOf(0, {});
    std::vector<ConstantSP> columns;
    for (size_t c = 0; c < names.size(); ++c) {
        VectorSP v = Util::createVector(pieces[c][0]->getType(), 0, held, true, pieces[c][0]->getExtraParam());
        if (v.isNull()) throw MemoryException();
        for (const ConstantSP& piece : pieces[c])
            if (!v->append(piece)) throw RuntimeException("aj: The partitions' columns do not join");
        columns.push_back(v);
    }
    ObjectPtr<Table> matched = Util::createTable(names, columns);
    if (matched.isNull()) throw MemoryException();
    JoinColumns whole = s;
    whole.right = matched.get();
    whole.rightKeys = columnIndices(matched.get(), keys, "aj");
    return joinedTable(whole, lrows, rrows);
}

// aj(left, right, matchingCols): the last matching column is ordered (a time);
// each left row takes the last right row with equal other keys and an
// ordered value not after its own.
ConstantSP ajFn(Call& c) {
    JoinColumns s = joinColumns(c.args, c.name);
    std::vector<std::string> keys;
    for (int k : s.rightKeys) keys.push_back(s.right->getColumnName(k));
    if (std::unique_ptr<dfs::TableParts> parts = dfs::partsOf(s.right, {}, nullptr); parts && parts->count() > 1)
        return asOfOverParts(s, *parts, keys);
    std::vector<INDEX> rrows = asOfRows(s);
    std::vector<INDEX> lrows(rrows.size());
    std::iota(lrows.begin(), lrows.end(), 0);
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
    matchRows(c.name, k, false, lrows, rrows);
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
ConstantSP shareFn(Call& c) {
    Table* t = requireTable(c[0], c.name);
    std::string name = requireText(c[1], c.name, "The shared name");
    script::SharedObjects::global().share(name, c[0]);
    t->setShared(true);
    t->share();
    return c[0];
}

}  // namespace

const Family tableFunctions{{
    fn<"table", &tableFn>(1, 64, Kind::Table, "table(X, [X1], ...)",
        "A table of the given vectors, or an empty one: table(capacity:size, names, types)."),
    fn<"dict", &dictFn>(2, 3, Kind::Table, "dict(keyObj, valueObj, [ordered=false])",
        "A dictionary of keys to values, or an empty one of a key type and a value type."),
    fn<"keys", &keysFn>(1, 1, Kind::Table, "keys(obj)",
        "The keys of a dictionary (the column names of a table)."),
    fn<"values", &valuesFn>(1, 1, Kind::Table, "values(obj)",
        "The values of a dictionary (the columns of a table)."),
    fn<"columnNames", &columnNamesFn>(1, 1, Kind::Table, "columnNames(X)",
        "The column names of a table, or the column labels of a matrix."),
    fn<"rows", &rowsFn>(1, 1, Kind::Table, "rows(obj)",
        "The number of rows."),
    fn<"cols", &colsFn>(1, 1, Kind::Table, "cols(obj)",
        "The number of columns."),
    fn<"schema", &schemaFn>(1, 1, Kind::Table, "schema(table)",
        "A dictionary describing a table; \"colDefs\" holds name, typeString, typeInt and comment per column."),
    fn<"dropColumns!", &dropColumnsFn>(2, 2, Kind::Table, "dropColumns!(table, colNames)",
        "Drops the named columns of a table in place."),
    fn<"rename!", &renameFn>(2, 3, Kind::Table, "rename!(obj, [oldNames], newNames)",
        "Renames the columns of a table (all, or the oldNames given) in place."),
    fn<"reorderColumns!", &reorderColumnsFn>(2, 2, Kind::Table, "reorderColumns!(table, colNames)",
        "Puts the named columns of a table first, in that order, in place."),
    fn<"addColumn", &addColumnFn>(3, 3, Kind::Table, "addColumn(table, colNames, colTypes)",
        "Adds null-filled columns of the given names and types at the end of a table."),
    fn<"unionAll", &unionAllFn>(1, 3, Kind::Table, "unionAll(tableA, tableB, [byColName=false])",
        "The rows of the tables one after the other, by position or with byColName by name."),
    fn<"lj", &ljFn>(3, 4, Kind::Table, "lj(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "Left join: every left row with every right row of the same key, or once with nulls."),
    fn<"ej", &ejFn>(3, 4, Kind::Table, "ej(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "Equi join: every pair of rows with equal keys."),
    fn<"fj", &fjFn>(3, 4, Kind::Table, "fj(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "Full join: the left join, then the right rows that matched no left row."),
    fn<"lsj", &lsjFn>(3, 4, Kind::Table, "lsj(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "Left semi-join: every left row once, with the first right row of the same key (nulls when none)."),
    fn<"aj", &ajFn>(3, 4, Kind::Table, "aj(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "As-of join: each left row with the last right row whose ordered last key is not after its own."),
    fn<"share", &shareFn>(2, 2, Kind::Table, "share(table, sharedName)",
        "Shares a table with every session under a name."),
    fn<"sej", &sejFn>(3, 4, Kind::Table, "sej(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "Equi join with its rows sorted by the matching columns."),
    fn<"pj", &pjFn>(3, 4, Kind::Table, "pj(leftTable, rightTable, matchingCols, [rightMatchingCols])",
        "Prefix join: every left row with the right row whose last key is the longest prefix of its own."),
    fn<"setColumnComment", &setColumnCommentFn>(2, 2, Kind::Table, "setColumnComment(table, colComments)",
        "Sets comments of a table's columns from a dictionary of column name to comment."),
}};

}  // namespace qrn::builtin
