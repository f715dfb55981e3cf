/*
 * Helpers for the tables the engines read and write: filtering quotation tables by symbol, turning
 * rows into dictionaries keyed by symbol, appending rows to result and realtime output tables,
 * checking schemas and building small row dictionaries that can be reused. A ResultLayout records
 * a result table's column names and types when the table is made, and locks that table.
 * appendResultCols, resultColumnIndex and resultColumn then compare the table's current columns
 * with that layout under the table's lock, and map the engine's columns by name when a user has
 * changed them. realTimeOutputRecord reads the output tables given to setTradingOutput into a
 * record. appendRealtimeTable and appendRealtimeCols write to those tables and do nothing when a
 * table is absent.
 */
#include "BacktestTableUtil.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "BasicTable.h"
#include "Concurrent.h"
#include "ContainerUtil.h"
#include "Dictionary.h"
#include "Exceptions.h"
#include "Scalar.h"
#include "ScalarUtil.h"
#include "SubTable.h"
#include "TemporalScalar.h"
#include "Table.h"
#include "Util.h"
#include "Vector.h"
#include "Void.h"
#include "VectorUtil.h"
#include "PluginBasics.h"

namespace qrn::BacktestPlugin {

namespace {

// True for a null pointer, a null value or a value that is not a table.
bool noTable(const ConstantSP& table) { return table.isNull() || table->isNull() || !table->isTable(); }

VectorSP indexVector(const std::vector<int>& rows) {
    VectorSP index = Util::createIndexVector(0, 0);
    // An empty row list leaves the index vector empty, and appendInt is not called.
    if (!rows.empty()) index->appendInt(rows.data(), static_cast<int>(rows.size()));
    return index;
}
}  // namespace

VectorSP rowVector(const std::vector<int>& rows) {
    // An INT vector of the row numbers, with room reserved for all of them.
    VectorSP v = Util::createVector(DT_INT, 0, static_cast<INDEX>(rows.size()));
    v->appendInt(rows.data(), static_cast<int>(rows.size()));
    return v;
}

std::vector<ConstantSP> splitTableCols(const TableSP& table) {
    std::vector<ConstantSP> columns;
    int n = table->columns();
    columns.reserve(n);
    for (int i = 0; i < n; ++i) columns.push_back(table->getColumn(i));
    return columns;
}

// Copies the table's column names and types into a new table with zero rows. For a decimal column
// or an array of decimals, the type is packed together with its scale.
TableSP getEmptyQuotationSchema(const TableSP& table) {
    std::vector<std::string> names;
    std::vector<int> types;
    for (int i = 0; i < table->columns(); ++i) {
        names.push_back(table->getColumnName(i));
        DATA_TYPE type = table->getColumnType(i);
        int scale = table->getColumnExtraParam(i);
        int element = type >= ARRAY_TYPE_BASE ? type - ARRAY_TYPE_BASE : type;
        bool decimal = element >= DT_DECIMAL32 && element <= DT_DECIMAL128;
        types.push_back(decimal ? Util::packDecimalType(type, scale) : static_cast<int>(type));
    }
    return Util::createTable(names, types, 0, 0);
}

// Collects the rows whose symbol equals `symbol`, reading the symbols in blocks of 1024. For 2500
// rows, the blocks are 0–1023, 1024–2047 and 2048–2499 (452 rows). n is bounded by the view's
// size, so rows appended after the view was taken never match.
TableSP getSubTableFilterBySymbol(const TableSP& table, const ConstantSP& symbols, const std::string& symbol) {
    // The view is handed out: it reads the rows of this moment, not the table the engine appends to.
    TableSP source = table;
    if (auto* basic = dynamic_cast<const BasicTable*>(table.get())) source = basic->readView();
    std::vector<int> rows;
    int n = std::min(symbols->size(), source->size());
    std::vector<QuorinString*> buffer(1024);
    for (int start = 0; start < n; start += 1024) {
        int len = std::min(1024, n - start);
        QuorinString** block = symbols->getStringConst(start, len, buffer.data());
        for (int i = 0; i < len; ++i)
            if (block[i]->view() == symbol) rows.push_back(start + i);
    }
    return new SubTable(source, ConstantSP(indexVector(rows)));
}

// For each symbol in column 0, keeps its last row and the row just before it; a symbol seen once
// uses the same row for both. Example: A at rows 0, 3 and 5 and B at row 1 give (0,0), then (0,3),
// then (3,5) for A. That yields last [5,1] and before [3,1], ordered by symbol string.
TableSP filterTableWithIndicator(const TableSP& table, ConstantSP& index, bool replaceIndex, TableSP& previous) {
    std::map<std::string, std::pair<int, int>> rowsBySymbol;
    ConstantSP symbols = table->getColumn(0);
    for (int i = 0; i < table->size(); ++i) {
        auto [it, added] = rowsBySymbol.emplace(symbols->getString(i), std::make_pair(i, i));
        if (!added) it->second = {it->second.second, i};
    }
    std::vector<int> last, before;
    for (auto& [symbol, rows] : rowsBySymbol) {
        last.push_back(rows.second);
        before.push_back(rows.first);
    }
    VectorSP lastIndex = indexVector(last);
    // With replaceIndex set, the caller's index receives the last-row index.
    if (replaceIndex) index = lastIndex;
    previous = new SubTable(table, ConstantSP(indexVector(before)));
    return new SubTable(table, ConstantSP(lastIndex));
}

TableSP filterTable(const TableSP& table, ConstantSP& index, bool replaceIndex) {
    // Receives the before-last sub-table, which is then dropped.
    TableSP unused;
    return filterTableWithIndicator(table, index, replaceIndex, unused);
}

// The first column named "symbol", or column 0 when no column has that name.
int symbolColumnOf(const TableSP& table) {
    for (int j = 0; j < table->columns(); ++j)
        if (table->getColumnName(j) == "symbol") return j;
    return 0;
}

// Each row becomes an ordered dictionary from column name to cell, keyed in `dict` by that row's
// symbol string. A later row of the same symbol replaces an earlier one.
void parseTableMsgToDict(const TableSP& table, const DictionarySP& dict) {
    if (table.isNull()) return;
    // Row dictionaries built directly: one name scalar per column for all rows.
    int n = table->columns();
    std::vector<ConstantSP> names, columns;
    names.reserve(n);
    columns.reserve(n);
    for (int j = 0; j < n; ++j) {
        names.emplace_back(new String(table->getColumnName(j)));
        columns.push_back(table->getColumn(j));
    }
    int key = symbolColumnOf(table);
    for (int i = 0; i < table->size(); ++i) {
        DictionarySP row = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP(), true);
        for (int j = 0; j < n; ++j) row->set(names[j], columns[j]->get(i));
        dict->set(ConstantSP(new String(columns[key]->getString(i))), row);
    }
}

