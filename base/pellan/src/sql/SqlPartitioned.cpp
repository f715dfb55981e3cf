// Queries over a table of partitions answered a partition at a time, so that a
// table larger than memory is read one window of partitions at a time:
// - aggregates with a partial form (count, sum, avg, min, max, first, last and
//   the spreads var, varp, std, stdp), grouped or not: each partition folds its
//   rows into per-group partials (for a spread its count, mean and squared
//   deviations), and the partials of all partitions are folded by key;
// - top n / limit n: each partition keeps its first (last) n rows in the order
//   by (found by a bound on the first key, then on the next among the rows tied
//   with it, ...; a name of the select list ordered by is that item's value), or
//   in row order without one, and the query runs over the kept rows of all
//   partitions (the sort is stable and the rows keep their order, so ties fall as
//   over the whole).
// Both need clauses whose value at a row depends on that row only (QueryExpr's
// row-wise flags); any other query reads the partitions it keeps whole.

#include "SqlQueryPlan.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string_view>
#include <type_traits>

#include "../functions/FunctionSupport.h"
#include "../storage/TableParts.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "GroupedAggregates.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "StringVector.h"
#include "VectorUtil.h"
#include "WorkerPool.h"

namespace qrn::script::sqlplan {

namespace {

// Partitions read at once, on the pool: enough to keep the workers reading, few
// enough that one window is what the query holds.
size_t readWindow() { return static_cast<size_t>(std::max(1, parallel::workers())); }

// Reads the parts in windows and hands each to `use` in order; a part whose
// read fails gives the error of a read in order.
// (the columns the parts were taken with, or those named)
template <class Use>
void eachPart(const dfs::TableParts& parts, const std::vector<std::string>* columns, Use&& use) {
    size_t window = readWindow();
    for (size_t from = 0; from < parts.count(); from += window) {
        std::vector<ObjectPtr<Table>> read(std::min(window, parts.count() - from));
        std::vector<std::exception_ptr> failed(read.size());
        parallel::forEach(read.size(), [&](size_t p) {
            try {
                read[p] = columns ? parts.read(from + p, *columns) : parts.read(from + p);
            } catch (...) {
                failed[p] = std::current_exception();
            }
        });
        for (size_t p = 0; p < read.size(); ++p) {
            if (failed[p]) std::rethrow_exception(failed[p]);
            if (!use(read[p].get(), from + p)) return;
            read[p] = nullptr;
        }
    }
}

template <class Use>
void eachPart(const dfs::TableParts& parts, Use&& use) {
    eachPart(parts, nullptr, [&](Table* part, size_t) { return use(part); });
}

bool isSpread(const std::string& fn) { return fn == "var" || fn == "varp" || fn == "std" || fn == "stdp"; }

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
    if ((kind != SqlKind::Select && kind != SqlKind::Exec) || !whereRowWise) return false;
    bool merges = !(having && !havingOverGroups) && !distinct && !intervalWidth;
    bool plainAggregates = group == SqlGroup::None && !select.empty() &&
                           std::all_of(select.begin(), select.end(),
                                       [](const SelectItem& i) { return !i.aggregate.empty(); });
    bool aggregates = merges && ((group == SqlGroup::GroupBy && keysRowWise) || plainAggregates);
    aggregates = aggregates && kernelCovers(t);
    bool firstRows = merges && !aggregates && !having && group == SqlGroup::None && (top || limit) &&
                     selectRowWise && orderRowWise;
    // context by every partitioning column: each group lies in one partition
    bool groups = group == SqlGroup::ContextBy && !distinct && orderBy.empty() &&
                  std::all_of(groupPlain.begin(), groupPlain.end(), [](bool plain) { return plain; });
    // any other query reads the rows its where keeps, whatever it does with them
    bool keptRows = !aggregates && !firstRows && !where.empty();
    if ((!aggregates && !firstRows && !groups && !keptRows) || !namesFit(f, t)) return false;
    std::vector<ScanCondition> conditions = pushedConditions(f);
    // A write that rewrote partitions after the parts were taken may have removed
    // chunks they name: take the new parts and start again.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<dfs::TableParts> parts = dfs::partsOf(t, conditions, allColumns ? nullptr : &usedColumns);
        if (!parts || parts->count() < 2) return false;
        try {
            // partials nearly as many as the rows: the rows the where keeps instead
            if (aggregates) return mergedAggregates(f, t, *parts, answer) ||
                                   (!where.empty() && keptRowsOfParts(f, t, *parts, answer));
            if (groups && std::all_of(parts->levelColumns().begin(), parts->levelColumns().end(),
                                      [&](const std::string& c) { return isKeyName(c); }))
                return groupsOfParts(f, *parts, answer);
            if (firstRows) return firstRowsOfParts(f, t, *parts, answer);
            return keptRows && keptRowsOfParts(f, t, *parts, answer);
        } catch (const IOException&) {
            if (attempt == 3 || !parts->stale()) throw;
        }
    }
}

