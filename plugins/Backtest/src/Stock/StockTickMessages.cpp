// Stock engine: tick-by-tick messages (data type 0). Each row carries a time,
// a message type, one record as text and a symbol; the records are decoded by
// a quotation handler per exchange. With a frequency the run is cut into
// steps: a closed step's records go to the exchange's tick engine and to
// onTick, then the engines' order books of the step's symbols to onSnapshot.
// Without one, snapshot messages come with the stream: records are released
// when the time moves on, each snapshot time to onSnapshot.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <memory>

#include "BacktestTableUtil.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "MarketRowRefusals.h"
#include "PriceUnits.h"
#include "PluginTypeUtils.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "Stock/StockTickEngine.h"
#include "SubTable.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "Util.h"
#include "VectorUtil.h"
#include "Void.h"
#include "PluginBasics.h"
#include "RowWalk.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {
constexpr int SOURCE_TYPE_COLUMN = 3;  // of the tick schema

// A record's own symbol names its row's contract in a feed's short form: the bare code ("600000" in a
// row of 600000.XSHG) or the suffix in other letters ("600000.xshg").
bool tickRecordCodeAgrees(std::string_view own, std::string_view row) {
    size_t dot = row.find('.');
    if (dot != std::string_view::npos && own == row.substr(0, dot)) return true;
    if (own.size() != row.size()) return false;
    for (size_t i = 0; i < own.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(own[i])) != std::toupper(static_cast<unsigned char>(row[i])))
            return false;
    return true;
}

TableSP emptyOf(const ColNames& names, const ColTypes& types) {
    std::vector<DATA_TYPE> t(types.begin(), types.end());
    return Util::createTable(names, t, 0, 0);
}

DictionarySP rowsBySymbol(const TableSP& rows) {
    DictionarySP out = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (INDEX i = 0; i < rows->size(); ++i) {
        DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        for (int c = 0; c < rows->columns(); ++c) row->set(new String(rows->getColumnName(c)), rows->getColumn(c)->get(i));
        out->set(new String(rows->getColumn(0)->getString(i)), row);  // a later row of a symbol wins
    }
    return out;
}

TableSP joinColumns(const TableSP& rows, const TableSP& extra) {
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    for (int c = 0; c < rows->columns(); ++c) {
        names.push_back(rows->getColumnName(c));
        cols.push_back(rows->getColumn(c));
    }
    for (int c = 1; c < extra->columns(); ++c) {
        names.push_back(extra->getColumnName(c));
        cols.push_back(extra->getColumn(c)->getValue());
    }
    return Util::createTable(names, cols);
}
}  // namespace

void StockBacktestEngine::initTickMessageHandlers(Heap* h) {
    TableSP tick = emptyOf(stockTickColNames, stockTickColTypes);
    xshgTickHandler.setSchema(h, tick, 0, SOURCE_TYPE_COLUMN, 4);
    xsheTickHandler.setSchema(h, tick, 0, SOURCE_TYPE_COLUMN, 4);
    if (config.frequencyUnset) snapshotHandler.setSchema(h, emptyOf(stockSnapshotColNames, stockSnapshotColTypes), 0, 3, 4);
}

TableSP StockBacktestEngine::tickIndicatorInput(const std::string& kind) const {
    if (kind == "snapshot" && config.frequencyUnset) return emptyOf(stockSnapshotColNames, stockSnapshotColTypes);
    return emptyOf(stockTickColNames, stockTickColTypes);
}

void StockBacktestEngine::appendTickMessages(Heap* h, const TableSP& table) {
    // Columns by position: time, message type, record text, symbol; names are not checked.
    if (table->columns() < 4 || (table->getColumnType(0) != DT_TIMESTAMP && table->getColumnType(0) != DT_LONG) ||
        table->getColumnType(1) != DT_STRING || table->getColumnType(2) != DT_STRING ||
        (table->getColumnType(3) != DT_STRING && table->getColumnType(3) != DT_SYMBOL))
        fail("Invalid quotation of data type 0, its columns should be a TIMESTAMP time, then STRING message type, "
             "message body and symbol.");
    policy->heap = h;
    if (resubscribePending) firstFeed(h, table);
    refuseContradictedSources(table);
    setXSHEPrevPrice(h, config.startDate);
    walkMessages(h, table);
}

