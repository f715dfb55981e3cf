// The funding of perpetual contracts as a settlement part of the crypto owner:
// at every new time step each account (spot, futures, option) takes the time
// and its book settles the funding rows due by then. The rule itself is
// FutureManager::checkSettlement (CryptoFunding.cpp); the other books owe none.
#pragma once

#include <array>

#include "Crypto/CryptoAccount.h"
#include "SettlementPart.h"

namespace qrn::BacktestPlugin::crypto {

class CryptoFunding : public SettlementPart {
public:
    explicit CryptoFunding(std::array<CryptocurrencyEngine, 3>& accounts) : accounts(accounts) {}
    unsigned points() const override { return STEP; }
    // Every account takes part, whatever account the step's rows belong to.
    void onStep(Heap* heap, long long time) override {
        for (CryptocurrencyEngine& a : accounts) a.settleFunding(time);
    }

private:
    std::array<CryptocurrencyEngine, 3>& accounts;
};

}  // namespace qrn::BacktestPlugin::crypto
