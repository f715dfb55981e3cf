/*
 * Holds the column layout that incoming quotation tables must have and checks tables against it. A
 * set...Schema or set...QuotationBuffer function picks the expected names and types for an asset
 * class and data type, adding open, close, low, high and volume when snapshot bar callbacks are
 * on. checkQuotationValid then validates a table by position or by name; in by-name mode it fills
 * colIndexByName, which parseQuotationColMap reads to find the symbol, time and trading-day
 * columns. updateBarMap tracks, per symbol, the row ranges of the current and previous bar.
 */
#include "QuotationBuffer.h"

#include "BacktestSchema.h"
#include "Exceptions.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

bool typeAccepted(DATA_TYPE actual, DATA_TYPE expected) {
    // A SYMBOL column passes where a STRING one is expected. setSchema turns an expected SYMBOL
    // into STRING, so either kind of column passes there.
    return actual == expected || (expected == DT_STRING && actual == DT_SYMBOL);
}

// Copies of the constant lists, with the frequency fields when asked for.
void setWithFrequency(QuotationBuffer& buffer, int callbackForSnapshot, ColNames names, ColTypes types) {
    addCallbackForFrequencyFields(callbackForSnapshot, names, types);
    buffer.setSchema(names, types, false);
}
}  // namespace

void QuotationBuffer::setSchema(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types,
                                bool oldBond) {
    expectedColCount = static_cast<int>(names.size());
    expectedColNames = names;
    // Types past the name count are ignored, so the names decide the column count.
    expectedColTypes.assign(types.begin(), types.begin() + expectedColCount);
    for (DATA_TYPE& t : expectedColTypes)
        if (t == DT_SYMBOL) t = DT_STRING;
    // oldBondLayout only changes the column number that a type error reports.
    oldBondLayout = oldBond;
}

void QuotationBuffer::setStockSchema(const BacktestConfig& config, const SnapshotMode& mode) {
    switch (config.dataType) {
        case SNAPSHOT:
            setWithFrequency(*this, mode.callbackForSnapshot, stockBasicSnapshotColNames, stockBasicSnapshotColTypes);
            return;
        case TICK:
        case SNAPSHOT_WITH_TRADES:
            setWithFrequency(*this, mode.callbackForSnapshot, stockSnapshotTradeColNames, stockSnapshotTradeColTypes);
            return;
        case MINUTE_BAR:
        case DAILY_BAR:
            setSchema(stockBarColNames, stockBarColTypes, false);
            return;
        case TICK_WITH_BARS:
            // Data type 5 needs a frequency and type 6 must have none. Either mismatch throws
            // before any schema is set, leaving the previous one in place.
            if (config.frequencyUnset) fail("Invalid mode of data type 5, frequency should be set.");
            setSchema(stockTickBufferColNames, stockTickBufferColTypes, false);
            return;
        case TICK_WITH_SNAPSHOTS:
            if (!config.frequencyUnset) fail("Invalid mode of data type 6, frequency shouldn't be set.");
            setSchema(stockTickSnapshotColNames, stockTickSnapshotColTypes, false);
            return;
        default:
            // Any other data type leaves the schema unchanged.
            return;
    }
}

void setStockQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer) {
    // Every data type other than SNAPSHOT gets the bar layout here, without the checks that
    // setStockSchema makes.
    if (dataType == SNAPSHOT)
        setWithFrequency(buffer, mode.callbackForSnapshot, stockBasicSnapshotColNames, stockBasicSnapshotColTypes);
    else
        buffer.setSchema(stockBarColNames, stockBarColTypes, false);
}

void setFutureQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer) {
    if (dataType == SNAPSHOT)
        setWithFrequency(buffer, mode.callbackForSnapshot, futuresSnapshotColNames, futuresSnapshotColTypes);
    else if (dataType == MINUTE_BAR || dataType == DAILY_BAR)
        buffer.setSchema(futuresBarColNames, futuresBarColTypes, false);
    else
        fail("Only support snapshot(1), minute(3) and day(4) data type on futures engine.");
}

void setOptionQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode, QuotationBuffer& buffer) {
    if (dataType == SNAPSHOT) {
        // jit selects the optionGreeks layouts for both snapshots and bars.
        if (jit)
            setWithFrequency(buffer, mode.callbackForSnapshot, optionGreeksSnapshotColNames,
                             optionGreeksSnapshotColTypes);
        else
            setWithFrequency(buffer, mode.callbackForSnapshot, optionSnapshotColNames, optionSnapshotColTypes);
    } else if (dataType == MINUTE_BAR || dataType == DAILY_BAR) {
        if (jit)
            buffer.setSchema(optionGreeksBarColNames, optionGreeksBarColTypes, false);
        else
            buffer.setSchema(optionBarColNames, optionBarColTypes, false);
    } else {
        fail("Only support snapshot(1), minute(3) and day(4) data type on option engine.");
    }
}

void setBondQuotationBuffer(int dataType, QuotationBuffer& buffer, int bondType, bool createdByCreateBacktester) {
    // Only three pairs of data type and bond type have a layout. The old-bond flag is set for
    // CFETS layouts not made by createBacktester.
    if (dataType == SNAPSHOT_WITH_TRADES && bondType == CFETS_BOND)
        buffer.setSchema(cfetsBondSnapshotColNames, cfetsBondSnapshotColTypes, !createdByCreateBacktester);
    else if (dataType == SNAPSHOT_WITH_TRADES && bondType == XSHG_BOND)
        buffer.setSchema(xshgBondSnapshotColNames, xshgBondSnapshotColTypes, false);
    else if ((dataType == MINUTE_BAR || dataType == DAILY_BAR) && bondType == CFETS_BOND)
        buffer.setSchema(cfetsBondBarColNames, cfetsBondBarColTypes, !createdByCreateBacktester);
    else
        fail("Only support data type 2 for XSHG bond or 2, 3, 4 for CFETS bond.");
}

void setMultiQuotationBuffer(const Strategy& account, int dataType, bool jit, const SnapshotMode& mode,
                             QuotationBuffer& buffer) {
    switch (account.code) {
        case STOCK:
            setStockQuotationBuffer(dataType, mode, buffer);
            return;
        case FUTURES:
            setFutureQuotationBuffer(dataType, mode, buffer);
            return;
        case BOND:
            // Bond accounts here always take the CFETS layout with the old-bond flag off.
            setBondQuotationBuffer(dataType, buffer, CFETS_BOND, true);
            return;
        default:
            // Every other account code, not only OPTION, falls through to the option layouts.
            setOptionQuotationBuffer(dataType, jit, mode, buffer);
    }
}

void addCallbackForFrequencyFields(int callbackForSnapshot, std::vector<std::string>& names,
                                   std::vector<DATA_TYPE>& types) {
    // Zero means no snapshot bar callback, so the lists stay as given.
    if (callbackForSnapshot == 0) return;
    names.insert(names.end(), {"open", "close", "low", "high", "volume"});
    types.insert(types.end(), {DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE, DT_LONG});
}

