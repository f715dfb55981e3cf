// The crypto books in exact decimals: the spot book's frozen cash and fee, layers closed first in
// first out, the futures book's margin re-marked at every price and funding by the paying side,
// the fee rule of both commission modes, and an account's equity and maintenance check.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Crypto/CryptoAccount.h"
#include "ExceptionText.h"

namespace qrn::BacktestPlugin::crypto {
namespace backtest_crypto_books_test {

// Exact decimal from text ("-0.099").
decimal128 d(const std::string& text) {
    // Builds the raw value at eight decimal places. For example, "-0.099" has whole part "0" and
    // fraction "09900000", giving raw 9900000, which is then negated. resize also cuts off any
    // digits past the eighth, and characters are not checked to be digits.
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    size_t dot = digits.find('.');
    std::string whole = dot == std::string::npos ? digits : digits.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : digits.substr(dot + 1);
    fraction.resize(8, '0');
    int128 raw = 0;
    for (char c : whole + fraction) raw = raw * 10 + (c - '0');
    return decimal128(negative ? -raw : raw);
}

Security security(const std::string& taker, const std::string& maker, int mode, const std::string& marginRatio = "0",
                  const std::string& multiplier = "1") {
    Security s;
    s.multiplier = d(multiplier);
    s.takerRate = d(taker);
    s.makerRate = d(maker);
    // maxFeeRate is the larger of the two rates; the spot tests below reserve the fee at it.
    s.maxFeeRate = s.takerRate >= s.makerRate ? s.takerRate : s.makerRate;
    // Mode 1 charges a fee per unit of quantity, and mode 2 charges per unit of value scaled by
    // the multiplier. Margin per value is the ratio times the multiplier.
    s.feePerQty = mode == 1 ? d("1") : decimal128();
    s.feePerValue = mode == 2 ? s.multiplier : decimal128();
    s.marginPerValue = d(marginRatio) * s.multiplier;
    return s;
}

SecurityOrder orderOf(bool isLong, bool isOpen, const std::string& qty, const std::string& price) {
    SecurityOrder o;
    o.isLong = isLong;
    o.isOpen = isOpen;
    o.qty = d(qty);
    o.price = d(price);
    return o;
}

// A spot or a futures book of "BTC" (taker 0.001, maker 0.0005, fees by value; spot holds no margin)
// with `cash`.
std::unique_ptr<SecurityManager> bookOf(bool spot, const std::string& marginRatio, const std::string& cash) {
    std::unique_ptr<SecurityManager> book;
    if (spot)
        book = std::make_unique<SpotManager>();
    else
        book = std::make_unique<FutureManager>();
    book->securities["BTC"] = security("0.001", "0.0005", 2, spot ? "0" : marginRatio);
    book->pnl.cash = d(cash);
    return book;
}

// Prepares and commits an order; whether the book took it.
bool place(SecurityManager& book, long long id, const std::string& symbol, SecurityOrder o) {
    // A refused order is never committed, so the book is left as it was before the call.
    if (!book.prepareOrder(symbol, o)) return false;
    book.commitOrder(id, symbol, o);
    return true;
}

TEST(CryptoFee, ByQuantityOrByValue) {
    struct Case {
        int mode;
        const char* multiplier;
        const char* qty;
        const char* price;
        const char* rate;
        const char* fee;
    } cases[] = {
        {1, "1", "3", "100", "0.5", "-1.5"},          // rate x quantity whatever the price
        {1, "10", "3", "999", "0.5", "-1.5"},
        {2, "1", "2", "99", "0.0005", "-0.099"},      // rate x price x quantity x multiplier
        {2, "0.01", "2", "100", "0.001", "-0.002"},
        {2, "1", "0.00000001", "1", "0.001", "0"},    // truncated toward zero at 1e-8
    };
    for (const Case& c : cases) {
        // Both book rates are zero because getFee takes the rate as an argument.
        Security s = security("0", "0", c.mode, "0", c.multiplier);
        EXPECT_EQ(s.getFee(d(c.qty), d(c.price), d(c.rate)), d(c.fee)) << c.mode << " " << c.qty << " " << c.price;
    }
}

class SpotBook : public ::testing::Test {
protected:
    void SetUp() override {
        book.securities["BTC"] = security("0.001", "0.0005", 2);
        book.pnl.cash = d("1000");
    }
    SpotManager book;
};

TEST_F(SpotBook, BuyFreezesPriceAndFeeAndMakerFillBooksItsOwnFee) {
    // The order freezes 2 × 100 = 200 plus a fee of 200 × 0.001 = 0.2, so cash drops to 799.8 and
    // 200.2 is shown as frozen.
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(true, true, "2", "100")));
    EXPECT_EQ(book.pnl.cash, d("799.8"));
    EXPECT_EQ(book.calcPreductCash(), d("200.2"));
    EXPECT_TRUE(book.openPosition(1, "BTC", {d("2"), d("99")}, false));
    // The fill costs 198 and a fee of 0.099; the rest of the 200.2 frozen comes back.
    EXPECT_EQ(book.pnl.cash, d("801.901"));
    EXPECT_EQ(book.calcPreductCash(), decimal128());
    EXPECT_EQ(book.pnl.fee, d("-0.099"));
    // The fee also goes into realizedPnl, so a fill with no close still shows −0.099.
    EXPECT_EQ(book.pnl.realizedPnl, d("-0.099"));
    const Security& s = book.security("BTC");
    ASSERT_EQ(s.longLayers.size(), 1u);
    EXPECT_EQ(s.longLayers[0].qty, d("2"));
    EXPECT_EQ(s.longLayers[0].price, d("99"));
    // The whole fill is one layer at its fill price, and all of it can be closed.
    EXPECT_EQ(s.longClosable, d("2"));
}

