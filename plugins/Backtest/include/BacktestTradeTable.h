// The trade sink: a table the matching simulator appends its trades to, which
// stores nothing and hands every appended row to its backtest engine at once,
// on the simulator's (the engine's own) thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "BacktestSchema.h"
#include "BasicTable.h"

namespace qrn::BacktestPlugin {

// Receives one row of the simulator's reusable scalars; read them during the call, never keep them.
typedef std::function<void(std::vector<ConstantSP>&)> TradeCallback;

class BacktestTradeTable : public BasicTable {
public:
    BacktestTradeTable(const std::vector<ConstantSP>& columns, const std::vector<std::string>& names,
                       TradeCallback callback);
    ~BacktestTradeTable() override;

    // Calls the callback with the row and reports success; the table stays empty.
    // An empty callback raises std::bad_function_call.
    bool append(std::vector<ConstantSP>& values, int& insertedRows, std::string& errMsg) override;
    using BasicTable::append;

private:
    TradeCallback tradeCallback;
};

// One new vector per field of length `size` (DECIMAL128 at scale 8); the array flag is not read.
std::vector<ConstantSP> initTable(const Fields& fields, int size);
std::vector<std::string> getNames(const Fields& fields);
// The caller owns the result (wrap it in a counted pointer).
BacktestTradeTable* createBacktestTable(const Fields& fields, TradeCallback callback);

}  // namespace qrn::BacktestPlugin
