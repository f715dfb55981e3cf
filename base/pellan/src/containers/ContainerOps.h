// Private to the containers: the few vector operations tables, sets and
// dictionaries need, in one place.
#pragma once

#include <string>
#include <vector>

#include "Constant.h"

namespace qrn::containers {

// A new vector of `size` null elements with room for `capacity`; empty on refusal.
ConstantSP newColumn(DATA_TYPE type, int extraParam, INDEX size, INDEX capacity);
// A new empty vector with room for `capacity`; empty on refusal.
ConstantSP newEmptyColumn(DATA_TYPE type, int extraParam, INDEX capacity);
// Appends a scalar or the elements of a vector to a vector.
bool appendTo(const ConstantSP& dest, const ConstantSP& values);
// Cuts a vector back to its first `size` elements.
void truncate(const ConstantSP& vec, INDEX size);
// Takes back what an append added past `size`, allocating nothing (a text vector's strings past
// what any share shows are dropped in place): the undo of a refused append.
void dropAppended(const ConstantSP& vec, INDEX size) noexcept;
// Whether the vector is a plain fixed-width one (its elements a flat array of its unit length).
bool isFixedColumn(const ConstantSP& vec);
// A fixed-width vector moved to storage of its own (readers keep a share they hold), so that its
// elements are then written in place with no allocation; false for other layouts.
bool ownFixedStorage(const ConstantSP& vec);
// A new vector of the listed elements.
ConstantSP gather(const ConstantSP& vec, const std::vector<INDEX>& rows);
ConstantSP gather(const ConstantSP& vec, const ConstantSP& indexVector);
// A new vector of elements [start, start + length).
ConstantSP copyRange(const ConstantSP& vec, INDEX start, INDEX length);
// Elements [0, length) for a reader on another thread than the vector's
// writer: storage shared with the vector where the vector then leaves it in
// place as it grows (or copies it before writing over it), a copy otherwise.
// Called under the lock the writer takes.
ConstantSP sharePrefix(const ConstantSP& vec, INDEX length);
// An INT vector of positions.
ConstantSP indexVector(const std::vector<INDEX>& rows);
// The positions held by an index vector (or a scalar position).
std::vector<INDEX> readIndexes(const ConstantSP& index);
ConstantSP stringVector(const std::vector<std::string>& texts);
ConstantSP anyVector(const std::vector<ConstantSP>& items);
ConstantSP nullScalar(DATA_TYPE type, int extraParam);
std::string typeName(DATA_TYPE type);

// Whether values of `valueType` may be stored in a column or value vector of
// `targetType` (the vector converts within a category family).
bool typeFits(DATA_TYPE targetType, DATA_CATEGORY targetCategory, const Constant& value);

}  // namespace qrn::containers