ConstantSP parseTableMsgToDict(const TableSP& table) {
    // A null table answers Void, not an empty dictionary.
    if (table.isNull()) return new Void();
    DictionarySP dict = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    parseTableMsgToDict(table, dict);
    return dict;
}

void appendTableCols(const TableSP& table, std::vector<ConstantSP>& values) {
    int inserted = 0;
    std::string error;
    // A refused append fails even when the table gives no error text; the inserted count is not
    // used.
    if (!table->append(values, inserted, error) && error.empty()) error = "the table refused the rows";
    if (!error.empty()) fail("Append table failed: " + error);
}

void lockResultTable(const TableSP& table) {
    // Only a BasicTable gets its lock enabled; other tables are left as they are.
    if (auto* basic = dynamic_cast<BasicTable*>(table.get())) basic->enableLock();
}

ResultLayout::ResultLayout(const TableSP& table, std::string label) : name(std::move(label)) {
    // An empty layout makes appendResultCols and resultColumnIndex skip every column check.
    if (table.isNull()) return;   // an engine that keeps no such table
    lockResultTable(table);
    int n = table->columns();
    columns.reserve(n);
    types.reserve(n);
    for (int i = 0; i < n; ++i) {
        columns.push_back(table->getColumnName(i));
        types.push_back(table->getColumnType(i));
    }
}

