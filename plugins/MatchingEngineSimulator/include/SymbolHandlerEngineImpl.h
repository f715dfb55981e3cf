// Bodies of SymbolHandlerEngine; included by the files that instantiate it for a handler class.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <type_traits>

#include "ContainerUtil.h"
#include "DepthOrders.h"
#include "MESExtraType.h"
#include "SymbolBase.h"
#include "SymbolHandlerEngine.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace engine_rows {

// Raises `message` unless every code of a SYMBOL column names an entry of its symbol base.
inline void checkSymbolCodes(const ConstantSP& column, const char* message) {
    if (column->getType() != DT_SYMBOL) return;
    SymbolBaseSP base = column->getSymbolBase();
    int limit = base.isNull() ? 0 : base->size();
    int rows = column->size();
    int buffer[Util::BUF_SIZE];
    for (int start = 0; start < rows; start += Util::BUF_SIZE) {
        int count = std::min(Util::BUF_SIZE, rows - start);
        const int* codes = column->getIntConst(start, count, buffer);
        for (int i = 0; i < count; ++i) {
            if (codes[i] < 0 || codes[i] >= limit) throw RuntimeException(message);
        }
    }
}

// count doubles of a floating column from start; a FLOAT null reads as the DOUBLE null.
inline const double* readDoubles(const ConstantSP& column, int start, int count, double* buffer) {
    if (column->getType() != DT_FLOAT) return column->getDoubleConst(start, count, buffer);
    float floats[Util::BUF_SIZE];
    for (int done = 0; done < count;) {
        const int n = std::min(Util::BUF_SIZE, count - done);
        const float* values = column->getFloatConst(start + done, n, floats);
        for (int i = 0; i < n; ++i) buffer[done + i] = values[i] == FLOAT_NULL ? DOUBLE_NULL : values[i];
        done += n;
    }
    return buffer;
}

// count times in ms from a temporal or integral column; dates, seconds and nanoseconds are
// scaled, nulls stay null.
inline const long long* readMillis(const ConstantSP& column, int start, int count, long long* buffer) {
    const long long* values = column->getLongConst(start, count, buffer);
    long long multiply = 1, divide = 1;
    switch (column->getType()) {
        case DT_DATE: multiply = 86400000; break;
        case DT_DATETIME: multiply = 1000; break;
        case DT_NANOTIMESTAMP: divide = 1000000; break;
        default: return values;
    }
    for (int i = 0; i < count; ++i)
        buffer[i] = values[i] == LONG_NULL ? LONG_NULL : values[i] * multiply / divide;
    return buffer;
}

// Whether a column has the row reader of an INT role (INT storage that is not SYMBOL codes) or
// of a LONG role (that, or LONG storage).
inline bool readsAsInt(const ConstantSP& column) {
    return column->getRawType() == DT_INT && column->getType() != DT_SYMBOL;
}
inline bool readsAsLong(const ConstantSP& column) { return column->getRawType() == DT_LONG || readsAsInt(column); }

[[noreturn]] inline void wrongOrderColumn(int index, const char* kind) {
    throw RuntimeException("the data for index " + std::to_string(index) + " must be type of " + kind);
}

// A value of the column at index that INT cannot hold: refused instead of cut to its low bits.
[[noreturn]] inline void notAnInt(int index, long long value) {
    throw RuntimeException("the data for index " + std::to_string(index) + " must be type of int, not " +
                           std::to_string(value));
}

// Whether a LONG value fits a 32-bit field: INT_MIN is INT's null, so only LONG's null maps to it.
inline bool fitsInt(long long v) { return v == LONG_NULL || (v > INT_MIN && v <= INT_MAX); }

// A block of an integral order column read for a 32-bit field: a LONG column is read as it is, so
// that a value INT cannot hold is refused by its row instead of being cut to its low bits.
struct IntFieldBlock {
    const int* ints = nullptr;
    const long long* longs = nullptr;

    void read(const ConstantSP& column, int start, int count, int* intBuffer, long long* longBuffer) {
        const bool wide = column->getRawType() == DT_LONG;
        ints = wide ? nullptr : column->getIntConst(start, count, intBuffer);
        longs = wide ? column->getLongConst(start, count, longBuffer) : nullptr;
    }
    // The value of row i of the block; index is the column's position, named in the refusal.
    int at(int i, int index) const {
        if (ints != nullptr) return ints[i];
        const long long v = longs[i];
        if (v == LONG_NULL) return INT_NULL;
        if (!fitsInt(v)) notAnInt(index, v);
        return static_cast<int>(v);
    }
};

}  // namespace engine_rows

