/*
 * Builds the objects a backtest hands back to scripts: per-symbol position rows, intraday trading
 * statistics, portfolio rows, engine status and open-order records. PositionResult and
 * IntradayPosStat build a one-row dictionary, and for positions also a one-row table, in their
 * constructors and keep handles to its cells in rowValues and rowColumns. Each getSingleRes call
 * overwrites those cells and returns the same object, so a later call changes what an earlier
 * result shows. Multi-row results go createMultiRes, then appendToMultiRes once per symbol, then
 * getMultiRes, which clears a cached table and loads the columns. OpenOrderRecordData pushes
 * values into a stream whose field list is chosen by configuration flags, so fill must push them
 * in the order makeSchema lays them out.
 */
#include "BacktestResults.h"

#include "AnyVector.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "PluginTypeUtils.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Vector.h"
#include "VectorUtil.h"

namespace qrn::BacktestPlugin {

namespace {

// One cell of a result row: an integer or a double.
struct Cell {
    // Only the member picked by isInt carries the value; the constructors below zero the other
    // one.
    bool isInt;
    long long i;
    double d;
};
Cell intCell(long long v) { return Cell{true, v, 0}; }
Cell doubleCell(double v) { return Cell{false, 0, v}; }

// Gives the column order after symbol: 16 cells for the bond layout and 10 for the other.
// getSingleRes and appendToMultiRes both place these cells by position, so this order has to
// follow the column name lists they are paired with.
std::vector<Cell> rowCells(const PosResData& r, bool isBond) {
    if (isBond)
        return {intCell(r.bondLastDayLongPosition), intCell(r.longPosition), doubleCell(r.longPositionAvgPrice), intCell(r.bondTodayBuyVolume),
                doubleCell(r.bondTodayBuyValue), doubleCell(r.totalValue), doubleCell(r.accruedInterest), doubleCell(r.fullBondPrice), doubleCell(r.lastPrice),
                doubleCell(r.yield), doubleCell(r.interestIncome), doubleCell(r.floatingProfit), doubleCell(r.realizedProfit), doubleCell(r.duration),
                doubleCell(r.convexity), doubleCell(r.DV01)};
    return {intCell(r.lastDayLongPosition), intCell(r.lastDayShortPosition), intCell(r.longPosition), doubleCell(r.longPositionAvgPrice),
            intCell(r.shortPosition), doubleCell(r.shortPositionAvgPrice), intCell(r.todayBuyVolume), doubleCell(r.todayBuyValue),
            intCell(r.todaySellVolume), doubleCell(r.todaySellValue)};
}

// The cast is unchecked, so every column passed to the append helpers must really be a vector.
Vector* vec(const ConstantSP& c) { return static_cast<Vector*>(c.get()); }

void appendCell(const ConstantSP& column, const Cell& c) {
    if (c.isInt)
        vec(column)->appendLong(&c.i, 1);
    else
        vec(column)->appendDouble(&c.d, 1);
}

void appendString(const ConstantSP& column, const std::string& s) { vec(column)->appendString(&s, 1); }

// A date is appended as its raw int day value.
void appendDate(const ConstantSP& column, int day) { vec(column)->appendInt(&day, 1); }

// Both the empty dictionary result and the reusable row dictionary take this form: string keys and
// values of any type.
DictionarySP stringToAnyDict() { return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true); }

// Each vector starts with length 0 and reserves room for capacity rows.
std::vector<ConstantSP> emptyColumns(const std::vector<DATA_TYPE>& types, int capacity) {
    std::vector<ConstantSP> columns;
    for (DATA_TYPE t : types) columns.emplace_back(Util::createVector(t, 0, capacity));
    return columns;
}

}  // namespace

