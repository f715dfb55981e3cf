// Storage lent to a reader outside the engine (holdStorage): the reader keeps the storage it was
// given and the values in it, however the vector grows, is written, cleared or dropped after, and
// the vector goes on with storage of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "AnyVector.h"
#include "HeldStorage.h"
#include "Matrix.h"
#include "Scalar.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace held_storage_test {

using namespace qrn;

namespace {

VectorSP doubles(std::vector<double> values, INDEX capacity = -1) {
    const int n = static_cast<int>(values.size());
    VectorSP v = Util::createVector(DT_DOUBLE, 0, capacity < 0 ? n : capacity);
    EXPECT_TRUE(v->appendDouble(values.data(), n));
    return v;
}

std::vector<double> at(const void* data, int n) {
    std::vector<double> out(n);
    std::memcpy(out.data(), data, sizeof(double) * n);
    return out;
}

std::vector<double> valuesOf(const ConstantSP& v) {
    std::vector<double> out(v->size());
    if (!out.empty()) EXPECT_TRUE(v->getDouble(0, v->size(), out.data()));
    return out;
}

}  // namespace

TEST(HeldStorage, TheReaderKeepsItsValuesThroughEveryChangeOfTheOwner) {
    struct Case {
        const char* name;
        void (*change)(VectorSP& owner);
        std::vector<double> ownerAfter;  // empty: not checked
    } cases[] = {
        {"growth past the room",
         [](VectorSP& v) {
             std::vector<double> more(10000, 7.0);
             v->appendDouble(more.data(), 10000);
         },
         {}},
        {"append within the room", [](VectorSP& v) { double x = 9; v->appendDouble(&x, 1); }, {1, 2, 3, 4, 9}},
        {"element write", [](VectorSP& v) { v->setDouble(1, 42); }, {1, 42, 3, 4}},
        {"clear then a short append", [](VectorSP& v) { v->clear(); double x[2] = {70, 71}; v->appendDouble(x, 2); },
         {70, 71}},
        {"fill", [](VectorSP& v) { v->fill(0, 2, new Double(8)); }, {8, 8, 3, 4}},
        {"dropped", [](VectorSP& v) { v = VectorSP(); }, {}},
    };
    for (const Case& c : cases) {
        VectorSP owner = doubles({1, 2, 3, 4}, 8);
        ConstantSP hold;
        void* data = holdStorage(owner, 4, hold);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_EQ(data, owner->getDataArray()) << c.name;  // no copy
        c.change(owner);
        VectorSP churn = doubles(std::vector<double>(10000, -1.0));
        EXPECT_EQ(at(data, 4), (std::vector<double>{1, 2, 3, 4})) << c.name;
        if (!c.ownerAfter.empty()) EXPECT_EQ(valuesOf(owner), c.ownerAfter) << c.name;
        hold = ConstantSP();  // the last reader lets go of the storage
        if (!owner.isNull()) {
            // The owner writes on with storage of its own.
            owner->setDouble(0, -5);
            EXPECT_EQ(owner->getDouble(0), -5) << c.name;
        }
    }
}

TEST(HeldStorage, WritesOfTheReaderShowInTheOwnerUntilItMoves) {
    VectorSP owner = doubles({1, 2, 3, 4}, 8);
    ConstantSP hold;
    auto* data = static_cast<double*>(holdStorage(owner, 4, hold));
    ASSERT_NE(data, nullptr);
    data[0] = 100;
    EXPECT_EQ(owner->getDouble(0), 100);
    double x = 5;
    owner->appendDouble(&x, 1);  // within the room: the owner stays
    data[1] = 200;
    EXPECT_EQ(valuesOf(owner), (std::vector<double>{100, 200, 3, 4, 5}));
    owner->setDouble(2, 30);  // over the held rows: the owner moves first
    data[3] = 400;
    EXPECT_EQ(valuesOf(owner), (std::vector<double>{100, 200, 30, 4, 5}));
    EXPECT_EQ(at(data, 4), (std::vector<double>{100, 200, 3, 400}));
}

