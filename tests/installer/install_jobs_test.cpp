// File, registry and link jobs over the install journal, with the roots they
// must stay in.
#include "compat/registry/registry.h"
#include "installer/install_error.h"
#include "installer/install_jobs.h"
#include "installer/install_journal.h"

#include "tests/support/child_process.h"
#include "tests/support/python.h"
#include "tests/support/temp_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::read_text_file;
using test_support::write_text_file;

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

const char* kTreeDigest = R"(
import hashlib, os, sys
h = hashlib.sha256()
for dirpath, dirs, files in os.walk(sys.argv[1]):
    dirs.sort()
    for name in sorted(dirs + files):
        p = os.path.join(dirpath, name)
        h.update(p.encode())
        if os.path.islink(p):
            h.update(os.readlink(p).encode())
        elif os.path.isfile(p):
            h.update(open(p, 'rb').read())
print(h.hexdigest())
)";

class Jobs : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_jobs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* sub : {"/src", "/bin", "/uninstall", "/desktop", "/menu", "/decoy", "/state", "/config"}) {
            mkdir((base + sub).c_str(), 0755);
        }
        write_text_file(base + "/src/KestrelMeet.exe", "client v2");
        write_text_file(base + "/src/" + "pkg.bin", "payload");
        write_text_file(base + "/bin/KestrelMeet.exe", "client v1");
        write_text_file(base + "/decoy/secret", "decoy");
        ASSERT_EQ(symlink((base + "/decoy").c_str(), (base + "/bin/planted").c_str()), 0);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        ResetInstallErrors();
        ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
        context.journal = &journal;
        context.fileRoots = {base + "/src", base + "/bin", base + "/uninstall"};
        context.linkRoots = {base + "/desktop", base + "/menu"};
        context.programFolder = base + "/bin";
        context.uninstallerFolder = base + "/uninstall";
        decoyBefore = DecoyDigest();
    }
    void TearDown() override {
        EXPECT_EQ(DecoyDigest(), decoyBefore) << "nothing outside the roots changes";
        test_support::run_program({"rm", "-rf", base});
        unsetenv("XDG_CONFIG_HOME");
    }
    std::string DecoyDigest() { return test_support::run_python(kTreeDigest, {base + "/decoy"}).out; }

    FileOpJob File(FileOp op, const std::string& name, const std::string& src, const std::string& dest,
                   const std::string& destname = "") {
        FileOpJob job;
        job.op = op;
        job.name = CStdString(FromUtf8(name));
        job.src = CStdString(FromUtf8(src));
        job.dest = CStdString(FromUtf8(dest));
        job.destname = CStdString(FromUtf8(destname));
        return job;
    }

    std::string base;
    InstallJournal journal;
    InstallJobContext context;
    std::string decoyBefore;
};

TEST_F(Jobs, FileJobsOutsideTheRootsAreRefused) {
    struct Row {
        FileOpJob job;
        const char* what;
    } rows[] = {
        {File(FileOp::add, "KestrelMeet.exe", base + "/src\\", base + "/decoy\\"), "dest outside the roots"},
        {File(FileOp::add, "..\\..\\x", base + "/src\\", base + "/bin\\"), "name with .."},
        {File(FileOp::add, "KestrelMeet.exe", base + "/src\\", base + "/bin\\..\\decoy\\"), "dest with .."},
        {File(FileOp::add, "KestrelMeet.exe", base + "/src\\", "C:\\x\\"), "drive"},
        {File(FileOp::add, "KestrelMeet.exe", base + "/src\\", "\\\\srv\\x\\"), "UNC"},
        {File(FileOp::add, "a:b", base + "/src\\", base + "/bin\\"), "colon"},
        {File(FileOp::removeDir, "", "", base + "/bin\\.."), "removeDir above the program folder"},
        {File(FileOp::removeDir, "", "", base + "/decoy"), "removeDir outside"},
        {File(FileOp::remove, "secret", "", base + "/decoy\\"), "remove outside"},
        {File(FileOp::addDir, "", "", "/abs/elsewhere"), "addDir outside"},
    };
    for (const Row& row : rows) {
        CTarnFileOpEvent job(row.job, context);
        int32_t error = 0;
        EXPECT_FALSE(job.CheckSafety(&error)) << row.what;
        EXPECT_EQ(error, 10003) << row.what;
    }
    EXPECT_EQ(journal.Changes(), 0);
}

