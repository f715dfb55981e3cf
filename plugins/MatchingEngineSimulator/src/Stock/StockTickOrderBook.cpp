/*
 * Keeps a per-symbol order book rebuilt from tick-by-tick order, cancel and trade records, and
 * reads snapshots and queue positions from it. Orders live in one vector and are found by number
 * through an append-only list while numbers arrive ascending, then through an index map. Each
 * order sits in a singly linked FIFO list on its price level. Levels are kept sorted by ascending
 * price, in step with a plain price vector that the searches scan. Cancels and trades lower level
 * quantities and mark orders closed, and queue walks unlink closed orders lazily. bookOrder leaves
 * bestBid and bestAsk to the caller, and the snapshot readers start from those two prices,
 * skipping levels the price cage holds back.
 */
#include "Stock/StockTickOrderBook.h"

#include <algorithm>

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Adds one order's quantity to a level's time queue, summing equal times. Orders of a level
// arrive in market-time order, so the append branch is the usual one.
void addToQueue(TimeQueue& queue, long long time, long long qty) {
    // Fast path: a later time goes at the back. Otherwise a binary search keeps the queue sorted
    // by time: with times {5,9}, a new 7 is inserted between them, while a second 9 adds its qty
    // to the existing entry.
    if (queue.empty() || queue.back().time < time) {
        queue.push_back(QueueEntry{time, qty});
        return;
    }
    auto it = std::lower_bound(queue.begin(), queue.end(), time,
                               [](const QueueEntry& e, long long t) { return e.time < t; });
    if (it != queue.end() && it->time == time)
        it->qty += qty;
    else
        queue.insert(it, QueueEntry{time, qty});
}

// Fills a side up to depth with default levels so callers can read depth entries; a side that is
// already longer is left as it is.
void padSide(std::vector<OrderBookLevel>& side, int depth) {
    while (static_cast<int>(side.size()) < depth) side.emplace_back();
}

// A better price is higher for a buy and lower for a sell.
inline bool betterPrice(long long a, long long b, bool isBuy) { return isBuy ? a > b : a < b; }

}  // namespace

// A prevClose of 0 is accepted; isTooAggressiveImpl reaches it only after the book and the last
// trade give no reference.
StockTickOrderBook::StockTickOrderBook(const std::string& symbol, bool priceCage, long long prevClose)
    : symbol(symbol), priceCage(priceCage), prevClose(prevClose) {}

namespace {

// std::lower_bound without branches on the comparisons: each record searches the prices once or
// twice, and the comparisons of a binary search are coin flips for the branch predictor.
inline size_t lowerBound(const std::vector<long long>& values, long long key) {
    const long long* base = values.data();
    size_t n = values.size();
    // An empty vector gives 0, the end position, so callers see no match.
    if (n == 0) return 0;
    // The first element not below key stays inside [base, base+n] while n halves, so the loop
    // takes about log2 n steps. Trace for {10,20,30} and key 25: base moves to 20, then to 30, n
    // goes 3 to 2 to 1, and the final test returns 2.
    while (n > 1) {
        const size_t half = n / 2;
        base = base[half - 1] < key ? base + half : base;
        n -= half;
    }
    return static_cast<size_t>(base - values.data()) + (*base < key ? 1 : 0);
}

}  // namespace

int StockTickOrderBook::findLevel(long long price) const {
    // An insert can shift the index a slot holds, so a hit needs the stored price to match. A
    // negative index converts to a huge size_t and fails the bound test.
    int& cached = levelCache[levelSlot(price)];
    if (static_cast<size_t>(cached) < levelPrices.size() && levelPrices[cached] == price) return cached;
    // The prices alone are searched: eight to a cache line.
    const size_t pos = lowerBound(levelPrices, price);
    // -1 means no level at this price; findLevel never creates one.
    if (pos == levelPrices.size() || levelPrices[pos] != price) return -1;
    cached = static_cast<int>(pos);
    return cached;
}

