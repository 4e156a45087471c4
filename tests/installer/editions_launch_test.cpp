// Editions of the system's package installer, and the client's launch arguments.
#include "installer/client_launch.h"
#include "installer/msi_editions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Checks three things: how dotted versions are parsed and compared, how the editions' table is
// read from a text file in the configuration folder, and which program path and arguments a parsed
// command line leads to. The version and launch tests walk rows of inputs with expected answers,
// and a mismatch prints its input. The table test instead depends on process-wide environment
// variables, so its steps must keep their order: private folder, absent table, written table, then
// no folder at all.
TEST(Editions, VersionThreshold) {
    struct Row {
        const char* version;
        bool atLeast;
    } rows[] = {{"5.0.24951", true}, {"5.0.24950", false}, {"5.1.0", true},   {"4.9.99999", false},
                {"5.0", false},       {"5..1", false},      {".5.0.1", false}, {"5.0.1.", false},
                {"6.0.0", true},      {"5.0.x", false},     {"", false},       {"05.0.24951", true}};
    // Components weigh from left to right: 5.1.0 passes despite its small last number, while
    // 4.9.99999 fails despite a large one. An empty or non-numeric component fails the whole text,
    // but a leading zero does not.
    for (const Row& row : rows) EXPECT_EQ(IsAtLeastThresholdVersion(row.version), row.atLeast) << row.version;
    // The second argument is the number of characters to read, and each of them must be a digit:
    // three of "123abc" give 123, while three of "12a" take in the letter and give 0, not 12.
    EXPECT_EQ(ParseDecimal("123abc", 3), 123u);
    EXPECT_EQ(ParseDecimal("12a", 3), 0u);
    EXPECT_TRUE(IsDottedVersion("1.2.3"));
    EXPECT_FALSE(IsDottedVersion("1.2.3.4"));
}

// The editions' table: product codes in its order, each version looked up
// by its code (cut to 18 characters); without a configuration folder the
// binding fails and every lookup says so.
TEST(Editions, TableLookups) {
    char tmpl[] = "/tmp/installer_msi_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = tmpl;
    setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    // The leftover entry shows that listing clears the caller's vector even when there is nothing
    // to list.
    std::vector<std::string> codes{"stale"};
    EXPECT_EQ(EnumRelatedMsiProducts(codes), 0) << "an absent table lists none";
    EXPECT_TRUE(codes.empty());
    mkdir((base + "/vantor").c_str(), 0700);
    // The blank line must be skipped, and {C} has no version yet still counts as a product.
    std::ofstream(base + "/vantor/msi-related-products") << "{B} 5.0.24951\n{A} 5.0.249510000000000000001\n\n{C}\n";
    ASSERT_TRUE(BindMsi());
    ASSERT_EQ(EnumRelatedMsiProducts(codes), 0);
    EXPECT_EQ(codes, (std::vector<std::string>{"{B}", "{A}", "{C}"}));
    struct Row {
        const char* code;
        int result;
        const char* version;
    } rows[] = {{"{B}", 0, "5.0.24951"},
                {"{A}", 0, "5.0.24951000000000"},
                {"{C}", 0, ""},
                {"{b}", kMsiErrorUnknownProduct, "kept"},
                {"", kMsiErrorUnknownProduct, "kept"}};
    for (const Row& row : rows) {
        // The preset text tells two outcomes apart: a known code without a version overwrites it
        // with an empty string, an unknown code leaves it alone. Codes match by exact case, so {b}
        // is unknown.
        std::string version = "kept";
        EXPECT_EQ(GetMsiProductVersion(row.code, version), row.result) << row.code;
        EXPECT_EQ(version, row.version) << row.code;
    }
    const char* home = std::getenv("HOME");
    // Copied because the pointer from getenv may not outlive the unsetenv below.
    const std::string savedHome = home != nullptr ? home : "";
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    EXPECT_FALSE(BindMsi());
    EXPECT_EQ(EnumRelatedMsiProducts(codes), -1);
    std::string version;
    EXPECT_EQ(GetMsiProductVersion("{B}", version), -1);
    if (home != nullptr) setenv("HOME", savedHome.c_str(), 1);
    std::filesystem::remove_all(base);
}

CInstallerCommandLine Parsed(std::u16string_view text) {
    CInstallerCommandLine c;
    c.Parse(text);
    return c;
}

TEST(ClientLaunch, ArgumentsFollowTheCommandAndParameters) {
    struct Row {
        std::u16string_view commandLine;
        bool skipRegistry;
        std::vector<std::string> args;
    } rows[] = {
        // An install started with a URL still gets the install's tail.
        {u"--url=https://example.org/j/1", false, {"KestrelMeet.exe", "--promptupdateaction=installed"}},
        {u"/upgrade --actionid=7", false, {"KestrelMeet.exe", "--actionid=7", "--promptupdateaction=touched"}},
        {u"--url=https://example.org/j/1", true, {"KestrelMeet.exe", "--url=https://example.org/j/1"}},
        {u"/uninstall --actionid=7", false, {"KestrelMeet.exe", "--actionid=7", "--promptupdateaction=touched"}},
        // No tail for an edition's client: the stored parameters become the URL,
        // every value percent-encoded, the user name too.
        {u"--conf.no=123 --uname=\"guest user\" --pwd=a&b", true,
         {"--url=tarnktx://win.launch?confno=123&pwd=a%26b&uname=guest%20user&"}},
        {u"", true, {}},
    };
    for (const Row& row : rows) {
        // The first and third rows share one command line and differ only in this flag: false
        // drops the URL and adds the tail, true passes the URL on without a tail.
        const ClientLaunch launch = BuildClientLaunch(Parsed(row.commandLine), "/opt/km/bin/", row.skipRegistry);
        EXPECT_EQ(launch.program, "/opt/km/bin/KestrelMeet.exe");
        EXPECT_EQ(launch.args, row.args) << ToUtf8(row.commandLine);
    }
}

}  // namespace
