// Type, form and category codes of engine values, and their null sentinels.
#pragma once

#include <cfloat>
#include <climits>
#include <cstdint>

namespace qrn {

// Positions, counts and lengths of engine containers are 32-bit signed.
typedef int INDEX;
typedef __int128 int128;
typedef unsigned __int128 uint128;

enum DATA_TYPE : int {
    DT_VOID = 0,
    DT_BOOL = 1,
    DT_CHAR = 2,
    DT_SHORT = 3,
    DT_INT = 4,
    DT_LONG = 5,
    DT_DATE = 6,
    DT_MONTH = 7,
    DT_TIME = 8,
    DT_MINUTE = 9,
    DT_SECOND = 10,
    DT_DATETIME = 11,
    DT_TIMESTAMP = 12,
    DT_NANOTIME = 13,
    DT_NANOTIMESTAMP = 14,
    DT_FLOAT = 15,
    DT_DOUBLE = 16,
    DT_SYMBOL = 17,
    DT_STRING = 18,
    DT_UUID = 19,
    DT_FUNCTIONDEF = 20,
    DT_HANDLE = 21,
    DT_CODE = 22,
    DT_DATASOURCE = 23,
    DT_RESOURCE = 24,
    DT_ANY = 25,
    DT_COMPRESS = 26,
    DT_DICTIONARY = 27,
    DT_DATEHOUR = 28,
    DT_DATEMINUTE = 29,
    DT_IP = 30,
    DT_IPADDR = 30,
    DT_INT128 = 31,
    DT_BLOB = 32,
    DT_COMPLEX = 34,
    DT_POINT = 35,
    DT_DURATION = 36,
    DT_DECIMAL32 = 37,
    DT_DECIMAL64 = 38,
    DT_DECIMAL128 = 39,
    DT_OBJECT = 40,
};

// An array-vector type is this base plus the element type code.
constexpr int ARRAY_TYPE_BASE = 64;

enum DATA_FORM {
    DF_SCALAR = 0,
    DF_VECTOR = 1,
    DF_PAIR = 2,
    DF_MATRIX = 3,
    DF_SET = 4,
    DF_DICTIONARY = 5,
    DF_TABLE = 6,
    DF_CHART = 7,
    DF_CHUNK = 8,
    DF_SYSOBJ = 9,
};

enum DATA_CATEGORY {
    NOTHING = 0,
    LOGICAL = 1,
    INTEGRAL = 2,
    FLOATING = 3,
    TEMPORAL = 4,
    LITERAL = 5,
    SYSTEM = 6,
    MIXED = 7,
    BINARY = 8,
    COMPLEX = 9,
    ARRAY = 10,
    DENARY = 11,
};

// Null sentinels: the smallest value of each integer width, the lowest finite
// float/double. 32-bit temporals share INT_NULL, 64-bit temporals LONG_NULL.
constexpr char BOOL_NULL = static_cast<char>(-128);
constexpr char CHAR_NULL = static_cast<char>(-128);
constexpr short SHORT_NULL = SHRT_MIN;
constexpr int INT_NULL = INT_MIN;
constexpr INDEX INDEX_NULL = INT_MIN;
constexpr long long LONG_NULL = LLONG_MIN;
constexpr float FLOAT_NULL = -FLT_MAX;
constexpr double DOUBLE_NULL = -DBL_MAX;
constexpr int128 INT128_NULL = static_cast<int128>(static_cast<uint128>(1) << 127);

constexpr bool isArrayType(int type) { return type >= ARRAY_TYPE_BASE; }

}  // namespace qrn
