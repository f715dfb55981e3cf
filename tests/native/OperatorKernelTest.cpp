// The typed block kernels under the operators: semantics at the raw-array level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../../base/pellan/src/operators/Kernels.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace operator_kernel_test {

using namespace qrn::kernel;

namespace {

const int NI = nullOf<int>();
const long long NL = nullOf<long long>();
const double ND = nullOf<double>();

template <class T> std::vector<T> runArith(BinOp op, std::vector<T> a, std::vector<T> b, bool nulls = true) {
    std::vector<T> out(a.size());
    arith<T>(op, vec(a.data(), nulls), vec(b.data(), nulls), out.data(), (int)a.size());
    return out;
}

}  // namespace

// Integer division floors the quotient toward negative infinity, and the remainder takes the
// divisor's sign. For example, -7 div 2 is -4 and the remainder is -7 - (-4 * 2) = 1. For 7 div -2
// the quotient is -4 and the remainder is 7 - 8 = -1. A zero divisor or a null on either side
// gives null. LLONG_MAX div -1 gives -LLONG_MAX.
TEST(OperatorKernel, FloorDivisionAndModFollowTheDivisorSign) {
    struct Case { long long x, y, q, r; };
    const Case cases[] = {
        {7, 2, 3, 1},     {-7, 2, -4, 1},   {7, -2, -4, -1}, {-7, -2, 3, -1},
        {6, 3, 2, 0},     {-6, 3, -2, 0},   {0, 5, 0, 0},    {7, 0, NL, NL},
        {NL, 2, NL, NL},  {5, NL, NL, NL},  {LLONG_MAX, -1, -LLONG_MAX, 0},
    };
    for (const Case& c : cases) {
        std::vector<long long> a{c.x}, b{c.y};
        EXPECT_EQ(runArith(BinOp::Divide, a, b)[0], c.q) << c.x << " div " << c.y;
        EXPECT_EQ(runArith(BinOp::Mod, a, b)[0], c.r) << c.x << " mod " << c.y;
        // Each case also runs on int vectors: the long null maps to the int null and every other
        // value is narrowed.
        std::vector<int> ai{c.x == NL ? NI : (int)c.x}, bi{c.y == NL ? NI : (int)c.y};
        // LLONG_MAX does not fit in an int, so that case is checked only at long width.
        if (c.x != LLONG_MAX) {
            EXPECT_EQ(runArith(BinOp::Divide, ai, bi)[0], c.q == NL ? NI : (int)c.q);
            EXPECT_EQ(runArith(BinOp::Mod, ai, bi)[0], c.r == NL ? NI : (int)c.r);
        }
    }
}

// Floating Divide is plain division (-7.5 / 2 = -3.75, not floored), but Mod still follows the
// divisor sign. For -7.5 mod 2, the floor of -3.75 is -4, so the remainder is -7.5 + 8 = 0.5. For
// 7.5 mod -2 it is -0.5.
TEST(OperatorKernel, FloatingModAndDivide) {
    struct Case { double x, y, q, r; };
    const Case cases[] = {
        {7.5, 2, 3.75, 1.5}, {-7.5, 2, -3.75, 0.5}, {7.5, -2, -3.75, -0.5}, {1, 0, ND, ND}, {ND, 2, ND, ND},
    };
    for (const Case& c : cases) {
        std::vector<double> a{c.x}, b{c.y};
        EXPECT_DOUBLE_EQ(runArith(BinOp::Divide, a, b)[0], c.q);
        EXPECT_DOUBLE_EQ(runArith(BinOp::Mod, a, b)[0], c.r);
    }
}

