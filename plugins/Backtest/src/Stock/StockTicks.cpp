// Stock engine: tick-by-tick data, with bars at a frequency (data type 5) or
// with snapshot rows (data type 6). Entrust and trade rows go into the two
// tick engines of the simulator before the step's callbacks run; then onTick
// gets the step's entrust messages and its trade messages, and onSnapshot the
// simulator's order books of the step (data type 5) or the step's snapshot
// rows (data type 6).
#include <algorithm>
#include <limits>
#include <tuple>

#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "BacktestJit.h"
#include "FunctionUtil.h"
#include "PluginTypeUtils.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SimulatorPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "Stock/StockTickEngine.h"
#include "CoreRows.h"
#include "SubTable.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"
#include "RowWalk.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

// Schema positions of the tick columns (data types 5 and 6).
enum TickColumn : int {
    // Positions in the tick schema that the engine reads through columns[]; no column of position
    // 10 is named here, so the sequence number sits at 11 and the snapshot fields follow it.
    SYMBOL_COL = 0,
    SOURCE_COL = 1,
    TIME_COL = 2,
    SOURCE_TYPE_COL = 3,
    ORDER_TYPE_COL = 4,
    PRICE_COL = 5,
    QTY_COL = 6,
    BUY_NO_COL = 7,
    SELL_NO_COL = 8,
    DIRECTION_COL = 9,
    SEQ_NUM_COL = 11,
    LAST_PRICE_COL = 12,
    UP_LIMIT_COL = 13,
    DOWN_LIMIT_COL = 14,
};

// Builds the DT_INT row list that a SubTable takes as its index: for rows {3, 7} the view shows
// row 3 then row 7 of its table, in that order. Capacity is reserved for all rows and they are
// appended in one call.
VectorSP rowIndex(const std::vector<int>& rows) {
    VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    index->appendInt(rows.data(), static_cast<int>(rows.size()));
    return index;
}
// Maps a subscription kind to the indicator class handed to createOwnIndicator and
// createBatchOwnIndicator; .at() throws std::out_of_range for any kind outside these four.
const std::map<std::string, std::string> TICK_INDICATOR_CLASSES{{"entrust", "StockEntrustIndicator"},
                                                                {"trade", "StockTradeIndicator"},
                                                                {"tick", "StockTickIndicator"},
                                                                {"snapshot", "StockOnSnapshotIndicator"}};
}  // namespace

// Index 0 is the XSHG tick engine and index 1 the XSHE one, the same split feedTickSimulators uses
// for symbol sources 0 and 1.
const ConstantSP& StockBacktestEngine::tickEngineOf(const std::string& symbol) const {
    return simulators[isXSHGSymbol(symbol, true) ? 0 : 1];
}

// A row names its exchange twice: the suffix of its symbol sends the strategy's orders to a
// matcher, its symbolSource sends the row to one. Rows of a symbol fed to the other exchange's
// matcher would never meet its orders, so a row whose two disagree is refused. A source other than
// 0 and 1, or a symbol of another suffix, is refused as the row is walked.
long long StockBacktestEngine::firstRefusedRecord(const TableSP&, long long limit, std::string& column,
                                                  std::string& text) const {
    // Returns the position of the first refused row, filling column and text, or limit when none
    // is refused; an engine without tick data refuses nothing here.
    if (!ticks) return limit;
    // Scratch buffers for the get*Const reads, which hand back a pointer that may point into these
    // buffers or straight into the column.
    long long qtyBuf[BLOCK];
    int sourceBuf[BLOCK], kindBuf[BLOCK], exchangeBuf[BLOCK];
    QuorinString* symbolBuf[BLOCK];
    // Walks the rows in blocks of at most BLOCK; the last block holds only the rows left before
    // limit.
    for (INDEX first = 0; first < limit; first += BLOCK) {
        int len = static_cast<int>(std::min<INDEX>(BLOCK, limit - first));
        const long long* qtys = columns[QTY_COL]->getLongConst(first, len, qtyBuf);
        const int* sources = columns[SOURCE_TYPE_COL]->getIntConst(first, len, sourceBuf);
        const int* kinds = columns[ORDER_TYPE_COL]->getIntConst(first, len, kindBuf);
        const int* exchanges = columns[SOURCE_COL]->getIntConst(first, len, exchangeBuf);
        QuorinString** symbols = columns[SYMBOL_COL]->getStringConst(first, len, symbolBuf);
        for (int i = 0; i < len; ++i) {
            // Only sources 0 and 1 are compared with the suffix, and only when exchangeOfSuffix
            // recognises it (a result of 0 or more); a negative result skips the comparison.
            if (exchanges[i] == 0 || exchanges[i] == 1) {
                std::string_view symbol(symbols[i]->data(), symbols[i]->size());
                int named = exchangeOfSuffix(symbol);
                if (named >= 0 && named != exchanges[i]) {
                    column = quotationBuffer.expectedColNames[SOURCE_COL];
                    text = "symbolSource is " + std::to_string(exchanges[i]) + " (" +
                           (exchanges[i] == 0 ? "XSHG" : "XSHE") + "), but the symbol ends in " +
                           std::string(symbol.substr(symbol.find('.'))) + ".";
                    // first + i turns the offset inside the block back into a row number of the
                    // table.
                    return first + i;
                }
            }
            // Snapshot rows carry no record of their own; other source types are refused as they are walked.
            if (sources[i] != 0 && sources[i] != 1) continue;
            // A null result means the quantity is accepted for this source type and order type;
            // anything else names the refusal, which qtyRefusalText turns into the message.
            const char* refused = sim::qtyRefusalOf(sources[i], kinds[i], qtys[i]);
            if (refused == nullptr) continue;
            column = quotationBuffer.expectedColNames[QTY_COL];
            text = sim::qtyRefusalText(refused, qtys[i]);
            return first + i;
        }
    }
    // limit is the "nothing refused" answer, the same value the early return gives.
    return limit;
}

