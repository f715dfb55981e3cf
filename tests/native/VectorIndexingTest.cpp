// Reads and writes by positions, masks and index vectors; null filling.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "AnyVector.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace vector_indexing_test {

using namespace qrn;

namespace {

// Fills a vector of any numeric type through appendDouble, so one helper serves int, long and
// double vectors. EXPECT rather than ASSERT lets it still return the vector when the append fails.
VectorSP make(DATA_TYPE type, std::vector<double> values) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    EXPECT_TRUE(v->appendDouble(values.data(), static_cast<int>(values.size())));
    return v;
}

// The type defaults to string, but symbol vectors are built the same way.
VectorSP strings(std::vector<std::string> values, DATA_TYPE type = DT_STRING) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    v->appendString(values.data(), static_cast<int>(values.size()));
    return v;
}

}  // namespace

// Positions outside 0..size-1, here -1 and 3, read as the null of the output type: LLONG_MIN,
// DOUBLE_NULL or BOOL_NULL. isNull marks them 1. Nonzero values read as bool 1.
TEST(VectorIndexing, ReadsByPositionsGiveNullsOutside) {
    VectorSP v = make(DT_LONG, {10, 20, 30});
    INDEX idx[] = {2, -1, 0, 3};
    long long l[4];
    ASSERT_TRUE(v->getLong(idx, 4, l));
    EXPECT_EQ(std::vector<long long>(l, l + 4), (std::vector<long long>{30, LLONG_MIN, 10, LLONG_MIN}));
    double d[4];
    ASSERT_TRUE(v->getDouble(idx, 4, d));
    EXPECT_EQ(d[1], DOUBLE_NULL);
    EXPECT_EQ(d[2], 10.0);
    char b[4];
    ASSERT_TRUE(v->getBool(idx, 4, b));
    EXPECT_EQ(std::vector<char>(b, b + 4), (std::vector<char>{1, BOOL_NULL, 1, BOOL_NULL}));
    ASSERT_TRUE(v->isNull(idx, 4, b));
    EXPECT_EQ(std::vector<char>(b, b + 4), (std::vector<char>{0, 1, 0, 1}));
    // More positions than one internal block.
    std::vector<INDEX> many(3000);
    // i % 3 cycles through 0, 1, 2, so 2999 reads 30, 1501 reads 20 and 1500 reads 10.
    for (int i = 0; i < 3000; ++i) many[i] = i % 3;
    std::vector<int> out(3000);
    ASSERT_TRUE(v->getInt(many.data(), 3000, out.data()));
    EXPECT_EQ(out[2999], 30);
    EXPECT_EQ(out[1501], 20);
    EXPECT_EQ(out[1500], 10);
}

// get chooses by its argument. A bool mask keeps the positions flagged 1, so 0 and a null flag
// both drop the element. An int scalar picks one element, and position 7 gives a null scalar.
// createIndexVector(start, length) picks a run of positions; on three strings, 1 with length 3
// runs past the end and the last read is "".
TEST(VectorIndexing, GetByIndexKinds) {
    VectorSP v = make(DT_DOUBLE, {0.5, 1.5, 2.5, 3.5});
    VectorSP mask = Util::createVector(DT_BOOL, 0, 4);
    char m[] = {1, 0, BOOL_NULL, 1};
    mask->appendBool(m, 4);
    EXPECT_EQ(v->get(ConstantSP(mask))->getString(), "[0.5,3.5]");
    ConstantSP two = Util::createConstant(DT_INT);
    two->setInt(2);
    EXPECT_EQ(v->get(two)->getDouble(), 2.5);
    EXPECT_TRUE(v->get(7)->isNull());
    EXPECT_EQ(v->get(ConstantSP(Util::createIndexVector(1, 2)))->getString(), "[1.5,2.5]");
    VectorSP s = strings({"a", "b", "c"});
    EXPECT_EQ(s->get(ConstantSP(Util::createIndexVector(1, 3)))->getString(), "[\"b\",\"c\",\"\"]");
}

