// Bodies of the tick engines' class template; included by the two instantiation files only.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <exception>

#include "ContainerUtil.h"
#include "Dictionary.h"
#include "ScalarUtil.h"
#include "Stock/StockTickEngine.h"
#include "SymbolHandlerEngineImpl.h"
#include "SymbolBase.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace tick_engine {

using engine_rows::checkSymbolCodes;

// Market data is not checked by a builder: check the categories the index builder recorded.
inline void checkQuoteCategories(const std::vector<ConstantSP>& columns, const EngineArgument& argument) {
    const std::string prefix = "[PLUGIN::MatchingEngineSimulator]: ";
    for (size_t i = 0; i < argument.quoteColumnIndices.size(); ++i) {
        int index = argument.quoteColumnIndices[i];
        if (index < 0 || index >= static_cast<int>(columns.size()))
            throw RuntimeException(prefix + "The inserted market data has " + std::to_string(columns.size()) +
                                   " columns, fewer than the dummy quote table.");
        const ConstantSP& column = columns[index];
        DATA_CATEGORY category = Util::getCategory(column->getType());
        if (!column->isVector() || category != argument.quoteColumnCategories[i]) {
            throw RuntimeException(prefix + "The category of column " + argument.quoteColumnNames[index] +
                                   " must be " + Util::getCategoryString(argument.quoteColumnCategories[i]) +
                                   ", but it is " + Util::getCategoryString(category) + ".");
        }
    }
}

// A limit in thousandths; a null price is no limit (0).
inline long long limitThousandths(double price) { return priceUnits(price, 1000, PriceSource::Limits, -1); }

// The characters of a symbol of up to eight characters as one number (given the length, no
// two symbols share it), the first eight of a longer one. Whole loads only: a copy of a few
// bytes into a word makes the load of the word wait for the bytes' stores.
inline uint64_t symbolKey(const char* text, size_t size) {
    if (size >= 8) {
        uint64_t key;
        std::memcpy(&key, text, 8);
        return key;
    }
    if (size >= 4) {
        uint32_t low, high;
        std::memcpy(&low, text, 4);
        std::memcpy(&high, text + size - 4, 4);
        return low | (static_cast<uint64_t>(high) << 32);
    }
    if (size == 0) return 0;
    const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(text[i])); };
    return byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16);
}

// A block of a 32-bit field from an integral column: any column but LONG is widened by the host;
// a LONG one is narrowed here, up to the first value INT cannot hold. Returns how many rows were
// read (count when every one fits) and sets bad to the value that stopped it.
inline int readIntField(const ConstantSP& column, int start, int count, int* ints, std::vector<long long>& wide,
                        const int*& values, long long& bad) {
    if (column->getRawType() != DT_LONG) {
        values = column->getIntConst(start, count, ints);
        return count;
    }
    if (wide.size() < static_cast<size_t>(count)) wide.resize(MatchEngine::READ_BUFFER_SIZE);
    const long long* longs = column->getLongConst(start, count, wide.data());
    values = ints;
    for (int i = 0; i < count; ++i) {
        const long long v = longs[i];
        if (!engine_rows::fitsInt(v)) {
            bad = v;
            return i;
        }
        ints[i] = v == LONG_NULL ? INT_NULL : static_cast<int>(v);
    }
    return count;
}

// The refusal of a record whose source and order types do not go together, or nullptr.
inline const char* refusalOf(const HqTickOrderInfo& record) {
    const unsigned sourceType = static_cast<unsigned>(record.sourceType);
    const unsigned orderType = static_cast<unsigned>(record.orderType);
    if (sourceType == OrderRecord) {
        if (orderType != 1 && orderType != 2 && orderType != 3 && orderType != 10)
            return "orderType must be 1,3 for market order or 2 for limit order or 10 for cancel order!";
        return nullptr;
    }
    if (sourceType == TradeRecord) return orderType > 1 ? "orderType must be 0 for deal or 1 for cancel order!" : nullptr;
    return "sourceType must be 0 for order or 1 for trade!";
}

}  // namespace tick_engine

template <class Handler>
StockTickEngine<Handler>::StockTickEngine(const std::string& name, const std::string& userName,
                                          const TableSP& dummyTable, const EngineArgument& argument,
                                          const ExtraType::MESExtraConfig& extra)
    : SymbolHandlerEngine<Handler>("MATCHING_ENGINE_TICK", name, userName, dummyTable, argument, extra,
                                   IS_XSHE ? "XSHEStockTickEngine invalid UserOrder symbol vector"
                                           : "XSHGStockTickEngine::invalid UserOrder symbol vector") {
    revertConfig(this->argument_.config);
}

