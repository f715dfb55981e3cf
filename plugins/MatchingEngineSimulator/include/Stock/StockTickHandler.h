// Matching of one stock's user orders against the exchange's tick-by-tick stream. The handler
// rebuilds the exchange book from the stream (its `book`), matches arriving user orders against
// a picture of that book, parks orders until their effective time (order time plus latency) and
// the trading phase allow matching, and lets resting user orders meet the market records behind
// the exchange orders queued ahead of them.
//
// XSHE and XSHG share this class template; exchange differences are explicit branches on
// `IS_XSHE`. The two instantiations live in XSHEStockTickHandler.cpp and XSHGStockTickHandler.cpp.
#pragma once

#include <list>
#include <string>
#include <type_traits>
#include <vector>

#include "StockHandler.h"
#include "Stock/XSHEStockOrderBook.h"
#include "Stock/XSHGStockOrderBook.h"

namespace qrn {
namespace MatchingEnginePlugin {

template <class Book>
class StockTickHandler : public StockHandler {
public:
    static constexpr bool IS_XSHE = std::is_same_v<Book, XSHEStockOrderBook>;

    ~StockTickHandler() override;

    // ---- market data ----
    // One market record of the symbol, in market-time order.
    void insertQuote(HqTickOrderInfo& record);
    // Applies a record to the rebuilt exchange book.
    void handleHqOrder(const HqTickOrderInfo& record);
    // Starts loading the exchange orders a coming record will touch (cancels and trades name
    // orders that may have rested long out of cache), in the book's two steps: entriesOnly asks
    // for the first.
    void prefetchFor(const HqTickOrderInfo& record, bool entriesOnly) const {
        const auto hint = [&](long long orderNo) {
            if (entriesOnly)
                book.prefetchOrderEntry(orderNo);
            else
                book.prefetchOrder(orderNo);
        };
        if (record.sourceType == 1) {
            hint(record.buyNo);
            hint(record.sellNo);
        } else if (record.orderType == 10) {
            hint(record.buyNo != 0 ? record.buyNo : record.sellNo);
        }
    }
    // Returns the handler to its state after construction; optionally writes cancelled rows for
    // every open user order first.
    void reset(bool cancelOpenOrders);

    // ---- user orders ----
    // The only entry used by the engines: intake, then the rows are flushed.
    void insertUserOrder(ExtraType::UserOrderInfo& order);
    void insertUserOrderInternal(ExtraType::UserOrderInfo& order);
    void handleUserOrder(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order, long long time);
    void handleUserOrderAndAddRemain(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order, long long time);
    // During [09:15:00.000, 09:20:00.000) a cancel may also remove a still-pending order.
    static bool cancelUnhandledOrder(long long time);

    // ---- matching against the book picture ----
    void matchOrderByCurrentBook(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order, long long time);
    void matchLimitOrderByCurrentBook(OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order, long long time);
    // XSHE: up to maxLevels levels without a price test; doFill false is a trial run that
    // writes no rows.
    void matchMarketOrderByCurrentBook(int maxLevels, OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order,
                                       long long time, bool doFill);
    // XSHG: up to maxLevels levels within the order's price; lastPrice is the last filled level.
    void matchMarketOrderByCurrentBook(int maxLevels, OrderBookSnapshot& snapshot, ExtraType::UserOrderInfo& order,
                                       long long& lastPrice, long long time);

    // ---- pending orders ----
    // Asked twice for every market record: mostly nothing waits, which is decided inline.
    void matchUnhandledOrders(long long time) {
        if (extraConfig->mutualTrigger || !pendingOrders.empty() || !pendingCancels.empty())
            matchUnhandledOrdersImpl(time);
    }
    void matchUnhandledOrdersImpl(long long time);
    // Mutual-trigger clock: with ownRecord false due orders only get their accepted rows.
    void triggerUserOrder(long long time, bool ownRecord);
    // Handles one still-pending order now, unless its effective time is not before `before`
    // (-1: no bound). `cursor` stays a valid position in pendingOrders.
    void findUserOrderAndMatch(long long orderId, long long before, long long time,
                               std::list<ExtraType::UserOrderInfo>::iterator& cursor);

    // ---- matching against the tick stream ----
    // With no user order resting and no exchange market order being followed, a record fills
    // nothing and changes nothing here.
    void matchRemainedOrders(const HqTickOrderInfo& record) {
        if (buyOrders.empty() && sellOrders.empty() && !(IS_XSHE && (hasPendingMarketOrder || record.orderType == 1)))
            return;
        matchRemainedOrdersImpl(record);
    }
    void matchRemainedOrdersImpl(const HqTickOrderInfo& record);
    void matchRemainedOrderWithHqOrder(RestingOrderMap& resting, RestingOrderMap::iterator& it, HqTickOrderInfo& work);
    void matchUserOrderByTrade(const HqTickOrderInfo& trade, bool buySide);

    // ---- output ----
    void fillMatchResultTable(const ResultRow& row) override;
    // Open user orders: resting buys, resting sells, then orders still waiting.
    ConstantSP getOpenOrders();
    void checkAndOutputSnapshot(long long time);
    void fillSnapshotTable(long long time, OrderBookSnapshot& picture, const ObjectPtr<Table>& table,
                           std::vector<ConstantSP>& columns);
    void updateSnapshot(long long time, OrderBookSnapshot& picture, std::vector<ConstantSP>& columns);
    // Appends the current picture of the book as one row to the caller's columns.
    void appendSnapshot(const std::vector<ConstantSP>& columns);

    Book book;
    long long nextSnapshotTime = 0;
    OrderBookSnapshot bookSnapshot;
    // XSHE: an exchange market order is being filled by its trade records.
    bool hasPendingMarketOrder = false;
    HqTickOrderInfo pendingMarketOrder;
    HqTickOrderInfo lastHqOrder;

protected:
    StockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                     const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig, long long prevClose);

private:
    long long marketTime() const;
    long long streamFillTime() const;
    bool bookCrossed() const;
    bool continuousTime(long long time) const;
    void rebuildIfStale();
    void parkWithConfirmation(ExtraType::UserOrderInfo& order, long long m);
    void insertCancel(ExtraType::UserOrderInfo& order, long long m);
    void insertOrder(ExtraType::UserOrderInfo& order, long long m);
    // mutualTrigger: an order due at or seen after 15:00 is accepted and rejected; true when so.
    bool rejectedAfterClose(ExtraType::UserOrderInfo& order, long long m);
    void afterRecord(const HqTickOrderInfo& record, long long prevTime);
    void openingBatch(long long time);
    void restRemainder(const ExtraType::UserOrderInfo& order);
    long long fillQty(long long wanted, long long available, bool isBuy) const;
    // A fill row after stamping the end of the match.
    void writeStampedFill(const ExtraType::UserOrderInfo& order, long long time, long long price, long long qty,
                          long long remainBefore);
};

class XSHEStockTickHandler : public StockTickHandler<XSHEStockOrderBook> {
public:
    // prevClose (thousandths) feeds the price cage of symbols beginning with "3".
    XSHEStockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, long long prevClose, ExtraType::MESExtraConfig& extraConfig);
};

class XSHGStockTickHandler : public StockTickHandler<XSHGStockOrderBook> {
public:
    XSHGStockTickHandler(const std::string& symbol, const std::string& exchange, Config* config,
                         const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig);
};

extern template class StockTickHandler<XSHEStockOrderBook>;
extern template class StockTickHandler<XSHGStockOrderBook>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
