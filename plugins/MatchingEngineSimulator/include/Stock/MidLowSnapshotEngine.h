// The stock bar engine (data types 4 minute bars and 5 day bars, any exchange): one bar handler
// per symbol, fed with the rows of inserted bar tables and user-order tables, or with ready
// bars by the backtests through insertMsg.
#pragma once

#include <string>

#include "Stock/MidLowSnapshotHandler.h"
#include "SymbolHandlerEngine.h"

namespace qrn {
namespace MatchingEnginePlugin {

class MidLowSnapshotEngine : public SymbolHandlerEngine<MidLowSnapshotHandler> {
public:
    MidLowSnapshotEngine(const std::string& name, const std::string& userName, const TableSP& dummyTable,
                         const EngineArgument& argument, const ExtraType::MESExtraConfig& extraConfig);
    ~MidLowSnapshotEngine() override;

    // One MidLowFreqHqInfo per row, in table order; rows before a refused row stay applied.
    void handleQuote(const ConstantSP& msg) override;
    // A ready bar for the symbol; no checks and no lock (the backtests' own thread).
    void insertMsg(const std::string& symbol, const MidLowFreqHqInfo& bar);
};

extern template class SymbolHandlerEngine<MidLowSnapshotHandler>;

}  // namespace MatchingEnginePlugin
}  // namespace qrn
