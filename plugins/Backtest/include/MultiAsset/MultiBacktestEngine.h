// The multi-asset backtest engine: one strategy over a stock, a futures and an
// option account. Each account is an engine of its asset class (a sub-engine)
// driven by this engine's single timeline: the rows of a time step reach each
// account's prices and simulator, then the strategy sees all of them in one
// callback; orders go to the account of their symbol; the day end settles
// every account before the combined row is written. The accounts keep
// separate cash or share one account record, so that the margin a futures
// position holds is what the stock account can no longer spend.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "BacktestEngine.h"

namespace qrn::BacktestPlugin {

class StockBacktestEngine;
class FuturesBacktestEngine;
struct ExerciseOptionInfo;
class OptionBacktestEngine;

// The latest portfolio figures of one account: initial equity, margin, floatingPnl, realizedPnl,
// cash, totalMarketValue, totalEquity, pnl, frozenFunds, totalFee.
struct StrategyPortfoliosData {
    double values[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    void add(const StrategyPortfoliosData& o) {
        for (int i = 0; i < 10; ++i) values[i] += o.values[i];
    }
};

class MultiBacktestEngine : public BacktestEngine {
public:
    MultiBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id,
                        const ConstantSP& securityReference);
    ~MultiBacktestEngine() override;

    // Account names: "stock"/"stocks" 0, "futures" 2, "option"/"options" 3; an empty name is the
    // stock account when `allowEmpty`, refused otherwise.
    static int parseAccountType(const std::string& name, bool allowEmpty);
    static std::string accountString(int code, bool plural);
    // The sub-engine of an account; refused with `api` named when the account does not exist.
    BacktestEngine& getAccountEngine(int code, const std::string& api) const;
    bool sharesCash() const { return sharedAccount; }

