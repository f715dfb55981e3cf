// What a figure of a reference table may be. A value no security can have (a negative margin
// ratio, a negative dividend, a strike of 0) would be booked by the formulas as it stands and
// create money or negative holdings, so every engine checks the rows it reads against this one
// list: a column is refused alike by every engine and on every road its table arrives.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SmartPointer.h"
#include "Types.h"

namespace qrn::BacktestPlugin {

enum class ReferenceAccepts {
    POSITIVE,      // above 0
    NOT_NEGATIVE,  // 0 or above: a ratio of 0 and one above 1 stay values
    ANY,           // any number: a rule for require() alone, never listed
};

// Tables as the refusals name them.
inline const std::string SECURITY_INFO = "security info";
inline const std::string STOCK_DIVIDEND = "stockDividend";
inline const std::string CONFIG = "config";

struct ReferenceColumn {
    std::string table;
    std::string name;
    ReferenceAccepts accepts;
    // False where the text predates naming the value and callers match it as it stands.
    bool namesValue;

    // Refuses `value` in the row of `symbol` ("" for a configuration key) when the rule excludes it:
    // "[PLUGIN::BACKTEST] Invalid <table>: <name> of <symbol> must not be negative, got -0.1."
    // A null, NaN or infinity passes: the references keep them as null, refused where they are read.
    void check(const std::string& symbol, double value) const;
    // The same for row `row` of `col` where the engines cannot do without the figure: a null, NaN or
    // infinity is refused too, "... marginRatio of IF2404 must be a number, got null (...)."
    void require(const std::string& symbol, const ConstantSP& col, INDEX row) const;
};

// How a refusal names a null figure: a NaN or infinity read from Python arrives as one.
inline const char* const MISSING_VALUE_TEXT = "null (a NaN, an infinity or an empty cell)";

// Refuses a table that lists `what` (a symbol, or a symbol and a date) twice, at rows `firstRow` and
// `row`: "[PLUGIN::BACKTEST] Invalid security info: IF2404 has two rows, rows 0 and 3: give one row
// per symbol." Taken, the later row would replace the earlier one without a word.
[[noreturn]] void refuseRepeatedRow(const std::string& table, const std::string& what, INDEX firstRow, INDEX row,
                                    const std::string& oneRowPer = "symbol");

// Every checked column. One not listed takes any value: a negative fee rate is a rebate, a
// negative bonusRatio or capitalConversion a consolidation (bounded by checkDividendShareRatios).
const std::vector<ReferenceColumn>& referenceColumns();
// The listed column `name` of `table`; a RuntimeException when it is not listed.
const ReferenceColumn& referenceColumn(const std::string& table, const std::string& name);
// Shorthand for referenceColumn(table, name).check(symbol, value).
void checkReferenceValue(const std::string& table, const std::string& name, const std::string& symbol, double value);
// column.check for row `row` of the DOUBLE column `col`, its null passing.
void checkReferenceCell(const ReferenceColumn& column, const ConstantSP& col, INDEX row, const std::string& symbol);
// column.check over every row of the DOUBLE column `col`, a block at a time (a reference of every
// symbol and day runs to millions of rows); `symbolOf` names the row refused.
void checkReferenceColumn(const ReferenceColumn& column, const ConstantSP& col,
                          const std::function<std::string(INDEX)>& symbolOf);

// A contract's fee figures, checked with the others wherever its row arrives: the commission must be a
// number (any: a negative one is a rebate), "... commission of hc2405 must be a number, got inf.", and
// deliveryCommissionMode (INT_MIN for null) 1 (per lot) or 2 (per value traded),
// "[PLUGIN::BACKTEST] Invalid security info: deliveryCommissionMode of hc2405 must be 1 or 2, got 3."
void requireCommission(const std::string& symbol, const ConstantSP& col, INDEX row);
void requireDeliveryCommissionMode(const std::string& symbol, int mode);

// New shares per share held, bonusRatio + capitalConversion + allotRatio, of -1 or below would make
// a holding vanish or turn negative on the ex-date; a smaller negative sum is a consolidation.
void checkDividendShareRatios(const std::string& symbol, double bonusRatio, double capitalConversion,
                              double allotRatio);

}  // namespace qrn::BacktestPlugin
