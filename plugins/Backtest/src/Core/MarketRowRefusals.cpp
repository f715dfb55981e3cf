#include "MarketRowRefusals.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ArrayVector.h"
#include "PluginBasics.h"
#include "PriceUnits.h"
#include "Table.h"
#include "Types.h"
#include "WorkerPool.h"

namespace qrn::BacktestPlugin {

namespace {

// Every price and limit column of the market layouts; yields, accrued interest, volumes, the
// settlement prices the engines never read and the user's own columns are not among them.
const std::vector<std::string>& priceColumnNames() {
    static const std::vector<std::string> names{
        "open",       "high",       "low",        "close",    "lastPrice", "upLimitPrice", "downLimitPrice",
        "highPrice",  "lowPrice",   "price",      "bidPrice", "offerPrice", "askPrice",    "tradePrice",
        "tradeClean", "tradeDirty", "bidClean",   "bidDirty", "askClean",  "askDirty",     "underlyingPrice"};
    return names;
}

// Prices come as doubles or decimals; a column of another type is the layout check's to refuse.
bool numeric(const Constant& column) {
    return column.isVector() && (column.getCategory() == FLOATING || column.getCategory() == DENARY);
}

// A price out of range as an all-ones mask, no branch taken: for a value that is not NaN,
// !(p >= 0 && p <= MAX) is p < 0 || p > MAX, and the null (-DBL_MAX) is the one negative let by.
inline unsigned long long priceFault(double p) {
    return -static_cast<unsigned long long>((p > MatchingEnginePlugin::MAX_PRICE) | ((p < 0) & (p != DOUBLE_NULL)));
}

// Whether any of n prices is out of range. Independent masks and no exit inside the loop let the
// compiler test a vector of prices an instruction, so a clean table is read at memory speed; the
// lines two pages ahead are asked for early, as the hardware's own fetching ahead stops at each page.
template <int L>
inline bool anyPriceFault(const double* __restrict prices, int n) {
    constexpr int AHEAD = 1024;  // prices: 8 KB
    unsigned long long masks[L] = {};
    int i = 0;
    for (; i + L <= n; i += L) {
        for (int line = 0; line < L; line += 8) __builtin_prefetch(prices + i + AHEAD + line);
        for (int k = 0; k < L; ++k) masks[k] |= priceFault(prices[i + k]);
    }
    unsigned long long any = 0;
    for (int k = 0; k < L; ++k) any |= masks[k];
    for (; i < n; ++i) any |= priceFault(prices[i]);
    return any != 0;
}

// The scan is bound by the compares unless they are wide, and the widest keep up with memory best;
// the form is chosen at the first call.
[[gnu::target("avx512f")]] bool anyPriceFault512(const double* prices, int n) { return anyPriceFault<16>(prices, n); }
[[gnu::target("avx2")]] bool anyPriceFault256(const double* prices, int n) { return anyPriceFault<8>(prices, n); }
bool anyPriceFaultPlain(const double* prices, int n) { return anyPriceFault<8>(prices, n); }
bool anyPriceFaultFast(const double* prices, int n) {
    static bool (*const form)(const double*, int) = __builtin_cpu_supports("avx512f") ? anyPriceFault512
                                                    : __builtin_cpu_supports("avx2")  ? anyPriceFault256
                                                                                      : anyPriceFaultPlain;
    return form(prices, n);
}

// Rows tested between two looks for a fault: long enough that a call costs nothing beside them,
// short enough that the search of a faulty chunk stays in cache.
constexpr int CHUNK = 16384;

// A decimal past the range by less than a double tells apart from its bound reads as the bound:
// its own units decide, and its own digits name it.
int128 decimalUnitsOf(const Vector& column, INDEX i) { return column.getDecimal128(i, column.getExtraParam()); }

bool decimalAboveRange(const Vector& column, INDEX i) {
    int128 bound = static_cast<int128>(MatchingEnginePlugin::MAX_PRICE);
    for (int k = 0; k < column.getExtraParam(); ++k) bound *= 10;
    return decimalUnitsOf(column, i) > bound;
}

// The first of rows [0, limit) of a plain column whose price is out of range, or `limit`. A column
// of doubles is read in place, by every worker of the query pool where the process has more than
// one core: a clean column, the usual case, is then done; a faulty one is searched in order.
// Decimals are converted a chunk at a time.
INDEX firstBadPrice(const Vector& column, INDEX limit) {
    const double* all =
        column.getRawType() == DT_DOUBLE ? static_cast<const double*>(column.getDataArray()) : nullptr;
    auto faulty = [all](size_t begin, size_t end) {
        return anyPriceFaultFast(all + begin, static_cast<int>(end - begin));
    };
    if (all != nullptr && !parallel::overRanges(static_cast<size_t>(limit), faulty)) return limit;
    std::vector<double> buffer(all != nullptr ? 0 : CHUNK);
    for (INDEX first = 0; first < limit; first += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, limit - first));
        const double* prices = all != nullptr ? all + first : column.getDoubleConst(first, len, buffer.data());
        const bool decimals = all == nullptr && column.getCategory() == DENARY;
        if (!anyPriceFaultFast(prices, len) && !decimals) continue;
        for (int i = 0; i < len; ++i)
            if (priceOutOfRange(prices[i]) ||
                (decimals && prices[i] == MatchingEnginePlugin::MAX_PRICE && decimalAboveRange(column, first + i)))
                return first + i;
    }
    return limit;
}

