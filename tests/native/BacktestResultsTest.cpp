// Output streams and the result records: positions, statistics, portfolios, status, open orders.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "BacktestResults.h"
#include "BacktestTableUtil.h"
#include "ContainerUtil.h"
#include "VectorUtil.h"
#include "ContainerTestValues.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "Session.h"
#include "Table.h"
#include "TradeDetailRows.h"

namespace qrn::BacktestPlugin {
namespace backtest_results_test {

using namespace qrn::testing;

// Collects a table's column names in column order, so a whole header can be compared with a single
// expectation.
std::vector<std::string> columnNames(const TableSP& t) {
    std::vector<std::string> names;
    for (int i = 0; i < t->columns(); ++i) names.push_back(t->getColumnName(i));
    return names;
}

// OTableStream builds its table from a Schema even when no row is written. A DECIMAL128 field gets
// scale 8, and a field whose third value is 1 becomes an array column of its type.
TEST(OutputStreams, TablesAndReusedDictionaries) {
    Schema schema;
    schema.setFields({{"qty", DT_DECIMAL128, 0}, {"levels", DT_DOUBLE, 1}, {"name", DT_STRING, 0}}, "out");
    OTableStream empty(schema);
    TableSP none = empty.getTable();
    EXPECT_EQ(none->getColumnType(0), DT_DECIMAL128);
    EXPECT_EQ(none->getColumnExtraParam(0), 8);
    EXPECT_EQ(none->getColumnType(1), ARRAY_TYPE_BASE + DT_DOUBLE);

    Schema flat;
    flat.setFields({{"a", DT_LONG, 0}, {"b", DT_DECIMAL128, 0}, {"c", DT_STRING, 0}}, "flat");
    OTableStream rows(flat);
    // Each row is written by chained setValue calls in schema order and closed with endRow. Three
    // rounds give a table of size 3.
    for (int r = 0; r < 3; ++r) {
        rows.setValue(static_cast<long long>(r)).setValue(decimal128(150000000)).setValue(std::string("x"));
        rows.endRow();
    }
    TableSP t = rows.getTable();
    EXPECT_EQ(t->size(), 3);
    EXPECT_EQ(columnNames(t), (std::vector<std::string>{"a", "b", "c"}));
    // With scale 8, decimal128(150000000) reads back as "1.50000000".
    EXPECT_EQ(t->getColumn(1)->getString(2), "1.50000000");

    // ODictStream fills one dictionary from its fields. rewind returns to the first field, so the
    // next setValue calls overwrite the earlier values.
    ODictStream dict({{"symbol", DT_STRING, 0}, {"qty", DT_DECIMAL128, 0}});
    dict.rewind();
    dict.setValue(std::string("BTC")).setValue(decimal128(100000000));
    DictionarySP first = dict.getDict();
    dict.rewind();
    dict.setValue(std::string("ETH")).setValue(decimal128(250000000));
    // getDict returns the same dictionary object each time. first therefore shows the second
    // write, "ETH" and 2.50000000, and a caller keeping an earlier result sees it change.
    EXPECT_EQ(first.get(), dict.getDict().get());
    EXPECT_EQ(first->getMember("symbol")->getString(), "ETH");
    EXPECT_EQ(first->getMember("qty")->getString(), "2.50000000");
    dict.rewind();
    dict.setValue(std::string("ok"));
    // Writing a string into the DECIMAL128 field throws a cast error that mentions String. rfind
    // with position 0 checks that the text starts with "cast from type<".
    std::string message = messageOf([&] { dict.setValue(std::string("not a decimal")); });
    EXPECT_EQ(message.rfind("cast from type<", 0), 0u) << message;
    EXPECT_NE(message.find("String"), std::string::npos) << message;
}

TEST(PositionResult, RowsTablesAndDailyHistory) {
    BacktestConfig config;
    PositionResult stock(config);
    std::string a = "A", b = "B";
    PosResData flat(false, a, 0, 0, 0, 0, 0, 0, 5, 50, 5, 55);
    PosResData held(true, b, 100, 0, 200, 10.5, 0, 0, 100, 1000, 0, 0);
    // flat comes back as a table row, while held and the next PosResData come back as dictionaries
    // read by member name.
    ConstantSP row = stock.getSingleRes(flat, false);
    ASSERT_TRUE(row->isTable());
    EXPECT_EQ(row->getColumn(0)->getString(0), "A");
    ConstantSP d1 = stock.getSingleRes(held, false);
    ConstantSP d2 = stock.getSingleRes(PosResData(true, a, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10), false);
    // The dictionary is reused between calls. d1 and d2 are one object, so after the second call
    // d1 shows symbol A and that call's values.
    EXPECT_EQ(d1.get(), d2.get());
    EXPECT_EQ(d1->getMember("symbol")->getString(), "A");
    EXPECT_EQ(d1->getMember("todaySellValue")->getDouble(), 10);

    // createMultiRes prepares the column vectors, appendToMultiRes adds at most one row per call,
    // and getMultiRes wraps the columns as a table. Of flat and held, only held is kept.
    std::vector<ConstantSP> cols = stock.createMultiRes(4, false);
    stock.appendToMultiRes(cols, flat, false, -1);
    stock.appendToMultiRes(cols, held, false, -1);
    TableSP all = stock.getMultiRes(cols);
    EXPECT_EQ(all->size(), 1);
    EXPECT_EQ(all->getColumn(0)->getString(0), "B");
    EXPECT_EQ(all->getColumn(4)->getDouble(0), 10.5);
    // Kept on request (the futures and option tables for all symbols), with its day's volumes.
    cols = stock.createMultiRes(4, false);
    // The trailing true keeps flat as well, and its column 7 is expected to hold 5.
    stock.appendToMultiRes(cols, flat, false, -1, true);
    all = stock.getMultiRes(cols);
    ASSERT_EQ(all->size(), 1);
    EXPECT_EQ(all->getColumn(0)->getString(0), "A");
    EXPECT_EQ(all->getColumn(7)->getLong(0), 5);

    BacktestConfig bondConfig;
    bondConfig.strategy = Strategy(BOND);
    // With a BOND strategy, createMultiRes and appendToMultiRes take true and the longer
    // PosResData form. The single row is kept.
    PositionResult bond(bondConfig);
    std::vector<ConstantSP> bcols = bond.createMultiRes(2, true);
    bond.appendToMultiRes(bcols, PosResData(false, a, 1000, 0, 99, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11), true, -1);
    EXPECT_EQ(bond.getMultiRes(bcols)->size(), 1);

    // A multi-asset stock account: assetType last among positions, second among statistics.
    BacktestConfig multi;
    // isMultiAssetAccount adds an assetType member, reported as "stock" for this account.
    multi.isMultiAssetAccount = true;
    PositionResult account(multi);
    ConstantSP accountRow = account.getSingleRes(held, false);
    EXPECT_EQ(accountRow->getMember("assetType")->getString(), "stock");
    // The daily columns are built by hand, with a string first column and the rest from
    // dailyPositionColTypes. The date 19000 passed last lands in column 1, and assetType is the
    // last vector.
    std::vector<ConstantSP> daily = {Util::createVector(DT_STRING, 0, 1)};
    for (size_t i = 1; i < dailyPositionColTypes.size(); ++i)
        daily.emplace_back(Util::createVector(dailyPositionColTypes[i], 0, 1));
    account.appendToMultiRes(daily, held, false, 19000);
    EXPECT_EQ(daily[1]->getInt(0), 19000);
    EXPECT_EQ(daily.back()->getDouble(0), 0);

    // With a multi-asset config, IntradayPosStat puts assetType second among its column names.
    IntradayPosStat stats(multi);
    EXPECT_EQ(stats.getColumnNames()[1], "assetType");
    ConstantSP s = stats.getSingleRes(IntradayPosStatData("A", 19000, 0, 0, 10, 100, 0, 0, 5, 60));
    EXPECT_EQ(s->getMember("todayBuyOpenAvgPrice")->getDouble(), 0);
    EXPECT_EQ(s->getMember("todayBuyCloseAvgPrice")->getDouble(), 12);
    std::vector<ConstantSP> scols = stats.createMultiRes(2);
    stats.appendToMultiRes(scols, IntradayPosStatData("A", 19000, 0, 0, 0, 0, 0, 0, 0, 0));
    stats.appendToMultiRes(scols, IntradayPosStatData("B", 19000, 0, 0, 0, 0, 0, 0, 3, 30));
    // Of the two rows appended, only B's is kept. A's arguments after the date are all zero.
    EXPECT_EQ(stats.getMultiRes(scols)->size(), 1);
}

// Each case gives the expected size of the real-time and daily column lists, and the index of the
// total-equity column, for one strategy group and config. A non-empty benchmark adds two daily
// columns for a plain stock account, but not for a multi-asset one. hasBottomPosition adds one
// MARGIN column. CRYPTO gets no columns here.
TEST(PortfoliosData, ColumnsPerGroupAndSharedCells) {
    struct Case {
        int group;
        std::string benchmark;
        bool bottom;
        bool multiAccount;
        size_t realTime;
        size_t daily;
        int equity;
    } cases[] = {
        {STOCK, "000300.XSHG", false, false, 13, 15, 6}, {STOCK, "", false, false, 13, 13, 6},
        {STOCK, "000300.XSHG", false, true, 13, 13, 6},  {MARGIN, "", true, false, 22, 22, 15},
        {MARGIN, "", false, false, 21, 21, 15},          {FUTURES, "", false, false, 13, 13, 6},
        {OPTION, "", false, false, 14, 14, 7},           {BOND, "", false, false, 9, 9, 3},
        {MULTI_ASSET, "", false, false, 16, 16, 8},      {CRYPTO, "x", false, false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.group);
        BacktestConfig config;
        config.benchmark = c.benchmark;
        config.hasBottomPosition = c.bottom;
        config.isMultiAssetAccount = c.multiAccount;
        PortfoliosData p(Strategy(c.group), config);
        EXPECT_EQ(p.getColumnNames().size(), c.realTime);
        EXPECT_EQ(p.getDailyColumns().size(), c.daily);
        EXPECT_EQ(p.getTotalEquityColumn(), c.equity);
        if (c.group == MARGIN) {
            // The bottom net value index is 21 for MARGIN whether or not the bottom position is
            // on. With it on, 21 is the last of 22 columns, named bottomNetValue.
            EXPECT_EQ(p.getBottomNetValueColumn(), 21);
            if (c.bottom) EXPECT_EQ(p.getColumnNames().back(), "bottomNetValue");
        }
        // MULTI_ASSET keeps four account tables.
        if (c.group == MULTI_ASSET) EXPECT_EQ(p.accountTables.size(), 4u);
    }
    BacktestConfig config;
    PortfoliosData stock(Strategy(STOCK), config);
    // For a config not made by createBacktester, the real-time result is a table, and setDouble(5,
    // ...) writes its column 5.
    stock.setDouble(5, 1234.5, false, false);
    EXPECT_EQ(stock.getRealTimeResult().getAs<Table>()->getColumn(5)->getDouble(0), 1234.5);
    stock.setInt(0, 19000, false, false);
    // appendTableCols adds the daily column vectors as a row of the daily table. The const_cast is
    // needed because getDailyColumns returns a const reference.
    appendTableCols(stock.getDailyTable(), const_cast<std::vector<ConstantSP>&>(stock.getDailyColumns()));
    EXPECT_EQ(stock.getDailyTable()->size(), 1);

    // With createdByCreateBacktester set, the real-time result is a dictionary read by member. The
    // value written to index 1 of the FUTURES layout is read back as margin.
    config.createdByCreateBacktester = true;
    PortfoliosData asDict(Strategy(FUTURES), config);
    asDict.setDouble(1, 7.5, true, true);
    EXPECT_EQ(asDict.getRealTimeResult()->getMember("margin")->getDouble(), 7.5);

    Schema summary;
    summary.setFields(cryptoReturnSummarySchema, "summary");
    // One field is set by hand, then the ReturnSummary is streamed. A cursor of 15 means the
    // operator wrote 14 fields and filled the schema. This schema has no benchmarkReturn column,
    // so the 5 set on r has nowhere to go.
    OTableStream stream(summary);
    stream.setValue(std::string("spot"));
    ReturnSummary r;
    r.totalReturn = 0.1;
    r.maxMarginRatio = 0.9;
    r.benchmarkReturn = 5;
    stream << r;
    EXPECT_EQ(stream.getCursor(), 15u);
    stream.endRow();
    TableSP t = stream.getTable();
    EXPECT_EQ(t->getColumn(1)->getDouble(0), 0.1);
    EXPECT_EQ(t->getColumn(14)->getDouble(0), 0.9);
}

// BacktestStatusData keeps one engine's status, taken from the session heap and the engine name,
// and reports it as a one-row table.
TEST(BacktestStatusData, StatusTableAndTransitions) {
    SessionSP session = DerevoDOLib::createSession();
    BacktestStatusData status(session->getHeap().get(), "engine1");
    TableSP t = status.getStatusTable();
    // A fresh status reads OK, with an empty error, zero indicators and a snapshotTimestamp of 0
    // that is not null.
    EXPECT_EQ(columnNames(t),
              (std::vector<std::string>{"name", "user", "status", "lastErrMsg", "numIndicators", "snapshotTimestamp"}));
    EXPECT_EQ(t->getColumn(0)->getString(0), "engine1");
    EXPECT_EQ(t->getColumn(1)->getString(0), status.user);
    EXPECT_EQ(t->getColumn(2)->getString(0), "OK");
    EXPECT_EQ(t->getColumn(3)->getString(0), "");
    EXPECT_EQ(t->getColumn(4)->getLong(0), 0);
    EXPECT_EQ(t->getColumnType(5), DT_TIMESTAMP);
    EXPECT_EQ(t->getColumn(5)->getLong(0), 0);
    EXPECT_FALSE(t->getColumn(5)->isNull(0));
    EXPECT_FALSE(status.stopped);
    TableSP again = status.getStatusTable();
    // Each call builds a new table, so a table already held does not follow later updates. That is
    // why t is fetched again after the updates.
    EXPECT_NE(again.get(), t.get());

    // Code 1 reads FATAL and sets stopped. Code 7, below, reads END and also sets stopped, with
    // lastErrMsg left empty.
    status.updateStatus(1);
    status.updateLastErrMsg("boom");
    t = status.getStatusTable();
    EXPECT_EQ(t->getColumn(2)->getString(0), "FATAL");
    EXPECT_EQ(t->getColumn(3)->getString(0), "boom");
    EXPECT_TRUE(status.stopped);

    BacktestStatusData ended(session->getHeap().get(), "engine2");
    ended.updateStatus(7);
    EXPECT_EQ(ended.getStatusTable()->getColumn(2)->getString(0), "END");
    EXPECT_EQ(ended.getStatusTable()->getColumn(3)->getString(0), "");
    EXPECT_TRUE(ended.stopped);
}

// setLayout picks the optional column groups, and rowColumns returns one vector per column for a
// record. The counts imply 11 base columns, one more for each of yield, quoteParty, orderInfo,
// seqNum and tradeSeqNum, and four for algorithm orders.
TEST(TradeDetailRows, AlgorithmColumnsEndEveryLayout) {
    struct Case {
        bool yield, quoteParty, orderInfo, seqNum, tradeSeqNum, algo;
        size_t columns;
    };
    for (const Case& c : {Case{false, false, false, false, false, true, 15}, Case{false, false, true, true, true, true, 18},
                          Case{false, false, true, true, true, false, 14}, Case{true, false, true, true, false, true, 18},
                          Case{true, true, true, true, true, true, 20}}) {
        TradeDetailRows rows;
        rows.setLayout(c.yield, c.quoteParty, c.orderInfo, false, c.seqNum, c.tradeSeqNum, c.algo);
        TradeDetailRecord& r = rows.add();
        r.yield = 0.025;
        r.quoteParty = "P1";
        r.seqNum = 3;
        r.algoOrderType = 8;
        r.motherOrderId = 41;
        r.timeInForce = 2;
        r.expireTime = 1700000000000LL;
        std::vector<ConstantSP> cols = rows.rowColumns(r);
        ASSERT_EQ(cols.size(), c.columns);
        // The bond columns come right after label.
        if (c.yield) {
            EXPECT_EQ(cols[11]->getType(), DT_DOUBLE);
            EXPECT_DOUBLE_EQ(cols[11]->getDouble(0), 0.025);
        }
        if (c.quoteParty) {
            EXPECT_EQ(cols[12]->getType(), DT_STRING);
            EXPECT_EQ(cols[12]->getString(0), "P1");
        }
        if (!c.algo) continue;
        // The algorithm columns are the last four in every layout: INT, LONG, INT and TIMESTAMP,
        // holding 8, 41, 2 and the expire time from the record.
        size_t at = c.columns - 4;
        EXPECT_EQ(cols[at]->getType(), DT_INT);
        EXPECT_EQ(cols[at + 1]->getType(), DT_LONG);
        EXPECT_EQ(cols[at + 2]->getType(), DT_INT);
        EXPECT_EQ(cols[at + 3]->getType(), DT_TIMESTAMP);
        EXPECT_EQ(cols[at]->getInt(0), 8);
        EXPECT_EQ(cols[at + 1]->getLong(0), 41);
        EXPECT_EQ(cols[at + 2]->getInt(0), 2);
        EXPECT_EQ(cols[at + 3]->getLong(0), 1700000000000LL);
        // seqNum sits just before the algorithm block, or two places before it when tradeSeqNum is
        // also output.
        if (c.seqNum) EXPECT_EQ(cols[at - (c.tradeSeqNum ? 2 : 1)]->getLong(0), 3);
    }
}

// With no output options, the table has 11 columns whatever the two flags. With every option set
// it has 25.
TEST(OpenOrderRecordData, ColumnsSequenceNumbersAndJitOrders) {
    BacktestConfig none;
    EXPECT_EQ(OpenOrderRecordData(none, false, false).getTable()->columns(), 11);
    EXPECT_EQ(OpenOrderRecordData(none, false, true).getTable()->columns(), 11);
    BacktestConfig all;
    all.outputQueuePosition = 1;
    all.outputSeqNum = true;
    all.outputTradeSeqNum = true;
    all.enableAlgoOrder = true;
    all.outputOrderInfo = true;
    OpenOrderRecordData record(all, true, true);
    // fill takes seq by reference and advances it once per row. The rows get 10, 11 and 12, and
    // seq is left at 13.
    long long seq = 10;
    for (int r = 0; r < 3; ++r) {
        record.fill(r, "A", 1, 1000, 9.5, 100, 0, 0, 0, "lbl", seq);
        record.fillAlgorighm(5, 7, 1, 2000);
        record.getStream().endRow();
    }
    TableSP t = record.getTable();
    ASSERT_EQ(t->columns(), 25);
    EXPECT_EQ(t->size(), 3);
    EXPECT_EQ(seq, 13);
    int seqColumn = t->getColumnIndex("seqNum");
    EXPECT_EQ(texts(t->getColumn(seqColumn)), (std::vector<std::string>{"10", "11", "12"}));
    EXPECT_EQ(t->getColumn(t->getColumnIndex("orderStatus"))->getInt(1), -3);
    // The fill calls set no yield, tradeSeqNum or queue depth, so those cells are expected to be
    // null. expireTime closes the table at index 24.
    EXPECT_TRUE(t->getColumn(t->getColumnIndex("yield"))->isNull(0));
    EXPECT_TRUE(t->getColumn(t->getColumnIndex("tradeSeqNum"))->isNull(2));
    EXPECT_TRUE(t->getColumn(t->getColumnIndex("depthWithBetterPrice"))->isNull(0));
    EXPECT_EQ(t->getColumnName(24), "expireTime");

    // The first member holds 10 column names without the flag and 15 with it. updateTime is the
    // ninth name.
    auto matching = prepraeMatchingOpenOrders(false);
    EXPECT_EQ(matching.first.size(), 10u);
    EXPECT_EQ(matching.first[8], "updateTime");
    EXPECT_EQ(prepraeMatchingOpenOrders(true).first.size(), 15u);

    std::vector<Field> fields = convertSchemaField(openOrderColNames, openOrderColTypes);
    // The JIT class is made from the open-order schema fields. getOpenOrdersByJIT reads the order
    // map through it.
    auto cls = createJITClass("openOrder", fields, false).first;
    std::map<long long, GeneralOrderInfo> orders;
    for (long long id : {5, 6, 7}) {
        GeneralOrderInfo o;
        o.orderId = id;
        o.symbol = "A";
        o.orderQty = 100;
        o.tradeQty = 30;
        o.algoOrderType = id == 7 ? 8 : 0;
        orders[id] = o;
    }
    // With empty filters, orders 5 and 6 come back and order 7, the only one with a non-zero
    // algoOrderType, does not. openQty is orderQty less tradeQty, so 100 - 30 = 70.
    ConstantSP every = getOpenOrdersByJIT("", {}, "", 4, orders, cls, fields);
    EXPECT_EQ(every->size(), 2);
    EXPECT_EQ(every->get(0)->getMember(std::string("openQty"))->getLong(), 70);
    // With the id list {5, 99}, only order 5 matches, and the id 99, which is absent from the map,
    // adds nothing.
    EXPECT_EQ(getOpenOrdersByJIT("", {5, 99}, "", 4, orders, cls, fields)->size(), 1);
}

}  // namespace backtest_results_test
}  // namespace qrn::BacktestPlugin
