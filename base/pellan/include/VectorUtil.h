// Factories of vectors, array vectors, matrices, pairs and symbol bases.
// Every factory returns an empty pointer when it cannot make the value
// (a type without a vector layout, a bad scale, a negative size); storage
// that can't be had raises MemoryException ("Out of memory") instead.
#pragma once

#include "SmartPointer.h"
#include "SystemUtil.h"  // BUF_SIZE, the block of the bulk reads
#include "Types.h"
#include "Vector.h"

namespace qrn {
namespace Util {

// A vector of size elements (zero, or the empty string) with room for
// capacity. extraParam is the decimal scale of the DECIMAL types.
// With data given, the vector ADOPTS that malloc'd buffer of capacity
// elements without copying and frees it with free(); containsNull tells
// whether any of the first size elements is a null. segments (an array of
// segmentCount = ceil(capacity / 2^segmentSizeInBit) malloc'd blocks, the
// array itself malloc'd) are adopted the same way and joined into one buffer.
// SYMBOL vectors get a new symbol base; BOOL..DECIMAL128, STRING, BLOB, ANY
// and the 16-byte types are supported. fast is accepted for compatibility:
// every vector made here is contiguous.
VectorSP createVector(DATA_TYPE type, INDEX size, INDEX capacity = -1, bool fast = true, int extraParam = 0,
                      void* data = nullptr, void** segments = nullptr, int segmentSizeInBit = 0,
                      bool containsNull = false);
// Adopts `data` (malloc'd, room for `size` elements of a fixed-width type)
// like createVector, but takes the has-null flag as given: for callers that
// fill the buffer afterwards and then settle the flag (setNullFlag). Empty
// for other types or an invalid decimal scale; the data is then not adopted.
VectorSP adoptVector(DATA_TYPE type, INDEX size, int extraParam, void* data, bool containsNull);
// A vector over `size` elements of foreign storage at `data`, read in place:
// nothing is copied until a write, which first takes a private copy; the
// storage is never written. release(owner) runs once, on whatever thread
// lets go of the last vector reading it. Empty for other types or an invalid
// decimal scale; owner is then not taken (nor when this throws).
VectorSP borrowVector(DATA_TYPE type, INDEX size, int extraParam, const void* data, bool containsNull,
                      void (*release)(void*), void* owner);
// Whether vectors of the type hold whole values as items (ANY and the system
// types CODE, FUNCTIONDEF, HANDLE, RESOURCE, DATASOURCE, DICTIONARY, OBJECT).
bool isAnyVectorType(int type);

// An array vector of type (64 + element type; an element type is accepted
// too) with size rows holding valueSize values in total, split evenly (both
// 0 for an empty one), room for capacity rows and valueCapacity values.
VectorSP createArrayVector(DATA_TYPE type, INDEX size, INDEX valueSize, INDEX capacity, INDEX valueCapacity,
                           bool fast = true, int extraParam = 0);
// An empty array vector.
VectorSP createArrayVector(DATA_TYPE type, int extraParam = 0);
// An array vector over an INT end-offset index vector and a value vector
// (shared, not copied); empty when the index does not fit the values.
VectorSP createArrayVector(const VectorSP& index, const VectorSP& values);

// A matrix of cols x rows, column-major; data (cols * rows elements,
// malloc'd) is adopted as in createVector.
VectorSP createMatrix(DATA_TYPE type, int cols, int rows, int colCapacity, int extraParam = 0,
                        void* data = nullptr, void** segments = nullptr, int segmentSizeInBit = 0,
                        bool containsNull = false);

// INT vector start, start+1, ..., start+len-1.
VectorSP createIndexVector(INDEX start, INDEX len);

// A pair (form PAIR) of two scalars of one type; the type is the first
// non-VOID one of the two. Empty when they cannot share a type.
VectorSP createPair(const ConstantSP& first, const ConstantSP& second);
VectorSP createPair(DATA_TYPE type, int extraParam = 0);

SymbolBaseSP createSymbolBase();

// A vector of the type holding len copies of a null.
VectorSP createNullVector(DATA_TYPE type, INDEX len, int extraParam = 0);

}  // namespace Util
}  // namespace qrn
