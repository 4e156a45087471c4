// The product libraries the installer loads, with stand-ins built beside the
// tests: the screen-share library's service check, install and removal, the
// client's data library's cookie clean-up, the refusal of libraries others
// could have changed, and the VC 2008 runtime check.
#include "compat/registry/registry.h"
#include "installer/product_modules.h"
#include "installer/runtime_check.h"
#include "installer/shell_registration.h"
#include "installer/std_string.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ProductModules : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/installer_modules_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        bin = base + "/bin/";
        mkdir(bin.c_str(), 0755);
        mkdir((base + "/config").c_str(), 0700);
        setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        log = base + "/calls.log";
        setenv("VANTOR_FAKE_KQR_LOG", log.c_str(), 1);
        setenv("VANTOR_FAKE_TNDATA_LOG", log.c_str(), 1);
    }
    void TearDown() override {
        for (const char* name : {"XDG_CONFIG_HOME", "VANTOR_FAKE_KQR_LOG", "VANTOR_FAKE_TNDATA_LOG",
                                 "VANTOR_FAKE_KQR_STATE", "VANTOR_FAKE_KQR_FAIL", "VANTOR_FAKE_TNDATA_BUSY",
                                 "VANTOR_WINDOWS_FOLDER"}) {
            unsetenv(name);
        }
        test_support::run_program({"rm", "-rf", base});
    }
    // Installs a stand-in library into `folder` under `name`.
    void Place(const char* variable, const std::string& folder, const std::string& name, mode_t mode = 0755) {
        const char* built = std::getenv(variable);
        ASSERT_NE(built, nullptr) << variable;
        ASSERT_EQ(test_support::run_program({"cp", built, folder + name}).status, 0);
        chmod((folder + name).c_str(), mode);
    }
    // The calls the stand-ins saw since the last look.
    std::string Calls() {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        unlink(log.c_str());
        return text.str();
    }
    std::string base;
    std::string bin;
    std::string log;
};

}  // namespace

TEST_F(ProductModules, ServiceCheckInstallsOnlyWhenTheLibrarySaysItCan) {
    // Without the library: check 2 and nothing called.
    EXPECT_EQ(CheckKqrService(bin), kqr_check::no_library);
    Place("FAKE_KQR_SHARE", bin, "libKqrShare.so");
    struct Row {
        const char* state;
        const char* fail;
        int check;
        const char* calls;
    } rows[] = {
        {"6", "", kqr_check::ok,
         "create\ncontrol\nstate\nrelease control\ncontrol\ninstall\nrelease control\nrelease helper\n"},
        {"7", "", kqr_check::ok,
         "create\ncontrol\nstate\nrelease control\ncontrol\ninstall\nrelease control\nrelease helper\n"},
        {"4", "", kqr_check::ok, "create\ncontrol\nstate\nrelease control\nrelease helper\n"},
        {"2", "", kqr_check::ok, "create\ncontrol\nstate\nrelease control\nrelease helper\n"},
        {"6", "state", kqr_check::object_failed, "create\ncontrol\nstate\nrelease control\nrelease helper\n"},
        {"6", "control", kqr_check::object_failed, "create\ncontrol\nrelease helper\n"},
        {"6", "helper", kqr_check::no_library, "create\n"},
    };
    for (const Row& row : rows) {
        setenv("VANTOR_FAKE_KQR_STATE", row.state, 1);
        setenv("VANTOR_FAKE_KQR_FAIL", row.fail, 1);
        EXPECT_EQ(CheckKqrService(bin), row.check) << row.state << " " << row.fail;
        EXPECT_EQ(Calls(), row.calls) << row.state << " " << row.fail;
    }
}

TEST_F(ProductModules, ServiceInstallAndRemovalReportWhatTheLibraryDid) {
    EXPECT_FALSE(InstallKqrService(bin));
    Place("FAKE_KQR_SHARE", bin, "libKqrShare.so");
    EXPECT_TRUE(InstallKqrService(bin));
    EXPECT_EQ(Calls(), "create\ncontrol\ninstall\nrelease control\nrelease helper\n");
    setenv("VANTOR_FAKE_KQR_FAIL", "install", 1);
    EXPECT_FALSE(InstallKqrService(bin));
    Calls();
    // No service object: nothing was installed, and that is no success.
    setenv("VANTOR_FAKE_KQR_FAIL", "control", 1);
    EXPECT_FALSE(InstallKqrService(bin));
    EXPECT_EQ(Calls(), "create\ncontrol\nrelease helper\n");
    unsetenv("VANTOR_FAKE_KQR_FAIL");
    UninstallKqrService(bin);
    EXPECT_EQ(Calls(), "create\ncontrol\nuninstall\nrelease control\nrelease helper\n");
}

TEST_F(ProductModules, AFolderLeavingNoRoomForTheLibraryNameFindsNone) {
    // The folder with its separator and "KqrShare.dll" must fit in 129 units:
    // 116 characters fit, 117 do not.
    for (const std::size_t length : {std::size_t{116}, std::size_t{117}}) {
        std::string folder = base + "/";
        folder += std::string(length - folder.size(), 'k');
        ASSERT_EQ(folder.size(), length);
        mkdir(folder.c_str(), 0755);
        Place("FAKE_KQR_SHARE", folder + "/", "libKqrShare.so");
        KqrShareModule module;
        EXPECT_EQ(module.Init(folder), length == 116) << length;
        EXPECT_EQ(CheckKqrService(folder), length == 116 ? kqr_check::ok : kqr_check::no_library) << length;
    }
}

