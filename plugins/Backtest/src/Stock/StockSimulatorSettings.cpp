// The matching simulator of stock quotations, shared by the engines that trade stocks (stock and
// securities credit): its settings and the columns of the snapshots and bars it receives.
#include "BacktestEngine.h"
#include "BacktestSchema.h"
#include "BacktestTradeTable.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Stock/StockTickEngine.h"
#include "AnyVector.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {
std::vector<int> snapshotTypes(int dataType) {
    const ColTypes& types = dataType == SNAPSHOT ? stockBasicSnapshotColTypes : stockSnapshotTradeColTypes;
    std::vector<int> out;
    for (DATA_TYPE t : types) out.push_back(t == DT_SYMBOL ? DT_STRING : t);
    return out;
}

}  // namespace

DictionarySP BacktestEngine::simulatorConfig(double matchingMode, double dataType, double bookRatio) const {
    DictionarySP cfg = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    auto put = [&](const char* key, double v) { cfg->set(new String(key), new Double(v)); };
    put("matchingMode", matchingMode);
    put("latency", config.latency);
    put("orderBookMatchingRatio", config.orderBookMatchingRatio >= 0 ? config.orderBookMatchingRatio : bookRatio);
    put("dataType", dataType);
    put("depth", static_cast<double>(config.depth));
    put("outputInterval", static_cast<double>(config.frequency));
    put("outputRejectDetails", config.outputOrderInfo ? 1.0 : 0.0);
    put("outputQueuePosition", config.outputQueuePosition);
    put("mutualTrigger", config.mutualTrigger ? 1.0 : 0.0);
    put("immediateCancel", config.immediateCancel ? 1.0 : 0.0);
    if (config.matchingRatio > 0) put("matchingRatio", config.matchingRatio);
    if (config.immediateOrderConfirmation) put("immediateOrderConfirmation", 1.0);
    return cfg;
}

SimulatorSettings BacktestEngine::stockSimulatorSettings(const std::string& engineName, const std::string& exchange,
                                                        int source) const {
    double matchingMode = snapshots || ticks ? (config.dataType == SNAPSHOT_WITH_TRADES ? 2 : 1)
                                             : (config.matchingMode == 3 ? 1 : config.matchingMode);
    DictionarySP cfg = simulatorConfig(matchingMode, ticks ? 0 : snapshots ? 1 : config.dataType == MINUTE_BAR ? 4 : 5,
                                       snapshots || ticks ? 1.0 : 0.2);
    // Order books of a step come from the simulator in data type 5 only.
    bool bookOutput = ticks && !config.frequencyUnset;
    cfg->set(new String("outputOrderBook"), new Double(bookOutput ? 1 : 0));

    SimulatorSettings settings;
    settings.engineName = engineName;
    settings.exchange = exchange;
    settings.config = cfg;
    settings.source = source;
    // The simulator takes the snapshot columns without the bar fields of bars built from snapshots.
    if (ticks) {
        settings.quoteNames = simStockTickColNames;
        settings.dummyQuotes = Util::createTable(simStockTickColNames, simStockTickColTypes, 0, 1);
    } else if (snapshots) {
        std::vector<int> quoteTypes = snapshotTypes(config.dataType);
        settings.quoteNames.assign(quotationBuffer.expectedColNames.begin(),
                                   quotationBuffer.expectedColNames.begin() + static_cast<long>(quoteTypes.size()));
        settings.dummyQuotes = Util::createTable(settings.quoteNames, quoteTypes, 0, 1);
    } else {
        settings.quoteNames = simStockBarColNames;
        settings.dummyQuotes = Util::createTable(simStockBarColNames, simStockBarColTypes, 0, 1);
    }
    if (bookOutput) {
        // The books are asked for at each step; what the engine writes on its own is dropped.
        std::vector<ConstantSP> cols;
        for (DATA_TYPE t : sim::MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES)
            cols.push_back(t >= ARRAY_TYPE_BASE ? ConstantSP(Util::createArrayVector(t))
                                                : ConstantSP(Util::createVector(t, 0, 1)));
        settings.bookOutput = new BacktestTradeTable(cols, sim::SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                                     [](std::vector<ConstantSP>&) {});
        // The books are asked for when needed: the pictures the engine would write each interval go nowhere.
        settings.prepare = [](const ConstantSP& simulator) {
            if (auto* xshe = dynamic_cast<sim::XSHEStockTickEngine*>(simulator.get())) xshe->dropIntervalSnapshots();
            if (auto* xshg = dynamic_cast<sim::XSHGStockTickEngine*>(simulator.get())) xshg->dropIntervalSnapshots();
        };
    }
    return settings;
}

SimulatorFeed::Layout BacktestEngine::stockFeedLayout() const {
    SimulatorFeed::Layout layout;
    layout.snapshots = snapshots;
    if (snapshots) {
        // The snapshot schema's columns, without the five bar fields of bars built from snapshots.
        int schemaCount = quotationBuffer.expectedColCount;
        int quoteCount = callbackForSnapshot != 0 ? schemaCount - 5 : schemaCount;
        for (int j = 0; j < quoteCount; ++j) {
            layout.forwarded.push_back(j);
            layout.names.push_back(quotationBuffer.expectedColNames[j]);
        }
    } else {
        // The stock bar schema: symbol, tradeTime, open, low, high, close, volume, upLimitPrice, downLimitPrice.
        layout.bar = {0, timeIndex, 2, 3, 4, 5, 6, upLimitIndex, downLimitIndex};
    }
    return layout;
}

}  // namespace qrn::BacktestPlugin
