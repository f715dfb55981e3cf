// Matching of one stock's user orders against level-2 snapshots. A new snapshot first lets the
// orders that became due before it match against the snapshot in force until then, then
// becomes the current book and matches the resting orders: against its levels, against its
// totals (matching mode 1) or against the trades of its interval (matching mode 2). Fills
// consume the snapshot, so one snapshot's liquidity is shared by every order matched on it.
//
// XSHE and XSHG differ in the order types they accept and in how a market order walks the
// book; the two subclasses supply `matchOrderByCurrentBook` and the accepted types.
#pragma once

#include <list>
#include <string>

#include "StockHandler.h"
#include "Stock/SnapshotRecords.h"

namespace qrn {
namespace MatchingEnginePlugin {

class StockSnapshotHandler : public StockHandler {
public:
    StockSnapshotHandler(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
    ~StockSnapshotHandler() override;

    // ---- entries of the engines and the backtests (lock-free) ----
    // One snapshot of the symbol, in time order; its trade lists are moved out.
    void insertQuote(ExtraType::HqSnapshotInfo& quote);
    // Intake of one order or cancel request, then the rows are flushed.
    void insertUserOrder(ExtraType::UserOrderInfo& order);
    // Advances the handler to `time` without a snapshot of its own (mutual trigger, backtests):
    // orders due by then are confirmed, and with fromQuote matched on the current snapshot.
    void triggerUserOrder(long long time, bool fromQuote);
    // Cancels every open order with rows when asked, then returns to the state after
    // construction (limits included).
    void reset(bool cancelOpenOrders);
    // Resting buys, resting sells, then waiting orders.
    ConstantSP getOpenOrders();

    void insertUserOrderInternal(ExtraType::UserOrderInfo& order);
    void matchUnhandledOrders(long long time);
    void findUserOrderAndMatch(long long orderId, long long effectiveLimit, long long time,
                               std::list<ExtraType::UserOrderInfo>::iterator& cursor);
    void handleUserOrderAndAddRemain(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order, long long time);
    // Checks one due order, converts the best-price kinds and matches it by its type.
    void handleUserOrder(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order, long long time);
    virtual void matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                         long long time) = 0;
    // Whether the exchange accepts the order type (cancel requests aside).
    virtual bool supportsOrderType(int orderType) const = 0;

    // ---- matching ----
    void matchRemainedOrders(long long time);
    void matchRemainedOrders(RestingOrderMap& book, long long time);
    // Walks the opposite levels for a priced order; a resting order fills at its own price.
    void matchLimitOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, long long time, ExtraType::UserOrderInfo& order,
                                      bool resting, bool& matched, long long extra);
    // Walks up to `levels` opposite levels (-1: all); on XSHG within the order's price.
    // writeRows false is a trial that only consumes the snapshot given.
    void matchMarketOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, long long time, ExtraType::UserOrderInfo& order,
                                       long long& lastFillPrice, bool writeRows, long long extra, int levels);
    // Mode 1: a resting order at or better than the last price takes a share of the opposite total.
    void matchWithDurationDataMode1(ExtraType::HqSnapshotInfo& hq, long long time, ExtraType::UserOrderInfo& order,
                                    bool& matched);
    // Mode 2: the interval's trades reach resting orders once the queue ahead of them is traded.
    void matchWithDurationDataMode2(ExtraType::HqSnapshotInfo& hq, long long time);
    // Traded quantity at or better than the order's price among the trades before the cursor.
    static long long getSkipQty(const TradeInfo& trades, const ExtraType::UserOrderInfo& order);
    // Volumes of the order's side of the last snapshot at better, equal and worse prices.
    void getOrderPosition(OrderLastPosition& position, bool isBuy, long long price) const;

    // ---- outputs ----
    void fillMatchResultTable(const ResultRow& row) override;

    // Buy lots of 100 on the main board, lots of 10 on the bond board.
    long long roundToTradingUnit(long long qty, bool isBuy) const;

    ExtraType::HqSnapshotInfo currentQuote;
    ExtraType::HqSnapshotInfo positionQuote;
    ExtraType::HqSnapshotInfo previousQuote;
    // Last price of the first snapshot after 15:00; fixes the price of later resting fills.
    long long closePrice = 0;

protected:
    // Accepted row (when configured) once per order; the price is left alone.
    void confirm(ExtraType::UserOrderInfo& order, long long time, long long extra, bool inBook);
    // A cancelled row for whatever remains and nothing open afterwards.
    void cancelRest(ExtraType::UserOrderInfo& order, long long time, long long extra, bool inBook);
    // The quantity of the snapshot's level on the order's own side at its price; the queue ahead.
    long long ownSideQtyAt(const ExtraType::HqSnapshotInfo& hq, const ExtraType::UserOrderInfo& order) const;
    // The queue position an order rests with: tracked in mode 2, else null.
    long long queueValue(const ExtraType::HqSnapshotInfo& hq, const ExtraType::UserOrderInfo& order) const;
    void stampMatchEnd() { matchTime = stampTime(); }
    // The steps both exchanges' rules are made of. A limit order: confirmed in the book, then
    // walked against the opposite levels.
    void matchLimitOrder(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order, long long time,
                         long long queue);
    // With the opposite side empty the order is confirmed and cancelled at once (true).
    bool cancelWhenOppositeEmpty(const ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order, long long time,
                                 long long queue);
    // A market order walks up to `levels` opposite levels (-1: all); what remains is cancelled.
    void matchMarketOrderAndCancelRest(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order, long long time,
                                       long long queue, int levels);

private:
    // `lastQuoteTime`, or under the mutual trigger the engine's clock when later.
    long long handlerTime() const;
    // The snapshot given becomes the current one; the current one becomes the previous one
    // when something will read it.
    void takeQuote(ExtraType::HqSnapshotInfo& quote);
    void handleCancelRequest(ExtraType::UserOrderInfo& request, long long time);
    // One trade of the interval against one book.
    void matchForTradeData(RestingOrderMap& book, RestingOrderMap::iterator& it, long long& levelPrice,
                           long long& filledAtLevel, long long& skipped, long long& remaining, size_t trade);
    void fillCompositeTable(int kind, const TableSP& table);
};

class XSHEStockSnapshotHandler : public StockSnapshotHandler {
public:
    using StockSnapshotHandler::StockSnapshotHandler;
    void matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                 long long time) override;
    bool supportsOrderType(int orderType) const override {
        return orderType >= MarketFiveLevels && orderType <= LIMIT_ORDER;
    }
};

class XSHGStockSnapshotHandler : public StockSnapshotHandler {
public:
    using StockSnapshotHandler::StockSnapshotHandler;
    void matchOrderByCurrentBook(ExtraType::HqSnapshotInfo& hq, ExtraType::UserOrderInfo& order,
                                 long long time) override;
    bool supportsOrderType(int orderType) const override {
        return (orderType >= MarketFiveLevels && orderType <= BoundBestOppositeSide && orderType != FillOrKill &&
                orderType != CANCEL_ORDER);
    }
};

// Copies the valid levels and scalars of `from` and moves its trade lists: a snapshot changes
// hands without copying its unused levels.
void moveSnapshot(ExtraType::HqSnapshotInfo& to, ExtraType::HqSnapshotInfo& from);
// The same without the trade lists, leaving `from` as it is.
void copyLevels(ExtraType::HqSnapshotInfo& to, const ExtraType::HqSnapshotInfo& from);

}  // namespace MatchingEnginePlugin
}  // namespace qrn
