// Bond handlers: lot and limit checks, book priority, the walks over the current quote, and the
// trades reported with a quote filling resting orders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ContainerUtil.h"
#include "Table.h"
#include "XBond/XBondHandler.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace mes_x_bond_handler_test {

namespace xbond_handler_test {

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;

// Times here share the unit of the handler's latency: with latency 100 an order sent at T0 is due
// at T0+100, and the tests below release such orders with a quote at T0+101.
constexpr long long T0 = 1704189600000LL;  // a quote time; orders come at or after it
// Whole quantities outside lot mode: the check cases accept 10*M and 20*M but refuse 15*M and
// 10*M-1, and the walk test cuts half of a 30*M level down to 10*M.
constexpr long long M = 1000000;

// Every price in quotes and orders goes through xbondStoredPrice, so the handler compares them in
// its stored form; the rows read back give plain doubles again.
long long px(double price) { return xbondStoredPrice(price, false); }

// One quote level; the walk cases show an order filling only against levels of its own settlType.
struct Level {
    double price;
    long long qty;
    int settlType;
};
// A trade reported inside a quote; such trades fill a resting order once the own-side queue at its
// price is used up.
struct Trade {
    double price;
    long long qty;
    int settlType;
};

// Fills the snapshot's parallel arrays, so index i of bidPrices, bidQtys and bidSettlTypes
// describes one level; levels keep the order given, and the tests list the best first.
XBondSnapshotExtraInfo quote(long long time, const std::vector<Level>& bids, const std::vector<Level>& asks,
                             const std::vector<Trade>& trades = {}) {
    XBondSnapshotExtraInfo q;
    q.timestamp = time;
    for (const Level& l : bids) {
        q.bidPrices.push_back(px(l.price));
        q.bidQtys.push_back(l.qty);
        q.bidSettlTypes.push_back(l.settlType);
    }
    for (const Level& l : asks) {
        q.askPrices.push_back(px(l.price));
        q.askQtys.push_back(l.qty);
        q.askSettlTypes.push_back(l.settlType);
    }
    for (const Trade& t : trades) {
        q.trades.tradePrice.push_back(px(t.price));
        q.trades.tradeQty.push_back(t.qty);
        q.trades.tradeSettlType.push_back(t.settlType);
    }
    return q;
}

// Sets price and enteredPrice alike and qty and remainQty alike, as for a freshly entered order;
// the defaults give a limit order of settlement type 0 sent at T0.
XBondUserOrderExtraInfo order(long long id, bool isBuy, double price, long long qty, int type = XBOND_LIMIT,
                              int settlType = 0, long long time = T0) {
    XBondUserOrderExtraInfo o;
    o.orderId = id;
    o.isBuy = isBuy;
    o.orderType = type;
    o.price = o.enteredPrice = px(price);
    o.qty = o.remainQty = qty;
    o.settlType = settlType;
    o.timestamp = time;
    return o;
}

// A handler over an order-details table with the yield and reason columns; rows read back as
// (status, traded quantity, trade price).
struct Bond {
    typedef std::tuple<int, long long, double> Row;

    // The handler is given a pointer to config and is declared last, so it is destroyed before the
    // config, tables and extra it was built from. The defaults give lot trading, no CFFEX,
    // matching mode 1, the full level ratio and no latency.
    explicit Bond(bool tradeInLots = true, bool cffex = false, int matchingMode = 1, double ratio = 1.0,
                  int latency = 0) {
        config.dataType = 3;
        config.latency = latency;
        config.reasonColumnOn = true;
        config.matchingMode = matchingMode;
        config.orderBookMatchingRatio = ratio;
        std::vector<std::string> names{"orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty",
                                       "tradeTime", "tradePrice", "tradeQty", "status", "receiveTime", "yield"};
        std::vector<DATA_TYPE> types{DT_LONG,   DT_STRING, DT_INT,       DT_TIMESTAMP, DT_DOUBLE,        DT_LONG,
                                     DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT,       DT_NANOTIMESTAMP, DT_DOUBLE};
        // The party column goes between yield and reason, so reason stays the last column and the
        // positions read by rows() stay the same with or without it.
        if (cffex) {
            names.push_back("party");
            types.push_back(DT_STRING);
        }
        names.push_back("reason");
        types.push_back(DT_STRING);
        tables.orderDetailsTable = Util::createTable(names, types, 0, 16);
        XBondExtraConfig flags;
        flags.tradeInLots = tradeInLots;
        handler = std::make_unique<XSHEXBondSnapshotHandler>("B1", cffex ? "CFFEX" : "XSHE", &config, tables, flags,
                                                             cffex, extra);
    }

