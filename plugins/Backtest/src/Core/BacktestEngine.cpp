// The service-facing base of every engine: status, stop requests, and the
// refusals of operations an engine kind does not have.
#include "BacktestEngine.h"

#include <cfloat>
#include <cmath>

#include "CallbackArgs.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "EngineDefaults.h"
#include "Exceptions.h"
#include "Table.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string PREFIX = "[PLUGIN::BACKTEST] ";

[[noreturn]] void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }
[[noreturn]] void notImplemented(const char* function) { throwNotImplemented(function); }
}  // namespace

namespace {
TableSP newStatusTable() {
    return Util::createTable({"name", "user", "status", "lastErrMsg", "numIndicators", "snapshotTimestamp"},
                             std::vector<DATA_TYPE>{DT_STRING, DT_STRING, DT_STRING, DT_STRING, DT_INT, DT_TIMESTAMP},
                             1, 1);
}
}  // namespace

BacktestEngine::BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id)
    : config(config), heap(heap), name(name), id(id) {
    accountInfo = std::make_shared<AccountInfo>();
    accountInfo->initialCash = accountInfo->cash = config.initialCash;
    statusTable = newStatusTable();
    statusTable->getColumn(0)->setString(0, name);
    statusTable->getColumn(2)->setString(0, std::string("OK"));
    statusTable->getColumn(4)->setInt(0, 0);
}

BacktestEngine::~BacktestEngine() = default;

BacktestEngine::BacktestEngine() : heap(nullptr), id(0) {
    context = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    accountInfo = std::make_shared<AccountInfo>();
    statusTable = newStatusTable();
    statusTable->getColumn(2)->setString(0, std::string("OK"));
    statusTable->getColumn(4)->setInt(0, 0);
}

void BacktestEngine::init(Heap* h, const std::string& engineName, const BacktestConfig& cfg) {
    heap = h;
    name = engineName;
    config = cfg;
    statusTable->getColumn(0)->setString(0, engineName);
    if (!sharedAccount) accountInfo->initialCash = accountInfo->cash = cfg.initialCash;
}

void BacktestEngine::setAccountInfo(const std::shared_ptr<AccountInfo>& account, bool shared) {
    accountInfo = account;
    sharedAccount = shared;
}

void BacktestEngine::setEnd(bool fatal, const std::string& message) {
    status = fatal ? STATUS_FATAL : STATUS_END;
    statusTable->getColumn(2)->setString(0, std::string(fatal ? "FATAL" : "END"));
    if (fatal) {
        lastError = message;
        statusTable->getColumn(3)->setString(0, message);
    }
}

ConstantSP BacktestEngine::getStatusTable() const {
    statusTable->getColumn(1)->setString(0, owner);
    return statusTable;
}

void BacktestEngine::checkForceStop() const {
    if (stopRequested.load()) fail("Engine has been stopped by other thread.");
}

// ---- account set-up

void BacktestEngine::setPosition(const std::string& symbol, long long qty, double price, double lastPrice,
                                 const std::string&) {
    // initialize runs a second time at the first feed; its positions were set by the first run.
    if (resubscribing) return;
    int group = config.strategy.code;
    if (group != STOCK && group != FUTURES && group != OPTION && group != BOND)
        fail("only support setPosition interface in stock, bond, futures, option and multi backtest.");
    if (!resubscribePending) fail("Invoke setPosition should before appendQuotationMsg.");
    checkSetPosition(qty, price, lastPrice, false);
    setPositionImpl(symbol, qty, price, lastPrice, true, resubscribePending);
}

void BacktestEngine::checkSetPosition(long long qty, double price, double lastPrice, bool withoutLastPrice) const {
    if (!(price > 0)) fail("OrderPrice in initial position should greater than zero.");
    if (!withoutLastPrice && !(lastPrice > 0)) fail("LastPrice in initial position should greater than zero.");
    int group = config.strategy.code;
    if (group == FUTURES || group == OPTION) {
        if (qty == 0) fail("OrderQty in initial position can't equal to zero.");
    } else if (qty <= 0) {
        fail("OrderQty in initial position should greater than zero.");
    }
}

void BacktestEngine::setPositionImpl(const std::string&, long long, double, double, bool, bool) {
    notImplemented("setPositionImpl");
}

