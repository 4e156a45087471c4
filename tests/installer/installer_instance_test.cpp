// The single-instance check: the first run holds the instance lock, a second
// one stops and brings the running installer's window forward (message
// 2024), and the helper commands go on beside a running installer.
#include "installer/installer_app.h"
#include "installer/installer_messages.h"
#include "installer/window_directory.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Gives each test its own empty XDG_RUNTIME_DIR, so nothing left there by an earlier run or a real
// installer can affect the instance check.
class InstallerInstance : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/installer_instance_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_RUNTIME_DIR");
        test_support::run_program({"rm", "-rf", base});
    }
    static CInstallerCommandLine Parsed(std::u16string_view text) {
        CInstallerCommandLine c;
        c.Parse(text);
        return c;
    }
    std::string base;
};

TEST_F(InstallerInstance, SecondRunStopsAndHelpersGoOn) {
    int first = -1;
    ASSERT_TRUE(IsFirstInstance(Parsed(u"/silent"), first));
    ASSERT_GE(first, 0);

    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<uint32_t> messages;
    // Declared after the mutex, condition variable and vector that its handler captures by
    // reference, so it is destroyed before them.
    cross_window::PublishedWindow running;
    ASSERT_TRUE(running.Publish(kInstallerWindowClass, u"", false, [&](const cross_window::Delivered& d) {
        std::lock_guard lock(mutex);
        messages.push_back(d.message);
        arrived.notify_all();
    }));

    for (std::u16string_view command : {u"/silent", u"/uninstall", u"/upgrade"}) {
        // Starting at 0 proves that a refused run has its descriptor set to -1.
        int second = 0;
        EXPECT_FALSE(IsFirstInstance(Parsed(command), second)) << std::string(command.begin(), command.end());
        EXPECT_EQ(second, -1);
    }
    {
        std::unique_lock lock(mutex);
        // The handler runs apart from this thread, so the test waits for one message per refused
        // command. The wait's result is not needed: after a timeout the comparison below fails and
        // shows what did arrive.
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return messages.size() == 3; });
        EXPECT_EQ(messages, (std::vector<uint32_t>{installer_message::activate, installer_message::activate,
                                                   installer_message::activate}));
    }
    for (std::u16string_view command :
         {u"/addfwexception", u"/installservice", u"/repair", u"/regpbx", u"/regim", u"/install_as_admin"}) {
        // A helper is allowed to run but gets no lock of its own, so true comes together with -1
        // here.
        int helper = 0;
        EXPECT_TRUE(IsFirstInstance(Parsed(command), helper)) << std::string(command.begin(), command.end());
        EXPECT_EQ(helper, -1) << "the lock stays with the first run";
    }
    // The caller owns the descriptor, and closing it gives up the lock. The next check would fail
    // if a helper had kept a hold on it.
    close(first);
    int again = -1;
    EXPECT_TRUE(IsFirstInstance(Parsed(u"/silent"), again)) << "the lock is free once the first run ends";
    EXPECT_GE(again, 0);
    close(again);
}

// A restart needs all three: an elevated process, the exact switch /uninstall, and no
// /normal.priviledge. The last one stops a restarted run from starting itself again without end.
TEST(InstallerStartUp, OnlyAnElevatedUninstallNotYetRestartedRunsAgainUnelevated) {
    const struct {
        std::u16string_view commandLine;
        bool elevated;
        bool restart;
    } cases[] = {
        {u"/uninstall", true, true},
        {u"/uninstall /silent /ignoremsi", true, true},
        {u"/uninstall", false, false},                    // already the desktop user
        {u"/uninstall /normal.priviledge", true, false},  // the restarted run
        {u"/silent", true, false},                        // not an uninstall
        {u"/UNINSTALL", true, false},                     // switches are case-sensitive
    };
    for (const auto& c : cases) {
        if (c.elevated) {
            setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
        } else {
            unsetenv("VANTOR_INSTALL_ELEVATED");
        }
        EXPECT_EQ(NeedRestartUnelevated(c.commandLine), c.restart)
            << std::string(c.commandLine.begin(), c.commandLine.end()) << " elevated " << c.elevated;
    }
    // The environment belongs to the whole process, so the variable must not reach later tests.
    unsetenv("VANTOR_INSTALL_ELEVATED");
}

}  // namespace
