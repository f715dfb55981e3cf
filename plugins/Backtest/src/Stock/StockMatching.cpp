// Stock engine: the bridge to its simulator engine (matching modes 1 and 2).
// Bars go into the simulator before the strategy sees them; orders are
// checked against cash and positions, frozen and sent; the simulator reports
// every order event through the trade sink, and each event is booked here.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "BacktestSchema.h"
#include "BacktestTableUtil.h"
#include "BacktestTradeTable.h"
#include "ContainerUtil.h"
#include "PluginTypeUtils.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "SubTable.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {
const std::string PREFIX = "[PLUGIN::BACKTEST] ";
const std::vector<std::string> SIM_BAR_NAMES{"symbol", "tradeTime", "open",   "low",          "high",
                                             "close",  "volume",    "amount", "upLimitPrice", "downLimitPrice"};
const std::vector<DATA_TYPE> SIM_BAR_TYPES{DT_STRING, DT_TIMESTAMP, DT_DOUBLE, DT_DOUBLE, DT_DOUBLE,
                                           DT_DOUBLE, DT_LONG,      DT_DOUBLE, DT_DOUBLE, DT_DOUBLE};
const std::vector<std::string> SIM_ORDER_NAMES{"symbol", "timestamp", "orderType", "price",
                                               "orderQty", "direction", "orderId"};
const std::vector<DATA_TYPE> SIM_ORDER_TYPES{DT_STRING, DT_TIMESTAMP, DT_INT, DT_DOUBLE, DT_LONG, DT_INT, DT_LONG};
const std::vector<std::string> SIM_TICK_QUOTE_NAMES{"symbol", "symbolSource", "timestamp", "sourceType",
                                                    "orderType", "price", "qty", "buyNo", "sellNo", "direction",
                                                    "seqNum"};
const std::vector<DATA_TYPE> SIM_TICK_QUOTE_TYPES{DT_STRING, DT_STRING, DT_TIMESTAMP, DT_INT, DT_INT, DT_DOUBLE,
                                                  DT_LONG,   DT_LONG,   DT_LONG,      DT_INT, DT_LONG};

[[noreturn]] void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }

std::vector<int> snapshotTypes(int dataType) {
    const ColTypes& types = dataType == SNAPSHOT ? stockBasicSnapshotColTypes : stockSnapshotTradeColTypes;
    std::vector<int> out;
    for (DATA_TYPE t : types) out.push_back(t == DT_SYMBOL ? DT_STRING : t);
    return out;
}

DictionarySP identityMap(const std::vector<std::string>& names) {
    DictionarySP map = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_STRING, SymbolBaseSP());
    for (const std::string& n : names) map->set(new String(n), new String(n));
    return map;
}

std::string cashText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}
}  // namespace