template <class Handler>
SymbolHandlerEngine<Handler>::SymbolHandlerEngine(const std::string& engineType, const std::string& name,
                                                  const std::string& userName, const TableSP& dummyTable,
                                                  const EngineArgument& argument,
                                                  const ExtraType::MESExtraConfig& extra,
                                                  const char* userOrderSymbolMessage)
    : MatchingEngineImp(engineType, name, userName, dummyTable, argument, extra),
      userOrderSymbolMessage_(userOrderSymbolMessage) {}

template <class Handler>
SymbolHandlerEngine<Handler>::~SymbolHandlerEngine() = default;

template <class Handler>
std::shared_ptr<Handler> SymbolHandlerEngine<Handler>::makeHandler(const std::string& symbol) {
    if constexpr (std::is_constructible_v<Handler, const std::string&, const std::string&, Config*,
                                          const OutputTableList&, ExtraType::MESExtraConfig&>) {
        return std::make_shared<Handler>(symbol, argument_.exchange, &argument_.config, argument_.outputTables,
                                         extraConfig);
    } else {
        throw RuntimeException("the engine has no default way to build a handler for " + symbol);
    }
}

template <class Handler>
size_t SymbolHandlerEngine<Handler>::slotHash(std::string_view s) {
    // FNV-1a: symbols are short; their last characters differ most.
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    return static_cast<size_t>(h ^ (h >> 29));
}

template <class Handler>
void SymbolHandlerEngine<Handler>::addSlot(const std::string& name, Handler* handler) {
    if (2 * (slotCount_ + 1) > slots_.size()) {
        // At most half full: rebuilt from the map at twice the size.
        size_t size = 16;
        while (size < 4 * (handlers.size() + 1)) size *= 2;
        slots_.assign(size, HandlerSlot{});
        slotCount_ = 0;
        for (auto& kv : handlers)
            if (kv.second.get() != handler) addSlot(kv.first, kv.second.get());
    }
    size_t i = slotHash(name) & (slots_.size() - 1);
    while (slots_[i].handler != nullptr) i = (i + 1) & (slots_.size() - 1);
    HandlerSlot& slot = slots_[i];
    slot.name = &name;
    slot.handler = handler;
    slot.inSlot = name.size() <= SLOT_TEXT;
    if (slot.inSlot) {
        slot.size = static_cast<unsigned char>(name.size());
        std::memcpy(slot.text, name.data(), name.size());
    }
    ++slotCount_;
}

template <class Handler>
Handler& SymbolHandlerEngine<Handler>::handlerOf(std::string_view name) {
    if (!slots_.empty()) {
        const size_t mask = slots_.size() - 1;
        for (size_t i = slotHash(name) & mask; slots_[i].handler != nullptr; i = (i + 1) & mask)
            if (slots_[i].holds(name)) return *slots_[i].handler;
    }
    auto it = handlers.find(name);
    if (it == handlers.end()) {
        std::string symbol(name);
        std::shared_ptr<Handler> handler = makeHandler(symbol);
        it = handlers.emplace(std::move(symbol), std::move(handler)).first;
    }
    addSlot(it->first, it->second.get());
    return *it->second;
}

template <class Handler>
Handler* SymbolHandlerEngine<Handler>::findHandler(std::string_view name) {
    auto it = handlers.find(name);
    return it == handlers.end() ? nullptr : it->second.get();
}

template <class Handler>
void SymbolHandlerEngine<Handler>::finalize() {
    // Out of the registry first, before the engine mutex: the manager mutex is never awaited
    // while an engine mutex is held.
    unregister();
    LockGuard<Mutex> guard(&mutex);
    forgetHandlerCache();
    ++handlerDrops_;
    dropSlots();
    slotCount_ = 0;
    // Kept to the engine's end, not destroyed here: a drop can come from a callback that a
    // handler's own matching reached (a backtest's onOrder), with that handler still at work.
    for (auto& kv : handlers) finalizedHandlers_.push_back(std::move(kv.second));
    handlers.clear();
}

