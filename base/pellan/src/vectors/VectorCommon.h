// Helpers shared by the vector sources (private).
#pragma once

#include <string>

#include "Constant.h"
#include "TypeTraits.h"

namespace qrn::vec {

using qrn::categoryOf;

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

// A DURATION vector element is one 32-bit word: the length in the upper 28
// bits, the unit in the low 4. INT_MIN stays the null word, so lengths are
// limited to +-(2^27 - 1).
constexpr int DURATION_LENGTH_MAX = (1 << 27) - 1;
bool packDuration(int unit, int length, int& word) noexcept;
void unpackDuration(int word, int& unit, int& length) noexcept;

// Reads len DURATION words from a Duration scalar (len 1), a DURATION vector,
// a VOID value or an ANY vector of those. False for any other value or a
// length that does not fit a word.
bool readDurations(const Constant& value, INDEX start, int len, int* dst);

// Refuses element index of value (a scalar: the value), a moment outside the range of
// the temporal type `to`.
[[noreturn]] void throwTemporalRange(const Constant& value, INDEX index, DATA_TYPE to);
// Why a time of `seconds` cannot be a DATETIME, and the TIMESTAMP that holds it.
std::string dateTimeRangeText(long long seconds);
// Refuses a DATETIME computed as `seconds` (a sum, a parsed text) that its 32 bits cannot hold.
[[noreturn]] void throwDateTimeRange(long long seconds);
// Whether DATETIME holds these seconds (INT_MIN is its null).
inline bool fitsDateTime(long long seconds) { return seconds > INT32_MIN && seconds <= INT32_MAX; }
// Why a time of `ns` nanoseconds cannot be a NANOTIMESTAMP, and the TIMESTAMP that holds it.
std::string nanoTimestampRangeText(__int128 ns);
// Refuses a NANOTIMESTAMP computed as `ns` (a sum, a parsed text, a cast) that its 64 bits cannot hold.
[[noreturn]] void throwNanoTimestampRange(__int128 ns);
// Whether NANOTIMESTAMP holds these nanoseconds (INT64_MIN is its null).
inline bool fitsNanoTimestamp(__int128 ns) { return ns > INT64_MIN && ns <= INT64_MAX; }

[[noreturn]] void throwCannotConvert(const char* word);
[[noreturn]] void throwBadScale(DATA_TYPE type, int scale);

}  // namespace qrn::vec
