// Boolean, integral and floating scalars: conversions, writes, bulk access,
// operations with other values and decimal access.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <array>

#include "Scalar.h"
#include "ScalarUtil.h"
#include "TemporalScalar.h"
#include "Vector.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace numeric_scalar_test {

using namespace qrn;

namespace {

TEST(NumericScalar, TypeCodesNullsAndInstances) {
    struct Case {
        ConstantSP value;
        DATA_TYPE type;
        DATA_CATEGORY category;
        DATA_TYPE rawType;
    };
    // The ConstantSP elements are const, but the objects they point to can be changed, so the loop
    // can set each one to null.
    const Case cases[] = {
        {new Bool(1), DT_BOOL, LOGICAL, DT_BOOL},       {new Char(1), DT_CHAR, INTEGRAL, DT_CHAR},
        {new Short(1), DT_SHORT, INTEGRAL, DT_SHORT},   {new Int(1), DT_INT, INTEGRAL, DT_INT},
        {new Long(1), DT_LONG, INTEGRAL, DT_LONG},      {new Float(1), DT_FLOAT, FLOATING, DT_FLOAT},
        {new Double(1), DT_DOUBLE, FLOATING, DT_DOUBLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Util::getDataTypeString(c.type));
        EXPECT_EQ(c.value->getType(), c.type);
        EXPECT_EQ(c.value->getCategory(), c.category);
        EXPECT_EQ(c.value->getForm(), DF_SCALAR);
        EXPECT_EQ(c.value->getRawType(), c.rawType);
        EXPECT_FALSE(c.value->isNull());
        EXPECT_EQ(c.value->size(), 1);
        // getInstance must give a fresh value of the same type that is zero and not null.
        ConstantSP instance = c.value->getInstance();
        EXPECT_EQ(instance->getType(), c.type);
        EXPECT_FALSE(instance->isNull());
        EXPECT_EQ(instance->getDouble(), 0.0);
        c.value->setNull();
        EXPECT_TRUE(c.value->isNull());
        // The copy is a different object, and the null state carries over into it.
        ConstantSP copy = c.value->getValue();
        EXPECT_NE(copy.get(), c.value.get());
        EXPECT_TRUE(copy->isNull());
        EXPECT_EQ(c.value->getString(), "");
    }
}

TEST(NumericScalar, TextForms) {
    // The script form reads back as the same value of the same type (a LONG past INT's range reads
    // back as a LONG bare).
    struct Case { ConstantSP value; const char* text; const char* script; };
    const Case cases[] = {
        {new Bool(1), "true", "true"},       {new Bool(0), "false", "false"},
        {new Char('A'), "65", "65c"},        {new Short(-7), "-7", "-7h"},
        {new Int(42), "42", "42"},           {new Long(1LL << 40), "1099511627776", "1099511627776"},
        {new Float(1.5f), "1.5", "1.5f"},    {new Double(3), "3", "3.0"},
        {new Double(0.1), "0.1", "0.1"},     {new Double(0.1 + 0.2), "0.30000000000000004", "0.30000000000000004"},
        {new Float(NAN), "nan", "nan"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value->getString(), c.text);
        EXPECT_EQ(c.value->getScript(), c.script);
    }
    // A null scalar's script form is "00" followed by the type's symbol, as the INT case "00i"
    // shows.
    Short nullShort(SHRT_MIN);
    EXPECT_EQ(nullShort.getScript(), std::string("00") + Util::getDataTypeSymbol(DT_SHORT));
    EXPECT_EQ(Int(INT_MIN).getScript(), "00i");
}

TEST(NumericScalar, DoubleMapsNanAndInfinityToNullFloatKeepsThem) {
    // A DOUBLE turns NaN and both infinities into its null, both when constructed and through
    // setDouble.
    for (double bad : {double(NAN), HUGE_VAL, -HUGE_VAL}) {
        EXPECT_TRUE(Double(bad).isNull());
        Double d(1);
        d.setDouble(bad);
        EXPECT_TRUE(d.isNull());
    }
    Float f(NAN);
    EXPECT_FALSE(f.isNull());
    EXPECT_TRUE(std::isnan(f.getFloat()));
    EXPECT_TRUE(std::isnan(f.getValue()->getFloat()));
    Float inf(INFINITY);
    EXPECT_FALSE(inf.isNull());
    // A range write of the own type stores the NaN as it is.
    Double d(1);
    const double nan = NAN;
    // Unlike the single-value setter, the range write of a DOUBLE keeps the NaN bits, so the value
    // is not null.
    EXPECT_TRUE(d.setDouble(0, 1, &nan));
    EXPECT_FALSE(d.isNull());
    EXPECT_TRUE(std::isnan(d.getRawValue()));
}

TEST(NumericScalar, FloatingReadsRoundHalvesAwayButIndexTruncates) {
    struct Case { double v; int asInt; int asIndex; short asShort; long long asLong; };
    // A single read rounds halves away from zero, while getIndex truncates. A short read of 40000
    // wraps to 40000 − 65536 = -25536. A value outside int range reads as INT_MIN and its short
    // read is 0. getLong keeps 1e10 but gives LLONG_MIN for 1e30.
    const Case cases[] = {
        {2.5, 3, 2, 3, 3},          {-2.5, -3, -2, -3, -3},   {2.4, 2, 2, 2, 2},
        {40000.0, 40000, 40000, -25536, 40000},
        {1e10, INT_MIN, INT_MIN, 0, 10000000000LL},
        {1e30, INT_MIN, INT_MIN, 0, LLONG_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.v);
        Double d(c.v);
        EXPECT_EQ(d.getInt(), c.asInt);
        EXPECT_EQ(d.getIndex(), c.asIndex);
        EXPECT_EQ(d.getShort(), c.asShort);
        EXPECT_EQ(d.getLong(), c.asLong);
        Float f(static_cast<float>(c.v));
        EXPECT_EQ(f.getInt(), c.asInt);
    }
    int buf[3];
    Double half(2.5);
    // A scalar fills every slot of the block with its value and returns buf. The bulk path
    // truncates 2.5 to 2.
    EXPECT_EQ(half.getIntConst(0, 3, buf), buf);
    EXPECT_EQ(buf[0], 2);  // bulk reads truncate
    EXPECT_EQ(buf[2], 2);
    Float nan(NAN);
    EXPECT_EQ(nan.getInt(), INT_MIN);
    // NaN in a FLOAT is not null, so getBool sees a non-zero value and answers 1.
    EXPECT_EQ(nan.getBool(), 1);
}

TEST(NumericScalar, IntegralReadsKeepLowBitsAndNullsMapToTargetNull) {
    // Narrowing keeps the low bits: 300 − 256 = 44. A null, by contrast, becomes the null of the
    // target type.
    EXPECT_EQ(Int(300).getChar(), 44);
    EXPECT_EQ(Int(INT_MIN).getShort(), SHRT_MIN);
    EXPECT_EQ(Char(CHAR_MIN).getDouble(), -DBL_MAX);
    EXPECT_EQ(Char(CHAR_MIN).getFloat(), -FLT_MAX);
    EXPECT_EQ(Long(LLONG_MIN).getInt(), INT_MIN);
    EXPECT_EQ(Short(2).getBool(), 1);
    EXPECT_EQ(Short(0).getBool(), 0);
    // A null SHORT reads as a bool equal to CHAR_MIN, not as 0 or 1.
    EXPECT_EQ(Short(SHRT_MIN).getBool(), CHAR_MIN);
    EXPECT_EQ(Bool(5).getBool(), 1);
    EXPECT_EQ(Long(-1).getInt(), -1);
    EXPECT_EQ(Int(-5).getLong(), -5);
    EXPECT_EQ(Int(7).getDouble(0), 7.0);  // indexed reads ignore the index
}

TEST(NumericScalar, WritesFollowTheWriteRule) {
    Short s(1);
    // Writing INT_MIN into a SHORT gives the null. Writing 70000 keeps the low 16 bits: 70000 −
    // 65536 = 4464.
    s.setInt(INT_MIN);
    EXPECT_TRUE(s.isNull());
    s.setInt(70000);
    EXPECT_EQ(s.getShort(), 4464);
    s.setInt(40000);  // an int built into a short wraps
    EXPECT_EQ(s.getShort(), -25536);
    Int i(0);
    // Writes truncate where reads round: -1.9 stores -1. A value outside int range, or the float
    // null, becomes null.
    i.setDouble(-1.9);
    EXPECT_EQ(i.getInt(), -1);
    i.setDouble(1e12);
    EXPECT_TRUE(i.isNull());
    i.setFloat(-FLT_MAX);
    EXPECT_TRUE(i.isNull());
    Long l(3);
    // Writing a CHAR null into a LONG gives the LONG null, not a widened -128.
    l.setChar(CHAR_MIN);
    EXPECT_TRUE(l.isNull());
    Double d(0);
    d.setLong(5);
    EXPECT_EQ(d.getDouble(), 5.0);
    d.setInt(INT_MIN);
    EXPECT_TRUE(d.isNull());
    Short small(1);
    small.setDouble(1e12);  // out of range through a 32-bit integer: low bits of INT_MIN
    EXPECT_EQ(small.getShort(), 0);
}

TEST(NumericScalar, RangeWritesTakeExactlyOneElement) {
    Int i(9);
    const int two[2] = {1, 2};
    // A range write on a scalar accepts only a count of 1. A count of 2 is refused and keeps the
    // value 9.
    EXPECT_FALSE(i.setInt(0, 2, two));
    EXPECT_EQ(i.getInt(), 9);
    EXPECT_TRUE(i.setInt(0, 1, two));
    EXPECT_EQ(i.getInt(), 1);
    const INDEX idx = 4;
    EXPECT_FALSE(i.setIndex(0, 1, &idx));  // the range setIndex keeps the root default
    const double dnull = DOUBLE_NULL;
    // A DOUBLE_NULL written through the range form gives the INT null.
    EXPECT_TRUE(i.setDouble(0, 1, &dnull));
    EXPECT_TRUE(i.isNull());
}

TEST(NumericScalar, BulkReadsFillCopies) {
    Int v(7);
    char flags[3] = {9, 9, 9};
    // The bulk forms fill every slot with the one value's state and ignore the start.
    EXPECT_TRUE(v.isNull(0, 3, flags));
    EXPECT_EQ(flags[1], 0);
    EXPECT_TRUE(v.isValid(0, 3, flags));
    EXPECT_EQ(flags[2], 1);
    const INDEX idx[2] = {5, 7};
    long long longs[2];
    // The indices 5 and 7 are ignored, and every slot gets 7.
    EXPECT_TRUE(v.getLong(idx, 2, longs));
    EXPECT_EQ(longs[1], 7);
    double doubles[2] = {1, 1};
    EXPECT_TRUE(v.getDouble(0, 0, doubles));  // count 0 writes nothing
    EXPECT_EQ(doubles[0], 1);
}

TEST(NumericScalar, CompareUsesTheCategoryRule) {
    ConstantSP nullInt = new Int(INT_MIN);
    ConstantSP five = new Int(5);
    // A null compares equal to a null and below any non-null value.
    EXPECT_EQ(Int(INT_MIN).compare(0, nullInt), 0);
    EXPECT_EQ(Int(INT_MIN).compare(0, five), -1);
    EXPECT_EQ(Int(5).compare(0, nullInt), 1);
    // The other value is narrowed to this scalar's type first, so 257 as a char and 65537 as a
    // short both equal 1.
    EXPECT_EQ(Char(1).compare(0, new Int(257)), 0);  // 257 narrowed to a char
    EXPECT_EQ(Short(1).compare(0, new Int(65537)), 0);
    EXPECT_EQ(Double(2.5).compare(0, new Double(2.75)), -1);
    EXPECT_EQ(Int(3).compare(0, new Double(2.7)), 0);  // the Int reads getLong(), which rounds
    // A FLOAT NaN is not null, and it compares above 1.
    EXPECT_EQ(Float(NAN).compare(0, new Float(1)), 1);
}

TEST(NumericScalar, AssignAndNullFill) {
    Double d(1);
    EXPECT_TRUE(d.assign(new Int(INT_MIN)));
    EXPECT_TRUE(d.isNull());
    Int i(0);
    // assign reads the source through the target type's rounding read, so 2.7 becomes 3.
    EXPECT_TRUE(i.assign(new Double(2.7)));
    EXPECT_EQ(i.getInt(), 3);
    Int nonNull(8);
    nonNull.nullFill(new Int(1));
    EXPECT_EQ(nonNull.getInt(), 8);
    Int empty(INT_MIN);
    // nullFill changes only a null scalar. The filler 3.9 becomes 3, so it does not round as
    // assign does.
    empty.nullFill(new Double(3.9));
    EXPECT_EQ(empty.getInt(), 3);
    // A null filler leaves the scalar null (its low 32 bits would read as 0).
    Int fromNullLong(INT_MIN);
    fromNullLong.nullFill(new Long(LLONG_MIN));
    EXPECT_TRUE(fromNullLong.isNull());
    Float fromNullDouble(FLOAT_NULL);
    fromNullDouble.nullFill(new Double(DOUBLE_NULL));
    EXPECT_TRUE(fromNullDouble.isNull());
    Short set(0);
    // The index 3 is ignored on a scalar.
    EXPECT_TRUE(set.set(3, new Int(70000), 0));
    EXPECT_EQ(set.getShort(), 4464);  // read with the value's own getShort
}

TEST(NumericScalar, Add) {
    Short s(1);
    // 1 + 2.6 = 3.6, stored truncated as 3. The arguments are start, count and the amount added.
    EXPECT_TRUE(s.add(0, 1, 2.6));
    EXPECT_EQ(s.getShort(), 3);
    Char c(127);
    EXPECT_TRUE(c.add(0, 1, 1LL));
    // 127 + 1 wraps to -128. That is CHAR_MIN, the CHAR null, so the sum reads as null.
    EXPECT_EQ(c.getRawValue(), -128);
    EXPECT_TRUE(c.isNull());
    Int n(INT_MIN);
    // Adding to a null is refused, and the value stays null.
    EXPECT_FALSE(n.add(0, 1, 1LL));
    EXPECT_TRUE(n.isNull());
    Double d(1.5);
    EXPECT_TRUE(d.add(0, 1, 2LL));
    EXPECT_EQ(d.getDouble(), 3.5);
}

TEST(NumericScalar, GetByScalarIndexAndRefusedForms) {
    Int v(4);
    // Even index 0 returns a new copy of the scalar, and any other index, such as 7, gives the
    // same value.
    ConstantSP copy = v.get(new Int(0));
    EXPECT_EQ(copy->getInt(), 4);
    EXPECT_NE(copy.get(), &v);
    EXPECT_EQ(v.get(7)->getInt(), 4);
}

TEST(NumericScalar, SerializeInPieces) {
    Short s(0x0102);
    char buf[8] = {};
    int done = -1, partial = -1;
    // Bytes go out low byte first, so 0x02 comes before 0x01. With a one-byte buffer, the first
    // call writes 1 byte, finishes no element and reports 1 partial byte.
    EXPECT_EQ(s.serialize(buf, 1, 0, 0, done, partial), 1);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(partial, 1);
    EXPECT_EQ(buf[0], 0x02);
    // The fourth argument is the byte offset already sent, so offset 1 sends the high byte and
    // completes the element.
    EXPECT_EQ(s.serialize(buf, 1, 0, 1, done, partial), 1);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(buf[0], 0x01);
    // An offset of 3 is past the 2 bytes of a SHORT, so the call answers -1.
    EXPECT_EQ(s.serialize(buf, 8, 0, 3, done, partial), -1);
}

TEST(NumericScalar, HashAndEqual) {
    ConstantSP a = new Int(5), b = new Int(5), c = new Long(5);
    EXPECT_TRUE(a->equal(b));
    EXPECT_EQ(a->hash(), b->hash());
    // Equal numbers of different types are not equal.
    EXPECT_FALSE(a->equal(c));  // another type
    // 0.0 and -0.0 are equal and must hash alike, or hashed lookups would split them.
    EXPECT_TRUE(ConstantSP(new Double(0.0))->equal(new Double(-0.0)));
    EXPECT_EQ(Double(0.0).hash(), Double(-0.0).hash());
}

TEST(NumericScalar, RootDefaultsStillRefuse) {
    Int v(1);
    EXPECT_THROW(v.getInt128(), RuntimeException);
    EXPECT_EQ(v.getStringRef(), "");
}

// ---- decimal access ----

TEST(NumericScalarDecimal, ForwardingFormsAgree) {
    Int v(12);
    long long range = 0;
    // 12 at scale 3 is 12 × 1000 = 12000. The one- and two-argument forms below must give the same
    // result.
    EXPECT_TRUE(v.getDecimal64(0, 1, 3, &range));
    EXPECT_EQ(range, 12000);
    EXPECT_EQ(v.getDecimal64(3), range);
    EXPECT_EQ(v.getDecimal64(0, 3), range);
    const INDEX idx[2] = {5, 7};
    int buf[2] = {};
    // Each index slot gets the value at scale 1, which is 120.
    EXPECT_TRUE(v.getDecimal32(idx, 2, 1, buf));
    EXPECT_EQ(buf[1], 120);
    int128 wide[1] = {};
    // Scale 36 multiplies by 10^36, built here as 10^18 × 10^18 because one literal cannot hold
    // it.
    EXPECT_TRUE(v.getDecimal128(0, 1, 38 - 2, wide) == true);
    EXPECT_TRUE(wide[0] == static_cast<int128>(12) * 1000000000000000000LL * 1000000000000000000LL);
}

TEST(NumericScalarDecimal, RefusalsStillAnswerTheBuffer) {
    Long big(LLONG_MAX);
    int buf[1] = {77};
    // LLONG_MAX times 100 does not fit a DECIMAL32, so the read is refused, yet the Buffer and
    // Const forms still return buf.
    EXPECT_FALSE(big.getDecimal32(0, 1, 2, buf));
    EXPECT_EQ(big.getDecimal32Buffer(0, 1, 2, buf), buf);
    EXPECT_EQ(big.getDecimal32Const(0, 1, 2, buf), buf);
    EXPECT_EQ(big.getDecimal32(2), 0);  // the indexed read answers what the range form left
    EXPECT_FALSE(Int(1).getDecimal32(0, 1, 10, buf));  // scale beyond DECIMAL32
}

TEST(NumericScalarDecimal, NullsAndFloatingValues) {
    long long out = 0;
    // A null becomes the DECIMAL64 null, LLONG_MIN, and the read still succeeds.
    EXPECT_TRUE(Int(INT_MIN).getDecimal64(0, 1, 2, &out));
    EXPECT_EQ(out, LLONG_MIN);
    // The shortest text "1.005" is rounded, not the binary value just below it, so the result is
    // 101 at scale 2.
    EXPECT_EQ(Double(1.005).getDecimal32(2), 101);  // through the shortest text, half away
    EXPECT_EQ(Double(-2.5).getDecimal32(0), -3);
    EXPECT_EQ(Float(0.1f).getDecimal64(3), 100);
    // NaN in a FLOAT cannot become a decimal, so the read is refused.
    EXPECT_FALSE(Float(NAN).getDecimal64(0, 1, 2, &out));
}

TEST(NumericScalarDecimal, SetDecimal) {
    Int v(0);
    v.setDecimal32(0, 2, 155);  // 1.55 rounds to 2
    EXPECT_EQ(v.getInt(), 2);
    // -1.55 rounds away from zero to -2.
    EXPECT_TRUE(v.setDecimal64(0, 1, 2, std::array<long long, 1>{-155}.data()));
    EXPECT_EQ(v.getInt(), -2);
    const int nullRaw = INT_MIN;
    // A raw INT_MIN read as DECIMAL32 is a null, so the Int becomes null.
    EXPECT_TRUE(v.setDecimal32(0, 1, 2, &nullRaw));
    EXPECT_TRUE(v.isNull());
    Short s(1);
    const long long tooBig = 10000000;
    // 10000000 at scale 0 does not fit a SHORT. The write is refused and the old value 1 stays.
    EXPECT_FALSE(s.setDecimal64(0, 1, 0, &tooBig));
    EXPECT_EQ(s.getShort(), 1);
    Double d(0);
    // The arguments are index, scale and raw value, so 1234 at scale 3 is 1.234.
    d.setDecimal128(0, 3, 1234);
    EXPECT_EQ(d.getDouble(), 1.234);
    const int two[2] = {1, 2};
    EXPECT_FALSE(d.setDecimal32(0, 2, 0, two));
}

// ---- EnumInt ----

TEST(EnumIntScalar, NameAndNumber) {
    // The name gives both the text and the script forms, while the number gives the value and the
    // INT type.
    EnumInt e("INT", 4);
    EXPECT_EQ(e.getString(), "INT");
    EXPECT_EQ(e.getScript(), "INT");
    EXPECT_EQ(e.getInt(), 4);
    EXPECT_EQ(e.getType(), DT_INT);
    EXPECT_EQ(e.getRawType(), DT_INT);
    for (ConstantSP copy : {e.getValue(), e.getInstance()}) {
        EXPECT_NE(copy.get(), &e);
        EXPECT_EQ(copy->getInt(), 4);
        EXPECT_EQ(copy->getString(), "INT");
    }
    EnumInt null("NONE", INT_MIN);
    // For a null number, the script is the INT null form "00i", not the name.
    EXPECT_EQ(null.getScript(static_cast<Heap*>(nullptr)), "00i");
}

}  // namespace


namespace {

TEST(NumericScalar, GetByVectorIndexRepeatsTheScalar) {
    struct Case { ConstantSP scalar; ConstantSP index; INDEX size; };
    // Each case expects a vector of the scalar's type with one copy per selected position: 5 for
    // the index vector 0..4, 2 for the pair 0 and -1, and none for an empty INT vector.
    const Case cases[] = {
        {new Int(4), Util::createIndexVector(0, 5), 5},
        {new Date(19724), Util::createPair(new Int(0), new Int(-1)), 2},
        {new Double(2.5), Util::createVector(DT_INT, 0), 0},
    };
    for (const Case& c : cases) {
        ConstantSP v = c.scalar->get(c.index);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->getForm(), DF_VECTOR);
        EXPECT_EQ(v->getType(), c.scalar->getType());
        ASSERT_EQ(v->size(), c.size);
        for (INDEX i = 0; i < c.size; ++i) EXPECT_EQ(v->getDouble(i), c.scalar->getDouble()) << i;
    }
}

}  // namespace

}  // namespace numeric_scalar_test
