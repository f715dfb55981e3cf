// Engine core: the matching simulator of stock quotations, shared by the
// engines that trade stocks (stock and securities credit): its settings, and
// the snapshots and bars of each step it receives.
#include "BacktestEngine.h"
#include "BacktestSchema.h"
#include "BacktestTradeTable.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "AnyVector.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {
const std::vector<std::string> SIM_BAR_NAMES{"symbol", "tradeTime", "open",   "low",          "high",
                                             "close",  "volume",    "amount", "upLimitPrice", "downLimitPrice"};
const std::vector<DATA_TYPE> SIM_BAR_TYPES{DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                                           DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE, DT_DOUBLE};
const std::vector<std::string> SIM_TICK_QUOTE_NAMES{"symbol", "symbolSource", "timestamp", "sourceType",
                                                    "orderType", "price", "qty", "buyNo", "sellNo", "direction",
                                                    "seqNum"};
const std::vector<DATA_TYPE> SIM_TICK_QUOTE_TYPES{DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                                  DT_LONG,   DT_LONG,   DT_LONG,      DT_INT, DT_LONG};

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
        settings.quoteNames = SIM_TICK_QUOTE_NAMES;
        settings.dummyQuotes = Util::createTable(SIM_TICK_QUOTE_NAMES, SIM_TICK_QUOTE_TYPES, 0, 1);
    } else if (snapshots) {
        std::vector<int> quoteTypes = snapshotTypes(config.dataType);
        settings.quoteNames.assign(quotationBuffer.expectedColNames.begin(),
                                   quotationBuffer.expectedColNames.begin() + static_cast<long>(quoteTypes.size()));
        settings.dummyQuotes = Util::createTable(settings.quoteNames, quoteTypes, 0, 1);
    } else {
        settings.quoteNames = SIM_BAR_NAMES;
        settings.dummyQuotes = Util::createTable(SIM_BAR_NAMES, SIM_BAR_TYPES, 0, 1);
    }
    if (bookOutput) {
        // The books are asked for at each step; what the engine writes on its own is dropped.
        std::vector<ConstantSP> cols;
        for (DATA_TYPE t : sim::MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES)
            cols.push_back(t >= ARRAY_TYPE_BASE ? ConstantSP(Util::createArrayVector(t))
                                                : ConstantSP(Util::createVector(t, 0, 1)));
        settings.bookOutput = new BacktestTradeTable(cols, sim::SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                                     [](std::vector<ConstantSP>&) {});
    }
    return settings;
}

void BacktestEngine::prepareStockSimulatorQuotes() {
    // Rows of an earlier table left only by a walk that failed: they name rows of that table.
    pendingQuoteRows.clear();
    if (!snapshots) return;
    // The simulator's columns: the snapshot schema without the five bar fields.
    int schemaCount = quotationBuffer.expectedColCount;
    int quoteCount = callbackForSnapshot != 0 ? schemaCount - 5 : schemaCount;
    std::vector<ConstantSP> schemaColumns(columns.begin(), columns.begin() + quoteCount);
    std::vector<std::string> quoteNames(quotationBuffer.expectedColNames.begin(),
                                        quotationBuffer.expectedColNames.begin() + quoteCount);
    stockSimulatorQuotes = Util::createTable(quoteNames, schemaColumns);
    stockSimulatorWindows.clear();
}

TableSP BacktestEngine::stockSimulatorRows(int first, int count) {
    // The simulator reads the rows it is given during the insert and keeps none of them.
    for (StockSimulatorWindows& kept : stockSimulatorWindows) {
        if (kept.count != count) continue;
        for (const VectorSP& cell : kept.cells) static_cast<SubVector*>(cell.get())->reset(first, count);
        return kept.table;
    }
    constexpr size_t kKept = 4;
    if (stockSimulatorWindows.size() >= kKept) stockSimulatorWindows.erase(stockSimulatorWindows.begin());
    StockSimulatorWindows made;
    made.count = count;
    std::vector<ConstantSP> cols;
    std::vector<std::string> names;
    for (int j = 0; j < stockSimulatorQuotes->columns(); ++j) {
        made.cells.push_back(new SubVector(stockSimulatorQuotes->getColumn(j).getAs<Vector>(), first, count));
        cols.push_back(made.cells.back());
        names.push_back(stockSimulatorQuotes->getColumnName(j));
    }
    made.table = Util::createTable(names, cols);
    stockSimulatorWindows.push_back(std::move(made));
    return stockSimulatorWindows.back().table;
}

