// Comparison, logical and index kernels.
#include <emmintrin.h>

#include <cstring>

#include "KernelLoop.h"

namespace qrn {
namespace kernel {

namespace {

// Eight BOOL bytes for each 8-bit mask.
struct ByteMasks {
    // Entry m holds eight bytes where byte k is 1 when bit k of m is set and 0 otherwise; m = 5
    // gives bytes 0 and 2 set, 0x0000000000010001.
    unsigned long long v[256];
    ByteMasks() {
        for (int m = 0; m < 256; ++m) {
            unsigned long long x = 0;
            for (int k = 0; k < 8; ++k)
                if (m & (1 << k)) x |= 1ULL << (8 * k);
            v[m] = x;
        }
    }
};
// Built once during static initialisation, before any compare reads it; on little-endian x86,
// copying an entry to out + i puts byte k at out[i + k].
const ByteMasks BYTE_MASKS;

// Maps a compile-time BinOp to the matching SSE2 packed-double compare, where each lane becomes
// all ones or all zeros; any OP other than the first five falls to Ge, so only comparison ops may
// be passed.
template <int OP> inline __m128d cmp2(__m128d x, __m128d y) {
    if constexpr (OP == (int)BinOp::Lt) return _mm_cmplt_pd(x, y);
    else if constexpr (OP == (int)BinOp::Le) return _mm_cmple_pd(x, y);
    else if constexpr (OP == (int)BinOp::Eq) return _mm_cmpeq_pd(x, y);
    else if constexpr (OP == (int)BinOp::Ne) return _mm_cmpneq_pd(x, y);
    else if constexpr (OP == (int)BinOp::Gt) return _mm_cmpgt_pd(x, y);
    else return _mm_cmpge_pd(x, y);
}

// DOUBLE comparisons eight at a time with SSE2: the compiler does not vectorise a compare
// whose result is narrower than its operands. Returns how many elements it did.
template <int OP, bool AS, bool BS> int compareDoubles(const double* a, const double* b, char* out, int n) {
    // Broadcasts the first element of each side up front; only a side flagged scalar uses it, but
    // a[0] and b[0] are read either way.
    __m128d ca = _mm_set1_pd(a[0]), cb = _mm_set1_pd(b[0]);
    int i = 0;
    // Only whole groups of eight are done; with n = 21 the loop covers 16 and leaves the last 5 to
    // the caller.
    for (; i + 8 <= n; i += 8) {
        int m = 0;
        for (int k = 0; k < 4; ++k) {
            __m128d x = AS ? ca : _mm_loadu_pd(a + i + 2 * k);
            __m128d y = BS ? cb : _mm_loadu_pd(b + i + 2 * k);
            // movemask gives two bits per register pair, shifted to bits 2k and 2k+1, so after
            // four pairs m is an 8-bit mask with bit j for element i + j.
            m |= _mm_movemask_pd(cmp2<OP>(x, y)) << (2 * k);
        }
        // Expands the mask into eight 0/1 BOOL bytes with one 8-byte store.
        std::memcpy(out + i, &BYTE_MASKS.v[m], 8);
    }
    return i;
}

template <int OP> int compareDoubles(In<double> a, In<double> b, char* out, int n) {
    // Two scalars report 0 done, so the generic broadcast loop, which computes the result once and
    // repeats it, handles them.
    if (a.scalar && b.scalar) return 0;
    if (a.scalar) return compareDoubles<OP, true, false>(a.data, b.data, out, n);
    if (b.scalar) return compareDoubles<OP, false, true>(a.data, b.data, out, n);
    return compareDoubles<OP, false, false>(a.data, b.data, out, n);
}

// Turns the runtime op into a template argument; an op that is not a comparison reports 0 done and
// leaves every element to the generic path.
int compareDoublesFast(BinOp op, In<double> a, In<double> b, char* out, int n) {
    switch (op) {
        case BinOp::Lt: return compareDoubles<(int)BinOp::Lt>(a, b, out, n);
        case BinOp::Le: return compareDoubles<(int)BinOp::Le>(a, b, out, n);
        case BinOp::Eq: return compareDoubles<(int)BinOp::Eq>(a, b, out, n);
        case BinOp::Ne: return compareDoubles<(int)BinOp::Ne>(a, b, out, n);
        case BinOp::Gt: return compareDoubles<(int)BinOp::Gt>(a, b, out, n);
        case BinOp::Ge: return compareDoubles<(int)BinOp::Ge>(a, b, out, n);
        default: return 0;
    }
}

}  // namespace

template <class T> void compare(BinOp op, In<T> a, In<T> b, char* out, int n) {
    if (n <= 0) return;
    if constexpr (std::is_same_v<T, double>) {
        // The SSE2 path ignores mayHaveNull: the null -DBL_MAX orders below every other double, so
        // a plain compare already gives the engine's null ordering.
        int done = compareDoublesFast(op, a, b, out, n);
        if (done > 0) {
            // Only vector operands advance past the elements done; a scalar keeps pointing at its
            // one value.
            if (!a.scalar) a.data += done;
            if (!b.scalar) b.data += done;
            out += done;
            n -= done;
            if (n == 0) return;
        }
    }
    // Nulls are the smallest value of their type, so a plain comparison already orders them.
    a.mayHaveNull = b.mayHaveNull = false;
    // An op that is not a comparison leaves out untouched.
    switch (op) {
        case BinOp::Lt: detail::dispatch2(a, b, out, n, [](T x, T y) { return (char)(x < y); }); break;
        case BinOp::Le: detail::dispatch2(a, b, out, n, [](T x, T y) { return (char)(x <= y); }); break;
        case BinOp::Eq: detail::dispatch2(a, b, out, n, [](T x, T y) { return (char)(x == y); }); break;
        case BinOp::Ne: detail::dispatch2(a, b, out, n, [](T x, T y) { return (char)(x != y); }); break;
        case BinOp::Gt: detail::dispatch2(a, b, out, n, [](T x, T y) { return (char)(x > y); }); break;
        case BinOp::Ge: detail::dispatch2(a, b, out, n, [](T x, T y) { return (char)(x >= y); }); break;
        default: break;
    }
}

unsigned logical(BinOp op, In<char> a, In<char> b, char* out, int n) {
    if (n <= 0) return 0;
    // Three-valued: false and null is false, true or null is true, in either order.
    bool nulls = a.mayHaveNull || b.mayHaveNull;
    // Cleared so dispatch2 calls the lambda on every element; the generic null path would turn
    // false-and-null into null, while these lambdas handle the sentinel themselves.
    a.mayHaveNull = b.mayHaveNull = false;
    constexpr char N = Null<char>::value;
    if (op == BinOp::LogicalAnd)
        detail::dispatch2(a, b, out, n, [](char x, char y) {
            // And: a zero wins over null, so (0, N) gives 0, (1, N) gives N and (2, 3) gives 1.
            return (char)((x == 0 || y == 0) ? 0 : (x == N || y == N) ? N : 1);
        });
    else
        detail::dispatch2(a, b, out, n, [](char x, char y) {
            // Or: a value counts as true only when it is neither zero nor null, so (N, 5) gives 1
            // and (N, 0) gives N.
            bool tx = x != 0 && x != N, ty = y != 0 && y != N;
            return (char)((tx || ty) ? 1 : (x == N || y == N) ? N : 0);
        });
    // The output is scanned only when an input might hold a null, since a null result needs a null
    // input.
    return nulls && detail::anyNull(out, n) ? K_NULL : 0;
}

// Branch-free: out[k] is written on every step but k advances only for a true, non-null byte, so
// out needs room for n entries. Mask {1, 0, N, 1} at offset 10 leaves out {10, 13} and returns 2.
int maskToIndex(const char* mask, int n, int offset, int* out) {
    int k = 0;
    for (int i = 0; i < n; ++i) {
        out[k] = offset + i;
        k += (mask[i] != 0) & (mask[i] != Null<char>::value);
    }
    return k;
}

template <class T> unsigned gather(const T* src, long long size, const int* idx, int n, T* out) {
    bool nulls = false;
    for (int i = 0; i < n; ++i) {
        int j = idx[i];
        // An index outside [0, size) writes the type's null and sets K_NULL.
        if (j >= 0 && j < size) {
            out[i] = src[j];
        } else {
            out[i] = nullOf<T>();
            nulls = true;
        }
    }
    return nulls ? K_NULL : 0;
}

template <class T> bool scatter(T* dst, long long size, const int* idx, int n, const T* val, bool scalar) {
    // Every index is checked before any write, so a refused call leaves dst unchanged.
    for (int i = 0; i < n; ++i)
        if (idx[i] < 0 || idx[i] >= size) return false;
    if (scalar) {
        T v = val[0];
        for (int i = 0; i < n; ++i) dst[idx[i]] = v;
    } else {
        // With duplicate indexes the later position's value is the one that stays.
        for (int i = 0; i < n; ++i) dst[idx[i]] = val[i];
    }
    return true;
}

// Explicit instantiations for each physical type, as the header only declares these templates.
#define QRN_COMPARE(T)                                                            \
    template void compare<T>(BinOp, In<T>, In<T>, char*, int);                    \
    template unsigned gather<T>(const T*, long long, const int*, int, T*);        \
    template bool scatter<T>(T*, long long, const int*, int, const T*, bool);
QRN_COMPARE(char)
QRN_COMPARE(short)
QRN_COMPARE(int)
QRN_COMPARE(long long)
QRN_COMPARE(int128)
QRN_COMPARE(float)
QRN_COMPARE(double)
#undef QRN_COMPARE

}  // namespace kernel
}  // namespace qrn
