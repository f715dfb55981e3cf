/*
 * Tests the dictionary and set containers against many key types through one table of key kinds,
 * so each scenario runs once per kind. A KeyKind supplies key(i) as a scalar and keys(ids) as a
 * vector built by the same formula, and texts compares printed forms so one assertion serves every
 * type. Ordered dictionaries and sets list keys in first-insertion order: replacing a value keeps
 * a key's place, while removing and re-adding moves it to the end. Further tests cover type
 * refusals, cross-type key matching, null keys, member versions and dictionaries made like a shape
 * of text keys.
 */
#include <gtest/gtest.h>

#include <functional>

#include "BinaryScalar.h"
#include "ContainerTestValues.h"
#include "DecimalScalar.h"
#include "Scalar.h"
#include "Dictionary.h"
#include "Set.h"
#include "ContainerUtil.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace dictionary_test {

using namespace qrn;
using namespace qrn::testing;

namespace {

// How to make keys of one type: key(i) is a scalar, keys({i, j}) a vector, and
// different i give different keys.
struct KeyKind {
    const char* name;
    DATA_TYPE type;
    std::function<ConstantSP(int)> key;
    std::function<ConstantSP(const std::vector<int>&)> keys;
    // Decimal scale for the kind's keys, passed to createDictionary, createSet and vectorOf; zero
    // for the other kinds.
    int scale = 0;
};

// A kind whose vectors are built from its scalars.
KeyKind fromScalars(const char* name, DATA_TYPE type, std::function<ConstantSP(int)> key, int scale = 0) {
    // Builds the vector from key(i) one id at a time and hands it to vectorOf with the kind's type
    // and scale, so vector keys equal the scalar keys.
    auto keys = [type, key, scale](const std::vector<int>& ids) {
        std::vector<ConstantSP> items;
        for (int i : ids) items.push_back(key(i));
        return vectorOf(type, items, scale);
    };
    return {name, type, key, keys, scale};
}

// Sixteen zeroed bytes with the first set from i and a fixed last byte; the cast keeps only the
// low 8 bits of i, so keys differ only for i in 0..255, and the tests stay below 10.
ConstantSP bytes16(int i, DATA_TYPE type) {
    unsigned char raw[16] = {};
    raw[0] = static_cast<unsigned char>(i);
    raw[15] = 0x42;
    // Any type other than DT_UUID yields an IPAddr.
    if (type == DT_UUID) return new Uuid(raw);
    return new IPAddr(raw);
}

template <class F>
std::vector<long long> mapped(const std::vector<int>& ids, F f) {
    std::vector<long long> out;
    for (int i : ids) out.push_back(f(i));
    return out;
}

// Each kind's scalar and vector lambdas share one formula: INT key(2) is 20, LONG adds 5000000000
// so keys need more than 32 bits, and DECIMAL128 shifts i left by 70 bits so nonzero keys need
// more than 64.
std::vector<KeyKind> keyKinds() {
    return {
        {"INT", DT_INT, [](int i) { return intScalar(i * 10); },
         [](const std::vector<int>& ids) { return intVector(mapped(ids, [](int i) { return i * 10; })); }},
        {"LONG", DT_LONG, [](int i) { return intScalar(5000000000LL + i, DT_LONG); },
         [](const std::vector<int>& ids) {
             return intVector(mapped(ids, [](int i) { return 5000000000LL + i; }), DT_LONG);
         }},
        {"DATE", DT_DATE, [](int i) { return intScalar(19000 + i, DT_DATE); },
         [](const std::vector<int>& ids) { return intVector(mapped(ids, [](int i) { return 19000 + i; }), DT_DATE); }},
        {"TIMESTAMP", DT_TIMESTAMP, [](int i) { return intScalar(1700000000000LL + i, DT_TIMESTAMP); },
         [](const std::vector<int>& ids) {
             return intVector(mapped(ids, [](int i) { return 1700000000000LL + i; }), DT_TIMESTAMP);
         }},
        {"DOUBLE", DT_DOUBLE, [](int i) { return doubleScalar(i + 0.5); },
         [](const std::vector<int>& ids) {
             std::vector<double> v;
             for (int i : ids) v.push_back(i + 0.5);
             return doubleVector(v);
         }},
        {"STRING", DT_STRING, [](int i) { return stringScalar("k" + std::to_string(i)); },
         [](const std::vector<int>& ids) {
             std::vector<std::string> v;
             for (int i : ids) v.push_back("k" + std::to_string(i));
             return stringVector(v);
         }},
        {"SYMBOL", DT_SYMBOL, [](int i) { return stringScalar("s" + std::to_string(i)); },
         [](const std::vector<int>& ids) {
             std::vector<std::string> v;
             for (int i : ids) v.push_back("s" + std::to_string(i));
             return stringVector(v, DT_SYMBOL);
         }},
        {"INT128", DT_INT128, [](int i) { return int128Scalar(1000 + i); },
         [](const std::vector<int>& ids) { return int128Vector(mapped(ids, [](int i) { return 1000 + i; })); }},
        fromScalars("SHORT", DT_SHORT, [](int i) { return intScalar(i - 3, DT_SHORT); }),
        fromScalars("FLOAT", DT_FLOAT, [](int i) { return ConstantSP(new Float(i * 0.25f)); }),
        fromScalars("DECIMAL32", DT_DECIMAL32, [](int i) { return ConstantSP(new Decimal<int>(3, 1500 + i)); }, 3),
        fromScalars("DECIMAL64", DT_DECIMAL64, [](int i) { return ConstantSP(new Decimal<long long>(2, 105 + i)); },
                    2),
        fromScalars("DECIMAL128", DT_DECIMAL128,
                    [](int i) { return ConstantSP(new Decimal<int128>(10, static_cast<int128>(i) << 70)); }, 10),
        fromScalars("UUID", DT_UUID, [](int i) { return bytes16(i, DT_UUID); }),
        fromScalars("IPADDR", DT_IPADDR, [](int i) { return bytes16(i, DT_IPADDR); }),
        fromScalars("BLOB", DT_BLOB, [](int i) {
            ConstantSP c = Util::createConstant(DT_BLOB);
            c->setString(QuorinString(std::string("b\0") + std::to_string(i)));
            return c;
        }),
    };
}

}  // namespace

