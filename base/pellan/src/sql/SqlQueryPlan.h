// The compiled form of a query, shared by the files that run it:
// SqlQuery.cpp (where, plain select, update, delete, distinct, order by, top/limit),
// SqlGroupBy.cpp (group by and context by) and SqlQueryCompile.cpp (the compiler and
// the names it gives result columns). Internal to the SQL sources.
#pragma once

#include <cmath>
#include <string>
#include <unordered_map>
#include <vector>

#include "../functions/Registry.h"
#include "../functions/VectorSupport.h"
#include "SqlQuery.h"
#include "Table.h"

namespace qrn::dfs {
class TableParts;
}

namespace qrn::script::sqlplan {

using builtin::gatherPositions;
using builtin::groupNumbers;
using builtin::positionVector;
using builtin::sortedPositions;

// from[at[i]] for every i: random reads, so spread over the pool for long inputs
std::vector<INDEX> composePositions(const std::vector<INDEX>& from, const std::vector<INDEX>& at);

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

// The row contexts of the queries running on this thread, innermost last.
extern thread_local std::vector<RowContext*> contexts;

class ContextGuard {
public:
    explicit ContextGuard(RowContext& c) { contexts.push_back(&c); }
    ~ContextGuard() { contexts.pop_back(); }
};

ConstantSP evalIn(const Expr& e, Frame& f, Table* t, const std::vector<INDEX>* rows);

// ---------------------------------------------------------------- compiled query

// The aggregate name the grouped kernel gives count(*).
constexpr const char* kCountRows = "count(*)";
// The kernel's sum of the weights of wavg(x, w) over the rows where both are present.
constexpr const char* kWeightSum = "wsum(w)";
// The kernel's sum of a column in floating point (null where it has no value): what a partition
// gives for avg, so that a sum of integers past 64 bits does not wrap.
constexpr const char* kFloatSum = "sum(double)";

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
    // a partition's partial: sums keep their infinities for the merge to meet
    bool partial = false;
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

[[noreturn]] void queryError(const std::string& message);
std::vector<INDEX> allRows(INDEX n);
// A scalar repeated n times, or the vector itself when it has n elements.
ConstantSP stretch(const ConstantSP& v, INDEX n, const std::string& name);
// A new vector of the elements of the parts, in order.
ConstantSP concatenate(const std::vector<ConstantSP>& parts, const std::string& name);
inline bool isTrueScalar(const ConstantSP& v) { return !v->isNull() && v->getBool() != 0; }

// An aggregate whose sum overflowed (or met an infinity) is null, as the aggregate functions answer
// on their own.
inline void finiteOrNull(double* out, INDEX n) {
    for (INDEX j = 0; j < n; ++j)
        if (!std::isfinite(out[j])) out[j] = DOUBLE_NULL;
}

// A condition of the where clause a table may apply at its source: a bare
// column compared with values that do not depend on the rows.
struct PushedCondition {
    std::string column;
    ScanCondition::Kind kind;
    ExprPtr value, high;
};

// A name a clause that reads rows one at a time mentions: a column of the
// table, or else a value from outside the rows that must be one value
// (`element`) or, right of `in` and `like`, anything but a column.
struct FreeName {
    std::string name;
    ExprPtr value;
    bool element = true;
};

class QueryExpr : public Expr {
public:
    std::vector<PushedCondition> pushed;
    std::vector<std::string> usedColumns;
    bool allColumns = false;

    // Clauses whose value for a row depends on that row only (operators, literals and
    // element-wise built-ins over names): over such clauses a table of partitions is
    // queried a partition at a time (SqlPartitioned.cpp).
    bool whereRowWise = false, keysRowWise = false, selectRowWise = false, orderRowWise = false;
    bool orderReadsResult = false;  // order by names a column of the select list
    std::vector<size_t> orderAliases;  // the items of the select list order by names, by position
    // The names the where conditions and the order keys mention (empty when it cannot tell):
    // top n finds its rows in these columns before it reads the others.
    std::vector<std::string> orderColumns;
    // The names the where conditions mention (empty when it cannot tell): a filtered select over
    // partitions reads these first, then the other columns of the rows kept only.
    std::vector<std::string> whereColumns;
    std::vector<FreeName> freeNames;
    // from: a join built-in over tables. The where conditions that narrow the partitions
    // of its left table (of both for an equi join) are pushed to them.
    ExprPtr joinFunction;
    std::vector<ExprPtr> joinArgs;
    bool joinNarrowsRight = false;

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

