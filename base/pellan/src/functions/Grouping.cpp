// Grouping: a function over the rows of each group, one result per group
// (groupby, regroup, rowGroupby) or one per row in the input's order
// (contextby, segmentby), and the numbering of runs of equal values (segment).
// A null key is a key like any other: its rows form a group.
#include <algorithm>
#include <unordered_map>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Executors.h"
#include "FunctionSupport.h"
#include "Matrix.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "VectorSupport.h"
#include "VectorUtil.h"

namespace qrn::builtin {

namespace {

bool isTupleOfVectors(const ConstantSP& x) {
    return x->isVector() && x->getType() == DT_ANY && !x->isMatrix();
}

void requireFunc(Call& c, size_t at) {
    if (c[at].isNull() || c[at]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
}

// Key columns: one vector, or a tuple of vectors of one length.
std::vector<ConstantSP> keyColumns(Call& c, const ConstantSP& g, const char* what) {
    std::vector<ConstantSP> keys;
    if (isTupleOfVectors(g)) {
        for (INDEX i = 0; i < g->size(); ++i) keys.push_back(g->get(i));
    } else {
        keys.push_back(g);
    }
    if (keys.empty()) c.fail(std::string(what) + " must be a vector or a tuple of vectors");
    for (const ConstantSP& k : keys) {
        if (!k->isVector() || k->isMatrix() || k->getType() == DT_ANY)
            c.fail(std::string(what) + " must be a vector or a tuple of vectors");
        if (k->size() != keys[0]->size()) c.fail(std::string("The vectors of ") + what + " must have one length");
    }
    return keys;
}

// The arguments passed to func: one vector or table, or a tuple whose
// vectors and tables are cut by group and whose scalars pass as they are.
std::vector<ConstantSP> funcArgs(Call& c, const ConstantSP& x, INDEX n) {
    std::vector<ConstantSP> args;
    if (isTupleOfVectors(x)) {
        for (INDEX i = 0; i < x->size(); ++i) args.push_back(x->get(i));
    } else {
        args.push_back(x);
    }
    for (const ConstantSP& v : args) {
        if (v->isScalar()) continue;
        if (v->isTable()) {
            if (v->rows() != n) c.fail("funcArgs must have the length of the grouping column");
            continue;
        }
        if (!v->isVector() || v->isMatrix())
            c.fail("funcArgs must be a vector, a table or a tuple of vectors, tables and scalars");
        if (v->size() != n) c.fail("funcArgs must have the length of the grouping column");
    }
    return args;
}

// The rows of a table at the positions, as a table.
ConstantSP tableRows(const ConstantSP& x, const std::vector<INDEX>& rows) {
    return gatherTableRows(static_cast<Table*>(x.get()), rows);
}

struct Groups {
    std::vector<INDEX> of;     // group of each row
    std::vector<INDEX> first;  // first row of each group
    INDEX count = 0;
};

// Groups of rows equal in every key column, numbered in order of first appearance.
Groups groupsOf(const std::vector<ConstantSP>& keys) {
    Groups g;
    g.count = groupNumbers(keys[0], g.of, g.first);
    for (size_t k = 1; k < keys.size(); ++k) {
        std::vector<INDEX> of, first;
        INDEX m = groupNumbers(keys[k], of, first);
        std::unordered_map<long long, INDEX> id;
        id.reserve(g.of.size());
        std::vector<INDEX> newFirst;
        for (size_t i = 0; i < g.of.size(); ++i) {
            long long pair = static_cast<long long>(g.of[i]) * m + of[i];
            auto [it, fresh] = id.emplace(pair, static_cast<INDEX>(newFirst.size()));
            if (fresh) newFirst.push_back(static_cast<INDEX>(i));
            g.of[i] = it->second;
        }
        g.first = std::move(newFirst);
        g.count = static_cast<INDEX>(g.first.size());
    }
    return g;
}

// Positions of rows ordered by the key columns (ascending, nulls first, stable).
std::vector<INDEX> orderBy(const std::vector<ConstantSP>& keys, std::vector<INDEX> rows) {
    for (size_t k = keys.size(); k-- > 0;) {
        std::vector<INDEX> pos = sortedPositions(gatherPositions(keys[k], rows), true);
        std::vector<INDEX> next(rows.size());
        for (size_t i = 0; i < pos.size(); ++i) next[i] = rows[pos[i]];
        rows = std::move(next);
    }
    return rows;
}

// Rows of each group (in the order rows are visited), as offsets into one list.
struct Members {
    std::vector<INDEX> start, rows;
    INDEX size(INDEX g) const { return start[g + 1] - start[g]; }
    std::vector<INDEX> of(INDEX g) const {
        return std::vector<INDEX>(rows.begin() + start[g], rows.begin() + start[g + 1]);
    }
};

Members membersOf(const Groups& g, const std::vector<INDEX>& visit) {
    Members m;
    m.start.assign(g.count + 1, 0);
    for (INDEX r : visit) ++m.start[g.of[r] + 1];
    for (INDEX k = 0; k < g.count; ++k) m.start[k + 1] += m.start[k];
    std::vector<INDEX> at(m.start.begin(), m.start.end() - 1);
    m.rows.resize(visit.size());
    for (INDEX r : visit) m.rows[at[g.of[r]]++] = r;
    return m;
}

std::vector<INDEX> allRows(INDEX n) {
    std::vector<INDEX> v(n);
    for (INDEX i = 0; i < n; ++i) v[i] = i;
    return v;
}

ConstantSP callOn(Call& c, const std::vector<ConstantSP>& args, const std::vector<INDEX>& rows) {
    Args call;
    for (const ConstantSP& v : args)
        call.push_back(v->isScalar() ? v : v->isTable() ? tableRows(v, rows) : gatherPositions(v, rows));
    return callFunction(c.heap, c[0], call);
}

bool isNumericNotTemporal(DATA_TYPE t) {
    return isNumericType(t) && Util::getCategory(t) != TEMPORAL;
}

// Scalars and vectors end to end as one vector; a scalar counts `repeat` times
// when repeat is given. Types must agree, or all be integral (then LONG) or
// numeric (then DOUBLE).
ConstantSP concatParts(Call& c, const std::vector<ConstantSP>& parts, const std::vector<INDEX>* repeat) {
    DATA_TYPE type = DT_VOID;
    int extra = 0;
    INDEX total = 0;
    for (size_t p = 0; p < parts.size(); ++p) {
        const ConstantSP& x = parts[p];
        total += x->isScalar() ? (repeat ? (*repeat)[p] : 1) : x->size();
        DATA_TYPE t = x->getType();
        if (t == DT_VOID) continue;
        if (type == DT_VOID) {
            type = t;
            extra = x->getExtraParam();
        } else if (t != type) {
            bool integral = Util::getCategory(t) == INTEGRAL && Util::getCategory(type) == INTEGRAL;
            if (integral) type = DT_LONG;  // exact for every integral width
            else if (isNumericNotTemporal(t) && isNumericNotTemporal(type)) type = DT_DOUBLE;
            else if (!((t == DT_STRING || t == DT_SYMBOL) && (type == DT_STRING || type == DT_SYMBOL)))
                c.fail("The results of func must have one type");
            else
                type = DT_STRING;
        }
    }
    if (type == DT_VOID) type = DT_DOUBLE;
    if (Util::isAnyVectorType(type) || type == DT_ANY) c.fail("The results of func must be scalars or vectors");
    VectorSP out = Util::createVector(type, 0, total, true, extra);
    if (out.isNull()) c.fail("The results of func cannot form a vector");
    for (size_t p = 0; p < parts.size(); ++p) {
        ConstantSP x = parts[p];
        INDEX len = x->isScalar() ? (repeat ? (*repeat)[p] : 1) : x->size();
        if (len == 0) continue;
        if (x->getType() == DT_VOID) {
            out->resize(out->size() + len);
            continue;
        }
        if (x->getType() != type) x = OperatorImp::cast(x, new Int(type));
        if (!out->append(x, 0, static_cast<int>(len))) c.fail("The results of func cannot form a vector");
    }
    out->setNullFlag(true);
    return out;
}

// The rows' results of a per-group call, written back at the rows' positions.
ConstantSP scatter(Call& c, const std::vector<ConstantSP>& parts, const Members& m, INDEX n) {
    std::vector<INDEX> sizes(parts.size());
    for (size_t g = 0; g < parts.size(); ++g) sizes[g] = m.size(static_cast<INDEX>(g));
    ConstantSP flat = concatParts(c, parts, &sizes);
    std::vector<INDEX> back(n, -1);
    for (INDEX k = 0; k < static_cast<INDEX>(m.rows.size()); ++k) back[m.rows[k]] = k;
    return gatherPositions(flat, back);
}

// A scalar, or a vector of the group's length, else fail.
void requireRowResult(Call& c, const ConstantSP& y, INDEX size) {
    if (y->isScalar()) return;
    if (!y->isVector() || y->isMatrix() || y->getType() == DT_ANY || y->size() != size)
        c.fail("func must return a scalar or a vector of its group's length");
}

std::string resultName(const ConstantSP& f) {
    std::string name = f->getString();
    bool plain = !name.empty() && std::isalpha(static_cast<unsigned char>(name[0]));
    for (char ch : name) plain = plain && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_');
    // anonymous functions print as "lambda"
    return plain && name != "lambda" ? name : "value";
}

// groupby(func, funcArgs, groupingCol): a table of the keys (ascending) and
// func of each group's rows; a vector result gives a row per element, a
// dictionary a column per key.
ConstantSP groupbyFn(Call& c) {
    requireFunc(c, 0);
    std::vector<ConstantSP> keys = keyColumns(c, c[2], "groupingCol");
    INDEX n = keys[0]->size();
    std::vector<ConstantSP> args = funcArgs(c, c[1], n);
    Groups g = groupsOf(keys);
    std::vector<INDEX> order = orderBy(keys, g.first);
    Members m = membersOf(g, allRows(n));
    std::vector<ConstantSP> parts;
    std::vector<INDEX> keyRows;
    bool dictionaries = false;
    for (INDEX first : order) {
        INDEX k = g.of[first];
        ConstantSP y = callOn(c, args, m.of(k));
        if (y->isDictionary()) {
            if (!parts.empty() && !dictionaries) c.fail("func must return scalars, vectors or dictionaries, not a mix");
            dictionaries = true;
            keyRows.push_back(first);
            parts.push_back(y);
            continue;
        }
        if (dictionaries) c.fail("func must return scalars, vectors or dictionaries, not a mix");
        if (!y->isScalar() && (!y->isVector() || y->isMatrix() || y->getType() == DT_ANY))
            c.fail("func must return a scalar, a vector or a dictionary");
        INDEX len = y->isScalar() ? 1 : y->size();
        keyRows.insert(keyRows.end(), len, first);
        parts.push_back(y);
    }
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (size_t k = 0; k < keys.size(); ++k) {
        names.push_back(keys.size() == 1 ? "key" : "key" + std::to_string(k + 1));
        cols.push_back(gatherPositions(keys[k], keyRows));
    }
    if (!dictionaries) {
        names.push_back(resultName(c[0]));
        cols.push_back(concatParts(c, parts, nullptr));
    } else {
        // a dictionary per group: a column per key of the first, each cell a scalar
        ConstantSP fields = parts[0]->keys();
        if (!isText(fields)) c.fail("func must return dictionaries keyed by column names");
        for (INDEX f = 0; f < fields->size(); ++f) {
            ConstantSP field = fields->get(f);
            std::vector<ConstantSP> cells;
            for (const ConstantSP& d : parts) {
                if (!d->keys()->isVector() || d->size() != fields->size() ||
                    !static_cast<Dictionary*>(d.get())->contain(field))
                    c.fail("func must return dictionaries with the same keys");
                ConstantSP v = d->getMember(field);
                if (!v->isScalar()) c.fail("func must return dictionaries of scalars");
                cells.push_back(v);
            }
            names.push_back(field->getString());
            cols.push_back(concatParts(c, cells, nullptr));
        }
    }
    ObjectPtr<Table> out = Util::createTable(names, cols);
    if (out.isNull()) c.fail("The results do not form a table");
    return out;
}

// contextby(func, funcArgs, groupingCol, [sortingCol]): func over each
// group's rows (ordered by sortingCol when given), its results at the rows'
// positions; a scalar result fills its group.
ConstantSP contextbyFn(Call& c) {
    requireFunc(c, 0);
    std::vector<ConstantSP> keys = keyColumns(c, c[2], "groupingCol");
    INDEX n = keys[0]->size();
    std::vector<ConstantSP> args = funcArgs(c, c[1], n);
    std::vector<INDEX> visit = allRows(n);
    if (c.size() > 3 && !c[3]->isNothing()) {
        std::vector<ConstantSP> sortKeys = keyColumns(c, c[3], "sortingCol");
        if (sortKeys[0]->size() != n) c.fail("sortingCol must have the length of groupingCol");
        visit = orderBy(sortKeys, visit);
    }
    Groups g = groupsOf(keys);
    Members m = membersOf(g, visit);
    std::vector<ConstantSP> parts;
    for (INDEX k = 0; k < g.count; ++k) {
        ConstantSP y = callOn(c, args, m.of(k));
        requireRowResult(c, y, m.size(k));
        parts.push_back(y);
    }
    if (n == 0) return Util::createVector(DT_DOUBLE, 0);
    return scatter(c, parts, m, n);
}

// Runs of consecutive rows equal in every key column.
Groups runsOf(const std::vector<ConstantSP>& keys) {
    Groups g = groupsOf(keys);
    Groups runs;
    INDEX n = static_cast<INDEX>(g.of.size());
    runs.of.resize(n);
    for (INDEX i = 0; i < n; ++i) {
        if (i == 0 || g.of[i] != g.of[i - 1]) runs.first.push_back(i);
        runs.of[i] = static_cast<INDEX>(runs.first.size()) - 1;
    }
    runs.count = static_cast<INDEX>(runs.first.size());
    return runs;
}

// segmentby(func, funcArgs, segment): func over each run of consecutive equal
// segment values, its results at the rows' positions.
ConstantSP segmentbyFn(Call& c) {
    requireFunc(c, 0);
    std::vector<ConstantSP> keys = keyColumns(c, c[2], "segment");
    INDEX n = keys[0]->size();
    std::vector<ConstantSP> args = funcArgs(c, c[1], n);
    Groups runs = runsOf(keys);
    Members m = membersOf(runs, allRows(n));
    std::vector<ConstantSP> parts;
    for (INDEX k = 0; k < runs.count; ++k) {
        ConstantSP y = callOn(c, args, m.of(k));
        requireRowResult(c, y, m.size(k));
        parts.push_back(y);
    }
    if (n == 0) return Util::createVector(DT_DOUBLE, 0);
    return scatter(c, parts, m, n);
}

// segment(X, [segmentOffset=true]): for each element, the position of the
// first element of its run of consecutive equal values, or the run's number.
ConstantSP segmentFn(Call& c) {
    std::vector<ConstantSP> keys = keyColumns(c, c[0], "X");
    bool offset = true;
    if (c.size() > 1) {
        if (!c[1]->isScalar() || c[1]->getCategory() != LOGICAL || c[1]->isNull())
            c.fail("segmentOffset must be a boolean");
        offset = c[1]->getBool();
    }
    Groups runs = runsOf(keys);
    std::vector<INDEX> out(runs.of.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = offset ? runs.first[runs.of[i]] : runs.of[i];
    return positionVector(out);
}

bool groupingBoolArg(Call& c, size_t at, bool fallback, const char* what) {
    if (c.size() <= at || c[at]->isNothing()) return fallback;
    if (!c[at]->isScalar() || c[at]->getCategory() != LOGICAL || c[at]->isNull())
        c.fail(std::string(what) + " must be a boolean");
    return c[at]->getBool();
}

// Scalars laid out as a rows x cols matrix (column-major).
ConstantSP matrixOf(Call& c, std::vector<ConstantSP>& cells, INDEX rows, INDEX cols) {
    ConstantSP flat = assembleScalars(cells, DT_DOUBLE);
    if (flat->getType() == DT_ANY) {
        bool numeric = true;
        for (const ConstantSP& x : cells)
            numeric = numeric && x->isScalar() && (x->getType() == DT_VOID || isNumericNotTemporal(x->getType()));
        if (!numeric) c.fail("func must return scalars of one type");
        flat = concatParts(c, cells, nullptr);
    }
    VectorSP out = Util::createMatrix(flat->getType(), static_cast<int>(cols), static_cast<int>(rows),
                                      static_cast<int>(cols), flat->getExtraParam());
    if (out.isNull()) c.fail("The results of func cannot form a matrix");
    auto* mx = static_cast<Matrix*>(out.get());
    if (rows * cols > 0 && !mx->set(0, 0, flat)) c.fail("The results of func cannot form a matrix");
    mx->setNullFlag(flat->hasNull());
    return out;
}

// regroup(X, label, func, [byRow=true]): the rows (or columns) of matrix X
// grouped by label, each column (row) of each group reduced by func; labels
// ascending become the result's row (column) labels.
ConstantSP regroupFn(Call& c) {
    if (!c[0]->isMatrix()) c.fail("X must be a matrix");
    if (c[2].isNull() || c[2]->getType() != DT_FUNCTIONDEF) c.fail("func must be a function");
    bool byRow = groupingBoolArg(c, 3, true, "byRow");
    auto* x = static_cast<Matrix*>(c[0].get());
    INDEX rows = x->rows(), cols = x->columns();
    const ConstantSP& label = c[1];
    if (!label->isVector() || label->isMatrix() || label->getType() == DT_ANY)
        c.fail("label must be a vector");
    if (label->size() != (byRow ? rows : cols))
        c.fail(byRow ? "label must have one element per row of X" : "label must have one element per column of X");
    Groups g = groupsOf({label});
    std::vector<INDEX> order = orderBy({label}, g.first);
    Members m = membersOf(g, allRows(label->size()));
    const VectorSP& data = x->getData();
    INDEX groups = g.count, across = byRow ? cols : rows;
    std::vector<ConstantSP> cells(groups * across);
    for (INDEX gi = 0; gi < groups; ++gi) {
        std::vector<INDEX> members = m.of(g.of[order[gi]]);
        for (INDEX j = 0; j < across; ++j) {
            std::vector<INDEX> pos(members.size());
            for (size_t k = 0; k < members.size(); ++k)
                pos[k] = byRow ? j * rows + members[k] : members[k] * rows + j;
            Args call{gatherPositions(data, pos)};
            ConstantSP y = callFunction(c.heap, c[2], call);
            if (!y->isScalar()) c.fail("func must return a scalar");
            // column-major: by row, cell (group gi, column j); by column, (row j, group gi)
            cells[byRow ? j * groups + gi : gi * rows + j] = y;
        }
    }
    ConstantSP out = byRow ? matrixOf(c, cells, groups, cols) : matrixOf(c, cells, rows, groups);
    auto* mx = static_cast<Matrix*>(out.get());
    ConstantSP labels = gatherPositions(label, order);
    if (byRow) {
        mx->setRowLabel(labels);
        if (!x->getColumnLabel().isNull()) mx->setColumnLabel(x->getColumnLabel());
    } else {
        mx->setColumnLabel(labels);
        if (!x->getRowLabel().isNull()) mx->setRowLabel(x->getRowLabel());
    }
    return out;
}

// The rows of a matrix or an array vector: where each row's elements lie in a flat vector.
struct Rows {
    ConstantSP flat;
    INDEX count = 0;
    std::vector<INDEX> start, length;  // of each row; a matrix row's elements are `rows` apart
    INDEX stride = 1;
    std::vector<INDEX> positions(INDEX i) const {
        std::vector<INDEX> p(length[i]);
        for (INDEX k = 0; k < length[i]; ++k) p[k] = start[i] + k * stride;
        return p;
    }
};

Rows rowsOf(Call& c, const ConstantSP& x, const char* what) {
    Rows r;
    if (x->isMatrix()) {
        auto* mx = static_cast<Matrix*>(x.get());
        r.flat = mx->getData();
        r.count = mx->rows();
        r.stride = mx->rows();
        for (INDEX i = 0; i < r.count; ++i) {
            r.start.push_back(i);
            r.length.push_back(mx->columns());
        }
    } else if (auto* av = dynamic_cast<FastArrayVector*>(x.get())) {
        r.flat = av->getValueVector();
        r.count = av->size();
        for (INDEX i = 0; i < r.count; ++i) {
            r.start.push_back(av->getRowStart(i));
            r.length.push_back(av->getRowLength(i));
        }
    } else {
        c.fail(std::string(what) + " must be a matrix or an array vector");
    }
    return r;
}

ConstantSP arrayVectorOf(Call& c, const ConstantSP& values, const std::vector<INDEX>& ends) {
    VectorSP index = Util::createVector(DT_INT, static_cast<INDEX>(ends.size()));
    for (size_t i = 0; i < ends.size(); ++i) index->setInt(static_cast<INDEX>(i), static_cast<int>(ends[i]));
    VectorSP out = Util::createArrayVector(index, VectorSP(static_cast<Vector*>(values.get())));
    if (out.isNull()) c.fail("The results of func cannot form an array vector");
    return out;
}

// rowGroupby(func, funcArgs, groupingCol, [mode="tuple"]): for each row of a
// matrix or array vector, func over the row's elements grouped by the
// elements of groupingCol's row (keys ascending); "tuple" gives (keys,
// results) as two array vectors, "table" a table of the two as columns key
// and value.
ConstantSP rowGroupbyFn(Call& c) {
    requireFunc(c, 0);
    std::string mode = "tuple";
    if (c.size() > 3 && !c[3]->isNothing()) mode = requireText(c[3], c.name, "mode");
    if (mode != "tuple" && mode != "table") c.fail("mode must be \"tuple\" or \"table\"");
    Rows keys = rowsOf(c, c[2], "groupingCol");
    std::vector<ConstantSP> argSrc;
    if (isTupleOfVectors(c[1])) {
        for (INDEX i = 0; i < c[1]->size(); ++i) argSrc.push_back(c[1]->get(i));
    } else {
        argSrc.push_back(c[1]);
    }
    std::vector<Rows> args;
    for (const ConstantSP& a : argSrc) {
        args.push_back(rowsOf(c, a, "funcArgs"));
        if (args.back().count != keys.count || args.back().length != keys.length)
            c.fail("funcArgs must have the shape of groupingCol");
    }
    std::vector<INDEX> keyPos, ends;
    std::vector<ConstantSP> results;
    for (INDEX i = 0; i < keys.count; ++i) {
        std::vector<INDEX> pos = keys.positions(i);
        ConstantSP rowKeys = gatherPositions(keys.flat, pos);
        Groups g = groupsOf({rowKeys});
        std::vector<INDEX> order = orderBy({rowKeys}, g.first);
        Members m = membersOf(g, allRows(static_cast<INDEX>(pos.size())));
        std::vector<ConstantSP> rowArgs;
        for (Rows& a : args) rowArgs.push_back(gatherPositions(a.flat, a.positions(i)));
        for (INDEX first : order) {
            keyPos.push_back(pos[first]);
            Args call;
            std::vector<INDEX> members = m.of(g.of[first]);
            for (const ConstantSP& v : rowArgs) call.push_back(gatherPositions(v, members));
            ConstantSP y = callFunction(c.heap, c[0], call);
            if (!y->isScalar()) c.fail("func must return a scalar");
            results.push_back(y);
        }
        ends.push_back(static_cast<INDEX>(keyPos.size()));
    }
    ConstantSP keyValues = gatherPositions(keys.flat, keyPos);
    ConstantSP values = results.empty() ? ConstantSP(Util::createVector(DT_DOUBLE, 0)) : concatParts(c, results, nullptr);
    ConstantSP k = arrayVectorOf(c, keyValues, ends), v = arrayVectorOf(c, values, ends);
    if (mode == "table") {
        ObjectPtr<Table> out = Util::createTable({"key", "value"}, {k, v});
        if (out.isNull()) c.fail("The results do not form a table");
        return out;
    }
    return new AnyVector({k, v}, true);
}

}  // namespace

const Family grouping{{
    fn<"groupby", &groupbyFn>(3, 3, Kind::Table, "groupby(func, funcArgs, groupingCol)",
        "A table of the keys (ascending) and func of each group's rows."),
    fn<"contextby", &contextbyFn>(3, 4, Kind::Series, "contextby(func, funcArgs, groupingCol, [sortingCol])",
        "func over each group's rows, its results at the rows' positions."),
    fn<"segmentby", &segmentbyFn>(3, 3, Kind::Series, "segmentby(func, funcArgs, segment)",
        "func over each run of consecutive equal segment values, its results at the rows' positions."),
    fn<"segment", &segmentFn>(1, 2, Kind::Series, "segment(X, [segmentOffset=true])",
        "For each element, the position of the first element of its run of equal values (or the run's number)."),
    fn<"regroup", &regroupFn>(3, 4, Kind::Table, "regroup(X, label, func, [byRow=true])",
        "The rows (or columns) of a matrix grouped by label, each group reduced by func."),
    fn<"rowGroupby", &rowGroupbyFn>(3, 4, Kind::Table, "rowGroupby(func, funcArgs, groupingCol, [mode=\"tuple\"])",
        "For each row of a matrix or array vector, func over its elements grouped by groupingCol."),
}};

}  // namespace qrn::builtin
