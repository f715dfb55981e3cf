// cast (with packed decimal targets) and the as* conversions.
#include <gtest/gtest.h>

#include "ArrayVector.h"
#include "Exceptions.h"
#include "Expression.h"
#include "OperatorTestUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace operator_cast_test {

using namespace optest;

namespace {

// cast takes its target as an INT scalar code: either a plain type id, or a code built by packed
// for a decimal type carrying a scale.
ConstantSP castTo(const ConstantSP& v, int code) { return OperatorImp::cast(v, S(DT_INT, code)); }

}  // namespace

TEST(OperatorCast, TableOfConversions) {
    struct Case {
        const char* name;
        ConstantSP v;
        int code;
        std::string want;
    };
    const Case cases[] = {
        {"int to double", S(DT_INT, 3), DT_DOUBLE, "DOUBLE 3"},
        {"double to int truncates", V(DT_DOUBLE, {2.7, -2.7, N}), DT_INT, "INT [2,-2,]"},
        {"long out of int range is null", S(DT_LONG, 3000000000.0), DT_INT, "INT "},
        {"int to bool", V(DT_INT, {0, 5, N}), DT_BOOL, "BOOL [false,true,]"},
        {"text to int", Strs({"12", " 7 ", "x", ""}), DT_INT, "INT [12,7,,]"},
        {"text to double", Str("2.5"), DT_DOUBLE, "DOUBLE 2.5"},
        {"int to text", V(DT_INT, {1, N}), DT_STRING, "STRING [\"1\",\"\"]"},
        {"text to symbol", Strs({"a", "b"}), DT_SYMBOL, "SYMBOL [\"a\",\"b\"]"},
        {"text to date", Str("2024.01.02"), DT_DATE, "DATE 2024.01.02"},
        {"int to date is raw days", S(DT_INT, 19724), DT_DATE, "DATE 2024.01.02"},
        {"date to int is raw days", S(DT_DATE, 19724), DT_INT, "INT 19724"},
        {"date to month", S(DT_DATE, 19724), DT_MONTH, "MONTH 2024.01M"},
        {"month to date", S(DT_MONTH, 2024 * 12 + 1), DT_DATE, "DATE 2024.02.01"},
        {"timestamp to date floors", V(DT_TIMESTAMP, {86400000.0 + 1, -1}), DT_DATE, "DATE [1970.01.02,1969.12.31]"},
        {"date to timestamp", S(DT_DATE, 1), DT_TIMESTAMP, "TIMESTAMP 1970.01.02T00:00:00.000"},
        {"timestamp to second of day", S(DT_TIMESTAMP, 86400000.0 + 3723000), DT_SECOND, "SECOND 01:02:03"},
        {"nanotimestamp to timestamp", S(DT_NANOTIMESTAMP, 1500000), DT_TIMESTAMP, "TIMESTAMP 1970.01.01T00:00:00.001"},
        {"double to decimal64(2)", S(DT_DOUBLE, 1.005), packed(DT_DECIMAL64, 2), "DECIMAL64 1.01"},
        {"int to decimal32(3)", V(DT_INT, {2, N}), packed(DT_DECIMAL32, 3), "DECIMAL32 [2.000,]"},
        {"decimal rescale rounds", Dec("1.25", DT_DECIMAL64, 2), packed(DT_DECIMAL32, 1), "DECIMAL32 1.3"},
        {"decimal to double", Dec("-1.25", DT_DECIMAL128, 2), DT_DOUBLE, "DOUBLE -1.25"},
        {"decimal to int rounds", Dec("2.5", DT_DECIMAL64, 1), DT_INT, "INT 3"},
        {"text to decimal", Strs({"1.2345", "bad"}), packed(DT_DECIMAL64, 2), "DECIMAL64 [1.23,]"},
        {"void to int", Expression::void_, DT_INT, "INT "},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(show(castTo(c.v, c.code)), c.want) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": threw " << e.what();
        }
    }
}

// The input has no nulls, but 1e20 does not fit in INT and becomes one. The output must therefore
// carry the null flag, and adding 1 then keeps that slot null. A lossless INT to LONG cast leaves
// the flag clear.
TEST(OperatorCast, NullFlagCountsNullsMadeByTheConversion) {
    // No null goes in, but a value out of range comes out as one.
    ConstantSP in = V(DT_DOUBLE, {1e20, 1});
    ASSERT_FALSE(static_cast<Vector*>(in.get())->getNullFlag());
    ConstantSP out = castTo(in, DT_INT);
    EXPECT_TRUE(static_cast<Vector*>(out.get())->getNullFlag());
    EXPECT_EQ(show(OperatorImp::add(nullptr, out, S(DT_INT, 1))), "INT [,2]");
    EXPECT_FALSE(static_cast<Vector*>(castTo(V(DT_INT, {1, 2}), DT_LONG).get())->getNullFlag());
}

