/*
 * Checks the path helpers: joining and converting separators, vetting single name components, and
 * finding or creating the folders for data, configuration and runtime files. Tests that touch the
 * disk work in a temporary folder made for each test, and change the environment through an object
 * that restores it. The folder functions report refusal as an empty string, except the one that
 * creates chains, which returns an errno value.
 */
#include "compat/paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and restores them.
class scoped_env {
public:
    void set(const char* name, const char* value) {
        // Only the first change of a name saves its value. A second one, as for XDG_DATA_HOME
        // below, would otherwise save the test's own value as the original.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~scoped_env() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

private:
    // An empty optional marks a variable that was not set, so it is removed again instead of being
    // set to an empty string.
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under the build's temporary folder, removed afterwards.
class PathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array,
        // not a pointer to a literal.
        char pattern[] = "/tmp/compat_paths_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override {
        // With an error code given, remove_all reports a failure through it instead of throwing
        // out of the teardown.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    std::string root_;
    scoped_env env_;
};

// lstat looks at a link itself, not at its target. The mask keeps the set-id and sticky bits, so
// an unexpected one fails the comparison too.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(Paths, BackslashesAndJoins) {
    struct join_case {
        const char* folder;
        const char* rest;
        const char* expected;
    };
    // Exactly one slash ends up between the parts, however many they bring. An empty part adds
    // none, so "" with "a\b" stays relative.
    const join_case cases[] = {
        {"KTXMeetings\\data", "Tarnweb.ini", "KTXMeetings/data/Tarnweb.ini"},
        {"/home/u/", "a", "/home/u/a"},
        {"/home/u", "/a", "/home/u/a"},
        {"/home/u//", "\\a\\b", "/home/u/a/b"},
        {"", "a\\b", "a/b"},
        {"/x", "", "/x"},
        {"/", "etc", "/etc"},
    };
    for (const join_case& c : cases) EXPECT_EQ(compat::path_join(c.folder, c.rest), c.expected) << c.folder;
    EXPECT_EQ(compat::to_posix_path("C:\\Users\\x"), "C:/Users/x");
}

TEST(Paths, SafeComponents) {
    for (const char* good : {"Tarnweb.ini", "a", "...", "name with spaces", ".hidden"}) {
        EXPECT_TRUE(compat::is_safe_component(good)) << good;
    }
    // The length is given because the constructor would otherwise stop at the NUL and make the
    // harmless name "a".
    const std::string with_nul("a\0b", 3);
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                   std::string("..\\x"), with_nul, std::string(256, 'a')}) {
        EXPECT_FALSE(compat::is_safe_component(bad)) << bad;
    }
    std::string folder = "/data";
    EXPECT_FALSE(compat::append_component(folder, ".."));
    EXPECT_EQ(folder, "/data");
    EXPECT_TRUE(compat::append_component(folder, "cache"));
    EXPECT_EQ(folder, "/data/cache");
}

TEST_F(PathsTest, XdgFoldersFollowTheEnvironment) {
    env_.set("HOME", root_.c_str());
    env_.set("XDG_DATA_HOME", (root_ + "/data/").c_str());
    env_.set("XDG_CONFIG_HOME", (root_ + "/config").c_str());
    EXPECT_EQ(compat::app_data_folder(), root_ + "/data");
    EXPECT_EQ(compat::config_folder(), root_ + "/config");
    // Unset or relative values fall back to the home folder.
    env_.set("XDG_DATA_HOME", nullptr);
    env_.set("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(compat::app_data_folder(), root_ + "/.local/share");
    EXPECT_EQ(compat::config_folder(), root_ + "/.config");
    env_.set("HOME", nullptr);
    // XDG_DATA_HOME is still cleared here, so without HOME nothing is left to build a path from.
    EXPECT_EQ(compat::app_data_folder(), "");
}

TEST_F(PathsTest, RuntimeFolderIsPrivate) {
    const std::string xdg = root_ + "/run";
    ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
    env_.set("XDG_RUNTIME_DIR", xdg.c_str());
    EXPECT_EQ(compat::runtime_folder(), xdg);
    // A runtime folder open to others is not used; the private /tmp folder is.
    ASSERT_EQ(chmod(xdg.c_str(), 0755), 0);
    const std::string fallback = compat::runtime_folder();
    EXPECT_EQ(fallback, "/tmp/vantor-" + std::to_string(geteuid()));
    EXPECT_EQ(mode_of(fallback), 0700u);
    env_.set("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(compat::runtime_folder(), fallback);
}

TEST_F(PathsTest, PrivateFolderRefusesWhatIsNotOursAlone) {
    const std::string made = compat::private_folder(root_, "mine");
    EXPECT_EQ(made, root_ + "/mine");
    EXPECT_EQ(mode_of(made), 0700u);
    EXPECT_EQ(compat::private_folder(root_, "mine"), made);  // existing and fine

    ASSERT_EQ(mkdir((root_ + "/open").c_str(), 0700), 0);
    // The mode given to mkdir is cut by the umask; chmod sets exactly 0755.
    ASSERT_EQ(chmod((root_ + "/open").c_str(), 0755), 0);
    EXPECT_EQ(compat::private_folder(root_, "open"), "");
    EXPECT_EQ(mode_of(root_ + "/open"), 0755u);  // refused, not changed

    ASSERT_EQ(symlink(made.c_str(), (root_ + "/link").c_str()), 0);
    // The link leads to a folder that was accepted above, but a link is refused whatever it points
    // to.
    EXPECT_EQ(compat::private_folder(root_, "link"), "");
    std::ofstream(root_ + "/file") << "x";
    EXPECT_EQ(compat::private_folder(root_, "file"), "");
    EXPECT_EQ(compat::private_folder(root_, ".."), "");
}

TEST_F(PathsTest, FolderChains) {
    // Both kinds of separator are mixed on purpose; the folders between are created as well, with
    // mode 0700.
    const std::string deep = root_ + "\\a\\b/c";
    EXPECT_EQ(compat::create_folder_chain(deep), 0);
    EXPECT_TRUE(fs::is_directory(root_ + "/a/b/c"));
    EXPECT_EQ(mode_of(root_ + "/a/b"), 0700u);
    EXPECT_EQ(compat::create_folder_chain(root_ + "/a/b/c/"), 0);  // already there
    std::ofstream(root_ + "/a/file") << "x";
    EXPECT_EQ(compat::create_folder_chain(root_ + "/a/file/d"), ENOTDIR);
    EXPECT_EQ(compat::create_folder_chain(""), EINVAL);
}

}  // namespace
