// The futures engine's arithmetic: fees per contract and per traded value,
// what an opening order sets aside, the maintenance boundary, and the
// registry building the engine from its security reference.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "BacktestEngineRegistry.h"
#include "BacktestService.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "ExceptionText.h"
#include "Futures/FuturesBacktestEngine.h"
#include "Options/OptionBacktestEngine.h"
#include "Scalar.h"
#include "Session.h"
#include "Table.h"
#include "TemporalScalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin {
namespace backtest_futures_test {

// Builds a reference dictionary keyed by symbol that holds only "rb2405", with fields taken from
// the arguments. Any other symbol, such as "ag2406", is absent from it.
DictionarySP contracts(double multiplier, double marginRatio, double tradeUnit, double commission, int mode) {
    DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    row->set(new String("multiplier"), new Double(multiplier));
    row->set(new String("marginRatio"), new Double(marginRatio));
    row->set(new String("tradeUnit"), new Double(tradeUnit));
    row->set(new String("commission"), new Double(commission));
    row->set(new String("deliveryCommissionMode"), new Int(mode));
    DictionarySP all = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    all->set(new String("rb2405"), row);
    return all;
}

// One fee row: the contract's terms, a trade of qty lots at price, and the fee and opening amount
// expected for it.
struct FeeCase {
    const char* name;
    double multiplier, marginRatio, tradeUnit, commission;
    int mode;
    double price;
    long long qty;
    double fee, openingAmount;
};

class FuturesFees : public ::testing::TestWithParam<FeeCase> {};

TEST_P(FuturesFees, FeeAndOpeningAmountFollowTheCommissionMode) {
    const FeeCase& c = GetParam();
    // The position reads its terms from the reference at construction. Both helpers then price the
    // same trade from it.
    FuturePosition p("rb2405", contracts(c.multiplier, c.marginRatio, c.tradeUnit, c.commission, c.mode));
    EXPECT_DOUBLE_EQ(futuresFee(p, c.price, c.qty), c.fee);
    EXPECT_DOUBLE_EQ(futuresOpeningAmount(p, c.price, c.qty), c.openingAmount);
}

// In the tradeUnit case the traded value is 50 × 4 × 10 × 2 = 4000, so the fee is 4 and the margin
// 400, giving 404. With zero commission only the margin of 100 × 1 × 10 × 0.1 = 100 remains, under
// either mode. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    BacktestFutures, FuturesFees,
    ::testing::Values(
        // per contract: 3 x 2.5; margin 10 x 1 x 100 x 3 x 0.1
        FeeCase{"perContract", 10, 0.1, 1, 2.5, 1, 100, 3, 7.5, 307.5},
        // per value: 0.0001 x 100 x 3 x 10 x 1; (0.1 + 0.0001) x 3000
        FeeCase{"perValue", 10, 0.1, 1, 0.0001, 2, 100, 3, 0.3, 300.3},
        // the trade unit scales value, margin and a per-value fee alike
        FeeCase{"tradeUnit", 10, 0.1, 2, 0.001, 2, 50, 4, 4.0, 404.0},
        FeeCase{"noCommission", 10, 0.1, 1, 0, 2, 100, 1, 0, 100},
        FeeCase{"noCommissionPerContract", 10, 0.1, 1, 0, 1, 100, 1, 0, 100}),
    [](const ::testing::TestParamInfo<FeeCase>& info) { return std::string(info.param.name); });

TEST(BacktestFutures, TheMaintenanceMarginPassesAtEqualityAndRefusesBeyondIt) {
    // Cash 10000, 10 lots bought at 100 (m x u = 10, margin ratio 0.125, fee 25): open margin 1250.
    auto equityAt = [](double close) { return 10000 - 25 + 10 * (close - 100) * 10; };
    // Worked: 10000 − 25 + 10 × (9.625 − 100) × 10 = 9975 − 9037.5 = 937.5. That is exactly 0.75
    // of the open margin of 1250.
    EXPECT_DOUBLE_EQ(equityAt(9.625), 937.5);
    EXPECT_FALSE(maintenanceExceeded(1250, 0.75, equityAt(9.625)));
    // At a close of 9.5 the equity is 925, below the 937.5 boundary, so it is refused.
    EXPECT_TRUE(maintenanceExceeded(1250, 0.75, equityAt(9.5)));
    // Equal up to a double's rounding passes (the engine's sum at a close of 9.006 from cash 10,061.9);
    // a cent short does not.
    EXPECT_FALSE(maintenanceExceeded(1250, 0.75, std::nextafter(937.5, 0.0)));
    // This value lies far more than one ulp below 937.5 yet still passes. The tolerance therefore
    // lies somewhere between about 2e-12 and the cent refused next.
    EXPECT_FALSE(maintenanceExceeded(1250, 0.75, 937.4999999999982));
    EXPECT_TRUE(maintenanceExceeded(1250, 0.75, 937.49));
    // A rate of 0 refuses only a negative equity.
    EXPECT_FALSE(maintenanceExceeded(1250, 0, 0));
    EXPECT_TRUE(maintenanceExceeded(1250, 0, -0.01));
}

