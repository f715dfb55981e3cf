// onOrder and onTrade arguments, trade batches and the dividend table reader.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "CallbackArgs.h"
#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "Table.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_callback_args_test {

using namespace qrn::testing;

// Key names of a dictionary, in the order its keys() gives them, so they can be compared with an
// expected key list.
std::vector<std::string> keysOf(const ConstantSP& dict) { return texts(dict->keys()); }

// Counts its calls and keeps the second argument of the last one.
class Capture : public FunctionDef {
public:
    Capture() : FunctionDef(USERDEFFUNC, "capture", 0, 2) {}
    // Reads args[1] with no size check, so it relies on each caller passing at least two
    // arguments; the heap pointer is ignored, which lets the tests pass nullptr.
    ConstantSP call(Heap*, std::vector<ConstantSP>& args) override {
        ++calls;
        last = args[1];
        return new Void();
    }
    ConstantSP getInstance() const override { return new Void(); }
    ConstantSP getValue() const override { return new Void(); }
    // Read back by the tests through a static_cast of the FunctionDefSP that holds this object.
    int calls = 0;
    ConstantSP last;
};

TEST(OnOrderData, KeysValuesAndForms) {
    // With createdByCreateBacktester set, each notice is a bare dictionary; the option config
    // below leaves it unset and gets a one-element tuple instead.
    BacktestConfig plain;
    plain.createdByCreateBacktester = true;
    OnOrderData stock(plain);
    // Eleven base keys, which every config shown here starts with.
    EXPECT_EQ(stock.getKeys(), (std::vector<std::string>{"orderId", "symbol", "timestamp", "qty", "price", "status",
                                                          "direction", "tradeQty", "tradeValue", "label", "updateTime"}));
    BacktestConfig futures;
    futures.strategy = Strategy(FUTURES);
    futures.isMultiAssetAccount = true;
    futures.outputSeqNum = true;
    futures.outputTradeSeqNum = true;
    OnOrderData futuresOrders(futures);
    const std::vector<std::string>& futuresKeys = futuresOrders.getKeys();
    // Everything after the eleven base keys: symbolSource for futures, then account, seqNum and
    // tradeSeqNum, each turned on by its own flag.
    std::vector<std::string> optional(futuresKeys.begin() + 11, futuresKeys.end());
    EXPECT_EQ(optional, (std::vector<std::string>{"symbolSource", "account", "seqNum", "tradeSeqNum"}));
    BacktestConfig option;
    option.strategy = Strategy(OPTION);
    // An option config with none of the optional flags keeps only the eleven base keys.
    EXPECT_EQ(OnOrderData(option).getKeys().size(), 11u);
    BacktestConfig bond;
    bond.strategy = Strategy(BOND);
    bond.createdByCreateBacktester = true;
    OnOrderData bonds(bond);
    // The bond form has four keys more than the base; bidTotalVolume and askTotalVolume, read
    // below, are two of them.
    ASSERT_EQ(bonds.getKeys().size(), 15u);

    GeneralOrderInfo order;
    order.orderId = 9;
    order.symbol = "A";
    order.status = 2;
    // With status 2 the notice reports the cancelled quantity in tradeQty and a tradeValue of 0,
    // instead of the filled 60 and 600; 40.7 reads back as 40 through getLong.
    order.cancelQty = 40.7;
    order.tradeQty = 60;
    order.tradeValue = 600;
    ConstantSP dict = stock.getOnOrderArgs(order);
    EXPECT_EQ(dict->getMember("tradeQty")->getLong(), 40);
    EXPECT_EQ(dict->getMember("tradeValue")->getDouble(), 0);
    // Status 0 reports the filled tradeQty of 60 itself.
    order.status = 0;
    // A notice still held keeps its values: the next one is a dictionary of its own.
    ConstantSP next = stock.getOnOrderArgs(order);
    EXPECT_NE(next.get(), dict.get());
    EXPECT_EQ(dict->getMember("tradeQty")->getLong(), 40);
    EXPECT_EQ(next->getMember("tradeQty")->getLong(), 60);
    // One nobody holds any more is refilled in place, unless it was written to.
    const Constant* unheld = next.get();
    next = ConstantSP();
    ConstantSP again = stock.getOnOrderArgs(order);
    EXPECT_EQ(again.get(), unheld);
    // A write makes the dictionary unfit for reuse: the next call builds a new one, and the 99
    // written here does not leak into it.
    ASSERT_TRUE(again->set(stringScalar("status"), intScalar(99)));
    again = ConstantSP();
    ConstantSP afterWrite = stock.getOnOrderArgs(order);
    EXPECT_NE(afterWrite.get(), unheld);
    EXPECT_EQ(afterWrite->getMember("status")->getInt(), 0);

    GeneralOrderInfo bondOrder;
    bondOrder.status = 2;
    bondOrder.cancelQty = 30;
    // With cancelOnBidSide false, the cancelled 30 is counted on the ask side and the bid total
    // stays 0.
    bondOrder.cancelOnBidSide = false;
    ConstantSP b = bonds.getOnOrderArgs(bondOrder);
    EXPECT_EQ(b->getMember("bidTotalVolume")->getLong(), 0);
    EXPECT_EQ(b->getMember("askTotalVolume")->getLong(), 30);

    OnOrderData tuples(option);
    // Without createdByCreateBacktester the same order comes back as a vector holding one
    // dictionary.
    ConstantSP tuple = tuples.getOnOrderArgs(order);
    ASSERT_TRUE(tuple->isVector());
    EXPECT_EQ(tuple->size(), 1);
    EXPECT_TRUE(tuple->get(0)->isDictionary());

    // Legs of two-sided quotes report their quote.
    BacktestConfig algo = plain;
    // Algo orders must be enabled before notices for two-sided quote legs are built.
    algo.enableAlgoOrder = true;
    OnOrderData quotes(algo);
    BilateralQuotes map;
    GeneralOrderInfo leg;
    leg.motherOrderId = 77;
    // A leg whose mother type is 8 is looked up in the map by motherOrderId; with the map still
    // empty, the lookup fails and the message names id 77.
    leg.motherAlgoOrderType = 8;
    leg.direction = 1;
    leg.status = 2;
    EXPECT_EQ(messageOf([&] { quotes.getOnOrderBilateralArgs(leg, map); }),
              "[PLUGIN::BACKTEST] Can't get mother order info, order id is 77");
    GeneralOrderInfo quote;
    quote.orderId = 77;
    quote.bidQty = 10;
    quote.askQty = 10;
    map[77] = quote;
    // Direction 1 is counted on the bid side. The leg's status 2 clears bidVolumeRemain while the
    // ask side keeps its 10, and the status is written back into the quote held in the map.
    ConstantSP q = quotes.getOnOrderBilateralArgs(leg, map);
    EXPECT_EQ(q->getMember("bidVolumeRemain")->getLong(), 0);
    EXPECT_EQ(q->getMember("askVolumeRemain")->getLong(), 10);
    EXPECT_EQ(map[77].bidOrderStatus, 2);

    FunctionDefSP capture = new Capture();
    stock.initOnOrderFunc(capture, false);
    // A single order notice gives exactly one call to the registered function.
    stock.callOnOrder(nullptr, order, new Void(), map);
    EXPECT_EQ(static_cast<Capture*>(capture.get())->calls, 1);
}

