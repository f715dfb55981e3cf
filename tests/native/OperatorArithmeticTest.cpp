// Element-wise operators on scalars and vectors: promotion, nulls, division semantics, refusals.
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "Expression.h"
#include "OperatorTestUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace operator_arithmetic_test {

using namespace optest;

namespace {

// One table-driven case: a named binary operator, its two operands, and the expected show() text.
// That text is the type name, a space, then the value; a null prints nothing after the space, so
// "INT " means an INT null.
struct Case {
    const char* name;
    BinaryOp op;
    ConstantSP a, b;
    std::string want;  // "TYPE text"
};

// Runs every case on its own. An exception is recorded as a failure tagged with the case name, and
// the loop moves on, so one throwing operator does not hide the results of later cases. The heap
// argument is nullptr for every call.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        ConstantSP r;
        try {
            r = c.op(nullptr, c.a, c.b);
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": threw " << e.what();
            // r is still empty here, so the comparison must be skipped rather than run against an
            // empty result.
            continue;
        }
        EXPECT_EQ(show(r), c.want) << c.name;
    }
}

}  // namespace

// Checks result-type widening. Small integers and BOOL widen to INT, so CHAR 100+100 gives INT 200
// instead of wrapping. Mixing with LONG gives LONG. A floating operand gives a floating result,
// and LONG with FLOAT stays FLOAT. ratio and power yield DOUBLE even for two INTs (7 ratio 2 is
// 3.5). INT max plus one does not wrap: the expected "INT " is the null.
TEST(OperatorArithmetic, PromotionOnScalars) {
    runCases({
        {"int+int", OperatorImp::add, S(DT_INT, 1), S(DT_INT, 2), "INT 3"},
        {"char+char widens to int", OperatorImp::add, S(DT_CHAR, 100), S(DT_CHAR, 100), "INT 200"},
        {"bool+bool", OperatorImp::add, S(DT_BOOL, 1), S(DT_BOOL, 1), "INT 2"},
        {"short*long", OperatorImp::multiply, S(DT_SHORT, 3), S(DT_LONG, 5), "LONG 15"},
        {"int+double", OperatorImp::add, S(DT_INT, 1), S(DT_DOUBLE, 2.5), "DOUBLE 3.5"},
        {"float+double", OperatorImp::add, S(DT_FLOAT, 1.5), S(DT_DOUBLE, 2), "DOUBLE 3.5"},
        {"long-float", OperatorImp::sub, S(DT_LONG, 5), S(DT_FLOAT, 0.5), "FLOAT 4.5"},
        {"ratio of ints is double", OperatorImp::ratio, S(DT_INT, 7), S(DT_INT, 2), "DOUBLE 3.5"},
        {"power is double", OperatorImp::power, S(DT_INT, 2), S(DT_INT, 10), "DOUBLE 1024"},
        {"overflow lands on the null sentinel", OperatorImp::add, S(DT_INT, 2147483647), S(DT_INT, 1), "INT "},
    });
}

// A null operand, including the void constant, makes the result null in the type the non-null
// operation would have had. Zero divisors for ratio, divide and mod also give null instead of
// throwing. Vectors pair with scalars, or with equal-length vectors, element by element: [1,N,3]+2
// gives [3,,5]. A null in either vector nulls only that slot. A negative double raised to 0.5 is
// expected to come out as null.
TEST(OperatorArithmetic, NullsPropagate) {
    runCases({
        {"null+1", OperatorImp::add, S(DT_INT, N), S(DT_INT, 1), "INT "},
        {"1.5*null", OperatorImp::multiply, S(DT_DOUBLE, 1.5), S(DT_LONG, N), "DOUBLE "},
        {"void+int", OperatorImp::add, Expression::void_, S(DT_INT, 1), "INT "},
        {"x/0 is null", OperatorImp::ratio, S(DT_INT, 1), S(DT_INT, 0), "DOUBLE "},
        {"x div 0 is null", OperatorImp::divide, S(DT_LONG, 1), S(DT_LONG, 0), "LONG "},
        {"x mod 0 is null", OperatorImp::mod, S(DT_INT, 1), S(DT_INT, 0), "INT "},
        {"vector+scalar", OperatorImp::add, V(DT_INT, {1, N, 3}), S(DT_INT, 2), "INT [3,,5]"},
        {"scalar-vector", OperatorImp::sub, S(DT_INT, 2), V(DT_INT, {1, N, 3}), "INT [1,,-1]"},
        {"vector*vector", OperatorImp::multiply, V(DT_DOUBLE, {1.5, 2, N}), V(DT_INT, {2, N, 4}), "DOUBLE [3,,]"},
        {"int vector+null scalar", OperatorImp::add, V(DT_INT, {1, 2}), S(DT_INT, N), "INT [,]"},
        {"negative sqrt", OperatorImp::power, S(DT_DOUBLE, -8), S(DT_DOUBLE, 0.5), "DOUBLE "},
    });
}

