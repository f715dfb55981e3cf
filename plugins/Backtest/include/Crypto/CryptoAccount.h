// One account of a crypto backtest (spot, futures or option): its book in
// exact decimals, its own crypto matching engine, live orders and histories,
// the onOrder/onTrade dictionaries and the day end. The owner engine
// (Cryptocurrency.h) holds three of them and routes quotations and orders.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "BacktestEngine.h"
#include "Crypto/CryptoBooks.h"
#include "OutputStreams.h"
#include "Schema.h"

namespace qrn::MatchingEnginePlugin {
class CryptoSnapshotHandler;
}

namespace qrn::BacktestPlugin::crypto {

enum AccountType : int { SPOT_ACCOUNT = 0, FUTURES_ACCOUNT = 1, OPTION_ACCOUNT = 2 };
// 0 snapshots, 1 snapshots with trade arrays, 2 bars, 3 any other data type.
enum QuotationType : int { SNAPSHOT_QUOTES = 0, SNAPSHOT_TRADE_QUOTES = 1, BAR_QUOTES = 2, OTHER_QUOTES = 3 };

QuotationType quotationTypeOf(int dataType);

// Order states: the simulator's statuses, and -3 for an order closed at the end of the run.
enum OrderState : int { CLOSED_AT_END = -3, CANCEL_REJECTED = -2, REJECTED = -1, PARTLY_FILLED = 0, FILLED = 1,
                        CANCELLED = 2, ACCEPTED = 4 };

struct OrderInfo {
    std::string symbol, symbolSource, label;
    int direction = 0;
    int orderType = 0;
    int validity = 0;
    long long timestamp = 0, updateTime = 0, expireTime = 0;
    decimal128 price, qty, upperLimit, lowerLimit, slippage, tradePrice, tradeQty, totalValue, totalVolume, totalFee;
    int status = 0;
};

struct Equity {
    decimal128 margin, floatingPnl, realizedPnl, totalPnl, cash, marketValue, totalEquity, pnl, totalFee,
        totalFundingFee;
    double marginRatio = 0, netValue = 0, totalReturn = 0, ratio = 0;
};

// The 14 figures after the caller's tradeDate and accountType cells.
OTableStream& operator<<(OTableStream& stream, const Equity& equity);

struct QuotationSnapshot {
    std::string symbol;
    int tradingDay = 0;
    long long timestamp = 0;
    decimal128 lastPrice, upLimitPrice, downLimitPrice, totalBidQty, totalOfferQty, highPrice, lowPrice;
    std::vector<int128> bidPrice, bidQty, offerPrice, offerQty, tradePrice, tradeQty;
};

// The onOrder and onTrade dictionaries, built once and refilled in place for every event; the
// cells they share (symbol, price, ...) are one object under both keys.
class OrderTradeDict {
public:
    OrderTradeDict();
    void setValues(long long orderId, const OrderInfo& info);

    DictionarySP orderDict, tradeDict;

private:
    void build();
    bool heldOrChanged() const;

    unsigned long long orderVersion = 0, tradeVersion = 0;
    ConstantSP orderId, symbol, price, direction, label, tradeQty, tradeValue, updateTime, timestamp, qty, status,
        tradePrice, totalFee, totalVolume, totalValue;
};

// What the accounts hand out refilled in place, one for all three: the answer a query gave is the
// object the next query of any account refills.
struct KeptAnswers {
    std::unique_ptr<ODictStream> positionDict;
    JITInstanceSP positionInstance, equityInstance;  // JIT mode
};

// The order a tuple message holds (none for any other message), with the id `nextId` gives.
std::vector<std::pair<long long, OrderInfo>> readOrderMessage(const ConstantSP& msg, const std::string& label,
                                                             long long& nextId);

struct AccountPosition {
    decimal128 lastDayLongPosition, longPosition, longPositionAvgPrice, todayBuyVolume, todayBuyValue,
        lastDayShortPosition, shortPosition, shortPositionAvgPrice, todaySellVolume, todaySellValue;
};

class CryptocurrencyEngine : public BacktestEngine {
public:
    CryptocurrencyEngine();
    ~CryptocurrencyEngine() override;

    void init(Heap* heap, const std::string& name, const BacktestConfig& config, AccountType account,
              QuotationType quotation);
    void setHeap(Heap* h) { heap = h; }
    Heap* getHeap() const { return heap; }
    void setPolicy(const std::shared_ptr<UserPolicy>& shared) { policy = shared; }
    void setInitialCash(decimal128 cash);

    // ---- matching bridge and lifecycle
    ConstantSP getMatchEngine(const std::string& engineName, const std::string& exchange, const Fields& fields);
    void setMatchEngine(const ConstantSP& engine) { matchEngine = engine; }
    bool hasMatchEngine() const { return !matchEngine.isNull(); }
    void beforeTrade(int date);
    ConstantSP getCash() const;
    void afterBacktest();
    void Uninit();

    // ---- orders and fills
    // The core's order intake of one account: an order tuple becomes an order with the next id of the
    // owner's (shared by the three accounts); the ids taken meanwhile are answered.
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string& account) override;
    void setOrderIdCounter(const std::shared_ptr<long long>& shared) { orderIdCounter = shared; }
    void submitOrder(long long orderId, OrderInfo& order);
    void cancelOrder(long long orderId);
    void cancelOrders(const std::vector<long long>& orderIds, const std::string& symbol, const std::string& label);
    void closeOrders();

