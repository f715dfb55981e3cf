// Ordering and hashing of vector elements, shared by the vector and table functions.
#pragma once

#include <vector>

#include "Constant.h"

namespace qrn {
class Table;
}

namespace qrn::builtin {

// Positions of x in ascending (or descending) order, stable; nulls first when ascending.
std::vector<INDEX> sortedPositions(const ConstantSP& x, bool ascending);
// For each element its group number (0, 1, ... in order of first appearance);
// nulls form a group of their own. Answers the number of groups.
INDEX groupNumbers(const ConstantSP& x, std::vector<INDEX>& group, std::vector<INDEX>& firstOfGroup);
// Null, or a NaN of a floating vector (which keys treat as null).
bool isNullOrNaN(const ConstantSP& x, INDEX i);
// Key numbers shared by two sides of a join: for each row of left and right
// a number such that two rows get the same number exactly when their keys are
// equal in every column. Keys compare by value within a kind (numbers with
// numbers, 0.0 equal to -0.0, NaN as null; texts with texts; a temporal type
// with itself); keys of different kinds never match. Null matches null.
// Answers the count of numbers used.
INDEX joinKeyNumbers(const std::vector<ConstantSP>& left, const std::vector<ConstantSP>& right,
                     std::vector<INDEX>& leftKey, std::vector<INDEX>& rightKey);
// The vector's elements at the positions (-1 gives null).
ConstantSP gatherPositions(const ConstantSP& x, const std::vector<INDEX>& positions);
// The rows of a table at the positions, as a table of the same columns (empty
// columns of their types when there are none); null if they form no table.
ConstantSP gatherTableRows(Table* t, const std::vector<INDEX>& rows);
// INT vector of positions.
ConstantSP positionVector(const std::vector<INDEX>& positions);
// A vector without nulls, each element above the one before (labels fit to index by).
bool strictlyIncreasing(const ConstantSP& labels);
// Marks a matrix cut or aligned from indexed ones as indexed too (a series
// when `series` and it has one column) when its labels still fit an index.
void keepIndexMark(const ConstantSP& out, bool fromIndexed, bool series);

}  // namespace qrn::builtin
