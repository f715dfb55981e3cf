// The bond engine: handler routing, engine-wide operations, and the intake of quote and
// user-order tables.
#include "XBond/XSHEXBondSnapshotEngine.h"

#include <algorithm>
#include <set>

#include "ArrayVector.h"
#include "ContainerUtil.h"
#include "EngineRegistry.h"
#include "ResultSet.h"
#include "SymbolHandlerEngineImpl.h"
#include "SystemUtil.h"
#include "Table.h"
#include "VectorUtil.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace {

// Quote rows with more entries on a side are refused.
constexpr int XBOND_MAX_LEVELS = 1024;

// The column is reinterpreted as an array vector by static_cast, with no runtime check of its
// type.
const FastArrayVector& arrayColumn(const TableSP& table, int index) {
    return *static_cast<const FastArrayVector*>(table->getColumn(index).get());
}

// One array column of the quote table, read row by row into a reused buffer.
template <class T>
class ArrayRows {
public:
    // Holds only a reference, so the table has to outlive the reader.
    ArrayRows(const TableSP& table, int index) : column_(arrayColumn(table, index)) {}
    INDEX length(INDEX row) const { return column_.getRowLength(row); }
    // The row's values, converted to T.
    const T* values(INDEX row) {
        const INDEX start = column_.getRowStart(row);
        const int count = static_cast<int>(column_.getRowEnd(row) - start);
        // The buffer only grows. An empty row returns it without reading the column.
        if (static_cast<int>(buffer_.size()) < count) buffer_.resize(count);
        if (count == 0) return buffer_.data();
        const Vector& v = *column_.getValueVector();
        if constexpr (std::is_same_v<T, double>)
            return v.getDoubleConst(start, count, buffer_.data());
        else if constexpr (std::is_same_v<T, long long>)
            return v.getLongConst(start, count, buffer_.data());
        else
            return v.getIntConst(start, count, buffer_.data());
    }

private:
    const FastArrayVector& column_;
    std::vector<T> buffer_;
};

// row is passed with each value to the price conversion.
void storePrices(const double* in, INDEX n, long long row, bool yields, std::vector<long long>& out) {
    out.resize(n);
    for (INDEX i = 0; i < n; ++i) out[i] = xbondStoredPrice(in[i], yields, PriceSource::MarketData, row);
}
void storeQtys(const long long* in, INDEX n, std::vector<long long>& out) {
    out.resize(n);
    for (INDEX i = 0; i < n; ++i) out[i] = xbondStoredQty(in[i]);
}
void storeInts(const int* in, INDEX n, std::vector<int>& out) { out.assign(in, in + n); }

// The entries of a row whose price (or yield) the market data gave: a null or NaN one is no
// level and no trade, so it is dropped with everything stored beside it.
bool allPriced(const double* prices, INDEX n, std::vector<char>& keep) {
    keep.resize(n);
    bool all = true;
    for (INDEX i = 0; i < n; ++i) {
        keep[i] = !isAbsentPrice(prices[i]);
        all = all && keep[i];
    }
    return all;
}
template <class T>
void keepPriced(std::vector<T>& values, const std::vector<char>& keep) {
    // A vector whose size differs from keep is left as it is, for example parties that were never
    // read or yields when they are off.
    if (values.size() != keep.size()) return;
    size_t to = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (keep[i]) values[to++] = std::move(values[i]);
    values.resize(to);
}

// The row's counterparties, one per entry of its side.
void readParties(const ConstantSP& value, INDEX entries, std::vector<QuorinString>& out) {
    // Each party is copied as a string, one for each entry of the side.
    out.resize(entries);
    for (INDEX i = 0; i < entries; ++i) out[i] = QuorinString(value->getString(i));
}

ObjectPtr<MatchEngine> buildXBondEngine(EngineBuildContext& c) {
    // Column indexes for quotes and user orders are resolved first. The extra bond config is read
    // from the third argument.
    EngineArgument& a = c.argument;
    XBondSnapshotQuoteTableExtraIndex quoteIndex;
    XBondUserOrderTableIndex orderIndex;
    c.plugin.getXBondSnapshotTableIndex(a.quoteColumnNames, a.userOrderColumnNames, quoteIndex, orderIndex, c.args,
                                        a.config, a);
    return new XSHEXBondSnapshotEngine(a.name, c.userName, c.dummyTable, a, quoteIndex, orderIndex,
                                       getXBondExtraConfig(c.args[2]), c.extraConfig);
}

