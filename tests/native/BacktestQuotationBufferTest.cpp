// Expected market-data schemas per asset class and data type, and the check of appended tables.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "VectorUtil.h"
#include "QuotationBuffer.h"
#include "Table.h"

namespace qrn::BacktestPlugin {
namespace backtest_quotation_buffer_test {

// Builds a table of the given column names and types, passing rows as both the size and the
// capacity, so the default gives one row per column.
TableSP tableOf(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, int rows = 1) {
    return Util::createTable(names, types, rows, rows);
}

// A buffer holding the stock schema for MINUTE_BAR with a default SnapshotMode; the appended-table
// tests below build tables from stockBarColNames against it and expect it to want nine columns.
QuotationBuffer stockBars() {
    QuotationBuffer b;
    BacktestConfig config;
    config.dataType = MINUTE_BAR;
    b.setStockSchema(config, SnapshotMode());
    return b;
}

// Each case either names an expected column count or the exact exception text its setup must
// raise.
TEST(BacktestQuotationBuffer, SchemaPerAssetClassAndDataType) {
    BacktestConfig config;
    SnapshotMode off, on;
    // A nonzero callbackForSnapshot adds bar columns to the stock snapshot schema: data type 1
    // gives 12 columns without it and 17 with it, the five extra being open, close, low, high and
    // volume.
    on.callbackForSnapshot = 2;
    struct Case {
        const char* name;
        std::function<void(QuotationBuffer&)> setUp;
        // config is shared by reference across all cases, so every setter assigns each field it
        // reads; frequencyUnset carries over from one case to the next, and the last value set
        // (true, by "stock 6") is still in force at the check after the loop.
        std::string outcome;  // column count, or the message
    } cases[] = {
        {"stock 1 with bars", [&](QuotationBuffer& b) { config.dataType = 1; b.setStockSchema(config, on); }, "17"},
        {"stock 1", [&](QuotationBuffer& b) { config.dataType = 1; b.setStockSchema(config, off); }, "12"},
        {"stock 2", [&](QuotationBuffer& b) { config.dataType = 2; b.setStockSchema(config, off); }, "14"},
        {"stock 4", [&](QuotationBuffer& b) { config.dataType = 4; b.setStockSchema(config, off); }, "9"},
        {"stock 5 without frequency",
         [&](QuotationBuffer& b) { config.dataType = 5; config.frequencyUnset = true; b.setStockSchema(config, off); },
         "[PLUGIN::BACKTEST] Invalid mode of data type 5, frequency should be set."},
        {"stock 5", [&](QuotationBuffer& b) { config.dataType = 5; config.frequencyUnset = false; b.setStockSchema(config, off); },
         "12"},
        {"stock 6 with frequency",
         [&](QuotationBuffer& b) { config.dataType = 6; config.frequencyUnset = false; b.setStockSchema(config, off); },
         "[PLUGIN::BACKTEST] Invalid mode of data type 6, frequency shouldn't be set."},
        {"stock 6", [&](QuotationBuffer& b) { config.dataType = 6; config.frequencyUnset = true; b.setStockSchema(config, off); },
         "21"},
        {"futures 1", [&](QuotationBuffer& b) { setFutureQuotationBuffer(1, on, b); }, "20"},
        {"futures 3", [&](QuotationBuffer& b) { setFutureQuotationBuffer(3, off, b); }, "11"},
        {"futures 2", [&](QuotationBuffer& b) { setFutureQuotationBuffer(2, off, b); },
         "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on futures engine."},
        {"option jit 1", [&](QuotationBuffer& b) { setOptionQuotationBuffer(1, true, off, b); }, "25"},
        {"option 1", [&](QuotationBuffer& b) { setOptionQuotationBuffer(1, false, off, b); }, "16"},
        {"option jit 4", [&](QuotationBuffer& b) { setOptionQuotationBuffer(4, true, off, b); }, "22"},
        {"option 0", [&](QuotationBuffer& b) { setOptionQuotationBuffer(0, false, off, b); },
         "[PLUGIN::BACKTEST] Only support snapshot(1), minute(3) and day(4) data type on option engine."},
        {"cfets 2", [&](QuotationBuffer& b) { setBondQuotationBuffer(2, b, CFETS_BOND, false); }, "15"},
        {"xshg 2", [&](QuotationBuffer& b) { setBondQuotationBuffer(2, b, XSHG_BOND, false); }, "27"},
        {"cfets 3", [&](QuotationBuffer& b) { setBondQuotationBuffer(3, b, CFETS_BOND, true); }, "8"},
        {"xshg 3", [&](QuotationBuffer& b) { setBondQuotationBuffer(3, b, XSHG_BOND, true); },
         "[PLUGIN::BACKTEST] Only support data type 2 for XSHG bond or 2, 3, 4 for CFETS bond."},
        {"multi stock 3", [&](QuotationBuffer& b) { setMultiQuotationBuffer(Strategy(STOCK), 3, false, off, b); }, "9"},
        {"multi option 1", [&](QuotationBuffer& b) { setMultiQuotationBuffer(Strategy(OPTION), 1, true, off, b); }, "25"},
    };
    // messageOf returns "no exception" when the setup does not throw; only then is the outcome
    // replaced by the column count the buffer expects.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuotationBuffer b;
        std::string outcome = messageOf([&] { c.setUp(b); });
        if (outcome == "no exception") outcome = std::to_string(b.expectedColCount);
        EXPECT_EQ(outcome, c.outcome);
        // The name and type lists are compared only for a schema that was actually built and
        // matched, since a thrown message leaves nothing to compare.
        if (outcome != c.outcome || !isdigit(outcome[0])) continue;
        EXPECT_EQ(b.expectedColNames.size(), b.expectedColTypes.size());
    }
    QuotationBuffer withBars;
    config.dataType = 1;
    withBars.setStockSchema(config, on);
    // The bar columns come right after the twelve basic snapshot columns, which the check on
    // stockBasicSnapshotColNames confirms.
    EXPECT_EQ(std::vector<std::string>(withBars.expectedColNames.begin() + 12, withBars.expectedColNames.end()),
              (std::vector<std::string>{"open", "close", "low", "high", "volume"}));
    EXPECT_EQ(withBars.expectedColTypes.back(), DT_LONG);
    EXPECT_EQ(stockBasicSnapshotColNames.size(), 12u);

