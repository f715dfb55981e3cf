// Queries over a table of partitions answered a partition at a time, so that a
// table larger than memory is read one window of partitions at a time:
// - aggregates with a partial form (count, sum, avg, min, max, first, last and
//   the spreads var, varp, std, stdp), grouped or not: each partition folds its
//   rows into per-group partials (for a spread its count, mean and squared
//   deviations), and the partials of all partitions are folded by key;
// - top n / limit n after order by: each partition keeps its first n rows in
//   that order, and the query runs over the kept rows of all partitions (the
//   sort is stable and the rows keep their order, so ties fall as over the whole).
// Both need clauses whose value at a row depends on that row only (QueryExpr's
// row-wise flags); any other query reads the partitions it keeps whole.

#include "SqlQueryPlan.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "../functions/FunctionSupport.h"
#include "../storage/TableParts.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "GroupedAggregates.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::script::sqlplan {

namespace {

// Partitions read at once, on the pool: enough to keep the workers reading, few
// enough that one window is what the query holds.
size_t readWindow() { return static_cast<size_t>(std::max(1, parallel::workers())); }

// Reads the parts in windows and hands each to `use` in order; a part whose
// read fails gives the error of a read in order.
template <class Use>
void eachPart(const dfs::TableParts& parts, Use&& use) {
    size_t window = readWindow();
    for (size_t from = 0; from < parts.count(); from += window) {
        std::vector<ObjectPtr<Table>> read(std::min(window, parts.count() - from));
        std::vector<std::exception_ptr> failed(read.size());
        parallel::forEach(read.size(), [&](size_t p) {
            try {
                read[p] = parts.read(from + p);
            } catch (...) {
                failed[p] = std::current_exception();
            }
        });
        for (size_t p = 0; p < read.size(); ++p) {
            if (failed[p]) std::rethrow_exception(failed[p]);
            if (!use(read[p].get())) return;
            read[p] = nullptr;
        }
    }
}

bool isSpread(const std::string& fn) { return fn == "var" || fn == "varp" || fn == "std" || fn == "stdp"; }

void finiteOrNull(double* out, INDEX n) {
    for (INDEX j = 0; j < n; ++j)
        if (!std::isfinite(out[j])) out[j] = DOUBLE_NULL;
}

VectorSP longVector(const std::vector<long long>& values) {
    VectorSP v = Util::createVector(DT_LONG, static_cast<INDEX>(values.size()));
    if (v.isNull()) throw MemoryException();
    if (!values.empty()) v->setLong(0, static_cast<int>(values.size()), values.data());
    return v;
}

ConstantSP castTo(const ConstantSP& v, DATA_TYPE type) {
    return v->getType() == type ? v : OperatorImp::cast(v, new Int(type));
}

}  // namespace

bool QueryExpr::namesFit(Frame& f, Table* t) const {
    for (const FreeName& n : freeNames) {
        bool column = t->getColumnIndex(n.name) >= 0;
        if (!n.element) {
            if (column) return false;
            continue;
        }
        if (column) continue;
        ConstantSP v;
        try {
            v = n.value->eval(f);
        } catch (const std::exception&) {
            return false;
        }
        if (v.isNull() || !v->isScalar()) return false;
    }
    return true;
}

bool QueryExpr::overParts(Frame& f, Table* t, ConstantSP& answer) const {
    if ((kind != SqlKind::Select && kind != SqlKind::Exec) || !whereRowWise || having || distinct || intervalWidth)
        return false;
    bool plainAggregates = group == SqlGroup::None && !select.empty() &&
                           std::all_of(select.begin(), select.end(), [](const SelectItem& i) { return !i.aggregate.empty(); });
    bool aggregates = (group == SqlGroup::GroupBy && keysRowWise) || plainAggregates;
    if (aggregates) {
        aggregates = kernelCovers(t) && std::all_of(select.begin(), select.end(), [](const SelectItem& i) {
                         return i.aggregateWeight.empty();
                     });
    }
    bool firstRows = !aggregates && group == SqlGroup::None && !orderBy.empty() && (top || limit) && selectRowWise &&
                     orderRowWise;
    if ((!aggregates && !firstRows) || !namesFit(f, t)) return false;
    std::vector<ScanCondition> conditions = pushedConditions(f);
    // A write that rewrote partitions after the parts were taken may have removed
    // chunks they name: take the new parts and start again.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<dfs::TableParts> parts = dfs::partsOf(t, conditions, allColumns ? nullptr : &usedColumns);
        if (!parts || parts->count() < 2) return false;
        try {
            return aggregates ? mergedAggregates(f, t, *parts, answer) : firstRowsOfParts(f, *parts, answer);
        } catch (const IOException&) {
            if (attempt == 3 || !parts->stale()) throw;
        }
    }
}

