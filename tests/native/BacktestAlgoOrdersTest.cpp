// Stop-loss / take-profit algorithm orders: admission, price checks, the
// watch over last prices and the closing child orders it sends.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include "AlgoOrders.h"
#include "BacktestConfig.h"

namespace qrn::BacktestPlugin {
namespace backtest_algo_orders_test {

// Tests the stop-loss and take-profit watch. algoOrder builds a mother order with a fixed symbol,
// price 10, slippage 0.01 and algoOrderType 5, which a test then puts on an AlgoOrderHandler
// through registerFilled or watch. monitorAlgorithmOrders compares one last price against every
// watched order of a symbol. On a trigger it hands the algorithm order and its mother to the given
// callback, which here builds the child with makeAlgoChildOrder; that call takes its id from a
// counter and advances it. Ids of open mothers to cancel are appended to a list the caller owns,
// and the list is never cleared between calls. The three tests cover trigger prices, cancellation
// and expiry, and admission and price checks.
GeneralOrderInfo algoOrder(long long id, int direction, double stop, double takeProfit, long long qty,
                           long long traded) {
    GeneralOrderInfo o;
    o.orderId = id;
    o.symbol = "600000.XSHG";
    o.symbolSource = "XSHG";
    o.direction = direction;
    o.price = 10;
    o.orderQty = qty;
    o.tradeQty = traded;
    o.stopPrice = stop;
    o.takeProfitPrice = takeProfit;
    o.slippage = 0.01;
    o.algoOrderType = 5;
    return o;
}

// One price scenario for the watch. The cases use triggerKind 1 when the target is reached and 2
// when the stop is reached, and the callback must see that kind.
struct WatchCase {
    const char* name;
    int direction;
    double stop, takeProfit, lastPrice;
    int triggerKind;  // 0: nothing
    // The reached stop or target, minus the 0.01 slippage for direction 1 and plus it for
    // direction 2. For example, a long stop at 9.5 gives 9.49 and a short target at 9.5 gives
    // 9.51.
    double childPrice;
    // With scale 1000, 9.6 - 0.3 and 9.3 compare as the same unit, so LongComputedStop triggers,
    // while RawComputedStop compares doubles and does not. 9.29 is a unit below 9.3, so
    // LongStopAUnitBelow stays quiet. Stop and target 9.7661 and 9.7662 share a unit, so the
    // doubles decide which one was reached.
    double scale = 0;  // prices compared in units of 1/scale; 0: as doubles
};

class AlgoWatch : public ::testing::TestWithParam<WatchCase> {};

TEST_P(AlgoWatch, AReachedPriceSendsAClosingChildForTheFilledQuantity) {
    const WatchCase& c = GetParam();
    AlgoOrderHandler handler;
    // The mother is fully filled (1000 of 1000), so the child closes all 1000 and nothing is left
    // open to cancel.
    GeneralOrderInfo mother = algoOrder(7, c.direction, c.stop, c.takeProfit, 1000, 1000);
    handler.registerFilled(mother);
    std::map<long long, GeneralOrderInfo> open;
    std::vector<GeneralOrderInfo> children;
    std::vector<long long> toCancel;
    long long nextId = 20;
    // The callback checks the reported kind before building the child at time 5000, so a wrong
    // kind fails even when the price is right.
    monitorAlgorithmOrders(handler, open, "600000.XSHG", 5000, c.lastPrice,
                           [&](const AlgorithmOrder& a, const GeneralOrderInfo& m) {
                               EXPECT_EQ(a.triggerKind, c.triggerKind);
                               children.push_back(makeAlgoChildOrder(a, m, 5000, nextId));
                           },
                           toCancel, c.scale);
    EXPECT_TRUE(toCancel.empty());  // the mother was finished
    // A price between stop and target sends no child, and the order stays watched.
    if (c.triggerKind == 0) {
        EXPECT_TRUE(children.empty());
        EXPECT_EQ(handler.algoOrdersBySymbol.at("600000.XSHG").size(), 1u);
        return;
    }
    ASSERT_EQ(children.size(), 1u);
    const GeneralOrderInfo& child = children[0];
    EXPECT_DOUBLE_EQ(child.price, c.childPrice);
    // Long mothers close with direction 3 and short mothers with direction 4.
    EXPECT_EQ(child.direction, c.direction == 1 ? 3 : 4);
    EXPECT_EQ(child.orderQty, 1000);
    EXPECT_EQ(child.orderId, 20);
    EXPECT_EQ(nextId, 21);
    EXPECT_EQ(child.orderType, 5);
    EXPECT_EQ(child.motherOrderId, 7);
    EXPECT_EQ(child.motherAlgoOrderType, 5);
    EXPECT_EQ(child.timestamp, 5000);
    EXPECT_EQ(child.symbolSource, "XSHG");
    // A triggered order leaves both the per-symbol watch and the record map, so a later price
    // cannot send a second child.
    EXPECT_EQ(handler.algoOrdersBySymbol.count("600000.XSHG"), 0u);  // watched no more
    EXPECT_EQ(handler.algoOrderRecords.count(7), 0u);
}

// Long cases have the stop below the target and trigger when the last price falls to the stop or
// rises to the target. Short cases mirror this. A last price of 10, between the two, triggers
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Prices, AlgoWatch,
    ::testing::Values(WatchCase{"LongTakeProfit", 1, 9.5, 11, 11, 1, 10.99},
                      WatchCase{"LongStopLoss", 1, 9.5, 11, 9.5, 2, 9.49},
                      WatchCase{"LongBetween", 1, 9.5, 11, 10, 0, 0},
                      WatchCase{"ShortTakeProfit", 2, 11, 9.5, 9.4, 1, 9.51},
                      WatchCase{"ShortStopLoss", 2, 11, 9.5, 11, 2, 11.01},
                      WatchCase{"ShortBetween", 2, 11, 9.5, 10, 0, 0},
                      // In units, a stop or target computed a rounding step off its unit is reached there.
                      WatchCase{"LongComputedStop", 1, 9.6 - 0.3, 11, 9.3, 2, 9.29, 1000},
                      WatchCase{"LongComputedTarget", 1, 9, 9.3 + 0.3, 9.6, 1, 9.59, 1000},
                      WatchCase{"ShortComputedStop", 2, 9.8 + 0.3, 9, 10.1, 2, 10.11, 1000},
                      WatchCase{"ShortComputedTarget", 2, 11, 9.6 - 0.3, 9.3, 1, 9.31, 1000},
                      WatchCase{"LongStopAUnitBelow", 1, 9.29, 11, 9.3, 0, 0, 1000},
                      WatchCase{"RawComputedStop", 1, 9.6 - 0.3, 11, 9.3, 0, 0, 0},
                      // The last price as the same double as a finer stop reaches it.
                      WatchCase{"LongFinerStopAtItsOwnPrice", 1, 9.765999, 11, 9.765999, 2, 9.755999, 1000},
                      WatchCase{"ShortFinerStopAtItsOwnPrice", 2, 9.765999, 9, 9.765999, 2, 9.775999, 1000},
                      // A stop and a target inside one unit, both met at that unit: the doubles decide.
                      WatchCase{"LongTargetInTheStopsUnit", 1, 9.7661, 9.7662, 9.7662, 1, 9.7562, 1000},
                      WatchCase{"ShortTargetInTheStopsUnit", 2, 9.7662, 9.7661, 9.7661, 1, 9.7761, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// Watches two open mothers: order 7 with 300 of 1000 traded and status 0, and order 8 with nothing
// traded and an expireTime of 4000.
TEST(AlgoOrders, AnOpenMotherIsListedForCancellationWhenTriggeredOrExpired) {
    AlgoOrderHandler handler;
    std::map<long long, GeneralOrderInfo> open;
    GeneralOrderInfo partly = algoOrder(7, 1, 9.5, 11, 1000, 300);
    partly.status = 0;
    GeneralOrderInfo expiring = algoOrder(8, 1, 9.5, 11, 500, 0);
    expiring.expireTime = 4000;
    for (GeneralOrderInfo* o : {&partly, &expiring}) {
        handler.watch(*o);
        open[o->orderId] = *o;
    }
    std::vector<GeneralOrderInfo> children;
    std::vector<long long> toCancel;
    long long nextId = 20;
    auto submit = [&](const AlgorithmOrder& a, const GeneralOrderInfo& m) {
        children.push_back(makeAlgoChildOrder(a, m, 5000, nextId));
    };
    // At time 5000 with price 10 nothing is reached. Only order 8, past its expireTime, is listed,
    // and it stays on the watch.
    monitorAlgorithmOrders(handler, open, "600000.XSHG", 5000, 10, submit, toCancel);
    EXPECT_EQ(toCancel, (std::vector<long long>{8}));  // expired, not triggered: still watched
    EXPECT_TRUE(children.empty());
    EXPECT_EQ(handler.algoOrdersBySymbol.at("600000.XSHG").size(), 2u);

    // Price 11 is both orders' target. The list ends as 7, 8, 8 because the earlier 8 stays and
    // order 8 is listed again as a triggered open mother.
    monitorAlgorithmOrders(handler, open, "600000.XSHG", 5000, 11, submit, toCancel);
    EXPECT_EQ(toCancel, (std::vector<long long>{7, 8, 8}));  // order 8 expired and triggered
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0].orderQty, 300);  // only the traded part is closed
    // Order 8 traded nothing, so its closing child has quantity 0.
    EXPECT_EQ(children[1].orderQty, 0);

    // Order 7 is watched again but marked cancelled. Price 20, far past its target, drops it
    // without a child, and that empties the symbol's watch.
    handler.watch(partly);
    handler.cancelledAlgoOrderIds.insert(7);
    monitorAlgorithmOrders(handler, open, "600000.XSHG", 6000, 20, submit, toCancel);
    EXPECT_EQ(children.size(), 2u);  // a cancelled order leaves the watch without a child
    EXPECT_EQ(handler.algoOrdersBySymbol.count("600000.XSHG"), 0u);
}

TEST(AlgoOrders, AdmissionAndPriceChecks) {
    // What each engine kind takes: stock stop orders, futures both kinds, options the quote kinds.
    struct Kind {
        bool stopOrders, quoteOrders;
    };
    // Each engine kind is a pair of flags, passed to checkAlgoOrder as its second and third
    // arguments.
    const Kind stock{true, false}, futures{true, true}, option{false, true};
    struct Admission {
        int type;
        Kind kind;
        bool enabled, jit;
        std::string outcome;
    };
    // Each outcome is either the returned boolean spelled as text or the exact exception message.
    // Type 0 with algo orders disabled is not an algo order and returns false.
    for (const Admission& c : std::vector<Admission>{
             {5, stock, true, false, "true"},
             {6, stock, true, false, "true"},
             {0, stock, false, false, "false"},
             {5, stock, false, false,
              "[PLUGIN::BACKTEST] Invalid config: need set enableAlgoOrder to enable order type other than 0."},
             {8, stock, true, false, "[PLUGIN::BACKTEST] Only futures and option backtest support algorithm type 8 and 9."},
             {5, option, true, false, "[PLUGIN::BACKTEST] Option backtest only support type 8 and 9 algorithm order."},
             {9, futures, true, true, "[PLUGIN::BACKTEST] Not support algorithm type 8 and 9 in JIT mode."},
             {9, futures, true, false, "false"},
             {8, option, true, false, "false"},
             {6, futures, true, false, "true"}}) {
        // The lambda throws the boolean as text, so a result and an error are compared as one
        // string through messageOf.
        std::string got = messageOf([&] {
            bool r = checkAlgoOrder(c.type, c.kind.stopOrders, c.kind.quoteOrders, c.enabled, c.jit);
            throw std::runtime_error(r ? "true" : "false");
        });
        EXPECT_EQ(got, c.outcome) << c.type << " " << c.kind.stopOrders << c.kind.quoteOrders;
    }
    // Direction 1 needs the target above the stop and direction 2 needs it below. A zero stop is
    // rejected, and a valid order gives an empty reason.
    EXPECT_EQ(invalidAlgoSubmitReason(true, algoOrder(1, 1, 11, 10, 1, 0)),
              "takeProfitPrice price must be greater than stopPrice when direction is 1");
    EXPECT_EQ(invalidAlgoSubmitReason(true, algoOrder(1, 2, 9.5, 11, 1, 0)),
              "takeProfitPrice price must be less than stopPrice when direction is 2");
    EXPECT_EQ(invalidAlgoSubmitReason(true, algoOrder(1, 1, 0, 11, 1, 0)),
              "orderPrice, stopPrice and takeProfitPrice must be greater than zero");
    EXPECT_EQ(invalidAlgoSubmitReason(true, algoOrder(1, 1, 9.5, 11, 1, 0)), "");
    // With false as the first argument, the same inverted prices give no reason.
    EXPECT_EQ(invalidAlgoSubmitReason(false, algoOrder(1, 1, 11, 10, 1, 0)), "");
}

}  // namespace backtest_algo_orders_test
}  // namespace qrn::BacktestPlugin
