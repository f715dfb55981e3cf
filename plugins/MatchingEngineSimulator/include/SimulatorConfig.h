// Configuration records every simulator engine and handler reads: the matching configuration
// `Config`, the output-table list and the factory's working record (host records), the
// plugin's own switches with the engine-wide sequence counter and market time, and the XBond
// switches.
#pragma once

#include "SimulatorRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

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
    // The interval snapshots go nowhere (their caller asks for books itself): an interval
    // only restarts the trade counters, without taking a picture of the book.
    bool intervalSnapshotsDropped = false;
};

}  // namespace ExtraType

// Switches of the XBond engine, read for data type 3 only.
struct XBondExtraConfig {
    bool immediateOrderConfirmation = false;
    bool immediateCancel = false;
    bool tradeInLots = true;
};

// Reads the plugin's keys of the configuration dictionary; `argument` supplies the data type
// and latency the host reader has set.
ExtraType::MESExtraConfig getExtraConfig(const EngineArgument& argument, const ConstantSP& config);
// The XBond keys of the same dictionary.
XBondExtraConfig getXBondExtraConfig(const ConstantSP& config);
// Matching mode 2 is held as 6 while the engine is built, except for stock snapshots.
void convertConfig(Config& config);
void revertConfig(Config& config);

}  // namespace MatchingEnginePlugin
}  // namespace qrn
