// Margin engine: what the account is worth and owes (cash, debts, market
// values, equity, margin guarantee, maintenance ratio), its portfolio rows,
// daily positions, position tables and the return summary.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>

#include "BacktestJit.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Exceptions.h"
#include "Margin/MarginBacktestEngine.h"
#include "PluginBasics.h"
#include "PriceUnits.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {

// ---- account figures

double MarginBacktestEngine::cashHelper(bool withFrozenFunds) const {
    // Subtracts the shortfall each collateral, margin-purchase and lending position carries, so
    // the result is cash net of what positions still owe. The true form adds lendingFrozenFunds
    // and is used by marginGuarantee and maintenanceRatio. totalEquity passes false because
    // frozenFunds, which it adds separately, already includes lendingFrozenFunds and would
    // otherwise count it twice.
    double c = cash();
    for (auto& [s, p] : collateralPositions) c -= p->insufficientCash;
    for (auto& [s, p] : marginBuyPositions) c -= p->insufficientCash;
    for (auto& [s, p] : secuLendingPositions) c -= p->insufficientCash;
    return withFrozenFunds ? c + lendingFrozenFunds : c;
}

// Principal only: buy value plus unfinished balance per symbol. Interest is kept apart and is
// added back by totalDebtWithInterestAndFee.
double MarginBacktestEngine::totalMarginBuyDebt() const {
    double v = 0;
    for (auto& [s, p] : marginBuyPositions) v += p->buyValue + p->unfinishedBalance;
    return v;
}

double MarginBacktestEngine::totalSecuLendingDebt() const {
    double v = 0;
    // Unlike margin debt, the lending debt moves with the price, because computeDebt values the
    // borrowed securities at the symbol's current price.
    for (auto& [s, p] : secuLendingPositions) v += p->computeDebt(priceOf(s));
    return v;
}

double MarginBacktestEngine::totalMarginBuyInterest() const {
    double v = 0;
    for (auto& [s, p] : marginBuyPositions) v += p->interest;
    return v;
}

double MarginBacktestEngine::totalSecuLendingFee() const {
    double v = 0;
    for (auto& [s, p] : secuLendingPositions) v += p->fee;
    return v;
}

double MarginBacktestEngine::totalDebtWithInterestAndFee() const {
    // Sums the same terms that symbolFigures puts under CREDIT_DEBT for each symbol, so the
    // running total and this rescan describe the same quantity.
    return totalMarginBuyDebt() + totalMarginBuyInterest() + totalSecuLendingDebt() + totalSecuLendingFee();
}

double MarginBacktestEngine::collateralMarketValue() const {
    double v = 0;
    // Frozen quantity still belongs to the account, so it is valued together with the free long
    // position.
    for (auto& [s, p] : collateralPositions) v += priceOf(s) * (p->longPosition + p->frozenQty);
    return v;
}

// Reaches the positions through collateralOf and marginBuyOf rather than find, which is why,
// unlike the account totals, it is not const.
double MarginBacktestEngine::collateralMarginBuyMarketValue(const std::string& symbol) {
    double p = priceOf(symbol);
    CollateralPosition& collateral = collateralOf(symbol);
    return p * (collateral.longPosition + collateral.frozenQty) + marginBuyOf(symbol).computeMarketValue(p);
}

double MarginBacktestEngine::totalCollateralMarginBuyMarketValue() const {
    double v = collateralMarketValue();
    for (auto& [s, p] : marginBuyPositions) v += p->computeMarketValue(priceOf(s));
    return v;
}

// Collateral counts at full value. A margin purchase adds only its market value net of its trade
// value, and a short sale adds its trade value net of its market value, so borrowed money and
// borrowed shares enter as gain or loss only.
double MarginBacktestEngine::marketValue() const {
    double v = collateralMarketValue();
    for (auto& [s, p] : marginBuyPositions) v += p->computeMarketValueDeductTradeValue(priceOf(s));
    for (auto& [s, p] : secuLendingPositions) v += p->computeTradeValueDeductMarketValue(priceOf(s));
    return v;
}

// Worked example: market value 500, cash 1000 with no shortfalls, frozen funds 20, cash frozen for
// orders 30, interest 5 and no fee give 500 + 1000 + 20 + 30 − 5 = 1545.
double MarginBacktestEngine::totalEquity() const {
    // The funds kept apart from cash (gains of covered short sales, dividends not yet paid) are the
    // account's money too.
    return marketValue() + cashHelper(false) + frozenFunds() + frozenCashOfOrders() - totalMarginBuyInterest() -
           totalSecuLendingFee();
}

