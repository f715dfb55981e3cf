/*
 * Round-trips sets, dictionaries, tables and table views through Util::marshall and
 * Util::unmarshall and checks what comes back. Helpers build typed vectors, sets and dictionaries,
 * and setAndDictionaryCases gives the inputs that several tests share. Sets and unordered
 * dictionaries are compared by their members, while ordered dictionaries and tables must also give
 * the same bytes again. The first two bytes of the output are a flag whose high byte is the form;
 * the last tests build such headers by hand and expect every truncated or inconsistent input to
 * throw RuntimeException.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "AnyVector.h"
#include "ContainerUtil.h"
#include "DecimalScalar.h"
#include "Dictionary.h"
#include "Marshal.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "Set.h"
#include "SubTable.h"
#include "Table.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace marshal_container_test {

using namespace qrn;

namespace {

// marshall returns a blob, and getString gives its raw bytes for fromBytes to read back.
std::string bytesOf(const ConstantSP& v) { return Util::marshall(v)->getString(); }

ConstantSP fromBytes(const std::string& b) { return Util::unmarshall(b.data(), (int)b.size()); }

VectorSP ints(std::vector<int> xs) {
    // Capacity is at least 1 even for an empty list, and nothing is appended in that case.
    VectorSP v = Util::createVector(DT_INT, 0, std::max((int)xs.size(), 1));
    if (!xs.empty()) v->appendInt(xs.data(), (int)xs.size());
    return v;
}

VectorSP texts(int type, std::vector<std::string> xs) {
    VectorSP v = Util::createVector((DATA_TYPE)type, 0, std::max((int)xs.size(), 1));
    if (!xs.empty()) v->appendString(xs.data(), (int)xs.size());
    return v;
}

VectorSP doubles(std::vector<double> xs) {
    VectorSP v = Util::createVector(DT_DOUBLE, 0, std::max((int)xs.size(), 1));
    if (!xs.empty()) v->appendDouble(xs.data(), (int)xs.size());
    return v;
}

// Sets and dictionaries promise no order unless ordered: compare members.
void expectSameMembers(const ConstantSP& a, const ConstantSP& b, const std::string& label) {
    // The ASSERT leaves this function at once on a null result, so nothing below reads through it.
    ASSERT_FALSE(b.isNull()) << label;
    EXPECT_EQ(a->getForm(), b->getForm()) << label;
    EXPECT_EQ(a->getType(), b->getType()) << label;
    EXPECT_EQ(a->getKeyType(), b->getKeyType()) << label;
    EXPECT_EQ(a->size(), b->size()) << label;
    ConstantSP keys = a->keys();
    // Set keys may come back in any order, so both sides are turned into strings and sorted before
    // they are compared.
    if (a->isSet()) {
        auto sorted = [](const ConstantSP& v) {
            std::vector<std::string> out;
            for (INDEX i = 0; i < v->size(); i++) out.push_back(v->getString(i));
            std::sort(out.begin(), out.end());
            return out;
        };
        EXPECT_EQ(sorted(keys), sorted(b->keys())) << label;
        return;
    }
    // Each key of a is looked up in b and the two values are compared as strings, which also
    // covers mixed ANY values.
    for (INDEX i = 0; i < keys->size(); i++) {
        ConstantSP k = keys->get(i);
        EXPECT_EQ(a->getMember(k)->getString(), b->getMember(k)->getString()) << label << " key " << k->getString();
    }
}

// scale matters only for decimal keys; an empty key vector is not appended, which leaves the set
// empty.
ObjectPtr<Set> setOf(int type, const ConstantSP& keys, int scale = 0) {
    ObjectPtr<Set> s = Util::createSet((DATA_TYPE)type, SymbolBaseSP(), 0, scale);
    EXPECT_FALSE(s.isNull());
    if (keys->size() > 0) EXPECT_TRUE(s->append(keys));
    return s;
}

ObjectPtr<Dictionary> dictOf(const ConstantSP& keys, int valueType, const ConstantSP& values, bool ordered) {
    // The extra parameters of keys and values, such as a decimal scale, are passed on so the
    // dictionary keeps them.
    ObjectPtr<Dictionary> d = Util::createDictionary(keys->getType(), SymbolBaseSP(), (DATA_TYPE)valueType,
                                                     SymbolBaseSP(), ordered, keys->getExtraParam(),
                                                     values->getExtraParam());
    EXPECT_FALSE(d.isNull());
    if (keys->size() > 0) EXPECT_TRUE(d->set(keys, values));
    return d;
}

struct Case {
    std::string name;
    ConstantSP value;
};

std::vector<Case> setAndDictionaryCases() {
    // A DECIMAL64 vector of scale 2, filled from raw longs, serves both the decimal set and the
    // int-to-decimal dictionary.
    VectorSP dec = Util::createVector(DT_DECIMAL64, 0, 2, true, 2);
    long long raw[] = {125, -7};
    dec->appendLong(raw, 2);
    ConstantSP anyValues = new AnyVector({new Int(1), texts(DT_STRING, {"x", "y"}), new Double(2.5)}, false);
    // The string case is built with length 3, so its middle NUL stays part of the key.
    return {
        {"int set", setOf(DT_INT, ints({3, 1, 2, INT_MIN}))},
        {"string set", setOf(DT_STRING, texts(DT_STRING, {"a", "", std::string("z\0z", 3)}))},
        {"symbol set", setOf(DT_SYMBOL, texts(DT_SYMBOL, {"IBM", "MSFT"}))},
        {"empty set", setOf(DT_DOUBLE, doubles({}))},
        {"decimal set", setOf(DT_DECIMAL64, dec, 2)},
        {"int to double", dictOf(ints({1, 2, 3}), DT_DOUBLE, doubles({0.5, -1, DOUBLE_NULL}), false)},
        {"ordered string to any", dictOf(texts(DT_STRING, {"k3", "k1", "k2"}), DT_ANY, anyValues, true)},
        {"symbol to string", dictOf(texts(DT_SYMBOL, {"a", "b"}), DT_STRING, texts(DT_STRING, {"1", "2"}), false)},
        {"int to decimal", dictOf(ints({5, 6}), DT_DECIMAL64, dec, true)},
        {"empty dictionary", dictOf(ints({}), DT_LONG, Util::createVector(DT_LONG, 0, 1), false)},
    };
}

// Five columns with repeating patterns: every 11th id is INT_MIN, the symbols cycle through five
// values, every third note is empty and the others hold up to 29 'n's.
ObjectPtr<Table> sampleTable(int rows) {
    std::vector<int> id(rows);
    std::vector<std::string> sym(rows), note(rows);
    std::vector<double> px(rows);
    std::vector<int> ends(rows);
    for (int i = 0; i < rows; i++) {
        id[i] = i % 11 == 0 ? INT_MIN : i;
        sym[i] = "S" + std::to_string(i % 5);
        note[i] = i % 3 == 0 ? "" : std::string(i % 30, 'n');
        px[i] = i * 0.25;
        // The array vector's ends grow by 2, so row i holds the values 2i and 2i+1: row 0 gets 0
        // and 1, row 1 gets 2 and 3.
        ends[i] = (i + 1) * 2;
    }
    VectorSP values = Util::createVector(DT_LONG, 0, std::max(rows * 2, 1));
    for (int i = 0; i < rows * 2; i++) {
        long long x = i;
        values->appendLong(&x, 1);
    }
    VectorSP arr = Util::createArrayVector(ints(ends), values);
    ObjectPtr<Table> t = Util::createTable({"id", "sym", "note", "px", "levels"},
                                           {ints(id), texts(DT_SYMBOL, sym), texts(DT_STRING, note), doubles(px), arr});
    EXPECT_FALSE(t.isNull());
    return t;
}

}  // namespace

TEST(MarshalContainer, SetsAndDictionariesRoundTrip) {
    for (const Case& c : setAndDictionaryCases()) {
        ASSERT_FALSE(c.value.isNull()) << c.name;
        std::string b = bytesOf(c.value);
        short flag;
        // The flag's high byte is the form and its low byte the type, the layout the hand-built
        // headers below also use; memcpy reads it in host order.
        memcpy(&flag, b.data(), 2);
        EXPECT_EQ(flag >> 8, c.value->getForm()) << c.name;
        ConstantSP back = fromBytes(b);
        expectSameMembers(c.value, back, c.name);
        // Only an ordered dictionary promises its order, and so its bytes.
        if (c.value->isDictionary() && static_cast<Dictionary&>(*c.value).isOrdered())
            EXPECT_EQ(bytesOf(back), b) << c.name;
    }
}

TEST(MarshalContainer, OrderAndScaleSurvive) {
    for (const Case& c : setAndDictionaryCases()) {
        // Only dictionaries carry an order flag and a value extra parameter to compare.
        if (!c.value->isDictionary()) continue;
        ConstantSP back = fromBytes(bytesOf(c.value));
        EXPECT_EQ(static_cast<Dictionary&>(*back).isOrdered(), static_cast<Dictionary&>(*c.value).isOrdered())
            << c.name;
        if (static_cast<Dictionary&>(*back).isOrdered())
            EXPECT_EQ(back->keys()->getString(), c.value->keys()->getString()) << c.name;
        // The values' extra parameter, the scale in the decimal case, must survive the round trip.
        EXPECT_EQ(back->values()->getExtraParam(), c.value->values()->getExtraParam()) << c.name;
    }
}

TEST(MarshalContainer, TablesRoundTrip) {
    // An empty table, one row and a large table are tried; the table's name must survive as well.
    for (int rows : {0, 1, 9000}) {
        ObjectPtr<Table> t = sampleTable(rows);
        t->setName("quotes");
        std::string b = bytesOf(t);
        short flag;
        memcpy(&flag, b.data(), 2);
        EXPECT_EQ(flag >> 8, DF_TABLE);
        ConstantSP back = fromBytes(b);
        ASSERT_EQ(back->getForm(), DF_TABLE);
        Table& u = static_cast<Table&>(*back);
        EXPECT_EQ(u.getName(), "quotes");
        ASSERT_EQ(u.columns(), 5);
        EXPECT_EQ(u.size(), rows);
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(u.getColumnName(i), t->getColumnName(i));
            EXPECT_EQ(u.getColumnType(i), t->getColumnType(i));
            EXPECT_EQ(u.getColumn(i)->getString(), t->getColumn(i)->getString()) << rows << " col " << i;
        }
        // Marshalling the result again must give the very same bytes.
        EXPECT_EQ(bytesOf(back), b);
    }
}

TEST(MarshalContainer, SubTableViewsMarshalTheirRows) {
    ObjectPtr<Table> t = sampleTable(50);
    struct View { std::string name; ObjectPtr<Table> view; std::vector<int> rows; };
    // A range view of 5 rows starting at row 10, a view by a row list that repeats a row and runs
    // out of order, and an empty range.
    std::vector<View> views = {
        {"range", new SubTable(t, 10, 5), {10, 11, 12, 13, 14}},
        {"rows", new SubTable(t, ints({40, 2, 2})), {40, 2, 2}},
        {"empty range", new SubTable(t, 3, 0), {}},
    };
    for (const View& v : views) {
        ConstantSP back = fromBytes(bytesOf(v.view));
        ASSERT_EQ(back->getForm(), DF_TABLE) << v.name;
        Table& u = static_cast<Table&>(*back);
        // Each view marshals as a plain table holding just its own rows, repeats included, in the
        // view's order.
        ASSERT_EQ(u.size(), (int)v.rows.size()) << v.name;
        for (int c = 0; c < 5; c++) {
            for (size_t r = 0; r < v.rows.size(); r++)
                EXPECT_EQ(u.getColumn(c)->getString((int)r), t->getColumn(c)->getString(v.rows[r])) << v.name;
        }
    }
}

TEST(MarshalContainer, OneRowTableAsBlob) {
    // What the simulators store in their composite output column.
    ObjectPtr<Table> t = Util::createTable({"OrderSysID", "Symbol", "LimitPrice"},
                                           {new Long(42), new String("600000"), new Double(10.5)});
    ASSERT_FALSE(t.isNull());
    // marshall returns a BLOB scalar, the kind of value the composite column holds.
    ConstantSP blob = Util::marshall(t);
    EXPECT_EQ(blob->getType(), DT_BLOB);
    std::string b = blob->getString();
    ConstantSP back = Util::unmarshall(b.data(), (int)b.size());
    EXPECT_EQ(back->size(), 1);
    EXPECT_EQ(static_cast<Table&>(*back).getColumn("Symbol")->getString(0), "600000");
}

TEST(MarshalContainer, TruncatedInputFailsAtEveryPrefix) {
    std::vector<Case> cases = setAndDictionaryCases();
    cases.push_back({"table", sampleTable(3)});
    for (const Case& c : cases) {
        std::string b = bytesOf(c.value);
        // Every cut, from 0 bytes up to one short of the whole, must throw.
        for (size_t cut = 0; cut < b.size(); cut++)
            EXPECT_THROW(Util::unmarshall(b.data(), (int)cut), RuntimeException) << c.name << " cut " << cut;
    }
}

TEST(MarshalContainer, InconsistentContainersAreRefused) {
    // Builds a header: a 2-byte flag with the form in its high byte and the type in its low byte,
    // then a version byte.
    auto flagged = [](int form, int type) {
        short flag = (short)((form << 8) | type);
        return std::string(reinterpret_cast<char*>(&flag), 2) + std::string(1, (char)MARSHAL_VERSION);
    };
    // Four bytes in host order.
    auto i32 = [](int v) { return std::string(reinterpret_cast<char*>(&v), 4); };
    // A vector as these cases lay it out: the header, a count, then the elements; here two ints, 1
    // and 2, and in dblVec a single zero double.
    std::string intVec = flagged(DF_VECTOR, DT_INT) + i32(2) + i32(1) + i32(2);
    std::string dblVec = flagged(DF_VECTOR, DT_DOUBLE) + i32(1) + std::string(8, '\0');
    struct Bad { std::string name, bytes; };
    // Each case breaks one rule: keys of a type other than the set's, a scalar in place of a
    // vector, values that do not match the dictionary's type or count, an order mark of 2, table
    // columns of different lengths or a column given as a scalar, and a column count far beyond
    // the input.
    std::vector<Bad> cases = {
        {"set keys of other type", flagged(DF_SET, DT_LONG) + intVec},
        {"set of a scalar", flagged(DF_SET, DT_INT) + flagged(DF_SCALAR, DT_INT) + i32(1)},
        {"dictionary value type mismatch", flagged(DF_DICTIONARY, DT_DOUBLE) + std::string("\x04\x05\x00", 3) + intVec + intVec},
        {"dictionary sizes differ", flagged(DF_DICTIONARY, DT_DOUBLE) + std::string("\x04\x10\x00", 3) + intVec + dblVec},
        {"dictionary order mark 2", flagged(DF_DICTIONARY, DT_INT) + std::string("\x04\x04\x02", 3) + intVec + intVec},
        {"table columns differ", flagged(DF_TABLE, 0) + i32(0) + i32(2) + i32(1) + "a" + i32(1) + "b" + intVec + dblVec},
        {"table column count beyond input", flagged(DF_TABLE, 0) + i32(0) + i32(1 << 30)},
        {"table column as scalar", flagged(DF_TABLE, 0) + i32(0) + i32(1) + i32(1) + "a" + flagged(0, DT_INT) + i32(1)},
    };
    // Each input must throw RuntimeException rather than give a value.
    for (const Bad& c : cases)
        EXPECT_THROW(Util::unmarshall(c.bytes.data(), (int)c.bytes.size()), RuntimeException) << c.name;
}

}  // namespace marshal_container_test