struct MarginCase {
    const char* name;
    // Selects which of the three margin helpers the case calls.
    int asset;  // 1 commodity, 2 stock index, 3 exchange-traded fund
    bool call;
    long long qty;
    double price, strike, underlying, unit, marginRatio, margin;
};

class OptionMargins : public ::testing::TestWithParam<MarginCase> {};

TEST_P(OptionMargins, WrittenOptionsNeedTheExchangeMargin) {
    const MarginCase& c = GetParam();
    // Only the commodity helper takes the margin ratio. The index and fund helpers are given the
    // same arguments without it.
    double margin =
        c.asset == 1   ? commodityOptionMargin(c.call, c.qty, c.price, c.strike, c.underlying, c.unit, c.marginRatio)
        : c.asset == 2 ? stockIndexOptionMargin(c.call, c.qty, c.price, c.strike, c.underlying, c.unit)
                       : etfOptionMargin(c.call, c.qty, c.price, c.strike, c.underlying, c.unit);
    // The tolerance is relative: one part in a billion of the expected margin.
    EXPECT_NEAR(margin, c.margin, 1e-9 * c.margin);
}

// The expected values fit this pattern: premium plus the larger of 12% of the underlying less the
// out-of-the-money amount and a 7% floor, times unit and qty. For etfCall that is (0.05 + 0.348 −
// 0.1) × 10000 × 2 = 5960. The commodity put in the money needs 90 × 10 + 2900 × 10 × 0.1 = 3800
// per lot, or 7600 for two.
INSTANTIATE_TEST_SUITE_P(
    BacktestFutures, OptionMargins,
    ::testing::Values(
        MarginCase{"etfCall", 3, true, 2, 0.05, 3.0, 2.9, 10000, 0.1, 5960},
        MarginCase{"etfPut", 3, false, 2, 0.12, 3.0, 2.9, 10000, 0.1, 9360},
        MarginCase{"indexCall", 2, true, 1, 0.5, 40, 39, 100, 0.1, 418},
        MarginCase{"indexPut", 2, false, 1, 0.6, 40, 39, 100, 0.1, 528},
        MarginCase{"commodityCall", 1, true, 2, 80, 3000, 2900, 10, 0.1, 6400},
        MarginCase{"commodityPut", 1, false, 2, 90, 3000, 2900, 10, 0.1, 7600},
        // deep out of the money: the premium and the floor of each formula
        MarginCase{"etfCallFloor", 3, true, 1, 0.01, 4.0, 2.0, 10000, 0.1, (0.01 + 0.07 * 2.0) * 10000},
        MarginCase{"etfPutFloor", 3, false, 1, 0.01, 2.0, 4.0, 10000, 0.1, (0.01 + 0.07 * 2.0) * 10000},
        MarginCase{"commodityFloor", 1, true, 1, 1, 5000, 2000, 10, 0.1, 10 + 0.5 * 2000},
        // a put whose premium and bracket pass the strike needs the strike
        MarginCase{"etfPutCapped", 3, false, 1, 2.4, 2.5, 2.0, 10000, 0.1, 2.5 * 10000},
        // at the money nothing is out of the money
        MarginCase{"indexAtTheMoney", 2, true, 1, 1, 40, 40, 100, 0.1, 100 + 0.12 * 40 * 100}),
    [](const ::testing::TestParamInfo<MarginCase>& info) { return std::string(info.param.name); });

TEST(BacktestFutures, AContractWithAnotherCommissionModeIsRefusedWhenItsPositionIsMade) {
    // The refusal comes from the FuturePosition constructor itself. Mode 3 is rejected before any
    // trade, and a symbol missing from the dictionary fails its lookup.
    EXPECT_EQ(messageOf([] { FuturePosition("rb2405", contracts(10, 0.1, 1, 2.5, 3)); }),
              "[PLUGIN::BACKTEST] Invalid deliveryCommissionMode, should be 1 or 2.");
    EXPECT_EQ(messageOf([] { FuturePosition("ag2406", contracts(10, 0.1, 1, 2.5, 1)); }),
              "[PLUGIN::BACKTEST] Can't get security reference data of symbol ag2406.");
}

// Tables of one or more rows from columns of equal length.
TableSP tableOf(const std::vector<std::string>& names, const std::vector<ConstantSP>& cols) {
    return Util::createTable(names, cols);
}

