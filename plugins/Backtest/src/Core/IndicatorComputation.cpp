// Indicators computed in batch: one query per appended table and subscription
// evaluates the metrics per symbol in row order; a step then only selects its
// rows of the result. Rows of earlier tables that later results depend on are
// kept within the retention window.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

#include "Exceptions.h"
#include "FunctionDef.h"
#include "MarketDataInterfaces.h"
#include "BacktestTableUtil.h"
#include "Scalar.h"
#include "SubTable.h"
#include "Table.h"
#include "Util.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// Looks the builtin up by name on every call and fails with that name when it is absent, so each
// step of the query below stops with a readable message instead of calling through a null
// function.
ConstantSP callHost(Heap* h, const char* name, std::vector<ConstantSP> args) {
    FunctionDefSP f = Util::getBuiltinFunction(name);
    if (f.isNull()) fail(std::string("Fail to get function ") + name + ".");
    return f->call(h, args);
}

// The table with a last column "rowNo" = 0 .. rows-1 over the same columns.
TableSP numbered(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int i = 0; i < table->columns(); ++i) {
        names.push_back(table->getColumnName(i));
        cols.push_back(table->getColumn(i));
    }
    names.push_back("rowNo");
    // rowNo counts 0 .. size-1 in the table's current order. The query sorts by it, which is how
    // each result row is matched back to its input row.
    cols.push_back(Util::createIndexVector(0, table->size()));
    return Util::createTable(names, cols);
}

TableSP rowsOf(const TableSP& table, const std::vector<INDEX>& rows) {
    // The selected rows land in the order listed in `rows`, so the sorted index from sourceRows
    // reorders them. An empty list yields an empty table of the same schema.
    VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    index->appendInt(rows.data(), static_cast<int>(rows.size()));
    TableSP kept = getEmptyQuotationSchema(table);
    appendTable(kept, TableSP(new SubTable(table, index)));
    return kept;
}

long long millisecondsOf(DATA_TYPE type, long long v) {
    switch (type) {
        case DT_DATE: return v * MS_PER_DAY;
        case DT_DATETIME: return v * 1000;
        // Nanoseconds are floored rather than truncated: -1500000 ns gives -1 from the division,
        // the remainder is nonzero, so the result is -2 ms. Any other type's value is returned
        // unchanged as milliseconds.
        case DT_NANOTIMESTAMP: return v / 1000000 - (v < 0 && v % 1000000 != 0 ? 1 : 0);
        default: return v;
    }
}

// The rows the next computation starts from: per symbol the last `windowSize` rows, or the
// rows from midnight `windowSize` days before the day of the latest row; none for a window of 0.
void trimHistory(IndicatorComputation& c, const TableSP& input) {
    // With a window of 0, or no rows to keep, the history is dropped, so the next table is
    // computed on its own rows alone.
    if (c.windowSize == 0 || input->size() == 0) {
        c.history = TableSP();
        return;
    }
    int n = input->size();
    std::vector<INDEX> rows;
    if (c.windowByRows) {
        ConstantSP symbols = input->getColumn("symbol");
        std::unordered_map<std::string, int> seen;
        // Walks backwards counting rows per symbol, keeps a row while its symbol's count is within
        // the window, then reverses to row order. With window 2 and symbols A,B,A,A, rows 3 and 2
        // (A) and 1 (B) are kept and row 0 is dropped, giving 1,2,3.
        for (int r = n - 1; r >= 0; --r)
            if (++seen[symbols->getString(r)] <= c.windowSize) rows.push_back(r);
        std::reverse(rows.begin(), rows.end());
    } else {
        ConstantSP times = input->getColumn(c.timeColumn);
        if (times.isNull()) fail("Can't find column " + c.timeColumn + " in the quotation.");
        // LLONG_MIN marks a null time, so such a row is never kept below. Unlike the row window,
        // the day window is taken over all symbols together.
        std::vector<long long> ms(n, LLONG_MIN);
        long long latest = LLONG_MIN;
        for (int r = 0; r < n; ++r) {
            if (times->isNull(r)) continue;
            ms[r] = millisecondsOf(times->getType(), times->getLong(r));
            latest = std::max(latest, ms[r]);
        }
        // The day is floored the same way as the nanoseconds above. With window 2 and the latest
        // row at noon of day 10, `from` is midnight of day 8, so rows of days 8, 9 and 10 are
        // kept.
        long long day = latest / MS_PER_DAY - (latest < 0 && latest % MS_PER_DAY != 0 ? 1 : 0);
        long long from = (day - c.windowSize) * MS_PER_DAY;
        for (int r = 0; r < n; ++r)
            if (ms[r] != LLONG_MIN && ms[r] >= from) rows.push_back(r);
    }
    c.history = rowsOf(input, rows);
}

