// Decimal vectors: unscaled storage with a scale, rescaling reads and writes.
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

#include "Exceptions.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace decimal_vector_test {

using namespace qrn;

// Scales 0, 2 and 9 all round-trip: the last createVector argument becomes the vector's extra
// param, the raw type stays DT_DECIMAL32, and the element read back through get(0) carries the
// same scale.
TEST(DecimalVector, ScaleIsTheExtraParam) {
    for (int scale : {0, 2, 9}) {
        VectorSP v = Util::createVector(DT_DECIMAL32, 1, 1, true, scale);
        EXPECT_EQ(v->getExtraParam(), scale);
        EXPECT_EQ(v->getRawType(), DT_DECIMAL32);
        EXPECT_EQ(v->get(0)->getExtraParam(), scale);
    }
}

TEST(DecimalVector, ReadsRescale) {
    // A DECIMAL64 vector at scale 2 with no elements yet; resize gives it the four slots that
    // setDecimal64 then fills.
    VectorSP v = Util::createVector(DT_DECIMAL64, 0, 4, true, 2);
    long long raw[] = {12345, -150, LLONG_MIN, 5};  // 123.45, -1.50, null, 0.05
    ASSERT_TRUE(v->resize(4));
    // The source scale 2 matches the vector's, so the raw values read back unchanged at scale 2,
    // LLONG_MIN included as the null.
    ASSERT_TRUE(v->setDecimal64(0, 4, 2, raw));
    struct Case {
        int scale;
        std::vector<long long> expected;
    } cases[] = {
        {2, {12345, -150, LLONG_MIN, 5}},
        {4, {1234500, -15000, LLONG_MIN, 500}},
        {1, {1235, -15, LLONG_MIN, 1}},  // halves away from zero
        {0, {123, -2, LLONG_MIN, 0}},
    };
    // Each row reads all four elements at another scale: going up multiplies by a power of ten
    // (12345 at scale 4 is 1234500), going down rounds halves away from zero (12345 to scale 1 is
    // 1234.5, giving 1235; -150 to scale 0 is -1.5, giving -2), and the null stays LLONG_MIN at
    // every scale.
    for (const Case& c : cases) {
        long long out[4];
        ASSERT_TRUE(v->getDecimal64(0, 4, c.scale, out));
        EXPECT_EQ(std::vector<long long>(out, out + 4), c.expected) << c.scale;
    }
    long long buf[4];
    // At the vector's own scale the const read hands back the vector's storage, not buf; at scale
    // 3 it must convert, so it fills buf and returns it, with 12345 becoming 123450.
    EXPECT_EQ(v->getDecimal64Const(0, 4, 2, buf), static_cast<const long long*>(v->getDataArray()));
    EXPECT_EQ(v->getDecimal64Const(0, 4, 3, buf), buf);
    EXPECT_EQ(buf[0], 123450);
    EXPECT_DOUBLE_EQ(v->getDouble(0), 123.45);
    EXPECT_EQ(v->getLong(1), -2);  // -1.50 rounds away from zero
    // The null prints as an empty slot and each value shows exactly two decimals, so raw 5 prints
    // as 0.05.
    EXPECT_EQ(v->getString(), "[123.45,-1.50,,0.05]");
}

TEST(DecimalVector, WritesCommitWithRescale) {
    VectorSP v = Util::createVector(DT_DECIMAL128, 3, 3, true, 4);
    int128 in[] = {15, -25, INT128_NULL};  // at scale 1: 1.5, -2.5, null
    // Input at scale 1 is scaled up by 1000 to the vector's scale 4, so 15 becomes 15000;
    // INT128_NULL stays null and sets the vector's null flag.
    ASSERT_TRUE(v->setDecimal128(0, 3, 1, in));
    int128 out[3];
    ASSERT_TRUE(v->getDecimal128(0, 3, 4, out));
    EXPECT_TRUE(out[0] == 15000 && out[1] == -25000 && out[2] == INT128_NULL);
    EXPECT_TRUE(v->isNull(2));
    EXPECT_TRUE(v->getNullFlag());
    // The writable window is the vector's own storage at its own scale.
    int128* w = v->getDecimal128Buffer(0, 3, 4, out);
    // Asked at the vector's own scale, the buffer call returns the vector's storage rather than
    // out, so the write to w lands there and the set at scale 4 commits it: 99 at scale 4 prints
    // as 0.0099.
    ASSERT_NE(w, out);
    w[0] = 99;
    ASSERT_TRUE(v->setDecimal128(0, 3, 4, w));
    EXPECT_EQ(v->getString(0), "0.0099");
}

