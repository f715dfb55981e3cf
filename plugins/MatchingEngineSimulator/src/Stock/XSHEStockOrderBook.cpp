/*
 * Applies XSHE tick records to the shared stock book. New orders are booked and may move the best
 * prices, and cancels go through cancelBooked. Trades reduce both orders and recompute the best
 * prices from the traded levels; the cage can then release levels it was holding back. The cage is
 * on only for symbols starting with '3', and the checks here apply it only from CONTINUOUS_START
 * on.
 */
#include "Stock/XSHEStockOrderBook.h"

#include <climits>

#include "MESLog.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {
constexpr long long CONTINUOUS_START = 34200000;  // 09:30:00.000
}

XSHEStockOrderBook::XSHEStockOrderBook(const std::string& symbol, long long prevClose)
    : StockTickOrderBook(symbol, !symbol.empty() && symbol[0] == '3', prevClose) {}

void XSHEStockOrderBook::addOrder(long long orderNo, long long seqNum, long long time, long long price, long long qty,
                                  int orderType, bool isBuy) {
    long long booking = price;
    // Type 1 books at the opposite best and type 3 at the own-side best; every other type keeps
    // its own price.
    if (orderType == 1)
        booking = isBuy ? bestAsk : bestBid;
    else if (orderType == 3)
        booking = isBuy ? bestBid : bestAsk;
    // A market or own-side-best order whose pricing side is empty has no price: the exchange
    // cancels it, so it never stands in a level.
    if ((orderType == 1 || orderType == 3) && (booking <= 0 || booking == LLONG_MAX)) return;
    bool counts = true;
    // Only type 2 orders are checked here. During the caged session, an order beyond the cage is
    // still booked so later trades and cancels can find it, but it does not move the best price.
    if (priceCage && timeOfDay(time) >= CONTINUOUS_START && orderType == 2) counts = !isTooAggressive(price, isBuy);
    bookOrder(orderNo, booking, qty, time, isBuy);
    if (!counts) return;
    if (isBuy) {
        if (booking > bestBid) bestBid = booking;
    } else if (booking < bestAsk) {
        bestAsk = booking;
    }
}

// Both failures are logged and leave the book unchanged.
void XSHEStockOrderBook::cancelOrder(long long seqNum, long long time, long long qty, long long orderNo) {
    int index = findOrder(orderNo);
    if (index < 0) {
        mesLog<ERR>("cancelTrade Fail symbol = ", symbol, " seq ", seqNum, " orderNo = ", orderNo, " qty = ", qty,
                    " Can't find order.");
        return;
    }
    if (!cancelBooked(index))
        mesLog<ERR>("cancelTrade Fail security =", symbol, " orderNo =", orderNo, " qty = ", qty,
                    " Can't find price entry.");
}

void XSHEStockOrderBook::addTrade(long long seqNum, long long time, long long price, long long qty, long long buyNo,
                                  long long sellNo, bool priced) {
    int bi = findOrder(buyNo);
    int si = findOrder(sellNo);
    if (bi < 0 || si < 0) {
        mesLog<ERR>("addTrade Fail symbol = ", symbol, " seq ", seqNum, " buyOrderNo = ", buyNo,
                    " sellOrderNo = ", sellNo, " qty = ", qty, " Can't find order.");
        return;
    }
    int bl = findLevel(orders[bi].price);
    int sl = findLevel(orders[si].price);
    if (bl < 0 || sl < 0) {
        mesLog<ERR>("addTrade symbol = ", symbol, " seq ", seqNum, " buyPrice =", orders[bi].price,
                    " sellPrice = ", orders[si].price, " qty = ", qty, " Can't find price entry.");
        return;
    }
    takeFromOrder(orders[bi], levels[bl], qty);
    takeFromOrder(orders[si], levels[sl], qty);
    const int n = static_cast<int>(levels.size());

    // New best bid: the first non-empty level at or below the traded buy level.
    const long long oldBid = bestBid;
    bool bidMoved = false;
    int bidAnchor = bl;
    // Only a traded level at or above the best bid can change it. The scan stops at level 0, which
    // is then tested on its own. An all-empty result sets bestBid to 0, which does not count as a
    // move.
    if (levels[bl].price >= bestBid) {
        int k = bl;
        while (k > 0 && levels[k].buyQty == 0) --k;
        bestBid = levels[k].buyQty > 0 ? levels[k].price : 0;
        bidMoved = bestBid != 0 && bestBid != oldBid;
        bidAnchor = k;
    }

    // New best ask: the first non-empty level at or above the traded sell level.
    const long long oldAsk = bestAsk;
    bool askMoved = false;
    int askAnchor = sl;
    if (levels[sl].price <= bestAsk) {
        int k = sl;
        while (k < n && levels[k].sellQty == 0) ++k;
        if (k < n && levels[k].sellQty > 0) {
            bestAsk = levels[k].price;
            askMoved = bestAsk != oldAsk;
        } else {
            bestAsk = LLONG_MAX;
        }
        askAnchor = k;
    }

    const bool caged = priceCage && timeOfDay(time) >= CONTINUOUS_START;
    // A moved reference can release orders the cage was holding back.
    if (caged && askMoved) {
        for (int k = bidAnchor + 1; k < n; ++k) {
            if (levels[k].buyQty <= 0) continue;
            if (isTooAggressive(levels[k].price, true)) break;
            bestBid = levels[k].price;
        }
    }
    if (caged && bidMoved) {
        // Sell levels are tried downward from just below the ask anchor; an anchor past the end
        // starts the scan at the top level.
        for (int k = (askAnchor >= n ? n : askAnchor) - 1; k >= 0; --k) {
            if (levels[k].sellQty <= 0) continue;
            if (isTooAggressive(levels[k].price, false)) break;
            bestAsk = levels[k].price;
        }
    }
    recordTrade(price, qty, buyNo, sellNo, priced);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
