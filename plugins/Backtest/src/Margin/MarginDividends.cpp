// Margin engine: cash dividends, bonus and conversion shares and rights of
// the dividend table, for collateral, margin purchases, short sales and the
// initial tranches. A short seller owes the lender the dividend, the new
// shares and the value of the rights.

#include "Exceptions.h"
#include "Margin/MarginBacktestEngine.h"
#include "Scalar.h"
#include "PluginBasics.h"
#include "Tolerance.h"

namespace qrn::BacktestPlugin {

namespace {

// The named figures of a dividend row, or the message when one is missing.
std::vector<double> figures(const ConstantSP& row, std::initializer_list<const char*> names, const char* message) {
    // Reads each named member of the row in the order the names are given, so callers index the
    // figures by that order (f[0] is the first name). The first member that is missing or null
    // raises, with the caller's message after PREFIX, and no figure is returned.
    std::vector<double> out;
    for (const char* n : names) {
        ConstantSP v = row->getMember(new String(n));
        if (v.isNull() || v->isNull()) throw RuntimeException(PREFIX + message);
        out.push_back(v->getDouble());
    }
    return out;
}

// Each caller passes the message of its own check: the record-day and ex-day checks differ between
// the long sides and the short side.
const char* LONG_RECORD = "Miss afterTaxCashDiv or allotPrice or allotRatio data.";
const char* LONG_EX = "Miss capitalConversion, bonusRatio or allotRatio data.";
const char* SHORT_RECORD = "Miss afterTaxCashDiv data.";
const char* SHORT_EX = "Miss capitalConversion or bonusRatio data.";
}  // namespace

// Cash is never left below zero: a shortfall moves onto the position's insufficientCash instead.
// For example, cash 100 and amount 130 leave cash at -30, so insufficientCash grows by 30 and cash
// is set to 0.
void MarginBacktestEngine::payFromCash(double amount, AbstractMarginPosition& position) {
    cash() -= amount;
    if (cash() < 0) {
        position.insufficientCash -= cash();
        cash() = 0;
    }
}

// Record day. Only symbols with a row in rows are touched. Positions book the figures themselves,
// while each tranche only notes what the ex day and pay day settle later. For example, a tranche
// of qty 1000 with afterTaxCashDiv 0.5, allotPrice 8 and allotRatio 0.1 notes 500 of pending
// dividend and 800 of allotment cost.
void MarginBacktestEngine::dividendRecords(const ConstantSP& rows) {
    // Generic over the map types, so the collateral and margin-buy sides run the same steps on
    // their positions and their tranches.
    auto longRecord = [&](auto& positions, auto& tranches) {
        for (auto& [symbol, p] : positions)
            if (ConstantSP row = dividendRowOf(rows, symbol); !row.isNull()) {
                std::vector<double> f = figures(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, LONG_RECORD);
                p->handleDividendRecordDay(f[0], f[1], f[2]);
            }
        for (auto& [symbol, b] : tranches)
            if (ConstantSP row = dividendRowOf(rows, symbol); !row.isNull()) {
                std::vector<double> f = figures(row, {"afterTaxCashDiv", "allotPrice", "allotRatio"}, LONG_RECORD);
                b.pendingCashDividend = f[0] * b.qty;
                b.allotmentCost = b.qty * f[1] * f[2];
            }
    };
    longRecord(collateralPositions, bottomCollateral);
    longRecord(marginBuyPositions, bottomMarginBuy);
    // The short side reads only the cash dividend, and takes the symbol's current price with it.
    for (auto& [symbol, p] : secuLendingPositions)
        if (ConstantSP row = dividendRowOf(rows, symbol); !row.isNull())
            p->handleDividendRecordDay(figures(row, {"afterTaxCashDiv"}, SHORT_RECORD)[0], priceOf(symbol));
    for (auto& [symbol, b] : bottomSecuLending)
        if (ConstantSP row = dividendRowOf(rows, symbol); !row.isNull()) {
            b.pendingCashDividend = figures(row, {"afterTaxCashDiv"}, SHORT_RECORD)[0] * b.qty;
            // The record-day price is kept so that the ex day's rights compensation values the
            // rights at it.
            b.recordPrice = priceOf(symbol);
        }
}

// The ex, pay and list tables each trigger one step for a symbol that has a row in them. For a
// long position the steps run in that order within one call, so an ex and a pay row on the same
// day are both settled.
void MarginBacktestEngine::dividendEvents(const ConstantSP& ex, const ConstantSP& pay, const ConstantSP& list) {
    auto longEvents = [&](auto& positions, auto& tranches) {
        for (auto& [symbol, p] : positions) {
            if (ConstantSP row = dividendRowOf(ex, symbol); !row.isNull()) {
                std::vector<double> f = figures(row, {"capitalConversion", "bonusRatio", "allotRatio"}, LONG_EX);
                // The amount handleExclude answers is paid from cash, and any shortfall goes to
                // the position's insufficientCash.
                payFromCash(p->handleExclude(f[0], f[1], f[2]), *p);
            }
            if (!dividendRowOf(pay, symbol).isNull()) cash() += p->receiveDividendCash();
            // A listing row ends the position's frozen part, through releaseForzenPos.
            if (!dividendRowOf(list, symbol).isNull()) p->releaseForzenPos();
        }
        for (auto& [symbol, b] : tranches) {
            if (ConstantSP row = dividendRowOf(ex, symbol); !row.isNull()) {
                std::vector<double> f = figures(row, {"capitalConversion", "bonusRatio", "allotRatio"}, LONG_EX);
                // Ex day for a tranche: its allotment cost leaves bottomCash and is cleared, so a
                // repeated ex row charges nothing more. New shares come from the three ratios
                // together. For example, qty 1000 with ratios 0.1, 0.2 and 0.1 adds
                // wholeCount(400).
                bottomCash -= b.allotmentCost;
                b.allotmentCost = 0;
                b.pendingShares += wholeCount(b.qty * (f[0] + f[1] + f[2]));
            }
            if (!dividendRowOf(pay, symbol).isNull()) {
                // Clearing the pending dividend keeps a second pay row from paying it again.
                bottomCash += b.pendingCashDividend;
                b.pendingCashDividend = 0;
            }
        }
    };
    longEvents(collateralPositions, bottomCollateral);
    longEvents(marginBuyPositions, bottomMarginBuy);
    for (auto& [symbol, p] : secuLendingPositions)
        if (ConstantSP row = dividendRowOf(ex, symbol); !row.isNull()) {
            std::vector<double> f = figures(
                row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, SHORT_EX);
            // The lender is owed the rights' value and the dividend. Compensation is asked before
            // handleExclude and the owed dividend after it, and both are paid from cash in one go.
            double compensation = p->equityCompensation(f[1], f[2], f[3], f[4]);
            p->handleExclude(f[0], f[4]);
            double owed = p->receiveDividendCash();
            payFromCash(compensation + owed, *p);
        }
    for (auto& [symbol, b] : bottomSecuLending)
        if (ConstantSP row = dividendRowOf(ex, symbol); !row.isNull()) {
            std::vector<double> f = figures(
                row, {"capitalConversion", "allotPrice", "allotRatio", "afterTaxCashDiv", "bonusRatio"}, SHORT_EX);
            // A short tranche pays the rights' value and its pending dividend out of bottomCash.
            // Only the conversion and bonus shares are owed as shares; the allotment is covered by
            // the compensation.
            bottomCash -= rightsCompensation(b.qty, b.recordPrice, f[1], f[2], f[3], f[4]) + b.pendingCashDividend;
            b.pendingCashDividend = 0;
            b.pendingShares += wholeCount((f[0] + f[4]) * b.qty);
        }
}

}  // namespace qrn::BacktestPlugin