TEST(DictionaryTest, ScalarSetGetAndOrder) {
    for (const KeyKind& kind : keyKinds()) {
        SCOPED_TRACE(kind.name);
        // The fifth argument asks for an ordered dictionary and the last passes the kind's decimal
        // scale; getType reports the value type, not the key type.
        DictionarySP d = Util::createDictionary(kind.type, SymbolBaseSP(), DT_INT, SymbolBaseSP(), true, kind.scale);
        ASSERT_FALSE(d.isNull());
        EXPECT_EQ(d->getForm(), DF_DICTIONARY);
        EXPECT_EQ(d->getKeyType(), kind.type);
        EXPECT_EQ(d->getValueType(), DT_INT);
        EXPECT_EQ(d->getType(), DT_INT);
        EXPECT_TRUE(d->isOrdered());
        // Inserted in the order 2, 0, 1, so after key 0 is replaced the keys must still read 2, 0,
        // 1 and the values 102, 7, 101.
        for (int i : {2, 0, 1}) ASSERT_TRUE(d->set(kind.key(i), intScalar(100 + i)));
        EXPECT_TRUE(d->set(kind.key(0), intScalar(7)));  // replace keeps the position
        EXPECT_EQ(d->size(), 3);
        EXPECT_EQ(d->getMember(kind.key(1))->getInt(), 101);
        EXPECT_EQ(d->get(kind.key(0))->getInt(), 7);
        EXPECT_TRUE(d->contain(kind.key(2)));
        EXPECT_FALSE(d->contain(kind.key(9)));
        // A missing key answers a null scalar from getMember rather than failing.
        EXPECT_TRUE(d->getMember(kind.key(9))->isNull());
        // Printed forms are compared because keys come back as a vector of the kind's own type.
        EXPECT_EQ(texts(d->keys()), texts(kind.keys({2, 0, 1})));
        EXPECT_EQ(texts(d->values()), (std::vector<std::string>{"102", "7", "101"}));
    }
}