TEST(OnTradeData, KeysAndBatches) {
    BacktestConfig config;
    config.createdByCreateBacktester = true;
    config.outputSeqNum = true;
    OnTradeData trades(config);
    GeneralOrderInfo order;
    order.orderId = 3;
    order.symbol = "A";
    order.tradeQty = 300;
    order.tradeValue = 3100;
    order.direction = 1;
    BilateralQuotes quotes;
    // tradeValue in the dictionary is the third argument (1000), while totalValue is the order's
    // cumulative tradeValue (3100).
    ConstantSP t = trades.setTradeDict(order, 10.5, 1000, 10, 100, 1.5, 7, 8, quotes, 0);
    // seqNum is the last key because outputSeqNum is set.
    EXPECT_EQ(keysOf(t), (std::vector<std::string>{"orderId", "symbol", "tradePrice", "tradeQty", "tradeValue",
                                                   "totalFee", "totalVolume", "totalValue", "direction", "tradeTime",
                                                   "orderPrice", "label", "seqNum"}));
    EXPECT_EQ(t->getMember("tradeValue")->getDouble(), 1000);
    EXPECT_EQ(t->getMember("totalValue")->getDouble(), 3100);

    BacktestConfig bond;
    bond.strategy = Strategy(BOND);
    // In the bond form, positions 6–10 hold bid and ask totals in place of totalVolume and
    // totalValue. The last argument, 2, is reported as direction even though the order's direction
    // is 1.
    ConstantSP bt = OnTradeData(bond).setTradeDict(order, 1, 1, 1, 1, 0, 0, 0, quotes, 2);
    std::vector<std::string> bondKeys = keysOf(bt);
    EXPECT_EQ(std::vector<std::string>(bondKeys.begin() + 6, bondKeys.begin() + 11),
              (std::vector<std::string>{"bidTotalQty", "bidTotalValue", "askTotalQty", "askTotalValue", "direction"}));
    EXPECT_EQ(bt->getMember("direction")->getInt(), 2);

    GeneralOrderInfo leg;
    leg.motherOrderId = 5;
    leg.motherAlgoOrderType = 8;
    // A leg of mother type 8 needs its quote in the map here as well, so an empty map gives the
    // same lookup error.
    EXPECT_EQ(messageOf([&] { trades.setTradeDict(leg, 1, 1, 1, 1, 0, 0, 0, quotes, 0); }),
              "[PLUGIN::BACKTEST] Can't get mother order info, order id is 5");

    struct Case {
        bool passDictionary;
        size_t fills;
        int calls;
    } cases[] = {{true, 3, 3}, {false, 3, 1}, {true, 0, 0}, {false, 0, 0}};
    for (const Case& c : cases) {
        BacktestConfig cfg;
        cfg.createdByCreateBacktester = c.passDictionary;
        OnTradeData data(cfg);
        FunctionDefSP capture = new Capture();
        data.initOnTradeFunc(capture, false);
        // The same dictionary repeated `fills` times; only the number of calls and the batch size
        // are checked.
        std::vector<ConstantSP> batch(c.fills, t);
        data.callOnTrade(nullptr, batch, new Void());
        auto* cap = static_cast<Capture*>(capture.get());
        EXPECT_EQ(cap->calls, c.calls);
        // In batch form the last (and only) call receives a vector with all three fills.
        if (!c.passDictionary && c.fills) EXPECT_EQ(cap->last->size(), 3);
    }

    std::vector<std::vector<ConstantSP>> pending(4, std::vector<ConstantSP>{intScalar(1)});
    // The list takes over the pending rows and leaves the source vector empty; the trades table
    // starts with no rows.
    TradeRecordList list(pending);
    EXPECT_TRUE(pending.empty());
    EXPECT_EQ(list.rows.size(), 4u);
    EXPECT_EQ(list.trades->size(), 0);
}