// Casting to ANY gives a tuple whose elements are scalars of the original type. Casting that tuple
// to LONG rebuilds a typed vector, null included.
TEST(OperatorCast, ToAndFromAny) {
    ConstantSP any = castTo(V(DT_INT, {1, N}), DT_ANY);
    ASSERT_EQ(any->getType(), DT_ANY);
    EXPECT_EQ(show(any->get(0)), "INT 1");
    EXPECT_EQ(show(castTo(any, DT_LONG)), "LONG [1,]");
}

// The scale packed into the target is reported by getExtraParam, and 3.14159 rounds to 3.1416 at
// scale 4. DECIMAL32 refuses scale 10, and it refuses 1e12 at scale 2; both throw RuntimeException
// rather than give null.
TEST(OperatorCast, DecimalTargetKeepsItsScale) {
    ConstantSP d = castTo(S(DT_DOUBLE, 3.14159), packed(DT_DECIMAL128, 4));
    EXPECT_EQ(d->getType(), DT_DECIMAL128);
    EXPECT_EQ(d->getExtraParam(), 4);
    EXPECT_EQ(d->getString(), "3.1416");
    EXPECT_THROW(castTo(S(DT_INT, 1), packed(DT_DECIMAL32, 10)), RuntimeException);
    EXPECT_THROW(castTo(S(DT_DOUBLE, 1e12), packed(DT_DECIMAL32, 2)), RuntimeException);
}

TEST(OperatorCast, DecimalArrayTargetKeepsItsScale) {
    // The index {2,3} holds cumulative row ends, so the rows are [100.5, 99.25] and [1.12345678].
    ConstantSP av = OperatorImp::arrayVector(V(DT_INT, {2, 3}), V(DT_DOUBLE, {100.5, 99.25, 1.12345678}));
    struct Case {
        DATA_TYPE element;
        int scale;
        const char* values;
    } cases[] = {
        {DT_DECIMAL128, 8, "[100.50000000,99.25000000,1.12345678]"},
        {DT_DECIMAL64, 3, "[100.500,99.250,1.123]"},
        {DT_DECIMAL32, 2, "[100.50,99.25,1.12]"},
        {DT_DECIMAL32, 0, "[101,99,1]"},
    };
    for (const Case& c : cases) {
        // Array-vector type codes are the element type offset by ARRAY_TYPE_BASE. The scale
        // applies to the flat value vector, so every value is rounded on its own: 1.12345678
        // becomes 1.123 at scale 3, and 100.5 becomes 101 at scale 0.
        ConstantSP d = castTo(av, packed((DATA_TYPE)(ARRAY_TYPE_BASE + c.element), c.scale));
        ASSERT_EQ(d->getType(), (DATA_TYPE)(ARRAY_TYPE_BASE + c.element)) << c.values;
        ConstantSP values = static_cast<FastArrayVector*>(d.get())->getValueVector();
        EXPECT_EQ(values->getExtraParam(), c.scale) << c.values;
        EXPECT_EQ(values->getString(), c.values);
    }
    EXPECT_THROW(castTo(av, packed((DATA_TYPE)(ARRAY_TYPE_BASE + DT_DECIMAL32), 10)), RuntimeException);
}

// The as* helpers take the void constant as their second argument, except asDecimal128, where that
// argument is the scale. date() turns 86400000 ms into the next day, and timestamp() turns day 0
// into midnight at the epoch.
TEST(OperatorCast, AsConversions) {
    ConstantSP v = V(DT_DOUBLE, {1.5, N});
    EXPECT_EQ(show(OperatorImp::asInt(v, Expression::void_)), "INT [1,]");
    EXPECT_EQ(show(OperatorImp::asLong(v, Expression::void_)), "LONG [1,]");
    EXPECT_EQ(show(OperatorImp::asDouble(V(DT_INT, {2}), Expression::void_)), "DOUBLE [2]");
    EXPECT_EQ(show(OperatorImp::asString(v, Expression::void_)), "STRING [\"1.5\",\"\"]");
    EXPECT_EQ(show(OperatorImp::asSymbol(Strs({"x"}), Expression::void_)), "SYMBOL [\"x\"]");
    EXPECT_EQ(show(OperatorImp::date(V(DT_TIMESTAMP, {86400000}), Expression::void_)), "DATE [1970.01.02]");
    EXPECT_EQ(show(OperatorImp::timestamp(V(DT_DATE, {0}), Expression::void_)), "TIMESTAMP [1970.01.01T00:00:00.000]");
    ConstantSP d = OperatorImp::asDecimal128(v, S(DT_INT, 8));
    EXPECT_EQ(d->getType(), DT_DECIMAL128);
    EXPECT_EQ(d->getExtraParam(), 8);
    EXPECT_EQ(d->getString(0), "1.50000000");
}

