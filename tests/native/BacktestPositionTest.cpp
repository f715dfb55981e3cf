// Positions of every asset class: lots, closes, dividends, rolls, margins.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <climits>
#include <functional>
#include <tuple>

#include "ContainerTestValues.h"
#include "ContainerUtil.h"
#include "Bond/BondPosition.h"
#include "Dictionary.h"
#include "Futures/FutureOptionPosition.h"
#include "Margin/MarginPosition.h"
#include "Stock/StockPosition.h"
#include "Scalar.h"

namespace qrn::BacktestPlugin {
namespace backtest_position_test {

using namespace qrn::testing;

// A dictionary from keyType to values of any type, used for reference rows and for the maps above
// them.
DictionarySP anyDict(DATA_TYPE keyType = DT_STRING) {
    return Util::createDictionary(keyType, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
}

// Two long lots, 100 at 10 then 200 at 12, closed at 13 in several sizes.
TEST(StockPosition, FirstInFirstOutCloses) {
    struct Case {
        long long closeQty;
        double cost;
        std::vector<long long> lotsLeft;
    } cases[] = {
        {100, 1000, {200}},         // exactly the first lot
        {99, 990, {1, 200}},        // one share less leaves a lot of 1
        {300, 1000 + 2400, {}},     // everything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closeQty);
        StockPosition p("600000.XSHG");
        p.addOpenTrade(true, 100, 10);
        p.addOpenTrade(true, 200, 12);
        // The returned cost is at the lots' open prices, not the close price: 99 shares cost 99 *
        // 10 = 990, all 300 cost 100 * 10 + 200 * 12 = 3400.
        EXPECT_DOUBLE_EQ(p.addCloseTrade(true, c.closeQty, 13), c.cost);
        std::vector<long long> left;
        for (auto& lot : p.longLots) left.push_back(lot.qty);
        EXPECT_EQ(left, c.lotsLeft);
        EXPECT_EQ(p.longSide.position, 300 - c.closeQty);
        // The whole close counts as closed today.
        EXPECT_EQ(p.longSide.todayCloseQty, c.closeQty);
    }
    StockPosition p("A");
    p.addOpenTrade(true, 10, 1);
    // Closing 11 of 10 shares throws.
    EXPECT_EQ(messageOf([&] { p.addCloseTrade(true, 11, 1); }), "[PLUGIN::BACKTEST] Close position failed.");
    EXPECT_EQ(p.longSide.position, -1);  // the side counters changed before the lots ran out
}

TEST(StockPosition, ValuesDividendsAndRolls) {
    StockPosition p("A");
    p.addOpenTrade(true, 100, 10);
    p.addOpenTrade(false, 50, 20);
    // The long gains (15 - 10) * 100 = 500 and the short gains (20 - 15) * 50 = 250.
    EXPECT_DOUBLE_EQ(p.computeFloatingPnl(15), 100 * 5 + 50 * 5);
    // A short lot is worth its sold value plus its floating profit.
    EXPECT_DOUBLE_EQ(p.computeMarketValue(15), 100 * 15 + (2 * 20 - 15) * 50);
    EXPECT_EQ(p.getRestrictSellClosePosQty(), 0);
    // 30 shares promised to pending closes: 70 stay free and the restricted sell quantity is -30.
    p.increaseUnfinishedCloseNum(30, true);
    EXPECT_EQ(p.getFreePositionQty(true), 70);
    EXPECT_EQ(p.getRestrictSellClosePosQty(), -30);
    // Cleared so that the updateDate checks below start without pending closes.
    p.clearUnfinishedCloseNum();

    StockPosition d("B");
    d.addOpenTrade(true, 1000, 10);
    // A cash dividend of 0.5 per share on 1000 shares.
    d.setDividendRecord(0.5);
    // A long position gets no cash back from handleExclude; the ratios 0.3 and 0.2 together give
    // 1000 * 0.5 = 500 extra shares.
    EXPECT_DOUBLE_EQ(d.handleExclude(0.3, 0.2, 0, 0), 0);
    d.clearDividendPos();
    EXPECT_EQ(d.longSide.extraQty, 500);
    // The extra shares count in the position but are not free to sell until convertExtraPos.
    EXPECT_EQ(d.getPositionQty(true), 1500);
    EXPECT_EQ(d.getFreePositionQty(true), 1000);
    // 1000 shares * 0.5 = 500.
    EXPECT_DOUBLE_EQ(d.receiveDividendCash(), 500);
    // The extra shares join the position as a lot priced at 0.
    d.convertExtraPos();
    EXPECT_EQ(d.longSide.position, 1500);
    EXPECT_EQ(d.longLots.back().price, 0.0);
    EXPECT_EQ(d.shortLots.size(), 1u);  // a lot of 0 shares on the flat side too
    EXPECT_EQ(d.shortLots.back().qty, 0);

    StockPosition s("C");
    s.addOpenTrade(false, 100, 10);
    s.setDividendRecord(0.5);
    // A short position pays the dividend: 100 * 0.5 = 50, returned as a negative amount.
    EXPECT_DOUBLE_EQ(s.receiveDividendCash(), -50);
    // For a short, handleExclude returns 100 shares * 0.1 * 8 = 80.
    EXPECT_DOUBLE_EQ(s.handleExclude(0, 0, 0.1, 8), 100 * 0.1 * 8);

    std::unordered_map<std::string, double> prices{{"A", 11.0}};
    StockPosition flat("Z");
    flat.lastPrice = 3;
    // A flat symbol missing from the price map has its last price reset to 0.
    flat.updateDate(prices);
    EXPECT_EQ(flat.lastPrice, 0);
    // A held symbol present in the map takes its price, moves its position into lastDayPosition
    // and clears today's opens.
    p.updateDate(prices);
    EXPECT_EQ(p.lastPrice, 11.0);
    EXPECT_EQ(p.longSide.todayOpenQty, 0);
    EXPECT_EQ(p.longSide.lastDayPosition, 100);
    // A held symbol without a price cannot roll to the next day.
    EXPECT_EQ(messageOf([&] { s.updateDate(prices); }),
              "[PLUGIN::BACKTEST] Market data for symbol C has not been received yet, and its last price is "
              "unavailable.");
    StockPosition extraOnly("D");
    extraOnly.longSide.extraQty = 5;
    // Extra shares alone are enough to need a price.
    EXPECT_NE(messageOf([&] { extraOnly.updateDate(prices); }), "no exception");

    StockPosition init("E");
    // Starting position of 300 at cost 9: openValue is 300 * 9 = 2700, and the last price 9.5 is
    // kept.
    init.setPosition(300, 9, 9.5, true);
    EXPECT_EQ(init.longSide.lastDayPosition, 300);
    EXPECT_EQ(init.lastPrice, 9.5);
    EXPECT_EQ(init.longSide.todayOpenQty, 0);
    EXPECT_DOUBLE_EQ(init.longSide.openValue, 2700);
}

TEST(BondPosition, EarlierDaysCloseFirstAndInterestAccrues) {
    BondSecuRefData ref;
    ref.couponRate = 0.0365;
    // Face value 100 and a 3.65% coupon, so one bond accrues 0.01 a day.
    BondPosition b(ref, 100, false);
    b.initBottomPosition(10, 99, true);
    b.addBuyTrade(20, 101);
    b.updateDate(101, 100);
    // 0.3 of interest after the updateDate call.
    EXPECT_NEAR(b.accruedInterest, 100 * 0.0365 * 30 / 365, 1e-9);
    b.addBuyTrade(5, 102);
    // 10 @ 99 (initial), then 20 @ 101 (yesterday), today's lot last.
    b.addSellTrade(25, 103);
    EXPECT_NEAR(b.realizedProfit, 25 * 103 - (10 * 99 + 15 * 101), 1e-9);
    // Today's lot of 5 is untouched while earlier lots remain.
    ASSERT_EQ(b.todayLots.size(), 1u);
    EXPECT_EQ(b.todayLots[0].qty, 5);
    EXPECT_EQ(b.history.size(), 2u);  // emptied groups stay
    // At 104 the 5 left at 101 gain 15 and today's 5 at 102 gain 10.
    EXPECT_NEAR(b.getFloatingProfit(104), 5 * 3 + 5 * 2, 1e-9);
    double before = b.accruedInterest;
    // Zero or negative day counts add no interest.
    b.updateInterest(0);
    b.updateInterest(-2);
    EXPECT_EQ(b.accruedInterest, before);
    // Three days on the 10 bonds still held: 3 * 100 * 0.0365 * 10 / 365 = 0.03.
    b.updateInterest(3);
    EXPECT_NEAR(b.accruedInterest - before, 3 * 100 * 0.0365 * 10 / 365, 1e-9);
    // Selling 11 of the 10 held throws and leaves the position at 10.
    EXPECT_EQ(messageOf([&] { b.addSellTrade(11, 100); }),
              "[PLUGIN::BACKTEST] fatal error occurs in closing position.");
    EXPECT_EQ(b.position, 10);
}

TEST(BondPosition, ATradeItCannotHoldChangesNothing) {
    struct Case {
        const char* name;
        long long held;  // bought before, at 100
        bool buy;
        long long qty;
        std::string message;
    } cases[] = {
        {"sale beyond the position", 10, false, 11, "[PLUGIN::BACKTEST] fatal error occurs in closing position."},
        {"sale of a negative quantity", 10, false, -100, "[PLUGIN::BACKTEST] fatal error occurs in closing position."},
        {"buy of a negative quantity", 10, true, -1,
         "[PLUGIN::BACKTEST] The position can't take -1 more: it would overflow."},
        {"buy past the largest quantity", LLONG_MAX - 5, true, 10,
         "[PLUGIN::BACKTEST] The position can't take 10 more: it would overflow."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BondPosition b(BondSecuRefData{}, 100, false);
        b.addBuyTrade(c.held, 100);
        // A snapshot of every counter plus the last lot's quantity, so a failed trade is shown to
        // touch neither.
        auto state = [&] {
            return std::make_tuple(b.position, b.buyQty, b.todayBuyQty, b.buyValue, b.todayBuyValue, b.realizedProfit,
                                   b.todayLots.size(), b.todayLots.back().qty);
        };
        auto before = state();
        // The buy passes a price of 0; the refusal happens before price matters.
        EXPECT_EQ(messageOf([&] { c.buy ? b.addBuyTrade(c.qty, 0) : b.addSellTrade(c.qty, 100); }), c.message);
        EXPECT_EQ(state(), before);
    }
}

// Reference data of margin trading: symbol -> day -> row.
ConstantSP marginRef(const std::string& symbol, std::vector<int> days) {
    DictionarySP byDay = anyDict(DT_INT);
    for (int day : days) {
        DictionarySP row = anyDict();
        row->set(stringScalar("conversionRatio"), doubleScalar(0.7));
        row->set(stringScalar("tradingMargin"), doubleScalar(0.5));
        // lendingMargin 0.6 differs from tradingMargin 0.5, so a test can tell which one a formula
        // reads.
        row->set(stringScalar("lendingMargin"), doubleScalar(0.6));
        byDay->set(intScalar(day), row);
    }
    DictionarySP ref = anyDict();
    ref->set(stringScalar(symbol), byDay);
    return ref;
}

TEST(MarginPosition, MarginPurchaseFromFillToRepayment) {
    ConstantSP ref = marginRef("600000.XSHG", {100, 101});
    MarginBuyPosition p("600000.XSHG", ref, 100, 0.08);
    GeneralOrderInfo order;
    order.orderQty = 1000;
    // Reserving an order of 1000 at 10 stores the price in the order and 1000 * 10 = 10000 in the
    // position.
    p.increaseUnfinishedBalance(order, 10);
    EXPECT_EQ(order.unfinishedBalance, 10);
    EXPECT_DOUBLE_EQ(p.unfinishedBalance, 10000);
    // The fill at fee rate 0.0003 costs 3, booked as realized loss, and releases the reserved
    // 10000.
    p.addTradeOrder(10, 1000, 10, 1000, 0.0003);
    EXPECT_DOUBLE_EQ(p.buyValue, 10000);
    EXPECT_DOUBLE_EQ(p.realizedProfit, -3);
    EXPECT_EQ(p.todayQty, 1000);
    EXPECT_DOUBLE_EQ(p.unfinishedBalance, 0);
    // The day roll moves the debt into lastDayBalance, on which interest is charged.
    p.updateDate();
    EXPECT_DOUBLE_EQ(p.lastDayBalance, 10000);
    double total = 0;
    p.updateInterest(total);
    // One day at 8% a year on a 360-day year: 10000 * 0.08 / 360 ≈ 2.22.
    EXPECT_DOUBLE_EQ(p.interest, 10000 * 0.08 / 360);
    EXPECT_DOUBLE_EQ(total, p.interest);

    double cash = 100, frozen = 1;
    double interest = p.interest;
    // Closing 1000 at 12 gains 2000 less a fee of 12, i.e. 1988; the interest is paid from the
    // frozen 1 first and the rest from cash.
    p.addCloseOrder(12, 1000, 0.001, cash, frozen);
    EXPECT_DOUBLE_EQ(p.buyValue, 0);
    EXPECT_NEAR(p.realizedProfit, -3 + 1988, 1e-9);
    EXPECT_DOUBLE_EQ(frozen, 0);  // interest first from frozen funds, then from cash
    EXPECT_NEAR(cash, 100 + 1988 - (interest - 1), 1e-9);
    EXPECT_EQ(p.interest, 0);
    // Nothing is left to close, so a further close throws.
    EXPECT_EQ(messageOf([&] { p.addCloseOrder(12, 1, 0, cash, frozen); }), "[PLUGIN::BACKTEST] Close position failed.");

    MarginBuyPosition r("600000.XSHG", ref, 100, 0.08);
    r.initPosition(100, 1000, 0.7, 0.5);
    double money = 5000;
    // Repaying 3000 takes only 1000 from money of 5000 and clears the debt.
    r.repayAmount(money, 3000);
    EXPECT_DOUBLE_EQ(money, 4000);
    EXPECT_DOUBLE_EQ(r.buyValue, 0);

    // A price equal to the lot price within 1e-5 counts at factor 1.
    MarginBuyPosition m("600000.XSHG", ref, 100, 0.08);
    // One lot of 100 at 10.
    m.addTradeOrder(0, 0, 10, 100, 0);
    EXPECT_NEAR(m.computeMargin(10.000001), 0.000001 * 100 - 10 * 100 * 0.5, 1e-9);
    // A gain counts at the conversion ratio, 2 * 100 * 0.7 = 140, less the trading margin 10 * 100
    // * 0.5 = 500.
    EXPECT_NEAR(m.computeMargin(12), 2 * 100 * 0.7 - 10 * 100 * 0.5, 1e-9);
    // A loss counts in full, -200, with no ratio applied.
    EXPECT_NEAR(m.computeMargin(8), -2 * 100 - 10 * 100 * 0.5, 1e-9);

    double shortfall = 0;
    m.insufficientCash = 360;
    m.updateInsufficientCash(shortfall);
    // With no cash to pay it, 360 owed grows by a day's interest: 360 * 0.08 / 360 = 0.08.
    EXPECT_DOUBLE_EQ(m.insufficientCash, 360 + 360 * 0.08 / 360);
}

TEST(MarginPosition, ShortSalesReturnOnlyFromEarlierDays) {
    ConstantSP ref = marginRef("A.XSHE", {100, 101});
    SecuLendingPosition s("A.XSHE", ref, 100, 0.1);
    // A short sale of 100 made today cannot be returned today, so closing it throws.
    s.addTradeOrder(0, 0, 10, 100, 0);
    EXPECT_EQ(s.getClosableTotalQty(), 0);
    double cash = 0, frozen = 0;
    EXPECT_EQ(messageOf([&] { s.addCloseOrder(9, 100, 0, cash, frozen); }), "[PLUGIN::BACKTEST] Close position failed.");
    s.dividendQty = 100;
    // A bonus ratio of 0.1 on 100 shares makes 10 new shares owed, closable at once.
    s.handleExclude(0.1, 0);
    EXPECT_EQ(s.getClosableTotalQty(), 10);  // extra shares are closable at once
    // After the day roll the original 100 are closable too.
    s.updateDate(10);
    EXPECT_EQ(s.getClosableTotalQty(), 110);
    s.addCloseOrder(9, 100, 0.001, cash, frozen);
    // Buying back 100 at 9 with fee 0.001 leaves 1000 - 900 - 0.9 = 99.1 frozen.
    EXPECT_NEAR(frozen, 100 * 10 - 900 - 0.9, 1e-9);
    s.recordDayPrice = 10;
    s.dividendQty = 100;
    // An allotment price of 12 above the record price of 10 costs nothing; at 5 it costs
    // something.
    EXPECT_EQ(s.equityCompensation(12, 0.1, 0, 0), 0);
    EXPECT_GT(s.equityCompensation(5, 0.1, 0, 0), 0);
}

TEST(MarginPosition, MissingReferenceDataBlocksTrades) {
    ConstantSP ref = marginRef("A", {100});
    // The reference data has no row for day 102, so construction throws.
    EXPECT_EQ(messageOf([&] { CollateralPosition("A", ref, 102); }),
              "[PLUGIN::BACKTEST] Can't get margin trading infomation of A at date 1970.04.13.");
    CollateralPosition c("A", ref, 100);
    // With no position, a day without reference data only clears hasSecuRefInfo and zeroes the
    // ratios; the update then throws.
    c.updateDateSecurityReferenceData(101);
    EXPECT_FALSE(c.hasSecuRefInfo);
    EXPECT_EQ(c.today.conversionRatio, 0);
    EXPECT_EQ(messageOf([&] { c.updatePosition(1, 10, 1); }),
              "[PLUGIN::BACKTEST] Can't update collateral position because miss margin trading infomation of symbol "
              "A at date 1970.04.12.");
    c.updateDateSecurityReferenceData(100);
    c.updatePosition(1, 10, 2);
    // 10 shares at 3 count at conversion ratio 0.7: 21.
    EXPECT_DOUBLE_EQ(c.computeMargin(3), 10 * 3 * 0.7);
    EXPECT_EQ(messageOf([&] { c.updatePosition(3, 1, 1); }), "[PLUGIN::BACKTEST] Unknown trade direction 3.");
    // With shares held, a day without reference data now throws instead.
    EXPECT_EQ(messageOf([&] { c.updateDateSecurityReferenceData(101); }),
              "[PLUGIN::BACKTEST] Can't get margin trading infomation of symbol A at date 1970.04.12.");
}

// One contract row under IF; change edits the row before it is wrapped, to build faulty cases.
ConstantSP contractRef(std::function<void(DictionarySP&)> change = nullptr) {
    DictionarySP row = anyDict();
    row->set(stringScalar("multiplier"), doubleScalar(10));
    row->set(stringScalar("marginRatio"), doubleScalar(0.1));
    row->set(stringScalar("tradeUnit"), doubleScalar(1));
    row->set(stringScalar("commission"), doubleScalar(0.0001));
    row->set(stringScalar("deliveryCommissionMode"), intScalar(1));
    row->set(stringScalar("underlyingAssetType"), intScalar(2));
    row->set(stringScalar("type"), intScalar(1));
    row->set(stringScalar("strikePrice"), doubleScalar(3000));
    row->set(stringScalar("lastTradingDay"), intScalar(19000, DT_DATE));
    if (change) change(row);
    DictionarySP ref = anyDict();
    ref->set(stringScalar("IF"), row);
    return ref;
}

TEST(FutureOptionPosition, CloseAcrossDaysInMoney) {
    FuturePosition f("IF", contractRef());
    f.openPosition(100, 2);
    // Opening 2 at 100 with multiplier 10 is 2000 of value.
    EXPECT_DOUBLE_EQ(f.todayOpenValue, 2000);
    EXPECT_DOUBLE_EQ(f.holdingCost, 200);
    // The day roll moves today's lots into history, so the next open is the only lot of today.
    f.updateDate();
    f.openPosition(110, 2);
    FuturePosition g = f;
    // Closing 3 at 120 takes yesterday's 2 at 100 (400) and then 1 of today's at 110 (100): 500.
    EXPECT_DOUBLE_EQ(f.closePosition(120, 3, true, false), 500);
    EXPECT_EQ(f.position, 1);
    ASSERT_EQ(f.todayLots.size(), 1u);
    EXPECT_EQ(f.todayLots[0].qty, 1);
    // With the last argument true, the same close returns 120 * 3 * 10 = 3600.
    EXPECT_DOUBLE_EQ(g.closePosition(120, 3, true, true), 3600);
    FuturePosition h = g;
    // Closing the remaining lot at 110 as a short at 100: (110 - 100) * 10 = 100.
    EXPECT_DOUBLE_EQ(FuturePosition(f).closePosition(100, 1, false, false), (110 - 100) * 10);
    // One lot at 120, multiplier 10, trade unit 1, margin ratio 0.1: 120.
    EXPECT_DOUBLE_EQ(f.computeMargin(120), 120 * 1 * 10 * 1 * 0.1);
    // h copies g after its close of 3 of 4, so it holds one; closing 2 throws.
    EXPECT_EQ(messageOf([&] { h.closePosition(120, 2, true, false); }), "[PLUGIN::BACKTEST] Close num invalid.");
    EXPECT_EQ(h.position, 0);
}

TEST(FutureOptionPosition, ReferenceDataIsValidated) {
    const std::string P = "[PLUGIN::BACKTEST] ";
    struct Case {
        const char* name;
        std::function<void(DictionarySP&)> change;
        bool option;
        std::string message;
    } cases[] = {
        {"no commission", [](DictionarySP& r) { r->remove(stringScalar("commission")); }, false,
         P + "Invalid security reference data: commission is NULL."},
        {"DOUBLE mode", [](DictionarySP& r) { r->set(stringScalar("deliveryCommissionMode"), doubleScalar(3)); }, false,
         P + "Invalid security reference data: deliveryCommissionMode should be INT type."},
        {"mode 3", [](DictionarySP& r) { r->set(stringScalar("deliveryCommissionMode"), intScalar(3)); }, false,
         P + "Invalid deliveryCommissionMode, should be 1 or 2."},
        {"type 0", [](DictionarySP& r) { r->set(stringScalar("type"), intScalar(0)); }, true,
         P + "Invalid option type, should be 1(call) or 2(put)."},
        {"asset 4", [](DictionarySP& r) { r->set(stringScalar("underlyingAssetType"), intScalar(4)); }, true,
         P + "Invalid option underlyingAssetType, should be 1, 2 or 3."},
        {"fine", nullptr, true, "no exception"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConstantSP ref = contractRef(c.change);
        EXPECT_EQ(messageOf([&] {
                      if (c.option)
                          OptionPosition("IF", ref);
                      else
                          FuturePosition("IF", ref);
                  }),
                  c.message);
    }
    // No row for IH in the reference data.
    EXPECT_EQ(messageOf([] { FuturePosition("IH", contractRef()); }),
              P + "Can't get security reference data of symbol IH.");
    OptionPosition o("IF", contractRef());
    // No underlying code in the row gives an empty one; lastTradingDay and strikePrice come from
    // the row.
    EXPECT_EQ(o.underlyingCode, "");
    EXPECT_EQ(o.lastTradingDay, 19000);
    EXPECT_EQ(o.strikePrice, 3000);
}

// An adjusted multiplier leaves the money of the open lots as it was: a close afterwards gives (or costs)
// what the lots were opened for, against the close at the new multiplier.
TEST(FutureOptionPosition, AnAdjustedMultiplierKeepsTheOpenLotsMoney) {
    // A multiplier of 10000, later adjusted to 10265.
    ConstantSP ref = contractRef([](DictionarySP& r) { r->set(stringScalar("multiplier"), doubleScalar(10000)); });
    for (bool isLong : {true, false}) {
        SCOPED_TRACE(isLong ? "long" : "short");
        OptionPosition o("IF", ref);
        o.openPosition(0.05, 2);
        o.updateDate();
        o.openPosition(0.06, 1);
        // 0.05 * 2 * 10000 + 0.06 * 10000 = 1600.
        double opened = 0.05 * 2 * 10000 + 0.06 * 10000;
        // Each lot price is rescaled by 10000 / 10265, so holdingCost times the new multiplier
        // stays 1600.
        o.adjustMultiplier(10265);
        EXPECT_EQ(o.multiplier, 10265);
        EXPECT_NEAR(o.holdingCost * o.multiplier, opened, 1e-9);
        EXPECT_NEAR(o.history[0][0].price, 0.05 * 10000 / 10265, 1e-15);
        EXPECT_NEAR(o.todayLots[0].price, 0.06 * 10000 / 10265, 1e-15);
        // A long option's close gives its premium; a written one's the premium received less the one paid.
        double closed = 0.0487 * 3 * 10265;
        EXPECT_NEAR(o.closePosition(0.0487, 3, isLong, true), isLong ? closed : opened - closed, 1e-9);
        EXPECT_EQ(o.position, 0);
    }
}

}  // namespace backtest_position_test
}  // namespace qrn::BacktestPlugin
