// The crypto owner's results by account type and its indicator subscriptions.
#include "ContainerUtil.h"
#include "Crypto/Cryptocurrency.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "StreamEngine.h"
#include "Table.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

// An empty account becomes "spot" and is written back into the caller's string; the engine is the
// first member of getAccount's pair.
ConstantSP Cryptocurrency::getAccountPosition(std::string& account, const std::string& symbol) {
    if (account.empty()) account = "spot";
    return getAccount(account).first->getPosition(heap, symbol);
}

// One equity row per account, in account order, in a table of equitySchema's layout.
ConstantSP Cryptocurrency::getEquity() {
    OTableStream out(equitySchema);
    for (const CryptocurrencyEngine& a : accounts) a.writeEquityRow(out);
    return out.getTable();
}

// An unknown type throws; a known one returns that account's real-time total portfolio.
ConstantSP Cryptocurrency::getEquity(const std::string& account) {
    auto it = accountTypeMap.find(account);
    if (it == accountTypeMap.end())
        throw IllegalArgumentException("getEquity", PREFIX + "unknown accountType: " + account);
    return accounts[it->second].computeRealTimeTotalPortfolios();
}

// The same "spot" default applies here, but the caller's string is left unchanged.
ConstantSP Cryptocurrency::getCash(const std::string& account) {
    return getAccount(account.empty() ? "spot" : account).first->getCash();
}

// Accepted only inside initialize, only for a known contract type and only for the kinds
// "snapshot" and "kline". Subscriptions are stored per account, keyed by kind, so a repeated kind
// replaces the earlier one; the table slot stays empty until setRealTimeOutputTables binds one.
void Cryptocurrency::accountSubscribeIndicator(const std::string& kind, const ConstantSP& metrics,
                                               const std::string& contract) {
    if (!inInitialize) throw RuntimeException(PREFIX + "Invoke subscribeIndicator should in initialize function.");
    auto it = contractTypeMap.find(contract);
    if (it == contractTypeMap.end())
        throw IllegalArgumentException("accountSubscribeIndicator", PREFIX + "unknown contractType: " + contract);
    if (kind != "snapshot" && kind != "kline")
        throw RuntimeException(PREFIX + "Only support to subscribe snapshot and kline(ohlc) in crypto engine.");
    // A metric of several series can never be a column: refused now, not at the first table.
    checkSingleSeriesMetrics(metrics->values());
    // The contract type maps to its account's slot, so contracts of one account share a single
    // subscription per kind.
    pendingIndicators[contractAccountMap.at(it->second)][kind] = {metrics->getValue(), TableSP()};
}

// "stock" is accepted as another name for spot. Before the start, the columns come from the
// pending subscription; after it, from the built indicators. An empty kind means the only
// subscription, and more than one throws. With none, the result is a table with just a symbol
// column.
ConstantSP Cryptocurrency::genCryptoIndicatorColumns(Heap* h, const std::string& kind, std::string account) {
    std::string name = account == "stock" ? "spot" : account;
    auto it = accountTypeMap.find(name);
    if (it == accountTypeMap.end())
        throw IllegalArgumentException("genCryptoIndicatorColumns", PREFIX + "Invalid accountType: " + account);
    const std::string moreThanOne = PREFIX + "must specify quote when subscribe more than 1 indicator";
    TableSP symbolOnly = Util::createTable({"symbol"}, std::vector<DATA_TYPE>{DT_SYMBOL}, 0, 0);
    const auto& pending = pendingIndicators[it->second];
    // After the start, the indicators are shared, so the account only has to be valid.
    if (started) {
        // The created indicators are the strategy caller's, shared by the accounts.
        const std::shared_ptr<Indicator>& bars = policy->barIndicator;
        const std::shared_ptr<Indicator>& snaps = policy->snapshotIndicator;
        const std::shared_ptr<Indicator>* chosen = nullptr;
        // With no kind given, a single built indicator is used; none gives the symbol-only table.
        if (kind.empty()) {
            if (bars && snaps) throw RuntimeException(moreThanOne);
            chosen = bars ? &bars : snaps ? &snaps : nullptr;
        } else if (kind == "kline" && bars) {
            chosen = &bars;
        } else if (kind == "snapshot" && snaps) {
            chosen = &snaps;
        }
        return chosen ? getEmptyQuotationSchema((*chosen)->outputTable) : symbolOnly;
    }
    ConstantSP metrics;
    if (kind.empty()) {
        if (pending.size() > 1) throw RuntimeException(moreThanOne);
        if (pending.size() == 1) metrics = pending.begin()->second.first;
    } else if (auto found = pending.find(kind); found != pending.end()) {
        metrics = found->second.first;
    }
    return metrics.isNull() ? symbolOnly : prepareIndicatorOutput(h, metrics->getValue());
}

// Example: if the futures tables fail the check, the spot account binds nothing either, because
// binding only starts after all three checks pass.
void Cryptocurrency::setRealTimeOutputTables(Heap* h, const ConstantSP& spot, const ConstantSP& futures,
                                             const ConstantSP& option) {
    const ConstantSP* records[3] = {&spot, &futures, &option};
    // Every account's tables are checked before any account takes its own: a refused call binds nothing.
    for (int j = 0; j < 3; ++j) {
        accounts[j].checkRealTimeTables(*records[j]);
        setIndicatorRealtimeTables(h, j, *records[j], false);
    }
    for (int j = 0; j < 3; ++j) {
        accounts[j].setRealTimeTables(*records[j]);
        setIndicatorRealtimeTables(h, j, *records[j], true);
    }
}

// The same code serves both passes: bind false only checks the tables, bind true also stores them.
void Cryptocurrency::setIndicatorRealtimeTables(Heap* h, int account, const ConstantSP& record, bool bind) {
    // Gives the named table member of a dictionary record, or null when the record, the member or
    // its table type is missing.
    auto tableOf = [&](const char* key) -> TableSP {
        if (record.isNull() || !record->isDictionary()) return TableSP();
        ConstantSP v = record->getMember(key);
        return v.isNull() || !v->isTable() ? TableSP() : TableSP(v.getAs<Table>());
    };
    auto& pending = pendingIndicators[account];
    if (pending.empty()) {
        // Indicators already built (or none): the shared caller takes the tables as they are.
        if (!started) return;
        if (bind)
            policy->setRealtimeIndicatorTable(tableOf("snapshot"), tableOf("ohlc"), tableOf("snapshot_ohlc"));
        else
            policy->checkRealtimeIndicatorTables(tableOf("snapshot"), tableOf("ohlc"), tableOf("snapshot_ohlc"));
        return;
    }
    for (const char* key : {"snapshot", "kline"}) {
        auto found = pending.find(key);
        // A "kline" subscription finds its table under the "ohlc" key.
        TableSP table = tableOf(key == std::string("kline") ? "ohlc" : key);
        if (found == pending.end() || table.isNull()) continue;
        TableSP expected = prepareIndicatorOutput(h, found->second.first->getValue());
        // The check is labelled with the account type name followed by the kind.
        checkRealtimeTableSchema(table, expected, accounts[account].accountTypeName() + key, false);
        // Only the binding pass stores the table, which beforeBacktest hands to createIndicator.
        if (bind) found->second.second = table;
    }
}

}  // namespace qrn::BacktestPlugin