ConstantSP StockBacktestEngine::createSimulatorEngine(Heap* h, const std::string& engineName,
                                                     const std::string& exchange, int source) {
    DictionarySP cfg = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_DOUBLE, SymbolBaseSP());
    auto put = [&](const char* key, double v) { cfg->set(new String(key), new Double(v)); };
    // Order books of a step come from the simulator in data type 5 only.
    bool bookOutput = ticks && !config.frequencyUnset;
    if (snapshots || ticks)
        put("matchingMode", config.dataType == SNAPSHOT_WITH_TRADES ? 2 : 1);
    else
        put("matchingMode", config.matchingMode == 3 ? 1 : config.matchingMode);
    put("latency", config.latency);
    put("orderBookMatchingRatio",
        config.orderBookMatchingRatio >= 0 ? config.orderBookMatchingRatio : snapshots || ticks ? 1.0 : 0.2);
    put("dataType", ticks ? 0 : snapshots ? 1 : config.dataType == MINUTE_BAR ? 4 : 5);
    put("outputOrderBook", bookOutput ? 1 : 0);
    put("depth", static_cast<double>(config.depth));
    put("outputInterval", static_cast<double>(config.frequency));
    put("outputRejectDetails", config.outputOrderInfo ? 1.0 : 0.0);
    put("outputQueuePosition", config.outputQueuePosition);
    put("mutualTrigger", config.mutualTrigger ? 1.0 : 0.0);
    put("immediateCancel", config.immediateCancel ? 1.0 : 0.0);
    if (config.matchingRatio > 0) put("matchingRatio", config.matchingRatio);
    if (config.immediateOrderConfirmation) put("immediateOrderConfirmation", 1.0);

    Fields sinkFields = convertSchemaField(tradeSinkColNames, tradeSinkColTypes);
    if (config.outputOrderInfo) sinkFields.push_back(Field{"rejectInfo", DT_STRING, 0});
    if (config.outputQueuePosition != 0) {
        for (const char* n : {"openVolumeWithBetterPrice", "openVolumeWithWorsePrice", "openVolumeAtOrderPrice",
                              "priorOpenVolumeAtOrderPrice"})
            sinkFields.push_back(Field{n, DT_LONG, 0});
        sinkFields.push_back(Field{"depthWithBetterPrice", DT_INT, 0});
    }
    TableSP sink = createBacktestTable(
        sinkFields, [this, source](std::vector<ConstantSP>& row) { onSimulatorRow(row, source); });
    // The simulator takes the snapshot columns without the bar fields of bars built from snapshots.
    std::vector<std::string> quoteNames = ticks ? SIM_TICK_QUOTE_NAMES : SIM_BAR_NAMES;
    std::vector<int> quoteTypes;
    if (snapshots) {
        quoteTypes = snapshotTypes(config.dataType);
        quoteNames.assign(quotationBuffer.expectedColNames.begin(),
                          quotationBuffer.expectedColNames.begin() + static_cast<long>(quoteTypes.size()));
    }
    TableSP dummyQuotes = ticks       ? Util::createTable(SIM_TICK_QUOTE_NAMES, SIM_TICK_QUOTE_TYPES, 0, 1)
                          : snapshots ? Util::createTable(quoteNames, quoteTypes, 0, 1)
                                      : Util::createTable(SIM_BAR_NAMES, SIM_BAR_TYPES, 0, 1);
    std::vector<ConstantSP> args{new String(engineName),
                                 new String(exchange),
                                 cfg,
                                 dummyQuotes,
                                 identityMap(quoteNames),
                                 Util::createTable(SIM_ORDER_NAMES, SIM_ORDER_TYPES, 0, 1),
                                 identityMap(SIM_ORDER_NAMES),
                                 sink};
    if (bookOutput) {
        // The books are asked for at each step; what the engine writes on its own is dropped.
        std::vector<ConstantSP> cols;
        for (DATA_TYPE t : sim::MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES)
            cols.push_back(t >= ARRAY_TYPE_BASE ? ConstantSP(Util::createArrayVector(t))
                                                : ConstantSP(Util::createVector(t, 0, 1)));
        args.push_back(new Void());
        args.push_back(new BacktestTradeTable(cols, sim::SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                              [](std::vector<ConstantSP>&) {}));
    }
    ConstantSP engine = sim::createMatchEngine(h, args);
    if (engine.isNull() || engine->isNull()) fail("Create match engine failed.");
    return engine;
}

void StockBacktestEngine::createSimulator(Heap* h) {
    if (config.outputQueuePosition != 0 && !snapshots && !ticks)
        fail("Invalid config: not support the outputQueuePosition config in minute or day frequency mode.");
    if (ticks) {
        xshgSimulator = createSimulatorEngine(h, name + "_XSHG_backtest", "XSHG", 0);
        try {
            xsheSimulator = createSimulatorEngine(h, name + "_XSHE_backtest", "XSHE", 1);
        } catch (...) {
            stopSimulator(h);
            throw;
        }
    } else {
        simulator = createSimulatorEngine(h, name + "_backtest", "XSHG", 0);
    }
    orderMessageTable = Util::createTable(SIM_ORDER_NAMES, SIM_ORDER_TYPES, 1, 1);
    for (size_t i = 0; i < SIM_BAR_TYPES.size(); ++i) simBars.push_back(Util::createVector(SIM_BAR_TYPES[i], 0, 64));
}

