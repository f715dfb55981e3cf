// Evaluation of queries over in-memory tables.
//
// A query runs in stages: the table; its `where` conditions, each over the
// rows the earlier ones kept; then one of
// - plain select/exec: the select list over the kept rows (all aggregates
//   give one row);
// - group by: one row per distinct key, groups in ascending key order, keys
//   first; `having` drops groups;
// - context by: the select list per group over the group's rows (ordered by
//   `csort` when given), groups in order of first appearance; `having` drops
//   whole groups; `top n` / `limit n` keep each group's first n rows (last
//   -n) of what the select list gave over the whole group;
// then `distinct` (each result row once), `order by` over the result (an
// expression of the select list is its column; other names resolve to the
// result's columns first, then to the source rows each result row came from;
// a call after group by runs over each group's rows) and `top` / `limit`.
// update and delete change the table in place and answer it.

#include "SqlQueryPlan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "../functions/Executors.h"
#include "../functions/FunctionSupport.h"
#include "../functions/VectorSupport.h"
#include "GroupedAggregates.h"
#include "AnyVector.h"
#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "StreamTable.h"
#include "Table.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::script::sqlplan {

// from[at[i]] for every i: random reads, so spread over the pool for long inputs
std::vector<INDEX> composePositions(const std::vector<INDEX>& from, const std::vector<INDEX>& at) {
    // Each output slot is written by exactly one range, so the ranges need no locking; the lambda
    // answers false because this pass only fills out and reports nothing. Example: from {7,3,9}
    // and at {2,0} give {9,7}.
    std::vector<INDEX> out(at.size());
    parallel::overRanges(at.size(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = from[at[i]];
        return false;
    });
    return out;
}

// Each thread keeps its own list of row contexts, so queries evaluated on different pool threads
// do not see each other's contexts.
thread_local std::vector<RowContext*> contexts;

// The context over t and rows (null rows means every row of t) is in place only while e evaluates,
// so the column names in e resolve to those rows.
ConstantSP evalIn(const Expr& e, Frame& f, Table* t, const std::vector<INDEX>* rows) {
    RowContext ctx{t, rows, {}};
    ContextGuard g(ctx);
    return e.eval(f);
}

void queryError(const std::string& message) { throw RuntimeException(message); }

std::vector<INDEX> allRows(INDEX n) {
    // Positions 0 to n-1 in order; allRows(3) gives {0,1,2}, and allRows(0) an empty vector.
    std::vector<INDEX> r(n);
    std::iota(r.begin(), r.end(), 0);
    return r;
}

// A scalar repeated n times, or the vector itself when it has n elements.
ConstantSP stretch(const ConstantSP& v, INDEX n, const std::string& name) {
    // A scalar becomes a column of n copies; an untyped scalar makes a double column, and n of
    // zero gives an empty vector without filling.
    if (v->isScalar()) {
        DATA_TYPE t = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
        VectorSP out = Util::createVector(t, n, n, true, v->getExtraParam());
        if (out.isNull()) queryError("The column " + name + " has no vector type");
        if (n) out->fill(0, static_cast<int>(n), v);
        return out;
    }
    if (!v->isVector())
        queryError("The column " + name + " must be a scalar or a vector, but it is a " +
                   Util::getDataFormString(v->getForm()) + ".");
    // A vector must already match the result's row count: a 5-element value against 3 result rows
    // is an error, not a truncation.
    if (v->size() != n)
        queryError("The column " + name + " has " + std::to_string(v->size()) + " rows but the result has " +
                   std::to_string(n));
    return v;
}

// A new vector of the elements of the parts, in order.
ConstantSP concatenate(const std::vector<ConstantSP>& parts, const std::string& name) {
    // The first part with a type sets the type and extra parameter of the whole column; a later
    // part of another type fails to append and raises the error below.
    DATA_TYPE t = DT_VOID;
    int extra = 0;
    INDEX total = 0;
    for (const ConstantSP& p : parts) {
        // A scalar part counts as one element when sizing the output.
        total += p->isScalar() ? 1 : p->size();
        if (t == DT_VOID && p->getType() != DT_VOID) t = p->getType(), extra = p->getExtraParam();
    }
    if (t == DT_VOID) t = DT_DOUBLE;
    VectorSP out = Util::createVector(t, 0, total, true, extra);
    if (out.isNull()) queryError("The column " + name + " has no vector type");
    for (const ConstantSP& p : parts)
        if (!out->append(p)) queryError("The column " + name + " mixes types across groups");
    return out;
}

