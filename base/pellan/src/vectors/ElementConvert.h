// Element conversions between the fixed-width layouts, null sentinels kept.
//
// Private to the vector sources. Every block function runs one tight loop;
// callers pick the instantiation once per block.
#pragma once

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "../values/DecimalMath.h"
#include "../values/ValueHash.h"
#include "Exceptions.h"
#include "Types.h"
#include "TypeTraits.h"

namespace qrn::vec {

using qrn::isNullOf;
using qrn::Null;
using qrn::nullOf;

template <class T>
constexpr bool isFloating = std::is_floating_point_v<T>;

[[noreturn]] void throwDecimalOverflow();

// Plain numeric cast without null handling. A floating value outside the
// integer target's range (or NaN) becomes the target's null.
template <class S, class D>
inline D castNumber(S v) noexcept {
    if constexpr (isFloating<S> && !isFloating<D>) {
        // Bounds are exact powers of two, so the comparisons are exact.
        constexpr long double lo = static_cast<long double>(std::numeric_limits<D>::min());
        constexpr long double hi = -lo;
        long double x = static_cast<long double>(v);
        if (!(x > lo && x < hi)) return nullOf<D>();
        return static_cast<D>(v);
    } else {
        return static_cast<D>(v);
    }
}

template <class S, class D>
inline D convertValue(S v) noexcept {
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else {
        return isNullOf(v) ? nullOf<D>() : castNumber<S, D>(v);
    }
}

template <class S>
inline char toBool(S v) noexcept {
    return isNullOf(v) ? BOOL_NULL : static_cast<char>(v != 0);
}

// Round half away from zero, as the scalar integer getters do.
template <class S, class D>
inline D roundValue(S v) noexcept {
    if constexpr (isFloating<S> && !isFloating<D>) {
        if (isNullOf(v)) return nullOf<D>();
        return castNumber<double, D>(std::round(static_cast<double>(v)));
    } else {
        return convertValue<S, D>(v);
    }
}

template <class S, class D>
inline void convertBlock(const S* src, int n, D* dst, bool checkNull) noexcept {
    if constexpr (std::is_same_v<S, D>) {
        if (src != dst) std::memmove(dst, src, sizeof(S) * n);
    } else {
        if (checkNull) {
            for (int i = 0; i < n; ++i) dst[i] = isNullOf(src[i]) ? nullOf<D>() : castNumber<S, D>(src[i]);
        } else {
            for (int i = 0; i < n; ++i) dst[i] = castNumber<S, D>(src[i]);
        }
    }
}

template <class S>
inline void boolBlock(const S* src, int n, char* dst) noexcept {
    for (int i = 0; i < n; ++i) dst[i] = toBool(src[i]);
}

template <class T>
inline bool anyNull(const T* p, int n) noexcept {
    const T nv = nullOf<T>();
    bool found = false;
    for (int i = 0; i < n; ++i) found |= (p[i] == nv);
    return found;
}

// ---- decimals: unscaled integers with a scale ----

extern const int128 POW10[39];

inline int maxScaleOf(int bytes) noexcept { return bytes == 4 ? 9 : bytes == 8 ? 18 : 38; }

// True when the 128-bit value fits D and is not D's null sentinel.
template <class D>
inline bool fitsDecimal(int128 v) noexcept {
    if constexpr (std::is_same_v<D, int128>) {
        return v != INT128_NULL;
    } else {
        return v > static_cast<int128>(std::numeric_limits<D>::min()) &&
               v <= static_cast<int128>(std::numeric_limits<D>::max());
    }
}

// Divides by 10^digits, rounding half away from zero.
inline int128 divRound(int128 v, int digits) noexcept {
    if (digits <= 0) return v;
    if (digits > 38) return 0;
    int128 p = POW10[digits];
    int128 q = v / p;
    int128 r = v % p;
    if (r < 0) r = -r;
    if (r >= p - r) q += (v < 0 ? -1 : 1);  // r * 2 overflows when p is 10^38
    return q;
}

// Unscaled value at scale `from` to scale `to`; throws on overflow.
template <class S, class D>
inline D rescale(S raw, int from, int to) {
    if (isNullOf(raw)) return nullOf<D>();
    int128 v = static_cast<int128>(raw);
    if (to > from) {
        int128 r;
        if (to - from > 38 || __builtin_mul_overflow(v, POW10[to - from], &r)) throwDecimalOverflow();
        v = r;
    } else if (to < from) {
        v = divRound(v, from - to);
    }
    if (!fitsDecimal<D>(v)) throwDecimalOverflow();
    return static_cast<D>(v);
}

// Number (integer or floating) to an unscaled decimal of D at scale; throws
// on overflow.
template <class S, class D>
inline D toDecimal(S v, int scale) {
    if (isNullOf(v)) return nullOf<D>();
    if constexpr (isFloating<S>) {
        // Through the shortest text of the value, as the decimal scalars do,
        // so that 1.005 at scale 2 is 1.01 and not its binary neighbour's 1.00.
        D out;
        if (!decimal_math::fromFloating<D>(v, scale, out) || out == nullOf<D>()) throwDecimalOverflow();
        return out;
    } else {
        return rescale<int128, D>(static_cast<int128>(v), 0, scale);
    }
}

// Unscaled decimal to a number, as the decimal scalars read themselves:
// floating targets divide; integer targets round half away from zero, and a
// value out of the target's range reads as its null.
template <class S, class D>
inline D fromDecimal(S raw, int scale) noexcept {
    if (isNullOf(raw)) return nullOf<D>();
    if constexpr (isFloating<D>) {
        return static_cast<D>(static_cast<long double>(raw) / static_cast<long double>(POW10[scale]));
    } else {
        int128 v = divRound(static_cast<int128>(raw), scale);
        if constexpr (sizeof(D) == 8) {
            return v > LLONG_MIN && v <= LLONG_MAX ? static_cast<D>(v) : nullOf<D>();
        } else {
            // Narrower targets go through 32 bits, like the scalars' reads.
            int n = v > INT_MIN && v <= INT_MAX ? static_cast<int>(v) : INT_MIN;
            return n == INT_MIN ? nullOf<D>() : static_cast<D>(n);
        }
    }
}

template <class S, class D>
inline void rescaleBlock(const S* src, int n, int from, D* dst, int to) {
    if constexpr (std::is_same_v<S, D>) {
        if (from == to) {
            if (src != dst) std::memmove(dst, src, sizeof(S) * n);
            return;
        }
    }
    for (int i = 0; i < n; ++i) dst[i] = rescale<S, D>(src[i], from, to);
}

template <class S, class D>
inline void toDecimalBlock(const S* src, int n, D* dst, int scale) {
    for (int i = 0; i < n; ++i) dst[i] = toDecimal<S, D>(src[i], scale);
}

template <class S, class D>
inline void fromDecimalBlock(const S* src, int n, D* dst, int scale) {
    for (int i = 0; i < n; ++i) dst[i] = fromDecimal<S, D>(src[i], scale);
}

// Hashing as the scalars' hash() does it.
using hashing::hashBytes16;
using hashing::hashDecimal;
using hashing::hashElement;

}  // namespace qrn::vec