TEST(OperatorKernel, NullInGivesNullOutWithBroadcast) {
    std::vector<int> a{1, NI, 3, 4};
    int two = 2, nullScalar = NI;
    std::vector<int> out(4);
    // one() broadcasts a single value over all four positions. The returned flag word has K_NULL
    // set because the output holds a null.
    unsigned f = arith<int>(BinOp::Add, vec(a.data(), true), one(&two), out.data(), 4);
    EXPECT_EQ(out, (std::vector<int>{3, NI, 5, 6}));
    EXPECT_TRUE(f & K_NULL);
    // With the scalar on the left the operand order is kept, so each output is 2 - a[i].
    arith<int>(BinOp::Sub, one(&two), vec(a.data(), true), out.data(), 4);
    EXPECT_EQ(out, (std::vector<int>{1, NI, -1, -2}));
    // A null scalar makes every output null, whatever the vector holds.
    arith<int>(BinOp::Mul, vec(a.data(), true), one(&nullScalar), out.data(), 4);
    EXPECT_EQ(out, (std::vector<int>(4, NI)));

    std::vector<double> d{1.5, ND}, r(2);
    double zero = 0;
    // real() writes double output whatever the input type. A zero divisor gives null even for the
    // non-null 1.5.
    real<double>(BinOp::Ratio, vec(d.data(), true), one(&zero), r.data(), 2);
    EXPECT_EQ(r, (std::vector<double>{ND, ND}));
    std::vector<int> p{2, -1};
    int half = 0;
    // Power with exponent zero gives 1.0 for every base, -1 included. The input is passed with its
    // nulls argument false.
    real<int>(BinOp::Power, vec(p.data(), false), one(&half), r.data(), 2);
    EXPECT_EQ(r, (std::vector<double>{1.0, 1.0}));
}

// The inputs are declared null-free, yet INT_MAX + 1 is expected to come out equal to the int
// sentinel and to raise K_NULL.
TEST(OperatorKernel, IntegerWrapOntoTheSentinelIsReportedAsNull) {
    std::vector<int> a{INT_MAX, 1}, b{1, 1}, out(2);
    EXPECT_TRUE(arith<int>(BinOp::Add, vec(a.data(), false), vec(b.data(), false), out.data(), 2) & K_NULL);
    EXPECT_EQ(out[0], NI);
    std::vector<int> c{2, 3};
    // 2 + 1 and 3 + 1 stay clear of the sentinel, so the flag stays off.
    EXPECT_FALSE(arith<int>(BinOp::Add, vec(c.data(), false), vec(b.data(), false), out.data(), 2) & K_NULL);
    std::vector<double> d{1, 2}, o(2);
    // The same addition on doubles is expected never to raise K_NULL.
    EXPECT_FALSE(arith<double>(BinOp::Add, vec(d.data(), false), vec(d.data(), false), o.data(), 2) & K_NULL);
}

// Two nulls compare equal, and a null sorts below any value. So Lt is true for (null, 0) and false
// for (1, null).
TEST(OperatorKernel, ComparisonsOrderNullFirst) {
    std::vector<int> a{NI, NI, 1, 5}, b{NI, 0, NI, 5};
    struct Case { BinOp op; std::vector<char> want; };
    const Case cases[] = {
        {BinOp::Eq, {1, 0, 0, 1}}, {BinOp::Ne, {0, 1, 1, 0}}, {BinOp::Lt, {0, 1, 0, 0}},
        {BinOp::Le, {1, 1, 0, 1}}, {BinOp::Gt, {0, 0, 1, 0}}, {BinOp::Ge, {1, 0, 1, 1}},
    };
    for (const Case& c : cases) {
        std::vector<char> out(4);
        compare<int>(c.op, vec(a.data(), true), vec(b.data(), true), out.data(), 4);
        EXPECT_EQ(out, c.want) << (int)c.op;
    }
}

