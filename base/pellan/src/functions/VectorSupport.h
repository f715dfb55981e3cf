// Ordering and hashing of vector elements, shared by the vector and table functions.
#pragma once

#include <vector>

#include "Constant.h"

namespace qrn::builtin {

// Positions of x in ascending (or descending) order, stable; nulls first when ascending.
std::vector<INDEX> sortedPositions(const ConstantSP& x, bool ascending);
// For each element its group number (0, 1, ... in order of first appearance);
// nulls form a group of their own. Answers the number of groups.
INDEX groupNumbers(const ConstantSP& x, std::vector<INDEX>& group, std::vector<INDEX>& firstOfGroup);
// The vector's elements at the positions (-1 gives null).
ConstantSP gatherPositions(const ConstantSP& x, const std::vector<INDEX>& positions);
// INT vector of positions.
ConstantSP positionVector(const std::vector<INDEX>& positions);

}  // namespace qrn::builtin
