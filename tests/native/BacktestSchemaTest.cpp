// Column lists of the backtest tables, the trade sink and the engine-unit constants.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "BacktestEngineConstants.h"
#include "BacktestSchema.h"
#include "BacktestTradeTable.h"
#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Table.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_schema_test {

using namespace qrn::testing;

// A name list, its type list and the expected count. The members are references bound to the
// constants, so the array of pairs copies no list.
struct Pair {
    const char* name;
    const ColNames& names;
    const ColTypes& types;
    size_t count;
};

// For each pair, both lists must have the expected count, Util::createTable must accept them
// together, names must be unique, and each column's name and type must come through in order.
TEST(BacktestSchema, EveryPairHasEqualListsAndMakesItsTable) {
    const Pair pairs[] = {
        {"stockBasicSnapshot", stockBasicSnapshotColNames, stockBasicSnapshotColTypes, 12},
        {"stockSnapshotTrade", stockSnapshotTradeColNames, stockSnapshotTradeColTypes, 14},
        {"stockBar", stockBarColNames, stockBarColTypes, 9},
        {"stockTickBuffer", stockTickBufferColNames, stockTickBufferColTypes, 12},
        {"stockTickSnapshot", stockTickSnapshotColNames, stockTickSnapshotColTypes, 21},
        {"stockTick", stockTickColNames, stockTickColTypes, 12},
        {"stockSnapshot", stockSnapshotColNames, stockSnapshotColTypes, 15},
        {"tickSnapshotMsg", tickSnapshotMsgColNames, tickSnapshotMsgColTypes, 13},
        {"futuresSnapshot", futuresSnapshotColNames, futuresSnapshotColTypes, 15},
        {"futuresBar", futuresBarColNames, futuresBarColTypes, 11},
        {"optionSnapshot", optionSnapshotColNames, optionSnapshotColTypes, 16},
        {"optionBar", optionBarColNames, optionBarColTypes, 12},
        {"optionGreeksSnapshot", optionGreeksSnapshotColNames, optionGreeksSnapshotColTypes, 25},
        {"optionGreeksBar", optionGreeksBarColNames, optionGreeksBarColTypes, 22},
        {"cfetsBondSnapshot", cfetsBondSnapshotColNames, cfetsBondSnapshotColTypes, 15},
        {"cfetsBondBar", cfetsBondBarColNames, cfetsBondBarColTypes, 8},
        {"xshgBondSnapshot", xshgBondSnapshotColNames, xshgBondSnapshotColTypes, 27},
        {"cffexBondSnapshot", cffexBondSnapshotColNames, cffexBondSnapshotColTypes, 16},
        {"cffexBondPartySnapshot", cffexBondPartySnapshotColNames, cffexBondPartySnapshotColTypes, 19},
        {"bondTransaction", bondTransactionColNames, bondTransactionColTypes, 11},
        {"multiSnapshot", multiSnapshotColNames, multiSnapshotColTypes, 16},
        {"multiBar", multiBarColNames, multiBarColTypes, 12},
        {"simStockTick", simStockTickColNames, simStockTickColTypes, 11},
        {"simStockSnapshot", simStockSnapshotColNames, simStockSnapshotColTypes, 12},
        {"simStockSnapshotTrade", simStockSnapshotTradeColNames, simStockSnapshotTradeColTypes, 14},
        {"simStockBar", simStockBarColNames, simStockBarColTypes, 10},
        {"simFuturesSnapshot", simFuturesSnapshotColNames, simFuturesSnapshotColTypes, 14},
        {"simFuturesBar", simFuturesBarColNames, simFuturesBarColTypes, 10},
        {"simBondQuote", simBondQuoteColNames, simBondQuoteColTypes, 13},
        {"marginSecurityRef", marginSecurityRefColNames, marginSecurityRefColTypes, 10},
        {"futuresSecurityRef", futuresSecurityRefColNames, futuresSecurityRefColTypes, 8},
        {"optionSecurityRef", optionSecurityRefColNames, optionSecurityRefColTypes, 14},
        {"multiSecurityRef", multiSecurityRefColNames, multiSecurityRefColTypes, 14},
        {"dividend", dividendColNames, dividendColTypes, 12},
        {"simStockUserOrder", simStockUserOrderColNames, simStockUserOrderColTypes, 7},
        {"simFuturesUserOrder", simFuturesUserOrderColNames, simFuturesUserOrderColTypes, 10},
        {"simBondUserOrder", simBondUserOrderColNames, simBondUserOrderColTypes, 11},
        {"handlerUserOrder", handlerUserOrderColNames, handlerUserOrderColTypes, 7},
        {"futuresHandlerUserOrder", futuresHandlerUserOrderColNames, futuresHandlerUserOrderColTypes, 10},
        {"bondUserOrder", bondUserOrderColNames, bondUserOrderColTypes, 11},
        {"userOrder", userOrderColNames, userOrderColTypes, 9},
        {"tradeSink", tradeSinkColNames, tradeSinkColTypes, 11},
        {"tradeDetail", tradeDetailColNames, tradeDetailColTypes, 11},
        {"openOrder", openOrderColNames, openOrderColTypes, 8},
        {"matchingOpenOrder", matchingOpenOrderColNames, matchingOpenOrderColTypes, 8},
        {"queuePosition", queuePositionColNames, queuePositionColTypes, 5},
        {"bondOpenOrder", bondOpenOrderColNames, bondOpenOrderColTypes, 11},
        {"position", positionColNames, positionColTypes, 11},
        {"dailyPosition", dailyPositionColNames, dailyPositionColTypes, 12},
        {"bondPosition", bondPositionColNames, bondPositionColTypes, 17},
        {"bondDailyPosition", bondDailyPositionColNames, bondDailyPositionColTypes, 18},
        {"marginDailyPosition", marginDailyPositionColNames, marginDailyPositionColTypes, 18},
        {"marginSecuPosition", marginSecuPositionColNames, marginSecuPositionColTypes, 7},
        {"marginBuyPosition", marginBuyPositionColNames, marginBuyPositionColTypes, 10},
        {"secuLendingPosition", secuLendingPositionColNames, secuLendingPositionColTypes, 10},
        {"multiDailyPosition", multiDailyPositionColNames, multiDailyPositionColTypes, 13},
        {"stockTotalPortfolios", stockTotalPortfoliosColNames, stockTotalPortfoliosColTypes, 13},
        {"futuresTotalPortfolios", futuresTotalPortfoliosColNames, futuresTotalPortfoliosColTypes, 13},
        {"optionTotalPortfolios", optionTotalPortfoliosColNames, optionTotalPortfoliosColTypes, 14},
        {"marginTotalPortfolios", marginTotalPortfoliosColNames, marginTotalPortfoliosColTypes, 21},
        {"bondTotalPortfolios", bondTotalPortfoliosColNames, bondTotalPortfoliosColTypes, 9},
        {"multiTotalPortfolios", multiTotalPortfoliosColNames, multiTotalPortfoliosColTypes, 16},
        {"multiReturnSummary", multiReturnSummaryColNames, multiReturnSummaryColTypes, 16},
        {"todayPnl", todayPnlColNames, todayPnlColTypes, 3},
        {"todayTradingStatistics", todayTradingStatisticsColNames, todayTradingStatisticsColTypes, 14},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.name);
        ASSERT_EQ(p.names.size(), p.count);
        ASSERT_EQ(p.types.size(), p.count);
        // An empty table is enough to prove the two lists fit together as one table definition.
        TableSP t = Util::createTable(p.names, p.types, 0, 1);
        ASSERT_FALSE(t.isNull());
        ASSERT_EQ(t->columns(), static_cast<int>(p.count));
        // A set drops duplicates, so a set smaller than count means some column name repeats.
        std::set<std::string> unique(p.names.begin(), p.names.end());
        EXPECT_EQ(unique.size(), p.count);
        for (size_t i = 0; i < p.count; ++i) {
            EXPECT_EQ(t->getColumnName(static_cast<int>(i)), p.names[i]);
            EXPECT_EQ(t->getColumnType(static_cast<int>(i)), p.types[i]);
        }
    }
}