TEST_F(Jobs, PlantedLinkInTheProgramFolderIsNotFollowed) {
    CTarnEventItem root;
    root.AddEvent(new CTarnFileOpEvent(File(FileOp::add, "KestrelMeet.exe", base + "/src\\", base + "/bin\\planted\\"),
                                       context));
    ITarnActionLoggerSink* none = nullptr;
    int32_t error = 0;
    EXPECT_FALSE(ExecuteEventTree(&none, &root, &error));
    EXPECT_EQ(error, 10006);
    EXPECT_FALSE(Exists(base + "/decoy/KestrelMeet.exe"));
}

TEST_F(Jobs, AddReplacesAndItsUndoRestoresTheOldFileAndKeepsThePackage) {
    CTarnFileOpEvent job(File(FileOp::add, "KestrelMeet.exe", base + "/src\\", base + "/bin\\"), context);
    int32_t error = 0;
    ASSERT_TRUE(job.CheckSafety(&error));
    ASSERT_TRUE(job.Execute(&error));
    EXPECT_EQ(read_text_file(base + "/bin/KestrelMeet.exe"), "client v2");
    job.Rollback();
    EXPECT_EQ(read_text_file(base + "/bin/KestrelMeet.exe"), "client v1");
    EXPECT_EQ(read_text_file(base + "/src/KestrelMeet.exe"), "client v2");
    // A rename copy to a new name is deleted by its undo.
    CTarnFileOpEvent renamed(File(FileOp::move, "KestrelMeet.exe", base + "/src\\", base + "/uninstall\\", "Installer.exe"),
                             context);
    ASSERT_TRUE(renamed.Execute(&error));
    EXPECT_TRUE(Exists(base + "/uninstall/Installer.exe"));
    renamed.Rollback();
    EXPECT_FALSE(Exists(base + "/uninstall/Installer.exe"));
    EXPECT_TRUE(journal.Rollback());
}

TEST_F(Jobs, RemoveDeletesTheDestinationNotTheSource) {
    CTarnFileOpEvent job(File(FileOp::remove, "KestrelMeet.exe", "", base + "/bin\\"), context);
    int32_t error = 0;
    ASSERT_TRUE(job.CheckSafety(&error));
    ASSERT_TRUE(job.Execute(&error));
    EXPECT_FALSE(Exists(base + "/bin/KestrelMeet.exe"));
    EXPECT_TRUE(Exists(base + "/src/KestrelMeet.exe"));
    ASSERT_TRUE(journal.Rollback());
    EXPECT_EQ(read_text_file(base + "/bin/KestrelMeet.exe"), "client v1");
}

TEST_F(Jobs, AddDirMakesEveryMissingFolderAndAcceptsAnExistingOne) {
    for (int pass = 0; pass < 2; ++pass) {
        CTarnFileOpEvent job(File(FileOp::addDir, "", "", base + "/bin\\a\\b\\c"), context);
        int32_t error = 0;
        ASSERT_TRUE(job.CheckSafety(&error));
        ASSERT_TRUE(job.Execute(&error)) << pass;
    }
    EXPECT_TRUE(Exists(base + "/bin/a/b/c"));
    // The program folder itself is there: nothing to do.
    CTarnFileOpEvent root(File(FileOp::addDir, "", "", base + "/bin\\"), context);
    int32_t error = 0;
    EXPECT_TRUE(root.CheckSafety(&error));
    EXPECT_TRUE(root.Execute(&error));
    ASSERT_TRUE(journal.Rollback());
    EXPECT_FALSE(Exists(base + "/bin/a"));
}