    std::vector<Row> rows() const {
        std::vector<Row> out;
        const TableSP& t = tables.orderDetailsTable;
        // Columns 9, 8 and 7 are status, tradeQty and tradePrice by their place in names; rows
        // come back in the order the handler wrote them.
        for (int i = 0; i < t->rows(); ++i)
            out.emplace_back(t->getColumn(9)->getInt(i), t->getColumn(8)->getLong(i), t->getColumn(7)->getDouble(i));
        return out;
    }
    std::string column(const char* name, int row) const {
        return tables.orderDetailsTable->getColumn(name)->getString(row);
    }
    // Orders go in through insertUserOrder, so intake checks, latency and matching all run as they
    // would for the engine.
    void send(XBondUserOrderExtraInfo o) { handler->insertUserOrder(o); }

    Config config;
    OutputTableList tables;
    ExtraType::MESExtraConfig extra;
    std::unique_ptr<XSHEXBondSnapshotHandler> handler;
};

// checkOrder returns an empty string when it accepts and the reason text when it refuses, and
// writes no row. The cases show CFFEX in lots refusing a buy of 150 but taking a buy of 300 and a
// sell of 150, and a zero quantity being refused.
TEST(XBondHandler, LotAndLimitChecks) {
    const std::string badQty = "The order qty does not match the requirements.";
    const std::string badPrice = "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    struct Case {
        bool cffex, lots, isBuy;
        long long qty;
        double price;
        int type;
        std::string reason;
    } cases[] = {
        {true, true, true, 150, 100.0, XBOND_LIMIT, badQty},
        {true, true, false, 150, 100.0, XBOND_LIMIT, ""},
        {true, true, true, 300, 100.0, XBOND_LIMIT, ""},
        {false, true, true, 100000, 100.0, XBOND_LIMIT, ""},
        {false, true, true, 150000, 100.0, XBOND_LIMIT, ""},
        {false, true, true, 50000, 100.0, XBOND_LIMIT, badQty},
        {false, true, false, 120000, 100.0, XBOND_LIMIT, badQty},
        {false, false, true, 10 * M, 100.0, XBOND_LIMIT, ""},
        {false, false, true, 20 * M, 100.0, XBOND_LIMIT, ""},
        {false, false, true, 15 * M, 100.0, XBOND_LIMIT, badQty},
        {false, false, true, 10 * M - 1, 100.0, XBOND_LIMIT, badQty},
        {false, true, true, 0, 100.0, XBOND_LIMIT, badQty},
        // Limits are 99..101, both ends allowed; market orders are not held to them.
        {false, true, true, 100000, 101.0, XBOND_LIMIT, ""},
        {false, true, true, 100000, 99.0, XBOND_LIMIT, ""},
        {false, true, true, 100000, 101.00001, XBOND_LIMIT, badPrice},
        {false, true, false, 100000, 98.99999, XBOND_LIMIT, badPrice},
        {false, true, true, 100000, 150.0, XBOND_MARKET, ""},
        {false, true, true, 100000, 150.0, XBOND_MARKET_TO_LIMIT, ""},
    };
    // A fresh Bond per case, so no book or limit carries over; the limits are set straight on the
    // handler, already in stored form.
    for (const Case& c : cases) {
        Bond bond(c.lots, c.cffex);
        bond.handler->upLimitPrice = px(101.0);
        bond.handler->downLimitPrice = px(99.0);
        EXPECT_EQ(bond.handler->checkOrder(order(1, c.isBuy, c.price, c.qty, c.type)), c.reason)
            << c.cffex << c.lots << c.isBuy << " " << c.qty << " @" << c.price;
    }
}

