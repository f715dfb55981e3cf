/*
 * Keeps one process-wide table from strategy-group code to the builder that makes that group's
 * engine and to whether the group needs security reference data. Families call add; create then
 * maps the configured group to a name, finds its builder, builds the engine and hands it the
 * reference data unless the group asked for none. A second add for the same group throws instead
 * of replacing the first.
 */
#include "BacktestEngineRegistry.h"

#include <map>
#include <stdexcept>

#include "BacktestEngine.h"
#include "Constant.h"
#include "Exceptions.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

struct EngineKind {
    BacktestEngineBuilder builder;
    SecurityReferenceNeed reference;
};

// Built on first use: families register from static initialisers in any order.
std::map<int, EngineKind>& kinds() {
    static std::map<int, EngineKind> table;
    return table;
}

// The group as the configuration names it, for the refusal of a group not built yet.
const char* groupName(int group) {
    switch (group) {
        case STOCK: return "stock";
        case MARGIN: return "securityCreditAccount";
        case FUTURES: return "futures";
        case OPTION: return "option";
        case BOND: return "bond";
        case CRYPTO: return "cryptocurrency";
        case MULTI_ASSET: return "multiAsset";
        // A null result marks a code that no configuration names, and create reports that as an
        // invalid config.
        default: return nullptr;
    }
}

}  // namespace

void BacktestEngineRegistry::add(int group, BacktestEngineBuilder builder, SecurityReferenceNeed reference) {
    // emplace keeps an existing entry and reports false, so a duplicate group is refused rather
    // than silently overwritten.
    if (!kinds().emplace(group, EngineKind{builder, reference}).second)
        throw std::logic_error("two backtest engines registered for strategy group " + std::to_string(group));
}

BacktestEngineBuilder BacktestEngineRegistry::find(int group) {
    auto it = kinds().find(group);
    return it == kinds().end() ? nullptr : it->second.builder;
}

SecurityReferenceNeed BacktestEngineRegistry::referenceNeed(int group) {
    auto it = kinds().find(group);
    // A group that was never registered counts as needing a reference table.
    return it == kinds().end() ? SecurityReferenceNeed::TABLE : it->second.reference;
}

BacktestEngine* BacktestEngineRegistry::create(const EngineCreation& creation) {
    int group = creation.config.strategy.code;
    const char* name = groupName(group);
    // The checks run in this order: unknown code, then a known but unregistered group, then a
    // builder that returned null, each with its own message.
    if (name == nullptr) throw RuntimeException(PREFIX + "Invalid config: can't recognize strategyGroup.");
    BacktestEngineBuilder build = find(group);
    if (build == nullptr)
        throw RuntimeException(PREFIX + "The " + name + " strategy group is not built yet.");
    BacktestEngine* engine = build(creation);
    if (engine == nullptr) throw RuntimeException(PREFIX + "Fail to create backtest engine.");
    // Only NONE skips the assignment; TABLE and any other value give the engine the creation's
    // security reference.
    if (referenceNeed(group) != SecurityReferenceNeed::NONE) engine->securityReference = creation.securityReference;
    return engine;
}

}  // namespace qrn::BacktestPlugin
