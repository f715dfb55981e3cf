// Stock engine: construction, strategy callbacks and the bar market-data loop
// with its trade-day cycle.
#include "Stock/StockBacktestEngine.h"
#include "BacktestEngineRegistry.h"
#include "StockRows.h"

#include <algorithm>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "Output.h"
#include "Session.h"
#include "SubTable.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "BacktestJit.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {

using namespace stockrows;

namespace {
const std::string PREFIX = "[PLUGIN::BACKTEST] ";

[[noreturn]] void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }

ConstantSP configMember(const ConstantSP& dict, const std::string& key) {
    if (dict.isNull()) return ConstantSP();
    ConstantSP v = dict->getMember(key);
    if (v.isNull() || v->isNull()) return ConstantSP();
    return v;
}

}  // namespace

// ---- construction

StockBacktestEngine::StockBacktestEngine(Heap* heap, const std::string& name, const BacktestConfig& cfg, long long id)
    : BacktestEngine(heap, name, cfg, id) {
    if (config.frequency <= 0) {
        config.frequency = 1000;
        config.frequencyUnset = true;
    }
    cash = config.initialCash;

    // Settings the service's reader leaves to the engine.
    ConstantSP dict = config.configDict;
    ConstantSP mode = configMember(dict, "isBacktestMode");
    if (!mode.isNull()) {
        if (!mode->isScalar() || mode->getType() != DT_BOOL)
            throw IllegalArgumentException("setIndicatorComputationConfig",
                                           PREFIX + "Invalid config: isBacktestMode should be a bool scalar.");
        isBacktestMode = mode->getBool();
    }
    ConstantSP optimize = configMember(dict, "enableIndicatorOptimize");
    if (!optimize.isNull()) {
        if (!optimize->isScalar() || optimize->getType() != DT_BOOL)
            fail("Invalid config: enableIndicatorOptimize should be a bool scalar.");
        config.enableIndicatorOptimize = optimize->getBool();
        if (config.enableIndicatorOptimize) {
            if (config.dataType == TICK) fail("Can't enable indicator optimize in data type 0.");
            if (!isBacktestMode) fail("Can't enable indicator optimize when isBacktestMode is false.");
        }
    }
    if (config.matchingMode == 3) {
        if (config.outputQueuePosition != 0)
            fail("Invalid config: config outputQueuePosition can't be true when matching mode is 3.");
    }
    SnapshotMode snapshotMode;
    if (config.dataType == SNAPSHOT || config.dataType == SNAPSHOT_WITH_TRADES) {
        long long barFrequency = 0;
        ConstantSP freq = configMember(dict, "frequency");
        if (!freq.isNull()) {
            if (!freq->isScalar() || freq->getCategory() != INTEGRAL)
                fail("Invalid config: frequency must be a INTEGRAL scalar.");
            barFrequency = freq->getLong();
        }
        ConstantSP cb = configMember(dict, "callbackForSnapshot");
        if (!cb.isNull()) {
            if (!cb->isScalar() || cb->getType() != DT_INT) fail("Invalid config: callbackForSnapshot should be a int scalar.");
            snapshotMode.callbackForSnapshot = cb->getInt();
        }
        if (snapshotMode.callbackForSnapshot != 0) {
            if (barFrequency <= 0) fail("Must set frequency when callbackForSnapshot is not zero.");
            if (snapshotMode.callbackForSnapshot < 0 || snapshotMode.callbackForSnapshot > 2)
                fail("Invalid callbackForSnapshot value, should be 0, 1, 2.");
        } else if (barFrequency != 0) {
            fail("Can not set frequency when callbackForSnapshot is zero.");
        }
        snapshotMode.frequency = barFrequency;
    }
    if (!config.stockDividend.isNull()) setStockDividend(config.stockDividend.getAs<Table>());
    quotationBuffer.setStockSchema(config, snapshotMode);

    snapshots = config.dataType == SNAPSHOT || config.dataType == SNAPSHOT_WITH_TRADES;
    ticks = config.dataType == TICK_WITH_BARS || config.dataType == TICK_WITH_SNAPSHOTS;
    timeIndex = snapshots || ticks ? 2 : 1;
    if (config.dataType == TICK)
        fail("The stock engine takes data types 1 to 6; data type 0 (serialised tick messages) is not built yet.");
    if (snapshots) {
        callbackForSnapshot = snapshotMode.callbackForSnapshot;
        barFrequency = snapshotMode.frequency;
    }

    // The strategy's context: the caller's dictionary (createBacktester) plus the engine's entries.
    context = config.context.isNull() ? ConstantSP(newDict()) : config.context->getValue();
    tradeDateValue = new Date(config.startDate);
    tradeTimeValue = new Timestamp(0);
    tradeTimeValue->setNull();
    context->set(new String("engine"), new Long(id));
    context->set(new String("tradeDate"), tradeDateValue);
    context->set(new String("tradeTime"), tradeTimeValue);
    ConstantSP barTime = new Timestamp(0);
    barTime->setNull();
    context->set(new String("barTime"), barTime);

    // Result tables.
    tradeDetailNames = tradeDetailColNames;
    tradeDetailTypes = tradeDetailColTypes;
    if (config.outputOrderInfo) {
        tradeDetailNames.push_back("orderInfo");
        tradeDetailTypes.push_back(DT_STRING);
    }
    if (config.outputQueuePosition != 0) {
        for (const char* n : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                              "priorOpenVolumeAtOrderPrice"}) {
            tradeDetailNames.push_back(n);
            tradeDetailTypes.push_back(DT_LONG);
        }
        tradeDetailNames.push_back("depthWithBetterPrice");
        tradeDetailTypes.push_back(DT_INT);
    }
    if (config.outputSeqNum) {
        tradeDetailNames.push_back("seqNum");
        tradeDetailTypes.push_back(DT_LONG);
    }
    if (config.outputTradeSeqNum) {
        tradeDetailNames.push_back("tradeSeqNum");
        tradeDetailTypes.push_back(DT_LONG);
    }
    tradeDetailTable = Util::createTable(tradeDetailNames, tradeDetailTypes, 0, 16);
    dailyPositionTable = Util::createTable(dailyPositionColNames, dailyPositionColTypes, 0, 16);
    std::vector<std::string> portfolioNames = stockTotalPortfoliosColNames;
    std::vector<DATA_TYPE> portfolioTypes = stockTotalPortfoliosColTypes;
    if (!config.benchmark.empty()) {
        portfolioNames.insert(portfolioNames.end(), {"benchmarkClosePrice", "benchmarkNetValue"});
        portfolioTypes.insert(portfolioTypes.end(), {DT_DOUBLE, DT_DOUBLE});
    }
    dailyPortfolioTable = Util::createTable(portfolioNames, portfolioTypes, 0, 16);

    orderArgs = OnOrderData(this->config);
    tradeArgs = OnTradeData(this->config);
    // Last: nothing after it may fail, or the simulator engine would outlive a refused creation.
    createSimulator(heap);
}

