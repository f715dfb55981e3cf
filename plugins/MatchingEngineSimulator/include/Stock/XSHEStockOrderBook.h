// XSHE book: market and own-side best orders enter at the best price of the side they take,
// and symbols beginning with "3" carry the price cage during continuous trading.
#pragma once

#include "Stock/StockTickOrderBook.h"

namespace qrn {
namespace MatchingEnginePlugin {

class XSHEStockOrderBook : public StockTickOrderBook {
public:
    XSHEStockOrderBook(const std::string& symbol, long long prevClose);

    // orderType 1 counterparty-best market order, 2 limit, 3 own-side best.
    void addOrder(long long orderNo, long long seqNum, long long time, long long price, long long qty, int orderType,
                  bool isBuy);
    // Removes the whole open quantity, whatever the record's qty says.
    void cancelOrder(long long seqNum, long long time, long long qty, long long orderNo);
    // Without a price (priced false) the orders' quantities move, no trade price or statistic does.
    void addTrade(long long seqNum, long long time, long long price, long long qty, long long buyNo, long long sellNo,
                  bool priced = true);
    bool isTooAggressive(long long price, bool isBuy) const { return isTooAggressiveImpl(price, isBuy); }
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