    void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks) override;
    void uninitialize(Heap* heap) override;
    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string& account) override;
    void setPosition(const std::string& symbol, long long qty, double price, double lastPrice,
                     const std::string& account) override;
    // The account named with the table decides (setSecurityReferenceData).
    void checkSecurityReference(const TableSP&) const override {}
    void setSecurityReferenceData(const TableSP& table, const std::string& account) override;
    ConstantSP getContextDict() const override { return context; }
    // Rows of other symbols reach neither an account nor the strategy.
    void setUniverse(const std::vector<std::string>& symbols) override {
        universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
    }
    // Indicators per account: a stream engine per account fed with that account's rows of each step.
    void subscribeIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                            const std::string& account) override;

    // ---- per-account operations: an optional account text after each function's own arguments
    const AccountArguments& accountArguments() const override { return AccountArguments::namedAccounts(); }
    // Orders carry their account: a tuple is never read by the caller.
    bool takeReadOrders() const override { return false; }
    // A dictionary of quotation tables (one table of all accounts, or one per account).
    void appendAccountQuotation(Heap* heap, const ConstantSP& message) override;
    void appendMultiQuotationMsg(Heap* heap, const ConstantSP& messages);
    void cancelAccountOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                            const std::string& label, const std::string& account) override;
    ConstantSP getAccountOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                                    const std::string& label, bool outputQueuePosition,
                                    const std::string& account) override;
    ConstantSP getAccountPosition(Heap* heap, const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountDailyPosition(Heap* heap, const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountEnableCash(Heap* heap, const std::string& account) override;
    ConstantSP getAccountTodayPnl(Heap* heap, const std::string& symbol, const std::string& account) override;
    ConstantSP getAccountTradeDetails(Heap* heap, const std::string& account) override;
    ConstantSP getAccountDailyTotalPortfolios(Heap* heap, const std::string& account) override;
    ConstantSP getAccountTotalPortfolios(Heap* heap, const std::string& account) override;
    ConstantSP getAccountReturnSummary(Heap* heap, const std::string& account) override;
    ConstantSP getAccountLastestPrices(Heap* heap, const std::string& symbol, const std::string& account) override;
    // An empty table with the columns of an account's indicator output of one market-data kind.
    ConstantSP genAccountIndicatorColumns(Heap* heap, const std::string& given,
                                          const std::string& accountType) override;
    // The accounts' real-time tables: a dictionary from account name to that account's tables; an
    // account not named has none from then on.
    void setAccountOutputTables(Heap* heap, const ConstantSP& tables) override;
    // Its own daily tables and every account's.
    bool keepsResultTable(const Table* table) const override;
    void checkResultLayouts() const override;

protected:
    // ---- the timeline (MultiFeed.cpp)
    void walkQuotation(Heap* heap, const TableSP& table) override;
    bool readsUnderlyingOutsideSchema() const override { return optionEngine != nullptr; }
    void onQuotationRow(Heap* heap, const std::string& symbol, int row) override;
    // A row without a price leaves the symbol's last valid price (or none) as it was.
    void updateRowPrices(Heap* heap, const std::string& symbol, int row) override;
    void beforeBarStep(Heap* heap) override;
    void afterStep(Heap* heap) override;
    // With shared cash the ratio of the one account; with separate cash each account keeps its own.
    void computeMaxMarginRatio() override;
    void computeMaxMarginRatioOnFrequency(long long time) override;
    // Snapshot steps: the accounts' indicators of the step's rows, before the strategy sees them.
    void flushOwnStep(Heap* heap) override;
    // Times of day are not driven across the accounts' feeds; a day-bar date list is.
    void checkOnTimeCallbacks() const override { fail("Not support onTimer in multiAsset backtest yet."); }
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void settleDay(Heap* heap) override;
    void updateAllDates() override;
    bool writeDailyPositions() override;
    double totalEquity() const override;
    // A day end before the benchmark has had a price is refused.
    void appendBenchmarkValue() override;
    std::vector<ConstantSP> portfolioRow(double equity, double reference) const override;
    std::unordered_set<std::string> heldSymbols() const override;

private:
    struct AssetInput;
    // ---- construction (MultiBacktestEngine.cpp)
    void checkIfSupport() const;
    std::map<int, std::shared_ptr<AccountInfo>> parseAccountCash(const ConstantSP& cash);
    std::vector<std::pair<int, ConstantSP>> parseStrategyRef(const ConstantSP& reference,
                                                             const std::vector<int>& codes) const;
    void createAccount(int code, const std::shared_ptr<AccountInfo>& account, const ConstantSP& reference,
                       BacktestConfig& subConfig);

    // ---- market data (MultiFeed.cpp)
    void appendUnified(Heap* heap, const ConstantSP& messages);
    void appendPerAsset(Heap* heap, const ConstantSP& messages);
    void mergeAssets(Heap* heap, std::map<int, AssetInput>& inputs);
    void addAssetRow(Heap* heap, int code, AssetInput& input, int row);
    void handRow(Heap* heap, int code, int row, bool snapshot);
    void setRunning(Heap* heap, bool running);

    // ---- results (MultiResults.cpp)
    // One account's figures of the moment, added into `info`.
    AccountPortfoliosInfo accountFigures(int code) const;
    AccountPortfoliosInfo allFigures() const;
    double sharedAvailableCash() const;
    // The futures and option margins and results written into the account records at the prices and
    // orders of the moment: with shared cash every account reads them.
    void refreshAccountFigures();
    // Refuses exercises whose futures legs could not be opened: no futures account, no last price of
    // the underlying, or too little cash; `optionCash` is what the option account brings first (with
    // one cash), `dayEnd` whether the accounts' day ends withdraw their open orders first.
    void checkExerciseLegs(const std::vector<ExerciseOptionInfo>& legs, double optionCash, bool dayEnd);
    // The figures an account engine wrote in its last daily portfolio row.
    static StrategyPortfoliosData dailyFigures(const BacktestEngine& account);
    // An account engine's figures of the moment.
    static StrategyPortfoliosData liveFigures(BacktestEngine& account);
    // With separate cash, the sum of the accounts' daily figures, or of their live ones while the
    // real-time row is asked for.
    StrategyPortfoliosData combinedFigures() const;
    void writeSharedAccountRows();
    // An account's row with shared cash; `dayEnd` keeps its figures for the next day's pnl.
    std::vector<ConstantSP> sharedAccountRow(int code, bool dayEnd);
    static TableSP rowTable(const std::vector<ConstantSP>& row);
    TableSP unionByName(Heap* heap, const TableSP& result, const ConstantSP& part, const std::string& label,
                        const std::string& column) const;
    double sumOfCash() const;

    std::map<Strategy, BacktestEngineSP> subEngines;
    StockBacktestEngine* stockEngine = nullptr;
    FuturesBacktestEngine* futuresEngine = nullptr;
    OptionBacktestEngine* optionEngine = nullptr;
    std::map<std::string, Strategy> symbolAssetMap;
    // The futures contracts of the security reference given at creation; a futures account's later
    // ones are in symbolAssetMap.
    std::unordered_set<std::string> referenceFutures;
    // A contract the futures account can open; none without that account.
    bool isFuturesContract(const std::string& code) const;
    std::map<Strategy, std::shared_ptr<AccountInfo>> accounts;
    int assetTypeIndex = -1;  // of the unified table's assetType column
    bool dailyPositionFlag = false;
    bool liveRow = false;  // set while the real-time "strategy" row of separate accounts is built
    std::vector<BacktestEngine*> endedAccounts;  // accounts whose day end waits for its rows
    struct AccountIndicator {
        std::string engineName;
        ConstantSP streamEngine;
        TableSP output;
        TableSP source;             // the table the account's rows of the pending step come from
        std::vector<int> stepRows;  // those rows
        TableSP carried;            // rows of the pending step that an earlier table held
        std::vector<ConstantSP> stepOutput;  // the indicator rows of the last step, in row order
        void carry();
        void addRow(const TableSP& table, int row);
    };
    std::map<Strategy, AccountIndicator> accountIndicators;
    // The output columns of each account's subscriptions, by kind ("snapshot", "kline"), known from
    // the first run of initialize on.
    std::map<Strategy, std::map<std::string, TableSP>> indicatorColumns;
    // Each account's real-time indicator tables of the last setRealTimeOutputTable, by key ("snapshot", "ohlc").
    std::map<Strategy, std::map<std::string, TableSP>> accountOutputTables;
    // An account's indicator tables against its subscriptions' output columns.
    void checkAccountIndicatorTables(int code, const DictionarySP& record) const;
    std::map<Strategy, TableSP> assetTables;  // per-asset input: each account's table of the append
    // Ready-made indicator values appended with the market data, by timestamp; kept for one append.
    std::unordered_map<long long, std::vector<int>> readyRows;
    TableSP readyIndicators;
    void setIndicatorSource(const ConstantSP& table);
    void feedAccountIndicators();
    std::vector<int> snapshotMessageAccounts;  // the account of each snapshot message of the step
    std::vector<std::pair<std::string, int>> barRowAccounts;  // symbol and account of each bar of the step
    void carryIndicatorRows();
    void dropAccountIndicators();
};

}  // namespace qrn::BacktestPlugin
