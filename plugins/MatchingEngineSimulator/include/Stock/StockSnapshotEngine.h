// The level-2 snapshot stock engines (data type 1): one snapshot handler per symbol, fed with
// the rows of inserted snapshot tables and user-order tables. XSHG gets its own handler class;
// every other exchange the XSHE one.
#pragma once

#include <string>
#include <vector>

#include "Stock/StockSnapshotHandler.h"
#include "SymbolHandlerEngine.h"

namespace qrn {
namespace MatchingEnginePlugin {

template <class Handler>
class StockSnapshotEngine : public SymbolHandlerEngine<Handler> {
public:
    StockSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                        const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);
    ~StockSnapshotEngine() override;

    // One ExtraType::HqSnapshotInfo per row, in table order; rows before a refused row stay
    // applied. Under the mutual trigger every row also advances every other symbol.
    void handleQuote(const ConstantSP& msg) override;

private:
    ExtraType::HqSnapshotInfo working_;
};

using XSHEStockSnapshotEngine = StockSnapshotEngine<XSHEStockSnapshotHandler>;
using XSHGStockSnapshotEngine = StockSnapshotEngine<XSHGStockSnapshotHandler>;

extern template class StockSnapshotEngine<XSHEStockSnapshotHandler>;
extern template class StockSnapshotEngine<XSHGStockSnapshotHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