void BacktestEngine::feedStockSimulator(Heap* h, int row) {
    if (config.matchingMode == 3) return;
    if (snapshots)
        insertStockSimulatorQuote(h, row);
    else {
        if (stockSimBars.empty()) resetStockSimBars();
        addStockSimulatorBar(row);
    }
}

void BacktestEngine::insertStockSimulatorQuote(Heap* h, int row) {
    pendingQuoteRows.push_back(row);
    // With no order open a snapshot can match nothing: rows wait and reach the simulator as one block
    // before the next order, query or day end, which leaves its books as row-by-row inserts would.
    if (openOrders.empty()) return;
    flushStockSimulatorQuotes(h);
}

void BacktestEngine::flushStockSimulatorQuotes(Heap* h) {
    if (pendingQuoteRows.empty() || stockSimulatorQuotes.isNull()) return;
    int count = static_cast<int>(pendingQuoteRows.size());
    bool wholeTable = count == stockSimulatorQuotes->size() && pendingQuoteRows.front() == 0 &&
                      pendingQuoteRows.back() == count - 1;
    // Rows only grow: the last minus the first spans the count when no row was skipped.
    bool contiguous = pendingQuoteRows.back() - pendingQuoteRows.front() == count - 1;
    TableSP quotes;
    if (wholeTable) {
        // Every row of the table in order: the columns go in as they are.
        quotes = stockSimulatorQuotes;
    } else if (contiguous) {
        // A run of rows (one row while an order is open) goes in as windows on the table's columns
        // (array columns too: the simulator reads them in place), without a copy.
        quotes = stockSimulatorRows(pendingQuoteRows.front(), count);
    } else {
        std::vector<std::string> names;
        for (int j = 0; j < stockSimulatorQuotes->columns(); ++j)
            names.push_back(stockSimulatorQuotes->getColumnName(j));
        VectorSP index = Util::createVector(DT_INT, 0, count);
        index->appendInt(pendingQuoteRows.data(), count);
        // The rows of the schema columns; array columns stay array vectors.
        std::vector<ConstantSP> cols;
        for (int j = 0; j < stockSimulatorQuotes->columns(); ++j)
            cols.push_back(stockSimulatorQuotes->getColumn(j)->get(index));
        quotes = Util::createTable(names, cols);
    }
    pendingQuoteRows.clear();
    std::vector<ConstantSP> args{simulators[0], quotes, new Int(1)};
    sim::insertMsg(h, args);
    handleTradeRecordData(h);
}

void BacktestEngine::resetStockSimBars() {
    stockSimBars.clear();
    for (DATA_TYPE t : SIM_BAR_TYPES) stockSimBars.push_back(Util::createVector(t, 0, 64));
}

void BacktestEngine::addStockSimulatorBar(int r) {
    // The stock bar schema: symbol, tradeTime, open, low, high, close, volume, upLimitPrice, downLimitPrice.
    stockSimBars[0]->append(new String(columns[0]->getString(r)));
    stockSimBars[1]->append(new Timestamp(columns[timeIndex]->getLong(r)));
    for (int j = 2; j <= 5; ++j) stockSimBars[j]->append(new Double(columns[j]->getDouble(r)));
    stockSimBars[6]->append(new Long(columns[6]->getLong(r)));
    stockSimBars[7]->append(new Double(0.0));
    stockSimBars[8]->append(new Double(columns[upLimitIndex]->getDouble(r)));
    stockSimBars[9]->append(new Double(columns[downLimitIndex]->getDouble(r)));
}

void BacktestEngine::sendStockSimulatorBars(Heap* h) {
    if (config.matchingMode == 3) return;
    if (stockSimBars.empty()) resetStockSimBars();
    if (stockSimBars[0]->size() == 0) return;
    std::vector<ConstantSP> cols(stockSimBars.begin(), stockSimBars.end());
    TableSP bars = Util::createTable(SIM_BAR_NAMES, cols);
    std::vector<ConstantSP> args{simulators[0], bars, new Int(1)};
    sim::insertMsg(h, args);
    resetStockSimBars();
    handleTradeRecordData(h);
}

}  // namespace qrn::BacktestPlugin