// Works like findLevel, but when the price is new it inserts an empty level at the sorted
// position, keeping levelPrices and levels parallel. The insert shifts the indices of higher
// levels; cached slots detect this through their price check.
int StockTickOrderBook::levelFor(long long price) {
    int& cached = levelCache[levelSlot(price)];
    if (static_cast<size_t>(cached) < levelPrices.size() && levelPrices[cached] == price) return cached;
    const auto it = levelPrices.begin() + lowerBound(levelPrices, price);
    const int pos = static_cast<int>(it - levelPrices.begin());
    if (it == levelPrices.end() || *it != price) {
        levelPrices.insert(it, price);
        PriceLevel level;
        level.price = price;
        levels.insert(levels.begin() + pos, level);
    }
    cached = pos;
    return pos;
}

// The reference falls back from the opposite best to the own-side best, then to the last trade,
// then to prevClose. A buy is too aggressive above ref plus ref/50: with ref 10000 the limit is
// 10200, so 10201 is held back. A sell is too aggressive below ref minus ref/50, which is 9800
// here.
bool StockTickOrderBook::isTooAggressiveImpl(long long price, bool isBuy) const {
    if (!priceCage) return false;
    long long ref;
    if (isBuy) {
        ref = bestAsk;
        if (ref == LLONG_MAX) {
            ref = bestBid;
            if (ref == 0) {
                ref = lastPrice;
                if (ref == 0) ref = prevClose;
            }
        }
        // Wide arithmetic: a market buy booked at INT64_MAX can be the reference.
        return static_cast<__int128>(price) > static_cast<__int128>(ref) + ref / 50;
    }
    ref = bestBid;
    if (ref == 0) {
        ref = bestAsk;
        if (ref == LLONG_MAX) {
            ref = lastPrice;
            if (ref == 0) ref = prevClose;
        }
    }
    return static_cast<__int128>(price) < static_cast<__int128>(ref) - ref / 50;
}

void StockTickOrderBook::prefetchOrder(long long orderNo) const {
    // Only the ascending list offers a prefetch position; in index-map mode nothing is prefetched.
    if (!ordersAscending) return;
    const int at = ascending.prefetch(orderNo);
    if (at < 0) return;
    // Mostly the bucket's first order; a line holds two.
    __builtin_prefetch(orders.data() + at);
}

int StockTickOrderBook::findOrder(long long orderNo) const {
    if (!ordersAscending) return orderIndex.find(orderNo);
    const int n = ascending.size();
    // The aggressor of a trade is mostly the order booked last.
    if (n > 0 && ascending.last() == orderNo) return n - 1;
    return ascending.find(orderNo);
}

void StockTickOrderBook::bookOrder(long long orderNo, long long price, long long qty, long long time, bool isBuy) {
    const int index = static_cast<int>(orders.size());
    // The first number not above the last one ends ascending mode for good. Every order booked so
    // far is copied into orderIndex with its vector position, and later lookups go through the
    // map.
    if (ordersAscending && index > 0 && orderNo <= ascending.last()) {
        ordersAscending = false;
        for (int i = 0; i < index; ++i) orderIndex.insert(ascending.at(i), i);
        ascending.clear();
    }
    if (ordersAscending)
        ascending.append(orderNo);
    else
        orderIndex.insert(orderNo, index);
    // With next set to -1, the new order becomes the tail of its side's FIFO list at the level, so
    // time priority follows booking order.
    orders.push_back(BookOrder{price, qty, time, isBuy, true, -1});
    // levelFor may insert into levels, so the reference is taken only after that call.
    PriceLevel& level = levels[levelFor(price)];
    int& head = isBuy ? level.buyHead : level.sellHead;
    int& tail = isBuy ? level.buyTail : level.sellTail;
    if (tail >= 0)
        orders[tail].next = index;
    else
        head = index;
    tail = index;
    if (isBuy) {
        level.buyQty += qty;
        ++level.buyCount;
    } else {
        level.sellQty += qty;
        ++level.sellCount;
    }
}

