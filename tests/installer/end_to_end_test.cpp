// The installer program end to end, headless: a 7z package made from a
// fixture tree, installed (files, registry, links, firewall rules, the client
// started with its arguments), removed again, and installed while being killed
// at every journal point.
#include "compat/registry/registry.h"
#include "installer/firewall_rules.h"
#include "installer/std_string.h"
#include "installer/shell_registration.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

const char* kJobFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<Tarn>
  <install>
    <fileop>
      <file op="add" name="KestrelMeet.exe" src="$src$" dest="$bin$"/>
      <file op="add" name="tnChatApp.dll" src="$src$" dest="$bin$"/>
      <file op="add" name="tnVideoApp.dll" src="$src$" dest="$bin$"/>
      <file op="add" name="Wexlib.dll" src="$src$" dest="$bin$"/>
      <file op="add" name="vantor.exe" src="$src$" dest="$bin$"/>
      <file op="addDir" dest="$bin$\res"/>
      <file op="move" name="res.dat" src="$src$\res" dest="$bin$\res" destname="strings.dat"/>
    </fileop>
    <regop>
      <reg op="adddir" root="hkcu" path="Software\KTXMeetings" tarnDir="Config"/>
      <reg op="addkey" root="hkcu" path="Software\KTXMeetings" tarnDir="Config" key="channel" value="stable" type="string"/>
      <reg op="addkey" root="hklm" path="Software\KTXMeetings" tarnDir="Config" key="evil" value="1" type="string"/>
    </regop>
    <shortcutop>
      <shortcut op="add" target="$bin$\KestrelMeet.exe" linkFile="$desktop$\Kestrel Meet.lnk" description="Kestrel Meet" needAppID="1"/>
      <shortcut op="addDir" target="$startMenu$\Kestrel Meet"/>
      <shortcut op="add" target="$bin$\KestrelMeet.exe" linkFile="$startMenu$\Kestrel Meet\Kestrel Meet.lnk"/>
    </shortcutop>
  </install>
</Tarn>
)";

// Everything below the test root but the log, the runtime folder and the setup folder.
const char* kSnapshot = R"(
import hashlib, os, sys
root = sys.argv[1]
def store(p):
    try:
        return os.getxattr(p, 'user.vantor.attributes', follow_symlinks=False).decode()
    except OSError:
        return '-'
skip = {'runtime', 'setup', 'data/KTXMeetings/installer.txt'}
for dirpath, dirs, files in os.walk(root):
    dirs.sort()
    rel_dir = os.path.relpath(dirpath, root)
    dirs[:] = [d for d in dirs if os.path.normpath(os.path.join(rel_dir, d)) not in skip]
    for name in sorted(dirs + files):
        p = os.path.join(dirpath, name)
        rel = os.path.normpath(os.path.relpath(p, root))
        if rel in skip:
            continue
        st = os.lstat(p)
        if os.path.islink(p):
            print(rel, 'link', os.readlink(p))
        elif os.path.isdir(p):
            print(rel, 'dir', oct(st.st_mode & 0o7777))
        else:
            print(rel, 'file', oct(st.st_mode & 0o7777), hashlib.sha256(open(p, 'rb').read()).hexdigest(), store(p))
)";

// The lines only one of two snapshots has.
std::string Difference(const std::string& a, const std::string& b) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            out.push_back(text.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto x = lines(a);
    const auto y = lines(b);
    std::string diff;
    for (const auto& l : x) {
        if (!std::binary_search(y.begin(), y.end(), l)) diff += "- " + l + "\n";
    }
    for (const auto& l : y) {
        if (!std::binary_search(x.begin(), x.end(), l)) diff += "+ " + l + "\n";
    }
    return diff;
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("INSTALL_BIN");
        ASSERT_NE(bin, nullptr);
        char tmpl[] = "/tmp/installer_e2e_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* sub : {"/home", "/data", "/config", "/state", "/cache", "/runtime", "/tmp", "/setup", "/tree",
                                "/tree/res"}) {
            mkdir((base + sub).c_str(), 0755);
        }
        chmod((base + "/runtime").c_str(), 0700);
        ASSERT_EQ(test_support::run_program({"cp", bin, base + "/setup/install"}).status, 0);
        WriteFile(base + "/tree/Install.xml", kJobFile);
        // The fake meeting client writes the arguments it was started with.
        WriteFile(base + "/tree/KestrelMeet.exe",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$CLIENT_ARGS_FILE.tmp\" && mv \"$CLIENT_ARGS_FILE.tmp\" "
                  "\"$CLIENT_ARGS_FILE\"\n",
                  0755);
        for (const char* name : {"tnChatApp.dll", "tnVideoApp.dll", "Wexlib.dll", "vantor.exe"}) {
            WriteFile(base + "/tree/" + name, std::string("content of ") + name);
        }
        WriteFile(base + "/tree/res/res.dat", "resources");
        test_support::run_options options;
        options.capture_err = true;
        const auto made = test_support::run_program(
            {"sh", "-c", "cd '" + base + "/tree' && 7zz a -t7z -bd -y '" + base + "/setup/BinFull.cab' . >/dev/null"}, options);
        ASSERT_EQ(made.status, 0) << made.err;
        digest = test_support::run_program({"sha256sum", base + "/setup/BinFull.cab"}).out.substr(0, 64);
        env = {"HOME=" + base + "/home",          "XDG_DATA_HOME=" + base + "/data",
               "XDG_CONFIG_HOME=" + base + "/config", "XDG_STATE_HOME=" + base + "/state",
               "XDG_CACHE_HOME=" + base + "/cache",   "XDG_RUNTIME_DIR=" + base + "/runtime",
               "TMPDIR=" + base + "/tmp",            "PATH=/usr/bin:/bin",
               "VANTOR_INSTALL_TRUSTED_SHA256=" + digest, "CLIENT_ARGS_FILE=" + base + "/client-args",
               "ASAN_OPTIONS=detect_leaks=0"};
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    }
    void TearDown() override {
        test_support::run_program({"chmod", "-R", "u+w", base});
        test_support::run_program({"rm", "-rf", base});
        unsetenv("XDG_CONFIG_HOME");
    }

    int Run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& extra = {}) {
        test_support::spawn_options options;
        options.out = test_support::stream::inherit;
        std::vector<std::string> childEnv;
        for (const std::string& e : env) {
            bool replaced = false;
            for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == e.substr(0, e.find('='));
            if (!replaced) childEnv.push_back(e);
        }
        childEnv.insert(childEnv.end(), extra.begin(), extra.end());
        options.env = childEnv;
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        test_support::child_process child(argv, options);
        return child.wait();
    }

    std::string Snapshot() {
        const auto r = test_support::run_python(kSnapshot, {base});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::u16string RegString(const char* path, const char* name) {
        compat::registry::key k;
        std::u16string out = u"<missing>";
        if (k.open({}, path) == 0) k.get_string(name, out);
        return out;
    }

    std::string base;
    std::string digest;
    std::vector<std::string> env;
};

