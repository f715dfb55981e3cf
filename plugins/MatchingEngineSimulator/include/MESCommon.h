// Texts and constants that more than one matcher family uses.
#pragma once

namespace qrn {
namespace MatchingEnginePlugin {

inline constexpr const char* BAD_QTY = "The order qty does not match the requirements.";
inline constexpr const char* OUT_OF_LIMITS =
    "The user order price cannot be greater than upLimitPrice or less than downLimitPrice.";
inline constexpr const char* CANCEL_TOO_EARLY = "The cancelation of an order must be made later than the order time.";

constexpr long long MS_PER_DAY = 86400000;
// A window length no quote span reaches.
constexpr int NO_WINDOW_LIMIT = 1 << 30;

// Milliseconds since midnight of a millisecond stamp.
inline long long dayTime(long long t) { return t % MS_PER_DAY; }

}  // namespace MatchingEnginePlugin
}  // namespace qrn
