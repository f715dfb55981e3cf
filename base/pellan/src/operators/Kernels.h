// Typed block kernels behind qrn::OperatorImp.
//
// Every kernel runs one tight loop over raw arrays of one physical element type. Callers pick
// the instantiation once per call (a switch on the compute type), so no virtual call and no
// type test happens per element. Nulls are the engine's sentinels (the smallest value of each
// width, -FLT_MAX, -DBL_MAX); an operand whose has-null flag is clear takes a loop without any
// null test.
//
// Physical types: char (BOOL, CHAR), short, int (INT, 32-bit temporals, DECIMAL32 raw),
// long long (LONG, 64-bit temporals, DECIMAL64 raw), float, double, int128 (DECIMAL128 raw).
// Templates are declared here and instantiated in the Kernel*.cpp files only.
#pragma once

#include <cfloat>
#include <climits>

#include "TypeTraits.h"

namespace qrn {
namespace kernel {

using qrn::int128;
using qrn::Null;
using qrn::nullOf;

template <class T> inline constexpr bool isNull(T v) { return v == Null<T>::value; }

// Largest non-null value of a physical type.
template <class T> struct Max;
template <> struct Max<char> { static constexpr char value = 127; };
template <> struct Max<short> { static constexpr short value = 32767; };
template <> struct Max<int> { static constexpr int value = INT_MAX; };
template <> struct Max<long long> { static constexpr long long value = LLONG_MAX; };
template <> struct Max<float> { static constexpr float value = FLT_MAX; };
template <> struct Max<double> { static constexpr double value = DBL_MAX; };
template <> struct Max<int128> { static constexpr int128 value = (int128)(((unsigned __int128)1 << 127) - 1); };

// One operand of a binary kernel: n values, or one value repeated (scalar broadcast).
template <class T> struct In {
    const T* data;
    bool scalar;
    bool mayHaveNull;
};
template <class T> inline In<T> vec(const T* p, bool mayHaveNull) { return In<T>{p, false, mayHaveNull}; }
template <class T> inline In<T> one(const T* p) { return In<T>{p, true, isNull(*p)}; }

enum class BinOp : int {
    Add, Sub, Mul, Ratio, Divide, Mod, Power,
    BitAnd, BitOr, BitXor, LogicalAnd, LogicalOr,
    Lt, Le, Eq, Ne, Gt, Ge
};
enum class UnOp : int { Neg, Abs, Not };

// Kernel outcome bits.
enum : unsigned {
    K_NULL = 1,      // the output holds at least one null
    K_OVERFLOW = 2,  // a checked operation (decimal, unit change) left its range
};

// Add, Sub, Mul (wrapping on integers), Divide (floor on integers, true division on floats),
// Mod (sign follows the divisor), BitAnd/BitOr/BitXor (integers only). A zero divisor gives
// null. Output has the operands' type.
template <class T> unsigned arith(BinOp op, In<T> a, In<T> b, T* out, int n);

// Add, Sub, Mul with overflow detection (decimal raws): K_OVERFLOW on the first overflow.
template <class T> unsigned checkedArith(BinOp op, In<T> a, In<T> b, T* out, int n);

// Ratio (true division) and Power into DOUBLE. A zero divisor or a result that is not a
// finite number gives null.
template <class T> unsigned real(BinOp op, In<T> a, In<T> b, double* out, int n);

// Comparisons into BOOL. The engine orders a null below every other value of its type, so
// null == null is true and a comparison never yields null.
template <class T> void compare(BinOp op, In<T> a, In<T> b, char* out, int n);

// LogicalAnd / LogicalOr over BOOL values (any non-zero is true); null in gives null out.
unsigned logical(BinOp op, In<char> a, In<char> b, char* out, int n);

// Neg and Abs keep the type; Not works on BOOL. Null stays null.
template <class T> unsigned unary(UnOp op, const T* a, bool mayHaveNull, T* out, int n);

// Element conversion between physical types: null maps to null, a value outside the target's
// range (or NaN) becomes null, floating to integral truncates toward zero.
template <class S, class D> unsigned convert(const S* src, int n, D* dst, bool mayHaveNull);

// Any physical type to BOOL: non-zero is true, null stays null.
template <class S> unsigned toBool(const S* src, int n, char* dst, bool mayHaveNull);

// Decimal raw rescale: dst = src * 10^shift (shift >= 0) or src / 10^-shift rounded half away
// from zero. A value that does not fit D reports K_OVERFLOW.
template <class S, class D> unsigned rescale(const S* src, int n, int shift, D* dst, bool mayHaveNull);

// Decimal raw at a scale to DOUBLE, and DOUBLE (or any numeric) to a decimal raw at a scale
// (rounded half away from zero; K_OVERFLOW when it does not fit).
template <class S> unsigned decimalToDouble(const S* src, int n, int scale, double* dst, bool mayHaveNull);
template <class D> unsigned doubleToDecimal(const double* src, int n, int scale, D* dst, bool mayHaveNull);

// Temporal unit changes on 64-bit values (32-bit temporals are widened first):
//   mulUnits:    dst = src * factor (to a finer unit)
//   floorUnits:  dst = floor(src / divisor) (to a coarser unit)
//   A value out of D's range gives null and K_OVERFLOW.
//   timeOfDay:   dst = floor(floorMod(src, dayLength) / divisor) (the clock part of a moment)
template <class D> unsigned mulUnits(const long long* src, int n, long long factor, D* dst, bool mayHaveNull);
template <class D> unsigned floorUnits(const long long* src, int n, long long divisor, D* dst, bool mayHaveNull);
template <class D> unsigned timeOfDay(const long long* src, int n, long long dayLength, long long divisor, D* dst,
                                      bool mayHaveNull);
// Days since 1970-01-01 <-> months (year*12 + month-1), on whole blocks.
unsigned daysToMonths(const long long* days, int n, int* months, bool mayHaveNull);
unsigned monthsToDays(const int* months, int n, int* days, bool mayHaveNull);

// Aggregates over one block; a caller may feed several blocks into the same accumulators.
// Nulls are skipped; count is the number of non-null values seen.
template <class T> struct SumOf { typedef long long type; };
template <> struct SumOf<float> { typedef double type; };
template <> struct SumOf<double> { typedef double type; };
template <> struct SumOf<int128> { typedef int128 type; };

template <class T> void sum(const T* a, int n, bool mayHaveNull, typename SumOf<T>::type& acc, long long& count);
// The exact total of 64-bit values in 128 bits, at the cost of sum: acc += the block's total.
void sumExact(const long long* a, int n, bool mayHaveNull, int128& acc, long long& count);
// best starts as nullOf<T>() ("none yet"); it stays null when every value is null.
template <class T> void minimum(const T* a, int n, bool mayHaveNull, T& best, long long& count);
template <class T> void maximum(const T* a, int n, bool mayHaveNull, T& best, long long& count);
template <class T> long long countNotNull(const T* a, int n);

// Positions where a BOOL mask is true (null counts as false), appended to out; returns how many.
int maskToIndex(const char* mask, int n, int offset, int* out);

// Gather out[i] = src[idx[i]]; an index < 0 or >= size gives null.
template <class T> unsigned gather(const T* src, long long size, const int* idx, int n, T* out);
// Scatter dst[idx[i]] = val[scalar ? 0 : i]; an index outside [0, size) is refused (returns false).
template <class T> bool scatter(T* dst, long long size, const int* idx, int n, const T* val, bool scalar);

// 10^k for 0 <= k <= 38.
int128 pow10(int k);

}  // namespace kernel
}  // namespace qrn