void StockBacktestEngine::walkTicks(Heap* h, const TableSP& table) {
    // Tick rows: a step ends when its time moves on (data type 6) or leaves its frequency step (data type 5).
    struct TickRows {
        // The block size walkRows reads with, the same BLOCK the buffers below are sized by.
        static constexpr int blockRows() { return BLOCK; }
        // The engine whose columns, window, step state and callbacks the walk drives.
        StockBacktestEngine& e;
        // True for data type 5: steps end at frequency boundaries rather than at a change of time.
        bool withBars;
        // References into the engine's columns, bound once when the walker is built.
        const ConstantSP& symbolCol = e.columns[SYMBOL_COL];
        const ConstantSP& timeCol = e.columns[TIME_COL];
        const ConstantSP& sourceTypeCol = e.columns[SOURCE_TYPE_COL];
        // Row number of the first row in the block last read; b in the methods below is an offset
        // from it.
        int first = 0;
        const int* sourceTypes = nullptr;
        const long long* times = nullptr;
        long long timeBuf[BLOCK];
        int typeBuf[BLOCK];
        std::string symbol;
        // Refreshes the source types and times for one block; time() and take() read them by
        // offset.
        void readBlock(int from, int count) {
            first = from;
            sourceTypes = sourceTypeCol->getIntConst(from, count, typeBuf);
            times = timeCol->getLongConst(from, count, timeBuf);
        }
        long long time(int b) const { return times[b]; }
        void beforeRow(Heap*, int) {}
        RowKind open(Heap*, int b) {
            // The symbol is kept for take(), which filters and records by it; a row whose symbol
            // is "END" is the end marker.
            symbol = symbolCol->getString(first + b);
            return symbol == "END" ? RowKind::END : RowKind::ROW;
        }
        int date(int, long long time) const { return corerows::dayOf(time); }
        bool outside(long long time, int date) const { return e.outsideWindow(time, date); }
        bool startsDay(long long, int date) const { return date != e.lastQuotationDate; }
        bool beforeDay(Heap* h, int, long long time, int date) {
            if (withBars) {
                // (time - 1) / frequency puts a time lying exactly on a boundary into the step
                // before it: with frequency 60000, times 1 through 60000 give step 0 and 60001
                // gives step 1.
                long long step = (time - 1) / e.config.frequency;
                // A row whose step is earlier than the current one fails, since that step has
                // already been delivered.
                if (step < e.lastFrequencyStep) fail("The timestamp of quotation must be incremental.");
                if (step > e.lastFrequencyStep) {
                    // The old step is closed before lastFrequencyStep moves on, because
                    // deliverSimulatorSnapshots stamps the books with lastFrequencyStep *
                    // frequency.
                    e.closeTickStep(h);
                    e.lastFrequencyStep = step;
                }
            } else if (date == e.lastQuotationDate && e.lastQuotationTime != 0 && time != e.lastQuotationTime) {
                e.closeTickStep(h);
            }
            return true;
        }
        bool take(Heap* h, int b, long long time, int) {
            // The clock, status timestamp, context tradeTime and policy trade time advance before
            // the universe filter, so a row of a symbol outside the universe still moves time on.
            e.lastQuotationTime = time;
            e.statusData.snapshotTimestamp = time;
            writeContextTime(e.context, "tradeTime", time, e.contextTradeTime);
            e.policy->setTradeTime(time);
            // An empty universe admits every symbol.
            if (!e.universe.empty() && !e.universe.count(symbol)) return true;
            e.addTickRow(h, first + b, symbol, sourceTypes[b], time);
            return true;
        }
        // An unfinished step waits for the next append (or the end marker).
        void tableEnd(Heap* h) { e.carryTickRows(h); }
    };
    // Every later day sets its own prices at its first row.
    if (lastQuotationTime == 0) setXSHEPrevPrice(h, config.startDate);
    // Data type 5 walks with bars; any other data type reaching here ends steps on a change of
    // time.
    TickRows rows{*this, config.dataType == TICK_WITH_BARS};
    walkRows(h, table->size(), rows);
}

