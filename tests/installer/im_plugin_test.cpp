// The IM-provider plug-in: the registered version and enabled flag, the
// re-registration test, and the plug-in's elevated start (a script standing
// in for the plug-in reports its arguments and the elevation marker).
#include "compat/registry/registry.h"
#include "installer/im_plugin.h"
#include "installer/install_journal.h"
#include "installer/install_log.h"
#include "installer/installer_command_line.h"
#include "installer/product_steps.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using compat::registry::hive;
using compat::registry::key;

class ImPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_im_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("VANTOR_INSTALL_DENY_ELEVATION");
        test_support::run_program({"rm", "-rf", base});
    }
    void State(int enabled, const char16_t* version) {
        key user;
        ASSERT_EQ(user.create({}, "Software\\IM Providers"), 0);
        if (enabled >= 0) {
            ASSERT_EQ(user.set_dword("EnableOIP", static_cast<uint32_t>(enabled)), 0);
        } else {
            user.remove_value("EnableOIP");
        }
        key machine;
        ASSERT_EQ(machine.create({hive::local_machine}, "Software\\IM Providers\\Tarn"), 0);
        if (version != nullptr) {
            ASSERT_EQ(machine.set_string("OIPVersion", version), 0);
        } else {
            machine.remove_value("OIPVersion");
        }
    }
    std::string base;
};

TEST_F(ImPlugin, ReRegistrationFollowsFlagVersionAndFolder) {
    struct Row {
        int enabled;  // -1: no value
        const char16_t* version;
        bool changeBin;
        bool registered;
        bool want;
    } rows[] = {
        {-1, u"1.1.0", true, true, false}, {0, nullptr, true, false, false}, {2, u"1.0.0", false, true, false},
        {1, nullptr, false, false, true},  {1, u"", false, false, true},     {1, u"1.1.0", true, true, true},
        {1, u"1.1.0", false, true, false}, {1, u"1.0.9", false, true, true}, {1, u"1.2.0", false, true, true},
        {1, u"1.1.0 ", false, true, true},
    };
    for (const Row& row : rows) {
        State(row.enabled, row.version);
        std::u16string version = u"stale";
        EXPECT_EQ(IsXQOutlookIMPluginRegistered(version), row.registered);
        EXPECT_EQ(version, row.version ? std::u16string(row.version) : std::u16string());
        EXPECT_EQ(CIMPluginWrapper::IsNeedReRegister(row.changeBin), row.want)
            << row.enabled << " " << row.changeBin;
    }
    State(1, u"1.1.0");
    EXPECT_TRUE(IsXQOutlookIMPluginEnabled(u""));
    EXPECT_FALSE(IsXQOutlookIMPluginEnabled(u"S-1-5-21-1-2-3-1001")) << "no other user's hive here";
}

// The reads log why they answered no; a value of the wrong type is
// invalid data (13), a missing key not found (2).
TEST_F(ImPlugin, ReadsLogTheirFailuresAndTheWrongTypeCountsAsNone) {
    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    SetInstallLogStream(captured);
    auto logged = [captured] {
        std::fflush(captured);
        std::rewind(captured);
        std::string out;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, captured)) > 0;) out.append(buffer, n);
        std::rewind(captured);
        EXPECT_EQ(ftruncate(fileno(captured), 0), 0);
        return out;
    };
    auto expectLines = [&logged](std::initializer_list<const char*> lines) {
        const std::string text = logged();
        for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    };
    std::u16string version;
    EXPECT_FALSE(IsXQOutlookIMPluginEnabled(u""));
    EXPECT_FALSE(IsXQOutlookIMPluginRegistered(version));
    expectLines({"[IsXQOutlookIMPluginEnabled]  key.Open STR_REGISTER_IM_PROVIDERS failed! lResult:2",
                 "[IsXQOutlookIMPluginRegistered]  key.Open STR_REGISTER_IM_PROVIDERS failed! lResult:2"});

    key user;
    ASSERT_EQ(user.create({}, "Software\\IM Providers"), 0);
    ASSERT_EQ(user.set_string("EnableOIP", u"1"), 0);
    key machine;
    ASSERT_EQ(machine.create({hive::local_machine}, "Software\\IM Providers\\Tarn"), 0);
    ASSERT_EQ(machine.set_dword("OIPVersion", 110), 0);
    EXPECT_FALSE(IsXQOutlookIMPluginEnabled(u"")) << "a flag written as text is not set";
    EXPECT_FALSE(IsXQOutlookIMPluginRegistered(version));
    expectLines({"[IsXQOutlookIMPluginEnabled]  key.QueryDWORDValue  STR_REG_OIP_ENABLE failed! lResult:13",
                 "[IsXQOutlookIMPluginRegistered]  key.QueryStringValue failed! lResult:13"});

    ASSERT_EQ(user.set_dword("EnableOIP", 1), 0);
    ASSERT_EQ(machine.set_string("OIPVersion", u"1.1.0"), 0);
    EXPECT_TRUE(IsXQOutlookIMPluginEnabled(u""));
    EXPECT_TRUE(IsXQOutlookIMPluginRegistered(version));
    expectLines(
        {"[IsXQOutlookIMPluginEnabled]  bRet:1", "[IsXQOutlookIMPluginRegistered] bRet:1, strInstallVersion:1.1.0"});
    SetInstallLogStream(nullptr);
    std::fclose(captured);
}

