#include "Futures/FuturesOrderIntake.h"

#include "DepthOrderIntake.h"
#include "Futures/FuturesHandler.h"

namespace qrn {
namespace MatchingEnginePlugin {

ConstantSP readFuturesUserOrders(const TableSP& table, const FuturesOrderIntake& in, long long& nextOrderId,
                                 bool returnIds, const FuturesOrderSink& sink) {
    std::vector<double> doubles;  // sized by the first block: one order needs one place
    const double scale = in.priceScale;
    auto readNumbers = [&](const ConstantSP& priceColumn, const ConstantSP& qtyColumn, int start, int count,
                           const int* types, long long* prices, long long* qtys) {
        if (doubles.size() < static_cast<size_t>(count)) doubles.resize(static_cast<size_t>(count));
        const double* values = engine_rows::readDoubles(priceColumn, start, count, doubles.data());
        for (int i = 0; i < count; ++i)
            prices[i] = types[i] == LIMIT_ORDER ? limitPriceUnits(values[i], scale, PriceSource::UserOrders, start + i)
                                                : priceUnits(values[i], scale, PriceSource::UserOrders, start + i);
        const long long* read = qtyColumn->getLongConst(start, count, qtys);
        if (read != qtys) std::copy(read, read + count, qtys);
    };
    return readDepthUserOrders<long long>(table, depthOrderColumns(in.index), in.keepUserIds, in.localTimeOffset,
                                          in.symbolMessage, nextOrderId, returnIds, readNumbers, sink);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
