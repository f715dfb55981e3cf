// Engine core: the bridge to the matching simulator. Orders go in as order
// messages; the simulator reports every order event through the trade sink,
// and each event is booked through the engine's hooks, written to the trade
// details and handed to onOrder/onTrade in one batch per delivery.
#include <algorithm>
#include <climits>
#include <cmath>

#include "Concurrent.h"
#include "BacktestEngine.h"
#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "BacktestTradeTable.h"
#include "CoreRows.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "PluginTypeUtils.h"
#include "PriceUnits.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Table.h"
#include "Tolerance.h"
#include "UserPolicy.h"
#include "Util.h"
#include "Void.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {
const std::vector<std::string> SIM_ORDER_NAMES{"symbol", "timestamp", "orderType", "price",
                                               "orderQty", "direction", "orderId"};
const std::vector<DATA_TYPE> SIM_ORDER_TYPES{DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};

// A limit (5) trades at its own price, the bounded market types (7 to 10) within theirs: both
// reach the simulator as a price it keeps.
bool sendsOwnPrice(int orderType) { return orderType == 5 || (orderType >= 7 && orderType <= 10); }

DictionarySP identityMap(const std::vector<std::string>& names) {
    DictionarySP map = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (const std::string& n : names) map->set(new String(n), new String(n));
    return map;
}

// Sets a flag for the life of a scope.
struct Flag {
    bool& f;
    explicit Flag(bool& f) : f(f) { f = true; }
    ~Flag() { f = false; }
};
}  // namespace

// ---- the simulator engines

ConstantSP BacktestEngine::createSimulatorEngine(Heap* h, const SimulatorSettings& settings) {
    bool defaultOrders = settings.orderNames.empty();
    const std::vector<std::string>& orderNames = defaultOrders ? SIM_ORDER_NAMES : settings.orderNames;
    const std::vector<DATA_TYPE>& orderTypes = defaultOrders ? SIM_ORDER_TYPES : settings.orderTypes;
    Fields sinkFields = convertSchemaField(tradeSinkColNames, tradeSinkColTypes);
    sinkFields.insert(sinkFields.end(), settings.sinkExtras.begin(), settings.sinkExtras.end());
    if (config.outputOrderInfo) sinkFields.push_back(Field{"rejectInfo", DT_STRING, 0});
    if (config.outputQueuePosition != 0) {
        for (const char* n : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                              "priorOpenVolumeAtOrderPrice"})
            sinkFields.push_back(Field{n, DT_LONG, 0});
        sinkFields.push_back(Field{"depthWithBetterPrice", DT_INT, 0});
    }
    int source = settings.source;
    TableSP sink = createBacktestTable(sinkFields,
                                       [this, source](std::vector<ConstantSP>& row) { onSimulatorRow(row, source); });
    std::vector<ConstantSP> args{new String(settings.engineName),
                                 new String(settings.exchange),
                                 settings.config,
                                 settings.dummyQuotes,
                                 identityMap(settings.quoteNames),
                                 Util::createTable(orderNames, orderTypes, 0, 1),
                                 identityMap(orderNames),
                                 sink};
    if (!settings.bookOutput.isNull()) {
        args.push_back(new Void());
        args.push_back(settings.bookOutput);
    }
    ConstantSP engine = sim::createMatchEngine(h, args);
    if (engine.isNull() || engine->isNull()) fail("Create match engine failed.");
    if (settings.prepare) settings.prepare(engine);
    return engine;
}

void BacktestEngine::createSimulators(Heap* h) {
    std::vector<SimulatorSettings> all = simulatorSettings(h);
    simulators.assign(all.size(), ConstantSP());
    simulatorIds.assign(all.size(), {});
    sinkExtraCounts.assign(std::max<size_t>(all.size(), 1), 0);
    for (size_t i = 0; i < all.size(); ++i) sinkExtraCounts[i] = static_cast<int>(all[i].sinkExtras.size());
    for (size_t i = 0; i < all.size(); ++i) {
        try {
            simulators[i] = createSimulatorEngine(h, all[i]);
        } catch (...) {
            stopSimulators(h);
            throw;
        }
    }
    if (simulatorIds.empty()) simulatorIds.resize(1);
    bool defaultOrders = all.empty() || all[0].orderNames.empty();
    const std::vector<std::string>& names = defaultOrders ? SIM_ORDER_NAMES : all[0].orderNames;
    const std::vector<DATA_TYPE>& types = defaultOrders ? SIM_ORDER_TYPES : all[0].orderTypes;
    orderMessageTable = Util::createTable(names, types, 1, 1);
    orderMessageColumns.clear();
    for (const char* n : {"symbol", "timestamp", "orderType", "price", "orderQty", "direction", "orderId",
                          "symbolSource", "stopPrice", "timeInForce"}) {
        auto it = std::find(names.begin(), names.end(), n);
        orderMessageColumns.push_back(it == names.end() ? -1 : static_cast<int>(it - names.begin()));
    }
}

