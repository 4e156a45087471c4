// Ending the product's processes, and the firewall rule store.
#include "compat/clock/clock.h"
#include "installer/firewall_rules.h"
#include "installer/install_error.h"
#include "installer/process_tools.h"

#include "tests/installer/client_processes.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_proc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        ResetInstallErrors();
    }
    void TearDown() override { test_support::run_program({"rm", "-rf", base}); }

    // A fake meeting client: a copy of sleep named KestrelMeet.exe (its comm
    // and its program path both say so), optionally deaf to SIGTERM.
    test_support::child_process StartClient(bool ignoreTerm) {
        mkdir((base + "/bin").c_str(), 0755);
        test_support::run_program({"cp", "/bin/sleep", base + "/bin/KestrelMeet.exe"});
        const std::string script = std::string(ignoreTerm ? "trap '' TERM; " : "") + "echo ready; exec '" + base +
                                   "/bin/KestrelMeet.exe' 1000";
        test_support::child_process child({"/bin/sh", "-c", script});
        std::string line;
        EXPECT_TRUE(child.read_line(line, 10000));
        // Wait until the exec has happened: the comm is the client's.
        for (int i = 0; i < 1000; ++i) {
            std::ifstream comm("/proc/" + std::to_string(child.pid()) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "KestrelMeet.exe") break;
            usleep(2000);
        }
        return child;
    }

    std::string base;
};

using Processes = TempDir;

TEST_F(Processes, ConfAppWaitEndsAtOnceWithoutAClient) {
    ASSERT_EQ(test_support::WaitUntilNoClientRuns(), "");
    compat::manual_clock clock(5000);
    compat::scoped_clock_source guard(clock);
    uint64_t slept = 0;
    EXPECT_TRUE(TerminateConfApp([&](uint32_t ms) {
        slept += ms;
        clock.advance_ms(ms);
    }));
    EXPECT_EQ(slept, 500u);
}

TEST_F(Processes, ConfAppWaitGivesUpAfterFifteenSeconds) {
    auto client = StartClient(false);
    compat::manual_clock clock(5000);
    compat::scoped_clock_source guard(clock);
    uint64_t slept = 0;
    EXPECT_FALSE(TerminateConfApp([&](uint32_t ms) {
        slept += ms;
        clock.advance_ms(ms);
    }));
    EXPECT_GE(slept, 15000u);
    EXPECT_LE(slept, 15500u);
    InstallErrorRecord last;
    ASSERT_TRUE(GetLastInstallError(last));
    EXPECT_EQ(last.code, 13000u);
    EXPECT_EQ(last.context, 3u);
}

TEST_F(Processes, ClientsAreFoundAndEndedEvenWhenDeafToTerm) {
    for (bool deaf : {false, true}) {
        auto client = StartClient(deaf);
        std::string folder;
        ASSERT_TRUE(FindRunningInstance(folder));
        EXPECT_EQ(folder, base + "/bin");
        EXPECT_TRUE(TerminateApp("KestrelMeet.exe"));
        EXPECT_FALSE(FindRunningInstance(folder));
        EXPECT_EQ(client.wait(), 128 + (deaf ? SIGKILL : SIGTERM));
    }
}

TEST_F(Processes, ElevationCanBeRefused) {
    setenv("VANTOR_INSTALL_DENY_ELEVATION", "1", 1);
    EXPECT_EQ(LaunchElevatedSelf({"/addfwexception"}), 0u);
    EXPECT_FALSE(IsCurrentUserAdminAccount());
    unsetenv("VANTOR_INSTALL_DENY_ELEVATION");
    EXPECT_TRUE(IsCurrentUserAdminAccount());
    EXPECT_FALSE(IsRunningAsAdmin());
}

class Firewall : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    }
    void TearDown() override {
        DestroyFirewallUtil();
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("VANTOR_INSTALL_ELEVATED");
        TempDir::TearDown();
    }
};

