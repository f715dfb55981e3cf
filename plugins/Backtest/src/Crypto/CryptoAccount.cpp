// A crypto account engine: its matching engine, orders and fills booked in
// exact decimals, the onOrder/onTrade dictionaries and the trade history.
#include "Crypto/CryptoAccount.h"

#include <algorithm>
#include <cfloat>
#include <typeinfo>

#include "ArgStream.h"
#include "BacktestTableUtil.h"
#include "BacktestTradeTable.h"
#include "ContainerUtil.h"
#include "Crypto/CryptoMidLowSnapshotEngine.h"
#include "Crypto/CryptoSnapshotEngine.h"
#include "Crypto/CryptoSnapshotHandler.h"
#include "DecimalScalar.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SimulatorPlugin.h"
#include "SubTable.h"
#include "Table.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin::crypto {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

// Returns the type's name as the runtime reports it, without a leading '*' when the name begins
// with one, so that the cast error message below reads the same on every platform.
std::string typeName(const std::type_info& info) {
    const char* n = info.name();
    return n[0] == '*' ? n + 1 : n;
}

// The account's matching engine as the kind an operation needs.
template <class Target>
Target* engineAs(const ConstantSP& engine) {
    // A null handle and an engine of another kind are treated alike: both throw. The message
    // always names the generic MatchEngine as the source type, whatever the actual object is.
    auto* typed = engine.isNull() ? nullptr : dynamic_cast<Target*>(engine.get());
    if (typed == nullptr)
        throw RuntimeException("cast from type<" + typeName(typeid(sim::MatchEngine)) + "> to type<" +
                               typeName(typeid(Target)) + "> is not allowed");
    return typed;
}

// Builds a column-name map in which each name maps to itself. The matching engine receives it
// alongside each schema table, so every column is bound to the column of the same name.
DictionarySP identityMap(const std::vector<std::string>& names) {
    DictionarySP map = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (const std::string& n : names) map->set(new String(n), new String(n));
    return map;
}

// Returns a table with the given columns and no rows. It is used as a schema template for the
// matcher and as the empty answer when there is no engine yet.
TableSP emptyTableOf(const Fields& fields, const std::string& name) {
    Schema schema;
    schema.setFields(fields, name);
    return OTableStream(schema).getTable();
}

// Writes v into the scalar cell at decimal128::SCALE, passing the raw integer as is. The cell must
// have been created with that same scale, as build() does, or the stored value is rescaled.
void setDecimal(const ConstantSP& cell, decimal128 v) { cell->setDecimal128(0, decimal128::SCALE, v.raw); }

// Converts by dividing the raw integer by 1e8. For example, a raw value of 150000000 gives 1.5.
double toDouble(decimal128 v) { return static_cast<double>(v.raw) / 100000000.0; }

// Average open price of one side: open value / open quantity / multiplier, 0 without opens.
decimal128 averageOpenPrice(decimal128 openValue, decimal128 openQty, decimal128 multiplier) {
    // Dividing by the multiplier turns open value back into a per-unit price. For example, an open
    // value of 2000 over an open quantity of 10 with multiplier 1 gives 200. A zero or negative
    // open quantity gives a default (zero) decimal instead of dividing.
    return openQty.raw > 0 ? openValue / openQty / multiplier : decimal128();
}

// Positions in sinkColumns are the indices of the wanted array in getMatchEngine, and onTradeRows
// reads them by those same indices. The names in the comment on this line are not in that index
// order.
constexpr int SINK_COLUMNS = 7;  // orderId, symbol, tradeTime, tradePrice, tradeQty, orderStatus, orderTradeFlag
}  // namespace

// Maps a configured data type onto the quotation kind that chooses the engine and quote layout.
// Minute and daily bars share BAR_QUOTES, and any unlisted type falls to OTHER_QUOTES.
QuotationType quotationTypeOf(int dataType) {
    switch (dataType) {
        case SNAPSHOT: return SNAPSHOT_QUOTES;
        case SNAPSHOT_WITH_TRADES: return SNAPSHOT_TRADE_QUOTES;
        case MINUTE_BAR:
        case DAILY_BAR: return BAR_QUOTES;
        default: return OTHER_QUOTES;
    }
}

// Writes the fourteen equity figures in a fixed order. Portfolio rows depend on this order
// matching the schema's columns that follow date and account name.
OTableStream& operator<<(OTableStream& s, const Equity& e) {
    s.setValue(e.margin).setValue(e.floatingPnl).setValue(e.realizedPnl).setValue(e.totalPnl).setValue(e.cash);
    s.setValue(e.marketValue).setValue(e.totalEquity).setValue(e.marginRatio).setValue(e.pnl).setValue(e.netValue);
    s.setValue(e.totalReturn).setValue(e.ratio).setValue(e.totalFee).setValue(e.totalFundingFee);
    return s;
}

// ---- OrderTradeDict

OrderTradeDict::OrderTradeDict() { build(); }

// Creates fresh cells and two fresh dictionaries that share them. A cell such as orderId is one
// object listed in both maps, so one write updates both views. The versions are recorded last,
// after all sets, so that heldOrChanged later sees only changes made afterwards.
void OrderTradeDict::build() {
    auto dec = [] { return Util::createConstant(DT_DECIMAL128, decimal128::SCALE); };
    orderId = Util::createConstant(DT_LONG);
    symbol = Util::createConstant(DT_STRING);
    price = dec();
    direction = Util::createConstant(DT_INT);
    label = Util::createConstant(DT_STRING);
    tradeQty = dec();
    tradeValue = dec();
    updateTime = Util::createConstant(DT_TIMESTAMP);
    timestamp = Util::createConstant(DT_TIMESTAMP);
    qty = dec();
    status = Util::createConstant(DT_INT);
    tradePrice = dec();
    totalFee = dec();
    totalVolume = dec();
    totalValue = dec();
    orderDict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    tradeDict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
    for (auto& [key, cell] : std::vector<std::pair<const char*, ConstantSP>>{
             {"orderId", orderId}, {"symbol", symbol}, {"timestamp", timestamp}, {"qty", qty}, {"price", price},
             {"status", status}, {"direction", direction}, {"tradeQty", tradeQty}, {"tradeValue", tradeValue},
             {"label", label}, {"updateTime", updateTime}})
        orderDict->set(new String(key), cell);
    for (auto& [key, cell] : std::vector<std::pair<const char*, ConstantSP>>{
             {"orderId", orderId}, {"symbol", symbol}, {"tradePrice", tradePrice}, {"tradeQty", tradeQty},
             {"tradeValue", tradeValue}, {"totalFee", totalFee}, {"totalVolume", totalVolume},
             {"totalValue", totalValue}, {"direction", direction}, {"tradeTime", updateTime},
             {"orderPrice", price}, {"label", label}})
        tradeDict->set(new String(key), cell);
    orderVersion = orderDict->version();
    tradeVersion = tradeDict->version();
}

