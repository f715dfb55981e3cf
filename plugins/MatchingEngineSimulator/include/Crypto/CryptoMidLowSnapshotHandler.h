// Matching of one crypto symbol's orders against minute bars (data type 14) or day bars (15):
// the shared bar rules over raw decimals, the volume share a whole percentage.
#pragma once

#include "Crypto/CryptoHandler.h"
#include "DepthBarMatcher.h"

namespace qrn {
namespace MatchingEnginePlugin {

class CryptoMidLowSnapshotHandler : public DepthBarMatcher<CryptoHandler, CryptoMidFreqHqInfo> {
public:
    CryptoMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                const OutputTableList& tables, int scale, ExtraType::MESExtraConfig& extraConfig);
    ~CryptoMidLowSnapshotHandler() override;
};

extern template class DepthBarMatcher<CryptoHandler, CryptoMidFreqHqInfo>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