TEST(DictionaryTest, BulkSetRemoveAndVectorLookup) {
    for (const KeyKind& kind : keyKinds()) {
        SCOPED_TRACE(kind.name);
        DictionarySP d =
            Util::createDictionary(kind.type, SymbolBaseSP(), DT_LONG, SymbolBaseSP(), true, kind.scale);
        ASSERT_FALSE(d.isNull());
        ASSERT_TRUE(d->set(kind.key(1), intScalar(1, DT_LONG)));
        // A repeated key within one bulk set: the last value wins.
        ASSERT_TRUE(d->set(kind.keys({3, 1, 4, 3}), intVector({30, 10, 40, 33}, DT_LONG)));
        // Key 1 already existed, so it keeps first place and takes 10; key 3 first takes 30 and
        // then 33; key 4 takes 40, giving keys 1, 3, 4 and values 10, 33, 40.
        EXPECT_EQ(d->size(), 3);
        EXPECT_EQ(texts(d->keys()), texts(kind.keys({1, 3, 4})));
        EXPECT_EQ(texts(d->values()), (std::vector<std::string>{"10", "33", "40"}));
        EXPECT_FALSE(d->set(kind.keys({5, 6}), intVector({1}, DT_LONG)));  // lengths differ
        // The refused bulk set wrote nothing: the size is still 3, so neither key 5 nor key 6 was
        // added.
        EXPECT_EQ(d->size(), 3);

        // A vector lookup answers a vector of the same length, in lookup order, with a null where
        // the key is absent.
        ConstantSP found = d->getMember(kind.keys({4, 9, 1}));
        ASSERT_EQ(found->size(), 3);
        EXPECT_EQ(found->getLong(0), 40);
        EXPECT_TRUE(found->isNull(1));
        EXPECT_EQ(found->getLong(2), 10);

        EXPECT_TRUE(d->remove(kind.key(3)));
        EXPECT_TRUE(d->remove(kind.key(9)));  // absent: ignored
        EXPECT_EQ(d->size(), 2);
        EXPECT_FALSE(d->contain(kind.key(3)));
        // Removing key 3 closes the gap: keys 1 and 4 keep their order and their values.
        EXPECT_EQ(texts(d->keys()), texts(kind.keys({1, 4})));
        EXPECT_EQ(texts(d->values()), (std::vector<std::string>{"10", "40"}));
        // Re-adding a removed key appends it at the end.
        ASSERT_TRUE(d->set(kind.key(3), intScalar(3, DT_LONG)));
        EXPECT_EQ(texts(d->keys()), texts(kind.keys({1, 4, 3})));
        d->clear();
        EXPECT_EQ(d->size(), 0);
        EXPECT_EQ(d->keys()->size(), 0);
    }
}

TEST(DictionaryTest, ManyKeysSurviveGrowthAndRemoval) {
    // An unordered dictionary (fifth argument false) filled in one bulk set; multiplying by 7919
    // keeps the 5000 keys distinct.
    DictionarySP d = Util::createDictionary(DT_LONG, SymbolBaseSP(), DT_LONG, SymbolBaseSP(), false);
    std::vector<long long> keys, values;
    for (long long i = 0; i < 5000; ++i) {
        keys.push_back(i * 7919);
        values.push_back(i);
    }
    ASSERT_TRUE(d->set(intVector(keys, DT_LONG), intVector(values, DT_LONG)));
    EXPECT_EQ(d->size(), 5000);
    std::vector<long long> evens;
    for (long long i = 0; i < 5000; i += 2) evens.push_back(i * 7919);
    // Removing every even index by vector leaves the 2500 odd ones.
    ASSERT_TRUE(d->remove(intVector(evens, DT_LONG)));
    EXPECT_EQ(d->size(), 2500);
    // Spot checks at both ends: odd i still reads value i, even i (0 and 2) now reads null.
    for (long long i : {0LL, 1LL, 2LL, 4999LL}) {
        ConstantSP v = d->getMember(intScalar(i * 7919, DT_LONG));
        if (i % 2) {
            EXPECT_EQ(v->getLong(), i);
        } else {
            EXPECT_TRUE(v->isNull());
        }
    }
}

