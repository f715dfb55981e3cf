// String, BLOB and symbol vectors.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AnyVector.h"
#include "ScalarUtil.h"
#include "StringVector.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace string_vector_test {

using namespace qrn;

namespace {

// Builds a vector of the given type with room for all the values and appends them; EXPECT reports
// a refused append but still returns the vector.
VectorSP texts(DATA_TYPE type, std::vector<std::string> values) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    EXPECT_TRUE(v->appendString(values.data(), static_cast<int>(values.size())));
    return v;
}

// A STRING scalar holding s, made through createConstant and setString.
ConstantSP str(const std::string& s) {
    ConstantSP c = Util::createConstant(DT_STRING);
    c->setString(QuorinString(s));
    return c;
}

}  // namespace

TEST(StringVector, NullIsTheEmptyString) {
    // For STRING, SYMBOL and BLOB alike, an empty element is null and sets the null flag;
    // hasNull(0, 3) covers index 1 and answers true, hasNull(2, 1) covers only index 2, and the
    // printed form shows a null as empty quotes.
    for (DATA_TYPE type : {DT_STRING, DT_SYMBOL, DT_BLOB}) {
        VectorSP v = texts(type, {"a", "", "c"});
        EXPECT_EQ(v->getCategory(), LITERAL);
        EXPECT_TRUE(v->isNull(1)) << type;
        EXPECT_FALSE(v->isNull(0));
        EXPECT_TRUE(v->getNullFlag());
        EXPECT_TRUE(v->hasNull(0, 3));
        EXPECT_FALSE(v->hasNull(2, 1));
        EXPECT_EQ(v->getString(), "[\"a\",\"\",\"c\"]") << type;
        EXPECT_EQ(v->get(0)->getString(), "a");
        EXPECT_TRUE(v->get(1)->isNull());
    }
}

TEST(StringVector, BlobKeepsZeroBytes) {
    VectorSP v = Util::createVector(DT_BLOB, 0, 1);
    // Four bytes with two zeros: a BLOB keeps all four rather than stopping at the first zero,
    // whether read through QuorinString or through std::string.
    std::string bytes("a\0b\0", 4);
    ASSERT_TRUE(v->appendString(&bytes, 1));
    QuorinString* p[1];
    ASSERT_TRUE(v->getString(0, 1, p));
    EXPECT_EQ(p[0]->size(), 4u);
    EXPECT_EQ(p[0]->getString(), bytes);
    EXPECT_EQ(v->getString(0), bytes);
    EXPECT_EQ(v->get(0)->getType(), DT_BLOB);
}

TEST(StringVector, BlockReadsPointAtTheElements) {
    VectorSP v = texts(DT_STRING, {"short", "a text well beyond the twenty-two inline bytes"});
    char* cs[2];
    QuorinString* qs[2];
    // getStringConst fills the caller's buffer with pointers into the vector and returns that
    // buffer: qs[0] is the first element of data() itself.
    ASSERT_EQ(v->getStringConst(0, 2, cs), cs);
    EXPECT_STREQ(cs[1], "a text well beyond the twenty-two inline bytes");
    ASSERT_EQ(v->getStringConst(0, 2, qs), qs);
    EXPECT_EQ(qs[0]->view(), "short");
    EXPECT_EQ(qs[0], static_cast<StringVector*>(v.get())->data());
    // Reading 2 elements from index 1 runs past the end of the 2-element vector and throws.
    EXPECT_THROW(v->getStringConst(1, 2, cs), RuntimeException);
}

