/*
 * Provides the stock handler's shared order rules and output rows. User orders are checked against
 * trading hours, board-specific quantity rules and limit prices. Cancels are resolved against the
 * resting buy and sell books first and then against pending orders. Result rows become
 * StockTradeDetail records collected in tradeDetails. writeTradeDetails later hands them to
 * writeRows, whose column order must follow TradeDetailLayout. Composite records are single-row
 * tables, marshalled into a kind-plus-bytes row. OpenOrderTable fills columns preallocated to a
 * fixed row count before finish builds the table.
 */
#include "StockHandler.h"

#include <climits>
#include <type_traits>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "MESLog.h"
#include "SerialUtil.h"
#include "SimulatorFramework.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// After 09:15:00.000 up to 14:59:59.999.
bool inTradingHours(long long t) {
    long long tod = dayTime(t);
    return tod >= 33300001 && tod <= 53999999;
}

// [09:20:00.000, 09:25:00.000] and [14:57:00.000, 15:00:00.000], ends included.
bool inCancelWindow(long long t) {
    long long tod = dayTime(t);
    return (tod >= 33600000 && tod <= 33900000) || (tod >= 53820000 && tod <= 54000000);
}

}  // namespace

// Each vector holds exactly one element, typed like the matching column and carrying its extra
// parameter, so one row can be set and appended repeatedly. A null table yields an empty list.
// Later size checks then either skip or reject writes to it.
std::vector<ConstantSP> oneRowValues(const ObjectPtr<Table>& table) {
    std::vector<ConstantSP> columns;
    if (table.isNull()) return columns;
    int n = table->columns();
    columns.reserve(n);
    for (int i = 0; i < n; ++i)
        columns.push_back(Util::createVector(table->getColumnType(i), 1, 1, true, table->getColumnExtraParam(i)));
    return columns;
}

// Any exchange other than XSHG gets the XSHE code. Only CFFEX adds the party column.
StockHandler::StockHandler(const std::string& symbol, const std::string& exchange, Config* config,
                           const OutputTableList& tables, ExtraType::MESExtraConfig& extraConfig)
    : HandlerCommon(symbol, config, tables, extraConfig),
      exchangeCode(exchange == "XSHG" ? ExchangeXSHG : ExchangeXSHE),
      partyColumn(exchange == "CFFEX"),
      isDayData(config->dataType == static_cast<int>(DataType::StockDayBar)) {
    // The composite buffers exist only when composite output is on. The order-detail buffers are
    // always built.
    if (config->compositeOutputOn) compositeColumns = oneRowValues(compositeTable);
    orderDetailsColumns = oneRowValues(orderDetailsTable);
    if (config->snapshotOutputOn && !snapshotTable.isNull()) {
        snapshotColumns = oneRowValues(snapshotTable);
        // Snapshot columns 6 to 9 are replaced with array vectors of the listed element types. The
        // bound check skips any that the snapshot table lacks. With 8 columns, only columns 6 and
        // 7 are replaced.
        const DATA_TYPE arrays[4] = {DT_DOUBLE, DT_LONG, DT_DOUBLE, DT_LONG};
        for (int i = 0; i < 4 && 6 + i < static_cast<int>(snapshotColumns.size()); ++i)
            snapshotColumns[6 + i] = Util::createArrayVector(static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + arrays[i]), 1, 0,
                                                             1, 0);
    }
    // XBond data skips board classification. On XSHG, a "68" prefix marks StarBoard. On XSHG a
    // "11" prefix, and elsewhere a "12" prefix, marks BondBoard. Every other symbol keeps the
    // default boardKind.
    if (config->dataType != static_cast<int>(DataType::XBond)) {
        bool xshg = exchange == "XSHG";
        if (xshg && symbol.compare(0, 2, "68") == 0)
            boardKind = StarBoard;
        else if ((xshg && symbol.compare(0, 2, "11") == 0) || (!xshg && symbol.compare(0, 2, "12") == 0))
            boardKind = BondBoard;
    }
}

StockHandler::~StockHandler() = default;

// Wall-clock nanoseconds shifted by localTimeOffset.
long long StockHandler::clockTime() const { return Util::getNanoEpochTime() + localTimeOffset; }

void StockHandler::rejectOrder(ExtraType::UserOrderInfo& order, long long time, OrderStatus status,
                               const std::string& reason) {
    // clearRejected is told whether the rejected request is a cancel and whether its price is
    // replaced before the reject row is written.
    clearRejected(order, order.orderType == CANCEL_ORDER, isPriceReplacedType(order.orderType));
    writeRejected(order, time, status, reason);
}

