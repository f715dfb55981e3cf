// The backtest engine as the service sees it: the lock, the run status, the
// configuration copy and the strategy's context, plus the operations every
// strategy group answers. The stock engine (StockBacktestEngine.h) is the
// one concrete kind so far; the others are created through the engine
// registry (BacktestEngineRegistry.h) once their families register.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "BacktestConfig.h"
#include "Concurrent.h"
#include "SmartPointer.h"
#include "Types.h"

namespace qrn::BacktestPlugin {

enum BacktestStatus : int { STATUS_OK = 0, STATUS_FATAL = 1, STATUS_END = 2 };

// The nine callbacks in the order the engines receive them; null where absent.
struct StrategyCallbacks {
    FunctionDefSP initialize, beforeTrading, onBar, onSnapshot, onOrder, onTrade, afterTrading, finalize,
        onTransaction;
    ConstantSP onTimer;  // the eventCallbacks entry, unchecked
};

class BacktestEngine {
public:
    BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id);
    virtual ~BacktestEngine();
    BacktestEngine(const BacktestEngine&) = delete;
    BacktestEngine& operator=(const BacktestEngine&) = delete;

    const std::string& getName() const { return name; }
    long long getId() const { return id; }

    // ---- run status
    void setEnd(bool fatal, const std::string& message);
    ConstantSP getStatusTable() const;
    bool isEnded() const { return status != STATUS_OK; }
    // Polled by the market-data loops; throws when another thread asked the engine to stop.
    void checkForceStop() const;

    // ---- operations of every strategy group; a kind that lacks one refuses the call
    virtual void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks);
    virtual void appendQuotationMsg(Heap* heap, const TableSP& table);
    virtual void appendEndMarker(Heap* heap);
    // Stops what the engine started; throws when something could not be stopped.
    virtual void uninitialize(Heap* heap);
    virtual ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                                       const std::string& account);
    virtual void cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label);
    virtual ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                                     const std::string& label, bool outputQueuePosition);
    virtual ConstantSP getPosition(Heap* heap, const std::string& symbol);
    virtual ConstantSP getDailyPosition(Heap* heap, const std::string& symbol);
    virtual double getAvailableCash() const;
    virtual ConstantSP getTodayPnl(const std::string& symbol);
    virtual ConstantSP getTradeDetails();
    virtual ConstantSP getDailyTotalPortfolios();
    virtual ConstantSP getTotalPortfolios();
    // The portfolio of the moment: in JIT mode an instance the engine keeps and refills.
    virtual ConstantSP computeRealTimeTotalPortfolios();
    // One symbol's position as an instance the engine keeps and refills; an empty symbol
    // answers the table of all positions.
    virtual ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol);
    virtual ConstantSP getReturnSummary(Heap* heap);
    virtual ConstantSP getLatestPrices(const std::string& symbol);
    virtual void setUniverse(const std::vector<std::string>& symbols);
    virtual void triggerDailySettlement(Heap* heap);
    // `account` names the sub-engine of a multi-asset engine; the others ignore it.
    virtual void subscribeIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                                    const std::string& account);
    virtual ConstantSP genIndicatorColumns(Heap* heap, const std::string& kind);
    virtual void setRealTimeOutputTable(const ConstantSP& tables);
    virtual ConstantSP getContextDict() const { return context; }

    // ---- account set-up and the asset-class getters; the service picks them by strategy group.
    // For engines configured after construction (the account engines of a multi-asset engine):
    // a default configuration until `init` gives the real one.
    BacktestEngine();
    void init(Heap* heap, const std::string& name, const BacktestConfig& config);
    // A multi-asset engine's sub-engines share one account record; `shared` marks such a sub-engine.
    void setAccountInfo(const std::shared_ptr<AccountInfo>& account, bool shared);
    const std::shared_ptr<AccountInfo>& getAccountInfo() const { return accountInfo; }
    // An initial position, only before the first feed: ignored while initialize runs again at
    // the first feed, refused after it and for quantities or prices that are not positive.
    // `account` picks the sub-engine of a multi-asset engine; the others ignore it.
    virtual void setPosition(const std::string& symbol, long long qty, double price, double lastPrice,
                             const std::string& account);
    // Refuses prices <= 0 and quantities <= 0 (== 0 for futures and options, where < 0 is short).
    void checkSetPosition(long long qty, double price, double lastPrice, bool withoutLastPrice) const;
    // Replaces the dividend table (stock and margin only): checked and filed by date into `dividendInfo`.
    void setStockDividend(const TableSP& table);
    // Books a position change of a real-time bond engine; answers the id of the booking order.
    virtual ConstantSP updatePosition(Heap* heap, const std::string& symbol, long long qty, double price);
    virtual void setSecurityReferenceData(const TableSP& table, const std::string& account);
    // Margin-trading views; `symbols` is a STRING/SYMBOL vector, or the nothing value for all.
    virtual ConstantSP getMarginSecuPosition(const ConstantSP& symbols);
    virtual ConstantSP getMarginBuyPosition(const ConstantSP& symbols);
    virtual ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols);
    virtual ConstantSP getTodayTradingStatistics(const std::string& symbol);
    virtual ConstantSP getDailyTradingStatistics(const std::string& symbol);

    // false: real time, where settlement runs on request (triggerDailySettlement).
    bool isBacktestMode = true;
    // What creation was given as security reference: a table for the groups that need one, the
    // caller's value (void when absent) for multi-asset, null for stock.
    ConstantSP securityReference;

    // Engine lock: re-entrant for its owner thread, taken without waiting by the service.
    Mutex mutex;
    // Set for the duration of a feed; callbacks run inside it.
    bool isRunning = false;
    bool inInitialize = false;
    std::atomic<bool> stopRequested{false};
    std::string owner;
    BacktestConfig config;
    ConstantSP context;  // STRING -> ANY dictionary

protected:
    // The engine's own position set-up once `setPosition` or the configured table passed the checks.
    virtual void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                 bool fromInterface, bool beforeFirstFeed);
    bool resubscribePending = true;  // no feed has happened yet
    bool resubscribing = false;      // initialize runs again at the first feed
    std::shared_ptr<AccountInfo> accountInfo;
    bool sharedAccount = false;
    DividendInfo dividendInfo;

    Heap* heap;
    std::string name;
    long long id;
    int status = STATUS_OK;
    std::string lastError;
    TableSP statusTable;
};

typedef SmartPointer<BacktestEngine> BacktestEngineSP;

}  // namespace qrn::BacktestPlugin
