// group by and context by: the groups of a query's kept rows, the grouped kernel
// for the aggregates it computes directly, and the select list per group otherwise.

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

namespace qrn::script::sqlplan {

// Turns a query's kept rows into numbered groups and computes its select list over them. groupKeys
// evaluates the group-by expressions, numberGroups gives each row a group id in order of first
// appearance (optionally ranked by key value), and layGroups counting-sorts the rows so each group
// is one contiguous run bounded by offsets. For group by, groupedSelect first tries the kernel
// (kernelCovers, groupedKernel, kernelItems), which folds simple aggregates straight into
// per-group arrays, and otherwise evaluates the select list and having on each group. For context
// by, contextSelect runs items with a grouped form once over all laid-out groups and the rest per
// group, cutting each group by top or limit. perGroupColumn puts one item's per-group values back
// in kept-row order, and fillIntervals adds rows for missing interval buckets.
ConstantSP QueryExpr::perGroupColumn(Frame& f, Table* t, const std::vector<INDEX>& kept,
    const SelectItem& item) const {
    const std::string& name = item.name;
    // Unsorted grouping: ids follow first appearance among the kept rows, which is enough since
    // the result is put back in kept-row order at the end.
    Grouping grouping = groupRows(f, t, &kept, false);
    std::vector<INDEX> laid, offsets;
    layGroups(grouping, &kept, laid, offsets);
    INDEX n = static_cast<INDEX>(kept.size());
    ConstantSP joined;
    // A grouped form gives one value per laid-out row; a null result means the item has none or
    // declined, and each group is then evaluated alone below.
    if (grouping.count > 0)
        joined = groupedValue(f, t, item, builtin::GroupRows{laid, offsets, &grouping.id, &kept});
    if (joined.isNull()) {
        std::vector<ConstantSP> parts;
        for (INDEX gi = 0; gi < grouping.count; ++gi) {
            // Group gi's rows are laid[offsets[gi]] up to laid[offsets[gi + 1]]; the parts are
            // concatenated in group order, so joined lines up with laid position by position.
            std::vector<INDEX> g(laid.begin() + offsets[gi], laid.begin() + offsets[gi + 1]);
            parts.push_back(stretch(evalIn(*item.expr, f, t, &g), static_cast<INDEX>(g.size()), name));
        }
        joined = concatenate(parts, name);
    }
    // each kept row's place among the groups laid out, in the order layGroups gave them
    std::vector<INDEX> back(n);
    // next starts at each group's offset and back[i] takes the next free place in row i's group;
    // because layGroups keeps a group's rows in ascending order, that is exactly where row i was
    // laid. Example: ids 1, 0, 1 give offsets 0, 1, 3, next 0, 1 and back 1, 0, 2.
    std::vector<INDEX> next(offsets.begin(), offsets.end() - 1);
    for (INDEX i = 0; i < n; ++i) back[i] = next[grouping.id[i]]++;
    // Gathering joined at back yields one value per kept row, in the kept rows' own order.
    return gatherPositions(joined, back);
}

// n is the kept count when a row list is given, else the whole table; the resulting ids are
// indexed by position in kept, not by table row.
QueryExpr::Grouping QueryExpr::groupRows(Frame& f, Table* t, const std::vector<INDEX>* kept, bool sorted,
    std::vector<INDEX>* order) const {
    INDEX n = kept ? static_cast<INDEX>(kept->size()) : t->rows();
    return numberGroups(groupKeys(f, t, kept), n, sorted, order);
}

// Each key is brought to n entries, one per row, because numberGroups indexes every key by row
// position.
std::vector<ConstantSP> QueryExpr::groupKeys(Frame& f, Table* t, const std::vector<INDEX>* kept) const {
    INDEX n = kept ? static_cast<INDEX>(kept->size()) : t->rows();
    std::vector<ConstantSP> keys;
    for (size_t k = 0; k < groupBy.size(); ++k)
        keys.push_back(stretch(evalIn(*groupBy[k], f, t, kept), n, groupNames[k]));
    return keys;
}

// Combines the keys one at a time: ids come from the first key, then each further key splits the
// current groups, new ids being handed out in order of first appearance with first[id] holding
// that group's first row. With no keys every row is group 0, and there is one group unless n is
// zero.
QueryExpr::Grouping QueryExpr::numberGroups(const std::vector<ConstantSP>& keys, INDEX n, bool sorted,
    std::vector<INDEX>* order) {
    Grouping g;
    std::vector<INDEX> first;
    if (keys.empty()) {
        g.id.assign(n, 0);
        first.assign(n ? 1 : 0, 0);
    } else {
        // groupNumbers fills the first key's id for each row and the first row of each of its
        // groups.
        groupNumbers(keys[0], g.id, first);
        for (size_t k = 1; k < keys.size(); ++k) {
            DATA_CATEGORY c = keys[k]->getCategory();
            // The fast path needs a vector of exactly n integer-like values read as long long; any
            // other key is numbered on its own below and then combined.
            if ((c == INTEGRAL || c == TEMPORAL || c == LOGICAL) && keys[k]->isVector() && keys[k]->size() == n) {
                // integers pair with the groups so far as they are read: no numbering of the key's
                // own, a vector of n, beside the groups'
                struct PairHash {
                    size_t operator()(const std::pair<INDEX, long long>& p) const {
                        // unsigned: the key's bits mixed in, with no overflow for the widest keys
                        return std::hash<unsigned long long>()(static_cast<unsigned long long>(p.second) * 1000003ULL ^
                                                               static_cast<unsigned long long>(p.first));
                    }
                };
                // Maps (group so far, key value) to the new group id; ids are handed out as pairs
                // first appear, so they stay in first-appearance order.
                std::unordered_map<std::pair<INDEX, long long>, INDEX, PairHash> combined;
                first.clear();
                // Reading through a fixed buffer of 4096 longs keeps each read in bounded blocks
                // rather than one copy of all n values.
                constexpr int kBlock = 4096;
                long long buf[kBlock];
                for (INDEX start = 0; start < n; start += kBlock) {
                    int len = static_cast<int>(std::min<INDEX>(kBlock, n - start));
                    const long long* p = keys[k]->getLongConst(start, len, buf);
                    for (int j = 0; j < len; ++j) {
                        INDEX i = start + j;
                        // Overwriting g.id[i] in place works because the row's old id goes into
                        // the pair before the new one is stored.
                        auto it = combined.try_emplace({g.id[i], p[j]}, static_cast<INDEX>(first.size()));
                        if (it.second) first.push_back(i);
                        g.id[i] = it.first->second;
                    }
                }
                continue;
            }
            std::vector<INDEX> part, partFirst;
            // m is the number of this key's own groups, so g.id * m + part is a distinct code per
            // pair: old group 2, m = 5 and part 3 give 13.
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
    // count is the number of distinct combined keys, and first[j] the first row of group j.
    g.count = static_cast<INDEX>(first.size());
    std::vector<INDEX> groupOrder(g.count);
    std::iota(groupOrder.begin(), groupOrder.end(), 0);
    if (sorted && g.count > 1) {
        // stable passes from the last key to the first
        for (size_t k = keys.size(); k-- > 0;) {
            std::vector<INDEX> at(g.count);
            // A group's key value is read at its first row, as all of its rows share it.
            for (INDEX j = 0; j < g.count; ++j) at[j] = first[groupOrder[j]];
            std::vector<INDEX> p = sortedPositions(gatherPositions(keys[k], at), true);
            std::vector<INDEX> next(g.count);
            // p permutes the current order, so composing keeps groupOrder a list of group ids from
            // smallest key to largest.
            for (INDEX j = 0; j < g.count; ++j) next[j] = groupOrder[p[j]];
            groupOrder.swap(next);
        }
        // Without an order out-parameter the ids are renumbered to their rank, so group 0 has the
        // smallest key; with one, ids keep their first-appearance numbers and the caller maps
        // through order.
        if (!order) {
            std::vector<INDEX> rank(g.count);
            for (INDEX j = 0; j < g.count; ++j) rank[groupOrder[j]] = j;
            renumber(g.id.data(), static_cast<INDEX>(g.id.size()), rank.data());
        }
    }
    // keyValues below follow groupOrder, so they are in key order when sorted was asked and in
    // first-appearance order otherwise.
    if (order) *order = groupOrder;
    std::vector<INDEX> at(g.count);
    for (INDEX j = 0; j < g.count; ++j) at[j] = first[groupOrder[j]];
    for (const ConstantSP& key : keys) g.keyValues.push_back(gatherPositions(key, at));
    return g;
}

// Counting sort of row positions by group id: group j occupies laid[offsets[j]] to laid[offsets[j
// + 1]], laid holds kept's table rows (or plain positions when kept is null), and both paths below
// keep each group's rows in ascending order.
void QueryExpr::layGroups(const Grouping& g, const std::vector<INDEX>* kept, std::vector<INDEX>& laid,
    std::vector<INDEX>& offsets) {
    offsets.assign(g.count + 1, 0);
    INDEX n = static_cast<INDEX>(g.id.size());
    const INDEX* __restrict id = g.id.data();
    // The parallel path keeps one count array per chunk for every group, so it is limited to 65536
    // groups.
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
        // Prefix over groups, then over chunks within a group: chunk c's cursor for group j starts
        // after group j's rows from the chunks before c, which keeps each group in row order.
        // Example: two chunks holding 2 and 1 rows of group 0 get cursors 0 and 2, and group 1
        // begins at 3.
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
        // Each chunk writes only the places its cursors own, so the chunks need no lock between
        // them.
        parallel::forEach(chunks.count, [&](size_t c) {
            INDEX* next = cursors[c].data();
            for (size_t i = chunks.begin(c), e = chunks.end(c); i < e; ++i)
                to[next[id[i]]++] = from ? from[i] : static_cast<INDEX>(i);
        });
        return;
    }
    // Counts go into offsets shifted by one so the prefix sum turns them into starts: ids 1, 0, 1
    // give 0, 1, 2 and then offsets 0, 1, 3.
    INDEX* __restrict count = offsets.data() + 1;
    for (INDEX i = 0; i < n; ++i) ++count[id[i]];
    for (INDEX j = 0; j < g.count; ++j) offsets[j + 1] += offsets[j];
    // cursor copies the group starts and advances as each row is placed; without kept the example
    // gives laid 1, 0, 2.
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

// Gives the same grouping as one vector of table rows per group, each ascending; with sorted,
// group index j follows key order because numberGroups renumbers the ids when no order is
// requested.
std::vector<std::vector<INDEX>> QueryExpr::makeGroups(Frame& f, Table* t, const std::vector<INDEX>* kept,
    bool sorted, std::vector<ConstantSP>* keyValues) const {
    Grouping g = groupRows(f, t, kept, sorted);
    // Exact sizes are counted first so each group's vector is reserved once.
    std::vector<INDEX> sizes(g.count, 0);
    for (INDEX x : g.id) ++sizes[x];
    std::vector<std::vector<INDEX>> groups(g.count);
    for (INDEX j = 0; j < g.count; ++j) groups[j].reserve(sizes[j]);
    for (INDEX i = 0; i < static_cast<INDEX>(g.id.size()); ++i) groups[g.id[i]].push_back(kept ? (*kept)[i] : i);
    if (keyValues) *keyValues = std::move(g.keyValues);
    return groups;
}

bool QueryExpr::groupKept(Frame& f, Table* t, const std::vector<INDEX>& g, const std::vector<std::string>& names,
    const std::vector<ConstantSP>& values) const {
    if (!having) return true;
    // Having sees the group's rows through this context, and its cache holds the aliased select
    // results under their names.
    RowContext ctx{t, &g, {}};
    for (const SelectItem& item : select) {
        if (!item.aliased) continue;
        auto it = std::find(names.begin(), names.end(), item.name);
        if (it != names.end()) ctx.cache[item.name] = values[it - names.begin()];
    }
    ContextGuard guard(ctx);
    ConstantSP v = having->eval(f);
    // A one-element vector, such as an aggregate over the group, counts as its single value; any
    // other vector is left for isTrueScalar to judge.
    if (!v->isScalar() && v->size() == 1) v = v->get(0);
    return isTrueScalar(v);
}

bool QueryExpr::isKeyName(const std::string& name) const {
    return std::find(groupNames.begin(), groupNames.end(), name) != groupNames.end();
}

bool QueryExpr::kernelCovers(Table* t) const {
    // A having that is not over groups, an empty select, distinct, or an order by per group sends
    // the query to the general path.
    if ((having && !havingOverGroups) || select.empty() || distinct) return false;
    for (const OrderItem& o : orderBy)
        if (o.perGroup) return false;
    auto covered = [&](const SelectItem& item) {
        if (item.star) return false;
        // Key columns come from the grouping's key values, so a bare key needs no fold.
        if (item.plainColumn && isKeyName(item.name)) return true;
        if (item.aggregate.empty()) return false;
        if (item.aggregate == kCountRows) return true;
        int c = t->getColumnIndex(item.aggregateColumn);
        // An aggregate over anything but an existing table column is left to the general path.
        if (c < 0) return false;
        // first and last take a row of the column, whatever its type
        if (item.aggregate == "first" || item.aggregate == "last") return true;
        auto numeric = [&](int col) {
            DATA_CATEGORY cat = Util::getCategory(t->getColumnType(col));
            return cat == INTEGRAL || cat == FLOATING;
        };
        // A weighted aggregate also needs its weight to be an existing integral or floating
        // column.
        if (!item.aggregateWeight.empty()) {
            int w = t->getColumnIndex(item.aggregateWeight);
            if (w < 0 || !numeric(w)) return false;
        }
        // The other folds read values as numbers, so only integral and floating columns qualify;
        // temporal, logical and text columns take the general path.
        return numeric(c);
    };
    return std::all_of(select.begin(), select.end(), covered) &&
           std::all_of(havingItems.begin(), havingItems.end(), covered);
}

// Slots give each row a slot id and list, in key order, the slots that hold groups; s.order's
// length is the number of output rows.
QueryExpr::Slots QueryExpr::kernelSlots(Frame& f, Table* t, const std::vector<INDEX>* kept) const {
    Slots s;
    s.rows = kept ? static_cast<INDEX>(kept->size()) : t->rows();
    std::vector<ConstantSP> keys = groupKeys(f, t, kept);
    std::vector<INDEX> first;
    // The symbol path applies to a single key only; on success a slot is a symbol code and sizes
    // is already counted.
    if (keys.size() == 1 && symbolSlots(keys[0], s.id, s.slots, s.sizes, first)) {
        // symbols fold on their codes: no pass numbers the groups
        s.codesOf = keys[0];
        std::vector<INDEX> present, at;
        for (INDEX c = 0; c < s.slots; ++c)
            if (s.sizes[c] > 0) present.push_back(c), at.push_back(first[c]);
        // Sorting the key values at those rows gives the output order: s.order holds codes and
        // keyValues the matching keys.
        std::vector<INDEX> p = sortedPositions(gatherPositions(keys[0], at), true);
        std::vector<INDEX> sortedAt(p.size());
        s.order.resize(p.size());
        for (size_t j = 0; j < p.size(); ++j) s.order[j] = present[p[j]], sortedAt[j] = at[p[j]];
        s.keyValues.push_back(gatherPositions(keys[0], sortedAt));
        return s;
    }
    // With order requested, numberGroups leaves the ids in first-appearance numbering and puts the
    // sorted slot list in s.order.
    s.numbered = numberGroups(keys, s.rows, true, &s.order);
    // s.id points into s.numbered.id rather than owning the ids, so the Slots must outlive every
    // use of id.
    s.id = s.numbered.id.data();
    s.slots = s.numbered.count;
    s.keyValues = std::move(s.numbered.keyValues);
    return s;
}

// Folds a 64-bit integer column per slot with sum, min or max and lays the slots out in g.order,
// with LONG_NULL for slots where seen is unset. Sum stays DT_LONG, while min and max are cast back
// to the column's type, so a DT_INT column's min comes out DT_INT.
ConstantSP QueryExpr::integralAggregate(const ConstantSP& col, const std::string& fn, const Slots& g) {
    Fold op = fn == "sum" ? Fold::Sum : fn == "min" ? Fold::Min : Fold::Max;
    std::vector<long long> acc;
    std::vector<char> seen;
    foldLongs(col, g.id, col->size(), g.slots, op, acc, seen);
    // count is the number of groups, fewer than slots when some symbol codes have no rows.
    INDEX count = static_cast<INDEX>(g.order.size());
    std::vector<long long> out(count);
    for (INDEX j = 0; j < count; ++j) out[j] = seen[g.order[j]] ? acc[g.order[j]] : LONG_NULL;
    VectorSP v = Util::createVector(DT_LONG, count);
    if (count) v->setLong(0, static_cast<int>(count), out.data());
    if (op != Fold::Sum && col->getType() != DT_LONG) return OperatorImp::cast(v, new Int(col->getType()));
    return v;
}

// Key columns go first, then the select items in select order; with a having over groups its
// hidden items are folded too and keepGroupsHaving cuts the rows.
bool QueryExpr::groupedKernel(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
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
    if (keepGroupsHaving(f, t, hidden, r, count)) return true;
    // r is cleared so that the false return lets groupedSelect rebuild the whole result on the
    // general path.
    r = Result();
    return false;
}

// The having expression is evaluated once over whole columns with one entry per group, the hidden
// having items and aliased select columns being in the cache.
bool QueryExpr::keepGroupsHaving(Frame& f, Table* t, const Result& hidden, Result& r, INDEX groups) const {
    RowContext values{t, nullptr, {}};
    for (size_t c = 0; c < hidden.names.size(); ++c) values.cache[hidden.names[c]] = hidden.columns[c];
    for (size_t c = 0; c < r.names.size(); ++c) {
        auto item = std::find_if(select.begin(), select.end(),
                                 [&](const SelectItem& i) { return i.aliased && i.name == r.names[c]; });
        // Aliased select columns are cached after the hidden ones, so on a shared name having sees
        // the select's column.
        if (item != select.end()) values.cache[r.names[c]] = r.columns[c];
    }
    ConstantSP keep;
    {
        ContextGuard guard(values);
        keep = havingOverGroups->eval(f);
    }
    std::vector<INDEX> at;
    // A scalar true keeps every group; a scalar false falls through with at empty, so every column
    // is cut to zero rows.
    if (keep->isScalar()) {
        if (isTrueScalar(keep)) return true;
    } else if (keep->isVector() && keep->size() == groups && keep->getCategory() == LOGICAL) {
        for (INDEX j = 0; j < groups; ++j)
            if (!keep->isNull(j) && keep->getBool(j)) at.push_back(j);
        if (static_cast<INDEX>(at.size()) == groups) return true;
    } else {
        // Any other result cannot be applied per group, so the caller falls back.
        return false;
    }
    for (ConstantSP& column : r.columns) column = gatherPositions(column, at);
    return true;
}

// Appends one column per non-key item, each with one value per group in g.order. Sums, counts and
// squared deviations are cached by aggregate column in sums and deviations, so sum, avg, count and
// var over one column share their folds. g is taken by reference because sizes, firstRow and
// lastRow are filled into it on first need.
void QueryExpr::kernelItems(Table* t, const std::vector<INDEX>* kept, Slots& g, const std::vector<SelectItem>& items,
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
            // The symbol path has already given sizes; only numbered grouping counts them here.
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
            // firstRow and lastRow hold positions among the kept rows, mapped to table rows
            // through kept below.
            if (g.firstRow.empty()) groupEnds(g.id, g.rows, g.slots, g.firstRow, g.lastRow);
            const std::vector<INDEX>& end = item.aggregate == "first" ? g.firstRow : g.lastRow;
            std::vector<INDEX> at(count);
            for (INDEX j = 0; j < count; ++j) {
                INDEX row = end[g.order[j]];
                at[j] = kept ? (*kept)[row] : row;
            }
            r.names.push_back(item.name);
            // first and last gather from the table column itself, which is why any column type is
            // accepted for them.
            r.columns.push_back(gatherPositions(t->getColumn(t->getColumnIndex(item.aggregateColumn)), at));
            continue;
        }
        ConstantSP col = ctx.column(item.aggregateColumn);
        const std::string& name = item.aggregate;
        if (!item.aggregateWeight.empty()) {
            // sums of x * w and of w over the rows where both are present
            builtin::Doubles x(col, name.c_str()), w(ctx.column(item.aggregateWeight), name.c_str());
            Folded products, weights;
            // products.cnt counts the rows where both x and w are present; a group with none gives
            // null.
            foldWeighted(x.data(), w.data(), g.id, x.size(), g.slots, products.acc, weights.acc, products.cnt);
            double* out;
            VectorSP v = builtin::newDoubles(count, out);
            for (INDEX j = 0; j < count; ++j) {
                INDEX slot = g.order[j];
                double sw = weights.acc[slot];
                // Example: x 2, 4 with w 1, 3 gives a sum of x * w of 14 and a sum of w of 4, so
                // wavg is 3.5; other weighted names return 14.
                bool none = products.cnt[slot] == 0 || (name == "wavg" && sw == 0);
                // kWeightSum: the partial a partition gives for wavg besides its wsum
                out[j] = none                 ? DOUBLE_NULL
                         : name == "wavg"     ? products.acc[slot] / sw
                         : name == kWeightSum ? sw
                                              : products.acc[slot];
            }
            // Partial results are combined later across partitions, so they keep raw values; a
            // final result turns non-finite values into nulls.
            if (!item.partial) finiteOrNull(out, count);
            builtin::markDoubleNulls(v, out, count);
            r.names.push_back(item.name);
            r.columns.push_back(v);
            continue;
        }
        if (isSpreadAggregate(name)) {
            // two passes as the aggregate makes them: the groups' means, then their squared deviations
            builtin::Doubles x(col, name.c_str());
            // The sum fold is shared with sum, avg or count over the same column, and m2 with the
            // other spread aggregates over it.
            Folded& sum = sums[item.aggregateColumn];
            if (sum.acc.empty() && g.slots > 0)
                foldDoubles(x.data(), g.id, x.size(), g.slots, Fold::Sum, sum.acc, sum.cnt);
            Folded& m2 = deviations[item.aggregateColumn];
            if (m2.acc.empty() && g.slots > 0) {
                std::vector<double> mean(g.slots);
                // Empty slots get mean 0, which does no harm since they give null below.
                for (INDEX k = 0; k < g.slots; ++k) mean[k] = sum.cnt[k] ? sum.acc[k] / sum.cnt[k] : 0;
                foldSquaredDeviations(x.data(), g.id, x.size(), g.slots, mean, m2.acc, m2.cnt);
            }
            bool sample = name == "var" || name == "std", root = name == "std" || name == "stdp";
            double* out;
            VectorSP v = builtin::newDoubles(count, out);
            for (INDEX j = 0; j < count; ++j) {
                INDEX slot = g.order[j];
                long long n = sum.cnt[slot];
                // Sample variance needs two values and population variance one. Example: values 1
                // and 3 give mean 2 and m2 2, so var 2, varp 1 and std about 1.414.
                if (n < (sample ? 2 : 1)) {
                    out[j] = DOUBLE_NULL;
                    continue;
                }
                double var = m2.acc[slot] / static_cast<double>(sample ? n - 1 : n);
                out[j] = root ? std::sqrt(var) : var;
            }
            if (!item.partial) finiteOrNull(out, count);
            builtin::markDoubleNulls(v, out, count);
            r.names.push_back(item.name);
            r.columns.push_back(v);
            continue;
        }
        if (Util::getCategory(col->getType()) == INTEGRAL && item.aggregate != "avg" &&
            item.aggregate != "count" && item.aggregate != kFloatSum) {
            // exact in 64 bits: a double holds integers up to 2^53 only
            r.names.push_back(item.name);
            r.columns.push_back(integralAggregate(col, item.aggregate, g));
            continue;
        }
        const std::string& fn = item.aggregate;
        bool isMin = fn == "min", isMax = fn == "max";
        Folded own;
        // min and max need a fold of their own; other names reuse the column's cached sum and
        // count.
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
            // count gives the fold's count even for an empty group, so it is 0 there rather than
            // null.
            if (fn == "count") out[j] = static_cast<double>(cnt);
            else if (cnt == 0) out[j] = DOUBLE_NULL;
            else out[j] = fn == "avg" ? folded->acc[slot] / cnt : folded->acc[slot];
        }
        if (!item.partial) finiteOrNull(out, count);
        builtin::markDoubleNulls(v, out, count);
        ConstantSP result = v;
        // kFloatSum stays a double column, without the cast that the other aggregates get below.
        if (fn == kFloatSum) {
            r.names.push_back(item.name);
            r.columns.push_back(result);
            continue;
        }
        // the types the aggregates give on their own
        DATA_TYPE type = col->getType();
        bool integral = Util::getCategory(type) == INTEGRAL;
        // count becomes DT_LONG, and min or max of a non-double column, such as DT_FLOAT, goes
        // back to that column's type.
        if (fn == "count" || (fn == "sum" && integral)) result = OperatorImp::cast(result, new Int(DT_LONG));
        else if ((isMin || isMax) && type != DT_DOUBLE) result = OperatorImp::cast(result, new Int(type));
        r.names.push_back(item.name);
        r.columns.push_back(result);
    }
}

