// Arrow arrays read straight from their buffers: decimal128 values rescaled
// to a target decimal, fixed-width numbers of their natural type.
#pragma once

#include <pybind11/pybind11.h>

#include "SmartPointer.h"
#include "Types.h"
#include "convert/TypeSpec.h"

namespace converter {

// The decimal128 arrays (chunks, in order) as one vector of the target
// decimal type and scale. A value moved to a smaller scale loses the digits
// past it (cut toward zero); one that leaves the target's range is the
// located value error of its position.
qrn::VectorSP decimalsFromArrow(const pybind11::list& chunks, TypeSpec target, const VectorInfo& info);

// A flat Arrow array of bytes, shorts, ints, longs, floats or doubles as a
// vector of element when element is that natural type (nulls, NaN and
// infinities become the type's null); empty for any other array or element.
qrn::ConstantSP numbersFromArrow(pybind11::handle array, TypeSpec element, const VectorInfo& info);

// The values of an Arrow array without nulls read in place, the array kept
// alive by the vector: when its type is element's own layout (a decimal128 at
// element's scale) and no value is one the engine reads as a null, nor NaN or
// an infinity. Empty otherwise: the values then need a copy.
qrn::VectorSP borrowArrowValues(pybind11::handle array, TypeSpec element);

// ends[0 .. n) of an Arrow list array whose offsets start at 0 (its offsets
// from the second on) as an INT vector read in place, kept alive by owner.
qrn::VectorSP borrowArrowEnds(const int* ends, qrn::INDEX n, pybind11::handle owner);

// The int32 offsets of an Arrow list array (its own slice of them, n + 1 of
// them for n lists) and their count.
const int* arrowListOffsets(pybind11::handle listArray, qrn::INDEX& count, pybind11::object& keepAlive);

}  // namespace converter