void QuotationBuffer::checkQuotationValid(const TableSP& table, bool allowExtraColumns, bool byName) {
    int n = table->columns();
    // Void columns are refused first, in both modes.
    for (int j = 0; j < n; ++j)
        if (table->getColumnType(j) == DT_VOID)
            fail("The column from quotation table with index " + std::to_string(j) + " can't be void type.");
    if (byName) {
        colIndexByName.clear();
        // emplace keeps the first index of a repeated column name.
        for (int j = 0; j < n; ++j) colIndexByName.emplace(table->getColumnName(j), j);
        for (int i = 0; i < expectedColCount; ++i) {
            auto it = colIndexByName.find(expectedColNames[i]);
            if (it == colIndexByName.end()) fail("Can't get quotation column: " + expectedColNames[i] + ".");
            if (!typeAccepted(table->getColumnType(it->second), expectedColTypes[i]))
                fail("Invalid data type of column " + expectedColNames[i] + ", should be " +
                     Util::getDataTypeString(expectedColTypes[i]) + ".");
        }
        return;
    }
    // Positional mode example: if 10 columns are expected, a table of 12 passes only with
    // allowExtraColumns, and a table of 9 never passes.
    if (allowExtraColumns ? n < expectedColCount : n != expectedColCount)
        fail("Invalid quotation to append, should have " + std::to_string(expectedColCount) + " columns.");
    for (int i = 0; i < expectedColCount; ++i) {
        if (typeAccepted(table->getColumnType(i), expectedColTypes[i])) continue;
        // In the old bond layout, the error gives the column's place in that layout through
        // oldBondQuotationColIndex.
        int k = oldBondLayout ? oldBondQuotationColIndex.at(i) : i;
        fail("The column " + std::to_string(k) + " " + expectedColNames[i] + " has wrong data type, should be " +
             Util::getDataTypeString(expectedColTypes[i]) + ".");
    }
}

QuotationColMap parseQuotationColMap(const std::vector<ConstantSP>& columns, const Strategy& strategy,
                                     QuotationBuffer& buffer, bool byName, bool snapshotData, bool barData,
                                     bool sourceTypeData, int bondType) {
    int group = strategy.code;
    // The time column is at index 1 for XSHG bond snapshots, and for stock, margin or crypto bars
    // given without snapshot data; otherwise it is at index 2.
    bool timeAtOne = (snapshotData && group == BOND && bondType == XSHG_BOND) ||
                     (!snapshotData && barData && (group == STOCK || group == MARGIN || group == CRYPTO));
    int timePos = timeAtOne ? 1 : 2;
    // Futures, option and multi-asset layouts carry a trading day at index 3, unless time is at
    // index 1.
    bool hasTradingDay = !timeAtOne && (group == FUTURES || group == OPTION || group == MULTI_ASSET);
    int timeIndex = timePos;
    int tradingDayIndex = hasTradingDay ? 3 : -1;
    // By-name lookups use the colIndexByName filled by checkQuotationValid with byName set; at()
    // throws if a needed name is absent from it.
    if (byName) {
        if (buffer.colIndexByName.at(buffer.expectedColNames[0]) != 0)
            fail("Symbol column must be placed in column idx 0 now.");
        timeIndex = buffer.colIndexByName.at(buffer.expectedColNames[timePos]);
        if (hasTradingDay) tradingDayIndex = buffer.colIndexByName.at(buffer.expectedColNames[3]);
        if (sourceTypeData) {
            auto it = buffer.colIndexByName.find("sourceType");
            if (it != buffer.colIndexByName.end()) buffer.sourceTypeIndex = it->second;
        }
    }
    QuotationColMap map;
    map.symbolCol = columns[0];
    map.timeCol = columns[timeIndex];
    // -1 means the layout has no trading-day column.
    if (tradingDayIndex > 0) map.tradingDayCol = columns[tradingDayIndex];
    return map;
}

void updateBarMap(SnapshotMode& mode, long long barKey, long long row, const std::string& symbol) {
    // Nothing is tracked unless snapshot bar callbacks are on.
    if (mode.callbackForSnapshot == 0) return;
    // A symbol's first row starts its entry with that row in every row field.
    auto [it, added] = mode.barIdxBySymbol.try_emplace(symbol, SnapshotBarIdx{barKey, row, row, row});
    if (added) return;
    SnapshotBarIdx& entry = it->second;
    // Example: a symbol has rows 10 and 11 in bar k1, then row 12 in bar k2. At row 12,
    // prevBarLastRow becomes 11, barFirstRow 12 and lastRow 12.
    if (barKey != entry.barKey) {
        entry.barKey = barKey;
        entry.prevBarLastRow = entry.lastRow;
        entry.barFirstRow = row;
    }
    entry.lastRow = row;
}

}  // namespace qrn::BacktestPlugin
