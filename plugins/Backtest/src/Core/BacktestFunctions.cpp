// The plugin functions on a created engine: feeding, orders, positions and results, settings, and
// the table of published functions.
#include <mutex>

#include "AccountArguments.h"
#include "ArgStream.h"
#include "BacktestEngine.h"
#include "BacktestEngineConstants.h"
#include "BacktestService.h"
#include "BasicTable.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Heap.h"
#include "ScriptInterpreter.h"
#include "SystemFunction.h"
#include "Table.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"
#include "BacktestManager.h"

namespace qrn::BacktestPlugin {

using namespace service;

namespace {

// Turns an ended engine into an error and lets a running one pass. The first row of the status
// table holds the status in column 2 and the message in column 3: FATAL reports the stored error,
// and any other status reports that an END quotation closed the run.
void checkEngineStatus(const BacktestEngineSP& engine) {
    if (!engine->isEnded()) return;
    ConstantSP status = engine->getStatusTable();
    std::string message = status.getAs<Table>()->getColumn(3)->getString(0);
    if (status.getAs<Table>()->getColumn(2)->getString(0) == "FATAL")
        fail("The engine was terminated due to receiving an error.(Error msg: " + message + ")");
    fail("The engine was terminated due to receiving the END quotation.");
}

}  // namespace

ConstantSP appendQuotationMsg(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    // The engine handle comes from the first argument, and lock is held for the rest of the call.
    BacktestEngineSP engine = lockEngine(args, lock);
    checkEngineStatus(engine);
    // A feed from a callback of this engine's own feed would walk its rows with the outer walk's
    // state (its table's columns, its pending step) and hand the outer walk back what it left.
    if (engine->isRunning) fail("Can't appendQuotationMsg during appendQuotationMsg.");
    // A result table the user made unwritable is refused before any row moves the run.
    engine->checkResultLayouts();
    RunningEngineScope running(engine);
    try {
        // With no message argument, an empty handle is passed on.
        engine->appendAccountQuotation(heap, args.size() < 2 ? ConstantSP() : args[1]);
    } catch (const std::exception& e) {
        // The engine is marked not running and ended with the error text before the exception is
        // rethrown, so the caller still sees the original error and the next feed stops in
        // checkEngineStatus.
        engine->isRunning = false;
        engine->setEnd(true, qrn::errorText(e));
        throw;
    }
    return voidResult();
}

ConstantSP appendEndMarker(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    checkEngineStatus(engine);
    // An end marker is refused while a feed of this engine is in progress, for the same reason as
    // a nested feed.
    if (engine->isRunning) fail("Can't appendEndMarker during appendQuotationMsg.");
    engine->checkResultLayouts();
    RunningEngineScope running(engine);
    try {
        engine->appendEndMarker(heap);
    } catch (const std::exception& e) {
        // A run whose end failed (the last day's settlement, finalize) did not end normally: its
        // status says so, with the error, as a failed feed's does.
        engine->isRunning = false;
        engine->setEnd(true, qrn::errorText(e));
        throw;
    }
    return voidResult();
}

ConstantSP getBacktestEngineStat(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    // The status stays readable after the engine has ended, so checkEngineStatus is not called
    // here.
    return lockEngine(args, lock)->getStatusTable();
}

ConstantSP getConfig(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    return lockEngine(args, lock)->config.configDict;
}

ConstantSP getEventCallbacks(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // Only the engine's creator may read its callbacks; when none were set, the void value comes
    // back instead of a null handle.
    if (ownedByAnother(heap, *engine)) fail("Can't get event callbacks from a backtest engine created by another user.");
    return engine->config.eventCallbacks.isNull() ? ConstantSP(voidResult()) : engine->config.eventCallbacks;
}

ConstantSP submitOrder(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // The engine's account arguments check the list first, so their message comes before the size
    // check below.
    engine->accountArguments().checkOrderArguments(args);
    if (args.size() < 2) badArg("submitOrder", "submitOrder needs an engine and an order message.");
    const ConstantSP& msg = args[1];
    // A tuple is an any-typed vector; every other vector, and any scalar or dictionary, is
    // refused.
    bool tuple = msg->isVector() && msg->getType() == DT_ANY;
    if (!msg->isTable() && !tuple) badArg("submitOrder", "Msg must be a table or a tuple.");
    std::string label = optionalStringArg(args, 2, "submitOrder", "Label must be a string scalar.");
    int orderType = 0;
    if (!absent(args, 3)) {
        // Only an INT scalar is accepted here, so a LONG is refused; an absent argument leaves
        // orderType at 0.
        if (!args[3]->isScalar() || args[3]->getType() != DT_INT) badArg("submitOrder", "OrderType must be a int scalar.");
        orderType = args[3]->getInt();
    }
    std::string account = optionalStringArg(args, 4, "submitOrder", "Strategy must be a string scalar.");
    return engine->submitUserOrder(heap, label, msg, orderType, account);
}

// Takes orders that arrive as read fields rather than a script call. It returns NOT_TAKEN when
// this engine does not take those fields, WOULD_WAIT when the caller cannot wait and intake may
// wait, and otherwise submits the order. ids is written only in the SUBMITTED case.
ReadOrderOutcome submitReadOrder(Heap* heap, const ConstantSP& handle, const std::string& label,
                                 const ReadOrderFields& fields, ConstantSP& ids, bool mayWait) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(handle, lock);
    if (!engine->takeReadOrder(fields)) return ReadOrderOutcome::NOT_TAKEN;
    // Checked after takeReadOrder, so an order the engine does not take is reported as NOT_TAKEN
    // even when intake would also wait.
    if (!mayWait && engine->orderIntakeMayWait()) return ReadOrderOutcome::WOULD_WAIT;
    ids = engine->submitReadOrder(heap, label, fields);
    return ReadOrderOutcome::SUBMITTED;
}