void StockBacktestEngine::insertSimulatorQuote(Heap* h, int row) {
    // One row of the schema columns; array columns stay array vectors.
    ConstantSP index = Util::createIndexVector(row, 1);
    std::vector<ConstantSP> cols;
    for (int j = 0; j < simulatorQuotes->columns(); ++j) cols.push_back(simulatorQuotes->getColumn(j)->get(index));
    std::vector<std::string> names(quotationBuffer.expectedColNames.begin(),
                                   quotationBuffer.expectedColNames.begin() + simulatorQuotes->columns());
    std::vector<ConstantSP> args{simulator, Util::createTable(names, cols), new Int(1)};
    sim::insertMsg(h, args);
    handleTradeRecordData(h);
}

void StockBacktestEngine::stopSimulator(Heap* h) {
    for (ConstantSP* engine : {&simulator, &xshgSimulator, &xsheSimulator}) {
        if (engine->isNull()) continue;
        std::vector<ConstantSP> args{*engine};
        *engine = ConstantSP();
        sim::MatchingEngineSimulatorPlugin::getInstance()->stopMatchEngine2(h, args);
    }
}

void StockBacktestEngine::addSimulatorBar(int r) {
    simBars[0]->append(new String(columns[0]->getString(r)));
    simBars[1]->append(new Timestamp(columns[1]->getLong(r)));
    for (int j = 2; j <= 5; ++j) simBars[j]->append(new Double(columns[j]->getDouble(r)));
    simBars[6]->append(new Long(columns[6]->getLong(r)));
    simBars[7]->append(new Double(0.0));
    simBars[8]->append(new Double(columns[7]->getDouble(r)));
    simBars[9]->append(new Double(columns[8]->getDouble(r)));
}

void StockBacktestEngine::insertSimulatorBars(Heap* h) {
    if (simBars.empty() || simBars[0]->size() == 0) return;
    std::vector<ConstantSP> cols(simBars.begin(), simBars.end());
    TableSP bars = Util::createTable(SIM_BAR_NAMES, cols);
    std::vector<ConstantSP> args{simulator, bars, new Int(1)};
    sim::insertMsg(h, args);
    simBars.clear();
    for (size_t i = 0; i < SIM_BAR_TYPES.size(); ++i) simBars.push_back(Util::createVector(SIM_BAR_TYPES[i], 0, 64));
    handleTradeRecordData(h);
}

void StockBacktestEngine::insertOrderToMatch(Heap* h, GeneralOrderInfo& order, int directionCode) {
    struct Flag {
        bool& f;
        explicit Flag(bool& f) : f(f) { f = true; }
        ~Flag() { f = false; }
    } inserting(inMatching);
    orderMessageTable->getColumn(0)->setString(0, order.symbol);
    orderMessageTable->getColumn(1)->setLong(0, order.timestamp);
    orderMessageTable->getColumn(2)->setInt(0, order.orderType);
    orderMessageTable->getColumn(3)->setDouble(0, order.price);
    orderMessageTable->getColumn(4)->setLong(0, order.orderQty);
    orderMessageTable->getColumn(5)->setInt(0, directionCode);
    orderMessageTable->getColumn(6)->setLong(0, order.matchOrderId < 0 ? 0 : order.matchOrderId);
    openOrders[order.orderId] = order;
    if (order.orderType != 6 && (order.algoOrderType == 5 || order.algoOrderType == 6)) algoOrders.watch(order);
    bool xshe = ticks && !isXSHGSymbol(order.symbol, true);
    std::vector<ConstantSP> args{ticks ? (xshe ? xsheSimulator : xshgSimulator) : simulator, orderMessageTable,
                                 new Int(2)};
    ConstantSP ids = sim::insertMsg(h, args);
    if (order.orderType == 6) return;
    if (ids.isNull() || ids->size() < 1) fail("Insert order to the simulator failed.");
    long long simId = ids->getLong(0);
    openOrders[order.orderId].matchOrderId = simId;
    (xshe ? xsheSimulatorIds : simulatorIds)[simId] = order.orderId;
}