// With isScalar the whole object is set; otherwise element 0 is set, as in a one-row column.
// std::string goes through setString, double through setDouble, and every other T through setLong.
template <class T>
void setConstantObj(const ConstantSP& object, const T& value, bool isScalar) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (isScalar)
            object->setString(QuorinString(value));
        else
            object->setString(0, QuorinString(value));
    } else if constexpr (std::is_same_v<T, double>) {
        if (isScalar)
            object->setDouble(value);
        else
            object->setDouble(0, value);
    } else {
        if (isScalar)
            object->setLong(value);
        else
            object->setLong(0, value);
    }
}
// Only these three types are instantiated, so calls from other files are limited to them.
template void setConstantObj<long long>(const ConstantSP&, const long long&, bool);
template void setConstantObj<double>(const ConstantSP&, const double&, bool);
template void setConstantObj<std::string>(const ConstantSP&, const std::string&, bool);

// Builds the non-bond layout; the bond-only fields keep their default values.
PosResData::PosResData(bool asDict, const std::string& sym, long long ldl, long long lds, long long lp, double lpa,
                       long long sp, double spa, long long tbv, double tbval, long long tsv, double tsval)
    : asDictionary(asDict),
      symbol(sym),
      lastDayLongPosition(ldl),
      lastDayShortPosition(lds),
      longPosition(lp),
      longPositionAvgPrice(lpa),
      shortPosition(sp),
      shortPositionAvgPrice(spa),
      todayBuyVolume(tbv),
      todayBuyValue(tbval),
      todaySellVolume(tsv),
      todaySellValue(tsval) {}

// Builds the bond layout, which has a long side only: no short position and no sell columns.
PosResData::PosResData(bool asDict, const std::string& sym, long long ldl, long long lp, double lpa, long long tbv,
                       double tbval, double tv, double ai, double fbp, double last, double y, double ii, double fp,
                       double rp, double dur, double conv, double dv01)
    : asDictionary(asDict),
      symbol(sym),
      bondLastDayLongPosition(ldl),
      longPosition(lp),
      longPositionAvgPrice(lpa),
      bondTodayBuyVolume(tbv),
      bondTodayBuyValue(tbval),
      totalValue(tv),
      accruedInterest(ai),
      fullBondPrice(fbp),
      lastPrice(last),
      yield(y),
      interestIncome(ii),
      floatingProfit(fp),
      realizedProfit(rp),
      duration(dur),
      convexity(conv),
      DV01(dv01) {}

// ---- positions

PositionResult::PositionResult(const BacktestConfig& config) : withAssetType(config.isMultiAssetAccount) {
    // The strategy code picks the layout: bond columns for BOND, the general position columns for
    // every other code.
    int group = config.strategy.code;
    ColNames names = group == BOND ? bondPositionColNames : positionColNames;
    ColTypes types = group == BOND ? bondPositionColTypes : positionColTypes;
    // Multi-asset accounts get an extra final assetType column, which is filled with the account
    // string.
    if (withAssetType) {
        accountName = getAccountString(config.strategy, false, false);
        names.push_back("assetType");
        types.push_back(DT_STRING);
    }
    if (group == BOND)
        dailyTable = Util::createTable(bondDailyPositionColNames, bondDailyPositionColTypes, 0, 0);
    else if (group == MARGIN)
        dailyTable = Util::createTable(marginDailyPositionColNames, marginDailyPositionColTypes, 0, 0);
    else
        dailyTable = Util::createTable(dailyPositionColNames, dailyPositionColTypes, 0, 0);
    // For MARGIN only dailyTable is built; the empty, single-row and multi-row members stay unset.
    if (group == MARGIN) return;
    emptyTable = Util::createTable(names, types, 0, 1);
    emptyDict = stringToAnyDict();
    rowDict = stringToAnyDict();
    // Each key is registered here so getMember can hand back the value object that getSingleRes
    // later overwrites in place.
    for (size_t i = 0; i < names.size(); ++i) setPositionDictHelper(rowDict, names[i], types[i]);
    // A one-row table whose columns are cached, so the writes to element 0 show up in rowTable.
    rowTable = Util::createTable(names, types, 1, 1);
    for (size_t i = 0; i < names.size(); ++i) {
        rowColumns.push_back(rowTable->getColumn(static_cast<int>(i)));
        rowValues.push_back(rowDict->getMember(names[i]));
    }
    // Starts empty with room for 24 rows; getMultiRes reuses it for every call.
    multiTable = Util::createTable(names, types, 0, 24);
}

