// Engine core: order intake, fills at once in matching mode 3, cancellation,
// trade-detail rows and the onOrder/onTrade calls, algorithm orders.
#include <algorithm>
#include <unordered_set>
#include <climits>
#include <cmath>

#include "AnyVector.h"
#include "BacktestEngine.h"
#include "Dictionary.h"
#include "BacktestResults.h"
#include "BacktestJit.h"
#include "BacktestEngineConstants.h"
#include "BacktestTableUtil.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "FunctionEffects.h"
#include "Scalar.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Tolerance.h"
#include "UserOrderCheck.h"
#include "UserPolicy.h"
#include "Util.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

// ---- intake

namespace {
// The fields an order message of one kind carries, in place order, and the text refusing another count.
struct OrderFieldList {
    const std::string& message;
    const std::vector<OrderEnum>& codes;
    const std::vector<DATA_CATEGORY>& categories;
};

// A two-sided quote's own checks: its legs' directions, type (0 or 5 only with `restricted`),
// quantities and prices.
void checkBilateralQuote(const GeneralOrderInfo& q, bool restricted, const std::string& account) {
    if (q.bidOffsetFlag != 1 && q.bidOffsetFlag != 3) fail("Invalid bid order direction, should be 1 or 3.");
    if (q.askOffsetFlag != 2 && q.askOffsetFlag != 4) fail("Invalid ask order direction, should be 2 or 4.");
    if (restricted ? q.orderType != 0 && q.orderType != 5 : !isOrderType(q.orderType))
        fail("Invalid order type " + std::to_string(q.orderType) + " for " + account + " backtest.");
    checkXSHEOnlyOrderType(q.orderType, q.symbol);
    if (q.bidQty < 1 || q.askQty < 1) fail("Order bid qty and ask qty must greater than zero.");
    if (q.bidPrice < 0 || q.askPrice < 0) fail("Order bid price and ask price can't less than zero.");
}
}  // namespace

