// The result-row fields the futures and crypto families fill alike; each family then writes the
// two prices in its own units. Included by the family handlers' files.
#pragma once

#include <climits>
#include <string_view>

#include "DepthHandler.h"
#include "MESLog.h"
#include "StockHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Fills one result row of order o for handler h, with qty as the row's trade quantity and reason
// as its text. The four queue-position fields take h's position only when queue positions are on,
// the order is in the book (inBook), the status is not a rejection and positionOf succeeds.
// Otherwise they hold the family's null, and depthWithBetterPrice holds INT_MIN. The prior-volume
// field is always null.
template <class Num, class Row>
void fillDepthRow(DepthHandler<Num>& h, Row& d, const DepthOrderInfo<Num>& o, long long time, Num qty,
                  OrderStatus status, std::string_view reason, bool inBook, const QuorinString& symbol) {
    if (status == Rejected || status == CancelRejected)
        mesLog<DEBUG>(status == Rejected ? "reject user order: " : "reject cancel user order: ", reason);
    d.orderId = o.orderId;
    d.symbol = symbol;
    d.direction = h.directionOf(o);
    d.orderTime = o.orderTime;
    d.orderQty = o.qty;
    d.tradeTime = h.tradeTimeOf(o, time);
    d.tradeQty = qty;
    d.status = status;
    d.receiveTime = o.receiveTime;
    d.userOrderId = o.userOrderId;
    d.reason = QuorinString(reason);
    typename DepthHandler<Num>::Position p;
    const bool positioned = h.config->queuePositionOn != 0 && inBook && status != Rejected &&
                            status != CancelRejected && h.positionOf(o.isBuy, o.price, p);
    d.openVolumeWithBetterPrice = positioned ? p.better : nullOf<Num>();
    d.openVolumeWithWorsePrice = positioned ? p.worse : nullOf<Num>();
    d.openVolumeAtOrderPrice = positioned ? p.atPrice : nullOf<Num>();
    d.priorOpenVolumeAtOrderPrice = nullOf<Num>();
    d.depthWithBetterPrice = positioned ? p.betterLevels : INT_MIN;
    d.matchType = h.fillTypeOf(o, status);
    d.insertTime = o.lastQuoteTime;
    // Match start and end stamps are kept only on fill rows; every other status writes LLONG_MIN.
    const bool fill = status == Filled || status == PartiallyFilled;
    d.startMatchTime = fill ? h.startMatchTime : LLONG_MIN;
    d.endMatchTime = fill ? h.endMatchTime : LLONG_MIN;
    // With sequence numbers on, each row takes the next value of the shared counter, so numbers
    // follow the order in which rows are filled.
    d.seqNum = h.extraConfig->outputSeqNum ? h.extraConfig->nextSeqNum++ : 0;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
