/*
 * A table that stores nothing itself: each append passes the row's values to the stored
 * TradeCallback and reports success, so the rows never join the table's own columns.
 * createBacktestTable builds one with a zero-length column per field, typed and named after the
 * fields, and hands back a raw pointer the caller then owns.
 */
#include "BacktestTradeTable.h"

#include "VectorUtil.h"

namespace qrn::BacktestPlugin {

BacktestTradeTable::BacktestTradeTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names,
                                       TradeCallback callback)
    : BasicTable(columns, names), tradeCallback(std::move(callback)) {}

BacktestTradeTable::~BacktestTradeTable() = default;

bool BacktestTradeTable::append(std::vector<ConstantSP>& values, int&, std::string&) {
    tradeCallback(values);  // std::bad_function_call when empty
    return true;
}

std::vector<ConstantSP> initTable(const Fields& fields, int size) {
    std::vector<ConstantSP> columns;
    columns.reserve(fields.size());
    for (const Field& f : fields)
        columns.emplace_back(Util::createVector(f.type, size, size, true, f.type == DT_DECIMAL128 ? 8 : 0));
    return columns;
}

std::vector<std::string> getNames(const Fields& fields) {
    std::vector<std::string> names;
    names.reserve(fields.size());
    for (const Field& f : fields) names.push_back(f.name);
    return names;
}

BacktestTradeTable* createBacktestTable(const Fields& fields, TradeCallback callback) {
    return new BacktestTradeTable(initTable(fields, 0), getNames(fields), std::move(callback));
}

}  // namespace qrn::BacktestPlugin
