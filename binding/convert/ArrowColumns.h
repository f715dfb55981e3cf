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

// The int32 offsets of an Arrow list array (its own slice of them, n + 1 of
// them for n lists) and their count.
const int* arrowListOffsets(pybind11::handle listArray, qrn::INDEX& count, pybind11::object& keepAlive);

}  // namespace converter
