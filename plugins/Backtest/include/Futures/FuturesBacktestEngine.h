// The futures backtest engine: the core's hooks for contracts with a
// multiplier, a trade unit and a margin ratio. Opening orders set margin and
// fee aside, fees are per contract or a rate of the traded value, cash moves
// only by what is settled while floating and realized results (fees
// included) make up the equity, and a new order is refused while the margin
// of the open positions at their opening prices, times the maintenance rate,
// exceeds that equity. Positions are valued at the last price.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BacktestEngine.h"
#include "BacktestResults.h"
#include "Futures/FutureOptionPosition.h"

namespace qrn::BacktestPlugin {

// The fee of `qty` contracts at `price`: per contract (mode 1) or a rate of the traded value (mode 2).
double futuresFee(const AbstractFutureAndOptionPosition& p, double price, long long qty);
// What an opening order sets aside: margin and fee at `price`.
double futuresOpeningAmount(const AbstractFutureAndOptionPosition& p, double price, long long qty);
// True while the margin of the open positions at their opening prices, times `rate`, exceeds `equity`.
bool maintenanceExceeded(double openMargin, double rate, double equity);

// Loads the rows of a futures security reference table into `into` (symbol -> contract dictionary);
// columns are found by name, a SYMBOL column stands for a STRING one.
void loadFuturesReference(const TableSP& table, const DictionarySP& into);
// The futures columns of a multi-asset reference table of fourteen columns, by position.
TableSP extractFuturesRef(const TableSP& table);

// What an option reference adds to the contract dictionary: the options with an underlying
// code by last trading day, and the pending strike and multiplier adjustments.
struct OptionReferenceInfo {
    std::map<int, std::vector<std::pair<std::string, std::string>>> lastTradingDaySymbols;
    struct Adjustment {
        int exDate;
        double strikePrice, multiplier;
    };
    std::map<std::string, Adjustment> adjustments;
};

// An exercise's futures leg: contracts of the option's underlying to open long and short.
struct ExerciseOptionInfo {
    std::string symbol;
    long long longQty = 0, shortQty = 0;
    std::string label;
};

class FuturesBacktestEngine : public BacktestEngine {
public:
    FuturesBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id,
                          const ConstantSP& securityReference);
    ~FuturesBacktestEngine() override;

protected:
    // The option engine: its quotation layout and reference, and the simulator's exchange "commodity".
    FuturesBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id,
                          const ConstantSP& securityReference, bool option);

public:

    ConstantSP submitUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                               const std::string& account) override;
    void cancelOrder(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                     const std::string& label) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool outputQueuePosition) override;
    ConstantSP getPosition(Heap* heap, const std::string& symbol) override;
    double getAvailableCash() const override;
    ConstantSP computeRealTimeTotalPortfolios() override;
    std::string portfolioAssetClass() const override { return "futures"; }
    bool positionsMayBeShort() const override { return true; }
    ConstantSP getPositionByJIT(Heap* heap, const std::string& symbol) override;
    ConstantSP getReturnSummary(Heap* heap) override;
    // The columns are found by name and checked as the table is read (setSecurityReferenceData).
    void checkSecurityReference(const TableSP&) const override {}
    void setSecurityReferenceData(const TableSP& table, const std::string& account) override;
    // Checks an option reference table as creation does, changing nothing.
    void checkOptionReference(const TableSP& table) { loadOptionReference(table, false); }
    // Rows of other symbols make no message, no last price and no quote.
    void setUniverse(const std::vector<std::string>& symbols) override {
        universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
    }
    ConstantSP getTodayTradingStatistics(const std::string& symbol) override;
    ConstantSP getDailyTradingStatistics(const std::string& symbol) override;

    // ---- entry points of a multi-asset engine's futures account
    // (The rows of a multi-asset timeline reach the account through the core's insertMultiBarData
    // and insertMultiSnapData: prices, then this engine's simulator.)
    // Refreshes the shared account record; answers the account's margin.
    virtual double updateAccountCash();
    void updateAccountPortfolios(AccountPortfoliosInfo& info) override;
    ConstantSP insertAccountUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType);
    // Opens an exercised option's futures leg at the futures' last price (at its unit).
    void insertExerciseOptionOrder(Heap* heap, const ExerciseOptionInfo& info);
    // Refuses, as insertExerciseOptionOrder would, legs that could not all be opened in turn: no last
    // price, or more than the available cash (plus `extraCash`, what the option legs bring first).
    void checkExerciseOptionOrders(const std::vector<ExerciseOptionInfo>& legs, double extraCash) const;
    // The price an exercised option's futures leg opens at: the last price at its unit.
    double exerciseLegPrice(const std::string& symbol) const;
    // The symbol's last price; false while none came.
    bool lastPriceOf(const std::string& symbol, double& price) const;
    // The futures type's unit, 10000 for options; the option account reads its underlying's prices in it.
    double simulatorPriceScale() const override;
    // Marks every symbol of the reference as a futures (an option engine: option) symbol.
    void setSymbolAssetMap(std::map<std::string, Strategy>& map) const override;

    // ---- account figures (also read by tests)
    // Of every position, or of the short ones only.
    double floatingPnlOfPositions(bool withLong = true) const;
    double realTimeMargin() const;
    double openPositionMargin() const;
    double preDeductedMargin() const;
    double futuresEquity() const;
    // Raises while the maintenance margin is exceeded.
    virtual void checkMaintenanceMargin() const;

