// Which function values a caller may leave uncalled: only those whose call changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FunctionEffects.h"
#include "ScriptInterpreter.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace function_effects_test {

using namespace qrn;
using namespace qrn::script;

TEST(FunctionEffects, OnlyEmptyDefsAndTheEmptyFunctionDoNothing) {
    struct Case {
        const char* script;
        bool nothing;
    };
    const std::vector<Case> cases{
        {"def (mutable ctx, x) {}", true},
        {"def (a) {\n}", true},
        {"def (a, b = 1) {}", true},
        {"def (mutable ctx, x) { ctx[\"n\"] = 1 }", false},
        {"def (a) { return }", false},
        {"def (a) { print(a) }", false},
        {"def (a) { {} }", false},  // a nested block is a statement
        {"x -> x", false},
        {"sum", false},
    };
    Interpreter in;
    for (const Case& c : cases) {
        ConstantSP fn = in.run(c.script);
        ASSERT_EQ(fn->getType(), DT_FUNCTIONDEF) << c.script;
        EXPECT_EQ(callDoesNothing(static_cast<const FunctionDef&>(*fn)), c.nothing) << c.script;
    }
    ConstantSP empty = new JITEmptyFunctionDef();
    EXPECT_TRUE(callDoesNothing(static_cast<const FunctionDef&>(*empty)));
}

}  // namespace function_effects_test