// A record names its exchange three times: its row's symbol, whose suffix picks the matcher of the
// record and of the strategy's orders, its own symbol (an entrust or trade record's first field) and
// its symbolSource field. A record whose own symbol or symbolSource names the other exchange than its
// row's symbol is refused before any row is walked, naming it. The scan stops where the walk would refuse a row first (END,
// a null or zero time, a message type or a suffix it does not take); the fields past symbolSource are
// checked as each record is read.
void StockBacktestEngine::refuseContradictedSources(const TableSP& table) const {
    const ConstantSP &timeCol = table->getColumn(0), &typeCol = table->getColumn(1), &bodyCol = table->getColumn(2),
                     &symbolCol = table->getColumn(3);
    auto view = [](const QuorinString* s) { return std::string_view(s->data(), s->size()); };
    const bool steps = !config.frequencyUnset;
    long long timeBuf[BLOCK];
    QuorinString *typeBuf[BLOCK], *bodyBuf[BLOCK], *symbolBuf[BLOCK];
    for (INDEX first = 0; first < table->size(); first += BLOCK) {
        int len = static_cast<int>(std::min<INDEX>(BLOCK, table->size() - first));
        const long long* times = timeCol->getLongConst(first, len, timeBuf);
        QuorinString** types = typeCol->getStringConst(first, len, typeBuf);
        QuorinString** bodies = bodyCol->getStringConst(first, len, bodyBuf);
        QuorinString** symbols = symbolCol->getStringConst(first, len, symbolBuf);
        for (int b = 0; b < len; ++b) {
            std::string_view type = view(types[b]), symbol = view(symbols[b]);
            bool record = type == "entrust" || type == "trade";
            if (times[b] == LONG_NULL || times[b] == 0 || (!record && (steps || type != "snapshot"))) return;
            int named = exchangeOfSuffix(symbol);
            if (named < 0) return;
            std::string_view body = view(bodies[b]);
            size_t from = body.find(',');
            if (from == std::string_view::npos) continue;
            // The row's suffix picks the matcher, the record's own symbol the book it lands in: a record
            // of the other exchange's symbol would be booked where that symbol's orders never look.
            std::string_view own = body.substr(0, from);
            if (int filed = exchangeOfSuffix(own); record && filed >= 0 && filed != named)
                fail(marketRowText(first + b, std::string(symbol), Timestamp(times[b]).getString(), "symbol") +
                     "the record's symbol is " + std::string(own) + ", but its row's symbol ends in " +
                     std::string(symbol.substr(symbol.find('.'))) + ".");
            // Without an exchange suffix the record is booked under its row's symbol, which must be its own.
            else if (record && filed < 0 && !tickRecordCodeAgrees(own, symbol))
                fail(marketRowText(first + b, std::string(symbol), Timestamp(times[b]).getString(), "symbol") +
                     "the record's symbol is " + std::string(own) + ", but its row's symbol is " +
                     std::string(symbol) + ".");
            size_t to = body.find(',', from + 1);
            std::string_view source = body.substr(from + 1, to == std::string_view::npos ? to : to - from - 1);
            const char* exchange = named == 0 ? "XSHG" : "XSHE";
            if ((source != "XSHG" && source != "XSHE") || source == exchange) continue;
            fail(marketRowText(first + b, std::string(symbol), Timestamp(times[b]).getString(), "symbolSource") +
                 "symbolSource is " + std::string(source) + ", but the symbol ends in " +
                 std::string(symbol.substr(symbol.find('.'))) + ".");
        }
    }
}