ConstantSP cancelOrder(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // The engine's account arguments decide which arguments give the symbol, order ids, label and
    // account; the filter's fields are passed through unchanged.
    OrderFilter filter = engine->accountArguments().cancelFilter(args);
    engine->cancelAccountOrder(heap, filter.symbol, filter.orders, filter.label, filter.account);
    return voidResult();
}

ConstantSP backtestGetOpenOrders(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    OrderFilter filter = engine->accountArguments().openOrderFilter(args);
    // Same kind of filter as cancelOrder, plus outputQueuePosition, which only the open-order
    // query passes on.
    return engine->getAccountOpenOrders(heap, filter.symbol, filter.orders, filter.label,
                                        filter.outputQueuePosition, filter.account);
}

ConstantSP getPosition(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // positionArguments returns the symbol and account pair that the engine's kind reads from
    // args.
    auto [symbol, account] = engine->accountArguments().positionArguments(args);
    return engine->getAccountPosition(heap, symbol, account);
}

// Alias of getPosition under the cryptocurrency name, with the same argument parsing and result.
ConstantSP getCryptocurrencyPosition(Heap* heap, std::vector<ConstantSP>& args) { return getPosition(heap, args); }

ConstantSP getDailyPosition(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    auto [symbol, account] = engine->accountArguments().dailyPositionArguments(args);
    return engine->getAccountDailyPosition(heap, symbol, account);
}

ConstantSP getAvailableCash(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // accountOnly reads only the account argument and is given the published function name.
    return engine->getAccountEnableCash(heap, engine->accountArguments().accountOnly(args, "getAvailableCash"));
}

ConstantSP getTodayPnl(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    auto [symbol, account] = engine->accountArguments().todayPnlArguments(args);
    return engine->getAccountTodayPnl(heap, symbol, account);
}

ConstantSP getTradeDetails(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return engine->getAccountTradeDetails(heap, engine->accountArguments().tradeDetailsAccount(args));
}

ConstantSP getContextDict(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    return lockEngine(args, lock)->getContextDict();
}

ConstantSP getDailyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return engine->getAccountDailyTotalPortfolios(
        heap, engine->accountArguments().accountOnly(args, "getDailyTotalPortfolios"));
}

ConstantSP getTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return engine->getAccountTotalPortfolios(heap, engine->accountArguments().accountOnly(args, "getTotalPortfolios"));
}

