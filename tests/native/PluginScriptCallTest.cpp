/*
 * Registers native functions under a plugin name and checks that session scripts reach them by
 * their qualified name. The calls are checked in expressions, nested, assigned, inside a user
 * function, as a function value and through each. Unknown names and wrong argument counts are
 * checked to throw. Each test registers what it uses before creating its session, so the tests do
 * not depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DerevoDOLib.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace plugin_script_call_test {

using namespace qrn;

namespace {

// Takes the first argument as an int and adds one.
ConstantSP addOne(Heap*, std::vector<ConstantSP>& args) { return new Int(args[0]->getInt() + 1); }

// Sums every argument passed as ints.
ConstantSP addAll(Heap*, std::vector<ConstantSP>& args) {
    int sum = 0;
    for (const ConstantSP& a : args) sum += a->getInt();
    return new Int(sum);
}

}  // namespace

// Plugin functions are filed under "Plugin::fn"; scripts reach them by that name.
TEST(PluginScriptCall, ScriptsCallPluginFunctionsByQualifiedName) {
    Util::registerPluginFunction("ScriptPlugin", "addOne", &addOne, 1, 1);
    // addAll is registered with 1, 3 and is called below with three arguments.
    Util::registerPluginFunction("ScriptPlugin", "addAll", &addAll, 1, 3);
    SessionSP s = DerevoDOLib::createSession();

    struct Case {
        const char* script;
        const char* result;
    };
    const Case cases[] = {
        {"ScriptPlugin::addOne(1)", "2"},
        {"ScriptPlugin::addOne(1) * 10", "20"},
        {"ScriptPlugin::addOne(ScriptPlugin::addOne(1))", "3"},
        {"ScriptPlugin::addAll(1, 2, 3)", "6"},
        {"x = ScriptPlugin::addOne(41); x", "42"},
        {"def viaPlugin(a) { return ScriptPlugin::addOne(a) }\nviaPlugin(9)", "10"},
        {"f = ScriptPlugin::addOne; f(4)", "5"},
        {"each(ScriptPlugin::addOne, 1 2 3)", "[2,3,4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ConstantSP r = DerevoDOLib::runScript(s, c.script);
        ASSERT_FALSE(r.isNull());
        EXPECT_EQ(r->getString(), c.result);
    }
}

TEST(PluginScriptCall, UnknownOrMisusedPluginFunctionsFail) {
    // addOne is registered with 1, 1, and the two-argument call below is expected to throw.
    Util::registerPluginFunction("ScriptPlugin", "addOne", &addOne, 1, 1);
    SessionSP s = DerevoDOLib::createSession();
    for (const char* script : {"ScriptPlugin::absent(1)", "NoSuchPlugin::addOne(1)", "ScriptPlugin::addOne(1, 2)"}) {
        SCOPED_TRACE(script);
        EXPECT_ANY_THROW(DerevoDOLib::runScript(s, script));
    }
}

}  // namespace plugin_script_call_test
