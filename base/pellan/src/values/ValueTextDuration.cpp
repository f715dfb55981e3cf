// Text form of DURATION values: a signed length followed by a unit.
#include "ValueText.h"

#include <climits>

namespace qrn {
namespace Util {

namespace {

struct UnitName {
    const char* text;
    DURATION unit;
};

// Case matters: "m" is minutes and "M" months.
const UnitName UNIT_NAMES[] = {
    {"ns", DU_NS},     {"us", DU_US},   {"ms", DU_MS},   {"s", DU_SECOND},
    {"m", DU_MINUTE},  {"H", DU_HOUR},  {"d", DU_DAY},   {"w", DU_WEEK},
    {"M", DU_MONTH},   {"y", DU_YEAR},  {"B", DU_BUSINESS_DAY},
};

}  // namespace

DURATION getDurationUnit(std::string_view unit) {
    for (const UnitName& u : UNIT_NAMES)
        if (unit == u.text) return u.unit;
    return DU_UNKNOWN;
}

const char* getDurationUnitString(DURATION unit) {
    for (const UnitName& u : UNIT_NAMES)
        if (unit == u.unit) return u.text;
    return "";
}

// Accepts an optional '-', at least one digit, then a unit suffix that must fill the rest of the
// text exactly, so a '+' sign, a space or a missing unit fails. For example, "-15m" reads digits
// from index 1 to get v = 15, the suffix "m" gives DU_MINUTE, and length becomes -15. On failure
// neither output is written.
bool parseDuration(std::string_view text, DURATION& unit, int& length) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    const size_t firstDigit = i;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Checking at each digit stops v from growing without bound. A magnitude above INT_MAX
        // fails even with a '-', so length is never INT_MIN.
        if (v > INT_MAX) return false;
    }
    if (i == firstDigit) return false;
    const DURATION u = getDurationUnit(text.substr(i));
    if (u == DU_UNKNOWN) return false;
    unit = u;
    length = static_cast<int>(negative ? -v : v);
    return true;
}

std::string formatDuration(DURATION unit, int length) {
    // INT_MIN formats as empty text, like the minimum value in the other format functions, and
    // parseDuration never produces it.
    if (length == INT_MIN) return std::string();
    // A unit missing from UNIT_NAMES gets an empty suffix, so only the digits are printed.
    return std::to_string(length) + getDurationUnitString(unit);
}

}  // namespace Util
}  // namespace qrn