ConstantSP PositionResult::getEmptyRes(bool asDictionary) const {
    return asDictionary ? ConstantSP(emptyDict) : ConstantSP(emptyTable);
}

// The symbol goes to index 0, and cell i goes to index i + 1. When withAssetType is set, assetType
// goes to index cells.size() + 1, which is 11 for the 10 non-bond cells. In dictionary mode each
// scalar member is set; in table mode element 0 of each column is set.
ConstantSP PositionResult::getSingleRes(const PosResData& data, bool isBond) {
    const std::vector<ConstantSP>& target = data.asDictionary ? rowValues : rowColumns;
    bool scalar = data.asDictionary;
    setConstantObj(target[0], data.symbol, scalar);
    std::vector<Cell> cells = rowCells(data, isBond);
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].isInt)
            setConstantObj(target[i + 1], cells[i].i, scalar);
        else
            setConstantObj(target[i + 1], cells[i].d, scalar);
    }
    if (withAssetType) setConstantObj(target[cells.size() + 1], accountName, scalar);
    return data.asDictionary ? ConstantSP(rowDict) : ConstantSP(rowTable);
}

// These columns have no date column. appendToMultiRes with a nonnegative tradeDate writes a date
// at index 1, so that case needs columns with a date there.
std::vector<ConstantSP> PositionResult::createMultiRes(int capacity, bool isBond) const {
    std::vector<ConstantSP> columns = emptyColumns(isBond ? bondPositionColTypes : positionColTypes, capacity);
    if (withAssetType) columns.emplace_back(Util::createVector(DT_STRING, 0, capacity));
    return columns;
}

void PositionResult::appendToMultiRes(const std::vector<ConstantSP>& columns, const PosResData& data, bool isBond,
                                      int tradeDate, bool keepFlat) const {
    // A bond row counts as flat when its current and last-day long positions are both 0. Any other
    // row needs all four long and short positions, current and last-day, to be 0.
    bool flat = isBond ? data.longPosition == 0 && data.bondLastDayLongPosition == 0
                       : data.longPosition == 0 && data.shortPosition == 0 && data.lastDayLongPosition == 0 &&
                             data.lastDayShortPosition == 0;
    // A flat row is dropped unless keepFlat is set.
    if (flat && !keepFlat) return;
    appendString(columns[0], data.symbol);
    size_t col = 1;
    // A negative tradeDate means the layout has no date column.
    if (tradeDate >= 0) appendDate(columns[col++], tradeDate);
    for (const Cell& c : rowCells(data, isBond)) appendCell(columns[col++], c);
    // assetType is appended only when there is no date column, so dated rows never carry it.
    if (tradeDate < 0 && withAssetType) appendString(columns[col], accountName);
}

// The same multiTable is cleared and refilled on each call, so a table returned earlier changes
// too.
TableSP PositionResult::getMultiRes(std::vector<ConstantSP>& columns) {
    multiTable->clear();
    appendTableCols(multiTable, columns);
    return multiTable;
}

// Unlike positions, assetType here goes to index 1, right after symbol, and the later columns
// shift to make room.
IntradayPosStat::IntradayPosStat(const BacktestConfig& config)
    : withAssetType(config.isMultiAssetAccount),
      names(todayTradingStatisticsColNames),
      types(todayTradingStatisticsColTypes) {
    if (withAssetType) {
        accountName = getAccountString(config.strategy, false, false);
        names.insert(names.begin() + 1, "assetType");
        types.insert(types.begin() + 1, DT_STRING);
    }
    dailyTable = Util::createTable(names, types, 0, 0);
    emptyDict = stringToAnyDict();
    rowDict = stringToAnyDict();
    for (size_t i = 0; i < names.size(); ++i) setPositionDictHelper(rowDict, names[i], types[i]);
    for (const std::string& n : names) rowValues.push_back(rowDict->getMember(n));
    multiTable = Util::createTable(names, types, 0, 24);
}

