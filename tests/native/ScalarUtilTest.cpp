// Scalar factories and type metadata.
#include <gtest/gtest.h>

#include "ScalarUtil.h"
#include "Constant.h"
#include <cmath>
#include "BinaryScalar.h"
#include "DecimalScalar.h"
#include "Scalar.h"
#include "TemporalScalar.h"
#include "Vector.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace scalar_util_test {

using namespace qrn;

namespace {

// Built during static initialisation: the metadata needs no runtime.
const std::string STATIC_NAME = Util::getDataTypeString(DT_NANOTIMESTAMP);

// Each code from 0 through DT_ANY is expected to give the name at the same position in names, and
// that name must give the code back. The loop reads names[code], so the array needs exactly one
// entry for every code in that range.
TEST(ScalarUtil, TypeNamesBothWays) {
    const char* names[] = {"VOID", "BOOL", "CHAR", "SHORT", "INT", "LONG", "DATE", "MONTH", "TIME",
                           "MINUTE", "SECOND", "DATETIME", "TIMESTAMP", "NANOTIME", "NANOTIMESTAMP",
                           "FLOAT", "DOUBLE", "SYMBOL", "STRING", "UUID", "FUNCTIONDEF", "HANDLE",
                           "CODE", "DATASOURCE", "RESOURCE", "ANY"};
    for (int code = 0; code <= DT_ANY; ++code) {
        EXPECT_EQ(Util::getDataTypeString(code), names[code]);
        EXPECT_EQ(Util::getDataType(names[code]), code);
    }
    struct Case { int code; const char* name; };
    // Codes above DT_ANY are listed one by one because they are not contiguous: 29 and 33 have no
    // row here. Adding 64 to an element code names its array type with a "[]" suffix, so 64 + 4
    // reads "INT[]" and 64 + 39 reads "DECIMAL128[]".
    const Case more[] = {{27, "DICTIONARY"}, {28, "DATEHOUR"}, {30, "IPADDR"},  {31, "INT128"},
                         {32, "BLOB"},       {34, "COMPLEX"},  {35, "POINT"},   {36, "DURATION"},
                         {37, "DECIMAL32"},  {38, "DECIMAL64"}, {39, "DECIMAL128"}, {40, "OBJECT"},
                         {64 + 4, "INT[]"},  {64 + 39, "DECIMAL128[]"}};
    for (const Case& c : more) {
        EXPECT_EQ(Util::getDataTypeString(c.code), c.name);
        EXPECT_EQ(Util::getDataType(c.name), c.code);
    }
    // Name lookup ignores case, including the array suffix. Unknown names and a doubled "[][]"
    // suffix both give DT_VOID, while codes outside the table give "UNKNOWN" on either side of the
    // range.
    EXPECT_EQ(Util::getDataType("timestamp"), DT_TIMESTAMP);
    EXPECT_EQ(Util::getDataType("double[]"), 64 + DT_DOUBLE);
    EXPECT_EQ(Util::getDataType("NOPE"), DT_VOID);
    EXPECT_EQ(Util::getDataType("INT[][]"), DT_VOID);
    EXPECT_EQ(Util::getDataTypeString(200), "UNKNOWN");
    EXPECT_EQ(Util::getDataTypeString(-1), "UNKNOWN");
    // STATIC_NAME was computed before main ran, so this match shows the name table already works
    // during static initialisation.
    EXPECT_EQ(STATIC_NAME, "NANOTIMESTAMP");
}

TEST(ScalarUtil, FormsAndCategories) {
    const char* forms[] = {"SCALAR", "VECTOR", "PAIR", "MATRIX", "SET", "DICTIONARY", "TABLE"};
    // Form codes are expected to run from 0 through DF_TABLE in the order of forms.
    for (int f = 0; f <= DF_TABLE; ++f) EXPECT_EQ(Util::getDataFormString(f), forms[f]);
    struct Case { int type; DATA_CATEGORY category; };
    // Every array code falls in ARRAY, whatever its element type. Code 33, which has no name
    // above, and the out-of-range 200 both fall in NOTHING.
    const Case cases[] = {{DT_VOID, NOTHING},     {DT_BOOL, LOGICAL},     {DT_LONG, INTEGRAL},
                          {DT_DATEHOUR, TEMPORAL}, {DT_DOUBLE, FLOATING},  {DT_SYMBOL, LITERAL},
                          {DT_BLOB, LITERAL},     {DT_UUID, BINARY},      {DT_ANY, MIXED},
                          {DT_DECIMAL64, DENARY}, {64 + DT_INT, ARRAY},   {64 + DT_DECIMAL32, ARRAY},
                          {DT_FUNCTIONDEF, SYSTEM}, {33, NOTHING}, {200, NOTHING}};
    for (const Case& c : cases) EXPECT_EQ(Util::getCategory(c.type), c.category) << c.type;
    EXPECT_EQ(Util::getCategoryString(DENARY), "DENARY");
    EXPECT_EQ(Util::getCategoryString(TEMPORAL), "TEMPORAL");
}

TEST(ScalarUtil, SymbolsAreDistinctPerNumericAndTemporalType) {
    std::string seen;
    for (int t : {DT_BOOL, DT_CHAR, DT_SHORT, DT_INT, DT_LONG, DT_DATE, DT_MONTH, DT_TIME, DT_MINUTE,
                  DT_SECOND, DT_DATETIME, DT_TIMESTAMP, DT_NANOTIME, DT_NANOTIMESTAMP, DT_FLOAT,
                  DT_DOUBLE, DT_DATEHOUR}) {
        // Each symbol must not be a blank and must not already be in seen. For example, if DT_INT
        // and DT_DATE shared a symbol, find would report the DT_DATE symbol as a repeat.
        const char c = Util::getDataTypeSymbol(t);
        EXPECT_NE(c, ' ') << t;
        EXPECT_EQ(seen.find(c), std::string::npos) << t;
        seen += c;
    }
}

// A name is accepted only if its first character is a letter; the rest may be letters, digits or
// underscores. That is why "d5e2" passes while "5d21", "_x", hyphens, spaces and the empty text
// fail.
TEST(ScalarUtil, VariableCandidates) {
    struct Case { const char* name; bool ok; };
    const Case cases[] = {{"t", true},    {"trades_2024", true}, {"A1", true}, {"", false},
                          {"1abc", false}, {"_x", false},        {"a-b", false}, {"a b", false},
                          {"5d21", false}, {"d5e2", true}};
    for (const Case& c : cases) EXPECT_EQ(Util::isVariableCandidate(c.name), c.ok) << c.name;
}

TEST(ScalarUtil, CreateConstantAndNullConstant) {
    const int types[] = {DT_BOOL, DT_CHAR, DT_SHORT, DT_INT, DT_LONG, DT_DATE, DT_MONTH, DT_TIME,
                         DT_MINUTE, DT_SECOND, DT_DATETIME, DT_TIMESTAMP, DT_NANOTIME,
                         DT_NANOTIMESTAMP, DT_DATEHOUR, DT_FLOAT, DT_DOUBLE, DT_SYMBOL, DT_STRING,
                         DT_BLOB, DT_UUID, DT_IPADDR, DT_INT128, DT_POINT, DT_DURATION,
                         DT_DECIMAL32, DT_DECIMAL64, DT_DECIMAL128};
    // Every listed type is built twice at scale 2: once as a value and once as a null. The scale
    // is checked only on DENARY types, the only ones here expected to keep it as their extra
    // parameter.
    for (int t : types) {
        SCOPED_TRACE(Util::getDataTypeString(t));
        ConstantSP value = Util::createConstant(t, 2);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->getType(), t);
        EXPECT_EQ(value->getForm(), DF_SCALAR);
        ConstantSP null = Util::createNullConstant(t, 2);
        ASSERT_TRUE(null);
        EXPECT_EQ(null->getType(), t);
        EXPECT_TRUE(null->isNull());
        if (Util::getCategory(t) == DENARY) EXPECT_EQ(null->getExtraParam(), 2);
    }
    // A freshly made constant holds zero, not null, and DECIMAL64 at scale 3 prints three
    // fractional digits. The expected refusals come back as empty pointers: DECIMAL32 at scale 10,
    // a DT_ANY null and an array type. DT_VOID is the exception, yielding a null object.
    EXPECT_EQ(Util::createConstant(DT_INT)->getInt(), 0);
    EXPECT_FALSE(Util::createConstant(DT_DOUBLE)->isNull());
    EXPECT_EQ(Util::createConstant(DT_DECIMAL64, 3)->getString(), "0.000");
    EXPECT_FALSE(Util::createConstant(DT_DECIMAL32, 10));
    EXPECT_FALSE(Util::createNullConstant(DT_ANY));
    EXPECT_FALSE(Util::createConstant(64 + DT_INT));
    ConstantSP v = Util::createNullConstant(DT_VOID);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->getType(), DT_VOID);
    EXPECT_TRUE(v->isNull());
}

}  // namespace

