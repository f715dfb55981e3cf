// Margin engine: orders by direction. Each is checked against the account
// and what it needs is set aside; fills (at once, or rows of the simulator)
// move cash, debts and the three kinds of positions.
#include <cmath>
#include <cstdio>
#include <optional>

#include "BacktestJit.h"
#include "Exceptions.h"
#include "Margin/MarginBacktestEngine.h"
#include "PluginTypeUtils.h"
#include "Tolerance.h"
#include "UserOrderCheck.h"
#include "UserPolicy.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// a <= b with a tolerance of 1e-5, so a that exceeds b by less than 1e-5 still passes. For
// example, 1.800004 is not above 1.8.
bool notAbove(double a, double b) { return a < b || std::fabs(a - b) < 1e-5; }

std::string holdingsReason(long long q, long long closableCollateral, long long closableMarginBuy) {
    return "Insufficient collateral and margin buy positions to close. (Order quantity: " + std::to_string(q) +
           ", closable collateral position: " + std::to_string(closableCollateral) +
           ", closable margin buy position: " + std::to_string(closableMarginBuy) + ")";
}

std::string lendingReason(long long q, long long closable) {
    return "Insufficient security lending positions to close. (Order quantity: " + std::to_string(q) +
           ", closable security lending position: " + std::to_string(closable) + ")";
}

// The limit of the tier the maintenance ratio falls in; ties go to the lower tier.
double tierLimit(const double* limits, double ratio) {
    // Three tiers by maintenance ratio: up to 1.8 gives limits[0], up to 2.4 gives limits[1], and
    // anything above gives limits[2]. For example, a ratio of 2.0 picks limits[1].
    if (notAbove(ratio, 1.8)) return limits[0];
    if (notAbove(ratio, 2.4)) return limits[1];
    return limits[2];
}

// A filled close of a margin buy or a security lending: its frozen and unfinished quantities fall by the fill
// and the position books it; answers the fill's fee.
template <typename CreditPositionT>
double bookCreditClose(CreditPositionT& position, long long& frozenQty, double p, long long q, double feeRate,
                       double& cash, double& frozenFunds) {
    // Both counts fall by the fill, so a later cancellation (the not-filled path of bookFill)
    // gives back only the unfilled rest. For example, 500 frozen with 200 filled leaves 300 to
    // release.
    frozenQty -= q;
    position.unfinishedCloseNum -= q;
    position.addCloseOrder(p, q, feeRate, cash, frozenFunds);
    // bookFill adds this fee to summary.totalFee.
    return q * p * feeRate;
}
}  // namespace

// ---- intake

ConstantSP MarginBacktestEngine::computeRealTimeTotalPortfolios() {
    ConstantSP result = totalPortfoliosHelper();
    // Without jit the table itself is answered.
    if (!config.jit) return result;
    // A compiled strategy reads the row just written as one instance.
    TableSP table = result.getAs<Table>();
    // The instance is made once, from the table's class, and refilled with the newest row on every
    // later call.
    if (portfoliosInstance.isNull())
        portfoliosInstance = new Avolt::JITQuorinInstance(classOfTable("MarginlPortfolios", table));
    std::vector<ConstantSP> row;
    // Reads the last row, so the table must have at least one row here.
    for (INDEX c = 0; c < table->columns(); ++c) row.push_back(table->getColumn(c)->get(table->size() - 1));
    fillInstance(portfoliosInstance, row);
    return portfoliosInstance;
}

ConstantSP MarginBacktestEngine::getOpenOrders(Heap*, const std::string& symbol, const std::vector<long long>& orders,
                                               const std::string& label, bool outputQueuePosition) {
    // Queue positions are not available in this engine; asking for them raises.
    if (outputQueuePosition) fail("Not support isIncludeUpdateOrderLastPosition in this mode.");
    // A compiled strategy reads each open order as an instance of the credit engine's class.
    if (config.jit)
        return getOpenOrdersByJIT(symbol, orders, label, static_cast<int>(openOrders.size()), openOrders,
                                  getOpenOrderClass(true), openOrderFields());
    return ownOpenOrders(symbol, orders, label);
}

std::vector<GeneralOrderInfo> MarginBacktestEngine::extractUserOrderInfo(const ConstantSP& msg, int algoType,
                                                                         const std::string& label) {
    // Any algorithm type other than 0 raises before the base engine reads the message.
    if (algoType != 0) fail("Algorithm order type only support 0 in margin backtest.");
    return BacktestEngine::extractUserOrderInfo(msg, algoType, label);
}

void MarginBacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    // The checks run in order and the first failing one raises. Direction 5, a repayment by
    // amount, is the only direction allowed a quantity below 1, since its amount travels in the
    // price.
    if (!isOrderType(order.orderType)) fail("Invalid order type " + std::to_string(order.orderType) + ".");
    if (order.direction < 1 || order.direction > 8) fail("Invalid order flag " + std::to_string(order.direction) + ".");
    if (order.orderType == 4 && isXSHGSymbol(order.symbol, false)) fail("xshg stock doesn't support order type 4.");
    if (order.orderQty < 1 && order.direction != 5)
        fail("Order qty must greater than zero in direction " + std::to_string(order.direction) + ".");
    if (order.orderQty > MAX_ORDER_QTY) fail("Order qty can't be greater than " + std::to_string(MAX_ORDER_QTY) + ".");
    if (order.price < 0) fail("Order price can't less than zero.");
}

// What trying the orders of a message changes, as it was before the first of them.
struct MarginBacktestEngine::OrderTrial {
    template <class P>
    struct Saved {
        // The pointer and a copy of its value are both kept, so putting back restores the very
        // object the map held, and every other holder of that pointer sees the restored state.
        std::shared_ptr<P> held;
        P before;
    };
    struct Symbol {
        // Empty: the symbol had no position of the kind.
        std::optional<Saved<CollateralPosition>> collateral;
        std::optional<Saved<MarginBuyPosition>> marginBuy;
        std::optional<Saved<SecuLendingPosition>> lending;
        // Whether creditTotals knew the symbol before the first order tried it.
        bool known = false;
    };
    // Engine figures as they were before the message's first order.
    double lendingFrozenFunds = 0, repaidAmount = 0;
    std::map<std::string, Symbol> symbols;
    bool stopped = false;  // the maintenance check would end the run at the order tried last
};

namespace {
template <class P>
void saveSide(const std::map<std::string, std::shared_ptr<P>>& side, const std::string& symbol,
              std::optional<MarginBacktestEngine::OrderTrial::Saved<P>>& out) {
    // A side without the symbol leaves the optional empty, and putBackSide takes that to mean
    // erase.
    auto it = side.find(symbol);
    if (it != side.end()) out.emplace(MarginBacktestEngine::OrderTrial::Saved<P>{it->second, *it->second});
}

template <class P>
void putBackSide(std::map<std::string, std::shared_ptr<P>>& side, const std::string& symbol,
                 const std::optional<MarginBacktestEngine::OrderTrial::Saved<P>>& saved) {
    // The symbol had no position of this kind before the trial, so any position the trial made
    // goes.
    if (!saved) {
        side.erase(symbol);
        return;
    }
    *saved->held = saved->before;
    // Re-inserts the original pointer in case the trial erased the entry or replaced it.
    side[symbol] = saved->held;
}
}  // namespace

void MarginBacktestEngine::checkOrderHandling(const GeneralOrderInfo& order, MessageCheck& check) const {
    // Whether an order's own checks reject it before a step that raises turns on the cash, guarantee and
    // debt every earlier order of the message may have moved: each order is tried on the account itself
    // as the intake takes it, without callbacks, rows or simulator, and all is put back once the message
    // is checked.
    const_cast<MarginBacktestEngine*>(this)->tryOrder(order, check);
}

void MarginBacktestEngine::tryOrder(const GeneralOrderInfo& given, MessageCheck& check) {
    // The core figures are kept on every call.
    keepCoreFigures(check);
    // The trial and its single undo are made by the first order of a message only; putBackTrial
    // then clears trial so that the next message starts afresh.
    if (!trial) {
        trial = std::make_shared<OrderTrial>();
        trial->lendingFrozenFunds = lendingFrozenFunds;
        trial->repaidAmount = repaidAmount;
        check.undo.push_back([this] { putBackTrial(); });
    }
    // Once the maintenance check would have ended the run, the message's later orders are not
    // tried.
    if (trial->stopped) return;
    const std::string& symbol = given.symbol;
    // Only the first order for a symbol saves its positions. A later order must not overwrite
    // them, because what is put back must be the state before the message.
    if (!trial->symbols.count(symbol)) {
        OrderTrial::Symbol& saved = trial->symbols[symbol];
        saveSide(collateralPositions, symbol, saved.collateral);
        saveSide(marginBuyPositions, symbol, saved.marginBuy);
        saveSide(secuLendingPositions, symbol, saved.lending);
        saved.known = creditTotals.knows(symbol);
    }
    // Works on a copy, because the reservations write frozen quantities and cash into the order.
    GeneralOrderInfo order = given;
    // Resets tryingOrders on every exit from this method, whether by return or by an exception
    // that passes through.
    struct Trying {
        bool& flag;
        ~Trying() { flag = false; }
    } trying{tryingOrders};
    tryingOrders = true;
    try {
        // The steps of the intake (BacktestEngine::fillOneAtOnce and sendToSimulator), in their order.
        if (config.matchingMode != 3 && !completesAtOnce(order)) {
            reserveOrder(order, 0.0, false);
            return;
        }
        const bool late = pricedAfterChecks(order);
        // An order priced after its checks is reserved at 0 and gets its price only once it has
        // been accepted.
        double price = late ? 0.0 : immediateFillPrice(order);
        // A non-empty reason means the order was refused, so nothing is booked for it.
        if (!reserveOrder(order, price, true).empty()) return;
        if (late) price = immediateFillPrice(order);
        // Booked as one whole fill (row status 1) of its full quantity.
        bookFill(order, 1, order.orderQty, price, true);
    } catch (const MaintenanceCallAhead&) {
        trial->stopped = true;
    }
}