template <class Handler>
void SymbolHandlerEngine<Handler>::reset(bool cancelOpenOrders) {
    LockGuard<Mutex> guard(&mutex);
    extraConfig.nextSeqNum = 1;
    for (auto& kv : handlers) kv.second->reset(cancelOpenOrders);
    nextOrderId_ = 1;
    extraConfig.latestQuoteTime = 0;
}

template <class Handler>
ConstantSP SymbolHandlerEngine<Handler>::getAllSymbol() {
    LockGuard<Mutex> guard(&mutex);
    int n = static_cast<int>(handlers.size());
    VectorSP symbols = Util::createVector(DT_STRING, n, n);
    int i = 0;
    for (auto& kv : handlers) symbols->setString(i++, QuorinString(kv.first));
    return symbols;
}

template <class Handler>
void SymbolHandlerEngine<Handler>::stopMatchEngine(const std::string& symbol) {
    LockGuard<Mutex> guard(&mutex);
    forgetHandlerCache();
    ++handlerDrops_;
    dropSlots();
    slotCount_ = 0;
    handlers.erase(symbol);
}

template <class Handler>
ConstantSP SymbolHandlerEngine<Handler>::getOpenOrders(const std::string& symbol) {
    LockGuard<Mutex> guard(&mutex);
    ConstantSP empty = emptyOpenOrders();
    TableSP result(static_cast<Table*>(empty.get()));
    if (!symbol.empty()) {
        Handler* handler = findHandler(symbol);
        return handler == nullptr ? ConstantSP(result) : handler->getOpenOrders();
    }
    for (auto& kv : handlers) {
        ConstantSP orders = kv.second->getOpenOrders();
        if (orders->rows() == 0) continue;
        std::vector<ConstantSP> values{orders};
        int inserted = 0;
        std::string error;
        if (!result->append(values, inserted, error) && !error.empty())
            throw RuntimeException("failed to getOpenOrders: " + error);
    }
    return result;
}

template <class Handler>
void SymbolHandlerEngine<Handler>::setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice,
                                                          double downLimitPrice) {
    LockGuard<Mutex> guard(&mutex);
    // Checked before anything is stored: a refused pair leaves the previous limits in force.
    const auto [up, down] = limitPair(upLimitPrice, downLimitPrice);
    Handler& handler = handlerOf(symbol);
    handler.upLimitPrice = up;
    handler.downLimitPrice = down;
}

template <class Handler>
std::pair<typename SymbolHandlerEngine<Handler>::Limit, typename SymbolHandlerEngine<Handler>::Limit>
SymbolHandlerEngine<Handler>::limitPair(double upLimitPrice, double downLimitPrice) const {
    // A null or NaN limit is no price: it would pass as 0, no limit, without a word. 0 is the
    // way to ask for none.
    if (isAbsentPrice(upLimitPrice)) refusePrice(PriceSource::Limits, -1, upLimitPrice);
    const Limit up = limitUnits(upLimitPrice);
    if (isAbsentPrice(downLimitPrice)) refusePrice(PriceSource::Limits, -1, downLimitPrice);
    return orderedLimits(up, limitUnits(downLimitPrice));
}

template <class Handler>
std::pair<typename SymbolHandlerEngine<Handler>::Limit, typename SymbolHandlerEngine<Handler>::Limit>
SymbolHandlerEngine<Handler>::orderedLimits(Limit up, Limit down) {
    if (up == 0)
        up = maxOf<Limit>();
    else if (up < down)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
    return {up, down};
}

template <class Handler>
typename SymbolHandlerEngine<Handler>::Limit SymbolHandlerEngine<Handler>::limitUnits(double price) const {
    return priceUnits(price, 1000, PriceSource::Limits, -1);
}

template <class Handler>
ConstantSP SymbolHandlerEngine<Handler>::emptyOpenOrders() const {
    return Util::createTable(openOrderNames_, openOrderTypes_, 0, 1);
}

