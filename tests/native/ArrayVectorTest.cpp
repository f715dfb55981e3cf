// Array vectors: a value vector plus cumulative end offsets.
#include <gtest/gtest.h>

#include <vector>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace array_vector_test {

using namespace qrn;

namespace {

// Reserves capacity for every value, then appends them all, so the size equals values.size(). An
// empty list gives an empty INT vector, which the tests use as an empty row.
VectorSP ints(std::vector<int> values) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(values.size()));
    v->appendInt(values.data(), static_cast<int>(values.size()));
    return v;
}

// Appended as one element of an ANY batch, a scalar becomes a one-element row, as the [4] row
// below shows.
ConstantSP intScalar(int x) {
    ConstantSP s = Util::createConstant(DT_INT);
    s->setInt(x);
    return s;
}

// An ANY vector holding the given rows (vectors or scalars).
VectorSP rows(std::vector<ConstantSP> items) { return new AnyVector(std::move(items), false); }

// Copies the raw index of a FastArrayVector. Entry i is the cumulative end of row i in the value
// vector, so row i spans from entry i-1 (or 0 for the first row) up to entry i. The cast and the
// int read hold only because every caller passes an array vector with an INT index.
std::vector<int> offsetsOf(const VectorSP& av) {
    const FastArrayVector* a = static_cast<const FastArrayVector*>(av.get());
    VectorSP index = a->getIndexVector();
    const int* p = static_cast<const int*>(index->getDataArray());
    return std::vector<int>(p, p + index->size());
}

}  // namespace

// The array type is ARRAY_TYPE_BASE plus the element type. Each refused shape below comes back as
// a null pointer rather than a thrown exception.
TEST(ArrayVector, FactoryShapes) {
    VectorSP av = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE), 0, 0, 16, 64, true, 0);
    ASSERT_FALSE(av.isNull());
    EXPECT_EQ(av->getType(), ARRAY_TYPE_BASE + DT_DOUBLE);
    EXPECT_EQ(av->getCategory(), ARRAY);
    EXPECT_EQ(av->size(), 0);
    EXPECT_EQ(av->getString(), "[]");
    VectorSP dec = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DECIMAL64), 8);
    EXPECT_EQ(dec->getExtraParam(), 8);
    // size 3 over 6 values: two per row.
    VectorSP even = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT), 3, 6, 3, 6);
    // For example, size 3 over 6 values gives ends 2, 4 and 6.
    EXPECT_EQ(offsetsOf(even), (std::vector<int>{2, 4, 6}));
    EXPECT_TRUE(Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_ANY), 0).isNull());
    // Size 2 over 3 values cannot be split evenly, so the factory answers null.
    EXPECT_TRUE(Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT), 2, 3, 2, 3).isNull());
    EXPECT_TRUE(Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DECIMAL32), 10).isNull());
}

// Each element of an ANY batch becomes one row. A vector gives its elements, a scalar one value,
// and an empty vector an empty row. The offsets trace 3 after [1,2,3], 4 after [4], and still 4
// after the empty row.
TEST(ArrayVector, AppendingAnAnyVectorAppendsRows) {
    VectorSP av = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT), 0);
    ASSERT_TRUE(av->append(rows({ConstantSP(ints({1, 2, 3})), intScalar(4), ConstantSP(ints({}))})));
    EXPECT_EQ(av->size(), 3);
    EXPECT_EQ(offsetsOf(av), (std::vector<int>{3, 4, 4}));
    EXPECT_EQ(av->getString(), "[[1,2,3],[4],[]]");
    // A single row comes back as a plain INT vector, not as an array vector.
    ConstantSP row0 = av->get(0);
    EXPECT_EQ(row0->getType(), DT_INT);
    EXPECT_EQ(row0->getForm(), DF_VECTOR);
    EXPECT_EQ(row0->getString(), "[1,2,3]");
    EXPECT_EQ(av->get(2)->size(), 0);
    // An empty row counts as null; a row with one value does not.
    EXPECT_TRUE(av->isNull(2));
    EXPECT_FALSE(av->isNull(1));
    // The converter's way: one row at a time, wrapped in a one-element ANY vector.
    VectorSP one = Util::createVector(DT_ANY, 0, 1);
    ASSERT_TRUE(one->append(ints({7, 8})));
    EXPECT_EQ(one->size(), 1);
    ASSERT_TRUE(av->append(one));
    EXPECT_EQ(av->getString(), "[[1,2,3],[4],[],[7,8]]");
}

