// STRING/BLOB/SYMBOL scalars and the 16-byte scalars (INT128, UUID, IPADDR, POINT).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "BinaryScalar.h"
#include "Scalar.h"
#include "SymbolBase.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace string_binary_scalar_test {

using namespace qrn;

namespace {

// An empty String is null; the second constructor argument true makes a BLOB, whose getInstance is
// an empty, null BLOB; createSymbol yields a SYMBOL scalar whose getValue keeps that type; setNull
// makes a non-empty string null.
TEST(StringScalar, TypesNullAndInstances) {
    String s("abc");
    EXPECT_EQ(s.getType(), DT_STRING);
    EXPECT_EQ(s.getRawType(), DT_STRING);
    EXPECT_EQ(s.getCategory(), LITERAL);
    EXPECT_FALSE(s.isNull());
    EXPECT_TRUE(String("").isNull());
    String blob("\x01\x02", true);
    EXPECT_EQ(blob.getType(), DT_BLOB);
    EXPECT_EQ(blob.getRawType(), DT_BLOB);
    ConstantSP emptyBlob = blob.getInstance();
    EXPECT_EQ(emptyBlob->getType(), DT_BLOB);
    EXPECT_TRUE(emptyBlob->isNull());
    ConstantSP symbol = String::createSymbol("AAPL");
    EXPECT_EQ(symbol->getType(), DT_SYMBOL);
    EXPECT_EQ(symbol->getValue()->getType(), DT_SYMBOL);
    s.setNull();
    EXPECT_TRUE(s.isNull());
}

TEST(StringScalar, LargeConstantAndCopies) {
    // isLargeConstant turns true only past 1024 characters: 22 and 1024 answer false, 1025 answers
    // true.
    EXPECT_FALSE(String(std::string(22, 'x')).isLargeConstant());
    EXPECT_FALSE(String(std::string(1024, 'x')).isLargeConstant());
    EXPECT_TRUE(String(std::string(1025, 'x')).isLargeConstant());
    String s(std::string(30, 'y'));
    ConstantSP copy = s.getValue();
    EXPECT_EQ(copy->getString(), std::string(30, 'y'));
    // The block form of getString writes a pointer to each scalar's own text, so unequal pointers
    // show that getValue gave the copy a buffer of its own.
    char* mine[1];
    char* theirs[1];
    s.getString(0, 1, mine);
    copy->getString(0, 1, theirs);
    EXPECT_NE(mine[0], theirs[0]);  // an independent heap copy
}

TEST(StringScalar, CompareIsUnsignedBytewise) {
    struct Case { const char* a; const char* b; int expected; };
    // compare answers -1, 0 or 1 by unsigned bytes: "\xE4" is byte 228 and sorts above "z" at 122,
    // a prefix such as "ab" sorts below "abc", and "b" beats "abc" on the first byte.
    const Case cases[] = {{"abc", "abd", -1}, {"ab", "abc", -1}, {"b", "abc", 1},
                          {"", "", 0},        {"\xE4", "z", 1},  {"abc", "abc", 0}};
    for (const Case& c : cases) EXPECT_EQ(String(c.a).compare(0, new String(c.b)), c.expected) << c.a;
}

// Every numeric read of a STRING or BLOB holding "12" throws IncompatibleTypeException instead of
// parsing the text; the exception names the type the read wanted (getIndex wants DT_INT) and the
// scalar's own type.
TEST(StringScalar, NumericReadsRefuseWithBothTypes) {
    struct Case { std::function<void(const Constant&)> read; DATA_TYPE expected; };
    const Case cases[] = {
        {[](const Constant& c) { c.getBool(); }, DT_BOOL},
        {[](const Constant& c) { c.getInt(); }, DT_INT},
        {[](const Constant& c) { c.getIndex(); }, DT_INT},
        {[](const Constant& c) { c.getLong(); }, DT_LONG},
        {[](const Constant& c) { c.getDouble(); }, DT_DOUBLE},
        {[](const Constant& c) { c.getInt(3); }, DT_INT},
        {[](const Constant& c) { long long b; c.getDecimal64Buffer(0, 1, 2, &b); }, DT_DECIMAL64},
        {[](const Constant& c) { c.getDecimal128(0, 2); }, DT_DECIMAL128},
    };
    for (bool blob : {false, true}) {
        String s("12", blob);
        for (const Case& c : cases) {
            try {
                c.read(s);
                // Reached only when the read returned; an exception of any other type escapes the
                // try and fails the run.
                ADD_FAILURE() << "no exception";
            } catch (const IncompatibleTypeException& e) {
                EXPECT_EQ(e.getExpectedType(), c.expected);
                EXPECT_EQ(e.getActualType(), blob ? DT_BLOB : DT_STRING);
            }
        }
    }
}

TEST(StringScalar, WritesAndScript) {
    String s("abc");
    s.setString(s.getText());  // its own text: nothing changes
    EXPECT_EQ(s.getString(), "abc");
    s.setString(QuorinString("xyz"));
    EXPECT_EQ(s.getString(), "xyz");
    // nullFill replaces only a null value: "xyz" stays, while the empty string, being null, takes
    // "filled".
    s.nullFill(new String("other"));
    EXPECT_EQ(s.getString(), "xyz");
    String empty("");
    empty.nullFill(new String("filled"));
    EXPECT_EQ(empty.getString(), "filled");
    // set with index 0 replaces the scalar's text and answers true.
    EXPECT_TRUE(s.set(0, new String("set"), 0));
    EXPECT_EQ(s.getString(), "set");
    // getScript wraps the text in double quotes and escapes each quote and backslash, so a"b\c
    // becomes "a\"b\\c".
    EXPECT_EQ(String("a\"b\\c").getScript(), "\"a\\\"b\\\\c\"");
    EXPECT_TRUE(ConstantSP(new String("k"))->equal(new String("k")));
    EXPECT_EQ(String("k").hash(), String("k").hash());
}

// ---- 16-byte scalars ----

TEST(BinaryScalar, Int128TextAndNull) {
    const char* hex = "e1671797c52e15f763380b45e841ec32";
    // parseInt128 takes the text and its length; 32 hex digits parse to a BINARY-category INT128
    // that prints back as the same text.
    ConstantSP v = Int128::parseInt128(hex, 32);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->getType(), DT_INT128);
    EXPECT_EQ(v->getCategory(), BINARY);
    EXPECT_EQ(v->getString(), hex);
    // Text that isn't hex gives nullptr, while empty text gives a null scalar that prints as the
    // empty string.
    EXPECT_EQ(Int128::parseInt128("zz", 2), nullptr);
    ConstantSP empty = Int128::parseInt128("", 0);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isNull());
    EXPECT_EQ(empty->getString(), "");
    // getInt128 and getBinary expose the same 16 bytes, and integer reads throw.
    const int128 raw = v->getInt128();
    EXPECT_EQ(std::memcmp(&raw, v->getBinary(), 16), 0);
    EXPECT_THROW(v->getInt(), RuntimeException);
}

