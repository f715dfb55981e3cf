// The kinds every matcher family meets at its edges: market-data kind (the configured data
// type), the kind of a tick record, the user order types of the stock exchanges and the board
// of a stock. The numeric values are the codes callers write in tables and configurations.
#pragma once

namespace qrn {
namespace MatchingEnginePlugin {

// The configured `dataType`: what market data an engine reads.
enum class DataType : int {
    StockTick = 0,
    StockSnapshot = 1,
    XBond = 3,
    StockMinuteBar = 4,
    StockDayBar = 5,
    FuturesSnapshot = 6,
    FuturesMinuteBar = 7,
    FuturesDayBar = 8,
    CryptoSnapshot = 13,
    CryptoMinuteBar = 14,
    CryptoDayBar = 15,
};

inline bool isCryptoData(int dataType) { return dataType >= 13 && dataType <= 15; }
inline bool isFuturesData(int dataType) { return dataType >= 6 && dataType <= 8; }
inline bool isStockBarData(int dataType) { return dataType == 4 || dataType == 5; }

// `sourceType` of a tick record.
enum MarketSource : int {
    OrderRecord = 0,
    TradeRecord = 1,
};

// `orderType` of a stock user order. XSHE and XSHG read 0 to 4 differently (the snapshot and
// tick handlers say how); 7 to 10 exist on XSHG only and keep the entered price as a bound.
enum StockOrderType : int {
    MarketFiveLevels = 0,
    MarketAllLevels = 1,
    BestOwnSide = 2,
    BestOppositeSide = 3,
    FillOrKill = 4,
    LIMIT_ORDER = 5,
    CANCEL_ORDER = 6,
    BoundMarketFiveLevels = 7,
    BoundMarketRestLimit = 8,
    BoundBestOwnSide = 9,
    BoundBestOppositeSide = 10,
};

// Types 0 to 4: their entered price is replaced by the matcher.
inline bool isPriceReplacedType(int orderType) { return orderType >= MarketFiveLevels && orderType <= FillOrKill; }
// Types 0 to 4 and 7 to 10: every type that is not a limit order or a cancel request.
inline bool isMarketOrderType(int orderType) {
    return isPriceReplacedType(orderType) || (orderType >= BoundMarketFiveLevels && orderType <= BoundBestOppositeSide);
}

// Trading unit rules of a stock by its board.
enum BoardKind : int {
    MainBoard = 0,  // buys in lots of 100
    StarBoard = 1,  // "68" on XSHG: 200 shares at least
    BondBoard = 2,  // "11" on XSHG, "12" on XSHE: lots of 10
};

// `exchangeCode` of a stock handler.
enum ExchangeKind : int {
    ExchangeXSHG = 0,
    ExchangeXSHE = 2,
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
