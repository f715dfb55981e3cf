// Null-skipping aggregate kernels.
#include "KernelLoop.h"

#include <limits>
#include <type_traits>

namespace qrn {
namespace kernel {

namespace {

// Eight independent partial sums break the dependency chain of one accumulator, so the loop
// runs at memory speed and vectorises without reassociating a single running sum.
template <class T, class A> inline void sumLanes(const T* __restrict a, int n, bool nulls, A& acc, long long& count) {
    constexpr int L = 8;
    A s[L] = {};
    long long c[L] = {};
    int i = 0;
    if (!nulls) {
        for (; i + L <= n; i += L)
            for (int k = 0; k < L; ++k) s[k] += (A)a[i + k];
        for (; i < n; ++i) s[0] += (A)a[i];
        count += n;
    } else {
        for (; i + L <= n; i += L)
            for (int k = 0; k < L; ++k) {
                bool ok = !isNull(a[i + k]);
                s[k] += ok ? (A)a[i + k] : (A)0;
                c[k] += ok;
            }
        for (; i < n; ++i) {
            bool ok = !isNull(a[i]);
            s[0] += ok ? (A)a[i] : (A)0;
            c[0] += ok;
        }
        for (int k = 0; k < L; ++k) count += c[k];
    }
    A t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    acc += t;
}

// The DOUBLE sum is bound by the adds, not by memory, so wider vector units pay off. The lanes
// are independent, so both forms give the same result bit for bit. The form is chosen at the
// first call rather than by a load-time resolver, which would run before a sanitizer's runtime.
[[gnu::target("avx2")]] void sumDoublesWide(const double* __restrict a, int n, bool nulls, double& acc,
                                            long long& count) {
    sumLanes<double, double>(a, n, nulls, acc, count);
}

void sumDoublesPlain(const double* __restrict a, int n, bool nulls, double& acc, long long& count) {
    sumLanes<double, double>(a, n, nulls, acc, count);
}

void sumDoubles(const double* __restrict a, int n, bool nulls, double& acc, long long& count) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        sumDoublesWide(a, n, nulls, acc, count);
    else
        sumDoublesPlain(a, n, nulls, acc, count);
}

}  // namespace

template <class T> void sum(const T* a, int n, bool mayHaveNull, typename SumOf<T>::type& acc, long long& count) {
    if (n <= 0) return;
    typedef typename SumOf<T>::type A;
    if constexpr (std::is_same_v<T, double> && std::is_same_v<A, double>) {
        sumDoubles(a, n, mayHaveNull, acc, count);
    } else if constexpr (detail::isFloat<T>) {
        sumLanes<T, A>(a, n, mayHaveNull, acc, count);
    } else {
        typedef typename detail::Unsigned<A>::type U;  // integer sums wrap instead of trapping
        U u = 0;
        sumLanes<T, U>(a, n, false, u, count);
        if (mayHaveNull) {
            // Take the null sentinels back out: cheaper than a test per element for wide sums.
            long long nulls = 0;
            for (int i = 0; i < n; ++i) nulls += isNull(a[i]);
            u -= (U)nulls * (U)(A)nullOf<T>();
            count -= nulls;
        }
        acc = (A)((U)acc + u);
    }
}

namespace {

// One pass of sumExact over n values: their wrapping sum, the sum of the high 32 bits of each moved up
// by 2^63 to be unsigned, and the count of nulls.
template <bool Nulls>
[[gnu::always_inline]] inline void exactParts(const long long* __restrict a, int n, unsigned long long& wrapped,
                                              unsigned long long& high, long long& nulls) {
    using U = unsigned long long;
    U w = 0, h = 0, c = 0;
    // Four vectors a round: the loop's own steps cost as much as the adds otherwise.
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) {
        const U u = static_cast<U>(a[i]);
        w += u;
        h += (u ^ (1ULL << 63)) >> 32;
        if constexpr (Nulls) c += a[i] == LLONG_MIN;
    }
    wrapped = w;
    high = h;
    nulls = static_cast<long long>(c);
}

// Four values a step with wider vector units, which pays off while the values are in cache; both
// forms give the same sums. Chosen at the first call, as sumDoubles is.
[[gnu::target("avx2")]] void exactPartsWide(const long long* __restrict a, int n, bool nulls,
                                            unsigned long long& wrapped, unsigned long long& high, long long& nullCount) {
    if (nulls) exactParts<true>(a, n, wrapped, high, nullCount);
    else exactParts<false>(a, n, wrapped, high, nullCount);
}

void exactPartsPlain(const long long* __restrict a, int n, bool nulls, unsigned long long& wrapped,
                     unsigned long long& high, long long& nullCount) {
    if (nulls) exactParts<true>(a, n, wrapped, high, nullCount);
    else exactParts<false>(a, n, wrapped, high, nullCount);
}

}  // namespace

