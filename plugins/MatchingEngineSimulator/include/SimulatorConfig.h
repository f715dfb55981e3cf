// Configuration records every simulator engine and handler reads: the matching configuration
// `Config` (filled from the configuration dictionary over the factory's defaults), the plugin's
// own switches with the engine-wide sequence counter and market time, and the list of output
// tables an engine hands to its handlers.
#pragma once

#include <climits>

#include "SmartPointer.h"

namespace qrn {

class Table;

namespace MatchingEnginePlugin {

struct Config {
    // 0 stock tick by tick, 1 stock level-2 snapshots, 3 XBond quotes, 4 / 5 stock minute / day
    // bars, 6 / 7 / 8 futures snapshots / minute / day bars, 13 / 14 / 15 crypto.
    int dataType = 0;
    // Order latency in ms; a configured -1 (no latency model) is held as INT_MAX.
    int latency = 0;
    // Share of a book level's quantity that user orders may take.
    double orderBookMatchingRatio = 1.0;
    // Share of an interval's traded volume user orders may take (snapshot and bar matching).
    double matchingRatio = 1.0;
    // Levels per side of a book picture and of the snapshot output.
    int depth = 10;
    // Snapshot output interval in ms of market time.
    long long outputInterval = 1000;
    bool snapshotOutputOn = false;
    bool compositeOutputOn = false;
    bool timeColumnsOn = false;
    int matchingMode = 1;
    bool registerStreamEngine = true;
    // Handlers write one accepted row (status 4) per order.
    bool acceptedRowsOn = true;
    // Non-zero: five queue-position columns and open-order lists with position.
    int queuePositionOn = 0;
    bool reasonColumnOn = false;
    bool xbondYieldOn = true;
    bool matchTypeColumnOn = false;
    bool userOrderIdOn = false;
    bool xbondPriceMode = true;
};

// The latency value that stands for a configured -1.
constexpr int NO_LATENCY_MODEL = INT_MAX;

// Output tables in the order engines hand them to handlers; absent tables are null.
struct OutputTableList {
    ObjectPtr<Table> compositeTable;      // orderDetailsAndSnapshotOutput
    ObjectPtr<Table> orderDetailsTable;   // orderDetailsOutput
    ObjectPtr<Table> snapshotTable;       // snapshotOutput
    ObjectPtr<Table> fourthTable;
};

namespace ExtraType {

// The plugin's own switches. Each engine keeps one copy that all its handlers point to, so
// the sequence counter and the latest market time are shared by every symbol of an engine.
struct MESExtraConfig {
    bool outputSeqNum = false;
    long long nextSeqNum = 1;
    // Latest market time (ms) of any symbol of the engine; used in mutual-trigger mode.
    long long latestQuoteTime = 0;
    bool mutualTrigger = false;
    bool immediateOrderConfirmation = false;
};

}  // namespace ExtraType
}  // namespace MatchingEnginePlugin
}  // namespace qrn
