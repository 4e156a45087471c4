// Crash safety of the install journal: a child process runs a scripted install
// (folders, new and replaced files, a removed tree, the temporary program
// folder moved over the old one, a registry hive and a store changed in
// place, a link file) and is killed at every journal point; the recovery must
// then leave the tree exactly as it was before, or, after the commit record,
// exactly as a finished install leaves it.
#include "compat/registry/registry.h"
#include "installer/install_journal.h"

#include "tests/support/child_role.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::write_text_file;

std::function<bool(int)> Content(std::string text) {
    return [text](int fd) {
        // Written in two pieces, so a kill can fall between them.
        const std::size_t half = text.size() / 2;
        return ::write(fd, text.data(), half) == static_cast<ssize_t>(half) &&
               ::write(fd, text.data() + half, text.size() - half) == static_cast<ssize_t>(text.size() - half);
    };
}

int Check(bool ok, int code) { return ok ? 0 : code; }

// The scripted install. Answers 0 and prints the number of changes.
int InstallRole(const std::string& base) {
    const std::string root = base + "/pf";
    const std::string desktop = base + "/desktop";
    const std::string journalPath = base + "/state/install.journal";
    if (!InstallJournal::Recover(journalPath)) return 2;
    InstallJournal journal;
    if (!journal.Begin(journalPath)) return 3;
    int bad = 0;
    bad = bad ? bad : Check(journal.MakeDirs(base + "/data/KTXMeetings/install_src") == 0, 10);
    bad = bad ? bad : Check(journal.MakeDir(root, u"tmp_bin") == 0, 11);
    bad = bad ? bad : Check(journal.PutFile(root, u"tmp_bin/KestrelMeet.exe", Content(std::string(70000, 'k')), 0755) == 0, 12);
    bad = bad ? bad : Check(journal.MakeDir(root, u"tmp_bin/sub") == 0, 13);
    bad = bad ? bad : Check(journal.PutFile(root, u"tmp_bin\\sub\\lib.dll", Content("library v2")) == 0, 14);
    // Refused before anything is journaled: an escape and a planted link.
    bad = bad ? bad : Check(journal.PutFile(root, u"..\\escape", Content("x")) == journal_result::refused_path, 15);
    bad = bad ? bad : Check(journal.PutFile(root, u"bin/planted/x", Content("x")) == journal_result::io_failed, 16);
    bad = bad ? bad : Check(journal.PutFile(root, u"bin/config.ini", Content("config v2")) == 0, 17);
    bad = bad ? bad : Check(journal.RemoveEntry(root, u"old_tree") == 0, 18);
    bad = bad ? bad : Check(journal.RemoveEntry(root, u"bin") == 0, 19);
    bad = bad ? bad : Check(journal.MoveEntry(root, u"tmp_bin", u"bin") == 0, 20);
    bad = bad ? bad : Check(journal.SnapshotFile(compat::registry::hive_file(compat::registry::hive::current_user)) == 0, 21);
    compat::registry::key key;
    bad = bad ? bad : Check(key.create({}, "Software\\KTXMeetings\\PerInstall") == 0, 22);
    bad = bad ? bad : Check(key.set_string("from", u" ") == 0, 23);
    const std::string store = base + "/config/firewall-rules";
    bad = bad ? bad : Check(journal.SnapshotFile(store) == 0, 24);
    write_text_file(store, "KTX Meetings|UDP|7200-17210\n");
    bad = bad ? bad : Check(journal.PutFile(desktop, u"Kestrel Meet.desktop", Content("[Desktop Entry]\n")) == 0, 25);
    if (bad != 0) return bad;
    const int changes = journal.Changes();
    if (!journal.Commit()) return 4;
    std::printf("changes %d\n", changes);
    std::fflush(stdout);
    return 0;
}

const int roles = test_support::dispatch_child_roles({{"install", InstallRole}});

// Every entry below the base: path, type, mode, size, content digest, attribute store, link target.
const char* kSnapshot = R"(
import hashlib, os, sys
root = sys.argv[1]
def store(p):
    try:
        return os.getxattr(p, 'user.vantor.attributes', follow_symlinks=False).decode()
    except OSError:
        return '-'
for dirpath, dirs, files in os.walk(root):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(dirpath, name)
        st = os.lstat(p)
        rel = os.path.relpath(p, root)
        if os.path.islink(p):
            print(rel, 'link', os.readlink(p))
        elif os.path.isdir(p):
            print(rel, 'dir', oct(st.st_mode & 0o7777))
        else:
            print(rel, 'file', oct(st.st_mode & 0o7777), st.st_size, hashlib.sha256(open(p, 'rb').read()).hexdigest(), store(p))
)";