TEST_F(ProductModules, LibrariesOthersCouldHaveChangedAreNotLoaded) {
    Place("FAKE_KQR_SHARE", bin, "libKqrShare.so", 0775);
    EXPECT_EQ(CheckKqrService(bin), kqr_check::no_library);
    chmod((bin + "libKqrShare.so").c_str(), 0757);
    EXPECT_EQ(CheckKqrService(bin), kqr_check::no_library);
    unlink((bin + "libKqrShare.so").c_str());
    // A link to a library is not followed either.
    Place("FAKE_KQR_SHARE", base + "/", "libKqrShare.so");
    ASSERT_EQ(symlink((base + "/libKqrShare.so").c_str(), (bin + "libKqrShare.so").c_str()), 0);
    EXPECT_EQ(CheckKqrService(bin), kqr_check::no_library);
    EXPECT_EQ(Calls(), "");
}

TEST_F(ProductModules, CookieCleanupRunsThroughTheInstalledDataLibrary) {
    // No Uninstall entry: a no-op success.
    EXPECT_TRUE(StartCookieCleanup());
    EXPECT_TRUE(PollCookieCleanup());
    compat::registry::key entry;
    ASSERT_EQ(entry.create({}, kUninstallKey), 0);
    ASSERT_EQ(entry.set_string("InstallLocation", FromUtf8(bin)), 0);
    Place("FAKE_TN_DATA", bin, "libtnData.so");
    // The copy's other files are missing: still a no-op.
    EXPECT_TRUE(StartCookieCleanup());
    EXPECT_TRUE(PollCookieCleanup());
    EXPECT_EQ(Calls(), "");
    for (const char* name : {"libWexlib.so", "libutil.so", "libcrypto-1_1.so"}) {
        std::ofstream(bin + name) << "x";
    }
    // The library reports "running" twice: the uninstall keeps waiting on its
    // poll. The runtime it needs is loaded from the copy before it.
    Place("FAKE_UCRTBASE", bin, "libucrtbase.so");
    setenv("VANTOR_FAKE_TNDATA_BUSY", "2", 1);
    EXPECT_TRUE(StartCookieCleanup());
    EXPECT_FALSE(PollCookieCleanup());
    EXPECT_FALSE(PollCookieCleanup());
    EXPECT_TRUE(PollCookieCleanup());
    EXPECT_EQ(Calls(), "ucrtbase 1\ncleanup 1\nstatus 0\nstatus 0\nstatus 1\n");
    // A finished clean-up let the library go; a later poll starts afresh.
    setenv("VANTOR_FAKE_TNDATA_BUSY", "0", 1);
    EXPECT_TRUE(PollCookieCleanup());
    EXPECT_EQ(Calls(), "status 1\n");
}

TEST_F(ProductModules, ALibraryKeptLoadedNeverStandsInForAnother) {
    Place("FAKE_UCRTBASE", bin, "libucrtbase.so");
    Place("FAKE_TN_DATA", bin, "libtnData.so");
    // The runtime stays loaded while the data library comes and goes: every
    // load must answer the data library itself, however the loader names them.
    void* runtime = LoadProductLibrary(bin + "ucrtbase.dll");
    ASSERT_NE(runtime, nullptr);
    for (int round = 0; round < 5; ++round) {
        EXPECT_EQ(LoadProductLibrary(bin + "ucrtbase.dll"), runtime) << "the same file, the same library";
        void* data = LoadProductLibrary(bin + "tnData.dll");
        ASSERT_NE(data, nullptr);
        EXPECT_NE(data, runtime);
        EXPECT_NE(dlsym(data, "GetCleanupBroswerCookieStatus"), nullptr) << "round " << round;
        FreeProductLibrary(data);
    }
    errno = 0;
    EXPECT_EQ(LoadProductLibrary(""), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(ProductModules, RuntimeCountsAsInstalledOnlyWithAKeyAndTheSideBySideFolder) {
    const compat::registry::root machine{compat::registry::hive::local_machine, compat::registry::view::view_32};
    const std::string windows = base + "/windows";
    mkdir(windows.c_str(), 0755);
    mkdir((windows + "/winsxs").c_str(), 0755);
    mkdir((windows + "/winsxs/amd64_microsoft.vc90.crt_1fc8b3b9a1e18e3b_9.0.30729.6161_none").c_str(), 0755);
    setenv("VANTOR_WINDOWS_FOLDER", windows.c_str(), 1);
    EXPECT_FALSE(IsVC90RuntimeInstalled());
    compat::registry::key key;
    ASSERT_EQ(key.create(machine,
                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{1F1C2DFC-2D24-3E06-BCB8-725134ADF989}"),
              0);
    // A key without a matching side-by-side folder (only a 64-bit one) is not enough.
    EXPECT_FALSE(IsVC90RuntimeInstalled());
    mkdir((windows + "/winsxs/X86_Microsoft.VC90.CRT_1fc8b3b9a1e18e3b_9.0.30729.6161_none_50934f2ebcb7eb57").c_str(),
          0755);
    EXPECT_TRUE(IsVC90RuntimeInstalled());
    unsetenv("VANTOR_WINDOWS_FOLDER");
    EXPECT_FALSE(IsVC90RuntimeInstalled());
}
