// Matrices, ANY vectors, sub-vectors and pairs.
#include <gtest/gtest.h>

#include <vector>

#include "AnyVector.h"
#include "Matrix.h"
#include "ScalarUtil.h"
#include "VectorUtil.h"
#include "Void.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace matrix_any_vector_test {

using namespace qrn;

namespace {

// Builds a vector of the given type from int literals by creating it empty with room for every
// value and appending them in one call. A non-INT type lets the text-form cases convert the same
// literals into SHORT, DATE, BOOL and other vectors.
VectorSP ints(std::vector<int> values, DATA_TYPE type = DT_INT) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    v->appendInt(values.data(), static_cast<int>(values.size()));
    return v;
}

// Makes a scalar of any numeric type through setDouble, so an INT scalar made from 5 holds 5 after
// conversion from the double.
ConstantSP scalar(DATA_TYPE type, double x) {
    ConstantSP s = Util::createConstant(type);
    s->setDouble(x);
    return s;
}

}  // namespace

TEST(Matrix, ColumnMajorStorage) {
    // The assertions below show this shape has 3 columns of 2 rows: size() counts cells (2 × 3 =
    // 6), while elementCount() counts columns (3).
    VectorSP m = Util::createMatrix(DT_INT, 3, 2, 3, 0);
    ASSERT_FALSE(m.isNull());
    EXPECT_EQ(m->getForm(), DF_MATRIX);
    EXPECT_EQ(m->rows(), 2);
    EXPECT_EQ(m->columns(), 3);
    EXPECT_EQ(m->size(), 6);
    EXPECT_EQ(m->elementCount(), 3);
    // The binding's way: the value's elements, column by column, from (0, 0).
    ASSERT_TRUE(static_cast<Matrix*>(m.get())->set(0, 0, ints({1, 2, 3, 4, 5, 6})));
    // Cells fill column by column. With 1..6 in a 2-row matrix, column 0 is [1,2], column 1 is
    // [3,4] and column 2 is [5,6].
    EXPECT_EQ(m->getColumn(1)->getString(), "[3,4]");
    EXPECT_EQ(m->get(2)->getString(), "[5,6]");
    // get(2, 1) takes column 2 and row 1, which gives 6. The flat getInt(3) is column 1, row 1,
    // which gives 4.
    EXPECT_EQ(m->get(2, 1)->getInt(), 6);
    EXPECT_EQ(m->getInt(3), 4);
    int buf[6];
    // For contiguous INT storage the const read returns a pointer into the matrix's own data
    // instead of filling buf.
    EXPECT_EQ(m->getIntConst(0, 6, buf), static_cast<const int*>(m->getDataArray()));
    ASSERT_TRUE(m->setColumn(0, ints({7, 8})));
    // A scalar fills every row of the column. A vector must match the row count and a column index
    // must be below columns(), so the next two calls are refused.
    ASSERT_TRUE(m->setColumn(2, scalar(DT_INT, 0)));
    EXPECT_FALSE(m->setColumn(1, ints({1, 2, 3})));
    EXPECT_FALSE(m->setColumn(3, ints({1, 2})));
    // Columns without labels print as #0, #1 and #2. The text shows column 0 replaced by [7,8] and
    // column 2 zeroed, while column 1 keeps [3,4].
    EXPECT_EQ(m->getString(), "#0 #1 #2\n7  3  0\n8  4  0\n");
}

TEST(Matrix, LabelsAndCopies) {
    VectorSP m = Util::createMatrix(DT_DOUBLE, 2, 2, 2, 0);
    Matrix* mx = static_cast<Matrix*>(m.get());
    double d[] = {1.5, 2, 3, 4};
    // A flat write in column order, so column 0 is [1.5, 2] and column 1 is [3, 4].
    ASSERT_TRUE(m->setDouble(0, 4, d));
    VectorSP rowsLabel = Util::createVector(DT_STRING, 0, 2);
    std::string names[] = {"r1", "r2"};
    rowsLabel->appendString(names, 2);
    EXPECT_TRUE(mx->setRowLabel(rowsLabel));
    // A column label needs one entry per column. Three entries for two columns is refused and
    // leaves no label set.
    EXPECT_FALSE(mx->setColumnLabel(ints({1, 2, 3})));
    ASSERT_TRUE(mx->setColumnLabel(ints({2024, 2025})));
    EXPECT_EQ(m->getRowLabel()->getString(), "[\"r1\",\"r2\"]");
    EXPECT_EQ(m->getString(), "   2024 2025\nr1 1.5  3\nr2 2    4\n");
    // getValue must give an independent copy: the write to cell 0 that follows does not reach it,
    // and the copy keeps the column label.
    ConstantSP copy = m->getValue();
    m->setDouble(0, 9);
    EXPECT_EQ(copy->getForm(), DF_MATRIX);
    EXPECT_EQ(copy->getDouble(0), 1.5);
    EXPECT_EQ(copy->getColumnLabel()->getString(), "[2024,2025]");
}

