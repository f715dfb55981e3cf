// Per data type: the physical element type of its storage, its null sentinel
// and its size; withPhys to dispatch once on the storage; and the one
// allocator for column storage. Operators, vectors, values, the function
// library and the binding all take these facts from here.
#pragma once

#include <cstddef>

#include "Types.h"

namespace qrn {

// Physical element types of fixed-width storage. P_NONE: not stored as plain
// numbers (strings, symbols, UUID, IP addresses, ...).
enum Phys { P_NONE, P_CHAR, P_SHORT, P_INT, P_LONG, P_FLOAT, P_DOUBLE, P_INT128 };

// BOOL and CHAR as char; 32-bit temporals and DECIMAL32 as int; 64-bit
// temporals and DECIMAL64 as long long; DECIMAL128 as int128.
constexpr Phys physOf(DATA_TYPE t) {
    switch (t) {
        case DT_BOOL:
        case DT_CHAR: return P_CHAR;
        case DT_SHORT: return P_SHORT;
        case DT_INT:
        case DT_DATE:
        case DT_MONTH:
        case DT_TIME:
        case DT_MINUTE:
        case DT_SECOND:
        case DT_DATETIME:
        case DT_DATEHOUR:
        case DT_DATEMINUTE:
        case DT_DECIMAL32: return P_INT;
        case DT_LONG:
        case DT_TIMESTAMP:
        case DT_NANOTIME:
        case DT_NANOTIMESTAMP:
        case DT_DECIMAL64: return P_LONG;
        case DT_FLOAT: return P_FLOAT;
        case DT_DOUBLE: return P_DOUBLE;
        case DT_DECIMAL128: return P_INT128;
        default: return P_NONE;
    }
}

// Category of a data type: ARRAY for array types, SYSTEM for codes no
// value type uses.
DATA_CATEGORY categoryOf(DATA_TYPE t) noexcept;

// Bytes per element; 0 for P_NONE.
constexpr int physSize(Phys p) {
    constexpr int sizes[] = {0, 1, 2, 4, 8, 4, 8, 16};
    return sizes[p];
}

// Null sentinels by physical type (Types.h holds the constants).
template <class T> struct Null;
template <> struct Null<char> { static constexpr char value = CHAR_NULL; };
template <> struct Null<signed char> { static constexpr signed char value = CHAR_NULL; };  // CHAR as int8
template <> struct Null<short> { static constexpr short value = SHORT_NULL; };
template <> struct Null<int> { static constexpr int value = INT_NULL; };
template <> struct Null<long long> { static constexpr long long value = LONG_NULL; };
template <> struct Null<float> { static constexpr float value = FLOAT_NULL; };
template <> struct Null<double> { static constexpr double value = DOUBLE_NULL; };
template <> struct Null<int128> { static constexpr int128 value = INT128_NULL; };

template <class T> constexpr T nullOf() noexcept { return Null<T>::value; }
template <class T> constexpr bool isNullOf(T v) noexcept { return v == Null<T>::value; }

// Calls f with a zero of the physical type, so f can name the type as the
// decltype of its argument. Callers refuse P_NONE before this.
template <class F> decltype(auto) withPhys(Phys p, F&& f) {
    switch (p) {
        case P_CHAR: return f(static_cast<char>(0));
        case P_SHORT: return f(static_cast<short>(0));
        case P_INT: return f(0);
        case P_LONG: return f(0LL);
        case P_FLOAT: return f(0.0f);
        case P_DOUBLE: return f(0.0);
        default: return f(static_cast<int128>(0));
    }
}

// Storage for a column of `bytes`, released with free(). Large columns get
// transparent huge pages: first touching a fresh 80 MB buffer otherwise costs
// as much as the work written into it. MemoryException when none is had.
void* allocColumn(size_t bytes);

}  // namespace qrn