// The layout is symbol, optional assetType, tradeDate, then four groups of volume, value and
// average price. The average is value / volume, or 0 when the volume is 0. For example, a volume
// of 300 with a value of 3150 gives 10.5.
ConstantSP IntradayPosStat::getSingleRes(const IntradayPosStatData& data) {
    size_t c = 0;
    setConstantObj(rowValues[c++], data.symbol, true);
    if (withAssetType) setConstantObj(rowValues[c++], accountName, true);
    rowValues[c++]->setInt(data.tradeDate);
    for (int g = 0; g < 4; ++g) {
        setConstantObj(rowValues[c++], data.volumes[g], true);
        setConstantObj(rowValues[c++], data.values[g], true);
        double avg = data.volumes[g] == 0 ? 0.0 : data.values[g] / static_cast<double>(data.volumes[g]);
        setConstantObj(rowValues[c++], avg, true);
    }
    return rowDict;
}

std::vector<ConstantSP> IntradayPosStat::createMultiRes(int capacity) const { return emptyColumns(types, capacity); }

// A row is skipped only when all four volumes are 0, whatever its values are.
void IntradayPosStat::appendToMultiRes(const std::vector<ConstantSP>& columns, const IntradayPosStatData& data) const {
    bool any = false;
    for (long long v : data.volumes) any |= v != 0;
    if (!any) return;
    size_t c = 0;
    appendString(columns[c++], data.symbol);
    if (withAssetType) appendString(columns[c++], accountName);
    appendDate(columns[c++], data.tradeDate);
    for (int g = 0; g < 4; ++g) {
        appendCell(columns[c++], intCell(data.volumes[g]));
        appendCell(columns[c++], doubleCell(data.values[g]));
        appendCell(columns[c++], doubleCell(data.volumes[g] == 0 ? 0.0 : data.values[g] / static_cast<double>(data.volumes[g])));
    }
}

// Like the position version, this clears and refills a single shared table.
TableSP IntradayPosStat::getMultiRes(std::vector<ConstantSP>& columns) {
    multiTable->clear();
    appendTableCols(multiTable, columns);
    return multiTable;
}

// ---- portfolios

OTableStream& operator<<(OTableStream& stream, const ReturnSummary& s) {
    // Writes the fourteen metrics in this fixed order, which must match the column order of the
    // stream's schema.
    for (double v : {s.totalReturn, s.annualReturn, s.annualVolatility, s.annualSkew, s.annualKur, s.sharpeRatio,
                     s.maxDrawdown, s.drawdownRatio, s.beta, s.alpha, s.annualExcessReturn, s.turnoverRate,
                     s.dailyWinningRate, s.maxMarginRatio})
        stream.setValue(v);
    return stream;
}

