// Order, trade-sink, trade-detail and open-order column lists, and the check
// pairs of user-order messages.
#include "BacktestSchema.h"
#include "BacktestSchemaTypes.h"

namespace qrn::BacktestPlugin {
using namespace SchemaTypes;

// userOrderEnums and userOrderCategories form index-aligned pairs, nine entries each: entry k of
// the categories is the data category required of field k, so ORDER_TIMESTAMP, the third entry,
// pairs with TEMPORAL.
const std::vector<OrderEnum> userOrderEnums{ORDER_SYMBOL, ORDER_SYMBOL_SOURCE, ORDER_TIMESTAMP,
                                            ORDER_TYPE,   ORDER_PRICE,         ORDER_STOP_PRICE,
                                            ORDER_QTY,    ORDER_DIRECTION,     ORDER_TIME_IN_FORCE};
const std::vector<DATA_CATEGORY> userOrderCategories{LITERAL,  LITERAL,  TEMPORAL, INTEGRAL, FLOATING,
                                                     FLOATING, INTEGRAL, INTEGRAL, INTEGRAL};
// This text names the same nine fields in the same order as the two lists above, so a change to
// one of the three must be made to all of them.
const std::string userOrderFieldsMessage =
    "[PLUGIN::BACKTEST] User order msg need symbol, symbolSource, timestamp, orderType, price, stopPrice, "
    "orderQty, direction and timeInForce these nine fields.";

// Twelve fields, aligned with the twelve categories below; ORDER_STOP_PRICE is the field the
// message calls stopLossPrice, and ORDER_EXPIRE_TIME pairs with the final TEMPORAL.
const std::vector<OrderEnum> algoOrderEnums{ORDER_SYMBOL,     ORDER_SYMBOL_SOURCE,     ORDER_TIMESTAMP,
                                            ORDER_TYPE,       ORDER_PRICE,             ORDER_STOP_PRICE,
                                            ORDER_TAKE_PROFIT_PRICE, ORDER_QTY,        ORDER_DIRECTION,
                                            ORDER_SLIPPAGE,   ORDER_TIME_IN_FORCE,     ORDER_EXPIRE_TIME};
const std::vector<DATA_CATEGORY> algoOrderCategories{LITERAL,  LITERAL,  TEMPORAL, INTEGRAL, FLOATING, FLOATING,
                                                     FLOATING, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL, TEMPORAL};
const std::string algoOrderFieldsMessage =
    "[PLUGIN::BACKTEST] Algorithm user order msg need symbol, symbolSource, timestamp, orderType, price, "
    "stopLossPrice, takeProfitPrice, orderQty, direction, slippage, timeInForce and expireTime these twelve "
    "fields.";

// Thirteen fields aligned with thirteen categories; the two offset flags and two quantities are
// INTEGRAL, the prices and tolerances FLOATING, and ORDER_QUANTITY_ALLOWED is the only LOGICAL
// entry.
const std::vector<OrderEnum> bidAskAlgoOrderEnums{
    ORDER_SYMBOL,          ORDER_SYMBOL_SOURCE, ORDER_TIMESTAMP, ORDER_TYPE,
    ORDER_BID_OFFSET_FLAG, ORDER_BID_PRICE,     ORDER_BID_QTY,   ORDER_ASK_OFFSET_FLAG,
    ORDER_ASK_PRICE,       ORDER_ASK_QTY,       ORDER_BID_DIFF_TOLERANCE, ORDER_ASK_DIFF_TOLERANCE,
    ORDER_QUANTITY_ALLOWED};
const std::vector<DATA_CATEGORY> bidAskAlgoOrderCategories{LITERAL,  LITERAL,  TEMPORAL, INTEGRAL, INTEGRAL,
                                                           FLOATING, INTEGRAL, INTEGRAL, FLOATING, INTEGRAL,
                                                           FLOATING, FLOATING, LOGICAL};
const std::string bidAskAlgoOrderFieldsMessage =
    "[PLUGIN::BACKTEST] Algorithm user order msg need symbol, symbolSource, timestamp, orderType, bidOffsetFlag, "
    "bidPrice, bidQty, askOffsetFlag, askPrice, askQty, bidDifftolerance, askDifftolerance and quantityAllowed "
    "these thirteen fields.";

const ColNames simStockUserOrderColNames{"symbol", "timestamp", "orderType", "price", "orderQty", "direction",
                                         "orderId"};
const ColTypes simStockUserOrderColTypes{S, TS, I, D, L, I, L};
// Ten names, ten types; both price columns are D, and symbolSource sits second as an S column.
const ColNames simFuturesUserOrderColNames{"symbol",    "symbolSource", "timestamp", "orderType",   "price",
                                           "stopPrice", "orderQty",     "direction", "timeInForce", "orderId"};
const ColTypes simFuturesUserOrderColTypes{S, S, TS, I, D, D, L, I, I, L};
// Eleven names, eleven types; the bid and ask sides each have a D price and an L quantity, and
// "channel" is the trailing S column.
const ColNames simBondUserOrderColNames{"symbol", "timestamp", "orderType", "settlType", "bidPrice", "bidQty",
                                        "askPrice", "askQty",  "direction", "orderId",   "channel"};
const ColTypes simBondUserOrderColTypes{S, TS, I, I, D, L, D, L, I, L, S};
// Same kinds in the same order as the simulated stock list, so its types are reused; only the
// names "time", "qty" and "orderID" differ.
const ColNames handlerUserOrderColNames{"symbol", "time", "orderType", "price", "qty", "direction", "orderID"};
const ColTypes handlerUserOrderColTypes = simStockUserOrderColTypes;
// Differs from the simulated futures names only in "orderID", which is why the same type list
// fits.
const ColNames futuresHandlerUserOrderColNames{"symbol",    "symbolSource", "timestamp", "orderType",   "price",
                                               "stopPrice", "orderQty",     "direction", "timeInForce", "orderID"};
const ColTypes futuresHandlerUserOrderColTypes = simFuturesUserOrderColTypes;
// Differs from the simulated bond names in "time" and "orderID"; the kinds match column for
// column.
const ColNames bondUserOrderColNames{"symbol", "time",   "orderType", "settlType", "bidPrice", "bidQty",
                                     "askPrice", "askQty", "direction", "orderID",  "channel"};
const ColTypes bondUserOrderColTypes = simBondUserOrderColTypes;
// The column form of the nine user-order fields, in the same order as userOrderEnums.
const ColNames userOrderColNames{"symbol",    "symbolSource", "timestamp", "orderType",  "price",
                                 "stopPrice", "orderQty",     "direction", "timeInForce"};
const ColTypes userOrderColTypes{S, S, TS, I, D, D, L, I, I};

// Eleven columns; sendTime and tradeTime are TS, while sysReceiveTime alone is NTS, nanosecond
// precision.
const ColNames tradeSinkColNames{"orderId",   "symbol",     "direction", "sendTime",    "orderPrice",
                                 "orderQty",  "tradeTime",  "tradePrice", "tradeQty",   "orderStatus",
                                 "sysReceiveTime"};
const ColTypes tradeSinkColTypes{L, S, I, TS, D, L, TS, D, L, I, NTS};
// The first ten columns match the trade-sink list; the eleventh is an S "label" in place of
// sysReceiveTime.
const ColNames tradeDetailColNames{"orderId",  "symbol",    "direction",  "sendTime", "orderPrice", "orderQty",
                                   "tradeTime", "tradePrice", "tradeQty", "orderStatus", "label"};
const ColTypes tradeDetailColTypes{L, S, I, TS, D, L, TS, D, L, I, S};

const ColNames openOrderColNames{"orderId", "timestamp", "symbol", "price", "totalQty", "openQty", "direction",
                                 "label"};
const ColTypes openOrderColTypes{L, TS, S, D, L, L, I, S};
// Namespace-scope constants in one file are initialised in definition order, so the two lists
// above are already filled when convertSchemaField reads them here.
const Fields openOrderOutputSchema = convertSchemaField(openOrderColNames, openOrderColTypes);
// Same first seven kinds as the open-order list; "isMatching" is stored as I, not as a bool.
const ColNames matchingOpenOrderColNames{"orderId", "timestamp", "symbol",    "price",
                                         "totalQty", "openQty",  "direction", "isMatching"};
const ColTypes matchingOpenOrderColTypes{L, TS, S, D, L, L, I, I};
const ColNames queuePositionColNames{"openVolumeWithBetterPrice", "openVolumeWithWorsePrice",
                                     "openVolumeAtOrderPrice", "priorOpenVolumeAtOrderPrice",
                                     "depthWithBetterPrice"};
const ColTypes queuePositionColTypes{L, L, L, L, I};
const ColNames bondOpenOrderColNames{"orderId",     "time",         "symbol",   "bidPrice",     "bidTotalQty",
                                     "bidRemainQty", "askPrice",    "askTotalQty", "askRemainQty", "direction",
                                     "label"};
const ColTypes bondOpenOrderColTypes{L, TS, S, D, L, L, D, L, L, I, S};
// Eleven fields, each given with the same third member 0; "volumeTotalOriginal" and "volumeTraded"
// are L, "limitPrice" and "tradePrice" D.
const Fields openOrderRecordFields{{"id", L, 0},          {"symbol", S, 0},        {"direction", I, 0},
                                   {"time", TS, 0},       {"limitPrice", D, 0},    {"volumeTotalOriginal", L, 0},
                                   {"tradeTime", TS, 0},  {"tradePrice", D, 0},    {"volumeTraded", L, 0},
                                   {"orderStatus", I, 0}, {"intention", S, 0}};
// The same five kinds as queuePositionColTypes in the same order, under different names.
const Fields openOrderQueuePositionFields{{"openOrderVolumeBetterThanQuote", L, 0},
                                          {"openOrderVolumeWorseThanQuote", L, 0},
                                          {"openOrderVolumeEqualToQuote", L, 0},
                                          {"openOrderVolumeEqualToQuote2", L, 0},
                                          {"depthWithBetterPrice", I, 0}};
// Four extra fields; expireTime is TS, the other three are integers.
const Fields openOrderAlgoFields{
    {"algoOrderType", I, 0}, {"motherOrderId", L, 0}, {"timeInForce", I, 0}, {"expireTime", TS, 0}};

}  // namespace qrn::BacktestPlugin