namespace {
// A symbol's first eight characters (fewer: all, zero-padded) as one number.
uint64_t symbolHead(std::string_view symbol) {
    uint64_t head = 0;
    if (symbol.size() >= sizeof(head)) {
        std::memcpy(&head, symbol.data(), sizeof(head));  // one load, no call
        return head;
    }
    for (size_t i = 0; i < symbol.size(); ++i) head |= static_cast<uint64_t>(static_cast<unsigned char>(symbol[i])) << (8 * i);
    return head;
}

// The record text's first field (its symbol, the schema's first column) is `name`.
bool leadingFieldIs(std::string_view body, const std::string& name) {
    size_t n = name.size();
    if (body.size() <= n || body[n] != ',') return false;
    if (n >= 8 && n <= 16) {
        uint64_t a, b, c, d;  // the first and the last eight, overlapping
        std::memcpy(&a, body.data(), 8);
        std::memcpy(&b, name.data(), 8);
        std::memcpy(&c, body.data() + n - 8, 8);
        std::memcpy(&d, name.data() + n - 8, 8);
        return a == b && c == d;
    }
    return std::memcmp(body.data(), name.data(), n) == 0;
}

// Given equal first eight characters and lengths: the rest equal too.
bool sameTail(std::string_view a, const std::string& b) {
    size_t n = a.size();
    if (n <= 8) return true;
    if (n <= 16) {
        uint64_t x, y;  // the last eight, overlapping the first eight
        std::memcpy(&x, a.data() + n - 8, 8);
        std::memcpy(&y, b.data() + n - 8, 8);
        return x == y;
    }
    return std::memcmp(a.data(), b.data(), n) == 0;
}

// The top bits of the product (slots a power of two): every character of the key reaches them.
size_t slotOf(uint64_t head, size_t size, size_t slots) {
    return static_cast<size_t>(((head + size) * 0x9E3779B97F4A7C15ull) >> (64 - __builtin_ctzll(slots)));
}
}  // namespace

StockBacktestEngine::TickSymbol* StockBacktestEngine::knownTickSymbol(std::string_view symbol) const {
    if (tickSymbolSlots.empty()) return nullptr;
    uint64_t head = symbolHead(symbol);
    for (size_t i = slotOf(head, symbol.size(), tickSymbolSlots.size());; i = (i + 1) & (tickSymbolSlots.size() - 1)) {
        const TickSymbolSlot& slot = tickSymbolSlots[i];
        if (slot.symbol == nullptr) return nullptr;
        if (slot.head == head && slot.size == symbol.size() && sameTail(symbol, slot.symbol->name)) return slot.symbol;
    }
}

StockBacktestEngine::TickSymbol& StockBacktestEngine::tickSymbolOf(std::string_view symbol) {
    if (TickSymbol* known = knownTickSymbol(symbol)) return *known;
    uint64_t head = symbolHead(symbol);
    auto it = tickSymbols.find(symbol);
    if (it == tickSymbols.end()) {
        TickSymbol info;
        info.name.assign(symbol);
        info.xshg = isXSHGSymbol(info.name, true);  // an unknown exchange raises, and nothing is kept
        info.code = static_cast<int>(tickSymbols.size());
        std::string key = info.name;
        it = tickSymbols.emplace(std::move(key), std::move(info)).first;
    }
    rememberTickSymbol(head, &it->second);
    return it->second;
}

void StockBacktestEngine::rememberTickSymbol(uint64_t head, TickSymbol* symbol) {
    if ((tickSymbols.size() + 1) * 2 > tickSymbolSlots.size()) {
        // Grown from the map: every symbol, each once.
        tickSymbolSlots.assign(std::max<size_t>(64, tickSymbolSlots.size() * 2), TickSymbolSlot());
        for (auto& [name, info] : tickSymbols)
            if (&info != symbol) rememberTickSymbol(symbolHead(name), &info);
    }
    size_t i = slotOf(head, symbol->name.size(), tickSymbolSlots.size());
    while (tickSymbolSlots[i].symbol != nullptr) i = (i + 1) & (tickSymbolSlots.size() - 1);
    tickSymbolSlots[i] = TickSymbolSlot{head, symbol->name.size(), symbol};
}

