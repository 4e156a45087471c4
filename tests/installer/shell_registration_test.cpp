// The registry entries of the product, read back from the file-backed hive in
// a temporary configuration folder.
#include "compat/registry/registry.h"
#include "installer/install_journal.h"
#include "installer/shell_registration.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace {

using compat::registry::key;

// Gives each test a temporary folder of its own as XDG_CONFIG_HOME, so no test sees registry
// entries left by another. The three read helpers open their keys with a default root, which is
// the current user's hive, and turn a failed open into a marker value instead of a test failure.
class ShellRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name into this buffer, so it has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/installer_reg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        // Has to be set before the test makes its first registry call, or that call would work on
        // the configuration of whoever runs the tests.
        setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    }
    void TearDown() override {
        test_support::run_program({"rm", "-rf", base});
        unsetenv("XDG_CONFIG_HOME");
    }
    // Returns "<missing>" when the key or the value is absent. That keeps absence apart from a
    // value that exists with empty text, which "URL Protocol" and the user agent tokens rely on.
    std::u16string String(const char* path, const char* name) {
        key k;
        std::u16string out = u"<missing>";
        if (k.open({}, path) == 0) k.get_string(name, out);
        return out;
    }
    // Returns 0xFFFFFFFF when the key or the value is absent, so a stored 0, as for WarnOnOpen,
    // still counts as written. A stored 0xFFFFFFFF could not be told from a missing value.
    uint32_t Dword(const char* path, const char* name) {
        key k;
        uint32_t out = 0xFFFFFFFF;
        if (k.open({}, path) == 0) k.get_dword(name, out);
        return out;
    }
    bool KeyExists(const char* path) {
        key k;
        return k.open({}, path) == 0;
    }
    std::string base;
};

TEST_F(ShellRegistration, InstallWritesTheTables) {
    // The blank in both folders makes the quoting visible: command lines must wrap the program in
    // quotes, while DisplayIcon and InstallLocation hold the bare path.
    RegTarnInstaller(u"/opt/Kestrel Meet/bin", u"/opt/Kestrel Meet/uninstall", false, nullptr);
    RegShellIntegration(u"/opt/Kestrel Meet/bin", u"", nullptr);
    struct Row {
        const char* path;
        const char* name;
        std::u16string value;
    } rows[] = {
        {kUninstallKey, "DisplayIcon", u"/opt/Kestrel Meet/bin/KestrelMeet.exe"},
        {kUninstallKey, "DisplayName", u"Kestrel Meet"},
        {kUninstallKey, "Publisher", u"Marlow Communications."},
        {kUninstallKey, "UninstallString", u"\"/opt/Kestrel Meet/uninstall/Installer.exe\" /uninstall"},
        {kUninstallKey, "InstallLocation", u"/opt/Kestrel Meet/bin"},
        {"Software\\Classes\\tarnktx", "", u"Kestrel Meet launcher"},
        {"Software\\Classes\\tarnktx", "URL Protocol", u""},
        {"Software\\Classes\\tarnktx\\DefaultIcon", "", u"\"/opt/Kestrel Meet/bin/KestrelMeet.exe\",1"},
        {"Software\\Classes\\tarnktx\\shell\\open\\command", "", u"\"/opt/Kestrel Meet/bin/KestrelMeet.exe\" \"--url=%1\""},
        {"Software\\Classes\\KestrelMeetRecording\\shell\\open\\command", "",
         u"\"/opt/Kestrel Meet/bin/tnKVCoder.exe\" \"%1\""},
        {"Software\\Classes\\.ktxrecord", "", u"KestrelMeetRecording"},
        {"Software\\Classes\\.dqmtg", "Content Type", u"application/x-dqmtg-launcher"},
        {"Software\\Classes\\DARadurera\\shell\\open\\command", "", u"\"/opt/Kestrel Meet/bin/KestrelMeet.exe\" \"--url=%1\""},
        {"Software\\Classes\\MIME\\Database\\Content Type\\application/x-dqmtg-launcher", "Extension", u".dqmtg"},
    };
    for (const Row& row : rows) EXPECT_EQ(String(row.path, row.name), row.value) << row.path << " " << row.name;
    EXPECT_EQ(Dword(kUninstallKey, "EstimatedSize"), 10000u);
    EXPECT_EQ(Dword(kUninstallKey, "NoModify"), 1u);
    EXPECT_EQ(Dword("Software\\Classes\\tarnktx", "UseOriginalUrlEncoding"), 1u);
    EXPECT_EQ(Dword("Software\\Microsoft\\Internet Explorer\\ProtocolExecute\\tarnktx", "WarnOnOpen"), 0u);
    // No Run value: none is created.
    EXPECT_FALSE(KeyExists(kRunKey));

    // The second registration writes over the same uninstall key. With the third argument true,
    // the display name changes and /ignoremsi is added to the uninstall command.
    RegTarnInstaller(u"/opt/x", u"/opt/u", true, nullptr);
    EXPECT_EQ(String(kUninstallKey, "DisplayName"), u"KTX 5.0");
    EXPECT_EQ(String(kUninstallKey, "UninstallString"), u"\"/opt/u/Installer.exe\" /uninstall /ignoremsi");
}

