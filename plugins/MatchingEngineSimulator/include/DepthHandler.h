// Base of the futures and crypto handlers: the user orders of one symbol (two price-time books,
// orders and cancel requests not yet effective), its price limits, the named result rows, the
// cancel of a resting order by id and the open-order table. The family (FuturesHandler,
// CryptoHandler) supplies its units, its rows and its exchange rules; the matchers (snapshot,
// bar) supply how orders meet market data. Instantiated for int64 (futures) and int128 (crypto).
#pragma once

#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "Constant.h"
#include "DepthOrders.h"
#include "HandlerCommon.h"
#include "MESExtraType.h"
#include "SimulatorConfig.h"

namespace qrn {
namespace MatchingEnginePlugin {

template <class Num>
class DepthHandler : public HandlerCommon {
public:
    using Order = DepthOrderInfo<Num>;
    using Book = DepthBook<Num>;
    using Position = DepthPosition<Num>;
    static constexpr Num NO_UP_LIMIT = maxOf<Num>();

    DepthHandler(const std::string& symbol, Config* config, const OutputTableList& tables,
                 ExtraType::MESExtraConfig& extraConfig);
    virtual ~DepthHandler();
    DepthHandler(const DepthHandler&) = delete;
    DepthHandler& operator=(const DepthHandler&) = delete;

    // One result row of the order, buffered until outTradeDetail; price and qty in the
    // family's units.
    virtual void fillMatchResultTable(const Order& order, long long time, Num price, Num qty, OrderStatus status,
                                      Num extra, std::string_view reason, bool inBook) = 0;
    // Writes the buffered rows into the order-details table.
    virtual void outTradeDetail() = 0;

    // A -1 row (-2 for a cancel request) with the reason; a refused request names no side,
    // quantity or price, a refused order keeps nothing open and a market order no price.
    void rejectOrder(Order& order, long long time, OrderStatus status, std::string_view reason);
    // The accepted row (status 4) when confirmations are on; a market order shows no price.
    void outputEntrustInfo(Order& order, long long time, Num extra, bool inBook);
    // Cancels the resting order the request names, or refuses the request with -2.
    void cancelUserOrder(Order& request, long long time);
    // With cancelOpen, status-2 rows at the latest quote time for the waiting orders (after their
    // accepted row) and the resting ones; then every order, waiting cancel request, limit and
    // time goes. Waiting cancel requests leave without rows.
    void resetOrders(bool cancelOpen);
    // Resting buys, resting sells (book order), then waiting orders; cancel requests are not listed.
    ConstantSP getOpenOrders();

    // Order time plus the latency; the no-latency marker adds nothing.
    long long effectiveTimeOf(long long orderTime) const;
    // The local nanosecond clock when the time columns are on, else 0.
    long long stamp() const;
    Book& bookOf(bool isBuy) { return isBuy ? buyOrders : sellOrders; }
    void rest(const Order& order) { bookOf(order.isBuy).emplace(order, DepthRemainInfo<Num>{order.remainQty, 0}); }

    // ---- family rules ----
    // The refusal of a cancel request inside an exchange's no-cancel window; nullptr outside.
    virtual const char* cancelWindowReason(const Order&) const { return nullptr; }
    // What may be taken of an available quantity: its book-ratio share (a level's quantity)
    // or its volume-ratio share. Nothing of a null or non-positive quantity.
    virtual Num ratioQty(Num available, bool useBookRatio) const = 0;
    // Called before a quote of this time is taken in.
    virtual void beforeQuote(long long) {}
    // Open-order cells of a price or a quantity.
    virtual void setPriceCell(const ConstantSP& column, int row, Num value) const = 0;
    virtual void setQtyCell(const ConstantSP& column, int row, Num value) const = 0;
    virtual int decimalScale() const { return 0; }
    // Called by the matchers' reset after their own state is cleared.
    virtual void resetFamily() {}

    // ---- matcher rules, read by the family's row writer ----
    // Queue position of a price on the latest book; false when the matcher keeps none.
    virtual bool positionOf(bool, Num, Position&) { return false; }
    // 0 accepted, 2 a first fill (on intake), 1 a later fill, 3 any other row.
    virtual int fillTypeOf(const Order& order, OrderStatus status) = 0;
    virtual long long tradeTimeOf(const Order&, long long time) const { return time; }
    virtual int directionOf(const Order& order) const { return order.direction; }

    std::vector<ConstantSP> detailColumns;
    Book buyOrders;
    Book sellOrders;
    std::list<Order> pendingOrders;
    std::list<Order> pendingCancels;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
    Num upLimitPrice = NO_UP_LIMIT;
    Num downLimitPrice = 0;
    // True while orders are taken in; false while resting orders meet a new quote.
    bool entryMatching = false;
};

extern template class DepthHandler<long long>;
extern template class DepthHandler<int128>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
