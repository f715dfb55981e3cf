// The bond engine's arithmetic: mid values, coupon dates and accrued interest,
// DV01, the position analytics against the host's own bond functions, quote-only
// interbank rows, and the open-order records of the bond layout.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>

#include "BacktestEngineRegistry.h"
#include "BacktestService.h"
#include "Bond/BondAnalytics.h"
#include "Bond/BondBacktestEngine.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "FunctionDef.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {
namespace backtest_bond_test {

// Tests the bond engine's arithmetic helpers directly, then checks its behaviour through a
// BondAccount built by the Engine fixture. The fixture opens a session, registers the host
// functions, fills a config from a dictionary and gives the engine a two-row reference table.
// Expected values come from the host's own date parsing and bond functions called on the session
// heap, so analytics are checked against the host rather than against copied formulas. The
// engine's current trade date is state shared between calls: analytics and yields settle on it, so
// each test sets it before asking. Quote tests call updateCfetsQuotation in sequence, and each
// call starts from the price and yield the previous one left.
constexpr int D2024_01_01 = 19723;
constexpr int D2029_01_01 = 21550;

// Builds a zero-padded "YYYY.MM.DD" text, such as "2024.04.10" for (2024, 4, 10), and returns the
// day number the host parses from it.
int day(int y, int m, int d) {
    // Day number through the host's own date parsing: the tests do not trust the code under test.
    ConstantSP date(Date::parseDate(std::to_string(y) + "." + (m < 10 ? "0" : "") + std::to_string(m) + "." +
                                    (d < 10 ? "0" : "") + std::to_string(d)));
    return date->getInt();
}

// Two quoted sides and the mid the helper must return for them.
struct MidCase {
    double a, b, mid;
};

class BondMid : public ::testing::TestWithParam<MidCase> {};

// A side counts only when positive. A zero, negative or NaN side leaves the other side alone, so
// (0, 101.5) gives 101.5, and two unusable sides give 0.
TEST_P(BondMid, TakesThePositiveSides) {
    const MidCase& c = GetParam();
    EXPECT_DOUBLE_EQ(bondMidValue(c.a, c.b), c.mid);
}

INSTANTIATE_TEST_SUITE_P(BacktestBond, BondMid,
                         ::testing::Values(MidCase{0, 101.5, 101.5}, MidCase{100.2, 0, 100.2}, MidCase{100, 101, 100.5},
                                         MidCase{-1, -2, 0}, MidCase{NAN, 101.5, 101.5}));

class BondMidYield : public ::testing::TestWithParam<MidCase> {};

// Negative yields are real quotes: (-0.31, -0.29) gives -0.30 and (-0.2, 0.4) gives 0.1. Only
// zero, NaN and -DBL_MAX count as missing, so (0, -0.25) gives -0.25.
TEST_P(BondMidYield, KeepsTheSignOfQuotedYields) {
    const MidCase& c = GetParam();
    EXPECT_DOUBLE_EQ(bondMidYield(c.a, c.b), c.mid);
}

INSTANTIATE_TEST_SUITE_P(BacktestBond, BondMidYield,
                         ::testing::Values(MidCase{-0.31, -0.29, -0.30}, MidCase{-0.2, 0.4, 0.1}, MidCase{0, -0.25, -0.25},
                                         MidCase{-0.25, 0, -0.25}, MidCase{2.8, 3.0, 2.9}, MidCase{NAN, -0.1, -0.1},
                                         MidCase{-DBL_MAX, 2.5, 2.5}, MidCase{0, 0, 0}));

// Reference data for one bond, a query date and the last coupon date expected on or before it.
struct AccrualCase {
    const char* name;
    int frequency;
    int valueDate, maturityDate, date;
    int lastCoupon;
};

class BondAccrual : public ::testing::TestWithParam<AccrualCase> {};

TEST_P(BondAccrual, RunsFromTheLastCouponDateActual365) {
    const AccrualCase& c = GetParam();
    BondSecuRefData ref;
    ref.couponRate = 0.03;
    ref.frequency = c.frequency;
    ref.valueDate = c.valueDate;
    ref.maturityDate = c.maturityDate;
    EXPECT_EQ(lastCouponDate(ref, c.date), c.lastCoupon);
    // Accrual is the days since the last coupon times the rate over 365, per 100 of face value.
    // For example, 100 days at 3% give 0.8219.
    EXPECT_NEAR(bondAccruedInterest(ref, c.date), (c.date - c.lastCoupon) * 0.03 / 365 * 100, 1e-12);
}

// The day() calls run when the suite is instantiated. In every case the expected date is the
// latest date on the maturity date's schedule, spaced by 12/frequency months, that does not pass
// the query date, or the value date when that comes later.
INSTANTIATE_TEST_SUITE_P(
    BacktestBond, BondAccrual,
    ::testing::Values(
        // the first coupon period: from the value date (100 days, 0.8219...)
        AccrualCase{"firstPeriod", 1, day(2024, 1, 1), day(2029, 1, 1), day(2024, 4, 10), day(2024, 1, 1)},
        // a later period: no longer from the value date
        AccrualCase{"annualSecondYear", 1, day(2023, 1, 1), day(2029, 1, 1), day(2024, 4, 10), day(2024, 1, 1)},
        AccrualCase{"semiAnnual", 2, day(2022, 7, 1), day(2027, 7, 1), day(2024, 8, 15), day(2024, 7, 1)},
        AccrualCase{"quarterly", 4, day(2023, 1, 1), day(2028, 1, 1), day(2024, 4, 10), day(2024, 4, 1)},
        // on a coupon date nothing has accrued
        AccrualCase{"onCouponDate", 2, day(2022, 7, 1), day(2027, 7, 1), day(2024, 7, 1), day(2024, 7, 1)},
        // maturity on the 31st: coupon dates fall on the months' last days
        AccrualCase{"monthEnd", 4, day(2023, 1, 31), day(2026, 1, 31), day(2024, 5, 15), day(2024, 4, 30)},
        // an odd first period: the value date lies between two coupon dates
        AccrualCase{"oddFirstPeriod", 1, day(2024, 3, 15), day(2029, 1, 1), day(2024, 4, 10), day(2024, 3, 15)}),
    [](const ::testing::TestParamInfo<AccrualCase>& info) { return std::string(info.param.name); });

TEST(BacktestBond, AccruedInterestOfTheFirstPeriodIsTheLinearRule) {
    // The braces fill couponRate, valueDate, maturityDate and frequency in that order. January 1
    // to April 10, 2024 is 31 + 29 + 31 + 9 = 100 days.
    BondSecuRefData ref{0.03, D2024_01_01, D2029_01_01, 1};
    EXPECT_NEAR(bondAccruedInterest(ref, day(2024, 4, 10)), 100 * 0.03 / 365 * 100, 1e-12);
    EXPECT_NEAR(bondAccruedInterest(ref, day(2024, 4, 10)), 0.821917808219178, 1e-12);
}

TEST(BacktestBond, DV01IsTheFullPriceTimesModifiedDurationForOneBasisPoint) {
    // The modified duration divides by 1 + yield/frequency: 101 * (5 / 1.03) * 0.0001 is about
    // 0.04903. With frequency 2 and a 4% yield the divisor is 1.02.
    EXPECT_NEAR(bondDV01(101, 0.03, 5, 1), 101 * (5 / 1.03) * 0.0001, 1e-15);
    EXPECT_NEAR(bondDV01(101, 0.03, 5, 1), 0.04903, 1e-5);
    EXPECT_NEAR(bondDV01(99, 0.04, 3, 2), 99 * (3 / 1.02) * 0.0001, 1e-15);
}

// ---- the engine

struct BondAccount : BondBacktestEngine {
    using BondBacktestEngine::BondBacktestEngine;
    // Puts an order straight into the engine's openOrders map without any submission step.
    void open(const GeneralOrderInfo& order) { openOrders[order.orderId] = order; }
    // at throws when the symbol has no last price, so tests that expect no price use has instead.
    double last(const std::string& symbol) const { return lastPrices.at(symbol); }
    bool has(const std::string& symbol) const { return lastPrices.count(symbol) > 0; }
};

// Builds the reference table the engine reads. Each call of row appends one value to every column,
// so the columns stay the same length.
TableSP bondReference() {
    std::vector<std::string> names{"symbol", "couponRate", "frequency", "valueDate", "maturityDate"};
    VectorSP symbol = Util::createVector(DT_STRING, 0, 2), coupon = Util::createVector(DT_DOUBLE, 0, 2);
    VectorSP frequency = Util::createVector(DT_INT, 0, 2), value = Util::createVector(DT_DATE, 0, 2);
    VectorSP maturity = Util::createVector(DT_DATE, 0, 2);
    auto row = [&](const char* s, double c, int f, int v, int m) {
        symbol->append(new String(s));
        coupon->append(new Double(c));
        frequency->append(new Int(f));
        value->append(new Date(v));
        maturity->append(new Date(m));
    };
    row("240001.IB", 3.0, 1, D2024_01_01, D2029_01_01);
    row("240002.IB", 2.5, 0, D2024_01_01, D2029_01_01);  // frequency 0 counts as 1
    return Util::createTable(names, {symbol, coupon, frequency, value, maturity});
}

// session is declared before heap, so it is built first and the heap pointer taken from it stays
// valid while the fixture lives.
struct Engine {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    std::unique_ptr<BondAccount> engine;