TEST(BacktestSchema, ListsDifferWhereTheirTablesDo) {
    // Returns DT_VOID when the column is absent, so a missing column fails the comparison instead
    // of throwing.
    auto typeOf = [](const ColNames& names, const ColTypes& types, const std::string& column) {
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == column) return types[i];
        return DT_VOID;
    };
    // symbolSource is INT in the tick-buffer and tick-snapshot lists but STRING in the tick and
    // basic-snapshot lists, so the four lists cannot share code that reads that column.
    EXPECT_EQ(typeOf(stockTickBufferColNames, stockTickBufferColTypes, "symbolSource"), DT_INT);
    EXPECT_EQ(typeOf(stockTickSnapshotColNames, stockTickSnapshotColTypes, "symbolSource"), DT_INT);
    EXPECT_EQ(typeOf(stockTickColNames, stockTickColTypes, "symbolSource"), DT_STRING);
    EXPECT_EQ(typeOf(stockBasicSnapshotColNames, stockBasicSnapshotColTypes, "symbolSource"), DT_STRING);
    EXPECT_EQ(multiBarColTypes[0], DT_SYMBOL);
    EXPECT_EQ(multiBarColTypes[1], DT_SYMBOL);
    // An array column's type is ARRAY_TYPE_BASE added to its element type.
    EXPECT_EQ(typeOf(stockBasicSnapshotColNames, stockBasicSnapshotColTypes, "bidPrice"), ARRAY_TYPE_BASE + DT_DOUBLE);
    EXPECT_EQ(typeOf(tradeSinkColNames, tradeSinkColTypes, "sysReceiveTime"), DT_NANOTIMESTAMP);
    // simBondPartyQuote is not in the pair table above, so its size of 15 and its last name are
    // checked here.
    EXPECT_EQ(simBondPartyQuoteColNames.size(), 15u);
    EXPECT_EQ(simBondPartyQuoteColNames[14], "askParty");
    // Equal type lists over names that differ.
    EXPECT_EQ(handlerUserOrderColTypes, simStockUserOrderColTypes);
    EXPECT_NE(handlerUserOrderColNames, simStockUserOrderColNames);
    EXPECT_EQ(bondUserOrderColTypes, simBondUserOrderColTypes);
    EXPECT_EQ(secuLendingPositionColTypes, marginBuyPositionColTypes);
    // tradeDate second in daily lists, third after accountType in crypto history.
    EXPECT_EQ(dailyPositionColNames[1], "tradeDate");
    EXPECT_EQ(bondDailyPositionColNames[1], "tradeDate");
    // The crypto position history is a Field list of 13 entries, with tradeDate third.
    EXPECT_EQ(gCryptocurrencyPositionHistoryFields[2].name, "tradeDate");
    EXPECT_EQ(gCryptocurrencyPositionHistoryFields.size(), 13u);
    EXPECT_EQ(futuresTotalPortfoliosColNames[1], "margin");
    EXPECT_EQ(optionTotalPortfoliosColNames[5], "totalMarketValue");
    // In the crypto equity fields, marketValue is at index 7. Index 8 is DECIMAL128 and index 9 is
    // DOUBLE, so neighbouring fields differ in type.
    EXPECT_EQ(gCryptocurrencyEquityFields[7].name, "marketValue");
    EXPECT_EQ(gCryptocurrencyEquityFields[9].type, DT_DOUBLE);
    EXPECT_EQ(gCryptocurrencyEquityFields[8].type, DT_DECIMAL128);

    // A Fields list with its expected size and the name of its last field. Checking the last name
    // catches a field added or removed at the end.
    struct FieldList {
        const char* name;
        const Fields& fields;
        size_t count;
        const char* last;
    } lists[] = {
        {"returnSummary", returnSummarySchema, 14, "dailyWinningRate"},
        {"futuresReturnSummary", futuresReturnSummarySchema, 15, "maxMarginRatio"},
        {"marginReturnSummary", marginReturnSummarySchema, 17, "secuLendingFee"},
        {"marginBottomReturnSummary", marginBottomReturnSummarySchema, 19, "bottomExcessRet"},
        {"cryptoReturnSummary", cryptoReturnSummarySchema, 15, "maxMarginRatio"},
        {"cryptoPosition", gCryptocurrencyPositionFields, 12, "todaySellValue"},
        {"cryptoEquity", gCryptocurrencyEquityFields, 16, "totalFundingFee"},
        {"openOrderRecord", openOrderRecordFields, 11, "intention"},
        {"openOrderQueuePosition", openOrderQueuePositionFields, 5, "depthWithBetterPrice"},
        {"openOrderAlgo", openOrderAlgoFields, 4, "expireTime"},
        {"openOrderOutput", openOrderOutputSchema, 8, "label"},
    };
    for (const FieldList& l : lists) {
        SCOPED_TRACE(l.name);
        ASSERT_EQ(l.fields.size(), l.count);
        EXPECT_EQ(l.fields.back().name, l.last);
    }
    // The crypto return summary has no benchmarkReturn field, while the multi-asset summary has it
    // at index 12.
    for (const Field& f : cryptoReturnSummarySchema) EXPECT_NE(f.name, "benchmarkReturn");
    EXPECT_EQ(multiReturnSummaryColNames[12], "benchmarkReturn");
}

