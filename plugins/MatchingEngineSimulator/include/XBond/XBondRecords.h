// Plain records of interbank bond matching: one quote of a symbol, one leg of a user order (or a
// cancel request), the channel a quote or order arrives on, and the stored forms of prices and
// quantities.
//
// Units: prices (or yields when the engine is quoted in yields) and price limits are int64 counts
// of 1e-5; quantities are int64 face amounts; `timestamp`s are ms since the epoch, receive times ns.
#pragma once

#include <string_view>
#include <vector>

#include "PriceUnits.h"
#include "QuorinString.h"
#include "Stock/SnapshotRecords.h"
#include "Types.h"

namespace qrn {
namespace MatchingEnginePlugin {

// The channel of a quote or order; 0 names none (only price limits reach that slot).
enum SourceTypeExtra : int {
    NO_CHANNEL = 0,
    X_BOND = 1,
    ESP = 2,
    CFFEX_BOND = 3,
};
constexpr int CHANNEL_SLOTS = 4;

// Exact text ("X_BOND", "ESP", "CFFEX_BOND") to channel; NO_CHANNEL for anything else.
SourceTypeExtra channelOfText(std::string_view text);

// Order types of the bond user-order table.
enum XBondOrderType : int {
    XBOND_LIMIT = 1,
    XBOND_TWO_SIDED = 2,
    XBOND_MARKET = 3,
    XBOND_MARKET_TO_LIMIT = 4,
    XBOND_CANCEL = 6,
    XBOND_LIMIT_IOC = 7,
    XBOND_FILL_OR_KILL = 8,
};

// Types a bond handler matches (cancel requests take their own road).
inline bool isMatchedXBondType(int orderType) {
    return orderType == XBOND_LIMIT || orderType == XBOND_MARKET || orderType == XBOND_MARKET_TO_LIMIT ||
           orderType == XBOND_LIMIT_IOC || orderType == XBOND_FILL_OR_KILL;
}
inline bool isXBondMarketType(int orderType) {
    return orderType == XBOND_MARKET || orderType == XBOND_MARKET_TO_LIMIT;
}

// Directions of the user-order table: 1 buys, 3 quotes both sides, any other value sells.
constexpr int XBOND_BUY = 1;
constexpr int XBOND_BOTH_SIDES = 3;

constexpr long long XBOND_PRICE_SCALE = 100000;

// A price, or a signed yield when the engine is quoted in yields, in units of 1/100000 through the
// checked conversion; the engine's null double (and NaN) is 0.
long long xbondStoredPrice(double price, bool yields, PriceSource source = PriceSource::Limits, long long row = -1);
// The same for a leg that trades at its own price: an absent one is refused, where it would rest at 0.
long long xbondOwnPrice(double price, bool yields, PriceSource source, long long row);
// The engine's null long is 0.
inline long long xbondStoredQty(long long qty) { return qty == LLONG_MIN ? 0 : qty; }

// One leg of a user order, or one cancel request (orderType 6, orderId naming its target).
struct XBondUserOrderExtraInfo {
    long long orderId = 0;
    bool isBuy = false;
    int orderType = 0;
    long long qty = 0;
    long long remainQty = 0;
    // Working price: the entered one, replaced for market orders while they are handled.
    long long price = 0;
    int settlType = 0;
    long long timestamp = 0;
    // The handler's latest quote time when the order arrived.
    long long arrivalQuoteTime = 0;
    // timestamp plus the latency: when the exchange sees the order.
    long long effectiveTime = 0;
    long long receiveTime = 0;
    bool twoSided = false;
    // Bid leg of a two-sided quote whose ask leg is still to come in the same step.
    bool siblingPending = false;
    long long userOrderId = 0;
    // The price rows report as the order's limit price.
    long long enteredPrice = 0;
};

// Priority within one book (the side is the left operand's): better price, earlier effective
// time, smaller order id.
struct XBondUserOrderExtraCmp {
    bool operator()(const XBondUserOrderExtraInfo& a, const XBondUserOrderExtraInfo& b) const {
        if (a.price != b.price) return a.isBuy ? a.price > b.price : a.price < b.price;
        if (a.effectiveTime != b.effectiveTime) return a.effectiveTime < b.effectiveTime;
        return a.orderId < b.orderId;
    }
};

// One quote of one symbol. Each side's entries are in book order (best first); a price of 0
// ends the usable part of a side. Parties are filled on CFFEX engines only.
struct XBondSnapshotExtraInfo {
    long long timestamp = 0;
    std::vector<long long> askPrices;
    std::vector<long long> askQtys;
    std::vector<int> askSettlTypes;
    std::vector<QuorinString> askParties;
    std::vector<long long> bidPrices;
    std::vector<long long> bidQtys;
    std::vector<int> bidSettlTypes;
    std::vector<QuorinString> bidParties;
    TradeInfo trades;

    // Empties every list, keeping the storage for the next quote.
    void clear();
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
