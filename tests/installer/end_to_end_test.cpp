// The installer program end to end, headless: a 7z package made from a
// fixture tree, installed (files, registry, links, firewall rules, the client
// started with its arguments), removed again, and installed while being killed
// at every journal point.
#include "compat/registry/registry.h"
#include "installer/firewall_rules.h"
#include "installer/std_string.h"
#include "installer/shell_registration.h"
#include "installer/window_directory.h"

#include "tests/installer/end_to_end_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace installer_e2e;

// Runs the real installer as a child process on the fixture's private root and judges it from
// outside: exit status, files, registry values, log text and the arguments the fake client wrote
// down. The fixture gives the test process and its children the same XDG_CONFIG_HOME, so that
// registry values written on one side can be read on the other. A launched client or a restarted
// installer outlives the run that started it, so tests poll for its traces with a time limit.
// Tests that compare snapshots first do a /repair run, because whatever a first start creates
// would otherwise count as a change.
TEST_F(EndToEnd, InstallStartsTheClientAndUninstallRemovesEverything) {
    ASSERT_EQ(Run(base + "/setup/install", {}), 0) << read_text_file(base + "/data/KTXMeetings/installer.txt");
    const std::string bin = base + "/data/KTXMeetings/bin";
    const std::string log = read_text_file(base + "/data/KTXMeetings/installer.txt");
    for (const char* name : {"KestrelMeet.exe", "tnChatApp.dll", "tnVideoApp.dll", "Wexlib.dll", "vantor.exe"}) {
        EXPECT_EQ(read_text_file(bin + "/" + name), read_text_file(base + "/tree/" + name)) << name << "\n" << log;
    }
    // The job file moves res.dat to this name, so both the new name and the old content are
    // checked.
    EXPECT_EQ(read_text_file(bin + "/res/strings.dat"), "resources");
    struct stat st {};
    ASSERT_EQ(stat((bin + "/KestrelMeet.exe").c_str(), &st), 0);
    // The fake client is a shell script and could not be started without its execute bits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(Exists(bin + "/Installer.exe"));
    EXPECT_TRUE(Exists(base + "/data/KTXMeetings/uninstall/Installer.exe"));
    // The working folders must be gone after a successful install. The snapshot lists paths across
    // the root, so one text search finds a leftover backup in any folder it covers.
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings/install_src"));
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings/tmp_bin"));
    EXPECT_EQ(Snapshot().find(".ktxbak"), std::string::npos);

    // Registry.
    EXPECT_EQ(RegString(kUninstallKey, "InstallLocation"), FromUtf8(bin));
    EXPECT_EQ(RegString(kUninstallKey, "UninstallString"),
              FromUtf8("\"" + base + "/data/KTXMeetings/uninstall/Installer.exe\" /uninstall"));
    EXPECT_EQ(RegString("Software\\Classes\\tarnktx\\shell\\open\\command", ""),
              FromUtf8("\"" + bin + "/KestrelMeet.exe\" \"--url=%1\""));
    EXPECT_EQ(RegString("Software\\Classes\\.dqmtg", "Content Type"), u"application/x-dqmtg-launcher");
    EXPECT_EQ(RegString("Software\\KTXMeetings\\Config", "channel"), u"stable");
    EXPECT_EQ(RegString(kPerInstallKey, "from"), u" ");
    // The job file also asks for a value under hklm. A per-user install must not carry that out,
    // so the machine-wide key must not even open.
    compat::registry::key machine;
    EXPECT_NE(machine.open({compat::registry::hive::local_machine}, "Software\\KTXMeetings\\Config"), 0);

    // Links, valid entries with the final target.
    const std::string desktopLink = base + "/home/Desktop/Kestrel Meet.desktop";
    const std::string menuLink = base + "/data/applications/Kestrel Meet/Kestrel Meet.desktop";
    for (const std::string& link : {desktopLink, menuLink}) {
        ASSERT_TRUE(Exists(link)) << link << "\n" << log;
        test_support::run_options options;
        options.capture_err = true;
        const auto check = test_support::run_program({"desktop-file-validate", link}, options);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_NE(read_text_file(link).find(bin + "/KestrelMeet.exe"), std::string::npos) << read_text_file(link);
    }

    // Three firewall rules, added once by the elevated copy.
    const auto rules = ReadFirewallRules();
    // An assertion rather than an expectation, because the next lines index into the list.
    ASSERT_EQ(rules.size(), 3u) << log;
    EXPECT_EQ(rules[0].program, bin + "/KestrelMeet.exe");
    EXPECT_EQ(rules[1].program, bin + "/vantor.exe");

    // The client was started with the install's arguments.
    std::string args;
    // Waits at most 30 seconds (3000 times 10 ms). The fake client writes a temporary file and
    // renames it, so once the file exists it is complete.
    for (int i = 0; i < 3000 && !Exists(base + "/client-args"); ++i) usleep(10000);
    args = read_text_file(base + "/client-args");
    // The script prints only its parameters, so the program name on the first line shows that the
    // installer passes it as an ordinary argument.
    EXPECT_EQ(args, "KestrelMeet.exe\n--promptupdateaction=installed\n");

    // The uninstaller copy removes everything again.
    ASSERT_EQ(Run(base + "/data/KTXMeetings/uninstall/Installer.exe", {"/uninstall"}), 0);
    EXPECT_FALSE(Exists(bin));
    // The uninstaller was started from inside this folder and must still remove it, its own copy
    // and the log included.
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings"));
    EXPECT_FALSE(Exists(desktopLink));
    EXPECT_FALSE(Exists(base + "/data/applications/Kestrel Meet"));
    EXPECT_EQ(RegString(kUninstallKey, "InstallLocation"), u"<missing>");
    EXPECT_EQ(RegString("Software\\Classes\\tarnktx", ""), u"<missing>");
    EXPECT_EQ(RegString(kPerInstallKey, "from"), u"<missing>");
}