// Starts from lendingFrozenFunds and adds the dividend cash held on collateral and margin-purchase
// positions; lending positions carry none here.
double MarginBacktestEngine::frozenFunds() const {
    double v = lendingFrozenFunds;
    for (auto& [s, p] : collateralPositions) v += p->dividendCash;
    for (auto& [s, p] : marginBuyPositions) v += p->dividendCash;
    return v;
}

// Available cash, frozen funds included, plus each position's margin contribution at its current
// price; each position type decides its own contribution through computeMargin.
double MarginBacktestEngine::marginGuarantee() const {
    double v = cashHelper(true);
    for (auto& [s, p] : collateralPositions) v += p->computeMargin(priceOf(s));
    for (auto& [s, p] : marginBuyPositions) v += p->computeMargin(priceOf(s));
    for (auto& [s, p] : secuLendingPositions) v += p->computeMargin(priceOf(s));
    return v;
}

// Returns 1000 when no margin-purchase or lending position exists. Example: cash 1000 plus
// collateral 500 gives assets of 1500; a margin purchase of 100 shares at 10 raises assets to
// 2500; with a balance of 800, interest 2 and nothing unfinished, debts are 802, so the ratio is
// about 3.117.
double MarginBacktestEngine::maintenanceRatio() const {
    if (marginBuyPositions.empty() && secuLendingPositions.empty()) return 1000;
    double assets = cashHelper(true) + collateralMarketValue();
    double debts = 0;
    for (auto& [s, p] : marginBuyPositions) {
        long long qty = 0;
        double balance = 0;
        p->getTotalBuyQtyAndBalance(qty, balance);
        assets += priceOf(s) * qty;
        // The cost of the tranches still held, not the debt left after repayments.
        debts += p->interest + p->unfinishedBalance + balance;
    }
    for (auto& [s, p] : secuLendingPositions) {
        long long qty = 0;
        double balance = 0;
        p->getTotalSellQtyAndBalance(qty, balance);
        assets += balance;
        debts += p->fee + p->unfinishedBalance + priceOf(s) * qty;
    }
    // Debts below 1e-5 are treated as none, returning the same 1000, rather than dividing by
    // almost nothing.
    if (std::fabs(debts) < 1e-5) return 1000;
    return assets / debts;
}

// ---- running totals

namespace {
// Relative rounding a running total may carry against its rescan, with a wide margin: a few
// thousand updates between resyncs and the rescan's own sum each round by about 1e-16.
constexpr double ROUNDING = 1e-9;
// The points where the checks' decisions turn on the ratio: the margin call line and the tiers
// of the concentration limits, each compared with a tolerance of 1e-5.
constexpr double RATIO_TOLERANCE = 1e-5;
}  // namespace

// Cash and lendingFrozenFunds are account-wide, so they are left out here and runningWithCash adds
// them. CREDIT_OWED mirrors cashHelper's deductions, the two ratio figures mirror
// maintenanceRatio's loops, CREDIT_MARGIN mirrors marginGuarantee, and CREDIT_DEBT mirrors
// totalDebtWithInterestAndFee.
CreditFigures MarginBacktestEngine::symbolFigures(const std::string& s) const {
    // The terms the rescans sum, for one symbol.
    CreditFigures f{};
    if (auto it = collateralPositions.find(s); it != collateralPositions.end()) {
        const CollateralPosition& c = *it->second;
        double p = priceOf(s);
        f[CREDIT_OWED] += c.insufficientCash;
        f[CREDIT_RATIO_ASSETS] += p * (c.longPosition + c.frozenQty);
        f[CREDIT_MARGIN] += c.computeMargin(p);
    }
    if (auto it = marginBuyPositions.find(s); it != marginBuyPositions.end()) {
        const MarginBuyPosition& m = *it->second;
        double p = priceOf(s);
        long long qty = 0;
        double balance = 0;
        m.getTotalBuyQtyAndBalance(qty, balance);
        f[CREDIT_OWED] += m.insufficientCash;
        f[CREDIT_RATIO_ASSETS] += p * qty;
        f[CREDIT_RATIO_DEBTS] += m.interest + m.unfinishedBalance + balance;
        f[CREDIT_MARGIN] += m.computeMargin(p);
        f[CREDIT_DEBT] += m.buyValue + m.unfinishedBalance + m.interest;
    }
    if (auto it = secuLendingPositions.find(s); it != secuLendingPositions.end()) {
        const SecuLendingPosition& l = *it->second;
        double p = priceOf(s);
        long long qty = 0;
        double balance = 0;
        l.getTotalSellQtyAndBalance(qty, balance);
        f[CREDIT_OWED] += l.insufficientCash;
        f[CREDIT_RATIO_ASSETS] += balance;
        f[CREDIT_RATIO_DEBTS] += l.fee + l.unfinishedBalance + p * qty;
        f[CREDIT_MARGIN] += l.computeMargin(p);
        f[CREDIT_DEBT] += l.computeDebt(p) + l.fee;
    }
    return f;
}

