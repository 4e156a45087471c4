/*
 * Checks how the installer's command line is split into tokens, turned into a command and its
 * parameters, and masked before it is logged. Most tests feed literal lines straight to the
 * parsing and masking functions and compare the results. The last one runs the program named by
 * INSTALL_BIN with secrets among its arguments and reads the log it leaves in a temporary data
 * folder.
 */
#include "installer/command_line_tokens.h"
#include "installer/credential_mask.h"
#include "installer/installer_command_line.h"

#include "tests/support/child_process.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::u16string> texts(std::u16string_view line) {
    std::vector<std::u16string> out;
    for (const auto& t : TokeniseCommandLine(line)) out.push_back(t.text);
    return out;
}

// Only Parse runs here. Values that SetDefaults derives, such as the package path, need a separate
// call, as in the Defaults test.
CInstallerCommandLine parsed(std::u16string_view line) {
    CInstallerCommandLine c;
    c.Parse(line);
    return c;
}

}  // namespace

TEST(CommandLineTokens, QuotingRules) {
    using V = std::vector<std::u16string>;
    EXPECT_EQ(texts(u""), V{});
    EXPECT_EQ(texts(u"  \t "), V{});
    EXPECT_EQ(texts(u"/silent  --pwd=abc\t/upgrade"), (V{u"/silent", u"--pwd=abc", u"/upgrade"}));
    EXPECT_EQ(texts(u"--uname=\"Jane Doe\" x"), (V{u"--uname=Jane Doe", u"x"}));
    // Inside quotes a doubled quote stands for one literal quote. That c comes out as its own
    // token shows that the quoted part ended where it should.
    EXPECT_EQ(texts(u"\"a\"\"b\" c"), (V{u"a\"b", u"c"}));
    // Before a quote, each pair of backslashes gives one backslash and an odd one left over makes
    // the quote literal: three backslashes and a quote become one backslash and a quote.
    EXPECT_EQ(texts(u"a\\\\\\\"b"), (V{u"a\\\"b"}));          // 3 backslashes + quote
    // With an even count nothing is left to escape the quote, so it closes the quoted part and b
    // is a new token.
    EXPECT_EQ(texts(u"\"a\\\\\" b"), (V{u"a\\", u"b"}));       // 2 backslashes + closing quote
    EXPECT_EQ(texts(u"C:\\dir\\x y"), (V{u"C:\\dir\\x", u"y"}));  // plain backslashes stay
    EXPECT_EQ(texts(u"--url=\"unterminated value"), (V{u"--url=unterminated value"}));
    // Empty quotes make one empty token, while a blank line makes none.
    EXPECT_EQ(texts(u"\"\""), (V{u""}));
}

TEST(CommandLineTokens, ArgumentVectorsRoundTrip) {
    // These arguments are hard to quote: an empty one, blanks, a quote, backslashes at the end or
    // before a quote, and a four-byte UTF-8 character that becomes two UTF-16 units.
    const std::vector<std::string> args = {
        "install", "/silent", "--uname=Jane Doe", "", "tab\there", "quote\"inside", "trailing\\",
        "\\\\srv\\share\\", "--bin_home=  \"/opt/k m\"  ", "\xC3\xA4\xF0\x9F\x98\x80", "a\\\\\"b\"",
        std::string(65536, 'v'),
    };
    // The pointers refer to the strings in args, which must stay unchanged while argv is in use.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    const std::u16string line = BuildCommandLine(static_cast<int>(argv.size()), argv.data());
    const auto tokens = TokeniseCommandLine(line);
    // The program name in args[0] does not appear in the built line, so token i - 1 belongs to
    // argument i.
    ASSERT_EQ(tokens.size(), args.size() - 1);
    for (std::size_t i = 1; i < args.size(); ++i) EXPECT_EQ(tokens[i - 1].text, FromUtf8(args[i])) << i;
}