    // ---- prices, equity, day end
    // Takes the snapshot's level vectors over (the loop reads the next row into the same record).
    // `code` (>= 0) numbers the symbol within the owner's symbol table `table`: the book entry and
    // matcher handler found for a code are kept for the next rows.
    int updatePrice(QuotationSnapshot& snapshot, int code = -1, unsigned long long table = 0);
    // A bar: the bar matcher first, then the book marked at the close.
    int updateBar(const std::string& symbol, long long time, const decimal128 (&values)[8]);
    Equity calcEquity() const;
    void checkMaintenanceMargin() const;
    virtual double updateMaxMarginRatio();
    void afterTrade();
    void settleFunding(long long time);

protected:
    // The core's day end reads the account through these.
    std::unordered_set<std::string> heldSymbols() const override;
    bool writeDailyPositions() override;
    DayFigures writeDailyPortfolio() override;
    void appendBenchmarkValue() override;

public:

    // ---- results
    void getAccountPosition(OTableStream& out) const;
    AccountPosition getAccountPosition(const std::string& symbol) const;
    void getPositionHistory(OTableStream& out) const;
    ConstantSP getAccountOpenOrders(const std::vector<long long>& orderIds, const std::string& symbol,
                                    const std::string& label);
    ReturnSummary returnSummary(Heap* h) const;

    // ---- the core's operations of one account, in the owner's layouts (the owner picks the account)
    // Cancels the account's live orders the filter selects; an empty filter selects every one.
    void cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                     const std::string& label) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool outputQueuePosition) override;
    // Every symbol's day rows; `symbol` selects nothing.
    ConstantSP getDailyPosition(Heap* heap, const std::string& symbol) override;
    ConstantSP getTradeDetails() override;
    ConstantSP getDailyTotalPortfolios() override;
    // One row: the account type, then the statistics.
    ConstantSP getReturnSummary(Heap* heap) override;
    // A symbol's position as the kept dictionary (JIT: instance); every held symbol's row for "".
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    // The equity row of the moment (JIT: the kept instance).
    ConstantSP computeRealTimeTotalPortfolios() override;
    void writeEquityRow(OTableStream& out) const;
    void setKeptAnswers(const std::shared_ptr<KeptAnswers>& shared) { kept = shared; }

    // ---- result layouts (the owner's) and real-time output tables
    void setSchemas(const Schema& trade, const Schema& position, const Schema& dailyPosition,
                    const Schema& portfolios);
    void setRealTimeTables(const ConstantSP& tables);
    // The checks of setRealTimeTables alone: a table of another layout is refused, nothing is bound.
    void checkRealTimeTables(const ConstantSP& tables) const;

    const std::string& accountTypeName() const { return accountName; }
    int tradeDay() const { return tradeDateOfAccount; }  // -1 before the first day
    SecurityManager& book() { return *manager; }
    const SecurityManager& book() const { return *manager; }
    decimal128 getInitialCash() const { return initialCash; }
    double maxMarginRatio() const { return summary.maxMarginRatio; }
    void setBenchmarkTracked(bool tracked) { benchmarkTracked = tracked; }
    long long currentTimestamp = -1;

private:
    void rejectUserOrder(long long orderId, OrderInfo& order);
    void onTradeRows(std::vector<ConstantSP>& columns);
    // One result row; false when the order is no longer live (nothing booked).
    bool updatePosition(long long orderId, long long time, int state, bool isFill, SecurityData fill, bool taker);
    // An opening fill the cash cannot pay for: ends the order unbooked and raises.
    [[noreturn]] void outOfCash(long long orderId, OrderInfo& info, int state);
    // Hands an order (or, with orderType 6, a cancel request) to the account's matching engine.
    void sendToMatcher(const std::string& symbol, long long orderId, int orderType, decimal128 qty, decimal128 price,
                       int direction, int validity, long long time);
    void appendTradeDetailRealtime(long long orderId, const OrderInfo& info);
    void appendPositionRealtime();
    void appendTotalPortfoliosRealtime();
    void appendDailyRealtime(int date, const Equity& equity);

    QuotationType quotationType = OTHER_QUOTES;
    std::vector<int> sinkColumns;  // positions of the sink columns read, found by name
    std::shared_ptr<SecurityManager> manager;
    decimal128 initialCash;
    int tradeDateOfAccount = -1;
    ConstantSP matchEngine;
    // Where a symbol's snapshots go, by symbol code of the owner's current symbol table.
    struct QuoteTarget {
        Security* security = nullptr;
        MatchingEnginePlugin::CryptoSnapshotHandler* handler = nullptr;
        unsigned long long drops = 0;
    };
    std::vector<QuoteTarget> quoteTargets;
    unsigned long long quoteTargetsTable = 0;
    decimal128 maintenanceMarginRatio{75000000};
    std::unordered_map<long long, OrderInfo> orders;
    OrderTradeDict orderTradeDict;
    std::vector<std::pair<int, Equity>> equityHistory;
    std::vector<std::pair<long long, OrderInfo>> tradeHistory;
    bool tradedToday = false;
    // The daily-position rows the latest day end added to the position history: the rows this account
    // copies to its real-time dailyPosition table, whatever else that table holds.
    int dayPositionRows = 0;
    bool benchmarkTracked = false;
    std::string accountName = "[no account type]";
    // The layouts of the results and real-time outputs; the user's real-time tables (null when none).
    Schema tradeDetailsSchema, positionSchema, dailyPositionSchema, portfoliosSchema;
    TableSP rtTradeDetails, rtPosition, rtDailyPosition, rtDailyPortfolios, rtPortfolios;
    std::shared_ptr<KeptAnswers> kept;
    std::shared_ptr<long long> orderIdCounter;
};

}  // namespace qrn::BacktestPlugin::crypto
