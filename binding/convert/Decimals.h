// Decimal raw values: scale checks, powers of ten and the column fill of
// decimal.Decimal objects into raw values of one width.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "SmartPointer.h"
#include "convert/TypeSpec.h"

namespace converter {

// Largest scale the decimal type (or array of it) can hold: 9, 18 or 38.
int maxDecimalScale(int type);
// Refuses a scale outside 0..max of the type (INT_MIN passes).
void checkDecimalScale(TypeSpec spec);
// 10^n, n in 0..38.
__int128 powerOfTen128(int n);
// A decimal scalar of the type (37, 38, 39) and scale holding raw; the
// width's minimum is the null.
qrn::ConstantSP createDecimalScalar(int type, int scale, __int128 raw);

template <class T>
using DecimalSink = std::function<void(const T* values, int count)>;

// Rows [start, end) of a one-dimensional object array as raw values at the
// spec's scale, in batches of at most 65535; true when a null was met.
bool fillDecimal32Column(pybind11::handle array, long long end, long long start, TypeSpec spec,
                         const DecimalSink<int>& sink, const VectorInfo& info);
bool fillDecimal64Column(pybind11::handle array, long long end, long long start, TypeSpec spec,
                         const DecimalSink<long long>& sink, const VectorInfo& info);
bool fillDecimal128Column(pybind11::handle array, long long end, long long start, TypeSpec spec,
                          const DecimalSink<__int128>& sink, const VectorInfo& info);

// Appends raw values at a scale; keeps the vector's null flag.
void appendRawDecimals(const qrn::VectorSP& vector, const int* values, int count, int scale);
void appendRawDecimals(const qrn::VectorSP& vector, const long long* values, int count, int scale);
void appendRawDecimals(const qrn::VectorSP& vector, const __int128* values, int count, int scale);

}  // namespace converter