void MarginBacktestEngine::putBackTrial() {
    // Moving the trial out leaves trial empty for the next message.
    std::shared_ptr<OrderTrial> t = std::move(trial);
    lendingFrozenFunds = t->lendingFrozenFunds;
    repaidAmount = t->repaidAmount;
    for (const auto& [symbol, saved] : t->symbols) {
        putBackSide(collateralPositions, symbol, saved.collateral);
        putBackSide(marginBuyPositions, symbol, saved.marginBuy);
        putBackSide(secuLendingPositions, symbol, saved.lending);
        // The running totals take the symbol's part afresh from what it holds again.
        if (saved.known)
            creditTotals.touch(symbol);
        else
            creditTotals.forget(symbol);
    }
}

long long MarginBacktestEngine::closableFor(const GeneralOrderInfo& order) const {
    // Looks up with find, so asking about closable shares makes no position; a missing side counts
    // 0.
    auto closable = [&](const auto& side, auto of) -> long long {
        auto it = side.find(order.symbol);
        return it == side.end() ? 0 : of(*it->second);
    };
    long long marginBuy = closable(marginBuyPositions, [](const MarginBuyPosition& p) { return p.getClosableTotalQty(); });
    // Direction 2 may close collateral and margin buys, and direction 6 margin buys only. Every
    // other direction, direction 7 included, counts security lending.
    switch (order.direction) {
        case 2:
            return marginBuy + closable(collateralPositions, [](const CollateralPosition& p) {
                       return p.longPosition - p.unfinishedCloseNum;
                   });
        case 6: return marginBuy;
        default:
            return closable(secuLendingPositions, [](const SecuLendingPosition& p) { return p.getClosableTotalQty(); });
    }
}

bool MarginBacktestEngine::completesAtOnce(const GeneralOrderInfo& order) const {
    return order.direction == 5 || order.direction == 7;
}

double MarginBacktestEngine::immediateFillPrice(const GeneralOrderInfo& order) const {
    // A repayment by amount trades no shares; securities repaid with held ones go at the last price.
    if (order.direction == 5) return order.price;
    if (order.direction == 7) return priceOf(order.symbol);
    return BacktestEngine::immediateFillPrice(order);
}

void MarginBacktestEngine::adjustImmediateFill(const GeneralOrderInfo& order, double& price, long long& qty) const {
    // Only a repayment by amount is changed. The fill reports the amount actually repaid, which
    // bookFill sets in repaidAmount, as its price, and it reports no shares.
    if (order.direction != 5) return;
    price = repaidAmount;
    qty = 0;
}

int MarginBacktestEngine::simulatorDirection(const GeneralOrderInfo& order) const {
    // Buys: collateral buy, margin buy, buy to repay securities; the others sell.
    int d = order.direction;
    // For example, direction 4 (a security-lending sale) goes to the simulator as 2.
    return d == 1 || d == 3 || d == 8 ? 1 : 2;
}

// ---- checks and reservations