void QueryExpr::groupedSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
    if (kernelCovers(t) && groupedKernel(f, t, kept, r)) return;
    std::vector<ConstantSP> keyValues;
    // Sorted grouping makes the output rows follow key order, and keyValues come out in that same
    // order.
    std::vector<std::vector<INDEX>> groups = makeGroups(f, t, kept, true, &keyValues);
    std::vector<INDEX> keep;
    std::vector<std::vector<ConstantSP>> perColumn;
    std::vector<std::string> names;
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::string> n;
        std::vector<ConstantSP> v;
        evaluateSelect(f, t, &groups[g], n, v);
        // Groups failing having are skipped; keep records the indices of those kept, used for the
        // key values and groupRows.
        if (!groupKept(f, t, groups[g], n, v)) continue;
        keep.push_back(static_cast<INDEX>(g));
        // Names and column count come from the first kept group, and later groups' values are read
        // by the same positions.
        if (perColumn.empty()) perColumn.resize(v.size()), names = n;
        for (size_t c = 0; c < v.size(); ++c) {
            ConstantSP x = v[c];
            bool isKey = std::find(groupNames.begin(), groupNames.end(), n[c]) != groupNames.end();
            if (!x->isScalar()) {
                // A key column evaluated over its group can give one value per row, so any
                // nonempty key vector is accepted and its first element used; other items must
                // give exactly one value.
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
        // Key columns get their type from evaluating the key expression over no rows.
        for (size_t k = 0; k < groupNames.size(); ++k) {
            ConstantSP key = evalIn(*groupBy[k], f, t, &none);
            r.names.push_back(groupNames[k]);
            r.columns.push_back(Util::createVector(key->getType(), 0, 0, true, key->getExtraParam()));
        }
        for (size_t c = 0; c < v.size(); ++c) {
            if (std::find(groupNames.begin(), groupNames.end(), names[c]) != groupNames.end()) continue;
            // A select item with no type over no rows gets an empty DT_DOUBLE column.
            DATA_TYPE ty = v[c]->getType() == DT_VOID ? DT_DOUBLE : v[c]->getType();
            r.names.push_back(names[c]);
            r.columns.push_back(Util::createVector(ty, 0, 0, true, v[c]->getExtraParam()));
        }
        return;
    }
    // Key columns come from keyValues, in sorted group order, and keep picks those that passed
    // having; the select's own key columns are skipped below.
    for (size_t k = 0; k < groupNames.size(); ++k) {
        r.names.push_back(groupNames[k]);
        r.columns.push_back(gatherPositions(keyValues[k], keep));
    }
    for (size_t c = 0; c < perColumn.size(); ++c) {
        if (std::find(groupNames.begin(), groupNames.end(), names[c]) != groupNames.end()) continue;
        r.names.push_back(names[c]);
        r.columns.push_back(concatenate(perColumn[c], names[c]));
    }
    // The groups' rows are kept only when order by has per-group items, which need them later.
    if (std::any_of(orderBy.begin(), orderBy.end(), [](const OrderItem& o) { return o.perGroup; }))
        for (INDEX g : keep) r.groupRows.push_back(std::move(groups[g]));
}