TEST(BacktestSchema, OldBondLayoutMapsEveryKeyToADistinctColumn) {
    std::set<int> old;
    // at throws for a missing key, so every key from 0 to 14 must be present. The set then shows
    // that the 15 keys map to 15 distinct columns, the highest being 14.
    for (int k = 0; k < 15; ++k) old.insert(oldBondQuotationColIndex.at(k));
    EXPECT_EQ(old.size(), 15u);
    EXPECT_EQ(*old.rbegin(), 14);
    // The old settlement-type columns.
    EXPECT_EQ(oldBondQuotationColIndex.at(3), 9);
    EXPECT_EQ(oldBondQuotationColIndex.at(7), 10);
    EXPECT_EQ(oldBondQuotationColIndex.at(13), 11);
}

TEST(BacktestSchema, FieldsFromNamesAndTypes) {
    // convertSchemaField splits an array type into its element type plus isArray 1. A plain type
    // gets isArray 0.
    std::vector<Field> fields =
        convertSchemaField({"a", "b", "c"}, {DT_INT, static_cast<DATA_TYPE>(ARRAY_TYPE_BASE + DT_DOUBLE), DT_STRING});
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[0].name, "a");
    EXPECT_EQ(fields[1].type, DT_DOUBLE);
    EXPECT_EQ(fields[1].isArray, 1);
    EXPECT_EQ(fields[2].isArray, 0);
    // A copied list gains columns; the constant keeps its own.
    ColNames copy = stockBasicSnapshotColNames;
    copy.push_back("open");
    EXPECT_EQ(stockBasicSnapshotColNames.size(), 12u);
}

