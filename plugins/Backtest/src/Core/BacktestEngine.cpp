// The service-facing base of every engine: status, stop requests, and the
// refusals of operations an engine kind does not have.
#include "BacktestEngine.h"

#include "ContainerUtil.h"
#include "EngineDefaults.h"
#include "Exceptions.h"
#include "Table.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string PREFIX = "[PLUGIN::BACKTEST] ";

[[noreturn]] void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }
[[noreturn]] void notImplemented(const char* function) { throwNotImplemented(function); }
}  // namespace

BacktestEngine::BacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id)
    : config(config), heap(heap), name(name), id(id) {
    statusTable = Util::createTable({"name", "user", "status", "lastErrMsg", "numIndicators", "snapshotTimestamp"},
                                    std::vector<DATA_TYPE>{DT_STRING, DT_STRING, DT_STRING, DT_STRING, DT_INT, DT_TIMESTAMP}, 1, 1);
    statusTable->getColumn(0)->setString(0, name);
    statusTable->getColumn(2)->setString(0, std::string("OK"));
    statusTable->getColumn(4)->setInt(0, 0);
}

BacktestEngine::~BacktestEngine() = default;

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
double BacktestEngine::getAvailableCash() const { notImplemented("getAvailableCash"); }
ConstantSP BacktestEngine::getTodayPnl(const std::string&) { notImplemented("getTodayPnl"); }
ConstantSP BacktestEngine::getTradeDetails() { notImplemented("getTradeDetails"); }
ConstantSP BacktestEngine::getDailyTotalPortfolios() { notImplemented("getDailyTotalPortfolios"); }
ConstantSP BacktestEngine::getTotalPortfolios() { notImplemented("getTotalPortfolios"); }
ConstantSP BacktestEngine::computeRealTimeTotalPortfolios() { notImplemented("computeRealTimeTotalPortfolios"); }
ConstantSP BacktestEngine::getPositionByJIT(Heap*, const std::string&) { notImplemented("getPositionJIT"); }
ConstantSP BacktestEngine::getReturnSummary(Heap*) { notImplemented("getReturnSummary"); }
ConstantSP BacktestEngine::getLatestPrices(const std::string&) { notImplemented("getLastestPrices"); }
void BacktestEngine::setUniverse(const std::vector<std::string>&) { notImplemented("setUniverse"); }
void BacktestEngine::setPosition(const std::string&, long long, double, double) { notImplemented("setPosition"); }
void BacktestEngine::updatePosition(Heap*, const std::string&, long long, double) { notImplemented("updatePosition"); }
void BacktestEngine::setStockDividend(const TableSP&) { notImplemented("setStockDividend"); }
void BacktestEngine::triggerDailySettlement(Heap*) { notImplemented("triggerDailySettlement"); }
void BacktestEngine::subscribeIndicator(Heap*, const std::string&, const ConstantSP&) {
    notImplemented("subscribeIndicator");
}
ConstantSP BacktestEngine::genIndicatorColumns(Heap*, const std::string&) { notImplemented("genIndicatorColumns"); }
void BacktestEngine::setRealTimeOutputTable(const ConstantSP&) { notImplemented("setRealTimeOutputTable"); }

}  // namespace qrn::BacktestPlugin