// The reference lambda applies the plain C++ operators to the raw doubles, sentinels and NaN
// included. The kernel must give exactly the IEEE result on each lane, across lengths below, at
// and past a block of eight.
TEST(OperatorKernel, WideDoubleComparisonsMatchTheScalarRule) {
    // Lengths around the eight-wide blocks, with nulls, NaN and ties.
    const BinOp ops[] = {BinOp::Lt, BinOp::Le, BinOp::Eq, BinOp::Ne, BinOp::Gt, BinOp::Ge};
    for (int n : {1, 7, 8, 9, 16, 19}) {
        std::vector<double> a(n), b(n);
        for (int i = 0; i < n; ++i) {
            // a holds a null at every fifth index, NaN where i % 7 == 3 (unless already null), and
            // 0..3 elsewhere. b holds nulls where i % 6 == 1, which leaves ties against a.
            a[i] = i % 5 == 0 ? ND : (i % 7 == 3 ? NAN : (double)(i % 4));
            b[i] = i % 6 == 1 ? ND : (double)(i % 3);
        }
        double s = 1;
        for (BinOp op : ops) {
            auto want = [op](double x, double y) -> char {
                switch (op) {
                    case BinOp::Lt: return x < y;
                    case BinOp::Le: return x <= y;
                    case BinOp::Eq: return x == y;
                    case BinOp::Ne: return x != y;
                    case BinOp::Gt: return x > y;
                    default: return x >= y;
                }
            };
            std::vector<char> vv(n), vs(n), sv(n);
            compare<double>(op, vec(a.data(), true), vec(b.data(), true), vv.data(), n);
            // Each op is also checked vector-against-scalar and scalar-against-vector with s = 1,
            // so both broadcast orders are covered.
            compare<double>(op, vec(a.data(), true), one(&s), vs.data(), n);
            compare<double>(op, one(&s), vec(b.data(), true), sv.data(), n);
            for (int i = 0; i < n; ++i) {
                EXPECT_EQ(vv[i], want(a[i], b[i])) << "n=" << n << " op=" << (int)op << " i=" << i;
                EXPECT_EQ(vs[i], want(a[i], s)) << "n=" << n << " op=" << (int)op << " i=" << i;
                EXPECT_EQ(sv[i], want(s, b[i])) << "n=" << n << " op=" << (int)op << " i=" << i;
            }
        }
    }
}

TEST(OperatorKernel, ExtremesOverEveryTailLength) {
    for (int n = 1; n <= 11; ++n) {
        std::vector<int> v(n);
        // (i * 37) % 11 - 5 spreads the values over -5..5 in a scrambled order. The last slot is
        // then overwritten with null.
        for (int i = 0; i < n; ++i) v[i] = (i * 37) % 11 - 5;
        v[n - 1] = NI;
        int mn = NI, mx = NI;
        long long c1 = 0, c2 = 0;
        // The result and the non-null count come back through the reference arguments. mn and mx
        // start as null.
        minimum<int>(v.data(), n, true, mn, c1);
        maximum<int>(v.data(), n, true, mx, c2);
        int wmn = INT_MAX, wmx = INT_MIN + 1;
        // The reference scans everything except the trailing null. For n == 1 there is nothing to
        // scan, so the kernel must leave null in place.
        for (int i = 0; i < n - 1; ++i) {
            wmn = std::min(wmn, v[i]);
            wmx = std::max(wmx, v[i]);
        }
        EXPECT_EQ(mn, n == 1 ? NI : wmn) << n;
        EXPECT_EQ(mx, n == 1 ? NI : wmx) << n;
        EXPECT_EQ(c1, n - 1);
    }
}

TEST(OperatorKernel, UnaryKeepsNulls) {
    std::vector<double> d{-1.5, ND, 2};
    std::vector<double> o(3);
    // Neg and Abs work element by element and pass nulls through unchanged for both double and
    // int.
    unary<double>(UnOp::Neg, d.data(), true, o.data(), 3);
    EXPECT_EQ(o, (std::vector<double>{1.5, ND, -2}));
    unary<double>(UnOp::Abs, d.data(), true, o.data(), 3);
    EXPECT_EQ(o, (std::vector<double>{1.5, ND, 2}));
    std::vector<int> i{-3, NI, 4}, oi(3);
    unary<int>(UnOp::Abs, i.data(), true, oi.data(), 3);
    EXPECT_EQ(oi, (std::vector<int>{3, NI, 4}));
}

