/*
 * Reads a futures user-order table through the shared depth-order reader. It supplies a block
 * reader for the price and quantity columns and a price converter chosen by order type, and hands
 * each parsed order to the caller's sink.
 */
#include "Futures/FuturesOrderIntake.h"

#include "DepthOrderIntake.h"
#include "Futures/FuturesHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

ConstantSP readFuturesUserOrders(const TableSP& table, const FuturesOrderIntake& in, long long& nextOrderId,
                                 bool returnIds, const FuturesOrderSink& sink) {
    const double scale = in.priceScale;
    auto readNumbers = [](const ConstantSP& priceColumn, const ConstantSP& qtyColumn, int start, int count,
                          double* prices, long long* qtys) {
        // The getters may return a pointer into the column's own storage instead of filling the
        // buffer, so the values are copied in to leave them in prices and qtys either way.
        const double* read = engine_rows::readDoubles(priceColumn, start, count, prices);
        if (read != prices) std::copy(read, read + count, prices);
        const long long* readQtys = qtyColumn->getLongConst(start, count, qtys);
        if (readQtys != qtys) std::copy(readQtys, readQtys + count, qtys);
    };
    auto priceOf = [scale](double price, int orderType, long long row) {
        // Limit orders go through limitPriceUnits and every other type through priceUnits. Both
        // scale by the intake's priceScale and carry the row for error text.
        return orderType == LIMIT_ORDER ? limitPriceUnits(price, scale, PriceSource::UserOrders, row)
                                        : priceUnits(price, scale, PriceSource::UserOrders, row);
    };
    return readDepthUserOrders<long long, double>(table, depthOrderColumns(in.index), in.keepUserIds,
                                                  in.localTimeOffset, in.symbolMessage, nextOrderId, returnIds,
                                                  readNumbers, priceOf, sink);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