void StockBacktestEngine::walkMessages(Heap* h, const TableSP& table) {
    // Records (and, without a frequency, snapshot messages) as texts, decoded by exchange at each step.
    struct MessageRows {
        static constexpr int blockRows() { return BLOCK; }
        StockBacktestEngine& e;
        bool steps;
        const ConstantSP &timeCol, &typeCol, &bodyCol, &symbolCol;
        std::string timeName;
        // The handlers' price columns: a record's price, a snapshot's last price and limits, then
        // its arrays of levels; a record's kind and quantity.
        std::vector<int> recordPrices, snapshotPrices, snapshotLevels, recordQty;
        long long timeBuf[BLOCK];
        QuorinString *typeBuf[BLOCK], *bodyBuf[BLOCK], *symbolBuf[BLOCK];
        const long long* times = nullptr;
        QuorinString **types = nullptr, **bodies = nullptr, **symbols = nullptr;
        TickSymbol* known[BLOCK];
        std::string_view type;
        bool record = false;
        TickSymbol* symbol = nullptr;
        std::string renamed;
        int first = 0;
        static std::string_view view(const QuorinString* s) { return std::string_view(s->data(), s->size()); }
        static std::vector<int> columnsOf(const QuotationHandler& handler, std::initializer_list<const char*> names) {
            std::vector<int> out;
            if (handler.getSchema().isNull()) return out;
            for (const char* n : names)
                if (int c = handler.getSchema()->getColumnIndex(n); c >= 0) out.push_back(c);
            return out;
        }
        void refuse(const QuotationHandler& handler, int column, int b, long long time, const std::string& what) const {
            fail(marketRowText(first + b, symbol->name, Timestamp(time).getString(),
                               handler.getSchema()->getColumnName(column)) +
                 what);
        }
        // The record just parsed from row b: a price no market carries ends the append, naming the row.
        void checkPrices(const QuotationHandler& handler, const std::vector<int>& columns, int b, long long time,
                         const std::vector<int>& levels = {}) const {
            INDEX last = handler.rows() - 1;
            for (int c : columns) {
                double price = handler.doubleValues(c)[last];
                if (priceOutOfRange(price)) refuse(handler, c, b, time, sim::priceRangeText(price));
            }
            for (int c : levels) {
                int count = 0;
                const double* prices = handler.doubleArrayValues(c, last, count);
                for (int k = 0; k < count; ++k)
                    if (priceOutOfRange(prices[k])) refuse(handler, c, b, time, sim::priceRangeText(prices[k]));
            }
        }
        // A quantity no book can take (a deal moving none included) ends the append the same way.
        void checkQty(const QuotationHandler& handler, int b, long long time) const {
            if (recordQty.size() != 3) return;
            INDEX last = handler.rows() - 1;
            const int sourceType = static_cast<int>(handler.integralValues(recordQty[0])[last]);
            const int orderType = static_cast<int>(handler.integralValues(recordQty[1])[last]);
            const long long qty = handler.integralValues(recordQty[2])[last];
            if (const char* refused = sim::qtyRefusalOf(sourceType, orderType, qty))
                refuse(handler, recordQty[2], b, time, sim::qtyRefusalText(refused, qty));
        }
        void readBlock(int from, int len) {
            first = from;
            times = timeCol->getLongConst(first, len, timeBuf);
            types = typeCol->getStringConst(first, len, typeBuf);
            bodies = bodyCol->getStringConst(first, len, bodyBuf);
            symbols = symbolCol->getStringConst(first, len, symbolBuf);
            // The block's known symbols looked up side by side (a symbol seen first is found in turn below).
            for (int b = 0; b < len; ++b) known[b] = e.knownTickSymbol(view(symbols[b]));
        }
        long long time(int b) const {
            if (times[b] == LONG_NULL) fail(marketRowText(first + b, symbol->name, "", timeName) + NULL_TIME_TEXT);
            return times[b];
        }
        void beforeRow(Heap*, int) {}
        RowKind open(Heap*, int b) {
            type = view(types[b]);
            if (type == "END") return RowKind::END;
            record = type == "trade" || type == "entrust";
            if (steps && !record)
                fail("Invalid message type, only trade and entrust types are supported when the dataType is 0 and the "
                     "frequency is greater than 0.");
            symbol = known[b] != nullptr ? known[b] : &e.tickSymbolOf(view(symbols[b]));
            // Rows of other symbols are left before their time is looked at.
            return !e.universe.empty() && !e.universe.count(symbol->name) ? RowKind::SKIP : RowKind::ROW;
        }
        int date(int, long long time) const { return corerows::dayOf(time); }
        bool outside(long long time, int date) const { return e.outsideWindow(time, date); }
        // The first record starts its day, day 0 included.
        bool startsDay(long long, int date) const { return e.lastQuotationTime == 0 || date != e.lastQuotationDate; }
        bool beforeDay(Heap* h, int, long long time, int) {
            if (steps) e.stepRecord(h, *symbol, time);
            return true;
        }
        bool take(Heap* h, int b, long long time, int) {
            std::string_view body = view(bodies[b]);
            if (record) {
                // Without steps the records of one time are released when the time moves on.
                if (!steps && e.snapshotPhase) {
                    e.snapshotPhase = false;
                    e.emitStreamSnapshots(h);
                } else if (!steps && time != e.lastQuotationTime) {
                    e.flushTickRecords(h);
                }
                QuotationHandler& handler = symbol->xshg ? e.xshgTickHandler : e.xsheTickHandler;
                // A record naming its symbol in a feed's short form is booked under its row's symbol.
                if (!leadingFieldIs(body, symbol->name)) {
                    size_t comma = body.find(',');
                    if (comma != std::string_view::npos && exchangeOfSuffix(body.substr(0, comma)) < 0 &&
                        tickRecordCodeAgrees(body.substr(0, comma), symbol->name)) {
                        renamed.assign(symbol->name).append(body.substr(comma));
                        body = renamed;
                    }
                }
                handler.appendCombineQuotation(body);
                checkPrices(handler, recordPrices, b, time);
                checkQty(handler, b, time);
                e.bufferedCodes[symbol->xshg ? 0 : 1].push_back(leadingFieldIs(body, symbol->name) ? symbol->code : -1);
            } else if (type == "snapshot") {
                if (e.snapshotPhase) {
                    if (time != e.lastQuotationTime) e.emitStreamSnapshots(h);
                } else {
                    e.snapshotPhase = true;
                    e.flushTickRecords(h);
                }
                e.snapshotHandler.appendCombineQuotation(body);
                checkPrices(e.snapshotHandler, snapshotPrices, b, time, snapshotLevels);
            } else {
                fail("Wrong msgType: " + std::string(type));
            }
            e.lastQuotationTime = time;
            e.statusData.snapshotTimestamp = time;
            writeContextTime(e.context, "tradeTime", time, e.contextTradeTime);
            return true;
        }
        void tableEnd(Heap*) {}
    };
    MessageRows rows{*this, !config.frequencyUnset, table->getColumn(0), table->getColumn(1), table->getColumn(2),
                     table->getColumn(3), table->getColumnName(0),
                     MessageRows::columnsOf(xshgTickHandler, {"price"}),
                     MessageRows::columnsOf(snapshotHandler, {"lastPrice", "upLimitPrice", "downLimitPrice"}),
                     MessageRows::columnsOf(snapshotHandler, {"bidPrice", "offerPrice"}),
                     MessageRows::columnsOf(xshgTickHandler, {"sourceType", "orderType", "qty"})};
    walkRows(h, table->size(), rows);
}