// With accepted rows off, nothing happens at all, not even price zeroing. Otherwise a
// price-replaced order's price is zeroed whenever flag is false, even if it was accepted before.
// The accepted row is written at most once per order.
void StockHandler::outputEntrustInfo(ExtraType::UserOrderInfo& order, long long time, long long extra, bool flag) {
    if (!config->acceptedRowsOn) return;
    if (!flag && isPriceReplacedType(order.orderType)) order.price = 0;
    if (order.accepted) return;
    writeAccepted(order, time, extra, flag);
    order.accepted = true;
}

void StockHandler::cancelRemainQty(ExtraType::UserOrderInfo& order, long long time, long long extra, bool flag) {
    // Zeroing remainQty means a second call writes no duplicate cancellation row.
    if (order.remainQty == 0) return;
    writeCancelled(order, time, order.remainQty, extra, flag);
    order.remainQty = 0;
}

// Returns an empty string for a valid order, otherwise the reject reason. The trading-hours check
// is skipped in mutualTrigger mode and for day data. An order is also refused when its effective
// time precedes the last quote and that quote fell outside the trading hours.
std::string StockHandler::isValidUserOrder(const ExtraType::UserOrderInfo& order) {
    if (!extraConfig->mutualTrigger && !isDayData) {
        if (!inTradingHours(order.effectiveTime) ||
            (order.effectiveTime < lastQuoteTime && !inTradingHours(lastQuoteTime)))
            return "User orders must be placed during trading hours.";
    }
    static const std::string badQty = "The order qty does not match the requirements.";
    if (order.qty <= 0) return badQty;
    const bool dayBars = config->dataType == static_cast<int>(DataType::StockDayBar);
    // StarBoard needs at least 200. Outside day bars it allows at most 100000 for limit orders and
    // 50000 otherwise. BondBoard needs multiples of 10. Other boards only constrain buys: a buy of
    // 150 is refused, but a sell of 150 passes.
    if (boardKind == StarBoard) {
        long long cap = order.orderType == LIMIT_ORDER ? 100000 : 50000;
        if (order.qty < 200 || (!dayBars && order.qty > cap)) return badQty;
    } else if (boardKind == BondBoard) {
        if (order.qty % 10 != 0) return badQty;
    } else if (order.isBuy && order.qty % 100 != 0) {
        return badQty;
    }
    // Price-replaced types skip the limit-price check, since their price is not the user's.
    if (isPriceReplacedType(order.orderType)) return "";
    if (order.price > upLimitPrice || order.price < downLimitPrice)
        return "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
    return "";
}

void StockHandler::cancelUserOrder(ExtraType::UserOrderInfo& cancelRequest, long long time, bool flag) {
    // Outside mutualTrigger and day data, a cancel is refused when its effective time falls inside
    // a cancel window. It is also refused when its effective time precedes the last quote and that
    // quote fell inside a window.
    if (!extraConfig->mutualTrigger && !isDayData) {
        if (inCancelWindow(cancelRequest.effectiveTime) ||
            (cancelRequest.effectiveTime < lastQuoteTime && inCancelWindow(lastQuoteTime))) {
            rejectOrder(cancelRequest, time, CancelRejected,
                        "An order cannot be canceled in [9:20, 9:25] or [14:57, 15:00].");
            return;
        }
    }
    // The buy side is searched before the sell side, and the first side holding the id ends the
    // call. A resting order is cancelled only if it was placed strictly before the cancel request;
    // otherwise the cancel is rejected as too early.
    for (RestingOrderMap* side : {&buyOrders, &sellOrders}) {
        auto it = side->findOrder(cancelRequest.orderId);
        if (it == side->end()) continue;
        if (it->first.time < cancelRequest.time) {
            writeCancelled(it->first, time, it->second.remainQty, it->second.extraValue, true);
            side->erase(it);
        } else {
            rejectOrder(cancelRequest, time, CancelRejected, CANCEL_TOO_EARLY);
        }
        return;
    }
    // Pending orders are searchable only without a latency model, with flag set, or in
    // mutualTrigger mode. Otherwise a not-yet-booked order is reported as missing.
    if (config->latency == NO_LATENCY_MODEL || flag || extraConfig->mutualTrigger) {
        for (auto it = pendingOrders.begin(); it != pendingOrders.end(); ++it) {
            if (it->orderId != cancelRequest.orderId) continue;
            if (it->time >= cancelRequest.time) {
                rejectOrder(cancelRequest, time, CancelRejected, CANCEL_TOO_EARLY);
                return;
            }
            // A pending order still gets its accepted row before the cancel row, with its price
            // zeroed for price-replaced types. The cancel covers its whole remainQty.
            if (isPriceReplacedType(it->orderType)) it->price = 0;
            outputEntrustInfo(*it, time, LLONG_MIN, false);
            writeCancelled(*it, time, it->remainQty, 0, true);
            pendingOrders.erase(it);
            return;
        }
    }
    rejectOrder(cancelRequest, time, CancelRejected, "The order to be canceled does not exist or has been fully traded.");
}

