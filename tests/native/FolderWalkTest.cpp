// Folder walks list what a folder holds as lstat sees it, never follow a link
// they were not asked to, and remove a tree without reaching through its links.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../base/pellan/src/util/Folders.h"

// Its own namespace: the file may share a unity batch with other tests.
namespace folder_walk_test {

namespace fs = std::filesystem;
using qrn::files::FolderEntry;

class FolderWalk : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = (fs::temp_directory_path() / ("folder_walk_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                   .string();
        fs::remove_all(dir_);
        // dir/a/b/f, dir/g, dir/link -> outside/, outside/kept
        fs::create_directories(dir_ + "/tree/a/b");
        fs::create_directories(dir_ + "/outside");
        std::ofstream(dir_ + "/tree/a/b/f") << "x";
        std::ofstream(dir_ + "/tree/g") << "y";
        std::ofstream(dir_ + "/outside/kept") << "z";
        fs::create_directory_symlink(dir_ + "/outside", dir_ + "/tree/link");
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::vector<std::string> walked(bool followLinks) {
        std::vector<std::string> out;
        qrn::files::walkTree(
            dir_ + "/tree",
            [&](const std::string& path, const FolderEntry& e) {
                out.push_back(path.substr(dir_.size() + 6) + ":" + std::to_string(e.kind));
            },
            followLinks);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
};

TEST_F(FolderWalk, ListsEntriesAsLstatSeesThem) {
    std::vector<FolderEntry> got = qrn::files::listFolder(dir_ + "/tree");
    std::vector<std::string> names;
    for (const FolderEntry& e : got) names.push_back(e.name + ":" + std::to_string(e.kind));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a:1", "g:0", "link:2"}));
    // absent, or not a folder: nothing to list
    EXPECT_TRUE(qrn::files::listFolder(dir_ + "/none").empty());
    EXPECT_TRUE(qrn::files::listFolder(dir_ + "/tree/g").empty());
}

TEST_F(FolderWalk, WalksIntoLinkedFoldersOnlyWhenAsked) {
    EXPECT_EQ(walked(false), (std::vector<std::string>{"a/b/f:0", "a/b:1", "a:1", "g:0", "link:2"}));
    EXPECT_EQ(walked(true), (std::vector<std::string>{"a/b/f:0", "a/b:1", "a:1", "g:0", "link/kept:0", "link:2"}));
}

TEST_F(FolderWalk, RemovesATreeButNotWhatItsLinksPointTo) {
    qrn::files::removeTree(dir_ + "/tree");
    EXPECT_FALSE(fs::exists(dir_ + "/tree"));
    EXPECT_TRUE(fs::exists(dir_ + "/outside/kept"));
    // gone already: no error
    qrn::files::removeTree(dir_ + "/tree");
    EXPECT_TRUE(qrn::files::removeTreeIfCan(dir_ + "/tree"));
}

}  // namespace folder_walk_test