bool QueryExpr::mergedAggregates(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const {
    // The partials each part gives, each once: p<k> is partials[k].
    std::vector<SelectItem> partials;
    auto partial = [&](const std::string& fn, const std::string& column) {
        for (size_t k = 0; k < partials.size(); ++k)
            if (partials[k].aggregate == fn && partials[k].aggregateColumn == column) return k;
        SelectItem p;
        p.aggregate = fn;
        p.aggregateColumn = column;
        p.name = "p" + std::to_string(partials.size());
        partials.push_back(std::move(p));
        return partials.size() - 1;
    };
    struct Merge {
        const SelectItem* item;
        size_t value = 0, count = 0, mean = 0;
    };
    std::vector<Merge> merges;
    for (const SelectItem& item : select) {
        if (item.plainColumn && isKeyName(item.name)) continue;
        Merge m{&item};
        const std::string& fn = item.aggregate;
        const std::string& x = item.aggregateColumn;
        if (fn == kCountRows) m.value = partial(kCountRows, "");
        else if (fn == "avg") m.value = partial("sum", x), m.count = partial("count", x);
        else if (isSpread(fn)) m.value = partial("varp", x), m.count = partial("count", x), m.mean = partial("avg", x);
        else m.value = partial(fn, x);
        merges.push_back(m);
    }

    // keys alone still need each part's groups
    if (partials.empty()) partial(kCountRows, "");
    size_t keyCount = groupBy.size();
    std::vector<std::vector<ConstantSP>> keyParts(keyCount), partialParts(partials.size());
    eachPart(parts, [&](Table* part) {
        std::vector<INDEX> rows;
        bool filtered = filter(f, part, rows);
        if (filtered && rows.empty()) return true;
        const std::vector<INDEX>* kept = filtered ? &rows : nullptr;
        Slots g = kernelSlots(f, part, kept);
        Result r;
        kernelItems(part, kept, g, partials, r);
        for (size_t k = 0; k < keyCount; ++k) keyParts[k].push_back(g.keyValues[k]);
        for (size_t p = 0; p < partials.size(); ++p) partialParts[p].push_back(r.columns[p]);
        return true;
    });
    ConstantSP none = t->getInstance();
    if (none.isNull() || !none->isTable()) return false;
    if (partialParts[0].empty()) {
        // no row met the conditions: the query over none, typed as the table
        answer = selectFrom(f, static_cast<Table*>(none.get()));
        return true;
    }
    std::vector<ConstantSP> keys, values;
    for (size_t k = 0; k < keyCount; ++k) keys.push_back(concatenate(keyParts[k], groupNames[k]));
    for (size_t p = 0; p < partials.size(); ++p) values.push_back(concatenate(partialParts[p], partials[p].name));
    keyParts.clear();
    partialParts.clear();
    INDEX n = values[0]->size();
    Grouping g = numberGroups(keys, n, true, nullptr);
    INDEX count = g.count;
    const INDEX* id = g.id.data();

    Result r;
    for (size_t k = 0; k < keyCount; ++k) {
        r.names.push_back(groupNames[k]);
        r.columns.push_back(g.keyValues[k]);
    }
    std::vector<INDEX> firstRow, lastRow;
    for (const Merge& m : merges) {
        const std::string& fn = m.item->aggregate;
        const ConstantSP& v = values[m.value];
        ConstantSP out;
        if (fn == kCountRows || fn == "count") {
            std::vector<long long> acc;
            std::vector<char> seen;
            foldLongs(v, id, n, count, Fold::Sum, acc, seen);
            out = longVector(acc);
        } else if (fn == "first" || fn == "last") {
            if (firstRow.empty()) groupEnds(id, n, count, firstRow, lastRow);
            out = gatherPositions(v, fn == "first" ? firstRow : lastRow);
        } else if (fn == "sum" || fn == "min" || fn == "max") {
            Fold op = fn == "sum" ? Fold::Sum : fn == "min" ? Fold::Min : Fold::Max;
            if (v->getCategory() == INTEGRAL) {
                std::vector<long long> acc;
                std::vector<char> seen;
                foldLongs(v, id, n, count, op, acc, seen);
                for (INDEX j = 0; j < count; ++j)
                    if (!seen[j]) acc[j] = LONG_NULL;
                out = castTo(longVector(acc), v->getType());
            } else {
                builtin::Doubles x(v, fn.c_str());
                std::vector<double> acc;
                std::vector<long long> cnt;
                foldDoubles(x.data(), id, n, count, op, acc, cnt);
                double* o;
                VectorSP d = builtin::newDoubles(count, o);
                for (INDEX j = 0; j < count; ++j) o[j] = cnt[j] ? acc[j] : DOUBLE_NULL;
                finiteOrNull(o, count);
                builtin::markDoubleNulls(d, o, count);
                out = castTo(d, v->getType());
            }
        } else if (fn == "avg") {
            builtin::Doubles s(v, fn.c_str());
            std::vector<double> sum;
            std::vector<long long> ignored, c;
            std::vector<char> seen;
            foldDoubles(s.data(), id, n, count, Fold::Sum, sum, ignored);
            foldLongs(values[m.count], id, n, count, Fold::Sum, c, seen);
            double* o;
            VectorSP d = builtin::newDoubles(count, o);
            for (INDEX j = 0; j < count; ++j) o[j] = c[j] ? sum[j] / static_cast<double>(c[j]) : DOUBLE_NULL;
            finiteOrNull(o, count);
            builtin::markDoubleNulls(d, o, count);
            out = d;
        } else {
            // the parts' counts, means and squared deviations joined (Chan et al.)
            builtin::Doubles spread(v, fn.c_str()), mean(values[m.mean], fn.c_str());
            const ConstantSP& counts = values[m.count];
            std::vector<long long> rowsOf(static_cast<size_t>(n));
            counts->getLong(0, static_cast<int>(n), rowsOf.data());
            std::vector<long long> total(count, 0);
            std::vector<double> centre(count, 0), m2(count, 0);
            for (INDEX i = 0; i < n; ++i)
                if (rowsOf[i] > 0) total[id[i]] += rowsOf[i], centre[id[i]] += mean[i] * static_cast<double>(rowsOf[i]);
            for (INDEX j = 0; j < count; ++j)
                if (total[j] > 0) centre[j] /= static_cast<double>(total[j]);
            for (INDEX i = 0; i < n; ++i) {
                if (rowsOf[i] <= 0) continue;
                double k = static_cast<double>(rowsOf[i]), d = mean[i] - centre[id[i]];
                m2[id[i]] += spread[i] * k + d * d * k;
            }
            bool sample = fn == "var" || fn == "std", root = fn == "std" || fn == "stdp";
            double* o;
            VectorSP d = builtin::newDoubles(count, o);
            for (INDEX j = 0; j < count; ++j) {
                if (total[j] < (sample ? 2 : 1)) {
                    o[j] = DOUBLE_NULL;
                    continue;
                }
                double var = m2[j] / static_cast<double>(sample ? total[j] - 1 : total[j]);
                o[j] = root ? std::sqrt(var) : var;
            }
            finiteOrNull(o, count);
            builtin::markDoubleNulls(d, o, count);
            out = d;
        }
        r.names.push_back(m.item->name);
        r.columns.push_back(out);
    }
    if (group == SqlGroup::None) r.aggregated = true;
    order(f, static_cast<Table*>(none.get()), r);
    cut(f, r);
    answer = finish(r);
    return true;
}

std::vector<INDEX> QueryExpr::keptInOrder(Frame& f, Table* t, const std::vector<INDEX>* kept) const {
    INDEX n = kept ? static_cast<INDEX>(kept->size()) : t->rows();
    std::vector<INDEX> order;
    // stable passes from the last key to the first, as order() makes them
    for (size_t k = orderBy.size(); k-- > 0;) {
        ConstantSP key = evalIn(*orderBy[k].expr, f, t, kept);
        if (key->isScalar()) key = stretch(key, n, "order by");
        else if (key->size() != n) queryError("The column order by has " + std::to_string(key->size()) +
                                              " rows but the result has " + std::to_string(n));
        if (k + 1 == orderBy.size()) order = sortedPositions(key, !orderBy[k].desc);
        else order = composePositions(order, sortedPositions(gatherPositions(key, order), !orderBy[k].desc));
    }
    if (kept)
        for (INDEX& i : order) i = (*kept)[i];
    return order;
}

bool QueryExpr::firstRowsOfParts(Frame& f, const dfs::TableParts& parts, ConstantSP& answer) const {
    long long n = limitValue(f, top ? top : limit);
    std::vector<std::string> names;
    std::vector<std::vector<ConstantSP>> firstRows;
    bool applies = true;
    eachPart(parts, [&](Table* part) {
        std::vector<INDEX> rows;
        bool filtered = filter(f, part, rows);
        const std::vector<INDEX>* kept = filtered ? &rows : nullptr;
        std::vector<INDEX> sorted;
        if (orderReadsResult) {
            // the keys need the select list: the part's rows as the query orders them
            Result r;
            plainSelect(f, part, kept, r);
            if (!r.hasSourceRows) return applies = false;
            order(f, part, r);
            sorted.swap(r.sourceRows);
        } else {
            sorted = keptInOrder(f, part, kept);
        }
        INDEX size = static_cast<INDEX>(sorted.size());
        INDEX take = static_cast<INDEX>(std::min<long long>(n >= 0 ? n : -n, size));
        std::vector<INDEX> at(n >= 0 ? sorted.begin() : sorted.end() - take,
                              n >= 0 ? sorted.begin() + take : sorted.end());
        // in the part's row order: the query then sorts them as it would the whole
        std::sort(at.begin(), at.end());
        if (names.empty()) {
            for (int c = 0; c < part->columns(); ++c) names.push_back(part->getColumnName(c));
            firstRows.resize(names.size());
        }
        for (size_t c = 0; c < names.size(); ++c)
            firstRows[c].push_back(gatherPositions(part->getColumn(static_cast<int>(c)), at));
        return true;
    });
    if (!applies || names.empty()) return false;
    std::vector<ConstantSP> columns;
    for (size_t c = 0; c < names.size(); ++c) columns.push_back(concatenate(firstRows[c], names[c]));
    firstRows.clear();
    ObjectPtr<Table> rows = Util::createTable(names, columns);
    if (rows.isNull()) throw MemoryException();
    answer = selectFrom(f, rows.get());
    return true;
}

}  // namespace qrn::script::sqlplan
