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

// Outcome of a direct read of a decimal.Decimal.
enum DecimalRead {
    DR_DONE,      // raw holds the value at the scale asked for
    DR_OVERFLOW,  // the value does not fit the type's range
    DR_OTHER,     // not read directly: another object, NaN or infinity, more than
                  // 38 digits, or a Decimal whose storage this build does not know
};

// The raw value of obj at scale for a decimal type (37, 38, 39), read from
// the Decimal's coefficient words in place: no tuple, string or integer
// object per value. Digits past the scale are cut, as the digit walk does.
DecimalRead readDecimalRaw(PyObject* obj, int scale, int type, __int128& raw);

// The Decimal's own scale (kNoScale for NaN or infinity); false when it is
// not read directly.
bool readDecimalScale(PyObject* obj, int& scale);

// raw (an exact value) moved by shift decimal places (negative: digits cut
// toward zero); false when the result leaves the type's range.
bool rescaleRaw(__int128 raw, int shift, int type, __int128& out);

// Appends raw values at a scale; keeps the vector's null flag.
void appendRawDecimals(const qrn::VectorSP& vector, const int* values, int count, int scale);
void appendRawDecimals(const qrn::VectorSP& vector, const long long* values, int count, int scale);
void appendRawDecimals(const qrn::VectorSP& vector, const __int128* values, int count, int scale);

}  // namespace converter