TEST_F(Firewall, RulesAreAddedOnlyByTheElevatedCopyAndFoundAgain) {
    EXPECT_FALSE(HasProductFirewallRules("/opt/km/bin/"));
    EXPECT_FALSE(AddFirewallRules("/opt/km/bin"));
    EXPECT_TRUE(ReadFirewallRules().empty());
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    // The manager looks up with a trailing separator, the elevated copy adds
    // with one more: the same rules.
    ASSERT_TRUE(AddFirewallRules("/opt/km/bin\\"));
    EXPECT_TRUE(HasProductFirewallRules("/opt/km/bin/"));
    EXPECT_TRUE(HasProductFirewallRules("/opt/km/bin"));
    EXPECT_FALSE(HasProductFirewallRules("/opt/KM/bin"));
    const auto rules = ReadFirewallRules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].name, "KTX Meetings");
    EXPECT_EQ(rules[0].program, "/opt/km/bin/KestrelMeet.exe");
    EXPECT_EQ(rules[0].protocol, 17);
    EXPECT_EQ(rules[1].localPorts, "5000,7000,7100,50000,7200-17210,8888");
    EXPECT_EQ(rules[2].grouping, "Fenwick Meetings");
    // Adding again adds duplicates, as the system's firewall does.
    ASSERT_TRUE(AddFirewallRules("/opt/km/bin"));
    EXPECT_EQ(ReadFirewallRules().size(), 6u);
    struct stat st {};
    ASSERT_EQ(stat(FirewallStorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(Firewall, LookupRules) {
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    ASSERT_TRUE(CreateFirewallUtil());
    ASSERT_TRUE(AddFirewallException("/p/any.exe", "any", FirewallProtocol::Any, "ignored"));
    ASSERT_TRUE(AddFirewallException("/p/tcp.exe", "tcp", FirewallProtocol::Tcp, "1-2"));
    // A disabled and a blocking rule, written as another tool would.
    {
        std::ofstream store(FirewallStorePath(), std::ios::app);
        store << "off\tg\td\t1\t/p/off.exe\t17\t9\t2147483647\t0\n";
        store << "block\tg\td\t0\t/p/block.exe\t17\t9\t2147483647\t1\n";
    }
    struct Row {
        const char* program;
        FirewallProtocol protocol;
        const char* ports;
        bool found;
    } rows[] = {
        {"/p/any.exe", FirewallProtocol::Udp, "5", true},   {"/p/any.exe", FirewallProtocol::Tcp, "", true},
        {"/p/tcp.exe", FirewallProtocol::Tcp, "1-2", true}, {"/p/tcp.exe", FirewallProtocol::Tcp, "1-3", false},
        {"/p/tcp.exe", FirewallProtocol::Udp, "1-2", false}, {"/p/tcp.exe", FirewallProtocol::Any, "x", true},
        {"/p/TCP.exe", FirewallProtocol::Tcp, "1-2", false}, {"/p/off.exe", FirewallProtocol::Udp, "9", false},
        {"/p/block.exe", FirewallProtocol::Udp, "9", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(HasFirewallRule(row.program, row.protocol, row.ports), row.found) << row.program << " " << row.ports;
    }
    DestroyFirewallUtil();
    EXPECT_FALSE(HasFirewallRule("/p/any.exe", FirewallProtocol::Udp, "5"));
}

// What the installer finds decides whether it asks for the rules: nothing
// to ask when no store can be had (a configuration folder that cannot hold
// one) or when all three are there; one missing rule is enough to ask.
TEST_F(Firewall, CheckOfTheProductRules) {
    EXPECT_EQ(CheckProductFirewallRules("/opt/km/bin"), FirewallCheck::missing);
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    ASSERT_TRUE(CreateFirewallUtil());
    // The client's rule alone.
    ASSERT_TRUE(
        AddFirewallException("/opt/km/bin/KestrelMeet.exe", "KTX Meetings", FirewallProtocol::Udp, "7200-17210"));
    DestroyFirewallUtil();
    EXPECT_EQ(CheckProductFirewallRules("/opt/km/bin"), FirewallCheck::missing);
    ASSERT_TRUE(AddFirewallRules("/opt/km/bin"));
    EXPECT_EQ(CheckProductFirewallRules("/opt/km/bin/"), FirewallCheck::complete);

    const std::string elsewhere = base + "/elsewhere";
    // A configuration folder whose "vantor" is a file holds no store.
    mkdir(elsewhere.c_str(), 0700);
    ASSERT_TRUE(std::ofstream(elsewhere + "/vantor").good());
    setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
    EXPECT_FALSE(CreateFirewallUtil());
    EXPECT_EQ(CheckProductFirewallRules("/opt/km/bin"), FirewallCheck::unavailable);
    EXPECT_FALSE(AddFirewallRules("/opt/km/bin"));
}

// One firewall object per process: a second creation answers the existing
// one's readiness; only after its destruction is the store looked for again.
TEST_F(Firewall, OneFirewallObjectUntilItIsDestroyed) {
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    EXPECT_FALSE(AddFirewallException("/p/a.exe", "a", FirewallProtocol::Udp, "1")) << "no object yet";
    ASSERT_TRUE(CreateFirewallUtil());
    const std::string elsewhere = base + "/elsewhere";
    mkdir(elsewhere.c_str(), 0700);
    ASSERT_TRUE(std::ofstream(elsewhere + "/vantor").good());
    const std::string good = std::getenv("XDG_CONFIG_HOME");
    setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
    EXPECT_TRUE(CreateFirewallUtil()) << "the existing object answers";
    DestroyFirewallUtil();
    EXPECT_FALSE(CreateFirewallUtil()) << "a new object finds no store";
    EXPECT_FALSE(HasFirewallRule("/p/a.exe", FirewallProtocol::Any, ""));
    EXPECT_FALSE(AddFirewallException("/p/a.exe", "a", FirewallProtocol::Udp, "1"));
    DestroyFirewallUtil();
    setenv("XDG_CONFIG_HOME", good.c_str(), 1);
    unsetenv("VANTOR_INSTALL_ELEVATED");
}

// The elevated copy's two programs are the ones given: the client's rule
// names the first, the host's two the second.
TEST_F(Firewall, RulesForTheGivenPrograms) {
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    ASSERT_TRUE(AddFirewallRules("/a/client.exe", "/b/host.exe"));
    std::vector<std::pair<std::string, int32_t>> written;
    for (const FirewallRule& rule : ReadFirewallRules()) written.emplace_back(rule.program, rule.protocol);
    const std::vector<std::pair<std::string, int32_t>> expected = {
        {"/a/client.exe", 17}, {"/b/host.exe", 6}, {"/b/host.exe", 17}};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(AddFirewallRule("/a/x.exe", "x", FirewallProtocol::Any, "1"), firewall_result::ok);
    EXPECT_EQ(ReadFirewallRules().back().localPorts, "") << "no ports for a rule of any protocol";
    unsetenv("VANTOR_INSTALL_ELEVATED");
    EXPECT_EQ(AddFirewallRule("/a/y.exe", "y", FirewallProtocol::Tcp, "1"), firewall_result::access_denied);
    EXPECT_EQ(ReadFirewallRules().size(), 4u);
}

// The elevated start: the program folder is made first (the rules name
// programs in it); an empty installer path or a refused elevation starts
// nothing; a started copy gets the switch and the folder.
TEST_F(Firewall, ElevatedCopyIsAskedWithTheFolder) {
    const std::string bin = base + "/new/bin";
    EXPECT_EQ(LaunchAddFirewallExceptionInstaller("", bin + "/"), 0u);
    setenv("VANTOR_INSTALL_DENY_ELEVATION", "1", 1);
    EXPECT_EQ(LaunchAddFirewallExceptionInstaller("/bin/sh", bin + "/"), 0u);
    unsetenv("VANTOR_INSTALL_DENY_ELEVATION");
    struct stat st {};
    EXPECT_EQ(stat(bin.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A stand-in installer writes what it was started with.
    const std::string fake = base + "/fake-install";
    {
        std::ofstream script(fake);
        script << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$1\" \"$2\" \"$VANTOR_INSTALL_ELEVATED\" > '" << base
               << "/asked'\n";
    }
    chmod(fake.c_str(), 0755);
    const uint32_t pid = LaunchAddFirewallExceptionInstaller(fake, bin + "/");
    ASSERT_NE(pid, 0u);
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), static_cast<pid_t>(pid));
    std::ifstream asked(base + "/asked");
    std::string line;
    std::getline(asked, line);
    EXPECT_EQ(line, "/addfwexception|--bin_home=" + bin + "|1");
}

}  // namespace