// Treats the last group key as the interval column: between consecutive result rows with the same
// earlier keys, each missing bucket becomes a new row, filled by method prev, post, linear or
// null, or with a fill value.
void QueryExpr::fillIntervals(Frame& f, Result& r) const {
    size_t k = groupNames.size() - 1;
    // Nothing is filled for aggregated results, when the last key column is not where expected, or
    // when groupRows must stay aligned with the rows.
    if (r.aggregated || r.columns.size() <= k || r.names[k] != groupNames[k] || !r.groupRows.empty()) return;
    ConstantSP fill = intervalFill->eval(f);
    // The fill is a method name only as a literal scalar; any other value is written into the new
    // rows as it is.
    std::string method = fill->isScalar() && fill->getCategory() == LITERAL ? fill->getString() : "";
    if (method == "none" || r.rows() < 2) return;
    const ConstantSP key = r.columns[k];
    long long width = builtin::timeWidth(key, intervalWidth->eval(f), "interval", "duration");
    std::vector<long long> raw(r.rows());
    // The key is read as long long ticks so that labels can be stepped by width.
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
        // Example: labels 0 and 30 with width 10 give new rows labelled 10 and 20, each with
        // before i and after i + 1.
        if ((raw[i + 1] - raw[i]) / width > 10'000'000) queryError("interval: too many empty buckets to fill");
        for (long long x = raw[i] + width; x < raw[i + 1]; x += width) plan.push_back({-1, i, i + 1, x});
    }
    // When no gap was found the result is left as it is.
    if (static_cast<INDEX>(plan.size()) == n) return;
    INDEX m = static_cast<INDEX>(plan.size());
    std::vector<INDEX> src(m), before(m), after(m);
    std::vector<long long> labels(m);
    for (INDEX i = 0; i < m; ++i) {
        src[i] = plan[i].src;
        // Existing rows point to themselves in before and after, so prev, post and linear copy
        // them unchanged.
        before[i] = plan[i].src >= 0 ? plan[i].src : plan[i].before;
        after[i] = plan[i].src >= 0 ? plan[i].src : plan[i].after;
        labels[i] = plan[i].label;
    }
    for (size_t j = 0; j < r.columns.size(); ++j) {
        ConstantSP& col = r.columns[j];
        if (j == k) {
            // The key column takes the labels, new ones included, with its null flag set only if a
            // label is LONG_NULL.
            VectorSP v = Util::createVector(col->getType(), m, m, true, col->getExtraParam());
            v->setLong(0, static_cast<int>(m), labels.data());
            v->setNullFlag(std::find(labels.begin(), labels.end(), LONG_NULL) != labels.end());
            col = v;
        } else if (j < k || method == "prev") {
            // Earlier key columns always copy the row before, as a new row belongs to its group.
            col = gatherPositions(col, before);
        } else if (method == "post") {
            col = gatherPositions(col, after);
        } else if (method == "linear" && col->getCategory() == FLOATING) {
            std::vector<double> v(m);
            // Each new value is interpolated by the label's place between its two neighbours: 1 at
            // label 0 and 4 at label 30 give 2 at label 10.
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
            // Only a value fill is written into the new rows; set returning false means the value
            // cannot go into that column.
            if (!fill->isNull() && method != "null" && method != "linear")
                for (INDEX i = 0; i < m; ++i)
                    if (src[i] < 0 && !out->set(i, fill))
                        queryError("interval: the fill value does not fit the column " + r.names[j]);
            col = out;
        }
    }
}

