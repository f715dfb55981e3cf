// Loop skeletons shared by the Kernel*.cpp files (included only there).
#pragma once

#include <emmintrin.h>

#include <cstring>
#include <type_traits>

#include "Kernels.h"

namespace qrn {
namespace kernel {
namespace detail {

template <class T> struct Unsigned { typedef std::make_unsigned_t<T> type; };
template <> struct Unsigned<int128> { typedef unsigned __int128 type; };

template <class T> inline constexpr bool isFloat = std::is_floating_point_v<T>;

// Two's-complement wrapping without signed-overflow undefined behaviour.
template <class T> inline T wrapAdd(T a, T b) {
    typedef typename Unsigned<T>::type U;
    return (T)(U)((U)a + (U)b);
}
template <class T> inline T wrapSub(T a, T b) {
    typedef typename Unsigned<T>::type U;
    return (T)(U)((U)a - (U)b);
}
template <class T> inline T wrapMul(T a, T b) {
    typedef typename Unsigned<T>::type U;
    return (T)(U)((U)a * (U)b);
}

// Runs out[i] = f(a[i], b[i]) with broadcasting fixed at compile time. With NULLS set, a null
// operand gives null out without calling f; otherwise f runs on every element (the fast path).
template <bool AS, bool BS, bool NULLS, class T, class R, class F>
inline void loop2(const T* __restrict a, const T* __restrict b, R* __restrict out, int n, F f) {
    if constexpr (AS && BS) {
        R r = (NULLS && (isNull(a[0]) || isNull(b[0]))) ? nullOf<R>() : f(a[0], b[0]);
        for (int i = 0; i < n; ++i) out[i] = r;
    } else if constexpr (!NULLS) {
        for (int i = 0; i < n; ++i) out[i] = f(a[AS ? 0 : i], b[BS ? 0 : i]);
    } else {
        for (int i = 0; i < n; ++i) {
            T x = a[AS ? 0 : i], y = b[BS ? 0 : i];
            R r = f(x, y);
            out[i] = (isNull(x) | isNull(y)) ? nullOf<R>() : r;
        }
    }
}

template <class T, class R, class F>
inline void dispatch2(In<T> a, In<T> b, R* out, int n, F f) {
    bool nulls = a.mayHaveNull || b.mayHaveNull;
    if (a.scalar && b.scalar) {
        if (nulls) loop2<true, true, true>(a.data, b.data, out, n, f);
        else loop2<true, true, false>(a.data, b.data, out, n, f);
    } else if (a.scalar) {
        if (nulls) loop2<true, false, true>(a.data, b.data, out, n, f);
        else loop2<true, false, false>(a.data, b.data, out, n, f);
    } else if (b.scalar) {
        if (nulls) loop2<false, true, true>(a.data, b.data, out, n, f);
        else loop2<false, true, false>(a.data, b.data, out, n, f);
    } else {
        if (nulls) loop2<false, false, true>(a.data, b.data, out, n, f);
        else loop2<false, false, false>(a.data, b.data, out, n, f);
    }
}

// Whether a block holds a null. Compares bit patterns, which the compiler (or SSE2 directly,
// for 64-bit elements) can do many at a time; the sentinels have one bit pattern each.
template <class R> inline bool anyNull(const R* out, int n) {
    if constexpr (sizeof(R) == 8) {
        const R nv = nullOf<R>();
        long long bits;
        std::memcpy(&bits, &nv, 8);
        const __m128i pat = _mm_set1_epi64x(bits);
        __m128i acc = _mm_setzero_si128();
        int i = 0;
        for (; i + 2 <= n; i += 2) {
            // No 64-bit compare in SSE2: both 32-bit halves must match.
            __m128i e = _mm_cmpeq_epi32(_mm_loadu_si128((const __m128i*)(out + i)), pat);
            acc = _mm_or_si128(acc, _mm_and_si128(e, _mm_shuffle_epi32(e, 0xB1)));
        }
        bool any = _mm_movemask_epi8(acc) != 0;
        for (; i < n; ++i) any |= isNull(out[i]);
        return any;
    } else if constexpr (sizeof(R) == 4) {
        const R nv = nullOf<R>();
        int bits;
        std::memcpy(&bits, &nv, 4);
        const int* p = (const int*)out;
        int c = 0;
        for (int i = 0; i < n; ++i) c += p[i] == bits;
        return c != 0;
    } else if constexpr (sizeof(R) <= 2) {
        int c = 0;
        for (int i = 0; i < n; ++i) c += out[i] == nullOf<R>();
        return c != 0;
    } else {
        bool any = false;
        for (int i = 0; i < n; ++i) any |= isNull(out[i]);
        return any;
    }
}

}  // namespace detail
}  // namespace kernel
}  // namespace qrn