namespace {

[[noreturn]] void refuseResultColumn(const ResultLayout& layout, size_t k, const std::string& why) {
    fail("The engine can't write its rows to the table of " + layout.name + ": its column " + layout.columns[k] +
         why);
}

// True only when the count, names and types of the columns all match the layout, in the same
// order.
bool keepsLayout(const TableSP& table, const ResultLayout& layout) {
    size_t n = layout.columns.size();
    if (static_cast<size_t>(table->columns()) != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (table->getColumnType(static_cast<int>(i)) != layout.types[i] ||
            table->getColumnName(static_cast<int>(i)) != layout.columns[i])
            return false;
    return true;
}

// Where each layout column stands in the table; refuses a missing or retyped one.
std::vector<int> placesOf(const TableSP& table, const ResultLayout& layout) {
    std::vector<int> places(layout.columns.size(), -1);
    for (size_t k = 0; k < layout.columns.size(); ++k) {
        int at = table->getColumnIndex(layout.columns[k]);
        if (at < 0) refuseResultColumn(layout, k, " is missing.");
        DATA_TYPE now = table->getColumnType(at);
        if (now != layout.types[k])
            refuseResultColumn(layout, k, " is of type " + Util::getDataTypeString(now) + " but the engine writes " +
                                              Util::getDataTypeString(layout.types[k]) + ".");
        places[k] = at;
    }
    return places;
}

}  // namespace

void appendResultCols(const TableSP& table, const ResultLayout& layout, std::vector<ConstantSP>& values) {
    // The layout read and the rows written in one step: a user's thread may add, drop or reorder
    // the table's columns meanwhile (the append takes the same lock again).
    LockGuard<Mutex> guard(tableLock(table.get()));
    // Fast path when the layout is empty or the table still matches it column for column.
    if (layout.columns.empty() || keepsLayout(table, layout)) return appendTableCols(table, values);
    std::vector<int> places = placesOf(table, layout);
    // The row count is taken from the first value vector.
    INDEX rows = values.empty() ? 0 : values[0]->size();
    std::vector<ConstantSP> placed(table->columns());
    // k is bounded by both places and values, so extra values or layout columns are ignored.
    for (size_t k = 0; k < places.size() && k < values.size(); ++k) placed[places[k]] = values[k];
    for (int j = 0; j < table->columns(); ++j) {
        if (!placed[j].isNull()) continue;
        // A column of the user's own: its cells of the engine's rows are null.
        VectorSP nulls = Util::createVector(table->getColumnType(j), rows, rows, true, table->getColumnExtraParam(j));
        nulls->fill(0, static_cast<int>(rows), Util::createNullConstant(table->getColumnType(j), table->getColumnExtraParam(j)));
        placed[j] = nulls;
    }
    appendTableCols(table, placed);
}

// `column` is a layout index and the answer is a table index. With places [2,0], column 1 answers
// 0.
int resultColumnIndex(const TableSP& table, const ResultLayout& layout, int column) {
    LockGuard<Mutex> guard(tableLock(table.get()));
    if (layout.columns.empty() || keepsLayout(table, layout)) return column;
    return placesOf(table, layout)[column];
}

ConstantSP resultColumn(const TableSP& table, const ResultLayout& layout, int column) {
    LockGuard<Mutex> guard(tableLock(table.get()));
    // resultColumnIndex takes the same lock again inside this one.
    return table->getColumn(resultColumnIndex(table, layout, column));
}

void appendTable(const TableSP& table, const TableSP& source) {
    // The whole source table goes in as a single value.
    std::vector<ConstantSP> values{source};
    appendTableCols(table, values);
}

void appendRealtimeTable(const ConstantSP& table, const TableSP& source) {
    if (noTable(table)) return;
    appendTable(table.getAs<Table>(), source);
}

// With withName set, a STRING column filled with `name` is inserted after the first column. A
// single table value is first split into its columns.
void appendRealtimeCols(const ConstantSP& table, const std::vector<ConstantSP>& values, bool withName,
                        const std::string& name) {
    if (noTable(table)) return;
    TableSP target = table.getAs<Table>();
    std::vector<ConstantSP> working;
    if (!withName) {
        working = values;
        appendTableCols(target, working);
        return;
    }
    if (values.size() == 1 && values[0]->isTable())
        working = splitTableCols(values[0].getAs<Table>());
    else
        working = values;
    // Rows are counted from the first value: its rows when it is a table, otherwise its size.
    int rows = values.empty() ? 0 : (values[0]->isTable() ? values[0]->rows() : values[0]->size());
    VectorSP names = Util::createVector(DT_STRING, rows, rows);
    for (int i = 0; i < rows; ++i) names->setString(i, QuorinString(name));
    // Inserted at position 1, or at 0 when there are no values.
    working.insert(working.begin() + std::min<size_t>(1, working.size()), names);
    appendTableCols(target, working);
}

// Checks only the column count and the types in order; column names are not compared.
void checkTableSchema(const TableSP& table, const std::vector<DATA_TYPE>& types, const std::string& name) {
    bool ok = table->columns() == static_cast<int>(types.size());
    for (int i = 0; ok && i < table->columns(); ++i) ok = table->getColumnType(i) == types[i];
    if (!ok) fail("wrong table structure for " + name);
}

// With the name column, user column 1 is the name and expected column i>0 sits at user column i+1.
// For expected (a,b,c), the user layout is (a,name,b,c).
void checkRealtimeTableSchema(const TableSP& userTable, const TableSP& expected, const std::string& name,
                              bool withNameColumn) {
    int extra = withNameColumn ? 1 : 0;
    if (userTable->columns() - extra != expected->columns()) fail("wrong table structure for " + name);
    for (int i = 0; i < expected->columns(); ++i) {
        int user = withNameColumn && i > 0 ? i + 1 : i;
        if (expected->getColumnType(i) != userTable->getColumnType(user)) fail("wrong table structure for " + name);
    }
    if (withNameColumn && userTable->getColumnType(1) != DT_STRING)
        fail("the first column must be STRING for " + name);
}

// Keeps only the keys whose value is present and not null; a non-table value fails. A value that
// is not a dictionary gives an empty record.
DictionarySP realTimeOutputRecord(const ConstantSP& outputs) {
    DictionarySP record = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    bool readable = !outputs.isNull() && !outputs->isNull() && outputs->isDictionary();
    auto given = [&](const char* key) -> ConstantSP {
        if (!readable) return ConstantSP();
        ConstantSP v = outputs->getMember(key);
        if (v.isNull() || v->isNull()) return ConstantSP();
        if (!v->isTable()) fail(std::string(key) + " must be a Table for setTradingOutput");
        return v;
    };
    auto store = [&](const char* name, const ConstantSP& table) {
        if (!table.isNull()) record->set(new String(name), table);
    };
    for (const char* key : {"position", "totalPortfolios", "tradeDetails", "dailyPosition", "dailyTotalPortfolios",
                            "snapshot", "transaction", "trade", "entrust", "tick"})
        store(key, given(key));
    ConstantSP bars = given("ohlc");
    for (const char* key : {"secuPosition", "tradingPosition", "secuLendingPosition"}) store(key, given(key));
    // "kline" is read only when "ohlc" is absent, and likewise "snapshot_kline" for
    // "snapshot_ohlc".
    store("ohlc", bars.isNull() ? given("kline") : bars);
    ConstantSP snapshotBars = given("snapshot_ohlc");
    store("snapshot_ohlc", snapshotBars.isNull() ? given("snapshot_kline") : snapshotBars);
    return record;
}

// Adds the three names and types once for each column named exDate; with no such column, names and
// types stay unchanged.
void checkAdjustSecuInfo(const TableSP& table, std::vector<std::string>& names, std::vector<DATA_TYPE>& types) {
    for (int i = 0; i < table->columns(); ++i) {
        if (table->getColumnName(i) != "exDate") continue;
        names.insert(names.end(), {"exDate", "adjStrikePrice", "adjMultiplier"});
        types.insert(types.end(), {DT_DATE, DT_DOUBLE, DT_DOUBLE});
    }
}

void setDictionary(const DictionarySP& dict, const std::vector<ConstantSP>& keys,
                   const std::vector<ConstantSP>& values) {
    // On a size mismatch it fails before any entry is set.
    if (keys.size() != values.size()) fail("The sizes of dictionary keys and values are not consistent.");
    for (size_t i = 0; i < keys.size(); ++i) dict->set(keys[i], values[i]);
}

// Keys with Void values, used as the template that rowDictionary fills.
DictionarySP rowShape(const std::vector<std::string>& names) {
    DictionarySP d = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    for (const std::string& name : names) d->set(new String(name), new Void());
    return d;
}

DictionarySP rowDictionary(const DictionarySP& shape, std::vector<ConstantSP> values) {
    DictionarySP d = Util::createDictionaryLike(*shape, std::move(values));
    // A null answer is reported as a size mismatch.
    if (d.isNull()) fail("The sizes of dictionary keys and values are not consistent.");
    return d;
}

std::vector<ConstantSP>* ReusedRowDictionary::values() {
    // Held here alone, its entries as made (a write of another value or key touches the version),
    // each value held by the dictionary and here alone.
    if (dict_.isNull() || dict_.count() != 1 || dict_->version() != version_) return nullptr;
    // A count of 2 means the dictionary and values_ are the only holders of the value. Any other
    // holder makes this answer null, and the caller then builds a new dictionary with make.
    for (const ConstantSP& v : values_)
        if (v.count() != 2) return nullptr;
    return &values_;
}

const DictionarySP& ReusedRowDictionary::make(const DictionarySP& shape, std::vector<ConstantSP> values) {
    // values_ shares each value with the new dictionary, which is what gives each value the count
    // of 2 that values() expects.
    values_ = values;
    dict_ = rowDictionary(shape, std::move(values));
    version_ = dict_->version();
    return dict_;
}

// Reuses a spare only when it is empty and held here alone. Otherwise the two slots are replaced
// in turn; a dictionary dropped from its slot stays alive for any other holder.
const DictionarySP& SpareEmptyDictionaries::take() {
    for (DictionarySP& d : spares_)
        if (!d.isNull() && d.count() == 1 && d->size() == 0) return d;
    DictionarySP& slot = spares_[next_];
    next_ = 1 - next_;
    slot = Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP());
    return slot;
}