// A dictionary held by anything but this object, or with a version that moved since build, counts
// as kept or edited by the strategy.
bool OrderTradeDict::heldOrChanged() const {
    if (orderDict->heldOutside(1) || tradeDict->heldOutside(1) || orderDict->version() != orderVersion ||
        tradeDict->version() != tradeVersion)
        return true;
    // Each cell's holders: this object and the dictionaries that list it.
    for (const ConstantSP* cell : {&orderId, &symbol, &price, &direction, &label, &tradeQty, &tradeValue, &updateTime})
        if ((*cell)->heldOutside(3)) return true;
    // Cells listed in only one of the dictionaries have two expected holders.
    for (const ConstantSP* cell : {&timestamp, &qty, &status, &tradePrice, &totalFee, &totalVolume, &totalValue})
        if ((*cell)->heldOutside(2)) return true;
    return false;
}

void OrderTradeDict::setValues(long long id, const OrderInfo& info) {
    // Refilled in place only while the engine alone holds them: a notice or trade the strategy
    // kept, or wrote to, stays as it was.
    if (heldOrChanged()) build();
    // The cells are overwritten in place, so the dictionaries that onOrder and onTrade receive
    // reflect this order without being rebuilt.
    orderId->setLong(id);
    symbol->setString(QuorinString(info.symbol));
    setDecimal(price, info.price);
    direction->setInt(info.direction);
    label->setString(QuorinString(info.label));
    setDecimal(tradeQty, info.tradeQty);
    // tradeValue is this fill's value alone. For example, a price of 100 and quantity of 2 give
    // 200, while totalValue carries the running sum.
    setDecimal(tradeValue, info.tradePrice * info.tradeQty);
    updateTime->setLong(info.updateTime);
    timestamp->setLong(info.timestamp);
    setDecimal(qty, info.qty);
    status->setInt(info.status);
    setDecimal(tradePrice, info.tradePrice);
    setDecimal(totalFee, info.totalFee);
    // For a cancelled order, totalVolume shows the quantity that was cancelled rather than the
    // cumulative fill, and totalValue is zero. For example, an order with qty 10 and 4 filled that
    // is cancelled with tradeQty 6 reports totalVolume 6.
    bool cancelled = info.status == CANCELLED;
    setDecimal(totalVolume, cancelled ? info.tradeQty : info.totalVolume);
    setDecimal(totalValue, cancelled ? decimal128() : info.totalValue);
}

// ---- construction and the matching bridge

CryptocurrencyEngine::CryptocurrencyEngine() = default;
CryptocurrencyEngine::~CryptocurrencyEngine() = default;

// Must run before any other call: it chooses the position manager that every later method
// dereferences, and the quotation type that chooses the matcher kind.
void CryptocurrencyEngine::init(Heap* h, const std::string& engineName, const BacktestConfig& cfg,
                                AccountType account, QuotationType quotation) {
    BacktestEngine::init(h, engineName, cfg);
    quotationType = quotation;
    switch (account) {
        case SPOT_ACCOUNT:
            accountName = "spot";
            manager = std::make_shared<SpotManager>();
            // A zero maintenance ratio makes checkMaintenanceMargin return at once, so spot
            // accounts are never margin-checked.
            maintenanceMarginRatio = decimal128();
            break;
        case FUTURES_ACCOUNT:
            accountName = "futures";
            manager = std::make_shared<FutureManager>();
            break;
        case OPTION_ACCOUNT:
            accountName = "option";
            // Option accounts reuse the futures manager and keep whatever maintenance ratio they
            // had before.
            manager = std::make_shared<FutureManager>();
            break;
    }
}

// initialCash is kept apart from the manager's running cash: calcEquity divides by it for net
// value and treats zero as an account without cash.
void CryptocurrencyEngine::setInitialCash(decimal128 cash) {
    initialCash = cash;
    manager->pnl.cash = cash;
}

ConstantSP CryptocurrencyEngine::getMatchEngine(const std::string& engineName, const std::string& exchange,
                                                const Fields& fields) {
    // Mode 3 is refused as given. A configured mode 4 is then passed on as 3, and this rewrite is
    // stored in config, so later reads of matchingMode see 3.
    if (config.matchingMode == 3)
        throw RuntimeException(PREFIX + "Crypto backtest does not support matching mode 3.");
    if (config.matchingMode == 4) config.matchingMode = 3;
    DictionarySP cfg = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    auto put = [&](const char* key, double v) { cfg->set(new String(key), new Double(v)); };
    int dataType = config.dataType;
    // Config data types 1 and 2 both map to matcher code 13, types 3 and 4 map to 14 and 15
    // respectively, and any other type maps to 0.
    put("dataType", dataType == 1 || dataType == 2 ? 13 : dataType == 3 ? 14 : dataType == 4 ? 15 : 0);
    // Snapshots with trade arrays match as plain snapshots: the crypto snapshot matcher takes no mode 2.
    put("matchingMode", config.matchingMode);
    put("latency", config.latency);
    put("depth", static_cast<double>(config.depth));
    put("orderBookMatchingRatio", config.orderBookMatchingRatio);
    put("matchingRatio", config.matchingRatio);
    put("outputQueuePosition", config.outputQueuePosition);
    // The order/trade flag is always requested, because onTradeRows reads it to tell taker fills
    // (flag 2) from maker fills.
    put("outputOrderTradeFlag", 1);
    put("detectionInList", 0);
    put("mutualTrigger", config.mutualTrigger ? 1 : 0);
    put("immediateCancel", config.immediateCancel ? 1 : 0);
    if (config.immediateOrderConfirmation) put("immediateOrderConfirmation", 1);

    const int DEC = DT_DECIMAL128;
    Fields quotes;
    // Bars carry one scalar value per column. Snapshot layouts add per-level bid and offer
    // columns, marked with 1 in their third field, and optionally per-row trade arrays.
    if (quotationType == BAR_QUOTES) {
        quotes = {{"symbol", DT_SYMBOL, 0}, {"symbolSource", DT_SYMBOL, 0}, {"tradeTime", DT_TIMESTAMP, 0}};
        for (const char* n : {"open", "low", "high", "close", "volume", "amount", "upLimitPrice", "downLimitPrice"})
            quotes.push_back(Field{n, static_cast<DATA_TYPE>(DEC), 0});
    } else {
        quotes = {{"symbol", DT_SYMBOL, 0}, {"symbolSource", DT_SYMBOL, 0}, {"timestamp", DT_TIMESTAMP, 0}};
        for (const char* n : {"lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty"})
            quotes.push_back(Field{n, static_cast<DATA_TYPE>(DEC), 0});
        for (const char* n : {"bidPrice", "bidQty", "offerPrice", "offerQty"})
            quotes.push_back(Field{n, static_cast<DATA_TYPE>(DEC), 1});
        for (const char* n : {"highPrice", "lowPrice"}) quotes.push_back(Field{n, static_cast<DATA_TYPE>(DEC), 0});
        if (quotationType == SNAPSHOT_TRADE_QUOTES)
            for (const char* n : {"tradePrice", "tradeQty"}) quotes.push_back(Field{n, static_cast<DATA_TYPE>(DEC), 1});
    }
    // Order rows carry no label or slippage; those remain only in the engine's own OrderInfo
    // records.
    Fields orderFields{{"symbol", DT_STRING, 0},  {"symbolSource", DT_STRING, 0}, {"timestamp", DT_TIMESTAMP, 0},
                       {"orderType", DT_INT, 0},  {"price", DT_DECIMAL128, 0},   {"stopPrice", DT_DECIMAL128, 0},
                       {"orderQty", DT_DECIMAL128, 0}, {"direction", DT_INT, 0}, {"timeInForce", DT_INT, 0},
                       {"orderId", DT_LONG, 0}};
    Fields sinkFields = fields;
    // The sink follows the caller's fields, except that an eleventh column, if present, is
    // replaced by a nanosecond sysReceiveTime column, and the flag column is appended.
    if (sinkFields.size() > 10) sinkFields[10] = Field{"sysReceiveTime", DT_NANOTIMESTAMP, 0};
    sinkFields.push_back(Field{"orderTradeFlag", DT_INT, 0});
    // The sink's columns are found by name, so extra columns (queue positions) never shift them.
    sinkColumns.assign(SINK_COLUMNS, -1);
    const char* wanted[SINK_COLUMNS] = {"orderId", "tradeTime", "tradePrice", "tradeQty", "orderStatus",
                                        "orderTradeFlag", "symbol"};
    // When two fields share a wanted name, the later one wins. A name that is never found leaves
    // -1, and cols.at then throws when that row is read.
    for (int k = 0; k < SINK_COLUMNS; ++k)
        for (size_t i = 0; i < sinkFields.size(); ++i)
            if (sinkFields[i].name == wanted[k]) sinkColumns[k] = static_cast<int>(i);
    // Every batch of rows the matcher writes to the sink is passed to onTradeRows, which is how
    // acceptances, fills and cancels reach the account.
    TableSP sink = createBacktestTable(sinkFields, [this](std::vector<ConstantSP>& cols) { onTradeRows(cols); });
    std::vector<std::string> quoteNames, orderNames;
    for (const Field& f : quotes) quoteNames.push_back(f.name);
    for (const Field& f : orderFields) orderNames.push_back(f.name);
    std::vector<ConstantSP> args{new String(engineName),
                                 new String(exchange),
                                 cfg,
                                 emptyTableOf(quotes, "quotation"),
                                 identityMap(quoteNames),
                                 emptyTableOf(orderFields, "order"),
                                 identityMap(orderNames),
                                 sink};
    ConstantSP engine = sim::createMatchEngine(heap, args);
    // Both a null handle and a null-valued result count as failure.
    if (engine.isNull() || engine->isNull()) throw RuntimeException(PREFIX + "Create match engine failed.");
    return engine;
}

