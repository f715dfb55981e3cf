// The element-wise and row-wise executors: every physical type read in place
// gives what reading it as doubles gives, nulls stay null, scalars repeat.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "Exceptions.h"
#include "ScriptInterpreter.h"
#include "../../base/pellan/src/functions/Executors.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace function_executors_test {

using namespace qrn;

namespace {

// Tracing the numeric inputs gives -3 / 2 = -1.5 and 7 / 2 = 3.5; for BOOL, true read as 1 gives
// 0.5.
struct Half {
    double operator()(double x) const { return x / 2; }
};
struct Same {
    double operator()(double x) const { return x; }
};
// The result is X minus Y, so swapped operands would change the sign and show up.
struct Diff {
    double operator()(double x, double y) const { return x - y; }
};
// Takes the largest minus the smallest of one row's values. A row that holds 2 and 2.5 gives 0.5.
struct Spread {
    double operator()(const std::vector<double>& v) const {
        return *std::max_element(v.begin(), v.end()) - *std::min_element(v.begin(), v.end());
    }
};

// Element i of a DOUBLE result, DOUBLE_NULL for null.
double at(const ConstantSP& r, INDEX i) { return r->get(i)->isNull() ? DOUBLE_NULL : r->getDouble(i); }

TEST(FunctionExecutors, MapUnaryReadsEveryPhysicalTypeAsDoubles) {
    script::Interpreter in;
    // Each input holds -3, 7, null; the BOOL one false, true, null.
    const double numbers[3] = {-1.5, 3.5, DOUBLE_NULL}, logical[3] = {0, 0.5, DOUBLE_NULL};
    // Collects the type of each input, to show that the eight scripts cover eight distinct types.
    std::set<int> types;
    for (const char* script : {"-3c 7c NULL", "-3h 7h NULL", "-3 7 NULL", "-3l 7l NULL", "-3f 7f NULL",
                               "-3.0 7.0 NULL", "decimal64(-3 7 NULL, 2)", "false true NULL"}) {
        SCOPED_TRACE(script);
        // Only the BOOL script starts with 'f', so it is the only one checked against the logical
        // expectations.
        const double* expected = script[0] == 'f' ? logical : numbers;
        ConstantSP x = in.run(script);
        types.insert(x->getType());
        ConstantSP r = builtin::mapUnary<Half>(x, "half");
        ASSERT_EQ(r->getType(), DT_DOUBLE);
        ASSERT_EQ(r->size(), 3);
        for (INDEX i = 0; i < 3; ++i) EXPECT_EQ(at(r, i), expected[i]) << i;
        // The third input element is null, so the result must still hold a null.
        EXPECT_TRUE(r->hasNull());
    }
    EXPECT_EQ(types.size(), 8u);  // one input per type
    // A scalar input gives a scalar result: 5 / 2 = 2.5.
    ConstantSP s = builtin::mapUnary<Half>(in.run("5"), "half");
    EXPECT_TRUE(s->isScalar());
    EXPECT_EQ(s->getDouble(), 2.5);
    // A typed null scalar stays null rather than being read as a number.
    EXPECT_TRUE(builtin::mapUnary<Half>(in.run("int(NULL)"), "half")->isNull());
}

TEST(FunctionExecutors, MapUnaryConvertsLargeLongsLikeACast) {
    script::Interpreter in;
    // Both values lie above 2^53, where a double cannot hold every integer. The expected values
    // are plain static_cast results, so the conversion must round exactly as a cast does.
    ConstantSP x = in.run("4611686018427387905l 4611686018427387903l");  // 2^62 + 1, 2^62 - 1
    ConstantSP r = builtin::mapUnary<Same>(x, "same");
    EXPECT_EQ(r->getDouble(0), static_cast<double>(4611686018427387905LL));
    EXPECT_EQ(r->getDouble(1), static_cast<double>(4611686018427387903LL));
    // Neither large value may be mistaken for the null marker.
    EXPECT_FALSE(r->hasNull());
}

TEST(FunctionExecutors, MapBinaryRepeatsScalarsAndKeepsNulls) {
    script::Interpreter in;
    ConstantSP v = in.run("10 NULL 30");
    ConstantSP w = in.run("1.5 2.5 NULL");
    // The left scalar repeats across v: 100 - 10 = 90, 100 - 30 = 70, and the null stays null.
    ConstantSP left = builtin::mapBinary<Diff>(in.run("100l"), v, "diff");
    ConstantSP right = builtin::mapBinary<Diff>(v, in.run("1"), "diff");
    // Element-wise: 10 - 1.5 = 8.5. A null in either input gives null, as in elements 1 and 2.
    ConstantSP both = builtin::mapBinary<Diff>(v, w, "diff");
    double expectLeft[] = {90, DOUBLE_NULL, 70}, expectRight[] = {9, DOUBLE_NULL, 29},
           expectBoth[] = {8.5, DOUBLE_NULL, DOUBLE_NULL};
    for (INDEX i = 0; i < 3; ++i) {
        EXPECT_EQ(at(left, i), expectLeft[i]) << i;
        EXPECT_EQ(at(right, i), expectRight[i]) << i;
        EXPECT_EQ(at(both, i), expectBoth[i]) << i;
    }
    ConstantSP s = builtin::mapBinary<Diff>(in.run("3"), in.run("0.5"), "diff");
    EXPECT_TRUE(s->isScalar());
    EXPECT_EQ(s->getDouble(), 2.5);
    try {
        // Lengths 3 and 2 must be refused, with the name passed in as the message prefix.
        builtin::mapBinary<Diff>(v, in.run("1 2"), "diff");
        ADD_FAILURE() << "no error";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "diff: X and Y must have the same length");
    }
}

TEST(FunctionExecutors, RowWiseGivesTheValuesPresentInEachRow) {
    script::Interpreter in;
    // The scalar 2.5 repeats into every row. Rows: {1, 4, 2.5} gives 3; {2, 2.5} gives 0.5 because
    // the null is dropped; {5, 2.5} gives 2.5.
    builtin::Args cols{in.run("1 NULL 5"), in.run("4l 2l NULL"), in.run("2.5")};
    ConstantSP r = builtin::rowWise<Spread>(cols, "spread");
    double expected[] = {3, 0.5, 2.5};
    for (INDEX i = 0; i < 3; ++i) EXPECT_EQ(at(r, i), expected[i]) << i;
    builtin::Args scalars{in.run("1"), in.run("4")};
    // When every column is a scalar the result is a single scalar: 4 - 1 = 3.
    ConstantSP s = builtin::rowWise<Spread>(scalars, "spread");
    EXPECT_TRUE(s->isScalar());
    EXPECT_EQ(s->getDouble(), 3);
    // Column lengths 2 and 3 cannot be lined up into rows.
    builtin::Args uneven{in.run("1 2"), in.run("1 2 3")};
    try {
        builtin::rowWise<Spread>(uneven, "spread");
        ADD_FAILURE() << "no error";
    } catch (const IllegalArgumentException& e) {
        EXPECT_STREQ(e.what(), "spread: The columns must have the same length");
    }
}

}  // namespace

}  // namespace function_executors_test
