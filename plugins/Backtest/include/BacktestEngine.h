// The backtest engine as the service sees it: the lock, the run status, the
// configuration copy and the strategy's context, plus the operations every
// strategy group answers. The stock engine (StockBacktestEngine.h) is the
// one concrete kind; the service refuses the others with a clear message.
#pragma once

#include <atomic>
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
    virtual void setPosition(const std::string& symbol, long long qty, double price, double lastPrice);
    virtual void updatePosition(Heap* heap, const std::string& symbol, long long qty, double price);
    virtual void setStockDividend(const TableSP& table);
    virtual void triggerDailySettlement(Heap* heap);
    virtual void subscribeIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics);
    virtual ConstantSP genIndicatorColumns(Heap* heap, const std::string& kind);
    virtual void setRealTimeOutputTable(const ConstantSP& tables);
    virtual ConstantSP getContextDict() const { return context; }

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
    Heap* heap;
    std::string name;
    long long id;
    int status = STATUS_OK;
    std::string lastError;
    TableSP statusTable;
};

typedef SmartPointer<BacktestEngine> BacktestEngineSP;

}  // namespace qrn::BacktestPlugin
