/*
 * Rules for numeric columns of the reference tables, and the checks that enforce them.
 * referenceColumns lists each column's table, name, accepted range, and whether an error shows the
 * offending value. The check functions test one value, one cell or a whole column against its
 * rule, and raise an error naming the table, column and symbol. Commission, delivery commission
 * mode and dividend share ratios each have a check with a rule of its own.
 */
#include "ReferenceValues.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "Constant.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

std::string valueText(double v) {
    // NaN is spelled out; other values print with up to 15 significant digits, so 0.1 prints as
    // 0.1.
    if (std::isnan(v)) return "NaN";
    char text[32];
    std::snprintf(text, sizeof(text), "%.15g", v);
    return text;
}

}  // namespace

const std::vector<ReferenceColumn>& referenceColumns() {
    using A = ReferenceAccepts;
    // The last field decides whether a message includes the value: multiplier and tradeUnit errors
    // leave it out.
    static const std::vector<ReferenceColumn> columns{
        // Positions multiply and divide by both.
        {SECURITY_INFO, "multiplier", A::POSITIVE, false},
        {SECURITY_INFO, "tradeUnit", A::POSITIVE, false},
        // Margins: futures, options, crypto and the multi-asset accounts; securities credit per day.
        {SECURITY_INFO, "marginRatio", A::NOT_NEGATIVE, true},
        {SECURITY_INFO, "tradingMargin", A::NOT_NEGATIVE, true},
        {SECURITY_INFO, "lendingMargin", A::NOT_NEGATIVE, true},
        // Option rows only: the futures rows of a multi-asset table carry no strike.
        {SECURITY_INFO, "strikePrice", A::POSITIVE, true},

        {STOCK_DIVIDEND, "afterTaxCashDiv", A::NOT_NEGATIVE, true},
        {STOCK_DIVIDEND, "allotRatio", A::NOT_NEGATIVE, true},
        {CONFIG, "lineOfCredit", A::NOT_NEGATIVE, true},
    };
    return columns;
}

const ReferenceColumn& referenceColumn(const std::string& table, const std::string& name) {
    // A linear search; a table and name pair that isn't listed is an error, not a default rule.
    for (const ReferenceColumn& c : referenceColumns())
        if (c.table == table && c.name == name) return c;
    fail("No rule for the reference column " + name + " of " + table + ".");
}

void ReferenceColumn::check(const std::string& symbol, double value) const {
    // NaN, infinities and any column accepting ANY pass here; require is what refuses a value that
    // is not a number.
    if (!std::isfinite(value) || accepts == ReferenceAccepts::ANY) return;
    bool positive = accepts == ReferenceAccepts::POSITIVE;
    // Example: marginRatio 0 passes NOT_NEGATIVE, while strikePrice 0 fails POSITIVE. A
    // marginRatio of -0.2 ends in "marginRatio of S must not be negative, got -0.2."
    if (positive ? value > 0 : value >= 0) return;
    std::string text = "Invalid " + table + ": " + name + (symbol.empty() ? "" : " of " + symbol) +
                       (positive ? " must be positive" : " must not be negative");
    fail(namesValue ? text + ", got " + valueText(value) + "." : text + ".");
}

void ReferenceColumn::require(const std::string& symbol, const ConstantSP& col, INDEX row) const {
    // A null cell becomes DOUBLE_NULL, so both null and non-finite values fail as not a number; a
    // null is shown as MISSING_VALUE_TEXT.
    double value = col->isNull(row) ? DOUBLE_NULL : col->getDouble(row);
    if (value != DOUBLE_NULL && std::isfinite(value)) return check(symbol, value);
    fail("Invalid " + table + ": " + name + (symbol.empty() ? "" : " of " + symbol) + " must be a number, got " +
         (value == DOUBLE_NULL ? std::string(MISSING_VALUE_TEXT) : valueText(value)) + ".");
}

void refuseRepeatedRow(const std::string& table, const std::string& what, INDEX firstRow, INDEX row,
                       const std::string& oneRowPer) {
    fail("Invalid " + table + ": " + what + " has two rows, rows " + std::to_string(firstRow) + " and " +
         std::to_string(row) + ": give one row per " + oneRowPer + ".");
}

void checkReferenceValue(const std::string& table, const std::string& name, const std::string& symbol, double value) {
    referenceColumn(table, name).check(symbol, value);
}

void checkReferenceCell(const ReferenceColumn& column, const ConstantSP& col, INDEX row, const std::string& symbol) {
    // Null cells are skipped here, unlike in require.
    if (!col->isNull(row)) column.check(symbol, col->getDouble(row));
}

void checkReferenceColumn(const ReferenceColumn& column, const ConstantSP& col,
                          const std::function<std::string(INDEX)>& symbolOf) {
    if (column.accepts == ReferenceAccepts::ANY) return;
    const bool positive = column.accepts == ReferenceAccepts::POSITIVE;
    const INDEX n = col->size();
    double buffer[BLOCK];
    for (INDEX first = 0; first < n; first += BLOCK) {
        int len = static_cast<int>(std::min<INDEX>(BLOCK, n - first));
        const double* values = col->getDoubleConst(first, len, buffer);
        // A block is tested without a branch per value; only a block with a fault is searched.
        bool fine = true;
        for (int i = 0; i < len; ++i) {
            double v = values[i];
            // Nulls and non-finite values count as fine, matching check and the null skip below.
            fine &= (positive ? v > 0 : v >= 0) | (v == DOUBLE_NULL) | !std::isfinite(v);
        }
        if (fine) continue;
        // The first non-null value in the block that breaks the rule throws through check, with
        // the name symbolOf gives for its row.
        for (int i = 0; i < len; ++i)
            if (values[i] != DOUBLE_NULL) column.check(symbolOf(first + i), values[i]);
    }
}

void requireCommission(const std::string& symbol, const ConstantSP& col, INDEX row) {
    // ANY lets every finite commission through, but require still refuses one that is missing or
    // not finite.
    static const ReferenceColumn commission{SECURITY_INFO, "commission", ReferenceAccepts::ANY, true};
    commission.require(symbol, col, row);
}

void requireDeliveryCommissionMode(const std::string& symbol, int mode) {
    if (mode == 1 || mode == 2) return;
    // INT_MIN is reported as a missing value rather than as a number.
    fail("Invalid " + SECURITY_INFO + ": deliveryCommissionMode" + (symbol.empty() ? "" : " of " + symbol) +
         " must be 1 or 2, got " + (mode == INT_MIN ? std::string(MISSING_VALUE_TEXT) : std::to_string(mode)) + ".");
}

void checkDividendShareRatios(const std::string& symbol, double bonusRatio, double capitalConversion,
                              double allotRatio) {
    double sum = bonusRatio + capitalConversion + allotRatio;
    // -0.3 - 0.7 may add up a bit above -1 and still leave no share.
    if (!std::isfinite(sum) || sum > -1 + 1e-9) return;
    fail("Invalid " + STOCK_DIVIDEND + ": bonusRatio + capitalConversion + allotRatio of " + symbol +
         " must be above -1, got " + valueText(sum) + ".");
}

}  // namespace qrn::BacktestPlugin