TEST_F(Jobs, UnzipNeedsAKnownDigest) {
    test_support::run_options options;
    options.capture_err = true;
    write_text_file(base + "/payload.txt", "unzipped");
    ASSERT_EQ(test_support::run_program({"sh", "-c", "cd '" + base + "' && 7zz a -bd -y src/lib.7z payload.txt >/dev/null"},
                                        options).status, 0);
    const std::string md5 = test_support::run_program({"md5sum", base + "/src/lib.7z"}).out.substr(0, 32);
    FileOpJob unzip = File(FileOp::unzip, "lib.7z", base + "/src\\", base + "/bin\\libs");
    SetExpectedFileDigests({});
    {
        CTarnFileOpEvent job(unzip, context);
        int32_t error = 0;
        EXPECT_FALSE(job.CheckSafety(&error));
        EXPECT_EQ(error, 10003);
    }
    // A wrong digest, and a row that names the file without a digest.
    for (const std::string& digest : {std::string(32, '0'), std::string()}) {
        SetExpectedFileDigests({{u"lib.7z", digest}});
        CTarnFileOpEvent job(unzip, context);
        int32_t error = 0;
        EXPECT_FALSE(job.CheckSafety(&error)) << digest;
        EXPECT_EQ(error, 10003) << digest;
    }
    SetExpectedFileDigests({{u"lib.7z", md5}});
    CTarnFileOpEvent job(unzip, context);
    int32_t error = 0;
    ASSERT_TRUE(job.CheckSafety(&error));
    ASSERT_TRUE(job.Execute(&error)) << error;
    EXPECT_EQ(read_text_file(base + "/bin/libs/payload.txt"), "unzipped");
    // Unpacking into a folder that is there already replaces what the archive brings.
    write_text_file(base + "/bin/libs/payload.txt", "old");
    write_text_file(base + "/bin/libs/other", "other");
    CTarnFileOpEvent again(unzip, context);
    ASSERT_TRUE(again.Execute(&error));
    EXPECT_EQ(read_text_file(base + "/bin/libs/payload.txt"), "unzipped");
    EXPECT_EQ(read_text_file(base + "/bin/libs/other"), "other");
    EXPECT_FALSE(Exists(base + "/bin/libs/.ktxunzip"));
    SetExpectedFileDigests({});
    ASSERT_TRUE(journal.Rollback());
    EXPECT_FALSE(Exists(base + "/bin/libs"));
}

RegOpJob Reg(RegOp op, RegRoot root, const char16_t* path, const char16_t* tarnDir, const char16_t* key = u"",
             const char16_t* value = u"", RegValueType type = RegValueType::string) {
    RegOpJob job;
    job.op = op;
    job.root = root;
    job.path = CStdString(path);
    job.tarnDir = CStdString(tarnDir);
    job.key = CStdString(key);
    job.value = CStdString(value);
    job.type = type;
    return job;
}

TEST_F(Jobs, RegistryJobsStayInTheUsersSoftwareKey) {
    struct Row {
        RegOpJob job;
        bool safe;
    } rows[] = {
        {Reg(RegOp::adddir, RegRoot::hkcu, u"Software\\KTXMeetings", u"x"), true},
        {Reg(RegOp::adddir, RegRoot::hkcu, u"SOFTWARE", u"x"), true},
        {Reg(RegOp::addkey, RegRoot::hkcu, u"softwarex\\a", u"x", u"k"), false},
        {Reg(RegOp::addkey, RegRoot::hklm, u"Software\\a", u"x", u"k"), false},
        {Reg(RegOp::adddir, RegRoot::hkcr, u"Software\\a", u"x"), false},
        {Reg(RegOp::removedir, RegRoot::hklm, u"Software", u"KTXMeetings"), false},
        {Reg(RegOp::removekey, RegRoot::hkcu, u"System", u"x", u"k"), false},
        {Reg(RegOp::NONE, RegRoot::hkcu, u"Software", u"x"), false},
    };
    for (const Row& row : rows) {
        CTarnRegistryOpEvent job(row.job, &journal);
        int32_t error = 0;
        EXPECT_EQ(job.CheckSafety(&error), row.safe) << ToUtf8(row.job.path.View());
        EXPECT_EQ(error, row.safe ? 0 : (row.job.op == RegOp::NONE ? 10002 : 10003));
    }
}