TEST_F(SpotBook, CancelGivesBackWhatTheUnfilledRestHolds) {
    struct Case {
        const char* filled;
        const char* cashAfterCancel;
    } cases[] = {{"0", "1000"}, {"1", "899.9"}};  // a taker fill of 1 at 100 costs 100.1
    for (const Case& c : cases) {
        // SetUp replaces the BTC security and the cash, so each case starts with no position and
        // no orders.
        SetUp();
        ASSERT_TRUE(place(book, 7, "BTC", orderOf(true, true, "2", "100")));
        // A zero fill is skipped, not booked as a fill of 0.
        if (d(c.filled).raw > 0) book.openPosition(7, "BTC", {d(c.filled), d("100")}, true);
        book.cancelOrder(7, "BTC");
        EXPECT_EQ(book.pnl.cash, d(c.cashAfterCancel)) << c.filled;
        EXPECT_TRUE(book.security("BTC").orders.empty());
        EXPECT_EQ(book.calcPreductCash(), decimal128());
    }
}

TEST_F(SpotBook, SellClosesLayersFirstInFirstOut) {
    // Two maker buys of 2, at 10 and 12, make two layers of 2 each.
    for (auto [id, price] : {std::pair{1, "10"}, std::pair{2, "12"}}) {
        ASSERT_TRUE(place(book, id, "BTC", orderOf(true, true, "2", price)));
        book.openPosition(id, "BTC", {d("2"), d(price)}, false);
    }
    book.updatePrice("BTC", d("12"));
    // isLong with isOpen false is a sell of the long side. Committing it reserves 3 of the 4
    // closable, which leaves 1.
    ASSERT_TRUE(place(book, 3, "BTC", orderOf(true, false, "3", "15")));
    EXPECT_EQ(book.security("BTC").longClosable, d("1"));
    decimal128 before = book.pnl.cash;
    // A taker close of 3 takes the whole layer at 10, then 1 from the layer at 12.
    book.closePosition(3, "BTC", {d("3"), d("15")}, true);
    const Security& s = book.security("BTC");
    ASSERT_EQ(s.longLayers.size(), 1u);
    EXPECT_EQ(s.longLayers[0].qty, d("1"));
    EXPECT_EQ(s.longLayers[0].price, d("12"));
    EXPECT_EQ(s.longQty, d("1"));
    EXPECT_EQ(s.longAvgPrice, d("12"));
    EXPECT_EQ(s.realizedPnl, d("13"));  // 2 x (15 - 10) + 1 x (15 - 12)
    // Cash gains the proceeds of 45 minus a taker fee of 45 × 0.001. The security's realizedPnl of
    // 13 leaves that fee out.
    EXPECT_EQ(book.pnl.cash - before, d("45") + d("-0.045"));
}

