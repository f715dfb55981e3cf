// The last trading day of options as a settlement part of the option engine: at
// the day end an option account of a multi-asset engine first exercises those
// of its options on futures whose last trading day it is that are in the money
// (their futures legs go to the futures account), then every engine closes what is
// still held of them at the last price, with no fee and no callbacks.
#pragma once

#include <string>
#include <vector>

#include "SettlementPart.h"

namespace qrn::BacktestPlugin {

class OptionBacktestEngine;
class OptionPosition;

class OptionExpiry : public SettlementPart {
public:
    explicit OptionExpiry(OptionBacktestEngine& engine) : engine(engine) {}
    unsigned points() const override { return DAY_CLOSE | DAY_END; }
    // The exercise comes first, its rows before those of the day's open orders: pending closing
    // orders still hold their quantities, which the exercise leaves out and the close takes instead.
    void onDayClose(Heap* heap) override;
    void onDayEnd(Heap* heap) override;
    // The options the day close exercises: held, on a futures contract of the multi-asset engine, of
    // today's last trading day (or of one the data skipped since), and in the money (or with no
    // underlying price known).
    static std::vector<std::string> dueExercises(const OptionBacktestEngine& engine);
    // Whether an option of `lastTradingDay` ends at the day end of `tradeDate`: on that day or at the
    // first day end after it.
    static bool isDue(int lastTradingDay, int tradeDate);

private:
    static bool inTheMoney(const OptionBacktestEngine& engine, const std::string& symbol,
                           const std::string& underlying, const OptionPosition& position);
    void exerciseDue(Heap* heap);
    void closeDue();

    OptionBacktestEngine& engine;
};

}  // namespace qrn::BacktestPlugin