void StockBacktestEngine::addTickRow(Heap* h, int r, const std::string& symbol, int sourceType, long long time) {
    // Source type 0 is an entrust row and 1 a trade row (as the messages below name them); 2 is a
    // snapshot row.
    if (sourceType == 0 || sourceType == 1) {
        int source = columns[SOURCE_COL]->getInt(r);
        if (source != 0 && source != 1) fail("invalid symbol source value.");
        int orderType = columns[ORDER_TYPE_COL]->getInt(r);
        if (sourceType == 1) {
            if (orderType != 0 && orderType != 1) fail("orderType must be 0 or 1 in trade quotation.");
        } else if (orderType != 1 && orderType != 2 && orderType != 3 && orderType != 10) {
            fail("orderType must be 1, 2, 3, 10 in entrust quotation.");
        }
        (source == 0 ? xshgStepSymbols : xsheStepSymbols).insert(symbol);
        // Rows and messages are only kept for delivery when an onBar callback exists; message
        // dictionaries are only built when neither the table form nor JIT delivery is used.
        if (!callbacks.onBar.isNull()) {
            (sourceType == 0 ? entrustRows : tradeRows).push_back(r);
            if (!config.msgAsTable && !config.jit)
                appendTickMessage(sourceType == 0 ? entrustMessages : tradeMessages, symbol, r);
        }
        if (config.matchingMode != 3) {
            // Consecutive rows of the same exchange share one run: sources 0, 0, 1, 0 give runs
            // ending at 2, 3 and 4, which feedTickSimulators feeds to their engines in that order.
            if (feedRuns.empty() || feedRuns.back().source != source) feedRuns.push_back(FeedRun{source, 0});
            feedRows.push_back(r);
            feedRuns.back().end = feedRows.size();
        } else if (config.dataType == TICK_WITH_BARS && sourceType == 1 && orderType == 0) {
            // Without the simulator's books the deals are the only prices of data type 5.
            updateTickLastPrice(h, symbol, columns[PRICE_COL]->getDouble(r), time);
        }
        return;
    }
    if (sourceType == 2) {
        if (config.dataType == TICK_WITH_BARS) fail("Invalid snapshot quotation in data type 5.");
        tickSnapshotRows.push_back(r);
        if (!config.msgAsTable && !config.jit) appendTickMessage(tickSnapshotMessages, symbol, r);
        // Limits are kept per symbol, with priceOrZero standing in for a missing price.
        limitUpPrices[symbol] = corerows::priceOrZero(columns[UP_LIMIT_COL]->getDouble(r));
        limitDownPrices[symbol] = corerows::priceOrZero(columns[DOWN_LIMIT_COL]->getDouble(r));
        // The row is queued so feedTickSimulators sets its limits in both engines; matching mode 3
        // has no engine to tell.
        if (config.matchingMode != 3) limitRows.push_back(r);
        updateTickLastPrice(h, symbol, columns[LAST_PRICE_COL]->getDouble(r), time);
        return;
    }
    // Any source type other than 0, 1 or 2 fails the run.
    fail("Invalid source type " + std::to_string(sourceType) + ".");
}

// Records a valid price as the symbol's last and benchmark price, then, only when algorithm orders
// exist, feeds the simulators and checks the symbol's algorithm orders against the price.
void StockBacktestEngine::updateTickLastPrice(Heap* h, const std::string& symbol, double price, long long time) {
    // A record without a price keeps the symbol's last one; NaN meets no watched order's price.
    if (corerows::isPrice(price)) {
        lastPrices[symbol] = price;
        noteBenchmarkPrice(symbol, price);
    } else {
        price = std::numeric_limits<double>::quiet_NaN();
    }
    // Without algorithm orders the queued rows wait for the step's close, when closeTickStep feeds
    // them.
    if (algoOrders.algoOrdersBySymbol.empty()) return;
    // A triggered child order meets the book with every row parsed so far.
    feedTickSimulators(h);
    monitorAlgorithmOrder(h, symbol, time, price);
}