TEST_F(SpotBook, SellLargerThanClosableIsRefusedAndACancelledSellGivesItsQuantityBack) {
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(true, true, "2", "10")));
    book.openPosition(1, "BTC", {d("2"), d("10")}, false);
    SecurityOrder tooMuch = orderOf(true, false, "3", "10");
    // A sell of 3 against 2 closable is refused by prepareOrder, before any commit.
    EXPECT_FALSE(book.prepareOrder("BTC", tooMuch));
    decimal128 cash = book.pnl.cash;
    ASSERT_TRUE(place(book, 2, "BTC", orderOf(true, false, "2", "10")));
    // A spot sell freezes closable quantity but no cash, so cancelling it restores the quantity
    // and leaves cash unchanged.
    EXPECT_EQ(book.security("BTC").longClosable, decimal128());
    book.cancelOrder(2, "BTC");
    EXPECT_EQ(book.security("BTC").longClosable, d("2"));
    EXPECT_EQ(book.pnl.cash, cash);
}

TEST_F(SpotBook, UnknownSymbolsAndOrdersFailAsMapLookups) {
    SecurityOrder o = orderOf(true, true, "1", "1");
    // Unknown symbols and order ids throw std::out_of_range instead of creating new entries.
    EXPECT_THROW(book.prepareOrder("ETH", o), std::out_of_range);
    EXPECT_THROW(book.openPosition(99, "BTC", {d("1"), d("1")}, false), std::out_of_range);
    EXPECT_THROW(book.updatePrice("ETH", d("1")), std::out_of_range);
}

class FuturesBook : public ::testing::Test {
protected:
    void SetUp() override {
        // Fees are zero and the margin ratio is 0.1, so cash moves only through margin and price
        // marks.
        book.securities["BTC"] = security("0", "0", 2, "0.1");
        book.pnl.cash = d("1000");
    }
    FutureManager book;
};

TEST_F(FuturesBook, MarginHeldAtTheLastPriceAndReMarked) {
    // The price must be set before the order, because margin is taken at the last price.
    book.updatePrice("BTC", d("100"));
    // Freezes 2 × 100 × 0.1 = 20 of margin.
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(true, true, "2", "100")));
    EXPECT_EQ(book.pnl.cash, d("980"));
    EXPECT_TRUE(book.openPosition(1, "BTC", {d("2"), d("100")}, true));
    // Margin is held as a negative figure; a fill at the order price leaves cash where the freeze
    // put it.
    EXPECT_EQ(book.pnl.margin, d("-20"));
    EXPECT_EQ(book.pnl.cash, d("980"));
    // The mark at 110 re-marks margin to 22, taking 2 more from cash, and sets floatingPnl to 2 ×
    // (110 − 100); the return is 0 while cash stays above zero.
    EXPECT_EQ(book.updatePrice("BTC", d("110")), 0);
    EXPECT_EQ(book.pnl.margin, d("-22"));
    EXPECT_EQ(book.pnl.cash, d("978"));
    EXPECT_EQ(book.pnl.floatingPnl, d("20"));
}

TEST_F(FuturesBook, AFillBelowTheOrderPriceGivesBackFrozenMargin) {
    book.updatePrice("BTC", d("90"));
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(true, true, "2", "100")));
    book.openPosition(1, "BTC", {d("2"), d("90")}, false);
    EXPECT_EQ(book.pnl.margin, d("-18"));
    // The booked margin is 2 × 90 × 0.1 = 18, and cash ends at 1000 − 18.
    EXPECT_EQ(book.pnl.cash, d("982"));
}

