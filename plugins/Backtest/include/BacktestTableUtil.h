// Splitting, filtering, appending and checking tables, filling dictionaries,
// and the default value of a data type: the vocabulary every backtest engine
// uses to move market data, results and callback arguments around.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SmartPointer.h"
#include "Types.h"

namespace qrn::BacktestPlugin {

std::vector<ConstantSP> splitTableCols(const TableSP& table);
// An INT vector of row positions.
VectorSP rowVector(const std::vector<int>& rows);
// A new empty table with the same column names and types.
TableSP getEmptyQuotationSchema(const TableSP& table);
// A view of the rows whose value in `symbols` equals `symbol`, in row order.
TableSP getSubTableFilterBySymbol(const TableSP& table, const ConstantSP& symbols, const std::string& symbol);
// A view of the last row of each symbol (column 0), in ascending symbol order;
// with `replaceIndex` the caller's index vector becomes the view's row positions.
TableSP filterTable(const TableSP& table, ConstantSP& index, bool replaceIndex);
// As filterTable; `previous` becomes a view of each symbol's row before its last one
// (its only row when it has one).
TableSP filterTableWithIndicator(const TableSP& table, ConstantSP& index, bool replaceIndex, TableSP& previous);
// Symbol (the "symbol" column, else column 0) to row; a later row of a symbol replaces an earlier one.
ConstantSP parseTableMsgToDict(const TableSP& table);
void parseTableMsgToDict(const TableSP& table, const DictionarySP& dict);

// Rows are keyed by the symbol column wherever it stands (crypto tables may lead with the contract
// type); the first column when there is none.
int symbolColumnOf(const TableSP& table);

struct RowCache;
struct LiveStepRows;

// The same dictionary as parseTableMsgToDict, its row dictionaries built once per symbol and
// refilled in place when a callback reads them: steps whose rows nobody reads cost no copies.
class RowDictionaries {
public:
    RowDictionaries();
    ~RowDictionaries();
    ConstantSP fill(const TableSP& table);
    // Before the table the last fill read is cleared or refilled: a dictionary of that step still
    // held by the strategy keeps a copy of its rows.
    void keepRows();

private:
    std::shared_ptr<RowCache> cache_;
    // The last step's dictionary while something else holds it: not held here, so a strategy that
    // drops it lets it go at once (its wrapper can be reused, no copy of its rows is made).
    std::shared_ptr<LiveStepRows> live_;
};

// Appends the values as rows; a refusal raises "[PLUGIN::BACKTEST] Append table failed: " + reason.
void appendTableCols(const TableSP& table, std::vector<ConstantSP>& values);

// Puts the lock on a result table the engine hands out as it is: the user may read it on one thread
// while the engine appends its rows on another, so appends take the lock and readers read the rows
// of one moment (BasicTable::readView).
void lockResultTable(const TableSP& table);

// The columns an engine made one of its result tables with. Such a table is the user's too (its
// getter answers the table itself): a user may add, reorder, drop or retype columns, so the engine
// writes its rows by these names. `name` is the table as the user knows it (its getter). Making the
// layout of a table locks it (lockResultTable).
struct ResultLayout {
    ResultLayout() = default;
    ResultLayout(const TableSP& table, std::string name);
    std::string name;
    std::vector<std::string> columns;
    std::vector<DATA_TYPE> types;
};
// Appends the engine's columns (in the layout's order) by name: a column the user added gets nulls,
// an engine column missing or of another type refuses before anything is written, naming the table
// and the column.
void appendResultCols(const TableSP& table, const ResultLayout& layout, std::vector<ConstantSP>& values);
// Where the layout's column `column` stands in the table now (refuses as appendResultCols does).
int resultColumnIndex(const TableSP& table, const ResultLayout& layout, int column);
// The layout's column `column` itself, found and taken in one step under the table's lock.
ConstantSP resultColumn(const TableSP& table, const ResultLayout& layout, int column);
void appendTable(const TableSP& table, const TableSP& source);
// Nothing when the user gave no real-time table (empty pointer or null value).
void appendRealtimeTable(const ConstantSP& table, const TableSP& source);
// With `withName`, a STRING column holding `name` goes in at position 1.
void appendRealtimeCols(const ConstantSP& table, const std::vector<ConstantSP>& values, bool withName,
                        const std::string& name);

void checkTableSchema(const TableSP& table, const std::vector<DATA_TYPE>& types, const std::string& name);
// The security reference's columns of `names`, found by name and checked for `types` (SYMBOL stands
// for STRING); refuses with "Invalid security info: ..." texts.
std::vector<ConstantSP> securityReferenceColumns(const TableSP& table, const std::vector<std::string>& names,
                                                 const std::vector<DATA_TYPE>& types);
// The user's table has one more column (STRING, at position 1) when `withNameColumn`.
void checkRealtimeTableSchema(const TableSP& userTable, const TableSP& expected, const std::string& name,
                              bool withNameColumn);
// The user's real-time output dictionary (one account's) as the engines read it: each given table
// under its output name, the bar tables under "ohlc" and "snapshot_ohlc" also when given as "kline" and
// "snapshot_kline" (the first name wins when both are). The entries are checked in one fixed order, so
// the first one that is neither null nor a table is the one refused ("<key> must be a Table for
// setTradingOutput"). A null or non-dictionary `outputs` gives an empty record.
DictionarySP realTimeOutputRecord(const ConstantSP& outputs);
// Refuses a record of realTimeOutputRecord that names a result table of any live engine: rows bound
// there would be written twice, or into another engine's results. `account` names the account the
// record is for ("" for an engine of one account).
void refuseEngineResultTables(const ConstantSP& record, const std::string& account);
// Adds exDate, adjStrikePrice and adjMultiplier when the reference table has an exDate column.
void checkAdjustSecuInfo(const TableSP& table, std::vector<std::string>& names, std::vector<DATA_TYPE>& types);

void setDictionary(const DictionarySP& dict, const std::vector<ConstantSP>& keys,
                   const std::vector<ConstantSP>& values);
// A STRING -> ANY dictionary of the names in their order with null values: the shape of the rows
// rowDictionary makes, made once.
DictionarySP rowShape(const std::vector<std::string>& names);
// A dictionary of the shape's keys with values[i] at the i-th (the keys' index copied, not built).
DictionarySP rowDictionary(const DictionarySP& shape, std::vector<ConstantSP> values);
// A row dictionary handed out again and again (a symbol's position): while nothing but this keeps it
// or any of its values, and nothing changed its entries, the next row is written into the same value
// objects; otherwise the row is a new dictionary of the shape, which this keeps from then on.
class ReusedRowDictionary {
public:
    // The kept dictionary's value objects, to write the next row into in place; null when a new
    // dictionary must be made.
    std::vector<ConstantSP>* values();
    const DictionarySP& dictionary() const { return dict_; }
    // A new dictionary of the shape's keys holding `values`, kept from then on.
    const DictionarySP& make(const DictionarySP& shape, std::vector<ConstantSP> values);

private:
    DictionarySP dict_;
    std::vector<ConstantSP> values_;  // the dictionary's value objects
    unsigned long long version_ = 0;  // the dictionary's version when made
};
// An empty STRING -> ANY dictionary (the position of a symbol never held), handed out again while
// nothing but this holds it and it is still empty; two are kept, so that a strategy holding the last
// answer while it asks again gets the other.
class SpareEmptyDictionaries {
public:
    const DictionarySP& take();

private:
    DictionarySP spares_[2];
    int next_ = 0;  // the slot a new dictionary replaces when both are in use
};
void setDictionaryStr(const DictionarySP& dict, const std::vector<std::string>& keys,
                      const std::vector<std::string>& values);
// Sets `key` to the zero of a LONG, DATE, DOUBLE or STRING column.
void setPositionDictHelper(const DictionarySP& dict, const std::string& key, DATA_TYPE type);
// A new dictionary of the same key and value types with copies of the values.
DictionarySP deppcopyDictionary(const DictionarySP& dict);

// A DOUBLE null.
ConstantSP nullDouble();

// BOOL false, INT/LONG 0, DATE 1970.01.01, TIMESTAMP null, DOUBLE 0.0, SYMBOL/STRING "" (a STRING).
ConstantSP getDefaultValue(DATA_TYPE type);

}  // namespace qrn::BacktestPlugin
