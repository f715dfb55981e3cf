/*
 * Fixed tables the engine checks user input against: the script name of each user callback, and,
 * for stock and bond orders, the field order, each field's data category and the error text shown
 * when a message does not fit. Each enum vector lines up position by position with the category
 * vector after it.
 */
#include "BacktestEngineConstants.h"

namespace qrn::BacktestPlugin {

const std::unordered_map<UserCallbackType, std::string> callbackNames{
    {INITIALIZE, "initialize"}, {FINALIZE, "finalize"}, {BEFORE_TRADING, "beforeTrading"},
    {AFTER_TRADING, "afterTrading"}, {ON_BAR, "onBar"}, {ON_SNAPSHOT, "onSnapshot"},
    {ON_ORDER, "onOrder"},     {ON_TRADE, "onTrade"}};

// The positions follow the simulator's user-order table of the group, without orderId for stocks.
const std::string stockOrderFieldsMessage =
    "[PLUGIN::BACKTEST] User order msg need symbol, timestamp, order type, price, order quantity and order flag "
    "these six fields.";
// Six positions matching the six categories below: index 3, ORDER_PRICE, pairs with FLOATING, and
// index 5, ORDER_DIRECTION, pairs with INTEGRAL.
const std::vector<OrderEnum> stockOrderEnums{ORDER_SYMBOL, ORDER_TIMESTAMP, ORDER_TYPE,
                                             ORDER_PRICE,  ORDER_QTY,       ORDER_DIRECTION};
const std::vector<DATA_CATEGORY> stockOrderCategories{LITERAL, TEMPORAL, INTEGRAL, FLOATING, INTEGRAL, INTEGRAL};

const std::string bondOrderFieldsMessage =
    "[PLUGIN::BACKTEST] User order msg need symbol, timestamp, orderType, settlType, bidPrice, bidQty, askPrice, "
    "askQty, direction, orderId and channel these eleven fields.";
const std::vector<OrderEnum> bondOrderEnums{ORDER_SYMBOL,   ORDER_TIMESTAMP, ORDER_TYPE,      ORDER_SETTL_TYPE,
                                            ORDER_BID_PRICE, ORDER_BID_QTY,  ORDER_ASK_PRICE, ORDER_ASK_QTY,
                                            ORDER_DIRECTION, ORDER_ID,       ORDER_CHANNEL};
// Eleven categories paired with bondOrderEnums: the last, ORDER_CHANNEL, is LITERAL like
// ORDER_SYMBOL, and both quantities are INTEGRAL.
const std::vector<DATA_CATEGORY> bondOrderCategories{LITERAL,  TEMPORAL, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL,
                                                     FLOATING, INTEGRAL, INTEGRAL, INTEGRAL, LITERAL};

}  // namespace qrn::BacktestPlugin