std::vector<GeneralOrderInfo> BacktestEngine::extractUserOrderInfo(const ConstantSP& msg, int algoType,
                                                                   const std::string& label) {
    bool isAlgo =
        checkAlgoOrder(algoType, takesStopAlgoOrders(), takesQuoteAlgoOrders(), config.enableAlgoOrder, config.jit);
    const bool bilateral = algoType == 8;
    if (bilateral && config.jit) fail("Not support bilateral order in JIT mode yet.");
    const bool withSource = ordersCarrySource();
    const bool algoList = !bilateral && (config.isMultiAssetAccount || isAlgo);
    const OrderFieldList list =
        bilateral  ? OrderFieldList{bidAskAlgoOrderFieldsMessage, bidAskAlgoOrderEnums, bidAskAlgoOrderCategories}
        : algoList ? OrderFieldList{algoOrderFieldsMessage, algoOrderEnums, algoOrderCategories}
        : withSource ? OrderFieldList{userOrderFieldsMessage, userOrderEnums, userOrderCategories}
                     : OrderFieldList{stockOrderFieldsMessage, stockOrderEnums, stockOrderCategories};
    const bool stockList = &list.codes == &stockOrderEnums;
    // One order's record from field(code), the order's value of each field the list has.
    auto fill = [&](GeneralOrderInfo& order, const auto& field) {
        order.symbol = field(ORDER_SYMBOL).getString();
        order.label = label;
        order.status = 4;
        order.orderType = field(ORDER_TYPE).getInt();
        order.timestamp = order.updateTime = orderTimeMillis(field(ORDER_TIMESTAMP));
        order.account = accountName;
        if (bilateral) {
            order.direction = -1;
            order.algoOrderType = 8;
            order.symbolSource = field(ORDER_SYMBOL_SOURCE).getString();
            order.bidOffsetFlag = field(ORDER_BID_OFFSET_FLAG).getInt();
            order.bidPrice = field(ORDER_BID_PRICE).getDouble();
            order.bidQty = field(ORDER_BID_QTY).getLong();
            order.askOffsetFlag = field(ORDER_ASK_OFFSET_FLAG).getInt();
            order.askPrice = field(ORDER_ASK_PRICE).getDouble();
            order.askQty = field(ORDER_ASK_QTY).getLong();
            return;
        }
        order.direction = field(ORDER_DIRECTION).getInt();
        order.price = field(ORDER_PRICE).getDouble();
        order.orderQty = field(ORDER_QTY).getLong();
        if (isAlgo || algoType == 9) order.algoOrderType = algoType;
        if (withSource || isAlgo) {
            order.symbolSource = field(ORDER_SYMBOL_SOURCE).getString();
            order.stopPrice = field(ORDER_STOP_PRICE).getDouble();
            order.timeInForce = field(ORDER_TIME_IN_FORCE).getInt();
        }
        if (isAlgo) {
            order.takeProfitPrice = field(ORDER_TAKE_PROFIT_PRICE).getDouble();
            order.slippage = field(ORDER_SLIPPAGE).getDouble();
            order.expireTime = orderTimeMillis(field(ORDER_EXPIRE_TIME));
        }
    };
    // The usual single stock order of a strategy loop: its fields read by the caller, or straight from the tuple.
    auto single = [&](std::string symbol, const Constant& time, const Constant& type, const Constant& price,
                      const Constant& qty, const Constant& direction) {
        std::vector<GeneralOrderInfo> orders(1);
        GeneralOrderInfo& order = orders[0];
        order.symbol = std::move(symbol);
        order.label = label;
        order.status = 4;
        order.orderType = type.getInt();
        order.direction = direction.getInt();
        order.price = price.getDouble();
        order.orderQty = qty.getLong();
        order.timestamp = order.updateTime = orderTimeMillis(time);
        order.account = accountName;
        return orders;
    };
    if (const ReadOrderFields* read = readOrder) {
        // Taken once: an order sent from a callback of this one reads its own message.
        readOrder = nullptr;
        if (stockList || (&list.codes == &userOrderEnums && read->nineFields())) {
            std::vector<GeneralOrderInfo> orders = single(read->symbol, *read->timestamp, *read->orderType,
                                                          *read->price, *read->orderQty, *read->direction);
            if (!stockList) {
                orders[0].symbolSource = read->symbolSource;
                orders[0].stopPrice = read->stopPrice->getDouble();
                orders[0].timeInForce = read->timeInForce->getInt();
            }
            return orders;
        }
    }
    // The usual single order of a strategy loop: one scalar per field, read in place.
    TupleFields tuple;
    if (scalarTupleFields(msg, list.categories, tuple)) {
        const Constant* const* f = tuple.at;
        if (stockList) return single(f[0]->getString(), *f[1], *f[2], *f[3], *f[4], *f[5]);
        std::vector<GeneralOrderInfo> orders(1);
        const Constant* byCode[ORDER_QUANTITY_ALLOWED + 1] = {};
        for (size_t i = 0; i < list.codes.size(); ++i) byCode[list.codes[i]] = tuple.at[i];
        fill(orders[0], [&](OrderEnum code) -> const Constant& { return *byCode[code]; });
        if (bilateral) checkBilateralQuote(orders[0], restrictsQuoteOrderTypes(), accountName);
        return orders;
    }
    int rows = 0;
    std::unordered_map<int, ConstantSP> fields =
        checkUserOrderInfo(msg, list.message, list.codes, list.categories, {}, rows);
    std::vector<GeneralOrderInfo> orders(rows);
    for (int i = 0; i < rows; ++i) {
        ConstantSP held;
        fill(orders[i], [&](OrderEnum code) -> const Constant& {
            const ConstantSP& v = fields[code];
            held = v->isScalar() ? v : v->get(i);
            return *held;
        });
        if (bilateral) checkBilateralQuote(orders[i], restrictsQuoteOrderTypes(), accountName);
    }
    return orders;
}

ConstantSP BacktestEngine::submitReadOrder(Heap* h, const std::string& label, const ReadOrderFields& fields) {
    // The engine's own submitUserOrder runs as for a tuple; its intake takes the fields instead.
    if (readOrderPlaceholder.isNull()) readOrderPlaceholder = Util::createVector(DT_ANY, 0);
    readOrder = &fields;
    struct Forget {
        const ReadOrderFields*& slot;
        ~Forget() { slot = nullptr; }
    } forget{readOrder};
    return submitUserOrder(h, label, readOrderPlaceholder, 0, "");
}

void BacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    if (order.orderQty < 1) fail("Order qty must greater than zero.");
    if (order.orderQty > MAX_ORDER_QTY) fail("Order qty can't be greater than " + std::to_string(MAX_ORDER_QTY) + ".");
    if (order.price < 0) fail("Order price can't less than zero.");
}

void BacktestEngine::checkOrderPrices(const std::vector<GeneralOrderInfo>& orders) const {
    // In every mode: the simulator of modes 1 and 2 would refuse such a row only once the rows before
    // it were sent, and mode 3 fills without it.
    for (size_t i = 0; i < orders.size(); ++i) {
        const GeneralOrderInfo& o = orders[i];
        if (o.algoOrderType == 8) {
            // Both legs of a two-sided quote fill at once.
            checkOrderPriceBound(o.bidPrice, o.orderType == 5, i);
            checkOrderPriceBound(o.askPrice, o.orderType == 5, i);
        } else if (!completesAtOnce(o)) {
            checkOrderPriceBound(o.price, o.orderType == 5, i);
        }
    }
}