ConstantSP QueryExpr::eval(Frame& f) const {
    // The table comes either from a join function, whose inputs may first be narrowed by pushed
    // conditions, or from the from expression itself.
    ConstantSP source = joinFunction ? narrowedJoin(f) : from->eval(f);
    if (source.isNull() || !source->isTable()) queryError("A query needs a table after 'from'");
    Table* t = static_cast<Table*>(source.get());
    ObjectPtr<Table> scanned;
    // Another thread may append while the query runs: it reads the rows
    // of one moment, kept alive for it (the columns it names, when it names them all).
    if (kind != SqlKind::Delete && kind != SqlKind::Update)
        t = wholeAppendsOf(t, scanned, allColumns ? nullptr : &usedColumns);
    // An update or delete reads and writes the table itself: appends of
    // other threads wait until it is done.
    auto* basic = scanned.isNull() ? dynamic_cast<BasicTable*>(t) : nullptr;
    // basic is set only when no snapshot was taken, so the lock covers the table that update and
    // delete change in place.
    LockGuard<Mutex> writing(basic ? basic->getLock() : nullptr);
    // rows a database read for this query alone: what it selects of them needs no copy
    bool own = false;
    // overParts may answer the whole query part by part; otherwise the source is scanned once with
    // the pushed conditions and the rest of the query runs over that scan.
    if (t->scansAtSource()) {
        if (ConstantSP answer; overParts(f, t, answer)) return answer;
        bool database = t->isDFSTable();
        scanned = scanAtSource(f, t);
        if (!scanned.isNull()) t = scanned.get();
        // own is set only for database tables whose scan returned a table.
        own = database && !scanned.isNull();
    }
    switch (kind) {
        case SqlKind::Delete:
        case SqlKind::Update: {
            std::vector<INDEX> rows;
            // filter answers false when there is no where clause; kept is then null, which remove
            // and update read as every row of the table.
            const std::vector<INDEX>* kept = filter(f, t, rows) ? &rows : nullptr;
            return kind == SqlKind::Delete ? remove(t, source, kept) : update(f, t, source, kept);
        }
        default: return selectFrom(f, t, own);
    }
}

// whereKept says the caller has already applied the where conditions to t, so they must not run
// again. The stages run in a fixed order: distinct, then order by over the distinct rows, then top
// or limit over the ordered rows.
ConstantSP QueryExpr::selectFrom(Frame& f, Table* t, bool own, bool whereKept) const {
    std::vector<INDEX> rows;
    bool filtered = !whereKept && filter(f, t, rows);
    const std::vector<INDEX>* kept = filtered ? &rows : nullptr;
    Result r;
    if (group == SqlGroup::GroupBy) {
        groupedSelect(f, t, kept, r);
        if (intervalFill) fillIntervals(f, r);
    } else if (group == SqlGroup::ContextBy) contextSelect(f, t, kept, r);
    else plainSelect(f, t, kept, r);
    if (distinct) dropRepeatedRows(r);
    order(f, t, r);
    cut(f, r);
    // Result columns that are the source table's own column objects are replaced, so the answer
    // does not share them with the table.
    if (!own) ownColumns(t, r);
    return finish(r);
}

std::vector<ScanCondition> QueryExpr::pushedConditions(Frame& f) const {
    std::vector<ScanCondition> conditions;
    for (const PushedCondition& p : pushed) {
        // Each condition's bounds are evaluated now, in the query's frame; high is filled only
        // when the condition has an upper expression.
        ScanCondition c;
        c.column = p.column;
        c.kind = p.kind;
        c.value = p.value->eval(f);
        if (p.high) c.high = p.high->eval(f);
        conditions.push_back(std::move(c));
    }
    return conditions;
}

ObjectPtr<Table> QueryExpr::scanAtSource(Frame& f, Table* t) const {
    // update and delete write rows back, so their scan must keep every column, not just those the
    // query names.
    bool whole = allColumns || kind == SqlKind::Update || kind == SqlKind::Delete;
    return t->scanWhere(f.heap, pushedConditions(f), whole ? nullptr : &usedColumns);
}

