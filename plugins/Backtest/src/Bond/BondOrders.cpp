// Bond engine: order intake and checks against cash and closable position,
// fills at once (matching mode 3) and from the bond matcher, fees, the direct
// position changes of real-time mode and initial positions.
#include <cfloat>
#include <cmath>

#include "BacktestEngineConstants.h"
#include "Bond/BondBacktestEngine.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "Tolerance.h"
#include "Table.h"
#include "UserOrderCheck.h"
#include "UserPolicy.h"
#include "Util.h"
#include "PluginBasics.h"
#include "PluginTypeUtils.h"
#include "XBond/XBondRecords.h"

namespace qrn::BacktestPlugin {

namespace sim = qrn::MatchingEnginePlugin;

namespace {

bool buysSide(int direction) { return direction == 1 || direction == 3; }
bool sellsSide(int direction) { return direction == 2 || direction == 3; }

// Limits, limit IOC and fill-or-kill trade at their own price; the market types take the book's.
bool tradesAtOwnPrice(const GeneralOrderInfo& order) {
    return order.direction == 3 || order.orderType == 1 || order.orderType == 7 || order.orderType == 8;
}
// A price or quantity on the side the direction does not use: the order is rejected for it (a row
// of its own) before its symbol or its last price is looked up.
bool usesUnusedSide(const GeneralOrderInfo& order) {
    return (order.direction == 1 && (order.askPrice != 0 || order.askQty != 0)) ||
           (order.direction == 2 && (order.bidPrice != 0 || order.bidQty != 0));
}
// A position accrues, prices and values with the coupon rate: an unknown one would make them all NaN.
void refuseUnknownCouponRate(const std::string& symbol, const BondSecuRefData& ref) {
    if (std::isnan(ref.couponRate)) fail("Invalid security reference data: couponRate of " + symbol + " is NULL.");
}
}  // namespace

BondPosition& BondBacktestEngine::positionOf(const std::string& symbol) {
    auto it = positions.find(symbol);
    if (it != positions.end()) return *it->second;
    auto ref = secuRefDatas.find(symbol);
    if (ref == secuRefDatas.end()) fail("There is no security reference data for symbol " + symbol + ".");
    refuseUnknownCouponRate(symbol, ref->second);
    auto p = std::make_unique<BondPosition>(ref->second, tradeDate, bondType == XSHG_BOND);
    return *positions.emplace(symbol, std::move(p)).first->second;
}

// ---- intake

std::vector<GeneralOrderInfo> BondBacktestEngine::extractUserOrderInfo(const ConstantSP& msg, int algoType,
                                                                       const std::string& label) {
    if (algoType != 0) fail("Algorithm order type only support 0 in bond backtest.");
    std::unordered_map<int, ConstantSP> defaults{{9, new Long(0)}};
    if (bondType == XSHG_BOND) defaults[10] = new String("CFFEX_BOND");
    int rows = 0;
    std::unordered_map<int, ConstantSP> fields =
        checkUserOrderInfo(msg, bondOrderFieldsMessage, bondOrderEnums, bondOrderCategories, defaults, rows);
    auto at = [](const ConstantSP& v, int i) { return v->isScalar() ? v : v->get(i); };
    // A null price reads as NaN: the side an order does not use takes it as 0 below, the side it
    // trades on keeps it for the checks.
    auto number = [&](int field, int i) {
        double v = at(fields[field], i)->getDouble();
        return v == -DBL_MAX ? std::nan("") : v;
    };
    auto quantity = [&](int field, int i) {
        ConstantSP v = at(fields[field], i);
        return v->isNull() ? 0LL : v->getLong();
    };
    std::vector<GeneralOrderInfo> orders(rows);
    for (int i = 0; i < rows; ++i) {
        GeneralOrderInfo& o = orders[i];
        o.symbol = at(fields[ORDER_SYMBOL], i)->getString();
        o.label = label;
        o.status = 4;
        o.orderType = at(fields[ORDER_TYPE], i)->getInt();
        o.settlType = at(fields[ORDER_SETTL_TYPE], i)->getInt();
        o.direction = at(fields[ORDER_DIRECTION], i)->getInt();
        o.bidPrice = number(ORDER_BID_PRICE, i);
        o.bidQty = quantity(ORDER_BID_QTY, i);
        o.askPrice = number(ORDER_ASK_PRICE, i);
        o.askQty = quantity(ORDER_ASK_QTY, i);
        o.channel = at(fields[ORDER_CHANNEL], i)->getString();
        // Interbank orders meet the quotes of the X_BOND channel unless they name another.
        if (o.channel.empty()) o.channel = bondType == XSHG_BOND ? "CFFEX_BOND" : "X_BOND";
        o.timestamp = o.updateTime = at(fields[ORDER_TIMESTAMP], i)->getLong();
        o.account = accountName;
        // No price is 0 on a side the order does not use, and on a market order's side.
        for (int side : {1, 2}) {
            double& price = side == 1 ? o.bidPrice : o.askPrice;
            bool used = side == 1 ? buysSide(o.direction) : sellsSide(o.direction);
            if (std::isnan(price) && (!used || !tradesAtOwnPrice(o))) price = 0;
        }
        // The core's single-sided figures: the bid side for buys and quotes, the ask side for sales.
        bool ask = o.direction == 2;
        o.price = ask ? o.askPrice : o.bidPrice;
        o.orderQty = ask ? o.askQty : o.bidQty;
    }
    return orders;
}

void BondBacktestEngine::checkOrderValid(const GeneralOrderInfo& order) const {
    int type = order.orderType;
    if (type != 1 && type != 3 && type != 4 && type != 5 && type != 7 && type != 8)
        fail("Only support 1,3,4,5,7,8 order type in bond backtest.");
    if (order.bidPrice < 0 || order.askPrice < 0) fail("Bid or ask price can't less than 0.");
    if (order.bidQty < 0 || order.askQty < 0) fail("Bid or ask qty can't less than 0.");
    if (order.bidQty > MAX_ORDER_QTY || order.askQty > MAX_ORDER_QTY)
        fail("Order qty can't be greater than " + std::to_string(MAX_ORDER_QTY) + ".");
    if (config.matchingMode == 3 && order.direction != 1 && order.direction != 2)
        fail("Invalid order direction " + std::to_string(order.direction));
    if (order.direction != 1 && order.direction != 2 && order.direction != 3)
        fail("Invalid UserOrder direction " + std::to_string(order.direction));
    // Before the order takes an id or anything is held: a buy resting in the matcher meets its
    // position only when it fills.
    auto ref = secuRefDatas.find(order.symbol);
    if (ref != secuRefDatas.end()) refuseUnknownCouponRate(order.symbol, ref->second);
    if (usesUnusedSide(order)) return;
    if (ref == secuRefDatas.end()) fail("There is no security reference data for symbol " + order.symbol + ".");
    // A limit order trades at its own price; the other types are priced at the last price, filled at
    // once (matching mode 3) or, for a buy, when its cash is set aside.
    bool lastPriced = order.orderType != 1 && (config.matchingMode == 3 || buysSide(order.direction));
    if (lastPriced) priceOf(order.symbol);
}

// Every mode: a bad price refused by the matcher would leave what the order reserved behind.
void BondBacktestEngine::checkOrderPrices(const std::vector<GeneralOrderInfo>& orders) const {
    for (size_t i = 0; i < orders.size(); ++i) {
        const GeneralOrderInfo& o = orders[i];
        if (buysSide(o.direction)) checkOrderPriceBound(o.bidPrice, tradesAtOwnPrice(o), i);
        if (sellsSide(o.direction)) checkOrderPriceBound(o.askPrice, tradesAtOwnPrice(o), i);
    }
}

double BondBacktestEngine::sentBondPrice(const GeneralOrderInfo& order, bool bid) const {
    const double price = bid ? order.bidPrice : order.askPrice;
    if (!tradesAtOwnPrice(order) || !(bid ? buysSide(order.direction) : sellsSide(order.direction))) return price;
    return priceTowardSide(price, static_cast<double>(sim::XBOND_PRICE_SCALE), bid);
}

double BondBacktestEngine::reportedOrderPrice(const GeneralOrderInfo& order, double simulatorPrice) const {
    // The matcher reports the bid or ask it was sent; the strategy's own price stands for it.
    if (!tradesAtOwnPrice(order)) return simulatorPrice;
    if (buysSide(order.direction) && simulatorPrice == sentBondPrice(order, true)) return order.bidPrice;
    if (sellsSide(order.direction) && simulatorPrice == sentBondPrice(order, false)) return order.askPrice;
    return simulatorPrice;
}

double BondBacktestEngine::immediateFillPrice(const GeneralOrderInfo& order) const {
    if (order.orderType == 1 || usesUnusedSide(order)) return order.direction == 2 ? order.askPrice : order.bidPrice;
    return priceOf(order.symbol);
}

std::string BondBacktestEngine::reserveOrder(GeneralOrderInfo& order, double price, bool immediate) {
    // A refused order leaves no empty position behind (a bond never quoted has no price to value it at).
    bool held = positions.count(order.symbol) > 0;
    std::string reason;
    try {
        reason = reserveChecked(order, price, immediate);
    } catch (...) {
        if (!held) positions.erase(order.symbol);
        throw;
    }
    if (!reason.empty() && !held) positions.erase(order.symbol);
    return reason;
}

std::string BondBacktestEngine::reserveChecked(GeneralOrderInfo& order, double price, bool immediate) {
    if (order.direction == 1 && (order.askPrice != 0 || order.askQty != 0))
        return "AskPrice and askQty must be zero when order direction is 1.";
    if (order.direction == 2 && (order.bidPrice != 0 || order.bidQty != 0))
        return "BidPrice and bidQty must be zero when order direction is 2.";
    double need = 0;
    if (buysSide(order.direction)) {
        double reference = immediate ? price : order.orderType == 1 ? order.bidPrice : priceOf(order.symbol);
        need = (1 + config.commission) * (order.bidQty * reference);
        if (moneyAbove(need, cash())) return "Insufficient available cash. (Available cash: " + cashText(cash()) + ")";
    }
    BondPosition* sold = nullptr;
    if (sellsSide(order.direction)) {
        sold = &positionOf(order.symbol);
        long long closable = sold->position - sold->unfinishedCloseNum;
        if (order.askQty > closable)
            return "Insufficient position to close. (Order quantity: " + std::to_string(order.askQty) +
                   ", closable position: " + std::to_string(closable) + ")";
    }
    // Filled at once, a limit trades at its own price.
    std::string reason;
    if (immediate && order.orderType == 1 && checkRejectNonPositivePrice(price, reason)) return reason;
    if (sold != nullptr) {
        // Held also by an order filled at once, until it books: an order the strategy submits from the
        // onOrder call in between must not sell the same quantity again.
        order.frozenCloseQty = order.askQty;
        sold->unfinishedCloseNum += order.askQty;
    }
    if (!immediate) {
        order.frozenCash = need;
        cash() -= need;
    }
    return "";
}

double BondBacktestEngine::bookFill(GeneralOrderInfo& order, int rowStatus, long long qty, double price,
                                    bool immediate) {
    BondPosition& p = positionOf(order.symbol);
    if (rowStatus != 0 && rowStatus != 1) {
        // Rejected, cancelled or expired: what the order set aside comes back.
        cash() += order.frozenCash;
        order.frozenCash = 0;
        p.unfinishedCloseNum -= order.frozenCloseQty;
        order.frozenCloseQty = 0;
        return 0;
    }
    int side = immediate ? (order.direction == 2 ? 2 : 1) : simulatorRowDirection == 1 ? 1 : 2;
    double value = qty * price;
    double fee;
    // The position takes the trade first: one it refuses leaves cash untouched.
    if (side == 1) {
        p.addBuyTrade(qty, price);
        // A buy filled at once before the bond's first quotation: valued at its fill price, and at the
        // yield it implies, until market data of the bond arrives.
        if (immediate && lastPrices.emplace(order.symbol, price).second) getLastestInfo(order.symbol, false);
        double cost = value * (1 + config.commission);
        if (immediate || rowStatus == 1) {
            cash() += order.frozenCash;
            order.frozenCash = 0;
            cash() -= cost;
        } else {
            order.frozenCash -= cost;
        }
        order.bidTradeVolume += qty;
        order.bidTradeValue += value;
        fee = value * config.commission;
    } else {
        if (immediate) {
            p.unfinishedCloseNum -= order.frozenCloseQty;
            order.frozenCloseQty = 0;
        }
        p.addSellTrade(qty, price);
        if (!immediate) {
            p.unfinishedCloseNum -= qty;
            order.frozenCloseQty -= qty;
        }
        cash() += (1 - config.commission - config.tax) * value;
        order.askTradeVolume += qty;
        order.askTradeValue += value;
        fee = value * (config.commission + config.tax);
    }
    // A completed quote may keep cash for a leg that never filled: it comes back now.
    if (rowStatus == 1 && !immediate && order.frozenCash != 0) {
        cash() += order.frozenCash;
        order.frozenCash = 0;
    }
    summary.totalFee += fee;
    return fee;
}

void BondBacktestEngine::releaseAtDayEnd(GeneralOrderInfo& order) {
    cash() += order.frozenCash;
    order.frozenCash = 0;
    auto it = positions.find(order.symbol);
    if (it != positions.end()) it->second->unfinishedCloseNum = 0;
    order.frozenCloseQty = 0;
}

// ---- direct position changes

ConstantSP BondBacktestEngine::updatePosition(Heap* h, const std::string& symbol, long long qty, double price) {
    if (isBacktestMode) fail("updatePosition can only be called when isBacktestMode is false");
    if (qty > MAX_ORDER_QTY || qty < -MAX_ORDER_QTY)
        fail("Order qty can't be greater than " + std::to_string(MAX_ORDER_QTY) + ".");
    if (price == 0) price = priceOf(symbol);
    // The order checks' price rules: a change at a price no market gives would move cash by anything.
    if (price < 0) fail("Bid or ask price can't less than 0.");
    checkOrderPriceBound(price, true, 0);
    GeneralOrderInfo order;
    order.label = "__update_position";
    order.symbol = symbol;
    order.orderId = nextOrderId++;
    order.timestamp = order.updateTime = lastQuotationTime;
    order.account = accountName;
    order.orderType = 1;
    BondPosition& p = positionOf(symbol);
    std::string reason;
    if (qty <= 0) {
        // A sale of |qty|.
        long long amount = -qty;
        order.direction = 2;
        order.askQty = order.orderQty = amount;
        order.askPrice = order.price = price;
        long long closable = p.position - p.unfinishedCloseNum;
        if (amount > closable)
            reason = "Fail to updatePosition for insufficient position to close. (Order quantity: " +
                     std::to_string(amount) + ", closable position: " + std::to_string(closable) + ")";
    } else {
        order.direction = 1;
        order.bidQty = order.orderQty = qty;
        order.bidPrice = order.price = price;
        double cost = qty * price * (1 + config.commission);
        if (moneyAbove(cost, cash()))
            reason = "Fail to updatePosition for insufficient available cash. (Available cash: " + cashText(cash()) + ")";
    }
    if (!reason.empty()) {
        rejectOrder(h, order, reason);
        return new Long(order.orderId);
    }
    double fee = bookFill(order, 1, order.orderQty, price, true);
    fillOrder(h, order, price, order.orderQty, fee);
    return new Long(order.orderId);
}

void BondBacktestEngine::setPositionImpl(const std::string& symbol, long long qty, double price, double lastPrice,
                                         bool fromInterface, bool) {
    BondPosition& p = positionOf(symbol);
    double cost = 0;
    if (fromInterface) {
        cost = price * qty * config.commission + qty * lastPrice;
        if (!(cost < cash()))
            throw RuntimeException("Insufficient available cash to setPosition. (Available cash: " + cashText(cash()) +
                                   ")");
    }
    p.initBottomPosition(qty, price, true);
    if (fromInterface) {
        // Given before any market data: valued like a fill at that price, at the yield it implies.
        updateLastPrice(symbol, lastPrice);
        getLastestInfo(symbol, false);
        cash() -= cost;
    } else {
        cashAdjustment += qty * price;
    }
}

// The configured positions (symbol, longPosition, longPositionAvgPrice): held since the day before
// the first trade day, part of the capital base, no cash spent.
void BondBacktestEngine::initBottomPosition() {
    if (initialPositionsApplied) return;
    initialPositionsApplied = true;
    if (config.initialPosition.isNull()) return;
    TableSP t = config.initialPosition.getAs<Table>();
    for (INDEX r = 0; r < t->size(); ++r) {
        long long qty = t->getColumn(1)->getLong(r);
        double cost = t->getColumn(2)->getDouble(r);
        checkSetPosition(qty, cost, 0, true);
        setPositionImpl(t->getColumn(0)->getString(r), qty, cost, 0, false, true);
    }
}

}  // namespace qrn::BacktestPlugin
