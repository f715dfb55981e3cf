// The matching-engine simulator plugin: its plugin functions, the process-wide plugin object
// with the engine factory, and the engine registry operations.
#pragma once

#include <string>
#include <vector>

#include "SimulatorConfig.h"
#include "SimulatorFramework.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Column positions of an XBond quote table: the twelve market-data columns, then the yield
// slot and the two party slots; -1 until resolved.
struct XBondSnapshotQuoteTableExtraIndex {
    int symbol = -1;
    int symbolSource = -1;
    int timestamp = -1;
    int bidPrice = -1;
    int bidQty = -1;
    int bidSettlType = -1;
    int askPrice = -1;
    int askQty = -1;
    int askSettlType = -1;
    int tradePrice = -1;
    int tradeQty = -1;
    int settlType = -1;
    int yield = -1;
    int bidParty = -1;
    int askParty = -1;
};

// Column positions of an XBond user-order table; -1 until resolved.
struct XBondUserOrderTableIndex {
    int symbol = -1;
    int timestamp = -1;
    int orderType = -1;
    int direction = -1;
    int orderId = -1;
    int settlType = -1;
    int bidPrice = -1;
    int bidQty = -1;
    int askPrice = -1;
    int askQty = -1;
    int channel = -1;
};

class MatchingEngineSimulatorPlugin : public SimulatorManager {
public:
    MatchingEngineSimulatorPlugin() = default;
    ~MatchingEngineSimulatorPlugin() override = default;

    // The one process-wide plugin object.
    static MatchingEngineSimulatorPlugin* getInstance();

    // The engine factory: checks the arguments, builds the engine of the configured data type
    // and exchange, registers it and returns it.
    ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args) override;
    ConstantSP dropMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
    // args[1] absent or nothing stops the whole engine, a STRING scalar one symbol.
    ConstantSP stopMatchEngine2(Heap* heap, std::vector<ConstantSP>& args);
    ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args);
    // Erases the registry entry of one engine; every engine's finalize calls it first.
    void removeEngine(long long key);

    // Checks args[7] to args[9] against the layouts the configuration asks for and stores them.
    void getOutputTables(EngineArgument& argument, std::vector<ConstantSP>& args,
                         const ExtraType::MESExtraConfig& extraConfig);
    void getXBondSnapshotTableIndex(std::vector<std::string>& quoteNames, std::vector<std::string>& orderNames,
                                    XBondSnapshotQuoteTableExtraIndex& quoteIndex, XBondUserOrderTableIndex& orderIndex,
                                    std::vector<ConstantSP>& args, Config& config, EngineArgument& argument);
    void setIndexAndCheckColumnTupleType(const std::vector<int*>& indexPtrs, const std::vector<std::string>& names,
                                         const TableSP& table, const ObjectPtr<Dictionary>& columnMap,
                                         const std::string& tableName);

    // Column types of orderDetailsOutput for the configuration.
    static std::vector<DATA_TYPE> orderDetailsTypes(const EngineArgument& argument,
                                                    const ExtraType::MESExtraConfig& extraConfig);
    static const std::vector<DATA_TYPE> COMPOSITE_OUTPUT_TYPES;
    static const std::vector<DATA_TYPE> SNAPSHOT_OUTPUT_TYPES;

private:
    // The registered engine behind args[0], or the "must pass a engine to <operation>" error.
    ObjectPtr<MatchEngine> lookUp(std::vector<ConstantSP>& args, const std::string& operation);
    // Stream-engine removal by name when registered there, else finalize.
    void stopWholeEngine(const ObjectPtr<MatchEngine>& engine);
};

// ---- plugin functions ----
ConstantSP createMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP dropMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP stopMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setLimitPrice(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP pluginInfo(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getOpenOrders(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP resetMatchEngine(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getEngineList(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getSymbolList(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP extractInfo(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP insertMsg(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP setPrevClose(Heap* heap, std::vector<ConstantSP>& args);
ConstantSP getSnapshotTable(Heap* heap, std::vector<ConstantSP>& args);
// Declares how each function above takes its tables (Util::declarePluginTables): createMatchEngine
// keeps its output tables to write; every other one reads its tables at one moment.
void declareTableArguments();

}  // namespace MatchingEnginePlugin
}  // namespace qrn
