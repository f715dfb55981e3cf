/*
 * Builds the per-symbol state shared by handlers: output table pointers, a latency flag, the
 * local-time offset and the open-order column layout.
 */
#include "HandlerCommon.h"

#include "SimulatorFramework.h"
#include "Util.h"

namespace qrn {
namespace MatchingEnginePlugin {

HandlerCommon::HandlerCommon(const std::string& symbol, Config* config, const OutputTableList& tables,
                             ExtraType::MESExtraConfig& extraConfig, bool decimalOpenOrders)
    : symbol(symbol),
      config(config),
      compositeTable(tables.compositeTable),
      orderDetailsTable(tables.orderDetailsTable),
      snapshotTable(tables.snapshotTable),
      fourthTable(tables.fourthTable),
      noLatency(config->latency == 0 || config->latency == NO_LATENCY_MODEL),
      extraConfig(&extraConfig) {
    const long long now = Util::getNanoEpochTime();
    // The offset is measured once, at construction, as local minus epoch nanoseconds, and stays
    // fixed for the handler's life.
    localTimeOffset = Util::toLocalNanoTimestamp(now) - now;
    const bool withPosition = config->queuePositionOn != 0;
    openOrderNames = withPosition ? SimulatorManager::OPEN_ORDER_NAMES_WITH_POSITION : SimulatorManager::OPEN_ORDER_NAMES;
    // The layout is chosen by two flags: queuePositionOn picks the wider column set, and
    // decimalOpenOrders picks the crypto type lists.
    if (decimalOpenOrders)
        openOrderTypes = withPosition ? SimulatorManager::CRYPTO_OPEN_ORDER_TYPES_WITH_POSITION
                                      : SimulatorManager::CRYPTO_OPEN_ORDER_TYPES;
    else
        openOrderTypes = withPosition ? SimulatorManager::OPEN_ORDER_TYPES_WITH_POSITION : SimulatorManager::OPEN_ORDER_TYPES;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