void StockBacktestEngine::submitToSimulator(Heap* h, std::vector<GeneralOrderInfo>& orders) {
    // The tick engine of an order is that of its exchange: an unknown one refuses the message whole.
    if (ticks)
        for (const GeneralOrderInfo& order : orders) isXSHGSymbol(order.symbol, true);
    for (GeneralOrderInfo& order : orders) {
        std::string reason = algoRejection(order);
        if (!reason.empty()) {
            rejectOrder(h, order, reason);
            continue;
        }
        if (order.direction == 3 || order.direction == 4) {
            bool isLong = order.direction == 3;
            auto it = positions.find(order.symbol);
            if (it == positions.end()) {
                rejectOrder(h, order, "Symbol " + order.symbol + " does not have any position information.");
                continue;
            }
            StockPosition& p = *it->second;
            long long closable = isLong && config.enableSellCloseRestrict ? p.getRestrictSellClosePosQty()
                                                                          : p.getFreePositionQty(isLong);
            if (closable < order.orderQty) {
                rejectOrder(h, order, "Insufficient position to close. (Order quantity: " +
                                          std::to_string(order.orderQty) + ", closable position: " +
                                          std::to_string(closable) + ")");
                continue;
            }
            order.frozenCloseQty = order.orderQty;
            p.increaseUnfinishedCloseNum(order.orderQty, isLong);
            insertOrderToMatch(h, order, isLong ? 2 : 1);
        } else {
            double price = order.orderType == 5 ? order.price : priceOf(order.symbol);
            double value = order.orderQty * price;
            double fee = value * config.commission;
            if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
            double need = value + fee;
            if (need > cash) {
                rejectOrder(h, order, "Insufficient available cash. (Available cash: " + cashText(cash) + ")");
                continue;
            }
            order.frozenCash = need;
            cash -= need;
            insertOrderToMatch(h, order, order.direction == 2 ? 2 : 1);
        }
    }
    handleTradeRecordData(h);
}

void StockBacktestEngine::onSimulatorRow(std::vector<ConstantSP>& row, int source) {
    // The simulator reuses its values and may append several rows at once: keep copies, row by row.
    int rows = row.empty() || row[0]->isScalar() ? 1 : row[0]->size();
    for (int i = 0; i < rows; ++i) {
        std::vector<ConstantSP> copy;
        copy.reserve(row.size());
        for (const ConstantSP& v : row) copy.push_back(v->isScalar() ? v->getValue() : v->get(i));
        tradeQueue.push_back(std::move(copy));
        tradeQueueSources.push_back(source);
    }
    if (!inMatching && !handlingTrades) handleTradeRecordData(policy ? policy->heap : heap);
}

