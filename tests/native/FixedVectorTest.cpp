// Fixed-width vectors: element access, growth, nulls, block reads, adoption.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FixedVector.h"
#include "ScalarUtil.h"
#include "SystemUtil.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace fixed_vector_test {

using namespace qrn;

namespace {

// Builds a vector of the given type from ints through appendInt, starting at size 0 with capacity
// for all values; INT_MIN lands as the int layout's null, which later tests rely on. A refused
// append is recorded as a failure, but the vector is still returned.
VectorSP intVector(std::initializer_list<int> values, DATA_TYPE type = DT_INT) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    std::vector<int> buf(values);
    EXPECT_TRUE(v->appendInt(buf.data(), static_cast<int>(buf.size())));
    return v;
}

}  // namespace

// Each row pairs a logical type with the category, byte width and raw storage type the factory
// must choose. Temporal types share the int or long layout, and the 16-byte types other than the
// decimal are stored as INT128.
TEST(FixedVector, FactoryPicksTheLayoutOfEachType) {
    struct Case {
        DATA_TYPE type;
        DATA_CATEGORY category;
        int unit;
        DATA_TYPE raw;
    } cases[] = {
        {DT_BOOL, LOGICAL, 1, DT_BOOL},          {DT_CHAR, INTEGRAL, 1, DT_CHAR},
        {DT_SHORT, INTEGRAL, 2, DT_SHORT},       {DT_INT, INTEGRAL, 4, DT_INT},
        {DT_DATE, TEMPORAL, 4, DT_INT},          {DT_MONTH, TEMPORAL, 4, DT_INT},
        {DT_DATETIME, TEMPORAL, 4, DT_INT},      {DT_DATEHOUR, TEMPORAL, 4, DT_INT},
        {DT_LONG, INTEGRAL, 8, DT_LONG},         {DT_TIMESTAMP, TEMPORAL, 8, DT_LONG},
        {DT_NANOTIMESTAMP, TEMPORAL, 8, DT_LONG}, {DT_FLOAT, FLOATING, 4, DT_FLOAT},
        {DT_DOUBLE, FLOATING, 8, DT_DOUBLE},     {DT_DECIMAL32, DENARY, 4, DT_DECIMAL32},
        {DT_DECIMAL64, DENARY, 8, DT_DECIMAL64}, {DT_DECIMAL128, DENARY, 16, DT_DECIMAL128},
        {DT_UUID, BINARY, 16, DT_INT128},        {DT_IPADDR, BINARY, 16, DT_INT128},
        {DT_INT128, BINARY, 16, DT_INT128},      {DT_POINT, BINARY, 16, DT_INT128},
    };
    for (const Case& c : cases) {
        // Size 3 and capacity 10; the last argument, 2, is the scale that the decimal cases use.
        // Capacity may be rounded up, hence the lower bound at 248.
        VectorSP v = Util::createVector(c.type, 3, 10, true, 2);
        ASSERT_FALSE(v.isNull()) << c.type;
        EXPECT_EQ(v->getForm(), DF_VECTOR);
        EXPECT_EQ(v->getType(), c.type);
        EXPECT_EQ(v->getCategory(), c.category) << c.type;
        EXPECT_EQ(v->getUnitLength(), c.unit) << c.type;
        EXPECT_EQ(v->getRawType(), c.raw) << c.type;
        EXPECT_EQ(v->size(), 3);
        EXPECT_GE(v->getCapacity(), 10);
        EXPECT_NE(v->getDataArray(), nullptr);
        // Fresh elements do not set the null flag.
        EXPECT_FALSE(v->getNullFlag());
    }
}