TEST_F(EndToEnd, InstallStartsTheClientAndUninstallRemovesEverything) {
    ASSERT_EQ(Run(base + "/setup/install", {}), 0) << ReadFile(base + "/data/KTXMeetings/installer.txt");
    const std::string bin = base + "/data/KTXMeetings/bin";
    const std::string log = ReadFile(base + "/data/KTXMeetings/installer.txt");
    for (const char* name : {"KestrelMeet.exe", "tnChatApp.dll", "tnVideoApp.dll", "Wexlib.dll", "vantor.exe"}) {
        EXPECT_EQ(ReadFile(bin + "/" + name), ReadFile(base + "/tree/" + name)) << name << "\n" << log;
    }
    EXPECT_EQ(ReadFile(bin + "/res/strings.dat"), "resources");
    struct stat st {};
    ASSERT_EQ(stat((bin + "/KestrelMeet.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(Exists(bin + "/Installer.exe"));
    EXPECT_TRUE(Exists(base + "/data/KTXMeetings/uninstall/Installer.exe"));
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
        EXPECT_NE(ReadFile(link).find(bin + "/KestrelMeet.exe"), std::string::npos) << ReadFile(link);
    }

    // Three firewall rules, added once by the elevated copy.
    const auto rules = ReadFirewallRules();
    ASSERT_EQ(rules.size(), 3u) << log;
    EXPECT_EQ(rules[0].program, bin + "/KestrelMeet.exe");
    EXPECT_EQ(rules[1].program, bin + "/vantor.exe");

    // The client was started with the install's arguments.
    std::string args;
    for (int i = 0; i < 3000 && !Exists(base + "/client-args"); ++i) usleep(10000);
    args = ReadFile(base + "/client-args");
    EXPECT_EQ(args, "KestrelMeet.exe\n--promptupdateaction=installed\n");

    // The uninstaller copy removes everything again.
    ASSERT_EQ(Run(base + "/data/KTXMeetings/uninstall/Installer.exe", {"/uninstall"}), 0);
    EXPECT_FALSE(Exists(bin));
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings"));
    EXPECT_FALSE(Exists(desktopLink));
    EXPECT_FALSE(Exists(base + "/data/applications/Kestrel Meet"));
    EXPECT_EQ(RegString(kUninstallKey, "InstallLocation"), u"<missing>");
    EXPECT_EQ(RegString("Software\\Classes\\tarnktx", ""), u"<missing>");
    EXPECT_EQ(RegString(kPerInstallKey, "from"), u"<missing>");
}

TEST_F(EndToEnd, ElevatedUninstallRunsAgainAsTheDesktopUser) {
    ASSERT_EQ(Run(base + "/setup/install", {"/uninstall", "/silent"}, {"VANTOR_INSTALL_ELEVATED=1"}), 0);
    // The restarted run is not waited for by the first: wait (bounded) for its end in the log.
    const std::string log = base + "/data/KTXMeetings/installer.txt";
    std::string text;
    for (int i = 0; i < 600 && text.find("[Main] stop, current time") == std::string::npos; ++i) {
        usleep(100 * 1000);
        text = ReadFile(log);
    }
    ASSERT_NE(text.find("[Main] stop, current time"), std::string::npos) << text;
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
    text = ReadFile(log);
    EXPECT_EQ(count("need to restart"), 1u);
}

TEST_F(EndToEnd, UntrustedPackageChangesNothing) {
    ASSERT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
    const std::string before = Snapshot();
    env.erase(std::remove_if(env.begin(), env.end(),
                             [](const std::string& e) { return e.rfind("VANTOR_INSTALL_TRUSTED_SHA256=", 0) == 0; }),
              env.end());
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    EXPECT_NE(ReadFile(base + "/data/KTXMeetings/installer.txt").find("Code:10083"), std::string::npos);
    const std::string after = Snapshot();
    EXPECT_TRUE(after == before) << Difference(before, after);
}

TEST_F(EndToEnd, KilledAtEveryJournalPointTheNextStartPutsTheMachineBack) {
    // A first run makes the log folder; a value in the hive makes the hive.
    ASSERT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
    compat::registry::key other;
    ASSERT_EQ(other.create({}, "Software\\Other"), 0);
    ASSERT_EQ(other.set_dword("kept", 7), 0);
    ASSERT_EQ(test_support::run_program({"cp", "-a", base, base + ".pristine"}).status, 0);
    const std::string before = Snapshot();
    auto reset = [&] {
        test_support::run_program({"rm", "-rf", base});
        test_support::run_program({"cp", "-a", base + ".pristine", base});
    };
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    const std::string finished = Snapshot();
    ASSERT_NE(finished, before);
    // Kill points run from 1 to the last change, then one right after the
    // commit record; the first point that no longer kills is past them all.
    std::vector<std::string> afterRecovery;
    for (int n = 1; n < 400; ++n) {
        reset();
        const int status = Run(base + "/setup/install", {"/silent"}, {"VANTOR_INSTALL_CRASH_AT=" + std::to_string(n)});
        if (status == 0) break;
        ASSERT_EQ(status, 128 + SIGKILL) << "point " << n;
        ASSERT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
        afterRecovery.push_back(Snapshot());
    }
    ASSERT_GT(afterRecovery.size(), 20u) << "every change is journaled";
    for (std::size_t i = 0; i + 1 < afterRecovery.size(); ++i) {
        EXPECT_TRUE(afterRecovery[i] == before) << "killed before change " << i + 1 << ":\n"
                                                << Difference(before, afterRecovery[i]);
    }
    EXPECT_TRUE(afterRecovery.back() == finished) << "killed after the commit record:\n"
                                                  << Difference(finished, afterRecovery.back());
    test_support::run_program({"rm", "-rf", base + ".pristine"});
}

TEST_F(EndToEnd, InstallVantorFillsTwoCopiesWhoseNamesDifferInCase) {
    // Two product roots that differ only in case, each with an installed copy.
    for (std::string& e : env) {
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
    WriteFile(base + "/tree/vantor.exe", "new vantor");
    test_support::run_options options;
    options.capture_err = true;
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "/tree' && gcab -c -z '" + base +
                                                         "/setup/Vantor.CAB' vantor.exe Wexlib.dll"},
                                        options)
                  .status,
              0);
    const std::string cabDigest = test_support::run_program({"sha256sum", base + "/setup/Vantor.CAB"}).out.substr(0, 64);
    ASSERT_EQ(Run(base + "/setup/install", {"/installvantor"}, {"VANTOR_INSTALL_TRUSTED_SHA256=" + cabDigest}), 0);
    for (const std::string& copy : copies) {
        EXPECT_EQ(ReadFile(copy + "/vantor.exe"), "new vantor") << copy << "\n"
                                                                << ReadFile(base + "/data/KTXMeetings/installer.txt");
        EXPECT_EQ(ReadFile(copy + "/Wexlib.dll"), "content of Wexlib.dll") << copy;
        EXPECT_EQ(ReadFile(copy + "/KestrelMeet.exe"), "installed") << copy;
        EXPECT_FALSE(Exists(copy + "/.ktxvantor"));
    }
}

TEST_F(EndToEnd, EditionOfThePackageInstallerStartsItsClientAndTheRunQuits) {
    const std::string bin = base + "/opt/bin";
    ASSERT_EQ(test_support::run_program({"mkdir", "-p", bin, base + "/config/vantor"}).status, 0);
    WriteFile(bin + "/KestrelMeet.exe", ReadFile(base + "/tree/KestrelMeet.exe"), 0755);
    compat::registry::key entry;
    ASSERT_EQ(entry.create({}, kUninstallKey), 0);
    ASSERT_EQ(entry.set_string("InstallLocation", FromUtf8(bin)), 0);
    WriteFile(base + "/config/vantor/msi-related-products", "{0A1B2C3D-0000-4000-8000-000000000001} 5.1.0\n");
    ASSERT_EQ(Run(base + "/setup/install", {"--conf.no=5", "--uname=guest user"}), 0);
    for (int i = 0; i < 3000 && !Exists(base + "/client-args"); ++i) usleep(10000);
    EXPECT_EQ(ReadFile(base + "/client-args"), "--url=tarnktx://win.launch?confno=5&uname=guest%20user&\n");
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings/bin"));
}

}  // namespace