TEST(DictionaryTest, TypeMismatchesAreRefused) {
    // Omitting the order flag gives an unordered dictionary with INT keys and DOUBLE values.
    DictionarySP d = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    ASSERT_FALSE(d.isNull());
    EXPECT_FALSE(d->isOrdered());
    // A string key or a string value is refused with false, and contain with a wrong-typed key
    // answers false; nothing is stored, so the size stays 0.
    EXPECT_FALSE(d->set(stringScalar("a"), doubleScalar(1)));
    EXPECT_FALSE(d->set(intScalar(1), stringScalar("x")));
    EXPECT_FALSE(d->contain(stringScalar("a")));
    EXPECT_EQ(d->size(), 0);
    EXPECT_TRUE(d->set(intScalar(1), intScalar(2)));  // numbers convert
    EXPECT_DOUBLE_EQ(d->getMember(intScalar(1))->getDouble(), 2.0);
}

TEST(DictionaryTest, AnyValuesAndText) {
    // ANY values hold whatever is set, scalars and vectors alike, under STRING keys.
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    ASSERT_FALSE(d.isNull());
    ASSERT_TRUE(d->set(stringScalar("a"), intScalar(1)));
    ASSERT_TRUE(d->set(stringScalar("b"), stringScalar("x")));
    ASSERT_TRUE(d->set(stringScalar("c"), intVector({1, 2})));
    // getMember also takes a plain C string as the key.
    EXPECT_EQ(d->getMember("b")->getString(), "x");
    EXPECT_EQ(d->getMember(stringScalar("c"))->size(), 2);
    ASSERT_TRUE(d->set(stringScalar("c"), stringVector({"p", "q", "r"})));  // replaced whole
    EXPECT_EQ(d->getMember(stringScalar("c"))->size(), 3);
    EXPECT_EQ(d->size(), 3);
    // An absent key may answer either an empty pointer or a null scalar; both are accepted.
    EXPECT_TRUE(d->getMember("zz").isNull() || d->getMember("zz")->isNull());

    DictionarySP small = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_INT, SymbolBaseSP(), true);
    small->set(stringScalar("a"), intScalar(1));
    small->set(stringScalar("b"), intScalar(2));
    // Text form is key->value per entry, joined by newlines in insertion order, with no trailing
    // newline.
    EXPECT_EQ(small->getString(), "a->1\nb->2");
}

TEST(DictionaryTest, MembersFollowTheVersionOfPlainDictionariesOfObjectsOnly) {
    struct Case {
        const char* name;
        DictionarySP dict;
        bool follows;
    };
    const Case cases[] = {
        {"text keys, ANY", Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true), true},
        {"int keys, ANY", Util::createDictionary(DT_INT, SymbolBaseSP(), DT_ANY, SymbolBaseSP()), true},
        // Typed values are made per read: no member object to keep.
        {"text keys, DOUBLE", Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.dict.isNull());
        EXPECT_EQ(c.dict->membersFollowVersion(), c.follows);
        // None of them lists itself without a key vector.
        int visited = 0;
        // The callback receives the context pointer and counts calls through it, so visited stays
        // 0 only if no entry is visited.
        auto count = [](void* n, std::string_view, const ConstantSP&) { ++*static_cast<int*>(n); };
        EXPECT_FALSE(c.dict->visitTextEntries(count, &visited));
        EXPECT_EQ(visited, 0);
    }
    // While the version stays, a key answers the same member object; any write moves the version.
    DictionarySP d = cases[0].dict;
    ASSERT_TRUE(d->set(stringScalar("a"), doubleScalar(1.5)));
    unsigned long long version = d->version();
    EXPECT_EQ(d->getMember("a").get(), d->getMember("a").get());
    // Four writes in turn: replacing a value, adding key b, removing b again and clearing; version
    // is carried forward, so each write is compared with the one just before it.
    for (const std::function<void()>& write : std::vector<std::function<void()>>{
             [&] { d->set(stringScalar("a"), doubleScalar(2.5)); }, [&] { d->set(stringScalar("b"), intScalar(1)); },
             [&] { d->remove(stringScalar("b")); }, [&] { d->clear(); }}) {
        write();
        EXPECT_NE(d->version(), version);
        version = d->version();
    }
}

