// Base of every stock handler (tick, snapshot and bar families): the user orders of one symbol
// (resting, pending, cancel requests), its price limits and board rules, and the result rows
// not yet written. How an order is matched is the families' business.
#pragma once

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Constant.h"
#include "HandlerCommon.h"
#include "MESExtraType.h"
#include "QuorinString.h"
#include "RestingBook.h"
#include "SimulatorConfig.h"

namespace qrn {
namespace MatchingEnginePlugin {

// One buffered result row; fields in the column order of the order-details table. Stock, bond
// and futures rows carry prices as doubles and quantities as int64 (futures prices already
// divided by their scale); crypto rows carry raw decimals at the engine's scale.
template <class Price, class Qty>
struct TradeDetailRow {
    long long orderId;
    QuorinString symbol;
    int direction;  // 1 buy, 2 sell (futures and crypto: the user's code, 1 to 4)
    long long orderTime;
    Price orderPrice;
    Qty orderQty;
    long long tradeTime;
    Price tradePrice;
    Qty tradeQty;
    int status;
    long long receiveTime;
    // Bond rows only: the yield column (always null) and a CFFEX fill's counterparty.
    double yield = DOUBLE_NULL;
    QuorinString party;
    long long userOrderId;
    QuorinString reason;
    Qty openVolumeWithBetterPrice;
    Qty openVolumeWithWorsePrice;
    Qty openVolumeAtOrderPrice;
    Qty priorOpenVolumeAtOrderPrice;
    long long depthWithBetterPrice;
    int matchType;
    long long insertTime;
    long long startMatchTime;
    long long endMatchTime;
    long long seqNum;
};

using StockTradeDetail = TradeDetailRow<double, long long>;
using CryptoTradeDetail = TradeDetailRow<int128, int128>;

// The optional order-details columns an engine writes, each group present under its switch and
// in this order after the eleven base columns.
struct TradeDetailLayout {
    TradeDetailLayout(const Config& config, const ExtraType::MESExtraConfig& extraConfig, bool partyColumn);
    size_t columns() const;

    bool yield;
    bool party;
    bool userOrderId;
    bool reason;
    bool queuePosition;
    bool matchType;
    bool timeColumns;
    bool seqNum;
};

// What a reject leaves of an order record of any family: a refused cancel request names no
// side, quantity or price; a refused order keeps nothing open, and a market order no price.
template <class Order>
void clearRejected(Order& order, bool isCancel, bool isMarket) {
    if (isCancel) {
        order.qty = 0;
        order.price = 0;
        order.isBuy = true;
    } else {
        order.remainQty = 0;
        if (isMarket) order.price = 0;
    }
}

// Counts one level of the order's own side of a book into its position: the volume ahead at
// better prices (and their depth), at its price, or behind at worse prices.
void addLevelToPosition(OrderLastPosition& position, bool isBuy, long long price, long long levelPrice,
                        long long levelQty);
// The five queue-position fields of a row, from `position`, or null when there is none.
void setQueuePosition(StockTradeDetail& row, const OrderLastPosition* position);
// Match kind (0 accepted, 2 a fill of an arriving or pending order, 1 a fill of a resting one
// by market data, 3 anything else), the match stamps (fills only) and the sequence number.
void setMatchFields(StockTradeDetail& row, bool arrival, long long startMatchTime, long long endMatchTime,
                    ExtraType::MESExtraConfig& extraConfig);

// An open-order table filled row by row: the eight order columns and, when the names carry
// them, the five queue-position columns and the time of the latest quote.
class OpenOrderTable {
public:
    OpenOrderTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, int rows);
    // A null position (a pending order) and an updateTime of LLONG_MIN are written as nulls.
    void add(long long orderId, long long time, const QuorinString& symbol, double price, long long qty,
             long long openQty, bool isBuy, bool resting, const OrderLastPosition* position, long long updateTime);
    ConstantSP finish() const;

private:
    const std::vector<std::string>& names_;
    std::vector<ConstantSP> columns_;
    bool positioned_;
    int row_ = 0;
};

// One reusable one-element vector per column of the table (none for a null table).
std::vector<ConstantSP> oneRowValues(const ObjectPtr<Table>& table);

// Appends the rows one by one through the reusable one-row `values` of the table. Throws
// "append matchResult Table Fail for ..." when the table refuses a row; later rows are dropped.
void writeTradeDetailRows(const ObjectPtr<Table>& table, std::vector<ConstantSP>& values,
                          const TradeDetailLayout& layout, const std::vector<StockTradeDetail>& rows);
// The same for crypto rows: their decimal values are written at each column's own scale.
void writeTradeDetailRows(const ObjectPtr<Table>& table, std::vector<ConstantSP>& values,
                          const TradeDetailLayout& layout, const std::vector<CryptoTradeDetail>& rows);

// The one-row order-detail record of a composite output row ("OrderSysID" ... "OrderReceiveTime",
// then "InsertTime", "StartMatchTime", "EndMatchTime" with the time columns); crypto prices and
// quantities as DECIMAL128 at `scale`.
TableSP compositeOrderRecord(const StockTradeDetail& row, bool timeColumns);
TableSP compositeOrderRecord(const CryptoTradeDetail& row, bool timeColumns, int scale);
// Appends (kind, marshalled record) through the composite table's reusable one-row columns.
// Throws "append composite Table Fail for ..." when the table refuses it.
void appendCompositeRecord(const ObjectPtr<Table>& table, std::vector<ConstantSP>& columns, int kind,
                           const TableSP& record);

typedef RestingBook<ExtraType::UserOrderInfo, OrderRemainInfo, ExtraType::UserOrderCmp> RestingOrderMap;

// One result row of an order as a handler reports it: what the named writers of StockHandler
// hand to the family's `fillMatchResultTable`. Price in currency units; times in ms.
struct ResultRow {
    const ExtraType::UserOrderInfo* order;
    long long time;
    double price;
    long long qty;
    OrderStatus status;
    // Volume ahead of the order at its price (queue position), LLONG_MIN when not tracked.
    long long extra;
    std::string_view reason;
    // The row asks for the order's queue position.
    bool positioned;
};

class StockHandler : public HandlerCommon {
public:
    StockHandler(const std::string& symbol, const std::string& exchange, Config* config, const OutputTableList& tables,
                 ExtraType::MESExtraConfig& extraConfig);
    virtual ~StockHandler();
    StockHandler(const StockHandler&) = delete;
    StockHandler& operator=(const StockHandler&) = delete;