// Hands symbolFigures to creditTotals as the per-symbol source. Any exception becomes false, and
// every caller then falls back to the full rescans; runningFigures alone calls refresh unguarded.
bool MarginBacktestEngine::refreshTotals() {
    try {
        creditTotals.refresh([this](const std::string& s) { return symbolFigures(s); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The bound is ROUNDING times the magnitudes that went into the sum. Example: cash 1e6, no frozen
// funds, an owed scale of 0 and a margin scale of 2e6 give an error of 1e-9 × 3e6 = 3e-3.
MarginBacktestEngine::Running MarginBacktestEngine::runningWithCash(CreditFigure f) const {
    const CreditFigures& t = creditTotals.sums();
    double c = cash(), frozen = lendingFrozenFunds;
    double value = c - t[CREDIT_OWED] + frozen + t[f];
    double scale = std::fabs(c) + std::fabs(frozen) + creditTotals.scale(CREDIT_OWED) + creditTotals.scale(f);
    return {value, ROUNDING * scale};
}

// The no-debt case returns an error of 0, because 1000 is then exact; near-zero debts return an
// infinite error so that callers fall back to the rescan.
MarginBacktestEngine::Running MarginBacktestEngine::runningMaintenanceRatio() const {
    if (marginBuyPositions.empty() && secuLendingPositions.empty()) return {1000, 0};
    Running assets = runningWithCash(CREDIT_RATIO_ASSETS);
    double debts = creditTotals.sums()[CREDIT_RATIO_DEBTS];
    double debtsError = ROUNDING * creditTotals.scale(CREDIT_RATIO_DEBTS);
    // Near the no-debt threshold the rescan decides; so does an error as large as the debts.
    if (!(std::fabs(debts) > RATIO_TOLERANCE + debtsError)) return {1000, INFINITY};
    double ratio = assets.value / debts;
    // Propagates the quotient error. The assets error plus the ratio times the debts error is
    // divided by the smallest debts could be, and 1e-15 relative is added for the division itself.
    // Example: assets 2500 ± 1e-5 and debts 802 ± 1e-6 give about (1e-5 + 3.1e-6) / 802 ≈ 1.6e-8.
    double error = (assets.error + std::fabs(ratio) * debtsError) / (std::fabs(debts) - debtsError) +
                   std::fabs(ratio) * 1e-15;
    return {ratio, error};
}

// Gives the running ratio only when rounding cannot change a decision; otherwise it gives the full
// rescan. Example: with a margin line of 1.3, a running 1.300000005 ± 1e-8 lies within tolerance
// of the line, so maintenanceRatio is recomputed.
double MarginBacktestEngine::orderMaintenanceRatio() {
    if (marginBuyPositions.empty() && secuLendingPositions.empty()) return 1000;
    if (!refreshTotals()) return maintenanceRatio();
    Running r = runningMaintenanceRatio();
    // Catches the infinite error returned for near-zero debts, as well as any NaN.
    if (!std::isfinite(r.value) || !std::isfinite(r.error)) return maintenanceRatio();
    for (double point : {config.maintenanceMarginLine, 1.8, 2.4})
        if (!(std::fabs(r.value - point) > RATIO_TOLERANCE + r.error + 1e-12)) return maintenanceRatio();
    return r.value;
}

// False does not mean the order exceeds the account's credit. It is also the answer when the
// refresh fails or when either figure lies within its rounding error of the limit. Example: a
// guarantee of 5000 ± 0.01 and a needed margin of 4999.995 give false.
bool MarginBacktestEngine::clearlyWithinCredit(double neededMargin, double orderAmount) {
    if (!refreshTotals()) return false;
    Running guarantee = runningWithCash(CREDIT_MARGIN);
    if (!(neededMargin < guarantee.value - guarantee.error)) return false;
    double debt = creditTotals.sums()[CREDIT_DEBT] + orderAmount;
    double error = ROUNDING * (creditTotals.scale(CREDIT_DEBT) + std::fabs(orderAmount));
    // Strict comparison: debt landing exactly on the line of credit is not clearly within it.
    return debt + error < config.lineOfCredit;
}

// Refreshes without catching, so an exception from a per-symbol figure reaches the caller. Only
// the values are kept and the error bounds are dropped; near-zero debts therefore report 1000.
MarginBacktestEngine::AccountFigures MarginBacktestEngine::runningFigures() {
    creditTotals.refresh([this](const std::string& s) { return symbolFigures(s); });
    const CreditFigures& t = creditTotals.sums();
    AccountFigures f;
    f.availableCash = cash() - t[CREDIT_OWED] + lendingFrozenFunds;
    f.maintenanceRatio = runningMaintenanceRatio().value;
    f.marginGuarantee = runningWithCash(CREDIT_MARGIN).value;
    f.debtWithInterestAndFee = t[CREDIT_DEBT];
    return f;
}

// The same four fields as runningFigures, each taken from a full scan of the positions, so the two
// can be compared field by field.
MarginBacktestEngine::AccountFigures MarginBacktestEngine::rescannedFigures() const {
    AccountFigures f;
    f.availableCash = cashHelper(true);
    f.maintenanceRatio = maintenanceRatio();
    f.marginGuarantee = marginGuarantee();
    f.debtWithInterestAndFee = totalDebtWithInterestAndFee();
    return f;
}

// ---- portfolio rows

std::vector<ConstantSP> MarginBacktestEngine::portfolioRow(double equity, double reference) const {
    // Net value is equity over the capital base. Example: initial cash 1e6, no adjustment and
    // equity 1.05e6 give 1.05 and a return of 0.05; against a reference of 1.02e6 the day's return
    // is about 0.0294 and the change is 30000.
    double capitalBase = config.initialCash + cashAdjustment;
    // Excludes frozen funds; these appear on their own as the row's last common column.
    double available = cashHelper(false);
    double lastDayMarginDebt = 0, lastDayLendingDebt = 0, sellValue = 0;
    for (auto& [s, p] : marginBuyPositions) lastDayMarginDebt += p->lastDayBalance;
    for (auto& [s, p] : secuLendingPositions) {
        lastDayLendingDebt += p->lastDayBalance;
        long long qty = 0;
        double balance = 0;
        p->getTotalSellQtyAndBalance(qty, balance);
        sellValue += balance;
    }
    // The remaining-credit column subtracts only these two principal debts, without interest or
    // fee.
    double marginDebt = totalMarginBuyDebt(), lendingDebt = totalSecuLendingDebt();
    double netValue = equity / capitalBase;
    std::vector<ConstantSP> row{new Date(tradeDate),
                                new Double(config.lineOfCredit),
                                new Double(available),
                                new Double(lastDayMarginDebt),
                                new Double(lastDayLendingDebt),
                                new Double(collateralMarketValue()),
                                new Double(marginDebt),
                                new Double(sellValue),
                                new Double(config.lineOfCredit - marginDebt - lendingDebt),
                                new Double(lendingDebt),
                                new Double(totalMarginBuyInterest()),
                                new Double(totalSecuLendingFee()),
                                new Double(maintenanceRatio()),
                                new Double(marginGuarantee()),
                                new Double(marketValue()),
                                new Double(equity),
                                new Double(netValue),
                                new Double(netValue - 1.0),
                                new Double(equity / reference - 1.0),
                                new Double(equity - reference),
                                new Double(frozenFunds())};
    if (config.hasBottomPosition) {
        // Valued, not advanced: the day end advances the tranches before its row.
        double bottom = const_cast<MarginBacktestEngine*>(this)->bottomEquity(false);
        // A bottom equity of exactly 0 reports 0 instead of a ratio.
        row.push_back(new Double(bottom == 0 ? 0.0 : bottom / initialBottomEquity));
    }
    return row;
}

// Computes the summary, then lays it out with the bottom-position schema only when the config has
// a bottom position, matching portfolioRow's extra column.
ConstantSP MarginBacktestEngine::getReturnSummary(Heap* h) {
    ReturnSummary s;
    calcReturnSummary(h, s, true);
    return returnSummaryTable(s, config.hasBottomPosition ? marginBottomReturnSummarySchema : marginReturnSummarySchema);
}

// ---- daily positions

std::vector<std::string> MarginBacktestEngine::positionSymbols() const {
    // The three maps are sorted alike: merged in one pass, each symbol once, in order.
    std::vector<std::string> all;
    // Each pass picks the smallest current key among the three iterators, then advances every
    // iterator sitting on that key. Example: collateral {A, C}, margin {B, C}, lending {} yield A,
    // B, C, with C appearing once.
    auto c = collateralPositions.begin();
    auto m = marginBuyPositions.begin();
    auto l = secuLendingPositions.begin();
    for (;;) {
        const std::string* next = nullptr;
        if (c != collateralPositions.end()) next = &c->first;
        if (m != marginBuyPositions.end() && (next == nullptr || m->first < *next)) next = &m->first;
        if (l != secuLendingPositions.end() && (next == nullptr || l->first < *next)) next = &l->first;
        if (next == nullptr) return all;
        all.push_back(*next);
        if (c != collateralPositions.end() && c->first == all.back()) ++c;
        if (m != marginBuyPositions.end() && m->first == all.back()) ++m;
        if (l != secuLendingPositions.end() && l->first == all.back()) ++l;
    }
}

// A symbol counts as held when any of its three positions has a nonzero quantity; frozen
// collateral shares count as well.
std::unordered_set<std::string> MarginBacktestEngine::heldSymbols() const {
    std::unordered_set<std::string> held;
    for (auto& [s, p] : collateralPositions)
        if (p->longPosition + p->frozenQty != 0) held.insert(s);
    for (auto& [s, p] : marginBuyPositions) {
        long long qty = 0;
        double balance = 0;
        p->getTotalBuyQtyAndBalance(qty, balance);
        if (qty != 0) held.insert(s);
    }
    for (auto& [s, p] : secuLendingPositions) {
        long long qty = 0;
        double balance = 0;
        p->getTotalSellQtyAndBalance(qty, balance);
        if (qty != 0) held.insert(s);
    }
    return held;
}

namespace {
// Daily-position rows gathered as plain values by column and made into vectors once.
class PlainColumns {
public:
    // Keeps one long store and one double store for every column index, though only the store
    // matching the column's type is ever filled. The row count comes from texts, so each row needs
    // one text call and one add per numeric column. The types reference must outlive the object.
    explicit PlainColumns(const ColTypes& types) : types(types), longs(types.size()), doubles(types.size()) {}
    void text(const std::string& v) { texts.push_back(v); }
    void add(size_t column, long long v) { longs[column].push_back(v); }
    void add(size_t column, double v) { doubles[column].push_back(v); }
    // The date column repeats one day.
    std::vector<ConstantSP> vectors(int date) const {
        int n = static_cast<int>(texts.size());
        std::vector<ConstantSP> out;
        for (size_t c = 0; c < types.size(); ++c) {
            VectorSP v = Util::createVector(types[c], 0, n);
            if (n > 0) {
                switch (types[c]) {
                    // Every string column receives the same texts, in row order.
                    case DT_STRING: v->appendString(texts.data(), n); break;
                    case DT_DATE: {
                        std::vector<int> days(n, date);
                        v->appendInt(days.data(), n);
                        break;
                    }
                    case DT_LONG: v->appendLong(longs[c].data(), n); break;
                    // Any type other than string, date and long is read from the double store.
                    default: v->appendDouble(doubles[c].data(), n); break;
                }
            }
            out.push_back(v);
        }
        return out;
    }

private:
    const ColTypes& types;
    std::vector<std::string> texts;
    std::vector<std::vector<long long>> longs;
    std::vector<std::vector<double>> doubles;
};
}  // namespace

// Returns true when any symbol held or traded something today, even if no row was written for it.
// The long concentration base is computed on the first held symbol only, and the short base is
// passed as a function so that it is computed at most once and only if needed.
bool MarginBacktestEngine::writeDailyPositions() {
    std::vector<std::string> symbols = positionSymbols();
    PlainColumns rows(marginDailyPositionColTypes);
    bool holding = false;
    // The account-wide sums of the concentrations, once for all symbols.
    std::optional<double> longBase, shortBase;
    auto shortBaseOnce = [&] {
        if (!shortBase) shortBase = shortConcentrationBase();
        return *shortBase;
    };
    for (const std::string& s : symbols) {
        CollateralPosition& collateral = collateralOf(s);
        MarginBuyPosition& marginBuy = marginBuyOf(s);
        SecuLendingPosition& lending = secuLendingOf(s);
        long long secuQty = collateral.longPosition + collateral.frozenQty;
        long long buyQty = 0, shortQty = 0;
        double buyBalance = 0, shortBalance = 0;
        marginBuy.getTotalBuyQtyAndBalance(buyQty, buyBalance);
        lending.getTotalSellQtyAndBalance(shortQty, shortBalance);
        // A symbol flat in all three positions gets no row, but today's activity or yesterday's
        // holdings still mark the day as holding.
        if (secuQty == 0 && buyQty == 0 && shortQty == 0) {
            // Nothing held: the day still counts when the symbol held or traded something.
            if (collateral.lastDayLongPosition != 0 || marginBuy.lastDayBalance != 0 || lending.lastDayBalance != 0 ||
                collateral.todayBuyVolume != 0 || marginBuy.todayQty != 0 || lending.todayQty != 0)
                holding = true;
            continue;
        }
        holding = true;
        double p = priceOf(s);
        if (!longBase) longBase = longConcentrationBase();
        double concLong = longConcentration(0, 0, s, *longBase);
        double concShort = shortConcentration(s, 0, 0, shortBaseOnce);
        // Columns in the layout's order; the date is filled in by the vectors.
        rows.text(s);
        // Column 0 is the symbol and column 1 the date. The overload chosen by each value's C++
        // type decides which store receives it, so a DT_LONG column must be given long long values
        // and the other numeric columns doubles.
        rows.add(2, collateral.lastDayLongPosition);
        rows.add(3, marginBuy.lastDayBalance);
        rows.add(4, lending.lastDayBalance);
        rows.add(5, secuQty);
        // Average cost per share. Example: a buy value of 10500 over 1000 shares gives 10.5; with
        // no shares the cell is 0.
        rows.add(6, secuQty == 0 ? 0.0 : collateral.buyValue / secuQty);
        rows.add(7, buyQty);
        rows.add(8, buyBalance);
        rows.add(9, shortQty);
        rows.add(10, shortBalance);
        rows.add(11, p);
        rows.add(12, concLong);
        rows.add(13, concShort);
        rows.add(14, marginBuy.getProfit(p));
        rows.add(15, lending.getProfit(p));
        rows.add(16, marginBuy.financialFee);
        rows.add(17, lending.secuLendingFee);
    }
    // The symbols of the rows just written: what afterTrading left held.
    computeDailyTurnoverRate();
    std::vector<ConstantSP> values = rows.vectors(tradeDate);
    // The same column vectors are appended both to the result table and, if registered, to the
    // realtime dailyPosition table.
    appendResultCols(dailyPositionTable, dailyPositionLayout, values);
    auto rt = realTimeTables.find("dailyPosition");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, values, false, "");
    return holding;
}

// An empty symbol returns the stored table itself. Otherwise column 0 is scanned for exact matches
// and each column is gathered through one index vector, so no match gives an empty table with the
// same column names.
ConstantSP MarginBacktestEngine::getDailyPosition(Heap*, const std::string& symbol) {
    if (symbol.empty()) return dailyPositionTable;
    std::vector<INDEX> rows;
    ConstantSP col = resultColumn(dailyPositionTable, dailyPositionLayout, 0);
    for (INDEX r = 0; r < dailyPositionTable->size(); ++r)
        if (col->getString(r) == symbol) rows.push_back(r);
    std::vector<ConstantSP> cols;
    VectorSP index = Util::createIndexVector(0, 0);
    for (INDEX r : rows) index->append(new Int(r));
    std::vector<std::string> names;
    for (int c = 0; c < dailyPositionTable->columns(); ++c) {
        names.push_back(dailyPositionTable->getColumnName(c));
        cols.push_back(dailyPositionTable->getColumn(c)->get(index));
    }
    return Util::createTable(names, cols);
}

// ---- position tables

namespace {
// Kind 0 is collateral, 1 margin purchase and 2 lending; any other value is treated as lending.
const ColNames& positionNames(int kind) {
    return kind == 0 ? marginSecuPositionColNames : kind == 1 ? marginBuyPositionColNames : secuLendingPositionColNames;
}

const ColTypes& positionTypes(int kind) {
    return kind == 0 ? marginSecuPositionColTypes : kind == 1 ? marginBuyPositionColTypes : secuLendingPositionColTypes;
}

// Indexed by kind, so these arrays are only read with kinds 0 to 2.
const char* const positionGetters[3] = {"getMarginSecuPosition", "getMarginTradingPosition", "getSecuLendingPosition"};
const char* const positionClasses[3] = {"MarginSecuPosition", "MarginTradingPosition", "MarginSecuLendingPosition"};

// True only for a non-null handle holding an actual, non-null value.
bool symbolsGiven(const ConstantSP& symbols) {
    return !symbols.isNull() && !symbols->isNothing() && !symbols->isNull();
}
}  // namespace

// Fills cells in column order after the symbol column and returns false when the kind's map has no
// entry. Prices come from lastPrices, with 0 as the fallback. For collateral, shown tests
// longPosition alone even though the cell reports longPosition plus frozenQty. The margin-purchase
// row writes lastDayBalance into two columns.
bool MarginBacktestEngine::positionFigures(int kind, const std::string& s, std::vector<CellNumber>& cells,
                                           bool& shown) const {
    auto priceOr0 = [&](const std::string& symbol) {
        auto it = lastPrices.find(symbol);
        return it == lastPrices.end() ? 0.0 : it->second;
    };
    cells.clear();
    if (kind == 0) {
        auto it = collateralPositions.find(s);
        if (it == collateralPositions.end()) return false;
        const CollateralPosition& p = *it->second;
        cells.insert(cells.end(), {CellNumber(p.lastDayLongPosition), CellNumber(p.lastDayBuyValue),
                                   CellNumber(p.longPosition + p.frozenQty), CellNumber(p.buyValue),
                                   CellNumber(p.todayBuyVolume), CellNumber(p.todayBuyValue)});
        shown = p.longPosition != 0 || p.lastDayLongPosition != 0 || p.todayBuyVolume != 0;
    } else if (kind == 1) {
        auto it = marginBuyPositions.find(s);
        if (it == marginBuyPositions.end()) return false;
        const MarginBuyPosition& p = *it->second;
        long long qty = 0, todayQty = 0;
        double balance = 0, todayBalance = 0;
        p.getTotalBuyQtyAndBalance(qty, balance);
        p.getTodayBuyQtyAndBalance(todayQty, todayBalance);
        cells.insert(cells.end(), {CellNumber(p.lastDayPosition), CellNumber(p.lastDayBalance),
                                   CellNumber(p.lastDayBalance), CellNumber(qty), CellNumber(balance),
                                   CellNumber(todayQty), CellNumber(todayBalance), CellNumber(p.getProfit(priceOr0(s))),
                                   CellNumber(p.financialFee)});
        shown = qty != 0 || todayQty != 0 || p.lastDayPosition != 0;
    } else {
        auto it = secuLendingPositions.find(s);
        if (it == secuLendingPositions.end()) return false;
        const SecuLendingPosition& p = *it->second;
        long long qty = 0, todayQty = 0, lastQty = 0;
        double balance = 0, todayBalance = 0, lastBalance = 0;
        p.getTotalSellQtyAndBalance(qty, balance);
        p.getTodaySellQtyAndBalance(todayQty, todayBalance);
        p.getYesterdaySellQtyAndBalance(lastQty, lastBalance);
        cells.insert(cells.end(), {CellNumber(lastQty), CellNumber(lastBalance), CellNumber(p.lastDayBalance),
                                   CellNumber(qty), CellNumber(balance), CellNumber(todayQty), CellNumber(todayBalance),
                                   CellNumber(p.getProfit(priceOr0(s))), CellNumber(p.secuLendingFee)});
        shown = qty != 0 || todayQty != 0 || lastQty != 0;
    }
    return true;
}

// Rows follow the kind's map order, not the order of the requested symbols; each symbol is matched
// by a linear search of the wanted list.
TableSP MarginBacktestEngine::positionTable(int kind, const ConstantSP& symbols) {
    const ColTypes& types = positionTypes(kind);
    std::vector<std::string> wanted;
    if (symbolsGiven(symbols))
        for (INDEX i = 0; i < symbols->size(); ++i) wanted.push_back(symbols->getString(i));
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : types) cols.push_back(Util::createVector(t, 0, 4));
    std::vector<CellNumber> cells;
    auto add = [&](const std::string& s) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), s) == wanted.end()) return;
        bool shown = false;
        // A position that holds nothing and held or traded nothing since the last close has no row.
        if (!positionFigures(kind, s, cells, shown) || !shown) return;
        std::vector<ConstantSP> row = symbolRowValues(s, cells.data(), cells.size());
        // The row from symbolRowValues includes the symbol cell, so its length matches the table's
        // column count.
        for (size_t i = 0; i < row.size(); ++i) cols[i]->append(row[i]);
    };
    if (kind == 0)
        for (auto& entry : collateralPositions) add(entry.first);
    else if (kind == 1)
        for (auto& entry : marginBuyPositions) add(entry.first);
    else
        for (auto& entry : secuLendingPositions) add(entry.first);
    return Util::createTable(positionNames(kind), std::vector<ConstantSP>(cols.begin(), cols.end()));
}

