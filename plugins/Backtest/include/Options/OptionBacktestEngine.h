// The option backtest engine: the futures engine's walk, simulator, positions
// and results, with the money of options. A bought option's premium and fee
// leave cash (set aside at intake, settled at the fill); a written option
// charges only its fee and carries the exchange's margin, which depends on the
// kind of underlying (commodity futures, stock index, exchange-traded fund);
// equity is cash, the market value of long options and the floating result of
// short ones. Options are closed at the last price on their last trading day,
// and a multi-asset engine's option account exercises those in the money into futures
// (OptionExpiry.h).
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Futures/FuturesBacktestEngine.h"
#include "Options/OptionExpiry.h"

namespace qrn::BacktestPlugin {

// Margin of `qty` written options: premium `price`, `strike`, `underlying` price, contract unit `unit`
// (multiplier x trade unit), the underlying futures' `marginRatio` (commodity options only).
double commodityOptionMargin(bool call, long long qty, double price, double strike, double underlying, double unit,
                             double marginRatio);
double stockIndexOptionMargin(bool call, long long qty, double price, double strike, double underlying, double unit);
double etfOptionMargin(bool call, long long qty, double price, double strike, double underlying, double unit);

class OptionBacktestEngine : public FuturesBacktestEngine {
public:
    OptionBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& config, long long id,
                         const ConstantSP& securityReference);

    std::string portfolioAssetClass() const override { return "option"; }
    // The option reference is given at creation only.
    void checkSecurityReference(const TableSP& table) const override {
        BacktestEngine::checkSecurityReference(table);
    }
    void setSecurityReferenceData(const TableSP& table, const std::string& account) override;

    // ---- entry points of a multi-asset engine's option account
    // The orders of the message; the exercises they made are handed over in `exercises`.
    ConstantSP insertAccountUserOrder(Heap* heap, const std::string& label, const ConstantSP& msg, int algoType,
                                      std::vector<ExerciseOptionInfo>& exercises);
    // The account's day end before afterTrading (options of the day's last trading day exercised,
    // then the rest closed); hands over the futures legs of the day's exercises.
    std::vector<ExerciseOptionInfo> handleAccountAfterTrade(Heap* heap, bool& ended);
    // What an exercise of `symbol` would do, with nothing booked: the futures legs it opens, and in
    // `proceeds` what its option leg brings the available cash (the longs' premium or the shorts' result,
    // less the fee, and the margin the written options bought back held), in `closedDirection` (when given) 3 when it sells longs, 4 when it buys written ones back, else 0.
    ExerciseOptionInfo previewExercise(const std::string& symbol, double& proceeds,
                                       int* closedDirection = nullptr) const;
    // The futures legs of the day end's exercises, in order, with nothing booked; `cashBack` is what the
    // account's day end brings its cash before they open: the exercised options' proceeds, the rest of
    // today's expiring options closed at the last price, the margin of the written ones and the reserves
    // of the open orders.
    std::vector<ExerciseOptionInfo> previewDayEnd(double& cashBack) const;
    // Run on an exercise order once its own checks passed, before it takes an id: refuses it when its
    // futures legs (`legs`, with `proceeds` the cash the option leg brings) cannot open.
    using ExerciseCheck = std::function<void(const std::vector<ExerciseOptionInfo>& legs, double proceeds)>;
    void setExerciseCheck(ExerciseCheck check) { exerciseCheck = std::move(check); }
    // The multi-asset engine's futures account: its last prices judge whether an expiring option is
    // in the money.
    void setUnderlyingAccount(const FuturesBacktestEngine* futures) { underlyingAccount = futures; }
    // Whether an underlying code names a futures contract of the multi-asset engine: only an option on
    // one is exercised into futures at its last trading day.
    using FuturesContractTest = std::function<bool(const std::string& code)>;
    void setFuturesContractTest(FuturesContractTest test) { isFuturesContract = std::move(test); }
    // Applies the strike and multiplier adjustments due on `date`.
    void adjustSecrRef(int date);
    double updateAccountCash() override;
    // The same after one row of a multi-asset step: a written option whose first row, which brings its
    // underlying price, is still to come in the step counts from that row on.
    double updateAccountCashWithinStep();
    void updateAccountPortfolios(AccountPortfoliosInfo& info) override;
    void checkMaintenanceMargin() const override {}

    // ---- margins
    double optionMargin(const Position& position, const std::string& symbol, long long qty) const;
    // `quotedOnly`: only the written options whose underlying price is known.
    double shortRealTimeMargin(bool quotedOnly = false) const;
    double shortPreDeductedMargin() const;
    double underlyingPriceOf(const std::string& symbol) const;

protected:
    std::shared_ptr<Position> makePosition(const std::string& symbol) const override;
    double totalEquity() const override;
    std::vector<ConstantSP> portfolioRow(double equity, double reference) const override;
    bool takeOwnOrder(Heap* heap, GeneralOrderInfo& order) override;
    // A strategy made by createBacktester sees each fill's trade before the order it changed.
    bool tradesBeforeOrders() const override { return config.createdByCreateBacktester; }
    std::string reserveOrder(GeneralOrderInfo& order, double price, bool immediate) override;
    bool reservesAlgoOrdersOfAnyDirection() const override { return false; }
    bool restrictsQuoteOrderTypes() const override { return true; }
    bool takesStopAlgoOrders() const override { return false; }
    double bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price, bool immediate) override;
    void releaseAtDayEnd(GeneralOrderInfo& order) override;
    void checkOrderValid(const GeneralOrderInfo& order) const override;
    void checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const override;
    void chargeSetPosition(const Position& position, bool isLong, double price, double lastPrice, long long q,
                           double fee) override;
    void onDayStart(Heap* heap, int previousDate, int date) override;
    void onQuotationRow(Heap* heap, const std::string& symbol, int row) override;
    void afterStep(Heap* heap) override;
    void computeMaxMarginRatio() override;
    bool barStepsOutsideUniverse() const override { return true; }

    std::unordered_map<std::string, double> underlyingPrices;  // of each option's latest quotation row

private:
    friend class OptionExpiry;
    double longMarketValue() const;
    // Exercises the net position of the order's option (multi-asset accounts only).
    void exerciseOption(Heap* heap, const GeneralOrderInfo& order);
    void closeExercisedLeg(Heap* heap, const std::string& symbol, long long qty, int direction,
                           const std::string& label);

    // The underlying's price an expiring option is judged at: the futures account's last price of its
    // underlying code, else the underlying price of the option's latest row; false when neither is known.
    // `scale`: the unit of that price (the futures account's, else the option's own).
    bool expiryUnderlyingPrice(const std::string& symbol, const std::string& code, double& price,
                               double& scale) const;

    int underlyingIndex = -1;  // of underlyingPrice in the quotation schema
    const FuturesBacktestEngine* underlyingAccount = nullptr;
    ExerciseCheck exerciseCheck;
    FuturesContractTest isFuturesContract;
    std::vector<ExerciseOptionInfo> exerciseOptionInfos;
};

}  // namespace qrn::BacktestPlugin