// Dictionary output is used only for backtesters built by createBacktester. totalEquityColumn
// records, for each layout, the index of one column in names.
PortfoliosData::PortfoliosData(const Strategy& strategy, const BacktestConfig& config)
    : asDictionary(config.createdByCreateBacktester) {
    switch (strategy.code) {
        case STOCK:
            names = stockTotalPortfoliosColNames, types = stockTotalPortfoliosColTypes, totalEquityColumn = 6;
            break;
        case MARGIN:
            names = marginTotalPortfoliosColNames, types = marginTotalPortfoliosColTypes, totalEquityColumn = 15;
            // bottomNetValue is appended only when there is a bottom position, while index 21 is
            // recorded in either case.
            if (config.hasBottomPosition) {
                names.push_back("bottomNetValue");
                types.push_back(DT_DOUBLE);
            }
            bottomNetValueColumn = 21;
            break;
        case FUTURES:
            names = futuresTotalPortfoliosColNames, types = futuresTotalPortfoliosColTypes, totalEquityColumn = 6;
            break;
        case OPTION:
            names = optionTotalPortfoliosColNames, types = optionTotalPortfoliosColTypes, totalEquityColumn = 7;
            break;
        case BOND:
            names = bondTotalPortfoliosColNames, types = bondTotalPortfoliosColTypes, totalEquityColumn = 3;
            break;
        case MULTI_ASSET:
            names = multiTotalPortfoliosColNames, types = multiTotalPortfoliosColTypes, totalEquityColumn = 8;
            // Multi-asset keeps a separate locked table with the multi layout for each of the
            // stock, futures, option and bond accounts.
            for (int code : {STOCK, FUTURES, OPTION, BOND}) {
                accountTables[Strategy(code)] = Util::createTable(names, types, 0, 0);
                lockResultTable(accountTables[Strategy(code)]);
            }
            break;
        default:
            // An unknown strategy code leaves names, the columns and the tables all empty.
            return;
    }
    // Every key starts at its type's default value, and rowValues holds the members so setInt and
    // setDouble can write them by column index.
    if (asDictionary) {
        realTimeDict = stringToAnyDict();
        for (size_t i = 0; i < names.size(); ++i) {
            realTimeDict->set(new String(names[i]), getDefaultValue(types[i]));
            rowValues.push_back(realTimeDict->getMember(names[i]));
        }
    }
    for (DATA_TYPE t : types) realTimeColumns.emplace_back(Util::createVector(t, 1, 1));
    dailyColumns = realTimeColumns;
    std::vector<std::string> dailyNames = names;
    std::vector<DATA_TYPE> dailyTypes = types;
    // Benchmark columns go only into the daily lists, and only for single-asset accounts that have
    // a benchmark.
    if (!config.benchmark.empty() && !config.isMultiAssetAccount) {
        for (const char* n : {"benchmarkClosePrice", "benchmarkNetValue"}) {
            dailyColumns.emplace_back(Util::createVector(DT_DOUBLE, 1, 1));
            dailyNames.push_back(n);
            dailyTypes.push_back(DT_DOUBLE);
        }
    }
    dailyTable = Util::createTable(dailyNames, dailyTypes, 0, 0);
}

// The target is chosen by two flags: element 0 of a daily column when realTime is false; otherwise
// element 0 of a real-time column, or the dictionary member when asDict is set.
void PortfoliosData::setInt(int column, int value, bool realTime, bool asDict) {
    if (!realTime)
        dailyColumns[column]->setInt(0, value);
    else if (!asDict)
        realTimeColumns[column]->setInt(0, value);
    else
        rowValues[column]->setInt(value);
}

void PortfoliosData::setDouble(int column, double value, bool realTime, bool asDict) {
    if (!realTime)
        dailyColumns[column]->setDouble(0, value);
    else if (!asDict)
        realTimeColumns[column]->setDouble(0, value);
    else
        rowValues[column]->setDouble(value);
}

ConstantSP PortfoliosData::getRealTimeResult() const {
    if (asDictionary) return realTimeDict;
    return getRealTimeTable();
}

// Builds a new table on every call from getValue of each real-time column, using names, so it
// never includes the benchmark columns.
TableSP PortfoliosData::getRealTimeTable() const {
    std::vector<ConstantSP> cols;
    for (const ConstantSP& c : realTimeColumns) cols.push_back(c->getValue());
    return Util::createTable(names, cols);
}

// ---- engine status

