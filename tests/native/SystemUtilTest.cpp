/*
 * Tests the Util helpers: splitting on one separator, hex output in either byte order, case
 * change, trimming, prefix and suffix tests, the epoch clocks, conversion of timestamps to local
 * time under a TZ setting, and the directory constants of the process. The zone test changes TZ
 * for the process and puts back its old value or its absence, because other tests may run in the
 * same process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "SystemUtil.h"
#include "ValueText.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace system_util_test {

using namespace qrn;

// An empty text gives no pieces at all, not one empty piece. Otherwise every separator starts a
// new piece, so "a//b/" gives four pieces and two of them are empty.
TEST(SystemUtil, SplitKeepsEmptyPiecesButAnEmptyTextHasNone) {
    struct Case {
        std::string text;
        char sep;
        std::vector<std::string> pieces;
    } cases[] = {
        {"", ' ', {}},
        {"3.00.4 2025.10.23", ' ', {"3.00.4", "2025.10.23"}},
        {"node/table", '/', {"node", "table"}},
        {"a//b/", '/', {"a", "", "b", ""}},
        {"/x", '/', {"", "x"}},
        {"plain", ',', {"plain"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Util::split(c.text, c.sep), c.pieces) << '"' << c.text << '"';
}

TEST(SystemUtil, ToHexWritesMostSignificantByteFirst) {
    // Little-endian order reads the bytes from last to first, so 0xff comes first in the hex.
    // Big-endian order keeps memory order.
    const unsigned char bytes[] = {0x01, 0xab, 0x00, 0xff};
    EXPECT_EQ(Util::toHex(bytes, 4, Util::LITTLE_ENDIAN_ORDER), "ff00ab01");
    EXPECT_EQ(Util::toHex(bytes, 4, Util::BIG_ENDIAN_ORDER), "01ab00ff");
    // Zero bytes give an empty string whatever order is asked for.
    EXPECT_EQ(Util::toHex(bytes, 0, true), "");

    // The high half is 0x0123456789abcdef and the low half is 0xfedcba9876543210. The low half is
    // cast to unsigned so that it widens with zero bits. A signed value would carry its sign into
    // the high 64 bits and spoil the OR.
    __int128 v = (static_cast<__int128>(0x0123456789abcdefLL) << 64) | static_cast<unsigned long long>(0xfedcba9876543210ULL);
    std::string hex = Util::toHex(reinterpret_cast<const unsigned char*>(&v), 16, Util::LITTLE_ENDIAN_ORDER);
    // On a little-endian host, reading the 16 bytes last to first gives the high half before the
    // low half.
    EXPECT_EQ(hex, "0123456789abcdeffedcba9876543210");
}

TEST(SystemUtil, TextHelpers) {
    EXPECT_EQ(Util::upper("int[] x9"), "INT[] X9");
    EXPECT_EQ(Util::lower("DeCiMaL32(2)"), "decimal32(2)");
    struct TrimCase {
        std::string in, out;
    } trims[] = {{"  a b \t\r\n", "a b"}, {"", ""}, {" \t ", ""}, {"x", "x"}};
    // trim removes spaces, tabs, CR and LF from both ends and keeps the inner space. An empty text
    // or one of only whitespace becomes empty.
    for (const auto& c : trims) EXPECT_EQ(Util::trim(c.in), c.out);
    EXPECT_TRUE(Util::startWith("dfs://db", "dfs://"));
    // A text shorter than the prefix never starts with it.
    EXPECT_FALSE(Util::startWith("df", "dfs://"));
    EXPECT_TRUE(Util::endWith("INT[]", "[]"));
    EXPECT_FALSE(Util::endWith("]", "[]"));
    // An empty suffix matches any text.
    EXPECT_TRUE(Util::endWith("x", ""));
}

TEST(SystemUtil, ClocksAgree) {
    long long ms = Util::getEpochTime();
    long long ns = Util::getNanoEpochTime();
    // A millisecond reading is far above this bound, while a reading in seconds or a clock stuck
    // at zero would fall below it.
    EXPECT_GT(ms, 1600000000000LL);
    // The nanosecond clock is read second, so in whole milliseconds it may not be behind the first
    // reading.
    EXPECT_GE(ns / 1000000, ms);
}

TEST(SystemUtil, LocalTimestampsApplyTheZoneOffset) {
    // The old value is copied before setenv, since setenv may reuse or free the storage behind the
    // returned pointer.
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    // tzset makes the C library read TZ again; without it, the new zone might not be used.
    setenv("TZ", "UTC-8", 1);  // POSIX sign: eight hours ahead of UTC
    tzset();
    const long long ns = 1700000000123456789LL;
    // Eight hours in nanoseconds is 8 * 3600 * 10^9 = 28,800,000,000,000. The millisecond variant
    // must add 28,800,000.
    EXPECT_EQ(Util::toLocalNanoTimestamp(ns) - ns, 8LL * 3600 * 1000000000LL);
    EXPECT_EQ(Util::toLocalTimestamp(1700000000123LL) - 1700000000123LL, 8LL * 3600 * 1000);
    setenv("TZ", "UTC+5", 1);
    tzset();
    // Under UTC+5 the local time of -1 ns is -1 minus five hours, so adding 1 leaves exactly minus
    // five hours. This checks that a negative input is handled.
    EXPECT_EQ(Util::toLocalNanoTimestamp(-1) + 1, -5LL * 3600 * 1000000000LL);
    // The zone is put back, or unset if there was none, so later tests see the process's own zone.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(SystemUtil, DirectoriesOfTheProcess) {
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    EXPECT_EQ(Util::WORKING_DIR, cwd);
    const char* home = std::getenv("HOME");
    // HOME_DIR falls back to the working directory when HOME is unset or empty.
    EXPECT_EQ(Util::HOME_DIR, home && *home ? std::string(home) : Util::WORKING_DIR);
    char exe[PATH_MAX];
    // readlink does not add a terminating NUL, so it is given one byte less and the string is
    // built from len.
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(len, 0);
    std::string path(exe, len);
    // EXEC_DIR is the path of the running executable up to its last '/'.
    EXPECT_EQ(Util::EXEC_DIR, path.substr(0, path.rfind('/')));
}

}  // namespace system_util_test
