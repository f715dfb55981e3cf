// The backtest plugin's functions: every entry takes the caller's heap and
// the argument list and returns one host value. They are host functions under
// their plain names and under "BacktestPlugin::" + name.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "BacktestConfig.h"
#include "ReadOrderFields.h"
#include "ScriptInterpreter.h"
#include "SmartPointer.h"
#include "Types.h"

namespace qrn::BacktestPlugin {

typedef ConstantSP (*PluginEntry)(Heap*, std::vector<ConstantSP>&);

// Marks this thread as calling a strategy's callbacks (an engine's creation, feed, settlement or
// end). A callback is handed the engine's own context, messages and indicators, which a strategy
// writes by design; any other function a script calls is handed shares of what the script holds.
// A host-language callback reads the mark and suspends it for the functions it calls in turn. The
// mark holds only for the functions the engine calls itself: a host-language function that a
// script callback calls runs one script call deeper than the mark was set.
class StrategyCallbackScope {
public:
    StrategyCallbackScope() : previous_(active_), previousCalls_(calls_) {
        active_ = true;
        calls_ = script::scriptCallsRunning();
    }
    ~StrategyCallbackScope() {
        active_ = previous_;
        calls_ = previousCalls_;
    }
    StrategyCallbackScope(const StrategyCallbackScope&) = delete;
    StrategyCallbackScope& operator=(const StrategyCallbackScope&) = delete;
    static bool active() noexcept { return active_ && calls_ == script::scriptCallsRunning(); }

    // Clears the mark for its scope.
    class Suspended {
    public:
        Suspended() : previous_(active_) { active_ = false; }
        ~Suspended() { active_ = previous_; }
        Suspended(const Suspended&) = delete;
        Suspended& operator=(const Suspended&) = delete;

