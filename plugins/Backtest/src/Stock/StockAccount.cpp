// The stock engine's account set-up: initial positions and the dividend events
// that the configured or later given dividend table files by date.
#include <cstdio>

#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Stock/StockBacktestEngine.h"
#include "PluginTypeUtils.h"

namespace qrn::BacktestPlugin {

namespace {
// The symbols' rows filed under `day`, or null when none.
double figure(const ConstantSP& row, const char* column) { return row->getMember(new String(column))->getDouble(); }
}  // namespace

// Positions given through setPosition are paid from cash; those of the configured table were
// bought before the run and join the capital base at their last price instead.
void StockBacktestEngine::setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                          bool fromInterface, bool) {
    double need = 0;
    if (fromInterface) {
        // Checked before anything changes: a refused call leaves the account as it was.
        double fee = price * qty * config.commission;
        if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
        need = qty * lastPrice + fee;
        // Negated so that a need past the double range (an infinite price times a zero rate) is refused too.
        if (!(need < cash()))
            throw RuntimeException("Insufficient available cash to setPosition. (Available cash: " + cashText(cash()) +
                                   ")");
    }
    auto& p = positions[symbol];
    if (!p) p = std::make_shared<StockPosition>(symbol);
    lastPrices[symbol] = lastPrice;
    p->setPosition(qty, price, lastPrice, true);
    if (fromInterface)
        cash() -= need;
    else
        cashAdjustment += qty * lastPrice;
}

void StockBacktestEngine::dividendRecords(const ConstantSP& rows) {
    for (auto& [symbol, position] : positions)
        if (ConstantSP row = dividendRowOf(rows, symbol); !row.isNull())
            position->setDividendRecord(figure(row, "afterTaxCashDiv"));
}

void StockBacktestEngine::dividendEvents(const ConstantSP& ex, const ConstantSP& pay, const ConstantSP& list) {
    for (auto& [symbol, position] : positions) {
        StockPosition& p = *position;
        if (ConstantSP row = dividendRowOf(ex, symbol); !row.isNull()) {
            cash() -= p.handleExclude(figure(row, "capitalConversion"), figure(row, "bonusRatio"),
                                    figure(row, "allotRatio"), figure(row, "allotPrice"));
            p.clearDividendPos();
        }
        if (!dividendRowOf(pay, symbol).isNull()) cash() += p.receiveDividendCash();
        if (!dividendRowOf(list, symbol).isNull()) p.convertExtraPos();
    }
}

}  // namespace qrn::BacktestPlugin