TEST(ArrayVector, AppendingRowsOfAnotherArrayVector) {
    VectorSP a = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG), 0);
    VectorSP b = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_LONG), 0);
    ASSERT_TRUE(a->append(rows({ConstantSP(ints({1})), ConstantSP(ints({2, 3}))})));
    ASSERT_TRUE(b->append(rows({ConstantSP(ints({9, 9, 9})), ConstantSP(ints({})), ConstantSP(ints({5}))})));
    // Copies two rows of b starting at its row 1: the empty row and [5]. The ends continue from
    // a's last end 3, giving 3 and then 4. The INT row vectors were accepted into this LONG array
    // vector.
    ASSERT_TRUE(a->append(b, 1, 2));
    EXPECT_EQ(a->getString(), "[[1],[2,3],[],[5]]");
    EXPECT_EQ(offsetsOf(a), (std::vector<int>{1, 3, 3, 4}));
    // A start of 2 and a length of 5 run past b's three rows, so the append is refused and a keeps
    // its four rows.
    EXPECT_FALSE(a->append(b, 2, 5));
    EXPECT_EQ(a->size(), 4);
}

// The batch is refused as a whole. The convertible [3] that comes before the STRING row is dropped
// too, from both the rows and the value vector.
TEST(ArrayVector, RefusedRowLeavesTheVectorUnchanged) {
    VectorSP av = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_INT), 0);
    ASSERT_TRUE(av->append(rows({ConstantSP(ints({1, 2}))})));
    VectorSP strings = Util::createVector(DT_STRING, 2);
    EXPECT_FALSE(av->append(rows({ConstantSP(ints({3})), ConstantSP(strings)})));
    EXPECT_EQ(av->getString(), "[[1,2]]");
    const FastArrayVector* a = static_cast<const FastArrayVector*>(av.get());
    EXPECT_EQ(a->getValueSize(), 2);
}

TEST(ArrayVector, FromIndexAndValues) {
    // The last end, 5, matches the five values, giving [10,11], an empty row (2 to 2), and
    // [12,13,14]. Row 2 starts at value 2 and has length 3.
    VectorSP av = Util::createArrayVector(ints({2, 2, 5}), ints({10, 11, 12, 13, 14}));
    ASSERT_FALSE(av.isNull());
    EXPECT_EQ(av->getString(), "[[10,11],[],[12,13,14]]");
    const FastArrayVector* a = static_cast<const FastArrayVector*>(av.get());
    EXPECT_EQ(a->getRowStart(2), 2);
    EXPECT_EQ(a->getRowLength(2), 3);
    // The three cases are a decreasing end (2 then 1), a last end short of the value count (4
    // below 5), and a last end past it (6 above 5). Each one yields null.
    struct Bad {
        std::vector<int> index;
        int values;
    } bad[] = {{{2, 1, 5}, 5}, {{2, 2, 4}, 5}, {{2, 2, 6}, 5}};
    for (const Bad& c : bad) {
        std::vector<int> vals(c.values, 1);
        EXPECT_TRUE(Util::createArrayVector(ints(c.index), ints(vals)).isNull());
    }
}

