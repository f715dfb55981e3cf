#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace sql_query_test {

using namespace qrn;
using namespace qrn::script;

namespace {

struct QueryCase {
    const char* script;
    const char* expected;   // the result's text
};

// sym price qty: A 10 100, B 11 200, A 12 300, C 13 400, B 14 500
class SqlQuery : public ::testing::Test {
protected:
    void SetUp() override {
        in.run("t = table(10:0, `sym`price`qty, [\"STRING\", \"DOUBLE\", \"INT\"]);"
               "append!(t, table(`A`B`A`C`B, 10.0 11.0 12.0 13.0 14.0, 100 200 300 400 500))");
    }

    std::string text(const std::string& script) {
        try {
            return in.run(script)->getString();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    void expectCases(const std::vector<QueryCase>& cases) {
        for (const QueryCase& c : cases) EXPECT_EQ(text(c.script), c.expected) << c.script;
    }

    Interpreter in;
};

TEST_F(SqlQuery, FiltersAndColumns) {
    expectCases({
        {"exec qty from t", "[100,200,300,400,500]"},
        {"exec price from t where sym = \"A\"", "[10,12]"},
        {"exec qty from t where sym in `A`C, price between 11:13", "[300,400]"},
        {"exec qty from t where sym = \"A\" or qty > 400", "[100,300,500]"},
        {"exec qty from t where sym like \"%B\"", "[200,500]"},
        {"exec qty from t where qty > 1000", "[]"},
        {"exec price * qty as amount from t where sym == \"B\"", "[2200,7000]"},
        {"exec sum(qty) from t", "1500"},
        {"exec count(*) from t where price > 11", "3"},
        {"columnNames(select * from t)", "[\"sym\",\"price\",\"qty\"]"},
        {"columnNames(select sym, price as px from t)", "[\"sym\",\"px\"]"},
        {"rows(select * from t where qty > 1000)", "0"},
        {"select sum(qty), avg(price) from t", "sum_qty avg_price\n------- ---------\n1500    12\n"},
    });
}

TEST_F(SqlQuery, GroupByGivesOneRowPerKeyInKeyOrder) {
    expectCases({
        {"exec sym from (select sum(qty) from t group by sym)", "[\"A\",\"B\",\"C\"]"},
        {"exec sum_qty from (select sum(qty) from t group by sym)", "[400,700,400]"},
        {"exec total from (select sym, sum(qty) as total from t group by sym)", "[400,700,400]"},
        {"exec count from (select count(*) from t group by sym having count(*) > 1)", "[2,2]"},
        {"exec avg_price from (select avg(price) from t group by sym, qty > 150)", "[10,12,12.5,13]"},
        {"exec range from (select max(price) - min(price) as range from t group by sym)", "[2,3,0]"},
        {"exec sym from (select sum(qty) as total from t group by sym order by total desc)",
         "[\"B\",\"A\",\"C\"]"},
        {"rows(select sum(qty) from t where qty > 1000 group by sym)", "0"},
        {"columnNames(select sum(qty) from t where qty > 1000 group by sym)", "[\"sym\",\"sum_qty\"]"},
    });
}

TEST_F(SqlQuery, ContextByKeepsEveryRowPerGroup) {
    expectCases({
        {"exec cq from (select sym, cumsum(qty) as cq from t context by sym)", "[100,400,200,700,400]"},
        {"exec sym from (select sym, cumsum(qty) as cq from t context by sym)", "[\"A\",\"A\",\"B\",\"B\",\"C\"]"},
        {"exec p from (select prev(price) as p from t context by sym)", "[,10,,11,]"},
        // a key column shows each group's key; an expression key reads its rows
        {"exec sym from (select sym, qty from t context by sym, qty > 150)", "[\"A\",\"B\",\"B\",\"A\",\"C\"]"},
        {"exec big from (select qty > 150 as big from t context by sym, qty > 150)", "[false,true,true,true,true]"},
        {"exec qty from t context by sym having sum(qty) > 500", "[200,500]"},
        // the last row of each group: csort descending, then one row per group
        {"exec qty from t context by sym csort price desc limit 1", "[300,500,400]"},
        {"exec qty from t context by sym limit -1", "[300,500,400]"},
        // results back in input order through a row number
        {"exec cq from (select cumsum(qty) as cq from t context by sym order by qty)", "[100,200,400,400,700]"},
    });
}

TEST_F(SqlQuery, OrderingAndLimits) {
    expectCases({
        {"exec qty from t order by price desc", "[500,400,300,200,100]"},
        {"exec qty from t order by sym, price desc", "[300,100,500,200,400]"},
        {"exec qty from select top 2 * from t", "[100,200]"},
        {"exec qty from t limit 2", "[100,200]"},
        {"exec qty from t limit -2", "[400,500]"},
        {"exec sym from t order by qty limit 1", "[\"A\"]"},
        // order by a column of the table that the select list leaves out
        {"exec sym from t order by qty desc", "[\"B\",\"C\",\"A\",\"B\",\"A\"]"},
    });
}

TEST_F(SqlQuery, UpdateAndDeleteChangeTheTable) {
    EXPECT_EQ(text("update t set qty = qty * 2 where sym = \"A\"; exec qty from t"), "[200,200,600,400,500]");
    EXPECT_EQ(text("update t set flag = price > 11; exec flag from t"), "[false,false,true,true,true]");
    EXPECT_EQ(text("update t set total = sum(qty) context by sym; exec total from t"), "[800,700,800,400,700]");
    EXPECT_EQ(text("delete from t where sym = \"C\"; exec qty from t"), "[200,200,600,500]");
    EXPECT_EQ(text("delete from t; rows(t)"), "0");
}

// A name that is both a column and a parameter: the column on the left of a
// comparison, the parameter on the right.
TEST_F(SqlQuery, ParameterOnTheRightOfAComparison) {
    in.run("def bySym(t, sym) { return exec qty from t where sym = sym }");
    EXPECT_EQ(text("bySym(t, \"B\")"), "[200,500]");
    EXPECT_EQ(text("bySym(t, \"Z\")"), "[]");
    in.run("def over(t, qty) { return exec qty from t where qty > qty }");
    EXPECT_EQ(text("over(t, 250)"), "[300,400,500]");
    // elsewhere in the query the column wins
    in.run("def cols(t, price) { return exec price from t where qty > 350 }");
    EXPECT_EQ(text("cols(t, 0)"), "[13,14]");
}

TEST_F(SqlQuery, Errors) {
    EXPECT_NE(text("select * from 1").find("needs a table"), std::string::npos);
    EXPECT_NE(text("exec qty from t where qty").find("boolean per row"), std::string::npos);
    EXPECT_NE(text("select qty from t group by sym").find("one value per group"), std::string::npos);
}

}  // namespace

namespace {

// The grouped kernel (plain aggregates of columns) and the general path agree.
TEST_F(SqlQuery, GroupedKernelMatchesTheGeneralPath) {
    in.run("append!(t, table(`A`C, 9.5 20.0, 50 60)); update t set price = NULL where qty = 200");
    const char* kernel = "select sum(qty), avg(price), count(price), min(qty), max(price) from t group by sym";
    // +0 keeps each aggregate off the kernel
    const char* general = "select sum(qty) + 0 as sum_qty, avg(price) + 0 as avg_price, count(price) + 0 as "
                          "count_price, min(qty) + 0 as min_qty, max(price) + 0 as max_price from t group by sym";
    EXPECT_EQ(text(kernel), text(general));
    EXPECT_EQ(text("exec count_price from (" + std::string(kernel) + ")"), "[3,1,2]");
    EXPECT_EQ(text("typestr(exec min_qty from (" + std::string(kernel) + "))"), "INT VECTOR");
    // a user function shadows the built-in aggregate
    in.run("def max(x) { return 0 }");
    EXPECT_EQ(text("exec max_price from (select max(price) from t group by sym)"), "[0,0,0]");
}

}  // namespace

}  // namespace sql_query_test