// Builds a 12-column dividend table in which every row is the same. Column 0 is the symbol.
// Columns 1–6 are dates; the cases below use 3 as recordDate, 4 as exDate, 5 as payDate and 6 as
// divListDate. Columns 7–11 are ratio and price doubles that default to 0. `change` edits the
// columns before the table is created.
TableSP dividends(std::function<void(std::vector<ConstantSP>&)> change = nullptr, int rows = 1) {
    std::vector<ConstantSP> cols;
    cols.push_back(stringVector(std::vector<std::string>(rows, "600000.XSHG")));
    for (int d : {19000, 19001, 19010, 19020, 19030, 19040}) cols.push_back(intVector(std::vector<long long>(rows, d), DT_DATE));
    for (int i = 0; i < 5; ++i) cols.push_back(doubleVector(std::vector<double>(rows, 0.0)));
    if (change) change(cols);
    return Util::createTable(dividendColNames, cols);
}

TEST(DividendInfo, ChecksRowsOnACopyBeforeFilingThem) {
    const std::string P = "[PLUGIN::BACKTEST] ";
    auto setDouble = [](int col, int row, double v) {
        return [=](std::vector<ConstantSP>& c) { c[col]->setDouble(row, v); };
    };
    struct Case {
        const char* name;
        TableSP table;
        std::string message;
    } cases[] = {
        {"record = ex", dividends([](std::vector<ConstantSP>& c) { c[3]->setInt(0, 19020); }),
         P + "recordDate should less than exDate."},
        {"bonus listed before ex", dividends([](std::vector<ConstantSP>& c) {
             // bonusRatio above zero with divListDate (19019) one day before exDate (19020).
             c[7]->setDouble(0, 0.3);
             c[6]->setInt(0, 19019);
         }),
         P + "exDate should not greater than divListDate when bonusRatio add capitalConversion is greater than zero."},
        {"paid before ex", dividends([](std::vector<ConstantSP>& c) {
             // A cash dividend whose payDate (19019) comes one day before exDate.
             c[9]->setDouble(0, 0.5);
             c[5]->setInt(0, 19019);
         }),
         P + "exDate should not greater than payDate when afterTaxCashDiv is greater than zero."},
        {"paid on ex", dividends([](std::vector<ConstantSP>& c) {
             // payDate equal to exDate is accepted: only a payDate earlier than exDate is
             // rejected.
             c[9]->setDouble(0, 0.5);
             c[5]->setInt(0, 19020);
         }),
         "no exception"},
        {"allot without price", dividends([](std::vector<ConstantSP>& c) {
             // allotRatio is above zero, but allotPrice is null instead of a positive value.
             c[11]->setDouble(0, 0.3);
             c[10]->setNull(0);
         }),
         P + "allotPrice should greater than zero when allotRatio is greater than zero."},
        {"null ratios, listed before ex", dividends([](std::vector<ConstantSP>& c) {
             // With both ratios null, the divListDate check does not apply, so a list date before
             // exDate passes.
             c[7]->setNull(0);
             c[8]->setNull(0);
             c[6]->setInt(0, 19000);
         }),
         "no exception"},
        {"code column", Util::createTable({"code"}, {stringVector({"x"})}),
         P + "Invalid config: invalid schema of stockDividend, the num of columns should be 12."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DividendInfo info;
        // messageOf yields "no exception" when the call returns normally, which is how the passing
        // cases are expected.
        EXPECT_EQ(messageOf([&] { convertDividendTb(c.table, info); }), c.message);
    }
    std::vector<std::string> renamed = dividendColNames;
    renamed[0] = "code";
    // An empty table with the right column types; the checker still rejects it because column 0 is
    // named code.
    TableSP codeTable = Util::createTable(renamed, dividendColTypes, 0, 0);
    DividendInfo info;
    EXPECT_EQ(messageOf([&] { convertDividendTb(codeTable, info); }),
              P + "Column 0 is invalid, should be symbol (STRING type).");

    // A failing second row files nothing and leaves the caller's nulls alone.
    TableSP twoRows = dividends(
        [](std::vector<ConstantSP>& c) {
            // Row 0 holds a null bonusRatio that the checks must not overwrite. Row 1 fails
            // because its recordDate equals its exDate.
            c[7]->setNull(0);
            c[3]->setInt(1, 19020);
        },
        2);
    DividendInfo untouched;
    EXPECT_NE(messageOf([&] { convertDividendTb(twoRows, untouched); }), "no exception");
    // Nothing from row 0 is filed: byExDate is either never created or still empty.
    EXPECT_TRUE(untouched.byExDate.isNull() || untouched.byExDate->size() == 0);
    EXPECT_TRUE(twoRows->getColumn(7)->isNull(0));

    // Two symbols on one ex-date; the same symbol twice keeps the later row; a second table adds.
    TableSP two = dividends(
        [](std::vector<ConstantSP>& c) {
            // The second row has a different symbol and recordDate 19005, but shares exDate 19020
            // with the first row.
            c[0]->setString(1, QuorinString("000001.XSHE"));
            c[3]->setInt(1, 19005);
        },
        2);
    DividendInfo filed;
    convertDividendTb(two, filed);
    // byExDate is keyed by exDate and then by symbol, so both rows sit under 19020. Only the first
    // row is filed under recordDate 19010.
    EXPECT_EQ(filed.byExDate->getMember(intScalar(19020))->size(), 2);
    EXPECT_EQ(filed.byRecordDate->getMember(intScalar(19010))->size(), 1);
    ConstantSP row = filed.byExDate->getMember(intScalar(19020))->getMember("600000.XSHG");
    EXPECT_EQ(row->getMember("bonusRatio")->getDouble(), 0.0);
    // Same symbol and exDate as the filed row, so this row replaces it instead of adding a second
    // entry.
    TableSP later = dividends([](std::vector<ConstantSP>& c) { c[7]->setDouble(0, 0.1); });
    convertDividendTb(later, filed);
    EXPECT_EQ(filed.byExDate->getMember(intScalar(19020))->getMember("600000.XSHG")->getMember("bonusRatio")->getDouble(),
              0.1);
    EXPECT_EQ(filed.byExDate->size(), 1);
}

}  // namespace backtest_callback_args_test
}  // namespace qrn::BacktestPlugin
