// A step's row message: read from its row only when looked into, settled before its columns go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ArrayVector.h"
#include "ContainerTestValues.h"
#include "StepMessage.h"
#include "Util.h"

namespace qrn::BacktestPlugin {
namespace backtest_step_message_test {

using namespace qrn::testing;

struct Columns {
    std::vector<std::string> names{"symbol", "price", "levels"};
    std::vector<std::string> extra;
    std::vector<DATA_TYPE> types{DT_STRING, DT_DOUBLE, static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE)};
    std::vector<ConstantSP> cols;

    Columns(const std::vector<double>& prices, const std::vector<long long>& ends, const std::vector<double>& levels) {
        VectorSP index = intVector(ends).getAs<Vector>();
        VectorSP values = doubleVector(levels).getAs<Vector>();
        cols = {stringVector(std::vector<std::string>(prices.size(), "A")), doubleVector(prices),
                ConstantSP(new FastArrayVector(index, values))};
    }
};

std::vector<double> doubles(const ConstantSP& v) {
    std::vector<double> out;
    for (INDEX i = 0; i < v->size(); ++i) out.push_back(v->getDouble(i));
    return out;
}

TEST(StepMessage, ReadsThePointedRowWhenLookedInto) {
    Columns c({1.5, 2.5, 3.5}, {2, 3, 6}, {1, 2, 3, 4, 5, 6});
    ObjectPtr<StepMessage> msg(new StepMessage("A", &c.cols, &c.names, &c.extra, c.types, false));
    msg->point(1);
    EXPECT_EQ(msg->getMember("symbol")->getString(), "A");
    EXPECT_EQ(msg->getMember("price")->getDouble(), 2.5);
    EXPECT_EQ(doubles(msg->getMember("levels")), (std::vector<double>{3}));
    EXPECT_EQ(msg->size(), 3);
    // A levels vector the caller keeps is not refilled: the next row gets a vector of its own.
    ConstantSP kept = msg->getMember("levels");
    msg->point(2);
    EXPECT_EQ(doubles(msg->getMember("levels")), (std::vector<double>{4, 5, 6}));
    EXPECT_EQ(doubles(kept), (std::vector<double>{3}));
    EXPECT_EQ(msg->getMember("price")->getDouble(), 3.5);
}

TEST(StepMessage, SettledRowsOutliveTheirColumns) {
    Columns c({1.5, 2.5}, {1, 2}, {7, 8});
    ObjectPtr<StepMessage> msg(new StepMessage("A", &c.cols, &c.names, &c.extra, c.types, false));
    msg->point(0);
    msg->settle();
    c.cols = Columns({9.5}, {1}, {0}).cols;  // the next table's columns
    EXPECT_EQ(msg->getMember("price")->getDouble(), 1.5);
    EXPECT_EQ(doubles(msg->getMember("levels")), (std::vector<double>{7}));
    // Detached, a pointed row is read once more and nothing after.
    msg->point(0);
    msg->detach();
    c.cols.clear();
    EXPECT_EQ(msg->getMember("price")->getDouble(), 9.5);
    msg->point(0);
    EXPECT_EQ(msg->getMember("price")->getDouble(), 9.5);
}

TEST(StepMessage, ChangesByTheStrategyStayUntilTheNextRow) {
    Columns c({1.5, 2.5}, {1, 2}, {7, 8});
    ObjectPtr<StepMessage> msg(new StepMessage("A", &c.cols, &c.names, &c.extra, c.types, false));
    msg->point(0);
    unsigned long long before = msg->version();
    msg->set(stringScalar("note"), doubleScalar(1));
    EXPECT_NE(msg->version(), before);
    EXPECT_EQ(msg->getMember("note")->getDouble(), 1);
    EXPECT_EQ(msg->getMember("price")->getDouble(), 1.5);
    msg->remove(stringScalar("price"));
    EXPECT_FALSE(msg->contain(stringScalar("price")));
    msg->point(1);
    EXPECT_EQ(msg->getMember("symbol")->getString(), "A");
    // The next row brings its own keys and values: nothing written or erased stays.
    EXPECT_EQ(msg->getMember("price")->getDouble(), 2.5);
    EXPECT_FALSE(msg->contain(stringScalar("note")));
}

}  // namespace backtest_step_message_test
}  // namespace qrn::BacktestPlugin