// Integer divide floors toward negative infinity: -7 div 2 is -4, not the truncated -3. mod takes
// the divisor's sign, so a == b*(a div b) + (a mod b) holds; for example 2*(-4)+1 = -7, and 7 mod
// -2 = 7-(-2)(-4) = -1. With a DOUBLE operand, divide is plain division, while mod still follows
// the divisor's sign: -7.5 mod 2 is 0.5. In the vector case, 9 div 0 gives null. -7 mod 3 is 2.
TEST(OperatorArithmetic, FloorDivisionAndModWithNegatives) {
    runCases({
        {"7 div 2", OperatorImp::divide, S(DT_INT, 7), S(DT_INT, 2), "INT 3"},
        {"-7 div 2", OperatorImp::divide, S(DT_INT, -7), S(DT_INT, 2), "INT -4"},
        {"7 div -2", OperatorImp::divide, S(DT_INT, 7), S(DT_INT, -2), "INT -4"},
        {"-7 div -2", OperatorImp::divide, S(DT_LONG, -7), S(DT_INT, -2), "LONG 3"},
        {"-7 mod 2", OperatorImp::mod, S(DT_INT, -7), S(DT_INT, 2), "INT 1"},
        {"7 mod -2", OperatorImp::mod, S(DT_INT, 7), S(DT_INT, -2), "INT -1"},
        {"-7 mod -2", OperatorImp::mod, S(DT_INT, -7), S(DT_INT, -2), "INT -1"},
        {"double div is plain", OperatorImp::divide, S(DT_DOUBLE, -7), S(DT_INT, 2), "DOUBLE -3.5"},
        {"double mod", OperatorImp::mod, S(DT_DOUBLE, -7.5), S(DT_INT, 2), "DOUBLE 0.5"},
        {"vector div", OperatorImp::divide, V(DT_INT, {-7, 7, N, 9}), V(DT_INT, {2, -2, 2, 0}), "INT [-4,-4,,]"},
        {"vector mod", OperatorImp::mod, V(DT_INT, {-7, 7, 6}), S(DT_INT, 3), "INT [2,1,0]"},
    });
}

// Dates add or subtract whole day counts from either side and stay DATE. Date minus date is an INT
// day gap (19724-19700 = 24); timestamp minus timestamp is a LONG. Decimal addition aligns to the
// larger scale (1.25+0.5 = 1.75 at scale 2), and multiplication sums the scales (1+2 = 3, so
// 0.375). DECIMAL32 with LONG widens to DECIMAL64. A DOUBLE operand, or ratio, gives DOUBLE.
// Decimal mod uses the same divisor-sign rule. + on text concatenates, and SYMBOL with STRING
// yields STRING.
TEST(OperatorArithmetic, TemporalDecimalAndText) {
    // 2024.01.02 is day 19724.
    ConstantSP day = S(DT_DATE, 19724);
    runCases({
        {"date+int", OperatorImp::add, day, S(DT_INT, 30), "DATE 2024.02.01"},
        {"int+date", OperatorImp::add, S(DT_INT, -2), day, "DATE 2023.12.31"},
        {"date-int", OperatorImp::sub, day, S(DT_LONG, 1), "DATE 2024.01.01"},
        {"date-date", OperatorImp::sub, day, S(DT_DATE, 19700), "INT 24"},
        {"timestamp-timestamp", OperatorImp::sub, S(DT_TIMESTAMP, 5000), S(DT_TIMESTAMP, 1500), "LONG 3500"},
        {"date vector + 1", OperatorImp::add, V(DT_DATE, {19724, N}), S(DT_INT, 1), "DATE [2024.01.03,]"},
        {"decimal+decimal takes the larger scale", OperatorImp::add, Dec("1.25", DT_DECIMAL64, 2),
         Dec("0.5", DT_DECIMAL64, 1), "DECIMAL64 1.75"},
        {"decimal*decimal adds scales", OperatorImp::multiply, Dec("1.5", DT_DECIMAL32, 1), Dec("0.25", DT_DECIMAL32, 2),
         "DECIMAL32 0.375"},
        {"decimal+int", OperatorImp::add, Dec("1.25", DT_DECIMAL32, 2), S(DT_LONG, 3), "DECIMAL64 4.25"},
        {"decimal-double is double", OperatorImp::sub, Dec("1.25", DT_DECIMAL64, 2), S(DT_DOUBLE, 0.25), "DOUBLE 1"},
        {"decimal mod", OperatorImp::mod, Dec("-7.5", DT_DECIMAL64, 1), S(DT_INT, 2), "DECIMAL64 0.5"},
        {"decimal ratio", OperatorImp::ratio, Dec("1", DT_DECIMAL64, 2), S(DT_INT, 4), "DOUBLE 0.25"},
        {"string concat", OperatorImp::add, Str("ab"), Str("cd"), "STRING abcd"},
        {"symbol vector + string", OperatorImp::add, Strs({"x", "y"}, DT_SYMBOL), Str("!"), "STRING [\"x!\",\"y!\"]"},
    });
}

