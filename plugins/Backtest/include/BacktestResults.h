// Result records of a backtest engine: positions and intraday statistics,
// the total-portfolio row and the return summary, the engine status, and the
// daily open-order record. The builders create their result objects once and
// refill them in place: an answer handed out changes with the next query of
// the same kind (copy what you keep).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BacktestConfig.h"
#include "BacktestJit.h"
#include "GeneralOrderInfo.h"
#include "OutputStreams.h"

namespace qrn::BacktestPlugin {

// ---- positions

struct PosResData {
    // Long/short form (stock, futures, option).
    PosResData(bool asDictionary, const std::string& symbol, long long lastDayLongPosition,
               long long lastDayShortPosition, long long longPosition, double longPositionAvgPrice,
               long long shortPosition, double shortPositionAvgPrice, long long todayBuyVolume, double todayBuyValue,
               long long todaySellVolume, double todaySellValue);
    // Bond form.
    PosResData(bool asDictionary, const std::string& symbol, long long lastDayLongPosition, long long longPosition,
               double longPositionAvgPrice, long long todayBuyVolume, double todayBuyValue, double totalValue,
               double accruedInterest, double fullBondPrice, double lastPrice, double yield, double interestIncome,
               double floatingProfit, double realizedProfit, double duration, double convexity, double DV01);

    bool asDictionary;
    const std::string& symbol;
    long long lastDayLongPosition = 0, lastDayShortPosition = 0, bondLastDayLongPosition = 0;
    long long longPosition = 0;
    double longPositionAvgPrice = 0;
    long long shortPosition = 0;
    double shortPositionAvgPrice = 0;
    long long todayBuyVolume = 0;
    double todayBuyValue = 0;
    long long todaySellVolume = 0;
    double todaySellValue = 0;
    long long bondTodayBuyVolume = 0;
    double bondTodayBuyValue = 0;
    double totalValue = 0, accruedInterest = 0, fullBondPrice = 0, lastPrice = 0, yield = 0, interestIncome = 0,
           floatingProfit = 0, realizedProfit = 0, duration = 0, convexity = 0, DV01 = 0;
};

// Writes a scalar's value, or element 0 of a vector.
template <class T>
void setConstantObj(const ConstantSP& object, const T& value, bool isScalar);

class PositionResult {
public:
    explicit PositionResult(const BacktestConfig& config);

    ConstantSP getEmptyRes(bool asDictionary) const;
    ConstantSP getSingleRes(const PosResData& data, bool isBond);
    std::vector<ConstantSP> createMultiRes(int capacity, bool isBond) const;
    // A negative trade date appends a position row, otherwise a daily row. A symbol that holds nothing
    // and held nothing at the day's start is left out unless `keepFlat`.
    void appendToMultiRes(const std::vector<ConstantSP>& columns, const PosResData& data, bool isBond,
                          int tradeDate, bool keepFlat = false) const;
    TableSP getMultiRes(std::vector<ConstantSP>& columns);
    const TableSP& getDailyTable() const { return dailyTable; }

private:
    bool withAssetType;
    std::string accountName;
    std::vector<ConstantSP> rowColumns, rowValues;
    TableSP emptyTable;
    DictionarySP emptyDict, rowDict;
    TableSP rowTable, multiTable, dailyTable;
};

struct IntradayPosStatData {
    IntradayPosStatData(const std::string& symbol, int tradeDate, long long buyOpenVolume, double buyOpenValue,
                        long long sellOpenVolume, double sellOpenValue, long long sellCloseVolume,
                        double sellCloseValue, long long buyCloseVolume, double buyCloseValue)
        : symbol(symbol),
          tradeDate(tradeDate),
          volumes{buyOpenVolume, sellOpenVolume, sellCloseVolume, buyCloseVolume},
          values{buyOpenValue, sellOpenValue, sellCloseValue, buyCloseValue} {}
    std::string symbol;
    int tradeDate;
    long long volumes[4];  // buy-open, sell-open, sell-close, buy-close
    double values[4];
};

class IntradayPosStat {
public:
    explicit IntradayPosStat(const BacktestConfig& config);
    ConstantSP getSingleRes(const IntradayPosStatData& data);
    std::vector<ConstantSP> createMultiRes(int capacity) const;
    // Rows without any volume are left out.
    void appendToMultiRes(const std::vector<ConstantSP>& columns, const IntradayPosStatData& data) const;
    TableSP getMultiRes(std::vector<ConstantSP>& columns);
    const DictionarySP& getEmptyDict() const { return emptyDict; }
    const TableSP& getDailyTable() const { return dailyTable; }
    const std::vector<std::string>& getColumnNames() const { return names; }

private:
    bool withAssetType;
    std::string accountName;
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    DictionarySP emptyDict, rowDict;
    std::vector<ConstantSP> rowValues;
    TableSP multiTable, dailyTable;
};

// ---- portfolios

// The return statistics of an account; the summary row takes the first fourteen.
struct ReturnSummary {
    double totalReturn = 0, annualReturn = 0, annualVolatility = 0, annualSkew = 0, annualKur = 0, sharpeRatio = 0,
           maxDrawdown = 0, drawdownRatio = 0, beta = 0, alpha = 0, annualExcessReturn = 0, turnoverRate = 0,
           dailyWinningRate = 0, maxMarginRatio = 0, benchmarkReturn = 0, totalFee = 0, financialFee = 0,
           secuLendingFee = 0, bottomRet = 0, bottomExcessRet = 0;
};

OTableStream& operator<<(OTableStream& stream, const ReturnSummary& summary);

struct MultiPortfoliosData {
    std::vector<double> values;
};

class PortfoliosData {
public:
    PortfoliosData(const Strategy& strategy, const BacktestConfig& config);