// The environment variable makes the run count as elevated. It hands the work to a second run
// marked /normal.priviledge, and that marker is what keeps the second from restarting yet again.
TEST_F(EndToEnd, ElevatedUninstallRunsAgainAsTheDesktopUser) {
    ASSERT_EQ(Run(base + "/setup/install", {"/uninstall", "/silent"}, {"VANTOR_INSTALL_ELEVATED=1"}), 0);
    // The restarted run is not waited for by the first: wait (bounded) for its end in the log.
    const std::string log = base + "/data/KTXMeetings/installer.txt";
    std::string text;
    // At most a minute: 600 rounds of 100 ms.
    for (int i = 0; i < 600 && text.find("[Main] stop, current time") == std::string::npos; ++i) {
        usleep(100 * 1000);
        text = read_text_file(log);
    }
    ASSERT_NE(text.find("[Main] stop, current time"), std::string::npos) << text;
    // Captures the text by reference, so the same counter works on the log read again at the end.
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("[Main] uninstall under high priviledge, need to restart"), 1u);
    EXPECT_EQ(count("[Main] uninstall as normal privilege, current time: ["), 1u);
    EXPECT_EQ(count("[Main] Command line parameter:/uninstall /silent /normal.priviledge"), 1u) << text;
    EXPECT_EQ(count("[Main] start, current time"), 2u);
    // The first run ends at the restart: one stop, from the second.
    EXPECT_EQ(count("[Main] stop, current time"), 1u);
    // Without the marker an elevated uninstall restarts nobody.
    ASSERT_EQ(Run(base + "/setup/install", {"/uninstall", "/silent", "/normal.priviledge"},
                  {"VANTOR_INSTALL_ELEVATED=1"}),
              0);
    // This run did its own work and was waited for, so no polling is needed. The log still holds
    // the earlier runs, so a total of one means this run added no restart.
    text = read_text_file(log);
    EXPECT_EQ(count("need to restart"), 1u);
}

TEST_F(EndToEnd, UntrustedPackageChangesNothing) {
    // Makes the log folder before the first snapshot. The log file itself is left out of
    // snapshots, so the refusal written there does not count as a change.
    ASSERT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
    const std::string before = Snapshot();
    // Without the digest in its environment the installer does not trust the package. The run
    // still exits with 0, and only the log shows the refusal.
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("VANTOR_INSTALL_TRUSTED_SHA256=", 0) == 0; }),
              env.end());
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    EXPECT_NE(read_text_file(base + "/data/KTXMeetings/installer.txt").find("Code:10083"), std::string::npos);
    const std::string after = Snapshot();
    EXPECT_TRUE(after == before) << Difference(before, after);
}

TEST_F(EndToEnd, KilledAtEveryJournalPointTheNextStartPutsTheMachineBack) {
    // A first run makes the log folder; a value in the hive makes the hive.
    ASSERT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
    // An unrelated value that has to survive the kills and recoveries along with everything else.
    compat::registry::key other;
    ASSERT_EQ(other.create({}, "Software\\Other"), 0);
    ASSERT_EQ(other.set_dword("kept", 7), 0);
    // The helper stops at the first run that is not killed, so a low count would mean its
    // comparisons had checked little or nothing. The lower bound rules that out.
    EXPECT_GT(KillAtEveryJournalPoint({"/silent"}), 20u) << "every change is journaled";
}