// One engine for every exchange; "CFFEX" selects the counterparty rules inside it.
const EngineRegistration xbondSnapshots{DataType::XBond, ANY_EXCHANGE, buildXBondEngine};

}  // namespace

XSHEXBondSnapshotEngine::XSHEXBondSnapshotEngine(const std::string& name, const std::string& userName,
                                                 const TableSP& dummyTable, const EngineArgument& argument,
                                                 const XBondSnapshotQuoteTableExtraIndex& quoteIndex,
                                                 const XBondUserOrderTableIndex& orderIndex,
                                                 const XBondExtraConfig& xbondConfig,
                                                 const ExtraType::MESExtraConfig& extraConfig)
    : MatchingEngineImp("MATCHING_ENGINE_SNAP", name, userName, dummyTable, argument, extraConfig),
      quoteIndex(quoteIndex),
      orderIndex(orderIndex),
      xbondConfig(xbondConfig),
      isCFFEX(argument.exchange == "CFFEX") {
    revertConfig(argument_.config);
}

XSHEXBondSnapshotEngine::~XSHEXBondSnapshotEngine() = default;

// Handlers are created on first use for each channel and symbol, so any lookup, including the one
// in setLimitDataWithSymbol, can add one.
XSHEXBondSnapshotHandler& XSHEXBondSnapshotEngine::handlerOf(SourceTypeExtra channel, std::string_view symbol) {
    HandlerMap& slot = handlers[channel];
    auto it = slot.find(symbol);
    if (it != slot.end()) return *it->second;
    std::string name(symbol);
    auto handler = std::make_shared<XSHEXBondSnapshotHandler>(name, argument_.exchange, &argument_.config,
                                                              argument_.outputTables, xbondConfig, isCFFEX,
                                                              extraConfig);
    // The map key is moved in only after the handler is built, since the handler receives its own
    // copy of the name.
    return *slot.emplace(std::move(name), std::move(handler)).first->second;
}

void XSHEXBondSnapshotEngine::appendToHandles(XBondUserOrderExtraInfo& order, std::string_view symbol,
                                              SourceTypeExtra channel) {
    handlerOf(channel, symbol).insertUserOrder(order);
}

void XSHEXBondSnapshotEngine::insertMsg(std::string_view symbol, const XBondSnapshotExtraInfo& quote,
                                        SourceTypeExtra channel) {
    handlerOf(channel, symbol).insertQuote(quote);
}

// The engine leaves the registry first. Under the mutex, handlerGeneration_ is bumped and every
// handler moves to finalizedHandlers_ while the maps are emptied.
void XSHEXBondSnapshotEngine::finalize() {
    // Out of the registry before the engine mutex is taken.
    unregister();
    LockGuard<Mutex> guard(&mutex);
    ++handlerGeneration_;
    // Not destroyed here: a drop can come from a callback that a handler's own matching reached.
    for (HandlerMap& slot : handlers) {
        for (auto& kv : slot) finalizedHandlers_.push_back(std::move(kv.second));
        slot.clear();
    }
}

// Sequence numbers and engine order ids restart at 1, and every handler resets with the same flag.
void XSHEXBondSnapshotEngine::reset(bool cancelOpenOrders) {
    LockGuard<Mutex> guard(&mutex);
    extraConfig.nextSeqNum = 1;
    for (HandlerMap& slot : handlers)
        for (auto& kv : slot) kv.second->reset(cancelOpenOrders);
    nextOrderId_ = 1;
}

ConstantSP XSHEXBondSnapshotEngine::getAllSymbol() {
    LockGuard<Mutex> guard(&mutex);
    // The set drops a symbol that is quoted on several channels and sorts the names.
    std::set<std::string_view> names;
    for (const HandlerMap& slot : handlers)
        for (const auto& kv : slot) names.insert(kv.first);
    const int n = static_cast<int>(names.size());
    VectorSP symbols = Util::createVector(DT_STRING, n, n);
    int i = 0;
    for (std::string_view name : names) symbols->setString(i++, QuorinString(std::string(name)));
    return symbols;
}