ConstantSP BacktestEngine::submitUserOrderHelper(Heap* h, const std::string& label, const ConstantSP& msg,
                                                 int algoType) {
    std::vector<GeneralOrderInfo> orders = extractUserOrderInfo(msg, algoType, label);
    // Every row is checked before any order exists: a refused message leaves nothing behind.
    // A two-sided quote was checked as it was read.
    for (const GeneralOrderInfo& order : orders)
        if (order.algoOrderType != 8) checkOrderValid(order);
    checkOrderPrices(orders);
    {
        // Gone, with whatever an engine tried on its account, before the first order is handled.
        MessageCheck check;
        for (const GeneralOrderInfo& order : orders) {
            if (order.algoOrderType != 8) {
                checkOrderHandling(order, check);
                continue;
            }
            // A two-sided quote is handled as its two legs.
            for (bool bid : {true, false}) {
                GeneralOrderInfo leg = order;
                leg.algoOrderType = 0;
                leg.direction = bid ? order.bidOffsetFlag : order.askOffsetFlag;
                leg.price = bid ? order.bidPrice : order.askPrice;
                leg.orderQty = bid ? order.bidQty : order.askQty;
                checkOrderHandling(leg, check);
            }
        }
    }
    long long firstId = nextOrderId;
    for (GeneralOrderInfo& order : orders) order.orderId = nextOrderId++;
    if (config.matchingMode == 3)
        fillAtOnce(h, orders);
    else
        submitToSimulator(h, orders);
    return orderIds(firstId, static_cast<int>(orders.size()));
}

void BacktestEngine::keepCoreFigures(MessageCheck& check) {
    if (check.coreFiguresKept) return;
    check.coreFiguresKept = true;
    check.undo.push_back([this, account = *accountInfo, pnl = realizedPnl, fee = summary.totalFee] {
        *accountInfo = account;
        realizedPnl = pnl;
        summary.totalFee = fee;
    });
}

VectorSP BacktestEngine::orderIds(long long firstId, int rows) {
    if (spareIds.isNull() || spareIds.count() != 1 || spareIds->size() != rows) {
        spareIds = Util::createVector(DT_LONG, rows, rows);
    } else {
        // What its last holders may have changed besides the values.
        spareIds->setNullFlag(false);
        spareIds->setTemporary(true);
        spareIds->setIndependent(true);
        spareIds->setNothing(false);
    }
    for (int i = 0; i < rows; ++i) spareIds->setLong(i, firstId + i);
    return spareIds;
}

double BacktestEngine::immediateFillPrice(const GeneralOrderInfo& order) const {
    return order.orderType == 5 ? order.price : priceOf(order.symbol);
}

void BacktestEngine::fillAtOnce(Heap* h, std::vector<GeneralOrderInfo>& orders) {
    for (GeneralOrderInfo& order : orders) fillOneAtOnce(h, order);
}

void BacktestEngine::fillOneAtOnce(Heap* h, GeneralOrderInfo& order) {
    if (order.algoOrderType == 8) {
        handleBilateralQuote(h, order);
        return;
    }
    if (order.algoOrderType == 9) switchAutoAlgoOrder(order);
    if (takeOwnOrder(h, order)) return;
    order.seqNum = nextSeqNum;
    const bool late = pricedAfterChecks(order);
    double fillPrice = late ? 0.0 : immediateFillPrice(order);
    std::string reason = algoRejection(order);
    if (reason.empty()) reason = reserveOrder(order, fillPrice, true);
    if (!reason.empty()) {
        rejectOrder(h, order, reason);
        return;
    }
    try {
        if (late) fillPrice = immediateFillPrice(order);
        callOnOrder(h, order);
    } catch (...) {
        // The order never books: what its check held (cash, margin, a quantity to close) goes back.
        bookFill(order, -1, 0, 0.0, true);
        throw;
    }
    takeFillPrice(order.symbol, fillPrice);
    double fee = bookFill(order, 1, order.orderQty, fillPrice, true);
    long long fillQty = order.orderQty;
    adjustImmediateFill(order, fillPrice, fillQty);
    fillOrder(h, order, fillPrice, fillQty, fee);
    if (order.algoOrderType == 5 || order.algoOrderType == 6) algoOrders.registerFilled(order);
}

void BacktestEngine::submitToSimulator(Heap* h, std::vector<GeneralOrderInfo>& orders) {
    // An order that would reach the simulator of an unknown exchange refused its message before it took
    // an id; one its checks reject never asks for a simulator.
    try {
        sendToSimulator(h, orders);
    } catch (...) {
        // What the simulator reported for the orders sent before the failure is booked all the same:
        // left waiting, a fill would be booked a step late, or lost at the day end.
        try {
            handleTradeRecordData(h);
        } catch (...) {
        }
        throw;
    }
    handleTradeRecordData(h);
}