void setDictionaryStr(const DictionarySP& dict, const std::vector<std::string>& keys,
                      const std::vector<std::string>& values) {
    if (keys.size() != values.size()) fail("The sizes of dictionary keys and values are not consistent.");
    for (size_t i = 0; i < keys.size(); ++i) dict->set(new String(keys[i]), new String(values[i]));
}

// Only LONG, DATE, DOUBLE and STRING get a default; any other type fails.
void setPositionDictHelper(const DictionarySP& dict, const std::string& key, DATA_TYPE type) {
    switch (type) {
        case DT_LONG:
        case DT_DATE:
        case DT_DOUBLE:
        case DT_STRING:
            dict->set(new String(key), getDefaultValue(type));
            return;
        default:
            fail("Init position table failed.");
    }
}

DictionarySP deppcopyDictionary(const DictionarySP& dict) {
    // The copy keeps the key and value types, the ordering and the extra params; each value is set
    // through getValue.
    DictionarySP copy = Util::createDictionary(dict->getKeyType(), SymbolBaseSP(), dict->getValueType(),
                                               SymbolBaseSP(), dict->isOrdered(), dict->getKeyExtraParam(),
                                               dict->getExtraParam());
    ConstantSP keys = dict->keys();
    ConstantSP values = dict->values();
    for (int i = 0; i < keys->size(); ++i) copy->set(keys->get(i), values->get(i)->getValue());
    return copy;
}

