// Bond handler rows: recording, writing out, acceptance, rejects and cancels by order id; and the
// handler's open-order table.
#include "XBond/XBondHandler.h"

#include <algorithm>
#include <cmath>

#include "BasicTable.h"
#include "ContainerUtil.h"
#include "Exceptions.h"
#include "MESLog.h"
#include "SerialUtil.h"
#include "SimulatorFramework.h"
#include "SystemUtil.h"
#include "Table.h"
#include "Vector.h"
#include "VectorUtil.h"
#include "MESCommon.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Reason used when neither the books nor the unhandled orders hold the id.
const char* const CANCEL_UNKNOWN = "The order to be canceled does not exist or has been fully traded.";

// Only these statuses get queue figures. Rejects always get null markers.
bool carriesQueuePosition(int status) {
    return status == PartiallyFilled || status == Filled || status == Cancelled || status == Accepted;
}

void appendLocked(const ObjectPtr<Table>& table, std::vector<ConstantSP>& values, const char* failure) {
    const auto* basic = dynamic_cast<const BasicTable*>(table.get());
    // The guard is given the BasicTable's lock when the table is one, and nullptr otherwise.
    LockGuard<Mutex> guard(basic != nullptr ? basic->getLock() : nullptr);
    int inserted = 0;
    std::string error;
    if (!table->append(values, inserted, error)) throw RuntimeException(failure + error);
}

}  // namespace

// Exact, case-sensitive match. Any other text gives NO_CHANNEL.
SourceTypeExtra channelOfText(std::string_view text) {
    if (text == "X_BOND") return X_BOND;
    if (text == "ESP") return ESP;
    if (text == "CFFEX_BOND") return CFFEX_BOND;
    return NO_CHANNEL;
}

// Converts market data to XBOND_PRICE_SCALE units, as a yield when yields is set and as a price
// otherwise.
long long xbondStoredPrice(double price, bool yields, PriceSource source, long long row) {
    return yields ? yieldUnits(price, XBOND_PRICE_SCALE, source, row) : priceUnits(price, XBOND_PRICE_SCALE, source, row);
}

// The same choice between yield and price, using the limit conversions for user-entered prices.
long long xbondOwnPrice(double price, bool yields, PriceSource source, long long row) {
    return yields ? limitYieldUnits(price, XBOND_PRICE_SCALE, source, row)
                  : limitPriceUnits(price, XBOND_PRICE_SCALE, source, row);
}

void XBondSnapshotExtraInfo::clear() {
    timestamp = 0;
    askPrices.clear();
    askQtys.clear();
    askSettlTypes.clear();
    askParties.clear();
    bidPrices.clear();
    bidQtys.clear();
    bidSettlTypes.clear();
    bidParties.clear();
    trades.clear();
}

// noDownLimit is 0 in price mode and LLONG_MIN otherwise, and downLimitPrice starts from it.
XBondHandler::XBondHandler(const std::string& symbol, Config* config, const OutputTableList& tables,
                           const XBondExtraConfig& xbondConfig, bool isCFFEX, ExtraType::MESExtraConfig& extraConfig)
    : HandlerCommon(symbol, config, tables, extraConfig),
      noDownLimit(config->xbondPriceMode ? 0 : LLONG_MIN),
      downLimitPrice(noDownLimit),
      immediateOrderConfirmation(xbondConfig.immediateOrderConfirmation),
      immediateCancel(xbondConfig.immediateCancel),
      tradeInLots(xbondConfig.tradeInLots),
      isCFFEX(isCFFEX) {
    if (config->compositeOutputOn) compositeValues = oneRowValues(compositeTable);
    orderDetailsValues = oneRowValues(orderDetailsTable);
}

XBondHandler::~XBondHandler() = default;

