// Order-detail rows of the simulator booked by the stock engine: a partial
// fill followed by the cancellation of the rest, delivered apart or together.
#include <gtest/gtest.h>

#include <memory>
#include <tuple>

#include "ExceptionText.h"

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
    // The probe holds nothing but this reference, so a temporary probe made per call, as
    // OpenOrderEngine does, reaches the same engine state.
    StockBacktestEngine& e;
    double& cash() { return e.cash(); }
    std::map<long long, GeneralOrderInfo>& openOrders() { return e.openOrders; }
    // Slot 0 maps simulator order ids to engine order ids. The fixture puts 55 → 7 here.
    std::unordered_map<long long, long long>& simulatorIds() { return e.simulatorIds[0]; }
    std::map<std::string, std::shared_ptr<StockPosition>>& positions() { return e.positions; }
    TableSP tradeDetails() { return e.tradeDetailsTable(); }
    // Passes slot 0, the same slot whose id map simulatorIds exposes.
    void deliver(std::vector<ConstantSP>& row) { e.onSimulatorRow(row, 0); }
};

namespace {

const char* SYMBOL = "600000.XSHG";

// Calls `record` with the callback's second argument.
class Recorder : public FunctionDef {
public:
    // The minimum and maximum parameter counts are both `params`.
    Recorder(const char* name, int params, std::function<void(const ConstantSP&)> record)
        : FunctionDef(USERDEFFUNC, name, params, params), record_(std::move(record)) {}
    // Records only args[1]. onOrder and onTrade take two arguments, so this is the order or trade
    // notice. onBar records nothing.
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
    // Eleven columns. Each tuple fills price at index 7, quantity at 8 and status at 9. The other
    // columns are fixed, including simulator id 55 at index 0.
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
    // With one row, each column becomes a scalar via get(0). With more rows, the whole vector is
    // passed. For example, {{200,10,0},{800,0,2}} yields two-element vectors.
    for (const VectorSP& c : cols) out.push_back(rows.size() == 1 ? c->get(0) : ConstantSP(c));
    return out;
}

// A bare engine in matching mode 1 holding order 7 (simulator id 55) open: 1000 at 10, cash frozen.
struct OpenOrderEngine {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    // Held by pointer so that the destructor can uninitialize it with the same heap.
    std::unique_ptr<StockBacktestEngine> engine;
    std::vector<int> statuses;
    std::vector<std::tuple<int, long long, double>> orders;  // status, tradeQty, tradeValue
    std::vector<std::pair<long long, long long>> trades;      // tradeQty, totalVolume