void StockBacktestEngine::stepRecord(Heap* h, TickSymbol& symbol, long long time) {
    // The step of the records before, unless the time left its range: no division per record.
    long long x = time - 1, step = stepRange.step;
    if (x < stepRange.low || x > stepRange.high) {
        step = x / config.frequency;
        long long bound = step * config.frequency;  // the quotient's range of x, toward zero
        stepRange = x >= 0 ? StepRange{bound, bound > LLONG_MAX - (config.frequency - 1) ? LLONG_MAX : bound + config.frequency - 1, step}
                           : StepRange{bound - (config.frequency - 1), bound, step};
    }
    if (step < lastFrequencyStep) fail("The timestamp of quotation must be incremental.");
    if (step > lastFrequencyStep) {
        // Before the first record there is no step to close (nor a day to show it in).
        if (lastQuotationTime != 0) closeTickMessageStep(h, lastFrequencyStep);
        lastFrequencyStep = step;
    }
    if (symbol.step != stepSerial) {
        symbol.step = stepSerial;
        stepSymbols[symbol.xshg ? 0 : 1].push_back(&symbol);
    }
}

void StockBacktestEngine::flushTickRecords(Heap* h) {
    for (bool xshg : {true, false}) {
        QuotationHandler& handler = xshg ? xshgTickHandler : xsheTickHandler;
        if (handler.rows() == 0) continue;
        // The step's market records meet the strategy's resting orders before onTick.
        insertTickRecords(xshg, handler);
        handleTradeRecordData(h);
        deliverTickRecords(h, handler);
        bufferedCodes[xshg ? 0 : 1].clear();
        handler.clear();
    }
}

