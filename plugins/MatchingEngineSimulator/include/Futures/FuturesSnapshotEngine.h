// The futures snapshot engine (data type 6; exchange "commodity", "equity" or "universal"): one
// snapshot handler per symbol, fed with the rows of quote and user-order tables, or with ready
// snapshots by the backtests through insertMsg.
#pragma once

#include <string>

#include "Futures/FuturesSnapshotHandler.h"
#include "SymbolHandlerEngine.h"

namespace qrn {
namespace MatchingEnginePlugin {

class FuturesSnapshotEngine : public SymbolHandlerEngine<FuturesSnapshotHandler> {
public:
    FuturesSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                          const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);
    ~FuturesSnapshotEngine() override;

    // One snapshot per row, prices converted with priceScale; rows before a refused row stay
    // applied.
    void handleQuote(const ConstantSP& msg) override;
    ConstantSP handleUserOrder(const ConstantSP& msg, bool returnIds) override;
    // A ready snapshot (prices already in units of 1/priceScale); no checks and no lock (the
    // backtests' own thread).
    void insertMsg(const std::string& symbol, ExtraType::FuturesSnapshotInfo& snapshot);

    // Holds the prices of every handler in units of 1/scale instead of the kind's unit (the
    // exchange rules stay the kind's); refused once a handler exists, whose prices are in the old unit.
    void setPriceScale(double scale);

    const FuturesExchangeKind exchangeKind;
    double priceScale;

protected:
    std::shared_ptr<FuturesSnapshotHandler> makeHandler(const std::string& symbol) override;
    long long limitUnits(double price) const override { return futuresPriceUnits(price, priceScale); }
};

extern template class SymbolHandlerEngine<FuturesSnapshotHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
