// Counted storage of text vectors (STRING, BLOB, SYMBOL): a share shows the owner's very strings
// or codes until either side writes over them, appends past a share go in place, and a locked
// table's read view shares its text columns instead of copying them.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "AnyVector.h"
#include "ArrayVector.h"
#include "BasicTable.h"
#include "FixedVector.h"
#include "HeldStorage.h"
#include "Matrix.h"
#include "Scalar.h"
#include "StringVector.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace text_sharing_test {

using namespace qrn;

namespace {

VectorSP texts(DATA_TYPE type, const std::vector<std::string>& values, INDEX capacity) {
    VectorSP v = Util::createVector(type, 0, capacity);
    EXPECT_TRUE(v->appendString(values.data(), static_cast<int>(values.size())));
    return v;
}

std::vector<std::string> textsOf(const ConstantSP& v) {
    std::vector<std::string> out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getString(i));
    return out;
}

// Where the elements lie: the same address for two vectors that share their storage.
const void* storageOf(const ConstantSP& v) {
    if (auto* s = dynamic_cast<const StringVector*>(v.get())) return s->data();
    if (auto* s = dynamic_cast<const SymbolVector*>(v.get())) return s->codes();
    return static_cast<const Vector&>(*v).getDataArray();
}

const std::vector<std::string> kStart = {"alpha", "a text longer than twenty-two bytes", "", "delta"};

}  // namespace

// Whatever either side does, the other keeps the values it had; nothing is copied before.
TEST(TextSharing, AShareCopiesNothingUntilEitherSideWritesOverIt) {
    struct Case {
        const char* name;
        void (*change)(VectorSP& v);
        std::vector<std::string> after;
    } cases[] = {
        {"an element", [](VectorSP& v) { v->setString(0, "x"); }, {"x", kStart[1], "", "delta"}},
        {"a range", [](VectorSP& v) {
             std::vector<QuorinString> b{QuorinString("p"), QuorinString("q")};
             v->setString(1, 2, b.data());
         },
         {"alpha", "p", "q", "delta"}},
        {"a null", [](VectorSP& v) { v->setNull(3); }, {"alpha", kStart[1], "", ""}},
        {"a fill", [](VectorSP& v) { v->fill(0, 2, new String("f")); }, {"f", "f", "", "delta"}},
        {"an append within capacity", [](VectorSP& v) { std::string x = "e"; v->appendString(&x, 1); },
         {"alpha", kStart[1], "", "delta", "e"}},
        {"an append past capacity", [](VectorSP& v) {
             std::vector<std::string> more(40, "m");
             v->appendString(more.data(), 40);
         },
         {}},
        {"a clear and an append", [](VectorSP& v) { v->clear(); std::string x = "c"; v->appendString(&x, 1); }, {"c"}},
        {"a removal and an append", [](VectorSP& v) { v->remove(2); std::string x = "r"; v->appendString(&x, 1); },
         {"alpha", kStart[1], "r"}},
        {"a growth", [](VectorSP& v) { v->resize(5); }, {"alpha", kStart[1], "", "delta", ""}},
        {"an append of itself", [](VectorSP& v) { v->append(v); },
         {"alpha", kStart[1], "", "delta", "alpha", kStart[1], "", "delta"}},
    };
    for (DATA_TYPE type : {DT_STRING, DT_BLOB, DT_SYMBOL}) {
        for (const Case& c : cases) {
            for (bool changeShare : {false, true}) {
                const std::string what = std::string(c.name) + " (" + (changeShare ? "share" : "owner") + ", type " +
                                         std::to_string(type) + ")";
                VectorSP owner = texts(type, kStart, 16);
                VectorSP share = shareValue(owner).getAs<Vector>();
                ASSERT_NE(share.get(), owner.get()) << what;
                EXPECT_EQ(share->getType(), type) << what;
                EXPECT_EQ(storageOf(share), storageOf(owner)) << what;
                VectorSP& changed = changeShare ? share : owner;
                VectorSP& kept = changeShare ? owner : share;
                c.change(changed);
                if (!c.after.empty()) {
                    EXPECT_EQ(textsOf(changed), c.after) << what;
                }
                EXPECT_EQ(textsOf(kept), kStart) << what;
            }
        }
    }
}

// Appends past a share stay in the owner's storage; the share shows its own rows only, and the
// storage outlives whichever side lets go first.
TEST(TextSharing, AppendsPastAShareGoInPlaceAndStorageOutlivesEitherSide) {
    for (DATA_TYPE type : {DT_STRING, DT_SYMBOL}) {
        VectorSP owner = texts(type, kStart, 64);
        VectorSP share = shareValue(owner).getAs<Vector>();
        std::vector<std::string> more = {"e", "f"};
        ASSERT_TRUE(owner->appendString(more.data(), 2));
        EXPECT_EQ(storageOf(owner), storageOf(share)) << type;
        EXPECT_EQ(share->size(), 4) << type;
        EXPECT_EQ(textsOf(share), kStart) << type;
        owner = VectorSP();
        EXPECT_EQ(textsOf(share), kStart) << type;
        // The last holder takes the storage as its own.
        const void* before = storageOf(share);
        share->setString(0, "own");
        EXPECT_EQ(storageOf(share), before) << type;
        EXPECT_EQ(share->getString(0), "own") << type;
        EXPECT_EQ(share->size(), 4) << type;
    }
}