// Every engine is stopped even when one is gone already (a simulator engine can be dropped by its
// name from outside), so none stays registered under a name the next engine of this name needs;
// the first failure is raised once all were tried.
void BacktestEngine::stopSimulators(Heap* h) {
    std::string failure;
    for (ConstantSP& engine : simulators) {
        if (engine.isNull()) continue;
        std::vector<ConstantSP> args{engine};
        engine = ConstantSP();
        try {
            sim::MatchingEngineSimulatorPlugin::getInstance()->stopMatchEngine2(h, args);
        } catch (const std::exception& e) {
            if (failure.empty()) failure = qrn::errorText(e);
        }
    }
    if (!failure.empty()) throw RuntimeException(failure);
}

void BacktestEngine::resetSimulators(Heap* h) {
    for (const ConstantSP& engine : simulators) {
        if (engine.isNull()) continue;
        std::vector<ConstantSP> args{engine};
        sim::resetMatchEngine(h, args);
    }
}

// ---- orders into the simulator

void BacktestEngine::writeOrderMessage(const GeneralOrderInfo& order, int directionCode) {
    const std::vector<int>& at = orderMessageColumns;
    orderMessageTable->getColumn(at[0])->setString(0, order.symbol);
    orderMessageTable->getColumn(at[1])->setLong(0, order.timestamp);
    orderMessageTable->getColumn(at[2])->setInt(0, order.orderType);
    orderMessageTable->getColumn(at[3])->setDouble(0, simulatorOrderPrice(order, directionCode));
    orderMessageTable->getColumn(at[4])->setLong(0, order.orderQty);
    orderMessageTable->getColumn(at[5])->setInt(0, directionCode);
    orderMessageTable->getColumn(at[6])->setLong(0, order.matchOrderId < 0 ? 0 : order.matchOrderId);
    if (at[7] >= 0) orderMessageTable->getColumn(at[7])->setString(0, order.symbolSource);
    if (at[8] >= 0) orderMessageTable->getColumn(at[8])->setDouble(0, order.stopPrice);
    if (at[9] >= 0) orderMessageTable->getColumn(at[9])->setInt(0, order.timeInForce);
}

double BacktestEngine::priceTowardSide(double price, double scale, bool buy) {
    // A price no simulator takes goes as it is, to be refused there.
    if (!(scale > 0) || !(price >= 0 && price <= sim::MAX_PRICE)) return price;
    // A price one rounding step off a unit (9.95 + 0.01) is on that unit, as market data are; only a
    // truly finer one goes toward the order's side, so it never trades past itself.
    return fromUnits(unitsTowardSide(price, scale, buy), scale);
}

double BacktestEngine::simulatorOrderPrice(const GeneralOrderInfo& order, int directionCode) const {
    // Other market types ignore their price.
    if (!sendsOwnPrice(order.orderType)) return order.price;
    return priceTowardSide(order.price, simulatorPriceScale(), directionCode == 1);
}

double BacktestEngine::reportedOrderPrice(const GeneralOrderInfo& order, double simulatorPrice) const {
    // The simulator reports the limit or bound it was sent; the strategy's own price stands for it.
    if (sendsOwnPrice(order.orderType) && simulatorPriceScale() > 0 &&
        simulatorPrice == simulatorOrderPrice(order, simulatorDirection(order)))
        return order.price;
    return simulatorPrice;
}