void BacktestEngine::sendToSimulator(Heap* h, std::vector<GeneralOrderInfo>& orders) {
    for (GeneralOrderInfo& order : orders) {
        if (order.algoOrderType == 8) {
            handleBilateralQuote(h, order);
            continue;
        }
        if (order.algoOrderType == 9) switchAutoAlgoOrder(order);
        if (takeOwnOrder(h, order)) continue;
        if (completesAtOnce(order)) {
            fillOneAtOnce(h, order);
            continue;
        }
        // Resting orders meet the cash check before the prices of an algorithm order; what an order
        // set aside goes back when those prices then refuse it.
        bool priced = order.direction == 1 || order.direction == 2;
        std::string reason = priced ? "" : algoRejection(order);
        if (reason.empty()) reason = reserveOrder(order, 0.0, false);
        if (reason.empty() && priced) {
            reason = algoRejection(order);
            if (!reason.empty()) bookFill(order, -1, 0, 0.0, false);
        }
        if (!reason.empty()) {
            rejectOrder(h, order, reason);
            continue;
        }
        try {
            insertOrderToMatch(h, order, simulatorDirection(order));
        } catch (...) {
            withdrawRefusedOrder(order);
            throw;
        }
    }
}

void BacktestEngine::handleBilateralQuote(Heap* h, GeneralOrderInfo& quote) {
    std::vector<GeneralOrderInfo> legs;
    for (bool bid : {true, false}) {
        GeneralOrderInfo& leg = legs.emplace_back(constructOrder(
            nextOrderId, quote.symbol, quote.timestamp, quote.orderType, bid ? quote.bidQty : quote.askQty,
            bid ? quote.bidPrice : quote.askPrice, bid ? quote.bidOffsetFlag : quote.askOffsetFlag, quote.label,
            quote.account));
        leg.motherOrderId = quote.orderId;
        leg.motherAlgoOrderType = quote.algoOrderType;
    }
    quote.bidOrderStatus = legs[0].status;
    quote.askOrderStatus = legs[1].status;
    quote.bidOffsetFlag = legs[0].direction;
    quote.askOffsetFlag = legs[1].direction;
    quote.bidOrderId = legs[0].orderId;
    quote.askOrderId = legs[1].orderId;
    // The legs' onOrder and onTrade rows report the quote as a whole.
    bilateralQuotes[quote.orderId] = quote;
    if (config.matchingMode == 3)
        fillAtOnce(h, legs);
    else
        submitToSimulator(h, legs);
}

void BacktestEngine::withdrawRefusedOrder(GeneralOrderInfo& order) {
    // The simulator refused the order at intake: it never opened, so what was set aside for it
    // goes back as for a rejection row, and no trace of it stays among the open orders.
    openOrders.erase(order.orderId);
    bookFill(order, -1, 0, 0.0, false);
}

void BacktestEngine::rejectOrder(Heap* h, GeneralOrderInfo& order, const std::string& reason) {
    order.status = -1;
    if (config.strategy.code == BOND && order.direction == 3) {
        // A two-sided bond order is refused side by side: its bid, then its ask.
        for (int side : {1, 2}) {
            GeneralOrderInfo leg = order;
            leg.direction = side;
            leg.price = side == 1 ? order.bidPrice : order.askPrice;
            leg.orderQty = side == 1 ? order.bidQty : order.askQty;
            writeTradeDetail(leg, 0.0, 0, -1, reason);
            order.seqNum = leg.seqNum;
        }
    } else if (config.strategy.code == BOND) {
        // A one-sided bond order refused for a non-zero other side shows both sides summed.
        GeneralOrderInfo row = order;
        row.price = order.bidPrice + order.askPrice;
        row.orderQty = order.bidQty + order.askQty;
        writeTradeDetail(row, 0.0, 0, -1, reason);
        order.seqNum = row.seqNum;
    } else {
        writeTradeDetail(order, 0.0, 0, -1, reason);
    }
    callOnOrder(h, order);
}

void BacktestEngine::fillOrder(Heap* h, GeneralOrderInfo& order, double price, long long qty, double fee) {
    writeTradeDetail(order, price, qty, 1, "");
    appendFillOutputs(order.symbol);
    order.status = 1;
    order.tradeQty += qty;
    order.tradeValue += qty * price;
    callOnOrder(h, order);
    addTrade(order, price, order.timestamp, price, qty, fee, order.direction == 2 ? 2 : 1);
    callOnTrade(h);
}

// ---- trade details and callbacks

void BacktestEngine::writeTradeDetail(GeneralOrderInfo& order, double tradePrice, long long tradeQty, int status,
                                      const std::string& info) {
    writeTradeDetailRow(order, order.price, order.timestamp, order.timestamp, tradePrice, tradeQty, status, info);
}