TEST(XBondHandler, BookPriority) {
    XBondUserOrderExtraCmp first;
    // Only price, side, effectiveTime and id differ between orders; the quantity is the same for
    // all of them.
    auto at = [](long long id, bool isBuy, double price, long long effective) {
        XBondUserOrderExtraInfo o = order(id, isBuy, price, 100000);
        o.effectiveTime = effective;
        return o;
    };
    struct Case {
        XBondUserOrderExtraInfo a, b;
        bool aFirst;
    } cases[] = {
        {at(2, true, 101.0, 5), at(1, true, 100.5, 1), true},   // higher bid first
        {at(1, false, 100.5, 5), at(2, false, 101.0, 1), true},  // lower offer first
        {at(2, true, 100.0, 1), at(1, true, 100.0, 2), true},   // then the earlier effective time
        {at(1, true, 100.0, 1), at(2, true, 100.0, 1), true},   // then the smaller id
        {at(2, true, 100.0, 1), at(1, true, 100.0, 1), false},
    };
    // The comparator answers whether a goes ahead of b, so the last case, the fourth with its ids
    // swapped, must give false.
    for (const Case& c : cases) EXPECT_EQ(first(c.a, c.b), c.aFirst) << c.a.orderId << " vs " << c.b.orderId;
}

// Each case starts a fresh handler with one quote and one order. In these rows the first, status
// 4, comes on acceptance; then 1 marks a complete fill, 0 a partial one and 2 what is cancelled,
// with its quantity. For the ratio case: half of the 30M level is 15M, cut to whole 10M it gives a
// 10M fill, and the other 10M of the order rests.
TEST(XBondHandler, WalksOverTheCurrentQuote) {
    typedef std::vector<Bond::Row> Rows;
    struct Case {
        const char* label;
        bool lots, cffex;
        double ratio;
        XBondSnapshotExtraInfo q;
        XBondUserOrderExtraInfo o;
        Rows rows;
        long long resting;
    } cases[] = {
        {"only the level of the order's settlement type fills", false, false, 1.0,
         quote(T0, {}, {{99.98, 30 * M, 1}, {99.99, 30 * M, 0}}), order(1, true, 100.0, 20 * M),
         {{4, 0, 0.0}, {1, 20 * M, 99.99}}, 0},
        {"half the level, rounded to whole 10M", false, false, 0.5, quote(T0, {}, {{99.99, 30 * M, 0}}),
         order(1, true, 100.0, 20 * M), {{4, 0, 0.0}, {0, 10 * M, 99.99}}, 10 * M},
        {"a remainder below 100000 skips the next level", true, false, 1.0,
         quote(T0, {}, {{99.9, 120000, 0}, {100.0, 500000, 0}}), order(1, true, 100.0, 150000),
         {{4, 0, 0.0}, {0, 100000, 99.9}}, 50000},
        {"CFFEX sells are not rounded", false, true, 1.0, quote(T0, {{100.0, 1000, 0}}, {}),
         order(1, false, 100.0, 150), {{4, 0, 0.0}, {1, 150, 100.0}}, 0},
        {"CFFEX buys fill whole hundreds", false, true, 1.0, quote(T0, {}, {{100.0, 250, 0}}),
         order(1, true, 100.0, 300), {{4, 0, 0.0}, {0, 200, 100.0}}, 100},
        {"fill or kill that cannot fill completely", true, false, 1.0, quote(T0, {}, {{100.0, 100000, 0}}),
         order(1, true, 100.0, 200000, XBOND_FILL_OR_KILL), {{4, 0, 0.0}, {2, 200000, 0.0}}, 0},
        {"immediate or cancel", true, false, 1.0, quote(T0, {}, {{100.0, 100000, 0}}),
         order(1, true, 100.0, 200000, XBOND_LIMIT_IOC), {{4, 0, 0.0}, {0, 100000, 100.0}, {2, 100000, 0.0}}, 0},
        {"market order without its settlement type", true, false, 1.0, quote(T0, {}, {{100.0, 100000, 1}}),
         order(1, true, 0.0, 100000, XBOND_MARKET), {{4, 0, 0.0}, {2, 100000, 0.0}}, 0},
        {"market order walks every price", true, false, 1.0, quote(T0, {}, {{100.0, 100000, 0}, {101.0, 100000, 0}}),
         order(1, true, 0.0, 300000, XBOND_MARKET),
         {{4, 0, 0.0}, {0, 100000, 100.0}, {0, 100000, 101.0}, {2, 100000, 0.0}}, 0},
        {"market-to-limit rests at the own side's price", true, false, 1.0,
         quote(T0, {{99.5, 100000, 0}}, {{100.0, 100000, 1}}), order(1, true, 0.0, 100000, XBOND_MARKET_TO_LIMIT),
         {{4, 0, 0.0}}, 100000},
        {"market-to-limit rests at its last fill price", true, false, 1.0, quote(T0, {}, {{100.0, 100000, 0}}),
         order(1, true, 0.0, 200000, XBOND_MARKET_TO_LIMIT), {{4, 0, 0.0}, {0, 100000, 100.0}}, 100000},
    };
    for (Case& c : cases) {
        Bond bond(c.lots, c.cffex, 1, c.ratio);
        bond.handler->insertQuote(c.q);
        bond.send(c.o);
        EXPECT_EQ(bond.rows(), c.rows) << c.label;
        long long resting = 0;
        // Resting quantity is summed over both books' remainQty, so an order that rests only in
        // part counts just what is left of it.
        for (auto& e : bond.handler->buyOrders) resting += e.second.remainQty;
        for (auto& e : bond.handler->sellOrders) resting += e.second.remainQty;
        EXPECT_EQ(resting, c.resting) << c.label;
    }
}