// Zero for numbers, booleans and dates; an empty string for SYMBOL and STRING; a null TIMESTAMP.
// Any other type fails.
ConstantSP getDefaultValue(DATA_TYPE type) {
    switch (type) {
        case DT_BOOL:
            return new Bool(0);
        case DT_INT:
            return new Int(0);
        case DT_LONG:
            return new Long(0);
        case DT_DATE:
            return new Date(0);
        case DT_TIMESTAMP:
            return Util::createNullConstant(DT_TIMESTAMP);
        case DT_DOUBLE:
            return new Double(0.0);
        case DT_SYMBOL:
        case DT_STRING:
            return new String("");
        default:
            fail("Invalid type in getting data type's default value.");
    }
}

ConstantSP nullDouble() {
    ConstantSP v = new Double(0);
    v->setNull();
    return v;
}

// A SYMBOL column is accepted where STRING is asked for. It throws on the first column that is
// missing or of the wrong type.
std::vector<ConstantSP> securityReferenceColumns(const TableSP& table, const std::vector<std::string>& names,
                                                 const std::vector<DATA_TYPE>& types) {
    const std::string prefix = "[PLUGIN::BACKTEST] Invalid security info: ";
    std::vector<ConstantSP> cols;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!table->contain(name)) throw RuntimeException(prefix + "can't get column " + name + ".");
        ConstantSP col = table->getColumn(name);
        DATA_TYPE got = col->getType();
        if (got != types[i] && !(types[i] == DT_STRING && got == DT_SYMBOL))
            throw RuntimeException(prefix + "invalid type of column " + name + ", should be " +
                                   Util::getDataTypeString(types[i]) + " type.");
        cols.push_back(col);
    }
    return cols;
}

}  // namespace qrn::BacktestPlugin