template <class Handler>
StockTickEngine<Handler>::~StockTickEngine() = default;

template <class Handler>
Handler* StockTickEngine<Handler>::slottedHandler(uint64_t head, const char* text, size_t size) const {
    if (symbolSlots_.empty()) return nullptr;
    const size_t mask = symbolSlots_.size() - 1;
    for (size_t i = symbolSlotOf(head, size);; i = (i + 1) & mask) {
        const SymbolSlot& slot = symbolSlots_[i];
        if (slot.handler == nullptr) return nullptr;
        // Up to eight characters the key and the length tell a symbol apart.
        if (slot.head == head && slot.size == size &&
            (size <= sizeof(head) || std::memcmp(text, slot.handler->symbol.data(), size) == 0))
            return slot.handler;
    }
}

template <class Handler>
Handler* StockTickEngine<Handler>::knownHandlerOfText(const char* text, size_t size) {
    if (Handler* known = slottedHandler(tick_engine::symbolKey(text, size), text, size)) return known;
    return this->findHandler(std::string_view(text, size));
}

template <class Handler>
Handler& StockTickEngine<Handler>::handlerOfText(const char* text, size_t size) {
    const uint64_t head = tick_engine::symbolKey(text, size);
    if (Handler* known = slottedHandler(head, text, size)) return *known;
    Handler& handler = handlerOf(std::string_view(text, size));
    rememberHandler(head, size, &handler);
    return handler;
}

template <class Handler>
const long long* StockTickEngine<Handler>::lastPriceSlotOf(std::string_view symbol) {
    Handler* handler = knownHandlerOfText(symbol.data(), symbol.size());
    return handler == nullptr ? nullptr : &handler->book.lastPrice;
}

template <class Handler>
void StockTickEngine<Handler>::rememberHandler(uint64_t head, size_t size, Handler* handler) {
    if ((symbolSlotsUsed_ + 1) * 2 > symbolSlots_.size()) {
        std::vector<SymbolSlot> old(std::max<size_t>(64, symbolSlots_.size() * 2));
        old.swap(symbolSlots_);
        symbolSlotShift_ = 64 - __builtin_ctzll(symbolSlots_.size());
        symbolSlotsUsed_ = 0;
        for (const SymbolSlot& slot : old)
            if (slot.handler != nullptr) rememberHandler(slot.head, slot.size, slot.handler);
    }
    const size_t mask = symbolSlots_.size() - 1;
    size_t i = symbolSlotOf(head, size);
    while (symbolSlots_[i].handler != nullptr) i = (i + 1) & mask;
    symbolSlots_[i] = SymbolSlot{head, size, handler};
    ++symbolSlotsUsed_;
}