// A fill-or-kill of 200000 against a single 100000 ask is cancelled whole and must leave the
// quote's ask quantity as it was for later orders.
TEST(XBondHandler, FillOrKillLeavesTheQuoteAndMarketToLimitKeepsItsEnteredPrice) {
    Bond bond;
    bond.handler->insertQuote(quote(T0, {{99.5, 100000, 0}}, {{100.0, 100000, 0}}));
    bond.send(order(1, true, 100.0, 200000, XBOND_FILL_OR_KILL));
    EXPECT_EQ(bond.handler->currentSnapshot.askQtys, std::vector<long long>{100000});
    bond.send(order(2, true, 0.0, 100000, XBOND_MARKET_TO_LIMIT, 1));  // no level of type 1: cancelled
    EXPECT_EQ(std::get<0>(bond.rows().back()), 2);
    // Two orders on one quote share its quantity.
    bond.send(order(3, true, 100.0, 100000));
    bond.send(order(4, true, 100.0, 100000));
    // The ASSERT comes first so begin() is never taken on an empty book; order 3 used up the
    // quote's 100000, and only order 4 is left resting.
    ASSERT_EQ(bond.handler->buyOrders.size(), 1u);
    EXPECT_EQ(bond.handler->buyOrders.begin()->first.orderId, 4);
}