void XSHEXBondSnapshotEngine::stopMatchEngine(const std::string& symbol) {
    LockGuard<Mutex> guard(&mutex);
    ++handlerGeneration_;
    // The symbol is removed from every channel, and handlerGeneration_ is bumped as in finalize.
    for (HandlerMap& slot : handlers) slot.erase(symbol);
}

ConstantSP XSHEXBondSnapshotEngine::getOpenOrders(const std::string& symbol) {
    LockGuard<Mutex> guard(&mutex);
    // An empty symbol collects every handler. Each handler's open orders are appended to one
    // result table, and a failed append throws.
    TableSP result = Util::createTable(openOrderNames_, openOrderTypes_, 0, 1);
    auto add = [&](XSHEXBondSnapshotHandler& handler) {
        ConstantSP orders = handler.getOpenOrders();
        if (orders->rows() == 0) return;
        std::vector<ConstantSP> values{orders};
        int inserted = 0;
        std::string error;
        if (!result->append(values, inserted, error)) throw RuntimeException("failed to getOpenOrders: " + error);
    };
    // A symbol quoted on several channels lists the open orders of every channel.
    for (HandlerMap& slot : handlers) {
        if (symbol.empty()) {
            for (auto& kv : slot) add(*kv.second);
        } else {
            auto it = slot.find(symbol);
            if (it != slot.end()) add(*it->second);
        }
    }
    return result;
}

std::pair<long long, long long> XSHEXBondSnapshotEngine::limitPair(double upLimitPrice, double downLimitPrice) const {
    // Limits are read as yields unless price mode is set.
    const bool yields = !argument_.config.xbondPriceMode;
    // A null or NaN limit is no price (0 asks for none).
    auto stored = [yields](double price) {
        // An absent limit is refused, through refuseYield first when yields are on. Other values
        // go through the same conversion as market data, using the limits source and row -1.
        if (isAbsentPrice(price)) {
            if (yields) refuseYield(PriceSource::Limits, -1, price);
            refusePrice(PriceSource::Limits, -1, price);
        }
        return xbondStoredPrice(price, yields, PriceSource::Limits, -1);
    };
    long long up = stored(upLimitPrice);
    const long long down = stored(downLimitPrice);
    // An upper limit of 0 means no limit. The check of down against up applies only when an upper
    // limit is given.
    if (up == 0)
        up = LLONG_MAX;
    else if (down > up)
        throw RuntimeException("upLimitPrice must be not less than downLimitPrice");
    return {up, down};
}

void XSHEXBondSnapshotEngine::checkLimitData(double upLimitPrice, double downLimitPrice) const {
    // Runs the conversion and checks only, storing nothing.
    limitPair(upLimitPrice, downLimitPrice);
}

void XSHEXBondSnapshotEngine::setLimitDataWithSymbol(const std::string& symbol, double upLimitPrice,
                                                     double downLimitPrice) {
    LockGuard<Mutex> guard(&mutex);
    // Checked before anything is stored: a refused pair leaves every channel's limits as they were.
    const auto [up, down] = limitPair(upLimitPrice, downLimitPrice);
    // The pair is stored on every channel slot, creating any handler that is missing.
    for (int channel = 0; channel < CHANNEL_SLOTS; ++channel) {
        XSHEXBondSnapshotHandler& handler = handlerOf(static_cast<SourceTypeExtra>(channel), symbol);
        handler.upLimitPrice = up;
        handler.downLimitPrice = down;
    }
}

