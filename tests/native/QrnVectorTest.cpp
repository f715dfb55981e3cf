/*
 * Checks QrnVector's construction rules and its createVector hand-off to engine vectors. Numeric
 * element types give up their buffer to the vector without a copy, and a second createVector on
 * them throws. String elements are copied on each call and their buffer stays owned. Errors are
 * compared by the text of the RuntimeException caught by messageOf.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "Exceptions.h"
#include "QrnVector.h"
#include "ScalarUtil.h"
#include "Vector.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace qrn_vector_test {

using namespace qrn;

namespace {

// Returns the message of a RuntimeException, or "<no exception>" if fn returns normally.
// Exceptions of other types propagate out.
std::string messageOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const RuntimeException& e) {
        return e.what();
    }
    return "<no exception>";
}

}  // namespace

// With size 0, a zero or negative capacity is refused. A capacity below the size is raised to the
// size, so size 3 with capacity 1 ends up with capacity 3.
TEST(QrnVector, RefusesAnEmptyCapacityAndRaisesOneBelowTheSize) {
    struct Case {
        int size, capacity;
        std::string error;
        int gotCapacity;
    } cases[] = {
        {0, 0, "can't create empty QrnVector.", 0},
        {0, -5, "can't create empty QrnVector.", 0},
        {3, 1, "", 3},
        {0, 4, "", 4},
    };
    for (const Case& c : cases) {
        if (!c.error.empty()) {
            EXPECT_EQ(messageOf([&] { QrnVector<long long> v(c.size, c.capacity); }), c.error);
        } else {
            QrnVector<long long> v(c.size, c.capacity);
            EXPECT_EQ(v.capacity(), c.gotCapacity);
            EXPECT_EQ(v.size(), c.size);
        }
    }
}

TEST(QrnVector, NumericBufferIsAdoptedOnce) {
    QrnVector<long long> col(0, 4);
    col.push_back(7);
    col.push_back(LLONG_MIN);
    col.push_back(-3);
    // The null flag makes the LLONG_MIN element read back as null.
    col.setContainsNull(true);
    long long* buffer = col.data();
    ConstantSP vec = col.createVector(DT_LONG);
    EXPECT_FALSE(col.ownsBuffer());
    ASSERT_EQ(vec->size(), 3);
    EXPECT_EQ(vec->getLong(0), 7);
    EXPECT_TRUE(vec->isNull(1));
    EXPECT_EQ(vec->getLong(2), -3);
    // The vector's data array is the very buffer the QrnVector filled, and ownership has moved to
    // it.
    EXPECT_EQ(static_cast<Vector*>(vec.get())->getDataArray(), static_cast<void*>(buffer));  // no copy
    std::string second = messageOf([&] { col.createVector(DT_LONG); });
    EXPECT_EQ(second, Util::getDataTypeString(DT_LONG) + "'s createVector can only be called once.");
}

TEST(QrnVector, OtherElementTypes) {
    QrnVector<int> ints(2, 2);
    ints.data()[0] = 1;
    ints.data()[1] = 2;
    ConstantSP iv = ints.createVector(DT_INT);
    EXPECT_EQ(iv->getInt(1), 2);

    QrnVector<char> flags(0, 2);
    flags.push_back(1);
    flags.push_back(0);
    ConstantSP bv = flags.createVector(DT_BOOL);
    EXPECT_TRUE(bv->getBool(0));
    EXPECT_FALSE(bv->getBool(1));

    QrnVector<__int128> decimals(0, 1);
    decimals.push_back(static_cast<__int128>(12345));
    // The extra argument is the decimal scale: the raw value 12345 at scale 2 reads as 123.45.
    ConstantSP dv = decimals.createVector(DT_DECIMAL128, 2);
    EXPECT_EQ(dv->getType(), DT_DECIMAL128);
    EXPECT_EQ(dv->getString(0), "123.45");
}

TEST(QrnVector, TextsAreCopiedOnEveryCall) {
    QrnVector<std::string> texts(0, 3);
    texts.push_back("000001");
    texts.push_back(std::string(40, 'x'));  // longer than any inline form
    // The same texts go out three times, once as SYMBOL between two STRING calls, and ownsBuffer
    // is still true afterwards.
    for (DATA_TYPE type : {DT_STRING, DT_SYMBOL, DT_STRING}) {
        ConstantSP v = texts.createVector(type);
        EXPECT_EQ(v->getType(), type);
        ASSERT_EQ(v->size(), 2);
        EXPECT_EQ(v->getString(0), "000001");
        EXPECT_EQ(v->getString(1), std::string(40, 'x'));
    }
    EXPECT_TRUE(texts.ownsBuffer());
}

}  // namespace qrn_vector_test
