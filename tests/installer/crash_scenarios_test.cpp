// The real installer killed in the middle of an upgrade over an installed
// copy and of an uninstall, before every journal point and at seeded moments
// from outside: the next start leaves the machine as it was before the run,
// or as the finished run left it.
#include "tests/installer/end_to_end_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using namespace installer_e2e;

class CrashScenarios : public EndToEnd {
protected:
    // An installed copy, then a newer package: a changed file, a new file, one fewer.
    void InstallThenMakeANewerPackage() {
        ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
        WriteFile(base + "/tree/tnChatApp.dll", "content of tnChatApp.dll, version 2");
        WriteFile(base + "/tree/Wexlib.dll", "content of Wexlib.dll, version 2");
        Repack();
    }
};

}  // namespace

TEST_F(CrashScenarios, UpgradeKilledAtEveryJournalPoint) {
    InstallThenMakeANewerPackage();
    EXPECT_GT(KillAtEveryJournalPoint({"/silent"}), 20u);
}

TEST_F(CrashScenarios, UninstallKilledAtEveryJournalPoint) {
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    EXPECT_GT(KillAtEveryJournalPoint({"/uninstall", "/silent"}), 5u);
}

TEST_F(CrashScenarios, SeededKillsFromOutsideDuringTheUpgrade) {
    InstallThenMakeANewerPackage();
    const std::string pristine = base + ".pristine";
    ASSERT_EQ(test_support::run_program({"cp", "-a", base, pristine}).status, 0);
    const std::string before = Snapshot();
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    const std::string finished = Snapshot();
    // Kill moments spread over a run (the run itself takes a few hundred
    // milliseconds here); whichever moment a kill lands on, only the two
    // states are allowed.
    std::mt19937 seeded(46);
    std::uniform_int_distribution<int> delayMs(0, 1500);
    int landedBefore = 0;
    int landedAfter = 0;
    for (int round = 0; round < 8; ++round) {
        test_support::run_program({"rm", "-rf", base});
        test_support::run_program({"cp", "-a", pristine, base});
        const int delay = delayMs(seeded);
        test_support::spawn_options options;
        options.out = test_support::stream::inherit;
        options.env = env;
        test_support::child_process child({base + "/setup/install", "/silent"}, options);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        if (!child.try_wait()) kill(child.pid(), SIGKILL);
        child.wait();
        ASSERT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
        const std::string after = Snapshot();
        if (after == before) {
            ++landedBefore;
        } else {
            EXPECT_TRUE(after == finished) << "kill after " << delay << " ms:\n" << Difference(finished, after);
            ++landedAfter;
        }
    }
    EXPECT_EQ(landedBefore + landedAfter, 8);
    test_support::run_program({"rm", "-rf", pristine});
}
