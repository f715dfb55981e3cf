// Market rows no engine can place or value, refused before any row of an appended table is walked:
// a null time or trading day, and a price outside [0, 10000000000] in a price or limit column. Each
// refusal names the row of the table given (counted from 0), its symbol and its time, so a user of
// millions of rows finds it; every matching mode refuses alike.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SmartPointer.h"

namespace qrn::BacktestPlugin {

// "row <row> of the market data (symbol <symbol>, time <time>), column <column>: ", without the time
// when `time` is empty.
std::string marketRowText(long long row, const std::string& symbol, const std::string& time,
                          const std::string& column);

// A price that is neither absent (null, NaN) nor in [0, 10000000000].
bool priceOutOfRange(double price);

// What a refusal says after marketRowText.
extern const char* const NULL_TIME_TEXT;  // "the time is null; every market row needs one."
extern const char* const NULL_DAY_TEXT;   // "the trading day is null; every market row needs one."

// Refuses (with PREFIX) the first row before any END row whose time or trading day is null, or whose
// price or limit lies outside [0, 10000000000]: of `table`'s columns, those named in `schemaNames`
// are read (the time column, tradingDay, the price and limit columns, their arrays of levels), and
// underlyingPrice too when `withUnderlying`. A null or NaN price is no price and passes; so do yields,
// accrued interest and the other columns.
//
// `further`, when given, finds an engine's own fault of a record (a tick's quantity) among rows
// [0, limit): it returns the first such row, or `limit`, and sets the column and the text after
// marketRowText. The first faulty row is refused whichever check finds it; in one row, this one last.
using FurtherRowRefusal = std::function<long long(long long limit, std::string& column, std::string& text)>;

void refuseUnplaceableRows(const TableSP& table, const std::vector<std::string>& schemaNames,
                           bool withUnderlying = false, const FurtherRowRefusal& further = {});

}  // namespace qrn::BacktestPlugin
