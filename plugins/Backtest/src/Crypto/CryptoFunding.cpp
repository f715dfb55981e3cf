// Crypto funding: the rows of a perpetual contract's funding schedule settle
// when a quotation time reaches their settlement time; the paying side pays
// rate x mark price x held quantity (the mark price of the row, else the last
// price), kept with the fees. Run by the owner's CryptoFunding part at every
// new time step.
#include <algorithm>
#include <climits>

#include "Crypto/CryptoFunding.h"

namespace qrn::BacktestPlugin::crypto {

void CryptocurrencyEngine::settleFunding(long long time) {
    // Rows due before the account's first quotation time are never settled.
    if (currentTimestamp == -1) manager->skipSettlement(time);
    currentTimestamp = time;
    manager->checkSettlement(time);
}

void FutureManager::skipSettlement(long long time) {
    for (auto& [symbol, s] : securities)
        while (s.nextFunding < s.fundingRates.size() && s.fundingRates[s.nextFunding].settlementTime < time)
            ++s.nextFunding;
    dueKnown = false;
}

long long FutureManager::nextDue() const {
    long long due = LLONG_MAX;
    for (const auto& [symbol, s] : securities)
        if (s.nextFunding < s.fundingRates.size()) due = std::min(due, s.fundingRates[s.nextFunding].settlementTime);
    return due;
}

bool FutureManager::checkSettlement(long long time) {
    if (!dueKnown) {
        earliestDue = nextDue();
        dueKnown = true;
    }
    if (time < earliestDue) return pnl.cash >= decimal128();
    dueKnown = false;
    for (auto& [symbol, s] : securities) {
        decimal128 acc;
        while (s.nextFunding < s.fundingRates.size() && time >= s.fundingRates[s.nextFunding].settlementTime) {
            const FundingRate& row = s.fundingRates[s.nextFunding];
            decimal128 mark = row.hasMarkPrice ? row.markPrice : s.lastPrice;
            ++s.nextFunding;
            // A row without a rate settles nothing.
            if (row.lastFundingRate.isNull()) continue;
            if (row.lastFundingRate.raw > 0)
                acc = acc + s.getFee(s.longQty, mark, row.lastFundingRate);
            else
                acc = acc + s.getFee(s.shortQty, mark, neg(row.lastFundingRate));
        }
        pnl.fee = pnl.fee + acc;
        pnl.fundingFee = pnl.fundingFee + acc;
        pnl.cash = pnl.cash + acc;
        if (pnl.cash < decimal128()) return false;
    }
    return true;
}

}  // namespace qrn::BacktestPlugin::crypto