// The date is stored both here and in the manager: daily records and portfolio rows are stamped
// with it.
void CryptocurrencyEngine::beforeTrade(int date) {
    tradeDateOfAccount = date;
    manager->tradeDate = date;
}

ConstantSP CryptocurrencyEngine::getCash() const {
    // The manager's raw cash is returned at decimal128::SCALE, without the reserved amounts that
    // calcEquity adds back.
    return new Decimal128(decimal128::SCALE, manager->pnl.cash.raw);
}

void CryptocurrencyEngine::afterBacktest() {
    // An end marker before the first quotation has no matching engine to reset.
    if (!matchEngine.isNull()) {
        std::vector<ConstantSP> args{matchEngine};
        // The engine is reset, not stopped, so the same handle stays usable; setEnd then marks the
        // run as finished.
        sim::resetMatchEngine(heap, args);
    }
    setEnd(false, "");
}

void CryptocurrencyEngine::Uninit() {
    if (matchEngine.isNull()) return;
    std::vector<ConstantSP> args{matchEngine};
    // The member is cleared before the stop call, so a second Uninit, or any code that checks
    // matchEngine during the stop, sees no engine.
    matchEngine = ConstantSP();
    sim::MatchingEngineSimulatorPlugin::getInstance()->stopMatchEngine2(heap, args);
}

// ---- orders

void CryptocurrencyEngine::sendToMatcher(const std::string& symbol, long long orderId, int orderType, decimal128 qty,
                                         decimal128 price, int direction, int validity, long long time) {
    // Quantity and price are passed as raw scaled integers, so the matcher works in the same
    // fixed-point units as the account.
    sim::CryptoUserOrderInfo o;
    o.orderId = orderId;
    o.orderType = orderType;
    o.qty = qty.raw;
    o.price = price.raw;
    o.direction = direction;
    o.timeInForce = validity;
    o.orderTime = time;
    // Bar quotations go to the mid/low-frequency engine and all others to the snapshot engine.
    // engineAs throws if the created engine is not of that kind.
    if (quotationType == BAR_QUOTES)
        engineAs<sim::CryptoMidLowSnapshotEngine>(matchEngine)->submitOrder(symbol, o);
    else
        engineAs<sim::CryptoSnapshotEngine>(matchEngine)->submitOrder(symbol, o);
}

std::vector<std::pair<long long, OrderInfo>> readOrderMessage(const ConstantSP& msg, const std::string& label,
                                                             long long& nextId) {
    // The twelve tuple positions are read in this order: position 4 is the price, 7 the quantity,
    // 8 the direction and 10 the validity.
    static const std::vector<ArgField> fields{
        {"symbol", DT_STRING, DF_SCALAR, LITERAL},          {"symbolSource", DT_STRING, DF_SCALAR, LITERAL},
        {"timestamp", DT_TIMESTAMP, DF_SCALAR, NOTHING},    {"orderType", DT_INT, DF_SCALAR, INTEGRAL},
        {"price", DT_DECIMAL128, DF_SCALAR, DENARY},        {"lowerLimit", DT_DECIMAL128, DF_SCALAR, DENARY},
        {"upperLimit", DT_DECIMAL128, DF_SCALAR, DENARY},   {"orderQty", DT_DECIMAL128, DF_SCALAR, DENARY},
        {"direction", DT_INT, DF_SCALAR, INTEGRAL},         {"slippage", DT_DECIMAL128, DF_SCALAR, DENARY},
        {"validity", DT_INT, DF_SCALAR, INTEGRAL},          {"expireTime", DT_TIMESTAMP, DF_SCALAR, NOTHING}};
    std::vector<std::pair<long long, OrderInfo>> made;
    // A table would read as no order at all: refused, so that an order never vanishes unseen.
    if (!msg->isVector() || msg->getType() != DT_ANY)
        throw IllegalArgumentException("submitOrder",
                                       PREFIX + "Cryptocurrency orders are tuples: Msg must be a tuple, not a table.");
    // Only the first twelve elements are read; any further elements are ignored.
    if (msg->size() < 12)
        throw IllegalArgumentException("submitOrder", PREFIX + "order tuple should have at least 12 fields.");
    std::vector<ConstantSP> values;
    for (INDEX i = 0; i < 12; ++i) values.push_back(msg->get(i));
    OrderInfo info;
    info.label = label;
    // Each value is converted to its declared type; the stream is given exactly twelve values.
    IArgStream in(values, fields, {12, 12});
    in >> info.symbol >> info.symbolSource >> info.timestamp >> info.orderType >> info.price >> info.lowerLimit >>
        info.upperLimit >> info.qty >> info.direction >> info.slippage >> info.validity >> info.expireTime;
    // Exactly one order comes out of each message, and it takes the next id. The counter is
    // shared, so ids increase across all messages.
    made.emplace_back(nextId++, std::move(info));
    return made;
}