class JournalCrash : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_journal_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        savedConfig = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    }
    void TearDown() override {
        test_support::run_program({"rm", "-rf", base});
        if (savedConfig.empty()) {
            unsetenv("XDG_CONFIG_HOME");
        } else {
            setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
        }
    }

    // The machine before the install: an installed copy, an old tree, a hive
    // with a value, a decoy outside the roots and a link planted in the program folder.
    void MakeInitial() {
        test_support::run_program({"rm", "-rf", base + "/pf", base + "/desktop", base + "/state", base + "/config",
                                   base + "/data", base + "/decoy"});
        for (const char* sub : {"/pf", "/pf/bin", "/pf/bin/sub", "/pf/old_tree", "/pf/old_tree/deep", "/desktop",
                                "/state", "/config", "/decoy"}) {
            mkdir((base + sub).c_str(), 0755);
        }
        chmod((base + "/state").c_str(), 0700);
        write_text_file(base + "/pf/bin/KestrelMeet.exe", "client v1");
        write_text_file(base + "/pf/bin/config.ini", "config v1");
        chmod((base + "/pf/bin/config.ini").c_str(), 0600);
        write_text_file(base + "/pf/bin/sub/lib.dll", "library v1");
        write_text_file(base + "/pf/old_tree/deep/x", "old");
        write_text_file(base + "/decoy/secret", "decoy");
        ASSERT_EQ(symlink((base + "/decoy").c_str(), (base + "/pf/bin/planted").c_str()), 0);
        compat::registry::key key;
        ASSERT_EQ(key.create({}, "Software\\Other"), 0);
        ASSERT_EQ(key.set_dword("kept", 7), 0);
    }

    std::string Snapshot() {
        const auto r = test_support::run_python(kSnapshot, {base});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    int RunChild(const char* variable, int n, std::string* out = nullptr) {
        if (variable != nullptr) setenv(variable, std::to_string(n).c_str(), 1);
        auto child = test_support::spawn_role("install", base);
        if (variable != nullptr) unsetenv(variable);
        if (out != nullptr) *out = child.read_rest();
        return child.wait();
    }

    std::string base;
    std::string savedConfig;
};

TEST_F(JournalCrash, EveryKillPointRollsBackOrFinishes) {
    MakeInitial();
    const std::string before = Snapshot();
    std::string out;
    ASSERT_EQ(RunChild(nullptr, 0, &out), 0) << out;
    int total = 0;
    ASSERT_EQ(std::sscanf(out.c_str(), "changes %d", &total), 1) << out;
    ASSERT_GE(total, 10);
    const std::string finished = Snapshot();
    ASSERT_NE(finished, before);
    EXPECT_EQ(finished.find(".ktxbak"), std::string::npos) << "the commit removes every backup";
    EXPECT_EQ(finished.find("install.journal"), std::string::npos);

    for (int n = 1; n <= total + 1; ++n) {
        MakeInitial();
        EXPECT_EQ(RunChild("VANTOR_INSTALL_CRASH_AT", n), 128 + SIGKILL) << "before change " << n;
        ASSERT_TRUE(InstallJournal::Recover(base + "/state/install.journal")) << "before change " << n;
        EXPECT_EQ(Snapshot(), n <= total ? before : finished) << "before change " << n;
    }
    // In the middle of a change: only file writes and snapshots have a
    // middle; the other runs finish.
    int killedInTheMiddle = 0;
    for (int n = 1; n <= total; ++n) {
        MakeInitial();
        const int status = RunChild("VANTOR_INSTALL_CRASH_MID", n);
        ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
        killedInTheMiddle += status != 0 ? 1 : 0;
        ASSERT_TRUE(InstallJournal::Recover(base + "/state/install.journal")) << "in change " << n;
        EXPECT_EQ(Snapshot(), status == 0 ? finished : before) << "in change " << n;
    }
    EXPECT_EQ(killedInTheMiddle, 5);  // four new or replaced files and one hive copy
}

TEST_F(JournalCrash, KilledByPidAtChosenPointsAndRecoveredByTheNextRun) {
    MakeInitial();
    const std::string before = Snapshot();
    for (int n : {1, 5, 9}) {
        MakeInitial();
        setenv("VANTOR_INSTALL_PAUSE_AT", std::to_string(n).c_str(), 1);
        auto child = test_support::spawn_role("install", base);
        unsetenv("VANTOR_INSTALL_PAUSE_AT");
        std::string line;
        ASSERT_TRUE(child.read_line(line, 30000));
        EXPECT_EQ(line, "journal-pause " + std::to_string(n));
        EXPECT_EQ(child.stop(SIGKILL), 128 + SIGKILL);
        // The next run recovers first, then installs in full.
        std::string out;
        ASSERT_EQ(RunChild(nullptr, 0, &out), 0) << out;
        const std::string finishedAfterRecovery = Snapshot();
        MakeInitial();
        ASSERT_EQ(RunChild(nullptr, 0, &out), 0);
        EXPECT_EQ(finishedAfterRecovery, Snapshot()) << "pause at " << n;
    }
    MakeInitial();
    EXPECT_EQ(Snapshot(), before);
}

TEST_F(JournalCrash, TornOrForgedRecordsEndTheJournal) {
    MakeInitial();
    const std::string before = Snapshot();
    const std::string journalPath = base + "/state/install.journal";
    InstallJournal journal;
    ASSERT_TRUE(journal.Begin(journalPath));
    ASSERT_EQ(journal.MakeDir(base + "/pf", u"made"), 0);
    ASSERT_EQ(journal.RemoveEntry(base + "/pf", u"old_tree"), 0);
    // A record with a wrong checksum, then a torn one: both are ignored (and
    // a forged removal of the decoy is never carried out).
    std::ofstream(journalPath, std::ios::app) << "0123456789abcdef R 2f 64 6563 -\n" << "0123";
    EXPECT_EQ(InstallJournal::ReadRecords(journalPath).size(), 3u);
    ASSERT_TRUE(InstallJournal::Recover(journalPath));
    EXPECT_EQ(Snapshot(), before);
}

}  // namespace