namespace {
// These six names pair by index with the cells from statusCells: name, user, status, lastErrMsg,
// numIndicators and snapshotTimestamp.
const std::vector<std::string>& statusNames() {
    static const std::vector<std::string> names{"name", "user", "status", "lastErrMsg", "numIndicators",
                                                "snapshotTimestamp"};
    return names;
}
std::vector<ConstantSP> statusCells() {
    return {getDefaultValue(DT_STRING), getDefaultValue(DT_STRING), getDefaultValue(DT_STRING),
            getDefaultValue(DT_STRING), getDefaultValue(DT_LONG),   getDefaultValue(DT_TIMESTAMP)};
}
}  // namespace

BacktestStatusData::BacktestStatusData() : cells(statusCells()) {}

// Fills in the name and user, then sets the status to OK.
BacktestStatusData::BacktestStatusData(Heap* heap, const std::string& engineName) : cells(statusCells()) {
    user = getSessionUser(heap);
    cells[0]->setString(QuorinString(engineName));
    cells[1]->setString(QuorinString(user));
    cells[4]->setLong(numIndicators);
    updateStatus(0);
}

// Status 0 shows "OK" and 1 shows "FATAL"; any other value shows "END". Any nonzero status sets
// stopped.
void BacktestStatusData::updateStatus(int status) {
    stopped = status != 0;
    cells[2]->setString(QuorinString(status == 0 ? "OK" : status == 1 ? "FATAL" : "END"));
}

void BacktestStatusData::updateLastErrMsg(const std::string& message) {
    cells[3]->setString(QuorinString(message));
    lastErrMsg = message;
}

// The two counters are copied into their cells right before the table is built, so the table
// reflects their current values.
TableSP BacktestStatusData::getStatusTable() {
    cells[4]->setLong(numIndicators);
    cells[5]->setLong(snapshotTimestamp);
    return Util::createTable(statusNames(), cells);
}

// ---- open orders

Schema OpenOrderRecordData::makeSchema(const BacktestConfig& config, bool withYield, bool withQuoteParty) {
    // Fields are laid out in this order: the base fields, yield, quoteParty (only when yield is
    // also present), outputOrderInfo, the queue-position fields, seqNum, tradeSeqNum, then the
    // algo fields.
    Fields fields = openOrderRecordFields;
    if (withYield) {
        fields.push_back(Field{"yield", DT_DOUBLE, 0});
        if (withQuoteParty) fields.push_back(Field{"quoteParty", DT_STRING, 0});
    }
    if (config.outputOrderInfo) fields.push_back(Field{"outputOrderInfo", DT_STRING, 0});
    if (config.outputQueuePosition != 0)
        fields.insert(fields.end(), openOrderQueuePositionFields.begin(), openOrderQueuePositionFields.end());
    if (config.outputSeqNum) fields.push_back(Field{"seqNum", DT_LONG, 0});
    if (config.outputTradeSeqNum) fields.push_back(Field{"tradeSeqNum", DT_LONG, 0});
    if (config.enableAlgoOrder) fields.insert(fields.end(), openOrderAlgoFields.begin(), openOrderAlgoFields.end());
    Schema schema;
    schema.setFields(fields, "");
    return schema;
}

// stream is built from schema, so the class has to declare schema before stream, because members
// are initialised in declaration order.
OpenOrderRecordData::OpenOrderRecordData(const BacktestConfig& config, bool yield, bool quoteParty)
    : withQueuePosition(config.outputQueuePosition != 0),
      withSeqNum(config.outputSeqNum),
      withTradeSeqNum(config.outputTradeSeqNum),
      withAlgo(config.enableAlgoOrder),
      withOrderInfo(config.outputOrderInfo),
      withYield(yield),
      withQuoteParty(quoteParty),
      schema(makeSchema(config, yield, quoteParty)),
      stream(schema) {}