void BacktestEngine::insertOrderToMatch(Heap* h, GeneralOrderInfo& order, int directionCode) {
    // The order meets the books of every row walked so far.
    flushSimulatorFeed(h);
    // Taken while their ids still name the orders they are about: the new order may get one of them.
    takeForeignRows();
    Flag inserting(inMatching);
    writeOrderMessage(order, directionCode);
    openOrders[order.orderId] = order;
    int source = simulatorSourceOf(order);
    if (source >= static_cast<int>(simulators.size()) || simulators[source].isNull())
        fail("The engine has no simulator for symbol " + order.symbol + ".");
    std::vector<ConstantSP> args{simulators[source], orderMessageTable, new Int(2)};
    ConstantSP ids = sim::insertMsg(h, args);
    if (order.orderType == 6) return;
    // Watched only once the simulator took it: a refused order is withdrawn whole.
    if (order.algoOrderType == 5 || order.algoOrderType == 6) algoOrders.watch(order);
    if (ids.isNull() || ids->size() < 1) fail("Insert order to the simulator failed.");
    long long simId = ids->getLong(0);
    openOrders[order.orderId].matchOrderId = simId;
    simulatorIds[source][simId] = order.orderId;
}

// ---- order events from the simulator

void BacktestEngine::onSimulatorRow(std::vector<ConstantSP>& row, int source) {
    // Another thread's operation on one of the simulators (a reset) while a feed runs elsewhere:
    // its rows wait for that feed instead of touching the orders it is booking.
    if (!feedLock->tryLock()) {
        std::vector<SimulatorRow> rows;
        copySimulatorRows(row, source, rows);
        std::lock_guard<qrn::Mutex> guard(foreignRowsMutex);
        for (SimulatorRow& r : rows) foreignRows.push_back(std::move(r));
        hasForeignRows.store(true, std::memory_order_release);
        return;
    }
    LockGuard<Mutex> held(feedLock, false);
    // Rows another thread left came first from the simulator.
    takeForeignRows();
    copySimulatorRows(row, source, tradeQueue);
    if (!inMatching && !handlingTrades) handleTradeRecordData(policy ? policy->heap : heap);
}

void BacktestEngine::takeForeignRows() {
    if (!hasForeignRows.load(std::memory_order_acquire)) return;
    std::lock_guard<qrn::Mutex> guard(foreignRowsMutex);
    for (SimulatorRow& r : foreignRows) {
        r.resolved = true;
        if (r.source >= 0 && r.source < static_cast<int>(simulatorIds.size())) {
            const std::unordered_map<long long, long long>& ids = simulatorIds[r.source];
            auto it = ids.find(r.simulatorId);
            if (it != ids.end()) r.orderId = it->second;
        }
        tradeQueue.push_back(std::move(r));
    }
    foreignRows.clear();
    hasForeignRows.store(false, std::memory_order_relaxed);
}

void BacktestEngine::copySimulatorRows(std::vector<ConstantSP>& row, int source, std::vector<SimulatorRow>& out) {
    // The simulator reuses its values and may append several rows at once: keep what the fill flow
    // reads of each row, typed, row by row.
    int rows = row.empty() || row[0]->isScalar() ? 1 : row[0]->size();
    const int extras = source < static_cast<int>(sinkExtraCounts.size()) ? sinkExtraCounts[source] : 0;
    const size_t infoAt = 11 + extras;
    // A bond simulator's rows carry the yield, an exchange bond's also the party, right after the base columns.
    const bool hasYield = config.strategy.code == BOND && extras >= 1 && row.size() > 11;
    const bool hasParty = config.strategy.code == BOND && extras >= 2 && row.size() > 12;
    const size_t queueAt = infoAt + (config.outputOrderInfo ? 1 : 0);
    const bool hasInfo = config.outputOrderInfo && row.size() > infoAt;
    const bool hasQueue = config.outputQueuePosition != 0 && row.size() >= queueAt + 5;
    for (int i = 0; i < rows; ++i) {
        auto cell = [&](size_t c) -> const ConstantSP& { return row[c]; };
        auto isNull = [&](size_t c) { return cell(c)->isScalar() ? cell(c)->isNull() : cell(c)->isNull(i); };
        auto getLong = [&](size_t c) { return cell(c)->isScalar() ? cell(c)->getLong() : cell(c)->getLong(i); };
        auto getInt = [&](size_t c) { return cell(c)->isScalar() ? cell(c)->getInt() : cell(c)->getInt(i); };
        auto getDouble = [&](size_t c) { return cell(c)->isScalar() ? cell(c)->getDouble() : cell(c)->getDouble(i); };
        SimulatorRow& r = out.emplace_back();
        r.source = source;
        r.simulatorId = getLong(0);
        r.direction = getInt(2);
        r.sendTime = getLong(3);
        r.orderPrice = getDouble(4);
        r.orderQty = getLong(5);
        r.time = getLong(6);
        r.price = getDouble(7);
        r.qty = getLong(8);
        r.status = getInt(9);
        if (hasYield) r.yield = isNull(11) ? DOUBLE_NULL : getDouble(11);
        if (hasParty) r.party = cell(12)->isScalar() ? cell(12)->getString() : cell(12)->getString(i);
        r.hasInfo = hasInfo;
        if (hasInfo) r.info = cell(infoAt)->isScalar() ? cell(infoAt)->getString() : cell(infoAt)->getString(i);
        r.hasQueue = hasQueue;
        if (hasQueue) {
            for (int q = 0; q < 4; ++q) r.queue.volumes[q] = isNull(queueAt + q) ? LLONG_MIN : getLong(queueAt + q);
            r.queue.depthWithBetterPrice = isNull(queueAt + 4) ? INT_MIN : getInt(queueAt + 4);
        }
    }
}