TEST(DictionaryTest, FactoryRefusals) {
    // Each of these key types makes both factories answer an empty pointer instead of a container.
    for (DATA_TYPE keyType : {DT_VOID, DT_ANY, DT_FUNCTIONDEF, DT_DICTIONARY}) {
        SCOPED_TRACE(keyType);
        EXPECT_TRUE(Util::createDictionary(keyType, SymbolBaseSP(), DT_INT, SymbolBaseSP()).isNull());
        EXPECT_TRUE(Util::createSet(keyType, SymbolBaseSP(), 0).isNull());
    }
    // A DT_VOID value type is refused as well, even with a valid key type.
    EXPECT_TRUE(Util::createDictionary(DT_INT, SymbolBaseSP(), DT_VOID, SymbolBaseSP()).isNull());
}

TEST(SetTest, AppendContainRemove) {
    for (const KeyKind& kind : keyKinds()) {
        SCOPED_TRACE(kind.name);
        // A set of the kind's type, with the kind's scale for decimal keys.
        SetSP s = Util::createSet(kind.type, SymbolBaseSP(), 4, kind.scale);
        ASSERT_FALSE(s.isNull());
        EXPECT_EQ(s->getForm(), DF_SET);
        EXPECT_EQ(s->getType(), kind.type);
        ASSERT_TRUE(s->append(kind.key(1)));
        // Duplicates are dropped, both against existing members and within the vector, and new
        // keys keep first-seen order: 1, then 2 and 3.
        ASSERT_TRUE(s->append(kind.keys({2, 1, 3, 2})));
        EXPECT_EQ(s->size(), 3);
        EXPECT_EQ(texts(s->keys()), texts(kind.keys({1, 2, 3})));
        EXPECT_TRUE(s->contain(kind.key(3)));
        EXPECT_FALSE(s->contain(kind.key(8)));

        ConstantSP found = Util::createVector(DT_BOOL, 3, 3);
        // The vector form of contain writes one bool per probe into the given DT_BOOL vector: 3
        // present, 8 absent, 1 present.
        s->contain(kind.keys({3, 8, 1}), found);
        EXPECT_EQ(found->getBool(0), 1);
        EXPECT_EQ(found->getBool(1), 0);
        EXPECT_EQ(found->getBool(2), 1);

        // The absent 8 does not make the removal fail; only 1 goes, leaving 2 and 3 in order.
        EXPECT_TRUE(s->remove(kind.keys({1, 8})));
        EXPECT_EQ(s->size(), 2);
        EXPECT_FALSE(s->contain(kind.key(1)));
        EXPECT_EQ(texts(s->keys()), texts(kind.keys({2, 3})));
        s->clear();
        EXPECT_EQ(s->size(), 0);
        EXPECT_TRUE(s->append(kind.key(1)));
        EXPECT_EQ(s->size(), 1);
    }
}