TEST_F(EndToEnd, InstallVantorFillsTwoCopiesWhoseNamesDifferInCase) {
    // Two product roots that differ only in case, each with an installed copy.
    for (std::string& e : env) {
        // Moves the state folder to "Data" beside the existing "data", which gives the installer a
        // second product root. The two are separate folders only on a case-sensitive file system.
        if (e.rfind("XDG_STATE_HOME=", 0) == 0) e = "XDG_STATE_HOME=" + base + "/Data";
    }
    const std::string copies[] = {base + "/data/KTXMeetings/bin", base + "/Data/KTXMeetings/bin"};
    for (const std::string& copy : copies) {
        ASSERT_EQ(test_support::run_program({"mkdir", "-p", copy}).status, 0);
        for (const char* name : {"KestrelMeet.exe", "tnChatApp.dll", "tnVideoApp.dll", "Wexlib.dll"}) {
            WriteFile(copy + "/" + name, "installed");
        }
        WriteFile(copy + "/vantor.exe", "old vantor");
    }
    // Only vantor.exe and Wexlib.dll go into the cabinet. The different contents show later which
    // files were replaced: those two must change, while KestrelMeet.exe must still read
    // "installed".
    WriteFile(base + "/tree/vantor.exe", "new vantor");
    test_support::run_options options;
    options.capture_err = true;
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "/tree' && gcab -c -z '" + base +
                                                         "/setup/Vantor.CAB' vantor.exe Wexlib.dll"},
                                        options)
                  .status,
              0);
    // The fixture's digest belongs to the 7z package. Run drops an inherited variable when an
    // extra one has the same name, so the child sees only this digest.
    const std::string cabDigest = test_support::run_program({"sha256sum", base + "/setup/Vantor.CAB"}).out.substr(0, 64);
    // The meeting client's toolbar window hears about it (9916).
    setenv("XDG_RUNTIME_DIR", (base + "/runtime").c_str(), 1);
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<uint32_t> messages;
    // Declared after the mutex, the condition variable and the vector, so it is destroyed before
    // them; its callback holds references to all three.
    cross_window::PublishedWindow toolbar;
    ASSERT_TRUE(toolbar.Publish(u"QNToolBarParentWndClass", u"", true, [&](const cross_window::Delivered& d) {
        std::lock_guard lock(mutex);
        messages.push_back(d.message);
        arrived.notify_all();
    }));
    ASSERT_EQ(Run(base + "/setup/install", {"/installvantor"}, {"VANTOR_INSTALL_TRUSTED_SHA256=" + cabDigest}), 0);
    {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so a message that came while the installer was
        // still running is not missed. Two copies were filled, yet a single message is expected.
        arrived.wait_for(lock, std::chrono::seconds(30), [&] { return !messages.empty(); });
        EXPECT_EQ(messages, std::vector<uint32_t>{9916});
    }
    unsetenv("XDG_RUNTIME_DIR");
    for (const std::string& copy : copies) {
        EXPECT_EQ(read_text_file(copy + "/vantor.exe"), "new vantor")
            << copy << "\n" << read_text_file(base + "/data/KTXMeetings/installer.txt");
        EXPECT_EQ(read_text_file(copy + "/Wexlib.dll"), "content of Wexlib.dll") << copy;
        EXPECT_EQ(read_text_file(copy + "/KestrelMeet.exe"), "installed") << copy;
        EXPECT_FALSE(Exists(copy + "/.ktxvantor"));
    }
}

TEST_F(EndToEnd, EditionOfThePackageInstallerStartsItsClientAndTheRunQuits) {
    // The edition's client lies in its Program Files folder; the launch of an
    // edition's client finds it by searching the product's folders, not
    // through the registered InstallLocation (which names an empty folder).
    const std::string bin = base + "/pf/Kestrel Meet(64bit)/bin";
    ASSERT_EQ(test_support::run_program({"mkdir", "-p", bin, base + "/opt/bin", base + "/config/vantor"}).status, 0);
    // The same argument-recording script as in the fixture tree, so a start from this folder
    // leaves its trace in client-args.
    WriteFile(bin + "/KestrelMeet.exe", read_text_file(base + "/tree/KestrelMeet.exe"), 0755);
    for (const char* lib : {"/tnChatApp.dll", "/tnVideoApp.dll", "/Wexlib.dll"}) WriteFile(bin + lib, "library", 0644);
    compat::registry::key entry;
    ASSERT_EQ(entry.create({}, kUninstallKey), 0);
    ASSERT_EQ(entry.set_string("InstallLocation", FromUtf8(base + "/opt/bin")), 0);
    // Version 5.1.0 lies above the threshold for editions, so this product counts as an installed
    // edition.
    WriteFile(base + "/config/vantor/msi-related-products", "{0A1B2C3D-0000-4000-8000-000000000001} 5.1.0\n");
    // The user name is one argument containing a space, without quotes. It must reach the client's
    // URL whole, as guest%20user.
    ASSERT_EQ(Run(base + "/setup/install", {"--conf.no=5", "--uname=guest user"}, {"VANTOR_PROGRAM_FILES=" + base + "/pf"}),
              0);
    for (int i = 0; i < 3000 && !Exists(base + "/client-args"); ++i) usleep(10000);
    EXPECT_EQ(read_text_file(base + "/client-args"), "--url=tarnktx://win.launch?confno=5&uname=guest%20user&\n");
    // The run only started the edition's client and installed no copy of its own.
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings/bin"));
}

}  // namespace
