// The language forms a strategy author writes, each evaluated to its typed value.
#include <gtest/gtest.h>

#include <string>

#include "Exceptions.h"
#include "ScriptInterpreter.h"
#include "ScriptParser.h"
#include "Types.h"
#include "ScalarUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace script_forms_test {

using namespace qrn;
using namespace qrn::script;

namespace {

// The expected result of one script: the data type of the result and the exact text getString
// returns for it.
struct FormCase {
    const char* script;
    DATA_TYPE type;
    const char* text;
};

// Runs the cases in order on the single interpreter passed in, so a variable assigned by one case
// is still visible to the cases after it. SCOPED_TRACE tags every failure with the script that
// caused it.
void expectCases(Interpreter& in, const FormCase* begin, const FormCase* end) {
    for (const FormCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->script);
        try {
            ConstantSP v = in.run(c->script);
            // Both sides go through getDataTypeString, so a mismatch prints two type names instead
            // of raw enum values.
            EXPECT_EQ(Util::getDataTypeString(v->getType()), Util::getDataTypeString(c->type));
            EXPECT_EQ(v->getString(), c->text);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "threw " << e.what();
        }
    }
}

TEST(ScriptForms, EveryLiteralKindEvaluatesToItsType) {
    // 2147483648 is one past the INT maximum, so it becomes a LONG; 2e3 gives a DOUBLE printed as
    // 2000 with no fraction; a null literal such as 00l prints as an empty string.
    const FormCase cases[] = {
        {"65c", DT_CHAR, "65"},
        {"'single'", DT_STRING, "single"},
        {"false", DT_BOOL, "false"},
        {"09:30:01", DT_SECOND, "09:30:01"},
        {"09:30:00.000000001", DT_NANOTIME, "09:30:00.000000001"},
        {"2024.01.02T09:30:00.000000005", DT_NANOTIMESTAMP, "2024.01.02T09:30:00.000000005"},
        {"2024.01.02T09", DT_DATEHOUR, "2024.01.02T09"},
        {"10m", DT_DURATION, "10m"},
        {"2e3", DT_DOUBLE, "2000"},
        {"2147483648", DT_LONG, "2147483648"},
        {"00l", DT_LONG, ""},
        {"00f", DT_FLOAT, ""},
        {"00F", DT_DOUBLE, ""},
        {"00N", DT_NANOTIMESTAMP, ""},
        {"decimal64(\"1.25\", 3)", DT_DECIMAL64, "1.250"},
        {"1.5 2.5 3.5", DT_DOUBLE, "[1.5,2.5,3.5]"},
        {"[2024.01.02, 2024.01.03]", DT_DATE, "[2024.01.02,2024.01.03]"},
        {"size(dict(`a`b, 1 2))", DT_INT, "2"},
        {"dict(`a`b, 1 2)[`b]", DT_INT, "2"},
        {"(1, `x, 2.5)[1]", DT_SYMBOL, "x"},
        {"(3:7)[1]", DT_INT, "7"},
    };
    Interpreter in;
    expectCases(in, std::begin(cases), std::end(cases));
}

