// Vectors over foreign storage: read in place, never written. Every write
// leaves the foreign bytes as they were; the owner is released exactly once,
// after the last vector reading the storage, on whichever thread that is.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "ArrayVector.h"
#include "FixedVector.h"
#include "OperatorImp.h"
#include "Scalar.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace foreign_storage_test {

using namespace qrn;

namespace {

// Foreign storage: values and a count of releases.
struct Foreign {
    // The vector reads values in place; pristine is the copy that untouched compares against.
    std::vector<double> values;
    std::vector<double> pristine;
    // Set only by release, so the tests can count calls and see which thread made them.
    int releases = 0;
    std::thread::id releasedOn;

    explicit Foreign(std::vector<double> v) : values(v), pristine(std::move(v)) {}
    bool untouched() const { return std::memcmp(values.data(), pristine.data(), values.size() * sizeof(double)) == 0; }
};

// The release callback given to borrowVector; owner is the Foreign passed alongside it.
void release(void* owner) {
    auto* f = static_cast<Foreign*>(owner);
    ++f->releases;
    f->releasedOn = std::this_thread::get_id();
}

// Arguments: type, element count, scale 0, the data, false, then the callback and its owner. The
// test expects the vector to read f.values without copying.
VectorSP borrow(Foreign& f) {
    VectorSP v = Util::borrowVector(DT_DOUBLE, static_cast<INDEX>(f.values.size()), 0, f.values.data(), false,
                                    &release, &f);
    EXPECT_FALSE(v.isNull());
    return v;
}

// Reads all elements in one block read; the check is skipped when the vector is empty.
std::vector<double> valuesOf(const ConstantSP& v) {
    std::vector<double> out(v->size());
    if (!out.empty()) {
        EXPECT_TRUE(v->getDouble(0, v->size(), out.data()));
    }
    return out;
}

ConstantSP doubleScalar(double x) { return new Double(x); }

}  // namespace

