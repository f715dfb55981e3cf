// Integer helpers shared by the decimal conversions of the scalars.
#pragma once

#include <charconv>
#include <limits>
#include <string>
#include <type_traits>

#include "TypeTraits.h"
#include "Types.h"
#include "ValueText.h"

namespace qrn {
namespace decimal_math {

template <class U>
constexpr int maxScale() {
    if constexpr (sizeof(U) == 4) return 9;
    else if constexpr (sizeof(U) == 8) return 18;
    else return 38;
}

using qrn::nullOf;

template <class U>
constexpr int128 maxOf() {
    if constexpr (sizeof(U) == 4) return INT_MAX;
    else if constexpr (sizeof(U) == 8) return LLONG_MAX;
    else return static_cast<int128>(~static_cast<uint128>(0) >> 1);
}

// 10^n for n in 0..38.
int128 pow10(int n);

// a / b rounded half away from zero (b > 0).
inline int128 divRound(int128 a, int128 b) {
    int128 q = a / b, r = a % b;
    if (r < 0) r = -r;
    if (r >= b - r) q += a < 0 ? -1 : 1;  // r * 2 overflows when b is 10^38
    return q;
}

// Moves an unscaled value from one scale to another; false when the result
// leaves [-maxOf<U>, maxOf<U>].
template <class U>
bool rescale(int128 raw, int from, int to, U& out) {
    if (to == from) {  // the common case of column reads: no 128-bit division
        if (raw > maxOf<U>() || raw < -maxOf<U>()) return false;
        out = static_cast<U>(raw);
        return true;
    }
    int128 v;
    if (to >= from) {
        const int128 p = pow10(to - from);
        const int128 limit = maxOf<U>() / p;
        if (raw > limit || raw < -limit) return false;
        v = raw * p;
    } else {
        v = divRound(raw, pow10(from - to));
    }
    if (v > maxOf<U>() || v < -maxOf<U>()) return false;
    out = static_cast<U>(v);
    return true;
}

// Floating value to unscaled decimal through its shortest text, so that 1.005
// at scale 2 is 1.01 rather than the binary neighbour's 1.00.
template <class U, class F>
bool fromFloating(F v, int scale, U& out) {
    if (!(v == v) || v > std::numeric_limits<F>::max() || v < -std::numeric_limits<F>::max())
        return false;
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    const std::string_view text(buf, res.ptr - buf);
    if constexpr (sizeof(U) == 4) return Util::parseDecimal32(text, scale, out);
    else if constexpr (sizeof(U) == 8) return Util::parseDecimal64(text, scale, out);
    else return Util::parseDecimal128(text, scale, out);
}

// Unscaled decimal to the nearest floating value, through its text.
template <class F>
F toFloating(int128 raw, int scale) {
    const std::string text = Util::formatDecimal128(raw, scale);
    F v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

}  // namespace decimal_math
}  // namespace qrn
