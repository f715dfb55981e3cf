// The crypto bar engine (data types 14 minute bars and 15 day bars): one bar handler per
// symbol, every price and quantity an exact decimal at the engine's scale; fed with bar and
// user-order tables, or by the crypto backtest through updatePrice and submitOrder.
#pragma once

#include <string>

#include "Crypto/CryptoEngine.h"
#include "Crypto/CryptoMidLowSnapshotHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

class CryptoMidLowSnapshotEngine : public CryptoEngine<CryptoMidLowSnapshotHandler> {
public:
    CryptoMidLowSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                               const EngineArgument& argument, const CryptoMidLowFreqTableIndex& quoteIndex,
                               const CryptoUserOrderTableIndex& orderIndex, int scale,
                               const ExtraType::MESExtraConfig& extraConfig);
    ~CryptoMidLowSnapshotEngine() override;

    // One bar per row; null cells stay null (no volume, no limit); rows before a refused row
    // stay applied.
    void handleQuote(const ConstantSP& msg) override;
    // A ready bar; no lock.
    void updatePrice(const std::string& symbol, const CryptoMidFreqHqInfo& bar);
    void appendToHandles(CryptoUserOrderInfo& order, const std::string& symbol);

    const CryptoMidLowFreqTableIndex quoteIndex;
    const CryptoUserOrderTableIndex orderIndex;

protected:
    bool readsTimeInForce() const override { return false; }
};

extern template class SymbolHandlerEngine<CryptoMidLowSnapshotHandler>;
extern template class CryptoEngine<CryptoMidLowSnapshotHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
