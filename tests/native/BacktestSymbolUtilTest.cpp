// Symbols by exchange, account names, session users and host functions by name.
#include <gtest/gtest.h>

#include "ExceptionText.h"

#include <functional>

#include "DerevoDOLib.h"
#include "FunctionDef.h"
#include "PluginTypeUtils.h"
#include "Scalar.h"
#include "Session.h"

namespace qrn::BacktestPlugin {
namespace backtest_symbol_util_test {

// Both ETF codes pass. The same code on the other exchange, a non-ETF code and a too-short code
// "51.XSHG" all fail.
TEST(BacktestSymbolUtil, ClassifiesSymbolsByExchange) {
    for (const char* s : {"510050.XSHG", "159915.XSHE"}) EXPECT_TRUE(isETFSymbol(s)) << s;
    for (const char* s : {"510050.XSHE", "600000.XSHG", "51.XSHG"}) EXPECT_FALSE(isETFSymbol(s)) << s;

    const std::string twoExchanges = "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG' or 'XSHE'.";
    const std::string threeExchanges = "[PLUGIN::BACKTEST] Invalid symbol source, must be 'XSHG', 'XSHE' or 'XBJE'.";
    const std::string format = "[PLUGIN::BACKTEST] Invalid symbol format, it should be like 'xxxxxx.XSHG'.";
    // The outcome is "true", "false" or the exception text. Strict mode refuses XBJE, while
    // non-strict mode returns false for it. A missing suffix gives the format message, and a
    // lowercase suffix gives the three-exchange message.
    struct Case {
        const char* symbol;
        bool strict;
        const char* outcome;  // "true", "false" or the message
    } cases[] = {
        {"600000.XSHG", true, "true"},          {"000001.XSHE", true, "false"},
        {"830799.XBJE", false, "false"},        {"830799.XBJE", true, twoExchanges.c_str()},
        {"600000", false, format.c_str()},      {"600000.xshg", false, threeExchanges.c_str()},
        {"600000.XSHG.X", true, twoExchanges.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        std::string outcome;
        try {
            outcome = isXSHGSymbol(c.symbol, c.strict) ? "true" : "false";
        } catch (const std::exception& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

// XSHG maps to 0 and XSHE to 1. Every other input maps to -1, including XBJE, a lowercase suffix,
// an extra suffix, "END" and the empty string, and none of them throws.
TEST(BacktestSymbolUtil, TheExchangeASuffixNamesAsTickDataNumbersIt) {
    struct Case {
        const char* symbol;
        int exchange;
    } cases[] = {{"600000.XSHG", 0}, {"000001.XSHE", 1}, {"830799.XBJE", -1}, {"600000", -1},
                 {"600000.xshg", -1}, {"600000.XSHG.X", -1}, {"END", -1}, {"", -1}};
    for (const Case& c : cases) EXPECT_EQ(exchangeOfSuffix(c.symbol), c.exchange) << c.symbol;
}

// The third argument picks the plural form. Futures reads the same in both forms. CRYPTO gives an
// empty string when the second argument is true and throws when it is false.
TEST(BacktestSymbolUtil, AccountNamesAndCategoryNames) {
    EXPECT_EQ(getAccountString(Strategy(STOCK), false, false), "stock");
    EXPECT_EQ(getAccountString(Strategy(STOCK), false, true), "stocks");
    EXPECT_EQ(getAccountString(Strategy(FUTURES), false, true), "futures");
    EXPECT_EQ(getAccountString(Strategy(OPTION), false, false), "option");
    EXPECT_EQ(getAccountString(Strategy(OPTION), false, true), "options");
    EXPECT_EQ(getAccountString(Strategy(CRYPTO), true, false), "");
    EXPECT_EQ(messageOf([] { getAccountString(Strategy(CRYPTO), false, false); }),
              "[PLUGIN::BACKTEST] Invalid account strategy.");
    const char* names[] = {"NOTHING", "LOGICAL", "INTEGRAL", "FLOATING", "TEMPORAL", "LITERAL",
                           "SYSTEM",  "MIXED",   "BINARY",   "COMPLEX",  "ARRAY",    "DENARY"};
    // Indexes 0 to 11 map in order to the listed names. Values past either end, such as 12 and -1,
    // give UNKNOWN.
    for (int c = 0; c < 12; ++c) EXPECT_EQ(getCategoryString(c), names[c]);
    EXPECT_EQ(getCategoryString(12), "UNKNOWN");
    EXPECT_EQ(getCategoryString(-1), "UNKNOWN");
}

TEST(BacktestSymbolUtil, SessionUserAndHostFunctionsByName) {
    SessionSP session = DerevoDOLib::createSession();
    Heap* heap = session->getHeap().get();
    std::string user = getSessionUser(heap);
    EXPECT_FALSE(user.empty());
    EXPECT_NO_THROW(isAdminUser(heap, user));
    // Checking an unknown user must throw. Only the absence of "no exception" is asserted, not the
    // exact text.
    EXPECT_NE(messageOf([&] { isAdminUser(heap, "nobody_here"); }), "no exception");

    std::vector<ConstantSP> args{new Int(3), new Int(4)};
    // Calls the server's add function by name, so 3 + 4 = 7.
    EXPECT_EQ(callServerFunc(heap, "add", args)->getInt(), 7);
    EXPECT_EQ(messageOf([&] { getFunctionDef(heap, "noSuchFunction"); }),
              "[PLUGIN::BACKTEST] Fail to get function noSuchFunction.");

    DerevoDOFunctions functions(heap);
    std::vector<ConstantSP> one{new Int(5)};
    EXPECT_EQ(functions.call(heap, DerevoDOFunctions::MAX, one)->getInt(), 5);
    // An index outside the set the object holds, such as 42, throws std::out_of_range.
    EXPECT_THROW(functions.call(heap, 42, one), std::out_of_range);
}

}  // namespace backtest_symbol_util_test
}  // namespace qrn::BacktestPlugin