template <class Handler>
ConstantSP SymbolHandlerEngine<Handler>::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    if constexpr (!requires(Handler& h, ExtraType::UserOrderInfo& o) { h.insertUserOrder(o); }) {
        throw RuntimeException("the engine reads user orders of its own kind");
    } else {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = getTableForStockFuturesUserOrder(msg, argument_);
    const UserOrderTableIndex& ix = argument_.userOrderIndex;
    ConstantSP symbolColumn = table->getColumn(ix.symbol), timeColumn = table->getColumn(ix.timestamp),
               typeColumn = table->getColumn(ix.orderType), priceColumn = table->getColumn(ix.price),
               qtyColumn = table->getColumn(ix.qty), directionColumn = table->getColumn(ix.direction),
               idColumn = table->getColumn(ix.orderId);
    engine_rows::checkSymbolCodes(symbolColumn, userOrderSymbolMessage_);
    int rows = directionColumn->size();
    VectorSP ids = Util::createVector(DT_LONG, 0, std::max(rows, 1));
    long long batchIds[READ_BUFFER_SIZE];
    const bool keepUserIds = argument_.config.userOrderIdOn;
    // Engines that read a row at a time take an INT column where an INT is asked and an INT or
    // LONG column where a LONG is; each refuses the first row that reads a column it cannot.
    const bool anyIntegral = takesAnyIntegralOrderColumn();
    const bool typeRead = anyIntegral || engine_rows::readsAsInt(typeColumn);
    const bool directionRead = anyIntegral || engine_rows::readsAsInt(directionColumn);
    const bool idRead = anyIntegral || engine_rows::readsAsLong(idColumn);
    const bool qtyRead = anyIntegral || engine_rows::readsAsLong(qtyColumn);
    engine_rows::IntFieldBlock orderTypes, directions;
    for (int start = 0; start < rows; start += READ_BUFFER_SIZE) {
        int count = std::min(READ_BUFFER_SIZE, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, stringBuffer_.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longBuffers_[0].data());
        // A column the rows cannot read is not read in bulk either: its first row refuses it.
        if (typeRead) orderTypes.read(typeColumn, start, count, intBuffers_[0].data(), longBuffers_[3].data());
        if (directionRead)
            directions.read(directionColumn, start, count, intBuffers_[1].data(), longBuffers_[4].data());
        const double* prices = engine_rows::readDoubles(priceColumn, start, count, doubleBuffer_.data());
        const long long* qtys = qtyColumn->getLongConst(start, count, longBuffers_[1].data());
        const long long* orderIds = idColumn->getLongConst(start, count, longBuffers_[2].data());
        for (int i = 0; i < count; ++i) {
            // In the order a row's columns are read.
            if (!typeRead) engine_rows::wrongOrderColumn(ix.orderType, "int");
            const int orderType = orderTypes.at(i, ix.orderType);
            if (!directionRead) engine_rows::wrongOrderColumn(ix.direction, "int");
            const int direction = directions.at(i, ix.direction);
            const bool isCancel = orderType == CANCEL_ORDER;
            if (!idRead && (isCancel || keepUserIds)) engine_rows::wrongOrderColumn(ix.orderId, "long or int");
            if (!qtyRead) engine_rows::wrongOrderColumn(ix.qty, "long or int");
            // A fresh record per row: nothing of one order (its accepted flag, its user id)
            // reaches the next.
            ExtraType::UserOrderInfo order;
            order.orderType = orderType;
            if (isCancel) {
                order.orderId = orderIds[i];
            } else {
                if (keepUserIds) order.userOrderId = orderIds[i];
                order.orderId = nextOrderId_++;
            }
            order.time = times[i];
            // A limit or a bound without a price would trade at 0.
            const bool ownPrice = order.orderType == LIMIT_ORDER ||
                                  (isMarketOrderType(order.orderType) && !isPriceReplacedType(order.orderType));
            order.price = order.orderPrice =
                ownPrice ? limitPriceUnits(prices[i], 1000, PriceSource::UserOrders, start + i)
                         : priceUnits(prices[i], 1000, PriceSource::UserOrders, start + i);
            order.qty = order.remainQty = qtys[i];
            order.isBuy = direction == 1;
            order.receiveTime = Util::getNanoEpochTime() + localTimeOffset_;
            batchIds[i] = order.orderId;
            handlerOf(std::string_view(symbols[i]->data(), symbols[i]->size())).insertUserOrder(order);
        }
        if (returnIds) ids->appendLong(batchIds, count);
    }
    if (!returnIds) return void_;
    return ids;
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
