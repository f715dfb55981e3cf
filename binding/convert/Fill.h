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

// How fillTextVector treats what is not plain text. TR_SEQUENCE (lists,
// tuples): other objects go through Converter::toScalar, text Python cannot
// encode is a cast error. TR_OBJECT_ARRAY: other objects stand as their
// str(), unencodable text becomes a null with an INFO log line.
enum TextRules { TR_SEQUENCE, TR_OBJECT_ARRAY };

// Texts of n objects (str as UTF-8, bytes as they are, every byte kept) into
// a STRING, SYMBOL or BLOB vector; None and NaN are nulls.
qrn::VectorSP fillTextVector(PyObject* const* items, qrn::INDEX n, TypeSpec spec, const VectorInfo& info,
                             TextRules rules = TR_SEQUENCE);

// The INFO line for a text Python cannot encode as UTF-8.
void logUnencodableText();

// n elements of an object array into a BOOL, CHAR, SHORT, INT, LONG, FLOAT
// or DOUBLE vector with the casts of a NumPy object column: integers take
// ints, bools and whatever Python's int conversion accepts (NumPy numbers,
// Decimal; truncating), never a Python float; floats take anything with a
// float conversion. Out-of-range values and refused objects are the located
// value error.
qrn::VectorSP fillNumericObjects(PyObject* const* items, qrn::INDEX n, TypeSpec spec, const VectorInfo& info);

}  // namespace converter
