// One side (long or short) of a futures or option contract: open lots grouped
// by day, first-in-first-out closing with a result in money, and the
// contract's reference data from the engine's security reference dictionary
// (symbol -> row dictionary). Quantities in contracts.
#pragma once

#include <string>
#include <vector>

#include "Position.h"
#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

class AbstractFutureAndOptionPosition {
public:
    AbstractFutureAndOptionPosition(const std::string& symbol, const ConstantSP& secuRef);

    void openPosition(double price, long long qty);
    // A position set before the run: held at the last close, no trade of today.
    void holdSinceLastDay(double price, long long qty);
    // Futures: the realized profit; options: the premium of a long sale, or the result of a short close.
    double closePosition(double price, long long qty, bool isLong, bool isOption);
    void updateDate();
    // Re-reads multiplier, marginRatio, tradeUnit, commission and deliveryCommissionMode.
    void updateDateSecurityReferenceData();
    // A contract adjustment's new multiplier: the open lots' prices scale by old / new, so that what
    // the position paid or received is unchanged and its results follow the money.
    void adjustMultiplier(double adjusted);

    std::string symbol;
    ConstantSP secuRef;
    long long unfinishedCloseNum = 0;
    double multiplier = 0;
    double marginRatio = 0;
    double tradeUnit = 0;
    double commission = 0;
    int deliveryCommissionMode = 0;  // 1 or 2
    long long position = 0;
    double holdingCost = 0;  // quantity x price over the open lots, not multiplied
    long long lastDayPosition = 0;
    long long todayOpenQty = 0;
    double todayOpenValue = 0;  // multiplier x quantity x price x tradeUnit
    long long todayCloseQty = 0;
    double todayCloseValue = 0;
    long long openQty = 0;  // since construction
    double openValue = 0;
    std::vector<TradeData> todayLots;
    std::vector<std::vector<TradeData>> history;

protected:
    DictionarySP contractRow() const;

private:
    void addLot(double price, long long qty);
};

class FuturePosition : public AbstractFutureAndOptionPosition {
public:
    using AbstractFutureAndOptionPosition::AbstractFutureAndOptionPosition;
    double computeMargin(double price) const { return price * position * multiplier * tradeUnit * marginRatio; }
};

class OptionPosition : public AbstractFutureAndOptionPosition {
public:
    OptionPosition(const std::string& symbol, const ConstantSP& secuRef);

    int lastTradingDay = 0;
    int underlyingAssetType = 0;  // 1 commodity, 2 stock index, 3 ETF
    int type = 0;                 // 1 call, 2 put
    double strikePrice = 0;
    std::string underlyingCode;
};

}  // namespace qrn::BacktestPlugin