// Three answers: a JIT instance, a table, or, for a single symbol on an engine made by
// createBacktester, a dictionary. Any other size of symbol list fails on that last path.
ConstantSP MarginBacktestEngine::positionAnswer(int kind, const ConstantSP& symbols) {
    if (config.jit) return positionByJIT(kind, symbols);
    if (!config.createdByCreateBacktester || !symbolsGiven(symbols)) return positionTable(kind, symbols);
    if (symbols->size() != 1) fail("SymbolList size should be 1 when engine is created by createBacktester.");
    // A new dictionary per answer: one the strategy kept does not change under it.
    const ColNames& names = positionNames(kind);
    const ColTypes& types = positionTypes(kind);
    std::string symbol = symbols->getString(0);
    DictionarySP answer = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    answer->set(new String(names[0]), new String(symbol));
    std::vector<CellNumber> cells;
    bool shown = false;
    bool found = positionFigures(kind, symbol, cells, shown) && shown;
    for (size_t i = 1; i < names.size(); ++i) {
        // names[0] is the symbol, so name i takes cell i − 1. A missing or empty position gets
        // each column type's default value.
        answer->set(new String(names[i]), found ? cells[i - 1].cell.toConstantSP(false) : getDefaultValue(types[i]));
    }
    return answer;
}