    // Host functions are registered before the engine is built, and getBacktestConfig reads the
    // same dictionary that is stored as configDict.
    explicit Engine(int dataType = 4, int mode = 3) {
        registerBacktestHostFunctions();
        DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        dict->set(new String("startDate"), new Date(D2024_01_01));
        dict->set(new String("endDate"), new Date(D2029_01_01));
        dict->set(new String("strategyGroup"), new String("CFETSBond"));
        dict->set(new String("cash"), new Double(1e6));
        dict->set(new String("dataType"), new Int(dataType));
        dict->set(new String("matchingMode"), new Int(mode));
        BacktestConfig config;
        config.configDict = dict;
        getBacktestConfig(config, dict, true, false);
        engine = std::make_unique<BondAccount>(heap, "bond_native", config, 1, bondReference());
    }
    // Calls a host bond function in its five-argument form: settlement, maturity 2029-01-01,
    // coupon 0.03, the yield and frequency 1. Settlement defaults to the value date.
    double host(const char* name, double yield, int settlement = D2024_01_01) {
        std::vector<ConstantSP> args{new Date(settlement), new Date(D2029_01_01), new Double(0.03),
                                     new Double(yield), new Int(1)};
        return Util::getFuncDefFromHeap(heap, name)->call(heap, args)->getDouble();
    }
};

TEST(BacktestBond, AnalyticsCallTheHostsBondFunctionsSettledOnTheTradingDay) {
    Engine fx;
    BondSecuRefData ref{0.03, D2024_01_01, D2029_01_01, 1};
    for (double yield : {0.028, 0.01, 0.05}) {
        SCOPED_TRACE(yield);
        // Before the first trading day (and before the value date) the bond is priced at issue.
        fx.engine->setCurrentTradeDate(0);
        // With trade date 0 the engine settles on the value date, which is what the host call's
        // default settlement matches.
        auto [duration, convexity] = fx.engine->getDurationAndConvexity(fx.heap, ref, yield);
        EXPECT_DOUBLE_EQ(duration, fx.host("bondDuration", yield));
        EXPECT_DOUBLE_EQ(convexity, fx.host("bondConvexity", yield));
        int today = day(2024, 4, 10);
        fx.engine->setCurrentTradeDate(today);
        auto [aged, agedConvexity] = fx.engine->getDurationAndConvexity(fx.heap, ref, yield);
        EXPECT_DOUBLE_EQ(aged, fx.host("bondDuration", yield, today));
        EXPECT_DOUBLE_EQ(agedConvexity, fx.host("bondConvexity", yield, today));
        // Settling later leaves less time to maturity, so the duration must shrink.
        EXPECT_LT(aged, duration);
        auto [accrued, full] = fx.engine->getAccrInterestAndFullBondPrice(fx.heap, "240001.IB", yield, ref);
        EXPECT_DOUBLE_EQ(full, fx.host("bondDirtyPrice", yield, today));
        // The accrued interest does not depend on the yield: it is the 100 days at 3%.
        EXPECT_NEAR(accrued, 0.821917808219178, 1e-12);
    }
    // A yield above par's coupon prices the bond below 100 and the other way round.
    EXPECT_LT(fx.host("bondDirtyPrice", 0.05), 100);
    EXPECT_GT(fx.host("bondDirtyPrice", 0.01), 100);
}

TEST(BacktestBond, TheLongArgumentFormSettlesOnTheSameDay) {
    Engine fx;
    BondSecuRefData ref{0.03, D2024_01_01, D2029_01_01, 2};
    int today = day(2024, 4, 10);
    // The short form puts the settlement first. The long form has 0 at index 0, the settlement at
    // 7 and "YTM" at 9, and both forms must give equal host results.
    std::vector<ConstantSP> shortForm = bondFunctionArgs(ref, 0.028, today, false);
    std::vector<ConstantSP> longForm = bondFunctionArgs(ref, 0.028, today, true);
    ASSERT_EQ(shortForm.size(), 5u);
    ASSERT_EQ(longForm.size(), 10u);
    EXPECT_EQ(shortForm[0]->getInt(), today);
    EXPECT_EQ(longForm[0]->getInt(), 0);
    EXPECT_EQ(longForm[7]->getInt(), today);
    EXPECT_EQ(longForm[9]->getString(), "YTM");
    for (const char* name : {"bondDuration", "bondConvexity", "bondDirtyPrice"}) {
        SCOPED_TRACE(name);
        FunctionDefSP fn = Util::getFuncDefFromHeap(fx.heap, name);
        EXPECT_DOUBLE_EQ(fn->call(fx.heap, longForm)->getDouble(), fn->call(fx.heap, shortForm)->getDouble());
    }
    // bondYield of a dirty price: the price where the yield stands, "DirtyPrice" for "YTM".
    std::vector<ConstantSP> yieldShort = bondFunctionArgs(ref, 101.2, today, false);
    std::vector<ConstantSP> yieldLong = bondFunctionArgs(ref, 101.2, today, true);
    // For bondYield the long form's last argument names what the value is, so a dirty price needs
    // "DirtyPrice" in place of "YTM".
    yieldLong[9] = new String("DirtyPrice");
    FunctionDefSP bondYield = Util::getFuncDefFromHeap(fx.heap, "bondYield");
    EXPECT_DOUBLE_EQ(bondYield->call(fx.heap, yieldLong)->getDouble(),
                     bondYield->call(fx.heap, yieldShort)->getDouble());
    // The value date stands in for a trading date before it.
    EXPECT_EQ(bondSettlementDate(ref, 0), D2024_01_01);
    EXPECT_EQ(bondSettlementDate(ref, today), today);
}

TEST(BacktestBond, AFillPriceIsValuedAtTheHostsYieldOfItsDirtyPrice) {
    Engine fx;
    BondSecuRefData ref{0.03, D2024_01_01, D2029_01_01, 1};
    int today = day(2024, 4, 10);
    fx.engine->setCurrentTradeDate(today);
    double accrued = bondAccruedInterest(ref, today);
    for (double clean : {100.0, 98.0, 103.5}) {
        SCOPED_TRACE(clean);
        // The engine adds the trade date's accrued interest to the clean price and asks the host
        // for the yield. Repricing that yield must return the same dirty price.
        double yield = fx.engine->yieldOfCleanPrice(fx.heap, ref, clean);
        std::vector<ConstantSP> args{new Date(today), new Date(D2029_01_01), new Double(0.03),
                                     new Double(clean + accrued), new Int(1)};
        EXPECT_DOUBLE_EQ(yield, Util::getFuncDefFromHeap(fx.heap, "bondYield")->call(fx.heap, args)->getDouble());
        EXPECT_NEAR(fx.host("bondDirtyPrice", yield, today), clean + accrued, 1e-9);
    }
    // A price of nothing is no price, and nothing is left to discount on the maturity date.
    EXPECT_EQ(fx.engine->yieldOfCleanPrice(fx.heap, ref, 0.0), 0.0);
    // On the maturity date the yield is 0 even for a price of 100.
    fx.engine->setCurrentTradeDate(D2029_01_01);
    EXPECT_EQ(fx.engine->yieldOfCleanPrice(fx.heap, ref, 100.0), 0.0);
}

TEST(BacktestBond, AQuoteOnlyRowTakesTheMidOfTheBestQuotesAndATradeWinsForGood) {
    Engine fx;
    BondBacktestEngine& e = *fx.engine;
    // An ask alone: its price and yield.
    e.updateCfetsQuotation("240001.IB", {}, {}, 0, 101.5, 0, 2.6);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 101.5);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.026);
    EXPECT_FALSE(e.lastestInfo("240001.IB").updatedByTrade);
    // Both sides: the mid.
    e.updateCfetsQuotation("240001.IB", {}, {}, 101.0, 101.5, 2.7, 2.6);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 101.25);
    // The mid of 2.7% and 2.6% is 2.65%, read as 0.0265.
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.0265);
    // A trade sets price and yield; later quotes leave them.
    e.updateCfetsQuotation("240001.IB", {101.1, 101.2}, {2.4, 2.5}, 101.0, 101.5, 2.7, 2.6);
    // The last trade in the list sets both values: 101.2 and 2.5%, read as 0.025.
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 101.2);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.025);
    e.updateCfetsQuotation("240001.IB", {}, {}, 99.0, 99.5, 3.0, 2.9);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 101.2);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.025);
    // A trade without a price (a null or NaN reads as 0) is no trade: the quotes price the row.
    e.updateCfetsQuotation("240002.IB", {0.0}, {0.0}, 99.0, 99.5, 3.0, 2.9);
    EXPECT_DOUBLE_EQ(fx.engine->last("240002.IB"), 99.25);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240002.IB").yield, 0.0295);
    EXPECT_FALSE(e.lastestInfo("240002.IB").updatedByTrade);
    // A symbol never quoted has no latest info and throws.
    EXPECT_THROW(e.lastestInfo("240003.IB"), RuntimeException);
}

