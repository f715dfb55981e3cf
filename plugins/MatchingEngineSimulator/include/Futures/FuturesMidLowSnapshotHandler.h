// Matching of one futures symbol's orders against minute bars (data type 7) or day bars (8):
// the shared bar rules in units of 1/priceScale, the commodity night-session rule, and rows that
// show the side (1 buy, 2 sell).
#pragma once

#include "DepthBarMatcher.h"
#include "Futures/FuturesHandler.h"
#include "Stock/SnapshotRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

class FuturesMidLowSnapshotHandler : public DepthBarMatcher<FuturesHandler, MidLowFreqHqInfo> {
public:
    FuturesMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                 const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
    ~FuturesMidLowSnapshotHandler() override;
};

extern template class DepthBarMatcher<FuturesHandler, MidLowFreqHqInfo>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