void BacktestEngine::setStockDividend(const TableSP& table) {
    if (config.strategy.code > MARGIN) fail("only support setStockDividend interface in stock and margin.");
    convertDividendTb(table, dividendInfo);
    config.stockDividend = table;
}

void BacktestEngine::initializeEngine(Heap*, const StrategyCallbacks&) { notImplemented("initializeEngine"); }
void BacktestEngine::appendQuotationMsg(Heap*, const TableSP&) { notImplemented("appendQuotationMsg"); }
void BacktestEngine::appendEndMarker(Heap*) { notImplemented("appendEndMarker"); }
void BacktestEngine::uninitialize(Heap*) {}
ConstantSP BacktestEngine::submitUserOrder(Heap*, const std::string&, const ConstantSP&, int, const std::string&) {
    notImplemented("submitOrder");
}
void BacktestEngine::cancelOrder(Heap*, const std::string&, const std::vector<long long>&, const std::string&) {
    notImplemented("cancelOrder");
}
ConstantSP BacktestEngine::getOpenOrders(Heap*, const std::string&, const std::vector<long long>&, const std::string&,
                                         bool) {
    notImplemented("getOpenOrders");
}
ConstantSP BacktestEngine::getPosition(Heap*, const std::string&) { notImplemented("getPosition"); }
ConstantSP BacktestEngine::getDailyPosition(Heap*, const std::string&) { notImplemented("getDailyPosition"); }
// Engines that keep their money in the account record; a non-finite amount reads as null.
double BacktestEngine::getAvailableCash() const {
    double cash = getEnableCash(*accountInfo)->getDouble();
    return std::isfinite(cash) ? cash : -DBL_MAX;
}
ConstantSP BacktestEngine::getTodayPnl(const std::string&) { notImplemented("getTodayPnl"); }
ConstantSP BacktestEngine::getTradeDetails() { notImplemented("getTradeDetails"); }
ConstantSP BacktestEngine::getDailyTotalPortfolios() { notImplemented("getDailyTotalPortfolios"); }
ConstantSP BacktestEngine::getTotalPortfolios() { notImplemented("getTotalPortfolios"); }
ConstantSP BacktestEngine::computeRealTimeTotalPortfolios() { notImplemented("computeRealTimeTotalPortfolios"); }
ConstantSP BacktestEngine::getPositionByJIT(Heap*, const std::string&) { notImplemented("getPositionJIT"); }
ConstantSP BacktestEngine::getReturnSummary(Heap*) { notImplemented("getReturnSummary"); }
ConstantSP BacktestEngine::getLatestPrices(const std::string&) { notImplemented("getLastestPrices"); }
void BacktestEngine::setUniverse(const std::vector<std::string>&) { notImplemented("setUniverse"); }
ConstantSP BacktestEngine::updatePosition(Heap*, const std::string&, long long, double) {
    notImplemented("updatePosition");
}
void BacktestEngine::setSecurityReferenceData(const TableSP&, const std::string&) {
    notImplemented("setSecurityReferenceData");
}
ConstantSP BacktestEngine::getMarginSecuPosition(const ConstantSP&) { notImplemented("getMarginSecuPosition"); }
ConstantSP BacktestEngine::getMarginBuyPosition(const ConstantSP&) { notImplemented("getMarginBuyPosition"); }
ConstantSP BacktestEngine::getSecuLendingSecuPosition(const ConstantSP&) {
    notImplemented("getSecuLendingSecuPosition");
}
ConstantSP BacktestEngine::getTodayTradingStatistics(const std::string&) {
    notImplemented("getTodayTradingStatistics");
}
// Only the futures and option engines keep daily statistics.
ConstantSP BacktestEngine::getDailyTradingStatistics(const std::string&) {
    throw RuntimeException("Not support getDailyTradingStatistics interface.");
}
void BacktestEngine::triggerDailySettlement(Heap*) { notImplemented("triggerDailySettlement"); }
void BacktestEngine::subscribeIndicator(Heap*, const std::string&, const ConstantSP&, const std::string&) {
    notImplemented("subscribeIndicator");
}
ConstantSP BacktestEngine::genIndicatorColumns(Heap*, const std::string&) { notImplemented("genIndicatorColumns"); }
void BacktestEngine::setRealTimeOutputTable(const ConstantSP&) { notImplemented("setRealTimeOutputTable"); }

}  // namespace qrn::BacktestPlugin
