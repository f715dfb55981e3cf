/*
 * Tests SQL queries and expressions built as meta-code in the script interpreter. It covers parsed
 * expression text, sql() queries compared with the same query written as text, context-by and
 * per-group limits, operator keys looked up by funcByName and combined into expressions, the
 * OperatorImp entry points called directly, CaseWhen rendering and the errors raised. Each test
 * gets a fresh fixture Interpreter holding the table t. Results are compared as strings through
 * describe, so a whole table is checked with one string equality.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "Exceptions.h"
#include "MetaCode.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "SqlEngine.h"
#include "Table.h"
#include "ScriptLexer.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace sql_meta_code_test {

using namespace qrn;
using namespace qrn::script;

namespace {

// Non-tables render with getString. A table becomes space-separated "name=values" pairs, one per
// column, e.g. "symbol=[...] running=[...]".
std::string describe(const ConstantSP& v) {
    if (v->getForm() != DF_TABLE) return v->getString();
    auto* t = static_cast<Table*>(v.get());
    std::string out;
    for (int i = 0; i < t->columns(); ++i)
        out += (i ? " " : "") + t->getColumnName(i) + "=" + t->getColumn(i)->getString();
    return out;
}

// In t, symbols alternate x and y over seven rows. The x prices 1.0 to 4.0 sit at rows 0, 2, 4 and
// 6, and the y prices 10.0 to 30.0 at rows 1, 3 and 5. rowNo equals each row's position.
class SqlMetaCode : public ::testing::Test {
protected:
    Interpreter in;

    void SetUp() override {
        // quotes of two symbols interleaved, with their row numbers
        std::vector<std::string> names{"symbol", "price", "sourceType", "tradeTime", "rowNo"};
        // Each column is built by running a script literal through the same interpreter the tests
        // use.
        std::vector<ConstantSP> cols{in.run("symbol(`x`y`x`y`x`y`x)"), in.run("1.0 10.0 2.0 20.0 3.0 30.0 4.0"),
                                     in.run("0 1 2 0 1 2 0"),
                                     in.run("2024.01.01 2024.01.01 2024.01.02 2024.01.02 2024.01.03 2024.01.03 "
                                            "2024.01.03"),
                                     in.run("0 1 2 3 4 5 6")};
        in.setVariable("t", Util::createTable(names, cols));
    }

    std::string run(const std::string& script) { return describe(in.run(script)); }
};

// The parsed code renders as the unchanged text wrapped in "< " and " >". An incomplete
// expression, or a second statement after a semicolon, throws ScriptSyntaxError. Last check: with
// x = 4, 4 * 2 + 1 gives "9".
TEST_F(SqlMetaCode, ParseExprTakesTheTextsOfQueries) {
    for (const char* text : {"symbol", "rowNo", "timestamp", "tradeTime", "sourceType = 0 or sourceType = 1",
                             "assetType = 0", "tradeTime ge 2024.01.02"}) {
        ConstantSP code = sql::parseExpression(text);
        EXPECT_EQ(code->getType(), DT_CODE) << text;
        EXPECT_EQ(code->getString(), std::string("< ") + text + " >");
    }
    EXPECT_THROW(sql::parseExpression("a +"), ScriptSyntaxError);
    EXPECT_THROW(sql::parseExpression("a = 1; b"), ScriptSyntaxError);
    EXPECT_EQ(run("x = 4; eval(parseExpr(\"x * 2 + 1\"))"), "9");
}

// Each meta-code query is evaluated, and its described result must equal that of the written
// query. From the pairs: the third argument is the where clause, the fourth the grouping with flag
// 1 giving group by, the ninth and tenth the order columns with their directions ([1, 0] is symbol
// ascending, price descending), the eleventh a limit, and a thirteenth of 1 gives exec.
TEST_F(SqlMetaCode, QueriesFromMetaCodeMatchTheirText) {
    struct Case {
        const char* meta;
        const char* text;
    };
    const Case cases[] = {
        {"sql(sqlCol(\"*\"), t, parseExpr(\"sourceType = 0 or sourceType = 1\"))",
         "select * from t where sourceType = 0 or sourceType = 1"},
        {"sql(sqlCol(\"*\"), t, parseExpr(\"tradeTime ge 2024.01.02\"))", "select * from t where tradeTime >= 2024.01.02"},
        {"sql(sqlCol(`symbol`price), t, [parseExpr(\"price > 2\"), parseExpr(\"sourceType != 1\")])",
         "select symbol, price from t where price > 2, sourceType != 1"},
        {"sql([sqlCol(\"symbol\"), sqlColAlias(parseExpr(\"sum(price)\"), \"total\")], t, NULL, sqlCol(\"symbol\"), 1)",
         "select symbol, sum(price) as total from t group by symbol"},
        {"sql(sqlCol(\"price\", funcByName(\"max\"), \"top\"), t, NULL, sqlCol(\"symbol\"), 1)",
         "select max(price) as top from t group by symbol"},
        {"sql(sqlCol(\"*\"), t, NULL, NULL, NULL, NULL, NULL, NULL, [sqlCol(\"symbol\"), sqlCol(\"price\")], [1, 0])",
         "select * from t order by symbol, price desc"},
        {"sql(sqlCol(\"price\"), t, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 2)", "select price from t limit 2"},
        // the table as meta-code, looked up when the query runs
        {"sql(sqlCol(\"price\"), parseExpr(\"t\"), parseExpr(\"symbol = `y\"))", "select price from t where symbol = `y"},
        {"sql(sqlCol(\"price\"), t, parseExpr(\"price > 3\"), NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1)",
         "exec price from t where price > 3"},
    };
    for (const Case& c : cases) EXPECT_EQ(run(std::string("eval(") + c.meta + ")"), run(c.text)) << c.meta;
}

// Per symbol in row order, then back in input order: result row i belongs to input row i.
TEST_F(SqlMetaCode, ContextByPerSymbolOrderedByRowNumber) {
    // Column references are built as meta-code once and reused as select item, grouping and
    // ordering.
    in.run("symbolRef = parseExpr(\"symbol\"); rowNoRef = parseExpr(\"rowNo\")");
    in.run("sel = flatten(join([symbolRef], sqlColAlias([parseExpr(\"cumsum(price)\")], [\"running\"])))");
    // Flag 0 turns the grouping into context by, so every input row keeps one output row. The x
    // prices 1,2,3,4 sum to 1,3,6,10 and the y prices 10,20,30 sum to 10,30,60, and ordering by
    // rowNo interleaves them back.
    EXPECT_EQ(run("eval(sql(sel, t, NULL, symbolRef, 0, NULL, NULL, NULL, rowNoRef))"),
              "symbol=[\"x\",\"y\",\"x\",\"y\",\"x\",\"y\",\"x\"] running=[1,10,3,30,6,60,10]");
}

// The last n rows of each symbol by row number, in row-number order.
TEST_F(SqlMetaCode, LastRowsPerGroup) {
    in.run("symbolRef = parseExpr(\"symbol\"); rowNoRef = parseExpr(\"rowNo\")");
    // With a limit of 2 per symbol, x keeps rows 4 and 6 and y keeps rows 3 and 5, which read
    // [3,4,5,6] in row-number order. A limit of 9 exceeds both groups, so all seven rows stay.
    EXPECT_EQ(run("exec rowNo from eval(sql(sqlCol(\"*\"), t, NULL, symbolRef, 0, rowNoRef, 0, NULL, rowNoRef, NULL, 2))"),
              "[3,4,5,6]");
    EXPECT_EQ(run("exec rowNo from eval(sql(sqlCol(\"*\"), t, NULL, symbolRef, 0, rowNoRef, 0, NULL, rowNoRef, NULL, 9))"),
              "[0,1,2,3,4,5,6]");
}

// With x = 7, the cases trace as follows: "\\_2" gives 3.5 while "/_2" gives the integer 3, 7 xor
// 1 gives 6, binaryExpr puts its first value on the left (10 - 7 = 3, 2 pow 7 = 128), (7 + 1) * 2
// gives 16, 2 * 7 + 7 gives 21, and add{1} applied to 7 gives 8.
TEST_F(SqlMetaCode, OperatorKeysBuildExpressions) {
    in.run("x = 7; b = true");
    struct Case {
        const char* script;
        const char* value;
    };
    const Case cases[] = {
        {"expression(funcByName(\"-_1\"), parseExpr(\"x\"))", "-7"},
        {"expression(funcByName(\"abs\"), parseExpr(\"-x\"))", "7"},
        {"expression(parseExpr(\"x\"), funcByName(\"+_2\"), 2)", "9"},
        {"expression(parseExpr(\"x\"), funcByName(\"-_2\"), 2)", "5"},
        {"expression(parseExpr(\"x\"), funcByName(\"*_2\"), 2)", "14"},
        {"expression(parseExpr(\"x\"), funcByName(\"\\\\_2\"), 2)", "3.5"},
        {"expression(parseExpr(\"x\"), funcByName(\"/_2\"), 2)", "3"},
        {"expression(parseExpr(\"x\"), funcByName(\"%_2\"), 4)", "3"},
        {"expression(parseExpr(\"x\"), funcByName(\"pow\"), 2)", "49"},
        {"expression(parseExpr(\"x\"), funcByName(\"<_2\"), 8)", "true"},
        {"expression(parseExpr(\"x\"), funcByName(\"<=_2\"), 7)", "true"},
        {"expression(parseExpr(\"x\"), funcByName(\"==_2\"), 7)", "true"},
        {"expression(parseExpr(\"x\"), funcByName(\"!=_2\"), 7)", "false"},
        {"expression(parseExpr(\"x\"), funcByName(\">_2\"), 8)", "false"},
        {"expression(parseExpr(\"x\"), funcByName(\">=_2\"), 8)", "false"},
        {"expression(parseExpr(\"b\"), funcByName(\"&_2\"), false)", "false"},
        {"expression(parseExpr(\"b\"), funcByName(\"|_2\"), false)", "true"},
        {"expression(parseExpr(\"x\"), funcByName(\"^_2\"), 1)", "6"},
        // the other operand on the left
        {"binaryExpr(10, parseExpr(\"x\"), funcByName(\"-_2\"))", "3"},
        {"binaryExpr(2, parseExpr(\"x\"), funcByName(\"pow\"))", "128"},
        // nested meta-code
        {"expression(expression(parseExpr(\"x\"), funcByName(\"+_2\"), 1), funcByName(\"*_2\"), 2)", "16"},
        {"makeCall(funcByName(\"sum\"), 1 2 3)", "6"},
        {"makeCall(funcByName(\"max\"), parseExpr(\"x\"), 10)", "10"},
        // a function without a name runs as the value it is
        {"makeCall(def (a, b) { return a * b + x }, 2, parseExpr(\"x\"))", "21"},
        {"makeCall(add{1}, parseExpr(\"x\"))", "8"},
    };
    for (const Case& c : cases) {
        ConstantSP code = in.run(c.script);
        EXPECT_EQ(code->getType(), DT_CODE) << c.script;
        // On failure, the message also shows the rendered code, so a wrongly built expression can
        // be seen.
        EXPECT_EQ(describe(in.evalCode(code)), c.value) << c.script << " built " << code->getString();
    }
    EXPECT_EQ(in.run("expression(parseExpr(\"x\"), funcByName(\"+_2\"), 2)")->getString(), "< x + 2 >");
    // The nested sum is parenthesised when it is the right operand of a product, so the rendering
    // keeps its grouping.
    EXPECT_EQ(in.run("binaryExpr(2, parseExpr(\"x + 1\"), funcByName(\"*_2\"))")->getString(), "< 2 * (x + 1) >");
}

// Every operator key used above must resolve in the session to a function definition.
TEST_F(SqlMetaCode, SessionResolvesOperatorKeys) {
    for (const char* key : {"-_1", "abs", "+_2", "-_2", "*_2", "\\_2", "/_2", "%_2", "pow", "<_2", "<=_2", "==_2",
                            "!=_2", ">_2", ">=_2", "&_2", "|_2", "^_2"}) {
        ConstantSP fn = in.getFunction(key);
        ASSERT_TRUE(fn) << key;
        EXPECT_EQ(fn->getType(), DT_FUNCTIONDEF) << key;
    }
}

// Calls the host operators directly with a null first argument. A qualified sqlCol, with Void for
// the skipped arguments and the table name last, still renders as the bare column. An unnamed
// select expression comes back as column col0, e.g. price * 2 over t gives [2,20,4,40,6,60,8].
TEST_F(SqlMetaCode, HostOperators) {
    std::vector<ConstantSP> name{new String("price")};
    ConstantSP col = OperatorImp::sqlCol(nullptr, name);
    EXPECT_EQ(col->getString(), "< price >");
    std::vector<ConstantSP> qualified{new String("price"), ConstantSP(new Void()), ConstantSP(new Void()), new String("t")};
    EXPECT_EQ(OperatorImp::sqlCol(nullptr, qualified)->getString(), "< price >");
    std::vector<ConstantSP> alias{col, new String("p")};
    EXPECT_EQ(OperatorImp::sqlColAlias(nullptr, alias)->getString(), "< price as p >");
    std::vector<ConstantSP> text{new String("price * 2")};
    ConstantSP parsed = OperatorImp::parseExpression(nullptr, text);
    std::vector<ConstantSP> query{parsed, in.getVariable("t")};
    ConstantSP q = OperatorImp::sql(nullptr, query);
    EXPECT_EQ(q->getType(), DT_CODE);
    EXPECT_EQ(describe(in.evalCode(q)), "col0=[2,20,4,40,6,60,8]");
    std::vector<ConstantSP> bad{new String("price >")};
    EXPECT_THROW(OperatorImp::parseExpression(nullptr, bad), ScriptSyntaxError);
}

TEST_F(SqlMetaCode, CaseWhen) {
    in.run("x = 5");
    // Conditions and results are parallel lists, followed by one default. They render as nested
    // iif with the first condition outermost. With x = 5, x < 3 fails and x < 6 holds, so the
    // result is "medium".
    ConstantSP code = new MetaCode(ConstantSP(new CaseWhen(
        {sql::parseExpression("x < 3"), sql::parseExpression("x < 6")},
        {sql::parseExpression("\"small\""), sql::parseExpression("\"medium\"")}, sql::parseExpression("\"large\""))));
    EXPECT_EQ(code->getType(), DT_CODE);
    EXPECT_EQ(code->getString(), "< iif(x < 3, \"small\", iif(x < 6, \"medium\", \"large\")) >");
    EXPECT_EQ(in.evalCode(code)->getString(), "medium");
    // over a column: element-wise
    ConstantSP q = in.run("sql(sqlCol(\"price\"), t, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 3)");
    ConstantSP bucket = new MetaCode(ConstantSP(new CaseWhen({sql::parseExpression("price > 5")},
                                                             {sql::parseExpression("1")}, sql::parseExpression("0"))));
    in.setVariable("bucket", bucket);
    // Applied over price [1,10,2,20,3,30,4], price > 5 gives [0,1,0,1,0,1,0].
    EXPECT_EQ(run("exec b from eval(sql(sqlColAlias(bucket, \"b\"), t))"), "[0,1,0,1,0,1,0]");
}

TEST_F(SqlMetaCode, Errors) {
    // A grouping flag of 2 is refused when the query is built, while an unknown column fails only
    // when the query is evaluated.
    EXPECT_THROW(in.run("sql(sqlCol(\"*\"), t, NULL, sqlCol(\"symbol\"), 2)"), IllegalArgumentException);
    EXPECT_THROW(in.run("eval(sql(sqlCol(\"nope\"), t))"), RuntimeException);
    EXPECT_THROW(in.run("eval(1)"), RuntimeException);
    EXPECT_THROW(in.run("parseExpr(1)"), IllegalArgumentException);
}

}  // namespace

}  // namespace sql_meta_code_test
