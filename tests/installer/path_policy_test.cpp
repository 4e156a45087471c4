/*
 * Checks in two stages that a file name cannot lead out of an install root. SplitRelativePath
 * turns the text into components or names the reason for refusing it; the Beneath functions then
 * walk such components from an open folder descriptor. The split tests work on strings alone,
 * while the Tree tests use real folders and hand over components directly, including ones the
 * split would refuse. The walking functions report failure as a negative value, so a descriptor is
 * valid from 0 up.
 */
#include "installer/path_policy.h"

#include "tests/support/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using V = std::vector<std::string>;

// For cases where only the verdict matters; the components are dropped.
PathVerdict verdict(std::u16string_view text) {
    V parts;
    return SplitRelativePath(text, parts);
}

// A scratch tree: <base>/root is the installer's root, <base>/decoy must never change.
class Tree : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_paths_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        ASSERT_EQ(mkdir((base + "/root").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((base + "/decoy").c_str(), 0755), 0);
        write_file(base + "/decoy/keep", "decoy");
        // O_PATH gives a handle that only marks the place in the tree, which is enough as the
        // starting point for the lookups. The tests pass this descriptor, not the path, as the
        // root.
        root = open((base + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root, 0);
    }
    void TearDown() override {
        close(root);
        test_support::run_program({"rm", "-rf", base});
    }
    // The assertions return from this helper only, which is also why it has to be void.
    static void write_file(const std::string& path, const std::string& content) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
    }
    std::string decoy_listing() {
        // Path, mode and size of each entry plus the text of the kept file. A new file, a changed
        // mode, a truncation or an overwrite of equal length would each alter this string.
        return test_support::run_program({"find", base + "/decoy", "-printf", "%p %m %s\n"}).out +
               test_support::run_program({"cat", base + "/decoy/keep"}).out;
    }
    std::string base;
    int root = -1;
};

}  // namespace

TEST(PathPolicy, HostileNamesAreRefused) {
    struct Row {
        std::u16string_view text;
        PathVerdict verdict;
    };
    // The length is given explicitly, because otherwise the text would end at the NUL and be just
    // "a".
    const std::u16string nul_name(u"a\0b", 3);
    const std::u16string long_path(260, u'a');
    // One more than the 255 that the next test accepts as a single component.
    const std::u16string long_component(256, u'a');
    // The rows hold views of the strings above, which must stay alive. Where several reasons
    // apply, the table fixes which one is reported: two leading separators give leading_separator,
    // not empty_component. A lone surrogate is bad_text because it has no UTF-8 form.
    const Row rows[] = {
        {u"", PathVerdict::empty},
        {u"/", PathVerdict::leading_separator},
        {u"\\", PathVerdict::leading_separator},
        {u".", PathVerdict::dot_component},
        {u"..", PathVerdict::dotdot_component},
        {u"..\\x", PathVerdict::dotdot_component},
        {u"a/../../x", PathVerdict::dotdot_component},
        {u"a\\..", PathVerdict::dotdot_component},
        {u"a/./b", PathVerdict::dot_component},
        {u"/abs", PathVerdict::leading_separator},
        {u"C:\\x", PathVerdict::drive_or_colon},
        {u"C:x", PathVerdict::drive_or_colon},
        {u"\\\\srv\\x", PathVerdict::leading_separator},
        {u"//srv/x", PathVerdict::leading_separator},
        {u"a:b", PathVerdict::drive_or_colon},
        {u"file.txt::$DATA", PathVerdict::drive_or_colon},
        {nul_name, PathVerdict::nul},
        {u"a//b", PathVerdict::empty_component},
        {u"a\\/b", PathVerdict::empty_component},
        {std::u16string_view(u"\xD800x", 2), PathVerdict::bad_text},
        {long_path, PathVerdict::too_long},
        {long_component, PathVerdict::too_long},
    };
    for (const auto& row : rows) {
        // The stale entry proves that a refusal also empties the output, so a caller cannot go on
        // with old components.
        V parts{"stale"};
        EXPECT_EQ(SplitRelativePath(row.text, parts), row.verdict) << PathVerdictName(row.verdict);
        EXPECT_TRUE(parts.empty());
    }
}

