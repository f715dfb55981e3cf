// Engine storage lent to a reader outside the engine (a NumPy array over a
// column, a pandas frame): the reader keeps the storage it points at, not
// the vector it came from.
#pragma once

#include "SmartPointer.h"
#include "Types.h"

namespace qrn {

// The first `length` elements of the contiguous storage behind `vector` (a
// fixed-width vector, a window on one, a matrix), held for such a reader:
// returns where the vector's element 0 lies in it and sets `hold`, which
// keeps that storage alive however the vector grows, is cleared, changed
// or dropped after. While `hold` lives the vector takes a private copy
// before it writes over any of those elements, so the reader keeps the
// values it saw (what the reader writes there itself shows in the vector
// until then). A `hold` given that holds the same storage for at least as
// many rows is kept as it is. Returns null, `hold` emptied, when there is
// no such storage or `length` is 0: the reader then copies. Called where a
// write to the vector cannot run meanwhile (its writer's thread or lock).
void* holdStorage(const ConstantSP& vector, INDEX length, ConstantSP& hold);

}  // namespace qrn