// Pushes a value for each field in makeSchema's order. The optional fields get nulls or empty
// strings, with five nulls standing for the queue-position fields. seqNum is read and advanced
// only when withSeqNum is set.
void OpenOrderRecordData::fill(long long orderId, const std::string& symbol, int direction, long long orderTime,
                               double limitPrice, long long totalQty, long long tradeTime, double tradePrice,
                               long long tradedQty, const std::string& label, long long& seqNum) {
    stream.setValue(orderId).setValue(symbol).setValue(direction).setValue(orderTime).setValue(limitPrice);
    stream.setValue(totalQty).setValue(tradeTime).setValue(tradePrice).setValue(tradedQty);
    stream.setValue(-3).setValue(label);
    if (withYield) {
        stream.setNull();
        if (withQuoteParty) stream.setValue(std::string());
    }
    if (withOrderInfo) stream.setValue(std::string());
    if (withQueuePosition) stream.setNull().setNull().setNull().setNull().setNull();
    if (withSeqNum) stream.setValue(seqNum++);
    if (withTradeSeqNum) stream.setNull();
}

// The algo values go after every other field, so for each row this is called after fill. It does
// nothing without enableAlgoOrder.
void OpenOrderRecordData::fillAlgorighm(int algoOrderType, long long motherOrderId, int timeInForce,
                                        long long expireTime) {
    if (!withAlgo) return;
    stream.setValue(algoOrderType).setValue(motherOrderId).setValue(timeInForce).setValue(expireTime);
}

// The column list is the matching-order columns, then the optional queue-position columns, then
// updateTime and label at the end.
std::pair<std::vector<std::string>, std::vector<DATA_TYPE>> prepraeMatchingOpenOrders(bool withQueuePosition) {
    std::vector<std::string> names = matchingOpenOrderColNames;
    std::vector<DATA_TYPE> types = matchingOpenOrderColTypes;
    if (withQueuePosition) {
        names.insert(names.end(), queuePositionColNames.begin(), queuePositionColNames.end());
        types.insert(types.end(), queuePositionColTypes.begin(), queuePositionColTypes.end());
    }
    names.insert(names.end(), {"updateTime", "label"});
    types.insert(types.end(), {DT_TIMESTAMP, DT_STRING});
    return {names, types};
}

// Wraps each order that passes the filters in a JIT instance whose members 0 to 7 are set by
// index. An empty label or symbol disables that filter, and orders with algoOrderType 8 are always
// skipped. The remaining quantity is orderQty - tradeQty, so 100 ordered with 30 traded gives 70.
ConstantSP getOpenOrdersByJIT(const std::string& symbol, const std::vector<long long>& orderIds,
                              const std::string& label, int capacity, std::map<long long, GeneralOrderInfo>& orders,
                              const QuorinClassSP& cls, const std::vector<Field>& fields) {
    std::vector<ConstantSP> instances;
    // A negative capacity reserves nothing.
    instances.reserve(capacity > 0 ? capacity : 0);
    auto keep = [&](long long id, const GeneralOrderInfo& o) {
        if (!label.empty() && label != o.label) return;
        if (!symbol.empty() && symbol != o.symbol) return;
        if (o.algoOrderType == 8) return;
        JITInstanceSP inst = createJITInstance(cls, fields);
        std::vector<ConstantSP> values{new Long(id),          new Timestamp(o.timestamp), new String(o.symbol),
                                       new Double(o.price),   new Long(o.orderQty),       new Long(o.orderQty - o.tradeQty),
                                       new Int(o.direction),  new String(o.label)};
        for (size_t i = 0; i < values.size(); ++i) inst->set(new Int(static_cast<int>(i)), values[i]);
        inst->setTemporary(false);
        instances.emplace_back(inst);
    };
    // With no ids given, every order is visited in ascending id order. Otherwise the ids are
    // visited as given: missing ids are skipped, and a repeated id yields a repeated instance.
    if (orderIds.empty()) {
        for (auto& [id, order] : orders) keep(id, order);
    } else {
        for (long long id : orderIds) {
            auto it = orders.find(id);
            if (it != orders.end()) keep(id, it->second);
        }
    }
    return new AnyVector(std::move(instances), false);
}

}  // namespace qrn::BacktestPlugin