StockBacktestEngine::~StockBacktestEngine() = default;

void StockBacktestEngine::initializeEngine(Heap* h, const StrategyCallbacks& given) {
    callbacks = given;
    if (config.jit)
        policy = std::make_shared<UserPolicyJIT>(this);
    else
        policy = std::make_shared<UserPolicyInterpreter>(this, config.msgAsTable);
    policy->heap = h;
    onTimeCallbacks = setOnTimeCallback(given.onTimer, config.dataType == DAILY_BAR, policy->onTimeData);
    bool hasTimer = !onTimeCallbacks.empty() || policy->onTimeData.isDayFrequency;
    if (snapshots) {
        std::string mode = std::to_string(callbackForSnapshot);
        if (callbackForSnapshot != 2 && callbacks.onSnapshot.isNull()) fail("Must set onSnapshot in snasphot mode " + mode + ".");
        if (callbackForSnapshot != 0 && callbacks.onBar.isNull()) fail("Must set onBar in snasphot mode " + mode + ".");
        if (callbackForSnapshot == 0) callbacks.onBar = FunctionDefSP();
        if (callbackForSnapshot == 2) callbacks.onSnapshot = FunctionDefSP();
    } else if (ticks) {
        // The third callback is onTick here.
        if (callbacks.onSnapshot.isNull()) fail("Must set onSnapshot in tick data type.");
        if (config.enableSubscriptionToTickQuotes) {
            if (callbacks.onBar.isNull())
                fail("Invalid config: enableSubscriptionToTickQuotes is true but onTick is not set.");
        } else if (!callbacks.onBar.isNull()) {
            fail("Invalid config: can't set onTick when enableSubscriptionToTickQuotes is false.");
        }
    } else if (!callbacks.onBar.isNull()) {
        callbacks.onSnapshot = FunctionDefSP();
    } else if (hasTimer) {
        callbacks.onBar = new JITEmptyFunctionDef("emptyJIT");
        callbacks.onSnapshot = FunctionDefSP();
    } else {
        fail("Must set onBar in minute or day mode when not set onTimer callback.");
    }
    CallbackMap map;
    map[INITIALIZE] = callbacks.initialize;
    map[FINALIZE] = callbacks.finalize;
    map[BEFORE_TRADING] = callbacks.beforeTrading;
    map[AFTER_TRADING] = callbacks.afterTrading;
    // Compiled strategies keep onTick in the bar slot; interpreted ones are called by the tick path.
    map[ON_BAR] = ticks && !config.jit ? FunctionDefSP() : callbacks.onBar;
    map[ON_SNAPSHOT] = callbacks.onSnapshot;
    map[ON_ORDER] = callbacks.onOrder;
    map[ON_TRADE] = callbacks.onTrade;
    // The JIT context class is built from the user's own entries; it adds the engine's.
    policy->setCallbacks(map, config.jit ? (config.context.isNull() ? ConstantSP(newDict()) : config.context) : context);
    // The engine's id, not its address, is what handles and the context carry.
    context->set(new String("engine"), new Long(id));
    if (config.jit) {
        JITInstanceSP jitContext = policy->getContext().getAs<Avolt::JITQuorinInstance>();
        Avolt::AvoltValue cell;
        cell.type = Avolt::LONG;
        cell.payload.l = id;
        jitContext->setAttribute(jitContext->getClass()->getAttributeIndex("engine"), cell);
        policy->setTradeDate(config.startDate);
    }
    inInitialize = true;
    try {
        policy->initialize(h);
    } catch (...) {
        inInitialize = false;
        throw;
    }
    inInitialize = false;
}

