// What the partitioned databases keep in memory lasts only as long as what it
// is kept for, and a directory a dead process left aside between two renames
// is put back when its place is next looked at.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../base/pellan/src/storage/DfsInternal.h"
#include "DerevoDOLib.h"
#include "Session.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace storage_lifetime_test {

using namespace qrn;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and points the `dataDir` setting at its `data`
// subdirectory. TearDown puts the earlier setting back.
class StorageLifetime : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep concurrent runs and different tests apart.
        // Removing first clears anything an earlier run with the same id left behind.
        dir_ = fs::temp_directory_path() / ("storage_lifetime_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ConstantSP was = DerevoDOLib::getDynamicConfig("dataDir");
        // The earlier value is kept only when it is a scalar; otherwise an empty string is kept
        // and written back in TearDown.
        previous_ = !was.isNull() && was->isScalar() ? was->getString() : std::string();
        run("setDynamicConfig('dataDir', '" + (dir_ / "data").string() + "')");
    }
    void TearDown() override {
        // `dataDir` is restored before the directory is removed, so the session is not left
        // pointing at a deleted path.
        run("setDynamicConfig('dataDir', '" + previous_ + "')");
        fs::remove_all(dir_);
    }
    ConstantSP run(const std::string& script) { return DerevoDOLib::runScript(s_, script); }

    // The id of a process that has ended.
    static pid_t deadPid() {
        // The child exits at once, and `waitpid` reaps it, so the returned id names a process that
        // has ended.
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return pid;
    }

    SessionSP s_ = DerevoDOLib::createSession();
    fs::path dir_;
    std::string previous_;
};

}  // namespace

TEST_F(StorageLifetime, LocksOfDatabasesAndTablesGoWithTheirUse) {
    // The counts are taken before the loop. Each round creates, backs up, restores, drops the
    // table and drops the database, and the counts must return to the start. Four rounds show
    // nothing piles up per URL.
    const size_t databases = dfs::databaseLocks().size(), tables = dfs::tableLocks().size();
    const std::string backup = (dir_ / "bk").string();
    for (int k = 0; k < 4; ++k) {
        std::string url = "dfs://life" + std::to_string(k);
        run("db = database('" + url + "', 1, [2024.01.01, 2024.01.02]);"
            "t = createPartitionedTable(db, table(1:0, `date`v, [DATE, DOUBLE]), 't', 'date');"
            "t.append!(table([2024.01.01, 2024.01.02] as date, [1.0, 2.0] as v));"
            "backupDB('" + backup + "', '" + url + "'); restoreDB('" + backup + "', '" + url + "');"
            "dropTable(db, 't'); dropDatabase('" + url + "')");
        ASSERT_EQ(dfs::databaseLocks().size(), databases) << url;
        ASSERT_EQ(dfs::tableLocks().size(), tables) << url;
    }
}

TEST_F(StorageLifetime, ASessionsDefaultCatalogGoesWithTheSession) {
    run("createCatalog('cq_life')");
    const size_t before = dfs::sessionCatalogCount();
    for (int k = 0; k < 20; ++k) {
        // `other` ends at the end of each iteration. The count is one higher while it lives and
        // must be back to `before` afterwards.
        SessionSP other = DerevoDOLib::createSession();
        DerevoDOLib::runScript(other, "setDefaultCatalog('cq_life')");
        EXPECT_EQ(DerevoDOLib::runScript(other, "getCurrentCatalog()")->getString(), "cq_life");
        EXPECT_EQ(dfs::sessionCatalogCount(), before + 1);
    }
    EXPECT_EQ(dfs::sessionCatalogCount(), before);
    // Creating a catalog does not make it this session's default.
    EXPECT_EQ(run("getCurrentCatalog()")->getString(), "");
}

TEST_F(StorageLifetime, ACopyLeftAsideByADeadProcessIsPutBackAndStagingGoes) {
    // Leftovers are named `.old_<name>_<pid>_<n>` (a copy set aside) and
    // `.restoring_<name>_<pid>_<n>` (staging). The dead id marks abandoned ones; this test's own
    // id marks live staging.
    const std::string dead = std::to_string(deadPid());
    const fs::path parent = dir_ / "p", target = parent / "db";
    fs::create_directories(parent / (".old_db_" + dead + "_0"));
    std::ofstream(parent / (".old_db_" + dead + "_0") / "a") << "old";
    fs::create_directories(parent / (".restoring_db_" + dead + "_1"));
    const fs::path live = parent / (".restoring_db_" + std::to_string(::getpid()) + "_2");
    fs::create_directories(live);

    // With `target` missing, the first call moves the old copy back into place, so its file `a`
    // reappears. The second call returns false because the directory is already there.
    EXPECT_TRUE(dfs::settleDirectory(target.string()));
    EXPECT_TRUE(fs::exists(target / "a"));
    EXPECT_FALSE(dfs::settleDirectory(target.string()));
    // an old copy beside its directory is only a leftover; a live process's staging stays
    fs::create_directories(parent / (".old_db_" + dead + "_3"));
    // Once `target` exists, a new old copy beside it is only a leftover, as is the dead process's
    // staging. Both go, while the staging under this process's id stays.
    dfs::removeStaleLeftovers(parent.string());
    EXPECT_FALSE(fs::exists(parent / (".restoring_db_" + dead + "_1")));
    EXPECT_FALSE(fs::exists(parent / (".old_db_" + dead + "_3")));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_TRUE(fs::exists(target / "a"));
}

TEST_F(StorageLifetime, ADatabaseOrTableLeftAsideIsFoundWhereItWas) {
    run("db = database('dfs://aside', 1, [2024.01.01, 2024.01.02]);"
        "t = createPartitionedTable(db, table(1:0, `date`v, [DATE, DOUBLE]), 't', 'date');"
        "t.append!(table([2024.01.01, 2024.01.02] as date, [1.0, 2.0] as v))");
    const std::string dead = std::to_string(deadPid());
    const fs::path dbDir = dir_ / "data" / "dfs" / "aside";
    // The table directory is moved aside as a process that died between two renames would leave
    // it. `loadTable` must still find both rows.
    fs::rename(dbDir / "t", dbDir / (".old_t_" + dead + "_0"));
    EXPECT_EQ(run("exec count(*) from loadTable('dfs://aside', 't')")->getLong(), 2);
    // The same is done to the whole database directory. Both the existence check and the query
    // must find it where it was; the sum is 1.0 + 2.0 = 3.0.
    fs::rename(dbDir, dbDir.parent_path() / (".old_aside_" + dead + "_1"));
    EXPECT_TRUE(dfs::databaseExists("dfs://aside"));
    EXPECT_EQ(run("exec sum(v) from loadTable('dfs://aside', 't')")->getDouble(), 3.0);
    run("dropDatabase('dfs://aside')");
}

}  // namespace storage_lifetime_test
