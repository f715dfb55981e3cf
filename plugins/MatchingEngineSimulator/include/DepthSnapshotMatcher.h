// Matching of one symbol's orders against level-2 snapshots, shared by the futures and crypto
// snapshot handlers. A new snapshot first lets the orders that became due before it meet the
// snapshot in force until then, then becomes current and matches the resting orders (last-price
// rule, the book walk, the extreme-price rule, the consumed-best-level rule). An arriving order
// walks the current book at once or waits for its effective time. Base is the family handler
// (FuturesHandler, CryptoHandler); Snap its snapshot record. Bodies in DepthSnapshotMatcherImpl.h.
#pragma once

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "DepthHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace ExtraType {

// Levels per side a futures snapshot holds.
constexpr int FUTURES_SNAPSHOT_LEVELS = 50;

// One futures snapshot; prices in units of 1/priceScale, 0 where a level is absent.
struct FuturesSnapshotInfo {
    // ms since the epoch; 0 in a handler: no snapshot yet.
    long long timestamp = 0;
    long long offerPrice[FUTURES_SNAPSHOT_LEVELS] = {};  // best (lowest) first
    long long offerQty[FUTURES_SNAPSHOT_LEVELS] = {};
    long long bidPrice[FUTURES_SNAPSHOT_LEVELS] = {};  // best (highest) first
    long long bidQty[FUTURES_SNAPSHOT_LEVELS] = {};
    long long totalBidQty = 0;
    long long totalOfferQty = 0;
    long long lastPrice = 0;
    long long lowPrice = 0;
    long long highPrice = 0;
    long long upLimitPrice = 0;    // 0: none
    long long downLimitPrice = 0;  // 0: none
    int bidLevelCount = 0;
    int offerLevelCount = 0;
};

}  // namespace ExtraType

// One crypto order-book snapshot; raw decimals at the engine's scale. Scalars may hold the
// decimal128 null; a level priced 0 ends its side.
struct CryptoSnapshotInfoExtra {
    long long timestamp = 0;
    std::vector<int128> offerPrice;
    std::vector<int128> offerQty;
    std::vector<int128> bidPrice;
    std::vector<int128> bidQty;
    int128 totalBidQty = 0;
    int128 totalOfferQty = 0;
    int128 lastPrice = 0;
    int128 lowPrice = 0;
    int128 highPrice = 0;
    int128 upLimitPrice = 0;
    int128 downLimitPrice = 0;
    // Trades of the interval, carried for the backtests; not read by matching.
    std::vector<int128> tradePrice;
    std::vector<int128> tradeQty;
};

// One side of a snapshot's book as the matcher walks it.
template <class Num>
struct LevelView {
    Num* price;
    Num* qty;
    int count;
};

inline LevelView<long long> levelsOf(ExtraType::FuturesSnapshotInfo& s, bool offers) {
    return offers ? LevelView<long long>{s.offerPrice, s.offerQty, s.offerLevelCount}
                  : LevelView<long long>{s.bidPrice, s.bidQty, s.bidLevelCount};
}

inline LevelView<int128> levelsOf(CryptoSnapshotInfoExtra& s, bool offers) {
    auto& p = offers ? s.offerPrice : s.bidPrice;
    auto& q = offers ? s.offerQty : s.bidQty;
    return {p.data(), q.data(), static_cast<int>(std::min(p.size(), q.size()))};
}

template <class Base, class Snap>
class DepthSnapshotMatcher : public Base {
public:
    using Num = std::remove_cv_t<decltype(Base::NO_UP_LIMIT)>;
    using Order = typename Base::Order;
    using Book = typename Base::Book;

    template <class... Args>
    explicit DepthSnapshotMatcher(Args&&... args) : Base(std::forward<Args>(args)...) {}

    // ---- entries of the engine and the backtests (lock-free) ----
    // Takes one snapshot; its level vectors are taken over.
    void insertQuote(Snap& snapshot);
    void insertUserOrder(Order& order) {
        insertUserOrderInternal(order);
        this->outTradeDetail();
    }
    void insertUserOrderInternal(Order& order);
    // With cancelOpen, status-2 rows for waiting and resting orders; waiting cancel requests go
    // without rows. Limits return to none.
    void reset(bool cancelOpen);

    // ---- matching rules ----
    // Checks one due order and walks the snapshot with it.
    void handleUserOrder(Snap& snapshot, Order& order, long long time, long long sessionTime);
    // Waiting orders and cancel requests that became due before time.
    void matchUnhandledOrders(long long time);
    // The order walks the opposite side, consuming what it takes; rows only with output.
    void matchLimitOrderByCurrentBook(Snap& snapshot, long long time, Order& order, bool& touched, bool output);
    // The resting orders of one side against a new snapshot, best first; an order that gets
    // nothing ends the walk.
    void matchWithDurationDataFuture(bool isBuy, Snap& snapshot, long long time);
    // One ratio-limited fill of the resting order at `it` from `available`; true when the order
    // left the book (it then names the next one).
    bool matchWithQty(bool useBookRatio, Num& available, Num price, typename Book::iterator& it, Book& book,
                      bool& touched, long long time);

    bool positionOf(bool isBuy, Num price, typename Base::Position& position) override;
    int fillTypeOf(const Order& order, OrderStatus status) override;
    long long tradeTimeOf(const Order& order, long long time) const override {
        return std::max(order.effectiveTime, time);
    }

    // ---- exchange rules of the snapshot families ----
    // Whether waiting orders may be taken at a snapshot of this time.
    virtual bool sessionGateOpen(long long) const { return true; }
    // The refusal of an order outside trading hours; nullptr inside.
    virtual const char* tradingHoursReason(const Order&, long long) const { return nullptr; }
    // The bound of a market buy when no limit is known; NO_UP_LIMIT walks the book unbounded.
    virtual Num lastPriceBound(Num) const { return Base::NO_UP_LIMIT; }

    Snap currentSnapshot;
    // An untouched copy of the latest snapshot for queue positions (with outputQueuePosition).
    Snap positionSnapshot;
    // The snapshot before the current one, as matching left it.
    Snap previousSnapshot;
    // Crypto: matching mode 3 adds a low/high rule, the extreme-price rule needs mode 1, and the
    // consumed-level rule needs a level on that side in both snapshots.
    bool cryptoModes = false;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
