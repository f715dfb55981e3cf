// The crypto snapshot engine (data type 13): one snapshot handler per symbol, every price and
// quantity an exact decimal at the engine's scale; fed with quote and user-order tables, or by
// the crypto backtest through updatePrice and submitOrder.
#pragma once

#include <string>

#include "Crypto/CryptoEngine.h"
#include "Crypto/CryptoSnapshotHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

class CryptoSnapshotEngine : public CryptoEngine<CryptoSnapshotHandler> {
public:
    CryptoSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                         const EngineArgument& argument, const CryptoSnapshotQuoteTableIndex& quoteIndex,
                         const CryptoUserOrderTableIndex& orderIndex, int scale,
                         const ExtraType::MESExtraConfig& extraConfig);
    ~CryptoSnapshotEngine() override;

    // One snapshot per row; at most 1024 levels a side; rows before a refused row stay applied.
    void handleQuote(const ConstantSP& msg) override;
    // A ready snapshot, whose level vectors the handler takes over; no lock.
    void updatePrice(const std::string& symbol, CryptoSnapshotInfoExtra& snapshot);

    const CryptoSnapshotQuoteTableIndex quoteIndex;
    const CryptoUserOrderTableIndex orderIndex;
};

extern template class SymbolHandlerEngine<CryptoSnapshotHandler>;
extern template class CryptoEngine<CryptoSnapshotHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
