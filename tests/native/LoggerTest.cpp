/*
 * Checks how the logger formats and routes lines. The fixture replaces the output with a callback
 * that gathers lines under a mutex, then restores stderr and the saved level after each test. A
 * line has a timestamp, a four-hex thread id, a severity tag and the pieces joined with no
 * separators. The tests also cover level gating by the macros, a null C string, a failed
 * allocation, whole lines from eight concurrent writers, and a file target.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Alloc.h"
#include "Concurrent.h"
#include "Logger.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace logger_test {

using namespace qrn;

namespace {

// Captures written lines and restores the logger afterwards.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level is saved here because MacrosGateByLevel changes it, and TearDown puts it back
        // for the tests that follow.
        savedLevel_ = log_inst.getLogLevel();
        log_inst.writeToCallback([this](const std::string& line) {
            // The lock is needed because ConcurrentLinesArriveWholeAndInOrderPerThread calls this
            // callback from eight threads at once.
            LockGuard<Mutex> g(&mutex_);
            lines_.push_back(line);
        });
    }
    void TearDown() override {
        // Output goes back to stderr so the callback, which captures this fixture, is not called
        // after the fixture is gone.
        log_inst.writeToStderr();
        log_inst.setLogLevel(savedLevel_);
    }
    std::vector<std::string> lines() {
        LockGuard<Mutex> g(&mutex_);
        return lines_;
    }
    // What follows the "<time>,<id>" prefix.
    static std::string body(const std::string& line) {
        size_t comma = line.find(',');
        // Skips the comma and the four hex digits of the thread id, so ",abcd <INFO> :x" becomes "
        // <INFO> :x". A line with no comma is returned whole.
        return comma == std::string::npos ? line : line.substr(comma + 5);
    }

    Mutex mutex_;
    std::vector<std::string> lines_;
    int savedLevel_ = 0;
};

std::string expectedThreadId() {
    // The cast works only where pthread_t is an integer type.
    unsigned long long t = static_cast<unsigned long long>(pthread_self());
    char buf[8];
    // Folds the 64-bit id into 16 bits by XOR of its four 16-bit slices and prints it as four
    // lowercase hex digits. The 8-byte buffer holds those four digits and the terminator.
    std::snprintf(buf, sizeof(buf), "%04llx", (t ^ (t >> 16) ^ (t >> 32) ^ (t >> 48)) & 0xFFFF);
    return buf;
}

}  // namespace

TEST_F(LoggerTest, LineIsTimeThreadIdTagAndPiecesWithoutSeparators) {
    log_inst.print<INFO>(" [PluginBacktest] ", std::string("Fail to uninitialize backtest engine e1, boom"));
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6},[0-9a-f]{4} <INFO> : \[PluginBacktest\] Fail.*boom$)");
    EXPECT_TRUE(std::regex_match(got[0], shape)) << got[0];
    // The four characters after the comma must match the id of the thread that printed the line.
    EXPECT_EQ(got[0].substr(got[0].find(',') + 1, 4), expectedThreadId());
}

TEST_F(LoggerTest, PiecesOfEverySeverity) {
    log_inst.print<DEBUG>(" [PluginMatchingEngineSimulator] ", "[PLUGIN::MatchingEngineSimulator]: ", "reject user order: ",
                          std::string("bad price"));
    log_inst.print<ERR>("addTrade Fail symbol = ", std::string("000001"), " orderId = ", 42LL, " qty = ", -7L, " end");
    // Pieces are joined as they stand: 1.5, a space, true printed as 1, and 3 give "x1.5 13".
    // Unlike the DEBUG line, nothing adds a space after the colon.
    log_inst.print<WARNING>("x", 1.5, ' ', true, 3u);
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(body(got[0]),
              " <DEBUG> : [PluginMatchingEngineSimulator] [PLUGIN::MatchingEngineSimulator]: reject user order: bad price");
    EXPECT_EQ(body(got[1]), " <ERROR> :addTrade Fail symbol = 000001 orderId = 42 qty = -7 end");
    EXPECT_EQ(body(got[2]), " <WARNING> :x1.5 13");
}

TEST_F(LoggerTest, NullCStringEndsTheLineButTheLineIsStillWritten) {
    const char* missing = nullptr;
    // Printing stops at the null pointer, so "after" and 5 are dropped, but the text before it is
    // still written as a line.
    log_inst.print<ERR>("before ", missing, "after", 5LL);
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(body(got[0]), " <ERROR> :before ");
}

TEST_F(LoggerTest, FailedAllocationDropsTheLineQuietly) {
    // Only the next small allocation fails. The first print loses its line without throwing, and
    // the second print is written normally.
    failNextSmallAllocs(1);
    log_inst.print<ERR>("lost");
    log_inst.print<ERR>("kept");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(body(got[0]), " <ERROR> :kept");
}

TEST_F(LoggerTest, MacrosGateByLevel) {
    struct Case {
        int level;
        size_t debugLines, infoLines, warnLines, errorLines;
    } cases[] = {{0, 1, 1, 1, 1}, {1, 0, 1, 1, 1}, {2, 0, 0, 1, 1}, {3, 0, 0, 0, 1}, {9, 0, 0, 0, 1}};
    for (const Case& c : cases) {
        {
            LockGuard<Mutex> g(&mutex_);
            lines_.clear();
        }
        log_inst.setLogLevel(c.level);
        // The level must be the first int in the logger object, because code that only sees the
        // raw object reads it from there.
        EXPECT_EQ(*reinterpret_cast<const int*>(&log_inst), c.level);  // plugins read the level from here
        LOG("d");
        LOG_INFO("i");
        LOG_WARN("w");
        LOG_ERR("e");
        size_t d = 0, i = 0, w = 0, e = 0;
        for (const auto& line : lines()) {
            d += line.find("<DEBUG>") != std::string::npos;
            i += line.find("<INFO>") != std::string::npos;
            w += line.find("<WARNING>") != std::string::npos;
            e += line.find("<ERROR>") != std::string::npos;
        }
        EXPECT_EQ(d, c.debugLines) << "level " << c.level;
        EXPECT_EQ(i, c.infoLines) << "level " << c.level;
        EXPECT_EQ(w, c.warnLines) << "level " << c.level;
        EXPECT_EQ(e, c.errorLines) << "level " << c.level;
    }
}

TEST_F(LoggerTest, ConcurrentLinesArriveWholeAndInOrderPerThread) {
    const int threads = 8, perThread = 500;
    std::vector<std::unique_ptr<Thread>> workers;
    for (int t = 0; t < threads; ++t) {
        // Each thread writes 500 numbered lines, so 4000 lines are expected in total.
        workers.emplace_back(new Thread([t] {
            for (int i = 0; i < perThread; ++i) log_inst.print<INFO>("worker ", t, " line ", i, " end");
        }));
    }
    for (auto& w : workers) w->start();
    for (auto& w : workers) w->join();
    auto got = lines();
    ASSERT_EQ(got.size(), static_cast<size_t>(threads * perThread));
    std::vector<int> next(threads, 0);
    std::regex shape(R"( <INFO> :worker (\d+) line (\d+) end)");
    for (const auto& line : got) {
        std::smatch m;
        std::string b = body(line);
        // A full match proves no line was interleaved with another thread's text.
        ASSERT_TRUE(std::regex_match(b, m, shape)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        // Within each thread the numbers must be consecutive, starting at 0.
        EXPECT_EQ(i, next[t]);
        next[t] = i + 1;
    }
}

TEST_F(LoggerTest, FileTargetGetsOneLinePerPrint) {
    std::string path = ::testing::TempDir() + "pellan_logger_test.log";
    // Removing the file first stops leftovers from an earlier run from adding lines.
    std::remove(path.c_str());
    ASSERT_TRUE(log_inst.writeToFile(path));
    log_inst.print<ERR>("first");
    log_inst.print<ERR>("second");
    // The target is switched back before reading, so the logger is no longer writing to the file
    // while it is read.
    log_inst.writeToStderr();
    std::ifstream in(path);
    std::vector<std::string> fileLines;
    for (std::string l; std::getline(in, l);) fileLines.push_back(body(l));
    EXPECT_EQ(fileLines, (std::vector<std::string>{" <ERROR> :first", " <ERROR> :second"}));
    // Opening a file in a directory that does not exist returns false instead of throwing.
    EXPECT_FALSE(log_inst.writeToFile("/nonexistent-dir/x.log"));
    std::remove(path.c_str());
}

}  // namespace logger_test
