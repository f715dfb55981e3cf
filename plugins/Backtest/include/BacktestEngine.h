// The backtest engine core: one base that every strategy group specialises;
// the service creates engines through the registry keyed by strategy group
// (BacktestEngineRegistry.h).
//
// The core owns what does not depend on the asset: the walk over appended
// market data (time steps, the processing window, the trade-day cycle, END),
// the strategy's callbacks, order ids, open and finished orders, the bridge to
// the matching simulator and the fill flow, trade details, the onOrder/onTrade
// batches, algorithm orders, the benchmark, the daily portfolio rows and the
// return summary. An asset engine supplies hooks: order checks and
// reservations, fill booking (fee; value = price x quantity x multiplier),
// the day's settlement, position and portfolio values, the simulator's
// settings. Public operations the core can answer for every group have the
// core helper as their body; the others refuse with the "Not implement
// function" text unless the engine overrides them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "AccountArguments.h"
#include "AlgoOrders.h"
#include "BacktestConfig.h"
#include "BacktestEngineConstants.h"
#include "BacktestResults.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "CallbackArgs.h"
#include "Concurrent.h"
#include "GeneralOrderInfo.h"
#include "MarketDataInterfaces.h"
#include "OnTimeData.h"
#include "PluginBasics.h"
#include "PluginTypeUtils.h"
#include "Position.h"
#include "QuotationBuffer.h"
#include "ReadOrderFields.h"
#include "SettlementPart.h"
#include "SmartPointer.h"
#include "SimulatorFeed.h"
#include "StepMessage.h"
#include "TradeDetailRows.h"
#include "Types.h"
#include "Vector.h"

namespace qrn {
class PackedTexts;
}

namespace qrn::BacktestPlugin {

class UserPolicy;

enum BacktestStatus : int { STATUS_OK = 0, STATUS_FATAL = 1, STATUS_END = 2 };

// A reactive-state indicator an engine feeds with rows of its own making (tick messages,
// exchange-bond snapshots and trades) instead of the core's step rows.
struct OwnIndicator {
    ConstantSP streamEngine;
    std::string engineName;
    TableSP output;
    QuorinClassSP jitClass;                   // JIT strategies: the class of an indicator row
    std::vector<JITInstanceSP> jitInstances;  // reused step after step
    IndicatorComputation computation;         // batch: computed over each appended table, no stream engine
    TableSP stepRows;                         // batch: the rows of the step the engine selected
};

// The nine callbacks in the order the engines receive them; null where absent.
struct StrategyCallbacks {
    FunctionDefSP initialize, beforeTrading, onBar, onSnapshot, onOrder, onTrade, afterTrading, finalize,
        onTransaction;
    ConstantSP onTimer;  // the eventCallbacks entry, unchecked
};

// Running figures of the return summary.
struct SummaryData {
    std::vector<double> netValues{1.0};
    int positionDays = 0;
    int tradingDays = 0;
    int winningDays = 0;
    int turnoverDays = 0;
    double turnoverSum = 0;
    bool inTradingDay = false;
    double benchmarkStartPrice = 0;
    bool benchmarkStarted = false;
    std::vector<double> benchmarkClosePrices;
    std::vector<double> benchmarkNetValues{1.0};
    double totalFee = 0, financialFee = 0, secuLendingFee = 0;
    double maxMarginRatio = 0;
};

// What the orders of a message checked so far would do to the account, had each passed or failed its
// checks as the intake will: each later order of the message is checked against it. What the strategy's
// callbacks do meanwhile is not foreseen.
struct MessageCheck {
    struct Side {
        long long closed = 0;          // closed (at once) or reserved to close by the orders before
        long long opened = 0;          // opened at once by the orders before
        std::vector<TradeData> lots;   // the lots those opened
    };
    // The account's cash as the intake will have left it after the orders before: it starts from the
    // cash of the account (`startCash`) and takes each order with the intake's own operations, so that
    // both reach the same double and the same verdict.
    double cash = 0;
    bool cashStarted = false;
    std::map<std::pair<std::string, bool>, Side> sides;  // by symbol and side (true: long)

    // An engine may instead try each order on its account itself: what it changed is put back once the
    // message is checked (or refused), last change first.
    std::vector<std::function<void()>> undo;
    std::set<std::string> tried;  // symbols whose positions were kept before an order of theirs was tried
    bool coreFiguresKept = false;

    MessageCheck() = default;
    MessageCheck(const MessageCheck&) = delete;
    MessageCheck& operator=(const MessageCheck&) = delete;
    ~MessageCheck() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }

    double& startCash(double accountCash) {
        if (!cashStarted) {
            cash = accountCash;
            cashStarted = true;
        }
        return cash;
    }
    // True the first time an order of `symbol` is tried.
    bool firstTry(const std::string& symbol) { return tried.insert(symbol).second; }

    Side& side(const std::string& symbol, bool isLong) { return sides[{symbol, isLong}]; }
    const Side& sideOf(const std::string& symbol, bool isLong) const {
        static const Side none;
        auto it = sides.find({symbol, isLong});
        return it == sides.end() ? none : it->second;
    }
    void open(const std::string& symbol, bool isLong, long long qty, double price) {
        Side& s = side(symbol, isLong);
        s.opened += qty;
        s.lots.push_back(TradeData{price, qty});
    }
};

// The simulator engine an asset engine asks the core to create.
struct SimulatorSettings {
    std::string engineName;
    std::string exchange;
    ConstantSP config;                 // STRING -> DOUBLE dictionary
    TableSP dummyQuotes;               // empty table of the quotation layout
    std::vector<std::string> quoteNames;
    int source = 0;                    // which of the engine's simulators reports through the sink
    TableSP bookOutput;                // optional order-book output table
    // The simulator's order message: empty for symbol, timestamp, orderType, price, orderQty,
    // direction and orderId; a layout may add symbolSource, stopPrice and timeInForce.
    std::vector<std::string> orderNames;
    std::vector<DATA_TYPE> orderTypes;
    // Columns the simulator's result rows carry right after the base ones (a bond counterparty).
    Fields sinkExtras;
    // Run on the simulator once it is created; empty for nothing.
    std::function<void(const ConstantSP& simulator)> prepare;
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
    ConstantSP getStatusTable();
    bool isEnded() const { return status != STATUS_OK; }
    // Polled by the market-data loops (once per row: inline); throws when another thread asked the
    // engine to stop.
    void checkForceStop() const {
        if (stopRequested.load()) failStopped();
    }
    [[noreturn]] static void failStopped();

