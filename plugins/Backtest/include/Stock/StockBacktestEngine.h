// The stock backtest engine: cash and long/short stock positions, orders
// checked against them, the bar market-data loop with its trade-day cycle,
// the strategy's callbacks, and the daily results and return summary.
#pragma once

#include <climits>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AlgoOrders.h"
#include "BacktestEngine.h"
#include "CallbackArgs.h"
#include "GeneralOrderInfo.h"
#include "MarketDataInterfaces.h"
#include "OnTimeData.h"
#include "Position.h"
#include "QuotationBuffer.h"
#include "Schema.h"

namespace qrn::BacktestPlugin {

class UserPolicy;

// Running figures of the return summary.
struct SummaryData {
    std::vector<double> netValues{1.0};
    int positionDays = 0;
    int tradingDays = 0;
    int winningDays = 0;
    int turnoverDays = 0;
    double turnoverSum = 0;
    bool inTradingDay = false;
    double benchmarkStartPrice = 0;
    bool benchmarkStarted = false;
    std::vector<double> benchmarkClosePrices;
    std::vector<double> benchmarkNetValues{1.0};
    double totalFee = 0;
};

class StockBacktestEngine : public BacktestEngine {
public:
    StockBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id);
    ~StockBacktestEngine() override;

    void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks) override;
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void appendEndMarker(Heap* heap) override;
    void uninitialize(Heap* heap) override;
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string& account) override;
    void cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                     const std::string& label) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool outputQueuePosition) override;
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    ConstantSP getDailyPosition(Heap* heap, const std::string& symbol) override;
    double getAvailableCash() const override { return cash; }
    ConstantSP getTodayPnl(const std::string& symbol) override;
    ConstantSP getTradeDetails() override { return tradeDetailTable; }
    ConstantSP getDailyTotalPortfolios() override { return dailyPortfolioTable; }
    ConstantSP getTotalPortfolios() override;
    ConstantSP computeRealTimeTotalPortfolios() override;
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    ConstantSP getReturnSummary(Heap* heap) override;
    ConstantSP getLatestPrices(const std::string& symbol) override;
    void setUniverse(const std::vector<std::string>& symbols) override;
    void triggerDailySettlement(Heap* heap) override;
    void subscribeIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                            const std::string& account) override;
    ConstantSP genIndicatorColumns(Heap* heap, const std::string& kind) override;
    void setRealTimeOutputTable(const ConstantSP& tables) override;
    ConstantSP getContextDict() const override;

protected:
    // ---- account set-up (StockAccount.cpp)
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                         bool fromInterface, bool beforeFirstFeed) override;

