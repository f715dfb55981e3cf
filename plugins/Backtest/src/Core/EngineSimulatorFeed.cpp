// Engine core: the market data of each step reaching the engine's first simulator, in the layout
// the engine gives (simulatorFeedLayout), through one SimulatorFeed.
#include "BacktestEngine.h"

#include <algorithm>

#include "ArrayVector.h"
#include "CoreRows.h"
#include "PluginBasics.h"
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
    // Such a row is no picture of the book: in mode 1 the matcher keeps the snapshot before it, whose
    // levels the orders resting there stand behind, as if the row were not there. Levels at 0 are empty
    // levels, and a side without any is an empty side: those rows go.
    if (config.matchingMode == 1 && levelPricesMissing(row)) return;
    simulatorFeed.addSnapshot(row);
    if (!openOrders.empty()) flushSimulatorFeed(h);
}

namespace {
INDEX levelsAt(const ConstantSP& column, int row) {
    if (auto* levels = dynamic_cast<const FastArrayVector*>(column.get())) return levels->getRowLength(row);
    return column->get(row)->size();
}
}  // namespace

void BacktestEngine::bindLevelColumns() {
    const std::vector<std::string>& schema = quotationBuffer.expectedColNames;
    const char* names[4] = {"bidPrice", "bidQty", "offerPrice", "offerQty"};
    for (int i = 0; i < 4; ++i) {
        auto it = std::find(schema.begin(), schema.end(), names[i]);
        levelColumns[i] = it == schema.end() ? -1 : static_cast<int>(it - schema.begin());
    }
}

void BacktestEngine::checkLevelSizes(int row) const {
    for (int i : levelColumns)
        if (i < 0) return;
    if (levelsAt(columns[levelColumns[0]], row) != levelsAt(columns[levelColumns[1]], row))
        fail("the size of bid price and bid qty must be equal");
    if (levelsAt(columns[levelColumns[2]], row) != levelsAt(columns[levelColumns[3]], row))
        fail("the size of offer price and offer qty must be equal");
}

bool BacktestEngine::levelPricesMissing(int row) const {
    if (levelColumns[0] < 0 || levelColumns[2] < 0) return false;
    INDEX given = 0;
    for (int side : {levelColumns[0], levelColumns[2]}) {
        const ConstantSP& column = columns[side];
        ConstantSP cell;
        const Vector* values;
        INDEX start = 0, end;
        if (auto* levels = dynamic_cast<const FastArrayVector*>(column.get())) {
            values = levels->getValueVector().get();
            start = levels->getRowStart(row);
            end = levels->getRowEnd(row);
        } else {
            cell = column->get(row);
            if (!cell->isVector()) return false;
            values = static_cast<const Vector*>(cell.get());
            end = values->size();
        }
        for (INDEX i = start; i < end; ++i)
            if (corerows::isValue(values->getDouble(i))) return false;
        given += end - start;
    }
    return given > 0;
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