TEST(StringVector, SetFillAppendResize) {
    VectorSP v = texts(DT_STRING, {"x", "y"});
    v->setString(0, QuorinString("z"));
    ASSERT_TRUE(v->set(1, str("w")));
    // A fill from index 3 past size 2 grows the vector to 5 and leaves index 2 null.
    ASSERT_TRUE(v->fill(3, 2, str("q")));
    EXPECT_EQ(v->getString(), "[\"z\",\"w\",\"\",\"q\",\"q\"]");
    // A SYMBOL vector appends by text and a Void adds one null: 5 + 2 + 1 = 8 rows, with s2 at
    // index 6 and the null at 7.
    ASSERT_TRUE(v->append(texts(DT_SYMBOL, {"s1", "s2"})));
    ASSERT_TRUE(v->append(new Void(true)));
    EXPECT_EQ(v->size(), 8);
    EXPECT_EQ(v->getString(6), "s2");
    EXPECT_TRUE(v->isNull(7));
    VectorSP ints = Util::createVector(DT_INT, 2);
    // An INT vector is refused, and the size stays 8.
    EXPECT_FALSE(v->append(ints));
    EXPECT_EQ(v->size(), 8);
    ASSERT_TRUE(v->resize(2));
    EXPECT_EQ(v->getString(), "[\"z\",\"w\"]");
    // A nullptr entry appends a null: after resize(2), p lands at index 2 and the null at 3.
    const char* cstrs[] = {"p", nullptr};
    ASSERT_TRUE(v->appendString(cstrs, 2));
    EXPECT_TRUE(v->isNull(3));
}

TEST(StringVector, CompareByUnsignedBytes) {
    // compare(i, j) goes by unsigned bytes: abc < abd, the prefix ab < abc, byte 0xE4 > z, the
    // empty string equals itself, and an element also compares with a scalar.
    VectorSP v = texts(DT_STRING, {"abc", "abd", "ab", "\xE4", "z", ""});
    EXPECT_EQ(v->compare(0, 1), -1);
    EXPECT_EQ(v->compare(2, 0), -1);
    EXPECT_EQ(v->compare(3, 4), 1);
    EXPECT_EQ(v->compare(5, 5), 0);
    EXPECT_EQ(v->compare(0, str("abc")), 0);
}

TEST(SymbolVector, CodesIntoTheBase) {
    // The codes read {1, 2, 1, 0} with a base of size 3: AAPL and MSFT take 1 and 2 in first-seen
    // order, and the empty element takes 0.
    VectorSP v = texts(DT_SYMBOL, {"AAPL", "MSFT", "AAPL", ""});
    EXPECT_EQ(v->getRawType(), DT_INT);
    SymbolBaseSP base = v->getSymbolBase();
    ASSERT_FALSE(base.isNull());
    EXPECT_EQ(base->size(), 3);
    int buf[4];
    // getIntConst returns the vector's own code array instead of copying into buf.
    const int* codes = v->getIntConst(0, 4, buf);
    EXPECT_EQ(codes, static_cast<const int*>(v->getDataArray()));
    EXPECT_EQ(std::vector<int>(codes, codes + 4), (std::vector<int>{1, 2, 1, 0}));
    for (int i = 0; i < 4; ++i) EXPECT_LE(codes[i], base->size() - 1);
    EXPECT_EQ(v->getString(1), "MSFT");
    EXPECT_EQ(base->getSymbol(codes[1]).view(), "MSFT");
}

TEST(SymbolVector, VectorsSharingABaseShareCodes) {
    // Both vectors code into one base, so y gets the same code in each; after b is appended the
    // shared base counts 4 entries.
    SymbolBaseSP base = Util::createSymbolBase();
    VectorSP a = new SymbolVector(base, 0, 0);
    VectorSP b = new SymbolVector(base, 0, 0);
    std::string x[] = {"x", "y"};
    std::string y[] = {"y", "z"};
    a->appendString(x, 2);
    b->appendString(y, 2);
    EXPECT_EQ(a->getInt(1), b->getInt(0));
    ASSERT_TRUE(a->append(b));
    EXPECT_EQ(a->getString(), "[\"x\",\"y\",\"y\",\"z\"]");
    EXPECT_EQ(base->size(), 4);
    // A symbol vector over another base re-codes by text.
    VectorSP c = texts(DT_SYMBOL, {"z", "q"});
    // Appending c, coded in its own base, looks each text up in a's base: z takes b's code, and q
    // is added.
    ASSERT_TRUE(a->append(c));
    EXPECT_EQ(a->getString(5), "q");
    EXPECT_EQ(a->getInt(4), b->getInt(1));
}

