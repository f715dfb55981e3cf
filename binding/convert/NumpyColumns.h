// The typed and object roads of NumPy arrays, shared with the pandas columns.
#pragma once

#include <pybind11/numpy.h>

#include "SmartPointer.h"
#include "Types.h"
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

// The rows of an array vector of a numeric element type when every row is a
// one-dimensional NumPy array of one numeric dtype: copied into one value
// column without a Python call per row. Empty when the rows do not allow it
// or a value does not fit (the row-by-row conversion then reports it).
qrn::ConstantSP arrayVectorFromNumpyRows(PyObject* const* rows, qrn::INDEX n, TypeSpec element);

}  // namespace converter
