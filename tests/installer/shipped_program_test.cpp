// The `install` users run carries none of the tests' hooks: it ignores an
// injected package digest (VANTOR_INSTALL_TRUSTED_SHA256) and has no journal
// crash points, while the hooked program the other tests run honours both.
#include "tests/installer/end_to_end_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace installer_e2e;

std::string ReadBinary(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ShippedProgram : public EndToEnd {
protected:
    void SetUp() override {
        EndToEnd::SetUp();
        const char* shipped = std::getenv("INSTALL_SHIPPED_BIN");
        ASSERT_NE(shipped, nullptr);
        shippedBin = shipped;
        ASSERT_EQ(test_support::run_program({"cp", shippedBin, base + "/setup/install-shipped"}).status, 0);
    }
    std::string shippedBin;
};

TEST_F(ShippedProgram, AnInjectedDigestDoesNotMakeAPackageTrusted) {
    // The environment names the package's own digest, as the hooked tests do.
    ASSERT_EQ(Run(base + "/setup/install-shipped", {"/repair"}), 0);
    const std::string before = Snapshot();
    ASSERT_EQ(Run(base + "/setup/install-shipped", {"/silent"}), 0);
    EXPECT_NE(read_text_file(base + "/data/KTXMeetings/installer.txt").find("Code:10083"), std::string::npos)
        << "the package is refused as untrusted";
    const std::string after = Snapshot();
    EXPECT_TRUE(after == before) << Difference(before, after);
    EXPECT_FALSE(Exists(base + "/data/KTXMeetings/bin/KestrelMeet.exe"));

    // The hooked program, with the same environment, installs it: the digest
    // named is the right one, and only the shipped program ignores it.
    ASSERT_EQ(Run(base + "/setup/install", {"/silent"}), 0);
    EXPECT_EQ(read_text_file(base + "/data/KTXMeetings/bin/vantor.exe"), "content of vantor.exe");
}

TEST(ShippedInstallProgram, ReadsNoHookVariables) {
    // The names the hooks read are in the hooked program's text and nowhere
    // in the shipped one's.
    const char* shipped_path = std::getenv("INSTALL_SHIPPED_BIN");
    ASSERT_NE(shipped_path, nullptr);
    const std::string shipped = ReadBinary(shipped_path);
    const char* hooked_path = std::getenv("INSTALL_BIN");
    ASSERT_NE(hooked_path, nullptr);
    const std::string hooked = ReadBinary(hooked_path);
    ASSERT_FALSE(shipped.empty());
    ASSERT_FALSE(hooked.empty());
    for (const char* name : {"VANTOR_INSTALL_TRUSTED_SHA256", "VANTOR_INSTALL_CRASH_AT", "VANTOR_INSTALL_CRASH_MID",
                             "VANTOR_INSTALL_PAUSE_AT"}) {
        EXPECT_EQ(shipped.find(name), std::string::npos) << name;
        EXPECT_NE(hooked.find(name), std::string::npos) << name;
    }
}

}  // namespace