// Every pending cancel is rejected first. Pending orders are then drained from the front.
void StockHandler::triggerMarketOrderAfter1500InMutualTrigger(long long time) {
    for (ExtraType::UserOrderInfo& c : pendingCancels)
        rejectOrder(c, time, CancelRejected, "In mutualTrigger mode, user orders cannot be canceled after the quote at 15:00. ");
    pendingCancels.clear();
    while (!pendingOrders.empty()) {
        ExtraType::UserOrderInfo& o = pendingOrders.front();
        const int type = o.orderType;
        // Types 0 to 4 and 7 to 10 take the market-order rejection here. All other types are
        // validated and, if valid, booked on their side with their remaining quantity and an extra
        // value of 0.
        if ((type >= 0 && type <= 4) || (type >= 7 && type <= 10)) {
            // The accepted row first, as for every order the exchange has seen.
            outputEntrustInfo(o, time, LLONG_MIN, false);
            rejectOrder(o, time, Rejected, "In mutualTrigger mode, market orders cannot be handled after the quote at 15:00. ");
        } else {
            outputEntrustInfo(o, time, LLONG_MIN, false);
            std::string reason = isValidUserOrder(o);
            if (!reason.empty())
                rejectOrder(o, time, Rejected, reason);
            else
                (o.isBuy ? buyOrders : sellOrders).emplace(o, OrderRemainInfo{o.remainQty, 0});
        }
        // Popped only at the end, because o refers to the front element until then.
        pendingOrders.pop_front();
    }
}

void addLevelToPosition(OrderLastPosition& position, bool isBuy, long long price, long long levelPrice,
                        long long levelQty) {
    const bool better = isBuy ? levelPrice > price : levelPrice < price;
    if (better) {
        position.openVolumeWithBetterPrice += levelQty;
        ++position.depthWithBetterPrice;
    } else if (levelPrice == price) {
        position.openVolumeAtOrderPrice += levelQty;
    } else {
        position.openVolumeWithWorsePrice += levelQty;
    }
}

void setQueuePosition(StockTradeDetail& d, const OrderLastPosition* pos) {
    // Without a position, every queue field gets its type's minimum as the null marker.
    if (pos == nullptr) {
        d.openVolumeWithBetterPrice = d.openVolumeWithWorsePrice = d.openVolumeAtOrderPrice =
            d.priorOpenVolumeAtOrderPrice = LLONG_MIN;
        d.depthWithBetterPrice = INT_MIN;
        return;
    }
    d.openVolumeWithBetterPrice = pos->openVolumeWithBetterPrice;
    d.openVolumeWithWorsePrice = pos->openVolumeWithWorsePrice;
    d.openVolumeAtOrderPrice = pos->openVolumeAtOrderPrice;
    d.priorOpenVolumeAtOrderPrice = pos->priorOpenVolumeAtOrderPrice;
    d.depthWithBetterPrice = pos->depthWithBetterPrice;
}

// matchType is 0 for Accepted rows. Fills get 2 in the arrival phase and 1 otherwise. Every other
// status gets 3. Match times are kept only for fills.
void setMatchFields(StockTradeDetail& d, bool arrival, long long startMatchTime, long long endMatchTime,
                    ExtraType::MESExtraConfig& extra) {
    const bool fill = d.status == PartiallyFilled || d.status == Filled;
    d.matchType = d.status == Accepted ? 0 : fill ? (arrival ? 2 : 1) : 3;
    d.startMatchTime = fill ? startMatchTime : LLONG_MIN;
    d.endMatchTime = fill ? endMatchTime : LLONG_MIN;
    // When sequence numbers are output, each row takes the next value from the shared config
    // counter.
    d.seqNum = extra.outputSeqNum ? extra.nextSeqNum++ : 0;
}