// A writer outside the engine (a pandas frame) writes through the storage: what others take from
// the vector meanwhile are copies its writes never reach; once it is gone, shares again.
TEST(HeldStorage, WhatIsTakenWhileAnOutsideWriterHoldsTheStorageIsACopy) {
    VectorSP owner = doubles({1, 2, 3, 4}, 8);
    ConstantSP writer;
    auto* data = static_cast<double*>(holdStorage(owner, 4, writer, true));
    ASSERT_NE(data, nullptr);
    ConstantSP share = shareValue(owner);
    ConstantSP reader;
    EXPECT_EQ(holdStorage(owner, 4, reader), nullptr);
    EXPECT_TRUE(reader.isNull());
    // A second writer shares the storage with the first.
    ConstantSP second;
    EXPECT_EQ(holdStorage(owner, 4, second, true), data);
    data[0] = 100;
    EXPECT_EQ(owner->getDouble(0), 100);
    EXPECT_EQ(valuesOf(share), (std::vector<double>{1, 2, 3, 4}));
    writer.clear();
    second.clear();
    ConstantSP after = shareValue(owner);
    EXPECT_EQ(static_cast<Vector&>(*after).getDataArray(), owner->getDataArray());
}

TEST(HeldStorage, AWindowAndAMatrixHoldTheStorageBeneathThem) {
    VectorSP source = doubles({1, 2, 3, 4, 5, 6}, 6);
    ConstantSP window = new SubVector(source, 2, 3);
    ConstantSP hold;
    void* data = holdStorage(window, 3, hold);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data, static_cast<Vector*>(window.get())->getDataArray());
    window = ConstantSP();
    std::vector<double> more(10000, 7.0);
    source->appendDouble(more.data(), 10000);
    source = VectorSP();
    EXPECT_EQ(at(data, 3), (std::vector<double>{3, 4, 5}));

    VectorSP cells = doubles({1, 2, 3, 4});
    ConstantSP matrix = new Matrix(cells, 2, 2);
    ConstantSP matrixHold;
    void* matrixData = holdStorage(matrix, 4, matrixHold);
    ASSERT_NE(matrixData, nullptr);
    cells->setDouble(0, 9);
    matrix = ConstantSP();
    cells = VectorSP();
    EXPECT_EQ(at(matrixData, 4), (std::vector<double>{1, 2, 3, 4}));
}

TEST(HeldStorage, AHoldOfTheSameStorageCoveringTheRowsIsKept) {
    VectorSP source = doubles({1, 2, 3, 4, 5, 6}, 6);
    ConstantSP hold;
    ASSERT_NE(holdStorage(new SubVector(source, 0, 4), 4, hold), nullptr);
    const Constant* first = hold.get();
    // A window further along the same rows: the same hold.
    EXPECT_NE(holdStorage(new SubVector(source, 1, 3), 3, hold), nullptr);
    EXPECT_EQ(hold.get(), first);
    // Rows past the held ones, or the vector itself given as the hold: a new hold.
    EXPECT_NE(holdStorage(new SubVector(source, 2, 4), 4, hold), nullptr);
    EXPECT_NE(hold.get(), first);
    ConstantSP itself = source;
    EXPECT_NE(holdStorage(source, 6, itself), nullptr);
    EXPECT_NE(itself.get(), source.get());
    // Once the vector has moved, the old hold is not its storage any more.
    const Constant* before = itself.get();
    std::vector<double> more(10000, 7.0);
    source->appendDouble(more.data(), 10000);
    EXPECT_EQ(holdStorage(source, 6, itself), source->getDataArray());
    EXPECT_NE(itself.get(), before);
}

TEST(HeldStorage, NothingIsHeldWithoutContiguousStorageOrRows) {
    struct Case {
        const char* name;
        ConstantSP vector;
        INDEX length;
    } cases[] = {
        {"strings", Util::createVector(DT_STRING, 3), 3},
        {"no rows", doubles({}), 0},
        {"more rows than the vector", doubles({1, 2}), 3},
        {"a scalar", new Double(1), 1},
        {"nothing", ConstantSP(), 1},
    };
    for (const Case& c : cases) {
        ConstantSP hold = new Double(0);
        EXPECT_EQ(holdStorage(c.vector, c.length, hold), nullptr) << c.name;
        EXPECT_TRUE(hold.isNull()) << c.name;
    }
}