TEST(OperatorKernel, ConvertMapsNullsAndRange) {
    std::vector<long long> l{5, NL, 3000000000LL, -2147483648LL};
    std::vector<int> i(4);
    // Narrowing long to int turns out-of-range values into null and raises K_NULL. By the
    // expectation, -2147483648 also comes out as null.
    EXPECT_TRUE((convert<long long, int>(l.data(), 4, i.data(), true) & K_NULL));
    EXPECT_EQ(i, (std::vector<int>{5, NI, NI, NI}));

    std::vector<int> src{7, NI};
    std::vector<double> d(2);
    convert<int, double>(src.data(), 2, d.data(), true);
    EXPECT_EQ(d, (std::vector<double>{7.0, ND}));

    std::vector<double> f{2.9, -2.9, NAN, 1e20, ND};
    std::vector<int> t(5);
    // Double to int truncates toward zero (2.9 becomes 2, -2.9 becomes -2). NaN, the out-of-range
    // 1e20 and null all become the int null.
    convert<double, int>(f.data(), 5, t.data(), true);
    EXPECT_EQ(t, (std::vector<int>{2, -2, NI, NI, NI}));

    std::vector<char> b(3);
    std::vector<int> bi{0, 7, NI};
    // toBool maps 0 to 0 and any other value to 1. A null input is expected to come out as -128.
    toBool<int>(bi.data(), 3, b.data(), true);
    EXPECT_EQ(b, (std::vector<char>{0, 1, -128}));
}

TEST(OperatorKernel, DecimalRescaleRoundsHalfAwayFromZero) {
    struct Case { long long raw; int shift; long long want; bool overflow; };
    const Case cases[] = {
        {12345, -2, 123, false}, {12350, -2, 124, false}, {-12350, -2, -124, false},
        {-12349, -2, -123, false}, {123, 3, 123000, false}, {NL, 2, NL, false},
        {LLONG_MAX / 10, 2, NL, true},
    };
    for (const Case& c : cases) {
        long long out;
        unsigned f = rescale<long long, long long>(&c.raw, 1, c.shift, &out, true);
        EXPECT_EQ(out, c.want) << c.raw;
        EXPECT_EQ((f & K_OVERFLOW) != 0, c.overflow) << c.raw;
    }
}

// Rounding starts from the shortest decimal text of the double. 1.005 at scale 2 therefore rounds
// half away from zero to 101, and 2.5 at scale 0 to 3. A null maps to the long null.
TEST(OperatorKernel, DoubleToDecimalUsesTheShortestText) {
    struct Case { double v; int scale; long long want; };
    const Case cases[] = {
        {1.005, 2, 101}, {-1.005, 2, -101}, {0.1, 1, 1}, {2.5, 0, 3}, {-2.5, 0, -3},
        {123.456, 5, 12345600}, {0.004, 2, 0}, {0.005, 2, 1}, {1e-30, 4, 0}, {ND, 2, NL},
    };
    for (const Case& c : cases) {
        long long out;
        doubleToDecimal<long long>(&c.v, 1, c.scale, &out, true);
        EXPECT_EQ(out, c.want) << c.v;
    }
    double big = 1e30;
    long long out;
    // 1e30 at scale 2 needs 1e32, beyond the long long range, so K_OVERFLOW is set. int128 holds
    // it exactly as pow10(32).
    EXPECT_TRUE(doubleToDecimal<long long>(&big, 1, 2, &out, false) & K_OVERFLOW);
    int128 wide;
    EXPECT_EQ(doubleToDecimal<int128>(&big, 1, 2, &wide, false) & K_OVERFLOW, 0u);
    EXPECT_TRUE(wide == pow10(32));
}

TEST(OperatorKernel, TemporalUnits) {
    // 2024-03-01 is day 19783; 1969-12-31 is day -1.
    std::vector<long long> days{19783, -1, NL};
    std::vector<int> months(3), back(3);
    // Months are counted as year * 12 + a zero-based month. monthsToDays returns the first day of
    // that month: 1969-12 maps to day -31, while day 19783 is itself a first of month and
    // round-trips unchanged.
    daysToMonths(days.data(), 3, months.data(), true);
    EXPECT_EQ(months, (std::vector<int>{2024 * 12 + 2, 1969 * 12 + 11, NI}));
    monthsToDays(months.data(), 3, back.data(), true);
    EXPECT_EQ(back, (std::vector<int>{19783, -31, NI}));

    std::vector<long long> ms{86400000LL + 5000, -1, NL};
    std::vector<int> d(3), secOfDay(3);
    // floorUnits floors rather than truncates. 86405000 ms gives day 1, and -1 ms gives day -1.
    floorUnits<int>(ms.data(), 3, 86400000LL, d.data(), true);
    EXPECT_EQ(d, (std::vector<int>{1, -1, NI}));
    // timeOfDay takes the floored remainder within the unit and then divides by 1000. So -1 ms is
    // 86399999 ms into the day, which gives 86399 seconds.
    timeOfDay<int>(ms.data(), 3, 86400000LL, 1000, secOfDay.data(), true);
    EXPECT_EQ(secOfDay, (std::vector<int>{5, 86399, NI}));
    std::vector<long long> wide(3);
    std::vector<long long> dd{1, -1, NL};
    // mulUnits multiplies each value by the unit, here days into milliseconds, and keeps nulls.
    mulUnits<long long>(dd.data(), 3, 86400000LL, wide.data(), true);
    EXPECT_EQ(wide, (std::vector<long long>{86400000LL, -86400000LL, NL}));
}

