// What an engine expects of every appended market-data table: the column names
// and types chosen once at set-up from the asset class and data type, the check
// of each appended table against them, and the columns the market-data loop
// needs (symbol, time, trading day, tick source type).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestConfig.h"
#include "SmartPointer.h"
#include "Types.h"

namespace qrn::BacktestPlugin {

// Rows of one symbol's bars in a snapshot stream; row numbers are the quotation source's.
struct SnapshotBarIdx {
    long long barKey = 0;
    long long prevBarLastRow = 0;
    long long lastRow = 0;
    long long barFirstRow = 0;
};

struct SnapshotMode {
    int callbackForSnapshot = 0;  // 0, 1 or 2; bars of snapshots when not 0
    long long barEndTime = 0;     // ms; 0 before the first bar
    long long frequency = 0;      // ms
    std::unordered_map<std::string, SnapshotBarIdx> barIdxBySymbol;
};

struct QuotationColMap {
    ConstantSP symbolCol;
    ConstantSP timeCol;
    ConstantSP tradingDayCol;  // empty when the schema has no trading day
};

struct QuotationBuffer {
    int sourceTypeIndex = 3;
    std::vector<std::string> expectedColNames;
    std::vector<DATA_TYPE> expectedColTypes;  // SYMBOL stored as STRING
    // Filled by the quotation source: the appended table's other columns, and all columns of the first append.
    std::vector<std::string> extraColNames;
    std::vector<DATA_TYPE> extraColTypes;
    std::unordered_map<std::string, int> colIndexByName;
    std::vector<std::string> appendedColNames;
    std::vector<DATA_TYPE> appendedColTypes;
    int expectedColCount = 0;
    bool oldBondLayout = false;  // positional type errors name the column of the older bond layout

    void setSchema(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, bool oldBond);
    // Stock and margin engines, by the configured data type.
    void setStockSchema(const BacktestConfig& config, const SnapshotMode& mode);
    // Throws before any row is read; by name, extra columns may stand anywhere.
    void checkQuotationValid(const TableSP& table, bool allowExtraColumns, bool byName);
};

void setStockQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer);
void setFutureQuotationBuffer(int dataType, const SnapshotMode& mode, QuotationBuffer& buffer);
void setOptionQuotationBuffer(int dataType, bool jit, const SnapshotMode& mode, QuotationBuffer& buffer);
void setBondQuotationBuffer(int dataType, QuotationBuffer& buffer, int bondType, bool createdByCreateBacktester);
void setMultiQuotationBuffer(const Strategy& account, int dataType, bool jit, const SnapshotMode& mode,
                             QuotationBuffer& buffer);
// Appends open, close, low, high and volume when callbackForSnapshot is not 0.
void addCallbackForFrequencyFields(int callbackForSnapshot, std::vector<std::string>& names,
                                   std::vector<DATA_TYPE>& types);

QuotationColMap parseQuotationColMap(const std::vector<ConstantSP>& columns, const Strategy& strategy,
                                     QuotationBuffer& buffer, bool byName, bool snapshotData, bool barData,
                                     bool sourceTypeData, int bondType);

void updateBarMap(SnapshotMode& mode, long long barKey, long long row, const std::string& symbol);

}  // namespace qrn::BacktestPlugin
