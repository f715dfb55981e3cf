// The securities-credit arithmetic: interest and lending fees per calendar
// day, what an account owes when its cash cannot pay, and what a short
// seller owes the lender at an ex-date.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Margin/MarginPosition.h"
#include "Scalar.h"

namespace qrn::BacktestPlugin {
namespace backtest_margin_test {

using namespace qrn::testing;

constexpr int DAY = 19783;  // 2024.03.01

// One symbol's reference data on `DAY` and the next day: symbol -> day -> row.
ConstantSP reference(const std::string& symbol) {
    DictionarySP byDay = Util::createDictionary(DT_INT, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (int day : {DAY, DAY + 1}) {
        DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
        row->set(stringScalar("conversionRatio"), doubleScalar(0.7));
        row->set(stringScalar("tradingMargin"), doubleScalar(0.5));
        row->set(stringScalar("lendingMargin"), doubleScalar(0.5));
        byDay->set(intScalar(day), row);
    }
    DictionarySP ref = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    ref->set(stringScalar(symbol), byDay);
    return ref;
}

TEST(BacktestMargin, InterestAccruesADayOfTheYearlyRateOnTheDebt) {
    MarginBuyPosition p("600000.XSHG", reference("600000.XSHG"), DAY, 0.0835);
    p.addTradeOrder(0, 0, 10, 10000, 0);
    double total = 0;
    p.updateInterest(total);
    EXPECT_NEAR(p.interest, 23.194444444444, 1e-9);
    // Friday's end of day, then Saturday, Sunday and Monday.
    for (int day = 0; day < 3; ++day) p.updateInterest(total);
    EXPECT_NEAR(p.financialFee, 92.777777777778, 1e-9);
    EXPECT_DOUBLE_EQ(total, p.financialFee);
    EXPECT_DOUBLE_EQ(p.interest, p.financialFee);  // unpaid until a close pays it
}

TEST(BacktestMargin, LendingFeesAccrueOnTheValueOfEveryShortTranche) {
    SecuLendingPosition s("000001.XSHE", reference("000001.XSHE"), DAY, 0.1);
    s.addTradeOrder(0, 0, 10, 1000, 0);
    s.handleDividendRecordDay(0, 10);
    s.handleExclude(0, 0.1);  // 100 shares owed at price 0 count too
    double total = 0;
    s.updateShortFee(12, total);
    EXPECT_DOUBLE_EQ(s.fee, 12 * 1100 * 0.1 / 360);
    EXPECT_DOUBLE_EQ(total, s.fee);
}

struct OwedCase {
    const char* name;
    double owed, cash;
    double owedAfter, cashAfter;  // of a position whose debt bears 0.072 a year
    double owedAfterCollateral;   // of a collateral position, whose owed amount bears nothing
};

class OwedAmounts : public ::testing::TestWithParam<OwedCase> {};

TEST_P(OwedAmounts, CashPaysWhatItCanAndTheRestGrowsByADayOfInterest) {
    const OwedCase& c = GetParam();
    MarginBuyPosition buy("600000.XSHG", reference("600000.XSHG"), DAY, 0.072);
    SecuLendingPosition lend("600000.XSHG", reference("600000.XSHG"), DAY, 0.072);
    CollateralPosition collateral("600000.XSHG", reference("600000.XSHG"), DAY);
    double cashOfBuy = c.cash, cashOfLend = c.cash, cashOfCollateral = c.cash;
    buy.insufficientCash = lend.insufficientCash = collateral.insufficientCash = c.owed;
    buy.updateInsufficientCash(cashOfBuy);
    lend.updateInsufficientCash(cashOfLend);
    collateral.updateInsufficientCash(cashOfCollateral);
    EXPECT_NEAR(buy.insufficientCash, c.owedAfter, 1e-12);
    EXPECT_NEAR(lend.insufficientCash, c.owedAfter, 1e-12);
    EXPECT_NEAR(collateral.insufficientCash, c.owedAfterCollateral, 1e-12);
    for (double cash : {cashOfBuy, cashOfLend, cashOfCollateral}) EXPECT_DOUBLE_EQ(cash, c.cashAfter);
}

INSTANTIATE_TEST_SUITE_P(
    BacktestMargin, OwedAmounts,
    ::testing::Values(OwedCase{"noCash", 100, 0, 100.02, 0, 100},
                      OwedCase{"someCash", 100, 40, 60 * (1 + 0.072 / 360), 0, 60},
                      OwedCase{"enoughCash", 100, 150, 0, 50, 0},
                      // cash equal to the owed amount is not "more": it all goes and nothing stays owed
                      OwedCase{"exactCash", 100, 100, 0, 0, 0},
                      OwedCase{"nothingOwed", 0, 10, 0, 10, 0}),
    [](const ::testing::TestParamInfo<OwedCase>& info) { return std::string(info.param.name); });

TEST(BacktestMargin, AShortSellerOwesTheDividendTheNewSharesAndTheValueOfTheRights) {
    // 1000 shares sold short at 10 the day before; record price 10, cash dividend 0.5, bonus 0.1,
    // rights 0.2 at 5.
    SecuLendingPosition s("000001.XSHE", reference("000001.XSHE"), DAY, 0.1);
    s.addTradeOrder(0, 0, 10, 1000, 0);
    s.updateDate(10);
    s.handleDividendRecordDay(0.5, 10);
    double compensation = s.equityCompensation(5, 0.2, 0.5, 0.1);
    s.handleExclude(0, 0.1);
    double owed = s.receiveDividendCash();
    double exPrice = (10 + 5 * 0.2 - 0.5) / 1.3;
    EXPECT_NEAR(exPrice, 8.076923076923, 1e-9);
    EXPECT_NEAR(compensation, 615.384615384615, 1e-9);
    EXPECT_DOUBLE_EQ(owed, 500);
    EXPECT_NEAR(compensation + owed, 1115.384615384615, 1e-9);
    EXPECT_EQ(s.receiveDividendCash(), 0);  // paid once
    long long qty = 0;
    double value = 0;
    s.getTotalSellQtyAndBalance(qty, value);
    EXPECT_EQ(qty, 1100);
    EXPECT_DOUBLE_EQ(value, 10000);  // the new shares are owed at price 0
    EXPECT_EQ(s.getClosableTotalQty(), 1100);
}

struct RightsCase {
    const char* name;
    double recordPrice, allotPrice, allotRatio, cashPerShare, bonusRatio;
    double compensation;
};

class RightsCompensation : public ::testing::TestWithParam<RightsCase> {};

TEST_P(RightsCompensation, WorthlessRightsCostNothing) {
    const RightsCase& c = GetParam();
    EXPECT_NEAR(rightsCompensation(1000, c.recordPrice, c.allotPrice, c.allotRatio, c.cashPerShare, c.bonusRatio),
                c.compensation, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    BacktestMargin, RightsCompensation,
    ::testing::Values(RightsCase{"inTheMoney", 10, 5, 0.2, 0.5, 0.1, 1000 * 0.2 * ((10 + 1 - 0.5) / 1.3 - 5)},
                      // the ex-rights price equals the allotment price: (8 + 0.5 * 8) / 1.5 = 8
                      RightsCase{"atTheMoney", 8, 8, 0.5, 0, 0, 0},
                      RightsCase{"withinATolerance", 8.00001, 8, 0.5, 0, 0, 0},
                      RightsCase{"outOfTheMoney", 6, 8, 0.5, 0, 0, 0},
                      RightsCase{"noRights", 10, 0, 0, 0.5, 0, 0}),
    [](const ::testing::TestParamInfo<RightsCase>& info) { return std::string(info.param.name); });

}  // namespace backtest_margin_test
}  // namespace qrn::BacktestPlugin
