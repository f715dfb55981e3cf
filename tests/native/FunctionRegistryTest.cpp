// The function library's registry: a family's rows reach the evaluator with
// their arity and kind, and a body's errors carry the name it is registered
// under.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Exceptions.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "../../base/pellan/src/functions/Registry.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace function_registry_test {

using namespace qrn;

namespace {

ConstantSP probe(builtin::Call& c) {
    if (c.size() > 2) c.fail(std::string(c.name) + ": takes at most two arguments here");
    if (c.size() > 1) c.fail("takes one argument here");
    return new String(c.name);
}

// Two names over one body: each call sees the name it was made under.
const builtin::Family probes{{
    builtin::fn<"registryProbe", &probe>(1, 3, builtin::Kind::Scalar, "registryProbe(X)"),
    builtin::fn<"registryProbeAgg", &probe>(1, 3, builtin::Kind::Aggregate, "registryProbeAgg(X)"),
}};

TEST(FunctionRegistry, RowsReachTheEvaluatorWithArityKindAndName) {
    struct Row {
        const char* name;
        bool aggregate;
    };
    script::Interpreter in;
    for (Row row : {Row{"registryProbe", false}, Row{"registryProbeAgg", true}}) {
        SCOPED_TRACE(row.name);
        const script::SystemFunction* f = script::FunctionRegistry::global().find(row.name);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->minArgs, 1);
        EXPECT_EQ(f->maxArgs, 3);
        EXPECT_EQ(f->def->isAggregatedFunction(), row.aggregate);
        EXPECT_EQ(in.run(std::string(row.name) + "(1)")->getString(), row.name);
        try {
            in.run(std::string(row.name) + "(1, 2)");
            ADD_FAILURE() << "no error";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(e.getFunctionName(), row.name);
            EXPECT_EQ(std::string(e.what()), std::string(row.name) + ": takes one argument here");
        }
        // A message that already names the function gets no second prefix.
        try {
            in.run(std::string(row.name) + "(1, 2, 3)");
            ADD_FAILURE() << "no error";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(std::string(e.what()), std::string(row.name) + ": takes at most two arguments here");
        }
        const auto& rows = builtin::registeredFunctions();
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const builtin::FunctionInfo& i) { return std::string(i.name) == row.name; });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(std::string(it->signature), std::string(row.name) + "(X)");
    }
}

// Library functions name themselves in their argument errors, at the start of
// the message.
TEST(FunctionRegistry, LibraryErrorsNameTheFunctionCalled) {
    script::Interpreter in;
    for (const char* script : {"mavg(1 2 3, 0)", "msum(1 2 3, 0)", "mmin(1 2, 1, 2)", "mmax(1, 2)", "cummax(1)",
                               "cumsum(1)", "ema(1 2 3, 0)", "mcount(1 2, -1)", "tmsum(2 1, 1 2, 2)",
                               "tmpercentile(1 2, 1 2, 120, 2)", "tmfirst(1 2, 1, 2)", "tmlast(1 2, 1, 2)",
                               "tmmax(1 2, 1 2, 0)", "tmcorr(2 1, 1 2, 1 2, 2)", "mpercentile(1 2 3, 120, 2)",
                               "cumnunique(1)", "mbeta(1 2 3, 1 2, 2)", "mskew(1 2, 0)", "mfirst(1, 2)", "inverse(1 2)",
                               "bar(1 2, 0)", "take(1 2, `a)",
                               // bodies shared by two names, or by template, report the name called
                               "loop(1, 2 3)", "ploop(1, 2 3)", "call(1, 2)", "pcall(1, 2)", "lshift(1.5, 1)",
                               "rshift(1.5, 1)", "eachPre(1, 2 3)", "eachPost(1, 2 3)", "reduce(add, take(1, 0))",
                               "replaceColumn!(1, `a, 1)", "upsert!(1, 2)", "rename!(1, `a)", "cubicSpline(1 2, 1)",
                               "tTest(1)", "fminSLSQP(1, 1)", "database(\"\", 1)"}) {
        SCOPED_TRACE(script);
        std::string name(script, std::string(script).find('('));
        try {
            in.run(script);
            ADD_FAILURE() << "no error";
        } catch (const IllegalArgumentException& e) {
            EXPECT_EQ(e.getFunctionName(), name);
            // The message starts with the name, once.
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(name + ": ", 0), 0u) << text;
            EXPECT_EQ(text.find(name + ": ", 1), std::string::npos) << text;
        }
    }
}

}  // namespace

}  // namespace function_registry_test