TEST(SymbolVector, LookupsInAnotherBaseWithoutInsertAnswerMinusOne) {
    // other answers b with code 1 and holds 2 entries.
    VectorSP v = texts(DT_SYMBOL, {"a", "b", "c"});
    SymbolBase other;
    other.findAndInsert("b");
    int buf[3];
    // Without insert, absent texts answer -1 and other keeps size 2; with insert, a and c are
    // added in element order as 2 and 3.
    ASSERT_TRUE(v->getSymbol(0, 3, buf, &other, false));
    EXPECT_EQ(std::vector<int>(buf, buf + 3), (std::vector<int>{-1, 1, -1}));
    EXPECT_EQ(other.size(), 2);
    ASSERT_TRUE(v->getSymbol(0, 3, buf, &other, true));
    EXPECT_EQ(std::vector<int>(buf, buf + 3), (std::vector<int>{2, 1, 3}));
    // The own base hands out the codes themselves.
    EXPECT_EQ(v->getSymbolConst(0, 3, buf, v->getSymbolBase().get(), false),
              static_cast<const int*>(v->getDataArray()));
    // A string vector codes into a base the same way.
    VectorSP s = texts(DT_STRING, {"c", "zz"});
    // The string vector answers c's code 3, and -1 for zz, which isn't inserted.
    ASSERT_TRUE(s->getSymbol(0, 2, buf, &other, false));
    EXPECT_EQ(buf[0], 3);
    EXPECT_EQ(buf[1], -1);
}

TEST(SymbolVector, StringScalarProbesTheBaseIndex) {
    VectorSP v = texts(DT_SYMBOL, {"IBM", "ORCL"});
    SymbolBase* base = v->getSymbolBase().get();
    int code[2];
    // A string scalar asked for 2 codes writes its code into both; IBM came first, so ORCL is 2,
    // and HP, being absent, answers -1.
    ASSERT_TRUE(str("ORCL")->getSymbol(0, 2, code, base, false));
    EXPECT_EQ(code[0], 2);
    EXPECT_EQ(code[1], 2);
    ASSERT_TRUE(str("HP")->getSymbol(0, 1, code, base, false));
    EXPECT_EQ(code[0], -1);
}

TEST(SymbolVector, GatherAndSubVectorKeepTheBase) {
    VectorSP v = texts(DT_SYMBOL, {"a", "b", "c"});
    INDEX idx[] = {2, 7, 0};
    // Index 7 is past the end and gathers a null; gather and getSubVector both keep the source's
    // symbol base.
    ConstantSP g = v->gather(idx, 3);
    EXPECT_EQ(g->getString(), "[\"c\",\"\",\"a\"]");
    EXPECT_EQ(g->getSymbolBase().get(), v->getSymbolBase().get());
    ConstantSP sub = v->getSubVector(1, 2);
    EXPECT_EQ(sub->getString(), "[\"b\",\"c\"]");
    EXPECT_EQ(sub->getSymbolBase().get(), v->getSymbolBase().get());
}

TEST(SymbolVector, HashesFollowTheTextNotTheCode) {
    // m is code 2 in a, after k, and 1 in b, yet the three hashes match each other and the
    // scalar's hash.
    VectorSP a = texts(DT_SYMBOL, {"k", "m"});
    VectorSP b = texts(DT_SYMBOL, {"m"});
    VectorSP s = texts(DT_STRING, {"m"});
    uint64_t ha[2], hb[1], hs[1];
    a->hash(0, 2, ha);
    b->hash(0, 1, hb);
    s->hash(0, 1, hs);
    EXPECT_EQ(ha[1], hb[0]);
    EXPECT_EQ(ha[1], hs[0]);
    EXPECT_EQ(hs[0], str("m")->hash());
}

TEST(StringVector, AppendingItselfCopiesItsOwnTexts) {
    VectorSP v = texts(DT_STRING, {"one", "a text long enough to live on the heap, not inline"});
    // Each append of the vector to itself doubles it: 2 rows become 128 after six rounds, the long
    // heap text included, still in the original order.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(v->append(v));
    EXPECT_EQ(v->size(), 128);
    EXPECT_EQ(v->getString(127), "a text long enough to live on the heap, not inline");
    EXPECT_EQ(v->getString(126), "one");
    VectorSP s = texts(DT_SYMBOL, {"x", "y"});
    // The same holds for a SYMBOL vector: x, y becomes x, y, x, y.
    ASSERT_TRUE(s->append(s));
    EXPECT_EQ(s->getString(), "[\"x\",\"y\",\"x\",\"y\"]");
}

