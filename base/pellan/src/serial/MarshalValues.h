// The value classes as the codec sees them: the few constructions and
// queries that go beyond the virtual operations of Constant.
#pragma once

#include <string>
#include <vector>

#include <cstdlib>

#include "Constant.h"

namespace qrn {
namespace marshal {

// ---- reading side; each returns the new value or throws RuntimeException ----
ConstantSP newScalar(int type, int scale);
ConstantSP newVoid(bool nothing, bool isDefault);
ConstantSP newDuration(int unit, int length);
ConstantSP newDecimal(int type, int scale, int128 raw);
// Takes ownership of data (malloc'd, n elements of the type's width).
ConstantSP adoptFixedVector(int type, INDEX n, int scale, char* data);
ConstantSP newStringVector(int type, std::vector<QuorinString>& items);
ConstantSP newSymbolVector(const std::vector<QuorinString>& symbols, const std::vector<int>& codes);
// A symbol vector of n rows whose base holds `symbols`; `to` maps a symbol's position to its code.
VectorSP emptySymbolVector(const std::vector<QuorinString>& symbols, INDEX n, std::vector<int>& to);
// An ANY vector, or a vector of one of the system types holding whole values.
ConstantSP newAnyVector(int type, std::vector<ConstantSP>& items, bool tuple);
// ends: cumulative end offsets into values, checked by the caller.
ConstantSP newArrayVector(int type, std::vector<int>& ends, const ConstantSP& values);
ConstantSP newPair(const ConstantSP& twoItems);
ConstantSP newMatrix(INDEX rows, INDEX cols, const ConstantSP& cells, const ConstantSP& rowLabels,
                     const ConstantSP& columnLabels);
ConstantSP newSet(int keyType, const ConstantSP& keys);
ConstantSP newDictionary(int keyType, int valueType, bool ordered, const ConstantSP& keys,
                         const ConstantSP& values);
ConstantSP newTable(const std::string& name, const std::vector<std::string>& names,
                    std::vector<ConstantSP>& columns);

// ---- writing side ----
bool isDefaultVoid(const Constant& v);
bool isTupleVector(const Constant& v);
void durationParts(const Constant& v, int& unit, int& length);
// The cumulative end offsets (an INT vector) and the values of an array vector.
void arrayVectorParts(const Constant& v, ConstantSP& ends, ConstantSP& values);
bool isOrderedDictionary(const Constant& v);
void tableParts(const Constant& v, std::string& name, std::vector<std::string>& names,
                std::vector<ConstantSP>& columns);

}  // namespace marshal
}  // namespace qrn
