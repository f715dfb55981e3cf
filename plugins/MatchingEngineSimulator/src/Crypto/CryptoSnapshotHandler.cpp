/*
 * Builds the crypto snapshot handler on DepthSnapshotMatcher and switches on its crypto and
 * composite-record behaviour.
 */
#include "Crypto/CryptoSnapshotHandler.h"

#include "DepthSnapshotMatcherImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class DepthSnapshotMatcher<CryptoHandler, CryptoSnapshotInfoExtra>;

CryptoSnapshotHandler::CryptoSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                                             const OutputTableList& tables, int scale,
                                             ExtraType::MESExtraConfig& extraConfig)
    : DepthSnapshotMatcher(symbol, exchange, config, tables, scale, extraConfig) {
    // These flags are set after the base constructor has run, so that constructor never sees them
    // as true.
    cryptoModes = true;
    compositeRecords = true;
}

CryptoSnapshotHandler::~CryptoSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