// Each refusal returns a null pointer instead of throwing: a negative size, a scale past what the
// decimal width holds, and void, which has no storage. A scale of 38 still fits the 128-bit
// decimal.
TEST(FixedVector, FactoryRefusals) {
    EXPECT_TRUE(Util::createVector(DT_INT, -1).isNull());
    EXPECT_TRUE(Util::createVector(DT_DECIMAL32, 1, 1, true, 10).isNull());
    EXPECT_TRUE(Util::createVector(DT_DECIMAL64, 1, 1, true, 19).isNull());
    EXPECT_TRUE(Util::createVector(DT_DECIMAL128, 1, 1, true, 39).isNull());
    EXPECT_TRUE(Util::createVector(DT_VOID, 1).isNull());
    EXPECT_FALSE(Util::createVector(DT_DECIMAL128, 1, 1, true, 38).isNull());
}

TEST(FixedVector, SetAndGetAcrossTypes) {
    struct Case {
        DATA_TYPE type;
        double in;
        int asInt;
        long long asLong;
        double asDouble;
        const char* text;
    } cases[] = {
        {DT_BOOL, 5, 1, 1, 1, "true"},
        {DT_CHAR, 65, 65, 65, 65, "65"},
        {DT_SHORT, -300, -300, -300, -300, "-300"},
        {DT_INT, 123456, 123456, 123456, 123456, "123456"},
        {DT_LONG, 1e12, -727379968, 1000000000000LL, 1e12, "1000000000000"},
        {DT_FLOAT, 2.5, 3, 3, 2.5, "2.5"},
        {DT_DOUBLE, -2.5, -3, -3, -2.5, "-2.5"},
        {DT_DATE, 19723, 19723, 19723, 19723, "2024.01.01"},
    };
    for (const Case& c : cases) {
        VectorSP v = Util::createVector(c.type, 2);
        v->setDouble(1, c.in);
        // For DT_LONG, 1e12 read as an int keeps the low 32 bits: 1000000000000 - 232*2^32 =
        // 3567587328, which as a signed int is -727379968. Floats round half away from zero (2.5
        // gives 3, -2.5 gives -3), and a bool stores 5 as true.
        EXPECT_EQ(v->getInt(1), c.asInt) << c.type;
        EXPECT_EQ(v->getLong(1), c.asLong) << c.type;
        EXPECT_DOUBLE_EQ(v->getDouble(1), c.asDouble) << c.type;
        EXPECT_EQ(v->getString(1), c.text) << c.type;
        EXPECT_FALSE(v->isNull(1));
        // The element comes back as a scalar of the vector's own type with the same text.
        ConstantSP s = v->get(1);
        ASSERT_FALSE(s.isNull());
        EXPECT_TRUE(s->isScalar());
        EXPECT_EQ(s->getType(), c.type);
        EXPECT_EQ(s->getString(), c.text) << c.type;
    }
}

// INT_MIN is the int null; each typed read turns it into that type's null: LLONG_MIN, -DBL_MAX,
// SHRT_MIN, and CHAR_MIN for bool. The block read at 306 converts the same way, and the text shows
// a null as an empty slot between commas.
TEST(FixedVector, NullsConvertToTheTargetSentinel) {
    VectorSP v = intVector({1, INT_MIN, 3});
    EXPECT_TRUE(v->getNullFlag());
    EXPECT_TRUE(v->isNull(1));
    EXPECT_EQ(v->getLong(1), LLONG_MIN);
    EXPECT_EQ(v->getDouble(1), -DBL_MAX);
    EXPECT_EQ(v->getShort(1), SHRT_MIN);
    EXPECT_EQ(v->getBool(1), CHAR_MIN);
    double d[3];
    ASSERT_TRUE(v->getDouble(0, 3, d));
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], -DBL_MAX);
    EXPECT_TRUE(v->get(1)->isNull());
    EXPECT_EQ(v->getString(), "[1,,3]");
}