// A value handed out (shareValue) is its own at no copy: storage is shared until either side writes.
TEST(SharedValue, AShareCopiesNothingUntilEitherSideWritesOverIt) {
    struct Case {
        const char* name;
        void (*change)(VectorSP& v);
        std::vector<double> after;
    } cases[] = {
        {"an element", [](VectorSP& v) { v->setDouble(0, 9); }, {9, 2, 3}},
        {"a sort", [](VectorSP& v) { double b[3] = {3, 2, 1}; v->setDouble(0, 3, b); }, {3, 2, 1}},
        {"a clear and an append", [](VectorSP& v) { v->clear(); double x = 7; v->appendDouble(&x, 1); }, {7}},
        {"an append", [](VectorSP& v) { double x = 7; v->appendDouble(&x, 1); }, {1, 2, 3, 7}},
        {"a removal and an append", [](VectorSP& v) { v->remove(1); double x = 7; v->appendDouble(&x, 1); },
         {1, 2, 7}},
    };
    for (const Case& c : cases) {
        for (bool changeShare : {false, true}) {
            VectorSP owner = doubles({1, 2, 3}, 8);
            VectorSP share = shareValue(owner).getAs<Vector>();
            ASSERT_NE(share.get(), owner.get()) << c.name;
            EXPECT_EQ(share->getDataArray(), owner->getDataArray()) << c.name;
            VectorSP& changed = changeShare ? share : owner;
            VectorSP& kept = changeShare ? owner : share;
            c.change(changed);
            EXPECT_EQ(valuesOf(changed), c.after) << c.name << (changeShare ? " (share)" : " (owner)");
            EXPECT_EQ(valuesOf(kept), std::vector<double>({1, 2, 3})) << c.name << (changeShare ? " (share)" : " (owner)");
        }
    }
}

TEST(SharedValue, ATupleShareIsOneLevelAndAChangedElementIsMadeItsOwn) {
    VectorSP inner = doubles({1, 2});
    ConstantSP source = new AnyVector(std::vector<ConstantSP>{inner, new Int(5)}, true);
    ConstantSP share = shareValue(source);
    ASSERT_NE(share.get(), source.get());
    EXPECT_TRUE(static_cast<Vector*>(share.get())->isTuple());
    // The elements are the source's until a change reaches one through the share.
    EXPECT_EQ(share->get(0).get(), inner.get());
    ConstantSP key = new Int(0);
    ConstantSP own = ownedElement(share, key, share->get(0));
    EXPECT_NE(own.get(), inner.get());
    EXPECT_EQ(share->get(0).get(), own.get());
    own.getAs<Vector>()->clear();
    EXPECT_EQ(valuesOf(source->get(0)), std::vector<double>({1, 2}));
    // An element only its container holds is changed where it is.
    const Constant* kept = own.get();
    own = ConstantSP();
    ConstantSP again = ownedElement(share, key, share->get(0));
    EXPECT_EQ(again.get(), kept);
}

TEST(SharedValue, ValuesWithoutSharedStorageAreCopiedOrGivenAsTheyAre) {
    ConstantSP strings = Util::createVector(DT_STRING, 2);
    ConstantSP copy = shareValue(strings);
    EXPECT_NE(copy.get(), strings.get());
    EXPECT_EQ(copy->size(), 2);
    ConstantSP scalar = new Double(1);
    EXPECT_EQ(shareValue(scalar).get(), scalar.get());
    VectorSP empty = doubles({});
    ConstantSP emptyShare = shareValue(empty);
    EXPECT_NE(emptyShare.get(), empty.get());
    EXPECT_EQ(emptyShare->size(), 0);
}

}  // namespace held_storage_test
