// Tick handlers over an order-details table with the reason column, and builders of
// market records and user orders, for the handler tests.
#pragma once

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <string>
#include <vector>

#include "ContainerUtil.h"
#include "Exceptions.h"
#include "SimulatorFramework.h"
#include "VectorUtil.h"
#include "Stock/XSHEStockTickHandler.h"
#include "Stock/XSHGStockTickHandler.h"
#include "Table.h"

namespace tick_handler_test {

using namespace qrn;
using namespace qrn::MatchingEnginePlugin;
using ExtraType::UserOrderInfo;

// DAY is 20000 whole days in milliseconds, and at() adds a clock time to it. For example, at(9,
// 59) = DAY + (9*60+59)*60*1000 = DAY + 35,940,000.
constexpr long long DAY = 20000LL * 86400000LL;
constexpr long long at(int h, int m, int s = 0, int ms = 0) {
    return DAY + ((h * 60LL + m) * 60 + s) * 1000 + ms;
}

// Builds an order record (sourceType 0). The number goes into buyNo or sellNo by side and also
// serves as the sequence number. The price is passed raw, with no conversion.
inline HqTickOrderInfo orderRecord(long long time, long long no, bool isBuy, long long price, long long qty, int type = 2) {
    HqTickOrderInfo r;
    r.time = time;
    r.sourceType = 0;
    r.orderType = type;
    r.price = price;
    r.qty = qty;
    (isBuy ? r.buyNo : r.sellNo) = no;
    r.isBuy = isBuy;
    r.seqNum = no;
    return r;
}

inline HqTickOrderInfo tradeRecord(long long time, long long buyNo, long long sellNo, long long price, long long qty) {
    HqTickOrderInfo r;
    r.time = time;
    r.sourceType = 1;
    r.orderType = 0;
    r.price = price;
    r.qty = qty;
    r.buyNo = buyNo;
    r.sellNo = sellNo;
    // A trade takes the larger of its two order numbers as its sequence number.
    r.seqNum = buyNo > sellNo ? buyNo : sellNo;
    return r;
}

// A user order as the engine reads it from a row.
inline UserOrderInfo userOrder(long long id, long long time, bool isBuy, double price, long long qty, int type = LIMIT_ORDER) {
    // The double price goes through priceToThousandths into both price and orderPrice. The full
    // quantity starts as the remaining quantity.
    UserOrderInfo o;
    o.orderId = id;
    o.time = time;
    o.isBuy = isBuy;
    o.orderType = type;
    o.qty = o.remainQty = qty;
    o.price = o.orderPrice = ExtraType::priceToThousandths(price);
    return o;
}

// Handler over an order-details table with the reason column; rows read back as
// "id:status qty@price reason".
template <class Handler>
class HandlerFixture {
public:
    // Builds the 12-column details table, adding five queue-position columns when queuePositionOn
    // is set. The reason column is always on and depth is 5. Only the XSHE handler takes
    // prevClose; for XSHG it is ignored.
    explicit HandlerFixture(const std::string& symbol, int latency = NO_LATENCY_MODEL, long long prevClose = 0,
                            int queuePositionOn = 0) {
        config.latency = latency;
        config.reasonColumnOn = true;
        config.depth = 5;
        config.queuePositionOn = queuePositionOn;
        std::vector<std::string> names{"orderId", "symbol", "direction", "sendTime", "orderPrice", "orderQty",
                                       "tradeTime", "tradePrice", "tradeQty", "orderStatus", "sysReceiveTime", "reason"};
        std::vector<DATA_TYPE> types{DT_LONG, DT_STRING, DT_INT, DT_TIMESTAMP, DT_DOUBLE, DT_LONG,
                                     DT_TIMESTAMP, DT_DOUBLE, DT_LONG, DT_INT, DT_NANOTIMESTAMP, DT_STRING};
        if (queuePositionOn) {
            names.insert(names.end(), {"better", "worse", "atPrice", "prior", "depth"});
            types.insert(types.end(), {DT_LONG, DT_LONG, DT_LONG, DT_LONG, DT_INT});
        }
        details = Util::createTable(names, types, 0, 16);
        tables.orderDetailsTable = details;
        // if constexpr picks the constructor at compile time, because the two handler types take
        // different arguments.
        if constexpr (std::is_same_v<Handler, XSHEStockTickHandler>)
            handler = std::make_unique<Handler>(symbol, "XSHE", &config, tables, prevClose, extra);
        else
            handler = std::make_unique<Handler>(symbol, "XSHG", &config, tables, extra);
    }
    void quote(HqTickOrderInfo r) { handler->insertQuote(r); }
    void order(UserOrderInfo o) { handler->insertUserOrder(o); }
    // Rows written since the last call.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        // Reads columns by index: 0 orderId, 9 orderStatus, 8 tradeQty, 7 tradePrice and 11
        // reason. Each row becomes a line like "7:1 300@10", with the reason appended only when it
        // is non-empty.
        for (int i = seen; i < details->rows(); ++i) {
            char price[32];
            // %g drops trailing zeros, so 10.05 prints as "10.05" and 10 as "10". It keeps only
            // six significant digits.
            snprintf(price, sizeof(price), "%g", details->getColumn(7)->getDouble(i));
            std::string row = std::to_string(details->getColumn(0)->getLong(i)) + ":" +
                              std::to_string(details->getColumn(9)->getInt(i)) + " " +
                              std::to_string(details->getColumn(8)->getLong(i)) + "@" + price;
            std::string reason = details->getColumn(11)->getString(i);
            if (!reason.empty()) row += " " + reason;
            out.push_back(row);
        }
        // Moving seen to the current row count makes the next call return only rows written after
        // this one.
        seen = details->rows();
        return out;
    }

    // The handler keeps a pointer to config. Members are destroyed in reverse order, so handler
    // goes first and config stays valid for its whole life.
    Config config;
    ExtraType::MESExtraConfig extra;
    OutputTableList tables;
    ObjectPtr<Table> details;
    std::unique_ptr<Handler> handler;
    int seen = 0;
};

typedef std::vector<std::string> Rows;

template <class Fixture>
void askLadder(Fixture& f) {
    // Three sell orders at 9:59, numbered 1 to 3: 350 at 10000, 800 at 10050 and 500 at 10100.
    // These are raw record prices.
    f.quote(orderRecord(at(9, 59), 1, false, 10000, 350));
    f.quote(orderRecord(at(9, 59), 2, false, 10050, 800));
    f.quote(orderRecord(at(9, 59), 3, false, 10100, 500));
}

}  // namespace tick_handler_test
