// JIT classes and instances handed to JIT-mode strategy callbacks, and the
// conversions of contexts, tables and values into them.
#pragma once

#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "BacktestSchema.h"
#include "FunctionDef.h"
#include "Jit.h"

namespace qrn {

// A class of module "Backtest" with one attribute per field, defaulting to the type's null
// (an empty vector for array fields).
QuorinClassSP createJitClass(const std::vector<Field>& fields, const std::string& name);

namespace BacktestPlugin {

typedef ObjectPtr<Avolt::JITQuorinInstance> JITInstanceSP;

// The engine's JIT context and the positions of its fixed attributes.
struct CommonContextInfo {
    JITInstanceSP context;
    int barTimeIndex = 0;
    int tradeDateIndex = 0;
    int tradeTimeIndex = 0;
    int engineIndex = 0;
};
void initJITContextIndex(CommonContextInfo& info);

QuorinClassSP initJITClass(const std::string& name, const std::vector<std::string>& names,
                           const std::vector<DATA_TYPE>& types, bool kline, const std::string& module);
void setJITClassAttriute(const QuorinClassSP& cls, const std::vector<std::string>& names,
                         const std::vector<DATA_TYPE>& types);
// Form 0 scalar, 1 vector; STRING defaults to the text "string", DECIMAL128 to 0 at scale 8.
ConstantSP createConstantByTypeForm(int form, DATA_TYPE type);
std::pair<QuorinClassSP, JITInstanceSP> createJITClass(const std::string& name, const std::vector<Field>& fields,
                                                       bool withInstance);
JITInstanceSP createJITInstance(const QuorinClassSP& cls, const std::vector<Field>& fields);
// Overwrites the instance's attributes in order with the row's values.
void fillInstance(const ConstantSP& instance, const std::vector<ConstantSP>& row);
// A number of a result row: a LONG, or a DOUBLE kept as its scalar keeps it (non-finite as the null).
struct CellNumber {
    CellNumber(long long v) {
        cell.type = Avolt::LONG;
        cell.payload.l = v;
        if (v == LONG_NULL) cell.flags = Avolt::AvoltValue::NULL_FLAG;
    }
    CellNumber(double v) {
        cell.type = Avolt::DOUBLE;
        cell.payload.d = std::isfinite(v) ? v : DOUBLE_NULL;
        if (cell.payload.d == DOUBLE_NULL) cell.flags = Avolt::AvoltValue::NULL_FLAG;
    }
    Avolt::AvoltValue cell;
};
// The row's symbol into attribute 0 (kept when it holds that text already) and its numbers into the
// next attributes, without making a value for any.
void fillSymbolRow(Avolt::JITQuorinInstance& instance, const std::string& symbol, const CellNumber* numbers,
                   size_t count);
// The same row as values: a STRING, then LONG and DOUBLE scalars.
std::vector<ConstantSP> symbolRowValues(const std::string& symbol, const CellNumber* numbers, size_t count);
// The numbers written in place into the value objects of such a row (after its symbol); false, with
// nothing written, when the row has other sizes or types.
bool writeSymbolRowValues(std::vector<ConstantSP>& row, const CellNumber* numbers, size_t count);
template <size_t N>
bool writeSymbolRowValues(std::vector<ConstantSP>& row, const std::array<CellNumber, N>& numbers) {
    return writeSymbolRowValues(row, numbers.data(), N);
}
template <size_t N>
void fillSymbolRow(Avolt::JITQuorinInstance& instance, const std::string& symbol,
                   const std::array<CellNumber, N>& numbers) {
    fillSymbolRow(instance, symbol, numbers.data(), N);
}
template <size_t N>
std::vector<ConstantSP> symbolRowValues(const std::string& symbol, const std::array<CellNumber, N>& numbers) {
    return symbolRowValues(symbol, numbers.data(), N);
}
// Replaces `cls` with a class over the table's columns and appends 1,024 instances of it.
void prepareIndicatorJIT(QuorinClassSP& cls, const std::string& name, const TableSP& table,
                         std::vector<JITInstanceSP>& instances);
// The function's native entry; "compile function <name> fail, reason: ..." when it has none.
AvoltJitFuncPtr getJITVersionFunction(const FunctionDefSP& function, const std::string& name);

// Result classes, built once and shared.
QuorinClassSP getStockTotalPortfoliosClass();
QuorinClassSP getStockTodayPnlClass();
QuorinClassSP getFuturesOptionTotalPortfoliosClass(bool futures);
QuorinClassSP getBondPositionClass();
QuorinClassSP getPositionClass();
QuorinClassSP getFuturesOptionPositionClass(bool futures);
QuorinClassSP getCryptocurrencyPositionClass();
QuorinClassSP getCryptocurrencyEquityClass();
// The open orders a compiled strategy reads: "openOrderDefault" (stock) and "MarginlOpenOrder"
// (securities credit), over the open-order columns.
const QuorinClassSP& getOpenOrderClass(bool margin);
const std::vector<Field>& openOrderFields();
// A class named `name` over the table's own columns.
QuorinClassSP classOfTable(const std::string& name, const TableSP& table);

// The context dictionary as an instance whose attributes 0 to 3 are tradeTime, tradeDate,
// barTime and engine, followed by the dictionary's entries.
JITInstanceSP convertDictToJITClassInstance(ConstantSP context, const std::string& className);
// Symbol (column 0) -> a new instance per row; every column is read in its own kind.
ConstantSP convertEngineOutputTableToDictOfClass(const TableSP& table, const QuorinClassSP& cls);
// As above over the caller's instances, which are reused and never shortened.
ConstantSP convertEngineTableToDictOfClass(const TableSP& table, std::vector<JITInstanceSP>& instances,
                                           QuorinClassSP& cls);
// The instances of a step's rows and the symbol -> instance dictionary over them, kept from step to
// step. `take` hands out instances to refill: one the strategy still holds (itself, or through a
// dictionary of an earlier step it kept) is replaced by a new one, so what it keeps shows its own
// step. `fill` refills them from a table's rows and maps them; `wrap` maps the first n of the
// caller's instances by their symbol attribute (0 unless the rows' layout puts the symbol
// elsewhere). The dictionary serves again while it maps the same instances under the same symbols
// in the same order and nobody else holds it or changed it.
class StepInstances {
public:
    // Instances [offset, offset + n) of `cls`, free to be refilled; the list grows, never shrinks.
    std::vector<JITInstanceSP>& take(int offset, int n, const QuorinClassSP& cls);
    const DictionarySP& fill(const TableSP& table, const QuorinClassSP& cls);
    const DictionarySP& wrap(const std::vector<JITInstanceSP>& instances, int n, int symbolAttribute = 0);
    const std::vector<JITInstanceSP>& instances() const { return instances_; }
    // Fills the pending cells of instances [0, n): their source is about to read other rows.
    void materialise(int n);
    // Ends a step over instances [0, n): those the strategy kept, or all of them when it kept the
    // dictionary, get their pending cells; the others let go of their rows unread.
    void settle(int n);

private:
    // Holders of instance k besides the strategy: this list, and the dictionary when it maps it.
    int ownHolders(int k) const { return 1 + (k < static_cast<int>(shown_.size()) && shown_[k] == instances_[k].get()); }