// Conversions between unrelated temporal kinds (date and time of day) are refused with
// IncompatibleTypeException, as are DOUBLE to DATE and DATE to decimal. INT to DATE is allowed.
TEST(OperatorCast, RefusedTargets) {
    EXPECT_THROW(castTo(S(DT_DOUBLE, 1), DT_DATE), IncompatibleTypeException);
    EXPECT_THROW(castTo(S(DT_DATE, 1), DT_TIME), IncompatibleTypeException);
    EXPECT_THROW(castTo(S(DT_TIME, 1), DT_DATE), IncompatibleTypeException);
    EXPECT_THROW(castTo(S(DT_DATE, 1), packed(DT_DECIMAL64, 2)), IncompatibleTypeException);
}

// A pair takes the wider of its two element types (INT and LONG give LONG) and keeps DF_PAIR
// through both cast and arithmetic. Text paired with a number is refused.
TEST(OperatorCast, PairsKeepTheirForm) {
    ConstantSP p = OperatorImp::pair(S(DT_INT, 1), S(DT_LONG, 5));
    EXPECT_EQ(p->getForm(), DF_PAIR);
    EXPECT_EQ(p->getType(), DT_LONG);
    ConstantSP c = castTo(p, DT_DOUBLE);
    EXPECT_EQ(c->getForm(), DF_PAIR);
    EXPECT_EQ(c->getType(), DT_DOUBLE);
    ConstantSP sum = OperatorImp::add(nullptr, p, S(DT_INT, 1));
    EXPECT_EQ(sum->getForm(), DF_PAIR);
    EXPECT_THROW(OperatorImp::pair(Str("a"), S(DT_INT, 1)), IncompatibleTypeException);
}

TEST(OperatorCast, ArrayVectorFromIndexAndValues) {
    // The index holds cumulative end offsets: {2,2,5} over five values gives rows [1,2], [] and
    // [3,4,5]. An end of 9 with only 2 values throws.
    ConstantSP av = OperatorImp::arrayVector(V(DT_INT, {2, 2, 5}), V(DT_DOUBLE, {1, 2, 3, 4, 5}));
    EXPECT_EQ(av->getType(), (DATA_TYPE)(ARRAY_TYPE_BASE + DT_DOUBLE));
    EXPECT_EQ(av->size(), 3);
    EXPECT_THROW(OperatorImp::arrayVector(V(DT_INT, {2, 9}), V(DT_DOUBLE, {1, 2})), RuntimeException);

    // Element-wise operators and casts work on the values and keep the rows.
    ConstantSP scaled = OperatorImp::multiply(nullptr, av, S(DT_INT, 10));
    ASSERT_EQ(scaled->getType(), (DATA_TYPE)(ARRAY_TYPE_BASE + DT_DOUBLE));
    EXPECT_EQ(scaled->size(), 3);
    // scaled minus av is nine times each value, so 1..5 become 9..45. Casting to an INT array
    // keeps that row layout.
    ConstantSP back = OperatorImp::sub(nullptr, scaled, av);
    ConstantSP asInt = castTo(back, ARRAY_TYPE_BASE + DT_INT);
    EXPECT_EQ(asInt->getType(), (DATA_TYPE)(ARRAY_TYPE_BASE + DT_INT));
    EXPECT_EQ(show(static_cast<FastArrayVector*>(asInt.get())->getValueVector()), "INT [9,18,27,36,45]");
    EXPECT_EQ(show(OperatorImp::neg(nullptr, av, Expression::void_)->get(0)), "DOUBLE [-1,-2]");
    // other has the same flat values but different row boundaries (1,2,5 against 2,2,5), so
    // element-wise addition is refused.
    ConstantSP other = OperatorImp::arrayVector(V(DT_INT, {1, 2, 5}), V(DT_DOUBLE, {1, 2, 3, 4, 5}));
    EXPECT_THROW(OperatorImp::add(nullptr, av, other), RuntimeException);
}

}  // namespace operator_cast_test