// A locked table's read view holds its text columns' storage, not copies, and a write on either
// side after it leaves the other as it was.
TEST(TextSharing, ALockedTablesReadViewSharesItsTextColumns) {
    VectorSP text = texts(DT_STRING, kStart, 16), sym = texts(DT_SYMBOL, kStart, 16);
    ObjectPtr<BasicTable> t(new BasicTable({text, sym}, {"text", "sym"}));
    t->enableLock();
    ObjectPtr<Table> view = t->readView();
    ASSERT_NE(view.get(), t.get());
    for (int c = 0; c < 2; ++c) EXPECT_EQ(storageOf(view->getColumn(c)), storageOf(t->getColumn(c))) << c;
    EXPECT_EQ(storageOf(t->readColumn(0)), storageOf(t->getColumn(0)));

    std::vector<ConstantSP> row{new String("new"), new String("new")};
    int inserted = 0;
    std::string err;
    ASSERT_TRUE(t->append(row, inserted, err)) << err;
    std::vector<ConstantSP> values{new String("upd")};
    std::vector<std::string> names{"text"};
    ASSERT_TRUE(t->update(values, new Int(0), names, err)) << err;
    EXPECT_EQ(textsOf(view->getColumn(0)), kStart);
    EXPECT_EQ(textsOf(view->getColumn(1)), kStart);
    EXPECT_EQ(t->getColumn(0)->getString(0), "upd");
    EXPECT_EQ(t->size(), 5);

    ObjectPtr<Table> second = t->readView();
    second->getColumn(1)->setString(1, "mine");
    EXPECT_EQ(t->getColumn(1)->getString(1), kStart[1]);
    EXPECT_EQ(second->getColumn(1)->getString(1), "mine");
}

// Readers on two threads sharing one vector nobody writes at that moment: both shares count, so
// the storage lives until the last of them lets go.
TEST(TextSharing, TwoThreadsSharingOneVectorAtOnceBothHoldIt) {
    for (int round = 0; round < 100; ++round) {
        VectorSP owner = Util::createVector(DT_LONG, 0, 64);
        std::vector<long long> values(64);
        for (int i = 0; i < 64; ++i) values[i] = round * 100 + i;
        ASSERT_TRUE(owner->appendLong(values.data(), 64));
        VectorSP words = texts(DT_SYMBOL, kStart, 8);
        std::atomic<int> ready{0};
        ConstantSP shares[4];
        auto take = [&](int k) {
            ++ready;
            while (ready < 2) {
            }
            shares[k] = shareValue(owner);
            shares[k + 2] = shareValue(words);
        };
        std::thread a(take, 0), b(take, 1);
        a.join();
        b.join();
        owner->setLong(0, -1);
        words->setString(0, "changed");
        shares[1] = ConstantSP();
        shares[3] = ConstantSP();
        owner = VectorSP();
        words = VectorSP();
        std::vector<long long> got(64);
        ASSERT_TRUE(shares[0]->getLong(0, 64, got.data()));
        ASSERT_EQ(got, values) << round;
        ASSERT_EQ(textsOf(shares[2]), kStart) << round;
    }
}

// A matrix and an array vector are shared as the vectors beneath them are.
TEST(ContainerSharing, AMatrixAndAnArrayVectorShareUntilEitherSideWrites) {
    for (bool changeShare : {false, true}) {
        VectorSP cells = Util::createVector(DT_DOUBLE, 0, 6);
        std::vector<double> v = {1, 2, 3, 4, 5, 6};
        ASSERT_TRUE(cells->appendDouble(v.data(), 6));
        ConstantSP owner = new Matrix(cells, 3, 2);
        ConstantSP share = shareValue(owner);
        ASSERT_NE(share.get(), owner.get());
        EXPECT_EQ(share->getForm(), DF_MATRIX);
        EXPECT_EQ(share->columns(), 3);
        auto* ownerCells = static_cast<Matrix&>(*owner).getData().get();
        auto* shareCells = static_cast<Matrix&>(*share).getData().get();
        EXPECT_EQ(ownerCells->getDataArray(), shareCells->getDataArray());
        (changeShare ? shareCells : ownerCells)->setDouble(0, -1);
        EXPECT_EQ((changeShare ? ownerCells : shareCells)->getDouble(0), 1) << changeShare;
        EXPECT_EQ((changeShare ? shareCells : ownerCells)->getDouble(0), -1) << changeShare;
    }
    for (DATA_TYPE element : {DT_INT, DT_STRING}) {
        for (bool changeShare : {false, true}) {
            VectorSP owner = new FastArrayVector(element, 0, 4, 8);
            VectorSP row = Util::createVector(element, 0, 2);
            std::vector<std::string> two = {"1", "2"};
            if (element == DT_STRING) {
                ASSERT_TRUE(row->appendString(two.data(), 2));
            } else {
                int x[2] = {1, 2};
                ASSERT_TRUE(row->appendInt(x, 2));
            }
            ASSERT_TRUE(owner->append(new AnyVector(std::vector<ConstantSP>{row, row}, true)));
            VectorSP share = shareValue(owner).getAs<Vector>();
            ASSERT_NE(share.get(), owner.get());
            auto& a = static_cast<FastArrayVector&>(*owner);
            auto& b = static_cast<FastArrayVector&>(*share);
            EXPECT_EQ(storageOf(a.getIndexVector()), storageOf(b.getIndexVector()));
            EXPECT_EQ(storageOf(a.getValueVector()), storageOf(b.getValueVector()));
            VectorSP& changed = changeShare ? share : owner;
            VectorSP& kept = changeShare ? owner : share;
            ASSERT_TRUE(changed->append(new AnyVector(std::vector<ConstantSP>{row}, true)));
            EXPECT_EQ(changed->size(), 3);
            EXPECT_EQ(kept->size(), 2);
            EXPECT_EQ(static_cast<FastArrayVector&>(*kept).getValueSize(), 4);
            EXPECT_EQ(kept->get(1)->getString(1), "2");
        }
    }
}

}  // namespace text_sharing_test
