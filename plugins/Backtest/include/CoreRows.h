// Small pieces the market-data walks share: day numbers, prices, message values.
#pragma once

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "ArrayVector.h"
#include "Dictionary.h"
#include "PluginBasics.h"
#include "Scalar.h"
#include "Util.h"

namespace qrn::BacktestPlugin::corerows {

// Days since the epoch of a millisecond time, rounded down.
inline int dayOf(long long ms) {
    long long d = ms / MS_PER_DAY;
    if (ms < 0 && d * MS_PER_DAY != ms) --d;
    return static_cast<int>(d);
}

// A null or NaN cell: no value at all.
inline bool isValue(double v) { return v != -DBL_MAX && std::isfinite(v); }
// A null, NaN or 0 cell of a price column is no price (vendors write 0 for "no value"): it never
// replaces a known one.
inline bool isPrice(double v) { return v != 0 && isValue(v); }
inline double priceOrZero(double v) { return isPrice(v) ? v : 0.0; }
// The last price of a simulator's book: 0 until the book's first deal. That 0 never replaces a
// valid price (a symbol with a book but no deal yet still counts as quoted, as it always has), and
// is never one: nothing is valued or benchmarked at it.
inline bool takesBookPrice(double v, const double* known) {
    return isValue(v) && (v > 0 || known == nullptr || !isPrice(*known));
}

inline DictionarySP newDict() { return Util::createDictionary(DT_STRING, SymbolBaseSP(), DT_ANY, SymbolBaseSP()); }

// Refills a vector the message alone holds (its count: the message's value list and its
// dictionary) with row r of an INT[], LONG[] or DOUBLE[] column; false when it cannot.
inline bool refillArrayRow(ConstantSP& value, const ConstantSP& col, INDEX r) {
    auto* av = dynamic_cast<FastArrayVector*>(col.get());
    if (av == nullptr || value.isNull() || value.count() > 2 || !value->isVector()) return false;
    DATA_TYPE type = av->getElementType();
    if (value->getType() != type || (type != DT_INT && type != DT_LONG && type != DT_DOUBLE)) return false;
    INDEX start = av->getRowStart(r);
    int len = static_cast<int>(av->getRowEnd(r) - start);
    auto* v = static_cast<Vector*>(value.get());
    const Vector& values = *av->getValueVector();
    thread_local std::vector<long long> buffer;
    if (static_cast<int>(buffer.size()) < len) buffer.resize(len);
    v->clear();
    if (len == 0) return true;
    if (type == DT_DOUBLE)
        v->appendDouble(values.getDoubleConst(start, len, reinterpret_cast<double*>(buffer.data())), len);
    else if (type == DT_LONG)
        v->appendLong(values.getLongConst(start, len, buffer.data()), len);
    else
        v->appendInt(values.getIntConst(start, len, reinterpret_cast<int*>(buffer.data())), len);
    return true;
}

// Refills a message value in place from row r of col (text: the string to use
// instead of the column's). An array row goes into the message's own vector when
// nothing else holds it; otherwise value is replaced and true returned, so that the
// caller points the message at the new one.
inline bool readRowValue(ConstantSP& value, const ConstantSP& col, INDEX r, const std::string* text = nullptr) {
    switch (col->getType()) {
        case DT_STRING:
        case DT_SYMBOL: value->setString(QuorinString(text ? *text : col->getString(r))); return false;
        case DT_INT: value->setInt(col->getInt(r)); return false;
        case DT_LONG:
        case DT_TIMESTAMP: value->setLong(col->getLong(r)); return false;
        case DT_DOUBLE: value->setDouble(col->getDouble(r)); return false;
        default:
            if (refillArrayRow(value, col, r)) return false;
            value = col->get(r);
            return true;
    }
}

}  // namespace qrn::BacktestPlugin::corerows