// The queued flag makes this idempotent: a second close does not decrement the count again. The
// order stays linked in its level's list until walkQueue removes it.
void StockTickOrderBook::closeOrder(BookOrder& order, PriceLevel& level) {
    if (!order.queued) return;
    order.queued = false;
    if (order.isBuy)
        --level.buyCount;
    else
        --level.sellCount;
}

// Returns false only when no level exists at the order's price. When the cancel empties the best
// level, the nearest non-empty level on the worse side becomes best. That means lower indices for
// bids and higher for asks, since levels sort by ascending price. With none left, the side resets
// to 0 or LLONG_MAX.
bool StockTickOrderBook::cancelBooked(int index) {
    BookOrder& order = orders[index];
    int k = findLevel(order.price);
    if (k < 0) return false;
    PriceLevel& level = levels[k];
    if (order.isBuy) {
        level.buyQty -= order.qty;
        closeOrder(order, level);
        if (bestBid == level.price && level.buyQty == 0) {
            bestBid = 0;
            for (int j = k - 1; j >= 0; --j)
                if (levels[j].buyQty != 0) {
                    bestBid = levels[j].price;
                    break;
                }
        }
    } else {
        level.sellQty -= order.qty;
        closeOrder(order, level);
        if (bestAsk == level.price && level.sellQty == 0) {
            bestAsk = LLONG_MAX;
            for (int j = k + 1; j < static_cast<int>(levels.size()); ++j)
                if (levels[j].sellQty != 0) {
                    bestAsk = levels[j].price;
                    break;
                }
        }
    }
    // With qty at zero, a repeated cancel of the same order subtracts nothing more from the level.
    order.qty = 0;
    return true;
}

// Calls f on each queued order in time order and stops when f returns false. Closed orders met on
// the way are unlinked, patching head, the previous order's next and tail, so later walks skip
// them. Closed orders beyond a stop stay linked.
template <class F>
void StockTickOrderBook::walkQueue(bool isBuy, const PriceLevel& level, F f) const {
    int& head = isBuy ? level.buyHead : level.sellHead;
    int& tail = isBuy ? level.buyTail : level.sellTail;
    int prev = -1;
    for (int i = head; i >= 0;) {
        const BookOrder& o = orders[i];
        const int next = o.next;
        if (!o.queued) {
            if (prev >= 0)
                orders[prev].next = next;
            else
                head = next;
            if (tail == i) tail = prev;
            o.next = -1;
        } else {
            if (!f(o)) return;
            prev = i;
        }
        i = next;
    }
}

// Lowers the order and its side's level total by the traded amount; the level count drops only
// once, through closeOrder.
void StockTickOrderBook::takeFromOrder(BookOrder& order, PriceLevel& level, long long qty) {
    order.qty -= qty;
    if (order.isBuy)
        level.buyQty -= qty;
    else
        level.sellQty -= qty;
    // A stream that reports more than an order holds closes it as well.
    if (order.qty <= 0) closeOrder(order, level);
}

void StockTickOrderBook::recordTrade(long long price, long long qty, long long buyNo, long long sellNo, bool priced) {
    // A deal without its price moved the orders' quantities but sets no price and no turnover.
    if (!priced) return;
    // Prices are in thousandths, so price 10500 and qty 200 add 10.5 * 200 = 2100 to the amount.
    double amount = price / 1000.0 * qty;
    // The later order number is the aggressor; equal numbers count as seller-initiated.
    if (buyNo > sellNo) {
        buyTradeQty += qty;
        buyTradeAmount += amount;
    } else {
        sellTradeQty += qty;
        sellTradeAmount += amount;
    }
    // lastPrice is also the cage's third reference in isTooAggressiveImpl.
    lastPrice = price;
    if (price > highPrice) highPrice = price;
    if (price < lowPrice) lowPrice = price;
}