TEST(PathPolicy, GoodNamesSplitOnBothSeparators) {
    const std::u16string longest(255, u'a');
    struct Row {
        std::u16string_view text;
        V parts;
    };
    // Separators at the end are dropped, even two of them, whereas an empty component in the
    // middle is refused. Dots are harmless unless the component is exactly one or two of them, so
    // "..." and "..x" pass. The surrogate pair for U+1F600 becomes one character of four UTF-8
    // bytes.
    const Row rows[] = {
        {u"x", {"x"}},
        {u"a\\b/c", {"a", "b", "c"}},
        {u"dir/", {"dir"}},
        {u"dir\\\\", {"dir"}},
        {u"...", {"..."}},
        {u".hidden/..x", {".hidden", "..x"}},
        {u"K\u00e4se\\\U0001F600.txt", {"K\xC3\xA4se", "\xF0\x9F\x98\x80.txt"}},
        {longest, {std::string(255, 'a')}},
    };
    for (const auto& row : rows) {
        V parts;
        EXPECT_EQ(SplitRelativePath(row.text, parts), PathVerdict::ok);
        EXPECT_EQ(parts, row.parts);
    }
    V parts;
    // The overload for byte strings checks its input as UTF-8, where the byte FF cannot occur.
    EXPECT_EQ(SplitRelativePath(std::string_view("a/\xFF"), parts), PathVerdict::bad_text);
    EXPECT_EQ(SplitRelativePath(std::string_view("a/b"), parts), PathVerdict::ok);
    EXPECT_EQ(JoinComponents(parts), "a/b");
    EXPECT_EQ(verdict(std::u16string(259, u'a')), PathVerdict::too_long) << "one component of 259 bytes";
}

TEST_F(Tree, CreatesAndOpensBeneathTheRoot) {
    ASSERT_EQ(CreateFoldersBeneath(root, {"a", "b", "c"}), 0);
    ASSERT_EQ(CreateFoldersBeneath(root, {"a", "b"}), 0) << "existing folders are fine";
    // O_EXCL makes the open fail if the file already exists, so success means it was created here.
    const int fd = OpenBeneath(root, {"a", "b", "c", "f"}, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    struct stat st {};
    EXPECT_EQ(stat((base + "/root/a/b/c/f").c_str(), &st), 0);
    std::string leaf;
    // The walk stops one component early: the descriptor is for a/b/c and the leaf is "f". The
    // file can then be removed relative to that descriptor without resolving the path again.
    const int parent = OpenParentBeneath(root, {"a", "b", "c", "f"}, leaf);
    ASSERT_GE(parent, 0);
    EXPECT_EQ(leaf, "f");
    EXPECT_EQ(unlinkat(parent, leaf.c_str(), 0), 0);
    close(parent);
    // An empty list would name the root itself. It is refused with a negated errno value.
    EXPECT_EQ(OpenBeneath(root, {}, O_RDONLY), -EINVAL);
}

TEST_F(Tree, PlantedSymlinksLeadNowhere) {
    // A symlinked folder and a symlinked file inside the root point at the decoy.
    ASSERT_EQ(symlink((base + "/decoy").c_str(), (base + "/root/link").c_str()), 0);
    ASSERT_EQ(symlink((base + "/decoy/keep").c_str(), (base + "/root/file").c_str()), 0);
    ASSERT_EQ(symlink("../decoy", (base + "/root/rel").c_str()), 0);
    // Taken after the links are planted and before the first attempt, so a difference at the end
    // can only come from the calls in between.
    const std::string before = decoy_listing();

    // The link is tried both as a folder on the way and as the final component. O_TRUNC would do
    // its damage in the open itself, and plain O_CREAT would follow a final link, so neither may
    // get as far as the decoy.
    EXPECT_LT(OpenBeneath(root, {"link", "keep"}, O_WRONLY | O_TRUNC), 0);
    EXPECT_LT(OpenBeneath(root, {"link", "new"}, O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_LT(OpenBeneath(root, {"file"}, O_WRONLY | O_TRUNC), 0);
    EXPECT_LT(OpenBeneath(root, {"file"}, O_WRONLY | O_CREAT, 0644), 0);
    EXPECT_LT(OpenBeneath(root, {"rel", "keep"}, O_RDONLY), 0);
    EXPECT_LT(CreateFoldersBeneath(root, {"link", "sub"}), 0);
    EXPECT_LT(CreateFoldersBeneath(root, {"rel"}), 0) << "an existing symlink is not a folder of ours";
    std::string leaf;
    EXPECT_LT(OpenParentBeneath(root, {"link", "keep"}, leaf), 0);
    // Even a raw ".." that skipped the split cannot escape.
    EXPECT_LT(OpenBeneath(root, {"..", "decoy", "keep"}, O_WRONLY | O_TRUNC), 0);

    EXPECT_EQ(decoy_listing(), before);
}
