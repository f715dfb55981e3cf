// The securities-credit (margin trading) backtest engine: the core's hooks for
// an account that holds collateral bought with its own cash, purchases
// financed by the broker and securities borrowed and sold short. Orders are
// checked by direction against the day's eligibility, cash, the margin
// guarantee, the line of credit and concentration limits; debts accrue
// interest and lending fees every calendar day (CreditCharges.h), and a maintenance ratio
// below the margin call line ends the run.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "BacktestEngine.h"
#include "Margin/CreditCharges.h"
#include "Margin/CreditTotals.h"
#include "Margin/MarginPosition.h"

namespace qrn::BacktestPlugin {

// One tranche of the configured initial (bottom) position, valued apart from traded positions.
struct BottomTradeData {
    long long qty = 0;
    double lastPrice = 0;
    double avgPrice = 0;
    double pendingCashDividend = 0;
    double recordPrice = 0;    // short tranches: the last price at the record date
    double allotmentCost = 0;  // rights shares subscribed at the record date, paid at the ex-date
    long long pendingShares = 0;
};

class MarginBacktestEngine : public BacktestEngine {
public:
    MarginBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id,
                         const ConstantSP& securityReference);
    ~MarginBacktestEngine() override;

    void initializeEngine(Heap* heap, const StrategyCallbacks& callbacks) override;
    ConstantSP getOpenOrders(Heap* heap, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool outputQueuePosition) override;
    ConstantSP getDailyPosition(Heap* heap, const std::string& symbol) override;
    double getAvailableCash() const override { return cashHelper(false); }
    ConstantSP computeRealTimeTotalPortfolios() override;
    bool takesDividends() const override { return true; }
    // Initial positions come from the configuration's tranches only.
    bool takesInitialPositions() const override { return false; }
    ConstantSP getReturnSummary(Heap* heap) override;
    // A table given to setSecurityReferenceData must have the reference layout column by column.
    void checkSecurityReference(const TableSP& table) const override { checkReferenceLayout(table); }
    static void checkReferenceLayout(const TableSP& table);
    void setSecurityReferenceData(const TableSP& table, const std::string& account) override;
    // Rows of other symbols make no message, no last price and no quote.
    void setUniverse(const std::vector<std::string>& symbols) override {
        universe = std::unordered_set<std::string>(symbols.begin(), symbols.end());
    }
    bool keepsCreditPositions() const override { return true; }
    ConstantSP getMarginSecuPosition(const ConstantSP& symbols) override;
    ConstantSP getMarginBuyPosition(const ConstantSP& symbols) override;
    ConstantSP getSecuLendingSecuPosition(const ConstantSP& symbols) override;
    // Also refuses a position table (secuPosition, secuLendingPosition, tradingPosition) that
    // cannot take the rows a fill writes; these come before the other result tables.
    void checkRealTimeOutputTables(const ConstantSP& tables) override;

    // ---- account figures (MarginValuation.cpp; also read by native tests)
    // Cash less what the positions owe; with `withFrozenFunds` plus the funds kept apart.
    double cashHelper(bool withFrozenFunds) const;
    double totalMarginBuyDebt() const;
    double totalSecuLendingDebt() const;
    double totalMarginBuyInterest() const;
    double totalSecuLendingFee() const;
    // Money of the account kept apart from its cash: the gains of covered short sales and the cash
    // dividends not yet paid ("frozenFunds").
    double frozenFunds() const;
    double totalDebtWithInterestAndFee() const;
    double collateralMarketValue() const;
    double totalCollateralMarginBuyMarketValue() const;
    double collateralMarginBuyMarketValue(const std::string& symbol);
    double marginGuarantee() const;
    // Assets over debts; 1000 without debt.
    double maintenanceRatio() const;
    double bottomEquity(bool advance);
    // The ratio, or the run ends (status END, the day settled, finalize) and the call raises.
    double checkMaintenanceRatio(Heap* heap);
    double longConcentration(long long qty, double price, const std::string& symbol);
    double shortConcentration(const std::string& symbol, long long qty, double price);
    // The same with the account-wide sums given: what the long ratio divides by besides the order's
    // own amount, and the debts the short ratio divides by (asked for only when the symbol is net short).
    double longConcentration(long long qty, double price, const std::string& symbol, double base);
    double shortConcentration(const std::string& symbol, long long qty, double price,
                              const std::function<double()>& base);
    double longConcentrationBase();
    double shortConcentrationBase() const;
    bool checkLongConcentration(double ratio, long long qty, double price, const std::string& symbol, double& out);
    bool checkShortConcentration(double ratio, long long qty, double price, const std::string& symbol, double& out);