// The partials of every part, part after part, and the merged group of each of their rows.
struct QueryExpr::Partials {
    std::vector<SelectItem> items;
    std::vector<ConstantSP> values;
    const INDEX* id = nullptr;
    INDEX rows = 0, groups = 0;
    std::vector<INDEX> firstRow, lastRow;

    size_t add(const std::string& fn, const std::string& x = std::string(), const std::string& w = std::string()) {
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k].aggregate == fn && items[k].aggregateColumn == x && items[k].aggregateWeight == w) return k;
        SelectItem p;
        p.aggregate = fn;
        p.aggregateColumn = x;
        p.aggregateWeight = w;
        p.name = "p" + std::to_string(items.size());
        p.partial = true;
        items.push_back(std::move(p));
        return items.size() - 1;
    }
    const ConstantSP& of(const std::string& fn, const std::string& x = std::string(),
                         const std::string& w = std::string()) const {
        for (size_t k = 0; k < items.size(); ++k)
            if (items[k].aggregate == fn && items[k].aggregateColumn == x && items[k].aggregateWeight == w)
                return values[k];
        queryError("A partial of " + fn + " is missing");
    }
    // What a part computes for the item.
    void plan(const SelectItem& item) {
        const std::string& fn = item.aggregate;
        const std::string& x = item.aggregateColumn;
        if (fn == kCountRows) add(kCountRows);
        else if (fn == "avg") add(kFloatSum, x), add("count", x), add("sum", x);
        // an integer sum may wrap to the null sentinel: the count tells it from none
        else if (fn == "sum") add("sum", x), add("count", x);
        else if (isSpread(fn)) add("varp", x), add("count", x), add("avg", x);
        else if (fn == "wavg") add("wsum", x, item.aggregateWeight), add(kWeightSum, x, item.aggregateWeight);
        else add(fn, x, item.aggregateWeight);
    }
};

