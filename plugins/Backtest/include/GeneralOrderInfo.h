// A user order as every backtest engine keeps it, from acceptance until it is
// finished: plain orders of each asset class, algorithm orders, bond orders,
// two-sided quotes and their legs. Prices are plain doubles, times timestamps
// in ms, quantities in shares or lots.
#pragma once

#include <string>

#include "Types.h"

namespace qrn::BacktestPlugin {

struct GeneralOrderInfo {
    std::string symbol;
    std::string label;
    int status = 4;  // 4 accepted, 0 partly filled, 1 filled, 2 remainder cancelled, -1 rejected, -2 cancel rejected
    int orderType = 0;
    int direction = 0;  // -1 on the combined record of a two-sided quote
    double price = 0;
    double tradeValue = 0;  // futures and options: times multiplier x trade unit for simulator fills only
    long long orderQty = 0;
    long long tradeQty = 0;
    long long timestamp = 0;
    long long updateTime = 0;
    double frozenCash = 0;  // cash, or margin for futures and options, reserved for the unfilled part
    long long frozenCloseQty = 0;
    long long orderId = 0;
    long long matchOrderId = -1;  // the simulator's id; -1 until sent
    long long seqNum = 0;
    long long tradeSeqNum = LONG_NULL;
    std::string account;
    double cancelQty = 0;
    bool cancelOnBidSide = true;
    int settlType = 0;
    double bidPrice = 0;
    double askPrice = 0;
    long long bidQty = 0;
    long long bidTradeVolume = 0;
    double bidTradeValue = 0;
    long long askQty = 0;
    long long askTradeVolume = 0;
    double askTradeValue = 0;
    std::string channel;
    long long closeLongFrozenQty = 0;
    long long closeShortFrozenQty = 0;
    long long creditOpenRemainQty = 0;
    long long collateralFrozenQty = 0;
    long long marginBuyFrozenQty = 0;
    long long secuLendingFrozenQty = 0;
    double unfinishedBalance = 0;  // the price at which a credit position booked the unfinished balance
    std::string symbolSource;
    double stopPrice = 0;  // stop-loss price of an algorithm order
    int timeInForce = 0;
    double takeProfitPrice = 0;
    double slippage = 0;
    long long expireTime = LONG_NULL;
    long long motherOrderId = LONG_NULL;
    long long motherAlgoOrderType = 0;
    int algoOrderType = 0;  // 5, 6, 8 or 9; 0 for a plain order
    bool isFinished = false;
    long long bidOrderId = -1;
    long long askOrderId = -1;
    int bidOrderStatus = 4;
    int askOrderStatus = 4;
    int bidOffsetFlag = -1;
    int askOffsetFlag = -1;
};

}  // namespace qrn::BacktestPlugin