    // What an order check reads, from the running totals and from a full rescan: equal up to rounding.
    struct AccountFigures {
        double availableCash = 0;  // with the funds kept apart
        double maintenanceRatio = 0;
        double marginGuarantee = 0;
        double debtWithInterestAndFee = 0;
    };
    AccountFigures runningFigures();
    AccountFigures rescannedFigures() const;

    CollateralPosition& collateralOf(const std::string& symbol);
    MarginBuyPosition& marginBuyOf(const std::string& symbol);
    SecuLendingPosition& secuLendingOf(const std::string& symbol);

    double lendingFrozenFunds = 0;

protected:
    std::string reserveOrder(GeneralOrderInfo& order, double price, bool immediate) override;
    double bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price, bool immediate) override;
    void releaseAtDayEnd(GeneralOrderInfo& order) override;
    int simulatorDirection(const GeneralOrderInfo& order) const override;
    bool completesAtOnce(const GeneralOrderInfo& order) const override;
    double immediateFillPrice(const GeneralOrderInfo& order) const override;
    bool pricedAfterChecks(const GeneralOrderInfo& order) const override { return sellsHeld(order.direction); }
    // Directions that sell or buy back what is held: checked against the holdings, never priced to rest.
    static bool sellsHeld(int direction) { return direction == 2 || direction == 6 || direction == 8; }
    // What the holdings of a symbol can close for an order of one of those directions.
    long long closableFor(const GeneralOrderInfo& order) const;
    void adjustImmediateFill(const GeneralOrderInfo& order, double& price, long long& qty) const override;
    std::vector<SimulatorSettings> simulatorSettings(Heap* heap) override;
    double simulatorPriceScale() const override;
    std::vector<GeneralOrderInfo> extractUserOrderInfo(const ConstantSP& msg, int algoType,
                                                       const std::string& label) override;
    void checkOrderValid(const GeneralOrderInfo& order) const override;
    void checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const override;
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void afterBeforeTrading(Heap* heap, int date) override;
    // The trading days of the calendar between the last trading day and `date`: the weekdays the
    // reference lists. The first quotation must fall on the first weekday with quotes or reference
    // rows, and every later one on a weekday of the calendar.
    std::vector<int> tradeDaysBefore(int date) const override;
    void settleDay(Heap* heap) override;
    void updateAllDates() override;
    void initBottomPosition() override;
    void onQuotationRow(Heap* heap, const std::string& symbol, int row) override;
    void walkQuotation(Heap* heap, const TableSP& table) override;
    bool computesIndicatorsInBatch() const override { return true; }
    void beforeBarStep(Heap* heap) override;
    SimulatorFeed::Layout simulatorFeedLayout() const override { return stockFeedLayout(); }
    double marketValue() const override;
    double totalEquity() const override;
    std::vector<ConstantSP> portfolioRow(double equity, double reference) const override;
    std::unordered_set<std::string> heldSymbols() const override;
    bool writeDailyPositions() override;
    void appendPositionOutput(const std::string& symbol) override;

public:
    struct OrderTrial;