    // ---- operations of every strategy group; a kind that lacks one refuses the call
    virtual void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks);
    virtual void appendQuotationMsg(Heap* heap, const TableSP& table);
    virtual void appendEndMarker(Heap* heap);
    // Stops what the engine started; throws when something could not be stopped.
    virtual void uninitialize(Heap* heap);
    virtual ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                                       const std::string& account);
    // One order whose tuple fields the caller read itself, submitted as submitUserOrder(label,
    // tuple) submits the tuple; only for engines that `takeReadOrder` of that form.
    ConstantSP submitReadOrder(Heap* heap, const std::string& label, const ReadOrderFields& fields);
    // False for an engine whose orders have another layout: it is given the tuple itself.
    virtual bool takeReadOrders() const { return true; }
    bool takeReadOrder(const ReadOrderFields& fields) const {
        return takeReadOrders() && fields.nineFields() == ordersCarrySource();
    }
    // True when taking an order may wait for another thread: it may run user code other than
    // host-language callables (PYTHONFUNC, run on the calling thread), or append to the user's
    // real-time tables. A caller holding its interpreter's lock lets go of it only then.
    bool orderIntakeMayWait() const;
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
    // `tables`: a record of realTimeOutputRecord; it replaces every real-time table the engine had.
    virtual void setRealTimeOutputTable(const ConstantSP& tables);
    // Refuses a result table (position, dailyPosition, totalPortfolios, dailyTotalPortfolios,
    // tradeDetails) that cannot take the engine's rows; nothing is stored.
    virtual void checkRealTimeOutputTables(const ConstantSP& tables);
    // True for a table this engine keeps its own results in (the getters answer these tables
    // themselves); such a table never takes real-time rows.
    virtual bool keepsResultTable(const Table* table) const;
    // Refuses, as the next write would, a result table whose user dropped or retyped a column the
    // engine writes.
    virtual void checkResultLayouts() const;
    virtual ConstantSP getContextDict() const;

    // ---- operations by account: the plugin functions reach an engine's accounts only through these,
    // with the account their arguments name as the engine's reader reads it. By default the engine's
    // own operation above answers and the account is ignored; the multi-asset engine and the crypto
    // owner pick the account.
    virtual const AccountArguments& accountArguments() const { return AccountArguments::oneAccount(); }
    // One appended message: a table here, what the engine's accounts take where there are several.
    virtual void appendAccountQuotation(Heap* heap, const ConstantSP& message);
    virtual void cancelAccountOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                                    const std::string& label, const std::string& account);
    virtual ConstantSP getAccountOpenOrders(Heap* heap, const std::string& symbol,
                                            const std::vector<long long>& orders, const std::string& label,
                                            bool outputQueuePosition, const std::string& account);
    virtual ConstantSP getAccountPosition(Heap* heap, const std::string& symbol, const std::string& account);
    virtual ConstantSP getAccountDailyPosition(Heap* heap, const std::string& symbol, const std::string& account);
    virtual ConstantSP getAccountEnableCash(Heap* heap, const std::string& account);
    virtual ConstantSP getAccountTodayPnl(Heap* heap, const std::string& symbol, const std::string& account);
    virtual ConstantSP getAccountTradeDetails(Heap* heap, const std::string& account);
    virtual ConstantSP getAccountDailyTotalPortfolios(Heap* heap, const std::string& account);
    virtual ConstantSP getAccountTotalPortfolios(Heap* heap, const std::string& account);
    // True for the crypto owner: the JIT getters getCryptocurrencyPosition and
    // getCryptocurrencyTotalPortfolio ask it getAccountPosition and getAccountTotalPortfolios; every
    // other kind refuses them.
    virtual bool answersCryptocurrencyGetters() const { return false; }
    virtual ConstantSP getAccountReturnSummary(Heap* heap, const std::string& account);
    virtual ConstantSP getAccountLastestPrices(Heap* heap, const std::string& symbol, const std::string& account);
    // Answers what subscribeIndicator returns.
    virtual ConstantSP subscribeAccountIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                                                 const std::string& account);
    // `given`: the market-data kind as the caller named it; `accountType` as given ("" when absent).
    virtual ConstantSP genAccountIndicatorColumns(Heap* heap, const std::string& given, const std::string& accountType);
    // `tables`: the user's output dictionary (per account where an engine has several).
    virtual void setAccountOutputTables(Heap* heap, const ConstantSP& tables);
    // Refuses a cancel that names no symbol, order or label.
    static void checkCancelFilter(const std::string& symbol, const std::vector<long long>& orders,
                                  const std::string& label);

    // ---- account set-up and the asset-class getters; an engine kind that lacks one refuses it, by the
    // properties below or by the getter's own default body.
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
    // False for the engine kinds whose positions are not set by hand: setPosition refuses them.
    virtual bool takesInitialPositions() const { return true; }
    // True where a negative quantity is a short position (futures and options).
    virtual bool positionsMayBeShort() const { return false; }
    // Refuses prices <= 0 and quantities <= 0 (== 0 where positions may be short).
    void checkSetPosition(long long qty, double price, double lastPrice, bool withoutLastPrice) const;
    // True for the engine kinds that book dividends (stock and margin).
    virtual bool takesDividends() const { return false; }
    // Replaces the dividend table, refused unless the engine takes dividends: checked and filed by
    // date into `dividendInfo`.
    void setStockDividend(const TableSP& table);
    // Books a position change of a real-time bond engine; answers the id of the booking order.
    virtual ConstantSP updatePosition(Heap* heap, const std::string& symbol, long long qty, double price);
    // True for the engine kinds that take updatePosition; the others refuse it before it is read.
    virtual bool takesPositionUpdates() const { return false; }
    // Refuses a security reference table the engine does not take, before setSecurityReferenceData:
    // by default every table, with the refusal of an engine that has no reference to set.
    virtual void checkSecurityReference(const TableSP& table) const;
    virtual void setSecurityReferenceData(const TableSP& table, const std::string& account);
    // The asset class ("stock", "futures" or "option") whose portfolio getter of the moment the
    // engine answers (getStockTotalPortfolios, ...); empty for none.
    virtual std::string portfolioAssetClass() const { return {}; }
    // The portfolio of the moment through the getter `fn` of `assetClass`; refused with the getter's
    // text for an engine of another class.
    ConstantSP assetClassTotalPortfolios(const std::string& assetClass, const std::string& fn);
    // True for the engine kinds that keep margin-trading and securities-lending positions: the others
    // refuse the three getters below before their symbol list is read.
    virtual bool keepsCreditPositions() const { return false; }
    // Margin-trading views; `symbols` is a STRING/SYMBOL vector, or the nothing value for all.
    virtual ConstantSP getMarginSecuPosition(const ConstantSP& symbols);
    virtual ConstantSP getMarginBuyPosition(const ConstantSP& symbols);
    virtual ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols);
    virtual ConstantSP getTodayTradingStatistics(const std::string& symbol);
    // A multi-asset engine's account engine adds its figures of the moment.
    virtual void updateAccountPortfolios(AccountPortfoliosInfo& info);
    virtual ConstantSP getDailyTradingStatistics(const std::string& symbol);

    // ---- an account engine of a multi-asset engine: the multi-asset engine's timeline drives its
    // rows, steps and days, and the strategy's callbacks other than onOrder and onTrade are its own.
    // The account shares the multi-asset engine's context dictionary.
    void adoptContext(const ConstantSP& shared);
    // Binds an appended table in the account's quotation layout (`layoutOnly`: the account takes
    // the columns of its layout by name and leaves the others); no initialize run of its own.
    void bindAccountTable(Heap* heap, const TableSP& table, bool layoutOnly);
    // Refuses a row of the account's own table that no engine can place or value (MarketRowRefusals.h).
    void refuseUnplaceableAccountRows(const TableSP& table) const;
    // A row of the bound table becomes the account's current quotation: prices, simulator.
    void insertMultiBarData(Heap* heap, int row);
    void insertMultiSnapData(Heap* heap, int row);
    void accountStepStart(Heap* heap, long long time);
    // Before the strategy sees the step: resting orders meet the step's bars.
    void accountBeforeStrategy(Heap* heap);
    void accountAfterStrategy(Heap* heap);
    // Snapshot data: the account's margin ratio sampled once a minute, at the step of `time`.
    void accountMarginRatioOnFrequency(long long time) { computeMaxMarginRatioOnFrequency(time); }
    void accountDayStart(Heap* heap, int date, long long time);
    // The reserves of the open orders, which the day end gives back as it withdraws them.
    double dayEndReleasedCash() const { return frozenCashOfOrders(); }
    // The day end of an account before the strategy's afterTrading (open orders released, positions
    // settled; false when there was none), and after it (the account's position and portfolio rows).
    bool accountDayEnd(Heap* heap);
    void accountDayResults();
    void accountNextDate();
    // Enters the symbols of the account's security reference with the account's code.
    virtual void setSymbolAssetMap(std::map<std::string, Strategy>& map) const {}
    // Figures of the account engine for a multi-asset engine's rows.
    const PortfoliosData& portfolioData() const { return *portfolios; }
    // Writes the portfolio figures of the moment into the real-time row only (no real-time output
    // table grows): an engine of several accounts sums them.
    void writeLivePortfolioRow() { writePortfolioRow(portfolioRow(totalEquity(), referenceEquity()), true); }
    const SummaryData& summaryData() const { return summary; }
    double capitalBase() const { return config.initialCash + cashAdjustment; }
    bool marketDataSeen() const { return lastQuotationTime != 0; }

    // false: real time, where settlement runs on request (triggerDailySettlement).
    bool isBacktestMode = true;
    std::string indicatorWindow = "0";  // "dataRetentionWindow": rows ("5") or days ("3d") kept for batch indicators
    // What creation was given as security reference, as the group's registration declares (null
    // for a group that takes none).
    ConstantSP securityReference;

    // Engine lock: re-entrant for its owner thread, taken without waiting by the service.
    Mutex mutex;
    // The lock a feed of this engine runs under: its own, or the lock of the engine that drives it
    // as an account. Simulator rows from a thread that cannot take it wait for that feed.
    Mutex* feedLock = &mutex;
    // Set for the duration of a feed; callbacks run inside it.
    bool isRunning = false;
    bool inInitialize = false;
    // A day end has begun since the last day start; once the run has ended no day end runs again.
    bool daySettled = false;
    bool finalized = false;
    std::atomic<bool> stopRequested{false};
    std::string owner;
    BacktestConfig config;
    ConstantSP context;  // STRING -> ANY dictionary
    // Where the engine last found the context's tradeTime and tradeDate, written at every step.
    ContextEntrySlot contextTradeTime, contextTradeDate;
    // Class of the compiled strategy's context object; the asset engines name their own.
    std::string jitContextClass = "Context";
    // Due timers of a snapshot step called message by message run before each message's callback
    // (the strategy caller's order) instead of over the whole step first (the core's).
    bool timersPerMessage = false;

    // ---- core machinery, reached by the callback callers and the engines' own files
    std::shared_ptr<UserPolicy> policy;
    StrategyCallbacks callbacks;

    // A key of the user's configuration dictionary; empty when absent or null.
    static ConstantSP configMember(const ConstantSP& dict, const std::string& key);
    // The snapshot keys "frequency" and "callbackForSnapshot", checked together; read for snapshot
    // data only (data types 1 and 2), a default mode otherwise. Every engine reads them after
    // readIndicatorOptimize, so the first refusal is the same whatever the engine.
    SnapshotMode readSnapshotMode() const;
    // Reads "enableIndicatorOptimize" (a bool) into the configuration; when true, refused in data type
    // 0, without backtest mode and for exchange bonds, in this order.
    bool readIndicatorOptimize();
    // Matching mode 3 fills at once and keeps no queue: outputQueuePosition is refused with it. Every
    // engine checks it between readIndicatorOptimize and readSnapshotMode.
    void checkImmediateFillConfig() const;

