/*
 * Drives the script interpreter end to end: scripts go through Interpreter::run, and the tests
 * check the type and text of the result or the message of the exception thrown. Three C++
 * built-ins are registered once in the process-wide FunctionRegistry before the fixture's first
 * test, each with a minimum and maximum argument count. Each TEST_F gets a new Interpreter, but
 * successive run calls within one test share that session, so variables set earlier stay visible
 * later. Later suites use their own interpreters to check threads, shared objects and depth
 * limits.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "FunctionUtil.h"
#include "Expression.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "ScriptLexer.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace script_eval_test {

using namespace qrn;
using namespace qrn::script;

namespace {

ConstantSP addTwo(Heap*, std::vector<ConstantSP>& args) {
    // The sum is returned as a LONG, and the second argument is optional to match the 1 to 2 count
    // registered for testAdd. For example, testAdd{5} applied to 1 gives 5 + 1 = 6.
    return new Long(args[0]->getLong() + (args.size() > 1 ? args[1]->getLong() : 0));
}

// apply(f, x): calls a function value, as the library's higher-order functions do.
ConstantSP applyFn(Heap* heap, std::vector<ConstantSP>& args) {
    // The function value receives args[1] as its only argument, so whatever is passed to testApply
    // must accept one argument. The caller's heap is passed straight through.
    std::vector<ConstantSP> callArgs{args[1]};
    return static_cast<FunctionDef*>(args[0].get())->call(heap, callArgs);
}

// PrintAndTryCatch expects a script catch to receive exactly this message text.
ConstantSP failing(Heap*, std::vector<ConstantSP>&) { throw RuntimeException("the built-in failed"); }

class ScriptEval : public ::testing::Test {
protected:
    // SetUpTestSuite runs once before the first ScriptEval test. Because the registry is global,
    // these names stay registered for every later test in the process.
    static void SetUpTestSuite() {
        FunctionRegistry::global().add("testAdd", &addTwo, 1, 2);
        FunctionRegistry::global().add("testApply", &applyFn, 2, 2);
        FunctionRegistry::global().add("testFail", &failing, 0, 0);
    }

    Interpreter in;

    // Runs the script in this test's session and returns the text of its result.
    std::string text(const char* script) { return in.run(script)->getString(); }

    // The check passes when run throws any std::exception whose message contains fragment. An
    // empty fragment accepts any message, as the "\"a\" * 2" case relies on.
    void expectError(const char* script, const std::string& fragment) {
        SCOPED_TRACE(script);
        try {
            in.run(script);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
        }
    }
};

struct ValueCase {
    const char* script;
    DATA_TYPE type;
    const char* text;
};

// The literal suffix picks the type: l gives LONG, h SHORT, f FLOAT, M a month, m a minute and d a
// duration, while a backquote gives a SYMBOL. "00i" is a typed INT null whose text is empty, and
// "-3" stays an INT.
TEST_F(ScriptEval, LiteralsBecomeTypedScalars) {
    const ValueCase cases[] = {
        {"42", DT_INT, "42"},
        {"42l", DT_LONG, "42"},
        {"7h", DT_SHORT, "7"},
        {"1.5", DT_DOUBLE, "1.5"},
        {"2.5f", DT_FLOAT, "2.5"},
        {"\"text\"", DT_STRING, "text"},
        {"`AAPL", DT_SYMBOL, "AAPL"},
        {"true", DT_BOOL, "true"},
        {"2024.01.02", DT_DATE, "2024.01.02"},
        {"2024.01M", DT_MONTH, "2024.01M"},
        {"09:30:00.000", DT_TIME, "09:30:00.000"},
        {"09:30m", DT_MINUTE, "09:30m"},
        {"2024.01.02T09:30:00", DT_DATETIME, "2024.01.02T09:30:00"},
        {"2024.01.02T09:30:00.123", DT_TIMESTAMP, "2024.01.02T09:30:00.123"},
        {"5d", DT_DURATION, "5d"},
        {"00i", DT_INT, ""},
        {"-3", DT_INT, "-3"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.script);
        ConstantSP v = in.run(c.script);
        EXPECT_EQ(v->getType(), c.type);
        EXPECT_EQ(v->getString(), c.text);
    }
    EXPECT_TRUE(in.run("NULL")->isNull());
    EXPECT_TRUE(in.run("00d")->isNull());
}

TEST_F(ScriptEval, OperatorsFollowPrecedenceAndPromotion) {
    // "/" on two INTs keeps an INT (7 / 2 is 3), while "\\" gives the DOUBLE 3.5. Subtraction
    // groups from the left, so 10 - 2 - 3 is 5, and 6 & 3 is the bitwise 2. The bounds of between
    // are inclusive in both its pair and its "and" forms. In "r = 1 = 1", the second "=" compares,
    // so r holds true.
    const ValueCase cases[] = {
        {"1 + 2 * 3", DT_INT, "7"},
        {"(1 + 2) * 3", DT_INT, "9"},
        {"7 / 2", DT_INT, "3"},
        {"7 \\ 2", DT_DOUBLE, "3.5"},
        {"1 + 2.5", DT_DOUBLE, "3.5"},
        {"1 + 2l", DT_LONG, "3"},
        {"2 pow 10", DT_DOUBLE, "1024"},
        {"-2 * 3", DT_INT, "-6"},
        {"10 - 2 - 3", DT_INT, "5"},
        {"1 < 2 and 3 > 4", DT_BOOL, "false"},
        {"1 < 2 or 3 > 4", DT_BOOL, "true"},
        {"not 1 == 2", DT_BOOL, "true"},
        {"3 in [1, 2, 3]", DT_BOOL, "true"},
        {"3 not in [1, 2, 3]", DT_BOOL, "false"},
        {"5 between 1:5", DT_BOOL, "true"},
        {"6 between 1 and 5", DT_BOOL, "false"},
        {"6 & 3", DT_INT, "2"},
        {"2024.01.02 + 1", DT_DATE, "2024.01.03"},
        {"r = 1 = 1; r", DT_BOOL, "true"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.script);
        ConstantSP v = in.run(c.script);
        EXPECT_EQ(v->getType(), c.type);
        EXPECT_EQ(v->getString(), c.text);
    }
}

TEST_F(ScriptEval, VectorsPairsAndDictionaries) {
    EXPECT_EQ(text("[1, 2, 3]"), "[1,2,3]");
    EXPECT_EQ(in.run("[1, 2.5]")->getType(), DT_DOUBLE);
    // Numbers separated only by spaces form a three-element vector.
    EXPECT_EQ(in.run("1 2 3")->size(), 3);
    EXPECT_EQ(in.run("`a`b`c")->getType(), DT_SYMBOL);
    EXPECT_EQ(in.run("x = 4; [x, x + 1]")->getType(), DT_INT);
    // Mixed types in parentheses form an ANY tuple rather than a vector.
    EXPECT_EQ(in.run("(1, \"a\")")->getType(), DT_ANY);
    EXPECT_TRUE(in.run("2:5")->isPair());
    EXPECT_EQ(text("v = [10, 20, 30, 40]; v[1]"), "20");
    // This reuses v from the previous run. The slice 1:3 excludes its end, so it takes indices 1
    // and 2.
    EXPECT_EQ(text("v[1:3]"), "[20,30]");
    EXPECT_EQ(text("v[v > 15]"), "[20,30,40]");
    EXPECT_EQ(text("d = {a: 1, b: 2}; d[\"b\"]"), "2");
    EXPECT_EQ(text("d.a"), "1");
}

TEST_F(ScriptEval, AssignmentForms) {
    // The right side is read before anything is assigned, so the swap leaves a = 2 and b = 1,
    // giving 2 * 10 + 1 = 21.
    EXPECT_EQ(text("a, b = 1, 2; a, b = b, a; a * 10 + b"), "21");
    EXPECT_EQ(text("v = [1, 2, 3]; v[0] = 9; v"), "[9,2,3]");
    // v is [9,2,3] from the previous line; the mask v > 2 is true at indices 0 and 2, so those two
    // become 0.
    EXPECT_EQ(text("v[v > 2] = 0; v"), "[0,2,0]");
    // The steps run 1 + 2 = 3, then 3 * 5 = 15, then 15 - 1 = 14.
    EXPECT_EQ(text("i = 1; i += 2; i *= 5; i -= 1; i"), "14");
    EXPECT_EQ(text("ctx = {}; ctx[\"k\"] = 5; ctx[\"k\"] += 1; ctx[\"k\"]"), "6");
    // nested indexing writes into the inner dictionary
    EXPECT_EQ(text("msg = {}; msg[\"AAPL\"] = {close: 1.0}; msg[\"AAPL\"][\"close\"] = 2.5; msg[\"AAPL\"][\"close\"]"),
              "2.5");
    // assignment copies: changing the copy leaves the source alone
    EXPECT_EQ(text("src = [1, 2]; cp = src; cp[0] = 7; src"), "[1,2]");
    // Writing into lit must not change a later literal with the same text.
    EXPECT_EQ(text("lit = [5, 6]; lit[0] = 1; again = [5, 6]; again"), "[5,6]");
    // An assignment statement gives back a nothing value, not the assigned value.
    EXPECT_TRUE(in.run("x = 1")->isNothing());
}

// Numbers are updated in place only when nothing else holds the old value.
TEST_F(ScriptEval, InPlaceUpdatesNeverReachOtherHolders) {
    // In each case a second holder takes a value, the first holder then changes, and the second
    // must still read the old value. The loop case keeps first at 0 even though i rises to 2
    // afterwards.
    const std::pair<const char*, const char*> cases[] = {
        {"a = 1; b = a; a = 2; b", "1"},
        {"a = 1.5; b = a; a += 1.0; b", "1.5"},
        {"d = {}; x = 5; d[\"k\"] = x; x = 6; d[\"k\"]", "5"},
        {"d = {}; d[\"k\"] = 1; v = d[\"k\"]; d[\"k\"] = 2; v", "1"},
        {"d = {}; d[\"k\"] = 1; d[\"k\"] = 2; d[\"k\"] += 3; d[\"k\"]", "5"},
        {"for (i in 0:3) { if (i == 0) first = i }; first", "0"},
        {"def keep(x) { return x } s = 0; for (i in 0:3) { t = keep(i) }; t", "2"},
        {"tup = (1, 2); n = tup[0]; n = 7; tup[0]", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(text(c.first), c.second);
    }
}

// A loop writing d[k] = number again and again at one place must see every
// change made to the dictionary in between.
TEST_F(ScriptEval, RepeatedEntryWritesSeeDictionaryChanges) {
    // Worked results: in the copy case, c is taken when d["k"] is 2 and d ends at 4, giving 2 * 10
    // + 4 = 24. With put, a ends at 3 and b at 30, giving 3030. The fresh-dictionary case adds 0 +
    // 1 + 2 + 3 = 6. After the erase or the clear, the last pass still writes 4.
    const std::pair<const char*, const char*> cases[] = {
        // the entry gains another holder after a write
        {"d = {}; for (i in 0:4) { d[\"k\"] = i * 10l; if (i == 1) v = d[\"k\"] }; v", "10"},
        // a fresh dictionary every time round
        {"out = 0l; for (i in 0:4) { d = {}; d[\"k\"] = 0l; d[\"k\"] = i + 0l; out += d[\"k\"] }; out", "6"},
        // the entry replaced by a value of another type, then by a number again
        {"d = {}; d[\"k\"] = 0l; for (i in 0:3) { d[\"k\"] = i + 1l; if (i == 1) d[\"k\"] = \"s\" }; d[\"k\"]", "3"},
        // the key erased and written again (other keys keep the dead entry around)
        {"d = {}; d[\"a\"] = \"x\"; d[\"b\"] = \"y\"; d[\"k\"] = 0l; for (i in 0:4) { d[\"k\"] = i + 1l; if (i == 1) erase!(d, \"k\") }; d[\"k\"]", "4"},
        {"d = {}; d[\"k\"] = 0l; for (i in 0:4) { d[\"k\"] = i + 1l; if (i == 2) clear!(d) }; d[\"k\"]", "4"},
        // two dictionaries written through one place
        {"def put(mutable m, x) { m[\"k\"] = x + 0l } a = {}; b = {}; a[\"k\"] = 0l; b[\"k\"] = 0l; "
         "for (i in 0:4) { put(a, i); put(b, i * 10) }; a[\"k\"] * 1000 + b[\"k\"]",
         "3030"},
        // a copy of the dictionary keeps its own entries
        {"d = {}; d[\"k\"] = 0l; for (i in 0:4) { d[\"k\"] = i + 1l; if (i == 1) c = copy(d) }; c[\"k\"] * 10 + d[\"k\"]", "24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(text(c.first), c.second);
    }
}

// Null numbers never take the unboxed arithmetic path.
TEST_F(ScriptEval, NullNumbersStayNullInArithmetic) {
    // 00l, 00i and 00F are typed nulls. Each sum or product built from them must stay null,
    // including inside a loop and a dictionary entry.
    const char* cases[] = {
        "s = 0l; n = 00l; for (i in 0:3) s = s + n; isNull(s)",
        "x = 00i; y = x * 2; isNull(y)",
        "x = 00F; y = x - 1.5; isNull(y)",
        "d = {}; d[\"k\"] = 1l; n = 00l; for (i in 0:3) d[\"k\"] = n + i; isNull(d[\"k\"])",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(text(c), "true");
    }
}

TEST_F(ScriptEval, ControlFlow) {
    // The range 0:10 excludes 10, so the sum is 0 + 1 + … + 9 = 45.
    EXPECT_EQ(text("s = 0; for (i in 0:10) s += i; s"), "45");
    EXPECT_EQ(text("s = 0; for (x in [3, 4, 5]) { if (x == 4) continue; s += x }; s"), "8");
    // The loop breaks before adding 5, so s is 0 + 1 + 2 + 3 + 4 = 10.
    EXPECT_EQ(text("s = 0; for (i = 0; i < 100; i += 1) { if (i == 5) break; s += i }; s"), "10");
    EXPECT_EQ(text("n = 0; while (true) { n += 1; if (n >= 7) break }; n"), "7");
    // A do-while runs its body once before testing, so n goes from 10 to 11 even though 10 < 5 is
    // false.
    EXPECT_EQ(text("n = 10; do { n += 1 } while (n < 5); n"), "11");
    EXPECT_EQ(text("x = 3; if (x > 2) y = \"big\" else y = \"small\"; y"), "big");
    // A for over a dictionary runs once per key, which is two here.
    EXPECT_EQ(text("k = 0; for (key in {a: 1, b: 2}) k += 1; k"), "2");
}

TEST_F(ScriptEval, UserFunctions) {
    // add(1) uses the default b and gives 11, while add(1, 2) gives 3, for a total of 14.
    EXPECT_EQ(text("def add(a, b = 10) { return a + b } add(1) + add(1, 2)"), "14");
    EXPECT_EQ(text("def fib(n) { if (n < 2) return n; return fib(n - 1) + fib(n - 2) } fib(15)"), "610");
    // Only a mutable parameter lets the write v[0] = x reach the caller's w.
    EXPECT_EQ(text("def setFirst(mutable v, x) { v[0] = x } w = [1, 2, 3]; setFirst(w, 100); w"), "[100,2,3]");
    EXPECT_EQ(text("def localOnly(x) { t = x * 2; return t } localOnly(4)"), "8");
    // t was assigned inside the function, so it must not appear as a session variable.
    EXPECT_FALSE(in.isDefined("t"));
    // a function defined later is reached through its cell
    EXPECT_EQ(text("def early() { return later() } def later() { return 5 } early()"), "5");
    // redefining reaches code compiled before
    in.run("def later() { return 6 }");
    // early finds later when it is called, not when it is defined, so the redefinition changes
    // early's result from 5 to 6.
    EXPECT_EQ(text("early()"), "6");
    // functions read globals
    EXPECT_EQ(text("base = 100; def plusBase(x) { return x + base } plusBase(1)"), "101");
}

TEST_F(ScriptEval, LambdasPartialsAndFunctionValues) {
    EXPECT_EQ(text("f = x -> x + 1; f(2)"), "3");
    EXPECT_EQ(text("g = (a, b) -> a * b; g(3, 4)"), "12");
    // mk returns a lambda that keeps k = 10, so h(5) gives 15.
    EXPECT_EQ(text("def mk(k) { return x -> x + k } h = mk(10); h(5)"), "15");
    EXPECT_EQ(text("anon = def (a) { return a * 3 }; anon(2)"), "6");
    // The empty slot in add3{1, , 3} is filled by p's argument: 1 + 2 * 3 = 7. add3{1} fixes only
    // a, so q(2, 3) is also 7.
    EXPECT_EQ(text("def add3(a, b, c) { return a + b * c } p = add3{1, , 3}; p(2)"), "7");
    EXPECT_EQ(text("q = add3{1}; q(2, 3)"), "7");
    EXPECT_EQ(text("testApply(x -> x * 2, 21)"), "42");
    EXPECT_EQ(text("testApply(testAdd{5}, 1)"), "6");
    // add3{0, 1} fixes a and b and leaves c for testApply's argument: 0 + 1 * 4 = 4.
    EXPECT_EQ(text("testApply(add3{0, 1}, 4)"), "4");
    // A two-argument function can be written infix between its arguments.
    EXPECT_EQ(text("3 testAdd 4"), "7");
    // obj.f(args) is f(obj, args) when f is a function
    EXPECT_EQ(text("(3).testAdd(4)"), "7");
    EXPECT_EQ(text("def twice(x) { return x * 2 } n = 21; n.twice()"), "42");
    // handlers.on(1) calls the function stored under "on", so x + 100 gives 101.
    EXPECT_EQ(text("handlers = {}; handlers[\"on\"] = x -> x + 100; handlers.on(1)"), "101");

    // getFunction returns a FunctionDef that C++ can call directly with a null heap. callFunction
    // finds script functions and registered built-ins alike, and throws RuntimeException for
    // unknown names.
    ConstantSP fn = in.getFunction("add3");
    ASSERT_TRUE(fn);
    ASSERT_EQ(fn->getType(), DT_FUNCTIONDEF);
    auto* def = static_cast<FunctionDef*>(fn.get());
    EXPECT_EQ(def->getMinParamCount(), 3);
    std::vector<ConstantSP> args{new Int(1), new Int(2), new Int(3)};
    EXPECT_EQ(def->call(nullptr, args)->getString(), "7");
    in.run("def sq(x) { return x * x }");
    std::vector<ConstantSP> callArgs{new Int(4)};
    EXPECT_EQ(in.callFunction("sq", callArgs)->getString(), "16");
    EXPECT_EQ(in.callFunction("testAdd", callArgs)->getString(), "4");
    EXPECT_THROW(in.callFunction("nosuch", callArgs), RuntimeException);
}

TEST_F(ScriptEval, DefaultPlaceholdersTakeTheParametersDefaults) {
    in.run("def abc(a, b = 10, c = 100) { return a + b + c }");
    ConstantSP fn = in.getFunction("abc");
    ASSERT_TRUE(fn);
    auto* def = static_cast<FunctionDef*>(fn.get());
    // Expression::default_ passed as an argument takes that parameter's default. The expected sums
    // are 1 + 10 + 5 = 16, 1 + 2 + 100 = 103 and 1 + 10 + 100 = 111.
    const ConstantSP d = Expression::default_;
    struct Case {
        std::vector<ConstantSP> args;
        const char* expected;
    } cases[] = {
        {{new Int(1), d, new Int(5)}, "16"},     // placeholder in the middle
        {{new Int(1), new Int(2), d}, "103"},    // trailing placeholder
        {{new Int(1), d, d}, "111"},
        {{new Int(1)}, "111"},
        {{new Int(1), new Int(2), new Int(3)}, "6"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(def->call(nullptr, c.args)->getString(), c.expected);
    }
    // Through a partial application that leaves the middle parameter open.
    FunctionDefSP p = Util::createPartialFunction(FunctionDefSP(def), {new Int(1), Expression::void_, new Int(5)});
    // The partial fixes a = 1 and c = 5 and leaves b open through void_. A placeholder there takes
    // b's default, giving 1 + 10 + 5 = 16.
    std::vector<ConstantSP> open{d};
    EXPECT_EQ(p->call(nullptr, open)->getString(), "16");
    // A placeholder for a parameter without a default stays an empty value.
    std::vector<ConstantSP> first{d, new Int(1), new Int(2)};
    // The result is null because a has no default, so the placeholder leaves it empty.
    EXPECT_TRUE(def->call(nullptr, first)->isNull());
}

TEST_F(ScriptEval, MetaCodeRunsLater) {
    // Angle brackets make a CODE scalar. It is evaluated against the variables that exist at each
    // evalCode call, not when it is created.
    ConstantSP code = in.run("<a * 2 + b>");
    EXPECT_EQ(code->getType(), DT_CODE);
    EXPECT_EQ(code->getForm(), DF_SCALAR);
    EXPECT_EQ(code->getString(), "< a * 2 + b >");
    in.run("a = 20; b = 2");
    // With a = 20 and b = 2 the code gives 20 * 2 + 2 = 42. After a = 1 it gives 1 * 2 + 2 = 4.
    EXPECT_EQ(in.evalCode(code)->getString(), "42");
    in.run("a = 1");
    EXPECT_EQ(in.evalCode(code)->getString(), "4");
    // evalCode on a value that is not CODE throws.
    EXPECT_THROW(in.evalCode(in.run("1")), RuntimeException);
}

TEST_F(ScriptEval, PrintAndTryCatch) {
    std::vector<std::string> printed;
    // The printer callback receives each printed value as its own line of text, so print "a", `b
    // adds two entries.
    in.setPrinter([&](const std::string& s) { printed.push_back(s); });
    in.run("print(1 + 1); print \"a\", `b");
    EXPECT_EQ(printed, (std::vector<std::string>{"2", "a", "b"}));
    // The catch variable receives the built-in's message. When the try block succeeds, the catch
    // block does not run.
    EXPECT_EQ(text("try { testFail() } catch (e) { msg = e }; msg"), "the built-in failed");
    EXPECT_EQ(text("r = 0; try { r = 1 } catch (e) { r = 2 }; r"), "1");
}

TEST_F(ScriptEval, VariablesFromTheHost) {
    // setVariable puts a host value into the session under the given name.
    in.setVariable("uploaded", new Int(41));
    EXPECT_EQ(text("uploaded + 1"), "42");
    EXPECT_TRUE(in.isDefined("uploaded"));
    EXPECT_TRUE(in.undefine("uploaded"));
    EXPECT_FALSE(in.isDefined("uploaded"));
    // undefine reports false when the name is already gone.
    EXPECT_FALSE(in.undefine("uploaded"));
    expectError("uploaded + 1", "Undefined variable 'uploaded'");
    in.run("a1 = 1; b1 = 2");
    std::vector<std::string> names = in.variableNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "a1"), names.end());
}

TEST_F(ScriptEval, ErrorsLeaveTheSessionUsable) {
    in.run("x = 1");
    expectError("x = 2; y = missing + 1", "Undefined variable 'missing'");
    // run is not all-or-nothing at run time, so statements before the failing one keep their
    // effect.
    EXPECT_EQ(text("x"), "2");   // the statement before the failure kept its effect
    EXPECT_THROW(in.run("x = 3; y = ("), ScriptSyntaxError);
    // A syntax error is found before anything runs, so x = 3 never happens.
    EXPECT_EQ(text("x"), "2");   // a syntax error runs nothing
    expectError("testAdd(1, 2, 3)", "Function 'testAdd' takes 1 to 2 arguments but got 3");
    expectError("def one(a) { return a } one(1, 2)", "Function 'one' takes at most 1 argument but got 2");
    expectError("def two(a, b) { return a } two(1)", "needs a value for parameter 'b'");
    expectError("nosuch(1)", "Undefined function 'nosuch'");
    expectError("\"a\" * 2", "");
    // Unbounded script recursion must end in an error whose message contains "nested deeper than".
    expectError("def deep(n) { return deep(n + 1) } deep(0)", "nested deeper than");
    expectError("z = 5; z(1)", "not a function");
    expectError("if ([1, 2]) 1", "A condition must be a scalar");
    // The session still works after all the errors above, and x is still 2.
    EXPECT_EQ(text("x + 1"), "3");
    try {
        // Writing through a parameter that is not mutable is caught when the function is defined.
        // The column is 1-based and points at the v of v[0].
        in.run("def ro(v) { v[0] = 1 }");
        ADD_FAILURE() << "no error";
    } catch (const ScriptSyntaxError& e) {
        EXPECT_EQ(e.detail(), "Cannot modify the read-only parameter 'v'; declare it mutable");
        EXPECT_EQ(e.line(), 1);
        EXPECT_EQ(e.column(), 13);
    }
    // break outside a loop is a syntax error.
    EXPECT_THROW(in.run("break"), ScriptSyntaxError);
}

}  // namespace

namespace {

// Two interpreters on two threads share only the built-in table.
TEST(ScriptEvalThreads, TwoInterpretersRunConcurrently) {
    // Each round adds seed * (0 + … + 99) = seed * 4950 to total. After 50 rounds, seed 1 gives
    // 247500 and seed 2 twice that, so any state shared between the threads would mix the two
    // totals.
    auto work = [](int seed, std::string* out) {
        Interpreter in;
        in.setVariable("seed", new Int(seed));
        in.run("def step(acc, i) { return acc + i * seed } total = 0");
        for (int round = 0; round < 50; ++round)
            in.run("for (i in 0:100) total = step(total, i); d = {}; d[\"t\"] = total");
        *out = in.run("d[\"t\"]")->getString();
    };
    std::string a, b;
    std::thread t1(work, 1, &a);
    std::thread t2(work, 2, &b);
    t1.join();
    t2.join();
    EXPECT_EQ(a, std::to_string(50 * 4950));
    EXPECT_EQ(b, std::to_string(2 * 50 * 4950));
}

// A function value called from two threads runs under the interpreter's call lock.
TEST(ScriptEvalThreads, FunctionValuesTakeTheCallLock) {
    // Both threads call hit directly. Without the call lock, two read-add-write updates of
    // hits["n"] could overlap and lose counts, and the test expects exactly 2 * 20000.
    Mutex lock;
    Interpreter in;
    in.setCallLock(&lock);
    in.run("hits = {}; hits[\"n\"] = 0; def hit() { hits[\"n\"] = hits[\"n\"] + 1 }");
    ConstantSP fn = in.getFunction("hit");
    auto work = [&] {
        std::vector<ConstantSP> none;
        for (int i = 0; i < 20000; ++i) static_cast<FunctionDef*>(fn.get())->call(nullptr, none);
    };
    std::thread t1(work), t2(work);
    t1.join();
    t2.join();
    EXPECT_EQ(in.run("hits[\"n\"]")->getString(), "40000");
}

// share makes a value visible to every interpreter; a session's own variable hides it.
TEST(ScriptEvalShared, SharedObjectsReachOtherInterpreters) {
    Interpreter a, b;
    // share publishes the dictionary itself under a global name, so a write from b shows up in a's
    // book.
    a.run("book = {}; book[\"px\"] = 1.5; share book as sharedBookForTest");
    EXPECT_EQ(b.run("sharedBookForTest[\"px\"]")->getString(), "1.5");
    b.run("sharedBookForTest[\"px\"] = 2.5");   // writes into the shared object
    EXPECT_EQ(a.run("book[\"px\"]")->getString(), "2.5");
    // A plain assignment in b creates b's own variable and leaves a's view of the shared object
    // unchanged.
    EXPECT_EQ(b.run("sharedBookForTest = 7; sharedBookForTest")->getString(), "7");
    EXPECT_EQ(a.run("sharedBookForTest[\"px\"]")->getString(), "2.5");
    // Sharing a different value under a name already taken is refused.
    EXPECT_THROW(a.run("other = {}; share other as sharedBookForTest"), RuntimeException);
    a.run("share book as sharedBookForTest");   // sharing the same value again is harmless
    // The name is removed because the shared table outlives this test. Afterwards a new
    // interpreter cannot find it.
    EXPECT_TRUE(SharedObjects::global().remove("sharedBookForTest"));
    EXPECT_THROW(Interpreter().run("sharedBookForTest"), RuntimeException);
}

// Deep nesting and deep recursion end in an error, not in a crash, whatever
// the thread's stack size.
TEST(ScriptEvalLimits, NestingBeyondTheStackIsRefused) {
    Interpreter in;
    // 200000 nested parentheses and 300000 chained additions must be refused as syntax errors
    // rather than exhaust the stack. The interpreter must still work afterwards.
    std::string parens = std::string(200000, '(') + "1" + std::string(200000, ')');
    EXPECT_THROW(in.run(parens), ScriptSyntaxError);
    std::string chain = "x = 1";
    for (int i = 0; i < 300000; ++i) chain += " + 1";
    EXPECT_THROW(in.run(chain), ScriptSyntaxError);
    EXPECT_EQ(in.run("1 + 1")->getString(), "2");

    // The recursion runs on a pthread because std::thread cannot set a stack size, and 256 KiB is
    // requested here. The exception is caught inside the thread and its message stored in
    // job.error, which is read after the join.
    struct Job {
        std::string error;
        static void* run(void* p) {
            Interpreter in;
            try {
                in.run("def down(n) { x = n * 2; return down(n + 1) } down(0)");
            } catch (const std::exception& e) {
                static_cast<Job*>(p)->error = e.what();
            }
            return nullptr;
        }
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &Job::run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_NE(job.error.find("nested too deeply"), std::string::npos) << job.error;
}

// A higher-order built-in handed itself calls back into itself without a script frame between.
TEST(ScriptEvalLimits, BuiltInsCallingThemselvesBackAreRefused) {
    // The built-ins cross and pcross are handed themselves as a call, in infix form and through a
    // variable alias. Each form must end in a "nested too deeply" RuntimeException, and the same
    // interpreter must still work afterwards.
    for (const char* script : {"cross(cross, cross)", "cross cross cross", "f = cross; f cross f",
                               "pcross(pcross, pcross)"}) {
        Interpreter in;
        try {
            in.run(script);
            ADD_FAILURE() << script << " ran to an end";
        } catch (const RuntimeException& e) {
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << script << ": " << e.what();
        }
        EXPECT_EQ(in.run("1 + 1")->getString(), "2");
    }
}

}  // namespace

}  // namespace script_eval_test
