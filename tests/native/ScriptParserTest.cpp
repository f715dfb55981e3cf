/*
 * Checks the parser by round trip. parseScript or parseExpression builds a ScriptAst, and
 * printScript renders it in a normalized form that wraps operator applications in parentheses, so
 * each expected string shows how the source was grouped. Other tests read the tree directly,
 * checking node kinds, meta-code text and line and column positions. Syntax errors surface as
 * ScriptSyntaxError, whose detail, line and column are compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "ScriptParser.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace script_parser_test {

using namespace qrn::script;

namespace {

// A source and its expected printed form. An empty printed string means the script has no
// statements.
struct Case {
    const char* source;
    const char* printed;
};

// A syntax error is reported as a failure carrying its message, and it does not stop the remaining
// cases.
void expectPrinted(const Case* cases, size_t n) {
    for (size_t k = 0; k < n; ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.source);
        try {
            EXPECT_EQ(printScript(parseScript(c.source)), c.printed);
        } catch (const ScriptSyntaxError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

TEST(ScriptParser, Precedence) {
    // ||, && and ! normalize to or, and and not. pow groups to the right and binds tighter than a
    // minus on a name. A minus glued to a literal makes a negative literal, so -2 * 3 keeps -2
    // whole. : binds looser than +. A single = inside an expression or argument becomes ==. In
    // between, the first and belongs to the range and is rewritten as a pair.
    const Case cases[] = {
        {"1 + 2 * 3", "(1 + (2 * 3))"},
        {"(1 + 2) * 3", "((1 + 2) * 3)"},
        {"1 - 2 - 3", "((1 - 2) - 3)"},
        {"a / b \\ c % d", "(((a / b) \\ c) % d)"},
        {"a < b and c", "((a < b) and c)"},
        {"a or b and c", "(a or (b and c))"},
        {"a || b && !c", "(a or (b and (not c)))"},
        {"not a == b", "(not (a == b))"},
        {"-x * y", "((-x) * y)"},
        {"-2 * 3", "(-2 * 3)"},
        {"a - -1", "(a - -1)"},
        {"2 pow 3 * 4", "((2 pow 3) * 4)"},
        {"2 pow 3 pow 2", "(2 pow (3 pow 2))"},
        {"-a pow 2", "(-(a pow 2))"},
        {"a & b == c", "((a & b) == c)"},
        {"a | b ^ c & d", "(a | (b ^ (c & d)))"},
        {"x in y and z", "((x in y) and z)"},
        {"x not in y", "(x not in y)"},
        {"x ge y and z", "((x ge y) and z)"},
        {"a + 1 join b * 2", "((a + 1) join (b * 2))"},
        {"1 + 2 : 5", "((1 + 2):5)"},
        {"f(a = 1)", "f((a == 1))"},
        {"x = a = b", "x = (a == b)"},
        {"s like \"A%\"", "(s like \"A%\")"},
        {"p between 1:3", "(p between (1:3))"},
        {"p between 1 and 3 and q", "((p between (1:3)) and q)"},
        {"p not between 1:3", "(p not between (1:3))"},
        {"and(a, b)", "and(a, b)"},
    };
    expectPrinted(cases, std::size(cases));
}

TEST(ScriptParser, Operands) {
    // Two blank-separated numbers with a minus glued to the second stay a subtraction. Date
    // vectors print their items as DATE(days since 1970.01.01). d = {} is an empty dictionary, but
    // {} alone is an empty block printed "{ }". < opens meta-code only where an operand is
    // expected, so x < y stays a comparison. A one-item tuple keeps its trailing comma, and f{...}
    // keeps its empty slots.
    const Case cases[] = {
        {"[1, 2, 3]", "[1, 2, 3]"},
        {"[]", "[]"},
        {"1 2 3", "[1, 2, 3]"},
        {"x = 1.5 -2.5", "x = (1.5 - 2.5)"},
        {"[1, -2]", "[1, -2]"},
        {"`a`b`c", "[`a, `b, `c]"},
        {"2024.01.02 2024.01.03", "[DATE(19724), DATE(19725)]"},
        {"(a, b, c)", "(a, b, c)"},
        {"(a,)", "(a,)"},
        {"()", "()"},
        {"d = {a: 1, \"b\": 2, `c: 3}", "d = {\"a\": 1, \"b\": 2, `c: 3}"},
        {"d = {}", "d = {}"},
        {"{}", "{ }"},
        {"f(x, y)", "f(x, y)"},
        {"f()", "f()"},
        {"f{a, }", "f{a, }"},
        {"f{, b}(1)", "f{, b}(1)"},
        {"v[i]", "v[i]"},
        {"v[a:b]", "v[(a:b)]"},
        {"v[:3]", "v[(:3)]"},
        {"v[2:]", "v[(2:)]"},
        {"msg[sym][\"close\"]", "msg[sym][\"close\"]"},
        {"t.col", "t.col"},
        {"a.b.c(1)[2]", "a.b.c(1)[2]"},
        {"Mod::f(1)", "Mod::f(1)"},
        {"append!(v, 1)", "append!(v, 1)"},
        {"x -> x + 1", "(x) -> (x + 1)"},
        {"(x, y) -> x * y", "(x, y) -> (x * y)"},
        {"each(x -> x + 1, v)", "each((x) -> (x + 1), v)"},
        {"def (a, b) { return a + b }", "def (a, b) { return (a + b) }"},
        {"<a + b>", "<(a + b)>"},
        {"<a> + 1", "(<a> + 1)"},
        {"<(a > b)>", "<(a > b)>"},
        {"x < y", "(x < y)"},
        {"NULL", "NULL"},
        {"00i", "00i"},
        {"5d", "5d"},
        {"\"a\\nb\"", "\"a\\nb\""},
    };
    expectPrinted(cases, std::size(cases));
}

TEST(ScriptParser, Statements) {
    // A next line starting with + b or with and continues the previous statement, while - b
    // becomes a separate negation and y join b a new statement. A line break inside f(...) does
    // not end it. (b) on its own line is a new statement, not a call on f(a). Empty statements
    // between semicolons vanish. if (a = 1) tests equality. share t as "st" prints the name
    // without quotes.
    const Case cases[] = {
        {"a = 1", "a = 1"},
        {"a, b = 1, 2", "a, b = 1, 2"},
        {"a, b = f()", "a, b = f()"},
        {"v[0] = 1", "v[0] = 1"},
        {"context[\"k\"] = v", "context[\"k\"] = v"},
        {"msg[sym][\"close\"] = 1.5", "msg[sym][\"close\"] = 1.5"},
        {"t.col = 2", "t.col = 2"},
        {"i += 1; j -= 2; k *= 3; m /= 4", "i += 1; j -= 2; k *= 3; m /= 4"},
        {"if (a = 1) b = 2 else b = 3", "if ((a == 1)) b = 2 else b = 3"},
        {"if (a) { b = 1 }\nelse { b = 2 }", "if (a) { b = 1 } else { b = 2 }"},
        {"if (a) b = 1; else b = 2;", "if (a) b = 1 else b = 2"},
        {"if (a) if (b) c else d", "if (a) if (b) c else d"},
        {"for (x in v) s += x", "for (x in v) s += x"},
        {"for (i in 0:10) { }", "for (i in (0:10)) { }"},
        {"for (i = 0; i < n; i += 1) { print(i) }", "for (i = 0; (i < n); i += 1) { print(i) }"},
        {"for (;;) break", "for (; ; ) break"},
        {"do { i += 1 } while (i < 10)", "do { i += 1 } while ((i < 10))"},
        {"while (true) { if (x) continue; break }", "while (true) { if (x) continue; break }"},
        {"def f(a, b = 2, mutable c) { c[0] = a + b; return c }",
         "def f(a, b = 2, mutable c) { c[0] = (a + b); return c }"},
        {"def f() { return }", "def f() { return }"},
        {"g = def (x) { return x * 2 }", "g = def (x) { return (x * 2) }"},
        {"share t as name", "share t as name"},
        {"share t as \"st\"", "share t as st"},
        {"print x, y", "print(x, y)"},
        {"print(x)", "print(x)"},
        {"try { f() } catch (ex) { print(ex) }", "try { f() } catch (ex) { print(ex) }"},
        {"try { f() } catch { }", "try { f() } catch { }"},
        {"a = 1\nb = 2\nf(a)\n(b)", "a = 1; b = 2; f(a); b"},
        {"x = a\n  + b", "x = (a + b)"},
        {"x = a\n  - b", "x = a; (-b)"},
        {"ok = a > 1\n  and b < 2", "ok = ((a > 1) and (b < 2))"},
        {"x = f(1,\n  2)", "x = f(1, 2)"},
        {"x = a\ny join b", "x = a; (y join b)"},
        {";; a = 1;;", "a = 1"},
        {"// only a comment", ""},
    };
    expectPrinted(cases, std::size(cases));
}

TEST(ScriptParser, Queries) {
    // Clause keywords at the start of a line continue the query, as with from, where, and and
    // order by across lines. But limit = 3 or context["x"] = 1 on a new line parses as an
    // assignment to a variable of that name. Comma-separated where conditions stay a list, and
    // order by a asc prints as order by a.
    const Case cases[] = {
        {"select * from t", "select * from t"},
        {"select top 10 * from t", "select top 10 * from t"},
        {"select a, sum(b) as s from t where c > 1, d = `A group by a having s > 0 order by s desc, a limit 5",
         "select a, sum(b) as s from t where (c > 1), (d == `A) group by a having (s > 0) order by s desc, a "
         "limit 5"},
        {"exec count(*) from t where x in 1 2 3", "exec count(*) from t where (x in [1, 2, 3])"},
        {"select * from t where sym like \"A%\" and price between 1:2",
         "select * from t where ((sym like \"A%\") and (price between (1:2)))"},
        {"select a from t context by sym csort time", "select a from t context by sym csort time"},
        {"r = select a,\n  b\nfrom t\nwhere a > 1\n  and b < 2\norder by a asc",
         "r = select a, b from t where ((a > 1) and (b < 2)) order by a"},
        {"update t set a = a + 1, b = 0 where c == 2", "update t set a = (a + 1), b = 0 where (c == 2)"},
        {"update t set a = 1 context by sym", "update t set a = 1 context by sym"},
        {"delete from t where a < 0", "delete from t where (a < 0)"},
        {"select * from t\nlimit = 3", "select * from t; limit = 3"},
        {"select * from t\ncontext[\"x\"] = 1", "select * from t; context[\"x\"] = 1"},
        {"def (catalog, schema) {return exec dbUrl from getSchemaByCatalog(catalog) where schema=schema}",
         "def (catalog, schema) { return exec dbUrl from getSchemaByCatalog(catalog) where (schema == schema) }"},
        {"select a from ej(t1, t2, `id) where t1.x > t2.y", "select a from ej(t1, t2, `id) where (t1.x > t2.y)"},
    };
    expectPrinted(cases, std::size(cases));
}

TEST(ScriptParser, ExpressionEntry) {
    // parseExpression reads a single expression. Here = compares, and a DATETIME literal prints as
    // seconds since 1970.01.01. A second operand after the first, as in a b, throws.
    EXPECT_EQ(printScript(parseExpression("sourceType = 0 or sourceType = 1")),
              "((sourceType == 0) or (sourceType == 1))");
    EXPECT_EQ(printScript(parseExpression("timestamp ge 2024.01.02T09:30:00")),
              "(timestamp ge DATETIME(1704187800))");
    EXPECT_THROW(parseExpression("a b"), ScriptSyntaxError);
}

TEST(ScriptParser, MetaCodeKeepsItsSourceText) {
    // The MetaCode node keeps its inner source as text. The spaces after < and the line break and
    // space before > are dropped, while spacing inside the expression is kept.
    ScriptAst ast = parseExpression("<  price * (1 + rate)\n >");
    // The expression sits in the first statement of the root, wrapped as an ExprStmt.
    const Node* e = ast.root->stmts[0]->as<ExprStmt>()->expr;
    ASSERT_EQ(e->kind, NodeKind::MetaCode);
    EXPECT_EQ(e->as<MetaCodeExpr>()->text, "price * (1 + rate)");
}

TEST(ScriptParser, NodePositions) {
    ScriptAst ast = parseScript("x = 1\n  y = foo(a,\n b)");
    ASSERT_EQ(ast.root->stmts.size(), 2u);
    const Node* second = ast.root->stmts[1];
    EXPECT_EQ(second->line, 2);
    EXPECT_EQ(second->col, 3);
    const auto* call = second->as<AssignStmt>()->value->as<CallExpr>();
    EXPECT_EQ(call->line, 2);
    EXPECT_EQ(call->col, 7);
    EXPECT_EQ(call->args[1]->line, 3);
    EXPECT_EQ(call->args[1]->col, 2);
}

TEST(ScriptParser, ErrorsNameLineAndColumn) {
    struct ErrCase {
        const char* source;
        int line;
        int col;
        const char* detail;
    };
    const ErrCase cases[] = {
        {"x = (1 + 2", 1, 11, "Expected ')' but found end of script"},
        {"a = 1\nb = [1, 2\nc = 3", 3, 1, "Expected ']' but found 'c'"},
        {"if x > 1 {}", 1, 4, "Expected '(' but found 'x'"},
        {"x = 1 +", 1, 8, "Unexpected end of script"},
        {"1 = x", 1, 1, "Cannot assign to this expression"},
        {"a, 2 = 1, 2", 1, 4, "Cannot assign to this expression"},
        {"a, b = 1, 2, 3", 1, 1, "The number of values does not match the number of assignment targets"},
        {"(a, 1) -> a", 1, 5, "Lambda parameters must be names"},
        {"def f(a) {\n  return a\n", 3, 1, "Expected '}' but found end of script"},
        {"x = a b", 1, 7, "Expected ';' or a line break but found 'b'"},
        {"y = <a + b", 1, 11, "Expected '>' to close meta-code but found end of script"},
        {"select a t", 1, 10, "Expected 'from' but found 't'"},
        {"x = p between 1, 2", 1, 16, "Expected ':' or 'and' in between but found ','"},
        {"f(\n  x,\n  ]\n)", 3, 3, "Unexpected ']'"},
        {"try { } f()", 1, 9, "Expected 'catch' but found 'f'"},
        {"x = 2024.02.30", 1, 5, "Invalid date literal"},
    };
    for (const ErrCase& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            parseScript(c.source);
            ADD_FAILURE() << "no error";
        } catch (const ScriptSyntaxError& e) {
            EXPECT_EQ(e.detail(), c.detail);
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.column(), c.col);
        }
    }
}

}  // namespace

}  // namespace script_parser_test
