// Futures engine: construction, the security reference, the simulator and
// what the quotation walk hands it.
#include "Futures/FuturesBacktestEngine.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "BacktestEngineRegistry.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Futures/FuturesMidLowSnapshotEngine.h"
#include "Futures/FuturesSnapshotEngine.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
#include "PluginBasics.h"
#include "ReferenceValues.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

int indexOf(const std::vector<std::string>& names, const char* name) {
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

}  // namespace

// ---- security reference

void loadFuturesReference(const TableSP& table, const DictionarySP& into) {
    std::vector<ConstantSP> cols = securityReferenceColumns(table, futuresSecurityRefColNames, futuresSecurityRefColTypes);
    // Every row is read before anything changes: a failed load leaves the reference as it was.
    std::vector<std::pair<std::string, DictionarySP>> rows;
    // multiplier, marginRatio, tradeUnit
    const ReferenceColumn* checked[] = {&referenceColumn(SECURITY_INFO, futuresSecurityRefColNames[1]),
                                        &referenceColumn(SECURITY_INFO, futuresSecurityRefColNames[2]),
                                        &referenceColumn(SECURITY_INFO, futuresSecurityRefColNames[3])};
    std::unordered_map<std::string, INDEX> firstRows;
    for (INDEX r = 0; r < table->size(); ++r) {
        std::string symbol = cols[0]->getString(r);
        if (auto [at, fresh] = firstRows.emplace(symbol, r); !fresh) refuseRepeatedRow(SECURITY_INFO, symbol, at->second, r);
        // Positions cannot be valued or margined without these.
        for (int c = 1; c <= 3; ++c) checked[c - 1]->require(symbol, cols[c], r);
        // Every fill charges the commission as the mode says.
        requireCommission(symbol, cols[6], r);
        requireDeliveryCommissionMode(symbol, cols[7]->isNull(r) ? INT_MIN : cols[7]->getInt(r));
        DictionarySP contract = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (size_t i = 1; i + 1 < cols.size(); ++i) {
            double v = cols[i]->getDouble(r);
            contract->set(new String(futuresSecurityRefColNames[i]),
                          new Double(std::isfinite(v) ? v : -DBL_MAX));
        }
        ConstantSP mode = new Int(cols.back()->isNull(r) ? INT_MIN : static_cast<int>(cols.back()->getDouble(r)));
        contract->set(new String("deliveryCommissionMode"), mode);
        rows.emplace_back(symbol, contract);
    }
    for (auto& [symbol, contract] : rows) into->set(new String(symbol), contract);
}

TableSP extractFuturesRef(const TableSP& table) {
    // symbol, multiplier, marginRatio, tradeUnit, priceUnit, priceTick, commission, deliveryCommissionMode
    static const int positions[] = {0, 4, 5, 6, 7, 8, 9, 10};
    std::vector<ConstantSP> cols;
    for (int p : positions) cols.push_back(table->getColumn(p));
    return Util::createTable(futuresSecurityRefColNames, cols);
}

void FuturesBacktestEngine::setSecurityReferenceData(const TableSP& table, const std::string&) {
    // A multi-asset engine hands its futures account only the futures rows.
    loadFuturesReference(table, secuRefDict);
    // Open positions read the new figures when the next trade date begins.
    referenceReplaced = true;
}

void FuturesBacktestEngine::setSymbolAssetMap(std::map<std::string, Strategy>& map) const {
    ConstantSP keys = secuRefDict->keys();
    for (INDEX i = 0; i < keys->size(); ++i) map[keys->getString(i)] = Strategy(option ? OPTION : FUTURES);
}

// ---- construction

FuturesBacktestEngine::FuturesBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg,
                                             long long id, const ConstantSP& reference)
    : FuturesBacktestEngine(heap, name, cfg, id, reference, false) {}

