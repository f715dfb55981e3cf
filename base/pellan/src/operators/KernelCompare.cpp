// Comparison, logical and index kernels.
#include "KernelLoop.h"

namespace qrn {
namespace kernel {

using namespace detail;

template <class T> void compare(BinOp op, In<T> a, In<T> b, char* out, int n) {
    if (n <= 0) return;
    // Nulls are the smallest value of their type, so a plain comparison already orders them.
    a.mayHaveNull = b.mayHaveNull = false;
    switch (op) {
        case BinOp::Lt: dispatch2(a, b, out, n, [](T x, T y) { return (char)(x < y); }); break;
        case BinOp::Le: dispatch2(a, b, out, n, [](T x, T y) { return (char)(x <= y); }); break;
        case BinOp::Eq: dispatch2(a, b, out, n, [](T x, T y) { return (char)(x == y); }); break;
        case BinOp::Ne: dispatch2(a, b, out, n, [](T x, T y) { return (char)(x != y); }); break;
        case BinOp::Gt: dispatch2(a, b, out, n, [](T x, T y) { return (char)(x > y); }); break;
        case BinOp::Ge: dispatch2(a, b, out, n, [](T x, T y) { return (char)(x >= y); }); break;
        default: break;
    }
}

unsigned logical(BinOp op, In<char> a, In<char> b, char* out, int n) {
    if (n <= 0) return 0;
    if (op == BinOp::LogicalAnd) dispatch2(a, b, out, n, [](char x, char y) { return (char)(x != 0 && y != 0); });
    else dispatch2(a, b, out, n, [](char x, char y) { return (char)(x != 0 || y != 0); });
    return (a.mayHaveNull || b.mayHaveNull) && anyNull(out, n) ? K_NULL : 0;
}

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
    for (int i = 0; i < n; ++i)
        if (idx[i] < 0 || idx[i] >= size) return false;
    if (scalar) {
        T v = val[0];
        for (int i = 0; i < n; ++i) dst[idx[i]] = v;
    } else {
        for (int i = 0; i < n; ++i) dst[idx[i]] = val[i];
    }
    return true;
}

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
