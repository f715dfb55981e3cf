// Plain records of the matching-engine simulator that the host fills and every simulator
// engine keeps a copy of: the matching configuration, the output tables, the column
// positions of the market-data and user-order tables, and the factory's working record.
#pragma once

#include <climits>
#include <string>
#include <vector>

#include "SmartPointer.h"
#include "Types.h"

namespace qrn {

class Table;

namespace MatchingEnginePlugin {

// The matching configuration, filled from the configuration dictionary over these defaults.
struct Config {
    // 0 stock tick by tick, 1 stock level-2 snapshots, 3 XBond quotes, 4 / 5 stock minute / day
    // bars, 6 / 7 / 8 futures snapshots / minute / day bars, 13 / 14 / 15 crypto.
    int dataType = 0;
    // Order latency in ms; a configured -1 (no latency model) is held as INT_MAX.
    int latency = 0;
    // Share of a book level's quantity that user orders may take.
    double orderBookMatchingRatio = 1.0;
    // Share of an interval's traded volume user orders may take (snapshot and bar matching).
    double matchingRatio = 1.0;
    // Levels per side of a book picture and of the snapshot output.
    int depth = 10;
    // Snapshot output interval in ms of market time.
    long long outputInterval = 1000;
    bool snapshotOutputOn = false;
    bool compositeOutputOn = false;
    bool timeColumnsOn = false;
    int matchingMode = 1;
    bool registerStreamEngine = true;
    // Handlers write one accepted row (status 4) per order.
    bool acceptedRowsOn = true;
    // Non-zero: five queue-position columns and open-order lists with position.
    int queuePositionOn = 0;
    bool reasonColumnOn = false;
    bool xbondYieldOn = true;
    bool matchTypeColumnOn = false;
    bool userOrderIdOn = false;
    bool xbondPriceMode = true;
};

// The latency value that stands for a configured -1.
constexpr int NO_LATENCY_MODEL = INT_MAX;

// Output tables in the order engines hand them to handlers; absent tables are null.
struct OutputTableList {
    ObjectPtr<Table> compositeTable;     // orderDetailsAndSnapshotOutput
    ObjectPtr<Table> orderDetailsTable;  // orderDetailsOutput
    ObjectPtr<Table> snapshotTable;      // snapshotOutput
    ObjectPtr<Table> fourthTable;
};

// Column positions of a tick-by-tick market-data table; -1 until resolved.
struct TickQuoteTableIndex {
    int symbol = -1;
    int symbolSource = -1;
    int timestamp = -1;
    int sourceType = -1;
    int orderType = -1;
    int price = -1;
    int qty = -1;
    int buyNo = -1;
    int sellNo = -1;
    int direction = -1;
    int seqNum = -1;
};

// Column positions of a level-2 snapshot table (data type 1); -1 until resolved. The trade
// arrays are resolved only for matching mode 2.
struct SnapshotQuoteTableIndex {
    int symbol = -1;
    int timestamp = -1;
    int lastPrice = -1;
    int upLimitPrice = -1;
    int downLimitPrice = -1;
    int totalBidQty = -1;
    int totalOfferQty = -1;
    int bidPrice = -1;
    int bidQty = -1;
    int offerPrice = -1;
    int offerQty = -1;
    int tradePrice = -1;
    int tradeQty = -1;
};

// Column positions of a minute or day bar table (data types 4, 5, 7, 8); -1 until resolved.
struct BarQuoteTableIndex {
    int symbol = -1;
    int tradeTime = -1;
    int open = -1;
    int low = -1;
    int high = -1;
    int close = -1;
    int volume = -1;
    int upLimitPrice = -1;
    int downLimitPrice = -1;
};

// Column positions of a user-order table; -1 until resolved.
struct UserOrderTableIndex {
    int symbol = -1;
    int timestamp = -1;
    int orderType = -1;
    int price = -1;
    int qty = -1;
    int direction = -1;
    int orderId = -1;
};

// Column positions of a futures level-2 snapshot table (data type 6); -1 until resolved.
// highPrice and lowPrice are read as prices without a type check.
struct FuturesSnapshotQuoteTableIndex {
    int symbol = -1;
    int timestamp = -1;
    int lastPrice = -1;
    int upLimitPrice = -1;
    int downLimitPrice = -1;
    int totalBidQty = -1;
    int totalOfferQty = -1;
    int bidPrice = -1;
    int bidQty = -1;
    int offerPrice = -1;
    int offerQty = -1;
    int highPrice = -1;
    int lowPrice = -1;
};

// Column positions of a futures user-order table. The four unread positions hold symbolSource
// and stopPrice when the table has them, else -1.
struct FuturesUserOrderTableIndex {
    int symbol = -1;
    int timestamp = -1;
    int orderType = -1;
    int price = -1;
    int orderQty = -1;
    int direction = -1;
    int orderId = -1;
    int unread[4] = {-1, -1, -1, -1};
    int timeInForce = -1;
};

// Column positions of a crypto order-book snapshot table (data type 13): decimals of one scale.
struct CryptoSnapshotQuoteTableIndex {
    int symbol = -1;
    int symbolSource = -1;
    int timestamp = -1;
    int lastPrice = -1;
    int upLimitPrice = -1;
    int downLimitPrice = -1;
    int totalBidQty = -1;
    int totalOfferQty = -1;
    int bidPrice = -1;
    int bidQty = -1;
    int offerPrice = -1;
    int offerQty = -1;
    int highPrice = -1;
    int lowPrice = -1;
};

// Column positions of a crypto user-order table (data types 13 to 15).
struct CryptoUserOrderTableIndex {
    int symbol = -1;
    int symbolSource = -1;
    int timestamp = -1;
    int orderType = -1;
    int price = -1;
    int orderQty = -1;
    int direction = -1;
    int orderId = -1;
    int unread[4] = {-1, -1, -1, -1};
    int timeInForce = -1;
};

// Column positions of a crypto minute or day bar table (data types 14, 15); amount is optional
// and never read.
struct CryptoMidLowFreqTableIndex {
    int symbol = -1;
    int symbolSource = -1;
    int time = -1;
    int open = -1;
    int low = -1;
    int high = -1;
    int close = -1;
    int volume = -1;
    int amount = -1;
    int upLimitPrice = -1;
    int downLimitPrice = -1;
};

// The engine factory's working record. Every engine keeps a complete copy.
struct EngineArgument {
    std::string name;
    std::string exchange;
    Config config;
    TickQuoteTableIndex tickIndex;
    SnapshotQuoteTableIndex snapshotIndex;
    BarQuoteTableIndex barIndex;
    UserOrderTableIndex userOrderIndex;
    FuturesSnapshotQuoteTableIndex futuresSnapshotIndex;
    FuturesUserOrderTableIndex futuresUserOrderIndex;
    CryptoSnapshotQuoteTableIndex cryptoSnapshotIndex;
    CryptoMidLowFreqTableIndex cryptoBarIndex;
    CryptoUserOrderTableIndex cryptoUserOrderIndex;
    // The one decimal scale of a crypto engine's prices and quantities; -1 elsewhere.
    int decimalScale = -1;
    OutputTableList outputTables;
    // Engine-internal column names of the market-data and user-order tables.
    std::vector<std::string> quoteColumnNames;
    std::vector<std::string> userOrderColumnNames;
    // Columns whose category an inserted table must match, in the order the index builders
    // resolve them.
    std::vector<int> quoteColumnIndices;
    std::vector<DATA_CATEGORY> quoteColumnCategories;
    std::vector<bool> quoteColumnIsArray;
    std::vector<int> userOrderColumnIndices;
    std::vector<DATA_CATEGORY> userOrderColumnCategories;
    std::vector<bool> userOrderColumnIsArray;
};

}  // namespace MatchingEnginePlugin
}  // namespace qrn