std::string MarginBacktestEngine::reserveOrder(GeneralOrderInfo& order, double price, bool immediate) {
    // A refused order leaves nothing behind: the positions its checks made for a symbol not held
    // before go again (a symbol never quoted has no price to value them at).
    const std::string& symbol = order.symbol;
    // What existed before the checks. Anything the checks create beyond this is dropped if the
    // order is refused.
    bool collateral = collateralPositions.count(symbol), marginBuy = marginBuyPositions.count(symbol),
         lending = secuLendingPositions.count(symbol), known = creditTotals.knows(symbol);
    // A symbol with no position has no part in the running totals either (an accepted order that
    // holds nothing of it, a repayment by amount, leaves none).
    auto dropMade = [&](bool refused) {
        // Only positions that did not exist before are erased; positions that were already held
        // stay even when the order is refused.
        if (refused && !collateral) collateralPositions.erase(symbol);
        if (refused && !marginBuy) marginBuyPositions.erase(symbol);
        if (refused && !lending) secuLendingPositions.erase(symbol);
        // Runs whether or not the order was accepted: an accepted order that leaves no position of
        // the symbol also leaves it out of the totals.
        if (!known && !collateralPositions.count(symbol) && !marginBuyPositions.count(symbol) &&
            !secuLendingPositions.count(symbol))
            creditTotals.forget(symbol);
    };
    std::string reason;
    try {
        reason = reserveByDirection(order, price, immediate);
    } catch (...) {
        dropMade(true);
        throw;
    }
    dropMade(!reason.empty());
    return reason;
}

std::string MarginBacktestEngine::reserveByDirection(GeneralOrderInfo& order, double price, bool immediate) {
    // Whatever the order is, its symbol's positions may change.
    creditTotals.touch(order.symbol);
    // One maintenance ratio serves every tier lookup of this order. The policy's heap is used when
    // a policy is set.
    double ratio = checkMaintenanceRatio(policy ? policy->heap : heap);
    // Resting, what a buy sets aside and a credit order borrows is valued at its price; a sale of
    // holdings sets no money aside.
    if (!immediate && order.direction != 5 && order.direction != 7 && !sellsHeld(order.direction))
        price = order.orderType == 5 ? order.price : priceOf(order.symbol);
    switch (order.direction) {
        case 1: return reserveSecuBuy(order, price, ratio, immediate);
        case 2: return reserveSecuSell(order);
        case 3: return reserveMarginBuy(order, price, ratio);
        case 4: return reserveSecuLending(order, price, ratio);
        case 5: return reserveRepayAmount(order);
        case 6: return reserveSellRepay(order);
        case 7: return reserveRepaySecu(order);
        case 8: return reserveBuyRepaySecu(order);
        default:
            // fail raises, so no direction outside 1 to 8 reaches a return.
            fail("Invalid order direction " + std::to_string(order.direction) + ", the range should be from 1 to 8.");
    }
}

std::string MarginBacktestEngine::concentrationReason(const GeneralOrderInfo& order, double price, double ratio,
                                                      bool isLong) {
    // The check is run first with the order's quantity. Only when that fails is it run again with
    // quantity 0, to report the concentration before the order next to the one after it.
    auto check = isLong ? &MarginBacktestEngine::checkLongConcentration : &MarginBacktestEngine::checkShortConcentration;
    double after = 0, before = 0;
    if ((this->*check)(ratio, order.orderQty, price, order.symbol, after)) return "";
    (this->*check)(ratio, 0, price, order.symbol, before);
    return std::string(isLong ? "Long" : "Short") + " position concentration exceeds the limit. (before: " +
           cashText(before) + ", after: " + cashText(after) + ")";
}

std::string MarginBacktestEngine::creditLimitReason(const GeneralOrderInfo& order, double price, double ratio,
                                                    bool marginBuy) {
    // Includes commission. For example, 1000 shares at 10 with commission 0.0003 need 10003; at a
    // margin rate of 0.5, that is 5001.5 of guarantee.
    double needed = order.orderQty * price * (1 + config.commission);
    // Most orders pass both limits by far and the running totals tell; refusals and close calls are rescanned.
    if (refreshTotals() &&
        clearlyWithinCredit(tradingOrLendingMargin(order.symbol, tradeDate, marginBuy) * needed,
                            order.orderQty * price))
        return concentrationReason(order, price, ratio, marginBuy);
    double guarantee = marginGuarantee();
    // The full checks come in order: first the guarantee against margin rate times need, then the
    // debt against the line of credit, then concentration.
    if (moneyAbove(tradingOrLendingMargin(order.symbol, tradeDate, marginBuy) * needed, guarantee))
        return "Insufficient margin guarantee balance. (margin guarantee balance: " + cashText(guarantee) + ")";
    // The debt grows by the order's value without commission.
    double debt = totalDebtWithInterestAndFee() + order.orderQty * price;
    if (moneyAbove(debt, config.lineOfCredit))
        return "Exceeds the line of credit limit. (total debt including interest and fees: " + cashText(debt) + ")";
    return concentrationReason(order, price, ratio, marginBuy);
}

