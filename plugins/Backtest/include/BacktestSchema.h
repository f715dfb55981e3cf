// Column lists of every table the backtest plugin reads or writes. A name list
// (…ColNames) and the type list of the same table (…ColTypes) describe column i
// at entry i; a Field list carries name, element type and array flag together.
// Built at load, read-only afterwards: a reader that needs more columns copies
// the list first.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Types.h"

namespace qrn {

// One column: an array flag of 1 means an array vector of `type` elements.
struct Field {
    // Stays empty for a default-made Field; convertSchemaField takes it from the name list entry
    // at the same index as the type.
    std::string name;
    // For an array column this holds the element type, not the listed code: by the
    // convertSchemaField rule a listed type of 70 becomes 6 here, with isArray set to 1.
    DATA_TYPE type = DT_VOID;
    // An int used as a flag: 0 is a plain column and 1 an array column, and no other value is
    // given a meaning.
    int isArray = 0;
};

// Which field of a user order a position of an order message carries.
enum OrderEnum : int {
    // The codes run from 0 to 23 with no gaps, so a code can index a table of 24 slots. The
    // message-position lists below hold one of these codes per position.
    ORDER_SYMBOL = 0,
    ORDER_SYMBOL_SOURCE = 1,
    ORDER_TIMESTAMP = 2,
    ORDER_TYPE = 3,
    ORDER_PRICE = 4,
    ORDER_STOP_PRICE = 5,  // stopLossPrice in algorithm orders
    ORDER_QTY = 6,
    ORDER_DIRECTION = 7,
    ORDER_TIME_IN_FORCE = 8,
    ORDER_TAKE_PROFIT_PRICE = 9,
    ORDER_SLIPPAGE = 10,
    ORDER_EXPIRE_TIME = 11,
    ORDER_SETTL_TYPE = 12,
    // Bid and ask have parallel triples (offset flag, price, quantity) at 13–15 and 16–18, so each
    // ask code is its bid code plus 3. The two tolerances at 21 and 22 are only one apart.
    ORDER_BID_OFFSET_FLAG = 13,
    ORDER_BID_PRICE = 14,
    ORDER_BID_QTY = 15,
    ORDER_ASK_OFFSET_FLAG = 16,
    ORDER_ASK_PRICE = 17,
    ORDER_ASK_QTY = 18,
    ORDER_ID = 19,
    ORDER_CHANNEL = 20,
    ORDER_BID_DIFF_TOLERANCE = 21,
    ORDER_ASK_DIFF_TOLERANCE = 22,
    // This is the last code, so a field appended after it takes 24 and keeps the run unbroken.
    ORDER_QUANTITY_ALLOWED = 23,
};

// Fields of a name list and a type list; a type above 64 is an array of type - 64.
std::vector<Field> convertSchemaField(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types);

namespace BacktestPlugin {

// Plain vectors: nothing ties a name list to its type list except position, so an entry added to
// one must be added to the other at the same index.
typedef std::vector<std::string> ColNames;
typedef std::vector<DATA_TYPE> ColTypes;
typedef std::vector<Field> Fields;

// ---- market data appended by users ----
extern const ColNames stockBasicSnapshotColNames;
// These are namespace-scope externs, initialized before main in their own translation unit. A
// static initializer in another file that reads them may run before they are filled.
extern const ColTypes stockBasicSnapshotColTypes;
extern const ColNames stockSnapshotTradeColNames;
extern const ColTypes stockSnapshotTradeColTypes;
extern const ColNames stockBarColNames;
extern const ColTypes stockBarColTypes;
extern const ColNames stockTickBufferColNames;
extern const ColTypes stockTickBufferColTypes;
extern const ColNames stockTickSnapshotColNames;
extern const ColTypes stockTickSnapshotColTypes;
extern const ColNames stockTickColNames;
extern const ColTypes stockTickColTypes;
extern const ColNames stockSnapshotColNames;
extern const ColTypes stockSnapshotColTypes;
extern const ColNames tickSnapshotMsgColNames;
extern const ColTypes tickSnapshotMsgColTypes;

// Futures and option data follow the same pairing rule. The Greeks variants have lists of their
// own rather than extra entries in the plain ones.
extern const ColNames futuresSnapshotColNames;
extern const ColTypes futuresSnapshotColTypes;
extern const ColNames futuresBarColNames;
extern const ColTypes futuresBarColTypes;
extern const ColNames optionSnapshotColNames;
extern const ColTypes optionSnapshotColTypes;
extern const ColNames optionBarColNames;
extern const ColTypes optionBarColTypes;
extern const ColNames optionGreeksSnapshotColNames;
extern const ColTypes optionGreeksSnapshotColTypes;
extern const ColNames optionGreeksBarColNames;
extern const ColTypes optionGreeksBarColTypes;

extern const ColNames cfetsBondSnapshotColNames;
extern const ColTypes cfetsBondSnapshotColTypes;
extern const ColNames cfetsBondBarColNames;
extern const ColTypes cfetsBondBarColTypes;
extern const ColNames xshgBondSnapshotColNames;
extern const ColTypes xshgBondSnapshotColTypes;
extern const ColNames cffexBondSnapshotColNames;
extern const ColTypes cffexBondSnapshotColTypes;
extern const ColNames cffexBondPartySnapshotColNames;
extern const ColTypes cffexBondPartySnapshotColTypes;
extern const ColNames bondTransactionColNames;
extern const ColTypes bondTransactionColTypes;
// New column k of a bond quotation table in the older 15-column layout is old column map[k].
extern const std::unordered_map<int, int> oldBondQuotationColIndex;

extern const ColNames multiSnapshotColNames;
extern const ColTypes multiSnapshotColTypes;
extern const ColNames multiBarColNames;
extern const ColTypes multiBarColTypes;

// ---- quotation tables handed to the matching simulator ----
extern const ColNames simStockTickColNames;
// The tables handed to the simulator have their own lists, separate from the user-facing lists of
// the same asset, so each side is checked against its own layout.
extern const ColTypes simStockTickColTypes;
extern const ColNames simStockSnapshotColNames;
extern const ColTypes simStockSnapshotColTypes;
extern const ColNames simStockSnapshotTradeColNames;
extern const ColTypes simStockSnapshotTradeColTypes;
extern const ColNames simStockBarColNames;
extern const ColTypes simStockBarColTypes;
extern const ColNames simFuturesSnapshotColNames;
extern const ColTypes simFuturesSnapshotColTypes;
extern const ColNames simFuturesBarColNames;
extern const ColTypes simFuturesBarColTypes;
extern const ColNames simBondQuoteColNames;
// The party quote table borrows this type list for its leading columns, and its two extra columns
// fall past the end. A loop over simBondPartyQuoteColNames must not index this list beyond its
// size.
extern const ColTypes simBondQuoteColTypes;
extern const ColNames simBondPartyQuoteColNames;  // types: simBondQuoteColTypes, then two party columns

// ---- reference tables set by users ----
extern const ColNames marginSecurityRefColNames;
// When checked with securityReferenceColumns, these columns are found by name rather than
// position, and SYMBOL is accepted for STRING. checkAdjustSecuInfo can grow a caller's copy by
// three adjustment columns.
extern const ColTypes marginSecurityRefColTypes;
extern const ColNames futuresSecurityRefColNames;
extern const ColTypes futuresSecurityRefColTypes;
extern const ColNames optionSecurityRefColNames;
extern const ColTypes optionSecurityRefColTypes;
extern const ColNames multiSecurityRefColNames;
extern const ColTypes multiSecurityRefColTypes;
extern const ColNames dividendColNames;
extern const ColTypes dividendColTypes;

// ---- user orders: check pairs (field code and category per message position) ----
extern const std::vector<OrderEnum> userOrderEnums;
// Entry i is the category expected at message position i, whose field is userOrderEnums[i]. The
// two vectors must keep the same length and order.
extern const std::vector<DATA_CATEGORY> userOrderCategories;
extern const std::string userOrderFieldsMessage;
// The algorithm and bid-ask variants follow the same pairing rule, each with its own order of
// positions.
extern const std::vector<OrderEnum> algoOrderEnums;
extern const std::vector<DATA_CATEGORY> algoOrderCategories;
extern const std::string algoOrderFieldsMessage;
extern const std::vector<OrderEnum> bidAskAlgoOrderEnums;
extern const std::vector<DATA_CATEGORY> bidAskAlgoOrderCategories;
extern const std::string bidAskAlgoOrderFieldsMessage;

// ---- user-order tables ----
extern const ColNames simStockUserOrderColNames;
// Each user-order layout is a separate pair, so a column added to one is not seen by the others.
extern const ColTypes simStockUserOrderColTypes;
extern const ColNames simFuturesUserOrderColNames;
extern const ColTypes simFuturesUserOrderColTypes;
extern const ColNames simBondUserOrderColNames;
extern const ColTypes simBondUserOrderColTypes;
extern const ColNames handlerUserOrderColNames;
extern const ColTypes handlerUserOrderColTypes;
extern const ColNames futuresHandlerUserOrderColNames;
extern const ColTypes futuresHandlerUserOrderColTypes;
extern const ColNames bondUserOrderColNames;
extern const ColTypes bondUserOrderColTypes;
extern const ColNames userOrderColNames;
extern const ColTypes userOrderColTypes;

// ---- fills and trade details ----
extern const ColNames tradeSinkColNames;
extern const ColTypes tradeSinkColTypes;
extern const ColNames tradeDetailColNames;
extern const ColTypes tradeDetailColTypes;

// ---- open orders ----
extern const ColNames openOrderColNames;
extern const ColTypes openOrderColTypes;
// This is a Fields list, so an array column carries its own flag here rather than a type code
// above 64.
extern const Fields openOrderOutputSchema;
extern const ColNames matchingOpenOrderColNames;
extern const ColTypes matchingOpenOrderColTypes;
extern const ColNames queuePositionColNames;
extern const ColTypes queuePositionColTypes;
extern const ColNames bondOpenOrderColNames;
extern const ColTypes bondOpenOrderColTypes;
// The queue-position and algorithm fields are kept apart from the base record fields, so a table
// can be built with or without those groups.
extern const Fields openOrderRecordFields;
extern const Fields openOrderQueuePositionFields;
extern const Fields openOrderAlgoFields;

// ---- results ----
extern const ColNames positionColNames;
extern const ColTypes positionColTypes;
extern const ColNames dailyPositionColNames;
extern const ColTypes dailyPositionColTypes;
extern const ColNames bondPositionColNames;
extern const ColTypes bondPositionColTypes;
extern const ColNames bondDailyPositionColNames;
extern const ColTypes bondDailyPositionColTypes;
extern const ColNames marginDailyPositionColNames;
extern const ColTypes marginDailyPositionColTypes;
extern const ColNames marginSecuPositionColNames;
extern const ColTypes marginSecuPositionColTypes;
extern const ColNames marginBuyPositionColNames;
extern const ColTypes marginBuyPositionColTypes;
extern const ColNames secuLendingPositionColNames;
extern const ColTypes secuLendingPositionColTypes;
extern const ColNames multiDailyPositionColNames;
extern const ColTypes multiDailyPositionColTypes;
// The cryptocurrency results are kept as Fields lists, unlike the name/type pairs around them.
extern const Fields gCryptocurrencyPositionFields;
extern const Fields gCryptocurrencyPositionHistoryFields;

// Any stored column index into one of these lists counts positions, so reordering entries moves
// the column it points at.
extern const ColNames stockTotalPortfoliosColNames;
extern const ColTypes stockTotalPortfoliosColTypes;
extern const ColNames futuresTotalPortfoliosColNames;
extern const ColTypes futuresTotalPortfoliosColTypes;
extern const ColNames optionTotalPortfoliosColNames;
extern const ColTypes optionTotalPortfoliosColTypes;
extern const ColNames marginTotalPortfoliosColNames;
extern const ColTypes marginTotalPortfoliosColTypes;
extern const ColNames bondTotalPortfoliosColNames;
extern const ColTypes bondTotalPortfoliosColTypes;
extern const ColNames multiTotalPortfoliosColNames;
extern const ColTypes multiTotalPortfoliosColTypes;
extern const Fields gCryptocurrencyEquityFields;

extern const Fields returnSummarySchema;
extern const Fields futuresReturnSummarySchema;
extern const Fields marginReturnSummarySchema;
extern const Fields marginBottomReturnSummarySchema;
extern const Fields cryptoReturnSummarySchema;
extern const ColNames multiReturnSummaryColNames;
extern const ColTypes multiReturnSummaryColTypes;

extern const ColNames todayPnlColNames;
extern const ColTypes todayPnlColTypes;
extern const ColNames todayTradingStatisticsColNames;
extern const ColTypes todayTradingStatisticsColTypes;

// Declared once here, so every file that stores or looks up by this key uses the same text.
extern const std::string strategyKey;

}  // namespace BacktestPlugin
}  // namespace qrn
