// The futures bar engine (data types 7 minute bars and 8 day bars; exchange "commodity",
// "equity" or "universal"): one bar handler per symbol, fed with the rows of bar and user-order
// tables, or with ready bars by the backtests through insertMsg.
#pragma once

#include <string>

#include "Futures/FuturesMidLowSnapshotHandler.h"
#include "SymbolHandlerEngine.h"

namespace qrn {
namespace MatchingEnginePlugin {

class FuturesMidLowSnapshotEngine : public SymbolHandlerEngine<FuturesMidLowSnapshotHandler> {
public:
    FuturesMidLowSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                                const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);
    ~FuturesMidLowSnapshotEngine() override;

    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;
    // A ready bar (prices in units of 1/priceScale); no checks and no lock.
    void insertMsg(const std::string& symbol, const MidLowFreqHqInfo& bar);
    void appendToHandles(FuturesUserOrderInfo& order, const std::string& symbol);

    // Holds the prices of every handler in units of 1/scale instead of the kind's unit (the
    // exchange rules stay the kind's); refused once a handler exists, whose prices are in the old unit.
    void setPriceScale(double scale);

    const FuturesExchangeKind exchangeKind;
    double priceScale;

protected:
    std::shared_ptr<FuturesMidLowSnapshotHandler> makeHandler(const std::string& symbol) override;
    long long limitUnits(double price) const override { return futuresPriceUnits(price, priceScale); }

private:
    FuturesUserOrderTableIndex orderIndex_;
};

extern template class SymbolHandlerEngine<FuturesMidLowSnapshotHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
