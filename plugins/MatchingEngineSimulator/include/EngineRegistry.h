// The engine factory's registry: which constructor serves a (data type, exchange) pair. Each
// matcher family registers its engines from its own file with an EngineRegistration object;
// the factory only looks them up.
#pragma once

#include <string>
#include <vector>

#include "MatcherKinds.h"
#include "SimulatorConfig.h"
#include "SimulatorFramework.h"

namespace qrn {
namespace MatchingEnginePlugin {

class MatchingEngineSimulatorPlugin;

// What a builder gets from the factory. The configuration, the extra switches and the output
// tables are read and checked; the builder resolves its own market-data and user-order
// columns (args are the factory's arguments) and constructs the engine.
struct EngineBuildContext {
    MatchingEngineSimulatorPlugin& plugin;
    std::vector<ConstantSP>& args;
    EngineArgument& argument;
    const ExtraType::MESExtraConfig& extraConfig;
    const std::string& userName;
    const TableSP& dummyTable;
};

using EngineBuilder = ObjectPtr<MatchEngine> (*)(EngineBuildContext& context);

// Any exchange not registered by name.
constexpr const char* ANY_EXCHANGE = "";

class EngineRegistry {
public:
    // Raises when the pair is taken: two families must not claim one kind of data.
    static void add(DataType dataType, const std::string& exchange, EngineBuilder builder);
    // The builder of the exchange by name, else of ANY_EXCHANGE; nullptr when neither exists.
    static EngineBuilder find(int dataType, const std::string& exchange);
};

// Resolves the market-data and user-order columns the stock-style engines read by name.
void resolveStockColumns(EngineBuildContext& context);

// The builder of an engine over those columns, constructed from (name, user, dummy table,
// argument, extra switches).
template <class Engine>
ObjectPtr<MatchEngine> buildWithStockColumns(EngineBuildContext& c) {
    resolveStockColumns(c);
    EngineArgument& a = c.argument;
    return new Engine(a.name, c.userName, c.dummyTable, a, c.extraConfig);
}

// A namespace-scope object of a family's file registers its builders at load time.
struct EngineRegistration {
    EngineRegistration(DataType dataType, const char* exchange, EngineBuilder builder) {
        EngineRegistry::add(dataType, exchange, builder);
    }
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
