// Engine core: the strategy's callbacks, the walk over appended bars and
// snapshots (time steps, the processing window, bars built from snapshots)
// and the trade-day cycle up to END.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "BacktestEngine.h"
#include "PluginTypeUtils.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Heap.h"
#include "MarketRowRefusals.h"
#include "Output.h"
#include "Scalar.h"
#include "Session.h"
#include "StringVector.h"
#include "SubTable.h"
#include "Table.h"
#include "TextCompare.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "Util.h"
#include "Void.h"
#include "PluginBasics.h"
#include "RowWalk.h"

namespace qrn::BacktestPlugin {

namespace {

int indexOf(const std::vector<std::string>& names, std::initializer_list<const char*> candidates) {
    for (const char* c : candidates) {
        auto it = std::find(names.begin(), names.end(), c);
        if (it != names.end()) return static_cast<int>(it - names.begin());
    }
    return -1;
}
}  // namespace

// ---- callbacks

void BacktestEngine::initializeEngineHelper(Heap* h, const StrategyCallbacks& given) {
    callbacks = given;
    createStrategyCaller(h);
    onTimeCallbacks = setOnTimeCallback(given.onTimer, config.dataType == DAILY_BAR, policy->onTimeData);
    if (!onTimeCallbacks.empty()) checkOnTimeCallbacks();
    bool hasTimer = !onTimeCallbacks.empty() || policy->onTimeData.isDayFrequency;
    if (snapshots) {
        std::string mode = std::to_string(callbackForSnapshot);
        if (callbackForSnapshot != 2 && callbacks.onSnapshot.isNull()) fail("Must set onSnapshot in snasphot mode " + mode + ".");
        if (callbackForSnapshot != 0 && callbacks.onBar.isNull()) fail("Must set onBar in snasphot mode " + mode + ".");
        if (callbackForSnapshot == 0) callbacks.onBar = FunctionDefSP();
        if (callbackForSnapshot == 2) callbacks.onSnapshot = FunctionDefSP();
    } else if (ticks) {
        // No tick step runs timers: one taken would never be called.
        if (!given.onTimer.isNull() && !given.onTimer->isNull()) fail("Not support onTimer in tick data type.");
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
    bindStrategyCaller(map);
    inInitialize = true;
    try {
        policy->initialize(h);
    } catch (...) {
        inInitialize = false;
        throw;
    }
    inInitialize = false;
}

void BacktestEngine::createStrategyCaller(Heap* h) {
    if (config.jit)
        policy = std::make_shared<UserPolicyJIT>(this, jitContextClass);
    else
        policy = std::make_shared<UserPolicyInterpreter>(this, config.msgAsTable);
    policy->heap = h;
    policy->timersPerMessage = timersPerMessage;
}

void BacktestEngine::bindStrategyCaller(std::unordered_map<UserCallbackType, FunctionDefSP>& map) {
    // The JIT context class is built from the user's own entries; it adds the engine's.
    policy->setCallbacks(map,
                         config.jit ? (config.context.isNull() ? ConstantSP(corerows::newDict()) : config.context) : context);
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
}

void BacktestEngine::firstFeed(Heap* h, const TableSP& table) {
    // Indicator subscriptions are made in initialize; it runs again now that
    // the quotation schema is known, with the first table at hand.
    resubscribePending = false;
    currentTable = table;
    subscriptions.clear();
    resubscribeTable = table;
    inInitialize = true;
    resubscribing = true;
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

// ---- feeding

void BacktestEngine::appendQuotationMsgHelper(Heap* h, const TableSP& table) {
    policy->heap = h;
    bindTable(table);
    bindSimulatorFeed();
    if (resubscribePending) firstFeed(h, table);
    // The layout and the subscriptions were checked: now the rows, before any is walked.
    refuseUnplaceableRows(table, quotationBuffer.expectedColNames, readsUnderlyingOutsideSchema(),
                          [&](long long limit, std::string& column, std::string& text) {
                              return firstRefusedRecord(table, limit, column, text);
                          });
    walkQuotation(h, table);
}

void BacktestEngine::walkQuotation(Heap* h, const TableSP& table) { walkBars(h, table); }

void BacktestEngine::bindTable(const TableSP& table) {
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
    const std::vector<std::string>& schemaNames = quotationBuffer.expectedColNames;
    int schemaCount = quotationBuffer.expectedColCount;
    std::vector<bool> bound(n, false);
    settleMessages();
    columns.assign(schemaCount, ConstantSP());
    for (int j = 0; j < schemaCount; ++j) {
        int pos = quotationBuffer.colIndexByName.at(schemaNames[j]);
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
    if (lastNames.empty()) {
        for (int i = 0; i < n; ++i) {
            lastNames.push_back(table->getColumnName(i));
            lastTypes.push_back(table->getColumnType(i));
        }
        extraNames = names;
        // The columns the core reads, found by name once.
        timeIndex = indexOf(schemaNames, {"timestamp", "tradeTime", "tradeDate"});
        tradeDateIndex = indexOf(schemaNames, {"tradingDay"});
        lastPriceIndex = indexOf(schemaNames, {"close", "lastPrice"});
        upLimitIndex = indexOf(schemaNames, {"upLimitPrice"});
        downLimitIndex = indexOf(schemaNames, {"downLimitPrice"});
        highIndex = snapshots ? -1 : indexOf(schemaNames, {"high", "highPrice"});
        lowIndex = snapshots ? -1 : indexOf(schemaNames, {"low", "lowPrice"});
        if (timeIndex < 0) fail("The quotation schema has no time column.");
    }
    if (snapshots && callbackForSnapshot != 0) {
        std::vector<std::string> allNames = schemaNames;
        allNames.insert(allNames.end(), names.begin(), names.end());
        orderedTable = Util::createTable(allNames, columns);
    }
    currentTable = table;
}

int BacktestEngine::rowDate(int row, long long time) const {
    if (tradeDateIndex >= 0 && windowInDays) return columns[tradeDateIndex]->getInt(row);
    return corerows::dayOf(time);
}

void BacktestEngine::walkBars(Heap* h, const TableSP& table) {
    // Bar and snapshot rows: their texts and kept prices read a block at a time into walkBlock.
    struct BarRows {
        static constexpr int blockRows() { return WalkBlock::ROWS; }
        BacktestEngine& e;
        bool tableRows, universeStep;
        std::string scratch;
        std::string_view text;
        SymbolRecord* record = nullptr;
        // Rows are read from the block only while this walk runs.
        ~BarRows() {
            e.walkBlock.count = 0;
            e.walkBlock.packedTexts.reset();
        }
        void readBlock(int first, int count) { e.readWalkBlock(first, count); }
        long long time(int b) const { return e.walkBlock.times[b]; }
        void beforeRow(Heap* h, int) {
            if (universeStep && e.stepSymbols.size() >= e.universe.size()) e.flushStep(h);
        }
        RowKind open(Heap*, int b) {
            if (e.walkBlock.textsRead) {
                text = e.walkBlock.texts[b];
            } else {
                scratch = e.columns[0]->getString(e.walkBlock.first + b);
                text = scratch;
            }
            return text == "END" ? RowKind::END : RowKind::ROW;
        }
        int date(int row, long long time) const {
            return e.walkBlock.daysRead ? e.walkBlock.days[row - e.walkBlock.first] : e.rowDate(row, time);
        }
        bool outside(long long time, int date) const { return e.outsideWindow(time, date); }
        bool startsDay(long long, int date) const { return date != e.lastQuotationDate; }
        bool beforeDay(Heap*, int, long long time, int) {
            // The symbol's record, found where the step's order puts it: a new time starts a step.
            size_t position = e.lastQuotationTime != time ? 0 : static_cast<size_t>(e.stepMessages().count);
            record = &e.recordOfText(text, position);
            return true;
        }
        bool take(Heap* h, int b, long long time, int date) {
            e.stepWithinDay(h, time, date);
            if (e.isEnded()) return false;
            if (!e.universe.empty() && !e.universe.count(*record->symbol)) {
                e.stepRowsOutside = true;
                return true;
            }
            if (universeStep) e.stepSymbols.insert(*record->symbol);
            e.addStepRow(h, *record, e.walkBlock.first + b);
            return true;
        }
        void tableEnd(Heap* h) {
            if (!e.barRowsBySymbol.empty()) e.carrySnapshotBarRows();
            e.flushSimulatorFeed(h);
            // An unfinished step waits for the next append (or the end marker).
            if (tableRows && !e.stepRows.empty()) {
                e.policy->selectStepRows(e.stepRows, !e.snapshots, e.snapshots ? SNAPSHOT_INDICATOR : BAR_INDICATOR);
                e.policy->saveRows();
                e.stepRows.clear();
                e.pendingFromEarlierTable = true;
            }
        }
    };
    bool tableRows = config.msgAsTable || config.jit || policy->barIndicator || policy->snapshotIndicator ||
                     policy->snapshotBarIndicator;
    if (tableRows) policy->prepareTable(h, table, false);
    BarRows rows{*this, tableRows, config.dataType == MINUTE_BAR && !universe.empty()};
    walkRows(h, table->size(), rows);
}

void BacktestEngine::readWalkBlock(int first, int count) {
    WalkBlock& w = walkBlock;
    w.first = first;
    w.count = count;
    const long long* times = columns[timeIndex]->getLongConst(first, count, w.times);
    if (times != w.times) std::copy(times, times + count, w.times);
    const int priceColumns[5] = {lastPriceIndex, upLimitIndex, downLimitIndex, highIndex, lowIndex};
    for (int k = 0; k < 5; ++k)
        w.pricesRead[k] = priceColumns[k] >= 0 && columns[priceColumns[k]]->getDouble(first, count, w.prices[k]);
    w.daysRead = tradeDateIndex >= 0 && windowInDays && columns[tradeDateIndex]->getInt(first, count, w.days);
    // Texts read in packed are viewed where they lie: nothing is copied, and no string of the column is made.
    auto* strings = dynamic_cast<const StringVector*>(columns[0].get());
    w.packedTexts = strings != nullptr ? strings->packedTexts() : nullptr;
    if (w.packedTexts != nullptr) {
        for (int b = 0; b < count; ++b) w.texts[b] = w.packedTexts->text(first + b);
        w.textsRead = true;
        return;
    }
    QuorinString* texts[WalkBlock::ROWS];
    w.textsRead = columns[0]->getString(first, count, texts);
    if (!w.textsRead) return;
    for (int b = 0; b < count; ++b) {
        const QuorinString& text = *texts[b];
        if (text.isInline()) {
            // An inline text is its whole object.
            std::memcpy(w.inlineTexts[b], text.data(), sizeof(QuorinString));
            w.texts[b] = std::string_view(w.inlineTexts[b], text.size());
        } else {
            if (w.longTexts.empty()) w.longTexts.resize(WalkBlock::ROWS);
            w.longTexts[b].assign(text.data(), text.size());
            w.texts[b] = w.longTexts[b];
        }
    }
}

bool BacktestEngine::changeDay(Heap* h, int date, long long time) {
    checkRowDate(date, lastQuotationDate);
    std::vector<int> daysWithoutData = tradeDaysBefore(date);
    if (lastQuotationDate != 0) {
        if (deliversStepBeforeDayEnd()) {
            // Beside onSnapshot the new day's row closes the bar under way: the old day's last step sees its end.
            if (callbackForSnapshot == 1 && nextBarTime != 0 && time > nextBarTime) policy->setBarTime(nextBarTime);
            closeDayStep(h);
            // The run ended during that step: its day is settled, no other day begins.
            if (isEnded()) return false;
        }
        handleAfterTrade(h, false);
        updateAllDates();
        // Such a day keeps the last row's time: no row of it sets one.
        for (int day : daysWithoutData) {
            startTradeDay(h, day, lastQuotationTime, 0);
            if (isEnded()) return false;
            handleAfterTrade(h, false);
            updateAllDates();
        }
    }
    // Bars only: the day's last bar went to the strategy with its day, the new day opens its own.
    if (callbackForSnapshot == 2) nextBarTime = 0;
    startTradeDay(h, date, time, time);
    lastQuotationDate = date;
    return true;
}

void BacktestEngine::computeMaxMarginRatioOnFrequency(long long time) {
    long long boundary = time / 60000 * 60000 + 60000;
    if (nextMarginRatioMinute == 0) nextMarginRatioMinute = boundary;
    if (time <= nextMarginRatioMinute) return;
    nextMarginRatioMinute = boundary;
    computeMaxMarginRatio();
}

void BacktestEngine::closeDayStep(Heap* h) {
    flushStep(h);
    // With onBar only, the day's last bar carries the day's last prices: it reaches the strategy
    // before the day ends. Beside onSnapshot the bar stays open: the first row after it closes it,
    // after the new day's beforeTrading.
    if (callbackForSnapshot == 2) closeSnapshotBar(h);
}

void BacktestEngine::stepWithinDay(Heap* h, long long time, int date) {
    // A run the new day's start ended hands over no bar.
    if (callbackForSnapshot != 0 && !isEnded()) {
        // A bar ends at the first multiple of the frequency after the row that opens it and holds
        // the rows up to its end included; a later row closes it, after its last snapshot step.
        long long barEnd = time - time % barFrequency + barFrequency;
        if (nextBarTime == 0) {
            nextBarTime = barEnd;
        } else if (time > nextBarTime) {
            // The bar's end is known from the row that closes it: the closing step already sees it.
            policy->setBarTime(nextBarTime);
            flushStep(h);
            closeSnapshotBar(h);
            nextBarTime = barEnd;
            if (isEnded()) return;
        }
    }
    if (lastQuotationTime != 0 && lastQuotationTime != time) {
        flushStep(h);
        if (isEnded()) return;
    }
    if (snapshots && !config.isMultiAssetAccount) computeMaxMarginRatioOnFrequency(time);
    bool newStep = lastQuotationTime != time;
    lastQuotationTime = time;
    lastQuotationDate = date;
    statusData.snapshotTimestamp = time;
    writeContextTime(context, "tradeTime", time, contextTradeTime);
    if (config.jit) policy->setTradeTime(time);
    if (newStep) runStepParts(h, time);
}

void BacktestEngine::addStepRow(Heap* h, SymbolRecord& record, int r) {
    const std::string& symbol = *record.symbol;
    if (takeStepRow(h, symbol, r)) return;
    rowRecord = &record;
    struct Clear {
        SymbolRecord*& record;
        ~Clear() { record = nullptr; }
    } clear{rowRecord};
    if (callbackForSnapshot != 0) noteSnapshotBarRow(symbol, r);
    if (callbackForSnapshot == 2) {
        // Bars only: no snapshot message, the row feeds prices and the simulator.
        updateRowPrices(h, symbol, r);
        onQuotationRow(h, symbol, r);
        // Watched algorithm orders see the row after the simulator did: a closing order meets this row.
        if (!algoOrders.algoOrdersBySymbol.empty())
            monitorAlgorithmOrder(h, symbol, columns[timeIndex]->getLong(r), watchedPrice(symbol, r));
        return;
    }
    MsgDict& step = stepMessages();
    if (step.count >= static_cast<int>(step.messages.size())) {
        step.messages.resize(step.count + 16);
        step.symbols.resize(step.count + 16);
    }
    // Table messages and JIT instances are read from the step's rows: no dictionary is filled.
    if (!config.msgAsTable && !config.jit) {
        if (step.count == 0) {
            // A step that never reached the strategy.
            stepMessageObjects.clear();
            repeatedMessages.clear();
            ++messageStep;
        }
        if (rowRecord->messageStep == messageStep && !rowRecord->message.isNull()) {
            // A second row of the symbol in this step: the earlier row keeps its message.
            repeatedMessages.push_back(rowRecord->message);
            rowRecord->message = ObjectPtr<StepMessage>();
        }
        rowRecord->messageStep = messageStep;
        step.messages[step.count] = symbolMessage(*rowRecord, symbol, r);
        step.symbols[step.count] = symbol;
        stepMessageObjects.push_back(rowRecord->message.get());
    }
    ++step.count;
    stepRows.push_back(r);
    updateRowPrices(h, symbol, r);
    onQuotationRow(h, symbol, r);
    if (!algoOrders.algoOrdersBySymbol.empty())
        monitorAlgorithmOrder(h, symbol, columns[timeIndex]->getLong(r), watchedPrice(symbol, r));
}

BacktestEngine::SymbolRecord& BacktestEngine::recordOf(const std::string& symbol, size_t position) {
    if (position < recordsByPosition.size()) {
        SymbolRecord* guess = recordsByPosition[position];
        // The walk passes the record's own key.
        if (guess != nullptr && (guess->symbol == &symbol || *guess->symbol == symbol)) return *guess;
    } else {
        recordsByPosition.resize(position + 1, nullptr);
    }
    auto it = symbolRecords.try_emplace(symbol).first;
    it->second.symbol = &it->first;
    recordsByPosition[position] = &it->second;
    return it->second;
}

BacktestEngine::SymbolRecord& BacktestEngine::recordOfText(std::string_view symbol, size_t position) {
    if (position < recordsByPosition.size()) {
        SymbolRecord* guess = recordsByPosition[position];
        if (guess != nullptr && sameText(*guess->symbol, symbol)) return *guess;
    }
    return recordOf(std::string(symbol), position);
}

DictionarySP BacktestEngine::symbolMessage(SymbolRecord& record, const std::string& symbol, int r) {
    // One message per symbol (a row of it earlier in the step keeps its own), its value objects
    // refilled in place from step to step.
    if (record.message.isNull() || record.message->detached())
        record.message = new StepMessage(symbol, &columns, &quotationBuffer.expectedColNames, &extraNames,
                                         quotationBuffer.expectedColTypes, !snapshots);
    record.message->point(r);
    return record.message;
}

void BacktestEngine::detachKeptMessages(MsgDict& step) {
    if (stepMessageObjects.empty()) return;
    step.releaseKeptWrapper();
    int n = std::min(static_cast<int>(stepMessageObjects.size()), static_cast<int>(step.messages.size()));
    for (int i = 0; i < n; ++i) {
        StepMessage* message = stepMessageObjects[i];
        if (step.messages[i].get() != message) continue;
        // The engine's holders: the symbol's record, this slot and the engine's wrapper.
        int engineHolds = 2 + (step.wrapperHolds(i, message) ? 1 : 0);
        if (message->heldOutside(engineHolds)) message->detach();
        // No slot outlives its step, so the next count sees only this step's slot.
        step.messages[i] = ConstantSP();
    }
    stepMessageObjects.clear();
    // No later step reuses them: they keep their rows for whoever still holds them.
    for (ObjectPtr<StepMessage>& message : repeatedMessages) message->detach();
    repeatedMessages.clear();
}

void BacktestEngine::settleMessages() {
    for (auto& entry : symbolRecords)
        if (!entry.second.message.isNull()) entry.second.message->settle();
    for (ObjectPtr<StepMessage>& message : repeatedMessages) message->settle();
}

void BacktestEngine::updateRowPrices(Heap* h, const std::string& symbol, int r) {
    // A step's row knows its symbol's record, which keeps the slots after the first lookup.
    RowPriceSlots* known = rowRecord != nullptr ? rowRecord->prices : nullptr;
    if (known == nullptr) {
        auto found = rowPriceSlots.find(symbol);
        if (found == rowPriceSlots.end()) {
            // The last price's slot is taken with the symbol's first price: until then it has none.
            RowPriceSlots slots;
            if (upLimitIndex >= 0) slots.up = &limitUpPrices[symbol];
            if (downLimitIndex >= 0) slots.down = &limitDownPrices[symbol];
            if (highIndex >= 0) slots.high = &highPrices[symbol];
            if (lowIndex >= 0) slots.low = &lowPrices[symbol];
            found = rowPriceSlots.emplace(symbol, slots).first;
        }
        known = &found->second;
        if (rowRecord != nullptr) rowRecord->prices = known;
    }
    RowPriceSlots& slots = *known;
    double last = lastPriceIndex < 0 ? 0.0 : rowPrice(0, r);
    // A row without a price keeps the symbol's last valid one (or none): nothing is valued at it.
    if (corerows::isPrice(last)) {
        if (slots.last == nullptr) slots.last = &lastPrices[symbol];
        *slots.last = last;
        noteBenchmarkPrice(symbol, last);
    }
    // A missing limit is no limit (0); a missing high or low is no bound either (NaN meets no limit).
    double* const others[4] = {slots.up, slots.down, slots.high, slots.low};
    for (int k = 0; k < 4; ++k) {
        if (others[k] == nullptr) continue;
        double v = rowPrice(k + 1, r);
        *others[k] = corerows::isPrice(v) ? v : k < 2 ? 0.0 : std::nan("");
    }
}

void BacktestEngine::startBenchmark(double price) {
    summary.benchmarkStarted = true;
    summary.benchmarkStartPrice = price;
    summary.benchmarkClosePrices.push_back(price);
}

double BacktestEngine::watchedPrice(const std::string& symbol, int r) const {
    // NaN meets no take-profit or stop price: a row without a price only lets expiries run.
    if (lastPriceIndex >= 0 && !corerows::isPrice(rowPrice(0, r))) return std::numeric_limits<double>::quiet_NaN();
    auto it = lastPrices.find(symbol);
    return it == lastPrices.end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
}

double BacktestEngine::priceOf(const std::string& symbol) const {
    auto it = lastPrices.find(symbol);
    if (it == lastPrices.end())
        fail("Market data for symbol " + symbol + " has not been received yet, and its last price is unavailable.");
    return it->second;
}

// ---- bars built from snapshots

void BacktestEngine::noteSnapshotBarRow(const std::string& symbol, int row) {
    BarRowRef& ref = barRowsBySymbol[symbol];
    ref.row = row;
    ref.carried = false;
}

TableSP BacktestEngine::snapshotBarTable(std::vector<BarRowRef*>* order) {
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

void BacktestEngine::carrySnapshotBarRows() {
    std::vector<BarRowRef*> order;
    TableSP rows = snapshotBarTable(&order);
    for (size_t i = 0; i < order.size(); ++i) {
        order[i]->row = static_cast<int>(i);
        order[i]->carried = true;
    }
    carriedBarRows = rows;
}

void BacktestEngine::closeSnapshotBar(Heap* h) {
    if (barRowsBySymbol.empty()) return;
    TableSP bars = snapshotBarTable(nullptr);
    barRowsBySymbol.clear();
    carriedBarRows = TableSP();
    policy->setBarTime(nextBarTime);
    policy->onSnapshotBar(h, bars);
}

// ---- steps and days

void BacktestEngine::startTradeDay(Heap* h, int date, long long time, long long firstQuotation) {
    if (isEnded()) return;  // no day begins after END
    daySettled = false;
    int previous = tradeDate;
    tradeDate = date;
    initBottomPosition();
    runDayStartParts(h, previous, date);
    onDayStart(h, previous, date);
    writeContextDate(context, "tradeDate", date, contextTradeDate);
    policy->setTradeDate(date);
    if (dayStartSetsTradeTime()) {
        writeContextTime(context, "tradeTime", time, contextTradeTime);
        policy->setTradeTime(time);
    }
    updateOnTime(date, previous, policy->onTimeData, onTimeCallbacks, firstQuotation);
    policy->beforeTrade(h);
    if (!isEnded()) afterBeforeTrading(h, date);
    summary.inTradingDay = true;
}

void BacktestEngine::flushStep(Heap* h) {
    if (config.dataType == MINUTE_BAR && !universe.empty()) stepSymbols.clear();
    if (callbackForSnapshot == 2) return;  // bars only: no snapshot step
    flushOwnStep(h);
    bool tableRows = config.msgAsTable || config.jit || policy->barIndicator || policy->snapshotIndicator ||
                     policy->snapshotBarIndicator;
    bool outsideOnly = stepRowsOutside && !snapshots && barStepsOutsideUniverse();
    stepRowsOutside = false;
    if (stepMessages().count == 0 && !(tableRows && pendingFromEarlierTable) && !outsideOnly) {
        stepRows.clear();
        return;
    }
    if (tableRows)
        policy->selectStepRows(stepRows, !snapshots, snapshots ? SNAPSHOT_INDICATOR : BAR_INDICATOR);
    stepRows.clear();
    pendingFromEarlierTable = false;
    if (snapshots) {
        bool perMessage = config.createdByCreateBacktester && !config.msgAsPiecesOnSnapshot;
        policy->onSnapshot(h, &snapshotMessages, perMessage, lastQuotationTime);
        snapshotMessages.count = 0;
        detachKeptMessages(snapshotMessages);
        afterStep(h);
        return;
    }
    // Resting orders meet this step's bars before the strategy sees them.
    beforeBarStep(h);
    policy->setBarTime(lastQuotationTime);
    policy->onBar(h, &barMessages, lastQuotationTime);
    barMessages.count = 0;
    detachKeptMessages(barMessages);
    afterStep(h);
}

void BacktestEngine::closePendingStep(Heap* h) {
    flushStep(h);
    closeSnapshotBar(h);
}

void BacktestEngine::finishRun(Heap* h) {
    bool endLast = endsAfterFinalize();
    if (!endLast) setEnd(false, "");
    // The step the last append left pending reaches the strategy first.
    closePendingStep(h);
    handleAfterTrade(h, false);
    beforeFinalize(h);
    finalizeRun(h);
    afterFinalize(h);
    if (endLast) setEnd(false, "");
}

void BacktestEngine::finalizeRun(Heap* h) {
    if (finalized) return;
    finalized = true;
    policy->finalize(h);
}

void BacktestEngine::appendEndMarkerHelper(Heap* h) {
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

// ---- an account engine driven by a multi-asset engine

void BacktestEngine::adoptContext(const ConstantSP& shared) {
    context = shared;
}

void BacktestEngine::refuseUnplaceableAccountRows(const TableSP& table) const {
    refuseUnplaceableRows(table, quotationBuffer.expectedColNames);
}

void BacktestEngine::bindAccountTable(Heap* h, const TableSP& table, bool layoutOnly) {
    policy->heap = h;
    // Snapshots of the last table that no order called for go in before its rows are let go.
    flushSimulatorFeed(h);
    if (layoutOnly) {
        // A table of several accounts: this account reads the columns of its own layout.
        const std::vector<std::string>& names = quotationBuffer.expectedColNames;
        std::vector<ConstantSP> cols;
        for (const std::string& n : names) {
            if (!table->contain(n)) fail("The quotation table has no column " + n + ".");
            cols.push_back(table->getColumn(n));
        }
        bindTable(Util::createTable(names, cols));
    } else {
        bindTable(table);
    }
    resubscribePending = false;
    bindSimulatorFeed();
}

void BacktestEngine::insertMultiBarData(Heap* h, int row) {
    const std::string symbol = columns[0]->getString(row);
    updateRowPrices(h, symbol, row);
    onQuotationRow(h, symbol, row);
}

void BacktestEngine::insertMultiSnapData(Heap* h, int row) { insertMultiBarData(h, row); }

void BacktestEngine::accountStepStart(Heap* h, long long time) {
    lastQuotationTime = time;
    policy->heap = h;
}

void BacktestEngine::accountBeforeStrategy(Heap* h) {
    if (!snapshots) beforeBarStep(h);
}

void BacktestEngine::accountAfterStrategy(Heap* h) { afterStep(h); }

void BacktestEngine::accountDayStart(Heap* h, int date, long long time) {
    lastQuotationDate = date;
    lastQuotationTime = time;
    startTradeDay(h, date, time, time);
}

bool BacktestEngine::accountDayEnd(Heap* h) { return dayEndPreparation(h, false); }

void BacktestEngine::accountDayResults() { dayEndSettlement(); }

void BacktestEngine::accountNextDate() { updateAllDates(); }

void BacktestEngine::uninitializeHelper(Heap* h) {
    if (policy) policy->dropIndicators(h);
    stopSimulators(h);
}

}  // namespace qrn::BacktestPlugin