void BacktestEngine::writeTradeDetailRow(GeneralOrderInfo& order, double orderPrice, long long sendTime,
                                         long long tradeTime, double tradePrice, long long tradeQty, int status,
                                         const std::string& info, const SimulatorRow* row) {
    TradeDetailRecord& r = tradeDetailRows.add();
    r.orderId = order.orderId;
    r.symbol = order.symbol;
    // A two-sided bond order is reported side by side.
    r.direction = row != nullptr && order.direction == 3 && config.strategy.code == BOND ? row->direction
                                                                                        : order.direction;
    r.sendTime = sendTime;
    r.orderPrice = orderPrice;
    r.orderQty = row != nullptr ? row->orderQty : order.orderQty;
    r.tradeTime = tradeTime;
    r.tradePrice = tradePrice;
    r.tradeQty = tradeQty;
    r.status = status;
    r.label = order.label;
    r.yield = row != nullptr ? row->yield : DOUBLE_NULL;
    if (row != nullptr) r.quoteParty = row->party;
    else r.quoteParty.clear();
    if (config.outputOrderInfo) r.info = info;
    if (config.outputQueuePosition != 0) {
        if (row != nullptr && row->hasQueue) {
            r.queue = row->queue;
        } else {
            for (long long& v : r.queue.volumes) v = LLONG_MIN;
            r.queue.depthWithBetterPrice = INT_MIN;
        }
    }
    if (config.outputSeqNum) r.seqNum = order.seqNum = nextSeqNum++;
    if (config.outputTradeSeqNum) {
        // Only fills are trades: an acceptance, a cancel, a refusal has no trade number.
        bool fill = status == 0 || status == 1;
        r.tradeSeqNum = fill ? nextTradeSeqNum++ : LLONG_MIN;
        if (fill) order.tradeSeqNum = r.tradeSeqNum;
    }
    if (config.enableAlgoOrder) {
        r.algoOrderType = order.motherAlgoOrderType == 8 ? 8 : order.algoOrderType;
        r.motherOrderId = order.motherOrderId;
        r.timeInForce = order.timeInForce;
        r.expireTime = order.expireTime;
    }
    if (realTimeTables.empty()) return;
    auto rt = realTimeTables.find("tradeDetails");
    if (rt != realTimeTables.end())
        appendRealtimeCols(rt->second, tradeDetailRows.rowColumns(r), config.isMultiAssetAccount, accountName);
}

void BacktestEngine::recordDailyOpenOrders() {
    if (openOrders.empty()) return;
    // The row builder follows the table: bond columns only where the engine's table has them.
    auto has = [this](const char* column) {
        return std::find(tradeDetailNames.begin(), tradeDetailNames.end(), column) != tradeDetailNames.end();
    };
    OpenOrderRecordData record(config, has("yield"), has("quoteParty"));
    const bool bond = config.strategy.code == BOND;
    auto row = [&](const GeneralOrderInfo& o, int direction, double price, long long qty, long long openQty) {
        record.fill(o.orderId, o.symbol, direction, o.timestamp, price, qty, lastQuotationTime, 0.0, openQty,
                    o.label, nextSeqNum);
        record.fillAlgorighm(o.motherAlgoOrderType == 8 ? 8 : o.algoOrderType, o.motherOrderId, o.timeInForce,
                             o.expireTime);
        record.getStream().endRow();
    };
    for (const auto& [orderId, o] : openOrders) {
        if (o.algoOrderType == 8) continue;  // a two-sided quote's own record: its legs have the rows
        if (!bond) {
            row(o, o.direction, o.price, o.orderQty, o.orderQty - o.tradeQty);
        } else if (o.direction == 3) {
            row(o, 1, o.bidPrice, o.bidQty, 0);
            row(o, 2, o.askPrice, o.askQty, 0);
        } else {
            // One side of a one-sided bond order is zero.
            row(o, o.direction, o.bidPrice + o.askPrice, o.bidQty + o.askQty, 0);
        }
    }
    TableSP rows = record.getTable();
    std::vector<ConstantSP> columns;
    for (int c = 0; c < rows->columns(); ++c) columns.push_back(rows->getColumn(c));
    // After the day's other rows, which may still wait in the row buffer.
    appendResultCols(tradeDetailsTable(), tradeDetailLayout, columns);
    auto rt = realTimeTables.find("tradeDetails");
    if (rt != realTimeTables.end()) appendRealtimeCols(rt->second, columns, config.isMultiAssetAccount, accountName);
}

void BacktestEngine::restartSequenceNumbers() {
    nextSeqNum = 1;
    nextTradeSeqNum = 1;
}