// The same over an array of levels: the row holding the first level out of range.
INDEX firstBadLevel(const FastArrayVector& column, INDEX limit) {
    if (limit == 0) return limit;
    INDEX values = column.getRowEnd(limit - 1);
    INDEX bad = firstBadPrice(*column.getValueVector(), values);
    if (bad == values) return limit;
    INDEX row = 0, last = limit - 1;
    while (row < last) {
        INDEX mid = row + (last - row) / 2;
        if (column.getRowEnd(mid) > bad) last = mid; else row = mid + 1;
    }
    return row;
}

// The first of rows [0, limit) whose cell is null, or `limit`.
INDEX firstNull(const Vector& column, INDEX limit) {
    char nulls[CHUNK];
    for (INDEX first = 0; first < limit; first += CHUNK) {
        int len = static_cast<int>(std::min<INDEX>(CHUNK, limit - first));
        if (!column.hasNull(first, len)) continue;
        column.isNull(first, len, nulls);
        for (int i = 0; i < len; ++i)
            if (nulls[i]) return first + i;
    }
    return limit;
}

// An END row at or before `row`: the walk ends there, whatever END's own cells hold.
bool endsBy(const Vector& symbols, INDEX row) {
    for (INDEX r = 0; r <= row; ++r)
        if (symbols.getString(r) == "END") return true;
    return false;
}

}  // namespace

bool priceOutOfRange(double price) {
    if (price == DOUBLE_NULL || std::isnan(price)) return false;
    return !(price >= 0 && price <= MatchingEnginePlugin::MAX_PRICE);
}

const char* const NULL_TIME_TEXT = "the time is null; every market row needs one.";
const char* const NULL_DAY_TEXT = "the trading day is null; every market row needs one.";

std::string marketRowText(long long row, const std::string& symbol, const std::string& time,
                          const std::string& column) {
    return "row " + std::to_string(row) + " of the market data (symbol " + symbol +
           (time.empty() ? std::string() : ", time " + time) + "), column " + column + ": ";
}

void refuseUnplaceableRows(const TableSP& table, const std::vector<std::string>& schemaNames, bool withUnderlying,
                           const FurtherRowRefusal& further) {
    auto given = [&](const std::string& name) {
        return std::find(schemaNames.begin(), schemaNames.end(), name) != schemaNames.end() ? table->getColumnIndex(name)
                                                                                            : -1;
    };
    int time = -1;
    for (const char* name : {"timestamp", "tradeTime", "tradeDate"})
        if ((time = given(name)) >= 0) break;
    int day = given("tradingDay");
    std::vector<int> prices;  // in the layout's order
    const std::vector<std::string>& priceNames = priceColumnNames();
    for (const std::string& name : schemaNames)
        if (std::find(priceNames.begin(), priceNames.end(), name) != priceNames.end())
            if (int c = given(name); c >= 0) prices.push_back(c);
    if (withUnderlying && given("underlyingPrice") < 0 && table->getColumnIndex("underlyingPrice") >= 0)
        prices.push_back(table->getColumnIndex("underlyingPrice"));

    // The first row of any fault; of two faults in one row, the time's, then the day's, then the
    // first price column's.
    INDEX bad = table->size();
    int badColumn = -1;
    auto note = [&](int c, INDEX row) {
        if (row < bad) bad = row, badColumn = c;
    };
    for (int c : {time, day})
        if (c >= 0) note(c, firstNull(*table->getColumn(c).getAs<Vector>(), bad));
    for (int c : prices) {
        const ConstantSP& column = table->getColumn(c);
        auto* levels = dynamic_cast<const FastArrayVector*>(column.get());
        if (levels != nullptr && numeric(*levels->getValueVector()))
            note(c, firstBadLevel(*levels, bad));
        else if (levels == nullptr && numeric(*column))
            note(c, firstBadPrice(*column.getAs<Vector>(), bad));
    }
    std::string furtherColumn, furtherText;
    if (further) {
        INDEX row = further(bad, furtherColumn, furtherText);
        if (row < bad) bad = row, badColumn = -2;
    }
    if (badColumn == -1) return;
    // The rows after END are never read.
    int symbols = table->getColumnIndex("symbol");
    if (symbols >= 0 && endsBy(*table->getColumn(symbols).getAs<Vector>(), bad)) return;
    std::string timeText;
    if (time >= 0 && !table->getColumn(time)->isNull(bad)) timeText = table->getColumn(time)->get(bad)->getString();
    std::string where = marketRowText(bad, symbols < 0 ? std::string() : table->getColumn(symbols)->getString(bad),
                                      timeText, badColumn == -2 ? furtherColumn : table->getColumnName(badColumn));
    if (badColumn == -2) fail(where + furtherText);
    if (badColumn == time) fail(where + NULL_TIME_TEXT);
    if (badColumn == day) fail(where + NULL_DAY_TEXT);
    const ConstantSP& column = table->getColumn(badColumn);
    const Vector* values = column.getAs<Vector>().get();
    INDEX at = bad;
    if (auto* levels = dynamic_cast<const FastArrayVector*>(column.get())) {
        values = levels->getValueVector().get();
        at = levels->getRowStart(bad);
        auto refused = [&](INDEX i) {
            double p = values->getDouble(i);
            return priceOutOfRange(p) || (values->getCategory() == DENARY && p == MatchingEnginePlugin::MAX_PRICE &&
                                          decimalAboveRange(*values, i));
        };
        while (at + 1 < levels->getRowEnd(bad) && !refused(at)) ++at;
    }
    if (values->getCategory() == DENARY && values->getRawType() != DT_DOUBLE)
        fail(where + MatchingEnginePlugin::priceRangeText(decimalUnitsOf(*values, at), values->getExtraParam()));
    fail(where + MatchingEnginePlugin::priceRangeText(values->getDouble(at)));
}

}  // namespace qrn::BacktestPlugin