// A scalar value is written to each indexed position. A vector of positions pairs with values
// element by element: 3 gets 7, 0 gets 8, and the out-of-range 9 is skipped without failing. A
// value vector shorter than the positions is refused and changes nothing. set(1, values, 1) copies
// values[1] (6.0) into position 1.
TEST(VectorIndexing, SetByIndexVector) {
    VectorSP v = make(DT_INT, {0, 0, 0, 0});
    ConstantSP five = Util::createConstant(DT_INT);
    five->setInt(5);
    ASSERT_TRUE(v->set(ConstantSP(Util::createIndexVector(1, 2)), five));
    EXPECT_EQ(v->getString(), "[0,5,5,0]");
    VectorSP positions = make(DT_INT, {3, 0, 9});
    ASSERT_TRUE(v->set(ConstantSP(positions), ConstantSP(make(DT_DOUBLE, {7, 8, 9}))));
    EXPECT_EQ(v->getString(), "[8,5,5,7]");
    EXPECT_FALSE(v->set(ConstantSP(positions), ConstantSP(make(DT_DOUBLE, {1}))));
    EXPECT_EQ(v->getString(), "[8,5,5,7]");
    ASSERT_TRUE(v->set(1, ConstantSP(make(DT_DOUBLE, {4.0, 6.0})), 1));
    EXPECT_EQ(v->getInt(1), 6);
    EXPECT_FALSE(v->set(10, five, 0));
}

// A scalar replaces each null. A vector of equal length fills null i from its element i, here 7
// and 9. The empty string counts as the string null.
TEST(VectorIndexing, NullFill) {
    VectorSP v = make(DT_DOUBLE, {1, DOUBLE_NULL, 3, DOUBLE_NULL});
    ConstantSP zero = Util::createConstant(DT_DOUBLE);
    v->nullFill(zero);
    EXPECT_EQ(v->getString(), "[1,0,3,0]");
    EXPECT_FALSE(v->hasNull());
    VectorSP w = make(DT_INT, {INT_MIN, 2, INT_MIN});
    w->nullFill(make(DT_INT, {7, 8, 9}));
    EXPECT_EQ(w->getString(), "[7,2,9]");
    VectorSP s = strings({"", "x"});
    ConstantSP dash = Util::createConstant(DT_STRING);
    dash->setString(QuorinString("-"));
    s->nullFill(dash);
    EXPECT_EQ(s->getString(), "[\"-\",\"x\"]");
}

// Null vectors of each storage layout: numbers show nulls as blanks, strings and symbols as "",
// and ANY uses parentheses.
TEST(VectorIndexing, NullVectorsOfEachLayout) {
    struct Case {
        DATA_TYPE type;
        const char* text;
    } cases[] = {{DT_INT, "[,]"}, {DT_STRING, "[\"\",\"\"]"}, {DT_SYMBOL, "[\"\",\"\"]"},
                 {DT_ANY, "(,)"}, {DT_DECIMAL64, "[,]"},  {DT_UUID, "[,]"}};
    for (const Case& c : cases) {
        VectorSP v = Util::createNullVector(c.type, 2, 2);
        ASSERT_FALSE(v.isNull()) << c.type;
        EXPECT_TRUE(v->isNull(0) && v->isNull(1)) << c.type;
        EXPECT_TRUE(v->hasNull()) << c.type;
        EXPECT_EQ(v->getString(), c.text) << c.type;
    }
    // The converter's way: fill with the shared null value.
    VectorSP v = Util::createVector(DT_LONG, 3);
    // Filling with a Void value nulls the positions in both numeric and string storage.
    ASSERT_TRUE(v->fill(0, 3, new Void(true)));
    EXPECT_TRUE(v->isNull(2));
    VectorSP s = Util::createVector(DT_STRING, 3);
    ASSERT_TRUE(s->fill(0, 3, new Void(true)));
    EXPECT_TRUE(s->isNull(1));
}

// The view covers source elements 2..4 and shares their storage. gather uses positions within the
// window, where 3 and -1 fall outside and read as nulls. getSubVector clips 1..10 to the window's
// end. Nulling source[3] shows through the view's hasNull.
TEST(VectorIndexing, ViewsGatherFromTheirWindow) {
    VectorSP source = make(DT_INT, {0, 1, 2, 3, 4, 5});
    VectorSP view = new SubVector(source, 2, 3);
    INDEX idx[] = {0, 2, 3, -1};
    EXPECT_EQ(view->gather(idx, 4)->getString(), "[2,4,,]");
    EXPECT_EQ(view->getSubVector(1, 10)->getString(), "[3,4]");
    EXPECT_FALSE(view->hasNull());
    source->setNull(3);
    EXPECT_TRUE(view->hasNull());
}

