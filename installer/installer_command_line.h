// The installer's command line: one command, the text parameters, and flags.
//
// The text is tokenised (installer/command_line_tokens.h). A switch counts only
// as a whole token, so "/silent" inside a parameter value is no switch; a
// parameter is the first token that starts with "--" key "=", and its value is
// the rest of that token. An empty value leaves the parameter as it was.
#pragma once

#include "installer/std_string.h"

#include <cstdint>
#include <functional>
#include <string_view>

enum class InstallerCommand : int32_t {
    None = 0,
    Install = 1,
    Uninstall = 4,
    Upgrade = 8,
    AddFirewallRules = 16,
    InstallService = 17,
    InstallVantor = 50,
    Repair = 51,
    RegisterPbx = 52,
    RegisterIm = 53,
};

class CInstallerCommandLine {
public:
    // Parses the command line (without the program name). Returns true.
    bool Parse(std::u16string_view commandLine);
    InstallerCommand GetCommand() const { return command; }

    // The derived numbers and the package path. `programFolder` ends in a
    // separator; `fileExists` answers whether a package file is there.
    void SetDefaults(std::u16string_view programFolder,
                     const std::function<bool(std::u16string_view)>& fileExists);

    InstallerCommand command = InstallerCommand::None;

    CStdString actionid, packageName, browser, action, confMode, cred, fbid, token, token2, cid, confNo, pwd,
        zc, pk, tk, url, stype, sid, uid, uname, from, binHome, srcHome, packagePath, upgradeText;

    int browserKind = 0;     // 1 "FF", 2 "chrome", 3 "IE"
    int actionKind = 0;      // 1 "start", 2 "join", 3 any other non-empty action
    int conferenceMode = 0;  // 1 for "silent"
    uint64_t ownerWindow = 0;  // ipc_wnd, a decimal window handle; 0 when absent or not a number

    bool installVs2008 = false;
    bool copyWinhttp = false;
    bool installAsAdmin = false;
    bool ignoreMsi = false;
    bool silent = false;
    bool slientmode = false;  // no UI at all
    bool cleanupInstallFolder = false;
    bool normalPriviledge = false;
};

// Whether a whole token of the command line equals `name`.
bool HasCommandLineSwitch(std::u16string_view commandLine, std::u16string_view name);