// The instance is created once per kind and cached, so every call returns the same object refilled
// with the latest symbol's figures.
ConstantSP MarginBacktestEngine::positionByJIT(int kind, const ConstantSP& symbols) {
    if (!symbolsGiven(symbols) || symbols->size() != 1)
        throw RuntimeException(std::string("[PLUGIN::BACKTEST]the size of symbolList in ") + positionGetters[kind] +
                               " must be 1 in JIT mode.");
    ConstantSP& instance = positionInstances[kind];
    if (instance.isNull())
        instance = createJITClass(positionClasses[kind], convertSchemaField(positionNames(kind), positionTypes(kind)),
                                  true)
                       .second;
    std::string symbol = symbols->getString(0);
    std::vector<CellNumber> cells;
    bool shown = false;
    bool found = positionFigures(kind, symbol, cells, shown);
    // The margin-purchase instance shows a position that exists, whatever it holds.
    if (!found || (!shown && kind != 1)) {
        const ColTypes& types = positionTypes(kind);
        cells.clear();
        // Zeros are typed per column, long or double, so fillSymbolRow receives the same cell
        // types a real position would supply.
        for (size_t i = 1; i < types.size(); ++i)
            cells.push_back(types[i] == DT_LONG ? CellNumber(0LL) : CellNumber(0.0));
    }
    fillSymbolRow(static_cast<Avolt::JITQuorinInstance&>(*instance), symbol, cells.data(), cells.size());
    return instance;
}