// gather builds a new array vector from row positions. Positions may repeat, run backwards, or
// fall outside 0 to 4; an outside position gives an empty row, which then counts as null.
TEST(ArrayVector, GatherCopiesRunsRepeatsAndNulls) {
    // Rows: [0], [1,2], [], [3,4,5], [6]
    VectorSP av = Util::createArrayVector(ints({1, 3, 3, 6, 7}), ints({0, 1, 2, 3, 4, 5, 6}));
    struct Case {
        const char* what;
        std::vector<INDEX> rows;
        const char* expected;
        bool null;
    } cases[] = {
        {"one run", {0, 1, 2, 3, 4}, "[[0],[1,2],[],[3,4,5],[6]]", true},
        {"run without the empty row", {3, 4}, "[[3,4,5],[6]]", false},
        {"a run, then its first row again", {0, 1, 0}, "[[0],[1,2],[0]]", false},
        {"descending", {4, 3, 1}, "[[6],[3,4,5],[1,2]]", false},
        {"repeated row", {1, 1, 1}, "[[1,2],[1,2],[1,2]]", false},
        {"out of range rows", {-1, 5, 0}, "[[],[],[0]]", true},
        {"nothing", {}, "[]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Even a count of 0 must give a non-null, empty result.
        ConstantSP out = av->gather(c.rows.data(), static_cast<int>(c.rows.size()));
        ASSERT_FALSE(out.isNull());
        EXPECT_EQ(out->getString(), c.expected);
        EXPECT_EQ(out->size(), static_cast<INDEX>(c.rows.size()));
        EXPECT_EQ(out->hasNull(0, out->size()), c.null);
        // The offsets end where the values do.
        const FastArrayVector* a = static_cast<const FastArrayVector*>(out.get());
        // An empty result has no offsets to read, so the expected end there is 0.
        EXPECT_EQ(c.rows.empty() ? 0 : offsetsOf(out.getAs<Vector>()).back(), a->getValueSize());
    }
}

TEST(ArrayVector, SubVectorGatherResizeAndSet) {
    VectorSP av = Util::createArrayVector(ints({1, 3, 3, 6}), ints({0, 1, 2, 3, 4, 5}));
    // Starts at row 1 and takes two rows.
    EXPECT_EQ(av->getSubVector(1, 2)->getString(), "[[1,2],[]]");
    INDEX idx[] = {3, -1, 0};
    EXPECT_EQ(av->gather(idx, 3)->getString(), "[[3,4,5],[],[0]]");
    // Replacing the two-value row 1 with one value moves every later end down by one: 1,3,3,6
    // becomes 1,2,2,5.
    ASSERT_TRUE(av->set(1, ints({7})));
    EXPECT_EQ(av->getString(), "[[0],[7],[],[3,4,5]]");
    EXPECT_EQ(offsetsOf(av), (std::vector<int>{1, 2, 2, 5}));
    // Growing the vector adds empty rows. Shrinking it also trims the value vector to the last
    // kept end, which is 2 here.
    ASSERT_TRUE(av->resize(5));
    EXPECT_EQ(av->getString(), "[[0],[7],[],[3,4,5],[]]");
    ASSERT_TRUE(av->resize(2));
    EXPECT_EQ(av->getString(), "[[0],[7]]");
    EXPECT_EQ(static_cast<const FastArrayVector*>(av.get())->getValueSize(), 2);
    // getValue answers an independent copy, so setting row 0 afterwards leaves it unchanged.
    ConstantSP copy = av->getValue();
    av->set(0, ints({42}));
    EXPECT_EQ(copy->getString(), "[[0],[7]]");
}

TEST(ArrayVector, BlockReadsOfTheValueVector) {
    // Uses more rows than one buffer holds. Each row has two doubles: row i ends at 2(i+1), and
    // value i equals i.
    const int rowsCount = Util::BUF_SIZE + 3;
    VectorSP index = Util::createVector(DT_INT, rowsCount);
    VectorSP values = Util::createVector(DT_DOUBLE, rowsCount * 2);
    int* p = static_cast<int*>(index->getDataArray());
    double* d = static_cast<double*>(values->getDataArray());
    for (int i = 0; i < rowsCount; ++i) p[i] = 2 * (i + 1);
    for (int i = 0; i < rowsCount * 2; ++i) d[i] = i;
    VectorSP av = Util::createArrayVector(index, values);
    const FastArrayVector* a = static_cast<const FastArrayVector*>(av.get());
    double buf[Util::BUF_SIZE];
    // The start of row BUF_SIZE is the end of the row before it, 2*BUF_SIZE, so the six values
    // read from there are 2*BUF_SIZE through 2*BUF_SIZE+5.
    int start = a->getRowStart(Util::BUF_SIZE);
    const double* q = a->getValueVector()->getDoubleConst(start, 6, buf);
    EXPECT_EQ(q[0], 2.0 * Util::BUF_SIZE);
    EXPECT_EQ(q[5], 2.0 * Util::BUF_SIZE + 5);
    // The last row, rowsCount-1, holds the values 2*rowsCount-2 and 2*rowsCount-1.
    EXPECT_EQ(av->get(rowsCount - 1)->getString(), "[" + std::to_string(2 * rowsCount - 2) + "," +
                                                         std::to_string(2 * rowsCount - 1) + "]");
}

TEST(ArrayVector, StringElements) {
    VectorSP av = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_STRING), 0);
    VectorSP s = Util::createVector(DT_STRING, 0, 2);
    std::string t[] = {"a", "b"};
    s->appendString(t, 2);
    ASSERT_TRUE(av->append(rows({ConstantSP(s)})));
    // String elements print quoted inside each row.
    EXPECT_EQ(av->getString(), "[[\"a\",\"b\"]]");
}

TEST(ArrayVector, EmptyIndexWithoutStorageMakesAnEmptyArrayVector) {
    // An index made with capacity 0 owns no buffer yet; it is still a valid empty layout.
    VectorSP av = Util::createArrayVector(Util::createVector(DT_INT, 0, 0), Util::createVector(DT_DOUBLE, 0, 0));
    ASSERT_FALSE(av.isNull());
    EXPECT_EQ(av->size(), 0);
    // The element type comes from the value vector, so the array type is the DOUBLE array type.
    EXPECT_EQ(av->getType(), ARRAY_TYPE_BASE + DT_DOUBLE);
}

}  // namespace array_vector_test