TEST(SetTest, RefusesOtherTypesAndPrints) {
    SetSP s = Util::createSet(DT_INT, SymbolBaseSP(), 0);
    // A wrong-typed scalar or vector is refused and adds nothing.
    EXPECT_FALSE(s->append(stringScalar("a")));
    EXPECT_FALSE(s->append(stringVector({"a"})));
    EXPECT_EQ(s->size(), 0);
    s->append(intVector({3, 1}));
    EXPECT_EQ(s->getString(), "set(3,1)");
    // getValue returns a separate copy: the later append of 9 grows only s, leaving copy at 2.
    ConstantSP copy = s->getValue();
    s->append(intScalar(9));
    EXPECT_EQ(copy->size(), 2);
    EXPECT_EQ(s->size(), 3);
}

TEST(DictionaryTest, KeysMatchByValueAcrossRepresentations) {
    // A decimal key is found from any number of the same value.
    DictionarySP dec = Util::createDictionary(DT_DECIMAL64, SymbolBaseSP(), DT_INT, SymbolBaseSP(), false, 2);
    // The key is 3.00, held as 300 at scale 2.
    ASSERT_TRUE(dec->set(ConstantSP(new Decimal<long long>(2, 300)), intScalar(1)));
    // Lookup compares values, so INT 3 and 3.0000 at scale 4 find the key, while the DOUBLE 3.01
    // does not.
    EXPECT_TRUE(dec->contain(intScalar(3)));
    EXPECT_TRUE(dec->contain(ConstantSP(new Decimal<long long>(4, 30000))));
    EXPECT_FALSE(dec->contain(doubleScalar(3.01)));

    // 0.0 and -0.0 are one key; integers find floating keys.
    SetSP floats = Util::createSet(DT_DOUBLE, SymbolBaseSP(), 0);
    // 0.0 and -0.0 count as one member, so three inputs give two.
    ASSERT_TRUE(floats->append(doubleVector({0.0, -0.0, 2.0})));
    EXPECT_EQ(floats->size(), 2);
    EXPECT_TRUE(floats->contain(intScalar(2)));

    // Temporal keys only match their own unit.
    DictionarySP dates = Util::createDictionary(DT_DATE, SymbolBaseSP(), DT_INT, SymbolBaseSP());
    ASSERT_TRUE(dates->set(intScalar(19000, DT_DATE), intScalar(1)));
    // A plain INT with the same number neither finds nor sets a DATE key.
    EXPECT_FALSE(dates->contain(intScalar(19000)));
    EXPECT_FALSE(dates->set(intScalar(19000), intScalar(2)));
    EXPECT_TRUE(dates->contain(intScalar(19000, DT_DATE)));

    // STRING and SYMBOL values look up each other's keys.
    DictionarySP syms = Util::createDictionary(DT_SYMBOL, SymbolBaseSP(), DT_INT, SymbolBaseSP());
    ASSERT_TRUE(syms->set(stringVector({"x", "y"}), intVector({1, 2})));
    // Keys were written from STRING values into a SYMBOL dictionary and are then found by a STRING
    // scalar and by a C string.
    EXPECT_EQ(syms->getMember(stringScalar("y"))->getInt(), 2);
    EXPECT_EQ(syms->getMember("x")->getInt(), 1);
}

TEST(DictionaryTest, NullKeysAreOrdinaryKeys) {
    DictionarySP d = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_STRING, SymbolBaseSP(), true);
    ConstantSP nullInt = Util::createNullConstant(DT_INT);
    ASSERT_TRUE(d->set(nullInt, stringScalar("none")));
    // INT_MIN in the key vector is the INT null, so it hits the existing null key and overwrites
    // none with again; only key 1 is new, giving size 2.
    ASSERT_TRUE(d->set(intVector({1, INT_MIN}), stringVector({"one", "again"})));
    EXPECT_EQ(d->size(), 2);
    EXPECT_EQ(d->getMember(nullInt)->getString(), "again");
}