template <class Handler>
void StockTickEngine<Handler>::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    thread_local std::vector<ConstantSP> columns;
    // The columns are dropped on the way out, so the thread keeps no table alive.
    struct Release {
        std::vector<ConstantSP>& columns;
        ~Release() { columns.clear(); }
    } release{columns};
    MatchEngine::getColumnForTick(columns, msg, argument_);
    tick_engine::checkQuoteCategories(columns, argument_);
    const TickQuoteTableIndex& ix = argument_.tickIndex;
    const ConstantSP& symbolColumn = columns[ix.symbol];
    tick_engine::checkSymbolCodes(symbolColumn, IS_XSHE ? "XSHEStockTickEngine invalid Quote symbol vector"
                                                        : "XSHGStockTickEngine: invalid Quote symbol vector");
    const ConstantSP &timeColumn = columns[ix.timestamp], &sourceColumn = columns[ix.sourceType],
                     &typeColumn = columns[ix.orderType], &priceColumn = columns[ix.price],
                     &qtyColumn = columns[ix.qty], &buyColumn = columns[ix.buyNo], &sellColumn = columns[ix.sellNo],
                     &directionColumn = columns[ix.direction], &seqColumn = columns[ix.seqNum];
    int rows = directionColumn->size();
    // Records of one symbol usually come in runs: the handler is looked up once per run. A
    // symbol-coded column is looked up once per code of the call.
    const bool coded = symbolColumn->getType() == DT_SYMBOL;
    std::vector<Handler*> byCode;
    std::vector<int> codeBuffer;
    if (coded) {
        SymbolBaseSP base = symbolColumn->getSymbolBase();
        byCode.assign(base.isNull() ? 0 : base->size(), nullptr);
        codeBuffer.resize(READ_BUFFER_SIZE);
    }
    std::string_view names[READ_BUFFER_SIZE];
    for (int start = 0; start < rows; start += READ_BUFFER_SIZE) {
        int count = std::min(READ_BUFFER_SIZE, rows - start);
        TickQuoteArrays block;
        if (coded) {
            block.codes = symbolColumn->getIntConst(start, count, codeBuffer.data());
        } else {
            QuorinString** symbols = symbolColumn->getStringConst(start, count, stringBuffer_.data());
            for (int i = 0; i < count; ++i) names[i] = std::string_view(symbols[i]->data(), symbols[i]->size());
            block.symbols = names;
        }
        block.times = timeColumn->getLongConst(start, count, longBuffers_[0].data());
        // The rows up to the first value a 32-bit field cannot hold, in the order the columns are
        // read; those rows are applied before it is refused.
        int fit = count, badIndex = -1;
        long long badValue = 0;
        auto intField = [&](const ConstantSP& column, int index, int* buffer) {
            const int* values = nullptr;
            long long bad = 0;
            const int read = tick_engine::readIntField(column, start, count, buffer, wideInts_, values, bad);
            if (read < fit) {
                fit = read;
                badIndex = index;
                badValue = bad;
            }
            return values;
        };
        block.sourceTypes = intField(sourceColumn, ix.sourceType, intBuffers_[0].data());
        block.orderTypes = intField(typeColumn, ix.orderType, intBuffers_[1].data());
        block.prices = priceColumn->getDoubleConst(start, count, doubleBuffer_.data());
        block.qtys = qtyColumn->getLongConst(start, count, longBuffers_[1].data());
        block.buyNos = buyColumn->getLongConst(start, count, longBuffers_[2].data());
        block.sellNos = sellColumn->getLongConst(start, count, longBuffers_[3].data());
        block.directions = intField(directionColumn, ix.direction, intBuffers_[2].data());
        block.seqNums = seqColumn->getLongConst(start, count, longBuffers_[4].data());
        insertQuoteBlock(block, start, fit, symbolColumn.get(), byCode);
        if (fit < count) engine_rows::notAnInt(badIndex, badValue);
    }
}

template <class Handler>
void StockTickEngine<Handler>::insertRecords(const TickQuoteArrays& records, int count, int codeCount) {
    LockGuard<Mutex> guard(&mutex);
    this->countMessages(count, 0);
    if (codedHandlers_.size() < static_cast<size_t>(codeCount)) codedHandlers_.resize(codeCount, nullptr);
    insertQuoteBlock(records, 0, count, nullptr, codedHandlers_);
}

template <class Handler>
void StockTickEngine<Handler>::setQuotationLimits(std::string_view symbol, double upLimitPrice,
                                                  double downLimitPrice, long long row) {
    LockGuard<Mutex> guard(&mutex);
    // Both read before either is stored: a refused row leaves the previous limits in force.
    const long long up = priceUnits(upLimitPrice, 1000, PriceSource::MarketData, row);
    const long long down = priceUnits(downLimitPrice, 1000, PriceSource::MarketData, row);
    Handler& handler = handlerOf(symbol);
    handler.upLimitPrice = up == 0 ? LLONG_MAX : up;
    handler.downLimitPrice = down;
}

