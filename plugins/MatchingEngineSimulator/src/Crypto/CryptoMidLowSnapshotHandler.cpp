/*
 * Instantiates DepthBarMatcher for crypto bars and builds the per-symbol handler on it.
 */
#include "Crypto/CryptoMidLowSnapshotHandler.h"

#include "DepthBarMatcherImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Compiles the DepthBarMatcher template bodies for crypto handlers and bar quotes in this file.
template class DepthBarMatcher<CryptoHandler, CryptoMidFreqHqInfo>;

// The first base argument is true for every data type except CryptoMinuteBar, so day bars pass
// true and minute bars false.
CryptoMidLowSnapshotHandler::CryptoMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange,
                                                         Config* config, const OutputTableList& tables, int scale,
                                                         ExtraType::MESExtraConfig& extraConfig)
    : DepthBarMatcher(config->dataType != static_cast<int>(DataType::CryptoMinuteBar), symbol, exchange, config,
                      tables, scale, extraConfig) {}

CryptoMidLowSnapshotHandler::~CryptoMidLowSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