ConstantSP QueryExpr::narrowedJoin(Frame& f) const {
    // The function and its arguments are evaluated before any check, so errors in the arguments
    // surface first.
    ConstantSP fn = joinFunction->eval(f);
    std::vector<ConstantSP> args;
    for (const ExprPtr& a : joinArgs) args.push_back(a->eval(f));
    if (fn.isNull() || fn->getType() != DT_FUNCTIONDEF) queryError("A query needs a table after 'from'");
    std::vector<ScanCondition> conditions = pushedConditions(f);
    auto tableAt = [&](size_t i) {
        return !args[i].isNull() && args[i]->isTable() ? static_cast<Table*>(args[i].get()) : nullptr;
    };
    Table* left = tableAt(0);
    Table* right = tableAt(1);
    // the matching columns, when named alike on both sides
    std::vector<std::string> keys;
    // A string or symbol third argument, scalar or vector, gives the names of the matching
    // columns.
    if (args.size() == 3 && !args[2].isNull() && (args[2]->getType() == DT_STRING || args[2]->getType() == DT_SYMBOL))
        for (INDEX i = 0, n = args[2]->isScalar() ? 1 : args[2]->size(); i < n; ++i)
            keys.push_back(args[2]->isScalar() ? args[2]->getString() : args[2]->getString(i));
    // A condition narrows the left input whenever that table has its column. It narrows the right
    // input only when the left lacks that column or the column is a key. Example: with price on
    // both sides and not a key, only the left side is narrowed, because the result's price is the
    // left table's.
    auto narrowed = [&](Table* t, bool isLeft) {
        std::vector<ScanCondition> own;
        for (const ScanCondition& c : conditions) {
            if (t->getColumnIndex(c.column) < 0) continue;
            // the result's column of that name is the left table's, unless both match on it
            bool leftHas = left && left->getColumnIndex(c.column) >= 0;
            bool key = std::find(keys.begin(), keys.end(), c.column) != keys.end();
            if (isLeft || !leftHas || key) own.push_back(c);
        }
        return own;
    };
    if (left && left->scansAtSource()) {
        std::vector<ScanCondition> own = narrowed(left, true);
        // A table is rescanned only when some condition applies to it; otherwise its argument
        // stays as evaluated.
        if (!own.empty()) args[0] = left->scanWhere(f.heap, own, nullptr);
    }
    // The right side is narrowed only when joinNarrowsRight allows it.
    if (joinNarrowsRight && right && right->scansAtSource()) {
        std::vector<ScanCondition> own = narrowed(right, false);
        if (!own.empty()) args[1] = right->scanWhere(f.heap, own, nullptr);
    }
    return static_cast<FunctionDef*>(fn.get())->call(f.heap, args);
}

std::vector<INDEX> QueryExpr::keptPositions(const ConstantSP& mask, INDEX size, const std::vector<INDEX>* rows) {
    // Two passes over the same chunks: the first counts kept rows per chunk, the prefix sums turn
    // the counts into write offsets, and the second writes positions. Example: chunk counts 3,0,2
    // give counts {0,3,3,5}, so chunk 2 writes from offset 3 into an output of 5.
    parallel::Chunks chunks(static_cast<size_t>(size), parallel::chunkRows());
    std::vector<INDEX> counts(chunks.count + 1, 0);
    auto walk = [&](size_t c, INDEX* out) {
        constexpr int kBlock = 4096;
        char buf[kBlock];
        INDEX kept = 0;
        for (INDEX i = static_cast<INDEX>(chunks.begin(c)), e = static_cast<INDEX>(chunks.end(c)); i < e;
             i += kBlock) {
            int len = static_cast<int>(std::min<INDEX>(kBlock, e - i));
            const char* p = mask->getBoolConst(i, len, buf);
            for (int j = 0; j < len; ++j) {
                // A null boolean counts as false; the sum avoids a branch per row.
                bool keep = (p[j] != 0) & (p[j] != BOOL_NULL);
                // When rows is given, mask position i+j stands for source row rows[i+j]; otherwise
                // it is the source row itself.
                if (out && keep) out[kept] = rows ? (*rows)[i + j] : i + j;
                kept += keep;
            }
        }
        return kept;
    };
    parallel::forEach(chunks.count, [&](size_t c) { counts[c + 1] = walk(c, nullptr); });
    for (size_t c = 0; c < chunks.count; ++c) counts[c + 1] += counts[c];
    std::vector<INDEX> out(counts[chunks.count]);
    parallel::forEach(chunks.count, [&](size_t c) { walk(c, out.data() + counts[c]); });
    return out;
}

