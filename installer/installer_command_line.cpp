/*
 * Turns the installer's command line into one command, a set of text parameters and flags, and
 * then into the numbers and package path derived from them. Parse tokenises once and reads
 * everything from that token list; a parameter that is absent or empty leaves its field alone.
 * SetDefaults works on the parsed fields, so it has to be called after Parse.
 */
#include "installer/installer_command_line.h"

#include "installer/command_line_tokens.h"

#include <vector>

namespace {

// The comparison is exact and respects case, so "/Silent" does not count as "/silent".
bool has_switch(const std::vector<CommandLineToken>& tokens, std::u16string_view name) {
    for (const auto& t : tokens) {
        if (t.text == name) return true;
    }
    return false;
}

// The value of the first "--key=" token; false when there is none or it is empty.
bool get_param(const std::vector<CommandLineToken>& tokens, std::u16string_view key, CStdString& out,
               bool trim = false) {
    for (const auto& t : tokens) {
        const std::u16string_view text = t.text;
        // The 3 stands for "--" and "=". For the key "cid" the shortest text let through is
        // "--cid=", six characters, which keeps the index and both substr calls below in range.
        if (text.size() < key.size() + 3 || text.substr(0, 2) != u"--") continue;
        // The "=" must come directly after the key, so "--token2=x" is not taken for "token".
        if (text.substr(2, key.size()) != key || text[2 + key.size()] != u'=') continue;
        CStdString value(text.substr(key.size() + 3));
        // Blanks go before quotes, since a quote with a blank outside it is not yet at the edge.
        if (trim) value.TrimLeft().TrimRight().TrimQuotesLeft().TrimQuotesRight();
        // The first token with the key decides: "--cid= --cid=5" gives false and the later value
        // is not looked at.
        if (value.IsEmpty()) return false;
        out = value;
        return true;
    }
    return false;
}

bool parse_decimal(std::u16string_view text, uint64_t& out) {
    // Nineteen digits give at most 9999999999999999999, which still fits in 64 unsigned bits, so
    // the loop cannot overflow. A sign, a blank or a hex digit makes the whole text invalid and
    // leaves out as it was.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (const char16_t ch : text) {
        if (ch < u'0' || ch > u'9') return false;
        value = value * 10 + static_cast<uint64_t>(ch - u'0');
    }
    out = value;
    return true;
}

}  // namespace

// Tokenises the line afresh on each call, so it can be used before a CInstallerCommandLine exists.
bool HasCommandLineSwitch(std::u16string_view commandLine, std::u16string_view name) {
    return has_switch(TokeniseCommandLine(commandLine), name);
}

