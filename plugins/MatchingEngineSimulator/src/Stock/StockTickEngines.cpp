/*
 * Supplies the factory for stock tick engines. In this build it never constructs an engine: every
 * call throws IllegalArgumentException for data type 0, whatever arguments it is given.
 */
#include "Stock/StockTickEngines.h"

#include "Exceptions.h"

namespace qrn {
namespace MatchingEnginePlugin {

ObjectPtr<MatchEngine> createStockTickEngine(const std::string&, const std::string&, const TableSP&,
                                             const EngineArgument&, const ExtraType::MESExtraConfig&) {
    throw IllegalArgumentException("createMatchEngine",
                                   "data type 0 needs the stock tick handlers, which this build does not include yet");
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
