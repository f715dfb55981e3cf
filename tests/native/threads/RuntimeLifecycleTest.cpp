// The runtime started, put to work on every kind of thread it runs (node,
// subscription workers local and remote, a persistence writer, engine
// timers), and stopped: after finalizeRuntime no thread of it is left, and the
// process exits cleanly. Each life runs in a child process of its own (this
// program again, with one test selected), a hundred times.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SystemUtil.h"
#include "ThreadTestSupport.h"

extern char** environ;

using namespace qrn;
using namespace qrn::threadtest;

namespace {

constexpr const char* CHILD_ENV = "ZIRA_RUNTIME_LIFE_CHILD";

void startRuntime(int port, const std::string& persistence) {
    std::vector<std::string> args{"life", "-port", std::to_string(port), "-persistenceDir", persistence};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    DerevoDOLib::initializeRuntime(static_cast<int>(args.size()), argv.data());
}

// One life of the runtime; the second takes over the log the first closed.
void live(Script& s, int port, int round) {
    const std::string r = std::to_string(round);
    if (round == 0) {
        s.run("share streamTable(100:0, `src`seq, [INT, LONG]) as life_ticks");
        s.run("enableTablePersistence(life_ticks, true, true, 50)");
    } else {
        s.run("enableTablePersistence(life_ticks, true, true, 50)");
    }
    s.run("share table(100:0, `src`seq, [INT, LONG]) as life_local_" + r);
    s.run("share table(100:0, `src`seq, [INT, LONG]) as life_remote_" + r);
    s.run("subscribeTable(\"\", `life_ticks, `local, -1, life_local_" + r + ", true)");
    s.run("subscribeTable(xdb(\"127.0.0.1\", " + std::to_string(port) +
          ", \"admin\", \"pw\"), `life_ticks, `remote, -1, life_remote_" + r + ", true)");
    s.run("ticksLayout = table(1:0, `src`seq, [INT, LONG])");
    s.run("share table(100:0, `time`src`total, [TIMESTAMP, INT, LONG]) as life_windows_" + r);
    s.run("share table(100:0, `time`total, [TIMESTAMP, LONG]) as life_sections_" + r);
    s.run("createTimeSeriesEngine(\"life_windows\", 2, 2, <sum(seq)>, ticksLayout, life_windows_" + r +
          ", NULL, true, `src)");
    s.run("createCrossSectionalEngine(\"life_sections\", <sum(seq)>, ticksLayout, life_sections_" + r +
          ", `src, \"interval\", 2)");
    s.run("subscribeTable(\"\", `life_ticks, `windows, -1, getStreamEngine(\"life_windows\"), true)");
    s.run("subscribeTable(\"\", `life_ticks, `sections, -1, getStreamEngine(\"life_sections\"), true)");
    ConstantSP ticks = s.run("objByName(`life_ticks)");
    std::vector<std::thread> appenders;
    for (int src = 0; src < 2; ++src) appenders.emplace_back([&, src] { appendRows(ticks, src, 60); });
    for (auto& t : appenders) t.join();
    // Some deliveries and timer rounds are under way when the runtime stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The child's part: exits 0 when the runtime's threads all ended with it.
TEST(RuntimeLifeChild, StartsWorksAndStopsLeavingNoThread) {
    if (std::getenv(CHILD_ENV) == nullptr) GTEST_SKIP() << "run by RuntimeLife in a child process";
    std::string home = freshDirectory("life-home"), persistence = freshDirectory("life-persist");
    writeCheapUserFile(home);
    Util::HOME_DIR = home;
    // The thread sanitizer starts its own background thread with the process's first thread: start it
    // now, so that it counts before the runtime starts, and let that first thread's exit finish.
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int threadsBefore = threadCount();
    Script s;
    for (int round = 0; round < 2; ++round) {
        int port = freeLoopbackPort();
        startRuntime(port, persistence);
        live(s, port, round);
        DerevoDOLib::finalizeRuntime();
        // A joined thread's task can still be listed for a moment after the join returns.
        waitUntil([&] { return threadCount() == threadsBefore; }, std::chrono::seconds(5));
        EXPECT_EQ(threadCount(), threadsBefore) << "round " << round;
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    std::filesystem::remove_all(persistence, ec);
}

TEST(RuntimeLife, AHundredLivesInChildProcessesEndCleanly) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe");
    std::vector<std::string> args{self, "--gtest_filter=RuntimeLifeChild.*", "--gtest_brief=1"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{std::string(CHILD_ENV) + "=1"};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (int life = 0; life < 100; ++life) {
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "life " << life << " ended by signal " << WTERMSIG(status);
        ASSERT_EQ(WEXITSTATUS(status), 0) << "life " << life;
    }
}

}  // namespace
