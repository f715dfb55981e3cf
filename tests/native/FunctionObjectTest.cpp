/*
 * Tests the function objects that Util builds around plain C++ entries: system functions, system
 * procedures, partial applications and resources. joinTexts joins the texts of its arguments with
 * commas, so each result shows the order in which a partial function placed its arguments.
 * countClose records in file-level counters how often a resource's close procedure ran and which
 * id it received. loadTimeFunction is built during static initialisation, before any test runs. In
 * the partial-function cases, Expression::void_ or an empty pointer marks an open position that a
 * call argument fills.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Expression.h"
#include "FunctionUtil.h"
#include "Scalar.h"
#include "SystemFunction.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace function_object_test {

using namespace qrn;

namespace {

// Concatenates the texts of its arguments, so argument order is visible.
ConstantSP joinTexts(Heap*, std::vector<ConstantSP>& args) {
    std::string text;
    // The first argument gets no leading comma, so texts a, b, c give "a,b,c" and no arguments
    // give "".
    for (size_t i = 0; i < args.size(); ++i) text += (i ? "," : "") + args[i]->getString();
    return new String(text);
}

// Answers an empty pointer, to check what the caller turns such a result into.
ConstantSP returnsNothing(Heap*, std::vector<ConstantSP>&) { return ConstantSP(); }

// Shared by the close procedure; the Resource test resets it before closing.
int closeCalls = 0;
long long closedId = 0;
void countClose(Heap*, std::vector<ConstantSP>& args) {
    ++closeCalls;
    // Records the first argument's value read as a long, which for a resource close is its id.
    closedId = args.at(0)->getLong();
}

ConstantSP text(const char* s) { return new String(std::string(s)); }

// The vector is taken by value because call takes a non-const reference.
std::string callText(const FunctionDefSP& fn, std::vector<ConstantSP> args) {
    return fn->call(nullptr, args)->getString();
}

// Made during static initialisation, as plugins make theirs at load.
FunctionDefSP loadTimeFunction = Util::createSystemFunction("loadTime", &joinTexts, 0, 128, false);

}  // namespace

TEST(SystemFunction, CountsFlagsAndNames) {
    // The last argument sets the aggregated flag; loadTimeFunction passes false and reports not
    // aggregated.
    FunctionDefSP fn = Util::createSystemFunction("join", &joinTexts, 1, 3, true);
    EXPECT_EQ(fn->getName(), "join");
    EXPECT_EQ(fn->getDefType(), SYSFUNC);
    EXPECT_EQ(fn->getMinParamCount(), 1);
    EXPECT_EQ(fn->getMaxParamCount(), 3);
    EXPECT_TRUE(fn->isAggregatedFunction());
    EXPECT_FALSE(fn->isSequentialFunction());
    EXPECT_TRUE(fn->hasReturnValue());
    EXPECT_FALSE(fn->isUserDefined());
    EXPECT_EQ(fn->getType(), DT_FUNCTIONDEF);

    ASSERT_FALSE(loadTimeFunction.isNull());
    EXPECT_EQ(loadTimeFunction->getMaxParamCount(), 128);
    EXPECT_FALSE(loadTimeFunction->isAggregatedFunction());
}

TEST(SystemFunction, ChecksTheArgumentCountBeforeTheEntryRuns) {
    FunctionDefSP fn = Util::createSystemFunction("join", &joinTexts, 1, 2, false);
    EXPECT_EQ(callText(fn, {text("a"), text("b")}), "a,b");
    struct Case {
        size_t count;
        const char* message;
    };
    // Counts 0 and 3 lie just outside 1..2. joinTexts itself accepts any count, so these messages
    // can only come from the arity check.
    const Case cases[] = {{0, "Function 'join' takes 1 to 2 arguments but got 0"},
                          {3, "Function 'join' takes 1 to 2 arguments but got 3"}};
    for (const Case& c : cases) {
        std::vector<ConstantSP> args(c.count, text("x"));
        try {
            fn->call(nullptr, args);
            ADD_FAILURE() << "no error for " << c.count;
        } catch (const RuntimeException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(SystemFunction, AnEmptyResultAndAProcedureAnswerNothing) {
    FunctionDefSP fn = Util::createSystemFunction("none", &returnsNothing, 0, 0, false);
    std::vector<ConstantSP> none;
    // Even when the entry returns an empty pointer, the caller gets a non-null nothing value.
    ConstantSP r = fn->call(nullptr, none);
    ASSERT_FALSE(r.isNull());
    EXPECT_TRUE(r->isNothing());

    // The name, spaces and parentheses included, is used exactly as given.
    FunctionDefSP proc = Util::createSystemProcedure("backtestEngine onClose()", &countClose, 1, 1);
    EXPECT_EQ(proc->getDefType(), SYSPROC);
    EXPECT_FALSE(proc->hasReturnValue());
    EXPECT_EQ(proc->getMinParamCount(), 1);
    EXPECT_EQ(proc->getMaxParamCount(), 1);
    // The procedure takes exactly one argument, so an empty list is refused.
    EXPECT_THROW(proc->call(nullptr, none), RuntimeException);
}

TEST(PartialFunction, OpenPositionsTakeTheCallArgumentsInOrderAndExtrasAreAppended) {
    FunctionDefSP join = Util::createSystemFunction("join", &joinTexts, 0, 6, false);
    struct Case {
        std::vector<ConstantSP> fixed;
        std::vector<ConstantSP> call;
        const char* result;
        int minCount;
        int maxCount;
    };
    const ConstantSP& open = Expression::void_;
    // The max count is 6 minus the number of bound values, giving 5 in every case. The min count
    // is the number of open positions. A fixed value stays in its position; call arguments fill
    // the open positions left to right and any extras go at the end. An empty ConstantSP counts as
    // open, like void_.
    const Case cases[] = {
        {{text("a")}, {text("b"), text("c")}, "a,b,c", 0, 5},
        {{open, text("b"), open}, {text("a"), text("c")}, "a,b,c", 2, 5},
        {{open, text("b")}, {text("a"), text("c"), text("d")}, "a,b,c,d", 1, 5},
        {{ConstantSP(), text("b")}, {text("a")}, "a,b", 1, 5},
    };
    for (const Case& c : cases) {
        FunctionDefSP p = Util::createPartialFunction(join, c.fixed);
        SCOPED_TRACE(c.result);
        EXPECT_EQ(p->getDefType(), PARTIALFUNC);
        EXPECT_EQ(p->getName(), "join");
        EXPECT_EQ(p->getMinParamCount(), c.minCount);
        EXPECT_EQ(p->getMaxParamCount(), c.maxCount);
        EXPECT_EQ(callText(p, c.call), c.result);
    }
}

TEST(PartialFunction, ExplicitNullAndDefaultPlaceholdersAreFixedValues) {
    FunctionDefSP join = Util::createSystemFunction("join", &joinTexts, 0, 6, false);
    // null_ and default_ are bound values, not open positions. They are passed with empty texts,
    // so calling with z gives ",,z".
    FunctionDefSP p = Util::createPartialFunction(join, {Expression::null_, Expression::default_});
    EXPECT_EQ(static_cast<PartialFunctionDef*>(p.get())->getOpenCount(), 0);
    EXPECT_EQ(callText(p, {text("z")}), ",,z");
}

TEST(PartialFunction, TooFewArgumentsForTheOpenPositionsIsAnError) {
    FunctionDefSP join = Util::createSystemFunction("join", &joinTexts, 0, 6, false);
    FunctionDefSP p = Util::createPartialFunction(join, {Expression::void_, Expression::void_});
    std::vector<ConstantSP> one{text("a")};
    // Two open positions but only one argument.
    EXPECT_THROW(p->call(nullptr, one), RuntimeException);
    // A partial function needs a target function; a null one is refused.
    EXPECT_THROW(Util::createPartialFunction(FunctionDefSP(), {}), RuntimeException);
}

TEST(PartialFunction, APartialOfAPartialFillsBothLevels) {
    FunctionDefSP join = Util::createSystemFunction("join", &joinTexts, 0, 6, false);
    FunctionDefSP inner = Util::createPartialFunction(join, {Expression::void_, text("b"), Expression::void_});
    // outer binds "a" into inner's first open position, which leaves inner's last position for c.
    FunctionDefSP outer = Util::createPartialFunction(inner, {text("a")});
    EXPECT_EQ(callText(outer, {text("c")}), "a,b,c");
}

TEST(Resource, IdTextAndASingleClose) {
    FunctionDefSP onClose = Util::createSystemProcedure("backtestEngine onClose()", &countClose, 1, 1);
    // Arguments are the id, the text form and the procedure that close runs.
    ConstantSP handle = Util::createResource(123456789012LL, "engine1", onClose, nullptr);
    EXPECT_EQ(handle->getType(), DT_RESOURCE);
    EXPECT_EQ(handle->getForm(), DF_SCALAR);
    EXPECT_EQ(handle->getLong(), 123456789012LL);
    EXPECT_EQ(handle->getString(), "engine1");

    // A copy shares the closed state with its source.
    ConstantSP copy = handle->getValue();
    // Reset here so the count reflects only the closes below.
    closeCalls = 0;
    auto* resource = static_cast<Resource*>(handle.get());
    resource->close(nullptr);
    // Closing the copy after its source does not run the procedure again, so the count stays 1.
    static_cast<Resource*>(copy.get())->close(nullptr);
    EXPECT_EQ(closeCalls, 1);
    // The procedure received the resource's id as its argument.
    EXPECT_EQ(closedId, 123456789012LL);
    EXPECT_TRUE(static_cast<Resource*>(copy.get())->isClosed());
}

}  // namespace function_object_test