// Positions -1, 1 (one past the end) and INT_MIN read as null through isNull, get and getString
// for each layout.
TEST(VectorIndexing, ElementReadsOutsideTheVectorAreNulls) {
    VectorSP any = Util::createVector(DT_ANY, 0, 1);
    any->append(Util::createConstant(DT_INT));
    std::vector<VectorSP> vectors{make(DT_INT, {1}), make(DT_DOUBLE, {1}), strings({"a"}),
                                  strings({"a"}, DT_SYMBOL), any, Util::createVector(DT_UUID, 1)};
    for (const VectorSP& v : vectors) {
        for (INDEX i : {-1, 1, INT_MIN}) {
            EXPECT_TRUE(v->isNull(i)) << v->getType() << " at " << i;
            EXPECT_TRUE(v->get(i)->isNull()) << v->getType() << " at " << i;
            EXPECT_EQ(v->getString(i), "") << v->getType() << " at " << i;
        }
    }
    EXPECT_EQ(make(DT_DOUBLE, {1.5})->getInt(3), INT_MIN);
    ConstantSP big = Util::createConstant(DT_INT);
    big->setInt(5);
    EXPECT_TRUE(any->get(big)->isNull());
}

// Appending timestamps converts the values. The date, month, datehour and minute forms drop the
// finer fields, the nanotimestamp scales up, and time keeps only the time of day. The null stays
// null, which shows as the trailing blank.
TEST(VectorIndexing, TemporalValuesConvertBetweenUnits) {
    const long long ms = 1704160800123LL;  // 2024.01.02T02:00:00.123
    VectorSP ts = Util::createVector(DT_TIMESTAMP, 0, 2);
    long long raw[] = {ms, LLONG_MIN};
    ts->appendLong(raw, 2);
    struct Case {
        DATA_TYPE type;
        const char* text;
    } cases[] = {
        {DT_DATE, "[2024.01.02,]"},
        {DT_MONTH, "[2024.01M,]"},
        {DT_DATETIME, "[2024.01.02T02:00:00,]"},
        {DT_DATEHOUR, "[2024.01.02T02,]"},
        {DT_NANOTIMESTAMP, "[2024.01.02T02:00:00.123000000,]"},
        {DT_TIME, "[02:00:00.123,]"},
        {DT_MINUTE, "[02:00m,]"},
    };
    for (const Case& c : cases) {
        VectorSP v = Util::createVector(c.type, 0, 2);
        ASSERT_TRUE(v->append(ts)) << c.type;
        EXPECT_EQ(v->getString(), c.text) << c.type;
    }
    // Before the epoch a moment rounds down to its day.
    VectorSP early = Util::createVector(DT_DATETIME, 1);
    early->setInt(0, -1);
    VectorSP day = Util::createVector(DT_DATE, 0, 1);
    ASSERT_TRUE(day->append(early));
    EXPECT_EQ(day->getString(), "[1969.12.31]");
    // A month's moment is its first day; a time of day has no date.
    VectorSP month = Util::createVector(DT_MONTH, 1);
    // Month 2024 × 12 + 1 is February, so its moment is 2024.02.01 at midnight.
    month->setInt(0, 2024 * 12 + 1);
    VectorSP stamps = Util::createVector(DT_TIMESTAMP, 0, 1);
    ASSERT_TRUE(stamps->append(month));
    EXPECT_EQ(stamps->getString(), "[2024.02.01T00:00:00.000]");
    VectorSP clock = Util::createVector(DT_TIME, 1);
    // The refused append leaves the vector at one element.
    EXPECT_FALSE(stamps->append(clock));
    EXPECT_EQ(stamps->size(), 1);
    // Integers still carry raw counts into a temporal vector.
    VectorSP dates = Util::createVector(DT_DATE, 0, 1);
    ASSERT_TRUE(dates->append(make(DT_INT, {19724})));
    EXPECT_EQ(dates->getString(), "[2024.01.02]");
}

}  // namespace vector_indexing_test