    std::vector<JITInstanceSP> instances_;
    DictionarySP dict_;
    std::vector<const Constant*> shown_;  // the instances the dictionary maps, in its order
    std::vector<std::string> symbols_;
    std::vector<ConstantSP> symbolObjects_;  // the symbols' own objects then
    unsigned long long version_ = 0;
};

// Plain columns (of cell kinds BOOL to DOUBLE) at a step's rows into instances [offset, offset + n):
// column c into attribute attrs[c], each instance visited once for all of them. The rows are the run
// from `first` when it is not negative, else rows[0, n). A cell of another kind takes a converting
// assignment. False when a column is no vector of such a kind (nothing written) or does not read the
// rows so (some rows may be written).
bool fillPlainCells(std::vector<JITInstanceSP>& instances, int offset, const std::vector<ConstantSP>& columns,
                    const std::vector<int>& attrs, INDEX first, const INDEX* rows, int n);

// fillPlainCells for one instance at one row (within the columns), column c a vector of cell kind
// kinds[c]; false when a column does not read so (some cells may be written).
bool fillPlainRow(Avolt::JITQuorinInstance& instance, const std::vector<ConstantSP>& columns,
                  const std::vector<Avolt::ValueType>& kinds, const std::vector<int>& attrs, INDEX row);

// Rows [0, n) of the table into the first n instances (which match the table's columns): the
// symbol (column 0) as attribute 0, kept when the instance holds that text already, and every
// other column in its own kind.
void fillInstanceRows(const TableSP& table, std::vector<JITInstanceSP>& instances);

// One value as a cell: plain scalars by value, anything else as a COUNTER the caller keeps alive.
void constantToAvoltValue(const ConstantSP& value, Avolt::AvoltValue& cell, bool skipNullCheck);

}  // namespace BacktestPlugin
}  // namespace qrn