std::string MarginBacktestEngine::reserveSecuBuy(GeneralOrderInfo& order, double price, double ratio, bool immediate) {
    // For example, 100 shares at 10 with commission 0.001 freeze 1001.
    double frozen = order.orderQty * price * (1 + config.commission);
    if (!eligible(marginableDates, order.symbol)) return "The security is not marginable on the current date.";
    if (!moneyAtMost(frozen, cash())) return "Insufficient available cash. (Available cash: " + cashText(cash()) + ")";
    // Filled at once, a buy is valued at the symbol's last price: a symbol never quoted is refused here
    // rather than ending the run at the next valuation.
    if (immediate) priceOf(order.symbol);
    std::string reason = concentrationReason(order, price, ratio, true);
    if (reason.empty()) reason = ownPriceReason(order);
    if (!reason.empty()) return reason;
    // Only a resting buy freezes cash. An immediate buy pays in bookFill, where any shortfall goes
    // to insufficientCash.
    if (!immediate) {
        order.frozenCash = frozen;
        cash() -= frozen;
    }
    return "";
}

std::string MarginBacktestEngine::reserveSecuSell(GeneralOrderInfo& order) {
    // These may make empty positions for a symbol not held; reserveOrder drops them again if the
    // order is refused.
    CollateralPosition& collateral = collateralOf(order.symbol);
    MarginBuyPosition& marginBuy = marginBuyOf(order.symbol);
    long long closableCollateral = collateral.longPosition - collateral.unfinishedCloseNum;
    long long closableMarginBuy = marginBuy.getClosableTotalQty();
    long long q = order.orderQty;
    if (q > closableCollateral + closableMarginBuy)
        return holdingsReason(q, closableCollateral, closableMarginBuy);
    std::string reason = ownPriceReason(order);
    if (!reason.empty()) return reason;
    // Margin-bought tranches are sold first, collateral for the rest.
    order.marginBuyFrozenQty = closableMarginBuy > 0 ? std::min(q, closableMarginBuy) : 0;
    order.collateralFrozenQty = q - order.marginBuyFrozenQty;
    // Raising unfinishedCloseNum lowers what later orders can close until this order fills or is
    // released.
    marginBuy.unfinishedCloseNum += order.marginBuyFrozenQty;
    collateral.unfinishedCloseNum += order.collateralFrozenQty;
    return "";
}

std::string MarginBacktestEngine::reserveMarginBuy(GeneralOrderInfo& order, double price, double ratio) {
    if (!eligible(marginTradingDates, order.symbol))
        return "This security is not eligible for margin trading on the current date.";
    std::string reason = creditLimitReason(order, price, ratio, true);
    if (!reason.empty()) return reason;
    // The margin-bought shares are valued at the symbol's last price, resting or filled.
    priceOf(order.symbol);
    reason = ownPriceReason(order);
    if (!reason.empty()) return reason;
    // Reserved last, after every check has passed, so a refusal leaves the balance untouched.
    marginBuyOf(order.symbol).increaseUnfinishedBalance(order, price);
    order.creditOpenRemainQty = order.orderQty;
    return "";
}

std::string MarginBacktestEngine::reserveSecuLending(GeneralOrderInfo& order, double price, double ratio) {
    if (!eligible(secuLendingDates, order.symbol))
        return "This security is not eligible for security lending on the current date.";
    double last = priceOf(order.symbol);
    // The price may be at most 1e-5 below the last price. This check and the limit-type check come
    // before the credit checks.
    if (!(price > last || std::fabs(price - last) < 1e-5))
        return "Security lending price must be greater than or equal to the latest price. (order price: " +
               cashText(price) + ", lastest price: " + cashText(last) + ")";
    if (order.orderType != 5)
        return "Security lending order must be a limit order(type 5). (order type: " +
               std::to_string(order.orderType) + ")";
    std::string reason = creditLimitReason(order, price, ratio, false);
    if (!reason.empty()) return reason;
    secuLendingOf(order.symbol).increaseUnfinishedBalance(order, price);
    order.creditOpenRemainQty = order.orderQty;
    return "";
}

std::string MarginBacktestEngine::reserveRepayAmount(GeneralOrderInfo& order) {
    double amount = order.price;
    // The amount must fall short of cash by at least 1e-5. For example, with cash 1000, an amount
    // of 1000 or of 999.999995 is refused.
    if (amount > cash() || std::fabs(amount - cash()) < 1e-5)
        return "Insufficient available cash to reapy. (Available cash: " + cashText(cash()) +
               ", repay amount: " + cashText(amount) + ")";
    // The order type is set to 0 once the repayment is accepted.
    order.orderType = 0;
    return "";
}

