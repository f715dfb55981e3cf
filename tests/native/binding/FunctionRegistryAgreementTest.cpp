// The names the module publishes (binding/functions/BuiltinFunctionNames.cpp)
// and the functions the engine registers agree: every gap between the two is
// on one of the lists below, and every name on a list is still a gap.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "DerevoDOLib.h"
#include "ScriptInterpreter.h"
#include "Session.h"
#include "functions/BuiltinFunctions.h"

using namespace qrn;

namespace {

// Published, not implemented yet: the rest of the built-in library. A name
// leaves this list in the change that registers it.
const std::set<std::string> kAwaitingImplementation = {
};

// Registered on purpose without a module attribute: aliases, stream-engine and
// streaming administration reached through the module's own classes, session
// internals, and a node's user administration (run in scripts on the node).
const std::set<std::string> kUnpublished = {
    "createCatalog", "createDimensionTable", "createPartitionedTable", "createSchema", "database", "dropCatalog",
    "dropDatabase", "dropSchema", "dropTable", "existsCatalog", "existsDatabase", "getAllCatalogs",
    "getCurrentCatalog", "getSchemaByCatalog", "getTables", "setDefaultCatalog",
    "appendMsg", "bfill", "clearTablePersistence", "createCrossSectionalEngine", "createReactiveStateEngine",
    "createStreamBroadcastEngine", "createTimeSeriesEngine", "disableTablePersistence", "dropStreamEngine",
    "enableTableCachePurge", "enableTablePersistence", "expression", "float", "getCurrentSessionAndUser",
    "getMarketCalendar", "getPersistenceMeta", "getStreamEngine", "getStreamEngineStat",
    "getStreamTableProperty", "getStreamingStat", "getTopicProcessedOffset", "getUserAccess", "isJIT",
    "publishTableRows", "removeTopicOffset", "runSQL", "setDynamicConfig", "setStreamTableFilterColumn",
    "setStreamTableTimestamp", "streamFilter", "subscribeTable", "unsubscribeTable",
    "changePwd", "createUser", "deleteUser", "getUserList", "resetPwd",
};

std::string listed(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += " " + n;
    return out;
}

TEST(FunctionRegistryAgreement, PublishedNamesAndRegisteredFunctionsAgree) {
    SessionSP session = DerevoDOLib::createSession();
    const std::set<std::string> published(
        vudore_vadezizi::kBuiltinFunctionNames,
        vudore_vadezizi::kBuiltinFunctionNames + vudore_vadezizi::kBuiltinFunctionCount);
    ASSERT_EQ(published.size(), vudore_vadezizi::kBuiltinFunctionCount) << "a name is published twice";

    std::vector<std::string> unregistered, nowRegistered;
    for (const std::string& name : published) {
        bool registered = !session->getFunctionDef(name).isNull();
        bool awaited = kAwaitingImplementation.count(name) > 0;
        if (!registered && !awaited) unregistered.push_back(name);
        if (registered && awaited) nowRegistered.push_back(name);
    }
    EXPECT_TRUE(unregistered.empty()) << "published but not registered:" << listed(unregistered);
    EXPECT_TRUE(nowRegistered.empty()) << "registered now, remove from kAwaitingImplementation:"
                                       << listed(nowRegistered);

    std::vector<std::string> unpublished;
    std::set<std::string> registered;
    for (const std::string& name : script::FunctionRegistry::global().names()) {
        registered.insert(name);
        // operator forms ("+_2", "-_1") are reached through operators, not by name
        if (!std::isalpha(static_cast<unsigned char>(name[0]))) continue;
        if (!published.count(name) && !kUnpublished.count(name)) unpublished.push_back(name);
    }
    EXPECT_TRUE(unpublished.empty()) << "registered but neither published nor listed as unpublished:"
                                     << listed(unpublished);

    std::vector<std::string> stale;
    for (const std::string& name : kUnpublished)
        if (!registered.count(name) || published.count(name)) stale.push_back(name);
    EXPECT_TRUE(stale.empty()) << "listed as unpublished but not a registered, unpublished name:" << listed(stale);
    for (const std::string& name : kAwaitingImplementation)
        EXPECT_TRUE(published.count(name)) << name << " is awaited but not published";
}

}  // namespace