bool QueryExpr::filter(Frame& f, Table* t, std::vector<INDEX>& rows) const {
    // false means no where clause, so callers treat the whole table as kept without building a
    // position list.
    if (where.empty()) return false;
    // Until a condition drops a row the columns are read whole, not gathered.
    bool all = true;
    INDEX total = t->rows();
    for (const ExprPtr& cond : where) {
        // Each condition after the first sees only the rows kept so far, so its mask has one entry
        // per kept row, not per table row.
        ConstantSP m = evalIn(*cond, f, t, all ? nullptr : &rows);
        INDEX size = all ? total : static_cast<INDEX>(rows.size());
        // A true scalar keeps every row and moves on; any other scalar drops all rows and ends the
        // loop, since later conditions cannot restore rows.
        if (m->isScalar()) {
            if (isTrueScalar(m)) continue;
            rows.clear();
            all = false;
            break;
        }
        if (m->getType() != DT_BOOL || m->size() != size)
            queryError("A where condition must give one boolean per row");
        // Long masks go through the chunked two-pass version above instead of the single loop
        // below.
        if (parallel::worthSpreading(static_cast<size_t>(size))) {
            rows = keptPositions(m, size, all ? nullptr : &rows);
            all = false;
            continue;
        }
        // positions of the true values, written without a branch per row
        std::vector<INDEX> next(size);
        INDEX kept = 0;
        constexpr int kBlock = 4096;
        char buf[kBlock];
        for (INDEX i = 0; i < size; i += kBlock) {
            int len = static_cast<int>(std::min<INDEX>(kBlock, size - i));
            const char* p = m->getBoolConst(i, len, buf);
            if (all) {
                for (int j = 0; j < len; ++j) {
                    next[kept] = i + j;
                    kept += (p[j] != 0) & (p[j] != BOOL_NULL);
                }
            } else {
                for (int j = 0; j < len; ++j) {
                    next[kept] = rows[i + j];
                    kept += (p[j] != 0) & (p[j] != BOOL_NULL);
                }
            }
        }
        next.resize(kept);
        // The shrink frees the unused tail, since rows may hold far fewer positions than the mask
        // had.
        next.shrink_to_fit();
        rows.swap(next);
        all = false;
    }
    // Reached when every condition was a true scalar, so every row is kept.
    if (all) rows = allRows(total);
    return true;
}

ConstantSP QueryExpr::remove(Table* t, const ConstantSP& source, const std::vector<INDEX>* kept) const {
    std::string err;
    // Without a where clause an empty ConstantSP is passed instead of positions.
    bool ok = kept ? t->remove(positionVector(*kept), err) : t->remove(ConstantSP(), err);
    if (!ok) queryError(err.empty() ? "The table refused the delete" : err);
    // Both remove and update answer the original source table, which they changed in place.
    return source;
}

