// The interpreter's scalar shortcuts (plain numbers and booleans passed between conditions,
// operators and assignments without objects of their own, null tests without a call, loop
// variables rewritten in place, JIT instance attributes read and written through their cells)
// must give what the general paths give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Jit.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "TemporalScalar.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace script_scalar_paths_test {

using namespace qrn;
using namespace qrn::script;

namespace {

std::string textOf(Interpreter& in, const std::string& script) { return in.run(script)->getString(); }

std::string errorOf(Interpreter& in, const std::string& script) {
    try {
        in.run(script);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Comparisons of scalars (BOOL among them) against the vector kernels, which decide alone.
TEST(ScriptScalarPaths, ComparisonsOfScalarsMatchTheKernels) {
    const char* values[] = {"true", "false", "00b", "0", "1", "2", "-1", "2.5", "0.0", "1l", "00i", "00F"};
    const char* ops[] = {"==", "!=", "<", "<=", ">", ">="};
    Interpreter in;
    for (const char* a : values) {
        for (const char* b : values) {
            for (const char* op : ops) {
                std::string script = std::string("x = ") + a + "; y = " + b + "; r = x " + op + " y; k = ([x] " + op +
                                     " [y])[0]; string(r) + \" \" + typestr(r) + \" / \" + string(k) + \" \" + typestr(k)";
                SCOPED_TRACE(script);
                std::string got = textOf(in, script);
                size_t cut = got.find(" / ");
                ASSERT_NE(cut, std::string::npos);
                EXPECT_EQ(got.substr(0, cut), got.substr(cut + 3));
            }
        }
    }
}

// not and unary minus of scalars of every kind (plain numbers among them) against the vector kernels.
TEST(ScriptScalarPaths, NotAndNegationOfScalarsMatchTheKernels) {
    const char* values[] = {"true", "false", "00b", "0", "1", "2", "-1", "2.5", "0.0", "-0.0", "1l", "-7l",
                            "00i", "00F", "00l", "2147483647", "9223372036854775807l", "1e300", "`s", "2024.01.02"};
    Interpreter in;
    for (const char* v : values) {
        for (const char* op : {"not ", "-"}) {
            // Each form's text and type, or its error.
            auto form = [&](const std::string& e) {
                std::string script = std::string("x = ") + v + "; r = " + e + "; string(r) + \" \" + typestr(r)";
                std::string error = errorOf(in, script);
                return error == "<no error>" ? textOf(in, script) : error;
            };
            SCOPED_TRACE(std::string(op) + v);
            EXPECT_EQ(form(std::string(op) + "x"), form(std::string("(") + op + "[x])[0]"));
        }
    }
    // As a condition, in an assignment and inside other operators.
    EXPECT_EQ(textOf(in, "a = 2.5; b = 0; c = not b and -a < 0; string(c) + typestr(-b) + string(-(-a))"), "trueINT2.5");
}

// and / or over plain scalars, nulls and non-scalars: the kernel's result or the short cut's.
TEST(ScriptScalarPaths, LogicalOperatorsOverScalars) {
    const std::pair<const char*, const char*> cases[] = {
        {"x = true; y = false; x and y", "false"},
        {"x = 1; y = 2.5; x and y", "true"},
        {"x = 0; y = 00i; x and y", "false"},
        {"x = 0; y = 3; x or y", "true"},
        {"x = false; y = 0.0; x or y", "false"},
        {"x = true; x or undefinedName", "true"},
        {"x = false; x and undefinedName", "false"},
        {"d = {a: 1.5}; d[\"a\"] > 1 and d[\"a\"] < 2", "true"},
        {"typestr(1 < 2 and 2 < 3)", "BOOL"},
        {"[true, false] and true", "[true,false]"},
    };
    Interpreter in;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(textOf(in, c.first), c.second);
    }
}

// isNull and isValid of a scalar of any kind answer as the vector form does for one element.
TEST(ScriptScalarPaths, NullTestsOfScalarsMatchTheVectorForm) {
    const char* values[] = {"1",   "00i", "1.5",       "00F",  "true", "00b", "\"\"", "\"a\"", "`s",
                            "2024.01.02", "00d", "5l", "00l", "NULL"};
    Interpreter in;
    for (const char* v : values) {
        for (const char* fn : {"isNull", "isValid"}) {
            std::string script = std::string("x = ") + v + "; string(" + fn + "(x)) + \" \" + string(" + fn + "([x])[0])";
            SCOPED_TRACE(script);
            std::string got = textOf(in, script);
            size_t cut = got.find(' ');
            EXPECT_EQ(got.substr(0, cut), got.substr(cut + 1));
        }
    }
    EXPECT_EQ(textOf(in, "isNull(1 00i 3)"), "[false,true,false]");
    EXPECT_EQ(textOf(in, "typestr(isNull(00i))"), "BOOL");
    EXPECT_EQ(textOf(in, "d = dict(STRING, ANY); isNull(d[\"missing\"])"), "true");
    EXPECT_NE(errorOf(in, "isNull(1, 2)"), "<no error>");
}

// A loop over text keeps each element its own value wherever one was kept.
TEST(ScriptScalarPaths, TextLoopVariablesKeptElsewhereStayDistinct) {
    const std::pair<const char*, const char*> cases[] = {
        {"d = dict(STRING, ANY); for (s in `a`b`c) d[s] = s; d[\"a\"] + d[\"b\"] + d[\"c\"]", "abc"},
        {"t = []; for (s in [\"x\", \"y\"]) t.append!(s); t[0] + t[1]", "xy"},
        {"def keep(v) { return v } for (s in `p`q) { if (s == `p) k = keep(s) }; k", "p"},
        {"last = \"\"; for (s in `u`v`w) { prev = last; last = s }; prev + last", "vw"},
        {"n = 0; for (s in dict(`a`b, 1 2).keys()) n += size(s); n", "2"},
    };
    Interpreter in;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(textOf(in, c.first), c.second);
    }
}

// x["name"] with a literal name reads what x[k] reads with the same text in a variable, errors too.
TEST(ScriptScalarPaths, LiteralTextIndexReadsAsAVariableIndex) {
    const char* setups[] = {
        "x = {a: 1.5, b: 2}",
        "x = dict(STRING, DOUBLE); x[\"a\"] = 2.5",
        "x = dict(SYMBOL, ANY); x[`a] = \"s\"",
        "x = dict(INT, DOUBLE); x[1] = 1.0",
        "x = table(1 2 as a, 3 4 as b)",
        "x = 1 2 3",
        "x = \"text\"",
    };
    Interpreter in;
    for (const char* setup : setups) {
        in.run(setup);
        for (const char* name : {"a", "missing"}) {
            std::string literal = std::string("x[\"") + name + "\"]";
            std::string variable = std::string("k = \"") + name + "\"; x[k]";
            SCOPED_TRACE(std::string(setup) + " / " + literal);
            std::string a = errorOf(in, literal), b = errorOf(in, variable);
            EXPECT_EQ(a, b);
            if (a == "<no error>") {
                EXPECT_EQ(textOf(in, literal), textOf(in, variable));
                EXPECT_EQ(textOf(in, "typestr(" + literal + ")"), textOf(in, "k = \"" + std::string(name) + "\"; typestr(x[k])"));
            }
        }
    }
}

// A class with one attribute of each kind the cells hold, finished for JIT code.
QuorinClassSP barClass(const std::string& name, bool priceFirst) {
    QuorinClassSP cls = new QuorinClass("Backtest", name);
    if (!priceFirst) cls->addAttributeWithType("pad", 0, new Int(0));
    cls->addAttributeWithType("price", 0, new Double(0));
    cls->addAttributeWithType("qty", 0, new Int(0));
    cls->addAttributeWithType("volume", 0, new Long(0));
    cls->addAttributeWithType("flag", 0, new Bool(0));
    cls->addAttributeWithType("stamp", 0, new Timestamp(0));
    cls->addAttributeWithType("symbol", 0, new String("string"));
    cls->addAttributeWithType("empty", 0, new Double(0));
    cls->finishJit();
    return cls;
}

ObjectPtr<Avolt::JITQuorinInstance> barOf(const QuorinClassSP& cls, double price) {
    ObjectPtr<Avolt::JITQuorinInstance> inst = new Avolt::JITQuorinInstance(cls);
    inst->set(new String("price"), new Double(price));
    inst->set(new String("qty"), new Int(3));
    inst->set(new String("volume"), new Long(1LL << 40));
    inst->set(new String("flag"), new Bool(1));
    inst->set(new String("stamp"), new Timestamp(1700000000000LL));
    inst->set(new String("symbol"), new String("600000.XSHG"));
    return inst;
}

TEST(ScriptScalarPaths, JitInstanceAttributesReadAndWrittenInScript) {
    Interpreter in;
    ObjectPtr<Avolt::JITQuorinInstance> bar = barOf(barClass("Bar", true), 9.5);
    in.setVariable("bar", bar);
    const std::pair<const char*, const char*> reads[] = {
        {"bar.price", "9.5"},
        {"typestr(bar.price)", "DOUBLE"},
        {"bar.price * 2", "19"},
        {"bar.qty + 1", "4"},
        {"typestr(bar.qty)", "INT"},
        {"bar.volume", "1099511627776"},
        {"bar.flag and bar.price > 9", "true"},
        {"typestr(bar.flag)", "BOOL"},
        {"bar.stamp", "2023.11.14T22:13:20.000"},
        {"typestr(bar.stamp)", "TIMESTAMP"},
        {"bar.symbol", "600000.XSHG"},
        {"isNull(bar.empty)", "true"},
        {"isNull(bar.price)", "false"},
        {"p = bar.price; p", "9.5"},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(textOf(in, c.first), c.second);
    }
    // Writes convert to the attribute's kind, as the instance's own set does.
    in.run("bar.price = 3");
    EXPECT_EQ(bar->getAttribute(0).payload.d, 3.0);
    in.run("bar.qty = 2.7");
    EXPECT_EQ(bar->getAttribute(1).payload.i, 2);
    in.run("bar.flag = 1 > 2");
    EXPECT_EQ(bar->getAttribute(3).payload.b, 0);
    in.run("bar.empty = bar.price + 0.5");
    EXPECT_EQ(textOf(in, "bar.empty"), "3.5");
    in.run("bar.symbol = \"000001.XSHE\"");
    EXPECT_EQ(textOf(in, "bar.symbol"), "000001.XSHE");
    // A value read before a write keeps what it read.
    EXPECT_EQ(textOf(in, "before = bar.price; bar.price = 7.25; before"), "3");
    // Errors stay the instance's own.
    EXPECT_EQ(errorOf(in, "bar.nope"), "JIT: member 'nope' not found in 'Backtest::Bar'.");
    EXPECT_EQ(errorOf(in, "bar.price = \"x\""), "JIT internal error");
}

// One place in the code reading instances of classes that keep the attribute at other positions.
TEST(ScriptScalarPaths, OneReadOverInstancesOfSeveralClasses) {
    Interpreter in;
    in.setVariable("a", barOf(barClass("A", true), 1.5));
    in.setVariable("b", barOf(barClass("B", false), 20.25));
    in.setVariable("d", new String("not an instance"));
    EXPECT_EQ(textOf(in, "def px(x) { return x.price } s = 0.0; for (i in 0:3) s += px(a) + px(b); s"), "65.25");
    EXPECT_EQ(textOf(in, "def qtyOf(x) { return x.qty } qtyOf(a) * 10 + qtyOf(b)"), "33");
    in.run("m = dict(STRING, ANY); m[\"price\"] = 4.5");
    EXPECT_EQ(textOf(in, "px(m)"), "4.5");
}

}  // namespace

}  // namespace script_scalar_paths_test