// Each case writes through a vector that borrows {1,2,3,4}. The write must copy first, leave the
// foreign bytes as they were, and release the owner at once, since nothing else reads the storage.
// Leaving the scope must not release it a second time.
TEST(ForeignStorage, ReadsInPlaceAndEveryWriteCopiesFirst) {
    struct Case {
        const char* name;
        void (*write)(Vector& v);
        std::vector<double> after;
    } cases[] = {
        {"append", [](Vector& v) { double x = 9; v.appendDouble(&x, 1); }, {1, 2, 3, 4, 9}},
        {"element write", [](Vector& v) { v.setDouble(1, 42); }, {1, 42, 3, 4}},
        {"range write", [](Vector& v) { double x[2] = {5, 6}; v.setDouble(2, 2, x); }, {1, 2, 5, 6}},
        {"null", [](Vector& v) { v.setNull(0); }, {-DBL_MAX, 2, 3, 4}},
        {"fill", [](Vector& v) { v.fill(0, 3, doubleScalar(8)); }, {8, 8, 8, 4}},
        {"fill from a vector (an in-place sort)",
         [](Vector& v) {
             VectorSP sorted = Util::createVector(DT_DOUBLE, 0, 4);
             double x[4] = {4, 3, 2, 1};
             sorted->appendDouble(x, 4);
             v.fill(0, 4, sorted);
         },
         {4, 3, 2, 1}},
        {"null fill", [](Vector& v) { v.setNull(3); v.nullFill(doubleScalar(0)); }, {1, 2, 3, 0}},
        {"clear then append", [](Vector& v) { v.clear(); double x[2] = {70, 71}; v.appendDouble(x, 2); }, {70, 71}},
        {"cut then append", [](Vector& v) { v.resize(1); double x = 55; v.appendDouble(&x, 1); }, {1, 55}},
        {"remove then append", [](Vector& v) { v.remove(2); double x = 56; v.appendDouble(&x, 1); }, {1, 2, 56}},
        {"grow", [](Vector& v) { v.resize(5); v.setDouble(4, 10); }, {1, 2, 3, 4, 10}},
        {"reserve then append", [](Vector& v) { v.reserve(100); double x = 7; v.appendDouble(&x, 1); }, {1, 2, 3, 4, 7}},
        {"writable window",
         [](Vector& v) {
             double buf[4];
             // Values written into the window and passed back through setDouble must still land in
             // the private copy.
             double* p = v.getDoubleBuffer(0, 4, buf);
             for (int i = 0; i < 4; ++i) p[i] = 100 + i;
             v.setDouble(0, 4, p);
         },
         {100, 101, 102, 103}},
        {"raw bytes", [](Vector& v) { double x = -1; v.setBinary(0, 1, 8, reinterpret_cast<unsigned char*>(&x)); },
         {-1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        Foreign f({1, 2, 3, 4});
        {
            VectorSP v = borrow(f);
            EXPECT_EQ(v->getDataArray(), f.values.data()) << c.name;
            c.write(*v);
            EXPECT_TRUE(f.untouched()) << c.name;
            EXPECT_EQ(valuesOf(v), c.after) << c.name;
            // Copied off: the owner is let go as soon as nothing reads the storage.
            EXPECT_EQ(f.releases, 1) << c.name;
        }
        EXPECT_EQ(f.releases, 1) << c.name;
    }
}

TEST(ForeignStorage, SharedReadersCopyTooAndTheOwnerOutlivesTheLastOfThem) {
    Foreign f({1, 2, 3, 4});
    VectorSP v = borrow(f);
    // sharePrefix(3) makes a second vector over the first three elements, so dropping v leaves the
    // storage held and nothing released. The reader's write then copies and releases.
    ConstantSP reader = static_cast<FixedVector<double>*>(v.get())->sharePrefix(3);
    v = VectorSP();
    EXPECT_EQ(f.releases, 0);
    // The last holder of foreign storage still copies before writing.
    reader->setDouble(0, -5);
    EXPECT_TRUE(f.untouched());
    EXPECT_EQ(valuesOf(reader), (std::vector<double>{-5, 2, 3}));
    EXPECT_EQ(f.releases, 1);
}

TEST(ForeignStorage, ReleasedOnTheThreadThatDropsTheLastVector) {
    Foreign f({1, 2});
    VectorSP v = borrow(f);
    // The vector moves into the thread, which drops the last reference there, so release runs on
    // that thread.
    std::thread t([held = std::move(v)]() mutable {
        EXPECT_EQ(held->getDouble(1), 2);
        held = VectorSP();
    });
    // The id is taken before join, because a joined thread no longer reports its id.
    std::thread::id id = t.get_id();
    t.join();
    EXPECT_EQ(f.releases, 1);
    EXPECT_EQ(f.releasedOn, id);
}

TEST(ForeignStorage, TypesWithoutAFixedWidthAreRefusedAndNotTaken) {
    Foreign f({1});
    // Strings, symbols, any and array types have no fixed width, and scale 39 is too large for a
    // 128-bit decimal. Each is refused with a null result, and release is never called.
    for (DATA_TYPE t : {DT_STRING, DT_SYMBOL, DT_ANY, static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE)})
        EXPECT_TRUE(Util::borrowVector(t, 1, 0, f.values.data(), false, &release, &f).isNull()) << t;
    EXPECT_TRUE(Util::borrowVector(DT_DECIMAL128, 1, 39, f.values.data(), false, &release, &f).isNull());
    EXPECT_EQ(f.releases, 0);
}

// Array vectors over foreign end offsets and values: row writes, appends and
// cuts go to private copies.
TEST(ForeignStorage, ArrayVectorRowsWriteToPrivateCopies) {
    struct Case {
        const char* name;
        void (*write)(Vector& av);
        INDEX rows;
    } cases[] = {
        {"append a row",
         [](Vector& av) {
             VectorSP row = Util::createVector(DT_DOUBLE, 0, 2);
             double x[2] = {7, 8};
             row->appendDouble(x, 2);
             EXPECT_TRUE(av.append(row, 0, 2));
         },
         4},
        {"replace a row", [](Vector& av) { EXPECT_TRUE(av.set(1, doubleScalar(9))); }, 3},
        {"cut", [](Vector& av) { EXPECT_TRUE(av.resize(1)); }, 1},
        {"grow", [](Vector& av) { EXPECT_TRUE(av.resize(5)); }, 5},
        {"clear then append", [](Vector& av) { av.clear(); EXPECT_TRUE(av.append(doubleScalar(1), 0, 1)); }, 1},
    };
    for (const Case& c : cases) {
        Foreign values({1, 2, 3, 4, 5});
        // Ends {2,2,5} give three rows over five values: row 0 is values 0..1, row 1 is empty, and
        // row 2 is values 2..4.
        std::vector<int> ends{2, 2, 5};
        const std::vector<int> endsBefore = ends;
        int endReleases = 0;
        {
            VectorSP index = Util::borrowVector(DT_INT, 3, 0, ends.data(), false,
                                                [](void* n) { ++*static_cast<int*>(n); }, &endReleases);
            ConstantSP av = OperatorImp::arrayVector(index, borrow(values));
            // Dropping index leaves the array vector as the only holder of the borrowed ends.
            index = VectorSP();
            c.write(*static_cast<Vector*>(av.get()));
            EXPECT_EQ(av->size(), c.rows) << c.name;
            EXPECT_TRUE(values.untouched()) << c.name;
            EXPECT_EQ(ends, endsBefore) << c.name;
        }
        // Once av leaves the scope, both owners must have been released exactly once.
        EXPECT_EQ(values.releases, 1) << c.name;
        EXPECT_EQ(endReleases, 1) << c.name;
    }
}

}  // namespace foreign_storage_test