ConstantSP CryptocurrencyEngine::submitUserOrder(Heap*, const std::string& label, const ConstantSP& msg, int,
                                                 const std::string&) {
    // The counter is referenced rather than copied, so ids taken by nested submissions made from
    // callbacks advance the same value.
    long long& nextId = *orderIdCounter;
    long long first = nextId;
    // submitOrder may reject the order and call onOrder, whose strategy can submit more orders and
    // take further ids before this returns.
    for (auto& [id, info] : readOrderMessage(msg, label, nextId)) submitOrder(id, info);
    // Ids the strategy's callbacks took meanwhile (orders sent from onOrder) are answered too.
    std::vector<int> ids;
    // For example, if first is 5, this order takes 5 and a callback sends id 6, the answer is [5,
    // 6]. Ids are narrowed to int for the result vector.
    for (long long id = first; id < nextId; ++id) ids.push_back(static_cast<int>(id));
    VectorSP result = Util::createVector(DT_INT, 0, static_cast<INDEX>(ids.size()));
    result->appendInt(ids.data(), static_cast<int>(ids.size()));
    return result;
}

// Validation runs before anything is booked. Unknown symbol, bad direction, spot short,
// non-positive quantity or price, and no engine all throw with no state changed.
void CryptocurrencyEngine::submitOrder(long long orderId, OrderInfo& order) {
    auto found = manager->securities.find(order.symbol);
    if (found == manager->securities.end())
        throw IllegalArgumentException("submitOrder",
                                       PREFIX + "unknown symbol " + order.symbol + " in " + accountName + " account");
    if (order.direction < 1 || order.direction > 4)
        throw IllegalArgumentException("submitOrder",
                                       PREFIX + "Invalid order direction " + std::to_string(order.direction) + ".");
    order.timestamp = currentTimestamp;
    SecurityOrder reservation;
    // Directions 1 and 3 are long-side and directions 1 and 2 are opens; 2 and 4 are the short
    // side, which spot accounts refuse.
    reservation.isLong = order.direction == 1 || order.direction == 3;
    reservation.isOpen = order.direction == 1 || order.direction == 2;
    if (!reservation.isLong && accountName == "spot")
        throw IllegalArgumentException("submitOrder", PREFIX + "spot does not support sell_open/buy_close");
    // A quantity below zero would free cash or closable quantity; a null one books nothing.
    if (order.qty <= decimal128())
        throw IllegalArgumentException("submitOrder", PREFIX + "Order qty must greater than zero.");
    // An opening order of type 0 takes the book's last price, so its reservation is sized on that
    // price. A closing order keeps its given price, which must still be positive.
    if (reservation.isOpen && order.orderType == 0) order.price = found->second.lastPrice;
    if (order.price.raw <= 0)
        throw IllegalArgumentException("submitOrder", PREFIX + "order price should greater than zero.");
    // The matching engine comes with the first quotation: refused after the order's own checks,
    // before anything is reserved or recorded.
    if (matchEngine.isNull())
        throw RuntimeException(PREFIX + "The " + accountName + " account has had no market data yet.");
    reservation.qty = order.qty;
    reservation.price = order.price;
    // prepareOrder decides whether the reservation fits. A refusal becomes a REJECTED order with
    // history, a realtime row and an onOrder call, but it does not throw.
    if (!manager->prepareOrder(order.symbol, reservation)) {
        rejectUserOrder(orderId, order);
        return;
    }
    // The order is recorded and its reservation committed before it goes to the matcher, because
    // the matcher may write sink rows at once and updatePosition only handles ids already in
    // orders.
    orders.emplace(orderId, order);
    manager->commitOrder(orderId, order.symbol, reservation);
    sendToMatcher(order.symbol, orderId, order.orderType, order.qty, order.price, order.direction, order.validity,
                  order.timestamp);
}

void CryptocurrencyEngine::rejectUserOrder(long long orderId, OrderInfo& order) {
    // A rejected order never enters orders, so later cancels and sink rows for its id are ignored.
    order.status = REJECTED;
    order.updateTime = currentTimestamp;
    tradeHistory.emplace_back(orderId, order);
    appendTradeDetailRealtime(orderId, order);
    orderTradeDict.setValues(orderId, order);
    if (policy) policy->onOrder(heap, orderTradeDict.orderDict);
}

// Only live orders can be cancelled, and an unknown id is ignored. The request is sent as order
// type 6; its effect arrives later as a CANCELLED sink row.
void CryptocurrencyEngine::cancelOrder(long long orderId) {
    auto it = orders.find(orderId);
    if (it == orders.end()) return;
    sendToMatcher(it->second.symbol, orderId, 6, decimal128(), decimal128(), 0, 0, currentTimestamp);
}

void CryptocurrencyEngine::cancelOrders(const std::vector<long long>& ids, const std::string& symbol,
                                        const std::string& label) {
    std::vector<long long> candidates;
    // An empty id list selects every live order; ids not in orders are dropped.
    if (ids.empty()) {
        for (const auto& [id, info] : orders) candidates.push_back(id);
    } else {
        for (long long id : ids)
            if (orders.count(id)) candidates.push_back(id);
    }
    // An empty label or symbol matches anything. The ids are gathered before any cancel is sent,
    // because sink rows arising from a cancel can erase entries from orders.
    std::vector<long long> kept;
    for (long long id : candidates) {
        const OrderInfo& info = orders.at(id);
        if ((label.empty() || label == info.label) && (symbol.empty() || symbol == info.symbol)) kept.push_back(id);
    }
    for (long long id : kept) cancelOrder(id);
}

// Used at the end of a run: each live order is reported CLOSED_AT_END, with tradeQty set to its
// unfilled remainder, and its reservation is released through the manager.
void CryptocurrencyEngine::closeOrders() {
    for (auto& [id, info] : orders) {
        info.tradeQty = info.qty - info.totalVolume;
        info.status = CLOSED_AT_END;
        info.updateTime = currentTimestamp;
        tradeHistory.emplace_back(id, info);
        appendTradeDetailRealtime(id, info);
        manager->cancelOrder(id, info.symbol);
    }
    orders.clear();
    openOrders.clear();
    // Any reservations still listed on a security after the per-order cancels have their frozen
    // fee and margin added back to cash before the list is cleared.
    for (auto& [symbol, s] : manager->securities) {
        decimal128 sum;
        for (const auto& [key, o] : s.orders) sum = sum + (o.frozenFee + o.frozenMargin);
        s.orders.clear();
        manager->pnl.cash = manager->pnl.cash + sum;
    }
}