long long XBondHandler::stamp() const {
    // When time columns are off, this returns 0 without reading the clock.
    return config->timeColumnsOn ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

// Unlike the stock handler, this keeps no accepted flag. Each call writes another Accepted row
// while accepted rows are on.
void XBondHandler::outputEntrustInfo(XBondUserOrderExtraInfo& order, long long time, long long queueAhead,
                                     bool queueFlag) {
    if (!config->acceptedRowsOn) return;
    if (!queueFlag && isXBondMarketType(order.orderType)) order.price = 0;
    fillMatchResultTable(order, time, 0.0, 0, Accepted, queueAhead, "", QuorinString(), queueFlag);
}

void XBondHandler::rejectOrder(XBondUserOrderExtraInfo& order, long long time, OrderStatus status,
                               const std::string& reason) {
    clearRejected(order, order.orderType == XBOND_CANCEL, isXBondMarketType(order.orderType));
    fillMatchResultTable(order, time, 0.0, 0, status, 0, reason, QuorinString(), true);
}

// Both books and the unhandled list are searched without stopping at the first match, and every
// match writes its own row. found only decides the final not-exist rejection.
void XBondHandler::cancelUserOrder(XBondUserOrderExtraInfo& cancelOrder, long long time) {
    bool found = false;
    for (XBondBook* book : {&buyOrders, &sellOrders}) {
        auto it = book->findOrder(cancelOrder.orderId);
        if (it == book->end()) continue;
        found = true;
        // A resting order is cancelled only if it is strictly older than the cancel request. Its
        // stored extraValue is passed as queueAhead.
        if (it->first.timestamp < cancelOrder.timestamp) {
            fillMatchResultTable(it->first, time, 0.0, it->second.remainQty, Cancelled, it->second.extraValue, "",
                                 QuorinString(), true);
            book->erase(it);
        } else {
            rejectOrder(cancelOrder, time, CancelRejected, CANCEL_TOO_EARLY);
        }
    }
    auto pending = std::find_if(unhandledOrders.begin(), unhandledOrders.end(),
                                [&](const XBondUserOrderExtraInfo& o) { return o.orderId == cancelOrder.orderId; });
    if (pending != unhandledOrders.end()) {
        found = true;
        if (pending->timestamp < cancelOrder.timestamp) {
            fillMatchResultTable(*pending, time, 0.0, pending->remainQty, Cancelled, 0, "", QuorinString(), true);
            unhandledOrders.erase(pending);
        } else {
            rejectOrder(cancelOrder, time, CancelRejected, CANCEL_TOO_EARLY);
        }
    }
    if (!found) rejectOrder(cancelOrder, time, CancelRejected, CANCEL_UNKNOWN);
}

void XBondHandler::outTradeDetail() {
    // Returns before building a layout when there is nothing to write.
    if (tradeDetails.empty()) return;
    std::vector<BondTradeDetail> rows;
    rows.swap(tradeDetails);
    // isCFFEX decides whether the layout includes the party column.
    writeTradeDetailRows(orderDetailsTable, orderDetailsValues, TradeDetailLayout(*config, *extraConfig, isCFFEX), rows);
}

// Builds a composite record of kind 1 with fixed DOUBLE prices and LONG quantities. The column
// names are built once and shared by every call.
void XBondHandler::writeCompositeRow(const BondTradeDetail& row) {
    static const std::vector<std::string> BASE{"OrderSysID",    "Symbol",    "Direction",  "SendingTime",
                                               "LimitPrice",    "VolumeTotalOriginal", "TradeTime",
                                               "TradePrice",    "VolumeTraded", "OrderStatus", "OrderReceiveTime"};
    static const std::vector<std::string> WITH_TIMES = [] {
        std::vector<std::string> names = BASE;
        names.insert(names.end(), {"InsertTime", "StartMatchTime", "EndMatchTime"});
        return names;
    }();
    const bool times = config->timeColumnsOn;
    auto one = [](DATA_TYPE type) { return Util::createVector(type, 1, 1); };
    std::vector<ConstantSP> columns{one(DT_LONG),   one(DT_STRING), one(DT_INT),  one(DT_TIMESTAMP),
                                    one(DT_DOUBLE), one(DT_LONG),   one(DT_TIMESTAMP), one(DT_DOUBLE),
                                    one(DT_LONG),   one(DT_INT),    one(DT_NANOTIMESTAMP)};
    columns[0]->setLong(0, row.orderId);
    columns[1]->setString(0, row.symbol);
    columns[2]->setInt(0, row.direction);
    columns[3]->setLong(0, row.orderTime);
    columns[4]->setDouble(0, row.orderPrice);
    columns[5]->setLong(0, row.orderQty);
    columns[6]->setLong(0, row.tradeTime);
    columns[7]->setDouble(0, row.tradePrice);
    columns[8]->setLong(0, row.tradeQty);
    columns[9]->setInt(0, row.status);
    columns[10]->setLong(0, row.receiveTime);
    if (times) {
        columns.push_back(one(DT_TIMESTAMP));
        columns.back()->setLong(0, row.insertTime);
        columns.push_back(one(DT_NANOTIMESTAMP));
        columns.back()->setLong(0, row.startMatchTime);
        columns.push_back(one(DT_NANOTIMESTAMP));
        columns.back()->setLong(0, row.endMatchTime);
    }
    fillCompositeTable(1, Util::createTable(times ? WITH_TIMES : BASE, columns));
}

void XBondHandler::fillCompositeTable(int kind, const TableSP& table) {
    if (compositeTable.isNull() || compositeValues.size() < 2) return;
    compositeValues[0]->setInt(0, kind);
    // The marshalled table is stored into column 1 directly with set, unlike the stock writer,
    // which stores its string form.
    compositeValues[1]->set(0, Util::marshall(table));
    appendLocked(compositeTable, compositeValues, "append composite Table Fail for ");
}

void XBondSnapshotHandler::fillMatchResultTable(const XBondUserOrderExtraInfo& order, long long time, double price,
                                                long long qty, int status, long long queueAhead,
                                                const std::string& reason, const QuorinString& party, bool queueFlag) {
    if (status == Rejected || status == CancelRejected)
        mesLog<DEBUG>(status == Rejected ? "reject user order: " : "reject cancel user order: ", reason);
    BondTradeDetail d;
    d.orderId = order.orderId;
    d.symbol = QuorinString(symbol);
    d.direction = order.isBuy ? 1 : 2;
    d.orderTime = order.timestamp;
    // orderPrice is the entered price divided by XBOND_PRICE_SCALE, and CancelRejected rows report
    // 0.
    d.orderPrice = status == CancelRejected ? 0.0 : order.enteredPrice / static_cast<double>(XBOND_PRICE_SCALE);
    d.orderQty = order.qty;
    // The trade time is never earlier than the order's effective time.
    d.tradeTime = std::max(time, order.effectiveTime);
    d.tradePrice = price;
    d.tradeQty = qty;
    d.status = status;
    d.receiveTime = order.receiveTime;
    d.yield = DOUBLE_NULL;
    if (isCFFEX) d.party = party;
    d.userOrderId = order.userOrderId;
    d.reason = QuorinString(reason);
    // Queue figures are read from the current queueSnapshot. The prior at-price volume is
    // queueAhead clamped at zero, so -50 becomes 0.
    if (config->queuePositionOn != 0 && queueFlag && carriesQueuePosition(status)) {
        OrderLastPosition pos;
        getOrderPosition(pos, order.isBuy, order.price, order.settlType);
        pos.priorOpenVolumeAtOrderPrice = std::max(queueAhead, 0LL);
        setQueuePosition(d, &pos);
    } else {
        setQueuePosition(d, nullptr);
    }
    d.insertTime = order.arrivalQuoteTime;
    setMatchFields(d, arrivalPhase, startMatchTime, endMatchTime, *extraConfig);
    tradeDetails.push_back(d);
    if (config->compositeOutputOn) writeCompositeRow(tradeDetails.back());
    // Resetting startMatchTime after each row makes the next fill's match start the moment this
    // row was recorded, or 0 when time columns are off.
    startMatchTime = stamp();
}

void XBondSnapshotHandler::getOrderPosition(OrderLastPosition& position, bool isBuy, long long price,
                                            int settlType) const {
    // Resets the figures, then sums only nonzero-price levels whose settlement type equals the
    // order's. The quantity and type arrays must be at least as long as the price array.
    position = OrderLastPosition();
    const auto& prices = isBuy ? queueSnapshot.bidPrices : queueSnapshot.askPrices;
    const auto& qtys = isBuy ? queueSnapshot.bidQtys : queueSnapshot.askQtys;
    const auto& types = isBuy ? queueSnapshot.bidSettlTypes : queueSnapshot.askSettlTypes;
    for (size_t i = 0; i < prices.size(); ++i) {
        if (prices[i] != 0 && types[i] == settlType) addLevelToPosition(position, isBuy, price, prices[i], qtys[i]);
    }
}

ConstantSP XBondSnapshotHandler::getOpenOrders() {
    const int n = static_cast<int>(buyOrders.size() + sellOrders.size() + unhandledOrders.size());
    // With no orders, this returns an empty table built from the same names and types.
    if (n == 0) return Util::createTable(openOrderNames, openOrderTypes, 0, 1);
    const bool positioned = config->queuePositionOn != 0;
    OpenOrderTable table(openOrderNames, openOrderTypes, n);
    const QuorinString name(symbol);
    auto put = [&](const XBondUserOrderExtraInfo& o, long long open, long long queueAhead, bool resting) {
        OrderLastPosition pos;
        if (positioned && resting) {
            getOrderPosition(pos, o.isBuy, o.price, o.settlType);
            pos.priorOpenVolumeAtOrderPrice = std::max(queueAhead, 0LL);
        }
        // Resting buys come first, then resting sells, then unhandled orders with no queue
        // figures. Resting rows take lastQuoteTime as their update time. Unhandled rows take it
        // only when it is nonzero, and are otherwise null.
        table.add(o.orderId, o.timestamp, name, o.enteredPrice / static_cast<double>(XBOND_PRICE_SCALE), o.qty, open,
                  o.isBuy, resting, resting ? &pos : nullptr,
                  resting || lastQuoteTime != 0 ? lastQuoteTime : LLONG_MIN);
    };
    for (const auto& e : buyOrders) put(e.first, e.second.remainQty, e.second.extraValue, true);
    for (const auto& e : sellOrders) put(e.first, e.second.remainQty, e.second.extraValue, true);
    for (const auto& o : unhandledOrders) put(o, o.remainQty, 0, false);
    return table.finish();
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
