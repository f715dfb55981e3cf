// The crypto backtest owner (strategy group "cryptocurrency"): three account
// engines (spot, futures with perpetuals, option), the security reference and
// funding schedules, and the quotation loop over exact decimal snapshots or
// bars on the core's day cycle. Orders and results are the accounts' own
// operations, which the owner picks by account type.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "BacktestJit.h"
#include "Crypto/CryptoAccount.h"
#include "EngineDefaults.h"
#include "UserPolicy.h"

namespace qrn::BacktestPlugin {

namespace crypto {
class SnapshotColumns;
}

class Cryptocurrency : public BacktestEngine {
public:
    using CryptocurrencyEngine = crypto::CryptocurrencyEngine;
    using AccountType = crypto::AccountType;
    using QuotationType = crypto::QuotationType;
    using FundingRate = crypto::FundingRate;

    Cryptocurrency(Heap* heap, const std::string& name, const BacktestConfig& config, long long id);
    ~Cryptocurrency() override;

    void setSecurityInfo(const TableSP& reference);
    void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks) override;
    void appendQuotationMsg(Heap* heap, const TableSP& table) override;
    void appendEndMarker(Heap* heap) override;
    void uninitialize(Heap* heap) override;
    // Rows of other symbols reach no account and no callback; they still start a time step.
    void setUniverse(const std::vector<std::string>& symbols) override {
        universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
    }
    // The accounts settle their days in the owner's loop and keep their prices in their books.
    void triggerDailySettlement(Heap*) override { throwNotImplemented("triggerDailySettlement"); }
    ConstantSP getLatestPrices(const std::string&) override { throwNotImplemented("getLastestPrices"); }