void CryptocurrencyEngine::onTradeRows(std::vector<ConstantSP>& cols) {
    if (cols.empty()) return;
    // The simulator reuses its columns, and callbacks may send orders that append again: copy first.
    struct Row {
        long long orderId, time;
        decimal128 price, qty;
        int state, flag;
    };
    // A single-row batch arrives as scalars and larger batches as vectors; both are read into the
    // same row layout.
    bool scalar = cols[0]->isScalar();
    int n = scalar ? 1 : cols[0]->size();
    std::vector<Row> rows(n);
    auto at = [&](int k) -> const ConstantSP& { return cols.at(sinkColumns[k]); };
    for (int i = 0; i < n; ++i) {
        Row& r = rows[i];
        r.orderId = scalar ? at(0)->getLong() : at(0)->getLong(i);
        r.time = scalar ? at(1)->getLong() : at(1)->getLong(i);
        r.price = decimal128(scalar ? at(2)->getDecimal128(decimal128::SCALE) : at(2)->getDecimal128(i, decimal128::SCALE));
        r.qty = decimal128(scalar ? at(3)->getDecimal128(decimal128::SCALE) : at(3)->getDecimal128(i, decimal128::SCALE));
        r.state = scalar ? at(4)->getInt() : at(4)->getInt(i);
        r.flag = scalar ? at(5)->getInt() : at(5)->getInt(i);
    }
    for (const Row& r : rows) {
        // Only PARTLY_FILLED and FILLED rows are fills; other states, such as acceptances and
        // cancels, update status only.
        bool isFill = r.state == PARTLY_FILLED || r.state == FILLED;
        // A row of an order that is no longer live changes nothing and reaches no callback.
        if (!updatePosition(r.orderId, r.time, r.state, isFill, {r.qty, r.price}, r.flag == 2)) continue;
        // Finished orders leave orders only after updatePosition has booked them, so their final
        // row is still processed and reported.
        if (r.state == FILLED || r.state == CANCELLED) orders.erase(r.orderId);
        if (policy) {
            // onOrder sees the dictionary updatePosition just refilled. onTrade follows only for
            // fills, so a strategy sees each order's state before the trade.
            policy->onOrder(heap, orderTradeDict.orderDict);
            if (isFill) policy->onTrade(heap, orderTradeDict.tradeDict);
        }
    }
}

bool CryptocurrencyEngine::updatePosition(long long orderId, long long time, int state, bool isFill,
                                          SecurityData fill, bool taker) {
    auto it = orders.find(orderId);
    if (it == orders.end()) return false;
    OrderInfo& info = it->second;
    // An opening fill the manager cannot pay for goes to outOfCash, which throws, so nothing below
    // runs for that row.
    if (isFill && (info.direction == 1 || info.direction == 2) &&
        !manager->openPosition(orderId, info.symbol, fill, taker))
        outOfCash(orderId, info, state);
    info.status = state;
    info.updateTime = time;
    if (isFill) {
        tradedToday = true;
        info.tradePrice = fill.price;
        info.tradeQty = fill.qty;
        const Security& s = manager->security(info.symbol);
        // The fee the book charges this fill, as a positive amount.
        decimal128 fee = neg(s.getFee(fill.qty, fill.price, taker ? s.takerRate : s.makerRate));
        // Opening fills were already booked by openPosition above, so only the margin ratio
        // maximum is sampled; closing fills are booked here.
        if (info.direction == 1 || info.direction == 2)
            updateMaxMarginRatio();
        else
            manager->closePosition(orderId, info.symbol, fill, taker);
        // Running totals per order. For example, fills of 2 at 100 and 3 at 101 give totalVolume 5
        // and totalValue 503.
        info.totalVolume = info.totalVolume + fill.qty;
        info.totalFee = info.totalFee + fee;
        info.totalValue = info.totalValue + fill.price * fill.qty;
    } else if (state == CANCELLED) {
        // A cancel releases whatever is still reserved for the order; the caller erases the order
        // from orders afterwards.
        manager->cancelOrder(orderId, info.symbol);
    }
    // Each processed row adds a copy of the order's current state to the history, so one order can
    // appear several times.
    tradeHistory.emplace_back(orderId, info);
    appendTradeDetailRealtime(orderId, info);
    orderTradeDict.setValues(orderId, info);
    // Only a fill moves the margin; an acceptance or a cancel row must not break its order half way.
    if (isFill) checkMaintenanceMargin();
    // Position and total-portfolio rows are appended after every processed row, not only after
    // fills.
    appendPositionRealtime();
    appendTotalPortfoliosRealtime();
    return true;
}

void CryptocurrencyEngine::outOfCash(long long orderId, OrderInfo& info, int state) {
    // The fill is not booked: the order ends with the fills it paid for, gives back what it still
    // holds, and the matcher forgets a remainder it would otherwise keep filling.
    info.status = CANCELLED;
    // The unfilled remainder is reported as the cancelled quantity, with no trade price, and its
    // reservation is released.
    info.updateTime = currentTimestamp;
    info.tradePrice = decimal128();
    info.tradeQty = info.qty - info.totalVolume;
    manager->cancelOrder(orderId, info.symbol);
    tradeHistory.emplace_back(orderId, info);
    appendTradeDetailRealtime(orderId, info);
    // The symbol is copied because info refers into orders, and the erase invalidates it.
    std::string symbol = info.symbol;
    orders.erase(orderId);
    // Only a partly filled order still has a remainder at the matcher. A FILLED row leaves nothing
    // to cancel there.
    if (state == PARTLY_FILLED) sendToMatcher(symbol, orderId, 6, decimal128(), decimal128(), 0, 0, currentTimestamp);
    throw RuntimeException(PREFIX + "run out of cash when opening position at timestamp " +
                           std::to_string(currentTimestamp));
}

// ---- prices, equity, margin and day end

namespace {
// True only if at least one side has levels and every level price on both sides is null. A quote
// with no levels at all returns false.
bool noLevelPrices(const QuotationSnapshot& q) {
    auto null = [](const int128& v) { return v == decimal128::MIN_RAW; };
    return !(q.bidPrice.empty() && q.offerPrice.empty()) && std::all_of(q.bidPrice.begin(), q.bidPrice.end(), null) &&
           std::all_of(q.offerPrice.begin(), q.offerPrice.end(), null);
}
}  // namespace