// Decimal overflow must throw RuntimeException, unlike INT overflow above, which quietly becomes
// null.
TEST(OperatorArithmetic, DecimalOverflowIsAnError) {
    ConstantSP big = Dec("200000000", DT_DECIMAL32, 1);
    EXPECT_THROW(OperatorImp::add(nullptr, big, big), RuntimeException);
}

// Unary operators share the BinaryOp signature, with the void constant passed as the ignored
// second operand. neg of BOOL produces INT, abs keeps the decimal scale, and logicalNot leaves a
// null as null. Text for neg and DATE for abs are refused with IncompatibleTypeException.
TEST(OperatorArithmetic, UnaryOperators) {
    struct U {
        BinaryOp op;
        ConstantSP a;
        std::string want;
    };
    const U cases[] = {
        {OperatorImp::neg, S(DT_INT, 5), "INT -5"},
        {OperatorImp::neg, V(DT_DOUBLE, {1.5, N, -2}), "DOUBLE [-1.5,,2]"},
        {OperatorImp::abs, V(DT_LONG, {-3, N, 4}), "LONG [3,,4]"},
        {OperatorImp::abs, Dec("-1.25", DT_DECIMAL64, 2), "DECIMAL64 1.25"},
        {OperatorImp::neg, S(DT_BOOL, 1), "INT -1"},
        {OperatorImp::logicalNot, V(DT_BOOL, {1, 0, N}), "BOOL [false,true,]"},
    };
    for (const U& c : cases) EXPECT_EQ(show(c.op(nullptr, c.a, Expression::void_)), c.want);
    EXPECT_THROW(OperatorImp::neg(nullptr, Str("a"), Expression::void_), IncompatibleTypeException);
    EXPECT_THROW(OperatorImp::abs(nullptr, S(DT_DATE, 1), Expression::void_), IncompatibleTypeException);
}