    private:
        bool previous_;
    };

private:
    bool previous_;
    int previousCalls_;
    static inline thread_local bool active_ = false;
    // The script calls running when the mark was set.
    static inline thread_local int calls_ = 0;
};

#define BACKTEST_ENTRY(name) ConstantSP name(Heap* heap, std::vector<ConstantSP>& args);
BACKTEST_ENTRY(setUniverse)
BACKTEST_ENTRY(createBacktestEngine)
BACKTEST_ENTRY(dropBacktestEngine)
BACKTEST_ENTRY(submitOrder)
BACKTEST_ENTRY(cancelOrder)
BACKTEST_ENTRY(getPosition)
BACKTEST_ENTRY(getDailyPosition)
BACKTEST_ENTRY(appendQuotationMsg)
BACKTEST_ENTRY(getAvailableCash)
BACKTEST_ENTRY(getTodayPnl)
BACKTEST_ENTRY(getTradeDetails)
BACKTEST_ENTRY(getContextDict)
BACKTEST_ENTRY(getDailyTotalPortfolios)
BACKTEST_ENTRY(getReturnSummary)
BACKTEST_ENTRY(backtestGetOpenOrders)
BACKTEST_ENTRY(getBacktestEngineList)
BACKTEST_ENTRY(subscribeIndicator)
BACKTEST_ENTRY(getLastestPrices)
BACKTEST_ENTRY(getTotalPortfolios)
BACKTEST_ENTRY(getMarginSecuPosition)
BACKTEST_ENTRY(getMarginTradingPosition)
BACKTEST_ENTRY(getSecuLendingPosition)
BACKTEST_ENTRY(setSecurityReferenceData)
BACKTEST_ENTRY(endWaitAPI)
BACKTEST_ENTRY(initialize)
BACKTEST_ENTRY(setRealTimeOutputTable)
BACKTEST_ENTRY(genIndicatorColumns)
BACKTEST_ENTRY(createBacktester)
BACKTEST_ENTRY(triggerDailySettlement)
BACKTEST_ENTRY(getStockTotalPortfolios)
BACKTEST_ENTRY(getFuturesTotalPortfolios)
BACKTEST_ENTRY(getOptionTotalPortfolios)
BACKTEST_ENTRY(setSimulatorTradingMode)
BACKTEST_ENTRY(updatePosition)
BACKTEST_ENTRY(getCryptocurrencyPosition)
BACKTEST_ENTRY(getCryptocurrencyTotalPortfolios)
BACKTEST_ENTRY(setPosition)
BACKTEST_ENTRY(getConfig)
BACKTEST_ENTRY(appendEndMarker)
// Not published to Python.
BACKTEST_ENTRY(stopBacktestEngine)
BACKTEST_ENTRY(getBacktestEngineStat)
BACKTEST_ENTRY(getEventCallbacks)
BACKTEST_ENTRY(setStockDividend)
BACKTEST_ENTRY(getTodayTradingStatistics)
BACKTEST_ENTRY(getDailyTradingStatistics)
BACKTEST_ENTRY(pluginInfo)
#undef BACKTEST_ENTRY

// submitOrder(engine, tuple[, label]) of the usual six-field tuple, its fields read by the caller.
// NOT_TAKEN (nothing done) when the engine takes that message another way (cryptocurrency,
// multi-asset, bond layouts): the caller then passes the tuple to submitOrder. Without `mayWait`,
// WOULD_WAIT (nothing done) when the order's intake may wait for another thread (see
// BacktestEngine::orderIntakeMayWait): the caller lets go of its own locks and calls again with it.
// The engine's lock is never waited for: a busy engine is refused as by submitOrder.
enum class ReadOrderOutcome { SUBMITTED, NOT_TAKEN, WOULD_WAIT };
ReadOrderOutcome submitReadOrder(Heap* heap, const ConstantSP& engine, const std::string& label,
                                 const ReadOrderFields& fields, ConstantSP& ids, bool mayWait);

// The functions published to Python, in their order of publication.
const std::vector<std::pair<std::string, PluginEntry>>& publishedBacktestFunctions();
// Registers every entry as a host function (plain and "BacktestPlugin::" names); idempotent.
void registerBacktestHostFunctions();
// Drops every registered engine by name; the first failing drop raises.
void dropAllBacktestEngines(Heap* heap);

class BacktestEngine;
// The engine of a handle (RESOURCE or LONG id), locked without waiting as every plugin
// function locks it; the caller unlocks its mutex.
SmartPointer<BacktestEngine> lockBacktestEngine(const ConstantSP& handle);
// The same for a LONG id read from a cell, without making a value of it.
SmartPointer<BacktestEngine> lockBacktestEngine(long long id);
// The engine of a handle without its lock, to watch a feed another thread runs.
SmartPointer<BacktestEngine> findBacktestEngine(const ConstantSP& handle);

// Getters for JIT-compiled strategies: the arguments are cells (engine first), the engine is
// locked as above. The position answers an instance, or the table of all positions without a
// symbol; the three total-portfolio getters read the engine cell only.
ConstantSP getPositionJIT(Heap* heap, char* args, int count);
ConstantSP getCryptocurrencyPositionJIT(Heap* heap, char* args, int count);
ConstantSP getCryptocurrencyPortfolioJIT(Heap* heap, char* args, int count);
ConstantSP getStockTotalPortfoliosJIT(char* args);
ConstantSP getFuturesTotalPortfoliosJIT(char* args);
ConstantSP getOptionTotalPortfoliosJIT(char* args);
// Their native entries (result cell, heap, argument cells, cell count): the result cell refers
// to the answer, which stays alive at least until the calling JIT version returns.
void jitGetPosition(char* result, Heap* heap, char* args, int count);
void jitGetCryptocurrencyPosition(char* result, Heap* heap, char* args, int count);
void jitGetCryptocurrencyPortfolios(char* result, Heap* heap, char* args, int count);
void jitGetStockTotalPortfolios(char* result, Heap* heap, char* args, int count);
void jitGetFuturesTotalPortfolios(char* result, Heap* heap, char* args, int count);
void jitGetOptionTotalPortfolios(char* result, Heap* heap, char* args, int count);

// The six getters for JIT-compiled strategies as host functions (the cells built from the
// arguments), to register with the others.
const std::vector<std::pair<std::string, PluginEntry>>& jitGetterFunctions();

// Registers the engine that `make` builds for the next id under a new name and
// answers its handle; the name checks of creation apply. For engine kinds made
// outside the configuration path (tests).
ConstantSP registerBacktestEngine(Heap* heap, const std::string& name,
                                  const std::function<BacktestEngine*(long long id)>& make);

// Fills the record from the configuration dictionary; the first bad key raises.
void getBacktestConfig(BacktestConfig& config, const ConstantSP& dict, bool createdByCreateBacktester, bool jit);
// The crypto accounts' starting cash by account name, as counts of 1e-8: a DOUBLE to the nearest
// 1e-8, a DECIMAL128 of any scale at scale 8; values of other types are skipped. Raises when "cash"
// is missing or not a dictionary.
std::map<std::string, int128> readCryptoCash(const ConstantSP& configDict);

}  // namespace qrn::BacktestPlugin
