// The process list, the parent and its session, the desktop shell of a
// session and its token, the taskbar's token, and starts with a token: a
// stand-in desktop shell (a copy of sleep that VANTOR_DESKTOP_SHELL names)
// runs in the test's session with an environment of its own, and a script
// reports the environment, folder and elevation marker it was started with.
#include "installer/process_token.h"
#include "installer/process_tools.h"
#include "installer/shell_execute.h"
#include "installer/window_directory.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ProcessToken : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_token_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        mkdir((base + "/runtime").c_str(), 0700);
        mkdir((base + "/folder").c_str(), 0755);
        setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
        ASSERT_EQ(test_support::run_program({"cp", "/bin/sleep", base + "/shell"}).status, 0);
        setenv("VANTOR_DESKTOP_SHELL", (base + "/shell").c_str(), 1);
        report = base + "/report";
        std::ofstream(base + "/program") << "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$(pwd)\" \"${DISPLAY:-none}\" "
                                            "\"${VANTOR_INSTALL_ELEVATED:-none}\" \"$*\" > '"
                                         << report << "'\n";
        chmod((base + "/program").c_str(), 0755);
    }
    void TearDown() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "VANTOR_DESKTOP_SHELL", "VANTOR_INSTALL_ELEVATED"}) unsetenv(name);
        shell = test_support::child_process();
        test_support::run_program({"rm", "-rf", base});
    }
    void StartShell(std::vector<std::string> env) {
        test_support::spawn_options options;
        options.out = test_support::stream::null;
        options.env = std::move(env);
        shell = test_support::child_process({base + "/shell", "60"}, options);
        ASSERT_TRUE(shell.started());
        // The copy runs its own program once /proc names it.
        for (int i = 0; i < 500; ++i) {
            char buffer[4096];
            const ssize_t n = readlink(("/proc/" + std::to_string(shell.pid()) + "/exe").c_str(), buffer, sizeof buffer);
            // The environment is readable once the new program's stack is set
            // up, a moment after its program path changes.
            std::ifstream environ("/proc/" + std::to_string(shell.pid()) + "/environ");
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == base + "/shell" &&
                environ.peek() != std::ifstream::traits_type::eof()) {
                return;
            }
            usleep(2000);
        }
        FAIL() << "the stand-in shell did not start";
    }
    // What the started program reported ("" when nothing started).
    std::string Reported(uint32_t pid) {
        if (pid == 0) return "";
        int status = 0;
        waitpid(static_cast<pid_t>(pid), &status, 0);
        std::ifstream in(report);
        std::string line;
        std::getline(in, line);
        unlink(report.c_str());
        return line;
    }
    std::string base;
    std::string report;
    test_support::child_process shell;
};

TEST_F(ProcessToken, ProcessListParentAndSession) {
    const uint32_t self = static_cast<uint32_t>(getpid());
    ProcessEntry seen;
    int visited = 0;
    ASSERT_TRUE(ForEachProcess([&](const ProcessEntry& e) {
        ++visited;
        if (e.pid != self) return false;
        seen = e;
        return true;
    }));
    ASSERT_EQ(seen.pid, self);
    EXPECT_EQ(seen.ppid, static_cast<uint32_t>(getppid()));
    EXPECT_EQ(seen.session, static_cast<int32_t>(getsid(0)));
    EXPECT_FALSE(seen.exe.empty());
    int stopped = 0;
    ForEachProcess([&](const ProcessEntry&) { return ++stopped == 1; });
    EXPECT_EQ(stopped, 1) << "the walk ends when the callback answers true";

    EXPECT_EQ(GetParentProcessId(), static_cast<uint32_t>(getppid()));
    int32_t session = -1;
    ASSERT_TRUE(GetParentSessionId(session));
    EXPECT_EQ(session, static_cast<int32_t>(getsid(static_cast<pid_t>(getppid()))));

    // A child started now is younger; an id that names no process is not older.
    usleep(20000);  // past the start time's clock tick
    test_support::spawn_options quiet;
    quiet.out = test_support::stream::null;
    test_support::child_process child({"sleep", "30"}, quiet);
    ASSERT_TRUE(child.started());
    EXPECT_FALSE(IsProcessOlderThanCurrent(static_cast<uint32_t>(child.pid())));
    EXPECT_TRUE(IsProcessOlderThanCurrent(1));
    EXPECT_FALSE(IsProcessOlderThanCurrent(0));
    EXPECT_FALSE(IsProcessOlderThanCurrent(0x7ffffff0u));
}