// Asks run upward from bestAsk's level and bids downward from bestBid's, skipping empty levels and
// levels the cage holds back; each side is then padded to depth. The return value is always depth,
// not the number of levels taken.
int StockTickOrderBook::snapshot(int depth, bool withOrders, OrderBookSnapshot& out, long long qtyLimit) const {
    out.asks.clear();
    out.bids.clear();
    const int n = static_cast<int>(levels.size());
    // A quantity limit bounds a side by the orders visited, otherwise the depth does. Both sides
    // follow the same rule so that a deep queue walk sees every level ahead of a user order.
    auto more = [&](int taken, long long accumulated) {
        return qtyLimit == 0 ? taken < depth : accumulated < qtyLimit;
    };
    auto visit = [&](bool isBuy, const PriceLevel& level, TimeQueue& queue, long long& accumulated) {
        walkQueue(isBuy, level, [&](const BookOrder& o) {
            addToQueue(queue, o.time, o.qty);
            accumulated += o.qty;
            // Ends the queue walk once the visited quantity reaches qtyLimit.
            return accumulated < qtyLimit;
        });
    };

    // An empty ask side has bestAsk LLONG_MAX, which normally matches no level, so the asks get
    // only padding.
    int k = findLevel(bestAsk);
    if (k >= 0) {
        int taken = 0;
        long long accumulated = 0;
        for (; k < n && more(taken, accumulated); ++k) {
            const PriceLevel& l = levels[k];
            if (l.sellQty > 0 && !isTooAggressiveImpl(l.price, false)) {
                out.asks.push_back(OrderBookLevel{l.price, l.sellQty, l.sellCount, {}});
                ++taken;
                if (withOrders) visit(false, l, out.asks.back().queue, accumulated);
            }
        }
    }
    padSide(out.asks, depth);

    k = findLevel(bestBid);
    if (k >= 0) {
        int taken = 0;
        long long accumulated = 0;
        for (; k >= 0 && more(taken, accumulated); --k) {
            const PriceLevel& l = levels[k];
            if (l.buyQty > 0 && !isTooAggressiveImpl(l.price, true)) {
                out.bids.push_back(OrderBookLevel{l.price, l.buyQty, l.buyCount, {}});
                ++taken;
                if (withOrders) visit(true, l, out.bids.back().queue, accumulated);
            }
        }
    }
    padSide(out.bids, depth);

    out.buyTradeQty = buyTradeQty;
    out.sellTradeQty = sellTradeQty;
    out.buyTradeAmount = buyTradeAmount;
    out.sellTradeAmount = sellTradeAmount;
    out.lastPrice = lastPrice;
    out.highPrice = highPrice;
    // LLONG_MAX in lowPrice means no priced trade yet, and readers see 0.
    out.lowPrice = lowPrice == LLONG_MAX ? 0 : lowPrice;
    out.bestBid = bestBid;
    out.bestAsk = bestAsk;
    return depth;
}

// Follows the same walk as snapshot but builds no queues. Each side takes levels until their
// summed quantity reaches qtyLimit, so a qtyLimit of 0 or below yields only padding.
void StockTickOrderBook::snapshotForStream(int depth, OrderBookSnapshot& out, long long qtyLimit) const {
    out.asks.clear();
    out.bids.clear();
    const int n = static_cast<int>(levels.size());
    int k = findLevel(bestAsk);
    if (k >= 0) {
        long long accumulated = 0;
        for (; k < n && accumulated < qtyLimit; ++k) {
            const PriceLevel& l = levels[k];
            if (l.sellQty > 0 && !isTooAggressiveImpl(l.price, false)) {
                out.asks.push_back(OrderBookLevel{l.price, l.sellQty, l.sellCount, {}});
                accumulated += l.sellQty;
            }
        }
    }
    padSide(out.asks, depth);
    k = findLevel(bestBid);
    if (k >= 0) {
        long long accumulated = 0;
        for (; k >= 0 && accumulated < qtyLimit; --k) {
            const PriceLevel& l = levels[k];
            if (l.buyQty > 0 && !isTooAggressiveImpl(l.price, true)) {
                out.bids.push_back(OrderBookLevel{l.price, l.buyQty, l.buyCount, {}});
                accumulated += l.buyQty;
            }
        }
    }
    padSide(out.bids, depth);
    out.buyTradeQty = buyTradeQty;
    out.sellTradeQty = sellTradeQty;
    out.buyTradeAmount = buyTradeAmount;
    out.sellTradeAmount = sellTradeAmount;
    out.lastPrice = lastPrice;
    out.highPrice = highPrice;
    out.lowPrice = lowPrice == LLONG_MAX ? 0 : lowPrice;
    out.bestBid = bestBid;
    out.bestAsk = bestAsk;
}