// Kind 0, collateral positions.
ConstantSP MarginBacktestEngine::getMarginSecuPosition(const ConstantSP& symbols) { return positionAnswer(0, symbols); }
// Kind 1, margin-purchase positions.
ConstantSP MarginBacktestEngine::getMarginBuyPosition(const ConstantSP& symbols) { return positionAnswer(1, symbols); }
// Kind 2, lending positions.
ConstantSP MarginBacktestEngine::getSecuLendingSecuPosition(const ConstantSP& symbols) {
    return positionAnswer(2, symbols);
}

void MarginBacktestEngine::checkRealTimeOutputTables(const ConstantSP& tables) {
    // A table that cannot take a fill's row is refused now: at the fill it would end the run.
    static const std::pair<const char*, int> checked[] = {{"secuPosition", 0}, {"secuLendingPosition", 2},
                                                          {"tradingPosition", 1}};
    // Only tables actually supplied are checked against their kind's column types; the base engine
    // then checks the rest.
    for (auto& [key, kind] : checked) {
        ConstantSP given = tables->getMember(key);
        if (given.isNull() || given->isNull()) continue;
        checkTableSchema(given.getAs<Table>(), positionTypes(kind), key);
    }
    BacktestEngine::checkRealTimeOutputTables(tables);
}

