// Bond symbol handlers: everything a bond engine knows about one symbol on one channel. The
// resting books and pending lists of the user's orders, the latest quote, and the result rows of
// the operation under way (XBondHandler); the per-quote sequence that releases pending orders and
// lets reported trades fill resting ones (XBondSnapshotHandler); the acceptance checks and the
// order-type dispatch (XSHEXBondSnapshotHandler, the class engines create).
//
// Prices are int64 counts of 1e-5, quantities face amounts, times ms since the epoch; the match
// stamps are local-time ns. A handler runs only under its engine's mutex.
#pragma once

#include <climits>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "HandlerCommon.h"
#include "MESExtraType.h"
#include "SimulatorConfig.h"
#include "Stock/TickRecords.h"
#include "StockHandler.h"
#include "XBond/XBondRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Same columns as the stock rows; the bond rows fill the yield and counterparty fields too.
typedef StockTradeDetail BondTradeDetail;

// Resting orders of one side; the mapped extraValue is the quantity queued ahead of the order at
// its price and settlement type (LLONG_MIN: not tracked). It only decreases and may go negative.
typedef RestingBook<XBondUserOrderExtraInfo, OrderRemainInfo, XBondUserOrderExtraCmp> XBondBook;

class XBondHandler : public HandlerCommon {
public:
    XBondHandler(const std::string& symbol, Config* config, const OutputTableList& tables,
                 const XBondExtraConfig& xbondConfig, bool isCFFEX, ExtraType::MESExtraConfig& extraConfig);
    virtual ~XBondHandler();
    XBondHandler(const XBondHandler&) = delete;
    XBondHandler& operator=(const XBondHandler&) = delete;

    // Records one result row; price in currency units. queueFlag lets the row carry the order's
    // queue position; party is kept on CFFEX only.
    virtual void fillMatchResultTable(const XBondUserOrderExtraInfo& order, long long time, double price, long long qty,
                                      int status, long long queueAhead, const std::string& reason,
                                      const QuorinString& party, bool queueFlag) = 0;

    // The accepted row (status 4), only under the configuration's acceptance switch.
    void outputEntrustInfo(XBondUserOrderExtraInfo& order, long long time, long long queueAhead, bool queueFlag);
    // A -1 row (-2 for a cancel request) with the reason; nothing of the order stays open.
    void rejectOrder(XBondUserOrderExtraInfo& order, long long time, OrderStatus status, const std::string& reason);
    // Cancels every open leg of the order the request names (both legs of a two-sided order).
    void cancelUserOrder(XBondUserOrderExtraInfo& cancelOrder, long long time);
    // Writes the buffered rows into the order-details table.
    void outTradeDetail();

    std::vector<ConstantSP> compositeValues;
    std::vector<ConstantSP> orderDetailsValues;
    XBondBook buyOrders;
    XBondBook sellOrders;
    std::deque<XBondUserOrderExtraInfo> unhandledOrders;
    std::deque<XBondUserOrderExtraInfo> unhandledCancels;
    long long startMatchTime = 0;
    long long endMatchTime = 0;
    // Without a limit set, prices have their floor at 0; yields may be negative and have none.
    const long long noDownLimit;
    long long upLimitPrice = LLONG_MAX;
    long long downLimitPrice;
    // Set while new or pending orders are matched, clear while resting ones meet a new quote.
    bool arrivalPhase = false;
    bool immediateOrderConfirmation;
    bool immediateCancel;
    bool tradeInLots;
    bool isCFFEX;
    std::vector<BondTradeDetail> tradeDetails;

protected:
    // Local ns now when the time columns are on, else 0.
    long long stamp() const;
    XBondBook& bookOf(bool isBuy) { return isBuy ? buyOrders : sellOrders; }
    // The rows a composite table receives for one recorded row.
    void writeCompositeRow(const BondTradeDetail& row);
    void fillCompositeTable(int kind, const TableSP& table);
};

class XBondSnapshotHandler : public XBondHandler {
public:
    XBondSnapshotHandler(const std::string& symbol, Config* config, const OutputTableList& tables,
                         const XBondExtraConfig& xbondConfig, bool isCFFEX, ExtraType::MESExtraConfig& extraConfig);
    ~XBondSnapshotHandler() override;

