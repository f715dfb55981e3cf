// The bar-table intake of the stock and futures bar engines: checks that each column has the
// reader it needs, then hands every row to its symbol's handler as a MidLowFreqHqInfo, prices
// converted to the family's units. Included by the bar engines' files only.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Stock/SnapshotRecords.h"
#include "SymbolHandlerEngineImpl.h"

namespace qrn {
namespace MatchingEnginePlugin {

namespace bar_table {

[[noreturn]] inline void wrongColumn(int index, const char* kind) {
    throw RuntimeException("the data for index " + std::to_string(index) + " must be type of " + kind);
}

// The readers a bar column needs: strings, 64- or 32-bit integers, doubles or floats.
inline void checkBarColumn(const TableSP& table, int index, char kind) {
    const ConstantSP column = table->getColumn(index);
    const DATA_TYPE type = column->getType();
    const DATA_TYPE raw = column->getRawType();
    switch (kind) {
        case 's':
            if (type != DT_STRING && type != DT_SYMBOL) wrongColumn(index, "string");
            return;
        case 'l':
            if (type == DT_SYMBOL || (raw != DT_LONG && raw != DT_INT)) wrongColumn(index, "long or int");
            return;
        default:
            if (type != DT_DOUBLE && type != DT_FLOAT) wrongColumn(index, "double or float");
            return;
    }
}

}  // namespace bar_table

// Rows in table order; rows before a refused row stay applied. find(symbol) gives the handler,
// toUnits(price, row) a price in the handler's units (a null price must give 0, no limit).
template <class Handler, class Find, class ToUnits>
void readBarTable(const TableSP& table, const BarQuoteTableIndex& ix, const char* symbolMessage, Find find,
                  ToUnits toUnits) {
    // In the order the columns are read, so the first unreadable one is named.
    const std::pair<int, char> columns[] = {{ix.symbol, 's'}, {ix.tradeTime, 'l'},    {ix.open, 'd'},
                                            {ix.low, 'd'},    {ix.high, 'd'},         {ix.close, 'd'},
                                            {ix.volume, 'l'}, {ix.upLimitPrice, 'd'}, {ix.downLimitPrice, 'd'}};
    for (const auto& [index, kind] : columns) bar_table::checkBarColumn(table, index, kind);
    ConstantSP symbolColumn = table->getColumn(ix.symbol);
    engine_rows::checkSymbolCodes(symbolColumn, symbolMessage);
    const int rows = symbolColumn->size();
    const ConstantSP priceColumns[6] = {table->getColumn(ix.open),  table->getColumn(ix.low),
                                        table->getColumn(ix.high),  table->getColumn(ix.close),
                                        table->getColumn(ix.upLimitPrice), table->getColumn(ix.downLimitPrice)};
    ConstantSP timeColumn = table->getColumn(ix.tradeTime), volumeColumn = table->getColumn(ix.volume);
    constexpr int BLOCK = MatchEngine::READ_BUFFER_SIZE;
    std::vector<double> doubles(6 * BLOCK);
    std::vector<long long> longs(2 * BLOCK);
    std::vector<QuorinString*> names(BLOCK);
    MidLowFreqHqInfo bar;
    // Consecutive rows of one symbol find their handler once.
    Handler* handler = nullptr;
    for (int start = 0; start < rows; start += BLOCK) {
        const int count = std::min(BLOCK, rows - start);
        QuorinString** symbols = symbolColumn->getStringConst(start, count, names.data());
        const long long* times = engine_rows::readMillis(timeColumn, start, count, longs.data());
        const long long* volumes = volumeColumn->getLongConst(start, count, longs.data() + BLOCK);
        const double* prices[6];
        for (int c = 0; c < 6; ++c)
            prices[c] = engine_rows::readDoubles(priceColumns[c], start, count, doubles.data() + c * BLOCK);
        for (int i = 0; i < count; ++i) {
            bar.time = times[i];
            // A null price is no price (NO_PRICE: nothing fills against it), a null limit no
            // limit (0), a null volume no volume.
            const long long row = start + i;
            auto barPrice = [&](double price) { return isAbsentPrice(price) ? NO_PRICE : toUnits(price, row); };
            bar.open = barPrice(prices[0][i]);
            bar.low = barPrice(prices[1][i]);
            bar.high = barPrice(prices[2][i]);
            bar.close = barPrice(prices[3][i]);
            bar.upLimitPrice = toUnits(prices[4][i], row);
            bar.downLimitPrice = toUnits(prices[5][i], row);
            bar.volume = volumes[i] == LONG_NULL ? 0 : volumes[i];
            const QuorinString* name = symbols[i];
            if (handler == nullptr || handler->symbol.size() != name->size() ||
                std::memcmp(handler->symbol.data(), name->data(), name->size()) != 0)
                handler = &find(std::string_view(name->data(), name->size()));
            handler->insertQuote(bar);
        }
    }
}

}  // namespace MatchingEnginePlugin
}  // namespace qrn
