// Stock engine: its simulator engines (one for snapshots and bars, or one tick
// engine per exchange), the bars and quotes they receive, and the stock's
// order hooks: cash and closable-position checks, what an open order freezes,
// and the booking of fills with commission, tax and the minimum fee.
#include <cstdio>

#include "BacktestSchema.h"
#include "BacktestTradeTable.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "PluginTypeUtils.h"
#include "Scalar.h"
#include "SimulatorPlugin.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"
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

std::string cashText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

bool isBuy(int direction) { return direction == 1 || direction == 2; }
}  // namespace

// ---- simulator engines

SimulatorSettings StockBacktestEngine::simulatorEngineSettings(const std::string& engineName,
                                                               const std::string& exchange, int source) const {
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

    SimulatorSettings settings;
    settings.engineName = engineName;
    settings.exchange = exchange;
    settings.config = cfg;
    settings.source = source;
    // The simulator takes the snapshot columns without the bar fields of bars built from snapshots.
    if (ticks) {
        settings.quoteNames = SIM_TICK_QUOTE_NAMES;
        settings.dummyQuotes = Util::createTable(SIM_TICK_QUOTE_NAMES, SIM_TICK_QUOTE_TYPES, 0, 1);
    } else if (snapshots) {
        std::vector<int> quoteTypes = snapshotTypes(config.dataType);
        settings.quoteNames.assign(quotationBuffer.expectedColNames.begin(),
                                   quotationBuffer.expectedColNames.begin() + static_cast<long>(quoteTypes.size()));
        settings.dummyQuotes = Util::createTable(settings.quoteNames, quoteTypes, 0, 1);
    } else {
        settings.quoteNames = SIM_BAR_NAMES;
        settings.dummyQuotes = Util::createTable(SIM_BAR_NAMES, SIM_BAR_TYPES, 0, 1);
    }
    if (bookOutput) {
        // The books are asked for at each step; what the engine writes on its own is dropped.
        std::vector<ConstantSP> cols;
        for (DATA_TYPE t : sim::MatchingEngineSimulatorPlugin::SNAPSHOT_OUTPUT_TYPES)
            cols.push_back(t >= ARRAY_TYPE_BASE ? ConstantSP(Util::createArrayVector(t))
                                                : ConstantSP(Util::createVector(t, 0, 1)));
        settings.bookOutput = new BacktestTradeTable(cols, sim::SimulatorManager::SNAPSHOT_OUTPUT_NAMES,
                                                     [](std::vector<ConstantSP>&) {});
    }
    return settings;
}

std::vector<SimulatorSettings> StockBacktestEngine::simulatorSettings(Heap*) {
    // Tick data: source 0 is the XSHG tick engine, source 1 the XSHE one.
    if (ticks)
        return {simulatorEngineSettings(name + "_XSHG_backtest", "XSHG", 0),
                simulatorEngineSettings(name + "_XSHE_backtest", "XSHE", 1)};
    return {simulatorEngineSettings(name + "_backtest", "XSHG", 0)};
}

int StockBacktestEngine::simulatorSourceOf(const GeneralOrderInfo& order) const {
    // The tick engine of an order is that of its exchange; an unknown exchange raises.
    if (!ticks) return 0;
    return isXSHGSymbol(order.symbol, true) ? 0 : 1;
}

void StockBacktestEngine::onQuotationRow(Heap* h, const std::string&, int row) {
    if (config.matchingMode == 3) return;
    if (snapshots)
        insertSimulatorQuote(h, row);
    else
        addSimulatorBar(row);
}

void StockBacktestEngine::insertSimulatorQuote(Heap* h, int row) {
    // One row of the schema columns; array columns stay array vectors.
    ConstantSP index = Util::createIndexVector(row, 1);
    std::vector<ConstantSP> cols;
    for (int j = 0; j < simulatorQuotes->columns(); ++j) cols.push_back(simulatorQuotes->getColumn(j)->get(index));
    std::vector<std::string> names(quotationBuffer.expectedColNames.begin(),
                                   quotationBuffer.expectedColNames.begin() + simulatorQuotes->columns());
    std::vector<ConstantSP> args{simulators[0], Util::createTable(names, cols), new Int(1)};
    sim::insertMsg(h, args);
    handleTradeRecordData(h);
}

void StockBacktestEngine::resetSimBars() {
    simBars.clear();
    for (DATA_TYPE t : SIM_BAR_TYPES) simBars.push_back(Util::createVector(t, 0, 64));
}

void StockBacktestEngine::addSimulatorBar(int r) {
    // The stock bar schema: symbol, tradeTime, open, low, high, close, volume, upLimitPrice, downLimitPrice.
    simBars[0]->append(new String(columns[0]->getString(r)));
    simBars[1]->append(new Timestamp(columns[timeIndex]->getLong(r)));
    for (int j = 2; j <= 5; ++j) simBars[j]->append(new Double(columns[j]->getDouble(r)));
    simBars[6]->append(new Long(columns[6]->getLong(r)));
    simBars[7]->append(new Double(0.0));
    simBars[8]->append(new Double(columns[upLimitIndex]->getDouble(r)));
    simBars[9]->append(new Double(columns[downLimitIndex]->getDouble(r)));
}

