// How the plugin functions read the account of a call (an engine of one account reads none, an
// engine of several an optional account text), and the core's operations by account: the engine's
// own operation answers and the account is ignored.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <string>
#include <vector>

#include "AccountArguments.h"
#include "BacktestEngine.h"
#include "BacktestEngineConstants.h"
#include "ContainerUtil.h"
#include "DerevoDOLib.h"
#include "Dictionary.h"
#include "Scalar.h"
#include "Session.h"
#include "Util.h"
#include "Void.h"

namespace qrn::BacktestPlugin {
namespace backtest_account_arguments_test {

// The prefix on every plugin refusal; expected messages are P followed by the text.
const std::string P = "[PLUGIN::BACKTEST] ";

ConstantSP text(const std::string& s) { return new String(s); }
// A VOID argument, which stands for an omitted optional account.
ConstantSP nothing() { return new Void(); }
// A LONG placed in the engine's argument slot.
ConstantSP handle() { return new Long(1); }

// Both readers take the symbol from position 1. Only the named-accounts reader reads position 2: a
// missing or VOID account gives "", and a non-STRING one is refused.
TEST(BacktestAccountArguments, OneAccountReadsNoAccountAndSeveralReadAnOptionalText) {
    const AccountArguments& one = AccountArguments::oneAccount();
    const AccountArguments& named = AccountArguments::namedAccounts();
    struct Case {
        std::vector<ConstantSP> args;  // getPosition(engine, symbol, account)
        std::string oneAnswer, namedAnswer;  // the account read, or the refusal
    };
    const std::string refused = P + "Invalid data type of argument account, should be STRING.";
    std::vector<Case> cases{
        {{handle(), text("a"), text("futures")}, "", "futures"},
        {{handle(), text("a")}, "", ""},
        {{handle(), text("a"), nothing()}, "", ""},
        // One account never looks at the argument: a wrong one is not refused.
        {{handle(), text("a"), new Int(3)}, "", refused},
    };
    for (const Case& c : cases) {
        // Runs positionArguments inside messageOf. It answers the account that was read, or the
        // exception text when one is thrown; messageOf answers "no exception" otherwise.
        auto read = [&](const AccountArguments& reader) {
            std::string answer;
            std::string message = messageOf([&] { answer = reader.positionArguments(c.args).second; });
            return message == "no exception" ? answer : message;
        };
        EXPECT_EQ(read(one), c.oneAnswer);
        EXPECT_EQ(read(named), c.namedAnswer);
        // The symbol is "a" in every case, whatever sits in the account slot.
        EXPECT_EQ(one.positionArguments(c.args).first, "a");
    }
    // A non-STRING symbol is refused even by the one-account reader, which checks the symbol
    // though it skips the account.
    EXPECT_EQ(messageOf([&] { one.positionArguments({handle(), new Int(1)}); }),
              P + "Invalid data type of argument symbol, should be STRING.");
    // accountOnly reads the argument after the engine. The named reader answers "option", while
    // the one-account reader answers "" with the same arguments.
    EXPECT_EQ(named.accountOnly({handle(), text("option")}, "getAvailableCash"), "option");
    EXPECT_EQ(one.accountOnly({handle(), text("option")}, "getAvailableCash"), "");
    // The trade-details account sits right after the engine. The daily-position arguments are
    // symbol then account, answered as a pair.
    EXPECT_EQ(named.tradeDetailsAccount({handle(), text("stock")}), "stock");
    EXPECT_EQ(named.dailyPositionArguments({handle(), text("s"), text("stock")}),
              (std::pair<std::string, std::string>{"s", "stock"}));
}

// Cancel arguments are engine, symbol, order ids, label, account. Both readers fill the symbol,
// the ids (INT elements read as long long) and the label; only the named reader fills the account.
TEST(BacktestAccountArguments, OrderFiltersTakeTheAccountAfterTheirOwnArguments) {
    const AccountArguments& one = AccountArguments::oneAccount();
    const AccountArguments& named = AccountArguments::namedAccounts();
    VectorSP ids = Util::createVector(DT_INT, 0, 2);
    ids->append(new Int(4));
    ids->append(new Int(9));
    std::vector<ConstantSP> cancel{handle(), text("s"), ids, text("l"), text("futures")};
    OrderFilter a = one.cancelFilter(cancel), b = named.cancelFilter(cancel);
    for (const OrderFilter* f : {&a, &b}) {
        EXPECT_EQ(f->symbol, "s");
        EXPECT_EQ(f->orders, (std::vector<long long>{4, 9}));
        EXPECT_EQ(f->label, "l");
    }
    EXPECT_EQ(a.account, "");
    EXPECT_EQ(b.account, "futures");
    // VOID symbol, ids and label are accepted. The INT account passes the one-account reader,
    // which never reads it, but the named reader refuses with a message that names the account.
    std::vector<ConstantSP> wrongAccount{handle(), nothing(), nothing(), nothing(), new Int(2)};
    EXPECT_EQ(messageOf([&] { one.cancelFilter(wrongAccount); }), "no exception");
    EXPECT_NE(messageOf([&] { named.cancelFilter(wrongAccount); }).find("account"), std::string::npos);

    // Open-order arguments add a queue-position flag before the account. The flag is read by both
    // readers.
    std::vector<ConstantSP> open{handle(), nothing(), nothing(), nothing(), new Bool(true), text("option")};
    OrderFilter c = one.openOrderFilter(open), d = named.openOrderFilter(open);
    EXPECT_TRUE(c.outputQueuePosition);
    EXPECT_TRUE(d.outputQueuePosition);
    EXPECT_EQ(c.account, "");
    EXPECT_EQ(d.account, "option");
}

// Arguments are engine, market data type, metrics dictionary, optional account. "ohlc" is renamed
// "kline" and "snapshot_ohlc" "snapshot_kline", while "snapshot" is kept. Unlike the other
// readers, the one-account reader also reads and checks the account here.
TEST(BacktestAccountArguments, ASubscriptionNamesItsKindAsTheEnginesDo) {
    DictionarySP metrics = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    struct Case {
        std::vector<ConstantSP> args;
        std::string answer;  // kind and account, or the refusal
    };
    std::vector<Case> cases{
        {{handle(), text("ohlc"), metrics}, "kline "},
        {{handle(), text("snapshot_ohlc"), metrics, text("futures")}, "snapshot_kline futures"},
        {{handle(), text("snapshot"), metrics, nothing()}, "snapshot "},
        {{handle(), new Int(1), metrics}, P + "marketDataType should be a string scalar."},
        {{handle(), text("kline"), text("x")}, P + "dict should be a dictionary."},
        {{handle(), text("kline"), metrics, new Int(1)}, P + "account should be string scalar."},
    };
    for (const AccountArguments* reader : {&AccountArguments::oneAccount(), &AccountArguments::namedAccounts()}) {
        for (const Case& c : cases) {
            std::string answer;
            std::string message = messageOf([&] {
                IndicatorSubscription s = reader->subscription(c.args);
                // The subscription holds the caller's dictionary object itself.
                EXPECT_EQ(s.metrics.get(), metrics.get());
                // An empty account leaves a trailing space in the answer, as in "kline ".
                answer = s.kind + " " + s.account;
            });
            EXPECT_EQ(message == "no exception" ? answer : message, c.answer);
        }
    }
}

// An engine of one account whose own operations say who answered.
class OwnOperations : public BacktestEngine {
public:
    OwnOperations(Heap* heap, const BacktestConfig& config) : BacktestEngine(heap, "own_ops", config, 1) {}
    ConstantSP getPosition(Heap*, const std::string& symbol) override { return text("position " + symbol); }
    ConstantSP getDailyPosition(Heap*, const std::string& symbol) override { return text("daily " + symbol); }
    ConstantSP getTodayPnl(const std::string& symbol) override { return text("pnl " + symbol); }
    ConstantSP computeRealTimeTotalPortfolios() override { return text("portfolios"); }
    ConstantSP getReturnSummary(Heap*) override { return text("summary"); }
    ConstantSP getLatestPrices(const std::string& symbol) override { return text("prices " + symbol); }
    ConstantSP getOpenOrders(Heap*, const std::string& symbol, const std::vector<long long>& orders,
                             const std::string& label, bool queue) override {
        // The answer shows the symbol, the number of orders, the label, and " queue" when the flag
        // is set.
        return text("open " + symbol + " " + std::to_string(orders.size()) + " " + label + (queue ? " queue" : ""));
    }
    void cancelOrder(Heap*, const std::string& symbol, const std::vector<long long>&, const std::string&) override {
        // Records only the symbol; a test reads it after cancelAccountOrder.
        cancelled = symbol;
    }
    ConstantSP genIndicatorColumns(Heap*, const std::string& kind) override { return text("columns " + kind); }
    std::string cancelled;
};

// Every by-account call passes the account "futures", and each answer matches the one-account
// engine's own operation.
TEST(BacktestAccountArguments, TheCoresOperationsByAccountAnswerWithTheEnginesOwn) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    BacktestConfig config;
    config.strategy = Strategy(STOCK);
    config.initialCash = 1e6;
    OwnOperations engine(heap, config);
    const std::string account = "futures";  // ignored throughout
    struct Case {
        std::function<ConstantSP()> call;
        std::string answer;
    };
    // genAccountIndicatorColumns passes "" through unchanged but renames "snapshot_ohlc" to
    // "snapshot_kline" before it reaches the engine.
    std::vector<Case> cases{
        {[&] { return engine.getAccountPosition(heap, "a", account); }, "position a"},
        {[&] { return engine.getAccountDailyPosition(heap, "a", account); }, "daily a"},
        {[&] { return engine.getAccountTodayPnl(heap, "a", account); }, "pnl a"},
        {[&] { return engine.getAccountTotalPortfolios(heap, account); }, "portfolios"},
        {[&] { return engine.getAccountReturnSummary(heap, account); }, "summary"},
        {[&] { return engine.getAccountLastestPrices(heap, "a", account); }, "prices a"},
        {[&] { return engine.getAccountOpenOrders(heap, "a", {1, 2}, "l", true, account); }, "open a 2 l queue"},
        {[&] { return engine.genAccountIndicatorColumns(heap, "", account); }, "columns "},
        {[&] { return engine.genAccountIndicatorColumns(heap, "snapshot_ohlc", account); }, "columns snapshot_kline"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call()->getString(), c.answer);
    // With nothing spent, the enabled cash equals the configured initialCash of 1e6.
    EXPECT_DOUBLE_EQ(engine.getAccountEnableCash(heap, account)->getDouble(), 1e6);
    // Both tables are the same objects that the engine's own getters answer.
    EXPECT_EQ(engine.getAccountTradeDetails(heap, account).get(), engine.getTradeDetails().get());
    EXPECT_EQ(engine.getAccountDailyTotalPortfolios(heap, account).get(), engine.getDailyTotalPortfolios().get());

    // A symbol alone is enough to reach the override.
    engine.cancelAccountOrder(heap, "a", {}, "", account);
    EXPECT_EQ(engine.cancelled, "a");
    // No symbol, no order ids and no label is refused before the override is called.
    EXPECT_EQ(messageOf([&] { engine.cancelAccountOrder(heap, "", {}, "", account); }),
              P + "Must specify at least one condition in cancelOrder.");
    // A non-table and a null pointer get the same refusal.
    EXPECT_EQ(messageOf([&] { engine.appendAccountQuotation(heap, new Int(1)); }), P + "The 2nd arg must be a table.");
    EXPECT_EQ(messageOf([&] { engine.appendAccountQuotation(heap, ConstantSP()); }), P + "The 2nd arg must be a table.");
    // After the refused appends, the engine is still not marked running.
    EXPECT_FALSE(engine.isRunning);
}

}  // namespace backtest_account_arguments_test
}  // namespace qrn::BacktestPlugin