private:
    friend class CreditCharges;
    // An order of a message being checked, tried on the account; putBackTrial restores what the tried
    // orders changed.
    void tryOrder(const GeneralOrderInfo& order, MessageCheck& check);
    void putBackTrial();
    std::shared_ptr<OrderTrial> trial;
    bool tryingOrders = false;  // the maintenance check then only reports that the run would end
    struct MaintenanceCallAhead {};
    CreditCharges& creditCharges;  // registered at construction, owned by the core

    // ---- order handlers by direction (MarginOrders.cpp); "" or the rejection reason
    // The checks of an order by direction; reserveOrder drops what they made for a refused order.
    std::string reserveByDirection(GeneralOrderInfo& order, double price, bool immediate);
    std::string reserveSecuBuy(GeneralOrderInfo& order, double price, double ratio, bool immediate);
    std::string reserveSecuSell(GeneralOrderInfo& order);
    std::string reserveMarginBuy(GeneralOrderInfo& order, double price, double ratio);
    std::string reserveSecuLending(GeneralOrderInfo& order, double price, double ratio);
    std::string reserveRepayAmount(GeneralOrderInfo& order);
    std::string reserveSellRepay(GeneralOrderInfo& order);
    std::string reserveRepaySecu(GeneralOrderInfo& order);
    std::string reserveBuyRepaySecu(GeneralOrderInfo& order);
    // Filled at once (matching mode 3), a limit trades at its own price: "" or why it is refused.
    std::string ownPriceReason(const GeneralOrderInfo& order) const;
    // Margin buys and short sales: the guarantee, the line of credit, then the concentration; "" when all pass.
    std::string creditLimitReason(const GeneralOrderInfo& order, double price, double ratio, bool marginBuy);
    std::string concentrationReason(const GeneralOrderInfo& order, double price, double ratio, bool isLong);
    double tradingOrLendingMargin(const std::string& symbol, int date, bool trading) const;
    bool eligible(const std::unordered_map<std::string, std::unordered_set<int>>& dates,
                  const std::string& symbol) const;
    // Sells `qty` of the margin-bought tranches, then collateral: what a direction-2 fill books.
    double sellHoldings(GeneralOrderInfo& order, long long qty, double price);
    void repaySecuAtOnce(GeneralOrderInfo& order, double price);

    // ---- dividends (MarginDividends.cpp): the core's walkDividendDays hands each day's rows here
    void dividendRecords(const ConstantSP& rows) override;
    void dividendEvents(const ConstantSP& ex, const ConstantSP& pay, const ConstantSP& list) override;
    // Money the account pays at an ex-date; what cash cannot cover the position owes.
    void payFromCash(double amount, AbstractMarginPosition& position);

    // ---- running totals (MarginValuation.cpp)
    // A running figure and how far rounding may have taken it from the full rescan.
    struct Running {
        double value = 0;
        double error = 0;
    };
    CreditFigures symbolFigures(const std::string& symbol) const;
    // False when a symbol's part cannot be computed: the caller rescans and raises what the rescan raises.
    bool refreshTotals();
    // The running cash with the funds kept apart, plus the total `f`.
    Running runningWithCash(CreditFigure f) const;
    Running runningMaintenanceRatio() const;
    // The ratio an order check uses: the running one unless a decision turns on its last digits.
    double orderMaintenanceRatio();
    // True when the guarantee and the line of credit both take the order by more than rounding.
    bool clearlyWithinCredit(double neededMargin, double orderAmount);

    // ---- reference data
    // Every position takes the day's reference row.
    void updateReferenceDay(int date);
    void addReferenceRows(const TableSP& table);
    double lastPriceOf(const std::string& symbol) const { return priceOf(symbol); }
    std::vector<std::string> positionSymbols() const;
    TableSP positionTable(int kind, const ConstantSP& symbols);
    // The answer of a position getter: the JIT instance in JIT mode, a dictionary for the one symbol of
    // an engine of createBacktester, otherwise a table.
    ConstantSP positionAnswer(int kind, const ConstantSP& symbols);
    ConstantSP positionByJIT(int kind, const ConstantSP& symbols);
    // The figures of a symbol's row after its symbol, in column order; false when the symbol has no
    // position of the kind. `shown`: some quantity of the row is not zero.
    bool positionFigures(int kind, const std::string& symbol, std::vector<CellNumber>& cells, bool& shown) const;

    DictionarySP marginTradingInfo;  // symbol -> (INT date -> reference row dictionary)
    // The market's trading days from the start date to the end date, ascending.
    std::vector<int> tradeCalendar;
    std::unordered_set<int> referenceDates;  // the days any reference row is given for
    void loadTradeCalendar(Heap* heap);
    std::unordered_map<std::string, std::unordered_set<int>> marginableDates, marginTradingDates, secuLendingDates;
    std::map<std::string, std::shared_ptr<CollateralPosition>> collateralPositions;
    std::map<std::string, std::shared_ptr<MarginBuyPosition>> marginBuyPositions;
    std::map<std::string, std::shared_ptr<SecuLendingPosition>> secuLendingPositions;
    std::map<std::string, BottomTradeData> bottomCollateral, bottomMarginBuy, bottomSecuLending;
    bool bottomApplied = false;
    double bottomInterestAndFee = 0;
    double initialBottomEquity = 0;
    double bottomPnl = 0;
    double bottomCash = 0;
    double repaidAmount = 0;  // of the direction-5 order being filled
    CreditTotals creditTotals;
    ConstantSP positionInstances[3];  // JIT mode: one per kind, refilled by every query
    ConstantSP portfoliosInstance;    // JIT mode: the real-time portfolio row, refilled by every query
};

}  // namespace qrn::BacktestPlugin
