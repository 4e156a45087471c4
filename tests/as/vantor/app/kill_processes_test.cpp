// Ending processes by name: only the named program of this user, never this
// process, with names checked before anything is looked up.
#include "as/vantor/app/system_queries.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// A copy of sleep(1) under a name no other program has.
struct renamed_sleep {
    renamed_sleep(const std::string& name) {
        // Beside the test program: a temporary folder may not allow running programs.
        std::string tmpl = (fs::read_symlink("/proc/self/exe").parent_path() / "kill-test-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        path = dir + "/" + name;
        fs::copy_file("/bin/sleep", path);
        fs::permissions(path, fs::perms::owner_all);
    }
    ~renamed_sleep() { fs::remove_all(dir); }
    std::string dir, path;
};

TEST(KillProcessesByName, EndsEveryInstanceOfTheNamedProgramAndNothingElse) {
    const std::string name = "vkt" + std::to_string(::getpid()) + "Prog";
    renamed_sleep prog(name);
    renamed_sleep other(name + "x");
    test_support::spawn_options quiet;
    quiet.out = test_support::stream::null;
    test_support::child_process a({prog.path, "60"}, quiet);
    test_support::child_process b({prog.path, "60"}, quiet);
    test_support::child_process c({other.path, "60"}, quiet);
    ASSERT_TRUE(a.started() && b.started() && c.started());

    // The name ignores case, and the ".exe" form also names the program.
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(kill_processes_by_name((upper + ".EXE").c_str(), -1));
    int status = 0;
    EXPECT_EQ(a.wait(), 128 + SIGKILL);
    EXPECT_EQ(b.wait(), 128 + SIGKILL);
    EXPECT_FALSE(c.try_wait(&status));  // a longer name is another program
    (void)status;
}

TEST(KillProcessesByName, RefusesBadNamesAndSparesTheCaller) {
    EXPECT_FALSE(kill_processes_by_name(nullptr, -1));
    EXPECT_FALSE(kill_processes_by_name("", -1));
    EXPECT_FALSE(kill_processes_by_name("../sleep", -1));
    EXPECT_FALSE(kill_processes_by_name(std::string(300, 'a').c_str(), -1));
    // The caller is never a candidate. Its own program name would also reach
    // other runs of this test, so a private copy runs this check: it calls
    // itself by its own name and must survive to report.
    const std::string name = "vks" + std::to_string(::getpid());
    renamed_sleep prog(name);
    fs::remove(prog.path);
    fs::copy_file("/proc/self/exe", prog.path);
    fs::permissions(prog.path, fs::perms::owner_all);
    const test_support::run_result r =
        test_support::run_program({prog.path, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=KillProcessesByName.DISABLED_SelfCheck"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Run only by the test above, under a private name (disabled in the program's
// own run, so that it is neither a pass nor a skip there).
TEST(KillProcessesByName, DISABLED_SelfCheck) {
    const std::string self = fs::read_symlink("/proc/self/exe").filename();
    if (self.rfind("vks", 0) != 0) GTEST_SKIP() << "runs under a private name only";
    EXPECT_TRUE(kill_processes_by_name(self.c_str(), -1));
}

}  // namespace