TEST(DecimalVector, NumbersConvertBothWays) {
    VectorSP v = Util::createVector(DT_DECIMAL32, 0, 4, true, 3);
    double d[] = {1.2345, -0.0005, -1.7976931348623157e308};  // 1.2345 rounds up at scale 3
    // appendDouble rounds to scale 3 half away from zero, so -0.0005 becomes -0.001; the third
    // input is expected to come out as null.
    ASSERT_TRUE(v->appendDouble(d, 3));
    int ints[] = {7};
    ASSERT_TRUE(v->appendInt(ints, 1));
    EXPECT_EQ(v->getString(), "[1.235,-0.001,,7.000]");
    VectorSP doubles = Util::createVector(DT_DOUBLE, 0, 4);
    ASSERT_TRUE(doubles->append(v));
    EXPECT_DOUBLE_EQ(doubles->getDouble(0), 1.235);
    EXPECT_TRUE(doubles->isNull(2));
    // An integer vector read as decimals.
    VectorSP iv = Util::createVector(DT_INT, 0, 2);
    int iv_in[] = {3, INT_MIN};
    iv->appendInt(iv_in, 2);
    long long dec[2];
    // An INT vector converts on read: 3 at scale 5 is 300000, and the int null INT_MIN maps to the
    // 64-bit null LLONG_MIN.
    ASSERT_TRUE(iv->getDecimal64(0, 2, 5, dec));
    EXPECT_EQ(dec[0], 300000);
    EXPECT_EQ(dec[1], LLONG_MIN);
}

TEST(DecimalVector, OverflowIsRefusedAndLeavesTheVectorUnchanged) {
    VectorSP v = Util::createVector(DT_DECIMAL32, 2, 2, true, 2);
    int ok[] = {1, 3};
    ASSERT_TRUE(v->setDecimal32(0, 2, 0, ok));
    ASSERT_EQ(v->getString(), "[1.00,3.00]");
    struct Case {
        const char* what;
        std::function<void()> run;
    } cases[] = {
        {"rescale up past 32 bits",
         [&] {
             int big[] = {5, 300000000};
             v->setDecimal32(0, 2, 0, big);
         }},
        {"write a 64-bit value", [&] {
             long long big[] = {1, 10000000000LL};
             v->setDecimal64(0, 2, 0, big);
         }},
        {"append a huge double", [&] {
             double big[] = {1, 1e20};
             v->appendDouble(big, 2);
         }},
        {"read at a scale that does not fit", [&] {
             int out[2];
             v->getDecimal32(0, 2, 9, out);
         }},
        {"write at a scale out of bounds", [&] { v->setDecimal32(0, 2, -1, ok); }},
    };
    // Each case throws and must leave size and contents as before, so no case may write part of
    // its input: in the first, 5 would fit but 300000000 at scale 2 is 30000000000, beyond 32
    // bits, and neither element changes.
    for (const Case& c : cases) {
        EXPECT_ANY_THROW(c.run()) << c.what;
        EXPECT_EQ(v->size(), 2) << c.what;
        EXPECT_EQ(v->getString(), "[1.00,3.00]") << c.what;
    }
    EXPECT_THROW(v->getDecimal64(0, 2, 19, nullptr), RuntimeException);
}

TEST(DecimalVector, SetFromDecimalScalarsOfAnotherScale) {
    VectorSP v = Util::createVector(DT_DECIMAL64, 1, 1, true, 2);
    ConstantSP s = Util::createConstant(DT_DECIMAL64, 4);
    s->setDecimal64(0, 4, 12345);  // 1.2345
    // The scalar's 1.2345 is rescaled to the vector's scale 2 on set, giving 1.23, and get returns
    // a DECIMAL64 scalar at scale 2 holding 123.
    ASSERT_TRUE(v->set(0, s));
    EXPECT_EQ(v->getString(0), "1.23");
    ConstantSP back = v->get(0);
    EXPECT_EQ(back->getType(), DT_DECIMAL64);
    EXPECT_EQ(back->getDecimal64(2), 123);
}

TEST(DecimalVector, IntegerReadsRoundLikeTheScalars) {
    VectorSP v = Util::createVector(DT_DECIMAL64, 0, 4, true, 2);
    long long raw[] = {250, -250, 249, 999999999999999999LL};  // 2.50, -2.50, 2.49, ~1e16
    v->resize(4);
    ASSERT_TRUE(v->setDecimal64(0, 4, 2, raw));
    int out[4];
    ASSERT_TRUE(v->getInt(0, 4, out));
    // Integer reads round halves away from zero, so 2.50 gives 3 and -2.50 gives -3, and a value
    // too large for int reads as INT_MIN.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{3, -3, 2, INT_MIN}));
    // The vector's per-element readers must agree with those of the scalar that get(i) returns.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(v->getInt(i), v->get(i)->getInt()) << i;
        EXPECT_EQ(v->getLong(i), v->get(i)->getLong()) << i;
        EXPECT_DOUBLE_EQ(v->getDouble(i), v->get(i)->getDouble()) << i;
    }
}

}  // namespace decimal_vector_test
