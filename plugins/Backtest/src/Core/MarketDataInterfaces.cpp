#include "MarketDataInterfaces.h"

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"

namespace qrn::BacktestPlugin {

DictionarySP MsgDict::getWrapperDict(bool reset) {
    if (wrapper.isNull()) wrapper = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    wrapper->clear();
    for (int i = 0; i < count; ++i) wrapper->set(new String(symbols[i]), messages[i]);
    if (reset) count = 0;
    return wrapper;
}

void batchComputeIndicatorHelper(Heap* heap, IndicatorComputation& computation, const TableSP& table,
                                 const TickComputationType& type) {
    if (!computation.compute) throw RuntimeException("[PLUGIN::BACKTEST] The indicator has no batch computation.");
    computation.compute(heap, computation, table, type);
}

}  // namespace qrn::BacktestPlugin
