// Matching of one crypto symbol's orders against order-book snapshots: the shared snapshot
// rules over raw decimals, with matching mode 3's low/high rule.
#pragma once

#include "Crypto/CryptoHandler.h"
#include "DepthSnapshotMatcher.h"

namespace qrn {
namespace MatchingEnginePlugin {

class CryptoSnapshotHandler : public DepthSnapshotMatcher<CryptoHandler, CryptoSnapshotInfoExtra> {
public:
    CryptoSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                          const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig);
    ~CryptoSnapshotHandler() override;
};

extern template class DepthSnapshotMatcher<CryptoHandler, CryptoSnapshotInfoExtra>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