void BacktestEngine::handleTradeRecordData(Heap* h) {
    if (handlingTrades) return;
    Flag handling(handlingTrades);
    for (takeForeignRows(); !tradeQueue.empty(); takeForeignRows()) {
        std::vector<SimulatorRow> rows;
        rows.swap(tradeQueue);
        tradeBatch.clear();
        std::vector<std::pair<long long, int>> finished;
        for (SimulatorRow& row : rows) {
            int source = row.source;
            long long simId = row.simulatorId;
            int rowStatus = row.status;
            if (rowStatus < -2 || rowStatus > 4 || rowStatus == 3)
                fail("wrong trade order state " + std::to_string(rowStatus) + ".");
            long long orderId;
            if (row.resolved) {
                // Its order is gone: the row is about an order this engine has finished with.
                if (row.orderId < 0) continue;
                orderId = row.orderId;
            } else {
                std::unordered_map<long long, long long>& ids = simulatorIds[source];
                auto idIt = ids.find(simId);
                if (idIt == ids.end()) {
                    if (rowStatus == -2) continue;
                    fail("cannot find simulator order id " + std::to_string(simId) + ".");
                }
                orderId = idIt->second;
            }
            // An order whose remainder was cancelled stays findable for rows that come after it.
            GeneralOrderInfo* found = nullptr;
            auto orderIt = openOrders.find(orderId);
            if (orderIt != openOrders.end()) {
                found = &orderIt->second;
            } else {
                auto doneIt = finishedOrders.find(orderId);
                if (doneIt != finishedOrders.end()) found = &doneIt->second;
            }
            if (found == nullptr) {
                if (rowStatus == -2 || row.resolved) continue;
                fail("cannot find the user order info of id " + std::to_string(orderId) + ".");
            }
            GeneralOrderInfo& order = *found;
            long long qty = row.qty;
            double price = row.price;
            if (rowStatus == 2) {
                // A remainder cancel reports the cancelled quantity, nothing traded.
                order.cancelQty = static_cast<double>(qty);
            } else if (rowStatus == 0 || rowStatus == 1) {
                order.tradeQty += qty;
                order.tradeValue += qty * price * getCoefficient(order.symbol, order.direction);
            }
            // A refused cancel's row carries no order price (0.0): the order still rests at its own.
            const double orderPrice = rowStatus == -2 ? row.orderPrice : reportedOrderPrice(order, row.orderPrice);
            if (rowStatus != -2) order.price = orderPrice;
            order.updateTime = row.time;
            // A refused cancel is reported as such: shown the order's previous status again, a strategy
            // that cancels on it would cancel, be refused and be shown it again without end.
            order.status = rowStatus;
            double fee = 0;
            simulatorRowDirection = row.direction;
            if ((rowStatus == 0 || rowStatus == 1) && qty > 0) takeFillPrice(order.symbol, price);
            if (rowStatus != 4 && rowStatus != -2) fee = bookFill(order, rowStatus, qty, price, false);
            static const std::string noInfo;
            writeTradeDetailRow(order, orderPrice, row.sendTime, row.time, price, qty, rowStatus,
                                row.hasInfo ? row.info : noInfo, &row);
            if (rowStatus == 0 || rowStatus == 1) {
                appendFillOutputs(order.symbol);
                double& charged = chargedFees[order.orderId];
                charged += fee;
                addTrade(order, order.price, row.time, price, qty, charged, row.direction);
                if (tradesBeforeOrders()) callOnTrade(h);
            }
            if ((rowStatus == 1 || rowStatus == 2 || rowStatus == -1) && orderIt != openOrders.end()) {
                if (rowStatus == 2) finishedOrders[orderId] = order;
                finished.emplace_back(orderId, source);
            }
            callOnOrder(h, order);
        }
        // One onTrade call carries every fill of the delivery.
        callOnTrade(h);
        for (auto [orderId, source] : finished) finishOrder(orderId, source);
        // The delivery's buffer takes the next rows (keeping its capacity) unless some came meanwhile.
        rows.clear();
        if (tradeQueue.empty()) tradeQueue.swap(rows);
    }
}