template <class Handler>
void StockTickEngine<Handler>::insertQuoteBlock(const TickQuoteArrays& block, int start, int count,
                                                const Constant* codeNames, std::vector<Handler*>& byCode) {
    Handler* current = nullptr;
    const SymbolSlot* slots = symbolSlots_.data();
    size_t slotCount = symbolSlots_.size();
    // Records go in groups: the first pass decodes, checks and routes a group and hints the
    // books at the index entries of the orders it will touch, the second at the orders, the
    // third applies the group. The hints of a group overlap, where one record at a time
    // would wait for each. Under the mutual trigger every record advances every handler, so
    // no handler may appear ahead of its first record: records then go one by one.
    constexpr int GROUP = 16;
    const int groupSize = extraConfig.mutualTrigger ? 1 : GROUP;
    HqTickOrderInfo group[GROUP];
    Handler* owners[GROUP];
    for (int g = 0; g < count; g += groupSize) {
        const int size = std::min(groupSize, count - g);
        // What stopped the first pass (a refused record, a symbol without its handler): raised
        // once the records before it are applied, as if the records had come one by one.
        std::exception_ptr refusal;
        int ready = 0;
        try {
            for (; ready < size; ++ready) {
                const int i = g + ready;
                HqTickOrderInfo& record = group[ready];
                record.time = block.times[i];
                record.sourceType = block.sourceTypes[i];
                record.orderType = block.orderTypes[i];
                record.price = priceUnits(block.prices[i], 1000, PriceSource::MarketData, start + i);
                // A deal at 0 is a vendor's "no price", not a trade below every buy.
                record.priced = !isAbsentPrice(block.prices[i]) &&
                                !(record.price == 0 && record.sourceType == 1 && record.orderType == 0);
                record.qty = block.qtys[i];
                record.buyNo = block.buyNos[i];
                record.sellNo = block.sellNos[i];
                record.isBuy = block.directions[i] == 1;
                record.seqNum = block.seqNums[i];
                if (const char* refused = tick_engine::refusalOf(record)) throw RuntimeException(refused);
                // Refused before the record meets any user order: nothing of it is half done.
                if (!IS_XSHE) {
                    if (const char* refused = xshgRefusalOf(record)) throw RuntimeException(refused);
                }
                if (const char* refused = rangeRefusalOf(record)) {
                    const bool qty = qtyRefusalOf(record.sourceType, record.orderType, record.qty) != nullptr;
                    throw RuntimeException("row " + std::to_string(start + i) + " of the market data: " +
                                           (qty ? qtyRefusalText(refused, record.qty)
                                                : std::string(refused) + ", but it is " +
                                                      std::to_string(record.time) + "."));
                }
                if (block.codes != nullptr && block.codes[i] >= 0) {
                    Handler*& cached = byCode[block.codes[i]];
                    if (cached == nullptr) {
                        if (codeNames != nullptr) {
                            QuorinString* name = nullptr;
                            name = *codeNames->getStringConst(start + i, 1, &name);
                            cached = &handlerOf(std::string_view(name->data(), name->size()));
                        } else {
                            cached = &handlerOfText(block.symbols[i].data(), block.symbols[i].size());
                            slots = symbolSlots_.data();
                            slotCount = symbolSlots_.size();
                        }
                    }
                    current = cached;
                } else {
                    // The first slot of the symbol, inline; anything else goes the long way.
                    const char* text = block.symbols[i].data();
                    const size_t length = block.symbols[i].size();
                    const uint64_t head = tick_engine::symbolKey(text, length);
                    const SymbolSlot* slot = slotCount == 0 ? nullptr : &slots[symbolSlotOf(head, length)];
                    if (slot != nullptr && slot->handler != nullptr && slot->head == head && slot->size == length &&
                        (length <= sizeof(head) || std::memcmp(text, slot->handler->symbol.data(), length) == 0)) {
                        current = slot->handler;
                    } else {
                        current = &handlerOfText(text, length);
                        slots = symbolSlots_.data();
                        slotCount = symbolSlots_.size();
                    }
                }
                owners[ready] = current;
                current->prefetchFor(record, true);
            }
        } catch (...) {
            refusal = std::current_exception();
        }
        for (int j = 0; j < ready; ++j) owners[j]->prefetchFor(group[j], false);
        for (int j = 0; j < ready; ++j) {
            HqTickOrderInfo& record = group[j];
            Handler& handler = *owners[j];
            if (!extraConfig.mutualTrigger) {
                handler.insertQuote(record);
                continue;
            }
            extraConfig.latestQuoteTime = std::max(extraConfig.latestQuoteTime, record.time);
            for (auto& kv : handlers) {
                if (kv.second.get() == &handler)
                    handler.insertQuote(record);
                else
                    kv.second->triggerUserOrder(record.time, false);
            }
        }
        if (refusal) std::rethrow_exception(refusal);
    }
}

template <class Handler>
ConstantSP StockTickEngine<Handler>::getSnapshotTable(const std::vector<std::string>& symbols, bool all) {
    LockGuard<Mutex> guard(&mutex);
    const TableSP& output = argument_.outputTables.snapshotTable;
    if (!argument_.config.snapshotOutputOn || output.isNull())
        throw RuntimeException("The snapshot output table must be set up before getSnapshotTable. ");
    std::vector<ConstantSP> columns;
    for (int i = 0; i < output->columns(); ++i) {
        DATA_TYPE type = output->getColumnType(i);
        columns.push_back(type >= ARRAY_TYPE_BASE ? Util::createArrayVector(type)
                                                  : Util::createVector(type, 0, 1));
    }
    if (all) {
        for (auto& kv : handlers) kv.second->appendSnapshot(columns);
    } else {
        for (const std::string& symbol : symbols) {
            auto it = handlers.find(symbol);
            if (it != handlers.end()) it->second->appendSnapshot(columns);
        }
    }
    return Util::createTable(SimulatorManager::SNAPSHOT_OUTPUT_NAMES, columns);
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