ConstantSP QueryExpr::update(Frame& f, Table* t, const ConstantSP& source, const std::vector<INDEX>* kept) const {
    std::vector<INDEX> all;
    // Without a where clause the update targets every row of the table.
    if (!kept) all = allRows(t->rows()), kept = &all;
    INDEX n = static_cast<INDEX>(kept->size());
    auto* basic = dynamic_cast<BasicTable*>(t);
    std::vector<ConstantSP> values, added;
    std::vector<std::string> names, addedNames;
    for (const SelectItem& item : select) {
        ConstantSP v;
        // Under context by each value is computed per group, not once over all kept rows.
        if (group == SqlGroup::ContextBy) v = perGroupColumn(f, t, *kept, item);
        else v = stretch(evalIn(*item.expr, f, t, kept), n, item.name);
        // A name not yet in the table and not already added earlier in this select list makes a
        // new column; a repeated new name falls through and updates the column added the first
        // time.
        if (!t->contain(item.name) &&
            std::find(addedNames.begin(), addedNames.end(), item.name) == addedNames.end()) {
            if (basic == nullptr) {
                // A non-BasicTable gets the column at once and then is updated through values like
                // any existing column.
                addColumn(t, item.name, v);
            } else {
                // Made whole aside: the table changes once, when every value is ready.
                added.push_back(Util::createNullVector(v->getType(), t->rows(), v->getExtraParam()));
                if (added.back().isNull()) queryError("The table cannot add the column " + item.name);
                addedNames.push_back(item.name);
                if (n > 0 && !added.back()->set(positionVector(*kept), v))
                    queryError("The table cannot add the column " + item.name);
                continue;
            }
        }
        values.push_back(v);
        names.push_back(item.name);
    }
    // With no target rows and no new columns there is nothing to write, and the table is answered
    // unchanged.
    if (n == 0 && added.empty()) return source;
    std::string err;
    bool ok = basic != nullptr ? basic->updateAndAdd(values, positionVector(*kept), names, added, addedNames, err)
                               : t->update(values, positionVector(*kept), names, err);
    if (!ok) queryError(err.empty() ? "The table refused the update" : err);
    return source;
}

void QueryExpr::addColumn(Table* t, const std::string& name, const ConstantSP& like) {
    // The null column spans every current row; after the join it is the last column, and that is
    // the one renamed.
    std::vector<ConstantSP> col{Util::createNullVector(like->getType(), t->rows(), like->getExtraParam())};
    if (col[0].isNull() || !t->join(col)) queryError("The table cannot add the column " + name);
    t->setColumnName(t->columns() - 1, name);
}

void QueryExpr::evaluateSelect(Frame& f, Table* t, const std::vector<INDEX>* rows, std::vector<std::string>& names,
    std::vector<ConstantSP>& values, const std::vector<ConstantSP>* keys, bool deferPlain, const std::vector<ConstantSP>* skip) const {
    RowContext ctx{t, rows, {}};
    ContextGuard g(ctx);
    for (const SelectItem& item : select) {
        // Positions that skip already holds are left as null placeholders; skip is indexed by the
        // number of values so far, so it lines up with output positions.
        if (skip && !item.star && !(*skip)[values.size()].isNull()) {
            names.push_back(item.name);
            values.emplace_back();
            continue;
        }
        if (keys && item.plainColumn) {
            auto it = std::find(groupNames.begin(), groupNames.end(), item.name);
            size_t k = it - groupNames.begin();
            // (a symbol key repeated per group would make a symbol base per group)
            int column = t->getColumnIndex(item.name);
            // A select item that is also a plain group key reuses the key values already computed.
            // Under deferPlain, symbol-typed keys are evaluated again instead.
            if (it != groupNames.end() && groupPlain[k] && !(*keys)[k].isNull() &&
                !(deferPlain && column >= 0 && t->getColumnType(column) == DT_SYMBOL)) {
                names.push_back(item.name);
                values.push_back((*keys)[k]);
                continue;
            }
        }
        // Under deferPlain, star and plain table columns are only named, with null values for the
        // caller to fill.
        if (deferPlain && (item.star || (item.plainColumn && t->getColumnIndex(item.name) >= 0))) {
            if (item.star)
                for (int c = 0; c < t->columns(); ++c) names.push_back(t->getColumnName(c)), values.emplace_back();
            else
                names.push_back(item.name), values.emplace_back();
            continue;
        }
        if (item.star) {
            for (int c = 0; c < t->columns(); ++c) {
                names.push_back(t->getColumnName(c));
                values.push_back(ctx.column(t->getColumnName(c)));
            }
            continue;
        }
        names.push_back(item.name);
        values.push_back(item.expr->eval(f));
    }
}

void QueryExpr::plainSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
    evaluateSelect(f, t, kept, r.names, r.columns);
    // When every item is a scalar (for example only aggregates) the result is one row marked
    // aggregated. Otherwise scalars are repeated: select sum(x), y over 4 kept rows gives 4 rows
    // with the sum on each.
    bool allScalar = std::all_of(r.columns.begin(), r.columns.end(), [](const ConstantSP& v) { return v->isScalar(); });
    INDEX n = allScalar ? 1 : (kept ? static_cast<INDEX>(kept->size()) : t->rows());
    r.aggregated = allScalar;
    for (size_t i = 0; i < r.columns.size(); ++i) r.columns[i] = stretch(r.columns[i], n, r.names[i]);
    if (!allScalar) {
        // The source row of each result row is recorded so order by can resolve names that are not
        // result columns.
        r.sourceRows = kept ? *kept : allRows(t->rows());
        r.hasSourceRows = true;
    }
}