// Appends grow the storage geometrically, so a column filled by many small
// appends is reallocated a logarithmic number of times, not once per append.
TEST(StringVector, ManySmallAppendsReallocateRarely) {
    for (DATA_TYPE type : {DT_STRING, DT_BLOB}) {
        VectorSP v = Util::createVector(type, 0, 0);
        VectorSP chunk = texts(type, {"alpha", "", "a text longer than any inline string"});
        // Counts the changes of capacity seen after each round, at three rows per round over 20000
        // rounds.
        INDEX lastCapacity = v->getCapacity();
        int growths = 0;
        for (int i = 0; i < 20000; ++i) {
            // Round i writes rows 3i to 3i+2: from a vector, from std::string values, or from one
            // scalar repeated three times.
            switch (i % 3) {
                case 0: ASSERT_TRUE(v->append(chunk, 0, 3)); break;
                case 1: {
                    std::string s[3] = {"x", "", "yy"};
                    ASSERT_TRUE(v->appendString(s, 3));
                    break;
                }
                default: ASSERT_TRUE(v->append(str("z"), 0, 3)); break;
            }
            if (v->getCapacity() != lastCapacity) {
                ++growths;
                lastCapacity = v->getCapacity();
            }
        }
        EXPECT_EQ(v->size(), 60000);
        // Geometric growth from 0 to 60000 rows should change the capacity far fewer than 40
        // times.
        EXPECT_LT(growths, 40) << type;
        // Row 59999 is the last row of round 19999, a case-1 round, so it reads yy; row 59993 ends
        // round 19997, a scalar round, so it reads z.
        EXPECT_EQ(v->getString(59999), "yy");
        EXPECT_EQ(v->getString(59993), "z");
        EXPECT_EQ(v->getString(2), "a text longer than any inline string");
        EXPECT_TRUE(v->isNull(1));
    }
}


// ---- vectors over packed texts ----

namespace {

// Builds a StringVector over PackedTexts, which holds all the texts end to end in one byte buffer,
// with offsets[i + 1] holding where text i ends, so {"a", "", "xyz"} gives ends 1, 1, 4; hasNull
// is set when any text is empty.
VectorSP packed(DATA_TYPE type, const std::vector<std::string>& values) {
    long long bytes = 0;
    for (const std::string& v : values) bytes += static_cast<long long>(v.size());
    auto p = std::make_shared<PackedTexts>(static_cast<INDEX>(values.size()), bytes);
    long long at = 0;
    bool hasNull = false;
    for (size_t i = 0; i < values.size(); ++i) {
        std::memcpy(p->bytes() + at, values[i].data(), values[i].size());
        at += static_cast<long long>(values[i].size());
        p->offsets()[i + 1] = at;
        hasNull |= values[i].empty();
    }
    return new StringVector(type, std::move(p), hasNull);
}

// Seven texts: null, empty ones at indexes 1 and 5, long texts at 2 and 6, and a three-byte text
// with a zero byte inside at 3.
const std::vector<std::string> kTexts = {"a", "", "a text longer than the twenty-two inline bytes", std::string("z\0y", 3),
                                         "b", "", "another text that is well past the inline length"};

// Prints the size, then each element, or ~ for a null, followed by |, then N or - for the null
// flag, so {"a", ""} gives 2:a|~|N.
std::string readAll(const ConstantSP& v) {
    std::string out = std::to_string(v->size()) + ":";
    for (INDEX i = 0; i < v->size(); ++i) out += (v->isNull(i) ? "~" : v->getString(i)) + "|";
    return out + (static_cast<const Vector&>(*v).getNullFlag() ? "N" : "-");
}

}  // namespace