// Registration rewrites the Run value only because one is already there: "/old/KestrelMeet.exe"
// becomes "/new/KestrelMeet.exe" with the same switch. The install test above covers the other
// half, where no Run key appears.
TEST_F(ShellRegistration, AutostartMovesOnlyAnExistingEntry) {
    key run;
    ASSERT_EQ(run.create({}, kRunKey), 0);
    ASSERT_EQ(run.set_string("Tarn", u"\"/old/KestrelMeet.exe\" --background=true"), 0);
    RegShellIntegration(u"/new", u"", nullptr);
    EXPECT_EQ(String(kRunKey, "Tarn"), u"\"/new/KestrelMeet.exe\" --background=true");
    bool silent = false;
    // The entry already points at /new, so asking again for the same folder must report nothing to
    // do.
    EXPECT_FALSE(NeedReRegAutoStart(u"/new", silent));
}

// Placed between the quotes of the open command, this folder would end the program path after
// /opt/x and turn the rest into a separate argument starting with --evil. The whole protocol key
// must stay unwritten, not just the command.
TEST_F(ShellRegistration, QuotesInTheFolderAreRefused) {
    RegTarnAppProtocol(u"/opt/x\" \"--evil", nullptr);
    EXPECT_FALSE(KeyExists("Software\\Classes\\tarnktx"));
}

TEST_F(ShellRegistration, RemovalTakesEverythingAwayAndKeepsOthers) {
    key other;
    ASSERT_EQ(other.create({}, "Software\\Classes\\.txt"), 0);
    ASSERT_EQ(other.set_string("", u"txtfile"), 0);
    key layers;
    // This handle stays open during the removals and is used at the end to list what they left.
    ASSERT_EQ(layers.create({}, kLayersKey), 0);
    // The two text values go although their file names differ in case. The number value stays
    // although its file name matches, so both the name and the value type decide.
    layers.set_string("/a/KestrelMeet.exe", u"RUNASADMIN");
    layers.set_string("/b/KESTRELMEET.EXE", u"RUNASADMIN");
    layers.set_dword("/c/KestrelMeet.exe", 1);
    RegTarnInstaller(u"/opt/bin", u"/opt/un", false, nullptr);
    RegShellIntegration(u"/opt/bin", u"", nullptr);
    // Puts something under kPerInstallKey, so that the later check for its absence has a removal
    // to prove.
    SetPerInstallValue(u"from", u" ", u"", nullptr);
    ASSERT_TRUE(RegBrowserEmulation(nullptr));
    UnRegTarnInstaller(u"", nullptr);
    UnregShellIntegration(u"", nullptr);
    UnregProductConfig(u"", nullptr);
    UnregCompatibilityMode(u"", u"", nullptr);
    // Written again so that the value is there for the next two calls, whatever the removals above
    // did to it.
    ASSERT_TRUE(RegBrowserEmulation(nullptr));
    EXPECT_FALSE(UnregBrowserEmulation(u"S-1-5-21-1", nullptr)) << "no other user's hive here";
    EXPECT_NE(Dword(kBrowserEmulationKey, "KestrelMeet.exe"), 0xFFFFFFFFu) << "the current user's value stays";
    // An empty SID selects the current user, unlike the call above, which names a user without a
    // hive.
    EXPECT_TRUE(UnregBrowserEmulation(u"", nullptr));
    EXPECT_EQ(Dword(kBrowserEmulationKey, "KestrelMeet.exe"), 0xFFFFFFFFu);
    for (const char* gone : {kUninstallKey, "Software\\Classes\\tarnktx", "Software\\Classes\\DARadurera",
                             "Software\\Classes\\.dqmtg", "Software\\Classes\\KestrelMeetRecording", kPerInstallKey}) {
        EXPECT_FALSE(KeyExists(gone)) << gone;
    }
    // A sibling under Software\Classes survives, so removal must delete the product's own subkeys
    // and not their shared parent.
    EXPECT_EQ(String("Software\\Classes\\.txt", ""), u"txtfile");
    std::vector<std::string> names;
    ASSERT_EQ(layers.value_names(names), 0);
    EXPECT_EQ(names, std::vector<std::string>{"/c/KestrelMeet.exe"});
}

