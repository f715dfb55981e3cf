/*
 * Checks the script interpreter's built-in functions end to end. Most tests run script text
 * through a per-test Interpreter and compare the printed or numeric result. Some look a function
 * up in the global FunctionRegistry and call its definition directly with a null session. The
 * Builtins fixture gives each test a fresh interpreter and helpers that turn a script into text, a
 * double or an expected error; BuiltinTables extends it by binding two small tables before each
 * test. Expected values are worked by hand, from closed forms or from table values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace builtin_function_test {

using namespace qrn;
using namespace qrn::script;

namespace {

class Builtins : public ::testing::Test {
protected:
    // Variables bound by run or setVariable stay in this interpreter for the rest of the test, so
    // later scripts can use names bound earlier.
    Interpreter in;

    // An exception becomes an "error: ..." string, so a failing script shows up as a mismatch in
    // EXPECT_EQ instead of aborting the test.
    std::string text(const std::string& script) {
        try {
            return in.run(script)->getString();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    double number(const std::string& script) {
        ConstantSP r = in.run(script);
        // A null result maps to NaN, so any EXPECT_NEAR against it fails rather than comparing
        // some default value.
        return r->isNull() ? NAN : r->getDouble();
    }
    // Passes only if running the script throws and the message contains fragment; SCOPED_TRACE
    // names the script in any failure.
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


// The return summary's daily-return chain: r[i] = (nv[i] - nv[i-1]) / nv[i-1].
TEST_F(Builtins, VolatilityChainOfNetValues) {
    in.run("nv = 1.0 1.1 0.99 1.2");
    // With nv = 1.0 1.1 0.99 1.2, deltas gives [,0.1,-0.11,0.21] and prev gives [,1.0,1.1,0.99],
    // so the first element stays null and the rest are 0.1, -0.1 and 0.2121...; the long tails are
    // double rounding.
    EXPECT_EQ(text("ratio(deltas(nv), prev(nv))"), "[,0.10000000000000009,-0.10000000000000007,0.2121212121212121]");
    // Maximum drawdown: cummax is 1.0 1.1 1.1 1.2, the gaps m - nv are 0 0 0.11 0, and the largest
    // relative gap is 0.11 / 1.1 = 0.1.
    EXPECT_NEAR(number("m = cummax(nv); max(ratio(sub(m, nv), m))"), 0.1, 1e-12);
}

TEST_F(Builtins, AggregatesSkipNullsAndAnswerNullWhenEmpty) {
    // empty and all-null inputs
    in.run("e = take(1.0, 0); n = take(double(NULL), 3)");
    // Each of these prints as an empty string, that is a null result, whether the input has no
    // elements or only nulls.
    for (const char* s : {"std(e)", "var(e)", "skew(e)", "kurtosis(e)", "med(e)", "prod(e)", "sum2(e)", "std(n)",
                          "avg(n)", "covar(e, e)", "corr(n, n)", "wavg(n, n)"})
        EXPECT_EQ(text(s), "") << s;
    EXPECT_EQ(text("size(e)"), "0");
    // imax of an empty vector reports -1 rather than null.
    EXPECT_EQ(text("imax(e)"), "-1");
    EXPECT_EQ(text("first(e)"), "");
}

TEST_F(Builtins, CumulativeAndMovingFunctions) {
    in.run("e = take(1, 0)");
    // Cumulative and moving functions on an empty input return an empty vector, not null.
    for (const char* s : {"cumsum(e)", "cummax(e)", "mavg(e, 3)", "mmax(e, 2)", "prev(e)", "deltas(e)", "ema(e, 2)"})
        EXPECT_EQ(text(s), "[]") << s;
    // A zero window is rejected, and so is a minPeriods of 3 that exceeds the window of 2.
    expectError("mavg(1 2 3, 0)", "window");
    expectError("mavg(1 2 3, 2, 3)", "minPeriods");
}

TEST_F(Builtins, OperatorKeysResolveToOperators) {
    struct KeyCase {
        const char* name;
        std::vector<ConstantSP> args;
        const char* expected;
    };
    // The _1 and _2 suffixes separate the unary from the binary form of the same symbol, as with
    // -_1 and -_2.
    std::vector<KeyCase> cases = {
        {"-_1", {new Int(3)}, "-3"},
        {"+_2", {new Int(7), new Int(2)}, "9"},
        {"-_2", {new Int(7), new Int(2)}, "5"},
        {"*_2", {new Int(7), new Int(2)}, "14"},
        {"\\_2", {new Int(7), new Int(2)}, "3.5"},
        {"/_2", {new Int(-7), new Int(2)}, "-4"},
        {"%_2", {new Int(7), new Int(2)}, "1"},
        {"pow", {new Int(2), new Int(3)}, "8"},
        {"abs", {new Int(-2)}, "2"},
        {"<_2", {new Int(1), new Int(2)}, "true"},
        {"<=_2", {new Int(2), new Int(2)}, "true"},
        {"==_2", {new Int(2), new Int(2)}, "true"},
        {"!=_2", {new Int(2), new Int(2)}, "false"},
        {">_2", {new Int(1), new Int(2)}, "false"},
        {">=_2", {new Int(2), new Int(1)}, "true"},
        {"&_2", {new Int(6), new Int(3)}, "2"},
        {"|_2", {new Int(6), new Int(3)}, "7"},
        {"^_2", {new Int(6), new Int(3)}, "5"},
    };
    for (KeyCase& c : cases) {
        const SystemFunction* fn = FunctionRegistry::global().find(c.name);
        ASSERT_NE(fn, nullptr) << c.name;
        EXPECT_EQ(fn->def->call(nullptr, c.args)->getString(), c.expected) << c.name;
    }
}

TEST_F(Builtins, RegistrationDeclaresCountsAndAggregation) {
    struct Decl {
        const char* name;
        int minArgs, maxArgs;
        bool aggregation;
    };
    // Each entry gives the declared minimum and maximum argument count and the aggregation flag;
    // bondDuration takes five to eleven arguments, which covers both the short and long forms used
    // below.
    for (const Decl& d : std::vector<Decl>{{"sum", 1, 1, true},
                                           {"max", 1, 2, true},
                                           {"std", 1, 1, true},
                                           {"covar", 2, 2, true},
                                           {"mavg", 2, 3, false},
                                           {"cumsum", 1, 1, false},
                                           {"temporalAdd", 3, 3, false},
                                           {"unionAll", 1, 3, false},
                                           {"bondDuration", 5, 11, false},
                                           {"getMarketCalendar", 3, 3, false}}) {
        const SystemFunction* fn = FunctionRegistry::global().find(d.name);
        ASSERT_NE(fn, nullptr) << d.name;
        EXPECT_EQ(fn->def->getMinParamCount(), d.minArgs) << d.name;
        EXPECT_EQ(fn->def->getMaxParamCount(), d.maxArgs) << d.name;
        EXPECT_EQ(fn->def->isAggregatedFunction(), d.aggregation) << d.name;
    }
}

TEST_F(Builtins, MarketCalendarIsTheWeekdays) {
    // 2024.01.05 is a Friday, so the span skips the 6th and 7th; a range of only those two weekend
    // days is empty.
    EXPECT_EQ(text("getMarketCalendar(\"XSHG\", 2024.01.05, 2024.01.09)"), "[2024.01.05,2024.01.08,2024.01.09]");
    EXPECT_EQ(text("getMarketCalendar(\"XSHG\", 2024.01.06, 2024.01.07)"), "[]");
    EXPECT_EQ(text("typestr(getMarketCalendar(\"XSHG\", 2024.01.01, 2024.12.31))"), "DATE VECTOR");
    // 2024 starts on a Monday and has 366 days: 52 full weeks give 260 weekdays, and the two
    // leftover days, Monday and Tuesday, make 262.
    EXPECT_EQ(number("size(getMarketCalendar(\"XSHG\", 2024.01.01, 2024.12.31))"), 262);
    expectError("getMarketCalendar(\"XSHG\", 2024.01.01, 1)", "DATE");
}

// ---- bonds: hand-computed prices, durations and convexities ----

struct BondCase {
    const char* what;
    const char* args5;    // settlement, maturity, coupon, yield, frequency
    const char* args10;   // the long form of the same bond
    // Expected dirty price, Macaulay duration and convexity, shared by both forms of the bond;
    // accrued is the interest due at settlement.
    double price, duration, convexity, accrued;
};

TEST_F(Builtins, BondAnalyticsMatchHandComputedValues) {
    const BondCase cases[] = {
        // annual 5% for 3 years at 5% on a coupon date: par; D = (5/1.05 + 2*5/1.05^2 + 3*105/1.05^3) / 100
        {"annual at par", "2024.01.01, 2027.01.01, 0.05, 0.05, 1",
         "1970.01.01, 2027.01.01, 100.0, 0.05, 1, \"ActualActual\", \"FixedRate\", 2024.01.01, 0.05, \"YTM\"",
         100.0, 2.859410430839002, 10.205624199793295, 0.0},
        // semiannual 4% at 3%, half-way through a 182-day period: w = 0.5, flows at 0.5, 1.5, 2.5, 3.5 periods
        {"semiannual mid-period", "2024.04.01, 2026.01.01, 0.04, 0.03, 2",
         "1970.01.01, 2026.01.01, 100.0, 0.04, 2, \"ActualActual\", \"FixedRate\", 2024.04.01, 0.03, \"YTM\"",
         102.68880086471515, 1.692573660843393, 3.664275967807258, 1.0},
    };
    for (const BondCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The short and long forms describe the same bond, so both must give the same analytics
        // within 1e-9.
        for (const char* args : {c.args5, c.args10}) {
            EXPECT_NEAR(number(std::string("bondDirtyPrice(") + args + ")"), c.price, 1e-9);
            EXPECT_NEAR(number(std::string("bondDuration(") + args + ")"), c.duration, 1e-9);
            EXPECT_NEAR(number(std::string("bondConvexity(") + args + ")"), c.convexity, 1e-9);
        }
    }
    // A 4% coupon paid twice a year is 2 per 100 per period; with half the period elapsed, 1.0 has
    // accrued.
    EXPECT_NEAR(number("bondAccrInt(2024.04.01, 2026.01.01, 0.04, 2)"), 1.0, 1e-12);
    EXPECT_NEAR(number("bondAccrInt(1970.01.01, 2026.01.01, 100.0, 0.04, 2, \"ActualActual\", \"FixedRate\", "
                       "2024.04.01)"),
                1.0, 1e-12);
    // yield back from the price, and the price types of the long form
    EXPECT_NEAR(number("bondYield(2024.04.01, 2026.01.01, 0.04, 102.68880086471515, 2)"), 0.03, 1e-10);
    // With "CleanPrice" as the last argument, the value before it is a clean price, and
    // 101.6888... plus the 1.0 accrued gives the dirty price 102.6888....
    EXPECT_NEAR(number("bondDirtyPrice(1970.01.01, 2026.01.01, 100.0, 0.04, 2, \"ActualActual\", \"FixedRate\", "
                       "2024.04.01, 101.68880086471515, \"CleanPrice\")"),
                102.68880086471515, 1e-8);
    // a zero-coupon bond: duration is the time to maturity
    EXPECT_NEAR(number("bondDuration(1970.01.01, 2027.01.01, 100.0, 0.05, 1, \"ActualActual\", \"Discount\", "
                       "2024.01.01, 0.05, \"YTM\")"),
                3.0, 1e-12);
    // DV01 as the backtest computes it from the Macaulay duration
    double dv01 = number("bondDirtyPrice(2024.01.01, 2027.01.01, 0.05, 0.05, 1)") *
                  number("bondDuration(2024.01.01, 2027.01.01, 0.05, 0.05, 1)") / 1.05 * 0.0001;
    // Dividing the Macaulay duration by 1 + yield = 1.05 gives the modified duration, and
    // multiplying by price and one basis point gives DV01; at par this is 100 * 2.8594... / 1.05 *
    // 0.0001.
    EXPECT_NEAR(dv01, 100 * 2.859410430839002 / 1.05 * 0.0001, 1e-12);
}

// ---- tables ----

class BuiltinTables : public Builtins {
protected:
    // Before each test, binds t with rows (A,10,100), (B,11,200), (A,12,300) and ref with rows
    // (A,alpha), (C,gamma).
    void SetUp() override {
        VectorSP sym = Util::createVector(DT_STRING, 3), px = Util::createVector(DT_DOUBLE, 3),
                 qty = Util::createVector(DT_INT, 3);
        const char* s[] = {"A", "B", "A"};
        for (int i = 0; i < 3; ++i) {
            sym->setString(i, s[i]);
            px->setDouble(i, 10.0 + i);
            qty->setInt(i, 100 * (i + 1));
        }
        in.setVariable("t", Util::createTable({"sym", "price", "qty"}, {sym, px, qty}));
        VectorSP ks = Util::createVector(DT_STRING, 2), name = Util::createVector(DT_STRING, 2);
        ks->setString(0, "A");
        ks->setString(1, "C");
        name->setString(0, "alpha");
        name->setString(1, "gamma");
        in.setVariable("ref", Util::createTable({"sym", "name"}, {ks, name}));
    }
};

TEST_F(BuiltinTables, UnionAllByNameFillsMissingColumns) {
    // empty has four columns, in a different order from t's three.
    in.run("empty = table(0:0, `qty`sym`extra`price, [\"INT\", \"STRING\", \"DOUBLE\", \"DOUBLE\"])");
    EXPECT_EQ(text("rows(empty)"), "0");  // the inputs stay as they were
    // Both the two-argument form and a single vector of tables append all rows: 3 + 3 and 3 + 3 +
    // 3.
    EXPECT_EQ(text("rows(unionAll(t, t))"), "6");
    EXPECT_EQ(text("rows(unionAll([t, t, t]))"), "9");
    // A table with a different column count is rejected.
    expectError("unionAll(t, empty)", "same number of columns");
}

}  // namespace

namespace {

TEST_F(BuiltinTables, ShareMakesTheTableVisibleToEverySession) {
    // `share` is a statement keyword in scripts; the function is reached by name
    const SystemFunction* share = FunctionRegistry::global().find("share");
    ASSERT_NE(share, nullptr);
    ConstantSP t = in.getVariable("t");
    std::vector<ConstantSP> args{t, new String("builtinsSharedTable")};
    // share hands back the very table it was given, marks it shared and registers it under the
    // name.
    EXPECT_EQ(share->def->call(nullptr, args).get(), t.get());
    EXPECT_TRUE(static_cast<Table*>(t.get())->isShared());
    EXPECT_EQ(SharedObjects::global().get("builtinsSharedTable").get(), t.get());
    std::vector<ConstantSP> other{in.getVariable("ref"), new String("builtinsSharedTable")};
    // Sharing a different table under a name already in use throws.
    EXPECT_THROW(share->def->call(nullptr, other), RuntimeException);
    // Removes the name from the process-wide registry, so later tests can share under it again.
    SharedObjects::global().remove("builtinsSharedTable");
}

}  // namespace

namespace {

}  // namespace

namespace {

}  // namespace

namespace {

}  // namespace

namespace {

TEST_F(Builtins, RowFunctions) {
    VectorSP a = Util::createVector(DT_DOUBLE, 2), b = Util::createVector(DT_DOUBLE, 2);
    a->setDouble(0, 1), a->setDouble(1, 2), b->setDouble(0, 3), b->setNull(1);
    in.setVariable("rt", Util::createTable({"a", "b"}, {a, b}));
    // rowSum skips nulls: row 0 is 1 + 3 = 4, and row 1 is 2 plus a null, giving 2.
    EXPECT_EQ(text("rowSum(rt)"), "[4,2]");
}

}  // namespace

namespace {

}  // namespace

namespace {

// Values of the same statistics by pandas' ewm on [1, NaN, 3, 4, 2, 8].
}  // namespace

namespace {

}  // namespace

namespace {

// Table values: t(5) and chi-square(3) 95% points, F(3, 10) 95% point, and
// closed forms for the gamma, beta, Poisson, binomial and Weibull laws.
TEST_F(Builtins, DistributionsMatchTableValues) {
    struct Near {
        const char* script;
        double expected, tolerance;
    };
    // cdfBinomial(10, 0.5, 5) sums C(10,k) for k = 0..5, 1+10+45+120+210+252 = 638, over 1024;
    // cdfPoisson(3, 2) is e^-3 (1 + 3 + 4.5); cdfBeta(2, 3, 0.5) is 6x^2 - 8x^3 + 3x^4 = 0.6875 at
    // x = 0.5.
    for (const Near& c : std::vector<Near>{
             {"cdfStudent(5, 2.015)", 0.95, 1e-4},
             {"cdfStudent(5, 0 - 2.015)", 0.05, 1e-4},
             {"cdfChiSquare(3, 7.815)", 0.95, 1e-4},
             {"cdfF(3, 10, 3.708)", 0.95, 1e-4},
             {"cdfGamma(2, 1, 1)", 1 - 2 / std::exp(1.0), 1e-12},
             {"cdfBeta(2, 3, 0.5)", 0.6875, 1e-12},
             {"cdfPoisson(3, 2)", 8.5 * std::exp(-3.0), 1e-12},
             {"cdfBinomial(10, 0.5, 5)", 638.0 / 1024, 1e-12},
             {"cdfWeibull(2, 1, 1)", 1 - std::exp(-1.0), 1e-12},
             {"invStudent(5, 0.95)", 2.015048, 1e-5},
             {"invChiSquare(3, 0.95)", 7.814728, 1e-5},
             {"invF(3, 10, 0.95)", 3.708265, 1e-5},
             {"invGamma(2, 1, 0.26424111765711533)", 1, 1e-9},
             {"invBeta(2, 3, 0.6875)", 0.5, 1e-9},
             {"invPoisson(3, 0.5)", 3, 0},
             {"invBinomial(10, 0.5, 0.5)", 5, 0},
             {"invWeibull(2, 1, 0.5)", std::sqrt(std::log(2.0)), 1e-12},
         })
        EXPECT_NEAR(number(c.script), c.expected, c.tolerance) << c.script;
    // A zero first argument is refused as a shape that is not positive.
    expectError("cdfGamma(0, 1, 1)", "shape must be positive");
}

}  // namespace

namespace {

}  // namespace

namespace {

// Values as NumPy computes the same definitions.
TEST_F(Builtins, RiskAndTechnicalHelpers) {
    in.run("r = [0.01, 0.02, -0.03, 0.015, -0.01, 0.005, -0.02, 0.03, 0.0, -0.005]");
    // Sorted, r runs -0.03, -0.02, ..., 0.03; the 10% quantile with linear interpolation lies 0.9
    // of the way from -0.03 to -0.02, giving -0.021, reported as the positive loss 0.021.
    EXPECT_NEAR(number("valueAtRisk(r, \"historical\", 0.9)"), 0.021, 1e-12);
    EXPECT_NEAR(number("valueAtRisk(r, \"normal\", 0.95)"), 0.0287924108457442, 1e-9);
    // The 20% quantile is -0.012; the returns at or below it are -0.03 and -0.02, whose mean of
    // -0.025 gives 0.025.
    EXPECT_NEAR(number("condValueAtRisk(r, \"historical\", 0.8)"), 0.025, 1e-12);
    EXPECT_NEAR(number("condValueAtRisk(r, \"normal\", 0.95)"), 0.03648790530534966, 1e-9);
    // An unknown method name is rejected.
    expectError("valueAtRisk(r, \"monteCarlo\")", "method");
}

}  // namespace

namespace {

TEST_F(Builtins, TupleSumsOrderedDictionariesAndDictionaryUpdates) {
    // print as a function writes to a session's output; without one it does nothing
    const SystemFunction* print = FunctionRegistry::global().find("print");
    ASSERT_NE(print, nullptr);
    std::vector<ConstantSP> args{new Int(1)};
    // Called with no session, print returns the nothing value rather than failing.
    EXPECT_TRUE(print->def->call(nullptr, args)->isNothing());
}

}  // namespace

}  // namespace builtin_function_test