TEST(SetTest, StringKeysWithZeroBytesStayWhole) {
    // "a\0b" and "a" are different keys, whether they arrive one by one or as a vector.
    const std::string withZero("a\0b", 3);
    SetSP s = Util::createSet(DT_STRING, SymbolBaseSP(), 4);
    VectorSP keys = Util::createVector(DT_STRING, 0, 2);
    std::string texts[2] = {withZero, "a"};
    ASSERT_TRUE(keys->appendString(texts, 2));
    ASSERT_TRUE(s->append(keys));
    EXPECT_EQ(s->size(), 2);
    EXPECT_TRUE(s->contain(ConstantSP(new String(withZero))));
    EXPECT_TRUE(s->contain(ConstantSP(new String("a"))));
    // ab is absent: the zero byte inside the stored key takes part in matching.
    EXPECT_FALSE(s->contain(ConstantSP(new String("ab"))));
}

// A dictionary made like a shape: the shape's keys in their order, the given values, its own
// entries (writing one leaves the shape and its siblings alone); shapes it cannot copy are refused.
TEST(DictionaryTest, MadeLikeAShapeOfTextKeys) {
    const char* names[] = {"symbol", "lastDayLongPosition", "a", "longPosition", "todayBuyValueOfTheSessionSoFar"};
    DictionarySP shape = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    // The shape holds Void values under five text keys.
    for (const char* n : names) shape->set(new String(n), new Void());
    // Values are given in the shape's key order, one per key, so lastDayLongPosition takes 1 here
    // and todayBuyValueOfTheSessionSoFar takes 9.5 in second.
    DictionarySP first = Util::createDictionaryLike(*shape, {new String("X"), new Long(1), new Double(2.5), new Long(3),
                                                             new Double(4.5)});
    DictionarySP second = Util::createDictionaryLike(*shape, {new String("Y"), new Long(6), new Double(7.5),
                                                              new Long(8), new Double(9.5)});
    ASSERT_FALSE(first.isNull());
    ASSERT_FALSE(second.isNull());
    EXPECT_EQ(first->keys()->getString(), shape->keys()->getString());
    EXPECT_EQ(first->getMember(std::string("lastDayLongPosition"))->getLong(), 1);
    EXPECT_EQ(second->getMember(ConstantSP(new String("todayBuyValueOfTheSessionSoFar")))->getDouble(), 9.5);
    EXPECT_TRUE(first->getMember(std::string("missing"))->isNull());
    // Replacing a value and adding a key in first changes neither second nor shape: first grows to
    // 6 while shape stays at 5 and keeps its Void.
    first->set(new String("longPosition"), new Long(30));
    first->set(new String("new"), new Long(1));
    EXPECT_EQ(first->getMember(std::string("longPosition"))->getLong(), 30);
    EXPECT_EQ(second->getMember(std::string("longPosition"))->getLong(), 8);
    EXPECT_EQ(shape->size(), 5);
    EXPECT_TRUE(shape->getMember(std::string("longPosition"))->isNull());
    EXPECT_EQ(first->size(), 6);

    EXPECT_TRUE(Util::createDictionaryLike(*shape, {new Long(1)}).isNull());  // another count
    DictionarySP typed = Util::createDictionary(DT_STRING, nullptr, DT_LONG, nullptr);
    typed->set(new String("a"), new Long(1));
    // A shape whose values are typed LONG rather than ANY is refused.
    EXPECT_TRUE(Util::createDictionaryLike(*typed, {new Long(1)}).isNull());
    DictionarySP integral = Util::createDictionary(DT_INT, nullptr, DT_ANY, nullptr);
    integral->set(new Int(1), new Long(1));
    // A shape with INT keys is refused even with ANY values.
    EXPECT_TRUE(Util::createDictionaryLike(*integral, {new Long(1)}).isNull());
    DictionarySP removed = Util::createDictionary(DT_STRING, nullptr, DT_ANY, nullptr);
    removed->set(new String("a"), new Long(1));
    removed->set(new String("b"), new Long(2));
    removed->remove(new String("a"));
    // A shape that has had an entry removed is refused, though its one remaining key matches the
    // one value given.
    EXPECT_TRUE(Util::createDictionaryLike(*removed, {new Long(1)}).isNull());
}

}  // namespace dictionary_test
