// The order book of one stock rebuilt from an exchange's tick stream: what the XSHE and XSHG
// books share. Orders are appended and never move until clear(); price levels sit in a vector
// sorted by price; each level keeps its buy and its sell orders in arrival order as lists
// threaded through the orders themselves, so booking, cancelling and trading allocate nothing
// once the containers have grown.
//
// A record touches as few cache lines as possible: exchange order numbers arrive in ascending
// order, so an order is found through a directory of number ranges (a hash index takes over
// should the numbers ever arrive out of order); an order fills half a cache line; a closed order
// is only marked, and walks of a queue unlink the closed orders they pass.
//
// Prices are int64 thousandths, quantities int64 shares, times int64 ms since the epoch.
// An empty bid side is a best bid of 0, an empty ask side a best ask of INT64_MAX.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "MESExtraType.h"
#include "Stock/AscendingOrderIndex.h"
#include "Stock/OrderNoIndex.h"
#include "Stock/TickRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

// One exchange order; its number is kept by the book's index.
struct alignas(32) BookOrder {
    long long price;  // where the order rests (market-type orders: their booking price)
    long long qty;    // open quantity; trades lower it, a cancellation sets it to 0
    long long time;
    bool isBuy;
    bool queued;       // open: counted in its level (closed orders wait in the queue to be unlinked)
    mutable int next;  // next order in the level's queue of its side, -1 at the end
};

// One price of the book with the open quantity, count and time queue of each side.
struct PriceLevel {
    long long price;
    long long buyQty = 0;
    long long sellQty = 0;
    int buyCount = 0;
    int sellCount = 0;
    // Queues in arrival order; walks unlink closed orders, also through a const book.
    mutable int buyHead = -1;
    mutable int buyTail = -1;
    mutable int sellHead = -1;
    mutable int sellTail = -1;
};

class StockTickOrderBook {
public:
    StockTickOrderBook(const std::string& symbol, bool priceCage, long long prevClose);

    // Position of the order in `orders`, or -1.
    int findOrder(long long orderNo) const;
    // Lookups ahead of time, in two steps without waiting: a batch hints the orders its next
    // records will touch so that their cache misses overlap instead of stalling one record each.
    // The first step loads the index entry of the number, the second (once that entry is in
    // cache) the order itself.
    void prefetchOrderEntry(long long orderNo) const {
        if (ordersAscending) ascending.prefetchEntry(orderNo);
    }
    void prefetchOrder(long long orderNo) const;

    // Fills `out` with up to `depth` levels per side (padded with zero levels). With a quantity
    // limit a side goes on until its visited orders cover the limit; withOrders also fills each
    // level's time queue. Returns depth.
    int snapshot(int depth, bool withOrders, OrderBookSnapshot& out, long long qtyLimit) const;
    // The picture a market record meets: each side deep enough for the levels to cover
    // qtyLimit, without time queues; fillQueue adds the queue of one level when it is needed.
    // A queue filled this way is the level's whole queue, which leads the queue walk to the same
    // fills as a picture taken with per-order detail.
    void snapshotForStream(int depth, OrderBookSnapshot& out, long long qtyLimit) const;
    void fillQueue(OrderBookLevel& level, bool bidSide) const;
    // Extends one side of a picture past its last level until qtyLimit is covered.
    void appendSnapshot(OrderBookSnapshot& snapshot, long long qtyLimit, bool bidSide) const;
    // Queue position of a user order (its isBuy, price and effectiveTime), optionally counting
    // the market record being processed (recordInBook: the record is applied already).
    void getPosition(const ExtraType::UserOrderInfo& userOrder, OrderLastPosition& out, const HqTickOrderInfo& record,
                     bool countRecord, bool recordInBook) const;
    static void setVolume(long long& value, long long recordQty, long long restingQty, bool countRecord,
                          bool recordInBook);
    // Empties the book before a new run of market data; trade prices survive.
    void clear();

    // Position of the level priced exactly `price` in `levels`, or -1.
    int findLevel(long long price) const;

    std::string symbol;
    std::vector<BookOrder> orders;
    std::vector<PriceLevel> levels;  // ascending by price; levels are never removed before clear()
    std::vector<long long> levelPrices;  // the prices of `levels`, for the searches
    // Positions of recently used levels by price: a hit spares the search, and an entry that a
    // later insertion has shifted fails its check and is looked up again.
    static constexpr int LEVEL_CACHE_SLOTS = 64;
    mutable int levelCache[LEVEL_CACHE_SLOTS] = {};
    // Numbers of the orders by position while they ascend.
    AscendingOrderIndex ascending;
    // Used only once an order number arrived out of ascending order.
    OrderNoIndex orderIndex;
    bool ordersAscending = true;
    long long bestBid = 0;
    long long bestAsk = LLONG_MAX;
    long long buyTradeQty = 0;
    long long sellTradeQty = 0;
    double buyTradeAmount = 0.0;
    double sellTradeAmount = 0.0;
    long long lastPrice = 0;
    long long highPrice = 0;
    long long lowPrice = LLONG_MAX;

protected:
    // The price cage of symbols beginning with "3" on XSHE: a limit order priced more than 2%
    // through the reference price rests without counting as a best price.
    bool isTooAggressiveImpl(long long price, bool isBuy) const;
    // Appends the order, books it into its level (created when new) and its side's time queue.
    void bookOrder(long long orderNo, long long price, long long qty, long long time, bool isBuy);
    // Lowers an order by qty (a trade) on its level; closes it once nothing is left.
    void takeFromOrder(BookOrder& order, PriceLevel& level, long long qty);
    // Takes an order out of its level's count; its queue entry goes with the next walk.
    void closeOrder(BookOrder& order, PriceLevel& level);
    // Cancels the whole rest of orders[index] and moves the best price off an emptied level;
    // false (book untouched) when the order's level is missing.
    bool cancelBooked(int index);
    // Calls f(order) for each open order of a queue in arrival order, unlinking closed ones;
    // f returns false to stop.
    template <class F>
    void walkQueue(bool isBuy, const PriceLevel& level, F f) const;
    void recordTrade(long long price, long long qty, long long buyNo, long long sellNo, bool priced);
    static size_t levelSlot(long long price) {
        return static_cast<size_t>((static_cast<uint64_t>(price) * 0x9E3779B97F4A7C15ull) >> 58);
    }
    // Position of the level priced exactly `price`, inserting an empty one when absent.
    int levelFor(long long price);

    bool priceCage;
    long long prevClose;
};

inline long long timeOfDay(long long time) { return time % 86400000LL; }

}  // namespace MatchingEnginePlugin
}  // namespace qrn