TEST_F(ImPlugin, RemovalRestoresTheUsersDefaultImApplication) {
    mkdir((base + "/state").c_str(), 0700);
    InstallJournal journal;
    ASSERT_TRUE(journal.Begin(base + "/state/install.journal"));
    CInstallerCommandLine commandLine;
    commandLine.Parse(u"/uninstall");
    ProductSteps steps(commandLine, journal, {}, false);
    key providers;
    ASSERT_EQ(providers.create({}, "Software\\IM Providers"), 0);
    ASSERT_EQ(providers.set_string("DefaultIMApp", u"Tarn"), 0);
    ASSERT_EQ(providers.set_string("DefaultIMAppLast", u"Lync"), 0);
    ASSERT_EQ(providers.set_dword("EnableOIP", 1), 0);
    key tarn;
    ASSERT_EQ(tarn.create({}, "Software\\IM Providers\\Tarn"), 0);
    ASSERT_EQ(tarn.set_dword("ProcessId", 42), 0);
    ASSERT_EQ(tarn.set_dword("UpAndRunning", 1), 0);
    ASSERT_EQ(tarn.set_string("FriendlyName", u"Tarn"), 0);

    std::FILE* captured = std::tmpfile();
    ASSERT_NE(captured, nullptr);
    SetInstallLogStream(captured);
    steps.ClearImRegInfo();
    SetInstallLogStream(nullptr);
    std::rewind(captured);
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), captured));
    std::fclose(captured);
    EXPECT_NE(text.find("[ClearRegInfo] restore default im app config, strLastDefIM:Lync"), std::string::npos) << text;

    std::u16string value;
    EXPECT_EQ(providers.get_string("DefaultIMApp", value), 0);
    EXPECT_EQ(value, u"Lync");
    uint32_t number = 0;
    EXPECT_NE(providers.get_string("DefaultIMAppLast", value), 0);
    EXPECT_NE(providers.get_dword("EnableOIP", number), 0);
    EXPECT_NE(tarn.get_dword("ProcessId", number), 0);
    EXPECT_NE(tarn.get_dword("UpAndRunning", number), 0);
    EXPECT_EQ(tarn.get_string("FriendlyName", value), 0) << "the provider's own values stay";
    journal.Rollback();
}

TEST_F(ImPlugin, PluginRunsElevatedAndIsWaitedFor) {
    const std::string bin = base + "/bin";
    mkdir(bin.c_str(), 0755);
    EXPECT_FALSE(CIMPluginWrapper::LaunchAsAdmin(u"", "/RegServer"));
    EXPECT_FALSE(RegOutlookIMPlugin(u"/nonexistent/bin")) << "no plug-in program";
    const std::string report = base + "/report";
    std::ofstream(bin + "/TarnOutlookIMPlugin.exe")
        << "#!/bin/sh\nsleep 0.2\nprintf '%s|%s\\n' \"${VANTOR_INSTALL_ELEVATED:-none}\" \"$*\" >> '" << report << "'\n";
    chmod((bin + "/TarnOutlookIMPlugin.exe").c_str(), 0755);
    const std::u16string home = u"" + std::u16string(bin.begin(), bin.end());
    ASSERT_TRUE(RegOutlookIMPlugin(home));
    ASSERT_TRUE(UnregOutlookIMPlugin(home + u"/"));
    // Both runs had ended when the calls returned.
    std::ifstream in(report);
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_EQ(a, "1|/RegServer");
    EXPECT_EQ(b, "1|/UnregServer");
    setenv("VANTOR_INSTALL_DENY_ELEVATION", "1", 1);
    EXPECT_FALSE(RegOutlookIMPlugin(home)) << "a refused elevation";
}

}  // namespace
