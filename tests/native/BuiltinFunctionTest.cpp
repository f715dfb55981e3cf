#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "BuiltinFunctions.h"
#include "ContainerUtil.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "ScriptInterpreter.h"
#include "Table.h"
#include "VectorUtil.h"

using namespace qrn;
using namespace qrn::script;

namespace {

struct Case {
    const char* script;
    const char* expected;
};

class Builtins : public ::testing::Test {
protected:
    static void SetUpTestSuite() { registerBuiltinFunctions(); }

    Interpreter in;

    std::string text(const std::string& script) {
        try {
            return in.run(script)->getString();
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }
    double number(const std::string& script) {
        ConstantSP r = in.run(script);
        return r->isNull() ? NAN : r->getDouble();
    }
    void expectCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) EXPECT_EQ(text(c.script), c.expected) << c.script;
    }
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


TEST_F(Builtins, ReturnSummaryStatistics) {
    expectCases({
        {"max(1 5 NULL 3)", "5"},
        {"max(1 5 3, 2 2 4)", "[2,5,4]"},
        {"max(NULL 5, 2 NULL)", "[2,5]"},
        {"min(NULL 5, 2 NULL)", "[2,5]"},
        {"imax(1 5 3 5)", "1"},
        {"imax(take(double(NULL), 2))", "-1"},
        {"imin(3 1 1)", "1"},
        {"deltas(1 3 NULL 6)", "[,2,,]"},
        {"prev(1 2 3)", "[,1,2]"},
        {"prev(1.5 2.5)", "[,1.5]"},
        {"cummax(1 NULL 3 2 5)", "[1,1,3,3,5]"},
        {"cummax(NULL 2)", "[,2]"},
        {"sub(5 6, 1)", "[4,5]"},
        {"ratio(1 3, 2)", "[0.5,1.5]"},
        {"std(1.0 2 3 4)", "1.2909944487358056"},
        {"std(1 NULL 2 3 4)", "1.2909944487358056"},
        {"std(1)", ""},
        {"covar(1 2 3, 2 4 7)", "2.5"},
        {"covar(1 NULL 2 3, 2 100 4 7)", "2.5"},
        {"skew(1 2 3 10)", "1.0182337649086284"},
        {"kurtosis(1 2 3 10)", "2.2304"},
    });
}

// The return summary's daily-return chain: r[i] = (nv[i] - nv[i-1]) / nv[i-1].
TEST_F(Builtins, VolatilityChainOfNetValues) {
    in.run("nv = 1.0 1.1 0.99 1.2");
    EXPECT_EQ(text("ratio(deltas(nv), prev(nv))"), "[,0.10000000000000009,-0.10000000000000007,0.2121212121212121]");
    EXPECT_NEAR(number("m = cummax(nv); max(ratio(sub(m, nv), m))"), 0.1, 1e-12);
}

TEST_F(Builtins, AggregatesSkipNullsAndAnswerNullWhenEmpty) {
    expectCases({
        {"sum(1 NULL 3)", "4"},
        {"avg(1 NULL 3)", "2"},
        {"mean(1 2)", "1.5"},
        {"count(1 NULL 3)", "2"},
        {"size(1 NULL 3)", "3"},
        {"sum2(1 NULL 3)", "10"},
        {"prod(2 NULL 3)", "6"},
        {"var(1 2 3 4)", "1.6666666666666667"},
        {"varp(1 2 3 4)", "1.25"},
        {"stdp(1 2 3 4)", "1.118033988749895"},
        {"med(3 1 NULL 2)", "2"},
        {"med(4 1 3 2)", "2.5"},
        {"percentile(1 2 3 4 5, 25)", "2"},
        {"percentile(1 2 3 4, 50)", "2.5"},
        {"corr(1 2 3, 2 4 6)", "1"},
        {"wavg(1 2 3, 1 1 2)", "2.25"},
        {"wsum(1 2 3, 1 1 2)", "9"},
        {"nunique(1 2 2 NULL)", "2"},
        {"nunique(\"a\" \"b\" \"a\")", "2"},
        {"first(4 5 6)", "4"},
        {"last(4 5 6)", "6"},
        {"skew(1 2 3 10, false)", "1.763632614803888"},
        {"kurtosis(1 2 3 4 10, false)", "6.152000000000001"},
    });
    // empty and all-null inputs
    in.run("e = take(1.0, 0); n = take(double(NULL), 3)");
    for (const char* s : {"std(e)", "var(e)", "skew(e)", "kurtosis(e)", "med(e)", "prod(e)", "sum2(e)", "std(n)",
                          "avg(n)", "covar(e, e)", "corr(n, n)", "wavg(n, n)"})
        EXPECT_EQ(text(s), "") << s;
    EXPECT_EQ(text("size(e)"), "0");
    EXPECT_EQ(text("imax(e)"), "-1");
    EXPECT_EQ(text("first(e)"), "");
}

TEST_F(Builtins, StatisticErrors) {
    expectError("covar(1 2, 1 2 3)", "same length");
    expectError("std(\"a\" \"b\")", "numeric");
    expectError("percentile(1 2, 120)", "between 0 and 100");
    expectError("std(1 2, 3)", "takes");
}

TEST_F(Builtins, CumulativeAndMovingFunctions) {
    expectCases({
        {"cumsum(1 NULL 3 4)", "[1,1,4,8]"},
        {"cumsum(NULL 2)", "[,2]"},
        {"cumsum(1.5 2.5)", "[1.5,4]"},
        {"cumprod(1 2 3)", "[1,2,6]"},
        {"cumavg(1 NULL 3)", "[1,1,2]"},
        {"cummin(3 NULL 1 2)", "[3,3,1,1]"},
        {"cumcount(1 NULL 3)", "[1,1,2]"},
        {"ratios(1.0 2 4)", "[,2,2]"},
        {"next(1 2 3)", "[2,3,]"},
        {"move(1 2 3, 2)", "[,,1]"},
        {"move(1 2 3, -1)", "[2,3,]"},
        {"percentChange(1.0 2 4)", "[,1,1]"},
        {"mavg(1 2 3 4 5, 3)", "[,,2,3,4]"},
        {"mavg(1 NULL 3 4 5, 3)", "[,,2,3.5,4]"},
        {"mavg(1 2 3, 2, 1)", "[1,1.5,2.5]"},
        {"msum(1 2 3 4, 2)", "[,3,5,7]"},
        {"mstd(1.0 2 3 4, 3)", "[,,1,1]"},
        {"mvar(1.0 2 3 4, 3)", "[,,1,1]"},
        {"mcount(1 NULL 3 4, 2)", "[,1,1,2]"},
        {"mmax(1 3 2 5 4 NULL, 2)", "[,3,3,5,5,4]"},
        {"mmin(5 4 6 3, 2)", "[,4,4,3]"},
        {"mmax(NULL NULL 1, 2)", "[,,1]"},
        {"ema(1 2 3 4 5, 3)", "[,,2,3,4]"},
        {"ema(NULL 3 3 6, 2)", "[,,3,5]"},
    });
    in.run("e = take(1, 0)");
    for (const char* s : {"cumsum(e)", "cummax(e)", "mavg(e, 3)", "mmax(e, 2)", "prev(e)", "deltas(e)", "ema(e, 2)"})
        EXPECT_EQ(text(s), "[]") << s;
    expectError("mavg(1 2 3, 0)", "window");
    expectError("mavg(1 2 3, 2, 3)", "minPeriods");
}

TEST_F(Builtins, MathFunctions) {
    expectCases({
        {"abs(-3)", "3"},
        {"neg(3)", "-3"},
        {"sqrt(4 NULL 9)", "[2,,3]"},
        {"sqrt(0 - 1)", ""},
        {"log(0)", ""},
        {"exp(0)", "1"},
        {"pow(2, 10)", "1024"},
        {"round(2.345, 2)", "2.35"},
        {"round(0 - 2.5)", "-3"},
        {"round(7)", "7"},
        {"floor(2.7 NULL)", "[2,]"},
        {"ceil(2.1)", "3"},
        {"signum(0 NULL 3)", "[0,,1]"},
        {"signum(0 - 2)", "-1"},
        {"mod(7, 3)", "1"},
        {"clip(1 5 10 NULL, 2, 8)", "[2,5,8,]"},
    });
}

TEST_F(Builtins, OperatorKeysResolveToOperators) {
    struct KeyCase {
        const char* name;
        std::vector<ConstantSP> args;
        const char* expected;
    };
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

TEST_F(Builtins, VectorFunctions) {
    expectCases({
        {"til(4)", "[0,1,2,3]"},
        {"til(0)", "[]"},
        {"seq(2, 5)", "[2,3,4,5]"},
        {"take(1 2 3, 5)", "[1,2,3,1,2]"},
        {"take(1 2 3, -2)", "[2,3]"},
        {"take(7, 3)", "[7,7,7]"},
        {"head(1 2 3 4, 2)", "[1,2]"},
        {"head(1 2, 5)", "[1,2]"},
        {"tail(1 2 3 4, 2)", "[3,4]"},
        {"tail(1 2 3)", "[3]"},
        {"reverse(1 NULL 3)", "[3,,1]"},
        {"sort(3 NULL 1 2)", "[,1,2,3]"},
        {"sort(3 1 2, false)", "[3,2,1]"},
        {"sort(\"b\" \"a\" \"c\")", "[\"a\",\"b\",\"c\"]"},
        {"isort(3 1 2)", "[1,2,0]"},
        {"distinct(3 1 3 2 1)", "[3,1,2]"},
        {"rank(3 1 NULL 3 2)", "[2,0,,2,1]"},
        {"rank(3 1 2, false)", "[0,2,1]"},
        {"in(2 5, 1 2 3)", "[true,false]"},
        {"find(1 2 3, 3 4)", "[2,-1]"},
        {"find(1 2 3, 2)", "1"},
        {"at(1 2 3, 0 2)", "[1,3]"},
        {"at(true false true)", "[0,2]"},
        {"join(1 2, 3)", "[1,2,3]"},
        {"join(1, 2)", "[1,2]"},
        {"flatten([[1,2],[3]])", "[1,2,3]"},
        {"flatten(1 2)", "[1,2]"},
        {"concat(\"a\", \"b\")", "ab"},
        {"concat(\"a\" \"b\" \"c\", \",\")", "a,b,c"},
        {"iif(true false NULL, 1 2 3, 10 20 30)", "[1,20,]"},
        {"iif(true, 1, 2)", "1"},
        {"isNull(1 NULL)", "[false,true]"},
        {"isValid(1 NULL)", "[true,false]"},
        {"hasNull(1 NULL)", "true"},
        {"nullFill(1 NULL 3, 0)", "[1,0,3]"},
        {"ifNull(NULL, 3)", "3"},
        {"ffill(NULL 1 NULL NULL 4)", "[,1,1,1,4]"},
        {"bfill(1 NULL NULL 4 NULL)", "[1,4,4,4,]"},
        {"cut(1 2 3 4 5, 2)", "([1,2],[3,4],[5])"},
        {"cut(1 2 3 4 5, 0 3)", "([1,2,3],[4,5])"},
        {"pair(1, 2)", "1 : 2"},
        {"arrayVector(2 3, 1 2 3)", "[[1,2],[3]]"},
    });
    EXPECT_EQ(text("g = groups(1 2 1 3); g[1]"), "[0,2]");
    EXPECT_EQ(text("v = 3 1 2; sort!(v); v"), "[1,2,3]");
    EXPECT_EQ(text("v = NULL 2 NULL 4; bfill!(v); v"), "[2,2,4,4]");
    EXPECT_EQ(text("v = NULL 2 NULL 4; ffill!(v); v"), "[,2,2,4]");
    EXPECT_EQ(text("v = 1 2; append!(v, 3 4); v"), "[1,2,3,4]");
    EXPECT_EQ(text("v = 1 NULL; nullFill!(v, 9); v"), "[1,9]");
    expectError("til(0 - 1)", "negative");
    expectError("cut(1 2 3, 0)", "positive");
}

TEST_F(Builtins, TemporalFunctions) {
    expectCases({
        {"date(2024.01.02T10:11:12)", "2024.01.02"},
        {"month(2024.03.05)", "2024.03M"},
        {"timestamp(2024.01.02)", "2024.01.02T00:00:00.000"},
        {"year(2024.03.05 NULL)", "[2024,]"},
        {"monthOfYear(2024.03.05)", "3"},
        {"dayOfMonth(2024.03.05)", "5"},
        {"dayOfYear(2024.03.05)", "65"},
        {"weekday(2024.03.05)", "2"},
        {"weekday(2024.03.05, false)", "1"},
        {"dayOfWeek(2024.03.10)", "6"},
        {"hour(2024.01.02T13:14:15)", "13"},
        {"minuteOfHour(13:14:15)", "14"},
        {"secondOfMinute(2024.01.02T13:14:15.500)", "15"},
        {"daysInMonth(2024.02.10)", "29"},
        {"isLeapYear(2023.01.01 2024.01.01)", "[false,true]"},
        {"temporalAdd(2024.01.31, 1, \"M\")", "2024.02.29"},
        {"temporalAdd(2024.01.02, -5, \"d\")", "2023.12.28"},
        {"temporalAdd(2024.01.02 NULL, 1, \"w\")", "[2024.01.09,]"},
        {"temporalAdd(2024.02.29, 1, \"y\")", "2025.02.28"},
        {"temporalAdd(2024.01.02T23:00:00, 2, \"H\")", "2024.01.03T01:00:00"},
        {"temporalAdd(2024.01.02T10:00:00.000, 1500, \"ms\")", "2024.01.02T10:00:01.500"},
        {"temporalAdd(23:30:00, 1, \"H\")", "00:30:00"},
        {"temporalAdd(2024.03.08, 1, \"B\")", "2024.03.11"},
        {"temporalAdd(2024.03.11, -1, \"B\")", "2024.03.08"},
        {"temporalAdd(2024.01M, 13, \"M\")", "2025.02M"},
        {"temporalFormat(2024.03.05T10:11:12.123, \"yyyy-MM-dd HH:mm:ss.SSS\")", "2024-03-05 10:11:12.123"},
        {"temporalFormat(2024.03.05, \"yyyyMMdd\")", "20240305"},
        {"temporalParse(\"2024-03-05\", \"yyyy-MM-dd\")", "2024.03.05"},
        {"temporalParse(\"20240305 101112\", \"yyyyMMdd HHmmss\")", "2024.03.05T10:11:12"},
        {"temporalParse(\"bad\", \"yyyy-MM-dd\")", ""},
        {"businessDay(2024.03.09 2024.03.11)", "[2024.03.08,2024.03.11]"},
    });
    // the window start of the indicator history: midnight n days before the latest day
    EXPECT_EQ(text("temporalAdd(date(max(2024.01.05T09:30:00 2024.01.08T14:00:00)), -3, \"d\")"), "2024.01.05");
    EXPECT_EQ(text("typestr(today())"), "DATE");
    EXPECT_EQ(text("typestr(now())"), "TIMESTAMP");
    expectError("temporalAdd(2024.01.02, 1, \"q\")", "unit");
    expectError("temporalAdd(10:00:00, 1, \"d\")", "time of day");
    expectError("temporalAdd(1, 1, \"d\")", "temporal");
}

TEST_F(Builtins, MarketCalendarIsTheWeekdays) {
    EXPECT_EQ(text("getMarketCalendar(\"XSHG\", 2024.01.05, 2024.01.09)"), "[2024.01.05,2024.01.08,2024.01.09]");
    EXPECT_EQ(text("getMarketCalendar(\"XSHG\", 2024.01.06, 2024.01.07)"), "[]");
    EXPECT_EQ(text("typestr(getMarketCalendar(\"XSHG\", 2024.01.01, 2024.12.31))"), "DATE VECTOR");
    EXPECT_EQ(number("size(getMarketCalendar(\"XSHG\", 2024.01.01, 2024.12.31))"), 262);
    expectError("getMarketCalendar(\"XSHG\", 2024.01.01, 1)", "DATE");
}

TEST_F(Builtins, StringFunctions) {
    expectCases({
        {"string(12)", "12"},
        {"typestr(symbol(\"a\" \"b\"))", "SYMBOL VECTOR"},
        {"strlen(\"abc\" \"\")", "[3,0]"},
        {"substr(\"hello\", 1, 3)", "ell"},
        {"substr(\"hello\", 3)", "lo"},
        {"substr(\"hi\", 5)", ""},
        {"upper(\"abc\")", "ABC"},
        {"lower(\"AbC\" \"D\")", "[\"abc\",\"d\"]"},
        {"trim(\"  a b  \")", "a b"},
        {"ltrim(\"  a \")", "a "},
        {"split(\"a,b,,c\", \",\")", "[\"a\",\"b\",\"\",\"c\"]"},
        {"split(\" a  b \")", "[\"a\",\"b\"]"},
        {"strReplace(\"aXbXc\", \"X\", \"--\")", "a--b--c"},
        {"startsWith(\"abc\" \"bc\", \"ab\")", "[true,false]"},
        {"endsWith(\"abc\", \"bc\")", "true"},
        {"strpos(\"abc\", \"c\")", "2"},
        {"like(\"abc\" \"xbc\" \"ab\", \"a%c\")", "[true,false,false]"},
        {"like(\"abc\", \"a_c\")", "true"},
        {"\"abc\" like \"%b%\"", "true"},
        {"ilike(\"ABC\", \"a%\")", "true"},
        {"lpad(\"7\", 3, \"0\")", "007"},
        {"rpad(\"ab\", 4)", "ab  "},
        {"left(\"hello\", 2)", "he"},
        {"right(\"hello\", 2)", "lo"},
        {"format(1234.5678, \"#,##0.00\")", "1,234.57"},
        {"format(0.1234, \"0.0%\")", "12.3%"},
    });
    expectError("upper(1)", "string");
    expectError("strReplace(\"a\", \"\", \"b\")", "empty");
}

TEST_F(Builtins, TypeFunctions) {
    expectCases({
        {"type(1.0)", "16"},
        {"type(1 2)", "4"},
        {"form(1 2)", "1"},
        {"form(1)", "0"},
        {"typestr(1)", "INT"},
        {"typestr(1 2)", "INT VECTOR"},
        {"int(3.7)", "3"},
        {"long(3)", "3"},
        {"typestr(long(3))", "LONG"},
        {"double(1 2)", "[1,2]"},
        {"typestr(double(1 2))", "DOUBLE VECTOR"},
        {"cast(1 2, \"DOUBLE\")", "[1,2]"},
        {"typestr(cast(1, 16))", "DOUBLE"},
        {"bool(0 1)", "[false,true]"},
        {"decimal64(1.25, 2)", "1.25"},
        {"isVoid(NULL)", "true"},
    });
    expectError("cast(1, \"NOTATYPE\")", "Unknown data type");
}

TEST_F(Builtins, HigherOrderFunctions) {
    expectCases({
        {"each(x -> x * 2, 1 2 3)", "[2,4,6]"},
        {"each(add, 1 2, 10 20)", "[11,22]"},
        {"each(x -> x * 2, take(1, 0))", "()"},
        {"loop(x -> x + 1, 1 2)", "(2,3)"},
        {"each(x -> til(x), 1 2)", "([0],[0,1])"},
        {"eachLeft(add, 1 2, 10)", "[11,12]"},
        {"eachRight(sub, 10, 1 2)", "[9,8]"},
        {"accumulate(add, 1 2 3 4)", "[1,3,6,10]"},
        {"accumulate(add, 1 2, 10)", "[11,13]"},
        {"reduce(add, 1 2 3 4)", "10"},
        {"reduce(mul, 1 2 3, 10)", "60"},
        {"call(add, 1, 2)", "3"},
        {"partial(sub, 10)(3)", "7"},
        {"funcByName(\"sum\")(1 2)", "3"},
    });
    expectError("reduce(add, take(1, 0))", "initial value");
    expectError("funcByName(\"noSuchFunction\")", "Can't find function");
    expectError("each(1, 2 3)", "function");
}

// ---- bonds: hand-computed prices, durations and convexities ----

struct BondCase {
    const char* what;
    const char* args5;    // settlement, maturity, coupon, yield, frequency
    const char* args10;   // the long form of the same bond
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
        for (const char* args : {c.args5, c.args10}) {
            EXPECT_NEAR(number(std::string("bondDirtyPrice(") + args + ")"), c.price, 1e-9);
            EXPECT_NEAR(number(std::string("bondDuration(") + args + ")"), c.duration, 1e-9);
            EXPECT_NEAR(number(std::string("bondConvexity(") + args + ")"), c.convexity, 1e-9);
        }
    }
    EXPECT_NEAR(number("bondAccrInt(2024.04.01, 2026.01.01, 0.04, 2)"), 1.0, 1e-12);
    EXPECT_NEAR(number("bondAccrInt(1970.01.01, 2026.01.01, 100.0, 0.04, 2, \"ActualActual\", \"FixedRate\", "
                       "2024.04.01)"),
                1.0, 1e-12);
    // yield back from the price, and the price types of the long form
    EXPECT_NEAR(number("bondYield(2024.04.01, 2026.01.01, 0.04, 102.68880086471515, 2)"), 0.03, 1e-10);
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
    EXPECT_NEAR(dv01, 100 * 2.859410430839002 / 1.05 * 0.0001, 1e-12);
}

TEST_F(Builtins, BondArgumentErrors) {
    expectError("bondDuration(2027.01.01, 2024.01.01, 0.05, 0.05, 1)", "before the maturity");
    expectError("bondDuration(2024.01.01, 2027.01.01, 0.05, 0.05, 3)", "frequency");
    expectError("bondDuration(2024.01.01, 2027.01.01, 0.05, 0.05, 1, 1)", "Expect 5 arguments");
    expectError("bondDuration(1970.01.01, 2027.01.01, 100.0, 0.05, 1, \"Bad\", \"FixedRate\", 2024.01.01, 0.05, "
                "\"YTM\")",
                "dayCountConvention");
    expectError("bondDirtyPrice(2024.01.01, 2027.01.01, 0.05, double(NULL), 1)", "non-null");
}

// ---- tables ----

class BuiltinTables : public Builtins {
protected:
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

TEST_F(BuiltinTables, SchemaAndShape) {
    expectCases({
        {"columnNames(t)", "[\"sym\",\"price\",\"qty\"]"},
        {"rows(t)", "3"},
        {"cols(t)", "3"},
        {"size(t)", "3"},
        {"keys(t)", "[\"sym\",\"price\",\"qty\"]"},
        {"schema(t)[\"colDefs\"][\"typeString\"]", "[\"STRING\",\"DOUBLE\",\"INT\"]"},
        {"at(t, \"qty\")", "[100,200,300]"},
        {"rows(head(t, 2))", "2"},
        {"tail(t)[\"qty\"]", "[300]"},
        {"reverse(t)[\"qty\"]", "[300,200,100]"},
        {"typestr(table(10:0, `a`b, [\"INT\", \"DOUBLE\"]))", "TABLE"},
        {"columnNames(table(10:2, `a`b, [4, 16]))", "[\"a\",\"b\"]"},
        {"d = dict(`a`b, 1 2); d[\"b\"]", "2"},
        {"values(dict(`a`b, 1 2))", "[1,2]"},
    });
}

TEST_F(BuiltinTables, SchemaEdits) {
    EXPECT_EQ(text("dropColumns!(t, \"qty\"); columnNames(t)"), "[\"sym\",\"price\"]");
    EXPECT_EQ(text("rename!(t, \"price\", \"px\"); columnNames(t)"), "[\"sym\",\"px\"]");
    EXPECT_EQ(text("addColumn(t, `flag, [\"BOOL\"]); columnNames(t)"), "[\"sym\",\"px\",\"flag\"]");
    EXPECT_EQ(text("t[\"flag\"]"), "[,,]");
    EXPECT_EQ(text("reorderColumns!(t, `px); columnNames(t)"), "[\"px\",\"sym\",\"flag\"]");
    EXPECT_EQ(text("t[\"px\"]"), "[10,11,12]");
    expectError("dropColumns!(t, \"nope\")", "no column nope");
    expectError("addColumn(t, `px, [\"INT\"])", "exists already");
}

TEST_F(BuiltinTables, UnionAllByNameFillsMissingColumns) {
    in.run("empty = table(0:0, `qty`sym`extra`price, [\"INT\", \"STRING\", \"DOUBLE\", \"DOUBLE\"])");
    EXPECT_EQ(text("u = unionAll(empty, t, true); columnNames(u)"), "[\"qty\",\"sym\",\"extra\",\"price\"]");
    EXPECT_EQ(text("u[\"sym\"]"), "[\"A\",\"B\",\"A\"]");
    EXPECT_EQ(text("u[\"extra\"]"), "[,,]");
    EXPECT_EQ(text("rows(empty)"), "0");  // the inputs stay as they were
    EXPECT_EQ(text("rows(unionAll(t, t))"), "6");
    EXPECT_EQ(text("rows(unionAll([t, t, t]))"), "9");
    expectError("unionAll(t, empty)", "same number of columns");
}

TEST_F(BuiltinTables, Joins) {
    EXPECT_EQ(text("j = lj(t, ref, `sym); j[\"name\"]"), "[\"alpha\",\"\",\"alpha\"]");
    EXPECT_EQ(text("j = ej(t, ref, `sym); j[\"qty\"]"), "[100,300]");
}

}  // namespace

namespace {

TEST_F(BuiltinTables, ShareMakesTheTableVisibleToEverySession) {
    // `share` is a statement keyword in scripts; the function is reached by name
    const SystemFunction* share = FunctionRegistry::global().find("share");
    ASSERT_NE(share, nullptr);
    ConstantSP t = in.getVariable("t");
    std::vector<ConstantSP> args{t, new String("builtinsSharedTable")};
    EXPECT_EQ(share->def->call(nullptr, args).get(), t.get());
    EXPECT_TRUE(static_cast<Table*>(t.get())->isShared());
    EXPECT_EQ(SharedObjects::global().get("builtinsSharedTable").get(), t.get());
    std::vector<ConstantSP> other{in.getVariable("ref"), new String("builtinsSharedTable")};
    EXPECT_THROW(share->def->call(nullptr, other), RuntimeException);
    SharedObjects::global().remove("builtinsSharedTable");
}

}  // namespace

namespace {

TEST_F(Builtins, MoreCumulativeAndMovingStatistics) {
    expectCases({
        {"cumvar(1.0 2 NULL 4)", "[,0.5,0.5,2.3333333333333335]"},
        {"cumstd(1 2 3)", "[,0.7071067811865476,1]"},
        {"cumstdp(1 3)", "[0,1]"},
        {"cumsum2(1 2 3)", "[1,5,14]"},
        {"cumwavg(1 2 3, 1 1 2)", "[1,1.5,2.25]"},
        {"cumwsum(1 2 3, 1 1 2)", "[1,3,9]"},
        {"cumcovar(1 2 3, 2 4 7)", "[,1,2.5]"},
        {"cumcorr(1 2 3, 2 4 6)", "[,1,1]"},
        {"cumbeta(2 4 6, 1 2 3)", "[,2,2]"},
        {"cumnunique(1 2 1 NULL 3)", "[1,2,2,2,3]"},
        {"msum2(1 2 3, 2)", "[,5,13]"},
        {"mvarp(1.0 2 3 4, 2)", "[,0.25,0.25,0.25]"},
        {"mskew(1 2 3 10, 4)", "[,,,1.0182337649086284]"},
        {"mkurtosis(1 2 3 10, 4)", "[,,,2.2304]"},
        {"mprod(1 2 3 4, 2)", "[,2,6,12]"},
        {"mmed(5 1 3 2, 3)", "[,,3,2]"},
        {"mpercentile(1 2 3 4, 50, 2)", "[,1.5,2.5,3.5]"},
        {"mwavg(1 2 3, 1 1 2, 2)", "[,1.5,2.6666666666666665]"},
        {"mcovar(1 2 3 4, 2 4 6 8, 2)", "[,1,1,1]"},
        {"mcorr(1 2 3 4, 2 4 6 9, 3)", "[,,1,0.9933992677987828]"},
        {"mbeta(2 4 6 8, 1 2 3 4, 2)", "[,2,2,2]"},
        {"mfirst(1 2 3, 2)", "[,1,2]"},
        {"mlast(1 2 3, 2)", "[,2,3]"},
    });
}

TEST_F(Builtins, MoreStatistics) {
    expectCases({
        {"sum3(1 NULL 2)", "9"},
        {"sum4(1 2)", "17"},
        {"mad(1 2 3 10)", "3"},
        {"mad(1 2 3 10, true)", "1"},
        {"sem(1 2 3 4)", "0.6454972243679028"},
        {"mode(1 2 2 3)", "2"},
        {"beta(2 4 6, 1 2 3)", "2"},
        {"zscore(1 NULL 3)", "[-0.7071067811865475,,0.7071067811865475]"},
        {"demean(1 2 3)", "[-1,0,1]"},
        {"atImax(1 3 2, 10 20 30)", "20"},
        {"atImin(1 3 2, 10 20 30)", "10"},
        {"firstNot(NULL 2 3)", "2"},
        {"lastNot(1 2 NULL)", "2"},
        {"firstNot(1 1 2, 1)", "2"},
        {"all(1 1 0)", "false"},
        {"any(0 NULL 1)", "true"},
        {"dot(1 2, 3 4)", "11"},
        {"euclidean(0 0, 3 4)", "5"},
        {"cdfNormal(0, 1, 1.96)", "0.9750021048517795"},
        {"round(invNormal(0, 1, 0.975), 6)", "1.959964"},
        {"invNormal(0, 1, 1.5)", ""},
        {"cdfExp(1, 1)", "0.6321205588285577"},
        {"invExp(1, 0.5)", "0.6931471805599453"},
        {"cdfUniform(0, 4, 1 5)", "[0.25,1]"},
        {"invLogistic(0, 1, 0.5)", "0"},
        {"size(randNormal(0, 1, 5))", "5"},
        {"setRandomSeed(1); a = rand(10, 4); setRandomSeed(1); b = rand(10, 4); all(a == b)", "true"},
        {"all(rand(10, 100) < 10)", "true"},
        {"in(rand(`a`b, 3), `a`b)", "[true,true,true]"},
    });
    expectError("cdfNormal(0, 0, 1)", "stdev");
}

TEST_F(Builtins, SetOperationsAndVectorUtilities) {
    expectCases({
        {"union(1 2 3, 3 4)", "[1,2,3,4]"},
        {"intersection(1 2 3, 3 2 5)", "[2,3]"},
        {"difference(1 2 3, 2)", "[1,3]"},
        {"symmetricDifference(1 2 3, 3 4)", "[1,2,4]"},
        {"isDuplicated(1 2 1 3 2)", "[false,false,true,false,true]"},
        {"isDuplicated(1 2 1, 2)", "[true,false,true]"},
        {"isSorted(1 2 2 3)", "true"},
        {"isSorted(3 1)", "false"},
        {"isMonotonicDecreasing(3 2 1)", "true"},
        {"nullIf(1 2 3, 2)", "[1,,3]"},
        {"coalesce(NULL 2 NULL, 1 1 NULL, 9)", "[1,2,9]"},
        {"dropna(1 NULL 3)", "[1,3]"},
        {"stretch(1 2, 4)", "[1,1,2,2]"},
        {"lowerBound(1 3 5, 2 3 6)", "[1,1,3]"},
        {"binsrch(1 3 5, 3 4)", "[1,-1]"},
        {"rowNo(1 2 3)", "[0,1,2]"},
        {"valueChanged(1 1 2 2 3)", "[false,false,true,false,true]"},
        {"array(\"INT\", 3)", "[,,]"},
        {"array(\"DOUBLE\", 2, 4, 1.5)", "[1.5,1.5]"},
        {"subarray(1 2 3 4, 1:3)", "[2,3]"},
        {"countNanInf(1.0 2.0)", "0"},
        {"x = 1 2 3 4; removeHead!(x, 1); x", "[2,3,4]"},
        {"x = 1 2 3 4; removeTail!(x, 3); x", "[1]"},
        {"x = 1 2 3; pop!(x)", "3"},
        {"x = 1 2 3; clear!(x); size(x)", "0"},
    });
}

}  // namespace

namespace {

TEST_F(Builtins, MoreStringFunctions) {
    expectCases({
        {"isAlpha(\"abc\" \"a1\" \"\")", "[true,false,false]"},
        {"isDigit(\"123\")", "true"},
        {"isUpper(\"AB1\" \"Ab\")", "[true,false]"},
        {"isTitle(\"Hello World\" \"hello\")", "[true,false]"},
        {"isNumeric(\"1.5\" \"x\")", "[true,false]"},
        {"initcap(\"hello wORLD\")", "Hello World"},
        {"repeat(\"ab\", 3)", "ababab"},
        {"charAt(\"abc\", 1)", "98"},
        {"charAt(\"abc\", 5)", ""},
        {"toCharArray(\"ab\")", "[97,98]"},
        {"regexReplace(\"a1b22c\", \"[0-9]+\", \"#\")", "a#b#c"},
        {"regexFind(\"abc123\", \"[0-9]\")", "3"},
        {"regexFind(\"abc\", \"[0-9]\")", "-1"},
        {"regexFindStr(\"abc123x\", \"[0-9]+\")", "123"},
        {"regexCount(\"a1b22c333\", \"[0-9]+\")", "3"},
        {"strlenu(\"h\xc3\xa9llo\")", "5"},
        {"base64Encode(\"hello\")", "aGVsbG8="},
        {"base64Decode(base64Encode(\"a\" \"ab\" \"abc\"))", "[\"a\",\"ab\",\"abc\"]"},
        {"crc32(\"hello\")", "907060870"},
        {"stringFormat(\"%s has %d items at %.2f\", \"cart\", 3, 1.5)", "cart has 3 items at 1.50"},
    });
    expectError("regexCount(\"a\", \"(\")", "Invalid regular expression");
    expectError("stringFormat(\"%s %s\", 1)", "Fewer arguments");
}

TEST_F(Builtins, MoreTemporalFunctions) {
    expectCases({
        {"monthBegin(2024.02.15)", "2024.02.01"},
        {"monthEnd(2024.02.15 NULL)", "[2024.02.29,]"},
        {"quarterBegin(2024.05.15)", "2024.04.01"},
        {"quarterEnd(2024.05.15)", "2024.06.30"},
        {"yearBegin(2024.05.15)", "2024.01.01"},
        {"yearEnd(2024.05.15T10:00:00)", "2024.12.31"},
        {"weekBegin(2024.03.07)", "2024.03.04"},
        {"weekEnd(2024.03.07)", "2024.03.10"},
        {"weekBegin(2024.03.07, 6)", "2024.03.03"},
        {"isMonthEnd(2024.02.29 2024.02.28)", "[true,false]"},
        {"isQuarterStart(2024.04.01)", "true"},
        {"isYearStart(2024.01.01)", "true"},
        {"weekOfYear(2024.01.01 2021.01.03 2024.12.30)", "[1,53,1]"},
        {"millisecond(10:00:00.123)", "123"},
        {"nanosecond(10:00:00.123456789)", "123456789"},
        {"concatDateTime(2024.01.02, 10:00:00)", "2024.01.02T10:00:00"},
        {"concatDateTime(2024.01.02, 10:00:00.500)", "2024.01.02T10:00:00.500"},
        {"temporalSeq(2024.01.01, 2024.01.05, \"2d\")", "[2024.01.01,2024.01.03,2024.01.05]"},
        {"temporalSeq(2024.01.31, 2024.05.01, \"1M\")", "[2024.01.31,2024.02.29,2024.03.31,2024.04.30]"},
        {"gmtime(localtime(2024.01.02T10:00:00))", "2024.01.02T10:00:00"},
    });
}

}  // namespace

namespace {

TEST_F(Builtins, MoreContainerElementAndHigherOrderFunctions) {
    expectCases({
        {"set(1 2 2 3)", "set(1,2,3)"},
        {"d = dict(`a`b`c, 1 2 3); erase!(d, `b); keys(d)", "[\"a\",\"c\"]"},
        {"drop(1 2 3 4, 1)", "[2,3,4]"},
        {"drop(1 2 3 4, -1)", "[1,2,3]"},
        {"t = table(10:0, `a`b, [\"INT\",\"DOUBLE\"]); tableInsert(t, 1 2, 1.5 2.5)", "2"},
        {"replaceColumn!(t, \"b\", 7.0 8.0); exec b from t", "[7,8]"},
        {"rows(cj(t, t))", "4"},
        {"shape(t)", "2 : 2"},
        {"duration(\"5d\")", "5d"},
        {"asinh(1.0)", "0.881373587019543"},
        {"signbit(0 - 1.0)", "true"},
        {"lshift(1 2, 3)", "[8,16]"},
        {"rshift(16, 2)", "4"},
        {"xor(true false NULL, true true true)", "[false,true,]"},
        {"between(1 5 10, 2:8)", "[false,true,false]"},
        {"eachPre(sub, 1 3 6)", "[,2,3]"},
        {"eachPost(sub, 1 3 6, 0)", "[-2,-3,6]"},
        {"moving(sum, 1 2 3 4, 2)", "[,3,5,7]"},
        {"unifiedCall(add, (1, 2))", "3"},
        {"withNullFill(add, 1 NULL NULL, NULL 2 NULL, 0)", "[1,2,]"},
        {"ploop(x -> x + 1, 1 2)", "(2,3)"},
        {"pcall(add, 1 2, 3 4)", "[4,6]"},
    });
    in.run("l = table(10:0, `k`v, [\"INT\",\"INT\"]); tableInsert(l, 1 2, 10 20);"
           "r = table(10:0, `k`w, [\"INT\",\"INT\"]); tableInsert(r, 2 3, 200 300)");
    EXPECT_EQ(text("exec k from fj(l, r, `k)"), "[1,2,3]");
    EXPECT_EQ(text("exec w from fj(l, r, `k)"), "[,200,300]");
    EXPECT_EQ(text("exec v from fj(l, r, `k)"), "[10,20,]");
}

}  // namespace

namespace {

TEST_F(Builtins, RowFunctions) {
    expectCases({
        {"rowSum(1 2, 3 4)", "[4,6]"},
        {"rowSum(1, 2)", "3"},
        {"rowAvg(1 NULL, 3 4)", "[2,4]"},
        {"rowMax(1 5, 3 4, 2 2)", "[3,5]"},
        {"rowMin(1 5, 3 4)", "[1,4]"},
        {"rowStd(1.0 2, 3 4, 5 9)", "[2,3.605551275463989]"},
        {"rowCount(1 NULL, 2 NULL)", "[2,0]"},
        {"rowSize(1 2, 3 4)", "[2,2]"},
        {"rowImax(1 5, 3 4)", "[1,0]"},
        {"rowAnd(true false, true true)", "[true,false]"},
        {"rowOr(false false, true false)", "[true,false]"},
        {"rowDot([1 2, 3 4], [5 6, 7 8])", "[26,44]"},
        {"rowWavg([1 2, 3 4], [1 1, 3 1])", "[2.5,3]"},
        {"rowCorr([1 2, 2 4, 3 7], [2 1, 4 2, 6 3])", "[1,0.9933992677987828]"},
    });
    VectorSP a = Util::createVector(DT_DOUBLE, 2), b = Util::createVector(DT_DOUBLE, 2);
    a->setDouble(0, 1), a->setDouble(1, 2), b->setDouble(0, 3), b->setNull(1);
    in.setVariable("rt", Util::createTable({"a", "b"}, {a, b}));
    EXPECT_EQ(text("rowSum(rt)"), "[4,2]");
}

TEST_F(Builtins, MoreSeriesFunctions) {
    expectCases({
        {"sma(1 2 3 4, 2)", "[,1.5,2.5,3.5]"},
        {"wma(1 2 3, 2)", "[,1.6666666666666667,2.6666666666666665]"},
        {"trima(1 2 3 4 5, 3)", "[,1.5,2,3,4]"},
        {"dema(1 2 3 4 5 6, 2)", "[,,3,4,5,6]"},
        {"tema(1 2 3 4 5 6 7, 2)", "[,,,4,5,6,7]"},
        {"wilder(1 2 3 4, 2)", "[,1.5,2.25,3.125]"},
        {"lfill(1 NULL NULL 4 NULL)", "[1,2,3,4,]"},
        {"v = 1.0 NULL 3.0; lfill!(v); v", "[1,2,3]"},
        {"v = 1 2 3; fill!(v, 1, 9); v", "[1,9,3]"},
        {"v = 1.0 5 10; clip!(v, 2, 8); v", "[2,5,8]"},
        {"replace(1 2 1, 1, 7)", "[7,2,7]"},
        {"v = 1 2 1; replace!(v, 1, 7); v", "[7,2,7]"},
        {"mask(1 2 3, true false true)", "[,2,]"},
        {"maxDrawdown(1.0 1.2 0.9 1.1 0.6)", "0.5"},
        {"maxDrawdown(1.0 1.5 0.5, false)", "1"},
        {"cummdd(1.0 2.0 1.5)", "[0,0,0.25]"},
        {"cumPositiveStreak(1 2 0 3)", "[1,3,0,3]"},
        {"maxPositiveStreak(1 2 0 3)", "3"},
        {"imaxLast(1 5 5 2)", "2"},
        {"iminLast(1 5 1 2)", "2"},
        {"cumfirstNot(NULL 2 3)", "[,2,2]"},
        {"cumlastNot(1 NULL 3)", "[1,1,3]"},
        {"denseRank(3 1 3 NULL 2)", "[2,0,2,,1]"},
        {"cummed(5 1 3 2)", "[5,3,3,2.5]"},
        {"quantile(1 2 3 4 5, 0.25)", "2"},
        {"isPeak(1 3 2 4 1)", "[false,true,false,true,false]"},
        {"isValley(3 1 2)", "[false,true,false]"},
        {"digitize(0.5 1 2.5, 1 2 3)", "[0,1,2]"},
        {"digitize(1, 1 2 3, true)", "0"},
        {"tanimoto(1 0 1, 1 1 0)", "0.3333333333333333"},
        {"sort(shuffle(1 2 3 4))", "[1,2,3,4]"},
        {"v = 4 3 2 1; shuffle!(v); sort(v)", "[1,2,3,4]"},
        {"distinct(sample(1 2 3 4, 3)) in 1 2 3 4", "[true,true,true]"},
        {"hex(255)", "000000ff"},
        {"parseInteger(\"ff\", 16)", "255"},
        {"parseInteger(\"12x\")", ""},
        {"maxIgnoreNull(1 NULL, NULL 2)", "[1,2]"},
        {"v = 1 2; push!(v, 3); v", "[1,2,3]"},
    });
    expectError("sample(1 2, 3)", "between 0");
}

}  // namespace

namespace {

TEST_F(Builtins, TimeWindowFunctions) {
    in.run("t = 2024.01.01T09:30:00 2024.01.01T09:31:00 2024.01.01T09:33:00 2024.01.01T09:34:00; x = 1.0 2 3 4");
    expectCases({
        {"tmsum(t, x, 3m)", "[1,3,5,7]"},
        {"tmavg(t, x, 180)", "[1,1.5,2.5,3.5]"},
        {"tmcount(1 2 5 6, 1 NULL 3 4, 2)", "[1,1,1,2]"},
        {"tmmax(t, x, 3m)", "[1,2,3,4]"},
        {"tmmin(t, x, 3m)", "[1,1,2,3]"},
        {"tmfirst(t, x, 3m)", "[1,1,2,3]"},
        {"tmlast(t, x, 3m)", "[1,2,3,4]"},
        {"tmstd(t, x, 5m)", "[,0.7071067811865476,1,1.2909944487358056]"},
        {"tmmed(t, x, 5m)", "[1,1.5,2,2.5]"},
        {"tmpercentile(t, x, 50, 5m)", "[1,1.5,2,2.5]"},
        {"tmcorr(t, x, x * 2, 5m)", "[,1,1,1]"},
        {"tmwavg(t, x, 1 1 1 1.0, 2m)", "[1,1.5,3,3.5]"},
        {"tmsum(1 2 5 6, 1 2 3 4, 2)", "[1,3,3,7]"},
    });
    expectError("tmsum(2 1, 1 2, 2)", "ascending");
    expectError("tmsum(t, x, 0)", "positive");
}

}  // namespace

namespace {

// Values of the same statistics by pandas' ewm on [1, NaN, 3, 4, 2, 8].
TEST_F(Builtins, ExponentiallyWeightedStatistics) {
    in.run("x = 1.0 NULL 3 4 2 8");
    expectCases({
        {"ewmMean(x, NULL, NULL, NULL, 0.5)", "[1,1,2.6,3.4615384615384617,2.6551724137931036,5.459016393442623]"},
        {"ewmMean(x, 1)", "[1,1,2.6,3.4615384615384617,2.6551724137931036,5.459016393442623]"},
        {"ewmMean(x, NULL, 3)", "[1,1,2.6,3.4615384615384617,2.6551724137931036,5.459016393442623]"},
        {"ewmMean(x, NULL, NULL, 2.0)", "[1,1,2.3333333333333335,3.1421356237309506,2.677306161504889,4.621714049961389]"},
        {"round(ewmMean(x, NULL, NULL, NULL, 0.5, 0, false), 10)", "[1,1,2.3333333333,3.1666666667,2.5833333333,5.2916666667]"},
        {"ewmMean(x, NULL, NULL, NULL, 0.5, 0, false, true)", "[1,1,2,3,2.5,5.25]"},
        {"round(ewmVar(x, NULL, NULL, NULL, 0.5), 10)", "[,,2,1.3636363636,1.4126984127,11.8677966102]"},
        {"round(ewmVar(x, NULL, NULL, NULL, 0.5, 0, false), 10)", "[,,2,1.8636363636,1.3936170213,11.7460732984]"},
        {"round(ewmStd(x, NULL, NULL, NULL, 0.3, 0, true, true), 10)", "[,,1.4142135624,1.4540134976,1.2208665588,3.1312259247]"},
        {"round(ewmCov(x, x * x, NULL, NULL, NULL, 0.5), 10)", "[,,8,7.3636363636,8.1111111111,121.5559322034]"},
        {"round(ewmCorr(x, x * x, NULL, NULL, NULL, 0.5), 10)", "[,,1,0.9826306091,0.9930758297,0.994474033]"},
        {"ewmMean(x, NULL, NULL, NULL, 0.5, 3)", "[,,,3.4615384615384617,2.6551724137931036,5.459016393442623]"},
    });
    expectError("ewmMean(x, 1, 3)", "exactly one");
    expectError("ewmMean(x, NULL, NULL, NULL, 1.5)", "alpha");
}

}  // namespace

namespace {

TEST_F(Builtins, RanksBucketsBusinessBoundsAndJson) {
    expectCases({
        {"cumrank(3 1 NULL 2 3)", "[0,0,,1,2]"},
        {"cumrank(3 1 2, false)", "[0,1,1]"},
        {"mrank(3 1 2 5, true, 2)", "[,0,1,1]"},
        {"mimax(1 3 2 5 4, 3)", "[,,1,2,1]"},
        {"mimin(1 3 2 5 4, 3)", "[,,0,1,0]"},
        {"mmad(1 2 3 10, 2)", "[,0.5,0.5,3.5]"},
        {"winsorize(1.0 2 3 4 5 6 7 8 9 100, 0.1)", "[2,2,3,4,5,6,7,8,9,9]"},
        {"bucket(1.5 2.5 0 9, 1:5, 2)", "[0,0,,]"},
        {"bucket(1.5 2.5 0 9, 1:5, 2, true)", "[1,1,0,3]"},
        {"eqFloat(0.1 + 0.2, 0.3)", "true"},
        {"nullCompare(gt, 1 NULL 3, 2 2 2)", "[false,,true]"},
        {"businessMonthBegin(2024.06.15)", "2024.06.03"},
        {"businessMonthEnd(2024.08.15)", "2024.08.30"},
        {"businessQuarterEnd(2024.02.10)", "2024.03.29"},
        {"businessYearBegin(2023.05.01)", "2023.01.02"},
        {"toJson(dict(`a`b, 1 2))", "{\"a\":1,\"b\":2}"},
        {"toJson(1 NULL 3)", "[1,null,3]"},
        {"toJson(\"a\\\"b\")", "\"a\\\"b\""},
    });
}

}  // namespace

namespace {

// Table values: t(5) and chi-square(3) 95% points, F(3, 10) 95% point, and
// closed forms for the gamma, beta, Poisson, binomial and Weibull laws.
TEST_F(Builtins, DistributionsMatchTableValues) {
    struct Near {
        const char* script;
        double expected, tolerance;
    };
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
    expectCases({
        {"size(randGamma(2, 1, 4))", "4"},
        {"randDiscrete(1 2, 0.0 1.0, 3)", "[2,2,2]"},
        {"all(randBeta(2, 3, 100) < 1)", "true"},
        {"all(randPoisson(2, 50) >= 0)", "true"},
    });
    expectError("cdfGamma(0, 1, 1)", "shape must be positive");
}

}  // namespace

namespace {

TEST_F(Builtins, LeastSquaresAndRankCorrelations) {
    expectCases({
        {"ols(1 3 5 7.0, 0 1 2 3)", "[1,2]"},
        {"ols(3 5 7 9.0, (1 2 3 4, 0 1 0 1))", "[1,2,0]"},
        {"ols(2 4 6.0, 1 2 3, false)", "[2]"},
        {"ols(1 3 NULL 7.0, 0 1 2 3)", "[1,2]"},
        {"round(polyFit(0 1 2 3, 1 2 5 10, 2), 9) + 0", "[1,0,1]"},
        {"polyPredict(1 0 1, 0 1 2 3)", "[1,2,5,10]"},
        {"spearmanr(1 2 3 4, 1 3 2 4)", "0.8"},
        {"kendall(1 2 3 4, 1 3 2 4)", "0.6666666666666666"},
        {"spearmanr(1 2 2 3, 1 2 3 4)", "0.9486832980505138"},
    });
    expectError("ols(1 2 3.0, 1 1 1)", "singular");
}

}  // namespace

namespace {

// Values as NumPy computes the same definitions.
TEST_F(Builtins, RiskAndTechnicalHelpers) {
    in.run("r = [0.01, 0.02, -0.03, 0.015, -0.01, 0.005, -0.02, 0.03, 0.0, -0.005]");
    EXPECT_NEAR(number("valueAtRisk(r, \"historical\", 0.9)"), 0.021, 1e-12);
    EXPECT_NEAR(number("valueAtRisk(r, \"normal\", 0.95)"), 0.0287924108457442, 1e-9);
    EXPECT_NEAR(number("condValueAtRisk(r, \"historical\", 0.8)"), 0.025, 1e-12);
    EXPECT_NEAR(number("condValueAtRisk(r, \"normal\", 0.95)"), 0.03648790530534966, 1e-9);
    expectCases({
        {"trueRange(10 11 12.0, 8 9 10.0, 9 10.5 11.0)", "[2,2,2]"},
        {"trueRange(10 14.0, 8 13.0, 9 13.5)", "[2,5]"},
        {"ma(1 2 3 4, 2, 0)", "[,1.5,2.5,3.5]"},
        {"ma(1 2 3 4, 2, 2)", "[,1.6666666666666667,2.6666666666666665,3.6666666666666665]"},
        {"cumpercentile(5 1 3 2 2, 50)", "[5,3,3,2.5,2]"},
        {"cumpercentile(5 1 NULL 2, 25)", "[5,2,2,1.5]"},
    });
    expectError("valueAtRisk(r, \"monteCarlo\")", "method");
}

}  // namespace

namespace {

TEST_F(Builtins, TupleSumsOrderedDictionariesAndDictionaryUpdates) {
    expectCases({
        {"tupleSum((1 2, 3 4, 5 6))", "[9,12]"},
        {"isOrderedDict(dict(`a`b, 1 2, true))", "true"},
        {"isOrderedDict(dict(`a`b, 1 2))", "false"},
        {"d = dict(`a`b, 1 2); dictUpdate!(d, add, `b`c, 10 20); d[\"b\"]", "12"},
        {"d[\"c\"]", "20"},
    });
    // print as a function writes to a session's output; without one it does nothing
    const SystemFunction* print = FunctionRegistry::global().find("print");
    ASSERT_NE(print, nullptr);
    std::vector<ConstantSP> args{new Int(1)};
    EXPECT_TRUE(print->def->call(nullptr, args)->isNothing());
}

}  // namespace