bool CInstallerCommandLine::Parse(std::u16string_view line) {
    const auto tokens = TokeniseCommandLine(line);

    get_param(tokens, u"cid", cid);
    get_param(tokens, u"conf.no", confNo);
    get_param(tokens, u"pwd", pwd);
    get_param(tokens, u"fbid", fbid);
    get_param(tokens, u"token", token);
    get_param(tokens, u"cred", cred);
    get_param(tokens, u"action", action);
    get_param(tokens, u"zc", zc);
    get_param(tokens, u"pk", pk);
    get_param(tokens, u"tk", tk);
    get_param(tokens, u"browser", browser);
    get_param(tokens, u"url", url);
    get_param(tokens, u"bin_home", binHome, true);
    get_param(tokens, u"src_home", srcHome, true);
    get_param(tokens, u"stype", stype);
    get_param(tokens, u"sid", sid);
    // Reads the same key as token above, so one "--token=" fills both fields.
    get_param(tokens, u"token", token2);
    get_param(tokens, u"uid", uid);
    get_param(tokens, u"uname", uname);
    get_param(tokens, u"actionid", actionid);
    get_param(tokens, u"conf.mode", confMode);
    get_param(tokens, u"from", from);
    CStdString value;
    if (get_param(tokens, u"ipc_wnd", value)) {
        uint64_t handle = 0;
        if (parse_decimal(value.View(), handle)) ownerWindow = handle;
    }
    value.Clear();
    // Only the exact text "true" switches the flag on; "1" or "TRUE" switches it off. The same
    // holds for the two flags below.
    if (get_param(tokens, u"install_vs2008", value)) installVs2008 = value == u"true";
    value.Clear();
    if (get_param(tokens, u"copy_winhttp", value)) copyWinhttp = value == u"true";
    value.Clear();
    if (get_param(tokens, u"slientmode", value)) slientmode = value == u"true";

    // The command: the tests run in this fixed order, a later match winning.
    if (has_switch(tokens, u"/uninstall")) command = InstallerCommand::Uninstall;
    if (has_switch(tokens, u"/install_as_admin")) {
        command = InstallerCommand::Install;
        installAsAdmin = true;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (tokens[i].text != u"/upgrade") continue;
        command = InstallerCommand::Upgrade;
        // What follows "/upgrade " up to the end, as written.
        const std::size_t from_pos = tokens[i].end + 1;
        // When "/upgrade" is the last token the position lies past the end of the line, where
        // substr would throw, so that case gets an empty text.
        upgradeText.Assign(from_pos < line.size() ? line.substr(from_pos) : std::u16string_view());
        break;
    }
    if (has_switch(tokens, u"/addfwexception")) command = InstallerCommand::AddFirewallRules;
    if (has_switch(tokens, u"/installservice")) command = InstallerCommand::InstallService;
    if (has_switch(tokens, u"/installvantor")) command = InstallerCommand::InstallVantor;
    silent = has_switch(tokens, u"/silent");
    // A non-empty actionid counts as an upgrade request and overrides the switches tested so far:
    // "/uninstall --actionid=7" gives Upgrade, but with "/repair" added the result is Repair.
    if (!actionid.IsEmpty()) command = InstallerCommand::Upgrade;
    if (has_switch(tokens, u"/repair")) command = InstallerCommand::Repair;
    if (has_switch(tokens, u"/regpbx")) command = InstallerCommand::RegisterPbx;
    if (has_switch(tokens, u"/regim")) command = InstallerCommand::RegisterIm;
    ignoreMsi = has_switch(tokens, u"/ignoremsi");
    cleanupInstallFolder = has_switch(tokens, u"/cleanupinstallfolder");
    normalPriviledge = has_switch(tokens, u"/normal.priviledge");
    // A line that names no command means a plain install, so None does not survive a call of
    // Parse.
    if (command == InstallerCommand::None) command = InstallerCommand::Install;
    return true;
}

void CInstallerCommandLine::SetDefaults(std::u16string_view programFolder,
                                        const std::function<bool(std::u16string_view)>& fileExists) {
    // The names are matched with their case, and a browser that is not listed leaves the number at
    // 0, while an unknown action below gets a number of its own.
    if (browser == u"FF") browserKind = 1;
    else if (browser == u"chrome") browserKind = 2;
    else if (browser == u"IE") browserKind = 3;

    if (action == u"start") actionKind = 1;
    else if (action == u"join") actionKind = 2;
    else if (!action.IsEmpty()) actionKind = 3;

    if (confMode == u"silent") conferenceMode = 1;
    packageName.Assign(u"Tarn.msi");

    const std::u16string folder(programFolder);
    // The Vantor package has one fixed name and returns here, without a test that the file exists.
    if (command == InstallerCommand::InstallVantor) {
        packagePath.Assign(folder + u"Vantor.CAB");
        return;
    }
    // The order is the preference: the MSI wins over the CAB when both files are there. The names
    // are joined straight to the folder, which is why it must end in a separator.
    const std::u16string candidates[] = {folder + packageName.Str(), folder + u"BinFull_Sip.CAB"};
    for (const auto& c : candidates) {
        // An empty fileExists is allowed and counts as "not there" for both candidates.
        if (fileExists && fileExists(c)) {
            packagePath.Assign(c);
            return;
        }
    }
    // The last choice is set without asking fileExists, so a set path does not prove that the
    // package is there.
    packagePath.Assign(folder + u"BinFull.cab");
}