// Every read of a packed vector answers what the same texts as element strings answer.
TEST(PackedStringVector, ReadsAsTheElementStrings) {
    // Each read turns a vector into a string, so a packed vector and the element-string vector
    // over kTexts can be compared on it.
    const std::vector<std::pair<std::string, std::function<std::string(const VectorSP&)>>> reads = {
        {"texts", [](const VectorSP& v) { return readAll(v); }},
        {"text form", [](const VectorSP& v) { return v->getString(); }},
        {"element text", [](const VectorSP& v) { return v->getElementText(2); }},
        {"scalar", [](const VectorSP& v) { return v->get(2)->getString() + v->get(99)->getString(); }},
        {"compare", [](const VectorSP& v) {
             return std::to_string(v->compare(0, 2)) + std::to_string(v->compare(1, 5)) + std::to_string(v->compare(4, str("a")));
         }},
        {"nulls", [](const VectorSP& v) {
             // isNull and isValid fill one byte per element; hasNull(2, 2) and hasNull(0, 1) cover
             // no empty text and answer 0.
             char buf[7];
             v->isNull(0, 7, buf);
             std::string out(buf, buf + 7);
             v->isValid(0, 7, buf);
             return out + std::string(buf, buf + 7) + std::to_string(v->hasNull(2, 2)) + std::to_string(v->hasNull(0, 1));
         }},
        {"block read", [](const VectorSP& v) {
             QuorinString* p[7];
             QuorinString** got = v->getStringConst(0, 7, p);
             std::string out;
             for (int i = 0; i < 7; ++i) out += got[i]->getString() + "/";
             return out;
         }},
        {"indexed read", [](const VectorSP& v) {
             // Index -1 is read alongside the valid ones.
             INDEX at[3] = {6, -1, 2};
             QuorinString* p[3];
             v->getString(at, 3, p);
             return p[0]->getString() + p[1]->getString() + p[2]->getString();
         }},
        {"hash", [](const VectorSP& v) {
             uint64_t h[7];
             v->hash(0, 7, h);
             std::string out;
             for (uint64_t x : h) out += std::to_string(x) + ",";
             return out;
         }},
        {"slice", [](const VectorSP& v) { return readAll(v->getSubVector(1, 3)); }},
        {"gather", [](const VectorSP& v) {
             // Index 2 twice, plus 100, which is past the end.
             INDEX at[4] = {2, 2, 100, 0};
             return readAll(v->gather(at, 4));
         }},
    };
    for (DATA_TYPE type : {DT_STRING, DT_BLOB}) {
        for (const auto& [name, read] : reads) {
            // Each read gets fresh vectors, so each starts packed with no element strings made.
            VectorSP cells = texts(type, kTexts);
            VectorSP p = packed(type, kTexts);
            EXPECT_EQ(read(p), read(cells)) << name << " of type " << type;
            // and again once the element strings are made
            EXPECT_EQ(read(p), read(cells)) << name << " (second read) of type " << type;
        }
    }
}

