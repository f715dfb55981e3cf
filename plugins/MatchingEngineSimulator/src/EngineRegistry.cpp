/*
 * Maps a data type and an exchange name to the function that builds its engine. Builders register
 * themselves through static objects and are looked up by exact exchange, with a fallback to
 * ANY_EXCHANGE.
 */
#include "EngineRegistry.h"

#include <map>
#include <stdexcept>
#include <utility>

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Built on first use: families register from static initialisers in any order.
std::map<std::pair<int, std::string>, EngineBuilder>& builders() {
    // A function-local static, so the map exists before any registration runs, whatever the
    // initialisation order.
    static std::map<std::pair<int, std::string>, EngineBuilder> table;
    return table;
}

}  // namespace

void EngineRegistry::add(DataType dataType, const std::string& exchange, EngineBuilder builder) {
    auto key = std::make_pair(static_cast<int>(dataType), exchange);
    // Each data type and exchange pair may be registered only once; a second registration throws
    // logic_error.
    if (!builders().emplace(key, builder).second)
        throw std::logic_error("two engines registered for data type " + std::to_string(key.first) +
                               " and exchange \"" + exchange + "\"");
}

EngineBuilder EngineRegistry::find(int dataType, const std::string& exchange) {
    const auto& table = builders();
    auto it = table.find(std::make_pair(dataType, exchange));
    if (it == table.end()) it = table.find(std::make_pair(dataType, std::string(ANY_EXCHANGE)));
    // Returns nullptr when neither key is present.
    return it == table.end() ? nullptr : it->second;
}

void resolveStockColumns(EngineBuildContext& c) {
    EngineArgument& a = c.argument;
    // Resolves the quote column indices first, then the user order columns from the same
    // arguments.
    SimulatorManager::getQuoteTableIndex(a, c.args);
    SimulatorManager::getUserOrderTableIndex(a.userOrderIndex, a.userOrderColumnNames, c.args, a.config,
                                             a.userOrderColumnIndices, a.userOrderColumnCategories,
                                             a.userOrderColumnIsArray);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