const TableSP& BacktestEngine::tradeDetailsTable() {
    tradeDetailRows.flushInto(tradeDetailTable, tradeDetailLayout);
    return tradeDetailTable;
}

namespace {
// Creation fills absent callbacks with the empty function, and a strategy may give an empty def: calling
// either would only build its argument.
bool calls(const FunctionDefSP& callback) { return !callback.isNull() && !callDoesNothing(*callback); }
}  // namespace

bool BacktestEngine::orderIntakeMayWait() const {
    if (!realTimeTables.empty()) return true;
    for (const FunctionDefSP* callback : {&callbacks.onOrder, &callbacks.onTrade})
        if (calls(*callback) && (*callback)->getDefType() != PYTHONFUNC) return true;
    return false;
}

void BacktestEngine::callOnOrder(Heap* h, const GeneralOrderInfo& order) {
    if (!calls(callbacks.onOrder)) return;
    if (order.motherAlgoOrderType == 8)
        policy->onOrder(h, orderArgs.getOnOrderBilateralArgs(order, bilateralQuotes));
    else
        policy->onOrder(h, orderArgs.getOnOrderArgs(order));
}

void BacktestEngine::addTrade(const GeneralOrderInfo& order, double orderPrice, long long tradeTime, double price,
                              long long qty, double fee, int side) {
    if (!calls(callbacks.onTrade)) return;
    tradeBatch.push_back(tradeArgs.setTradeDict(order, orderPrice, tradeTime, price, qty, fee, order.seqNum,
                                                order.tradeSeqNum, bilateralQuotes, side));
}

void BacktestEngine::callOnTrade(Heap* h) {
    if (tradeBatch.empty()) return;
    std::vector<ConstantSP> batch;
    batch.swap(tradeBatch);
    for (const ConstantSP& arg : tradeArgs.batchArgs(batch)) policy->onTrade(h, arg);
}

void BacktestEngine::appendFillOutputs(const std::string& symbol) {
    // Both outputs go only to the user's real-time tables.
    if (realTimeTables.empty()) return;
    appendPositionOutput(symbol);
    // Appends its row to the user's real-time portfolio table when there is one.
    if (realTimeTables.count("totalPortfolios")) totalPortfoliosHelper();
}

bool BacktestEngine::checkRejectLimitPrice(const GeneralOrderInfo& order, double price, std::string& reason) const {
    const std::string& symbol = order.symbol;
    bool buy = order.direction == 1 || order.direction == 4;
    auto lookup = [&](const std::unordered_map<std::string, double>& map) {
        auto it = map.find(symbol);
        // Tick rows carry no limits (data type 6 snapshot rows do): none known is no limit.
        if (it == map.end() && ticks) return 0.0;
        if (it == map.end())
            fail("Market data for symbol " + symbol + " has not been received yet, and its last price is unavailable.");
        return it->second;
    };
    // Compared in the engine's units: a limit computed as prevClose x 1.1 is the unit it stands on, as
    // the market data's prices are, and the order price is the one the simulator is sent; an order at
    // the limit's own double is at the limit whatever its unit.
    const double scale = simulatorPriceScale();
    auto units = [&](double p) { return hasUnits(p, scale) ? static_cast<double>(toUnits(p, scale)) : p; };
    std::string subject;
    if (buy) {
        double up = lookup(limitUpPrices);
        if (up > 0 && priceAtMost(up, price, scale))
            subject = "The order price";
        else if (config.dataType == MINUTE_BAR && up > 0 && units(lookup(lowPrices)) >= units(up))
            subject = "The low price";
        else if ((snapshots || ticks) && up > 0 && units(lookup(lastPrices)) >= units(up))
            subject = "The latest price";
    } else {
        double down = lookup(limitDownPrices);
        if (down > 0 && priceAtLeast(down, price, scale))
            subject = "The order price";
        // A bar without a high bounds nothing.
        else if (config.dataType == MINUTE_BAR && down > 0 && lookup(highPrices) > 0 &&
                 units(down) >= units(lookup(highPrices)))
            subject = "The high price";
        else if ((snapshots || ticks) && down > 0 && units(down) >= units(lookup(lastPrices)))
            subject = "The latest price";
    }
    // The price limits come first: a sell at 0 under a down limit keeps their reason. The price is judged
    // as given: one finer than the unit is still a price.
    if (subject.empty()) return order.orderType == 5 && checkRejectNonPositivePrice(price, reason);
    reason = PREFIX + subject +
             (buy ? " is greater than or equal to the limit up price." : " is less than or equal to the limit down price.");
    return true;
}

bool BacktestEngine::checkRejectNonPositivePrice(double price, std::string& reason) {
    if (price > 0) return false;
    reason = PREFIX + "The order price must be greater than zero.";
    return true;
}