void XSHEXBondSnapshotEngine::handleQuote(const ConstantSP& msg) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = createTableWithDataExtra(msg, argument_.quoteColumnNames);
    const XBondSnapshotQuoteTableExtraIndex& ix = quoteIndex;
    // The scalar and array quote columns must belong to these categories before any row is read.
    checkColumnsType(table,
                     {ix.symbol, ix.symbolSource, ix.timestamp, ix.bidPrice, ix.bidQty, ix.bidSettlType, ix.askPrice,
                      ix.askQty, ix.askSettlType, ix.tradePrice, ix.tradeQty, ix.settlType},
                     {LITERAL, LITERAL, TEMPORAL, FLOATING, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL, INTEGRAL, FLOATING,
                      INTEGRAL, INTEGRAL},
                     {false, false, false, true, true, true, true, true, true, true, true, true}, -1);
    const bool withYield = argument_.config.xbondYieldOn;
    const bool yields = !argument_.config.xbondPriceMode;
    if (withYield) checkColumnsType(table, {ix.yield}, {FLOATING}, {true}, -1);
    const ConstantSP symbolColumn = table->getColumn(ix.symbol);
    engine_rows::checkSymbolCodes(symbolColumn, "XSHEXBondSnapshotEngine invalid Quote symbol vector");
    const ConstantSP timeColumn = table->getColumn(ix.timestamp);
    const ConstantSP sourceColumn = table->getColumn(ix.symbolSource);
    const int rows = timeColumn->size();

    // Trade counts of the whole message first: a refused message hands nothing on.
    {
        // A first sweep checks, row by row and chunk by chunk, that trade prices, quantities,
        // types and (when on) yields have equal counts, so a bad row stops the message before any
        // quote reaches a handler.
        const FastArrayVector &prices = arrayColumn(table, ix.tradePrice), &qtys = arrayColumn(table, ix.tradeQty),
                              &types = arrayColumn(table, ix.settlType);
        for (int start = 0; start < rows; start += READ_BUFFER_SIZE) {
            const int end = std::min(rows, start + READ_BUFFER_SIZE);
            for (int r = start; r < end; ++r) {
                if (qtys.getRowLength(r) != prices.getRowLength(r))
                    throw RuntimeException("the number of tradePrice and tradeQty must be equal. ");
                if (types.getRowLength(r) != prices.getRowLength(r))
                    throw RuntimeException("the number of tradePrice and tradeSettlType must be equal. ");
            }
            if (!withYield) continue;
            const FastArrayVector& yields = arrayColumn(table, ix.yield);
            for (int r = start; r < end; ++r)
                if (yields.getRowLength(r) != prices.getRowLength(r))
                    throw RuntimeException("the number of tradePrice and tradeYield must be equal. ");
        }
    }

    ArrayRows<double> bidPrices(table, ix.bidPrice), askPrices(table, ix.askPrice), tradePrices(table, ix.tradePrice);
    ArrayRows<long long> bidQtys(table, ix.bidQty), askQtys(table, ix.askQty), tradeQtys(table, ix.tradeQty);
    ArrayRows<int> bidTypes(table, ix.bidSettlType), askTypes(table, ix.askSettlType), tradeTypes(table, ix.settlType);
    std::unique_ptr<ArrayRows<double>> tradeYields;
    if (withYield) tradeYields = std::make_unique<ArrayRows<double>>(table, ix.yield);
    ConstantSP bidPartyColumn, askPartyColumn;
    if (isCFFEX) {
        bidPartyColumn = table->getColumn(ix.bidParty);
        askPartyColumn = table->getColumn(ix.askParty);
    }
    // One quote object is reused for every row on this thread and cleared before each row.
    thread_local XBondSnapshotExtraInfo quote;
    std::vector<char> keep;
    for (int start = 0; start < rows; start += READ_BUFFER_SIZE) {
        const int count = std::min(READ_BUFFER_SIZE, rows - start);
        // Symbols and times are read one chunk of READ_BUFFER_SIZE rows at a time.
        QuorinString** symbols = symbolColumn->getStringConst(start, count, stringBuffer_.data());
        const long long* times = timeColumn->getLongConst(start, count, longBuffers_[0].data());
        for (int i = 0; i < count; ++i) {
            const int r = start + i;
            quote.clear();
            const std::string_view symbol(symbols[i]->data(), symbols[i]->size());
            quote.timestamp = times[i];
            const INDEX nb = bidPrices.length(r), na = askPrices.length(r);
            // On CFFEX, each row's parties must be strings, with one for each level of their side.
            if (isCFFEX) {
                ConstantSP bidParty = bidPartyColumn->get(r), askParty = askPartyColumn->get(r);
                if (bidParty->getCategory() != LITERAL || askParty->getCategory() != LITERAL)
                    throw RuntimeException("bidParty and askParty must be string type");
                if (bidParty->size() != nb) throw RuntimeException("the number of bidPrice and bidParty must be equal. ");
                if (askParty->size() != na)
                    throw RuntimeException("the number of offerPrice and askParty must be equal. ");
                readParties(bidParty, nb, quote.bidParties);
                readParties(askParty, na, quote.askParties);
            }
            if (bidQtys.length(r) != nb) throw RuntimeException("the number of bidPrice and bidQty must be equal. ");
            if (askQtys.length(r) != na) throw RuntimeException("the number of offerPrice and offerQty must be equal. ");
            if (bidTypes.length(r) != nb)
                throw RuntimeException("the number of bidPrice and bidSettlType must be equal. ");
            if (askTypes.length(r) != na)
                throw RuntimeException("the number of offerPrice and offerSettlType must be equal. ");
            // A side with more than 1024 entries refuses the whole message from this row on.
            // Earlier rows have already been handed to their handlers.
            if (nb > XBOND_MAX_LEVELS || na > XBOND_MAX_LEVELS)
                throw RuntimeException("the number of bidPrice, offerPrice, bidQty, offerQty must be less than " +
                                       std::to_string(XBOND_MAX_LEVELS));
            // Everything is stored first; absent prices are then dropped from every parallel
            // vector. For example, bid prices [100.1, NaN, 100.0] give keep [1, 0, 1], and two
            // levels remain.
            storePrices(bidPrices.values(r), nb, r, yields, quote.bidPrices);
            storeQtys(bidQtys.values(r), nb, quote.bidQtys);
            storeInts(bidTypes.values(r), nb, quote.bidSettlTypes);
            storePrices(askPrices.values(r), na, r, yields, quote.askPrices);
            storeQtys(askQtys.values(r), na, quote.askQtys);
            storeInts(askTypes.values(r), na, quote.askSettlTypes);
            if (!allPriced(bidPrices.values(r), nb, keep)) {
                keepPriced(quote.bidPrices, keep);
                keepPriced(quote.bidQtys, keep);
                keepPriced(quote.bidSettlTypes, keep);
                keepPriced(quote.bidParties, keep);
            }
            if (!allPriced(askPrices.values(r), na, keep)) {
                keepPriced(quote.askPrices, keep);
                keepPriced(quote.askQtys, keep);
                keepPriced(quote.askSettlTypes, keep);
                keepPriced(quote.askParties, keep);
            }
            // The channel comes from the row's source text, and an unknown one throws.
            const SourceTypeExtra channel = channelOfText(sourceColumn->getString(r));
            if (channel == NO_CHANNEL) throw RuntimeException("symbolSource must be X_BOND, ESP or CFFEX_BOND");
            const INDEX t = tradePrices.length(r);
            const double* prices = tradePrices.values(r);
            // Trades are stored only when the row has some and the first price is not null. After
            // dropping absent prices, size is recounted from the prices that remain.
            if (t != 0 && prices[0] != DOUBLE_NULL) {
                TradeInfo& trades = quote.trades;
                storePrices(prices, t, r, yields, trades.tradePrice);
                storeQtys(tradeQtys.values(r), t, trades.tradeQty);
                storeInts(tradeTypes.values(r), t, trades.tradeSettlType);
                if (withYield) {
                    const double* yields = tradeYields->values(r);
                    trades.tradeYield.assign(yields, yields + t);
                }
                trades.size = t;
                if (!allPriced(prices, t, keep)) {
                    keepPriced(trades.tradePrice, keep);
                    keepPriced(trades.tradeQty, keep);
                    keepPriced(trades.tradeSettlType, keep);
                    keepPriced(trades.tradeYield, keep);
                    trades.size = static_cast<long long>(trades.tradePrice.size());
                }
            }
            // Rows reach their handlers one at a time in table order.
            handlerOf(channel, symbol).insertQuote(quote);
        }
    }
}