TEST(Matrix, AdoptsDataAndRefusesBadShapes) {
    double* data = static_cast<double*>(std::malloc(sizeof(double) * 4));
    for (int i = 0; i < 4; ++i) data[i] = i;
    // With a data pointer the matrix uses that buffer directly, as the next check on getDataArray
    // shows. The values 0..3 put [2,3] in column 1.
    VectorSP m = Util::createMatrix(DT_DOUBLE, 2, 2, 2, 0, data);
    ASSERT_FALSE(m.isNull());
    EXPECT_EQ(m->getDataArray(), data);
    EXPECT_EQ(m->getColumn(1)->getString(), "[2,3]");
    // A negative column count, and the ANY type, both produce a null matrix instead of throwing.
    EXPECT_TRUE(Util::createMatrix(DT_INT, -1, 2, 0).isNull());
    EXPECT_TRUE(Util::createMatrix(DT_ANY, 1, 1, 1).isNull());
    // Growing by whole columns only.
    EXPECT_TRUE(m->append(ints({5, 6})));
    EXPECT_EQ(m->columns(), 3);
    // One value cannot make a whole column of 2 rows, so this append is refused.
    EXPECT_FALSE(m->append(ints({7})));
}

TEST(AnyVector, ElementsAndTupleFlag) {
    VectorSP v = Util::createVector(DT_ANY, 0, 4);
    ASSERT_TRUE(v->append(scalar(DT_INT, 1)));
    // A vector appended to an ANY vector becomes one element, not its values.
    ASSERT_TRUE(v->append(ints({1, 2})));
    ConstantSP text = Util::createConstant(DT_STRING);
    text->setString(QuorinString("a"));
    ASSERT_TRUE(v->append(text));
    // A null Void becomes a null element, and it prints as nothing between the commas.
    ASSERT_TRUE(v->append(new Void(true)));
    EXPECT_EQ(v->size(), 4);
    EXPECT_EQ(v->getCategory(), MIXED);
    EXPECT_EQ(v->getString(), "(1,[1,2],\"a\",)");
    EXPECT_EQ(v->get(1)->getForm(), DF_VECTOR);
    EXPECT_TRUE(v->isNull(3));
    EXPECT_FALSE(v->isNull(1));
    EXPECT_FALSE(v->isTuple());
    static_cast<AnyVector*>(v.get())->setTuple(true);
    EXPECT_TRUE(v->isTuple());
    // Appending an ANY vector appends its elements.
    VectorSP w = Util::createVector(DT_ANY, 0, 0);
    // From an ANY source, the arguments 1 and 2 take elements 1 and 2 ([1,2] and "a"), not a
    // single nested element.
    ASSERT_TRUE(w->append(v, 1, 2));
    EXPECT_EQ(w->size(), 2);
    EXPECT_EQ(w->getString(), "([1,2],\"a\")");
}

TEST(AnyVector, ScalarElementsReadAsTypedBlocks) {
    std::vector<ConstantSP> items{scalar(DT_INT, 1), scalar(DT_DOUBLE, 2.5), new Void(true)};
    VectorSP v = new AnyVector(items, false);
    double d[3];
    // Each scalar element converts to double, and the null Void reads as DOUBLE_NULL.
    ASSERT_TRUE(v->getDouble(0, 3, d));
    EXPECT_EQ(d[0], 1.0);
    EXPECT_EQ(d[1], 2.5);
    EXPECT_EQ(d[2], DOUBLE_NULL);
    VectorSP doubles = Util::createVector(DT_DOUBLE, 0, 3);
    // A DOUBLE vector accepts an ANY vector whose elements are all scalars and converts them. The
    // null prints as an empty slot.
    ASSERT_TRUE(doubles->append(v));
    EXPECT_EQ(doubles->getString(), "[1,2.5,]");
    VectorSP mixed = new AnyVector(std::vector<ConstantSP>{scalar(DT_INT, 1), ConstantSP(ints({1}))}, false);
    // Once an element is a vector, block reads and appends are refused. The target keeps its 3
    // elements, so a failed append adds nothing.
    EXPECT_FALSE(mixed->getDouble(0, 2, d));
    EXPECT_FALSE(doubles->append(mixed));
    EXPECT_EQ(doubles->size(), 3);
}

TEST(AnyVector, CopyCopiesElements) {
    VectorSP inner = ints({1, 2});
    // The second constructor argument marks the vector as a tuple, and the copy below must keep
    // that flag.
    VectorSP v = new AnyVector(std::vector<ConstantSP>{ConstantSP(inner)}, true);
    ConstantSP copy = v->getValue();
    // The write to the source vector after copying must not show in the copy, so getValue copies
    // nested elements too.
    inner->setInt(0, 99);
    EXPECT_EQ(copy->get(0)->getString(), "[1,2]");
    EXPECT_TRUE(static_cast<Vector*>(copy.get())->isTuple());
}