    // Writes column `column` of the daily row, or of the real-time row (its dictionary with `asDictionary`).
    void setInt(int column, int value, bool realTime, bool asDictionary);
    void setDouble(int column, double value, bool realTime, bool asDictionary);
    // The real-time dictionary, or a new one-row table over the real-time columns.
    ConstantSP getRealTimeResult() const;
    // The real-time row as a new one-row table, whatever the engine's form.
    TableSP getRealTimeTable() const;
    const std::vector<ConstantSP>& getRealTimeColumns() const { return realTimeColumns; }

    const std::vector<ConstantSP>& getDailyColumns() const { return dailyColumns; }
    const TableSP& getDailyTable() const { return dailyTable; }
    int getTotalEquityColumn() const { return totalEquityColumn; }
    int getBottomNetValueColumn() const { return bottomNetValueColumn; }
    const std::vector<std::string>& getColumnNames() const { return names; }
    // An engine of several accounts: an empty table of the row layout per account code.
    std::map<Strategy, TableSP> accountTables;
    std::map<Strategy, MultiPortfoliosData> accountRows;

private:
    std::vector<ConstantSP> rowValues, realTimeColumns, dailyColumns;
    TableSP dailyTable;
    int bottomNetValueColumn = 0;
    int totalEquityColumn = 0;
    bool asDictionary;
    std::vector<std::string> names;
    std::vector<DATA_TYPE> types;
    DictionarySP realTimeDict;
};

// ---- engine status

// Status codes: 0 OK, 1 FATAL, anything else END.
class BacktestStatusData {
public:
    BacktestStatusData();
    BacktestStatusData(Heap* heap, const std::string& engineName);

    void updateStatus(int status);
    void updateLastErrMsg(const std::string& message);
    TableSP getStatusTable();

    std::string user;
    long long numIndicators = 0;
    long long snapshotTimestamp = 0;  // ms
    bool stopped = false;
    std::string lastErrMsg;
    bool stopRequested = false;

private:
    std::vector<ConstantSP> cells;
};

// ---- open orders

class OpenOrderRecordData {
public:
    OpenOrderRecordData(const BacktestConfig& config, bool withYield, bool withQuoteParty);
    // One row's columns up to the algorithm-order ones; orderStatus is always -3.
    void fill(long long orderId, const std::string& symbol, int direction, long long orderTime, double limitPrice,
              long long totalQty, long long tradeTime, double tradePrice, long long tradedQty,
              const std::string& label, long long& seqNum);
    void fillAlgorighm(int algoOrderType, long long motherOrderId, int timeInForce, long long expireTime);
    OTableStream& getStream() { return stream; }
    TableSP getTable() const { return stream.getTable(); }

private:
    static Schema makeSchema(const BacktestConfig& config, bool withYield, bool withQuoteParty);

    bool withQueuePosition, withSeqNum, withTradeSeqNum, withAlgo, withOrderInfo, withYield, withQuoteParty;
    Schema schema;
    OTableStream stream;
};

std::pair<std::vector<std::string>, std::vector<DATA_TYPE>> prepraeMatchingOpenOrders(bool withQueuePosition);

// Open orders (not two-sided quotes) as instances of an eight-attribute class.
ConstantSP getOpenOrdersByJIT(const std::string& symbol, const std::vector<long long>& orderIds,
                              const std::string& label, int capacity, std::map<long long, GeneralOrderInfo>& orders,
                              const QuorinClassSP& cls, const std::vector<Field>& fields);

}  // namespace qrn::BacktestPlugin