FuturesBacktestEngine::FuturesBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg,
                                             long long id, const ConstantSP& reference, bool isOption)
    : BacktestEngine(heap, name, cfg, id), option(isOption), positionResult(config), tradingStatistics(config) {
    jitContextClass = "futureContext";
    windowInTradeDays();
    readIndicatorOptimize();
    checkImmediateFillConfig();
    SnapshotMode snapshotMode = readSnapshotMode();
    if (option)
        setOptionQuotationBuffer(config.dataType, config.jit, snapshotMode, quotationBuffer);
    else
        setFutureQuotationBuffer(config.dataType, snapshotMode, quotationBuffer);
    const std::vector<std::string>& schema = quotationBuffer.expectedColNames;
    barOpen = indexOf(schema, "open"), barLow = indexOf(schema, "low"), barHigh = indexOf(schema, "high");
    barClose = indexOf(schema, "close"), barVolume = indexOf(schema, "volume");
    snapshots = config.dataType == SNAPSHOT;
    if (snapshots) {
        bindLevelColumns();
        callbackForSnapshot = snapshotMode.callbackForSnapshot;
        barFrequency = snapshotMode.frequency;
    }
    secuRefDict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    if (reference.isNull() || !reference->isTable()) fail("Invalid security info: the security reference must be a table.");
    // The option reference is checked before the dividend configuration, the futures one after it.
    if (option) loadOptionReference(reference.getAs<Table>());
    if (!config.stockDividend.isNull())
        fail(option ? "Invalid config: not support stockDividend in option backtest."
                    : "Invalid config: not support stockDividend in futures goods backtest engine.");
    if (config.outputQueuePosition != 0 && !snapshots)
        fail("Invalid config: not support the outputQueuePosition in minute or day frequency mode.");
    accountName = option ? "option" : "futures";
    turnoverWithPositionRows = true;
    if (!option) loadFuturesReference(reference.getAs<Table>(), secuRefDict);
    dailyPositionTable = positionResult.getDailyTable();
    dailyPositionLayout = ResultLayout(dailyPositionTable, "getDailyPosition");
    dailyStatisticsTable = tradingStatistics.getDailyTable();
    dailyStatisticsLayout = ResultLayout(dailyStatisticsTable, "getDailyTradingStatistics");
    // Last: nothing after it may fail, or the simulator engine would outlive a refused creation.
    createSimulators(heap);
}

FuturesBacktestEngine::~FuturesBacktestEngine() = default;

// ---- the simulator

std::vector<SimulatorSettings> FuturesBacktestEngine::simulatorSettings(Heap*) {
    DictionarySP cfg = simulatorConfig(config.matchingMode == 3 ? 1 : config.matchingMode,
                                       snapshots ? 6 : config.dataType == MINUTE_BAR ? 7 : 8, snapshots ? 1.0 : 0.2);

    SimulatorSettings settings;
    settings.engineName = name + "_backtest";
    settings.exchange = option ? "commodity" : config.futuresType;
    settings.config = cfg;
    const ColNames& names = snapshots ? simFuturesSnapshotColNames : simFuturesBarColNames;
    const ColTypes& types = snapshots ? simFuturesSnapshotColTypes : simFuturesBarColTypes;
    settings.quoteNames = names;
    std::vector<int> quoteTypes;
    for (DATA_TYPE t : types) quoteTypes.push_back(t == DT_SYMBOL ? DT_STRING : t);
    settings.dummyQuotes = Util::createTable(names, quoteTypes, 0, 1);
    settings.orderNames = simFuturesUserOrderColNames;
    for (DATA_TYPE t : simFuturesUserOrderColTypes) settings.orderTypes.push_back(t == DT_SYMBOL ? DT_STRING : t);
    if (option) {
        // Options trade in steps of 0.0001: the commodity rules, with prices kept to that step.
        const double scale = simulatorPriceScale();
        settings.prepare = [scale](const ConstantSP& simulator) {
            if (auto* bars = dynamic_cast<sim::FuturesMidLowSnapshotEngine*>(simulator.get())) bars->setPriceScale(scale);
            if (auto* snaps = dynamic_cast<sim::FuturesSnapshotEngine*>(simulator.get())) snaps->setPriceScale(scale);
        };
    }
    return {settings};
}

