/*
 * Instantiates the DepthBarMatcher template for futures handlers over MidLowFreqHqInfo bars, and
 * defines a handler that only configures that base.
 */
#include "Futures/FuturesMidLowSnapshotHandler.h"

#include "DepthBarMatcherImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

template class DepthBarMatcher<FuturesHandler, MidLowFreqHqInfo>;

// The first base argument is false only when the configured data type is futures minute bars, and
// true for every other type. sideDirections is set after the base is built.
FuturesMidLowSnapshotHandler::FuturesMidLowSnapshotHandler(const std::string& symbol, const std::string& exchange,
                                                           Config* config, const OutputTableList& tables,
                                                           ExtraType::MESExtraConfig& extraConfig)
    : DepthBarMatcher(config->dataType != static_cast<int>(DataType::FuturesMinuteBar), symbol, exchange, config,
                      tables, extraConfig) {
    sideDirections = true;
}

FuturesMidLowSnapshotHandler::~FuturesMidLowSnapshotHandler() = default;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