namespace {

TEST(ScalarUtil, LiteralConstant) {
    struct Case { std::string text; const char* literal; };
    // The expected literal wraps the text in double quotes and escapes quote, backslash, newline,
    // tab and a zero byte. The three-argument std::string constructor keeps the embedded zero that
    // a C string would end at.
    const Case cases[] = {{"abc", "\"abc\""},          {"", "\"\""},
                          {"a\"b", "\"a\\\"b\""},      {"x\\y", "\"x\\\\y\""},
                          {"l1\nl2\t", "\"l1\\nl2\\t\""}, {std::string("a\0b", 3), "\"a\\0b\""}};
    for (const Case& c : cases) EXPECT_EQ(Util::literalConstant(c.text), c.literal);
}

}  // namespace



namespace {

// Dictionaries and sets mix scalar keys with vector elements: both must hash alike.
TEST(ScalarUtil, ScalarHashMatchesVectorElementHash) {
    // The list covers negative zero, a decimal with scale 2, and INT_MIN, which the other tests in
    // this document treat as the INT null. This way the hash is checked on edge values as well as
    // on ordinary ones.
    const ConstantSP scalars[] = {
        new Bool(1),         new Char(-3),          new Short(300),
        new Int(-7),         new Long(1LL << 40),   new Float(1.5f),
        new Double(-0.0),    new Date(19724),       new Timestamp(1704202210008LL),
        new String("key"),   new Decimal64(2, 1250), new Uuid(true),
        new Int(INT_MIN),
    };
    for (const ConstantSP& s : scalars) {
        SCOPED_TRACE(Util::getDataTypeString(s->getType()) + " " + s->getString());
        // The vector takes the scalar's extra parameter so that a decimal keeps its scale. After
        // the append, index 0 holds the scalar, and hash(0, 1, &h) writes that single element's
        // hash into h.
        VectorSP v = Util::createVector(s->getType(), 0, 1, true, s->getExtraParam());
        ASSERT_TRUE(v);
        ASSERT_TRUE(v->append(s));
        uint64_t h = 0;
        ASSERT_TRUE(v->hash(0, 1, &h));
        EXPECT_EQ(h, s->hash());
    }
}

}  // namespace

