// Folder removal: the depth-first walk that hands every file to its callback
// and removes the folders, never entering a link; the tree removal for a
// CStdString; and the product path helper's narrow and UTF-16 removals with
// their length limit.
#include "installer/file_system.h"
#include "installer/product_path_helper.h"
#include "installer/std_string.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

class FolderRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_removal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
    }
    void TearDown() override { test_support::run_program({"rm", "-rf", base}); }
    // tree/a.txt, tree/sub/b.txt, tree/sub/deeper/c.txt, tree/link -> outside
    // (a folder with a file that must survive).
    std::string MakeTree() {
        std::string tree = base + "/tree";
        EXPECT_EQ(test_support::run_program({"mkdir", "-p", tree + "/sub/deeper", base + "/outside"}).status, 0);
        for (const char* f : {"/a.txt", "/sub/b.txt", "/sub/deeper/c.txt"}) std::ofstream(tree + f) << "x";
        std::ofstream(base + "/outside/keep.txt") << "keep";
        EXPECT_EQ(symlink((base + "/outside").c_str(), (tree + "/link").c_str()), 0);
        return tree;
    }
    static bool Exists(const std::string& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
    std::string base;
};

TEST_F(FolderRemoval, WalkHandsEveryFileToTheCallbackAndRemovesTheFolders) {
    const std::string tree = MakeTree();
    std::vector<std::string> files;
    ASSERT_TRUE(WalkAndDelete(tree, [&](const std::string& path) {
        files.push_back(path);
        unlink(path.c_str());
    }));
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{tree + "/a.txt", tree + "/link", tree + "/sub/b.txt",
                                               tree + "/sub/deeper/c.txt"}));
    EXPECT_TRUE(Exists(tree)) << "the walk empties the folder, it does not remove it";
    EXPECT_FALSE(Exists(tree + "/sub"));
    EXPECT_TRUE(Exists(base + "/outside/keep.txt")) << "a link is never entered";

    // Files the callback leaves keep their folders.
    const std::string kept = MakeTree();
    ASSERT_TRUE(WalkAndDelete(kept + "/", [](const std::string&) {}));
    EXPECT_TRUE(Exists(kept + "/sub/deeper/c.txt"));

    errno = 0;
    EXPECT_FALSE(WalkAndDelete("", [](const std::string&) {}));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_TRUE(WalkAndDelete(base + "/missing", [](const std::string&) {}));
}

TEST_F(FolderRemoval, TreeRemovalsByNameAndLength) {
    std::string tree = MakeTree();
    EXPECT_TRUE(RemoveFilesUnderPath(CStdString(FromUtf8(tree))));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(Exists(base + "/outside/keep.txt"));

    tree = MakeTree();
    EXPECT_FALSE(RecursiveRemoveDirA(nullptr));
    EXPECT_FALSE(RecursiveRemoveDirW(nullptr));
    EXPECT_TRUE(RecursiveRemoveDirA(tree.c_str()));
    EXPECT_FALSE(Exists(tree));
    EXPECT_TRUE(RecursiveRemoveDirA((base + "/missing").c_str())) << "nothing to delete counts as success";

    // UTF-16 path with a non-ASCII name; the limit counts UTF-16 characters.
    const std::u16string wide = FromUtf8(base) + u"/\u00e9t\u00e9";
    ASSERT_EQ(mkdir(ToUtf8(wide).c_str(), 0755), 0);
    std::ofstream(ToUtf8(wide) + "/f") << "x";
    EXPECT_TRUE(RecursiveRemoveDirW(wide.c_str()));
    EXPECT_FALSE(Exists(ToUtf8(wide)));

    std::string longPath = base + "/";
    while (longPath.size() < 259) longPath += "d";
    ASSERT_EQ(longPath.size(), 259u);
    ASSERT_EQ(mkdir(longPath.c_str(), 0755), 0);
    EXPECT_TRUE(RecursiveRemoveDirA(longPath.c_str())) << "259 characters";
    longPath += "d";
    ASSERT_EQ(mkdir(longPath.c_str(), 0755), 0);
    EXPECT_FALSE(RecursiveRemoveDirA(longPath.c_str())) << "260 characters";
    EXPECT_FALSE(RecursiveRemoveDirW(FromUtf8(longPath).c_str()));
    EXPECT_TRUE(Exists(longPath));
}

TEST_F(FolderRemoval, JunctionIsALinkThatStandsForAFolder) {
    const std::string tree = MakeTree();
    ASSERT_EQ(symlink((tree + "/a.txt").c_str(), (base + "/file_link").c_str()), 0);
    ASSERT_EQ(symlink((base + "/nowhere").c_str(), (base + "/dangling").c_str()), 0);
    const struct {
        std::string path;
        bool junction;
    } cases[] = {
        {tree + "/link", true},        // link to a folder
        {tree + "/sub", false},        // real folder
        {tree + "/a.txt", false},      // file
        {base + "/file_link", false},  // link to a file
        {base + "/dangling", false},   // link to nothing
        {base + "/missing", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsJunction(c.path), c.junction) << c.path;
    errno = 0;
    EXPECT_FALSE(IsJunction(""));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FolderRemoval, RemovalByWorkListNeverEntersALink) {
    std::string tree = MakeTree();
    // A deep chain that recursion would have to descend.
    std::string deep = tree + "/sub";
    for (int i = 0; i < 40; ++i) deep += "/d";
    ASSERT_EQ(test_support::run_program({"mkdir", "-p", deep}).status, 0);
    std::ofstream(deep + "/f.txt") << "x";
    ASSERT_EQ(symlink((base + "/outside/keep.txt").c_str(), (tree + "/sub/file_link").c_str()), 0);

    EXPECT_TRUE(RemoveDirTreeByList(tree + "/"));
    EXPECT_FALSE(Exists(tree)) << "the starting folder goes last";
    EXPECT_TRUE(Exists(base + "/outside/keep.txt")) << "neither a folder link nor a file link is followed";
    EXPECT_TRUE(Exists(base + "/outside"));

    EXPECT_TRUE(RemoveDirTreeByList(base + "/missing"));
    errno = 0;
    EXPECT_FALSE(RemoveDirTreeByList(""));
    EXPECT_EQ(errno, EINVAL);

    // A starting folder that is itself a link is not entered.
    ASSERT_EQ(symlink((base + "/outside").c_str(), (base + "/start_link").c_str()), 0);
    EXPECT_TRUE(RemoveDirTreeByList(base + "/start_link"));
    EXPECT_TRUE(Exists(base + "/outside/keep.txt"));
}

}  // namespace