// Alias of getTotalPortfolios, with the same arguments and result.
ConstantSP getCryptocurrencyTotalPortfolios(Heap* heap, std::vector<ConstantSP>& args) {
    return getTotalPortfolios(heap, args);
}

namespace {
// The real-time portfolio row through the getter of one asset class.
ConstantSP assetClassTotalPortfolios(const std::vector<ConstantSP>& args, const std::string& assetClass,
                                     const std::string& fn) {
    // A single lock is held around the engine getter, which receives both the asset class and the
    // published name.
    EngineLock lock;
    return lockEngine(args, lock)->assetClassTotalPortfolios(assetClass, fn);
}
}  // namespace

ConstantSP getStockTotalPortfolios(Heap*, std::vector<ConstantSP>& args) {
    return assetClassTotalPortfolios(args, "stock", "getStockTotalPortfolios");
}

ConstantSP getFuturesTotalPortfolios(Heap*, std::vector<ConstantSP>& args) {
    return assetClassTotalPortfolios(args, "futures", "getFuturesTotalPortfolios");
}

ConstantSP getOptionTotalPortfolios(Heap*, std::vector<ConstantSP>& args) {
    return assetClassTotalPortfolios(args, "option", "getOptionTotalPortfolios");
}

ConstantSP getReturnSummary(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return engine->getAccountReturnSummary(heap, engine->accountArguments().accountOnly(args, "getReturnSummary"));
}

ConstantSP getLastestPrices(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    auto [symbol, account] = engine->accountArguments().lastestPricesArguments(args);
    return engine->getAccountLastestPrices(heap, symbol, account);
}

namespace {
// The symbol list a margin getter hands on: the nothing value for all symbols.
ConstantSP marginSymbols(const BacktestEngineSP& engine, const std::vector<ConstantSP>& args) {
    // The label every badArg refusal below carries.
    const char* fn = "checkGetMarginPostionHelper";
    // Engines that keep no credit positions refuse all three margin getters before the symbol
    // argument is looked at.
    if (!engine->keepsCreditPositions()) badArg(fn, "Only margin backtest support this interface.");
    if (absent(args, 1)) return voidResult();
    const ConstantSP& list = args[1];
    bool text = list->getType() == DT_SYMBOL || list->getType() == DT_STRING;
    // The type test and the shape test must both pass: a string scalar such as "s1" is refused,
    // while a vector ["s1"], a pair or a matrix of strings or symbols is handed on as is.
    bool shape = list->isVector() || list->isPair() || list->isMatrix();
    if (!text || !shape) badArg(fn, "Symbol list should be a string or symbol vector.");
    return list;
}

// Shared body of the two statistics getters: getter is a BacktestEngine member, called on the
// locked engine with the symbol that statisticsSymbol picks from args.
ConstantSP tradingStatistics(const std::vector<ConstantSP>& args,
                             ConstantSP (BacktestEngine::*getter)(const std::string&)) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return ((*engine).*getter)(engine->accountArguments().statisticsSymbol(args));
}

// Shared body of the three margin getters: the symbol list, or the void value for all symbols, is
// checked by marginSymbols before the getter runs.
ConstantSP marginPositions(const std::vector<ConstantSP>& args,
                           ConstantSP (BacktestEngine::*getter)(const ConstantSP&)) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    return ((*engine).*getter)(marginSymbols(engine, args));
}
}  // namespace

ConstantSP getTodayTradingStatistics(Heap*, std::vector<ConstantSP>& args) {
    return tradingStatistics(args, &BacktestEngine::getTodayTradingStatistics);
}

ConstantSP getDailyTradingStatistics(Heap*, std::vector<ConstantSP>& args) {
    return tradingStatistics(args, &BacktestEngine::getDailyTradingStatistics);
}

ConstantSP getMarginSecuPosition(Heap*, std::vector<ConstantSP>& args) {
    return marginPositions(args, &BacktestEngine::getMarginSecuPosition);
}

ConstantSP getMarginTradingPosition(Heap*, std::vector<ConstantSP>& args) {
    // Published as the margin trading position, and answered by the engine's margin-buy position
    // getter.
    return marginPositions(args, &BacktestEngine::getMarginBuyPosition);
}