// Returns the rows reordered by the order items evaluated over them, each ascending unless desc.
std::vector<INDEX> QueryExpr::sortRows(Frame& f, Table* t, const std::vector<INDEX>& rows,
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
        // order holds positions into rows; the earlier key is read in that order and sorted, and
        // composing keeps ties in the later keys' order.
        order = composePositions(order, sortedPositions(gatherPositions(key, order), !by[k].desc));
    }
    // Mapping the positions through rows turns them back into table row numbers.
    return composePositions(rows, order);
}

// Returns one entry per output column: a star leaves a null entry for each table column, and every
// other item its grouped value or null. An all-null list comes back empty, which callers take as
// no grouped form at all.
std::vector<ConstantSP> QueryExpr::overAllGroups(Frame& f, Table* t, const builtin::GroupRows& g) const {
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

// Builds the arguments of the item's grouped form from table columns and evaluated literals and
// calls it once over all groups; a null result tells the caller to evaluate the item group by
// group.
ConstantSP QueryExpr::groupedValue(Frame& f, Table* t, const SelectItem& item, const builtin::GroupRows& g) {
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
        // Without the column, the literal is evaluated once and stands for the argument.
        args.push_back(c >= 0 ? t->getColumn(c) : item.groupedLiterals[i]->eval(f));
    }
    builtin::Call call{f.heap, args, item.overGroups.name};
    try {
        ConstantSP v = item.overGroups.grouped(call, g);
        // The grouped form must give one value per laid row; any other shape counts as no grouped
        // form.
        if (!v.isNull() && (!v->isVector() || v->size() != static_cast<INDEX>(g.rows.size()))) return ConstantSP();
        return v;
    } catch (const MemoryException&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return ConstantSP();
    }
}