namespace {

// Sums (min, max) of a partial per merged group: integers exactly, null where no part had a value
// (`counts`, when given: the values of each part's sum, whatever the sum's bits).
ConstantSP foldPartial(const ConstantSP& v, const INDEX* id, INDEX n, INDEX groups, Fold op,
                       const ConstantSP& counts = nullptr) {
    if (v->getCategory() == INTEGRAL) {
        std::vector<long long> acc;
        std::vector<char> seen;
        if (!counts.isNull() && op == Fold::Sum) {
            std::vector<long long> sums(static_cast<size_t>(n)), held(static_cast<size_t>(n));
            if (n) {
                v->getLong(0, static_cast<int>(n), sums.data());
                counts->getLong(0, static_cast<int>(n), held.data());
            }
            acc.assign(groups, 0);
            seen.assign(groups, 0);
            for (INDEX i = 0; i < n; ++i) {
                if (held[i] <= 0 || held[i] == LONG_NULL) continue;
                // integer sums wrap the same whatever their order
                acc[id[i]] = static_cast<long long>(static_cast<unsigned long long>(acc[id[i]]) +
                                                    static_cast<unsigned long long>(sums[i]));
                seen[id[i]] = 1;
            }
        } else {
            foldLongs(v, id, n, groups, op, acc, seen);
        }
        for (INDEX j = 0; j < groups; ++j)
            if (!seen[j]) acc[j] = LONG_NULL;
        return castTo(longVector(acc), v->getType());
    }
    builtin::Doubles x(v, "merge");
    std::vector<double> acc;
    std::vector<long long> cnt;
    foldDoubles(x.data(), id, n, groups, op, acc, cnt);
    double* o;
    VectorSP d = builtin::newDoubles(groups, o);
    for (INDEX j = 0; j < groups; ++j) o[j] = cnt[j] ? acc[j] : DOUBLE_NULL;
    finiteOrNull(o, groups);
    builtin::markDoubleNulls(d, o, groups);
    return castTo(d, v->getType());
}

// The exact totals of integer partial sums, as the whole column's avg takes them: the low 64 bits
// are the parts' wrapping sums added, the high bits those the floating sums (`total`, replaced
// by the exact totals) leave no doubt about.
void exactSums(const ConstantSP& wrapped, const ConstantSP& counts, const INDEX* id, INDEX n,
               std::vector<double>& total) {
    std::vector<long long> sums(static_cast<size_t>(n)), held(static_cast<size_t>(n));
    if (n) {
        wrapped->getLong(0, static_cast<int>(n), sums.data());
        counts->getLong(0, static_cast<int>(n), held.data());
    }
    std::vector<unsigned long long> low(total.size(), 0);
    for (INDEX i = 0; i < n; ++i)
        if (held[i] > 0 && held[i] != LONG_NULL) low[id[i]] += static_cast<unsigned long long>(sums[i]);
    constexpr double kWrap = 18446744073709551616.0;  // 2^64
    for (size_t j = 0; j < total.size(); ++j) {
        __int128 exact = static_cast<long long>(low[j]);
        double wraps = std::nearbyint((total[j] - static_cast<double>(exact)) / kWrap);
        if (!std::isfinite(wraps)) continue;
        exact += static_cast<__int128>(static_cast<long long>(wraps)) << 64;
        total[j] = static_cast<double>(exact);
    }
}

std::vector<double> doublesOf(const ConstantSP& v) {
    builtin::Doubles x(v, "merge");
    return std::vector<double>(x.data(), x.data() + x.size());
}

}  // namespace

