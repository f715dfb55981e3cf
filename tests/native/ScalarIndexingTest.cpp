// Scalars indexed by a number or by a value: a copy of the scalar, a vector of copies, or a
// refusal for containers that are not index lists.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "BinaryScalar.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Set.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "VectorUtil.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace scalar_indexing_test {

using namespace qrn;

TEST(ScalarIndexing, NumberIndexAnswersACopy) {
    const ConstantSP scalars[] = {new Date(19724), new Timestamp(1704067200123LL), new EnumInt("INT", 4),
                                  new Point(1.5, -2.0), new Double(2.5)};
    for (const ConstantSP& s : scalars) {
        SCOPED_TRACE(s->getString());
        ConstantSP copy = s->get(7);
        ASSERT_TRUE(copy);
        EXPECT_NE(copy.get(), s.get());
        EXPECT_EQ(copy->getType(), s->getType());
        EXPECT_EQ(copy->getString(), s->getString());
        EXPECT_EQ(s->size(), 1);
        EXPECT_EQ(s->elementCount(), s->size());
    }
}

TEST(ScalarIndexing, ContainersOtherThanIndexListsAreRefused) {
    const ConstantSP containers[] = {
        Util::createSet(DT_INT, SymbolBaseSP(), 4),
        Util::createDictionary(DT_INT, SymbolBaseSP(), DT_INT, SymbolBaseSP()),
        Util::createTable({"id"}, std::vector<DATA_TYPE>{DT_INT}, 2, 2),
    };
    const ConstantSP scalars[] = {new Int(4), new Date(19724), new Timestamp(5), new Double(2.5), new Char(1)};
    for (const ConstantSP& s : scalars) {
        for (const ConstantSP& index : containers) {
            SCOPED_TRACE(s->getString() + " by form " + std::to_string(index->getForm()));
            try {
                s->get(index);
                ADD_FAILURE() << "indexing succeeded";
            } catch (const RuntimeException& e) {
                EXPECT_STREQ(e.what(), "Scalar get only support index scalar and index vector yet.");
            }
        }
    }
}

TEST(ScalarIndexing, TemporalAssignAndNullFillReadByCategory) {
    struct Case {
        const char* name;
        ConstantSP target;
        ConstantSP value;
        bool fill;  // nullFill instead of assign
        long long expected;
        bool expectNull;
    };
    const Case cases[] = {
        // assign reads getLong(), which rounds a floating value
        {"assign double", new Date(0), new Double(2.7), false, 3, false},
        {"assign null", new Date(5), new Int(INT_MIN), false, 0, true},
        {"assign wide long keeps low bits", new Date(0), new Long((1LL << 32) + 7), false, 7, false},
        // nullFill of a floating value truncates
        {"fill from double", new Date(INT_MIN), new Double(3.9), true, 3, false},
        {"fill leaves a value alone", new Date(8), new Double(3.9), true, 8, false},
        {"fill timestamp from int", new Timestamp(LLONG_MIN), new Int(-4), true, -4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fill) {
            c.target->nullFill(c.value);
        } else {
            EXPECT_TRUE(c.target->assign(c.value));
        }
        EXPECT_EQ(c.target->isNull(), c.expectNull);
        if (!c.expectNull) EXPECT_EQ(c.target->getLong(), c.expected);
    }
}

}  // namespace scalar_indexing_test
