#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Exceptions.h"
#include "MetaCode.h"
#include "ScriptInterpreter.h"
#include "SqlEngine.h"
#include "ContainerUtil.h"
#include "Table.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace sql_statement_test {

using namespace qrn;
using namespace qrn::script;

namespace {

// A table as "name=[values] name=[values]", a vector or scalar as its text.
std::string describe(const ConstantSP& v) {
    if (v->getForm() != DF_TABLE) return v->getString();
    auto* t = static_cast<Table*>(v.get());
    std::string out;
    for (int i = 0; i < t->columns(); ++i)
        out += (i ? " " : "") + t->getColumnName(i) + "=" + t->getColumn(i)->getString();
    return out;
}

class SqlStatement : public ::testing::Test {
protected:
    Interpreter in;

    void SetUp() override { in.setVariable("t", sample()); }

    // sym, qty, price, day over six rows; qty has a null in row 4 (0-based).
    ConstantSP sample() {
        std::vector<std::string> names{"sym", "qty", "price", "day"};
        std::vector<ConstantSP> cols{in.run("symbol(`a`b`a`c`b`a)"), in.run("1 2 3 4 NULL 6"),
                                     in.run("10.0 20.0 30.0 40.0 50.0 60.0"),
                                     in.run("2024.01.01 2024.01.01 2024.01.02 2024.01.02 2024.01.03 2024.01.03")};
        return Util::createTable(names, cols);
    }

    std::string run(const std::string& script) { return describe(in.run(script)); }