IndicatorComputation batchComputation(const ConstantSP& metrics, int dataType) {
    IndicatorComputation c;
    c.batch = true;
    c.metrics = metrics;
    // Data types 3 and 4 read tradeTime and the others timestamp. This is the column the day
    // window reads.
    c.timeColumn = dataType == 3 || dataType == 4 ? "tradeTime" : "timestamp";
    return c;
}

// The rows of a tick table a computation of `type` sees; entrust and trade rows together are
// ordered by time, entrusts before trades of the same time.
TableSP sourceRows(const TableSP& table, TickComputationType type) {
    // A null sourceType reads as -1 and matches no type. Mixed entrust and trade rows keep
    // sourceType 0 or 1; every other type keeps the rows whose sourceType is its own value minus
    // one.
    if (type < ENTRUST_AND_TRADE_ROWS || type > SNAPSHOT_ROWS) fail("Invalid tick computation type.");
    ConstantSP source = table->getColumn("sourceType");
    if (source.isNull()) fail("Can't find column sourceType in the quotation.");
    std::vector<INDEX> rows;
    for (INDEX r = 0; r < table->size(); ++r) {
        int s = source->isNull(r) ? -1 : source->getInt(r);
        if (type == ENTRUST_AND_TRADE_ROWS ? s == 0 || s == 1 : s == type - 1) rows.push_back(r);
    }
    if (type == ENTRUST_AND_TRADE_ROWS) {
        ConstantSP times = table->getColumn("timestamp");
        if (times.isNull()) fail("Can't find column timestamp in the quotation.");
        // The sort is stable, so rows equal in time and sourceType keep table order. At equal
        // times sourceType 0 sorts before 1.
        std::stable_sort(rows.begin(), rows.end(), [&](INDEX a, INDEX b) {
            long long ta = times->getLong(a), tb = times->getLong(b);
            return ta != tb ? ta < tb : source->getInt(a) < source->getInt(b);
        });
    }
    return rowsOf(table, rows);
}
}  // namespace

void setIndicatorWindowSize(const std::string& window, IndicatorComputation& c) {
    // "5d" is a window of 5 days and "30" one of 30 rows. A bare "d" leaves an empty number and is
    // refused below.
    if (window.empty()) fail("Invalid window size string, can't be empty.");
    bool days = window.back() == 'd';
    std::string number = days ? window.substr(0, window.size() - 1) : window;
    // Leading blanks and a sign pass; the number ends at the first non-digit ("30m" is 30 rows).
    const char* text = number.c_str();
    char* end = nullptr;
    // errno is cleared so that only this call's overflow reads as ERANGE. The INT bounds are
    // checked separately because long may be wider than int.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value > INT_MAX || value < INT_MIN) fail("Invalid window size string.");
    // The fields change only after every check passes, so a refused string leaves c as it was.
    c.windowByRows = !days;
    c.windowSize = static_cast<int>(value);
}

bool subscribeIndicatorByComputation(const std::string& kind, const ConstantSP& metrics, int dataType,
                                     const std::string& window, IndicatorComputation& snapshot,
                                     IndicatorComputation& bar, long long& indicatorCount) {
    // false means the call is not for this path: kinds other than snapshot and kline, data types
    // outside 1..4, and snapshot on data types 3 and 4. kline on data types 1 and 2 is accepted.
    if ((kind != "snapshot" && kind != "kline") || dataType < 1 || dataType > 4) return false;
    if (kind == "snapshot" && (dataType == 3 || dataType == 4)) return false;
    IndicatorComputation& target = kind == "snapshot" ? snapshot : bar;
    // The target is replaced whole by a fresh computation, so that kind's earlier history and
    // results are dropped.
    target = batchComputation(metrics, dataType);
    setIndicatorWindowSize(window, target);
    indicatorCount += metrics->size();
    return true;
}

bool subscribeTickIndicatorByComputation(const std::string& kind, const ConstantSP& metrics, int dataType,
                                         const std::string& window, IndicatorComputation& snapshot,
                                         IndicatorComputation& bar, IndicatorComputation& entrust,
                                         IndicatorComputation& trade, long long& indicatorCount) {
    if (kind != "snapshot" && kind != "kline" && kind != "tick" && kind != "entrust" && kind != "trade") return false;
    if (dataType == 0) return false;
    // The window is parsed into a local first, so a bad window fails before any target changes.
    // Unlike the function above, a kind that does not match data types 1..4 fails rather than
    // returning false.
    IndicatorComputation c = batchComputation(metrics, dataType);
    setIndicatorWindowSize(window, c);
    IndicatorComputation* target = nullptr;
    if (dataType == 1 || dataType == 2) {
        if (kind != "snapshot") fail("Should subscribe snapshot on snapshot data type when internalComputeIndicator is true.");
        target = &snapshot;
    } else if (dataType == 3 || dataType == 4) {
        if (kind != "kline") fail("Should subscribe kline(ohlc) on minute or day frequency data type.");
        target = &bar;
    } else {
        // The tick kind and the simulator's books of data type 5 stay with their stream engines.
        if (kind == "tick" || (kind == "snapshot" && dataType == 5)) return false;
        if (kind == "kline") fail("Should subscribe snapshot, tick, entrust or trade on 5 or 6 data type.");
        // Every other data type lands here. Entrust and trade go to their own computations, and
        // snapshot on any type but 5 goes to the snapshot one.
        target = kind == "entrust" ? &entrust : kind == "trade" ? &trade : &snapshot;
    }
    *target = c;
    indicatorCount += metrics->size();
    return true;
}

