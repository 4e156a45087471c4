// The install driver's job preparation: the folder variables of file and
// shortcut jobs (the temporary folders in the first phase while they are
// set), and the special folders' lookups that create a missing folder.
#include "installer/install_journal.h"
#include "installer/installer_messages.h"
#include "installer/special_folders.h"
#include "installer/std_string.h"
#include "installer/tarn_installer.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace {

// Gives each test its own directory tree and points HOME, TMPDIR and the XDG variables into it, so
// that the folders the installer derives from the environment lie below base and go away with it.
class JobPreprocess : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_preprocess_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* sub : {"/data", "/state", "/cache", "/config", "/tmp", "/home"}) mkdir((base + sub).c_str(), 0700);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("TMPDIR", (base + "/tmp").c_str(), 1);
        // Copied into a string before the setenv below, since that call replaces the value and may
        // invalidate the pointer getenv returned.
        previousHome = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", (base + "/home").c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
            unsetenv(name);
        }
        setenv("HOME", previousHome.c_str(), 1);
        test_support::run_program({"rm", "-rf", base});
    }
    std::string base;
    std::string previousHome;
};

TEST_F(JobPreprocess, FolderVariablesOfFileAndShortcutJobs) {
    InstallJournal journal;
    // The journal is begun before the driver gets it, and as it is declared first it is destroyed
    // after the driver.
    ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
    CTarnInstaller driver(journal, {});
    std::string bin;
    // The test puts no file at the package path, so this step has to succeed without one; it sets
    // up the folders that the variables below stand for.
    ASSERT_TRUE(driver.PrepareInstallResources(base + "/package.7z", bin, false));
    const std::string root = base + "/data/KTXMeetings";
    ASSERT_EQ(driver.ProgramFolder(), root + "/bin");

    FileOpJob file;
    file.src = CStdString(u"$src$/x64");
    file.dest = CStdString(u"$bin$");
    const FileOpJob a = driver.PreprocessFileOp(file, true);
    EXPECT_EQ(ToUtf8(a.src.View()), root + "/install_src/x64\\");
    EXPECT_EQ(ToUtf8(a.dest.View()), root + "/bin\\") << "no temporary folders set: the final one";
    file.dest = CStdString(u"$data$/cfg");
    // $data$ is the data folder inside the product's root, not the XDG data folder above it.
    EXPECT_EQ(ToUtf8(driver.PreprocessFileOp(file, false).dest.View()), root + "/data/cfg\\");

    ShortCutOpJob link;
    link.target = CStdString(u"$bin$/KestrelMeet.exe");
    link.iconFile = CStdString(u"$bin$/icon.png");
    link.linkFile = CStdString(u"$desktop$/Kestrel Meet.desktop");
    // Shortcut paths name files, so unlike the folders of a file job they get no backslash at the
    // end.
    const ShortCutOpJob b = driver.PreprocessShortCutOp(link);
    EXPECT_EQ(ToUtf8(b.target.View()), root + "/bin/KestrelMeet.exe");
    EXPECT_EQ(ToUtf8(b.iconFile.View()), root + "/bin/icon.png");
    EXPECT_EQ(ToUtf8(b.linkFile.View()), base + "/home/Desktop/Kestrel Meet.desktop");
    link.linkFile = CStdString(u"$startMenu$/k.desktop");
    EXPECT_EQ(ToUtf8(driver.PreprocessShortCutOp(link).linkFile.View()), base + "/data/applications/k.desktop");
    journal.Rollback();
}

TEST_F(JobPreprocess, WorkersPostToTheWindowSetLast) {
    InstallJournal journal;
    ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    CTarnInstaller driver(journal, [&](uint32_t m, uint64_t, int64_t) { first.push_back(m); });
    // Takes the place of the callback given to the constructor; both write to different lists, so
    // a message to the old one would show.
    driver.SetNotifyWindow([&](uint32_t m, uint64_t, int64_t) { second.push_back(m); });
    // A copy outside the product's folders: nothing is removed, the worker still reports.
    FoundProduct copy;
    copy.binFolder = base + "/elsewhere/bin";
    int32_t error = 0;
    ASSERT_TRUE(driver.Uninstall({copy}, error));
    // Has to come before the checks: the message is posted from a worker, and the lists it writes
    // to have no lock.
    driver.StopWorkers();
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, std::vector<uint32_t>{installer_message::uninstall_complete});
    journal.Rollback();
}

// SetUp makes the home and data folders but neither Desktop nor applications below them, so the
// stat calls succeed only if the lookups created both.
TEST_F(JobPreprocess, SpecialFolderLookupsCreateTheFolder) {
    std::string desktop;
    std::string programs;
    ASSERT_TRUE(GetDesktopPath(desktop));
    ASSERT_TRUE(GetProgramsPath(programs));
    EXPECT_EQ(desktop, base + "/home/Desktop");
    EXPECT_EQ(programs, base + "/data/applications");
    struct stat st {};
    EXPECT_EQ(stat(desktop.c_str(), &st), 0);
    EXPECT_EQ(stat(programs.c_str(), &st), 0);
    // A folder that cannot be made (a file stands on its way).
    ASSERT_EQ(test_support::run_program({"touch", base + "/blocked"}).status, 0);
    // A regular file stands where a parent directory is needed, so no folder can be made below it.
    // The lookup must then return false and leave the caller's string as it was.
    setenv("XDG_DATA_HOME", (base + "/blocked/data").c_str(), 1);
    std::string none = "unchanged";
    EXPECT_FALSE(GetProgramsPath(none));
    EXPECT_EQ(none, "unchanged");
}

}  // namespace
