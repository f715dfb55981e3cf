// Stock engine: order intake, the checks against cash and positions, fills at
// once in matching mode 3, trade-detail rows and the onOrder/onTrade calls.
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "BacktestEngineConstants.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Stock/StockBacktestEngine.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "UserOrderCheck.h"
#include "UserPolicy.h"
#include "VectorUtil.h"
#include "Void.h"

namespace qrn::BacktestPlugin {

namespace {
const std::string PREFIX = "[PLUGIN::BACKTEST] ";

[[noreturn]] void fail(const std::string& message) { throw RuntimeException(PREFIX + message); }

std::string cashText(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", v);
    return buf;
}

double finiteOrNull(double v) { return std::isfinite(v) ? v : -DBL_MAX; }
}  // namespace

double StockBacktestEngine::priceOf(const std::string& symbol) const {
    auto it = lastPrices.find(symbol);
    if (it == lastPrices.end())
        fail("Market data for symbol " + symbol + " has not been received yet, and its last price is unavailable.");
    return it->second;
}

double StockBacktestEngine::feeOf(double value, int direction) const {
    double rate = config.commission + (direction == 1 || direction == 2 ? 0.0 : config.tax);
    double fee = value * rate;
    if (config.enableMinimumPerTransactionFee && fee < 5.0) fee = 5.0;
    return fee;
}

bool StockBacktestEngine::checkRejectLimitPrice(const std::string& symbol, int direction, double price,
                                                std::string& reason) const {
    bool buy = direction == 1 || direction == 4;
    auto lookup = [&](const std::unordered_map<std::string, double>& map) {
        auto it = map.find(symbol);
        // Tick rows carry no limits (data type 6 snapshot rows do): none known is no limit.
        if (it == map.end() && ticks) return 0.0;
        if (it == map.end())
            fail("Market data for symbol " + symbol + " has not been received yet, and its last price is unavailable.");
        return it->second;
    };
    std::string subject;
    if (buy) {
        double up = lookup(limitUpPrices);
        if (up > 0 && price >= up)
            subject = "The order price";
        else if (config.dataType == MINUTE_BAR && up > 0 && lookup(lowPrices) >= up)
            subject = "The low price";
        else if ((snapshots || ticks) && up > 0 && lookup(lastPrices) >= up)
            subject = "The latest price";
    } else {
        double down = lookup(limitDownPrices);
        if (down > 0 && down >= price)
            subject = "The order price";
        else if (config.dataType == MINUTE_BAR && down > 0 && down >= lookup(highPrices))
            subject = "The high price";
        else if ((snapshots || ticks) && down > 0 && down >= lookup(lastPrices))
            subject = "The latest price";
    }
    if (subject.empty()) return false;
    reason = PREFIX + subject +
             (buy ? " is greater than or equal to the limit up price." : " is less than or equal to the limit down price.");
    return true;
}

ConstantSP StockBacktestEngine::submitUserOrder(Heap* h, const std::string& label, const ConstantSP& msg,
                                                int algoType, const std::string&) {
    bool isAlgo = checkAlgoOrder(algoType, config.strategy.code, config.enableAlgoOrder, config.jit);
    int rows = 0;
    std::unordered_map<int, ConstantSP> fields =
        isAlgo ? checkUserOrderInfo(msg, algoOrderFieldsMessage, algoOrderEnums, algoOrderCategories, {}, rows)
               : checkUserOrderInfo(msg, stockOrderFieldsMessage, stockOrderEnums, stockOrderCategories, {}, rows);
    const ConstantSP& symbols = fields[ORDER_SYMBOL];
    const ConstantSP& times = fields[ORDER_TIMESTAMP];
    const ConstantSP& types = fields[ORDER_TYPE];
    const ConstantSP& prices = fields[ORDER_PRICE];
    const ConstantSP& qtys = fields[ORDER_QTY];
    const ConstantSP& directions = fields[ORDER_DIRECTION];
    auto at = [](const ConstantSP& v, int i) { return v->isScalar() ? v : v->get(i); };

    std::vector<GeneralOrderInfo> orders;
    orders.reserve(rows);
    for (int i = 0; i < rows; ++i) {
        std::string symbol = at(symbols, i)->getString();
        int direction = at(directions, i)->getInt();
        int orderType = at(types, i)->getInt();
        double price = at(prices, i)->getDouble();
        long long qty = at(qtys, i)->getLong();
        if (direction < 1 || direction > 4) fail("Invalid order direction " + std::to_string(direction) + ".");
        if (orderType == 6 || orderType < 0 || orderType > 10) fail("Invalid order type " + std::to_string(orderType) + ".");
        if (orderType == 4) {
            size_t dot = symbol.find('.');
            if (dot == std::string::npos || symbol.substr(dot) != ".XSHE") fail("Only xshe stock support order type 4.");
        }
        if (qty < 1) fail("Order qty must greater than zero.");
        if (price < 0) fail("Order price can't less than zero.");
    }
    long long firstId = nextOrderId;
    for (int i = 0; i < rows; ++i) {
        GeneralOrderInfo order;
        order.symbol = at(symbols, i)->getString();
        order.label = label;
        order.status = 4;
        order.orderType = at(types, i)->getInt();
        order.direction = at(directions, i)->getInt();
        order.price = at(prices, i)->getDouble();
        order.orderQty = at(qtys, i)->getLong();
        order.timestamp = order.updateTime = at(times, i)->getLong();
        order.orderId = nextOrderId++;
        order.account = "stock";
        if (isAlgo) {
            order.algoOrderType = algoType;
            order.symbolSource = at(fields[ORDER_SYMBOL_SOURCE], i)->getString();
            order.stopPrice = at(fields[ORDER_STOP_PRICE], i)->getDouble();
            order.takeProfitPrice = at(fields[ORDER_TAKE_PROFIT_PRICE], i)->getDouble();
            order.slippage = at(fields[ORDER_SLIPPAGE], i)->getDouble();
            order.timeInForce = at(fields[ORDER_TIME_IN_FORCE], i)->getInt();
            order.expireTime = at(fields[ORDER_EXPIRE_TIME], i)->getLong();
        }
        orders.push_back(order);
    }
    if (config.matchingMode == 3)
        submitTradeOrders(h, orders);
    else
        submitToSimulator(h, orders);
    VectorSP ids = Util::createVector(DT_LONG, 0, rows);
    for (long long id = firstId; id < firstId + rows; ++id) ids->append(new Long(id));
    return ids;
}

void StockBacktestEngine::submitTradeOrders(Heap* h, std::vector<GeneralOrderInfo>& orders) {
    for (GeneralOrderInfo& order : orders) {
        order.seqNum = nextSeqNum;
        double fillPrice = order.orderType == 5 ? order.price : priceOf(order.symbol);
        long long qty = order.orderQty;
        double fee = feeOf(qty * fillPrice, order.direction);
        std::string reason = algoRejection(order);
        if (!reason.empty()) {
            rejectOrder(h, order, reason);
            continue;
        }
        auto it = positions.find(order.symbol);
        if (order.direction == 1 || order.direction == 2) {
            double cost = qty * fillPrice + fee;
            if (cost > cash) {
                rejectOrder(h, order, "Insufficient available cash. (Available cash: " + cashText(cash) + ")");
                continue;
            }
            if (checkRejectLimitPrice(order.symbol, order.direction, fillPrice, reason)) {
                rejectOrder(h, order, reason);
                continue;
            }
            if (it == positions.end()) it = positions.emplace(order.symbol, std::make_shared<StockPosition>(order.symbol)).first;
            callOnOrder(h, order);
            cash -= cost;
            summary.totalFee += fee;
            realizedPnl -= fee;
            it->second->addOpenTrade(order.direction == 1, qty, fillPrice);
        } else {
            bool isLong = order.direction == 3;
            if (it == positions.end()) {
                rejectOrder(h, order, "Symbol " + order.symbol + " does not have any position information.");
                continue;
            }
            StockPosition& p = *it->second;
            long long closable = isLong && config.enableSellCloseRestrict ? p.getRestrictSellClosePosQty()
                                                                          : p.getFreePositionQty(isLong);
            if (closable < qty) {
                rejectOrder(h, order, "Insufficient position to close. (Order quantity: " + std::to_string(qty) +
                                          ", closable position: " + std::to_string(closable) + ")");
                continue;
            }
            if (checkRejectLimitPrice(order.symbol, order.direction, fillPrice, reason)) {
                rejectOrder(h, order, reason);
                continue;
            }
            callOnOrder(h, order);
            double costBasis = p.addCloseTrade(isLong, qty, fillPrice);
            if (isLong) {
                cash += qty * fillPrice - fee;
                realizedPnl += qty * fillPrice - costBasis - fee;
            } else {
                double gain = costBasis - qty * fillPrice;
                cash += costBasis + gain - fee;
                realizedPnl += gain - fee;
            }
            summary.totalFee += fee;
        }
        fillOrder(h, order, fillPrice, fee);
        if (order.algoOrderType == 5 || order.algoOrderType == 6) algoOrders.registerFilled(order);
    }
}

std::string StockBacktestEngine::algoRejection(const GeneralOrderInfo& order) const {
    bool isAlgo = order.algoOrderType == 5 || order.algoOrderType == 6;
    if (!isAlgo) return "";
    if (order.direction != 1 && order.direction != 2)
        return "Algorithm orders are not supported for direction " + std::to_string(order.direction) + ".";
    std::string reason = invalidAlgoSubmitReason(true, order);
    return reason.empty() ? "" : "Invalid algorithm order: " + reason + ".";
}

void StockBacktestEngine::monitorAlgorithmOrder(Heap* h, const std::string& symbol, long long time, double price) {
    std::vector<long long> toCancel;
    monitorAlgorithmOrders(
        algoOrders, openOrders, symbol, time, price,
        [&](const AlgorithmOrder& algo, const GeneralOrderInfo& parent) { submitAlgoSubOrder(h, algo, parent, time); },
        toCancel);
    for (long long id : toCancel) cancelOrder(h, "", {id}, "");
}

void StockBacktestEngine::submitAlgoSubOrder(Heap* h, const AlgorithmOrder& algo, const GeneralOrderInfo& parent,
                                             long long time) {
    if (parent.tradeQty <= 0) return;
    std::vector<GeneralOrderInfo> child{makeAlgoChildOrder(algo, parent, time, nextOrderId)};
    child[0].account = "stock";
    if (config.matchingMode == 3)
        submitTradeOrders(h, child);
    else
        submitToSimulator(h, child);
}

void StockBacktestEngine::rejectOrder(Heap* h, GeneralOrderInfo& order, const std::string& reason) {
    order.status = -1;
    writeTradeDetail(order, 0.0, 0, -1, reason);
    callOnOrder(h, order);
}

void StockBacktestEngine::fillOrder(Heap* h, GeneralOrderInfo& order, double price, double fee) {
    writeTradeDetail(order, price, order.orderQty, 1, "");
    appendFillOutputs(order.symbol);
    order.status = 1;
    order.tradeQty += order.orderQty;
    order.tradeValue += order.orderQty * price;
    callOnOrder(h, order);
    addTrade(order, price, order.timestamp, price, order.orderQty, fee);
    callOnTrade(h);
}

void StockBacktestEngine::writeTradeDetail(const GeneralOrderInfo& order, double tradePrice, long long tradeQty,
                                           int status, const std::string& info) {
    writeTradeDetailRow(order, order.timestamp, order.timestamp, tradePrice, tradeQty, status, info);
}

void StockBacktestEngine::writeTradeDetailRow(const GeneralOrderInfo& order, long long sendTime, long long tradeTime,
                                              double tradePrice, long long tradeQty, int status,
                                              const std::string& info, const ConstantSP* queue) {
    std::vector<ConstantSP> row;
    row.reserve(tradeDetailNames.size());
    row.push_back(new Long(order.orderId));
    row.push_back(new String(order.symbol));
    row.push_back(new Int(order.direction));
    row.push_back(new Timestamp(sendTime));
    row.push_back(new Double(order.price));
    row.push_back(new Long(order.orderQty));
    row.push_back(new Timestamp(tradeTime));
    row.push_back(new Double(tradePrice));
    row.push_back(new Long(tradeQty));
    row.push_back(new Int(status));
    row.push_back(new String(order.label));
    if (config.outputOrderInfo) row.push_back(new String(info));
    if (config.outputQueuePosition != 0) {
        for (int i = 0; i < 5; ++i) {
            ConstantSP v = queue != nullptr ? queue[i] : ConstantSP(i < 4 ? static_cast<Constant*>(new Long(0))
                                                                           : static_cast<Constant*>(new Int(0)));
            if (queue == nullptr) v->setNull();
            row.push_back(v);
        }
    }
    if (config.outputSeqNum) row.push_back(new Long(nextSeqNum++));
    if (config.outputTradeSeqNum) {
        if (status == -1) {
            ConstantSP v = new Long(0);
            v->setNull();
            row.push_back(v);
        } else {
            row.push_back(new Long(nextTradeSeqNum++));
        }
    }
    std::vector<ConstantSP> cols;
    cols.reserve(row.size());
    for (size_t i = 0; i < row.size(); ++i) {
        VectorSP v = Util::createVector(tradeDetailTypes[i], 0, 1);
        v->append(row[i]);
        cols.push_back(v);
    }
    appendTableCols(tradeDetailTable, cols);
    auto rt = realTimeTables.find("tradeDetails");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, cols, false, "");
}

