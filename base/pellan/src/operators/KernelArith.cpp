// Arithmetic, bitwise and unary kernels.
#include <cmath>

#include "KernelLoop.h"

namespace qrn {
namespace kernel {

namespace {

// Integer division rounds toward negative infinity and a zero divisor gives the null; the floating
// form divides without flooring, so -7.0 / 2.0 stays -3.5.
template <class T> inline T floorDiv(T x, T y) {
    if constexpr (detail::isFloat<T>) {
        return y == 0 ? nullOf<T>() : x / y;
    } else {
        if (y == 0) return nullOf<T>();
        if (y == -1) return detail::wrapSub<T>(0, x);  // avoids the trap of MIN / -1
        T q = x / y;
        // Truncation rounds toward zero, so a nonzero remainder with opposite signs needs one step
        // down: -7 / 2 truncates to -3 with remainder -1, giving -4.
        if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
        return q;
    }
}

// The remainder takes the sign of the divisor, pairing with floorDiv for integers; a zero divisor
// gives the null.
template <class T> inline T floorMod(T x, T y) {
    if constexpr (detail::isFloat<T>) {
        if (y == 0) return nullOf<T>();
        T r = std::fmod(x, y);
        // fmod keeps the sign of x, so the result is moved into the divisor's sign: fmod(-7, 3) is
        // -1, plus 3 gives 2.
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
    } else {
        if (y == 0) return nullOf<T>();
        // Every value mod -1 is 0, and returning early keeps MIN % -1 from trapping.
        if (y == -1) return 0;
        T r = x % y;
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
    }
}

template <class T> inline double asDouble(T v) { return (double)v; }

// Infinities and NaN from division or pow become the null rather than values.
inline double finiteOrNull(double r) { return std::isfinite(r) ? r : nullOf<double>(); }

}  // namespace

// Writes n results and returns K_NULL when the block may hold a null and does, else 0; a zero or
// negative n writes nothing and returns 0.
template <class T> unsigned arith(BinOp op, In<T> a, In<T> b, T* out, int n) {
    if (n <= 0) return 0;
    // Integer results can wrap onto the null sentinel (INT_MAX + 1) or build it from bits: look at
    // the block just written, still in cache. Floating results never land on the sentinel.
    bool nulls = a.mayHaveNull || b.mayHaveNull || (!detail::isFloat<T> && op != BinOp::Divide && op != BinOp::Mod);
    switch (op) {
        case BinOp::Add:
            if constexpr (detail::isFloat<T>) detail::dispatch2(a, b, out, n, [](T x, T y) { return (T)(x + y); });
            else detail::dispatch2(a, b, out, n, [](T x, T y) { return detail::wrapAdd(x, y); });
            return nulls && detail::anyNull(out, n) ? K_NULL : 0;
        case BinOp::Sub:
            if constexpr (detail::isFloat<T>) detail::dispatch2(a, b, out, n, [](T x, T y) { return (T)(x - y); });
            else detail::dispatch2(a, b, out, n, [](T x, T y) { return detail::wrapSub(x, y); });
            return nulls && detail::anyNull(out, n) ? K_NULL : 0;
        case BinOp::Mul:
            if constexpr (detail::isFloat<T>) detail::dispatch2(a, b, out, n, [](T x, T y) { return (T)(x * y); });
            else detail::dispatch2(a, b, out, n, [](T x, T y) { return detail::wrapMul(x, y); });
            return nulls && detail::anyNull(out, n) ? K_NULL : 0;
        case BinOp::Divide:
            detail::dispatch2(a, b, out, n, [](T x, T y) { return floorDiv(x, y); });
            // A floating quotient can overflow to an infinity or be NaN; those become the null so
            // the test below reports them.
            if constexpr (detail::isFloat<T>) {
                for (int i = 0; i < n; ++i)
                    if (!isNull(out[i]) && !std::isfinite(out[i])) out[i] = nullOf<T>();
            }
            // Divide and Mod always test, since a zero divisor makes a null even from null-free
            // inputs.
            return detail::anyNull(out, n) ? K_NULL : 0;
        case BinOp::Mod:
            detail::dispatch2(a, b, out, n, [](T x, T y) { return floorMod(x, y); });
            return detail::anyNull(out, n) ? K_NULL : 0;
        // Bit results can rebuild the integer null sentinel, so the block is always tested;
        // floating types break out to the null fill.
        case BinOp::BitAnd:
        case BinOp::BitOr:
        case BinOp::BitXor:
            if constexpr (!detail::isFloat<T>) {
                if (op == BinOp::BitAnd) detail::dispatch2(a, b, out, n, [](T x, T y) { return (T)(x & y); });
                else if (op == BinOp::BitOr) detail::dispatch2(a, b, out, n, [](T x, T y) { return (T)(x | y); });
                else detail::dispatch2(a, b, out, n, [](T x, T y) { return (T)(x ^ y); });
                return detail::anyNull(out, n) ? K_NULL : 0;
            }
            break;
        default:
            break;
    }
    // Operations without a kernel for this type never reach here: the caller refuses them.
    for (int i = 0; i < n; ++i) out[i] = nullOf<T>();
    return K_NULL;
}

// Add, Sub, and any other op as Mul, over raw decimal integers; a null operand gives a null and
// K_NULL, overflow sets K_OVERFLOW with the wrapped result left in out.
template <class T> unsigned checkedArith(BinOp op, In<T> a, In<T> b, T* out, int n) {
    static_assert(!detail::isFloat<T>, "decimal raws only");
    unsigned flags = 0;
    bool overflow = false;
    for (int i = 0; i < n; ++i) {
        // A scalar input supplies its single value, element 0, for every i.
        T x = a.data[a.scalar ? 0 : i], y = b.data[b.scalar ? 0 : i];
        if (isNull(x) || isNull(y)) {
            out[i] = nullOf<T>();
            flags |= K_NULL;
            continue;
        }
        T r;
        bool o;
        if (op == BinOp::Add) o = __builtin_add_overflow(x, y, &r);
        else if (op == BinOp::Sub) o = __builtin_sub_overflow(x, y, &r);
        else o = __builtin_mul_overflow(x, y, &r);
        // A result equal to the null sentinel counts as overflow, since it could not be told from
        // a null: for int, -2^30 * 2 does not overflow yet lands on the minimum.
        overflow |= o | isNull(r);
        out[i] = r;
    }
    return flags | (overflow ? K_OVERFLOW : 0);
}

// Ratio divides in double, a zero divisor giving the null; any other op raises x to the power y,
// and non-finite results become the null.
template <class T> unsigned real(BinOp op, In<T> a, In<T> b, double* out, int n) {
    if (n <= 0) return 0;
    if (op == BinOp::Ratio) {
        detail::dispatch2(a, b, out, n, [](T x, T y) {
            return y == 0 ? nullOf<double>() : finiteOrNull(asDouble(x) / asDouble(y));
        });
    } else {
        detail::dispatch2(a, b, out, n, [](T x, T y) { return finiteOrNull(std::pow(asDouble(x), asDouble(y))); });
    }
    return detail::anyNull(out, n) ? K_NULL : 0;
}

// Not maps zero to 1 and other values to 0, Neg negates, and any other op takes the absolute
// value; a null stays the null in each.
template <class T> unsigned unary(UnOp op, const T* __restrict a, bool mayHaveNull, T* __restrict out, int n) {
    if (op == UnOp::Not) {
        for (int i = 0; i < n; ++i) out[i] = isNull(a[i]) ? nullOf<T>() : (T)(a[i] == 0);
        return mayHaveNull && detail::anyNull(out, n) ? K_NULL : 0;
    }
    bool neg = op == UnOp::Neg;
    if constexpr (detail::isFloat<T>) {
        // -(-FLT_MAX) would turn a null into a value: test nulls explicitly.
        if (neg) {
            for (int i = 0; i < n; ++i) out[i] = isNull(a[i]) ? a[i] : -a[i];
        } else {
            for (int i = 0; i < n; ++i) out[i] = isNull(a[i]) ? a[i] : std::fabs(a[i]);
        }
    } else {
        // The integer null is the minimum, whose negation wraps to itself: no test needed.
        if (neg) {
            for (int i = 0; i < n; ++i) out[i] = detail::wrapSub<T>(0, a[i]);
        } else {
            // The null, being the minimum, is negative and wraps back to itself, so it stays null.
            for (int i = 0; i < n; ++i) out[i] = a[i] < 0 ? detail::wrapSub<T>(0, a[i]) : a[i];
        }
    }
    return mayHaveNull && detail::anyNull(out, n) ? K_NULL : 0;
}

// arith, real and unary exist for these seven types; checkedArith only for the three integer raws
// below.
#define QRN_ARITH(T)                                                               \
    template unsigned arith<T>(BinOp, In<T>, In<T>, T*, int);                      \
    template unsigned real<T>(BinOp, In<T>, In<T>, double*, int);                  \
    template unsigned unary<T>(UnOp, const T*, bool, T*, int);
QRN_ARITH(char)
QRN_ARITH(short)
QRN_ARITH(int)
QRN_ARITH(long long)
QRN_ARITH(int128)
QRN_ARITH(float)
QRN_ARITH(double)
#undef QRN_ARITH

template unsigned checkedArith<int>(BinOp, In<int>, In<int>, int*, int);
template unsigned checkedArith<long long>(BinOp, In<long long>, In<long long>, long long*, int);
template unsigned checkedArith<int128>(BinOp, In<int128>, In<int128>, int128*, int);

}  // namespace kernel
}  // namespace qrn