// Each output column has one value per kept row, the groups coming in first-appearance order, and
// r.sourceRows lists each output row's table row.
void QueryExpr::contextSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const {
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
    // perGroup n keeps a group's first n rows and -n its last n. Example: -2 over a group of 5
    // keeps positions 3 and 4.
    long long perGroup = cutBy ? limitValue(f, cutBy) : 0;
    // Items with a grouped form run once over all groups; having needs
    // each group's values, so it keeps the per-group path.
    std::vector<ConstantSP> whole;
    bool sorted = false;
    // the groups' rows still ascending: columns can be laid out in one pass
    const std::vector<INDEX>* groupOf = &grouping.id;
    if (!having && groupCount > 0 &&
        std::any_of(select.begin(), select.end(), [](const SelectItem& i) { return i.overGroups.grouped; })) {
        // csort reorders each group's run of laid in place; groupOf is dropped because a group's
        // rows are no longer ascending.
        if (!csort.empty()) {
            for (INDEX gi = 0; gi < groupCount; ++gi) {
                std::vector<INDEX> g = sortRows(f, t, groupAt(gi), csort);
                std::copy(g.begin(), g.end(), laid.begin() + offsets[gi]);
            }
            groupOf = nullptr;
        }
        // sorted records that laid already holds the csorted groups, so the per-group loop does
        // not sort them again.
        sorted = true;
        whole = overAllGroups(f, t, builtin::GroupRows{laid, offsets, groupOf, kept});
    }
    // Without items left to evaluate per group, the rows kept are all
    // that is needed: bare columns are laid out once below.
    bool eachGroup = whole.empty();
    // at walks whole, which has one entry per table column for a star.
    for (size_t i = 0, at = 0; !eachGroup && i < select.size(); ++i) {
        const SelectItem& item = select[i];
        if (item.star) {
            at += t->columns();
            continue;
        }
        // A per-group pass is needed as soon as an item has no grouped value and is not a bare
        // table column.
        eachGroup = whole[at++].isNull() && !(item.plainColumn && t->getColumnIndex(item.name) >= 0);
    }
    std::vector<INDEX> keptAt;  // positions in the laid-out groups that the cut keeps
    // base is the group's start in laid, so keptAt indexes whole's rows; it matters only when
    // whole exists, and then having is absent, so every group reaches the cut and keptAt covers
    // them all.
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
        // laid is moved out only here, where no per-group loop reads it afterwards.
        if (!cutBy) r.sourceRows = std::move(laid);
    }
    for (INDEX gi = 0; eachGroup && gi < groupCount; ++gi) {
        std::vector<INDEX> g = groupAt(gi);
        // The group's key values are passed as scalars, read from keyValues at the group's
        // first-appearance index.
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
            // A null entry is an item that whole provides; its column is set after the loop.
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
    // Each grouped column replaces what was collected with its single laid-out value, cut to
    // keptAt when top or limit applies.
    for (size_t c = 0; c < whole.size(); ++c)
        if (!whole[c].isNull() && c < perColumn.size())
            perColumn[c].assign(1, cutBy ? gatherPositions(whole[c], keptAt) : whole[c]);
    // No group kept: typed empty columns, with a void type becoming DT_DOUBLE.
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
    // Columns with nothing collected are bare table columns, laid out once over sourceRows; the
    // others are concatenated group by group.
    for (size_t c = 0; c < perColumn.size(); ++c) {
        if (c < whole.size() && !whole[c].isNull()) r.columns.push_back(perColumn[c][0]);
        else
            r.columns.push_back(perColumn[c].empty() ? builtin::laidOut(t->getColumn(names[c]), keptRows)
                                                     : concatenate(perColumn[c], names[c]));
    }
}
}  // namespace qrn::script::sqlplan