void StockBacktestEngine::beforeBarStep(Heap* h) {
    if (config.matchingMode == 3 || simBars.empty() || simBars[0]->size() == 0) return;
    std::vector<ConstantSP> cols(simBars.begin(), simBars.end());
    TableSP bars = Util::createTable(SIM_BAR_NAMES, cols);
    std::vector<ConstantSP> args{simulators[0], bars, new Int(1)};
    sim::insertMsg(h, args);
    resetSimBars();
    handleTradeRecordData(h);
}

// ---- order hooks

double StockBacktestEngine::feeOf(double value, int direction) const {
    double rate = config.commission + (isBuy(direction) ? 0.0 : config.tax);
    double fee = value * rate;
    if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
    return fee;
}

void StockBacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    if (order.direction < 1 || order.direction > 4) fail("Invalid order direction " + std::to_string(order.direction) + ".");
    if (order.orderType == 6 || order.orderType < 0 || order.orderType > 10)
        fail("Invalid order type " + std::to_string(order.orderType) + ".");
    if (order.orderType == 4) {
        size_t dot = order.symbol.find('.');
        if (dot == std::string::npos || order.symbol.substr(dot) != ".XSHE") fail("Only xshe stock support order type 4.");
    }
    BacktestEngine::checkOrderValid(order);
}

StockPosition& StockBacktestEngine::positionOf(const std::string& symbol) {
    auto& p = positions[symbol];
    if (!p) p = std::make_shared<StockPosition>(symbol);
    return *p;
}

std::string StockBacktestEngine::reserveOrder(GeneralOrderInfo& order, double price, bool immediate) {
    long long qty = order.orderQty;
    std::string reason;
    if (isBuy(order.direction)) {
        if (immediate) {
            double cost = qty * price + feeOf(qty * price, order.direction);
            if (cost > cash()) return "Insufficient available cash. (Available cash: " + cashText(cash()) + ")";
            if (checkRejectLimitPrice(order.symbol, order.direction, price, reason)) return reason;
            return "";
        }
        // Value and commission at the limit price (or the last price) are frozen until filled.
        double freezePrice = order.orderType == 5 ? order.price : priceOf(order.symbol);
        double value = qty * freezePrice;
        double fee = value * config.commission;
        if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
        double need = value + fee;
        if (need > cash()) return "Insufficient available cash. (Available cash: " + cashText(cash()) + ")";
        order.frozenCash = need;
        cash() -= need;
        return "";
    }
    bool isLong = order.direction == 3;
    auto it = positions.find(order.symbol);
    if (it == positions.end()) return "Symbol " + order.symbol + " does not have any position information.";
    StockPosition& p = *it->second;
    long long closable =
        isLong && config.enableSellCloseRestrict ? p.getRestrictSellClosePosQty() : p.getFreePositionQty(isLong);
    if (closable < qty)
        return "Insufficient position to close. (Order quantity: " + std::to_string(qty) +
               ", closable position: " + std::to_string(closable) + ")";
    if (immediate) {
        if (checkRejectLimitPrice(order.symbol, order.direction, price, reason)) return reason;
        return "";
    }
    order.frozenCloseQty = qty;
    p.increaseUnfinishedCloseNum(qty, isLong);
    return "";
}

double StockBacktestEngine::bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price,
                                     bool immediate) {
    bool closing = !isBuy(order.direction);
    bool isLong = order.direction == 1 || order.direction == 3;
    if (rowStatus != 0 && rowStatus != 1) {
        // Cancelled or rejected: release what the order still holds.
        cash() += order.frozenCash;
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
    double fee = feeOf(value, order.direction);
    if (immediate) {
        // Nothing was frozen: the whole order books at once.
        StockPosition& p = positionOf(order.symbol);
        summary.totalFee += fee;
        if (!closing) {
            cash() -= value + fee;
            realizedPnl -= fee;
            p.addOpenTrade(order.direction == 1, qty, price);
        } else {
            double costBasis = p.addCloseTrade(isLong, qty, price);
            if (isLong) {
                cash() += value - fee;
                realizedPnl += value - costBasis - fee;
            } else {
                double gain = costBasis - value;
                cash() += costBasis + gain - fee;
                realizedPnl += gain - fee;
            }
        }
        return fee;
    }
    auto it = positions.find(order.symbol);
    if (it == positions.end()) {
        if (closing) fail("Fail to close position from symbol " + order.symbol + ".");
        it = positions.emplace(order.symbol, std::make_shared<StockPosition>(order.symbol)).first;
    }
    StockPosition& p = *it->second;
    summary.totalFee += fee;
    realizedPnl -= fee;
    if (!closing) {
        double cost = value + fee;
        if (rowStatus != 0) {
            cash() += order.frozenCash - cost;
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
            cash() += value - fee;
            realizedPnl += value - costBasis;
        } else {
            double gain = costBasis - value;
            cash() += costBasis + gain - fee;
            realizedPnl += gain;
        }
    }
    return fee;
}

void StockBacktestEngine::releaseAtDayEnd(GeneralOrderInfo& order) { cash() += order.frozenCash; }

void StockBacktestEngine::settleDay(Heap*) {
    for (auto& [symbol, p] : positions) p->clearUnfinishedCloseNum();
}

}  // namespace qrn::BacktestPlugin
