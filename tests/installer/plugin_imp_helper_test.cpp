// The meeting client's launch helper: the bounded parameter list, the
// percent-encoding (held to Python's urllib.parse.quote with the same safe
// set), the registered InstallLocation and the install-path lookup, and the
// client's start as the desktop user (no elevation handed on).
#include "compat/registry/registry.h"
#include "installer/client_launch.h"
#include "installer/plugin_imp_helper.h"
#include "installer/shell_registration.h"
#include "installer/std_string.h"
#include "tests/support/child_process.h"
#include "tests/support/skip_or_fail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

TEST(LaunchParamList, StoresBoundedEntriesInFirstAddedOrder) {
    LaunchParamList list;
    EXPECT_FALSE(list.Set(nullptr, "x"));
    // Find has three kinds of result: -1 for a null name, the index of a known name, and the count
    // for an unknown one. A caller has to compare with Count() before using the result as an
    // index.
    EXPECT_EQ(list.Find(nullptr), -1);
    EXPECT_EQ(list.Find("confno"), 0);  // none yet: the count
    EXPECT_FALSE(list.Set("confno", nullptr)) << "a new name with a null value adds nothing";
    EXPECT_TRUE(list.Set("confno", "123"));
    EXPECT_TRUE(list.Set("uname", "guest"));
    // The update keeps the entry's place, so the count stays 2 and confno is still at index 0.
    EXPECT_TRUE(list.Set("confno", "456"));  // known: updated in place
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Find("confno"), 0);
    EXPECT_EQ(list.Find("Confno"), 2) << "names compare with case";
    std::string name, value;
    ASSERT_TRUE(list.GetAt(0, name, value));
    EXPECT_EQ(name + "=" + value, "confno=456");
    EXPECT_FALSE(list.GetAt(2, name, value));
    EXPECT_FALSE(list.GetAt(-1, name, value));
    EXPECT_TRUE(list.Set("uname", nullptr)) << "a known name with a null value is emptied";
    ASSERT_TRUE(list.GetAt(1, name, value));
    EXPECT_EQ(value, "");

    // The field limits: a name of 127 characters fits, 128 does not; a value
    // of 409,599 fits, 409,600 does not (a known name is then left empty).
    const std::string name127(127, 'n');
    const std::string name128(128, 'n');
    const std::string fits(LaunchParamList::kValueField - 1, 'v');
    const std::string tooLong(LaunchParamList::kValueField, 'v');
    // Longer than the measuring limit as well, and refused just like the value that is one
    // character too long.
    const std::string huge(LaunchParamList::kMeasureLimit + 10, 'v');
    struct Row {
        const std::string* name;
        const std::string* value;
        bool stored;
    } rows[] = {{&name127, &fits, true}, {&name128, &fits, false}, {&name127, &tooLong, false},
                {&name127, &huge, false}};
    for (const Row& row : rows) {
        // Each row starts with an empty list, so a count of 0 shows that a refused new name leaves
        // no half-made entry behind.
        LaunchParamList fresh;
        EXPECT_EQ(fresh.Set(row.name->c_str(), row.value->c_str()), row.stored)
            << row.name->size() << " " << row.value->size();
        EXPECT_EQ(fresh.Count(), row.stored ? 1 : 0);
    }
    ASSERT_TRUE(list.Set("pwd", "secret"));
    // Unlike a new name, a known one is changed by the refused call: the old value is lost
    // although Set returns false.
    EXPECT_FALSE(list.Set("pwd", tooLong.c_str()));
    ASSERT_TRUE(list.GetAt(list.Find("pwd"), name, value));
    EXPECT_EQ(value, "") << "a value too long leaves the known name empty";
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
}

TEST(LaunchParamList, PercentEncodingMatchesPythonQuote) {
    std::string all;
    // Starts at 1 because the result is read back as a C string. The other 255 byte values are all
    // covered.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    for (const std::string& text : {std::string("a b/c"), std::string("A-Z_0.9"), std::string("~!*'()&=?#%+"), all}) {
        // In the worst case each byte turns into three characters, and one more is needed for the
        // terminator. The function gets only the source length, so the caller has to provide this
        // much room.
        std::string out(3 * text.size() + 1, '\0');
        UrlEncodeParam(text.data(), out.data(), text.size());
        // The text goes to Python as hex digits, since bytes above 7F may not survive as a command
        // argument. The byte 2F, for example, is passed as "2f".
        std::string hex;
        for (unsigned char c : text) {
            static const char d[] = "0123456789abcdef";
            hex += d[c >> 4];
            hex += d[c & 15];
        }
        // Python's quote differs in two points, which the script evens out: it leaves the tilde
        // alone, and it writes escapes in upper case. Only the escapes are lowered, so %2F becomes
        // %2f while a capital letter in the text stays as it is.
        const auto python = test_support::run_program(
            {"python3", "-c",
             "import sys,urllib.parse;b=bytes.fromhex(sys.argv[1]);"
             "q=urllib.parse.quote(b,safe='').replace('~','%7E');"
             "import re;sys.stdout.write(re.sub('%[0-9A-F]{2}',lambda m:m.group(0).lower(),q))",
             hex});
        if (python.status != 0) VANTOR_SKIP_OR_FAIL() << "python3 is needed for the encoding oracle";
        EXPECT_EQ(std::string(out.c_str()), python.out) << text;
    }
    char out[16] = "unchanged";
    UrlEncodeParam(nullptr, out, 3);
    EXPECT_STREQ(out, "unchanged");
    UrlEncodeParam("abc", nullptr, 3);  // nothing happens
    // The result is shorter than the old content of the buffer, so the comparison also proves that
    // a terminator is written. Without one the buffer would read "a%20bnged".
    UrlEncodeParam("a b", out, 3);
    EXPECT_STREQ(out, "a%20b");
}