protected:
    // The simulator takes quantities up to 2^40; larger ones would overflow positions and cash.
    static constexpr long long MAX_ORDER_QTY = 1LL << 40;
    // The engine's own position set-up once `setPosition` or the configured table passed the checks.
    virtual void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                 bool fromInterface, bool beforeFirstFeed);
    bool resubscribePending = true;  // no feed has happened yet
    bool resubscribing = false;      // initialize runs again at the first feed
    bool sharedAccount = false;
    DividendInfo dividendInfo;
    // The dividend rows filed under `day` (null when none), and a symbol's row of them (null when none).
    static ConstantSP dividendRowsOfDay(const DictionarySP& byDate, int day);
    static ConstantSP dividendRowOf(const ConstantSP& rows, const std::string& symbol);
    // The dividend days from the previous trade day to `date`, when a dividend table is set: the
    // record rows of each day in [previousDate, date), booked on the holdings of the previous close
    // (on the first trade day those of every earlier day whose ex-date is not before it), then the
    // ex, pay and listing rows of each day in (previousDate, date], so that an event dated on a day
    // without market data is not lost. Days without rows are skipped.
    void walkDividendDays(int previousDate, int date);
    void recordBeforeFirstDay(int date);
    // What an engine books for one day's record rows, and for one day's ex, pay and listing rows
    // (any of which may be null). Engines without dividends ignore them.
    virtual void dividendRecords(const ConstantSP& rows) {}
    virtual void dividendEvents(const ConstantSP& ex, const ConstantSP& pay, const ConstantSP& list) {}

    // ---- hooks of an asset engine
    // Checks an order and reserves what it needs (cash, margin, closable position). With
    // `immediate` (matching mode 3) the order fills at `price` right after: nothing is
    // frozen, the fill is booked at once. Returns the rejection reason, or "".
    virtual std::string reserveOrder(GeneralOrderInfo& order, double price, bool immediate);
    // Books one simulator row of an open order, or the whole fill of an immediate order
    // (status 1): positions, cash, fees. A cancel or reject row releases what the order
    // holds. Returns the fee charged.
    virtual double bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price, bool immediate);
    // A fill is a valid price: a symbol without one yet (none, or a tick book's 0 before its first
    // deal) is valued at it until its market data gives one.
    virtual void takeFillPrice(const std::string& symbol, double price);
    // What a simulator fill's price x quantity is multiplied by in its order's tradeValue: the
    // contract's multiplier x trade unit for futures and options, else 1. Fills at once stay plain.
    virtual double getCoefficient(const std::string& symbol, int direction) { return 1.0; }
    // True when the reservation of an order filled at once judges an algorithm order of a direction
    // other than buy or sell (its position and price limits first); else such an order is refused
    // before its reservation.
    virtual bool reservesAlgoOrdersOfAnyDirection() const { return false; }
    // An order the engine books on its own, outside the order and fill flow (an option exercise):
    // true when it took the order.
    virtual bool takeOwnOrder(Heap* heap, GeneralOrderInfo& order) { return false; }
    // True when each simulator fill goes to onTrade at once, before its onOrder call; else the
    // delivery's onOrder calls come first and one onTrade call carries its fills.
    virtual bool tradesBeforeOrders() const { return false; }
    // An order of algorithm type 9 turned into a closing one when the position covers it.
    virtual void switchAutoAlgoOrder(GeneralOrderInfo& order) {}
    // An open order's reservation given back at the day end.
    virtual void releaseAtDayEnd(GeneralOrderInfo& order) {}
    // The simulator's direction code of an order (1 buy, 2 sell).
    virtual int simulatorDirection(const GeneralOrderInfo& order) const;
    // An order that never reaches the simulator: it is filled (or refused) at once in every matching mode.
    virtual bool completesAtOnce(const GeneralOrderInfo& order) const { return false; }
    // The price an order filled at once trades at: its limit price, else the last price.
    virtual double immediateFillPrice(const GeneralOrderInfo& order) const;
    // True for an order filled at once whose price is looked up only once its checks passed (a
    // closing order that has nothing to close is rejected before its symbol's last price is asked).
    virtual bool pricedAfterChecks(const GeneralOrderInfo& order) const { return false; }
    // What the fill row of an order filled at once reports, once its booking is done.
    virtual void adjustImmediateFill(const GeneralOrderInfo& order, double& price, long long& qty) const {}
    // Which simulator of the engine takes the order (0 unless an engine runs several).
    virtual int simulatorSourceOf(const GeneralOrderInfo& order) const { return 0; }
    // The simulator engines to create; empty for none.
    virtual std::vector<SimulatorSettings> simulatorSettings(Heap* heap) { return {}; }
    // True when the engine's plain orders carry a source, a stop price and a time in force besides the
    // stock order's six fields (futures and options).
    virtual bool ordersCarrySource() const { return false; }
    // True when a two-sided quote takes only order types 0 and 5; else any order type.
    virtual bool restrictsQuoteOrderTypes() const { return false; }
    // The algorithm orders the engine takes: stop-loss / take-profit orders (types 5 and 6), the
    // two-sided quote and the order closing when covered (types 8 and 9).
    virtual bool takesStopAlgoOrders() const { return true; }
    virtual bool takesQuoteAlgoOrders() const { return false; }
    // Order records from the user's order message; each checked by checkOrderValid.
    virtual std::vector<GeneralOrderInfo> extractUserOrderInfo(const ConstantSP& msg, int algoType,
                                                               const std::string& label);
    // Refuses an order whose fields this group does not take (raises).
    virtual void checkOrderValid(const GeneralOrderInfo& order) const;
    // Refuses a message holding a price no market gives (raises), before any of its orders is
    // reserved or sent, with the simulator's text.
    virtual void checkOrderPrices(const std::vector<GeneralOrderInfo>& orders) const;
    // Raises what handling the order would raise part-way (its symbol's reference or market data
    // missing, a direction its algorithm type can't take), run for every order of a message, in
    // order, before any takes an id: a message refused there leaves nothing behind. The checks run
    // in the intake's own order: one that rejects the order with an id (cash, a position to close,
    // the prices of an algorithm order) ends its check, and what the order would do to the account
    // if it passes goes into `check` for the orders after it. Engines without such errors leave it
    // empty.
    virtual void checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const {}
    // Keeps the account record, the realized result and the fees as they are before the first order of a
    // message is tried on the account: the check puts them back once done.
    void keepCoreFigures(MessageCheck& check);
    // Refuses callbacks at times of day when the engine cannot drive them (raises); asked only when the
    // strategy has some.
    virtual void checkOnTimeCallbacks() const {}
    // Start and end of a trade day, before beforeTrading and after the core's day end.
    virtual void onDayStart(Heap* heap, int previousDate, int date) {}
    // After the day's beforeTrading, before its first step.
    virtual void afterBeforeTrading(Heap* heap, int date) {}
    virtual void settleDay(Heap* heap) {}
    // The engine's periodic rules (SettlementPart.h), added at creation and owned by the engine;
    // the core runs them at the points they name, in the order they were added.
    template <class P, class... Args>
    P& addSettlementPart(Args&&... args) {
        auto part = std::make_unique<P>(std::forward<Args>(args)...);
        P& added = *part;
        addSettlementPart(std::unique_ptr<SettlementPart>(std::move(part)));
        return added;
    }
    void addSettlementPart(std::unique_ptr<SettlementPart> part);
    void runDayStartParts(Heap* heap, int previousDate, int date) {
        for (SettlementPart* part : dayStartParts) part->onDayStart(heap, previousDate, date);
    }
    void runDayCloseParts(Heap* heap) {
        for (SettlementPart* part : dayCloseParts) part->onDayClose(heap);
    }
    void runDayEndParts(Heap* heap) {
        for (SettlementPart* part : dayEndParts) part->onDayEnd(heap);
    }
    // Called where a new step starts: nothing to do for most engines.
    void runStepParts(Heap* heap, long long time) {
        if (stepParts.empty()) return;
        for (SettlementPart* part : stepParts) part->onStep(heap, time);
    }
    // Rolls the positions to a new date (start-of-day quantities, reference prices).
    virtual void updateAllDates() {}
    // Applies configured initial positions once, at the first trade day.
    virtual void initBottomPosition() {}
    // A market-data row of a step: prices are set already; the engine feeds its simulator.
    virtual void onQuotationRow(Heap* heap, const std::string& symbol, int row) {}
    // Before a bar step reaches the strategy (resting orders meet the bars first).
    virtual void beforeBarStep(Heap* heap) {}
    // The walk over one appended table; the core's bar and snapshot loop unless overridden.
    virtual void walkQuotation(Heap* heap, const TableSP& table);
    // An account values options at an underlyingPrice column its layout does not list.
    virtual bool readsUnderlyingOutsideSchema() const { return false; }
    // The first of rows [0, limit) whose record the engine itself refuses, or `limit`; see
    // refuseUnplaceableRows.
    virtual long long firstRefusedRecord(const TableSP&, long long limit, std::string&, std::string&) const {
        return limit;
    }
    // The step pending at END (and the day's last bar built from snapshots).
    virtual void closePendingStep(Heap* heap);
    // The step under way when its day ends, before the day end: the core's pending step and, with
    // onBar only, the day's last bar built from snapshots unless overridden.
    virtual void closeDayStep(Heap* heap);
    // After finalize: what the engine tears down at the end of the run.
    virtual void afterFinalize(Heap* heap) {}
    // ---- the order of the day cycle; the core's order by default
    // Whether the step under way reaches the strategy before its day ends (else after the next
    // day's beforeTrading).
    virtual bool deliversStepBeforeDayEnd() const { return true; }
    // Whether a bar step whose rows all fell outside the universe still calls onBar (with no bars).
    virtual bool barStepsOutsideUniverse() const { return false; }
    // Whether a new day sets the trade time before beforeTrading (else the time changes with the
    // day's first step only).
    virtual bool dayStartSetsTradeTime() const { return true; }
    // Before a walk enters trading day `date`: the trading days without market data since the last
    // one, which begin and end like days with data first. Raises when `date` is no trading day of the
    // engine. None unless the engine walks a trading calendar.
    virtual std::vector<int> tradeDaysBefore(int date) const { return {}; }
    // The strategy's callback of the day end, between the settlement and the day's results.
    virtual void callAfterTrading(Heap* heap);
    // At the end of the run, after the last day end and before finalize.
    virtual void beforeFinalize(Heap* heap) {}
    // Whether the run is marked ended only once finalize has run (else before the last step is delivered).
    virtual bool endsAfterFinalize() const { return false; }
    // Account figures of the moment for portfolio rows and the return summary.
    virtual double marketValue() const { return 0; }
    virtual double floatingPnl() const { return 0; }
    virtual double frozenCashOfOrders() const;
    virtual double otherFrozenCash() const { return 0; }
    // Symbols held at the day end (turnover).
    virtual std::unordered_set<std::string> heldSymbols() const { return {}; }
    // Positions held or touched today: true counts the day as a position day.
    virtual bool writeDailyPositions() { return false; }
    // The symbol's position row after a fill, to the user's real-time tables.
    virtual void appendPositionOutput(const std::string& symbol) {}
    // After the strategy saw a step (bars or snapshots): per-step account figures.
    virtual void afterStep(Heap* heap) {}
    // The highest margin ratio so far, raised by the ratio at this moment; nothing by default.
    virtual void computeMaxMarginRatio() {}
    // Snapshot data samples the margin ratio at the first row after each whole minute the data
    // crosses (the first row only sets the minute); bar data samples it after every step.
    virtual void computeMaxMarginRatioOnFrequency(long long time);
    long long nextMarginRatioMinute = 0;
    // A row of a step the engine keeps to itself (no core message, no price): true when taken.
    virtual bool takeStepRow(Heap* heap, const std::string& symbol, int row) { return false; }
    // At every step's end, before the core's messages of the step reach the strategy.
    virtual void flushOwnStep(Heap* heap) {}
    // Fills the one-row order message for the simulator; the plain layout by default, with the price
    // at simulatorOrderPrice.
    virtual void writeOrderMessage(const GeneralOrderInfo& order, int directionCode);
    // The order price a simulator row reports for the order, as its trade details and callbacks show
    // it: the strategy's own limit where the simulator was sent it rounded, else the simulator's.
    virtual double reportedOrderPrice(const GeneralOrderInfo& order, double simulatorPrice) const;
    // The simulator's price unit is 1/simulatorPriceScale(); 0 when the engine's prices reach it as given.
    virtual double simulatorPriceScale() const { return 0; }
    // The price a limit (order type 5) or a bounded market order (7 to 10) is sent to the simulator at:
    // a price finer than the simulator's unit is rounded toward the order's own side (a buy,
    // directionCode 1, down; a sell up), so that it never fills past its own price. Other orders, and
    // prices on the unit, go as given.
    double simulatorOrderPrice(const GeneralOrderInfo& order, int directionCode) const;
    // The same for one limit price of the given scale.
    static double priceTowardSide(double price, double scale, bool buy);

    // ---- indicator subscriptions (EngineIndicators.cpp): reactive-state engines fed with the steps' rows
    // Refuses a kind the engine cannot compute.
    virtual void checkIndicatorKind(const std::string& kind) const;
    // A subscription the engine builds itself: true when it took it.
    virtual bool subscribeOwnIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics) { return false; }
    // Engines whose "snapshot" and "kline" indicators may be computed in batch over each appended
    // table (with "enableIndicatorOptimize") instead of by a stream engine.
    virtual bool computesIndicatorsInBatch() const { return false; }
    // Takes a subscription into the batch computation its kind and the data type call for: true
    // when taken (a "snapshot" one into `snapshot`, a "kline" one into `bar`, or neither when the
    // engine keeps the computation itself), false for a stream engine.
    virtual bool takeBatchSubscription(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                                       IndicatorComputation& snapshot, IndicatorComputation& bar, long long& count);
    bool subscribeBatchIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics);
    // Hands the user's real-time indicator tables to the subscribed indicators.
    virtual void attachRealtimeIndicatorTables();
    // The output of a kind the engine subscribes itself; null when none.
    virtual TableSP ownIndicatorOutput(const std::string& kind) const;
    // The stream engine of an indicator the engine feeds itself, named after the engine and `kind`,
    // over `input`'s layout; in JIT mode with a class named `className` for its rows.
    OwnIndicator& createOwnIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                                     const TableSP& input, const std::string& className);
    // The same computed in batch by `computation` instead of by a stream engine.
    OwnIndicator& createBatchOwnIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics,
                                          const IndicatorComputation& computation, const std::string& className);
    // Feeds `rows` to `kind`'s indicator (a batch one gives its selected step rows): its output must
    // then hold one row per input row (else `mismatch`), which also reaches the user's real-time table of `kind`.
    TableSP computeOwnIndicator(const std::string& kind, const TableSP& rows,
                                const char* mismatch = "Compute indicator failed.");
    void prepareOwnIndicatorOutput(OwnIndicator& indicator, const TableSP& output, const std::string& className);
    // Drops the stream engines of the indicators the engine feeds itself; never throws.
    void dropOwnIndicators(Heap* heap);
    std::map<std::string, OwnIndicator> ownIndicators;  // by kind
    // The output table of a subscription: symbol, then a DOUBLE column per metric (TIMESTAMP for a time metric).
    TableSP prepareIndicatorOutput(Heap* heap, const ConstantSP& metrics) const;
    // Recorded in initialize; built at once while initialize runs again at the first feed.
    void subscribeIndicatorHelper(Heap* heap, const std::string& kind, const ConstantSP& metrics);
    // Builds the recorded subscriptions over the first appended table.
    void subscribeIndicatorImpl(Heap* heap);
    // A reactive-state engine of the metrics over `input`'s layout, keyed by symbol, writing to `output`.
    ConstantSP createReactiveStateEngine(Heap* heap, const std::string& engineName, const ConstantSP& metrics,
                                         const TableSP& input, const TableSP& output) const;
    // One reactive-state engine over `input`'s layout, keyed by symbol, handed to the strategy caller.
    void createIndicator(Heap* heap, const std::string& kind, const ConstantSP& metrics, const TableSP& input,
                         const std::string& engineName, const TableSP& realtimeTable);
    ConstantSP genIndicatorColumnsHelper(Heap* heap, const std::string& kind);
    // The output of the indicator of `kind` once it is built; null before or without one.
    TableSP indicatorOutputOf(const std::string& kind) const;
    // A user's real-time indicator table of `kind` against the layout of that indicator, or of its
    // recorded subscription before the first feed; nothing to check without either.
    void checkIndicatorRealtimeTable(Heap* heap, const TableSP& table, const std::string& kind) const;
    void checkIndicatorRealtimeTables(Heap* heap, const ConstantSP& tables) const;
    // The user's real-time table of `key`; null when none.
    TableSP realTimeTableOf(const char* key) const;

    // Builds what depends on the configuration: the processing window, the context's entries, the
    // trade-detail and portfolio tables and the callback arguments.
    void setUpFromConfig();
    // The processing window [startDate, endDate]: by default row times up to 15:30 of the end date. An
    // engine whose rows carry their trade date compares day numbers instead (windowInTradeDays, the
    // row's date read from its trade-date column); one whose days close later moves the end
    // (windowClosingAt, ms after midnight). Called from the engine's constructor.
    void windowInTradeDays();
    void windowClosingAt(long long dayEnd);
    void placeWindow();

    // ---- core helpers the engines route their operations to
    void initializeEngineHelper(Heap* heap, const StrategyCallbacks& given);
    // The strategy caller of the engine's mode (interpreted or JIT), then bound to the callbacks and
    // to the context, which carries the engine's id.
    void createStrategyCaller(Heap* heap);
    void bindStrategyCaller(std::unordered_map<UserCallbackType, FunctionDefSP>& map);
    void appendQuotationMsgHelper(Heap* heap, const TableSP& table);
    void appendEndMarkerHelper(Heap* heap);
    void uninitializeHelper(Heap* heap);
    ConstantSP submitUserOrderHelper(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType);
    void cancelOrderHelper(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                           const std::string& label);
    // The open orders `symbol`, `label` and `orders` select (all when empty; the listed ids in their
    // order, the missing ones skipped); a two-sided quote's own record is never listed, its legs are.
    template <class Visit>
    void forSelectedOpenOrders(const std::string& symbol, const std::vector<long long>& orders,
                               const std::string& label, Visit visit) const;
    ConstantSP openOrderTable(const std::string& symbol, const std::vector<long long>& orders,
                              const std::string& label) const;
    // The same as one STRING -> ANY dictionary per order, in the table's column order.
    ConstantSP openOrderDicts(const std::string& symbol, const std::vector<long long>& orders,
                              const std::string& label) const;
    // The form of the engine's mode: JIT instances (`jitForm`), dictionaries for an engine made by
    // createBacktester, else the table.
    ConstantSP ownOpenOrders(const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool jitForm = true);
    // The simulator's open orders with their queue positions, under backtest ids, with labels.
    ConstantSP simulatorOpenOrders(Heap* heap);
    // The same as instances of the class "openOrderOPQ" in JIT mode, else as the table.
    ConstantSP queueOpenOrders(Heap* heap);
    // The return statistics of the net-value series (and, `withFees`, the fee totals).
    void calcReturnSummary(Heap* heap, ReturnSummary& out, bool withFees) const;
    // One row of the statistics `schema` names, in its order (per strategy group).
    static TableSP returnSummaryTable(const ReturnSummary& summary, const Fields& schema);
    ConstantSP totalPortfoliosHelper();
    // Symbol -> last price, of one symbol or of all.
    ConstantSP latestPricesHelper(const std::string& symbol) const;
    void setRealTimeOutputTableHelper(const ConstantSP& tables);
    void triggerDailySettlementHelper(Heap* heap);
    // The day end shared by every engine: returns true when the day was settled on request.
    bool prepareHandleAfterTrade(Heap* heap, bool forced);
    // The whole day end: core part, open orders, settlement, afterTrading, results.
    void handleAfterTrade(Heap* heap, bool forced);
    // Its two halves around afterTrading: false when the day was already settled on request.
    bool dayEndPreparation(Heap* heap, bool forced);
    void dayEndSettlement();

    // ---- feeding (EngineFeed.cpp)
    void bindTable(const TableSP& table);
    void firstFeed(Heap* heap, const TableSP& table);
    // The walk over bar and snapshot rows: `walkRows` with the core's rows.
    void walkBars(Heap* heap, const TableSP& table);
    // Every engine's walk over the `count` rows of an appended table, a block at a time: the end and
    // stop checks, END, the zero-time and date-order refusals, the window, the day change and what waits
    // for the next table. `Rows` reads the blocks and handles what differs between kinds of rows
    // (RowWalk.h, included where a walk is instantiated).
    template <class Rows>
    void walkRows(Heap* heap, int count, Rows& rows);
    // A row outside [windowStart, windowEnd] is skipped; past the end it marks the end of the data.
    bool outsideWindow(long long time, int date) const {
        long long t = windowInDays ? date : time;
        return t < windowStart || t > windowEnd;
    }
    int rowDate(int row, long long time) const;
    // Every walk's refusals: a row at time zero, a trading day before the last one.
    static void checkRowTime(long long time) {
        if (time == 0) fail("Quotation timestamp can'te be zero.");
    }
    static void checkRowDate(int date, int lastDate) {
        if (date < lastDate) fail("The dates of quotation must be increasive.");
    }
    // A row at `time` within its day (after the walk's day change): the bar and the step the time
    // closes, then the row's time set; a new time runs the step parts.
    void stepWithinDay(Heap* heap, long long time, int date);
    // Every walk's day change, at the first row (at `time`) of trading day `date`: refuses an earlier
    // day, closes the step under way and the day it ends (day end, afterTrading, the day's results,
    // positions rolled to the new date), then starts the new day (beforeTrading). False when the run
    // ended while that step was closed: no day begins then.
    bool changeDay(Heap* heap, int date, long long time);
    // The row's prices into the core's maps; an engine whose layout has no last-price column has its own.
    virtual void updateRowPrices(Heap* heap, const std::string& symbol, int row);
    MsgDict& stepMessages() { return snapshots ? static_cast<MsgDict&>(snapshotMessages) : barMessages; }
    void flushStep(Heap* heap);
    // `firstQuotation` is the day's first row time (0 for a day without data): timers before it are off.
    void startTradeDay(Heap* heap, int date, long long time, long long firstQuotation);
    void noteSnapshotBarRow(const std::string& symbol, int row);
    // Hands the bar under way (if any) to onBar with the bar's end as its time.
    void closeSnapshotBar(Heap* heap);
    // Copies the latest rows of the bar under way before the current table goes.
    void carrySnapshotBarRows();
    void finishRun(Heap* heap);
    // The strategy's finalize, once per run (the end marker and a margin call that ends the run both ask).
    void finalizeRun(Heap* heap);
    // Called for every price of every symbol: inline until the benchmark's first price.
    void noteBenchmarkPrice(const std::string& symbol, double price) {
        if (!summary.benchmarkStarted && price != 0 && symbol == config.benchmark) startBenchmark(price);
    }
    void startBenchmark(double price);
    double priceOf(const std::string& symbol) const;
    // The price watched algorithm orders meet at row `row` of the symbol: NaN when the row has none.
    double watchedPrice(const std::string& symbol, int row) const;

    // ---- orders and fills (EngineOrders.cpp, EngineFills.cpp)
    void fillAtOnce(Heap* heap, std::vector<GeneralOrderInfo>& orders);
    void fillOneAtOnce(Heap* heap, GeneralOrderInfo& order);
    // Sends the orders, then books what the simulator reported meanwhile, also when a later order fails.
    void submitToSimulator(Heap* heap, std::vector<GeneralOrderInfo>& orders);
    void sendToSimulator(Heap* heap, std::vector<GeneralOrderInfo>& orders);
    // Splits a two-sided quote into its bid and ask legs and submits both.
    void handleBilateralQuote(Heap* heap, GeneralOrderInfo& quote);
    // An order whose intake into the simulator failed: its reservation released, its open entry removed.
    void withdrawRefusedOrder(GeneralOrderInfo& order);
    void rejectOrder(Heap* heap, GeneralOrderInfo& order, const std::string& reason);
    void fillOrder(Heap* heap, GeneralOrderInfo& order, double price, long long qty, double fee);
    void writeTradeDetail(GeneralOrderInfo& order, double tradePrice, long long tradeQty, int status,
                          const std::string& info);
    // True, with the reason, when an order filled at once at `price` meets the symbol's price limits (and,
    // for minute bars, the bar's low or high; for snapshots and ticks, the latest price), or is a limit
    // (type 5) not above 0.
    bool checkRejectLimitPrice(const GeneralOrderInfo& order, double price, std::string& reason) const;
    // True, with the reason, when an order filled at once at its own price is not above 0: a price
    // computed from a missing value would trade for nothing.
    static bool checkRejectNonPositivePrice(double price, std::string& reason);
    struct SimulatorRow;
    // `orderPrice`: as the row reports it (a refused cancel's is 0.0); `row`: the simulator's row the detail
    // reports (its quantity, queue position, bond yield and party, a two-sided bond order's side), null for
    // the engine's own rows. The order keeps the row's seqNum and, for a fill, its tradeSeqNum, which its
    // onOrder and onTrade report.
    void writeTradeDetailRow(GeneralOrderInfo& order, double orderPrice, long long sendTime, long long tradeTime,
                             double tradePrice, long long tradeQty, int status, const std::string& info,
                             const SimulatorRow* row = nullptr);
    void callOnOrder(Heap* heap, const GeneralOrderInfo& order);
    // Adds one fill's onTrade dictionary to the batch under way; `side` (1 bid, 2 ask) is what a bond
    // fill reports as its direction.
    void addTrade(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double price, long long qty,
                  double fee, int side);
    // Calls onTrade with the batch's fills and empties it.
    void callOnTrade(Heap* heap);
    // After a fill: the symbol's position row and a portfolio row to the user's real-time tables.
    void appendFillOutputs(const std::string& symbol);
    // Stop-loss / take-profit watch of the symbol's algorithm orders at a new price.
    void monitorAlgorithmOrder(Heap* heap, const std::string& symbol, long long time, double price);
    void submitAlgoSubOrder(Heap* heap, const AlgorithmOrder& algo, const GeneralOrderInfo& parent, long long time);
    // Why an order is refused for its algorithm fields; empty when it is not.
    std::string algoRejection(const GeneralOrderInfo& order) const;
    void createSimulators(Heap* heap);
    void stopSimulators(Heap* heap);
    void resetSimulators(Heap* heap);
    ConstantSP createSimulatorEngine(Heap* heap, const SimulatorSettings& settings);
    void insertOrderToMatch(Heap* heap, GeneralOrderInfo& order, int directionCode);
    void onSimulatorRow(std::vector<ConstantSP>& row, int source);
    void handleTradeRecordData(Heap* heap);
    // The day end of the orders: a row for each order still open, the day's sequence numbers
    // restarted, the open orders forgotten and the simulators reset.
    void endDayOrders(Heap* heap);
    // A trade-detail row of status -3 for each order open at the day end (two for a bond quote).
    void recordDailyOpenOrders();
    // The next trade-detail row of a new day is seqNum 1 (and tradeSeqNum 1).
    void restartSequenceNumbers();
    // Moves a finished order out of the open ones; its simulator id is forgotten.
    void finishOrder(long long orderId, int source);

    // ---- the simulator's settings (Stock/StockSimulatorSettings.cpp)
    // The simulator configuration every engine's matchers share: the given matching mode and data type,
    // the book matching ratio (`bookRatio` unless configured), latency, depth, output and trigger keys.
    DictionarySP simulatorConfig(double matchingMode, double dataType, double bookRatio) const;
    // The simulator engine of stock data types 1 to 4, or the tick engine of an exchange.
    SimulatorSettings stockSimulatorSettings(const std::string& engineName, const std::string& exchange,
                                             int source) const;
    // The stock snapshot or bar columns the stock simulator takes.
    SimulatorFeed::Layout stockFeedLayout() const;

    // ---- feeding the first simulator (EngineSimulatorFeed.cpp)
    // The columns of the current table the engine's simulator takes; by default none.
    virtual SimulatorFeed::Layout simulatorFeedLayout() const { return {}; }
    void bindSimulatorFeed();
    // A row of a step: a snapshot goes in at once while an order is open, else with the next flush;
    // a bar waits for the step's end (sendSimulatorBars). Nothing in matching mode 3.
    void feedSimulator(Heap* heap, int row);
    // A snapshot row's levels are price and quantity pairs: refused when a side's counts differ. The
    // level columns are found among the schema columns by bindLevelColumns.
    void bindLevelColumns();
    void checkLevelSizes(int row) const;
    // A snapshot row that gives levels whose prices are all null or NaN, on both sides.
    bool levelPricesMissing(int row) const;
    int levelColumns[4] = {-1, -1, -1, -1};  // bidPrice, bidQty, offerPrice, offerQty
    // The step's bars, before the strategy sees them.
    void sendSimulatorBars(Heap* heap);
    // The snapshot rows still waiting for the simulator go in; nothing when none wait. With no order
    // open a snapshot can match nothing: rows wait and go in as one block before the next order,
    // query or day end, which leaves the books as row-by-row inserts would.
    void flushSimulatorFeed(Heap* heap);
    // The waiting rows go in; what the simulator reported is then booked.
    void insertFeedRows(Heap* heap);
    // What the simulator reported after an insert of market data is booked.
    virtual void afterSimulatorFeed(Heap* heap) { handleTradeRecordData(heap); }
    SimulatorFeed simulatorFeed;

    // ---- results (EngineResults.cpp)
    // The equity of the moment; by default market value, cash and the orders' frozen cash.
    virtual double totalEquity() const;
    double benchmarkNetValue() const;
    // The day's benchmark close and net value; an engine that books in exact decimals has its own.
    virtual void appendBenchmarkValue();
    void computeDailyTurnoverRate();
    // Set by engines that take the day's turnover from the symbols of their day's position rows,
    // after afterTrading and the day's last closes, rather than at the start of the day end.
    bool turnoverWithPositionRows = false;
    // The day's portfolio row, then the statistics taken from it.
    void computeDailyPortfolios();
    // The day's portfolio row of a multi-asset engine's account, in that engine's account layout.
    std::vector<ConstantSP> accountDailyPortfolioRow(const std::vector<ConstantSP>& cols) const;
    // What the day-end statistics take from a day's portfolio row.
    struct DayFigures {
        bool gain = false;
        double netValue = 0;
    };
    // Writes the day's portfolio row (daily table and real-time output) and gives its figures.
    virtual DayFigures writeDailyPortfolio();
    // The values of a portfolio row in the group's column order (the stock layout by default);
    // `reference` is the previous day's equity, or the capital base on the first day.
    virtual std::vector<ConstantSP> portfolioRow(double equity, double reference) const;
    // The row's values into the portfolio builder's daily or real-time columns.
    void writePortfolioRow(const std::vector<ConstantSP>& row, bool realTime);
    double referenceEquity() const;

    Heap* heap;
    std::string name;
    long long id;
    int status = STATUS_OK;
    std::string lastError;
    BacktestStatusData statusData;

    // ---- strategy
    std::unordered_map<int, FunctionDefSP> onTimeCallbacks;
    struct Subscription {
        std::string kind;
        ConstantSP metrics;  // a copy of the caller's dictionary
    };
    std::vector<Subscription> subscriptions;  // recorded in initialize, built at the first append
    const Subscription* recordedSubscription(const std::string& kind) const;
    TableSP resubscribeTable;                 // the first appended table while initialize runs again
    TableSP klineOutput;
    TableSP snapshotOutput;

    // ---- account: shared with the other sub-engines of a multi-asset engine
    std::shared_ptr<AccountInfo> accountInfo;
    double& cash() { return accountInfo->cash; }
    double cash() const { return accountInfo->cash; }
    double cashAdjustment = 0;  // value of configured initial positions, part of the capital base
    double realizedPnl = 0;     // net of fees

    // ---- orders
    std::string accountName = "stock";  // the account an order belongs to
    const ReadOrderFields* readOrder = nullptr;  // see submitReadOrder; taken by extractUserOrderInfo
    ConstantSP readOrderPlaceholder;             // the message submitReadOrder passes instead of a tuple
    VectorSP spareIds;                           // see orderIds
    SpareEmptyDictionaries emptyPositions;       // getPosition's answer for a symbol never held
    // The ids of a message's orders: the vector handed out last, refilled as new when nothing else
    // holds it any more (a strategy loop that drops each result), else a new one.
    VectorSP orderIds(long long firstId, int rows);
    long long nextOrderId = 1;
    long long nextSeqNum = 1;
    long long nextTradeSeqNum = 1;
    std::map<long long, GeneralOrderInfo> openOrders;
    std::unordered_map<long long, GeneralOrderInfo> finishedOrders;
    std::unordered_map<long long, double> chargedFees;  // fees charged on an open order's fills
    AlgoOrderHandler algoOrders;

    // ---- simulators: one per source; the sink reports rows with their source
    std::vector<ConstantSP> simulators;
    std::vector<std::unordered_map<long long, long long>> simulatorIds;  // per source: simulator id -> order id
    // A simulator result row, copied from the sink's columns as the fill flow reads it.
    struct SimulatorRow {
        long long simulatorId = 0, sendTime = 0, orderQty = 0, time = 0, qty = 0;
        double orderPrice = 0, price = 0;
        int direction = 0, status = 0, source = 0;
        bool hasInfo = false, hasQueue = false;
        std::string info;  // the reason column, when the row has one
        QueuePosition queue;
        double yield = DOUBLE_NULL;  // bond rows
        std::string party;           // exchange-bond rows
        // A row from another thread: its order, found when the feed took the row (-1: none);
        // the simulator may have given its id to a newer order by the time the row is booked.
        bool resolved = false;
        long long orderId = -1;
    };
    std::vector<SimulatorRow> tradeQueue;
    // Rows a simulator wrote on a thread that could not take feedLock (one of this engine's
    // simulators reset from another thread while a feed runs): the feed books them at its next batch.
    qrn::Mutex foreignRowsMutex;
    std::vector<SimulatorRow> foreignRows;
    std::atomic<bool> hasForeignRows{false};
    void copySimulatorRows(std::vector<ConstantSP>& row, int source, std::vector<SimulatorRow>& out);
    // Moves the waiting rows behind tradeQueue, each with the order its simulator id names now.
    void takeForeignRows();
    TableSP orderMessageTable;
    // Columns of orderMessageTable: symbol, timestamp, orderType, price, orderQty, direction, orderId,
    // then symbolSource, stopPrice and timeInForce (-1 when the layout has none).
    std::vector<int> orderMessageColumns;
    bool inMatching = false;
    bool handlingTrades = false;
    std::vector<int> sinkExtraCounts;  // per source: columns after the base ones
    int simulatorRowDirection = 0;     // the direction of the simulator row being booked

    // ---- prices
    std::unordered_map<std::string, double> lastPrices, limitUpPrices, limitDownPrices, highPrices, lowPrices;
    // A symbol's entries in the price maps a quotation row sets (null: the row has no such column), found
    // with one lookup a row; the maps never drop an entry, so their nodes stay put.
    struct RowPriceSlots {
        double *last = nullptr, *up = nullptr, *down = nullptr, *high = nullptr, *low = nullptr;
    };
    std::unordered_map<std::string, RowPriceSlots> rowPriceSlots;
    std::unordered_set<std::string> universe;
    std::unordered_set<std::string> stepSymbols;
    // Rows of the step under way were left out by the universe, also rows of a minute already handed
    // over because every symbol of the universe had its bar.
    bool stepRowsOutside = false;
    std::unordered_set<std::string> previousDaySymbols;
    SummaryData summary;

    // ---- quotation walk
    QuotationBuffer quotationBuffer;
    int lastQuotationDate = 0;
    long long lastQuotationTime = 0;
    int tradeDate = 0;
    // Rows outside [windowStart, windowEnd] are skipped: milliseconds up to windowDayEnd of the end
    // date, or day numbers where the engine's rows carry their trade date (windowInTradeDays).
    long long windowStart = 0, windowEnd = 0;
    bool windowInDays = false;
    long long windowDayEnd = 55800000;  // ms after midnight: 15:30
    TableSP currentTable;
    std::vector<ConstantSP> columns;  // schema columns in schema order, then extra columns
    // Rows of the walked table a block at a time, copied out with one read per column (the strategy may
    // change the table between steps): times, symbol texts and the prices the core keeps per symbol.
    struct WalkBlock {
        static constexpr int ROWS = 256;
        int first = 0, count = 0;  // rows [first, first + count) of the walked table
        long long times[ROWS];
        // Price columns: last, up limit, down limit, high, low; a slot not read by block is read row by row.
        double prices[5][ROWS];
        bool pricesRead[5] = {false, false, false, false, false};
        // The trading days, when the window is in days and the layout has them.
        int days[ROWS];
        bool daysRead = false;
        bool textsRead = false;
        // Into packedTexts, which never change; else into inlineTexts, or longTexts for texts longer
        // than an inline one.
        std::string_view texts[ROWS];
        std::shared_ptr<const PackedTexts> packedTexts;
        char inlineTexts[ROWS][sizeof(QuorinString)];
        std::vector<std::string> longTexts;
    };
    WalkBlock walkBlock;
    // Reads rows [first, first + count) of the bound columns into walkBlock.
    void readWalkBlock(int first, int count);
    // A kept price of the row (slot as in WalkBlock::prices), from the block when it holds the row; the
    // caller checked that the layout has the column.
    double rowPrice(int slot, int row) const {
        const WalkBlock& w = walkBlock;
        int at = row - w.first;
        if (w.pricesRead[slot] && at >= 0 && at < w.count) return w.prices[slot][at];
        const int priceColumns[5] = {lastPriceIndex, upLimitIndex, downLimitIndex, highIndex, lowIndex};
        return columns[priceColumns[slot]]->getDouble(row);
    }
    std::vector<std::string> extraNames;
    std::vector<int> stepRows;  // rows of the pending step in the current table
    bool pendingFromEarlierTable = false;
    BarMsgDict barMessages;
    SnapshotMsgDict snapshotMessages;
    bool snapshots = false;  // data types 1 and 2
    bool ticks = false;      // tick data: the stock engine's own walk
    int timeIndex = 1;       // of the time column among the schema columns
    int tradeDateIndex = -1;  // of the trade-date column, -1 when the schema has none
    // Schema positions of the prices the core keeps per symbol; -1 when absent.
    int lastPriceIndex = -1, upLimitIndex = -1, downLimitIndex = -1, highIndex = -1, lowIndex = -1;
    // What the core and an engine keep per symbol, found once per added row.
    struct SymbolRecord {
        const std::string* symbol = nullptr;  // the map's key
        ObjectPtr<StepMessage> message;       // made at the symbol's first message
        void* engineSlot = nullptr;           // an engine's own per-symbol data, owned by the engine
        RowPriceSlots* prices = nullptr;      // its entry of rowPriceSlots, once a row set its prices
        unsigned long long messageStep = 0;   // the step its message was last given in
    };
    std::unordered_map<std::string, SymbolRecord> symbolRecords;
    SymbolRecord* rowRecord = nullptr;  // of the row addStepRow is adding; null outside it
    // The records by position in the last steps: steps often list their symbols in the same order.
    std::vector<SymbolRecord*> recordsByPosition;
    SymbolRecord& recordOf(const std::string& symbol, size_t position);
    SymbolRecord& recordOfText(std::string_view symbol, size_t position);
    // Row `row` of the record's symbol into the step under way.
    void addStepRow(Heap* heap, SymbolRecord& record, int row);
    // The symbol's message dictionary, read from `row` when first looked into.
    DictionarySP symbolMessage(SymbolRecord& record, const std::string& symbol, int row);
    // Reads the rows the messages point at, before the bound columns change.
    void settleMessages();
    // The step's messages made by symbolMessage, by their place in the step.
    std::vector<StepMessage*> stepMessageObjects;
    // A symbol's earlier rows of the step keep their own messages; they go with the step.
    std::vector<ObjectPtr<StepMessage>> repeatedMessages;
    unsigned long long messageStep = 0;  // counts the steps given messages
    // After the strategy saw a step: a message or wrapper it kept stays with that step's rows
    // and the engine takes fresh ones for the next steps.
    void detachKeptMessages(MsgDict& step);

    // bars built from snapshots (callbackForSnapshot 1: onSnapshot and onBar, 2: onBar only)
    int callbackForSnapshot = 0;
    long long barFrequency = 0;  // ms
    long long nextBarTime = 0;   // end of the bar under way; 0 before the first row (with onBar only, before a day's first row)
    struct BarRowRef {
        int row;       // in the current table, or in carriedBarRows
        bool carried;  // the row came with an earlier table
    };
    std::unordered_map<std::string, BarRowRef> barRowsBySymbol;
    TableSP orderedTable;    // the current table's schema columns, then its extra columns
    TableSP carriedBarRows;  // latest rows of the bar under way that earlier tables held
    // The bar's rows, carried ones first, each part in row order; `order` gets the
    // entries in that order (and the result is then always a new table).
    TableSP snapshotBarTable(std::vector<BarRowRef*>* order);

    // ---- callback arguments refilled in place
    OnOrderData orderArgs;
    OnTradeData tradeArgs;
    BilateralQuotes bilateralQuotes;  // two-sided quotes of the day by id, for their legs' callbacks
    std::vector<ConstantSP> tradeBatch;

    // ---- settlement parts: owned, and listed by the points they run at
    std::vector<std::unique_ptr<SettlementPart>> settlementParts;
    std::vector<SettlementPart*> dayStartParts, dayCloseParts, dayEndParts, stepParts;

    // ---- results
    // The trade-detail table with every row written so far.
    const TableSP& tradeDetailsTable();
    TableSP tradeDetailTable;  // behind tradeDetailRows: read it through tradeDetailsTable()
    TradeDetailRows tradeDetailRows;
    std::vector<std::string> tradeDetailNames;
    std::vector<DATA_TYPE> tradeDetailTypes;
    std::unique_ptr<PortfoliosData> portfolios;  // the group's daily and real-time portfolio rows
    TableSP dailyPortfolioTable;                 // portfolios' daily table
    TableSP dailyPositionTable;                  // the engine's daily position rows; null when it keeps none
    // The layouts the three tables above were made with: their rows are written by these names.
    ResultLayout tradeDetailLayout, dailyPortfolioLayout, dailyPositionLayout;
    std::unordered_map<std::string, TableSP> realTimeTables;
    ConstantSP totalPortfoliosInstance;  // JIT mode: refilled by every query
};

typedef SmartPointer<BacktestEngine> BacktestEngineSP;

}  // namespace qrn::BacktestPlugin