void batchComputeIndicator(Heap* h, const TableSP& table, IndicatorComputation& snapshot, IndicatorComputation& bar) {
    // Bar runs before snapshot, and a computation whose batch flag is unset is skipped.
    for (IndicatorComputation* c : {&bar, &snapshot})
        if (c->batch) batchComputeIndicatorHelper(h, *c, table, BAR_AND_SNAPSHOT_INDICATOR);
}

void batchComputeTickIndicator(Heap* h, const TableSP& table, IndicatorComputation& snapshot,
                               IndicatorComputation& bar, IndicatorComputation& tick, IndicatorComputation& entrust,
                               IndicatorComputation& trade, bool tickData) {
    // With tick data the snapshot computation sees only the snapshot rows of the mixed table.
    // Otherwise it and bar both see the whole table.
    const std::pair<IndicatorComputation*, TickComputationType> order[] = {
        {&snapshot, tickData ? SNAPSHOT_ROWS : BAR_AND_SNAPSHOT_INDICATOR},
        {&bar, BAR_AND_SNAPSHOT_INDICATOR},
        {&tick, ENTRUST_AND_TRADE_ROWS},
        {&entrust, ENTRUST_ROWS},
        {&trade, TRADE_ROWS}};
    for (const auto& [c, type] : order)
        if (c->batch) batchComputeIndicatorHelper(h, *c, table, type);
}

void batchComputeIndicatorHelper(Heap* h, IndicatorComputation& c, const TableSP& table,
                                 const TickComputationType& type) {
    // A computation given its own compute function bypasses the query and the history below
    // entirely.
    if (c.compute) {
        c.compute(h, c, table, type);
        c.currentRows = ObjectPtr<SubTable>();
        return;
    }
    TableSP input = type == BAR_AND_SNAPSHOT_INDICATOR ? table : sourceRows(table, type);
    int previous = 0;
    // History rows go before the new ones so per-symbol metrics continue across tables; their
    // results are cut off at the end. With 3 history rows and 5 new rows, the query runs over 8
    // rows and resultTable shows rows 3..7.
    if (!c.history.isNull()) {
        previous = c.history->size();
        appendTable(c.history, input);
        input = c.history;
    }
    ConstantSP symbolRef = callHost(h, "parseExpr", {new String("symbol")});
    VectorSP head = Util::createVector(DT_ANY, 1);
    head->set(0, symbolRef);
    // metrics is read as keys naming values. Each expression is aliased by its key, and the symbol
    // column comes first in the select list.
    ConstantSP aliased = callHost(h, "sqlColAlias", {c.metrics->values(), c.metrics->keys()});
    ConstantSP select = callHost(h, "flatten", {callHost(h, "join", {head, aliased})});
    ConstantSP rowNoRef = callHost(h, "parseExpr", {new String("rowNo")});
    // Context by symbol, ordered by row number: result row i belongs to input row i.
    ConstantSP query = callHost(h, "sql", {select, numbered(input), new Void(), symbolRef, new Int(0), new Void(),
                                           new Void(), new Void(), rowNoRef});
    TableSP result = callHost(h, "eval", {query}).getAs<Table>();
    // Exactly one result row per input row is required, since the rowNo order and the positional
    // slice below depend on it.
    if (result.isNull() || result->size() != input->size()) fail("Compute indicator wrong.");
    // The rows in the types a reactive-state engine would have written.
    if (!c.outputSchema.isNull()) {
        bool same = result->columns() == c.outputSchema->columns();
        for (int i = 0; same && i < result->columns(); ++i)
            same = result->getColumnType(i) == c.outputSchema->getColumnType(i);
        if (!same) {
            TableSP typed = getEmptyQuotationSchema(c.outputSchema);
            appendTable(typed, result);
            result = typed;
        }
    }
    c.resultTable = previous > 0 ? TableSP(new SubTable(result, previous, result->size() - previous)) : result;
    // This is cleared on both paths, whenever resultTable is replaced.
    c.currentRows = ObjectPtr<SubTable>();
    // The history is trimmed from the combined input, so the window can reach back across several
    // earlier tables.
    trimHistory(c, input);
}

}  // namespace qrn::BacktestPlugin