TEST(InstallerCommandLine, CommandSelection) {
    struct Row {
        std::u16string_view line;
        InstallerCommand command;
    };
    // Rank decides between several switches, not position: /uninstall and /upgrade give Upgrade in
    // either order. --actionid also selects Upgrade, even next to /installvantor, and
    // /install_as_admin overrides /uninstall. A line without a known command falls back to
    // Install.
    const Row rows[] = {
        {u"", InstallerCommand::Install},
        {u"/silent", InstallerCommand::Install},
        {u"/uninstall", InstallerCommand::Uninstall},
        {u"/uninstall /upgrade 5.1.0", InstallerCommand::Upgrade},
        {u"/upgrade 5.1.0 /uninstall", InstallerCommand::Upgrade},
        {u"--actionid=42", InstallerCommand::Upgrade},
        {u"/install_as_admin", InstallerCommand::Install},
        {u"/uninstall /install_as_admin", InstallerCommand::Install},
        {u"/addfwexception", InstallerCommand::AddFirewallRules},
        {u"/installservice", InstallerCommand::InstallService},
        {u"/installvantor", InstallerCommand::InstallVantor},
        {u"/installvantor --actionid=1", InstallerCommand::Upgrade},
        {u"/repair /installvantor", InstallerCommand::Repair},
        {u"/regpbx", InstallerCommand::RegisterPbx},
        {u"/regim /regpbx", InstallerCommand::RegisterIm},
        // Switches count only as whole tokens outside values.
        {u"/uninstallx", InstallerCommand::Install},
        {u"--url=http://h/x?/uninstall", InstallerCommand::Install},
        {u"--uname=\"a /uninstall\"", InstallerCommand::Install},
        {u"/UNINSTALL", InstallerCommand::Install},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(parsed(row.line).GetCommand(), row.command) << ToUtf8(row.line);
    }
}

TEST(InstallerCommandLine, ParametersAndFlags) {
    const auto c = parsed(
        u"/silent /ignoremsi --uname=\"Jane Doe\" --pwd=secret --cid=7 --conf.no=123 --token=T1 "
        u"--bin_home=\"  /opt/kestrel meet  \" --src_home=/src --ipc_wnd=65538 --install_vs2008=true "
        u"--copy_winhttp=TRUE --slientmode=true --conf.mode=silent --action=join --browser=chrome "
        u"--pwd=second --uid= --url=\"https://h/j?a=1&b=2\"");
    EXPECT_EQ(c.uname, u"Jane Doe");
    EXPECT_EQ(c.pwd, u"secret") << "the first occurrence is used";
    EXPECT_EQ(c.cid, u"7");
    EXPECT_EQ(c.confNo, u"123");
    EXPECT_EQ(c.token, u"T1");
    // The single --token parameter fills both fields.
    EXPECT_EQ(c.token2, u"T1");
    // Blanks at both ends of the quoted value are trimmed, but the one inside the path stays.
    EXPECT_EQ(c.binHome, u"/opt/kestrel meet");
    EXPECT_EQ(c.srcHome, u"/src");
    EXPECT_EQ(c.url, u"https://h/j?a=1&b=2");
    EXPECT_TRUE(c.uid.IsEmpty());
    EXPECT_EQ(c.ownerWindow, 65538u);
    EXPECT_TRUE(c.installVs2008);
    EXPECT_FALSE(c.copyWinhttp) << "only the exact value true sets a flag";
    EXPECT_TRUE(c.slientmode);
    EXPECT_TRUE(c.silent);
    EXPECT_TRUE(c.ignoreMsi);
    EXPECT_FALSE(c.installAsAdmin);
}

TEST(InstallerCommandLine, BadValuesAreIgnored) {
    // The first occurrence counts even when its value is bad: 12x gives 0 and the later 99 is not
    // used instead.
    const auto c = parsed(u"--ipc_wnd=12x --ipc_wnd=99 --pwd= --cid --bin_home=\"\"");
    EXPECT_EQ(c.ownerWindow, 0u) << "the first ipc_wnd is not a number";
    EXPECT_TRUE(c.pwd.IsEmpty());
    EXPECT_TRUE(c.cid.IsEmpty());
    EXPECT_TRUE(c.binHome.IsEmpty());
    // The number does not fit in 64 bits and must give 0, not a wrapped or clipped handle.
    const auto big = parsed(u"--ipc_wnd=99999999999999999999999");
    EXPECT_EQ(big.ownerWindow, 0u);
    const std::u16string huge(65536, u'x');
    const auto h = parsed(u"--uname=\"" + huge + u"\" /silent");
    // 65536 is one more than a 16-bit length can hold. Finding /silent afterwards shows that the
    // end of the long value was located correctly.
    EXPECT_EQ(h.uname.Length(), 65536);
    EXPECT_TRUE(h.silent);
}

TEST(InstallerCommandLine, UpgradeTextIsTheRestOfTheLine) {
    // The text is kept as written, so a parameter after the version stays part of it.
    EXPECT_EQ(parsed(u"/upgrade 5.1.0 --cid=1").upgradeText, u"5.1.0 --cid=1");
    EXPECT_TRUE(parsed(u"/upgrade").upgradeText.IsEmpty());
}

