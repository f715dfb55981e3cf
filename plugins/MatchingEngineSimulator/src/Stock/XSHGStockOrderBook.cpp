/*
 * Keeps a tick-driven order book for XSHG stocks. Only limit orders are accepted. New orders only
 * ever improve bestBid or bestAsk. Cancels remove a booked order by its number. Trades reduce both
 * sides' orders and then re-derive whichever best price may have been emptied. Each trade is
 * recorded after both sides are updated. The booking, level lookup and quantity bookkeeping all
 * come from StockTickOrderBook.
 */
#include "Stock/XSHGStockOrderBook.h"

#include "Exceptions.h"
#include "MESLog.h"

namespace qrn {
namespace MatchingEnginePlugin {

XSHGStockOrderBook::XSHGStockOrderBook(const std::string& symbol) : StockTickOrderBook(symbol, false, 0) {}

// seqNum is not consulted. A buy above the current bestBid, or a sell below bestAsk, becomes the
// new best; other orders leave the best prices unchanged.
void XSHGStockOrderBook::addOrder(long long orderNo, long long seqNum, long long time, long long price, long long qty,
                                  int orderType, bool isBuy) {
    if (orderType != 2) throw RuntimeException("XSHG Stock Tick Mode: the order type must be LIMIT_ORDER(2)");
    bookOrder(orderNo, price, qty, time, isBuy);
    if (isBuy) {
        if (price > bestBid) bestBid = price;
    } else if (price < bestAsk) {
        bestAsk = price;
    }
}

// Unknown order numbers are ignored silently. A known order whose price entry cannot be cancelled
// is only logged.
void XSHGStockOrderBook::cancelOrder(long long seqNum, long long time, long long qty, long long orderNo) {
    int index = findOrder(orderNo);
    if (index < 0) return;
    if (!cancelBooked(index))
        mesLog<ERR>("cancelTrade Fail security = ", symbol, " orderNo = ", orderNo, " qty = ", qty,
                    " Can't find price entry.");
}

// Each side is reduced only if its order number is found. If a found order's price level is
// missing, the method returns at once, so the remaining side and recordTrade are skipped for this
// trade.
void XSHGStockOrderBook::addTrade(long long seqNum, long long time, long long price, long long qty, long long buyNo,
                                  long long sellNo, bool priced) {
    const int bi = findOrder(buyNo);
    const int si = findOrder(sellNo);
    // n is read before any reduction, since the ask search below needs an upper bound.
    const int n = static_cast<int>(levels.size());
    if (bi >= 0) {
        int bl = findLevel(orders[bi].price);
        if (bl < 0) {
            mesLog<ERR>("addTrade symbol = ", symbol, " seq ", seqNum, " buyPrice =", orders[bi].price, " qty = ", qty,
                        " Can't find price entry.");
            return;
        }
        takeFromOrder(orders[bi], levels[bl], qty);
        // The best bid is re-derived only when the reduced level is at or above it. The search
        // walks toward lower indexes for the first level with buy quantity. For example, bl=3 is
        // emptied, level 2 has no buy quantity and level 1 holds 500, so bestBid becomes
        // levels[1].price. If it reaches index 0 with nothing, bestBid becomes 0.
        if (levels[bl].price >= bestBid) {
            int k = bl;
            while (k > 0 && levels[k].buyQty == 0) --k;
            bestBid = levels[k].buyQty > 0 ? levels[k].price : 0;
        }
    }
    if (si >= 0) {
        int sl = findLevel(orders[si].price);
        if (sl < 0) {
            mesLog<ERR>("addTrade symbol = ", symbol, " seq ", seqNum, " sellPrice = ", orders[si].price,
                        " qty = ", qty, " Can't find price entry.");
            return;
        }
        takeFromOrder(orders[si], levels[sl], qty);
        // The ask is handled the same way in the opposite direction. The search walks toward
        // higher indexes, and if no level with sell quantity remains, bestAsk becomes LLONG_MAX.
        if (bestAsk >= levels[sl].price) {
            int k = sl;
            while (k < n && levels[k].sellQty == 0) ++k;
            bestAsk = k < n && levels[k].sellQty > 0 ? levels[k].price : LLONG_MAX;
        }
    }
    recordTrade(price, qty, buyNo, sellNo, priced);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