void StockBacktestEngine::insertTickRecords(bool xshg, const QuotationHandler& handler) {
    // Straight from the parsed columns: no table is built for the tick engine.
    std::vector<int>& columns = tickRecordScratch.columns;
    if (columns.empty()) {
        const TableSP& schema = handler.getSchema();  // both exchanges' handlers share it
        for (const char* name : {"symbol", "timestamp", "sourceType", "orderType", "price", "qty", "buyNo", "sellNo",
                                 "direction", "seqNum"})
            columns.push_back(schema->getColumnIndex(name));
    }
    int count = static_cast<int>(handler.rows());
    auto narrow = [count](const long long* values, std::vector<int>& out) {
        out.assign(values, values + count);
        return out.data();
    };
    std::vector<std::string_view>& names = tickRecordScratch.names;
    handler.textValues(columns[0], names);
    sim::TickQuoteArrays records;
    records.symbols = names.data();
    records.times = handler.integralValues(columns[1]);
    records.sourceTypes = narrow(handler.integralValues(columns[2]), tickRecordScratch.ints[0]);
    records.orderTypes = narrow(handler.integralValues(columns[3]), tickRecordScratch.ints[1]);
    records.prices = handler.doubleValues(columns[4]);
    records.qtys = handler.integralValues(columns[5]);
    records.buyNos = handler.integralValues(columns[6]);
    records.sellNos = handler.integralValues(columns[7]);
    records.directions = narrow(handler.integralValues(columns[8]), tickRecordScratch.ints[2]);
    records.seqNums = handler.integralValues(columns[9]);
    // A record's code stands for its symbol where its first field, its own symbol, is the message's.
    const std::vector<int>& codes = bufferedCodes[xshg ? 0 : 1];
    int codeCount = 0;
    if (codes.size() == static_cast<size_t>(count) && columns[0] == 0) {
        records.codes = codes.data();
        codeCount = static_cast<int>(tickSymbols.size());
    }
    if (xshg)
        dynamic_cast<sim::XSHGStockTickEngine&>(*simulators[0]).insertRecords(records, count, codeCount);
    else
        dynamic_cast<sim::XSHEStockTickEngine&>(*simulators[1]).insertRecords(records, count, codeCount);
}

void StockBacktestEngine::deliverTickRecords(Heap* h, QuotationHandler& handler) {
    if (callbacks.onBar.isNull()) return;
    auto outputOf = [&](const std::string& kind, const TableSP& rows) {
        return ownIndicators.count(kind) ? computeOwnIndicator(kind, rows) : TableSP();
    };
    ConstantSP message;
    std::vector<TableSP> used;
    if (ownIndicators.count("tick")) {
        TableSP out = outputOf("tick", handler.getTable());
        used.push_back(out);
        message = config.msgAsTable ? ConstantSP(handler.getTickTableWithIndicator(out))
                                    : ConstantSP(handler.getTickDictWithIndicator(out));
    } else if (config.msgAsTable) {
        message = handler.getTable();
    } else if (ownIndicators.count("entrust") || ownIndicators.count("trade")) {
        TableSP records = handler.getTable();
        std::vector<int> entrusts, trades;
        const ConstantSP& kinds = records->getColumn(SOURCE_TYPE_COLUMN);
        for (INDEX i = 0; i < records->size(); ++i) (kinds->getInt(i) == 0 ? entrusts : trades).push_back(i);
        auto rowsOf = [&](const std::vector<int>& rows) {
            VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
            index->appendInt(rows.data(), static_cast<int>(rows.size()));
            return TableSP(new SubTable(records, index));
        };
        TableSP entrustOut = outputOf("entrust", rowsOf(entrusts)), tradeOut = outputOf("trade", rowsOf(trades));
        for (const TableSP& out : {entrustOut, tradeOut})
            if (!out.isNull()) used.push_back(out);
        message = handler.getEntrustTradeDictWithIndicator(entrustOut, tradeOut);
    } else {
        // The per-symbol tables are built only if onTick reads them.
        callDeferred(h, callbacks.onBar,
                     new DeferredDictionary(DT_STRING, DT_ANY, [&handler] { return handler.getTickDict(); }), false);
        return;
    }
    std::vector<ConstantSP> args{context, message, new Void()};
    callbacks.onBar->call(h, args);
    for (const TableSP& out : used) out->clear();
}

