// Exact decimal scalars.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "DecimalScalar.h"
#include "Scalar.h"
#include "TemporalScalar.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace decimal_scalar_test {

using namespace qrn;

namespace {

// Each case checks the type, the scale reported as the extra parameter, the text at that scale,
// and that a null keeps its scale when copied and prints as an empty string. Construction
// validates the scale: Decimal32 rejects 10, Decimal64 rejects -1 and Decimal128 accepts 38.
TEST(DecimalScalar, HeadersTextAndNull) {
    struct Case { ConstantSP value; DATA_TYPE type; int scale; const char* text; };
    const Case cases[] = {
        {new Decimal32(2, 123), DT_DECIMAL32, 2, "1.23"},
        {new Decimal64(4, -5), DT_DECIMAL64, 4, "-0.0005"},
        {new Decimal128(3, 1250), DT_DECIMAL128, 3, "1.250"},
        {new Decimal32(0, 7), DT_DECIMAL32, 0, "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.value->getType(), c.type);
        EXPECT_EQ(c.value->getRawType(), c.type);
        EXPECT_EQ(c.value->getCategory(), DENARY);
        EXPECT_EQ(c.value->getExtraParam(), c.scale);
        EXPECT_EQ(c.value->getString(), c.text);
        // getInstance gives zero at the same scale, so scale 2 prints "0.00" and scale 0 prints
        // "0".
        EXPECT_EQ(c.value->getInstance()->getString(), c.scale ? "0." + std::string(c.scale, '0') : "0");
        c.value->setNull();
        EXPECT_TRUE(c.value->isNull());
        EXPECT_EQ(c.value->getString(), "");
        EXPECT_EQ(c.value->getValue()->getExtraParam(), c.scale);
    }
    EXPECT_TRUE(Decimal32(2).isNull());
    EXPECT_THROW(Decimal32(10, 1), RuntimeException);
    EXPECT_THROW(Decimal64(-1, 1), RuntimeException);
    EXPECT_NO_THROW(Decimal128(38, 1));
}

// Each target starts as 9 at the case's scale, e.g. 9.00 at scale 2, so a refused assign shows as
// unchanged text. Rounding is half away from zero: 1.005 becomes 1.01 and -2.5 becomes -3.
TEST(DecimalScalar, AssignFromOtherTypes) {
    struct Case { ConstantSP source; int scale; bool ok; const char* text; };
    const Case cases[] = {
        {new Int(5), 2, true, "5.00"},
        {new Long(-3), 1, true, "-3.0"},
        {new Bool(1), 0, true, "1"},
        {new Double(1.005), 2, true, "1.01"},
        {new Double(-2.5), 0, true, "-3"},
        {new Float(0.1f), 3, true, "0.100"},
        {new String("1.239"), 2, true, "1.24"},
        {new String("1.5e3"), 3, true, "1500.000"},
        {new Decimal64(4, 12345), 2, true, "1.23"},
        {new Int(100), 8, false, "9.00000000"},        // 10^10 does not fit 32 bits
        {new String("12x"), 2, false, "9.00"},
        {new String("99999999"), 2, false, "9.00"},
        {new Double(1e300), 2, false, "9.00"},
        {new Float(NAN), 2, false, "9.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source->getString());
        Decimal32 d(c.scale, 9);
        // Multiplies the raw value by ten once per scale step, so the value stays 9 whatever the
        // scale.
        for (int i = 0; i < c.scale; ++i) d.setRawData(d.getRawData() * 10);
        EXPECT_EQ(d.assign(c.source), c.ok);
        EXPECT_EQ(d.getString(), c.text);
    }
    // Decimal128 rounds a 30-digit value half away at scale 2, and INT_MIN, the int null, assigns
    // as null.
    Decimal128 wide(2, 0);
    EXPECT_TRUE(wide.assign(new String("123456789012345678901234567890.129")));
    EXPECT_EQ(wide.getString(), "123456789012345678901234567890.13");
    EXPECT_TRUE(wide.assign(new Int(INT_MIN)));
    EXPECT_TRUE(wide.isNull());
}

// Integer reads round half away from zero: 2.50 gives 3, -2.50 gives -3 and 2.49 gives 2. A null
// reads as the type's null, and a value too large for long reads as LLONG_MIN.
TEST(DecimalScalar, NumericReadsRoundHalfAway) {
    Decimal32 d(2, 250);
    EXPECT_EQ(d.getInt(), 3);
    EXPECT_EQ(Decimal32(2, -250).getLong(), -3);
    EXPECT_EQ(Decimal32(2, 249).getInt(), 2);
    EXPECT_DOUBLE_EQ(d.getDouble(), 2.5);
    EXPECT_EQ(Decimal64(1, 1).getDouble(), 0.1);
    EXPECT_EQ(d.getBool(), 1);
    EXPECT_EQ(Decimal32(2).getInt(), INT_MIN);
    EXPECT_EQ(Decimal32(2).getDouble(), DOUBLE_NULL);
    EXPECT_EQ(Decimal128(0, static_cast<int128>(1) << 100).getLong(), LLONG_MIN);
}

TEST(DecimalScalar, RescalingAccess) {
    Decimal32 d(2, 123);
    EXPECT_EQ(d.getDecimal64(4), 12300);
    EXPECT_EQ(d.getDecimal32(1), 12);
    EXPECT_EQ(Decimal32(2, 125).getDecimal32(1), 13);
    int out = 0;
    EXPECT_FALSE(Decimal64(0, 1LL << 40).getDecimal32(0, 1, 0, &out));
    long long n = 0;
    EXPECT_TRUE(Decimal32(2).getDecimal64(0, 1, 3, &n));
    EXPECT_EQ(n, LLONG_MIN);
    d.setDecimal64(0, 4, 55555);  // 5.5555 at scale 2
    EXPECT_EQ(d.getString(), "5.56");
    const long long tooBig = LLONG_MAX;
    // A value that cannot fit is refused and leaves 5.56 in place.
    EXPECT_FALSE(d.setDecimal64(0, 1, 0, &tooBig));
    EXPECT_EQ(d.getString(), "5.56");
}

// Scalar setters throw MathException when the value overflows at the scale: 100 at scale 8 needs a
// raw value of 10^10.
TEST(DecimalScalar, WritesThatDoNotFitThrow) {
    Decimal32 d(8, 0);
    EXPECT_THROW(d.setInt(100), MathException);
    d.setInt(INT_MIN);
    EXPECT_TRUE(d.isNull());
    d.setDouble(1.5);
    EXPECT_EQ(d.getString(), "1.50000000");
}

// compare brings both sides to a common scale, so 1.50 equals 1.5 and is below 1.501. An int null
// sorts below any value and equals a null decimal, and equal values hash alike across scales.
TEST(DecimalScalar, CompareAcrossScalesAndTypes) {
    ConstantSP a = new Decimal32(2, 150);
    EXPECT_EQ(a->compare(0, new Decimal64(1, 15)), 0);
    EXPECT_EQ(a->compare(0, new Decimal128(3, 1501)), -1);
    EXPECT_EQ(a->compare(0, new Int(1)), 1);
    EXPECT_EQ(a->compare(0, new Double(1.5)), 0);
    EXPECT_EQ(a->compare(0, new Int(INT_MIN)), 1);
    EXPECT_EQ(Decimal32(2).compare(0, new Int(INT_MIN)), 0);
    EXPECT_TRUE(a->equal(new Decimal64(1, 15)));
    EXPECT_EQ(a->hash(), ConstantSP(new Decimal64(1, 15))->hash());
    // No overflow when the other side cannot be brought to the larger scale.
    EXPECT_EQ(ConstantSP(new Decimal128(0, static_cast<int128>(1) << 120))->compare(0, new Decimal128(38, 1)), 1);
}

}  // namespace

}  // namespace decimal_scalar_test