// The token is the value's name and its data is empty, so the checks compare "" (present) with
// "<missing>" (gone).
TEST_F(ShellRegistration, UserAgentTokenComesAndGoesWithTheLauncherType) {
    constexpr const char* kPostPlatform =
        "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\5.0\\User Agent\\Post Platform";
    key other;
    ASSERT_EQ(other.create({}, kPostPlatform), 0);
    ASSERT_EQ(other.set_string("SV1", u""), 0);
    RegMIMETarnmtg(u"/opt/bin", nullptr);
    EXPECT_EQ(String(kPostPlatform, "tarnktx 3.5.1"), u"");
    // Another user's hive does not exist here: nothing is removed.
    EXPECT_NE(RemoveUserAgentPostfix(u"S-1-5-21-1", kKeyWow64_64), 0);
    EXPECT_EQ(String(kPostPlatform, "tarnktx 3.5.1"), u"");
    UnregMIMETarnmtg(u"", nullptr);
    EXPECT_EQ(String(kPostPlatform, "tarnktx 3.5.1"), u"<missing>");
    EXPECT_EQ(String(kPostPlatform, "SV1"), u"") << "other tokens stay";
    EXPECT_NE(RemoveUserAgentPostfix(u"", kKeyWow64_64), 0) << "a second removal finds nothing";
    // Added with the 32-bit flag and read back through the default root: for the current user the
    // flag must not hide the token.
    EXPECT_EQ(AddUserAgentPostfix(kKeyWow64_32), 0);
    EXPECT_EQ(String(kPostPlatform, "tarnktx 3.5.1"), u"");
}

// The major version picks the number: 7 gives 7000, 8 gives 8888, 9 gives 9999, 10 gives 10000 and
// 11 gives 11000. svcVersion wins over Version, as "10.0" beside "9.0" gives 10000. Version 6 or
// no version at all gives 11000.
TEST_F(ShellRegistration, BrowserEmulationFollowsTheEngineVersion) {
    struct Row {
        const char16_t* svcVersion;
        const char16_t* version;
        uint32_t expected;
    } rows[] = {{u"11.0.1.2", nullptr, 11000}, {nullptr, u"9.11.1.2", 9999}, {u"10.0", u"9.0", 10000},
                {u"11", nullptr, 11000},        {nullptr, u"6.0.1", 11000},   {nullptr, nullptr, 11000},
                {nullptr, u"8.1", 8888},        {u"7.0", nullptr, 7000}};
    for (const Row& row : rows) {
        key ie;
        ASSERT_EQ(ie.create({compat::registry::hive::local_machine}, "Software\\Microsoft\\Internet Explorer"), 0);
        ie.remove_value("svcVersion");
        ie.remove_value("Version");
        // A null pointer in a row means that the value is absent, not that it is empty.
        if (row.svcVersion) ie.set_string("svcVersion", row.svcVersion);
        if (row.version) ie.set_string("Version", row.version);
        ASSERT_TRUE(RegBrowserEmulation(nullptr));
        EXPECT_EQ(Dword(kBrowserEmulationKey, "KestrelMeet.exe"), row.expected);
    }
}