void QueryExpr::mergeItems(const Partials& p, const std::vector<SelectItem>& items, Result& r) const {
    INDEX n = p.rows, count = p.groups;
    const INDEX* id = p.id;
    for (const SelectItem& item : items) {
        if (item.plainColumn && isKeyName(item.name)) continue;
        const std::string& fn = item.aggregate;
        const std::string& x = item.aggregateColumn;
        ConstantSP out;
        if (fn == kCountRows || fn == "count") {
            std::vector<long long> acc;
            std::vector<char> seen;
            foldLongs(fn == kCountRows ? p.of(kCountRows) : p.of("count", x), id, n, count, Fold::Sum, acc, seen);
            out = longVector(acc);
        } else if (fn == "first" || fn == "last") {
            out = gatherPositions(p.of(fn, x), fn == "first" ? p.firstRow : p.lastRow);
        } else if (fn == "sum" || fn == "min" || fn == "max" || fn == "wsum") {
            out = foldPartial(p.of(fn, x, item.aggregateWeight), id, n, count,
                              fn == "min" ? Fold::Min : fn == "max" ? Fold::Max : Fold::Sum,
                              fn == "sum" ? p.of("count", x) : ConstantSP());
        } else if (fn == "avg" || fn == "wavg") {
            // the parts' sums over the parts' counts (weights for wavg)
            bool weighted = fn == "wavg";
            std::vector<double> sum, below, ignored;
            std::vector<long long> seen, cnt;
            std::vector<double> s = doublesOf(weighted ? p.of("wsum", x, item.aggregateWeight) : p.of(kFloatSum, x));
            foldDoubles(s.data(), id, n, count, Fold::Sum, sum, seen);
            if (weighted) {
                std::vector<double> w = doublesOf(p.of(kWeightSum, x, item.aggregateWeight));
                foldDoubles(w.data(), id, n, count, Fold::Sum, below, cnt);
            } else {
                std::vector<char> any;
                std::vector<long long> c;
                foldLongs(p.of("count", x), id, n, count, Fold::Sum, c, any);
                below.assign(c.begin(), c.end());
                cnt.assign(c.begin(), c.end());
            }
            if (!weighted && group == SqlGroup::None && p.of("sum", x)->getCategory() == INTEGRAL)
                exactSums(p.of("sum", x), p.of("count", x), id, n, sum);
            double* o;
            VectorSP d = builtin::newDoubles(count, o);
            for (INDEX j = 0; j < count; ++j)
                o[j] = seen[j] == 0 || cnt[j] == 0 || below[j] == 0 ? DOUBLE_NULL : sum[j] / below[j];
            finiteOrNull(o, count);
            builtin::markDoubleNulls(d, o, count);
            out = d;
        } else {
            // the parts' counts, means and squared deviations joined (Chan et al.)
            std::vector<double> spread = doublesOf(p.of("varp", x)), mean = doublesOf(p.of("avg", x));
            std::vector<long long> rowsOf(static_cast<size_t>(n));
            if (n) p.of("count", x)->getLong(0, static_cast<int>(n), rowsOf.data());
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
        r.names.push_back(item.name);
        r.columns.push_back(out);
    }
}

bool QueryExpr::mergedAggregates(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const {
    Partials p;
    for (const SelectItem& item : select)
        if (!(item.plainColumn && isKeyName(item.name))) p.plan(item);
    for (const SelectItem& item : havingItems) p.plan(item);
    // keys alone still need each part's groups
    if (p.items.empty()) p.add(kCountRows);

    size_t keyCount = groupBy.size();
    std::vector<std::vector<ConstantSP>> keyParts(keyCount), partialParts(p.items.size());
    bool worth = true;
    eachPart(parts, [&](Table* part) {
        std::vector<INDEX> rows;
        bool filtered = filter(f, part, rows);
        if (filtered && rows.empty()) return true;
        const std::vector<INDEX>* kept = filtered ? &rows : nullptr;
        Slots g = kernelSlots(f, part, kept);
        // Keys nearly as many as the rows: the partials would be the rows again, merged at twice
        // the cost of one group by over them all.
        INDEX held = kept ? static_cast<INDEX>(kept->size()) : part->rows();
        if (keyParts.empty() || keyParts[0].empty())
            if (keyCount > 0 && held >= 4096 && static_cast<INDEX>(g.order.size()) > held / 4) return worth = false;
        Result r;
        kernelItems(part, kept, g, p.items, r);
        for (size_t k = 0; k < keyCount; ++k) keyParts[k].push_back(g.keyValues[k]);
        for (size_t k = 0; k < p.items.size(); ++k) partialParts[k].push_back(r.columns[k]);
        return true;
    });
    ConstantSP none = t->getInstance();
    if (!worth || none.isNull() || !none->isTable()) return false;
    if (partialParts[0].empty()) {
        // no row met the conditions: the query over none, typed as the table
        answer = selectFrom(f, static_cast<Table*>(none.get()));
        return true;
    }
    std::vector<ConstantSP> keys;
    for (size_t k = 0; k < keyCount; ++k) keys.push_back(concatenate(keyParts[k], groupNames[k]));
    for (size_t k = 0; k < p.items.size(); ++k) p.values.push_back(concatenate(partialParts[k], p.items[k].name));
    keyParts.clear();
    partialParts.clear();
    p.rows = p.values[0]->size();
    Grouping g = numberGroups(keys, p.rows, true, nullptr);
    p.groups = g.count;
    p.id = g.id.data();
    groupEnds(p.id, p.rows, p.groups, p.firstRow, p.lastRow);

    Result r;
    for (size_t k = 0; k < keyCount; ++k) {
        r.names.push_back(groupNames[k]);
        r.columns.push_back(g.keyValues[k]);
    }
    mergeItems(p, select, r);
    if (havingOverGroups) {
        // as the kernel keeps groups: the condition over the merged values of its aggregates
        Result hidden;
        mergeItems(p, havingItems, hidden);
        if (!keepGroupsHaving(f, static_cast<Table*>(none.get()), hidden, r, p.groups)) return false;
    }
    if (group == SqlGroup::None) r.aggregated = true;
    order(f, static_cast<Table*>(none.get()), r);
    cut(f, r);
    answer = finish(r);
    return true;
}

namespace {

// Splits the elements that may be among the first `want` of key in the order of a stable sort:
// those ahead of the want-th (`front`) and those equal to it (`tied`), positions ascending. False
// when the key holds NaN (the sort takes it for null) or is of no type below: the caller then sorts all.
template <bool Ascending, class T, class Read>
bool splitByBoundIn(INDEX n, size_t want, Read read, std::vector<INDEX>& front, std::vector<INDEX>& tied) {
    constexpr int kBlock = 4096;
    T buf[kBlock];
    // the want-th value in order: the top of a heap of the first want values met
    auto before = [](const T& a, const T& b) { return Ascending ? a < b : b < a; };
    std::vector<T> heap;
    heap.reserve(want);
    bool nan = false;
    for (INDEX start = 0; start < n; start += kBlock) {
        int len = static_cast<int>(std::min<INDEX>(kBlock, n - start));
        const T* p = read(start, len, buf);
        int j = 0;
        for (; j < len && heap.size() < want; ++j) {
            if constexpr (std::is_floating_point_v<T>) nan |= p[j] != p[j];
            heap.push_back(p[j]);
            std::push_heap(heap.begin(), heap.end(), before);
        }
        if (heap.empty()) continue;
        T top = heap.front();
        for (; j < len; ++j) {
            const T& x = p[j];
            if constexpr (std::is_floating_point_v<T>) nan |= x != x;
            if (before(x, top)) {
                std::pop_heap(heap.begin(), heap.end(), before);
                heap.back() = x;
                std::push_heap(heap.begin(), heap.end(), before);
                top = heap.front();
            }
        }
    }
    if (heap.empty() || nan) return false;
    T bound = heap.front();
    for (INDEX start = 0; start < n; start += kBlock) {
        int len = static_cast<int>(std::min<INDEX>(kBlock, n - start));
        const T* p = read(start, len, buf);
        for (int j = 0; j < len; ++j) {
            if (before(p[j], bound)) front.push_back(start + j);
            else if (!before(bound, p[j])) tied.push_back(start + j);
        }
    }
    return true;
}

template <class T, class Read>
bool splitByBound(INDEX n, bool ascending, size_t want, Read read, std::vector<INDEX>& front,
                  std::vector<INDEX>& tied) {
    return ascending ? splitByBoundIn<true, T>(n, want, read, front, tied)
                     : splitByBoundIn<false, T>(n, want, read, front, tied);
}

// (keys compared as the sort compares them: numbers with null the least, texts by their bytes)
bool splitAtWant(const ConstantSP& key, bool ascending, size_t want, std::vector<INDEX>& front,
                 std::vector<INDEX>& tied) {
    INDEX n = key->size();
    DATA_CATEGORY c = key->getCategory();
    if ((c == INTEGRAL || c == LOGICAL || c == TEMPORAL) && key->getType() != DT_SYMBOL)
        return splitByBound<long long>(n, ascending, want, [&](INDEX start, int len, long long* buf) {
            return key->getLongConst(start, len, buf);
        }, front, tied);
    if (c == FLOATING || c == DENARY) {
        builtin::Doubles d(key, "sort");
        return splitByBound<double>(n, ascending, want, [&](INDEX start, int, double*) {
            return d.data() + start;
        }, front, tied);
    }
    std::vector<std::string_view> texts(static_cast<size_t>(n));
    if (auto* sv = dynamic_cast<const StringVector*>(key.get())) {
        const QuorinString* text = sv->data();
        for (INDEX i = 0; i < n; ++i) texts[i] = std::string_view(text[i].data(), text[i].size());
    } else if (auto* sym = dynamic_cast<const SymbolVector*>(key.get())) {
        const int* codes = sym->codes();
        const SymbolBase& base = *sym->symbolBase();
        for (INDEX i = 0; i < n; ++i) {
            const QuorinString& t = base.getSymbol(codes[i]);
            texts[i] = std::string_view(t.data(), t.size());
        }
    } else {
        return false;
    }
    return splitByBound<std::string_view>(n, ascending, want, [&](INDEX start, int, std::string_view*) {
        return texts.data() + start;
    }, front, tied);
}

}  // namespace

bool QueryExpr::aliasesOwnNames(Table* t) const {
    std::vector<std::string> names;
    evaluateNames(t, names);
    size_t at = 0;
    for (size_t i = 0; i < select.size(); ++i) {
        if (select[i].star) {
            at += static_cast<size_t>(t->columns());
            continue;
        }
        // a name met before in the result is that column's, not this item's
        if (std::find(orderAliases.begin(), orderAliases.end(), i) != orderAliases.end() &&
            std::find(names.begin(), names.end(), select[i].name) != names.begin() + static_cast<long>(at))
            return false;
        ++at;
    }
    return true;
}

std::vector<INDEX> QueryExpr::keptInOrder(Frame& f, Table* t, const std::vector<INDEX>* kept, size_t want,
                                          bool last) const {
    INDEX n = kept ? static_cast<INDEX>(kept->size()) : t->rows();
    // Key k over the rows: a name of the select list reads that item's values over them, as
    // order() reads the result's columns before the table's.
    auto keyOf = [&](size_t k, const std::vector<INDEX>* rows) {
        if (!orderReadsResult) return evalIn(*orderBy[k].expr, f, t, rows);
        INDEX m = rows ? static_cast<INDEX>(rows->size()) : t->rows();
        std::vector<std::string> names;
        std::vector<ConstantSP> values;
        for (size_t i : orderAliases) {
            names.push_back(select[i].name);
            values.push_back(stretch(evalIn(*select[i].expr, f, t, rows), m, select[i].name));
        }
        ObjectPtr<Table> aliases = Util::createTable(names, values);
        if (aliases.isNull()) throw MemoryException();
        RowContext source{t, rows, {}}, result{aliases.get(), nullptr, {}};
        ContextGuard outer(source), inner(result);
        return orderBy[k].expr->eval(f);
    };
    if (want > 0 && static_cast<INDEX>(want) * 4 < n) {
        // The rows that may come first (last): those ahead by the first key, and of those tied
        // with the want-th, the ones ahead by the next key, and so on; then the order among those only.
        std::vector<INDEX> front, open;
        size_t need = want;
        for (size_t k = 0; k < orderBy.size(); ++k) {
            const std::vector<INDEX>* over = k == 0 ? kept : &open;
            INDEX m = over ? static_cast<INDEX>(over->size()) : t->rows();
            if (k > 0 && static_cast<INDEX>(need) * 4 >= m) break;
            ConstantSP key = keyOf(k, over);
            std::vector<INDEX> ahead, tied;
            if (!key->isVector() || key->size() != m || !splitAtWant(key, orderBy[k].desc == last, need, ahead, tied))
                break;
            if (over)
                for (std::vector<INDEX>* v : {&ahead, &tied})
                    for (INDEX& i : *v) i = (*over)[i];
            front.insert(front.end(), ahead.begin(), ahead.end());
            need -= ahead.size();
            open.swap(tied);
        }
        if (!front.empty() || !open.empty()) {
            front.insert(front.end(), open.begin(), open.end());
            std::sort(front.begin(), front.end());
            return keptInOrder(f, t, &front, 0, last);
        }
    }
    std::vector<INDEX> order;
    // stable passes from the last key to the first, as order() makes them
    for (size_t k = orderBy.size(); k-- > 0;) {
        ConstantSP key = keyOf(k, kept);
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

bool QueryExpr::firstRowsOfParts(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const {
    long long n = limitValue(f, top ? top : limit);
    size_t want = static_cast<size_t>(n >= 0 ? n : -n);
    // order by a name the result gives twice: the rows whole, as order() reads them
    bool whole = orderReadsResult && (orderColumns.empty() || !aliasesOwnNames(t));
    // The rows a part keeps: its first (last) n in the query's order, in the part's row order, so
    // that the query sorts the kept rows of all parts as it would the whole.
    auto firstOf = [&](Table* part, std::vector<INDEX>& at) {
        std::vector<INDEX> rows;
        bool filtered = filter(f, part, rows);
        const std::vector<INDEX>* kept = filtered ? &rows : nullptr;
        std::vector<INDEX> sorted;
        if (orderBy.empty()) {
            // in row order: the part's first (last) n kept rows
            INDEX all = kept ? static_cast<INDEX>(kept->size()) : part->rows();
            INDEX take = static_cast<INDEX>(std::min<size_t>(want, static_cast<size_t>(all)));
            INDEX from = n >= 0 ? 0 : all - take;
            at.resize(static_cast<size_t>(take));
            for (INDEX i = 0; i < take; ++i) at[i] = kept ? (*kept)[from + i] : from + i;
            return true;
        }
        if (whole) {
            Result r;
            plainSelect(f, part, kept, r);
            if (!r.hasSourceRows) return false;
            order(f, part, r);
            sorted.swap(r.sourceRows);
        } else {
            sorted = keptInOrder(f, part, kept, want, n < 0);
        }
        size_t take = std::min(want, sorted.size());
        at.assign(n >= 0 ? sorted.begin() : sorted.end() - take, n >= 0 ? sorted.begin() + take : sorted.end());
        std::sort(at.begin(), at.end());
        return true;
    };
    auto gathered = [](Table* part, const std::vector<INDEX>& at, std::vector<std::string>& names,
                       std::vector<std::vector<ConstantSP>>& columns) {
        if (names.empty()) {
            for (int c = 0; c < part->columns(); ++c) names.push_back(part->getColumnName(c));
            columns.resize(names.size());
        }
        for (size_t c = 0; c < names.size(); ++c)
            columns[c].push_back(gatherPositions(part->getColumn(static_cast<int>(c)), at));
    };
    auto table = [](const std::vector<std::string>& names, std::vector<std::vector<ConstantSP>>& parts) {
        std::vector<ConstantSP> columns;
        for (size_t c = 0; c < names.size(); ++c) columns.push_back(concatenate(parts[c], names[c]));
        parts.clear();
        ObjectPtr<Table> t = Util::createTable(names, columns);
        if (t.isNull()) throw MemoryException();
        return t;
    };
    std::vector<std::string> names;
    std::vector<std::vector<ConstantSP>> kept;
    bool applies = true;
    // keys first pays when the query reads columns besides them
    bool keysAreAll = !allColumns && std::includes(orderColumns.begin(), orderColumns.end(), usedColumns.begin(),
                                                   usedColumns.end());
    if (whole || orderBy.empty() || orderColumns.empty() || keysAreAll) {
        // without order, the first n rows are in the first parts that hold n
        size_t held = 0;
        eachPart(parts, [&](Table* part) {
            std::vector<INDEX> at;
            if (!firstOf(part, at)) return applies = false;
            gathered(part, at, names, kept);
            held += at.size();
            return !orderBy.empty() || n < 0 || held < want;
        });
        if (!applies || names.empty()) return false;
        answer = selectFrom(f, table(names, kept).get());
        return true;
    }
    // Keys first: each part's first rows found in the columns the conditions and keys read; the
    // query's first rows among them; the other columns read of the parts that hold those only.
    std::vector<size_t> partOf;
    std::vector<INDEX> rowOf;
    eachPart(parts, &orderColumns, [&](Table* part, size_t i) {
        std::vector<INDEX> at;
        firstOf(part, at);
        gathered(part, at, names, kept);
        partOf.insert(partOf.end(), at.size(), i);
        rowOf.insert(rowOf.end(), at.begin(), at.end());
        return true;
    });
    if (names.empty()) return false;
    ObjectPtr<Table> candidates = table(names, kept);
    std::vector<INDEX> sorted = keptInOrder(f, candidates.get(), nullptr, want, n < 0);
    size_t take = std::min(want, sorted.size());
    std::vector<INDEX> chosen(n >= 0 ? sorted.begin() : sorted.end() - take,
                              n >= 0 ? sorted.begin() + take : sorted.end());
    std::sort(chosen.begin(), chosen.end());
    names.clear();
    for (size_t k = 0; k < chosen.size();) {
        size_t i = partOf[chosen[k]];
        std::vector<INDEX> at;
        for (; k < chosen.size() && partOf[chosen[k]] == i; ++k) at.push_back(rowOf[chosen[k]]);
        ObjectPtr<Table> part = parts.read(i);
        gathered(part.get(), at, names, kept);
    }
    if (names.empty()) {
        // no row met the conditions: the query over none of the first part's rows
        ObjectPtr<Table> part = parts.read(0);
        gathered(part.get(), {}, names, kept);
    }
    answer = selectFrom(f, table(names, kept).get());
    return true;
}

bool QueryExpr::keptRowsOfParts(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const {
    // The columns the query reads in the table's order, as a whole read gives them: those the
    // where names read first, the others of the kept rows only.
    std::vector<std::string> names, first, rest;
    for (int c = 0; c < t->columns(); ++c) {
        const std::string& name = t->getColumnName(c);
        if (!allColumns && !std::binary_search(usedColumns.begin(), usedColumns.end(), name)) continue;
        names.push_back(name);
        bool filters = whereColumns.empty() || std::binary_search(whereColumns.begin(), whereColumns.end(), name);
        (filters ? first : rest).push_back(name);
    }
    if (names.empty()) return false;
    std::vector<std::vector<ConstantSP>> kept(names.size());
    eachPart(parts, &first, [&](Table* part, size_t i) {
        std::vector<INDEX> rows;
        filter(f, part, rows);
        if (rows.empty()) return true;
        ObjectPtr<Table> others;
        if (!rest.empty()) others = parts.read(i, rest);
        for (size_t c = 0; c < names.size(); ++c) {
            Table* from = part->getColumnIndex(names[c]) >= 0 ? part : others.get();
            kept[c].push_back(gatherPositions(from->getColumn(from->getColumnIndex(names[c])), rows));
        }
        return true;
    });
    if (kept[0].empty()) {
        // no row met the conditions: the query over none, typed as the table
        ConstantSP none = t->getInstance();
        if (none.isNull() || !none->isTable()) return false;
        answer = selectFrom(f, static_cast<Table*>(none.get()), false, true);
        return true;
    }
    std::vector<ConstantSP> columns;
    for (size_t c = 0; c < names.size(); ++c) {
        columns.push_back(concatenate(kept[c], names[c]));
        kept[c].clear();
    }
    ObjectPtr<Table> rows = Util::createTable(names, columns);
    if (rows.isNull()) throw MemoryException();
    columns.clear();
    answer = selectFrom(f, rows.get(), true, true);
    return true;
}

bool QueryExpr::groupsOfParts(Frame& f, const dfs::TableParts& parts, ConstantSP& answer) const {
    // Each part's answer in turn, appended to the answer's columns at once: groups in the order
    // they first appear, each group's rows laid together, as over the whole.
    bool cuts = top || limit;
    INDEX bound = 0;
    for (size_t i = 0; i < parts.count() && where.empty() && !cuts; ++i) bound += parts.rows(i);
    std::vector<std::string> names;
    std::vector<VectorSP> out;
    bool table = false, applies = true;
    eachPart(parts, [&](Table* part) {
        ConstantSP got = selectFrom(f, part, true);
        std::vector<ConstantSP> columns;
        if (got->isTable()) {
            auto* r = static_cast<Table*>(got.get());
            for (int c = 0; c < r->columns(); ++c) columns.push_back(r->getColumn(c));
            if (out.empty())
                for (int c = 0; c < r->columns(); ++c) names.push_back(r->getColumnName(c));
        } else if (got->isVector()) {
            columns.push_back(got);
        } else {
            return applies = false;
        }
        if (out.empty()) {
            table = got->isTable();
            for (const ConstantSP& c : columns) {
                VectorSP v = Util::createVector(c->getType(), 0, std::max(bound, c->size()), true, c->getExtraParam());
                if (v.isNull()) return applies = false;
                out.push_back(v);
            }
        }
        if (got->isTable() != table || columns.size() != out.size()) return applies = false;
        for (size_t c = 0; c < columns.size(); ++c)
            if (columns[c]->getType() != out[c]->getType() || !out[c]->append(columns[c])) return applies = false;
        return true;
    });
    if (!applies || out.empty()) return false;
    if (!table) {
        answer = out[0];
        return true;
    }
    std::vector<ConstantSP> columns(out.begin(), out.end());
    ObjectPtr<Table> r = Util::createTable(names, columns);
    if (r.isNull()) throw MemoryException();
    answer = r;
    return true;
}

}  // namespace qrn::script::sqlplan