int CryptocurrencyEngine::updatePrice(QuotationSnapshot& q, int code, unsigned long long table) {
    // The snapshot engine is required: bar quotations take updateBar instead.
    auto* engine = engineAs<sim::CryptoSnapshotEngine>(matchEngine);
    QuoteTarget found;
    QuoteTarget* target = &found;
    // A non-negative code indexes a cache of lookups for one quote table. A different table clears
    // the cache, and a negative code uses a fresh lookup on every call.
    if (code >= 0) {
        if (table != quoteTargetsTable) {
            quoteTargets.clear();
            quoteTargetsTable = table;
        }
        if (code >= static_cast<int>(quoteTargets.size())) quoteTargets.resize(code + 1);
        target = &quoteTargets[code];
    }
    // Book entries stay for the run; handlers while the matcher drops none.
    if (target->security == nullptr || target->drops != engine->handlerDrops()) {
        auto it = manager->securities.find(q.symbol);
        if (it == manager->securities.end())
            throw IllegalArgumentException("updatePrice",
                                           PREFIX + "unknown symbol " + q.symbol + " in " + accountName + " account");
        target->security = &it->second;
        target->handler = &engine->handlerOf(q.symbol);
        target->drops = engine->handlerDrops();
    }
    // The mark's result code is passed straight back when non-zero, and the quote then reaches
    // neither the margin sample nor the matcher.
    int result = manager->mark(*target->security, q.lastPrice);
    if (result != 0) return result;
    updateMaxMarginRatio();
    // A row whose level prices are all null on both sides is no picture of the book: in mode 1 the
    // matcher keeps the snapshot before it, as if the row were not there. Levels at 0 go in.
    if (config.matchingMode == 1 && noLevelPrices(q)) return 0;
    sim::CryptoSnapshotInfoExtra info;
    info.timestamp = q.timestamp;
    // The matcher takes the level vectors over; a null level is no level for it.
    auto levels = [](std::vector<int128>& from, std::vector<int128>& to) {
        for (int128& v : from)
            if (v == decimal128::MIN_RAW) v = 0;
        to = std::move(from);
    };
    levels(q.offerPrice, info.offerPrice);
    levels(q.offerQty, info.offerQty);
    levels(q.bidPrice, info.bidPrice);
    levels(q.bidQty, info.bidQty);
    info.totalBidQty = q.totalBidQty.raw;
    info.totalOfferQty = q.totalOfferQty.raw;
    info.lastPrice = q.lastPrice.raw;
    info.lowPrice = q.lowPrice.raw;
    info.highPrice = q.highPrice.raw;
    info.upLimitPrice = q.upLimitPrice.raw;
    info.downLimitPrice = q.downLimitPrice.raw;
    // Trade arrays move over as they are; nulls in them are not replaced.
    info.tradePrice = std::move(q.tradePrice);
    info.tradeQty = std::move(q.tradeQty);
    target->handler->insertQuote(info);
    return 0;
}

// v holds, in order: open, low, high, close, volume, amount, upper limit and lower limit.
int CryptocurrencyEngine::updateBar(const std::string& symbol, long long time, const decimal128 (&v)[8]) {
    auto found = manager->securities.find(symbol);
    if (found == manager->securities.end())
        throw IllegalArgumentException("updatePrice",
                                       PREFIX + "unknown symbol " + symbol + " in " + accountName + " account");
    sim::CryptoMidFreqHqInfo bar;
    bar.time = time;
    int128* fields[8] = {&bar.open, &bar.low, &bar.high, &bar.close, &bar.volume, &bar.amount, &bar.upLimitPrice,
                         &bar.downLimitPrice};
    // A bar price of 0 is no price: null for the matcher, which fills nothing against it.
    for (int k = 0; k < 8; ++k) *fields[k] = k < 4 && !isMarketPrice(v[k]) ? decimal128::MIN_RAW : v[k].raw;
    engineAs<sim::CryptoMidLowSnapshotEngine>(matchEngine)->updatePrice(symbol, bar);
    // The account is marked at the bar's close, even when the close went to the matcher as null.
    return manager->mark(found->second, v[3]);
}

Equity CryptocurrencyEngine::calcEquity() const {
    Equity e;
    // An account with zero initial cash reports all default figures, which also avoids the
    // division for net value.
    if (initialCash.raw == 0) return e;
    const Pnl& p = manager->pnl;
    // Cash held by the manager is added back, so e.cash includes reserved amounts while p.cash
    // does not.
    decimal128 held = manager->calcPreductCash();
    e.margin = neg(p.margin);
    e.floatingPnl = p.floatingPnl;
    e.realizedPnl = p.realizedPnl;
    e.totalPnl = p.floatingPnl + p.realizedPnl;
    e.cash = p.cash + held;
    e.marketValue = p.marketValue;
    e.totalEquity = e.cash - p.margin + p.marketValue;
    // Floating profit counts toward equity only outside spot accounts.
    if (accountName != "spot") e.totalEquity = e.totalEquity + p.floatingPnl;
    // A zero equity has no margin ratio; a zero previous equity no daily ratio.
    e.marginRatio = e.totalEquity.raw == 0 ? 0.0 : toDouble(e.margin / e.totalEquity);
    // For example, total equity of 1100 over initial cash of 1000 gives netValue 1.1 and
    // totalReturn 0.1.
    e.netValue = toDouble(e.totalEquity / initialCash);
    e.totalReturn = e.netValue - 1.0;
    e.totalFee = neg(p.fee);
    e.totalFundingFee = neg(p.fundingFee);
    // The previous equity is the last day end's, or the initial cash before the first day end.
    // writeDailyPortfolio therefore computes equity before appending to the history.
    decimal128 previous = equityHistory.empty() ? initialCash : equityHistory.back().second.totalEquity;
    e.pnl = e.totalEquity - previous;
    // With a previous equity of 1000 and a current one of 1100, ratio is 1100/1000 minus one unit,
    // which gives 0.1.
    e.ratio = previous.raw == 0 ? DOUBLE_NULL : toDouble(e.totalEquity / previous - decimal128(decimal128::UNIT));
    return e;
}

double CryptocurrencyEngine::updateMaxMarginRatio() {
    const Pnl& p = manager->pnl;
    // Without margin the ratio is 0, never above the maximum; a zero denominator gives no sample.
    if (p.margin.raw == 0) return summary.maxMarginRatio;
    decimal128 denominator = p.cash + p.floatingPnl - p.margin;
    if (denominator.raw == 0) return summary.maxMarginRatio;
    // The running maximum only rises. The return value is that maximum, not this sample.
    double ratio = toDouble(neg(p.margin) / denominator);
    if (ratio > summary.maxMarginRatio) summary.maxMarginRatio = ratio;
    return summary.maxMarginRatio;
}

void CryptocurrencyEngine::checkMaintenanceMargin() const {
    if (maintenanceMarginRatio.raw <= 0) return;
    const Pnl& p = manager->pnl;
    // The maintenance requirement is the margin scaled by the ratio, compared with cash plus
    // floating profit. A shortfall throws from inside updatePosition after the fill was booked and
    // reported.
    decimal128 required = p.margin * maintenanceMarginRatio;
    decimal128 covered = p.cash + p.floatingPnl;
    if (covered < required) throw RuntimeException(PREFIX + "Maintainance margin has exceeded. " + accountName);
}