// Columns are preallocated to rows. Callers must add no more rows than that. Fourteen or more
// column types mean columns 8 to 12 hold queue figures and column 13 holds the update time.
OpenOrderTable::OpenOrderTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, int rows)
    : names_(names), positioned_(types.size() >= 14) {
    for (DATA_TYPE type : types) columns_.push_back(Util::createVector(type, rows, rows));
}

void OpenOrderTable::add(long long orderId, long long time, const QuorinString& symbol, double price, long long qty,
                         long long openQty, bool isBuy, bool resting, const OrderLastPosition* pos,
                         long long updateTime) {
    std::vector<ConstantSP>& c = columns_;
    c[0]->setLong(row_, orderId);
    c[1]->setLong(row_, time);
    c[2]->setString(row_, symbol);
    c[3]->setDouble(row_, price);
    c[4]->setLong(row_, qty);
    c[5]->setLong(row_, openQty);
    c[6]->setInt(row_, isBuy ? 1 : 2);
    c[7]->setBool(row_, resting ? 1 : 0);
    if (positioned_) {
        if (pos != nullptr) {
            c[8]->setLong(row_, pos->openVolumeWithBetterPrice);
            c[9]->setLong(row_, pos->openVolumeWithWorsePrice);
            c[10]->setLong(row_, pos->openVolumeAtOrderPrice);
            c[11]->setLong(row_, pos->priorOpenVolumeAtOrderPrice);
            c[12]->setInt(row_, pos->depthWithBetterPrice);
        } else {
            for (int i = 8; i <= 12; ++i) c[i]->setNull(row_);
        }
        // LLONG_MIN marks a missing update time and is written as null.
        if (updateTime != LLONG_MIN)
            c[13]->setLong(row_, updateTime);
        else
            c[13]->setNull(row_);
    }
    ++row_;
}

ConstantSP OpenOrderTable::finish() const { return Util::createTable(names_, columns_); }

// Builds the common detail fields from a result row. orderPrice is converted to a double by
// dividing by 1000, and CancelRejected rows report 0.
StockTradeDetail StockHandler::orderDetail(const ResultRow& row, long long tradeTime) const {
    const ExtraType::UserOrderInfo& order = *row.order;
    const int status = row.status;
    if (status == Rejected || status == CancelRejected)
        mesLog<DEBUG>(status == Rejected ? "reject user order: " : "reject cancel user order: ", row.reason);
    StockTradeDetail d;
    d.orderId = order.orderId;
    d.symbol = QuorinString(symbol);
    d.direction = order.isBuy ? 1 : 2;
    d.orderTime = order.time;
    d.orderPrice = status == CancelRejected ? 0.0 : order.orderPrice / 1000.0;
    d.orderQty = order.qty;
    d.tradeTime = tradeTime;
    d.tradePrice = row.price;
    d.tradeQty = row.qty;
    d.status = status;
    d.receiveTime = order.receiveTime;
    d.userOrderId = order.userOrderId;
    d.reason = QuorinString(row.reason);
    return d;
}

void StockHandler::writeTradeDetails() {
    std::vector<StockTradeDetail> rows;
    // Swapping empties tradeDetails before writing, so the buffer starts empty again even if the
    // write throws.
    rows.swap(tradeDetails);
    writeTradeDetailRows(orderDetailsTable, orderDetailsColumns, TradeDetailLayout(*config, *extraConfig, partyColumn),
                         rows);
}

// The yield column exists only when dataType is 3 and the yield switch is on. Each flag adds
// columns in the order writeRows sets them.
TradeDetailLayout::TradeDetailLayout(const Config& c, const ExtraType::MESExtraConfig& extra, bool partyColumn)
    : yield(c.dataType == 3 && c.xbondYieldOn),
      party(partyColumn),
      userOrderId(c.userOrderIdOn),
      reason(c.reasonColumnOn),
      queuePosition(c.queuePositionOn != 0),
      matchType(c.matchTypeColumnOn),
      timeColumns(c.timeColumnsOn),
      seqNum(extra.outputSeqNum) {}

