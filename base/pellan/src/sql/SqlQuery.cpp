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
#include "SqlQuery.h"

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
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Expression.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "StreamTable.h"
#include "Table.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::script {

namespace {

using builtin::gatherPositions;
using builtin::groupNumbers;
using builtin::positionVector;
using builtin::sortedPositions;

// from[at[i]] for every i: random reads, so spread over the pool for long inputs
std::vector<INDEX> composePositions(const std::vector<INDEX>& from, const std::vector<INDEX>& at) {
    std::vector<INDEX> out(at.size());
    parallel::overRanges(at.size(), [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out[i] = from[at[i]];
        return false;
    });
    return out;
}

// ---------------------------------------------------------------- row contexts

// The rows of a table that query sub-expressions see; null rows: all of them.
struct RowContext {
    Table* table;
    const std::vector<INDEX>* rows;
    std::unordered_map<std::string, ConstantSP> cache;

    INDEX size() const { return rows ? static_cast<INDEX>(rows->size()) : table->rows(); }

    // The column restricted to the rows; null when the table has no such column.
    ConstantSP column(const std::string& name) {
        auto it = cache.find(name);
        if (it != cache.end()) return it->second;
        int c = table->getColumnIndex(name);
        if (c < 0) return ConstantSP();
        ConstantSP col = table->getColumn(c);
        if (rows) col = gatherPositions(col, *rows);
        cache.emplace(name, col);
        return col;
    }
};

thread_local std::vector<RowContext*> contexts;

class ContextGuard {
public:
    explicit ContextGuard(RowContext& c) { contexts.push_back(&c); }
    ~ContextGuard() { contexts.pop_back(); }
};

ConstantSP evalIn(const Expr& e, Frame& f, Table* t, const std::vector<INDEX>* rows) {
    RowContext ctx{t, rows, {}};
    ContextGuard g(ctx);
    return e.eval(f);
}

class ColumnRefExpr : public Expr {
public:
    ColumnRefExpr(std::string name, ExprPtr fallback) : name_(std::move(name)), fallback_(std::move(fallback)) {}
    ConstantSP eval(Frame& f) const override {
        for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
            ConstantSP col = (*it)->column(name_);
            if (!col.isNull()) return col;
        }
        return fallback_->eval(f);
    }

private:
    std::string name_;
    ExprPtr fallback_;
};

// count(*): the number of rows in view.
class RowCountExpr : public Expr {
public:
    ConstantSP eval(Frame&) const override {
        return new Long(contexts.empty() ? 0 : contexts.back()->size());
    }
};

class RowsInViewExpr : public Expr {
public:
    ConstantSP eval(Frame&) const override {
        return Util::createIndexVector(0, contexts.empty() ? 0 : contexts.back()->size());
    }
};


// ---------------------------------------------------------------- compiled query

// The aggregate name the grouped kernel gives count(*).
constexpr const char* kCountRows = "count(*)";

struct SelectItem {
    ExprPtr expr;     // null for *
    std::string name;
    bool star = false;
    bool plainColumn = false;      // a bare name
    bool aliased = false;          // `as name` given: the name reaches having
    // fn(column) for an aggregate the grouped kernel computes directly
    std::string aggregate;
    std::string aggregateColumn;
    std::string aggregateWeight;  // the second column of wavg and wsum
    // fn(columns and literals) of a function with a grouped form: context by
    // runs it over all groups in one call. Per argument a name (a column, or
    // else the local in groupedLiterals) or, name empty, a literal.
    builtin::FunctionInfo overGroups{nullptr, nullptr, 0, 0, builtin::Kind::Scalar};
    std::vector<std::string> groupedColumns;
    std::vector<ExprPtr> groupedLiterals;
};

struct OrderItem {
    ExprPtr expr;
    bool desc = false;
    std::string selected;      // the result column of the same expression, if any
    bool perGroup = false;     // a call after group by: evaluated over each group's rows
};

[[noreturn]] void queryError(const std::string& message) { throw RuntimeException(message); }

std::vector<INDEX> allRows(INDEX n) {
    std::vector<INDEX> r(n);
    std::iota(r.begin(), r.end(), 0);
    return r;
}

// A scalar repeated n times, or the vector itself when it has n elements.
ConstantSP stretch(const ConstantSP& v, INDEX n, const std::string& name) {
    if (v->isScalar()) {
        DATA_TYPE t = v->getType() == DT_VOID ? DT_DOUBLE : v->getType();
        VectorSP out = Util::createVector(t, n, n, true, v->getExtraParam());
        if (out.isNull()) queryError("The column " + name + " has no vector type");
        if (n) out->fill(0, static_cast<int>(n), v);
        return out;
    }
    if (!v->isVector() || v->size() != n)
        queryError("The column " + name + " has " + std::to_string(v->size()) + " rows but the result has " +
                   std::to_string(n));
    return v;
}