// The day end is the core's, as for the accounts of a multi-asset engine; the hooks below give it
// the account's decimal figures.
void CryptocurrencyEngine::afterTrade() {
    // The day results run only when the core's day end reports that they are due.
    if (accountDayEnd(heap)) accountDayResults();
}

// A symbol counts as held when either side has a non-zero quantity.
std::unordered_set<std::string> CryptocurrencyEngine::heldSymbols() const {
    std::unordered_set<std::string> held;
    for (const auto& [symbol, s] : manager->securities)
        if (s.longQty.raw != 0 || s.shortQty.raw != 0) held.insert(symbol);
    return held;
}

bool CryptocurrencyEngine::writeDailyPositions() {
    dayPositionRows = 0;
    for (auto& [symbol, s] : manager->securities) {
        // A history row for each day held or ending a holding (getPositionHistory's rule).
        bool wasFlat = s.dailyHistory.empty() || (s.dailyHistory.back().longQty.raw == 0 &&
                                                  s.dailyHistory.back().shortQty.raw == 0);
        if (!(wasFlat && s.longQty.raw == 0 && s.shortQty.raw == 0)) ++dayPositionRows;
        // A record is appended for every security every day, even when flat; the today counters
        // are then reset for the next day.
        s.dailyHistory.push_back({manager->tradeDate, s.longQty, s.longAvgPrice, s.shortQty, s.shortAvgPrice,
                                  s.longOpenQty, s.longOpenValue, s.shortOpenQty, s.shortOpenValue, s.todayBuyVolume,
                                  s.todayBuyValue, s.todaySellVolume, s.todaySellValue});
        s.todayBuyVolume = s.todayBuyValue = s.todaySellVolume = s.todaySellValue = decimal128();
    }
    // A day with a fill, or ending with a market value or a margin (an account without cash has neither).
    const Pnl& p = manager->pnl;
    bool held = initialCash.raw != 0 && (p.marketValue.raw != 0 || p.margin.raw != 0);
    // tradedToday is cleared here, so each day's flag covers only fills since the previous day
    // end.
    bool positionDay = tradedToday || held;
    tradedToday = false;
    return positionDay;
}

BacktestEngine::DayFigures CryptocurrencyEngine::writeDailyPortfolio() {
    Equity equity = calcEquity();
    // Equity is computed before it is appended, so its pnl and ratio compare with the previous day
    // end.
    equityHistory.emplace_back(tradeDateOfAccount, equity);
    // The realtime output runs before dayPositionRows is cleared, because appendDailyRealtime uses
    // that count.
    appendDailyRealtime(tradeDateOfAccount, equity);
    dayPositionRows = 0;
    // The returned pair is whether the day made a profit and the day's net value.
    return {equity.pnl.raw > 0, equity.netValue};
}

// The benchmark starts at its first non-zero close of a day end and is followed in the book's prices.
void CryptocurrencyEngine::appendBenchmarkValue() {
    if (!benchmarkTracked) return;
    // The benchmark is read from the account's own book, so config.benchmark must be a known
    // symbol there, or the manager's lookup decides the outcome.
    double price = toDouble(manager->security(config.benchmark).lastPrice);
    if (!summary.benchmarkStarted && price != 0) {
        summary.benchmarkStarted = true;
        summary.benchmarkStartPrice = price;
    }
    // A close is recorded every day, including zeros before the start, while net values begin at
    // the start day. For example, closes 0, 50, 55 give net values 1.0 and 1.1.
    summary.benchmarkClosePrices.push_back(price);
    if (summary.benchmarkStarted) summary.benchmarkNetValues.push_back(price / summary.benchmarkStartPrice);
}

ReturnSummary CryptocurrencyEngine::returnSummary(Heap* h) const {
    ReturnSummary out;
    calcReturnSummary(h, out, false);
    return out;
}

// ---- results

AccountPosition CryptocurrencyEngine::getAccountPosition(const std::string& symbol) const {
    auto it = manager->securities.find(symbol);
    if (it == manager->securities.end())
        throw IllegalArgumentException("getAccountPosition", PREFIX + "Failed to get position in " + accountName +
                                                                 " account: Invalid symbol " + symbol);
    const Security& s = it->second;
    AccountPosition p;
    // The last day values come from the most recent day-end record. Before the first day end they
    // stay at their defaults.
    if (!s.dailyHistory.empty()) {
        p.lastDayLongPosition = s.dailyHistory.back().longQty;
        p.lastDayShortPosition = s.dailyHistory.back().shortQty;
    }
    p.longPosition = s.longQty;
    p.longPositionAvgPrice = averageOpenPrice(s.longOpenValue, s.longOpenQty, s.multiplier);
    p.todayBuyVolume = s.todayBuyVolume;
    p.todayBuyValue = s.todayBuyValue;
    p.shortPosition = s.shortQty;
    p.shortPositionAvgPrice = averageOpenPrice(s.shortOpenValue, s.shortOpenQty, s.multiplier);
    p.todaySellVolume = s.todaySellVolume;
    p.todaySellValue = s.todaySellValue;
    return p;
}

void CryptocurrencyEngine::getAccountPosition(OTableStream& out) const {
    for (const auto& [symbol, s] : manager->securities) {
        // Flat securities are skipped, so the table lists only open positions.
        if (s.longQty.raw == 0 && s.shortQty.raw == 0) continue;
        AccountPosition p = getAccountPosition(symbol);
        out.setValue(symbol).setValue(accountName).setValue(p.lastDayLongPosition).setValue(p.lastDayShortPosition);
        out.setValue(p.longPosition).setValue(p.longPositionAvgPrice).setValue(p.shortPosition);
        out.setValue(p.shortPositionAvgPrice).setValue(p.todayBuyVolume).setValue(p.todayBuyValue);
        out.setValue(p.todaySellVolume).setValue(p.todaySellValue);
        out.endRow();
    }
}

void CryptocurrencyEngine::getPositionHistory(OTableStream& out) const {
    for (const auto& [symbol, s] : manager->securities) {
        // The previous quantities start at zero, so a security's first record is compared with
        // being flat.
        decimal128 prevLong, prevShort;
        for (const SecurityDayRecord& r : s.dailyHistory) {
            bool flat = r.longQty.raw == 0 && r.shortQty.raw == 0;
            bool wasFlat = prevLong.raw == 0 && prevShort.raw == 0;
            // A day is written unless the security is flat both that day and the day before, so
            // the day a holding closes still appears.
            if (!(flat && wasFlat)) {
                out.setValue(symbol).setValue(accountName).setValue(r.tradeDate);
                out.setValue(prevLong).setValue(prevShort).setValue(r.longQty);
                out.setValue(averageOpenPrice(r.longOpenValue, r.longOpenQty, s.multiplier)).setValue(r.shortQty);
                out.setValue(averageOpenPrice(r.shortOpenValue, r.shortOpenQty, s.multiplier));
                out.setValue(r.todayBuyVolume).setValue(r.todayBuyValue).setValue(r.todaySellVolume);
                out.setValue(r.todaySellValue);
                out.endRow();
            }
            prevLong = r.longQty;
            prevShort = r.shortQty;
        }
    }
}

