// Conversion kernels: physical type changes, decimal scales, temporal units.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "KernelLoop.h"

namespace qrn {
namespace kernel {

// The table is a function-local static built on first call; 10^38 is the largest power of ten an
// int128 holds. Any k outside 0..38 returns 0, which rescale treats as overflow.
int128 pow10(int k) {
    static const struct Table {
        int128 v[39];
        Table() {
            v[0] = 1;
            for (int i = 1; i < 39; ++i) v[i] = v[i - 1] * 10;
        }
    } table;
    return k >= 0 && k <= 38 ? table.v[k] : 0;
}

namespace {

// Picks the rule for each (S, D) pair at compile time; every branch maps S's null to D's null and
// turns an out-of-range value into D's null.
template <class S, class D> inline D convertOne(S v) {
    if constexpr (std::is_same_v<S, D>) {
        return v;
    } else if constexpr (!detail::isFloat<S> && !detail::isFloat<D>) {
        // Narrowing keeps values strictly above D's null and up to Max<D>: int 200 to char fails
        // 127, int -128 equals char's null and also becomes null, and S's own null, smaller still,
        // fails too.
        if constexpr (sizeof(D) >= sizeof(S)) return isNull(v) ? nullOf<D>() : (D)v;
        else return (v > (S)nullOf<D>() && v <= (S)Max<D>::value) ? (D)v : nullOf<D>();
    } else if constexpr (!detail::isFloat<S>) {
        // Integer to floating: the cast is kept and only the null is remapped.
        return isNull(v) ? nullOf<D>() : (D)v;
    } else if constexpr (!detail::isFloat<D>) {
        // The open range (null, -null) of D holds exactly the values that truncate into D;
        // NaN and the floating nulls fail it.
        double bound = -(double)nullOf<D>();
        // For D = int the bound is 2147483648: 2147483647.9 passes and truncates to INT_MAX, while
        // -2147483648.0 fails and becomes null.
        return (!isNull(v) && (double)v > -bound && (double)v < bound) ? (D)v : nullOf<D>();
    } else if constexpr (sizeof(D) > sizeof(S)) {
        // float to double: the float null -FLT_MAX is mapped explicitly, since a plain cast would
        // give -FLT_MAX rather than -DBL_MAX.
        return (isNull(v) || std::isnan(v)) ? nullOf<D>() : (D)v;
    } else {
        // double to float: a magnitude beyond FLT_MAX becomes null instead of being cast.
        return (isNull(v) || std::fabs(v) > (double)Max<D>::value) ? nullOf<D>() : (D)v;
    }
}

// d is a positive power of ten and r >= d - r means 2|r| >= d: -15 / 10 gives q = -1, r = 5, so q
// becomes -2; 14 / 10 gives r = 4 < 6 and stays 1.
inline int128 roundedDiv(int128 v, int128 d) {
    int128 q = v / d, r = v % d;
    if (r < 0) r = -r;
    if (r >= d - r) q += v < 0 ? -1 : 1;  // 2 * r overflows when d is 10^38
    return q;
}

// Strictly above D's null, because that value is the sentinel, and at most Max<D>.
template <class D> inline bool fits(int128 v) { return v > (int128)nullOf<D>() && v <= (int128)Max<D>::value; }

// Division rounded toward minus infinity: -7 / 2 truncates to -3 with remainder -1 and differing
// signs, so it returns -4.
inline long long floorDiv64(long long v, long long d) {
    long long q = v / d;
    if ((v % d != 0) && ((v < 0) != (d < 0))) --q;
    return q;
}

// Howard Hinnant's civil-calendar algorithms (proleptic Gregorian).
inline void civilFromDays(long long z, long long& y, int& m) {
    // Shifts the epoch to 0000-03-01 so a leap day falls at the end of a year, with eras of 400
    // years or 146097 days. Day 0 traces to era 4, doe 135080, yoe 369, doy 306 and mp 10, giving
    // month 1 of 1970.
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    // The computed year starts in March, so January and February belong to the next civil year.
    y = yoe + era * 400 + (m <= 2);
}

inline long long daysFromCivil(long long y, int m, int d) {
    // The inverse counts January and February as the last months of the previous year; (1970, 1,
    // 1) gives era 4, doy 306, doe 135080 and returns 0.
    y -= m <= 2;
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The shortest text of a double, read back as a decimal raw at a scale: 1.005 at scale 2 is
// 101 (what the user wrote), not the 100 that 1.00499999... * 100 would round to.
bool doubleToRaw(double v, int scale, int128& out) {
    char buf[64];
    // to_chars with no precision writes the shortest text that reads back to v, so the digits are
    // the double's shortest form.
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    if (res.ec != std::errc()) return false;
    *res.ptr = 0;
    // buf is "[-]d[.ddd]e[+-]x"
    const char* p = buf;
    bool neg = *p == '-';
    if (neg) ++p;
    char digits[40];
    int nd = 0;
    // Digits only, with the point dropped; the cap of 39 keeps them inside digits.
    for (; *p && *p != 'e'; ++p)
        if (*p != '.' && nd < 39) digits[nd++] = *p;
    int exp = *p == 'e' ? std::atoi(p + 1) : 0;
    // value = 0.digits * 10^(exp+1); raw = digits * 10^(exp + 1 - nd + scale)
    int shift = exp + 1 - nd + scale;
    int128 raw = 0;
    int keep = shift >= 0 ? nd : nd + shift;
    // Every digit lies at least two places below the scale's unit, so the value rounds to 0;
    // 0.0006 at scale 2 gives shift -2 and keep -1.
    if (keep < 0) {
        out = 0;
        return true;
    }
    for (int i = 0; i < keep; ++i) {
        // Overflow while building the integer reports failure, which doubleToDecimal turns into
        // null with K_OVERFLOW.
        if (__builtin_mul_overflow(raw, (int128)10, &raw) || __builtin_add_overflow(raw, (int128)(digits[i] - '0'), &raw))
            return false;
    }
    if (shift > 0) {
        // A shift above 38 has no power of ten here, so it fails rather than multiplying by 0.
        if (shift > 38 || __builtin_mul_overflow(raw, pow10(shift), &raw)) return false;
    } else if (keep < nd && digits[keep] >= '5') {
        ++raw;
    }
    out = neg ? -raw : raw;
    return true;
}

}  // namespace

// Integers into wider integers or into floating values: every value fits and none lands on
// the target's null, so only the source's nulls need mapping.
template <class S, class D> constexpr bool widening =
    !std::is_same_v<S, D> && !detail::isFloat<S> && (detail::isFloat<D> || sizeof(D) > sizeof(S));

template <class S, class D> unsigned convert(const S* __restrict src, int n, D* __restrict dst, bool mayHaveNull) {
    if constexpr (widening<S, D>) {
        // A plain loop the compiler vectorises, then the rare nulls.
        for (int i = 0; i < n; ++i) dst[i] = (D)src[i];
        // Skips the repair when the flag is clear or the block holds no source null; otherwise the
        // cast sentinels are overwritten with D's null.
        if (!mayHaveNull || !detail::anyNull(src, n)) return 0;
        for (int i = 0; i < n; ++i)
            if (isNull(src[i])) dst[i] = nullOf<D>();
        return K_NULL;
    }
    for (int i = 0; i < n; ++i) dst[i] = convertOne<S, D>(src[i]);
    // Same type: values pass through and K_NULL follows the caller's flag with no scan. Otherwise
    // the scan also catches values convertOne nulled for being out of range; convert never reports
    // K_OVERFLOW.
    if constexpr (std::is_same_v<S, D>) return mayHaveNull ? K_NULL : 0;
    else return detail::anyNull(dst, n) ? K_NULL : 0;
}

template <class S> unsigned toBool(const S* __restrict src, int n, char* __restrict dst, bool mayHaveNull) {
    // NaN compares unequal to 0, so it becomes true.
    for (int i = 0; i < n; ++i) dst[i] = isNull(src[i]) ? nullOf<char>() : (char)(src[i] != 0);
    return mayHaveNull && detail::anyNull(dst, n) ? K_NULL : 0;
}

template <class S, class D> unsigned rescale(const S* src, int n, int shift, D* dst, bool mayHaveNull) {
    unsigned flags = 0;
    // One factor serves both directions; a |shift| above 38 gives 0, and the call returns
    // K_OVERFLOW without writing dst.
    int128 f = pow10(shift < 0 ? -shift : shift);
    if (f == 0) return K_OVERFLOW;
    for (int i = 0; i < n; ++i) {
        if (isNull(src[i])) {
            dst[i] = nullOf<D>();
            flags |= K_NULL;
            continue;
        }
        int128 v = src[i];
        if (shift > 0) {
            // An overflowed product is replaced by int128's null, which fails fits below and is
            // reported as overflow.
            if (__builtin_mul_overflow(v, f, &v)) v = nullOf<int128>();
        } else if (shift < 0) {
            // 12345 with shift -2 gives 123; 12350 gives 124.
            v = roundedDiv(v, f);
        }
        if (!fits<D>(v)) {
            dst[i] = nullOf<D>();
            flags |= K_OVERFLOW | K_NULL;
            continue;
        }
        dst[i] = (D)v;
    }
    return flags;
}

template <class S> unsigned decimalToDouble(const S* src, int n, int scale, double* dst, bool mayHaveNull) {
    // Raw 12345 at scale 2 is divided by 100.0, giving 123.45.
    double d = (double)pow10(scale);
    for (int i = 0; i < n; ++i) dst[i] = isNull(src[i]) ? nullOf<double>() : (double)src[i] / d;
    return mayHaveNull && detail::anyNull(dst, n) ? K_NULL : 0;
}

template <class D> unsigned doubleToDecimal(const double* src, int n, int scale, D* dst, bool mayHaveNull) {
    unsigned flags = 0;
    for (int i = 0; i < n; ++i) {
        double v = src[i];
        // A null or NaN input is a plain null; infinities and values too large for D also set
        // K_OVERFLOW.
        if (isNull(v) || std::isnan(v)) {
            dst[i] = nullOf<D>();
            flags |= K_NULL;
            continue;
        }
        int128 raw;
        if (!std::isfinite(v) || !doubleToRaw(v, scale, raw) || !fits<D>(raw)) {
            dst[i] = nullOf<D>();
            flags |= K_OVERFLOW | K_NULL;
            continue;
        }
        dst[i] = (D)raw;
    }
    return flags;
}

template <class D> unsigned mulUnits(const long long* src, int n, long long factor, D* dst, bool mayHaveNull) {
    unsigned flags = 0;
    for (int i = 0; i < n; ++i) {
        long long r;
        if (isNull(src[i])) {
            dst[i] = nullOf<D>();
            flags |= K_NULL;
        } else if (__builtin_mul_overflow(src[i], factor, &r) || !fits<D>(r)) {
            dst[i] = nullOf<D>();
            flags |= K_OVERFLOW | K_NULL;
        } else {
            dst[i] = (D)r;
        }
    }
    return flags;
}

template <class D> unsigned floorUnits(const long long* src, int n, long long divisor, D* dst, bool mayHaveNull) {
    unsigned flags = 0;
    for (int i = 0; i < n; ++i) {
        // Rounds toward minus infinity: -1 with divisor 1000 gives -1, not 0.
        long long r = isNull(src[i]) ? nullOf<long long>() : floorDiv64(src[i], divisor);
        if (isNull(src[i])) {
            dst[i] = nullOf<D>();
            flags |= K_NULL;
        } else if (!fits<D>(r)) {
            dst[i] = nullOf<D>();
            flags |= K_OVERFLOW | K_NULL;
        } else {
            dst[i] = (D)r;
        }
    }
    return flags;
}

template <class D>
unsigned timeOfDay(const long long* src, int n, long long dayLength, long long divisor, D* dst, bool mayHaveNull) {
    unsigned flags = 0;
    for (int i = 0; i < n; ++i) {
        if (isNull(src[i])) {
            dst[i] = nullOf<D>();
            flags |= K_NULL;
            continue;
        }
        // % keeps the dividend's sign, so a negative remainder is lifted by one dayLength: -1 with
        // dayLength 100 gives 99.
        long long m = src[i] % dayLength;
        if (m < 0) m += dayLength;
        dst[i] = (D)(m / divisor);
    }
    return flags;
}

unsigned daysToMonths(const long long* days, int n, int* months, bool mayHaveNull) {
    unsigned flags = 0;
    for (int i = 0; i < n; ++i) {
        long long y;
        int m;
        if (isNull(days[i])) {
            months[i] = nullOf<int>();
            flags |= K_NULL;
            continue;
        }
        civilFromDays(days[i], y, m);
        // Day 0 gives (1970, 1), so 1970 * 12 + 0 = 23640. A count outside int sets only K_NULL,
        // not K_OVERFLOW.
        long long r = y * 12 + m - 1;
        if (!fits<int>(r)) {
            months[i] = nullOf<int>();
            flags |= K_NULL;
        } else {
            months[i] = (int)r;
        }
    }
    return flags;
}

unsigned monthsToDays(const int* months, int n, int* days, bool mayHaveNull) {
    unsigned flags = 0;
    for (int i = 0; i < n; ++i) {
        if (isNull(months[i])) {
            days[i] = nullOf<int>();
            flags |= K_NULL;
            continue;
        }
        // Floor division keeps m in 1..12 for negative counts: -1 gives year -1, month 12, and
        // 23640 gives (1970, 1), which is day 0.
        long long y = floorDiv64(months[i], 12);
        int m = (int)(months[i] - y * 12) + 1;
        long long d = daysFromCivil(y, m, 1);
        if (!fits<int>(d)) {
            days[i] = nullOf<int>();
            flags |= K_NULL;
        } else {
            days[i] = (int)d;
        }
    }
    return flags;
}

// Instantiates convert from each source to all seven physical targets, plus toBool from that
// source.
#define QRN_CONVERT_TO(S, D) template unsigned convert<S, D>(const S*, int, D*, bool);
#define QRN_CONVERT_FROM(S)                                                           \
    QRN_CONVERT_TO(S, char)                                                          \
    QRN_CONVERT_TO(S, short)                                                         \
    QRN_CONVERT_TO(S, int)                                                           \
    QRN_CONVERT_TO(S, long long)                                                     \
    QRN_CONVERT_TO(S, int128)                                                        \
    QRN_CONVERT_TO(S, float)                                                         \
    QRN_CONVERT_TO(S, double)                                                        \
    template unsigned toBool<S>(const S*, int, char*, bool);
QRN_CONVERT_FROM(char)
QRN_CONVERT_FROM(short)
QRN_CONVERT_FROM(int)
QRN_CONVERT_FROM(long long)
QRN_CONVERT_FROM(int128)
QRN_CONVERT_FROM(float)
QRN_CONVERT_FROM(double)
#undef QRN_CONVERT_FROM
#undef QRN_CONVERT_TO

#define QRN_RESCALE_TO(S, D) template unsigned rescale<S, D>(const S*, int, int, D*, bool);
#define QRN_DECIMAL(S)                                                                \
    QRN_RESCALE_TO(S, int)                                                           \
    QRN_RESCALE_TO(S, long long)                                                     \
    QRN_RESCALE_TO(S, int128)                                                        \
    template unsigned decimalToDouble<S>(const S*, int, int, double*, bool);          \
    template unsigned doubleToDecimal<S>(const double*, int, int, S*, bool);
QRN_DECIMAL(int)
QRN_DECIMAL(long long)
QRN_DECIMAL(int128)
#undef QRN_DECIMAL
// Integral operands of decimal arithmetic are rescaled from their own width.
QRN_RESCALE_TO(char, int)
QRN_RESCALE_TO(char, long long)
QRN_RESCALE_TO(char, int128)
QRN_RESCALE_TO(short, int)
QRN_RESCALE_TO(short, long long)
QRN_RESCALE_TO(short, int128)
#undef QRN_RESCALE_TO

#define QRN_UNITS(D)                                                                          \
    template unsigned mulUnits<D>(const long long*, int, long long, D*, bool);               \
    template unsigned floorUnits<D>(const long long*, int, long long, D*, bool);             \
    template unsigned timeOfDay<D>(const long long*, int, long long, long long, D*, bool);
QRN_UNITS(int)
QRN_UNITS(long long)
#undef QRN_UNITS

}  // namespace kernel
}  // namespace qrn
