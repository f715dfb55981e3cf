// Forms of the script language that scripts written for the engine use from
// their first lines: type constants, `as` in table(...), negative items of
// blank-separated vectors, operators as function values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DerevoDOLib.h"
#include "ScriptInterpreter.h"
#include "ScriptParser.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace script_language_forms_test {

using namespace qrn;
using namespace qrn::script;

namespace {

// One script and the exact text it must produce. Errors are compared as text too, through the
// "error: " prefix that text() adds.
struct Case {
    const char* script;
    const char* expected;
};

class ScriptLanguageForms : public ::testing::Test {
protected:
    // A fresh interpreter for each test, shared in order by that test's cases. An assignment such
    // as INT = 99 therefore persists into the later cases of the same test.
    Interpreter in;

    // Returns the result's getString, or "error: " plus the exception message when running throws.
    // This lets error expectations sit in the same case tables as values.
    std::string text(const std::string& script) {
        try {
            return in.run(script)->getString();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    void expectCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(text(c.script), c.expected) << c.script;
    }
};

TEST_F(ScriptLanguageForms, TypeNamesAreTypeCodes) {
    // Type names evaluate to fixed integer codes. INT[] and DOUBLE[] each sit 64 above their
    // element code: 4 becomes 68 and 16 becomes 80.
    expectCases({
        {"VOID", "0"},
        {"BOOL", "1"},
        {"INT", "4"},
        {"LONG", "5"},
        {"DATE", "6"},
        {"TIMESTAMP", "12"},
        {"NANOTIMESTAMP", "14"},
        {"DOUBLE", "16"},
        {"SYMBOL", "17"},
        {"STRING", "18"},
        {"UUID", "19"},
        {"DATEHOUR", "28"},
        {"IPADDR", "30"},
        {"BLOB", "32"},
        {"DURATION", "36"},
        {"DECIMAL64", "38"},
        {"DICTIONARY", "27"},   // the type; the form is DICT
        {"INT[]", "68"},
        {"DOUBLE[]", "80"},
        {"typestr(INT)", "INT"},
        {"type(1.5) == DOUBLE", "true"},
    });
}

TEST_F(ScriptLanguageForms, FormsCategoriesAndObjectTypes) {
    // Form, category and object-type names are plain integers as well, so different families reuse
    // the same values: SCALAR, NOTHING and VAR are all 0.
    expectCases({
        {"SCALAR", "0"},
        {"VECTOR", "1"},
        {"PAIR", "2"},
        {"MATRIX", "3"},
        {"SET", "4"},
        {"DICT", "5"},
        {"TABLE", "6"},
        {"form(1 2) == VECTOR", "true"},
        {"NOTHING", "0"},
        {"INTEGRAL", "2"},
        {"FLOATING", "3"},
        {"TEMPORAL", "4"},
        {"LITERAL", "5"},
        {"DENARY", "11"},
        {"VAR", "0"},
        {"SHARED", "1"},
        {"DEF", "2"},
    });
}

TEST_F(ScriptLanguageForms, BuiltinsTakeTypeConstantsAndTypeNames) {
    // Each builtin accepts a type either as a constant such as LONG or as its name in a string,
    // and both spellings must give the same type.
    expectCases({
        {"typestr(cast(3, LONG))", "LONG"},
        {"typestr(cast(3, \"LONG\"))", "LONG"},
        {"typestr(array(INT, 0, 10))", "INT VECTOR"},
        {"typestr(array(\"DOUBLE\", 2))", "DOUBLE VECTOR"},
        {"size(array(DOUBLE, 0, 10))", "0"},
        {"t = table(10:0, `a`b, [INT, DOUBLE]); typestr(t.b)", "DOUBLE VECTOR"},
        {"t = table(10:0, `a`b, [\"INT\", \"STRING\"]); typestr(t.b)", "STRING VECTOR"},
    });
}

TEST_F(ScriptLanguageForms, VariablesAndFunctionsShadowConstants) {
    // A user binding with a type name wins over the constant. After INT = 99, INT is 99; a DATE
    // parameter holds a plain number; a column named DATE is read by exec.
    expectCases({
        {"INT = 99; INT", "99"},
        {"def f(DATE) { return DATE + 1 }; f(1)", "2"},
        {"t = table(1 2 as DATE); exec DATE from t", "[1,2]"},
    });
}

TEST_F(ScriptLanguageForms, AsNamesColumnsOfTable) {
    // A column without as gets a positional name, col1 for the second column. A nested table
    // contributes its own named columns in place. as anywhere outside table(...) is a syntax error
    // reported at column 1.
    expectCases({
        {"t = table(1 2 3 as a, 4 5 6 as b); columnNames(t)", "[\"a\",\"b\"]"},
        {"x = 1 2; t = table(x as a, 3 4); columnNames(t)", "[\"a\",\"col1\"]"},
        {"t = table(1 2 as a, table(3 4 as b, 5 6 as c), 7 8 as d); columnNames(t)",
         "[\"a\",\"b\",\"c\",\"d\"]"},
        {"t = table(1 2 as a); exec a from t", "[1,2]"},
        {"t = table(1 2 as price); exec p from (select price * 2 as p from t where price > 1)", "[4]"},
        {"sum(1 2 as a)", "error: Syntax Error: [line #1, column #1] 'as' names a column only in table(...)"},
    });
}

TEST_F(ScriptLanguageForms, BlankSeparatedVectorsWithNegativeNumbers) {
    // An identifier on the left keeps the minus an operator: a -2 subtracts, and a - 2 3 subtracts
    // a from... applies the subtraction to each item, giving [3,2]. In -2 pow 2 the minus applies
    // after pow, giving -4. A glued negative also survives inside a call such as sum.
    expectCases({
        {"1 -2 3", "[1,-2,3]"},
        {"1 2 -3", "[1,2,-3]"},
        {"1 -2 -3", "[1,-2,-3]"},
        {"-1 2 3", "[-1,2,3]"},
        {"-1 -2 -3", "[-1,-2,-3]"},
        {"1.5 -2.5 3", "[1.5,-2.5,3]"},
        {"typestr(1 -2l 3)", "LONG VECTOR"},
        {"- 1 2 3", "[-1,-2,-3]"},   // a spaced minus negates the whole vector
        {"1 - 2", "-1"},
        {"1-2", "-1"},
        {"1 -2", "-1"},               // two numbers alone keep the subtraction
        {"a = 5; a -2", "3"},
        {"a = 5; a - 2 3", "[3,2]"},
        {"-2 pow 2", "-4"},
        {"2 - -1", "3"},
        {"x = 1 -2 3\nx", "[1,-2,3]"},
        {"x = 1 2\n-3", "-3"},       // a line break ends the vector
        {"sum(1 -2 3)", "2"},
    });
}

TEST_F(ScriptLanguageForms, OperatorsAsFunctionValues) {
    // Operators passed as arguments act as two-argument functions. reduce(-, 10 1 2) computes (10
    // - 1) - 2 = 7, and reduce(\, 1.0 2 4) computes 1.0 / 2 / 4 = 0.125. An operator standing
    // alone as an assigned value is still a syntax error, while count(*) in a query keeps its
    // meaning.
    expectCases({
        {"reduce(+, 1 2 3)", "6"},
        {"reduce(*, 1 2 3 4)", "24"},
        {"reduce(-, 10 1 2)", "7"},
        {"accumulate(+, 1 2 3)", "[1,3,6]"},
        {"reduce(\\, 1.0 2 4)", "0.125"},
        {"reduce(%, 17 5)", "2"},
        {"each(<, 1 5, 3 3)", "[true,false]"},
        {"each(==, 1 2, 1 3)", "[true,false]"},
        {"reduce(&, 7 3)", "3"},
        {"reduce(|, 1 2)", "3"},
        {"reduce(and, [true, true, false])", "false"},
        {"call(+, 1, 2)", "3"},
        {"f = *; f(3, 4)", "error: Syntax Error: [line #1, column #5] Unexpected '*'"},
        {"t = table(1 2 as x); exec count(*) from t", "2"},
    });
}

// Through a session, as the binding runs scripts.
TEST(ScriptLanguageFormsSession, UndefTakesObjectTypeConstants) {
    // Runs through a session rather than a bare Interpreter. The lambda reuses the same session,
    // so a definition made in one call is seen by the next.
    SessionSP s = DerevoDOLib::createSession();
    auto run = [&](const std::string& script) { return DerevoDOLib::runScript(s, script); };
    // Creates one name of each object kind: variable x, function g and shared table sharedForms.
    // Each undef below then has something to remove.
    run("x = 1; def g() { return 1 }; share table(1 2 as a) as sharedForms");
    // Each defined, undef, defined triple checks that the object-type constant selects the kind:
    // the name is defined before its undef and gone after it.
    EXPECT_TRUE(run("defined(\"x\", VAR)")->getBool());
    run("undef(\"x\", VAR)");
    EXPECT_FALSE(run("defined(\"x\", VAR)")->getBool());
    EXPECT_TRUE(run("defined(\"g\", DEF)")->getBool());
    run("undef(\"g\", DEF)");
    EXPECT_FALSE(run("defined(\"g\", DEF)")->getBool());
    EXPECT_TRUE(run("defined(\"sharedForms\", SHARED)")->getBool());
    run("undef(\"sharedForms\", SHARED)");
    EXPECT_FALSE(run("defined(\"sharedForms\", SHARED)")->getBool());

}

struct PrintCase {
    const char* source;
    const char* printed;
};

TEST(ScriptLanguageFormsParser, PrintedForms) {
    // The printed form follows the same vector-versus-subtraction rule as evaluation. table(x as
    // a, y), operator arguments and INT[] print back unchanged.
    const PrintCase cases[] = {
        {"1 -2 3", "[1, -2, 3]"},
        {"1 -2", "(1 - 2)"},
        {"-1 2", "[-1, 2]"},
        {"a -2", "(a - 2)"},
        {"table(x as a, y)", "table(x as a, y)"},
        {"reduce(+, v)", "reduce(+, v)"},
        {"each(!=, a, b)", "each(!=, a, b)"},
        {"array(INT[], 0)", "array(INT[], 0)"},
    };
    for (const PrintCase& c : cases) {
        SCOPED_TRACE(c.source);
        try {
            EXPECT_EQ(printScript(parseScript(c.source)), c.printed);
        } catch (const ScriptSyntaxError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Empty brackets are accepted after a type name such as INT[], but v[] is rejected. as also needs
// a name after it.
TEST(ScriptLanguageFormsParser, EmptyBracketsOnlyAfterTypeNames) {
    EXPECT_THROW(parseScript("v[]"), ScriptSyntaxError);
    EXPECT_THROW(parseScript("f(x as)"), ScriptSyntaxError);
}

}  // namespace

}  // namespace script_language_forms_test