// ---- cancellation and open orders

void BacktestEngine::cancelOrderHelper(Heap* h, const std::string& symbol, const std::vector<long long>& orders,
                                       const std::string& label) {
    auto selected = [&](const GeneralOrderInfo& order) {
        return (symbol.empty() || order.symbol == symbol) && (label.empty() || order.label == label);
    };
    // A watched algorithm order the call selects stops being watched, open or finished; one the
    // symbol or label leaves out goes on being watched.
    auto stopWatching = [&](const GeneralOrderInfo& order) {
        if (order.algoOrderType == 5 || order.algoOrderType == 6)
            algoOrders.cancelledAlgoOrderIds.insert(order.orderId);
    };
    if (orders.empty()) {
        for (const auto& [orderId, order] : openOrders)
            if (selected(order)) stopWatching(order);
    }
    for (long long orderId : orders) {
        auto open = openOrders.find(orderId);
        if (open != openOrders.end()) {
            if (selected(open->second)) stopWatching(open->second);
            continue;
        }
        auto record = algoOrders.algoOrderRecords.find(orderId);
        if (record != algoOrders.algoOrderRecords.end() && selected(record->second))
            algoOrders.cancelledAlgoOrderIds.insert(orderId);
    }
    // Matching mode 3 fills or rejects every order at once: nothing is ever open.
    if (config.matchingMode == 3) return;
    std::vector<GeneralOrderInfo> targets;
    auto matches = [&](const GeneralOrderInfo& order) {
        return selected(order) && order.status != 2;  // cancelled already
    };
    if (!orders.empty()) {
        // Orders named by id are looked up in the order given, each once: cancelled orders stay
        // open to the day's end, and a walk over them all per call grows with the day. A two-sided
        // quote is cancelled by its legs.
        std::vector<long long> ids;
        for (long long orderId : orders) {
            auto quote = bilateralQuotes.find(orderId);
            if (quote == bilateralQuotes.end()) {
                ids.push_back(orderId);
            } else {
                ids.push_back(quote->second.bidOrderId);
                ids.push_back(quote->second.askOrderId);
            }
        }
        std::unordered_set<long long> seen;
        for (long long orderId : ids) {
            if (!seen.insert(orderId).second) continue;
            auto it = openOrders.find(orderId);
            if (it != openOrders.end() && matches(it->second)) targets.push_back(it->second);
        }
    } else {
        for (auto& [orderId, order] : openOrders)
            if (matches(order)) targets.push_back(order);
    }
    for (GeneralOrderInfo& order : targets) {
        GeneralOrderInfo cancel = order;
        cancel.orderType = 6;
        cancel.timestamp = lastQuotationTime;
        cancel.orderQty = 0;
        insertOrderToMatch(h, cancel, simulatorDirection(order));
        openOrders[order.orderId] = order;  // the cancel message is no order of its own
    }
    handleTradeRecordData(h);
}

template <class Visit>
void BacktestEngine::forSelectedOpenOrders(const std::string& symbol, const std::vector<long long>& orders,
                                           const std::string& label, Visit visit) const {
    auto take = [&](const GeneralOrderInfo& o) {
        if (!label.empty() && o.label != label) return;
        if (!symbol.empty() && o.symbol != symbol) return;
        if (o.algoOrderType == 8) return;
        visit(o);
    };
    if (orders.empty()) {
        for (const auto& [orderId, o] : openOrders) take(o);
        return;
    }
    for (long long orderId : orders) {
        auto it = openOrders.find(orderId);
        if (it != openOrders.end()) take(it->second);
    }
}

namespace {
std::vector<ConstantSP> openOrderValues(const GeneralOrderInfo& o) {
    return {new Long(o.orderId),
            new Timestamp(o.timestamp),
            new String(o.symbol),
            new Double(std::isfinite(o.price) ? o.price : DOUBLE_NULL),
            new Long(o.orderQty),
            new Long(o.orderQty - o.tradeQty),
            new Int(o.direction),
            new String(o.label)};
}

std::vector<Field> fieldsOf(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    std::vector<Field> fields;
    for (size_t i = 0; i < names.size(); ++i) fields.push_back(Field{names[i], types[i], 0});
    return fields;
}

// Members in the simulator's column order (queue positions when on), then its update time and the label.
const std::pair<QuorinClassSP, std::vector<Field>>& queueOpenOrderClass(bool queuePosition) {
    auto make = [](bool withQueue) {
        auto [names, types] = prepraeMatchingOpenOrders(withQueue);
        return std::make_pair(initJITClass("openOrderOPQ", names, types, false, "BacktestClass"), fieldsOf(names, types));
    };
    static const std::pair<QuorinClassSP, std::vector<Field>> plain = make(false), queued = make(true);
    return queuePosition ? queued : plain;
}
}  // namespace