ConstantSP StockBacktestEngine::getContextDict() const {
    return config.jit && policy ? policy->getContext() : context;
}

// ---- feeding

void StockBacktestEngine::firstFeed(Heap* h, const TableSP& table) {
    // Indicator subscriptions are made in initialize; it runs again now that
    // the quotation schema is known, with the first table at hand.
    firstFeedDone = true;
    resubscribePending = false;
    resubscribing = true;
    currentTable = table;
    subscriptions.clear();
    resubscribeTable = table;
    inInitialize = true;
    // What the second run prints was printed at creation already.
    Session* session = h == nullptr ? nullptr : h->currentSession();
    OutputSP previous = session == nullptr ? OutputSP() : session->getOutput();
    if (session != nullptr) session->setOutput(OutputSP(new DummyOutput()));
    auto restore = [&] {
        inInitialize = false;
        resubscribing = false;
        resubscribeTable = TableSP();
        if (session != nullptr) session->setOutput(previous);
    };
    try {
        policy->initialize(h);
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

void StockBacktestEngine::appendQuotationMsg(Heap* h, const TableSP& table) {
    policy->heap = h;
    bindTable(table);
    if (!firstFeedDone) firstFeed(h, table);
    if (ticks)
        walkTicks(h, table);
    else
        walkBars(h, table);
}

void StockBacktestEngine::bindTable(const TableSP& table) {
    quotationBuffer.checkQuotationValid(table, true, true);
    if (quotationBuffer.colIndexByName.at(quotationBuffer.expectedColNames[0]) != 0)
        fail("Symbol column must be placed in column idx 0 now.");
    int n = table->columns();
    std::vector<std::string>& lastNames = quotationBuffer.appendedColNames;
    std::vector<DATA_TYPE>& lastTypes = quotationBuffer.appendedColTypes;
    if (!lastNames.empty()) {
        if (static_cast<int>(lastNames.size()) != n)
            fail("Quotation columns num is not the same as the last time append.");
        for (int i = 0; i < n; ++i)
            if (table->getColumnName(i) != lastNames[i] || table->getColumnType(i) != lastTypes[i])
                fail("Quotation schema is not the same as the last time append, column " + std::to_string(i) +
                     ", should be " + lastNames[i] + " with " + Util::getDataTypeString(lastTypes[i]) + " type.");
    }
    int schemaCount = quotationBuffer.expectedColCount;
    std::vector<bool> bound(n, false);
    columns.assign(schemaCount, ConstantSP());
    for (int j = 0; j < schemaCount; ++j) {
        int pos = quotationBuffer.colIndexByName.at(quotationBuffer.expectedColNames[j]);
        columns[j] = table->getColumn(pos);
        bound[pos] = true;
    }
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        if (bound[i]) continue;
        DATA_TYPE t = table->getColumnType(i);
        const std::string& colName = table->getColumnName(i);
        if (lastNames.empty()) {
            if (t == DT_DOUBLE + 64) {
                if (colName != "signal") fail("Only signal column support double array vector.");
            } else if (t != DT_INT && t != DT_DOUBLE && t != DT_STRING) {
                fail("Not support " + Util::getDataTypeString(t) + " in extend columns.");
            }
        }
        columns.push_back(table->getColumn(i));
        names.push_back(colName);
    }
    if (snapshots) {
        // The simulator's columns: the snapshot schema without the five bar fields.
        int quoteCount = callbackForSnapshot != 0 ? schemaCount - 5 : schemaCount;
        std::vector<ConstantSP> schemaColumns(columns.begin(), columns.begin() + quoteCount);
        std::vector<std::string> quoteNames(quotationBuffer.expectedColNames.begin(),
                                            quotationBuffer.expectedColNames.begin() + quoteCount);
        simulatorQuotes = Util::createTable(quoteNames, schemaColumns);
        if (callbackForSnapshot != 0) {
            std::vector<std::string> allNames = quotationBuffer.expectedColNames;
            allNames.insert(allNames.end(), names.begin(), names.end());
            orderedTable = Util::createTable(allNames, columns);
        }
    }
    if (lastNames.empty()) {
        for (int i = 0; i < n; ++i) {
            lastNames.push_back(table->getColumnName(i));
            lastTypes.push_back(table->getColumnType(i));
        }
        extraNames = names;
    }
    currentTable = table;
}

void StockBacktestEngine::walkBars(Heap* h, const TableSP& table) {
    bool tableRows = config.msgAsTable || config.jit || policy->barIndicator || policy->snapshotIndicator;
    if (tableRows) policy->prepareTable(h, table, false);
    const ConstantSP& symbolCol = columns[0];
    const ConstantSP& timeCol = columns[timeIndex];
    int n = table->size();
    constexpr int BLOCK = 1024;
    long long timeBuf[BLOCK];
    bool universeStep = config.dataType == MINUTE_BAR && !universe.empty();
    for (int blockStart = 0; blockStart < n; blockStart += BLOCK) {
        int len = std::min(BLOCK, n - blockStart);
        const long long* times = timeCol->getLongConst(blockStart, len, timeBuf);
        for (int b = 0; b < len; ++b) {
            checkForceStop();
            int r = blockStart + b;
            if (universeStep && stepSymbols.size() >= universe.size()) flushStep(h);
            std::string symbol = symbolCol->getString(r);
            if (symbol == "END") {
                setEnd(false, "");
                flushStep(h);
                closeSnapshotBar(h);
                handleAfterTrade(h, false);
                policy->finalize(h);
                return;
            }
            long long time = times[b];
            if (time == 0) fail("Quotation timestamp can'te be zero.");
            int date = dayOf(time);
            if (date != lastQuotationDate) {
                if (date < lastQuotationDate) fail("The dates of quotation must be increasive.");
                if (lastQuotationDate != 0) {
                    flushStep(h);
                    // The day's last bar belongs to the day: it reaches the strategy before the day ends.
                    closeSnapshotBar(h);
                    handleAfterTrade(h, false);
                    updateAllDates();
                }
                nextBarTime = 0;
                startTradeDay(h, date, time, false);
            }
            if (callbackForSnapshot != 0) {
                // Bars end on multiples of the frequency and hold the rows up to their end
                // included; a later row closes the bar, after its last snapshot step.
                long long barEnd = time % barFrequency == 0 ? time : time - time % barFrequency + barFrequency;
                if (nextBarTime == 0) {
                    nextBarTime = barEnd;
                } else if (time > nextBarTime) {
                    flushStep(h);
                    closeSnapshotBar(h);
                    nextBarTime = barEnd;
                }
            }
            if (lastQuotationTime != 0 && lastQuotationTime != time) flushStep(h);
            lastQuotationTime = time;
            lastQuotationDate = date;
            tradeTimeValue->setLong(time);
            if (config.jit) policy->setTradeTime(time);
            if (!universe.empty() && !universe.count(symbol)) continue;
            if (universeStep) stepSymbols.insert(symbol);
            if (snapshots)
                addSnapshotRow(h, r);
            else
                addBarRow(r);
        }
    }
    if (!barRowsBySymbol.empty()) carrySnapshotBarRows();
    // An unfinished step waits for the next append (or the end marker).
    if (tableRows && !stepRows.empty()) {
        VectorSP rows = Util::createVector(DT_INT, 0, static_cast<INDEX>(stepRows.size()));
        for (int r : stepRows) rows->append(new Int(r));
        policy->selectRows(rows, ConstantSP(), !snapshots, snapshots ? SNAPSHOT_INDICATOR : BAR_INDICATOR);
        policy->saveRows();
        stepRows.clear();
        pendingFromEarlierTable = true;
    }
}

void StockBacktestEngine::addBarRow(int r) {
    std::string symbol = columns[0]->getString(r);
    auto it = symbolMessages.find(symbol);
    if (it == symbolMessages.end()) {
        SymbolMessage message;
        message.dict = newDict();
        auto add = [&](const std::string& key, const ConstantSP& value) {
            message.dict->set(new String(key), value);
            message.values.push_back(value);
        };
        for (size_t j = 0; j < stockBarColNames.size(); ++j) {
            DATA_TYPE t = stockBarColTypes[j] == DT_SYMBOL ? DT_STRING : stockBarColTypes[j];
            add(stockBarColNames[j], t == DT_STRING ? ConstantSP(new String(symbol)) : Util::createConstant(t));
        }
        for (size_t k = 0; k < extraNames.size(); ++k) {
            DATA_TYPE t = columns[stockBarColNames.size() + k]->getType();
            add(extraNames[k], t == DT_STRING ? ConstantSP(new String("")) : Util::createConstant(t));
        }
        it = symbolMessages.emplace(symbol, std::move(message)).first;
    }
    if (config.matchingMode != 3) addSimulatorBar(r);
    SymbolMessage& message = it->second;
    // Columns after the symbol: tradeTime, open, low, high, close, volume, upLimitPrice, downLimitPrice.
    message.values[1]->setLong(columns[1]->getLong(r));
    for (int j = 2; j <= 5; ++j) message.values[j]->setDouble(columns[j]->getDouble(r));
    message.values[6]->setLong(columns[6]->getLong(r));
    message.values[7]->setDouble(columns[7]->getDouble(r));
    message.values[8]->setDouble(columns[8]->getDouble(r));
    for (size_t k = 0; k < extraNames.size(); ++k) {
        const ConstantSP& col = columns[stockBarColNames.size() + k];
        ConstantSP& value = message.values[stockBarColNames.size() + k];
        switch (col->getType()) {
            case DT_INT: value->setInt(col->getInt(r)); break;
            case DT_DOUBLE: value->setDouble(col->getDouble(r)); break;
            case DT_STRING: value->setString(QuorinString(col->getString(r))); break;
            default: value = col->get(r);  // array rows: a new value per row
                message.dict->set(new String(extraNames[k]), value);
        }
    }
    if (barMessages.count >= static_cast<int>(barMessages.messages.size())) {
        barMessages.messages.resize(barMessages.count + 16);
        barMessages.symbols.resize(barMessages.count + 16);
    }
    barMessages.messages[barMessages.count] = message.dict;
    barMessages.symbols[barMessages.count] = symbol;
    ++barMessages.count;

    double close = priceOrZero(columns[5]->getDouble(r));
    lastPrices[symbol] = close;
    if (!algoOrders.algoOrdersBySymbol.empty())
        monitorAlgorithmOrder(policy ? policy->heap : heap, symbol, columns[1]->getLong(r), close);
    limitUpPrices[symbol] = priceOrZero(columns[7]->getDouble(r));
    limitDownPrices[symbol] = priceOrZero(columns[8]->getDouble(r));
    highPrices[symbol] = priceOrZero(columns[4]->getDouble(r));
    lowPrices[symbol] = priceOrZero(columns[3]->getDouble(r));
    if (!summary.benchmarkStarted && symbol == config.benchmark && close != 0) {
        summary.benchmarkStarted = true;
        summary.benchmarkStartPrice = close;
        summary.benchmarkClosePrices.push_back(close);
    }
    stepRows.push_back(r);
}

void StockBacktestEngine::addSnapshotRow(Heap* h, int r) {
    std::string symbol = columns[0]->getString(r);
    if (callbackForSnapshot != 0) noteSnapshotBarRow(symbol, r);
    if (callbackForSnapshot == 2) {
        // Bars only: no snapshot message, the row feeds prices and the simulator.
        updateSnapshotPrices(h, symbol, r);
        return;
    }
    const std::vector<std::string>& names = quotationBuffer.expectedColNames;
    auto it = symbolMessages.find(symbol);
    if (it == symbolMessages.end()) {
        SymbolMessage message;
        message.dict = newDict();
        for (size_t j = 0; j < columns.size(); ++j) {
            const std::string& key = j < names.size() ? names[j] : extraNames[j - names.size()];
            DATA_TYPE t = columns[j]->getType();
            ConstantSP value = t == DT_STRING || t == DT_SYMBOL ? ConstantSP(new String(""))
                               : t < 64 ? Util::createConstant(t) : ConstantSP(new Void());
            message.dict->set(new String(key), value);
            message.values.push_back(value);
        }
        it = symbolMessages.emplace(symbol, std::move(message)).first;
    }
    SymbolMessage& message = it->second;
    for (size_t j = 0; j < columns.size(); ++j) {
        const ConstantSP& col = columns[j];
        ConstantSP& value = message.values[j];
        if (readRowValue(value, col, r)) {
            const std::string& key = j < names.size() ? names[j] : extraNames[j - names.size()];
            message.dict->set(new String(key), value);
        }
    }
    if (snapshotMessages.count >= static_cast<int>(snapshotMessages.messages.size())) {
        snapshotMessages.messages.resize(snapshotMessages.count + 16);
        snapshotMessages.symbols.resize(snapshotMessages.count + 16);
    }
    snapshotMessages.messages[snapshotMessages.count] = message.dict;
    snapshotMessages.symbols[snapshotMessages.count] = symbol;
    ++snapshotMessages.count;
    stepRows.push_back(r);
    updateSnapshotPrices(h, symbol, r);
}

void StockBacktestEngine::updateSnapshotPrices(Heap* h, const std::string& symbol, int r) {
    double last = priceOrZero(columns[3]->getDouble(r));
    lastPrices[symbol] = last;
    if (!algoOrders.algoOrdersBySymbol.empty()) monitorAlgorithmOrder(h, symbol, columns[timeIndex]->getLong(r), last);
    limitUpPrices[symbol] = priceOrZero(columns[4]->getDouble(r));
    limitDownPrices[symbol] = priceOrZero(columns[5]->getDouble(r));
    if (!summary.benchmarkStarted && symbol == config.benchmark && last != 0) {
        summary.benchmarkStarted = true;
        summary.benchmarkStartPrice = last;
        summary.benchmarkClosePrices.push_back(last);
    }
    if (config.matchingMode != 3) insertSimulatorQuote(h, r);
}

void StockBacktestEngine::noteSnapshotBarRow(const std::string& symbol, int row) {
    BarRowRef& ref = barRowsBySymbol[symbol];
    ref.row = row;
    ref.carried = false;
}

namespace {
VectorSP rowVector(const std::vector<int>& rows) {
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    v->appendInt(rows.data(), static_cast<int>(rows.size()));
    return v;
}
}  // namespace

TableSP StockBacktestEngine::snapshotBarTable(std::vector<BarRowRef*>* order) {
    std::vector<BarRowRef*> carried, current;
    for (auto& entry : barRowsBySymbol) (entry.second.carried ? carried : current).push_back(&entry.second);
    auto byRow = [](const BarRowRef* a, const BarRowRef* b) { return a->row < b->row; };
    std::sort(carried.begin(), carried.end(), byRow);
    std::sort(current.begin(), current.end(), byRow);
    std::vector<int> carriedRows, currentRows;
    for (BarRowRef* ref : carried) carriedRows.push_back(ref->row);
    for (BarRowRef* ref : current) currentRows.push_back(ref->row);
    if (order != nullptr) {
        order->assign(carried.begin(), carried.end());
        order->insert(order->end(), current.begin(), current.end());
    }
    // Rows of earlier tables come first: they are older.
    if (carried.empty() && order == nullptr) return new SubTable(orderedTable, rowVector(currentRows));
    TableSP bars = getEmptyQuotationSchema(orderedTable);
    if (!carried.empty()) appendTable(bars, new SubTable(carriedBarRows, rowVector(carriedRows)));
    if (!current.empty()) appendTable(bars, new SubTable(orderedTable, rowVector(currentRows)));
    return bars;
}

void StockBacktestEngine::carrySnapshotBarRows() {
    std::vector<BarRowRef*> order;
    TableSP rows = snapshotBarTable(&order);
    for (size_t i = 0; i < order.size(); ++i) {
        order[i]->row = static_cast<int>(i);
        order[i]->carried = true;
    }
    carriedBarRows = rows;
}

void StockBacktestEngine::closeSnapshotBar(Heap* h) {
    if (barRowsBySymbol.empty()) return;
    TableSP bars = snapshotBarTable(nullptr);
    barRowsBySymbol.clear();
    carriedBarRows = TableSP();
    policy->setBarTime(nextBarTime);
    policy->onSnapshotBar(h, bars);
}

void StockBacktestEngine::startTradeDay(Heap* h, int date, long long time, bool xshePrevPrices) {
    int previous = tradeDate;
    tradeDate = date;
    applyInitialPositions();
    if (xshePrevPrices) setXSHEPrevPrice(h, date);
    if (!dividendInfo.byRecordDate.isNull()) handleDividends(previous, date);
    tradeDateValue->setInt(date);
    tradeTimeValue->setLong(time);
    policy->setTradeDate(date);
    policy->setTradeTime(time);
    updateOnTime(date, policy->onTimeData, onTimeCallbacks, 0);
    policy->beforeTrade(h);
    summary.inTradingDay = true;
}

void StockBacktestEngine::flushStep(Heap* h) {
    if (config.dataType == MINUTE_BAR && !universe.empty()) stepSymbols.clear();
    if (callbackForSnapshot == 2) return;  // bars only: no snapshot step
    bool tableRows = config.msgAsTable || config.jit || policy->barIndicator || policy->snapshotIndicator;
    if (stepMessages().count == 0 && !(tableRows && pendingFromEarlierTable)) {
        stepRows.clear();
        return;
    }
    if (tableRows) {
        VectorSP rows = Util::createVector(DT_INT, 0, static_cast<INDEX>(stepRows.size()));
        for (int r : stepRows) rows->append(new Int(r));
        policy->selectRows(rows, ConstantSP(), !snapshots, snapshots ? SNAPSHOT_INDICATOR : BAR_INDICATOR);
    }
    stepRows.clear();
    pendingFromEarlierTable = false;
    if (snapshots) {
        bool perMessage = config.createdByCreateBacktester && !config.msgAsPiecesOnSnapshot;
        policy->onSnapshot(h, &snapshotMessages, perMessage, lastQuotationTime);
        snapshotMessages.count = 0;
        return;
    }
    // Resting orders meet this step's bars before the strategy sees them.
    if (config.matchingMode != 3) insertSimulatorBars(h);
    policy->setBarTime(lastQuotationTime);
    policy->onBar(h, &barMessages, lastQuotationTime);
    barMessages.count = 0;
}

void StockBacktestEngine::finishRun(Heap* h) {
    setEnd(false, "");
    // The step the last append left pending reaches the strategy first.
    if (ticks) {
        closeTickStep(h);
    } else {
        flushStep(h);
        closeSnapshotBar(h);
    }
    handleAfterTrade(h, false);
    policy->finalize(h);
    dropTickIndicators(h);
}

void StockBacktestEngine::appendEndMarker(Heap* h) {
    policy->heap = h;
    isRunning = true;
    try {
        finishRun(h);
    } catch (...) {
        isRunning = false;
        throw;
    }
    isRunning = false;
}

void StockBacktestEngine::uninitialize(Heap* h) {
    if (policy) policy->dropIndicators(h);
    dropTickIndicators(h);
    stopSimulator(h);
}

void StockBacktestEngine::applyInitialPositions() {
    if (initialPositionsApplied) return;
    initialPositionsApplied = true;
    if (config.initialPosition.isNull()) return;
    TableSP t = config.initialPosition.getAs<Table>();
    for (INDEX r = 0; r < t->size(); ++r) {
        std::string symbol = t->getColumn(0)->getString(r);
        long long qty = t->getColumn(1)->getLong(r);
        double cost = t->getColumn(2)->getDouble(r);
        double close = t->getColumn(3)->getDouble(r);
        checkSetPosition(qty, cost, close, false);
        setPositionImpl(symbol, qty, cost, close, false, true);
    }
}

namespace {
BacktestEngine* buildStockEngine(const EngineCreation& c) { return new StockBacktestEngine(c.heap, c.name, c.config, c.id); }
const BacktestEngineRegistration stockRegistration(STOCK, buildStockEngine);
}  // namespace

}  // namespace qrn::BacktestPlugin
