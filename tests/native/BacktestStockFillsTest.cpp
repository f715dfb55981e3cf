// Order-detail rows of the simulator booked by the stock engine: a partial
// fill followed by the cancellation of the rest, delivered apart or together.
#include <gtest/gtest.h>

#include <tuple>

#include "BacktestService.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Session.h"
#include "Stock/StockBacktestEngine.h"
#include "TemporalScalar.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {

// Opens the engine's order book and simulator intake to the tests.
struct StockEngineProbe {
    StockBacktestEngine& e;
    double& cash() { return e.cash; }
    std::map<long long, GeneralOrderInfo>& openOrders() { return e.openOrders; }
    std::unordered_map<long long, long long>& simulatorIds() { return e.simulatorIds; }
    std::map<std::string, std::shared_ptr<StockPosition>>& positions() { return e.positions; }
    TableSP tradeDetails() { return e.tradeDetailTable; }
    void deliver(std::vector<ConstantSP>& row) { e.onSimulatorRow(row); }
};

namespace {

const char* SYMBOL = "600000.XSHG";

// Calls `record` with the callback's second argument.
class Recorder : public FunctionDef {
public:
    Recorder(const char* name, int params, std::function<void(const ConstantSP&)> record)
        : FunctionDef(USERDEFFUNC, name, params, params), record_(std::move(record)) {}
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        if (args.size() > 1) record_(args[1]);
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }

private:
    std::function<void(const ConstantSP&)> record_;
};

// One simulator order-details row: a scalar per column, or a vector per column for several rows.
std::vector<ConstantSP> detailRows(const std::vector<std::tuple<long long, double, int>>& rows) {
    std::vector<DATA_TYPE> types{DT_LONG, DT_STRING, DT_INT,  DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                 DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT,       DT_STRING};
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : types) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(rows.size())));
    for (auto [qty, price, status] : rows) {
        std::vector<ConstantSP> row{new Long(55),   new String(SYMBOL), new Int(1),       new Timestamp(1000),
                                    new Double(10), new Long(1000),     new Timestamp(2000), new Double(price),
                                    new Long(qty),  new Int(status),    new String("")};
        for (size_t c = 0; c < cols.size(); ++c) cols[c]->append(row[c]);
    }
    std::vector<ConstantSP> out;
    for (const VectorSP& c : cols) out.push_back(rows.size() == 1 ? c->get(0) : ConstantSP(c));
    return out;
}

class StockFills : public ::testing::TestWithParam<bool> {};

TEST_P(StockFills, ACancelledRestReportsOnlyTheCancelledQuantity) {
    bool together = GetParam();
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    registerBacktestHostFunctions();
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("startDate"), new Date(19723));
    dict->set(new String("endDate"), new Date(20088));
    dict->set(new String("strategyGroup"), new String("stock"));
    dict->set(new String("cash"), new Double(1e6));
    dict->set(new String("dataType"), new Int(3));
    dict->set(new String("matchingMode"), new Int(1));
    BacktestConfig config;
    config.configDict = dict;
    getBacktestConfig(config, dict, true, false);
    StockBacktestEngine engine(heap, together ? "fills_together" : "fills_apart", config, 1);
    StockEngineProbe probe{engine};

    std::vector<std::tuple<int, long long, double>> orders;  // status, tradeQty, tradeValue
    std::vector<std::pair<long long, long long>> trades;      // tradeQty, totalVolume
    StrategyCallbacks callbacks;
    callbacks.onBar = new Recorder("onBar", 3, [](const ConstantSP&) {});
    callbacks.onOrder = new Recorder("onOrder", 2, [&](const ConstantSP& o) {
        orders.emplace_back(o->getMember("status")->getInt(), o->getMember("tradeQty")->getLong(),
                            o->getMember("tradeValue")->getDouble());
    });
    callbacks.onTrade = new Recorder("onTrade", 2, [&](const ConstantSP& t) {
        trades.emplace_back(t->getMember("tradeQty")->getLong(), t->getMember("totalVolume")->getLong());
    });
    engine.initializeEngine(heap, callbacks);

    GeneralOrderInfo order;
    order.orderId = 7;
    order.symbol = SYMBOL;
    order.direction = 1;
    order.orderType = 5;
    order.price = 10;
    order.orderQty = 1000;
    order.status = 4;
    order.matchOrderId = 55;
    order.frozenCash = 10000;
    probe.cash() -= order.frozenCash;
    probe.openOrders()[7] = order;
    probe.simulatorIds()[55] = 7;

    if (together) {
        std::vector<ConstantSP> both = detailRows({{200, 10.0, 0}, {800, 0.0, 2}});
        probe.deliver(both);
    } else {
        for (auto row : {std::make_tuple(200LL, 10.0, 0), std::make_tuple(800LL, 0.0, 2)}) {
            std::vector<ConstantSP> one = detailRows({row});
            probe.deliver(one);
        }
    }

    using Notice = std::tuple<int, long long, double>;
    EXPECT_EQ(orders, (std::vector<Notice>{Notice{0, 200, 2000.0}, Notice{2, 800, 0.0}}));
    EXPECT_EQ(trades, (std::vector<std::pair<long long, long long>>{{200, 200}}));
    EXPECT_DOUBLE_EQ(probe.cash(), 1e6 - 2000);  // the rest's frozen cash is back
    EXPECT_EQ(probe.positions().at(SYMBOL)->getPositionQty(true), 200);
    EXPECT_TRUE(probe.openOrders().empty());
    TableSP details = probe.tradeDetails();
    ASSERT_EQ(details->size(), 2);
    EXPECT_EQ(details->getColumn(8)->getLong(1), 800);
    EXPECT_EQ(details->getColumn(9)->getInt(1), 2);
    engine.uninitialize(heap);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, StockFills, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Together" : "Apart"; });

}  // namespace
}  // namespace qrn::BacktestPlugin
