/*
 * Tests vectors of durations, each element a unit and a signed length, through one shared table of
 * cases covering every unit, zero, negative lengths, the widest lengths an element holds and the
 * null. durationsOf appends the table in order and expectDuration checks an element read back
 * against its case, so table index and vector index line up throughout. The tests cover appending,
 * setting, filling and nulls, bulk appends from typed and tuple vectors, refusal of values that do
 * not fit, and a marshal round trip.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "AnyVector.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SerialUtil.h"
#include "TemporalScalar.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace duration_vector_test {

using namespace qrn;

namespace {

struct DurationCase {
    const char* label;
    DURATION unit;
    int length;
    // Expected getString of the element; empty for the null.
    const char* text;
};

// Every unit, signs, zero, the widest lengths a vector element holds, and a null.
const std::vector<DurationCase>& cases() {
    // Built once and returned by reference, so every test indexes the same table.
    static const std::vector<DurationCase> all = {
        {"1s", DU_SECOND, 1, "1s"},
        {"2m", DU_MINUTE, 2, "2m"},
        {"ns", DU_NS, 7, "7ns"},
        {"us", DU_US, 8, "8us"},
        {"negative ms", DU_MS, -10, "-10ms"},
        {"hour", DU_HOUR, 3, "3H"},
        {"day", DU_DAY, 5, "5d"},
        {"week", DU_WEEK, 0, "0w"},
        {"month", DU_MONTH, 12, "12M"},
        {"year", DU_YEAR, 2, "2y"},
        {"business day", DU_BUSINESS_DAY, 4, "4B"},
        {"widest", DU_DAY, (1 << 27) - 1, "134217727d"},
        {"widest negative", DU_YEAR, -((1 << 27) - 1), "-134217727y"},
        {"null", DU_NS, INT_MIN, ""},
    };
    return all;
}

void expectDuration(const ConstantSP& got, const DurationCase& c) {
    // ASSERT inside a void helper leaves only the helper; the type and scalar checks must pass
    // before the static_cast to Duration is valid.
    ASSERT_FALSE(got.isNull()) << c.label;
    ASSERT_EQ(got->getType(), DT_DURATION) << c.label;
    ASSERT_TRUE(got->isScalar()) << c.label;
    const Duration& d = static_cast<const Duration&>(*got);
    EXPECT_EQ(d.getUnit(), c.unit) << c.label;
    EXPECT_EQ(d.getLength(), c.length) << c.label;
    // The null is the element whose length is INT_MIN.
    EXPECT_EQ(got->isNull(), c.length == INT_MIN) << c.label;
    EXPECT_TRUE(got->equal(new Duration(c.unit, c.length))) << c.label;
}

VectorSP durationsOf(const std::vector<DurationCase>& cs) {
    // Empty vector with capacity for the cases; each append is checked as it goes.
    VectorSP v = Util::createVector(DT_DURATION, 0, (INDEX)cs.size());
    for (const DurationCase& c : cs) EXPECT_TRUE(v->append(new Duration(c.unit, c.length))) << c.label;
    return v;
}

}  // namespace

TEST(DurationVector, AppendKeepsUnitAndLength) {
    VectorSP v = durationsOf(cases());
    ASSERT_EQ(v->size(), (INDEX)cases().size());
    for (INDEX i = 0; i < v->size(); ++i) {
        const DurationCase& c = cases()[i];
        expectDuration(v->get(i), c);
        EXPECT_EQ(v->getString(i), c.text) << c.label;
        EXPECT_EQ(v->isNull(i), c.length == INT_MIN) << c.label;
    }
    EXPECT_TRUE(v->hasNull());
    EXPECT_EQ(v->get(0)->getString(), "1s");
}

TEST(DurationVector, SetFillAndVoid) {
    VectorSP v = Util::createVector(DT_DURATION, (INDEX)cases().size());
    for (INDEX i = 0; i < v->size(); ++i) {
        const DurationCase& c = cases()[i];
        EXPECT_TRUE(v->set(i, new Duration(c.unit, c.length))) << c.label;
    }
    for (INDEX i = 0; i < v->size(); ++i) expectDuration(v->get(i), cases()[i]);

    // A void value writes the null; a scalar repeats over a range.
    EXPECT_TRUE(v->set(0, new Void()));
    EXPECT_TRUE(v->isNull(0));
    EXPECT_TRUE(v->append(new Void()));
    EXPECT_TRUE(v->isNull(v->size() - 1));
    // Fills two elements starting at index 1, so indices 1 and 2 become 6H.
    EXPECT_TRUE(v->fill(1, 2, new Duration(DU_HOUR, 6), 0));
    EXPECT_EQ(v->getString(1), "6H");
    EXPECT_EQ(v->getString(2), "6H");
    // Slot 0 is the void write, the last two are the table's null and the appended void;
    // everything else is the table's text.
    EXPECT_EQ(v->getString(), "[,6H,6H,8us,-10ms,3H,5d,0w,12M,2y,4B,134217727d,-134217727y,,]");
}

TEST(DurationVector, AppendsWholeVectorsAndTuples) {
    VectorSP src = durationsOf(cases());
    VectorSP copy = Util::createVector(DT_DURATION, 0);
    ASSERT_TRUE(copy->append(src, 0, (int)src->size()));
    // A tuple vector whose elements are Duration scalars, appended below through the same range
    // call as the typed source.
    AnyVector* tuple = new AnyVector(0);
    VectorSP any(tuple);
    for (const DurationCase& c : cases()) any->append(new Duration(c.unit, c.length));
    ASSERT_TRUE(copy->append(any, 0, (int)any->size()));
    ASSERT_EQ(copy->size(), 2 * src->size());
    // i modulo the table size maps the second, tuple-sourced half back onto the same cases.
    for (INDEX i = 0; i < copy->size(); ++i) expectDuration(copy->get(i), cases()[i % cases().size()]);
}

TEST(DurationVector, RefusesWhatItCannotHoldAndStaysIntact) {
    struct Refused {
        const char* label;
        ConstantSP value;
    };
    const std::vector<Refused> refused = {
        {"int", new Int(5)},
        {"double", new Double(1.5)},
        {"string", new String("1s")},
        {"date", new Date(3)},
        {"length past a word", new Duration(DU_SECOND, 1 << 27)},
        {"negative length past a word", new Duration(DU_SECOND, -(1 << 27))},
        {"int max", new Duration(DU_MS, INT_MAX)},
        {"unknown unit", new Duration(static_cast<DURATION>(42), 1)},
    };
    // Each refused value gets a fresh one-element vector, and both append and set must answer
    // false while the size stays 1 and element 0 still reads 1s. A length of 2^27 is refused in
    // either sign, though 2^27 - 1 is accepted in the table.
    for (const Refused& r : refused) {
        VectorSP v = durationsOf({cases()[0]});
        EXPECT_FALSE(v->append(r.value)) << r.label;
        EXPECT_FALSE(v->set(0, r.value)) << r.label;
        ASSERT_EQ(v->size(), 1) << r.label;
        expectDuration(v->get(0), cases()[0]);
    }
}

TEST(DurationVector, MarshalRoundTripKeepsEveryElement) {
    VectorSP v = durationsOf(cases());
    std::string bytes = Util::marshall(v)->getString();
    // Flag, version, size, then one 32-bit word per element.
    EXPECT_EQ(bytes.size(), 2u + 1u + 4u + 4u * cases().size());
    ConstantSP back = Util::unmarshall(bytes.data(), (int)bytes.size());
    ASSERT_FALSE(back.isNull());
    ASSERT_TRUE(back->isVector());
    ASSERT_EQ(back->getType(), DT_DURATION);
    ASSERT_EQ(back->size(), v->size());
    for (INDEX i = 0; i < back->size(); ++i) expectDuration(back->get(i), cases()[i]);
    EXPECT_EQ(back->getString(), v->getString());
    // Marshalling the unmarshalled vector again must reproduce the same bytes.
    EXPECT_EQ(Util::marshall(back)->getString(), bytes);
}

}  // namespace duration_vector_test
