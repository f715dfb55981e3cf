/*
 * Gathers process-wide helpers: directories read once at static initialization, wall-clock
 * readings shifted by one shared atomic offset, monotonic time, local-time conversion, and
 * byte-wise string helpers. For deep recursion, each thread lazily computes a stack floor from its
 * pthread bounds on first use. stackNearlyExhausted compares the current frame against that floor,
 * and checkValueNesting turns a hit into a ValueNestingException whose message names the stack
 * size.
 */
#include "SystemUtil.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <ctime>

#include "Exceptions.h"

namespace qrn {
namespace Util {

namespace {

std::string currentDirectory() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof(buf)) != nullptr ? std::string(buf) : std::string();
}

std::string executableDirectory() {
    char buf[PATH_MAX];
    // readlink writes no terminator, so the path is built from the returned length; failure or an
    // empty result gives an empty directory.
    ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (len <= 0) return std::string();
    std::string path(buf, static_cast<size_t>(len));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    // A binary at the root, such as "/prog", yields "/" rather than an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string homeDirectory(const std::string& working) {
    const char* home = std::getenv("HOME");
    // An unset or empty HOME falls back to the working directory.
    return home != nullptr && *home != '\0' ? std::string(home) : working;
}

// Local time minus UTC in seconds at the given instant (daylight saving included).
long long localOffsetSeconds(long long epochSeconds) {
    time_t t = static_cast<time_t>(epochSeconds);
    tm local;
    // If the conversion fails, the offset is 0 and local time equals UTC.
    if (localtime_r(&t, &local) == nullptr) return 0;
    return local.tm_gmtoff;
}

// Rounds toward negative infinity, where C++ division truncates: floorDiv(-1500, 1000) gives q =
// -1 with remainder -500 and differing signs, so -2. b must be nonzero.
long long floorDiv(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Only these four ASCII characters count; vertical tab and form feed are kept by trim.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Room kept for the engine code a recursive walk calls once the guard has passed.
constexpr size_t kStackReserve = 128 * 1024;

// Lowest address a recursive walk lets the calling thread's stack reach; 0
// until computed, 1 when the stack bounds are unknown (never exhausted).
thread_local uintptr_t stackFloor = 0;
// Stays 0 when the bounds are unknown, which stackNestingLimit reports without a size.
thread_local size_t stackSize = 0;

// Returns 1, which no frame address is below, when the bounds can't be read or the stack is no
// bigger than the reserve. Otherwise the floor is the lowest stack address plus 128 KiB, treating
// the stack as growing downward.
uintptr_t computeStackFloor() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0 || low == nullptr || size <= kStackReserve) return 1;
    stackSize = size;
    return reinterpret_cast<uintptr_t>(low) + kStackReserve;
}

}  // namespace

bool stackNearlyExhausted() {
    // The first call on each thread pays for the pthread query; later calls only compare.
    if (stackFloor == 0) stackFloor = computeStackFloor();
    // The frame address, not a local's: sanitizers may move locals off the stack.
    return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stackFloor;
}

// With an empty function the "fn: " prefix is dropped from the message.
ValueNestingException::ValueNestingException(const std::string& function, const std::string& limit)
    : RuntimeException((function.empty() ? std::string() : function + ": ") + "The value is nested too deeply (" +
                       limit + ")"),
      function_(function),
      limit_(limit) {}

ValueNestingException::~ValueNestingException() = default;

std::string stackNestingLimit() {
    if (stackFloor == 0) stackFloor = computeStackFloor();
    if (stackSize == 0) return "more levels than the thread's stack holds";
    // A thread's stack is a whole number of MiB but for its guard page: shown rounded.
    size_t kib = stackSize / 1024;
    // A stack of 8188 KiB gives (8188 + 512) / 1024 = 8, shown as "8 MiB"; below 1024 KiB the size
    // stays in KiB.
    std::string size = kib >= 1024 ? std::to_string((kib + 512) / 1024) + " MiB" : std::to_string(kib) + " KiB";
    return "more levels than the thread's " + size + " stack holds";
}

void checkValueNesting(const char* function) {
    if (stackNearlyExhausted()) throw ValueNestingException(function ? function : "", stackNestingLimit());
}

std::string WORKING_DIR = currentDirectory();
// Declared after WORKING_DIR so its fallback is already set when this initializer runs.
std::string HOME_DIR = homeDirectory(WORKING_DIR);
std::string EXEC_DIR = executableDirectory();

namespace {
// Relaxed ordering suffices: the offset is a lone value that orders no other data.
std::atomic<long long> wallClockOffsetMillis{0};
}

long long getEpochTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000LL + wallClockOffsetMillis.load(std::memory_order_relaxed);
}

long long getNanoEpochTime() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The millisecond offset is scaled by 10^6 to match nanoseconds.
    return ts.tv_sec * 1000000000LL + ts.tv_nsec + wallClockOffsetMillis.load(std::memory_order_relaxed) * 1000000LL;
}

void setWallClockOffset(long long offsetMillis) { wallClockOffsetMillis.store(offsetMillis); }

// Ignores the offset and clock changes, so differences measure elapsed time.
long long getMonotonicTime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000LL;
}

long long toLocalTimestamp(long long epochMillis) {
    // The zone offset is taken at the second holding the instant, so -1500 ms looks up second -2
    // and daylight saving applies per instant.
    return epochMillis + localOffsetSeconds(floorDiv(epochMillis, 1000LL)) * 1000LL;
}

long long toLocalNanoTimestamp(long long epochNanos) {
    return epochNanos + localOffsetSeconds(floorDiv(epochNanos, 1000000000LL)) * 1000000000LL;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    // Empty text gives no pieces; otherwise n separators give n + 1 pieces, so "a,,b" gives "a",
    // "", "b".
    if (text.empty()) return pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            pieces.emplace_back(text, start);
            return pieces;
        }
        pieces.emplace_back(text, start, end - start);
        start = end + 1;
    }
}

std::string upper(const std::string& text) {
    std::string out(text);
    // The unsigned char cast keeps toupper defined for bytes above 127; each byte is mapped alone
    // under the current C locale.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string lower(const std::string& text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trim(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    // All-blank text gives an empty string.
    return text.substr(begin, end - begin);
}

bool startWith(const std::string& text, const std::string& prefix) {
    // The length check keeps compare inside the text; an empty prefix always matches.
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace Util
}  // namespace qrn
