// The installer program run end to end by the tests: a fixture tree packed
// into a 7z package with 7zz, a private test root for every per-user folder,
// runs of the real `install`, and snapshots of the root (paths, modes,
// contents, the attribute store, link targets).
#pragma once

#include "compat/registry/registry.h"
#include "tests/installer/client_processes.h"
#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace installer_e2e {

using test_support::read_text_file;
using test_support::write_text_file;

// A file with this content and mode.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    write_text_file(path, content);
    chmod(path.c_str(), mode);
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

inline constexpr const char* kJobFile = R"(<?xml version="1.0" encoding="UTF-8"?>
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
inline constexpr const char* kSnapshot = R"(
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
inline std::string Difference(const std::string& a, const std::string& b) {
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
        // A client the installer launched may still be exiting; the next test must not see it.
        EXPECT_EQ(test_support::WaitUntilNoClientRuns(), "");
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

    // Packs the fixture tree again (after a test changed it) and trusts the new package.
    void Repack() {
        test_support::run_options options;
        options.capture_err = true;
        const auto made = test_support::run_program(
            {"sh", "-c", "rm -f '" + base + "/setup/BinFull.cab' && cd '" + base + "/tree' && 7zz a -t7z -bd -y '" +
                             base + "/setup/BinFull.cab' . >/dev/null"},
            options);
        ASSERT_EQ(made.status, 0) << made.err;
        digest = test_support::run_program({"sha256sum", base + "/setup/BinFull.cab"}).out.substr(0, 64);
        for (std::string& e : env) {
            if (e.rfind("VANTOR_INSTALL_TRUSTED_SHA256=", 0) == 0) e = "VANTOR_INSTALL_TRUSTED_SHA256=" + digest;
        }
    }

    // Runs `install args` from the current state, killed before each journal
    // point in turn (and once right after the commit record), each time from a
    // copy of that state; the next start (/repair) must bring back the state as
    // it was, or after the commit the finished one. Answers the number of kill points.
    size_t KillAtEveryJournalPoint(const std::vector<std::string>& args) {
        const std::string pristine = base + ".pristine";
        EXPECT_EQ(test_support::run_program({"cp", "-a", base, pristine}).status, 0);
        const std::string before = Snapshot();
        auto reset = [&] {
            test_support::run_program({"rm", "-rf", base});
            test_support::run_program({"cp", "-a", pristine, base});
        };
        EXPECT_EQ(Run(base + "/setup/install", args), 0);
        // The recovering start writes its log (an uninstall took the log's folder away).
        EXPECT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
        const std::string finished = Snapshot();
        EXPECT_NE(finished, before);
        std::vector<std::string> afterRecovery;
        for (int n = 1; n < 400; ++n) {
            reset();
            const int status = Run(base + "/setup/install", args, {"VANTOR_INSTALL_CRASH_AT=" + std::to_string(n)});
            if (status == 0) break;
            EXPECT_EQ(status, 128 + SIGKILL) << "point " << n;
            if (status != 128 + SIGKILL) break;
            // The recovering start puts files back and starts no program: a
            // client the killed run had ended (or started) is not started again.
            EXPECT_EQ(test_support::WaitUntilNoClientRuns(), "");
            unlink((base + "/client-args").c_str());
            EXPECT_EQ(Run(base + "/setup/install", {"/repair"}), 0);
            EXPECT_EQ(test_support::WaitUntilNoClientRuns(), "");
            EXPECT_FALSE(Exists(base + "/client-args")) << "the recovery after point " << n << " started the client";
            afterRecovery.push_back(Snapshot());
        }
        for (std::size_t i = 0; i + 1 < afterRecovery.size(); ++i) {
            EXPECT_TRUE(afterRecovery[i] == before) << "killed before change " << i + 1 << ":\n"
                                                    << Difference(before, afterRecovery[i]);
        }
        if (!afterRecovery.empty()) {
            EXPECT_TRUE(afterRecovery.back() == finished) << "killed after the commit record:\n"
                                                          << Difference(finished, afterRecovery.back());
        }
        reset();
        test_support::run_program({"rm", "-rf", pristine});
        return afterRecovery.size();
    }

    std::string base;
    std::string digest;
    std::vector<std::string> env;
};

}  // namespace installer_e2e
