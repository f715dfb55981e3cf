// Writes through the index kinds that reads accept directly: a boolean mask,
// pairs with open ends, and vectors of dictionary keys.
#include <gtest/gtest.h>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Expression.h"
#include "OperatorTestUtil.h"
#include "SubTable.h"
#include "Table.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace index_kind_writes_test {

using namespace optest;

namespace {

// Packs the target, the index and the value into the argument list that fillInPlace takes, passing
// no heap. The target is changed in place, so the tests check the target itself and not what this
// returns.
ConstantSP fill(const ConstantSP& v, const ConstantSP& idx, const ConstantSP& value) {
    std::vector<ConstantSP> args{v, idx, value};
    return OperatorImp::fillInPlace(nullptr, args);
}

// Builds a pair through the pair operator. With Expression::null_ on one side, the pair has an
// open start or an open stop.
ConstantSP P(const ConstantSP& a, const ConstantSP& b) { return OperatorImp::pair(a, b); }

TEST(IndexKindWrites, MaskAndOpenPairs) {
    struct Case {
        const char* name;
        ConstantSP idx, value;
        std::string want;
    };
    // In the first mask the null entry leaves position 2 alone, as a false one does. The open
    // pairs cover positions 0 and 1, and then 2 to the end. A scalar value goes to every chosen
    // position, while a vector gives one value per chosen position in order, so 20 and 40 land at
    // positions 1 and 3.
    const Case cases[] = {
        {"mask", V(DT_BOOL, {1, 0, N, 1}), S(DT_INT, 0), "INT [0,2,3,0]"},
        {"mask with values", V(DT_BOOL, {0, 1, 0, 1}), V(DT_INT, {20, 40}), "INT [1,20,3,40]"},
        {"pair with open start", P(Expression::null_, S(DT_INT, 2)), S(DT_INT, 9), "INT [9,9,3,4]"},
        {"pair with open stop", P(S(DT_INT, 2), Expression::null_), S(DT_INT, 9), "INT [1,2,9,9]"},
        {"long positions", V(DT_LONG, {0, 3}), S(DT_INT, 7), "INT [7,2,3,7]"},
    };
    // Each case writes into its own fresh four-element vector, so no case sees what another wrote.
    for (const Case& c : cases) {
        ConstantSP v = V(DT_INT, {1, 2, 3, 4});
        // The try turns an exception into a failure that names the case, so one throwing case does
        // not stop the rest.
        try {
            fill(v, c.idx, c.value);
            EXPECT_EQ(show(v), c.want) << c.name;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.name << ": threw " << e.what();
        }
    }
}

TEST(IndexKindWrites, DictionaryKeyVectors) {
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP(), true);
    // Writes two keys at once from a key vector and a value vector. The read below then asks for a
    // missing key, which comes back as an empty slot at its position. A scalar key afterwards
    // overwrites one entry with an INT that is kept as DOUBLE 3.
    fill(d, Strs({"a", "b"}), V(DT_DOUBLE, {1.5, 2.5}));
    EXPECT_EQ(d->size(), 2);
    EXPECT_EQ(show(OperatorImp::at(nullptr, d, Strs({"b", "a", "zz"}))), "DOUBLE [2.5,1.5,]");
    fill(d, Str("a"), S(DT_INT, 3));
    EXPECT_EQ(show(OperatorImp::at(nullptr, d, Str("a"))), "DOUBLE 3");
}

}  // namespace


namespace {

// A view refuses every write with its message and leaves its source whole.
TEST(SubTableWrites, ViewsAreReadOnly) {
    TableSP source = Util::createTable({"id", "px"}, {V(DT_INT, {1, 2, 3}), V(DT_DOUBLE, {1.5, 2.5, 3.5})});
    ObjectPtr<SubTable> view = new SubTable(source, 1, 2);
    std::vector<ConstantSP> row{V(DT_INT, {9}), V(DT_DOUBLE, {9.5})};
    int inserted = -1;
    std::string err;
    // Each refused write returns false with its own message. Append also sets inserted to zero,
    // overwriting the -1 given above.
    EXPECT_FALSE(view->append(row, inserted, err));
    EXPECT_EQ(inserted, 0);
    EXPECT_EQ(err, "A sub-table is read-only: append is not supported.");
    std::vector<std::string> names{"px"};
    std::vector<ConstantSP> values{S(DT_DOUBLE, 0)};
    EXPECT_FALSE(view->update(values, V(DT_INT, {0}), names, err));
    EXPECT_EQ(err, "A sub-table is read-only: update is not supported.");
    EXPECT_FALSE(view->remove(V(DT_INT, {0}), err));
    EXPECT_EQ(err, "A sub-table is read-only: remove is not supported.");
    // The source keeps its three rows, and the view still shows the last two of them.
    EXPECT_EQ(source->size(), 3);
    EXPECT_EQ(show(source->getColumn("px")), "DOUBLE [1.5,2.5,3.5]");
    EXPECT_EQ(show(view->getColumn("px")), "DOUBLE [2.5,3.5]");
}

}  // namespace

}  // namespace index_kind_writes_test
