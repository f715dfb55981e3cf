#include "MESExtraType.h"

#include <cfloat>
#include <cmath>

namespace qrn {
namespace MatchingEnginePlugin {
namespace ExtraType {

long long wideThousandths(double price) {
    // A null or missing price is no price at all; llround of it would be undefined.
    if (price == -DBL_MAX || !std::isfinite(price)) return 0;
    return std::llround(price * 1000);
}

}  // namespace ExtraType
}  // namespace MatchingEnginePlugin
}  // namespace qrn