TEST_F(Jobs, RegistryJobsWriteUndoAndCountAsDone) {
    ITarnActionLoggerSink* none = nullptr;
    int32_t error = 0;
    {
        // A value under a tarn dir that does not exist: 10011, the run goes on.
        CTarnRegistryOpEvent job(Reg(RegOp::addkey, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall", u"from", u"web"),
                                 &journal);
        EXPECT_FALSE(job.Execute(&error));
        EXPECT_EQ(error, 10011);
    }
    CTarnEventItem root;
    root.AddEvent(new CTarnRegistryOpEvent(Reg(RegOp::adddir, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall"), &journal));
    root.AddEvent(new CTarnRegistryOpEvent(
        Reg(RegOp::addkey, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall", u"from", u"web"), &journal));
    root.AddEvent(new CTarnRegistryOpEvent(Reg(RegOp::addkey, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall",
                                               u"count", u"abc", RegValueType::dword),
                                           &journal));
    root.AddEvent(new CTarnRegistryOpEvent(Reg(RegOp::addkey, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall",
                                               u"zero", u"0", RegValueType::dword),
                                           &journal));
    ResetInstallErrors();
    error = 0;
    EXPECT_TRUE(ExecuteEventTree(&none, &root, &error));
    EXPECT_EQ(error, 0);
    compat::registry::key key;
    ASSERT_EQ(key.open({}, "Software\\KTXMeetings\\PerInstall"), 0);
    std::u16string from;
    EXPECT_EQ(key.get_string("from", from), 0);
    EXPECT_EQ(from, u"web");
    compat::registry::key path;
    ASSERT_EQ(path.open({}, "Software\\KTXMeetings"), 0);
    uint32_t count = 1;
    EXPECT_EQ(path.get_dword("count", count), 0) << "a dword goes into the path key";
    EXPECT_EQ(count, 0u);
    InstallErrorRecord last;
    ASSERT_TRUE(GetLastInstallError(last));
    EXPECT_EQ(last.code, 10002u) << "\"abc\" is recorded, \"0\" is not";
    ASSERT_TRUE(journal.Rollback());
    compat::registry::key gone;
    EXPECT_NE(gone.open({}, "Software\\KTXMeetings"), 0);
}

// A string-list value is not written: the job answers 10005 without a
// record, and being optional it still counts as done with the error at 0.
TEST_F(Jobs, StringListValuesAreNotWritten) {
    const RegOpJob list = Reg(RegOp::addkey, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall", u"names", u"a b",
                              RegValueType::stringlist);
    {
        CTarnRegistryOpEvent dir(Reg(RegOp::adddir, RegRoot::hkcu, u"Software\\KTXMeetings", u"PerInstall"), &journal);
        int32_t error = 0;
        ASSERT_TRUE(dir.Execute(&error));
    }
    ResetInstallErrors();
    CTarnRegistryOpEvent job(list, &journal);
    int32_t error = 0;
    EXPECT_FALSE(job.Execute(&error));
    EXPECT_EQ(error, 10005);
    EXPECT_EQ(InstallErrorCount(), 0u);
    compat::registry::key key;
    ASSERT_EQ(key.open({}, "Software\\KTXMeetings\\PerInstall"), 0);
    compat::registry::value value;
    EXPECT_NE(key.query("names", value), 0);

    CTarnEventItem root;
    root.AddEvent(new CTarnRegistryOpEvent(list, &journal));
    ITarnActionLoggerSink* none = nullptr;
    error = 0;
    EXPECT_TRUE(ExecuteEventTree(&none, &root, &error));
    EXPECT_EQ(error, 0);
}

TEST_F(Jobs, LinksStayOnTheDesktopAndInTheMenuAndAreValidEntries) {
    ShortCutOpJob outside;
    outside.op = ShortCutOp::add;
    outside.target = CStdString(FromUtf8(base + "/bin\\KestrelMeet.exe"));
    outside.linkFile = CStdString(FromUtf8(base + "/decoy\\Kestrel Meet.lnk"));
    ShortCutOpJob badTarget = outside;
    badTarget.linkFile = CStdString(FromUtf8(base + "/desktop\\Kestrel Meet.lnk"));
    badTarget.target = CStdString(FromUtf8(base + "/decoy\\evil"));
    for (const ShortCutOpJob& job : {outside, badTarget}) {
        CTarnShortCutOpEvent event(job, context);
        int32_t error = 0;
        EXPECT_FALSE(event.CheckSafety(&error));
        EXPECT_EQ(error, 10003);
    }
    ShortCutOpJob good = badTarget;
    good.target = CStdString(FromUtf8(base + "/bin\\KestrelMeet.exe"));
    good.args = CStdString(u"--url=\"a b\" 100% $HOME `x` back\\slash");
    good.description = CStdString(u"Kestrel Meet");
    good.iconFile = good.target;
    good.needAppID = true;
    CTarnShortCutOpEvent event(good, context);
    int32_t error = 0;
    ASSERT_TRUE(event.CheckSafety(&error));
    ASSERT_TRUE(event.Execute(&error));
    const std::string file = base + "/desktop/Kestrel Meet.desktop";
    ASSERT_TRUE(Exists(file));
    test_support::run_options options;
    options.capture_err = true;
    const auto check = test_support::run_program({"desktop-file-validate", file}, options);
    EXPECT_EQ(check.status, 0) << check.out << check.err << read_text_file(file);
    EXPECT_NE(read_text_file(file).find("X-AppUserModelID=fenwicknet.Kestrel Meet"), std::string::npos);
    // Removing a link that is not there succeeds.
    ShortCutOpJob remove;
    remove.op = ShortCutOp::remove;
    remove.linkFile = CStdString(FromUtf8(base + "/menu\\Missing.lnk"));
    CTarnShortCutOpEvent removal(remove, context);
    ASSERT_TRUE(removal.CheckSafety(&error));
    EXPECT_TRUE(removal.Execute(&error));
    ASSERT_TRUE(journal.Rollback());
    EXPECT_FALSE(Exists(file));
}

TEST_F(Jobs, LinkWriterWritesOnlyAWholeLinkBeneathItsRoots) {
    const std::u16string target = FromUtf8(base + "/bin/KestrelMeet.exe");
    const struct {
        const char* name;
        ShortcutRequest request;
        std::string linkFile;
        bool written;
    } cases[] = {
        {"plain", {target, u"", u"", 0, u"", u"", 0, false}, base + "/desktop/Plain.lnk", true},
        {"with id", {target, u"--x", u"d", 1, u"", u"", 0, true}, base + "/menu/Id.lnk", true},
        {"empty target", {u"", u"", u"", 0, u"", u"", 0, false}, base + "/desktop/Empty.lnk", false},
        {"negative show", {target, u"", u"", -1, u"", u"", 0, false}, base + "/desktop/Show.lnk", false},
        {"negative icon", {target, u"", u"", 0, u"", target, -2, false}, base + "/desktop/Icon.lnk", false},
        {"outside", {target, u"", u"", 0, u"", u"", 0, false}, base + "/decoy/Out.lnk", false},
    };
    for (const auto& c : cases) {
        const int32_t r = CreateShortCut(journal, context.linkRoots, c.request, FromUtf8(c.linkFile));
        EXPECT_EQ(r == 0, c.written) << c.name;
        std::string file = c.linkFile;
        file.replace(file.size() - 4, 4, ".desktop");
        EXPECT_EQ(Exists(file), c.written) << c.name;
    }
    // Only target and arguments when nothing else is given; the ID only when asked.
    const std::string plain = read_text_file(base + "/desktop/Plain.desktop");
    EXPECT_EQ(plain.find("X-AppUserModelID"), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Icon="), std::string::npos) << plain;
    EXPECT_EQ(plain.find("Path="), std::string::npos) << plain;
    EXPECT_NE(read_text_file(base + "/menu/Id.desktop").find("X-AppUserModelID=fenwicknet.Kestrel Meet"),
              std::string::npos);
    ASSERT_TRUE(journal.Rollback());
    EXPECT_FALSE(Exists(base + "/desktop/Plain.desktop"));
}

}  // namespace