// Fills the next message slot with row r. Slots persist across steps: count is how many are filled
// in this step, and slots past it are dictionaries from earlier steps that are reused when the
// strategy left them alone.
void StockBacktestEngine::appendTickMessage(TickMessages& messages, const std::string& symbol, int r) {
    const std::vector<std::string>& names = quotationBuffer.expectedColNames;
    size_t slot = static_cast<size_t>(messages.count);
    // A slot's dictionary the strategy kept or wrote to stays its own: the row goes into a new one.
    if (slot < messages.messages.size()) {
        const ConstantSP& kept = messages.messages[slot];
        // References the engine itself holds on the slot's dictionary: one from the slot list,
        // plus one when the wrapper dictionary holds it.
        int engineHolds = 1 + (messages.wrapperHolds(static_cast<int>(slot), kept.get()) ? 1 : 0);
        // A dictionary referenced beyond the engine, or whose version moved since it was filled,
        // is dropped together with every later slot, so this slot and the ones after it are built
        // anew.
        if (kept->heldOutside(engineHolds) ||
            static_cast<const Dictionary&>(*kept).version() != messages.filledVersions[slot]) {
            messages.messages.resize(slot);
            messages.symbols.resize(slot);
            messages.values.resize(slot);
            messages.filledVersions.resize(slot);
        }
    }
    // A new dictionary gets one placeholder per column: an empty String for string and symbol
    // columns, a typed constant for other scalar types and a Void for array types. Keys come from
    // expectedColNames, then extraNames for the columns past them.
    if (slot >= messages.messages.size()) {
        DictionarySP dict = corerows::newDict();
        std::vector<ConstantSP> values;
        for (size_t j = 0; j < columns.size(); ++j) {
            const std::string& key = j < names.size() ? names[j] : extraNames[j - names.size()];
            DATA_TYPE t = columns[j]->getType();
            ConstantSP value = t == DT_STRING || t == DT_SYMBOL ? ConstantSP(new String(""))
                               : t < ARRAY_TYPE_BASE        ? Util::createConstant(t)
                                                            : ConstantSP(new Void());
            dict->set(new String(key), value);
            values.push_back(value);
        }
        messages.messages.push_back(dict);
        messages.symbols.emplace_back();
        messages.values.push_back(std::move(values));
        messages.filledVersions.push_back(0);
    }
    std::vector<ConstantSP>& values = messages.values[slot];
    const ConstantSP& message = messages.messages[slot];
    for (size_t j = 0; j < columns.size(); ++j) {
        const ConstantSP& col = columns[j];
        ConstantSP& value = values[j];
        // The slot's dictionary and value list own the value; a field the strategy kept keeps its row.
        bool fresh = value->heldOutside(2);
        if (fresh) value = value->getValue();
        // The key is set again only when readRowValue returns true or the value was just replaced
        // by a copy; otherwise the dictionary keeps its existing entry.
        if (corerows::readRowValue(value, col, r, j == SYMBOL_COL ? &symbol : nullptr) || fresh) {
            const std::string& key = j < names.size() ? names[j] : extraNames[j - names.size()];
            message->set(new String(key), value);
        }
    }
    // The version after filling is the mark a later reuse compares against, so any write by the
    // strategy shows as a changed version.
    messages.filledVersions[slot] = static_cast<const Dictionary&>(*message).version();
    messages.symbols[slot] = symbol;
    ++messages.count;
}

void StockBacktestEngine::feedTickSimulators(Heap* h) {
    // Clears the queued rows and runs on every exit from this method, a thrown exception included,
    // so no row is fed twice.
    struct Fed {
        StockBacktestEngine& e;
        ~Fed() {
            e.feedRows.clear();
            e.feedRuns.clear();
        }
    } fed{*this};
    if (!feedRows.empty()) {
        // Every field of the fed rows read once, straight into the arrays the tick engines take.
        auto& f = feedScratch;
        const INDEX* rows = feedRows.data();
        int n = static_cast<int>(feedRows.size());
        f.strings.resize(n);
        f.names.resize(n);
        for (auto& values : f.longs) values.resize(n);
        for (auto& values : f.ints) values.resize(n);
        f.prices.resize(n);
        columns[SYMBOL_COL]->getString(rows, n, f.strings.data());
        // The string views point into the String objects gathered into f.strings, which the
        // scratch keeps alive while the engines read them.
        for (int i = 0; i < n; ++i) f.names[i] = std::string_view(f.strings[i]->data(), f.strings[i]->size());
        int c = 0;
        // Gathers into f.longs in the order time, qty, buyNo, sellNo, seqNum, which is the order
        // of the indexes 0 to 4 used below.
        for (int column : {TIME_COL, QTY_COL, BUY_NO_COL, SELL_NO_COL, SEQ_NUM_COL})
            columns[column]->getLong(rows, n, f.longs[c++].data());
        c = 0;
        // Likewise f.ints holds source type, order type and direction at indexes 0 to 2.
        for (int column : {SOURCE_TYPE_COL, ORDER_TYPE_COL, DIRECTION_COL})
            columns[column]->getInt(rows, n, f.ints[c++].data());
        columns[PRICE_COL]->getDouble(rows, n, f.prices.data());
        size_t begin = 0;
        // Each run sees the arrays offset by the rows before it: runs ending at 2, 3 and 4 hand
        // the engines rows [0,2), [2,3) and [3,4).
        for (const FeedRun& run : feedRuns) {
            sim::TickQuoteArrays records;
            records.symbols = f.names.data() + begin;
            records.times = f.longs[0].data() + begin;
            records.qtys = f.longs[1].data() + begin;
            records.buyNos = f.longs[2].data() + begin;
            records.sellNos = f.longs[3].data() + begin;
            records.seqNums = f.longs[4].data() + begin;
            records.sourceTypes = f.ints[0].data() + begin;
            records.orderTypes = f.ints[1].data() + begin;
            records.directions = f.ints[2].data() + begin;
            records.prices = f.prices.data() + begin;
            int count = static_cast<int>(run.end - begin);
            begin = run.end;
            // Source 0 rows go to the XSHG engine at index 0, source 1 rows to the XSHE engine at
            // index 1.
            if (run.source == 0)
                dynamic_cast<sim::XSHGStockTickEngine&>(*simulators[0]).insertRecords(records, count);
            else
                dynamic_cast<sim::XSHEStockTickEngine&>(*simulators[1]).insertRecords(records, count);
            // A fill is booked before a later row of the other exchange meets its book.
            handleTradeRecordData(h);
        }
    }
    if (!limitRows.empty()) {
        // A snapshot row's price limits hold in both tick engines, whatever its exchange. They are
        // market data, read as a snapshot's limits are: a row without a limit imposes none on that
        // side, and an inverted pair is kept as given (the checks of the caller's own limit table
        // are not the data's).
        std::vector<int> rows;
        // The swap leaves limitRows empty before any limit is set.
        rows.swap(limitRows);
        auto& xshg = dynamic_cast<sim::XSHGStockTickEngine&>(*simulators[0]);
        auto& xshe = dynamic_cast<sim::XSHEStockTickEngine&>(*simulators[1]);
        for (int r : rows) {
            const std::string symbol = columns[SYMBOL_COL]->getString(r);
            const double up = corerows::priceOrZero(columns[UP_LIMIT_COL]->getDouble(r));
            const double down = corerows::priceOrZero(columns[DOWN_LIMIT_COL]->getDouble(r));
            xshg.setQuotationLimits(symbol, up, down, r);
            xshe.setQuotationLimits(symbol, up, down, r);
        }
    }
    // Runs even when nothing was fed, so fills from earlier inserts are still handled.
    handleTradeRecordData(h);
}

