// Market-data, simulator-quotation and reference-table column lists.
#include "BacktestSchema.h"
#include "BacktestSchemaTypes.h"

namespace qrn {

// Pairs names with types by index. A type code above ARRAY_TYPE_BASE becomes an array field of the
// element type code - ARRAY_TYPE_BASE, with flag 1. A code equal to the base stays scalar with
// flag 0. types.at throws if types is shorter than names, and extra types are ignored.
std::vector<Field> convertSchemaField(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types) {
    std::vector<Field> fields;
    fields.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        int code = types.at(i);
        if (code > ARRAY_TYPE_BASE)
            fields.push_back(Field{names[i], static_cast<DATA_TYPE>(code - ARRAY_TYPE_BASE), 1});
        else
            fields.push_back(Field{names[i], static_cast<DATA_TYPE>(code), 0});
    }
    return fields;
}

namespace BacktestPlugin {
using namespace SchemaTypes;

// Each ColNames list pairs by index with the ColTypes list of the same name, so the two must stay
// equal in length: 12 and 12 here.
const ColNames stockBasicSnapshotColNames{"symbol",        "symbolSource",   "timestamp",   "lastPrice",
                                          "upLimitPrice",  "downLimitPrice", "totalBidQty", "totalOfferQty",
                                          "bidPrice",      "bidQty",         "offerPrice",  "offerQty"};
const ColTypes stockBasicSnapshotColTypes{S, S, TS, D, D, D, L, L, DA, LA, DA, LA};
// concat appends the extra columns after the base list, giving 12 + 2 = 14 snapshot-trade columns.
const ColNames stockSnapshotTradeColNames = concat(stockBasicSnapshotColNames, {"tradePrice", "tradeQty"});
const ColTypes stockSnapshotTradeColTypes = concat(stockBasicSnapshotColTypes, {DA, LA});
const ColNames stockBarColNames{"symbol", "tradeTime", "open",         "low",           "high",
                                "close",  "volume",    "upLimitPrice", "downLimitPrice"};
const ColTypes stockBarColTypes{S, TS, D, D, D, D, L, D, D};
// The tick buffer has 12 columns and ends with channelNo and seqNum.
const ColNames stockTickBufferColNames{"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price",
                                       "qty",    "buyNo",        "sellNo",    "direction",  "channelNo", "seqNum"};
const ColTypes stockTickBufferColTypes{S, I, TS, I, I, D, L, L, L, I, I, L};
// The tick snapshot is the 12 tick columns followed by 9 quote columns, 21 in all.
const ColNames stockTickSnapshotColNames =
    concat(stockTickBufferColNames, {"lastPrice", "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty",
                                     "bidPrice", "bidQty", "offerPrice", "offerQty"});
const ColTypes stockTickSnapshotColTypes = concat(stockTickBufferColTypes, {D, D, D, L, L, DA, LA, DA, LA});
// These reuse the buffer's names, but the type list differs from the buffer's at the second
// position, symbolSource.
const ColNames stockTickColNames = stockTickBufferColNames;
const ColTypes stockTickColTypes{S, S, TS, I, I, D, L, L, L, I, I, L};
// Adds signal, seqNum and prevClosePrice to the basic snapshot, giving 15 columns.
const ColNames stockSnapshotColNames = concat(stockBasicSnapshotColNames, {"signal", "seqNum", "prevClosePrice"});
const ColTypes stockSnapshotColTypes = concat(stockBasicSnapshotColTypes, {DA, L, D});
// 13 names paired with 13 types.
const ColNames tickSnapshotMsgColNames{"symbol",      "timestamp",  "avgTradePriceAtBid", "avgTradePriceAtOffer",
                                       "totalTradeQtyAtBid", "totalTradeQtyAtOffer", "bidPrice", "bidQty",
                                       "offerPrice",  "offerQty",   "lastPrice",          "highPrice",
                                       "lowPrice"};
const ColTypes tickSnapshotMsgColTypes{S, TS, D, D, L, L, DA, LA, DA, LA, D, D, D};

// The futures snapshot has 15 columns and, unlike the stock snapshot, carries tradingDay at index
// 3.
const ColNames futuresSnapshotColNames{"symbol",      "symbolSource",  "timestamp",    "tradingDay", "lastPrice",
                                       "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty",
                                       "bidPrice",    "bidQty",        "offerPrice",   "offerQty",   "highPrice",
                                       "lowPrice"};
const ColTypes futuresSnapshotColTypes{S, S, TS, DT, D, D, D, L, L, DA, LA, DA, LA, D, D};
const ColNames futuresBarColNames{"symbol", "symbolSource", "tradeTime", "tradingDay",   "open",          "low",
                                  "high",   "close",        "volume",    "upLimitPrice", "downLimitPrice"};
const ColTypes futuresBarColTypes{S, S, TS, DT, D, D, D, D, L, D, D};
// The option layouts are the futures ones plus a trailing underlyingPrice column: 16 for snapshots
// and 12 for bars.
const ColNames optionSnapshotColNames = concat(futuresSnapshotColNames, {"underlyingPrice"});
const ColTypes optionSnapshotColTypes = concat(futuresSnapshotColTypes, {D});
const ColNames optionBarColNames = concat(futuresBarColNames, {"underlyingPrice"});
const ColTypes optionBarColTypes = concat(futuresBarColTypes, {D});
// Appends 10 columns to the 15 futures snapshot columns, giving 25.
const ColNames optionGreeksSnapshotColNames =
    concat(futuresSnapshotColNames, {"signal", "prevClosePrice", "settlementPrice", "prevSettlementPrice",
                                     "underlyingPrice", "Theta", "Vega", "Gamma", "Delta", "IV"});
const ColTypes optionGreeksSnapshotColTypes = concat(futuresSnapshotColTypes, {DA, D, D, D, D, D, D, D, D, D});
// Written out in full rather than derived from the futures bar, because amount sits between volume
// and upLimitPrice; 22 names and 22 types.
const ColNames optionGreeksBarColNames{
    "symbol",       "symbolSource",   "tradeTime", "tradingDay",     "open",            "low",
    "high",         "close",          "volume",    "amount",         "upLimitPrice",    "downLimitPrice",
    "signal",       "prevClosePrice", "settlementPrice", "prevSettlementPrice", "underlyingPrice", "Theta",
    "Vega",         "Gamma",          "Delta",     "IV"};
const ColTypes optionGreeksBarColTypes{S, S, TS, DT, D, D, D, D, L, D, D, D, DA, D, D, D, D, D, D, D, D, D};

// 15 names and 15 types; the bid, ask and trade columns hold one value per quote level.
const ColNames cfetsBondSnapshotColNames{"symbol",       "symbolSource", "timestamp", "bidSettlType", "bidQty",
                                         "bidPrice",     "bidYield",     "askSettlType", "askQty",    "askPrice",
                                         "askYield",     "tradePrice",   "tradeQty",  "settlType",    "yield"};
const ColTypes cfetsBondSnapshotColTypes{S, S, TS, IA, LA, DA, DA, IA, LA, DA, DA, DA, LA, IA, DA};
const ColNames cfetsBondBarColNames{"symbol",     "symbolName",           "tradeDate", "tradeClean",
                                    "tradeDirty", "tradeAccruedInterest", "yield",     "tradeVolume"};
const ColTypes cfetsBondBarColTypes{S, S, TS, D, D, D, D, D};
// 27 names and 27 types.
const ColNames xshgBondSnapshotColNames{
    "symbol",   "timestamp", "msgType",  "symbolName", "bidId",           "bidTime",    "bidParty",
    "bidClean", "bidQty",    "bidDirty", "bidYield",   "askId",           "askTime",    "askParty",
    "askClean", "askQty",    "askDirty", "askYield",   "accruedInterest", "tradeTime",  "tradeClean",
    "tradeAccruedInterest",  "tradeDirty", "yield",    "tradeVolume",     "tradeValue", "tradeType"};
const ColTypes xshgBondSnapshotColTypes{S, TS, I, S, I, TS, S, D, L, D, D, I, TS, S, D, L, D, D, D, TS, D, D, D, D,
                                        I, D, I};
// 16 columns, with clean and dirty prices on each side in place of a single price.
const ColNames cffexBondSnapshotColNames{"symbol",   "timestamp",    "bidSettlType", "bidQty",   "bidClean",
                                         "bidDirty", "bidYield",     "askSettlType", "askQty",   "askClean",
                                         "askDirty", "askYield",     "tradePrice",   "tradeQty", "settlType",
                                         "yield"};
const ColTypes cffexBondSnapshotColTypes{S, TS, IA, LA, DA, DA, DA, IA, LA, DA, DA, DA, DA, LA, IA, DA};
// 19 columns: the layout at 671 plus symbolSource and a party column on each side.
const ColNames cffexBondPartySnapshotColNames{
    "symbol",   "symbolSource", "timestamp",    "bidSettlType", "bidQty",   "bidClean",   "bidDirty",
    "bidYield", "bidParty",     "askSettlType", "askQty",       "askClean", "askDirty",   "askYield",
    "askParty", "tradePrice",   "tradeQty",     "settlType",    "yield"};
const ColTypes cffexBondPartySnapshotColTypes{S, S, TS, IA, LA, DA, DA, DA, SA, IA, LA, DA, DA, DA, SA, DA, LA, IA, DA};
// 11 names and 11 types.
const ColNames bondTransactionColNames{"symbol",     "timestamp",  "symbolName", "tradeTime", "tradeClean",
                                       "tradeAccruedInterest",     "tradeDirty", "yield",     "tradeVolume",
                                       "tradeValue", "tradeType"};
const ColTypes bondTransactionColTypes{S, TS, S, TS, D, D, D, D, I, D, I};
// Sends each index 0 to 14 to a distinct index in the same range, a one-to-one reordering; for
// example 0 goes to 1 and 2 goes to 0.
const std::unordered_map<int, int> oldBondQuotationColIndex{{0, 1},  {1, 2},  {2, 0},  {3, 9},   {4, 7},
                                                            {5, 5},  {6, 3},  {7, 10}, {8, 8},   {9, 6},
                                                            {10, 4}, {11, 12}, {12, 14}, {13, 11}, {14, 13}};

// Multi-asset layouts add a trailing assetType column to the futures ones. The bar types are
// listed in full because the first two types differ from the futures bar types.
const ColNames multiSnapshotColNames = concat(futuresSnapshotColNames, {"assetType"});
const ColTypes multiSnapshotColTypes = concat(futuresSnapshotColTypes, {I});
const ColNames multiBarColNames = concat(futuresBarColNames, {"assetType"});
const ColTypes multiBarColTypes{SY, SY, TS, DT, D, D, D, D, L, D, D, I};

// 11 columns: like stockTickBufferColNames without channelNo.
const ColNames simStockTickColNames{"symbol", "symbolSource", "timestamp", "sourceType", "orderType", "price",
                                    "qty",    "buyNo",        "sellNo",    "direction",  "seqNum"};
const ColTypes simStockTickColTypes{S, S, TS, I, I, D, L, L, L, I, L};
// The simulator's stock snapshot layouts reuse the market-data lists unchanged.
const ColNames simStockSnapshotColNames = stockBasicSnapshotColNames;
const ColTypes simStockSnapshotColTypes = stockBasicSnapshotColTypes;
const ColNames simStockSnapshotTradeColNames = stockSnapshotTradeColNames;
const ColTypes simStockSnapshotTradeColTypes = stockSnapshotTradeColTypes;
// 10 columns, with amount after volume.
const ColNames simFuturesBarColNames{"symbol", "tradeTime", "open",   "low",          "high",
                                     "close",  "volume",    "amount", "upLimitPrice", "downLimitPrice"};
const ColTypes simFuturesBarColTypes{S, TS, D, D, D, D, L, D, D, D};
// The simulator stock bar shares the simulator futures bar layout.
const ColNames simStockBarColNames = simFuturesBarColNames;
const ColTypes simStockBarColTypes = simFuturesBarColTypes;
// 14 columns: the futures snapshot without tradingDay.
const ColNames simFuturesSnapshotColNames{"symbol",       "symbolSource",   "timestamp",   "lastPrice",
                                          "upLimitPrice", "downLimitPrice", "totalBidQty", "totalOfferQty",
                                          "bidPrice",     "bidQty",         "offerPrice",  "offerQty",
                                          "highPrice",    "lowPrice"};
const ColTypes simFuturesSnapshotColTypes{S, S, TS, D, D, D, L, L, DA, LA, DA, LA, D, D};
// 13 names and 13 types.
const ColNames simBondQuoteColNames{"symbol",       "symbolSource",   "timestamp",    "bidMDEntryPx", "bidMDEntrySize",
                                    "askMDEntryPx", "askMDEntrySize", "tradePrice",   "tradeQty",     "bidSettlType",
                                    "askSettlType", "settlType",      "yield"};
const ColTypes simBondQuoteColTypes{S, S, TS, DA, LA, DA, LA, DA, LA, IA, IA, IA, DA};
// Adds bidParty and askParty; no matching type list is defined in this file.
const ColNames simBondPartyQuoteColNames = concat(simBondQuoteColNames, {"bidParty", "askParty"});

// 10 names and 10 types.
const ColNames marginSecurityRefColNames{"symbol",         "tradeDate",     "symbolSource",  "securityRating",
                                         "marginable",     "conversionRatio", "tradingMargin", "lendingMargin",
                                         "eligibleForMarginTrading", "eligibleForLending"};
const ColTypes marginSecurityRefColTypes{S, DT, S, S, B, D, D, D, B, B};
const ColNames futuresSecurityRefColNames{"symbol",    "multiplier", "marginRatio", "tradeUnit",
                                          "priceUnit", "priceTick",  "commission",  "deliveryCommissionMode"};
const ColTypes futuresSecurityRefColTypes{S, D, D, D, D, D, D, I};
// 14 names and 14 types, ending with the last trading day, exercise date and exercise settlement
// date.
const ColNames optionSecurityRefColNames{"symbol",     "underlyingAssetType",    "multiplier",     "type",
                                         "strikePrice", "marginRatio",           "tradeUnit",      "priceUnit",
                                         "priceTick",  "commission",             "deliveryCommissionMode",
                                         "lastTradingDay", "exerciseDate",       "exerciseSettlementDate"};
const ColTypes optionSecurityRefColTypes{S, I, D, I, D, D, D, D, D, D, I, DT, DT, DT};
// 14 columns, with assetType and optType in place of underlyingAssetType and type.
const ColNames multiSecurityRefColNames{"symbol",     "assetType",  "optType",    "strikePrice",
                                        "multiplier", "marginRatio", "tradeUnit", "priceUnit",
                                        "priceTick",  "commission", "deliveryCommissionMode", "lastTradingDay",
                                        "exerciseDate", "exerciseSettlementDate"};
const ColTypes multiSecurityRefColTypes{S, I, I, D, D, D, D, D, D, D, I, DT, DT, DT};
// 12 names and 12 types: symbol, six dates, then five numeric fields.
const ColNames dividendColNames{"symbol",    "endDate",    "annDate",           "recordDate",
                                "exDate",    "payDate",    "divListDate",       "bonusRatio",
                                "capitalConversion", "afterTaxCashDiv", "allotPrice", "allotRatio"};
const ColTypes dividendColTypes{S, DT, DT, DT, DT, DT, DT, D, D, D, D, D};

}  // namespace BacktestPlugin
}  // namespace qrn