size_t TradeDetailLayout::columns() const {
    // Each flag is a bool that counts as 0 or 1. The minimum is 11 columns. With every option on,
    // it is 11+1+1+1+1+5+1+3+1 = 25.
    return 11 + yield + party + userOrderId + reason + (queuePosition ? 5 : 0) + matchType + (timeColumns ? 3 : 0) +
           seqNum;
}

namespace {

// These overloads pick the setter from the field's type, so one template can write both stock and
// crypto rows.
void setCell(const ConstantSP& column, int at, double value) { column->setDouble(at, value); }
void setCell(const ConstantSP& column, int at, long long value) { column->setLong(at, value); }
void setCell(const ConstantSP& column, int at, int128 value) {
    // INT128_NULL becomes a null cell. Other values use the column's own extra parameter as the
    // decimal scale.
    if (value == INT128_NULL)
        column->setNull(at);
    else
        column->setDecimal128(at, column->getExtraParam(), value);
}

template <class Row>
void writeRows(const ObjectPtr<Table>& table, std::vector<ConstantSP>& c, const TradeDetailLayout& layout,
               const std::vector<Row>& rows) {
    if (table.isNull() || rows.empty()) return;
    // The table's layout read and the rows written in one step: a user's thread may change its
    // columns meanwhile (the append takes the same lock again).
    LockGuard<Mutex> guard(tableLock(table.get()));
    const size_t needed = layout.columns();
    if (c.size() < needed)
        throw RuntimeException("append matchResult Table Fail for the table has " + std::to_string(c.size()) +
                               " columns, " + std::to_string(needed) + " expected");
    // One row goes through the reused one-row buffers; more go as one block, so a call's rows
    // reach the table in a single append.
    const int n = static_cast<int>(rows.size());
    std::vector<ConstantSP> block;
    if (n > 1) {
        // The block path builds fresh vectors from the table's column types, so the table must
        // have exactly as many columns as the buffers.
        if (table->columns() != static_cast<int>(c.size()))
            throw RuntimeException("append matchResult Table Fail for the table has " +
                                   std::to_string(table->columns()) + " columns, " + std::to_string(c.size()) +
                                   " expected");
        block.reserve(c.size());
        for (int k = 0; k < static_cast<int>(c.size()); ++k)
            block.push_back(
                Util::createVector(table->getColumnType(k), n, n, true, table->getColumnExtraParam(k)));
    }
    std::vector<ConstantSP>& target = n > 1 ? block : c;
    for (int row = 0; row < n; ++row) {
        const Row& r = rows[row];
        const int at = n > 1 ? row : 0;
        // The write order must match TradeDetailLayout::columns, or values land in the wrong
        // columns.
        int i = 0;
        target[i++]->setLong(at, r.orderId);
        target[i++]->setString(at, r.symbol);
        target[i++]->setInt(at, r.direction);
        target[i++]->setLong(at, r.orderTime);
        setCell(target[i++], at, r.orderPrice);
        setCell(target[i++], at, r.orderQty);
        target[i++]->setLong(at, r.tradeTime);
        setCell(target[i++], at, r.tradePrice);
        setCell(target[i++], at, r.tradeQty);
        target[i++]->setInt(at, r.status);
        target[i++]->setLong(at, r.receiveTime);
        if (layout.yield) target[i++]->setDouble(at, r.yield);
        if (layout.party) target[i++]->setString(at, r.party);
        if (layout.userOrderId) target[i++]->setLong(at, r.userOrderId);
        if (layout.reason) target[i++]->setString(at, r.reason);
        if (layout.queuePosition) {
            setCell(target[i++], at, r.openVolumeWithBetterPrice);
            setCell(target[i++], at, r.openVolumeWithWorsePrice);
            setCell(target[i++], at, r.openVolumeAtOrderPrice);
            setCell(target[i++], at, r.priorOpenVolumeAtOrderPrice);
            target[i++]->setInt(at, static_cast<int>(r.depthWithBetterPrice));
        }
        if (layout.matchType) target[i++]->setInt(at, r.matchType);
        if (layout.timeColumns) {
            target[i++]->setLong(at, r.insertTime);
            target[i++]->setLong(at, r.startMatchTime);
            target[i++]->setLong(at, r.endMatchTime);
        }
        if (layout.seqNum) target[i++]->setLong(at, r.seqNum);
    }
    int inserted = 0;
    std::string error;
    if (n > 0 && !table->append(target, inserted, error))
        throw RuntimeException("append matchResult Table Fail for " + error);
}

}  // namespace