TEST(LaunchParamList, UrlListsStoredParametersWithLowerCaseEscapes) {
    LaunchParamList list;
    // With no parameters the bare prefix comes back, still ending in the question mark.
    EXPECT_EQ(BuildLaunchUrl(list), "tarnktx://win.launch?");
    list.Set("confno", "123");
    list.Set("pwd", "a b/c");
    list.Set("zc", "A-Z_0.9");
    list.Set("tk", "x");
    // Emptying a known name keeps its entry, so the URL still lists it as "tk=". Each pair is
    // followed by an ampersand, the last one included.
    list.Set("tk", nullptr);
    EXPECT_EQ(BuildLaunchUrl(list), "tarnktx://win.launch?confno=123&pwd=a%20b%2fc&zc=A-Z_0.9&tk=&");
}

TEST(LaunchParamList, TailWinsOverTheUrlAndNothingGivesNoArguments) {
    LaunchParamList params;
    // The tail carries the program name as its first entry and is passed on unchanged.
    const std::vector<std::string> tail = {"KestrelMeet.exe", "--actionid=7"};
    // With neither a tail nor parameters the client gets no arguments at all, not a URL without
    // content. The folder may be given with or without a trailing slash.
    EXPECT_EQ(ClientLaunchOf("/opt/km/bin/", nullptr, params).args, std::vector<std::string>{});
    EXPECT_EQ(ClientLaunchOf("/opt/km/bin", &tail, params).program, "/opt/km/bin/KestrelMeet.exe");
    params.Set("confno", "123");
    params.Set("uname", "guest user");
    // Parameters are stored by now, but the tail still replaces the URL completely.
    EXPECT_EQ(ClientLaunchOf("/opt/km/bin", &tail, params).args, tail);
    EXPECT_EQ(ClientLaunchOf("/opt/km/bin", nullptr, params).args,
              std::vector<std::string>{"--url=tarnktx://win.launch?confno=123&uname=guest%20user&"});
    // A user name cannot smuggle parameters into the URL.
    params.Set("uname", "x&pwd=stolen");
    EXPECT_EQ(ClientLaunchOf("/opt/km/bin", nullptr, params).args,
              std::vector<std::string>{"--url=tarnktx://win.launch?confno=123&uname=x%26pwd%3dstolen&"});
}

// Runs the lookups and the launch against per-user folders in a scratch tree. CPluginImpHelper is
// one shared instance, so it is reset before and after each test; otherwise stored parameters
// would carry over into the next one.
class InstallPath : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_launch_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        for (const char* sub : {"/config", "/data", "/state", "/cache", "/tmp"}) mkdir((base + sub).c_str(), 0700);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", (base + "/state").c_str(), 1);
        setenv("XDG_CACHE_HOME", (base + "/cache").c_str(), 1);
        setenv("TMPDIR", (base + "/tmp").c_str(), 1);
        // Without this variable the program-files roots are not available, so only copies made in
        // the scratch tree can be found.
        unsetenv("VANTOR_PROGRAM_FILES");
        CPluginImpHelper::Instance().Reset();
    }
    void TearDown() override {
        // The elevation marker is set by a test body and not by SetUp. Clearing it here also
        // covers a test that stops early at a failed assertion.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "TMPDIR",
                                 "VANTOR_INSTALL_ELEVATED"}) {
            unsetenv(name);
        }
        CPluginImpHelper::Instance().Reset();
        test_support::run_program({"rm", "-rf", base});
    }
    // A folder holding the client program (a script that reports its
    // arguments and elevation marker) and its libraries.
    std::string MakeInstalled(const std::string& folder) {
        test_support::run_program({"mkdir", "-p", folder});
        for (const char* lib : {"/tnChatApp.dll", "/tnVideoApp.dll", "/Wexlib.dll"}) std::ofstream(folder + lib) << "x";
        // The script writes its report to a temporary name and then renames it within the same
        // folder, so a reader sees either no file or the complete line. An unset marker is
        // reported as "none", and the arguments are joined with spaces.
        std::ofstream(folder + "/KestrelMeet.exe")
            << "#!/bin/sh\nprintf '%s|%s\\n' \"${VANTOR_INSTALL_ELEVATED:-none}\" \"$*\" > '" << base
            << "/client.tmp'\nmv '" << base << "/client.tmp' '" << base << "/client'\n";
        // A file made by ofstream has no execute permission. The stream above is a temporary that
        // closes at the end of its statement, so the script is completely written by now.
        chmod((folder + "/KestrelMeet.exe").c_str(), 0755);
        return folder;
    }
    // With asDword the same value name is stored as a number, which gives the lookup an entry of
    // the wrong type.
    void Register(const std::u16string& location, bool asDword = false) {
        compat::registry::key entry;
        ASSERT_EQ(entry.create({}, kUninstallKey), 0);
        if (asDword) {
            ASSERT_EQ(entry.set_dword("InstallLocation", 7), 0);
        } else {
            ASSERT_EQ(entry.set_string("InstallLocation", location), 0);
        }
    }
    // What the started client reported, "" when nothing came within 10 s.
    std::string ClientReport() {
        const std::string path = base + "/client";
        // 200 tries with 50 ms between them make up the 10 seconds. The file is opened anew each
        // time because it appears only when the client has run.
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(path);
            if (in) {
                std::string line;
                std::getline(in, line);
                return line;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }
    std::string base;
};