ConstantSP CryptocurrencyEngine::getAccountOpenOrders(const std::vector<long long>& ids, const std::string& symbol,
                                                      const std::string& label) {
    // Before the first quotation there is no engine, and an empty table with these columns is
    // returned.
    if (matchEngine.isNull()) {
        Fields empty{{"orderId", DT_LONG, 0},          {"timestamp", DT_TIMESTAMP, 0},
                     {"symbol", DT_STRING, 0},         {"price", DT_DECIMAL128, 0},
                     {"totalQty", DT_DECIMAL128, 0},   {"openQty", DT_DECIMAL128, 0},
                     {"direction", DT_INT, 0},         {"isMatching", DT_BOOL, 0}};
        return emptyTableOf(empty, "openOrders");
    }
    std::vector<ConstantSP> args{matchEngine};
    if (!symbol.empty()) args.push_back(new String(symbol));
    TableSP table = sim::getOpenOrders(heap, args).getAs<Table>();
    // With no id or label filter, the matcher's table is returned as is; the symbol filter is
    // already applied by the matcher.
    if (ids.empty() && label.empty()) return table;
    std::vector<int> kept;
    ConstantSP idColumn = table->getColumn(0);
    for (int i = 0; i < table->size(); ++i) {
        long long id = idColumn->getLong(i);
        if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
        // Labels come from the account's live orders. An id that is not in orders has an empty
        // label, so it never matches a non-empty label.
        if (!label.empty()) {
            auto it = orders.find(id);
            if ((it == orders.end() ? std::string() : it->second.label) != label) continue;
        }
        kept.push_back(i);
    }
    VectorSP rows = Util::createVector(DT_INT, 0, static_cast<INDEX>(kept.size()));
    rows->appendInt(kept.data(), static_cast<int>(kept.size()));
    // The result is a row view over the matcher's table, holding the kept row indices in their
    // original order.
    return new SubTable(table, rows);
}

// ---- real-time output tables

void CryptocurrencyEngine::setSchemas(const Schema& trade, const Schema& position, const Schema& daily,
                                      const Schema& portfolios) {
    // These schemas shape every realtime row and also serve as the templates that user tables are
    // checked against.
    tradeDetailsSchema = trade;
    positionSchema = position;
    dailyPositionSchema = daily;
    portfoliosSchema = portfolios;
}

namespace {
TableSP outputTableOf(const ConstantSP& tables, const char* key) {
    // A missing key, a null value or a non-table value all give a null table, which turns that
    // output off.
    if (tables.isNull() || !tables->isDictionary()) return TableSP();
    ConstantSP v = tables->getMember(key);
    return v.isNull() || v->isNull() || !v->isTable() ? TableSP() : TableSP(v.getAs<Table>());
}
}  // namespace

void CryptocurrencyEngine::checkRealTimeTables(const ConstantSP& tables) const {
    auto check = [&](const char* key, const Schema& schema) {
        TableSP user = outputTableOf(tables, key);
        if (!user.isNull())
            checkRealtimeTableSchema(user, OTableStream(schema).getTable(), accountName + "." + key, false);
    };
    check("tradeDetails", tradeDetailsSchema);
    check("position", positionSchema);
    check("dailyPosition", dailyPositionSchema);
    check("dailyTotalPortfolios", portfoliosSchema);
    // Daily and running portfolio tables share one schema.
    check("totalPortfolios", portfoliosSchema);
}

void CryptocurrencyEngine::setRealTimeTables(const ConstantSP& tables) {
    auto tableOf = [&](const char* key) { return outputTableOf(tables, key); };
    TableSP t = tableOf("tradeDetails"), p = tableOf("position"), d = tableOf("dailyPosition"),
            dp = tableOf("dailyTotalPortfolios"), tp = tableOf("totalPortfolios");
    // Every table is checked before any member is assigned, so a failed check leaves the previous
    // outputs in place.
    checkRealTimeTables(tables);
    rtTradeDetails = t;
    rtPosition = p;
    rtDailyPosition = d;
    rtDailyPortfolios = dp;
    rtPortfolios = tp;
}

void CryptocurrencyEngine::appendTradeDetailRealtime(long long orderId, const OrderInfo& info) {
    if (rtTradeDetails.isNull()) return;
    OTableStream out(tradeDetailsSchema);
    // The column order here must follow tradeDetailsSchema, because rows are written by position.
    out.setValue(orderId).setValue(info.symbol).setValue(info.direction).setValue(info.timestamp);
    out.setValue(info.price).setValue(info.qty).setValue(info.updateTime).setValue(info.tradePrice);
    out.setValue(info.tradeQty).setValue(info.status).setValue(info.label).setValue(accountName);
    appendTable(rtTradeDetails, out.getTable());
}

void CryptocurrencyEngine::appendPositionRealtime() {
    if (rtPosition.isNull()) return;
    OTableStream out(positionSchema);
    // The whole current position table is appended each time, not only the changed symbols.
    getAccountPosition(out);
    appendTable(rtPosition, out.getTable());
}

void CryptocurrencyEngine::appendTotalPortfoliosRealtime() {
    if (rtPortfolios.isNull()) return;
    OTableStream out(portfoliosSchema);
    // The date is the account's current trade date, so intraday rows carry the day of the last
    // beforeTrade.
    out.setValue(tradeDateOfAccount).setValue(accountName);
    out << calcEquity();
    appendTable(rtPortfolios, out.getTable());
}

void CryptocurrencyEngine::appendDailyRealtime(int date, const Equity& equity) {
    if (!rtDailyPortfolios.isNull()) {
        OTableStream out(portfoliosSchema);
        out.setValue(date).setValue(accountName);
        out << equity;
        appendTable(rtDailyPortfolios, out.getTable());
    }
    if (!rtDailyPosition.isNull()) {
        OTableStream out(dailyPositionSchema);
        // The full position history is rebuilt each time, and only this day end's part is
        // appended.
        getPositionHistory(out);
        TableSP history = out.getTable();
        // This day end's rows are the last of the history in date order. The table's own row count says
        // nothing: another account or engine, or a callback, may append to it too.
        int from = std::max(0, history->size() - dayPositionRows);
        if (from >= history->size()) return;
        std::vector<std::pair<int, int>> byDate;
        ConstantSP dates = history->getColumn(2);
        for (int i = 0; i < history->size(); ++i) byDate.emplace_back(dates->getInt(i), i);
        // Records are grouped by security, so the rows are sorted by date. The stable sort keeps
        // the security order within a day.
        std::stable_sort(byDate.begin(), byDate.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<int> rows;
        for (int i = from; i < history->size(); ++i) rows.push_back(byDate[i].second);
        VectorSP index = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
        index->appendInt(rows.data(), static_cast<int>(rows.size()));
        appendTable(rtDailyPosition, new SubTable(history, index));
    }
}

}  // namespace qrn::BacktestPlugin::crypto