std::string MarginBacktestEngine::reserveSellRepay(GeneralOrderInfo& order) {
    MarginBuyPosition& marginBuy = marginBuyOf(order.symbol);
    long long closable = marginBuy.getClosableTotalQty();
    if (order.orderQty > closable)
        return "Insufficient margin buy positions to close. (Order quantity: " + std::to_string(order.orderQty) +
               ", closable margin buy position: " + std::to_string(closable) + ")";
    std::string reason = ownPriceReason(order);
    if (!reason.empty()) return reason;
    order.marginBuyFrozenQty = order.orderQty;
    marginBuy.unfinishedCloseNum += order.orderQty;
    return "";
}

std::string MarginBacktestEngine::reserveRepaySecu(GeneralOrderInfo& order) {
    // Only checks, and reserves nothing: direction 7 completes at once and is booked by
    // repaySecuAtOnce.
    CollateralPosition& collateral = collateralOf(order.symbol);
    long long closableCollateral = collateral.longPosition - collateral.unfinishedCloseNum;
    long long closableShort = secuLendingOf(order.symbol).getClosableTotalQty();
    long long q = order.orderQty;
    // With repayWithoutMarginBuy set, only collateral may supply the shares.
    if (config.repayWithoutMarginBuy) {
        if (q > closableCollateral)
            return "Insufficient collateral positions to close. (Order quantity: " + std::to_string(q) +
                   ", closable collateral position: " + std::to_string(closableCollateral) + ")";
        if (q > closableShort) return lendingReason(q, closableShort);
        return "";
    }
    long long closableMarginBuy = marginBuyOf(order.symbol).getClosableTotalQty();
    if (q > closableCollateral + closableMarginBuy)
        return holdingsReason(q, closableCollateral, closableMarginBuy);
    if (q > closableShort) return lendingReason(q, closableShort);
    return "";
}

std::string MarginBacktestEngine::reserveBuyRepaySecu(GeneralOrderInfo& order) {
    SecuLendingPosition& lending = secuLendingOf(order.symbol);
    long long closable = lending.getClosableTotalQty();
    if (order.orderQty > closable) return lendingReason(order.orderQty, closable);
    std::string reason = ownPriceReason(order);
    if (!reason.empty()) return reason;
    order.secuLendingFrozenQty = order.orderQty;
    // Reserving keeps the reserved shares from being closed again by another order.
    lending.unfinishedCloseNum += order.orderQty;
    return "";
}

std::string MarginBacktestEngine::ownPriceReason(const GeneralOrderInfo& order) const {
    std::string reason;
    // Only a limit order in matching mode 3 has its own price checked; for every other order no
    // reason is given.
    if (config.matchingMode == 3 && order.orderType == 5) checkRejectNonPositivePrice(order.price, reason);
    return reason;
}

// ---- fills

double MarginBacktestEngine::sellHoldings(GeneralOrderInfo& order, long long q, double p) {
    double rate = config.commission + config.tax;
    // Margin-bought shares fill first, up to what was frozen for them. For example, with 300
    // margin and 200 collateral frozen, a fill of 400 takes 300 of the margin buy and 100 of the
    // collateral.
    long long marginPart = std::min(order.marginBuyFrozenQty, q);
    long long collateralPart = q - marginPart;
    if (marginPart > 0) {
        order.marginBuyFrozenQty -= marginPart;
        MarginBuyPosition& marginBuy = marginBuyOf(order.symbol);
        marginBuy.unfinishedCloseNum -= marginPart;
        marginBuy.addCloseOrder(p, marginPart, rate, cash(), lendingFrozenFunds);
    }
    if (collateralPart > 0) {
        order.collateralFrozenQty -= collateralPart;
        CollateralPosition& collateral = collateralOf(order.symbol);
        collateral.unfinishedCloseNum -= collateralPart;
        collateral.updatePosition(2, collateralPart, p);
        // Collateral proceeds go to cash net of commission and tax.
        cash() += collateralPart * p * (1 - rate);
    }
    // The fee is charged on the whole fill, both parts alike.
    return q * p * rate;
}

