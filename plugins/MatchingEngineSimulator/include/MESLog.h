// Log lines of the simulator plugin: each starts with the plugin's two tags and is written only
// when the plugin's level admits its severity.
#pragma once

#include "Logger.h"
#include "PluginLogger.h"

namespace qrn {
namespace MatchingEnginePlugin {

template <severity_type severity, typename... Pieces>
inline void mesLog(const Pieces&... pieces) {
    if (PluginMatchingEngineSimulatorPLUGIN_LOG_LEVEL <= severity)
        log_inst.print<severity>(" [PluginMatchingEngineSimulator] ", "[PLUGIN::MatchingEngineSimulator]: ", pieces...);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