// Numbers each row among the rows of its source type, because the batch results hold one row per
// record of a source type: source types 0, 1, 0, 2 give positions 0, 0, 1, 0. Any other type gets
// -1.
void StockBacktestEngine::computeTickBatchIndicators(Heap* h, const TableSP& table) {
    // Each row's place among the rows of its source type, where its indicator row is.
    const ConstantSP& sourceTypes = columns[SOURCE_TYPE_COL];
    int counts[3] = {0, 0, 0};
    sourcePositions.resize(table->size());
    for (INDEX r = 0; r < table->size(); ++r) {
        int type = sourceTypes->getInt(r);
        sourcePositions[r] = type >= 0 && type < 3 ? counts[type]++ : -1;
    }
    // An idle computation stands in for every kind without an indicator of its own.
    IndicatorComputation idle;
    auto computation = [&](const char* kind) -> IndicatorComputation& {
        auto it = ownIndicators.find(kind);
        return it == ownIndicators.end() ? idle : it->second.computation;
    };
    batchComputeTickIndicator(h, table, computation("snapshot"), idle, computation("tick"), computation("entrust"),
                              computation("trade"), true);
}

// Picks the batch indicator rows matching the given table rows, in their order, through
// sourcePositions; returns a null table when the kind has no batch indicator, and an empty table
// of the result schema when rows is empty.
TableSP StockBacktestEngine::batchRowsOf(const std::string& kind, const std::vector<int>& rows) {
    auto it = ownIndicators.find(kind);
    if (it == ownIndicators.end() || !it->second.computation.batch) return TableSP();
    const TableSP& results = it->second.computation.resultTable;
    std::vector<int> positions;
    for (int r : rows) positions.push_back(sourcePositions.at(r));
    TableSP selected = getEmptyQuotationSchema(results);
    if (!positions.empty()) appendTable(selected, new SubTable(results, rowIndex(positions)));
    return selected;
}

// Sets the step's indicator rows for the kind and consumes any rows carried for it.
void StockBacktestEngine::selectBatchIndicatorRows(const std::string& kind, const std::vector<int>& rows) {
    TableSP selected = batchRowsOf(kind, rows);
    if (selected.isNull()) return;
    // Rows of the step from earlier tables come first, as their quotation rows do.
    TableSP& carried = carriedIndicatorRows[kind];
    if (!carried.isNull()) {
        appendTable(carried, selected);
        selected = carried;
        carried = TableSP();
    }
    ownIndicators.at(kind).stepRows = selected;
}

// Keeps the indicator rows of a step that continues into the next appended table.
void StockBacktestEngine::carryBatchIndicatorRows(const std::string& kind, const std::vector<int>& rows) {
    TableSP selected = batchRowsOf(kind, rows);
    if (selected.isNull()) return;
    TableSP& carried = carriedIndicatorRows[kind];
    if (carried.isNull())
        carried = selected;
    else
        appendTable(carried, selected);
}