// Builds a one-symbol table through positionTable for each registered realtime output, so a
// position that is not shown appends no row.
void MarginBacktestEngine::appendPositionOutput(const std::string& symbol) {
    static const std::pair<const char*, int> outputs[] = {{"secuPosition", 0}, {"tradingPosition", 1},
                                                          {"secuLendingPosition", 2}};
    for (auto& [key, kind] : outputs) {
        auto rt = realTimeTables.find(key);
        if (rt == realTimeTables.end()) continue;
        // A fresh one-element filter vector is built for each output table.
        VectorSP one = Util::createVector(DT_STRING, 0, 1);
        one->append(new String(symbol));
        TableSP rows = positionTable(kind, one);
        std::vector<ConstantSP> cols;
        for (int c = 0; c < rows->columns(); ++c) cols.push_back(rows->getColumn(c));
        appendRealtimeCols(rt->second, cols, false, "");
    }
}

// ---- the simulator: the stock engine's, fed the same way

std::vector<SimulatorSettings> MarginBacktestEngine::simulatorSettings(Heap*) {
    return {stockSimulatorSettings(name + "_backtest", "XSHG", 0)};
}

// Margin accounts quote in stock price units, since the simulator is the stock one.
double MarginBacktestEngine::simulatorPriceScale() const { return qrn::MatchingEnginePlugin::STOCK_PRICE_SCALE; }

void MarginBacktestEngine::walkQuotation(Heap* h, const TableSP& table) {
    walkBars(h, table);
}

// Marks the symbol stale before feeding the simulator, so fills that follow from this row are
// checked against totals built from its new price. Level sizes are checked only for snapshots
// outside matching mode 3.
void MarginBacktestEngine::onQuotationRow(Heap* h, const std::string& symbol, int row) {
    // The row moved the symbol's price: its part of the running totals is stale.
    creditTotals.touchKnown(symbol);
    if (snapshots && config.matchingMode != 3) checkLevelSizes(row);
    feedSimulator(h, row);
}

// Sends the accumulated bars to the simulator before each bar step.
void MarginBacktestEngine::beforeBarStep(Heap* h) { sendSimulatorBars(h); }

}  // namespace qrn::BacktestPlugin
