// The engine factory's registry: which engine class serves each strategy group. Each engine
// family registers its builder from its own folder with a BacktestEngineRegistration; creation
// only looks them up, and a group that no family has registered yet is refused with its text.
#pragma once

#include <string>

#include "BacktestConfig.h"
#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

class BacktestEngine;

// What creation takes as a group's security reference (its third argument).
enum class SecurityReferenceNeed {
    NONE,       // nothing: the argument is not read
    ANY_VALUE,  // the caller's value as given, void when absent
    TABLE,      // a table, required
};

// What a builder gets: the configuration is read and checked, the security reference is the
// creation's third argument as the group's registration declares (null for NONE).
struct EngineCreation {
    Heap* heap;
    const std::string& name;
    const BacktestConfig& config;
    const ConstantSP& securityReference;
    long long id;
};

using BacktestEngineBuilder = BacktestEngine* (*)(const EngineCreation& creation);

class BacktestEngineRegistry {
public:
    // Raises when the group is taken: two families must not claim one strategy group.
    static void add(int group, BacktestEngineBuilder builder,
                    SecurityReferenceNeed reference = SecurityReferenceNeed::TABLE);
    // nullptr when no family registered the group.
    static BacktestEngineBuilder find(int group);
    // The security reference the group's creation takes; a table for a group no family registered.
    static SecurityReferenceNeed referenceNeed(int group);
    // The engine of the configuration's group, holding the security reference it was given.
    // Raises the group's not-built text, or the unknown-group text for codes outside 0 to 6.
    static BacktestEngine* create(const EngineCreation& creation);
};

// A namespace-scope object of a family's file registers its builder at load time.
struct BacktestEngineRegistration {
    BacktestEngineRegistration(int group, BacktestEngineBuilder builder,
                               SecurityReferenceNeed reference = SecurityReferenceNeed::TABLE) {
        BacktestEngineRegistry::add(group, builder, reference);
    }
};

}  // namespace qrn::BacktestPlugin