    void fillMatchResultTable(const XBondUserOrderExtraInfo& order, long long time, double price, long long qty,
                              int status, long long queueAhead, const std::string& reason, const QuorinString& party,
                              bool queueFlag) override;
    // Checks an order that is handled now and matches it against `snapshot` at quote time `time`.
    virtual void handleUserOrder(XBondSnapshotExtraInfo& snapshot, XBondUserOrderExtraInfo& order, long long time) = 0;
    virtual void matchOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot, XBondUserOrderExtraInfo& order,
                                         long long time) = 0;

    // Every order and cancel request of the symbol; its rows are written before it returns.
    void insertUserOrder(XBondUserOrderExtraInfo& order);
    void insertUserOrderInternal(XBondUserOrderExtraInfo& order);
    // Every quote of the symbol: pending orders, reported trades, then the books against it.
    void insertQuote(const XBondSnapshotExtraInfo& snapshot);
    // With cancelOpen, a status-2 row for every pending and resting order first.
    void reset(bool cancelOpen);
    // Resting legs (buy book, sell book) then pending ones.
    ConstantSP getOpenOrders();

    // Limit walk over the opposite side; with apply false only order.remainQty changes.
    void matchLimitOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot, long long time, XBondUserOrderExtraInfo& order,
                                      bool priceAtOrder, bool& tookQuantity, long long queueAhead, bool apply);
    // Market walk over the opposite side, without a price limit.
    void matchMarketOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot, long long time,
                                       XBondUserOrderExtraInfo& order, long long& lastFillPrice, bool apply,
                                       long long queueAhead);
    // A fill that empties this leg completes its order id: no other leg of it is open or to come.
    bool isCompleteOrder(const XBondUserOrderExtraInfo& order) const;
    // "" when the order passes quantity, price-limit and lot checks, else the reason.
    virtual std::string checkOrder(const XBondUserOrderExtraInfo& order) const = 0;
    void getOrderPosition(OrderLastPosition& position, bool isBuy, long long price, int settlType) const;

    // Lot rounding of a fill quantity; 0 means the level cannot fill.
    long long roundToLot(long long qty, bool isBuy) const;
    // The quantity of the first level of `side` at price and settlement type, else 0.
    static long long levelQtyAt(const std::vector<long long>& prices, const std::vector<long long>& qtys,
                                const std::vector<int>& settlTypes, long long price, int settlType);
    long long ownSideQtyAt(const XBondSnapshotExtraInfo& snapshot, const XBondUserOrderExtraInfo& order) const;

    XBondSnapshotExtraInfo currentSnapshot;
    XBondSnapshotExtraInfo queueSnapshot;

protected:
    void restOrder(XBondUserOrderExtraInfo& order);
    void matchUnhandledOrders(long long time);
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(XBondBook& book, long long time);
    // Trade-data pass of one settlement type over both books.
    void matchWithDurationDataMode2(XBondSnapshotExtraInfo& snapshot, long long time, int settlType);
    // One pass per settlement type among the trades, in order of first appearance; types in
    // `done` were passed already.
    void matchWithDurationDataMode3(XBondSnapshotExtraInfo& snapshot, long long time, std::vector<int> done);
    long long getSkipQty(const TradeInfo& trades, const XBondUserOrderExtraInfo& order) const;

private:
    struct TradePass;
    void matchForTradeData(TradePass& pass, XBondBook& book, const TradeInfo& trades, long long price,
                           long long& tradeQty, int settlType, long long time);
};

class XSHEXBondSnapshotHandler : public XBondSnapshotHandler {
public:
    XSHEXBondSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                             const OutputTableList& tables, const XBondExtraConfig& xbondConfig, bool isCFFEX,
                             ExtraType::MESExtraConfig& extraConfig);
    ~XSHEXBondSnapshotHandler() override;

    void handleUserOrder(XBondSnapshotExtraInfo& snapshot, XBondUserOrderExtraInfo& order, long long time) override;
    void matchOrderByCurrentBook(XBondSnapshotExtraInfo& snapshot, XBondUserOrderExtraInfo& order,
                                 long long time) override;

    std::string checkOrder(const XBondUserOrderExtraInfo& order) const override;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