// Returns the step's rows of the current table, after the rows carried from earlier tables, and
// empties both; with neither it returns an empty table of the quotation schema.
TableSP StockBacktestEngine::tickRows(std::vector<int>& rows, TableSP& carried) {
    TableSP view;
    if (!rows.empty()) view = new SubTable(currentTable, rowIndex(rows));
    rows.clear();
    if (carried.isNull() || carried->size() == 0) return view.isNull() ? getEmptyQuotationSchema(currentTable) : view;
    if (!view.isNull()) appendTable(carried, view);
    TableSP all = carried;
    carried = TableSP();
    return all;
}

// At the end of a table, feeds the queued rows and moves each kind's step rows into carried
// tables, since row numbers only index currentTable.
void StockBacktestEngine::carryTickRows(Heap* h) {
    feedTickSimulators(h);
    for (auto [kind, rows, carried] : {std::tuple{"entrust", &entrustRows, &carriedEntrust},
                                       std::tuple{"trade", &tradeRows, &carriedTrade},
                                       std::tuple{"snapshot", &tickSnapshotRows, &carriedSnapshot}}) {
        if (rows->empty()) continue;
        // Messages keep their own values; the table form and the indicators need the rows themselves.
        if (config.msgAsTable || config.jit || !indicatorKindOf(kind).empty()) {
            if (carried->isNull()) *carried = getEmptyQuotationSchema(currentTable);
            appendTable(*carried, new SubTable(currentTable, rowIndex(*rows)));
            carryBatchIndicatorRows(kind, *rows);
        }
        rows->clear();
    }
}

void StockBacktestEngine::deliverTicks(Heap* h, const std::string& kind, TickMessages& messages,
                                       std::vector<int>& rows, TableSP& carried) {
    // In table and JIT modes rows decide whether there is anything to send; otherwise the message
    // count does.
    bool tables = config.msgAsTable || config.jit;
    bool any = tables ? !rows.empty() || (!carried.isNull() && carried->size() > 0) : messages.count > 0;
    if (!any) {
        rows.clear();
        return;
    }
    // Indicator rows are picked before tickRows clears rows, since both read the same row list.
    selectBatchIndicatorRows(kind, rows);
    if (config.jit) {
        callTicksJIT(h, kind, tickRows(rows, carried), true);
        rows.clear();
        return;
    }
    std::string indicatorKind = indicatorKindOf(kind);
    bool indicated = !indicatorKind.empty();
    TableSP table = config.msgAsTable || indicated ? tickRows(rows, carried) : TableSP();
    rows.clear();
    TableSP indicators = indicated ? computeOwnIndicator(indicatorKind, table) : TableSP();
    // Callback arguments: context, the message or table, and the indicators, or a Void when none
    // are subscribed.
    std::vector<ConstantSP> args{context, ConstantSP(), new Void()};
    if (config.msgAsTable) {
        args[1] = table;
        if (indicated) args[2] = indicators;
        callbacks.onBar->call(h, args);
    } else if (config.createdByCreateBacktester) {
        // One call per message, in the order of the rows.
        for (int i = 0; i < messages.count; ++i) {
            args[1] = messages.messages[i];
            if (indicated) args[2] = indicators->get(i);
            callbacks.onBar->call(h, args);
        }
        messages.count = 0;
    } else {
        args[1] = messages.getWrapperDict(true);
        if (indicated) args[2] = parseTableMsgToDict(indicators);
        callbacks.onBar->call(h, args);
    }
    if (indicated) indicators->clear();
}

void StockBacktestEngine::deliverTickSnapshots(Heap* h, const TableSP& rows, TickMessages* messages) {
    bool fromSimulator = messages == nullptr;
    bool indicated = ownIndicators.count("snapshot") > 0;
    // The conditional binds after the ||s: in table, JIT, book or indicator mode emptiness is
    // judged by rows, otherwise by the message count, so rows is never read in pure dictionary
    // mode.
    if (config.msgAsTable || config.jit || fromSimulator || indicated ? rows->size() == 0 : messages->count == 0)
        return;
    if (config.jit) {
        // Books and snapshot rows are separate schemas for JIT: "book" for the simulator's books.
        callTicksJIT(h, fromSimulator ? "book" : "snapshot", rows, false);
        return;
    }
    TableSP indicators = indicated ? computeOwnIndicator("snapshot", rows) : TableSP();
    std::vector<ConstantSP> args{context, ConstantSP(), new Void()};
    if (config.msgAsTable) {
        args[1] = rows;
        if (indicated) args[2] = indicators;
        callbacks.onSnapshot->call(h, args);
    } else if (!config.createdByCreateBacktester) {
        args[1] = fromSimulator ? parseTableMsgToDict(rows) : ConstantSP(messages->getWrapperDict(true));
        if (indicated) args[2] = parseTableMsgToDict(indicators);
        callbacks.onSnapshot->call(h, args);
    } else if (fromSimulator) {
        for (INDEX i = 0; i < rows->size(); ++i) {
            args[1] = rows->get(i);
            if (indicated) args[2] = indicators->get(i);
            callbacks.onSnapshot->call(h, args);
        }
    } else {
        for (int i = 0; i < messages->count; ++i) {
            args[1] = messages->messages[i];
            if (indicated) args[2] = indicators->get(i);
            callbacks.onSnapshot->call(h, args);
        }
        messages->count = 0;
    }
    if (indicated) indicators->clear();
}