VectorSP doubles(std::initializer_list<double> values) {
    // The vector starts empty with capacity for every value, and append fills it in order.
    VectorSP v = Util::createVector(DT_DOUBLE, 0, static_cast<INDEX>(values.size()));
    for (double d : values) v->append(new Double(d));
    return v;
}

VectorSP ints(DATA_TYPE type, std::initializer_list<int> values) {
    VectorSP v = Util::createVector(type, 0, static_cast<INDEX>(values.size()));
    // For DT_DATE each integer becomes a Date day count; any other type gets Int scalars.
    for (int i : values) v->append(type == DT_DATE ? ConstantSP(new Date(i)) : ConstantSP(new Int(i)));
    return v;
}

VectorSP strings(std::initializer_list<const char*> values) {
    VectorSP v = Util::createVector(DT_STRING, 0, static_cast<INDEX>(values.size()));
    for (const char* s : values) v->append(new String(s));
    return v;
}

// Builds the raw configuration dictionary and lets getBacktestConfig parse it into the config. The
// multi-asset flag is set afterwards, on the parsed result.
BacktestConfig accountConfig(const char* group) {
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("startDate"), new Date(19724));
    dict->set(new String("endDate"), new Date(19730));
    dict->set(new String("strategyGroup"), new String(group));
    dict->set(new String("cash"), new Double(1e6));
    dict->set(new String("dataType"), new Int(3));
    dict->set(new String("matchingMode"), new Int(3));
    BacktestConfig config;
    config.configDict = dict;
    getBacktestConfig(config, dict, true, false);
    config.isMultiAssetAccount = true;
    return config;
}

// Accounts whose last prices a test sets by hand.
struct FuturesAccount : FuturesBacktestEngine {
    using FuturesBacktestEngine::FuturesBacktestEngine;
    // Writes the last price directly, so a test can fix the price that margin and valuation read.
    void price(const std::string& symbol, double p) { lastPrices[symbol] = p; }
    // Reads the long or short book's position for the symbol through at().
    long long held(const std::string& symbol, bool isLong) {
        return (isLong ? longPositions : shortPositions).at(symbol)->position;
    }
};

struct OptionAccount : OptionBacktestEngine {
    using OptionBacktestEngine::OptionBacktestEngine;
    // Sets the underlying price the option engine keeps for the symbol.
    void underlying(const std::string& symbol, double p) { underlyingPrices[symbol] = p; }
    long long held(const std::string& symbol, bool isLong) {
        return (isLong ? longPositions : shortPositions).at(symbol)->position;
    }
};

TEST(BacktestFutures, ExercisingACallClosesTheNetOptionsAndOpensTheFuturesInTheFuturesAccount) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    // Host functions are registered before any engine is built from the session's heap.
    registerBacktestHostFunctions();
    TableSP futuresRef = tableOf({"symbol", "multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick",
                                  "commission", "deliveryCommissionMode"},
                                 {strings({"rb2405"}), doubles({10}), doubles({0.1}), doubles({1}), doubles({1}),
                                  doubles({1}), doubles({2.5}), ints(DT_INT, {1})});
    TableSP optionRef = tableOf(
        {"symbol", "underlyingAssetType", "multiplier", "type", "strikePrice", "marginRatio", "tradeUnit",
         "priceUnit", "priceTick", "commission", "deliveryCommissionMode", "lastTradingDay", "exerciseDate",
         "exerciseSettlementDate", "underlyingCode"},
        {strings({"rb2405C3000"}), ints(DT_INT, {1}), doubles({10}), ints(DT_INT, {1}), doubles({3000}),
         doubles({0.1}), doubles({1}), doubles({1}), doubles({1}), doubles({0}), ints(DT_INT, {1}),
         ints(DT_DATE, {19800}), ints(DT_DATE, {19800}), ints(DT_DATE, {19801}), strings({"rb2405"})});
    FuturesAccount futures(heap, "ex_futures", accountConfig("futures"), 11, futuresRef);
    OptionAccount options(heap, "ex_option", accountConfig("option"), 12, optionRef);

    // Long 5 and short 3 calls: 2 long calls are exercised at the option's last price 120.
    options.underlying("rb2405C3000", 3100.0);
    // The long and short lots of one symbol are kept apart, not netted: 5 long and 3 short.
    options.setPosition("rb2405C3000", 5, 100.0, 120.0, "");
    options.setPosition("rb2405C3000", -3, 110.0, 120.0, "");
    double cashBefore = options.getAccountInfo()->cash;
    // An account of a multi-asset engine takes the twelve fields of its orders.
    VectorSP exercise = Util::createVector(DT_ANY, 0, 12);
    ConstantSP time = new Timestamp(19724 * 86400000LL);
    for (ConstantSP v : {ConstantSP(new String("rb2405C3000")), ConstantSP(new String("X")), time,
                         ConstantSP(new Int(0)), ConstantSP(new Double(0)), ConstantSP(new Double(0)),
                         ConstantSP(new Double(0)), ConstantSP(new Long(1)), ConstantSP(new Int(5)),
                         ConstantSP(new Double(0)), ConstantSP(new Int(0)), time})
        exercise->append(v);
    std::vector<ExerciseOptionInfo> legs;
    // The exercise nets 5 long against 3 short and exercises 2 lots. The futures leg it produces
    // is collected into legs, to be handed on to the futures account.
    options.insertAccountUserOrder(heap, "ex", exercise, 0, legs);
    EXPECT_EQ(options.held("rb2405C3000", true), 3);
    EXPECT_EQ(options.held("rb2405C3000", false), 3);
    // Cash rises by 2 lots × the last price 120 × multiplier 10 = 2400.
    EXPECT_DOUBLE_EQ(options.getAccountInfo()->cash - cashBefore, 2 * 120.0 * 10);
    ASSERT_EQ(legs.size(), 1u);
    EXPECT_EQ(legs[0].symbol, "rb2405");
    EXPECT_EQ(legs[0].longQty, 2);
    EXPECT_EQ(legs[0].shortQty, 0);

    // The futures last price must be set first, because the opened lots' margin is priced from it.
    futures.price("rb2405", 3100.0);
    futures.insertExerciseOptionOrder(heap, legs[0]);
    EXPECT_EQ(futures.held("rb2405", true), 2);
    // Margin 2 x 3100 x 10 x 0.1 and the fee 2 x 2.5 are no longer available.
    EXPECT_DOUBLE_EQ(futures.getAvailableCash(), 1e6 - 6200 - 5);
    TableSP details = futures.getTradeDetails().getAs<Table>();
    ASSERT_EQ(details->size(), 1);
    // The trade carries the label "ex" that was given to the option account's order.
    EXPECT_EQ(details->getColumn("label")->getString(0), "ex");
    AccountPortfoliosInfo sum;
    // Both accounts add into one summary. Its margin is the futures margin plus the options' short
    // real-time margin.
    futures.updateAccountPortfolios(sum);
    options.updateAccountPortfolios(sum);
    EXPECT_DOUBLE_EQ(sum.margin, 6200 + options.shortRealTimeMargin());
    // Each engine is uninitialized with the heap before it is destroyed.
    futures.uninitialize(heap);
    options.uninitialize(heap);
}

