// Clock, text and process-directory helpers of the host (toHex lives in ValueText.h).
#pragma once

#include <string>
#include <vector>

#include "Exceptions.h"

namespace qrn {
namespace Util {

// A walk over a value refused past a nesting limit. It names the built-in it ran
// under (the built-in's call adds its name when the walk did not know it) and the limit.
class ValueNestingException : public RuntimeException {
public:
    ValueNestingException(const std::string& function, const std::string& limit);
    ~ValueNestingException() override;
    const std::string& function() const { return function_; }
    const std::string& limit() const { return limit_; }

private:
    std::string function_;
    std::string limit_;
};

// Elements per block of the bulk reads (getXConst with a caller's buffer).
constexpr int BUF_SIZE = 1024;

// Milliseconds since the epoch (UTC).
long long getEpochTime();
// Nanoseconds since the epoch (UTC).
long long getNanoEpochTime();
// Shifts what the two above answer by offsetMillis: tests step the host's clock
// this way, since they cannot set it. Intervals never read that clock.
void setWallClockOffset(long long offsetMillis);
// Milliseconds of a monotonic clock: what intervals and deadlines are measured on.
long long getMonotonicTime();
// The same instant as local wall-clock time, by the C library's time zone (TZ / localtime).
long long toLocalTimestamp(long long epochMillis);
long long toLocalNanoTimestamp(long long epochNanos);

// True when the calling thread has less than a safe reserve of stack left;
// recursive walks (of scripts and of nested values) stop there with an error.
bool stackNearlyExhausted();
// Throws ValueNestingException "The value is nested too deeply" when the stack runs low;
// called at each level of a recursive walk over a value, with the function's name where known.
void checkValueNesting(const char* function = nullptr);
// The limit checkValueNesting keeps, in words ("more levels than the thread's 8 MiB stack holds").
std::string stackNestingLimit();

// Pieces between the separators, empty pieces included; an empty text has no piece.
std::vector<std::string> split(const std::string& text, char separator);
std::string upper(const std::string& text);
std::string lower(const std::string& text);
// Drops blanks, tabs, carriage returns and line feeds at both ends.
std::string trim(const std::string& text);
bool startWith(const std::string& text, const std::string& prefix);
bool endWith(const std::string& text, const std::string& suffix);

// $HOME, or the working directory when HOME is unset.
extern std::string HOME_DIR;
// The working directory when the library was loaded.
extern std::string WORKING_DIR;
// The directory of the running executable.
extern std::string EXEC_DIR;

}  // namespace Util
}  // namespace qrn