// Rebuilds one snapshot level's time queue from the current book; a price no longer in the book
// leaves the queue empty.
void StockTickOrderBook::fillQueue(OrderBookLevel& level, bool bidSide) const {
    level.queue.clear();
    const int k = findLevel(level.price);
    if (k < 0) return;
    walkQueue(bidSide, levels[k], [&](const BookOrder& o) {
        addToQueue(level.queue, o.time, o.qty);
        return true;
    });
}

// Extends one side of an earlier snapshot past its last level, whole level by whole level, until
// the quantity passed reaches qtyLimit.
void StockTickOrderBook::appendSnapshot(OrderBookSnapshot& snapshot, long long qtyLimit, bool bidSide) const {
    const int n = static_cast<int>(levels.size());
    if (!bidSide) {
        if (snapshot.asks.empty()) return;
        int k = findLevel(snapshot.asks.back().price);
        if (k < 0) return;
        ++k;
        if (k >= n || qtyLimit <= 0) return;
        long long accumulated = 0;
        for (; k < n && accumulated < qtyLimit; ++k) {
            const PriceLevel& l = levels[k];
            if (l.sellQty > 0 && !isTooAggressiveImpl(l.price, false))
                snapshot.asks.push_back(OrderBookLevel{l.price, l.sellQty, l.sellCount, {}});
            // Caged levels still count toward the quantity bound, although they are not appended.
            accumulated += l.sellQty;
        }
        return;
    }
    if (snapshot.bids.empty()) return;
    int k = findLevel(snapshot.bids.back().price);
    // Index 0 is the lowest level, so there is nothing below it.
    if (k <= 0) return;
    --k;
    if (qtyLimit <= 0) return;
    long long accumulated = 0;
    for (; k >= 0 && accumulated < qtyLimit; --k) {
        const PriceLevel& l = levels[k];
        if (l.buyQty > 0 && !isTooAggressiveImpl(l.price, true))
            snapshot.bids.push_back(OrderBookLevel{l.price, l.buyQty, l.buyCount, {}});
        accumulated += l.buyQty;
    }
}