void MarginBacktestEngine::repaySecuAtOnce(GeneralOrderInfo& order, double p) {
    double rate = config.commission + config.tax;
    long long q = order.orderQty;
    long long fromCollateral = q;
    if (!config.repayWithoutMarginBuy) {
        // Margin-bought shares are used first. For example, repaying 500 with 200 margin shares
        // closable takes 200 from the margin buy and 300 from collateral.
        long long m = std::min(q, marginBuyOf(order.symbol).getClosableTotalQty());
        if (m >= 1) marginBuyOf(order.symbol).addCloseOrder(p, m, rate, cash(), lendingFrozenFunds);
        // The max keeps a negative closable count from adding to the collateral part.
        fromCollateral = q - std::max(m, 0LL);
    }
    if (fromCollateral > 0) {
        collateralOf(order.symbol).updatePosition(7, fromCollateral, p);
        cash() += fromCollateral * p * (1 - rate);
    }
    // The security lending is closed with the whole quantity, whichever holdings supplied it.
    secuLendingOf(order.symbol).addCloseOrder(p, q, rate, cash(), lendingFrozenFunds);
}

double MarginBacktestEngine::bookFill(GeneralOrderInfo& order, int rowStatus, long long q, double p, bool immediate) {
    const double c = config.commission, t = config.tax;
    // Row statuses 0 and 1 are fills; any other status cancels or rejects the rest and answers no
    // fee.
    bool fill = rowStatus == 0 || rowStatus == 1;
    double fee = 0;
    if (!fill) {
        // The remainder is cancelled or rejected: give back what it held.
        switch (order.direction) {
            case 1: releaseAtDayEnd(order); break;
            case 2:
                collateralOf(order.symbol).unfinishedCloseNum -= order.collateralFrozenQty;
                marginBuyOf(order.symbol).unfinishedCloseNum -= order.marginBuyFrozenQty;
                order.collateralFrozenQty = order.marginBuyFrozenQty = 0;
                break;
            case 3:
                marginBuyOf(order.symbol).failOrder(order.unfinishedBalance, order.creditOpenRemainQty);
                order.creditOpenRemainQty = 0;
                break;
            case 4:
                secuLendingOf(order.symbol).failOrder(order.unfinishedBalance, order.creditOpenRemainQty);
                order.creditOpenRemainQty = 0;
                break;
            case 6:
                marginBuyOf(order.symbol).unfinishedCloseNum -= order.marginBuyFrozenQty;
                order.marginBuyFrozenQty = 0;
                break;
            case 8:
                secuLendingOf(order.symbol).unfinishedCloseNum -= order.secuLendingFrozenQty;
                order.secuLendingFrozenQty = 0;
                break;
            default: break;
        }
        return 0;
    }
    switch (order.direction) {
        case 1: {
            double v = q * p;
            // An immediate buy, or a row of status 1, settles the buy. All frozen cash comes back
            // and the actual cost is paid. For example, 1001 frozen for 100 at 10, filled at 9.9
            // with commission 0.001, costs 990.99 and returns 10.01 to cash.
            if (immediate || rowStatus == 1) {
                cash() += order.frozenCash;
                order.frozenCash = 0;
                cash() -= (1 + c) * v;
                if (cash() < 0) {
                    collateralOf(order.symbol).insufficientCash -= cash();
                    cash() = 0;
                }
            } else {
                // A partial fill only takes its cost out of the frozen cash, which keeps the rest
                // for the remaining shares.
                order.frozenCash -= (1 + c) * v;
            }
            collateralOf(order.symbol).updatePosition(1, q, p);
            fee = v * c;
            break;
        }
        case 2: fee = sellHoldings(order, q, p); break;
        case 3:
        case 4: {
            if (order.direction == 3)
                marginBuyOf(order.symbol).addTradeOrder(order.unfinishedBalance, q, p, q, c);
            else
                secuLendingOf(order.symbol).addTradeOrder(order.unfinishedBalance, q, p, q, c);
            order.creditOpenRemainQty -= q;
            fee = q * p * c;
            // The opening commission of a credit buy or a lending sale is paid from cash.
            cash() -= fee;
            break;
        }
        case 5: {
            // Nothing margin-bought, nothing to repay: no empty position is made for it.
            if (!marginBuyPositions.count(order.symbol)) {
                repaidAmount = 0;
                break;
            }
            MarginBuyPosition& marginBuy = marginBuyOf(order.symbol);
            double debt = marginBuy.buyValue;
            marginBuy.repayAmount(cash(), order.price);
            // The repaid amount is the smaller of the amount and the debt before repayment. For
            // example, a debt of 800 and an amount of 1000 give 800.
            repaidAmount = std::min(order.price, debt);
            break;
        }
        case 6:
            fee = bookCreditClose(marginBuyOf(order.symbol), order.marginBuyFrozenQty, p, q, c + t, cash(),
                                  lendingFrozenFunds);
            break;
        case 7:
            repaySecuAtOnce(order, p);
            // The shares are sold and bought back: both sides pay the sale's fee.
            fee = 2 * q * p * (c + t);
            break;
        case 8:
            fee = bookCreditClose(secuLendingOf(order.symbol), order.secuLendingFrozenQty, p, q, c + t, cash(),
                                  lendingFrozenFunds);
            break;
        default: break;
    }
    // Only fills reach the summary.
    summary.totalFee += fee;
    return fee;
}