    ConstantSP eval(Frame& f) const override;


private:
    std::vector<ScanCondition> pushedConditions(Frame& f) const;
    ObjectPtr<Table> scanAtSource(Frame& f, Table* t) const;
    // The from table of a join whose table arguments read only the partitions the conditions keep.
    ConstantSP narrowedJoin(Frame& f) const;
    // The query over the rows of t: where, then select, group, order and cut (`own`: t's columns
    // are the query's alone, the answer may keep them; `whereKept`: t holds only rows the where keeps).
    ConstantSP selectFrom(Frame& f, Table* t, bool own = false, bool whereKept = false) const;
    // A query over a table of partitions answered a partition at a time: aggregates with a
    // partial form merge their partials, top n keeps n rows per partition. False when the
    // query or the table does not allow it.
    bool overParts(Frame& f, Table* t, ConstantSP& answer) const;
    // Whether every name the row-wise clauses read is a column of t or a value they may take.
    bool namesFit(Frame& f, Table* t) const;
    // The two ways over parts: false when a part shows the way does not apply.
    bool mergedAggregates(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const;
    bool firstRowsOfParts(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const;
    bool keptRowsOfParts(Frame& f, Table* t, const dfs::TableParts& parts, ConstantSP& answer) const;
    bool groupsOfParts(Frame& f, const dfs::TableParts& parts, ConstantSP& answer) const;
    // The positions of t's kept rows in the order the query sorts them, its keys read from the rows
    // (and the select items order by names); with `want`, at least the first (`last`: the last)
    // want of them.
    std::vector<INDEX> keptInOrder(Frame& f, Table* t, const std::vector<INDEX>* kept, size_t want,
                                   bool last) const;
    // Whether each select item order by names gives the result column of that name.
    bool aliasesOwnNames(Table* t) const;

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
    static std::vector<INDEX> keptPositions(const ConstantSP& mask, INDEX size, const std::vector<INDEX>* rows);

    bool filter(Frame& f, Table* t, std::vector<INDEX>& rows) const;

    ConstantSP remove(Table* t, const ConstantSP& source, const std::vector<INDEX>* kept) const;

    ConstantSP update(Frame& f, Table* t, const ConstantSP& source, const std::vector<INDEX>* kept) const;

    static void addColumn(Table* t, const std::string& name, const ConstantSP& like);

    // A context-by value of the update: each group's expression over its rows
    // (through the function's grouped form when it has one).
    ConstantSP perGroupColumn(Frame& f, Table* t, const std::vector<INDEX>& kept, const SelectItem& item) const;

    // The select list over one set of rows: names and values (scalars or vectors).
    // keys: the group's value of each plain key column, taken instead of
    // reading that column's rows (they all hold the value).
    // deferPlain: a bare column of the table (and each column of *) gives a
    // null value, for the caller to gather once over all result rows.
    // skip: by position in the list, the values had already (not evaluated,
    // given as null).
    void evaluateSelect(Frame& f, Table* t, const std::vector<INDEX>* rows, std::vector<std::string>& names,
        std::vector<ConstantSP>& values, const std::vector<ConstantSP>* keys = nullptr, bool deferPlain = false, const std::vector<ConstantSP>* skip = nullptr) const;

    void plainSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const;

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
        std::vector<INDEX>* order = nullptr) const;

    std::vector<ConstantSP> groupKeys(Frame& f, Table* t, const std::vector<INDEX>* kept) const;

    static Grouping numberGroups(const std::vector<ConstantSP>& keys, INDEX n, bool sorted,
        std::vector<INDEX>* order);

    // The rows of every group laid end to end, each group's ascending:
    // group j is laid[offsets[j] .. offsets[j + 1]).
    static void layGroups(const Grouping& g, const std::vector<INDEX>* kept, std::vector<INDEX>& laid,
        std::vector<INDEX>& offsets);

    // Source rows of every group.
    std::vector<std::vector<INDEX>> makeGroups(Frame& f, Table* t, const std::vector<INDEX>* kept, bool sorted,
        std::vector<ConstantSP>* keyValues = nullptr) const;

    // having over the group's rows; the select list's aliases name their values.
    bool groupKept(Frame& f, Table* t, const std::vector<INDEX>& g, const std::vector<std::string>& names,
        const std::vector<ConstantSP>& values) const;

    bool isKeyName(const std::string& name) const;

    // Whether every item is a key or an aggregate the grouped kernel covers.
    bool kernelCovers(Table* t) const;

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

    Slots kernelSlots(Frame& f, Table* t, const std::vector<INDEX>* kept) const;

    // sum / min / max of an integral column per group: sums LONG, min and max the column's type.
    static ConstantSP integralAggregate(const ConstantSP& col, const std::string& fn, const Slots& g);

    // sum / avg / count / min / max / first / last of columns per group, each a pass over
    // chunks of rows on the worker pool (sum, avg and count of one column share theirs).
    // having, when it reads the kernel's values only: the groups it keeps are
    // those a per-group test keeps. False when it gives no value per group.
    bool groupedKernel(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const;

    void kernelItems(Table* t, const std::vector<INDEX>* kept, Slots& g, const std::vector<SelectItem>& items,
        Result& r) const;

    // Keeps the rows of r (one a group) that havingOverGroups keeps, given the values of its
    // aggregates in hidden and r's aliased items. False when the condition gives no value per group.
    bool keepGroupsHaving(Frame& f, Table* t, const Result& hidden, Result& r, INDEX groups) const;

    void groupedSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const;

    // The buckets of the last key (an interval) that hold no rows, between the first and the last
    // bucket of each group of the other keys, as rows whose other columns the fill gives: the row
    // before ("prev"), the row after ("post"), a straight line between them ("linear"), nulls
    // ("null") or a value.
    void fillIntervals(Frame& f, Result& r) const;

    std::vector<INDEX> sortRows(Frame& f, Table* t, const std::vector<INDEX>& rows,
        const std::vector<OrderItem>& by) const;

    // The select items that run through their function's grouped form, by
    // position in the evaluated list (a star takes one position per column):
    // each one's value over all groups laid end to end, null for the others.
    // Empty when none applies; an item whose form fails is left to the
    // per-group path, which reports the failure as a single call would.
    std::vector<ConstantSP> overAllGroups(Frame& f, Table* t, const builtin::GroupRows& g) const;

    static ConstantSP groupedValue(Frame& f, Table* t, const SelectItem& item, const builtin::GroupRows& g);

    void contextSelect(Frame& f, Table* t, const std::vector<INDEX>* kept, Result& r) const;

    // The names evaluateSelect gives the select list.
    void evaluateNames(Table* t, std::vector<std::string>& names) const;

    static long long limitValue(Frame& f, const ExprPtr& e);

    ObjectPtr<Table> asTable(const Result& r) const;

    // select distinct: the first of each set of equal result rows, in order.
    static void dropRepeatedRows(Result& r);

    void order(Frame& f, Table* source, Result& r) const;

    void cut(Frame& f, Result& r) const;

    // A column the query passed through unchanged is the source table's own
    // storage: the result gets a copy, so that writing into the result (or
    // append! on an exec vector) never changes the table.
    static void ownColumns(Table* t, Result& r);

    ConstantSP finish(Result& r) const;

    // The group by of merged partials: keys, then each item's value from its partials.
    struct Partials;
    void mergeItems(const Partials& p, const std::vector<SelectItem>& items, Result& r) const;
};

}  // namespace qrn::script::sqlplan