// Each case rests one order at 100, then feeds quotes whose trades may fill it. A trade first uses
// up the own-side queue ahead at that price: with 30M ahead, a 40M trade leaves 10M for the order.
TEST(XBondHandler, ReportedTradesFillRestingOrders) {
    struct Case {
        const char* label;
        int matchingMode;
        bool isBuy;
        long long queueAhead;  // the own-side level at the order's price
        std::vector<std::vector<Trade>> quotes;
        std::vector<Bond::Row> fills;
        long long remaining;
    } cases[] = {
        {"the queue ahead is covered first", 1, true, 30 * M, {{{100.0, 40 * M, 0}}}, {{1, 10 * M, 100.0}}, 0},
        {"a trade that only covers the queue", 1, true, 30 * M, {{{100.0, 30 * M, 0}}, {{100.0, 10 * M, 0}}},
         {{1, 10 * M, 100.0}}, 0},
        {"another settlement type fills nothing", 1, true, 0, {{{100.0, 40 * M, 1}}}, {}, 10 * M},
        {"a lower trade reaches a resting buy", 1, true, 0, {{{99.9, 10 * M, 0}}}, {{1, 10 * M, 100.0}}, 0},
        {"a lower trade does not reach a resting sell", 1, false, 0, {{{99.9, 10 * M, 0}}}, {}, 10 * M},
        {"matching mode 2 applies a trade once", 2, true, 0, {{{100.0, 10 * M, 0}}}, {{0, 10 * M, 100.0}}, 10 * M},
    };
    for (const Case& c : cases) {
        Bond bond(false, false, c.matchingMode);
        // The order is 20M only where one fill is expected and 10M must remain, the matching mode
        // 2 case, whose 10M trade fills half of it; every other case sends 10M.
        const long long qty = c.remaining == 10 * M && c.fills.size() == 1 ? 20 * M : 10 * M;
        std::vector<Level> own{{100.0, c.queueAhead, 0}};
        // With no queue ahead the own side gets no level at all, rather than a level of zero
        // quantity.
        if (c.queueAhead == 0) own.clear();
        // The far side sits at 101 for a buy and at 99 for a sell, so the order at 100 does not
        // cross and rests.
        bond.handler->insertQuote(c.isBuy ? quote(T0, own, {{101.0, 10 * M, 0}}) : quote(T0, {{99.0, 10 * M, 0}}, own));
        bond.send(order(1, c.isBuy, 100.0, qty));
        // Rows written before any trade quote, the acceptance row among them, are left out of the
        // comparison.
        const size_t before = bond.rows().size();
        long long time = T0;
        for (const auto& trades : c.quotes) {
            // Each later quote comes 1000 after the last, so quote times only grow; the book in
            // them stays at 99 and 101 and only the trades change.
            time += 1000;
            bond.handler->insertQuote(quote(time, {{99.0, 10 * M, 0}}, {{101.0, 10 * M, 0}}, trades));
        }
        const std::vector<Bond::Row> all = bond.rows();
        EXPECT_EQ(std::vector<Bond::Row>(all.begin() + before, all.end()), c.fills) << c.label;
        long long remaining = 0;
        for (auto* book : {&bond.handler->buyOrders, &bond.handler->sellOrders})
            for (auto& e : *book) remaining += e.second.remainQty;
        EXPECT_EQ(remaining, c.remaining) << c.label;
    }
}

// With latency 100, valid orders wait in the pending queue, but an order of type 5 is refused at
// once with a -1 row and its reason and never enters that queue. A later valid order must still be
// released without a throw and fill, with status 1, at the quote of T0+500.
TEST(XBondHandler, AnUnknownOrderTypeIsRefusedAtIntake) {
    Bond bond(true, false, 1, 1.0, 100);
    bond.handler->insertQuote(quote(T0, {}, {{100.0, 1000000, 0}}));
    bond.send(order(1, true, 100.0, 100000, 5));
    EXPECT_EQ(bond.rows(), (std::vector<Bond::Row>{{4, 0, 0.0}, {-1, 0, 0.0}}));
    EXPECT_EQ(bond.column("reason", 1), "appendMsg:: UserOrder wrong order Type 5");
    EXPECT_TRUE(bond.handler->unhandledOrders.empty());
    bond.send(order(2, true, 100.0, 100000, XBOND_LIMIT, 0, T0 + 10));
    EXPECT_NO_THROW(bond.handler->insertQuote(quote(T0 + 500, {}, {{100.0, 1000000, 0}})));
    EXPECT_EQ(std::get<0>(bond.rows().back()), 1);
}

