// Construction of the tick-by-tick stock engines: XSHG for the exchange "XSHG", XSHE for any
// other exchange.
#pragma once

#include <string>

#include "SimulatorConfig.h"
#include "SimulatorFramework.h"

namespace qrn {
namespace MatchingEnginePlugin {

ObjectPtr<MatchEngine> createStockTickEngine(const std::string& name, const std::string& userName,
                                             const TableSP& dummyTable, const EngineArgument& argument,
                                             const ExtraType::MESExtraConfig& extraConfig);

}  // namespace MatchingEnginePlugin
}  // namespace qrn