void StockBacktestEngine::handleTradeRecordData(Heap* h) {
    if (handlingTrades) return;
    struct Flag {
        bool& f;
        explicit Flag(bool& f) : f(f) { f = true; }
        ~Flag() { f = false; }
    } handling(handlingTrades);
    while (!tradeQueue.empty()) {
        std::vector<std::vector<ConstantSP>> rows;
        std::vector<int> sources;
        rows.swap(tradeQueue);
        sources.swap(tradeQueueSources);
        tradeBatch.clear();
        std::vector<std::pair<long long, int>> finished;
        const size_t queueAt = 11 + (config.outputOrderInfo ? 1 : 0);
        for (size_t k = 0; k < rows.size(); ++k) {
            std::vector<ConstantSP>& row = rows[k];
            int source = k < sources.size() ? sources[k] : 0;
            std::unordered_map<long long, long long>& ids = source == 1 ? xsheSimulatorIds : simulatorIds;
            long long simId = row[0]->getLong();
            int rowStatus = row[9]->getInt();
            auto idIt = ids.find(simId);
            if (idIt == ids.end()) {
                if (rowStatus == -2) continue;
                fail("cannot find simulator order id " + std::to_string(simId) + ".");
            }
            long long orderId = idIt->second;
            auto orderIt = openOrders.find(orderId);
            if (orderIt == openOrders.end()) {
                if (rowStatus == -2) continue;
                fail("cannot find the user order info of id " + std::to_string(orderId) + ".");
            }
            GeneralOrderInfo& order = orderIt->second;
            long long qty = row[8]->getLong();
            double price = row[7]->getDouble();
            if (rowStatus == 2) {
                // A remainder cancel reports the cancelled quantity, nothing traded.
                order.cancelQty = static_cast<double>(qty);
            } else if (rowStatus == 0 || rowStatus == 1) {
                order.tradeQty += qty;
                order.tradeValue += qty * price;
            }
            order.price = row[4]->getDouble();
            order.updateTime = row[6]->getLong();
            if (rowStatus != -2) order.status = rowStatus;
            double fee = 0;
            if (rowStatus != 4 && rowStatus != -2) fee = bookSimulatorRow(order, rowStatus, qty, price);
            std::string info = config.outputOrderInfo && row.size() > 11 ? row[11]->getString() : "";
            const ConstantSP* queue =
                config.outputQueuePosition != 0 && row.size() >= queueAt + 5 ? &row[queueAt] : nullptr;
            writeTradeDetailRow(order, row[3]->getLong(), row[6]->getLong(), price, qty, rowStatus, info, queue);
            if (rowStatus == 0 || rowStatus == 1) {
                appendFillOutputs(order.symbol);
                chargedFees[order.orderId] += fee;
                addTrade(order, order.price, row[6]->getLong(), price, qty, chargedFees[order.orderId]);
            }
            if (rowStatus == 1 || rowStatus == 2 || rowStatus == -1) finished.emplace_back(orderId, source);
            callOnOrder(h, order);
        }
        // One onTrade call carries every fill of the delivery.
        callOnTrade(h);
        for (auto [id, source] : finished) {
            auto it = openOrders.find(id);
            if (it == openOrders.end()) continue;
            algoOrders.keepRecord(it->second);
            (source == 1 ? xsheSimulatorIds : simulatorIds).erase(it->second.matchOrderId);
            chargedFees.erase(id);
            openOrders.erase(it);
        }
    }
}

double StockBacktestEngine::bookSimulatorRow(GeneralOrderInfo& order, int rowStatus, long long qty, double price) {
    bool closing = order.direction == 3 || order.direction == 4;
    bool isLong = order.direction == 1 || order.direction == 3;
    if (rowStatus != 0 && rowStatus != 1) {
        // Cancelled or rejected: release what the order still holds.
        cash += order.frozenCash;
        order.frozenCash = 0;
        if (closing) {
            auto it = positions.find(order.symbol);
            if (it == positions.end()) fail("Fail to get position info.");
            it->second->decreaseUnfinishedCloseNum(order.frozenCloseQty, isLong);
            order.frozenCloseQty = 0;
        }
        return 0;
    }
    double value = qty * price;
    auto it = positions.find(order.symbol);
    if (it == positions.end()) {
        if (closing) fail("Fail to close position from symbol " + order.symbol + ".");
        it = positions.emplace(order.symbol, std::make_shared<StockPosition>(order.symbol)).first;
    }
    StockPosition& p = *it->second;
    double fee = feeOf(value, order.direction);
    summary.totalFee += fee;
    realizedPnl -= fee;
    if (!closing) {
        double cost = value + fee;
        if (rowStatus != 0) {
            cash += order.frozenCash - cost;
            order.frozenCash = 0;
        } else {
            order.frozenCash -= cost;
        }
        p.addOpenTrade(isLong, qty, price);
    } else {
        p.decreaseUnfinishedCloseNum(qty, isLong);
        order.frozenCloseQty -= qty;
        double costBasis = p.addCloseTrade(isLong, qty, price);
        if (isLong) {
            cash += value - fee;
            realizedPnl += value - costBasis;
        } else {
            double gain = costBasis - value;
            cash += costBasis + gain - fee;
            realizedPnl += gain;
        }
    }
    return fee;
}

