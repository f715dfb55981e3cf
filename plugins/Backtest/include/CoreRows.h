// Small pieces the market-data walks share: day numbers, prices, message values.
#pragma once

#include <cfloat>
#include <cmath>
#include <string>

#include "Dictionary.h"
#include "Scalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin::corerows {

constexpr long long MS_PER_DAY = 86400000LL;

// Days since the epoch of a millisecond time, rounded down.
inline int dayOf(long long ms) {
    long long d = ms / MS_PER_DAY;
    if (ms < 0 && d * MS_PER_DAY != ms) --d;
    return static_cast<int>(d);
}

inline double priceOrZero(double v) { return v == -DBL_MAX || !std::isfinite(v) ? 0.0 : v; }

inline DictionarySP newDict() { return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP()); }

// Refills a message value in place from row r of col (text: the string to use
// instead of the column's). An array row needs a value of its own: value is
// replaced and true returned, so that the caller points the message at it.
inline bool readRowValue(ConstantSP& value, const ConstantSP& col, INDEX r, const std::string* text = nullptr) {
    switch (col->getType()) {
        case DT_STRING:
        case DT_SYMBOL: value->setString(QuorinString(text ? *text : col->getString(r))); return false;
        case DT_INT: value->setInt(col->getInt(r)); return false;
        case DT_LONG:
        case DT_TIMESTAMP: value->setLong(col->getLong(r)); return false;
        case DT_DOUBLE: value->setDouble(col->getDouble(r)); return false;
        default: value = col->get(r); return true;
    }
}

}  // namespace qrn::BacktestPlugin::corerows