// The bid and the ask share orderId 1 as the two legs of one order, so that one id names both.
// After the two acceptance rows come the two cancel requests (-2), both legs cancelled with their
// full 100000 (2), and a -2 for the unknown id 9, whose reason sits in row 6; both books end
// empty.
TEST(XBondHandler, CancelsByOrderId) {
    Bond bond;
    bond.handler->insertQuote(quote(T0, {{99.0, 100000, 0}}, {{101.0, 100000, 0}}));
    XBondUserOrderExtraInfo bid = order(1, true, 100.0, 100000), ask = order(1, false, 100.5, 100000);
    bid.twoSided = bid.siblingPending = ask.twoSided = true;
    bond.send(bid);
    bond.send(ask);
    XBondUserOrderExtraInfo early = order(1, true, 0.0, 0, XBOND_CANCEL);
    bond.send(early);
    // Later cancels wait for a quote at their time.
    bond.handler->insertQuote(quote(T0 + 1, {{99.0, 100000, 0}}, {{101.0, 100000, 0}}));
    XBondUserOrderExtraInfo later = order(1, false, 0.0, 0, XBOND_CANCEL, 0, T0 + 1);
    bond.send(later);
    XBondUserOrderExtraInfo unknown = order(9, false, 0.0, 0, XBOND_CANCEL, 0, T0 + 1);
    bond.send(unknown);
    const std::vector<Bond::Row> rows = bond.rows();
    EXPECT_EQ(std::vector<Bond::Row>(rows.begin() + 2, rows.end()),
              (std::vector<Bond::Row>{{-2, 0, 0.0}, {-2, 0, 0.0}, {2, 100000, 0.0}, {2, 100000, 0.0}, {-2, 0, 0.0}}));
    EXPECT_EQ(bond.column("reason", 6), "The order to be canceled does not exist or has been fully traded.");
    EXPECT_TRUE(bond.handler->buyOrders.empty() && bond.handler->sellOrders.empty());
}

}  // namespace xbond_handler_test

