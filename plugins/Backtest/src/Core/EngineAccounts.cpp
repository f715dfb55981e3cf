// The operations by account of an engine of one account: its own operations, the account ignored.
#include "BacktestEngine.h"

#include "BacktestTableUtil.h"
#include "BasicTable.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Table.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

// An empty message is ignored. isRunning is true only while appendQuotationMsg runs in this call.
void BacktestEngine::appendAccountQuotation(Heap* h, const ConstantSP& message) {
    if (message.isNull() || !message->isTable())
        throw IllegalArgumentException("appendQuotationMsg", PREFIX + "The 2nd arg must be a table.");
    // Read at one length: another thread may append to the table meanwhile.
    TableSP table = readView(message).getAs<Table>();
    if (table->size() == 0) return;
    isRunning = true;
    appendQuotationMsg(h, table);
    isRunning = false;
}

void BacktestEngine::checkCancelFilter(const std::string& symbol, const std::vector<long long>& orders,
                                       const std::string& label) {
    // All three empty means no condition, which would match every order, so the call is refused.
    if (symbol.empty() && orders.empty() && label.empty())
        throw IllegalArgumentException("cancelOrder", PREFIX + "Must specify at least one condition in cancelOrder.");
}

void BacktestEngine::cancelAccountOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                        const std::string& label, const std::string&) {
    // The account is ignored; the filter is checked before anything is cancelled.
    checkCancelFilter(symbol, orders, label);
    cancelOrder(h, symbol, orders, label);
}

ConstantSP BacktestEngine::getAccountOpenOrders(Heap* h, const std::string& symbol,
                                                const std::vector<long long>& orders, const std::string& label,
                                                bool outputQueuePosition, const std::string&) {
    return getOpenOrders(h, symbol, orders, label, outputQueuePosition);
}

ConstantSP BacktestEngine::getAccountPosition(Heap* h, const std::string& symbol, const std::string&) {
    return getPosition(h, symbol);
}

ConstantSP BacktestEngine::getAccountDailyPosition(Heap* h, const std::string& symbol, const std::string&) {
    return getDailyPosition(h, symbol);
}

// The available cash is wrapped in a Double.
ConstantSP BacktestEngine::getAccountEnableCash(Heap*, const std::string&) { return new Double(getAvailableCash()); }

ConstantSP BacktestEngine::getAccountTodayPnl(Heap*, const std::string& symbol, const std::string&) {
    return getTodayPnl(symbol);
}

ConstantSP BacktestEngine::getAccountTradeDetails(Heap*, const std::string&) { return getTradeDetails(); }

ConstantSP BacktestEngine::getAccountDailyTotalPortfolios(Heap*, const std::string&) {
    return getDailyTotalPortfolios();
}

ConstantSP BacktestEngine::getAccountTotalPortfolios(Heap*, const std::string&) {
    // Built by computeRealTimeTotalPortfolios at each call.
    return computeRealTimeTotalPortfolios();
}

ConstantSP BacktestEngine::getAccountReturnSummary(Heap* h, const std::string&) { return getReturnSummary(h); }

ConstantSP BacktestEngine::getAccountLastestPrices(Heap*, const std::string& symbol, const std::string&) {
    return getLatestPrices(symbol);
}

ConstantSP BacktestEngine::subscribeAccountIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                                     const std::string& account) {
    // Unlike the other operations, this one passes the account on.
    subscribeIndicator(h, kind, metrics, account);
    return new String("SubscribeIndicator finished.");
}

ConstantSP BacktestEngine::genAccountIndicatorColumns(Heap* h, const std::string& given, const std::string&) {
    // The given name is turned into an indicator kind first; the account is ignored.
    std::string kind = indicatorKindOf(given);
    return genIndicatorColumns(h, kind);
}

void BacktestEngine::setAccountOutputTables(Heap* h, const ConstantSP& tables) {
    // The record holds only the tables actually given, under their standard keys.
    DictionarySP record = realTimeOutputRecord(tables);
    refuseEngineResultTables(record, "");
    // A table of the wrong layout is refused now, not at the first row it would take; the result
    // tables are looked at before the indicator tables.
    checkRealTimeOutputTables(record);
    checkIndicatorRealtimeTables(h, record);
    // Reached only after every check has passed, so a refused table leaves the engine's output
    // tables as they were.
    setRealTimeOutputTable(record);
}

}  // namespace qrn::BacktestPlugin