ConstantSP BacktestEngine::openOrderTable(const std::string& symbol, const std::vector<long long>& orders,
                                          const std::string& label) const {
    std::vector<VectorSP> cols;
    for (DATA_TYPE t : openOrderColTypes) cols.push_back(Util::createVector(t, 0, static_cast<INDEX>(openOrders.size())));
    forSelectedOpenOrders(symbol, orders, label, [&](const GeneralOrderInfo& o) {
        std::vector<ConstantSP> values = openOrderValues(o);
        for (size_t c = 0; c < cols.size(); ++c) cols[c]->append(values[c]);
    });
    return Util::createTable(openOrderColNames, std::vector<ConstantSP>(cols.begin(), cols.end()));
}

ConstantSP BacktestEngine::openOrderDicts(const std::string& symbol, const std::vector<long long>& orders,
                                          const std::string& label) const {
    std::vector<ConstantSP> dicts;
    dicts.reserve(openOrders.size());
    forSelectedOpenOrders(symbol, orders, label, [&](const GeneralOrderInfo& o) {
        DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
        std::vector<ConstantSP> values = openOrderValues(o);
        for (size_t c = 0; c < values.size(); ++c) d->set(new String(openOrderColNames[c]), values[c]);
        dicts.push_back(d);
    });
    return new AnyVector(std::move(dicts), false);
}

ConstantSP BacktestEngine::ownOpenOrders(const std::string& symbol, const std::vector<long long>& orders,
                                         const std::string& label, bool jitForm) {
    if (config.jit && jitForm)
        return getOpenOrdersByJIT(symbol, orders, label, static_cast<int>(openOrders.size()), openOrders,
                                  getOpenOrderClass(false), openOrderFields());
    if (config.createdByCreateBacktester) return openOrderDicts(symbol, orders, label);
    return openOrderTable(symbol, orders, label);
}

ConstantSP BacktestEngine::queueOpenOrders(Heap* h) {
    if (config.outputQueuePosition == 0) fail("Invalid config: need outputQueuePosition config great than 0.");
    TableSP table = simulatorOpenOrders(h).getAs<Table>();
    if (!config.jit) return table;
    const auto& [cls, fields] = queueOpenOrderClass(true);
    int rows = table->size();
    std::vector<ConstantSP> instances;
    instances.reserve(rows);
    for (int r = 0; r < rows; ++r) instances.push_back(createJITInstance(cls, fields));
    // The simulator's columns fill the members in order; its last column, the label, the last member.
    int label = table->columns() - 1;
    int shared = std::min(label, static_cast<int>(fields.size()) - 1);
    auto assign = [&](int member, int column) {
        ConstantSP values = table->getColumn(column);
        for (int r = 0; r < rows; ++r) instances[r]->set(new Int(member), values->get(r));
    };
    for (int c = 0; c < shared; ++c) assign(c, c);
    assign(static_cast<int>(fields.size()) - 1, label);
    for (ConstantSP& instance : instances) instance->setTemporary(false);
    return new AnyVector(std::move(instances), false);
}

// ---- algorithm orders

std::string BacktestEngine::algoRejection(const GeneralOrderInfo& order) const {
    bool isAlgo = order.algoOrderType == 5 || order.algoOrderType == 6;
    if (!isAlgo) return "";
    if (order.direction != 1 && order.direction != 2) {
        if (reservesAlgoOrdersOfAnyDirection()) return "";
        return "Algorithm orders are not supported for direction " + std::to_string(order.direction) + ".";
    }
    std::string reason = invalidAlgoSubmitReason(true, order);
    return reason.empty() ? "" : "Invalid algorithm order: " + reason + ".";
}

void BacktestEngine::monitorAlgorithmOrder(Heap* h, const std::string& symbol, long long time, double price) {
    std::vector<long long> toCancel;
    monitorAlgorithmOrders(
        algoOrders, openOrders, symbol, time, price,
        [&](const AlgorithmOrder& algo, const GeneralOrderInfo& parent) { submitAlgoSubOrder(h, algo, parent, time); },
        toCancel, simulatorPriceScale());
    for (long long orderId : toCancel) cancelOrderHelper(h, "", {orderId}, "");
}

void BacktestEngine::submitAlgoSubOrder(Heap* h, const AlgorithmOrder& algo, const GeneralOrderInfo& parent,
                                        long long time) {
    if (parent.tradeQty <= 0) return;
    std::vector<GeneralOrderInfo> child{makeAlgoChildOrder(algo, parent, time, nextOrderId)};
    child[0].account = accountName;
    if (config.matchingMode == 3)
        fillAtOnce(h, child);
    else
        submitToSimulator(h, child);
}

}  // namespace qrn::BacktestPlugin