TEST(BacktestFutures, TheRegistryBuildsTheFuturesEngineFromItsReference) {
    SessionSP session = DerevoDOLib::createSession();
    registerBacktestHostFunctions();
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    dict->set(new String("startDate"), new Date(19724));
    dict->set(new String("endDate"), new Date(19730));
    dict->set(new String("strategyGroup"), new String("futures"));
    dict->set(new String("cash"), new Double(1e6));
    dict->set(new String("dataType"), new Int(3));
    dict->set(new String("matchingMode"), new Int(3));
    BacktestConfig config;
    config.configDict = dict;
    getBacktestConfig(config, dict, true, false);
    // The reference has one row: the symbol, six double columns all 1.0, and an Int delivery mode
    // of 1.
    std::vector<ConstantSP> cols{Util::createVector(DT_STRING, 0, 1)};
    std::vector<std::string> names{"symbol"};
    for (const char* n : {"multiplier", "marginRatio", "tradeUnit", "priceUnit", "priceTick", "commission"}) {
        VectorSP v = Util::createVector(DT_DOUBLE, 0, 1);
        v->append(new Double(1.0));
        cols.push_back(v);
        names.push_back(n);
    }
    cols[0].getAs<Vector>()->append(new String("rb2405"));
    VectorSP mode = Util::createVector(DT_INT, 0, 1);
    mode->append(new Int(1));
    cols.push_back(mode);
    names.push_back("deliveryCommissionMode");
    ConstantSP reference = Util::createTable(names, cols);
    std::unique_ptr<BacktestEngine> engine(
        BacktestEngineRegistry::create({session->getHeap().get(), "reg_futures", config, reference, 3}));
    // The registry answers with the base type, so the cast checks that the futures kind was built.
    ASSERT_NE(dynamic_cast<FuturesBacktestEngine*>(engine.get()), nullptr);
    EXPECT_EQ(engine->getAvailableCash(), 1e6);
    std::map<std::string, Strategy> assets{{"rb2405", Strategy(STOCK)}};
    // The futures engine rewrites each mapped symbol's strategy code, turning the STOCK entry into
    // FUTURES.
    static_cast<FuturesBacktestEngine*>(engine.get())->setSymbolAssetMap(assets);
    EXPECT_EQ(assets["rb2405"].code, FUTURES);
    engine->uninitialize(session->getHeap().get());
}

}  // namespace backtest_futures_test
}  // namespace qrn::BacktestPlugin
