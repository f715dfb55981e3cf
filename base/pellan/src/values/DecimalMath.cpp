/*
 * Precomputes 10^0 through 10^38 as int128 at compile time; pow10 reads this table directly, so
 * its argument must lie in 0..38.
 */
#include "DecimalMath.h"

namespace qrn {
namespace decimal_math {

namespace {
struct Powers {
    int128 p[39];
    constexpr Powers() : p() {
        p[0] = 1;
        for (int i = 1; i < 39; ++i) p[i] = p[i - 1] * 10;
    }
};
constexpr Powers POWERS;
}  // namespace

int128 pow10(int n) { return POWERS.p[n]; }

}  // namespace decimal_math
}  // namespace qrn