TEST_F(FuturesBook, ShortCloseReleasesMarginAndRealises) {
    book.updatePrice("BTC", d("100"));
    // A short of 3 at 100 holds 30 of margin. After the mark at 90, the close at 90 releases all
    // of it and realises 3 × (100 − 90) = 30.
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(false, true, "3", "100")));
    book.openPosition(1, "BTC", {d("3"), d("100")}, false);
    book.updatePrice("BTC", d("90"));
    ASSERT_TRUE(place(book, 2, "BTC", orderOf(false, false, "3", "90")));
    book.closePosition(2, "BTC", {d("3"), d("90")}, false);
    const Security& s = book.security("BTC");
    EXPECT_EQ(s.shortQty, decimal128());
    EXPECT_EQ(s.realizedPnl, d("30"));
    EXPECT_EQ(book.pnl.margin, decimal128());
    EXPECT_EQ(book.pnl.floatingPnl, decimal128());
    EXPECT_EQ(book.pnl.cash, d("1030"));
}

TEST_F(FuturesBook, NegativeCashAfterAMarkIsReportedOnlyForAHeldSymbol) {
    book.securities["ETH"] = security("0", "0", 2, "0.1");
    book.updatePrice("BTC", d("100"));
    // 50 × 100 × 0.1 = 500 of margin leaves 500 in cash.
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(true, true, "50", "100")));
    book.openPosition(1, "BTC", {d("50"), d("100")}, false);
    EXPECT_EQ(book.pnl.cash, d("500"));
    // The mark at 1 shrinks margin to 5, giving cash back, so the return is 0. At 300 margin
    // becomes 1500 and cash falls to −500, so the return is nonzero. ETH has no position, so
    // marking it returns 0.
    EXPECT_EQ(book.updatePrice("BTC", d("1")), 0);
    EXPECT_EQ(book.updatePrice("BTC", d("300")), 3);
    EXPECT_EQ(book.updatePrice("ETH", d("5")), 0);
}

TEST_F(FuturesBook, FundingChargesThePayingSideAtTheMarkOrTheLastPrice) {
    Security& s = book.securities["BTC"];
    // Each row holds a time, a rate, a mark price and a flag. With the flag false, the last price
    // (200) is used. Both rows at 3000 are applied.
    s.fundingRates = {{1000, d("0.0001"), d("200"), true},
                      {2000, d("-0.0001"), d("200"), true},
                      {3000, d("0.0001"), decimal128(), false},
                      {3000, d("0.0001"), decimal128(), false}};
    book.updatePrice("BTC", d("200"));
    ASSERT_TRUE(place(book, 1, "BTC", orderOf(true, true, "5", "200")));
    book.openPosition(1, "BTC", {d("5"), d("200")}, false);
    ASSERT_TRUE(place(book, 2, "BTC", orderOf(false, true, "3", "200")));
    book.openPosition(2, "BTC", {d("3"), d("200")}, false);
    book.skipSettlement(1000);  // a row at exactly the first quotation stays due
    decimal128 cash = book.pnl.cash;
    struct Step {
        long long time;
        const char* paid;
    } steps[] = {{1000, "0.1"}, {1999, "0.1"}, {2000, "0.16"}, {3000, "0.36"}};
    for (const Step& st : steps) {
        EXPECT_TRUE(book.checkSettlement(st.time));
        EXPECT_EQ(cash - book.pnl.cash, d(st.paid)) << st.time;
        EXPECT_EQ(book.pnl.fundingFee, neg(d(st.paid)));
    }
}

TEST_F(FuturesBook, SkipSettlementPassesRowsBeforeTheFirstQuotation) {
    Security& s = book.securities["BTC"];
    // The row at 500 is before the first quotation at 1000 and is passed over. nextFunding then
    // indexes the row at 1000.
    s.fundingRates = {{500, d("0.1"), d("1"), true}, {1000, d("0.1"), d("1"), true}};
    book.skipSettlement(1000);
    EXPECT_EQ(s.nextFunding, 1u);
}

