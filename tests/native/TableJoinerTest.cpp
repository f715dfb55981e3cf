/*
 * Builds code objects for join calls with TableJoinerFactoryImp and checks that evaluating them
 * gives the same table as running the join in the session's script. Each test gets a fresh session
 * holding a table l with ids 1 to 3 and a table r with ids 2 to 4. variable turns a name into
 * parsed code, and evaluate runs code wrapped as MetaCode on the session's heap. The factory must
 * refuse names that are not joins, function definitions that are missing or belong to another
 * join, and argument counts a join does not take.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DerevoDOLib.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "Session.h"
#include "TableJoiner.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace table_joiner_test {

using namespace qrn;

namespace {

class TableJoinerTest : public ::testing::Test {
protected:
    void SetUp() override {
        session = DerevoDOLib::createSession();
        // The two tables share ids 2 and 3, so each join kind gives a different result to compare.
        session->run("l = table(1 2 3 as id, 10 20 30 as v); r = table(2 3 4 as id, 200 300 400 as w)");
    }

    ConstantSP variable(const std::string& name) {
        std::vector<ConstantSP> args{new String(name)};
        // Parsing the name yields code for the variable, so the joiner's script shows the name l
        // or r rather than a table value.
        return OperatorImp::parseExpression(session->getHeap().get(), args);
    }

    ConstantSP evaluate(const ConstantSP& code) {
        std::vector<ConstantSP> args{new MetaCode(code)};
        return OperatorImp::evaluate(session->getHeap().get(), args);
    }

    SessionSP session;
    TableJoinerFactoryImp factory;
};

TEST_F(TableJoinerTest, JoinerRunsTheJoinWhenEvaluated) {
    for (const char* name : {"lj", "ej", "aj", "fj"}) {
        ConstantSP code = factory.create(name, session->getFunctionDef(name), {variable("l"), variable("r"), new String("id")});
        // The joiner's script prints the arguments as given, with "id" as a string literal.
        EXPECT_EQ(code->getScript(), std::string(name) + "(l, r, \"id\")") << name;
        ConstantSP joined = evaluate(code);
        // The direct run passes the key as a symbol, `id; the joined result must still print the
        // same.
        ConstantSP direct = session->run(std::string(name) + "(l, r, `id)");
        ASSERT_TRUE(joined->isTable()) << name;
        EXPECT_EQ(joined->getString(), direct->getString()) << name;
    }
    ConstantSP cross = evaluate(factory.create("cj", session->getFunctionDef("cj"), {variable("l"), variable("r")}));
    // A cross join pairs each of l's three rows with each of r's three rows: 3 * 3 = 9. It takes
    // only the two tables.
    EXPECT_EQ(cross->size(), 9);
}

TEST_F(TableJoinerTest, RefusesWhatIsNoJoiner) {
    std::vector<ConstantSP> args{variable("l"), variable("r"), new String("id")};
    // Unknown name, a function that is not a join, a name without a function, a
    // function whose name differs from the joiner's.
    EXPECT_THROW(factory.create("xj", session->getFunctionDef("xj"), args), RuntimeException);
    // add is a real function but not a join, so it is refused like an unknown name.
    EXPECT_THROW(factory.create("add", session->getFunctionDef("add"), args), RuntimeException);
    EXPECT_THROW(factory.create("lj", FunctionDefSP(), args), RuntimeException);
    // The function definition must match the joiner's name: ej's definition under the name lj is
    // refused.
    EXPECT_THROW(factory.create("lj", session->getFunctionDef("ej"), args), RuntimeException);
    // Wrong argument counts throw IllegalArgumentException: lj with a single table, and cj given a
    // key it does not take.
    EXPECT_THROW(factory.create("lj", session->getFunctionDef("lj"), {variable("l")}), IllegalArgumentException);
    EXPECT_THROW(factory.create("cj", session->getFunctionDef("cj"), args), IllegalArgumentException);
}

}  // namespace

}  // namespace table_joiner_test