    QuotationBuffer multi;
    // A buffer can also take an explicit schema; here the first two columns of the multi-asset bar
    // schema must be strings.
    multi.setSchema(multiBarColNames, multiBarColTypes, false);
    EXPECT_EQ(multi.expectedColTypes[0], DT_STRING);
    EXPECT_EQ(multi.expectedColTypes[1], DT_STRING);
}

// Each case alters a copy of the stock bar schema and expects checkQuotationValid to pass or to
// throw one exact message, depending on whether columns are matched by name or by position.
TEST(BacktestQuotationBuffer, ChecksAppendedTablesWithExactMessages) {
    ColNames names = stockBarColNames;
    ColTypes types = stockBarColTypes;
    // variant copies names and types before the change, so each case starts from the unaltered
    // schema.
    auto variant = [&](std::function<void(ColNames&, ColTypes&)> change) {
        ColNames n = names;
        ColTypes t = types;
        change(n, t);
        return tableOf(n, t);
    };
    struct Case {
        const char* name;
        TableSP table;
        bool byName;
        bool allowExtra;
        const char* message;
    } cases[] = {
        {"exact", variant([](ColNames&, ColTypes&) {}), true, false, "no exception"},
        {"reordered with extras by name",
         variant([](ColNames& n, ColTypes& t) {
             // Only the names are swapped, not the types; matched by name, the table still passes,
             // and by name an extra column is accepted even with allowExtra false.
             std::swap(n[2], n[5]);
             n.push_back("extra");
             t.push_back(DT_INT);
         }),
         true, false, "no exception"},
        {"extras by position",
         variant([](ColNames& n, ColTypes& t) {
             // By position the same extra column is refused unless allowExtra is set, and the
             // message cites the nine columns of the bar schema.
             n.push_back("extra");
             t.push_back(DT_INT);
         }),
         false, false, "[PLUGIN::BACKTEST] Invalid quotation to append, should have 9 columns."},
        {"extras allowed by position",
         variant([](ColNames& n, ColTypes& t) {
             n.push_back("extra");
             t.push_back(DT_INT);
         }),
         false, true, "no exception"},
        {"missing close", variant([](ColNames& n, ColTypes&) { n[5] = "closing"; }), true, false,
         "[PLUGIN::BACKTEST] Can't get quotation column: close."},
        {"int volume", variant([](ColNames&, ColTypes& t) { t[6] = DT_INT; }), true, false,
         "[PLUGIN::BACKTEST] Invalid data type of column volume, should be LONG."},
        {"symbol as SYMBOL", variant([](ColNames&, ColTypes& t) { t[0] = DT_SYMBOL; }), true, false, "no exception"},
        {"int low by position", variant([](ColNames&, ColTypes& t) { t[3] = DT_INT; }), false, false,
         "[PLUGIN::BACKTEST] The column 3 low has wrong data type, should be DOUBLE."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ASSERT stops the case before a null table reaches the check.
        ASSERT_FALSE(c.table.isNull());
        // A fresh buffer for each case, so nothing recorded by an earlier check carries over.
        QuotationBuffer b = stockBars();
        EXPECT_EQ(messageOf([&] { b.checkQuotationValid(c.table, c.allowExtra, c.byName); }), c.message);
    }

    // VOID columns, among the expected ones or the extra ones: the table factory cannot make one,
    // so the buffer sees it through a table over vectors.
    auto voidColumn = [] {
        // A vector of DT_ANY retyped to DT_VOID, since tableOf cannot produce a void column.
        VectorSP v = Util::createVector(DT_ANY, 1, 1);
        v->setType(DT_VOID);
        return ConstantSP(v);
    };
    // Index 4 replaces one of the nine expected columns; index 9 appends an extra column after
    // them; both must be refused with their own index in the message.
    for (int at : {4, 9}) {
        QuotationBuffer b = stockBars();
        ColNames n = names;
        std::vector<ConstantSP> cols = splitTableCols(tableOf(names, types));
        if (at < 9) {
            cols[at] = voidColumn();
        } else {
            n.push_back("nothing");
            cols.push_back(voidColumn());
        }
        EXPECT_EQ(messageOf([&] { b.checkQuotationValid(Util::createTable(n, cols), false, true); }),
                  "[PLUGIN::BACKTEST] The column from quotation table with index " + std::to_string(at) +
                      " can't be void type.");
    }

    QuotationBuffer bond;
    setBondQuotationBuffer(2, bond, CFETS_BOND, false);
    ColTypes bondTypes = cfetsBondSnapshotColTypes;
    // A CFETS bond snapshot table with one column type altered, checked by position with no extras
    // allowed; the expected message names column 9 bidSettlType and INT[].
    bondTypes[3] = static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG);
    EXPECT_EQ(messageOf([&] { bond.checkQuotationValid(tableOf(cfetsBondSnapshotColNames, bondTypes), false, false); }),
              "[PLUGIN::BACKTEST] The column 9 bidSettlType has wrong data type, should be INT[].");

}

// For stock bars the map points at column 1 for time and has no trading-day column; for futures
// snapshots time is column 2 and trading day is column 3.
TEST(BacktestQuotationBuffer, ColumnMapFindsSymbolTimeAndTradingDay) {
    QuotationBuffer bars = stockBars();
    TableSP t = tableOf(stockBarColNames, stockBarColTypes);
    bars.checkQuotationValid(t, false, true);
    std::vector<ConstantSP> cols = splitTableCols(t);
    QuotationColMap map = parseQuotationColMap(cols, Strategy(STOCK), bars, true, false, true, false, CFETS_BOND);
    EXPECT_EQ(map.timeCol.get(), cols[1].get());
    EXPECT_TRUE(map.tradingDayCol.isNull());

    QuotationBuffer futures;
    SnapshotMode off;
    setFutureQuotationBuffer(1, off, futures);
    TableSP ft = tableOf(futuresSnapshotColNames, futuresSnapshotColTypes);
    std::vector<ConstantSP> fcols = splitTableCols(ft);
    map = parseQuotationColMap(fcols, Strategy(FUTURES), futures, false, true, false, false, CFETS_BOND);
    EXPECT_EQ(map.timeCol.get(), fcols[2].get());
    EXPECT_EQ(map.tradingDayCol.get(), fcols[3].get());

    QuotationBuffer ticks;
    BacktestConfig config;
    config.dataType = 5;
    ticks.setStockSchema(config, off);
    ColNames moved = stockTickBufferColNames;
    ColTypes movedTypes = stockTickBufferColTypes;
    // The names and types move together, so the by-name check passes; the buffer's sourceTypeIndex
    // must then follow the column to its place in the table, 11, not its place in the schema.
    std::swap(moved[3], moved[11]);
    std::swap(movedTypes[3], movedTypes[11]);
    TableSP tt = tableOf(moved, movedTypes);
    ticks.checkQuotationValid(tt, false, true);
    parseQuotationColMap(splitTableCols(tt), Strategy(STOCK), ticks, true, false, false, true, CFETS_BOND);
    EXPECT_EQ(ticks.sourceTypeIndex, 11);

    ColNames symbolSecond = stockBarColNames;
    ColTypes symbolSecondTypes = stockBarColTypes;
    // With symbol moved to index 1, checkQuotationValid still passes by name, but building the
    // column map refuses it because the symbol column must sit at index 0.
    std::swap(symbolSecond[0], symbolSecond[1]);
    std::swap(symbolSecondTypes[0], symbolSecondTypes[1]);
    TableSP st = tableOf(symbolSecond, symbolSecondTypes);
    QuotationBuffer b = stockBars();
    b.checkQuotationValid(st, false, true);
    EXPECT_EQ(messageOf([&] {
                  parseQuotationColMap(splitTableCols(st), Strategy(STOCK), b, true, false, true, false, CFETS_BOND);
              }),
              "[PLUGIN::BACKTEST] Symbol column must be placed in column idx 0 now.");
}

// updateBarMap records nothing while callbackForSnapshot is zero. With it on, the calls (5,10),
// (5,11) and (6,12) for "A" leave the key at 6; the change of key moves the last row seen, 11,
// into prevBarLastRow, and row 12 becomes both the first and the last row of the new bar.
TEST(BacktestQuotationBuffer, SnapshotBarsPerSymbol) {
    SnapshotMode off;
    updateBarMap(off, 5, 10, "A");
    EXPECT_TRUE(off.barIdxBySymbol.empty());
    SnapshotMode on;
    on.callbackForSnapshot = 1;
    updateBarMap(on, 5, 10, "A");
    updateBarMap(on, 5, 11, "A");
    updateBarMap(on, 6, 12, "A");
    const SnapshotBarIdx& a = on.barIdxBySymbol.at("A");
    EXPECT_EQ(a.barKey, 6);
    EXPECT_EQ(a.prevBarLastRow, 11);
    EXPECT_EQ(a.lastRow, 12);
    EXPECT_EQ(a.barFirstRow, 12);
}

}  // namespace backtest_quotation_buffer_test
}  // namespace qrn::BacktestPlugin