double FuturesBacktestEngine::simulatorPriceScale() const {
    return option ? 10000.0 : sim::futuresPriceScale(sim::futuresExchangeKind(config.futuresType));
}

SimulatorFeed::Layout FuturesBacktestEngine::simulatorFeedLayout() const {
    SimulatorFeed::Layout layout;
    layout.snapshots = snapshots;
    if (snapshots) {
        // The futures snapshot columns of the schema: no trade date, no option or bar fields.
        for (int j = 0; j < static_cast<int>(futuresSnapshotColNames.size()); ++j)
            if (futuresSnapshotColNames[j] != "tradingDay") layout.forwarded.push_back(j);
        layout.names = simFuturesSnapshotColNames;
    } else {
        layout.bar = {0, timeIndex, barOpen, barLow, barHigh, barClose, barVolume, upLimitIndex, downLimitIndex};
    }
    return layout;
}

void FuturesBacktestEngine::onQuotationRow(Heap* h, const std::string& symbol, int r) {
    // A row's levels are price and quantity pairs: checked where the simulator takes them, and by a
    // compiled option strategy, which reads them whatever the matching mode.
    if (snapshots && (config.matchingMode != 3 || (option && config.jit))) checkLevelSizes(r);
    feedSimulator(h, r);
    // A watched algorithm order may close at this bar: the simulator takes the bar before its closing order.
    if (!snapshots && algoOrders.algoOrdersBySymbol.count(symbol)) sendSimulatorBars(h);
}

void FuturesBacktestEngine::beforeBarStep(Heap* h) { sendSimulatorBars(h); }

void FuturesBacktestEngine::bookSimulatorRows(Heap* h) {
    handleTradeRecordData(h);
    // The whole batch is booked (orders, positions, callbacks) before the maintenance error.
    if (simulatorRowsBooked) {
        simulatorRowsBooked = false;
        checkMaintenanceMargin();
    }
}

// ---- multi-asset entry points

ConstantSP FuturesBacktestEngine::insertAccountUserOrder(Heap* h, const std::string& label, const ConstantSP& msg,
                                                         int algoType) {
    return submitUserOrder(h, label, msg, algoType, accountName);
}

// ---- day cycle

void FuturesBacktestEngine::settleDay(Heap*) {
    for (auto* side : {&longPositions, &shortPositions})
        for (auto& [symbol, p] : *side) p->unfinishedCloseNum = 0;
}

void FuturesBacktestEngine::updateAllDates() {
    for (auto* side : {&longPositions, &shortPositions})
        for (auto& [symbol, p] : *side) p->updateDate();
    if (referenceReplaced) {
        referenceReplaced = false;
        for (auto* side : {&longPositions, &shortPositions})
            for (auto& [symbol, p] : *side) p->updateDateSecurityReferenceData();
    }
}

void FuturesBacktestEngine::afterStep(Heap*) {
    // Snapshot data samples the ratio once a minute (computeMaxMarginRatioOnFrequency).
    if (!snapshots) computeMaxMarginRatio();
}

void FuturesBacktestEngine::computeMaxMarginRatio() {
    double equity = futuresEquity();
    if (equity == 0) return;
    double ratio = realTimeMargin() / equity;
    if (ratio > summary.maxMarginRatio) summary.maxMarginRatio = ratio;
}

namespace {
BacktestEngine* buildFuturesEngine(const EngineCreation& c) {
    return new FuturesBacktestEngine(c.heap, c.name, c.config, c.id, c.securityReference);
}
const BacktestEngineRegistration futuresRegistration(FUTURES, buildFuturesEngine);
}  // namespace

}  // namespace qrn::BacktestPlugin