void StockBacktestEngine::callDeferred(Heap* h, const FunctionDefSP& callback, DeferredDictionary* message,
                                       bool books) {
    std::vector<ConstantSP> args{context, ConstantSP(message), new Void()};
    // On every way out, while the arguments still hold it: what else holds the message gets it
    // built from this step's state.
    struct Settle {
        DeferredDictionary*& live;
        DeferredDictionary* message;
        ~Settle() {
            live = nullptr;
            message->settle(1);
        }
    } settle{liveBooks, message};
    if (books) liveBooks = message;
    callback->call(h, args);
}

void StockBacktestEngine::updateSnapshotLastPrices(const ConstantSP& message, int priceColumn, bool books) {
    auto note = [&](const std::string& symbol, double price) {
        // A row without a price keeps the last one.
        if (books) {
            auto known = lastPrices.find(symbol);
            if (!corerows::takesBookPrice(price, known == lastPrices.end() ? nullptr : &known->second)) return;
        } else if (!corerows::isPrice(price)) {
            return;
        }
        lastPrices[symbol] = price;
        noteBenchmarkPrice(symbol, price);
    };
    if (message->isTable()) {
        TableSP t = message.getAs<Table>();
        for (INDEX i = 0; i < t->size(); ++i) note(t->getColumn(0)->getString(i), t->getColumn(priceColumn)->getDouble(i));
        return;
    }
    if (!message->isDictionary()) fail("Invalid data form.");
    ConstantSP rows = message.getAs<Dictionary>()->values();
    for (INDEX i = 0; i < rows->size(); ++i) {
        ConstantSP row = rows->get(i);
        ConstantSP symbol = row->getMember(new String("symbol"));
        if (symbol.isNull() || symbol->isNull()) fail("Can't get symbol infomation.");
        ConstantSP price = row->getMember(new String("lastPrice"));
        if (price.isNull()) fail("Can't get last price infomation of symbol " + symbol->getString() + ".");
        note(symbol->getString(), price->getDouble());  // a null lastPrice is no price
    }
}

ConstantSP StockBacktestEngine::snapshotMessage(const TableSP& rows, QuotationHandler* handler) {
    bool indicated = ownIndicators.count("snapshot") > 0;
    TableSP out = indicated ? computeOwnIndicator("snapshot", rows) : TableSP();
    ConstantSP message;
    if (handler != nullptr) {
        message = config.msgAsTable ? (indicated ? ConstantSP(handler->getSnapshotBarTableWithIndicator(out)) : ConstantSP(rows))
                                    : (indicated ? ConstantSP(handler->getSnapshotBarDictWithIndicator(out))
                                                 : ConstantSP(handler->getDict()));
    } else if (config.msgAsTable) {
        message = indicated ? ConstantSP(joinColumns(rows, out)) : ConstantSP(rows);
    } else {
        DictionarySP dict = rowsBySymbol(rows);
        if (indicated) {
            for (INDEX i = 0; i < rows->size(); ++i) {
                ConstantSP row = dict->getMember(new String(rows->getColumn(0)->getString(i)));
                for (int c = 1; c < out->columns(); ++c)
                    row->set(new String(out->getColumnName(c)), out->getColumn(c)->get(i));
            }
        }
        message = dict;
    }
    if (indicated) out->clear();
    return message;
}

void StockBacktestEngine::emitStreamSnapshots(Heap* h) {
    if (snapshotHandler.rows() == 0) return;
    TableSP rows = snapshotHandler.getTable();
    ConstantSP message = snapshotMessage(rows, &snapshotHandler);
    snapshotHandler.clear();
    if (message->size() == 0) return;
    updateSnapshotLastPrices(message, 3, false);
    std::vector<ConstantSP> args{context, message, new Void()};
    callbacks.onSnapshot->call(h, args);
}