TEST(BinaryScalar, UuidRandomNullAndParse) {
    // Uuid(false) is null and prints empty; Uuid(true) draws a random value.
    Uuid null(false);
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.getString(), "");
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        Uuid u(true);
        const std::string text = u.getString();
        // A random UUID prints as 36 characters; the 20 draws must all differ, and each one parses
        // back to an equal value.
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text[14], '4');  // version 4
        seen.insert(text);
        ConstantSP back = Uuid::parseUuid(text.c_str(), static_cast<int>(text.size()));
        ASSERT_TRUE(back);
        EXPECT_TRUE(back->equal(ConstantSP(u.getValue())));
    }
    EXPECT_EQ(seen.size(), 20u);
    // Too-short text parses to nullptr, while the constructor given bad text yields a null Uuid
    // instead of throwing.
    EXPECT_EQ(Uuid::parseUuid("1234", 4), nullptr);
    EXPECT_TRUE(Uuid("bad", 3).isNull());
}

TEST(BinaryScalar, GuidForms) {
    // Guid(false) is all zero bytes and prints in the dashed form.
    Guid zero(false);
    EXPECT_TRUE(zero.isZero());
    EXPECT_EQ(zero.getString(), "00000000-0000-0000-0000-000000000000");
    unsigned char b[16];
    // fromGuid fills the 16 bytes and toGuid prints them back unchanged; empty text answers false,
    // and the string constructor throws on bad text, unlike the Uuid constructor.
    EXPECT_TRUE(Guid::fromGuid("5d212a78-cc48-e3b1-4235-b4d91473ee87", b));
    EXPECT_EQ(Guid::toGuid(b), "5d212a78-cc48-e3b1-4235-b4d91473ee87");
    EXPECT_EQ(Guid(b), Guid(std::string("5d212a78-cc48-e3b1-4235-b4d91473ee87")));
    EXPECT_FALSE(Guid::fromGuid("", b));
    EXPECT_THROW(Guid(std::string("nope")), RuntimeException);
    EXPECT_FALSE(Guid(true).isZero());
}