ConstantSP getSecuLendingPosition(Heap*, std::vector<ConstantSP>& args) {
    return marginPositions(args, &BacktestEngine::getSecuLendingSecuPosition);
}

ConstantSP setUniverse(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // A single string is refused; the list must be a STRING or SYMBOL vector. An empty vector
    // passes and reaches the engine as an empty list.
    if (args.size() < 2 || !args[1]->isVector() ||
        (args[1]->getType() != DT_STRING && args[1]->getType() != DT_SYMBOL))
        badArg("setUniverse", "Symbol list must be a string vector in setUniverse.");
    std::vector<std::string> symbols;
    // Each element is read through getString, so a SYMBOL vector reaches the engine as plain
    // strings.
    for (INDEX i = 0; i < args[1]->size(); ++i) symbols.push_back(args[1]->getString(i));
    engine->setUniverse(symbols);
    return voidResult();
}

namespace {
// The layout IArgStream reads in order: engine handle, symbol, qty, orderPrice, lastPrice and
// account, each a scalar of the listed type. It is built once, on first use.
const std::vector<ArgField>& setPositionArgs() {
    static const std::vector<ArgField> fields{{"engine", DT_RESOURCE, DF_SCALAR, NOTHING},
                                              {"symbol", DT_STRING, DF_SCALAR, NOTHING},
                                              {"qty", DT_LONG, DF_SCALAR, NOTHING},
                                              {"orderPrice", DT_DOUBLE, DF_SCALAR, NOTHING},
                                              {"lastPrice", DT_DOUBLE, DF_SCALAR, NOTHING},
                                              {"account", DT_STRING, DF_SCALAR, NOTHING}};
    return fields;
}
}  // namespace

ConstantSP setPosition(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // handle is read only to step past the engine slot; the engine itself comes from lockEngine.
    long long handle = 0, qty = 0;
    double price = 0, lastPrice = 0;
    std::string symbol, account;
    IArgStream stream(args, setPositionArgs(), {4, engine->accountArguments().typedArgumentCount(6)});
    stream >> handle >> symbol >> qty >> price >> lastPrice >> account;
    // A lastPrice of 0 falls back to the order price: qty 100 at orderPrice 10.5 with lastPrice 0
    // reaches the engine with lastPrice 10.5.
    if (lastPrice == 0.0) lastPrice = price;
    engine->setPosition(symbol, qty, price, lastPrice, account);
    return voidResult();
}

// All argument checks run before the engine lock is taken; only the engine-kind check needs the
// engine.
ConstantSP updatePosition(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "updatePosition";
    if (args.size() < 3) badArg(fn, "updatePosition needs an engine, a symbol and a quantity.");
    if (!isStringScalar(args[1])) badArg(fn, "The 2nd arg symbol must be a string scalar.");
    // Any integral scalar is accepted and read through getLong, unlike submitOrder, whose
    // orderType must be an INT.
    if (!args[2]->isScalar() || args[2]->getCategory() != INTEGRAL) badArg(fn, "The 3rd arg qty must be a integral scalar.");
    double price = 0.0;
    if (!absent(args, 3)) {
        if (!args[3]->isScalar() || args[3]->getType() != DT_DOUBLE) badArg(fn, "The 4th arg price must be a double scalar.");
        // An absent price leaves 0.0.
        price = args[3]->getDouble();
    }
    std::string symbol = args[1]->getString();
    long long qty = args[2]->getLong();
    // Zero is refused; positive and negative quantities are handed on as given.
    if (qty == 0) badArg(fn, "in updatePosition, qty cannot be 0.");
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // Only engines that take position updates answer, and the others refuse only after the
    // arguments have passed.
    if (!engine->takesPositionUpdates()) badArg(fn, "only bond backtest support updatePosition.");
    return engine->updatePosition(heap, symbol, qty, price);
}

ConstantSP setStockDividend(Heap*, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // The engine lock is taken before this check, and a table of any kind other than a basic one
    // is refused through fail rather than badArg.
    if (args.size() < 2 || !args[1]->isTable() || args[1].getAs<Table>()->getTableType() != BASICTBL)
        fail("param stockDividend should be a basic table.");
    engine->setStockDividend(args[1].getAs<Table>());
    return voidResult();
}

