// The user-order intake of the futures and crypto engines: one order record per row of a checked
// order table. New orders take the engine's next number, cancel requests name their target; rows
// before a failing one stay applied. Included by the engines' files only.
#pragma once

#include <algorithm>
#include <string_view>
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
    VectorSP ids = Util::createVector(DT_LONG, 0, std::max(rows, 1));
    // Buffers as large as the message needs: a strategy sends one order at a time, and zeroing a
    // whole block for it was most of the intake's cost.
    const int BLOCK = std::max(1, std::min<int>(MatchEngine::READ_BUFFER_SIZE, rows));
    std::vector<QuorinString*> names(BLOCK);
    std::vector<long long> longs(5 * BLOCK);
    std::vector<int> ints(3 * BLOCK);
    std::vector<Raw> rawPrices(BLOCK);
    std::vector<Num> qtyBuffer(BLOCK);
    long long batchIds[MatchEngine::READ_BUFFER_SIZE];
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, names.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longs.data());
        // 32-bit fields of a LONG column are checked to fit, never cut to their low bits.
        engine_rows::IntFieldBlock types, directions, forces;
        types.read(typeColumn, start, count, ints.data(), longs.data() + 2 * BLOCK);
        directions.read(directionColumn, start, count, ints.data() + BLOCK, longs.data() + 3 * BLOCK);
        const long long* orderIds = idColumn->getLongConst(start, count, longs.data() + BLOCK);
        if (!forceColumn.isNull())
            forces.read(forceColumn, start, count, ints.data() + 2 * BLOCK, longs.data() + 4 * BLOCK);
        Raw* prices = rawPrices.data();
        Num* qtys = qtyBuffer.data();
        readNumbers(priceColumn, qtyColumn, start, count, prices, qtys);
        for (int i = 0; i < count; ++i) {
            DepthOrderInfo<Num> order;
            order.orderType = types.at(i, ix.orderType);
            order.orderTime = times[i];
            order.direction = directions.at(i, ix.direction);
            order.isBuy = order.direction == 1 || order.direction == 4;
            order.receiveTime = Util::getNanoEpochTime() + localTimeOffset;
            if (order.orderType == CANCEL_ORDER) {
                order.orderId = orderIds[i];
            } else {
                order.orderId = nextOrderId++;
                if (keepUserIds) order.userOrderId = orderIds[i];
            }
            order.price = order.orderPrice = priceOf(prices[i], order.orderType, start + i);
            order.qty = order.remainQty = qtys[i];
            const int force = forceColumn.isNull() ? INT_MIN : forces.at(i, ix.timeInForce);
            order.timeInForce = force == INT_MIN ? 0 : force;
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
