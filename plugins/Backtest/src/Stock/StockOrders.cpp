// Stock engine: the order operations the core serves, and positions set by hand.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "BacktestEngineConstants.h"
#include "BacktestJit.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserOrderCheck.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

ConstantSP StockBacktestEngine::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg,
                                                int algoType, const std::string&) {
    // Books handed to onSnapshot are taken before the order can move them.
    if (liveBooks != nullptr) liveBooks->value();
    return submitUserOrderHelper(h, label, msg, algoType);
}

void StockBacktestEngine::cancelOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                      const std::string& label) {
    if (liveBooks != nullptr) liveBooks->value();
    cancelOrderHelper(h, symbol, orders, label);
}

ConstantSP StockBacktestEngine::getOpenOrders(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                              const std::string& label, bool outputQueuePosition) {
    // A compiled strategy reads each open order as an instance.
    if (!outputQueuePosition) {
        ConstantSP table = openOrderTable(symbol, orders, label);
        return config.jit ? rowsAsInstances(table.getAs<Table>(), getOpenOrderClass(false)) : table;
    }
    if (config.outputQueuePosition == 0) fail("Invalid config: need outputQueuePosition config great than 0.");
    ConstantSP table = simulatorOpenOrders(h);
    if (!config.jit) return table;
    return rowsAsInstances(table.getAs<Table>(), classOfTable("openOrderOPQ", table.getAs<Table>()));
}

}  // namespace qrn::BacktestPlugin