ConstantSP setSecurityReferenceData(Heap*, std::vector<ConstantSP>& args) {
    const char* fn = "setSecurityReferenceData";
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    if (args.size() < 2 || !args[1]->isTable()) badArg(fn, "argument security reference data must be a table.");
    TableSP table = args[1].getAs<Table>();
    // The engine checks the table before storing it, so a refused table never reaches
    // setSecurityReferenceData.
    engine->checkSecurityReference(table);
    // referenceAccount picks the account argument that this engine's kind expects.
    engine->setSecurityReferenceData(table, engine->accountArguments().referenceAccount(args));
    return voidResult();
}

ConstantSP setSimulatorTradingMode(Heap*, std::vector<ConstantSP>& args) {
    // The mode is checked before the lock is taken, then written straight to isBacktestMode.
    if (args.size() < 2 || !args[1]->isScalar() || args[1]->getType() != DT_BOOL)
        badArg("setSimulatorTradingMode", "mode should be a bool scalar.");
    EngineLock lock;
    lockEngine(args, lock)->isBacktestMode = args[1]->getBool();
    return voidResult();
}

ConstantSP triggerDailySettlement(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    // A settlement asked for here runs under the same engine lock as feeds and queries.
    lockEngine(args, lock)->triggerDailySettlement(heap);
    return voidResult();
}

ConstantSP subscribeIndicator(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // Needs at least the engine, a market data type and the metrics dictionary, which subscription
    // parses by the engine's account kind.
    if (args.size() < 3) badArg("subscribeIndicator", "subscribeIndicator needs an engine, a marketDataType and a dictionary.");
    IndicatorSubscription subscription = engine->accountArguments().subscription(args);
    return engine->subscribeAccountIndicator(heap, subscription.kind, subscription.metrics, subscription.account);
}

ConstantSP genIndicatorColumns(Heap* heap, std::vector<ConstantSP>& args) {
    const char* fn = "genIndicatorColumns";
    // Both strings are optional and are handed on as read.
    std::string given = optionalStringArg(args, 1, fn, "marketDataType must be a string scalar.");
    std::string accountType = optionalStringArg(args, 2, fn, "accountType must be a string scalar.");
    EngineLock lock;
    return lockEngine(args, lock)->genAccountIndicatorColumns(heap, given, accountType);
}

ConstantSP setRealTimeOutputTable(Heap* heap, std::vector<ConstantSP>& args) {
    EngineLock lock;
    BacktestEngineSP engine = lockEngine(args, lock);
    // The argument must be a dictionary mapping strings to values of any type.
    if (args.size() < 2 || !args[1]->isDictionary() || args[1]->getKeyType() != DT_STRING ||
        args[1]->getType() != DT_ANY)
        badArg("setRealTimeOutputTable", "output must be a <string, any> dictionary.");
    // The tables stay with the engine after this call, which is why registration marks this
    // function as keeping its tables.
    engine->setAccountOutputTables(heap, args[1]);
    return voidResult();
}

// Accepts any arguments, does nothing and returns the void value.
ConstantSP endWaitAPI(Heap*, std::vector<ConstantSP>&) { return voidResult(); }

namespace {
const std::string serverVersionText = "3.00.3";
}  // namespace

ConstantSP pluginInfo(Heap*, std::vector<ConstantSP>&) {
    // A dictionary from string keys to values of any type; each entry below is stored as a String.
    DictionarySP info = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    const std::pair<const char*, std::string> entries[] = {{"pluginName", "Backtest"},
                                                           {"pluginVersion", "3.00.4.3"},
                                                           {"serverVersion", serverVersionText},
                                                           {"architecture", "x86_64"},
                                                           {"platform", "Linux"},
                                                           {"feature", "JIT"}};
    for (const auto& [key, value] : entries) info->set(new String(key), new String(value));
    return info;
}

// ---- registration