void QueryExpr::evaluateNames(Table* t, std::vector<std::string>& names) const {
    // Names come out in the same order as evaluateSelect builds them, with a star expanded to the
    // table's columns.
    for (const SelectItem& item : select) {
        if (item.star)
            for (int c = 0; c < t->columns(); ++c) names.push_back(t->getColumnName(c));
        else
            names.push_back(item.name);
    }
}

long long QueryExpr::limitValue(Frame& f, const ExprPtr& e) {
    ConstantSP v = e->eval(f);
    // Only an integral or logical scalar is accepted; its value goes through getLong.
    if (!v->isScalar() || (v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL))
        queryError("top and limit take an integer");
    return v->getLong();
}

ObjectPtr<Table> QueryExpr::asTable(const Result& r) const {
    std::vector<std::string> names = r.names;
    // duplicate names get a suffix so the table can hold them
    for (size_t i = 0; i < names.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) names[i] += "_" + std::to_string(i);
    ObjectPtr<Table> t = Util::createTable(names, r.columns);
    if (t.isNull()) queryError("The query's columns do not form a table");
    return t;
}

void QueryExpr::dropRepeatedRows(Result& r) {
    INDEX n = r.rows();
    // A one-row aggregate, fewer than two rows or no columns cannot hold repeats.
    if (r.aggregated || n < 2 || r.columns.empty()) return;
    std::vector<INDEX> id, first;
    // groupNumbers gives each row an id for its value, with first holding a representative row per
    // id.
    groupNumbers(r.columns[0], id, first);
    for (size_t c = 1; c < r.columns.size(); ++c) {
        std::vector<INDEX> part, partFirst;
        INDEX m = groupNumbers(r.columns[c], part, partFirst);
        std::unordered_map<long long, INDEX> combined;
        first.clear();
        for (INDEX i = 0; i < n; ++i) {
            // The pair of ids folds into one key as id*m + part; part is below m, so different
            // pairs never collide. Example: rows (1,a),(1,a),(2,b) give ids 0,0,1 and parts 0,0,1
            // with m 2, so the keys are 0,0,3 and first is {0,2}.
            auto it = combined.try_emplace(static_cast<long long>(id[i]) * m + part[i], static_cast<INDEX>(first.size()));
            if (it.second) first.push_back(i);
            id[i] = it.first->second;
        }
    }
    // If every row is distinct, nothing is gathered.
    if (static_cast<INDEX>(first.size()) == n) return;
    // Source rows and group rows are gathered with the same positions as the columns, so order by
    // still finds each row's origin.
    for (ConstantSP& c : r.columns) c = gatherPositions(c, first);
    if (r.hasSourceRows) {
        std::vector<INDEX> rows;
        for (INDEX i : first) rows.push_back(r.sourceRows[i]);
        r.sourceRows.swap(rows);
    }
    if (!r.groupRows.empty()) {
        std::vector<std::vector<INDEX>> groups;
        for (INDEX i : first) groups.push_back(std::move(r.groupRows[i]));
        r.groupRows.swap(groups);
    }
}

