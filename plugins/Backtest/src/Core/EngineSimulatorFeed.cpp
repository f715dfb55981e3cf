// Engine core: the market data of each step reaching the engine's first simulator, in the layout
// the engine gives (simulatorFeedLayout), through one SimulatorFeed.
#include "BacktestEngine.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

void BacktestEngine::bindSimulatorFeed() { simulatorFeed.bind(columns, simulatorFeedLayout()); }

void BacktestEngine::feedSimulator(Heap* h, int row) {
    if (config.matchingMode == 3) return;
    if (!simulatorFeed.snapshots()) {
        simulatorFeed.addBar(row);
        return;
    }
    simulatorFeed.addSnapshot(row);
    if (!openOrders.empty()) flushSimulatorFeed(h);
}

void BacktestEngine::flushSimulatorFeed(Heap* h) {
    if (simulatorFeed.snapshots()) insertFeedRows(h);
}

void BacktestEngine::sendSimulatorBars(Heap* h) {
    if (config.matchingMode != 3 && !simulatorFeed.snapshots()) insertFeedRows(h);
}

void BacktestEngine::insertFeedRows(Heap* h) {
    if (simulatorFeed.empty()) return;
    std::vector<ConstantSP> args{simulators[0], simulatorFeed.take(), new Int(1)};
    sim::insertMsg(h, args);
    afterSimulatorFeed(h);
}

}  // namespace qrn::BacktestPlugin