    void expectError(const std::string& script, const std::string& fragment) {
        SCOPED_TRACE(script);
        try {
            in.run(script);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
};

struct QueryCase {
    const char* script;
    const char* expected;
};

TEST_F(SqlStatement, SelectStatements) {
    const QueryCase cases[] = {
        {"select * from t",
         "sym=[\"a\",\"b\",\"a\",\"c\",\"b\",\"a\"] qty=[1,2,3,4,,6] price=[10,20,30,40,50,60] "
         "day=[2024.01.01,2024.01.01,2024.01.02,2024.01.02,2024.01.03,2024.01.03]"},
        // several conditions narrow one after another
        {"select sym, qty from t where qty > 2, price < 60", "sym=[\"a\",\"c\"] qty=[3,4]"},
        {"select sym, qty from t where sym in `a`c and qty between 2:4", "sym=[\"a\",\"c\"] qty=[3,4]"},
        {"select sym from t where sym like \"%a%\" or qty = 2", "sym=[\"a\",\"b\",\"a\",\"a\"]"},
        {"select sym from t where not (sym in `a`b)", "sym=[\"c\"]"},
        {"select sym, qty * 2 as q2 from t where day = 2024.01.02", "sym=[\"a\",\"c\"] q2=[6,8]"},
        {"exec qty from t where sym = `a", "[1,3,6]"},
        {"exec sum(qty) from t", "16"},
        {"select count(*) from t", "count=[6]"},
        {"select * from t where qty > 100", "sym=[] qty=[] price=[] day=[]"},
        // group by: keys first, in key order; aggregates per group (nulls skipped)
        {"select sum(qty), avg(price), count(qty), min(price), max(qty), first(qty), last(price) from t group by sym",
         "sym=[\"a\",\"b\",\"c\"] sum_qty=[10,2,4] avg_price=[33.333333333333336,35,40] count_qty=[3,1,1] "
         "min_price=[10,20,40] max_qty=[6,2,4] first_qty=[1,2,4] last_price=[60,50,40]"},
        {"select sum(qty) as s from t group by sym having sum(qty) > 3", "sym=[\"a\",\"c\"] s=[10,4]"},
        {"select sum(qty * price) as v from t group by sym, day",
         "sym=[\"a\",\"a\",\"a\",\"b\",\"b\",\"c\"] day=[2024.01.01,2024.01.02,2024.01.03,2024.01.01,2024.01.03,"
         "2024.01.02] v=[10,90,360,40,,160]"},
        {"select sym, max(price) - min(price) as spread from t group by sym",
         "sym=[\"a\",\"b\",\"c\"] spread=[50,30,0]"},
        {"select count(*) as n from t group by day", "day=[2024.01.01,2024.01.02,2024.01.03] n=[2,2,2]"},
        {"select sum(qty) from t where qty > 100 group by sym", "sym=[] sum_qty=[]"},
        // context by: per-group rows, groups in key order
        {"select sym, qty, cumsum(qty) as c from t context by sym",
         "sym=[\"a\",\"a\",\"a\",\"b\",\"b\",\"c\"] qty=[1,3,6,2,,4] c=[1,4,10,2,2,4]"},
        {"select sym, sum(qty) as s from t context by sym",
         "sym=[\"a\",\"a\",\"a\",\"b\",\"b\",\"c\"] s=[10,10,10,2,2,4]"},
        {"select sym, price from t context by sym csort price limit -1", "sym=[\"a\",\"b\",\"c\"] price=[60,50,40]"},
        {"select sym, price from t context by sym limit 1", "sym=[\"a\",\"b\",\"c\"] price=[10,20,40]"},
        {"select sym, price from t context by sym having count(price) > 1",
         "sym=[\"a\",\"a\",\"a\",\"b\",\"b\"] price=[10,30,60,20,50]"},
        // ordering and limits
        {"select top 2 sym, price from t order by price desc", "sym=[\"a\",\"b\"] price=[60,50]"},
        {"select sym, price from t order by sym, price desc limit 3", "sym=[\"a\",\"a\",\"a\"] price=[60,30,10]"},
        {"select sym, price from t order by sym desc limit -2", "sym=[\"a\",\"a\"] price=[30,60]"},
        // a sort key that is not selected
        {"select sym from t order by price desc limit 2", "sym=[\"a\",\"b\"]"},
        {"select sym, qty from t context by sym order by qty desc",
         "sym=[\"a\",\"c\",\"a\",\"b\",\"a\",\"b\"] qty=[6,4,3,2,1,]"},
    };
    for (const QueryCase& c : cases) EXPECT_EQ(run(c.script), c.expected) << c.script;
}

TEST_F(SqlStatement, ColumnsAreCopies) {
    in.run("r = select qty from t; r[`qty] = 0 0 0 0 0 0");
    EXPECT_EQ(run("exec qty from t"), "[1,2,3,4,,6]");
    // a function that changes its argument in place gets the exec result, not the table's column
    in.run("append!(exec qty from t, 7)");
    EXPECT_EQ(run("exec qty from t"), "[1,2,3,4,,6]");
}

TEST_F(SqlStatement, UpdateAndDelete) {
    EXPECT_EQ(run("update t set price = price * 2 where sym = `a; exec price from t"), "[20,20,60,40,50,120]");
    // values cast to the column's type; a new column is null where no row was selected
    EXPECT_EQ(run("update t set qty = 7.0 where sym = `c; exec qty from t"), "[1,2,3,7,,6]");
    EXPECT_EQ(run("update t set flag = 1 where qty > 2; exec flag from t"), "[,,1,1,,1]");
    EXPECT_EQ(run("update t set total = sum(qty) context by sym; exec total from t"), "[10,2,10,7,2,10]");
    EXPECT_EQ(run("update t set price = 0 where qty > 100; exec price from t"), "[20,20,60,40,50,120]");
    EXPECT_EQ(run("delete from t where qty = NULL or sym = `c; exec sym from t"), "[\"a\",\"b\",\"a\",\"a\"]");
    EXPECT_EQ(run("delete from t where qty > 100; exec count(*) from t"), "4");
    EXPECT_EQ(run("delete from t; exec count(*) from t"), "0");
}

TEST_F(SqlStatement, ColumnOnTheLeftParameterOnTheRight) {
    std::vector<std::string> names{"catalog", "schema", "dbUrl"};
    std::vector<ConstantSP> cols{in.run("`c1`c1`c2"), in.run("`s1`s2`s1"), in.run("`u1`u2`u3")};
    in.setVariable("catalogs", Util::createTable(names, cols));
    in.run("def getSchemaByCatalog(catalog) { return select * from catalogs where catalog = catalog }");
    in.run("def dbUrlOf(catalog, schema) { return exec dbUrl from getSchemaByCatalog(catalog) where schema=schema }");
    EXPECT_EQ(run("dbUrlOf(`c1, `s2)"), "[\"u2\"]");
    EXPECT_EQ(run("dbUrlOf(`c2, `s1)"), "[\"u3\"]");
    EXPECT_EQ(run("dbUrlOf(`c1, `nope)"), "[]");
    // a global of a column's name is hidden by the column
    in.run("qty = 100");
    EXPECT_EQ(run("exec qty from t where qty > 3"), "[4,6]");
    // a global of another name is a value (a null orders below every number)
    in.run("limitQty = 3");
    EXPECT_EQ(run("exec qty from t where qty < limitQty"), "[1,2,]");
}

// A lambda inside a query sees its own parameters, not the columns of the same names.
TEST_F(SqlStatement, LambdasKeepTheirOwnNames) {
    EXPECT_EQ(run("exec each(qty -> qty + 1, price) from t where sym = `a"), "[11,31,61]");
    EXPECT_EQ(run("exec each(qty -> qty + 1, price) from t where sym = `a"), run("each(x -> x + 1, 10.0 30.0 60.0)"));
}

TEST_F(SqlStatement, Errors) {
    expectError("select * from 1 2 3", "table after 'from'");
    expectError("select nope from t", "Undefined variable 'nope'");
    expectError("select qty from t group by sym", "one value per group");
    expectError("select qty from t where qty > 1 2", "same length");
    expectError("select qty from t where 1 2", "one boolean per row");
}

}  // namespace

namespace {

// Sums of large integers stay exact per group (a double would round them).
TEST(SqlGroupedKernel, IntegralSumsAreExact) {
    Interpreter in;
    std::vector<std::string> names{"k", "v"};
    std::vector<ConstantSP> cols{in.run("1 1 2 2 2"), in.run("[9007199254740993, 2, -5, NULL, 7]")};
    in.setVariable("t", Util::createTable(names, cols));
    EXPECT_EQ(describe(in.run("select sum(v), min(v), max(v), count(v) from t group by k")),
              "k=[1,2] sum_v=[9007199254740995,2] min_v=[2,-5] max_v=[9007199254740993,7] count_v=[2,2]");
    in.setVariable("t", Util::createTable(names, {in.run("1 1 2"), in.run("NULL NULL 3")}));
    EXPECT_EQ(describe(in.run("select sum(v), max(v) from t group by k")), "k=[1,2] sum_v=[,3] max_v=[,3]");
}

}  // namespace

}  // namespace sql_statement_test