// Fills whose shares of the reservation truncate one by one: the last fill frees what is left, so
// the cash is what the fills cost to the last unit.
TEST(CryptoBooks, AnOrderFilledInTruncatedSharesGivesBackAllItFroze) {
    struct Case {
        bool spot;
        const char* cash;  // start - values - fees (spot); start - margin held - fees (futures)
    } cases[] = {{true, "9699.70000002"}, {false, "9969.70000001"}};
    // The first fill is worth 33.33333299 after truncation, with a fee of 0.03333333. The second
    // is worth 266.666667, with a fee of 0.26666666. The fees total 0.29999999.
    const SecurityData fills[] = {{d("0.33333333"), d("99.99999999")}, {d("2.66666667"), d("100")}};
    for (const Case& c : cases) {
        std::unique_ptr<SecurityManager> book = bookOf(c.spot, "0.1", "10000");
        book->updatePrice("BTC", d("100"));
        ASSERT_TRUE(place(*book, 1, "BTC", orderOf(true, true, "3", "100")));
        for (const SecurityData& f : fills) EXPECT_TRUE(book->openPosition(1, "BTC", f, true));
        // A fully filled order is still in the order map, with its reservations at zero.
        const SecurityOrder& o = book->security("BTC").orders.at(1);
        EXPECT_EQ(o.frozenAmount, decimal128()) << c.spot;
        EXPECT_EQ(o.frozenFee, decimal128()) << c.spot;
        EXPECT_EQ(o.frozenMargin, decimal128()) << c.spot;
        EXPECT_EQ(book->pnl.cash, d(c.cash)) << c.spot;
        EXPECT_EQ(book->pnl.fee, d("-0.29999999")) << c.spot;
        EXPECT_EQ(book->calcPreductCash(), decimal128());
    }
}

// A fill that would take the cash below zero books nothing: the order and the book stay as they were.
TEST(CryptoBooks, AFillTheCashCannotPayForIsNotBooked) {
    struct Case {
        bool spot;
        const char* qty;
        const char* price;
        const char* fillPrice;
        const char* lastAtFill;
    } cases[] = {
        {true, "9", "100", "200", "100"},      // bought dearer than the reservation
        {false, "9", "100", "100", "150"},    // margin held at a last price above the order's
    };
    for (const Case& c : cases) {
        // A margin ratio of 1 means margin equals the full value held, so 9 at 100 ties up 900 of
        // the 1000.
        std::unique_ptr<SecurityManager> book = bookOf(c.spot, "1", "1000");
        book->updatePrice("BTC", d(c.price));
        ASSERT_TRUE(place(*book, 1, "BTC", orderOf(true, true, c.qty, c.price)));
        book->updatePrice("BTC", d(c.lastAtFill));
        // Copies of the book's state before the fill, compared field by field once the fill is
        // refused.
        Pnl before = book->pnl;
        Security security = book->security("BTC");
        EXPECT_FALSE(book->openPosition(1, "BTC", {d(c.qty), d(c.fillPrice)}, true)) << c.spot;
        const Security& after = book->security("BTC");
        const SecurityOrder &was = security.orders.at(1), &is = after.orders.at(1);
        const std::pair<decimal128, decimal128> unchanged[] = {
            {before.cash, book->pnl.cash},         {before.fee, book->pnl.fee},
            {before.margin, book->pnl.margin},     {before.floatingPnl, book->pnl.floatingPnl},
            {before.marketValue, book->pnl.marketValue}, {security.longQty, after.longQty},
            {security.longClosable, after.longClosable}, {was.filledQty, is.filledQty},
            {was.frozenAmount, is.frozenAmount},   {was.frozenMargin, is.frozenMargin},
            {was.frozenFee, is.frozenFee}};
        for (const auto& [old, now] : unchanged) EXPECT_EQ(old, now) << c.spot;
        EXPECT_TRUE(after.longLayers.empty());
        // Cancelling then gives back all the order holds.
        book->cancelOrder(1, "BTC");
        EXPECT_EQ(book->pnl.cash, d("1000")) << c.spot;
    }
}