TEST(ScriptForms, OperatorsAndInfixFunctions) {
    // -7 % 3 expects 2, so the remainder follows the sign of the divisor and not C++ truncation,
    // which gives -1. 1h + 1c widens a short and a char to an INT. The null in [1, 00i, 3] stays
    // null through * 2 and prints as an empty item. Adding 60 to a DATETIME moves it by one
    // minute.
    const FormCase cases[] = {
        {"7 % 3", DT_INT, "1"},
        {"-7 % 3", DT_INT, "2"},
        {"6 | 3", DT_INT, "7"},
        {"6 ^ 3", DT_INT, "5"},
        {"1 < 2 && 2 < 3", DT_BOOL, "true"},
        {"1 > 2 || 2 > 3", DT_BOOL, "false"},
        {"!(1 == 1)", DT_BOOL, "false"},
        {"-(2 + 3) * 2", DT_INT, "-10"},
        {"2 + 3 * 4 - 10 / 5", DT_INT, "12"},
        {"1 + 2 < 4 and 2 * 2 == 4", DT_BOOL, "true"},
        {"3 ge 2", DT_BOOL, "true"},
        {"5 max 9", DT_INT, "9"},
        {"[1, 2] + [10.5, 20.5]", DT_DOUBLE, "[11.5,22.5]"},
        {"[1, 00i, 3] * 2", DT_INT, "[2,,6]"},
        {"1h + 1c", DT_INT, "2"},
        {"1.5f + 1", DT_FLOAT, "2.5"},
        {"2024.01.02T09:30:00 + 60", DT_DATETIME, "2024.01.02T09:31:00"},
        {"x = 1 // a comment\n/* a block\n comment */ x + 1", DT_INT, "2"},
    };
    Interpreter in;
    expectCases(in, std::begin(cases), std::end(cases));
}

TEST(ScriptForms, TablesIndexingAndMembers) {
    Interpreter in;
    // Builds t with an INT column id and a DOUBLE column px, then appends three rows matched by
    // position. Every case below reads this same t.
    in.run("t = table(10:0, `id`px, [\"INT\", \"DOUBLE\"]); append!(t, table(1 2 3, 1.5 2.5 3.5))");
    // The cases depend on their order. The v set in the v[1:3] case is reused by the next three.
    // v[1:3] yields items 1 and 2, so the upper bound is excluded. v[-1] yields a null INT. f(),
    // whose body has no return, gives VOID.
    const FormCase cases[] = {
        {"t.px", DT_DOUBLE, "[1.5,2.5,3.5]"},
        {"t[\"id\"]", DT_INT, "[1,2,3]"},
        {"size(t[t.id > 1])", DT_INT, "2"},
        {"t[t.id > 1].px", DT_DOUBLE, "[2.5,3.5]"},
        {"d = {a: {b: 1}}; d.a.b", DT_INT, "1"},
        {"m = {}; m[`x] = {}; m[`x][\"close\"] = 2.5; m[`x][\"close\"]", DT_DOUBLE, "2.5"},
        {"v = 1 2 3 4 5; v[1:3]", DT_INT, "[2,3]"},
        {"v[v % 2 == 0]", DT_INT, "[2,4]"},
        {"v[[4, 0]]", DT_INT, "[5,1]"},
        {"v[-1]", DT_INT, ""},
        {"def f() { 1; 2 } f()", DT_VOID, ""},
        {"y = 3; y * 2", DT_INT, "6"},
    };
    expectCases(in, std::begin(cases), std::end(cases));
}

TEST(ScriptForms, SyntaxErrorsNameLineAndColumn) {
    struct ErrorCase {
        const char* script;
        int line, column;
    };
    // An unclosed construct at the end of the script is reported one past its last character. For
    // example, "x = (1 + 2" has ten characters, so the column is 11. A trailing line break moves
    // the report to column 1 of the next line.
    const ErrorCase cases[] = {
        {"x = (1 + 2", 1, 11},
        {"a = 1\nb = a +\n", 3, 1},
        {"if (1) {\n  y = 2\n", 3, 1},
        {"x = 1\ny = 2 $ 3", 2, 7},
        {"f(1,, 2", 1, 5},
    };
    Interpreter in;
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.script);
        try {
            in.run(c.script);
            ADD_FAILURE() << "no error";
        } catch (const ScriptSyntaxError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
            EXPECT_EQ(e.column(), c.column) << e.what();
            // The message must also embed the position as "[line #L, column #C]", not only expose
            // it through line() and column().
            EXPECT_NE(std::string(e.what()).find("[line #" + std::to_string(c.line) + ", column #" + std::to_string(c.column) + "]"), std::string::npos) << e.what();
        }
    }
}

}  // namespace

}  // namespace script_forms_test