// Measures where a user order at price P and time T stands on its side: the volume and level count
// at better prices, the volume at P and the part of it booked at or before T, and the volume at
// worse prices. A new priced order record is applied on top. An opposite-side record consumes
// volume from the best levels it crosses, and a same-side record adds its resting part to the
// bucket for its price.
void StockTickOrderBook::getPosition(const ExtraType::UserOrderInfo& userOrder, OrderLastPosition& out,
                                     const HqTickOrderInfo& record, bool countRecord, bool recordInBook) const {
    out = OrderLastPosition();
    const bool side = userOrder.isBuy;
    const long long P = userOrder.price;
    const long long T = userOrder.effectiveTime;
    long long remaining = record.qty;
    const bool newOrderRecord = record.sourceType == 0 && record.orderType != 10 && !lacksPrice(record);
    const bool opposite = newOrderRecord && record.isBuy != side && countRecord;
    const bool sameSide = newOrderRecord && record.isBuy == side;
    const int n = static_cast<int>(levels.size());

    int k = findLevel(side ? bestBid : bestAsk);
    for (; k >= 0 && k < n; k += side ? -1 : 1) {
        const PriceLevel& l = levels[k];
        long long q = side ? l.buyQty : l.sellQty;
        long long c = 0;
        // The opposite record takes from each level its price reaches, best first, until its qty
        // is used up. For example, a sell of 300 at 10000 against bids 10100:200 and 10000:500
        // takes 200 from the first and then 100 from the second.
        if (opposite && (side ? record.price <= l.price : record.price >= l.price)) {
            c = std::min(remaining, q);
            remaining -= c;
            q -= c;
        }
        if (l.price == P) {
            out.openVolumeAtOrderPrice += q;
            long long prior = 0;
            walkQueue(side, l, [&](const BookOrder& o) {
                if (o.time <= T) prior += o.qty;
                return true;
            });
            // Crossed volume comes from the front of the queue, so it lowers the volume ahead of
            // the user order, floored at 0.
            out.priorOpenVolumeAtOrderPrice += std::max(0LL, prior - c);
        } else if (betterPrice(l.price, P, side)) {
            out.openVolumeWithBetterPrice += q;
            if (q != 0) ++out.depthWithBetterPrice;
        } else {
            out.openVolumeWithWorsePrice += q;
        }
    }

    if (!sameSide) return;
    const long long R = record.price;
    // The part of the record that would cross the other side does not rest at R.
    if (remaining > 0 && n > 0) {
        if (record.isBuy) {
            // For example, a buy of 500 at 10100 against asks 10000:200 and 10100:100 leaves 200
            // resting.
            for (int j = 0; j < n && levels[j].price <= R; ++j) {
                remaining = std::max(0LL, remaining - levels[j].sellQty);
                if (remaining == 0) break;
            }
        } else {
            for (int j = n - 1; j >= 0 && levels[j].price >= R; --j) {
                remaining = std::max(0LL, remaining - levels[j].buyQty);
                if (remaining == 0) break;
            }
        }
    }
    // The walk above already counted a booked record in full. If the record crosses completely and
    // its level's side holds exactly its qty, one better-price level is taken off the count.
    if (recordInBook) {
        if (remaining == 0) {
            int lr = findLevel(R);
            if (lr >= 0 && (side ? levels[lr].buyQty : levels[lr].sellQty) == record.qty) --out.depthWithBetterPrice;
        }
    } else if (countRecord && remaining > 0 && betterPrice(R, P, side)) {
        ++out.depthWithBetterPrice;
    }
    if (betterPrice(R, P, side)) {
        setVolume(out.openVolumeWithBetterPrice, record.qty, remaining, countRecord, recordInBook);
    } else if (R == P) {
        setVolume(out.openVolumeAtOrderPrice, record.qty, remaining, countRecord, recordInBook);
        if (record.time <= T)
            setVolume(out.priorOpenVolumeAtOrderPrice, record.qty, remaining, countRecord, recordInBook);
    } else {
        setVolume(out.openVolumeWithWorsePrice, record.qty, remaining, countRecord, recordInBook);
    }
}

// With recordInBook set, the bucket already holds recordQty, so adding restingQty minus recordQty
// leaves only the resting part: a record of 500 with 200 resting subtracts 300. Without it, the
// resting part is added only when countRecord is set.
void StockTickOrderBook::setVolume(long long& value, long long recordQty, long long restingQty, bool countRecord,
                                   bool recordInBook) {
    // The book counted the whole record at its price; only the resting part stays there.
    if (recordInBook)
        value += restingQty - recordQty;
    else if (countRecord)
        value += restingQty;
}

// levelCache is not reset, but its entries fail the bound check once levelPrices is empty.
// lastPrice, highPrice and lowPrice keep their values.
void StockTickOrderBook::clear() {
    orders.clear();
    levels.clear();
    levelPrices.clear();
    orderIndex.clear();
    ascending.clear();
    ordersAscending = true;
    bestBid = 0;
    bestAsk = LLONG_MAX;
    buyTradeQty = sellTradeQty = 0;
    buyTradeAmount = sellTradeAmount = 0.0;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
