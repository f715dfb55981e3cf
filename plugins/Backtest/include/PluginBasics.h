// What every file of the plugin shares: the prefix of its error messages, the one way
// it raises them, a day in milliseconds, the rows read per block.
#pragma once

#include <cfloat>
#include <cmath>
#include <string>

namespace qrn::BacktestPlugin {

inline const std::string PREFIX = "[PLUGIN::BACKTEST] ";

constexpr long long MS_PER_DAY = 86400000LL;
constexpr int BLOCK = 1024;

// A result figure: the double null for NaN and infinities.
inline double finiteOrNull(double v) { return std::isfinite(v) ? v : -DBL_MAX; }

// Throws a RuntimeException whose message starts with PREFIX.
[[noreturn]] void fail(const std::string& message);

}  // namespace qrn::BacktestPlugin