void BacktestEngine::takeFillPrice(const std::string& symbol, double price) {
    if (!corerows::isPrice(price)) return;
    auto known = lastPrices.try_emplace(symbol, price);
    if (!known.second && !corerows::isPrice(known.first->second)) known.first->second = price;
}

void BacktestEngine::finishOrder(long long orderId, int) {
    auto it = openOrders.find(orderId);
    if (it == openOrders.end()) return;
    algoOrders.keepRecord(it->second);
    chargedFees.erase(orderId);
    openOrders.erase(it);
}

void BacktestEngine::endDayOrders(Heap* h) {
    recordDailyOpenOrders();
    // The option engine numbers its own day-end closes on after the open orders' rows.
    if (config.strategy.code != OPTION) restartSequenceNumbers();
    for (auto& [orderId, order] : openOrders) {
        releaseAtDayEnd(order);
        algoOrders.keepRecord(order);
    }
    openOrders.clear();
    finishedOrders.clear();
    bilateralQuotes.clear();
    for (auto& ids : simulatorIds) ids.clear();
    chargedFees.clear();
    flushSimulatorFeed(h);
    resetSimulators(h);
}

ConstantSP BacktestEngine::simulatorOpenOrders(Heap* h) {
    flushSimulatorFeed(h);
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    VectorSP ids, labels;
    for (size_t source = 0; source < simulators.size(); ++source) {
        const ConstantSP& engine = simulators[source];
        if (engine.isNull()) continue;
        std::vector<ConstantSP> args{engine};
        TableSP open = sim::getOpenOrders(h, args).getAs<Table>();
        int n = open->size();
        if (names.empty()) {
            for (int c = 0; c < open->columns(); ++c) names.push_back(open->getColumnName(c));
            names.push_back("label");
            ids = Util::createVector(DT_LONG, 0, n);
            labels = Util::createVector(DT_STRING, 0, n);
            cols.push_back(ids);
            for (int c = 1; c < open->columns(); ++c) cols.push_back(open->getColumn(c)->getValue());
            cols.push_back(labels);
        } else {
            for (int c = 1; c < open->columns(); ++c) static_cast<Vector*>(cols[c].get())->append(open->getColumn(c));
        }
        const std::unordered_map<long long, long long>& map = simulatorIds[source];
        ConstantSP simIds = open->getColumn(0);
        const auto priceName = std::find(names.begin(), names.end(), "price");
        const int priceAt = priceName == names.end() ? -1 : static_cast<int>(priceName - names.begin());
        for (int i = 0; i < n; ++i) {
            auto it = map.find(simIds->getLong(i));
            if (it == map.end()) fail("Miss corresponding backtest id.");
            auto order = openOrders.find(it->second);
            if (order == openOrders.end()) fail("Miss the corresponding user order.");
            // An order's price as its other reports show it.
            if (priceAt >= 0) {
                double simPrice = open->getColumn(priceAt)->getDouble(i);
                double shown = reportedOrderPrice(order->second, simPrice);
                if (shown != simPrice) cols[priceAt]->setDouble(ids->size(), shown);
            }
            ids->append(new Long(it->second));
            labels->append(new String(order->second.label));
        }
    }
    return Util::createTable(names, cols);
}

}  // namespace qrn::BacktestPlugin
