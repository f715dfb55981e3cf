// XSHG book: only limit orders are published, so a market order shows only through its trades;
// the side of a trade whose order the book does not hold is skipped.
#pragma once

#include "Stock/StockTickOrderBook.h"

namespace qrn {
namespace MatchingEnginePlugin {

class XSHGStockOrderBook : public StockTickOrderBook {
public:
    explicit XSHGStockOrderBook(const std::string& symbol);

    // Throws RuntimeException for any orderType but 2 (limit); the book is then unchanged.
    void addOrder(long long orderNo, long long seqNum, long long time, long long price, long long qty, int orderType,
                  bool isBuy);
    // An order number the book does not hold is ignored silently.
    void cancelOrder(long long seqNum, long long time, long long qty, long long orderNo);
    // Without a price (priced false) the orders' quantities move, no trade price or statistic does.
    void addTrade(long long seqNum, long long time, long long price, long long qty, long long buyNo, long long sellNo,
                  bool priced = true);
    // True when the book lacks the buy or the sell order of a trade.
    bool isMarketOrderTrade(long long buyNo, long long sellNo) const {
        return findOrder(buyNo) == -1 || findOrder(sellNo) == -1;
    }
    // No cage on XSHG: never too aggressive.
    bool isTooAggressive(long long, bool) const { return false; }
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