// The total of the values moved up by 2^63 to be unsigned (a null becomes 0) is known modulo 2^64 from
// the wrapping sum, and within n * 2^32 below from the sum of their high 32 bits (which cannot overflow
// for any int n): the two give it exactly, in 128 bits, for two adds a value.
void sumExact(const long long* a, int n, bool mayHaveNull, int128& acc, long long& count) {
    if (n <= 0) return;
    using U = unsigned long long;
    static const bool avx2 = __builtin_cpu_supports("avx2");
    U wrapped = 0, high = 0;
    long long nulls = 0;
    if (avx2) exactPartsWide(a, n, mayHaveNull, wrapped, high, nulls);
    else exactPartsPlain(a, n, mayHaveNull, wrapped, high, nulls);
    wrapped += static_cast<U>(n) << 63;    // now the wrapping sum of the moved values
    const U low = wrapped - (high << 32);  // the sum of their low 32 bits, below n * 2^32
    const long long values = n - nulls;
    acc += (static_cast<int128>(high) << 32) + static_cast<int128>(low) - (static_cast<int128>(values) << 63);
    count += values;
}

namespace {

// A float's minimum starts above every value, an infinity included (from the
// largest finite value, a run of infinities would answer that value instead).
template <class T> constexpr T above_all() {
    if constexpr (std::is_floating_point_v<T>) return std::numeric_limits<T>::infinity();
    else return Max<T>::value;
}

template <bool MAX, class T> constexpr T start_of() { return MAX ? nullOf<T>() : above_all<T>(); }

// Four independent running extremes, for the same reason as the sum's lanes.
template <bool MAX, bool SKIP_NULLS, class T> inline T extremeLanes(const T* __restrict a, int n, T start) {
    constexpr int L = 4;
    T m[L] = {start, start, start, start};
    auto pick = [](T v, T cur) {
        if constexpr (SKIP_NULLS) v = isNull(v) ? start_of<MAX, T>() : v;
        return MAX ? (v > cur ? v : cur) : (v < cur ? v : cur);
    };
    int i = 0;
    for (; i + L <= n; i += L)
        for (int k = 0; k < L; ++k) m[k] = pick(a[i + k], m[k]);
    for (; i < n; ++i) m[0] = pick(a[i], m[0]);
    T r = m[0];
    for (int k = 1; k < L; ++k) r = MAX ? (m[k] > r ? m[k] : r) : (m[k] < r ? m[k] : r);
    return r;
}

}  // namespace

template <class T> void minimum(const T* a, int n, bool mayHaveNull, T& best, long long& count) {
    if (n <= 0) return;
    // Nulls are the smallest value: lift them to the maximum, which never beats a real value.
    T m = mayHaveNull ? extremeLanes<false, true>(a, n, above_all<T>()) : extremeLanes<false, false>(a, n, above_all<T>());
    long long c = mayHaveNull ? countNotNull(a, n) : n;
    if (c > 0 && (isNull(best) || m < best)) best = m;
    count += c;
}

template <class T> void maximum(const T* a, int n, bool mayHaveNull, T& best, long long& count) {
    if (n <= 0) return;
    // The null is the smallest value, so it never wins and needs no test.
    T m = extremeLanes<true, false>(a, n, nullOf<T>());
    if (m > best) best = m;
    count += mayHaveNull ? countNotNull(a, n) : n;
}

template <class T> long long countNotNull(const T* a, int n) {
    long long c = 0;
    for (int i = 0; i < n; ++i) c += !isNull(a[i]);
    return c;
}

#define QRN_AGG(T)                                                                              \
    template void sum<T>(const T*, int, bool, typename SumOf<T>::type&, long long&);            \
    template void minimum<T>(const T*, int, bool, T&, long long&);                             \
    template void maximum<T>(const T*, int, bool, T&, long long&);                             \
    template long long countNotNull<T>(const T*, int);
QRN_AGG(char)
QRN_AGG(short)
QRN_AGG(int)
QRN_AGG(long long)
QRN_AGG(int128)
QRN_AGG(float)
QRN_AGG(double)
#undef QRN_AGG

}  // namespace kernel
}  // namespace qrn