TEST(BacktestBond, ARowWithoutAPriceOrYieldKeepsTheLastValidOnes) {
    Engine fx;
    BondBacktestEngine& e = *fx.engine;
    // Nothing quoted and no valid trade: still no last price, and no yield.
    e.updateCfetsQuotation("240001.IB", {NAN}, {2.4}, NAN, -DBL_MAX, 2.7, 2.6);
    EXPECT_FALSE(fx.engine->has("240001.IB"));
    // The symbol now has latest info with a NaN yield, although no last price was stored.
    EXPECT_TRUE(std::isnan(e.lastestInfo("240001.IB").yield));
    // Quotes without yields price the bond and give no yield.
    e.updateCfetsQuotation("240001.IB", {}, {}, 101.0, 101.5, NAN, NAN);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 101.25);
    EXPECT_TRUE(std::isnan(e.lastestInfo("240001.IB").yield));
    e.updateCfetsQuotation("240001.IB", {}, {}, 101.0, 101.5, 2.7, 2.6);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.0265);
    // Then neither a priceless quote, nor quotes without yields, move what the bond has.
    e.updateCfetsQuotation("240001.IB", {}, {}, NAN, 0, 2.0, 2.0);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 101.25);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.0265);
    // The price moves to the mid of 100.0 and 100.5, while yields of -DBL_MAX and NaN leave
    // 0.0265.
    e.updateCfetsQuotation("240001.IB", {}, {}, 100.0, 100.5, -DBL_MAX, NAN);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 100.25);
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.0265);
    // The last trade with a price wins; a trade without a yield keeps the bond's.
    e.updateCfetsQuotation("240001.IB", {100.1, 100.2, 0.0}, {2.4, NAN, 2.9}, 99.0, 99.5, 3.0, 2.9);
    EXPECT_DOUBLE_EQ(fx.engine->last("240001.IB"), 100.2);
    // 100.2 is the last trade with a price. Its yield is NaN, so neither the earlier trade's 2.4
    // nor the priceless trade's 2.9 is taken.
    EXPECT_DOUBLE_EQ(e.lastestInfo("240001.IB").yield, 0.0265);
    EXPECT_TRUE(e.lastestInfo("240001.IB").updatedByTrade);
}

