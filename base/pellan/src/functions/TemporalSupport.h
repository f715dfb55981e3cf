// Per-element temporal arithmetic shared by the temporal and calendar functions.
#pragma once

#include <vector>

#include "Constant.h"

namespace qrn::builtin {

constexpr long long NS_PER_DAY = 86400000000000LL;

// Nanoseconds in one unit of a temporal type (DATE: a day); 0 for MONTH and
// non-temporal types.
long long nanosPerUnit(DATA_TYPE type);
bool hasDate(DATA_TYPE type);   // DATE, MONTH, DATETIME, DATEHOUR, TIMESTAMP, NANOTIMESTAMP
bool hasTime(DATA_TYPE type);   // every temporal type but DATE and MONTH

// A raw count as (day, nanosecond of the day); days is INT_MIN for a time-only
// type. False for null.
bool splitTemporal(DATA_TYPE type, long long raw, int& days, long long& nanos);
// The reverse; LONG_NULL when the value does not fit.
long long joinTemporal(DATA_TYPE type, int days, long long nanos);

// The raw counts of a temporal scalar or vector (LONG_NULL for null).
std::vector<long long> rawCounts(const ConstantSP& v);
// A scalar (scalar true) or vector of the type from raw counts.
ConstantSP makeTemporal(DATA_TYPE type, const std::vector<long long>& raw, bool scalar);

// Division rounded towards minus infinity.
inline long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Monday 0 .. Sunday 6.
inline int weekdayOf(int days) { return static_cast<int>(((static_cast<long long>(days) + 3) % 7 + 7) % 7); }

}  // namespace qrn::builtin