void StockBacktestEngine::callOnOrder(Heap* h, const GeneralOrderInfo& order) {
    if (callbacks.onOrder.isNull()) return;
    policy->onOrder(h, orderArgs.getOnOrderArgs(order));
}

void StockBacktestEngine::addTrade(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double price,
                                   long long qty, double fee) {
    if (callbacks.onTrade.isNull()) return;
    tradeBatch.push_back(tradeArgs.setTradeDict(order, orderPrice, tradeTime, price, qty, fee, order.seqNum,
                                                order.tradeSeqNum, noQuotes, 0));
}

void StockBacktestEngine::callOnTrade(Heap* h) {
    std::vector<ConstantSP> batch;
    batch.swap(tradeBatch);
    for (const ConstantSP& arg : tradeArgs.batchArgs(batch)) policy->onTrade(h, arg);
}

void StockBacktestEngine::cancelOrder(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                      const std::string& label) {
    // A watched algorithm order named by id stops being watched.
    for (long long id : orders) {
        auto open = openOrders.find(id);
        bool algo = algoOrders.algoOrderRecords.count(id) ||
                    (open != openOrders.end() && (open->second.algoOrderType == 5 || open->second.algoOrderType == 6));
        if (algo) algoOrders.cancelledAlgoOrderIds.insert(id);
    }
    // Matching mode 3 fills or rejects every order at once: nothing is ever open.
    if (config.matchingMode != 3) cancelSimulatorOrders(h, symbol, orders, label);
}

ConstantSP StockBacktestEngine::getOpenOrders(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                              const std::string& label, bool outputQueuePosition) {
    if (!outputQueuePosition) return openOrderTable(symbol, orders, label);
    if (config.outputQueuePosition == 0) fail("Invalid config: need outputQueuePosition config great than 0.");
    return simulatorOpenOrders(h);
}

}  // namespace qrn::BacktestPlugin