TEST(FixedVector, SingleReadsEqualOneElementBlockReads) {
    // Element reads of every stored layout, nulls and decimals included, against the block read of
    // that element; reads outside the vector still refuse.
    struct Case {
        DATA_TYPE type;
        int scale;
    } cases[] = {{DT_DOUBLE, 0}, {DT_LONG, 0}, {DT_TIMESTAMP, 0}, {DT_INT, 0},       {DT_DATE, 0},
                 {DT_FLOAT, 0},  {DT_SHORT, 0}, {DT_DECIMAL32, 2}, {DT_DECIMAL64, 3}};
    for (const Case& c : cases) {
        // Rows hold 12.5, a null, -3 and 70000.25, each stored as the type stores it; the decimal
        // cases carry scales 2 and 3.
        VectorSP v = Util::createVector(c.type, 4, 4, true, c.scale);
        const bool floating = c.type == DT_DOUBLE || c.type == DT_FLOAT;
        v->setDouble(0, 12.5);
        v->setNull(1);
        v->setDouble(2, -3.0);
        v->setDouble(3, 70000.25);
        for (INDEX i = 0; i < 4; ++i) {
            double d = 0;
            long long l = 0;
            int n = 0;
            // One-element block reads at row i serve as the reference that the single reads must
            // match, the null row included.
            ASSERT_TRUE(v->getDouble(i, 1, &d));
            ASSERT_TRUE(v->getLong(i, 1, &l));
            ASSERT_TRUE(v->getInt(i, 1, &n));
            EXPECT_EQ(v->getDouble(i), d) << c.type << " row " << i;
            if (floating) continue;  // an element's integer read of these rounds, a block read truncates
            EXPECT_EQ(v->getLong(i), l) << c.type << " row " << i;
            EXPECT_EQ(v->getInt(i), n) << c.type << " row " << i;
        }
        // -1 and 4 lie just outside the four rows: block reads return false, and single reads
        // throw.
        for (INDEX outside : {INDEX(-1), INDEX(4)}) {
            double d = 0;
            EXPECT_FALSE(v->getDouble(outside, 1, &d));
            EXPECT_ANY_THROW(v->getDouble(outside)) << c.type;
            if (floating) continue;  // an element's integer read of these answers null
            EXPECT_ANY_THROW(v->getLong(outside)) << c.type;
            EXPECT_ANY_THROW(v->getInt(outside)) << c.type;
        }
    }
}

