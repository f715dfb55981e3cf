// Factories of tables, sets and dictionaries. Each answers an empty pointer
// when it refuses its arguments.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"
#include "SmartPointer.h"

namespace qrn {

class Table;
class Dictionary;
class Set;

namespace Util {

// Decimal column types may be packed into an int as 0x80000000 | scale << 16 | code.
constexpr int packDecimalType(int code, int scale) {
    return static_cast<int>(0x80000000u | (static_cast<unsigned>(scale) << 16) | static_cast<unsigned>(code));
}
inline DATA_TYPE unpackTypeCode(int packed) { return static_cast<DATA_TYPE>(packed < 0 ? packed & 0xFFFF : packed); }
inline int unpackTypeScale(int packed) { return packed < 0 ? (packed >> 16) & 0x7FFF : 0; }

// A table over the given vectors (adopted, not copied). When every value is a
// scalar, a one-row table of them instead.
ObjectPtr<Table> createTable(const std::vector<std::string>& names, const std::vector<ConstantSP>& columns);
// An empty-valued table: `size` null rows, room for `capacity`.
ObjectPtr<Table> createTable(const std::vector<std::string>& names, const std::vector<DATA_TYPE>& types, int size,
                             int capacity);
// The same with packed type codes (decimals with their scale).
ObjectPtr<Table> createTable(const std::vector<std::string>& names, const std::vector<int>& types, int size,
                             int capacity);

// Key types: integral, temporal, floating, STRING/SYMBOL/BLOB, INT128/UUID/IPADDR, decimals.
ObjectPtr<Set> createSet(DATA_TYPE keyType, const SymbolBaseSP& symbolBase, int capacity, int keyScale = 0);
// Values: any type that has vectors, or DT_ANY for mixed values.
ObjectPtr<Dictionary> createDictionary(DATA_TYPE keyType, const SymbolBaseSP& keySymbolBase, DATA_TYPE valueType,
                                       const SymbolBaseSP& valueSymbolBase, bool ordered = false, int keyScale = 0,
                                       int valueScale = 0);
// A dictionary of ANY values with the keys of `shape` (a STRING- or SYMBOL-keyed dictionary of ANY values
// the caller made once) in their order, values[i] at the i-th: the keys' index is copied, not built key by
// key. Empty when `shape` is of another kind, has had keys removed, or holds another count of keys.
ObjectPtr<Dictionary> createDictionaryLike(const Dictionary& shape, std::vector<ConstantSP> values);

}  // namespace Util
}  // namespace qrn