TEST_F(ProcessToken, DesktopShellOfTheSessionAndItsToken) {
    EXPECT_EQ(FindShellInSession(static_cast<int32_t>(getsid(0))), 0u);
    EXPECT_EQ(GetShellTokenOfParentSession(), nullptr);
    StartShell({"DISPLAY=:77", "PATH=/usr/bin:/bin"});
    const uint32_t pid = static_cast<uint32_t>(shell.pid());
    EXPECT_EQ(FindShellInSession(static_cast<int32_t>(getsid(0))), pid);
    EXPECT_EQ(FindShellInSession(static_cast<int32_t>(getsid(0)) + 100000), 0u) << "another session";

    ProcessTokenPtr token = DuplicateProcessToken(pid);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->pid, pid);
    EXPECT_FALSE(token->elevated);
    EXPECT_EQ(token->environment, (std::vector<std::string>{"DISPLAY=:77", "PATH=/usr/bin:/bin"}));
    EXPECT_EQ(DuplicateProcessToken(0), nullptr);
    EXPECT_EQ(DuplicateProcessToken(1), nullptr) << "not this user's (or not readable)";

    ProcessTokenPtr parentSession = GetShellTokenOfParentSession();
    ASSERT_NE(parentSession, nullptr);
    EXPECT_EQ(parentSession->pid, pid);

    // A start with the token: its environment and folder, not the caller's.
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    uint32_t started = 0;
    ASSERT_TRUE(RunWithToken(base + "/program", "a \"b c\"", base + "/folder", 1, token.get(), &started));
    EXPECT_EQ(Reported(started), base + "/folder|:77|none|a b c");
    started = 0;
    ASSERT_TRUE(RunWithToken("", base + "/program x", "", 1, token.get(), &started)) << "the program from the parameters";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(Reported(started), std::string(cwd) + "|:77|none|x");
    EXPECT_FALSE(RunWithToken(base + "/program", "", "", 1, nullptr));
    EXPECT_FALSE(RunWithToken("", "", "", 1, token.get()));
    EXPECT_FALSE(RunWithToken(base + "/missing", "", "", 1, token.get()));

    shell.stop();
    StartShell({"VANTOR_INSTALL_ELEVATED=1"});
    token = DuplicateProcessToken(static_cast<uint32_t>(shell.pid()));
    ASSERT_NE(token, nullptr);
    EXPECT_TRUE(token->elevated) << ::testing::PrintToString(token->environment);
}

TEST_F(ProcessToken, RunAsShellUserTakesTheTaskbarsTokenWhenElevated) {
    ShellStartContext context;
    uint32_t started = 0;
    context.startedPid = &started;
    EXPECT_EQ(GetShellTrayToken(), nullptr);
    EXPECT_FALSE(RunAsShellUser("", "", "", 1, context));

    // Not elevated: opened as the caller is.
    ASSERT_TRUE(RunAsShellUser(base + "/program", "x", "", 1, context));
    const std::string plain = Reported(started);
    EXPECT_NE(plain.find("|none|x"), std::string::npos) << plain;

    // Elevated, no taskbar: this process's rights less the marker.
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    started = 0;
    ASSERT_TRUE(RunAsShellUser(base + "/program", "y", base + "/folder", 1, context));
    const std::string noTray = Reported(started);
    EXPECT_NE(noTray.find("|none|y"), std::string::npos) << noTray;

    // Elevated with a taskbar: its process's token (here this process, whose
    // start-up environment has no marker).
    cross_window::PublishedWindow tray;
    ASSERT_TRUE(tray.Publish(u"Shell_TrayWnd", u"", true, [](const cross_window::Delivered&) {}));
    ProcessTokenPtr token = GetShellTrayToken();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->pid, static_cast<uint32_t>(getpid()));
    started = 0;
    ASSERT_TRUE(RunAsShellUser(base + "/program", "z", base + "/folder", 1, context));
    EXPECT_EQ(Reported(started).substr(0, base.size() + 7), base + "/folder");
    EXPECT_EQ(ShellExecuteSafe(shell_kind::as_shell_user, "", base + "/program", "w", "", 1, context),
              shell_result::started);
    EXPECT_NE(Reported(started).find("|none|w"), std::string::npos);
}

}  // namespace
