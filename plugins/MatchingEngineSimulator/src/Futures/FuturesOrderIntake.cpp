#include "Futures/FuturesOrderIntake.h"

#include <algorithm>
#include <vector>

#include "Futures/FuturesHandler.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

ConstantSP readFuturesUserOrders(const TableSP& table, const FuturesOrderIntake& in, long long& nextOrderId,
                                 bool returnIds, const FuturesOrderSink& sink) {
    const FuturesUserOrderTableIndex& ix = in.index;
    ConstantSP symbolColumn = table->getColumn(ix.symbol), timeColumn = table->getColumn(ix.timestamp),
               typeColumn = table->getColumn(ix.orderType), priceColumn = table->getColumn(ix.price),
               qtyColumn = table->getColumn(ix.orderQty), directionColumn = table->getColumn(ix.direction),
               idColumn = table->getColumn(ix.orderId);
    ConstantSP forceColumn = ix.timeInForce >= 0 ? table->getColumn(ix.timeInForce) : ConstantSP();
    engine_rows::checkSymbolCodes(symbolColumn, in.symbolMessage);
    const int rows = directionColumn->size();
    VectorSP ids = Util::createVector(DT_LONG, 0, std::max(rows, 1));
    constexpr int BLOCK = MatchEngine::READ_BUFFER_SIZE;
    std::vector<QuorinString*> names(BLOCK);
    std::vector<long long> longs(4 * BLOCK);
    std::vector<int> ints(3 * BLOCK);
    std::vector<double> doubles(BLOCK);
    long long batchIds[BLOCK];
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, names.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longs.data());
        const int* types = typeColumn->getIntConst(start, count, ints.data());
        const double* prices = engine_rows::readDoubles(priceColumn, start, count, doubles.data());
        const long long* qtys = qtyColumn->getLongConst(start, count, longs.data() + BLOCK);
        const int* directions = directionColumn->getIntConst(start, count, ints.data() + BLOCK);
        const long long* orderIds = idColumn->getLongConst(start, count, longs.data() + 2 * BLOCK);
        const int* forces = forceColumn.isNull() ? nullptr : forceColumn->getIntConst(start, count, ints.data() + 2 * BLOCK);
        for (int i = 0; i < count; ++i) {
            FuturesUserOrderInfo order;
            order.orderType = types[i];
            order.orderTime = times[i];
            order.direction = directions[i];
            order.isBuy = order.direction == 1 || order.direction == 4;
            order.receiveTime = Util::getNanoEpochTime() + in.localTimeOffset;
            if (order.orderType == CANCEL_ORDER) {
                order.orderId = orderIds[i];
            } else {
                order.orderId = nextOrderId++;
                if (in.keepUserIds) order.userOrderId = orderIds[i];
            }
            order.price = order.orderPrice = futuresPriceUnits(prices[i], in.priceScale);
            order.qty = order.remainQty = qtys[i];
            order.timeInForce = forces == nullptr || forces[i] == INT_MIN ? 0 : forces[i];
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