TEST(SubVector, WindowReadsAndMutability) {
    VectorSP source = ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    // A window starting at offset 2 with length 4, so view index 0 is source index 2.
    VectorSP view = new SubVector(source, 2, 4);
    EXPECT_EQ(view->size(), 4);
    EXPECT_EQ(view->getString(), "[2,3,4,5]");
    int buf[4];
    // The view hands out the source's own storage, shifted by the offset, instead of copying into
    // buf.
    EXPECT_EQ(view->getIntConst(0, 4, buf), static_cast<const int*>(source->getDataArray()) + 2);
    EXPECT_EQ(view->getDataArray(), static_cast<const int*>(source->getDataArray()) + 2);
    // Start 2 with count 3 runs past the 4-element window, so the read is refused.
    EXPECT_FALSE(view->getInt(2, 3, buf));
    // A view built without the fourth argument is read-only: writes throw and appends are refused.
    EXPECT_THROW(view->setInt(0, 7), RuntimeException);
    EXPECT_FALSE(view->append(ints({1})));

    // The expected text "1.00" below shows this DECIMAL128 vector keeps scale 2.
    VectorSP decimals = Util::createVector(DT_DECIMAL128, 20, 20, true, 2);
    VectorSP immutable = new SubVector(decimals, 10, 5);
    int128 one[] = {100};
    try {
        immutable->setDecimal128(0, 1, 2, one);
        FAIL() << "immutable view accepted a write";
    } catch (const RuntimeException& e) {
        // The message names the method that was refused.
        EXPECT_STREQ(e.what(), "Immutable sub vector doesn't support method setDecimal128");
    }
    VectorSP writable = new SubVector(decimals, 10, 5, true);
    // Writing at view index 3 of a window at offset 10 reaches source index 13. The raw 100 at
    // scale 2 is 1.00.
    ASSERT_TRUE(writable->setDecimal128(3, 1, 2, one));
    EXPECT_EQ(decimals->getString(13), "1.00");
    // The neighbouring element, which was never written, is expected to be non-null.
    EXPECT_TRUE(decimals->isNull(12) == false);
}

TEST(Pair, TwoElementsOfOneType) {
    VectorSP p = Util::createPair(scalar(DT_INT, 1), scalar(DT_INT, 5));
    ASSERT_FALSE(p.isNull());
    EXPECT_EQ(p->getForm(), DF_PAIR);
    EXPECT_EQ(p->size(), 2);
    EXPECT_EQ(p->getString(), "1 : 5");
    EXPECT_EQ(p->getValue()->getForm(), DF_PAIR);
    // A null Void on one side takes its type from the other side, so the pair is INT with a null
    // first element that prints as nothing.
    VectorSP open = Util::createPair(new Void(true), scalar(DT_INT, 3));
    ASSERT_FALSE(open.isNull());
    EXPECT_EQ(open->getType(), DT_INT);
    EXPECT_TRUE(open->isNull(0));
    EXPECT_EQ(open->getString(), " : 3");
    // A pair as an index: a range with an open end.
    VectorSP v = ints({10, 11, 12, 13});
    // Used as an index, 1 paired with a null end selects from element 1 to the end of the vector.
    EXPECT_EQ(v->get(ConstantSP(Util::createPair(scalar(DT_INT, 1), new Void(true))))->getString(), "[11,12,13]");
}

TEST(TextForms, OfEachKindOfVector) {
    struct Case {
        DATA_TYPE type;
        std::vector<int> values;
        const char* text;
    } cases[] = {
        {DT_INT, {1, 2, 3}, "[1,2,3]"},
        {DT_INT, {}, "[]"},
        {DT_SHORT, {1, -32768}, "[1,]"},
        {DT_DATE, {0, INT_MIN, 19723}, "[1970.01.01,,2024.01.01]"},
        {DT_MONTH, {24289}, "[2024.02M]"},
        {DT_SECOND, {3661}, "[01:01:01]"},
        {DT_BOOL, {1, 0}, "[true,false]"},
    };
    // The raw int null of the target type (-32768 for SHORT, INT_MIN for DATE) prints as nothing.
    // The MONTH value 24289 is 2024 × 12 + 1, which is February 2024. The SECOND value 3661 is 1
    // hour, 1 minute and 1 second.
    for (const Case& c : cases) EXPECT_EQ(ints(c.values, c.type)->getString(), c.text) << c.type;
    VectorSP ts = Util::createVector(DT_TIMESTAMP, 1);
    ts->setLong(0, 1704067200123LL);
    EXPECT_EQ(ts->getString(), "[2024.01.01T00:00:00.123]");
    VectorSP f = Util::createVector(DT_FLOAT, 2);
    f->setFloat(0, 0.1f);
    // A null FLOAT element prints as an empty slot.
    f->setNull(1);
    EXPECT_EQ(f->getString(), "[0.1,]");
}

}  // namespace matrix_any_vector_test
