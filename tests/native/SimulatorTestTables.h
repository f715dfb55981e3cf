// Builders of the simulator's argument lists and tables for the native tests.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "Table.h"
#include "Void.h"

namespace qrn::testing::sim {

// Every value is stored as a double, so flags and counts such as latency or outputSeqNum are
// passed as numbers like 1 or -1. The keys are strings.
inline ObjectPtr<Dictionary> configDict(std::initializer_list<std::pair<const char*, double>> entries) {
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    for (auto& e : entries) d->set(stringScalar(e.first), doubleScalar(e.second));
    return d;
}

// Maps each column name to itself, so the engine reads each column from the table column of the
// same name.
inline ObjectPtr<Dictionary> identityMap(const std::vector<std::string>& names) {
    ObjectPtr<Dictionary> d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (auto& n : names) d->set(stringScalar(n), stringScalar(n));
    return d;
}

// This order is the column order of tickTable, and tickTypes gives the type of each name at the
// same index.
inline const std::vector<std::string>& tickNames() {
    static const std::vector<std::string> names{"symbol", "symbolSource", "timestamp", "sourceType",
                                                "orderType", "price", "qty", "buyNo", "sellNo",
                                                "direction", "seqNum"};
    return names;
}
// Eleven types, one for each entry of tickNames.
inline const std::vector<DATA_TYPE>& tickTypes() {
    static const std::vector<DATA_TYPE> types{DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                              DT_LONG,   DT_LONG,   DT_LONG,      DT_INT, DT_LONG};
    return types;
}
// This is the column order of userOrderTable, and userOrderTypes lists their types at the same
// indexes.
inline const std::vector<std::string>& userOrderNames() {
    static const std::vector<std::string> names{"symbol", "timestamp", "orderType", "price", "orderQty",
                                                "direction", "orderId"};
    return names;
}
inline const std::vector<DATA_TYPE>& userOrderTypes() {
    static const std::vector<DATA_TYPE> types{DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};
    return types;
}
// These are the 11 base columns of the order-details output. The fixture reads tradePrice,
// tradeQty and orderStatus at indexes 7, 8 and 9, and the layout tests expect optional groups only
// after these 11.
inline const std::vector<std::string>& orderDetailsNames() {
    static const std::vector<std::string> names{"orderId",   "symbol",    "direction",  "sendTime",
                                                "orderPrice", "orderQty", "tradeTime",  "tradePrice",
                                                "tradeQty",  "orderStatus", "sysReceiveTime"};
    return names;
}
inline const std::vector<DATA_TYPE>& orderDetailsTypes() {
    static const std::vector<DATA_TYPE> types{DT_LONG,   DT_STRING, DT_INT,       DT_TIMESTAMP,
                                              DT_DOUBLE, DT_LONG,   DT_TIMESTAMP, DT_DOUBLE,
                                              DT_LONG,   DT_INT,    DT_NANOTIMESTAMP};
    return types;
}

// A table of zero rows with room reserved for 16. It serves both as a schema argument and as an
// output that the engine appends to.
inline TableSP emptyTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    return Util::createTable(names, types, 0, 16);
}

// One market record of the tick stream.
struct Tick {
    std::string symbol;
    // Milliseconds since the epoch, as made by at().
    long long time;
    int sourceType;  // 0 order, 1 trade
    int orderType;
    double price;
    long long qty;
    long long buyNo;
    long long sellNo;
    int direction;  // 1 buy, 2 sell
    long long seqNum;
};

// Builds one column per field in tickNames order. Int fields are first widened into long long
// lists and then turned into typed vectors below.
inline TableSP tickTable(const std::vector<Tick>& ticks) {
    std::vector<std::string> symbols, sources;
    std::vector<long long> times, sourceTypes, orderTypes, qtys, buyNos, sellNos, directions, seqNums;
    std::vector<double> prices;
    for (auto& t : ticks) {
        symbols.push_back(t.symbol);
        // Every row gets the source XSHE, whatever exchange the engine is made for.
        sources.push_back("XSHE");
        times.push_back(t.time);
        sourceTypes.push_back(t.sourceType);
        orderTypes.push_back(t.orderType);
        prices.push_back(t.price);
        qtys.push_back(t.qty);
        buyNos.push_back(t.buyNo);
        sellNos.push_back(t.sellNo);
        directions.push_back(t.direction);
        seqNums.push_back(t.seqNum);
    }
    // These vector types must agree with tickTypes index by index, because the table takes its
    // names from tickNames.
    std::vector<ConstantSP> cols{stringVector(symbols),          stringVector(sources),
                                 intVector(times, DT_TIMESTAMP), intVector(sourceTypes),
                                 intVector(orderTypes),          doubleVector(prices),
                                 intVector(qtys, DT_LONG),       intVector(buyNos, DT_LONG),
                                 intVector(sellNos, DT_LONG),    intVector(directions),
                                 intVector(seqNums, DT_LONG)};
    return Util::createTable(tickNames(), cols);
}

// One user order (orderType 5 limit, 6 cancel with the order number in orderId).
struct UserOrder {
    std::string symbol;
    long long time;
    int orderType;
    double price;
    long long qty;
    int direction;
    // New orders carry 0 in most tests. With withUserOrderId on, this value is written back as the
    // row's userOrderId.
    long long orderId;
};

// Same pattern as tickTable, with the columns in userOrderNames order.
inline TableSP userOrderTable(const std::vector<UserOrder>& orders) {
    std::vector<std::string> symbols;
    std::vector<long long> times, types, qtys, directions, ids;
    std::vector<double> prices;
    for (auto& o : orders) {
        symbols.push_back(o.symbol);
        times.push_back(o.time);
        types.push_back(o.orderType);
        prices.push_back(o.price);
        qtys.push_back(o.qty);
        directions.push_back(o.direction);
        ids.push_back(o.orderId);
    }
    std::vector<ConstantSP> cols{stringVector(symbols),    intVector(times, DT_TIMESTAMP), intVector(types),
                                 doubleVector(prices),     intVector(qtys, DT_LONG),       intVector(directions),
                                 intVector(ids, DT_LONG)};
    return Util::createTable(userOrderNames(), cols);
}

// The arguments of createMatchEngine for a tick engine with identity column maps.
inline std::vector<ConstantSP> tickEngineArgs(const std::string& name, const std::string& exchange,
                                              const ObjectPtr<Dictionary>& config,
                                              const TableSP& orderDetails = TableSP()) {
    // The eight arguments, in order: name, exchange, config, the market-data schema and its column
    // map, the user-order schema and its map, then the order-details output. A null orderDetails
    // gets a new empty table.
    return {stringScalar(name),
            stringScalar(exchange),
            config,
            emptyTable(tickNames(), tickTypes()),
            identityMap(tickNames()),
            emptyTable(userOrderNames(), userOrderTypes()),
            identityMap(userOrderNames()),
            orderDetails.isNull() ? emptyTable(orderDetailsNames(), orderDetailsTypes()) : orderDetails};
}

// A Void object. The snapshot test puts it in the argument position just before the snapshot
// output table.
inline ConstantSP nothing() { return new Void(); }

// Milliseconds since the epoch of 2024-01-02 at h:m:s.ms (UTC).
inline long long at(int h, int m, int s = 0, int ms = 0) {
    // There are 86400000 milliseconds in a day. For example, at(9, 59) adds (9 * 60 + 59) * 60 *
    // 1000 = 35940000 to the start of the day.
    return 19724LL * 86400000LL + ((h * 60LL + m) * 60LL + s) * 1000LL + ms;
}

}  // namespace qrn::testing::sim