// Comparisons always produce BOOL. Null sorts before every value, so null < -5 is true and null >=
// 1 is false, while two nulls, or void against a null INT, compare equal. Mixed temporal kinds
// compare in the finer unit. 86399999 ms is just before day 1's midnight, so it is not >= DATE 1,
// but 86400000 is. Month 1970*12+1 is February 1970, which equals day 31, i.e. 1970.02.01. SECOND
// 1 is 1000 ms, which is less than TIME 1001. The empty string is <= "b".
TEST(OperatorArithmetic, ComparisonsOrderNullFirst) {
    runCases({
        {"int<double", OperatorImp::lt, S(DT_INT, 1), S(DT_DOUBLE, 1.5), "BOOL true"},
        {"long==int", OperatorImp::equal, S(DT_LONG, 3), S(DT_INT, 3), "BOOL true"},
        {"null==null", OperatorImp::equal, S(DT_INT, N), S(DT_LONG, N), "BOOL true"},
        {"null<1", OperatorImp::lt, S(DT_INT, N), S(DT_INT, -5), "BOOL true"},
        {"null>=1", OperatorImp::ge, S(DT_DOUBLE, N), S(DT_INT, 1), "BOOL false"},
        {"void==null int", OperatorImp::equal, Expression::void_, S(DT_INT, N), "BOOL true"},
        {"vector vs scalar", OperatorImp::gt, V(DT_INT, {1, N, 3}), S(DT_INT, 1), "BOOL [false,false,true]"},
        {"vector ne vector", OperatorImp::ne, V(DT_DOUBLE, {1, N}), V(DT_LONG, {1, 2}), "BOOL [false,true]"},
        {"strings", OperatorImp::le, Strs({"a", "b", ""}), Str("b"), "BOOL [true,true,true]"},
        {"symbol==string", OperatorImp::equal, Strs({"x", "y"}, DT_SYMBOL), Str("y"), "BOOL [false,true]"},
        {"dates", OperatorImp::lt, S(DT_DATE, 5), V(DT_DATE, {4, 6}), "BOOL [false,true]"},
        {"timestamp >= date compares with midnight", OperatorImp::ge, V(DT_TIMESTAMP, {86399999, 86400000, N}),
         S(DT_DATE, 1), "BOOL [false,true,false]"},
        {"month vs date", OperatorImp::equal, S(DT_MONTH, 1970 * 12 + 1), S(DT_DATE, 31), "BOOL true"},
        {"second vs time", OperatorImp::lt, S(DT_SECOND, 1), S(DT_TIME, 1001), "BOOL true"},
        {"decimals at the larger scale", OperatorImp::equal, Dec("1.50", DT_DECIMAL64, 2), Dec("1.5", DT_DECIMAL32, 1),
         "BOOL true"},
        {"decimal vs double", OperatorImp::lt, Dec("1.25", DT_DECIMAL64, 2), S(DT_DOUBLE, 1.3), "BOOL true"},
    });
}

// Bitwise operators widen like arithmetic (CHAR|LONG gives LONG) and keep BOOL when both operands
// are BOOL; 6&3 is 2 and 5^1 is 4. Logical operators treat any nonzero number as true, return
// BOOL, and pass a null input through as null.
TEST(OperatorArithmetic, BitwiseAndLogical) {
    runCases({
        {"and", OperatorImp::bitAnd, S(DT_INT, 6), S(DT_INT, 3), "INT 2"},
        {"or widens", OperatorImp::bitOr, S(DT_CHAR, 4), S(DT_LONG, 1), "LONG 5"},
        {"xor vector", OperatorImp::bitXor, V(DT_INT, {5, N}), S(DT_INT, 1), "INT [4,]"},
        {"bool and bool", OperatorImp::bitAnd, V(DT_BOOL, {1, 0}), S(DT_BOOL, 1), "BOOL [true,false]"},
        {"logical and", OperatorImp::logicalAnd, V(DT_BOOL, {1, 0, N}), S(DT_BOOL, 1), "BOOL [true,false,]"},
        {"logical or of numbers", OperatorImp::logicalOr, V(DT_DOUBLE, {0, 2.5}), S(DT_INT, 0), "BOOL [false,true]"},
    });
}

// Each operand pair has no meaning for its operator. Every case must throw
// IncompatibleTypeException specifically, not produce a value or a different exception.
TEST(OperatorArithmetic, RefusedOperandTypes) {
    struct R {
        const char* name;
        BinaryOp op;
        ConstantSP a, b;
    };
    const R cases[] = {
        {"string*int", OperatorImp::multiply, Str("a"), S(DT_INT, 2)},
        {"string+int", OperatorImp::add, Str("a"), S(DT_INT, 2)},
        {"date+date", OperatorImp::add, S(DT_DATE, 1), S(DT_DATE, 2)},
        {"date+double", OperatorImp::add, S(DT_DATE, 1), S(DT_DOUBLE, 2)},
        {"int-date", OperatorImp::sub, S(DT_INT, 1), S(DT_DATE, 2)},
        {"date*int", OperatorImp::multiply, S(DT_DATE, 1), S(DT_INT, 2)},
        {"double&int", OperatorImp::bitAnd, S(DT_DOUBLE, 1), S(DT_INT, 2)},
        {"string<int", OperatorImp::lt, Str("a"), S(DT_INT, 2)},
        {"date<time", OperatorImp::lt, S(DT_DATE, 1), S(DT_TIME, 2)},
        {"string ratio", OperatorImp::ratio, Strs({"a"}), S(DT_INT, 2)},
    };
    for (const R& c : cases) EXPECT_THROW(c.op(nullptr, c.a, c.b), IncompatibleTypeException) << c.name;
}