// Each set pairs order codes with categories of the same length. The codes are compared as ints in
// their listed order, and the first category of each of the five sets is LITERAL.
TEST(BacktestSchema, CheckPairsAndFieldSets) {
    struct Set {
        const char* name;
        const std::vector<OrderEnum>& codes;
        const std::vector<DATA_CATEGORY>& categories;
        std::vector<int> expectedCodes;
    } sets[] = {
        {"futures", userOrderEnums, userOrderCategories, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"algo", algoOrderEnums, algoOrderCategories, {0, 1, 2, 3, 4, 5, 9, 6, 7, 10, 8, 11}},
        {"bidAsk", bidAskAlgoOrderEnums, bidAskAlgoOrderCategories, {0, 1, 2, 3, 13, 14, 15, 16, 17, 18, 21, 22, 23}},
        {"stock", stockOrderEnums, stockOrderCategories, {0, 2, 3, 4, 6, 7}},
        {"bond", bondOrderEnums, bondOrderCategories, {0, 2, 3, 12, 14, 15, 17, 18, 7, 19, 20}},
    };
    for (const Set& s : sets) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(s.codes.size(), s.categories.size());
        std::vector<int> codes(s.codes.begin(), s.codes.end());
        EXPECT_EQ(codes, s.expectedCodes);
        EXPECT_EQ(s.categories[0], LITERAL);
    }
    EXPECT_EQ(bidAskAlgoOrderCategories.back(), LOGICAL);
    EXPECT_EQ(userOrderCategories[1], LITERAL);
    EXPECT_EQ(bondOrderCategories[10], LITERAL);
}

