// Raw decimals moved between scales: exact, digits past the new scale cut
// toward zero, refused when the result leaves the width's range.
#include <gtest/gtest.h>

#include <climits>

#include "Types.h"
#include "convert/Decimals.h"

namespace {

using converter::rescaleRaw;

// Multiplies up from 1, so n of zero or less gives 1; the largest n used, 38, stays below 2^127.
__int128 pow10(int n) {
    __int128 p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

// Every bit but the sign bit, 2^127 - 1; -kMax128 - 1 is the minimum, which the cases expect to be
// refused as the null.
const __int128 kMax128 = ~(static_cast<__int128>(1) << 127);

// A positive shift multiplies raw by 10^shift and a negative one divides, cutting toward zero;
// type sets the width the result must fit, and expected is checked only when fits is true.
struct Case {
    const char* what;
    __int128 raw;
    int shift;
    int type;
    bool fits;
    __int128 expected;
};

class DecimalRescale : public ::testing::TestWithParam<Case> {};

TEST_P(DecimalRescale, MovesExactlyOrRefuses) {
    const Case& c = GetParam();
    __int128 out = 0;
    // out is read only when rescaleRaw reports success.
    ASSERT_EQ(rescaleRaw(c.raw, c.shift, c.type, out), c.fits) << c.what;
    if (c.fits) {
        EXPECT_TRUE(out == c.expected) << c.what;
    }
}

// Traces: 12345 at -2 gives 123; -12399 gives -123, not -124; 214748365 at +1 gives 2147483650,
// past INT_MAX, so it is refused. Tests are named by index because the descriptions contain
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecimalRescale,
    ::testing::Values(
        Case{"same scale", 12345, 0, qrn::DT_DECIMAL128, true, 12345},
        Case{"up two places", 12345, 2, qrn::DT_DECIMAL128, true, 1234500},
        Case{"down two places cuts", 12345, -2, qrn::DT_DECIMAL128, true, 123},
        Case{"negative cuts toward zero", -12399, -2, qrn::DT_DECIMAL128, true, -123},
        Case{"everything cut", 99, -3, qrn::DT_DECIMAL64, true, 0},
        Case{"beyond 38 places down", pow10(37), -39, qrn::DT_DECIMAL128, true, 0},
        Case{"zero beyond 38 places up", 0, 45, qrn::DT_DECIMAL32, true, 0},
        Case{"one beyond 38 places up", 1, 39, qrn::DT_DECIMAL128, false, 0},
        Case{"cut above 64 bits", 3 * pow10(30) + 7, -19, qrn::DT_DECIMAL128, true, 3 * pow10(11)},
        Case{"int32 maximum", INT_MAX, 0, qrn::DT_DECIMAL32, true, INT_MAX},
        Case{"int32 minimum is the null", INT_MIN, 0, qrn::DT_DECIMAL32, false, 0},
        Case{"past int32", static_cast<__int128>(INT_MAX) + 1, 0, qrn::DT_DECIMAL32, false, 0},
        Case{"int32 after scaling", 214748365, 1, qrn::DT_DECIMAL32, false, 0},
        Case{"negative int32 bound", -static_cast<__int128>(INT_MAX), 0, qrn::DT_DECIMAL32, true, -INT_MAX},
        Case{"int64 maximum", LLONG_MAX, 0, qrn::DT_DECIMAL64, true, LLONG_MAX},
        Case{"past int64 after scaling", LLONG_MAX / 10 + 1, 1, qrn::DT_DECIMAL64, false, 0},
        Case{"int128 maximum", kMax128, 0, qrn::DT_DECIMAL128, true, kMax128},
        Case{"int128 minimum is the null", -kMax128 - 1, 0, qrn::DT_DECIMAL128, false, 0},
        Case{"38 nines", pow10(38) - 1, 0, qrn::DT_DECIMAL128, true, pow10(38) - 1},
        Case{"10^38 fits 128 bits", pow10(37), 1, qrn::DT_DECIMAL128, true, pow10(38)},
        Case{"2 x 10^38 does not", 2 * pow10(37), 1, qrn::DT_DECIMAL128, false, 0},
        Case{"multiplication overflow", kMax128 / 3, 2, qrn::DT_DECIMAL128, false, 0}),
    [](const ::testing::TestParamInfo<Case>& info) { return "case" + std::to_string(info.index); });

}  // namespace