TEST(OperatorKernel, AggregatesSkipNulls) {
    std::vector<double> d(1001);
    // Every tenth index from 0 to 1000 is null, 101 in all, which leaves 900 values to sum and
    // count.
    for (int i = 0; i < 1001; ++i) d[i] = i % 10 == 0 ? ND : i;
    double s = 0;
    long long c = 0;
    sum<double>(d.data(), 1001, true, s, c);
    double want = 0;
    for (int i = 0; i < 1001; ++i)
        if (i % 10) want += i;
    EXPECT_DOUBLE_EQ(s, want);
    EXPECT_EQ(c, 900);

    std::vector<int> v{NI, 4, -2, NI, 9};
    long long si = 0, ci = 0;
    // The int sum accumulates into long long: 4 - 2 + 9 = 11 over 3 non-null values.
    sum<int>(v.data(), 5, true, si, ci);
    EXPECT_EQ(si, 11);
    EXPECT_EQ(ci, 3);
    int mn = NI, mx = NI;
    long long cn = 0, cx = 0;
    minimum<int>(v.data(), 5, true, mn, cn);
    maximum<int>(v.data(), 5, true, mx, cx);
    EXPECT_EQ(mn, -2);
    EXPECT_EQ(mx, 9);
    EXPECT_EQ(cx, 3);

    std::vector<int> allNull{NI, NI};
    int m2 = NI;
    long long c2 = 0;
    // With every input null, the minimum stays null and the count stays 0.
    minimum<int>(allNull.data(), 2, true, m2, c2);
    EXPECT_EQ(m2, NI);
    EXPECT_EQ(c2, 0);
}

TEST(OperatorKernel, MaskGatherScatter) {
    std::vector<char> mask{1, 0, -128, 1, 1};
    std::vector<int> idx(5);
    // Only entries equal to 1 (indexes 0, 3 and 4) are taken; -128 is not. Each index is shifted
    // by the base 10, giving 10, 13, 14, and the return value is how many were written.
    int k = maskToIndex(mask.data(), 5, 10, idx.data());
    idx.resize(k);
    EXPECT_EQ(idx, (std::vector<int>{10, 13, 14}));

    std::vector<double> src{1, 2, 3};
    std::vector<int> pos{2, -1, 0, 3};
    std::vector<double> out(4);
    // Positions outside 0..2 (-1 and 3 here) gather null and raise K_NULL.
    EXPECT_TRUE(gather<double>(src.data(), 3, pos.data(), 4, out.data()) & K_NULL);
    EXPECT_EQ(out, (std::vector<double>{3, ND, 1, ND}));

    double v = 9;
    std::vector<int> at{0, 2};
    // scatter writes the one value v at each listed position and returns true.
    EXPECT_TRUE(scatter<double>(src.data(), 3, at.data(), 2, &v, true));
    EXPECT_EQ(src, (std::vector<double>{9, 2, 9}));
    std::vector<int> bad{1, 3};
    // bad includes the valid position 1, yet src keeps 2 there. A list with any out-of-range
    // position returns false and writes nothing.
    EXPECT_FALSE(scatter<double>(src.data(), 3, bad.data(), 2, &v, true));
    EXPECT_EQ(src, (std::vector<double>{9, 2, 9}));
}

}  // namespace operator_kernel_test
