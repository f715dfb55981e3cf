// What every symbol handler keeps whatever its family: its symbol and configuration, the
// engine's output tables, the layout of its open-order table, the time of its latest quote, the
// latency switch, the local-time offset of its stamps and the engine's extra switches.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "MESExtraType.h"
#include "SimulatorConfig.h"

namespace qrn {
namespace MatchingEnginePlugin {

struct HandlerCommon {
    // decimalOpenOrders: the open-order table's prices and quantities are DECIMAL128.
    HandlerCommon(const std::string& symbol, Config* config, const OutputTableList& tables,
                  ExtraType::MESExtraConfig& extraConfig, bool decimalOpenOrders = false);

    std::string symbol;
    Config* config;
    ObjectPtr<Table> compositeTable;
    ObjectPtr<Table> orderDetailsTable;
    ObjectPtr<Table> snapshotTable;
    ObjectPtr<Table> fourthTable;
    std::vector<std::string> openOrderNames;
    std::vector<DATA_TYPE> openOrderTypes;
    long long lastQuoteTime = 0;
    bool noLatency;
    long long localTimeOffset;
    ExtraType::MESExtraConfig* extraConfig;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