// ---- concentration

double MarginBacktestEngine::longConcentrationBase() {
    // The base adds the long market value, the cash, the balances of lending sales, and the
    // unfilled shares of open buys (directions 1 and 3).
    double v = totalCollateralMarginBuyMarketValue() + cashHelper(true);
    for (auto& [s, lending] : secuLendingPositions) {
        long long q = 0;
        double balance = 0;
        lending->getTotalSellQtyAndBalance(q, balance);
        v += balance;
    }
    // Open buys at their symbol's last price, or at their own price before any.
    for (auto& [id, o] : openOrders) {
        if (o.direction != 1 && o.direction != 3) continue;
        auto it = lastPrices.find(o.symbol);
        v += (o.orderQty - o.tradeQty) * (it == lastPrices.end() ? o.price : it->second);
    }
    return v;
}

// The symbol's long value, plus this order, plus the symbol's open buys at its last price, over
// the base plus this order. For example, 30000 held, an order of 10000 and a base of 100000 give
// 40000 / 110000, about 0.364. A zero denominator answers 10000.
double MarginBacktestEngine::longConcentration(long long qty, double price, const std::string& symbol, double base) {
    double a = qty * price;
    double p = priceOf(symbol);
    double numerator = collateralMarginBuyMarketValue(symbol) + a;
    for (auto& [id, o] : openOrders)
        if (o.symbol == symbol && (o.direction == 1 || o.direction == 3)) numerator += (o.orderQty - o.tradeQty) * p;
    double denominator = base + a;
    return denominator == 0 ? 10000 : numerator / denominator;
}

double MarginBacktestEngine::longConcentration(long long qty, double price, const std::string& symbol) {
    priceOf(symbol);  // a symbol without a price is refused before anything is summed
    return longConcentration(qty, price, symbol, longConcentrationBase());
}

double MarginBacktestEngine::shortConcentrationBase() const {
    // All credit debt, with interest and fees.
    return totalMarginBuyDebt() + totalSecuLendingDebt() + totalMarginBuyInterest() + totalSecuLendingFee();
}

double MarginBacktestEngine::shortConcentration(const std::string& symbol, long long qty, double price,
                                                const std::function<double()>& base) {
    double a = qty * price;
    double p = priceOf(symbol);
    // Lending debt at the last price, plus this order, less the symbol's long value and open buys.
    // A result at or below zero answers 0 without the base being computed. For example, a debt of
    // 5000, an order of 2000 and longs of 3000 give 4000 over 2000 plus the base.
    double numerator = secuLendingOf(symbol).computeDebt(p) + a - collateralMarginBuyMarketValue(symbol);
    for (auto& [id, o] : openOrders)
        if (o.symbol == symbol && (o.direction == 1 || o.direction == 3)) numerator -= (o.orderQty - o.tradeQty) * p;
    if (numerator <= 0) return 0;
    return numerator / (a + base());
}

double MarginBacktestEngine::shortConcentration(const std::string& symbol, long long qty, double price) {
    return shortConcentration(symbol, qty, price, [this] { return shortConcentrationBase(); });
}

bool MarginBacktestEngine::checkLongConcentration(double ratio, long long qty, double price,
                                                  const std::string& symbol, double& out) {
    // When the check is off, it passes and out keeps its value, so concentrationReason reports 0
    // for both before and after.
    if (!config.hasLongConcentration) return true;
    out = longConcentration(qty, price, symbol);
    return notAbove(out, tierLimit(config.longConcentration, ratio));
}

bool MarginBacktestEngine::checkShortConcentration(double ratio, long long qty, double price,
                                                   const std::string& symbol, double& out) {
    // ETF symbols are never checked for short concentration.
    if (!config.hasShortConcentration || isETFSymbol(symbol)) return true;
    out = shortConcentration(symbol, qty, price);
    return notAbove(out, tierLimit(config.shortConcentration, ratio));
}

}  // namespace qrn::BacktestPlugin