void QueryExpr::order(Frame& f, Table* source, Result& r) const {
    // Ordering reads the result as a table, so a query with no result columns is left as it is.
    if (orderBy.empty() || r.columns.empty()) return;
    ObjectPtr<Table> result = asTable(r);
    INDEX n = r.rows();
    // result columns first, then the source rows behind each result row
    RowContext src{source, r.hasSourceRows ? &r.sourceRows : nullptr, {}};
    std::vector<INDEX> order;
    // Keys are applied from last to first; each pass reorders the previous order, so the first key
    // decides the final order and later keys decide within it.
    for (size_t k = orderBy.size(); k-- > 0;) {
        ConstantSP key;
        const OrderItem& item = orderBy[k];
        auto selected = std::find(r.names.begin(), r.names.end(), item.selected);
        // An order item naming a select expression sorts by that result column directly.
        if (!item.selected.empty() && selected != r.names.end()) {
            key = r.columns[selected - r.names.begin()];
        } else if (item.perGroup && r.groupRows.size() == static_cast<size_t>(n)) {
            std::vector<ConstantSP> parts;
            for (const std::vector<INDEX>& g : r.groupRows) {
                ConstantSP v = evalIn(*item.expr, f, source, &g);
                // A one-element vector from a group counts as that group's single value.
                if (!v->isScalar() && v->size() == 1) v = v->get(0);
                if (!v->isScalar()) queryError("order by must give one value per group");
                parts.push_back(v);
            }
            key = concatenate(parts, "order by");
        } else {
            std::unique_ptr<ContextGuard> outer;
            if (r.hasSourceRows) outer = std::make_unique<ContextGuard>(src);
            RowContext res{result.get(), nullptr, {}};
            // The result's context is entered last, so result columns take precedence and source
            // rows answer only the names it lacks.
            ContextGuard inner(res);
            key = stretch(orderBy[k].expr->eval(f), n, "order by");
        }
        if (key->isScalar()) key = stretch(key, n, "order by");
        // the last key's pass starts from row order: its positions are the order
        if (k + 1 == orderBy.size()) {
            // The first pass (the last key) sorts from row order, so its positions are the order
            // itself.
            order = sortedPositions(key, !orderBy[k].desc);
            continue;
        }
        // Later passes sort the key gathered in the current order, then map the positions back
        // through that order.
        order = composePositions(order, sortedPositions(gatherPositions(key, order), !orderBy[k].desc));
    }
    for (ConstantSP& c : r.columns) c = gatherPositions(c, order);
    if (!r.groupRows.empty()) {
        std::vector<std::vector<INDEX>> groups(n);
        // Group rows follow their result rows into the new order.
        for (INDEX i = 0; i < n; ++i) groups[i] = std::move(r.groupRows[order[i]]);
        r.groupRows.swap(groups);
    }
    if (r.hasSourceRows) {
        // a whole table in row order needs no lookup through its rows
        bool moved = r.sourceRows.size() != order.size() ||
                     parallel::overRanges(order.size(), [&](size_t b, size_t e) {
                         for (size_t i = b; i < e; ++i)
                             if (r.sourceRows[i] != static_cast<INDEX>(i)) return true;
                         return false;
                     });
        r.sourceRows = moved ? composePositions(r.sourceRows, order) : order;
    }
}

void QueryExpr::cut(Frame& f, Result& r) const {
    long long n;
    // Under context by, top and limit apply inside each group, so the whole result is not cut
    // again.
    if (group == SqlGroup::ContextBy) return;  // cut per group
    if (top) n = limitValue(f, top);
    else if (limit) n = limitValue(f, limit);
    else return;
    INDEX rows = r.rows();
    std::vector<INDEX> keep;
    // A count beyond the row count keeps everything: top 20 over 10 rows keeps all 10.
    if (n >= 0) {
        keep = allRows(static_cast<INDEX>(std::min<long long>(n, rows)));
    } else {
        // A negative count keeps the last rows: -3 over 10 rows keeps positions 7, 8 and 9.
        INDEX k = static_cast<INDEX>(std::min<long long>(-n, rows));
        for (INDEX i = rows - k; i < rows; ++i) keep.push_back(i);
    }
    for (ConstantSP& c : r.columns) c = gatherPositions(c, keep);
}

void QueryExpr::ownColumns(Table* t, Result& r) {
    for (ConstantSP& c : r.columns)
        for (INDEX i = 0, n = t->columns(); i < n; ++i)
            if (t->getColumn(i).get() == c.get()) {
                c = c->getValue();
                break;
            }
}

ConstantSP QueryExpr::finish(Result& r) const {
    // exec with one column answers that column, or its single value when the result is aggregated;
    // exec with several columns, and select, answer a table.
    if (kind == SqlKind::Exec) {
        if (r.columns.size() == 1) {
            if (r.aggregated) return r.columns[0]->get(0);
            return r.columns[0];
        }
    }
    return asTable(r);
}
}  // namespace qrn::script::sqlplan