void StockBacktestEngine::cancelSimulatorOrders(Heap* h, const std::string& symbol,
                                                const std::vector<long long>& orders, const std::string& label) {
    std::vector<GeneralOrderInfo> targets;
    for (auto& [id, order] : openOrders) {
        if (!symbol.empty() && order.symbol != symbol) continue;
        if (!label.empty() && order.label != label) continue;
        if (!orders.empty() && std::find(orders.begin(), orders.end(), id) == orders.end()) continue;
        targets.push_back(order);
    }
    for (GeneralOrderInfo& order : targets) {
        GeneralOrderInfo cancel = order;
        cancel.orderType = 6;
        cancel.timestamp = lastQuotationTime;
        cancel.orderQty = 0;
        insertOrderToMatch(h, cancel, order.direction == 2 || order.direction == 3 ? 2 : 1);
        openOrders[order.orderId] = order;  // the cancel message is no order of its own
    }
    handleTradeRecordData(h);
}

void StockBacktestEngine::endDayOrders(Heap* h) {
    for (auto& [id, order] : openOrders) {
        cash += order.frozenCash;
        algoOrders.keepRecord(order);
    }
    openOrders.clear();
    simulatorIds.clear();
    xsheSimulatorIds.clear();
    chargedFees.clear();
    for (const ConstantSP* engine : {&simulator, &xshgSimulator, &xsheSimulator}) {
        if (engine->isNull()) continue;
        std::vector<ConstantSP> args{*engine};
        sim::resetMatchEngine(h, args);
    }
}

ConstantSP StockBacktestEngine::openOrderTable(const std::string& symbol, const std::vector<long long>& orders,
                                               const std::string& label) const {
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : openOrderColTypes) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(openOrders.size())));
    for (const auto& [id, o] : openOrders) {
        if (!symbol.empty() && o.symbol != symbol) continue;
        if (!label.empty() && o.label != label) continue;
        if (!orders.empty() && std::find(orders.begin(), orders.end(), id) == orders.end()) continue;
        cols[0]->append(new Long(o.orderId));
        cols[1]->append(new Timestamp(o.timestamp));
        cols[2]->append(new String(o.symbol));
        cols[3]->append(new Double(o.price));
        cols[4]->append(new Long(o.orderQty));
        cols[5]->append(new Long(o.orderQty - o.tradeQty));
        cols[6]->append(new Int(o.direction));
        cols[7]->append(new String(o.label));
    }
    return Util::createTable(openOrderColNames, std::vector<ConstantSP>(cols.begin(), cols.end()));
}

}  // namespace qrn::BacktestPlugin

namespace qrn::BacktestPlugin {

ConstantSP StockBacktestEngine::simulatorOpenOrders(Heap* h) {
    std::vector<std::pair<ConstantSP, int>> engines;
    if (ticks)
        engines = {{xshgSimulator, 0}, {xsheSimulator, 1}};
    else
        engines = {{simulator, 0}};
    std::vector<std::string> names;
    std::vector<ConstantSP> cols;
    VectorSP ids, labels;
    for (auto& [engine, source] : engines) {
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
        const std::unordered_map<long long, long long>& map = source == 1 ? xsheSimulatorIds : simulatorIds;
        ConstantSP simIds = open->getColumn(0);
        for (int i = 0; i < n; ++i) {
            auto it = map.find(simIds->getLong(i));
            if (it == map.end()) fail("Miss corresponding backtest id.");
            auto order = openOrders.find(it->second);
            if (order == openOrders.end()) fail("Miss the corresponding user order.");
            ids->append(new Long(it->second));
            labels->append(new String(order->second.label));
        }
    }
    return Util::createTable(names, cols);
}

}  // namespace qrn::BacktestPlugin
