/*
 * Holds the order-book logic shared by the depth handlers, instantiated for long long and int128
 * quantities. It keeps two sided books plus a list of pending orders. Cancels, resets and
 * open-order queries act on that state, and every outcome goes out as a row through
 * fillMatchResultTable. Subclasses supply price and quantity cell writers, cancel windows and
 * position lookup.
 */
#include "DepthHandler.h"

#include "SimulatorFramework.h"
#include "StockHandler.h"
#include "SystemUtil.h"
#include "Util.h"

namespace qrn {
namespace MatchingEnginePlugin {

template <class Num>
DepthHandler<Num>::DepthHandler(const std::string& symbol, Config* config, const OutputTableList& tables,
                                ExtraType::MESExtraConfig& extraConfig)
    : HandlerCommon(symbol, config, tables, extraConfig, sizeof(Num) == 16) {
    // Cached once; orderDetailsTable is not re-read per row.
    detailColumns = oneRowValues(orderDetailsTable);
}

template <class Num>
DepthHandler<Num>::~DepthHandler() = default;

template <class Num>
long long DepthHandler<Num>::effectiveTimeOf(long long orderTime) const {
    // Example: latency 5 on order time 1000 gives 1005. The latency goes through unsigned int, so
    // it is added as a non-negative amount.
    if (config->latency == NO_LATENCY_MODEL) return orderTime;
    return orderTime + static_cast<long long>(static_cast<unsigned>(config->latency));
}

template <class Num>
long long DepthHandler<Num>::stamp() const {
    // Gives 0 when time columns are off, so no clock read is made.
    return config->timeColumnsOn ? Util::getNanoEpochTime() + localTimeOffset : 0;
}

template <class Num>
void DepthHandler<Num>::rejectOrder(Order& order, long long time, OrderStatus status, std::string_view reason) {
    if (order.orderType == CANCEL_ORDER) {
        order.qty = 0;
        order.price = 0;
        order.isBuy = true;
        order.direction = 1;
    } else {
        order.remainQty = 0;
        if (order.orderType == 0) order.price = 0;
    }
    fillMatchResultTable(order, time, 0, 0, status, 0, reason, true);
}

template <class Num>
void DepthHandler<Num>::outputEntrustInfo(Order& order, long long time, Num extra, bool inBook) {
    // Nothing is written unless accepted rows are enabled. A type-0 order outside the book is
    // reported with price 0.
    if (!config->acceptedRowsOn) return;
    if (!inBook && order.orderType == 0) order.price = 0;
    fillMatchResultTable(order, time, 0, 0, Accepted, extra, {}, inBook);
}

template <class Num>
void DepthHandler<Num>::cancelUserOrder(Order& request, long long time) {
    if (const char* reason = cancelWindowReason(request)) {
        rejectOrder(request, time, CancelRejected, reason);
        return;
    }
    for (Book* side : {&buyOrders, &sellOrders}) {
        auto it = side->findOrder(request.orderId);
        if (it == side->end()) continue;
        if (request.orderTime > it->first.orderTime) {
            fillMatchResultTable(it->first, time, 0, it->second.remainQty, Cancelled, it->second.extraValue, {}, true);
            side->erase(it);
        } else {
            rejectOrder(request, time, CancelRejected,
                        "The cancelation of an order must be made later than the order time.");
        }
        return;
    }
    rejectOrder(request, time, CancelRejected, "The order to be canceled does not exist or has been fully traded.");
}

template <class Num>
void DepthHandler<Num>::resetOrders(bool cancelOpen) {
    if (cancelOpen) {
        // All cancellations are stamped with the last quote time, not the current clock.
        const long long t = lastQuoteTime;
        for (Order& o : pendingOrders) {
            // Pending orders first emit an Accepted row, then a Cancelled row; book orders emit
            // only the Cancelled row.
            outputEntrustInfo(o, t, nullOf<Num>(), false);
            fillMatchResultTable(o, t, 0, o.remainQty, Cancelled, nullOf<Num>(), {}, true);
        }
        for (Book* side : {&buyOrders, &sellOrders})
            for (auto& entry : *side)
                fillMatchResultTable(entry.first, t, 0, entry.second.remainQty, Cancelled, nullOf<Num>(), {}, true);
    }
    // Trade details are flushed before the books are cleared, so rows queued above are written.
    outTradeDetail();
    pendingOrders.clear();
    pendingCancels.clear();
    buyOrders.clear();
    sellOrders.clear();
    startMatchTime = endMatchTime = lastQuoteTime = 0;
    upLimitPrice = NO_UP_LIMIT;
    downLimitPrice = 0;
    resetFamily();
}

template <class Num>
ConstantSP DepthHandler<Num>::getOpenOrders() {
    const int rows = static_cast<int>(buyOrders.size() + sellOrders.size() + pendingOrders.size());
    // Queue-position columns 8 to 13 are filled only when the schema has at least 14 columns.
    const bool positioned = openOrderTypes.size() >= 14;
    std::vector<ConstantSP> c;
    c.reserve(openOrderTypes.size());
    for (DATA_TYPE type : openOrderTypes)
        c.push_back(Util::createVector(type, rows, std::max(rows, 1), true, type == DT_DECIMAL128 ? decimalScale() : 0));
    int row = 0;
    const QuorinString name(symbol);
    auto add = [&](const Order& o, Num open, bool resting) {
        c[0]->setLong(row, o.orderId);
        c[1]->setLong(row, o.orderTime);
        c[2]->setString(row, name);
        setPriceCell(c[3], row, o.orderPrice);
        setQtyCell(c[4], row, o.qty);
        setQtyCell(c[5], row, open);
        c[6]->setInt(row, directionOf(o));
        c[7]->setBool(row, resting ? 1 : 0);
        if (positioned) {
            Position p;
            if (resting && positionOf(o.isBuy, o.price, p)) {
                setQtyCell(c[8], row, p.better);
                setQtyCell(c[9], row, p.worse);
                setQtyCell(c[10], row, p.atPrice);
                // Column 11 is always null.
                c[11]->setNull(row);
                c[12]->setInt(row, p.betterLevels);
            } else {
                for (int i = 8; i <= 12; ++i) c[i]->setNull(row);
            }
            if (lastQuoteTime != 0)
                c[13]->setLong(row, lastQuoteTime);
            else
                c[13]->setNull(row);
        }
        ++row;
    };
    // Rows come out as the buy book, then the sell book, then pending orders; only book orders are
    // marked resting.
    for (const Book* side : {&buyOrders, &sellOrders})
        for (const auto& entry : *side) add(entry.first, entry.second.remainQty, true);
    for (const Order& o : pendingOrders) add(o, o.remainQty, false);
    return Util::createTable(openOrderNames, c);
}

// Instantiated for both quantity widths so subclasses in other files can link against them.
template class DepthHandler<long long>;
template class DepthHandler<int128>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