// setNull raises the vector's flag, and hasNull(start, len) scans only that range. With the null
// at 4, the range 3+10 runs past the end yet still finds it, and a zero length finds nothing.
TEST(FixedVector, NullFlagAndRangeScans) {
    VectorSP v = intVector({1, 2, 3, 4, 5, 6});
    EXPECT_FALSE(v->getNullFlag());
    EXPECT_FALSE(v->hasNull());
    v->setNull(4);
    EXPECT_TRUE(v->getNullFlag());
    struct Case {
        INDEX start;
        int len;
        bool expected;
    } cases[] = {{0, 4, false}, {0, 5, true}, {4, 1, true}, {5, 1, false}, {3, 10, true}, {0, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(v->hasNull(c.start, c.len), c.expected) << c.start << "+" << c.len;
    char flags[6];
    // isNull writes 1 for each null row; isValid writes the opposite.
    ASSERT_TRUE(v->isNull(0, 6, flags));
    EXPECT_EQ(std::vector<char>(flags, flags + 6), (std::vector<char>{0, 0, 0, 0, 1, 0}));
    ASSERT_TRUE(v->isValid(0, 6, flags));
    EXPECT_EQ(flags[4], 0);
    EXPECT_EQ(flags[0], 1);
    // A clear flag is trusted: the fast path skips the scan.
    v->setNullFlag(false);
    EXPECT_FALSE(v->hasNull(0, 6));
}

// appendInt stores 0 as false, any other value such as 7 or -1 as 1, and INT_MIN as BOOL_NULL.
TEST(FixedVector, BoolVectorStoresZeroOneOrNull) {
    VectorSP v = Util::createVector(DT_BOOL, 0, 4);
    int in[] = {0, 7, INT_MIN, -1};
    ASSERT_TRUE(v->appendInt(in, 4));
    char out[4];
    ASSERT_TRUE(v->getBool(0, 4, out));
    EXPECT_EQ(std::vector<char>(out, out + 4), (std::vector<char>{0, 1, BOOL_NULL, 1}));
    EXPECT_EQ(v->getString(), "[false,true,,true]");
    // Own storage is handed out for the boolean layout.
    EXPECT_EQ(v->getBoolConst(0, 4, out), static_cast<const char*>(v->getDataArray()));
}

// Appends convert into doubles: the int null stays null, a fresh long scalar adds 0, and the Void
// adds a null. A string vector is refused and leaves the size at 5.
TEST(FixedVector, AppendConvertsAndRefuses) {
    VectorSP v = Util::createVector(DT_DOUBLE, 0, 0);
    ASSERT_TRUE(v->append(intVector({1, INT_MIN, 3})));
    ASSERT_TRUE(v->append(Util::createConstant(DT_LONG)));
    ASSERT_TRUE(v->append(new Void(true)));
    EXPECT_EQ(v->size(), 5);
    EXPECT_EQ(v->getString(), "[1,,3,0,]");
    VectorSP strings = Util::createVector(DT_STRING, 1);
    EXPECT_FALSE(v->append(strings));
    EXPECT_EQ(v->size(), 5);
    // A part of a vector, and a scalar repeated.
    VectorSP w = intVector({10, 20, 30, 40});
    // append(src, start, len) takes elements 1 and 2 (20, 30) from a copy of w itself. A scalar
    // with start 0 and length 3 repeats 7 three times.
    ASSERT_TRUE(w->append(w->getValue(), 1, 2));
    ConstantSP seven = Util::createConstant(DT_INT);
    seven->setInt(7);
    ASSERT_TRUE(w->append(seven, 0, 3));
    EXPECT_EQ(w->getString(), "[10,20,30,40,20,30,7,7,7]");
    // Asking for two elements from a one-element source is refused.
    EXPECT_FALSE(w->append(intVector({1}), 0, 2));
}

// Each source type's null (CHAR_NULL, SHRT_MIN, -FLT_MAX, -DBL_MAX) becomes a long null. Fractions
// are truncated toward zero, so 3.9 gives 3 and -4.2 gives -4.
TEST(FixedVector, TypedBulkAppendsCarryNulls) {
    VectorSP v = Util::createVector(DT_LONG, 0, 0);
    char c[] = {1, CHAR_NULL};
    short s[] = {2, SHRT_MIN};
    float f[] = {3.9f, -FLT_MAX};
    double d[] = {-4.2, -DBL_MAX};
    ASSERT_TRUE(v->appendChar(c, 2));
    ASSERT_TRUE(v->appendShort(s, 2));
    ASSERT_TRUE(v->appendFloat(f, 2));
    ASSERT_TRUE(v->appendDouble(d, 2));
    EXPECT_EQ(v->getString(), "[1,,2,,3,,-4,]");
    EXPECT_TRUE(v->getNullFlag());
}

TEST(FixedVector, FillAndResize) {
    VectorSP v = intVector({1, 2, 3});
    ConstantSP nine = Util::createConstant(DT_INT);
    nine->setInt(9);
    ASSERT_TRUE(v->fill(1, 4, nine));  // runs past the end: grows
    EXPECT_EQ(v->getString(), "[1,9,9,9,9]");
    // fill(start, len, src, srcStart) copies 6 and 7, starting at index 1 of the source, into rows
    // 0 and 1.
    ASSERT_TRUE(v->fill(0, 2, intVector({5, 6, 7}), 1));
    EXPECT_EQ(v->getString(), "[6,7,9,9,9]");
    ASSERT_TRUE(v->fill(7, 1, nine));  // a gap becomes nulls
    EXPECT_EQ(v->getString(), "[6,7,9,9,9,,,9]");
    // Growing fills the new tail with nulls; shrinking keeps the prefix.
    ASSERT_TRUE(v->resize(9));
    EXPECT_TRUE(v->isNull(8));
    ASSERT_TRUE(v->resize(2));
    EXPECT_EQ(v->getString(), "[6,7]");
    ASSERT_TRUE(v->remove(1));
    EXPECT_EQ(v->size(), 1);
    v->clear();
    EXPECT_EQ(v->size(), 0);
    EXPECT_EQ(v->getString(), "[]");
}

// Three full BUF_SIZE blocks plus a 5-element tail, so the last read is partial; the values are
// written straight into storage as i*3.
TEST(FixedVector, BlockReadsAtBlockBoundaries) {
    const int block = Util::BUF_SIZE;
    const int n = block * 3 + 5;
    VectorSP v = Util::createVector(DT_LONG, n);
    long long* raw = static_cast<long long*>(v->getDataArray());
    for (int i = 0; i < n; ++i) raw[i] = i * 3LL;
    long long lbuf[Util::BUF_SIZE];
    double dbuf[Util::BUF_SIZE];
    for (int start = 0; start < n; start += block) {
        int count = std::min(block, n - start);
        // A long read of a long vector returns a pointer into the vector's own storage. A double
        // read must convert, so it fills and returns the caller's buffer.
        const long long* p = v->getLongConst(start, count, lbuf);
        EXPECT_EQ(p, raw + start) << "own storage at " << start;
        const double* q = v->getDoubleConst(start, count, dbuf);
        EXPECT_EQ(q, dbuf);
        EXPECT_EQ(q[0], start * 3.0);
        EXPECT_EQ(q[count - 1], (start + count - 1) * 3.0);
    }
    // A read past the end is refused and leaves the buffer alone.
    EXPECT_FALSE(v->getLong(n - 2, 3, lbuf));
    // The Const form throws where the plain block read returns false.
    EXPECT_THROW(v->getLongConst(n - 2, 3, lbuf), RuntimeException);
}

// Dates are stored as ints, so int reads, raw 4-byte reads and the writable int buffer all hand
// out the vector's storage. Long reads convert into the caller's buffer, giving lbuf[1] == 2.
TEST(FixedVector, ConstReadsHandOutOwnStorageOnlyWhenTheLayoutMatches) {
    VectorSP dates = intVector({1, 2}, DT_DATE);
    int ibuf[2];
    long long lbuf[2];
    EXPECT_EQ(dates->getIntConst(0, 2, ibuf), static_cast<const int*>(dates->getDataArray()));
    EXPECT_EQ(dates->getLongConst(0, 2, lbuf), lbuf);
    EXPECT_EQ(lbuf[1], 2);
    unsigned char bytes[8];
    EXPECT_EQ(dates->getBinaryConst(0, 2, 4, bytes), static_cast<const unsigned char*>(dates->getDataArray()));
    EXPECT_EQ(dates->getIntBuffer(0, 2, ibuf), static_cast<int*>(dates->getDataArray()));
    EXPECT_EQ(dates->getLongBuffer(0, 2, lbuf), lbuf);
}

TEST(FixedVector, AdoptingFactoryTakesTheBufferWithoutCopy) {
    const int n = 1000;
    // malloc is used, and the buffer is never freed here, because the vector takes it over.
    double* buf = static_cast<double*>(std::malloc(sizeof(double) * n));
    for (int i = 0; i < n; ++i) buf[i] = i * 0.5;
    // -DBL_MAX is the double null, so row 7 reads as null and sets the flag.
    buf[7] = -DBL_MAX;
    VectorSP v = Util::createVector(DT_DOUBLE, n, n, true, 0, buf, nullptr, 0, true);
    ASSERT_FALSE(v.isNull());
    EXPECT_EQ(v->getDataArray(), buf);
    EXPECT_EQ(v->size(), n);
    EXPECT_TRUE(v->getNullFlag());
    EXPECT_TRUE(v->isNull(7));
    // Row 999 holds 999*0.5 = 499.5, read in place from the adopted buffer.
    EXPECT_EQ(v->getDouble(999), 499.5);
    // It can still grow: the adopted buffer moves with realloc.
    double more = 1.25;
    ASSERT_TRUE(v->appendDouble(&more, 1));
    EXPECT_EQ(v->getDouble(n), 1.25);
}

TEST(FixedVector, AdoptedNullsAreSeenWhateverTheCallerSays) {
    int* buf = static_cast<int*>(std::malloc(sizeof(int) * 3));
    buf[0] = 1;
    buf[1] = INT_MIN;
    buf[2] = 3;
    // The final false does not stop the null at row 1 from setting the flag. At 506, true with no
    // null present still leaves the flag clear: the flag follows the contents.
    VectorSP v = Util::createVector(DT_INT, 3, 3, true, 0, buf, nullptr, 0, false);
    EXPECT_TRUE(v->getNullFlag());
    double d[3];
    ASSERT_TRUE(v->getDouble(0, 3, d));
    EXPECT_EQ(d[1], DOUBLE_NULL);
    int* clean = static_cast<int*>(std::malloc(sizeof(int) * 2));
    clean[0] = clean[1] = 5;
    EXPECT_FALSE(Util::createVector(DT_INT, 2, 2, true, 0, clean, nullptr, 0, true)->getNullFlag());
}

TEST(FixedVector, AdoptingFactoryJoinsSegments) {
    // Capacity 10 in segments of 4 elements: 3 segments, the last partly used.
    void** segments = static_cast<void**>(std::malloc(sizeof(void*) * 3));
    for (int s = 0; s < 3; ++s) {
        int* seg = static_cast<int*>(std::malloc(sizeof(int) * 4));
        for (int i = 0; i < 4; ++i) seg[i] = s * 4 + i;
        segments[s] = seg;
    }
    // No flat buffer, only the segment table; reading 0..9 in order shows the segments joined,
    // while the last two slots of the third segment stay unused.
    VectorSP v = Util::createVector(DT_INT, 10, 10, true, 0, nullptr, segments, 2, false);
    ASSERT_FALSE(v.isNull());
    EXPECT_EQ(v->getString(), "[0,1,2,3,4,5,6,7,8,9]");
}

TEST(FixedVector, SixteenByteTypes) {
    VectorSP v = Util::createVector(DT_UUID, 2);
    unsigned char bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i + 1);
    // Sixteen bytes go to row 1; the untouched row 0 reads as null.
    v->setBinary(1, 16, bytes);
    EXPECT_TRUE(v->isNull(0));
    EXPECT_FALSE(v->isNull(1));
    EXPECT_EQ(std::memcmp(v->getBinary(1), bytes, 16), 0);
    EXPECT_EQ(v->getString(1), v->get(1)->getString());
    // A UUID refuses int reads: the single read throws, and the block read returns false.
    EXPECT_THROW(v->getInt(1), RuntimeException);
    int ibuf[2];
    EXPECT_FALSE(v->getInt(0, 2, ibuf));
    VectorSP points = Util::createVector(DT_POINT, 0, 1);
    ASSERT_TRUE(points->resize(1));
    EXPECT_TRUE(points->isNull(0));
    EXPECT_EQ(points->getString(), "[]");
}

TEST(FixedVector, IndexVectorAndGather) {
    // createIndexVector(start, len) yields the ints 5..8; gathering by it picks those rows.
    VectorSP idx = Util::createIndexVector(5, 4);
    EXPECT_EQ(idx->getType(), DT_INT);
    EXPECT_EQ(idx->getString(), "[5,6,7,8]");
    VectorSP v = intVector({10, 11, 12, 13, 14, 15, 16, 17, 18});
    ConstantSP picked = v->get(ConstantSP(idx));
    EXPECT_EQ(picked->getString(), "[15,16,17,18]");
    // Indexes -1 and 9 fall outside the nine rows and give nulls, which also set the result's null
    // flag.
    ConstantSP outside = v->get(ConstantSP(intVector({0, -1, 9, 2})));
    EXPECT_EQ(outside->getString(), "[10,,,12]");
    EXPECT_TRUE(static_cast<Vector*>(outside.get())->getNullFlag());
}

// Equal values hash equally within one vector and across int and long. 0.0 and -0.0 also hash the
// same.
TEST(FixedVector, HashEqualValuesEqually) {
    VectorSP ints = intVector({1, 2, 1});
    VectorSP longs = Util::createVector(DT_LONG, 0, 3);
    long long l[] = {1, 2, 3};
    longs->appendLong(l, 3);
    uint64_t hi[3], hl[3];
    ASSERT_TRUE(ints->hash(0, 3, hi));
    ASSERT_TRUE(longs->hash(0, 3, hl));
    EXPECT_EQ(hi[0], hi[2]);
    EXPECT_NE(hi[0], hi[1]);
    EXPECT_EQ(hi[0], hl[0]);
    VectorSP d = Util::createVector(DT_DOUBLE, 2);
    d->setDouble(0, 0.0);
    d->setDouble(1, -0.0);
    uint64_t hd[2];
    d->hash(0, 2, hd);
    EXPECT_EQ(hd[0], hd[1]);
}

// compare returns -1, 0 or 1 and puts the null before any value. Comparing with the double scalar
// 6.5 works across types: 5 is below it, 7 above.
TEST(FixedVector, CompareOrdersNullsFirst) {
    VectorSP v = intVector({5, INT_MIN, 7});
    EXPECT_EQ(v->compare(0, 2), -1);
    EXPECT_EQ(v->compare(1, 0), -1);
    EXPECT_EQ(v->compare(2, 0), 1);
    EXPECT_EQ(v->compare(0, 0), 0);
    ConstantSP six = Util::createConstant(DT_DOUBLE);
    six->setDouble(6.5);
    EXPECT_EQ(v->compare(0, six), -1);
    EXPECT_EQ(v->compare(2, six), 1);
}

TEST(FixedVector, CopiesAreIndependent) {
    VectorSP v = intVector({1, 2, 3});
    // getValue gives a copy, so the later setInt leaves it at 1.
    ConstantSP copy = v->getValue();
    v->setInt(0, 100);
    EXPECT_EQ(copy->getInt(0), 1);
    // The request runs past the three elements and keeps only the two that remain.
    ConstantSP sub = v->getSubVector(1, 5);  // clamped to the end
    EXPECT_EQ(sub->getString(), "[2,3]");
}

TEST(FixedVector, ElementHashesMatchTheScalarsHashes) {
    struct Case {
        DATA_TYPE type;
        int scale;
    } cases[] = {{DT_INT, 0}, {DT_LONG, 0}, {DT_SHORT, 0}, {DT_FLOAT, 0}, {DT_DOUBLE, 0},
                 {DT_DATE, 0}, {DT_DECIMAL64, 3}, {DT_DECIMAL32, 2}, {DT_DECIMAL128, 10}, {DT_UUID, 0}};
    for (const Case& c : cases) {
        // Row 0 stays unset; row 1 gets 42, or for UUID a value whose first three bytes are set
        // and the rest zero. Each element's hash must equal the hash of the scalar get returns,
        // decimal scales included.
        VectorSP v = Util::createVector(c.type, 2, 2, true, c.scale);
        if (c.type == DT_UUID) {
            unsigned char b[16] = {9, 8, 7};
            v->setBinary(1, 16, b);
        } else {
            v->setDouble(1, 42);
        }
        uint64_t h[2];
        ASSERT_TRUE(v->hash(0, 2, h));
        EXPECT_EQ(h[1], v->get(1)->hash()) << c.type;
    }
}

}  // namespace fixed_vector_test
