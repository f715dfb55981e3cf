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
    // As in submitUserOrder, the books handed to onSnapshot are settled first, because a cancel
    // also changes the simulator's book.
    if (liveBooks != nullptr) liveBooks->value();
    cancelOrderHelper(h, symbol, orders, label);
}

ConstantSP StockBacktestEngine::getOpenOrders(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                              const std::string& label, bool outputQueuePosition) {
    // Without queue positions, the engine's own open orders answer, filtered by symbol, order ids
    // and label; with them, queueOpenOrders is asked with none of these filters.
    if (!outputQueuePosition) return ownOpenOrders(symbol, orders, label);
    return queueOpenOrders(h);
}

}  // namespace qrn::BacktestPlugin