// A change makes the packed texts stale: the vector drops them and holds what was written; slices and
// gathers of a packed vector stay packed.
TEST(PackedStringVector, AChangeDropsThePackedTexts) {
    const std::vector<std::pair<std::string, std::function<void(const VectorSP&)>>> changes = {
        {"setString", [](const VectorSP& v) { v->setString(0, QuorinString("changed")); }},
        {"setNull", [](const VectorSP& v) { v->setNull(0); }},
        {"set", [](const VectorSP& v) { v->set(0, str("changed")); }},
        {"append", [](const VectorSP& v) { v->append(str("more")); }},
        {"append itself", [](const VectorSP& v) { v->append(v, 0, v->size()); }},
        {"appendString", [](const VectorSP& v) { std::string s = "more"; v->appendString(&s, 1); }},
        {"fill", [](const VectorSP& v) { v->fill(1, 2, str("filled")); }},
        {"nullFill", [](const VectorSP& v) { v->nullFill(str("was null")); }},
        {"resize", [](const VectorSP& v) { v->resize(9); }},
        {"remove", [](const VectorSP& v) { v->remove(2); }},
        {"clear", [](const VectorSP& v) { v->clear(); }},
        {"writable storage", [](const VectorSP& v) { static_cast<StringVector&>(*v).data()[0] = QuorinString("changed"); }},
    };
    // Each change runs on both vectors; the packed one must then read like the other and must have
    // dropped its packed texts.
    for (const auto& [name, change] : changes) {
        VectorSP cells = texts(DT_STRING, kTexts);
        VectorSP p = packed(DT_STRING, kTexts);
        // Kept here so the old texts stay reachable after the vector drops them.
        PackedTextsSP before = static_cast<StringVector&>(*p).packedTexts();
        ASSERT_TRUE(before) << name;
        change(cells);
        change(p);
        EXPECT_EQ(readAll(p), readAll(cells)) << name;
        EXPECT_FALSE(static_cast<StringVector&>(*p).packedTexts()) << name;
        // Whoever kept the packed texts still reads the old ones.
        EXPECT_EQ(std::string(before->text(0)), "a") << name;
    }
    VectorSP p = packed(DT_STRING, kTexts);
    INDEX at[2] = {2, 0};
    // A slice or a gather of an unchanged packed vector stays packed.
    EXPECT_TRUE(static_cast<StringVector&>(*p->getSubVector(1, 3)).packedTexts());
    EXPECT_TRUE(static_cast<StringVector&>(*p->gather(at, 2)).packedTexts());
    // Reads, even of the element strings, keep them, and slices and gathers made after them stay packed.
    QuorinString* buf[7];
    // A block read makes the element strings, so data()[2] then holds the text, while the packed
    // texts stay.
    p->getStringConst(0, 7, buf);
    EXPECT_EQ(static_cast<const StringVector&>(*p).data()[2].getString(), kTexts[2]);
    EXPECT_TRUE(static_cast<StringVector&>(*p).packedTexts());
    EXPECT_TRUE(static_cast<StringVector&>(*p->getSubVector(1, 3)).packedTexts());
    EXPECT_TRUE(static_cast<StringVector&>(*p->gather(at, 2)).packedTexts());
    EXPECT_EQ(p->gather(at, 2)->getString(0), kTexts[2]);
}

// Rows of a packed vector, or of a window on one, append as the same rows of element strings do.
TEST(PackedStringVector, AppendsAsTheElementStrings) {
    // windowOffset picks the source, either the vector itself or a SubVector starting at that row,
    // and start and len count within it, so {2, 1, 3} appends kTexts[3..5] and {4, 2, 1} appends
    // kTexts[6].
    const struct {
        INDEX windowOffset;  // -1: the vector itself
        INDEX start;
        int len;
    } cases[] = {{-1, 0, 7}, {-1, 1, 3}, {-1, 6, 1}, {0, 0, 7}, {2, 0, 5}, {2, 1, 3}, {4, 2, 1}};
    for (DATA_TYPE type : {DT_STRING, DT_BLOB}) {
        for (const auto& c : cases) {
            VectorSP p = packed(type, kTexts), cells = texts(type, kTexts);
            auto source = [&](const VectorSP& v) -> VectorSP {
                if (c.windowOffset < 0) return v;
                return new SubVector(v, c.windowOffset, v->size() - c.windowOffset);
            };
            // Each source is appended both to an empty vector and to one holding x, so the rows
            // land at index 0 and at index 1.
            for (const std::vector<std::string>& first : {std::vector<std::string>{}, std::vector<std::string>{"x"}}) {
                VectorSP fromPacked = texts(type, first), fromCells = texts(type, first);
                ASSERT_TRUE(fromPacked->append(source(p), c.start, c.len));
                ASSERT_TRUE(fromCells->append(source(cells), c.start, c.len));
                EXPECT_EQ(readAll(fromPacked), readAll(fromCells))
                    << type << " window " << c.windowOffset << " rows " << c.start << "+" << c.len;
            }
            // Appending from p leaves p's own packed texts in place.
            EXPECT_TRUE(static_cast<StringVector&>(*p).packedTexts());
        }
    }
    // A window on the vector itself, whose packed texts the append drops.
    VectorSP p = packed(DT_STRING, kTexts), cells = texts(DT_STRING, kTexts);
    // p appends its own rows 2 to 4 and grows to 10 rows, and must still match the element-string
    // vector.
    ASSERT_TRUE(p->append(new SubVector(p, 2, 3), 0, 3));
    ASSERT_TRUE(cells->append(new SubVector(cells, 2, 3), 0, 3));
    EXPECT_EQ(readAll(p), readAll(cells));
}

}  // namespace string_vector_test