const std::vector<std::pair<std::string, PluginEntry>>& publishedBacktestFunctions() {
    // The name-to-entry table of every published function; it is built once and is also copied by
    // registerBacktestHostFunctions.
    static const std::vector<std::pair<std::string, PluginEntry>> table{
        {"setUniverse", setUniverse},
        {"createBacktestEngine", createBacktestEngine},
        {"dropBacktestEngine", dropBacktestEngine},
        {"submitOrder", submitOrder},
        {"cancelOrder", cancelOrder},
        {"getPosition", getPosition},
        {"getDailyPosition", getDailyPosition},
        {"appendQuotationMsg", appendQuotationMsg},
        {"getAvailableCash", getAvailableCash},
        {"getTodayPnl", getTodayPnl},
        {"getTradeDetails", getTradeDetails},
        {"getContextDict", getContextDict},
        {"getDailyTotalPortfolios", getDailyTotalPortfolios},
        {"getReturnSummary", getReturnSummary},
        {"backtestGetOpenOrders", backtestGetOpenOrders},
        {"getBacktestEngineList", getBacktestEngineList},
        {"subscribeIndicator", subscribeIndicator},
        {"getLastestPrices", getLastestPrices},
        {"getTotalPortfolios", getTotalPortfolios},
        {"getMarginSecuPosition", getMarginSecuPosition},
        {"getMarginTradingPosition", getMarginTradingPosition},
        {"getSecuLendingPosition", getSecuLendingPosition},
        {"setSecurityReferenceData", setSecurityReferenceData},
        {"endWaitAPI", endWaitAPI},
        {"initialize", initialize},
        {"setRealTimeOutputTable", setRealTimeOutputTable},
        {"genIndicatorColumns", genIndicatorColumns},
        {"createBacktester", createBacktester},
        {"triggerDailySettlement", triggerDailySettlement},
        {"getStockTotalPortfolios", getStockTotalPortfolios},
        {"getFuturesTotalPortfolios", getFuturesTotalPortfolios},
        {"getOptionTotalPortfolios", getOptionTotalPortfolios},
        {"setSimulatorTradingMode", setSimulatorTradingMode},
        {"updatePosition", updatePosition},
        {"getCryptocurrencyPosition", getCryptocurrencyPosition},
        {"getCryptocurrencyTotalPortfolios", getCryptocurrencyTotalPortfolios},
        {"setPosition", setPosition},
        {"getConfig", getConfig},
        {"appendEndMarker", appendEndMarker},
    };
    return table;
}

// Runs its body once per process however often it is called: it copies the published table,
// appends six further functions and the JIT getters, and registers each one under the plugin's
// qualified name and in the global registry.
void registerBacktestHostFunctions() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::pair<std::string, PluginEntry>> all = publishedBacktestFunctions();
        // These six are registered like the rest but are kept out of publishedBacktestFunctions.
        all.insert(all.end(), {{"stopBacktestEngine", stopBacktestEngine},
                               {"getBacktestEngineStat", getBacktestEngineStat},
                               {"getEventCallbacks", getEventCallbacks},
                               {"setStockDividend", setStockDividend},
                               {"getTodayTradingStatistics", getTodayTradingStatistics},
                               {"getDailyTradingStatistics", getDailyTradingStatistics}});
        // The JIT getters go through the same registration loop as every other entry.
        for (const auto& [name, entry] : jitGetterFunctions()) all.emplace_back(name, entry);
        for (const auto& [name, entry] : all) {
            // Every function reads the tables it is given at one moment, but the one whose tables the
            // engine keeps to write its rows into.
            Util::PluginTables tables =
                name == "setRealTimeOutputTable" ? Util::PluginTables::KEEPS : Util::PluginTables::READS;
            // One function under both names, so that what initialize attaches to
            // "BacktestPlugin::name" also serves calls of the plain name.
            FunctionDefSP fn = Util::registerPluginFunction("BacktestPlugin", name, entry, 0, 128, false, tables);
            script::FunctionRegistry::global().add(name, fn);
        }
        // The simulator plugin has a pluginInfo too: this one only under its qualified name.
        Util::registerPluginFunction("BacktestPlugin", "pluginInfo", pluginInfo, 0, 128);
    });
}

}  // namespace qrn::BacktestPlugin