ConstantSP XSHEXBondSnapshotEngine::handleUserOrder(const ConstantSP& msg, bool returnIds) {
    LockGuard<Mutex> guard(&mutex);
    TableSP table = createTableWithDataExtra(msg, argument_.userOrderColumnNames);
    const XBondUserOrderTableIndex& ix = orderIndex;
    checkColumnsType(table, {ix.symbol, ix.timestamp, ix.orderType, ix.direction, ix.orderId},
                     {LITERAL, TEMPORAL, INTEGRAL, INTEGRAL, INTEGRAL}, {false, false, false, false, false}, -1);
    checkColumnsType(table, {ix.settlType, ix.bidPrice, ix.bidQty, ix.askPrice, ix.askQty, ix.channel},
                     {INTEGRAL, FLOATING, INTEGRAL, FLOATING, INTEGRAL, LITERAL},
                     {false, false, false, false, false, false}, -1);
    ResultSet rs(table);
    const int rows = rs.rows();
    VectorSP ids = Util::createVector(DT_LONG, 0, std::max(rows, 1));
    const bool keepUserIds = argument_.config.userOrderIdOn;
    const bool yields = !argument_.config.xbondPriceMode;
    for (; !rs.atEnd(); rs.next()) {
        XBondUserOrderExtraInfo order;
        const std::string symbol = rs.getString(ix.symbol);
        const int orderType = rs.getInt(ix.orderType);
        order.timestamp = rs.getLong(ix.timestamp);
        const int direction = rs.getInt(ix.direction);
        order.isBuy = direction == XBOND_BUY;
        order.receiveTime = Util::getNanoEpochTime() + localTimeOffset_;
        const bool isCancel = orderType == XBOND_CANCEL;
        // A cancel carries the id of the order it targets. A new order gets the next engine id,
        // and the user's own id is kept in userOrderId when that is configured.
        if (isCancel) {
            order.orderId = rs.getLong(ix.orderId);
        } else {
            order.orderId = nextOrderId_++;
            if (keepUserIds) order.userOrderId = rs.getLong(ix.orderId);
        }
        order.orderType = orderType;
        const SourceTypeExtra channel = channelOfText(rs.getString(ix.channel));
        if (channel == NO_CHANNEL) throw RuntimeException("channel must be X_BOND, ESP, CFFEX_BOND");
        order.settlType = rs.getInt(ix.settlType);
        bool twoSided;
        // Both sides is allowed only with a limit or a cancel, and it makes a limit two-sided.
        // Otherwise only XBOND_TWO_SIDED is two-sided.
        if (direction == XBOND_BOTH_SIDES) {
            if (orderType != XBOND_LIMIT && !isCancel)
                throw RuntimeException("order type must be 1 when direction is 3");
            twoSided = orderType == XBOND_LIMIT;
        } else {
            twoSided = orderType == XBOND_TWO_SIDED;
        }
        // Legs that trade at their own price need one: without, they would rest at 0.
        const bool ownPrice = twoSided || orderType == XBOND_LIMIT || orderType == XBOND_LIMIT_IOC ||
                              orderType == XBOND_FILL_OR_KILL;
        // Each leg copies the shared fields, then reads price and quantity from the bid or ask
        // columns for its side.
        auto leg = [&](bool buy) {
            XBondUserOrderExtraInfo l = order;
            l.isBuy = buy;
            const double price = rs.getDouble(buy ? ix.bidPrice : ix.askPrice);
            l.price = l.enteredPrice = ownPrice ? xbondOwnPrice(price, yields, PriceSource::UserOrders, rs.position())
                                                : xbondStoredPrice(price, yields, PriceSource::UserOrders, rs.position());
            l.qty = l.remainQty = rs.getLong(buy ? ix.bidQty : ix.askQty);
            return l;
        };
        if (isCancel) {
            appendToHandles(order, symbol, channel);
        } else if (twoSided) {
            // Both legs become limits with the same orderId, and the bid is inserted first.
            XBondUserOrderExtraInfo bid = leg(true);
            bid.orderType = XBOND_LIMIT;
            XBondUserOrderExtraInfo ask = leg(false);
            ask.orderType = XBOND_LIMIT;
            ask.twoSided = bid.twoSided = true;
            // An ask leg that will be refused leaves the bid leg to end the order alone.
            bid.siblingPending = handlerOf(channel, symbol).checkOrder(ask).empty();
            appendToHandles(bid, symbol, channel);
            appendToHandles(ask, symbol, channel);
        } else {
            XBondUserOrderExtraInfo one = leg(direction == XBOND_BUY);
            appendToHandles(one, symbol, channel);
        }
        // One id per row is returned, even for two legs: the engine id, or the cancel's target.
        if (returnIds) ids->appendLong(&order.orderId, 1);
    }
    // Without returnIds the result is void_; otherwise it is the collected ids.
    if (!returnIds) return void_;
    return ids;
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