    // Records one result row; written by the next outTradeDetail(). Each family fills the
    // record its own way (queue positions, fill types); rows reach it through the writers below.
    virtual void fillMatchResultTable(const ResultRow& row) = 0;

    // ---- named writers: one row each, nothing else changes ----
    // Status 4.
    void writeAccepted(const ExtraType::UserOrderInfo& order, long long time, long long extra, bool positioned) {
        fillMatchResultTable(ResultRow{&order, time, 0.0, 0, Accepted, extra, {}, positioned});
    }
    // Status 1 when qty is all that remained before the fill, else 0; price in thousandths.
    void writeFill(const ExtraType::UserOrderInfo& order, long long time, long long price, long long qty,
                   long long remainBefore, long long extra) {
        fillMatchResultTable(ResultRow{&order, time, price / 1000.0, qty, qty == remainBefore ? Filled : PartiallyFilled,
                                       extra, {}, true});
    }
    // Status 2 for qty shares.
    void writeCancelled(const ExtraType::UserOrderInfo& order, long long time, long long qty, long long extra,
                        bool positioned) {
        fillMatchResultTable(ResultRow{&order, time, 0.0, qty, Cancelled, extra, {}, positioned});
    }
    // Status -1 (an order) or -2 (a cancel request) with the reason.
    void writeRejected(const ExtraType::UserOrderInfo& order, long long time, OrderStatus status,
                       std::string_view reason) {
        fillMatchResultTable(ResultRow{&order, time, 0.0, 0, status, 0, reason, true});
    }

    // A -1 row for an order (-2 for a cancel request) with the reason; nothing stays open.
    void rejectOrder(ExtraType::UserOrderInfo& order, long long time, OrderStatus status, const std::string& reason);
    // The accepted row (status 4), once per order and only with acceptedRowsOn.
    void outputEntrustInfo(ExtraType::UserOrderInfo& order, long long time, long long extra, bool flag);
    // "" when the order may be handled, else the reason it may not.
    std::string isValidUserOrder(const ExtraType::UserOrderInfo& order);
    // A cancelled row for whatever remains open.
    void cancelRemainQty(ExtraType::UserOrderInfo& order, long long time, long long extra, bool flag);
    // Carries out a cancel request against resting orders and, when `flag`, pending ones.
    void cancelUserOrder(ExtraType::UserOrderInfo& cancelRequest, long long time, bool flag);
    void triggerMarketOrderAfter1500InMutualTrigger(long long time);
    // Writes the buffered rows into the order-details table; called after every record, which
    // mostly has none.
    void outTradeDetail() {
        if (!tradeDetails.empty()) writeTradeDetails();
    }

    std::vector<ConstantSP> compositeColumns;
    std::vector<ConstantSP> orderDetailsColumns;
    std::vector<ConstantSP> snapshotColumns;
    RestingOrderMap buyOrders;
    RestingOrderMap sellOrders;
    std::list<ExtraType::UserOrderInfo> pendingOrders;
    std::list<ExtraType::UserOrderInfo> pendingCancels;
    bool snapshotStale = true;
    long long matchStartTime = 0;
    long long matchTime = 0;
    long long upLimitPrice = LLONG_MAX;
    long long downLimitPrice = 0;
    bool lastRecordInBook = false;
    BoardKind boardKind = MainBoard;
    ExchangeKind exchangeCode;
    // The engine's exchange is "CFFEX": its order-details table has a counterparty column.
    bool partyColumn;
    bool isDayData;
    // Fills being recorded come from an arriving user order (true) or from market flow (false).
    bool userOrderActive = false;
    std::vector<StockTradeDetail> tradeDetails;

protected:
    // Host clock plus the local-time offset when the time columns are on, else 0.
    long long stampTime() const { return config->timeColumnsOn ? clockTime() : 0; }
    long long clockTime() const;
    void writeTradeDetails();
    // The order's side of a result row (a reject logged); queue and match fields are the family's.
    StockTradeDetail orderDetail(const ResultRow& row, long long tradeTime) const;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