TEST(CryptoAccountEquity, SpotLeavesFloatingPnlOutAndFuturesAddsIt) {
    struct Case {
        AccountType type;
        const char* equity;
    } cases[] = {{SPOT_ACCOUNT, "1500"}, {FUTURES_ACCOUNT, "1550"}, {OPTION_ACCOUNT, "1550"}};
    for (const Case& c : cases) {
        CryptocurrencyEngine account;
        account.init(nullptr, "acct", BacktestConfig(), c.type, SNAPSHOT_QUOTES);
        account.setInitialCash(d("1000"));
        Pnl& p = account.book().pnl;
        // Spot equity is cash plus market value (1500). Futures, and options here as well, add
        // floatingPnl on top (1550).
        p.marketValue = d("500");
        p.floatingPnl = d("50");
        Equity e = account.calcEquity();
        EXPECT_EQ(e.totalEquity, d(c.equity)) << c.type;
        // pnl is equity minus the starting cash.
        EXPECT_EQ(e.pnl, d(c.equity) - d("1000"));
    }
}

TEST(CryptoAccountEquity, MarginRatioAndZeroDivisors) {
    CryptocurrencyEngine account;
    account.init(nullptr, "acct", BacktestConfig(), FUTURES_ACCOUNT, SNAPSHOT_QUOTES);
    account.setInitialCash(d("1000"));
    Pnl& p = account.book().pnl;
    p.cash = d("900");
    p.margin = d("-100");
    // Margin is reported as a positive 100. Equity is 900 + 100 = 1000, so the ratio is 100 /
    // 1000.
    Equity e = account.calcEquity();
    EXPECT_EQ(e.margin, d("100"));
    EXPECT_EQ(e.totalEquity, d("1000"));
    EXPECT_DOUBLE_EQ(e.marginRatio, 0.1);
    // The running maximum is at least the ratio just computed.
    EXPECT_GE(account.updateMaxMarginRatio(), 0.1);
    // A zero equity gives a zero margin ratio; a zero denominator takes no sample.
    p.cash = decimal128();
    p.margin = decimal128();
    EXPECT_EQ(account.calcEquity().marginRatio, 0.0);
    p.cash = d("100");
    p.margin = d("-100");
    // Cash 100, plus margin 100, plus floatingPnl −200, makes the denominator zero; the call must
    // return without throwing.
    p.floatingPnl = d("-200");
    EXPECT_NO_THROW(account.updateMaxMarginRatio());
    // No starting cash: every figure is 0.
    CryptocurrencyEngine empty;
    empty.init(nullptr, "empty", BacktestConfig(), FUTURES_ACCOUNT, SNAPSHOT_QUOTES);
    // Without setInitialCash, totalEquity stays 0 even though cash is 5.
    empty.book().pnl.cash = d("5");
    EXPECT_EQ(empty.calcEquity().totalEquity, decimal128());
}

TEST(CryptoAccountEquity, MaintenanceMarginBoundary) {
    struct Case {
        AccountType type;
        const char* covered;
        bool fails;
    } cases[] = {{FUTURES_ACCOUNT, "-75", false},
                 {FUTURES_ACCOUNT, "-75.00000001", true},
                 {SPOT_ACCOUNT, "-1000", false}};
    for (const Case& c : cases) {
        CryptocurrencyEngine account;
        account.init(nullptr, "acct", BacktestConfig(), c.type, SNAPSHOT_QUOTES);
        account.setInitialCash(d("1000"));
        Pnl& p = account.book().pnl;
        p.margin = d("-100");
        p.cash = d(c.covered);
        if (c.fails)
            EXPECT_EQ(messageOf([&] { account.checkMaintenanceMargin(); }),
                      "[PLUGIN::BACKTEST] Maintainance margin has exceeded. " + account.accountTypeName());
        else
            EXPECT_NO_THROW(account.checkMaintenanceMargin()) << c.covered;
    }
}

}  // namespace backtest_crypto_books_test
}  // namespace qrn::BacktestPlugin::crypto
