// Helpers shared by the vector sources (private).
#pragma once

#include <string>

#include "Constant.h"

namespace qrn::vec {

// Category of each data type that a vector can hold.
DATA_CATEGORY categoryOf(DATA_TYPE type) noexcept;

// A scalar of the type and scale holding element index of the vector.
ConstantSP scalarOf(const Constant& vec, INDEX index);

// Text of one raw fixed-width element of the type ("" for a null).
std::string elementText(DATA_TYPE type, int scale, const void* element);

// Text of a scalar element inside a container's text form: strings quoted.
std::string quoteText(const char* data, size_t len);

// Rewrites n raw temporal values (LONG_NULL for nulls) from the encoding of
// one temporal type to another's: a moment to a coarser unit rounds down, a
// moment to a time of day keeps its clock part. False when there is no
// conversion (a time of day to a moment).
bool convertTemporal(DATA_TYPE from, DATA_TYPE to, long long* values, int n);

[[noreturn]] void throwCannotConvert(const char* word);
[[noreturn]] void throwBadScale(DATA_TYPE type, int scale);

}  // namespace qrn::vec