protected:
    double heldAtOnce = 0;  // margin of opening orders filled at once, from their check until they book
    void setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                         bool fromInterface, bool beforeFirstFeed) override;
    std::string reserveOrder(GeneralOrderInfo& order, double price, bool immediate) override;
    // Filling at once, the reservation checks an opening or closing algorithm order's position and
    // price limits.
    bool reservesAlgoOrdersOfAnyDirection() const override { return config.matchingMode == 3; }
    bool ordersCarrySource() const override { return true; }
    bool takesQuoteAlgoOrders() const override { return true; }
    double bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price, bool immediate) override;
    double getCoefficient(const std::string& symbol, int direction) override;
    void releaseAtDayEnd(GeneralOrderInfo& order) override { order.frozenCash = 0; }
    std::vector<SimulatorSettings> simulatorSettings(Heap* heap) override;
    void checkOrderValid(const GeneralOrderInfo& order) const override;
    void checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const override;
    // Raises when the symbol's position can't be made (its reference data missing or invalid).
    void checkPositionData(const std::string& symbol) const;
    // An order of algorithm type 9 takes its position, then its direction is read: the order as the
    // intake will handle it.
    GeneralOrderInfo checkAutoAlgoOrder(const GeneralOrderInfo& order, const MessageCheck& check) const;
    // An order filled at once, tried on the account as the intake fills it (tryAtOnce): its price, its
    // checks in the intake's order (the price limits, which raise while its symbol has none, last) and,
    // if they pass, its fill, all put back once the message is checked.
    void checkFillAtOnce(const GeneralOrderInfo& order, MessageCheck& check) const;
    // What the side of a symbol can still close, after the orders of the message before.
    long long closableOf(const std::string& symbol, bool isLong, const MessageCheck& check) const;
    void tryAtOnce(const GeneralOrderInfo& order, MessageCheck& check);
    void switchAutoAlgoOrder(GeneralOrderInfo& order) override;
    void settleDay(Heap* heap) override;
    void updateAllDates() override;
    void onQuotationRow(Heap* heap, const std::string& symbol, int row) override;
    void beforeBarStep(Heap* heap) override;
    SimulatorFeed::Layout simulatorFeedLayout() const override;
    void afterSimulatorFeed(Heap* heap) override { bookSimulatorRows(heap); }
    void afterStep(Heap* heap) override;
    void computeMaxMarginRatio() override;
    double totalEquity() const override { return futuresEquity(); }
    std::vector<ConstantSP> portfolioRow(double equity, double reference) const override;
    std::unordered_set<std::string> heldSymbols() const override;
    bool writeDailyPositions() override;
    // Option subscriptions always stream.
    bool computesIndicatorsInBatch() const override { return !option; }
    void appendPositionOutput(const std::string& symbol) override;
    bool keepsResultTable(const Table* table) const override;
    void checkResultLayouts() const override;

    using Position = AbstractFutureAndOptionPosition;
    using Positions = std::map<std::string, std::shared_ptr<Position>>;
    virtual std::shared_ptr<Position> makePosition(const std::string& symbol) const;
    Position& longPosition(const std::string& symbol);
    Position& shortPosition(const std::string& symbol);
    Position& positionOf(const std::string& symbol, int direction);
    // Drops, unless kept, the position an order's intake check made for a symbol not held before: a
    // refused order leaves nothing behind (a symbol never quoted has no price to value it at).
    class NewPositionGuard {
    public:
        NewPositionGuard(FuturesBacktestEngine& e, const std::string& symbol, int direction)
            : side(direction == 1 || direction == 3 ? e.longPositions : e.shortPositions), symbol(symbol),
              fresh(!side.count(symbol)) {}
        ~NewPositionGuard() {
            if (fresh && !kept) side.erase(symbol);
        }
        void keep() { kept = true; }

    private:
        Positions& side;
        const std::string& symbol;
        bool fresh, kept = false;
    };
    // The refusal of a closing order beyond what the position can still close; empty when it can.
    static std::string closeShortfall(const Position& position, long long qty);
    // Available cash; refreshes the account record first.
    virtual double availableCash() const;
    // What a position set by hand costs, before its fee is counted and it opens: the futures engine checks
    // its margin against the available cash; the option engine pays a long's premium. Refuses what the
    // account can't pay, or a position whose value leaves the double range.
    virtual void chargeSetPosition(const Position& position, bool isLong, double price, double lastPrice,
                                   long long q, double fee);
    [[noreturn]] static void refuseSetPosition(double available);

    // Fills the contract dictionary from an option reference table (the option engine).
    void loadOptionReference(const TableSP& table, bool apply = true);

    DictionarySP secuRefDict;  // symbol -> contract dictionary; positions read it
    Positions longPositions, shortPositions;
    bool option = false;
    OptionReferenceInfo optionReference;

private:
    PosResData positionData(const std::string& symbol, bool asDictionary);
    IntradayPosStatData statisticsData(const std::string& symbol) const;
    std::vector<std::string> positionSymbols() const;
    // Books what the simulator reported, then raises while the maintenance margin is exceeded.
    void bookSimulatorRows(Heap* heap);

    bool referenceReplaced = false;
    bool simulatorRowsBooked = false;  // since the last maintenance check
    // Schema positions of the bar fields the simulator takes.
    int barOpen = -1, barLow = -1, barHigh = -1, barClose = -1, barVolume = -1;
    PositionResult positionResult;
    IntradayPosStat tradingStatistics;
    TableSP dailyStatisticsTable;
    ResultLayout dailyStatisticsLayout;
    ConstantSP positionInstance;  // JIT mode: refilled by every query

};

}  // namespace qrn::BacktestPlugin