    explicit OpenOrderEngine(const char* name) {
        registerBacktestHostFunctions();
        DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        dict->set(new String("startDate"), new Date(19723));
        dict->set(new String("endDate"), new Date(20088));
        dict->set(new String("strategyGroup"), new String("stock"));
        dict->set(new String("cash"), new Double(1e6));
        dict->set(new String("dataType"), new Int(3));
        dict->set(new String("matchingMode"), new Int(1));
        // The config goes through getBacktestConfig from the dictionary, then the engine is built
        // directly with id 1 instead of through createBacktester.
        BacktestConfig config;
        config.configDict = dict;
        getBacktestConfig(config, dict, true, false);
        engine = std::make_unique<StockBacktestEngine>(heap, name, config, 1);
        StrategyCallbacks callbacks;
        callbacks.onBar = new Recorder("onBar", 3, [](const ConstantSP&) {});
        callbacks.onOrder = new Recorder("onOrder", 2, [&](const ConstantSP& o) {
            statuses.push_back(o->getMember("status")->getInt());
            orders.emplace_back(o->getMember("status")->getInt(), o->getMember("tradeQty")->getLong(),
                                o->getMember("tradeValue")->getDouble());
        });
        callbacks.onTrade = new Recorder("onTrade", 2, [&](const ConstantSP& t) {
            trades.emplace_back(t->getMember("tradeQty")->getLong(), t->getMember("totalVolume")->getLong());
        });
        engine->initializeEngine(heap, callbacks);
        StockEngineProbe probe{*engine};
        // Order 7 is planted straight into the book as if it had been accepted and sent to the
        // simulator. frozenCash is its price times quantity, 10 × 1000 = 10000.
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
        // Cash drops to 1e6 − 10000 = 990000, matching what an accepted buy order would hold back.
        probe.cash() -= order.frozenCash;
        probe.openOrders()[7] = order;
        // Rows carrying simulator id 55 resolve to order 7 through this map.
        probe.simulatorIds()[55] = 7;
    }
    ~OpenOrderEngine() { engine->uninitialize(heap); }
    void deliver(long long qty, double price, int status) { deliverRows({{qty, price, status}}); }
    void deliverRows(const std::vector<std::tuple<long long, double, int>>& rows) {
        std::vector<ConstantSP> cols = detailRows(rows);
        StockEngineProbe{*engine}.deliver(cols);
    }
    size_t details() { return StockEngineProbe{*engine}.tradeDetails()->size(); }
};

// The parameter picks the delivery: false sends two single-row calls, true sends one call with two
// rows.
class StockFills : public ::testing::TestWithParam<bool> {};

// The fill of 200 at 10 must produce one order notice with tradeQty 200 and tradeValue 2000, plus
// one trade. The cancelled 800 produces a notice with tradeQty 800 and value 0, and no trade.
TEST_P(StockFills, ACancelledRestReportsOnlyTheCancelledQuantity) {
    bool together = GetParam();
    OpenOrderEngine fx(together ? "fills_together" : "fills_apart");
    StockEngineProbe probe{*fx.engine};
    if (together) {
        fx.deliverRows({{200, 10.0, 0}, {800, 0.0, 2}});
    } else {
        fx.deliver(200, 10.0, 0);
        fx.deliver(800, 0.0, 2);
    }

    using Notice = std::tuple<int, long long, double>;
    EXPECT_EQ(fx.orders, (std::vector<Notice>{Notice{0, 200, 2000.0}, Notice{2, 800, 0.0}}));
    EXPECT_EQ(fx.trades, (std::vector<std::pair<long long, long long>>{{200, 200}}));
    // From 990000, the 10000 held back is released and the 2000 paid is spent, leaving 998000 =
    // 1e6 − 2000.
    EXPECT_DOUBLE_EQ(probe.cash(), 1e6 - 2000);  // the rest's frozen cash is back
    EXPECT_EQ(probe.positions().at(SYMBOL)->getPositionQty(true), 200);
    EXPECT_TRUE(probe.openOrders().empty());
    TableSP details = probe.tradeDetails();
    ASSERT_EQ(details->size(), 2);
    // The second detail row carries the cancelled quantity in column 8 and the status in column 9,
    // not the filled 200.
    EXPECT_EQ(details->getColumn(8)->getLong(1), 800);
    EXPECT_EQ(details->getColumn(9)->getInt(1), 2);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, StockFills, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Together" : "Apart"; });

// After the cancel, order 7 has left openOrders. A later refusal row is still matched and reported
// with status -2, adds a third detail row and leaves cash at 998000.
TEST(StockFillRows, ARowAfterTheRemainderWasCancelledFindsTheFinishedOrder) {
    OpenOrderEngine fx("late_after_cancel");
    fx.deliver(200, 10.0, 0);
    fx.deliver(800, 0.0, 2);
    EXPECT_TRUE(StockEngineProbe{*fx.engine}.openOrders().empty());
    fx.deliver(0, 0.0, -2);  // a refused cancel that crossed the cancellation
    // Reported as the refusal it is, not as the cancellation a second time.
    EXPECT_EQ(fx.statuses, (std::vector<int>{0, 2, -2}));
    EXPECT_EQ(fx.details(), 3u);
    EXPECT_DOUBLE_EQ(StockEngineProbe{*fx.engine}.cash(), 1e6 - 2000);
}

// A full fill with status 1 finishes the order. A later -2 row yields no notice and no detail row.
// A status-0 row for the same id throws, because the order is no longer found.
TEST(StockFillRows, LateRowsOfAFilledOrder) {
    OpenOrderEngine fx("late_after_fill");
    fx.deliver(1000, 10.0, 1);
    fx.deliver(0, 0.0, -2);  // skipped: nothing is known of the order any more
    EXPECT_EQ(fx.statuses, (std::vector<int>{1}));
    EXPECT_EQ(fx.details(), 1u);
    EXPECT_EQ(messageOf([&] { fx.deliver(5, 10.0, 0); }), "[PLUGIN::BACKTEST] cannot find the user order info of id 7.");
}

TEST(StockFillRows, AnUnknownStatusIsRefused) {
    // Statuses 3, 5 and -3 are each refused before any notice or detail row. A fresh fixture per
    // iteration keeps one refusal from affecting the next.
    for (int status : {3, 5, -3}) {
        OpenOrderEngine fx("unknown_status");
        EXPECT_EQ(messageOf([&] { fx.deliver(5, 10.0, status); }),
                  "[PLUGIN::BACKTEST] wrong trade order state " + std::to_string(status) + ".");
        EXPECT_TRUE(fx.statuses.empty());
        EXPECT_EQ(fx.details(), 0u);
    }
}

}  // namespace
}  // namespace qrn::BacktestPlugin
