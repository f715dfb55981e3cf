#include "Stock/StockTickOrderBook.h"

#include <algorithm>

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Adds one order's quantity to a level's time queue, summing equal times. Orders of a level
// arrive in market-time order, so the append branch is the usual one.
void addToQueue(TimeQueue& queue, long long time, long long qty) {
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

void padSide(std::vector<OrderBookLevel>& side, int depth) {
    while (static_cast<int>(side.size()) < depth) side.emplace_back();
}

// A better price is higher for a buy and lower for a sell.
inline bool betterPrice(long long a, long long b, bool isBuy) { return isBuy ? a > b : a < b; }

}  // namespace

StockTickOrderBook::StockTickOrderBook(const std::string& symbol, bool priceCage, long long prevClose)
    : symbol(symbol), priceCage(priceCage), prevClose(prevClose) {}

int StockTickOrderBook::findLevel(long long price) const {
    auto it = std::lower_bound(levels.begin(), levels.end(), price,
                               [](const PriceLevel& l, long long p) { return l.price < p; });
    if (it == levels.end() || it->price != price) return -1;
    return static_cast<int>(it - levels.begin());
}

int StockTickOrderBook::levelFor(long long price) {
    auto it = std::lower_bound(levels.begin(), levels.end(), price,
                               [](const PriceLevel& l, long long p) { return l.price < p; });
    int pos = static_cast<int>(it - levels.begin());
    if (it == levels.end() || it->price != price) {
        PriceLevel level;
        level.price = price;
        levels.insert(it, level);
    }
    return pos;
}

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

void StockTickOrderBook::bookOrder(long long orderNo, long long price, long long qty, long long time, bool isBuy) {
    int index = static_cast<int>(orders.size());
    orders.push_back(BookOrder{orderNo, price, qty, time, isBuy, true, -1, -1});
    orderIndex.insert(orderNo, index);
    PriceLevel& level = levels[levelFor(price)];
    BookOrder& order = orders.back();
    if (isBuy) {
        level.buyQty += qty;
        ++level.buyCount;
        order.prev = level.buyTail;
        if (level.buyTail >= 0)
            orders[level.buyTail].next = index;
        else
            level.buyHead = index;
        level.buyTail = index;
    } else {
        level.sellQty += qty;
        ++level.sellCount;
        order.prev = level.sellTail;
        if (level.sellTail >= 0)
            orders[level.sellTail].next = index;
        else
            level.sellHead = index;
        level.sellTail = index;
    }
}

void StockTickOrderBook::unlink(int index, PriceLevel& level) {
    BookOrder& order = orders[index];
    if (!order.queued) return;
    order.queued = false;
    int& head = order.isBuy ? level.buyHead : level.sellHead;
    int& tail = order.isBuy ? level.buyTail : level.sellTail;
    if (order.prev >= 0)
        orders[order.prev].next = order.next;
    else
        head = order.next;
    if (order.next >= 0)
        orders[order.next].prev = order.prev;
    else
        tail = order.prev;
    order.prev = order.next = -1;
    if (order.isBuy)
        --level.buyCount;
    else
        --level.sellCount;
}

void StockTickOrderBook::takeFromOrder(BookOrder& order, PriceLevel& level, long long qty) {
    order.qty -= qty;
    if (order.isBuy)
        level.buyQty -= qty;
    else
        level.sellQty -= qty;
    // A stream that reports more than an order holds closes it as well.
    if (order.qty <= 0) unlink(static_cast<int>(&order - orders.data()), level);
}

void StockTickOrderBook::recordTrade(long long price, long long qty, long long buyNo, long long sellNo) {
    double amount = price / 1000.0 * qty;
    // The later order number is the aggressor; equal numbers count as seller-initiated.
    if (buyNo > sellNo) {
        buyTradeQty += qty;
        buyTradeAmount += amount;
    } else {
        sellTradeQty += qty;
        sellTradeAmount += amount;
    }
    lastPrice = price;
    if (price > highPrice) highPrice = price;
    if (price < lowPrice) lowPrice = price;
}

int StockTickOrderBook::snapshot(int depth, bool withOrders, OrderBookSnapshot& out, long long qtyLimit) const {
    out.asks.clear();
    out.bids.clear();
    const int n = static_cast<int>(levels.size());
    // A quantity limit bounds a side by the orders visited, otherwise the depth does. Both sides
    // follow the same rule so that a deep queue walk sees every level ahead of a user order.
    auto more = [&](int taken, long long accumulated) {
        return qtyLimit == 0 ? taken < depth : accumulated < qtyLimit;
    };
    auto visit = [&](int head, TimeQueue& queue, long long& accumulated) {
        for (int i = head; i >= 0; i = orders[i].next) {
            addToQueue(queue, orders[i].time, orders[i].qty);
            accumulated += orders[i].qty;
            if (accumulated >= qtyLimit) break;
        }
    };

    int k = findLevel(bestAsk);
    if (k >= 0) {
        int taken = 0;
        long long accumulated = 0;
        for (; k < n && more(taken, accumulated); ++k) {
            const PriceLevel& l = levels[k];
            if (l.sellQty > 0 && !isTooAggressiveImpl(l.price, false)) {
                out.asks.push_back(OrderBookLevel{l.price, l.sellQty, l.sellCount, {}});
                ++taken;
                if (withOrders) visit(l.sellHead, out.asks.back().queue, accumulated);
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
                if (withOrders) visit(l.buyHead, out.bids.back().queue, accumulated);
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
    return depth;
}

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
            accumulated += l.sellQty;
        }
        return;
    }
    if (snapshot.bids.empty()) return;
    int k = findLevel(snapshot.bids.back().price);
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

void StockTickOrderBook::getPosition(const ExtraType::UserOrderInfo& userOrder, OrderLastPosition& out,
                                     const HqTickOrderInfo& record, bool countRecord, bool recordInBook) const {
    out = OrderLastPosition();
    const bool side = userOrder.isBuy;
    const long long P = userOrder.price;
    const long long T = userOrder.effectiveTime;
    long long remaining = record.qty;
    const bool newOrderRecord = record.sourceType == 0 && record.orderType != 10;
    const bool opposite = newOrderRecord && record.isBuy != side && countRecord;
    const bool sameSide = newOrderRecord && record.isBuy == side;
    const int n = static_cast<int>(levels.size());

    int k = findLevel(side ? bestBid : bestAsk);
    for (; k >= 0 && k < n; k += side ? -1 : 1) {
        const PriceLevel& l = levels[k];
        long long q = side ? l.buyQty : l.sellQty;
        long long c = 0;
        if (opposite && (side ? record.price <= l.price : record.price >= l.price)) {
            c = std::min(remaining, q);
            remaining -= c;
            q -= c;
        }
        if (l.price == P) {
            out.openVolumeAtOrderPrice += q;
            long long prior = 0;
            for (int i = side ? l.buyHead : l.sellHead; i >= 0; i = orders[i].next)
                if (orders[i].time <= T) prior += orders[i].qty;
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

void StockTickOrderBook::setVolume(long long& value, long long recordQty, long long restingQty, bool countRecord,
                                   bool recordInBook) {
    // The book counted the whole record at its price; only the resting part stays there.
    if (recordInBook)
        value += restingQty - recordQty;
    else if (countRecord)
        value += restingQty;
}

void StockTickOrderBook::clear() {
    orders.clear();
    levels.clear();
    orderIndex.clear();
    bestBid = 0;
    bestAsk = LLONG_MAX;
    buyTradeQty = sellTradeQty = 0;
    buyTradeAmount = sellTradeAmount = 0.0;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