// Vectors of unequal length must fail with a RuntimeException. Its message names both lengths in
// operand order.
TEST(OperatorArithmetic, LengthMismatchIsAClearError) {
    try {
        OperatorImp::add(nullptr, V(DT_INT, {1, 2, 3}), V(DT_INT, {1, 2}));
        FAIL() << "no error";
    } catch (const RuntimeException& e) {
        EXPECT_NE(std::string(e.what()).find("same length (3 and 2)"), std::string::npos) << e.what();
    }
}

TEST(OperatorArithmetic, LargeVectorsCrossBlocksAndKeepNullFlags) {
    // Long enough for several conversion blocks, with a null near the end.
    int n = 200000;
    // Values are built as doubles and handed to V as INT and DOUBLE, so the first operand also
    // goes through a type conversion.
    std::vector<double> a(n), b(n);
    for (int i = 0; i < n; ++i) {
        a[i] = i;
        b[i] = 2 * i;
    }
    // Setting this element to N places one null close to the end, inside the last block.
    a[n - 3] = N;
    ConstantSP r = OperatorImp::add(nullptr, V(DT_INT, a), V(DT_DOUBLE, b));
    ASSERT_EQ(r->getType(), DT_DOUBLE);
    ASSERT_EQ(r->size(), n);
    // The last element is (n-1) + 2(n-1) = 3(n-1) = 599997, proving the sum reached the final
    // block.
    EXPECT_DOUBLE_EQ(r->getDouble(n - 1), 3.0 * (n - 1));
    EXPECT_TRUE(r->isNull(n - 3));
    // The result must report that it holds nulls. The null-free sum below must not, so the flag
    // reflects the data rather than being set every time.
    EXPECT_TRUE(static_cast<Vector*>(r.get())->getNullFlag());
    ConstantSP clean = OperatorImp::add(nullptr, V(DT_DOUBLE, b), V(DT_DOUBLE, b));
    EXPECT_FALSE(static_cast<Vector*>(clean.get())->getNullFlag());
}

// Aggregates skip nulls. The sum of 4, -2 and 9 is 11, returned as LONG for INT input. avg divides
// by the 3 non-null values, not 4. count is LONG 3. All-null input gives null for both sum and
// max. Summing decimals cast at scale 2 gives DECIMAL64 3.75. min over strings is expected to
// return "a", so the empty string does not count as the smallest. Summing text throws.
TEST(OperatorArithmetic, AggregatesSkipNulls) {
    ConstantSP v = V(DT_INT, {4, N, -2, 9});
    // A typed null pointer, since the aggregate overloads take a Heap* here.
    Heap* h = nullptr;
    EXPECT_EQ(show(OperatorImp::sum(h, v, Expression::void_)), "LONG 11");
    EXPECT_DOUBLE_EQ(OperatorImp::avg(h, v, Expression::void_)->getDouble(), 11.0 / 3);
    EXPECT_EQ(show(OperatorImp::min(h, v, Expression::void_)), "INT -2");
    EXPECT_EQ(show(OperatorImp::max(h, v, Expression::void_)), "INT 9");
    EXPECT_EQ(show(OperatorImp::count(h, v, Expression::void_)), "LONG 3");
    ConstantSP none = V(DT_DOUBLE, {N, N});
    EXPECT_TRUE(OperatorImp::sum(h, none, Expression::void_)->isNull());
    EXPECT_TRUE(OperatorImp::max(h, none, Expression::void_)->isNull());
    EXPECT_EQ(show(OperatorImp::sum(h, OperatorImp::cast(Strs({"1.25", "2.5"}), S(DT_INT, packed(DT_DECIMAL32, 2))), Expression::void_)), "DECIMAL64 3.75");
    EXPECT_EQ(show(OperatorImp::min(h, Strs({"b", "", "a"}), Expression::void_)), "STRING a");
    EXPECT_THROW(OperatorImp::sum(h, Strs({"a"}), Expression::void_), IncompatibleTypeException);
}

}  // namespace operator_arithmetic_test