// Fixed-width types report the bytes of one element. Variable-length text types, VOID, ANY, array
// types, code 33 and codes outside the table all report 0.
TEST(ScalarUtil, TypeWidthIsTheBytesOfOneFixedWidthElement) {
    struct Case {
        int type;
        int width;
    } cases[] = {{DT_BOOL, 1},     {DT_CHAR, 1},       {DT_SHORT, 2},      {DT_INT, 4},         {DT_DATE, 4},
                 {DT_DATEMINUTE, 4}, {DT_DURATION, 4}, {DT_FLOAT, 4},      {DT_DECIMAL32, 4},   {DT_LONG, 8},
                 {DT_NANOTIMESTAMP, 8}, {DT_DOUBLE, 8}, {DT_DECIMAL64, 8}, {DT_UUID, 16},       {DT_INT128, 16},
                 {DT_POINT, 16},   {DT_COMPLEX, 16},   {DT_DECIMAL128, 16}, {DT_VOID, 0},       {DT_STRING, 0},
                 {DT_SYMBOL, 0},   {DT_BLOB, 0},       {DT_ANY, 0},        {DT_INT + ARRAY_TYPE_BASE, 0},
                 {33, 0},          {-1, 0},            {1000, 0}};
    for (const Case& c : cases) EXPECT_EQ(Util::getTypeWidth(c.type), c.width) << c.type;
}

}  // namespace scalar_util_test