TEST(BacktestBond, OpenOrdersListBothSidesWithTheirRemainders) {
    Engine fx;
    GeneralOrderInfo o;
    o.orderId = 7;
    o.symbol = "240001.IB";
    o.label = "quote";
    o.direction = 3;
    o.timestamp = 1712743200000LL;
    o.bidPrice = 100.5;
    o.bidQty = 5000000;
    // The bid side's remainder is its quantity less its traded volume: 5000000 - 2000000 =
    // 3000000.
    o.bidTradeVolume = 2000000;
    o.askPrice = 101.0;
    o.askQty = 1000000;
    fx.engine->open(o);
    // The arguments are a symbol filter, an id list, a label filter and a flag. Empty filters
    // select every open order.
    ConstantSP all = fx.engine->getOpenOrders(fx.heap, "", {}, "", false);
    ASSERT_EQ(all->size(), 1);
    ConstantSP record = all->get(0);
    EXPECT_EQ(record->getMember(new String("orderId"))->getLong(), 7);
    EXPECT_EQ(record->getMember(new String("bidTotalQty"))->getLong(), 5000000);
    EXPECT_EQ(record->getMember(new String("bidRemainQty"))->getLong(), 3000000);
    EXPECT_EQ(record->getMember(new String("askRemainQty"))->getLong(), 1000000);
    EXPECT_EQ(record->getMember(new String("direction"))->getInt(), 3);
    EXPECT_EQ(record->getMember(new String("label"))->getString(), "quote");
    // The millisecond timestamp comes back typed as DT_TIMESTAMP.
    EXPECT_EQ(record->getMember(new String("time"))->getType(), DT_TIMESTAMP);
    // Ids in the given order; one not open is skipped, one given twice comes twice.
    ConstantSP picked = fx.engine->getOpenOrders(fx.heap, "", {7, 3, 7}, "", false);
    ASSERT_EQ(picked->size(), 2);
    EXPECT_EQ(picked->get(1)->getMember(new String("orderId"))->getLong(), 7);
    // A symbol or label that matches no order gives an empty result.
    EXPECT_EQ(fx.engine->getOpenOrders(fx.heap, "240002.IB", {}, "", false)->size(), 0);
    EXPECT_EQ(fx.engine->getOpenOrders(fx.heap, "", {}, "other", false)->size(), 0);
    try {
        // The bond engine rejects the flag with an exception rather than ignoring it.
        fx.engine->getOpenOrders(fx.heap, "", {}, "", true);
        FAIL() << "no exception";
    } catch (const RuntimeException& e) {
        EXPECT_STREQ(e.what(), "[PLUGIN::BACKTEST] Not support isIncludeUpdateOrderLastPosition in bond backtest.");
    }
}

TEST(BacktestBond, TheRegistryBuildsTheBondEngineAndMarksItsSymbols) {
    Engine fx;
    std::map<std::string, Strategy> map;
    map["240001.IB"] = Strategy(STOCK);
    map["600000"] = Strategy(STOCK);
    // Every symbol in the reference table is marked BOND, including 240002.IB, which was not in
    // the map. Other symbols keep their code.
    fx.engine->setSymbolAssetMap(map);
    EXPECT_EQ(map["240001.IB"].code, BOND);
    EXPECT_EQ(map["240002.IB"].code, BOND);
    EXPECT_EQ(map["600000"].code, STOCK);
}

}  // namespace backtest_bond_test
}  // namespace qrn::BacktestPlugin