// Asks the engine for the books of the step's symbols, emptying the set, then delivers them as
// snapshots.
void StockBacktestEngine::deliverSimulatorSnapshots(Heap* h, const ConstantSP& engine,
                                                    std::set<std::string>& symbols) {
    if (symbols.empty()) return;
    VectorSP list = Util::createVector(DT_STRING, 0, static_cast<INDEX>(symbols.size()));
    for (const std::string& s : symbols) list->append(new String(s));
    symbols.clear();
    std::vector<ConstantSP> args{engine, list};
    TableSP books = sim::getSnapshotTable(h, args).getAs<Table>();
    if (books.isNull() || books->size() == 0) return;
    // The books of a step carry the step's time.
    ConstantSP times = books->getColumn(1);
    // The books take the start of the closing step: with frequency 60000 and step 3 every row gets
    // 180000.
    long long stepTime = lastFrequencyStep * config.frequency;
    for (INDEX i = 0; i < books->size(); ++i) times->setLong(i, stepTime);
    // Column 0 holds the symbol and column 10 the last price in the simulator's snapshot table;
    // takesBookPrice decides from the book price and the known price, or null when there is none.
    ConstantSP symbolCol = books->getColumn(0), lastCol = books->getColumn(10);
    for (INDEX i = 0; i < books->size(); ++i) {
        std::string symbol = symbolCol->getString(i);
        double price = lastCol->getDouble(i);
        auto known = lastPrices.find(symbol);
        if (!corerows::takesBookPrice(price, known == lastPrices.end() ? nullptr : &known->second)) continue;
        lastPrices[symbol] = price;
        noteBenchmarkPrice(symbol, price);
    }
    deliverTickSnapshots(h, books, nullptr);
}

void StockBacktestEngine::closeTickStep(Heap* h) {
    // Feeding first lets the callbacks see fills and books that include every row of the step.
    feedTickSimulators(h);
    if (!callbacks.onBar.isNull()) {
        deliverTicks(h, "entrust", entrustMessages, entrustRows, carriedEntrust);
        deliverTicks(h, "trade", tradeMessages, tradeRows, carriedTrade);
    }
    if (config.dataType == TICK_WITH_BARS) {
        // No book is kept in matching mode 3: nothing to show.
        if (config.matchingMode != 3) {
            // Books are asked for only of symbols that had entrust or trade rows in the step.
            deliverSimulatorSnapshots(h, simulators[0], xshgStepSymbols);
            deliverSimulatorSnapshots(h, simulators[1], xsheStepSymbols);
        }
        // The symbol sets are cleared on every path, so the next step starts empty.
        xshgStepSymbols.clear();
        xsheStepSymbols.clear();
        return;
    }
    xshgStepSymbols.clear();
    xsheStepSymbols.clear();
    // Nothing was ever fed (an end marker on a fresh engine): no rows and no layout to show.
    if (currentTable.isNull()) return;
    TableSP rows;
    // Rows are only needed for the table form, JIT or a snapshot indicator; otherwise the message
    // dictionaries carry the step.
    if (config.msgAsTable || config.jit || ownIndicators.count("snapshot")) {
        selectBatchIndicatorRows("snapshot", tickSnapshotRows);
        rows = tickRows(tickSnapshotRows, carriedSnapshot);
    }
    tickSnapshotRows.clear();
    deliverTickSnapshots(h, rows, &tickSnapshotMessages);
}

// Hands the XSHE engine the previous close prices stored under the date's string; a date with no
// entry fails, and no prices configured means nothing is set.
void StockBacktestEngine::setXSHEPrevPrice(Heap* h, int date) {
    if (config.prevClosePrices.isNull()) return;
    std::string text = Date(date).getString();
    ConstantSP prices = config.prevClosePrices->getMember(text);
    if (prices.isNull() || prices->isNull() || prices->isNothing()) fail("Can't get previous price of day " + text + ".");
    if (simulators.size() < 2 || simulators[1].isNull()) return;
    std::vector<ConstantSP> args{simulators[1], prices};
    sim::setPrevClose(h, args);
}

void StockBacktestEngine::checkTickSubscription(const std::string& kind) const {
    // One indicator per kind; "tick" covers both entrust and trade, so it and either of those
    // exclude each other.
    if (ownIndicators.count(kind)) fail("Can't subscribe multiple times indicator on the same mode.");
    // The tick indicator takes the entrust rows and then the trade rows of each step.
    if (kind == "tick" && (ownIndicators.count("entrust") || ownIndicators.count("trade")))
        fail("Alreday subscribe the entrust or entrust indicator.");
    if ((kind == "entrust" || kind == "trade") && ownIndicators.count("tick"))
        fail("Alreday subscribe the tick indicator.");
}