private:
    friend struct StockEngineProbe;  // native tests feed simulator rows to a bare engine
    // ---- market data (StockBacktestEngine.cpp)
    void bindTable(const TableSP& table);
    void walkBars(Heap* heap, const TableSP& table);
    void addBarRow(int row);
    void addSnapshotRow(Heap* heap, int row);
    MsgDict& stepMessages() { return snapshots ? static_cast<MsgDict&>(snapshotMessages) : barMessages; }
    void flushStep(Heap* heap);
    // A trade day's start: positions, dividends, the day and time the strategy sees, beforeTrade.
    // The tick path also sets the previous prices of its second exchange.
    void startTradeDay(Heap* heap, int date, long long time, bool xshePrevPrices);
    // Bars built from snapshots: each symbol's latest row of the bar under way.
    void noteSnapshotBarRow(const std::string& symbol, int row);
    // Hands the bar under way (if any) to onBar with the bar's end as its time.
    void closeSnapshotBar(Heap* heap);
    // Copies the latest rows of the bar under way before the current table goes.
    void carrySnapshotBarRows();
    // Last price, limits, benchmark, algorithm orders and the simulator from a snapshot row.
    void updateSnapshotPrices(Heap* heap, const std::string& symbol, int row);
    void dayChange(Heap* heap, int date);
    void beforeTrade(Heap* heap, int date);
    void finishRun(Heap* heap);
    void firstFeed(Heap* heap, const TableSP& table);

    // ---- tick data, data types 5 and 6 (StockTicks.cpp)
    // The messages of one kind in a step: one dictionary per row, its value objects refilled in place.
    struct TickMessages : MsgDict {
        std::vector<std::vector<ConstantSP>> values;
    };
    void walkTicks(Heap* heap, const TableSP& table);
    void addTickRow(Heap* heap, int row, const std::string& symbol, int sourceType, long long time);
    void appendTickMessage(TickMessages& messages, const std::string& symbol, int row);
    void closeTickStep(Heap* heap);
    // Hands the rows parsed so far to the tick engines (and a snapshot row's limits to both).
    void feedTickSimulators(Heap* heap);
    // Moves the rows of an unfinished step out of the table that is about to go.
    void carryTickRows(Heap* heap);
    TableSP tickRows(std::vector<int>& rows, TableSP& carried);
    void deliverTicks(Heap* heap, const std::string& kind, TickMessages& messages, std::vector<int>& rows,
                      TableSP& carried);
    void deliverTickSnapshots(Heap* heap, const TableSP& rows, TickMessages* messages);
    void deliverSimulatorSnapshots(Heap* heap, const ConstantSP& engine, std::set<std::string>& symbols);
    void setXSHEPrevPrice(Heap* heap, int date);
    // Indicators of tick data: a reactive-state stream engine per kind ("entrust", "trade", "snapshot").
    struct TickIndicator {
        ConstantSP streamEngine;
        std::string engineName;
        TableSP output;
        QuorinClassSP jitClass;                  // JIT strategies: the class of an indicator row
        std::vector<JITInstanceSP> jitInstances;  // reused step after step
    };
    void subscribeTickIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics);
    // The step's indicator rows of `rows`, or empty when the kind has no subscription.
    TableSP computeTickIndicator(const std::string& kind, const TableSP& rows);
    // The subscription serving the rows of `kind` ("tick" serves entrust and trade rows), or "".
    std::string indicatorKindOf(const std::string& kind) const;
    void dropTickIndicators(Heap* heap);
    std::map<std::string, TickIndicator> tickIndicators;
    // JIT strategies: the message class of each kind, bound to each step's rows.
    std::map<std::string, Schema> tickSchemas;
    // Compiled callbacks of tick rows: onTick (`isTick`) or onSnapshot, one call per row.
    void callTicksJIT(Heap* heap, const std::string& kind, const TableSP& rows, bool isTick);
    void updateTickLastPrice(Heap* heap, const std::string& symbol, double price, long long time);
    const ConstantSP& tickEngineOf(const std::string& symbol) const;

    // ---- orders and fills (StockOrders.cpp)
    void submitTradeOrders(Heap* heap, std::vector<GeneralOrderInfo>& orders);
    void rejectOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason);
    void fillOrder(Heap* heap, GeneralOrderInfo& order, double price, double fee);
    bool checkRejectLimitPrice(const std::string& symbol, int direction, double price, std::string& reason) const;
    double feeOf(double value, int direction) const;
    void writeTradeDetail(const GeneralOrderInfo& order, double tradePrice, long long tradeQty, int status,
                          const std::string& info);
    // `queue`: the simulator row's five queue-position values, or null for the engine's own rows.
    void writeTradeDetailRow(const GeneralOrderInfo& order, long long sendTime, long long tradeTime, double tradePrice,
                             long long tradeQty, int status, const std::string& info,
                             const ConstantSP* queue = nullptr);
    void callOnOrder(Heap* heap, const GeneralOrderInfo& order);
    // Adds one fill's onTrade dictionary to the batch under way.
    void addTrade(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double price, long long qty,
                  double fee);
    // Calls onTrade with the batch's fills and empties it.
    void callOnTrade(Heap* heap);
    // After a fill: the symbol's position row and a portfolio row to the user's real-time tables.
    void appendFillOutputs(const std::string& symbol);
    // Stop-loss / take-profit watch of the symbol's algorithm orders at a new price.
    void monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long time, double price);
    void submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& parent, long long time);
    // Why an order is refused for its algorithm fields; empty when it is not.
    std::string algoRejection(const GeneralOrderInfo& order) const;
    // Hands the user's real-time indicator tables to the subscribed indicators.
    void attachRealtimeIndicatorTables();
    std::vector<ConstantSP> positionCols(const std::vector<ConstantSP>& row) const;

    // ---- the simulator engine (StockMatching.cpp)
    void createSimulator(Heap* heap);
    void stopSimulator(Heap* heap);
    ConstantSP createSimulatorEngine(Heap* heap, const std::string& engineName, const std::string& exchange,
                                     int source);
    void addSimulatorBar(int row);
    void insertSimulatorBars(Heap* heap);
    void insertSimulatorQuote(Heap* heap, int row);
    void insertOrderToMatch(Heap* heap, GeneralOrderInfo& order, int directionCode);
    void submitToSimulator(Heap* heap, std::vector<GeneralOrderInfo>& orders);
    // `source` 0: the single engine or the XSHG tick engine, 1: the XSHE tick engine.
    void onSimulatorRow(std::vector<ConstantSP>& row, int source = 0);
    void handleTradeRecordData(Heap* heap);
    double bookSimulatorRow(GeneralOrderInfo& order, int rowStatus, long long qty, double price);
    void cancelSimulatorOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                               const std::string& label);
    void endDayOrders(Heap* heap);
    ConstantSP openOrderTable(const std::string& symbol, const std::vector<long long>& orders,
                              const std::string& label) const;
    double priceOf(const std::string& symbol) const;
    // The simulator's open orders with their queue positions, under backtest ids, with labels.
    ConstantSP simulatorOpenOrders(Heap* heap);

    // ---- results (StockResults.cpp)
    void handleAfterTrade(Heap* heap, bool forced);
    void updateAllDates();
    void computeDailyPosition();
    void computeDailyPortfolios();
    double frozenDividendCash() const;
    // The 13 values of a real-time portfolio row, in column order.
    std::vector<ConstantSP> totalPortfolioRow() const;
    double frozenOrderCash() const;
    double totalMarketValue() const;
    double floatingPnl() const;
    double benchmarkNetValue() const;
    void appendBenchmarkValue();
    void computeDailyTurnoverRate();
    std::vector<ConstantSP> positionRow(const std::string& symbol, const StockPosition& position) const;
    void handleDividends(int previousDate, int newDate);
    void applyInitialPositions();

    // ---- indicators (StockIndicators.cpp)
    TableSP prepareIndicatorOutput(Heap* heap, const ConstantSP& metrics) const;
    void subscribeIndicatorImpl(Heap* heap);
    struct Subscription {
        std::string kind;
        ConstantSP metrics;  // a copy of the caller's dictionary
    };
    std::vector<Subscription> subscriptions;  // recorded in initialize, built at the first append
    TableSP resubscribeTable;                 // the first appended table while initialize runs again
    TableSP klineOutput;
    TableSP snapshotOutput;

    // ---- state
    ConstantSP simulator;  // the simulator engine's handle (data types 1 to 4)
    ConstantSP xshgSimulator, xsheSimulator;  // the tick engines (data types 5 and 6)
    std::unordered_map<long long, long long> xsheSimulatorIds;  // the XSHE tick engine's ids -> order id
    std::vector<int> tradeQueueSources;  // per queued simulator row, the engine that reported it
    TableSP orderMessageTable;
    std::vector<VectorSP> simBars;  // the pending step's bars in the simulator's layout
    std::map<long long, GeneralOrderInfo> openOrders;
    std::unordered_map<long long, long long> simulatorIds;  // simulator id -> order id
    std::unordered_map<long long, double> chargedFees;      // fees charged on an open order's fills
    std::vector<std::vector<ConstantSP>> tradeQueue;
    bool inMatching = false;
    bool handlingTrades = false;
    std::shared_ptr<UserPolicy> policy;
    StrategyCallbacks callbacks;
    std::unordered_map<int, FunctionDefSP> onTimeCallbacks;
    bool firstFeedDone = false;
    bool initialPositionsApplied = false;

    double cash = 0;
    double cashAdjustment = 0;  // value of configured initial positions, part of the capital base
    double realizedPnl = 0;     // net of fees
    long long nextOrderId = 1;
    long long nextSeqNum = 1;
    long long nextTradeSeqNum = 1;
    std::map<std::string, std::shared_ptr<StockPosition>> positions;
    std::unordered_map<std::string, double> lastPrices, limitUpPrices, limitDownPrices, highPrices, lowPrices;
    std::unordered_set<std::string> universe;
    std::unordered_set<std::string> stepSymbols;
    std::unordered_set<std::string> previousDaySymbols;
    SummaryData summary;

    // quotation walk
    QuotationBuffer quotationBuffer;
    int lastQuotationDate = 0;
    long long lastQuotationTime = 0;
    int tradeDate = 0;
    TableSP currentTable;
    std::vector<ConstantSP> columns;  // schema columns in schema order, then extra columns
    std::vector<std::string> extraNames;
    std::vector<int> stepRows;       // rows of the pending step in the current table
    bool pendingFromEarlierTable = false;
    BarMsgDict barMessages;
    SnapshotMsgDict snapshotMessages;
    bool snapshots = false;  // data types 1 and 2
    bool ticks = false;      // data types 5 and 6
    long long lastFrequencyStep = 0;  // (timestamp - 1) / frequency of the last tick row, data type 5
    TickMessages entrustMessages, tradeMessages, tickSnapshotMessages;
    std::vector<int> entrustRows, tradeRows, tickSnapshotRows;  // the step's rows in the current table
    std::vector<int> xshgFeedRows, xsheFeedRows, limitRows;     // rows not yet handed to the tick engines
    TableSP carriedEntrust, carriedTrade, carriedSnapshot;      // rows of the step from earlier tables
    std::set<std::string> xshgStepSymbols, xsheStepSymbols;     // seen since the last simulator snapshot
    int timeIndex = 1;       // of the time column among the schema columns
    TableSP simulatorQuotes;  // the schema columns of the current table, for the simulator
    struct SymbolMessage {
        DictionarySP dict;
        std::vector<ConstantSP> values;
    };
    std::unordered_map<std::string, SymbolMessage> symbolMessages;

    // bars built from snapshots (callbackForSnapshot 1: onSnapshot and onBar, 2: onBar only)
    int callbackForSnapshot = 0;
    long long barFrequency = 0;  // ms
    long long nextBarTime = 0;   // end of the bar under way; 0 before a day's first row
    struct BarRowRef {
        int row;       // in the current table, or in carriedBarRows
        bool carried;  // the row came with an earlier table
    };
    std::unordered_map<std::string, BarRowRef> barRowsBySymbol;
    TableSP orderedTable;    // the current table's schema columns, then its extra columns
    TableSP carriedBarRows;  // latest rows of the bar under way that earlier tables held
    // The bar's rows, carried ones first, each part in row order; `order` gets the
    // entries in that order (and the result is then always a new table).
    TableSP snapshotBarTable(std::vector<BarRowRef*>* order);

    // callback arguments refilled in place
    OnOrderData orderArgs;
    OnTradeData tradeArgs;
    BilateralQuotes noQuotes;  // stock orders are never two-sided quotes
    std::vector<ConstantSP> tradeBatch;
    AlgoOrderHandler algoOrders;
    ConstantSP tradeDateValue, tradeTimeValue;

    // results
    TableSP tradeDetailTable;
    std::vector<std::string> tradeDetailNames;
    std::vector<DATA_TYPE> tradeDetailTypes;
    TableSP dailyPositionTable;
    TableSP dailyPortfolioTable;
    std::unordered_map<std::string, TableSP> realTimeTables;
    // JIT mode: the instances the getters refill and answer (a later call overwrites them).
    ConstantSP positionInstance;
    ConstantSP totalPortfoliosInstance;
};

}  // namespace qrn::BacktestPlugin
