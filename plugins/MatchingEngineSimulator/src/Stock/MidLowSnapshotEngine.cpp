/*
 * One engine type handles both stock minute bars and day bars on any exchange. It parses incoming
 * bar tables and routes each row to its symbol's MidLowSnapshotHandler, which tells the two modes
 * apart. handleQuote holds the engine mutex while it reads a whole table. insertMsg hands one
 * already-parsed bar straight to its handler.
 */
#include "Stock/MidLowSnapshotEngine.h"

#include <algorithm>

#include "EngineRegistry.h"
#include "SimulatorPlugin.h"
#include "Stock/BarTableReader.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

// Explicit instantiation emits the template code of SymbolHandlerEngine for this handler in this
// unit.
template class SymbolHandlerEngine<MidLowSnapshotHandler>;


MidLowSnapshotEngine::MidLowSnapshotEngine(const std::string& name, const std::string& userName,
                                           const TableSP& dummyTable, const EngineArgument& argument,
                                           const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<MidLowSnapshotHandler>("MATCHING_ENGINE_SNAP", name, userName, dummyTable, argument, extra,
                                                 "MidLowSnapshotEngine: invalid UserOrder symbol vector") {
    // Undoes convertConfig on the engine's own config copy, so a matchingMode of 6 goes back to 2,
    // which the handler tests for.
    revertConfig(argument_.config);
}

MidLowSnapshotEngine::~MidLowSnapshotEngine() = default;

void MidLowSnapshotEngine::insertMsg(const std::string& symbol, const MidLowFreqHqInfo& bar) {
    // Unlike handleQuote, this path takes no engine mutex.
    handlerOf(symbol).insertQuote(bar);
}

void MidLowSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getTableForStockFuturesMinuteSnapshot(msg, argument_);
    readBarTable<MidLowSnapshotHandler>(
        table, argument_.barIndex, "MidLowSnapshotEngine: invalid Quote symbol vector",
        [this](std::string_view symbol) -> MidLowSnapshotHandler& { return handlerOf(symbol); },
        [](double price, long long row) { return priceUnits(price, 1000, PriceSource::MarketData, row); });
}

namespace {

// Both registrations use the same builder, so minute and day bars differ only inside the handler
// through isDayMode.
const EngineRegistration minuteBars{DataType::StockMinuteBar, ANY_EXCHANGE,
                                    buildWithStockColumns<MidLowSnapshotEngine>};
const EngineRegistration dayBars{DataType::StockDayBar, ANY_EXCHANGE, buildWithStockColumns<MidLowSnapshotEngine>};

}  // namespace

}  // namespace MatchingEnginePlugin
}  // namespace qrn