bool StockBacktestEngine::takeBatchSubscription(Heap* h, const std::string& kind, const ConstantSP& metrics,
                                                IndicatorComputation& snapshot, IndicatorComputation& bar,
                                                long long& count) {
    IndicatorComputation tickSnapshot, entrust, trade;
    // With tick data the snapshot computation goes to a local object rather than the caller's, and
    // reaches the callbacks through the engine's own indicator. Returns false when the
    // subscription is not taken.
    if (!subscribeTickIndicatorByComputation(kind, metrics, config.dataType, indicatorWindow,
                                             ticks ? tickSnapshot : snapshot, bar, entrust, trade, count))
        return false;
    if (!ticks) return true;
    // Tick rows reach their callbacks through the engine's own indicators.
    checkTickSubscription(kind);
    // Entrust and trade take their own computations; any other kind takes the tick-snapshot one.
    createBatchOwnIndicator(h, kind, metrics, kind == "entrust" ? entrust : kind == "trade" ? trade : tickSnapshot,
                            TICK_INDICATOR_CLASSES.at(kind));
    return true;
}

void StockBacktestEngine::subscribeTickIndicator(Heap* h, const std::string& kind, const ConstantSP& metrics) {
    checkTickSubscription(kind);
    if (config.dataType == TICK && config.msgAsTable && (kind == "entrust" || kind == "trade"))
        fail("Invalid config: msgAsTable should be false when subscribe entrust or trade in dataType 0.");
    TableSP input;
    // Books are shown in data type 5, and in data type 0 when a frequency is set.
    bool books = config.dataType == TICK_WITH_BARS || (config.dataType == TICK && !config.frequencyUnset);
    if (config.dataType == TICK && !(kind == "snapshot" && books)) {
        input = tickIndicatorInput(kind);
    } else if (kind == "snapshot" && books) {
        // The order books of the simulator, not the tick rows, reach onSnapshot in data type 5.
        std::vector<ConstantSP> cols;
        for (DATA_TYPE t : sim::MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES)
            cols.push_back(t >= ARRAY_TYPE_BASE ? ConstantSP(Util::createArrayVector(t))
                                                : ConstantSP(Util::createVector(t, 0, 1)));
        input = Util::createTable(sim::SimulatorManager::SNAPSHOT_OUTPUT_NAMES, cols);
    } else {
        // Other cases take an empty table of the resubscribed quotation schema.
        input = getEmptyQuotationSchema(resubscribeTable);
    }
    createOwnIndicator(h, kind, metrics, input, TICK_INDICATOR_CLASSES.at(kind));
}

// Names the indicator a kind feeds: with "tick" subscribed, entrust and trade both feed it;
// snapshot only feeds "snapshot". Returns "" when nothing applies.
std::string StockBacktestEngine::indicatorKindOf(const std::string& kind) const {
    if (kind != "snapshot" && ownIndicators.count("tick")) return "tick";
    return ownIndicators.count(kind) ? kind : "";
}

void StockBacktestEngine::callTicksJIT(Heap* h, const std::string& kind, const TableSP& rows, bool isTick) {
    auto it = tickSchemas.find(kind);
    // A schema is built once per kind from the fields of the first rows delivered, then reused
    // from tickSchemas.
    if (it == tickSchemas.end()) {
        static const std::map<std::string, std::string> classNames{{"entrust", "JITTickEntrustMsg"},
                                                                   {"trade", "JITTickTradeMsg"},
                                                                   {"snapshot", "JITTickSnapshotMsg"},
                                                                   {"book", "JITTickSnapshotMsg"}};
        std::vector<Field> fields;
        UserPolicyJIT::getFieldsFromTable(rows, fields);
        it = tickSchemas.emplace(kind, Schema()).first;
        it->second.setFields(fields, classNames.at(kind));
    }
    // The order books of data type 5 and the snapshot rows of data type 6 share the "snapshot" indicator.
    std::string indicatorKind = indicatorKindOf(kind == "book" ? "snapshot" : kind);
    auto indicator = ownIndicators.find(indicatorKind);
    // The policy is used as a UserPolicyJIT, since this path serves only JIT delivery.
    UserPolicyJIT& jit = static_cast<UserPolicyJIT&>(*policy);
    if (indicator == ownIndicators.end()) {
        // Without an indicator each row is passed alone; otherwise its indicator row and the
        // indicator's JIT class and instances go with it.
        jit.callPerRow(h, isTick ? ON_BAR : ON_SNAPSHOT, it->second, rows);
        return;
    }
    TableSP indicators = computeOwnIndicator(indicatorKind, rows);
    jit.callPerRow(h, isTick ? ON_BAR : ON_SNAPSHOT, it->second, rows, indicators, &indicator->second.jitClass,
                   &indicator->second.jitInstances);
    indicators->clear();
}

}  // namespace qrn::BacktestPlugin