TEST_F(InstallPath, RegisteredLocationWinsOnlyWhenItHoldsTheClient) {
    CPluginImpHelper& helper = CPluginImpHelper::Instance();
    std::string found;
    InstallPathRequest request;
    EXPECT_FALSE(helper.GetInstallPath(request)) << "no buffer";
    request.buffer = &found;
    EXPECT_FALSE(helper.GetInstallPath(request)) << "nothing installed";

    // This copy lies in a product folder that the search visits. The second one lies outside those
    // folders and can only be found through the registry, so the returned path tells which way was
    // taken.
    const std::string searched = MakeInstalled(base + "/data/KTXMeetings/bin_01");
    const std::string registered = MakeInstalled(base + "/elsewhere/bin");
    std::string location;
    EXPECT_FALSE(ReadInstallLocation(location));
    Register(FromUtf8(registered));
    ASSERT_TRUE(ReadInstallLocation(location));
    EXPECT_EQ(location, registered);
    // The size passed equals the length of the path, which leaves no room for the terminator, so
    // reading fails by one character.
    EXPECT_FALSE(ReadInstallLocation(location, registered.size())) << "the caller's size holds the terminator";

    // Only the first row may return the registered folder. The others skip the registry, name a
    // folder that was never created or store the wrong type, and each must fall back to the search
    // instead of failing.
    struct Row {
        const char* what;
        std::u16string location;
        bool dword;
        bool skipRegistry;
        std::string want;
    } rows[] = {
        {"registered copy", FromUtf8(registered), false, false, registered},
        {"registry skipped", FromUtf8(registered), false, true, searched},
        {"registered folder without the client", FromUtf8(base + "/empty"), false, false, searched},
        {"InstallLocation of another type", u"", true, false, searched},
    };
    for (const Row& row : rows) {
        Register(row.location, row.dword);
        // Cleared so that a lookup which succeeds without writing the buffer cannot pass with the
        // path from the row before.
        found.clear();
        request.skipRegistry = row.skipRegistry;
        ASSERT_TRUE(helper.GetInstallPath(request)) << row.what;
        EXPECT_EQ(found, row.want) << row.what;
    }
}

TEST_F(InstallPath, ClientStartsAsTheDesktopUserFromTheFoundFolder) {
    const std::string folder = MakeInstalled(base + "/data/KTXMeetings/bin");
    CInstallerCommandLine c;
    // The option is written with a dot but is stored and sent as confno. The quotes keep the user
    // name together as one value and are not part of it.
    c.Parse(u"--conf.no=123 --uname=\"guest user\"");
    // An elevated installer: the client must not inherit the marker.
    setenv("VANTOR_INSTALL_ELEVATED", "1", 1);
    // The empty folder argument makes the launch look up the install path itself. Zero says that
    // the client was started, not that it has finished, so its report is waited for separately.
    ASSERT_EQ(LaunchClient(c, "", true), 0);
    EXPECT_EQ(ClientReport(), "none|--url=tarnktx://win.launch?confno=123&uname=guest%20user&");
    std::string name, value;
    // The launch filled the shared helper's list from the command line, so the parameters can be
    // read back there in the order they were given.
    const LaunchParamList& params = CPluginImpHelper::Instance().Params();
    ASSERT_EQ(params.Count(), 2);
    ASSERT_TRUE(params.GetAt(0, name, value));
    EXPECT_EQ(name + "=" + value, "confno=123");

    // Nothing installed anywhere: 1 and nothing starts; a named folder
    // without the program: 2.
    test_support::run_program({"rm", "-rf", folder});
    unlink((base + "/client").c_str());
    EXPECT_EQ(LaunchClient(c, "", true), 1);
    EXPECT_EQ(LaunchClient(c, base + "/gone", true), 2);
}

}  // namespace
