// What each reference column accepts, and the texts of its refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

#include "ContainerTestValues.h"
#include "ExceptionText.h"
#include "ReferenceValues.h"
#include "Types.h"

namespace qrn::BacktestPlugin {
namespace backtest_reference_values_test {

// Cases that expect a call to be accepted compare the result of messageOf with this text, so every
// accepting case in this file is written as OK.
const std::string OK = "no exception";
// Every refusal text begins with this prefix, so each expected message is built as P followed by
// the rest of the sentence.
const std::string P = "[PLUGIN::BACKTEST] ";
// NaN and INF are passed as raw doubles to show how each check treats a value that is not a finite
// number, as opposed to the DOUBLE_NULL cell used further down.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Describes one call to checkReferenceValue. table, column and symbol name the cell, value is the
// figure checked, and message is the exact text expected back, or OK when nothing should be
// thrown.
struct ValueCase {
    std::string table, column, symbol;
    double value;
    std::string message;
};

TEST(BacktestReferenceValues, EachColumnTakesWhatItsRuleSaysAndNamesWhatItRefuses) {
    // Refusal texts print the value in its shortest form: -1e6 appears as -1000000, -3.0 as -3 and
    // 0.0 as 0, while -1e-12 keeps its exponent. Zero passes the not-negative columns but is
    // refused for strikePrice, whose rule is positive. The CONFIG row carries an empty symbol, and
    // its text has no "of <symbol>" part. NaN and -INF pass here because this check leaves them
    // for the reader of the cell.
    const ValueCase cases[] = {
        {SECURITY_INFO, "marginRatio", "rb2405", 0.0, OK},
        {SECURITY_INFO, "marginRatio", "rb2405", 1.5, OK},
        {SECURITY_INFO, "marginRatio", "rb2405", -0.1,
         P + "Invalid security info: marginRatio of rb2405 must not be negative, got -0.1."},
        {SECURITY_INFO, "marginRatio", "rb2405", -1e-12,
         P + "Invalid security info: marginRatio of rb2405 must not be negative, got -1e-12."},
        // Kept as null by the references and refused where a position reads it.
        {SECURITY_INFO, "marginRatio", "rb2405", NaN, OK},
        {SECURITY_INFO, "marginRatio", "rb2405", -INF, OK},
        {SECURITY_INFO, "tradingMargin", "600000.XSHG", -0.5,
         P + "Invalid security info: tradingMargin of 600000.XSHG must not be negative, got -0.5."},
        {SECURITY_INFO, "lendingMargin", "600000.XSHG", 0.0, OK},
        {SECURITY_INFO, "strikePrice", "OPT1", 0.0, P + "Invalid security info: strikePrice of OPT1 must be positive, got 0."},
        {SECURITY_INFO, "strikePrice", "OPT1", -3.0, P + "Invalid security info: strikePrice of OPT1 must be positive, got -3."},
        {SECURITY_INFO, "strikePrice", "OPT1", 0.0001, OK},
        // The older texts stay as callers know them.
        {SECURITY_INFO, "multiplier", "rb2405", 0.0, P + "Invalid security info: multiplier of rb2405 must be positive."},
        {SECURITY_INFO, "tradeUnit", "rb2405", -1.0, P + "Invalid security info: tradeUnit of rb2405 must be positive."},
        {STOCK_DIVIDEND, "afterTaxCashDiv", "600000.XSHG", -1.0,
         P + "Invalid stockDividend: afterTaxCashDiv of 600000.XSHG must not be negative, got -1."},
        {STOCK_DIVIDEND, "afterTaxCashDiv", "600000.XSHG", 0.0, OK},
        {STOCK_DIVIDEND, "allotRatio", "600000.XSHG", -0.3,
         P + "Invalid stockDividend: allotRatio of 600000.XSHG must not be negative, got -0.3."},
        {CONFIG, "lineOfCredit", "", -1e6, P + "Invalid config: lineOfCredit must not be negative, got -1000000."},
        {CONFIG, "lineOfCredit", "", 0.0, OK},
    };
    // messageOf runs each call and turns whatever it throws into a string. The streamed table,
    // column and value label a failing case in the test output.
    for (const ValueCase& c : cases)
        EXPECT_EQ(messageOf([&] { checkReferenceValue(c.table, c.column, c.symbol, c.value); }), c.message)
            << c.table << " " << c.column << " " << c.value;
}

// A column whose values are unrestricted has no entry in the reference list. referenceColumn is
// expected to throw for each such name, in both SECURITY_INFO and STOCK_DIVIDEND.
TEST(BacktestReferenceValues, ColumnsAnyValueSuitsAreNotListed) {
    for (const char* name : {"commission", "takerRate", "makerRate", "bonusRatio", "capitalConversion", "allotPrice",
                             "conversionRatio"})
        for (const std::string& table : {SECURITY_INFO, STOCK_DIVIDEND})
            EXPECT_NE(messageOf([&] { referenceColumn(table, name); }), OK) << name;
    // Each listed column once per table.
    const auto& columns = referenceColumns();
    // This pairwise scan is quadratic in the list length. It fails for any two entries that share
    // both table and name, naming the first of them.
    for (size_t i = 0; i < columns.size(); ++i)
        for (size_t j = i + 1; j < columns.size(); ++j)
            EXPECT_FALSE(columns[i].table == columns[j].table && columns[i].name == columns[j].name) << columns[i].name;
}

// checkReferenceColumn must examine every row of the vector, not a prefix. The name the callback
// gives a row takes the place of the symbol in the refusal.
TEST(BacktestReferenceValues, AColumnIsCheckedWholeAndNamesTheRowItRefuses) {
    // Three blocks of 0.5 with nulls, NaN and 0 between them; one bad value placed per case.
    auto column = [](INDEX badRow, double bad) {
        // The 3000 filler rows of 0.5 are mixed with DOUBLE_NULL, NaN, 0 and -INF at rows 7, 1023,
        // 1024 and 2999. The case with no bad row expects OK, so none of these fillers may trigger
        // a refusal.
        std::vector<double> values(3000, 0.5);
        values[7] = DOUBLE_NULL, values[1023] = NaN, values[1024] = 0.0, values[2999] = -INF;
        // A negative badRow leaves the column untouched and gives the all-accepted baseline.
        // Otherwise the bad value overwrites whatever filler stood at that row, for example row
        // 1023's NaN or row 1024's 0.
        if (badRow >= 0) values[badRow] = bad;
        return qrn::testing::doubleVector(values);
    };
    const ReferenceColumn& rule = referenceColumn(SECURITY_INFO, "tradingMargin");
    auto check = [&](const ConstantSP& col) {
        // The callback maps a row index to a display name, so a bad value at row 2047 is reported
        // as "row2047".
        return messageOf([&] { checkReferenceColumn(rule, col, [](INDEX r) { return "row" + std::to_string(r); }); });
    };
    EXPECT_EQ(check(column(-1, 0)), OK);
    // The rows cover the first row, both filler positions 1023 and 1024, row 2047, and row 2998,
    // which sits just before the -INF at the last row. Each must be found and named exactly.
    for (INDEX row : {0, 1023, 1024, 2047, 2998})
        EXPECT_EQ(check(column(row, -0.25)), P + "Invalid security info: tradingMargin of row" + std::to_string(row) +
                                                   " must not be negative, got -0.25.");
}

// require reads a single row. Unlike checkReferenceValue, it refuses anything that is not a finite
// number before it applies the column's own rule.
TEST(BacktestReferenceValues, AFigureTheEnginesNeedMustBeANumberAndIsNamedWhenMissing) {
    // This tail is shared by every refusal of a null cell, whatever the column.
    const std::string missing = " must be a number, got null (a NaN, an infinity or an empty cell).";
    const ConstantSP col = qrn::testing::doubleVector({0.1, DOUBLE_NULL, NaN, INF, -INF, -0.1});
    const ReferenceColumn& rule = referenceColumn(SECURITY_INFO, "marginRatio");
    auto require = [&](INDEX row) { return messageOf([&] { rule.require("IF2404", col, row); }); };
    EXPECT_EQ(require(0), OK);
    // NaN and infinities read from Python arrive as null; one made by a script is named as it is.
    EXPECT_EQ(require(1), P + "Invalid security info: marginRatio of IF2404" + missing);
    EXPECT_EQ(require(2), P + "Invalid security info: marginRatio of IF2404 must be a number, got NaN.");
    EXPECT_EQ(require(3), P + "Invalid security info: marginRatio of IF2404 must be a number, got inf.");
    EXPECT_EQ(require(4), P + "Invalid security info: marginRatio of IF2404 must be a number, got -inf.");
    // A number is held to the column's rule.
    EXPECT_EQ(require(5), P + "Invalid security info: marginRatio of IF2404 must not be negative, got -0.1.");
    // This rule is built by hand with ReferenceAccepts::ANY, so the negative rate -0.0002 passes.
    // A null cell is still refused, because require asks for a number whatever the rule.
    const ReferenceColumn anyRate{SECURITY_INFO, "takerRate", ReferenceAccepts::ANY, false};
    EXPECT_EQ(messageOf([&] { anyRate.require("BTCUSDT", qrn::testing::doubleVector({-0.0002}), 0); }), OK);
    EXPECT_EQ(messageOf([&] { anyRate.require("BTCUSDT", col, 1); }),
              P + "Invalid security info: takerRate of BTCUSDT" + missing);
}

// requireCommission accepts a finite negative value but refuses null and infinity.
// requireDeliveryCommissionMode accepts 1 and 2 and refuses 3.
TEST(BacktestReferenceValues, FeeFiguresMustBeANumberAndAModeOfOneOrTwo) {
    const ConstantSP col = qrn::testing::doubleVector({-2.5, DOUBLE_NULL, INF});
    auto commission = [&](INDEX row) { return messageOf([&] { requireCommission("hc2405", col, row); }); };
    // A negative commission is a rebate.
    EXPECT_EQ(commission(0), OK);
    EXPECT_EQ(commission(1), P + "Invalid security info: commission of hc2405 must be a number, got null (a NaN, an "
                                 "infinity or an empty cell).");
    EXPECT_EQ(commission(2), P + "Invalid security info: commission of hc2405 must be a number, got inf.");
    auto mode = [](int m) { return messageOf([&] { requireDeliveryCommissionMode("hc2405", m); }); };
    EXPECT_EQ(mode(1), OK);
    EXPECT_EQ(mode(2), OK);
    EXPECT_EQ(mode(3), P + "Invalid security info: deliveryCommissionMode of hc2405 must be 1 or 2, got 3.");
    // INT_MIN is reported with the null wording instead of being printed as a number.
    EXPECT_EQ(mode(INT_MIN), P + "Invalid security info: deliveryCommissionMode of hc2405 must be 1 or 2, got null (a "
                                 "NaN, an infinity or an empty cell).");
}

// Both calls are expected to throw, naming the two row indexes. The optional last argument
// replaces "symbol" as the key named in the closing advice.
TEST(BacktestReferenceValues, ASymbolListedTwiceNamesBothRows) {
    EXPECT_EQ(messageOf([] { refuseRepeatedRow(SECURITY_INFO, "IF2404", 0, 3); }),
              P + "Invalid security info: IF2404 has two rows, rows 0 and 3: give one row per symbol.");
    EXPECT_EQ(messageOf([] { refuseRepeatedRow(SECURITY_INFO, "600000.XSHG on 2024.03.01", 1, 2, "symbol and tradeDate"); }),
              P + "Invalid security info: 600000.XSHG on 2024.03.01 has two rows, rows 1 and 2: give one row per "
                  "symbol and tradeDate.");
}

// Holds the three share ratios passed to checkDividendShareRatios and the text expected back.
struct RatioCase {
    double bonus, conversion, allot;
    std::string message;
};

// A sum above -1 passes, even one as low as -0.999, and so does a sum of 0.5 - 0.9 = -0.4. A sum
// of -1 or below is refused: -0.3 - 0.7 gives -1, and -2.0 + 0.5 gives -1.5. A NaN bonus is
// accepted.
TEST(BacktestReferenceValues, ShareRatiosMayConsolidateButNotRemoveAHolding) {
    const std::string refused =
        P + "Invalid stockDividend: bonusRatio + capitalConversion + allotRatio of 600000.XSHG must be above -1, got ";
    const RatioCase cases[] = {
        {0.0, -0.5, 0.0, OK},
        {0.5, -0.9, 0.0, OK},
        {-0.999, 0.0, 0.0, OK},
        {1.5, 0.0, 0.3, OK},
        {0.0, -1.5, 0.0, refused + "-1.5."},
        {-0.3, -0.7, 0.0, refused + "-1."},
        // A sum a rounding step above -1 still leaves no share.
        {-0.1, -0.2, -0.7 + 1e-16, refused + "-1."},
        {-2.0, 0.0, 0.5, refused + "-1.5."},
        {NaN, 0.0, 0.0, OK},
    };
    // Each case is run through messageOf. The three ratios are streamed so that a failing case can
    // be identified.
    for (const RatioCase& c : cases)
        EXPECT_EQ(messageOf([&] { checkDividendShareRatios("600000.XSHG", c.bonus, c.conversion, c.allot); }), c.message)
            << c.bonus << " " << c.conversion << " " << c.allot;
}

}  // namespace backtest_reference_values_test
}  // namespace qrn::BacktestPlugin
