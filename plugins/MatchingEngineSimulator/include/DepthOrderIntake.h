// The user-order intake of the futures and crypto engines: one order record per row of a checked
// order table. New orders take the engine's next number, cancel requests name their target; rows
// before a failing one stay applied. orderType, direction and timeInForce are read from INT
// columns, orderId and an integral orderQty from INT or LONG columns; the first row that reads a
// column of another type refuses it. Included by the engines' files only.
#pragma once

#include <algorithm>
#include <string_view>
#include <type_traits>
#include <vector>

#include "DepthOrders.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Where the intake finds its columns; timeInForce may be absent (-1: 0 for every order).
struct DepthOrderColumns {
    int symbol, timestamp, orderType, price, orderQty, direction, orderId, timeInForce;
};

template <class Index>
DepthOrderColumns depthOrderColumns(const Index& ix) {
    return {ix.symbol, ix.timestamp, ix.orderType, ix.price, ix.orderQty, ix.direction, ix.orderId, ix.timeInForce};
}

// readNumbers(priceColumn, qtyColumn, start, count, prices, qtys) reads a block's prices as they
// are (Raw) and its quantities in the family's units; priceOf(raw, orderType, row) converts one
// row's price (0 for a null price, refused for a limit order); sink(symbol, order) hands an order
// on. A price is checked only when its row is reached, so a refused row leaves the rows before it
// handed on. Returns the rows' order numbers as a LONG vector when asked, else the void value.
template <class Num, class Raw, class ReadNumbers, class PriceOf, class Sink>
ConstantSP readDepthUserOrders(const TableSP& table, const DepthOrderColumns& ix, bool keepUserIds,
                               long long localTimeOffset, const char* symbolMessage, long long& nextOrderId,
                               bool returnIds, ReadNumbers readNumbers, PriceOf priceOf, Sink sink) {
    ConstantSP symbolColumn = table->getColumn(ix.symbol), timeColumn = table->getColumn(ix.timestamp),
               typeColumn = table->getColumn(ix.orderType), priceColumn = table->getColumn(ix.price),
               qtyColumn = table->getColumn(ix.orderQty), directionColumn = table->getColumn(ix.direction),
               idColumn = table->getColumn(ix.orderId);
    ConstantSP forceColumn = ix.timeInForce >= 0 ? table->getColumn(ix.timeInForce) : ConstantSP();
    engine_rows::checkSymbolCodes(symbolColumn, symbolMessage);
    const int rows = directionColumn->size();
    // A futures quantity is a LONG read; a crypto one is a decimal, checked with the table.
    constexpr bool integralQty = std::is_same_v<Num, long long>;
    const bool typeRead = engine_rows::readsAsInt(typeColumn);
    const bool directionRead = engine_rows::readsAsInt(directionColumn);
    const bool forceRead = forceColumn.isNull() || engine_rows::readsAsInt(forceColumn);
    const bool idRead = engine_rows::readsAsLong(idColumn);
    const bool qtyRead = !integralQty || engine_rows::readsAsLong(qtyColumn);
    VectorSP ids = Util::createVector(DT_LONG, 0, std::max(rows, 1));
    // Buffers as large as the message needs: a strategy sends one order at a time, and zeroing a
    // whole block for it was most of the intake's cost.
    const int BLOCK = std::max(1, std::min<int>(MatchEngine::READ_BUFFER_SIZE, rows));
    std::vector<QuorinString*> names(BLOCK);
    std::vector<long long> longs(2 * BLOCK);
    std::vector<int> ints(3 * BLOCK);
    std::vector<Raw> rawPrices(BLOCK);
    std::vector<Num> qtyBuffer(BLOCK);
    long long batchIds[MatchEngine::READ_BUFFER_SIZE];
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, names.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longs.data());
        // A column the rows cannot read is not read in bulk either: its first row refuses it.
        const int* types = typeRead ? typeColumn->getIntConst(start, count, ints.data()) : nullptr;
        const int* directions =
            directionRead ? directionColumn->getIntConst(start, count, ints.data() + BLOCK) : nullptr;
        const int* forces = !forceColumn.isNull() && forceRead
                                ? forceColumn->getIntConst(start, count, ints.data() + 2 * BLOCK)
                                : nullptr;
        const long long* orderIds = idRead ? idColumn->getLongConst(start, count, longs.data() + BLOCK) : nullptr;
        Raw* prices = rawPrices.data();
        Num* qtys = qtyBuffer.data();
        // Any integral quantity column reads in bulk; a row refuses one of another width.
        readNumbers(priceColumn, qtyColumn, start, count, prices, qtys);
        for (int i = 0; i < count; ++i) {
            // In the order a row's columns are read.
            DepthOrderInfo<Num> order;
            if (!typeRead) engine_rows::wrongOrderColumn(ix.orderType, "int");
            order.orderType = types[i];
            order.orderTime = times[i];
            if (!directionRead) engine_rows::wrongOrderColumn(ix.direction, "int");
            order.direction = directions[i];
            order.isBuy = order.direction == 1 || order.direction == 4;
            order.receiveTime = Util::getNanoEpochTime() + localTimeOffset;
            const bool isCancel = order.orderType == CANCEL_ORDER;
            if (!idRead && (isCancel || keepUserIds)) engine_rows::wrongOrderColumn(ix.orderId, "long or int");
            if (isCancel) {
                order.orderId = orderIds[i];
            } else {
                order.orderId = nextOrderId++;
                if (keepUserIds) order.userOrderId = orderIds[i];
            }
            order.price = order.orderPrice = priceOf(prices[i], order.orderType, start + i);
            if (!qtyRead) engine_rows::wrongOrderColumn(ix.orderQty, "long or int");
            order.qty = order.remainQty = qtys[i];
            if (!forceRead) engine_rows::wrongOrderColumn(ix.timeInForce, "int");
            order.timeInForce = forces == nullptr || forces[i] == INT_NULL ? 0 : forces[i];
            batchIds[i] = order.orderId;
            sink(std::string_view(symbols[i]->data(), symbols[i]->size()), order);
        }
        if (returnIds) ids->appendLong(batchIds, count);
    }
    if (!returnIds) return MatchEngine::void_;
    return ids;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