namespace xbond_handler_test {

TEST(XBondHandler, PendingOrdersAndCancelsByEffectiveTime) {
    // Latency 100: the order of T0 is due at T0+100; a quote at exactly that time does not release
    // it, a cancel request due at that time is applied by it.
    Bond bond(true, false, 1, 1.0, 100);
    bond.handler->insertQuote(quote(T0, {}, {{101.0, 1000000, 0}}));
    bond.send(order(1, true, 100.0, 100000, XBOND_LIMIT, 0, T0));
    bond.handler->insertQuote(quote(T0 + 100, {}, {{101.0, 1000000, 0}}));
    // A quote at exactly the due time leaves the order waiting; release needs a later quote, as
    // the one at T0+101 shows.
    EXPECT_EQ(bond.handler->unhandledOrders.size(), 1u);
    bond.handler->insertQuote(quote(T0 + 101, {}, {{101.0, 1000000, 0}}));
    EXPECT_EQ(bond.handler->buyOrders.size(), 1u);
    bond.send(order(1, true, 0.0, 0, XBOND_CANCEL, 0, T0 + 50));  // due at T0+150
    EXPECT_EQ(bond.handler->unhandledCancels.size(), 1u);
    bond.handler->insertQuote(quote(T0 + 150, {}, {{101.0, 1000000, 0}}));
    EXPECT_TRUE(bond.handler->buyOrders.empty());
    // Only the acceptance row and the cancellation with the full 100000 appear, since the order
    // never traded.
    EXPECT_EQ(bond.rows(), (std::vector<Bond::Row>{{4, 0, 0.0}, {2, 100000, 0.0}}));
}

// Each leg gets its own acceptance row. A leg that fills whole shows status 1 only once no sibling
// is pending, so the bid shows 0 and the ask, which fills last, shows 1.
TEST(XBondHandler, ALegFillCompletesTheOrderOnlyWhenTheOtherLegIsGone) {
    Bond bond;
    bond.handler->insertQuote(quote(T0, {{99.0, 100000, 0}}, {{100.0, 100000, 0}}));
    XBondUserOrderExtraInfo bid = order(1, true, 100.0, 100000), ask = order(1, false, 100.5, 100000);
    bid.twoSided = bid.siblingPending = ask.twoSided = true;
    bond.send(bid);  // fills at once while its ask leg is still to come: status 0
    bond.send(ask);  // rests
    bond.handler->insertQuote(quote(T0 + 1, {{100.5, 100000, 0}}, {{101.0, 100000, 0}}));  // the ask leg fills
    EXPECT_EQ(bond.rows(),
              (std::vector<Bond::Row>{{4, 0, 0.0}, {0, 100000, 100.0}, {4, 0, 0.0}, {1, 100000, 100.5}}));
}

TEST(XBondHandler, ALegFillEndsTheOrderWhenItsOtherLegWillBeRefused) {
    // Latency 100: both legs wait together; when they are handled the bid fills whole and the
    // ask (no price, no quantity) is refused, so the bid's fill is the order's final row.
    Bond bond(true, false, 1, 1.0, 100);
    bond.handler->insertQuote(quote(T0, {}, {{100.0, 1000000, 0}}));
    // The bid at 100.004 fills at the quote's 100.0, which is the price the row reports.
    XBondUserOrderExtraInfo bid = order(1, true, 100.004, 100000), ask = order(1, false, 0.0, 0);
    bid.twoSided = ask.twoSided = true;
    bond.send(bid);
    bond.send(ask);
    bond.handler->insertQuote(quote(T0 + 101, {}, {{100.0, 1000000, 0}}));
    std::vector<Bond::Row> fills;
    // Rows with a traded quantity are the fills; acceptance, refusal and cancel rows carry 0.
    for (const Bond::Row& r : bond.rows())
        if (std::get<1>(r) > 0) fills.push_back(r);
    EXPECT_EQ(fills, (std::vector<Bond::Row>{{1, 100000, 100.0}}));
    EXPECT_EQ(std::get<0>(bond.rows().back()), -1);
    EXPECT_TRUE(bond.handler->buyOrders.empty() && bond.handler->unhandledOrders.empty());
}

// Orders 1 and 2 fall due at T0-900, before the last quote, so they rest in the books; order 3,
// due at T0+100, is still pending. reset(true) writes a cancellation for each with its whole
// quantity, the pending order first, then the buy book, then the sell book, and drops the pending
// cancel without writing a row.
TEST(XBondHandler, ResetWithCancelReportsPendingOrdersFirst) {
    Bond bond(true, false, 1, 1.0, 100);
    bond.handler->insertQuote(quote(T0, {}, {{101.0, 1000000, 0}}));
    bond.send(order(1, true, 99.0, 100000, XBOND_LIMIT, 0, T0 - 1000));
    bond.send(order(2, false, 102.0, 150000, XBOND_LIMIT, 0, T0 - 1000));
    bond.send(order(3, true, 99.5, 200000, XBOND_LIMIT, 0, T0));
    bond.send(order(4, true, 0.0, 0, XBOND_CANCEL, 0, T0));  // waits, then vanishes without a row
    const size_t before = bond.rows().size();
    bond.handler->reset(true);
    const std::vector<Bond::Row> rows = bond.rows();
    EXPECT_EQ(std::vector<Bond::Row>(rows.begin() + before, rows.end()),
              (std::vector<Bond::Row>{{2, 200000, 0.0}, {2, 100000, 0.0}, {2, 150000, 0.0}}));
    EXPECT_TRUE(bond.handler->unhandledCancels.empty());
    // Reset also sets the last quote time to 0 and puts the up limit back to LLONG_MAX.
    EXPECT_EQ(bond.handler->lastQuoteTime, 0);
    EXPECT_EQ(bond.handler->upLimitPrice, LLONG_MAX);
}

}  // namespace xbond_handler_test

}  // namespace mes_x_bond_handler_test