// Stock and crypto rows share one writer, with the field types picking the setCell overloads.
void writeTradeDetailRows(const ObjectPtr<Table>& table, std::vector<ConstantSP>& values,
                          const TradeDetailLayout& layout, const std::vector<StockTradeDetail>& rows) {
    writeRows(table, values, layout, rows);
}

void writeTradeDetailRows(const ObjectPtr<Table>& table, std::vector<ConstantSP>& values,
                          const TradeDetailLayout& layout, const std::vector<CryptoTradeDetail>& rows) {
    writeRows(table, values, layout, rows);
}

namespace {

// Builds a single-row table of the 11 base fields plus the three time columns when requested.
// Crypto rows use DECIMAL128 price and quantity columns at the given scale. Stock rows use DOUBLE
// and LONG. Names and add calls must stay in the same order.
template <class Row>
TableSP compositeRecord(const Row& d, bool timeColumns, int scale) {
    std::vector<std::string> names{"OrderSysID", "Symbol",    "Direction",    "SendingTime",
                                   "LimitPrice", "VolumeTotalOriginal", "TradeTime", "TradePrice",
                                   "VolumeTraded", "OrderStatus", "OrderReceiveTime"};
    const bool decimal = std::is_same_v<Row, CryptoTradeDetail>;
    const DATA_TYPE price = decimal ? DT_DECIMAL128 : DT_DOUBLE, qty = decimal ? DT_DECIMAL128 : DT_LONG;
    std::vector<ConstantSP> columns;
    auto add = [&](DATA_TYPE type, auto set) {
        ConstantSP v = Util::createVector(type, 1, 1, true, type == DT_DECIMAL128 ? scale : 0);
        set(v);
        columns.push_back(v);
    };
    add(DT_LONG, [&](ConstantSP& v) { v->setLong(0, d.orderId); });
    add(DT_STRING, [&](ConstantSP& v) { v->setString(0, d.symbol); });
    add(DT_INT, [&](ConstantSP& v) { v->setInt(0, d.direction); });
    add(DT_TIMESTAMP, [&](ConstantSP& v) { v->setLong(0, d.orderTime); });
    add(price, [&](ConstantSP& v) { setCell(v, 0, d.orderPrice); });
    add(qty, [&](ConstantSP& v) { setCell(v, 0, d.orderQty); });
    add(DT_TIMESTAMP, [&](ConstantSP& v) { v->setLong(0, d.tradeTime); });
    add(price, [&](ConstantSP& v) { setCell(v, 0, d.tradePrice); });
    add(qty, [&](ConstantSP& v) { setCell(v, 0, d.tradeQty); });
    add(DT_INT, [&](ConstantSP& v) { v->setInt(0, d.status); });
    add(DT_NANOTIMESTAMP, [&](ConstantSP& v) { v->setLong(0, d.receiveTime); });
    if (timeColumns) {
        names.insert(names.end(), {"InsertTime", "StartMatchTime", "EndMatchTime"});
        add(DT_TIMESTAMP, [&](ConstantSP& v) { v->setLong(0, d.insertTime); });
        add(DT_NANOTIMESTAMP, [&](ConstantSP& v) { v->setLong(0, d.startMatchTime); });
        add(DT_NANOTIMESTAMP, [&](ConstantSP& v) { v->setLong(0, d.endMatchTime); });
    }
    return Util::createTable(names, columns);
}

}  // namespace

TableSP compositeOrderRecord(const StockTradeDetail& row, bool timeColumns) {
    // Stock rows pass scale 0, which is only used for DECIMAL128 columns.
    return compositeRecord(row, timeColumns, 0);
}

TableSP compositeOrderRecord(const CryptoTradeDetail& row, bool timeColumns, int scale) {
    return compositeRecord(row, timeColumns, scale);
}

void appendCompositeRecord(const ObjectPtr<Table>& table, std::vector<ConstantSP>& columns, int kind,
                           const TableSP& record) {
    // Column 0 takes the record kind and column 1 takes the marshalled record as a string. The
    // call does nothing when the table is null or the buffers have fewer than two columns.
    if (table.isNull() || columns.size() < 2) return;
    columns[0]->setInt(0, kind);
    ConstantSP bytes = Util::marshall(record);
    columns[1]->setString(0, bytes->getString());
    int inserted = 0;
    std::string error;
    if (!table->append(columns, inserted, error)) throw RuntimeException("append composite Table Fail for " + error);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