void StockBacktestEngine::closePendingTickMessages(Heap* h) {
    if (config.frequencyUnset) {
        flushTickRecords(h);
        emitStreamSnapshots(h);
    } else if (lastQuotationTime != 0) {
        closeTickMessageStep(h, lastFrequencyStep);
    }
}

TableSP StockBacktestEngine::stepBooks(Heap* h, long long step) {
    TableSP books;
    for (int x = 0; x < 2; ++x) {
        // Ascending names, as the snapshot rows have always come.
        std::vector<std::string> names;
        for (const TickSymbol* s : stepSymbols[x]) names.push_back(s->name);
        std::sort(names.begin(), names.end());
        VectorSP list = Util::createVector(DT_STRING, 0, static_cast<INDEX>(names.size()));
        if (!names.empty()) list->appendString(names.data(), static_cast<int>(names.size()));
        std::vector<ConstantSP> args{simulators[x], list};
        ConstantSP snap = sim::getSnapshotTable(h, args);
        if (snap.isNull() || !snap->isTable()) fail("Function getSnapshot shold return a table.");
        if (books.isNull()) {
            books = snap.getAs<Table>();
        } else {
            std::vector<ConstantSP> cols;
            for (int c = 0; c < snap->columns(); ++c) cols.push_back(snap.getAs<Table>()->getColumn(c));
            appendTableCols(books, cols);
        }
    }
    // The books carry the step's lower bound as their time.
    ConstantSP times = books->getColumn(1);
    for (INDEX i = 0; i < books->size(); ++i) times->setLong(i, step * config.frequency);
    return books;
}

namespace {
template <class Engine, class Symbol, class Note>
void noteBookPrices(Engine& engine, const std::vector<Symbol*>& symbols, const Note& note) {
    LockGuard<Mutex> guard(&engine.engineMutex());
    unsigned long long generation = engine.handlerGeneration();
    for (Symbol* s : symbols) {
        if (s->bookLastPrice == nullptr || s->bookGeneration != generation) {
            s->bookLastPrice = engine.lastPriceSlotOf(s->name);
            s->bookGeneration = generation;
        }
        if (s->bookLastPrice != nullptr) note(*s, *s->bookLastPrice / 1000.0);  // no book: no snapshot row
    }
}
}  // namespace

void StockBacktestEngine::noteStepLastPrices() {
    auto note = [this](TickSymbol& s, double price) {
        if (s.lastPrice == nullptr) s.lastPrice = &lastPrices[s.name];
        if (!corerows::takesBookPrice(price, s.lastPrice)) return;
        *s.lastPrice = price;
        noteBenchmarkPrice(s.name, price);
    };
    if (!stepSymbols[0].empty()) noteBookPrices(dynamic_cast<sim::XSHGStockTickEngine&>(*simulators[0]), stepSymbols[0], note);
    if (!stepSymbols[1].empty()) noteBookPrices(dynamic_cast<sim::XSHEStockTickEngine&>(*simulators[1]), stepSymbols[1], note);
}

void StockBacktestEngine::closeTickMessageStep(Heap* h, long long step) {
    flushTickRecords(h);
    struct NextStep {
        StockBacktestEngine& e;
        ~NextStep() {
            ++e.stepSerial;
            for (auto& list : e.stepSymbols) list.clear();
        }
    } next{*this};
    if (config.msgAsTable || ownIndicators.count("snapshot")) {
        ConstantSP message = snapshotMessage(stepBooks(h, step), nullptr);
        updateSnapshotLastPrices(message, 10, true);
        std::vector<ConstantSP> args{context, message, new Void()};
        callbacks.onSnapshot->call(h, args);
        return;
    }
    // The symbols' rows of books are built only if onSnapshot reads them, before any order moves them.
    noteStepLastPrices();
    callDeferred(h, callbacks.onSnapshot, new DeferredDictionary(DT_STRING, DT_ANY, [this, h, step] {
                     return rowsBySymbol(stepBooks(h, step));
                 }), true);
}

}  // namespace qrn::BacktestPlugin
