// Bulk builders shared by the sequence, NumPy and pandas conversions.
#pragma once

#include <pybind11/pybind11.h>

#include "SmartPointer.h"
#include "Types.h"
#include "convert/TypeSpec.h"

namespace converter {

// A fixed-width vector that adopts a malloc'd buffer of n elements; hasNull
// must tell whether any of them is the type's null.
qrn::VectorSP adoptBuffer(int type, int scale, qrn::INDEX n, void* data, bool hasNull);
// malloc that reports failure as the engine's out-of-memory.
void* allocateBuffer(size_t bytes);

// n Python objects converted to the type spec (not HT_UNKNOWN, ANY or an array
// type). Plain Python values of the element type take a direct road; any
// other element goes through Converter::toScalar. locate: an element error
// is reported as the located value error instead of propagating.
qrn::VectorSP fillTyped(PyObject* const* items, qrn::INDEX n, TypeSpec spec, const VectorInfo& info, bool locate);

// fillTyped after finding the scale of a decimal spec without one (the
// first non-null decimal's; all nulls give a null vector).
qrn::ConstantSP typedFill(PyObject* const* items, qrn::INDEX n, TypeSpec spec, const VectorInfo& info, bool locate);

// n items (of a list, tuple or object array) as a vector: inference when
// the type spec is HT_UNKNOWN or OBJECT, else the typed fill. owner: the list or
// tuple holding them, or an empty handle.
qrn::ConstantSP vectorFromItems(PyObject* const* items, qrn::INDEX n, pybind11::handle owner, TypeSpec spec,
                                VectorKind kind, const VectorInfo& info, bool locate);

// Texts of n objects (str as UTF-8, bytes as they are, anything else its
// str()) into a STRING, SYMBOL or BLOB vector; None and NaN are nulls.
qrn::VectorSP fillTextVector(PyObject* const* items, qrn::INDEX n, TypeSpec spec, const VectorInfo& info);

}  // namespace converter
