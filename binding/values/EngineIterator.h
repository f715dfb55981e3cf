// An engine value that walks a container: the elements of a vector or pair,
// the columns of a matrix, the rows of a table. The host's containers do not
// hand out iterators of their own, so the binding makes this one.
#pragma once

#include "Constant.h"

namespace vudore_vadezizi {

// A new iterator over the container (its form and type are the container's).
qrn::ConstantSP makeIterator(const qrn::ConstantSP& container);
// Points `iterator` at the start of `container`: the same iterator object when nothing else holds
// it, else a new one.
void restartIterator(qrn::ConstantSP& iterator, const qrn::ConstantSP& container);
// The number of references `iterator` holds to `container` when nothing else holds the iterator
// (1 or 0): what a caller may discount from the container's count.
int soleIteratorHolds(const qrn::ConstantSP& iterator, const qrn::Constant* container);

}  // namespace vudore_vadezizi