// callbackNames maps the eight UserCallbackType values 0 to 7 to their names. at on 8 throws
// out_of_range, so there is no ninth entry.
TEST(BacktestEngineConstants, CallbackNamesByKind) {
    ASSERT_EQ(callbackNames.size(), 8u);
    const char* names[] = {"initialize", "finalize", "beforeTrading", "afterTrading",
                           "onBar",      "onSnapshot", "onOrder",     "onTrade"};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(callbackNames.at(static_cast<UserCallbackType>(k)), names[k]);
    EXPECT_THROW(callbackNames.at(static_cast<UserCallbackType>(8)), std::out_of_range);
}

// The table made by createBacktestTable stores no rows. Each append hands the row to the callback,
// leaves inserted and error as they were and returns true, and size stays 0.
TEST(BacktestTradeTable, ReportsItsColumnsAndHandsEveryRowOn) {
    Fields fields{{"orderId", DT_LONG, 0}, {"price", DT_DECIMAL128, 0}, {"levels", DT_DOUBLE, 1}};
    std::vector<long long> seen;
    TableSP sink(createBacktestTable(fields, [&](std::vector<ConstantSP>& row) { seen.push_back(row[0]->getLong()); }));
    ASSERT_EQ(sink->columns(), 3);
    EXPECT_EQ(sink->getColumnName(2), "levels");
    EXPECT_EQ(sink->getColumnType(1), DT_DECIMAL128);
    EXPECT_EQ(sink->getColumnExtraParam(1), 8);
    EXPECT_EQ(sink->getColumnType(2), DT_DOUBLE);  // the array flag is not read
    for (long long id : {7, 8, 9}) {
        // The callback reads only the first value, so Void objects fill the other two columns.
        std::vector<ConstantSP> row{intScalar(id, DT_LONG), new Void(), new Void()};
        int inserted = -5;
        std::string error = "kept";
        EXPECT_TRUE(sink->append(row, inserted, error));
        EXPECT_EQ(inserted, -5);
        EXPECT_EQ(error, "kept");
    }
    EXPECT_EQ(seen, (std::vector<long long>{7, 8, 9}));
    EXPECT_EQ(sink->size(), 0);

    // A default-constructed TradeCallback is empty. append still calls it, and std::function
    // throws bad_function_call.
    TableSP silent(createBacktestTable(fields, TradeCallback()));
    std::vector<ConstantSP> row{intScalar(1, DT_LONG)};
    int inserted = 0;
    std::string error;
    EXPECT_THROW(silent->append(row, inserted, error), std::bad_function_call);

    // An exception thrown by the callback leaves append as the same type.
    TableSP failing(createBacktestTable(fields, [](std::vector<ConstantSP>&) { throw RuntimeException("booked"); }));
    EXPECT_THROW(failing->append(row, inserted, error), RuntimeException);

    // initTable makes one vector per field, each of the given length 5.
    std::vector<ConstantSP> columns = initTable(fields, 5);
    ASSERT_EQ(columns.size(), 3u);
    for (auto& c : columns) EXPECT_EQ(c->size(), 5);
    EXPECT_TRUE(getNames({}).empty());
    // An empty field list gives no names and a table with no columns.
    TableSP empty(createBacktestTable({}, TradeCallback()));
    EXPECT_EQ(empty->columns(), 0);
}

}  // namespace backtest_schema_test
}  // namespace qrn::BacktestPlugin