TEST(BinaryScalar, IPAddrForms) {
    ConstantSP v4 = IPAddr::parseIPAddr("192.168.1.13", 12);
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->getType(), DT_IPADDR);
    EXPECT_EQ(v4->getString(), "192.168.1.13");
    ConstantSP v6 = IPAddr::parseIPAddr("2001:db8::1", 11);
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->getString(), "2001:db8::1");
    // Three dotted parts don't parse, and the constructor given junk yields a null address; the
    // IPv4 address compares below the IPv6 one.
    EXPECT_EQ(IPAddr::parseIPAddr("1.2.3", 5), nullptr);
    EXPECT_TRUE(IPAddr("junk", 4).isNull());
    EXPECT_EQ(v4->compare(0, v6), -1);
}

TEST(BinaryScalar, AssignFromTextAndSixteenBytes) {
    Uuid u(false);
    // assign from a STRING parses UUID text, and answers false for text that isn't a UUID.
    EXPECT_TRUE(u.assign(new String("5d212a78-cc48-e3b1-4235-b4d91473ee87")));
    EXPECT_EQ(u.getString(), "5d212a78-cc48-e3b1-4235-b4d91473ee87");
    EXPECT_FALSE(u.assign(new String("not a uuid")));
    Int128 i;
    // An Int128 takes a Uuid's 16 bytes and prints them as 32 hex digits without dashes; assigning
    // the empty string answers true and leaves it null.
    EXPECT_TRUE(i.assign(u.getValue()));
    EXPECT_EQ(i.getString(), "5d212a78cc48e3b14235b4d91473ee87");
    EXPECT_TRUE(i.assign(new String("")));
    EXPECT_TRUE(i.isNull());
}

TEST(PointScalar, ValueCopiesAndRefusals) {
    Point p(1, 2);
    EXPECT_EQ(p.getType(), DT_POINT);
    // A POINT is stored as INT128 and prints as (x, y).
    EXPECT_EQ(p.getRawType(), DT_INT128);
    EXPECT_EQ(p.getString(), "(1, 2)");
    EXPECT_FALSE(p.isNull());
    // getValue returns a distinct object with the same type and the same 16 bytes.
    ConstantSP copy = p.getValue();
    EXPECT_NE(copy.get(), &p);
    EXPECT_EQ(copy->getType(), DT_POINT);
    EXPECT_EQ(std::memcmp(copy->getBinary(), p.getBinary(), 16), 0);
    // The default Point is null, and so is getInstance.
    EXPECT_TRUE(Point().isNull());
    EXPECT_TRUE(p.getInstance()->isNull());
    // Both refusals throw RuntimeException, and their texts are checked word for word.
    try {
        p.getDouble();
        ADD_FAILURE();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "The object can't be converted to double scalar.");
    }
    try {
        p.getDecimal64(2);
        ADD_FAILURE();
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "Data type [35] form [0] does not implement `getDecimal64`");
    }
    // nullFill fills only a null point: p keeps x = 1, while the default point takes (5, 6).
    p.nullFill(new Point(5, 6));
    EXPECT_EQ(p.getX(), 1);
    Point empty;
    empty.nullFill(new Point(5, 6));
    EXPECT_EQ(empty.getY(), 6);
}

}  // namespace


namespace {

// getSymbol writes the scalar's code into every slot up to the count.
TEST(StringScalar, SymbolCodes) {
    SymbolBase base;
    String s("AAPL");
    // Seeded with 7 so that each slot can be seen to be overwritten.
    int codes[3] = {7, 7, 7};
    // Without insert, AAPL isn't in the empty base, so every slot answers -1.
    EXPECT_TRUE(s.getSymbol(0, 3, codes, &base, false));
    EXPECT_EQ(codes[0], -1);
    EXPECT_EQ(codes[2], -1);
    // With insert the text is added and answers a code of at least 1, which find then reports.
    EXPECT_TRUE(s.getSymbol(0, 2, codes, &base, true));
    const int code = codes[0];
    EXPECT_GE(code, 1);
    EXPECT_EQ(base.find("AAPL"), code);
    // In the indexed form a -1 index answers 0 and the others answer the code; getSymbolConst
    // hands back the caller's own buffer.
    const INDEX idx[3] = {0, -1, 2};
    EXPECT_TRUE(s.getSymbol(idx, 3, codes, &base, false));
    EXPECT_EQ(codes[0], code);
    EXPECT_EQ(codes[1], 0);
    EXPECT_EQ(codes[2], code);
    EXPECT_EQ(s.getSymbolConst(0, 1, codes, &base, false), codes);
}

}  // namespace

}  // namespace string_binary_scalar_test
