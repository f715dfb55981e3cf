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
// `writer`: the reader writes through the storage in place (a pandas frame);
// shares of it made for others afterwards are copies (sharePrefix), and
// readers that are not writers get null here and copy.
void* holdStorage(const ConstantSP& vector, INDEX length, ConstantSP& hold, bool writer = false);

// A value of the caller's own with the contents of `value`, handed to a
// function, a callback or a collection: a fixed-width, STRING, BLOB or SYMBOL
// vector shares its storage (the first write on either side over the shared
// elements takes a private copy, so an element nobody writes is never
// copied), a matrix or an array vector the vectors beneath it; a tuple or
// any-vector is a new one over the same elements, each of which an in-place
// change reaching it through either container first replaces by a value of
// that container's own (see ownedElement); other vectors are copied. Any other value (a scalar, a dictionary, a table, a function)
// is returned as it is. Called where no write to `value` runs meanwhile.
ConstantSP shareValue(const ConstantSP& value);

// True for the values shareValue gives a share or copy of: vectors, pairs and matrices of data
// (not of functions, handles, code, data sources or resources).
bool isShareable(const Constant& value);

// The element `item` of `container` (a tuple, any-vector or dictionary, at
// `key`) that an in-place change is about to reach: when something beyond
// the container and the caller's `handles` also holds it, the container
// takes shareValue(item) in its place, and that is returned.
ConstantSP ownedElement(const ConstantSP& container, const ConstantSP& key, ConstantSP item, int handles = 1);

}  // namespace qrn
