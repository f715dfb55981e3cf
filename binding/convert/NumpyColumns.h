// The typed and object roads of NumPy arrays, shared with the pandas columns.
#pragma once

#include <pybind11/numpy.h>

#include "SmartPointer.h"
#include "convert/TypeSpec.h"

namespace converter {

// A one-dimensional array of a non-object dtype as a vector of the type spec
// (a concrete type, not an array type).
// sourceName: how range errors name the values (the dtype's text by default).
qrn::ConstantSP vectorFromTypedArray(const pybind11::array& array, TypeSpec spec, const VectorInfo& info,
                                     const char* sourceName = nullptr);
// A one-dimensional object array: inferred like a list, or filled to the type spec.
qrn::ConstantSP vectorFromObjectArray(const pybind11::array& array, TypeSpec spec, VectorKind kind,
                                    const VectorInfo& info);

}  // namespace converter