TEST(InstallerCommandLine, Defaults) {
    auto c = parsed(u"--browser=FF --action=start --conf.mode=silent");
    // The callback replaces the file system check, so no package has to exist. Here only
    // BinFull_Sip.CAB is reported as present, and it is chosen over BinFull.cab.
    c.SetDefaults(u"/opt/k/", [](std::u16string_view p) { return p == u"/opt/k/BinFull_Sip.CAB"; });
    EXPECT_EQ(c.browserKind, 1);
    EXPECT_EQ(c.actionKind, 1);
    EXPECT_EQ(c.conferenceMode, 1);
    EXPECT_EQ(c.packageName, u"Tarn.msi");
    EXPECT_EQ(c.packagePath, u"/opt/k/BinFull_Sip.CAB");

    auto other = parsed(u"--browser=ff --action=watch");
    other.SetDefaults(u"/opt/k/", [](std::u16string_view) { return false; });
    // Browser names are case-sensitive: FF gave 1 above, ff gives 0.
    EXPECT_EQ(other.browserKind, 0);
    EXPECT_EQ(other.actionKind, 3);
    EXPECT_EQ(other.packagePath, u"/opt/k/BinFull.cab");

    auto vantor = parsed(u"/installvantor");
    // Every path is reported as present, yet Vantor.CAB is chosen, so the command outranks the
    // BinFull_Sip.CAB test.
    vantor.SetDefaults(u"/opt/k/", [](std::u16string_view) { return true; });
    EXPECT_EQ(vantor.packagePath, u"/opt/k/Vantor.CAB");
}

TEST(CredentialMask, EveryCredentialParameterIsMasked) {
    struct Row {
        std::u16string_view line;
        std::u16string_view masked;
    };
    // Whatever its length, and with its quotes, a secret shrinks to one star, and each repetition
    // is masked too. Names must match whole, so --xpwd, --pwdx and --zc keep their values. Inside
    // a URL the query, the fragment and the password before the host are covered, and PWD counts
    // like pwd. All other text, double blanks included, must come through unchanged.
    const Row rows[] = {
        {u"--window.password=hunter2 --cid=5", u"--window.password=* --cid=5"},
        {u"--pwd=a --token=b --tk=c --cred=d --pk=e --zc=f", u"--pwd=* --token=* --tk=* --cred=* --pk=* --zc=f"},
        {u"--pwd=\"two words\" /silent", u"--pwd=* /silent"},
        {u"--pwd=a --pwd=b", u"--pwd=* --pwd=*"},
        {u"--url=https://h/j?cid=1&tk=SECRET&pwd=x#token=y", u"--url=https://h/j?cid=1&tk=*&pwd=*#token=*"},
        {u"--url=https://user:pass@h/j?a=1", u"--url=https://user:*@h/j?a=1"},
        {u"--url=https://h/j?PWD=z", u"--url=https://h/j?PWD=*"},
        {u"--xpwd=keep --pwdx=keep", u"--xpwd=keep --pwdx=keep"},
        {u"/silent  --cid=1", u"/silent  --cid=1"},
        {u"--pwd=\"unterminated", u"--pwd=*"},
    };
    for (const auto& row : rows) EXPECT_EQ(MaskCredentials(row.line), row.masked) << ToUtf8(row.line);
}

TEST(InstallProgram, LogsTheCommandLineWithoutSecrets) {
    const char* bin = std::getenv("INSTALL_BIN");
    ASSERT_NE(bin, nullptr);
    char folder[] = "/tmp/installer_program_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    // This must be set before the program starts, because its log is read back from below this
    // folder. The variable stays set for later tests in the same process.
    setenv("XDG_DATA_HOME", folder, 1);
    const auto result = test_support::run_program(
        {bin, "/silent", "--window.password=hunter2", "--uname=Jane Doe", "--tk=tok3n",
         "--url=https://h/j?pwd=pa55&cid=9"});
    EXPECT_EQ(result.status, 0);
    std::ifstream in(std::string(folder) + "/KTXMeetings/installer.txt");
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("[Main] start, current time: ["), std::string::npos) << log;
    // The log shows the line rebuilt from the argument vector, so the quotes enclose the whole
    // --uname argument and not just its value.
    EXPECT_NE(log.find("[Main] Command line parameter:/silent --window.password=* \"--uname=Jane Doe\" --tk=*"),
              std::string::npos)
        << log;
    // The harmless part of the URL has to survive, which shows that the password was cut out and
    // not the whole parameter.
    EXPECT_NE(log.find("cid=9"), std::string::npos) << log;
    for (const char* secret : {"hunter2", "tok3n", "pa55"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    test_support::run_program({"rm", "-rf", folder});
}