// A new vector of the elements of the parts, in order.
ConstantSP concatenate(const std::vector<ConstantSP>& parts, const std::string& name) {
    DATA_TYPE t = DT_VOID;
    int extra = 0;
    INDEX total = 0;
    for (const ConstantSP& p : parts) {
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

bool isTrueScalar(const ConstantSP& v) { return !v->isNull() && v->getBool() != 0; }

// A condition of the where clause a table may apply at its source: a bare
// column compared with values that do not depend on the rows.
struct PushedCondition {
    std::string column;
    ScanCondition::Kind kind;
    ExprPtr value, high;
};

class QueryExpr : public Expr {
public:
    std::vector<PushedCondition> pushed;
    std::vector<std::string> usedColumns;
    bool allColumns = false;

    SqlKind kind = SqlKind::Select;
    SqlGroup group = SqlGroup::None;
    ExprPtr from;
    std::vector<SelectItem> select;
    std::vector<ExprPtr> where;
    std::vector<ExprPtr> groupBy;
    std::vector<std::string> groupNames;
    std::vector<bool> groupPlain;    // the key is a bare column name
    std::vector<OrderItem> csort;
    ExprPtr having;
    // having over the grouped kernel's values: its aggregates as hidden items
    // (named as havingOverGroups reads them), null when it needs each group's rows
    ExprPtr havingOverGroups;
    std::vector<SelectItem> havingItems;
    std::vector<OrderItem> orderBy;
    ExprPtr top, limit;
    bool distinct = false;
    // group by ..., interval(X, duration, fill, ...): the duration and fill of the last key
    ExprPtr intervalWidth, intervalFill;

    ConstantSP eval(Frame& f) const override {
        ConstantSP source = from->eval(f);
        if (source.isNull() || !source->isTable()) queryError("A query needs a table after 'from'");
        Table* t = static_cast<Table*>(source.get());
        ObjectPtr<Table> scanned;
        // Another thread may append while the query runs: it reads the rows
        // of one moment, kept alive for it.
        if (kind != SqlKind::Delete && kind != SqlKind::Update) t = wholeAppendsOf(t, scanned);
        // An update or delete reads and writes the table itself: appends of
        // other threads wait until it is done.
        auto* basic = scanned.isNull() ? dynamic_cast<BasicTable*>(t) : nullptr;
        LockGuard<Mutex> writing(basic ? basic->getLock() : nullptr);
        if (t->scansAtSource()) {
            scanned = scanAtSource(f, t);
            if (!scanned.isNull()) t = scanned.get();
        }
        std::vector<INDEX> rows;
        bool filtered = filter(f, t, rows);
        const std::vector<INDEX>* kept = filtered ? &rows : nullptr;
        switch (kind) {
            case SqlKind::Delete: return remove(t, source, kept);
            case SqlKind::Update: return update(f, t, source, kept);
            default: break;
        }
        Result r;
        if (group == SqlGroup::GroupBy) {
            groupedSelect(f, t, kept, r);
            if (intervalFill) fillIntervals(f, r);
        } else if (group == SqlGroup::ContextBy) contextSelect(f, t, kept, r);
        else plainSelect(f, t, kept, r);
        if (distinct) dropRepeatedRows(r);
        order(f, t, r);
        cut(f, r);
        ownColumns(t, r);
        return finish(r);
    }


private:
    ObjectPtr<Table> scanAtSource(Frame& f, Table* t) const {
        std::vector<ScanCondition> conditions;
        for (const PushedCondition& p : pushed) {
            ScanCondition c;
            c.column = p.column;
            c.kind = p.kind;
            c.value = p.value->eval(f);
            if (p.high) c.high = p.high->eval(f);
            conditions.push_back(std::move(c));
        }
        bool whole = allColumns || kind == SqlKind::Update || kind == SqlKind::Delete;
        return t->scanWhere(f.heap, conditions, whole ? nullptr : &usedColumns);
    }

    struct Result {
        std::vector<std::string> names;
        std::vector<ConstantSP> columns;
        std::vector<INDEX> sourceRows;   // the source row of each result row, when there is one
        bool hasSourceRows = false;
        std::vector<std::vector<INDEX>> groupRows;  // group by: the source rows of each result row
        bool aggregated = false;         // exec of aggregates: scalars
        INDEX rows() const { return columns.empty() ? 0 : columns[0]->size(); }
    };

    // Applies the conditions in turn; false when there are none.
    // The positions (or the rows at them) where the mask is true, by chunks on
    // the worker pool: each chunk counts its own, then writes them at its place.
    static std::vector<INDEX> keptPositions(const ConstantSP& mask, INDEX size, const std::vector<INDEX>* rows) {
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
                    bool keep = (p[j] != 0) & (p[j] != BOOL_NULL);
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

    bool filter(Frame& f, Table* t, std::vector<INDEX>& rows) const {
        if (where.empty()) return false;
        // Until a condition drops a row the columns are read whole, not gathered.
        bool all = true;
        INDEX total = t->rows();
        for (const ExprPtr& cond : where) {
            ConstantSP m = evalIn(*cond, f, t, all ? nullptr : &rows);
            INDEX size = all ? total : static_cast<INDEX>(rows.size());
            if (m->isScalar()) {
                if (isTrueScalar(m)) continue;
                rows.clear();
                all = false;
                break;
            }
            if (m->getType() != DT_BOOL || m->size() != size)
                queryError("A where condition must give one boolean per row");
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
            next.shrink_to_fit();
            rows.swap(next);
            all = false;
        }
        if (all) rows = allRows(total);
        return true;
    }

    ConstantSP remove(Table* t, const ConstantSP& source, const std::vector<INDEX>* kept) const {
        std::string err;
        bool ok = kept ? t->remove(positionVector(*kept), err) : t->remove(ConstantSP(), err);
        if (!ok) queryError(err.empty() ? "The table refused the delete" : err);
        return source;
    }

    ConstantSP update(Frame& f, Table* t, const ConstantSP& source, const std::vector<INDEX>* kept) const {
        std::vector<INDEX> all;
        if (!kept) all = allRows(t->rows()), kept = &all;
        INDEX n = static_cast<INDEX>(kept->size());
        std::vector<ConstantSP> values;
        std::vector<std::string> names;
        for (const SelectItem& item : select) {
            ConstantSP v;
            if (group == SqlGroup::ContextBy) v = perGroupColumn(f, t, *kept, item);
            else v = stretch(evalIn(*item.expr, f, t, kept), n, item.name);
            if (!t->contain(item.name)) addColumn(t, item.name, v);
            values.push_back(v);
            names.push_back(item.name);
        }
        if (n == 0) return source;
        std::string err;
        if (!t->update(values, positionVector(*kept), names, err))
            queryError(err.empty() ? "The table refused the update" : err);
        return source;
    }

    static void addColumn(Table* t, const std::string& name, const ConstantSP& like) {
        std::vector<ConstantSP> col{Util::createNullVector(like->getType(), t->rows(), like->getExtraParam())};
        if (col[0].isNull() || !t->join(col)) queryError("The table cannot add the column " + name);
        t->setColumnName(t->columns() - 1, name);
    }

    // A context-by value of the update: each group's expression over its rows
    // (through the function's grouped form when it has one).
    ConstantSP perGroupColumn(Frame& f, Table* t, const std::vector<INDEX>& kept, const SelectItem& item) const {
        const std::string& name = item.name;
        Grouping grouping = groupRows(f, t, &kept, false);
        std::vector<INDEX> laid, offsets;
        layGroups(grouping, &kept, laid, offsets);
        INDEX n = static_cast<INDEX>(kept.size());
        ConstantSP joined;
        if (grouping.count > 0)
            joined = groupedValue(f, t, item, builtin::GroupRows{laid, offsets, &grouping.id, &kept});
        if (joined.isNull()) {
            std::vector<ConstantSP> parts;
            for (INDEX gi = 0; gi < grouping.count; ++gi) {
                std::vector<INDEX> g(laid.begin() + offsets[gi], laid.begin() + offsets[gi + 1]);
                parts.push_back(stretch(evalIn(*item.expr, f, t, &g), static_cast<INDEX>(g.size()), name));
            }
            joined = concatenate(parts, name);
        }
        // each kept row's place among the groups laid out, in the order layGroups gave them
        std::vector<INDEX> back(n);
        std::vector<INDEX> next(offsets.begin(), offsets.end() - 1);
        for (INDEX i = 0; i < n; ++i) back[i] = next[grouping.id[i]]++;
        return gatherPositions(joined, back);
    }

    // The select list over one set of rows: names and values (scalars or vectors).
    // keys: the group's value of each plain key column, taken instead of
    // reading that column's rows (they all hold the value).
    // deferPlain: a bare column of the table (and each column of *) gives a
    // null value, for the caller to gather once over all result rows.
    // skip: by position in the list, the values had already (not evaluated,
    // given as null).
    void evaluateSelect(Frame& f, Table* t, const std::vector<INDEX>* rows, std::vector<std::string>& names,
                        std::vector<ConstantSP>& values, const std::vector<ConstantSP>* keys = nullptr,
                        bool deferPlain = false, const std::vector<ConstantSP>* skip = nullptr) const {
        RowContext ctx{t, rows, {}};
        ContextGuard g(ctx);
        for (const SelectItem& item : select) {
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
                if (it != groupNames.end() && groupPlain[k] && !(*keys)[k].isNull() &&
                    !(deferPlain && column >= 0 && t->getColumnType(column) == DT_SYMBOL)) {
                    names.push_back(item.name);
                    values.push_back((*keys)[k]);
                    continue;
                }
            }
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

    void plainSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
        evaluateSelect(f, t, kept, r.names, r.columns);
        bool allScalar = std::all_of(r.columns.begin(), r.columns.end(), [](const ConstantSP& v) { return v->isScalar(); });
        INDEX n = allScalar ? 1 : (kept ? static_cast<INDEX>(kept->size()) : t->rows());
        r.aggregated = allScalar;
        for (size_t i = 0; i < r.columns.size(); ++i) r.columns[i] = stretch(r.columns[i], n, r.names[i]);
        if (!allScalar) {
            r.sourceRows = kept ? *kept : allRows(t->rows());
            r.hasSourceRows = true;
        }
    }

    // Group number of every kept row (numbers in output order: by key when
    // `sorted`, else by first appearance) and each group's key values.
    struct Grouping {
        std::vector<INDEX> id;
        INDEX count = 0;
        std::vector<ConstantSP> keyValues;
    };

    // With `order`, sorted numbers are not written into id: id keeps the
    // numbers by first appearance and order[j] is the one of sorted group j.
    Grouping groupRows(Frame& f, Table* t, const std::vector<INDEX>* kept, bool sorted,
                       std::vector<INDEX>* order = nullptr) const {
        INDEX n = kept ? static_cast<INDEX>(kept->size()) : t->rows();
        return numberGroups(groupKeys(f, t, kept), n, sorted, order);
    }

    std::vector<ConstantSP> groupKeys(Frame& f, Table* t, const std::vector<INDEX>* kept) const {
        INDEX n = kept ? static_cast<INDEX>(kept->size()) : t->rows();
        std::vector<ConstantSP> keys;
        for (size_t k = 0; k < groupBy.size(); ++k)
            keys.push_back(stretch(evalIn(*groupBy[k], f, t, kept), n, groupNames[k]));
        return keys;
    }

    static Grouping numberGroups(const std::vector<ConstantSP>& keys, INDEX n, bool sorted, std::vector<INDEX>* order) {
        Grouping g;
        std::vector<INDEX> first;
        if (keys.empty()) {
            g.id.assign(n, 0);
            first.assign(n ? 1 : 0, 0);
        } else {
            groupNumbers(keys[0], g.id, first);
            for (size_t k = 1; k < keys.size(); ++k) {
                std::vector<INDEX> part, partFirst;
                INDEX m = groupNumbers(keys[k], part, partFirst);
                std::unordered_map<long long, INDEX> combined;
                first.clear();
                for (INDEX i = 0; i < n; ++i) {
                    auto it = combined.try_emplace(static_cast<long long>(g.id[i]) * m + part[i],
                                                   static_cast<INDEX>(first.size()));
                    if (it.second) first.push_back(i);
                    g.id[i] = it.first->second;
                }
            }
        }
        g.count = static_cast<INDEX>(first.size());
        std::vector<INDEX> groupOrder(g.count);
        std::iota(groupOrder.begin(), groupOrder.end(), 0);
        if (sorted && g.count > 1) {
            // stable passes from the last key to the first
            for (size_t k = keys.size(); k-- > 0;) {
                std::vector<INDEX> at(g.count);
                for (INDEX j = 0; j < g.count; ++j) at[j] = first[groupOrder[j]];
                std::vector<INDEX> p = sortedPositions(gatherPositions(keys[k], at), true);
                std::vector<INDEX> next(g.count);
                for (INDEX j = 0; j < g.count; ++j) next[j] = groupOrder[p[j]];
                groupOrder.swap(next);
            }
            if (!order) {
                std::vector<INDEX> rank(g.count);
                for (INDEX j = 0; j < g.count; ++j) rank[groupOrder[j]] = j;
                renumber(g.id.data(), static_cast<INDEX>(g.id.size()), rank.data());
            }
        }
        if (order) *order = groupOrder;
        std::vector<INDEX> at(g.count);
        for (INDEX j = 0; j < g.count; ++j) at[j] = first[groupOrder[j]];
        for (const ConstantSP& key : keys) g.keyValues.push_back(gatherPositions(key, at));
        return g;
    }

    // The rows of every group laid end to end, each group's ascending:
    // group j is laid[offsets[j] .. offsets[j + 1]).
    static void layGroups(const Grouping& g, const std::vector<INDEX>* kept, std::vector<INDEX>& laid,
                          std::vector<INDEX>& offsets) {
        offsets.assign(g.count + 1, 0);
        INDEX n = static_cast<INDEX>(g.id.size());
        const INDEX* __restrict id = g.id.data();
        if (parallel::worthSpreading(static_cast<size_t>(n)) && g.count <= (1 << 16)) {
            // chunks of rows on the pool, each writing from where the chunks before it end in every group
            size_t parts = std::min<size_t>(static_cast<size_t>(parallel::workers()) * 2,
                                            static_cast<size_t>(n) / parallel::chunkRows());
            parallel::Chunks chunks(static_cast<size_t>(n), (static_cast<size_t>(n) + parts - 1) / parts);
            std::vector<std::vector<INDEX>> cursors(chunks.count);
            parallel::forEach(chunks.count, [&](size_t c) {
                cursors[c].assign(g.count, 0);
                INDEX* k = cursors[c].data();
                for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i) ++k[id[i]];
            });
            for (INDEX j = 0, at = 0; j < g.count; ++j) {
                offsets[j] = at;
                for (size_t c = 0; c < chunks.count; ++c) {
                    INDEX k = cursors[c][j];
                    cursors[c][j] = at;
                    at += k;
                }
                offsets[j + 1] = at;
            }
            laid.resize(n);
            INDEX* to = laid.data();
            const INDEX* from = kept ? kept->data() : nullptr;
            parallel::forEach(chunks.count, [&](size_t c) {
                INDEX* next = cursors[c].data();
                for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i)
                    to[next[id[i]]++] = from ? from[i] : static_cast<INDEX>(i);
            });
            return;
        }
        INDEX* __restrict count = offsets.data() + 1;
        for (INDEX i = 0; i < n; ++i) ++count[id[i]];
        for (INDEX j = 0; j < g.count; ++j) offsets[j + 1] += offsets[j];
        std::vector<INDEX> cursor(offsets.begin(), offsets.end() - 1);
        INDEX* __restrict next = cursor.data();
        laid.resize(n);
        INDEX* __restrict to = laid.data();
        if (kept) {
            const INDEX* __restrict from = kept->data();
            for (INDEX i = 0; i < n; ++i) to[next[id[i]]++] = from[i];
        } else {
            for (INDEX i = 0; i < n; ++i) to[next[id[i]]++] = i;
        }
    }

    // Source rows of every group.
    std::vector<std::vector<INDEX>> makeGroups(Frame& f, Table* t, const std::vector<INDEX>* kept, bool sorted,
                                               std::vector<ConstantSP>* keyValues = nullptr) const {
        Grouping g = groupRows(f, t, kept, sorted);
        std::vector<INDEX> sizes(g.count, 0);
        for (INDEX x : g.id) ++sizes[x];
        std::vector<std::vector<INDEX>> groups(g.count);
        for (INDEX j = 0; j < g.count; ++j) groups[j].reserve(sizes[j]);
        for (INDEX i = 0; i < static_cast<INDEX>(g.id.size()); ++i) groups[g.id[i]].push_back(kept ? (*kept)[i] : i);
        if (keyValues) *keyValues = std::move(g.keyValues);
        return groups;
    }

    // having over the group's rows; the select list's aliases name their values.
    bool groupKept(Frame& f, Table* t, const std::vector<INDEX>& g, const std::vector<std::string>& names,
                   const std::vector<ConstantSP>& values) const {
        if (!having) return true;
        RowContext ctx{t, &g, {}};
        for (const SelectItem& item : select) {
            if (!item.aliased) continue;
            auto it = std::find(names.begin(), names.end(), item.name);
            if (it != names.end()) ctx.cache[item.name] = values[it - names.begin()];
        }
        ContextGuard guard(ctx);
        ConstantSP v = having->eval(f);
        if (!v->isScalar() && v->size() == 1) v = v->get(0);
        return isTrueScalar(v);
    }

    bool isKeyName(const std::string& name) const {
        return std::find(groupNames.begin(), groupNames.end(), name) != groupNames.end();
    }

    // Whether every item is a key or an aggregate the grouped kernel covers.
    bool kernelCovers(Table* t) const {
        if ((having && !havingOverGroups) || select.empty() || distinct) return false;
        for (const OrderItem& o : orderBy)
            if (o.perGroup) return false;
        auto covered = [&](const SelectItem& item) {
            if (item.star) return false;
            if (item.plainColumn && isKeyName(item.name)) return true;
            if (item.aggregate.empty()) return false;
            if (item.aggregate == kCountRows) return true;
            int c = t->getColumnIndex(item.aggregateColumn);
            if (c < 0) return false;
            // first and last take a row of the column, whatever its type
            if (item.aggregate == "first" || item.aggregate == "last") return true;
            auto numeric = [&](int col) {
                DATA_CATEGORY cat = Util::getCategory(t->getColumnType(col));
                return cat == INTEGRAL || cat == FLOATING;
            };
            if (!item.aggregateWeight.empty()) {
                int w = t->getColumnIndex(item.aggregateWeight);
                if (w < 0 || !numeric(w)) return false;
            }
            return numeric(c);
        };
        return std::all_of(select.begin(), select.end(), covered) &&
               std::all_of(havingItems.begin(), havingItems.end(), covered);
    }

    // Where the group-by kernel folds rows: row i into slot id[i] of slots;
    // result group j is slot order[j].
    struct Slots {
        Grouping numbered;
        const INDEX* id = nullptr;
        INDEX rows = 0, slots = 0;
        std::vector<INDEX> order;
        std::vector<long long> sizes;  // rows per slot, when known
        std::vector<INDEX> firstRow, lastRow;  // of each slot, when known
        std::vector<ConstantSP> keyValues;
        ConstantSP codesOf;  // keeps the codes id points at
    };

    Slots kernelSlots(Frame& f, Table* t, const std::vector<INDEX>* kept) const {
        Slots s;
        s.rows = kept ? static_cast<INDEX>(kept->size()) : t->rows();
        std::vector<ConstantSP> keys = groupKeys(f, t, kept);
        std::vector<INDEX> first;
        if (keys.size() == 1 && symbolSlots(keys[0], s.id, s.slots, s.sizes, first)) {
            // symbols fold on their codes: no pass numbers the groups
            s.codesOf = keys[0];
            std::vector<INDEX> present, at;
            for (INDEX c = 0; c < s.slots; ++c)
                if (s.sizes[c] > 0) present.push_back(c), at.push_back(first[c]);
            std::vector<INDEX> p = sortedPositions(gatherPositions(keys[0], at), true);
            std::vector<INDEX> sortedAt(p.size());
            s.order.resize(p.size());
            for (size_t j = 0; j < p.size(); ++j) s.order[j] = present[p[j]], sortedAt[j] = at[p[j]];
            s.keyValues.push_back(gatherPositions(keys[0], sortedAt));
            return s;
        }
        s.numbered = numberGroups(keys, s.rows, true, &s.order);
        s.id = s.numbered.id.data();
        s.slots = s.numbered.count;
        s.keyValues = std::move(s.numbered.keyValues);
        return s;
    }

    // sum / min / max of an integral column per group: sums LONG, min and max the column's type.
    static ConstantSP integralAggregate(const ConstantSP& col, const std::string& fn, const Slots& g) {
        Fold op = fn == "sum" ? Fold::Sum : fn == "min" ? Fold::Min : Fold::Max;
        std::vector<long long> acc;
        std::vector<char> seen;
        foldLongs(col, g.id, col->size(), g.slots, op, acc, seen);
        INDEX count = static_cast<INDEX>(g.order.size());
        std::vector<long long> out(count);
        for (INDEX j = 0; j < count; ++j) out[j] = seen[g.order[j]] ? acc[g.order[j]] : LONG_NULL;
        VectorSP v = Util::createVector(DT_LONG, count);
        if (count) v->setLong(0, static_cast<int>(count), out.data());
        if (op != Fold::Sum && col->getType() != DT_LONG) return OperatorImp::cast(v, new Int(col->getType()));
        return v;
    }

    // sum / avg / count / min / max / first / last of columns per group, each a pass over
    // chunks of rows on the worker pool (sum, avg and count of one column share theirs).
    // having, when it reads the kernel's values only: the groups it keeps are
    // those a per-group test keeps. False when it gives no value per group.
    bool groupedKernel(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
        Slots g = kernelSlots(f, t, kept);
        INDEX count = static_cast<INDEX>(g.order.size());
        for (size_t k = 0; k < groupNames.size(); ++k) {
            r.names.push_back(groupNames[k]);
            r.columns.push_back(g.keyValues[k]);
        }
        kernelItems(t, kept, g, select, r);
        if (!havingOverGroups) return true;
        Result hidden;
        kernelItems(t, kept, g, havingItems, hidden);
        RowContext values{t, nullptr, {}};
        for (size_t c = 0; c < hidden.names.size(); ++c) values.cache[hidden.names[c]] = hidden.columns[c];
        for (size_t c = 0; c < r.names.size(); ++c) {
            auto item = std::find_if(select.begin(), select.end(),
                                     [&](const SelectItem& i) { return i.aliased && i.name == r.names[c]; });
            if (item != select.end()) values.cache[r.names[c]] = r.columns[c];
        }
        ConstantSP keep;
        {
            ContextGuard guard(values);
            keep = havingOverGroups->eval(f);
        }
        std::vector<INDEX> at;
        if (keep->isScalar()) {
            if (isTrueScalar(keep)) return true;
        } else if (keep->isVector() && keep->size() == count && keep->getCategory() == LOGICAL) {
            for (INDEX j = 0; j < count; ++j)
                if (!keep->isNull(j) && keep->getBool(j)) at.push_back(j);
            if (static_cast<INDEX>(at.size()) == count) return true;
        } else {
            r = Result();
            return false;
        }
        for (ConstantSP& column : r.columns) column = gatherPositions(column, at);
        return true;
    }

    void kernelItems(Table* t, const std::vector<INDEX>* kept, Slots& g, const std::vector<SelectItem>& items,
                     Result& r) const {
        INDEX count = static_cast<INDEX>(g.order.size());
        RowContext ctx{t, kept, {}};
        struct Folded {
            std::vector<double> acc;
            std::vector<long long> cnt;
        };
        std::unordered_map<std::string, Folded> sums, deviations;
        for (const SelectItem& item : items) {
            if (item.plainColumn && isKeyName(item.name)) continue;
            if (item.aggregate == kCountRows) {
                if (g.sizes.empty()) g.sizes = groupSizes(g.id, g.rows, g.slots);
                std::vector<long long> sizes(count);
                for (INDEX j = 0; j < count; ++j) sizes[j] = g.sizes[g.order[j]];
                VectorSP v = Util::createVector(DT_LONG, count);
                if (count) v->setLong(0, static_cast<int>(count), sizes.data());
                r.names.push_back(item.name);
                r.columns.push_back(v);
                continue;
            }
            if (item.aggregate == "first" || item.aggregate == "last") {
                if (g.firstRow.empty()) groupEnds(g.id, g.rows, g.slots, g.firstRow, g.lastRow);
                const std::vector<INDEX>& end = item.aggregate == "first" ? g.firstRow : g.lastRow;
                std::vector<INDEX> at(count);
                for (INDEX j = 0; j < count; ++j) {
                    INDEX row = end[g.order[j]];
                    at[j] = kept ? (*kept)[row] : row;
                }
                r.names.push_back(item.name);
                r.columns.push_back(gatherPositions(t->getColumn(t->getColumnIndex(item.aggregateColumn)), at));
                continue;
            }
            ConstantSP col = ctx.column(item.aggregateColumn);
            const std::string& name = item.aggregate;
            if (!item.aggregateWeight.empty()) {
                // sums of x * w and of w over the rows where both are present
                builtin::Doubles x(col, name.c_str()), w(ctx.column(item.aggregateWeight), name.c_str());
                Folded products, weights;
                foldWeighted(x.data(), w.data(), g.id, x.size(), g.slots, products.acc, weights.acc, products.cnt);
                double* out;
                VectorSP v = builtin::newDoubles(count, out);
                for (INDEX j = 0; j < count; ++j) {
                    INDEX slot = g.order[j];
                    double sw = weights.acc[slot];
                    bool none = products.cnt[slot] == 0 || (name == "wavg" && sw == 0);
                    out[j] = none ? DOUBLE_NULL : name == "wavg" ? products.acc[slot] / sw : products.acc[slot];
                }
                builtin::markDoubleNulls(v, out, count);
                r.names.push_back(item.name);
                r.columns.push_back(v);
                continue;
            }
            if (isSpreadAggregate(name)) {
                // two passes as the aggregate makes them: the groups' means, then their squared deviations
                builtin::Doubles x(col, name.c_str());
                Folded& sum = sums[item.aggregateColumn];
                if (sum.acc.empty() && g.slots > 0)
                    foldDoubles(x.data(), g.id, x.size(), g.slots, Fold::Sum, sum.acc, sum.cnt);
                Folded& m2 = deviations[item.aggregateColumn];
                if (m2.acc.empty() && g.slots > 0) {
                    std::vector<double> mean(g.slots);
                    for (INDEX k = 0; k < g.slots; ++k) mean[k] = sum.cnt[k] ? sum.acc[k] / sum.cnt[k] : 0;
                    foldSquaredDeviations(x.data(), g.id, x.size(), g.slots, mean, m2.acc, m2.cnt);
                }
                bool sample = name == "var" || name == "std", root = name == "std" || name == "stdp";
                double* out;
                VectorSP v = builtin::newDoubles(count, out);
                for (INDEX j = 0; j < count; ++j) {
                    INDEX slot = g.order[j];
                    long long n = sum.cnt[slot];
                    if (n < (sample ? 2 : 1)) {
                        out[j] = DOUBLE_NULL;
                        continue;
                    }
                    double var = m2.acc[slot] / static_cast<double>(sample ? n - 1 : n);
                    out[j] = root ? std::sqrt(var) : var;
                }
                builtin::markDoubleNulls(v, out, count);
                r.names.push_back(item.name);
                r.columns.push_back(v);
                continue;
            }
            if (Util::getCategory(col->getType()) == INTEGRAL && item.aggregate != "avg" &&
                item.aggregate != "count") {
                // exact in 64 bits: a double holds integers up to 2^53 only
                r.names.push_back(item.name);
                r.columns.push_back(integralAggregate(col, item.aggregate, g));
                continue;
            }
            const std::string& fn = item.aggregate;
            bool isMin = fn == "min", isMax = fn == "max";
            Folded own;
            Folded* folded = isMin || isMax ? &own : &sums[item.aggregateColumn];
            if (folded->acc.empty() && g.slots > 0) {
                builtin::Doubles x(col, item.aggregate.c_str());
                foldDoubles(x.data(), g.id, x.size(), g.slots, isMin ? Fold::Min : isMax ? Fold::Max : Fold::Sum,
                            folded->acc, folded->cnt);
            }
            double* out;
            VectorSP v = builtin::newDoubles(count, out);
            for (INDEX j = 0; j < count; ++j) {
                INDEX slot = g.order[j];
                long long cnt = folded->cnt[slot];
                if (fn == "count") out[j] = static_cast<double>(cnt);
                else if (cnt == 0) out[j] = DOUBLE_NULL;
                else out[j] = fn == "avg" ? folded->acc[slot] / cnt : folded->acc[slot];
            }
            builtin::markDoubleNulls(v, out, count);
            ConstantSP result = v;
            // the types the aggregates give on their own
            DATA_TYPE type = col->getType();
            bool integral = Util::getCategory(type) == INTEGRAL;
            if (fn == "count" || (fn == "sum" && integral)) result = OperatorImp::cast(result, new Int(DT_LONG));
            else if ((isMin || isMax) && type != DT_DOUBLE) result = OperatorImp::cast(result, new Int(type));
            r.names.push_back(item.name);
            r.columns.push_back(result);
        }
    }

    void groupedSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
        if (kernelCovers(t) && groupedKernel(f, t, kept, r)) return;
        std::vector<ConstantSP> keyValues;
        std::vector<std::vector<INDEX>> groups = makeGroups(f, t, kept, true, &keyValues);
        std::vector<INDEX> keep;
        std::vector<std::vector<ConstantSP>> perColumn;
        std::vector<std::string> names;
        for (size_t g = 0; g < groups.size(); ++g) {
            std::vector<std::string> n;
            std::vector<ConstantSP> v;
            evaluateSelect(f, t, &groups[g], n, v);
            if (!groupKept(f, t, groups[g], n, v)) continue;
            keep.push_back(static_cast<INDEX>(g));
            if (perColumn.empty()) perColumn.resize(v.size()), names = n;
            for (size_t c = 0; c < v.size(); ++c) {
                ConstantSP x = v[c];
                bool isKey = std::find(groupNames.begin(), groupNames.end(), n[c]) != groupNames.end();
                if (!x->isScalar()) {
                    if (x->size() != 1 && !(isKey && x->size() > 0))
                        queryError("The column " + n[c] + " must give one value per group");
                    x = x->get(0);
                }
                perColumn[c].push_back(x);
            }
        }
        if (groups.empty() || keep.empty()) {
            // no group: typed empty columns from the select list over no rows
            std::vector<INDEX> none;
            std::vector<ConstantSP> v;
            evaluateSelect(f, t, &none, names, v);
            perColumn.assign(v.size(), {});
            for (size_t c = 0; c < v.size(); ++c) perColumn[c].clear();
            for (size_t k = 0; k < groupNames.size(); ++k) {
                ConstantSP key = evalIn(*groupBy[k], f, t, &none);
                r.names.push_back(groupNames[k]);
                r.columns.push_back(Util::createVector(key->getType(), 0, 0, true, key->getExtraParam()));
            }
            for (size_t c = 0; c < v.size(); ++c) {
                if (std::find(groupNames.begin(), groupNames.end(), names[c]) != groupNames.end()) continue;
                DATA_TYPE ty = v[c]->getType() == DT_VOID ? DT_DOUBLE : v[c]->getType();
                r.names.push_back(names[c]);
                r.columns.push_back(Util::createVector(ty, 0, 0, true, v[c]->getExtraParam()));
            }
            return;
        }
        for (size_t k = 0; k < groupNames.size(); ++k) {
            r.names.push_back(groupNames[k]);
            r.columns.push_back(gatherPositions(keyValues[k], keep));
        }
        for (size_t c = 0; c < perColumn.size(); ++c) {
            if (std::find(groupNames.begin(), groupNames.end(), names[c]) != groupNames.end()) continue;
            r.names.push_back(names[c]);
            r.columns.push_back(concatenate(perColumn[c], names[c]));
        }
        if (std::any_of(orderBy.begin(), orderBy.end(), [](const OrderItem& o) { return o.perGroup; }))
            for (INDEX g : keep) r.groupRows.push_back(std::move(groups[g]));
    }

    // The buckets of the last key (an interval) that hold no rows, between the first and the last
    // bucket of each group of the other keys, as rows whose other columns the fill gives: the row
    // before ("prev"), the row after ("post"), a straight line between them ("linear"), nulls
    // ("null") or a value.
    void fillIntervals(Frame& f, Result& r) const {
        size_t k = groupNames.size() - 1;
        if (r.aggregated || r.columns.size() <= k || r.names[k] != groupNames[k] || !r.groupRows.empty()) return;
        ConstantSP fill = intervalFill->eval(f);
        std::string method = fill->isScalar() && fill->getCategory() == LITERAL ? fill->getString() : "";
        if (method == "none" || r.rows() < 2) return;
        const ConstantSP key = r.columns[k];
        long long width = builtin::timeWidth(key, intervalWidth->eval(f), "interval", "duration");
        std::vector<long long> raw(r.rows());
        key->getLong(0, static_cast<int>(raw.size()), raw.data());
        // each output row: its source row, or -1 with the rows around it and its label
        struct Row { INDEX src, before, after; long long label; };
        std::vector<Row> plan;
        auto sameGroup = [&](INDEX a, INDEX b) {
            for (size_t j = 0; j < k; ++j)
                if (r.columns[j]->get(a)->getString() != r.columns[j]->get(b)->getString()) return false;
            return true;
        };
        INDEX n = r.rows();
        for (INDEX i = 0; i < n; ++i) {
            plan.push_back({i, i, i, raw[i]});
            if (i + 1 >= n || raw[i] == LONG_NULL || raw[i + 1] == LONG_NULL || !sameGroup(i, i + 1)) continue;
            if ((raw[i + 1] - raw[i]) / width > 10'000'000) queryError("interval: too many empty buckets to fill");
            for (long long x = raw[i] + width; x < raw[i + 1]; x += width) plan.push_back({-1, i, i + 1, x});
        }
        if (static_cast<INDEX>(plan.size()) == n) return;
        INDEX m = static_cast<INDEX>(plan.size());
        std::vector<INDEX> src(m), before(m), after(m);
        std::vector<long long> labels(m);
        for (INDEX i = 0; i < m; ++i) {
            src[i] = plan[i].src;
            before[i] = plan[i].src >= 0 ? plan[i].src : plan[i].before;
            after[i] = plan[i].src >= 0 ? plan[i].src : plan[i].after;
            labels[i] = plan[i].label;
        }
        for (size_t j = 0; j < r.columns.size(); ++j) {
            ConstantSP& col = r.columns[j];
            if (j == k) {
                VectorSP v = Util::createVector(col->getType(), m, m, true, col->getExtraParam());
                v->setLong(0, static_cast<int>(m), labels.data());
                v->setNullFlag(std::find(labels.begin(), labels.end(), LONG_NULL) != labels.end());
                col = v;
            } else if (j < k || method == "prev") {
                col = gatherPositions(col, before);
            } else if (method == "post") {
                col = gatherPositions(col, after);
            } else if (method == "linear" && col->getCategory() == FLOATING) {
                std::vector<double> v(m);
                for (INDEX i = 0; i < m; ++i) {
                    double a = col->getDouble(before[i]), b = col->getDouble(after[i]);
                    if (src[i] >= 0) v[i] = a;
                    else if (col->isNull(before[i]) || col->isNull(after[i])) v[i] = DOUBLE_NULL;
                    else v[i] = a + (b - a) * static_cast<double>(labels[i] - raw[before[i]]) /
                                        static_cast<double>(raw[after[i]] - raw[before[i]]);
                }
                VectorSP out = Util::createVector(DT_DOUBLE, m);
                out->setDouble(0, static_cast<int>(m), v.data());
                out->setNullFlag(true);
                col = col->getType() == DT_DOUBLE ? ConstantSP(out) : OperatorImp::cast(out, new Int(col->getType()));
            } else {
                // "null", "linear" of a column that is not floating, or a value
                std::vector<INDEX> at(m);
                for (INDEX i = 0; i < m; ++i) at[i] = src[i];
                ConstantSP out = gatherPositions(col, at);
                if (!fill->isNull() && method != "null" && method != "linear")
                    for (INDEX i = 0; i < m; ++i)
                        if (src[i] < 0 && !out->set(i, fill))
                            queryError("interval: the fill value does not fit the column " + r.names[j]);
                col = out;
            }
        }
    }

    std::vector<INDEX> sortRows(Frame& f, Table* t, const std::vector<INDEX>& rows,
                                const std::vector<OrderItem>& by) const {
        // stable passes from the last key to the first
        if (by.empty()) return rows;
        std::vector<INDEX> order;
        for (size_t k = by.size(); k-- > 0;) {
            ConstantSP key = stretch(evalIn(*by[k].expr, f, t, &rows), static_cast<INDEX>(rows.size()), "csort");
            // the last key's pass starts from row order: its positions are the order
            if (k + 1 == by.size()) {
                order = sortedPositions(key, !by[k].desc);
                continue;
            }
            order = composePositions(order, sortedPositions(gatherPositions(key, order), !by[k].desc));
        }
        return composePositions(rows, order);
    }

    // The select items that run through their function's grouped form, by
    // position in the evaluated list (a star takes one position per column):
    // each one's value over all groups laid end to end, null for the others.
    // Empty when none applies; an item whose form fails is left to the
    // per-group path, which reports the failure as a single call would.
    std::vector<ConstantSP> overAllGroups(Frame& f, Table* t, const builtin::GroupRows& g) const {
        std::vector<ConstantSP> values;
        bool any = false;
        for (const SelectItem& item : select) {
            if (item.star) {
                values.resize(values.size() + t->columns());
                continue;
            }
            values.push_back(groupedValue(f, t, item, g));
            any |= !values.back().isNull();
        }
        if (!any) values.clear();
        return values;
    }

    static ConstantSP groupedValue(Frame& f, Table* t, const SelectItem& item, const builtin::GroupRows& g) {
        if (!item.overGroups.grouped) return ConstantSP();
        builtin::Args args;
        for (size_t i = 0; i < item.groupedColumns.size(); ++i) {
            if (item.groupedColumns[i].empty()) {
                args.push_back(item.groupedLiterals[i]->eval(f));
                continue;
            }
            int c = t->getColumnIndex(item.groupedColumns[i]);
            // an enclosing query's columns would come before the local
            if (c < 0 && (!item.groupedLiterals[i] || !contexts.empty())) return ConstantSP();
            args.push_back(c >= 0 ? t->getColumn(c) : item.groupedLiterals[i]->eval(f));
        }
        builtin::Call call{f.heap, args, item.overGroups.name};
        try {
            ConstantSP v = item.overGroups.grouped(call, g);
            if (!v.isNull() && (!v->isVector() || v->size() != static_cast<INDEX>(g.rows.size()))) return ConstantSP();
            return v;
        } catch (const std::exception&) {
            return ConstantSP();
        }
    }

    void contextSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
        Grouping grouping = groupRows(f, t, kept, false);
        std::vector<ConstantSP> keyValues = std::move(grouping.keyValues);
        std::vector<INDEX> laid, offsets;
        layGroups(grouping, kept, laid, offsets);
        INDEX groupCount = grouping.count;
        auto groupAt = [&](INDEX gi) {
            return std::vector<INDEX>(laid.begin() + offsets[gi], laid.begin() + offsets[gi + 1]);
        };
        // top and limit cut each group after its rows are evaluated whole
        const ExprPtr& cutBy = top ? top : limit;
        long long perGroup = cutBy ? limitValue(f, cutBy) : 0;
        // Items with a grouped form run once over all groups; having needs
        // each group's values, so it keeps the per-group path.
        std::vector<ConstantSP> whole;
        bool sorted = false;
        // the groups' rows still ascending: columns can be laid out in one pass
        const std::vector<INDEX>* groupOf = &grouping.id;
        if (!having && groupCount > 0 &&
            std::any_of(select.begin(), select.end(), [](const SelectItem& i) { return i.overGroups.grouped; })) {
            if (!csort.empty()) {
                for (INDEX gi = 0; gi < groupCount; ++gi) {
                    std::vector<INDEX> g = sortRows(f, t, groupAt(gi), csort);
                    std::copy(g.begin(), g.end(), laid.begin() + offsets[gi]);
                }
                groupOf = nullptr;
            }
            sorted = true;
            whole = overAllGroups(f, t, builtin::GroupRows{laid, offsets, groupOf, kept});
        }
        // Without items left to evaluate per group, the rows kept are all
        // that is needed: bare columns are laid out once below.
        bool eachGroup = whole.empty();
        for (size_t i = 0, at = 0; !eachGroup && i < select.size(); ++i) {
            const SelectItem& item = select[i];
            if (item.star) {
                at += t->columns();
                continue;
            }
            eachGroup = whole[at++].isNull() && !(item.plainColumn && t->getColumnIndex(item.name) >= 0);
        }
        std::vector<INDEX> keptAt;  // positions in the laid-out groups that the cut keeps
        auto cutGroup = [&](INDEX size, INDEX base, std::vector<INDEX>& keep) {
            keep.clear();
            INDEX k = static_cast<INDEX>(std::min<long long>(perGroup < 0 ? -perGroup : perGroup, size));
            INDEX from = perGroup >= 0 ? 0 : size - k;
            for (INDEX i = from; i < from + k; ++i) keep.push_back(i), keptAt.push_back(base + i);
        };
        std::vector<std::vector<ConstantSP>> perColumn;
        std::vector<std::string> names;
        std::vector<ConstantSP> groupKeys(keyValues.size());
        if (!eachGroup) {
            evaluateNames(t, names);
            perColumn.resize(names.size());
            std::vector<INDEX> keep;
            for (INDEX gi = 0; cutBy && gi < groupCount; ++gi) {
                cutGroup(offsets[gi + 1] - offsets[gi], offsets[gi], keep);
                for (INDEX i : keep) r.sourceRows.push_back(laid[offsets[gi] + i]);
            }
            if (!cutBy) r.sourceRows = std::move(laid);
        }
        for (INDEX gi = 0; eachGroup && gi < groupCount; ++gi) {
            std::vector<INDEX> g = groupAt(gi);
            for (size_t k = 0; k < keyValues.size(); ++k) groupKeys[k] = keyValues[k]->get(gi);
            if (!csort.empty() && !sorted) g = sortRows(f, t, g, csort);
            std::vector<std::string> n;
            std::vector<ConstantSP> v;
            evaluateSelect(f, t, &g, n, v, &groupKeys, true, whole.empty() ? nullptr : &whole);
            if (!groupKept(f, t, g, n, v)) continue;
            if (perColumn.empty()) perColumn.resize(v.size()), names = n;
            INDEX size = static_cast<INDEX>(g.size());
            std::vector<INDEX> keep;
            if (cutBy) cutGroup(size, sorted ? offsets[gi] : 0, keep);
            for (size_t c = 0; c < v.size(); ++c) {
                if (v[c].isNull()) continue;
                ConstantSP col = stretch(v[c], size, n[c]);
                perColumn[c].push_back(cutBy ? gatherPositions(col, keep) : col);
            }
            if (cutBy)
                for (INDEX i : keep) r.sourceRows.push_back(g[i]);
            else
                r.sourceRows.insert(r.sourceRows.end(), g.begin(), g.end());
        }
        r.hasSourceRows = true;
        for (size_t c = 0; c < whole.size(); ++c)
            if (!whole[c].isNull() && c < perColumn.size())
                perColumn[c].assign(1, cutBy ? gatherPositions(whole[c], keptAt) : whole[c]);
        if (perColumn.empty()) {
            std::vector<INDEX> none;
            std::vector<ConstantSP> v;
            evaluateSelect(f, t, &none, names, v);
            for (size_t c = 0; c < v.size(); ++c) {
                DATA_TYPE ty = v[c]->getType() == DT_VOID ? DT_DOUBLE : v[c]->getType();
                r.names.push_back(names[c]);
                r.columns.push_back(Util::createVector(ty, 0, 0, true, v[c]->getExtraParam()));
            }
            return;
        }
        r.names = names;
        // the table's own columns: laid out once over the rows the groups kept
        builtin::GroupRows keptRows{r.sourceRows, offsets, cutBy || eachGroup ? nullptr : groupOf, kept};
        for (size_t c = 0; c < perColumn.size(); ++c) {
            if (c < whole.size() && !whole[c].isNull()) r.columns.push_back(perColumn[c][0]);
            else
                r.columns.push_back(perColumn[c].empty() ? builtin::laidOut(t->getColumn(names[c]), keptRows)
                                                         : concatenate(perColumn[c], names[c]));
        }
    }

    // The names evaluateSelect gives the select list.
    void evaluateNames(Table* t, std::vector<std::string>& names) const {
        for (const SelectItem& item : select) {
            if (item.star)
                for (int c = 0; c < t->columns(); ++c) names.push_back(t->getColumnName(c));
            else
                names.push_back(item.name);
        }
    }

    static long long limitValue(Frame& f, const ExprPtr& e) {
        ConstantSP v = e->eval(f);
        if (!v->isScalar() || (v->getCategory() != INTEGRAL && v->getCategory() != LOGICAL))
            queryError("top and limit take an integer");
        return v->getLong();
    }

    ObjectPtr<Table> asTable(const Result& r) const {
        std::vector<std::string> names = r.names;
        // duplicate names get a suffix so the table can hold them
        for (size_t i = 0; i < names.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (names[j] == names[i]) names[i] += "_" + std::to_string(i);
        ObjectPtr<Table> t = Util::createTable(names, r.columns);
        if (t.isNull()) queryError("The query's columns do not form a table");
        return t;
    }

    // select distinct: the first of each set of equal result rows, in order.
    static void dropRepeatedRows(Result& r) {
        INDEX n = r.rows();
        if (r.aggregated || n < 2 || r.columns.empty()) return;
        std::vector<INDEX> id, first;
        groupNumbers(r.columns[0], id, first);
        for (size_t c = 1; c < r.columns.size(); ++c) {
            std::vector<INDEX> part, partFirst;
            INDEX m = groupNumbers(r.columns[c], part, partFirst);
            std::unordered_map<long long, INDEX> combined;
            first.clear();
            for (INDEX i = 0; i < n; ++i) {
                auto it = combined.try_emplace(static_cast<long long>(id[i]) * m + part[i], static_cast<INDEX>(first.size()));
                if (it.second) first.push_back(i);
                id[i] = it.first->second;
            }
        }
        if (static_cast<INDEX>(first.size()) == n) return;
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

    void order(Frame& f, Table* source, Result& r) const {
        if (orderBy.empty() || r.columns.empty()) return;
        ObjectPtr<Table> result = asTable(r);
        INDEX n = r.rows();
        // result columns first, then the source rows behind each result row
        RowContext src{source, r.hasSourceRows ? &r.sourceRows : nullptr, {}};
        std::vector<INDEX> order;
        for (size_t k = orderBy.size(); k-- > 0;) {
            ConstantSP key;
            const OrderItem& item = orderBy[k];
            auto selected = std::find(r.names.begin(), r.names.end(), item.selected);
            if (!item.selected.empty() && selected != r.names.end()) {
                key = r.columns[selected - r.names.begin()];
            } else if (item.perGroup && r.groupRows.size() == static_cast<size_t>(n)) {
                std::vector<ConstantSP> parts;
                for (const std::vector<INDEX>& g : r.groupRows) {
                    ConstantSP v = evalIn(*item.expr, f, source, &g);
                    if (!v->isScalar() && v->size() == 1) v = v->get(0);
                    if (!v->isScalar()) queryError("order by must give one value per group");
                    parts.push_back(v);
                }
                key = concatenate(parts, "order by");
            } else {
                std::unique_ptr<ContextGuard> outer;
                if (r.hasSourceRows) outer = std::make_unique<ContextGuard>(src);
                RowContext res{result.get(), nullptr, {}};
                ContextGuard inner(res);
                key = stretch(orderBy[k].expr->eval(f), n, "order by");
            }
            if (key->isScalar()) key = stretch(key, n, "order by");
            // the last key's pass starts from row order: its positions are the order
            if (k + 1 == orderBy.size()) {
                order = sortedPositions(key, !orderBy[k].desc);
                continue;
            }
            order = composePositions(order, sortedPositions(gatherPositions(key, order), !orderBy[k].desc));
        }
        for (ConstantSP& c : r.columns) c = gatherPositions(c, order);
        if (!r.groupRows.empty()) {
            std::vector<std::vector<INDEX>> groups(n);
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

    void cut(Frame& f, Result& r) const {
        long long n;
        if (group == SqlGroup::ContextBy) return;  // cut per group
        if (top) n = limitValue(f, top);
        else if (limit) n = limitValue(f, limit);
        else return;
        INDEX rows = r.rows();
        std::vector<INDEX> keep;
        if (n >= 0) {
            keep = allRows(static_cast<INDEX>(std::min<long long>(n, rows)));
        } else {
            INDEX k = static_cast<INDEX>(std::min<long long>(-n, rows));
            for (INDEX i = rows - k; i < rows; ++i) keep.push_back(i);
        }
        for (ConstantSP& c : r.columns) c = gatherPositions(c, keep);
    }

    // A column the query passed through unchanged is the source table's own
    // storage: the result gets a copy, so that writing into the result (or
    // append! on an exec vector) never changes the table.
    static void ownColumns(Table* t, Result& r) {
        for (ConstantSP& c : r.columns)
            for (INDEX i = 0, n = t->columns(); i < n; ++i)
                if (t->getColumn(i).get() == c.get()) {
                    c = c->getValue();
                    break;
                }
    }

    ConstantSP finish(Result& r) const {
        if (kind == SqlKind::Exec) {
            if (r.columns.size() == 1) {
                if (r.aggregated) return r.columns[0]->get(0);
                return r.columns[0];
            }
        }
        return asTable(r);
    }
};

// ---------------------------------------------------------------- naming

std::string nameOf(const Node* n, size_t index) {
    if (n->kind == NodeKind::Var) return n->as<VarExpr>()->name;
    if (n->kind == NodeKind::Call) {
        const CallExpr* c = n->as<CallExpr>();
        if (c->callee->kind == NodeKind::Var) {
            std::string fn = c->callee->as<VarExpr>()->name;
            if (!c->args.empty() && c->args[0]->kind == NodeKind::Var) return fn + "_" + c->args[0]->as<VarExpr>()->name;
            return fn;
        }
    }
    return "col" + std::to_string(index);
}

// fn(column) with fn one of the built-in aggregates the grouped kernel computes.
void kernelAggregate(const Node* n, SelectItem& item, SqlCompileContext& ctx) {
    if (n->kind != NodeKind::Call) return;
    const CallExpr* c = n->as<CallExpr>();
    if (c->callee->kind != NodeKind::Var || c->args.empty() || c->args.size() > 2) return;
    for (const Node* a : c->args)
        if (a->kind != NodeKind::Var) return;
    const std::string& fn = c->callee->as<VarExpr>()->name;
    bool weighted = fn == "wavg" || fn == "wsum";
    if (c->args.size() != (weighted ? 2u : 1u)) return;
    if (!weighted && fn != "sum" && fn != "avg" && fn != "count" && fn != "min" && fn != "max" && fn != "first" &&
        fn != "last" && !isSpreadAggregate(fn))
        return;
    if (!ctx.callsBuiltin(fn)) return;
    item.aggregate = fn;
    item.aggregateColumn = c->args[0]->as<VarExpr>()->name;
    if (weighted) item.aggregateWeight = c->args[1]->as<VarExpr>()->name;
}

// Literals, negated literals and vectors of them: the same value inside the
// query as outside it.
bool literalOnly(const Node* n) {
    switch (n->kind) {
        case NodeKind::Literal: return true;
        case NodeKind::Unary: return n->as<UnaryExpr>()->op == Op::Neg && literalOnly(n->as<UnaryExpr>()->operand);
        case NodeKind::Vector:
            for (const Node* i : n->as<VectorExpr>()->items)
                if (!literalOnly(i)) return false;
            return true;
        default: return false;
    }
}

// fn(names and literals) of a built-in with a grouped form, called with an
// argument count it takes. Whether each name is a column is known only when
// the query runs.
void groupedCall(const Node* n, SelectItem& item, SqlCompileContext& ctx) {
    if (n->kind != NodeKind::Call) return;
    const CallExpr* c = n->as<CallExpr>();
    if (c->callee->kind != NodeKind::Var || c->args.empty() || !c->argNames.empty()) return;
    const std::string& fn = c->callee->as<VarExpr>()->name;
    if (!ctx.callsBuiltin(fn)) return;
    builtin::FunctionInfo row = builtin::groupedRow(fn);
    int count = static_cast<int>(c->args.size());
    if (!row.grouped || count < row.minArgs || count > row.maxArgs) return;
    std::vector<std::string> columns;
    std::vector<ExprPtr> literals;
    for (const Node* a : c->args) {
        if (a->kind == NodeKind::Var) {
            // a local stands for itself unless the table has a column of its name
            const std::string& name = a->as<VarExpr>()->name;
            columns.push_back(name);
            literals.push_back(ctx.isLocal(name) ? ctx.outside(a) : ExprPtr());
        } else if (literalOnly(a)) {
            columns.emplace_back();
            literals.push_back(ctx.outside(a));
        } else {
            return;
        }
    }
    item.overGroups = row;
    item.groupedColumns = std::move(columns);
    item.groupedLiterals = std::move(literals);
}

bool isCountStar(const Node* n) {
    if (n->kind != NodeKind::Call) return false;
    const CallExpr* c = n->as<CallExpr>();
    return c->args.size() == 1 && c->args[0]->kind == NodeKind::Star && c->callee->kind == NodeKind::Var &&
           c->callee->as<VarExpr>()->name == "count";
}

// A node whose value does not depend on the rows: literals, vectors of
// them, and parameters or locals of the running function.
bool rowFree(const Node* n, SqlCompileContext& c) {
    switch (n->kind) {
        case NodeKind::Literal: return true;
        case NodeKind::Var: return c.isLocal(n->as<VarExpr>()->name);
        case NodeKind::Unary: return n->as<UnaryExpr>()->op == Op::Neg && rowFree(n->as<UnaryExpr>()->operand, c);
        case NodeKind::Vector:
            for (const Node* i : n->as<VectorExpr>()->items)
                if (!rowFree(i, c)) return false;
            return true;
        default: return false;
    }
}

void pushCondition(const Node* w, QueryExpr& e, SqlCompileContext& c) {
    if (w->kind != NodeKind::Binary) return;
    const BinaryExpr* b = w->as<BinaryExpr>();
    if (b->left->kind != NodeKind::Var || c.isLocal(b->left->as<VarExpr>()->name)) return;
    PushedCondition p;
    p.column = b->left->as<VarExpr>()->name;
    switch (b->op) {
        case Op::Eq: p.kind = ScanCondition::EQ; break;
        case Op::Lt: p.kind = ScanCondition::LT; break;
        case Op::Le: p.kind = ScanCondition::LE; break;
        case Op::Gt: p.kind = ScanCondition::GT; break;
        case Op::Ge: p.kind = ScanCondition::GE; break;
        case Op::In: p.kind = ScanCondition::IN; break;
        case Op::Between: p.kind = ScanCondition::BETWEEN; break;
        default: return;
    }
    if (p.kind == ScanCondition::BETWEEN) {
        if (b->right->kind != NodeKind::Pair) return;
        const PairExpr* range = b->right->as<PairExpr>();
        if (!range->first || !range->second || !rowFree(range->first, c) || !rowFree(range->second, c)) return;
        p.value = c.outside(range->first);
        p.high = c.outside(range->second);
    } else {
        if (!rowFree(b->right, c)) return;
        p.value = c.outside(b->right);
    }
    e.pushed.push_back(std::move(p));
}

// The names a query mentions; false when it cannot tell (a star, a nested
// function or query), so that every column must be read.
bool collectNames(const Node* n, std::vector<std::string>& out) {
    if (!n) return true;
    switch (n->kind) {
        case NodeKind::Literal: return true;
        case NodeKind::Var: out.push_back(n->as<VarExpr>()->name); return true;
        case NodeKind::Unary: return collectNames(n->as<UnaryExpr>()->operand, out);
        case NodeKind::Binary:
            return collectNames(n->as<BinaryExpr>()->left, out) && collectNames(n->as<BinaryExpr>()->right, out);
        case NodeKind::Pair: return collectNames(n->as<PairExpr>()->first, out) && collectNames(n->as<PairExpr>()->second, out);
        case NodeKind::Vector:
            for (const Node* i : n->as<VectorExpr>()->items)
                if (!collectNames(i, out)) return false;
            return true;
        case NodeKind::Tuple:
            for (const Node* i : n->as<TupleExpr>()->items)
                if (!collectNames(i, out)) return false;
            return true;
        case NodeKind::Call: {
            const CallExpr* call = n->as<CallExpr>();
            if (!collectNames(call->callee, out)) return false;
            for (size_t i = 0; i < call->args.size(); ++i) {
                // count(*) needs no column
                if (call->args[i]->kind == NodeKind::Star && call->args.size() == 1) continue;
                if (!collectNames(call->args[i], out)) return false;
            }
            return true;
        }
        case NodeKind::Partial: {
            const PartialExpr* p = n->as<PartialExpr>();
            if (!collectNames(p->callee, out)) return false;
            for (const Node* a : p->args)
                if (!collectNames(a, out)) return false;
            return true;
        }
        case NodeKind::Index: return collectNames(n->as<IndexExpr>()->object, out) && collectNames(n->as<IndexExpr>()->index, out);
        case NodeKind::Member: return collectNames(n->as<MemberExpr>()->object, out);
        default: return false;
    }
}

void collectUsedColumns(const SqlExpr* q, QueryExpr& e) {
    std::vector<std::string> names;
    bool ok = true;
    for (const SqlColumn& col : q->columns) ok = ok && col.expr->kind != NodeKind::Star && collectNames(col.expr, names);
    for (const Node* w : q->where) ok = ok && collectNames(w, names);
    for (const Node* g : q->groupBy) ok = ok && collectNames(g, names);
    for (const Node* g : q->csort) ok = ok && collectNames(g, names);
    ok = ok && collectNames(q->having, names);
    for (const SqlOrder& o : q->orderBy) ok = ok && collectNames(o.expr, names);
    e.allColumns = !ok;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    e.usedColumns = std::move(names);
}

// A copy of a having condition over the grouped kernel's values: each
// aggregate it computes becomes a name of a hidden item; null when the
// condition holds anything else than operators, literals, such aggregates
// and aliases of the select list's aggregates.
class HavingOverGroups {
public:
    HavingOverGroups(QueryExpr& e, SqlCompileContext& c) : e_(e), c_(c) {}

    const Node* copy(const Node* n) {
        switch (n->kind) {
            case NodeKind::Literal: return n;
            case NodeKind::Var: {
                const std::string& name = n->as<VarExpr>()->name;
                for (const SelectItem& item : e_.select)
                    if (item.aliased && item.name == name && !item.aggregate.empty()) return n;
                return nullptr;
            }
            case NodeKind::Unary: {
                const UnaryExpr* u = n->as<UnaryExpr>();
                const Node* operand = copy(u->operand);
                if (!operand) return nullptr;
                auto out = std::make_unique<UnaryExpr>();
                out->op = u->op;
                out->operand = const_cast<Node*>(operand);
                return keep(std::move(out));
            }
            case NodeKind::Binary: {
                const BinaryExpr* b = n->as<BinaryExpr>();
                // element-wise operators: over vectors of per-group values each element is a group's test
                if (b->op > Op::Or) return nullptr;
                const Node* left = copy(b->left);
                const Node* right = left ? copy(b->right) : nullptr;
                if (!right) return nullptr;
                auto out = std::make_unique<BinaryExpr>();
                out->op = b->op;
                out->left = const_cast<Node*>(left);
                out->right = const_cast<Node*>(right);
                return keep(std::move(out));
            }
            case NodeKind::Call: {
                SelectItem item;
                if (isCountStar(n)) {
                    item.aggregate = kCountRows;
                    item.expr = std::make_unique<RowCountExpr>();
                } else {
                    kernelAggregate(n, item, c_);
                    if (item.aggregate.empty()) return nullptr;
                    item.expr = c_.inQuery(n);
                }
                std::string text = printAst(n);
                auto seen = std::find(texts_.begin(), texts_.end(), text);
                size_t at = seen - texts_.begin();
                if (seen == texts_.end()) {
                    texts_.push_back(text);
                    item.name = "having_" + std::to_string(at) + "_";
                    e_.havingItems.push_back(std::move(item));
                }
                auto var = std::make_unique<VarExpr>();
                var->name = e_.havingItems[at].name;
                return keep(std::move(var));
            }
            default: return nullptr;
        }
    }

private:
    const Node* keep(std::unique_ptr<Node> n) {
        made_.push_back(std::move(n));
        return made_.back().get();
    }

    QueryExpr& e_;
    SqlCompileContext& c_;
    std::vector<std::string> texts_;
    std::vector<std::unique_ptr<Node>> made_;
};

void compileHavingOverGroups(const Node* having, QueryExpr& e, SqlCompileContext& c) {
    HavingOverGroups over(e, c);
    const Node* n = over.copy(having);
    // the hidden names must not meet the select list's
    bool clash = std::any_of(e.havingItems.begin(), e.havingItems.end(), [&](const SelectItem& h) {
        return std::any_of(e.select.begin(), e.select.end(), [&](const SelectItem& s) { return s.name == h.name; });
    });
    if (!n || clash) {
        e.havingItems.clear();
        return;
    }
    e.havingOverGroups = c.inQuery(n);
}

}  // namespace

ExprPtr compileQuery(const SqlExpr* q, SqlCompileContext& c) {
    auto e = std::make_unique<QueryExpr>();
    e->kind = q->sqlKind;
    e->group = q->group;
    e->from = c.outside(q->from);
    for (size_t i = 0; i < q->columns.size(); ++i) {
        const SqlColumn& col = q->columns[i];
        SelectItem item;
        if (col.expr->kind == NodeKind::Star) {
            item.star = true;
        } else {
            item.expr = isCountStar(col.expr) ? std::make_unique<RowCountExpr>() : c.inQuery(col.expr);
            item.name = !col.alias.empty() ? col.alias : (isCountStar(col.expr) ? "count" : nameOf(col.expr, i));
            item.plainColumn = col.expr->kind == NodeKind::Var && col.alias.empty();
            item.aliased = !col.alias.empty();
            kernelAggregate(col.expr, item, c);
            if (q->group == SqlGroup::ContextBy) groupedCall(col.expr, item, c);
            if (isCountStar(col.expr)) item.aggregate = kCountRows;
        }
        e->select.push_back(std::move(item));
    }
    for (const Node* w : q->where) e->where.push_back(c.inQuery(w));
    for (const Node* w : q->where) pushCondition(w, *e, c);
    collectUsedColumns(q, *e);
    for (size_t i = 0; i < q->groupBy.size(); ++i) {
        e->groupBy.push_back(c.inQuery(q->groupBy[i]));
        e->groupNames.push_back(nameOf(q->groupBy[i], i));
        e->groupPlain.push_back(q->groupBy[i]->kind == NodeKind::Var);
    }
    // a last key interval(X, duration, fill, ...) fills the buckets without rows
    if (q->group == SqlGroup::GroupBy && !q->groupBy.empty() && q->groupBy.back()->kind == NodeKind::Call) {
        const CallExpr* call = q->groupBy.back()->as<CallExpr>();
        if (call->callee->kind == NodeKind::Var && call->callee->as<VarExpr>()->name == "interval" &&
            call->args.size() >= 3 && c.callsBuiltin("interval")) {
            e->intervalWidth = c.outside(call->args[1]);
            e->intervalFill = c.outside(call->args[2]);
        }
    }
    for (size_t i = 0; i < q->csort.size(); ++i)
        e->csort.push_back({c.inQuery(q->csort[i]), i < q->csortDesc.size() && q->csortDesc[i]});
    if (q->having) e->having = c.inQuery(q->having);
    if (q->having && q->group == SqlGroup::GroupBy) compileHavingOverGroups(q->having, *e, c);
    for (const SqlOrder& o : q->orderBy) {
        OrderItem item{c.inQuery(o.expr), o.desc, {}, false};
        // an expression of the select list orders by its result column
        std::string text = printAst(o.expr);
        for (size_t i = 0; i < q->columns.size(); ++i)
            if (q->columns[i].expr->kind != NodeKind::Star && o.expr->kind != NodeKind::Var &&
                printAst(q->columns[i].expr) == text)
                item.selected = e->select[i].name;
        item.perGroup = item.selected.empty() && q->group == SqlGroup::GroupBy && o.expr->kind == NodeKind::Call;
        e->orderBy.push_back(std::move(item));
    }
    e->distinct = q->distinct;
    if (q->top) e->top = c.outside(q->top);
    if (q->limit) e->limit = c.outside(q->limit);
    return e;
}

ExprPtr rowsInView() { return std::make_unique<RowsInViewExpr>(); }

ExprPtr columnReference(const std::string& name, ExprPtr fallback) {
    return std::make_unique<ColumnRefExpr>(name, std::move(fallback));
}


}  // namespace qrn::script
