// One row per scalar type: its null, its text form, and the text read back
// into the same type gives the same value.
#include <gtest/gtest.h>

#include "Exceptions.h"
#include "Expression.h"
#include "OperatorTestUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace scalar_type_table_test {

using namespace optest;

namespace {

struct TypeCase {
    DATA_TYPE type;
    int scale;
    const char* text;   // canonical text of a non-null value
};

const TypeCase kTypes[] = {
    {DT_BOOL, 0, "true"},
    {DT_CHAR, 0, "65"},
    {DT_SHORT, 0, "-12"},
    {DT_INT, 0, "2147483647"},
    {DT_LONG, 0, "-9000000000"},
    {DT_DATE, 0, "2024.01.02"},
    {DT_MONTH, 0, "2024.01M"},
    {DT_TIME, 0, "09:30:00.123"},
    {DT_MINUTE, 0, "09:30m"},
    {DT_SECOND, 0, "09:30:01"},
    {DT_DATETIME, 0, "2024.01.02T09:30:01"},
    {DT_TIMESTAMP, 0, "2024.01.02T09:30:01.123"},
    {DT_NANOTIME, 0, "09:30:01.123456789"},
    {DT_NANOTIMESTAMP, 0, "2024.01.02T09:30:01.123456789"},
    {DT_DATEHOUR, 0, "2024.01.02T09"},
    {DT_FLOAT, 0, "2.5"},
    {DT_DOUBLE, 0, "-0.125"},
    {DT_SYMBOL, 0, "AAPL"},
    {DT_STRING, 0, "text"},
    {DT_BLOB, 0, "bytes"},
    {DT_UUID, 0, "5d212a78-cc48-e3b1-4235-b4d91473ee87"},
    {DT_IPADDR, 0, "192.168.1.13"},
    {DT_INT128, 0, "e1671797c52e15f763380b45e841ec32"},
    {DT_DECIMAL32, 2, "-1.25"},
    {DT_DECIMAL64, 4, "12345.6789"},
    {DT_DECIMAL128, 8, "-0.00000001"},
    {DT_DURATION, 0, "5m"},
};

int targetCode(const TypeCase& c) {
    return c.type >= DT_DECIMAL32 && c.type <= DT_DECIMAL128 ? packed(c.type, c.scale) : (int)c.type;
}

TEST(ScalarTypeTable, NullTextAndParseRoundTripOfEveryType) {
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(Util::getDataTypeString(c.type));
        ConstantSP null = Util::createNullConstant(c.type, c.scale);
        ASSERT_TRUE(null);
        EXPECT_EQ(null->getType(), c.type);
        EXPECT_EQ(null->getForm(), DF_SCALAR);
        EXPECT_TRUE(null->isNull());
        EXPECT_EQ(null->getString(), "");

        ConstantSP parsed = OperatorImp::cast(Str(c.text), S(DT_INT, targetCode(c)));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->getType(), c.type);
        EXPECT_FALSE(parsed->isNull());
        EXPECT_EQ(parsed->getString(), c.text);
        EXPECT_EQ(parsed->getExtraParam(), c.scale);

        // the text of the value reads back to an equal value
        ConstantSP again = OperatorImp::cast(Str(parsed->getString()), S(DT_INT, targetCode(c)));
        EXPECT_EQ(again->getString(), c.text);
        if (c.type != DT_DURATION) EXPECT_TRUE(OperatorImp::equal(nullptr, parsed, again)->getBool());
        // the empty text reads as the type's null
        ConstantSP fromEmpty = OperatorImp::cast(Str(""), S(DT_INT, targetCode(c)));
        EXPECT_TRUE(fromEmpty->isNull());

        // the same through a vector: the value, then a null from the empty text
        if (c.type == DT_DURATION) continue;   // durations are scalars only
        ConstantSP vec = OperatorImp::cast(Strs({c.text, ""}), S(DT_INT, targetCode(c)));
        ASSERT_TRUE(vec);
        EXPECT_EQ(vec->getForm(), DF_VECTOR);
        EXPECT_EQ(vec->getType(), c.type);
        EXPECT_EQ(vec->getString(0), c.text);
        EXPECT_FALSE(vec->isNull(0));
        EXPECT_TRUE(vec->isNull(1));
        ConstantSP same = OperatorImp::equal(nullptr, vec, parsed);
        EXPECT_TRUE(same->getBool(0));
        EXPECT_FALSE(same->getBool(1));
    }
}

// 16-byte values compare as unsigned numbers of one type, the null first.
TEST(ScalarTypeTable, SixteenByteValuesCompareWithinTheirType) {
    auto ip = [](std::vector<std::string> texts) { return OperatorImp::cast(Strs(texts), S(DT_INT, DT_IPADDR)); };
    ConstantSP a = ip({"10.0.0.1", "10.0.0.2", ""});
    ConstantSP b = OperatorImp::cast(Str("10.0.0.2"), S(DT_INT, DT_IPADDR));
    EXPECT_EQ(show(OperatorImp::lt(nullptr, a, b)), "BOOL [true,false,true]");
    EXPECT_EQ(show(OperatorImp::equal(nullptr, a, b)), "BOOL [false,true,false]");
    EXPECT_EQ(show(OperatorImp::ge(nullptr, b, a)), "BOOL [true,true,true]");
    EXPECT_EQ(show(OperatorImp::ne(nullptr, a, a)), "BOOL [false,false,false]");
    ConstantSP u = OperatorImp::cast(Str("5d212a78-cc48-e3b1-4235-b4d91473ee87"), S(DT_INT, DT_UUID));
    EXPECT_THROW(OperatorImp::equal(nullptr, u, b), IncompatibleTypeException);
    EXPECT_THROW(OperatorImp::equal(nullptr, u, S(DT_INT, 1)), IncompatibleTypeException);
    // text a type refuses reads as its null
    EXPECT_TRUE(OperatorImp::cast(Str("not an address"), S(DT_INT, DT_IPADDR))->isNull());
    EXPECT_TRUE(OperatorImp::cast(Str("maybe"), S(DT_INT, DT_BOOL))->isNull());
}

}  // namespace

namespace {

// A refused operand is named in the message next to what was expected.
TEST(ScalarTypeTable, RefusedUnaryOperandIsNamedAgainstANumber) {
    for (auto op : {&OperatorImp::neg, &OperatorImp::abs}) {
        try {
            op(nullptr, Str("a"), Expression::void_);
            ADD_FAILURE() << "no error";
        } catch (const IncompatibleTypeException& e) {
            EXPECT_STREQ(e.what(), "Incompatible type. Expected: DOUBLE, Actual: STRING");
        }
    }
}

}  // namespace

}  // namespace scalar_type_table_test