TEST_F(ShellRegistration, JournaledRegistrationIsUndoneWithTheRun) {
    key keep;
    ASSERT_EQ(keep.create({}, "Software\\Other"), 0);
    ASSERT_EQ(keep.set_dword("kept", 7), 0);
    mkdir((base + "/state").c_str(), 0700);
    InstallJournal journal;
    // The journal has to be open before the registrations that receive it, since Rollback undoes
    // what they recorded.
    ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
    RegTarnInstaller(u"/opt/bin", u"/opt/un", false, &journal);
    RegShellIntegration(u"/opt/bin", u"", &journal);
    EXPECT_TRUE(KeyExists(kUninstallKey));
    ASSERT_TRUE(journal.Rollback());
    EXPECT_FALSE(KeyExists(kUninstallKey));
    // Nothing else in this test creates Software\Classes, so the rollback must also take away
    // parent keys that the registration made on the way.
    EXPECT_FALSE(KeyExists("Software\\Classes"));
    EXPECT_EQ(Dword("Software\\Other", "kept"), 7u);
}

}  // namespace

namespace {

TEST_F(ShellRegistration, RemovalKeysOpenByUserAndView) {
    using compat::registry::key;
    using compat::registry::root;
    // Three keys in three places: the current user's hive, the machine hive, and the machine
    // hive's 32-bit view. Each is found only with the matching user and view, so a lookup in the
    // wrong place shows up as 2.
    key made;
    ASSERT_EQ(made.create(root{}, "Software\\Classes\\tarnktx"), 0);
    ASSERT_EQ(made.create(root{compat::registry::hive::local_machine}, "Software\\Classes\\machine"), 0);
    ASSERT_EQ(made.create(root{compat::registry::hive::local_machine, compat::registry::view::view_32},
                          "Software\\Wow\\only32"),
              0);
    struct Row {
        const char* what;
        bool forAllUsers;
        std::u16string sid;
        const char* path;
        uint32_t access;
        int want;
    } rows[] = {
        {"current user", false, u"", "Software\\Classes\\tarnktx", 0x2001F, 0},
        {"machine", true, u"", "Software\\Classes\\machine", 0x2001F, 0},
        {"machine key not in the user's hive", false, u"", "Software\\Classes\\machine", 0x2001F, 2},
        {"another user's hive", false, u"S-1-5-21-1-2-3-1001", "Software\\Classes\\tarnktx", 0x2001F, 2},
        {"null path", false, u"", nullptr, 0x2001F, 87},
        {"32-bit view", true, u"", "Software\\Wow\\only32", 0x2001F | kKeyWow64_32, 0},
        {"64-bit view misses a 32-bit key", true, u"", "Software\\Wow\\only32", 0x2001F | kKeyWow64_64, 2},
    };
    for (const Row& row : rows) {
        key k;
        EXPECT_EQ(OpenRegKey(k, row.forAllUsers, row.sid, row.path, row.access), row.want) << row.what;
    }
    key classes;
    // Succeeds because creating tarnktx above also made Software\Classes for the current user.
    EXPECT_EQ(OpenClassesKey(classes, false, u""), 0);
    EXPECT_EQ(OpenClassesKey(classes, false, u"S-1-5-21-1-2-3-1001"), 2);

    // Deleting for a user without a hive must fail with 2 and not fall back to the current user,
    // whose key of the same path is then shown to be intact.
    EXPECT_EQ(RecurseDeleteKey(u"S-1-5-21-1-2-3-1001", "Software\\Classes\\tarnktx"), 2);
    key still;
    EXPECT_EQ(still.open(root{}, "Software\\Classes\\tarnktx"), 0);
    EXPECT_EQ(RecurseDeleteKey(u"", "Software\\Classes\\tarnktx"), 0);
    // Opens the path anew through the same object, so the earlier successful open must not hide
    // the deletion.
    EXPECT_EQ(still.open(root{}, "Software\\Classes\\tarnktx"), 2);
}

}  // namespace