    // ---- operations by account (CryptoOperations.cpp): the plugin functions' calls, read the owner's way
    const AccountArguments& accountArguments() const override;
    // Orders carry their account type: a tuple is never read by the caller.
    bool takeReadOrders() const override { return false; }
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string& account) override;
    void cancelAccountOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                            const std::string& label, const std::string& account) override;
    ConstantSP getAccountOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                                    const std::string& label, bool outputQueuePosition,
                                    const std::string& account) override;
    ConstantSP getAccountPosition(Heap* heap, const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountDailyPosition(Heap* heap, const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountEnableCash(Heap* heap, const std::string& account) override;
    ConstantSP getAccountTradeDetails(Heap* heap, const std::string& account) override;
    ConstantSP getAccountDailyTotalPortfolios(Heap* heap, const std::string& account) override;
    ConstantSP getAccountTotalPortfolios(Heap* heap, const std::string& account) override;
    bool answersCryptocurrencyGetters() const override { return true; }
    bool takesInitialPositions() const override { return false; }
    ConstantSP getAccountReturnSummary(Heap* heap, const std::string& account) override;
    // `contract`: the contract type whose account takes the subscription.
    ConstantSP subscribeAccountIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                                         const std::string& contract) override;
    ConstantSP genAccountIndicatorColumns(Heap* heap, const std::string& given,
                                          const std::string& accountType) override;
    // A dictionary of the accounts' tables under "spot", "futures" and "option".
    void setAccountOutputTables(Heap* heap, const ConstantSP& tables) override;

    // The caller's heap for the owner, its accounts and the shared callback caller; popHeap restores.
    void pushHeap(Heap* h);
    void popHeap();

    // ---- what the owner answers itself, by account type ("" for spot where one account is meant); the
    // other results are the accounts' own operations (CryptoOperations.cpp)
    // One dictionary (an instance in JIT mode) refilled by every query, whatever the account.
    ConstantSP getAccountPosition(std::string& account, const std::string& symbol);
    // One row (an instance in JIT mode, refilled by every query).
    ConstantSP getEquity(const std::string& account);
    // Every account's row (spot, futures, option) as getEquity of an account type writes it.
    ConstantSP getEquity();
    ConstantSP getCash(const std::string& account);
    void accountSubscribeIndicator(const std::string& kind, const ConstantSP& metrics, const std::string& contract);
    ConstantSP genCryptoIndicatorColumns(Heap* heap, const std::string& kind, std::string account);
    void setRealTimeOutputTables(Heap* heap, const ConstantSP& spot, const ConstantSP& futures,
                                 const ConstantSP& option);

    // The accounts an account-type name selects: all three for "".
    std::pair<CryptocurrencyEngine*, CryptocurrencyEngine*> getAccount(const std::string& name);

protected:
    // ---- the core's day cycle (CryptoQuotation.cpp): the step is delivered in flushOwnStep, the
    // accounts start and settle their days in onDayStart and settleDay. The crypto order: a day ends
    // without afterTrading, a snapshot step of the old day reaches the strategy after the new day's
    // beforeTrading, the trade time changes with the first step of a day, live orders close before
    // the last day end, and the run is ended once finalize has run.
    void flushOwnStep(Heap* heap) override;
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void settleDay(Heap* heap) override;
    void closePendingStep(Heap* heap) override;
    void beforeFinalize(Heap* heap) override;
    bool deliversStepBeforeDayEnd() const override { return quotationType == crypto::BAR_QUOTES; }
    bool dayStartSetsTradeTime() const override { return false; }
    void callAfterTrading(Heap*) override {}
    bool endsAfterFinalize() const override { return true; }
    // The accounts follow the benchmark in their books; the owner has no daily row of its own.
    void appendBenchmarkValue() override {}
    DayFigures writeDailyPortfolio() override { return {}; }

private:
    void setCallbacks(const CallbackMap& map);
    // Refuses funding rows of a listed perpetual spelt otherwise (case, surrounding spaces).
    void refuseMisspeltFunding(const std::set<std::string>& perpetuals) const;
    void refuseUnusableSecurityRows(const TableSP& reference) const;
    void beforeBacktest(const TableSP& table);
    void appendBarQuotation(const TableSP& table);
    void appendSnapshotQuotation(const TableSP& table);
    struct OwnerRows;  // what the snapshot and bar row handlers share
    // A new time, once the core's step (and the funding part) ran: the status time, a stop request.
    void startStep(long long time);
    void onBar();
    void onSnapshot();
    // Rows of the unfinished step outlive the table (they reach the strategy at the next delivery).
    void keepPendingRows(bool isBar);
    CryptocurrencyEngine& accountOfContract(int contractType, const std::string& symbol);
    // An account's real-time indicator tables: kept for its pending subscriptions, else to the strategy caller.
    // `bind` false: the checks alone.
    void setIndicatorRealtimeTables(Heap* heap, int account, const ConstantSP& record, bool bind);
    [[noreturn]] void noEnoughCash(const CryptocurrencyEngine& account) const;

    bool started = false;
    std::map<std::string, AccountType> accountTypeMap;
    std::map<std::string, int> contractTypeMap;
    std::map<int, AccountType> contractAccountMap;
    std::array<CryptocurrencyEngine, 3> accounts;
    std::vector<int> currentRows;
    bool pendingRows = false;  // rows kept from an earlier table wait for delivery
    std::shared_ptr<long long> nextOrderId = std::make_shared<long long>(1);  // the accounts' order ids
    int startDay = 0, endDay = 0;
    QuotationType quotationType;
    Schema quotationSchema, positionSchema, positionHistorySchema, tradeSchema, equitySchema;
    std::unordered_map<std::string, std::vector<FundingRate>> fundingSchedules;
    std::vector<Heap*> heapStack;
    std::shared_ptr<crypto::SnapshotColumns> snapshotColumns;  // direct reads of the snapshot columns
    // Per account, by kind, until the first quotation: the metrics and the user's real-time output table.
    std::map<std::string, std::pair<ConstantSP, TableSP>> pendingIndicators[3];
};

namespace crypto {
using BacktestPlugin::Cryptocurrency;
}

}  // namespace qrn::BacktestPlugin
