/*
 * Round-trip and refusal tests for vector-like values. These cover typed vectors built from raw
 * buffers with every seventh element null; string, blob and symbol vectors; decimals; array
 * vectors; any vectors and tuples; pairs; and matrices with and without labels. Each value is
 * marshalled, read back with Util::unmarshall and, in several tests, also through
 * ConstantUnmarshalFactory over a source that never says how much input remains. It is then
 * compared by form, type, extra parameter, shape, text and re-marshalled bytes. Sizes around 8192
 * and up to 20000 elements are used, and the packed size of fixed-width vectors is checked against
 * widthOf. Hand-built corrupt bodies, truncations and over-deep nesting must fail on both read
 * paths.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AnyVector.h"
#include "Marshal.h"
#include "Matrix.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace marshal_vector_test {

using namespace qrn;

namespace {

// The buffer's text is the value's raw marshalled bytes, used for size checks and comparison.
std::string bytesOf(const ConstantSP& v) { return Util::marshall(v)->getString(); }

// unmarshall throws on short or trailing input, so a result means the whole string was used.
ConstantSP fromBytes(const std::string& b) { return Util::unmarshall(b.data(), (int)b.size()); }

void expectSameValue(const ConstantSP& a, const ConstantSP& b, const std::string& label) {
    ASSERT_FALSE(b.isNull()) << label;
    EXPECT_EQ(a->getForm(), b->getForm()) << label;
    EXPECT_EQ(a->getType(), b->getType()) << label;
    EXPECT_EQ(a->getExtraParam(), b->getExtraParam()) << label;
    EXPECT_EQ(a->size(), b->size()) << label;
    // Rows and columns are compared too, so a matrix must keep its shape, not just its cell count.
    EXPECT_EQ(a->rows(), b->rows()) << label;
    EXPECT_EQ(a->columns(), b->columns()) << label;
    EXPECT_EQ(a->getString(), b->getString()) << label;
    EXPECT_EQ(bytesOf(a), bytesOf(b)) << label;
}

// A source that never tells how many bytes remain.
class StringSource : public DataInputStream {
public:
    // Each read serves the whole request while enough bytes remain; only the total left is never
    // reported.
    explicit StringSource(std::string data) : DataInputStream(USER_STREAM, 2048), data_(std::move(data)) {}
    IO_ERR read(char* buf, int n, int& got) override {
        // At the end got becomes 0 with OK, and the truncation tests expect the load to fail with
        // a non-OK status then.
        got = std::min<int>(n, (int)(data_.size() - at_));
        memcpy(buf, data_.data() + at_, got);
        at_ += got;
        return OK;
    }

private:
    std::string data_;
    size_t at_ = 0;
};

// A fresh source per call. status keeps the code of whichever step stopped the load, the flag read
// or start.
ConstantSP loadFromSource(const std::string& bytes, IO_ERR& status) {
    DataInputStreamSP in(new StringSource(bytes));
    ConstantUnmarshalFactory factory(in);
    short flag = 0;
    status = in->readShort(flag);
    if (status != OK) return ConstantSP();
    // The flag's high byte picks the unmarshaller by form, and start gets the whole flag.
    ConstantUnmarshal* u = factory.getConstantUnmarshal(flag >> 8);
    if (!u->start(flag, true, status)) return ConstantSP();
    return u->getConstant();
}

// Element width in bytes, used both to fill raw buffers and to predict marshalled sizes. Every
// type not listed, DT_DURATION and DT_DECIMAL32 included, is taken as 4 bytes.
int widthOf(int type) {
    switch (type) {
        case DT_BOOL: case DT_CHAR: return 1;
        case DT_SHORT: return 2;
        case DT_LONG: case DT_TIMESTAMP: case DT_NANOTIME: case DT_NANOTIMESTAMP: case DT_DOUBLE:
        case DT_DECIMAL64: return 8;
        case DT_UUID: case DT_IPADDR: case DT_INT128: case DT_COMPLEX: case DT_POINT: case DT_DECIMAL128:
            return 16;
        default: return 4;
    }
}

// n elements of a fixed-width type, every 7th one null.
VectorSP fixedVector(int type, int n, int scale = 0) {
    int w = widthOf(type);
    // Allocating at least one element keeps the requested size above zero when n is 0.
    char* data = static_cast<char*>(malloc((size_t)std::max(n, 1) * w));
    for (int i = 0; i < n; i++) {
        char* p = data + (size_t)i * w;
        // Index 0 is always null, so any non-empty vector has a null, which one test checks as
        // hasNull() == n > 0.
        bool null = i % 7 == 0;
        // Values spread over about -500000 to 502002. For example, i = 1 gives 2654435761 %
        // 1000003 = 427799, so x = -72201.
        long long x = (long long)i * 2654435761LL % 1000003 - 500000;
        if (type == DT_BOOL) *p = null ? BOOL_NULL : (char)(i % 2);
        else if (type == DT_FLOAT) { float f = null ? FLOAT_NULL : (float)x / 4; memcpy(p, &f, 4); }
        else if (type == DT_DOUBLE) { double d = null ? DOUBLE_NULL : (double)x / 8; memcpy(p, &d, 8); }
        else if (type == DT_POINT || type == DT_COMPLEX) {
            // Points and complex values use x and i as their two doubles, both null together.
            double xy[2] = {null ? DOUBLE_NULL : (double)x, null ? DOUBLE_NULL : (double)i};
            memcpy(p, xy, 16);
        } else if (w == 16) {
            // Non-null 16-byte values put x in the high 64 bits and i in the low ones;
            // DT_DECIMAL128 nulls use INT128_NULL.
            int128 v = null ? (type == DT_DECIMAL128 ? INT128_NULL : 0) : ((int128)x << 64) + i;
            memcpy(p, &v, 16);
        } else if (w == 8) { long long v = null ? LONG_NULL : x * 1000003; memcpy(p, &v, 8); }
        else if (w == 4) { int v = null ? INT_NULL : (int)x; memcpy(p, &v, 4); }
        else if (w == 2) { short v = null ? SHORT_NULL : (short)x; memcpy(p, &v, 2); }
        else *p = null ? CHAR_NULL : (char)(x % 100);
    }
    VectorSP v = Util::createVector((DATA_TYPE)type, n, n, true, scale, data, nullptr, 0, true);
    EXPECT_FALSE(v.isNull()) << type;
    return v;
}

VectorSP stringVector(int type, int n) {
    std::vector<std::string> items;
    for (int i = 0; i < n; i++) {
        // Every seventh item, index 0 included, is the empty string.
        if (i % 7 == 0) items.push_back("");
        else if (type == DT_SYMBOL) items.push_back("sym" + std::to_string(i % 100));
        else items.push_back(std::string("s\0", 2) + std::to_string(i) + std::string(i % 40, 'z'));
    }
    // Created with size 0 and capacity n, then filled by one append; when n is 0 the append is
    // skipped.
    VectorSP v = Util::createVector((DATA_TYPE)type, 0, n);
    EXPECT_FALSE(v.isNull()) << type;
    if (n > 0) EXPECT_TRUE(v->appendString(items.data(), n));
    return v;
}

// Types the tests fill through widthOf; decimals, strings and symbols are built separately because
// they need a scale or text.
const int FIXED_TYPES[] = {DT_BOOL, DT_CHAR, DT_SHORT, DT_INT, DT_LONG, DT_DATE, DT_MONTH, DT_TIME, DT_MINUTE,
                           DT_SECOND, DT_DATETIME, DT_TIMESTAMP, DT_NANOTIME, DT_NANOTIMESTAMP, DT_FLOAT,
                           DT_DOUBLE, DT_UUID, DT_DATEHOUR, DT_IPADDR, DT_INT128, DT_COMPLEX, DT_POINT,
                           DT_DURATION};

struct Case {
    std::string name;
    ConstantSP value;
};

bool isDecimal(int type) {
    // Array types sit ARRAY_TYPE_BASE above their element type, so the base is removed first and
    // decimal array types are recognized too.
    int t = type >= ARRAY_TYPE_BASE ? type - ARRAY_TYPE_BASE : type;
    return t == DT_DECIMAL32 || t == DT_DECIMAL64 || t == DT_DECIMAL128;
}

// ends holds cumulative end offsets into values, one per row: {2, 2, 5, 6} over six values gives
// rows of 2, 0, 3 and 1 elements. The index vector gets a capacity of at least 1, even when ends
// is empty.
VectorSP arrayVector(const VectorSP& values, std::vector<int> ends) {
    VectorSP index = Util::createVector(DT_INT, 0, std::max((int)ends.size(), 1));
    if (!ends.empty()) index->appendInt(ends.data(), (int)ends.size());
    VectorSP a = Util::createArrayVector(index, values);
    EXPECT_FALSE(a.isNull());
    return a;
}

// tuple sets the any vector's tuple flag, which the structure test checks after a round trip.
ConstantSP anyOf(std::vector<ConstantSP> items, bool tuple = false) { return new AnyVector(std::move(items), tuple); }

// Small values of every vector-like form, for the round trip and the cuts.
std::vector<Case> smallCases() {
    // Read back with 2 rows and 3 columns. The six cells hold null at indexes 0 and 4 and i * 10
    // elsewhere, so cell 5 is 50.
    VectorSP labelled = Util::createMatrix(DT_INT, 3, 2, 3);
    for (int i = 0; i < 6; i++) labelled->setInt(i, i % 4 == 0 ? INT_NULL : i * 10);
    // Two string row labels and three date column labels, matching the shape; the first label of
    // each is null, as the helpers build them.
    static_cast<Matrix&>(*labelled).setRowLabel(stringVector(DT_STRING, 2));
    static_cast<Matrix&>(*labelled).setColumnLabel(fixedVector(DT_DATE, 3));
    // Column labels only, so a matrix whose row labels are absent is covered.
    VectorSP colOnly = Util::createMatrix(DT_DOUBLE, 2, 2, 2);
    static_cast<Matrix&>(*colOnly).setColumnLabel(stringVector(DT_SYMBOL, 2));
    return {
        {"int vector", fixedVector(DT_INT, 5)},
        {"empty int vector", fixedVector(DT_INT, 0)},
        {"string vector", stringVector(DT_STRING, 4)},
        {"blob vector", stringVector(DT_BLOB, 3)},
        {"symbol vector", stringVector(DT_SYMBOL, 9)},
        {"empty symbol vector", stringVector(DT_SYMBOL, 0)},
        {"decimal32 vector", fixedVector(DT_DECIMAL32, 4, 3)},
        {"decimal128 vector", fixedVector(DT_DECIMAL128, 3, 30)},
        {"any vector", anyOf({new Int(1), new String("a"), new Void(), fixedVector(DT_DOUBLE, 2),
                              anyOf({new Long(5), stringVector(DT_SYMBOL, 2)})})},
        {"tuple", anyOf({new Int(1), new Double(2)}, true)},
        {"empty any vector", anyOf({})},
        {"int array vector", arrayVector(fixedVector(DT_INT, 6), {2, 2, 5, 6})},
        {"string array vector", arrayVector(stringVector(DT_STRING, 3), {0, 3})},
        {"decimal64 array vector", arrayVector(fixedVector(DT_DECIMAL64, 2, 4), {1, 2})},
        {"empty array vector", arrayVector(fixedVector(DT_DOUBLE, 0), {})},
        {"int pair", Util::createPair(new Int(3), new Int(9))},
        {"pair with null end", Util::createPair(new Int(3), Util::createNullConstant(DT_INT))},
        {"string pair", Util::createPair(new String("a"), new String("bc"))},
        {"labelled matrix", labelled},
        {"matrix with column labels", colOnly},
        {"plain matrix", Util::createMatrix(DT_LONG, 2, 3, 2)},
        {"string matrix", new Matrix(stringVector(DT_STRING, 4), 2, 2)},
        {"symbol matrix", new Matrix(stringVector(DT_SYMBOL, 3), 1, 3)},
        {"empty matrix", Util::createMatrix(DT_INT, 0, 0, 0)},
    };
}

}  // namespace

TEST(MarshalVector, EveryFixedTypeRoundTripsAcrossBlocks) {
    // Sizes of 0, 1, just under and just over 8192, and 20000 elements, for each fixed-width type.
    for (int type : FIXED_TYPES) {
        for (int n : {0, 1, 8191, 8193, 20000}) {
            VectorSP v = fixedVector(type, n);
            std::string label = Util::getDataTypeString(type) + " x" + std::to_string(n);
            std::string b = bytesOf(v);
            short flag;
            memcpy(&flag, b.data(), 2);
            EXPECT_EQ(flag >> 8, DF_VECTOR) << label;
            EXPECT_EQ(flag & 0xFF, type) << label;
            // header, size, packed elements
            EXPECT_EQ(b.size(), 3u + 4u + (size_t)n * widthOf(type)) << label;
            ConstantSP back = fromBytes(b);
            expectSameValue(v, back, label);
            EXPECT_EQ(back->hasNull(), n > 0) << label;
            IO_ERR status;
            // The source path must produce the same value without knowing the input length.
            expectSameValue(v, loadFromSource(b, status), label + " from a source");
        }
    }
}

TEST(MarshalVector, TextDecimalAndSymbolVectorsRoundTripAcrossBlocks) {
    // Decimals use scales 9, 0 and 38, alongside strings, blobs and symbols at each size.
    for (int n : {0, 1, 8193, 20000}) {
        std::vector<Case> cases = {
            {"STRING", stringVector(DT_STRING, n)},
            {"BLOB", stringVector(DT_BLOB, n)},
            {"SYMBOL", stringVector(DT_SYMBOL, n)},
            {"DECIMAL32", fixedVector(DT_DECIMAL32, n, 9)},
            {"DECIMAL64", fixedVector(DT_DECIMAL64, n, 0)},
            {"DECIMAL128", fixedVector(DT_DECIMAL128, n, 38)},
        };
        for (const Case& c : cases) {
            std::string label = c.name + " x" + std::to_string(n);
            std::string b = bytesOf(c.value);
            expectSameValue(c.value, fromBytes(b), label);
            IO_ERR status;
            expectSameValue(c.value, loadFromSource(b, status), label + " from a source");
        }
    }
    // Zero bytes inside strings and blobs survive.
    ConstantSP back = fromBytes(bytesOf(stringVector(DT_BLOB, 3)));
    // Index 1 was built as "s\0" + "1z", so both the zero byte and the text after it must survive.
    EXPECT_EQ(back->getString(1), std::string("s\0", 2) + "1z");
}

// Every type with a vector or array-vector layout: an exact round trip or a
// clean refusal.
TEST(MarshalVector, EveryVectorTypeRoundTripsOrIsRefused) {
    // done counts successful round trips. Any code below 128 for which createNullVector returns a
    // vector must marshal, a RuntimeException is recorded as a failure, and more than 60 types
    // must succeed.
    int done = 0;
    for (int type = 0; type < 128; type++) {
        // Decimal codes, plain or array, get scale 2; all others get 0.
        VectorSP v = Util::createNullVector((DATA_TYPE)type, 3, isDecimal(type) ? 2 : 0);
        if (v.isNull()) continue;
        std::string b;
        try {
            b = bytesOf(v);
        } catch (const RuntimeException& e) {
            ADD_FAILURE() << "refused " << Util::getDataTypeString(type) << ": " << e.what();
            continue;
        }
        expectSameValue(v, fromBytes(b), Util::getDataTypeString(type));
        done++;
    }
    EXPECT_GT(done, 60);
}

TEST(MarshalVector, SymbolVectorsCarryOnlyTheSymbolsTheyUse) {
    VectorSP v = stringVector(DT_SYMBOL, 20000);  // 100 distinct texts and the empty one
    std::string b = bytesOf(v);
    // The bound allows the header, the count, one more 4-byte field, 101 texts of up to 10 bytes
    // each and a 4-byte code per element, 81021 bytes in all. Writing every element's text would
    // go past it.
    EXPECT_LT(b.size(), 3u + 4u + 4u + 101u * 10u + 20000u * 4u);
    ConstantSP back = fromBytes(b);
    // 20 % 7 is 6, so index 20 holds "sym20"; 21 is a multiple of 7 and reads back empty.
    EXPECT_EQ(back->getString(20), "sym20");
    EXPECT_EQ(back->getString(21), "");
}

TEST(MarshalVector, SmallValuesOfEveryFormRoundTrip) {
    for (const Case& c : smallCases()) {
        ASSERT_FALSE(c.value.isNull()) << c.name;
        expectSameValue(c.value, fromBytes(bytesOf(c.value)), c.name);
    }
}

TEST(MarshalVector, StructureSurvives) {
    // The outer any vector holds an Int and a one-element tuple of two doubles; the tuple flag and
    // the element types must survive the nesting.
    ConstantSP any = fromBytes(bytesOf(anyOf({new Int(1), anyOf({fixedVector(DT_DOUBLE, 2)}, true)})));
    ASSERT_EQ(any->getType(), DT_ANY);
    ConstantSP inner = any->get(1);
    EXPECT_EQ(inner->getType(), DT_ANY);
    EXPECT_TRUE(static_cast<Vector&>(*inner).isTuple());
    EXPECT_EQ(inner->get(0)->getType(), DT_DOUBLE);
    EXPECT_EQ(inner->get(0)->size(), 2);

    ConstantSP pair = fromBytes(bytesOf(Util::createPair(new Int(3), new Int(9))));
    EXPECT_EQ(pair->getForm(), DF_PAIR);
    EXPECT_EQ(pair->getInt(1), 9);

    // Only the labelled matrix is checked: its shape, label types and cell 5.
    for (const Case& c : smallCases()) {
        if (c.name != "labelled matrix") continue;
        ConstantSP m = fromBytes(bytesOf(c.value));
        EXPECT_EQ(m->getForm(), DF_MATRIX);
        EXPECT_EQ(m->rows(), 2);
        EXPECT_EQ(m->columns(), 3);
        EXPECT_EQ(m->getRowLabel()->getType(), DT_STRING);
        EXPECT_EQ(m->getColumnLabel()->getType(), DT_DATE);
        EXPECT_EQ(m->getInt(5), 50);
    }

    // The ends {2, 2, 5, 6} give four rows, the second empty and the third with three values.
    ConstantSP a = fromBytes(bytesOf(arrayVector(fixedVector(DT_INT, 6), {2, 2, 5, 6})));
    EXPECT_EQ(a->getType(), ARRAY_TYPE_BASE + DT_INT);
    EXPECT_EQ(a->size(), 4);
    EXPECT_EQ(a->get(1)->size(), 0);
    EXPECT_EQ(a->get(2)->size(), 3);
}

TEST(MarshalVector, DeeplyNestedAnyVectors) {
    ConstantSP v = new Int(7);
    // Each level wraps the previous value together with a string, giving 100 nested any vectors
    // that must still round-trip.
    for (int i = 0; i < 100; i++) v = anyOf({v, new String(std::to_string(i))});
    expectSameValue(v, fromBytes(bytesOf(v)), "100 levels");
    // 100 more single-element wraps make 200 levels, which marshall must refuse, so the nesting
    // limit lies between these two depths.
    for (int i = 0; i < 100; i++) v = anyOf({v});
    EXPECT_THROW(bytesOf(v), RuntimeException);  // deeper than the format allows
}

TEST(MarshalVector, TruncatedInputFailsAtEveryPrefix) {
    // Unlike the scalar test, any non-OK status from the source is accepted here.
    for (const Case& c : smallCases()) {
        std::string b = bytesOf(c.value);
        for (size_t cut = 0; cut < b.size(); cut++) {
            EXPECT_THROW(Util::unmarshall(b.data(), (int)cut), RuntimeException) << c.name << " cut " << cut;
            IO_ERR status = OK;
            EXPECT_TRUE(loadFromSource(b.substr(0, cut), status).isNull()) << c.name << " cut " << cut;
            EXPECT_NE(status, OK) << c.name << " cut " << cut;
        }
    }
}

TEST(MarshalVector, CorruptBodiesAreRefused) {
    // This helper appends the version byte itself, so each case starts with a complete header.
    auto flagged = [](int form, int type) {
        short flag = (short)((form << 8) | type);
        return std::string(reinterpret_cast<char*>(&flag), 2) + std::string(1, (char)MARSHAL_VERSION);
    };
    // Writes an int in native byte order, matching how the reader takes counts and values on this
    // machine.
    auto i32 = [](int v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    // A complete two-element INT vector holding 1 and 2, used as array values, matrix cells and
    // labels.
    std::string intVec2 = flagged(DF_VECTOR, DT_INT) + i32(2) + i32(1) + i32(2);
    struct Bad { std::string name, bytes; };
    // Array-vector bodies are a row count, the end offsets and then a whole values vector with its
    // own header. Matrix bodies are two 4-byte dimensions, a label mask byte and then the vectors
    // that follow it. In an any vector, the byte after the count is the tuple mark.
    std::vector<Bad> cases = {
        {"negative size", flagged(DF_VECTOR, DT_INT) + i32(-1)},
        {"size beyond input", flagged(DF_VECTOR, DT_DOUBLE) + i32(1 << 30) + "12345678"},
        {"string count beyond input", flagged(DF_VECTOR, DT_STRING) + i32(INT_MAX)},
        {"symbol code outside base", flagged(DF_VECTOR, DT_SYMBOL) + i32(1) + i32(1) + i32(1) + "a" + i32(1)},
        {"negative symbol code", flagged(DF_VECTOR, DT_SYMBOL) + i32(1) + i32(1) + i32(1) + "a" + i32(-1)},
        {"symbol codes without base", flagged(DF_VECTOR, DT_SYMBOL) + i32(1) + i32(0) + i32(0)},
        {"pair of three", flagged(DF_PAIR, DT_INT) + i32(3) + i32(1) + i32(2) + i32(3)},
        {"bool vector with 2", flagged(DF_VECTOR, DT_BOOL) + i32(1) + "\2"},
        {"tuple mark 2", flagged(DF_VECTOR, DT_ANY) + i32(0) + "\2"},
        {"decreasing offsets", flagged(DF_VECTOR, 64 + DT_INT) + i32(2) + i32(2) + i32(1) + intVec2},
        {"offsets past values", flagged(DF_VECTOR, 64 + DT_INT) + i32(1) + i32(3) + intVec2},
        {"array values of other type", flagged(DF_VECTOR, 64 + DT_LONG) + i32(1) + i32(2) + intVec2},
        {"array of handles", flagged(DF_VECTOR, 64 + DT_HANDLE) + i32(0)},
        {"array values as scalar", flagged(DF_VECTOR, 64 + DT_INT) + i32(1) + i32(1) + flagged(0, DT_INT) + i32(1)},
        {"matrix cells short", flagged(DF_MATRIX, DT_INT) + i32(2) + i32(2) + std::string(1, '\0') + intVec2},
        {"matrix cells of other type", flagged(DF_MATRIX, DT_LONG) + i32(1) + i32(2) + std::string(1, '\0') + intVec2},
        {"matrix label mask 4", flagged(DF_MATRIX, DT_INT) + i32(1) + i32(2) + "\4" + intVec2},
        {"matrix too large", flagged(DF_MATRIX, DT_INT) + i32(1 << 20) + i32(1 << 20)},
        {"matrix row labels too short",
         flagged(DF_MATRIX, DT_INT) + i32(1) + i32(2) + "\1" + intVec2 + intVec2},
        {"any element cut", flagged(DF_VECTOR, DT_ANY) + i32(2) + std::string(1, '\0') + flagged(0, DT_INT) + i32(1)},
        {"nesting bomb", [&] {
             std::string s;
             // Each level is a one-element any vector with tuple mark 0, so 200 levels wrap a
             // single int scalar; reading must refuse this depth.
             for (int i = 0; i < 200; i++) s += flagged(DF_VECTOR, DT_ANY) + i32(1) + std::string(1, '\0');
             return s + flagged(0, DT_INT) + i32(1);
         }()},
    };
    for (const Bad& c : cases) {
        // Every case fails both ways: unmarshall throws, and the source load returns empty with a
        // non-OK status.
        EXPECT_THROW(Util::unmarshall(c.bytes.data(), (int)c.bytes.size()), RuntimeException) << c.name;
        IO_ERR status = OK;
        EXPECT_TRUE(loadFromSource(c.bytes, status).isNull()) << c.name;
        EXPECT_NE(status, OK) << c.name;
    }
}

}  // namespace marshal_vector_test
